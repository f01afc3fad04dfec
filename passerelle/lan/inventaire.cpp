#include "passerelle/lan/inventaire.h"

#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/texte.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QTimer>

Inventaire::Inventaire(SessionCarte &bus, TitulaireVerrou verrou, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_verrou(std::move(verrou))
{
}

void Inventaire::planifier()
{
    if (m_enFile)
        return;
    m_enFile = true;
    const QPointer<Inventaire> inventaire(this);
    QTimer::singleShot(0, this, [inventaire] {
        inventaire->m_bus.echange().executer([inventaire] {
            if (!inventaire)
                return;
            inventaire->m_enFile = false;
            journal::client(QStringLiteral("passerelle : balayage du bus"));
            inventaire->balayer({});
        });
    });
}

bool Inventaire::balayer(const ObservateurBalayage &observateur)
{
    const Echange::Jeton jeton(m_bus.echange());
    const Resultat r = m_bus.balayage(observateur);
    if (r.issue == Issue::LiaisonPerdue) {
        Q_EMIT change();
        return false;
    }
    // The list and the answers change together, once the scan is over.
    QList<int> trouves;
    const EtatCarte &etat = m_bus.etat();
    for (int a = 0; a < EtatCarte::k_adresses; ++a) {
        if (etat.present(a) && a != etat.adr_carte)
            trouves << a;
    }
    QMap<int, QByteArray> idn;
    for (const int a : trouves) {
        if (m_verrou && m_verrou(a)) {
            idn[a] = m_idn.value(a);
            continue;
        }
        const Attente attente = Attente::parOctet(k_attenteIdn_ms);
        const actions::Reponse reponse = actions::interroger(m_bus, a, "*IDN?", attente);
        if (reponse.ok)
            idn[a] = rogner(reponse.message);
    }
    m_instruments = trouves;
    m_idn = idn;
    Q_EMIT change();
    return true;
}

QString serieDuRapport(const QByteArray &rapport)
{
    // A report line "Label:....... value" whose label names a serial number.
    static const QRegularExpression ligne(
        QStringLiteral("^\\s*(?:serial(?:\\s*(?:number|no\\.?|#))?|s/n|n(?:°|o\\.?|um(?:é|e)ro)"
                       "\\s*de\\s*s(?:é|e)rie)\\s*:[.\\s]*([^\\s].*?)\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    const auto trouve = ligne.match(versTexte(rapport));
    return trouve.hasMatch() ? trouve.captured(1) : QString();
}

QString numeroSerieCarte(const QByteArray &rapport, const QString &peripherique)
{
    const QString serie = serieDuRapport(rapport);
    if (!serie.isEmpty())
        return serie;
    const QSerialPortInfo pont(peripherique);
    if (!pont.serialNumber().trimmed().isEmpty())
        return pont.serialNumber().trimmed();
    return QStringLiteral("0");
}
