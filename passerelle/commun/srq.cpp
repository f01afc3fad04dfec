#include "passerelle/commun/srq.h"

#include "carte/entree.h"
#include "carte/session.h"
#include "link/echange.h"
#include "link/fin.h"
#include "link/protocole.h"
#include "passerelle/commun/compteurs.h"

#include <QPointer>

#include <algorithm>

#include <set>

namespace {

constexpr int k_attenteSrq_ms = 2000;
constexpr qint64 k_repriseSerie_ms = 1000;

bool arretDemande()
{
    return DemandeDeFin::instance().demandee();
}

} // namespace

VeilleSrq::VeilleSrq(SessionCarte &bus, int periode_ms, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    m_sondage.setInterval(periode_ms);
    m_sondage.setTimerType(Qt::PreciseTimer);
    connect(&m_sondage, &QTimer::timeout, this, &VeilleSrq::sonder);
}

VeilleSrq::~VeilleSrq() = default;

int VeilleSrq::abonner(int adresse, Rappel rappel)
{
    const int numero = m_prochain++;
    m_abonnes[numero] = Abonne{adresse, std::move(rappel)};
    ajuster();
    return numero;
}

void VeilleSrq::desabonner(int numero)
{
    if (m_abonnes.erase(numero) > 0)
        ajuster();
}

void VeilleSrq::setCartePresente(bool presente)
{
    m_cartePresente = presente;
    m_ligne = false;
}

void VeilleSrq::ajuster()
{
    if (!m_abonnes.empty() && !m_sondage.isActive()) {
        m_sondage.start();
    } else if (m_abonnes.empty()) {
        m_sondage.stop();
        m_ligne = false;
    }
}

void VeilleSrq::sonder()
{
    if (m_enFile || m_tour || !m_cartePresente)
        return;
    m_enFile = true;
    const QPointer<VeilleSrq> veille(this);
    m_bus.echange().executerEnTete([veille] {
        if (!veille)
            return;
        veille->m_enFile = false;
        if (!veille->m_cartePresente || veille->m_abonnes.empty() || arretDemande())
            return;
        const bool montee = !veille->m_ligne;
        veille->m_ligne = veille->ligneLevee();
        if (!veille->m_ligne)
            return;
        if (!montee && veille->m_depuisSerie.isValid() &&
            veille->m_depuisSerie.elapsed() < k_repriseSerie_ms)
            return;
        veille->commencerTour();
    });
}

bool VeilleSrq::ligneLevee()
{
    const Resultat r = m_bus.ligne(protocole::srq(), k_attenteSrq_ms);
    return r.ok() && r.reponse == "1";
}

// The subscribed addresses, the last to have asked first, then in order; the
// first is polled at once, in the turn that saw the line up.
void VeilleSrq::commencerTour()
{
    m_depuisSerie.start();
    ++m_tours;
    std::set<int> adresses;
    for (const auto &[numero, a] : m_abonnes)
        adresses.insert(a.adresse);
    m_aInterroger = QList<int>(adresses.begin(), adresses.end());
    std::stable_sort(m_aInterroger.begin(), m_aInterroger.end(), [this](int a, int b) {
        const auto da = m_demandes.find(a);
        const auto db = m_demandes.find(b);
        const quint64 ta = da == m_demandes.end() ? 0 : da->second;
        const quint64 tb = db == m_demandes.end() ? 0 : db->second;
        return ta > tb;
    });
    m_tour = true;
    m_servi = false;
    interrogerSuivante();
}

void VeilleSrq::interrogerSuivante()
{
    if (arretDemande() || !m_cartePresente || m_aInterroger.isEmpty())
        return finirTour();
    if (interroger(m_aInterroger.takeFirst()))
        m_servi = true;
    if (m_aInterroger.isEmpty() || arretDemande())
        return finirTour();
    // The next poll in the watch's own turn, behind one command of each
    // other client.
    const QPointer<VeilleSrq> veille(this);
    m_bus.echange().executer(QStringLiteral("srq"), [veille] {
        if (!veille)
            return;
        // A request served may have been the only one: the line tells.
        if (veille->m_servi && veille->m_cartePresente && !arretDemande() && !veille->ligneLevee())
            return veille->finirTour();
        veille->interrogerSuivante();
    });
}

void VeilleSrq::finirTour()
{
    m_tour = false;
    m_aInterroger.clear();
    // A request served has dropped the line: a line up at the next look
    // is a new request, polled at once.
    if (m_servi)
        m_ligne = false;
}

// One serial poll; true when the instrument asked for service, its
// subscribers then called.
bool VeilleSrq::interroger(int adresse)
{
    Attente attente;
    attente.echeance = QDeadlineTimer(k_attenteSrq_ms);
    const Resultat s = m_bus.status(QByteArray::number(adresse), attente, true);
    bool lu = false;
    const uint octet = s.reponse.startsWith('$') ? s.reponse.mid(1).toUInt(&lu, 16) : 0;
    if (!s.ok() || !lu || octet > 0xff || !(octet & 0x40))
        return false;
    m_demandes[adresse] = m_tours;
    compteurs::ajouter(compteurs::Genre::Srq, QString::number(adresse));
    // Copied: a callback may end subscriptions, and a later wait on the bus
    // may let others come.
    const auto abonnes = m_abonnes;
    for (const auto &[numero, a] : abonnes) {
        if (a.adresse == adresse && m_abonnes.count(numero))
            a.rappel(quint8(octet));
    }
    return true;
}
