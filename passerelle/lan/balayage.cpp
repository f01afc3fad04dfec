#include "passerelle/lan/balayage.h"

#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/fin.h"
#include "link/journal.h"
#include "link/liaison.h"

#include <QPointer>
#include <QTimer>

BalayageBus::BalayageBus(SessionCarte &bus, std::function<bool(int adresse)> tenue, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_tenue(std::move(tenue))
{
}

BalayageBus::~BalayageBus()
{
    // Only the time-out goes out: written, its answer not waited for when
    // the gateway is ending.
    if (m_bus.balayageEnCours() && m_bus.liaison().estOuvert())
        m_bus.finBalayage();
}

bool BalayageBus::arretDemande()
{
    return DemandeDeFin::instance().demandee();
}

int BalayageBus::adresse() const
{
    return m_enCours && m_adresse < EtatCarte::k_adresses ? m_adresse : -1;
}

void BalayageBus::lancer()
{
    if (m_enCours) {
        m_encore = true;
        return;
    }
    if (m_prevu)
        return;
    m_prevu = true;
    const QPointer<BalayageBus> balayage(this);
    QTimer::singleShot(0, this, [balayage] {
        balayage->m_prevu = false;
        if (balayage->m_enCours || arretDemande())
            return;
        balayage->m_enCours = true;
        balayage->m_encore = false;
        balayage->m_reprises = 0;
        balayage->m_trouvees.clear();
        balayage->m_adresse = 0;
        journal::client(QStringLiteral("passerelle : balayage du bus"));
        balayage->pas(&BalayageBus::debut);
    });
}

// One step, in the scan's turn among the clients of the bus.
void BalayageBus::pas(void (BalayageBus::*etape)())
{
    const QPointer<BalayageBus> balayage(this);
    // A short breath first: a client's next call (the read after its write)
    // comes in it and goes before the probe, so that a query waits for one
    // probe at most, not one per call.
    QTimer::singleShot(k_souffle_ms, this, [balayage, etape] {
        if (!balayage)
            return;
        balayage->m_bus.echange().executer(client(), [balayage, etape] {
            if (!balayage)
                return;
            if (arretDemande())
                return balayage->terminer(false);
            (balayage.data()->*etape)();
        });
    });
}

void BalayageBus::debut()
{
    m_redemarrages = m_bus.redemarrages();
    m_adresse = 0;
    const Resultat r = m_bus.debutBalayage();
    if (r.issue == Issue::LiaisonPerdue)
        return terminer(false);
    pas(&BalayageBus::sonder);
}

void BalayageBus::sonder()
{
    const int carte = m_bus.etat().adr_carte;
    if (m_adresse == carte)
        ++m_adresse;
    if (m_adresse >= EtatCarte::k_adresses)
        return pas(&BalayageBus::fin);
    const int n = m_adresse;
    Q_EMIT sondee(n);
    if (m_tenue && m_tenue(n)) {
        ++m_adresse;
        if (m_precedentes.contains(n) && !m_trouvees.contains(n)) {
            m_trouvees << n;
            Q_EMIT trouvee(n);
        }
        return sonder();
    }
    bool present = false;
    // What clients left owed is settled by the probe itself, each silent
    // command closed by its own SRQ?: a client's Err4 is never the probe's.
    const Resultat r = m_bus.sonde(n, present);
    // A probe cut short by the end says nothing of the address.
    if (arretDemande())
        return terminer(false);
    if (r.issue == Issue::LiaisonPerdue)
        return terminer(false);
    if (m_bus.redemarrages() != m_redemarrages && m_reprises < k_reprisesMax) {
        // The board reset: it is back at its own time-out.
        ++m_reprises;
        journal::client(QStringLiteral("passerelle : la carte a redémarré, balayage repris"));
        return pas(&BalayageBus::debut);
    }
    ++m_adresse;
    if (present && !m_trouvees.contains(n)) {
        m_trouvees << n;
        Q_EMIT trouvee(n);
    }
    pas(&BalayageBus::sonder);
}

void BalayageBus::fin()
{
    const Resultat r = m_bus.finBalayage();
    if (r.issue != Issue::LiaisonPerdue)
        m_precedentes = m_trouvees;
    terminer(r.issue != Issue::LiaisonPerdue);
}

void BalayageBus::terminer(bool ok)
{
    if (!m_enCours)
        return;
    m_enCours = false;
    // A scan that ends on a lost link leaves nothing lowered behind it.
    if (!arretDemande() && m_bus.balayageEnCours())
        m_bus.finBalayage();
    Q_EMIT fini(ok);
    if (m_encore && !arretDemande())
        lancer();
}
