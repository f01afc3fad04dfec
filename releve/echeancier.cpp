/*
 * Works out each due time by multiplying from an origin slot instead of adding up waits, so delays
 * do not build up. The overloads without an argument pass the clock's time to those that take one.
 */
#include "releve/echeancier.h"

#include <algorithm>

Echeancier::Echeancier(qint64 periode_ms)
    : m_periode_ms(std::max<qint64>(1, periode_ms))
{
}

void Echeancier::demarrer()
{
    m_horloge.start();
    m_origine_ms = 0;
    m_rangOrigine = 0;
    m_rang = -1;
}

qint64 Echeancier::ecoule_ms() const
{
    return m_horloge.isValid() ? m_horloge.elapsed() : 0;
}

qint64 Echeancier::echeance_ms(qint64 rang) const
{
    return m_origine_ms + (rang - m_rangOrigine) * m_periode_ms;
}

qint64 Echeancier::attente_ms() const
{
    return attente_ms(ecoule_ms());
}

qint64 Echeancier::attente_ms(qint64 maintenant_ms) const
{
    return std::max<qint64>(0, echeance_ms(m_rang + 1) - maintenant_ms);
}

qint64 Echeancier::prendre()
{
    return prendre(ecoule_ms());
}

qint64 Echeancier::prendre(qint64 maintenant_ms)
{
    const qint64 suivant = m_rang + 1;
    // The latest slot already due; the next one when called early.
    qint64 du = suivant;
    // At period 100, origin 0 and m_rang 2, a call at 570 takes slot 570 / 100 = 5 and returns 5 -
    // 3 = 2 missed.
    if (maintenant_ms >= echeance_ms(suivant))
        du = m_rangOrigine + (maintenant_ms - m_origine_ms) / m_periode_ms;
    m_rang = du;
    return du - suivant;
}

void Echeancier::setPeriode(qint64 ms)
{
    ms = std::max<qint64>(1, ms);
    if (m_rang >= 0) {
        // Must run before the period changes, since echeance_ms() needs the old one.
        m_origine_ms = echeance_ms(m_rang);
        m_rangOrigine = m_rang;
    }
    m_periode_ms = ms;
}
