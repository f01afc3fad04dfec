#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QCommandLineParser;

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
    QString fichier;          // enter, query -o FILE: the reply byte for byte; "-" stdout
    bool bloc = false;        // --bloc: the block's data only
    bool progression = false; // --progression
    QString junit;            // test --junit FILE
    int count = 100;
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

// Whether the text is a GPIB address as the board takes it: one or two
// decimal digits, 0 to 30.
bool adresseValide(const QString &texte);
