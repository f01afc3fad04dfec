#pragma once

#include <QEventLoop>
#include <QSocketNotifier>

#include <memory>

// Catches SIGINT and SIGTERM for its lifetime; the default comes back after.
// The signal reaches the event loop through a socket pair: it is seen
// whenever the loop runs, the reply waits included.
class Interruption
{
public:
    Interruption();
    ~Interruption();
    Interruption(const Interruption &) = delete;
    Interruption &operator=(const Interruption &) = delete;

    bool demandee() const { return m_demandee; }
    // A loop to end at once when the signal comes.
    void setBoucle(QEventLoop *boucle) { m_boucle = boucle; }

private:
    std::unique_ptr<QSocketNotifier> m_notificateur;
    QEventLoop *m_boucle = nullptr;
    bool m_demandee = false;
};
