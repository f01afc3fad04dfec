/*
 * Serves VXI-11 clients over TCP and carries their calls to the instruments on the board's bus.
 * Bytes enter through recevoir, traiter checks the RPC header, and traiterAbandon or traiterCoeur
 * acts on the call. An instrument operation passes the locks (apresVerrou), then the exchange
 * queue, before surLeBus makes its result. Replies can thus leave long after the call: callbacks
 * keep the link alive, watch the socket through a QPointer and must test whether the link was
 * destroyed meanwhile. Closing a connection destroys its links, which frees their locks and wakes
 * the calls waiting for them.
 */
#include "passerelle/passerelle.h"

#include "carte/entree.h"
#include "carte/pilote.h"

#include "carte/session.h"
#include "link/protocole.h"

#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"

#include <QRegularExpression>

#include <set>

// Information and above is shown by default. noter writes at debug level, so its lines stay off
// the console unless this category is enabled, but they still go to journal::client.
Q_LOGGING_CATEGORY(lcPasserelle, "testcarte.passerelle", QtInfoMsg)

namespace {

// Beyond these, create_link is refused: every link costs memory. One
// connection never holds more than its share, so that a client that leaks
// links cannot keep the others out.
constexpr std::size_t k_liensMax = 1024;
// Sixteen connections with a full share reach the total of 1024.
constexpr std::size_t k_liensParConnexion = 64;
// A refusal is said at most this often; the others are counted.
constexpr qint64 k_refusTaisus_ms = 1000;
// What is taken from a client's socket at a time, and the most the socket
// itself holds unread: a client is never read ahead of its replies.
constexpr qint64 k_lectureMax = 64 * 1024;
// A client not read for its unsent replies is closed when it has taken none
// of them for its io_timeout and this.
constexpr qint64 k_margeBloque_ms = 5000;
// The longest a client's time-out is taken at.
constexpr quint32 k_jour_ms = 24U * 3600U * 1000U;
// Calls held behind the exchange guard or a lock, all clients together.
constexpr std::size_t k_fileMax = 512;
// The time given to the query of the SRQ line and, separately, to the serial poll of each
// instrument in sonderSrq.
constexpr quint32 k_attenteSrq_ms = 2000;
constexpr qint64 k_repriseSerie_ms = 1000;
// A reply longer than this is journaled by its size.
constexpr qsizetype k_journalMax = 256;

// The results of a failed operation, in the layout its procedure returns.
QByteArray erreurPour(quint32 procedure, qint32 code)
{
    // The client decodes a reply by the layout of the procedure it called. A bare error code sent
    // for device_read would lack the reason and data fields and could not be parsed; the default
    // serves procedures whose result is the code alone.
    switch (procedure) {
    case vxi11::DeviceWrite:
        return vxi11::write(code, 0);
    case vxi11::DeviceRead:
        return vxi11::read(code, 0, {});
    case vxi11::DeviceReadstb:
        return vxi11::readstb(code, 0);
    case vxi11::DeviceDocmd:
        return vxi11::docmd(code, {});
    case vxi11::CreateLink:
        return vxi11::createLink(code, 0, 0, 0);
    default:
        return vxi11::erreur(code);
    }
}

QString nomProcedure(quint32 procedure)
{
    switch (procedure) {
    case vxi11::CreateLink:
        return QStringLiteral("create_link");
    case vxi11::DeviceWrite:
        return QStringLiteral("device_write");
    case vxi11::DeviceRead:
        return QStringLiteral("device_read");
    case vxi11::DeviceReadstb:
        return QStringLiteral("device_readstb");
    case vxi11::DeviceTrigger:
        return QStringLiteral("device_trigger");
    case vxi11::DeviceClear:
        return QStringLiteral("device_clear");
    case vxi11::DeviceRemote:
        return QStringLiteral("device_remote");
    case vxi11::DeviceLocal:
        return QStringLiteral("device_local");
    case vxi11::DeviceLock:
        return QStringLiteral("device_lock");
    case vxi11::DeviceUnlock:
        return QStringLiteral("device_unlock");
    case vxi11::DeviceEnableSrq:
        return QStringLiteral("device_enable_srq");
    case vxi11::DeviceDocmd:
        return QStringLiteral("device_docmd");
    case vxi11::DestroyLink:
        return QStringLiteral("destroy_link");
    case vxi11::CreateIntrChan:
        return QStringLiteral("create_intr_chan");
    case vxi11::DestroyIntrChan:
        return QStringLiteral("destroy_intr_chan");
    default:
        return QStringLiteral("procédure %1").arg(procedure);
    }
}

qint32 codeDe(Issue issue)
{
    // An instrument that did not answer in time is told apart from a real failure, because clients
    // treat a time-out differently. An issue without a case of its own becomes an I/O error.
    switch (issue) {
    case Issue::Ok:
        return vxi11::Aucune;
    case Issue::Err4:
    case Issue::SansReponse:
        return vxi11::DelaiEntreesSorties;
    case Issue::Abandon:
        return vxi11::Abandon;
    default:
        return vxi11::EntreesSorties;
    }
}

QString adresseDe(const QTcpSocket &socket)
{
    return socket.peerAddress().toString() + u':' + QString::number(socket.peerPort());
}

} // namespace

// One accepted socket, on either port. m_connexions and the slots connected to the socket share
// it, so it may outlive its place in the map; fermee then tells the code still running that it is
// over.
struct Passerelle::Connexion
{
    QPointer<QTcpSocket> socket;
    Enregistrements enregistrements{vxi11::k_enregistrementMax};
    // True for a socket accepted on the abort port: traiter then expects the other RPC program.
    bool abandon = false;
    QString nom;
    QHostAddress hote;
    // The socket the gateway opens back to the client for its service-request callbacks; null
    // until create_intr_chan.
    QPointer<QTcpSocket> interruption;
    QElapsedTimer actif; // since the last byte either way
    // True while recevoir runs, waits on the bus included. It stops a second pass from starting,
    // and keeps menage and faireDeLaPlace from closing a connection in the middle of a call.
    bool enReception = false;
    bool suspendue = false; // not read until its replies drain
    bool fermee = false;
    quint32 ioTimeout = 0; // the longest its calls gave
    QTimer bloque;         // ends a suspended client that takes nothing
};

// What a client got from create_link. Lock waits and queued operations hold it by shared pointer,
// so it can outlive its removal from m_liens; detruit tells them that it is gone.
struct Passerelle::Lien
{
    qint32 lid = 0;
    // The link belongs to the connection that made it: a core call naming it from another socket
    // gets the invalid-link error.
    QPointer<QTcpSocket> socket;
    QString client;
    QHostAddress hote; // the client's, whose abort channel may abort it
    QByteArray nom;
    Cible cible;
    QByteArray ecriture;        // a message whose END has not come yet
    QDeadlineTimer finEcriture; // when that start is given up
    // Filled by surLeBus and handed out in pieces by lire. A new complete write or a device_clear
    // drops what the client has not taken.
    QByteArray lecture;         // what is left of the last reply
    bool srq = false;
    // The handle given with device_enable_srq. It is sent back as it came in each callback, so
    // that the client knows which link is meant.
    QByteArray poignee;
    int enFile = 0;       // operations queued behind the exchange guard
    bool abandon = false; // an abort came for a queued operation
    bool detruit = false;
};

// A call held back by another link's lock. It is taken off m_attentes before suite is called, so
// suite runs at most once; when the link is destroyed the wait is dropped and suite does not run.
struct Passerelle::AttenteVerrou
{
    std::shared_ptr<Lien> lien;
    // True for a call that will take the lock itself, false for an operation that just needs no
    // other link to be in its way. The difference counts for a link to the whole bus, see bloque.
    bool prendre = false;
    std::function<void(IssueVerrou)> suite;
    QTimer minuteur;
};

Passerelle::Passerelle(SessionCarte &bus, const FiltreAcces &acces, Reglages reglages,
                       QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_acces(acces)
    , m_reglages(std::move(reglages))
{
    // Both ports share accepter; the flag is what tells an abort connection from a core one.
    connect(&m_coeur, &QTcpServer::newConnection, this, [this] { accepter(m_coeur, false); });
    connect(&m_abandon, &QTcpServer::newConnection, this, [this] { accepter(m_abandon, true); });
    m_sondage.setInterval(m_reglages.periodeSrq_ms);
    m_sondage.setTimerType(Qt::PreciseTimer);
    connect(&m_sondage, &QTimer::timeout, this, &Passerelle::sonderSrq);
    // Ticks at most a second apart, so an idle connection is closed within about a second of its
    // limit.
    m_menage.setInterval(std::min(1000, m_reglages.inactivite_s * 1000));
    connect(&m_menage, &QTimer::timeout, this, &Passerelle::menage);
}

Passerelle::~Passerelle()
{
    for (auto &[socket, c] : m_connexions) {
        // Cut off first: a socket that closes during the teardown would otherwise call fermer on
        // an object whose members are going away.
        socket->disconnect(this);
        socket->deleteLater();
    }
}

std::optional<QString> Passerelle::demarrer()
{
    // Hundreds of clients may come at once.
    m_coeur.setListenBacklogSize(m_reglages.connexionsMax);
    // The backlog counts only if it is set before listen.
    m_abandon.setListenBacklogSize(m_reglages.connexionsMax);
    m_menage.start();
    if (!m_coeur.listen(m_acces.ecoute(), m_reglages.portCoeur))
        return m_coeur.errorString();
    if (!m_abandon.listen(m_acces.ecoute(), m_reglages.portAbandon))
        return m_abandon.errorString();
    qCInfo(lcPasserelle).noquote()
        << "écoute" << m_acces.ecoute().toString() << "port" << portCoeur() << "abandon"
        << portAbandon() << "clients" << m_acces.description();
    return std::nullopt;
}

// The gateway's answer to *IDN?: four fields between commas, as instruments answer it, with the
// name of the peripheral in third place. surLeBus adds the line end.
QByteArray Passerelle::identite() const
{
    return "testcarte,passerelle GPIB," + m_reglages.peripherique.toUtf8() + ',' +
           QByteArrayLiteral(TESTCARTE_VERSION);
}

QList<Passerelle::LienOuvert> Passerelle::liensOuverts() const
{
    QList<LienOuvert> liens;
    for (const auto &[lid, l] : m_liens) {
        // A link counts as holding a lock when it has the whole bus, or when it targets an
        // instrument whose lock is recorded under its number.
        const bool verrou =
            m_verrouInterface == lid ||
            (l->cible.genre == Cible::Genre::Instrument && m_verrous.count(l->cible.adresse) &&
             m_verrous.at(l->cible.adresse) == lid);
        liens.append({lid, l->client, QString::fromLatin1(l->nom), verrou});
    }
    return liens;
}

std::optional<QString> Passerelle::titulaireVerrou(int adresse) const
{
    // The lock on the whole bus is looked at first, because it covers each address; the
    // instrument's own lock comes next. The number 0 means that nobody has the bus.
    qint32 lid = m_verrouInterface;
    if (lid == 0) {
        const auto trouve = m_verrous.find(adresse);
        if (trouve == m_verrous.end())
            return std::nullopt;
        lid = trouve->second;
    }
    const auto l = lien(lid);
    if (!l)
        return QStringLiteral("lien %1").arg(lid);
    return QStringLiteral("lien %1 de %2 (%3)")
        .arg(lid)
        .arg(l->client, QString::fromLatin1(l->nom));
}

std::optional<Cible> Passerelle::lireNom(const QByteArray &nom, int inst0, QString *raison)
{
    // Accepted in either case: inst0, gpib0 for the bus, and gpib0,5 or gpib,5 or hpib,5 for the
    // instrument at address 5. The second number of gpib0,5,1 is captured only to refuse it with
    // its own reason. Static, so the pattern is compiled once.
    static const QRegularExpression forme(
        QStringLiteral("^(?:(inst0)|(gpib0)|(?:gpib0?|hpib),(\\d{1,3})(?:,(\\d{1,3}))?)$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto trouve = forme.match(QString::fromLatin1(nom));
    if (!trouve.hasMatch()) {
        *raison = QStringLiteral("nom d'appareil inconnu");
        return std::nullopt;
    }
    if (trouve.hasCaptured(1)) {
        // With --inst0 7, a client that can only ask for inst0 reaches the instrument at address
        // 7; a negative value leaves the name to the gateway.
        if (inst0 >= 0)
            return Cible{Cible::Genre::Instrument, inst0};
        return Cible{Cible::Genre::Passerelle, 0};
    }
    if (trouve.hasCaptured(2))
        return Cible{Cible::Genre::Interface, 0};
    if (trouve.hasCaptured(4)) {
        *raison = QStringLiteral("adresse secondaire non prise en charge par la carte");
        return std::nullopt;
    }
    // The pattern allows three digits at most, so the conversion cannot overflow; 31 to 999 are
    // then refused below.
    const int adresse = trouve.captured(3).toInt();
    if (adresse > 30) {
        *raison = QStringLiteral("adresse GPIB hors de 0 à 30");
        return std::nullopt;
    }
    return Cible{Cible::Genre::Instrument, adresse};
}

void Passerelle::accepter(QTcpServer &serveur, bool abandon)
{
    // One newConnection signal may stand for several waiting sockets, hence the loop until none is
    // left.
    while (QTcpSocket *socket = serveur.nextPendingConnection()) {
        const QHostAddress hote = socket->peerAddress();
        // Access comes before the counts, so that a host which is not allowed cannot make another
        // client lose its place.
        if (!m_acces.autorise(hote)) {
            refuser(socket, QStringLiteral("client non autorisé"));
            continue;
        }
        std::size_t siennes = 0;
        for (const auto &[s, c] : m_connexions)
            siennes += c->hote.isEqual(hote) ? 1 : 0;
        // Core and abort connections of a host count together. With a limit of 256, the 257th
        // closes that host's longest silent connection without a link, or is refused when there is
        // none to close.
        if (siennes >= std::size_t(m_reglages.connexionsParClient) && !faireDeLaPlace(hote)) {
            refuser(socket, QStringLiteral("%1 connexions de cette adresse, toutes avec un lien "
                                           "(--connexions-client)")
                                .arg(siennes));
            continue;
        }
        // The null address lets faireDeLaPlace choose among the connections of any host.
        if (m_connexions.size() >= std::size_t(m_reglages.connexionsMax) && !faireDeLaPlace({})) {
            refuser(socket, QStringLiteral("%1 connexions, toutes avec un lien (--connexions-max)")
                                .arg(m_connexions.size()));
            continue;
        }
        auto c = std::make_shared<Connexion>();
        c->socket = socket;
        c->abandon = abandon;
        // Taken as text now, because a socket that is no longer connected has no peer address left
        // to give to the journal.
        c->nom = adresseDe(*socket);
        c->hote = hote;
        c->actif.start();
        c->bloque.setSingleShot(true);
        // Unread calls stay in the system's buffer, where TCP holds the client back.
        socket->setReadBufferSize(k_lectureMax);
        m_connexions[socket] = c;
        journal::client(QStringLiteral("connexion %1%2")
                            .arg(c->nom, abandon ? QStringLiteral(" (abandon)") : QString()));
        // These slots hold the connection by shared pointer. fermer releases them when it
        // disconnects the socket from this object.
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { recevoir(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c] { surEcrits(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { fermer(socket); });
        // Weak: the timer is the connection's own.
        const std::weak_ptr<Connexion> faible = c;
        connect(&c->bloque, &QTimer::timeout, this, [this, faible] {
            const auto c = faible.lock();
            if (!c)
                return;
            congedier(c, QStringLiteral("ne lit plus ses réponses (%1 octets en attente)")
                             .arg(c->socket ? c->socket->bytesToWrite() : 0));
        });
    }
}

// For a socket that is not yet in m_connexions, so there is nothing for fermer to undo. abort
// closes it at once; the client gets no reason, which goes to the log alone.
void Passerelle::refuser(QTcpSocket *socket, const QString &raison)
{
    const QString texte = QStringLiteral("refus %1 : %2").arg(adresseDe(*socket), raison);
    qCWarning(lcPasserelle).noquote() << texte;
    journal::client(texte);
    socket->abort();
    socket->deleteLater();
}

bool Passerelle::sansLien(const Connexion &c) const
{
    // An abort channel serves the links of its host.
    for (const auto &[lid, l] : m_liens) {
        // A core connection is matched by its socket. An abort connection makes no links, so by
        // that test it would look idle; it counts as used while its host has a link.
        if (c.abandon ? l->hote.isEqual(c.hote) : l->socket == c.socket)
            return false;
    }
    return true;
}

bool Passerelle::faireDeLaPlace(const QHostAddress &hote)
{
    std::shared_ptr<Connexion> plusAncienne;
    for (const auto &[s, c] : m_connexions) {
        // Passed over: other hosts when one is given, connections in the middle of a call, and
        // those that serve a link. Among the rest the longest silence loses: 40 s goes before 12
        // s.
        if ((!hote.isNull() && !c->hote.isEqual(hote)) || c->enReception || !sansLien(*c))
            continue;
        if (!plusAncienne || c->actif.elapsed() > plusAncienne->actif.elapsed())
            plusAncienne = c;
    }
    if (!plusAncienne)
        return false;
    congedier(plusAncienne,
              QStringLiteral("place faite à un nouveau client (sans lien, inactive depuis %1 s)")
                  .arg(plusAncienne->actif.elapsed() / 1000));
    return true;
}

void Passerelle::congedier(const std::shared_ptr<Connexion> &c, const QString &raison)
{
    if (c->fermee || !c->socket)
        return;
    const QString texte = QStringLiteral("fermeture %1 : %2").arg(c->nom, raison);
    qCInfo(lcPasserelle).noquote() << texte;
    journal::client(texte);
    // The pointer is copied because abort can emit disconnected, which runs fermer at once. The
    // socket still exists afterwards, since fermer uses deleteLater, and the second fermer finds
    // no entry and returns.
    QTcpSocket *socket = c->socket;
    socket->abort();
    fermer(socket);
}

void Passerelle::menage()
{
    // Gathered first, closed after: congedier erases from m_connexions, which must not happen
    // while the loop walks it.
    std::vector<std::shared_ptr<Connexion>> inactives;
    const qint64 limite = qint64(m_reglages.inactivite_s) * 1000;
    for (const auto &[s, c] : m_connexions) {
        if (c->actif.elapsed() >= limite && !c->enReception && sansLien(*c))
            inactives.push_back(c);
    }
    for (const auto &c : inactives)
        congedier(c,
                  QStringLiteral("sans lien, inactive depuis %1 s").arg(m_reglages.inactivite_s));
}

void Passerelle::recevoir(const std::shared_ptr<Connexion> &c)
{
    // One pass at a time: a call that waits on the bus processes events,
    // and the calls after it must stay behind it.
    if (c->enReception)
        return;
    // A readyRead that comes during a call returns at the test above. Its bytes are not lost,
    // since the loop looks at bytesAvailable again after the records in hand.
    c->enReception = true;
    while (!c->fermee && c->socket && c->socket->bytesAvailable() > 0) {
        c->actif.start();
        // Tested before reading: with too many replies unsent the calls stay in the socket, whose
        // buffer is bounded, and TCP slows the client down. surEcrits resumes the reading.
        if (c->socket->bytesToWrite() > k_sortieMax) {
            suspendre(c);
            break;
        }
        // One read may hold several records or part of one; the incomplete end stays in
        // enregistrements for the next pass.
        const QList<QByteArray> enregistrements =
            c->enregistrements.ajouter(c->socket->read(k_lectureMax));
        // After a record that is too long there is no telling where the next one starts, so the
        // connection ends.
        if (c->enregistrements.erreur()) {
            const QString texte = QStringLiteral("rejet %1 : enregistrement trop long").arg(c->nom);
            qCWarning(lcPasserelle).noquote() << texte;
            journal::client(texte);
            c->socket->abort();
            fermer(c->socket);
            break;
        }
        for (const QByteArray &e : enregistrements) {
            // A call may have closed the connection while it waited on the bus; the records after
            // it are then dropped.
            if (c->fermee)
                break;
            traiter(c, e);
        }
    }
    c->enReception = false;
}

void Passerelle::suspendre(const std::shared_ptr<Connexion> &c)
{
    if (c->suspendue)
        return;
    c->suspendue = true;
    journal::client(QStringLiteral("%1 : plus lu, %2 octets de réponses en attente")
                        .arg(c->nom)
                        .arg(c->socket->bytesToWrite()));
    // The patience follows the client: if the longest io_timeout it gave is 10 s, it has 15 s to
    // take some bytes. surEcrits starts the count again when it does.
    c->bloque.start(std::chrono::milliseconds(qint64(c->ioTimeout) + k_margeBloque_ms));
}

void Passerelle::surEcrits(const std::shared_ptr<Connexion> &c)
{
    c->actif.start();
    if (!c->suspendue || !c->socket)
        return;
    // Taking its replies, even slowly, is not being stuck.
    if (c->socket->bytesToWrite() > k_sortieMax / 2) {
        // Without an argument, start begins again with the interval set in suspendre.
        c->bloque.start();
        return;
    }
    // Reading stops above k_sortieMax and resumes at half of it, so a client near the limit is not
    // stopped and started for each reply.
    c->suspendue = false;
    c->bloque.stop();
    journal::client(QStringLiteral("%1 : lu de nouveau").arg(c->nom));
    // Calls already in the socket bring no new readyRead, so recevoir has to be run by hand. The
    // zero timer runs it from the event loop, outside the bytesWritten signal.
    QTimer::singleShot(0, this, [this, c] { recevoir(c); });
}

void Passerelle::fermer(QTcpSocket *socket)
{
    // May be called twice for one socket, from the disconnected signal and from the code that
    // aborted it: the second call finds no entry and stops here.
    const auto trouve = m_connexions.find(socket);
    if (trouve == m_connexions.end())
        return;
    // Copied before the erase, which could otherwise destroy the connection still being used
    // below.
    const std::shared_ptr<Connexion> c = trouve->second;
    m_connexions.erase(trouve);
    c->fermee = true;
    c->bloque.stop();
    journal::client(QStringLiteral("déconnexion %1").arg(c->nom));
    // A client that vanishes leaves nothing behind: its links and their locks go.
    std::vector<qint32> siens;
    // The numbers are gathered first because detruireLien erases from m_liens.
    for (const auto &[lid, l] : m_liens) {
        if (l->socket == socket)
            siens.push_back(lid);
    }
    for (const qint32 lid : siens)
        detruireLien(lid);
    if (c->interruption)
        c->interruption->deleteLater();
    socket->disconnect(this);
    socket->deleteLater();
}

void Passerelle::repondre(const QPointer<QTcpSocket> &socket, const QByteArray &message)
{
    // The reply may come long after the call. A client gone by then has a null or unconnected
    // socket, and the reply is dropped without a word.
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(Enregistrements::encadrer(message));
}

void Passerelle::traiter(const std::shared_ptr<Connexion> &c, const QByteArray &enregistrement)
{
    rpc::Appel appel;
    // A record that is not a readable call gets no reply. A wrong RPC version, program or version
    // number gets the refusal RPC defines for it, before the arguments are looked at.
    switch (rpc::lireAppel(enregistrement, appel)) {
    case rpc::Lecture::Illisible:
    case rpc::Lecture::PasUnAppel:
        journal::client(QStringLiteral("%1 : enregistrement ignoré (%2 octets)")
                            .arg(c->nom)
                            .arg(enregistrement.size()));
        return;
    case rpc::Lecture::VersionRpc:
        repondre(c->socket, rpc::versionRpcRefusee(appel.xid));
        return;
    case rpc::Lecture::Appel:
        break;
    }
    // Each port answers for one program: a core call sent to the abort port is refused as an
    // unknown program.
    const quint32 programme = c->abandon ? vxi11::k_abandon : vxi11::k_coeur;
    const quint32 version = c->abandon ? vxi11::k_versionAbandon : vxi11::k_versionCoeur;
    if (appel.programme != programme) {
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ProgrammeAbsent));
        return;
    }
    if (appel.version != version) {
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::VersionAbsente, version));
        return;
    }
    // The null procedure does nothing by convention; RPC clients call it to see whether the server
    // is alive.
    if (appel.procedure == vxi11::Nulle) {
        repondre(c->socket, rpc::reponse(appel.xid, {}));
        return;
    }
    if (c->abandon)
        traiterAbandon(c, appel);
    else
        traiterCoeur(c, appel);
}

void Passerelle::traiterAbandon(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
{
    if (appel.procedure != vxi11::DeviceAbort) {
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ProcedureAbsente));
        return;
    }
    const auto lid = vxi11::lireLien(appel.arguments);
    if (!lid) {
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles));
        return;
    }
    // Link numbers are easy to guess: only the host that made a link may
    // abort it.
    const std::shared_ptr<Lien> l = lien(*lid);
    // An unknown link and another host's link get the same answer; only the journal tells them
    // apart.
    if (!l || !l->hote.isEqual(c->hote)) {
        if (l)
            noter(*l, QStringLiteral("device_abort de %1 refusé : autre hôte").arg(c->nom));
        repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::LienInvalide)));
        return;
    }
    noter(*l, QStringLiteral("device_abort"));
    // Every wait of the link ends: for a lock, in the queue, on the bus.
    std::vector<std::shared_ptr<AttenteVerrou>> siennes;
    // Listed apart, because the continuations called below may change m_attentes.
    for (const auto &a : m_attentes) {
        if (a->lien == l)
            siennes.push_back(a);
    }
    for (const auto &a : siennes) {
        m_attentes.remove(a);
        a->minuteur.stop();
        a->suite(IssueVerrou::Abandonne);
    }
    // This can run while another call waits on the bus, because that wait processes events. An
    // operation under way is ended on the bus; one still queued is marked, and stops when its turn
    // comes. With neither, the abort still succeeds, having nothing to end.
    if (m_lienEnCours == l->lid)
        m_bus.abandonner();
    else if (l->enFile > 0)
        l->abandon = true;
    repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::Aucune)));
}

std::shared_ptr<Passerelle::Lien> Passerelle::lien(qint32 lid) const
{
    const auto trouve = m_liens.find(lid);
    return trouve == m_liens.end() ? nullptr : trouve->second;
}

void Passerelle::noter(const Lien &l, const QString &texte) const
{
    const QString ligne = QStringLiteral("%1 lien %2 (%3) %4")
                              .arg(l.client)
                              .arg(l.lid)
                              .arg(QString::fromLatin1(l.nom), texte);
    qCDebug(lcPasserelle).noquote() << ligne;
    journal::client(ligne);
}

void Passerelle::traiterCoeur(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
{
    const quint32 p = appel.procedure;
    const auto illisible = [&] {
        journal::client(
            QStringLiteral("%1 : %2, arguments illisibles").arg(c->nom, nomProcedure(p)));
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles));
    };
    // Creating a link and opening or closing the interrupt channel concern the connection and name
    // no link, so they are handled before lireOperation, which reads a link number first of all
    // for the rest.
    if (p == vxi11::CreateLink) {
        creerLien(c, appel);
        return;
    }
    if (p == vxi11::CreateIntrChan) {
        creerCanal(c, appel);
        return;
    }
    if (p == vxi11::DestroyIntrChan) {
        if (!appel.arguments.isEmpty()) {
            illisible();
            return;
        }
        const bool present = !c->interruption.isNull();
        if (present)
            c->interruption->deleteLater();
        repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(present ? vxi11::Aucune
                                                                          : vxi11::SansCanal)));
        return;
    }
    const auto op = vxi11::lireOperation(p, appel.arguments);
    // An empty result means either arguments that cannot be read or a procedure that is not
    // served. The list tells the two apart, so a procedure added to lireOperation must be added
    // here too.
    if (!op) {
        if (p == vxi11::DeviceWrite || p == vxi11::DeviceRead || p == vxi11::DeviceReadstb ||
            p == vxi11::DeviceTrigger || p == vxi11::DeviceClear || p == vxi11::DeviceRemote ||
            p == vxi11::DeviceLocal || p == vxi11::DeviceLock || p == vxi11::DeviceUnlock ||
            p == vxi11::DeviceEnableSrq || p == vxi11::DeviceDocmd || p == vxi11::DestroyLink)
            illisible();
        else
            repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ProcedureAbsente));
        return;
    }
    // The longest time-out is remembered for suspendre. The cap of one day keeps a client that
    // gives the largest 32-bit value from never being closed when it stops reading.
    c->ioTimeout = std::max(c->ioTimeout, std::min<quint32>(op->ioTimeout, k_jour_ms));
    const std::shared_ptr<Lien> l = lien(op->lid);
    if (!l || l->socket != c->socket) {
        repondre(c->socket, rpc::reponse(appel.xid, erreurPour(p, vxi11::LienInvalide)));
        return;
    }
    switch (p) {
    case vxi11::DestroyLink:
        noter(*l, QStringLiteral("destroy_link"));
        detruireLien(l->lid);
        repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::Aucune)));
        return;
    case vxi11::DeviceLock:
        verrouiller(c, appel, l, *op);
        return;
    case vxi11::DeviceUnlock: {
        const bool tenu =
            m_verrouInterface == l->lid ||
            (l->cible.genre == Cible::Genre::Instrument && m_verrous.count(l->cible.adresse) &&
             m_verrous.at(l->cible.adresse) == l->lid);
        noter(*l, QStringLiteral("device_unlock"));
        // Releasing the lock runs the calls that waited for it, so another client's reply can
        // leave before this one.
        if (tenu)
            deverrouiller(l->lid);
        repondre(c->socket,
                 rpc::reponse(appel.xid, vxi11::erreur(tenu ? vxi11::Aucune : vxi11::SansVerrou)));
        return;
    }
    case vxi11::DeviceEnableSrq:
        activerSrq(c, appel, l, *op);
        return;
    default:
        operation(c, appel, l, *op);
        return;
    }
}

void Passerelle::creerLien(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
{
    const auto parametres = vxi11::lireCreateLink(appel.arguments);
    if (!parametres) {
        journal::client(QStringLiteral("%1 : create_link, arguments illisibles").arg(c->nom));
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles));
        return;
    }
    QString raison;
    // The reasons to refuse are tried in order: the name, the board's own address, an absent
    // board, then the limits on links. A link to the gateway itself is granted without the board,
    // since it needs no bus.
    auto cible = lireNom(parametres->device, m_reglages.inst0, &raison);
    if (cible && cible->genre == Cible::Genre::Instrument &&
        cible->adresse == m_bus.etat().adr_carte) {
        cible.reset();
        raison = QStringLiteral("adresse de la carte elle-même");
    }
    if (cible && cible->genre != Cible::Genre::Passerelle && !m_cartePresente) {
        cible.reset();
        raison = QStringLiteral("carte absente");
    }
    qint32 code = vxi11::Aucune;
    if (!cible) {
        code = vxi11::Inaccessible;
    } else if (m_liens.size() >= k_liensMax) {
        code = vxi11::Ressources;
        raison = QStringLiteral("trop de liens (%1 en tout)").arg(k_liensMax);
    } else if (liensDe(c->socket) >= k_liensParConnexion) {
        code = vxi11::Ressources;
        raison = QStringLiteral("trop de liens sur cette connexion (%1)").arg(k_liensParConnexion);
    }
    if (code != vxi11::Aucune) {
        direRefus(QStringLiteral("%1 create_link %2 refusé : %3")
                      .arg(c->nom, QString::fromLatin1(parametres->device), raison));
        repondre(c->socket, rpc::reponse(appel.xid, vxi11::createLink(code, 0, 0, 0)));
        return;
    }
    auto l = std::make_shared<Lien>();
    // A number of 0 must not be given out: m_verrouInterface uses it for a bus that nobody holds.
    l->lid = m_prochainLien++;
    l->socket = c->socket;
    l->client = c->nom;
    l->hote = c->hote;
    l->nom = parametres->device;
    l->cible = *cible;
    // Entered in the table before its lock is obtained, so that device_abort or a closed
    // connection can find it and end the wait.
    m_liens[l->lid] = l;
    noter(*l, QStringLiteral("create_link"));
    const QPointer<QTcpSocket> socket = c->socket;
    const quint32 xid = appel.xid;
    // Shared by both ways out, with and without a lock. When the lock is not obtained the link is
    // taken back, so a failed create_link leaves none behind.
    const auto accorder = [this, socket, xid, l](IssueVerrou issue) {
        if (issue != IssueVerrou::Obtenu) {
            detruireLien(l->lid);
            const qint32 code =
                issue == IssueVerrou::Abandonne ? vxi11::Abandon : vxi11::Verrouille;
            repondre(socket, rpc::reponse(xid, vxi11::createLink(code, 0, 0, 0)));
            return;
        }
        // Besides the link's number, the client learns the port for its abort calls and the most
        // data it may send in one write.
        repondre(socket, rpc::reponse(xid, vxi11::createLink(vxi11::Aucune, l->lid, portAbandon(),
                                                             vxi11::k_donneesMax)));
    };
    if (parametres->lockDevice) {
        // create_link carries no flags, so the wait is asked for here. The lock time-out then
        // decides: 0 refuses at once if the lock is held.
        apresVerrou(l, vxi11::k_attendreVerrou, parametres->lockTimeout, true,
                    [this, l, accorder](IssueVerrou issue) {
                        // A link destroyed meanwhile must not take the lock, as nobody would be
                        // left to release it.
                        if (l->detruit)
                            issue = IssueVerrou::Refuse;
                        if (issue == IssueVerrou::Obtenu) {
                            if (l->cible.genre == Cible::Genre::Interface)
                                m_verrouInterface = l->lid;
                            else if (l->cible.genre == Cible::Genre::Instrument)
                                m_verrous[l->cible.adresse] = l->lid;
                        }
                        accorder(issue);
                    });
    } else {
        accorder(IssueVerrou::Obtenu);
    }
}

void Passerelle::detruireLien(qint32 lid)
{
    const auto trouve = m_liens.find(lid);
    if (trouve == m_liens.end())
        return;
    // Held here so that the link lives until the end of the method, once its entry is erased.
    const std::shared_ptr<Lien> l = trouve->second;
    m_liens.erase(trouve);
    l->detruit = true;
    // Its queued calls find it gone; its wait, if one runs, ends now.
    if (m_lienEnCours == lid)
        m_bus.abandonner();
    // Dropped without calling their continuation, so those calls get no reply. This comes before
    // the locks are released, or the release could grant one to the link being destroyed.
    for (auto it = m_attentes.begin(); it != m_attentes.end();) {
        if ((*it)->lien == l)
            it = m_attentes.erase(it);
        else
            ++it;
    }
    deverrouiller(lid);
    ajusterSondage();
}

bool Passerelle::bloque(const Lien &l, bool prendre) const
{
    // Another link's lock on the whole bus holds back every call that comes here, even one for the
    // gateway itself.
    if (m_verrouInterface != 0 && m_verrouInterface != l.lid)
        return true;
    if (l.cible.genre == Cible::Genre::Interface) {
        // The whole bus is taken only when no other link holds an instrument.
        if (!prendre)
            return false;
        // If link 1 holds the instrument at address 5, a bus link's device_clear still passes, but
        // its device_lock waits until link 1 lets go.
        for (const auto &[adresse, lid] : m_verrous) {
            if (lid != l.lid)
                return true;
        }
        return false;
    }
    if (l.cible.genre != Cible::Genre::Instrument)
        return false;
    const auto trouve = m_verrous.find(l.cible.adresse);
    return trouve != m_verrous.end() && trouve->second != l.lid;
}

void Passerelle::apresVerrou(const std::shared_ptr<Lien> &l, qint32 flags, quint32 lockTimeout,
                             bool prendre, std::function<void(IssueVerrou)> suite)
{
    // The continuation may run right here, before this method returns, or much later from the
    // timer, a release or an abort. Callers must do nothing after the call that depends on which
    // it was.
    if (!bloque(*l, prendre)) {
        suite(IssueVerrou::Obtenu);
        return;
    }
    if (!(flags & vxi11::k_attendreVerrou) || lockTimeout == 0) {
        suite(IssueVerrou::Refuse);
        return;
    }
    auto attente = std::make_shared<AttenteVerrou>();
    attente->lien = l;
    attente->prendre = prendre;
    attente->suite = std::move(suite);
    attente->minuteur.setSingleShot(true);
    // Weak for the same reason as the connection's timer: the timer is part of the wait, and a
    // strong pointer in its slot would keep both alive for good.
    const std::weak_ptr<AttenteVerrou> faible = attente;
    connect(&attente->minuteur, &QTimer::timeout, this, [this, faible] {
        const auto a = faible.lock();
        if (!a)
            return;
        m_attentes.remove(a);
        a->suite(IssueVerrou::Refuse);
    });
    attente->minuteur.start(std::chrono::milliseconds(std::min<quint32>(lockTimeout, k_jour_ms)));
    // Added at the end, which gives reexaminerVerrous its order of arrival.
    m_attentes.push_back(attente);
}

void Passerelle::reexaminerVerrous()
{
    // In arrival order; a lock taken by one waiter may hold the next back.
    for (auto it = m_attentes.begin(); it != m_attentes.end();) {
        // A copy, because the erase below drops the list's own pointer before the continuation is
        // called.
        const std::shared_ptr<AttenteVerrou> a = *it;
        if (bloque(*a->lien, a->prendre)) {
            ++it;
            continue;
        }
        it = m_attentes.erase(it);
        a->minuteur.stop();
        a->suite(IssueVerrou::Obtenu);
    }
}

void Passerelle::verrouiller(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                             const std::shared_ptr<Lien> &l, const vxi11::Operation &op)
{
    noter(*l, QStringLiteral("device_lock"));
    const QPointer<QTcpSocket> socket = c->socket;
    const quint32 xid = appel.xid;
    // The lock is recorded in the continuation, at the moment it is found free, so that no other
    // waiter can be granted it in between. A link to the gateway succeeds without recording a
    // lock, as it has nothing to share.
    apresVerrou(l, op.flags, op.lockTimeout, true, [this, socket, xid, l](IssueVerrou issue) {
        const bool obtenu = issue == IssueVerrou::Obtenu;
        if (obtenu && !l->detruit) {
            if (l->cible.genre == Cible::Genre::Interface)
                m_verrouInterface = l->lid;
            else if (l->cible.genre == Cible::Genre::Instrument)
                m_verrous[l->cible.adresse] = l->lid;
        }
        qint32 code = vxi11::Aucune;
        if (issue == IssueVerrou::Abandonne)
            code = vxi11::Abandon;
        else if (!obtenu)
            code = vxi11::Verrouille;
        noter(*l, obtenu ? QStringLiteral("verrou pris")
                         : QStringLiteral("verrou refusé (erreur %1)").arg(code));
        repondre(socket, rpc::reponse(xid, vxi11::erreur(code)));
    });
}

void Passerelle::deverrouiller(qint32 lid)
{
    // Releases whatever this link holds, the bus and instruments alike, then lets the waiters try.
    // For a link without a lock it changes nothing and just looks at the waiters again.
    if (m_verrouInterface == lid)
        m_verrouInterface = 0;
    for (auto it = m_verrous.begin(); it != m_verrous.end();) {
        if (it->second == lid)
            it = m_verrous.erase(it);
        else
            ++it;
    }
    reexaminerVerrous();
}

void Passerelle::operation(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                           const std::shared_ptr<Lien> &l, const vxi11::Operation &op)
{
    const quint32 p = appel.procedure;
    const QPointer<QTcpSocket> socket = c->socket;
    const quint32 xid = appel.xid;
    // The client's time-out runs from the call's arrival, queue included.
    const QDeadlineTimer echeance(std::chrono::milliseconds(op.ioTimeout), Qt::PreciseTimer);
    // Calls waiting for the bus and calls waiting for a lock count together, so that clients
    // cannot fill memory by sending without end. The call is refused before it joins either.
    if (m_bus.echange().enAttente() + m_attentes.size() >= k_fileMax) {
        noter(*l, nomProcedure(p) + QStringLiteral(" : file d'attente pleine"));
        repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::Ressources)));
        return;
    }
    // Values are captured by copy because the continuation may run after operation has returned.
    // The deadline is among them, so time spent waiting for a lock is taken from the client's
    // io_timeout.
    apresVerrou(l, op.flags, op.lockTimeout, false, [=, this](IssueVerrou issue) {
        if (issue == IssueVerrou::Abandonne) {
            noter(*l, nomProcedure(p) + QStringLiteral(" : attente du verrou abandonnée"));
            repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::Abandon)));
            return;
        }
        if (issue == IssueVerrou::Refuse) {
            noter(*l,
                  nomProcedure(p) + QStringLiteral(" : instrument verrouillé par un autre lien"));
            repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::Verrouille)));
            return;
        }
        // What needs no exchange is answered at once: the rest of a reply
        // already read, or a write still waiting for its END.
        if (p == vxi11::DeviceRead && !l->lecture.isEmpty()) {
            repondre(socket, rpc::reponse(xid, lire(*l, op)));
            return;
        }
        // A link to the gateway does not join the exchange queue: surLeBus answers for it without
        // a bus call, which also works while the board is away.
        if (l->cible.genre == Cible::Genre::Passerelle) {
            if (p == vxi11::DeviceWrite) {
                bool complet = false;
                const QByteArray resultat = ecrire(*l, op, echeance, complet);
                if (!complet) {
                    repondre(socket, rpc::reponse(xid, resultat));
                    return;
                }
            }
            repondre(socket, rpc::reponse(xid, surLeBus(*l, p, op, echeance)));
            return;
        }
        // A message not yet ended, or one refused, is answered from ecrire's result; the bus is
        // used once the message is whole.
        if (p == vxi11::DeviceWrite) {
            bool bus = false;
            const QByteArray resultat = ecrire(*l, op, echeance, bus);
            if (!bus) {
                repondre(socket, rpc::reponse(xid, resultat));
                return;
            }
        }
        // Looked at here to answer at once, and again when the turn comes, since the board may be
        // unplugged while the call is in the queue.
        if (!m_cartePresente) {
            noter(*l, nomProcedure(p) + QStringLiteral(" : carte absente"));
            repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::EntreesSorties)));
            return;
        }
        // Counts the link's operations that are waiting; traiterAbandon needs it to know whether
        // an abort has something to mark.
        ++l->enFile;
        m_bus.echange().executer([=, this] {
            --l->enFile;
            if (l->detruit)
                return;
            QByteArray resultat;
            // The mark is spent here, so an abort does not also cut an operation the client sends
            // afterwards.
            if (l->abandon) {
                l->abandon = false;
                resultat = erreurPour(p, vxi11::Abandon);
            } else if (!m_cartePresente) {
                noter(*l, nomProcedure(p) + QStringLiteral(" : carte absente"));
                resultat = erreurPour(p, vxi11::EntreesSorties);
            } else if (echeance.hasExpired()) {
                noter(*l, nomProcedure(p) + QStringLiteral(" : délai passé dans la file"));
                resultat = erreurPour(p, vxi11::DelaiEntreesSorties);
            } else {
                // Tells traiterAbandon and detruireLien whose operation is on the bus, so that
                // they end that wait and not another link's. It goes back to 0 as soon as the
                // operation returns.
                m_lienEnCours = l->lid;
                resultat = surLeBus(*l, p, op, echeance);
                m_lienEnCours = 0;
            }
            // Tested again, since the link may have been destroyed while the bus wait processed
            // events.
            if (!l->detruit)
                repondre(socket, rpc::reponse(xid, resultat));
        });
    });
}

// A write's message: its chunks kept until the one with END, then checked.
// A start whose next chunk does not come within that chunk's io_timeout is
// dropped, and so is a message longer than the board's one command. bus is
// set when the message is complete and goes to the board.
QByteArray Passerelle::ecrire(Lien &l, const vxi11::Operation &op, const QDeadlineTimer &,
                              bool &bus)
{
    bus = false;
    const auto taille = quint32(op.data.size());
    if (l.cible.genre == Cible::Genre::Interface)
        return vxi11::write(vxi11::NonPrise, 0);
    // A stale start is dropped before the new chunk is added; otherwise the instrument would get
    // the beginning of one message joined to the end of another.
    if (!l.ecriture.isEmpty() && l.finEcriture.hasExpired()) {
        noter(l, QStringLiteral("device_write : début de message sans END abandonné (%1 octets), "
                                "délai passé")
                     .arg(l.ecriture.size()));
        l.ecriture.clear();
    }
    // Checked before the chunk is added, so what is kept cannot exceed one command. The start goes
    // too: its remaining chunks would make no sense alone.
    if (l.ecriture.size() + qsizetype(taille) > PiloteCarte::k_commandeMax) {
        l.ecriture.clear();
        noter(l, QStringLiteral("device_write : message trop long pour une commande de la carte"));
        return vxi11::write(vxi11::Parametre, 0);
    }
    l.ecriture += op.data;
    if (!(op.flags & vxi11::k_fin)) {
        // The chunk is acknowledged in full although nothing has reached the instrument; each
        // chunk sets the limit for the next one afresh.
        l.finEcriture = QDeadlineTimer(std::chrono::milliseconds(op.ioTimeout));
        return vxi11::write(vxi11::Aucune, taille);
    }
    // The empty result is not sent: with bus set, the reply is the one surLeBus makes.
    bus = true;
    return {};
}

// Gives one piece of the kept reply and says why it stops there. With "1.25\n" and a request of 3
// bytes, the first piece is "1.2" with the count reason, the second "5\n" with END.
QByteArray Passerelle::lire(Lien &l, const vxi11::Operation &op)
{
    qsizetype n = std::min<qsizetype>(l.lecture.size(), qsizetype(op.requestSize));
    qint32 raison = 0;
    if (op.flags & vxi11::k_caractereFin) {
        const qsizetype fin = l.lecture.indexOf(char(op.termChar));
        // The character counts only inside the requested size. With ',' on "1,2\n" and a large
        // request, the piece is "1," with the character reason alone. The last piece may carry
        // both that reason and END.
        if (fin >= 0 && fin < n) {
            n = fin + 1;
            raison |= vxi11::k_raisonCaractere;
        }
    }
    const QByteArray morceau = l.lecture.left(n);
    l.lecture.remove(0, n);
    if (l.lecture.isEmpty())
        raison |= vxi11::k_raisonFin;
    else if (!(raison & vxi11::k_raisonCaractere))
        raison |= vxi11::k_raisonCompte;
    return vxi11::read(vxi11::Aucune, raison, morceau);
}

// Carries out one operation and returns its encoded result. For the bus and for instruments it is
// called from the exchange queue; for the gateway itself it is called directly and makes no bus
// call.
QByteArray Passerelle::surLeBus(Lien &l, quint32 p, const vxi11::Operation &op,
                                const QDeadlineTimer &echeance)
{
    const Cible::Genre genre = l.cible.genre;
    const int adresse = l.cible.adresse;
    switch (p) {
    case vxi11::DeviceWrite: {
        QByteArray message = l.ecriture;
        // The message is taken out and the unread reply dropped before anything can fail, so a
        // refused write leaves nothing to mix with the next one.
        l.ecriture.clear();
        l.lecture.clear();
        // The client compares this count with what it sent in this call, so it is the raw size of
        // the last chunk: for "*IDN?\n" in one piece, 5 bytes go on and 6 are reported.
        const auto taille = quint32(op.data.size());
        // CR LF is tried first; removing just the LF would leave a CR in the message. A single
        // line end is taken off, so others remain for refusSortie to judge.
        if (message.endsWith("\r\n"))
            message.chop(2);
        else if (message.endsWith('\n'))
            message.chop(1);
        noter(l, QStringLiteral("device_write ") + QString::fromLatin1(journal::echapper(message)));
        // The board ends the message itself: nothing cut or changed goes out.
        if (const auto refus = refusSortie(QByteArray::number(qMax(adresse, 0)), message)) {
            noter(l, QStringLiteral("device_write refusé : ") + *refus);
            return vxi11::write(vxi11::Parametre, 0);
        }
        if (genre == Cible::Genre::Passerelle) {
            // Upper case and trimming make "*idn? " work as well. Other messages to the gateway
            // are accepted without effect, and a read after them gives a time-out.
            if (message.trimmed().toUpper() == "*IDN?")
                l.lecture = identite() + '\n';
            return vxi11::write(vxi11::Aucune, taille);
        }
        const Resultat r = m_bus.sortie(QByteArray::number(adresse), message);
        return vxi11::write(codeDe(r.issue), r.ok() ? taille : 0);
    }
    case vxi11::DeviceRead: {
        if (genre == Cible::Genre::Interface)
            return vxi11::read(vxi11::NonPrise, 0, {});
        if (genre == Cible::Genre::Passerelle)
            return vxi11::read(vxi11::DelaiEntreesSorties, 0, {});
        // The instrument gets what is left of the client's time-out after the queue, not the whole
        // of it again.
        const Lecture r = m_bus.lire(QByteArray::number(adresse), {},
                                     Attente::parOctet(echeance.remainingTime()));
        const QByteArray message = r.ok() ? r.message() : QByteArray();
        QString vu;
        if (!r.ok())
            vu = QStringLiteral("erreur %1").arg(codeDe(r.issue));
        else if (message.size() > k_journalMax)
            vu = QStringLiteral("%1 octets").arg(message.size());
        else
            vu = QString::fromLatin1(journal::echapper(message));
        noter(l, QStringLiteral("device_read %1").arg(vu));
        if (!r.ok())
            return vxi11::read(codeDe(r.issue), 0, {});
        // The instrument's message, ended by LF; END goes with its last chunk.
        l.lecture = message;
        // The whole message is kept and this request takes its first piece; operation serves the
        // next reads from the rest, without the bus.
        return lire(l, op);
    }
    case vxi11::DeviceReadstb: {
        if (genre == Cible::Genre::Interface)
            return vxi11::readstb(vxi11::NonPrise, 0);
        if (genre == Cible::Genre::Passerelle)
            return vxi11::readstb(vxi11::Aucune, 0);
        const Resultat r =
            m_bus.status(QByteArray::number(adresse), Attente::parOctet(echeance.remainingTime()));
        bool lu = false;
        // The board gives the status byte in hexadecimal after a dollar sign: $41 is 65. A reply
        // without it, or a value such as $1FF that does not fit in a byte, is an I/O error below
        // and not a status of 0.
        const uint octet = r.reponse.startsWith('$') ? r.reponse.mid(1).toUInt(&lu, 16) : 0;
        noter(l, QStringLiteral("device_readstb %1").arg(QString::fromLatin1(r.reponse)));
        if (!r.ok())
            return vxi11::readstb(codeDe(r.issue), 0);
        if (!lu || octet > 0xff)
            return vxi11::readstb(vxi11::EntreesSorties, 0);
        return vxi11::readstb(vxi11::Aucune, quint8(octet));
    }
    case vxi11::DeviceClear: {
        noter(l, QStringLiteral("device_clear"));
        // What the gateway keeps for the link is cleared before the bus is used, so it is gone
        // even if the clear then fails.
        l.lecture.clear();
        l.ecriture.clear();
        if (genre == Cible::Genre::Passerelle)
            return vxi11::erreur(vxi11::Aucune);
        // A bus link clears all devices at once, without an address; an instrument link resets its
        // own address.
        const Resultat r = genre == Cible::Genre::Interface
                               ? m_bus.dclear()
                               : m_bus.reset(QByteArray::number(adresse));
        return vxi11::erreur(codeDe(r.issue));
    }
    case vxi11::DeviceLocal: {
        noter(l, QStringLiteral("device_local"));
        if (genre != Cible::Genre::Instrument)
            return vxi11::erreur(vxi11::NonPrise);
        return vxi11::erreur(codeDe(m_bus.local(QByteArray::number(adresse)).issue));
    }
    case vxi11::DeviceDocmd: {
        noter(l, QStringLiteral("device_docmd 0x%1").arg(op.cmd, 0, 16));
        if (genre != Cible::Genre::Interface)
            return vxi11::docmd(vxi11::NonPrise, {});
        // Two bus commands are served: the interface clear, and a command string made of the
        // single device-clear byte. A longer string holding that byte is refused too, since the
        // rest could not be sent.
        if (op.cmd == vxi11::k_docmdIfc)
            return vxi11::docmd(codeDe(m_bus.clear().issue), {});
        if (op.cmd == vxi11::k_docmdEnvoiCommande &&
            op.data == QByteArray(1, char(vxi11::k_octetDcl)))
            return vxi11::docmd(codeDe(m_bus.dclear().issue), op.data);
        return vxi11::docmd(vxi11::NonPrise, {});
    }
    default: // trigger, remote: the board has no command for them
        noter(l, nomProcedure(p) + QStringLiteral(" : non pris en charge par la carte"));
        return erreurPour(p, vxi11::NonPrise);
    }
}

void Passerelle::creerCanal(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
{
    const auto f = vxi11::lireRemoteFunc(appel.arguments);
    if (!f) {
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles));
        return;
    }
    qint32 code = vxi11::Aucune;
    // One interrupt channel per connection, over TCP (family 0) and for the interrupt program.
    // Others are refused before a socket is made.
    if (c->interruption)
        code = vxi11::CanalExistant;
    else if (f->progFamily != 0 || f->progNum != vxi11::k_interruption)
        code = vxi11::NonPrise;
    if (code == vxi11::Aucune) {
        // The channel goes back to the client's own address, whatever address
        // the call names: the gateway never connects elsewhere for a client.
        auto *canal = new QTcpSocket(this);
        c->interruption = canal;
        // The client's replies to the callbacks are read and thrown away; left unread they would
        // pile up in this socket.
        connect(canal, &QTcpSocket::readyRead, canal, [canal] { canal->readAll(); });
        // A closed channel deletes itself, which makes the connection's pointer null, so the
        // client may create another.
        connect(canal, &QTcpSocket::disconnected, canal, &QObject::deleteLater);
        // The connection completes later: the client gets its answer without waiting for it, and
        // signalerSrq checks the state before writing.
        canal->connectToHost(c->socket->peerAddress(), f->hostPort);
        journal::client(QStringLiteral("%1 create_intr_chan port %2").arg(c->nom).arg(f->hostPort));
    }
    repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(code)));
}

void Passerelle::activerSrq(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                            const std::shared_ptr<Lien> &l, const vxi11::Operation &op)
{
    l->srq = op.enable;
    // Kept even when the call turns requests off. A link to the bus or to the gateway is answered
    // with success too, but ajusterSondage does not poll for it.
    l->poignee = op.data;
    noter(*l, op.enable ? QStringLiteral("device_enable_srq oui")
                        : QStringLiteral("device_enable_srq non"));
    ajusterSondage();
    repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::Aucune)));
}

void Passerelle::ajusterSondage()
{
    // The bus is polled only while an instrument link asks for service requests. A timer already
    // running is left alone, because starting it again would put off the next poll.
    bool actif = false;
    for (const auto &[lid, l] : m_liens)
        actif = actif || (l->srq && l->cible.genre == Cible::Genre::Instrument);
    if (actif && !m_sondage.isActive())
        m_sondage.start();
    else if (!actif) {
        // The line is forgotten when polling stops, so that one found up at the next start counts
        // as a new request.
        m_sondage.stop();
        m_ligneSrq = false;
    }
}

void Passerelle::sonderSrq()
{
    // Between two client exchanges, ahead of those held: steady traffic
    // delays a poll by one exchange at most, never starves it.
    if (m_sondageEnFile || !m_cartePresente)
        return;
    // One poll at most is in the queue: ticks that come while the bus is busy are skipped and do
    // not pile up behind each other.
    m_sondageEnFile = true;
    m_bus.echange().executerEnTete([this] {
        m_sondageEnFile = false;
        if (!m_cartePresente)
            return;
        const Resultat r = m_bus.ligne(protocole::srq(), k_attenteSrq_ms);
        // Compared with the previous poll: true when the line was down then, which means a new
        // request and no wait before the serial polls.
        const bool montee = !m_ligneSrq;
        m_ligneSrq = r.ok() && r.reponse == "1";
        if (!m_ligneSrq)
            return;
        // A serial poll clears the request of the instrument it reads: a line
        // still up after one is held by an instrument no link listens to,
        // and is looked at again only once a second.
        if (!montee && m_depuisSerie.isValid() && m_depuisSerie.elapsed() < k_repriseSerie_ms)
            return;
        // Starts the second during which a line that stays up is left alone: with a period of 100
        // ms, about nine polls out of ten then stop at the line's state.
        m_depuisSerie.start();
        // A set, so that an instrument with several links is polled once; a second poll would find
        // its request already cleared.
        std::set<int> adresses;
        for (const auto &[lid, l] : m_liens) {
            if (l->srq && l->cible.genre == Cible::Genre::Instrument)
                adresses.insert(l->cible.adresse);
        }
        bool servi = false;
        for (const int adresse : adresses) {
            // The poll clears the instrument's request: its byte is kept for
            // the client's readstb that the callback calls for.
            Attente attente;
            attente.echeance = QDeadlineTimer(k_attenteSrq_ms);
            const Resultat s = m_bus.status(QByteArray::number(adresse), attente, true);
            bool lu = false;
            // Bit 0x40 of the status byte says that this instrument asked for service: $50 has it,
            // $10 does not, and the next address is tried.
            const uint octet = s.reponse.startsWith('$') ? s.reponse.mid(1).toUInt(&lu, 16) : 0;
            if (!s.ok() || !lu || !(octet & 0x40))
                continue;
            // Copied: a callback's write may not change the links, but a
            // later wait could.
            servi = true;
            const auto liens = m_liens;
            // Every link that listens to this address is told, since the one poll has cleared the
            // request for all of them.
            for (const auto &[lid, l] : liens) {
                if (l->srq && l->cible.genre == Cible::Genre::Instrument &&
                    l->cible.adresse == adresse)
                    signalerSrq(*l);
            }
        }
        // A request served has dropped the line: a line up at the next poll
        // is a new request, looked at at once.
        if (servi)
            m_ligneSrq = false;
    });
}

void Passerelle::setCartePresente(bool presente)
{
    // Whatever the board owed, and whatever came while it was away or while
    // it was checked, belongs to nobody now.
    m_bus.repartir();
    if (presente == m_cartePresente)
        return;
    // The links stay in place while the board is away; their operations fail at once and work
    // again after its return. The line's state is forgotten, so a request pending at that moment
    // is seen as new.
    m_cartePresente = presente;
    m_ligneSrq = false;
    const QString texte = presente ? QStringLiteral("carte de retour : les liens reprennent")
                                   : QStringLiteral("carte absente : create_link répond 3 et les "
                                                    "opérations 17 jusqu'à son retour");
    qCInfo(lcPasserelle).noquote() << texte;
    journal::client(texte);
}

void Passerelle::signalerSrq(const Lien &l)
{
    // The channel belongs to the connection, not to the link, so it is reached through the link's
    // socket. Without an open channel the callback is dropped.
    const auto trouve = m_connexions.find(l.socket.data());
    if (trouve == m_connexions.end() || !trouve->second->interruption ||
        trouve->second->interruption->state() != QAbstractSocket::ConnectedState)
        return;
    // A client that takes no callbacks misses them rather than fill memory.
    if (trouve->second->interruption->bytesToWrite() > k_sortieMax) {
        noter(l, QStringLiteral("device_intr_srq perdu : le canal d'interruption ne lit plus"));
        return;
    }
    noter(l, QStringLiteral("device_intr_srq"));
    // Sent like a call but with no wait for a reply, which creerCanal's slot would discard. The
    // number changes with each callback, as RPC asks of its calls.
    const QByteArray appel =
        rpc::appel(m_xidSrq++, vxi11::k_interruption, vxi11::k_versionInterruption,
                   vxi11::DeviceIntrSrq, vxi11::intrSrq(l.poignee));
    trouve->second->interruption->write(Enregistrements::encadrer(appel));
}

std::size_t Passerelle::liensDe(const QTcpSocket *socket) const
{
    // Counted afresh over the links, 1024 at most, so there is no counter to keep right when links
    // come and go.
    std::size_t n = 0;
    for (const auto &[lid, l] : m_liens)
        n += l->socket.data() == socket ? 1 : 0;
    return n;
}

// A client that asks again and again is refused each time, but said once a
// second, with how many refusals went unsaid.
void Passerelle::direRefus(const QString &texte)
{
    // A first refusal is said at once; if 40 more come within the second they are only counted,
    // and the next one after it ends with "(et 40 refus tus depuis)". The count waits for that
    // next refusal: no timer says it alone.
    if (m_depuisRefus.isValid() && m_depuisRefus.elapsed() < k_refusTaisus_ms) {
        ++m_refusTaisus;
        return;
    }
    m_depuisRefus.start();
    const QString dit = m_refusTaisus > 0
                            ? texte + QStringLiteral(" (et %1 refus tus depuis)").arg(m_refusTaisus)
                            : texte;
    m_refusTaisus = 0;
    qCWarning(lcPasserelle).noquote() << dit;
    journal::client(dit);
}
