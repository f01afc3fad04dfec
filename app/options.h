#pragma once

#include <QCoreApplication>

#include <optional>

namespace journal {
class Fichier;
}

// --help and --version answer without a display (over ssh, in a package
// check), so they are served by a core application before the window's
// application exists. Qt's own options such as -platform are only known to
// QApplication: this first pass ignores what it does not know, and the real
// check follows in lireLigneDeCommande once QApplication has taken its own
// options out. Ends the process after help or version; returns otherwise.
void repondreSansAffichage(int argc, char *argv[]);

// Whether a window can be shown: on Linux, DISPLAY or WAYLAND_DISPLAY set and
// its server taking a connection (an X server's socket, or port 6000 + N of
// an X display over the network within 2 s, a Wayland compositor's socket),
// unless a Qt platform is named (QT_QPA_PLATFORM or -platform, such as
// offscreen). When none can, says so in one French line on stderr, with the
// ways out, and returns 2 for the process to end with; nothing otherwise.
std::optional<int> verifierAffichage(int argc, char *argv[]);

// Reads the command line: --help, --version and --journal FICHIER, which
// opens the journal file. Returns the exit code when the run must end before
// any window opens: 2, with the reason on stderr, when the journal file
// cannot be opened. Help, version and an unknown option end the process as
// QCommandLineParser does.
std::optional<int> lireLigneDeCommande(const QCoreApplication &application,
                                       journal::Fichier &fichier);
