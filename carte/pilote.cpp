/*
 * Carries out the board's commands in one of two modes, fixed at construction. With a session, a
 * call takes the exchange guard where it talks to the board and hands the work to SessionCarte.
 * Without one, it works on the link's shared receive buffer: write, wait, read, then empty the
 * buffer so that the next reader does not take the same bytes. The board address, time-out and
 * presence flags in m_etat are updated here and steer later waits and scans.
 */
#include "carte/pilote.h"

#include "carte/lecture.h"
#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QCoreApplication>

#include <utility>

namespace {

constexpr quint32 k_pauseStatus_ms = 100;
constexpr quint32 k_pauseDebut_ms = 100;
constexpr quint32 k_pauseCarte_ms = 1000;
// Shared by query() and sonder(): a change alters both the write-to-read gap and the length of a
// scan.
constexpr quint32 k_pauseSonde_ms = 10;
constexpr quint32 k_pauseRestauration_ms = 50;

// What the long wait puts in place of the board's "Err4".
QByteArray delaiDepasse()
{
    // Must equal, byte for byte once trimmed, the text the link leaves in the buffer; otherwise
    // lireInstrument() would return a time-out as an Ok reply.
    return versOctets(QStringLiteral("Délai dépassé..."));
}

} // namespace

PiloteCarte::PiloteCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange,
                         Attribution attribution)
    : m_rs232(rs232)
    , m_etat(etat)
    , m_echange(echange)
    , m_attribution(attribution)
{
    // stricte() reads m_attribution, already set by the initialiser list. With Fenetre m_session
    // stays null, and that null is what the other methods test to choose their path.
    if (stricte())
        m_session = std::make_unique<SessionCarte>(rs232, etat, echange);
}

// Defined here, where SessionCarte is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
PiloteCarte::~PiloteCarte() = default;

quint32 PiloteCarte::attenteInstrument() const
{
    if (m_session)
        return m_session->attenteInstrument();
    // A delay of 0 means unknown and gives way to the longest one: 5000 ms gives a wait of 6000
    // ms, 0 gives 61000 ms.
    return (m_etat.delai_ms > 0 ? m_etat.delai_ms : k_delaiMax_ms) + k_marge_ms;
}

// Has no effect with Fenetre, as with setEcheance(): there is no session to hold the value.
void PiloteCarte::setAttente(quint32 ms)
{
    if (m_session)
        m_session->setAttente(ms);
}

void PiloteCarte::setEcheance(QDeadlineTimer echeance)
{
    if (m_session)
        m_session->setEcheance(echeance);
}

bool PiloteCarte::enSuspens() const
{
    return m_session && m_session->enSuspens();
}

QList<Resultat> PiloteCarte::prendreTardifs()
{
    return m_session ? m_session->prendreTardifs() : QList<Resultat>{};
}

QList<QByteArray> PiloteCarte::prendreInattendues()
{
    return m_session ? m_session->prendreInattendues() : QList<QByteArray>{};
}

// With Fenetre the Ok is given without asking the board anything, so it proves nothing about
// earlier commands.
Resultat PiloteCarte::confirmer()
{
    return m_session ? m_session->confirmer() : Resultat{};
}

// Turns a session's reading into the common outcome. The enter( command is rebuilt and trimmed of
// its line end, and is filled in for a failed read too, so the caller can tell which command
// failed.
Resultat PiloteCarte::depuis(const Lecture &lecture, const QByteArray &adresse) const
{
    Resultat r{lecture.issue, rogner(lecture.octets), lecture.erreur,
               rogner(protocole::enter(adresse)), adresse};
    return r;
}

Resultat PiloteCarte::outputConfirme(const QByteArray &adresse, const QByteArray &texte)
{
    if (m_session)
        return m_session->sortieConfirmee(adresse, texte);
    return output(adresse, texte);
}

Resultat PiloteCarte::query(const QByteArray &adresse, const QByteArray &texte)
{
    // Held over both steps, although each takes the guard again, so that no other exchange slips
    // in between the output( and its enter(.
    const Echange::Jeton jeton(m_echange);
    const Resultat r = outputConfirme(adresse, texte);
    if (!r.ok())
        return r;
    // The strict path has already waited for the board's verdict in outputConfirme(); the other
    // has only written, so it leaves a gap before the next command.
    if (!stricte())
        LiaisonSerie::attente(k_pauseSonde_ms);
    return enter(adresse);
}

ChampsRapport PiloteCarte::lireRapport(const QByteArray &rapport)
{
    ChampsRapport champs;
    champs.timeout = protocole::lireChamp(rapport, protocole::k_etiquetteTimeout);
    champs.adresse = protocole::lireChamp(rapport, protocole::k_etiquetteAdresse);
    const int secondes = texteVersEntier(champs.timeout).value_or(0);
    // A field reading "10" gives 10000 ms. A missing, unreadable, zero or negative one gives 0,
    // which the rest of the class takes as unknown.
    champs.delai_ms = secondes > 0 ? static_cast<quint32>(secondes) * 1000U : 0U;
    champs.adr_carte = texteVersEntier(champs.adresse).value_or(0);
    return champs;
}

// Turns the link's exception into an outcome, which lets callers test ok() instead of catching.
// The command and address fields stay empty.
Resultat PiloteCarte::ecrire(const QByteArray &commande)
{
    try {
        m_rs232.envoie(commande);
        return {};
    } catch (const ErreurLiaison &erreur) {
        return {Issue::LiaisonPerdue, {}, QString::fromUtf8(erreur.what()), {}, {}};
    }
}

// Waits, then takes the trimmed reply; the buffer is left as it is.
Resultat PiloteCarte::attendre(bool longue)
{
    if (!m_rs232.attend_reponse(longue)) {
        return {Issue::SansReponse, {}, {}, {}, {}};
    }
    const QByteArray brute = m_rs232.lireReponse();
    return {Issue::Ok, rogner(brute), {}, {}, {}};
}

// With Fenetre the limit, the counter and the callback are ignored: *ecartes is not written, and
// apresCourte does not run.
Resultat PiloteCarte::rapport(quint32 limite_ms, int *ecartes,
                              const std::function<void()> &apresCourte)
{
    if (!m_session)
        return config();
    return m_session->rapport(limite_ms, ecartes, apresCourte);
}

Resultat PiloteCarte::config()
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->rapport(LiaisonSerie::k_attenteCourte_ms);
    // Old bytes left in the buffer would otherwise stand before the report or be taken for it.
    m_rs232.viderReponse();
    Resultat r = ecrire(protocole::config());
    if (!r.ok())
        return r;
    if (!m_rs232.attend_reponse(false))
        return {Issue::SansReponse, {}, {}, {}, {}};
    r.reponse = m_rs232.lireReponse();
    m_rs232.viderReponse();
    return r;
}

// Shared by controller() and timeout(). It leaves the buffer as it is, so both callers empty it
// afterwards.
Resultat PiloteCarte::reglage(const QByteArray &commande, const QByteArray &refus, Issue issueRefus)
{
    Resultat r;
    if (m_session) {
        r = m_session->ligne(commande, LiaisonSerie::k_attenteCourte_ms);
    } else {
        r = ecrire(commande);
        if (!r.ok())
            return r;
        r = attendre(false);
    }
    // Only an exact match with the refusal changes the outcome; any other reply stays Ok and lets
    // the caller record the new value.
    if (r.ok() && r.reponse == refus)
        r.issue = issueRefus;
    return r;
}

Resultat PiloteCarte::controller(const QByteArray &valeur)
{
    const Echange::Jeton jeton(m_echange);
    Resultat r = reglage(protocole::controller(valeur), protocole::k_err6, Issue::Err6);
    if (r.issue == Issue::LiaisonPerdue)
        return r;
    if (r.ok()) {
        if (const auto adresse = texteVersEntier(valeur))
            m_etat.adr_carte = *adresse;
    }
    m_rs232.viderReponse();
    return r;
}

Resultat PiloteCarte::timeout(const QByteArray &valeur)
{
    const Echange::Jeton jeton(m_echange);
    Resultat r = reglage(protocole::timeout(valeur), protocole::k_err5, Issue::Err5);
    if (r.issue == Issue::LiaisonPerdue)
        return r;
    if (r.ok()) {
        // A negative time-out would wrap to a wait of weeks.
        const auto secondes = texteVersEntier(valeur);
        // 0 is accepted and stored, and attenteInstrument() and balayage() then treat the time-out
        // as unknown.
        if (secondes && *secondes >= 0)
            m_etat.delai_ms = static_cast<quint32>(*secondes) * 1000U;
    }
    m_rs232.viderReponse();
    return r;
}

// One probe; present becomes false on a trimmed "Err4". Returns false, with
// the failure in echec, when the write failed.
bool PiloteCarte::sonder(const QByteArray &commande, bool &present, Resultat &echec)
{
    // Silence counts as present: the flag falls only when "Err4" is read, so an answer arriving
    // after the short wait would not clear it.
    present = true;
    echec = ecrire(commande);
    if (!echec.ok())
        return false;
    LiaisonSerie::attente(k_pauseSonde_ms);
    if (m_rs232.attend_reponse(false)) {
        if (rogner(m_rs232.lireReponse()) == protocole::k_err4)
            present = false;
        m_rs232.viderReponse();
    }
    return true;
}

Resultat PiloteCarte::balayage(const ObservateurBalayage &observateur, const PorteeBalayage &portee)
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->balayage(observateur, portee);
    // A time-out that was not read is never written back: the scan then
    // leaves the board's as it is.
    const bool delaiConnu = m_etat.delai_ms > 0;
    Resultat r;
    if (delaiConnu) {
        // Brings a missing instrument's "Err4" within the short wait. With a longer time-out it
        // could come too late, and sonder() would report the address as used.
        r = ecrire(protocole::timeout("1"));
        if (!r.ok())
            return r;
    }
    int trouvees = 0;
    const auto compter = [&] {
        ++trouvees;
        if (observateur.trouvees)
            observateur.trouvees(trouvees);
    };
    bool premiere = true;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (!portee.adresses.isEmpty() && !portee.adresses.contains(n))
            continue;
        // The first address probed is exempt from the question. Leaving the loop, rather than
        // returning, still reaches the restoring of the time-out below.
        if (!premiere && portee.arreter && portee.arreter())
            break;
        if (observateur.adresseTestee)
            observateur.adresseTestee(n);
        // Pauses once, before the first address actually probed: with addresses 5 and 9 requested,
        // that is before 5.
        if (std::exchange(premiere, false))
            LiaisonSerie::attente(k_pauseDebut_ms);
        m_rs232.viderReponse();
        // The board's own address is counted without a probe; its flag is set after the loop.
        if (n == m_etat.adr_carte) {
            compter();
            LiaisonSerie::attente(k_pauseCarte_ms);
            continue;
        }
        const QByteArray adresse = QByteArray::number(n);
        bool present = true;
        if (!sonder(protocole::output(adresse, {}), present, r))
            return r;
        // An address that refused output( may still answer enter(. sonder() sets the flag back to
        // true first, so the second verdict replaces the first: "Err4" to both means absent.
        if (!present && !sonder(protocole::enter(adresse), present, r))
            return r;
        if (present)
            compter();
        m_etat.presents[static_cast<std::size_t>(n)] = present;
    }
    if (delaiConnu) {
        // The board takes whole seconds: 10000 ms is written back as "10".
        r = ecrire(protocole::timeout(QByteArray::number(m_etat.delai_ms / 1000)));
        if (!r.ok())
            return r;
    }
    LiaisonSerie::attente(k_pauseRestauration_ms);
    // The board's answer is dropped whole, even when a bridge is still
    // handing it over; what is left of it would pass for the next reply.
    m_rs232.finirRegroupement();
    m_rs232.viderReponse();
    // The address may come from a report or a caller's value, so it is checked before indexing.
    // The flag is set even if the scan stopped early or the address was not requested.
    if (m_etat.adr_carte >= 0 && m_etat.adr_carte < EtatCarte::k_adresses)
        m_etat.presents[static_cast<std::size_t>(m_etat.adr_carte)] = true;
    return r;
}

Resultat PiloteCarte::output(const QByteArray &adresse, const QByteArray &texte)
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->sortie(adresse, texte);
    return ecrire(protocole::output(adresse, texte));
}

// The instrument's reply, with the long wait; the board's "Err4" is a failure.
Resultat PiloteCarte::lireInstrument()
{
    Resultat r = attendre(true);
    if (r.ok()) {
        // The outcome becomes Err4, but the reply keeps the French text, not "Err4".
        if (r.reponse == delaiDepasse())
            r.issue = Issue::Err4;
        m_rs232.viderReponse();
    }
    return r;
}

Resultat PiloteCarte::enter(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return depuis(m_session->lire(adresse), adresse);
    const Resultat r = ecrire(protocole::enter(adresse));
    if (!r.ok())
        return r;
    return lireInstrument();
}

Lecture PiloteCarte::enterEntier(const QByteArray &adresse, const OptionsLecture &options)
{
    const Echange::Jeton jeton(m_echange);
    Attente attente;
    // The same callback also reaches the waits made through attente, so the caller can give up
    // there too.
    attente.abandon = options.abandon;
    if (m_session)
        return m_session->lire(adresse, options, attente);
    // The tail of an earlier reply, still coming in, would stand before the
    // block's header and hide it.
    m_rs232.finirRegroupement();
    m_rs232.viderReponse();
    // A session made for this one read lends its reading by shape to the Fenetre mode. Its books
    // end with it, so an enter( given up here is not carried over to the next call.
    SessionCarte session(m_rs232, m_etat, m_echange);
    Lecture lecture = session.lire(adresse, options, attente);
    // The receive events that carried it would pass for the next reply.
    m_rs232.finirRegroupement();
    m_rs232.viderReponse();
    return lecture;
}

Resultat PiloteCarte::status(const QByteArray &adresse, bool garder)
{
    // One guard spans both writes and the pause: a command let in between could separate the
    // status( from the enter( that fetches its result.
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->status(adresse, {}, garder);
    Resultat r = ecrire(protocole::status(adresse));
    if (!r.ok())
        return r;
    LiaisonSerie::attente(k_pauseStatus_ms);
    r = ecrire(protocole::enter(adresse));
    if (!r.ok())
        return r;
    return lireInstrument();
}

Resultat PiloteCarte::local(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->local(adresse);
    return ecrire(protocole::local(adresse));
}

Resultat PiloteCarte::reset(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->reset(adresse);
    return ecrire(protocole::reset(adresse));
}

// As with local(), reset() and dclear(), Ok without a session means that the write succeeded, not
// that the board acted on it.
Resultat PiloteCarte::clear()
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->clear();
    return ecrire(protocole::clear());
}

Resultat PiloteCarte::dclear()
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->dclear();
    return ecrire(protocole::dclear());
}

Resultat PiloteCarte::relais(int numero, bool travail, const std::function<void()> &apresEcriture)
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->ligne(protocole::relais(numero, travail),
                                LiaisonSerie::k_attenteCourte_ms);
    Resultat r = ecrire(protocole::relais(numero, travail));
    if (!r.ok())
        return r;
    if (apresEcriture)
        apresEcriture();
    r = attendre(false);
    // Emptied once read: left there, the relay's answer would be taken by
    // the next command that does not empty the buffer first.
    if (r.ok())
        m_rs232.viderReponse();
    return r;
}

Resultat PiloteCarte::srq(quint32 limite_ms)
{
    const Echange::Jeton jeton(m_echange);
    if (m_session)
        return m_session->ligne(protocole::srq(), limite_ms);
    // An earlier answer still in the buffer would be read as the present state of the line.
    m_rs232.viderReponse();
    Resultat r = ecrire(protocole::srq());
    if (!r.ok())
        return r;
    // Runs with the guard already held, so a poll or click handled here is held back instead of
    // writing in the middle of this exchange.
    QCoreApplication::processEvents();
    r = attendre(false);
    if (r.ok())
        m_rs232.viderReponse();
    return r;
}
