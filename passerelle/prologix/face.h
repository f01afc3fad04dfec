#pragma once

#include "passerelle/commun/bornes.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class SessionCarte;
class TableVerrous;

class Echange;
class QTcpServer;
class TerminalPrologix;
struct SessionPrologix;

// Whether a client at this address may talk to the bus.
using AutorisationClient = std::function<bool(const QHostAddress &)>;

// The Prologix controller face on the board core: a pseudo-terminal that
// serial Prologix software opens as the adapter's port, and a TCP listener in
// the form of the Ethernet adapter. Every client has its own settings; their
// lines reach the bus through the one exchange guard, in the order they came,
// each client's answers going to that client only. Lives in the thread that
// runs the board core.
class FacePrologix : public QObject
{
    Q_OBJECT
public:
    // With `verrous`, every client is refused an instrument that a lock
    // keeps from clients without one.
    explicit FacePrologix(SessionCarte &bus, const TableVerrous *verrous = nullptr,
                          QObject *parent = nullptr);
    ~FacePrologix() override;

    // Opens a pseudo-terminal in raw mode and makes `lien` a symbolic link to
    // it; a symbolic link already at `lien` is replaced, any other file is
    // left alone and refused. The link goes when the face does. Returns false
    // with the reason in *erreur. Never blocks. Once only.
    bool ecouterPty(const QString &lien, QString *erreur = nullptr);
    // The pseudo-terminal's device path; empty before ecouterPty().
    QString cheminPty() const;

    // Listens on adresse:port, port 0 taking a free one (see portTcp()). A
    // client that `autorisation` refuses (when given) is closed as it
    // connects, and the refusal is logged. Returns false with the reason in
    // *erreur. Never blocks. Once only.
    bool ecouterTcp(quint16 port, const QHostAddress &adresse, AutorisationClient autorisation = {},
                    QString *erreur = nullptr, const Bornes &bornes = {});
    quint16 portTcp() const;

    // TCP clients connected now.
    int clientsTcp() const;

private:
    void accepter();
    void recevoir(const std::shared_ptr<SessionPrologix> &session, QByteArrayView octets);
    void planifier(const std::shared_ptr<SessionPrologix> &session);
    std::shared_ptr<SessionPrologix>
    nouvelleSession(std::function<void(const QByteArray &)> envoyer);

    SessionCarte &m_bus;
    const TableVerrous *m_verrous;
    Echange &m_echange;
    std::unique_ptr<TerminalPrologix> m_terminal;
    std::shared_ptr<SessionPrologix> m_sessionPty;
    QTcpServer *m_serveur = nullptr;
    AutorisationClient m_autorisation;
    std::vector<std::shared_ptr<SessionPrologix>> m_sessions;
};
