/*
 * Checks reading durations and instrument replies as numbers, writing readings out as CSV and
 * JSON, running statistics and a periodic scheduler. The table-driven tests get their rows from
 * the function of the same name ending in _data, and fetch each column by name with QFETCH. The
 * CSV and JSON tests share one builder of fixed readings, so their expected text can be exact. The
 * scheduler is mostly driven with times passed in as arguments; one test alone lets it read a real
 * clock.
 */
#include "releve/releve.h"

#include <QJsonDocument>
#include <QTest>

#include <cmath>

// Qt Test runs each private slot as a test. It calls a slot ending in _data first, to fill the
// table, then runs the matching test once per row.
class TstReleve : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void duree_data();
    void duree();
    void nombre_data();
    void nombre();
    void csv_data();
    void csv();
    void json();
    void statistiques();
    void statistiquesSansValeur();
    void echeancier_data();
    void echeancier();
    void changementDePeriode();
    void horlogeMonotone();
};

void TstReleve::duree_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<qint64>("ms"); // -1: refused
    QTest::newRow("ms") << "200ms" << qint64(200);
    QTest::newRow("s") << "1s" << qint64(1000);
    QTest::newRow("decimal s") << "1.5s" << qint64(1500);
    QTest::newRow("min") << "5min" << qint64(300000);
    QTest::newRow("h") << "2h" << qint64(7200000);
    QTest::newRow("space before unit") << " 3 s " << qint64(3000);
    QTest::newRow("leading point") << ".25s" << qint64(250);
    // 0.6 ms rounds to 1 and is accepted, while 0.4 ms further down rounds to 0 and is refused
    // just as a plain zero is.
    QTest::newRow("rounded") << "0.0006s" << qint64(1);
    QTest::newRow("rounded up to 50") << "49.6ms" << qint64(50);
    QTest::newRow("no unit") << "90" << qint64(-1);
    QTest::newRow("unknown unit") << "5m" << qint64(-1);
    QTest::newRow("upper case") << "5S" << qint64(-1);
    QTest::newRow("zero") << "0s" << qint64(-1);
    QTest::newRow("below a ms") << "0.4ms" << qint64(-1);
    QTest::newRow("negative") << "-1s" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    QTest::newRow("unit only") << "ms" << qint64(-1);
    QTest::newRow("two points") << "1.2.3s" << qint64(-1);
    // The decimal separator is a point whatever the locale, so a French comma is refused.
    QTest::newRow("comma") << "1,5s" << qint64(-1);
    QTest::newRow("exponent") << "1e3ms" << qint64(-1);
    // 9000 h is 375 days. The value would fit easily in 64 bits, so this row tests the limit on
    // length and the next one tests overflow.
    QTest::newRow("beyond a year") << "9000h" << qint64(-1);
    QTest::newRow("huge") << "99999999999999999999h" << qint64(-1);
}

void TstReleve::duree()
{
    QFETCH(QString, texte);
    QFETCH(qint64, ms);
    const auto lu = lireDuree_ms(texte);
    // The -1 of the table stands for an empty optional; it is never a value the parser returns.
    QCOMPARE(lu.has_value(), ms >= 0);
    if (lu) {
        QCOMPARE(*lu, ms);
        // Unrounded, within half a millisecond of it.
        QVERIFY(std::abs(*lireDureeExacte_ms(texte) - double(ms)) <= 0.5);
    }
}

void TstReleve::nombre_data()
{
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("valeur");
    QTest::newRow("NR1") << QByteArray("+12") << true << 12.0;
    QTest::newRow("NR1 bare") << QByteArray("7") << true << 7.0;
    QTest::newRow("NR2") << QByteArray("-1.50") << true << -1.5;
    QTest::newRow("NR3") << QByteArray("+1.234E-03") << true << 1.234e-3;
    QTest::newRow("NR3 lower e") << QByteArray("2.5e+2") << true << 250.0;
    QTest::newRow("leading point") << QByteArray(".5") << true << 0.5;
    QTest::newRow("trailing point") << QByteArray("5.") << true << 5.0;
    QTest::newRow("line end") << QByteArray(" +4.0E+00\r\n") << true << 4.0;
    QTest::newRow("unit after space") << QByteArray("+1.234E-03 VDC") << true << 1.234e-3;
    QTest::newRow("unit glued") << QByteArray("12.5mA") << true << 12.5;
    // An E with no digits behind it is not an exponent: it begins the unit, and the number stops
    // at 1.5.
    QTest::newRow("unit like exponent") << QByteArray("1.5EV") << true << 1.5;
    // The micro and degree signs arrive as single bytes above 0x7F, which are not valid UTF-8 by
    // themselves, so the unit has to be accepted byte by byte.
    QTest::newRow("micro") << QByteArray("3.3\xB5s") << true << 3.3;
    // The literal is split because C is a hexadecimal digit: written in one piece, the escape
    // would swallow it.
    QTest::newRow("degrees") << QByteArray("21.5 \xB0"
                                           "C")
                             << true << 21.5;
    // Passed on as an ordinary number; the parser gives it no special meaning.
    QTest::newRow("overload value") << QByteArray("+9.9E37") << true << 9.9e37;
    QTest::newRow("text") << QByteArray("HEWLETT-PACKARD,34401A") << false << 0.0;
    QTest::newRow("empty") << QByteArray("") << false << 0.0;
    QTest::newRow("blank") << QByteArray(" \r\n") << false << 0.0;
    QTest::newRow("sign only") << QByteArray("-") << false << 0.0;
    QTest::newRow("point only") << QByteArray(".") << false << 0.0;
    QTest::newRow("list") << QByteArray("1,2") << false << 0.0;
    QTest::newRow("letters first") << QByteArray("VDC 1.0") << false << 0.0;
    // A unit may not contain a digit. This also keeps out 0x1F below, which would otherwise read
    // as 0 followed by a unit.
    QTest::newRow("digit in unit") << QByteArray("1.0 V2") << false << 0.0;
    QTest::newRow("hex") << QByteArray("0x1F") << false << 0.0;
    // General floating-point parsers commonly accept nan and inf, so both need their own refusal
    // here.
    QTest::newRow("nan") << QByteArray("nan") << false << 0.0;
    QTest::newRow("inf") << QByteArray("inf") << false << 0.0;
    // The syntax is good but the value exceeds the range of a double (about 1.8e308), so the
    // result is empty rather than infinity.
    QTest::newRow("overflow") << QByteArray("1E999") << false << 0.0;
    QTest::newRow("two signs") << QByteArray("+-1") << false << 0.0;
    QTest::newRow("symbol after") << QByteArray("1.0?") << false << 0.0;
}

void TstReleve::nombre()
{
    QFETCH(QByteArray, reponse);
    QFETCH(bool, ok);
    QFETCH(double, valeur);
    const auto lu = lireNombre(reponse);
    QCOMPARE(lu.has_value(), ok);
    if (lu)
        QCOMPARE(*lu, valeur);
}

void TstReleve::csv_data()
{
    QTest::addColumn<QByteArray>("question");
    QTest::addColumn<QByteArray>("brute");
    QTest::addColumn<QString>("erreur");
    QTest::addColumn<QByteArray>("ligne");
    // The value column holds the parsed number in plain form, 0.001234, while the reply column
    // keeps the instrument's own text. The last field stays empty when there is no error.
    QTest::newRow("number") << QByteArray("READ?") << QByteArray("+1.234E-03") << QString()
                            << QByteArray("2026-12-18T08:30:00.123Z,12,READ?,0.001234,+1.234E-03,"
                                          "15.250,\r\n");
    QTest::newRow("comma quoted") << QByteArray("*IDN?") << QByteArray("ACME,M1,0,1.0") << QString()
                                  << QByteArray("2026-12-18T08:30:00.123Z,12,*IDN?,,"
                                                "\"ACME,M1,0,1.0\",15.250,\r\n");
    QTest::newRow("quote doubled")
        << QByteArray("MSG?") << QByteArray("say \"hi\"") << QString()
        << QByteArray("2026-12-18T08:30:00.123Z,12,MSG?,,\"say \"\"hi\"\"\",15.250,\r\n");
    QTest::newRow("line end quoted")
        << QByteArray("A?") << QByteArray("a\nb") << QString()
        << QByteArray("2026-12-18T08:30:00.123Z,12,A?,,\"a\nb\",15.250,\r\n");
    // The single byte B0 of the reply becomes the two bytes C2 B0, since the line is written in
    // UTF-8.
    QTest::newRow("code page to UTF-8")
        << QByteArray("T?")
        << QByteArray("21.5 \xB0"
                      "C")
        << QString()
        << QByteArray("2026-12-18T08:30:00.123Z,12,T?,21.5,21.5 \xC2\xB0"
                      "C,15.250,\r\n");
    // A failure leaves both value and reply empty but keeps the duration. The message follows the
    // same quoting rule as a reply: its comma puts it in quotes.
    QTest::newRow("error") << QByteArray("READ?") << QByteArray() << QString("Err4, pas de réponse")
                           << QByteArray("2026-12-18T08:30:00.123Z,12,READ?,,,15.250,"
                                         "\"Err4, pas de r\xC3\xA9ponse\"\r\n");
}

// Builds a reading whose time, address and duration are constant, so that only the question, reply
// and error vary between rows.
static Mesure mesureType(const QByteArray &question, const QByteArray &brute, const QString &erreur)
{
    Mesure m;
    // Given in UTC so that the expected text, ending in Z, does not depend on the machine's time
    // zone.
    m.instant = QDateTime(QDate(2026, 12, 18), QTime(8, 30, 0, 123), Qt::UTC);
    m.adresse = 12;
    m.question = question;
    m.brute = brute;
    // A reading with an error carries no value, whatever its reply holds.
    m.valeur = erreur.isEmpty() ? lireNombre(brute) : std::nullopt;
    m.duree_ms = 15.25;
    m.erreur = erreur;
    return m;
}

void TstReleve::csv()
{
    QFETCH(QByteArray, question);
    QFETCH(QByteArray, brute);
    QFETCH(QString, erreur);
    QFETCH(QByteArray, ligne);
    QCOMPARE(enteteCsv(),
             QByteArray("horodatage,adresse,question,valeur,reponse,duree_ms,erreur\r\n"));
    QCOMPARE(ligneCsv(mesureType(question, brute, erreur)), ligne);
}

void TstReleve::json()
{
    const QJsonObject ok = versJson(mesureType("READ?", "+1.5 VDC", {}));
    QCOMPARE(ok.value("horodatage").toString(), "2026-12-18T08:30:00.123Z");
    QCOMPARE(ok.value("adresse").toInt(), 12);
    QCOMPARE(ok.value("valeur").toDouble(), 1.5);
    QCOMPARE(ok.value("reponse").toString(), "+1.5 VDC");
    // isNull() is false for a key that is absent, so this also checks that the key is written,
    // with an explicit null.
    QVERIFY(ok.value("erreur").isNull());

    const QJsonObject texte = versJson(mesureType("*IDN?", "ACME", {}));
    QVERIFY(texte.value("valeur").isNull());
    QCOMPARE(texte.value("reponse").toString(), "ACME");

    const QJsonObject echec = versJson(mesureType("READ?", {}, "Err4"));
    QCOMPARE(echec.value("erreur").toString(), "Err4");
    QVERIFY(echec.value("valeur").isNull());
}

void TstReleve::statistiques()
{
    Statistiques s;
    // Sum 40 over 8 values gives a mean of 5; the squared deviations 9, 1, 1, 1, 0, 0, 4 and 16
    // add up to 32.
    const double valeurs[] = {2, 4, 4, 4, 5, 5, 7, 9};
    for (const double v : valeurs) {
        Mesure m;
        m.valeur = v;
        s.ajouter(m);
    }
    Mesure echec;
    echec.erreur = "Err4";
    s.ajouter(echec);
    s.manquer(3);
    s.manquer(0);
    // The failure counts as a reading, 8 + 1, but adds no value. Missed slots are counted apart
    // and do not enter this total.
    QCOMPARE(s.nombre(), 9);
    QCOMPARE(s.echecs(), 1);
    QCOMPARE(s.manquees(), 3);
    QCOMPARE(s.valeurs(), 8);
    QCOMPARE(*s.min(), 2.0);
    QCOMPARE(*s.max(), 9.0);
    QCOMPARE(*s.moyenne(), 5.0);
    // Sample standard deviation: sqrt(32 / 7).
    QVERIFY(std::abs(*s.ecartType() - std::sqrt(32.0 / 7)) < 1e-12);

    // Welford keeps its digits where the naive sum of squares loses them.
    Statistiques grand;
    // Half the values are 1e9 and half 1e9 + 1, so each lies 0.5 from the mean and the squares sum
    // to 1000 × 0.25 = 250. The squares of the values themselves are near 1e18, where neighbouring
    // doubles are 128 apart.
    for (int i = 0; i < 1000; ++i) {
        Mesure m;
        m.valeur = 1e9 + (i % 2);
        grand.ajouter(m);
    }
    QVERIFY(std::abs(*grand.ecartType() - std::sqrt(250.0 / 999)) < 1e-9);

    const QJsonObject json = s.versJson();
    QCOMPARE(json.value("echecs").toInteger(), 1);
    QCOMPARE(json.value("moyenne").toDouble(), 5.0);
}

// A text reply counts as a reading without a value, so the figures stay empty instead of showing
// 0.
void TstReleve::statistiquesSansValeur()
{
    Statistiques s;
    Mesure texte;
    texte.brute = "ACME";
    s.ajouter(texte);
    QCOMPARE(s.nombre(), 1);
    QCOMPARE(s.valeurs(), 0);
    QVERIFY(!s.min() && !s.max() && !s.moyenne() && !s.ecartType());
    QVERIFY(s.versJson().value("min").isNull());
    Mesure un;
    un.valeur = 3;
    s.ajouter(un);
    QCOMPARE(*s.moyenne(), 3.0);
    // One value has a mean but no sample deviation, whose divisor n − 1 would be 0.
    QVERIFY(!s.ecartType());
}

void TstReleve::echeancier_data()
{
    // Period 100 ms. Each reading starts at "debuts" (ms since the start);
    // "manquees" is what prendre() returns, "attentes" the wait after the
    // reading that starts there and ends at "fins".
    QTest::addColumn<QList<qint64>>("debuts");
    QTest::addColumn<QList<qint64>>("fins");
    QTest::addColumn<QList<qint64>>("manquees");
    QTest::addColumn<QList<qint64>>("rangs");
    QTest::addColumn<QList<qint64>>("attentes");
    QTest::newRow("on time") << QList<qint64>{0, 100, 200} << QList<qint64>{30, 130, 230}
                             << QList<qint64>{0, 0, 0} << QList<qint64>{0, 1, 2}
                             << QList<qint64>{70, 70, 70};
    // The wait is measured to slot 200, not to 104 + 100: a late start does not shift the slots
    // after it.
    QTest::newRow("late start, no drift")
        << QList<qint64>{0, 104, 200} << QList<qint64>{30, 170, 230} << QList<qint64>{0, 0, 0}
        << QList<qint64>{0, 1, 2} << QList<qint64>{70, 30, 70};
    QTest::newRow("overrun by half: next at once, none missed")
        << QList<qint64>{0, 150, 200} << QList<qint64>{150, 160, 210} << QList<qint64>{0, 0, 0}
        << QList<qint64>{0, 1, 2} << QList<qint64>{0, 40, 90};
    // At 250 the slots 100 and 200 are both due. The later one is taken, which moves the rank from
    // 0 to 2, and the other is counted as missed.
    QTest::newRow("overrun by 2.5 periods: one missed, never queued")
        << QList<qint64>{0, 250, 300} << QList<qint64>{250, 260, 310} << QList<qint64>{0, 1, 0}
        << QList<qint64>{0, 2, 3} << QList<qint64>{0, 40, 90};
    QTest::newRow("board away for a second")
        << QList<qint64>{0, 1030, 1100} << QList<qint64>{1030, 1040, 1110} << QList<qint64>{0, 9, 0}
        << QList<qint64>{0, 10, 11} << QList<qint64>{0, 60, 90};
    // At 60 slot 100 is not due yet but is used up all the same, so the wait from 70 runs to 200.
    QTest::newRow("called early takes the next slot")
        << QList<qint64>{0, 60, 200} << QList<qint64>{10, 70, 210} << QList<qint64>{0, 0, 0}
        << QList<qint64>{0, 1, 2} << QList<qint64>{90, 130, 90};
}

void TstReleve::echeancier()
{
    QFETCH(QList<qint64>, debuts);
    QFETCH(QList<qint64>, fins);
    QFETCH(QList<qint64>, manquees);
    QFETCH(QList<qint64>, rangs);
    QFETCH(QList<qint64>, attentes);
    Echeancier e(100);
    e.demarrer();
    QCOMPARE(e.rang(), -1);
    // Before the first slot is taken the rank is -1 and slot 0 is already due, so the first
    // reading starts at once.
    QCOMPARE(e.attente_ms(0), 0);
    for (qsizetype i = 0; i < debuts.size(); ++i) {
        // prendre() must come first in each turn, as it moves the scheduler on to the slot that
        // the next two checks look at.
        QCOMPARE(e.prendre(debuts[i]), manquees[i]);
        QCOMPARE(e.rang(), rangs[i]);
        QCOMPARE(e.attente_ms(fins[i]), attentes[i]);
    }
}

void TstReleve::changementDePeriode()
{
    Echeancier e(100);
    e.demarrer();
    e.prendre(0);
    e.prendre(100);
    e.setPeriode(500);
    // The last slot (100) keeps its time; the next is one new period after it.
    QCOMPARE(e.echeance_ms(2), 600);
    QCOMPARE(e.attente_ms(120), 480);
    // The slots are now 600, 1100, 1600 and 2100. At 1700 the one of 1600 is taken, which has rank
    // 4.
    QCOMPARE(e.prendre(1700), 2); // slots due at 600 and 1100 missed
    QCOMPARE(e.rang(), 4);
    QCOMPARE(e.echeance_ms(5), 2100);
}

// The calls without a time read the scheduler's own clock, so only a range can be checked for the
// wait.
void TstReleve::horlogeMonotone()
{
    Echeancier e(50);
    QVERIFY(!e.demarre());
    e.demarrer();
    QVERIFY(e.demarre());
    QCOMPARE(e.prendre(), 0);
    const qint64 attente = e.attente_ms();
    QVERIFY(attente >= 0 && attente <= 50);
    // Polls until the wait reaches 0. The wait has to stay at 0 once the slot is overdue, or a
    // poll arriving late would see a negative number and never match.
    QTRY_COMPARE_WITH_TIMEOUT(e.attente_ms(), 0, 5000);
}

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TstReleve)
#include "tst_releve.moc"
