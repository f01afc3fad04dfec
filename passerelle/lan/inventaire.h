#pragma once

#include "passerelle/lan/actions.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class BalayageBus;
class SessionCarte;

// The instruments behind the gateway, as its identification and its page
// list them: the addresses the scans found and what each answered to
// *IDN?. Filled by a scan of the bus at start, after the board comes back
// and when the page asks for one. The scan takes its turns on the bus as any
// client does (BalayageBus): an instrument is listed as soon as it answers
// its probe, and asked *IDN? in the scan's next turn; once the scan is over
// the list is what it found, and those that did not answer *IDN? under the
// scan's short time-out are asked again, one per turn too.
class Inventaire : public QObject
{
    Q_OBJECT
public:
    // How long one instrument may take to answer *IDN?.
    static constexpr qint64 k_attenteIdn_ms = 3000;

    // `verrou`, when given, names the holder of a lock that keeps the
    // gateway from asking an instrument: that one keeps its last answer.
    Inventaire(SessionCarte &bus, TitulaireVerrou verrou, QObject *parent = nullptr);
    ~Inventaire() override;

    // A scan then an *IDN? to each instrument found, behind the exchanges
    // already asked for. A scan asked while one runs runs once more after
    // it; one asked while another waits is not asked twice. `fini`, when
    // given, is called when the scan (not the *IDN? questions) is over,
    // false when the link was lost. Never blocks.
    void planifier(std::function<void(bool ok)> fini = {});

    // Whether a scan runs, and the address it is probing (-1 when none).
    bool balayageEnCours() const;
    int adresseSondee() const;

    // The addresses found, the board's own left out, in order: those of the
    // scan under way as they answer, added to the last scan's. Never blocks.
    QList<int> instruments() const { return m_instruments; }
    // What instrument `adresse` answered to *IDN?, trimmed; empty when it
    // did not. Never blocks.
    QByteArray idn(int adresse) const { return m_idn.value(adresse); }

Q_SIGNALS:
    // The list or an answer changed.
    void change();
    // The scan is about to probe `adresse`.
    void progression(int adresse);

private:
    void trouvee(int adresse);
    void fini(bool ok);
    void demanderIdn();

    SessionCarte &m_bus;
    TitulaireVerrou m_verrou;
    std::unique_ptr<BalayageBus> m_balayage;
    QList<int> m_instruments;
    QMap<int, QByteArray> m_idn;
    QList<int> m_aQuestionner; // the *IDN? still to ask, one per turn
    bool m_questionEnFile = false;
    QList<std::function<void(bool)>> m_attentes;
};

// The board's serial number: the field of its `rapport` that names one when
// the board gives it, else the USB bridge's serial number for `peripherique`,
// else "0" as IEEE 488.2 says of a serial number unknown; never the device's
// path. Never blocks.
QString numeroSerieCarte(const QByteArray &rapport, const QString &peripherique);

// The serial number a configuration report gives ("Serial number:.... 1234"),
// empty when it names none. Never blocks.
QString serieDuRapport(const QByteArray &rapport);
