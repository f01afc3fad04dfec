/*
 * Turns the --hislip option into a running HiSLIP server. completerArguments() works on the raw
 * argument list before the parser sees it, so that the parser finds a value after the option.
 * demarrer() then reads that value, starts the server and publishes the port it really listens on.
 */
#include "passerelle/hislip/service.h"

#include "passerelle/commun/partage.h"
#include "passerelle/hislip/serveur.h"

#include <QCommandLineParser>

#include <cstdio>

namespace {

const QString k_hislip = QStringLiteral("hislip");

} // namespace

ServiceHislip::ServiceHislip() = default;
// Defined here, where ServeurHislip is a complete type: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
ServiceHislip::~ServiceHislip() = default;

QStringList ServiceHislip::completerArguments(QStringList arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QStringLiteral("--"))
            break;
        // The joined form "--hislip=5000" does not match and stays as it is, since it already
        // carries its value.
        if (arguments[i] != QStringLiteral("--hislip") && arguments[i] != QStringLiteral("-hislip"))
            continue;
        // Only the flag matters, the number is dropped: "--hislip 5000" stays whole, while
        // "--hislip --inst0 5" becomes "--hislip 4880 --inst0 5".
        bool port = false;
        if (i + 1 < arguments.size())
            arguments[i + 1].toUInt(&port);
        if (!port)
            arguments.insert(i + 1, QString::number(hislip::k_portDefaut));
        ++i;
    }
    return arguments;
}

void ServiceHislip::declarerOptions(QCommandLineParser &ligne)
{
    ligne.addOption({k_hislip,
                     QStringLiteral("Sert les instruments en HiSLIP sur le port TCP PORT (4880 "
                                    "sans PORT) : hislipN est l'instrument à l'adresse GPIB N, "
                                    "hislip0 la passerelle ou l'instrument de --inst0. "
                                    "Ressource VISA : TCPIP::hôte::hislip5::INSTR, ou "
                                    "TCPIP::hôte::hislip5,PORT::INSTR hors du port 4880."),
                     QStringLiteral("PORT")});
}

std::optional<QString> ServiceHislip::demarrer(const QCommandLineParser &ligne, Partage &partage)
{
    if (!ligne.isSet(k_hislip))
        return std::nullopt;
    bool ok = false;
    const uint port = ligne.value(k_hislip).toUInt(&ok);
    // Checked before the cast to quint16, which would turn 65536 into 0, a valid request for any
    // free port.
    if (!ok || port > 65535)
        return QStringLiteral("--hislip : attendu un port de 0 à 65535");
    ServeurHislip::Reglages reglages;
    reglages.port = quint16(port);
    if (ligne.isSet(QStringLiteral("inst0")))
        reglages.inst0 = ligne.value(QStringLiteral("inst0")).toInt();
    m_serveur = std::make_unique<ServeurHislip>(partage, reglages);
    if (const auto erreur = m_serveur->demarrer())
        return QStringLiteral("--hislip : %1").arg(*erreur);
    partage.setPortFace(QStringLiteral("hislip"), m_serveur->port());
    std::printf("hislip %u\n", m_serveur->port());
    // Flushed at once, as a piped standard output is buffered and its reader may be waiting for
    // the port.
    std::fflush(stdout);
    return std::nullopt;
}
