/*
 * Computes where to place a window so that it is centred on the screen or over another window, and
 * moves a dialog there. The position functions work on plain sizes and rectangles; only the last
 * one touches widgets.
 */
#include "ui/centrage.h"

#include <QWidget>

#include <cmath>

namespace {

int tronquer(double valeur)
{
    return static_cast<int>(std::trunc(valeur));
}

} // namespace

QPoint centrerSurEcran(QSize ecran, QSize fenetre)
{
    return {tronquer((ecran.width() - fenetre.width()) / 2.0),
            tronquer((ecran.height() - fenetre.height()) / 2.0)};
}

QPoint centrerSur(QRect principale, QSize dialogue)
{
    // The edge is added before truncating: cutting 129.5 to 129 first would give -71 instead of
    // -70.
    return {tronquer(principale.left() + (principale.width() - dialogue.width()) / 2.0),
            tronquer(principale.top() + (principale.height() - dialogue.height()) / 2.0)};
}

void centrerDialogue(QWidget *dialogue, const QWidget *principale)
{
    // The frame is known only once the window system has framed the dialog;
    // until then take the main window's.
    QSize taille = dialogue->frameGeometry().size();
    const bool sansCadre = dialogue->windowFlags().testFlag(Qt::FramelessWindowHint);
    // Equal sizes mean no frame is counted yet.
    if (taille == dialogue->size() && !sansCadre) {
        const QRect cadre = principale->frameGeometry();
        const QRect client = principale->geometry();
        taille += QSize(cadre.width() - client.width(), cadre.height() - client.height());
    }
    dialogue->move(centrerSur(principale->frameGeometry(), taille));
}
