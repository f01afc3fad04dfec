/*
 * Serialises the work done on the link with two counters: m_profondeur counts the nested tokens of
 * exchanges, m_commandes the commands running. A command that finds both at zero and nothing held
 * runs at once inside executer(); otherwise it joins its client's queue or the head queue. The end
 * of the last token or command schedules lancerSuivante(), which launches one command from the
 * event loop, whose end schedules the next. There is no lock: the calls must come from the
 * object's own thread.
 */
#include "link/echange.h"

#include "link/fin.h"

#include <QTimer>

#include <utility>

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
    executer(QString(), std::move(commande));
}

void Echange::executer(const QString &client, std::function<void()> commande)
{
    // Being free is not enough: with commands still held, running this one now would overtake
    // them.
    if (libre() && vide()) {
        lancer(client, commande);
        return;
    }
    auto &file = m_files[client];
    // A client enters the turn list only when its queue was empty, so it stands there once however
    // many commands it holds.
    if (file.empty())
        m_tour.push_back(client);
    file.push_back(std::move(commande));
    ++m_total;
    if (libre())
        lancerSuivante();
}

void Echange::executerEnTete(std::function<void()> commande)
{
    if (libre() && vide()) {
        lancer({}, commande);
        return;
    }
    // Placed at the front, so among several head commands the latest runs first.
    m_enTete.push_front(std::move(commande));
    ++m_total;
    if (libre())
        lancerSuivante();
}

std::size_t Echange::enAttente(const QString &client) const
{
    const auto trouve = m_files.find(client);
    return trouve == m_files.end() ? 0 : trouve->second.size();
}

// Needs at least one command held. Clients take turns: with a1 and a2 held for A and b1 for B, the
// order is a1, b1, a2, because A goes back to the end of the turn list after a1.
std::function<void()> Echange::prendreSuivante(QString &client)
{
    --m_total;
    client.clear();
    if (!m_enTete.empty()) {
        std::function<void()> commande = std::move(m_enTete.front());
        m_enTete.pop_front();
        return commande;
    }
    client = m_tour.front();
    m_tour.pop_front();
    auto trouve = m_files.find(client);
    std::function<void()> commande = std::move(trouve->second.front());
    trouve->second.pop_front();
    if (trouve->second.empty())
        m_files.erase(trouve);
    else
        m_tour.push_back(client);
    return commande;
}

void Echange::vider()
{
    m_enTete.clear();
    m_files.clear();
    m_tour.clear();
    m_total = 0;
}

void Echange::lancer(const QString &client, const std::function<void()> &commande)
{
    // Restores the state in its destructor, so a command that throws still frees the link and lets
    // the next one start. The previous client is kept because commands can nest.
    struct EnCours
    {
        Echange &e;
        QString avant;
        EnCours(Echange &echange, const QString &client)
            : e(echange)
            , avant(std::exchange(e.m_clientEnCours, client))
        {
            ++e.m_commandes;
            ++e.m_activite[client.section(QLatin1Char(' '), 0, 0)].commandes;
        }
        ~EnCours()
        {
            e.m_clientEnCours = avant;
            if (--e.m_commandes == 0 && !e.occupe() && !e.vide())
                e.lancerSuivante();
        }
        EnCours(const EnCours &) = delete;
        EnCours &operator=(const EnCours &) = delete;
    } enCours(*this, client);
    commande();
}

void Echange::prendre()
{
    if (m_profondeur++ == 0)
        m_depuisPris.start();
}

void Echange::noterEchec()
{
    ++m_activite[m_clientEnCours.section(QLatin1Char(' '), 0, 0)].echecs;
}

qint64 Echange::occupation_ns() const
{
    return m_occupation_ns + (occupe() ? m_depuisPris.nsecsElapsed() : 0);
}

void Echange::rendre()
{
    if (m_profondeur == 1)
        m_occupation_ns += m_depuisPris.nsecsElapsed();
    // While a command runs, its own end does the launching, so the exchanges inside it start
    // nothing.
    if (--m_profondeur == 0 && m_commandes == 0 && !vide())
        lancerSuivante();
}

void Echange::lancerSuivante()
{
    // From the event loop, never inside the handler that just ended.
    if (m_lancementPrevu)
        return;
    m_lancementPrevu = true;
    QTimer::singleShot(0, this, [this] {
        // Lowered before the launch: the command may run an event loop of its own and must be able
        // to schedule the next one.
        m_lancementPrevu = false;
        if (DemandeDeFin::instance().demandee()) {
            vider();
            return;
        }
        // The link may have been taken since the timer was set; whoever holds it schedules again
        // when it ends.
        if (!libre() || vide())
            return;
        QString client;
        const std::function<void()> suivante = prendreSuivante(client);
        lancer(client, suivante);
    });
}
