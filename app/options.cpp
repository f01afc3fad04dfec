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

std::optional<int> verifierAffichage(int argc, char *argv[])
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(variable))
            return std::nullopt;
    }
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            return std::nullopt;
    }
    std::fputs("testcarte : aucun affichage (ni DISPLAY ni WAYLAND_DISPLAY) ; sans écran, "
               "essayez « xvfb-run ./run --demo », ou « testcarte-cli » dans un terminal\n",
               stderr);
    return 2;
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return std::nullopt;
#endif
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
