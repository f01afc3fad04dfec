#pragma once

#include "carte/pilote.h"
#include "cli/appel.h"
#include "cli/sortie.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"

#include <QJsonObject>
#include <QString>

#include <functional>

// Exit codes.
inline constexpr int k_succes = 0;
inline constexpr int k_echec = 1;
inline constexpr int k_usage = 2;
inline constexpr int k_pasDeCarte = 3;
inline constexpr int k_liaisonPerdue = 4;

// One run of the program: the link to the board, opened on the first command
// that needs it, and the commands. Every command returns its exit code.
class Session
{
public:
    // port: "COMn" or a device path; empty: the board is searched for.
    Session(const Sortie &sortie, const QString &port);

    // Runs one checked command. Blocks for its exchanges; never raises.
    int lancer(const Appel &appel);

private:
    int connecter();
    int executer(const Appel &appel);

    int ports();
    int config();
    int scan(bool idn);
    int output(const Appel &a);
    int enter(const Appel &a);
    // enter's reading, whole (cli/reception.cpp).
    int recevoir(const Appel &a);
    int query(const Appel &a);
    int status(const Appel &a);
    int sansReponse(const QString &commande, const QString &adresse, const Resultat &r);
    int relais(const Appel &a);
    int reglage(const Appel &a);
    int srq();
    int srqWho();
    int srqWatch();
    int term(const Appel &a);
    int script(const Appel &a);
    int test(const QString &junit);
    int bench(const Appel &a);

    // Reports a failed exchange: the message, the JSON line, the code.
    int echec(const QString &commande, const Resultat &r, QJsonObject champs = {});
    int reussite(const QString &commande, QJsonObject champs = {});
    // The instruments the last scan found, the board excepted.
    QList<int> instruments() const;

    const Sortie &m_sortie;
    QString m_port;
    EtatCarte m_etat;
    LiaisonSerie m_rs232;
    Echange m_echange;
    PiloteCarte m_pilote;
    bool m_connectee = false;
    QByteArray m_rapport;
    QString m_peripherique;
};
