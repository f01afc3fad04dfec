#include "cli/ports.h"

#include "link/etat.h"
#include "link/liaison.h"
#include "link/ports.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

QString essayer(const QString &peripherique)
{
#ifndef Q_OS_WIN
    if (!QFileInfo::exists(peripherique))
        return QStringLiteral("absent");
#endif
    EtatCarte etat;
    LiaisonSerie essai(etat);
    try {
        essai.setNomPeripherique(peripherique);
        essai.ouvrir();
        essai.fermer();
        return QStringLiteral("libre");
    } catch (const ErreurLiaison &erreur) {
        return verdictRefus(QString::fromUtf8(erreur.what()));
    }
}

} // namespace

QString verdictRefus(const QString &erreur)
{
    // The system's texts come in the user's language; the link's own are English.
    const auto dit = [&](const char *anglais, int code) {
        return erreur.contains(QLatin1String(anglais), Qt::CaseInsensitive) ||
               erreur.contains(QString::fromLocal8Bit(std::strerror(code)), Qt::CaseInsensitive);
    };
    if (dit("No such file", ENOENT))
        return QStringLiteral("absent");
    // The exclusive open and the advisory lock say "busy"; the lock file of
    // another serial program gives an error "while locking the device".
    if (dit("busy", EBUSY) || erreur.contains(QLatin1String("lock"), Qt::CaseInsensitive))
        return QStringLiteral("occupé");
    return QStringLiteral("refusé : ") + erreur;
}

QList<VerdictPort> verdictsPorts()
{
    QList<VerdictPort> verdicts;
    const QStringList liste = listePorts();
    for (int n = k_premierPort; n <= k_dernierPort; ++n) {
        const QString peripherique = peripheriqueDuPort(n, liste);
        if (peripherique.isEmpty())
            continue;
        verdicts.append({QStringLiteral("COM%1").arg(n), peripherique, essayer(peripherique)});
    }
    return verdicts;
}
