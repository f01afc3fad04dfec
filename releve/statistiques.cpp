/*
 * Folds each reading into counters, extremes, a running mean and a sum of squared deviations,
 * without keeping the values. The getters return nothing until enough numbers have come, which
 * versJson() writes as null.
 */
#include "releve/statistiques.h"

#include "releve/releve.h"

#include <QJsonValue>

#include <cmath>

namespace {

QJsonValue ouNul(std::optional<double> v)
{
    return v ? QJsonValue(*v) : QJsonValue();
}

} // namespace

void Statistiques::ajouter(const Mesure &m)
{
    ++m_nombre;
    if (!m.ok()) {
        ++m_echecs;
        return;
    }
    // A successful reply that is not a number counts in m_nombre only, so m_valeurs can be below
    // m_nombre - m_echecs.
    if (!m.valeur)
        return;
    const double x = *m.valeur;
    ++m_valeurs;
    if (m_valeurs == 1) {
        m_min = m_max = m_moyenne = x;
        m_m2 = 0;
        return;
    }
    m_min = std::min(m_min, x);
    m_max = std::max(m_max, x);
    // The deviation is taken before the mean moves, and multiplied by the one after. For 2 then 4:
    // ecart 2, mean 3, m_m2 = 2 * 1 = 2, hence a deviation of sqrt(2 / 1).
    const double ecart = x - m_moyenne;
    m_moyenne += ecart / static_cast<double>(m_valeurs);
    m_m2 += ecart * (x - m_moyenne);
}

void Statistiques::manquer(qint64 n)
{
    if (n > 0)
        m_manquees += n;
}

std::optional<double> Statistiques::min() const
{
    return m_valeurs > 0 ? std::optional(m_min) : std::nullopt;
}

std::optional<double> Statistiques::max() const
{
    return m_valeurs > 0 ? std::optional(m_max) : std::nullopt;
}

std::optional<double> Statistiques::moyenne() const
{
    return m_valeurs > 0 ? std::optional(m_moyenne) : std::nullopt;
}

std::optional<double> Statistiques::ecartType() const
{
    if (m_valeurs < 2)
        return std::nullopt;
    return std::sqrt(std::max(0.0, m_m2 / static_cast<double>(m_valeurs - 1)));
}

QJsonObject Statistiques::versJson() const
{
    return QJsonObject{
        {"nombre", m_nombre},          {"echecs", m_echecs},
        {"manquees", m_manquees},      {"valeurs", m_valeurs},
        {"min", ouNul(min())},         {"max", ouNul(max())},
        {"moyenne", ouNul(moyenne())}, {"ecart_type", ouNul(ecartType())},
    };
}
