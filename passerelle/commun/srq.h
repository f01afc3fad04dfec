#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>

class SessionCarte;

// Watches the board's SRQ line for every face. While anyone subscribes, it
// asks the board for the line every period, between two client exchanges
// and ahead of those held, so that steady traffic delays a look by one
// exchange at most. When the line is up it serial-polls the instruments
// subscribed to, one poll per turn among the clients of the bus (the client
// "srq"), so that a client waits one poll at most; the one most likely to
// have asked (the last to have asked) first, in the same turn as the look
// at the line. An instrument whose status byte has bit 6 set gets its
// subscribers called with the byte; the line is then looked at again before
// the next poll, and the round ends once it is down. The poll clears the
// instrument's request; the session keeps the byte, bit 6 included, for that
// instrument's next status read, so a client reading it after the callback
// still sees why it was called. A line still up after a round is held by an
// instrument nobody subscribes to, and is looked at again once a second.
// Once the gateway is asked to end, no poll goes out. Lives in the thread
// that runs the board core; nothing here blocks.
class VeilleSrq : public QObject
{
    Q_OBJECT
public:
    using Rappel = std::function<void(quint8 octet)>;

    VeilleSrq(SessionCarte &bus, int periode_ms, QObject *parent = nullptr);
    ~VeilleSrq() override;

    // Calls rappel(status byte) each time instrument `adresse` asks for
    // service, from the event loop, until desabonner(). The number to give
    // desabonner(); never 0. Starts the polling when it was idle.
    int abonner(int adresse, Rappel rappel);
    // Ends a subscription; unknown or 0 numbers are ignored. Stops the
    // polling when none is left.
    void desabonner(int numero);

    // While the board is away nothing is polled; subscriptions stay.
    void setCartePresente(bool presente);

    bool active() const { return m_sondage.isActive(); }

private:
    struct Abonne
    {
        int adresse = 0;
        Rappel rappel;
    };

    void sonder();
    void ajuster();
    void commencerTour();
    void interrogerSuivante();
    bool interroger(int adresse);
    bool ligneLevee();
    void finirTour();

    SessionCarte &m_bus;
    QTimer m_sondage;
    std::map<int, Abonne> m_abonnes; // by number, in subscription order
    int m_prochain = 1;
    bool m_cartePresente = true;
    bool m_enFile = false;
    bool m_ligne = false;              // the line at the last poll
    QElapsedTimer m_depuisSerie;       // since the last round of serial polls
    bool m_tour = false;               // a round of polls is under way
    bool m_servi = false;              // a poll of the round found a request
    QList<int> m_aInterroger;          // the round's addresses still to poll
    std::map<int, quint64> m_demandes; // by address: when it last asked, in rounds
    quint64 m_tours = 0;
};
