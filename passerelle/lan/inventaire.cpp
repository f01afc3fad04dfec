/*
 * Keeps a sorted list of the bus addresses a scan found, with the *IDN? answers read from them.
 * Each address found goes through trouvee() into m_aQuestionner, which demanderIdn() empties one
 * exchange at a time through the bus's own queue. At the end of a successful scan, fini() makes
 * the list match the result and queues the addresses that still have no answer; on failure too, it
 * runs the callbacks left by planifier().
 */
#include "passerelle/lan/inventaire.h"

#include "passerelle/lan/balayage.h"

#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/fin.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/texte.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QTimer>

#include <algorithm>

// The lock test goes to the scan as a callback, so the holder is looked up when the scan asks, not
// once here. Without m_verrou it is false for every address.
Inventaire::Inventaire(SessionCarte &bus, TitulaireVerrou verrou, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_verrou(std::move(verrou))
    , m_balayage(std::make_unique<BalayageBus>(
          bus, [this](int adresse) { return m_verrou && m_verrou(adresse).has_value(); }))
{
    connect(m_balayage.get(), &BalayageBus::sondee, this, &Inventaire::progression);
    connect(m_balayage.get(), &BalayageBus::trouvee, this, &Inventaire::trouvee);
    connect(m_balayage.get(), &BalayageBus::fini, this, &Inventaire::fini);
}

Inventaire::~Inventaire() = default;

void Inventaire::planifier(std::function<void(bool ok)> fini)
{
    // Stored before the launch, so that fini() finds it however soon the scan ends.
    if (fini)
        m_attentes << std::move(fini);
    m_balayage->lancer();
}

bool Inventaire::balayageEnCours() const
{
    return m_balayage->enCours();
}

int Inventaire::adresseSondee() const
{
    return m_balayage->adresse();
}

void Inventaire::trouvee(int adresse)
{
    if (adresse == m_bus.etat().adr_carte)
        return;
    // lower_bound gives the first address not below the new one, which keeps the order: 12 added
    // to 5, 9, 22 goes before 22.
    if (!m_instruments.contains(adresse)) {
        m_instruments.insert(std::lower_bound(m_instruments.begin(), m_instruments.end(), adresse),
                             adresse);
        Q_EMIT change();
    }
    // Asked in the scan's next turn, before its next probe.
    if (!m_aQuestionner.contains(adresse))
        m_aQuestionner << adresse;
    demanderIdn();
}

void Inventaire::fini(bool ok)
{
    if (ok) {
        // The list is what this scan found; the answers of those gone go.
        m_instruments.clear();
        // With 4, 7, 9 held and 9, 4 found, the list becomes 4, 9 and the loop on m_idn drops the
        // answer of 7.
        for (const int a : m_balayage->trouvees()) {
            if (a != m_bus.etat().adr_carte)
                m_instruments << a;
        }
        std::sort(m_instruments.begin(), m_instruments.end());
        for (auto it = m_idn.begin(); it != m_idn.end();) {
            if (m_instruments.contains(it.key()))
                ++it;
            else
                it = m_idn.erase(it);
        }
        // Those the scan could not ask are asked now, at the board's own time-out.
        for (const int a : m_instruments) {
            if (!m_idn.contains(a) && !m_aQuestionner.contains(a))
                m_aQuestionner << a;
        }
        demanderIdn();
    }
    Q_EMIT change();
    // The list is emptied before the calls, so a callback that calls planifier() adds to a new
    // list and not to the one being walked.
    for (const auto &attente : std::exchange(m_attentes, {}))
        attente(ok);
}

// One *IDN? per turn, as a client of its own.
void Inventaire::demanderIdn()
{
    // One queued question is enough: when it ends it calls back here for the next address.
    if (m_questionEnFile || m_aQuestionner.isEmpty())
        return;
    m_questionEnFile = true;
    const QPointer<Inventaire> inventaire(this);
    m_bus.echange().executer(BalayageBus::client(), [inventaire] {
        if (!inventaire)
            return;
        inventaire->m_questionEnFile = false;
        if (DemandeDeFin::instance().demandee() || inventaire->m_aQuestionner.isEmpty())
            return;
        const int a = inventaire->m_aQuestionner.takeFirst();
        // The lock is read when the turn comes. A locked address leaves the queue unasked, its
        // entry in m_idn untouched.
        if (!inventaire->m_verrou || !inventaire->m_verrou(a)) {
            const Echange::Jeton jeton(inventaire->m_bus.echange());
            const Attente attente = Attente::parOctet(k_attenteIdn_ms);
            const actions::Reponse reponse =
                actions::interroger(inventaire->m_bus, a, "*IDN?", attente);
            if (DemandeDeFin::instance().demandee())
                return;
            // An empty answer equals the default for a missing key, so it is not stored and fini()
            // still sees the instrument as unanswered.
            if (reponse.ok && inventaire->m_idn.value(a) != rogner(reponse.message)) {
                inventaire->m_idn[a] = rogner(reponse.message);
                Q_EMIT inventaire->change();
            }
        }
        inventaire->demanderIdn();
    });
}

QString serieDuRapport(const QByteArray &rapport)
{
    // A report line "Label:....... value" whose label names a serial number.
    static const QRegularExpression ligne(
        QStringLiteral("^\\s*(?:serial(?:\\s*(?:number|no\\.?|#))?|s/n|n(?:°|o\\.?|um(?:é|e)ro)"
                       "\\s*de\\s*s(?:é|e)rie)\\s*:[.\\s]*([^\\s].*?)\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    // The first matching line wins, and the dots and blanks after the colon are skipped:
    // "S/N:..... A-17" gives "A-17".
    const auto trouve = ligne.match(versTexte(rapport));
    return trouve.hasMatch() ? trouve.captured(1) : QString();
}

QString numeroSerieCarte(const QByteArray &rapport, const QString &peripherique)
{
    const QString serie = serieDuRapport(rapport);
    if (!serie.isEmpty())
        return serie;
    // A port Qt does not know has an empty serial number, which leads to the "0" below.
    const QSerialPortInfo pont(peripherique);
    if (!pont.serialNumber().trimmed().isEmpty())
        return pont.serialNumber().trimmed();
    return QStringLiteral("0");
}
