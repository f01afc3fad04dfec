#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// What a text sent to an instrument may hold, one rule for the faces that
// check it (the command line, the gateway and the Prologix face; the window
// sends its text through the same page):
// - bytes: any but NUL, CR and LF, which the board's framing takes; bytes
//   0x80 to 0x9F go as they are, since the board's 8-bit page is
//   Windows-1252 (0x80 is "€", 0x92 is "’");
// - characters, for a face that takes text: those of that page, each sent
//   as its byte (versOctets); any other (U+0085 and U+009F among them, C1
//   controls the page has no byte for: its 0x85 is "…" and 0x9F "Ÿ") is
//   refused, never replaced;
// - one "output(" with its terminator at most PiloteCarte::k_commandeMax
//   bytes long.

// Why the board cannot carry `texte`, as bytes, in one "output(" to
// `adresse`, in one French sentence naming the first fault: a NUL, CR or LF
// (the board's framing; its position counted from 1), or a command longer
// than PiloteCarte::k_commandeMax with its terminator. std::nullopt when it
// can. Never blocks, never raises. The faces that take bytes (the gateway,
// the Prologix face) refuse with it, so that nothing cut or changed reaches
// the board.
std::optional<QString> refusSortie(const QByteArray &adresse, QByteArrayView texte);

// The same for a text typed as characters, sent trimmed of the codes 0 to 32
// at its ends (rogner) as the window and the command line send it: the
// first character that cannot go (CR, LF, NUL, or one outside the board's
// page), named with its position from 1 in the text as given, or a command
// too long. std::nullopt when it can go. Never blocks, never raises.
std::optional<QString> refusTexte(const QString &texte, const QByteArray &adresse);

// How a byte is named in those sentences: "NUL", "CR", "LF" or "0x85".
QString nomOctet(unsigned char octet);
