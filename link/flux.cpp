/*
 * Passes received bytes from the port thread to a reader under one mutex. m_reveilDu is raised by
 * each prendre() and lowered by the first event after it, so a burst of bytes wakes the reader
 * once.
 */
#include "link/flux.h"

#include <utility>

FluxReception::FluxReception()
    : m_dernier(Horloge::now())
{
}

bool FluxReception::verser(const QByteArray &octets)
{
    if (octets.isEmpty())
        return false;
    const std::lock_guard verrou(m_verrou);
    // A copy of its own: the port's buffer never crosses to the reader.
    m_enAttente.append(octets.constData(), octets.size());
    m_total += octets.size();
    m_dernier = Horloge::now();
    return std::exchange(m_reveilDu, false);
}

bool FluxReception::marquerSilence()
{
    const std::lock_guard verrou(m_verrou);
    // Each silence is marked once: it counts only if bytes came since the last mark, and later
    // bytes make it void.
    if (m_total == 0 || m_totalAuSilence == m_total)
        return false;
    m_totalAuSilence = m_total;
    return std::exchange(m_reveilDu, false);
}

FluxReception::Prise FluxReception::prendre()
{
    Prise prise;
    const std::lock_guard verrou(m_verrou);
    prise.octets.swap(m_enAttente);
    prise.total = m_total;
    prise.silencieux = m_total > 0 && m_totalAuSilence == m_total;
    prise.dernier = m_dernier;
    m_reveilDu = true;
    return prise;
}

qint64 FluxReception::total()
{
    const std::lock_guard verrou(m_verrou);
    return m_total;
}
