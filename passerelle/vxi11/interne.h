#pragma once

// What the VXI-11 server's files share: a connection's and a link's state,
// the bounds, and the small helpers that turn outcomes into VXI-11 codes.

#include "passerelle/vxi11/serveur.h"

#include "carte/entree.h"
#include "carte/pilote.h"

#include <QDeadlineTimer>

namespace vxi11::interne {

// Beyond these, create_link is refused: every link costs memory. One
// connection never holds more than its share, so that a client that leaks
// links cannot keep the others out.
inline constexpr std::size_t k_liensMax = 1024;
inline constexpr std::size_t k_liensParConnexion = 64;
// A refusal is said at most this often; the others are counted.
inline constexpr qint64 k_refusTaisus_ms = 1000;
// What is taken from a client's socket at a time, and the most the socket
// itself holds unread: a client is never read ahead of its replies.
inline constexpr qint64 k_lectureMax = 64 * 1024;
// A client not read for its unsent replies is closed when it has taken none
// of them for its io_timeout and this.
inline constexpr qint64 k_margeBloque_ms = 5000;
// The longest a client's time-out is taken at.
inline constexpr quint32 k_jour_ms = 24U * 3600U * 1000U;
// Calls held behind the exchange guard or a lock, all clients together.
inline constexpr std::size_t k_fileMax = 512;
// A reply longer than this is journaled by its size.
inline constexpr qsizetype k_journalMax = 256;

// The results of a failed operation, in the layout its procedure returns.
QByteArray erreurPour(quint32 procedure, qint32 code);
QString nomProcedure(quint32 procedure);
qint32 codeDe(Issue issue);
QString adresseDe(const QTcpSocket &socket);

} // namespace vxi11::interne

struct ServeurVxi11::Connexion
{
    QPointer<QTcpSocket> socket;
    Enregistrements enregistrements{vxi11::k_enregistrementMax};
    bool abandon = false;
    QString nom;
    QHostAddress hote;
    QPointer<QTcpSocket> interruption;
    QElapsedTimer actif; // since the last byte either way
    bool enReception = false;
    bool suspendue = false; // not read until its replies drain
    bool fermee = false;
    quint32 ioTimeout = 0; // the longest its calls gave
    QTimer bloque;         // ends a suspended client that takes nothing
};

struct ServeurVxi11::Lien
{
    qint32 lid = 0;
    QPointer<QTcpSocket> socket;
    QString client;
    QHostAddress hote; // the client's, whose abort channel may abort it
    QByteArray nom;
    Cible cible;
    QByteArray ecriture;        // a message whose END has not come yet
    QDeadlineTimer finEcriture; // when that start is given up
    QByteArray lecture;         // what is left of the last reply
    bool srq = false;
    int abonnementSrq = 0; // its subscription to the SRQ watch, 0 when none
    QByteArray poignee;
    int enFile = 0;       // operations queued behind the exchange guard
    bool abandon = false; // an abort came for a queued operation
    bool detruit = false;
};
