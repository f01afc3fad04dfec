/*
 * Carries out the buttons of an instrument panel: send a text, read an answer, read the status, go
 * to local and reset. Each click first passes the typed address through verif_adresse(), which
 * stores it for adresse(), then calls m_pilote and shows the outcome in aff1. The send, read and
 * status handlers hold an Echange::Jeton and stop Timer1 while they use the link. A lost link
 * leaves a handler as an ErreurLiaison exception.
 */
#include "instrument/commandes.h"

#include "carte/tools.h"
#include "instrument/validation.h"
#include "link/echange.h"
#include "link/liaison.h"
#include "link/texte.h"
#include "ui/couleurs.h"
#include "ui/plateforme.h"
#include "ui/volet.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {

// A failed write is not handled here: it reaches the default error display.
void exiger(const Resultat &r)
{
    // Only a lost link throws. Other outcomes, such as Issue::SansReponse, return to the caller,
    // which tests them itself where they matter.
    if (r.issue == Issue::LiaisonPerdue)
        throw ErreurLiaison(r.erreur);
}

} // namespace

CommandesInstrument::CommandesInstrument(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange,
                                         VueInstrument vue, QObject *parent)
    : QObject(parent)
    , m_etat(etat)
    , m_echange(echange)
    , m_pilote(rs232, etat, echange)
    , m_vue(vue)
{
}

// Must succeed before adresse() is used, since it is what sets m_adr_instrument. A refusal leaves
// the previous address in place, tells the user why and puts the focus back on the field.
bool CommandesInstrument::verif_adresse(const QString &Edit1)
{
    const VerdictAdresse verdict = examinerAdresse(Edit1, m_etat);
    if (verdict.refus == VerdictAdresse::Aucun) {
        m_adr_instrument = verdict.adresse;
        return true;
    }
    plateforme::bip();
    plateforme::message(m_vue.fenetre, messageDeRefus(verdict));
    m_vue.Edit1->setFocus();
    return false;
}

// Copies both fields as they are now, so that a handler works on fixed texts even if the user goes
// on typing.
Saisies CommandesInstrument::saisies() const
{
    return {m_vue.Edit1->text(), m_vue.Edit2->text()};
}

QByteArray CommandesInstrument::adresse() const
{
    return versOctets(m_adr_instrument);
}

void CommandesInstrument::Edit2Change()
{
    m_vue.valider->setEnabled(!m_vue.Edit2->text().isEmpty());
}

void CommandesInstrument::validerClick(const Saisies &s)
{
    if (!verif_adresse(s.Edit1)) {
        m_vue.Edit1->setFocus();
        return;
    }
    m_vue.aff1->setFocus();
    const QString &texte = s.Edit2;
    if (texte.isEmpty()) {
        plateforme::bip();
        plateforme::message(m_vue.fenetre,
                            QStringLiteral("Vous tentez d'envoyer une chaine vide !"));
        m_vue.Edit1->setFocus();
        return;
    }
    {
        // The inner block ends the token's life as soon as the write is over. If exiger() throws,
        // start() is skipped and Timer1 stays stopped, while the token is still released by
        // unwinding.
        const Echange::Jeton jeton(m_echange);
        m_vue.Timer1->stop();
        exiger(m_pilote.output(adresse(), versOctets(rogner(texte))));
        m_vue.Timer1->start();
    }
    // A query ("VAL?") asks for a reading: "Recevoir" turns green. A text that
    // starts with "?" does not count.
    if (texte.indexOf(u'?') >= 1)
        couleurs::setCouleurTexte(m_vue.enter, couleurs::vert);
}

void CommandesInstrument::enterClick(const Saisies &s)
{
    m_vue.aff1->setFocus();
    couleurs::setCouleurTexte(m_vue.enter, couleurs::marron);
    if (!verif_adresse(s.Edit1))
        return;
    const Echange::Jeton jeton(m_echange);
    m_vue.Timer1->stop();
    const Resultat r = m_pilote.enter(adresse());
    exiger(r);
    // With no answer nothing is added to the display, but Timer1 is restarted all the same.
    if (r.issue != Issue::SansReponse)
        m_vue.aff1->ajouterLigne(versTexte(r.reponse));
    m_vue.Timer1->start();
}

// Shows a hexadecimal status in both bases: "$41" becomes "41h", some spaces, then the result of
// hex_vers_bin("41") and "b" in brackets. A reply without the leading "$" is shown as it came,
// only trimmed.
QByteArray CommandesInstrument::ligneStatus(const QByteArray &reponse)
{
    if (!reponse.startsWith('$'))
        return rogner(reponse);
    const QByteArray chiffres = reponse.mid(1);
    return rogner(chiffres + "h     (" + hex_vers_bin(chiffres) + "b)");
}

void CommandesInstrument::statusClick(const Saisies &s)
{
    couleurs::setCouleurTexte(m_vue.enter, couleurs::marron);
    m_vue.aff1->setFocus();
    if (!verif_adresse(s.Edit1))
        return;
    const Echange::Jeton jeton(m_echange);
    m_vue.Timer1->stop();
    const Resultat r = m_pilote.status(adresse());
    exiger(r);
    if (r.issue != Issue::SansReponse)
        m_vue.aff1->ajouterLigne(versTexte(ligneStatus(r.reponse)));
    m_vue.Timer1->start();
}

// Shared end of the commands that display a fixed line instead of a reply. exiger() comes first,
// so a lost link throws before any "Ok" is shown.
void CommandesInstrument::sansTerminateur(const Resultat &ecrit, const QString &ligne)
{
    exiger(ecrit);
    m_vue.aff1->setFocus();
    m_vue.aff1->ajouterLigne(ligne);
}

void CommandesInstrument::localClick(const Saisies &s)
{
    if (!verif_adresse(s.Edit1))
        return;
    // Passes the typed text, trimmed, rather than adresse(); verif_adresse() has accepted that
    // same text just before.
    sansTerminateur(m_pilote.local(versOctets(rogner(s.Edit1))), QStringLiteral("Local Ok"));
}

void CommandesInstrument::ResetClick(const Saisies &s)
{
    if (!verif_adresse(s.Edit1))
        return;
    sansTerminateur(m_pilote.reset(versOctets(rogner(s.Edit1))), QStringLiteral("Reset Ok"));
}
