#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class Echange;
class LiaisonSerie;
class SessionCarte;
struct EtatCarte;

// Keeps the gateway on its board across unplugs. When the serial link is
// lost it closes the device and watches its node; once the node is back it
// reopens it and asks config, and says the board is there again only when
// the board answers. Every step goes to the log and the journal.
class Rebranchement : public QObject
{
    Q_OBJECT
public:
    Rebranchement(SessionCarte &session, EtatCarte &etat, QObject *parent = nullptr);

    // Opens the device and checks with config, read by the session, that a
    // board answers; the session starts afresh and the state is filled from
    // the report. The reason when it cannot. Blocks up to the board's short
    // wait, processing events.
    static std::optional<QString> ouvrir(SessionCarte &session, EtatCarte &etat,
                                         const QString &chemin);

    // Watches the link from now on; the device is the one open now.
    void surveiller();

    bool presente() const { return !m_absente; }

Q_SIGNALS:
    // The board went (false) or came back and answered config (true).
    void presence(bool presente);

private:
    void perdue();
    void essayer();

    SessionCarte &m_session;
    LiaisonSerie &m_rs232;
    EtatCarte &m_etat;
    Echange &m_echange;
    QString m_chemin;
    QFileSystemWatcher m_veille; // the node's folder
    QTimer m_relance;            // in case the folder says nothing
    bool m_absente = false;
    bool m_essaiEnFile = false;
    QString m_dernierEchec;
};
