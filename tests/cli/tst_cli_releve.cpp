// testcarte-cli releve against an emulated board: the schedule, a series
// that fails for a while, Ctrl-C, the board unplugged and back, bad input.

#include "banc.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

namespace {

// Runs the releve command of testcarte-cli as a child process against an emulated board and checks
// its rows, its summary and its exit code against each other. Runs that end by themselves go
// through lancer, which collects the output afterwards. Runs that must be disturbed start with
// demarrer; suivre then reads their JSON rows as they arrive, and its callback can remove an
// instrument or unplug the board at a chosen row. Two tests send SIGINT instead. Each test starts
// its own board, so none depends on what another left behind.
struct Sortie
{
    int code = -1;
    QByteArray sortie;
    QByteArray erreurs;
};

// Returns as soon as the program runs. The caller owns `p` and must read it to its end, with
// suivre or waitForFinished, before looking at the exit code.
void demarrer(QProcess &p, const QString &chemin, const QStringList &arguments)
{
    p.setProgram(QStringLiteral(TESTCARTE_CLI));
    p.setArguments(QStringList{QStringLiteral("--port"), chemin} + arguments);
    p.start();
    if (!p.waitForStarted())
        qFatal("testcarte-cli does not start");
}

// Only for runs that stop by themselves: nothing here interrupts one, and after 120 s qFatal
// aborts the whole test executable.
Sortie lancer(const QString &chemin, const QStringList &arguments)
{
    QProcess p;
    demarrer(p, chemin, arguments);
    if (!p.waitForFinished(120000))
        qFatal("testcarte-cli does not end");
    // A crash has no meaningful exit code, so it becomes -1, which no test expects.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Instruments at 5 (the emulator's measure) and 7 (a value with a unit);
// an empty address answers Err4 at once.
ReglagesCarte deuxInstruments()
{
    ReglagesCarte r = carteRapide({5, 7});
    // The unit checks that the value is taken out of the reply, 2.5, while the reply itself is
    // kept whole, "+2.5 VDC".
    r.instruments[7].mesure = "+2.5 VDC";
    return r;
}

// Reads the program's JSON lines as they come, handing each row to `vu`,
// until it ends. Returns every object.
QList<QJsonObject> suivre(QProcess &p, const std::function<void(const QJsonObject &)> &vu = {})
{
    // Only standard output is read here; standard error stays buffered in `p` for the caller to
    // check afterwards.
    QList<QJsonObject> objets;
    QElapsedTimer chrono;
    chrono.start();
    // Bounds a program that never ends: the objects read so far are returned, and the caller's
    // checks decide.
    while (chrono.elapsed() < 120000) {
        while (p.canReadLine()) {
            const QJsonObject objet = QJsonDocument::fromJson(p.readLine()).object();
            objets << objet;
            // Only rows have "horodatage"; the summary is added to the list but not handed to
            // `vu`. The callback runs before the next line is read, so a change it makes to the
            // board follows the row closely.
            if (vu && objet.contains("horodatage"))
                vu(objet);
        }
        // The program may have ended with lines still in the buffer, so both conditions are
        // needed: stopping on the state alone could lose the last rows or the summary.
        if (p.state() == QProcess::NotRunning && !p.canReadLine())
            break;
        // The short wait lets the loop look at the process state again even when no output comes.
        p.waitForReadyRead(50);
    }
    return objets;
}

// Keeps the order of arrival, so index k is the k-th row of that series. The summary has no
// "horodatage" and is left out.
QList<QJsonObject> lignesDe(const QList<QJsonObject> &objets, int adresse)
{
    QList<QJsonObject> lignes;
    for (const QJsonObject &o : objets) {
        if (o.contains("horodatage") && o.value("adresse").toInt() == adresse)
            lignes << o;
    }
    return lignes;
}

// Milliseconds are needed because the tests compare slots 200 ms apart; only differences between
// two instants are used.
qint64 instant(const QByteArray &horodatage)
{
    return QDateTime::fromString(QString::fromLatin1(horodatage), Qt::ISODateWithMs)
        .toMSecsSinceEpoch();
}

// The rows of a file whose every row is whole; waits for at least n.
QList<QByteArray> rangees(const QString &chemin)
{
    // Reads the file once, as it stands. A file not created yet gives an empty list, so a caller
    // can poll from the moment the program starts.
    QFile f(chemin);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lignes = f.readAll().split('\n');
    // With "a\nb\nc" the result is a and b: c has no LF yet and may be half written. split()
    // returns at least one element, so removeLast() also holds for an empty file.
    lignes.removeLast(); // what follows the last LF
    return lignes;
}

} // namespace

class TstCliReleve : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cadence();
    void duree();
    void instrumentMuet();
    void interrompu();
    void interrompuPendantUneLecture();
    void rebranchement();
    void mauvaisesEntrees_data();
    void mauvaisesEntrees();
    void fichierExistant();
};

// 20 readings of two instruments every 200 ms: 40 rows in CSV, each series
// on its slots, the 20th reading 3.8 s after the first.
void TstCliReleve::cadence()
{
    const auto carte = demarrerCarte(deuxInstruments());
    const Sortie s = lancer(carte->chemin(), {"releve", "--periode", "200ms", "--nombre", "20",
                                              "--progression", "5", "READ?", "7", "MEAS?"});
    QCOMPARE(s.code, 0);
    // Splitting on LF leaves an empty element after the last row, which proves that the row was
    // ended. Each row keeps its CR, removed below with chopped(1).
    QList<QByteArray> lignes = s.sortie.split('\n');
    QCOMPARE(lignes.takeLast(), QByteArray());
    QCOMPARE(lignes.takeFirst(), QByteArray("horodatage,adresse,question,valeur,reponse,"
                                            "duree_ms,erreur\r"));
    QCOMPARE(lignes.size(), 40);
    QMap<int, QList<qint64>> instants;
    for (qsizetype i = 0; i < lignes.size(); ++i) {
        // A plain split is enough because no question or reply in this test contains a comma or a
        // quote.
        const QList<QByteArray> champs = lignes[i].chopped(1).split(',');
        QCOMPARE(champs.size(), 7);
        // In each slot the series are read in the order of the command line, so even rows belong
        // to 5 and odd ones to 7.
        const int adresse = i % 2 == 0 ? 5 : 7;
        QCOMPARE(champs[1].toInt(), adresse);
        // `valeur` is the number in plain form and `reponse` the text as received: +1.234567E+00
        // gives 1.234567, and the unit of the other instrument is dropped.
        if (adresse == 5)
            QCOMPARE(champs.mid(2, 3), (QByteArrayList{"READ?", "1.234567", "+1.234567E+00"}));
        else
            QCOMPARE(champs.mid(2, 3), (QByteArrayList{"MEAS?", "2.5", "+2.5 VDC"}));
        QVERIFY(champs[5].toDouble() >= 0);
        QCOMPARE(champs[6], QByteArray());
        instants[adresse] << instant(champs[0]);
    }
    for (const int adresse : {5, 7}) {
        const QList<qint64> &t = instants[adresse];
        // No drift: reading k on its slot, never early; late only by the
        // slots a busy machine made it miss.
        for (qsizetype k = 1; k < t.size(); ++k) {
            // Measured from the first reading, which may itself be late: if it is 60 ms late, a
            // punctual second one shows 140 ms, hence the 100 ms allowed below the slot. Reading
            // 19 must fall from 3700 to 4799 ms; an error adding up at each period would show most
            // there.
            const qint64 ecart = t[k] - t[0];
            QVERIFY2(
                ecart >= k * 200 - 100 && ecart < k * 200 + 1000,
                qPrintable(
                    QStringLiteral("reading %1 of %2 at %3 ms").arg(k).arg(adresse).arg(ecart)));
        }
    }
    // The progress on standard error only, then the summary.
    QVERIFY2(s.erreurs.contains("reste "), s.erreurs);
    // The instrument gives the same value each time, so min, max and mean are equal. The literals
    // are cut after the accented letter because a hex escape would otherwise swallow the letters c
    // or e that follow.
    QVERIFY2(s.erreurs.contains("5 \xc2\xab READ? \xc2\xbb : 20 lecture(s), 0 \xc3\xa9"
                                "chec(s), 0 manqu\xc3\xa9"
                                "e(s) ; min 1.234567, max 1.234567, moyenne 1.234567"),
             s.erreurs);
}

// A duration of 1 s at 200 ms: the slots 0 to 800 ms, each read or missed.
// The progress asked for with --json comes as objects on standard error.
void TstCliReleve::duree()
{
    const auto carte = demarrerCarte(deuxInstruments());
    QProcess p;
    demarrer(
        p, carte->chemin(),
        {"--json", "releve", "--periode", "200ms", "--duree", "1s", "--progression", "5", "READ?"});
    const QList<QJsonObject> objets = suivre(p);
    QCOMPARE(p.exitCode(), 0);
    const QJsonObject serie = objets.last().value("series").toArray().first().toObject();
    // A busy machine may miss slots, so the number of rows is not fixed; the checks below compare
    // it with the summary.
    const qsizetype lignes = lignesDe(objets, 5).size();
    QVERIFY(lignes >= 1);
    QCOMPARE(serie.value("nombre").toInt(), lignes);
    // The slots are 0, 200, 400, 600 and 800 ms; the one at 1000 ms falls on the end and is not
    // read. With 4 rows, for instance, the summary must count 1 missed.
    QCOMPARE(lignes + serie.value("manquees").toInt(), 5);
    // The rows and the summary only: progress objects must not be mixed into standard output.
    QCOMPARE(objets.size(), lignes + 1);
    const QList<QByteArray> progres = p.readAllStandardError().trimmed().split('\n');
    // One progress object per row, since there is a single series.
    QCOMPARE(progres.size(), lignes);
    const QJsonObject dernier = QJsonDocument::fromJson(progres.last()).object();
    QVERIFY(dernier.value("progress").toBool());
    QCOMPARE(dernier.value("lectures").toInt(), lignes);
}

// Instrument 7 stops answering for three readings: three error rows, the
// series goes on, exit 1, the summary counts them.
void TstCliReleve::instrumentMuet()
{
    const auto carte = demarrerCarte(deuxInstruments());
    QProcess p;
    demarrer(
        p, carte->chemin(),
        {"--json", "releve", "--periode", "500ms", "--nombre", "10", "5", "READ?", "7", "MEAS?"});
    // Both counters follow instrument 7 alone and are updated by the callback while the program
    // runs.
    int vus = 0;
    int erreurs = 0;
    // Copied before the removal, so that the same instrument can be put back.
    const Instrument sept = carte->reglages().instruments[7];
    const QList<QJsonObject> objets = suivre(p, [&](const QJsonObject &ligne) {
        if (ligne.value("adresse").toInt() != 7)
            return;
        ++vus;
        if (!ligne.value("erreur").isNull())
            ++erreurs;
        // Gone after its third reading, back after its third failure.
        if (vus == 3)
            carte->modifier([](ReglagesCarte &r) { r.instruments.remove(7); });
        // `erreurs` remains 3 on the good rows that follow, so the row must also be an error
        // itself; the instrument is thus put back once, right after the third failure.
        if (erreurs == 3 && ligne.value("erreur").isString())
            carte->modifier([&](ReglagesCarte &r) { r.instruments.insert(7, sept); });
    });
    QCOMPARE(p.exitCode(), 1);
    const QList<QJsonObject> sept_ = lignesDe(objets, 7);
    QCOMPARE(sept_.size(), 10);
    QStringList etats;
    for (const QJsonObject &l : sept_)
        etats << (l.value("erreur").isNull() ? "ok" : "err");
    // Exact positions: a removal or return taking effect one reading late would shift the sequence
    // and fail here.
    QCOMPARE(etats, (QStringList{"ok", "ok", "ok", "err", "err", "err", "ok", "ok", "ok", "ok"}));
    QVERIFY(sept_[3].value("erreur").toString().contains("adresse 7"));
    QVERIFY(sept_[3].value("valeur").isNull());
    QCOMPARE(sept_[6].value("valeur").toDouble(), 2.5);
    // The other series loses nothing while 7 is silent.
    QCOMPARE(lignesDe(objets, 5).size(), 10);

    const QJsonObject resume = objets.last();
    QCOMPARE(resume.value("command").toString(), "releve");
    QCOMPARE(resume.value("exit").toInt(), 1);
    const QJsonArray series = resume.value("series").toArray();
    QCOMPARE(series.size(), 2);
    QCOMPARE(series[0].toObject().value("echecs").toInt(), 0);
    QCOMPARE(series[1].toObject().value("echecs").toInt(), 3);
    // `nombre` counts failed readings too: 10 rows, 3 failures, hence 7 values, and the mean is
    // taken over those 7 only.
    QCOMPARE(series[1].toObject().value("nombre").toInt(), 10);
    QCOMPARE(series[1].toObject().value("valeurs").toInt(), 7);
    QCOMPARE(series[1].toObject().value("moyenne").toDouble(), 2.5);
}

// Ctrl-C during a run without end: the file holds every reading so far,
// whole, and the summary counts them; exit 130.
void TstCliReleve::interrompu()
{
    const auto carte = demarrerCarte(deuxInstruments());
    QTemporaryDir dossier;
    const QString fichier = dossier.filePath("releve.csv");
    QProcess p;
    // Neither --nombre nor --duree: only the signal ends this run.
    demarrer(p, carte->chemin(), {"releve", "--periode", "100ms", "-o", fichier, "5", "READ?"});
    // Six lines are the header and five readings, which is why at least 5 rows are required after
    // the interruption.
    QTRY_VERIFY_WITH_TIMEOUT(rangees(fichier).size() >= 6, 30000);
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(20000));
    // A normal exit shows that the program handled SIGINT and finished its work; a process killed
    // by the signal would be reported as a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 130);
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
    const QByteArray erreurs = p.readAllStandardError();
    QFile f(fichier);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray contenu = f.readAll();
    // The last row must be complete, even though the signal may arrive at any moment.
    QVERIFY(contenu.endsWith("\r\n"));
    // Without its last CR LF the file splits into the header and n rows. The summary must announce
    // that same n, so no reading is counted without being written, or the reverse.
    const QList<QByteArray> lignes = contenu.chopped(2).split('\n');
    const qsizetype n = lignes.size() - 1;
    QVERIFY(n >= 5);
    for (const QByteArray &l : lignes.mid(1))
        QVERIFY2(l.contains(",5,READ?,1.234567,+1.234567E+00,"), l);
    QVERIFY2(erreurs.contains("Relev\xc3\xa9 interrompu"), erreurs);
    QVERIFY2(erreurs.contains("5 \xc2\xab READ? \xc2\xbb : " + QByteArray::number(n) +
                              " lecture(s), 0 \xc3\xa9"
                              "chec(s)"),
             erreurs);
    // Not a terminal, not asked: no progress line.
    QVERIFY2(!erreurs.contains("reste"), erreurs);
}

// Ctrl-C while an instrument takes its time: the wait ends at once, and the
// reading given up is no row.
void TstCliReleve::interrompuPendantUneLecture()
{
    ReglagesCarte reglages = deuxInstruments();
    const auto carte = demarrerCarte(reglages);
    QProcess p;
    demarrer(p, carte->chemin(), {"--json", "releve", "--periode", "100ms", "5", "READ?"});
    // Waits for the first output while the instrument is still fast, so that there is at least one
    // good row to find at the end.
    QVERIFY(p.waitForReadyRead(30000));
    // From here a measurement takes 30 s, far longer than the test is ready to wait.
    carte->modifier([](ReglagesCarte &r) { r.mesure_ms = 30000; });
    // Two more commands must have reached the board before the signal is sent, so the program is
    // at work with the slow instrument and not waiting for a slot.
    QVERIFY(carte->attendreCommandes(carte->commandes().size() + 2, 10000));
    QElapsedTimer chrono;
    chrono.start();
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    const QList<QJsonObject> objets = suivre(p);
    // Less than the 30 s of the measurement: a program that waited for the reply before stopping
    // would fail here.
    QVERIFY2(chrono.elapsed() < 15000, QByteArray::number(chrono.elapsed()));
    QCOMPARE(p.exitCode(), 130);
    const QList<QJsonObject> lignes = lignesDe(objets, 5);
    QVERIFY(!lignes.isEmpty());
    // The abandoned reading must not appear as an error row, nor be counted in the summary's
    // `nombre`.
    for (const QJsonObject &l : lignes)
        QVERIFY(l.value("erreur").isNull());
    const QJsonObject serie = objets.last().value("series").toArray().first().toObject();
    QCOMPARE(serie.value("nombre").toInt(), lignes.size());
    QVERIFY(objets.last().value("interrompu").toBool());
}

// The board unplugged, then back on the same path: rows with the error
// while it is away, then the series resumes on its schedule.
void TstCliReleve::rebranchement()
{
    QTemporaryDir dossier;
    // The program is given a link, not the board's own path: a second emulated board can then take
    // the place of the first under the same name.
    const QString lien = dossier.filePath("carte");
    auto carte = demarrerCarte(deuxInstruments());
    QVERIFY(QFile::link(carte->chemin(), lien));
    QProcess p;
    demarrer(p, lien, {"--json", "releve", "--periode", "100ms", "--nombre", "40", "5", "READ?"});
    int ok = 0;
    int absentes = 0;
    const QList<QJsonObject> objets = suivre(p, [&](const QJsonObject &ligne) {
        if (ligne.value("erreur").isNull()) {
            // `ok` only grows, so this is true once, at the third good row. The link goes as well,
            // so the path no longer exists while the board is away.
            if (++ok == 3) {
                carte->debrancher();
                QFile::remove(lien);
            }
        } else if (++absentes == 3) {
            // At the third error row a new board is started and the link made again; it can be
            // created because it was removed when the first board was unplugged.
            carte = demarrerCarte(deuxInstruments());
            QFile::link(carte->chemin(), lien);
        }
    });
    QCOMPARE(p.exitCode(), 1);
    const QList<QJsonObject> lignes = lignesDe(objets, 5);
    // The readings failed while the board was away count towards --nombre: they are rows like the
    // others.
    QCOMPARE(lignes.size(), 40);
    QVERIFY(absentes >= 3);
    qsizetype premiere = 0;
    // Stops at the first error row; the check just above guarantees that there is one.
    while (lignes[premiere].value("erreur").isNull())
        ++premiere;
    // At least 3 and not exactly 3: another reading may have succeeded before the board was
    // unplugged.
    QVERIFY(premiere >= 3);
    QVERIFY2(lignes[premiere].value("erreur").toString().contains("perdue"),
             qPrintable(lignes[premiere].value("erreur").toString()));
    // The last row is good again, so the program reopened the path by itself, without being
    // restarted.
    QVERIFY(lignes.last().value("erreur").isNull());
    QCOMPARE(lignes.last().value("valeur").toDouble(), 1.234567);
    const QJsonObject serie = objets.last().value("series").toArray().first().toObject();
    QCOMPARE(serie.value("echecs").toInt(), absentes);
    QVERIFY(p.readAllStandardError().contains("de retour"));
}

void TstCliReleve::mauvaisesEntrees_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    // Whether the board's report is read first: its own address is known only then.
    QTest::addColumn<bool>("rapport");
    // Adds the command's name in front, so each case lists only what follows "releve".
    const auto cas = [](const char *nom, QStringList a, const char *message, bool rapport = false) {
        QTest::newRow(nom) << (QStringList{"releve"} + a) << QByteArray(message) << rapport;
    };
    cas("period under 50 ms", {"--periode", "49ms", "5", "READ?"}, "50 ms au moins");
    // 0.0496 s is 49.6 ms, which rounds to 50: the limit must apply to the period as typed, before
    // any rounding.
    cas("period rounding up to 50 ms", {"--periode", "0.0496s", "5", "READ?"}, "50 ms au moins");
    cas("period without its unit", {"--periode", "1", "5", "READ?"}, "illisible");
    cas("period unreadable", {"--periode", "vite", "5", "READ?"}, "illisible");
    cas("count zero", {"--nombre", "0", "5", "READ?"}, "positif");
    cas("count negative", {"--nombre", "-2", "5", "READ?"}, "positif");
    cas("count not a number", {"--nombre", "dix", "5", "READ?"}, "positif");
    cas("duration zero", {"--duree", "0s", "5", "READ?"}, "positive");
    cas("duration without its unit", {"--duree", "10", "5", "READ?"}, "illisible");
    cas("count and duration", {"--nombre", "3", "--duree", "1s", "5", "READ?"}, "ensemble");
    cas("no series", {}, "argument manquant");
    cas("text missing", {"5"}, "texte manquant");
    cas("second text missing", {"5", "READ?", "7"}, "texte manquant");
    cas("blank text", {"5", "  "}, "texte vide");
    cas("address 31", {"31", "READ?"}, "adresse invalide");
    cas("address 1a", {"1a", "READ?"}, "adresse invalide");
    // The three bytes are the UTF-8 form of one character, U+65E5, and the message must name it by
    // that code.
    cas("text outside the code page", {"5", QString::fromUtf8("READ\xe6\x97\xa5")}, "U+65E5");
    // Sent as it is, the part after the LF would reach the board as a line of its own, and rel1(1)
    // is a command.
    cas("text with a line end", {"5", "READ?\nrel1(1)"}, "LF");
    cas("file in a missing directory", {"-o", "/nonexistent/r.csv", "5", "READ?"}, "n'existe pas");
    cas("option of another command", {"--count", "3", "5", "READ?"}, "ne s'applique pas");
    // The only case with `rapport` set: the arguments are well formed, and the refusal depends on
    // what the board says.
    cas("the board's own address", {"5", "READ?", "0", "READ?"}, "celle de la carte", true);
}

void TstCliReleve::mauvaisesEntrees()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    QFETCH(bool, rapport);
    const auto carte = demarrerCarte(deuxInstruments());
    const Sortie s = lancer(carte->chemin(), arguments);
    QCOMPARE(s.code, 2);
    // Not even the CSV header may be written before the input has been accepted.
    QCOMPARE(s.sortie, QByteArray());
    QVERIFY2(s.erreurs.contains(message), s.erreurs);
    // Gives bytes already on their way time to arrive, so that the check below does not pass too
    // early.
    QTest::qWait(20);
    // The address case may send the two commands of the report and nothing else, hence no reading.
    // For the others the raw bytes are compared, so that even an unfinished command would show.
    if (rapport)
        QCOMPARE(carte->commandes(), (QList<QByteArray>{"config", "SRQ?"}));
    else
        QCOMPARE(carte->recu(), QByteArray());
}

// A file that -o names and that exists already: a run refused before its
// first reading (the board's own address, no board) leaves it as it was; a
// run that reads replaces it.
void TstCliReleve::fichierExistant()
{
    const auto carte = demarrerCarte(deuxInstruments());
    QTemporaryDir dossier;
    const QString fichier = dossier.filePath("mesures.csv");
    const QByteArray avant = "a day of readings\r\n";
    const auto ecrireAvant = [&] {
        QFile f(fichier);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(avant);
    };
    const auto contenu = [&] {
        QFile f(fichier);
        // A missing file gives a text of its own, so a deleted file is not mistaken for an emptied
        // one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(absent)");
    };
    ecrireAvant();
    // The first series is valid and only the second names the board: the refusal must come before
    // the file is opened for writing.
    QCOMPARE(lancer(carte->chemin(),
                    {"releve", "--nombre", "1", "-o", fichier, "5", "READ?", "0", "READ?"})
                 .code,
             2);
    QCOMPARE(contenu(), avant);
    // No board at that path: exit 3, distinct from the 2 of bad input, and the file is again
    // untouched.
    QCOMPARE(lancer(dossier.filePath("absente"),
                    {"releve", "--nombre", "1", "-o", fichier, "5", "READ?"})
                 .code,
             3);
    QCOMPARE(contenu(), avant);
    QCOMPARE(lancer(carte->chemin(), {"releve", "--nombre", "1", "-o", fichier, "5", "READ?"}).code,
             0);
    const QList<QByteArray> lignes = contenu().split('\n');
    // The header, one reading and the empty element after the last LF; nothing of the old content
    // remains, so the file was replaced and not appended to.
    QCOMPARE(lignes.size(), 3);
    QCOMPARE(lignes[0], QByteArray("horodatage,adresse,question,valeur,reponse,duree_ms,erreur\r"));
    QVERIFY2(lignes[1].contains(",5,READ?,1.234567,"), lignes[1]);
}

QTEST_GUILESS_MAIN(TstCliReleve)
#include "tst_cli_releve.moc"
