#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUdpSocket>

#include <memory>
#include <optional>
#include <vector>

// The gateway's programs in the system's port mapper (rpcbind), through the
// ONC RPC library.
namespace portmap {

struct Programme
{
    quint32 numero;
    quint32 version;
    quint16 port; // TCP
};

// Registers each program over TCP, replacing an older registration. Returns
// false when the port mapper cannot be reached or refuses. Blocks for the
// round trips to the local port mapper (a few milliseconds; the library's
// time-out when none runs).
bool enregistrer(const QList<Programme> &programmes);
// Removes the registrations. Never raises.
void retirer(const QList<Programme> &programmes);

// Whether something answers on the port mapper's port of the loopback address.
bool present();

} // namespace portmap

// A minimal port mapper for hosts without rpcbind: answers the version 2
// GETPORT and DUMP and the versions 3 and 4 GETADDR for the programs it is
// given, over TCP and UDP on port 111 (root only). Nothing else. Bound to one
// IPv4 address, it also takes the calls broadcast on that address's network,
// as VISA discovery sends them.
class PortMapper : public QObject
{
    Q_OBJECT
public:
    explicit PortMapper(QList<portmap::Programme> programmes, QObject *parent = nullptr);

    // Listens on address:port. Returns the system's text on failure.
    std::optional<QString> demarrer(const QHostAddress &adresse, quint16 port = 111);
    quint16 port() const { return m_tcp.serverPort(); }

    // The reply to one call record; empty when no reply goes back.
    QByteArray repondre(const QByteArray &appel, const QHostAddress &local) const;

private:
    void ecouterDiffusion(const QHostAddress &diffusion, const QHostAddress &adresse);

    QList<portmap::Programme> m_programmes;
    QTcpServer m_tcp;
    QUdpSocket m_udp;
    std::vector<std::unique_ptr<QUdpSocket>> m_diffusions;
};
