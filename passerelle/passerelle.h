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
    };

    Passerelle(SessionCarte &bus, const FiltreAcces &acces, Reglages reglages, QObject *parent = nullptr);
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

private:
    struct Connexion;
    struct Lien;
    struct AttenteVerrou;

    void accepter(QTcpServer &serveur, bool abandon);
    void recevoir(const std::shared_ptr<Connexion> &c);
    void fermer(QTcpSocket *socket);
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

    // Runs suite(true) once the link is not locked out, at once when it is
    // free; suite(false) when it is locked out and WAITLOCK is not set, or
    // when the lock time-out passes first.
    void apresVerrou(const std::shared_ptr<Lien> &l, qint32 flags, quint32 lockTimeout,
                     bool prendre, std::function<void(bool)> suite);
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
    bool m_sondageEnFile = false;
    bool m_ligneSrq = false;     // the line at the last poll
    QElapsedTimer m_depuisSerie; // since the last serial poll
};
