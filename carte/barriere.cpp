// The fence: what the session asks the board so that the lines it reads
// next are known to be the board's answers, in order.
//
// "SRQ?" answers "0" or "1", which an instrument may also send: its second
// message to a compound query, relayed late within the same "enter(", would
// pass for the board's answer, and every reply after it would go to the
// command before. So once a line may have come that nobody owes (after every
// instrument read, after any unexpected or garbled line, after a fence that
// went wrong), the fence is "config" then "SRQ?": no instrument sends the
// board's report, and everything before it is settled or set aside. The
// report is taken whole, however many lines it has before and after its
// address line, up to the answer to the "SRQ?" behind it; it tells the
// board's time-out as it stands now, which a reset may have changed.
// A noise byte stuck to the "SRQ?" answer does not hide it. When the answer
// never comes and lines came in its place, the books can no longer be told
// apart: the exchange fails as doubtful, everything owed is forgotten and
// the next exchange starts behind a report.

#include "carte/session.h"

#include "carte/contrat.h"

#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QElapsedTimer>

#include <algorithm>

std::optional<QByteArray> SessionCarte::etatSrq(const QByteArray &ligne)
{
    if (ligne == "0" || ligne == "1")
        return ligne;
    // Bytes no board writes as text (noise after a replug, a bridge's junk)
    // around the answer.
    QByteArray reste;
    for (const char c : ligne) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F)
            reste += c;
    }
    if (reste.size() == ligne.size() || (reste != "0" && reste != "1"))
        return std::nullopt;
    journal::remarque(QStringLiteral("bruit autour de la réponse à SRQ? : %1")
                          .arg(QString::fromLatin1(journal::echapper(ligne))));
    return reste;
}

bool SessionCarte::barriereSuit() const
{
    for (const Du &d : m_dus) {
        if (d.genre != Du::Genre::Eventuel)
            return d.genre == Du::Genre::Barriere;
    }
    return false;
}

// Whether a fence is owed, wherever it stands in the books.
bool SessionCarte::barriereDue() const
{
    return std::any_of(m_dus.cbegin(), m_dus.cend(),
                       [](const Du &d) { return d.genre == Du::Genre::Barriere; });
}

bool SessionCarte::clotureDue() const
{
    return std::any_of(m_dus.cbegin(), m_dus.cend(), [](const Du &d) {
        return d.genre == Du::Genre::Sentinelle || d.genre == Du::Genre::Barriere ||
               d.genre == Du::Genre::Cloture;
    });
}

Resultat SessionCarte::ecrireBarriere()
{
    return ecrireDues({{protocole::srq(), {}, Du::Genre::Barriere}});
}

// A line of the board's report: its labels, its marker, or one of the lines
// the last report had (a title of the board's own).
bool SessionCarte::partieDeBarriere(const QByteArray &ligne) const
{
    return protocole::partieDeRapport(ligne) || m_lignesRapport.contains(ligne);
}

// One line read while the fence is the first thing owed. Before its report
// begins, a line of words is held as the report's title when a report line
// follows it; anything else is unexpected. Inside the report, a line that is
// none of a report's (an instrument's late line) is unexpected, never taken
// in.
void SessionCarte::barriere(const QByteArray &ligne)
{
    if (!m_barriereOuverte) {
        if (partieDeBarriere(ligne)) {
            m_barriereOuverte = true;
            m_horsBarriere = false;
            m_texteBarriere.clear();
            if (!m_titreEnAttente.isEmpty()) {
                m_texteBarriere = m_titreEnAttente + '\n';
                if (m_titre.isEmpty())
                    m_titre = m_titreEnAttente;
                if (!m_lignesRapport.contains(m_titreEnAttente))
                    m_lignesRapport.append(std::exchange(m_titreEnAttente, {}));
                m_titreEnAttente.clear();
            }
            m_texteBarriere += ligne + '\n';
            return;
        }
        if (!m_titreEnAttente.isEmpty())
            inattendue(std::exchange(m_titreEnAttente, {}));
        if (!etatSrq(ligne) && titrePossible(ligne))
            m_titreEnAttente = ligne;
        else
            inattendue(ligne);
        return;
    }
    if (const auto etat = etatSrq(ligne)) {
        if (ecarterOrphelin()) {
            // The report of a fence given up on, written before this one:
            // this fence's own comes next.
            m_barriereOuverte = false;
            m_texteBarriere.clear();
            return;
        }
        m_dus.removeFirst();
        m_barriereOuverte = false;
        m_orphelinEcarte = false;
        apresBarriere(std::exchange(m_texteBarriere, {}));
        sentinelleRepondue(*etat);
        return;
    }
    if (ligne.startsWith(protocole::k_etiquetteAdresse) &&
        m_texteBarriere.contains(protocole::k_etiquetteAdresse)) {
        if (!ecarterOrphelin()) {
            // A second report inside the fence's: the board restarted.
            ++m_redemarrages;
            journal::verdict(QStringLiteral("la carte a redémarré : un second rapport est venu"));
        }
        m_texteBarriere = ligne + '\n';
    } else if (partieDeBarriere(ligne)) {
        m_texteBarriere += ligne + '\n';
        if (protocole::rapportAcheve(m_texteBarriere))
            m_finBarriere =
                QDeadlineTimer(qint64(LiaisonSerie::k_attenteCourte_ms), Qt::PreciseTimer);
    } else {
        // Behind a whole report, a line in the place of the "SRQ?" answer.
        m_horsBarriere = m_horsBarriere || protocole::rapportAcheve(m_texteBarriere);
        inattendue(ligne, QStringLiteral("au milieu du rapport de la carte"));
    }
}

// A fence that proves the line before it was alone: its report must be the
// very next thing the board says.
Resultat SessionCarte::barriereStricte(const Du &d, const QByteArray &ligne)
{
    if (!m_barriereOuverte && !partieDeBarriere(ligne) && !titrePossible(ligne)) {
        inattendue(ligne);
        return douteuse(d.commande);
    }
    const bool titre = !m_barriereOuverte && !partieDeBarriere(ligne);
    barriere(ligne);
    if (titre && m_titreEnAttente.isEmpty())
        return douteuse(d.commande);
    return {};
}

// The read is over: its fence's answer must be the next line. Anything else
// in between (a line nobody owes, noise, the start of a report) makes the
// reply doubtful, or tells that the board restarted. A reply "0" or "1"
// could itself be a fence's answer gone astray: a report then proves it.
Lecture SessionCarte::cloturer(const Lecture &lue, Attente &attente)
{
    if (m_dus.isEmpty() || m_dus.constFirst().genre != Du::Genre::Cloture)
        return lue;
    const Du d = m_dus.constFirst();
    if (lue.ok() || lue.issue == Issue::Err4 || lue.issue == Issue::Tronquee) {
        const QByteArray texte = lue.entete.defini() ? QByteArray() : rogner(lue.octets);
        if (!texte.isEmpty() && contrat::forme(texte, m_lignesRapport) == contrat::Forme::Rapport)
            return lectureEchouee(redemarrage(texte, d.commande, attente));
        if (lue.entete.defini() && (lue.octets.contains(protocole::k_marqueRapport) ||
                                    lue.octets.contains(protocole::k_etiquetteTimeout)))
            return lectureEchouee(redemarrage(protocole::k_marqueRapport, d.commande, attente));
    }
    QByteArray ligne;
    qint64 position = 0;
    QElapsedTimer depuis;
    depuis.start();
    const Resultat r =
        lireLigne(ligne, QDeadlineTimer(qint64(LiaisonSerie::k_attenteCourte_ms), Qt::PreciseTimer),
                  attente, nullptr, &position);
    const qint64 ecart_ms = depuis.elapsed();
    if (r.issue == Issue::LiaisonPerdue || r.issue == Issue::Abandon)
        return lectureEchouee(r);
    if (!r.ok())
        return lectureEchouee(douteuse(d.commande));
    const auto etat = position >= d.ecrit ? etatSrq(ligne) : std::nullopt;
    if (!etat) {
        if (contrat::forme(ligne, m_lignesRapport) == contrat::Forme::Rapport)
            return lectureEchouee(redemarrage(ligne, d.commande, attente));
        inattendue(ligne, QStringLiteral("entre une réponse et la question qui la suit"));
        return lectureEchouee(douteuse(d.commande));
    }
    retirer(d.numero);
    sentinelleRepondue(*etat);
    if (lue.ok() && ecart_ms > qint64(m_rs232.ecartRegroupement()) + k_ecartCloture_ms)
        secondeReponse(*etat, ecart_ms, attente);
    if (lue.ok() && !lue.entete.defini() &&
        contrat::forme(rogner(lue.octets)) == contrat::Forme::Etat) {
        if (const Resultat v = verifierParRapport(attente, d.commande); !v.ok())
            return lectureEchouee(v);
    }
    return lue;
}

// The answer to a read's fence came long after the reply: it may be the
// instrument's second message, a "0" or "1" still within its enter(. A
// second such line coming soon after is the fence's own answer, the first
// then an unexpected line; any other line is left for the next reader.
void SessionCarte::secondeReponse(const QByteArray &premiere, qint64 ecart_ms, Attente &attente)
{
    QByteArray ligne;
    QByteArray brute;
    qint64 position = 0;
    const QDeadlineTimer borne(ecart_ms + k_ecartCloture_ms * 4, Qt::PreciseTimer);
    if (!lireLigne(ligne, borne, attente, &brute, &position).ok())
        return;
    if (const auto etat = etatSrq(ligne)) {
        inattendue(premiere, QStringLiteral("second message de l'instrument"));
        sentinelleRepondue(*etat);
        return;
    }
    m_recu.prepend(brute);
}

// "config" then "SRQ?", whose report must come first: nothing came between
// the last answer and it.
Resultat SessionCarte::verifierParRapport(Attente &attente, const QByteArray &commande)
{
    if (const Resultat r = ecrireDues({{protocole::srq(), {}, Du::Genre::Barriere}}); !r.ok())
        return r;
    m_dus.last().strict = true;
    Resultat r = solder(attente, 0);
    if (!r.ok() && r.issue != Issue::LiaisonPerdue && r.issue != Issue::Abandon &&
        r.erreur.isEmpty())
        r = douteuse(commande);
    return r;
}

// A report came that nobody asked for, while commands were in flight: the
// board restarted, and forgot what it was doing. What it owed is forgotten,
// and the exchange in flight fails as such.
Resultat SessionCarte::redemarrage(const QByteArray &premiere, const QByteArray &commande,
                                   Attente &attente)
{
    if (orphelin(premiere, attente)) {
        // Its lines stood where an answer was due: that answer is lost.
        return douteuse(commande);
    }
    noterRedemarrage(premiere, attente);
    return echecRedemarrage(commande);
}

// The exchange in flight when the board restarted fails as such, and what
// the board owed is forgotten.
Resultat SessionCarte::echecRedemarrage(const QByteArray &commande)
{
    m_dus.clear();
    m_barriereOuverte = false;
    m_texteBarriere.clear();
    m_titreEnAttente.clear();
    m_suspect = true;
    m_regle = false;
    const QString message =
        QStringLiteral("la carte a redémarré pendant l'échange : son rapport de mise sous "
                       "tension est venu à la place de la réponse à %1")
            .arg(QString::fromLatin1(rogner(commande)));
    journal::verdict(message);
    return {Issue::Tronquee, {}, message, rogner(commande), {}};
}

// The board's report came unasked: it restarted. Its report is read to its
// end for its time-out and address, which are the ones in force now.
// A report line where none is owed, when a fence's report was given up on
// shortly before: that report, read to its end and set aside.
bool SessionCarte::orphelin(const QByteArray &premiere, Attente &attente)
{
    if (!ecarterOrphelin())
        return false;
    QByteArray texte = premiere + '\n';
    lireResteDuRapport(texte, attente);
    return true;
}

// Whether a report that came is owed to a fence given up on: it is then
// set aside, counted off those still on their way.
bool SessionCarte::ecarterOrphelin()
{
    if (m_orphelins == 0 || m_orphelinJusqua.hasExpired())
        return false;
    if (--m_orphelins == 0)
        m_orphelinJusqua = QDeadlineTimer(0);
    m_orphelinEcarte = true;
    journal::remarque(
        QStringLiteral("rapport d'une barrière abandonnée, venu après coup : écarté"));
    return true;
}

void SessionCarte::noterRedemarrage(const QByteArray &premiere, Attente &attente)
{
    if (orphelin(premiere, attente))
        return;
    QByteArray texte = premiere + '\n';
    m_finRapport = positionTete();
    lireResteDuRapport(texte, attente);
    prendreRapportDeDemarrage(texte);
}

// A power-on report: the board's time-out and address in it are the ones in
// force now, and the restart is counted.
void SessionCarte::prendreRapportDeDemarrage(const QByteArray &texte)
{
    ++m_redemarrages;
    m_delaiForce_ms = 0;
    const ChampsRapport champs = PiloteCarte::lireRapport(texte);
    if (texte.contains(protocole::k_etiquetteTimeout) && champs.delai_ms > 0) {
        m_etat.delai_ms = champs.delai_ms;
        if (m_balayageOuvert)
            m_delaiAvantBalayage = champs.delai_ms;
    }
    if (texte.contains(protocole::k_etiquetteAdresse))
        m_etat.adr_carte = champs.adr_carte;
    journal::verdict(QStringLiteral("la carte a redémarré : son rapport de mise sous tension "
                                    "est venu (délai %1 s)")
                         .arg(m_etat.delai_ms / 1000));
}

// The rest of a report that began unasked: its lines up to its SRQ line
// and a short silence, or the short wait. The first line that is none of a
// report's, or that begins another report (its address line again, its
// title after its end), is left for whoever reads next.
void SessionCarte::lireResteDuRapport(QByteArray &texte, Attente &attente)
{
    const QDeadlineTimer fin(qint64(LiaisonSerie::k_attenteCourte_ms), Qt::PreciseTimer);
    for (;;) {
        const bool acheve = texte.contains(protocole::k_etiquetteSrq);
        const qint64 silence = acheve ? 300 : 1000;
        QByteArray ligne;
        QByteArray brute;
        const QDeadlineTimer borne = std::min(fin, QDeadlineTimer(silence, Qt::PreciseTimer));
        if (!lireLigne(ligne, borne, attente, &brute).ok())
            return;
        const bool autre = (ligne.startsWith(protocole::k_etiquetteAdresse) &&
                            texte.contains(protocole::k_etiquetteAdresse)) ||
                           (acheve && !m_titre.isEmpty() && ligne == m_titre);
        if (autre || (!partieDeBarriere(ligne) && !(!acheve && titrePossible(ligne)))) {
            m_recu.prepend(brute);
            return;
        }
        texte += ligne + '\n';
        m_finRapport = positionTete();
    }
}

// The fence's report is what the board says of itself now: its time-out is
// the one in force (a board reset comes back with its default).
void SessionCarte::apresBarriere(const QByteArray &texte)
{
    m_suspect = false;
    if (m_balayage || m_balayageOuvert || !texte.contains(protocole::k_etiquetteTimeout))
        return;
    bool ok = false;
    const int secondes = protocole::lireChamp(texte, protocole::k_etiquetteTimeout).toInt(&ok);
    if (!ok || secondes <= 0)
        return;
    const quint32 delai = quint32(secondes) * 1000;
    if (delai != m_etat.delai_ms) {
        journal::remarque(QStringLiteral("la carte annonce un délai de %1 s").arg(secondes));
        m_etat.delai_ms = delai;
    }
}

// The books can no longer be told apart from the stream: everything owed is
// forgotten, and the next exchange starts behind a report.
void SessionCarte::oublierApresDoute()
{
    // A fence's report may still be on its way: when it comes, it is no
    // restart of the board, and the next fence's report comes after it.
    const auto barrieres = int(std::count_if(
        m_dus.cbegin(), m_dus.cend(), [](const Du &d) { return d.genre == Du::Genre::Barriere; }));
    m_orphelins = barrieres;
    if (barrieres > 0 && m_barriereOuverte && m_dus.constFirst().genre == Du::Genre::Barriere)
        --m_orphelins; // its report has begun: what is left of it is no whole report
    // A fence that set a report aside as an earlier one's and never got its
    // own: the one set aside was its own, and nothing more is on its way.
    if (std::exchange(m_orphelinEcarte, false))
        m_orphelins = 0;
    if (barrieres > 0)
        m_orphelinJusqua = QDeadlineTimer(
            qint64(delaiCarte()) + k_marge_ms + LiaisonSerie::k_attenteCourte_ms, Qt::PreciseTimer);
    m_dus.clear();
    m_titreEnAttente.clear();
    m_barriereOuverte = false;
    m_texteBarriere.clear();
    m_suspect = true;
    m_regle = false;
}

Resultat SessionCarte::douteuse(const QByteArray &commande)
{
    oublierApresDoute();
    journal::verdict(QStringLiteral("réponse douteuse : la carte n'a pas répondu à SRQ? à "
                                    "sa place ; la session se recale"));
    return {Issue::Tronquee,
            {},
            QStringLiteral("réponse douteuse : la carte n'a pas répondu à SRQ? à sa place, "
                           "la réponse lue ne peut être attribuée avec certitude"),
            rogner(commande),
            {}};
}

// Whether a line may be the title a board puts before its report: a line
// of words, and the very title the last report had when it had one.
bool SessionCarte::titrePossible(const QByteArray &ligne) const
{
    return protocole::titreDeRapport(ligne) && (m_titre.isEmpty() || ligne == m_titre);
}

// The lines of a report read whole: a fence knows them again, its title
// line included.
void SessionCarte::retenirRapport(const QByteArray &rapport)
{
    const QByteArray premiere = rogner(rapport.left(rapport.indexOf('\n')));
    m_titre = protocole::partieDeRapport(premiere) ? QByteArray() : premiere;
    m_lignesRapport.clear();
    for (const QByteArray &l : rapport.split('\n')) {
        const QByteArray ligne = rogner(l);
        if (!ligne.isEmpty() && ligne.size() <= 200 && m_lignesRapport.size() < 32)
            m_lignesRapport.append(ligne);
    }
}
