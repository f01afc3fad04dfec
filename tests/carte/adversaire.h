#pragma once

// A board model that plays against the board session: it follows the board's
// protocol, answers at once (no baud pacing), and mixes in, at random from a
// seed, every fault a board and its bridge may show. Every instrument reply
// is tagged with the truth (its address and a counter), so that a test knows
// which command a line belongs to, and every byte it sends is recorded with
// the faults it carries and the moment it went out.
//
// The model stays honest: it never answers a command it has not received,
// and the only lines it sends unasked are an instrument's late second
// message, the power-on report after a reset, and noise. A late line is
// relayed between two lines of the board's, never inside one, and never
// once the board has received the next command that reads an instrument (it
// is then lost). A reset falls between two lines. Noise never holds CR or
// LF, so that it never makes a line of its own, and it never touches the
// board's "Err4", a block, or the power-on report: there, no protocol could
// tell it from an answer.

#include "emulator/analyseur.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

class CarteAdverse
{
public:
    using Horloge = std::chrono::steady_clock;
    using Instant = Horloge::time_point;

    // The faults a piece of the board's output carries.
    enum Defaut : quint8 {
        Bruit = 1,       // noise bytes inside a line
        Tardive = 2,     // an instrument's late second message
        Redemarrage = 4, // the power-on report, sent unasked
        BlocCourt = 8,   // a block one byte short, the LF in its place, then Err4
        Err4Tardif = 16, // an output('s Err4 past the board's time-out
    };

    struct Reglages
    {
        quint32 graine = 1;
        QByteArray finDeLigne = "\r\n";
        QByteArray titre; // the report's title line, at power-on too; none when empty
        int timeout_s = 1;
        int echelle_ms = 100; // the real ms of one second of the board's time-out
        QSet<int> presents{5, 9, 12};
        // Chances, in percent.
        int bruit = 0;      // for each line noise may go into
        int tardive = 0;    // for each text read: a second message, later
        int morceaux = 0;   // for each answer: sent in pieces, with gaps
        int blocCourt = 0;  // for each block
        int err4Tardif = 0; // for each Err4 to an output(
    };

    // One command as the board received it; for enter(, what it answered.
    struct Recue
    {
        Instant quand;
        QByteArray commande;
        QByteArray etiquette; // the tag of the text line it answered
        QByteArray bloc;      // the data of the block it answered, whole
    };

    // The noise bytes: printable ones no answer holds, and bytes no board
    // writes as text; never CR or LF.
    static bool octetDeBruit(char c);
    // The text without its noise bytes.
    static QByteArray sansBruit(const QByteArray &texte);
    // "A5N0017": the tag of the reply of enter( number n to address a.
    static QByteArray etiquette(int adresse, int numero);

    explicit CarteAdverse(Reglages reglages);
    ~CarteAdverse();
    CarteAdverse(const CarteAdverse &) = delete;
    CarteAdverse &operator=(const CarteAdverse &) = delete;

    bool demarrer(QString *erreur = nullptr);
    QString chemin() const { return m_chemin; }

    // From now on, the chances of the faults as these settings say; 0 before.
    void activerDefauts(const Reglages &chances);
    // A power cycle dans_ms from now, at the next line boundary.
    void redemarrerDans(int dans_ms);

    int timeout_s() const;
    // The power cycles done so far.
    quint64 redemarrages() const;
    // When the last one began.
    Instant dernierRedemarrage() const;
    bool present(int adresse) const { return m_reglages.presents.contains(adresse); }

    // The commands received so far, from the index given.
    qsizetype nombreRecues() const;
    QList<Recue> recuesDepuis(qsizetype debut) const;
    // The faults carried by what went out in (debut, fin].
    quint8 defautsEntre(Instant debut, Instant fin) const;
    // When the late line with that tag went out.
    std::optional<Instant> envoiTardive(const QByteArray &etiquette) const;

private:
    struct Unite
    {
        QByteArray octets;
        quint8 defauts = 0;
    };
    struct Morceau
    {
        Instant quand;
        QByteArray octets;
        quint8 defauts = 0;
        bool limite = true; // it ends at a line boundary
    };
    struct Emission
    {
        Instant quand;
        quint8 defauts = 0;
    };

    void servir();
    bool lire();
    bool lireTout();
    void avancer(Instant maintenant);
    void repondre(const QByteArray &commande, qsizetype indice);
    void repondreInstrument(const QByteArray &verbe, int adresse, const QByteArray &texte,
                            qsizetype indice);
    void lireInstrument(int adresse, qsizetype indice);
    void redemarrer(Instant maintenant);
    Unite ligne(const QByteArray &texte, bool bruitPossible = true, quint8 defauts = 0);
    QList<Unite> rapport(quint8 defauts, bool bruitPossible);
    void programmer(const QList<Unite> &unites, int delai_ms, int chanceMorceaux);
    void envoyer(const Morceau &m);
    int tirage(int min, int max);
    bool chance(int pourcent);
    QByteArray bruit();
    int err4_ms() const;

    Reglages m_reglages; // the board's thread, but what the mutex guards
    Reglages m_chances;
    mutable std::mutex m_mutex;
    std::mt19937 m_alea;
    AnalyseurCommandes m_analyseur;
    std::deque<std::pair<QByteArray, qsizetype>> m_file; // received, not yet answered
    std::deque<Morceau> m_envois;                        // the answer going out
    std::deque<Morceau> m_tardives;                      // late lines waiting
    bool m_aLaLimite = true;
    std::optional<Instant> m_redemarrage;
    QMap<int, QByteArray> m_questions;
    QSet<int> m_statusDemande;
    int m_numero = 0;
    QList<Recue> m_recues;
    QList<Emission> m_emissions;
    QMap<QByteArray, Instant> m_tardivesEnvoyees;
    QList<std::pair<Instant, Instant>> m_retards; // a late Err4: when it was due, when it went
    QString m_chemin;
    int m_maitre = -1;
    int m_esclave = -1;
    int m_reveil[2] = {-1, -1};
    bool m_arret = false;
    bool m_trace = false;
    quint64 m_cycles = 0;
    Instant m_dernierCycle; // what it sends goes to the link's journal too
    std::thread m_fil;
};
