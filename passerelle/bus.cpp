#include "passerelle/bus.h"

#include "carte/lecture.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/fin.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QEventLoop>
#include <QTimer>

namespace {

// Between a question written and the read of its answer, the board is given
// the pause the other faces give it.
constexpr qint64 k_pauseQuestion_ms = 10;
constexpr quint32 k_pauseStatus_ms = 100;
// Beyond the board's time-out, how long a reply still owed may take.
constexpr qint64 k_margeTardive_ms = 1000;

} // namespace

Bus::Bus(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange)
    : m_rs232(rs232)
    , m_etat(etat)
    , m_echange(echange)
    , m_pilote(rs232, etat, echange)
{
}

ResultatBus Bus::depuis(const Resultat &r) const
{
    if (r.issue == Issue::LiaisonPerdue)
        return {IssueBus::Perdue, {}, r.erreur};
    if (r.issue == Issue::Err4 || r.issue == Issue::SansReponse)
        return {IssueBus::Delai, {}, {}};
    return {IssueBus::Ok, r.reponse, {}};
}

void Bus::abandonner()
{
    if (m_enAttente) {
        m_abandon = true;
        Q_EMIT fin();
    }
}

// Waits in a nested loop woken by the receive thread, the limit, an abort or
// the end of the application. The buffer is emptied of what it takes.
QByteArray Bus::prochaineReponse(const QDeadlineTimer &limite, bool abandonnable)
{
    QEventLoop boucle;
    QTimer minuteur;
    minuteur.setSingleShot(true);
    minuteur.setTimerType(Qt::PreciseTimer);
    connect(&minuteur, &QTimer::timeout, &boucle, &QEventLoop::quit);
    connect(&m_rs232, &LiaisonSerie::reponseRecue, &boucle, &QEventLoop::quit);
    connect(&m_rs232, &LiaisonSerie::liaisonPerdue, &boucle, &QEventLoop::quit);
    if (abandonnable)
        connect(this, &Bus::fin, &boucle, &QEventLoop::quit);
    DemandeDeFin &arret = DemandeDeFin::instance();
    connect(&arret, &DemandeDeFin::finDemandee, &boucle, &QEventLoop::quit);
    for (;;) {
        while (m_rs232.lireReponse().isEmpty() && !(abandonnable && m_abandon) &&
               !arret.demandee() && m_rs232.estOuvert() && !limite.hasExpired()) {
            minuteur.start(std::chrono::milliseconds(std::max<qint64>(1, limite.remainingTime())));
            if (boucle.exec() != 0)
                break;
        }
        // A reply still being gathered is taken whole.
        m_rs232.finirRegroupement();
        QByteArray brute = m_rs232.lireReponse();
        m_rs232.viderReponse();
        if (brute.isEmpty())
            return {};
        while (!m_sortiesEnSuspens.empty() && m_sortiesEnSuspens.front().hasExpired())
            m_sortiesEnSuspens.pop_front();
        // The board answers in order: an Err4 while a write may still owe
        // one is that write's, not this command's. The reply that follows it
        // may have come in the same receive event.
        while (!m_sortiesEnSuspens.empty()) {
            const qsizetype fin = brute.indexOf('\n');
            const QByteArray premiere = fin < 0 ? brute : brute.left(fin + 1);
            if (rogner(premiere) != protocole::k_err4)
                break;
            m_sortiesEnSuspens.pop_front();
            brute.remove(0, premiere.size());
        }
        if (rogner(brute).isEmpty())
            continue;
        m_sortiesEnSuspens.clear();
        return brute;
    }
}

ResultatBus Bus::attendre(const QDeadlineTimer &echeance)
{
    // The board's own time-out bounds the wait too: it answers Err4 then.
    const QDeadlineTimer carte(qint64(m_etat.delai_ms) + k_margeTardive_ms, Qt::PreciseTimer);
    m_enAttente = true;
    m_abandon = false;
    const QByteArray brute = prochaineReponse(std::min(echeance, carte), true);
    m_enAttente = false;
    if (!brute.isEmpty()) {
        const QByteArray reponse = rogner(brute);
        if (reponse == protocole::k_err4)
            return {IssueBus::Delai, {}, {}};
        return {IssueBus::Ok, reponse, {}};
    }
    if (!m_rs232.estOuvert())
        return {IssueBus::Perdue, {}, QStringLiteral("liaison perdue")};
    // Given up: the board still owes its reply (or its Err4).
    m_tardiveDue = true;
    m_tardive = QDeadlineTimer(qint64(m_etat.delai_ms) * 2 + k_margeTardive_ms, Qt::PreciseTimer);
    return {m_abandon ? IssueBus::Abandon : IssueBus::Delai, {}, {}};
}

void Bus::purgerTardive()
{
    if (!m_tardiveDue)
        return;
    m_tardiveDue = false;
    prochaineReponse(m_tardive, false);
}

void Bus::respecterPause(int adresse)
{
    if (adresse != m_derniereSortie || !m_depuisSortie.isValid())
        return;
    const qint64 reste = k_pauseQuestion_ms - m_depuisSortie.elapsed();
    if (reste > 0)
        LiaisonSerie::attente(static_cast<quint32>(reste));
}

ResultatBus Bus::ecrire(int adresse, const QByteArray &texte, const QDeadlineTimer &)
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    const ResultatBus r = depuis(m_pilote.output(QByteArray::number(adresse), texte));
    m_sortiesEnSuspens.emplace_back(qint64(m_etat.delai_ms) + k_margeTardive_ms, Qt::PreciseTimer);
    m_derniereSortie = adresse;
    m_depuisSortie.start();
    return r;
}

// The instrument's message as a client gets it: a definite block exactly,
// from its "#" to its last data byte; anything else without the line end
// the board passes. Then LF, the end of the message on the bus.
QByteArray Bus::message(const Lecture &lecture)
{
    QByteArray octets = lecture.octets;
    if (lecture.entete.defini()) {
        const qsizetype debut = octets.indexOf('#');
        octets = octets.sliced(debut, qsizetype(lecture.entete.fin()) - debut);
    } else {
        while (octets.endsWith('\n') || octets.endsWith('\r'))
            octets.chop(1);
        while (octets.startsWith('\n') || octets.startsWith('\r'))
            octets.remove(0, 1);
    }
    return octets + '\n';
}

ResultatBus Bus::lire(int adresse, const QDeadlineTimer &echeance)
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    respecterPause(adresse);
    m_derniereSortie = -1;
    // The client's time-out bounds each wait for more bytes: a long reply
    // still coming keeps it alive.
    const qint64 duree = std::max<qint64>(0, echeance.remainingTime());
    QDeadlineTimer limite = echeance;
    qint64 recus = 0;
    DemandeDeFin &arret = DemandeDeFin::instance();
    OptionsLecture options;
    options.progression = [&](const Progression &p) {
        if (p.recus > recus) {
            recus = p.recus;
            limite = QDeadlineTimer(duree, Qt::PreciseTimer);
        }
    };
    bool renonce = false;
    options.abandon = [&] {
        renonce = m_abandon || arret.demandee() || limite.hasExpired();
        return renonce;
    };
    m_abandon = false;
    m_enAttente = true;
    const QByteArray a = QByteArray::number(adresse);
    Lecture lecture = m_pilote.enterEntier(a, options);
    for (;;) {
        while (!m_sortiesEnSuspens.empty() && m_sortiesEnSuspens.front().hasExpired())
            m_sortiesEnSuspens.pop_front();
        if (lecture.issue != Issue::Err4 || m_sortiesEnSuspens.empty())
            break;
        // The board answers in order: this Err4 is an earlier write's, and
        // the reply to this read is still to come.
        m_sortiesEnSuspens.pop_front();
        options.suite = true;
        lecture = m_pilote.enterEntier(a, options);
    }
    m_enAttente = false;
    // An Err4 that an earlier write owed, come in the same receive event as
    // the reply.
    while (lecture.ok() && !m_sortiesEnSuspens.empty() &&
           lecture.entete.forme != EnteteBloc::Forme::Bloc) {
        const qsizetype fin = lecture.octets.indexOf('\n');
        if (fin < 0 || rogner(lecture.octets.left(fin + 1)) != protocole::k_err4)
            break;
        m_sortiesEnSuspens.pop_front();
        lecture.octets.remove(0, fin + 1);
        lecture.entete = EnteteBloc::lire(lecture.octets);
    }
    switch (lecture.issue) {
    case Issue::Ok:
        if (!rogner(lecture.octets).isEmpty()) {
            m_sortiesEnSuspens.clear();
            return {IssueBus::Ok, message(lecture), {}};
        }
        break;
    case Issue::Err4:
        return {IssueBus::Delai, {}, {}};
    case Issue::LiaisonPerdue:
        return {IssueBus::Perdue, {}, lecture.erreur};
    default:
        break;
    }
    if (!m_rs232.estOuvert())
        return {IssueBus::Perdue, {}, QStringLiteral("liaison perdue")};
    if (lecture.taille == 0 || renonce) {
        // Given up: the board still owes its reply (or its Err4).
        m_tardiveDue = true;
        m_tardive =
            QDeadlineTimer(qint64(m_etat.delai_ms) * 2 + k_margeTardive_ms, Qt::PreciseTimer);
    }
    if (m_abandon)
        return {IssueBus::Abandon, {}, {}};
    return {IssueBus::Delai, {}, lecture.erreur};
}

ResultatBus Bus::status(int adresse, const QDeadlineTimer &echeance)
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    m_derniereSortie = -1;
    m_rs232.viderReponse();
    const QByteArray a = QByteArray::number(adresse);
    try {
        m_rs232.envoie(protocole::status(a));
        m_sortiesEnSuspens.emplace_back(qint64(m_etat.delai_ms) + k_margeTardive_ms,
                                        Qt::PreciseTimer);
        LiaisonSerie::attente(k_pauseStatus_ms);
        m_rs232.envoie(protocole::enter(a));
    } catch (const ErreurLiaison &erreur) {
        return {IssueBus::Perdue, {}, QString::fromUtf8(erreur.what())};
    }
    return attendre(echeance);
}

ResultatBus Bus::reset(int adresse)
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    return depuis(m_pilote.reset(QByteArray::number(adresse)));
}

ResultatBus Bus::local(int adresse)
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    return depuis(m_pilote.local(QByteArray::number(adresse)));
}

ResultatBus Bus::ifc()
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    return depuis(m_pilote.clear());
}

ResultatBus Bus::dcl()
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    return depuis(m_pilote.dclear());
}

ResultatBus Bus::srq()
{
    const Echange::Jeton jeton(m_echange);
    purgerTardive();
    return depuis(m_pilote.srq());
}
