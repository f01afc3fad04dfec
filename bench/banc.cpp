// testcarte-bench: what the tool adds on top of the pauses the protocol sets.
//
// Each figure is printed as one line "name | value | unit | floor or target".

#include "app/fenetre.h"
#include "bus/balayage.h"
#include "bus/commandes.h"
#include "emulator/emulateur.h"
#include "instrument/commandes.h"
#include "link/decouverte.h"
#include "link/fin.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "ui/application.h"
#include "ui/plateforme.h"
#include "ui/volet.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// CPU time used by all the threads of this process, the emulated board's work in it included. Only
// the difference between two calls is of use; time spent asleep does not count.
double cpuSecondes()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Resident memory, from the second field of statm, which counts pages: 10240 pages of 4096 bytes
// give 40. Returns 0 when the file cannot be read.
double rssMo()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> champs = statm.readAll().split(' ');
    return champs.size() > 1 ? champs[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

// Milliseconds since this process started.
double depuisLeDebut()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = stat.readAll();
    // The program's name, in parentheses, may itself hold spaces, so the split starts after the
    // last ")" and its space. The list then begins at the third field of the file, and index 19 is
    // field 22, the start time in clock ticks since boot.
    const QList<QByteArray> champs = s.mid(s.lastIndexOf(')') + 2).split(' ');
    const double debut = champs.value(19).toDouble() / double(sysconf(_SC_CLK_TCK));
    // The first figure of uptime is in seconds since boot, the same origin as the start time, so
    // their difference is the age of the process.
    return (uptime.readAll().split(' ').value(0).toDouble() - debut) * 1000.0;
}

void ligne(const char *nom, double valeur, const char *unite, const QString &reference)
{
    std::printf("%-44s | %10.2f | %-4s | %s\n", nom, valeur, unite, qPrintable(reference));
    // Shows each figure as soon as it is measured, even through a pipe, and keeps it if a later
    // measure ends in qFatal.
    std::fflush(stdout);
}

// Starts a board and hands it to the caller, or ends the program, so no caller checks for null.
// Callers declare the board before the link: it is then destroyed after it.
std::unique_ptr<EmulateurCarte> carte(ReglagesCarte r = {})
{
    auto c = std::make_unique<EmulateurCarte>(std::move(r));
    if (!c->demarrer())
        qFatal("no pseudo-terminal");
    return c;
}

ReglagesCarte muette()
{
    ReglagesCarte r;
    r.mode = ReglagesCarte::Mode::Muette;
    return r;
}

// Compares what two ways of waiting 2 s cost in CPU. Both last about as long by the clock, so
// elapsed time would show no difference.
void attenteSansReponse()
{
    auto c = carte(muette());
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    liaison.setNomPeripherique(c->chemin());
    liaison.ouvrir();
    const double avant = cpuSecondes();
    liaison.attend_reponse(false);
    ligne("attend_reponse 2 s, silent board: CPU", (cpuSecondes() - avant) * 1000, "ms",
          "target < 20");

    // The naive alternative: a processEvents loop that polls the buffer.
    const double avantNaif = cpuSecondes();
    QElapsedTimer horloge;
    horloge.start();
    while (liaison.lireReponse().isEmpty() && horloge.elapsed() < 2000)
        QCoreApplication::processEvents();
    ligne("naive processEvents wait 2 s: CPU", (cpuSecondes() - avantNaif) * 1000, "ms",
          "for comparison");
}

void latence(int echanges)
{
    auto c = carte(muette());
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    liaison.setNomPeripherique(c->chemin());
    liaison.ouvrir();
    QElapsedTimer horloge;
    horloge.start();
    // Set by the signal handler and read after the wait: the latency runs up to the moment the
    // link publishes the reply, not to the return of attend_reponse. The direct connection
    // matters, since a queued one would add the event loop's delay to each figure.
    qint64 recue = 0;
    QObject::connect(
        &liaison, &LiaisonSerie::reponseRecue, &liaison, [&] { recue = horloge.nsecsElapsed(); },
        Qt::DirectConnection);
    QList<double> mesures;
    for (int i = 0; i < echanges; ++i) {
        recue = 0;
        liaison.viderReponse();
        // The clock is read before injecter, so the time of that call is part of the latency.
        const qint64 envoi = horloge.nsecsElapsed();
        c->injecter("1\r\n");
        // A round without a reply adds no sample: the percentiles cover answered rounds only.
        if (!liaison.attend_reponse(false))
            continue;
        // The board writes right after injecter(); what the link adds follows.
        mesures << double(recue - envoi) / 1e6;
    }
    std::sort(mesures.begin(), mesures.end());
    // Takes the sample at the rank rounded down, with no interpolation: for 1000 samples, p99 is
    // index 989 (0.99 x 999 = 989.01). With no samples, value() gives 0 for the percentiles and
    // for the maximum below.
    auto quantile = [&](double q) { return mesures.value(int(q * double(mesures.size() - 1))); };
    ligne("reply latency p50", quantile(0.50), "ms",
          QStringLiteral("gathering gap %1 ms included").arg(liaison.ecartRegroupement()));
    ligne("reply latency p99", quantile(0.99), "ms", "target < 10");
    ligne("reply latency max", mesures.value(mesures.size() - 1), "ms", "");
    ligne("gathering gap", liaison.ecartRegroupement(), "ms", "");
}

// Median time of one exchange: "config" written, the report received.
double echangeMedian(LiaisonSerie &liaison, int echanges)
{
    QList<double> mesures;
    QElapsedTimer horloge;
    for (int i = 0; i < echanges; ++i) {
        liaison.viderReponse();
        // Started after the old reply is cleared, so that only the write and the wait are timed.
        horloge.start();
        liaison.envoie(protocole::config());
        if (liaison.attend_reponse(false))
            mesures << double(horloge.nsecsElapsed()) / 1e6;
    }
    std::sort(mesures.begin(), mesures.end());
    // For an even count this is the upper of the two middle samples, such as index 100 of 200; it
    // is 0 when no exchange was answered.
    return mesures.value(int(mesures.size() / 2));
}

// Nanoseconds per exchange that the journal's calls cost the threads that
// make them: one write and one receive event of an exchange's size.
double coutDesAppels(int tours, bool avecJournal, const QByteArray &commande,
                     const QByteArray &reponse)
{
    QElapsedTimer horloge;
    horloge.start();
    for (int i = 0; i < tours; ++i) {
        // The test stays inside the loop so that both variants pay for it; subtracting the run
        // without the journal leaves the cost of the two calls.
        if (avecJournal) {
            journal::envoi(commande);
            journal::reception(reponse);
        }
        // Emits no instruction, but the compiler must assume that memory changed, and so cannot
        // drop the loop when its body is otherwise empty.
        __asm__ volatile("" ::: "memory");
    }
    return double(horloge.nsecsElapsed()) / tours;
}

// The journal off, then on with a file, against none: the calls' own cost
// side by side, and whole exchanges with each.
void journalDeLaLiaison(int echanges)
{
    auto c = carte();
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    liaison.setNomPeripherique(c->chemin());
    liaison.ouvrir();
    const QByteArray commande = protocole::config();
    // The report of a default board, so that the receive event has the size of a real reply to the
    // command.
    const QByteArray reponse = Carte().rapport();

    // The three measures with the journal off must come before the file is opened below.
    const double sans = coutDesAppels(1000000, false, commande, reponse);
    const double eteint = coutDesAppels(1000000, true, commande, reponse);
    const double medianEteint = echangeMedian(liaison, echanges);

    // Declared before the journal file so that it is destroyed after it: the directory and its
    // contents are removed at the end of the function.
    QTemporaryDir dossier;
    journal::Fichier fichier;
    if (!fichier.ouvrir(dossier.filePath(QStringLiteral("journal.txt")), nullptr))
        qFatal("no journal file");
    // Far fewer rounds than with the journal off, since each one now leaves two records to be
    // written.
    const int tours = 20000;
    QElapsedTimer total;
    total.start();
    const double allume = coutDesAppels(tours, true, commande, reponse);
    // The first figure stops when the calls return; the second, on the same clock, also includes
    // this wait for the records to be written.
    journal::vider();
    const double ecrit = double(total.nsecsElapsed()) / tours;
    // Must run before fermer, while the journal still has its file.
    const double medianAllume = echangeMedian(liaison, echanges);
    fichier.fermer();

    // Brings the exchange to the unit of the calls: for an exchange of 2 ms, or 2,000,000 ns, an
    // extra 200 ns is 0.01 %.
    const double echange_ns = medianEteint * 1e6;
    ligne("exchange (config and its report), p50", medianEteint, "ms", "journal off");
    ligne("journal calls per exchange, none", sans, "ns", "the loop alone");
    ligne("journal calls per exchange, off", eteint, "ns",
          QStringLiteral("%1 % of an exchange, target < 1")
              .arg((eteint - sans) / echange_ns * 100, 0, 'g', 2));
    ligne("journal calls per exchange, on (file)", allume, "ns",
          QStringLiteral("%1 % of an exchange, on the calling thread")
              .arg((allume - sans) / echange_ns * 100, 0, 'g', 2));
    ligne("journal on (file), calls until written", ecrit, "ns",
          "per exchange, the writer thread included");
    ligne("exchange with the journal on (file), p50", medianAllume, "ms",
          QStringLiteral("ratio on/off %1").arg(medianAllume / medianEteint, 0, 'f', 3));
}

// With verdicts, as the window searches: each silent device is also looked
// up in /proc.
void decouverte(int k, bool avecVerdicts = false)
{
    // Owns the silent boards until the function returns, so that their devices still exist during
    // the search.
    std::vector<std::unique_ptr<EmulateurCarte>> silencieux;
    QStringList chemins;
    for (int n = 1; n < k; ++n) {
        silencieux.push_back(carte(muette()));
        chemins << silencieux.back()->chemin();
    }
    ReglagesCarte r;
    r.err4_ms = 0;
    auto c = carte(r);
    // The board that answers goes last in the list: with k = 20, nineteen silent devices come
    // before it.
    chemins << c->chemin();
    qputenv("TESTCARTE_PORTS", chemins.join(u':').toLocal8Bit());
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    QElapsedTimer horloge;
    horloge.start();
    QList<Verdict> verdicts;
    const auto trouvee = chercherCarte(liaison, avecVerdicts ? &verdicts : nullptr);
    const double ms = double(horloge.nsecsElapsed()) / 1e6;
    if (!trouvee)
        qFatal("board not found");
    const QByteArray nom =
        "discovery, board on device " + QByteArray::number(k) + (avecVerdicts ? ", verdicts" : "");
    // The floor counts 100 ms per device, the last one included: 300 ms for k = 3.
    ligne(nom.constData(), ms, "ms",
          QStringLiteral("floor %1 ms, ratio %2").arg(k * 100).arg(ms / (k * 100), 0, 'f', 3));
    // Cleared so that later measures do not inherit a list of devices that are about to disappear.
    qunsetenv("TESTCARTE_PORTS");
}

// Every address from 1 to 30 answers the output probe at once.
ReglagesCarte busPlein()
{
    ReglagesCarte r;
    r.err4_ms = 0;
    r.accuseOutput = "OK";
    for (int n = 1; n <= 30; ++n)
        r.instruments.insert(n, Instrument{});
    return r;
}

void balayage()
{
    auto c = carte(busPlein());
    EtatCarte etat;
    etat.delai_ms = 15000;
    LiaisonSerie liaison(etat);
    liaison.setNomPeripherique(c->chemin());
    liaison.ouvrir();
    QWidget principale;
    TForm3 dialogue(liaison, etat, nullptr, &principale);
    QElapsedTimer horloge;
    horloge.start();
    dialogue.balayage();
    const double ms = double(horloge.nsecsElapsed()) / 1e6;
    // Comes to 1460 ms: fixed pauses of 100, 1000 and 50 ms, and 31 periods of 10 ms.
    const double plancher = 100 + 1000 + 31 * 10 + 50;
    ligne("scan, board answering at once", ms, "ms",
          QStringLiteral("floor %1 ms, ratio %2").arg(plancher).arg(ms / plancher, 0, 'f', 3));
    // Takes off the 1150 ms of fixed pauses and spreads the rest over the 30 addresses: a scan of
    // 1510 ms gives 12 ms each.
    ligne("scan, time per probed address", (ms - 1150) / 30, "ms", "floor 10");
}

// Discovery and the scan on a board behind an FTDI bridge whose latency the
// link knows. A probe's reply comes one latency after the command, plus its
// line time, and is published one gathering gap later.
void surPontFtdi(int latence_ms)
{
    ReglagesCarte r = busPlein();
    r.pont = ReglagesCarte::Pont::Ftdi;
    r.latencePont_ms = latence_ms;
    auto c = carte(r);
    EtatCarte etat;
    etat.delai_ms = 15000;
    LiaisonSerie liaison(etat);
    // The device is a pseudo-terminal, so the driver name and latency are supplied here. The
    // latency must be the one given to the emulated bridge above, or the link would work from a
    // wrong figure.
    liaison.setSourceFaits([latence_ms](const QString &) {
        return FaitsPeripherique{QStringLiteral("ftdi_sio"), latence_ms};
    });
    qputenv("TESTCARTE_PORTS", c->chemin().toLocal8Bit());
    QElapsedTimer horloge;
    horloge.start();
    // No device name is set and ouvrir is not called in this function: the scan below uses the
    // link as the search leaves it.
    if (!chercherCarte(liaison))
        qFatal("board behind the bridge not found");
    const double trouve = double(horloge.nsecsElapsed()) / 1e6;
    qunsetenv("TESTCARTE_PORTS");
    const QByteArray nom = "discovery, FTDI " + QByteArray::number(latence_ms) + " ms";
    ligne(nom.constData(), trouve, "ms",
          QStringLiteral("floor 100 ms, ratio %1").arg(trouve / 100, 0, 'f', 3));

    QWidget principale;
    TForm3 dialogue(liaison, etat, nullptr, &principale);
    // Restarted once the dialog is built, so that neither the search nor the construction counts
    // in the scan.
    horloge.restart();
    dialogue.balayage();
    const double ms = double(horloge.nsecsElapsed()) / 1e6;
    // Four characters of ten bits each at 115200 baud, about 0.35 ms.
    const double ligneOK = 4 * 10 * 1000.0 / 115200; // "OK" CR LF on the line
    // A probe lasts 10 ms at least, and longer when its reply does: at 16 ms of latency it takes
    // 16.35 ms plus the gathering gap. Where the 10 ms prevail, the floor below is 1450 ms.
    const double sonde = std::max(10.0, latence_ms + ligneOK + liaison.ecartRegroupement());
    const double plancher = 100 + 1000 + 30 * sonde + 50;
    const QByteArray nomBalayage = "scan, FTDI " + QByteArray::number(latence_ms) + " ms";
    ligne(nomBalayage.constData(), ms, "ms",
          QStringLiteral("floor %1 ms (probe %2 ms), ratio %3")
              .arg(plancher, 0, 'f', 0)
              .arg(sonde, 0, 'f', 2)
              .arg(ms / plancher, 0, 'f', 3));
}

void srq(bool repond, int secondes)
{
    ReglagesCarte r;
    if (!repond)
        r.mode = ReglagesCarte::Mode::Muette;
    auto c = carte(r);
    DemandeDeFin::instance().setArret([] {});
    TForm1 f;
    f.rs232().setNomPeripherique(c->chemin());
    f.rs232().ouvrir();
    // The window is not shown in this measure: the link is opened and the poll started directly.
    f.Timer1()->start();
    // A plain event loop, as the application runs: QTest::qWait would poll.
    QEventLoop boucle;
    QTimer::singleShot(secondes * 1000, &boucle, &QEventLoop::quit);
    const double avant = cpuSecondes();
    boucle.exec();
    // CPU seconds over elapsed seconds: 0.3 s used in 60 s is 0.5 %. The emulated board's share is
    // included.
    const double part = (cpuSecondes() - avant) / secondes * 100;
    f.Timer1()->stop();
    ligne(repond ? "SRQ polling, answering board: CPU" : "SRQ polling, silent board: CPU", part,
          "%", QStringLiteral("of one core over %1 s, target < 1").arg(secondes));
}

// Must be the first measure of the run: the start-up time counts from the start of the process,
// and the memory at rest would include what earlier measures left behind.
void demarrage()
{
    plateforme::setIntercepteurMessage([](const QString &, QMessageBox::Icon, const QString &) {});
    // A path with no device behind it keeps real ports out of the start-up figure.
    qputenv("TESTCARTE_PORTS", "/nonexistent/tty");
    auto f = std::make_unique<TForm1>();
    f->show();
    // A window that is not exposed in time only gives a warning; the figure is still printed and
    // then includes the whole wait.
    if (!QTest::qWaitForWindowExposed(f.get()))
        qWarning("window not exposed");
    ligne("start-up: process start to window shown", depuisLeDebut(), "ms", "target < 300");
    QTest::qWait(200);
    ligne("memory at rest (RSS)", rssMo(), "MB", "target < 60");
    auto *aff1 = f->findChild<Volet *>(QStringLiteral("aff1"));
    QElapsedTimer horloge;
    horloge.start();
    for (int i = 0; i < 100000; ++i)
        aff1->ajouterLigne(QStringLiteral("---> %1 ligne de réponse de l'instrument").arg(i));
    // Lets the pane handle its pending events. These 50 ms are part of the figure printed next.
    QTest::qWait(50);
    ligne("100 000 lines appended to a pane", double(horloge.elapsed()), "ms", "");
    ligne("memory after 100 000 lines (RSS)", rssMo(), "MB",
          QStringLiteral("pane keeps %1 lines").arg(Volet::k_lignesMax));
    qunsetenv("TESTCARTE_PORTS");
}

// Random operator actions while the SRQ poll runs: memory must stay flat,
// the poll must never be left stopped, and no reply may show for another
// command.
int soak(int secondes)
{
    ReglagesCarte r;
    r.err4_ms = 0;
    r.accuseSonde = "OK";
    Instrument appareil;
    appareil.mesure = "+7.654321E+00";
    r.instruments.insert(5, appareil);
    auto c = carte(r);
    // Set before FormActivate, so that the window looks for its board on this device only.
    qputenv("TESTCARTE_PORTS", c->chemin().toLocal8Bit());
    plateforme::setIntercepteurMessage([](const QString &, QMessageBox::Icon, const QString &) {});
    DemandeDeFin::instance().setArret([] {});
    TForm1 f;
    f.FormActivate();
    auto *aff1 = f.findChild<Volet *>(QStringLiteral("aff1"));
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    // The address at which the instrument was inserted above; the two must change together.
    f.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QStringLiteral("5"));
    f.findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(QStringLiteral("*IDN?"));
    // Each line shown in aff1 must be one of these, whichever action was drawn. The first repeats
    // the instrument's measure set above, and an action that shows a new text needs its line here.
    const QStringList attendus1{QStringLiteral("+7.654321E+00"),
                                QStringLiteral("41h     (01000001b)"),
                                QStringLiteral("TESTCARTE,INSTRUMENT EMULE,0,1.0"),
                                QStringLiteral("Local Ok"), QStringLiteral("Reset Ok")};
    // The actions hold references to the window and the board of this function, so they must not
    // run after it returns. The last one is not an operator's: it flips srq on the board.
    const QList<std::function<void()>> actions{
        [&] { f.instrument().enterClick(); },
        [&] { f.instrument().statusClick(); },
        [&] {
            // Two clicks in one action, so that the read follows its own write and no other drawn
            // action comes between them.
            f.instrument().validerClick();
            f.instrument().enterClick();
        },
        [&] { f.instrument().localClick(); },
        [&] { f.instrument().ResetClick(); },
        [&] { f.bus().rel1tClick(); },
        [&] { f.bus().rel2rClick(); },
        [&] { f.bus().ifcClick(); },
        [&] { f.bus().configClick(); },
        [&] { c->modifier([](ReglagesCarte &x) { x.srq = !x.srq; }); },
    };
    // Gives start-up time to settle before the memory that serves as the baseline is read.
    QTest::qWait(1500);
    const double rssDebut = rssMo();
    double rssMax = rssDebut;
    int erreurs = 0;
    int nombre = 0;
    QElapsedTimer horloge;
    horloge.start();
    // The LL suffix makes the product 64-bit: in int, a run of more than 2,147,483 s would
    // overflow.
    while (horloge.elapsed() < secondes * 1000LL) {
        // Both panes start each round empty, so a line is checked once. A reply slower than the
        // wait below is seen in a later round, or not at all if the clearing comes first.
        aff1->clear();
        aff2->clear();
        const int i = QRandomGenerator::global()->bounded(int(actions.size()));
        f.echange().executer(actions[i]);
        // From 50 to 399 ms, as the upper bound is excluded: the next action may come while the
        // previous one is still under way.
        QTest::qWait(QRandomGenerator::global()->bounded(50, 400));
        ++nombre;
        for (const QString &l : aff1->contenu().split(u'\n', Qt::SkipEmptyParts)) {
            if (!attendus1.contains(l)) {
                ++erreurs;
                std::fprintf(stderr, "soak: unexpected line in aff1: %s\n", qPrintable(l));
            }
        }
        for (const QString &l : aff2->contenu().split(u'\n', Qt::SkipEmptyParts)) {
            const bool relais = l.startsWith(QStringLiteral("Le relais N°"));
            // The actions only set relay 1 to work and relay 2 to rest, so any other pairing of
            // number and state is a fault.
            if (relais && l != QStringLiteral("Le relais N°1 est au travail") &&
                l != QStringLiteral("Le relais N°2 est au repos")) {
                ++erreurs;
                std::fprintf(stderr, "soak: wrong relay line: %s\n", qPrintable(l));
            }
            // The emulated board is set to answer, so this message counts as a lost reply.
            if (l == QStringLiteral("Pas de réponse...")) {
                ++erreurs;
                std::fprintf(stderr, "soak: a reply went missing\n");
            }
        }
        // A stopped timer is a fault only when no exchange is running or queued; during one, it is
        // not counted.
        if (!f.echange().occupe() && f.echange().enAttente() == 0 && !f.Timer1()->isActive()) {
            ++erreurs;
            std::fprintf(stderr, "soak: the poll was left stopped\n");
            // Started again so that one stop is not counted in every later round, and the rest of
            // the soak still runs with the poll.
            f.Timer1()->start();
        }
        rssMax = std::max(rssMax, rssMo());
    }
    ligne("soak: operator actions", nombre, "", QStringLiteral("over %1 s").arg(secondes));
    ligne("soak: faults seen", erreurs, "", "target 0");
    ligne("soak: RSS at start", rssDebut, "MB", "");
    ligne("soak: RSS at most", rssMax, "MB", "flat: within a few MB of the start");
    // Only the faults counted decide the exit code; the two memory figures are left for the reader
    // to compare.
    return erreurs == 0 ? 0 : 1;
}

} // namespace

// Runs either the soak alone, whose result becomes the exit code, or the whole series of measures,
// which returns 0 whatever the figures are.
int main(int argc, char *argv[])
{
    Application app(argc, argv);
    QCommandLineParser options;
    options.addOption({QStringLiteral("srq-s"), QStringLiteral("Seconds of SRQ polling per board."),
                       QStringLiteral("S"), QStringLiteral("60")});
    options.addOption({QStringLiteral("echanges"), QStringLiteral("Exchanges for the latency."),
                       QStringLiteral("N"), QStringLiteral("1000")});
    options.addOption({QStringLiteral("soak"), QStringLiteral("Only the soak, for S seconds."),
                       QStringLiteral("S")});
    // Ends the process itself on --help or an unknown option, before anything is measured.
    options.process(app);
    if (options.isSet(QStringLiteral("soak"))) {
        std::printf("%-44s | %10s | %-4s | %s\n", "measure", "value", "unit", "floor or target");
        return soak(options.value(QStringLiteral("soak")).toInt());
    }
    std::printf("%-44s | %10s | %-4s | %s\n", "measure", "value", "unit", "floor or target");
    demarrage();
    attenteSansReponse();
    latence(options.value(QStringLiteral("echanges")).toInt());
    // A fifth of the latency count, used twice, with the journal off and then on: 1000 gives 200
    // exchanges each.
    journalDeLaLiaison(options.value(QStringLiteral("echanges")).toInt() / 5);
    for (const int k : {1, 3, 20})
        decouverte(k);
    decouverte(20, true);
    balayage();
    // 16 ms is the usual default of the ftdi_sio driver; 1 ms is the shortest latency it takes.
    for (const int latence : {16, 1})
        surPontFtdi(latence);
    const int secondes = options.value(QStringLiteral("srq-s")).toInt();
    // Each board is polled for the full duration, so the default of 60 s makes these two calls
    // last two minutes.
    srq(true, secondes);
    srq(false, secondes);
    return 0;
}
