// releve: readings over time. Every series (an instrument and its query) is
// read once a period on the one open session, on a schedule that does not
// drift, until a count, a duration or Ctrl-C. One row per reading goes out as
// it comes; nothing but the running statistics is kept.

#include "cli/avancement.h"
#include "cli/interruption.h"
#include "cli/outils.h"
#include "cli/session.h"

#include "carte/lecture.h"
#include "carte/session.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// A reading's reply is a value or a short text: a longer one is read to its
// end and dropped as a failure.
constexpr qint64 k_reponseMax = 1024 * 1024;
// Without a terminal, the progress line is written at most this often.
constexpr qint64 k_pasProgression_ms = 1000;

void versErreur(const QByteArray &octets)
{
    std::fwrite(octets.constData(), 1, static_cast<std::size_t>(octets.size()), stderr);
    std::fflush(stderr);
}

// The shortest digits that read back as the same double, or a dash when there is no value to show.
QString nombre(std::optional<double> v)
{
    return v ? QString::number(*v, 'g', QLocale::FloatingPointShortest) : QStringLiteral("—");
}

// A duration for the eye, coarser as it grows: 12340 ms gives "12,3 s", 125000 gives "2 min 05 s"
// and 3725000 gives "1 h 02 min". Past a minute the remainder is cut off, not rounded.
QString secondes(qint64 ms)
{
    if (ms < 60000)
        return QString::number(double(ms) / 1000.0, 'f', 1).replace(u'.', u',') +
               QStringLiteral(" s");
    const qint64 s = ms / 1000;
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

namespace releves {

// One instrument and its query, built by releve from a pair of arguments and updated by noter
// after each reading.
struct Serie
{
    int adresse = 0;
    // The query in the bytes sent to the board; versTexte turns it back for display.
    QByteArray texte;
    Statistiques statistiques;
    QString derniere; // the last reply or "échec", for the progress line
};

// Where the rows go: standard output or the file, CSV or JSON Lines, each
// row flushed as it is written.
class Destination
{
public:
    // Borrows the file, which the session owns and which must outlive this object. A null pointer
    // selects standard output.
    Destination(QFile *fichier, bool json)
        : m_fichier(fichier)
        , m_json(json)
    {
    }

    // JSON Lines has no header row, so there is nothing to write and the call succeeds.
    bool entete() { return m_json || ecrire(enteteCsv()); }

    bool ligne(const Mesure &m)
    {
        if (!m_json)
            return ecrire(ligneCsv(m));
        QJsonObject objet = versJson(m);
        objet.insert(QStringLiteral("command"), QStringLiteral("releve"));
        return ecrire(QJsonDocument(objet).toJson(QJsonDocument::Compact) + '\n');
    }

    // Meaningful only after entete or ligne has returned false.
    QString erreur() const
    {
        return m_fichier ? m_fichier->errorString() : QStringLiteral("sortie standard fermée");
    }

private:
    // A row counts as written only once flushed. A full disk or a closed pipe thus stops the run
    // at the row concerned, and a reader following the output sees each row at once.
    bool ecrire(const QByteArray &octets)
    {
        if (m_fichier)
            return m_fichier->write(octets) == octets.size() && m_fichier->flush();
        const auto n =
            std::fwrite(octets.constData(), 1, static_cast<std::size_t>(octets.size()), stdout);
        return std::fflush(stdout) == 0 && n == static_cast<std::size_t>(octets.size());
    }

    QFile *m_fichier;
    bool m_json;
};

// Where a run stands.
struct Etat
{
    qint64 tours = 0; // readings of each series done
    // Counted once per slot, however many series there are, whereas echecs counts single readings.
    // With two series, one skipped slot adds 1 here, and a round in which both fail adds 2 to
    // echecs.
    qint64 manquees = 0;
    qint64 echecs = 0;
    qint64 ecoule_ms = 0;
    qint64 reste_ms = -1; // -1: until Ctrl-C
};

// The progress line on standard error: redrawn in place on a terminal, a
// line a second elsewhere, or JSON objects.
class Suivi
{
public:
    explicit Suivi(Avancement::Forme forme)
        : m_forme(forme)
        , m_terminal(::isatty(STDERR_FILENO) != 0)
    {
    }
    // Leaves no half-drawn line behind, whichever way the run ends.
    ~Suivi() { effacer(); }
    Suivi(const Suivi &) = delete;
    Suivi &operator=(const Suivi &) = delete;

    void montrer(const Etat &e, const QList<Serie> &series)
    {
        if (m_forme == Avancement::Forme::Aucune)
            return;
        if (m_forme == Avancement::Forme::Json) {
            QJsonObject objet{{QStringLiteral("command"), QStringLiteral("releve")},
                              {QStringLiteral("progress"), true},
                              {QStringLiteral("lectures"), e.tours},
                              {QStringLiteral("manquees"), e.manquees},
                              {QStringLiteral("echecs"), e.echecs},
                              {QStringLiteral("ecoule_ms"), e.ecoule_ms}};
            // A run without an end has no remaining time: the key is left out, not sent as -1.
            if (e.reste_ms >= 0)
                objet.insert(QStringLiteral("reste_ms"), e.reste_ms);
            versErreur(QJsonDocument(objet).toJson(QJsonDocument::Compact) + '\n');
            return;
        }
        if (!m_terminal) {
            // The timer is not valid before the first call, so the first line goes out at once.
            // Later states that come too soon are dropped, not queued: the next line written shows
            // the latest figures.
            if (m_pas.isValid() && m_pas.elapsed() < k_pasProgression_ms)
                return;
            m_pas.start();
            versErreur(texte(e, series).toUtf8() + '\n');
            return;
        }
        // The carriage return and the erase sequence come first, so a line shorter than the one
        // before leaves no tail. No newline follows, which is why m_ouverte records that the line
        // must be cleared later.
        versErreur("\r\x1b[K" + texte(e, series).toUtf8());
        m_ouverte = true;
    }

    // Clears the line on a terminal, before a message or the summary.
    void effacer()
    {
        // The exchange makes a repeated call do nothing. As only the terminal branch of montrer
        // sets the flag, no escape sequence reaches a file or a pipe.
        if (std::exchange(m_ouverte, false))
            versErreur("\r\x1b[K");
    }

private:
    static QString texte(const Etat &e, const QList<Serie> &series)
    {
        QString t = QStringLiteral("%1 lecture(s), %2 manquée(s), %3 échec(s), %4")
                        .arg(e.tours)
                        .arg(e.manquees)
                        .arg(e.echecs)
                        .arg(secondes(e.ecoule_ms));
        if (e.reste_ms >= 0)
            t += QStringLiteral(", reste ") + secondes(e.reste_ms);
        // Each reply is cut to 24 characters, so that one long text does not push the other series
        // off the line.
        for (const Serie &s : series)
            t += QStringLiteral(" | %1 : %2").arg(s.adresse).arg(s.derniere.left(24));
        return t;
    }

    Avancement::Forme m_forme;
    bool m_terminal;
    bool m_ouverte = false;
    QElapsedTimer m_pas;
};

} // namespace releves

using namespace releves;

namespace {

// The summary on standard error.
void resumer(const QList<Serie> &series, const Etat &e, bool interrompu)
{
    QString t = interrompu ? QStringLiteral("Relevé interrompu") : QStringLiteral("Relevé terminé");
    t += QStringLiteral(" : %1 lecture(s) de chaque instrument en %2\n")
             .arg(e.tours)
             .arg(secondes(e.ecoule_ms));
    for (const Serie &s : series) {
        const Statistiques &st = s.statistiques;
        t += QStringLiteral("%1 « %2 » : %3 lecture(s), %4 échec(s), %5 manquée(s) ; min %6, "
                            "max %7, moyenne %8, écart type %9\n")
                 .arg(s.adresse)
                 .arg(versTexte(s.texte))
                 .arg(st.nombre())
                 .arg(st.echecs())
                 .arg(st.manquees())
                 .arg(nombre(st.min()), nombre(st.max()), nombre(st.moyenne()),
                      nombre(st.ecartType()));
    }
    versErreur(t.toUtf8());
}

// The same figures as resumer, for the JSON result: one object of statistics per series, tagged
// with its address and query, then the totals of the run. An empty list of series gives an empty
// array.
QJsonObject resume(const QList<Serie> &series, const Etat &e, bool interrompu)
{
    QJsonArray tableau;
    for (const Serie &s : series) {
        QJsonObject objet = s.statistiques.versJson();
        objet.insert(QStringLiteral("adresse"), s.adresse);
        objet.insert(QStringLiteral("question"), versTexte(s.texte));
        tableau.append(objet);
    }
    return {{QStringLiteral("series"), tableau},
            {QStringLiteral("lectures"), e.tours},
            {QStringLiteral("duree_ms"), e.ecoule_ms},
            {QStringLiteral("interrompu"), interrompu}};
}

// Waits until the schedule's next slot is due, or the signal.
void attendreEcheance(const Echeancier &echeancier, QEventLoop &boucle,
                      const Interruption &interruption)
{
    // The remaining time is computed afresh after each wake, because the loop may have been left
    // before the slot was due: by the cap on the timer below or by something else that quit it.
    for (qint64 reste = echeancier.attente_ms(); reste > 0 && !interruption.demandee();
         reste = echeancier.attente_ms()) {
        QTimer minuterie;
        minuterie.setSingleShot(true);
        minuterie.setTimerType(Qt::PreciseTimer);
        QObject::connect(&minuterie, &QTimer::timeout, &boucle, &QEventLoop::quit);
        // Capped at one hour, which also keeps the qint64 within an int. A three-hour wait is thus
        // made of several timers in a row.
        minuterie.start(int(std::min<qint64>(reste, 3600000)));
        boucle.exec();
    }
}

// Waits for the next slot and takes it: the slots missed since the last
// reading, or nothing when the run is over (count, duration, signal).
std::optional<qint64> prendreCreneau(const Appel &a, Echeancier &echeancier, const Etat &etat,
                                     QEventLoop &boucle, const Interruption &interruption)
{
    // With a duration, the slots that begin within it.
    const qint64 creneaux = a.duree_ms > 0 ? (a.duree_ms + a.periode_ms - 1) / a.periode_ms : -1;
    // The division rounds up: 10 s at a period of 3 s gives (10000 + 2999) / 3000 = 4 slots, at 0,
    // 3, 6 and 9 s. After the fourth, of rank 3, 3 + 1 >= 4 ends the run. With neither a count nor
    // a duration, both tests fail and only the signal ends it.
    if ((a.nombre > 0 && etat.tours >= a.nombre) ||
        (creneaux >= 0 && echeancier.rang() + 1 >= creneaux))
        return std::nullopt;
    attendreEcheance(echeancier, boucle, interruption);
    if (interruption.demandee())
        return std::nullopt;
    const qint64 precedent = echeancier.rang();
    echeancier.prendre();
    // Slots passed over while a round ran long are missed, not caught up. Going from rank 2 to
    // rank 5 gives 5 - 2 - 1 = 2, for slots 3 and 4. With a duration of 4 slots the rank is held
    // to 4 and the result is 1: slots beyond the end are not counted as missed.
    const qint64 dernier =
        creneaux >= 0 ? std::min(echeancier.rang(), creneaux) : echeancier.rang();
    return dernier - precedent - 1;
}

// The row of a reading not tried: the board is away.
Mesure absente(const Serie &s, const QString &raison)
{
    // Nothing was exchanged, so the duration, the reply and the value keep their defaults. The
    // query is still filled in, so that the row can be matched with its series.
    Mesure m;
    m.instant = QDateTime::currentDateTimeUtc();
    m.adresse = s.adresse;
    m.question = s.texte;
    m.erreur = raison;
    return m;
}

// Enters one reading in its series and in the run. `manquees` is the number of slots skipped
// before this round; each series receives the same number, since a skipped slot is skipped for all
// of them.
void noter(Serie &s, const Mesure &m, qint64 manquees, Etat &etat)
{
    s.statistiques.manquer(manquees);
    s.statistiques.ajouter(m);
    s.derniere = m.ok() ? versTexte(m.brute) : QStringLiteral("échec");
    etat.echecs += m.ok() ? 0 : 1;
}

// Expects the round just read to be counted in `tours` already. With a count, the end is the slot
// of the last reading still due: rank 5, 10 wanted and 4 done give 5 + 10 - 4 = 11, because slots
// 6 to 11 hold the six that remain. A missed slot therefore pushes the end back. With a duration
// the end is fixed; with neither, reste_ms stays at -1.
void avancer(const Appel &a, const Echeancier &echeancier, Etat &etat)
{
    etat.ecoule_ms = echeancier.ecoule_ms();
    if (a.nombre > 0)
        etat.reste_ms = std::max<qint64>(
            0, echeancier.echeance_ms(echeancier.rang() + a.nombre - etat.tours) - etat.ecoule_ms);
    else if (a.duree_ms > 0)
        etat.reste_ms = std::max<qint64>(0, a.duree_ms - etat.ecoule_ms);
}

} // namespace

int Session::ouvrirReleve(const Appel &a)
{
    // m_fichierReleve stays null here, which Destination takes as standard output.
    if (a.fichier.isEmpty() || a.fichier == QLatin1String("-"))
        return k_succes;
    // Must be asked before open(), which creates the file. abandonnerFichierReleve relies on the
    // answer to remove only a file that this run made.
    m_fichierReleveCree = !QFileInfo::exists(a.fichier);
    auto fichier = std::make_unique<QFile>(a.fichier);
    // Not truncated yet: a run refused before its first reading leaves the
    // file as it was.
    if (fichier->open(QIODevice::WriteOnly | QIODevice::Append)) {
        m_fichierReleve = std::move(fichier);
        return k_succes;
    }
    return refuserFichier(a, fichier->errorString());
}

// For a run refused before its first reading: a file that was already there keeps its content, as
// releve has not emptied it yet. Calling this once rows are written would delete them with a new
// file.
void Session::abandonnerFichierReleve()
{
    if (m_fichierReleve && m_fichierReleveCree)
        m_fichierReleve->remove();
    m_fichierReleve.reset();
}

// Sends the query, reads the reply and makes one row of both, whether they succeed or not.
// `perdue` must not be null: it is set on each call and tells lireTour that the link itself is
// gone. The time and the duration start before the exchange is claimed, so waiting for it counts
// in duree_ms.
Mesure Session::mesurer(int adresse, const QByteArray &texte,
                        const std::function<bool()> &abandonner, bool *perdue)
{
    Mesure m;
    m.instant = QDateTime::currentDateTimeUtc();
    m.adresse = adresse;
    m.question = texte;
    QElapsedTimer chrono;
    chrono.start();
    const QByteArray adr = QByteArray::number(adresse);
    Attente attente;
    attente.abandon = abandonner;
    SessionCarte &session = *m_pilote.session();
    Resultat r;
    {
        // The output and the read are one exchange: nobody comes between them.
        const Echange::Jeton jeton(m_echange);
        r = session.sortieConfirmee(adr, texte, attente);
        // If the output fails, no read is tried and `r` keeps the output's own failure, so the row
        // names the step that went wrong.
        if (r.ok()) {
            OptionsLecture options;
            options.limite = k_reponseMax;
            options.abandon = abandonner;
            const Lecture l = session.lire(adr, options, attente);
            // Recast as the result of an enter command: the test on "enter(" below can then tell
            // an instrument that stayed silent from an error met while sending the text.
            r = Resultat{l.issue, rogner(l.octets), l.erreur, rogner(protocole::enter(adr)), adr};
        }
    }
    m.duree_ms = double(chrono.nsecsElapsed()) / 1e6;
    *perdue = r.issue == Issue::LiaisonPerdue;
    m.brute = r.reponse;
    if (r.ok())
        m.valeur = lireNombre(m.brute);
    else if (r.issue == Issue::Err4 && r.commande.startsWith("enter("))
        m.erreur = QStringLiteral("l'instrument à l'adresse %1 a pris le texte mais n'a rien "
                                  "répondu dans le délai de la carte (%2 s)")
                       .arg(adresse)
                       .arg(m_etat.delai_ms / 1000);
    else
        m.erreur = messageDe(r);
    return m;
}

// One attempt to get the board back. Returns nothing on success, otherwise the reason, which
// lireTour keeps in m_absence and puts in the rows until a later round succeeds.
std::optional<QString> Session::rouvrir()
{
    // The old handle belongs to the device that was lost, so it is closed before the same path is
    // opened again.
    m_rs232.fermer();
    if (!QFileInfo::exists(m_peripherique))
        return QStringLiteral("carte absente : %1 n'existe plus").arg(m_peripherique);
    try {
        m_rs232.setNomPeripherique(m_peripherique);
        m_rs232.ouvrir();
    } catch (const ErreurLiaison &erreur) {
        return QStringLiteral("carte absente : impossible d'ouvrir %1 (%2)")
            .arg(m_peripherique, QString::fromUtf8(erreur.what()));
    }
    m_pilote.session()->repartir();
    const Resultat r = m_pilote.rapport(LiaisonSerie::k_attenteCourte_ms);
    // An open port does not prove that the board is back: the path may lead to something else.
    // Without the report's mark the port is closed again, and the next round starts afresh.
    if (!r.ok() || !rogner(r.reponse).contains(protocole::k_marqueRapport)) {
        m_rs232.fermer();
        return QStringLiteral("carte absente : aucune carte ne répond sur %1").arg(m_peripherique);
    }
    const ChampsRapport champs = PiloteCarte::lireRapport(r.reponse);
    // The board may come back with other settings, and mesurer quotes this delay in its error
    // text.
    m_etat.adr_carte = champs.adr_carte;
    m_etat.delai_ms = champs.delai_ms;
    m_sortie.message(
        QStringLiteral("carte de retour sur %1 : le relevé reprend").arg(m_peripherique));
    return std::nullopt;
}

// Runs the whole command: builds the series, empties the file, writes the header, then does one
// round per slot until prendreCreneau gives nothing, a row cannot be written or the signal comes.
// Apart from a refused address, each way out goes through finirReleve.
int Session::releve(const Appel &a)
{
    // Declared first, hence run last: `destination` holds a bare pointer to this file and is gone
    // by the time it is closed.
    const auto fermer = qScopeGuard([this] { m_fichierReleve.reset(); });
    QList<Serie> series;
    // Arguments go in pairs, address then query; testing i + 1 keeps the second index in range.
    for (qsizetype i = 0; i + 1 < a.arguments.size(); i += 2) {
        const int adresse = numero(a.arguments.at(i));
        // Refused before the file is emptied, so abandonnerFichierReleve can still leave
        // everything as it was.
        if (adresse == m_etat.adr_carte) {
            const QString texte =
                QStringLiteral("l'adresse %1 est celle de la carte : aucun instrument n'y répond")
                    .arg(adresse);
            m_sortie.message(texte);
            m_sortie.resultat(a.commande, k_usage, {{QStringLiteral("error"), texte}});
            abandonnerFichierReleve();
            return k_usage;
        }
        series.append(Serie{adresse, octets(a.arguments.at(i + 1)), {}, {}});
    }
    // The readings begin: what the file held before goes (a device or a
    // pipe has nothing to empty).
    if (m_fichierReleve && m_fichierReleve->size() > 0 && !m_fichierReleve->resize(0))
        return finirReleve(a, {}, {}, false, m_fichierReleve->errorString());
    Destination destination(m_fichierReleve.get(), m_sortie.json());
    Interruption interruption;
    QEventLoop boucle;
    // Gives the interruption the loop that attendreEcheance waits in, so that Ctrl-C need not wait
    // for the next slot.
    interruption.setBoucle(&boucle);
    Suivi suivi(Avancement::choisir(m_sortie.json(), a.progression));
    Echeancier echeancier(a.periode_ms);
    Etat etat;
    // Written before the schedule starts: its time is not taken from the first period, and a
    // destination that refuses it ends the run without a reading.
    bool ecrit = destination.entete();
    echeancier.demarrer();
    while (ecrit) {
        const auto manquees = prendreCreneau(a, echeancier, etat, boucle, interruption);
        if (!manquees)
            break;
        etat.manquees += *manquees;
        // The rows may go to the same terminal: the progress line makes way.
        suivi.effacer();
        // Both exits come before the round is counted. After Ctrl-C in the middle of a round, the
        // first series may thus hold one reading more than `tours`. `ecrit` keeps the cause, for
        // finirReleve to report.
        if (!(ecrit = lireTour(series, *manquees, etat, destination, interruption)) ||
            interruption.demandee())
            break;
        ++etat.tours;
        // What came unasked is told as it comes; nothing is kept.
        m_pilote.prendreTardifs();
        horsReponse();
        avancer(a, echeancier, etat);
        suivi.montrer(etat, series);
    }
    suivi.effacer();
    // Taken again because a round cut short never reached avancer.
    etat.ecoule_ms = echeancier.ecoule_ms();
    return finirReleve(a, series, etat, interruption.demandee(),
                       ecrit ? QString() : destination.erreur());
}

// Reads each series once. False means only that a row could not be written; a failed reading or a
// lost board gives a row and the run goes on.
bool Session::lireTour(QList<Serie> &series, qint64 manquees, Etat &etat, Destination &destination,
                       const Interruption &interruption)
{
    // Tried once per round, before the series, so an absent board costs one attempt however many
    // instruments there are.
    if (m_absence)
        m_absence = rouvrir();
    const auto abandonner = [&] { return interruption.demandee(); };
    for (Serie &s : series) {
        bool perdue = false;
        const Mesure m =
            m_absence ? absente(s, *m_absence) : mesurer(s.adresse, s.texte, abandonner, &perdue);
        // A reading that succeeded in spite of the signal is still noted and written.
        if (interruption.demandee() && !m.ok())
            return true; // given up for Ctrl-C: no reading
        if (perdue) {
            // Once set, the remaining series of this round get their rows from absente without
            // touching the link, and the next round begins with rouvrir.
            m_absence = m.erreur;
            m_sortie.message(QStringLiteral("carte perdue sur %1 : le relevé continue, nouvel "
                                            "essai à chaque période")
                                 .arg(m_peripherique));
        }
        noter(s, m, manquees, etat);
        if (!destination.ligne(m))
            return false;
    }
    return true;
}

// Chooses the exit code and writes the closing report. An interruption outranks the rest: three
// failed readings followed by Ctrl-C give k_interrompu, and a refused write turns the code into
// k_echec only when there was no interruption. May be called with no series, when the file could
// not be emptied.
int Session::finirReleve(const Appel &a, const QList<Serie> &series, const Etat &etat,
                         bool interrompu, const QString &refusEcriture)
{
    int code = interrompu ? k_interrompu : etat.echecs > 0 ? k_echec : k_succes;
    QJsonObject champs = resume(series, etat, interrompu);
    if (!refusEcriture.isEmpty()) {
        const QString nom = a.fichier.isEmpty() ? QStringLiteral("-") : a.fichier;
        const QString texte = QStringLiteral("impossible d'écrire %1 : %2").arg(nom, refusEcriture);
        m_sortie.message(texte);
        champs.insert(QStringLiteral("error"), texte);
        code = interrompu ? code : k_echec;
    }
    // In JSON mode the result below already carries these figures.
    if (!m_sortie.json())
        resumer(series, etat, interrompu);
    m_sortie.resultat(a.commande, code, champs);
    return code;
}
