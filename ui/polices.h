#pragma once

#include <QFont>

// The faces the windows are drawn in. "MS Sans Serif", "Arial Narrow" and
// "Arial" are rarely installed outside Windows: each is drawn in the nearest
// face that is, through the toolkit's font substitutions. Every function
// here installs them first, so a dialog made before the main window, or
// without it, is drawn in the same faces.
namespace polices {

// Installs the substitutions; installing them again changes nothing.
void installerSubstitutions();

// "MS Sans Serif", regular, 8 points (a character height of 11 pixels),
// every attribute set so that nothing is inherited from a bold parent.
QFont base();

// "MS Sans Serif", bold, 10 points.
QFont grasse10();

// The panes' "Arial Narrow", bold, 10 points.
QFont volet();

// The face a font is drawn in once substituted: "Liberation Sans" for
// "MS Sans Serif" where that is installed.
QString faceReelle(const QFont &police);

} // namespace polices
