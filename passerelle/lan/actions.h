#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class SessionCarte;
struct Attente;
struct Lecture;

// Who holds the lock that keeps a network face from instrument N, as a text
// naming the holder; nothing when it is free. Never blocks.
using TitulaireVerrou = std::function<std::optional<QString>(int adresse)>;

// The instrument exchanges the LAN faces make, one helper each. The caller
// holds the exchange guard (an Echange::Jeton) across the calls of one
// action, so that a query's write and its read are never split.
namespace actions {

// What one instrument action came to: the reply when there is one, else the
// failure in one French sentence.
struct Reponse
{
    bool ok = true;
    QString erreur;     // when !ok
    QByteArray message; // a reply as a network client gets it (Lecture::message())
    bool lu = false;    // a reply was read
};

// "output(" of `texte` to `adresse`, after the text check every face makes;
// the board's verdict stays owed to the session. Blocks only for the write.
Reponse envoyer(SessionCarte &session, int adresse, const QByteArray &texte);

// "enter(": the instrument's reply. Blocks, processing events, within the
// attente and the board's own bounds.
Reponse lire(SessionCarte &session, int adresse, const Attente &attente);

// envoyer() then lire() when the write went out.
Reponse interroger(SessionCarte &session, int adresse, const QByteArray &texte,
                   const Attente &attente);

// The status byte, as the board gives it ("$41") in message. Blocks as
// lire().
Reponse octetEtat(SessionCarte &session, int adresse, const Attente &attente);

} // namespace actions
