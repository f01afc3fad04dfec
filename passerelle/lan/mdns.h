#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The gateway announced on the local network by the Avahi daemon, as LAN
// instruments are: _lxi._tcp and _http._tcp on the web port, _vxi-11._tcp on
// the port mapper's 111, _scpi-raw._tcp on each raw socket and _hislip._tcp
// on the HiSLIP port, every one with the identity in its TXT record. A name taken on the network is
// replaced by Avahi's next one. The announcement lives in a thread of Avahi's own and goes with the
// object.
class AnnonceMdns
{
public:
    struct Services
    {
        QByteArray identite;   // the gateway's answer to *IDN?
        quint16 web = 0;       // 0: no page, neither _lxi._tcp nor _http._tcp
        QList<quint16> prises; // the raw sockets' ports
        quint16 hislip = 0;    // 0: no HiSLIP face, no _hislip._tcp
    };

    AnnonceMdns();
    ~AnnonceMdns();
    AnnonceMdns(const AnnonceMdns &) = delete;
    AnnonceMdns &operator=(const AnnonceMdns &) = delete;

    // Connects to the daemon and registers the services. The one-line reason
    // when the daemon cannot be reached. Never blocks beyond the connection
    // to the daemon's socket. Once only.
    std::optional<QString> demarrer(const Services &services);

    struct Prive;

private:
    std::unique_ptr<Prive> d;
};
