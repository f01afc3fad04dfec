#include "carte/pilote.h"

#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QCoreApplication>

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

} // namespace

PiloteCarte::PiloteCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange)
    : m_rs232(rs232)
    , m_etat(etat)
    , m_echange(echange)
{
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
        return {Issue::LiaisonPerdue, {}, QString::fromUtf8(erreur.what())};
    }
}

// Waits, then takes the trimmed reply; the buffer is left as it is.
Resultat PiloteCarte::attendre(bool longue)
{
    if (!m_rs232.attend_reponse(longue)) {
        return {Issue::SansReponse, {}, {}};
    }
    const QByteArray brute = m_rs232.lireReponse();
    return {Issue::Ok, rogner(brute), {}};
}

Resultat PiloteCarte::config()
{
    const Echange::Jeton jeton(m_echange);
    m_rs232.viderReponse();
    Resultat r = ecrire(protocole::config());
    if (!r.ok())
        return r;
    if (!m_rs232.attend_reponse(false))
        return {Issue::SansReponse, {}, {}};
    r.reponse = m_rs232.lireReponse();
    m_rs232.viderReponse();
    return r;
}

Resultat PiloteCarte::reglage(const QByteArray &commande, const QByteArray &refus, Issue issueRefus)
{
    Resultat r = ecrire(commande);
    if (!r.ok())
        return r;
    r = attendre(false);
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

Resultat PiloteCarte::balayage(const ObservateurBalayage &observateur)
{
    const Echange::Jeton jeton(m_echange);
    Resultat r = ecrire(protocole::timeout("1"));
    if (!r.ok())
        return r;
    int trouvees = 0;
    const auto compter = [&] {
        ++trouvees;
        if (observateur.trouvees)
            observateur.trouvees(trouvees);
    };
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (observateur.adresseTestee)
            observateur.adresseTestee(n);
        if (n == 0)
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
    if (m_etat.adr_carte >= 0 && m_etat.adr_carte < EtatCarte::k_adresses)
        m_etat.presents[static_cast<std::size_t>(m_etat.adr_carte)] = true;
    return r;
}

Resultat PiloteCarte::output(const QByteArray &adresse, const QByteArray &texte)
{
    const Echange::Jeton jeton(m_echange);
    return ecrire(protocole::output(adresse, texte));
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
    const Resultat r = ecrire(protocole::enter(adresse));
    if (!r.ok())
        return r;
    return lireInstrument();
}

Resultat PiloteCarte::status(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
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
    return ecrire(protocole::local(adresse));
}

Resultat PiloteCarte::reset(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    return ecrire(protocole::reset(adresse));
}

Resultat PiloteCarte::clear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrire(protocole::clear());
}

Resultat PiloteCarte::dclear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrire(protocole::dclear());
}

Resultat PiloteCarte::relais(int numero, bool travail, const std::function<void()> &apresEcriture)
{
    const Echange::Jeton jeton(m_echange);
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

Resultat PiloteCarte::srq()
{
    const Echange::Jeton jeton(m_echange);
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
