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
// points of k_octetsParPoint bytes, allocated whole at construction. Each
// point holds its time, value, duration, status and its text in a field of
// its own, whole up to k_texteEnLigne bytes: the raw reply; a longer one
// keeps its first bytes and its length ("…" then the length when read back).
// Error texts go whole to a small table (k_textesMax distinct, k_texteMax
// bytes each), so a failure repeated all day keeps its whole text; a failure
// whose text is not there has it in its own field instead of its raw reply
// (the gateway's failures have none). A point never changes once in the
// ring. So a series holds at most k_capacite points of k_octetsParPoint
// bytes, plus the table: the bound does not move with time.
class AnneauReleves
{
public:
    // 24 h of one reading a second.
    static constexpr std::size_t k_capacite = 86'400;
    static constexpr std::size_t k_textesMax = 32; // distinct error texts kept whole
    static constexpr qsizetype k_texteMax = 200;   // bytes of one error text in the table
    static constexpr std::size_t k_octetsParPoint = 64;
    // What is left of a point for its text.
    static constexpr std::size_t k_texteEnLigne = k_octetsParPoint - 27;

    struct Point
    {
        qint64 instant_ms = 0; // ms since the epoch, UTC
        double valeur = 0;     // NaN when the reply was not a number
        float duree_ms = 0;
        std::uint32_t longueur = 0; // the whole text's length in bytes
        std::uint8_t erreur = 0;  // 0: succeeded; else 1 + its text's index, k_horsTable: not there
        std::uint8_t gardes = 0;  // bytes of the text kept in `texte`
        bool texteErreur = false; // `texte` is the error text (UTF-8), not the raw reply
        char texte[k_texteEnLigne] = {};
    };
    static_assert(sizeof(Point) == k_octetsParPoint);
    static constexpr std::uint8_t k_horsTable = 255;

    explicit AnneauReleves(std::size_t capacite = k_capacite);

    void ajouter(const Mesure &m);
    std::size_t taille() const { return m_taille; }
    std::size_t capacite() const { return m_points.size(); }
    // The memory the ring holds, whatever it holds.
    std::size_t octets() const;

    // The points from the oldest, those from `depuis_ms` on when given.
    void parcourir(const std::function<void(const Point &)> &faire,
                   std::optional<qint64> depuis_ms = std::nullopt) const;
    // A point back as a reading of `question` to `adresse`: its raw reply
    // and error text as kept.
    Mesure mesure(const Point &p, int adresse, const QByteArray &question) const;
    // The last point as such a reading; nothing when the ring is empty.
    std::optional<Mesure> derniere(int adresse, const QByteArray &question) const;
    QString erreur(const Point &p) const;

private:
    std::uint8_t indexErreur(const QString &texte);

    std::vector<Point> m_points;
    std::size_t m_debut = 0;
    std::size_t m_taille = 0;
    QStringList m_textes;
};
