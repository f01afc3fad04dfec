#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// Who may reach a network face of the gateway: the address it listens on
// (the loopback address unless opened) and the networks its clients may come
// from. Shared by every face that accepts connections.
class FiltreAcces
{
public:
    // Reads the listening address ("" keeps the loopback address; "*" or
    // "0.0.0.0" every IPv4 address, "::" every address) and the allowed
    // networks ("ADDRESS/PREFIX", "ADDRESS/MASK" or an address alone).
    // Returns the error text of the first bad value, nothing when all read.
    std::optional<QString> lire(const QString &ecoute, const QStringList &reseaux);

    QHostAddress ecoute() const { return m_ecoute; }

    // Whether a client at this address may connect: with no network given,
    // any client that can reach the listening address. Never blocks.
    bool autorise(const QHostAddress &client) const;

    // For the log: the networks as given.
    QString description() const;

private:
    QHostAddress m_ecoute{QHostAddress::LocalHost};
    QList<std::pair<QHostAddress, int>> m_reseaux;
};

class QTcpServer;

// A TCP listener of a network face on `adresse`, `port` (0: any free port),
// owned by `parent`. Nothing, with the reason in French in *erreur, when the
// system refuses. Never blocks.
QTcpServer *ouvrirEcoute(QObject *parent, quint16 port, const QHostAddress &adresse,
                         QString *erreur);
