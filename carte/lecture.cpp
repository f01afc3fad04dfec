#include "carte/lecture.h"

#include "link/echange.h"
#include "link/etat.h"
#include "link/fin.h"
#include "link/flux.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

using Horloge = std::chrono::steady_clock;

// How often the wait looks at the clock, the caller's abandon and progress.
constexpr int k_tic_ms = 100;
// The board answers "Err4" at its own time-out: the first byte gets this
// much longer, so that the answer is not taken for silence.
constexpr qint64 k_margeErr4_ms = 1000;
// A text reply ends with the gap after its line end. A silence anywhere else
// is an instrument, or a sender on a loaded machine, pausing mid-line: the
// reply ends only when it lasts this long.
constexpr qint64 k_pauseEnLigne_ms = 500;
// What the reader keeps of the head when the pieces go to the caller.
constexpr qsizetype k_tete = 64;

qint64 ms(Horloge::duration duree)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duree).count();
}

// Reads one reply out of the link's stream, opened before the command is
// written so that no byte is missed.
class LecteurReponse
{
public:
    // premier_ms: how long the first byte is waited for.
    LecteurReponse(LiaisonSerie &rs232, const EtatCarte &etat, const OptionsLecture &options,
                   quint32 premier_ms)
        : m_rs232(rs232)
        , m_options(options)
        , m_flux(rs232.ouvrirFlux())
        , m_delai_ms(etat.delai_ms > 0 ? etat.delai_ms : LiaisonSerie::k_attenteCourte_ms)
        , m_premier_ms(premier_ms)
    {
    }
    ~LecteurReponse() { m_rs232.fermerFlux(); }
    LecteurReponse(const LecteurReponse &) = delete;
    LecteurReponse &operator=(const LecteurReponse &) = delete;

    Lecture lire();

private:
    void absorber(const QByteArray &octets);
    bool finie(const FluxReception::Prise &prise, Horloge::time_point maintenant);
    void progresser(Horloge::time_point maintenant, bool derniere);
    void conclure();

    LiaisonSerie &m_rs232;
    const OptionsLecture &m_options;
    std::shared_ptr<FluxReception> m_flux;
    const qint64 m_delai_ms;
    const qint64 m_premier_ms;
    Lecture m_lecture;
    QByteArray m_tete; // the head, kept whatever becomes of the rest
    char m_dernierOctet = 0;
    bool m_garde = true;
    bool m_abandon = false;
    Horloge::time_point m_debut = Horloge::now();
    Horloge::time_point m_premier;
    Horloge::time_point m_progression;
};

Lecture LecteurReponse::lire()
{
    QEventLoop boucle;
    QTimer tic;
    tic.setSingleShot(true);
    QObject::connect(&tic, &QTimer::timeout, &boucle, &QEventLoop::quit);
    QObject::connect(&m_rs232, &LiaisonSerie::fluxAlimente, &boucle, &QEventLoop::quit);
    QObject::connect(&m_rs232, &LiaisonSerie::liaisonPerdue, &boucle, &QEventLoop::quit);
    DemandeDeFin &fin = DemandeDeFin::instance();
    QObject::connect(&fin, &DemandeDeFin::finDemandee, &boucle, &QEventLoop::quit);
    for (;;) {
        const FluxReception::Prise prise = m_flux->prendre();
        absorber(prise.octets);
        const auto maintenant = Horloge::now();
        if (finie(prise, maintenant))
            break;
        if (!m_rs232.estOuvert()) {
            m_lecture.issue = Issue::LiaisonPerdue;
            m_lecture.erreur = QStringLiteral("la liaison s'est fermée pendant la lecture");
            break;
        }
        if (fin.demandee() || m_abandon || (m_options.abandon && m_options.abandon())) {
            m_lecture.issue = Issue::Tronquee;
            m_lecture.erreur = QStringLiteral("lecture abandonnée après %1 octets")
                                   .arg(enMilliers(m_lecture.taille));
            break;
        }
        progresser(maintenant, false);
        tic.start(k_tic_ms);
        if (boucle.exec() != 0)
            m_abandon = true;
    }
    progresser(Horloge::now(), true);
    conclure();
    return std::move(m_lecture);
}

void LecteurReponse::absorber(const QByteArray &octets)
{
    if (octets.isEmpty())
        return;
    if (m_lecture.taille == 0)
        m_premier = Horloge::now();
    m_lecture.taille += octets.size();
    m_dernierOctet = octets.back();
    if (m_tete.size() < k_tete)
        m_tete += octets.left(k_tete - m_tete.size());
    EnteteBloc &entete = m_lecture.entete;
    if (entete.forme == EnteteBloc::Forme::Inconnue) {
        entete = EnteteBloc::lire(m_tete);
        // Room for the block and its line end at once: no copy as it grows.
        if (entete.defini() && m_garde && !m_options.morceau && entete.fin() <= m_options.limite)
            m_lecture.octets.reserve(entete.fin() + 2);
    }
    if (m_lecture.taille > m_options.limite) {
        m_garde = false;
        m_lecture.octets = QByteArray();
    }
    if (!m_garde)
        return;
    if (m_options.morceau) {
        if (!m_options.morceau(octets))
            m_abandon = true;
        return;
    }
    m_lecture.octets += octets;
}

// Whether the reply has ended, and how.
bool LecteurReponse::finie(const FluxReception::Prise &prise, Horloge::time_point maintenant)
{
    if (m_lecture.taille == 0) {
        if (ms(maintenant - m_debut) <= m_premier_ms)
            return false;
        m_lecture.issue = Issue::SansReponse;
        return true;
    }
    const EnteteBloc &entete = m_lecture.entete;
    // A block header cut by a pause still waits for its digits.
    const bool enteteCoupee =
        entete.forme == EnteteBloc::Forme::Inconnue && rogner(m_tete).startsWith('#');
    const bool complet = !enteteCoupee && (!entete.defini() || m_lecture.taille >= entete.fin());
    if (complet && prise.silencieux &&
        (entete.defini() || m_dernierOctet == '\n' ||
         ms(maintenant - prise.dernier) > k_pauseEnLigne_ms))
        return true;
    // A block's pauses never end it: only the board's time-out after the
    // last byte does. Anything else ends with the gap, so this is a safety.
    if (ms(maintenant - prise.dernier) <= m_delai_ms)
        return false;
    if (!complet && entete.defini()) {
        m_lecture.issue = Issue::Tronquee;
        m_lecture.erreur =
            QStringLiteral("bloc incomplet : %1 octets reçus sur %2")
                .arg(enMilliers(m_lecture.taille - entete.donnees), enMilliers(entete.longueur));
    }
    return true;
}

void LecteurReponse::progresser(Horloge::time_point maintenant, bool derniere)
{
    if (!m_options.progression || m_lecture.taille == 0)
        return;
    if (!derniere && ms(maintenant - m_progression) < k_tic_ms)
        return;
    m_progression = maintenant;
    Progression p;
    p.recus = m_lecture.taille;
    p.attendus = m_lecture.entete.fin();
    p.ecoule_ms = ms(maintenant - m_premier);
    m_options.progression(p);
}

void LecteurReponse::conclure()
{
    if (m_lecture.issue == Issue::Ok && m_lecture.taille > m_options.limite) {
        m_lecture.issue = Issue::Tronquee;
        m_lecture.erreur = QStringLiteral("réponse de %1 octets, plus longue que la limite de %2")
                               .arg(enMilliers(m_lecture.taille), enMilliers(m_options.limite));
    }
    if (m_lecture.issue == Issue::Ok && m_lecture.taille <= k_tete &&
        rogner(m_tete) == protocole::k_err4)
        m_lecture.issue = Issue::Err4;
    if (m_lecture.issue != Issue::Ok)
        m_lecture.octets = QByteArray();
}

} // namespace

EnteteBloc EnteteBloc::lire(QByteArrayView tete)
{
    EnteteBloc e;
    qsizetype i = 0;
    while (i < tete.size() && static_cast<unsigned char>(tete[i]) <= 32)
        ++i;
    if (i + 2 > tete.size())
        return e;
    const auto chiffre = [](char c) { return c >= '0' && c <= '9'; };
    if (tete[i] != '#' || !chiffre(tete[i + 1])) {
        e.forme = Forme::Texte;
        return e;
    }
    const int n = tete[i + 1] - '0';
    if (i + 2 + n > tete.size())
        return e;
    qint64 longueur = 0;
    for (int k = 0; k < n; ++k) {
        const char c = tete[i + 2 + k];
        if (!chiffre(c)) {
            e.forme = Forme::Texte;
            return e;
        }
        longueur = longueur * 10 + (c - '0');
    }
    e.forme = Forme::Bloc;
    e.donnees = i + 2 + n;
    e.longueur = n == 0 ? -1 : longueur;
    return e;
}

double Progression::debit() const
{
    return ecoule_ms > 0 ? double(recus) * 1000.0 / double(ecoule_ms) : 0.0;
}

int Progression::pourcent() const
{
    if (attendus <= 0)
        return -1;
    return int(std::min<qint64>(100, recus * 100 / attendus));
}

qint64 Progression::reste_ms() const
{
    const double d = debit();
    if (attendus < 0 || d <= 0.0)
        return -1;
    return qint64(double(std::max<qint64>(0, attendus - recus)) * 1000.0 / d);
}

QByteArrayView Lecture::donnees() const
{
    if (!entete.defini())
        return octets;
    return QByteArrayView(octets)
        .sliced(std::min<qsizetype>(entete.donnees, octets.size()))
        .first(std::min<qsizetype>(entete.longueur,
                                   std::max<qsizetype>(0, octets.size() - entete.donnees)));
}

QString enMilliers(qint64 nombre)
{
    QString chiffres = QString::number(nombre < 0 ? -nombre : nombre);
    for (qsizetype i = chiffres.size() - 3; i > 0; i -= 3)
        chiffres.insert(i, u' ');
    return nombre < 0 ? u'-' + chiffres : chiffres;
}

Lecture PiloteCarte::enterEntier(const QByteArray &adresse, const OptionsLecture &options)
{
    const Echange::Jeton jeton(m_echange);
    const auto echec = [](const Resultat &r) {
        Lecture l;
        l.issue = r.issue;
        l.erreur = r.erreur;
        return l;
    };
    if (stricte()) {
        if (const Resultat pret = preparerLecture(); !pret.ok())
            return echec(pret);
    } else {
        // The tail of an earlier reply, still coming in, would stand before
        // the block's header and hide it.
        m_rs232.finirRegroupement();
        m_rs232.viderReponse();
    }
    const quint32 premier_ms =
        stricte() ? attenteInstrument()
                  : (m_etat.delai_ms > 0 ? m_etat.delai_ms : LiaisonSerie::k_attenteCourte_ms) +
                        quint32(k_margeErr4_ms);
    LecteurReponse lecteur(m_rs232, m_etat, options, premier_ms);
    const QByteArray commande = protocole::enter(adresse);
    if (!options.suite) {
        if (const Resultat ecrit = ecrire(commande); !ecrit.ok())
            return echec(ecrit);
    }
    Lecture lecture = lecteur.lire();
    // The receive events that carried it would pass for the next reply.
    m_rs232.viderReponse();
    if (stricte()) {
        oublierReception();
        if (lecture.issue == Issue::SansReponse)
            devoir(commande, adresse, true);
    }
    return lecture;
}
