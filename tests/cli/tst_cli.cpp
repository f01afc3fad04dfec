/*
 * Runs the testcarte-cli program as a child process against an emulated board, then checks its
 * exit code, its two output streams and the bytes the board received. A test prepares the board's
 * settings, starts the board, and calls lancer for a whole run, or demarrer when it has to act
 * while the program is running. Expected traffic is written as a list of commands, which octets
 * turns into bytes. The exit codes told apart are 0 for success, 1 for a failure of the instrument
 * or the board's refusal, 2 for bad input, 3 for no usable board, 4 for a lost link and 130 for an
 * interrupted scan.
 */
#include "banc.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

struct Sortie
{
    // Stays -1 for a run that did not exit normally, a value that no test expects, so a crash
    // cannot pass for an expected failure.
    int code = -1;
    QByteArray sortie;
    QByteArray erreurs;
};

// A board at address 0 with one instrument at 5; empty addresses answer
// Err4 at once.
ReglagesCarte carteDeTest()
{
    return carteRapide({5});
}

// Starts the program and returns at once; p stays the caller's, and the returned pointer is p
// itself. The caller must wait for the start or for output before relying on the process.
QProcess *demarrer(QProcess &p, const QStringList &arguments, const QString &chemin)
{
    p.setProgram(QStringLiteral(TESTCARTE_CLI));
    p.setArguments(QStringList{QStringLiteral("--port"), chemin} + arguments);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The search for a board takes its devices from this variable, so a test does not touch the
    // machine's real ports. It has to be set before start(), when the child receives its
    // environment.
    env.insert(QStringLiteral("TESTCARTE_PORTS"), chemin);
    p.setProcessEnvironment(env);
    p.start();
    return &p;
}

// Runs the program to its end and collects what it left. A program that does not start, or is
// still running after 60 s, aborts the whole test run through qFatal, since no result could be
// compared.
Sortie lancer(const QStringList &arguments, const QString &chemin, const QByteArray &entree = {})
{
    QProcess p;
    demarrer(p, arguments, chemin);
    if (!p.waitForStarted())
        qFatal("testcarte-cli does not start");
    p.write(entree);
    // Gives the program its end of file once entree is written. Without it, "script -" and term
    // would go on waiting for input until the 60 s limit.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000))
        qFatal("testcarte-cli does not end");
    // exitCode() means something only after a normal exit; a crash is turned into -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Waits for a whole line on the program's standard output.
bool attendreLigne(QProcess &p, int ms = 5000)
{
    QElapsedTimer chrono;
    chrono.start();
    // Data may arrive with half a line, so canReadLine() decides and not the return of the wait.
    // Slices of 50 ms keep the limit of ms roughly exact.
    while (!p.canReadLine() && chrono.elapsed() < ms)
        p.waitForReadyRead(50);
    return p.canReadLine();
}

// Every read, and every command that may answer nothing, goes out with the
// "SRQ?" whose answer closes it behind it.
QByteArray octets(const QList<QByteArray> &commandes)
{
    QByteArray tout;
    for (qsizetype i = 0; i < commandes.size(); ++i) {
        const QByteArray &c = commandes.at(i);
        // local( and reset( go out without a line ending, the others with "\n\r" in that order. So
        // "local(05)" gives the bytes local(05)SRQ?\n\r.
        tout += c.startsWith("local(") || c.startsWith("reset(") ? c : c + "\n\r";
        const bool close = c.startsWith("enter(") || c.startsWith("output(") ||
                           c.startsWith("status(") || c.startsWith("local(") ||
                           c.startsWith("reset(") || c == "clear" || c == "dclear";
        // The closing "SRQ?" is added unless the list already has it next, so a caller may write
        // it or leave it out. {"output(5,\"A\")", "SRQ?", "enter(5)"} gives output, SRQ?, enter,
        // SRQ?: the first comes from the list, the second from here, as enter is the last command.
        if (close && (i + 1 == commandes.size() || commandes.at(i + 1) != "SRQ?"))
            tout += "SRQ?\n\r";
    }
    return tout;
}

// What the scan of the test board writes: instrument 5 answers the empty
// output, every other address answers Err4 to it and to enter.
QList<QByteArray> balayage()
{
    // Each command whose reply is read goes behind an SRQ?, whose answer
    // closes what came before.
    QList<QByteArray> c{"timeout(1)"};
    // Address 0 is the board itself and is not probed. An empty address costs four commands once
    // octets has closed its enter: output, SRQ?, enter, SRQ?. Address 5 costs two.
    for (int n = 1; n <= 30; ++n) {
        c << "output(" + QByteArray::number(n) + ",\"\")"
          << "SRQ?";
        if (n != 5)
            c << "enter(" + QByteArray::number(n) + ')';
    }
    // Puts back the 15 s that the board's report gives, after the 1 s used to probe quickly.
    return c << "timeout(15)";
}

// What config prints: the board's own report without its carriage returns and outer blanks, then
// the address and the time-out read from it. The report comes from the emulator, so a change of
// its text does not break the expected output.
QByteArray rapportAffiche()
{
    QByteArray r = Carte(carteDeTest()).rapport();
    r.replace('\r', QByteArray());
    return r.trimmed() + "\nAdresse: 0\nD\xc3\xa9lai de r\xc3\xa9ponse: 15 S\n";
}

// The instrument's answer to *IDN?, without the line end that the program adds when it prints it.
const QByteArray k_identite = "TESTCARTE,INSTRUMENT EMULE,0,1.0";

// One invocation of the program: its arguments and what it reads.
struct Invocation
{
    QStringList arguments;
    QByteArray entree;
};

} // namespace

// Lets the list travel through the test table, whose columns are stored by metatype. The macro
// specialises a global template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Invocation>)

class TstCli : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commandes_data();
    void commandes();
    void mauvaisesEntrees_data();
    void mauvaisesEntrees();
    void ports();
    void json();
    void autotest_data();
    void autotest();
    void terminalParUnTube();
    void terminalCommandesLocales();
    void script_data();
    void script();
    void objetsParLigne_data();
    void objetsParLigne();
    void terminalLigneRefusee_data();
    void terminalLigneRefusee();
    void srqWatchLiaisonPerdue();
    void srqWatchCtrlC();
    void srqWatchDansUnScript();
    void occupe();
    void pasDeCarte();
    void restesAvantLeRapport();
    void attribution_data();
    void attribution();
    void debrancheEnAttente_data();
    void debrancheEnAttente();
    void scanInterrompu();
    void scanDesAdresses();
};

void TstCli::commandes_data()
{
    // The order and types of these columns must match the values that ligne streams into a row.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("srq");
    QTest::addColumn<QByteArray>("recu"); // after the configuration report
    QTest::addColumn<QByteArray>("sortie");
    QTest::addColumn<int>("code");

    // Rows give the commands alone and octets makes the bytes, so the SRQ? that closes a read need
    // not be written. Left out, the last two arguments mean success and an instrument that does
    // not ask for service.
    const auto ligne = [](const char *nom, QStringList a, QList<QByteArray> c, QByteArray s,
                          int code = 0, bool srq = false) {
        QTest::newRow(nom) << a << srq << octets(c) << s << code;
    };
    ligne("config", {"config"}, {}, rapportAffiche());
    ligne("scan", {"scan"}, balayage(), "0 (Contr\xc3\xb4leur)\n5\n");
    // The identity is asked for after timeout(15), so the instrument has the board's normal time
    // to answer and not the 1 s of the probing.
    ligne("scan --idn", {"scan", "--idn"},
          balayage() << "output(5,\"*IDN?\")"
                     << "SRQ?"
                     << "enter(5)",
          "0 (Contr\xc3\xb4leur)\n5\t" + k_identite + '\n');
    ligne("output, text trimmed, zero kept", {"output", "05", "  *IDN?  "},
          {"output(05,\"*IDN?\")"}, "");
    // 15 bytes surround the text: 11 for output(05,\" without its backslash, 2 for the closing
    // quote and parenthesis, 2 for the line ending. A text of 4081 bytes thus makes a command of
    // 4096.
    const QByteArray plusLong(4096 - 15, 'A'); // the board's longest command, written whole
    ligne("output, the longest text", {"output", "05", QString::fromLatin1(plusLong)},
          {"output(05,\"" + plusLong + "\")"}, "");
    // The board's page is Windows-1252: its signs from 0x80 to 0x9F go as their bytes.
    ligne("output, signs of the page above 0x7F",
          {"output", "5",
           QString::fromUtf8("\xe2\x82\xac \xe2\x80\x99 \xe2\x80\xa6 \xc5\xb8 \xc3\xa9")},
          {"output(5,\"\x80 \x92 \x85 \x9f \xe9\")"}, "");
    ligne("enter", {"enter", "5"}, {"enter(5)"}, "+1.234567E+00\n");
    // An empty address is the instrument's failure, code 1: standard output stays empty and the
    // reason goes to standard error.
    ligne("enter, nobody there", {"enter", "7"}, {"enter(7)"}, "", 1);
    // The board's answer to SRQ? shows the output done, and what came
    // before it answered the output.
    ligne("query", {"query", "5", "*IDN?"}, {"output(5,\"*IDN?\")", "SRQ?", "enter(5)"},
          k_identite + '\n');
    ligne("status", {"status", "05"}, {"status(05)", "SRQ?", "enter(05)"}, "01h     (00000001b)\n");
    // A request for service adds 0x40 to the status byte: 0x01 becomes 0x41, 01000001b, and the
    // set bit 6 is printed by its name.
    ligne("status, the instrument asking for service", {"status", "05"},
          {"status(05)", "SRQ?", "enter(05)"}, "41h     (01000001b) RQS/MSS\n", 0, true);
    ligne("local", {"local", "05"}, {"local(05)"}, "");
    ligne("reset", {"reset", "5"}, {"reset(5)"}, "");
    ligne("clear", {"clear"}, {"clear"}, "");
    ligne("dclear", {"dclear"}, {"dclear"}, "");
    ligne("rel1 work", {"rel1", "1"}, {"rel1(1)"}, "travail\n");
    ligne("rel2 rest", {"rel2", "0"}, {"rel2(0)"}, "repos\n");
    // The address goes out as typed, zero included, while the line printed has it as a plain
    // number.
    ligne("controller", {"controller", "07"}, {"controller(07)"}, "Adresse = 7\n");
    ligne("timeout accepted", {"timeout", "10"}, {"timeout(10)"}, "Timeout = 10 S\n");
    // 75 is a well-formed number, so it is sent and the board refuses it: code 1. "timeout x" in
    // mauvaisesEntrees_data is stopped before anything is sent and gives 2.
    ligne("timeout refused", {"timeout", "75"}, {"timeout(75)"}, "", 1);
    ligne("srq", {"srq"}, {"SRQ?"}, "0\n");
    ligne("srq --who, line down", {"srq", "--who"}, {"SRQ?"}, "0\n");
    // With the line up, the program scans for instruments and then polls the one it found. The +
    // binds tighter than <<, so the last three commands are appended to the whole joined list.
    ligne("srq --who, line up", {"srq", "--who"},
          QList<QByteArray>{"SRQ?"} + balayage() << "status(5)"
                                                 << "SRQ?"
                                                 << "enter(5)",
          "1\n5\t41h     (01000001b) RQS/MSS\n", 0, true);
    // Timings differ from run to run, so the expected output is left empty and commandes looks for
    // "p50" instead. A count of 2 sends the whole exchange twice.
    ligne("bench", {"bench", "5", "--count", "2"},
          {"output(5,\"*IDN?\")", "SRQ?", "enter(5)", "output(5,\"*IDN?\")", "SRQ?", "enter(5)"},
          {});
}

void TstCli::commandes()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, srq);
    QFETCH(QByteArray, recu);
    QFETCH(QByteArray, sortie);
    QFETCH(int, code);
    ReglagesCarte reglages = carteDeTest();
    // Set in the settings before the board starts; a running board is changed through modifier().
    reglages.instruments[5].demande = srq;
    const auto carte = demarrerCarte(reglages);
    const Sortie s = lancer(arguments, carte->chemin());
    QCOMPARE(s.code, code);
    if (arguments.first() == QLatin1String("bench"))
        QVERIFY(s.sortie.contains("p50"));
    else
        QCOMPARE(s.sortie, sortie);
    // Checked both ways: a success must leave standard error empty, and a failure must say
    // something there.
    QCOMPARE(s.erreurs.isEmpty(), code == 0);
    // The program may end before the board has taken its last bytes, so the comparison is retried.
    // The "config" and "SRQ?" in front are the opening exchange that comes before each command's
    // own traffic.
    QTRY_COMPARE(carte->recu(), "config\n\rSRQ?\n\r" + recu);
}

// Input that must be refused before a single byte reaches the board. The entree column is the
// program's standard input and serves the rows that read a script from it.
void TstCli::mauvaisesEntrees_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("entree");
    QTest::newRow("no command") << QStringList{} << QByteArray();
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << QByteArray();
    QTest::newRow("unknown option") << QStringList{"--bogus", "config"} << QByteArray();
    // Addresses end at 30 and are written with one or two ASCII digits: 05 is accepted elsewhere,
    // 005 and 31 are not.
    QTest::newRow("address 31") << QStringList{"enter", "31"} << QByteArray();
    QTest::newRow("address 1a") << QStringList{"status", "1a"} << QByteArray();
    QTest::newRow("address 005") << QStringList{"local", "005"} << QByteArray();
    QTest::newRow("missing text") << QStringList{"output", "5"} << QByteArray();
    // Text is trimmed before it is sent, so blanks alone amount to no text.
    QTest::newRow("blank text") << QStringList{"query", "5", "  "} << QByteArray();
    QTest::newRow("one too many") << QStringList{"clear", "now"} << QByteArray();
    QTest::newRow("rel1 2") << QStringList{"rel1", "2"} << QByteArray();
    QTest::newRow("timeout x") << QStringList{"timeout", "x"} << QByteArray();
    QTest::newRow("option of another command") << QStringList{"scan", "--watch"} << QByteArray();
    QTest::newRow("count 0") << QStringList{"bench", "5", "--count", "0"} << QByteArray();
    QTest::newRow("unreadable script")
        << QStringList{"script", "/nonexistent/script"} << QByteArray();
    const auto u = [](const char *texte) { return QString::fromUtf8(texte); };
    // U+FF15 is a digit for Unicode but not an ASCII one, so a check by Unicode class would let it
    // through.
    QTest::newRow("full-width digit") << QStringList{"timeout", u("\xef\xbc\x95")} << QByteArray();
    // The literal is split because a hexadecimal escape takes in all the hexadecimal digits that
    // follow: written together, \xa0 and 5 would be one escape.
    QTest::newRow("no-break space before the address") << QStringList{"enter", u("\xc2\xa0"
                                                                                 "5")}
                                                       << QByteArray();
    // Sent as it is, this text would close its own quote and parenthesis, end the command and
    // begin a second one, rel1(1, on the board.
    QTest::newRow("text with CR and LF")
        << QStringList{"output", "5", "x\")\n\rrel1(1"} << QByteArray();
    QTest::newRow("text outside the code page")
        << QStringList{"output", "5", u("\xe6\x97\xa5")} << QByteArray();
    // C1 controls: the page has other signs at 0x85 and 0x9F.
    QTest::newRow("U+0085 in the text")
        << QStringList{"output", "5", u("A\xc2\x85")} << QByteArray();
    QTest::newRow("U+009F in the text")
        << QStringList{"output", "5", u("\xc2\x9f")} << QByteArray();
    // 4082 characters and the 15 bytes around them make 4097, one more than the longest command in
    // commandes_data.
    QTest::newRow("text one byte too long")
        << QStringList{"output", "05", QString(4096 - 15 + 1, u'A')} << QByteArray();
    QTest::newRow("unwritable JUnit report")
        << QStringList{"test", "--junit", "/nonexistent/x.xml"} << QByteArray();
    QTest::newRow("empty JUnit report name") << QStringList{"test", "--junit", ""} << QByteArray();
    QTest::newRow("empty output file name")
        << QStringList{"query", "5", "*IDN?", "-o", ""} << QByteArray();
    // -o is checked before anything is sent, as --junit is.
    QTest::newRow("output file in a missing directory")
        << QStringList{"query", "5", "CURV?", "--bloc", "-o", "/nonexistent/x.bin"} << QByteArray();
    QTest::newRow("output file that is a directory")
        << QStringList{"enter", "5", "-o", "."} << QByteArray();
    // The directory exists, but no file can be created in it: looking for the directory is not
    // enough to accept the name.
    QTest::newRow("output file where nothing can be created")
        << QStringList{"query", "5", "CURV?", "-o", "/proc/x.bin"} << QByteArray();
    // The first line is valid, yet rel1 must not move: a script is checked to its end before its
    // first line runs. The other script rows that begin with "rel1 1" rest on the same rule.
    QTest::newRow("script line with an output file in a missing directory")
        << QStringList{"script", "-"} << QByteArray("rel1 1\nenter 5 -o /nonexistent/x.bin\n");
    QTest::newRow("scan address 31") << QStringList{"scan", "31"} << QByteArray();
    QTest::newRow("srq addresses without --who") << QStringList{"srq", "5"} << QByteArray();
    QTest::newRow("wait of no seconds")
        << QStringList{"--attente", "0", "enter", "5"} << QByteArray();
    // The length is given because a QByteArray made from a plain literal stops at the first NUL. 7
    // bytes for the first line and 13 for the second, the NUL and line feed included, make 20.
    QTest::newRow("script line with a NUL")
        << QStringList{"script", "-"} << QByteArray("rel1 1\noutput 5 A\0B\n", 20);
    QTest::newRow("script line with a CR inside quotes")
        << QStringList{"script", "-"} << QByteArray("output 5 'A\rB'\n");
    // The byte 0xE9 alone is no valid UTF-8 sequence; the valid two-byte form of the same letter
    // is accepted in script_data.
    QTest::newRow("script line not UTF-8")
        << QStringList{"script", "-"} << QByteArray("rel1 1\noutput 5 \"\xe9\"\n");
    QTest::newRow("script quote left open")
        << QStringList{"script", "-"} << QByteArray("output 5 \"DISP\n");
}

void TstCli::mauvaisesEntrees()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, entree);
    const auto carte = demarrerCarte(carteDeTest());
    const Sortie s = lancer(arguments, carte->chemin(), entree);
    QCOMPARE(s.code, 2);
    QVERIFY(s.sortie.isEmpty());
    QVERIFY(!s.erreurs.isEmpty());
    // Leaves stray bytes the time to arrive. A retried comparison would be no help here, because
    // an empty buffer matches at the first look.
    QTest::qWait(20);
    QCOMPARE(carte->recu(), QByteArray());
}

void TstCli::ports()
{
    const auto carte = demarrerCarte(carteDeTest());
    const Sortie s = lancer({"ports"}, carte->chemin());
    QCOMPARE(s.code, 0);
    // The one device given becomes COM1, and the other numbers up to 20 are summed up on one line
    // as absent.
    QCOMPARE(s.sortie, "COM1\t" + carte->chemin().toUtf8() +
                           "\tcarte trouvée\nAbsents : COM2 \xc3\xa0 COM20\n");
    // Tried as the search tries it: one "config", and the board left free.
    QCOMPARE(carte->recu(), QByteArray("config\n\r"));
    // A port still held by the first program would make this one end with 3, as in occupe.
    QCOMPARE(lancer({"srq"}, carte->chemin()).code, 0);
}

void TstCli::json()
{
    const auto carte = demarrerCarte(carteDeTest());
    struct Cas
    {
        QStringList arguments;
        int code;
        QStringList champs;
    };
    // champs lists the keys expected besides command, ok and exit, which the loop checks for each
    // case. The failures belong here too: a refused command, code 2, must still print its object
    // on standard output.
    const QList<Cas> cas{
        {{"config"}, 0, {"reply", "address", "timeout"}},
        {{"status", "5"}, 0, {"address", "status"}},
        {{"enter", "7"}, 1, {"address", "error"}},
        {{"scan"}, 0, {"addresses"}},
        {{"ports"}, 0, {"port", "device", "verdict"}},
        {{"rel3", "1"}, 2, {"error"}},
    };
    for (const Cas &c : cas) {
        const Sortie s = lancer(QStringList{"--json"} + c.arguments, carte->chemin());
        QCOMPARE(s.code, c.code);
        const QList<QByteArray> lignes = s.sortie.trimmed().split('\n');
        // One object on one line for each command, so that a consumer can read the output line by
        // line.
        QCOMPARE(lignes.size(), 1);
        QJsonParseError erreur{};
        const QJsonObject objet = QJsonDocument::fromJson(lignes.first(), &erreur).object();
        // A text that does not parse gives an empty object, in which ok reads as false and exit as
        // 0; the parse error is checked first so that the cause shows.
        QCOMPARE(erreur.error, QJsonParseError::NoError);
        QCOMPARE(objet.value("command").toString(), c.arguments.first());
        QCOMPARE(objet.value("ok").toBool(), c.code == 0);
        QCOMPARE(objet.value("exit").toInt(), c.code);
        for (const QString &champ : c.champs)
            QVERIFY2(objet.contains(champ), qPrintable(champ));
    }
    // The board is changed while it runs: the status byte goes from 0x01 to 0x41, and the object
    // must give it as digits, bits, names and number.
    carte->modifier([](ReglagesCarte &r) { r.instruments[5].demande = true; });
    const Sortie s = lancer({"--json", "status", "5"}, carte->chemin());
    const QJsonObject status =
        QJsonDocument::fromJson(s.sortie).object().value("status").toObject();
    QCOMPARE(status.value("hex").toString(), QStringLiteral("41"));
    QCOMPARE(status.value("bits").toString(), QStringLiteral("01000001"));
    QCOMPARE(status.value("names").toVariant().toStringList(), QStringList{"RQS/MSS"});
    QCOMPARE(status.value("value").toInt(), 0x41);
    QCOMPARE(QJsonDocument::fromJson(s.sortie).object().value("address"), QJsonValue(5));
}

void TstCli::autotest_data()
{
    QTest::addColumn<int>("relaisBloque");
    QTest::addColumn<int>("code");
    // In relaisBloque 0 stands for no stuck relay. The code is also the number of failed steps
    // that autotest expects in the report.
    QTest::newRow("sound board") << 0 << 0;
    QTest::newRow("relay 2 stuck at rest") << 2 << 1;
}

void TstCli::autotest()
{
    QFETCH(int, relaisBloque);
    QFETCH(int, code);
    ReglagesCarte reglages = carteDeTest();
    reglages.relaisBloque = relaisBloque;
    const auto carte = demarrerCarte(reglages);
    QTemporaryDir dossier;
    const QString junit = dossier.filePath("rapport.xml");
    const Sortie s = lancer({"test", "--junit", junit}, carte->chemin());
    QCOMPARE(s.code, code);
    const QList<QByteArray> lignes = s.sortie.trimmed().split('\n');
    QCOMPARE(lignes.size(), 7);
    for (int i = 0; i < lignes.size(); ++i) {
        // Just the third line, index 2, may fail, and only with a stuck relay. With relaisBloque
        // at 2, i = 2 gives false and the other six lines still have to say OK.
        const bool attendu = i != 2 || relaisBloque == 0;
        // The literal is cut after \x89 because the C of the next letters is itself a hexadecimal
        // digit and would be read into the escape.
        QVERIFY2(lignes[i].contains(attendu ? ": OK"
                                            : ": \xc3\x89"
                                              "CHEC"),
                 lignes[i]);
    }
    // The stuck relay reads 0 both when it is told to work and when it is told to rest.
    if (relaisBloque)
        QVERIFY(lignes[2].contains("rel2 : 0 puis 0"));
    QVERIFY(lignes[6].contains("5 : 01h"));

    QFile fichier(junit);
    QVERIFY(fichier.open(QIODevice::ReadOnly));
    const QByteArray xml = fichier.readAll();
    QVERIFY(xml.contains("tests=\"7\""));
    QVERIFY(xml.contains("failures=\"" + QByteArray::number(code) + '"'));
    QCOMPARE(xml.count("<failure"), code);
    // [^<]*> runs to the end of the opening tag that bears this name, and only white space may
    // stand before <failure. The failure is thus tied to the relay step, which the count above
    // cannot show.
    if (relaisBloque)
        QVERIFY(QRegularExpression(R"(name="relais au travail puis au repos"[^<]*>\s*<failure)")
                    .match(QString::fromUtf8(xml))
                    .hasMatch());
}

void TstCli::terminalParUnTube()
{
    const auto carte = demarrerCarte(carteDeTest());
    // Blanks around a line are dropped and an empty line sends nothing. *IDN? and MEAS? are
    // followed by an enter; VOLT 1 asks for nothing and is not read back.
    const Sortie s = lancer({"term", "5"}, carte->chemin(), "*IDN?\n  VOLT 1  \n\nMEAS?\n");
    QCOMPARE(s.code, 0);
    QCOMPARE(s.sortie, k_identite + "\n+1.234567E+00\n");
    QTRY_COMPARE(carte->recu(), octets({"config", "SRQ?", "output(5,\"*IDN?\")", "SRQ?", "enter(5)",
                                        "output(5,\"VOLT 1\")", "SRQ?", "output(5,\"MEAS?\")",
                                        "SRQ?", "enter(5)"}));
}

// Lines behind the ':' prefix stay local; the rest goes to the instrument.
void TstCli::terminalCommandesLocales()
{
    const auto carte = demarrerCarte(carteDeTest());
    const Sortie s =
        lancer({"term", "5"}, carte->chemin(), ":etat\n:aide\n:lire\n:quitter\n*IDN?\n");
    QCOMPARE(s.code, 0);
    QCOMPARE(s.sortie, QByteArray("01h     (00000001b)\n+1.234567E+00\n"));
    QVERIFY2(s.erreurs.contains(":quitter"), s.erreurs);
    // :etat polls the instrument and :lire reads it, so both cause traffic though neither is sent
    // as text. :aide writes to standard error alone, and nothing of *IDN? appears because :quitter
    // ended the session before it.
    QTRY_COMPARE(carte->recu(),
                 octets({"config", "SRQ?", "status(5)", "SRQ?", "enter(5)", "SRQ?", "enter(5)"}));
}

// Scripts with the code, message and traffic they must give. In the row split as a shell does, \"
// inside double quotes gives a quote, a backslash keeps the blank in A B, and # starts a comment
// only at the beginning of a word: x#y'#' gives x#y#. A line may also end in CR LF.
void TstCli::script_data()
{
    QTest::addColumn<QByteArray>("texte");
    QTest::addColumn<bool>("continuer");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("recu");
    const QByteArray texte = "# relays, then an empty address\nrel1 1\nenter 7 # nobody\nrel1 0\n";
    QTest::newRow("stops at the failure") << texte << false << 1 << QByteArray("ligne 3")
                                          << octets({"config", "SRQ?", "rel1(1)", "enter(7)"});
    // Same script with --keep-going: rel1(0) goes out after the failure, but the code stays 1.
    QTest::newRow("keeps going") << texte << true << 1 << QByteArray("ligne 3")
                                 << octets({"config", "SRQ?", "rel1(1)", "enter(7)", "SRQ?",
                                            "rel1(0)"});
    QTest::newRow("bad line: nothing written")
        << QByteArray("rel1 1\nrel1 2\n") << false << 2 << QByteArray("ligne 2") << QByteArray();
    QTest::newRow("text with a hash")
        << QByteArray("output 5 \"A#B\"  # sent\n") << false << 0 << QByteArray()
        << octets({"config", "SRQ?", "output(5,\"A#B\")", "SRQ?"});
    // Each line is split as a shell splits it; what the board owes for one
    // line is settled before the next.
    QTest::newRow("split as a shell does")
        << QByteArray("output 5 \"DISP:TEXT #1\"\n"
                      "output 5 \"DISP:TEXT \\\"HI\\\"\"\n"
                      "output 5 A\\ B # a comment\n"
                      "output 5 x#y'#'\n"
                      "query 5 '*IDN?'\r\n"
                      "output 5 \"\xc3\xa9t\xc3\xa9\"\n")
        << false << 0 << QByteArray()
        << octets({"config", "SRQ?", "output(5,\"DISP:TEXT #1\")", "SRQ?",
                   "output(5,\"DISP:TEXT \"HI\"\")", "SRQ?", "output(5,\"A B\")", "SRQ?",
                   "output(5,\"x#y#\")", "SRQ?", "output(5,\"*IDN?\")", "SRQ?", "enter(5)",
                   "output(5,\"\xe9t\xe9\")", "SRQ?"});
    // A backslash that ends the line has nothing to keep: it stays, as in sh -c.
    QTest::newRow("backslash at the end of a line")
        << QByteArray("output 5 C:\\\n") << false << 0 << QByteArray()
        << octets({"config", "SRQ?", "output(5,\"C:\\\")", "SRQ?"});
}

void TstCli::script()
{
    QFETCH(QByteArray, texte);
    QFETCH(bool, continuer);
    QFETCH(int, code);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, recu);
    const auto carte = demarrerCarte(carteDeTest());
    QStringList arguments{"script", "-"};
    if (continuer)
        arguments << "--keep-going";
    const Sortie s = lancer(arguments, carte->chemin(), texte);
    QCOMPARE(s.code, code);
    QVERIFY2(s.erreurs.contains(message), s.erreurs);
    // QTRY_COMPARE stops at the first match; the pause lets bytes sent in excess arrive first,
    // above all for the row that expects none.
    QTest::qWait(20);
    QTRY_COMPARE(carte->recu(), recu);
}

void TstCli::objetsParLigne_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("entree");
    QTest::addColumn<int>("code");
    // Each object's command and line, in order; a late one is marked "+".
    QTest::addColumn<QStringList>("objets");
    QTest::newRow("script")
        << QStringList{"script", "-", "--keep-going"}
        << QByteArray("# a late failure, then two answers\noutput 7 X\n\nrel1 1\nquery 5 '*IDN?'\n")
        << 1 << QStringList{"output 2", "output 2+", "rel1 4", "query 5"};
    // No line follows the output, so the program itself has to wait for the Err4 before it ends;
    // ending early would lose the second object and the code 1.
    QTest::newRow("script, the late failure last")
        << QStringList{"script", "-"} << QByteArray("rel1 1\noutput 7 X\n") << 1
        << QStringList{"rel1 1", "output 2", "output 2+"};
    QTest::newRow("term") << QStringList{"term", "7"} << QByteArray("*RST\n\n*IDN?\n") << 1
                          << QStringList{"term 1+", "term 3"};
}

// With --json, every object names the line it answers, a late failure too,
// under the command of its line: a consumer pairs objects with lines.
void TstCli::objetsParLigne()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, entree);
    QFETCH(int, code);
    QFETCH(QStringList, objets);
    ReglagesCarte reglages = carteDeTest();
    // "OK" comes first and Err4 300 ms later, so the output looks done before it fails: that is
    // what makes a failure late. Replies cut into 3 pieces also show that the program puts lines
    // together before judging them.
    reglages.err4_ms = 300;
    reglages.accuseOutput = "OK";
    reglages.morceaux = 3;
    const auto carte = demarrerCarte(reglages);
    const Sortie s = lancer(QStringList{"--json"} + arguments, carte->chemin(), entree);
    QCOMPARE(s.code, code);
    QStringList vus;
    for (const QByteArray &ligne : s.sortie.trimmed().split('\n')) {
        const QJsonObject objet = QJsonDocument::fromJson(ligne).object();
        // Folds an object into a short text such as "output 2+". A missing line number reads as 0
        // and a missing late as false, so an absent key shows up in the comparison.
        vus << QStringLiteral("%1 %2%3")
                   .arg(objet.value("command").toString())
                   .arg(objet.value("line").toInt())
                   .arg(objet.value("late").toBool() ? "+" : "");
    }
    QCOMPARE(vus, objets);
}

void TstCli::terminalLigneRefusee_data()
{
    QTest::addColumn<QString>("adresse");
    QTest::addColumn<QByteArray>("entree");
    QTest::addColumn<int>("code");
    const QByteArray horsPage = "DISP \xe6\x97\xa5\n"; // a character the board's page lacks
    QTest::newRow("refused line") << "5"
                                  << "*IDN?\n" + horsPage + "*IDN?\n"
                                  << 2;
    // Both kinds of failure happen and the first one decides: *RST to the empty address gives 1
    // here, while the next row, in the reverse order, gives 2.
    QTest::newRow("an instrument failure, then a refused line") << "7"
                                                                << "*RST\n" + horsPage << 1;
    QTest::newRow("a refused line, then an instrument failure") << "7" << horsPage + "*RST\n" << 2;
}

// A line term cannot send is bad input, told apart from an instrument's
// failure by its code, the first failure's as ever; the session goes on
// behind it.
void TstCli::terminalLigneRefusee()
{
    QFETCH(QString, adresse);
    QFETCH(QByteArray, entree);
    QFETCH(int, code);
    const auto carte = demarrerCarte(carteDeTest());
    const Sortie s = lancer({"term", adresse}, carte->chemin(), entree);
    QCOMPARE(s.code, code);
    // One identity for each *IDN? in the input: two in the first row, one of them behind the
    // refused line, which shows that the session went on.
    QCOMPARE(s.sortie.count(k_identite), entree.count("*IDN?"));
    QVERIFY2(s.erreurs.contains("U+65E5"), s.erreurs);
}

void TstCli::srqWatchLiaisonPerdue()
{
    const auto carte = demarrerCarte(carteDeTest());
    QProcess p;
    demarrer(p, {"srq", "--watch"}, carte->chemin());
    QVERIFY(attendreLigne(p));
    // Only the end of the line is compared; what the program writes in front of the state is left
    // open.
    QVERIFY(p.readLine().endsWith("SRQ 0\n"));
    // Raises the line on the running board; the watch has to report the change by itself.
    carte->modifier([](ReglagesCarte &r) { r.srq = true; });
    QVERIFY(attendreLigne(p));
    QVERIFY(p.readLine().endsWith("SRQ 1\n"));
    // Unplugging must end the watch with 4, the code of a lost link, and not leave it waiting.
    carte->debrancher();
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 4);
    QVERIFY(p.readAllStandardError().contains("perdue"));
}

void TstCli::srqWatchCtrlC()
{
    const auto carte = demarrerCarte(carteDeTest());
    QProcess p;
    demarrer(p, {"srq", "--watch"}, carte->chemin());
    // The first line proves that the watch is running. A signal sent earlier could reach a program
    // still starting and kill it.
    QVERIFY(attendreLigne(p));
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(10000));
    // A process killed by the signal would count as a crash; a normal exit shows that the program
    // caught SIGINT and ended by itself. For a watch this is the ordinary end, hence code 0, where
    // an interrupted scan gives 130.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    // The port was closed cleanly: a second program has it at once.
    QCOMPARE(lancer({"srq"}, carte->chemin()).code, 0);
}

// Ctrl-C ends a watch inside a script, and the next line still has the board.
void TstCli::srqWatchDansUnScript()
{
    const auto carte = demarrerCarte(carteDeTest());
    QProcess p;
    demarrer(p, {"script", "-"}, carte->chemin());
    QVERIFY(p.waitForStarted());
    p.write("srq --watch\nrel1 1\n");
    p.closeWriteChannel();
    // Waits until the watch has printed its state, so that the signal ends the watch and not the
    // start of the script.
    QVERIFY(attendreLigne(p));
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().endsWith("travail\n"));
}

void TstCli::occupe()
{
    const auto carte = demarrerCarte(carteDeTest());
    QProcess premier;
    demarrer(premier, {"srq", "--watch"}, carte->chemin());
    // Once its first line is out, the first program holds the port, and the second is sure to find
    // it taken.
    QVERIFY(attendreLigne(premier));
    const Sortie s = lancer({"srq"}, carte->chemin());
    QCOMPARE(s.code, 3);
    QVERIFY2(s.erreurs.contains("occup\xc3\xa9"), s.erreurs);
    QVERIFY(lancer({"ports"}, carte->chemin())
                .sortie.startsWith("COM1\t" + carte->chemin().toUtf8() + "\toccup\xc3\xa9"));
    // Ends the watch and waits for it: a QProcess destroyed while its program runs kills it.
    premier.terminate();
    QVERIFY(premier.waitForFinished(10000));
}

// Through the search, a line that came before the report (an earlier
// process's answer) is no part of it: it is told apart.
void TstCli::restesAvantLeRapport()
{
    ReglagesCarte reglages = carteDeTest();
    // The right-hand side is evaluated first, so the ordinary report is built from the unchanged
    // settings and the stray line is put in front of it.
    reglages.rapport = "Timeout = 4 S\r\n" + Carte(reglages).rapport();
    const auto carte = demarrerCarte(reglages);
    QProcess p;
    // demarrer is not used because it passes --port; here the device is given in the environment
    // alone, so that the program has to search.
    p.setProgram(QStringLiteral(TESTCARTE_CLI));
    p.setArguments({QStringLiteral("--json"), QStringLiteral("config")});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESTCARTE_PORTS"), carte->chemin());
    p.setProcessEnvironment(env);
    p.start();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QJsonObject objet = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    // The reply starts at the report's own first line, and the stray line is found under
    // "unexpected", without its line ending.
    QVERIFY(objet.value("reply").toString().startsWith(QStringLiteral("Interface GPIB")));
    QCOMPARE(objet.value("unexpected").toArray(), QJsonArray{QStringLiteral("Timeout = 4 S")});
    QVERIFY(p.readAllStandardError().contains("ligne inattendue de la carte"));
}

void TstCli::pasDeCarte()
{
    // A device that is not there, and one where nothing answers the report.
    const Sortie absent = lancer({"config"}, QStringLiteral("/nonexistent/device"));
    QCOMPARE(absent.code, 3);
    QVERIFY2(absent.erreurs.contains("absent"), absent.erreurs);
    const auto muette = demarrerCarte(carteMuette());
    // --attente shortens the wait for a silent board to 1 s. The enter must not go out: the bytes
    // checked below stop at the opening exchange.
    const Sortie silence = lancer({"--attente", "1", "enter", "5"}, muette->chemin());
    QCOMPARE(silence.code, 3);
    QCOMPARE(muette->recu(), QByteArray("config\n\rSRQ?\n\r"));
    // A board whose report lacks its address line answered: it is not called absent.
    ReglagesCarte sansAdresse = carteDeTest();
    // Time-out and SRQ lines without the address line: enough to show that a board answered, not
    // enough to use it.
    sansAdresse.rapport = "Timeout setting:.................. 1\r\n"
                          "SRQ line:......................... 0\r\n";
    const auto incomplete = demarrerCarte(sansAdresse);
    const Sortie partiel = lancer({"config"}, incomplete->chemin());
    QCOMPARE(partiel.code, 3);
    QVERIFY2(partiel.erreurs.contains("a r\xc3\xa9pondu, mais son rapport n'a pas de ligne"),
             partiel.erreurs);
    // A device that is no serial port is named so, whoever holds it, and a
    // directory the same way; both with the remedy.
    QTemporaryDir dossierPort;
    // Both paths exist but neither is a serial port: one is a character device, the other a
    // directory.
    for (const QString &chemin : {QStringLiteral("/dev/null"), dossierPort.path()}) {
        const Sortie nul = lancer({"config"}, chemin);
        QCOMPARE(nul.code, 3);
        QVERIFY2(nul.erreurs.contains("pas un port s\xc3\xa9rie. Rem\xc3\xa8"
                                      "de : "),
                 nul.erreurs);
    }
    // The self-test's steps that never ran are skipped, not failed.
    QTemporaryDir dossier;
    const QString junit = dossier.filePath("rapport.xml");
    QCOMPARE(lancer({"test", "--junit", junit}, QStringLiteral("/nonexistent/device")).code, 3);
    QFile fichier(junit);
    QVERIFY(fichier.open(QIODevice::ReadOnly));
    const QByteArray xml = fichier.readAll();
    // The self-test has 7 steps: the first fails for want of a board and the 6 behind it are
    // skipped.
    QCOMPARE(xml.count("<skipped"), 6);
    QCOMPARE(xml.count("<failure"), 1);
}

void TstCli::attribution_data()
{
    QTest::addColumn<QByteArray>("accuse"); // the board's answer to output(, if any
    QTest::addColumn<QList<Invocation>>("invocations");
    QTest::addColumn<int>("code");           // of the last invocation
    QTest::addColumn<QByteArray>("sortie");  // its standard output
    QTest::addColumn<QByteArray>("message"); // in its standard error

    const QByteArray personne = "aucun instrument n'a r\xc3\xa9pondu \xc3\xa0 l'adresse 7";
    // The board's "OK" to the output arrives before the instrument's reply and must not be printed
    // in its place.
    QTest::newRow("acknowledging board")
        << QByteArray("OK") << QList<Invocation>{{{"query", "5", "*IDN?"}, {}}} << 0
        << k_identite + '\n'
        << QByteArray();
    QTest::newRow("output to nobody, then a query, one script")
        << QByteArray()
        << QList<Invocation>{{{"script", "-", "--keep-going"},
                              "output 7 '*RST'\nquery 5 '*IDN?'\n"}}
        << 1 << k_identite + '\n'
        << "ligne 1 : " + personne;
    // The first program's Err4 may arrive while the second one runs. The second must mention it on
    // standard error, not take it for its own failure, and end with 0. The code is that of the
    // second run.
    QTest::newRow("output to nobody, then a query, two invocations")
        << QByteArray()
        << QList<Invocation>{{{"output", "7", "*RST"}, {}}, {{"query", "5", "*IDN?"}, {}}} << 0
        << k_identite + '\n'
        << QByteArray("Err4");
    // With --confirmer the output waits to learn its outcome, so the empty address is reported by
    // the same run, with code 1.
    QTest::newRow("output --confirmer to nobody")
        << QByteArray() << QList<Invocation>{{{"output", "7", "*RST", "--confirmer"}, {}}} << 1
        << QByteArray() << personne;
    QTest::newRow("output --confirmer, acknowledged")
        << QByteArray("OK") << QList<Invocation>{{{"output", "5", "*RST", "--confirmer"}, {}}} << 0
        << QByteArray() << QByteArray();
    QTest::newRow("query to nobody")
        << QByteArray() << QList<Invocation>{{{"query", "7", "*IDN?"}, {}}} << 1 << QByteArray()
        << personne;
    QTest::newRow("enter from nobody")
        << QByteArray() << QList<Invocation>{{{"enter", "7"}, {}}} << 1 << QByteArray() << personne;
    QTest::newRow("status of nobody, then a query")
        << QByteArray()
        << QList<Invocation>{{{"script", "-", "--keep-going"}, "status 7\nquery 5 '*IDN?'\n"}} << 1
        << k_identite + '\n'
        << personne;
    // The Err4 for *RST comes after its OK, perhaps when *IDN? is already in hand, so the message
    // quotes the line it belongs to.
    QTest::newRow("late Err4 during term")
        << QByteArray("OK") << QList<Invocation>{{{"term", "7"}, "*RST\n*IDN?\n"}} << 1
        << QByteArray() << "*RST \xc2\xbb : " + personne;
}

// The board gives up on an empty address after 300 ms, and hands every
// reply over in pieces: what the program prints must answer its own command.
void TstCli::attribution()
{
    QFETCH(QByteArray, accuse);
    QFETCH(QList<Invocation>, invocations);
    QFETCH(int, code);
    QFETCH(QByteArray, sortie);
    QFETCH(QByteArray, message);
    ReglagesCarte reglages = carteDeTest();
    reglages.err4_ms = 300;
    reglages.accuseOutput = accuse;
    reglages.morceaux = 3;
    const auto carte = demarrerCarte(reglages);
    Sortie s;
    // All the runs share one board, so that what one leaves behind meets the next. The board's raw
    // Err4 and OK must stay off standard output in each of them, while the checks after the loop
    // see the last run.
    for (const Invocation &i : invocations) {
        s = lancer(i.arguments, carte->chemin(), i.entree);
        QVERIFY2(!s.sortie.contains("Err4") && !s.sortie.contains("OK"), s.sortie);
    }
    QCOMPARE(s.code, code);
    QCOMPARE(s.sortie, sortie);
    QVERIFY2(s.erreurs.contains(message), s.erreurs);
}

void TstCli::debrancheEnAttente_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Address 7 is empty, so each of these commands is left waiting for an answer that does not
    // come.
    QTest::newRow("enter") << QStringList{"enter", "7"};
    QTest::newRow("status") << QStringList{"status", "7"};
    QTest::newRow("query") << QStringList{"query", "7", "*IDN?"};
}

// The board is unplugged while the program waits for the board's 15 s: the
// wait ends at once with the lost link.
void TstCli::debrancheEnAttente()
{
    QFETCH(QStringList, arguments);
    ReglagesCarte reglages = carteDeTest();
    // Without this delay the board sends no Err4, and the program's wait can end only by its own
    // limit or by the lost link.
    reglages.err4_ms.reset();
    const auto carte = demarrerCarte(reglages);
    QProcess p;
    demarrer(p, arguments, carte->chemin());
    QVERIFY(carte->attendreCommandes(2, 10000));
    // Lets the program go from its first commands into the wait for the instrument, so that the
    // board is unplugged during the wait.
    QTest::qWait(200);
    QElapsedTimer chrono;
    chrono.start();
    carte->debrancher();
    QVERIFY(p.waitForFinished(10000));
    // 5 s is far below the 15 s of the wait, so a program that had merely run out its time-out
    // would fail here.
    QVERIFY2(chrono.elapsed() < 5000, QByteArray::number(chrono.elapsed()));
    QCOMPARE(p.exitCode(), 4);
    QVERIFY(p.readAllStandardError().contains("perdue"));
}

// SIGINT in the middle of the scan: the board gets its time-out back.
void TstCli::scanInterrompu()
{
    ReglagesCarte reglages = carteDeTest();
    // At 100 ms or so for an empty address, the 29 of them take about 3 s, which leaves time to
    // interrupt the scan on its way.
    reglages.err4_ms = 100;
    const auto carte = demarrerCarte(reglages);
    QProcess p;
    demarrer(p, {"scan"}, carte->chemin());
    // timeout(1) is third in the sequence, after "config" and "SRQ?", so by the sixth command the
    // time-out has been lowered and there is something to restore.
    QVERIFY(carte->attendreCommandes(6, 20000));
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it, but reached by a normal exit
    // after the time-out was put back.
    QCOMPARE(p.exitCode(), 130);
    QVERIFY(p.readAllStandardError().contains("r\xc3\xa9tabli \xc3\xa0 15 s"));
    const QList<QByteArray> commandes = carte->commandes();
    QCOMPARE(commandes.last(), QByteArray("timeout(15)"));
    // Address 30 is the last one probed: its absence shows that the scan was really cut short.
    QVERIFY(!commandes.contains("enter(30)"));
}

void TstCli::scanDesAdresses()
{
    const auto carte = demarrerCarte(carteDeTest());
    const Sortie s = lancer({"--json", "scan", "7", "5"}, carte->chemin());
    QCOMPARE(s.code, 0);
    // Compared as a whole text, which holds because QJsonObject writes its keys in alphabetical
    // order. Address 7 is left out because nobody answered there, and that is no failure.
    QCOMPARE(s.sortie, QByteArray("{\"addresses\":[5],\"command\":\"scan\",\"controller\":0,"
                                  "\"exit\":0,\"ok\":true}\n"));
    // Given as 7 then 5, the addresses are probed in rising order, and the others are not touched.
    // The time-out is lowered and restored as for a full scan.
    QTRY_COMPARE(carte->recu(),
                 octets({"config", "SRQ?", "timeout(1)", "output(5,\"\")", "SRQ?", "output(7,\"\")",
                         "SRQ?", "enter(7)", "SRQ?", "timeout(15)"}));
}

// Runs the slots under a QCoreApplication, without a display. The moc output is included below
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
