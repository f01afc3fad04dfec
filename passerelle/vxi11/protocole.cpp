/*
 * Translates between the XDR bytes of the VXI-11 calls and the structures the server works with.
 * The readers take the fields in wire order without testing each one, then pass the result through
 * sain, which checks the reader once at the end. The builders write the result layouts, code
 * first, and intrSrq the argument of a callback.
 */
#include "passerelle/vxi11/protocole.h"

#include "passerelle/vxi11/xdr.h"

namespace vxi11 {

namespace {

// The result only when every read succeeded and nothing is left over.
template <typename T> std::optional<T> sain(const xdr::Lecteur &l, T valeur)
{
    if (!l.ok() || l.reste() != 0)
        return std::nullopt;
    return valeur;
}

} // namespace

// The device name is limited to k_nomMax bytes. A call for "inst0" takes 24 bytes: three words,
// the length, five letters and three of padding.
std::optional<ParametresLien> lireCreateLink(const QByteArray &arguments)
{
    xdr::Lecteur l(arguments);
    ParametresLien p;
    p.clientId = l.i32();
    p.lockDevice = l.booleen();
    p.lockTimeout = l.u32();
    p.device = l.opaque(k_nomMax);
    return sain(l, p);
}

std::optional<qint32> lireLien(const QByteArray &arguments)
{
    xdr::Lecteur l(arguments);
    const qint32 lid = l.i32();
    return sain(l, lid);
}

// Fills only the fields the procedure carries; the others keep the defaults of Operation.
std::optional<Operation> lireOperation(quint32 procedure, const QByteArray &arguments)
{
    xdr::Lecteur l(arguments);
    Operation p;
    p.lid = l.i32();
    switch (procedure) {
    case DeviceWrite:
        // The I/O time-out comes before the lock time-out here, and after it in the group from
        // device_readstb on. Both are 32-bit words, so a swapped order would decode without any
        // error.
        p.ioTimeout = l.u32();
        p.lockTimeout = l.u32();
        p.flags = l.i32();
        p.data = l.opaque(k_donneesMax);
        break;
    case DeviceRead:
        p.requestSize = l.u32();
        p.ioTimeout = l.u32();
        p.lockTimeout = l.u32();
        p.flags = l.i32();
        // A char travels as a 4-byte int.
        p.termChar = static_cast<quint8>(l.i32());
        break;
    case DeviceReadstb:
    case DeviceTrigger:
    case DeviceClear:
    case DeviceRemote:
    case DeviceLocal:
        p.flags = l.i32();
        p.lockTimeout = l.u32();
        p.ioTimeout = l.u32();
        break;
    case DeviceLock:
        p.flags = l.i32();
        p.lockTimeout = l.u32();
        break;
    // These carry only the lid, already read, so anything after it makes sain refuse the call.
    case DeviceUnlock:
    case DestroyLink:
    case DeviceAbort:
        break;
    case DeviceEnableSrq:
        p.enable = l.booleen();
        p.data = l.opaque(k_poigneeMax);
        break;
    case DeviceDocmd:
        p.flags = l.i32();
        p.ioTimeout = l.u32();
        p.lockTimeout = l.u32();
        p.cmd = l.i32();
        // Both fields are read only to reach the data behind them and are not kept.
        l.booleen(); // network_order
        l.i32();     // datasize
        p.data = l.opaque(k_donneesMax);
        break;
    // Covers unknown numbers as well as the calls that have a reader of their own, such as
    // create_link.
    default:
        return std::nullopt;
    }
    return sain(l, p);
}

std::optional<RemoteFunc> lireRemoteFunc(const QByteArray &arguments)
{
    xdr::Lecteur l(arguments);
    RemoteFunc f;
    f.hostAddr = l.u32();
    const quint32 port = l.u32();
    f.progNum = l.u32();
    f.progVers = l.u32();
    f.progFamily = l.i32();
    // The port travels as 32 bits. Without this test 65537 would be cut to port 1.
    if (port > 0xffff)
        return std::nullopt;
    f.hostPort = static_cast<quint16>(port);
    return sain(l, f);
}

QByteArray erreur(qint32 code)
{
    xdr::Ecrivain e;
    e.i32(code);
    return e.octets();
}

// XDR has no 16-bit integer, so the abort port goes out as a full word.
QByteArray createLink(qint32 code, qint32 lid, quint16 portAbandon, quint32 maxRecvSize)
{
    xdr::Ecrivain e;
    e.i32(code);
    e.i32(lid);
    e.u32(portAbandon);
    e.u32(maxRecvSize);
    return e.octets();
}

QByteArray write(qint32 code, quint32 taille)
{
    xdr::Ecrivain e;
    e.i32(code);
    e.u32(taille);
    return e.octets();
}

// The data carries its own length, so an empty array still writes a length of 0 and the layout
// stays complete.
QByteArray read(qint32 code, qint32 raison, const QByteArray &donnees)
{
    xdr::Ecrivain e;
    e.i32(code);
    e.i32(raison);
    e.opaque(donnees);
    return e.octets();
}

// The status byte is widened to a 32-bit word, as XDR has no single byte.
QByteArray readstb(qint32 code, quint8 stb)
{
    xdr::Ecrivain e;
    e.i32(code);
    e.u32(stb);
    return e.octets();
}

QByteArray docmd(qint32 code, const QByteArray &donnees)
{
    xdr::Ecrivain e;
    e.i32(code);
    e.opaque(donnees);
    return e.octets();
}

QByteArray intrSrq(const QByteArray &poignee)
{
    xdr::Ecrivain e;
    e.opaque(poignee);
    return e.octets();
}

} // namespace vxi11
