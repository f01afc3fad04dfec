#pragma once

#include "carte/lecture.h"
#include "carte/pilote.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QObject>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

class Echange;
class FluxReception;
class LiaisonSerie;
class LecteurForme;
struct EtatCarte;

// How long a caller lets one exchange of the session take.
struct Attente
{
    // The caller's last moment; Forever leaves each wait to its own bound.
    QDeadlineTimer echeance{QDeadlineTimer::Forever};
    // When 0 or more: every byte that comes moves echeance to now plus this,
    // so that a long reply still coming keeps the caller's wait alive.
    qint64 renouvellement_ms = -1;
    // Polled at least ten times a second; true ends the wait with Abandon.
    std::function<bool()> abandon;

    // A wait of delai_ms, each byte of a reply still coming giving it that
    // long again: a network client's time-out.
    static Attente parOctet(qint64 delai_ms)
    {
        Attente attente;
        attente.echeance = QDeadlineTimer(std::max<qint64>(0, delai_ms), Qt::PreciseTimer);
        attente.renouvellement_ms = std::max<qint64>(0, delai_ms);
        return attente;
    }
};

// One session with the board, under every face that is not the window: the
// command line, the gateway, the Prologix face. It reads each reply by its
// shape, never by a pause, and keeps the one set of books of what the board
// still owes, so that no part of a reply ever reaches the wrong caller.
//
// The shapes. The board answers in order and ends every line with CR LF,
// LF CR, or CR or LF alone; a reply is taken as soon as its shape is
// complete:
// - one line (Err4, Err5, Err6, 0, 1, "$hh", "Timeout = N S", an
//   instrument's text message): complete at its first CR or LF, with the
//   other byte of a two-byte end when it came with it. Blank lines, or the
//   end's other byte coming later, are dropped.
// - a definite block "#nLLL…": the count is its frame, whole once filled,
//   whatever terminator follows (the instrument's LF, the board's line end,
//   both, or nothing). Its last bytes being the board's "Err4" after a
//   silence means the block fell short: the read fails.
// - the configuration report: every line from its title or address line up
//   to the answer to an "SRQ?" written right behind "config", lines after
//   the report's own SRQ line included.
// - nothing at all (output(, local(, reset(, clear, dclear): the board may
//   still answer "Err4" or a line of its own. Such a command stays owed;
//   before the next exchange that reads, "SRQ?" goes out behind it and what
//   comes before its answer is charged to it ("Err4" to the command that
//   names an instrument, any other line as its acknowledgement).
// What the shape cannot settle alone:
// - an indefinite block "#0" may hold any byte, LF included: it ends at an
//   LF after which nothing comes for k_finIndefini_ms;
// - an instrument message holding LF: a text reply is one line. What follows
//   its LF is not part of it; coming when nothing is owed, it is an
//   unexpected line.
// A line that belongs to no owed command (an unsolicited line, a line after
// a complete reply) is never given to a later command: a fence goes out
// right before every command whose reply is read (unless the board has just
// answered one and said nothing since), and what comes before its answer
// goes to the journal and to prendreInattendues(). The fence is "SRQ?",
// or, once a line may have come that nobody owes (after an instrument read,
// an unexpected or garbled line), "config" then "SRQ?": an instrument's late
// "1" can pass for an "SRQ?" answer, never for the board's report
// (carte/barriere.cpp). When a fence's answer never comes and lines came in
// its place, the exchange fails as "réponse douteuse" and the books start
// afresh behind a report. The echo of a
// command just written is no reply either: it goes to the journal, and
// echo() tells the board sends them.
//
// Every wait takes the caller's Attente and is bounded besides by the board:
// its time-out plus k_marge_ms for an instrument's first byte, its time-out
// after each byte. A command given up stays owed with what was read of it,
// and is settled by its shape before the next exchange: a block's rest
// included, nothing of it reaches another caller.
//
// All functions are called from the thread that owns the link's events;
// those that wait process events meanwhile and take the exchange guard for
// their duration. None raises. One session per link: it holds the link's
// stream from construction to destruction.
class SessionCarte : public QObject
{
    Q_OBJECT
public:
    // The margin over the board's time-out before an instrument's reply counts as lost.
    static constexpr quint32 k_marge_ms = PiloteCarte::k_marge_ms;
    // How late after its time-out the board's "Err4" to a write may still come.
    static constexpr quint32 k_margeTardive_ms = 5000;
    // How long the line end after a definite block's count may take.
    static constexpr qint64 k_finBloc_ms = 2000;
    // The silence that ends an indefinite block after an LF.
    static constexpr qint64 k_finIndefini_ms = 1000;
    // How much later than the link's gathering gap a fence's answer may
    // come before it may be an instrument's second message instead.
    static constexpr qint64 k_ecartCloture_ms = 25;

    SessionCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange);
    ~SessionCarte() override;
    SessionCarte(const SessionCarte &) = delete;
    SessionCarte &operator=(const SessionCarte &) = delete;

    LiaisonSerie &liaison() { return m_rs232; }
    Echange &echange() { return m_echange; }
    const EtatCarte &etat() const { return m_etat; }

    // The last moment of every wait from now on, whatever its caller asks:
    // a run that must end within a bound it states. Forever by default.
    void setEcheance(QDeadlineTimer echeance) { m_echeance = echeance; }

    // How long an instrument read waits for its first byte, in ms; 0 (the
    // default) means the board's time-out plus k_marge_ms.
    void setAttente(quint32 ms) { m_attente_ms = ms; }
    quint32 attenteInstrument() const;

    // Whether commands are owed a reply the board may still give.
    bool enSuspens() const { return !m_dus.isEmpty(); }
    // Whether the board was seen sending back the commands it was given.
    bool echo() const { return m_echo; }

    // "output(": written, awaiting nothing; the board's verdict stays owed.
    // LiaisonPerdue when the write failed. Blocks only for the write.
    Resultat sortie(const QByteArray &adresse, const QByteArray &texte);
    // "local(", "reset(", "clear", "dclear": the same.
    Resultat local(const QByteArray &adresse);
    Resultat reset(const QByteArray &adresse);
    Resultat clear();
    Resultat dclear();

    // Settles what the board still owes. Ok once it is settled (at once when
    // nothing is owed); SansReponse or Abandon when the wait ended first, the
    // commands then still owed; LiaisonPerdue when the device went. What was
    // charged is then in prendreTardifs(). Blocks, processing events.
    Resultat confirmer(const Attente &attente = {});

    // output(, then confirmer(): Err4 with the output( as commande when
    // nobody listened. Blocks as confirmer().
    Resultat sortieConfirmee(const QByteArray &adresse, const QByteArray &texte,
                             const Attente &attente = {});

    // "enter(": the instrument's reply read by its shape, after what is owed
    // is settled. Err4 for the board's "Err4"; SansReponse when nothing came
    // within attenteInstrument() or the caller's time; Abandon when the
    // caller gave up; Tronquee for a block that fell short or a reply over
    // the caller's limit. Blocks, processing events.
    Lecture lire(const QByteArray &adresse, const OptionsLecture &options = {},
                 const Attente &attente = {});

    // The status byte, "status(" then "enter(": the reply is the trimmed "$"
    // and hexadecimal digits. With garder, a byte with bit 6 set (the
    // instrument asked for service, and the poll has just cleared its
    // request) is kept for the next caller who reads it without garder; that
    // caller gets it without touching the bus. Err4 when the instrument did
    // not answer status( (its enter( stays owed). Blocks as lire().
    Resultat status(const QByteArray &adresse, const Attente &attente = {}, bool garder = false);
    // Whether a status byte is kept for that address.
    bool octetGarde(int adresse) const { return m_octets.contains(adresse); }

    // A board command answered by one line ("SRQ?", "relN(", "timeout(",
    // "controller("): the trimmed line. SansReponse when it did not come
    // within limite_ms. Blocks, processing events.
    Resultat ligne(const QByteArray &commande, quint32 limite_ms, const Attente &attente = {});

    // The configuration report: forgets what earlier processes left owed,
    // writes "config" then "SRQ?" and takes every line before the answer,
    // waiting up to limite_ms, so that a board still busy on the bus is
    // waited for. Lines "Err4" before the report are dropped and counted in
    // *ecartes; other lines before it are unexpected. The reply is the
    // report's bytes from its first line on. apresCourte, when given, runs
    // once after the short wait has passed without the report. Blocks.
    Resultat rapport(quint32 limite_ms, int *ecartes = nullptr,
                     const std::function<void()> &apresCourte = {});

    // The bus scan, each probe read by its shape: lowers the board's
    // time-out to 1 s (and back at the end) when it is known, probes the
    // addresses (output( with an empty text, then enter( after Err4) and
    // fills presents. Ok once the board confirmed its time-out restored;
    // SansReponse when the restore was written but not confirmed;
    // LiaisonPerdue ends it at once. Blocks.
    Resultat balayage(const ObservateurBalayage &observateur = {},
                      const PorteeBalayage &portee = {});

    // The scan in steps, for a caller that lets other exchanges come between
    // its probes (the gateway): each step takes the exchange guard for its
    // own duration only. debutBalayage() lowers the board's time-out to 1 s
    // when it is known (every exchange until finBalayage() then runs under
    // it); sonde() probes one address by its shape, present telling whether
    // it listened or talked, a doubtful probe being probed again, never
    // counted as a listener; finBalayage() writes the time-out back (Ok once
    // the board confirmed it, at once when debutBalayage() lowered nothing).
    // A board reset seen meanwhile (redemarrages() moved) leaves the board at
    // its own time-out: the caller starts over with debutBalayage(). Block,
    // processing events.
    Resultat debutBalayage();
    Resultat sonde(int adresse, bool &present);
    Resultat finBalayage();
    // Whether debutBalayage() ran without its finBalayage().
    bool balayageEnCours() const { return m_balayageOuvert; }

    // How many times the board was seen to reset (its report coming unasked)
    // since the session began. Never blocks.
    quint64 redemarrages() const { return m_redemarrages; }

    // The failures charged to earlier commands since the last call, oldest
    // first: Err4 with the command and address that drew it. Never blocks.
    QList<Resultat> prendreTardifs();
    // The unexpected lines since the last call, trimmed, oldest first.
    QList<QByteArray> prendreInattendues();

    // Ends the wait under way, if any, with Abandon. Never blocks.
    void abandonner();

    // Starts afresh on a board that was reopened: what it owed, what came
    // from it so far and the kept status bytes are forgotten. Never blocks.
    void repartir();

Q_SIGNALS:
    // Something a wait may look at came: bytes, the loss of the device, an
    // abort.
    void reveil();

private:
    struct Du
    {
        enum class Genre {
            Eventuel,   // may answer a line: "Err4", or an acknowledgement
            Reponse,    // one reply is sure to come
            Sentinelle, // the "SRQ?" written to settle the ones before it
            Barriere,   // "config" then "SRQ?": the same, by an answer no instrument gives
            Cloture,    // the "SRQ?" written behind a read: the next line must answer it
        };
        QByteArray commande; // trimmed
        QByteArray adresse;  // the instrument it names; empty for the board's own
        Genre genre = Genre::Eventuel;
        quint64 numero = 0;
        qint64 ecrit = 0;    // where the stream stood when it was written
        bool strict = false; // a fence whose report must come first, nothing before it
        std::shared_ptr<LecteurForme> lecteur; // a reply begun and given up
    };
    enum class Fin { Recu, Delai, Abandon, Perdue };

    struct AEcrire
    {
        QByteArray commande;
        QByteArray adresse;
        Du::Genre genre = Du::Genre::Eventuel;
    };
    Lecture lireCompte(const QByteArray &adresse, const OptionsLecture &options,
                       const Attente &attente);
    Resultat statusCompte(const QByteArray &adresse, const Attente &attente, bool garder);
    Resultat ecrire(const QByteArray &commande);
    Resultat ecrire(const QByteArrayList &commandes);
    Resultat ecrireDues(const QList<AEcrire> &commandes, quint64 *numero = nullptr);
    QList<AEcrire> avantLecture();
    Lecture lectureEnCloture(const QByteArray &commande, const QByteArray &adresse,
                             const OptionsLecture &options, Attente &attente, quint32 premier_ms);
    Lecture cloturer(const Lecture &lue, Attente &attente);
    Resultat verifierParRapport(Attente &attente, const QByteArray &commande);
    Resultat redemarrage(const QByteArray &premiere, const QByteArray &commande, Attente &attente);
    void lireResteDuRapport(QByteArray &texte, Attente &attente);
    void secondeReponse(const QByteArray &premiere, qint64 ecart_ms, Attente &attente);
    void noterRedemarrage(const QByteArray &premiere, Attente &attente);
    void prendreRapportDeDemarrage(const QByteArray &texte);
    Resultat echecRedemarrage(const QByteArray &commande);
    bool orphelin(const QByteArray &premiere, Attente &attente);
    bool ecarterOrphelin();
    qint64 positionTete() const { return m_tires - m_recu.size(); }
    bool chargerMuette(const Du &d, const QByteArray &ligne, qint64 position);
    std::optional<QByteArray> ecarterAvant(qint64 ecrit);
    Resultat ecrireDue(const QByteArray &commande, const QByteArray &adresse, Du::Genre genre,
                       quint64 *numero = nullptr);
    quint64 devoir(const QByteArray &commande, const QByteArray &adresse, Du::Genre genre);
    void sentinelleRepondue(const QByteArray &ligne);
    std::optional<Resultat> prendreTardif(const QByteArray &commande);
    void retenir(const QByteArray &commande);
    Resultat preparer();
    Resultat solder(Attente &attente, quint64 jusqua);
    bool solderEventuels(Attente &attente, QDeadlineTimer &borne, Resultat &echec);
    Fin attendrePlus(const QDeadlineTimer &borne, Attente &attente);
    bool tirer(Attente &attente);
    Lecture mener(LecteurForme &lecteur, Attente &attente, quint64 premier_ms);
    Lecture lireDue(quint64 numero, const OptionsLecture &options, Attente &attente,
                    quint64 premier_ms);
    static Lecture lectureEchouee(const Resultat &r);
    std::shared_ptr<LecteurForme> nouveauLecteur(const OptionsLecture &options);
    bool sentinelleSuit() const;
    // "0" or "1" when the line is the answer to "SRQ?", noise bytes around it aside.
    static std::optional<QByteArray> etatSrq(const QByteArray &ligne);
    bool barriereSuit() const;
    bool barriereDue() const;
    bool clotureDue() const;
    Resultat ecrireBarriere();
    bool partieDeBarriere(const QByteArray &ligne) const;
    void barriere(const QByteArray &ligne);
    Resultat barriereStricte(const Du &d, const QByteArray &ligne);
    void apresBarriere(const QByteArray &texte);
    void oublierApresDoute();
    Resultat douteuse(const QByteArray &commande);
    void retenirRapport(const QByteArray &rapport);
    bool titrePossible(const QByteArray &ligne) const;
    void retirer(quint64 numero);
    Du *du(quint64 numero);
    std::optional<QByteArray> prendreLigne(QByteArray *brute = nullptr, qint64 *position = nullptr);
    Resultat lireLigne(QByteArray &ligne, QDeadlineTimer borne, Attente &attente,
                       QByteArray *brute = nullptr, qint64 *position = nullptr);
    bool estEcho(const QByteArray &ligne);
    void inattendue(const QByteArray &ligne, const QString &pourquoi = {});
    void ecarterRestes();
    Resultat echec(Fin fin, const QByteArray &commande) const;
    quint32 delaiCarte() const;
    QDeadlineTimer borneSolde() const;
    bool sonder(int n, bool &present, Resultat &echec);
    Resultat sondeEcouteur(const QByteArray &adresse);
    Resultat lireRapport(quint32 limite_ms, int *ecartes, const std::function<void()> &apresCourte);

    LiaisonSerie &m_rs232;
    EtatCarte &m_etat;
    Echange &m_echange;
    std::shared_ptr<FluxReception> m_flux;
    QByteArray m_recu;             // taken from the stream, not yet consumed
    qint64 m_tires = 0;            // bytes taken from the stream since it opened
    qint64 m_derniereEcriture = 0; // where the stream stood at the last write
    QByteArray m_titreEnAttente;   // a line of words that may be a report's title
    QByteArray m_titre;            // the title of the last whole report; empty when it had none
    QList<Du> m_dus;
    quint64 m_prochain = 1;
    QList<Resultat> m_tardifs;
    QList<QByteArray> m_inattendues;
    QList<QByteArray> m_ecrits; // the last commands written, trimmed, for echoes
    QMap<int, quint8> m_octets; // kept status bytes with bit 6 set
    quint32 m_attente_ms = 0;
    QDeadlineTimer m_echeance{QDeadlineTimer::Forever};
    quint32 m_delaiForce_ms = 0; // the board's time-out while a scan holds it at 1 s
    bool m_echo = false;
    // The board answered the last settling "SRQ?" and nothing came since.
    bool m_regle = false;
    bool m_balayage = false; // a scan runs: its probes are the session's own
    QByteArray m_ligneSrq;   // the answer to the last settling "SRQ?"
    // A line may have come that no command owes (an instrument's second
    // message, noise): the next settling takes the report as its fence.
    bool m_suspect = false;
    bool m_barriereOuverte = false;    // the fence's report has begun
    QDeadlineTimer m_finBarriere;      // its "SRQ?" answer is due by then once it is whole
    bool m_horsBarriere = false;       // a foreign line came behind it whole
    QByteArray m_texteBarriere;        // its lines so far
    QList<QByteArray> m_lignesRapport; // the lines of the last report, trimmed
    quint64 m_comptees = 0;            // the unexpected lines ever told
    bool m_abandon = false;
    bool m_balayageOuvert = false; // debutBalayage() ran, finBalayage() not yet
    quint32 m_delaiAvantBalayage = 0;
    quint64 m_redemarrages = 0;
    QDeadlineTimer m_orphelinJusqua{0}; // a given-up fence's report may come till then
    int m_orphelins = 0;                // given-up fences whose report has not begun
    bool m_orphelinEcarte = false;      // a report was set aside as theirs since the last doubt
    qint64 m_finRapport = 0;            // where the last report read unasked ended in the stream
    bool m_dansStatus = false;          // a status( was written in the exchange under way
};
