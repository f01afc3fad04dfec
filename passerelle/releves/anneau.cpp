#include "passerelle/releves/anneau.h"

#include "releve/releve.h"

#include <QDateTime>

#include <cmath>
#include <limits>

AnneauReleves::AnneauReleves(std::size_t capacite)
    : m_points(std::max<std::size_t>(1, capacite))
{
}

std::size_t AnneauReleves::octets() const
{
    std::size_t texte = 0;
    for (const QString &t : m_textes)
        texte += std::size_t(t.size()) * sizeof(QChar);
    return m_points.size() * sizeof(Point) + texte + std::size_t(m_derniereBrute.capacity());
}

void AnneauReleves::ajouter(const Mesure &m)
{
    Point p;
    p.instant_ms = m.instant.toMSecsSinceEpoch();
    p.valeur = m.valeur.value_or(std::numeric_limits<double>::quiet_NaN());
    p.duree_ms = float(m.duree_ms);
    p.erreur = m.ok() ? 0 : indexErreur(m.erreur);
    const std::size_t fin = (m_debut + m_taille) % m_points.size();
    m_points[fin] = p;
    if (m_taille < m_points.size())
        ++m_taille;
    else
        m_debut = (m_debut + 1) % m_points.size();
    m_derniereBrute = m.brute.left(k_bruteMax);
    m_dernierInstant = p.instant_ms;
}

std::uint8_t AnneauReleves::indexErreur(const QString &texte)
{
    const QString t = texte.left(k_texteMax);
    qsizetype i = m_textes.indexOf(t);
    if (i < 0) {
        if (std::size_t(m_textes.size()) >= k_textesMax)
            return 255;
        m_textes.append(t);
        i = m_textes.size() - 1;
    }
    return std::uint8_t(i + 1);
}

QString AnneauReleves::erreur(const Point &p) const
{
    if (p.erreur == 0)
        return {};
    if (p.erreur == 255 || p.erreur > m_textes.size())
        return QStringLiteral("échec (texte non gardé)");
    return m_textes.at(p.erreur - 1);
}

void AnneauReleves::parcourir(const std::function<void(const Point &)> &faire,
                              std::optional<qint64> depuis_ms) const
{
    for (std::size_t i = 0; i < m_taille; ++i) {
        const Point &p = m_points[(m_debut + i) % m_points.size()];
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
    if (p.instant_ms == m_dernierInstant)
        m.brute = m_derniereBrute;
    return m;
}
