#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The high-speed LAN instrument protocol (HiSLIP) as bytes: the 16-byte
// header, the message types and their codes, and an incremental reader that
// takes a TCP stream in any pieces. Nothing here touches a socket.
namespace hislip {

inline constexpr quint16 k_portDefaut = 4880;
inline constexpr int k_tailleEntete = 16;
// Protocol 1.0: the version this gateway speaks, major in the high byte.
inline constexpr quint16 k_version = 0x0100;
// The first message id a client uses; each message adds 2.
inline constexpr quint32 k_premierId = 0xFFFFFF00;

enum class Type : quint8 {
    Initialize = 0,
    InitializeResponse = 1,
    FatalError = 2,
    Error = 3,
    AsyncLock = 4,
    AsyncLockResponse = 5,
    Data = 6,
    DataEnd = 7,
    DeviceClearComplete = 8,
    DeviceClearAcknowledge = 9,
    AsyncRemoteLocalControl = 10,
    AsyncRemoteLocalResponse = 11,
    Trigger = 12,
    Interrupted = 13,
    AsyncInterrupted = 14,
    AsyncMaximumMessageSize = 15,
    AsyncMaximumMessageSizeResponse = 16,
    AsyncInitialize = 17,
    AsyncInitializeResponse = 18,
    AsyncDeviceClear = 19,
    AsyncServiceRequest = 20,
    AsyncStatusQuery = 21,
    AsyncStatusResponse = 22,
    AsyncDeviceClearAcknowledge = 23,
    AsyncLockInfo = 24,
    AsyncLockInfoResponse = 25,
};
// The RMT-delivered bit of a Data, DataEnd or AsyncStatusQuery control code:
// the client took the whole reply to its message before.
inline constexpr quint8 k_rmtLivre = 0x01;
// Message available, bit 4 of the status byte.
inline constexpr quint8 k_mav = 0x10;

// The last type of protocol 1.0; 128 and above are the vendors'.
inline constexpr quint8 k_dernierType = 25;
inline constexpr quint8 k_premierTypeVendeur = 128;

// The control code of a FatalError: the connection is closed after it.
enum class Fatale : quint8 {
    NonIdentifiee = 0,
    EnteteMalFormee = 1,
    SansLesDeuxCanaux = 2,
    InitialisationInvalide = 3,
    TropDeClients = 4,
};

// The control code of an Error: the connection goes on.
enum class Erreur : quint8 {
    NonIdentifiee = 0,
    TypeInconnu = 1,
    CodeInconnu = 2,
    TypeVendeurInconnu = 3,
    MessageTropGrand = 4,
};

// AsyncLock's control code from the client, and AsyncLockResponse's.
inline constexpr quint8 k_verrouLiberer = 0;
inline constexpr quint8 k_verrouDemander = 1;
enum class IssueVerrou : quint8 {
    Echec = 0,         // not granted before the time-out
    Succes = 1,        // granted; released an exclusive lock
    SuccesPartage = 2, // released a shared lock
    ErreurVerrou = 3,  // a request that makes no sense in this state
};

// AsyncRemoteLocalControl's requests.
enum class DistanceLocal : quint8 {
    DesactiverDistance = 0,
    ActiverDistance = 1,
    DesactiverEtLocal = 2,
    ActiverEtDistance = 3,
    ActiverEtVerrouillerLocal = 4,
    ActiverDistanceVerrouLocal = 5,
    Local = 6,
};

struct Message
{
    Type type = Type::Error;
    quint8 controle = 0;
    quint32 parametre = 0;
    QByteArray charge;
};

// The message as it goes on the wire.
QByteArray coder(const Message &m);
QByteArray coder(Type type, quint8 controle, quint32 parametre, QByteArrayView charge = {});
inline QByteArray fatale(Fatale code, QByteArrayView texte)
{
    return coder(Type::FatalError, quint8(code), 0, texte);
}
inline QByteArray erreur(Erreur code, QByteArrayView texte)
{
    return coder(Type::Error, quint8(code), 0, texte);
}

// Whether a type is one this gateway knows (protocol 1.0, below 128).
bool typeConnu(quint8 type);

// Takes the bytes of one channel as they come and hands out whole messages.
// A payload over the bound is not kept: its header is handed out as
// TropGrand and its bytes are skipped as they come, so the stream stays in
// step. A header without the prologue ends the reading for good.
class Lecteur
{
public:
    explicit Lecteur(quint64 chargeMax)
        : m_chargeMax(chargeMax)
    {
    }

    enum class Issue {
        Rien,      // nothing whole yet
        Message,   // *m holds a message
        TropGrand, // *m holds a header whose payload is being skipped
        Prologue,  // no "HS" at the head of a header: the stream is lost
    };

    void ajouter(QByteArrayView octets);
    Issue suivant(Message *m);
    // Bytes held, the payloads being skipped not counted.
    qsizetype enAttente() const { return m_tampon.size(); }
    void setChargeMax(quint64 chargeMax) { m_chargeMax = chargeMax; }

private:
    quint64 m_chargeMax;
    QByteArray m_tampon;
    quint64 m_aSauter = 0;
    bool m_perdu = false;
};

// Initialize's parameter and payload.
struct Initialisation
{
    quint16 version = 0; // the client's, major in the high byte
    QByteArray vendeur;  // two characters
    QByteArray sousAdresse;
};
Initialisation lireInitialize(const Message &m);
// InitializeResponse's parameter: the version agreed on and the session id.
quint32 parametreReponse(quint16 versionClient, quint16 session);

// The instrument a sub-address names: "hislipN", N from 0 to 30, letters in
// any case. Nothing, with the reason in *raison, for any other text.
std::optional<int> lireSousAdresse(QByteArrayView sousAdresse, QString *raison);

// The 8-byte big-endian size of AsyncMaximumMessageSize and its response.
std::optional<quint64> lireTaille(QByteArrayView charge);
QByteArray ecrireTaille(quint64 taille);

} // namespace hislip
