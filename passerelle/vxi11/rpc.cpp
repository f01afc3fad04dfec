/*
 * Reads and builds the fixed part of RPC messages with the xdr reader and writer. Argument and
 * result bytes pass through untouched: lireAppel cuts them off behind the header, and the builders
 * append bytes that are already encoded. The functions share no state, so a reply is tied to its
 * call only by the xid the caller hands back.
 */
#include "passerelle/vxi11/rpc.h"

#include "passerelle/vxi11/xdr.h"

namespace rpc {

namespace {

constexpr quint32 k_appel = 0;
constexpr quint32 k_reponse = 1;
constexpr quint32 k_acceptee = 0;
constexpr quint32 k_refusee = 1;
constexpr quint32 k_versionRpc = 2;

void verificateurVide(xdr::Ecrivain &e)
{
    e.u32(0); // AUTH_NONE
    e.opaque({});
}

xdr::Ecrivain entete(quint32 xid, quint32 etat)
{
    xdr::Ecrivain e;
    e.u32(xid);
    e.u32(k_reponse);
    e.u32(etat);
    return e;
}

} // namespace

Lecture lireAppel(const QByteArray &enregistrement, Appel &appel)
{
    xdr::Lecteur l(enregistrement);
    appel.xid = l.u32();
    const quint32 type = l.u32();
    // Without both words there is no xid to answer to, so the record counts as unreadable.
    if (!l.ok())
        return Lecture::Illisible;
    if (type != k_appel)
        return Lecture::PasUnAppel;
    const quint32 version = l.u32();
    // The version is judged before the fields that follow it. A failed read falls through to the
    // last check, since the reader stays failed.
    if (l.ok() && version != k_versionRpc)
        return Lecture::VersionRpc;
    appel.programme = l.u32();
    appel.version = l.u32();
    appel.procedure = l.u32();
    for (int i = 0; i < 2; ++i) { // credentials, then verifier
        l.u32();
        l.opaque(k_authMax);
    }
    if (!l.ok())
        return Lecture::Illisible;
    // With two empty authentication bodies the header takes 24 + 8 + 8 = 40 bytes, so the
    // arguments start at byte 40.
    appel.arguments = enregistrement.mid(l.position());
    return Lecture::Appel;
}

QByteArray reponse(quint32 xid, const QByteArray &resultats)
{
    xdr::Ecrivain e = entete(xid, k_acceptee);
    verificateurVide(e);
    e.u32(quint32(Etat::Succes));
    return e.octets() + resultats;
}

QByteArray refus(quint32 xid, Etat etat, quint32 version)
{
    xdr::Ecrivain e = entete(xid, k_acceptee);
    verificateurVide(e);
    e.u32(quint32(etat));
    // This state alone carries a body, the lowest and highest version served, here equal.
    if (etat == Etat::VersionAbsente) {
        e.u32(version);
        e.u32(version);
    }
    return e.octets();
}

QByteArray versionRpcRefusee(quint32 xid)
{
    xdr::Ecrivain e = entete(xid, k_refusee);
    e.u32(0); // RPC_MISMATCH
    e.u32(k_versionRpc);
    e.u32(k_versionRpc);
    return e.octets();
}

QByteArray appel(quint32 xid, quint32 programme, quint32 version, quint32 procedure,
                 const QByteArray &arguments)
{
    xdr::Ecrivain e;
    e.u32(xid);
    e.u32(k_appel);
    e.u32(k_versionRpc);
    e.u32(programme);
    e.u32(version);
    e.u32(procedure);
    verificateurVide(e);
    verificateurVide(e);
    return e.octets() + arguments;
}

} // namespace rpc
