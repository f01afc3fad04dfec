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

#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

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

bool SessionCarte::clotureDue() const
{
    return std::any_of(m_dus.cbegin(), m_dus.cend(), [](const Du &d) {
        return d.genre == Du::Genre::Sentinelle || d.genre == Du::Genre::Barriere;
    });
}

Resultat SessionCarte::ecrireBarriere()
{
    Resultat r = ecrire(QByteArrayList{protocole::config(), protocole::srq()});
    if (!r.ok())
        return r;
    m_barriereOuverte = false;
    m_texteBarriere.clear();
    devoir(protocole::srq(), {}, Du::Genre::Barriere);
    return r;
}

// A line of the board's report: its labels, its marker, or one of the lines
// the last report had (a title of the board's own).
bool SessionCarte::partieDeBarriere(const QByteArray &ligne) const
{
    return protocole::partieDeRapport(ligne) || m_lignesRapport.contains(ligne);
}

// One line read while the fence is the first thing owed.
void SessionCarte::barriere(const QByteArray &ligne)
{
    if (!m_barriereOuverte) {
        if (partieDeBarriere(ligne)) {
            m_barriereOuverte = true;
            m_texteBarriere = ligne + '\n';
        } else {
            inattendue(ligne);
        }
        return;
    }
    if (const auto etat = etatSrq(ligne)) {
        m_dus.removeFirst();
        m_barriereOuverte = false;
        apresBarriere(std::exchange(m_texteBarriere, {}));
        sentinelleRepondue(*etat);
        return;
    }
    m_texteBarriere += ligne + '\n';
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
    m_dus.clear();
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

// The lines of a report read whole: a fence knows them again, its title
// line included.
void SessionCarte::retenirRapport(const QByteArray &rapport)
{
    m_lignesRapport.clear();
    for (const QByteArray &l : rapport.split('\n')) {
        const QByteArray ligne = rogner(l);
        if (!ligne.isEmpty() && ligne.size() <= 200 && m_lignesRapport.size() < 32)
            m_lignesRapport.append(ligne);
    }
}
