#include "banc.h"
#include "link/protocole.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray lire(const QString &chemin)
{
    QFile f(chemin);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The tool's command line: the journal file.
class TstLancement : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void journalImpossible_data();
    void journalImpossible();
    void journalAjouteEtSurvitALaChute();
    void sansAffichage_data();
    void sansAffichage();
};

void TstLancement::sansAffichage_data()
{
    QTest::addColumn<QString>("programme");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("affichage"); // DISPLAY, unset when empty
    const QString outil = QStringLiteral(TESTCARTE_EXE);
    // Before building: the message comes in seconds, not after minutes.
    const QString run = QStringLiteral(TESTCARTE_RUN);
    QTest::newRow("the tool") << outil << QStringList() << QString();
    QTest::newRow("./run --demo") << run << QStringList{"--demo"} << QString();
    // Set, but nothing behind it: a stale local display, an ssh forwarding gone.
    for (const char *affichage : {":4242", "localhost:4242.0"}) {
        QTest::addRow("the tool, DISPLAY=%s", affichage) << outil << QStringList() << affichage;
        QTest::addRow("./run --demo, DISPLAY=%s", affichage)
            << run << QStringList{"--demo"} << affichage;
    }
}

// Over ssh or without X: one French line with the ways out, exit 2, instead
// of Qt's abort.
void TstLancement::sansAffichage()
{
    QFETCH(QString, programme);
    QFETCH(QStringList, arguments);
    QFETCH(QString, affichage);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(variable));
    if (!affichage.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), affichage);
    QProcess outil;
    outil.setProcessEnvironment(env);
    outil.start(programme, arguments);
    QVERIFY(outil.waitForFinished(20000));
    QCOMPARE(outil.exitStatus(), QProcess::NormalExit);
    QCOMPARE(outil.exitCode(), 2);
    const QString erreur = QString::fromUtf8(outil.readAllStandardError());
    QCOMPARE(erreur.count(u'\n'), 1);
    QVERIFY2(erreur.contains(u"aucun affichage") && erreur.contains(u"xvfb-run ./run --demo") &&
                 erreur.contains(u"testcarte-cli"),
             qPrintable(erreur));
    if (!affichage.isEmpty())
        QVERIFY2(erreur.contains(QStringLiteral("DISPLAY=%1 injoignable").arg(affichage)),
                 qPrintable(erreur));
    QVERIFY(outil.readAllStandardOutput().isEmpty());
}

void TstLancement::journalImpossible_data()
{
    QTest::addColumn<QString>("chemin");
    QTest::newRow("missing folder") << "/nonexistent/dossier/journal.txt";
    QTest::newRow("a folder") << "/";
}

// Ends at once with code 2 and a clear reason, before any window.
void TstLancement::journalImpossible()
{
    QFETCH(QString, chemin);
    QProcess outil;
    outil.start(QStringLiteral(TESTCARTE_EXE), {QStringLiteral("--journal"), chemin});
    QVERIFY(outil.waitForFinished(30000));
    QCOMPARE(outil.exitStatus(), QProcess::NormalExit);
    QCOMPARE(outil.exitCode(), 2);
    // The platform may warn first; the reason is the last line.
    const QString erreur =
        QString::fromUtf8(outil.readAllStandardError()).trimmed().split(u'\n').last();
    QVERIFY2(
        erreur.startsWith(
            QStringLiteral("testcarte : impossible d'ouvrir le journal « %1 » : ").arg(chemin)),
        qPrintable(erreur));
    QVERIFY(outil.readAllStandardOutput().isEmpty());
}

// The journal keeps what the file held, and a tool killed outright has
// already written every line of what it did.
void TstLancement::journalAjouteEtSurvitALaChute()
{
    auto carte = demarrerCarte(carteRapide());
    QTemporaryDir dossier;
    const QString chemin = dossier.filePath(QStringLiteral("journal.txt"));
    {
        QFile avant(chemin);
        QVERIFY(avant.open(QIODevice::WriteOnly));
        avant.write("gardé\n");
    }
    const PortsDeTest ports({carte->chemin()});
    QProcess outil;
    outil.start(QStringLiteral(TESTCARTE_EXE), {QStringLiteral("--journal"), chemin});
    QVERIFY(outil.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(lire(chemin).contains(" verdict COM1 ("), 20000);
    outil.kill();
    outil.waitForFinished();
    const QList<QByteArray> lignes = lire(chemin).split('\n');
    QCOMPARE(lignes.value(0), QByteArray("gardé"));
    QVERIFY(lignes.value(1).startsWith("# testcarte "));
    QVERIFY(lignes.value(2).contains(" ouverture " + carte->chemin().toUtf8() + " : "));
    QVERIFY(lignes.value(2).contains("écart 5 ms"));
    QVERIFY(lignes.value(3).endsWith(" envoi 8 config\\n\\r"));
    QVERIFY(lignes.value(4).contains(" réception "));
    QVERIFY(lignes.value(4).contains(protocole::k_marqueRapport));
    QVERIFY(lignes.value(5).endsWith(" verdict COM1 (" + carte->chemin().toUtf8() +
                                     ") : carte trouvée"));
}

QTEST_GUILESS_MAIN(TstLancement)
#include "tst_lancement.moc"
