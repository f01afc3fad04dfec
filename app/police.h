#pragma once

#include <QColor>
#include <QDialog>
#include <QFont>

class QComboBox;
class QFontDialog;

// The font chooser shared by both panes. It keeps a font of its own, which
// it always opens with, and which becomes the one last confirmed in it.
// Besides face, style and size it offers underline, strike-out and colour.
class DialogPolice : public QDialog
{
    Q_OBJECT
public:
    explicit DialogPolice(QWidget *parent);

    // Runs the chooser modally from its own font. Returns true when the
    // operator confirmed; police() and couleur() then hold the choice.
    bool executer();

    QFont police() const { return m_police; }
    QColor couleur() const { return m_couleur; }

    // The choice on screen, for tests that drive the dialog.
    QFontDialog *choix() const { return m_choix; }
    QComboBox *choixCouleur() const { return m_choixCouleur; }

private:
    QFont m_police;
    QColor m_couleur;
    QFontDialog *m_choix;
    QComboBox *m_choixCouleur;
};
