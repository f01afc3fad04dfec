/*
 * Sets and reads a widget's colours through its own copy of the palette, leaving the other roles
 * as they were.
 */
#include "ui/couleurs.h"

#include <QWidget>

namespace couleurs {

void setCouleurTexte(QWidget *controle, const QColor &couleur)
{
    QPalette palette = controle->palette();
    // Disabled is left out, so a disabled control keeps its greyed text.
    for (const auto groupe : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(groupe, QPalette::ButtonText, couleur);
        palette.setColor(groupe, QPalette::WindowText, couleur);
        palette.setColor(groupe, QPalette::Text, couleur);
    }
    controle->setPalette(palette);
}

QColor couleurTexte(const QWidget *controle)
{
    return controle->palette().color(QPalette::Active, QPalette::ButtonText);
}

void setCouleurFond(QWidget *controle, const QColor &couleur)
{
    QPalette palette = controle->palette();
    palette.setColor(QPalette::Window, couleur);
    controle->setPalette(palette);
    // Without this a plain child widget would not paint its Window colour.
    controle->setAutoFillBackground(true);
}

} // namespace couleurs
