#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// Centring in real arithmetic, truncated toward zero (never rounded).

// A window on the screen: trunc((screen − window) / 2) on each axis.
QPoint centrerSurEcran(QSize ecran, QSize fenetre);

// A dialog over the main window: trunc(main edge + (main size − dialog size) / 2).
// With the main window at −200 and widths 580 and 321 that is −70, not −71.
QPoint centrerSur(QRect principale, QSize dialogue);

// Moves a dialog over the centre of the main window, from their outer sizes.
// A dialog not yet shown is given the main window's frame.
void centrerDialogue(QWidget *dialogue, const QWidget *principale);
