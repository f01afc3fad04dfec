#include "cli/appel.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QProcess>

#include <map>

namespace {

// Arguments each command takes: at least, at most, and the options of its own.
struct Forme
{
    int min;
    int max;
    QStringList options;
};

// Where a long reply goes, and how it shows while it comes.
QStringList optionsDeLecture()
{
    return {QStringLiteral("fichier"), QStringLiteral("bloc"), QStringLiteral("progression")};
}

const std::map<QString, Forme> &formes()
{
    static const std::map<QString, Forme> table{
        {QStringLiteral("ports"), {0, 0, {}}},
        {QStringLiteral("config"), {0, 0, {}}},
        {QStringLiteral("scan"), {0, 0, {QStringLiteral("idn")}}},
        {QStringLiteral("output"), {2, 2, {}}},
        {QStringLiteral("enter"), {1, 1, optionsDeLecture()}},
        {QStringLiteral("query"), {2, 2, optionsDeLecture()}},
        {QStringLiteral("status"), {1, 1, {}}},
        {QStringLiteral("local"), {1, 1, {}}},
        {QStringLiteral("reset"), {1, 1, {}}},
        {QStringLiteral("clear"), {0, 0, {}}},
        {QStringLiteral("dclear"), {0, 0, {}}},
        {QStringLiteral("rel1"), {1, 1, {}}},
        {QStringLiteral("rel2"), {1, 1, {}}},
        {QStringLiteral("controller"), {1, 1, {}}},
        {QStringLiteral("timeout"), {1, 1, {}}},
        {QStringLiteral("srq"), {0, 0, {QStringLiteral("watch"), QStringLiteral("who")}}},
        {QStringLiteral("term"), {1, 1, {}}},
        {QStringLiteral("script"), {1, 1, {QStringLiteral("keep-going")}}},
        {QStringLiteral("test"), {0, 0, {QStringLiteral("junit")}}},
        {QStringLiteral("bench"), {1, 2, {QStringLiteral("count")}}},
    };
    return table;
}

const QStringList k_optionsDeCommande{
    QStringLiteral("idn"),        QStringLiteral("watch"), QStringLiteral("who"),
    QStringLiteral("keep-going"), QStringLiteral("junit"), QStringLiteral("count"),
    QStringLiteral("fichier"),    QStringLiteral("bloc"),  QStringLiteral("progression")};

bool commandeAdressee(const QString &commande)
{
    static const QStringList avecAdresse{
        QStringLiteral("output"), QStringLiteral("enter"),      QStringLiteral("query"),
        QStringLiteral("status"), QStringLiteral("local"),      QStringLiteral("reset"),
        QStringLiteral("term"),   QStringLiteral("controller"), QStringLiteral("bench")};
    return avecAdresse.contains(commande);
}

std::optional<QString> verifierArguments(const Appel &a)
{
    const QString c = a.commande;
    if (commandeAdressee(c) && !adresseValide(a.arguments.at(0)))
        return QStringLiteral("adresse invalide « %1 » : de 0 à 30, en décimal")
            .arg(a.arguments.at(0));
    if ((c == QLatin1String("output") || c == QLatin1String("query") ||
         (c == QLatin1String("bench") && a.arguments.size() > 1)) &&
        a.arguments.at(1).trimmed().isEmpty())
        return QStringLiteral("texte vide : rien à envoyer");
    if ((c == QLatin1String("rel1") || c == QLatin1String("rel2")) &&
        a.arguments.at(0) != QLatin1String("0") && a.arguments.at(0) != QLatin1String("1"))
        return QStringLiteral("%1 attend 0 (repos) ou 1 (travail), pas « %2 »")
            .arg(c, a.arguments.at(0));
    if (c == QLatin1String("timeout")) {
        const QString s = a.arguments.at(0).trimmed();
        const bool chiffres =
            !s.isEmpty() && s.size() <= 2 &&
            std::all_of(s.begin(), s.end(), [](QChar ch) { return ch.isDigit(); });
        if (!chiffres)
            return QStringLiteral("délai invalide « %1 » : un nombre de secondes")
                .arg(a.arguments.at(0));
    }
    if (c == QLatin1String("script") && a.arguments.at(0) != QLatin1String("-") &&
        !QFileInfo(a.arguments.at(0)).isReadable())
        return QStringLiteral("script illisible : %1").arg(a.arguments.at(0));
    if (a.count < 1)
        return QStringLiteral("--count attend un nombre positif");
    return std::nullopt;
}

} // namespace

bool adresseValide(const QString &texte)
{
    const QString t = texte.trimmed();
    if (t.isEmpty() || t.size() > 2)
        return false;
    for (const QChar c : t) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return t.toInt() <= 30;
}

void declarerOptions(QCommandLineParser &ligne)
{
    ligne.addOptions({
        {{QStringLiteral("p"), QStringLiteral("port")},
         QStringLiteral("Le périphérique de la carte : COMn ou un chemin."),
         QStringLiteral("COMn|PATH")},
        {QStringLiteral("json"), QStringLiteral("Un objet JSON par résultat, un par ligne.")},
        {QStringLiteral("journal"), QStringLiteral("Écrit le journal de la liaison dans FILE."),
         QStringLiteral("FILE")},
        {QStringLiteral("idn"), QStringLiteral("scan : demande *IDN? à chaque instrument.")},
        {QStringLiteral("watch"), QStringLiteral("srq : suit la ligne jusqu'à Ctrl-C.")},
        {QStringLiteral("who"), QStringLiteral("srq : nomme les instruments qui demandent.")},
        {QStringLiteral("keep-going"), QStringLiteral("script : continue après un échec.")},
        {QStringLiteral("junit"), QStringLiteral("test : écrit un rapport JUnit XML."),
         QStringLiteral("FILE")},
        {QStringLiteral("count"), QStringLiteral("bench : nombre de requêtes (100)."),
         QStringLiteral("N")},
        {{QStringLiteral("o"), QStringLiteral("fichier")},
         QStringLiteral("enter, query : écrit la réponse octet pour octet dans FICHIER "
                        "(- : la sortie standard)."),
         QStringLiteral("FICHIER")},
        {QStringLiteral("bloc"),
         QStringLiteral("enter, query : n'écrit que les données du bloc #, longueur vérifiée.")},
        {QStringLiteral("progression"),
         QStringLiteral("enter, query : l'avancement sur stderr, même hors d'un terminal ; "
                        "avec --json, en objets.")},
    });
}

QString aideCommandes()
{
    return QStringLiteral(
        "Teste la carte contrôleur GPIB depuis un terminal ou un script.\n\n"
        "Commandes :\n"
        "  ports                     COM1..COM20 : périphérique et verdict\n"
        "  config                    le rapport de configuration\n"
        "  scan [--idn]              les adresses utilisées sur le bus\n"
        "  output ADR TEXTE          envoie TEXTE à l'instrument\n"
        "  enter ADR                 lit la réponse de l'instrument\n"
        "  query ADR TEXTE           output, puis enter\n"
        "    [-o FICHIER|-] [--bloc] [--progression]  la réponse entière, octet pour octet\n"
        "  status ADR                l'octet d'état de l'instrument\n"
        "  local ADR, reset ADR      GTL, SDC\n"
        "  clear, dclear             IFC, DCL\n"
        "  rel1 0|1, rel2 0|1        relais au repos ou au travail\n"
        "  controller ADR            change l'adresse de la carte\n"
        "  timeout S                 change le délai de la carte\n"
        "  srq [--watch] [--who]     la ligne SRQ\n"
        "  term ADR                  session interactive avec l'instrument\n"
        "  script FICHIER|-          une commande par ligne\n"
        "  test [--junit FICHIER]    l'autotest de la carte\n"
        "  bench ADR [TEXTE] [--count N]  N requêtes chronométrées\n\n"
        "Codes de sortie : 0 succès, 1 erreur ou silence, 2 usage, 3 pas de carte, "
        "4 liaison perdue.");
}

std::optional<QString> lireAppel(const QCommandLineParser &ligne, Appel &appel)
{
    const QStringList mots = ligne.positionalArguments();
    if (mots.isEmpty())
        return QStringLiteral("commande manquante (--help les liste)");
    appel.commande = mots.first();
    appel.arguments = mots.mid(1);
    const auto forme = formes().find(appel.commande);
    if (forme == formes().end())
        return QStringLiteral("commande inconnue « %1 »").arg(appel.commande);
    const qsizetype n = appel.arguments.size();
    if (n < forme->second.min)
        return QStringLiteral("%1 : argument manquant").arg(appel.commande);
    if (n > forme->second.max)
        return QStringLiteral("%1 : argument en trop « %2 »")
            .arg(appel.commande, appel.arguments.at(forme->second.max));
    for (const QString &option : k_optionsDeCommande) {
        if (ligne.isSet(option) && !forme->second.options.contains(option))
            return QStringLiteral("l'option --%1 ne s'applique pas à %2")
                .arg(option, appel.commande);
    }
    appel.idn = ligne.isSet(QStringLiteral("idn"));
    appel.watch = ligne.isSet(QStringLiteral("watch"));
    appel.who = ligne.isSet(QStringLiteral("who"));
    appel.keepGoing = ligne.isSet(QStringLiteral("keep-going"));
    appel.junit = ligne.value(QStringLiteral("junit"));
    appel.fichier = ligne.value(QStringLiteral("fichier"));
    appel.bloc = ligne.isSet(QStringLiteral("bloc"));
    appel.progression = ligne.isSet(QStringLiteral("progression"));
    if (appel.bloc && appel.fichier.isEmpty())
        return QStringLiteral("--bloc va avec -o FICHIER");
    if (ligne.isSet(QStringLiteral("count"))) {
        bool ok = false;
        appel.count = ligne.value(QStringLiteral("count")).toInt(&ok);
        if (!ok)
            appel.count = 0;
    }
    if (appel.watch && appel.who)
        return QStringLiteral("--watch et --who ne vont pas ensemble");
    return verifierArguments(appel);
}

std::optional<QString> lireLigneDeScript(const QString &texte, std::optional<Appel> &appel)
{
    appel.reset();
    // A comment starts at a '#' that begins a word; "A#B" inside a text stays.
    qsizetype diese = texte.indexOf(u'#');
    while (diese > 0 && !texte.at(diese - 1).isSpace())
        diese = texte.indexOf(u'#', diese + 1);
    const QStringList mots = QProcess::splitCommand(diese < 0 ? texte : texte.left(diese));
    if (mots.isEmpty())
        return std::nullopt;
    QCommandLineParser ligne;
    declarerOptions(ligne);
    if (!ligne.parse(QStringList{QStringLiteral("script")} + mots))
        return ligne.errorText();
    for (const char *globale : {"port", "json", "journal"}) {
        if (ligne.isSet(QLatin1String(globale)))
            return QStringLiteral("l'option --%1 n'a pas sa place dans un script")
                .arg(QLatin1String(globale));
    }
    Appel lu;
    if (auto erreur = lireAppel(ligne, lu))
        return erreur;
    if (lu.commande == QLatin1String("script") || lu.commande == QLatin1String("term"))
        return QStringLiteral("%1 n'a pas sa place dans un script").arg(lu.commande);
    appel = lu;
    return std::nullopt;
}
