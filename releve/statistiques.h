#pragma once

#include <QJsonObject>
#include <QtGlobal>

#include <optional>

struct Mesure;

// Running statistics of one series in O(1) memory: readings taken, failed,
// slots missed, and over the readings whose reply is a number the minimum,
// maximum, mean and sample standard deviation (Welford's update).
class Statistiques
{
public:
    void ajouter(const Mesure &m);
    void manquer(qint64 n);

    qint64 nombre() const { return m_nombre; } // readings taken, failed ones included
    qint64 echecs() const { return m_echecs; }
    qint64 manquees() const { return m_manquees; }
    qint64 valeurs() const { return m_valeurs; } // readings that gave a number
    std::optional<double> min() const;
    std::optional<double> max() const;
    std::optional<double> moyenne() const;
    std::optional<double> ecartType() const; // nothing below two values

    // nombre, echecs, manquees, valeurs, min, max, moyenne, ecart_type
    // (null when there is none).
    QJsonObject versJson() const;

private:
    qint64 m_nombre = 0;
    qint64 m_echecs = 0;
    qint64 m_manquees = 0;
    qint64 m_valeurs = 0;
    double m_min = 0;
    double m_max = 0;
    double m_moyenne = 0;
    double m_m2 = 0;
};
