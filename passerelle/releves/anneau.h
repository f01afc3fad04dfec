#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct Mesure;

// The last readings of one series in a fixed amount of memory: a ring of
// compact points (time, value, duration, status), allocated whole at
// construction. The raw reply is kept for the last reading only; error
// texts go to a small table of their own, bounded too (beyond it a reading
// keeps "failed" without its text). So a series holds at most
// k_capacite points in k_octetsParPoint bytes each, plus the table: the
// bound does not move with time.
class AnneauReleves
{
public:
    // 24 h of one reading a second.
    static constexpr std::size_t k_capacite = 86'400;
    static constexpr std::size_t k_textesMax = 32; // distinct error texts kept
    static constexpr qsizetype k_texteMax = 200;   // bytes of one error text
    static constexpr qsizetype k_bruteMax = 4096;  // bytes of the last raw reply

    struct Point
    {
        qint64 instant_ms = 0; // ms since the epoch, UTC
        double valeur = 0;     // NaN when the reply was not a number
        float duree_ms = 0;
        std::uint8_t erreur = 0; // 0: succeeded; else 1 + its text's index, 255: text not kept
    };
    static constexpr std::size_t k_octetsParPoint = sizeof(Point);

    explicit AnneauReleves(std::size_t capacite = k_capacite);

    void ajouter(const Mesure &m);
    std::size_t taille() const { return m_taille; }
    std::size_t capacite() const { return m_points.size(); }
    // The memory the ring holds, whatever it holds.
    std::size_t octets() const;

    // The points from the oldest, those from `depuis_ms` on when given.
    void parcourir(const std::function<void(const Point &)> &faire,
                   std::optional<qint64> depuis_ms = std::nullopt) const;
    // A point back as a reading of `question` to `adresse`; the raw reply
    // only for the last one.
    Mesure mesure(const Point &p, int adresse, const QByteArray &question) const;
    QString erreur(const Point &p) const;

private:
    std::uint8_t indexErreur(const QString &texte);

    std::vector<Point> m_points;
    std::size_t m_debut = 0;
    std::size_t m_taille = 0;
    QStringList m_textes;
    QByteArray m_derniereBrute;
    qint64 m_dernierInstant = -1;
};
