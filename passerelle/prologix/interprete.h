#pragma once

#include "carte/pilote.h"
#include "passerelle/prologix/lignes.h"

#include <QByteArray>
#include <QList>
#include <QString>

class SessionCarte;
class TableVerrous;

// One client's settings, as the "++" commands set them. Each client has its
// own; ++rst puts them back to these values.
struct ReglagesPrologix
{
    int adresse = 0;           // ++addr: the addressed instrument
    bool automatique = false;  // ++auto: read after each data line
    bool eoi = true;           // ++eoi: remembered; the board ends messages its own way
    int eos = 0;               // ++eos: remembered, likewise
    bool eotActif = false;     // ++eot_enable: append eotCaractere to each message read
    int eotCaractere = 0;      // ++eot_char
    int delaiLecture_ms = 500; // ++read_tmo_ms: how long a read or a serial poll waits
};

// The Prologix controller language of one client, on the board core.
class InterpretePrologix
{
public:
    // What ++ver answers, without its line end.
    static QByteArray version();

    // With `verrous`, an instrument that a lock keeps from clients without
    // one (a VXI-11 or HiSLIP lock) is refused, naming the holder, and
    // nothing reaches it.
    explicit InterpretePrologix(SessionCarte &bus, const TableVerrous *verrous = nullptr);

    // Runs one line: a command to the adapter, or data for the addressed
    // instrument. Returns what goes back to the client, possibly nothing: the
    // adapter's answers and its one-line errors ("Erreur : ...") end with
    // CR LF; an instrument's message comes as the board gave it, followed by
    // the ++eot_char byte when ++eot_enable is on. Nothing comes back when the
    // instrument did not talk within ++read_tmo_ms, as with a Prologix
    // adapter whose read timed out. Blocks for the board's exchanges; never
    // raises.
    QByteArray executer(const LignePrologix &ligne);

    const ReglagesPrologix &reglages() const { return m_reglages; }

private:
    QByteArray commande(const QByteArray &texte);
    QByteArray donnees(const QByteArray &texte);
    QByteArray lire();
    // The refusal line when a lock keeps this client off instrument
    // `adresse`, or off the whole bus when adresse is -1; empty when free.
    QByteArray refusVerrou(int adresse) const;
    QByteArray reglage(const QByteArray &nom, const QList<QByteArray> &arguments, int &valeur,
                       int min, int max);
    QByteArray drapeau(const QByteArray &nom, const QList<QByteArray> &arguments, bool &valeur);
    QByteArray adresse(const QList<QByteArray> &arguments);
    QByteArray lecture(const QList<QByteArray> &arguments);
    QByteArray sondage(const QList<QByteArray> &arguments);
    QByteArray srq();
    QByteArray mode(const QList<QByteArray> &arguments);
    QByteArray sansArgument(const QByteArray &nom, const QList<QByteArray> &arguments,
                            Resultat (SessionCarte::*action)(const QByteArray &));

    SessionCarte &m_bus;
    const TableVerrous *m_verrous;
    ReglagesPrologix m_reglages;
};
