/*
 * Keeps the single request to end of the process. The flag goes up before the signal, so a slot
 * that calls demander() again returns at once.
 */
#include "link/fin.h"

#include <QCoreApplication>

DemandeDeFin::DemandeDeFin()
    : m_arret([] { QCoreApplication::exit(0); })
{
}

DemandeDeFin &DemandeDeFin::instance()
{
    static DemandeDeFin fin;
    return fin;
}

void DemandeDeFin::demander()
{
    if (m_demandee)
        return;
    m_demandee = true;
    Q_EMIT finDemandee();
    if (m_arret)
        m_arret();
}

void DemandeDeFin::setArret(std::function<void()> arret)
{
    m_arret = std::move(arret);
}

void DemandeDeFin::reinitialiser()
{
    m_demandee = false;
}
