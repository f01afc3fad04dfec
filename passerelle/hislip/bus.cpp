// What a HiSLIP session asks of the board: its messages and their replies,
// the status byte, the device clear, go to local; and the locks.
#include "passerelle/hislip/interne.h"
#include "passerelle/hislip/serveur.h"

#include "carte/entree.h"
#include "carte/session.h"
#include "link/echange.h"
#include "link/journal.h"
#include "passerelle/commun/bornes.h"
#include "passerelle/commun/partage.h"

#include <QLoggingCategory>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcHislip)

using hislip::Type;

namespace {

// Queued exchanges beyond which a message is refused at once.
constexpr std::size_t k_fileMax = 256;
// A reply's longest text in the journal.
constexpr qsizetype k_journalMax = 200;

QByteArray texteErreur(const QString &texte)
{
    return hislip::erreur(hislip::Erreur::NonIdentifiee, texte.toUtf8());
}

// What went wrong on the bus, for the client's Error message.
QString texteIssue(Issue issue, const QString &erreur)
{
    switch (issue) {
    case Issue::Ok:
        return {};
    case Issue::Err4:
        return QStringLiteral("l'instrument n'a pas répondu dans le délai de la carte (Err4)");
    case Issue::SansReponse:
        return QStringLiteral("pas de réponse de la carte");
    case Issue::Abandon:
        return QStringLiteral("échange abandonné");
    default:
        return erreur.isEmpty() ? QStringLiteral("échec de l'échange avec la carte") : erreur;
    }
}

} // namespace

// Whether the message asks the instrument for a reply: a query of the
// instrument's language ends one of its units with '?'.
static bool estRequete(const QByteArray &message)
{
    return message.contains('?');
}

// The session's turn on the bus, shared fairly with every other client.
QString ServeurHislip::cle(const Session &s)
{
    return QStringLiteral("hislip %1").arg(s.id);
}

std::optional<QString> ServeurHislip::refus(const Session &s) const
{
    if (const auto qui = m_partage.verrous().bloqueur(s.titulaire, s.cible))
        return QStringLiteral("instrument verrouillé par ") + *qui;
    if (s.cible.genre == Cible::Genre::Instrument && !m_partage.cartePresente())
        return QStringLiteral("carte absente");
    if (m_partage.bus().echange().enAttente(cle(s)) >= k_fileMax)
        return QStringLiteral("file d'attente pleine");
    return std::nullopt;
}

void ServeurHislip::executerMessage(Session &s, quint32 id)
{
    QByteArray message = s.entree;
    s.entree.clear();
    if (std::exchange(s.tropLong, false)) {
        noter(s, QStringLiteral("message trop long pour une commande de la carte"));
        envoyer(s.synchrone, texteErreur(QStringLiteral("message trop long pour la carte")));
        return;
    }
    if (message.endsWith("\r\n"))
        message.chop(2);
    else if (message.endsWith('\n'))
        message.chop(1);
    noter(s, QStringLiteral("message ") + QString::fromLatin1(journal::echapper(message)));
    const QByteArray adresse = QByteArray::number(qMax(s.cible.adresse, 0));
    if (const auto raison = refusSortie(adresse, message)) {
        noter(s, QStringLiteral("refusé : ") + *raison);
        envoyer(s.synchrone, texteErreur(*raison));
        return;
    }
    if (const auto raison = refus(s)) {
        noter(s, QStringLiteral("refusé : ") + *raison);
        envoyer(s.synchrone, texteErreur(*raison));
        return;
    }
    if (s.cible.genre == Cible::Genre::Passerelle) {
        if (message.trimmed().toUpper() == "*IDN?")
            repondreDonnees(s, m_partage.identite() + '\n', id);
        return;
    }
    const std::weak_ptr<Session> faible = session(s.id);
    m_partage.bus().echange().executer(cle(s), [this, faible, message, id] {
        const auto s = faible.lock();
        if (!s || s->finie || s->efface)
            return;
        if (!m_partage.cartePresente()) {
            envoyer(s->synchrone, texteErreur(QStringLiteral("carte absente")));
            return;
        }
        if (const auto raison = tropNonLu(*s)) {
            noter(*s, QStringLiteral("refusé : ") + *raison);
            envoyer(s->synchrone, texteErreur(*raison));
            surveillerNonLu(s->synchrone);
            return;
        }
        SessionCarte &bus = m_partage.bus();
        const QByteArray adresse = QByteArray::number(s->cible.adresse);
        const Resultat r = bus.sortie(adresse, message);
        if (!r.ok()) {
            noter(*s, QStringLiteral("sortie en échec : ") + texteIssue(r.issue, r.erreur));
            envoyer(s->synchrone, texteErreur(texteIssue(r.issue, r.erreur)));
            return;
        }
        if (!estRequete(message))
            return;
        const Lecture l = bus.lire(adresse, {}, Attente::parOctet(m_reglages.reponse_ms));
        if (!l.ok()) {
            noter(*s, QStringLiteral("lecture en échec : ") + texteIssue(l.issue, l.erreur));
            envoyer(s->synchrone, texteErreur(texteIssue(l.issue, l.erreur)));
            return;
        }
        const QByteArray reponse = l.message();
        noter(*s,
              reponse.size() > k_journalMax
                  ? QStringLiteral("réponse de %1 octets").arg(reponse.size())
                  : QStringLiteral("réponse ") + QString::fromLatin1(journal::echapper(reponse)));
        if (!s->finie && !s->efface)
            repondreDonnees(*s, reponse, id);
    });
}

// The reply in Data messages no larger than the client takes, the last one
// DataEnd, each with the id of the message it answers.
void ServeurHislip::repondreDonnees(Session &s, const QByteArray &reponse, quint32 id)
{
    const qsizetype morceau =
        qsizetype(std::min<quint64>(s.maxClient, k_reponseMax) - hislip::k_tailleEntete);
    qsizetype debut = 0;
    while (reponse.size() - debut > morceau) {
        envoyer(s.synchrone,
                hislip::coder(Type::Data, 0, id, QByteArrayView(reponse).sliced(debut, morceau)));
        debut += morceau;
    }
    envoyer(s.synchrone,
            hislip::coder(Type::DataEnd, 0, id, QByteArrayView(reponse).sliced(debut)));
    s.nonLue = true;
    s.idNonLue = id;
    surveillerNonLu(s.synchrone);
}

// A client that leaves more than k_sortieMax of replies unread, and takes
// none of them for the reply time-out and the grace, is closed with its
// locks, whatever it holds; one that takes them, even slowly, is not.
void ServeurHislip::surveillerNonLu(const QPointer<QTcpSocket> &socket)
{
    if (!socket || socket->bytesToWrite() <= k_sortieMax ||
        socket->findChild<QTimer *>(QStringLiteral("nonLu"), Qt::FindDirectChildrenOnly))
        return;
    auto *minuteur = new QTimer(socket);
    minuteur->setObjectName(QStringLiteral("nonLu"));
    minuteur->setInterval(m_reglages.reponse_ms + k_grace_ms);
    const auto progres = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::bytesWritten, minuteur, [progres] { *progres = true; });
    connect(minuteur, &QTimer::timeout, socket, [socket, minuteur, progres] {
        if (socket->bytesToWrite() == 0) {
            minuteur->deleteLater();
            return;
        }
        if (std::exchange(*progres, false))
            return;
        direConnexion(lcHislip(), QStringLiteral("hislip nonlu"),
                      QStringLiteral("hislip %1:%2 : %3 octets de réponses non lues, connexion "
                                     "fermée")
                          .arg(socket->peerAddress().toString())
                          .arg(socket->peerPort())
                          .arg(socket->bytesToWrite()),
                      true);
        socket->abort();
    });
    minuteur->start();
}

// The RMT-delivered bit of a client's message: the reply before was taken.
// Without it, in synchronized mode, a new message interrupts the reply the
// client left: it drops what it has of it.
void ServeurHislip::livraison(Session &s, const hislip::Message &m)
{
    if (m.controle & hislip::k_rmtLivre) {
        s.nonLue = false;
        return;
    }
    if (!s.nonLue || m.type == Type::AsyncStatusQuery)
        return;
    s.nonLue = false;
    noter(s, QStringLiteral("réponse %1 non lue interrompue").arg(s.idNonLue));
    envoyer(s.synchrone, hislip::coder(Type::Interrupted, 0, s.idNonLue));
    envoyer(s.asynchrone, hislip::coder(Type::AsyncInterrupted, 0, s.idNonLue));
}

// What a client may leave unread: beyond, its messages are not carried out.
std::optional<QString> ServeurHislip::tropNonLu(const Session &s) const
{
    if (!s.synchrone || s.synchrone->bytesToWrite() <= k_sortieMax)
        return std::nullopt;
    return QStringLiteral("plus de %1 octets de réponses non lues : message ignoré")
        .arg(k_sortieMax);
}

void ServeurHislip::verrou(Session &s, const hislip::Message &m)
{
    TableVerrous &verrous = m_partage.verrous();
    const auto repondre = [this](const QPointer<QTcpSocket> &socket, hislip::IssueVerrou issue) {
        envoyer(socket, hislip::coder(Type::AsyncLockResponse, quint8(issue), 0));
    };
    if (m.controle == hislip::k_verrouLiberer) {
        const auto rendu = verrous.rendre(s.titulaire, s.cible);
        noter(s, rendu ? QStringLiteral("verrou rendu") : QStringLiteral("aucun verrou à rendre"));
        repondre(s.asynchrone, !rendu ? hislip::IssueVerrou::ErreurVerrou
                               : *rendu == TableVerrous::Genre::Exclusif
                                   ? hislip::IssueVerrou::Succes
                                   : hislip::IssueVerrou::SuccesPartage);
        return;
    }
    if (m.controle != hislip::k_verrouDemander) {
        envoyer(s.asynchrone, hislip::erreur(hislip::Erreur::CodeInconnu, {}));
        return;
    }
    // An empty lock string asks for the exclusive lock, any other a shared
    // one under that key.
    const auto genre =
        m.charge.isEmpty() ? TableVerrous::Genre::Exclusif : TableVerrous::Genre::Partage;
    if (verrous.tenu(s.titulaire, s.cible) == genre) {
        repondre(s.asynchrone, hislip::IssueVerrou::ErreurVerrou);
        return;
    }
    const std::weak_ptr<Session> faible = session(s.id);
    verrous.attendre(s.titulaire, s.cible, genre, m.charge, qint64(m.parametre),
                     [this, faible, repondre](TableVerrous::Issue issue) {
                         const auto s = faible.lock();
                         if (!s || s->finie)
                             return;
                         const bool obtenu = issue == TableVerrous::Issue::Obtenu;
                         noter(*s, obtenu ? QStringLiteral("verrou obtenu")
                                          : QStringLiteral("verrou refusé"));
                         repondre(s->asynchrone, obtenu ? hislip::IssueVerrou::Succes
                                                        : hislip::IssueVerrou::Echec);
                     });
}

// Whether anyone holds an exclusive lock on the session's target, and how
// many clients hold a lock on it.
void ServeurHislip::infoVerrou(Session &s)
{
    const TableVerrous &verrous = m_partage.verrous();
    bool exclusif = false;
    quint32 titulaires = 0;
    for (const auto &[id, autre] : m_sessions) {
        if (!(autre->cible == s.cible))
            continue;
        if (const auto g = verrous.tenu(autre->titulaire, s.cible)) {
            ++titulaires;
            exclusif = exclusif || *g == TableVerrous::Genre::Exclusif;
        }
    }
    // Another face's lock: the other faces lock exclusively.
    const Titulaire personne{QStringLiteral("hislip"), -1, {}};
    if (titulaires == 0 && verrous.bloqueur(personne, s.cible)) {
        exclusif = true;
        titulaires = 1;
    }
    envoyer(s.asynchrone, hislip::coder(Type::AsyncLockInfoResponse, exclusif ? 1 : 0, titulaires));
}

// A serial poll of the instrument. A byte the SRQ watch took keeps its bit 6
// for this one read, as for every face.
void ServeurHislip::statut(Session &s)
{
    if (s.cible.genre != Cible::Genre::Instrument) {
        envoyer(s.asynchrone,
                hislip::coder(Type::AsyncStatusResponse, s.nonLue ? hislip::k_mav : 0, 0));
        return;
    }
    if (const auto raison = refus(s)) {
        envoyer(s.asynchrone, texteErreur(*raison));
        return;
    }
    const std::weak_ptr<Session> faible = session(s.id);
    m_partage.bus().echange().executer(cle(s), [this, faible] {
        const auto s = faible.lock();
        if (!s || s->finie)
            return;
        const Resultat r = m_partage.bus().status(QByteArray::number(s->cible.adresse),
                                                  Attente::parOctet(m_reglages.reponse_ms));
        bool lu = false;
        const uint octet = r.reponse.startsWith('$') ? r.reponse.mid(1).toUInt(&lu, 16) : 0;
        noter(*s, QStringLiteral("octet d'état %1").arg(QString::fromLatin1(r.reponse)));
        if (!r.ok() || !lu || octet > 0xFF) {
            envoyer(s->asynchrone, texteErreur(r.ok() ? QStringLiteral("octet d'état illisible")
                                                      : texteIssue(r.issue, r.erreur)));
            return;
        }
        // A reply the gateway holds for the client is a message available.
        const quint8 mav = s->nonLue ? hislip::k_mav : 0;
        envoyer(s->asynchrone, hislip::coder(Type::AsyncStatusResponse, quint8(octet) | mav, 0));
    });
}

// The instrument's selected device clear; the session's messages from before
// it are dropped until the client says it is done (DeviceClearComplete).
void ServeurHislip::effacer(Session &s)
{
    s.efface = true;
    s.entree.clear();
    s.tropLong = false;
    noter(s, QStringLiteral("device clear"));
    const auto acquitter = [this](const QPointer<QTcpSocket> &socket) {
        // Synchronized mode preferred: control code 0.
        envoyer(socket, hislip::coder(Type::AsyncDeviceClearAcknowledge, 0, 0));
    };
    if (s.cible.genre != Cible::Genre::Instrument) {
        acquitter(s.asynchrone);
        return;
    }
    if (const auto raison = refus(s)) {
        envoyer(s.asynchrone, texteErreur(*raison));
        return;
    }
    const std::weak_ptr<Session> faible = session(s.id);
    m_partage.bus().echange().executer(cle(s), [this, faible, acquitter] {
        const auto s = faible.lock();
        if (!s || s->finie)
            return;
        const Resultat r = m_partage.bus().reset(QByteArray::number(s->cible.adresse));
        if (!r.ok()) {
            noter(*s, QStringLiteral("device clear en échec : ") + texteIssue(r.issue, r.erreur));
            envoyer(s->asynchrone, texteErreur(texteIssue(r.issue, r.erreur)));
            return;
        }
        acquitter(s->asynchrone);
    });
}

// The board can send the instrument to local (GTL) and nothing else of
// remote and local: the other requests are refused.
void ServeurHislip::distanceLocal(Session &s, const hislip::Message &m)
{
    const auto demande = hislip::DistanceLocal(m.controle);
    if (m.controle > quint8(hislip::DistanceLocal::Local)) {
        envoyer(s.asynchrone, hislip::erreur(hislip::Erreur::CodeInconnu, {}));
        return;
    }
    const auto repondre = [this](const QPointer<QTcpSocket> &socket) {
        envoyer(socket, hislip::coder(Type::AsyncRemoteLocalResponse, 0, 0));
    };
    if (demande != hislip::DistanceLocal::DesactiverEtLocal &&
        demande != hislip::DistanceLocal::Local) {
        noter(
            s,
            QStringLiteral("distance/local %1 : non pris en charge par la carte").arg(m.controle));
        envoyer(s.asynchrone,
                texteErreur(QStringLiteral(
                    "seul le retour en local (GTL) est pris en charge par la carte")));
        return;
    }
    if (s.cible.genre != Cible::Genre::Instrument) {
        repondre(s.asynchrone);
        return;
    }
    if (const auto raison = refus(s)) {
        envoyer(s.asynchrone, texteErreur(*raison));
        return;
    }
    const std::weak_ptr<Session> faible = session(s.id);
    m_partage.bus().echange().executer(cle(s), [this, faible, repondre] {
        const auto s = faible.lock();
        if (!s || s->finie)
            return;
        const Resultat r = m_partage.bus().local(QByteArray::number(s->cible.adresse));
        noter(*s, QStringLiteral("retour en local"));
        if (!r.ok())
            envoyer(s->asynchrone, texteErreur(texteIssue(r.issue, r.erreur)));
        else
            repondre(s->asynchrone);
    });
}
