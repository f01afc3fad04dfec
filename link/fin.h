#pragma once

#include <QObject>

#include <functional>

// The application's request to end. Ending only asks the event loops to stop:
// the running handler finishes first, nested waits return at once, and modal
// dialogs close as cancelled or are never shown.
class DemandeDeFin : public QObject
{
    Q_OBJECT
public:
    static DemandeDeFin &instance();

    // Whether the end has been asked for. Never blocks.
    bool demandee() const { return m_demandee; }

    // Raises the flag once, emits finDemandee(), then stops the event loops
    // (QCoreApplication::exit unless replaced). Later calls do nothing.
    void demander();

    // Replaces what stops the event loops; tests keep their own loop running.
    void setArret(std::function<void()> arret);

    // Lowers the flag again; only for tests that run several lives in one process.
    void reinitialiser();

Q_SIGNALS:
    void finDemandee();

private:
    DemandeDeFin();

    bool m_demandee = false;
    std::function<void()> m_arret;
};
