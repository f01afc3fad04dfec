/*
 * Paints a disc in a stored colour, asking for a repaint only when that colour changes.
 */
#include "ui/voyant.h"

#include <QPainter>

Voyant::Voyant(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void Voyant::setCouleur(const QColor &couleur)
{
    if (couleur == m_couleur)
        return;
    m_couleur = couleur;
    update();
}

void Voyant::paintEvent(QPaintEvent *)
{
    QPainter peintre(this);
    peintre.setRenderHint(QPainter::Antialiasing, false);
    const int diametre = std::min(width(), height());
    // The outline adds one pixel: a 21 by 11 area gives a 10-pixel square at (5, 0), drawn 11
    // wide.
    const QRect cercle((width() - diametre) / 2, (height() - diametre) / 2, diametre - 1,
                       diametre - 1);
    peintre.setPen(QPen(Qt::black, 1));
    peintre.setBrush(m_couleur);
    peintre.drawEllipse(cercle);
}
