// testcarte-cli's enter and query with -o, --bloc and --progression, against
// an emulated board whose instrument gives long or binary replies.

#include "banc.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs testcarte-cli as a child process against an emulated board and checks what it writes: to a
// file, to standard output and to standard error. The settings from carte or bloc go to
// demarrerCarte, lancer runs the program on that board's path, and the Sortie it returns holds the
// exit code and both channels. The expected bytes come from the emulator's own generators
// (donneesBloc, valeursAscii), so a case only needs the size of its reply. Long contents are
// compared by their SHA-256, which the program reports too.
Q_DECLARE_METATYPE(ReglagesCarte)

namespace {

struct Sortie
{
    // Stays at -1 when the program does not exit normally; no expected code in the tests has that
    // value.
    int code = -1;
    QByteArray sortie;
    QByteArray erreurs;
};

// Blocks until the program ends, then reads both channels, which QProcess has buffered meanwhile.
// qFatal aborts the whole test executable, so a hung program costs 120 s once and not once per
// row.
Sortie lancer(const QString &chemin, const QStringList &arguments)
{
    QProcess p;
    p.setProgram(QStringLiteral(TESTCARTE_CLI));
    p.setArguments(QStringList{QStringLiteral("--port"), chemin} + arguments);
    p.start();
    if (!p.waitForFinished(120000))
        qFatal("testcarte-cli does not end");
    // exitCode() means something only after a normal exit, so a crash is turned into -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

QByteArray sha(const QByteArray &octets)
{
    // Hexadecimal in lower case, the form the program prints, so the result can be searched for in
    // its output. On a mismatch QCOMPARE shows two digests rather than a megabyte of binary.
    return QCryptographicHash::hash(octets, QCryptographicHash::Sha256).toHex();
}

// A board whose time-out (1 s) bounds the wait after the last byte.
ReglagesCarte carte(ReponseLongue::Genre genre, qsizetype taille, int pause_ms = 0,
                    qsizetype coupe = -1)
{
    ReglagesCarte r = carteRapide({5});
    r.timeout_s = 1;
    r.longue.genre = genre;
    r.longue.taille = taille;
    r.longue.pause_ms = pause_ms;
    r.longue.coupe = coupe;
    return r;
}

ReglagesCarte bloc(qsizetype taille, int pause_ms = 0, qsizetype coupe = -1)
{
    return carte(ReponseLongue::Genre::Bloc, taille, pause_ms, coupe);
}

// A whole reply as the board sends it. For n = 200000 that is 8 bytes of header, the data and CR
// LF: 200010 bytes, the total that progression() expects.
QByteArray blocEntier(qsizetype n)
{
    return enteteBloc(n) + donneesBloc(n) + "\r\n";
}

} // namespace

class TstCliLecture : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fichier_data();
    void fichier();
    void sortieStandardEtJson();
    void progression();
};

void TstCliLecture::fichier_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("ecrit"); // what the file must hold; nothing: no file
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    // With --bloc the file must hold the data alone, hence donneesBloc(n) below; without it the
    // header and the line end stay, hence blocEntier(n).
    const QStringList b{QStringLiteral("--bloc")};
    QTest::newRow("block of 10 bytes") << bloc(10) << b << donneesBloc(10) << 0 << QString();
    QTest::newRow("block of 16 KiB + 1")
        << bloc(16 * 1024 + 1) << b << donneesBloc(16 * 1024 + 1) << 0 << QString();
    QTest::newRow("block of 1 MiB")
        << bloc(1024 * 1024) << b << donneesBloc(1024 * 1024) << 0 << QString();
    QTest::newRow("block of 1 MiB as received, header and line end kept")
        << bloc(1024 * 1024) << QStringList() << blocEntier(1024 * 1024) << 0 << QString();
    // The 200 ms pause stays under the board's time-out of 1 s.
    QTest::newRow("pause in the block, far longer than the gap")
        << bloc(100000, 200) << b << donneesBloc(100000) << 0 << QString();
    // The header announces 102400 bytes but the reply is cut at 61440. The program must exit with
    // 1, give both figures and leave no file.
    QTest::newRow("short block") << bloc(102400, 0, 61440) << b << QByteArray() << 1
                                 << QStringLiteral(
                                        "bloc incomplet : 61 440 octets reçus sur 102 400");
    // "#0" announces no length, so there is nothing to check a count against: the reply is kept as
    // received, and refused when --bloc asks for a block of known length.
    ReglagesCarte indefini = carteRapide({5});
    indefini.instruments[5].mesure = "#0" + donneesBloc(3000);
    QTest::newRow("indefinite block, written as received")
        << indefini << QStringList() << "#0" + donneesBloc(3000) + "\r\n"
        << 0 << QString();
    QTest::newRow("indefinite block refused by --bloc")
        << indefini << b << QByteArray() << 1
        << QStringLiteral("pas de bloc de longueur définie en tête de la réponse");
    QTest::newRow("10 000 values in bursts") << carte(ReponseLongue::Genre::Ascii, 10000)
                                             << QStringList() << valeursAscii(10000) + "\r\n"
                                             << 0 << QString();
}

void TstCliLecture::fichier()
{
    QFETCH(ReglagesCarte, reglages);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, ecrit);
    QFETCH(int, code);
    QFETCH(QString, message);
    const auto emule = demarrerCarte(reglages);
    QTemporaryDir dossier;
    const QString chemin = dossier.filePath(QStringLiteral("forme.bin"));
    const Sortie s =
        lancer(emule->chemin(), QStringList{QStringLiteral("query"), QStringLiteral("5"),
                                            QStringLiteral("CURV?"), QStringLiteral("-o"), chemin} +
                                    options);
    QCOMPARE(s.code, code);
    QFile fichier(chemin);
    // An empty `ecrit` selects the failure cases: no file may remain, not even a partial one, and
    // the message is checked only here.
    if (ecrit.isEmpty()) {
        QVERIFY(!fichier.exists());
        QVERIFY2(QString::fromUtf8(s.erreurs).contains(message), s.erreurs.constData());
        return;
    }
    QVERIFY(fichier.open(QIODevice::ReadOnly));
    QCOMPARE(sha(fichier.readAll()), sha(ecrit));
    // The program reports the digest of what it wrote; with -o naming a file, that report goes to
    // standard output.
    QVERIFY(s.sortie.contains(sha(ecrit)));
}

void TstCliLecture::sortieStandardEtJson()
{
    // The 50 ms pause splits the block, so the data must be joined correctly on standard output as
    // well.
    const auto emule = demarrerCarte(bloc(50000, 50));
    const QByteArray donnees = donneesBloc(50000);
    const Sortie s = lancer(emule->chemin(),
                            {QStringLiteral("--json"), QStringLiteral("enter"), QStringLiteral("5"),
                             QStringLiteral("--bloc"), QStringLiteral("-o"), QStringLiteral("-")});
    QCOMPARE(s.code, 0);
    // Standard output holds the data alone; the JSON line goes to standard error.
    QCOMPARE(sha(s.sortie), sha(donnees));
    // All of standard error must parse as one object. Any extra line would make the parse fail,
    // give an empty object and fail the byte count below.
    const QJsonObject ligne = QJsonDocument::fromJson(s.erreurs.trimmed()).object();
    // With --bloc the count covers the data only, without header or line end.
    QCOMPARE(ligne.value(QStringLiteral("bytes")).toInteger(), 50000);
    QCOMPARE(ligne.value(QStringLiteral("sha256")).toString().toLatin1(), sha(donnees));
    QCOMPARE(ligne.value(QStringLiteral("exit")).toInt(), 0);
}

void TstCliLecture::progression()
{
    // The 400 ms pause keeps the reply unfinished long enough for a progress object to be written
    // before the end.
    const auto emule = demarrerCarte(bloc(200000, 400));
    QTemporaryDir dossier;
    const QString chemin = dossier.filePath(QStringLiteral("f"));
    const Sortie s = lancer(emule->chemin(),
                            {QStringLiteral("--json"), QStringLiteral("enter"), QStringLiteral("5"),
                             QStringLiteral("-o"), chemin, QStringLiteral("--progression")});
    QCOMPARE(s.code, 0);
    QList<QJsonObject> objets;
    for (const QByteArray &l : s.erreurs.split('\n')) {
        if (!l.isEmpty())
            objets << QJsonDocument::fromJson(l).object();
    }
    QVERIFY(objets.size() >= 2); // one during the pause at least, one at the end
    // A line that is not a progress object, or not JSON at all, fails here. The expected size is
    // the 8 bytes of header plus 200000 of data; the CR LF is not part of the block's announced
    // length, whereas the final count of 200010 includes it.
    for (const QJsonObject &o : objets) {
        QVERIFY(o.value(QStringLiteral("progress")).toBool());
        QCOMPARE(o.value(QStringLiteral("expected")).toInteger(), 200008);
    }
    QCOMPARE(objets.last().value(QStringLiteral("percent")).toInt(), 100);
    // The result line is on standard output, alone.
    const QJsonObject resultat = QJsonDocument::fromJson(s.sortie.trimmed()).object();
    QCOMPARE(resultat.value(QStringLiteral("bytes")).toInteger(), 200010);
}

QTEST_GUILESS_MAIN(TstCliLecture)
#include "tst_cli_lecture.moc"
