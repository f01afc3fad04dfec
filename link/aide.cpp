/*
 * Supplies French wording for the command-line parser's built-in texts by looking up the exact
 * English source string in a fixed table.
 */
#include "link/aide.h"

#include <QHash>

QString AideFrancaise::translate(const char *contexte, const char *texte, const char *, int) const
{
    // A null string tells Qt this translator has nothing, so texts from other contexts pass
    // through untouched.
    if (qstrcmp(contexte, "QCommandLineParser") != 0)
        return {};
    // Built once, at the first parser text. The %1 markers must survive translation, since the
    // parser fills them in afterwards.
    static const QHash<QByteArray, QString> mots{
        {"Usage: %1", QStringLiteral("Utilisation : %1")},
        {"Options:", QStringLiteral("Options :")},
        {"Arguments:", QStringLiteral("Arguments :")},
        {"[options]", QStringLiteral("[options]")},
        {"Displays help on commandline options.", QStringLiteral("Affiche cette aide.")},
        {"Displays help, including generic Qt options.",
         QStringLiteral("Affiche l'aide, options générales de Qt comprises.")},
        {"Displays help including Qt specific options.",
         QStringLiteral("Affiche l'aide, options propres à Qt comprises.")},
        {"Displays version information.", QStringLiteral("Affiche la version.")},
        {"Unknown option '%1'.", QStringLiteral("Option inconnue « %1 ».")},
        {"Unknown options: %1.", QStringLiteral("Options inconnues : %1.")},
        {"Missing value after '%1'.", QStringLiteral("Valeur manquante après « %1 ».")},
        {"Unexpected value after '%1'.", QStringLiteral("Valeur inattendue après « %1 ».")},
    };
    // A text missing from the table gives a null string and so stays in English.
    return mots.value(QByteArray(texte));
}
