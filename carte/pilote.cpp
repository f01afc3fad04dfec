#include "carte/pilote.h"

#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include "link/fin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

constexpr quint32 k_pauseStatus_ms = 100;
constexpr quint32 k_pauseDebut_ms = 100;
constexpr quint32 k_pauseCarte_ms = 1000;
constexpr quint32 k_pauseSonde_ms = 10;
constexpr quint32 k_pauseRestauration_ms = 50;

// What the long wait puts in place of the board's "Err4".
QByteArray delaiDepasse()
{
    return versOctets(QStringLiteral("Délai dépassé..."));
}

// How often a wait looks at the link when nothing wakes it.
constexpr int k_regard_ms = 250;
// How long a reply that has not ended its line may pause before it counts
// as whole: a loaded host can open gaps longer than the gathering gap.
constexpr quint32 k_finDeLigne_ms = 100;
// What is kept of the bytes received while commands are owed.
constexpr qsizetype k_receptionMax = 64 * 1024;

// The trimmed lines of what was received, blank ones left out.
QList<QByteArray> lignes(const QByteArray &octets)
{
    QList<QByteArray> resultat;
    for (const QByteArray &ligne : octets.split('\n')) {
        const QByteArray l = rogner(ligne);
        if (!l.isEmpty())
            resultat.append(l);
    }
    return resultat;
}

bool reponseSrq(const QByteArray &ligne)
{
    return ligne == "0" || ligne == "1";
}

} // namespace

// Every receive event since the last emptying, in order: a receive event
// replaces the reply buffer, and two may come before this thread looks.
// Filled on the port thread, as the event is published.
class Reception : public QObject
{
public:
    explicit Reception(LiaisonSerie &rs232)
    {
        connect(
            &rs232, &LiaisonSerie::reponseRecue, this,
            [this, &rs232] {
                const QByteArray octets = rs232.lireReponse();
                const std::lock_guard verrou(m_verrou);
                m_octets.append(octets.constData(), octets.size());
                if (m_octets.size() > k_receptionMax)
                    m_octets.remove(0, m_octets.size() - k_receptionMax);
            },
            Qt::DirectConnection);
    }

    QByteArray copie() const
    {
        const std::lock_guard verrou(m_verrou);
        return QByteArray(m_octets.constData(), m_octets.size());
    }

    QByteArray prendre()
    {
        const std::lock_guard verrou(m_verrou);
        QByteArray octets(m_octets.constData(), m_octets.size());
        m_octets.clear();
        return octets;
    }

    void vider()
    {
        const std::lock_guard verrou(m_verrou);
        m_octets.clear();
    }

private:
    mutable std::mutex m_verrou;
    QByteArray m_octets;
};

PiloteCarte::PiloteCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange,
                         Attribution attribution)
    : m_rs232(rs232)
    , m_etat(etat)
    , m_echange(echange)
    , m_attribution(attribution)
{
    if (stricte())
        m_reception = std::make_unique<Reception>(rs232);
}

PiloteCarte::~PiloteCarte() = default;

quint32 PiloteCarte::attenteInstrument() const
{
    if (m_attente_ms > 0)
        return m_attente_ms;
    return (m_etat.delai_ms > 0 ? m_etat.delai_ms : k_delaiMax_ms) + k_marge_ms;
}

QList<Resultat> PiloteCarte::prendreTardifs()
{
    return std::exchange(m_tardifs, {});
}

Resultat PiloteCarte::perte(const QByteArray &commande) const
{
    Resultat r{Issue::LiaisonPerdue, {}, QStringLiteral("le périphérique a disparu"), {}, {}};
    r.commande = rogner(commande);
    return r;
}

void PiloteCarte::devoir(const QByteArray &commande, const QByteArray &adresse, bool lecture)
{
    m_suspens.append({rogner(commande), adresse, lecture});
}

bool PiloteCarte::attendreReception(quint32 limite_ms,
                                    const std::function<bool(const QByteArray &)> &complet)
{
    QDeadlineTimer echeance(qint64(limite_ms), Qt::PreciseTimer);
    DemandeDeFin &fin = DemandeDeFin::instance();
    QEventLoop boucle;
    QTimer minuteur;
    minuteur.setSingleShot(true);
    minuteur.setTimerType(Qt::PreciseTimer);
    QObject::connect(&minuteur, &QTimer::timeout, &boucle, &QEventLoop::quit);
    QObject::connect(&m_rs232, &LiaisonSerie::reponseRecue, &boucle, &QEventLoop::quit);
    QObject::connect(&m_rs232, &LiaisonSerie::liaisonPerdue, &boucle, &QEventLoop::quit);
    QObject::connect(&fin, &DemandeDeFin::finDemandee, &boucle, &QEventLoop::quit);
    for (;;) {
        if (complet(m_reception->copie()))
            return true;
        if (!m_rs232.estOuvert() || fin.demandee() || echeance.hasExpired())
            return false;
        minuteur.start(static_cast<int>(std::min<qint64>(echeance.remainingTime(), k_regard_ms)));
        if (boucle.exec() != 0)
            return false;
    }
}

// Lines received behind owed commands, before the answer to "SRQ?": an
// "Err4" goes to the command that names an instrument, a read given up
// takes its reply, and a line that is neither is an acknowledgement.
void PiloteCarte::imputer(const QList<QByteArray> &recues)
{
    qsizetype i = 0;
    qsizetype lecturesRestantes = 0;
    for (const Suspens &s : m_suspens)
        lecturesRestantes += s.lecture ? 1 : 0;
    for (const Suspens &s : m_suspens) {
        const qsizetype reste = recues.size() - i;
        if (s.lecture) {
            --lecturesRestantes;
            i += reste > 0 ? 1 : 0;
            continue;
        }
        if (reste > 0 && recues.at(i) == protocole::k_err4) {
            if (!s.adresse.isEmpty()) {
                Resultat r{Issue::Err4, protocole::k_err4, {}, s.commande, s.adresse};
                m_tardifs.append(r);
            }
            ++i;
        } else if (reste > lecturesRestantes) {
            ++i;
        }
    }
}

Resultat PiloteCarte::confirmer()
{
    if (!stricte() || m_suspens.isEmpty())
        return {};
    const Echange::Jeton jeton(m_echange);
    qsizetype lectures = 0;
    for (const Suspens &s : m_suspens)
        lectures += s.lecture ? 1 : 0;
    const quint32 delai = m_etat.delai_ms > 0 ? m_etat.delai_ms : k_delaiMax_ms;
    const quint32 limite = delai * quint32(m_suspens.size()) + k_marge_ms;
    Resultat r = ecrire(protocole::srq());
    if (!r.ok())
        return r;
    const bool repondu = attendreReception(limite, [lectures](const QByteArray &octets) {
        const QList<QByteArray> l = lignes(octets);
        return l.size() > lectures && reponseSrq(l.last());
    });
    if (!repondu) {
        if (!m_rs232.estOuvert())
            return perte(protocole::srq());
        devoir(protocole::srq(), {}, true);
        return {Issue::SansReponse, {}, {}, rogner(protocole::srq()), {}};
    }
    // The answer's line end may still be on its way: left behind, it would
    // be taken for the next read's reply.
    attendreFinDeLigne();
    QList<QByteArray> recues = lignes(m_reception->prendre());
    recues.removeLast();
    imputer(recues);
    m_suspens.clear();
    m_rs232.viderReponse();
    return {};
}

Resultat PiloteCarte::preparerLecture()
{
    const Resultat r = confirmer();
    if (!r.ok())
        return r;
    m_rs232.viderReponse();
    m_reception->vider();
    return r;
}

void PiloteCarte::oublierReception()
{
    m_reception->vider();
}

// The board ends its replies with CR LF; a reply cut short waits for the
// rest of its line, as long as bytes keep coming.
void PiloteCarte::attendreFinDeLigne()
{
    for (QByteArray recu = m_reception->copie(); !recu.endsWith('\n');
         recu = m_reception->copie()) {
        const qsizetype taille = recu.size();
        if (!attendreReception(k_finDeLigne_ms, [taille](const QByteArray &octets) {
                return octets.size() > taille;
            }))
            break;
    }
}

// Waits for the reply to the command just written; raw, the buffer emptied.
Resultat PiloteCarte::lireStricte(const QByteArray &commande, const QByteArray &adresse,
                                  quint32 limite_ms)
{
    const bool recu = attendreReception(
        limite_ms, [](const QByteArray &octets) { return !rogner(octets).isEmpty(); });
    Resultat r{Issue::Ok, {}, {}, rogner(commande), adresse};
    if (!recu) {
        if (!m_rs232.estOuvert())
            return perte(commande);
        devoir(commande, adresse, true);
        r.issue = Issue::SansReponse;
        return r;
    }
    attendreFinDeLigne();
    r.reponse = m_reception->prendre();
    m_rs232.viderReponse();
    return r;
}

Resultat PiloteCarte::courteStricte(const QByteArray &commande, quint32 limite_ms)
{
    Resultat r = preparerLecture();
    if (!r.ok())
        return r;
    r = ecrire(commande);
    if (!r.ok())
        return r;
    r = lireStricte(commande, {}, limite_ms);
    r.reponse = rogner(r.reponse);
    return r;
}

Resultat PiloteCarte::enterStricte(const QByteArray &adresse)
{
    Resultat r = preparerLecture();
    if (!r.ok())
        return r;
    const QByteArray commande = protocole::enter(adresse);
    r = ecrire(commande);
    if (!r.ok())
        return r;
    r = lireStricte(commande, adresse, attenteInstrument());
    r.reponse = rogner(r.reponse);
    if (r.ok() && r.reponse == protocole::k_err4)
        r.issue = Issue::Err4;
    return r;
}

Resultat PiloteCarte::statusStricte(const QByteArray &adresse)
{
    Resultat r = preparerLecture();
    if (!r.ok())
        return r;
    const QByteArray question = protocole::status(adresse);
    r = ecrire(question);
    if (!r.ok())
        return r;
    LiaisonSerie::attente(k_pauseStatus_ms);
    const QByteArray lecture = protocole::enter(adresse);
    r = ecrire(lecture);
    if (!r.ok())
        return r;
    r = lireStricte(lecture, adresse, attenteInstrument());
    r.reponse = rogner(r.reponse);
    if (r.ok() && r.reponse == protocole::k_err4) {
        // The board gave up on status(; it now waits as long on enter(.
        r.issue = Issue::Err4;
        r.commande = rogner(question);
        devoir(lecture, adresse, true);
    }
    return r;
}

Resultat PiloteCarte::rapport(quint32 limite_ms, int *ecartes,
                              const std::function<void()> &apresCourte)
{
    if (!stricte())
        return config();
    const Echange::Jeton jeton(m_echange);
    if (ecartes)
        *ecartes = 0;
    m_suspens.clear();
    m_rs232.viderReponse();
    m_reception->vider();
    Resultat r = ecrire(protocole::config());
    if (!r.ok())
        return r;
    const auto complet = [](const QByteArray &octets) {
        return octets.contains(protocole::k_marqueRapport);
    };
    const quint32 courte = std::min(limite_ms, LiaisonSerie::k_attenteCourte_ms);
    bool recu = attendreReception(courte, complet);
    if (!recu && m_rs232.estOuvert() && limite_ms > courte) {
        if (apresCourte)
            apresCourte();
        recu = attendreReception(limite_ms - courte, complet);
    }
    if (!recu)
        return m_rs232.estOuvert() ? Resultat{Issue::SansReponse, {}, {}, "config", {}}
                                   : perte(protocole::config());
    // The rest of the report may still be coming in behind the marker, in
    // pieces further apart than the gathering gap: wait for the end of the
    // line it stopped in, and for the time-out's line if it has not come.
    attendreFinDeLigne();
    const qsizetype taille = m_reception->copie().size();
    if (!m_reception->copie().contains(protocole::k_etiquetteTimeout) &&
        attendreReception(k_finDeLigne_ms,
                          [taille](const QByteArray &octets) { return octets.size() > taille; }))
        attendreFinDeLigne();
    m_rs232.finirRegroupement();
    QByteArray octets = m_reception->prendre();
    // Lines "Err4" ahead of it answered a command of someone before.
    for (qsizetype fin = octets.indexOf('\n'); fin >= 0; fin = octets.indexOf('\n')) {
        if (rogner(octets.left(fin)) != protocole::k_err4)
            break;
        octets.remove(0, fin + 1);
        if (ecartes)
            ++*ecartes;
    }
    m_rs232.viderReponse();
    m_reception->vider();
    r.reponse = octets;
    r.commande = "config";
    return r;
}

Resultat PiloteCarte::outputConfirme(const QByteArray &adresse, const QByteArray &texte)
{
    const Echange::Jeton jeton(m_echange);
    Resultat r = output(adresse, texte);
    if (!r.ok() || !stricte())
        return r;
    r = confirmer();
    if (!r.ok())
        return r;
    const QByteArray commande = rogner(protocole::output(adresse, texte));
    for (qsizetype i = 0; i < m_tardifs.size(); ++i) {
        if (m_tardifs.at(i).commande == commande)
            return m_tardifs.takeAt(i);
    }
    return r;
}

Resultat PiloteCarte::query(const QByteArray &adresse, const QByteArray &texte)
{
    const Echange::Jeton jeton(m_echange);
    const Resultat r = outputConfirme(adresse, texte);
    if (!r.ok())
        return r;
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
    champs.delai_ms = secondes > 0 ? static_cast<quint32>(secondes) * 1000U : 0U;
    champs.adr_carte = texteVersEntier(champs.adresse).value_or(0);
    return champs;
}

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

Resultat PiloteCarte::config()
{
    const Echange::Jeton jeton(m_echange);
    if (stricte()) {
        Resultat r = preparerLecture();
        if (!r.ok())
            return r;
        r = ecrire(protocole::config());
        return r.ok() ? lireStricte(protocole::config(), {}, LiaisonSerie::k_attenteCourte_ms) : r;
    }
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

Resultat PiloteCarte::reglage(const QByteArray &commande, const QByteArray &refus, Issue issueRefus)
{
    Resultat r;
    if (stricte()) {
        r = courteStricte(commande);
    } else {
        r = ecrire(commande);
        if (!r.ok())
            return r;
        r = attendre(false);
    }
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
    if (stricte()) {
        const Resultat prete = preparerLecture();
        if (!prete.ok())
            return prete;
    }
    Resultat r = ecrire(protocole::timeout("1"));
    if (!r.ok())
        return r;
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
        if (!premiere && portee.arreter && portee.arreter())
            break;
        if (observateur.adresseTestee)
            observateur.adresseTestee(n);
        if (std::exchange(premiere, false))
            LiaisonSerie::attente(k_pauseDebut_ms);
        m_rs232.viderReponse();
        if (n == m_etat.adr_carte) {
            compter();
            LiaisonSerie::attente(k_pauseCarte_ms);
            continue;
        }
        const QByteArray adresse = QByteArray::number(n);
        bool present = true;
        if (!sonder(protocole::output(adresse, {}), present, r))
            return r;
        if (!present && !sonder(protocole::enter(adresse), present, r))
            return r;
        if (present)
            compter();
        m_etat.presents[static_cast<std::size_t>(n)] = present;
    }
    r = ecrire(protocole::timeout(QByteArray::number(m_etat.delai_ms / 1000)));
    if (!r.ok())
        return r;
    LiaisonSerie::attente(k_pauseRestauration_ms);
    // The board's answer is dropped whole, even when a bridge is still
    // handing it over; what is left of it would pass for the next reply.
    m_rs232.finirRegroupement();
    m_rs232.viderReponse();
    if (m_reception)
        m_reception->vider();
    if (m_etat.adr_carte >= 0 && m_etat.adr_carte < EtatCarte::k_adresses)
        m_etat.presents[static_cast<std::size_t>(m_etat.adr_carte)] = true;
    return r;
}

Resultat PiloteCarte::output(const QByteArray &adresse, const QByteArray &texte)
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::output(adresse, texte), adresse);
}

Resultat PiloteCarte::ecrireDue(const QByteArray &commande, const QByteArray &adresse)
{
    if (!stricte())
        return ecrire(commande);
    // What came before anything was owed belongs to nobody.
    if (m_suspens.isEmpty()) {
        m_rs232.viderReponse();
        m_reception->vider();
    }
    Resultat r = ecrire(commande);
    if (r.ok())
        devoir(commande, adresse);
    r.commande = rogner(commande);
    r.adresse = adresse;
    return r;
}

// The instrument's reply, with the long wait; the board's "Err4" is a failure.
Resultat PiloteCarte::lireInstrument()
{
    Resultat r = attendre(true);
    if (r.ok()) {
        if (r.reponse == delaiDepasse())
            r.issue = Issue::Err4;
        m_rs232.viderReponse();
    }
    return r;
}

Resultat PiloteCarte::enter(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    if (stricte())
        return enterStricte(adresse);
    const Resultat r = ecrire(protocole::enter(adresse));
    if (!r.ok())
        return r;
    return lireInstrument();
}

Resultat PiloteCarte::status(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    if (stricte())
        return statusStricte(adresse);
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
    return ecrireDue(protocole::local(adresse), adresse);
}

Resultat PiloteCarte::reset(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::reset(adresse), adresse);
}

Resultat PiloteCarte::clear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::clear(), {});
}

Resultat PiloteCarte::dclear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::dclear(), {});
}

Resultat PiloteCarte::relais(int numero, bool travail, const std::function<void()> &apresEcriture)
{
    const Echange::Jeton jeton(m_echange);
    if (stricte())
        return courteStricte(protocole::relais(numero, travail));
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
    if (stricte()) {
        const bool questionsSeules =
            std::all_of(m_suspens.cbegin(), m_suspens.cend(),
                        [](const Suspens &s) { return s.commande == rogner(protocole::srq()); });
        if (questionsSeules)
            m_suspens.clear();
        return courteStricte(protocole::srq(), limite_ms);
    }
    m_rs232.viderReponse();
    Resultat r = ecrire(protocole::srq());
    if (!r.ok())
        return r;
    QCoreApplication::processEvents();
    r = attendre(false);
    if (r.ok())
        m_rs232.viderReponse();
    return r;
}
