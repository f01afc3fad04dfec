#pragma once

#include <QByteArray>

// The board's command language. Every command is its ASCII text followed by
// LF then CR, except "local(" and "reset(", which end at their parenthesis.
namespace protocole {

inline constexpr char k_terminateur[] = "\n\r";

// Replies, compared trimmed and case-sensitively.
inline const QByteArray k_err4 = QByteArrayLiteral("Err4");
inline const QByteArray k_err5 = QByteArrayLiteral("Err5");
inline const QByteArray k_err6 = QByteArrayLiteral("Err6");

// The configuration report: its marker and the two 35-character labels whose
// following two characters hold the fields.
inline const QByteArray k_marqueRapport = QByteArrayLiteral("Interface GPIB address");
inline const QByteArray k_etiquetteAdresse =
    QByteArrayLiteral("Interface GPIB address:........... ");
inline const QByteArray k_etiquetteTimeout =
    QByteArrayLiteral("Timeout setting:.................. ");

// The label of the report's line that gives the SRQ line, its last on the
// boards known so far.
inline const QByteArray k_etiquetteSrq = QByteArrayLiteral("SRQ line:");

// Appends the terminator.
QByteArray avecTerminateur(const QByteArray &texte);

QByteArray config();
QByteArray timeout(const QByteArray &secondes);
QByteArray controller(const QByteArray &adresse);
// "output(" + address + ',"' + text + '")': the text goes between the quotes unchanged.
QByteArray output(const QByteArray &adresse, const QByteArray &texte);
QByteArray enter(const QByteArray &adresse);
QByteArray status(const QByteArray &adresse);
QByteArray local(const QByteArray &adresse); // no terminator
QByteArray reset(const QByteArray &adresse); // no terminator
QByteArray clear();
QByteArray dclear();
QByteArray relais(int numero, bool travail);
QByteArray srq();

// Reads one field of the configuration report: the two characters that follow
// the label, trimmed. An absent label reads the characters at positions 35
// and 36 of the report (counted from 1).
QByteArray lireChamp(const QByteArray &rapport, const QByteArray &etiquette);

// Whether bytes hold a part of a configuration report without its marker:
// one of its dotted labels ("Timeout setting:......"), or the board's name
// that heads it. A report cut short looks like this.
bool partieDeRapport(const QByteArray &octets);

// Whether a line may be the title a board puts before its report's address
// line: words of text, not a reply the board or an instrument gives.
bool titreDeRapport(QByteArrayView ligne);

// Whether a report holds the line of both its fields, each ended by LF: its
// fields then read what the board said, not a part of it.
bool rapportEntier(const QByteArray &octets);

// Where the report starts in what a device sent after "config": the start
// of its first line that is part of a report; 0 when none is. The lines
// before are the answers to someone else's commands, or the echo.
qsizetype debutRapport(const QByteArray &octets);

// Whether a report may be taken: its marker and its address line in, its
// time-out line whole when it has begun, and no line left half-received.
// A report that gives no time-out at all is taken as it is.
bool rapportUtilisable(const QByteArray &octets);

// Whether a report is whole as far as the known boards tell: both fields'
// lines and the SRQ line's, each ended by LF.
bool rapportAcheve(const QByteArray &octets);

// Whether a receive event looks cut short: it ends inside a line (neither LF
// nor CR last), or it holds a part of a configuration report without the
// SRQ line that ends it. Empty bytes are not cut.
bool reponseCoupee(const QByteArray &octets);

} // namespace protocole
