#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// What the system shows about a serial device that the board discovery could
// not use: who may open it, and which other programs hold it. Reads only
// file modes, the user's groups and /proc; never opens the device.

// Whether the path names something that exists, a symlink being followed.
bool existe(const QString &chemin);

// Whether the path names a terminal device, from its device number and the
// kernel's list of terminal drivers; true when that cannot be told. Never
// opens it: /dev/null is no terminal, a pseudo-terminal and ttyUSB0 are.
bool estUnTerminal(const QString &chemin);

// Who may open a device.
struct Acces
{
    bool refuse = false;        // this process may not both read and write it
    QString proprietaire;       // "root"
    QString groupe;             // "dialout"
    QString mode;               // "crw-rw----"
    bool groupeAutorise = true; // the mode lets the group read and write
    bool membreSession = false; // this process has the group
    bool membreCompte = false;  // the user's account has it, perhaps since the last login
};
Acces lireAcces(const QString &chemin);

struct Occupant
{
    qint64 pid = 0;
    QString nom; // the process name the system shows
};

// The other programs that hold devices, as the system shows them to this
// user: open files under /proc/*/fd, advisory locks in /proc/locks, and UUCP
// lock files (LCK..name) with the pid they hold. The open files are read once,
// at the first question, so that one search costs one pass over /proc. This
// process never counts, nor does the far end of a pseudo-terminal, the
// process that holds its master side.
class Recensement
{
public:
    QList<Occupant> occupants(const QString &chemin);
    // The programs that are known to grab serial devices and run now:
    // ModemManager and brltty.
    QList<Occupant> accapareurs();

private:
    void recenser();

    bool m_fait = false;
    QHash<QString, QSet<qint64>> m_ouverts;  // canonical path -> pids
    QHash<int, QSet<qint64>> m_maitres;      // pseudo-terminal number -> pids holding its master
    std::optional<QList<Occupant>> m_connus; // accapareurs(), once read
};

// The name of a running process, or an empty text.
QString nomDuProcessus(qint64 pid);
