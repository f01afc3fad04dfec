/*
 * Asks one instrument the same question over and over, in a loop of timer, bus queue and reading.
 * echeance() queues lire() on the bus's exchange; lire() takes the reading and planifier() arms
 * the timer for the next slot. m_active tells whether the series runs and m_enFile whether its
 * reading waits in the queue, which keeps it to one at a time. A result, failed or not, goes to
 * the counters, the ring, the CSV file if there is one, then the signal.
 */
#include "passerelle/releves/serie.h"

#include "carte/session.h"
#include "link/echange.h"
#include "link/texte.h"
#include "passerelle/lan/actions.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcReleves, "testcarte.passerelle.releves", QtInfoMsg)

namespace {

// How long an *IDN? at the start may take.
constexpr qint64 k_attenteIdn_ms = 3000;

// Takes off the whole run of CR and LF at the end, so "1.5\r\n" becomes "1.5"; line breaks inside
// the reply stay.
QByteArray sansFinDeLigne(QByteArray reponse)
{
    while (reponse.endsWith('\n') || reponse.endsWith('\r'))
        reponse.chop(1);
    return reponse;
}

} // namespace

Serie::Serie(SessionCarte &bus, Reglage reglage, Obstacle obstacle, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_reglage(std::move(reglage))
    , m_obstacle(std::move(obstacle))
    , m_echeancier(m_reglage.periode_ms)
{
    // Single shot, because each wait is worked out anew after a reading. Precise, because Qt's
    // default coarse timer may be 5 % off: 50 ms on a period of 1 s.
    m_minuterie.setSingleShot(true);
    m_minuterie.setTimerType(Qt::PreciseTimer);
    connect(&m_minuterie, &QTimer::timeout, this, &Serie::echeance);
}

Serie::~Serie() = default;

std::optional<QString> Serie::ecrireDans(const QString &chemin)
{
    auto fichier = std::make_unique<QFile>(chemin);
    if (!fichier->open(QIODevice::WriteOnly | QIODevice::Append))
        return fichier->errorString();
    // Only an empty file gets the header, so opening one again does not put a second header among
    // its rows.
    if (fichier->size() == 0) {
        fichier->write(enteteCsv());
        fichier->flush();
    }
    m_fichier = std::move(fichier);
    return std::nullopt;
}

void Serie::demarrer()
{
    if (m_active)
        return;
    // Set before anything is queued: the identity command and echeance() both give up while it is
    // false.
    m_active = true;
    if (m_identite.isEmpty())
        demanderIdentite();
    m_echeancier.setPeriode(m_reglage.periode_ms);
    m_echeancier.demarrer();
    echeance();
}

// A reading already queued is not withdrawn; lire() finds m_active false and drops it. If the
// series starts again before that, the queued command serves as its next reading.
void Serie::arreter()
{
    m_active = false;
    m_minuterie.stop();
}

void Serie::setPeriode(qint64 periode_ms)
{
    m_reglage.periode_ms = periode_ms;
    m_echeancier.setPeriode(periode_ms);
    if (!m_active)
        return;
    // If a reading is queued, echeance() returns at once and the planifier() at the end of lire()
    // applies the new period.
    m_minuterie.stop();
    echeance();
}

void Serie::planifier()
{
    // QTimer takes an int, so the wait is capped at 2^30 ms, about 12 days. After a capped wait
    // echeance() finds time left and plans again.
    if (m_active && !m_enFile)
        m_minuterie.start(int(std::min<qint64>(m_echeancier.attente_ms(), 1 << 30)));
}

// A slot is due: the reading joins the bus's turns, once.
void Serie::echeance()
{
    if (!m_active || m_enFile)
        return;
    if (m_echeancier.attente_ms() > 0)
        return planifier();
    m_enFile = true;
    // The series may be destroyed while its command waits in the queue; the guarded pointer is
    // then null and nothing runs.
    const QPointer<Serie> moi(this);
    m_bus.echange().executer(client(), [moi] {
        if (moi)
            moi->lire();
    });
}

void Serie::lire()
{
    // Cleared even when the series has stopped: left true, it would keep echeance() and
    // planifier() from ever going on.
    m_enFile = false;
    if (!m_active)
        return;
    // The slot is taken when the bus's turn comes, not when the reading was queued. The floor of 0
    // keeps a negative count from wrapping to a huge unsigned one.
    m_manquees += quint64(std::max<qint64>(0, m_echeancier.prendre()));
    const Mesure m = interroger();
    ++m_lectures;
    if (!m.ok())
        ++m_echecs;
    m_anneau.ajouter(m);
    m_derniere = m;
    // A failure or a reply that is no number leaves the former value in place.
    if (m.valeur)
        m_derniereValeur = m.valeur;
    if (m_fichier) {
        if (m_fichier->write(ligneCsv(m)) < 0 || !m_fichier->flush()) {
            // exchange() returns the old flag, so only the first failed write is logged; a full
            // disk does not fill the log at each period.
            if (!std::exchange(m_erreurFichierDite, true))
                qCWarning(lcReleves).noquote()
                    << QStringLiteral("relevé %1 : écriture de %2 impossible (%3)")
                           .arg(m_reglage.nom, m_fichier->fileName(), m_fichier->errorString());
        }
    }
    // As the ring keeps it: the live point and the ring's row say the same.
    Q_EMIT nouvelleMesure(*m_anneau.derniere(m.adresse, m.question));
    // Last, so that a receiver of the signal that called arreter() is obeyed: planifier() then
    // arms nothing.
    planifier();
}

Mesure Serie::interroger()
{
    Mesure m;
    m.instant = QDateTime::currentDateTimeUtc();
    m.adresse = m_reglage.adresse;
    m.question = m_reglage.question;
    // Asked at each reading, before the bus is used. The time, address and question are already
    // set, so a blocked reading is recorded as a failure like the others.
    if (m_obstacle) {
        if (const auto obstacle = m_obstacle(m_reglage.adresse)) {
            m.erreur = *obstacle;
            return m;
        }
    }
    QElapsedTimer duree;
    duree.start();
    const Echange::Jeton jeton(m_bus.echange());
    const actions::Reponse r =
        actions::interroger(m_bus, m_reglage.adresse, m_reglage.question, Attente{});
    // Set before the result is looked at, so a failed exchange has its duration too.
    m.duree_ms = double(duree.nsecsElapsed()) / 1e6;
    if (!r.ok) {
        m.erreur = r.erreur;
        return m;
    }
    m.brute = sansFinDeLigne(r.message);
    m.valeur = lireNombre(m.brute);
    return m;
}

// The instrument's identity for the metrics' labels, asked once, as a
// command of the series' own turn.
void Serie::demanderIdentite()
{
    const QPointer<Serie> moi(this);
    m_bus.echange().executer(client(), [moi] {
        if (!moi || !moi->m_active || (moi->m_obstacle && moi->m_obstacle(moi->m_reglage.adresse)))
            return;
        const Echange::Jeton jeton(moi->m_bus.echange());
        const actions::Reponse r = actions::interroger(moi->m_bus, moi->m_reglage.adresse, "*IDN?",
                                                       Attente::parOctet(k_attenteIdn_ms));
        // Tested again because the series may have gone during the exchange. On failure m_identite
        // stays empty, and the next demarrer() asks again.
        if (moi && r.ok)
            moi->m_identite = rogner(r.message);
    });
}

QJsonObject Serie::versJson() const
{
    QJsonObject o{
        {QStringLiteral("nom"), m_reglage.nom},
        {QStringLiteral("adresse"), m_reglage.adresse},
        {QStringLiteral("question"), versTexte(m_reglage.question)},
        {QStringLiteral("periode_ms"), double(m_reglage.periode_ms)},
        {QStringLiteral("active"), m_active},
        {QStringLiteral("identite"), versTexte(m_identite)},
        {QStringLiteral("lectures"), double(m_lectures)},
        {QStringLiteral("echecs"), double(m_echecs)},
        {QStringLiteral("manquees"), double(m_manquees)},
        {QStringLiteral("gardees"), double(m_anneau.taille())},
        {QStringLiteral("capacite"), double(m_anneau.capacite())},
    };
    // The key is absent until a first reading. The "::" is needed because the member versJson()
    // hides the free function.
    if (m_derniere)
        o[QStringLiteral("derniere")] = ::versJson(*m_derniere);
    return o;
}
