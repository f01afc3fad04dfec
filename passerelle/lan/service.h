#pragma once

#include "passerelle/commun/face.h"

#include <QList>

#include <memory>
#include <vector>

class Partage;
class PriseScpi;
class FaceWeb;
class AnnonceMdns;
class Inventaire;
class ServiceReleves;

// The gateway seen as a LAN instrument: raw SCPI sockets (--socket
// PORT=ADR, repeatable), the web page with the LXI identification (--web
// PORT, read-only unless --web-ecriture) and the mDNS announcement through
// Avahi (--mdns). Each is off unless asked for, on the gateway's listening
// address and behind its access filter. With the page, the bus is scanned
// at start and each time the board comes back, so that the page and the
// identification list the instruments (--sans-balayage: only when the page
// asks).
class ServiceLan : public Face
{
public:
    ServiceLan();
    ~ServiceLan() override;

    void declarerOptions(QCommandLineParser &ligne) override;

    // Starts what the options ask for; prints "socket PORT instrument N",
    // "web http://ADDRESS:PORT/" and the write token on the standard output.
    // Returns the error text of a bad option or a port that cannot be
    // listened on. A missing Avahi daemon is one line on the error output,
    // not an error. Never blocks.
    std::optional<QString> demarrer(const QCommandLineParser &ligne, Partage &partage) override;

    // The board is there again: the bus is scanned anew, unless
    // --sans-balayage. Never blocks.
    void carteRevenue();

    // The series the page and /metrics show; set before demarrer().
    void setReleves(const ServiceReleves *releves) { m_releves = releves; }

private:
    std::optional<QString> demarrerPrises(const QCommandLineParser &ligne, Partage &partage);
    std::optional<QString> demarrerWeb(const QCommandLineParser &ligne, Partage &partage);
    void annoncer();

    Partage *m_partage = nullptr;
    const ServiceReleves *m_releves = nullptr;
    std::unique_ptr<Inventaire> m_inventaire;
    bool m_balayage = true;
    std::vector<std::unique_ptr<PriseScpi>> m_prises;
    std::unique_ptr<FaceWeb> m_web;
    std::unique_ptr<AnnonceMdns> m_mdns;
};
