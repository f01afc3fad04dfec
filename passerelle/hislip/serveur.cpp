/*
 * Serves HiSLIP clients over TCP, pairing two connections into one session. Bytes go from recevoir
 * through the channel's reader to traiter, which dispatches on the channel's role: the synchronous
 * one gathers commands and has them executed, the asynchronous one handles locks, status, clears
 * and sizes. A client must send Initialize on one connection, then AsyncInitialize with the
 * session id it received on another, before anything else is accepted. m_canaux, keyed by socket,
 * and m_sessions, keyed by id, hold the live state, and closing either channel ends the session
 * and the other channel with it.
 */
#include "passerelle/hislip/serveur.h"
#include "passerelle/hislip/interne.h"

#include "carte/pilote.h"
#include "carte/session.h"
#include "link/etat.h"
#include "link/journal.h"
#include "passerelle/commun/acces.h"
#include "passerelle/commun/bornes.h"
#include "passerelle/commun/partage.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

Q_LOGGING_CATEGORY(lcHislip, "testcarte.passerelle.hislip", QtInfoMsg)

using hislip::Type;

namespace {

// The gateway's vendor id in AsyncInitializeResponse: "TC".
constexpr quint32 k_vendeur = quint32('T') << 8 | quint32('C');

QString nomClient(const QTcpSocket &socket)
{
    return QStringLiteral("%1:%2").arg(socket.peerAddress().toString()).arg(socket.peerPort());
}

} // namespace

ServeurHislip::ServeurHislip(Partage &partage, Reglages reglages, QObject *parent)
    : QObject(parent)
    , m_partage(partage)
    , m_reglages(reglages)
{
}

// finir removes the entry it is given, so the loop ends. It also calls the SRQ and lock services
// of m_partage, which must therefore still exist when the server is destroyed.
ServeurHislip::~ServeurHislip()
{
    while (!m_sessions.empty())
        finir(m_sessions.begin()->first);
}

// Returns nothing on success and the error text on failure, the reverse of what an optional often
// means.
std::optional<QString> ServeurHislip::demarrer()
{
    QString erreur;
    m_serveur = ouvrirEcoute(this, m_reglages.port, m_partage.acces().ecoute(), &erreur,
                             QStringLiteral("hislip"), m_partage.bornes());
    if (!m_serveur)
        return erreur;
    // A session's channels may stay silent for hours between a client's
    // queries (the asynchronous one always does, waiting for a service
    // request): only a connection that never initialised is idle.
    if (auto *ecoute = qobject_cast<EcouteBornee *>(m_serveur)) {
        // A socket missing from m_canaux, such as one already closing, does not count as busy
        // either.
        ecoute->occupee = [this](QTcpSocket *socket) {
            const auto c = m_canaux.find(socket);
            return c != m_canaux.end() && c->second->role != Canal::Role::Neuf;
        };
    }
    connect(m_serveur, &QTcpServer::newConnection, this, &ServeurHislip::accepter);
    return std::nullopt;
}

// Gives 0 as long as no listening server is open.
quint16 ServeurHislip::port() const
{
    return m_serveur ? m_serveur->serverPort() : 0;
}

void ServeurHislip::accepter()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied
    // each time.
    while (QTcpSocket *socket = m_serveur->nextPendingConnection()) {
        const QHostAddress hote = socket->peerAddress();
        if (!m_partage.acces().autorise(hote)) {
            qCWarning(lcHislip).noquote() << "hislip : client non autorisé" << nomClient(*socket);
            journal::client(
                QStringLiteral("hislip : client %1 non autorisé").arg(nomClient(*socket)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The map and the signal handlers below share this channel. It can thus outlive its entry
        // in m_canaux, which is why the handlers test the map or the socket before acting.
        auto canal = std::make_shared<Canal>();
        canal->socket = socket;
        canal->hote = hote;
        m_canaux[socket] = canal;
        // Unread messages stay in the system's buffer, where TCP holds the client back.
        socket->setReadBufferSize(k_lectureMax);
        // Each message goes out in one write: nothing to gain from waiting.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, canal] { recevoir(canal); });
        // recevoir leaves the input unread while too much output is waiting, and readyRead may not
        // fire again for bytes already there. Output draining is what restarts the reading.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, canal] { recevoir(canal); });
        connect(socket, &QTcpSocket::disconnected, this, [this, canal] { fermerCanal(canal); });
        // Weak: a connection gone meanwhile is not kept alive by its timer.
        const std::weak_ptr<Canal> faible = canal;
        // The socket is the timer's context: if it is destroyed first, the call never happens.
        QTimer::singleShot(m_reglages.initialisation_s * 1000, socket, [this, faible] {
            if (const auto c = faible.lock(); c && c->role == Canal::Role::Neuf)
                fatale(c, hislip::Fatale::InitialisationInvalide,
                       QStringLiteral("pas d'initialisation à temps"));
        });
    }
}

// Reads what has arrived and handles each whole message in turn. It can be re-entered through the
// signals that call it, hence the count of readings and the repeated tests that the channel is
// still open.
void ServeurHislip::recevoir(const std::shared_ptr<Canal> &canal)
{
    QTcpSocket *socket = canal->socket;
    if (!socket || !m_canaux.contains(socket))
        return;
    // A client that does not take its replies is no longer read: TCP holds it back.
    if (socket->bytesToWrite() > k_sortieMax)
        return;
    ++canal->lectures;
    // Runs on each way out. If a nested reading raised the count to 2 and the socket closed
    // meanwhile, the inner exit brings it to 1 and does nothing; the outer one reaches 0 and
    // carries out the postponed deletion.
    const auto fin = qScopeGuard([this, canal] {
        if (--canal->lectures == 0 && std::exchange(canal->aDetruire, false))
            detruire(canal);
    });
    canal->lecteur.ajouter(socket->readAll());
    hislip::Message m;
    for (;;) {
        // Handling the previous message may have closed this channel. Leaving here keeps messages
        // still in the buffer from being handled after a fatal error.
        if (!canal->socket || !m_canaux.contains(socket))
            return;
        switch (canal->lecteur.suivant(&m)) {
        case hislip::Lecteur::Issue::Rien:
            return;
        case hislip::Lecteur::Issue::Prologue:
            fatale(canal, hislip::Fatale::EnteteMalFormee,
                   QStringLiteral("en-tête sans le prologue « HS »"));
            return;
        case hislip::Lecteur::Issue::TropGrand:
            if (canal->role == Canal::Role::Neuf) {
                fatale(canal, hislip::Fatale::InitialisationInvalide,
                       QStringLiteral("message d'initialisation trop grand"));
                return;
            }
            // An oversized Data drops what was gathered and sets tropLong, so that synchrone does
            // not gather the pieces that follow as if they were a whole command. An oversized
            // DataEnd is itself the last piece, so the flag is cleared.
            if (const auto s = session(canal->session)) {
                s->entree.clear();
                s->tropLong = m.type == Type::Data;
            }
            envoyer(socket, hislip::erreur(hislip::Erreur::MessageTropGrand,
                                           QByteArray("message de plus de ") +
                                               QByteArray::number(k_messageMax) + " octets"));
            // The reader skips the refused payload itself, so the loop can go on to the next
            // header.
            break;
        case hislip::Lecteur::Issue::Message:
            traiter(canal, m);
            break;
        }
    }
}

// Applies the order of the handshake before any handler runs. A new channel takes only one of the
// two initialisation messages, and an initialised one refuses both.
void ServeurHislip::traiter(const std::shared_ptr<Canal> &canal, const hislip::Message &m)
{
    switch (canal->role) {
    case Canal::Role::Neuf:
        if (m.type == Type::Initialize)
            initialiser(canal, m);
        else if (m.type == Type::AsyncInitialize)
            initialiserAsynchrone(canal, m);
        else
            fatale(canal, hislip::Fatale::InitialisationInvalide,
                   QStringLiteral("Initialize ou AsyncInitialize attendu"));
        return;
    case Canal::Role::Synchrone:
    case Canal::Role::Asynchrone: {
        // This shared pointer keeps the session alive for the whole call, even if handling the
        // message ends it and finir removes it from the map. The handlers take a plain reference
        // and rely on this.
        const auto s = session(canal->session);
        if (!s)
            return;
        if (m.type == Type::Initialize || m.type == Type::AsyncInitialize) {
            fatale(canal, hislip::Fatale::InitialisationInvalide,
                   QStringLiteral("%1 sur une connexion déjà initialisée")
                       .arg(m.type == Type::Initialize ? QStringLiteral("Initialize")
                                                       : QStringLiteral("AsyncInitialize")));
            return;
        }
        // The synchronous channel is open as soon as Initialize is answered, so a client could
        // send commands before its second connection exists. That closes the connection.
        if (!s->asynchrone) {
            fatale(canal, hislip::Fatale::SansLesDeuxCanaux,
                   QStringLiteral("canal asynchrone pas encore ouvert"));
            return;
        }
        if (canal->role == Canal::Role::Synchrone)
            synchrone(*s, m);
        else
            asynchrone(*s, m);
        return;
    }
    }
}

// raison must not be null here. With inst0 at -1, "hislip0" names the gateway itself; with inst0
// at 5 it names address 5, just as "hislip5" does. Either is refused if the board itself is at 5.
std::optional<Cible> ServeurHislip::cibleDe(const QByteArray &sousAdresse, QString *raison) const
{
    const auto adresse = hislip::lireSousAdresse(sousAdresse, raison);
    if (!adresse)
        return std::nullopt;
    Cible cible;
    if (*adresse == 0 && m_reglages.inst0 < 0) {
        cible.genre = Cible::Genre::Passerelle;
        return cible;
    }
    cible.adresse = *adresse == 0 ? m_reglages.inst0 : *adresse;
    if (cible.adresse == m_partage.bus().etat().adr_carte) {
        *raison = QStringLiteral("l'adresse %1 est celle de la carte").arg(cible.adresse);
        return std::nullopt;
    }
    return cible;
}

// Everything that can refuse the client is checked before the session is created, so a refusal
// leaves nothing to undo in m_sessions.
void ServeurHislip::initialiser(const std::shared_ptr<Canal> &canal, const hislip::Message &m)
{
    const auto init = hislip::lireInitialize(m);
    QString raison;
    const auto cible = cibleDe(init.sousAdresse, &raison);
    if (!cible) {
        fatale(canal, hislip::Fatale::InitialisationInvalide, raison);
        return;
    }
    if (init.version < 0x0100) {
        fatale(canal, hislip::Fatale::InitialisationInvalide,
               QStringLiteral("version %1.%2 du protocole inconnue")
                   .arg(init.version >> 8)
                   .arg(init.version & 0xFF));
        return;
    }
    // There are 65535 usable ids, 0 being excluded. This bound guarantees that the search below
    // finds a free one and ends.
    if (m_sessions.size() >= 0xFFFF) {
        fatale(canal, hislip::Fatale::TropDeClients, QStringLiteral("trop de sessions"));
        return;
    }
    // Id 0 is skipped because a channel whose session is 0 belongs to none: fermerCanal tests for
    // it. Ids still in use are skipped too once the counter has come round.
    while (m_prochaineSession == 0 || m_sessions.contains(m_prochaineSession))
        ++m_prochaineSession;
    auto s = std::make_shared<Session>();
    s->id = m_prochaineSession++;
    s->cible = *cible;
    s->sousAdresse = init.sousAdresse;
    // The name is stored now because a socket no longer gives its peer's address once
    // disconnected, and the closing note still needs it.
    s->client = nomClient(*canal->socket);
    s->titulaire = {QStringLiteral("hislip"), ++m_titulaires,
                    QStringLiteral("la session HiSLIP %1 de %2 (%3)")
                        .arg(s->id)
                        .arg(s->client, QString::fromLatin1(s->sousAdresse))};
    s->synchrone = canal->socket;
    m_sessions[s->id] = s;
    canal->role = Canal::Role::Synchrone;
    canal->session = s->id;
    noter(*s, QStringLiteral("ouverte"));
    // Synchronized mode: control code 0.
    envoyer(canal->socket, hislip::coder(Type::InitializeResponse, 0,
                                         hislip::parametreReponse(init.version, s->id)));
}

void ServeurHislip::initialiserAsynchrone(const std::shared_ptr<Canal> &canal,
                                          const hislip::Message &m)
{
    // The id is the low half of the parameter and the high half must be zero. Without that second
    // test, 0x00010003 would be cut down to 3 and would join session 3.
    const auto s = session(quint16(m.parametre & 0xFFFF));
    if (!s || (m.parametre >> 16) != 0) {
        fatale(canal, hislip::Fatale::InitialisationInvalide,
               QStringLiteral("AsyncInitialize pour une session inconnue (%1)").arg(m.parametre));
        return;
    }
    if (s->asynchrone) {
        fatale(canal, hislip::Fatale::InitialisationInvalide,
               QStringLiteral("AsyncInitialize : la session %1 a déjà son canal asynchrone")
                   .arg(s->id));
        return;
    }
    s->asynchrone = canal->socket;
    canal->role = Canal::Role::Asynchrone;
    canal->session = s->id;
    envoyer(canal->socket, hislip::coder(Type::AsyncInitializeResponse, 0, k_vendeur));
    if (s->cible.genre == Cible::Genre::Instrument) {
        const quint16 id = s->id;
        // The callback holds the id, not the session, and looks it up on each service request: the
        // subscription does not keep an ended session alive. The instrument's status byte travels
        // as the control code.
        s->srq = m_partage.srq().abonner(s->cible.adresse, [this, id](quint8 octet) {
            if (const auto s = session(id); s && s->asynchrone)
                envoyer(s->asynchrone, hislip::coder(Type::AsyncServiceRequest, octet, 0));
        });
    }
}

void ServeurHislip::synchrone(Session &s, const hislip::Message &m)
{
    switch (m.type) {
    case Type::Data:
    case Type::DataEnd:
        if (s.efface)
            return; // a message from before the clear
        // Nothing gathered and no overflow under way: this piece starts a message, the moment at
        // which the client reports on the reply before it.
        if (s.entree.isEmpty() && !s.tropLong)
            livraison(s, m);
        // A command is kept whole or not at all. If the limit were 100, 60 bytes gathered and 50
        // more would make 110: the 60 are dropped and later pieces are ignored.
        if (!s.tropLong && s.entree.size() + m.charge.size() <= PiloteCarte::k_commandeMax)
            s.entree += m.charge;
        else {
            s.entree.clear();
            s.tropLong = true;
        }
        // Called even when the message was too long, with the message id taken from the parameter
        // of its last piece.
        if (m.type == Type::DataEnd)
            executerMessage(s, m.parametre);
        return;
    case Type::Trigger:
        noter(s, QStringLiteral("Trigger : la carte n'a pas de commande pour cela"));
        envoyer(s.synchrone, hislip::erreur(hislip::Erreur::NonIdentifiee,
                                            "Trigger : la carte n'a pas de commande pour cela"));
        return;
    // This comes on the same ordered stream as the commands, so whatever the client sent before it
    // has already been read and dropped. Messages count again from here, starting with an empty
    // command.
    case Type::DeviceClearComplete:
        s.efface = false;
        s.entree.clear();
        s.tropLong = false;
        envoyer(s.synchrone, hislip::coder(Type::DeviceClearAcknowledge, 0, 0));
        return;
    default:
        envoyer(s.synchrone, quint8(m.type) >= hislip::k_premierTypeVendeur
                                 ? hislip::erreur(hislip::Erreur::TypeVendeurInconnu, {})
                                 : hislip::erreur(hislip::Erreur::TypeInconnu, {}));
    }
}

void ServeurHislip::asynchrone(Session &s, const hislip::Message &m)
{
    switch (m.type) {
    case Type::AsyncMaximumMessageSize: {
        const auto taille = hislip::lireTaille(m.charge);
        if (!taille) {
            envoyer(s.asynchrone, hislip::erreur(hislip::Erreur::NonIdentifiee,
                                                 "AsyncMaximumMessageSize : 8 octets attendus"));
            return;
        }
        // A size that cannot carry a header and one byte carries no reply:
        // refused, the one before kept.
        if (*taille <= hislip::k_tailleEntete) {
            noter(s, QStringLiteral("taille maximale %1 refusée").arg(*taille));
            envoyer(s.asynchrone,
                    hislip::erreur(hislip::Erreur::NonIdentifiee,
                                   "AsyncMaximumMessageSize : taille plus petite qu'un en-tete "
                                   "et un octet, refusee"));
            return;
        }
        s.maxClient = *taille;
        envoyer(s.asynchrone, hislip::coder(Type::AsyncMaximumMessageSizeResponse, 0, 0,
                                            hislip::ecrireTaille(k_messageMax)));
        return;
    }
    case Type::AsyncLock:
        verrou(s, m);
        return;
    case Type::AsyncLockInfo:
        infoVerrou(s);
        return;
    case Type::AsyncStatusQuery:
        // livraison goes first because the query itself can carry the RMT-delivered bit, on which
        // the MAV bit of the answer depends.
        livraison(s, m);
        statut(s);
        return;
    case Type::AsyncDeviceClear:
        effacer(s);
        return;
    case Type::AsyncRemoteLocalControl:
        distanceLocal(s, m);
        return;
    default:
        envoyer(s.asynchrone, quint8(m.type) >= hislip::k_premierTypeVendeur
                                  ? hislip::erreur(hislip::Erreur::TypeVendeurInconnu, {})
                                  : hislip::erreur(hislip::Erreur::TypeInconnu, {}));
    }
}

// Drops the bytes silently if the socket is gone or already closing, so callers need not check.
// The write only queues them and does not wait for the client.
void ServeurHislip::envoyer(const QPointer<QTcpSocket> &socket, const QByteArray &octets)
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(octets);
}

void ServeurHislip::fatale(const std::shared_ptr<Canal> &canal, hislip::Fatale code,
                           const QString &texte)
{
    if (!canal->socket)
        return;
    // Both texts are filled in by one call, so a "%1" inside texte, which may quote the client's
    // sub-address, is not taken for a placeholder.
    const QString ligne =
        QStringLiteral("hislip %1 : %2, connexion fermée").arg(nomClient(*canal->socket), texte);
    direConnexion(lcHislip(), QStringLiteral("hislip fatale"), ligne, true);
    // The error must be queued before fermerCanal: once the socket is closing, envoyer would drop
    // it.
    envoyer(canal->socket, hislip::fatale(code, texte.toUtf8()));
    fermerCanal(canal);
}

// Removing the map entry doubles as the guard: a second call, for instance from the disconnected
// signal after a fatal error, finds nothing to erase and returns.
void ServeurHislip::fermerCanal(const std::shared_ptr<Canal> &canal)
{
    QTcpSocket *socket = canal->socket;
    if (!socket || !m_canaux.erase(socket))
        return;
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        detruire(canal);
    } else {
        // What is still to send goes before the close; a client that takes
        // nothing more is cut off after a while.
        connect(socket, &QAbstractSocket::disconnected, this, [this, canal] { detruire(canal); });
        QTimer::singleShot(k_fermeture_ms, socket, [this, canal] {
            if (canal->socket)
                canal->socket->abort();
            detruire(canal);
        });
        socket->disconnectFromHost();
    }
    // Done last, when this channel is already out of m_canaux. finir then closes the other
    // channel, after setting its session to 0 so that its own closing does not come back here.
    if (canal->session)
        finir(canal->session);
}

// May run twice for one channel, since the abort in the timer also emits disconnected; a repeated
// deleteLater is harmless.
void ServeurHislip::detruire(const std::shared_ptr<Canal> &canal)
{
    if (canal->lectures > 0)
        canal->aDetruire = true;
    else if (canal->socket)
        canal->socket->deleteLater();
}

void ServeurHislip::finir(quint16 id)
{
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return;
    // This copy keeps the session alive once the map has let go of it. Erasing comes before the
    // sockets are closed, so a nested call for the same id finds nothing and returns.
    const auto s = it->second;
    m_sessions.erase(it);
    s->finie = true;
    m_partage.srq().desabonner(s->srq);
    m_partage.verrous().oublier(s->titulaire);
    noter(*s, QStringLiteral("fermée"));
    for (QTcpSocket *socket : {s->synchrone.data(), s->asynchrone.data()}) {
        if (!socket)
            continue;
        if (const auto c = m_canaux.find(socket); c != m_canaux.end())
            c->second->session = 0;
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->disconnectFromHost();
    }
}

void ServeurHislip::noter(const Session &s, const QString &texte) const
{
    const QString ligne = QStringLiteral("%1 hislip %2 (%3) %4")
                              .arg(s.client)
                              .arg(s.id)
                              .arg(QString::fromLatin1(s.sousAdresse), texte);
    qCDebug(lcHislip).noquote() << ligne;
    journal::client(ligne);
}

// Gives null for 0 and for a session that has ended. The caller shares ownership of what it gets,
// so it can go on using it after finir.
std::shared_ptr<ServeurHislip::Session> ServeurHislip::session(quint16 id) const
{
    const auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}
