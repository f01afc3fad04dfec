/*
 * Checks the emulated board in two layers. Pieces of a byte stream go through the command parser,
 * which is drained after each piece and must yield the expected commands; then single commands go
 * straight to a board object, whose reply bytes are compared. The reply table uses a fresh board
 * for each row, so its rows can't influence one another, while the last test keeps one board
 * throughout because it follows state from command to command.
 */
#include "emulator/analyseur.h"
#include "emulator/carte.h"

#include <QTest>

// The emulated board: how it cuts the byte stream, and what it answers.
class TstEmulateur : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void analyse_data();
    void analyse();
    void reponses_data();
    void reponses();
    void statusPuisEnter();
};

void TstEmulateur::analyse_data()
{
    QTest::addColumn<QList<QByteArray>>("morceaux");
    QTest::addColumn<QList<QByteArray>>("commandes");
    using L = QList<QByteArray>;
    QTest::newRow("one command") << L{"SRQ?\n\r"} << L{"SRQ?"};
    // Both the command and its terminator are split: "con" has to be held until "fig" and the line
    // end arrive, and the \r opening the third piece must not leak into "config".
    QTest::newRow("split anywhere") << L{"SR", "Q?\n", "\rcon", "fig\n\r"} << L{"SRQ?", "config"};
    QTest::newRow("local ends at its parenthesis")
        << L{"local(05)SRQ?\n\r"} << L{"local(05)", "SRQ?"};
    QTest::newRow("reset then local") << L{"reset(5)local(7)"} << L{"reset(5)", "local(7)"};
    // With neither a closing parenthesis nor a line end, nothing may come out.
    QTest::newRow("incomplete stays") << L{"enter(5"} << L{};
    QTest::newRow("CR LF order also cut") << L{"clear\r\ndclear\r\n"} << L{"clear", "dclear"};
    // The parenthesis inside the quotes is data and must not end the command.
    QTest::newRow("quote and parenthesis in output")
        << L{"output(5,\"a)b\")\n\r"} << L{"output(5,\"a)b\")"};
}

void TstEmulateur::analyse()
{
    QFETCH(QList<QByteArray>, morceaux);
    QFETCH(QList<QByteArray>, commandes);
    AnalyseurCommandes analyseur;
    QList<QByteArray> recues;
    for (const auto &m : morceaux) {
        analyseur.ajouter(m);
        // One piece can complete several commands, as "local(05)SRQ?\n\r" does, hence the loop.
        while (const auto c = analyseur.suivante())
            recues << *c;
    }
    QCOMPARE(recues, commandes);
}

void TstEmulateur::reponses_data()
{
    QTest::addColumn<QByteArray>("commande");
    QTest::addColumn<QByteArray>("reponse");
    QTest::newRow("srq") << QByteArray("SRQ?") << QByteArray("0\r\n");
    QTest::newRow("timeout accepted")
        << QByteArray("timeout(10)") << QByteArray("Timeout = 10 S\r\n");
    QTest::newRow("timeout refused") << QByteArray("timeout(75)") << QByteArray("Err5\r\n");
    QTest::newRow("controller refused") << QByteArray("controller(31)") << QByteArray("Err6\r\n");
    QTest::newRow("relay") << QByteArray("rel2(1)") << QByteArray("1\r\n");
    // Only address 5 is populated by the test, so address 3 gives Err4 where the same command to 5
    // gives no reply.
    QTest::newRow("empty address") << QByteArray("output(3,\"\")") << QByteArray("Err4\r\n");
    QTest::newRow("instrument output") << QByteArray("output(5,\"\")") << QByteArray();
    QTest::newRow("instrument enter") << QByteArray("enter(05)") << QByteArray("+1.234567E+00\r\n");
    QTest::newRow("local says nothing") << QByteArray("local(5)") << QByteArray();
    QTest::newRow("clear says nothing") << QByteArray("clear") << QByteArray();
    QTest::newRow("unknown") << QByteArray("hello") << QByteArray("Err1\r\n");
}

void TstEmulateur::reponses()
{
    QFETCH(QByteArray, commande);
    QFETCH(QByteArray, reponse);
    ReglagesCarte reglages;
    reglages.instruments.insert(5, Instrument{});
    Carte carte(reglages);
    QCOMPARE(carte.traiter(commande).octets, reponse);
}

void TstEmulateur::statusPuisEnter()
{
    ReglagesCarte reglages;
    Instrument appareil;
    // 0x51 is 0101 0001 in binary; without bit 6 (0x40) it becomes 0x11, the value the second poll
    // must return.
    appareil.status = 0x51;
    appareil.demande = true;
    reglages.instruments.insert(7, appareil);
    Carte carte(reglages);
    QCOMPARE(carte.traiter("SRQ?").octets, QByteArray("1\r\n"));
    // status itself replies with nothing; the status byte is fetched by the enter that follows.
    QVERIFY(carte.traiter("status(7)").octets.isEmpty());
    QCOMPARE(carte.traiter("enter(7)").octets, QByteArray("$51\r\n"));
    // The serial poll cleared the request: the line drops, bit 6 with it.
    QCOMPARE(carte.traiter("SRQ?").octets, QByteArray("0\r\n"));
    QVERIFY(carte.traiter("status(7)").octets.isEmpty());
    QCOMPARE(carte.traiter("enter(7)").octets, QByteArray("$11\r\n"));
    // After an output, enter returns the instrument's answer again instead of a status byte.
    QVERIFY(carte.traiter("output(7,\"*IDN?\")").octets.isEmpty());
    QVERIFY(carte.traiter("enter(7)").octets.startsWith("TESTCARTE"));
}

QTEST_GUILESS_MAIN(TstEmulateur)
#include "tst_emulateur.moc"
