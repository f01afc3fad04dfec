/*
 * Checks the text helpers under the link: reading integers, trimming blanks, converting between
 * bytes and text, and picking a short field out of a configuration report. The integer and field
 * tests run from tables, while the other two hold their cases inline. The tests open no device and
 * share no state, so each can run alone.
 */
#include "link/protocole.h"
#include "link/texte.h"

#include <QTest>

class TstTexte : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void entier_data();
    void entier();
    void rognage();
    void pageDeCode();
    void champ_data();
    void champ();
};

void TstTexte::entier_data()
{
    QTest::addColumn<QByteArray>("texte");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("valeur");
    QTest::newRow("digits") << QByteArray("15") << true << 15;
    QTest::newRow("leading zero") << QByteArray("05") << true << 5;
    QTest::newRow("leading spaces") << QByteArray("   7") << true << 7;
    QTest::newRow("plus") << QByteArray("+12") << true << 12;
    QTest::newRow("minus") << QByteArray("-5") << true << -5;
    QTest::newRow("dollar hex") << QByteArray("$1F") << true << 31;
    QTest::newRow("x hex") << QByteArray("x1f") << true << 31;
    QTest::newRow("X hex") << QByteArray("X10") << true << 16;
    QTest::newRow("0x hex") << QByteArray("0x1A") << true << 26;
    QTest::newRow("0X hex") << QByteArray("0XfF") << true << 255;
    QTest::newRow("negative hex") << QByteArray("-$10") << true << -16;
    // Hex is taken as a 32-bit pattern, so eight F digits give -1, whereas decimal 2147483648, one
    // past the int maximum, is refused below.
    QTest::newRow("hex wraps") << QByteArray("$FFFFFFFF") << true << -1;
    QTest::newRow("int max") << QByteArray("2147483647") << true << 2147483647;
    // The cast matters: the column is declared int, and QTest rejects a value streamed with
    // another type.
    QTest::newRow("int min") << QByteArray("-2147483648") << true << int(-2147483648LL);
    // From here on ok is false and valeur is only a filler, which entier() does not compare.
    QTest::newRow("overflow") << QByteArray("2147483648") << false << 0;
    QTest::newRow("empty") << QByteArray("") << false << 0;
    QTest::newRow("blank") << QByteArray("  ") << false << 0;
    QTest::newRow("trailing blank") << QByteArray("1 ") << false << 0;
    QTest::newRow("letter after") << QByteArray("1a") << false << 0;
    QTest::newRow("sign only") << QByteArray("-") << false << 0;
    QTest::newRow("dollar only") << QByteArray("$") << false << 0;
    QTest::newRow("0x only") << QByteArray("0x") << false << 0;
    // Spaces may lead a number, as in the row with three of them, but a tab may not.
    QTest::newRow("tab before") << QByteArray("\t5") << false << 0;
    QTest::newRow("bad hex digit") << QByteArray("$1G") << false << 0;
}

void TstTexte::entier()
{
    QFETCH(QByteArray, texte);
    QFETCH(bool, ok);
    QFETCH(int, valeur);
    const auto resultat = texteVersEntier(texte);
    // Checked first, because the value may be read only when there is one.
    QCOMPARE(resultat.has_value(), ok);
    if (ok)
        QCOMPARE(*resultat, valeur);
}

void TstTexte::rognage()
{
    QCOMPARE(rogner(QByteArray("\r\n Err4 \r\n")), QByteArray("Err4"));
    QCOMPARE(rogner(QByteArray(" \x01\x1f")), QByteArray());
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the
    // letter a would join \x7f.
    QCOMPARE(rogner(QByteArray("\x7f"
                               "a\x7f")),
             QByteArray("\x7f"
                        "a\x7f")); // 127 is no blank
    QCOMPARE(rogner(QStringLiteral("\t abc \n")), QStringLiteral("abc"));
}

void TstTexte::pageDeCode()
{
    // Byte 176 is the degree sign; 0x80 is the euro sign.
    QCOMPARE(versTexte(QByteArray("N\xb0")), QStringLiteral("N°"));
    QCOMPARE(versTexte(QByteArray("\x80")), QStringLiteral("€"));
    QCOMPARE(versOctets(QStringLiteral("Délai dépassé...")),
             QByteArray("D\xe9lai d\xe9pass\xe9..."));
    QCOMPARE(versOctets(QStringLiteral("€")), QByteArray("\x80"));
    // A character outside the page becomes a question mark, so going from text to bytes can lose
    // information.
    QCOMPARE(versOctets(QStringLiteral("漢")), QByteArray("?"));
    QByteArray tous(256, '\0');
    for (int i = 0; i < 256; ++i)
        tous[i] = static_cast<char>(i);
    // The other direction must lose nothing: each of the 256 byte values has to come back as
    // itself, or binary data shown as text could not be restored.
    QCOMPARE(versOctets(versTexte(tous)), tous);
}

void TstTexte::champ_data()
{
    QTest::addColumn<QByteArray>("rapport");
    QTest::addColumn<QByteArray>("timeout");
    QTest::addColumn<QByteArray>("adresse");
    const QByteArray t = protocole::k_etiquetteTimeout;
    const QByteArray a = protocole::k_etiquetteAdresse;
    // Two characters are read after the label and trimmed: "15" stays as it is, and "0\r" becomes
    // "0".
    QTest::newRow("15 and 0 with a line break")
        << QByteArray("GPIB\r\n" + a + "0\r\n" + t + "15\r\n") << QByteArray("15")
        << QByteArray("0");
    QTest::newRow("one digit then space")
        << QByteArray(a + "7 x" + t + "5 ") << QByteArray("5") << QByteArray("7");
    // No time-out label: positions 35 and 36 are the label's last blank and the "3".
    QTest::newRow("text ends after one character")
        << QByteArray(a + "3") << QByteArray("3") << QByteArray("3");
    // The address has nothing after its label, and the absent time-out label leads to position 35,
    // the last blank, which trims to nothing.
    QTest::newRow("text ends at the label") << QByteArray(a) << QByteArray("") << QByteArray("");
    // An absent label reads the characters at positions 35 and 36.
    QTest::newRow("no time-out label")
        << QByteArray("0123456789012345678901234567890123AB" + a + "12") << QByteArray("AB")
        << QByteArray("12");
}

void TstTexte::champ()
{
    QFETCH(QByteArray, rapport);
    QFETCH(QByteArray, timeout);
    QFETCH(QByteArray, adresse);
    // The table's positions 35 and 36 count from 1 and hold only for labels of this length: a
    // failed search's -1 plus 35 is index 34, where "AB" starts in the last row.
    QCOMPARE(protocole::k_etiquetteAdresse.size(), 35);
    QCOMPARE(protocole::k_etiquetteTimeout.size(), 35);
    QCOMPARE(protocole::lireChamp(rapport, protocole::k_etiquetteTimeout), timeout);
    QCOMPARE(protocole::lireChamp(rapport, protocole::k_etiquetteAdresse), adresse);
}

QTEST_GUILESS_MAIN(TstTexte)
#include "tst_texte.moc"
