#include "passerelle/commun/srq.h"

#include "carte/entree.h"
#include "carte/session.h"
#include "link/echange.h"
#include "link/protocole.h"
#include "passerelle/commun/compteurs.h"

#include <set>

namespace {

constexpr int k_attenteSrq_ms = 2000;
constexpr qint64 k_repriseSerie_ms = 1000;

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
    if (m_enFile || !m_cartePresente)
        return;
    m_enFile = true;
    m_bus.echange().executerEnTete([this] {
        m_enFile = false;
        if (!m_cartePresente || m_abonnes.empty())
            return;
        const Resultat r = m_bus.ligne(protocole::srq(), k_attenteSrq_ms);
        const bool montee = !m_ligne;
        m_ligne = r.ok() && r.reponse == "1";
        if (!m_ligne)
            return;
        if (!montee && m_depuisSerie.isValid() && m_depuisSerie.elapsed() < k_repriseSerie_ms)
            return;
        m_depuisSerie.start();
        std::set<int> adresses;
        for (const auto &[numero, a] : m_abonnes)
            adresses.insert(a.adresse);
        bool servi = false;
        for (const int adresse : adresses) {
            Attente attente;
            attente.echeance = QDeadlineTimer(k_attenteSrq_ms);
            const Resultat s = m_bus.status(QByteArray::number(adresse), attente, true);
            bool lu = false;
            const uint octet = s.reponse.startsWith('$') ? s.reponse.mid(1).toUInt(&lu, 16) : 0;
            if (!s.ok() || !lu || octet > 0xff || !(octet & 0x40))
                continue;
            servi = true;
            compteurs::ajouter(compteurs::Genre::Srq, QString::number(adresse));
            // Copied: a callback may end subscriptions, and a later wait on
            // the bus may let others come.
            const auto abonnes = m_abonnes;
            for (const auto &[numero, a] : abonnes) {
                if (a.adresse == adresse && m_abonnes.count(numero))
                    a.rappel(quint8(octet));
            }
        }
        // A request served has dropped the line: a line up at the next poll
        // is a new request, looked at at once.
        if (servi)
            m_ligne = false;
    });
}
