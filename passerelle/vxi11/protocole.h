#pragma once

#include <QByteArray>

#include <optional>

// The TCP/IP instrument protocol: program and procedure numbers, error
// codes, and the XDR layouts of the arguments and results this gateway uses.
namespace vxi11 {

inline constexpr quint32 k_coeur = 0x0607AF;
inline constexpr quint32 k_abandon = 0x0607B0;
inline constexpr quint32 k_interruption = 0x0607B1;
inline constexpr quint32 k_versionCoeur = 1;
inline constexpr quint32 k_versionAbandon = 1;
inline constexpr quint32 k_versionInterruption = 1;

enum Procedure : quint32 {
    Nulle = 0,
    DeviceAbort = 1,
    CreateLink = 10,
    DeviceWrite = 11,
    DeviceRead = 12,
    DeviceReadstb = 13,
    DeviceTrigger = 14,
    DeviceClear = 15,
    DeviceRemote = 16,
    DeviceLocal = 17,
    DeviceLock = 18,
    DeviceUnlock = 19,
    DeviceEnableSrq = 20,
    DeviceDocmd = 22,
    DestroyLink = 23,
    CreateIntrChan = 25,
    DestroyIntrChan = 26,
    DeviceIntrSrq = 30,
};

enum Erreur : qint32 {
    Aucune = 0,
    Syntaxe = 1,
    Inaccessible = 3,
    LienInvalide = 4,
    Parametre = 5,
    SansCanal = 6,
    NonPrise = 8,
    Ressources = 9,
    Verrouille = 11,
    SansVerrou = 12,
    DelaiEntreesSorties = 15,
    EntreesSorties = 17,
    AdresseInvalide = 21,
    Abandon = 23,
    CanalExistant = 29,
};

// Operation flags.
inline constexpr qint32 k_attendreVerrou = 1;
inline constexpr qint32 k_fin = 8;
inline constexpr qint32 k_caractereFin = 128;

// Read reasons.
inline constexpr qint32 k_raisonCompte = 1;
inline constexpr qint32 k_raisonCaractere = 2;
inline constexpr qint32 k_raisonFin = 4;

// docmd commands this board can carry.
inline constexpr qint32 k_docmdEnvoiCommande = 0x020000;
inline constexpr qint32 k_docmdIfc = 0x020010;
inline constexpr quint8 k_octetDcl = 0x14;

// Bounds on what a client may send.
inline constexpr quint32 k_nomMax = 64;        // a device name
inline constexpr quint32 k_poigneeMax = 40;    // an SRQ handle
inline constexpr quint32 k_donneesMax = 16384; // the data of one write, our maxRecvSize
inline constexpr quint32 k_enregistrementMax = k_donneesMax + 1024;

struct ParametresLien
{
    qint32 clientId = 0;
    bool lockDevice = false;
    quint32 lockTimeout = 0;
    QByteArray device;
};

// The fields common to the operations; the ones an operation lacks stay 0.
struct Operation
{
    qint32 lid = 0;
    quint32 ioTimeout = 0;
    quint32 lockTimeout = 0;
    qint32 flags = 0;
    QByteArray data;         // device_write, docmd's data_in, enable_srq's handle
    quint32 requestSize = 0; // device_read
    quint8 termChar = 0;     // device_read
    bool enable = false;     // device_enable_srq
    qint32 cmd = 0;          // device_docmd
};

struct RemoteFunc
{
    quint32 hostAddr = 0;
    quint16 hostPort = 0;
    quint32 progNum = 0;
    quint32 progVers = 0;
    qint32 progFamily = 0; // 0 TCP, 1 UDP
};

// Each returns nothing when the arguments are malformed or over a bound.
std::optional<ParametresLien> lireCreateLink(const QByteArray &arguments);
std::optional<Operation> lireOperation(quint32 procedure, const QByteArray &arguments);
std::optional<RemoteFunc> lireRemoteFunc(const QByteArray &arguments);
std::optional<qint32> lireLien(const QByteArray &arguments);

// Results.
QByteArray erreur(qint32 code);
QByteArray createLink(qint32 code, qint32 lid, quint16 portAbandon, quint32 maxRecvSize);
QByteArray write(qint32 code, quint32 taille);
QByteArray read(qint32 code, qint32 raison, const QByteArray &donnees);
QByteArray readstb(qint32 code, quint8 stb);
QByteArray docmd(qint32 code, const QByteArray &donnees);

// device_intr_srq's arguments: the handle.
QByteArray intrSrq(const QByteArray &poignee);

} // namespace vxi11
