/*
 * Turns a command line, or one line of a script, into a checked Appel, or into a French message
 * saying why it is refused. Throughout, an empty optional means success and a string is the
 * refusal. declarerOptions sets up the parser, then lireAppel checks the command word, the
 * argument count and the options before it fills the Appel and runs the finer checks on addresses,
 * rates and texts. lireLigneDeScript splits its line with decouperMots and goes through the same
 * lireAppel, so both entrances share one set of rules. The argument count has to be checked first,
 * because the later checks index the arguments without testing the size.
 */
#include "cli/appel.h"

#include "carte/entree.h"
#include "link/texte.h"
#include "releve/releve.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <utility>

namespace {

// Arguments each command takes: at least, at most, and the options of its own.
struct Forme
{
    // Both bounds count the words after the command and are inclusive.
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
    // The minimums protect verifierArguments, which reads argument 0 or 1 directly; lowering one
    // calls for a size test there. 31 is the number of addresses from 0 to 30, and releve counts
    // words, so 2 * 31 allows 31 pairs. Its minimum of 1 lets a lone address through to
    // verifierSeries, which names the address that lacks a text.
    static const std::map<QString, Forme> table{
        {QStringLiteral("help"), {0, 0, {}}},
        {QStringLiteral("ports"), {0, 0, {}}},
        {QStringLiteral("config"), {0, 0, {}}},
        {QStringLiteral("scan"), {0, 31, {QStringLiteral("idn"), QStringLiteral("progression")}}},
        {QStringLiteral("output"), {2, 2, {QStringLiteral("confirmer")}}},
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
        {QStringLiteral("srq"), {0, 31, {QStringLiteral("watch"), QStringLiteral("who")}}},
        {QStringLiteral("term"), {1, 1, {}}},
        {QStringLiteral("script"), {1, 1, {QStringLiteral("keep-going")}}},
        {QStringLiteral("test"), {0, 0, {QStringLiteral("junit")}}},
        {QStringLiteral("bench"), {1, 2, {QStringLiteral("count")}}},
        {QStringLiteral("releve"),
         {1,
          2 * 31,
          {QStringLiteral("periode"), QStringLiteral("nombre"), QStringLiteral("duree"),
           QStringLiteral("fichier"), QStringLiteral("progression")}}},
    };
    return table;
}

// lireAppel refuses an option of this list when the command's Forme lacks it. An option left out
// of the list is accepted with every command, as port, json, journal and attente are. A new
// command option therefore belongs here, in formes() and in declarerOptions.
const QStringList k_optionsDeCommande{
    QStringLiteral("idn"),        QStringLiteral("watch"),       QStringLiteral("who"),
    QStringLiteral("keep-going"), QStringLiteral("junit"),       QStringLiteral("count"),
    QStringLiteral("confirmer"),  QStringLiteral("progression"), QStringLiteral("fichier"),
    QStringLiteral("bloc"),       QStringLiteral("periode"),     QStringLiteral("nombre"),
    QStringLiteral("duree")};

// Tells whether argument 0 has to be one address. Each command named here needs a minimum of at
// least 1 in formes(), since verifierArguments reads that argument at once. scan, srq and releve
// take several addresses and are checked by lireAdresses and verifierSeries.
bool commandeAdressee(const QString &commande)
{
    static const QStringList avecAdresse{
        QStringLiteral("output"), QStringLiteral("enter"),      QStringLiteral("query"),
        QStringLiteral("status"), QStringLiteral("local"),      QStringLiteral("reset"),
        QStringLiteral("term"),   QStringLiteral("controller"), QStringLiteral("bench")};
    return avecAdresse.contains(commande);
}

// The text without the blanks of codes 0 to 32 at its ends, as it is sent.
QString sansBlancs(const QString &texte)
{
    qsizetype debut = 0;
    qsizetype fin = texte.size();
    while (debut < fin && texte.at(debut).unicode() <= 32)
        ++debut;
    // On a text made of blanks only, debut has already reached the end, so this loop stops at once
    // and the result is empty.
    while (fin > debut && texte.at(fin - 1).unicode() <= 32)
        --fin;
    return texte.mid(debut, fin - debut);
}

// One to `max` ASCII digits, blanks of codes 0 to 32 around them allowed.
std::optional<int> nombreAscii(const QString &texte, int max)
{
    const QString t = sansBlancs(texte);
    // max limits the digits, not the value, and is compared after trimming: " 07 " passes with max
    // 2 and gives 7. Callers pass 9 at most, which keeps the sum below within an int.
    if (t.isEmpty() || t.size() > max)
        return std::nullopt;
    int valeur = 0;
    for (const QChar c : t) {
        // A plain range test, because QChar::isDigit would also accept the digits of other
        // scripts. Signs are refused too.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        valeur = valeur * 10 + (c.unicode() - u'0');
    }
    return valeur;
}

// -o FILE whose directory is missing, or that names a directory: told
// before any line of a script runs. The rest (rights, a read-only disk) is
// found when the file is opened, still before anything is sent.
std::optional<QString> refusFichier(const QString &fichier)
{
    // Empty means that no file was asked for, and "-" is the standard output; neither has a
    // directory to look for.
    if (fichier.isEmpty() || fichier == QLatin1String("-"))
        return std::nullopt;
    const QFileInfo info(fichier);
    if (info.isDir())
        return QStringLiteral("impossible d'écrire %1 : c'est un dossier").arg(fichier);
    if (!info.absoluteDir().exists())
        return QStringLiteral("impossible d'écrire %1 : le dossier %2 n'existe pas")
            .arg(fichier, QDir::toNativeSeparators(info.absolutePath()));
    return std::nullopt;
}

// releve: ADR TEXTE pairs, each checked as query checks its own.
std::optional<QString> verifierSeries(const Appel &a)
{
    // Arguments go two by two, address then text. With "5 *IDN? 7" the second turn has i = 2 and
    // finds nothing at index 3, so the message names address 7. The address is checked before its
    // text, so a bad one is reported first.
    for (qsizetype i = 0; i < a.arguments.size(); i += 2) {
        const QString &adresse = a.arguments.at(i);
        if (!adresseValide(adresse))
            return QStringLiteral("adresse invalide « %1 » : de 0 à 30, en chiffres ASCII")
                .arg(adresse);
        if (i + 1 >= a.arguments.size())
            return QStringLiteral("releve : texte manquant après l'adresse %1").arg(adresse);
        const QString &texte = a.arguments.at(i + 1);
        if (sansBlancs(texte).isEmpty())
            return QStringLiteral("texte vide pour l'adresse %1 : rien à envoyer").arg(adresse);
        if (auto refus = refusTexte(texte, versOctets(sansBlancs(adresse))))
            return refus;
    }
    return std::nullopt;
}

// releve's --periode, --nombre and --duree.
std::optional<QString> lireCadence(const QCommandLineParser &ligne, Appel &a)
{
    const QString periode = QStringLiteral("periode");
    const QString nombre = QStringLiteral("nombre");
    const QString duree = QStringLiteral("duree");
    if (ligne.isSet(nombre) && ligne.isSet(duree))
        return QStringLiteral("--nombre et --duree ne vont pas ensemble : l'un ou l'autre");
    if (ligne.isSet(periode)) {
        const QString texte = ligne.value(periode);
        const auto ms = lireDuree_ms(texte);
        if (!ms)
            return QStringLiteral("période illisible « %1 » : une durée avec son unité, comme "
                                  "200ms, 1s, 1.5s, 5min ou 2h")
                .arg(texte);
        // The minimum is compared with the value from lireDureeExacte_ms, while the Appel keeps
        // the one from lireDuree_ms. The dereference relies on the second function reading every
        // text that the first one reads.
        if (*lireDureeExacte_ms(texte) < k_periodeMin_ms)
            return QStringLiteral("période trop courte « %1 » : %2 ms au moins, le temps d'un "
                                  "aller-retour avec la carte")
                .arg(texte)
                .arg(k_periodeMin_ms);
        a.periode_ms = *ms;
    }
    if (ligne.isSet(nombre)) {
        const QString texte = ligne.value(nombre);
        // An unreadable number becomes 0, so that "abc" and "0" meet the same refusal below. Nine
        // digits at most keep the value within an int.
        a.nombre = nombreAscii(texte, 9).value_or(0);
        if (a.nombre < 1)
            return QStringLiteral("--nombre attend un nombre de lectures positif, en chiffres "
                                  "ASCII, pas « %1 »")
                .arg(texte);
    }
    if (ligne.isSet(duree)) {
        const QString texte = ligne.value(duree);
        const auto ms = lireDuree_ms(texte);
        if (!ms)
            return QStringLiteral("durée illisible « %1 » : une durée positive avec son unité, "
                                  "comme 30s, 5min ou 2h")
                .arg(texte);
        a.duree_ms = *ms;
    }
    return std::nullopt;
}

// Last of the checks, run once lireAppel has compared the argument count with formes(); the direct
// reads of arguments 0 and 1 depend on that. Tests run from the address to the text, then to the
// rules of single commands, and the first refusal is returned.
std::optional<QString> verifierArguments(const Appel &a)
{
    const QString c = a.commande;
    if (c == QLatin1String("releve")) {
        if (auto refus = verifierSeries(a))
            return refus;
    }
    if (commandeAdressee(c) && !adresseValide(a.arguments.at(0)))
        return QStringLiteral("adresse invalide « %1 » : de 0 à 30, en chiffres ASCII")
            .arg(a.arguments.at(0));
    // The text of bench is optional, so it is checked only when a second argument exists. output
    // and query have a minimum of 2 and always carry one.
    if (c == QLatin1String("output") || c == QLatin1String("query") ||
        (c == QLatin1String("bench") && a.arguments.size() > 1)) {
        if (sansBlancs(a.arguments.at(1)).isEmpty())
            return QStringLiteral("texte vide : rien à envoyer");
        if (auto refus = refusTexte(a.arguments.at(1), versOctets(sansBlancs(a.arguments.at(0)))))
            return refus;
    }
    // The comparison is exact, without trimming: "1" passes, while " 1" and "01" are refused.
    if ((c == QLatin1String("rel1") || c == QLatin1String("rel2")) &&
        a.arguments.at(0) != QLatin1String("0") && a.arguments.at(0) != QLatin1String("1"))
        return QStringLiteral("%1 attend 0 (repos) ou 1 (travail), pas « %2 »")
            .arg(c, a.arguments.at(0));
    if (c == QLatin1String("timeout") && !nombreAscii(a.arguments.at(0), 2))
        return QStringLiteral("délai invalide « %1 » : un nombre de secondes, en chiffres ASCII")
            .arg(a.arguments.at(0));
    if (c == QLatin1String("script") && a.arguments.at(0) != QLatin1String("-") &&
        !QFileInfo(a.arguments.at(0)).isReadable())
        return QStringLiteral("script illisible : %1").arg(a.arguments.at(0));
    if (auto refus = refusFichier(a.fichier))
        return refus;
    // This runs for every command, so the initial count of an Appel has to be at least 1 or all
    // calls would be refused. An unreadable --count arrives here as 0.
    if (a.count < 1)
        return QStringLiteral("--count attend un nombre positif, en chiffres ASCII");
    return std::nullopt;
}

// scan ADR... and srq --who ADR...: each address once, in order.
std::optional<QString> lireAdresses(Appel &a)
{
    // Without --who the addresses would have no use, so the first one is reported as an extra
    // argument. The table cannot tell this, as it allows srq up to 31 arguments in both cases.
    if (a.commande == QLatin1String("srq") && !a.who && !a.arguments.isEmpty())
        return QStringLiteral("srq : argument en trop « %1 » (les adresses vont avec --who)")
            .arg(a.arguments.first());
    if (a.commande != QLatin1String("scan") && a.commande != QLatin1String("srq"))
        return std::nullopt;
    for (const QString &mot : a.arguments) {
        if (!adresseValide(mot))
            return QStringLiteral("adresse invalide « %1 » : de 0 à 30, en chiffres ASCII")
                .arg(mot);
        // The dereference holds because adresseValide has just read the same word with the same
        // limit of 2 digits. Comparing numbers and not words makes "3" and "03" one address: "12 3
        // 03" ends as 3, 12.
        const int n = *nombreAscii(mot, 2);
        if (!a.adresses.contains(n))
            a.adresses.append(n);
    }
    std::sort(a.adresses.begin(), a.adresses.end());
    return std::nullopt;
}

} // namespace

// Accepts one or two ASCII digits worth 0 to 30, with blanks around them. "07" passes; "31" fails
// on its value and "007" on its length.
bool adresseValide(const QString &texte)
{
    const auto n = nombreAscii(texte, 2);
    return n && *n <= 30;
}

// Splits a line into words by quoting rules close to a shell's, without expanding variables.
// Quoted and bare pieces that touch form one word: a"b c"d gives "ab cd". When a message is
// returned, mots may already hold the words completed before the fault, so the caller must not use
// them.
std::optional<QString> decouperMots(const QString &ligne, QStringList &mots)
{
    mots.clear();
    QString mot;
    bool dansMot = false;
    enum class Guillemet { Aucun, Simple, Double } guillemet = Guillemet::Aucun;
    for (qsizetype i = 0; i < ligne.size(); ++i) {
        const QChar c = ligne.at(i);
        // Between single quotes a backslash is an ordinary character, so nothing can escape the
        // closing quote.
        if (guillemet == Guillemet::Simple) {
            if (c == u'\'')
                guillemet = Guillemet::Aucun;
            else
                mot += c;
            continue;
        }
        if (guillemet == Guillemet::Double) {
            if (c == u'"') {
                guillemet = Guillemet::Aucun;
            } else if (c == u'\\' && i + 1 < ligne.size() &&
                       QStringLiteral("$`\"\\").contains(ligne.at(i + 1))) {
                // Between double quotes a backslash is dropped only before $, `, " or another
                // backslash. Before anything else it stays: "a\n" keeps all three characters.
                mot += ligne.at(++i);
            } else {
                mot += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t') {
            // dansMot decides here, not the length of mot, so that '' or "" still counts as an
            // empty word. The exchange also empties mot for the next word.
            if (dansMot)
                mots.append(std::exchange(mot, {}));
            dansMot = false;
            continue;
        }
        // A # opens a comment only where a word would begin: a#b stays one word, and a quoted #
        // never gets here.
        if (c == u'#' && !dansMot)
            break;
        dansMot = true;
        if (c == u'\'')
            guillemet = Guillemet::Simple;
        else if (c == u'"')
            guillemet = Guillemet::Double;
        else if (c == u'\\' && i + 1 < ligne.size())
            mot += ligne.at(++i);
        else
            mot += c;
    }
    if (guillemet != Guillemet::Aucun)
        return guillemet == Guillemet::Simple ? QStringLiteral("apostrophe ouverte, jamais fermée")
                                              : QStringLiteral("guillemet ouvert, jamais fermé");
    // The last word has no blank after it to close it, so it is added here.
    if (dansMot)
        mots.append(mot);
    return std::nullopt;
}

// Options given a third string take a value and the others are flags. The rest of the code asks
// for them by long name, which also finds the short form: -o answers to "fichier". lireAppel
// expects a parser prepared here, since QCommandLineParser reports an undeclared option as not
// set.
void declarerOptions(QCommandLineParser &ligne)
{
    ligne.addOptions({
        {{QStringLiteral("p"), QStringLiteral("port")},
         QStringLiteral("Le périphérique de la carte : COMn ou un chemin."),
         QStringLiteral("COMn|CHEMIN")},
        {QStringLiteral("json"), QStringLiteral("Un objet JSON par résultat, un par ligne.")},
        {QStringLiteral("journal"), QStringLiteral("Écrit le journal de la liaison dans FICHIER."),
         QStringLiteral("FICHIER")},
        {QStringLiteral("attente"),
         QStringLiteral(
             "Attend au plus S secondes la réponse d'un instrument (par défaut le "
             "délai de la carte plus une seconde) ; le délai de la carte ne change pas."),
         QStringLiteral("S")},
        {QStringLiteral("idn"), QStringLiteral("scan : demande *IDN? à chaque instrument.")},
        {QStringLiteral("confirmer"),
         QStringLiteral("output : attend le verdict de la carte (Err4 : personne n'écoute).")},
        {QStringLiteral("watch"), QStringLiteral("srq : suit la ligne jusqu'à Ctrl-C.")},
        {QStringLiteral("who"), QStringLiteral("srq : nomme les instruments qui demandent.")},
        {QStringLiteral("keep-going"), QStringLiteral("script : continue après un échec.")},
        {QStringLiteral("junit"), QStringLiteral("test : écrit un rapport JUnit XML."),
         QStringLiteral("FICHIER")},
        {QStringLiteral("count"), QStringLiteral("bench : nombre de requêtes (100)."),
         QStringLiteral("N")},
        {{QStringLiteral("o"), QStringLiteral("fichier")},
         QStringLiteral("enter, query : écrit la réponse octet pour octet dans FICHIER "
                        "(- : la sortie standard) ; releve : y écrit les lectures."),
         QStringLiteral("FICHIER")},
        {QStringLiteral("bloc"),
         QStringLiteral("enter, query : n'écrit que les données du bloc #, longueur vérifiée.")},
        {QStringLiteral("progression"),
         QStringLiteral("scan, enter, query, releve : l'avancement sur stderr, même hors d'un "
                        "terminal ; avec --json, en objets.")},
        {QStringLiteral("periode"),
         QStringLiteral("releve : une lecture de chaque instrument par DUREE (1s ; 50ms au "
                        "moins)."),
         QStringLiteral("DUREE")},
        {QStringLiteral("nombre"), QStringLiteral("releve : s'arrête après N lectures."),
         QStringLiteral("N")},
        {QStringLiteral("duree"), QStringLiteral("releve : s'arrête après DUREE (30s, 5min, 2h)."),
         QStringLiteral("DUREE")},
    });
}

// This text is written by hand and is not derived from formes(), so a change to a command or its
// arguments has to be made in both places.
QString aideCommandes()
{
    return QStringLiteral(
        "Teste la carte contrôleur GPIB depuis un terminal ou un script.\n\n"
        "Commandes :\n"
        "  ports                     COM1..COM20 : périphérique et verdict\n"
        "  config                    le rapport de configuration\n"
        "  scan [ADR...] [--idn]     les adresses utilisées sur le bus (toutes, ou celles-ci)\n"
        "  output ADR TEXTE [--confirmer]  envoie TEXTE à l'instrument\n"
        "  enter ADR                 lit la réponse de l'instrument\n"
        "  query ADR TEXTE           output, puis enter\n"
        "    enter, query : [-o FICHIER|-] [--bloc] [--progression]\n"
        "                            la réponse entière, octet pour octet\n"
        "  status ADR                l'octet d'état de l'instrument\n"
        "  local ADR, reset ADR      GTL, SDC\n"
        "  clear, dclear             IFC, DCL\n"
        "  rel1 0|1, rel2 0|1        relais au repos ou au travail\n"
        "  controller ADR            change l'adresse de la carte\n"
        "  timeout S                 change le délai de la carte (1 à 60 s)\n"
        "  srq [--watch] [--who [ADR...]]  la ligne SRQ\n"
        "  term ADR                  session interactive avec l'instrument\n"
        "  script FICHIER|-          une commande par ligne, découpée comme par un shell\n"
        "  test [--junit FICHIER]    l'autotest de la carte\n"
        "  bench ADR [TEXTE] [--count N]  N requêtes chronométrées\n"
        "  releve [--periode DUREE] [--nombre N | --duree DUREE] [-o FICHIER] ADR TEXTE...\n"
        "                            lit chaque instrument une fois par période (CSV)\n"
        "  help                      cette aide\n\n"
        "Un texte tient sur une ligne (ni CR, ni LF, ni NUL), dans la page de codes de la "
        "carte (Windows-1252), 4096 octets au plus par commande.\n"
        "Codes de sortie : 0 succès, 1 erreur ou silence, 2 usage, 3 pas de carte, "
        "4 liaison perdue, 130 interrompu.");
}

// Needs a parser that has already parsed its words, and a fresh Appel, because lireAdresses
// appends to the list it finds. On a refusal the Appel may be partly filled and should be dropped.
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
    // The index max is that of the first argument too many: "status 5 6" has max 1, so the message
    // quotes "6".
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
    appel.confirmer = ligne.isSet(QStringLiteral("confirmer"));
    appel.progression = ligne.isSet(QStringLiteral("progression"));
    // An empty name (an unset variable in a shell) must not quietly mean "no file".
    for (const QString &option : {QStringLiteral("junit"), QStringLiteral("fichier")}) {
        if (ligne.isSet(option) && ligne.value(option).isEmpty())
            return QStringLiteral("--%1 attend un nom de fichier").arg(option);
    }
    // An option that is not set reads as an empty string, which then means no file; the loop above
    // has already refused an empty name given explicitly.
    appel.junit = ligne.value(QStringLiteral("junit"));
    // The count changes only when the option is present. Text that is not a number of up to 9
    // digits becomes 0, which verifierArguments refuses.
    if (ligne.isSet(QStringLiteral("count")))
        appel.count = nombreAscii(ligne.value(QStringLiteral("count")), 9).value_or(0);
    appel.fichier = ligne.value(QStringLiteral("fichier"));
    appel.bloc = ligne.isSet(QStringLiteral("bloc"));
    if (appel.bloc && appel.fichier.isEmpty())
        return QStringLiteral("--bloc va avec -o FICHIER");
    if (appel.watch && appel.who)
        return QStringLiteral("--watch et --who ne vont pas ensemble");
    if (auto erreur = lireAdresses(appel))
        return erreur;
    if (auto erreur = lireCadence(ligne, appel))
        return erreur;
    return verifierArguments(appel);
}

// Three outcomes: a message with appel empty when the line is refused, no message with appel empty
// for a blank or comment line, and no message with appel filled for a command to run. Callers
// therefore have to test both.
std::optional<QString> lireLigneDeScript(const QString &texte, std::optional<Appel> &appel)
{
    appel.reset();
    QStringList mots;
    if (auto erreur = decouperMots(texte, mots))
        return erreur;
    if (mots.isEmpty())
        return std::nullopt;
    QCommandLineParser ligne;
    declarerOptions(ligne);
    // The parser skips the first word as the program name, so one is put in front of the line's
    // own words. parse() returns its errors, whereas process() would end the whole program on a
    // bad line.
    if (!ligne.parse(QStringList{QStringLiteral("script")} + mots))
        return ligne.errorText();
    // lireAppel lets these four through, as they are not in k_optionsDeCommande, and it does not
    // read them. Without this test a line carrying one would be accepted and the option ignored.
    for (const char *globale : {"port", "json", "journal", "attente"}) {
        if (ligne.isSet(QLatin1String(globale)))
            return QStringLiteral("l'option --%1 n'a pas sa place dans un script")
                .arg(QLatin1String(globale));
    }
    Appel lu;
    if (auto erreur = lireAppel(ligne, lu))
        return erreur;
    // Tested after lireAppel, so a misspelt or incomplete command gets its own message first: a
    // bare "releve" is told that an argument is missing.
    if (lu.commande == QLatin1String("script") || lu.commande == QLatin1String("term") ||
        lu.commande == QLatin1String("help") || lu.commande == QLatin1String("releve"))
        return QStringLiteral("%1 n'a pas sa place dans un script").arg(lu.commande);
    // Assigned only after the last check, so a refused line never leaves a half-filled command
    // behind.
    appel = lu;
    return std::nullopt;
}
