// Reading the configuration report's fields never reads outside the report.
#include "link/protocole.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    const QByteArray rapport(reinterpret_cast<const char *>(donnees),
                             static_cast<qsizetype>(taille));
    const QByteArray t = protocole::lireChamp(rapport, protocole::k_etiquetteTimeout);
    const QByteArray a = protocole::lireChamp(rapport, protocole::k_etiquetteAdresse);
    // A field is at most two bytes, whatever follows its label. Missing labels and reports cut
    // short have to keep to that bound too; anything longer traps.
    if (t.size() > 2 || a.size() > 2)
        __builtin_trap();
    return 0;
}
