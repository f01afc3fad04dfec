#pragma once

// Readings over time: what the command line's series and the gateway's share.
// Durations as people write them, IEEE 488.2 numbers in replies, one reading
// and its CSV and JSON forms. The running statistics and the schedule are in
// releve/statistiques.h and releve/echeancier.h, included here.
//
// QtCore only; the texts of the board (Windows-1252 bytes) are decoded with
// the link's code page (link/texte.h).

#include "releve/echeancier.h"
#include "releve/statistiques.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <optional>

// A duration as people write it: a number (decimals with '.') then a unit,
// "ms", "s", "min" or "h", with or without a space between: "200ms", "1s",
// "1.5s", "5min", "2h". A unit is required. Milliseconds, rounded to the
// nearest; nothing when unreadable, not positive, or beyond a year.
std::optional<qint64> lireDuree_ms(QStringView texte);
// The same duration unrounded, for a floor: "49.6ms" is under 50 ms though it
// rounds to 50. Nothing when unreadable, not positive, or beyond a year.
std::optional<double> lireDureeExacte_ms(QStringView texte);

// An IEEE 488.2 number as an instrument answers it: NR1 ("+12"), NR2
// ("-1.50"), NR3 ("+1.234E-03"), also ".5" and "5.", trimmed of blanks at both
// ends, optionally followed by a unit the instrument adds ("+1.234E-03 VDC",
// "12.5mA"): letters only, with µ, ° and %. Nothing otherwise: a text never
// becomes 0, nor does a list ("1,2").
std::optional<double> lireNombre(QByteArrayView reponse);

// One reading.
struct Mesure
{
    QDateTime instant;   // UTC, start of the exchange
    int adresse = 0;     // the instrument's GPIB address
    QByteArray question; // the query text, board bytes
    std::optional<double> valeur;
    QByteArray brute;    // the raw reply, trimmed of its line end
    double duree_ms = 0; // the exchange's duration
    QString erreur;      // empty when the reading succeeded
    bool ok() const { return erreur.isEmpty(); }
};

// CSV: RFC 4180 (comma, CRLF, fields with a comma, a quote or a line end
// quoted, quotes doubled), UTF-8, the time in ISO 8601 UTC with milliseconds
// ("2026-12-18T08:30:00.123Z"), the value in the shortest form that reads
// back exactly, empty when the reply is not a number.
QByteArray enteteCsv(); // "horodatage,adresse,question,valeur,reponse,duree_ms,erreur\r\n"
QByteArray ligneCsv(const Mesure &m);
QByteArray champCsv(const QString &champ);

// JSON: the CSV's columns as keys; "valeur" null when not a number, "erreur"
// null when the reading succeeded.
QJsonObject versJson(const Mesure &m);

// The time as the CSV and JSON write it.
QString horodatage(const QDateTime &instant);
