// A series' ring and the metrics text, without a board: the ring keeps its
// bound and its order, the metrics follow the OpenMetrics grammar.
#include "link/echange.h"
#include "link/texte.h"
#include "passerelle/lan/metriques.h"
#include "passerelle/releves/anneau.h"
#include "passerelle/releves/releves.h"

#include <QRegularExpression>
#include <QTest>

#include <cmath>

class TstReleves : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void anneauBorne();
    void erreursBornees();
    void textesGardes_data();
    void textesGardes();
    void lireReglage_data();
    void lireReglage();
    void metriquesVides();
};

namespace {

// Builds a reading of instrument 5. Its raw reply is the number's shortest text (901.0 gives
// "901"), or "texte" when there is no value, as for a reply that is not a number.
Mesure mesure(qint64 ms, std::optional<double> valeur, const QString &erreur = {})
{
    Mesure m;
    m.instant = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    m.adresse = 5;
    m.question = "MEAS?";
    m.valeur = valeur;
    m.brute = valeur ? QByteArray::number(*valeur) : QByteArray("texte");
    m.erreur = erreur;
    return m;
}

} // namespace

void TstReleves::anneauBorne()
{
    AnneauReleves anneau(100);
    // Taken before the first reading, to show below that the ring holds its full storage from the
    // start.
    const std::size_t octets = anneau.octets();
    // Ten times the capacity, one reading per second, with every tenth lacking a value. Readings
    // 900 to 999 remain; the oldest, 900, is one of those without a value.
    for (int i = 0; i < 1000; ++i)
        anneau.ajouter(mesure(i * 1000, i % 10 == 0 ? std::nullopt : std::optional<double>(i)));
    QCOMPARE(anneau.taille(), std::size_t(100));
    // Every reading's text is in its point: nothing grows.
    QCOMPARE(anneau.octets(), octets);
    QCOMPARE(octets, 100 * AnneauReleves::k_octetsParPoint);
    QList<qint64> instants;
    anneau.parcourir([&](const AnneauReleves::Point &p) { instants.append(p.instant_ms); });
    QCOMPARE(instants.first(), 900'000);
    QCOMPARE(instants.last(), 999'000);
    QVERIFY(std::is_sorted(instants.begin(), instants.end()));
    // From a time on; a text reply stays without a value, never 0.
    int n = 0;
    // The starting time is inclusive: 990 s to 999 s makes ten readings.
    anneau.parcourir([&](const AnneauReleves::Point &) { ++n; }, 990'000);
    QCOMPARE(n, 10);
    QList<Mesure> relues;
    // mesure() is handed the address and the question along with the point to rebuild a full
    // reading.
    anneau.parcourir(
        [&](const AnneauReleves::Point &p) { relues.append(anneau.mesure(p, 5, "MEAS?")); });
    QVERIFY(!relues[0].valeur);
    QCOMPARE(*relues[1].valeur, 901.0);
    QCOMPARE(relues[0].brute, QByteArray("texte"));
    QCOMPARE(relues.last().brute, QByteArray("999"));
    QCOMPARE(relues[1].brute, QByteArray("901"));
}

void TstReleves::erreursBornees()
{
    AnneauReleves anneau(10);
    // A hundred different texts for ten places: the readings that remain are 90 to 99, and each
    // must still give its own error.
    for (int i = 0; i < 100; ++i)
        anneau.ajouter(mesure(i, std::nullopt, QStringLiteral("erreur %1").arg(i)));
    QStringList textes;
    anneau.parcourir([&](const AnneauReleves::Point &p) { textes.append(anneau.erreur(p)); });
    QCOMPARE(textes.size(), 10);
    // Beyond the table, a failure keeps its text in its point.
    QCOMPARE(textes.first(), QStringLiteral("erreur 90"));
    QCOMPARE(textes.last(), QStringLiteral("erreur 99"));
    // Besides the points, the error texts may take up to 64 KiB, however many failures have gone
    // by.
    QVERIFY(anneau.octets() < 10 * sizeof(AnneauReleves::Point) + 64 * 1024);
}

void TstReleves::textesGardes_data()
{
    QTest::addColumn<QByteArray>("brute");
    QTest::addColumn<QString>("erreur");
    QTest::addColumn<QByteArray>("bruteRelue"); // empty: the reply whole
    QTest::addColumn<QString>("erreurRelue");   // empty: the error whole

    // The marker is converted to bytes because a raw reply is compared as bytes, not as text.
    const QByteArray coupee = versOctets(QStringLiteral("… (5000 octets)"));
    QTest::newRow("nombre avec unité")
        << QByteArray("+1.234E-03 VDC") << QString() << QByteArray() << QString();
    // This and the next rows are replies that a conversion to a number and back could alter or
    // lose; each must come back byte for byte.
    QTest::newRow("OVLD") << QByteArray("OVLD") << QString() << QByteArray() << QString();
    QTest::newRow("NaN") << QByteArray("NaN") << QString() << QByteArray() << QString();
    QTest::newRow("#H1F") << QByteArray("#H1F") << QString() << QByteArray() << QString();
    QTest::newRow("liste SCPI") << QByteArray("-113,\"Undefined header\"") << QString()
                                << QByteArray() << QString();
    // The reply is cut to its first k_texteEnLigne bytes, and the marker gives its full length,
    // 5000.
    QTest::newRow("réponse longue")
        << QByteArray(5000, 'x') << QString()
        << QByteArray(AnneauReleves::k_texteEnLigne, 'x') + coupee << QString();
    QTest::newRow("échec") << QByteArray() << QStringLiteral("pas de réponse de l'instrument 5")
                           << QByteArray() << QString();
    // Beyond the table's length: its first bytes, never half a character.
    const QString longue(300, QChar(u'é'));
    // Each é takes two bytes in UTF-8: 300 characters make the 600 bytes announced, and
    // k_texteEnLigne bytes hold half as many characters.
    QTest::newRow("échec au texte long")
        << QByteArray() << longue << QByteArray()
        << longue.left(AnneauReleves::k_texteEnLigne / 2) + QStringLiteral("… (600 octets)");
}

// A reading back from the ring: the same CSV row as the file's, its raw
// reply never turned into a number; a long text bounded and said so.
void TstReleves::textesGardes()
{
    QFETCH(QByteArray, brute);
    QFETCH(QString, erreur);
    QFETCH(QByteArray, bruteRelue);
    QFETCH(QString, erreurRelue);
    Mesure m;
    m.instant = QDateTime::fromMSecsSinceEpoch(1'766'046'600'123, Qt::UTC);
    m.adresse = 5;
    m.question = "MEAS?";
    m.brute = brute;
    // A failed reading gets no value, whatever its raw reply holds.
    m.valeur = erreur.isEmpty() ? lireNombre(brute) : std::nullopt;
    m.duree_ms = 12.5;
    m.erreur = erreur;
    AnneauReleves anneau(3);
    const std::size_t octets = anneau.octets();
    // The reading under test sits between two plain ones, so that a long text spilling into a
    // neighbour would show.
    anneau.ajouter(mesure(0, 1.0));
    anneau.ajouter(m);
    anneau.ajouter(mesure(2000, 3.0));
    QList<Mesure> relues;
    anneau.parcourir(
        [&](const AnneauReleves::Point &p) { relues.append(anneau.mesure(p, 5, "MEAS?")); });
    QCOMPARE(relues.size(), 3);
    const Mesure &relue = relues[1];
    QCOMPARE(relue.valeur.has_value(), m.valeur.has_value());
    // Both expected columns empty means nothing was cut: the whole CSV row must then match.
    // Otherwise the two texts are compared apart, an empty column standing for the original.
    if (bruteRelue.isEmpty() && erreurRelue.isEmpty()) {
        QCOMPARE(ligneCsv(relue), ligneCsv(m));
    } else {
        QCOMPARE(relue.brute, bruteRelue.isEmpty() ? brute : bruteRelue);
        QCOMPARE(relue.erreur, erreurRelue.isEmpty() ? erreur : erreurRelue);
    }
    QCOMPARE(relues[2].brute, QByteArray("3"));
    // Beyond its fixed storage the ring may grow by at most one table of k_texteMax characters,
    // two bytes each.
    QVERIFY(anneau.octets() <= octets + std::size_t(AnneauReleves::k_texteMax) * sizeof(QChar));
    // "Last" follows the order of adding, not the time: the reading before this one bears a much
    // later instant.
    QCOMPARE(anneau.derniere(5, "MEAS?")->brute, QByteArray("3"));
}

void TstReleves::lireReglage_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<QString>("refus"); // empty: accepted
    // The form is name=address:text@period, with a unit required on the period.
    QTest::newRow("simple") << QStringLiteral("v_1=12:MEAS:VOLT?@1s") << QString();
    // The text may hold both separators: it starts after the first colon and ends at the last @,
    // so "SENS:X@1?" is kept whole here.
    QTest::newRow("texte avec @ et :") << QStringLiteral("a=5:SENS:X@1?@200ms") << QString();
    QTest::newRow("période courte")
        << QStringLiteral("a=5:MEAS?@49ms") << QStringLiteral("trop courte");
    // Under the floor though it rounds to it.
    QTest::newRow("période arrondie à 50 ms")
        << QStringLiteral("a=5:MEAS?@49.6ms") << QStringLiteral("trop courte");
    // 0.05 s is exactly the 50 ms floor, and the floor itself is accepted.
    QTest::newRow("période de 50 ms en s") << QStringLiteral("a=5:MEAS?@0.05s") << QString();
    QTest::newRow("sans unité") << QStringLiteral("a=5:MEAS?@1") << QStringLiteral("illisible");
    QTest::newRow("adresse 31") << QStringLiteral("a=31:MEAS?@1s") << QStringLiteral("0 à 30");
    // 0 lies within 0 to 30 but is the board's own address, the second argument lireReglage()
    // passes to lire().
    QTest::newRow("adresse de la carte")
        << QStringLiteral("a=0:MEAS?@1s") << QStringLiteral("celle de la carte");
    QTest::newRow("nom accentué") << QStringLiteral("é=5:MEAS?@1s") << QStringLiteral("lettres");
    QTest::newRow("texte vide") << QStringLiteral("a=5: @1s") << QStringLiteral("vide");
    // The letter ā has no byte in the board's character page, so the text could not be sent as
    // written.
    QTest::newRow("hors de la page") << QStringLiteral("a=5:MEAS\u0101?@1s") << QStringLiteral("a");
    QTest::newRow("forme") << QStringLiteral("a5MEAS?") << QStringLiteral("NOM=ADR");
}

void TstReleves::lireReglage()
{
    QFETCH(QString, texte);
    QFETCH(QString, refus);
    QString erreur;
    const auto reglage = Releves::lire(texte, 0, &erreur);
    // An empty `refus` means the setting must be accepted; otherwise it is a piece of the message
    // that must be given.
    QCOMPARE(!reglage, !refus.isEmpty());
    if (reglage)
        QVERIFY(reglage->periode_ms >= Releves::k_periodeMin_ms);
    else
        QVERIFY2(erreur.contains(refus), qPrintable(erreur));
}

void TstReleves::metriquesVides()
{
    Echange echange;
    // Both pointers are null, yet the text must still be complete, down to its end mark.
    const QByteArray om = metriques::texte(nullptr, echange, nullptr);
    QVERIFY(om.endsWith("# EOF\n"));
    QVERIFY(om.contains("# TYPE testcarte_echanges counter\n"));
    QVERIFY(om.contains("\ntestcarte_carte_presente 1\n"));
    // The last argument selects the plain Prometheus format: it has no end mark, and its TYPE line
    // names the counter with the _total suffix, which OpenMetrics leaves off there.
    const QByteArray simple = metriques::texte(nullptr, echange, nullptr, true);
    QVERIFY(!simple.contains("# EOF"));
    QVERIFY(simple.contains("# TYPE testcarte_echanges_total counter\n"));
    // Every line is a comment or a sample "name{labels} value".
    for (const QByteArray &ligne : om.split('\n')) {
        // The value's character set lets through exponents, infinities and NaN as well as plain
        // numbers.
        if (!ligne.isEmpty() && !ligne.startsWith('#'))
            QVERIFY2(QRegularExpression(QStringLiteral("^[a-z_]+(\\{[^}]*\\})? [-+0-9.eEInfNa]+$"))
                         .match(QString::fromUtf8(ligne))
                         .hasMatch(),
                     ligne.constData());
    }
}

QTEST_GUILESS_MAIN(TstReleves)
#include "tst_releves.moc"
