#pragma once

#include "passerelle/releves/serie.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class SessionCarte;

// The gateway's series, by name, and the directory their files go to.
class Releves : public QObject
{
    Q_OBJECT
public:
    // Below this a period is under the board's round trip.
    static constexpr qint64 k_periodeMin_ms = 50;
    static constexpr qsizetype k_nomMax = 64;

    Releves(SessionCarte &bus, Serie::Obstacle obstacle, QObject *parent = nullptr);
    ~Releves() override;

    // "NOM=ADR:TEXTE@PERIODE" read and checked as far as it can be without
    // the board: the name's characters, the address from 0 to 30 (not
    // `adresseCarte` when known, >= 0), the text in the board's code page,
    // the period from k_periodeMin_ms. The French reason otherwise.
    static std::optional<Serie::Reglage> lire(const QString &texte, int adresseCarte,
                                              QString *erreur);
    // The reason a period text is refused; the period in ms otherwise.
    static std::optional<qint64> lirePeriode(const QString &texte, QString *erreur);
    // The reason the directory cannot take the files, nothing when it can.
    static std::optional<QString> refusDossier(const QString &dossier);

    void setDossier(const QString &dossier) { m_dossier = dossier; }
    // Adds a series (its file opened when a directory is set), not started.
    // The reason when its name is taken or its file cannot be opened.
    std::optional<QString> ajouter(const Serie::Reglage &reglage);

    Serie *serie(const QString &nom) const;
    QList<Serie *> series() const;
    QJsonArray versJson() const;

Q_SIGNALS:
    // A series read (nom, reading), or its settings changed.
    void nouvelleMesure(const QString &nom, const Mesure &m);

private:
    SessionCarte &m_bus;
    Serie::Obstacle m_obstacle;
    QString m_dossier;
    std::vector<std::unique_ptr<Serie>> m_series;
};
