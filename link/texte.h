#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// 8-bit texts. The board speaks bytes; the window shows them through the
// Windows-1252 code page, so byte 176 is the degree sign.

// Decodes Windows-1252 bytes. Never fails: the five unassigned bytes map to
// the C1 control of the same value.
QString versTexte(const QByteArray &octets);

// Encodes to Windows-1252. Characters outside the code page become '?'.
QByteArray versOctets(const QString &texte);

// Removes the characters of codes 0 to 32 at both ends.
QByteArray rogner(const QByteArray &texte);
QString rogner(const QString &texte);

// Text to integer: leading spaces, an optional sign, then decimal digits, or
// hexadecimal digits after "$", "x", "X", "0x" or "0X", and nothing after the
// digits. Returns nothing when the text does not convert or overflows 32 bits.
std::optional<int> texteVersEntier(const QByteArray &texte);
std::optional<int> texteVersEntier(const QString &texte);
