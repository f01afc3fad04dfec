/*
 * Judges a typed instrument address against the known state and words the refusal for the
 * operator. The verdict carries the converted number, so the message for an absent instrument can
 * quote it.
 */
#include "instrument/validation.h"

#include "link/texte.h"

VerdictAdresse examinerAdresse(const QString &texte, const EtatCarte &etat)
{
    VerdictAdresse verdict;
    verdict.adresse = rogner(texte);
    if (verdict.adresse.isEmpty()) {
        verdict.refus = VerdictAdresse::Vide;
        return verdict;
    }
    // With the board at 0, "abc" is refused as Carte; with the board elsewhere, the presence table
    // decides for address 0.
    verdict.numero = texteVersEntier(texte).value_or(0);
    // The order matters: the presence table is asked only once the number is known not to exceed
    // 30.
    if (verdict.numero == etat.adr_carte)
        verdict.refus = VerdictAdresse::Carte;
    else if (verdict.numero > 30)
        verdict.refus = VerdictAdresse::TropGrande;
    else if (!etat.present(verdict.numero))
        verdict.refus = VerdictAdresse::Absente;
    return verdict;
}

QString messageDeRefus(const VerdictAdresse &verdict)
{
    switch (verdict.refus) {
    case VerdictAdresse::Aucun:
        return {};
    case VerdictAdresse::Vide:
        return QStringLiteral("Aucune adresse d'instrument n'est définie");
    case VerdictAdresse::Carte:
        return QStringLiteral("L'adresse sélectionnée est celle de la carte GPIB !");
    case VerdictAdresse::TropGrande:
        return QStringLiteral("L'adresse d'instrument ne peut pas dépasser 30");
    case VerdictAdresse::Absente:
        return QStringLiteral("Il n'y a pas d'instrument à l'adresse ") +
               QString::number(verdict.numero) + QStringLiteral(". Si des appareils \n\r") +
               QStringLiteral(
                   "ont été branchés ou allumés depuis le lancement du programme, \n\r") +
               QStringLiteral("lancez une recherche d'adresses.");
    }
    return {};
}
