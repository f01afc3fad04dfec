#include "app/options.h"

#include "link/journal.h"

#include <QCommandLineParser>

#include <cstdio>

namespace {

const QCommandLineOption &optionJournal()
{
    static const QCommandLineOption option(
        QStringLiteral("journal"),
        QStringLiteral("Ajoute au FICHIER le journal de la liaison : chaque ouverture, "
                       "fermeture, envoi et réception, horodaté."),
        QStringLiteral("FICHIER"));
    return option;
}

void decrireOptions(QCommandLineParser &ligne)
{
    ligne.setApplicationDescription(
        QStringLiteral("Test carte GPIB : teste une carte contrôleur GPIB sur un port série."));
    ligne.addHelpOption();
    ligne.addVersionOption();
    ligne.addOption(optionJournal());
}

} // namespace

void repondreSansAffichage(int argc, char *argv[])
{
    QCoreApplication coeur(argc, argv);
    QCommandLineParser ligne;
    decrireOptions(ligne);
    ligne.parse(QCoreApplication::arguments());
    if (ligne.isSet(QStringLiteral("version")))
        ligne.showVersion();
    if (ligne.isSet(QStringLiteral("help")))
        ligne.showHelp();
}

std::optional<int> lireLigneDeCommande(const QCoreApplication &application,
                                       journal::Fichier &fichier)
{
    QCommandLineParser ligne;
    decrireOptions(ligne);
    ligne.process(application);

    if (!ligne.isSet(optionJournal()))
        return std::nullopt;
    const QString chemin = ligne.value(optionJournal());
    QString erreur;
    if (!fichier.ouvrir(chemin, &erreur)) {
        std::fprintf(stderr, "testcarte : impossible d'ouvrir le journal « %s » : %s\n",
                     qPrintable(chemin), qPrintable(erreur));
        return 2;
    }
    return std::nullopt;
}
