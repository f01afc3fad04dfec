#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <QList>

#include <functional>
#include <memory>

class Echange;
class LiaisonSerie;
class SessionCarte;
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
    Abandon,       // the caller gave up the wait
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
    // One reply for one command, for the command line: every function goes
    // through a board session (carte/session.h), which reads each reply by
    // its shape and keeps the books of what the board still owes, so that
    // what the board says late is charged to the command that caused it (see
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
    void setAttente(quint32 ms);
    // The wait that an instrument read would use now, in ms.
    quint32 attenteInstrument() const;

    // With Stricte: the last moment of every wait from now on (see
    // SessionCarte::setEcheance).
    void setEcheance(QDeadlineTimer echeance);

    // With Stricte: whether commands are owed a reply the board may still give.
    bool enSuspens() const;

    // With Stricte: the session under the functions; nullptr with Fenetre.
    SessionCarte *session() { return m_session.get(); }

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
    // With Stricte: the lines that belonged to no command, since the last call.
    QList<QByteArray> prendreInattendues();

    // With Stricte: the configuration report, read patiently (see
    // SessionCarte::rapport), so that a board still busy on the bus is waited
    // for. Each "Err4" line before the report is dropped and counted in
    // *ecartes. The reply is the report from its first line on. apresCourte,
    // when given, runs once after the short wait has passed without the
    // report. Blocks up to limite_ms. With Fenetre: config().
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
    // the addresses of `portee`) except adr_carte ("output(" with an empty
    // text, then "enter(" after "Err4"), restores the time-out from delai_ms
    // and fills `presents`. A time-out that was not read (delai_ms 0) is left
    // as it is: neither lowered nor written back. With Fenetre: blocks for the
    // scan's pauses (100 ms, 1000 ms at the board's own address, 10 ms per
    // probe, 50 ms at the end) and waits (up to 2 s per probe). With Stricte
    // each probe is read by its shape (SessionCarte::balayage): Ok once the
    // board confirmed its time-out restored, SansReponse when the restore was
    // written but not confirmed. LiaisonPerdue ends it at once, without the
    // restore.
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

    // Writes "enter(" + address + ")" and reads the reply whole, by its
    // shape (carte/session.h): a definite block to its count and line end
    // whatever pauses it holds, a text reply to its line end. Waits up to the
    // board's time-out and a second for the first byte, and up to the board's
    // time-out after each byte; processes events meanwhile. Err4 for the
    // board's "Err4". Never raises. With Stricte, what the board still owes
    // is settled first, the first byte is waited for attenteInstrument(), and
    // an enter( given up stays owed, as with enter().
    Lecture enterEntier(const QByteArray &adresse, const OptionsLecture &options);

    // Writes "status(", pauses 100 ms, writes "enter(", waits the long wait.
    // The reply is the trimmed "$" and hexadecimal digits; Err4 as for enter.
    // With Stricte, an "Err4" is the status( one; the enter('s own stays
    // owed; with garder, a byte with bit 6 set is kept for the next reader
    // (SessionCarte::status).
    Resultat status(const QByteArray &adresse, bool garder = false);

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
    bool stricte() const { return m_attribution == Attribution::Stricte; }
    Resultat ecrire(const QByteArray &commande);
    Resultat attendre(bool longue);
    Resultat lireInstrument();
    Resultat reglage(const QByteArray &commande, const QByteArray &refus, Issue issueRefus);
    bool sonder(const QByteArray &commande, bool &present, Resultat &echec);
    Resultat depuis(const Lecture &lecture, const QByteArray &adresse) const;

    LiaisonSerie &m_rs232;
    EtatCarte &m_etat;
    Echange &m_echange;
    Attribution m_attribution;
    std::unique_ptr<SessionCarte> m_session;
};
