#pragma once

#include <QColor>

class QWidget;

// The colours the windows use, by name.
namespace couleurs {

inline const QColor noir{0, 0, 0};
inline const QColor marron{128, 0, 0};
inline const QColor vert{0, 128, 0};
inline const QColor marine{0, 0, 128};
inline const QColor violet{128, 0, 128};
inline const QColor sarcelle{0, 128, 128};
inline const QColor rouge{255, 0, 0};
inline const QColor bleu{0, 0, 255};
inline const QColor jaune{255, 255, 0};
inline const QColor grisMoyen{160, 160, 164};
inline const QColor bleuCiel{166, 202, 240};

// The colour of a control's text or caption, in every state but disabled.
void setCouleurTexte(QWidget *controle, const QColor &couleur);
QColor couleurTexte(const QWidget *controle);

// A control's background.
void setCouleurFond(QWidget *controle, const QColor &couleur);

} // namespace couleurs
