// The board session against a board model that mixes in, at random from a
// seed, late lines, noise, resets, blocks and reports in pieces, Err4 in and
// out of turn and every line end (adversaire.h). Every instrument reply is
// tagged with the truth, so that one property can be asserted over thousands
// of random exchanges: an exchange that succeeds returned exactly its own
// reply. Besides: a failure names its cause (a reset says the board
// restarted), doubt is an error with a message and never a wrong reply, the
// session is back in step within one exchange, and no exchange outlasts its
// bounds.
//
// Noise inside an instrument's own data is the one thing no protocol can
// see: a text reply is compared with the injected noise bytes removed (the
// model draws them from bytes no tag or board answer holds).
//
// TESTCARTE_ADVERSAIRE_N sets the exchanges per seed; TESTCARTE_ADVERSAIRE_GRAINE
// the seed of the row drawn from the time; TESTCARTE_ADVERSAIRE_TRACE shows the
// link's journal before each violation. A seed that ever fails is kept as
// a row of the table.

#include "adversaire.h"

#include "carte/lecture.h"
#include "carte/pilote.h"
#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

#include <deque>
#include <memory>
#include <mutex>
#include <random>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitiseur = true;
#else
constexpr bool k_sanitiseur = false;
#endif

int nombreEchanges()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("TESTCARTE_ADVERSAIRE_N", &ok);
    return ok && n > 0 ? n : (k_sanitiseur ? 60 : 300);
}

// The board sends a late line only while no command waits unread (see
// adversaire.h), so that the line was in the host's system before the host
// wrote the read it was taken for. Only when it went out this shortly before
// the board received that read may the two have crossed on their way (a
// session that takes what the system holds before each write leaves a few
// microseconds): such a case is counted apart. TESTCARTE_ADVERSAIRE_COURSE_MS
// sets the window.
std::chrono::milliseconds fenetreCourse()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TESTCARTE_ADVERSAIRE_COURSE_MS", &ok);
    return std::chrono::milliseconds(ok && ms >= 0 ? ms : (k_sanitiseur ? 50 : 20));
}

// The link's journal of the exchange under way, shown with each violation
// so that a failing seed tells what went over the line.
class Trace
{
public:
    Trace()
    {
        journal::setAbonne([this](const QByteArray &ligne) {
            const std::lock_guard verrou(m_mutex);
            m_lignes.push_back(ligne);
            if (m_lignes.size() > 160)
                m_lignes.pop_front();
        });
    }
    ~Trace() { journal::setAbonne({}); }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // A mark in the trace where an exchange begins; the lines before it stay.
    void marquer(const QString &echange)
    {
        journal::vider();
        const std::lock_guard verrou(m_mutex);
        m_lignes.push_back("--- " + echange.toUtf8());
    }
    QString texte()
    {
        journal::vider();
        const std::lock_guard verrou(m_mutex);
        QStringList t;
        for (const QByteArray &l : m_lignes)
            t << QStringLiteral("    ") + QString::fromUtf8(l);
        return t.join(u'\n');
    }

private:
    std::mutex m_mutex;
    std::deque<QByteArray> m_lignes;
};

const QList<int> k_presents{5, 9, 12};
const QList<int> k_absents{4, 7};

enum class Genre {
    Requete,         // output( a query, then enter(
    Lecture,         // enter( alone
    Bloc,            // a query for a definite block, then enter(
    Status,          // status( then enter(
    SortieConfirmee, // output(, then its verdict
    Sortie,          // output( alone
    Srq,             // "SRQ?"
    Relais,          // "relN("
    Refus,           // "timeout(99)" or "controller(99)"
    Rapport,         // the configuration report
    Balayage,        // the scan, in one call
    Sondes,          // the scan in steps
    Confirmer,       // what is owed, settled
};

const char *nom(Genre g)
{
    static const char *noms[] = {"requête",  "lecture", "bloc",     "status", "sortie confirmée",
                                 "sortie",   "SRQ?",    "relais",   "refus",  "rapport",
                                 "balayage", "sondes",  "confirmer"};
    return noms[int(g)];
}

// How one exchange ended, as the test sees it.
struct Bilan
{
    bool reussi = false;     // it got the outcome a clean board gives
    Issue issue = Issue::Ok; // the first failure, if any
    QString erreur;
    QByteArray recu;          // what it returned, for the report
    QString faux;             // what makes its success wrong; empty when right
    bool course = false;      // a late line in the race above was taken for the reply
    bool err4Present = false; // a present instrument named silent
};

QString defautsEnClair(quint8 d)
{
    QStringList t;
    if (d & CarteAdverse::Bruit)
        t << "bruit";
    if (d & CarteAdverse::Tardive)
        t << "tardive";
    if (d & CarteAdverse::Redemarrage)
        t << "redémarrage";
    if (d & CarteAdverse::BlocCourt)
        t << "bloc court";
    if (d & CarteAdverse::Err4Tardif)
        t << "Err4 tardif";
    return t.isEmpty() ? QStringLiteral("aucun") : t.join(u',');
}

// One seed's run: episodes of a fresh board and session, each a random
// sequence of exchanges.
class Partie
{
public:
    Partie(quint32 graine, int echanges)
        : m_graine(graine)
        , m_alea(graine)
        , m_echanges(echanges)
    {
    }

    void jouer();

    QStringList violations;
    int echecs = 0;
    int courses = 0;
    int faits = 0;
    qint64 plusLong_ms = 0;
    QMap<QString, std::pair<int, qint64>> durees; // by kind of exchange: count, ms in all

private:
    struct Episode
    {
        std::unique_ptr<CarteAdverse> carte;
        EtatCarte etat;
        std::unique_ptr<LiaisonSerie> liaison;
        Echange echange;
        std::unique_ptr<SessionCarte> session;
    };

    bool ouvrir(int numero);
    void echanger(int numero);
    Bilan executer(Genre genre, int adresse, qsizetype indice);
    Bilan lecture(int adresse, qsizetype indice, const QByteArray &question, bool bloc);
    Bilan balayer(bool parEtapes);
    Bilan verifierResultat(const Resultat &r, const QByteArray &attendu, bool present);
    void violation(const QString &texte);
    int tirage(int min, int max) { return std::uniform_int_distribution<int>(min, max)(m_alea); }
    bool chance(int pourcent) { return tirage(0, 99) < pourcent; }
    Genre tirerGenre();

    quint32 m_graine;
    std::mt19937 m_alea;
    int m_echanges;
    std::unique_ptr<Episode> m_ep;
    int m_episode = 0;
    int m_rang = 0; // the exchange's rank in its episode
    int m_chanceRedemarrage = 0;
    CarteAdverse::Instant m_finPrecedente;
    bool m_precedentEchoue = false;
    // Exchanges since the board restarted more times than the session counted.
    int m_redemarrageEnRetard = 0;
    QString m_contexte;
    Trace m_trace;
};

void Partie::violation(const QString &texte)
{
    violations << QStringLiteral("graine %1, épisode %2, échange %3 (%4) : %5")
                      .arg(m_graine)
                      .arg(m_episode)
                      .arg(m_rang)
                      .arg(m_contexte, texte);
    if (qEnvironmentVariableIsSet("TESTCARTE_ADVERSAIRE_TRACE"))
        violations.last() += QStringLiteral("\n") + m_trace.texte();
}

Genre Partie::tirerGenre()
{
    static const std::pair<Genre, int> poids[] = {
        {Genre::Requete, 30}, {Genre::Lecture, 6},          {Genre::Bloc, 8},
        {Genre::Status, 8},   {Genre::SortieConfirmee, 10}, {Genre::Sortie, 5},
        {Genre::Srq, 8},      {Genre::Relais, 6},           {Genre::Refus, 3},
        {Genre::Rapport, 4},  {Genre::Balayage, 1},         {Genre::Sondes, 1},
        {Genre::Confirmer, 3}};
    int total = 0;
    for (const auto &[g, p] : poids)
        total += p;
    int t = tirage(0, total - 1);
    for (const auto &[g, p] : poids) {
        if (t < p)
            return g;
        t -= p;
    }
    return Genre::Requete;
}

void Partie::jouer()
{
    while (faits < m_echanges) {
        if (!ouvrir(++m_episode))
            return;
        const int longueur = tirage(20, 80);
        for (m_rang = 1; m_rang <= longueur && faits < m_echanges; ++m_rang, ++faits)
            echanger(m_rang);
        m_ep.reset();
    }
}

// A fresh board and session; the opening report read while the board is
// still clean, as the faces do before anything else.
bool Partie::ouvrir(int numero)
{
    static const QByteArray fins[] = {"\r\n", "\n\r", "\r", "\n"};
    CarteAdverse::Reglages r;
    r.graine = m_graine * 7919U + quint32(numero);
    r.finDeLigne = fins[tirage(0, 3)];
    r.titre = chance(50) ? QByteArray("GPIB-USB controller v2.1") : QByteArray();
    r.timeout_s = chance(80) ? 1 : 2;
    r.echelle_ms = 30;
    m_ep = std::make_unique<Episode>();
    m_ep->carte = std::make_unique<CarteAdverse>(r);
    QString erreur;
    if (!m_ep->carte->demarrer(&erreur)) {
        violations << QStringLiteral("pas de pseudo-terminal : %1").arg(erreur);
        return false;
    }
    m_ep->liaison = std::make_unique<LiaisonSerie>(m_ep->etat);
    m_ep->liaison->setNomPeripherique(m_ep->carte->chemin());
    m_ep->liaison->ouvrir();
    m_ep->session = std::make_unique<SessionCarte>(*m_ep->liaison, m_ep->etat, m_ep->echange);
    m_contexte = QStringLiteral("ouverture");
    const Resultat rapport = m_ep->session->rapport(3000);
    const ChampsRapport champs = PiloteCarte::lireRapport(rapport.reponse);
    if (!rapport.ok() || champs.delai_ms != quint32(r.timeout_s) * 1000) {
        violation(QStringLiteral("le rapport d'ouverture d'une carte propre : %1")
                      .arg(QString::fromLatin1(rapport.reponse)));
        return false;
    }
    m_ep->etat.delai_ms = champs.delai_ms;
    m_ep->etat.adr_carte = champs.adr_carte;

    static const int bruits[] = {0, 2, 8};
    static const int tardives[] = {0, 10, 30};
    static const int morceaux[] = {0, 20, 50};
    static const int redemarrages[] = {0, 1, 3};
    CarteAdverse::Reglages chances;
    chances.bruit = bruits[tirage(0, 2)];
    chances.tardive = tardives[tirage(0, 2)];
    chances.morceaux = morceaux[tirage(0, 2)];
    chances.blocCourt = 25;
    chances.err4Tardif = 5;
    m_chanceRedemarrage = redemarrages[tirage(0, 2)];
    m_ep->carte->activerDefauts(chances);
    m_finPrecedente = CarteAdverse::Horloge::now();
    m_precedentEchoue = false;
    m_redemarrageEnRetard = 0;
    return true;
}

// One random exchange, and every property checked on it.
void Partie::echanger(int numero)
{
    Q_UNUSED(numero);
    SessionCarte &s = *m_ep->session;
    CarteAdverse &carte = *m_ep->carte;
    const Genre genre = tirerGenre();
    const bool present = chance(75);
    const int adresse = present ? k_presents.at(tirage(0, int(k_presents.size()) - 1))
                                : k_absents.at(tirage(0, int(k_absents.size()) - 1));
    if (chance(m_chanceRedemarrage))
        carte.redemarrerDans(tirage(0, 20));
    const qsizetype indice = carte.nombreRecues();
    const auto debut = CarteAdverse::Horloge::now();
    const int delaiAvant_ms = carte.timeout_s() * 1000;
    // Generous: a few board round trips at the worst time-out, and the late
    // Err4's margin; a scan, two reads an address.
    const auto borne = [&](int delai_ms) -> qint64 {
        const int lectures = genre == Genre::Balayage || genre == Genre::Sondes ? 14 : 3;
        return lectures * qint64(delai_ms + 1000) + 6000;
    };
    s.setEcheance(QDeadlineTimer(borne(10000) + 3000));
    m_contexte = QStringLiteral("%1 %2").arg(QString::fromUtf8(nom(genre))).arg(adresse);
    m_trace.marquer(m_contexte);
    QElapsedTimer chrono;
    chrono.start();
    const Bilan b = executer(genre, adresse, indice);
    const qint64 duree = chrono.elapsed();
    plusLong_ms = std::max(plusLong_ms, duree);
    auto &[combien, total] = durees[QString::fromUtf8(nom(genre))];
    ++combien;
    total += duree;
    const auto fin = CarteAdverse::Horloge::now();
    // What went out within the race before the exchange began may reach the
    // host only once it has begun: it counts for this exchange too.
    const quint8 defauts = carte.defautsEntre(m_finPrecedente - fenetreCourse(), fin);
    // A reset that began before the exchange did is no failure of its own to name.
    const quint8 siens = carte.defautsEntre(m_finPrecedente, fin);
    m_finPrecedente = fin;
    m_contexte += QStringLiteral(", défauts : %1").arg(defautsEnClair(defauts));
    const QString issue = QStringLiteral("issue %1 « %2 », reçu « %3 »")
                              .arg(int(b.issue))
                              .arg(b.erreur, QString::fromLatin1(journal::echapper(b.recu, 120)));

    if (b.course)
        ++courses;
    if (!b.faux.isEmpty())
        violation(QStringLiteral("réponse fausse donnée pour juste : %1 ; %2").arg(b.faux, issue));
    if (!b.reussi && b.faux.isEmpty()) {
        ++echecs;
        const bool nommeRedemarrage = b.erreur.contains(QStringLiteral("redémarr"));
        if ((siens & CarteAdverse::Redemarrage) && !nommeRedemarrage)
            violation(
                QStringLiteral("la carte a redémarré, l'échec ne le dit pas ; %1").arg(issue));
        if (!(defauts & CarteAdverse::Redemarrage) && nommeRedemarrage)
            violation(QStringLiteral("un redémarrage nommé à tort ; %1").arg(issue));
        if (b.err4Present && !(defauts & (CarteAdverse::Redemarrage | CarteAdverse::BlocCourt)))
            violation(QStringLiteral("un instrument présent dit muet ; %1").arg(issue));
        if (b.issue == Issue::Tronquee && b.erreur.isEmpty())
            violation(QStringLiteral("un doute sans message ; %1").arg(issue));
        if (defauts == 0)
            violation(QStringLiteral("%1, sans défaut dans cet échange ; %2")
                          .arg(m_precedentEchoue ? QStringLiteral("pas de retour en phase après "
                                                                  "l'échec précédent")
                                                 : QStringLiteral("un échec"),
                               issue));
    }
    m_precedentEchoue = !b.reussi;
    const qint64 permise = borne(std::max(delaiAvant_ms, carte.timeout_s() * 1000));
    if (duree > permise)
        violation(
            QStringLiteral("%1 ms, au-delà de %2 ms ; %3").arg(duree).arg(permise).arg(issue));

    // Every late failure the session charged names a command that failed.
    for (const Resultat &t : s.prendreTardifs()) {
        const int a = rogner(t.adresse).toInt();
        if (t.issue == Issue::Err4 && !t.adresse.isEmpty() && carte.present(a) &&
            !(defauts & (CarteAdverse::Redemarrage | CarteAdverse::BlocCourt)))
            violation(
                QStringLiteral("Err4 imputé à %1, présent").arg(QString::fromLatin1(t.commande)));
    }
    s.prendreInattendues();

    // A reset is counted by the end of the second exchange that began after
    // it and read something.
    if (s.redemarrages() >= carte.redemarrages()) {
        m_redemarrageEnRetard = 0;
    } else if (genre != Genre::Sortie && genre != Genre::Confirmer &&
               carte.dernierRedemarrage() < debut && ++m_redemarrageEnRetard > 1) {
        violation(QStringLiteral("un redémarrage de la carte non compté (%1 comptés, %2 faits)")
                      .arg(s.redemarrages())
                      .arg(carte.redemarrages()));
        m_redemarrageEnRetard = 0;
    }
}

// A result whose truth is a line: attendu, noise bytes aside, when the
// address is present (empty: any), Err4 when it is not.
Bilan Partie::verifierResultat(const Resultat &r, const QByteArray &attendu, bool present)
{
    Bilan b;
    b.issue = r.issue;
    b.erreur = r.erreur;
    b.recu = r.reponse;
    if (!present) {
        b.reussi = r.issue == Issue::Err4;
        if (r.ok())
            b.faux = QStringLiteral("une adresse absente a répondu");
        return b;
    }
    b.err4Present = r.issue == Issue::Err4;
    if (!r.ok())
        return b;
    b.reussi = true;
    const QByteArray net = rogner(CarteAdverse::sansBruit(r.reponse));
    if (!attendu.isEmpty() && net != attendu)
        b.faux = QStringLiteral("attendu « %1 »").arg(QString::fromLatin1(attendu));
    return b;
}

// An instrument read: its own tag, or its own block, byte for byte.
Bilan Partie::lecture(int adresse, qsizetype indice, const QByteArray &question, bool bloc)
{
    SessionCarte &s = *m_ep->session;
    CarteAdverse &carte = *m_ep->carte;
    const QByteArray a = QByteArray::number(adresse);
    Bilan b;
    if (!question.isEmpty()) {
        const Resultat r = s.sortie(a, question);
        if (!r.ok()) {
            b.issue = r.issue;
            b.erreur = r.erreur;
            return b;
        }
    }
    const ::Lecture l = s.lire(a);
    b.issue = l.issue;
    b.erreur = l.erreur;
    b.recu = l.octets;
    if (!carte.present(adresse)) {
        b.reussi = l.issue == Issue::Err4;
        if (l.ok())
            b.faux = QStringLiteral("une adresse absente a répondu");
        return b;
    }
    b.err4Present = l.issue == Issue::Err4;
    if (!l.ok())
        return b;
    b.reussi = true;
    // The reads of that address the board received during the exchange.
    const QByteArray enter = "enter(" + a + ')';
    QList<CarteAdverse::Recue> siennes;
    for (const CarteAdverse::Recue &r : carte.recuesDepuis(indice)) {
        if (r.commande == enter)
            siennes << r;
    }
    if (siennes.isEmpty()) {
        b.faux = QStringLiteral("une réponse sans enter( reçu par la carte");
        return b;
    }
    // The board's answer to one of them: a block (a query for one may be
    // left from an exchange that failed) or a tag; a reset's loss of the
    // query may turn a block into a tag.
    const QByteArray net = rogner(CarteAdverse::sansBruit(l.octets));
    for (const CarteAdverse::Recue &r : siennes) {
        if (!r.bloc.isEmpty() && l.donnees() == r.bloc)
            return b;
        if (!r.etiquette.isEmpty() && net == r.etiquette)
            return b;
    }
    if (bloc && !siennes.constLast().bloc.isEmpty()) {
        b.faux = QStringLiteral("pas les octets de son bloc (%1 octets de données)")
                     .arg(l.donnees().size());
        return b;
    }
    // An instrument's late line taken for the reply: within the race when it
    // went out just before the board received the read.
    if (const auto envoi = carte.envoiTardive(net)) {
        if (siennes.constLast().quand - *envoi < fenetreCourse()) {
            b.course = true;
            return b;
        }
        const auto avance = std::chrono::duration_cast<std::chrono::milliseconds>(
            siennes.constLast().quand - *envoi);
        b.faux =
            QStringLiteral("une ligne tardive partie %1 ms avant que la carte reçoive la commande")
                .arg(avance.count());
        return b;
    }
    const QByteArray &attendue = siennes.constLast().etiquette;
    b.faux = attendue.isEmpty()
                 ? QStringLiteral("attendu son bloc")
                 : QStringLiteral("attendu « %1 »").arg(QString::fromLatin1(attendue));
    return b;
}

// A scan never lists an absent address.
Bilan Partie::balayer(bool parEtapes)
{
    SessionCarte &s = *m_ep->session;
    EtatCarte &etat = m_ep->etat;
    static const QList<int> candidates{3, 4, 5, 7, 9, 12};
    QList<int> portee;
    for (const int n : candidates) {
        if (chance(60))
            portee << n;
    }
    for (const int n : portee)
        etat.presents[std::size_t(n)] = false;
    Bilan b;
    Resultat r;
    QStringList fantomes;
    if (parEtapes) {
        r = s.debutBalayage();
        for (qsizetype i = 0; r.ok() && i < portee.size(); ++i) {
            bool present = false;
            r = s.sonde(portee.at(i), present);
            if (present && !m_ep->carte->present(portee.at(i)))
                fantomes << QString::number(portee.at(i));
        }
        const Resultat fin = s.finBalayage();
        if (r.ok())
            r = fin;
    } else {
        r = s.balayage({}, {portee, {}});
        for (const int n : portee) {
            if (etat.presents[std::size_t(n)] && !m_ep->carte->present(n))
                fantomes << QString::number(n);
        }
    }
    b.issue = r.issue;
    b.erreur = r.erreur;
    b.reussi = r.ok();
    if (!fantomes.isEmpty())
        b.faux = QStringLiteral("adresses absentes listées : %1").arg(fantomes.join(u' '));
    return b;
}

Bilan Partie::executer(Genre genre, int adresse, qsizetype indice)
{
    SessionCarte &s = *m_ep->session;
    CarteAdverse &carte = *m_ep->carte;
    const QByteArray a = QByteArray::number(adresse);
    const bool present = carte.present(adresse);
    switch (genre) {
    case Genre::Requete:
        return lecture(adresse, indice, "Q" + QByteArray::number(tirage(0, 999)) + '?', false);
    case Genre::Lecture:
        return lecture(adresse, indice, {}, false);
    case Genre::Bloc:
        return lecture(adresse, indice, "BLK?", true);
    case Genre::Status:
        return verifierResultat(
            s.status(a), '$' + QByteArray::number(adresse, 16).toUpper().rightJustified(2, '0'),
            present);
    case Genre::SortieConfirmee:
        return verifierResultat(s.sortieConfirmee(a, "X"), {}, present);
    case Genre::Sortie:
        return verifierResultat(s.sortie(a, "Y"), {}, true);
    case Genre::Srq:
        return verifierResultat(s.ligne(protocole::srq(), 2000), "0", true);
    case Genre::Relais: {
        const bool travail = chance(50);
        return verifierResultat(s.ligne(protocole::relais(tirage(1, 2), travail), 2000),
                                travail ? "1" : "0", true);
    }
    case Genre::Refus: {
        const bool delai = chance(50);
        return verifierResultat(
            s.ligne(delai ? protocole::timeout("99") : protocole::controller("99"), 2000),
            delai ? protocole::k_err5 : protocole::k_err6, true);
    }
    case Genre::Rapport: {
        const quint32 delaiAvant = quint32(carte.timeout_s()) * 1000;
        Bilan b = verifierResultat(s.rapport(3000), {}, true);
        const QByteArray net = CarteAdverse::sansBruit(b.recu);
        const ChampsRapport champs = PiloteCarte::lireRapport(net);
        static const QRegularExpression etiquette(QStringLiteral("A\\d+N\\d{4}"));
        // The board's time-out when the report went out: a reset may have
        // changed it since.
        const quint32 apres = quint32(carte.timeout_s()) * 1000;
        if (b.reussi && champs.delai_ms != apres && champs.delai_ms != delaiAvant)
            b.faux = QStringLiteral("le rapport dit %1 ms, la carte est à %2 s")
                         .arg(champs.delai_ms)
                         .arg(carte.timeout_s());
        else if (b.reussi && etiquette.match(QString::fromLatin1(net)).hasMatch())
            b.faux = QStringLiteral("une ligne d'instrument dans le rapport");
        return b;
    }
    case Genre::Balayage:
        return balayer(false);
    case Genre::Sondes:
        return balayer(true);
    case Genre::Confirmer:
        return verifierResultat(s.confirmer(), {}, true);
    }
    return {};
}

} // namespace

class TstAdversaire : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void proprietes_data();
    void proprietes();
};

void TstAdversaire::proprietes_data()
{
    QTest::addColumn<quint32>("graine");
    QTest::addColumn<int>("echanges"); // 0: TESTCARTE_ADVERSAIRE_N or the default
    for (const quint32 g : {1U, 2U, 3U})
        QTest::addRow("seed %u", g) << g << 0;
    // Seeds that failed, each with a symptom of its own, as far as it went:
    // a session not back in step after a failure, a restart that lost the
    // SRQ? behind a report (11); a phantom address in a scan, a status byte
    // taken from an instrument's data after a reset, a report given with a
    // garbled line left out, a fence's report whose SRQ? the restart lost
    // (12); a relay's answer taken from the power-on title, a late line
    // inside a report, a restart between status( and enter( said as doubt
    // (13).
    for (const quint32 g : {11U, 12U, 13U})
        QTest::addRow("seed %u", g) << g << 0;
    bool ok = false;
    const quint32 imposee =
        quint32(qEnvironmentVariableIntValue("TESTCARTE_ADVERSAIRE_GRAINE", &ok));
    const quint32 g = ok ? imposee : quint32(QDateTime::currentMSecsSinceEpoch() % 1000000007);
    QTest::addRow("seed of the moment, %u", g) << g << 0;
}

void TstAdversaire::proprietes()
{
    QFETCH(quint32, graine);
    QFETCH(int, echanges);
    const bool impose = qEnvironmentVariableIsSet("TESTCARTE_ADVERSAIRE_N");
    Partie partie(graine, echanges > 0 && !impose ? std::min(echanges, nombreEchanges())
                                                  : nombreEchanges());
    QElapsedTimer chrono;
    chrono.start();
    partie.jouer();
    qInfo("seed %u: %d exchanges in %lld ms, %d failed, %d late lines taken within the race, "
          "the longest %lld ms, %lld violations",
          graine, partie.faits, chrono.elapsed(), partie.echecs, partie.courses, partie.plusLong_ms,
          qlonglong(partie.violations.size()));
    QStringList durees;
    for (auto it = partie.durees.cbegin(); it != partie.durees.cend(); ++it)
        durees << QStringLiteral("%1 %2×%3 ms")
                      .arg(it.key())
                      .arg(it->first)
                      .arg(it->second / std::max(1, it->first));
    qInfo().noquote() << "mean time by kind:" << durees.join(QStringLiteral(", "));
    for (qsizetype i = 0; i < std::min<qsizetype>(40, partie.violations.size()); ++i)
        qInfo().noquote() << partie.violations.at(i);
    QVERIFY2(partie.violations.isEmpty(),
             qPrintable(QStringLiteral("seed %1: %2 violations, the first: %3")
                            .arg(graine)
                            .arg(partie.violations.size())
                            .arg(partie.violations.value(0))));
}

// Each seed's row runs for as long as the session makes it: QTest's watchdog
// gets the bound ctest gives the whole test.
int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    QCoreApplication app(argc, argv);
    TstAdversaire test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_adversaire.moc"
