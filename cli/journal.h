#pragma once

#include <QString>

// Writes what the link's logging category says to a file, one line per
// event with its time, and turns that category on. Returns the system's text
// when the file cannot be opened for writing. Lasts until the program ends.
QString ouvrirJournal(const QString &chemin);
