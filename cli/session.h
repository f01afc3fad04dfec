#pragma once

#include "carte/pilote.h"
#include "cli/appel.h"
#include "cli/sortie.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "releve/releve.h"

#include <QFile>
#include <QJsonObject>
#include <QSaveFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Exit codes.
inline constexpr int k_succes = 0;
inline constexpr int k_echec = 1;
inline constexpr int k_usage = 2;
inline constexpr int k_pasDeCarte = 3;
inline constexpr int k_liaisonPerdue = 4;
inline constexpr int k_interrompu = 130; // SIGINT or SIGTERM during a scan

// One run of the program: the link to the board, opened on the first command
// that needs it, and the commands. Every command returns its exit code.
class Interruption;
namespace releves {
struct Serie;
struct Etat;
class Destination;
} // namespace releves

class Session
{
public:
    // port: "COMn" or a device path; empty: the board is searched for.
    Session(Sortie &sortie, const QString &port);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // How long an instrument read waits, in ms; 0: the board's time-out
    // plus a margin.
    void setAttente(quint32 ms);

    // Runs one checked command. Blocks for its exchanges; never raises.
    int lancer(const Appel &appel);

private:
    // The lines of a text, whatever ends them (CR LF, LF CR, CR or LF).
    static QByteArrayList lignesDe(const QByteArray &texte);
    QJsonObject horsReponse();
    int connecter();
    int executer(const Appel &appel);

    int ports();
    int config();
    int scan(const Appel &a);
    int output(const Appel &a);
    int enter(const Appel &a);
    // enter's reading, whole (cli/reception.cpp).
    // enter, and query's read: the reply read whole, shown or written to -o.
    int recevoir(const Appel &a, bool apresOutput);
    // Opens -o FILE into m_fichier before anything is sent, the board's
    // search included: a path that cannot be written stops the command with
    // k_usage. k_succes without -o, with -o -, or when it is open already.
    int ouvrirFichier(const Appel &a);
    // A file that cannot be written: said, and the usage exit code.
    int refuserFichier(const Appel &a, const QString &raison);
    QString texteQuery(const Appel &a, const Resultat &r) const;
    int echecQuery(const Appel &a, const Resultat &r, QJsonObject champs);
    int query(const Appel &a);
    int status(const Appel &a);
    int sansReponse(const QString &commande, const QString &adresse, const Resultat &r);
    int relais(const Appel &a);
    int reglage(const Appel &a);
    int srq();
    int srqWho(const Appel &a);
    int srqWatch();
    int term(const Appel &a);
    int script(const Appel &a);
    int test(const QString &junit);
    // The scan with its progress on stderr (a terminal) or as JSON objects,
    // stopped by SIGINT or SIGTERM. Sets *interrompu.
    Resultat balayer(const Appel &a, bool *interrompu);
    // Settles what the board still owes; each failure charged to an earlier
    // command is reported, `ligne` naming where it was written. Returns the
    // exit code of the worst.
    int solder(const QString &commande, const QString &ligne);
    // The message for a failed exchange, naming the address.
    QString messageDe(const Resultat &r) const;
    int bench(const Appel &a);
    // releve (cli/releves.cpp): every series read once a period until the
    // count, the duration or Ctrl-C; one row per reading as it comes.
    int releve(const Appel &a);
    // releve's -o FILE opened before the board is reached, to refuse one
    // that cannot be written; emptied only once the readings begin.
    int ouvrirReleve(const Appel &a);
    // The readings did not begin: the file goes if this run made it, and
    // what it held before stays otherwise.
    void abandonnerFichierReleve();
    // One reading: output(, its verdict, enter(, timed; abandonner ends its
    // waits. Tells whether the link was lost.
    Mesure mesurer(int adresse, const QByteArray &texte, const std::function<bool()> &abandonner,
                   bool *perdue);
    // The board back on the device it was opened on, after the link was
    // lost: reopened and its report read. The reason when it cannot.
    std::optional<QString> rouvrir();
    // One reading of every series, a row each; false when a row could not
    // be written.
    bool lireTour(QList<releves::Serie> &series, qint64 manquees, releves::Etat &etat,
                  releves::Destination &destination, const Interruption &interruption);
    // The summary and the exit code.
    int finirReleve(const Appel &a, const QList<releves::Serie> &series, const releves::Etat &etat,
                    bool interrompu, const QString &refusEcriture);

    // Reports a failed exchange: the message, the JSON line, the code.
    int echec(const QString &commande, const Resultat &r, QJsonObject champs = {});
    int reussite(const QString &commande, QJsonObject champs = {});
    // The instruments the last scan found, the board excepted.
    QList<int> instruments() const;

    Sortie &m_sortie;
    QString m_port;
    EtatCarte m_etat;
    LiaisonSerie m_rs232;
    Echange m_echange;
    PiloteCarte m_pilote;
    quint32 m_attente_ms = 0;
    bool m_connectee = false;
    bool m_echoSignale = false;
    // Lines that came before the report the search took.
    QList<QByteArray> m_inattenduesRecherche;
    QByteArray m_rapport;
    bool m_rapportFrais = false; // m_rapport read when the link opened, not shown yet
    QString m_peripherique;
    QJsonObject m_refus; // why no board: the JSON fields of the no-board line
    // enter's and query's -o FILE, committed once the reply is whole; it
    // leaves no file behind otherwise.
    std::unique_ptr<QSaveFile> m_fichier;
    // releve's -o FILE: written row by row, whole up to the last reading.
    std::unique_ptr<QFile> m_fichierReleve;
    bool m_fichierReleveCree = false; // it did not exist before this run
    std::optional<QString> m_absence; // releve: why the board is away, while it is
};
