#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// The schedule without drift: slot k is due at start + k * period on a
// monotonic clock, whatever the time the readings took. A reading that
// overran its slot makes the next one start at once; the slots it covered are
// counted as missed, never queued up.
//
// Every call has a form taking the time in ms since demarrer() (for tests and
// for callers with their own clock); the others read the monotonic clock.
class Echeancier
{
public:
    explicit Echeancier(qint64 periode_ms);

    void demarrer(); // now is slot 0, due at once
    bool demarre() const { return m_horloge.isValid(); }
    qint64 ecoule_ms() const; // since demarrer()

    qint64 attente_ms() const; // until the next slot is due (0 when due)
    qint64 attente_ms(qint64 maintenant_ms) const;

    // A reading starts: it takes the latest slot that is due (or the next one
    // when called early) and returns how many slots were missed since the last
    // reading (0 normally).
    qint64 prendre();
    qint64 prendre(qint64 maintenant_ms);

    qint64 rang() const { return m_rang; } // the slot last taken, -1 before any
    qint64 echeance_ms(qint64 rang) const; // when slot rang is due, since demarrer()
    qint64 periode_ms() const { return m_periode_ms; }

    // A new period from the last slot taken on: that slot keeps its time and
    // the next is due one new period after it.
    void setPeriode(qint64 ms);

private:
    QElapsedTimer m_horloge;
    qint64 m_periode_ms;
    qint64 m_origine_ms = 0; // when slot m_rangOrigine is due
    qint64 m_rangOrigine = 0;
    qint64 m_rang = -1;
};
