#include "app/options.h"

#include "link/journal.h"

#include <QCommandLineParser>

#include <cstdio>

std::optional<int> lireLigneDeCommande(const QCoreApplication &application,
                                       journal::Fichier &fichier)
{
    QCommandLineParser ligne;
    ligne.setApplicationDescription(QStringLiteral("Test carte GPIB"));
    ligne.addHelpOption();
    ligne.addVersionOption();
    const QCommandLineOption optionJournal(
        QStringLiteral("journal"),
        QStringLiteral("Ajoute au FICHIER le journal de la liaison : chaque ouverture, "
                       "fermeture, envoi et réception, horodaté."),
        QStringLiteral("FICHIER"));
    ligne.addOption(optionJournal);
    ligne.process(application);

    if (!ligne.isSet(optionJournal))
        return std::nullopt;
    const QString chemin = ligne.value(optionJournal);
    QString erreur;
    if (!fichier.ouvrir(chemin, &erreur)) {
        std::fprintf(stderr, "testcarte : impossible d'ouvrir le journal « %s » : %s\n",
                     qPrintable(chemin), qPrintable(erreur));
        return 2;
    }
    return std::nullopt;
}
