// testcarte-sim: an emulated GPIB board on a pseudo-terminal.
//
// Prints the device path, then serves until SIGINT or SIGTERM. SIGUSR1
// makes the instruments named by --srq ask for service again (the first
// instrument when none is named), or withdraws their requests when one is
// still pending; SIGHUP resets the board (its default
// time-out, its power-on report sent unasked); SIGUSR2 unplugs the board and
// ends.

#include "emulator/emulateur.h"
#include "link/aide.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The two ends of a socket pair: surSignal() writes to [0] and the notifier in main() reads from
// [1]. Both are -1 until socketpair() succeeds, so the handlers must not be installed earlier.
int g_signaux[2] = {-1, -1};

// Runs in signal context, where locking a mutex, allocating or calling Qt is forbidden. It
// therefore only passes the signal's number on as one byte with write(), which is allowed there;
// the real work happens later in the event loop.
void surSignal(int numero)
{
    // The signal numbers used here are small enough to fit in a char, so the reader gets back the
    // same value and can compare it with SIGUSR1 or SIGHUP.
    const char c = static_cast<char>(numero);
    [[maybe_unused]] const auto n = ::write(g_signaux[0], &c, 1);
}

bool lireInstrument(const QString &texte, ReglagesCarte &reglages)
{
    // ADR or ADR=MEASURE
    const qsizetype egal = texte.indexOf(u'=');
    // Without "=", egal is -1 and left(-1) returns the whole text, so "7" and "7=1.25" both give
    // address 7.
    bool ok = false;
    const int adresse = texte.left(egal).toInt(&ok);
    // Addresses run from 0 to 30; "31", "-1", "abc" and an empty text are refused before anything
    // is stored.
    if (!ok || adresse < 0 || adresse > 30)
        return false;
    // Starts from the defaults, and mesure is replaced only when "=" is present. So "7" keeps the
    // default measure, while "7=" sets an empty one.
    Instrument appareil;
    if (egal >= 0)
        appareil.mesure = texte.mid(egal + 1).toLatin1();
    // A repeated address replaces the earlier instrument: after "7=A" and "7=B", only B remains at
    // 7.
    reglages.instruments.insert(adresse, appareil);
    return true;
}

// ftdi, ftdi:LATENCE_MS or cdc.
bool lirePont(const QString &texte, ReglagesCarte &reglages)
{
    if (texte == QLatin1String("cdc")) {
        reglages.pont = ReglagesCarte::Pont::Cdc;
        return true;
    }
    // "ftdi" splits into one part and "ftdi:4" into two; "ftdi:4:1" has three and is refused.
    const QStringList parties = texte.split(u':');
    if (parties.size() > 2 || parties.front() != QLatin1String("ftdi"))
        return false;
    // Written before the latency has been checked, so a false return can leave the settings half
    // changed. That holds for the other parsers here too, and main() exits with code 2 on false
    // without using them.
    reglages.pont = ReglagesCarte::Pont::Ftdi;
    if (parties.size() == 1)
        return true;
    // "ftdi" alone keeps the default latency. After a colon the number is required and must lie in
    // 1..255, so "ftdi:", "ftdi:0" and "ftdi:256" are all refused.
    bool ok = false;
    reglages.latencePont_ms = parties.back().toInt(&ok);
    return ok && reglages.latencePont_ms >= 1 && reglages.latencePont_ms <= 255;
}

// N, N:PAUSE_MS; the parts as numbers, or nothing when one is not.
std::optional<QList<qint64>> nombres(const QString &texte, qsizetype maximum)
{
    QList<qint64> valeurs;
    // Empty parts are kept by split(), so "1000:" gives "1000" and "", and the second fails the
    // conversion below. With a maximum of 2, "1000:50" gives {1000, 50} and "1:2:3" gives nothing.
    const QStringList parties = texte.split(u':');
    if (parties.size() > maximum)
        return std::nullopt;
    for (const QString &partie : parties) {
        bool ok = false;
        valeurs << partie.toLongLong(&ok);
        if (!ok || valeurs.last() < 0)
            return std::nullopt;
    }
    // A returned list holds at least one number, because split() yields at least one part even for
    // an empty text. The callers rely on this when they read at(0) without checking the size.
    return valeurs;
}

// --bloc N[:PAUSE_MS], --bloc-coupe K, --ascii N[:BURST[:MS]].
bool lireLongue(const QCommandLineParser &ligne, ReglagesCarte &reglages)
{
    // The kinds of long answer exclude one another. The block form is read first, and the two
    // later branches refuse to go on when genre is no longer Aucune, so --bloc with --ascii fails.
    ReponseLongue &l = reglages.longue;
    if (ligne.isSet(QStringLiteral("bloc"))) {
        const auto n = nombres(ligne.value(QStringLiteral("bloc")), 2);
        // The header of a definite-length block gives the number of digits of its count as a
        // single digit, so the count can have nine digits at most.
        if (!n || n->at(0) < 1 || n->at(0) > 999999999)
            return false;
        l.genre = ReponseLongue::Genre::Bloc;
        l.taille = n->at(0);
        l.pause_ms = n->size() > 1 ? int(n->at(1)) : 0;
        // A cut has a meaning only for a definite-length block, so it is read inside this branch.
        // err4ApresCoupe in turn is read only when a cut is given.
        if (ligne.isSet(QStringLiteral("bloc-coupe"))) {
            const auto k = nombres(ligne.value(QStringLiteral("bloc-coupe")), 1);
            if (!k)
                return false;
            l.coupe = k->at(0);
            l.err4ApresCoupe = ligne.isSet(QStringLiteral("err4-apres-coupe"));
        }
    }
    if (ligne.isSet(QStringLiteral("bloc-indefini"))) {
        const auto n = nombres(ligne.value(QStringLiteral("bloc-indefini")), 3);
        // Either N alone or all three numbers: a position without its pause is refused. For
        // example "1000:200:50" gives taille 1000, lfPause 200 and pause_ms 50, while "1000:200"
        // fails.
        if (!n || n->size() == 2 || n->at(0) < 1 || l.genre != ReponseLongue::Genre::Aucune)
            return false;
        l.genre = ReponseLongue::Genre::Indefini;
        l.taille = n->at(0);
        if (n->size() == 3) {
            l.lfPause = n->at(1);
            l.pause_ms = int(n->at(2));
        }
    }
    if (ligne.isSet(QStringLiteral("ascii"))) {
        const auto n = nombres(ligne.value(QStringLiteral("ascii")), 3);
        if (!n || n->at(0) < 1 || l.genre != ReponseLongue::Genre::Aucune)
            return false;
        l.genre = ReponseLongue::Genre::Ascii;
        l.taille = n->at(0);
        // A burst of 0 bytes would never move the answer forward, so it is raised to 1. "500:0:5"
        // thus sends 500 values one byte at a time, 5 ms apart; "500" keeps the default burst and
        // gap.
        if (n->size() > 1)
            l.rafale = std::max<qint64>(1, n->at(1));
        if (n->size() > 2)
            l.ecartRafale_ms = int(n->at(2));
    }
    return true;
}

// --ecart-ms MS[:MAX], --par-ligne, --fin-de-ligne, --echo-commandes, --ligne-en-trop.
bool lireLignes(const QCommandLineParser &ligne, ReglagesCarte &reglages)
{
    // This option has a default, so value() gives "2" when it is absent and the parse still
    // succeeds.
    const auto ecart = nombres(ligne.value(QStringLiteral("ecart-ms")), 2);
    if (!ecart)
        return false;
    reglages.ecartMorceaux_ms = int(ecart->at(0));
    // "5:20" gives a gap of 5 and a maximum of 20; "5" alone leaves the maximum at 0, which stands
    // for no range.
    reglages.ecartMorceauxMax_ms = ecart->size() > 1 ? int(ecart->at(1)) : 0;
    reglages.parLigne = ligne.isSet(QStringLiteral("par-ligne"));
    const QMap<QString, QByteArray> fins{{QStringLiteral("crlf"), "\r\n"},
                                         {QStringLiteral("lfcr"), "\n\r"},
                                         {QStringLiteral("cr"), "\r"},
                                         {QStringLiteral("lf"), "\n"}};
    const QString fin = ligne.value(QStringLiteral("fin-de-ligne"));
    if (!fins.contains(fin))
        return false;
    // Must be set before --fin-bloc is read, because "lf+ligne" builds its ending from it: with
    // lfcr it becomes LF LF CR.
    reglages.finDeLigne = fins.value(fin);
    // "ligne" matches no assignment and leaves finBloc as it was, just as when the option is
    // absent. Any word outside the four is refused.
    if (ligne.isSet(QStringLiteral("fin-bloc"))) {
        const QString finBloc = ligne.value(QStringLiteral("fin-bloc"));
        if (finBloc == QLatin1String("lf"))
            reglages.finBloc = "\n";
        else if (finBloc == QLatin1String("lf+ligne"))
            reglages.finBloc = "\n" + reglages.finDeLigne;
        else if (finBloc == QLatin1String("rien"))
            reglages.finBloc = QByteArray();
        else if (finBloc != QLatin1String("ligne"))
            return false;
    }
    if (ligne.isSet(QStringLiteral("deux-messages"))) {
        bool ok = false;
        reglages.deuxiemeMessage_ms = ligne.value(QStringLiteral("deux-messages")).toInt(&ok);
        if (!ok || reglages.deuxiemeMessage_ms < 0)
            return false;
    }
    for (const QString &n : ligne.values(QStringLiteral("bruit-srq")))
        reglages.bruitSrq << n.toInt();
    reglages.titreRapport = ligne.value(QStringLiteral("titre-rapport")).toLatin1();
    reglages.apresSrq = ligne.value(QStringLiteral("apres-srq")).toLatin1();
    reglages.echoCommandes = ligne.isSet(QStringLiteral("echo-commandes"));
    if (ligne.isSet(QStringLiteral("ligne-en-trop"))) {
        const QString texte = ligne.value(QStringLiteral("ligne-en-trop"));
        // Splits at the last colon so that the text may hold colons itself: "a:b:200" gives "a:b"
        // after 200 ms. A text with a colon therefore needs its delay, since "a:b" alone would
        // read "b" as the number and fail. Without a colon the default delay stays.
        const qsizetype deuxPoints = texte.lastIndexOf(u':');
        reglages.ligneEnTrop = texte.left(deuxPoints < 0 ? texte.size() : deuxPoints).toLatin1();
        if (deuxPoints >= 0) {
            bool ok = false;
            reglages.ligneEnTrop_ms = texte.mid(deuxPoints + 1).toInt(&ok);
            if (!ok || reglages.ligneEnTrop_ms < 0)
                return false;
        }
    }
    // The extra text must stay a single line, so an embedded CR or LF is refused.
    return !reglages.ligneEnTrop.contains('\n') && !reglages.ligneEnTrop.contains('\r');
}

// Options declared with a default value can be read through value() without a test, because it
// returns the default when the option is absent. The others give an empty text then, so the
// readers call isSet() first wherever absent and empty must differ. An option added here has no
// effect until main() or one of the parsers reads it.
void ajouterOptions(QCommandLineParser &ligne)
{
    ligne.setApplicationDescription(QStringLiteral("Carte GPIB émulée sur un pseudo-terminal."));
    ligne.addHelpOption();
    ligne.addVersionOption();
    ligne.addOptions({
        {QStringLiteral("link"),
         QStringLiteral("Crée un lien symbolique CHEMIN vers le périphérique."),
         QStringLiteral("CHEMIN")},
        {QStringLiteral("adresse"), QStringLiteral("L'adresse GPIB de la carte (0)."),
         QStringLiteral("N"), QStringLiteral("0")},
        {QStringLiteral("timeout"), QStringLiteral("Le délai de la carte en secondes (15)."),
         QStringLiteral("S"), QStringLiteral("15")},
        {QStringLiteral("instrument"),
         QStringLiteral("Un instrument à l'adresse ADR qui répond MESURE ; répétable."),
         QStringLiteral("ADR[=MESURE]")},
        {QStringLiteral("accuse-output"),
         QStringLiteral("Ce qu'un instrument présent répond à output (rien)."),
         QStringLiteral("TEXTE")},
        {QStringLiteral("accuse-sonde"),
         QStringLiteral(
             "Ce qu'un instrument présent répond à un output vide, la sonde du balayage (rien)."),
         QStringLiteral("TEXTE")},
        {QStringLiteral("err4-ms"),
         QStringLiteral("Délai avant Err4 pour une adresse vide (le délai de la carte)."),
         QStringLiteral("MS")},
        {QStringLiteral("morceaux"), QStringLiteral("Envoie chaque réponse en N morceaux (1)."),
         QStringLiteral("N"), QStringLiteral("1")},
        {QStringLiteral("ecart-ms"),
         QStringLiteral("Écart entre deux morceaux (2) ; MS:MAX tire chaque écart entre les deux."),
         QStringLiteral("MS[:MAX]"), QStringLiteral("2")},
        {QStringLiteral("par-ligne"),
         QStringLiteral("Envoie chaque réponse ligne par ligne, à --ecart-ms d'écart.")},
        {QStringLiteral("fin-de-ligne"),
         QStringLiteral("La fin de ligne de la carte : crlf (CR LF, par défaut), lfcr, cr "
                        "ou lf."),
         QStringLiteral("crlf|lfcr|cr|lf"), QStringLiteral("crlf")},
        {QStringLiteral("fin-bloc"),
         QStringLiteral("Ce qui suit le compte d'un --bloc : ligne (la fin de ligne de la "
                        "carte, par défaut), lf (le LF de l'instrument seul), lf+ligne, ou rien."),
         QStringLiteral("ligne|lf|lf+ligne|rien")},
        {QStringLiteral("deux-messages"),
         QStringLiteral("Une requête qui contient *OPC? reçoit sa réponse, puis « 1 » MS plus "
                        "tard, dans le même enter(."),
         QStringLiteral("MS")},
        {QStringLiteral("bruit-srq"),
         QStringLiteral("Un octet de bruit 0xFF avant la réponse au N-ième SRQ? (à partir de 1) ; "
                        "répétable."),
         QStringLiteral("N")},
        {QStringLiteral("titre-rapport"),
         QStringLiteral("Une ligne de titre avant la ligne d'adresse du rapport."),
         QStringLiteral("TEXTE")},
        {QStringLiteral("apres-srq"), QStringLiteral("Une ligne du rapport après sa ligne SRQ."),
         QStringLiteral("TEXTE")},
        {QStringLiteral("echo-commandes"),
         QStringLiteral("Renvoie chaque commande, avec sa fin de ligne, avant sa réponse.")},
        {QStringLiteral("ligne-en-trop"),
         QStringLiteral("Après chaque lecture d'un instrument, envoie la ligne TEXTE sans "
                        "demande, MS plus tard (150)."),
         QStringLiteral("TEXTE[:MS]")},
        {QStringLiteral("err4-apres-coupe"),
         QStringLiteral("Avec --bloc-coupe : dit Err4 une fois le délai de la carte écoulé.")},
        {QStringLiteral("bloc-indefini"),
         QStringLiteral("Les lectures répondent #0, N octets au hasard, LF, puis la fin de "
                        "ligne ; l'octet à POS est un LF suivi d'une pause de PAUSE_MS."),
         QStringLiteral("N[:POS:PAUSE_MS]")},
        {QStringLiteral("pont"),
         QStringLiteral("Livre les réponses comme un pont USB-série : ftdi[:LATENCE_MS] (16) "
                        "ou cdc."),
         QStringLiteral("ftdi[:MS]|cdc")},
        {QStringLiteral("lent"), QStringLiteral("Retarde chaque réponse de MS."),
         QStringLiteral("MS"), QStringLiteral("0")},
        {QStringLiteral("mesure-ms"),
         QStringLiteral("Retarde la mesure d'un instrument (pas son identité) de MS."),
         QStringLiteral("MS"), QStringLiteral("0")},
        {QStringLiteral("muette"), QStringLiteral("Ne répond jamais.")},
        {QStringLiteral("echo"), QStringLiteral("Renvoie chaque commande.")},
        {QStringLiteral("bruit"), QStringLiteral("Répond du charabia à chaque commande.")},
        {QStringLiteral("srq"),
         QStringLiteral("L'instrument à l'adresse ADR demande service ; répétable. Une "
                        "interrogation série efface sa demande."),
         QStringLiteral("ADR")},
        {QStringLiteral("srq-ligne"),
         QStringLiteral("Tient la ligne SRQ levée, quoi que fassent les instruments.")},
        {QStringLiteral("bloc"),
         QStringLiteral("Les lectures répondent un bloc de longueur définie de N octets au "
                        "hasard, puis CR LF, avec une pause de PAUSE_MS à mi-chemin."),
         QStringLiteral("N[:PAUSE_MS]")},
        {QStringLiteral("bloc-coupe"),
         QStringLiteral("Avec --bloc : la carte s'arrête pour de bon après K octets de données."),
         QStringLiteral("K")},
        {QStringLiteral("ascii"),
         QStringLiteral("Les lectures répondent N valeurs séparées par des virgules, puis CR "
                        "LF, par rafales de RAFALE octets (1024) à MS d'écart (2)."),
         QStringLiteral("N[:RAFALE[:MS]]")},
        {QStringLiteral("relais-bloque"),
         QStringLiteral("Le relais N (1 ou 2) reste au repos quoi qu'on lui demande."),
         QStringLiteral("N"), QStringLiteral("0")},
    });
}

} // namespace

// Turns the command line into a ReglagesCarte, starts the board with it, then sits in the event
// loop while the board's own thread answers. Exit code 2 means a bad option, 1 a failure to start,
// and 0 a normal end after a signal.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    AideFrancaise aide;
    // The translator, the name and the version must be in place before process(), which itself
    // prints the help, the version or an option error and then ends the program.
    QCoreApplication::installTranslator(&aide);
    QCoreApplication::setApplicationName(QStringLiteral("testcarte-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESTCARTE_VERSION));
    QCommandLineParser ligne;
    ajouterOptions(ligne);
    ligne.process(app);

    ReglagesCarte reglages;
    reglages.adresse = ligne.value(QStringLiteral("adresse")).toInt();
    reglages.timeout_s = ligne.value(QStringLiteral("timeout")).toInt();
    for (const QString &texte : ligne.values(QStringLiteral("instrument"))) {
        if (!lireInstrument(texte, reglages)) {
            std::fprintf(stderr, "testcarte-sim: bad --instrument %s\n", qPrintable(texte));
            return 2;
        }
    }
    reglages.accuseOutput = ligne.value(QStringLiteral("accuse-output")).toLatin1();
    reglages.accuseSonde = ligne.value(QStringLiteral("accuse-sonde")).toLatin1();
    // Left untouched when the option is absent, so that the default, the board's own time-out,
    // still applies; reading it anyway would store 0.
    if (ligne.isSet(QStringLiteral("err4-ms")))
        reglages.err4_ms = ligne.value(QStringLiteral("err4-ms")).toInt();
    reglages.morceaux = ligne.value(QStringLiteral("morceaux")).toInt();
    reglages.retard_ms = ligne.value(QStringLiteral("lent")).toInt();
    reglages.mesure_ms = ligne.value(QStringLiteral("mesure-ms")).toInt();
    if (ligne.isSet(QStringLiteral("pont")) &&
        !lirePont(ligne.value(QStringLiteral("pont")), reglages)) {
        std::fprintf(stderr, "testcarte-sim: bad --pont %s\n",
                     qPrintable(ligne.value(QStringLiteral("pont"))));
        return 2;
    }
    if (!lireLongue(ligne, reglages)) {
        std::fprintf(stderr, "testcarte-sim: bad --bloc, --bloc-coupe or --ascii\n");
        return 2;
    }
    reglages.srq = ligne.isSet(QStringLiteral("srq-ligne"));
    // The addresses that SIGUSR1 will act on. They are checked against the instruments, so the
    // --instrument options must have been read before this loop, whatever their order on the
    // command line.
    QList<int> demandeurs;
    for (const QString &texte : ligne.values(QStringLiteral("srq"))) {
        bool ok = false;
        const int adresse = texte.toInt(&ok);
        if (!ok || !reglages.instruments.contains(adresse)) {
            std::fprintf(stderr, "testcarte-sim: --srq %s names no instrument\n",
                         qPrintable(texte));
            return 2;
        }
        // The named instruments ask for service from the start, before any signal arrives.
        reglages.instruments[adresse].demande = true;
        demandeurs << adresse;
    }
    // The map is sorted by address, so this picks the lowest one, not the first typed:
    // "--instrument 9 --instrument 3" gives 3. Unlike the addresses named by --srq, this one does
    // not ask for service until SIGUSR1 comes. With no instrument the list stays empty and the
    // signal changes nothing.
    if (demandeurs.isEmpty() && !reglages.instruments.isEmpty())
        demandeurs << reglages.instruments.firstKey();
    if (!lireLignes(ligne, reglages)) {
        std::fprintf(stderr, "testcarte-sim: bad --ecart-ms, --fin-de-ligne or --ligne-en-trop\n");
        return 2;
    }
    reglages.relaisBloque = ligne.value(QStringLiteral("relais-bloque")).toInt();
    // Only one mode can hold: when several are given, --muette wins over --echo, and --echo over
    // --bruit.
    if (ligne.isSet(QStringLiteral("muette")))
        reglages.mode = ReglagesCarte::Mode::Muette;
    else if (ligne.isSet(QStringLiteral("echo")))
        reglages.mode = ReglagesCarte::Mode::Echo;
    else if (ligne.isSet(QStringLiteral("bruit")))
        reglages.mode = ReglagesCarte::Mode::Bruit;

    // The board takes its own copy of the settings. From here on, changing the local reglages has
    // no effect; changes must go through modifier().
    EmulateurCarte carte(reglages);
    QString erreur;
    if (!carte.demarrer(&erreur)) {
        std::fprintf(stderr, "testcarte-sim: %s\n", qPrintable(erreur));
        return 1;
    }
    const QString lien = ligne.value(QStringLiteral("link"));
    if (!lien.isEmpty()) {
        // link() does not replace an existing file, so a link left at this path by an earlier run
        // has to go first. A failed removal is not tested, since usually nothing is there; a real
        // obstacle shows up when link() fails.
        QFile::remove(lien);
        if (!QFile::link(carte.chemin(), lien)) {
            std::fprintf(stderr, "testcarte-sim: cannot link %s\n", qPrintable(lien));
            return 1;
        }
    }
    std::printf("%s\n", qPrintable(carte.chemin()));
    // When standard output is a pipe it is fully buffered, and a script waiting for the path would
    // block for as long as the board serves. The flush hands the line over at once.
    std::fflush(stdout);

    // The pair must exist before the handlers are installed, as they write to it. A signal that
    // arrives before exec() is not lost: its byte waits in the socket until the notifier is
    // served.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signaux) != 0)
        return 1;
    for (const int numero : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
        std::signal(numero, surSignal);
    QSocketNotifier notifier(g_signaux[1], QSocketNotifier::Read);
    // Runs in the main thread's event loop, outside signal context, so it may lock and call Qt
    // freely. One byte is read per activation; if several signals are queued, the notifier fires
    // again for the rest.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char numero = 0;
        if (::read(g_signaux[1], &numero, 1) != 1)
            return;
        if (numero == SIGUSR1) {
            // A toggle: a second signal withdraws the request a serial poll
            // has not served yet.
            carte.modifier([&demandeurs](ReglagesCarte &r) {
                // One pending request is enough to withdraw them all. With 5 still pending and 9
                // already served, demande is false and both are cleared; the next signal then
                // raises both together.
                const bool demande =
                    std::none_of(demandeurs.cbegin(), demandeurs.cend(),
                                 [&r](int adresse) { return r.instruments[adresse].demande; });
                for (const int adresse : demandeurs)
                    r.instruments[adresse].demande = demande;
            });
            return;
        }
        if (numero == SIGHUP) {
            carte.redemarrer();
            return;
        }
        // Reached by SIGUSR2, SIGINT and SIGTERM alike. debrancher() returns once the board's
        // thread has stopped, so nothing is being served any more when the event loop ends.
        carte.debrancher();
        QCoreApplication::quit();
    });
    const int code = app.exec();
    // The device is gone by now, so the link would point to nothing.
    if (!lien.isEmpty())
        QFile::remove(lien);
    return code;
}
