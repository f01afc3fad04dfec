// What the web face shows and names without a client: a reply's text, the
// status byte, the board's serial number from its report.
#include "passerelle/lan/inventaire.h"
#include "passerelle/lan/rendu.h"

#include <QJsonArray>
#include <QTest>

// Qt Test calls each test slot once per row of its `_data` slot, and QFETCH finds a column by the
// name and exact type given to addColumn, so both must change together.
class TstLan : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void texte_data();
    void texte();
    void octetEtat_data();
    void octetEtat();
    void reponseRepliee();
    void serieDuRapport_data();
    void serieDuRapport();
};

void TstLan::texte_data()
{
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<QString>("attendu");
    QTest::addColumn<bool>("binaire");
    QTest::newRow("texte") << QByteArray("+1.0E-3") << QStringLiteral("+1.0E-3") << false;
    // A tab passes as it is; CR and LF are written out as escapes, yet do not by themselves make
    // the reply binary.
    QTest::newRow("tabulation et fins")
        << QByteArray("a\tb\r\nc") << QStringLiteral("a\tb\\r\\nc") << false;
    QTest::newRow("C0") << QByteArray("a\x01z", 3) << QStringLiteral("a\\x01z") << true;
    // The explicit length keeps the NUL and what follows it; built from the bare literal, the
    // array would end after "a".
    QTest::newRow("NUL") << QByteArray("a\0z", 3) << QStringLiteral("a\\x00z") << true;
    // The literal is cut in two because B is a hexadecimal digit: "\x85B" in one piece would read
    // as a single escape. The degree sign before C below is cut for the same reason.
    QTest::newRow("C1 comme C0") << QByteArray("A\x85"
                                               "B\x9F",
                                               4)
                                 << QStringLiteral("A\\x85B\\x9F") << true;
    QTest::newRow("DEL") << QByteArray("\x7F") << QStringLiteral("\\x7F") << true;
    QTest::newRow("Latin-1 visible") << QByteArray("25\xB0"
                                                   "C \xE9")
                                     << QStringLiteral("25°C é") << false;
    QTest::newRow("barre seule") << QByteArray("a\\b") << QStringLiteral("a\\b") << false;
    // A backslash is doubled as soon as another byte of the reply is escaped, so that a real
    // backslash cannot be taken for the start of an escape. With nothing escaped, as in the row
    // above, it stays single.
    QTest::newRow("barre doublée si échappée")
        << QByteArray("\\\x80") << QStringLiteral("\\\\\\x80") << true;
}

void TstLan::texte()
{
    QFETCH(QByteArray, octets);
    QFETCH(QString, attendu);
    QFETCH(bool, binaire);
    QCOMPARE(rendu::texte(octets), attendu);
    QCOMPARE(rendu::binaire(octets), binaire);
}

void TstLan::octetEtat_data()
{
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<QString>("ligne");
    QTest::addColumn<QStringList>("bits");
    // Each hexadecimal digit gives four binary ones: 41h is 0100 0001, so bits 6 and 0 are named,
    // highest first. "$0" has one digit and gives just 0000.
    QTest::newRow("41") << QByteArray("$41") << QStringLiteral("41h     (01000001b)")
                        << QStringList{QStringLiteral("bit 6 RQS/MSS"), QStringLiteral("bit 0")};
    QTest::newRow("0") << QByteArray("$0") << QStringLiteral("0h     (0000b)") << QStringList{};
    QTest::newRow("ff") << QByteArray("$ff\r") << QStringLiteral("ffh     (11111111b)")
                        << QStringList{QStringLiteral("bit 7"),     QStringLiteral("bit 6 RQS/MSS"),
                                       QStringLiteral("bit 5 ESB"), QStringLiteral("bit 4 MAV"),
                                       QStringLiteral("bit 3"),     QStringLiteral("bit 2"),
                                       QStringLiteral("bit 1"),     QStringLiteral("bit 0")};
}

void TstLan::octetEtat()
{
    QFETCH(QByteArray, reponse);
    QFETCH(QString, ligne);
    QFETCH(QStringList, bits);
    const QJsonObject o = rendu::octetEtat(reponse);
    QCOMPARE(o.value(QStringLiteral("texte")).toString(), ligne);
    QStringList noms;
    for (const auto &v : o.value(QStringLiteral("bits")).toArray())
        noms << v.toString();
    QCOMPARE(noms, bits);
}

void TstLan::reponseRepliee()
{
    // The final LF is dropped before the size is taken: k_replie + 2 bytes go in, k_replie + 1 are
    // counted, one more than a reply may have and stay unfolded.
    const QByteArray longue = QByteArray(rendu::k_replie, 'a') + "b\n";
    const QJsonObject o = rendu::reponse(longue);
    QVERIFY(o.value(QStringLiteral("replie")).toBool());
    QCOMPARE(o.value(QStringLiteral("octets")).toInteger(), rendu::k_replie + 1);
    QCOMPARE(o.value(QStringLiteral("texte")).toString().size(), rendu::k_apercu);
    // The preview is cut to k_apercu characters, but the base64 field still carries the whole
    // reply without its LF.
    QCOMPARE(QByteArray::fromBase64(o.value(QStringLiteral("donnees")).toString().toLatin1()),
             longue.chopped(1));
    // Exactly k_replie bytes is still within the bound: the key is then absent, not false.
    QVERIFY(!rendu::reponse(QByteArray(rendu::k_replie, 'a')).contains(QStringLiteral("replie")));
}

void TstLan::serieDuRapport_data()
{
    QTest::addColumn<QByteArray>("rapport");
    QTest::addColumn<QString>("serie");
    // Every row starts with these lines, so a version number after a dotted leader must not be
    // taken for a serial number.
    const QByteArray debut = "Interface GPIB/USB\r\nFirmware version:................. 2.3\r\n";
    QTest::newRow("sans") << debut + "Interface GPIB address:........... 0\r\n" << QString();
    QTest::newRow("Serial number") << debut + "Serial number:.................... GB-1234\r\n"
                                   << QStringLiteral("GB-1234");
    // The space before the line end is trimmed, and the leading zeros stay because the number is
    // handled as text.
    QTest::newRow("S/N, LF CR") << debut + "S/N: 00417 \n\r" << QStringLiteral("00417");
    QTest::newRow("numéro de série") << debut + "Num\xE9ro de s\xE9rie : A 12\r\n"
                                     << QStringLiteral("A 12");
    // A label that merely begins with "Serial" does not count, even with digits after it.
    QTest::newRow("pas une série") << debut + "Serial line:....... 115200\r\n" << QString();
}

void TstLan::serieDuRapport()
{
    QFETCH(QByteArray, rapport);
    QFETCH(QString, serie);
    // The leading :: selects the free function; without it the name would find this slot, which
    // takes no argument.
    QCOMPARE(::serieDuRapport(rapport), serie);
}

QTEST_GUILESS_MAIN(TstLan)
#include "tst_lan.moc"
