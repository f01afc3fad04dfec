#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QCommandLineParser;

// releve's shortest period: below it, a round trip with the board does not fit.
inline constexpr qint64 k_periodeMin_ms = 50;

// One command of the command line or of a script line, checked before any
// device is touched.
struct Appel
{
    QString commande;      // the command word
    QStringList arguments; // what follows it, as typed
    bool idn = false;      // scan --idn
    bool watch = false;    // srq --watch
    bool who = false;      // srq --who
    bool keepGoing = false;
    bool confirmer = false;   // output --confirmer
    QString fichier;          // enter, query -o FILE: the reply byte for byte; "-" stdout
    bool bloc = false;        // --bloc: the block's data only
    bool progression = false; // scan, enter, query --progression
    QString junit;            // test --junit FILE
    int count = 100;
    QList<int> adresses; // scan ADR..., srq --who ADR...
    // releve: the period, and the end (a count of readings or a duration,
    // in ms; 0: until Ctrl-C). Its series are the ADR TEXTE pairs of arguments.
    qint64 periode_ms = 1000;
    qint64 nombre = 0;
    qint64 duree_ms = 0;
};

// The options of the whole program, then those of the commands.
void declarerOptions(QCommandLineParser &ligne);

// The help text listing the commands.
QString aideCommandes();

// Reads the command and its options out of a parsed line. Returns the
// message in French when the command is unknown, an argument is missing, too
// many or bad, or an option does not belong to the command. Never blocks.
std::optional<QString> lireAppel(const QCommandLineParser &ligne, Appel &appel);

// Splits and checks one line of a script. Comments start at '#'; a blank
// line gives no command. Returns the message as lireAppel does.
std::optional<QString> lireLigneDeScript(const QString &ligne, std::optional<Appel> &appel);

// Splits a line into words as a POSIX shell does: blanks separate words;
// single quotes keep everything up to the next one; double quotes keep
// everything but a backslash before $, `, " or \; a backslash outside quotes
// keeps the next character; '#' starts a comment where a word would start,
// outside quotes. Returns the message when a quote is left open.
std::optional<QString> decouperMots(const QString &ligne, QStringList &mots);

// Whether the text is a GPIB address as the board takes it: one or two
// ASCII digits, 0 to 30, blanks of codes 0 to 32 around them allowed.
bool adresseValide(const QString &texte);
