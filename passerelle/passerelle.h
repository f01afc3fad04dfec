#pragma once

#include "passerelle/acces.h"
#include "passerelle/rpc.h"
#include "passerelle/vxi11.h"
#include "passerelle/xdr.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcPasserelle)

class SessionCarte;

// What a device name designates.
struct Cible
{
    enum class Genre {
        Instrument, // an instrument at a GPIB primary address
        Interface,  // the bus itself: IFC, DCL, the whole-bus lock
        Passerelle, // the gateway, answering *IDN?
    };
    Genre genre = Genre::Instrument;
    int adresse = 0;
};

// The VXI-11 server: the core channel, the abort channel, the links and their
// locks, and the SRQ relay to the clients' interrupt channels. Calls that
// touch the board are queued behind the exchange guard in arrival order;
// the others are answered at once, even while an exchange waits.
class Passerelle : public QObject
{
    Q_OBJECT
public:
    struct Reglages
    {
        quint16 portCoeur = 0;   // 0: any free port
        quint16 portAbandon = 0; // 0: any free port
        int inst0 = -1;          // the instrument inst0 stands for; -1: the gateway itself
        int periodeSrq_ms = 100; // the SRQ? poll while a link has SRQ enabled
        QString peripherique;    // for the identity
        // Connections, the abort channel's included: in all, and from one
        // client address. At either limit the oldest connection holding no
        // link makes room for the new one.
        int connexionsMax = 512;
        int connexionsParClient = 256;
        int inactivite_s = 60; // a connection holding no link, idle this long, is closed
    };

    Passerelle(SessionCarte &bus, const FiltreAcces &acces, Reglages reglages,
               QObject *parent = nullptr);
    ~Passerelle() override;

    // Listens on the access's address. Returns the system's text on failure.
    std::optional<QString> demarrer();
    quint16 portCoeur() const { return m_coeur.serverPort(); }
    quint16 portAbandon() const { return m_abandon.serverPort(); }

    // Reads a device name: "gpib0,N", "gpib,N", "hpib,N", "gpib0", "inst0".
    // Nothing, with the reason in *raison, for any other name.
    static std::optional<Cible> lireNom(const QByteArray &nom, int inst0, QString *raison);

    // The gateway's own answer to *IDN?.
    QByteArray identite() const;

    // Whether the board is there. While it is away, create_link answers 3
    // and the operations that need the board 17, at once; the links and
    // their locks stay, and go on once it is back. Never blocks.
    void setCartePresente(bool presente);
    bool cartePresente() const { return m_cartePresente; }

    // A link open now, as a status page shows it.
    struct LienOuvert
    {
        qint32 lid = 0;
        QString client;      // the client's address and port
        QString nom;         // the device name it opened
        bool verrou = false; // it holds its device's lock
    };
    // The links open now, by id. Never blocks.
    QList<LienOuvert> liensOuverts() const;
    // Who keeps other faces from instrument `adresse`: the link holding its
    // lock or the whole bus's, as "lien N de CLIENT (NOM)"; nothing when no
    // link does. Never blocks.
    std::optional<QString> titulaireVerrou(int adresse) const;

    // Beyond this many reply bytes not yet sent, a client is no longer read
    // until it takes them.
    static constexpr qint64 k_sortieMax = 1 << 20;

private:
    struct Connexion;
    struct Lien;
    struct AttenteVerrou;
    enum class IssueVerrou { Obtenu, Refuse, Abandonne };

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

    void creerLien(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel);
    void detruireLien(qint32 lid);
    void operation(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                   const std::shared_ptr<Lien> &l, const vxi11::Operation &op);
    QByteArray surLeBus(Lien &l, quint32 procedure, const vxi11::Operation &op,
                        const QDeadlineTimer &echeance);
    QByteArray ecrire(Lien &l, const vxi11::Operation &op, const QDeadlineTimer &echeance,
                      bool &bus);
    QByteArray lire(Lien &l, const vxi11::Operation &op);
    void verrouiller(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                     const std::shared_ptr<Lien> &l, const vxi11::Operation &op);
    void deverrouiller(qint32 lid);

    // Runs suite(Obtenu) once the link is not locked out, at once when it is
    // free; suite(Refuse) when it is locked out and WAITLOCK is not set, or
    // when the lock time-out passes first; suite(Abandonne) on an abort of
    // the link meanwhile.
    void apresVerrou(const std::shared_ptr<Lien> &l, qint32 flags, quint32 lockTimeout,
                     bool prendre, std::function<void(IssueVerrou)> suite);
    bool bloque(const Lien &l, bool prendre) const;
    void reexaminerVerrous();

    void creerCanal(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel);
    void activerSrq(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                    const std::shared_ptr<Lien> &l, const vxi11::Operation &op);
    void sonderSrq();
    void signalerSrq(const Lien &l);
    void ajusterSondage();

    void noter(const Lien &l, const QString &texte) const;
    std::shared_ptr<Lien> lien(qint32 lid) const;
    std::size_t liensDe(const QTcpSocket *socket) const;
    void direRefus(const QString &texte);

    SessionCarte &m_bus;
    const FiltreAcces &m_acces;
    Reglages m_reglages;
    QTcpServer m_coeur;
    QTcpServer m_abandon;
    std::map<QTcpSocket *, std::shared_ptr<Connexion>> m_connexions;
    std::map<qint32, std::shared_ptr<Lien>> m_liens;
    std::list<std::shared_ptr<AttenteVerrou>> m_attentes;
    std::map<int, qint32> m_verrous; // instrument address → the link holding its lock
    qint32 m_verrouInterface = 0;    // the link holding the whole bus, 0 when none
    qint32 m_prochainLien = 1;
    qint32 m_lienEnCours = 0; // the link whose exchange runs now
    quint32 m_xidSrq = 1;
    QTimer m_sondage;
    QTimer m_menage; // closes the idle connections holding no link
    bool m_cartePresente = true;
    bool m_sondageEnFile = false;
    bool m_ligneSrq = false;     // the line at the last poll
    QElapsedTimer m_depuisSerie; // since the last serial poll
    QElapsedTimer m_depuisRefus; // since the last refusal said
    qint64 m_refusTaisus = 0;
};
