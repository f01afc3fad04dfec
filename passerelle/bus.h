#pragma once

#include "carte/pilote.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>

#include <deque>

class Echange;
struct Lecture;
class LiaisonSerie;
struct EtatCarte;

// How one of the gateway's exchanges ended.
enum class IssueBus {
    Ok,
    Delai,   // the client's time-out, or the board's own (Err4), passed first
    Abandon, // the client aborted the wait
    Perdue,  // the link to the board is gone
};

struct ResultatBus
{
    IssueBus issue = IssueBus::Ok;
    QByteArray reponse;
    QString erreur;
};

// The gateway's view of the board: the core's exchanges, with waits bounded
// by the client's time-out and ended at once by an abort. A reply that comes
// after its wait was given up is dropped before the next exchange, never
// handed to the next caller. Every function takes the exchange guard for its
// duration and is called from the event loop's thread; the waits process
// events meanwhile.
class Bus : public QObject
{
    Q_OBJECT
public:
    Bus(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange);

    Echange &echange() { return m_echange; }
    const EtatCarte &etat() const { return m_etat; }

    // "output(": never waits for a reply. Blocks only to drop a late reply
    // still due from an earlier, given-up read.
    ResultatBus ecrire(int adresse, const QByteArray &texte, const QDeadlineTimer &echeance);

    // "enter(": reads the reply whole (a definite block by its count, pauses
    // included) until the board's Err4 or an abort, or until the deadline
    // passes with nothing new: each byte that comes gives the wait its full
    // length again. The reply is the instrument's message ended by one LF: a
    // definite block exactly, anything else without the board's line end.
    // Blocks, processing events.
    ResultatBus lire(int adresse, const QDeadlineTimer &echeance);

    // The status byte through "status(" then "enter("; the reply is the
    // board's "$" and hexadecimal digits. Blocks as lire().
    ResultatBus status(int adresse, const QDeadlineTimer &echeance);

    // "reset(", "local(", "clear" (IFC), "dclear" (DCL): await nothing.
    ResultatBus reset(int adresse);
    ResultatBus local(int adresse);
    ResultatBus ifc();
    ResultatBus dcl();

    // "SRQ?": "0" or "1". Blocks up to the short wait.
    ResultatBus srq();

    // Ends the wait under way, if any, with Abandon. Never blocks.
    void abandonner();

private:
    static QByteArray message(const Lecture &lecture);
    ResultatBus depuis(const Resultat &r) const;
    ResultatBus attendre(const QDeadlineTimer &echeance);
    // Waits for the next reply that belongs to the command just written,
    // dropping the Err4s that earlier writes still owed. Empty when none came.
    QByteArray prochaineReponse(const QDeadlineTimer &limite, bool abandonnable);
    void purgerTardive();
    void respecterPause(int adresse);

    LiaisonSerie &m_rs232;
    EtatCarte &m_etat;
    Echange &m_echange;
    PiloteCarte m_pilote;
    bool m_enAttente = false;
    bool m_abandon = false;
    // A reply the board still owes for a read given up; dropped when it comes.
    QDeadlineTimer m_tardive{QDeadlineTimer::Forever};
    bool m_tardiveDue = false;
    // Writes to which the board may still answer Err4 (an instrument that
    // did not take the message), each until the board's time-out has passed.
    std::deque<QDeadlineTimer> m_sortiesEnSuspens;
    int m_derniereSortie = -1;
    QElapsedTimer m_depuisSortie;

Q_SIGNALS:
    void fin();
};
