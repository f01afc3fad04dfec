#pragma once

#include <QCoreApplication>

#include <optional>

namespace journal {
class Fichier;
}

// Reads the command line: --help, --version and --journal FICHIER, which
// opens the journal file. Returns the exit code when the run must end before
// any window opens: 2, with the reason on stderr, when the journal file
// cannot be opened. Help, version and an unknown option end the process as
// QCommandLineParser does.
std::optional<int> lireLigneDeCommande(const QCoreApplication &application,
                                       journal::Fichier &fichier);
