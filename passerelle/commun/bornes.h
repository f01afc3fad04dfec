#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QTcpSocket;

// Where an HTTP connection's stream stands: the request's headers so far,
// what is left of its body, the bytes at the buffer's front seen already.
class FluxHttp : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    QTimer delai; // the time the headers may still take
    QByteArray entetes;
    qint64 corpsRestant = 0;
    qint64 vus = 0;
    bool lache = false;     // Qt has the connection
    bool websocket = false; // upgraded: no more HTTP
};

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

// Says a line about one connection (a client come or gone, closed for a
// fault) on the log at most once a second for each `genre`, with how many
// went unsaid meanwhile; the journal gets every one. Never blocks.
void direConnexion(const QLoggingCategory &categorie, const QString &genre, const QString &texte,
                   bool avertissement = false);

// Raises the soft limit on open descriptors to the hard one. The text for
// the log. Call once at start.
QString leverLimiteDescripteurs();

// A TCP listener bounded by the gateway's rules; every face listens through
// one. Beyond either cap a new connection is refused as it comes (after, in
// HTTP mode, the oldest connection whose first request is not whole was
// closed for it, or `faireDeLaPlace` had its chance), a connection silent
// for the idle time is closed (unless `occupee` says it is busy), refusals
// are said at a bounded rate. Running out of descriptors never stops it: a descriptor
// kept in reserve is let go to take the waiting connections and close them,
// then taken back, and the listener accepts again. In HTTP mode a
// connection reaches the pending list only once its first request's headers
// are whole, and every request of it, the first and those kept alive after,
// is checked before Qt reads it: headers within their time and size, a body
// declared by its length within its size, no chunked body. Otherwise it gets
// 408, 431 or 413 and is closed, its body never read. After a WebSocket
// upgrade the WebSocket's own bounds hold.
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
    void examiner(QTcpSocket *socket, FluxHttp *flux);
    std::optional<QString> examinerEntetes(const QString &entetes, FluxHttp *flux) const;
    bool lacherUnFront(const QHostAddress &hote);
    void repondreHttp(QTcpSocket *socket, const QByteArray &statut, const QString &raison);

    QString m_nom;
    Bornes m_bornes;
    Mode m_mode;
    QHash<QString, int> m_parClient;
    void rendreMemoireApresVague();
    static std::vector<EcouteBornee *> &ecoutes();
    static bool libererUnInactif();

    int m_total = 0;

    std::deque<QPointer<FluxHttp>> m_fronts; // HTTP: in arrival order, first requests not whole
};
