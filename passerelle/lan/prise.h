#pragma once

#include "passerelle/commun/bornes.h"
#include "passerelle/lan/actions.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class SessionCarte;
class QTcpServer;
struct ClientPrise;

// A raw SCPI socket: one instrument on one TCP port, as LAN instruments
// serve SCPI on port 5025. Every line a client writes (LF, or CR LF) goes to
// the instrument in one "output("; a line ending in "?" is then read back
// with one "enter(" and the reply sent with LF. A line the board cannot
// carry, a failed read or a lock held by a VXI-11 link draws a line
// "Erreur : …" instead. Clients take turns on the one exchange guard, a line
// at a time, in the order the lines came; each gets its own replies. A
// client that shuts its write side has sent all it had: its lines are
// carried out and answered, then the connection closes.
class PriseScpi : public QObject
{
    Q_OBJECT
public:
    // Longest line kept; the rest of a longer one is dropped with an error.
    static constexpr qsizetype k_ligneMax = 64 * 1024;

    PriseScpi(SessionCarte &bus, int adresse, QObject *parent = nullptr);
    ~PriseScpi() override;

    // Listens on adresse:port (0: a free one). Clients that `autorisation`
    // refuses are closed as they connect. `verrou`, when given, names the
    // holder of a lock that keeps the socket off its instrument. Returns
    // false with the reason in *erreur. Never blocks. Once only.
    bool ecouter(quint16 port, const QHostAddress &adresse,
                 std::function<bool(const QHostAddress &)> autorisation, TitulaireVerrou verrou,
                 QString *erreur, const Bornes &bornes = {});

    quint16 port() const;
    int adresse() const { return m_adresse; }
    int clients() const { return static_cast<int>(m_clients.size()); }

private:
    void accepter();
    void recevoir(const std::shared_ptr<ClientPrise> &client);
    void decouper(ClientPrise &client, const QByteArray &octets);
    void planifier(const std::shared_ptr<ClientPrise> &client);
    void finEntree(const std::shared_ptr<ClientPrise> &client);
    void terminer(const std::shared_ptr<ClientPrise> &client);
    QByteArray executer(ClientPrise &client, const QByteArray &ligne);

    SessionCarte &m_bus;
    int m_adresse;
    QTcpServer *m_serveur = nullptr;
    std::function<bool(const QHostAddress &)> m_autorisation;
    TitulaireVerrou m_verrou;
    std::vector<std::shared_ptr<ClientPrise>> m_clients;
};
