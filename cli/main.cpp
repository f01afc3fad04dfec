// testcarte-cli: the board's commands from a terminal, a script or a bench.

#include "cli/appel.h"
#include "cli/session.h"
#include "cli/sortie.h"
#include "link/journal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char *argv[])
{
#ifdef __GLIBC__
    // A long reply grows as it comes. Past this size glibc gives each buffer
    // a mapping of its own and grows it in place (mremap), so the peak stays
    // near the reply's size; its default threshold climbs after each free and
    // leaves every doubling behind in the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("testcarte-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESTCARTE_VERSION));
    // The parser's own words (usage, options, its errors) in French like the rest.
    QTranslator traduction;
    if (traduction.load(QStringLiteral("qtbase_fr"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&traduction);

    QCommandLineParser ligne;
    ligne.setApplicationDescription(aideCommandes());
    // Help and version of our own: the parser's would add --help-all and
    // English lines.
    ligne.addOption(
        {{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Affiche cette aide.")});
    ligne.addOption(
        {{QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Affiche la version.")});
    declarerOptions(ligne);
    ligne.addPositionalArgument(QStringLiteral("COMMANDE"), QStringLiteral("Voir plus haut."),
                                QStringLiteral("COMMANDE [ARGUMENTS]"));
    const bool lu = ligne.parse(QCoreApplication::arguments());
    const QStringList mots = ligne.positionalArguments();
    if (ligne.isSet(QStringLiteral("help")) ||
        (lu && mots.size() == 1 && mots.first() == QLatin1String("help")))
        ligne.showHelp(k_succes);
    if (ligne.isSet(QStringLiteral("version")))
        ligne.showVersion();

    Sortie sortie(ligne.isSet(QStringLiteral("json")));
    Appel appel;
    auto erreur = lu ? lireAppel(ligne, appel) : std::optional<QString>(ligne.errorText());
    quint32 attente = 0;
    if (!erreur && ligne.isSet(QStringLiteral("attente"))) {
        const QString s = ligne.value(QStringLiteral("attente"));
        bool chiffres = !s.isEmpty() && s.size() <= 4;
        for (const QChar c : s)
            chiffres = chiffres && c >= u'0' && c <= u'9';
        if (!chiffres || s.toUInt() == 0)
            erreur = QStringLiteral("--attente attend un nombre de secondes de 1 à 9999, en "
                                    "chiffres ASCII, pas « %1 »")
                         .arg(s);
        else
            attente = s.toUInt() * 1000U;
    }
    if (erreur) {
        sortie.message(*erreur);
        sortie.resultat(appel.commande, k_usage, {{QStringLiteral("error"), *erreur}});
        return k_usage;
    }
    // From here on the link's error texts stay in Qt's own words, which the
    // busy and absent verdicts read whatever the translation says.
    QCoreApplication::removeTranslator(&traduction);
    journal::Fichier fichierJournal;
    if (ligne.isSet(QStringLiteral("journal"))) {
        const QString chemin = ligne.value(QStringLiteral("journal"));
        QString refus;
        if (!fichierJournal.ouvrir(chemin, &refus)) {
            sortie.message(
                QStringLiteral("Impossible d'écrire le journal %1 : %2").arg(chemin, refus));
            return k_usage;
        }
    }
    Session session(sortie, ligne.value(QStringLiteral("port")));
    session.setAttente(attente);
    return session.lancer(appel);
}
