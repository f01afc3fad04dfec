#pragma once

#include "passerelle/commun/cible.h"
#include "passerelle/commun/partage.h"
#include "passerelle/vxi11/protocole.h"
#include "passerelle/vxi11/rpc.h"
#include "passerelle/vxi11/xdr.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class FiltreAcces;
class SessionCarte;

// The VXI-11 server: the core channel, the abort channel, the links, and
// the SRQ relay to the clients' interrupt channels. Locks go to the shared
// lock table, SRQ comes from the shared watch. Calls that touch the board
// are queued behind the exchange guard in arrival order; the others are
// answered at once, even while an exchange waits.
class ServeurVxi11 : public QObject
{
    Q_OBJECT
public:
    struct Reglages
    {
        quint16 portCoeur = 0;   // 0: any free port
        quint16 portAbandon = 0; // 0: any free port
        int inst0 = -1;          // the instrument inst0 stands for; -1: the gateway itself
        // Connections, the abort channel's included: in all, and from one
        // client address. At either limit the oldest connection holding no
        // link makes room for the new one.
        int connexionsMax = 512;
        int connexionsParClient = 256;
        int inactivite_s = 60; // a connection holding no link, idle this long, is closed
    };

    ServeurVxi11(Partage &partage, Reglages reglages, QObject *parent = nullptr);
    ~ServeurVxi11() override;

    // Listens on the access's address. Returns the system's text on failure.
    std::optional<QString> demarrer();
    quint16 portCoeur() const { return m_coeur.serverPort(); }
    quint16 portAbandon() const { return m_abandon.serverPort(); }

    // Reads a device name: "gpib0,N", "gpib,N", "hpib,N", "gpib0", "inst0".
    // Nothing, with the reason in *raison, for any other name.
    static std::optional<Cible> lireNom(const QByteArray &nom, int inst0, QString *raison);

    // The links open now, by id. Never blocks.
    QList<LienOuvert> liensOuverts() const;

    // Beyond this many reply bytes not yet sent, a client is no longer read
    // until it takes them.
    static constexpr qint64 k_sortieMax = 1 << 20;

private:
    struct Connexion;
    struct Lien;
    using IssueVerrou = TableVerrous::Issue;

    // Connections (serveur.cpp).
    void accepter(QTcpServer &serveur, bool abandon);
    // Makes room for a client from this address, or any when null: closes
    // the oldest connection holding no link. False when every one holds one.
    bool faireDeLaPlace(const QHostAddress &hote);
    bool sansLien(const Connexion &c) const;
    void refuser(QTcpSocket *socket, const QString &raison);
    void recevoir(const std::shared_ptr<Connexion> &c);
    void suspendre(const std::shared_ptr<Connexion> &c);
    void surEcrits(const std::shared_ptr<Connexion> &c);
    void menage();
    void fermer(QTcpSocket *socket);
    void congedier(const std::shared_ptr<Connexion> &c, const QString &raison);
    void traiter(const std::shared_ptr<Connexion> &c, const QByteArray &enregistrement);
    void traiterCoeur(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel);
    void traiterAbandon(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel);
    void repondre(const QPointer<QTcpSocket> &socket, const QByteArray &message);
    void surPresence(bool presente);
    // A client that asks again and again is refused each time, but said
    // once a second, with how many refusals went unsaid.
    void direRefus(const QString &texte);

    // Links, locks and the calls on them (liens.cpp).
    void creerLien(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel);
    void detruireLien(qint32 lid);
    void operation(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                   const std::shared_ptr<Lien> &l, const vxi11::Operation &op);
    void verrouiller(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                     const std::shared_ptr<Lien> &l, const vxi11::Operation &op);
    void deverrouiller(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                       const std::shared_ptr<Lien> &l);
    void creerCanal(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel);
    void activerSrq(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                    const std::shared_ptr<Lien> &l, const vxi11::Operation &op);
    void signalerSrq(const Lien &l);
    Titulaire titulaire(const Lien &l) const;
    void noter(const Lien &l, const QString &texte) const;
    std::shared_ptr<Lien> lien(qint32 lid) const;
    std::size_t liensDe(const QTcpSocket *socket) const;

    // What reaches the board (bus.cpp).
    QByteArray surLeBus(Lien &l, quint32 procedure, const vxi11::Operation &op,
                        const QDeadlineTimer &echeance);
    QByteArray ecrire(Lien &l, const vxi11::Operation &op, const QDeadlineTimer &echeance,
                      bool &bus);
    QByteArray lire(Lien &l, const vxi11::Operation &op);

    Partage &m_partage;
    SessionCarte &m_bus;
    const FiltreAcces &m_acces;
    Reglages m_reglages;
    QTcpServer m_coeur;
    QTcpServer m_abandon;
    std::map<QTcpSocket *, std::shared_ptr<Connexion>> m_connexions;
    std::map<qint32, std::shared_ptr<Lien>> m_liens;
    qint32 m_prochainLien = 1;
    qint32 m_lienEnCours = 0; // the link whose exchange runs now
    quint32 m_xidSrq = 1;
    QTimer m_menage;             // closes the idle connections holding no link
    QElapsedTimer m_depuisRefus; // since the last refusal said
    qint64 m_refusTaisus = 0;
};
