/*
 * Turns SIGINT and SIGTERM into a Qt event: the handler, where little is allowed, only writes a
 * byte to a socket pair, and the notifier at the other end sets m_demandee and quits the loop
 * given to setBoucle.
 */
#include "cli/interruption.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signal[2] = {-1, -1};

void surSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signal[0], &c, 1);
}

} // namespace

Interruption::Interruption()
{
    // The pair is made once and kept for later objects. If that fails, no handler is installed and
    // the signals keep their effect.
    if (g_signal[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal) != 0)
        return;
    m_notificateur = std::make_unique<QSocketNotifier>(g_signal[1], QSocketNotifier::Read);
    QObject::connect(m_notificateur.get(), &QSocketNotifier::activated, m_notificateur.get(),
                     [this] {
                         char c = 0;
                         // The byte must be taken out, or the notifier would fire again without
                         // end.
                         [[maybe_unused]] const auto n = ::read(g_signal[1], &c, 1);
                         m_demandee = true;
                         if (m_boucle)
                             m_boucle->quit();
                     });
    std::signal(SIGINT, surSignal);
    std::signal(SIGTERM, surSignal);
}

Interruption::~Interruption()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}
