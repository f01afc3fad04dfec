#pragma once

#include "passerelle/lan/actions.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class SessionCarte;
struct ObservateurBalayage;

// The instruments behind the gateway, as its identification and its page
// list them: the addresses the last scan found and what each answered to
// *IDN?. Filled by a scan of the bus at start, after the board comes back
// and when the page asks for one; the scan is the board session's own.
class Inventaire : public QObject
{
    Q_OBJECT
public:
    // How long one instrument may take to answer *IDN?.
    static constexpr qint64 k_attenteIdn_ms = 3000;

    // `verrou`, when given, names the holder of a lock that keeps the
    // gateway from asking an instrument: that one keeps its last answer.
    Inventaire(SessionCarte &bus, TitulaireVerrou verrou, QObject *parent = nullptr);

    // A scan then an *IDN? to each instrument found, behind the exchanges
    // already asked for, from the event loop. A scan already waiting is not
    // asked twice. Never blocks.
    void planifier();

    // The same, now, under the exchange guard the caller may hold; the
    // observer sees the scan's addresses. False when the link was lost.
    // Blocks, processing events.
    bool balayer(const ObservateurBalayage &observateur);

    // The addresses the last whole scan found, the board's own left out, in
    // order; they change with their answers, once a scan is over. Never
    // blocks.
    QList<int> instruments() const { return m_instruments; }
    // What instrument `adresse` answered to *IDN?, trimmed; empty when it
    // did not. Never blocks.
    QByteArray idn(int adresse) const { return m_idn.value(adresse); }

Q_SIGNALS:
    // The list or an answer changed.
    void change();

private:
    SessionCarte &m_bus;
    TitulaireVerrou m_verrou;
    QList<int> m_instruments;
    QMap<int, QByteArray> m_idn;
    bool m_enFile = false;
};

// The board's serial number: the field of its `rapport` that names one when
// the board gives it, else the USB bridge's serial number for `peripherique`,
// else "0" as IEEE 488.2 says of a serial number unknown; never the device's
// path. Never blocks.
QString numeroSerieCarte(const QByteArray &rapport, const QString &peripherique);

// The serial number a configuration report gives ("Serial number:.... 1234"),
// empty when it names none. Never blocks.
QString serieDuRapport(const QByteArray &rapport);
