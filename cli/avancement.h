#pragma once

#include "carte/lecture.h"

#include <QString>

#include <functional>

// News of a long reply on standard error: a line redrawn in place on a
// terminal, or JSON progress objects, one per line.
class Avancement
{
public:
    enum class Forme {
        Aucune,
        Ligne, // text; redrawn in place on a terminal, one line each otherwise
        Json,  // {"command":…,"progress":true,"bytes":…} objects
    };

    // The form for a command: text on a terminal unless in JSON mode; asked
    // for (--progression): text anywhere, or objects in JSON mode.
    static Forme choisir(bool json, bool demandee);

    Avancement(Forme forme, QString commande);
    ~Avancement();
    Avancement(const Avancement &) = delete;
    Avancement &operator=(const Avancement &) = delete;

    // What the board core calls; empty when no news is wanted.
    std::function<void(const Progression &)> rappel();

    // "51 200 / 102 400 octets, 50 %, 11,5 ko/s, reste 4 s".
    static QString texte(const Progression &p);

private:
    void montrer(const Progression &p);

    Forme m_forme;
    QString m_commande;
    bool m_terminal;
    bool m_ligneOuverte = false;
};
