#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <optional>

// One instrument on the emulated bus.
struct Instrument
{
    QByteArray identite = "TESTCARTE,INSTRUMENT EMULE,0,1.0"; // answer to a query naming IDN
    QByteArray mesure = "+1.234567E+00";                      // answer to any other read
    // The status byte but its bit 6, which tells the instrument's service
    // request: a serial poll returns it set once, and clears the request.
    quint8 status = 0x01;
    bool demande = false; // the instrument asks for service (pulls SRQ)
};

// A long reply that every instrument read gives in place of its measure.
struct ReponseLongue
{
    enum class Genre {
        Aucune,
        Bloc,     // an IEEE 488.2 definite-length block of random bytes, then the line end
        Ascii,    // comma-separated values, then the line end
        Indefini, // "#0", random bytes, LF, then the line end
    };
    Genre genre = Genre::Aucune;
    qsizetype taille = 0; // Bloc, Indefini: the data bytes; Ascii: the values
    int pause_ms = 0;     // Bloc: the board pauses this long halfway through the data
    qsizetype coupe = -1; // Bloc: the board stops for good after this many data bytes
    // Bloc with coupe: the board then says "Err4" once its time-out has run,
    // as a board whose instrument stopped talking does.
    bool err4ApresCoupe = false;
    // Indefini: the data byte after which the board pauses pause_ms; it is an LF.
    qsizetype lfPause = -1;
    qsizetype rafale = 1024; // Ascii: the bytes of one burst
    int ecartRafale_ms = 2;  // Ascii: the silence between two bursts
};

// The data of the emulated block of n bytes: random, and holding every byte
// value (LF and CR first) once n reaches 256. The same n gives the same bytes.
QByteArray donneesBloc(qsizetype n);
// n comma-separated values, the same for the same n; no line end.
QByteArray valeursAscii(qsizetype n);
// "#", the count of digits, the length: the header of a block of n bytes.
QByteArray enteteBloc(qsizetype n);

// What the emulated board does. Plain data: copied in, never shared.
struct ReglagesCarte
{
    enum class Mode {
        Normal, // answers as a board does
        Muette, // never answers
        Echo,   // sends every command back
        Bruit,  // answers every command with junk bytes
    };

    int adresse = 0;    // the board's own GPIB address
    int timeout_s = 15; // the board's response time-out
    QMap<int, Instrument> instruments;
    // Delay before "Err4" for an address where nothing answers; the board's
    // time-out when unset.
    std::optional<int> err4_ms;
    // What a present instrument's "output(" gets in return; nothing when empty.
    QByteArray accuseOutput;
    // The same for an empty "output(" only, the bus scan's probe.
    QByteArray accuseSonde;
    // The SRQ line held asserted whatever the instruments do; otherwise it is
    // the OR of the instruments' requests.
    bool srq = false;
    // A relay (1 or 2) stuck at rest: it answers "0" whatever it is asked.
    int relaisBloque = 0;
    QByteArray finDeLigne = "\r\n";
    // Replaces the configuration report when set.
    QByteArray rapport;
    Mode mode = Mode::Normal;
    int retard_ms = 0;        // delay before every reply
    int mesure_ms = 0;        // delay before an instrument's reading (not its identity)
    int morceaux = 1;         // every reply sent in this many pieces
    int ecartMorceaux_ms = 2; // the gap between two pieces
    // When above ecartMorceaux_ms: each gap drawn between the two.
    int ecartMorceauxMax_ms = 0;
    // Every reply sent one line at a time, the gaps as between pieces, as a
    // firmware that prints line by line behind a USB bridge.
    bool parLigne = false;
    // Every command sent back, with the line end, before its reply.
    bool echoCommandes = false;
    // A line the board sends unasked, this long after each instrument reading.
    QByteArray ligneEnTrop;
    int ligneEnTrop_ms = 150;
    // When 0 or more: a query holding "*OPC?" is answered by two messages,
    // its reply then "1" this long later, both within the same enter(.
    int deuxiemeMessage_ms = -1;
    // The answers to "SRQ?" (counted from 1) that noise precedes, and the noise.
    QList<int> bruitSrq;
    QByteArray octetsBruit = "\xFF";
    // A title line before the report's address line, and a line after its
    // SRQ line; none when empty.
    QByteArray titreRapport;
    QByteArray apresSrq;
    // What follows a definite block's count: the board's line end when unset
    // ("\n" the instrument's LF alone, "\n" + the line end, or nothing).
    std::optional<QByteArray> finBloc;

    // The USB-serial bridge the board sits behind, which decides how a reply's
    // bytes reach the host. Replaces the pieces above when set.
    enum class Pont {
        Aucun, // the bytes arrive at once, as on a pseudo-terminal
        Ftdi,  // line pace, 62-byte packets, a partial one when the latency expires
        Cdc,   // 64-byte packets back to back
    };
    Pont pont = Pont::Aucun;
    int latencePont_ms = 16; // FTDI's latency timer

    ReponseLongue longue;
};

// A reply to one command, and how long the board takes before it.
struct ReponseCarte
{
    QByteArray octets; // empty: the board says nothing
    int delai_ms = 0;
    qsizetype pauseApres = -1; // a pause of pause_ms after this many bytes
    int pause_ms = 0;
    qsizetype rafale = 0; // sent in bursts of this many bytes, ecartRafale_ms apart
    int ecartRafale_ms = 0;
    QByteArray echo;  // sent first, at once
    QByteArray suite; // sent suite_ms after the reply
    int suite_ms = 0;
};

// The board's behaviour, command by command. Not thread-safe.
class Carte
{
public:
    explicit Carte(ReglagesCarte reglages = {});

    // The reply to one command received without its terminator.
    ReponseCarte traiter(const QByteArray &commande);
    // A power cycle: the board's time-out back to its default (10 s), and the
    // report it prints at power-on.
    QByteArray redemarrer();

    // The configuration report, as "config" returns it.
    QByteArray rapport() const;

    ReglagesCarte &reglages() { return m_reglages; }
    const ReglagesCarte &reglages() const { return m_reglages; }
    bool relais(int numero) const { return m_relais[numero == 2 ? 1 : 0]; }
    // The SRQ line: held, or an instrument asks for service.
    bool ligneSrq() const;

private:
    ReponseCarte traiterSelonMode(const QByteArray &commande);
    ReponseCarte traiterNormal(const QByteArray &commande);
    ReponseCarte reponse(const QByteArray &texte, int delai_ms = 0) const;
    ReponseCarte pasDeReponse() const;
    ReponseCarte err4() const;
    ReponseCarte instrument(const QByteArray &verbe, const QByteArray &arguments);
    ReponseCarte lectureLongue() const;

    ReglagesCarte m_reglages;
    bool m_relais[2] = {false, false};
    QMap<int, QByteArray> m_questions; // the last query written to each instrument
    QMap<int, bool> m_statusDemande;
    quint32 m_alea = 0x2545F491;
    int m_srq = 0; // the "SRQ?" answered so far
};
