#include "link/echange.h"

#include "link/fin.h"

#include <QTimer>

Echange::Jeton::Jeton(Echange &echange)
    : m_echange(echange)
{
    m_echange.prendre();
}

Echange::Jeton::~Jeton()
{
    m_echange.rendre();
}

Echange::Echange(QObject *parent)
    : QObject(parent)
{
}

void Echange::executer(std::function<void()> commande)
{
    if (libre() && m_attente.empty()) {
        lancer(commande);
        return;
    }
    m_attente.push_back(std::move(commande));
    if (libre())
        lancerSuivante();
}

void Echange::executerEnTete(std::function<void()> commande)
{
    if (libre() && m_attente.empty()) {
        lancer(commande);
        return;
    }
    m_attente.push_front(std::move(commande));
    if (libre())
        lancerSuivante();
}

void Echange::lancer(const std::function<void()> &commande)
{
    struct EnCours
    {
        Echange &e;
        explicit EnCours(Echange &echange)
            : e(echange)
        {
            ++e.m_commandes;
        }
        ~EnCours()
        {
            if (--e.m_commandes == 0 && !e.occupe() && !e.m_attente.empty())
                e.lancerSuivante();
        }
        EnCours(const EnCours &) = delete;
        EnCours &operator=(const EnCours &) = delete;
    } enCours(*this);
    commande();
}

void Echange::rendre()
{
    if (--m_profondeur == 0 && m_commandes == 0 && !m_attente.empty())
        lancerSuivante();
}

void Echange::lancerSuivante()
{
    // From the event loop, never inside the handler that just ended.
    if (m_lancementPrevu)
        return;
    m_lancementPrevu = true;
    QTimer::singleShot(0, this, [this] {
        m_lancementPrevu = false;
        if (DemandeDeFin::instance().demandee()) {
            m_attente.clear();
            return;
        }
        if (!libre() || m_attente.empty())
            return;
        const std::function<void()> suivante = std::move(m_attente.front());
        m_attente.pop_front();
        lancer(suivante);
    });
}
