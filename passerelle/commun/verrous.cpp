/*
 * Grants, refuses and queues locks, with one function, obstacle(), deciding each time whether
 * another holder stands in the way. Locks live in a map with one entry per locked target; a
 * request that cannot pass is refused or becomes a timed wait in a list. Releasing a lock goes
 * through the list again in arrival order and serves whoever may now pass. Follow-ups run inside
 * these calls and may call back into the table, so the state is brought up to date before each of
 * them.
 */
#include "passerelle/commun/verrous.h"

#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

// The longest a wait is taken at.
constexpr qint64 k_jour_ms = 24LL * 3600 * 1000;
// These share the map with instruments, whose key is their address, so they must stay outside the
// range of addresses.
constexpr int k_bus = -1;
constexpr int k_passerelle = -2;

bool parmi(const QList<Titulaire> &liste, const Titulaire &qui)
{
    return std::any_of(liste.begin(), liste.end(),
                       [&](const Titulaire &t) { return t.memeQue(qui); });
}

} // namespace

// One pending request. An empty prise waits only for the right to use the target and takes no
// lock. The timer is a member, so it goes when the last pointer to the wait does.
struct TableVerrous::Attente
{
    Titulaire qui;
    Cible cible;
    std::optional<Genre> prise;
    QByteArray cle;
    std::function<void(Issue)> suite;
    QTimer minuteur;
};

TableVerrous::TableVerrous(QObject *parent)
    : QObject(parent)
{
}

TableVerrous::~TableVerrous() = default;

int TableVerrous::cleDe(const Cible &cible)
{
    switch (cible.genre) {
    case Cible::Genre::Interface:
        return k_bus;
    case Cible::Genre::Passerelle:
        return k_passerelle;
    case Cible::Genre::Instrument:
        break;
    }
    return cible.adresse;
}

// Checks the bus lock first, then, for a request to lock the bus, all the other targets, then the
// target's own entry. An empty prise asks about plain use, which is not held up on the bus by
// locks on single instruments.
std::optional<QString> TableVerrous::obstacle(const Titulaire &qui, const Cible &cible,
                                              std::optional<Genre> prise,
                                              const QByteArray &cle) const
{
    const auto autre = [&](const Titulaire &t) { return !t.memeQue(qui); };
    // Another's lock on the bus keeps everyone else off every target.
    const auto bus = m_verrous.find(k_bus);
    if (cible.genre != Cible::Genre::Interface && bus != m_verrous.end()) {
        const Etat &e = bus->second;
        if (e.exclusif && autre(*e.exclusif))
            return e.exclusif->description;
        // An exclusive lock still present here is qui's own, and it outweighs the shared ones.
        if (!e.partages.isEmpty() && !parmi(e.partages, qui) && !e.exclusif)
            return e.partages.first().description;
    }
    // The whole bus is taken only when nobody else holds a part of it.
    if (cible.genre == Cible::Genre::Interface && prise) {
        for (const auto &[cleVerrou, e] : m_verrous) {
            if (cleVerrou == k_bus)
                continue;
            if (e.exclusif && autre(*e.exclusif))
                return e.exclusif->description;
            for (const Titulaire &t : e.partages) {
                if (autre(t))
                    return t.description;
            }
        }
    }
    const auto propre = m_verrous.find(cleDe(cible));
    if (propre == m_verrous.end())
        return std::nullopt;
    const Etat &e = propre->second;
    if (e.exclusif && autre(*e.exclusif))
        return e.exclusif->description;
    // Only other sharers count, so a sole sharer may go on to exclusive. With A and B sharing
    // instrument 5, A's exclusive request is refused with B's description.
    const auto partage = std::find_if(e.partages.begin(), e.partages.end(), autre);
    if (partage == e.partages.end())
        return std::nullopt;
    if (prise == Genre::Exclusif)
        return partage->description;
    if (prise == Genre::Partage)
        return cle == e.cle ? std::nullopt : std::optional<QString>(partage->description);
    // Plain use beside other sharers needs a lock of one's own, shared or exclusive; without one,
    // the first other sharer is named.
    if (parmi(e.partages, qui) || e.exclusif)
        return std::nullopt;
    return partage->description;
}

std::optional<QString> TableVerrous::bloqueur(const Titulaire &qui, const Cible &cible) const
{
    return obstacle(qui, cible, std::nullopt, {});
}

std::optional<QString> TableVerrous::titulaire(int adresse) const
{
    // The default holder has an empty face, so it matches no lock taken under a face's name.
    return obstacle(Titulaire{}, Cible{Cible::Genre::Instrument, adresse}, std::nullopt, {});
}

void TableVerrous::accorder(const Titulaire &qui, const Cible &cible, Genre genre,
                            const QByteArray &cle)
{
    // Makes no check of its own: call it only after obstacle() found nothing, or another's
    // exclusive lock would be overwritten. A sharer already listed keeps the key it came with.
    Etat &e = m_verrous[cleDe(cible)];
    if (genre == Genre::Exclusif) {
        e.exclusif = qui;
    } else if (!parmi(e.partages, qui)) {
        e.partages.append(qui);
        e.cle = cle;
    }
    Q_EMIT change();
}

bool TableVerrous::prendre(const Titulaire &qui, const Cible &cible, Genre genre,
                           const QByteArray &cle)
{
    if (obstacle(qui, cible, genre, cle))
        return false;
    accorder(qui, cible, genre, cle);
    return true;
}

void TableVerrous::attendre(const Titulaire &qui, const Cible &cible, std::optional<Genre> prise,
                            const QByteArray &cle, qint64 delai_ms,
                            std::function<void(Issue)> suite)
{
    // Only locks are looked at, not earlier waits, so a request that can pass now does so ahead of
    // the queue. Its follow-up then runs before this call returns.
    if (!obstacle(qui, cible, prise, cle)) {
        if (prise)
            accorder(qui, cible, *prise, cle);
        suite(Issue::Obtenu);
        return;
    }
    if (delai_ms <= 0) {
        suite(Issue::Refuse);
        return;
    }
    auto attente = std::make_shared<Attente>();
    attente->qui = qui;
    attente->cible = cible;
    attente->prise = prise;
    attente->cle = cle;
    attente->suite = std::move(suite);
    attente->minuteur.setSingleShot(true);
    // A coarse timer may end a wait 5 % early: a client's lock time-out is kept to the ms.
    attente->minuteur.setTimerType(Qt::PreciseTimer);
    // The connection belongs to the wait's own timer; a strong pointer in it would keep the wait
    // alive for good.
    const std::weak_ptr<Attente> faible = attente;
    connect(&attente->minuteur, &QTimer::timeout, this, [this, faible] {
        const auto a = faible.lock();
        if (!a)
            return;
        m_attentes.remove(a);
        a->suite(Issue::Refuse);
    });
    // Longer delays are cut to a day: 100000000 ms becomes 86400000.
    attente->minuteur.start(std::chrono::milliseconds(std::min(delai_ms, k_jour_ms)));
    m_attentes.push_back(attente);
}

std::optional<TableVerrous::Genre> TableVerrous::tenu(const Titulaire &qui,
                                                      const Cible &cible) const
{
    // Looks at this target's entry alone: holding the bus does not count as holding an instrument.
    const auto trouve = m_verrous.find(cleDe(cible));
    if (trouve == m_verrous.end())
        return std::nullopt;
    if (trouve->second.exclusif && trouve->second.exclusif->memeQue(qui))
        return Genre::Exclusif;
    if (parmi(trouve->second.partages, qui))
        return Genre::Partage;
    return std::nullopt;
}

std::optional<TableVerrous::Genre> TableVerrous::rendre(const Titulaire &qui, const Cible &cible)
{
    const auto trouve = m_verrous.find(cleDe(cible));
    if (trouve == m_verrous.end())
        return std::nullopt;
    Etat &e = trouve->second;
    std::optional<Genre> rendu;
    // Someone holding both kinds gives them back in two calls, the first returning Exclusif and
    // the second Partage.
    if (e.exclusif && e.exclusif->memeQue(qui)) {
        e.exclusif.reset();
        rendu = Genre::Exclusif;
    } else if (parmi(e.partages, qui)) {
        e.partages.removeIf([&](const Titulaire &t) { return t.memeQue(qui); });
        rendu = Genre::Partage;
    }
    // An entry is removed once empty, before the waits are served, because serving them may add
    // entries to the map.
    if (e.vide())
        m_verrous.erase(trouve);
    if (rendu) {
        Q_EMIT change();
        reexaminer();
    }
    return rendu;
}

void TableVerrous::abandonner(const Titulaire &qui)
{
    // Collected first, because a follow-up may change m_attentes while the loop runs.
    std::vector<std::shared_ptr<Attente>> siennes;
    for (const auto &a : m_attentes) {
        if (a->qui.memeQue(qui))
            siennes.push_back(a);
    }
    for (const auto &a : siennes) {
        m_attentes.remove(a);
        a->minuteur.stop();
        a->suite(Issue::Abandonne);
    }
}

void TableVerrous::oublier(const Titulaire &qui)
{
    // Waits go before locks, so that the pass at the end cannot grant anything to the holder being
    // forgotten.
    m_attentes.remove_if([&](const std::shared_ptr<Attente> &a) { return a->qui.memeQue(qui); });
    bool rendu = false;
    for (auto it = m_verrous.begin(); it != m_verrous.end();) {
        Etat &e = it->second;
        if (e.exclusif && e.exclusif->memeQue(qui)) {
            e.exclusif.reset();
            rendu = true;
        }
        // The removal stands left of the || on purpose: the other way round, shared locks would
        // stay in place once rendu was true.
        rendu =
            e.partages.removeIf([&](const Titulaire &t) { return t.memeQue(qui); }) > 0 || rendu;
        it = e.vide() ? m_verrous.erase(it) : std::next(it);
    }
    // Done once after the loop, since serving waits changes the map being walked.
    if (rendu) {
        Q_EMIT change();
        reexaminer();
    }
}

void TableVerrous::reexaminer()
{
    // A grant's follow-up may release a lock and come back here: the pass
    // under way takes the new state in.
    if (m_reexamen)
        return;
    m_reexamen = true;
    // In arrival order; a lock taken by one waiter may hold the next back.
    bool accorde = true;
    // Each grant restarts from the head, as its follow-up may have changed both lists; a full pass
    // without a grant ends it. If A and B both wait for an exclusive lock on 5, A gets it, and the
    // second pass finds B blocked by A.
    while (accorde) {
        accorde = false;
        for (const auto &a : m_attentes) {
            if (obstacle(a->qui, a->cible, a->prise, a->cle))
                continue;
            // A copy, because a refers to the list element that the next line destroys.
            const std::shared_ptr<Attente> servie = a;
            m_attentes.remove(servie);
            servie->minuteur.stop();
            // Recorded before the follow-up runs, so that it finds its lock already held.
            if (servie->prise)
                accorder(servie->qui, servie->cible, *servie->prise, servie->cle);
            servie->suite(Issue::Obtenu);
            accorde = true;
            break;
        }
    }
    m_reexamen = false;
}
