#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Why the board cannot carry `texte`, as bytes, in one "output(" to
// `adresse`, in one French sentence naming the first fault: a NUL, CR or LF
// (the board's framing; its position counted from 1), or a command longer
// than PiloteCarte::k_commandeMax with its terminator. std::nullopt when it
// can. Never blocks, never raises. The faces that take bytes (the gateway,
// the Prologix face) and the command line, once it has encoded its text,
// refuse with it, so that nothing cut or changed reaches the board.
std::optional<QString> refusSortie(const QByteArray &adresse, QByteArrayView texte);

// How a byte is named in those sentences: "NUL", "CR", "LF" or "0x85".
QString nomOctet(unsigned char octet);
