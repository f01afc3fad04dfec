#pragma once

#include "link/etat.h"

#include <QString>

// The judgement on the instrument address typed in the address field.
struct VerdictAdresse
{
    enum Refus {
        Aucun,      // usable
        Vide,       // nothing typed
        Carte,      // the board's own address
        TropGrande, // above 30
        Absente,    // no instrument found there by the last scan
    };

    Refus refus = Aucun;
    int numero = 0;  // the number the text converted to (0 when it did not)
    QString adresse; // the trimmed text, as typed
};

// Judges the untrimmed text of the address field, in this order: empty,
// the board's address, above 30, absent. A text that does not convert counts
// as 0. A negative number is never looked up in the presence table: it is
// absent.
VerdictAdresse examinerAdresse(const QString &texte, const EtatCarte &etat);

// The operator's message for a refusal; empty for Aucun.
QString messageDeRefus(const VerdictAdresse &verdict);
