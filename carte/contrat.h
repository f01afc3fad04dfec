#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// The one statement of which line the board may send for which command, and
// of how a line read is charged. Pure: no port, no time, no state but what
// the caller passes. Every reader of the board session (the books, the
// fence, the report, the scan) charges lines through charger().
namespace contrat {

// The shape of one line the board sent, trimmed.
enum class Forme {
    Rapport, // a line of the configuration report: its marker, a dotted label,
             // or a line a report of this board was seen to hold (its title)
    Etat,    // "0" or "1": the answer to "SRQ?" or "relN(", or an instrument's
    Err4,    // the board gave up on an instrument
    Err5,    // the board refused a time-out
    Err6,    // the board refused a controller address
    Octet,   // "$" and hexadecimal digits: a status byte
    Texte,   // anything else printable: an instrument's data, an acknowledgement
    Bruit,   // bytes no board writes as text (control codes, bytes over 126)
};

// The lines of the last whole report, trimmed, so that a title the board
// puts before its address line is known again.
Forme forme(QByteArrayView ligne, const QList<QByteArray> &lignesRapport = {});

// Whether a line could begin or continue a report: its marker, a dotted
// label, a known line, or a line of words before the address line (a title).
bool ligneDeRapport(QByteArrayView ligne, const QList<QByteArray> &lignesRapport);

// What a command may be answered by.
enum class Genre {
    Muette,     // "output(", "status(", "local(", "reset(", "clear", "dclear": nothing, or
                // "Err4" when it names an instrument, or an acknowledgement line
    Instrument, // "enter(": the instrument's line or block, or "Err4"
    Etat,       // "SRQ?", "relN(": "0" or "1"
    Reglage,    // "timeout(", "controller(": a line, "Err5" or "Err6"
    Rapport,    // "config": the report's lines
    Inconnue,   // none of the board's commands
};

struct Contrat
{
    Genre genre = Genre::Inconnue;
    bool nommeInstrument = false; // its "Err4" is the instrument's failure, told to the caller
    bool peutSeTaire = false;     // it may get no line at all
    bool accuse = false;          // any line may be its acknowledgement
};

// The contract of a command, by its leading literal (trimmed or not).
Contrat de(QByteArrayView commande);

// How one line is charged to the command first owed.
enum class Verdict {
    Reponse,   // its answer: the command is settled by it
    Err4,      // the board gave up on the instrument the command names
    Accuse,    // an acknowledgement: settles a command that may answer nothing
    Avant,     // it came before the command was written: it is nobody's answer
    Redemarre, // a report line where none is owed: the board restarted
    Etrangere, // fits none of the command's shapes: unexpected
};

// The line's shape, where its first byte stands in the stream, and where the
// stream stood when the command was written. A line is never charged to a
// command written after it came; a report line is charged only to "config";
// otherwise the command's shapes decide.
Verdict charger(const Contrat &contrat, Forme forme, qint64 positionLigne, qint64 positionEcriture);

} // namespace contrat
