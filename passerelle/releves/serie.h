#pragma once

#include "passerelle/releves/anneau.h"
#include "releve/releve.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class SessionCarte;

// One series of the gateway: instrument `adresse` asked `question` once a
// period, on a schedule that does not drift (the k-th reading is due k
// periods after the start; one that overran its slot makes the next start at
// once and the slots it covered count as missed). Each reading is one
// command of the bus's fair turns, under the client name "releve NOM", and
// a series holds at most one command there: any other client waits one
// reading at most for it. A reading that fails is a reading with its
// error; the series goes on. The readings go to a bounded ring and, when a
// file is given, one CSV row each, flushed. Lives in the board's thread.
class Serie : public QObject
{
    Q_OBJECT
public:
    struct Reglage
    {
        QString nom;
        int adresse = 0;
        QByteArray question; // in the board's code page, trimmed
        qint64 periode_ms = 1000;
    };
    // What keeps a reading from going: a text when the board is away or the
    // instrument locked by another client. Optional.
    using Obstacle = std::function<std::optional<QString>(int adresse)>;

    Serie(SessionCarte &bus, Reglage reglage, Obstacle obstacle, QObject *parent = nullptr);
    ~Serie() override;

    // Appends every reading to `chemin` (its header first when it is new or
    // empty). The system's text when it cannot be opened. Never blocks.
    std::optional<QString> ecrireDans(const QString &chemin);

    void demarrer();
    void arreter();
    bool active() const { return m_active; }
    // Takes effect from the next reading on, the schedule starting afresh.
    void setPeriode(qint64 periode_ms);

    const Reglage &reglage() const { return m_reglage; }
    const AnneauReleves &anneau() const { return m_anneau; }
    const std::optional<Mesure> &derniere() const { return m_derniere; }
    // The value of the last reading that gave a number.
    std::optional<double> derniereValeur() const { return m_derniereValeur; }
    quint64 lectures() const { return m_lectures; }
    quint64 echecs() const { return m_echecs; }
    quint64 manquees() const { return m_manquees; }
    // What the instrument answered to *IDN? when the series started; empty
    // when it did not.
    QByteArray identite() const { return m_identite; }
    QString client() const { return QStringLiteral("releve ") + m_reglage.nom; }

    // The settings, counts and last reading.
    QJsonObject versJson() const;

Q_SIGNALS:
    // Each reading as the ring keeps it (its text bounded); derniere() and
    // the file have it whole.
    void nouvelleMesure(const Mesure &m);

private:
    void planifier();
    void echeance();
    void lire();
    void demanderIdentite();
    Mesure interroger();

    SessionCarte &m_bus;
    Reglage m_reglage;
    Obstacle m_obstacle;
    Echeancier m_echeancier;
    QTimer m_minuterie;
    AnneauReleves m_anneau;
    std::optional<Mesure> m_derniere;
    std::optional<double> m_derniereValeur;
    std::unique_ptr<QFile> m_fichier;
    bool m_erreurFichierDite = false;
    bool m_active = false;
    bool m_enFile = false;
    quint64 m_lectures = 0;
    quint64 m_echecs = 0;
    quint64 m_manquees = 0;
    QByteArray m_identite;
};
