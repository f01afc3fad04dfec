#include "passerelle/lan/service.h"

#include "passerelle/acces.h"
#include "passerelle/lan/prise.h"
#include "passerelle/passerelle.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cstdio>

namespace {

const QString k_socket = QStringLiteral("socket");

} // namespace

ServiceLan::ServiceLan() = default;
ServiceLan::~ServiceLan() = default;

void ServiceLan::declarerOptions(QCommandLineParser &ligne)
{
    ligne.addOptions({
        {k_socket,
         QStringLiteral("Sert l'instrument ADR en SCPI brut sur le port TCP PORT (5025 "
                        "d'ordinaire) : une ligne, un output( ; après une ligne finie par "
                        "« ? », la réponse. Répétable."),
         QStringLiteral("PORT=ADR")},
    });
}

std::optional<QString> ServiceLan::demarrer(const QCommandLineParser &ligne, SessionCarte &bus,
                                            const FiltreAcces &acces)
{
    if (const auto erreur = demarrerPrises(ligne, bus, acces))
        return erreur;
    std::fflush(stdout);
    return std::nullopt;
}

std::optional<QString> ServiceLan::demarrerPrises(const QCommandLineParser &ligne,
                                                  SessionCarte &bus, const FiltreAcces &acces)
{
    static const QRegularExpression forme(QStringLiteral("^(\\d{1,5})=(\\d{1,2})$"));
    const auto autorisation = [&acces](const QHostAddress &client) {
        return acces.autorise(client);
    };
    TitulaireVerrou verrou;
    if (m_passerelle)
        verrou = [p = m_passerelle](int adresse) { return p->titulaireVerrou(adresse); };
    for (const QString &valeur : ligne.values(k_socket)) {
        const auto trouve = forme.match(valeur);
        const uint port = trouve.hasMatch() ? trouve.captured(1).toUInt() : 0;
        const int adresse = trouve.hasMatch() ? trouve.captured(2).toInt() : -1;
        if (!trouve.hasMatch() || port > 65535 || adresse > 30)
            return QStringLiteral("--socket %1 : attendu PORT=ADR, un port de 0 à 65535 et "
                                  "une adresse GPIB de 0 à 30")
                .arg(valeur);
        auto prise = std::make_unique<PriseScpi>(bus, adresse);
        QString erreur;
        if (!prise->ecouter(quint16(port), acces.ecoute(), autorisation, verrou, &erreur))
            return QStringLiteral("--socket %1 : %2").arg(valeur, erreur);
        std::printf("socket %u instrument %d\n", prise->port(), adresse);
        m_prises.push_back(std::move(prise));
    }
    return std::nullopt;
}
