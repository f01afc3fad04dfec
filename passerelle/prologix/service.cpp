/*
 * Puts the Prologix face into the gateway. declarerOptions() adds its two options, and demarrer()
 * builds a FacePrologix on the shared board core and opens what they ask for. An error comes back
 * as text; std::nullopt means either success or nothing asked for.
 */
#include "passerelle/prologix/service.h"

#include "passerelle/commun/acces.h"
#include "passerelle/commun/partage.h"
#include "passerelle/prologix/face.h"

#include <QCommandLineParser>

#include <cstdio>

namespace {

const QString k_pty = QStringLiteral("prologix-pty");
const QString k_tcp = QStringLiteral("prologix-tcp");

} // namespace

// Defined here, where FacePrologix is a complete type, because destroying the unique_ptr needs it.
ServicePrologix::ServicePrologix() = default;
ServicePrologix::~ServicePrologix() = default;

void ServicePrologix::declarerOptions(QCommandLineParser &ligne)
{
    ligne.addOptions({
        {k_pty,
         QStringLiteral("Sert le langage Prologix sur un pseudo-terminal, avec un lien "
                        "symbolique LIEN (par exemple /tmp/ttyPrologix)."),
         QStringLiteral("LIEN")},
        {k_tcp,
         QStringLiteral("Sert le langage Prologix en TCP sur PORT (1234 pour Prologix), "
                        "à l'adresse de --ecoute et pour les clients de --autoriser."),
         QStringLiteral("PORT")},
    });
}

std::optional<QString> ServicePrologix::demarrer(const QCommandLineParser &ligne, Partage &partage)
{
    SessionCarte &bus = partage.bus();
    const FiltreAcces &acces = partage.acces();
    // With neither option set, no face is created and m_face stays null.
    if (!ligne.isSet(k_pty) && !ligne.isSet(k_tcp))
        return std::nullopt;
    m_face = std::make_unique<FacePrologix>(bus);
    QString erreur;
    if (ligne.isSet(k_pty)) {
        if (!m_face->ecouterPty(ligne.value(k_pty), &erreur))
            return QStringLiteral("--prologix-pty : %1").arg(erreur);
        std::printf("prologix pty %s\n", qPrintable(m_face->cheminPty()));
    }
    if (ligne.isSet(k_tcp)) {
        bool ok = false;
        const uint port = ligne.value(k_tcp).toUInt(&ok);
        if (!ok || port > 65535)
            return QStringLiteral("--prologix-tcp : attendu un port de 0 à 65535");
        // The filter is held by reference and consulted as clients connect, so it must outlive
        // m_face's listener.
        const auto autorisation = [&acces](const QHostAddress &client) {
            return acces.autorise(client);
        };
        if (!m_face->ecouterTcp(quint16(port), acces.ecoute(), autorisation, &erreur))
            return QStringLiteral("--prologix-tcp : %1").arg(erreur);
        std::printf("prologix tcp %u\n", m_face->portTcp());
    }
    std::fflush(stdout);
    return std::nullopt;
}
