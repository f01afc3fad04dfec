/*
 * Checks the conversions of carte/tools.h: hexadecimal text to binary or decimal text, an int to
 * binary text, an integer power and the reversal of a string. Qt Test runs a slot once for each
 * row that the slot of the same name with _data fills in, and QFETCH reads the row's columns by
 * name. puissanceEtInverse has no table and runs once.
 */
#include "carte/tools.h"

#include <QTest>

// The status byte rendering.
class TstTools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hexVersBin_data();
    void hexVersBin();
    void versBinaire_data();
    void versBinaire();
    void puissanceEtInverse();
    void hexVersDec_data();
    void hexVersDec();
};

void TstTools::hexVersBin_data()
{
    QTest::addColumn<QByteArray>("entree");
    QTest::addColumn<QByteArray>("sortie");
    QTest::newRow("41") << QByteArray("41") << QByteArray("01000001");
    QTest::newRow("A") << QByteArray("A") << QByteArray("1010");
    QTest::newRow("0") << QByteArray("0") << QByteArray("0000");
    QTest::newRow("ff") << QByteArray("ff") << QByteArray("11111111");
    QTest::newRow("7F") << QByteArray("7F") << QByteArray("01111111");
    // Four bits come out for each digit, leading zeros included: three digits give twelve bits,
    // 0001 0000 0000.
    QTest::newRow("100") << QByteArray("100") << QByteArray("000100000000");
    QTest::newRow("a5") << QByteArray("a5") << QByteArray("10100101");
    // A character that is no hexadecimal digit adds no bits: G alone gives nothing, and 4G1 gives
    // 0100 then 0001, as 41 does.
    QTest::newRow("G") << QByteArray("G") << QByteArray();
    QTest::newRow("4G1") << QByteArray("4G1") << QByteArray("01000001");
    QTest::newRow("4 1") << QByteArray("4 1") << QByteArray("01000001");
    QTest::newRow("$41") << QByteArray("$41") << QByteArray("01000001");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TstTools::hexVersBin()
{
    QFETCH(QByteArray, entree);
    QFETCH(QByteArray, sortie);
    QCOMPARE(hex_vers_bin(entree), sortie);
}

void TstTools::versBinaire_data()
{
    QTest::addColumn<int>("valeur");
    QTest::addColumn<bool>("remplir");
    QTest::addColumn<QByteArray>("sortie");
    QTest::newRow("0") << 0 << false << QByteArray("0");
    QTest::newRow("5") << 5 << false << QByteArray("101");
    QTest::newRow("10") << 10 << false << QByteArray("1010");
    QTest::newRow("255") << 255 << false << QByteArray("11111111");
    // Filling pads on the left to eight digits: 5 is 101 and becomes 00000101.
    QTest::newRow("0 filled") << 0 << true << QByteArray("00000000");
    QTest::newRow("5 filled") << 5 << true << QByteArray("00000101");
}

void TstTools::versBinaire()
{
    QFETCH(int, valeur);
    QFETCH(bool, remplir);
    QFETCH(QByteArray, sortie);
    QCOMPARE(vers_binaire(valeur, remplir), sortie);
}

void TstTools::puissanceEtInverse()
{
    QCOMPARE(puissance(2, 0), 1);
    QCOMPARE(puissance(2, 1), 2);
    QCOMPARE(puissance(2, 7), 128);
    QCOMPARE(puissance(3, 3), 27);
    QCOMPARE(puissance(2, 32), 0); // wraps in 32 bits, no undefined behaviour
    QCOMPARE(inverse("abc"), QByteArray("cba"));
    QCOMPARE(inverse(""), QByteArray());
}

void TstTools::hexVersDec_data()
{
    QTest::addColumn<QByteArray>("entree");
    QTest::addColumn<QByteArray>("sortie");
    QTest::newRow("F") << QByteArray("F") << QByteArray("15");
    QTest::newRow("$ kept") << QByteArray("$10") << QByteArray("16");
    // Text that cannot be converted comes back behind a $, not as a number.
    QTest::newRow("G") << QByteArray("G") << QByteArray("$G");
    QTest::newRow("$ alone") << QByteArray("$") << QByteArray("$");
    QTest::newRow("low 32 bits signed") << QByteArray("FFFFFFFF") << QByteArray("-1");
    // The value is cut to its low 32 bits, read as signed: 0x100000001 leaves 1, and FFFFFFFF
    // above leaves -1.
    QTest::newRow("64 bits") << QByteArray("100000001") << QByteArray("1");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TstTools::hexVersDec()
{
    QFETCH(QByteArray, entree);
    QFETCH(QByteArray, sortie);
    QCOMPARE(hex_vers_dec(entree), sortie);
}

QTEST_GUILESS_MAIN(TstTools)
#include "tst_tools.moc"
