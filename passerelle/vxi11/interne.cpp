/*
 * Turns outcomes into what the VXI-11 server sends and journals: result codes, failure replies,
 * and readable names for procedures and clients. codeDe maps an Issue to a protocol code, and
 * erreurPour wraps such a code in the result layout of the procedure that was called. The
 * functions keep no state of their own.
 */
#include "passerelle/vxi11/interne.h"

namespace vxi11::interne {

// The results of a failed operation, in the layout its procedure returns.
QByteArray erreurPour(quint32 procedure, qint32 code)
{
    // A client decodes the results by the procedure it called: a bare code in answer to
    // device_read would leave it short of the reason and the data. The fields after the code go
    // out as zero or empty.
    switch (procedure) {
    case vxi11::DeviceWrite:
        return vxi11::write(code, 0);
    case vxi11::DeviceRead:
        return vxi11::read(code, 0, {});
    case vxi11::DeviceReadstb:
        return vxi11::readstb(code, 0);
    case vxi11::DeviceDocmd:
        return vxi11::docmd(code, {});
    case vxi11::CreateLink:
        return vxi11::createLink(code, 0, 0, 0);
    default:
        return vxi11::erreur(code);
    }
}

QString nomProcedure(quint32 procedure)
{
    switch (procedure) {
    case vxi11::CreateLink:
        return QStringLiteral("create_link");
    case vxi11::DeviceWrite:
        return QStringLiteral("device_write");
    case vxi11::DeviceRead:
        return QStringLiteral("device_read");
    case vxi11::DeviceReadstb:
        return QStringLiteral("device_readstb");
    case vxi11::DeviceTrigger:
        return QStringLiteral("device_trigger");
    case vxi11::DeviceClear:
        return QStringLiteral("device_clear");
    case vxi11::DeviceRemote:
        return QStringLiteral("device_remote");
    case vxi11::DeviceLocal:
        return QStringLiteral("device_local");
    case vxi11::DeviceLock:
        return QStringLiteral("device_lock");
    case vxi11::DeviceUnlock:
        return QStringLiteral("device_unlock");
    case vxi11::DeviceEnableSrq:
        return QStringLiteral("device_enable_srq");
    case vxi11::DeviceDocmd:
        return QStringLiteral("device_docmd");
    case vxi11::DestroyLink:
        return QStringLiteral("destroy_link");
    case vxi11::CreateIntrChan:
        return QStringLiteral("create_intr_chan");
    case vxi11::DestroyIntrChan:
        return QStringLiteral("destroy_intr_chan");
    // An unlisted number still gives a readable line: 99 becomes "procédure 99".
    default:
        return QStringLiteral("procédure %1").arg(procedure);
    }
}

qint32 codeDe(Issue issue)
{
    switch (issue) {
    case Issue::Ok:
        return vxi11::Aucune;
    case Issue::Err4:
    case Issue::SansReponse:
        return vxi11::DelaiEntreesSorties;
    case Issue::Abandon:
        return vxi11::Abandon;
    // An issue without a case of its own is reported as an I/O error, so it cannot pass for a
    // success.
    default:
        return vxi11::EntreesSorties;
    }
}

// peerAddress is null once the socket is disconnected, so this has to be called while the
// connection is up.
QString adresseDe(const QTcpSocket &socket)
{
    return socket.peerAddress().toString() + u':' + QString::number(socket.peerPort());
}

} // namespace vxi11::interne
