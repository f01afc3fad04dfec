#include "link/decouverte.h"

#include "link/adaptateur.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/ports.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QCoreApplication>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr quint32 k_pauseRapport_ms = 100;
// How long a report begun may take to come whole, from its first piece.
constexpr qint64 k_rapportEntier_ms = 1000;
// How often its pieces are looked at meanwhile.
constexpr quint32 k_regardRapport_ms = 10;
// How long a silent device is watched after the pause.
constexpr quint32 k_regardTardif_ms = 200;

void traiterEvenements()
{
    QCoreApplication::processEvents();
}

// Whether the search runs with the power to open what another program holds
// exclusively: root is not stopped by TIOCEXCL.
bool passeOutre()
{
#ifdef Q_OS_UNIX
    return ::geteuid() == 0;
#else
    return false;
#endif
}

bool ouvrirPort(LiaisonSerie &rs232, const QString &peripherique, bool tenu, QString *erreur)
{
    try {
        if (peripherique.isEmpty())
            throw ErreurLiaison(QStringLiteral("No such file or directory"));
        // Root would open it all the same; skip it as any user would be
        // refused it.
        if (tenu)
            throw ErreurLiaison(QStringLiteral("Device or resource busy"));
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
    rs232.commencerReleve();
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
        , m_passeOutre(passeOutre())
    {
        if (m_sortie)
            m_sortie->clear();
    }

    // Whether someone reads the verdicts: the caller or the journal.
    bool actif() const { return m_actif; }

    // Whether another program holds the device while this one could open it
    // regardless: the holders come from the same reading as the verdicts.
    bool tenuParUnAutre(const QString &peripherique)
    {
        return m_passeOutre && !peripherique.isEmpty() && estUnTerminal(peripherique) &&
               !m_recensement.occupants(peripherique).isEmpty();
    }

    void ouverture(int n, const QString &peripherique, const QString &erreur)
    {
        if (m_actif)
            noter(verdictOuverture(n, peripherique, erreur, m_recensement));
    }

    void essai(int n, const QString &peripherique, const std::optional<Recu> &recu,
               const QString &erreur)
    {
        if (m_actif)
            noter(verdictEssai(n, peripherique, recu, erreur, m_recensement));
    }

    void trouve(int n, const QString &peripherique, bool echo)
    {
        if (m_actif)
            noter(verdictTrouve(n, peripherique, echo));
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
    bool m_passeOutre;
    Recensement m_recensement;
};

} // namespace

namespace {

// The longest a report begun is waited for while a line of it is half in:
// a half line means its rest is coming.
constexpr qint64 k_rapportBorne_ms = 2000;
// The silence that tells a report whole once its SRQ line came: its lines
// after that one may still be on their way.
constexpr qint64 k_silenceApres_ms = 20;
constexpr qint64 k_silenceApresMax_ms = 300;

// Whether what came is the start of a report: one of its labels, or a first
// line that may be the title a board puts before them.
bool rapportCommence(const QByteArray &octets)
{
    const QByteArray tete = rogner(octets);
    if (tete.isEmpty())
        return false;
    if (protocole::partieDeRapport(tete) || protocole::k_marqueRapport.startsWith(tete))
        return true;
    qsizetype fin = 0;
    while (fin < tete.size() && tete.at(fin) != '\n' && tete.at(fin) != '\r')
        ++fin;
    return protocole::titreDeRapport(QByteArrayView(tete).first(fin));
}

// Whether the last line that came is only half in.
bool ligneEnCours(const QByteArray &octets)
{
    return !octets.isEmpty() && !octets.endsWith('\n') && !octets.endsWith('\r');
}

Recu resumer(const Releve &releve)
{
    Recu recu{releve.tout(), int(releve.morceaux.size()), releve.ecartMax_ms(), 0, {}, 0};
    if (!releve.morceaux.isEmpty())
        recu.silenceFin_ms = double(releve.fin_us - releve.morceaux.constLast().instant_us) / 1000;
    return recu;
}

// What the device sent within the pause, every receive event of it: a
// USB-serial bridge hands a long report over in pieces, which may come
// further apart than the gathering gap in force.
Recu lireFenetre(LiaisonSerie &rs232)
{
    // A report that has come in by now counts, even while it is still
    // being gathered: a bridge ends it up to a latency late.
    rs232.rassembler();
    traiterEvenements();
    Recu recu = resumer(rs232.releve());
    // A report begun whose pieces come further apart than the pause allows,
    // or one a slow board has not begun yet, is waited for only with a gap
    // the operator imposes.
    if (const auto impose = lireEcartImpose().ecart_ms;
        impose && !rogner(recu.octets).contains(protocole::k_marqueRapport) &&
        (recu.octets.isEmpty() || rapportCommence(recu.octets))) {
        rs232.attendreSilence(*impose);
        rs232.rassembler();
        traiterEvenements();
        recu = resumer(rs232.releve());
    }
    return recu;
}

// A report begun is taken only whole: its fields' lines and the SRQ line's,
// each ended, waited for up to k_rapportEntier_ms after its first piece. A
// firmware that prints line by line behind a USB bridge on a loaded host
// spreads it over a few hundred milliseconds; taken before, a field would
// read the start of the next line. At the bound, what came is taken.
void attendreRapportEntier(LiaisonSerie &rs232, Recu &recu)
{
    if (!rapportCommence(recu.octets))
        return;
    Releve releve = rs232.releve();
    if (releve.morceaux.isEmpty())
        return;
    // With a gap the operator imposes, pieces that keep coming that close
    // are waited for past the bound.
    const qint64 impose_us = qint64(lireEcartImpose().ecart_ms.value_or(0)) * 1000;
    const auto limite_us = [&] {
        const qint64 premier = releve.morceaux.constFirst().instant_us;
        qint64 limite = std::max(premier + k_rapportEntier_ms * 1000,
                                 releve.morceaux.constLast().instant_us + impose_us);
        // A half line: its rest is coming.
        if (ligneEnCours(releve.tout()))
            limite = std::max(limite, premier + k_rapportBorne_ms * 1000);
        return limite;
    };
    // Once the SRQ line came, a silence longer than the gaps seen so far
    // tells that nothing of the report is still on its way.
    const auto entier = [&] {
        const QByteArray tout = releve.tout();
        if (!protocole::rapportAcheve(tout) || ligneEnCours(tout))
            return false;
        const qint64 silence_us =
            std::clamp<qint64>(std::max<qint64>(impose_us, qint64(releve.ecartMax_ms() * 2000)),
                               k_silenceApres_ms * 1000, k_silenceApresMax_ms * 1000);
        return releve.fin_us - releve.morceaux.constLast().instant_us >= silence_us;
    };
    while (!entier() && releve.fin_us < limite_us() && rs232.estOuvert()) {
        LiaisonSerie::attente(k_regardRapport_ms);
        releve = rs232.releve();
    }
    rs232.rassembler();
    traiterEvenements();
    recu = resumer(rs232.releve());
    if (!protocole::rapportAcheve(recu.octets))
        journal::remarque(
            QStringLiteral("rapport pris incomplet après %1 ms").arg(k_rapportEntier_ms));
}

// A device silent within the pause is watched a little longer, to tell a
// board slow to start its report from nothing at all.
void regarderApresLaPause(LiaisonSerie &rs232, Recu &recu)
{
    LiaisonSerie::attente(k_regardTardif_ms);
    rs232.rassembler();
    traiterEvenements();
    const Releve releve = rs232.releve();
    if (releve.morceaux.isEmpty())
        return;
    recu.apres = releve.tout();
    recu.apres_ms = double(releve.morceaux.constFirst().instant_us) / 1000;
}

// One device's step of the search: opens it, writes "config", pauses and
// returns the report when the board answers; the port then stays open,
// its gathering gap fitted to the pieces the report came in.
// Closes the device otherwise.
std::optional<QByteArray> essayer(LiaisonSerie &rs232, int n, const QString &peripherique,
                                  Constat &constat)
{
    QString erreur;
    if (!ouvrirPort(rs232, peripherique, constat.tenuParUnAutre(peripherique), &erreur)) {
        constat.ouverture(n, peripherique, erreur);
        return std::nullopt;
    }
    // A device that opened but refused the write counts as one that did
    // not answer: it is closed and the search goes on.
    std::optional<Recu> recu;
    if (demanderConfig(rs232, &erreur)) {
        LiaisonSerie::attente(k_pauseRapport_ms);
        recu = lireFenetre(rs232);
        // Only for a verdict someone reads: the search itself keeps its pause.
        if (recu->octets.isEmpty() && constat.actif())
            regarderApresLaPause(rs232, *recu);
        attendreRapportEntier(rs232, *recu);
    }
    const Releve releve = rs232.finirReleve();
    if (recu && rogner(recu->octets).contains(protocole::k_marqueRapport) &&
        protocole::rapportUtilisable(recu->octets)) {
        rs232.viderReponse();
        rs232.ajusterEcart(releve);
        constat.trouve(n, peripherique,
                       rogner(recu->octets).startsWith(rogner(protocole::config())));
        return recu->octets;
    }
    rs232.fermer();
    constat.essai(n, peripherique, recu, erreur);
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
