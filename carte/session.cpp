#include "carte/session.h"

#include "carte/contrat.h"
#include "carte/derniers.h"
#include "carte/forme.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/fin.h"
#include "link/flux.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSession, "testcarte.session", QtWarningMsg)

namespace {

// How often a wait looks at the caller's abandon when nothing wakes it.
constexpr int k_regard_ms = 100;
// How long a line already begun, that nobody asked for, may take to end.
constexpr qint64 k_finInattendue_ms = 500;
// The commands remembered to tell an echo.
constexpr qsizetype k_ecritsRetenus = 4;
// What a line read from the board may hold before it counts as noise.
constexpr qsizetype k_ligneMax = 64 * 1024;

// Where a line ends: its first CR or LF, whichever the board ends lines with
// (CR LF, LF CR, CR or LF alone). -1 when none came yet.
qsizetype finLigne(const QByteArray &octets)
{
    for (qsizetype i = 0; i < octets.size(); ++i) {
        if (octets.at(i) == '\n' || octets.at(i) == '\r')
            return i;
    }
    return -1;
}

// A reply the wait gave up on: what is told of it, the reader left, without
// the caller's terms, to be taken up again when the books are settled.
Lecture laisser(LecteurForme &lecteur, Issue issue)
{
    Lecture l;
    l.issue = issue;
    l.taille = lecteur.taille();
    if (lecteur.commence())
        l.erreur =
            QStringLiteral("lecture abandonnée après %1 octets").arg(enMilliers(lecteur.taille()));
    lecteur.oublierAppelant();
    return l;
}

} // namespace

SessionCarte::SessionCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange)
    : m_rs232(rs232)
    , m_etat(etat)
    , m_echange(echange)
{
    // The port thread's news reach the waits through one connection each,
    // made once: a wait's own loop listens only to this thread's signal.
    const auto reveiller = [this] { Q_EMIT reveil(); };
    connect(&m_rs232, &LiaisonSerie::fluxAlimente, this, reveiller, Qt::QueuedConnection);
    connect(&m_rs232, &LiaisonSerie::liaisonPerdue, this, reveiller, Qt::QueuedConnection);
}

SessionCarte::~SessionCarte()
{
    if (m_flux)
        m_rs232.fermerFlux();
}

quint32 SessionCarte::delaiCarte() const
{
    if (m_delaiForce_ms > 0)
        return m_delaiForce_ms;
    return m_etat.delai_ms > 0 ? m_etat.delai_ms : PiloteCarte::k_delaiMax_ms;
}

quint32 SessionCarte::attenteInstrument() const
{
    return m_attente_ms > 0 ? m_attente_ms : delaiCarte() + k_marge_ms;
}

QList<Resultat> SessionCarte::prendreTardifs()
{
    return std::exchange(m_tardifs, {});
}

QList<QByteArray> SessionCarte::prendreInattendues()
{
    return std::exchange(m_inattendues, {});
}

void SessionCarte::abandonner()
{
    m_abandon = true;
    Q_EMIT reveil();
}

void SessionCarte::repartir()
{
    m_dus.clear();
    m_barriereOuverte = false;
    m_texteBarriere.clear();
    m_suspect = false;
    m_orphelins = 0;
    m_orphelinEcarte = false;
    m_orphelinJusqua = QDeadlineTimer(0);
    m_recu.clear();
    m_titreEnAttente.clear();
    m_octets.clear();
    m_ecrits.clear();
    if (m_flux)
        m_tires += m_flux->prendre().octets.size();
    journal::remarque(QStringLiteral("session reprise : ce que la carte devait est oublié"));
}

// --- writing ---------------------------------------------------------------

Resultat SessionCarte::ecrire(const QByteArray &commande)
{
    return ecrire(QByteArrayList{commande});
}

// Commands that follow each other with nothing read between them go out in
// one write: one hand-over to the port's thread and, behind a USB bridge, one
// packet. The board reads them line by line all the same.
Resultat SessionCarte::ecrire(const QByteArrayList &commandes)
{
    if (!m_flux) {
        // What came before the session began belongs to nobody.
        m_rs232.viderReponse();
        m_flux = m_rs232.ouvrirFlux();
    }
    m_regle = false;
    try {
        m_rs232.envoie(commandes.join(), &m_derniereEcriture);
        for (const QByteArray &commande : commandes)
            retenir(commande);
        return {Issue::Ok, {}, {}, rogner(commandes.constLast()), {}};
    } catch (const ErreurLiaison &erreur) {
        return {Issue::LiaisonPerdue,
                {},
                QString::fromUtf8(erreur.what()),
                rogner(commandes.constFirst()),
                {}};
    }
}

void SessionCarte::retenir(const QByteArray &commande)
{
    m_ecrits.append(rogner(commande));
    while (m_ecrits.size() > k_ecritsRetenus)
        m_ecrits.removeFirst();
}

Resultat SessionCarte::ecrireDue(const QByteArray &commande, const QByteArray &adresse,
                                 Du::Genre genre, quint64 *numero)
{
    if (m_dus.isEmpty() && m_flux)
        ecarterRestes();
    if (genre == Du::Genre::Eventuel) {
        // A command that may answer nothing goes out with the "SRQ?" whose
        // answer closes it: what comes after that answer is never its, and
        // two such commands never share an "Err4".
        // After doubt, the fence goes first: nothing the board still owes
        // from before is charged to it.
        QList<AEcrire> liste = m_suspect ? avantLecture() : QList<AEcrire>{};
        liste.append({commande, adresse, genre});
        liste.append({protocole::srq(), {}, Du::Genre::Sentinelle});
        Resultat r = ecrireDues(liste);
        r.commande = rogner(commande);
        r.adresse = adresse;
        return r;
    }
    Resultat r = ecrire(commande);
    r.adresse = adresse;
    if (!r.ok())
        return r;
    const quint64 n = devoir(commande, adresse, genre);
    if (numero)
        *numero = n;
    return r;
}

quint64 SessionCarte::devoir(const QByteArray &commande, const QByteArray &adresse, Du::Genre genre)
{
    Du du;
    du.commande = rogner(commande);
    du.adresse = adresse;
    du.genre = genre;
    du.numero = m_prochain++;
    du.ecrit = m_derniereEcriture;
    m_dus.append(du);
    return du.numero;
}

// The answer to a settling "SRQ?": the line's state; the board has then
// answered all it was given when nothing is left owed or received.
void SessionCarte::sentinelleRepondue(const QByteArray &ligne)
{
    m_ligneSrq = ligne;
    m_regle = m_dus.isEmpty() && rogner(m_recu).isEmpty();
}

std::optional<Resultat> SessionCarte::prendreTardif(const QByteArray &commande)
{
    for (qsizetype i = 0; i < m_tardifs.size(); ++i) {
        if (m_tardifs.at(i).commande == commande)
            return m_tardifs.takeAt(i);
    }
    return std::nullopt;
}

// Before a command whose reply is read: what is still owed is settled by a
// fence written in the same burst, an "SRQ?" whose answer closes what came
// before it, or the report when something unexpected came; with nothing
// owed and nothing unexpected, no fence at all, since a line that came
// before a command was written is never charged to it.
QList<SessionCarte::AEcrire> SessionCarte::avantLecture()
{
    if (m_dus.isEmpty() && m_flux)
        ecarterRestes();
    if (m_suspect && !barriereDue())
        return {{protocole::srq(), {}, Du::Genre::Barriere}};
    if (m_dus.isEmpty())
        return {};
    const Du::Genre derniere = m_dus.constLast().genre;
    if (derniere != Du::Genre::Eventuel && derniere != Du::Genre::Reponse)
        return {};
    return {{protocole::srq(), {}, Du::Genre::Sentinelle}};
}

Resultat SessionCarte::preparer()
{
    const QList<AEcrire> fence = avantLecture();
    return fence.isEmpty() ? Resultat{} : ecrireDues(fence);
}

// Commands written in one burst, each owed with the place the stream stood
// at: a fence "Barriere" goes out as "config" then "SRQ?". *numero is the
// number of the first command owed a reply ("Reponse").
Resultat SessionCarte::ecrireDues(const QList<AEcrire> &commandes, quint64 *numero)
{
    QByteArrayList octets;
    for (const AEcrire &c : commandes) {
        if (c.genre == Du::Genre::Barriere)
            octets.append(protocole::config());
        octets.append(c.commande);
    }
    Resultat r = ecrire(octets);
    if (!r.ok())
        return r;
    for (const AEcrire &c : commandes) {
        if (c.genre == Du::Genre::Barriere) {
            m_barriereOuverte = false;
            m_texteBarriere.clear();
            m_titreEnAttente.clear();
        }
        const quint64 n = devoir(c.commande, c.adresse, c.genre);
        if (numero && *numero == 0 && c.genre == Du::Genre::Reponse)
            *numero = n;
        r.adresse = c.adresse;
    }
    return r;
}

// --- waiting -----------------------------------------------------------------

bool SessionCarte::tirer(Attente &attente)
{
    if (!m_flux)
        return false;
    const FluxReception::Prise prise = m_flux->prendre();
    if (prise.octets.isEmpty())
        return false;
    m_regle = false;
    m_tires += prise.octets.size();
    m_recu += prise.octets;
    if (attente.renouvellement_ms >= 0)
        attente.echeance = QDeadlineTimer(attente.renouvellement_ms, Qt::PreciseTimer);
    return true;
}

// Waits until more bytes came, the bound or the caller's time passed, the
// caller gave up or the device went.
SessionCarte::Fin SessionCarte::attendrePlus(const QDeadlineTimer &borne, Attente &attente)
{
    DemandeDeFin &arret = DemandeDeFin::instance();
    QEventLoop boucle;
    QTimer minuteur;
    minuteur.setSingleShot(true);
    minuteur.setTimerType(Qt::PreciseTimer);
    connect(&minuteur, &QTimer::timeout, &boucle, &QEventLoop::quit);
    connect(this, &SessionCarte::reveil, &boucle, &QEventLoop::quit);
    connect(&arret, &DemandeDeFin::finDemandee, &boucle, &QEventLoop::quit);
    for (;;) {
        if (tirer(attente))
            return Fin::Recu;
        if (m_abandon || arret.demandee() || (attente.abandon && attente.abandon()))
            return Fin::Abandon;
        if (!m_rs232.estOuvert())
            return Fin::Perdue;
        const QDeadlineTimer limite = std::min({borne, attente.echeance, m_echeance});
        if (limite.hasExpired())
            return Fin::Delai;
        minuteur.start(int(std::clamp<qint64>(limite.remainingTime(), 1, k_regard_ms)));
        boucle.exec();
    }
}

Resultat SessionCarte::echec(Fin fin, const QByteArray &commande) const
{
    switch (fin) {
    case Fin::Perdue:
        return {Issue::LiaisonPerdue,
                {},
                QStringLiteral("le périphérique a disparu"),
                rogner(commande),
                {}};
    case Fin::Abandon:
        return {Issue::Abandon, {}, {}, rogner(commande), {}};
    case Fin::Delai:
    case Fin::Recu:
        break;
    }
    return {Issue::SansReponse, {}, {}, rogner(commande), {}};
}

// Runs a reader until its reply is whole, failed, or the wait ends first.
// The first byte is waited for premier_ms, each next one the board's
// time-out and a margin, or the silence the reader names. When the wait
// ended before the reply did (the caller gave up, or nothing came within
// premier_ms), the reader is left as it stands, without the caller's terms,
// to be taken up again when the books are settled.
Lecture SessionCarte::mener(LecteurForme &lecteur, Attente &attente, quint64 premier_ms)
{
    const QDeadlineTimer premier(qint64(premier_ms), Qt::PreciseTimer);
    // A piece after a silence this long may be the board giving up.
    const qint64 reprise_ms = std::max<qint64>(500, delaiCarte() / 2);
    QElapsedTimer depuisDernier;
    depuisDernier.start();
    Lecture laissee;
    for (;;) {
        const LecteurForme::Etat etat = lecteur.avancer(m_recu);
        if (etat == LecteurForme::Etat::Fini)
            break;
        if (etat == LecteurForme::Etat::Laisse) {
            laissee = laisser(lecteur, Issue::Tronquee);
            break;
        }
        QDeadlineTimer borne = premier;
        if (lecteur.commence()) {
            const qint64 silence = lecteur.silenceDecisive_ms();
            borne = silence >= 0 ? QDeadlineTimer(silence, Qt::PreciseTimer)
                                 : QDeadlineTimer(qint64(delaiCarte()) + k_marge_ms);
        }
        const Fin fin = attendrePlus(borne, attente);
        if (fin == Fin::Recu) {
            if (depuisDernier.restart() >= reprise_ms)
                lecteur.marquerReprise();
            continue;
        }
        if (fin == Fin::Perdue) {
            lecteur.interrompre(Issue::LiaisonPerdue,
                                QStringLiteral("la liaison s'est fermée pendant la lecture"));
            break;
        }
        const bool parAppelant = fin == Fin::Abandon || attente.echeance.hasExpired();
        if (!parAppelant && lecteur.silenceDecisive_ms() >= 0) {
            lecteur.silence();
            break;
        }
        if (!parAppelant && lecteur.commence()) {
            lecteur.couper();
            break;
        }
        laissee = laisser(lecteur, fin == Fin::Abandon ? Issue::Abandon : Issue::SansReponse);
        break;
    }
    lecteur.prendreEchos();
    return lecteur.fini() ? lecteur.prendre() : laissee;
}

// --- lines -------------------------------------------------------------------

std::optional<QByteArray> SessionCarte::prendreLigne(QByteArray *brute, qint64 *position)
{
    for (;;) {
        qsizetype i = 0;
        while (i < m_recu.size() && (m_recu.at(i) == '\r' || m_recu.at(i) == '\n'))
            ++i;
        m_recu.remove(0, i);
        const qsizetype fin = finLigne(m_recu);
        if (fin < 0) {
            if (m_recu.size() > k_ligneMax) {
                inattendue(m_recu.left(80), QStringLiteral("bruit sans fin de ligne"));
                m_recu.clear();
            }
            return std::nullopt;
        }
        const qint64 debut = positionTete();
        QByteArray b = m_recu.left(fin + 1);
        m_recu.remove(0, fin + 1);
        QByteArray ligne = rogner(b);
        if (ligne.isEmpty())
            continue;
        if (brute)
            *brute = std::move(b);
        if (position)
            *position = debut;
        return ligne;
    }
}

Resultat SessionCarte::lireLigne(QByteArray &ligne, QDeadlineTimer borne, Attente &attente,
                                 QByteArray *brute, qint64 *position)
{
    for (;;) {
        while (auto l = prendreLigne(brute, position)) {
            if (estEcho(*l))
                continue;
            ligne = *l;
            return {};
        }
        const Fin fin = attendrePlus(borne, attente);
        if (fin != Fin::Recu)
            return echec(fin, {});
    }
}

// An echo is no reply: it goes to the journal, and the board is known to
// send them back from then on.
bool SessionCarte::estEcho(const QByteArray &ligne)
{
    if (!m_ecrits.contains(ligne))
        return false;
    journal::remarque(
        QStringLiteral("écho : %1").arg(QString::fromLatin1(journal::echapper(ligne))));
    if (!std::exchange(m_echo, true))
        journal::verdict(QStringLiteral("la carte renvoie l'écho de ses commandes (« %1 »)")
                             .arg(QString::fromLatin1(journal::echapper(ligne, 60))));
    return true;
}

void SessionCarte::inattendue(const QByteArray &ligne, const QString &pourquoi)
{
    m_suspect = true;
    ++m_comptees;
    garderLesDerniers(m_inattendues, ligne);
    const QString texte =
        QStringLiteral("ligne inattendue%1 : %2")
            .arg(pourquoi.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(pourquoi),
                 QString::fromLatin1(journal::echapper(ligne, 200)));
    journal::remarque(texte);
    qCInfo(lcSession).noquote() << texte;
}

// What came while nothing was owed belongs to nobody: a line already begun
// is given a moment to end, so that its tail never passes for a reply.
void SessionCarte::ecarterRestes()
{
    Attente attente;
    tirer(attente);
    while (const auto l = prendreLigne()) {
        if (contrat::forme(*l, m_lignesRapport) == contrat::Forme::Rapport) {
            // The board restarted: its report is read to its end before
            // anything is written to it.
            noterRedemarrage(*l, attente);
            continue;
        }
        if (!estEcho(*l))
            inattendue(*l);
    }
    if (rogner(m_recu).isEmpty()) {
        m_recu.clear();
        return;
    }
    QByteArray ligne;
    if (lireLigne(ligne, QDeadlineTimer(k_finInattendue_ms, Qt::PreciseTimer), attente).ok()) {
        inattendue(ligne);
    } else {
        inattendue(rogner(m_recu), QStringLiteral("sans fin de ligne"));
        m_recu.clear();
    }
}
