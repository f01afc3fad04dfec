#pragma once

#include <QByteArray>

#include <optional>

// ONC RPC version 2 messages: the call's header and the replies.
namespace rpc {

// Accepted-reply states.
enum class Etat : quint32 {
    Succes = 0,
    ProgrammeAbsent = 1,
    VersionAbsente = 2,
    ProcedureAbsente = 3,
    ArgumentsIllisibles = 4, // GARBAGE_ARGS
    ErreurSysteme = 5,
};

// The authentication bodies are bounded at this length.
inline constexpr quint32 k_authMax = 400;

struct Appel
{
    quint32 xid = 0;
    quint32 programme = 0;
    quint32 version = 0;
    quint32 procedure = 0;
    QByteArray arguments; // the bytes after the header, XDR-encoded
};

// How a record read as a call.
enum class Lecture {
    Appel,      // a sound call header
    VersionRpc, // a call of another RPC version: deny it
    PasUnAppel, // a reply or something else: ignore it
    Illisible,  // too short even for its header: ignore it
};

// Reads a record's call header. Never raises; the xid is filled whenever
// the record holds one.
Lecture lireAppel(const QByteArray &enregistrement, Appel &appel);

// An accepted reply with its results (already XDR-encoded).
QByteArray reponse(quint32 xid, const QByteArray &resultats);
// An accepted reply with an error state and no results; for VersionAbsente
// the supported range is the one version given.
QByteArray refus(quint32 xid, Etat etat, quint32 version = 0);
// A denied reply: the RPC version is not 2.
QByteArray versionRpcRefusee(quint32 xid);

// A call record, for clients (the interrupt channel, tests).
QByteArray appel(quint32 xid, quint32 programme, quint32 version, quint32 procedure,
                 const QByteArray &arguments);

} // namespace rpc
