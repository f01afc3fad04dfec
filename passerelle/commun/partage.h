#pragma once

#include "passerelle/commun/bornes.h"
#include "passerelle/commun/srq.h"
#include "passerelle/commun/verrous.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>

Q_DECLARE_LOGGING_CATEGORY(lcPasserelle)

class FiltreAcces;
class SessionCarte;

// The gateway's answer to *IDN?, for the board whose serial number is `serie`.
QByteArray identitePasserelle(const QString &serie);

// A link a client holds open on a face, as a status page shows it.
struct LienOuvert
{
    qint32 lid = 0;
    QString client;      // the client's address and port
    QString nom;         // the device name it opened
    bool verrou = false; // it holds a lock
};

// What every network face shares: the board's session, the access filter,
// the lock table, the SRQ watch, the gateway's identity and whether the
// board is there. The program builds one and hands it to each face. Lives in
// the thread that runs the board core.
class Partage : public QObject
{
    Q_OBJECT
public:
    Partage(SessionCarte &bus, const FiltreAcces &acces, Bornes bornes, QByteArray identite,
            int periodeSrq_ms, QObject *parent = nullptr);
    ~Partage() override;

    SessionCarte &bus() const { return m_bus; }
    const FiltreAcces &acces() const { return m_acces; }
    TableVerrous &verrous() { return m_verrous; }
    const TableVerrous &verrous() const { return m_verrous; }
    VeilleSrq &srq() { return m_srq; }
    QByteArray identite() const { return m_identite; }
    // The rules every listener keeps.
    const Bornes &bornes() const { return m_bornes; }

    // Whether the board is there; the faces answer with errors while not.
    bool cartePresente() const { return m_cartePresente; }
    void setCartePresente(bool presente);

    // The links that the faces holding links have open now. Never blocks.
    QList<LienOuvert> liensOuverts() const;
    // The port a face serves on, by protocol ("hislip"), for the
    // announcement and the identity; 0 while that face is off.
    void setPortFace(const QString &protocole, quint16 port) { m_ports[protocole] = port; }
    quint16 portFace(const QString &protocole) const { return m_ports.value(protocole); }

    // A face holding links lists them through this; the lister lives as
    // long as the face.
    void ajouterListeLiens(QObject *contexte, std::function<QList<LienOuvert>()> liste);

Q_SIGNALS:
    // The board went (false) or came back (true).
    void presence(bool presente);

private:
    SessionCarte &m_bus;
    const FiltreAcces &m_acces;
    Bornes m_bornes;
    TableVerrous m_verrous;
    VeilleSrq m_srq;
    QByteArray m_identite;
    QHash<QString, quint16> m_ports;
    bool m_cartePresente = true;
    QList<QPair<QPointer<QObject>, std::function<QList<LienOuvert>()>>> m_listes;
};
