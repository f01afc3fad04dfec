#pragma once

// What the server's two source files share: a connection and a session.
#include "passerelle/hislip/serveur.h"

#include <QHostAddress>
#include <QTcpSocket>

struct ServeurHislip::Canal
{
    enum class Role { Neuf, Synchrone, Asynchrone };
    QPointer<QTcpSocket> socket;
    hislip::Lecteur lecteur{ServeurHislip::k_messageMax - hislip::k_tailleEntete};
    Role role = Role::Neuf;
    quint16 session = 0;
    QHostAddress hote;
    // Reading under way: an exchange inside may run events, the socket's
    // close among them; its deletion then waits for the reading's end.
    int lectures = 0;
    bool aDetruire = false;
};

struct ServeurHislip::Session
{
    quint16 id = 0;
    Cible cible;
    QByteArray sousAdresse;
    QString client;
    Titulaire titulaire;
    QPointer<QTcpSocket> synchrone;
    QPointer<QTcpSocket> asynchrone;
    quint64 maxClient = ServeurHislip::k_reponseMax; // the largest message the client takes
    QByteArray entree;                               // the message's Data so far
    bool tropLong = false;                           // the message outgrew the board's command
    bool efface = false; // between AsyncDeviceClear and DeviceClearComplete
    int srq = 0;         // the SRQ watch subscription
    bool finie = false;
    // A reply sent whole (DataEnd) that the client has not said it took
    // (RMT-delivered): MAV in the status byte; in synchronized mode, a new
    // message interrupts it.
    bool nonLue = false;
    quint32 idNonLue = 0;
};
