#pragma once

#include "passerelle/commun/cible.h"
#include "passerelle/commun/verrous.h"
#include "passerelle/hislip/message.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>

class Partage;
class QTcpServer;
class QTcpSocket;

// The HiSLIP server: a session is a synchronous channel for the messages and
// their replies and an asynchronous one for locks, status, clear and service
// requests, both on one port. Synchronized mode only. Messages to the board
// go through the shared exchange guard in arrival order; locks are the shared
// table's, service requests come from the shared SRQ watch. Lives in the
// thread that runs the board core; nothing here blocks.
class ServeurHislip : public QObject
{
    Q_OBJECT
public:
    struct Reglages
    {
        quint16 port = hislip::k_portDefaut; // 0: any free port
        int inst0 = -1;            // the instrument hislip0 stands for; -1: the gateway itself
        int initialisation_s = 10; // a connection not initialized by then is closed
        int reponse_ms = 10000;    // the longest wait for an instrument's reply
    };

    ServeurHislip(Partage &partage, Reglages reglages, QObject *parent = nullptr);
    ~ServeurHislip() override;

    // Listens on the access filter's address. The reason on failure.
    std::optional<QString> demarrer();
    quint16 port() const;

    // The largest message this server takes, header included: far more
    // than the board's one command, and a bound on what a connection holds.
    static constexpr quint64 k_messageMax = 1 << 16;
    // The largest reply message, header included, when the client takes more.
    static constexpr quint64 k_reponseMax = 1 << 20;
    // Beyond this many reply bytes not yet sent, a client is no longer read
    // until it takes them.
    static constexpr qint64 k_sortieMax = 1 << 20;
    // What Qt reads ahead of the server from one connection.
    static constexpr qint64 k_lectureMax = 1 << 16;
    // Beyond the reply time-out, how long a client may leave k_sortieMax of
    // replies unread before it is closed.
    static constexpr int k_grace_ms = 5000;
    // How long a closed connection may take to send what is left.
    static constexpr int k_fermeture_ms = 5000;

private:
    struct Canal;
    struct Session;

    void accepter();
    void recevoir(const std::shared_ptr<Canal> &canal);
    void traiter(const std::shared_ptr<Canal> &canal, const hislip::Message &m);
    void initialiser(const std::shared_ptr<Canal> &canal, const hislip::Message &m);
    void initialiserAsynchrone(const std::shared_ptr<Canal> &canal, const hislip::Message &m);
    void synchrone(Session &s, const hislip::Message &m);
    void asynchrone(Session &s, const hislip::Message &m);
    void executerMessage(Session &s, quint32 id);
    static QString cle(const Session &s);
    std::optional<QString> refus(const Session &s) const;
    void repondreDonnees(Session &s, const QByteArray &reponse, quint32 id);
    void livraison(Session &s, const hislip::Message &m);
    void surveillerNonLu(const QPointer<QTcpSocket> &socket);
    std::optional<QString> tropNonLu(const Session &s) const;
    void verrou(Session &s, const hislip::Message &m);
    void infoVerrou(Session &s);
    void statut(Session &s);
    void effacer(Session &s);
    void distanceLocal(Session &s, const hislip::Message &m);
    void envoyer(const QPointer<QTcpSocket> &socket, const QByteArray &octets);
    void fatale(const std::shared_ptr<Canal> &canal, hislip::Fatale code, const QString &texte);
    void fermerCanal(const std::shared_ptr<Canal> &canal);
    void detruire(const std::shared_ptr<Canal> &canal);
    void finir(quint16 id);
    void noter(const Session &s, const QString &texte) const;
    std::shared_ptr<Session> session(quint16 id) const;
    std::optional<Cible> cibleDe(const QByteArray &sousAdresse, QString *raison) const;

    Partage &m_partage;
    Reglages m_reglages;
    QTcpServer *m_serveur = nullptr;
    std::map<QTcpSocket *, std::shared_ptr<Canal>> m_canaux;
    std::map<quint16, std::shared_ptr<Session>> m_sessions;
    quint16 m_prochaineSession = 1;
    qint64 m_titulaires = 0; // the lock table's numbers, never used twice
};
