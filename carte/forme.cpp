#include "carte/forme.h"

#include "carte/session.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <algorithm>

namespace {

// How often the caller hears of a long reply's progress.
constexpr qint64 k_progression_ms = 100;
// What is kept of the head when the pieces go to the caller.
constexpr qsizetype k_tete = 64;
// A text line longer than this cannot be an echo: it goes to the caller as
// it comes instead of waiting whole for its LF.
constexpr qsizetype k_ligneRetenue = PiloteCarte::k_commandeMax;
// What is kept of a block's end and of what followed it.
constexpr qsizetype k_queue = 16;

bool finDeLigne(char c)
{
    return c == '\r' || c == '\n';
}

// The first CR or LF from `depuis`; -1 when none.
qsizetype chercherFin(const QByteArray &octets, qsizetype depuis)
{
    for (qsizetype i = depuis; i < octets.size(); ++i) {
        if (finDeLigne(octets.at(i)))
            return i;
    }
    return -1;
}

} // namespace

LecteurForme::LecteurForme(OptionsLecture options, std::function<bool(const QByteArray &)> echo)
    : m_options(std::move(options))
    , m_echo(std::move(echo))
{
}

LecteurForme::Etat LecteurForme::avancer(QByteArray &recu)
{
    const Etat etat = etape(recu);
    m_enAttente = etat == Etat::Attend ? recu.size() : 0;
    if (etat == Etat::Attend && std::exchange(m_laisse, false))
        return Etat::Laisse;
    return etat;
}

LecteurForme::Etat LecteurForme::etape(QByteArray &recu)
{
    switch (m_phase) {
    case Phase::Tete:
        return tete(recu);
    case Phase::Texte:
        return texte(recu);
    case Phase::Bloc:
        return bloc(recu);
    case Phase::FinBloc:
        return finBloc(recu);
    case Phase::Reste:
        return reste(recu);
    case Phase::Indefini:
        return indefini(recu);
    case Phase::Fini:
        break;
    }
    return Etat::Fini;
}

LecteurForme::Etat LecteurForme::tete(QByteArray &recu)
{
    // The line end of the reply before (a CR behind its LF), or blank lines.
    if (m_lecture.taille == 0) {
        qsizetype i = 0;
        while (i < recu.size() && finDeLigne(recu.at(i)))
            ++i;
        recu.remove(0, i);
    }
    if (recu.isEmpty())
        return Etat::Attend;
    const QByteArrayView tete = QByteArrayView(recu).first(std::min(recu.size(), k_tete));
    EnteteBloc entete = EnteteBloc::lire(tete);
    if (entete.forme == EnteteBloc::Forme::Inconnue) {
        if (!tete.contains('\n') && recu.size() < k_tete)
            return Etat::Attend;
        entete.forme = EnteteBloc::Forme::Texte;
    }
    m_lecture.entete = entete;
    if (entete.forme == EnteteBloc::Forme::Texte) {
        m_phase = Phase::Texte;
        m_scan = 0;
        return texte(recu);
    }
    if (entete.defini()) {
        m_phase = Phase::Bloc;
        m_reste = entete.fin();
        // Room for the block and its line end at once: no copy as it grows.
        if (!m_options.morceau && entete.fin() <= m_options.limite)
            m_lecture.octets.reserve(entete.fin() + 2);
        return bloc(recu);
    }
    m_phase = Phase::Indefini;
    return indefini(recu);
}

// A text line ends at its first CR or LF, whichever the board ends lines
// with; the other byte of a two-byte end, when it came with it, is kept with
// the line (what came is saved as it came).
LecteurForme::Etat LecteurForme::texte(QByteArray &recu)
{
    qsizetype fin = chercherFin(recu, m_scan);
    if (fin < 0) {
        if (m_lecture.taille > 0 || recu.size() > k_ligneRetenue) {
            absorber(recu);
            recu.clear();
            m_scan = 0;
        } else {
            m_scan = recu.size();
        }
        return Etat::Attend;
    }
    if (fin + 1 < recu.size() && finDeLigne(recu.at(fin + 1)) && recu.at(fin + 1) != recu.at(fin))
        ++fin;
    const QByteArray ligne = recu.left(fin + 1);
    recu.remove(0, fin + 1);
    m_scan = 0;
    if (m_lecture.taille == 0 && m_echo && m_echo(rogner(ligne))) {
        m_echos.append(rogner(ligne));
        m_phase = Phase::Tete;
        return tete(recu);
    }
    absorber(ligne);
    m_phase = Phase::Fini;
    conclure();
    return Etat::Fini;
}

LecteurForme::Etat LecteurForme::bloc(QByteArray &recu)
{
    const qsizetype n = qsizetype(std::min<qint64>(m_reste, recu.size()));
    if (n > 0) {
        const QByteArrayView morceau = QByteArrayView(recu).first(n);
        absorber(morceau);
        m_queue = (m_queue + morceau.last(std::min(n, k_queue)).toByteArray()).right(k_queue);
        recu.remove(0, n);
        m_reste -= n;
    }
    if (m_reste > 0)
        return Etat::Attend;
    m_phase = Phase::FinBloc;
    return finBloc(recu);
}

// The count is the block's frame: once it is filled the block is whole,
// whatever follows it (the instrument's LF, the board's line end, both, or
// nothing); the line-end bytes already there are taken with it, later ones
// are dropped as a blank line. One exception: the count's last bytes came
// after a silence long enough for the board to give up, and they are its
// "Err4" (with its line end, or with the rest of it after the count): the
// instrument stopped, and the board said so.
LecteurForme::Etat LecteurForme::finBloc(QByteArray &recu)
{
    constexpr qint64 k_err4Fin = 6; // "Err4" and a two-byte line end
    if (m_reprise >= 0 && m_reprise >= m_lecture.entete.fin() - k_err4Fin) {
        QByteArray queue = m_queue;
        while (!queue.isEmpty() && finDeLigne(queue.back()))
            queue.chop(1);
        if (queue.endsWith(protocole::k_err4)) {
            interrompre(Issue::Tronquee, messageCoupe());
            return Etat::Fini;
        }
        if (!recu.isEmpty() && !finDeLigne(recu.at(0))) {
            m_phase = Phase::Reste;
            return reste(recu);
        }
        if (recu.isEmpty())
            return Etat::Attend;
    }
    qsizetype n = 0;
    while (n < recu.size() && n < 3 && finDeLigne(recu.at(n)))
        ++n;
    absorber(QByteArrayView(recu).first(n));
    recu.remove(0, n);
    m_phase = Phase::Fini;
    conclure();
    return Etat::Fini;
}

QString LecteurForme::messageCoupe() const
{
    const QByteArray fin = m_queue + m_coupure;
    const QString longueur = enMilliers(m_lecture.entete.longueur);
    const qsizetype err4 = fin.lastIndexOf(protocole::k_err4);
    if (err4 >= 0 && rogner(fin.mid(err4)) == protocole::k_err4) {
        // The board's "Err4" and its line end, as far as they stand within the count.
        const qint64 dansLeCompte = std::max<qint64>(0, m_queue.size() - err4);
        return QStringLiteral("bloc incomplet : la carte a répondu Err4 après %1 octets de "
                              "données sur %2")
            .arg(enMilliers(donneesRecues() - dansLeCompte), longueur);
    }
    if (donneesRecues() < m_lecture.entete.longueur)
        return QStringLiteral("bloc incomplet : %1 octets reçus sur %2")
            .arg(enMilliers(donneesRecues()), longueur);
    return QStringLiteral("bloc incomplet : pas de fin de ligne après les %1 octets annoncés")
        .arg(longueur);
}

LecteurForme::Etat LecteurForme::reste(QByteArray &recu)
{
    const qsizetype fin = recu.indexOf('\n');
    const qsizetype n = fin < 0 ? recu.size() : fin + 1;
    m_coupure = (m_coupure + recu.left(n)).right(k_queue);
    recu.remove(0, n);
    if (fin < 0)
        return Etat::Attend;
    silence();
    return Etat::Fini;
}

LecteurForme::Etat LecteurForme::indefini(QByteArray &recu)
{
    if (!recu.isEmpty()) {
        absorber(recu);
        recu.clear();
    }
    return Etat::Attend;
}

qint64 LecteurForme::silenceDecisive_ms() const
{
    switch (m_phase) {
    case Phase::FinBloc:
    case Phase::Reste:
        return SessionCarte::k_finBloc_ms;
    case Phase::Indefini:
        return m_derniereFin ? SessionCarte::k_finIndefini_ms : -1;
    default:
        return -1;
    }
}

void LecteurForme::silence()
{
    if (m_phase == Phase::Indefini) {
        m_phase = Phase::Fini;
        conclure();
        return;
    }
    if (m_phase != Phase::FinBloc && m_phase != Phase::Reste)
        return;
    interrompre(Issue::Tronquee, messageCoupe());
}

void LecteurForme::couper()
{
    interrompre(Issue::Tronquee, bloc() ? messageCoupe()
                                        : QStringLiteral("la carte s'est tue au milieu de la "
                                                         "réponse"));
}

void LecteurForme::interrompre(Issue issue, const QString &erreur)
{
    m_lecture.issue = issue;
    m_lecture.erreur = erreur;
    m_phase = Phase::Fini;
    conclure();
}

void LecteurForme::oublierAppelant()
{
    m_options = OptionsLecture{};
    m_garde = false;
    m_lecture.octets = QByteArray();
}

void LecteurForme::absorber(QByteArrayView octets)
{
    if (octets.isEmpty())
        return;
    if (m_lecture.taille == 0)
        m_premier = Horloge::now();
    m_lecture.taille += octets.size();
    // An LF followed by nothing but line-end bytes: where an indefinite block may end.
    for (qsizetype i = octets.size() - 1; i >= 0; --i) {
        if (octets[i] != '\r') {
            m_derniereFin = octets[i] == '\n';
            break;
        }
    }
    if (m_lecture.taille > m_options.limite && m_garde) {
        m_garde = false;
        m_lecture.octets = QByteArray();
    }
    if (m_garde) {
        if (m_options.morceau) {
            if (!m_options.morceau(octets)) {
                m_laisse = true;
                oublierAppelant();
                return;
            }
            // The head is kept for what it tells of the reply.
            if (m_lecture.octets.size() < k_tete)
                m_lecture.octets +=
                    octets.first(std::min(octets.size(), k_tete - m_lecture.octets.size()));
        } else {
            m_lecture.octets += octets;
        }
    }
    progresser(false);
}

void LecteurForme::progresser(bool derniere)
{
    if (!m_options.progression || m_lecture.taille == 0)
        return;
    const auto maintenant = Horloge::now();
    if (!derniere && maintenant - m_progression < std::chrono::milliseconds(k_progression_ms))
        return;
    m_progression = maintenant;
    Progression p;
    p.recus = m_lecture.taille;
    p.attendus = m_lecture.entete.fin();
    p.ecoule_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(maintenant - m_premier).count();
    m_options.progression(p);
}

void LecteurForme::conclure()
{
    progresser(true);
    if (m_lecture.issue == Issue::Ok && m_lecture.taille > m_options.limite) {
        m_lecture.issue = Issue::Tronquee;
        m_lecture.erreur = QStringLiteral("réponse de %1 octets, plus longue que la limite de %2")
                               .arg(enMilliers(m_lecture.taille), enMilliers(m_options.limite));
    }
    if (m_lecture.issue == Issue::Ok && m_lecture.entete.forme == EnteteBloc::Forme::Texte &&
        m_lecture.taille <= k_tete && rogner(m_lecture.octets) == protocole::k_err4)
        m_lecture.issue = Issue::Err4;
    if (m_lecture.issue != Issue::Ok || m_options.morceau)
        m_lecture.octets = QByteArray();
}

Lecture LecteurForme::prendre()
{
    return std::move(m_lecture);
}
