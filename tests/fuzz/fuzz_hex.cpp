// hex_vers_bin gives exactly four binary digits per hexadecimal digit.
#include "carte/tools.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    const QByteArray texte(reinterpret_cast<const char *>(donnees), static_cast<qsizetype>(taille));
    qsizetype chiffres = 0;
    for (const char c : texte) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            ++chiffres;
    }
    const QByteArray bits = hex_vers_bin(texte);
    // Bytes that aren't hexadecimal digits must add nothing: "$4 1" holds two digits, so exactly 8
    // characters are expected, each of them '0' or '1'.
    if (bits.size() != 4 * chiffres || bits.count('0') + bits.count('1') != bits.size())
        __builtin_trap();
    return 0;
}
