/*
 * Keeps the table of VXI-11 links and serves the calls that create, lock, use and destroy them. A
 * link enters m_liens before its lock is granted and leaves it through detruireLien, which also
 * marks it destroyed for the callbacks that still hold it. An operation first waits for the
 * target's lock, then, for a target behind the card, for its turn on the exchange guard, and only
 * then reaches the bus. Replies may therefore leave long after the call came in, so callbacks keep
 * the link by shared pointer and the socket by QPointer. Service requests travel the other way,
 * over a channel the client asked for.
 */
#include "passerelle/vxi11/interne.h"

#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"

using namespace vxi11::interne;

// A link counts as locked when it holds the lock itself: the table is asked with the link's own
// identity, so a lock another link has on the same target does not show here.
QList<LienOuvert> ServeurVxi11::liensOuverts() const
{
    QList<LienOuvert> liens;
    for (const auto &[lid, l] : m_liens) {
        const bool verrou = m_partage.verrous().tenu(titulaire(*l), l->cible).has_value();
        liens.append({lid, l->client, QString::fromLatin1(l->nom), verrou});
    }
    return liens;
}

// The identity under which the lock table knows a link. Taking, returning and forgetting a lock
// all build it here from the same link, so they name the same holder.
Titulaire ServeurVxi11::titulaire(const Lien &l) const
{
    return Titulaire{QStringLiteral("vxi11"), l.lid,
                     QStringLiteral("le lien %1 de %2 (%3)")
                         .arg(l.lid)
                         .arg(l.client, QString::fromLatin1(l.nom))};
}

// Returns null for an unknown or already destroyed lid, which the caller has to test.
std::shared_ptr<ServeurVxi11::Lien> ServeurVxi11::lien(qint32 lid) const
{
    const auto trouve = m_liens.find(lid);
    return trouve == m_liens.end() ? nullptr : trouve->second;
}

void ServeurVxi11::noter(const Lien &l, const QString &texte) const
{
    // The device name and the text go in with a single arg call: both are then inserted in one
    // pass, and a "%1" inside the client's device name is not taken for a placeholder.
    const QString ligne = QStringLiteral("%1 lien %2 (%3) %4")
                              .arg(l.client)
                              .arg(l.lid)
                              .arg(QString::fromLatin1(l.nom), texte);
    qCDebug(lcPasserelle).noquote() << ligne;
    journal::client(ligne);
}

// Checks the name, the card and the bounds, enters the link in the table, then replies at once or,
// when the client asked for a lock, once that wait has ended. Every failure answers with lid 0 and
// leaves no link behind.
void ServeurVxi11::creerLien(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
{
    const auto parametres = vxi11::lireCreateLink(appel.arguments);
    if (!parametres) {
        journal::client(QStringLiteral("%1 : create_link, arguments illisibles").arg(c->nom));
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles));
        return;
    }
    QString raison;
    auto cible = lireNom(parametres->device, m_reglages.inst0, &raison);
    // The card's current address on the bus is not an instrument, so a name that leads to it is
    // refused like an unreachable one.
    if (cible && cible->genre == Cible::Genre::Instrument &&
        cible->adresse == m_bus.etat().adr_carte) {
        cible.reset();
        raison = QStringLiteral("adresse de la carte elle-même");
    }
    // A link to the gateway itself needs no card and can be opened without one.
    if (cible && cible->genre != Cible::Genre::Passerelle && !m_partage.cartePresente()) {
        cible.reset();
        raison = QStringLiteral("carte absente");
    }
    // An unusable target takes precedence over the bounds. Each bound is compared before the link
    // is added: with 64 links already open on this connection, 64 >= 64 holds and the 65th is
    // refused.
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
        direRefus(QStringLiteral("vxi11 create_link"),
                  QStringLiteral("%1 create_link %2 refusé : %3")
                      .arg(c->nom, QString::fromLatin1(parametres->device), raison));
        repondre(c->socket, rpc::reponse(appel.xid, vxi11::createLink(code, 0, 0, 0)));
        return;
    }
    auto l = std::make_shared<Lien>();
    l->lid = m_prochainLien++;
    l->socket = c->socket;
    l->client = c->nom;
    l->hote = c->hote;
    l->nom = parametres->device;
    l->cible = *cible;
    // The link is in the table before its lock is granted: it counts towards the bounds while it
    // waits, and detruireLien can find it.
    m_liens[l->lid] = l;
    noter(*l, QStringLiteral("create_link"));
    // The wait for the lock may outlast the connection. A QPointer turns null when the socket is
    // deleted, where a plain pointer would dangle.
    const QPointer<QTcpSocket> socket = c->socket;
    const quint32 xid = appel.xid;
    const auto accorder = [this, socket, xid, l](IssueVerrou issue) {
        // Without its lock the link is withdrawn again, since the client never learns its lid and
        // could not destroy it.
        if (issue != IssueVerrou::Obtenu) {
            detruireLien(l->lid);
            const qint32 code =
                issue == IssueVerrou::Abandonne ? vxi11::Abandon : vxi11::Verrouille;
            repondre(socket, rpc::reponse(xid, vxi11::createLink(code, 0, 0, 0)));
            return;
        }
        repondre(socket, rpc::reponse(xid, vxi11::createLink(vxi11::Aucune, l->lid, portAbandon(),
                                                             vxi11::k_donneesMax)));
    };
    // The client's time-out is capped at one day: 4294967295 ms is taken as 86400000 ms.
    if (parametres->lockDevice) {
        m_partage.verrous().attendre(titulaire(*l), l->cible, TableVerrous::Genre::Exclusif, {},
                                     std::min(parametres->lockTimeout, k_jour_ms),
                                     [l, accorder](IssueVerrou issue) {
                                         // The link may have been destroyed during the wait. Its
                                         // issue then becomes a refusal, so that the client is not
                                         // given a lid that is no longer in the table; the second
                                         // detruireLien finds nothing and returns.
                                         if (l->detruit)
                                             issue = IssueVerrou::Refuse;
                                         accorder(issue);
                                     });
    } else {
        accorder(IssueVerrou::Obtenu);
    }
}

// Does nothing for a lid that is not in the table, so a second call for the same link is harmless.
void ServeurVxi11::detruireLien(qint32 lid)
{
    const auto trouve = m_liens.find(lid);
    if (trouve == m_liens.end())
        return;
    // This copy keeps the link alive after the erase, which may drop the last other reference; the
    // lines below still read it.
    const std::shared_ptr<Lien> l = trouve->second;
    m_liens.erase(trouve);
    // Marked before the bus, the locks and the SRQ watch are told, so that whatever callback runs
    // from there on already sees the link as destroyed.
    l->detruit = true;
    // Its queued calls find it gone; its wait, if one runs, ends now.
    if (m_lienEnCours == lid)
        m_bus.abandonner();
    m_partage.verrous().oublier(titulaire(*l));
    m_partage.srq().desabonner(l->abonnementSrq);
    l->abonnementSrq = 0;
}

// Asks for an exclusive lock on the link's target and replies from the callback, once the issue is
// known.
void ServeurVxi11::verrouiller(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                               const std::shared_ptr<Lien> &l, const vxi11::Operation &op)
{
    noter(*l, QStringLiteral("device_lock"));
    const QPointer<QTcpSocket> socket = c->socket;
    const quint32 xid = appel.xid;
    // Without the wait flag the delay is 0, whatever lock time-out the client gave.
    const qint64 delai = op.flags & vxi11::k_attendreVerrou ? op.lockTimeout : 0;
    const auto genre = TableVerrous::Genre::Exclusif;
    m_partage.verrous().attendre(
        titulaire(*l), l->cible, genre, {}, delai, [this, socket, xid, l](IssueVerrou issue) {
            const bool obtenu = issue == IssueVerrou::Obtenu;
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

// rendre gives back an empty value when this link held no lock on the target, and the client then
// gets the error for that instead of success.
void ServeurVxi11::deverrouiller(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                                 const std::shared_ptr<Lien> &l)
{
    noter(*l, QStringLiteral("device_unlock"));
    const bool tenu = m_partage.verrous().rendre(titulaire(*l), l->cible).has_value();
    repondre(c->socket,
             rpc::reponse(appel.xid, vxi11::erreur(tenu ? vxi11::Aucune : vxi11::SansVerrou)));
}

// Takes a call through the lock wait, the answers that need no exchange, and the queue of the
// exchange guard. Each path sends one reply, except when the link was destroyed while its call was
// queued or on the bus: then none is sent.
void ServeurVxi11::operation(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                             const std::shared_ptr<Lien> &l, const vxi11::Operation &op)
{
    const quint32 p = appel.procedure;
    const QPointer<QTcpSocket> socket = c->socket;
    const quint32 xid = appel.xid;
    // The client's time-out runs from the call's arrival, queue included.
    const QDeadlineTimer echeance(std::chrono::milliseconds(op.ioTimeout), Qt::PreciseTimer);
    // The same key counts the waiting calls below and enters the queue further down. With two
    // different keys the bound would not see this connection's calls.
    const QString client = QStringLiteral("vxi11 ") + c->nom;
    // Bounded per connection: another face's flood never fills this one's room.
    if (m_partage.verrous().attentes() >= k_fileMax ||
        m_bus.echange().enAttente(client) >= k_fileParClient) {
        noter(*l, nomProcedure(p) + QStringLiteral(" : file d'attente pleine"));
        repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::Ressources)));
        return;
    }
    const qint64 delai = op.flags & vxi11::k_attendreVerrou ? op.lockTimeout : 0;
    // No lock kind is passed, unlike in verrouiller, and nothing here gives a lock back
    // afterwards. The callback copies l and op because it may run after this function has returned
    // and its references have ended.
    m_partage.verrous().attendre(
        titulaire(*l), l->cible, std::nullopt, {}, delai, [=, this](IssueVerrou issue) {
            if (issue == IssueVerrou::Abandonne) {
                noter(*l, nomProcedure(p) + QStringLiteral(" : attente du verrou abandonnée"));
                repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::Abandon)));
                return;
            }
            if (issue == IssueVerrou::Refuse) {
                noter(*l, nomProcedure(p) +
                              QStringLiteral(" : instrument verrouillé par un autre lien"));
                repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::Verrouille)));
                return;
            }
            // What needs no exchange is answered at once: the rest of a reply
            // already read, or a write still waiting for its END. A call
            // behind others of its link waits for them: a link's calls are
            // served in their order, each write with its own message.
            if (p == vxi11::DeviceRead && !l->lecture.isEmpty() && l->enFile == 0) {
                repondre(socket, rpc::reponse(xid, lire(*l, op)));
                return;
            }
            // The gateway's own target is served on the spot, without the card check or the
            // exchange queue.
            if (l->cible.genre == Cible::Genre::Passerelle) {
                QByteArray message;
                if (p == vxi11::DeviceWrite) {
                    bool complet = false;
                    const QByteArray resultat = ecrire(*l, op, complet, message);
                    if (!complet) {
                        repondre(socket, rpc::reponse(xid, resultat));
                        return;
                    }
                }
                repondre(socket, rpc::reponse(xid, surLeBus(*l, p, op, echeance, message)));
                return;
            }
            QByteArray message;
            if (p == vxi11::DeviceWrite) {
                // ecrire sets bus once the message is whole and has to go out, and puts it in
                // message. Until then its result is already the reply, and the call ends here
                // without an exchange.
                bool bus = false;
                const QByteArray resultat = ecrire(*l, op, bus, message);
                if (!bus) {
                    repondre(socket, rpc::reponse(xid, resultat));
                    return;
                }
            }
            if (!m_partage.cartePresente()) {
                noter(*l, nomProcedure(p) + QStringLiteral(" : carte absente"));
                repondre(socket, rpc::reponse(xid, erreurPour(p, vxi11::EntreesSorties)));
                return;
            }
            // Raised before the call is handed over and lowered first thing when it runs, ahead of
            // every return. A missed decrement would keep later reads of this link from being
            // answered directly from the rest of a reply.
            ++l->enFile;
            m_bus.echange().executer(client, [=, this] {
                --l->enFile;
                if (l->detruit)
                    return;
                QByteArray resultat;
                // The flag is cleared as it is used, so an abort ends one queued call and the next
                // one of the link runs normally.
                if (l->abandon) {
                    l->abandon = false;
                    resultat = erreurPour(p, vxi11::Abandon);
                } else if (!m_partage.cartePresente()) {
                    noter(*l, nomProcedure(p) + QStringLiteral(" : carte absente"));
                    resultat = erreurPour(p, vxi11::EntreesSorties);
                } else if (echeance.hasExpired()) {
                    noter(*l, nomProcedure(p) + QStringLiteral(" : délai passé dans la file"));
                    // A call ahead in the queue may have left part of a reply since: of two queued
                    // reads, the first can fetch the data and the second take what remains, with
                    // no new exchange.
                    resultat = erreurPour(p, vxi11::DelaiEntreesSorties);
                } else if (p == vxi11::DeviceRead && !l->lecture.isEmpty()) {
                    resultat = lire(*l, op);
                } else {
                    // Set only while surLeBus runs. detruireLien compares it with its lid to know
                    // whether a wait on the bus has to be abandoned.
                    m_lienEnCours = l->lid;
                    resultat = surLeBus(*l, p, op, echeance, message);
                    m_lienEnCours = 0;
                }
                // The link may have been destroyed during the exchange itself, so the flag is
                // tested again.
                if (!l->detruit)
                    repondre(socket, rpc::reponse(xid, resultat));
            });
        });
}

// Opens the connection over which service requests are sent back to the client. There is one per
// connection, shared by its links, as signalerSrq finds it through the link's socket.
void ServeurVxi11::creerCanal(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel)
{
    const auto f = vxi11::lireRemoteFunc(appel.arguments);
    if (!f) {
        repondre(c->socket, rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles));
        return;
    }
    qint32 code = vxi11::Aucune;
    if (c->interruption)
        code = vxi11::CanalExistant;
    else if (f->progFamily != 0 || f->progNum != vxi11::k_interruption)
        code = vxi11::NonPrise;
    if (code == vxi11::Aucune) {
        // The channel goes back to the client's own address, whatever address
        // the call names: the gateway never connects elsewhere for a client.
        auto *canal = new QTcpSocket(this);
        // The QPointer turns null when the channel deletes itself after disconnecting, which lets
        // the client create another one.
        c->interruption = canal;
        // Whatever the client answers to the callbacks is read and dropped, so it does not pile up
        // in the socket.
        connect(canal, &QTcpSocket::readyRead, canal, [canal] { canal->readAll(); });
        connect(canal, &QTcpSocket::disconnected, canal, &QObject::deleteLater);
        canal->connectToHost(c->socket->peerAddress(), f->hostPort);
        journal::client(QStringLiteral("%1 create_intr_chan port %2").arg(c->nom).arg(f->hostPort));
    }
    // connectToHost returns before the connection is made, so success here means only that it was
    // started. signalerSrq tests the state before it writes.
    repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(code)));
}

// Records the flag and the handle, and keeps the subscription to the SRQ watch in step with them.
// The call succeeds for a target that is not an instrument too, but nothing is subscribed.
void ServeurVxi11::activerSrq(const std::shared_ptr<Connexion> &c, const rpc::Appel &appel,
                              const std::shared_ptr<Lien> &l, const vxi11::Operation &op)
{
    l->srq = op.enable;
    l->poignee = op.data;
    noter(*l, op.enable ? QStringLiteral("device_enable_srq oui")
                        : QStringLiteral("device_enable_srq non"));
    const bool abonne = op.enable && l->cible.genre == Cible::Genre::Instrument;
    // Enabling twice keeps the first subscription. The new handle still takes effect, because
    // signalerSrq reads it from the link when the request is sent.
    if (abonne && l->abonnementSrq == 0) {
        // The watch holds only a weak pointer, so a subscription does not keep a destroyed link in
        // memory.
        const std::weak_ptr<Lien> faible = l;
        l->abonnementSrq = m_partage.srq().abonner(l->cible.adresse, [this, faible](quint8) {
            if (const auto lien = faible.lock(); lien && !lien->detruit)
                signalerSrq(*lien);
        });
    } else if (!abonne) {
        m_partage.srq().desabonner(l->abonnementSrq);
        l->abonnementSrq = 0;
    }
    repondre(c->socket, rpc::reponse(appel.xid, vxi11::erreur(vxi11::Aucune)));
}

// Sends one callback over the interrupt channel of the link's connection. Without a connected
// channel the request is dropped silently.
void ServeurVxi11::signalerSrq(const Lien &l)
{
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
    // Each callback takes the next xid, but no reply is matched to it. The handle is the one the
    // client gave, which tells it which link is concerned.
    const QByteArray appel =
        rpc::appel(m_xidSrq++, vxi11::k_interruption, vxi11::k_versionInterruption,
                   vxi11::DeviceIntrSrq, vxi11::intrSrq(l.poignee));
    trouve->second->interruption->write(Enregistrements::encadrer(appel));
}

// Counts by walking the whole table, which create_link keeps to at most k_liensMax links. A link
// whose socket was deleted holds a null pointer and counts for no live connection.
std::size_t ServeurVxi11::liensDe(const QTcpSocket *socket) const
{
    std::size_t n = 0;
    for (const auto &[lid, l] : m_liens)
        n += l->socket.data() == socket ? 1 : 0;
    return n;
}
