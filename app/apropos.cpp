/*
 * Builds a small borderless dialog from fixed pixel positions and closes it with reject() on a
 * typed character or a mouse press. Keys and presses on the margin reach the dialog's own
 * handlers; presses on the panel or the title are seen first by eventFilter(), which the
 * constructor installs on both. showEvent() centres the box again, so one instance can be reused
 * after the main window has moved.
 */
#include "app/apropos.h"

#include "ui/centrage.h"
#include "ui/couleurs.h"
#include "ui/polices.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>

namespace {

// Callers step haut by 15, the label's own height, so lines at 40, 55 and 70 touch without
// overlapping and the last ends at 85 inside the 89-pixel panel. The parent owns the label, so the
// result may be dropped.
QLabel *attribution(const QString &texte, int haut, QWidget *parent)
{
    auto *label = new QLabel(texte, parent);
    label->setGeometry(8, haut, 289, 15);
    label->setAlignment(Qt::AlignCenter);
    QFont gras = label->font();
    gras.setBold(true);
    label->setFont(gras);
    couleurs::setCouleurTexte(label, couleurs::marron);
    return label;
}

} // namespace

TAbout1::TAbout1(QWidget *principale)
    : QDialog(principale, Qt::Dialog | Qt::FramelessWindowHint)
    , m_principale(principale)
    , m_Panel1(new QFrame(this))
    , m_StaticText2(new QLabel(QStringLiteral("INTERFACE GPIB / USB"), m_Panel1))
{
    setObjectName(QStringLiteral("About1"));
    setWindowTitle(QStringLiteral("A propos"));
    setFixedSize(321, 106);
    setFont(polices::base()); // a window does not take its parent's font
    couleurs::setCouleurFond(this, couleurs::noir);
    m_Panel1->setObjectName(QStringLiteral("Panel1"));
    m_Panel1->setGeometry(8, 9, 305, 89);
    m_Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    m_Panel1->setLineWidth(1);
    couleurs::setCouleurFond(m_Panel1, couleurs::bleuCiel);
    m_Panel1->installEventFilter(this);

    m_StaticText2->setObjectName(QStringLiteral("StaticText2"));
    m_StaticText2->setGeometry(16, 8, 273, 25);
    m_StaticText2->setAlignment(Qt::AlignCenter);
    m_StaticText2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    QFont titre(QStringLiteral("Arial"), 14);
    titre.setBold(true);
    titre.setItalic(true);
    m_StaticText2->setFont(titre);
    couleurs::setCouleurTexte(m_StaticText2, couleurs::jaune);
    m_StaticText2->installEventFilter(this);

    attribution(QStringLiteral("testcarte " TESTCARTE_VERSION), 40, m_Panel1);
    attribution(QStringLiteral("Outil de test de carte GPIB"), 55, m_Panel1);
    attribution(QStringLiteral("Logiciel libre, licence MIT"), 70, m_Panel1);
    centrerDialogue(this, m_principale);
}

void TAbout1::showEvent(QShowEvent *evenement)
{
    QDialog::showEvent(evenement);
    FormActivate();
}

void TAbout1::FormActivate()
{
    centrerDialogue(this, m_principale);
}

void TAbout1::keyPressEvent(QKeyEvent *evenement)
{
    // Keys that type a character close the box: letters, digits, space,
    // Enter, Escape, Backspace. Tab, Delete, Alt+letter (a menu shortcut,
    // which types nothing), arrows, function keys and lone modifiers do not.
    // Ctrl+Alt is AltGr on some systems, and types a character.
    const int touche = evenement->key();
    const bool tabulation = touche == Qt::Key_Tab || touche == Qt::Key_Backtab;
    const Qt::KeyboardModifiers m = evenement->modifiers();
    const bool raccourci = m.testFlag(Qt::AltModifier) && !m.testFlag(Qt::ControlModifier);
    // Enter, Escape and Backspace carry a control character in text() and so pass the first test.
    // Tab and Delete can carry one too, hence their exclusion by key code.
    const bool tape =
        !evenement->text().isEmpty() && !tabulation && touche != Qt::Key_Delete && !raccourci;
    if (tape) {
        reject();
        return;
    }
    evenement->accept();
}

void TAbout1::mousePressEvent(QMouseEvent *evenement)
{
    evenement->accept();
    reject();
}

bool TAbout1::eventFilter(QObject *objet, QEvent *evenement)
{
    if (evenement->type() != QEvent::MouseButtonPress)
        return false;
    // Returning true ends delivery here; otherwise the label would ignore the press and Qt would
    // offer it to the panel, closing the box. The three attribution labels have no filter, so a
    // press on them does climb to the panel and closes it.
    if (objet == m_StaticText2)
        return true; // the title takes the press itself
    if (objet == m_Panel1) {
        reject();
        return true;
    }
    return false;
}
