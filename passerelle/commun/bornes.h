#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// The rules every listener of the gateway keeps, whatever its face.
struct Bornes
{
    int connexionsMax = 512;       // connections in all
    int connexionsParClient = 256; // from one client address
    int inactivite_s = 60;         // a connection silent this long is closed; 0: never
    // HTTP only: the time a request's headers may take, and the largest
    // headers and body taken; beyond, 431 or 413 before the body is read.
    int entetes_s = 10;
    qint64 enteteMax = 16 * 1024;
    qint64 corpsMax = 64 * 1024;
};

// Says a refusal on the log and the journal, at most once a second for
// each `genre`, with how many went unsaid meanwhile. Never blocks.
void direRefus(const QString &genre, const QString &texte);

// Raises the soft limit on open descriptors to the hard one. The text for
// the log. Call once at start.
QString leverLimiteDescripteurs();

// A TCP listener bounded by the gateway's rules; every face listens through
// one. Beyond either cap a new connection is refused as it comes (after
// `faireDeLaPlace` had its chance), a connection silent for the idle time
// is closed (unless `occupee` says it is busy), refusals are said at a
// bounded rate. Running out of descriptors never stops it: a descriptor
// kept in reserve is let go to take the waiting connections and close them,
// then taken back, and the listener accepts again. In HTTP mode a
// connection reaches the pending list only once its request's headers are
// whole, within their time and size, with a body within its size:
// otherwise it gets 408, 431 or 413 and is closed, its body never read.
class EcouteBornee : public QTcpServer
{
    Q_OBJECT
public:
    enum class Mode { Brut, Http };

    EcouteBornee(const QString &nom, Bornes bornes, Mode mode = Mode::Brut,
                 QObject *parent = nullptr);
    ~EcouteBornee() override;

    // At a cap: may close one of the face's connections to let a client of
    // this address (null: any) in; true when it did. Optional.
    std::function<bool(const QHostAddress &)> faireDeLaPlace;
    // Whether a silent connection still has work under way (a lock, a
    // call); such a one is not closed for idleness. Optional.
    std::function<bool(QTcpSocket *)> occupee;

    int connexions() const { return m_total; }

protected:
    void incomingConnection(qintptr descripteur) override;

private:
    void surErreur(QAbstractSocket::SocketError erreur);
    void suivre(QTcpSocket *socket, const QString &cle);
    void examinerEntetes(QTcpSocket *socket);
    void lacherFront(QTcpSocket *socket);
    void repondreHttp(QTcpSocket *socket, const QByteArray &statut, const QString &raison);

    QString m_nom;
    Bornes m_bornes;
    Mode m_mode;
    QHash<QString, int> m_parClient;
    int m_total = 0;
};
