/*
 * Checks how a received line is sorted by shape, then what that shape is worth as an answer to a
 * given command. Each test reads its rows from the table function that has its name plus _data.
 * The second test passes the result of contrat::forme() on to contrat::charger(), so a line sorted
 * wrongly also shows up as a wrong verdict. Times are plain numbers set by the test, so no clock
 * is involved.
 */
#include "carte/contrat.h"

#include <QTest>

using contrat::Forme;
using contrat::Verdict;

// The table of which line may answer which command, with no port: (command,
// line, where the line stands against the command's write) -> verdict.
class TstContrat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a test with its table by name alone: formes_data() runs before formes() and
    // fills its rows. Rename both together, or the test loses its data.
    void formes_data();
    void formes();
    void charger_data();
    void charger();
};

void TstContrat::formes_data()
{
    QTest::addColumn<QByteArray>("ligne");
    QTest::addColumn<Forme>("forme");
    QTest::newRow("address line") << QByteArray("Interface GPIB address:........... 0")
                                  << Forme::Rapport;
    QTest::newRow("dotted label") << QByteArray("Timeout setting:.................. 10")
                                  << Forme::Rapport;
    // This line has no dotted label. It counts as a report because formes() hands this very text
    // over as a known title.
    QTest::newRow("a known title") << QByteArray("GPIB-USB controller v2.1") << Forme::Rapport;
    QTest::newRow("state") << QByteArray("1\r\n") << Forme::Etat;
    QTest::newRow("Err4") << QByteArray("Err4") << Forme::Err4;
    QTest::newRow("err4 in lower case is text") << QByteArray("err4") << Forme::Texte;
    QTest::newRow("status byte") << QByteArray("$41") << Forme::Octet;
    QTest::newRow("instrument text") << QByteArray("+1.234E-03") << Forme::Texte;
    // The literal is split because a hex escape takes every hex digit that follows: "\xFF0" would
    // be read as one escape too large for a char.
    QTest::newRow("noise") << QByteArray("\xFF"
                                         "0")
                           << Forme::Bruit;
}

void TstContrat::formes()
{
    QFETCH(QByteArray, ligne);
    QFETCH(Forme, forme);
    QCOMPARE(contrat::forme(ligne, {"GPIB-USB controller v2.1"}), forme);
}

void TstContrat::charger_data()
{
    QTest::addColumn<QByteArray>("commande");
    QTest::addColumn<QByteArray>("ligne");
    QTest::addColumn<bool>("avant"); // the line came before the command was written
    QTest::addColumn<Verdict>("verdict");
    const QByteArray titre = "Interface GPIB address:........... 0";
    QTest::newRow("enter: data") << QByteArray("enter(5)") << QByteArray("A5N17") << false
                                 << Verdict::Reponse;
    // Alone, a 1 has the look of a state. After enter, the command decides: what the instrument
    // sends may be any text, a single digit included.
    QTest::newRow("enter: a 1 is data too")
        << QByteArray("enter(5)") << QByteArray("1") << false << Verdict::Reponse;
    QTest::newRow("enter: Err4") << QByteArray("enter(5)") << QByteArray("Err4") << false
                                 << Verdict::Err4;
    // Same look as the data row above; only the arrival time, earlier than the write, changes the
    // verdict.
    QTest::newRow("enter: a line come before it")
        << QByteArray("enter(5)") << QByteArray("A5N16") << true << Verdict::Avant;
    QTest::newRow("enter: a report line")
        << QByteArray("enter(5)") << titre << false << Verdict::Redemarre;
    QTest::newRow("enter: noise") << QByteArray("enter(5)") << QByteArray("\x01x") << false
                                  << Verdict::Etrangere;
    QTest::newRow("output: Err4") << QByteArray("output(5,\"\")") << QByteArray("Err4") << false
                                  << Verdict::Err4;
    QTest::newRow("output: acknowledgement")
        << QByteArray("output(5,\"\")") << QByteArray("OK") << false << Verdict::Accuse;
    QTest::newRow("status: Err4") << QByteArray("status(7)") << QByteArray("Err4") << false
                                  << Verdict::Err4;
    // The same Err4 line is judged by its command: an error after enter, output or status, a mere
    // acknowledgement after clear, and foreign to timeout further down.
    QTest::newRow("clear: Err4 tells of no instrument")
        << QByteArray("clear") << QByteArray("Err4") << false << Verdict::Accuse;
    QTest::newRow("SRQ?: state") << QByteArray("SRQ?") << QByteArray("0") << false
                                 << Verdict::Reponse;
    QTest::newRow("SRQ?: text") << QByteArray("SRQ?") << QByteArray("x0") << false
                                << Verdict::Etrangere;
    QTest::newRow("SRQ?: a state come before it")
        << QByteArray("SRQ?") << QByteArray("1") << true << Verdict::Avant;
    QTest::newRow("SRQ?: a report line")
        << QByteArray("SRQ?") << titre << false << Verdict::Redemarre;
    QTest::newRow("rel1: state") << QByteArray("rel1(1)") << QByteArray("1") << false
                                 << Verdict::Reponse;
    QTest::newRow("timeout: refusal")
        << QByteArray("timeout(99)") << QByteArray("Err5") << false << Verdict::Reponse;
    QTest::newRow("timeout: Err4 is no answer of its")
        << QByteArray("timeout(5)") << QByteArray("Err4") << false << Verdict::Etrangere;
    QTest::newRow("config: its report")
        << QByteArray("config") << titre << false << Verdict::Reponse;
    // For config an early report line gives Redemarre, where early lines for enter and SRQ? give
    // Avant.
    QTest::newRow("config: a report begun before it was asked")
        << QByteArray("config") << titre << true << Verdict::Redemarre;
    QTest::newRow("config: text") << QByteArray("config") << QByteArray("A5N17") << false
                                  << Verdict::Etrangere;
}

void TstContrat::charger()
{
    QFETCH(QByteArray, commande);
    QFETCH(QByteArray, ligne);
    QFETCH(bool, avant);
    QFETCH(Verdict, verdict);
    const qint64 ecrit = 100;
    // No known titles are passed here, so the report rows must be recognised by their dotted label
    // alone.
    const Forme forme = contrat::forme(ligne);
    // An early line arrives at 90 against a write at 100. The others arrive at exactly 100, which
    // pins the edge: a tie counts as after the write.
    QCOMPARE(contrat::charger(contrat::de(commande), forme, avant ? ecrit - 10 : ecrit, ecrit),
             verdict);
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below it.
QTEST_GUILESS_MAIN(TstContrat)
#include "tst_contrat.moc"
