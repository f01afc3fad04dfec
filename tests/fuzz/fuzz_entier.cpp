// The text-to-integer conversion: never crashes, and what it accepts
// round-trips through its decimal text.
#include "link/texte.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    const QByteArray texte(reinterpret_cast<const char *>(donnees), static_cast<qsizetype>(taille));
    const auto valeur = texteVersEntier(texte);
    if (valeur && texteVersEntier(QByteArray::number(*valeur)) != valeur)
        __builtin_trap();
    return 0;
}
