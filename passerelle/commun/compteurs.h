#pragma once

#include <QString>

#include <map>

// The gateway's own counts, as /metrics shows them: what each face's
// listeners refused and hold, the service requests seen. Kept by name and
// label (a face: the first word of a listener's or a refusal's name).
// Thread-safe; never blocks beyond a short lock.
namespace compteurs {

enum class Genre {
    Refus,     // a connection or request refused by the bounds, by face
    Connexion, // connections open now, by face (a gauge)
    Srq,       // service requests an instrument made, by address
};

// Adds n (may be negative for a gauge) to the count of `genre` and `etiquette`.
void ajouter(Genre genre, const QString &etiquette, qint64 n = 1);

// Every count of `genre`, by label.
std::map<QString, qint64> lire(Genre genre);

// The face a name belongs to: its first word ("socket 5025" is "socket").
QString face(const QString &nom);

} // namespace compteurs
