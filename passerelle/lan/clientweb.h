#pragma once

#include <QPointer>
#include <QString>
#include <QWebSocket>

// A page open on the web face, by its WebSocket.
struct ClientWeb
{
    QPointer<QWebSocket> socket;
    QString hote; // the host the page was reached by, for the VISA strings
    QString nom;
    QString adresse;      // the client's address, for its rate
    bool enCours = false; // an action of this page waits or runs
};
