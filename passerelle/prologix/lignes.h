#pragma once

#include <QByteArray>
#include <QList>

// One line from a client of the Prologix face, its escapes already taken out.
struct LignePrologix
{
    QByteArray octets;       // without the "++" of a command, without its end
    bool commande = false;   // it started with two unescaped '+'
    bool tropLongue = false; // longer than DecoupeurLignes::k_ligneMax: octets holds its head
};

// Cuts what a client sends into lines. An unescaped CR or LF ends a line; ESC
// takes the byte after it literally (CR, LF, ESC and '+' are the ones that
// need it). A line that starts with two unescaped '+' is a command. Empty
// lines are skipped, so CR LF ends one line. Bytes may come in any pieces: an
// escape or a line split between two pieces gives the same lines.
class DecoupeurLignes
{
public:
    // A line never holds more than this; the rest of a longer one is dropped
    // and the line is marked too long.
    static constexpr qsizetype k_ligneMax = 64 * 1024;

    // Adds bytes and returns the lines they complete, in order. Never blocks.
    QList<LignePrologix> ajouter(QByteArrayView octets);

private:
    void ajouterOctet(char c, bool echappe);
    void finir(QList<LignePrologix> &lignes);

    QByteArray m_ligne;
    int m_plusEnTete = 0;       // leading unescaped '+' of the line, counted up to 2
    bool m_autreEnTete = false; // a byte other than an unescaped '+' came first
    bool m_echappement = false; // the last byte was an unescaped ESC
    bool m_tropLongue = false;
};
