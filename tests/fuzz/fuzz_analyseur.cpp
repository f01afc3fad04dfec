// The emulator's command parser: any byte stream, cut anywhere, gives
// bounded commands and never crashes; the board answers every one.
#include "emulator/analyseur.h"
#include "emulator/carte.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    AnalyseurCommandes analyseur;
    Carte carte;
    carte.reglages().instruments.insert(5, Instrument{});
    carte.reglages().err4_ms = 0;
    std::size_t debut = 0;
    while (debut < taille) {
        const std::size_t longueur = 1 + donnees[debut] % 7;
        const std::size_t fin = debut + longueur < taille ? debut + longueur : taille;
        analyseur.ajouter(QByteArray(reinterpret_cast<const char *>(donnees + debut),
                                     static_cast<qsizetype>(fin - debut)));
        while (const auto commande = analyseur.suivante()) {
            if (commande->size() > AnalyseurCommandes::k_ligneMax + 8)
                __builtin_trap();
            carte.traiter(*commande);
        }
        debut = fin;
    }
    return 0;
}
