#include "link/decouverte.h"

#include "link/journal.h"
#include "link/liaison.h"
#include "link/ports.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QCoreApplication>

namespace {

constexpr quint32 k_pauseRapport_ms = 100;

void traiterEvenements()
{
    QCoreApplication::processEvents();
}

bool ouvrirPort(LiaisonSerie &rs232, const QString &peripherique, QString *erreur)
{
    try {
        if (peripherique.isEmpty())
            throw ErreurLiaison(QStringLiteral("No such file or directory"));
        rs232.setNomPeripherique(peripherique);
        rs232.ouvrir();
        traiterEvenements();
        return true;
    } catch (const ErreurLiaison &e) {
        *erreur = QString::fromUtf8(e.what());
        rs232.fermer();
        traiterEvenements();
        return false;
    }
}

bool demanderConfig(LiaisonSerie &rs232, QString *erreur)
{
    rs232.viderReponse();
    try {
        rs232.envoie(protocole::config());
        traiterEvenements();
        return true;
    } catch (const ErreurLiaison &e) {
        *erreur = QString::fromUtf8(e.what());
        return false;
    }
}

// Records the verdicts of one search, when someone reads them: the caller or
// the journal. Each is found out after the device's step, from what the step
// saw and what the system shows.
class Constat
{
public:
    explicit Constat(QList<Verdict> *sortie)
        : m_sortie(sortie)
        , m_actif(sortie || journal::actif())
    {
        if (m_sortie)
            m_sortie->clear();
    }

    void ouverture(int n, const QString &peripherique, const QString &erreur)
    {
        if (m_actif)
            noter(verdictOuverture(n, peripherique, erreur, m_recensement));
    }

    void essai(int n, const QString &peripherique, const std::optional<QByteArray> &copie,
               const QString &erreur)
    {
        if (m_actif)
            noter(verdictEssai(n, peripherique, copie, erreur, m_recensement));
    }

    void trouve(int n, const QString &peripherique)
    {
        if (m_actif)
            noter(verdictTrouve(n, peripherique));
    }

    void auDela(const QStringList &liste)
    {
        if (!m_actif)
            return;
        for (const Verdict &v : verdictsAuDela(liste))
            noter(v);
    }

private:
    void noter(const Verdict &verdict)
    {
        journal::verdict(texteVerdict(verdict));
        if (m_sortie)
            m_sortie->append(verdict);
    }

    QList<Verdict> *m_sortie;
    bool m_actif;
    Recensement m_recensement;
};

} // namespace

namespace {

// One device's step of the search: opens it, writes "config", pauses and
// returns the report when the board answers; the port then stays open.
// Closes the device otherwise.
std::optional<QByteArray> essayer(LiaisonSerie &rs232, int n, const QString &peripherique,
                                  Constat &constat)
{
    QString erreur;
    if (!ouvrirPort(rs232, peripherique, &erreur)) {
        constat.ouverture(n, peripherique, erreur);
        return std::nullopt;
    }
    // A device that opened but refused the write counts as one that did
    // not answer: it is closed and the search goes on.
    std::optional<QByteArray> copie;
    if (demanderConfig(rs232, &erreur)) {
        LiaisonSerie::attente(k_pauseRapport_ms);
        // A report that has come in by now counts, even while it is still
        // being gathered: a USB-serial bridge ends it up to a latency late.
        rs232.rassembler();
        traiterEvenements();
        copie = rs232.lireReponse();
        if (rogner(*copie).contains(protocole::k_marqueRapport)) {
            rs232.viderReponse();
            constat.trouve(n, peripherique);
            return copie;
        }
    }
    rs232.fermer();
    constat.essai(n, peripherique, copie, erreur);
    return std::nullopt;
}

} // namespace

std::optional<CarteTrouvee> chercherCarte(LiaisonSerie &rs232, QList<Verdict> *verdicts)
{
    const QStringList liste = listePorts();
    Constat constat(verdicts);
    for (int n = k_premierPort; n <= k_dernierPort; ++n) {
        if (const auto rapport = essayer(rs232, n, peripheriqueDuPort(n, liste), constat))
            return CarteTrouvee{n, *rapport};
    }
    constat.auDela(liste);
    return std::nullopt;
}

QList<Verdict> examinerPorts(LiaisonSerie &rs232)
{
    const QStringList liste = listePorts();
    QList<Verdict> verdicts;
    Constat constat(&verdicts);
    for (int n = k_premierPort; n <= k_dernierPort; ++n) {
        if (essayer(rs232, n, peripheriqueDuPort(n, liste), constat))
            rs232.fermer();
    }
    constat.auDela(liste);
    return verdicts;
}
