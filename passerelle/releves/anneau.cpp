/*
 * Keeps the latest readings in a ring of fixed-size points, the oldest giving way when it is full.
 * ajouter() packs a Mesure into a Point, with the head of its reply inline and its error as an
 * index into the shared table m_textes. mesure() unpacks it, with the address and question
 * supplied by the caller because points do not hold them.
 */
#include "passerelle/releves/anneau.h"

#include "link/texte.h"
#include "releve/releve.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The bytes of `texte` that fit in `place`, not cutting a UTF-8 character
// when `utf8`.
std::size_t aGarder(const QByteArray &texte, std::size_t place, bool utf8)
{
    std::size_t n = std::min<std::size_t>(std::size_t(texte.size()), place);
    if (utf8 && n < std::size_t(texte.size())) {
        // Looks at the first byte left out: while it continues a character, the cut moves back.
        // "é" (C3 A9) with room for 1 byte keeps 0.
        while (n > 0 && (static_cast<unsigned char>(texte[qsizetype(n)]) & 0xC0) == 0x80)
            --n;
    }
    return n;
}

QString suiteCoupee(std::uint32_t longueur)
{
    return QStringLiteral("… (%1 octets)").arg(longueur);
}

} // namespace

AnneauReleves::AnneauReleves(std::size_t capacite)
    : m_points(std::max<std::size_t>(1, capacite))
{
}

std::size_t AnneauReleves::octets() const
{
    std::size_t texte = 0;
    for (const QString &t : m_textes)
        texte += std::size_t(t.size()) * sizeof(QChar);
    return m_points.size() * sizeof(Point) + texte;
}

void AnneauReleves::ajouter(const Mesure &m)
{
    Point p;
    p.instant_ms = m.instant.toMSecsSinceEpoch();
    // NaN marks a missing value; mesure() turns it back into an empty one.
    p.valeur = m.valeur.value_or(std::numeric_limits<double>::quiet_NaN());
    p.duree_ms = float(m.duree_ms);
    p.erreur = m.ok() ? 0 : indexErreur(m.erreur);
    // The raw reply, or a failure's text when the table has no room for it.
    p.texteErreur = p.erreur == k_horsTable;
    const QByteArray texte = p.texteErreur ? m.erreur.toUtf8() : m.brute;
    p.longueur = std::uint32_t(std::min<qsizetype>(texte.size(), UINT32_MAX));
    p.gardes = std::uint8_t(aGarder(texte, k_texteEnLigne, p.texteErreur));
    std::memcpy(p.texte, texte.constData(), p.gardes);
    // With 5 places, all filled, and m_debut at 3, fin is 8 % 5 = 3: the oldest point is
    // overwritten, and m_debut moves to 4.
    const std::size_t fin = (m_debut + m_taille) % m_points.size();
    m_points[fin] = p;
    if (m_taille < m_points.size())
        ++m_taille;
    else
        m_debut = (m_debut + 1) % m_points.size();
}

std::uint8_t AnneauReleves::indexErreur(const QString &texte)
{
    if (texte.toUtf8().size() > k_texteMax)
        return k_horsTable;
    qsizetype i = m_textes.indexOf(texte);
    if (i < 0) {
        // Reached only for a new text, so known errors keep their index even when the table is
        // full.
        if (std::size_t(m_textes.size()) >= k_textesMax)
            return k_horsTable;
        m_textes.append(texte);
        i = m_textes.size() - 1;
    }
    // Shifted by one because 0 means no error.
    return std::uint8_t(i + 1);
}

QString AnneauReleves::erreur(const Point &p) const
{
    if (p.erreur == 0)
        return {};
    if (p.erreur != k_horsTable && p.erreur <= m_textes.size())
        return m_textes.at(p.erreur - 1);
    if (!p.texteErreur)
        return QStringLiteral("échec (texte non gardé)");
    QString texte = QString::fromUtf8(p.texte, p.gardes);
    if (p.longueur > p.gardes)
        texte += suiteCoupee(p.longueur);
    return texte;
}

void AnneauReleves::parcourir(const std::function<void(const Point &)> &faire,
                              std::optional<qint64> depuis_ms) const
{
    for (std::size_t i = 0; i < m_taille; ++i) {
        const Point &p = m_points[(m_debut + i) % m_points.size()];
        // Every point is tested, so the times need not be in order.
        if (!depuis_ms || p.instant_ms >= *depuis_ms)
            faire(p);
    }
}

Mesure AnneauReleves::mesure(const Point &p, int adresse, const QByteArray &question) const
{
    Mesure m;
    m.instant = QDateTime::fromMSecsSinceEpoch(p.instant_ms, Qt::UTC);
    m.adresse = adresse;
    m.question = question;
    if (!std::isnan(p.valeur))
        m.valeur = p.valeur;
    m.duree_ms = p.duree_ms;
    m.erreur = erreur(p);
    // When the place was used for an error's text, the raw reply was not kept and brute stays
    // empty.
    if (!p.texteErreur) {
        m.brute = QByteArray(p.texte, p.gardes);
        if (p.longueur > p.gardes)
            m.brute += versOctets(suiteCoupee(p.longueur));
    }
    return m;
}

std::optional<Mesure> AnneauReleves::derniere(int adresse, const QByteArray &question) const
{
    if (m_taille == 0)
        return std::nullopt;
    // The newest point is just before the next free place: m_debut 3 with 5 points in 5 places
    // gives 7 % 5 = 2.
    return mesure(m_points[(m_debut + m_taille - 1) % m_points.size()], adresse, question);
}
