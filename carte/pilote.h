#pragma once

#include <QByteArray>
#include <QString>

#include <QList>

#include <functional>
#include <memory>

class Echange;
class LiaisonSerie;
class Reception;
struct EtatCarte;
struct Lecture;
struct OptionsLecture;

// How one exchange with the board ended.
enum class Issue {
    Ok,            // written, and the reply (if one is awaited) came
    Err4,          // the instrument did not complete within the board's time-out
    Err5,          // the board refused the time-out
    Err6,          // the board refused the controller address
    SansReponse,   // nothing came within the wait
    LiaisonPerdue, // the write failed: the device is gone or refuses
    Tronquee,      // a long reply fell short of its block, outgrew its limit or was abandoned
};

struct Resultat
{
    Issue issue = Issue::Ok;
    QByteArray reponse; // the reply, trimmed unless the function says otherwise
    QString erreur;     // the link's text when the write failed
    // With one reply for one command: the command the outcome belongs to
    // ("output(7,...)" when nobody listened, "enter(7)" when nobody talked)
    // and the instrument address it named, empty for board commands.
    QByteArray commande;
    QByteArray adresse;

    bool ok() const { return issue == Issue::Ok; }
};

// What the scan reports while it runs.
struct ObservateurBalayage
{
    std::function<void(int adresse)> adresseTestee; // before each address, 0 to 30
    std::function<void(int nombre)> trouvees;       // each time the count of used addresses rises
};

// Which addresses the scan probes, and how it is told to stop.
struct PorteeBalayage
{
    // Probes only these addresses when not empty; the others keep their flag.
    QList<int> adresses;
    // Asked before each address but the first; true ends the probing there,
    // and the scan goes on to restore the board's time-out as at its end.
    std::function<bool()> arreter;
};

// How the core ties the board's replies to the commands.
enum class Attribution {
    // Each function does the steps the window's handlers have always done and
    // no more: whatever comes late lands in the buffer for the next reader.
    Fenetre,
    // One reply for one command, for the command line and the gateway. Every
    // exchange that reads empties the buffer right before its command. A
    // command whose reply may still come (an output( the board may answer
    // "Err4" to once its time-out has run, local(, reset(, clear, an enter(
    // given up) stays owed; before the next exchange that reads, the core
    // writes "SRQ?" behind them and reads up to its answer, so that what the
    // board still had to say is charged to the command that caused it (see
    // prendreTardifs). The instrument waits last the board's time-out plus a
    // margin, unless setAttente says otherwise; a device that disappears
    // during a wait gives LiaisonPerdue.
    Stricte,
};

// The two fields of the configuration report, trimmed, and what they convert to.
struct ChampsRapport
{
    QByteArray adresse;
    QByteArray timeout;
    int adr_carte = 0;    // 0 when the field is no number
    quint32 delai_ms = 0; // 0 when the field is no positive number
};

// The board's exchanges, one function each, free of any window. Each takes the
// exchange guard for its duration, so that a poll or a click that comes in a
// reply wait is held until it ends. None raises: a failed write is the outcome
// LiaisonPerdue with the link's text. Functions that wait process events
// meanwhile, as the reply wait does; the pauses process none.
class PiloteCarte
{
public:
    // The margin over the board's time-out before a reply counts as lost.
    static constexpr quint32 k_marge_ms = 1000;
    // The short reply wait.
    static constexpr quint32 k_attenteCourte_ms = 2000;
    // The board's longest time-out, used while its own is unknown.
    static constexpr quint32 k_delaiMax_ms = 60000;
    // The longest line the board takes as one command, terminator included.
    static constexpr qsizetype k_commandeMax = 4096;

    PiloteCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange,
                Attribution attribution = Attribution::Fenetre);
    ~PiloteCarte();
    PiloteCarte(const PiloteCarte &) = delete;
    PiloteCarte &operator=(const PiloteCarte &) = delete;

    Attribution attribution() const { return m_attribution; }

    // With Stricte: how long an instrument read waits for its reply, in ms;
    // 0 (the default) means the board's time-out plus k_marge_ms. The
    // board's own time-out is not changed.
    void setAttente(quint32 ms) { m_attente_ms = ms; }
    // The wait that an instrument read would use now, in ms.
    quint32 attenteInstrument() const;

    // With Stricte: whether commands are owed a reply the board may still give.
    bool enSuspens() const { return !m_suspens.isEmpty(); }

    // With Stricte: waits out what the board still owes (see Attribution).
    // Ok once its answer to "SRQ?" came (nothing owed returns Ok at once,
    // writing nothing); SansReponse when it did not come within the time-out
    // plus the margin for each owed command, which then stay owed;
    // LiaisonPerdue when the device went. What was charged is then in
    // prendreTardifs(). Blocks, processing events.
    Resultat confirmer();

    // With Stricte: the failures charged to earlier commands since the last
    // call, oldest first: Err4 with the command and address that drew it.
    // Never blocks.
    QList<Resultat> prendreTardifs();

    // With Stricte: the configuration report, read patiently. Empties the
    // reply, writes "config" and waits up to `limite_ms` for a reply holding
    // the report's marker, so that a board still busy on the bus is waited
    // for. Each "Err4" line before the report is dropped and counted in
    // *ecartes. The reply is the report from its first line on. Otherwise as
    // config(). apresCourte, when given, runs once after the short wait has
    // passed without the report. Blocks up to limite_ms. With Fenetre: config().
    Resultat rapport(quint32 limite_ms, int *ecartes = nullptr,
                     const std::function<void()> &apresCourte = {});

    // output(, then, with Stricte, confirmer(): Err4 with the output( as
    // commande when nobody listened. Blocks up to the instrument wait.
    Resultat outputConfirme(const QByteArray &adresse, const QByteArray &texte);

    // With Stricte: output(, then confirmer(), then enter(. Err4 with the
    // output( as commande when nobody listened, with the enter( when nobody
    // talked. Blocks up to twice the instrument wait. With Fenetre: output(,
    // a pause of 10 ms, then enter(.
    Resultat query(const QByteArray &adresse, const QByteArray &texte);

    static ChampsRapport lireRapport(const QByteArray &rapport);

    // Empties the reply, writes "config", waits the short wait. The reply is
    // the report as received (not trimmed); the buffer is emptied after it.
    // SansReponse when nothing came. Blocks up to 2 s.
    Resultat config();

    // Writes "controller(" + value + ")" without emptying the reply first,
    // waits the short wait, empties the reply. Err6 when refused; on any other
    // reply adr_carte takes the value when it is a number. Blocks up to 2 s.
    Resultat controller(const QByteArray &valeur);

    // The same for "timeout(": Err5 when refused; on any other reply delai_ms
    // takes the value times 1000 when it is a number of 0 or more.
    Resultat timeout(const QByteArray &valeur);

    // The bus scan: lowers the board's time-out to 1 s, probes 0 to 30 (or
    // the addresses of `portee`) except adr_carte ("output(" with an empty text, then "enter("
    // after "Err4"), restores the time-out from delai_ms and fills `presents`. Blocks for the
    // scan's pauses (100 ms, 1000 ms at the board's own address, 10 ms per
    // probe, 50 ms at the end) and waits (up to 2 s per probe). LiaisonPerdue
    // ends it at once, without the restore.
    Resultat balayage(const ObservateurBalayage &observateur = {},
                      const PorteeBalayage &portee = {});

    // Writes "output(" + address + ',"' + text + '")'; awaits nothing. With
    // Stricte the board's verdict stays owed (see confirmer).
    Resultat output(const QByteArray &adresse, const QByteArray &texte);

    // Writes "enter(" + address + ")", waits the long wait (delai_ms). Err4
    // when the board gave up, the reply being "Délai dépassé..."; the buffer
    // is emptied after a reply. With Stricte the wait is attenteInstrument()
    // and the reply stays "Err4".
    Resultat enter(const QByteArray &adresse);

    // Writes "enter(" + address + ")" (nothing with options.suite) and reads
    // the reply whole: a definite
    // block to its announced length whatever pauses it holds, anything else
    // to the gathering gap after its line end (LF), or to half a second of
    // silence after any other byte, within the caller's limit (carte/lecture.h).
    // Waits up to the board's time-out and a second for the first byte, and
    // up to the board's time-out after each byte; processes events meanwhile.
    // Err4 for the board's "Err4"; the buffer is emptied after. Never raises.
    // With Stricte, what the board still owes is settled first, the first
    // byte is waited for attenteInstrument(), and an enter( given up stays
    // owed, as with enter().
    Lecture enterEntier(const QByteArray &adresse, const OptionsLecture &options);

    // Writes "status(", pauses 100 ms, writes "enter(", waits the long wait.
    // The reply is the trimmed "$" and hexadecimal digits; Err4 as for enter.
    // With Stricte, an "Err4" is the status( one; the enter('s own stays owed.
    Resultat status(const QByteArray &adresse);

    // "local(" and "reset(" without a terminator; awaits nothing.
    Resultat local(const QByteArray &adresse);
    Resultat reset(const QByteArray &adresse);

    // IFC and DCL; awaits nothing.
    Resultat clear();
    Resultat dclear();

    // "relN(0|1)", short wait; the buffer is emptied after the reply, whose
    // "0" means rest and "1" work. apresEcriture, when given, runs once the
    // command is written and before the wait. Blocks up to 2 s.
    Resultat relais(int numero, bool travail, const std::function<void()> &apresEcriture = {});

    // Empties the reply, writes "SRQ?", processes pending events, waits the
    // short wait, empties the reply. The reply is "0" or "1" from a sound
    // board. Blocks up to 2 s. With Stricte the wait is limite_ms, and an
    // earlier "SRQ?" left unanswered is not waited for: its late answer is
    // the line's state a moment ago.
    Resultat srq(quint32 limite_ms = k_attenteCourte_ms);

private:
    // A command whose reply the board may still send.
    struct Suspens
    {
        QByteArray commande;
        QByteArray adresse;   // the instrument it names; empty for the board's own
        bool lecture = false; // a reply is sure to come (an enter( given up)
    };

    bool stricte() const { return m_attribution == Attribution::Stricte; }
    Resultat ecrire(const QByteArray &commande);
    // Writes a command whose reply is not awaited; with Stricte it stays owed.
    Resultat ecrireDue(const QByteArray &commande, const QByteArray &adresse);
    // Stricte: settles what is owed, then empties the buffer and what was
    // received; a failure to settle is returned.
    Resultat preparerLecture();
    // Stricte: forgets what was received since the last emptying.
    void oublierReception();
    // Stricte: waits until `complet` holds for what was received since the
    // last emptying, or the limit has passed or the device went.
    bool attendreReception(quint32 limite_ms,
                           const std::function<bool(const QByteArray &)> &complet);
    // Stricte: while what was received does not end a line, waits for more
    // as long as bytes keep coming (k_finDeLigne_ms apart at most). Blocks.
    void attendreFinDeLigne();
    Resultat lireStricte(const QByteArray &commande, const QByteArray &adresse, quint32 limite_ms);
    Resultat enterStricte(const QByteArray &adresse);
    Resultat statusStricte(const QByteArray &adresse);
    Resultat courteStricte(const QByteArray &commande, quint32 limite_ms = k_attenteCourte_ms);
    void devoir(const QByteArray &commande, const QByteArray &adresse, bool lecture = false);
    void imputer(const QList<QByteArray> &lignes);
    Resultat perte(const QByteArray &commande) const;
    Resultat attendre(bool longue);
    Resultat lireInstrument();
    Resultat reglage(const QByteArray &commande, const QByteArray &refus, Issue issueRefus);
    bool sonder(const QByteArray &commande, bool &present, Resultat &echec);

    LiaisonSerie &m_rs232;
    EtatCarte &m_etat;
    Echange &m_echange;
    Attribution m_attribution;
    quint32 m_attente_ms = 0;
    std::unique_ptr<Reception> m_reception;
    QList<Suspens> m_suspens;
    QList<Resultat> m_tardifs;
};
