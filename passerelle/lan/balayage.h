#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class SessionCarte;

// The gateway's scan of the bus, one address per turn on the shared bus:
// each step (lowering the board's time-out, one probe, writing it back) is a
// command of the client "balayage" of the exchange guard, so that a client
// arriving meanwhile waits one probe at most, never the whole scan. While the
// scan is open every exchange, a client's too, runs under the board's 1 s
// scan time-out. A board seen to reset meanwhile is back at its own
// time-out: the scan starts over, k_reprisesMax times at most. An address a
// client holds a lock on is not probed (a probe is a message to the
// instrument, and would cut a query of its holder short): it keeps what the
// last scan found there. Once the
// gateway is asked to end, no further step goes out; the time-out, when the
// scan lowered it, is written back when this object goes. Lives in the
// thread that runs the bus; nothing here blocks.
class BalayageBus : public QObject
{
    Q_OBJECT
public:
    static constexpr int k_reprisesMax = 3;
    // The pause before each step, in which a client's next call gets in.
    static constexpr int k_souffle_ms = 30;
    // The name the scan's steps take their turns under.
    static QString client() { return QStringLiteral("balayage"); }

    // `tenue`, when given, tells whether a client holds address N.
    explicit BalayageBus(SessionCarte &bus, std::function<bool(int adresse)> tenue = {},
                         QObject *parent = nullptr);
    // Writes the board's time-out back when a scan lowered it and did not end.
    ~BalayageBus() override;

    // Starts a scan from the event loop, behind the exchanges already asked
    // for. A scan asked while one runs runs once more after it. Never blocks.
    void lancer();

    bool enCours() const { return m_enCours; }
    // The address being probed, -1 outside a scan.
    int adresse() const;
    // The addresses found so far by the scan under way, or by the last one.
    QList<int> trouvees() const { return m_trouvees; }

Q_SIGNALS:
    // Address `adresse` is about to be probed.
    void sondee(int adresse);
    // Address `adresse` listened or talked.
    void trouvee(int adresse);
    // The scan ended: ok false when the link was lost or the gateway ends.
    void fini(bool ok);

private:
    void pas(void (BalayageBus::*etape)());
    void debut();
    void sonder();
    void fin();
    void terminer(bool ok);
    static bool arretDemande();

    SessionCarte &m_bus;
    std::function<bool(int)> m_tenue;
    QList<int> m_precedentes; // what the last whole scan found
    bool m_enCours = false;
    bool m_encore = false; // asked again while running
    bool m_prevu = false;  // a start is held in the event loop
    int m_adresse = -1;    // the next address to probe
    int m_reprises = 0;
    quint64 m_redemarrages = 0;
    QList<int> m_trouvees;
};
