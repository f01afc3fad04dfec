#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// What the system tells of a serial device that shapes how its replies arrive.
// A USB-serial bridge hands bytes over in USB packets: an FTDI chip sends a
// packet when 62 bytes have come in or when its latency timer expires, so a
// long reply arrives in pieces up to one latency apart.
struct FaitsPeripherique
{
    QString pilote;                // the kernel driver, e.g. "ftdi_sio"; empty when unknown
    std::optional<int> latence_ms; // the bridge's latency timer, when it has one
};

// Learns the facts of a device from its path. Blocks on a few small file or
// registry reads; never raises.
using SourceFaits = std::function<FaitsPeripherique(const QString &chemin)>;

// The system's own facts: on Linux the tty's driver and the `latency_timer`
// of its USB-serial device in sysfs; on Windows an FTDI port's LatencyTimer
// in the registry, 16 ms when it cannot be read. Nothing known elsewhere.
FaitsPeripherique faitsDuSysteme(const QString &chemin);

#ifdef Q_OS_LINUX
// The Linux facts, read under `racine` standing for /sys.
FaitsPeripherique faitsSysfs(const QString &chemin, const QString &racine);
#endif

// The shortest gathering gap. Below it, a pseudo-terminal or a native USB
// board would cut a reply that the sender writes in a few pieces.
inline constexpr int k_ecartPlancher_ms = 5;

// The silence that ends a receive event, and why it was chosen.
struct Regroupement
{
    int ecart_ms;
    QString raison;
};

// `TESTCARTE_ECART_MS` as the operator set it: a gap in milliseconds, in
// decimal, from 1 to 1000. A value set but not taken is reported once per
// process on stderr, and in `refus` at every reading for the journal.
struct EcartImpose
{
    std::optional<int> ecart_ms; // absent when unset or refused
    QString refus;               // why a value set was not taken; empty otherwise
};
EcartImpose lireEcartImpose();

// The latency plus a margin, never less than the floor; the floor when the
// latency is unknown. A valid `TESTCARTE_ECART_MS` overrides it.
Regroupement choisirRegroupement(const FaitsPeripherique &faits);

// Fitting the gap to the device from the pieces its configuration report
// came in: the largest gap measured between two pieces plus this margin,
// which covers the host's scheduling and the bridge's jitter on a loaded
// machine, never more than the cap. Fitting only ever raises the gap.
inline constexpr int k_margeAjustement_ms = 8;
inline constexpr int k_ecartAjusteMax_ms = 50;

// The gap fitted to a largest measured gap, in ms, rounded up and capped.
int ecartAjuste(double ecartMax_ms);

// Asks the driver for low latency (ASYNC_LOW_LATENCY) on an open device for
// its lifetime, and puts the previous flags back when it goes. ftdi_sio then
// runs its latency timer at 1 ms. A driver that refuses it (a pseudo-terminal,
// ttyACM) is left as it was; that is no error.
class BasseLatence
{
public:
    // Reads and writes a device's serial flags; false when the driver refuses.
    struct Acces
    {
        std::function<bool(int fd, int &drapeaux)> lire;
        std::function<bool(int fd, int drapeaux)> ecrire;
    };

    enum class Issue {
        Posee,     // set now, restored later
        DejaPosee, // already set: nothing to restore
        Refusee,   // the driver does not take it
    };

    explicit BasseLatence(int fd, Acces acces = accesDuSysteme());
    ~BasseLatence();
    BasseLatence(const BasseLatence &) = delete;
    BasseLatence &operator=(const BasseLatence &) = delete;

    Issue issue() const { return m_issue; }
    QString texte() const;

    // TIOCGSERIAL and TIOCSSERIAL on Linux; refused elsewhere.
    static Acces accesDuSysteme();
    // The flag these reads and writes carry.
    static int drapeau();

private:
    int m_fd;
    Acces m_acces;
    int m_anciens = 0;
    Issue m_issue = Issue::Refusee;
};
