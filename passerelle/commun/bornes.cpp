#include "passerelle/commun/bornes.h"

#include "passerelle/commun/partage.h"

#include "link/journal.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 k_refusTaisus_ms = 1000;
// How soon a listener stopped by an accept error accepts again.
constexpr int k_reprise_ms = 100;
// The most waiting connections closed at once when out of descriptors.
constexpr int k_vidageMax = 4096;

struct Parole
{
    QElapsedTimer depuis;
    qint64 tus = 0;
};

// One descriptor held back for the moment the others run out.
int g_reserve = -1;

void prendreReserve()
{
    if (g_reserve < 0)
        g_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

void direRefus(const QString &genre, const QString &texte)
{
    static std::map<QString, Parole> paroles;
    Parole &p = paroles[genre];
    if (p.depuis.isValid() && p.depuis.elapsed() < k_refusTaisus_ms) {
        ++p.tus;
        return;
    }
    p.depuis.start();
    const QString dit =
        p.tus > 0 ? texte + QStringLiteral(" (et %1 refus tus depuis)").arg(p.tus) : texte;
    p.tus = 0;
    qCWarning(lcPasserelle).noquote() << dit;
    journal::client(dit);
}

QString leverLimiteDescripteurs()
{
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0)
        return QStringLiteral("limite de descripteurs illisible");
    const rlim_t avant = limite.rlim_cur;
    if (limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limite);
        ::getrlimit(RLIMIT_NOFILE, &limite);
    }
    prendreReserve();
    return QStringLiteral("descripteurs : %1 (avant %2)")
        .arg(qulonglong(limite.rlim_cur))
        .arg(qulonglong(avant));
}

EcouteBornee::EcouteBornee(const QString &nom, Bornes bornes, Mode mode, QObject *parent)
    : QTcpServer(parent)
    , m_nom(nom)
    , m_bornes(bornes)
    , m_mode(mode)
{
    prendreReserve();
    setListenBacklogSize(std::max(m_bornes.connexionsMax, 128));
    connect(this, &QTcpServer::acceptError, this, &EcouteBornee::surErreur);
}

EcouteBornee::~EcouteBornee() = default;

void EcouteBornee::surErreur(QAbstractSocket::SocketError erreur)
{
    // Out of descriptors: the reserve lets the waiting clients in just to
    // close them, so that none waits on a listener that cannot take it.
    int fermees = 0;
    if (erreur == QAbstractSocket::SocketResourceError && isListening()) {
        if (g_reserve >= 0) {
            ::close(g_reserve);
            g_reserve = -1;
        }
        while (fermees < k_vidageMax) {
            const int d = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
            if (d < 0)
                break;
            ::close(d);
            ++fermees;
        }
        prendreReserve();
    }
    direRefus(m_nom + QStringLiteral(" accept"),
              QStringLiteral("refus %1 : %2 (%3 connexions fermées aussitôt) ; l'écoute reprend")
                  .arg(m_nom, errorString())
                  .arg(fermees));
    QTimer::singleShot(k_reprise_ms, this, [this] { resumeAccepting(); });
}

void EcouteBornee::incomingConnection(qintptr descripteur)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descripteur)) {
        delete socket;
        ::close(int(descripteur));
        return;
    }
    const QHostAddress hote = socket->peerAddress();
    const QString cle = hote.toString();
    QString raison;
    if (m_parClient.value(cle) >= m_bornes.connexionsParClient &&
        !(faireDeLaPlace && faireDeLaPlace(hote)))
        raison = QStringLiteral("%1 connexions de cette adresse, toutes occupées "
                                "(--connexions-client)")
                     .arg(m_parClient.value(cle));
    else if (m_total >= m_bornes.connexionsMax && !(faireDeLaPlace && faireDeLaPlace({})))
        raison = QStringLiteral("%1 connexions en tout, toutes occupées (--connexions-max)")
                     .arg(m_total);
    if (!raison.isEmpty()) {
        direRefus(m_nom, QStringLiteral("refus %1 %2:%3 : %4")
                             .arg(m_nom, cle)
                             .arg(socket->peerPort())
                             .arg(raison));
        socket->abort();
        socket->deleteLater();
        return;
    }
    suivre(socket, cle);
    if (m_mode == Mode::Brut) {
        addPendingConnection(socket);
        return;
    }
    // HTTP: held here until its headers are whole; what the socket takes
    // from the system meanwhile is bounded by the headers' size.
    socket->setReadBufferSize(m_bornes.enteteMax + 4);
    auto *front = new QTimer(socket);
    front->setSingleShot(true);
    front->setObjectName(QStringLiteral("entetes"));
    connect(front, &QTimer::timeout, this, [this, socket] {
        repondreHttp(socket, "408 Request Timeout", QStringLiteral("en-têtes trop lents"));
    });
    front->start(std::chrono::seconds(m_bornes.entetes_s));
    connect(socket, &QTcpSocket::readyRead, front, [this, socket] { examinerEntetes(socket); });
}

void EcouteBornee::suivre(QTcpSocket *socket, const QString &cle)
{
    ++m_total;
    ++m_parClient[cle];
    connect(socket, &QObject::destroyed, this, [this, cle] {
        --m_total;
        if (--m_parClient[cle] <= 0)
            m_parClient.remove(cle);
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    if (m_bornes.inactivite_s <= 0)
        return;
    auto *inactivite = new QTimer(socket);
    inactivite->setObjectName(QStringLiteral("inactivite"));
    inactivite->setInterval(std::chrono::seconds(m_bornes.inactivite_s));
    const auto relancer = [inactivite] { inactivite->start(); };
    connect(socket, &QTcpSocket::readyRead, inactivite, relancer);
    connect(socket, &QTcpSocket::bytesWritten, inactivite, relancer);
    connect(inactivite, &QTimer::timeout, socket, [this, socket] {
        if (occupee && occupee(socket))
            return;
        direRefus(m_nom + QStringLiteral(" inactivité"),
                  QStringLiteral("fermeture %1 %2:%3 : inactive depuis %4 s")
                      .arg(m_nom, socket->peerAddress().toString())
                      .arg(socket->peerPort())
                      .arg(m_bornes.inactivite_s));
        socket->abort();
    });
    inactivite->start();
}

void EcouteBornee::examinerEntetes(QTcpSocket *socket)
{
    const QByteArray vu = socket->peek(m_bornes.enteteMax + 4);
    const qsizetype fin = vu.indexOf("\r\n\r\n");
    if (fin < 0) {
        if (vu.size() > m_bornes.enteteMax)
            repondreHttp(socket, "431 Request Header Fields Too Large",
                         QStringLiteral("en-têtes de plus de %1 octets").arg(m_bornes.enteteMax));
        return;
    }
    static const QRegularExpression longueur(QStringLiteral("\\r\\ncontent-length:[ \\t]*(\\d+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression morceaux(QStringLiteral("\\r\\ntransfer-encoding:"),
                                             QRegularExpression::CaseInsensitiveOption);
    const QString entetes = QString::fromLatin1(vu.left(fin + 2));
    const auto trouve = longueur.match(entetes);
    bool ok = true;
    const qulonglong corps = trouve.hasMatch() ? trouve.captured(1).toULongLong(&ok) : 0;
    if (!ok || corps > qulonglong(m_bornes.corpsMax) || morceaux.match(entetes).hasMatch()) {
        repondreHttp(socket, "413 Content Too Large",
                     QStringLiteral("corps annoncé de %1 octets").arg(trouve.captured(1)));
        return;
    }
    // Whole and within bounds: Qt takes it from here, with what came. A
    // WebSocket's page may stay silent as long as it likes.
    lacherFront(socket);
    static const QRegularExpression websocket(QStringLiteral("\\r\\nupgrade:[ \\t]*websocket"),
                                              QRegularExpression::CaseInsensitiveOption);
    if (websocket.match(entetes).hasMatch()) {
        if (auto *inactivite = socket->findChild<QTimer *>(QStringLiteral("inactivite")))
            inactivite->deleteLater();
    }
    socket->setReadBufferSize(0);
    addPendingConnection(socket);
    Q_EMIT socket->readyRead();
}

void EcouteBornee::repondreHttp(QTcpSocket *socket, const QByteArray &statut, const QString &raison)
{
    direRefus(m_nom + QString::fromLatin1(statut.left(3)),
              QStringLiteral("refus %1 %2:%3 : %4")
                  .arg(m_nom, socket->peerAddress().toString())
                  .arg(socket->peerPort())
                  .arg(raison));
    lacherFront(socket);
    socket->write("HTTP/1.1 " + statut + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
    QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
}

void EcouteBornee::lacherFront(QTcpSocket *socket)
{
    if (auto *front = socket->findChild<QTimer *>(QStringLiteral("entetes"))) {
        front->stop();
        disconnect(socket, &QTcpSocket::readyRead, front, nullptr);
        front->deleteLater();
    }
}
