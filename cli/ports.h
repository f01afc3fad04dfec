#pragma once

#include <QList>
#include <QString>

// What one COM name leads to, and whether it can be had.
struct VerdictPort
{
    QString port;         // "COM1" to "COM20"
    QString peripherique; // the device path; empty when the name leads nowhere
    QString verdict;      // "absent", "libre", "occupé", or "refusé : " and the system's text
};

// COM1 to COM20, each device tried with the tool's own exclusive open and
// closed at once. Names that lead to no device are left out. Blocks for the
// opens; never raises.
QList<VerdictPort> verdictsPorts();

// The verdict on a device that would not open, from the system's text.
QString verdictRefus(const QString &erreur);
