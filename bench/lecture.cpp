// testcarte-bench-lecture: long replies, read whole, against the line rate.
//
// The emulated board sends at the line's pace (115200 baud, a USB-serial
// bridge handing over every millisecond), so the floor is the reply's bytes
// times 10 bits over 115200, plus the pause the instrument takes. Each figure
// is printed as one line "name | value | unit | floor or target".

#include "carte/lecture.h"
#include "carte/pilote.h"
#include "emulator/emulateur.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace {

constexpr double k_baud = 115200.0;

void ligne(const char *nom, double valeur, const char *unite, const QString &reference)
{
    std::printf("%-44s | %10.2f | %-4s | %s\n", nom, valeur, unite, qPrintable(reference));
    std::fflush(stdout);
}

std::unique_ptr<EmulateurCarte> carte(const ReponseLongue &longue, bool auRythme)
{
    ReglagesCarte r;
    r.instruments.insert(5, Instrument{});
    r.timeout_s = 2;
    r.longue = longue;
    if (auRythme) {
        r.pont = ReglagesCarte::Pont::Ftdi;
        r.latencePont_ms = 1;
    }
    auto c = std::make_unique<EmulateurCarte>(r);
    if (!c->demarrer())
        qFatal("no pseudo-terminal");
    return c;
}

ReponseLongue bloc(qsizetype n, int pause_ms)
{
    ReponseLongue l;
    l.genre = ReponseLongue::Genre::Bloc;
    l.taille = n;
    l.pause_ms = pause_ms;
    return l;
}

ReponseLongue ascii(qsizetype valeurs)
{
    ReponseLongue l;
    l.genre = ReponseLongue::Genre::Ascii;
    l.taille = valeurs;
    return l;
}

// The reply's bytes as the board sends them.
qsizetype tailleReponse(const ReponseLongue &l)
{
    if (l.genre == ReponseLongue::Genre::Ascii)
        return valeursAscii(l.taille).size() + 2;
    return enteteBloc(l.taille).size() + l.taille + 2;
}

double plancher_ms(qsizetype octets, int pause_ms)
{
    return double(octets) * 10.0 / k_baud * 1000.0 + pause_ms;
}

// The board core alone: enterEntier, then the old reading of one receive event.
void coeur(const char *nom, const ReponseLongue &l)
{
    auto c = carte(l, true);
    EtatCarte etat;
    etat.delai_ms = 2000;
    LiaisonSerie liaison(etat);
    Echange echange;
    PiloteCarte pilote(liaison, etat, echange);
    liaison.setNomPeripherique(c->chemin());
    liaison.ouvrir();
    QElapsedTimer horloge;
    horloge.start();
    const Lecture lu = pilote.enterEntier("5", {});
    const double ms = double(horloge.nsecsElapsed()) / 1e6;
    const double plancher = plancher_ms(tailleReponse(l), l.pause_ms);
    ligne(nom, ms, "ms",
          QStringLiteral("floor %1 ms, ratio %2, target < 1.10; %3 of %4 bytes")
              .arg(plancher, 0, 'f', 0)
              .arg(ms / plancher, 0, 'f', 3)
              .arg(lu.taille)
              .arg(tailleReponse(l)));
}

// What the single receive event kept of the same reply, for comparison.
void ancienneLecture(const ReponseLongue &l)
{
    auto c = carte(l, false);
    EtatCarte etat;
    etat.delai_ms = 2000;
    LiaisonSerie liaison(etat);
    Echange echange;
    PiloteCarte pilote(liaison, etat, echange);
    liaison.setNomPeripherique(c->chemin());
    liaison.ouvrir();
    const Resultat r = pilote.enter("5");
    ligne("one receive event (enter): bytes kept", double(r.reponse.size()), "B",
          QStringLiteral("of %1, for comparison").arg(tailleReponse(l)));
}

struct Execution
{
    double ms = 0;
    double maxRss_kio = 0;
    int code = -1;
};

// testcarte-cli as a child of its own, for its time and its peak memory.
Execution cli(const QString &peripherique, const QString &fichier, bool enBloc)
{
    const QByteArray programme =
        (QCoreApplication::applicationDirPath() + QStringLiteral("/testcarte-cli")).toLocal8Bit();
    QList<QByteArray> args{programme, "--port", peripherique.toLocal8Bit(), "query", "5",
                           "CURV?",   "-o",     fichier.toLocal8Bit(),      "--bloc"};
    if (!enBloc)
        args.removeLast();
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QElapsedTimer horloge;
    horloge.start();
    // Its line of result would break the table.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int refus =
        ::posix_spawn(&pid, programme.constData(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (refus != 0)
        qFatal("testcarte-cli does not start");
    int statut = 0;
    rusage usage{};
    ::wait4(pid, &statut, 0, &usage);
    return {double(horloge.nsecsElapsed()) / 1e6, double(usage.ru_maxrss),
            WIFEXITED(statut) ? WEXITSTATUS(statut) : -1};
}

Execution cliSur(const ReponseLongue &l, bool auRythme, const QString &fichier)
{
    auto c = carte(l, auRythme);
    return cli(c->chemin(), fichier, l.genre == ReponseLongue::Genre::Bloc);
}

void commandeEntiere(const char *nom, const ReponseLongue &l, const QString &fichier)
{
    const Execution e = cliSur(l, true, fichier);
    const double plancher = plancher_ms(tailleReponse(l), l.pause_ms);
    ligne(nom, e.ms, "ms",
          QStringLiteral("floor %1 ms, ratio %2, process start to exit (exit %3)")
              .arg(plancher, 0, 'f', 0)
              .arg(e.ms / plancher, 0, 'f', 3)
              .arg(e.code));
}

// testcarte-cli run from this process has this process's peak counted in
// its own (the spawn shares, then copies, the memory): the board runs in a
// process of its own here, so that this one stays the same size throughout.
Execution cliSurSimulateur(const QStringList &options, const QString &fichier, bool enBloc)
{
    QProcess simulateur;
    simulateur.start(QCoreApplication::applicationDirPath() + QStringLiteral("/testcarte-sim"),
                     QStringList{QStringLiteral("--instrument"), QStringLiteral("5"),
                                 QStringLiteral("--timeout"), QStringLiteral("2")} +
                         options);
    if (!simulateur.waitForReadyRead(10000))
        qFatal("testcarte-sim does not start");
    const QString peripherique = QString::fromLocal8Bit(simulateur.readLine().trimmed());
    const Execution e = cli(peripherique, fichier, enBloc);
    simulateur.terminate();
    simulateur.waitForFinished();
    return e;
}

// The peak memory that a reply adds to the process, against its size.
void memoire(const QString &fichier)
{
    const auto bloc = [](qsizetype n) {
        return QStringList{QStringLiteral("--bloc"), QString::number(n)};
    };
    const double base = cliSurSimulateur(bloc(10), fichier, true).maxRss_kio;
    const auto mesurer = [&](const char *nom, const QStringList &options, qsizetype taille) {
        const bool enBloc = options.first() == QLatin1String("--bloc");
        const Execution e = cliSurSimulateur(options, fichier, enBloc);
        const double ajout_kio = e.maxRss_kio - base;
        ligne(nom, ajout_kio * 1024.0 / 1e6, "MB",
              QStringLiteral("above a 10-byte reply; ratio %1 of the reply, target < 2 (exit %2)")
                  .arg(ajout_kio * 1024.0 / double(taille), 0, 'f', 2)
                  .arg(e.code));
    };
    const qsizetype mega = 1000 * 1000;
    mesurer("testcarte-cli peak memory, 1 MB block", bloc(mega), mega);
    mesurer("testcarte-cli peak memory, 16 MB block", bloc(16 * mega), 16 * mega);
    // A text reply grows as it comes, with no length to reserve.
    mesurer("testcarte-cli peak memory, 8 MB of values",
            {QStringLiteral("--ascii"), QStringLiteral("600000")}, valeursAscii(600000).size());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dossier;
    const QString fichier = dossier.filePath(QStringLiteral("reponse.bin"));
    std::printf("%-44s | %10s | %-4s | %s\n", "measure", "value", "unit", "floor or target");
    const ReponseLongue blocPause = bloc(100000, 500);
    const ReponseLongue csv = ascii(15000);
    coeur("100 kB block, 500 ms pause: core read", blocPause);
    commandeEntiere("100 kB block, 500 ms pause: query --bloc -o", blocPause, fichier);
    coeur("200 kB comma-separated: core read", csv);
    commandeEntiere("200 kB comma-separated: query -o", csv, fichier);
    ancienneLecture(csv);
    memoire(fichier);
    return 0;
}
