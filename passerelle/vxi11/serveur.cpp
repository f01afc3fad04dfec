/*
 * Accepts connections on the core and abort ports, cuts their bytes into RPC calls and sends each
 * call to its handler. Data runs from recevoir through traiter to traiterCoeur or traiterAbandon,
 * and answers leave through repondre. m_connexions and m_liens are the shared state: a link
 * belongs to the socket that made it, and fermer takes both down together. Handlers may process
 * events while they wait, so a connection can be closed in the middle of its own call; hence the
 * shared pointers and the repeated tests of fermee. Reading pauses while too many reply bytes wait
 * to be sent.
 */
#include "passerelle/vxi11/interne.h"

#include "passerelle/commun/acces.h"

#include "carte/session.h"
#include "link/journal.h"

#include <QRegularExpression>

using namespace vxi11::interne;

ServeurVxi11::ServeurVxi11(Partage &partage, Reglages reglages, QObject *parent)
    : QObject(parent)
    , m_partage(partage)
    , m_bus(partage.bus())
    , m_acces(partage.acces())
    , m_reglages(std::move(reglages))
    , m_coeur(QStringLiteral("vxi11"), m_reglages.bornes)
    , m_abandon(QStringLiteral("vxi11 abandon"), m_reglages.bornes)
{
    // Both listeners get the same two hooks. A connection counts as occupied while one of its
    // calls is being handled or while it has a link to serve; a socket not in m_connexions is not
    // occupied.
    for (EcouteBornee *ecoute : {&m_coeur, &m_abandon}) {
        ecoute->faireDeLaPlace = [this](const QHostAddress &hote) { return faireDeLaPlace(hote); };
        ecoute->occupee = [this](QTcpSocket *socket) {
            const auto trouve = m_connexions.find(socket);
            return trouve != m_connexions.end() &&
                   (trouve->second->enReception || !sansLien(*trouve->second));
        };
    }
    connect(&m_coeur, &QTcpServer::newConnection, this, [this] { accepter(m_coeur, false); });
    connect(&m_abandon, &QTcpServer::newConnection, this, [this] { accepter(m_abandon, true); });
    connect(&partage, &Partage::presence, this, &ServeurVxi11::surPresence);
    partage.ajouterListeLiens(this, [this] { return liensOuverts(); });
}

ServeurVxi11::~ServeurVxi11()
{
    // Signals are cut first, so that a socket closing later cannot call into a destroyed server.
    for (auto &[socket, c] : m_connexions) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    // The lock table and the SRQ watch belong to m_partage, which this object only refers to, so
    // each link's entries there must be taken out by hand.
    for (const auto &[lid, l] : m_liens) {
        m_partage.verrous().oublier(titulaire(*l));
        m_partage.srq().desabonner(l->abonnementSrq);
    }
}

void ServeurVxi11::surPresence(bool presente)
{
    const QString texte = presente ? QStringLiteral("carte de retour : les liens reprennent")
                                   : QStringLiteral("carte absente : create_link répond 3 et les "
                                                    "opérations 17 jusqu'à son retour");
    qCInfo(lcPasserelle).noquote() << texte;
    journal::client(texte);
}

std::optional<QString> ServeurVxi11::demarrer()
{
    if (!m_coeur.listen(m_acces.ecoute(), m_reglages.portCoeur))
        return m_coeur.errorString();
    if (!m_abandon.listen(m_acces.ecoute(), m_reglages.portAbandon))
        return m_abandon.errorString();
    // The ports are asked of the listeners, not of the settings: a setting of 0 lets the system
    // choose, and the real number is known only after listen.
    qCInfo(lcPasserelle).noquote()
        << "écoute" << m_acces.ecoute().toString() << "port" << portCoeur() << "abandon"
        << portAbandon() << "clients" << m_acces.description();
    return std::nullopt;
}

std::optional<Cible> ServeurVxi11::lireNom(const QByteArray &nom, int inst0, QString *raison)
{
    // Group 1 is inst0, group 2 a bare gpib0, group 3 the primary address and group 4 a secondary
    // one. "GPIB,7" gives 7 in group 3; "hpib,5,2" matches as well, so that it can be refused with
    // its own reason instead of as an unknown name.
    static const QRegularExpression forme(
        QStringLiteral("^(?:(inst0)|(gpib0)|(?:gpib0?|hpib),(\\d{1,3})(?:,(\\d{1,3}))?)$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto trouve = forme.match(QString::fromLatin1(nom));
    if (!trouve.hasMatch()) {
        *raison = QStringLiteral("nom d'appareil inconnu");
        return std::nullopt;
    }
    if (trouve.hasCaptured(1)) {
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
    // The pattern allows one to three digits, so the conversion cannot fail: "007" gives 7, while
    // "31" is refused just below.
    const int adresse = trouve.captured(3).toInt();
    if (adresse > 30) {
        *raison = QStringLiteral("adresse GPIB hors de 0 à 30");
        return std::nullopt;
    }
    return Cible{Cible::Genre::Instrument, adresse};
}

void ServeurVxi11::accepter(QTcpServer &serveur, bool abandon)
{
    // One newConnection signal may stand for several waiting clients, so the queue is emptied each
    // time.
    while (QTcpSocket *socket = serveur.nextPendingConnection()) {
        const QHostAddress hote = socket->peerAddress();
        // The address is tested before a Connexion exists, so a refused socket has no entry in
        // m_connexions and needs no fermer.
        if (!m_acces.autorise(hote)) {
            refuser(socket, QStringLiteral("client non autorisé"));
            continue;
        }
        auto c = std::make_shared<Connexion>();
        c->socket = socket;
        c->abandon = abandon;
        c->nom = adresseDe(*socket);
        c->hote = hote;
        c->actif.start();
        c->bloque.setSingleShot(true);
        // Unread calls stay in the system's buffer, where TCP holds the client back.
        socket->setReadBufferSize(k_lectureMax);
        m_connexions[socket] = c;
        journal::client(QStringLiteral("connexion %1%2")
                            .arg(c->nom, abandon ? QStringLiteral(" (abandon)") : QString()));
        // These two lambdas keep the Connexion alive as long as the socket's signals are
        // connected; the disconnect in fermer releases them. The disconnected handler holds only
        // the socket and looks the entry up.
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

void ServeurVxi11::refuser(QTcpSocket *socket, const QString &raison)
{
    const QString texte = QStringLiteral("refus %1 : %2").arg(adresseDe(*socket), raison);
    qCWarning(lcPasserelle).noquote() << texte;
    journal::client(texte);
    socket->abort();
    socket->deleteLater();
}

bool ServeurVxi11::sansLien(const Connexion &c) const
{
    // An abort channel serves the links of its host.
    for (const auto &[lid, l] : m_liens) {
        // A core connection is tied to links by its socket, an abort connection by its host
        // address. One open link from a host therefore keeps all abort connections of that host
        // from being counted as free.
        if (c.abandon ? l->hote.isEqual(c.hote) : l->socket == c.socket)
            return false;
    }
    return true;
}

// Picks, among the connections of this host (or of all hosts when hote is null), the one with the
// longest time since its last activity. Those inside recevoir or serving a link are passed over,
// and when no other is left nothing is closed and the answer is false.
bool ServeurVxi11::faireDeLaPlace(const QHostAddress &hote)
{
    std::shared_ptr<Connexion> plusAncienne;
    for (const auto &[s, c] : m_connexions) {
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

void ServeurVxi11::congedier(const std::shared_ptr<Connexion> &c, const QString &raison)
{
    if (c->fermee || !c->socket)
        return;
    const QString texte = QStringLiteral("fermeture %1 : %2").arg(c->nom, raison);
    qCInfo(lcPasserelle).noquote() << texte;
    journal::client(texte);
    QTcpSocket *socket = c->socket;
    // abort can emit disconnected at once and so run fermer from inside this call. The explicit
    // fermer covers the case where it did not, and returns early when the entry is already gone.
    socket->abort();
    fermer(socket);
}

void ServeurVxi11::recevoir(const std::shared_ptr<Connexion> &c)
{
    // One pass at a time: a call that waits on the bus processes events,
    // and the calls after it must stay behind it.
    if (c->enReception)
        return;
    c->enReception = true;
    // All conditions are tested again on each turn, because traiter may have processed events that
    // closed the connection or filled its output.
    while (!c->fermee && c->socket && c->socket->bytesAvailable() > 0) {
        c->actif.start();
        // Tested before the read, so the calls not yet taken stay unread. surEcrits starts the
        // reading again once the client has caught up.
        if (c->socket->bytesToWrite() > k_sortieMax) {
            suspendre(c);
            break;
        }
        const QList<QByteArray> enregistrements =
            c->enregistrements.ajouter(c->socket->read(k_lectureMax));
        // The stream cannot be picked up again after this error, so the connection ends. Records
        // completed by the same read are dropped with it.
        if (c->enregistrements.erreur()) {
            direRefus(QStringLiteral("vxi11 rejet"),
                      QStringLiteral("rejet %1 : enregistrement trop long").arg(c->nom));
            c->socket->abort();
            fermer(c->socket);
            break;
        }
        for (const QByteArray &e : enregistrements) {
            // An earlier record of the batch may have closed the connection; the rest then has
            // nobody to answer.
            if (c->fermee)
                break;
            traiter(c, e);
        }
    }
    c->enReception = false;
}

// Marks the client as behind and starts its timer. Repeated calls change nothing, so further
// replies do not push the deadline back; only surEcrits does that when bytes really leave.
void ServeurVxi11::suspendre(const std::shared_ptr<Connexion> &c)
{
    if (c->suspendue)
        return;
    c->suspendue = true;
    journal::client(QStringLiteral("%1 : plus lu, %2 octets de réponses en attente")
                        .arg(c->nom)
                        .arg(c->socket->bytesToWrite()));
    // The client gets the longest I/O timeout it has asked for, plus a margin. A client that once
    // asked for 10000 ms has 10000 + k_margeBloque_ms to take some bytes before congedier closes
    // it.
    c->bloque.start(std::chrono::milliseconds(qint64(c->ioTimeout) + k_margeBloque_ms));
}

void ServeurVxi11::surEcrits(const std::shared_ptr<Connexion> &c)
{
    c->actif.start();
    if (!c->suspendue || !c->socket)
        return;
    // Taking its replies, even slowly, is not being stuck.
    if (c->socket->bytesToWrite() > k_sortieMax / 2) {
        c->bloque.start();
        return;
    }
    c->suspendue = false;
    c->bloque.stop();
    journal::client(QStringLiteral("%1 : lu de nouveau").arg(c->nom));
    // Calls that arrived during the pause may raise no new readyRead, so recevoir is called
    // explicitly, from the event loop and not from inside this signal.
    QTimer::singleShot(0, this, [this, c] { recevoir(c); });
}

// The one place where a connection is taken down, whether the client left or the server closed it.
// A second call for the same socket finds no entry and does nothing.
void ServeurVxi11::fermer(QTcpSocket *socket)
{
    const auto trouve = m_connexions.find(socket);
    if (trouve == m_connexions.end())
        return;
    // This copy keeps the Connexion alive to the end: erasing the entry and disconnecting the
    // signals both drop references to it.
    const std::shared_ptr<Connexion> c = trouve->second;
    m_connexions.erase(trouve);
    // Tells a recevoir or traiter still on the stack for this connection to stop.
    c->fermee = true;
    c->bloque.stop();
    journal::client(QStringLiteral("déconnexion %1").arg(c->nom));
    // A client that vanishes leaves nothing behind: its links and their locks go.
    std::vector<qint32> siens;
    // The numbers are collected first, so that m_liens is not being walked while detruireLien
    // runs.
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

void ServeurVxi11::repondre(const QPointer<QTcpSocket> &socket, const QByteArray &message)
{
    // A reply may come after a long wait, when the socket is already gone or closing; it is then
    // dropped silently.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(Enregistrements::encadrer(message));
    // Calls already taken (pipelined) pile replies up too: a client that
    // leaves them unread is timed as one that sends more, lock held or not.
    if (socket->bytesToWrite() > k_sortieMax) {
        if (const auto trouve = m_connexions.find(socket.data()); trouve != m_connexions.end())
            suspendre(trouve->second);
    }
}

// Checks one header field after another, and each failure has its own answer: RPC version,
// program, program version. Records that are not readable calls get no reply, only a journal
// entry.
void ServeurVxi11::traiter(const std::shared_ptr<Connexion> &c, const QByteArray &enregistrement)
{
    rpc::Appel appel;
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
    // Each channel serves a single program, so a core call sent to the abort port is answered with
    // ProgrammeAbsent, and the reverse too.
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
    // The null procedure is answered the same way on both channels, with an empty result and
    // without looking at its arguments.
    if (appel.procedure == vxi11::Nulle) {
        repondre(c->socket, rpc::reponse(appel.xid, {}));
        return;
    }
    if (c->abandon)
        traiterAbandon(c, appel);
    else
        traiterCoeur(c, appel);
}

void ServeurVxi11::traiterAbandon(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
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
    // An unknown link and a link of another host get the same error; only the existing link has
    // something to note the refusal on.
    if (!l || !l->hote.isEqual(c->hote)) {
        if (l)
            noter(*l, QStringLiteral("device_abort de %1 refusé : autre hôte").arg(c->nom));
        repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::LienInvalide)));
        return;
    }
    noter(*l, QStringLiteral("device_abort"));
    // Every wait of the link ends: for a lock, in the queue, on the bus.
    m_partage.verrous().abandonner(titulaire(*l));
    // An exchange running now is stopped on the bus, and a call still queued is flagged to end
    // when its turn comes. An idle link gets neither, so an abort that arrives late does not spoil
    // the link's next call.
    if (m_lienEnCours == l->lid)
        m_bus.abandonner();
    else if (l->enFile > 0)
        l->abandon = true;
    repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::Aucune)));
}

void ServeurVxi11::traiterCoeur(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
{
    const quint32 p = appel.procedure;
    const auto illisible = [&] {
        journal::client(
            QStringLiteral("%1 : %2, arguments illisibles").arg(c->nom, nomProcedure(p)));
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles));
    };
    // These three procedures name no link, so they are handled before the common operation fields
    // are read.
    if (p == vxi11::CreateLink) {
        creerLien(c, appel);
        return;
    }
    if (p == vxi11::CreateIntrChan) {
        creerCanal(c, appel);
        return;
    }
    if (p == vxi11::DestroyIntrChan) {
        // The procedure takes no arguments, so any byte after the header makes the call malformed.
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
    if (!op) {
        // An empty op does not say why it is empty. For a procedure in this list the arguments
        // were at fault; any other number is a procedure this channel does not offer. A new
        // procedure must be added here too, or its malformed calls will be reported as an absent
        // procedure.
        if (p == vxi11::DeviceWrite || p == vxi11::DeviceRead || p == vxi11::DeviceReadstb ||
            p == vxi11::DeviceTrigger || p == vxi11::DeviceClear || p == vxi11::DeviceRemote ||
            p == vxi11::DeviceLocal || p == vxi11::DeviceLock || p == vxi11::DeviceUnlock ||
            p == vxi11::DeviceEnableSrq || p == vxi11::DeviceDocmd || p == vxi11::DestroyLink)
            illisible();
        else
            repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ProcedureAbsente));
        return;
    }
    // The value only grows during the connection and is capped at k_jour_ms, so a request of
    // 4294967295 ms cannot hold the stuck-client timer beyond a day and its margin.
    c->ioTimeout = std::max(c->ioTimeout, std::min<quint32>(op->ioTimeout, k_jour_ms));
    const std::shared_ptr<Lien> l = lien(op->lid);
    // A link works only on the connection that created it; its number sent over another connection
    // is invalid even from the same host. The error is built for p because results differ in
    // layout between procedures.
    if (!l || l->socket != c->socket) {
        repondre(c->socket, rpc::reponse(appel.xid, erreurPour(p, vxi11::LienInvalide)));
        return;
    }
    switch (p) {
    case vxi11::DestroyLink:
        noter(*l, QStringLiteral("destroy_link"));
        // The local pointer l keeps the link object valid through its own removal.
        detruireLien(l->lid);
        repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::Aucune)));
        return;
    case vxi11::DeviceLock:
        verrouiller(c, appel, l, *op);
        return;
    case vxi11::DeviceUnlock:
        deverrouiller(c, appel, l);
        return;
    case vxi11::DeviceEnableSrq:
        activerSrq(c, appel, l, *op);
        return;
    default:
        operation(c, appel, l, *op);
        return;
    }
}
