#pragma once

#include "link/diagnostic.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the board discovery found out about one COM device, and what the
// operator can do about it.
struct Verdict
{
    enum class Sorte {
        Absent,           // no such device
        AccesRefuse,      // the user may not open it
        Occupe,           // another program holds it
        Silencieux,       // it opened and answered nothing within the pause
        AutreReponse,     // it answered, but not with a configuration report
        RapportCoupe,     // a report began, in pieces too far apart for the pause
        Trouve,           // the board
        OuvertureRefusee, // it exists but would not open, for another reason
        PasUnPortSerie,   // it exists but is no serial port (/dev/null, a file)
        EnvoiRefuse,      // it opened but refused the write of "config"
        NonEssaye,        // listed beyond COM20, where the search stops
    };

    int numero = 0;       // n of "COMn"
    QString peripherique; // the device path, empty when the list has no n-th entry
    Sorte sorte = Sorte::Absent;
    QString explication;       // what the system showed, and the remedy
    QList<Occupant> occupants; // for Occupe: the holders the system shows
};

// "Absents : COM2, COM5 à COM20" of the numbers that lead to no device, in
// order; "Absents : aucun" when every one does.
QString listeDesAbsents(const QList<int> &numeros);

// "COM2 (/dev/ttyUSB1) : silencieux : ...".
QString texteVerdict(const Verdict &verdict);

// The failure box's details: one line per device that exists, in COM order,
// then one line that sums up the absent numbers, "Absents : COM2, COM5 à COM20".
QString details(const QList<Verdict> &verdicts);

// The verdicts, built from what the discovery saw and what the system shows.
// The census is shared by one search.
Verdict verdictOuverture(int n, const QString &peripherique, const QString &erreur,
                         Recensement &recensement);
// What a device sent within the pause.
struct Recu
{
    QByteArray octets;
    int morceaux = 0;         // the pieces they came in
    double ecartMax_ms = 0;   // the largest gap between two of them
    double silenceFin_ms = 0; // from the last piece to the end of the pause
    // When nothing came within the pause: what came in the short look after
    // it, and when its first byte came, from the write of "config".
    QByteArray apres;
    double apres_ms = 0;
};

// After the pause: `recu` is what the device sent, or nothing when the
// write of "config" was refused with `erreur`.
Verdict verdictEssai(int n, const QString &peripherique, const std::optional<Recu> &recu,
                     const QString &erreur, Recensement &recensement);
// With echo: the board sends back the commands it is given, which the
// verdict says.
Verdict verdictTrouve(int n, const QString &peripherique, bool echo = false);
// The devices listed beyond COM20 that exist.
QList<Verdict> verdictsAuDela(const QStringList &liste);
