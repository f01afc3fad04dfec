#include "passerelle/commun/demiferme.h"

#include <QTcpSocket>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

SortieApresFin::SortieApresFin(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{
    // Taken as the client sends, before Qt can see its end: an idle
    // connection costs one descriptor, not two.
    connect(socket, &QTcpSocket::readyRead, this, &SortieApresFin::tenir);
    m_silence.setSingleShot(true);
    m_silence.setInterval(k_silence_ms);
    connect(&m_silence, &QTimer::timeout, this, [this] {
        m_perdue = true;
        m_enAttente.clear();
        terminer();
    });
}

SortieApresFin::~SortieApresFin()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void SortieApresFin::tenir()
{
    if (m_fd < 0 && !m_fermeture && m_socket && m_socket->socketDescriptor() >= 0)
        m_fd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
}

void SortieApresFin::relacher()
{
    if (m_fd < 0 || m_fermeture || !m_enAttente.isEmpty() || !m_socket ||
        m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (m_ecriture)
        m_ecriture.reset();
    ::close(m_fd);
    m_fd = -1;
}

bool SortieApresFin::ecrire(const QByteArray &octets)
{
    if (m_perdue)
        return false;
    if (m_fd < 0 && m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->write(octets);
        return true;
    }
    // Always on the duplicate: what Qt holds unwritten when it sees the end
    // of input would be lost with its socket.
    if (m_fd < 0 || m_enAttente.size() + octets.size() > k_enAttenteMax) {
        m_perdue = true;
        m_enAttente.clear();
        return false;
    }
    m_enAttente += octets;
    pousser();
    return !m_perdue;
}

bool SortieApresFin::perdue()
{
    if (m_perdue || m_fd < 0)
        return m_perdue;
    // A reset, unlike an end of input, leaves the connection in error.
    pollfd p{m_fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)))
        m_perdue = true;
    return m_perdue;
}

void SortieApresFin::pousser()
{
    while (!m_enAttente.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_enAttente.constData(), size_t(m_enAttente.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_enAttente.remove(0, n);
            m_silence.start();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        m_perdue = true;
        m_enAttente.clear();
        break;
    }
    if (m_enAttente.isEmpty()) {
        m_silence.stop();
        if (m_ecriture)
            m_ecriture->setEnabled(false);
        if (m_fermeture)
            terminer();
        return;
    }
    if (!m_silence.isActive())
        m_silence.start();
    if (!m_ecriture) {
        m_ecriture = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        connect(m_ecriture.get(), &QSocketNotifier::activated, this, &SortieApresFin::pousser);
    }
    m_ecriture->setEnabled(true);
}

void SortieApresFin::fermer(std::function<void()> fin)
{
    m_fermeture = true;
    m_fin = std::move(fin);
    if (m_enAttente.isEmpty() || m_perdue)
        terminer();
}

void SortieApresFin::terminer()
{
    if (m_ecriture)
        m_ecriture->setEnabled(false);
    m_silence.stop();
    // The last descriptor of the connection closed: the system sends what
    // it holds, then the end.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fin)
        QTimer::singleShot(0, this, std::exchange(m_fin, {}));
}
