#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class Echange;
class LiaisonSerie;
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

    bool ok() const { return issue == Issue::Ok; }
};

// What the scan reports while it runs.
struct ObservateurBalayage
{
    std::function<void(int adresse)> adresseTestee; // before each address, 0 to 30
    std::function<void(int nombre)> trouvees;       // each time the count of used addresses rises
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
    PiloteCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange);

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

    // The bus scan: lowers the board's time-out to 1 s, probes 0 to 30 except
    // adr_carte ("output(" with an empty text, then "enter(" after "Err4"),
    // restores the time-out from delai_ms and fills `presents`. Blocks for the
    // scan's pauses (100 ms, 1000 ms at the board's own address, 10 ms per
    // probe, 50 ms at the end) and waits (up to 2 s per probe). LiaisonPerdue
    // ends it at once, without the restore.
    Resultat balayage(const ObservateurBalayage &observateur = {});

    // Writes "output(" + address + ',"' + text + '")'; awaits nothing.
    Resultat output(const QByteArray &adresse, const QByteArray &texte);

    // Writes "enter(" + address + ")", waits the long wait (delai_ms). Err4
    // when the board gave up, the reply being "Délai dépassé..."; the buffer
    // is emptied after a reply.
    Resultat enter(const QByteArray &adresse);

    // Writes "enter(" + address + ")" and reads the reply whole: a definite
    // block to its announced length whatever pauses it holds, anything else
    // to the gathering gap after its line end (LF), or to half a second of
    // silence after any other byte, within the caller's limit (carte/lecture.h).
    // Waits up to the board's time-out and a second for the first byte, and
    // up to the board's time-out after each byte; processes events meanwhile.
    // Err4 for the board's "Err4"; the buffer is emptied after. Never raises.
    Lecture enterEntier(const QByteArray &adresse, const OptionsLecture &options);

    // Writes "status(", pauses 100 ms, writes "enter(", waits the long wait.
    // The reply is the trimmed "$" and hexadecimal digits; Err4 as for enter.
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
    // board. Blocks up to 2 s.
    Resultat srq();

private:
    Resultat ecrire(const QByteArray &commande);
    Resultat attendre(bool longue);
    Resultat lireInstrument();
    Resultat reglage(const QByteArray &commande, const QByteArray &refus, Issue issueRefus);
    bool sonder(const QByteArray &commande, bool &present, Resultat &echec);

    LiaisonSerie &m_rs232;
    EtatCarte &m_etat;
    Echange &m_echange;
};
