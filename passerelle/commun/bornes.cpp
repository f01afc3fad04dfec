#include "passerelle/commun/bornes.h"

#include "passerelle/commun/compteurs.h"
#include "passerelle/commun/partage.h"

#include "link/journal.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <malloc.h>
#include <map>
#include <optional>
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
// The soft limit on descriptors, once read.
rlim_t g_limite = 0;
// Descriptors kept free under the limit: a connection that would take one
// of them is refused as it comes. The system gives the lowest free number,
// so an accepted descriptor this close to the limit means the others are
// nearly all taken; refusing then keeps accept() working (Qt retries a
// failing one without end, a core at full load, and says nothing).
constexpr rlim_t k_margeDescripteurs = 32;
// The gateway's connections on every listener, and whether giving memory
// back is planned.
int g_connexions = 0;
int g_pic = 0; // their peak since the last wave
bool g_rendrePrevu = false;
// A wave: this many connections gone; the pause before giving memory back.
constexpr int k_vague = 64;
constexpr int k_repos_ms = 1000;

void prendreReserve()
{
    if (g_reserve < 0)
        g_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

namespace {

// The text to say now, with how many of its kind were kept silent since;
// nothing while the last one of its kind was said less than a second ago.
std::optional<QString> aDire(std::map<QString, Parole> &paroles, const QString &genre,
                             const QString &texte, const QString &tus)
{
    Parole &p = paroles[genre];
    if (p.depuis.isValid() && p.depuis.elapsed() < k_refusTaisus_ms) {
        ++p.tus;
        return std::nullopt;
    }
    p.depuis.start();
    const QString dit = p.tus > 0 ? texte + tus.arg(p.tus) : texte;
    p.tus = 0;
    return dit;
}

} // namespace

void direRefus(const QString &genre, const QString &texte)
{
    compteurs::ajouter(compteurs::Genre::Refus, compteurs::face(genre));
    static std::map<QString, Parole> paroles;
    const auto dit = aDire(paroles, genre, texte, QStringLiteral(" (et %1 refus tus depuis)"));
    if (!dit)
        return;
    qCWarning(lcPasserelle).noquote() << *dit;
    journal::client(*dit);
}

void direConnexion(const QLoggingCategory &categorie, const QString &genre, const QString &texte,
                   bool avertissement)
{
    journal::client(texte);
    static std::map<QString, Parole> paroles;
    const auto dit = aDire(paroles, genre, texte, QStringLiteral(" (et %1 autres tues depuis)"));
    if (!dit)
        return;
    if (avertissement)
        qCWarning(categorie).noquote() << *dit;
    else
        qCInfo(categorie).noquote() << *dit;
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
    g_limite = limite.rlim_cur;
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
    ecoutes().push_back(this);
}

EcouteBornee::~EcouteBornee()
{
    std::erase(ecoutes(), this);
}

std::vector<EcouteBornee *> &EcouteBornee::ecoutes()
{
    static std::vector<EcouteBornee *> toutes;
    return toutes;
}

// Near the descriptors' limit: the connection silent for longest, on any
// listener, that has nothing under way, makes room for a new client. False
// when none may go.
bool EcouteBornee::libererUnInactif()
{
    QTcpSocket *choisie = nullptr;
    EcouteBornee *sienne = nullptr;
    qint64 reste = std::numeric_limits<qint64>::max();
    for (EcouteBornee *ecoute : ecoutes()) {
        for (QTcpSocket *socket : ecoute->findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) {
            const auto *minuteur = socket->findChild<QTimer *>(QStringLiteral("inactivite"),
                                                               Qt::FindDirectChildrenOnly);
            if (!minuteur || !minuteur->isActive() || minuteur->remainingTime() >= reste ||
                socket->state() != QAbstractSocket::ConnectedState ||
                (ecoute->occupee && ecoute->occupee(socket)))
                continue;
            reste = minuteur->remainingTime();
            choisie = socket;
            sienne = ecoute;
        }
    }
    if (!choisie)
        return false;
    direRefus(sienne->m_nom + QStringLiteral(" place"),
              QStringLiteral("fermeture %1 %2:%3 : la plus longtemps muette, place faite "
                             "(descripteurs presque tous pris)")
                  .arg(sienne->m_nom, choisie->peerAddress().toString())
                  .arg(choisie->peerPort()));
    choisie->abort();
    return true;
}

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

// Once a wave of connections has gone (the gateway's connections down to
// a quarter of their peak, k_vague of them gone at least), the memory they
// took is given back to the system: the allocator keeps freed pages
// otherwise, and the RSS rose in steps wave after wave. At most once every
// k_repos_ms, from the event loop.
void EcouteBornee::rendreMemoireApresVague()
{
    if (g_pic - g_connexions < k_vague || g_connexions > g_pic / 4 || g_rendrePrevu)
        return;
    g_rendrePrevu = true;
    QTimer::singleShot(k_repos_ms, [] {
        g_rendrePrevu = false;
        ::malloc_trim(0);
    });
    g_pic = g_connexions;
}

void EcouteBornee::incomingConnection(qintptr descripteur)
{
    const bool presDeLaLimite = g_limite > k_margeDescripteurs && g_limite != RLIM_INFINITY &&
                                rlim_t(descripteur) >= g_limite - k_margeDescripteurs;
    if (presDeLaLimite && libererUnInactif()) {
        // The new client takes the descriptor just freed, low, and leaves
        // its own, near the limit, free again.
        const int bas = ::fcntl(int(descripteur), F_DUPFD_CLOEXEC, 0);
        if (bas >= 0 && bas < descripteur) {
            ::close(int(descripteur));
            descripteur = bas;
        } else if (bas >= 0) {
            ::close(bas);
        }
    } else if (presDeLaLimite) {
        ::close(int(descripteur));
        direRefus(m_nom + QStringLiteral(" descripteurs"),
                  QStringLiteral("refus %1 : descripteurs presque tous pris (%2 sur %3) ; "
                                 "l'écoute reprend")
                      .arg(m_nom)
                      .arg(qlonglong(descripteur))
                      .arg(qulonglong(g_limite)));
        return;
    }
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
        !(lacherUnFront(hote) || (faireDeLaPlace && faireDeLaPlace(hote))))
        raison = QStringLiteral("%1 connexions de cette adresse, toutes occupées "
                                "(--connexions-client)")
                     .arg(m_parClient.value(cle));
    else if (m_total >= m_bornes.connexionsMax &&
             !(lacherUnFront({}) || (faireDeLaPlace && faireDeLaPlace({}))))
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
    // HTTP: every request of the connection is followed as it comes, its
    // headers then its body, and checked before Qt reads it; the first one
    // is held here until its headers are whole. What the socket takes from
    // the system at a time is bounded by the headers' size.
    socket->setReadBufferSize(m_bornes.enteteMax + 4);
    auto *flux = new FluxHttp(socket);
    flux->setObjectName(QStringLiteral("flux"));
    flux->delai.setSingleShot(true);
    connect(&flux->delai, &QTimer::timeout, this, [this, socket] {
        repondreHttp(socket, "408 Request Timeout", QStringLiteral("en-têtes trop lents"));
    });
    flux->delai.start(std::chrono::seconds(m_bornes.entetes_s));
    connect(socket, &QTcpSocket::readyRead, flux, [this, socket, flux] { examiner(socket, flux); });
    // Those gone or whole leave from the front; none stays longer than
    // its headers' time.
    while (!m_fronts.empty() && (!m_fronts.front() || m_fronts.front()->lache))
        m_fronts.pop_front();
    m_fronts.emplace_back(flux);
}

// At a cap, the oldest connection whose first request is not whole yet
// (from this address, or any when null) makes room: idle or slow clients
// cannot keep a page out. True when one was closed.
bool EcouteBornee::lacherUnFront(const QHostAddress &hote)
{
    for (auto it = m_fronts.begin(); it != m_fronts.end();) {
        FluxHttp *flux = *it;
        auto *socket = flux ? qobject_cast<QTcpSocket *>(flux->parent()) : nullptr;
        if (!socket || flux->lache) {
            it = m_fronts.erase(it);
            continue;
        }
        if (hote.isNull() || socket->peerAddress() == hote) {
            m_fronts.erase(it);
            direRefus(m_nom + QStringLiteral(" place"),
                      QStringLiteral("fermeture %1 %2:%3 : première requête inachevée, place "
                                     "faite à un nouveau client")
                          .arg(m_nom, socket->peerAddress().toString())
                          .arg(socket->peerPort()));
            flux->deleteLater();
            socket->abort();
            return true;
        }
        ++it;
    }
    return false;
}

void EcouteBornee::suivre(QTcpSocket *socket, const QString &cle)
{
    ++m_total;
    ++m_parClient[cle];
    compteurs::ajouter(compteurs::Genre::Connexion, compteurs::face(m_nom));
    // Counted out when the socket goes, by a child of it: whoever takes the
    // socket (Qt's WebSocket upgrade) may cut the socket's own connections.
    auto *garde = new QObject(socket);
    g_pic = std::max(g_pic, ++g_connexions);
    connect(garde, &QObject::destroyed, this, [this, cle] {
        compteurs::ajouter(compteurs::Genre::Connexion, compteurs::face(m_nom), -1);
        --m_total;
        if (--m_parClient[cle] <= 0)
            m_parClient.remove(cle);
        --g_connexions;
        rendreMemoireApresVague();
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

void EcouteBornee::examiner(QTcpSocket *socket, FluxHttp *flux)
{
    // The bytes come after those seen already, which are still at the
    // buffer's front as long as Qt has not read them.
    const QByteArray tampon = socket->peek(socket->bytesAvailable());
    QByteArray neuf = tampon.mid(flux->vus);
    flux->vus = tampon.size();
    bool complete = false;
    while (!neuf.isEmpty()) {
        if (flux->corpsRestant > 0) {
            const qint64 n = std::min<qint64>(flux->corpsRestant, neuf.size());
            flux->corpsRestant -= n;
            neuf.remove(0, n);
            continue;
        }
        if (flux->entetes.isEmpty() && flux->lache)
            flux->delai.start(std::chrono::seconds(m_bornes.entetes_s));
        flux->entetes += neuf;
        neuf.clear();
        const qsizetype fin = flux->entetes.indexOf("\r\n\r\n");
        if (fin < 0 ? flux->entetes.size() > m_bornes.enteteMax : fin + 4 > m_bornes.enteteMax)
            return repondreHttp(
                socket, "431 Request Header Fields Too Large",
                QStringLiteral("en-têtes de plus de %1 octets").arg(m_bornes.enteteMax));
        if (fin < 0)
            break;
        const QString entetes = QString::fromLatin1(flux->entetes.left(fin + 2));
        neuf = flux->entetes.mid(fin + 4);
        flux->entetes.clear();
        flux->delai.stop();
        if (const auto refus = examinerEntetes(entetes, flux))
            return repondreHttp(socket, "413 Content Too Large", *refus);
        complete = true;
        if (flux->websocket)
            break; // what follows is the WebSocket's, not HTTP
    }
    if (flux->websocket) {
        // A WebSocket's page may stay silent as long as it likes, and its
        // frames are bounded by the WebSocket itself.
        flux->delai.stop();
        disconnect(socket, &QTcpSocket::readyRead, flux, nullptr);
        if (auto *inactivite = socket->findChild<QTimer *>(QStringLiteral("inactivite")))
            inactivite->deleteLater();
        socket->setReadBufferSize(0);
    }
    if (complete && !flux->lache) {
        // The first request whole and within bounds: Qt takes the
        // connection from here, with what came. Whatever Qt leaves unread
        // after its turn has been seen.
        flux->lache = true;
        // Qt takes a request only once it is whole in the socket's buffer.
        socket->setReadBufferSize(m_bornes.enteteMax + m_bornes.corpsMax + 4);
        addPendingConnection(socket);
        if (!flux->websocket)
            connect(socket, &QTcpSocket::readyRead, flux,
                    [socket, flux] { flux->vus = socket->bytesAvailable(); });
        Q_EMIT socket->readyRead();
    }
}

// Why a request whose headers are whole is refused before its body is read.
std::optional<QString> EcouteBornee::examinerEntetes(const QString &entetes, FluxHttp *flux) const
{
    static const QRegularExpression longueur(QStringLiteral("\\r\\ncontent-length:[ \\t]*(\\d+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression morceaux(QStringLiteral("\\r\\ntransfer-encoding:"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression websocket(QStringLiteral("\\r\\nupgrade:[ \\t]*websocket"),
                                              QRegularExpression::CaseInsensitiveOption);
    if (morceaux.match(entetes).hasMatch())
        return QStringLiteral("corps en morceaux (Transfer-Encoding) refusé");
    const auto trouve = longueur.match(entetes);
    bool ok = true;
    const qulonglong corps = trouve.hasMatch() ? trouve.captured(1).toULongLong(&ok) : 0;
    if (!ok || corps > qulonglong(m_bornes.corpsMax))
        return QStringLiteral("corps annoncé de %1 octets").arg(trouve.captured(1));
    flux->corpsRestant = qint64(corps);
    flux->websocket = websocket.match(entetes).hasMatch();
    return std::nullopt;
}

void EcouteBornee::repondreHttp(QTcpSocket *socket, const QByteArray &statut, const QString &raison)
{
    direRefus(m_nom + QString::fromLatin1(statut.left(3)),
              QStringLiteral("refus %1 %2:%3 : %4")
                  .arg(m_nom, socket->peerAddress().toString())
                  .arg(socket->peerPort())
                  .arg(raison));
    // Nothing more is read, by this listener or by Qt: what came of the
    // refused request is dropped.
    if (auto *flux = socket->findChild<FluxHttp *>(QStringLiteral("flux")))
        flux->deleteLater();
    disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    socket->read(socket->bytesAvailable());
    socket->write("HTTP/1.1 " + statut + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
    QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
}
