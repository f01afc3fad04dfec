/*
 * Turns the panel's commands and a polling timer into exchanges with the board, and shows the
 * outcome in the text pane, the captions and the lamp. A command that waits for an answer holds a
 * Jeton on the shared Echange, and the poll skips its turn while that guard is taken. The scan,
 * report, address and time-out commands also stop Timer1 and restart it at their end. A lost link
 * is handled in two ways: the scan and the poll show the message and ask for the end of the
 * application, while the other commands throw through exiger().
 */
#include "bus/commandes.h"

#include "bus/balayage.h"
#include "bus/saisie.h"
#include "link/echange.h"
#include "link/fin.h"
#include "link/liaison.h"
#include "link/texte.h"
#include "ui/couleurs.h"
#include "ui/plateforme.h"
#include "ui/volet.h"
#include "ui/voyant.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

const QString CommandesBus::k_liaisonPerdue =
    QStringLiteral("La communication a été perdue, vous devrez relancer le programme");

namespace {

const QString k_finDeLigne = QStringLiteral("\n\r");

// A failed write is not handled here: it reaches the default error display.
void exiger(const Resultat &r)
{
    // Only a lost link throws; the other issues are left to the caller. The throw skips the
    // Timer1->start() at the end of a command, so the poll stays stopped.
    if (r.issue == Issue::LiaisonPerdue)
        throw ErreurLiaison(r.erreur);
}

QString pasUnEntier(const QString &texte)
{
    return QStringLiteral("'%1' is not a valid integer value").arg(texte);
}

} // namespace

// The VueBus is copied but its widgets are not owned: they must outlive this object, and apart
// from aff_port none is tested for null. No signal is connected here.
CommandesBus::CommandesBus(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange, VueBus vue,
                           QObject *parent)
    : QObject(parent)
    , m_rs232(rs232)
    , m_etat(etat)
    , m_echange(echange)
    , m_pilote(rs232, etat, echange)
    , m_vue(vue)
{
}

void CommandesBus::recherche_adresses()
{
    const Echange::Jeton jeton(m_echange);
    m_vue.Timer1->stop();
    plateforme::curseurAttente(true);
    bool perdue = false;
    {
        TForm3 Form3(m_rs232, m_etat, m_echange, m_vue.aff2, m_vue.fenetre);
        plateforme::executerModal(Form3);
        // The outcome is copied out because the block destroys the dialog before the focus moves
        // and before any message box opens.
        perdue = Form3.liaison_perdue;
    }
    m_vue.aff2->setFocus();
    plateforme::curseurAttente(false);
    m_vue.Edit1->setFocus();
    if (perdue) {
        direLiaisonPerdue();
        plateforme::message(m_vue.fenetre, k_liaisonPerdue);
        DemandeDeFin::instance().demander();
        return;
    }
    m_vue.Timer1->start();
}

void CommandesBus::configClick()
{
    m_vue.aff2->setFocus();
    const Echange::Jeton jeton(m_echange);
    m_vue.Timer1->stop();
    const Resultat r = m_pilote.config();
    exiger(r);
    if (r.ok()) {
        QByteArray rapport = r.reponse;
        // With the CRs gone, a report such as "a\r\nb" goes to the pane as one entry broken by LF
        // alone.
        rapport.replace('\r', QByteArray());
        m_vue.aff2->ajouterLigne(versTexte(rogner(rapport)));
    }
    m_vue.Timer1->start();
}

QString CommandesBus::demanderValeur(const QString &titre, const QString &invite)
{
    TForm2 &Form2 = *m_vue.Form2;
    // The dialog reads these three fields when it is shown, so they must be set before it runs.
    Form2.titre_saisie = titre;
    Form2.longueur_saisie = 2;
    Form2.invite_saisie = invite;
    // Form2 is reused and valeur_saisie outlives a run: without this, a dialog that ended other
    // than by Accepted could hand back the value typed the time before.
    if (plateforme::executerModal(Form2) != QDialog::Accepted)
        Form2.valeur_saisie.clear();
    return Form2.valeur_saisie;
}

void CommandesBus::BitBtn4Click()
{
    m_vue.aff2->setFocus();
    const QString valeur = demanderValeur(QStringLiteral("Adresse contrôleur"),
                                          QStringLiteral("Entrez la nouvelle adresse"));
    if (valeur.isEmpty())
        return;
    // Taken only once a value is in hand: the poll goes on while the dialog is open, and an empty
    // entry returns without touching the guard or the timer.
    const Echange::Jeton jeton(m_echange);
    m_vue.Timer1->stop();
    const Resultat r = m_pilote.controller(versOctets(valeur));
    exiger(r);
    if (r.issue != Issue::SansReponse) {
        if (r.issue == Issue::Err6) {
            m_vue.aff2->ajouterLigne(QStringLiteral("Erreur d'adresse contrôleur") + k_finDeLigne);
        } else {
            m_vue.aff2->ajouterLigne(versTexte(r.reponse));
            m_vue.ad->setText(QStringLiteral("Adresse: ") + valeur);
            // The board took a value that is no number: the tool keeps the
            // address it knows (the core did not change it), and says why.
            if (texteVersEntier(valeur)) {
                plateforme::bip();
                plateforme::message(
                    m_vue.fenetre,
                    QStringLiteral("Si la communication avec les appareils ne fonctionne pas, "
                                   "quittez le \n\rprogramme, débranchez et rebranchez la carte, "
                                   "et relancez le programme."));
            } else {
                plateforme::afficherErreur(pasUnEntier(valeur));
            }
        }
    }
    m_rs232.viderReponse();
    m_vue.Timer1->start();
}

void CommandesBus::BitBtn5Click()
{
    m_vue.aff2->setFocus();
    const QString valeur = demanderValeur(QStringLiteral("Changer le timeout"),
                                          QStringLiteral("Entrez la nouvelle valeur"));
    if (valeur.isEmpty())
        return;
    const Echange::Jeton jeton(m_echange);
    m_vue.Timer1->stop();
    const Resultat r = m_pilote.timeout(versOctets(valeur));
    exiger(r);
    if (r.issue != Issue::SansReponse) {
        if (r.issue == Issue::Err5) {
            m_vue.aff2->ajouterLigne(QStringLiteral("La valeur doit être entre comprise 1 et 60") +
                                     k_finDeLigne);
        } else {
            m_vue.aff2->ajouterLigne(versTexte(r.reponse));
            // A negative time-out would wrap to a wait of weeks: the core
            // kept the wait it had, which the caption shows and the operator
            // is told.
            const auto secondes = texteVersEntier(valeur);
            // With "-5" typed and delai_ms at 10000, the caption reads 10 S; "5" gives 5 S, and
            // text that is no number is shown as typed, followed by the error.
            const QString enVigueur =
                secondes && *secondes < 0 ? QString::number(m_etat.delai_ms / 1000) : valeur;
            m_vue.tim->setText(QStringLiteral("Délai de réponse:") + enVigueur +
                               QStringLiteral(" S"));
            if (!secondes) {
                plateforme::afficherErreur(pasUnEntier(valeur));
            } else if (*secondes < 0) {
                plateforme::afficherErreur(
                    QStringLiteral("La carte a accepté « %1 », mais un délai négatif n'a pas de "
                                   "sens : l'attente des réponses reste de %2 s")
                        .arg(valeur)
                        .arg(m_etat.delai_ms / 1000));
            }
        }
    }
    m_rs232.viderReponse();
    m_vue.Timer1->start();
}

// The write has already been done when this runs. The line tells that it went through, not that
// the board or an instrument confirmed anything.
void CommandesBus::sansReponse(const Resultat &ecrit, const QString &ligne)
{
    exiger(ecrit);
    m_vue.aff2->setFocus();
    m_vue.aff2->ajouterLigne(ligne);
}

void CommandesBus::ifcClick()
{
    sansReponse(m_pilote.clear(), QStringLiteral("IFC Ok"));
}

void CommandesBus::dclClick()
{
    sansReponse(m_pilote.dclear(), QStringLiteral("DCL Ok"));
}

void CommandesBus::relais(int numero, bool travail)
{
    // Timer1 is left running here: a tick that falls within the exchange finds the guard taken and
    // returns.
    const Echange::Jeton jeton(m_echange);
    const Resultat r = m_pilote.relais(numero, travail, [this] { m_vue.aff2->setFocus(); });
    exiger(r);
    if (r.issue == Issue::SansReponse) {
        m_vue.aff2->ajouterLigne(QStringLiteral("Pas de réponse..."));
        return;
    }
    const QByteArray &reponse = r.reponse;
    const QString relaisN = QStringLiteral("Le relais N°%1 est au ").arg(numero);
    if (reponse == "1")
        m_vue.aff2->ajouterLigne(relaisN + QStringLiteral("travail"));
    else if (reponse == "0")
        m_vue.aff2->ajouterLigne(relaisN + QStringLiteral("repos"));
}

// The status line behind the box no longer says the board is connected.
void CommandesBus::direLiaisonPerdue()
{
    if (!m_vue.aff_port)
        return;
    couleurs::setCouleurTexte(m_vue.aff_port, couleurs::rouge);
    m_vue.aff_port->setText(QStringLiteral("La communication avec la carte a été perdue"));
    m_vue.aff_port->show();
}

void CommandesBus::Timer1Timer()
{
    // Another command may handle events while it waits, which lets this timer tick in the middle
    // of its exchange; a "SRQ?" sent then could mix the two answers.
    if (m_echange.occupe())
        return;
    const Echange::Jeton jeton(m_echange);
    const Resultat r = m_pilote.srq();
    if (r.issue == Issue::LiaisonPerdue) {
        plateforme::bip();
        // Stopped before events are handled and the box opens, since both would let it tick again.
        m_vue.Timer1->stop();
        direLiaisonPerdue();
        plateforme::traiterEvenements();
        plateforme::message(m_vue.fenetre, k_liaisonPerdue);
        DemandeDeFin::instance().demander();
        return;
    }
    // A silent board leaves the lamp as it was, and so does a reply other than "0" or "1".
    if (r.issue == Issue::SansReponse)
        return;
    const QByteArray &reponse = r.reponse;
    if (reponse == "0") {
        m_vue.led->setCouleur(couleurs::grisMoyen);
        couleurs::setCouleurTexte(m_vue.status, couleurs::marron);
    } else if (reponse == "1") {
        m_vue.led->setCouleur(couleurs::rouge);
        couleurs::setCouleurTexte(m_vue.status, couleurs::vert);
    }
}
