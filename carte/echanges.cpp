// The exchanges the session offers, each one command or a few, read by its
// shape behind the fence (see SessionCarte).

#include "carte/session.h"

#include "carte/contrat.h"
#include "carte/forme.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QScopedValueRollback>

#include <algorithm>

namespace {

// The pause the board is given between "status(" and "enter(".
constexpr quint32 k_pauseStatus_ms = 100;

} // namespace

// --- the exchanges -------------------------------------------------------------

Resultat SessionCarte::sortie(const QByteArray &adresse, const QByteArray &texte)
{
    const Echange::Jeton jeton(m_echange);
    Resultat r = ecrireDue(protocole::output(adresse, texte), adresse, Du::Genre::Eventuel);
    if (!r.ok())
        m_echange.noterEchec();
    return r;
}

Resultat SessionCarte::local(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::local(adresse), adresse, Du::Genre::Eventuel);
}

Resultat SessionCarte::reset(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::reset(adresse), adresse, Du::Genre::Eventuel);
}

Resultat SessionCarte::clear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::clear(), {}, Du::Genre::Eventuel);
}

Resultat SessionCarte::dclear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::dclear(), {}, Du::Genre::Eventuel);
}

Resultat SessionCarte::confirmer(const Attente &attente)
{
    if (m_dus.isEmpty())
        return {};
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    Attente a = attente;
    if (const Resultat r = preparer(); !r.ok())
        return r;
    return solder(a, 0);
}

Resultat SessionCarte::sortieConfirmee(const QByteArray &adresse, const QByteArray &texte,
                                       const Attente &attente)
{
    const Echange::Jeton jeton(m_echange);
    Resultat r = sortie(adresse, texte);
    if (!r.ok())
        return r;
    const QByteArray commande = r.commande;
    r = confirmer(attente);
    if (!r.ok())
        return r;
    return prendreTardif(commande).value_or(Resultat{Issue::Ok, {}, {}, commande, adresse});
}

// A failed read is counted against the face of the client it served.
Lecture SessionCarte::lire(const QByteArray &adresse, const OptionsLecture &options,
                           const Attente &attente)
{
    Lecture l = lireCompte(adresse, options, attente);
    // A scan's probes find empty addresses: no failure of anyone's.
    if (!l.ok() && !m_balayage && !m_balayageOuvert)
        m_echange.noterEchec();
    return l;
}

Resultat SessionCarte::status(const QByteArray &adresse, const Attente &attente, bool garder)
{
    Resultat r = statusCompte(adresse, attente, garder);
    if (!r.ok())
        m_echange.noterEchec();
    return r;
}

Lecture SessionCarte::lireCompte(const QByteArray &adresse, const OptionsLecture &options,
                                 const Attente &attente)
{
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    Attente a = attente;
    return lectureEnCloture(protocole::enter(adresse), adresse, options, a, attenteInstrument());
}

// A read and its fence in one burst: what is owed settled first, then the
// reply by its shape, then the "SRQ?" written behind it, whose answer must
// be the very next line (see cloturer).
Lecture SessionCarte::lectureEnCloture(const QByteArray &commande, const QByteArray &adresse,
                                       const OptionsLecture &options, Attente &attente,
                                       quint32 premier_ms)
{
    QList<AEcrire> liste = avantLecture();
    liste.append({commande, adresse, Du::Genre::Reponse});
    quint64 numero = 0;
    if (const Resultat r = ecrireDues(liste, &numero); !r.ok())
        return lectureEchouee(r);
    if (const Resultat r = solder(attente, numero); !r.ok())
        return lectureEchouee(r);
    const quint64 redemarrages = m_redemarrages;
    const Lecture l = lireDue(numero, options, attente, premier_ms);
    if (du(numero) || l.issue == Issue::LiaisonPerdue || l.issue == Issue::Abandon)
        return l; // given up: the reply stays owed
    if (m_redemarrages != redemarrages)
        return l; // the board restarted: the read failed as such, nothing is owed
    // The fence goes out once the reply is whole, so that its answer can
    // never be read as a part of it (an indefinite block takes any byte).
    if (const Resultat r = ecrireDues({{protocole::srq(), {}, Du::Genre::Cloture}}); !r.ok())
        return lectureEchouee(r);
    return cloturer(l, attente);
}

Resultat SessionCarte::statusCompte(const QByteArray &adresse, const Attente &attente, bool garder)
{
    const Echange::Jeton jeton(m_echange);
    const int n = rogner(adresse).toInt();
    const QByteArray question = rogner(protocole::status(adresse));
    if (!garder && m_octets.contains(n)) {
        const quint8 octet = m_octets.take(n);
        return {Issue::Ok, '$' + QByteArray::number(octet, 16).toUpper(), {}, question, adresse};
    }
    m_abandon = false;
    Attente a = attente;
    Resultat r = preparer();
    if (r.ok())
        r = ecrireDue(protocole::status(adresse), adresse, Du::Genre::Eventuel);
    if (!r.ok())
        return r;
    LiaisonSerie::attente(k_pauseStatus_ms);
    const QScopedValueRollback dansStatus(m_dansStatus, true);
    const Lecture l =
        lectureEnCloture(protocole::enter(adresse), adresse, {}, a, attenteInstrument());
    // The board gave up on status(; it then waits as long on enter(.
    if (auto echoue = prendreTardif(question))
        return *echoue;
    r = {l.issue, rogner(l.octets), l.erreur, rogner(protocole::enter(adresse)), adresse};
    if (!r.ok())
        return r;
    const auto octet = r.reponse.startsWith('$') ? texteVersEntier(r.reponse) : std::nullopt;
    if (garder && octet && *octet >= 0 && *octet <= 255 && (*octet & 0x40))
        m_octets.insert(n, quint8(*octet));
    return r;
}

Resultat SessionCarte::ligne(const QByteArray &commande, quint32 limite_ms, const Attente &attente)
{
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    Attente a = attente;
    if (commande == protocole::srq()) {
        // The question that settles the books is the one asked: its answer
        // is the line's state.
        QList<AEcrire> liste = avantLecture();
        if (liste.isEmpty())
            liste.append({commande, {}, Du::Genre::Sentinelle});
        Resultat r = ecrireDues(liste);
        if (r.ok()) {
            m_ligneSrq.clear();
            r = solder(a, 0);
        }
        if (r.ok())
            r.reponse = m_ligneSrq;
        r.commande = rogner(commande);
        return r;
    }
    QList<AEcrire> liste = avantLecture();
    liste.append({commande, {}, Du::Genre::Reponse});
    quint64 numero = 0;
    Resultat r = ecrireDues(liste, &numero);
    if (r.ok())
        r = solder(a, numero);
    if (!r.ok())
        return r;
    const Lecture l = lireDue(numero, {}, a, limite_ms);
    if (l.ok() && contrat::forme(rogner(l.octets), m_lignesRapport) == contrat::Forme::Rapport)
        return redemarrage(rogner(l.octets), commande, a);
    return {l.issue == Issue::Err4 ? Issue::Ok : l.issue,
            rogner(l.octets),
            l.erreur,
            rogner(commande),
            {}};
}

Resultat SessionCarte::rapport(quint32 limite_ms, int *ecartes,
                               const std::function<void()> &apresCourte)
{
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    if (ecartes)
        *ecartes = 0;
    Attente a;
    if (!m_dus.isEmpty() && (!preparer().ok() || !solder(a, 0).ok()))
        m_dus.clear();
    Resultat r = lireRapport(limite_ms, ecartes, apresCourte);
    // A report that lost its address line on the way (noise after a replug),
    // or came with a foreign line in it, is asked for once more: the board
    // answered, it is there.
    if (r.ok() && !r.reponse.contains(protocole::k_marqueRapport) &&
        protocole::partieDeRapport(r.reponse)) {
        journal::remarque(QStringLiteral("rapport sans sa ligne d'adresse : demandé à nouveau"));
        r = lireRapport(limite_ms, nullptr, {});
    } else if (r.issue == Issue::Tronquee) {
        journal::remarque(QStringLiteral("rapport mêlé d'une ligne étrangère : demandé à nouveau"));
        r = lireRapport(limite_ms, nullptr, {});
    }
    return r;
}

Resultat SessionCarte::lireRapport(quint32 limite_ms, int *ecartes,
                                   const std::function<void()> &apresCourte)
{
    Attente a;
    Resultat r = ecrire(QByteArrayList{protocole::config(), protocole::srq()});
    if (!r.ok())
        return r;
    const qint64 ecrit = m_derniereEcriture;
    const quint32 courte = std::min(limite_ms, LiaisonSerie::k_attenteCourte_ms);
    const QDeadlineTimer premiere(qint64(courte), Qt::PreciseTimer);
    const QDeadlineTimer longue(qint64(limite_ms), Qt::PreciseTimer);
    QDeadlineTimer apresSrq(QDeadlineTimer::Forever);
    bool patient = false;
    bool debut = false;
    bool fini = false;
    bool mele = false; // a line that is not the report's came in its middle
    const bool dejaVu = !m_lignesRapport.isEmpty();
    bool redemarre = false; // a power-on report came besides the one asked for
    QByteArray rapport;
    QByteArray titre;
    for (;;) {
        QByteArray ligne;
        QByteArray brute;
        qint64 position = 0;
        const QDeadlineTimer borne = std::min(debut || patient ? longue : premiere, apresSrq);
        const Resultat lu = lireLigne(ligne, borne, a, &brute, &position);
        if (lu.issue == Issue::SansReponse && !debut && !patient && limite_ms > courte) {
            patient = true;
            if (apresCourte)
                apresCourte();
            continue;
        }
        if (!lu.ok()) {
            // The report is whole but its "SRQ?" answer never came clean:
            // the report stands, the next exchange goes behind a fence.
            if (lu.issue == Issue::SansReponse && protocole::rapportAcheve(rapport)) {
                m_suspect = true;
                // Not a byte after a whole report: the "SRQ?" written with
                // "config" was lost, and the report is the one the board
                // prints at power-on.
                if (dejaVu && !redemarre)
                    prendreRapportDeDemarrage(rapport);
            } else {
                r = lu;
            }
            break;
        }
        if (position < ecrit) {
            if (!debut && ligne == protocole::k_err4) {
                if (ecartes)
                    ++*ecartes;
            } else if (dejaVu && partieDeBarriere(ligne) && !orphelin(ligne, a)) {
                // A report the board printed unasked before this one was
                // asked for: it restarted.
                noterRedemarrage(ligne, a);
                redemarre = true;
            } else {
                inattendue(ligne, QStringLiteral("venue avant la demande du rapport"));
            }
            continue;
        }
        const auto etat = etatSrq(ligne);
        if (debut && etat) {
            fini = true;
            sentinelleRepondue(*etat);
            break;
        }
        if (!debut && ligne == protocole::k_err4) {
            // The answer to a command of someone before.
            if (ecartes)
                ++*ecartes;
            continue;
        }
        while (brute.endsWith('\n') || brute.endsWith('\r'))
            brute.chop(1);
        if (!partieDeBarriere(ligne)) {
            if (debut) {
                // Whole, the report's "SRQ?" answer is next: a line in its
                // place is that answer, garbled.
                if (protocole::rapportAcheve(rapport)) {
                    inattendue(ligne, QStringLiteral("à la place de la réponse à SRQ?"));
                    break;
                }
                inattendue(ligne, QStringLiteral("au milieu du rapport de la carte"));
                mele = true;
                continue;
            }
            // A line of the board's own before its address line, its title,
            // is part of the report; anything else before it is not.
            if (!titre.isEmpty())
                inattendue(rogner(titre));
            titre.clear();
            if (!etat && titrePossible(ligne))
                titre = brute;
            else
                inattendue(ligne);
            continue;
        }
        if (debut && ligne.startsWith(protocole::k_etiquetteAdresse) &&
            rapport.contains(protocole::k_etiquetteAdresse)) {
            // A second report inside the first: the board restarted. The
            // report in force is the last.
            if (!redemarre)
                prendreRapportDeDemarrage(rapport);
            redemarre = true;
            const QByteArray titreFin = m_titre.isEmpty() ? QByteArray() : m_titre + "\r\n";
            rapport = !titreFin.isEmpty() && rapport.endsWith(titreFin) ? titreFin : QByteArray();
            apresSrq = QDeadlineTimer(QDeadlineTimer::Forever);
        }
        if (!debut && !titre.isEmpty())
            rapport += titre + "\r\n";
        debut = true;
        rapport += brute + "\r\n";
        if (protocole::rapportAcheve(rapport))
            apresSrq = QDeadlineTimer(qint64(LiaisonSerie::k_attenteCourte_ms), Qt::PreciseTimer);
    }
    if (!debut && !titre.isEmpty())
        inattendue(rogner(titre));
    r.commande = "config";
    if (r.issue == Issue::LiaisonPerdue)
        return r;
    if (debut && !mele)
        retenirRapport(rapport);
    if (fini)
        m_suspect = false;
    if (!fini) {
        m_suspect = true;
        if (!protocole::rapportEntier(rapport))
            return {Issue::SansReponse, rapport, {}, "config", {}};
    }
    // A line of the report may have been that line, garbled: what is left
    // cannot be taken for the board's settings.
    if (mele) {
        m_suspect = true;
        return {Issue::Tronquee,
                rapport,
                QStringLiteral("réponse douteuse : une ligne étrangère est venue au milieu du "
                               "rapport de la carte"),
                "config",
                {}};
    }
    return {Issue::Ok, rapport, {}, "config", {}};
}

// One probe: present becomes false when the address neither listened nor
// talked. A probe is read strictly: "output(" with an empty text and the
// "SRQ?" behind it answer "Err4" (nobody listened) or an acknowledgement,
// then the line's state, and nothing else; "enter(" after "Err4" answers
// "Err4" (nobody talked) or data, then the state. Anything else is doubt:
// the address is probed again, and never counted as a listener. Returns
// false, with the failure in echec, when the link went, the board
// restarted, or doubt stayed.
bool SessionCarte::sonder(int n, bool &present, Resultat &echec)
{
    const QByteArray adresse = QByteArray::number(n);
    constexpr int k_essais = 3;
    for (int essai = 0; essai < k_essais; ++essai) {
        const quint64 redemarrages = m_redemarrages;
        present = false;
        echec = sondeEcouteur(adresse);
        if (m_redemarrages != redemarrages || echec.issue == Issue::LiaisonPerdue ||
            echec.issue == Issue::Abandon)
            return false;
        if (echec.ok()) {
            present = true;
            return true;
        }
        if (echec.issue == Issue::Err4) {
            Attente a;
            const Lecture l =
                lectureEnCloture(protocole::enter(adresse), adresse, {}, a, attenteInstrument());
            if (m_redemarrages != redemarrages || l.issue == Issue::LiaisonPerdue ||
                l.issue == Issue::Abandon) {
                echec = {l.issue, {}, l.erreur, rogner(protocole::enter(adresse)), adresse};
                return false;
            }
            if (l.issue == Issue::Err4 || l.ok()) {
                present = l.ok();
                echec = {};
                return true;
            }
        }
        journal::remarque(
            QStringLiteral("sonde de l'adresse %1 douteuse : sondée à nouveau").arg(n));
    }
    echec = {Issue::Tronquee,
             {},
             QStringLiteral("réponse douteuse : la sonde de l'adresse %1 n'a pas pu être "
                            "lue avec certitude")
                 .arg(n),
             rogner(protocole::output(adresse, {})),
             adresse};
    return false;
}

// "output(" with an empty text, then the "SRQ?" written behind it whose
// answer must close it: Ok when an instrument listened, Err4 when none did,
// Tronquee when something else came.
Resultat SessionCarte::sondeEcouteur(const QByteArray &adresse)
{
    QList<AEcrire> liste = avantLecture();
    const QByteArray commande = protocole::output(adresse, {});
    liste.append({commande, adresse, Du::Genre::Eventuel});
    liste.append({protocole::srq(), {}, Du::Genre::Cloture});
    if (const Resultat r = ecrireDues(liste); !r.ok())
        return r;
    Attente a;
    const quint64 comptees = m_comptees;
    Resultat r = solder(a, 0);
    if (r.ok() && m_comptees != comptees)
        r = douteuse(commande);
    if (!r.ok()) {
        prendreTardif(rogner(commande));
        return r;
    }
    return prendreTardif(rogner(commande)).value_or(Resultat{});
}

Resultat SessionCarte::debutBalayage()
{
    const Echange::Jeton jeton(m_echange);
    m_balayageOuvert = true;
    // A time-out that was not read is never written back.
    m_delaiAvantBalayage = m_etat.delai_ms;
    m_delaiForce_ms = 0;
    if (m_delaiAvantBalayage == 0)
        return {};
    const QScopedValueRollback balayage(m_balayage, true);
    const Resultat r = ligne(protocole::timeout("1"), LiaisonSerie::k_attenteCourte_ms);
    if (r.ok() && r.reponse != protocole::k_err5)
        m_delaiForce_ms = 1000;
    return r.issue == Issue::LiaisonPerdue ? r : Resultat{};
}

Resultat SessionCarte::sonde(int adresse, bool &present)
{
    const Echange::Jeton jeton(m_echange);
    const QScopedValueRollback balayage(m_balayage, true);
    present = true;
    if (adresse == m_etat.adr_carte)
        return {};
    Resultat r;
    if (!sonder(adresse, present, r))
        return r;
    if (adresse >= 0 && adresse < EtatCarte::k_adresses)
        m_etat.presents[static_cast<std::size_t>(adresse)] = present;
    return {};
}

Resultat SessionCarte::finBalayage()
{
    const Echange::Jeton jeton(m_echange);
    const QScopedValueRollback balayage(m_balayage, true);
    m_balayageOuvert = false;
    const quint32 delai = std::exchange(m_delaiAvantBalayage, 0);
    m_delaiForce_ms = 0;
    if (delai == 0)
        return {};
    m_etat.delai_ms = delai;
    const QByteArray restauration = protocole::timeout(QByteArray::number(delai / 1000));
    Resultat r = ligne(restauration, LiaisonSerie::k_attenteCourte_ms);
    if (r.ok() && r.reponse == protocole::k_err5)
        r.issue = Issue::Err5;
    return r;
}

Resultat SessionCarte::balayage(const ObservateurBalayage &observateur,
                                const PorteeBalayage &portee)
{
    const Echange::Jeton jeton(m_echange);
    // A board that restarts mid-scan is back at its own time-out: the scan
    // starts over, a few times at most.
    constexpr int k_reprises = 2;
    for (int reprise = 0;; ++reprise) {
        if (const Resultat r = debutBalayage(); r.issue == Issue::LiaisonPerdue)
            return r;
        const bool connu = m_delaiAvantBalayage > 0;
        const quint64 redemarrages = m_redemarrages;
        int trouvees = 0;
        bool premiere = true;
        bool recommencer = false;
        for (int n = 0; n < EtatCarte::k_adresses; ++n) {
            if (!portee.adresses.isEmpty() && !portee.adresses.contains(n))
                continue;
            if (!std::exchange(premiere, false) && portee.arreter && portee.arreter())
                break;
            if (observateur.adresseTestee)
                observateur.adresseTestee(n);
            bool present = true;
            if (const Resultat r = sonde(n, present); !r.ok()) {
                if (m_redemarrages != redemarrages && reprise < k_reprises &&
                    r.issue != Issue::LiaisonPerdue) {
                    journal::verdict(QStringLiteral("la carte a redémarré pendant le "
                                                    "balayage : il recommence"));
                    recommencer = true;
                    break;
                }
                m_balayageOuvert = false;
                m_delaiForce_ms = 0;
                return r;
            }
            if (present && observateur.trouvees)
                observateur.trouvees(++trouvees);
        }
        if (recommencer)
            continue;
        if (m_etat.adr_carte >= 0 && m_etat.adr_carte < EtatCarte::k_adresses)
            m_etat.presents[static_cast<std::size_t>(m_etat.adr_carte)] = true;
        const Resultat r = finBalayage();
        return connu ? r : Resultat{};
    }
}
