#pragma once

#include <QByteArray>

// Text and number routines of the status byte rendering. No state.

// Each hexadecimal digit, in order, becomes 4 binary digits, most significant
// first; every other character is dropped. "41" → "01000001".
QByteArray hex_vers_bin(const QByteArray &texte);

// The binary digits of a value of 0 or more, 1 digit for 0. With the fill
// flag, '0's in front up to a multiple of 8.
QByteArray vers_binaire(int valeur, bool remplir);

// base to the power exposant (≥ 0), in 32-bit signed arithmetic that wraps.
int puissance(int base, int exposant);

// The decimal text of the text read as hexadecimal ("$" put in front unless
// there); the low 32 bits as a signed integer. A text that does not read
// comes back with its "$".
QByteArray hex_vers_dec(const QByteArray &texte);

// The same characters in reverse order.
QByteArray inverse(const QByteArray &texte);
