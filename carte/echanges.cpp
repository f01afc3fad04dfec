// The exchanges the session offers, each one command or a few, read by its
// shape behind the fence (see SessionCarte).

#include "carte/session.h"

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
    if (const Resultat r = preparer(); !r.ok())
        return lectureEchouee(r);
    quint64 numero = 0;
    if (const Resultat r =
            ecrireDue(protocole::enter(adresse), adresse, Du::Genre::Reponse, &numero);
        !r.ok())
        return lectureEchouee(r);
    if (const Resultat r = solder(a, numero); !r.ok())
        return lectureEchouee(r);
    return lireDue(numero, options, a, attenteInstrument());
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
    Resultat r = ecrireDue(protocole::status(adresse), adresse, Du::Genre::Eventuel);
    if (!r.ok())
        return r;
    LiaisonSerie::attente(k_pauseStatus_ms);
    quint64 numero = 0;
    r = preparer();
    if (r.ok())
        r = ecrireDue(protocole::enter(adresse), adresse, Du::Genre::Reponse, &numero);
    if (r.ok())
        r = solder(a, numero);
    if (!r.ok())
        return r;
    // The board gave up on status(; it now waits as long on enter(.
    if (auto echoue = prendreTardif(question))
        return *echoue;
    // A serial poll's byte is no message: no second one follows it.
    const bool suspect = m_suspect;
    const quint64 comptees = m_comptees;
    const Lecture l = lireDue(numero, {}, a, attenteInstrument());
    if (l.ok() && m_comptees == comptees)
        m_suspect = suspect;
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
        Resultat r = m_suspect ? preparer() : ecrireDue(commande, {}, Du::Genre::Sentinelle);
        if (r.ok()) {
            m_ligneSrq.clear();
            r = solder(a, 0);
        }
        if (r.ok())
            r.reponse = m_ligneSrq;
        r.commande = rogner(commande);
        return r;
    }
    Resultat r = preparer();
    quint64 numero = 0;
    if (r.ok())
        r = ecrireDue(commande, {}, Du::Genre::Reponse, &numero);
    if (r.ok())
        r = solder(a, numero);
    if (!r.ok())
        return r;
    const Lecture l = lireDue(numero, {}, a, limite_ms);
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
    Attente a;
    if (ecartes)
        *ecartes = 0;
    if (!m_dus.isEmpty() && (!preparer().ok() || !solder(a, 0).ok()))
        m_dus.clear();
    Resultat r = ecrire(QByteArrayList{protocole::config(), protocole::srq()});
    if (!r.ok())
        return r;
    const quint32 courte = std::min(limite_ms, LiaisonSerie::k_attenteCourte_ms);
    const QDeadlineTimer premiere(qint64(courte), Qt::PreciseTimer);
    const QDeadlineTimer longue(qint64(limite_ms), Qt::PreciseTimer);
    bool patient = false;
    bool debut = false;
    bool fini = false;
    QByteArray rapport;
    QByteArray titre;
    for (;;) {
        QByteArray ligne;
        QByteArray brute;
        const Resultat lu = lireLigne(ligne, debut || patient ? longue : premiere, a, &brute);
        if (lu.issue == Issue::SansReponse && !debut && !patient && limite_ms > courte) {
            patient = true;
            if (apresCourte)
                apresCourte();
            continue;
        }
        if (!lu.ok()) {
            r = lu;
            break;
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
        if (!debut && !partieDeBarriere(ligne)) {
            // A line of the board's own before its address line, its title,
            // is part of the report; anything else before it is not.
            if (!titre.isEmpty())
                inattendue(rogner(titre));
            titre.clear();
            if (!etat && protocole::titreDeRapport(ligne))
                titre = brute;
            else
                inattendue(ligne);
            continue;
        }
        if (!debut && !titre.isEmpty())
            rapport += titre + "\r\n";
        debut = true;
        rapport += brute + "\r\n";
    }
    if (!debut && !titre.isEmpty())
        inattendue(rogner(titre));
    r.commande = "config";
    if (r.issue == Issue::LiaisonPerdue)
        return r;
    if (fini) {
        m_suspect = false;
        retenirRapport(rapport);
    }
    if (!fini) {
        // The answer to "SRQ?" may still come: it is owed.
        devoir(protocole::srq(), {}, Du::Genre::Reponse);
        if (!protocole::rapportEntier(rapport))
            return {Issue::SansReponse, rapport, {}, "config", {}};
    }
    return {Issue::Ok, rapport, {}, "config", {}};
}

// One probe: present becomes false when the address neither listened nor
// talked. Returns false, with the failure in echec, when the link went.
bool SessionCarte::sonder(int n, bool &present, Resultat &echec)
{
    const QByteArray adresse = QByteArray::number(n);
    present = true;
    echec = sortieConfirmee(adresse, {});
    if (echec.issue == Issue::LiaisonPerdue)
        return false;
    if (echec.issue != Issue::Err4)
        return true;
    const Lecture l = lire(adresse);
    if (l.issue == Issue::LiaisonPerdue) {
        echec = {l.issue, {}, l.erreur, rogner(protocole::enter(adresse)), adresse};
        return false;
    }
    present = l.issue != Issue::Err4;
    return true;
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
    if (const Resultat r = debutBalayage(); r.issue == Issue::LiaisonPerdue)
        return r;
    const bool connu = m_delaiAvantBalayage > 0;
    int trouvees = 0;
    bool premiere = true;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (!portee.adresses.isEmpty() && !portee.adresses.contains(n))
            continue;
        if (!std::exchange(premiere, false) && portee.arreter && portee.arreter())
            break;
        if (observateur.adresseTestee)
            observateur.adresseTestee(n);
        bool present = true;
        if (const Resultat r = sonde(n, present); !r.ok()) {
            m_balayageOuvert = false;
            m_delaiForce_ms = 0;
            return r;
        }
        if (present && observateur.trouvees)
            observateur.trouvees(++trouvees);
    }
    if (m_etat.adr_carte >= 0 && m_etat.adr_carte < EtatCarte::k_adresses)
        m_etat.presents[static_cast<std::size_t>(m_etat.adr_carte)] = true;
    const Resultat r = finBalayage();
    return connu ? r : Resultat{};
}
