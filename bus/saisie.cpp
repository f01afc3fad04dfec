/*
 * Asks the operator for one short value, in a dialog that can be run again with another title,
 * prompt and length. Each showing goes through FormActivate(), which copies the caller's public
 * fields into the widgets and empties the entry. The answer comes back in valeur_saisie, which is
 * empty after a cancel and after a validation without text.
 */
#include "bus/saisie.h"

#include "link/fin.h"
#include "link/texte.h"
#include "ui/centrage.h"
#include "ui/filtre.h"
#include "ui/plateforme.h"
#include "ui/polices.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// The title, prompt and length set here last until the first showing, when FormActivate() replaces
// them.
TForm2::TForm2(QWidget *principale)
    : QDialog(principale, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , m_principale(principale)
    , m_StaticText1(new QLabel(QStringLiteral("Entrez la nouvelle adresse (0 à 30)"), this))
    , m_Edit1(new QLineEdit(QStringLiteral("0"), this))
    , m_valider(new QPushButton(QStringLiteral("Valider"), this))
    , m_Annuler(new QPushButton(QStringLiteral("Annuler"), this))
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Adresse contrôleur"));
    setFixedSize(192, 89);
    setFont(polices::base());
    m_StaticText1->setObjectName(QStringLiteral("StaticText1"));
    m_StaticText1->setGeometry(8, 8, 177, 17);
    m_StaticText1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_StaticText1->setAlignment(Qt::AlignCenter);
    m_Edit1->setObjectName(QStringLiteral("Edit1"));
    m_Edit1->setGeometry(72, 32, 33, 21);
    m_Edit1->setMaxLength(2);
    m_Edit1->setAccessibleName(QStringLiteral("Valeur"));
    m_valider->setObjectName(QStringLiteral("valider"));
    m_valider->setGeometry(8, 64, 81, 17);
    // Enter presses the focused button, and valider from anywhere else:
    // Enter on "Annuler" cancels.
    m_valider->setDefault(true);
    m_Annuler->setObjectName(QStringLiteral("Annuler"));
    m_Annuler->setGeometry(104, 64, 81, 17);
    m_Annuler->setAutoDefault(true);
    // The length is given as a function, so the filter can ask for longueur_saisie as it stands
    // now, not as it was at construction.
    new FiltreChiffres(m_Edit1, [this] { return longueur_saisie; });
    connect(m_valider, &QPushButton::clicked, this, &TForm2::validerClick);
    connect(m_Annuler, &QPushButton::clicked, this, &TForm2::AnnulerClick);
    centrerDialogue(this, m_principale);
}

void TForm2::showEvent(QShowEvent *evenement)
{
    QDialog::showEvent(evenement);
    FormActivate();
}

void TForm2::FormActivate()
{
    setWindowTitle(titre_saisie);
    m_Edit1->clear();
    m_Edit1->setFocus();
    m_Edit1->setMaxLength(longueur_saisie);
    m_StaticText1->setText(invite_saisie);
    // Centred again at each showing, since the main window may have moved in between.
    centrerDialogue(this, m_principale);
}

void TForm2::validerClick()
{
    setResult(QDialog::Accepted);
    hide();
    plateforme::traiterEvenements();
    const QString texte = rogner(m_Edit1->text());
    if (texte.isEmpty()) {
        plateforme::bip();
        plateforme::message(m_principale, QStringLiteral("Aucune valeur n'a été entrée"));
        valeur_saisie.clear();
    } else {
        valeur_saisie = texte;
    }
    // An empty entry ends as Accepted too, so the caller must test valeur_saisie and not just the
    // result.
    done(QDialog::Accepted);
}

void TForm2::AnnulerClick()
{
    // Removes the value of an earlier run, which the caller could otherwise read as the answer to
    // this one.
    valeur_saisie.clear();
    done(QDialog::Rejected);
}

void TForm2::keyPressEvent(QKeyEvent *evenement)
{
    // "Annuler" is not bound to Escape.
    if (evenement->key() == Qt::Key_Escape) {
        // Passed on to QDialog, Escape would reject the dialog.
        evenement->accept();
        return;
    }
    QDialog::keyPressEvent(evenement);
}

// When the close is let through, QDialog's handler rejects the dialog, so a caller that checks for
// Accepted treats it as a cancel.
void TForm2::closeEvent(QCloseEvent *evenement)
{
    // No close box; only the end of the application closes it from outside.
    if (DemandeDeFin::instance().demandee())
        QDialog::closeEvent(evenement);
    else
        evenement->ignore();
}
