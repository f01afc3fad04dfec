/*
 * Makes the gateway's programs findable by RPC clients, either by registering them with the
 * system's port mapper or by answering in its place. The free functions go through the ONC RPC
 * library and block. PortMapper listens on TCP and UDP at the same port, with extra sockets for
 * broadcasts, and hands every call to repondre, which depends only on the record, the local
 * address and the fixed list of programs. An empty answer from it means that nothing is sent back.
 */
#include "passerelle/vxi11/portmap.h"

#include "passerelle/vxi11/rpc.h"
#include "passerelle/vxi11/xdr.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpSocket>

#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcPasserelle)

namespace portmap {

bool enregistrer(const QList<Programme> &programmes)
{
    for (const Programme &p : programmes) {
        // pmap_set fails when the program and version are already mapped to another port, for
        // example by a run that ended without retirer. The result of pmap_unset is ignored, as
        // having nothing to remove is the usual case.
        pmap_unset(p.numero, p.version);
        // Stops at the first failure; the programs before it stay registered until retirer is
        // called.
        if (!pmap_set(p.numero, p.version, IPPROTO_TCP, p.port))
            return false;
    }
    return true;
}

void retirer(const QList<Programme> &programmes)
{
    for (const Programme &p : programmes)
        pmap_unset(p.numero, p.version);
}

// Tests only that a TCP connection is accepted, not that RPC is spoken there. Blocks for up to 500
// ms.
bool present()
{
    QTcpSocket essai;
    essai.connectToHost(QHostAddress::LocalHost, 111);
    return essai.waitForConnected(500);
}

} // namespace portmap

namespace {

constexpr quint32 k_portmapper = 100000;
// Bounds both a record over TCP and a datagram over UDP.
constexpr quint32 k_enregistrementMax = 4096;
constexpr quint32 k_texteMax = 256;

} // namespace

PortMapper::PortMapper(QList<portmap::Programme> programmes, QObject *parent)
    : QObject(parent)
    , m_programmes(std::move(programmes))
{
    connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so all of them are taken.
        while (QTcpSocket *socket = m_tcp.nextPendingConnection()) {
            // TCP may split a record or join several, so each connection has its own assembler.
            // The lambda holds it, and it goes away with the socket.
            auto enregistrements = std::make_shared<Enregistrements>(k_enregistrementMax);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, enregistrements] {
                for (const QByteArray &appel : enregistrements->ajouter(socket->readAll())) {
                    const QByteArray reponse = repondre(appel, socket->localAddress());
                    if (!reponse.isEmpty())
                        socket->write(Enregistrements::encadrer(reponse));
                }
                // Once the assembler reports an error, the connection is dropped rather than
                // searched for the next record.
                if (enregistrements->erreur())
                    socket->abort();
            });
        }
    });
    // A datagram is one whole record, so the record marking used over TCP is neither expected nor
    // added.
    connect(&m_udp, &QUdpSocket::readyRead, this, [this] {
        while (m_udp.hasPendingDatagrams()) {
            const QNetworkDatagram d = m_udp.receiveDatagram(k_enregistrementMax);
            const QByteArray reponse = repondre(d.data(), d.destinationAddress());
            if (!reponse.isEmpty())
                m_udp.writeDatagram(d.makeReply(reponse));
        }
    });
}

std::optional<QString> PortMapper::demarrer(const QHostAddress &adresse, quint16 port)
{
    if (!m_tcp.listen(adresse, port))
        return m_tcp.errorString();
    // UDP takes the port that TCP really got. With port 0 the system picks one, and both must
    // agree for port() to hold for either.
    if (!m_udp.bind(adresse, m_tcp.serverPort()))
        return m_udp.errorString();
    // A socket bound to one address never sees a broadcast: one more on that
    // network's broadcast address takes them.
    if (adresse.protocol() == QAbstractSocket::IPv4Protocol && !adresse.isLoopback() &&
        adresse != QHostAddress::AnyIPv4) {
        for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry &e : i.addressEntries()) {
                // Only the interface entry that carries the address itself gives the broadcast
                // address. A failure there is logged and does not make demarrer fail.
                if (e.ip().isEqual(adresse) && !e.broadcast().isNull())
                    ecouterDiffusion(e.broadcast(), adresse);
            }
        }
    }
    return std::nullopt;
}

// The answer leaves from the address itself, which the client then calls.
void PortMapper::ecouterDiffusion(const QHostAddress &diffusion, const QHostAddress &adresse)
{
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(diffusion, m_tcp.serverPort(), QUdpSocket::ShareAddress)) {
        qCWarning(lcPasserelle).noquote() << "port mapper : diffusions de" << diffusion.toString()
                                          << "non reçues :" << socket->errorString();
        return;
    }
    // The plain pointer stays valid when the unique_ptr moves into m_diffusions, since the socket
    // itself does not move.
    QUdpSocket *s = socket.get();
    connect(s, &QUdpSocket::readyRead, this, [this, s, adresse] {
        while (s->hasPendingDatagrams()) {
            const QNetworkDatagram d = s->receiveDatagram(k_enregistrementMax);
            // The address served is passed rather than the datagram's destination, which is the
            // broadcast address: GETADDR would otherwise give that to the client.
            const QByteArray reponse = repondre(d.data(), adresse);
            if (!reponse.isEmpty())
                m_udp.writeDatagram(reponse, d.senderAddress(), quint16(d.senderPort()));
        }
    });
    m_diffusions.push_back(std::move(socket));
}

// Checks the program, then the version, then the procedure, so a refusal names the first thing
// that does not fit. A record that is not a readable call gets no answer.
QByteArray PortMapper::repondre(const QByteArray &enregistrement, const QHostAddress &local) const
{
    rpc::Appel appel;
    if (rpc::lireAppel(enregistrement, appel) != rpc::Lecture::Appel)
        return {};
    if (appel.programme != k_portmapper)
        return rpc::refus(appel.xid, rpc::Etat::ProgrammeAbsent);
    if (appel.version < 2 || appel.version > 4)
        return rpc::refus(appel.xid, rpc::Etat::VersionAbsente, 2);
    // Procedure 0 is the RPC null call, with which clients test that a program is there. It
    // succeeds with empty results.
    if (appel.procedure == 0)
        return rpc::reponse(appel.xid, {});
    xdr::Lecteur l(appel.arguments);
    xdr::Ecrivain e;
    const auto trouver = [&](quint32 numero, quint32 version) -> const portmap::Programme * {
        for (const portmap::Programme &p : m_programmes) {
            if (p.numero == numero && p.version == version)
                return &p;
        }
        return nullptr;
    };
    if (appel.version == 2 && appel.procedure == 3) { // GETPORT
        const quint32 numero = l.u32();
        const quint32 version = l.u32();
        const quint32 protocole = l.u32();
        // The port field of the request has no use here, but it has to be read for ok() to cover
        // the whole argument.
        l.u32();
        if (!l.ok())
            return rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles);
        const auto *p = trouver(numero, version);
        // Port 0 tells the client that the program is not registered. A request for UDP gets it
        // too, since the programs are served over TCP.
        e.u32(p && protocole == IPPROTO_TCP ? p->port : 0);
        return rpc::reponse(appel.xid, e.octets());
    }
    // An XDR list: true before each entry, false at the end. Two programs give 2 x 5 + 1 = 11
    // words, or 44 bytes.
    if (appel.version == 2 && appel.procedure == 4) { // DUMP
        for (const portmap::Programme &p : m_programmes) {
            e.booleen(true);
            e.u32(p.numero);
            e.u32(p.version);
            e.u32(IPPROTO_TCP);
            e.u32(p.port);
        }
        e.booleen(false);
        return rpc::reponse(appel.xid, e.octets());
    }
    if (appel.version >= 3 && appel.procedure == 3) { // GETADDR
        const quint32 numero = l.u32();
        const quint32 version = l.u32();
        const QByteArray netid = l.opaque(k_texteMax);
        // The client's address and owner strings are read only to check that the arguments are
        // whole.
        l.opaque(k_texteMax);
        l.opaque(k_texteMax);
        if (!l.ok())
            return rpc::refus(appel.xid, rpc::Etat::ArgumentsIllisibles);
        const auto *p = trouver(numero, version);
        QByteArray adresse;
        bool ipv4 = false;
        const quint32 v4 = local.toIPv4Address(&ipv4);
        // An empty string is the answer for an unknown program, another transport or a local
        // address without an IPv4 form. The port is split into two bytes: 50000 gives 195 and 80,
        // as 195 x 256 + 80 = 50000.
        if (p && netid.startsWith("tcp") && ipv4) {
            // The universal address: h1.h2.h3.h4.p1.p2.
            adresse = QByteArray::number(v4 >> 24) + '.' + QByteArray::number((v4 >> 16) & 0xff) +
                      '.' + QByteArray::number((v4 >> 8) & 0xff) + '.' +
                      QByteArray::number(v4 & 0xff) + '.' + QByteArray::number(p->port >> 8) + '.' +
                      QByteArray::number(p->port & 0xff);
        }
        e.opaque(adresse);
        return rpc::reponse(appel.xid, e.octets());
    }
    return rpc::refus(appel.xid, rpc::Etat::ProcedureAbsente);
}
