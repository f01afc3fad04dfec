// A series' ring and the metrics text, without a board: the ring keeps its
// bound and its order, the metrics follow the OpenMetrics grammar.
#include "link/echange.h"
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
    void lireReglage_data();
    void lireReglage();
    void metriquesVides();
};

namespace {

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
    const std::size_t octets = anneau.octets();
    for (int i = 0; i < 1000; ++i)
        anneau.ajouter(mesure(i * 1000, i % 10 == 0 ? std::nullopt : std::optional<double>(i)));
    QCOMPARE(anneau.taille(), std::size_t(100));
    QVERIFY(anneau.octets() <= octets + AnneauReleves::k_bruteMax);
    QList<qint64> instants;
    anneau.parcourir([&](const AnneauReleves::Point &p) { instants.append(p.instant_ms); });
    QCOMPARE(instants.first(), 900'000);
    QCOMPARE(instants.last(), 999'000);
    QVERIFY(std::is_sorted(instants.begin(), instants.end()));
    // From a time on; a text reply stays without a value, never 0.
    int n = 0;
    anneau.parcourir([&](const AnneauReleves::Point &) { ++n; }, 990'000);
    QCOMPARE(n, 10);
    QList<Mesure> relues;
    anneau.parcourir(
        [&](const AnneauReleves::Point &p) { relues.append(anneau.mesure(p, 5, "MEAS?")); });
    QVERIFY(!relues[0].valeur);
    QCOMPARE(*relues[1].valeur, 901.0);
    QCOMPARE(relues.last().brute, QByteArray("999"));
    QVERIFY(relues[1].brute.isEmpty());
}

void TstReleves::erreursBornees()
{
    AnneauReleves anneau(10);
    for (int i = 0; i < 100; ++i)
        anneau.ajouter(mesure(i, std::nullopt, QStringLiteral("erreur %1").arg(i)));
    QStringList textes;
    anneau.parcourir([&](const AnneauReleves::Point &p) { textes.append(anneau.erreur(p)); });
    QCOMPARE(textes.size(), 10);
    // Beyond the table, a failure keeps being one, without its text.
    for (const QString &t : textes)
        QVERIFY(!t.isEmpty());
    QVERIFY(anneau.octets() < 10 * sizeof(AnneauReleves::Point) + 64 * 1024);
}

void TstReleves::lireReglage_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<QString>("refus"); // empty: accepted
    QTest::newRow("simple") << QStringLiteral("v_1=12:MEAS:VOLT?@1s") << QString();
    QTest::newRow("texte avec @ et :") << QStringLiteral("a=5:SENS:X@1?@200ms") << QString();
    QTest::newRow("période courte")
        << QStringLiteral("a=5:MEAS?@49ms") << QStringLiteral("trop courte");
    // Under the floor though it rounds to it.
    QTest::newRow("période arrondie à 50 ms")
        << QStringLiteral("a=5:MEAS?@49.6ms") << QStringLiteral("trop courte");
    QTest::newRow("période de 50 ms en s") << QStringLiteral("a=5:MEAS?@0.05s") << QString();
    QTest::newRow("sans unité") << QStringLiteral("a=5:MEAS?@1") << QStringLiteral("illisible");
    QTest::newRow("adresse 31") << QStringLiteral("a=31:MEAS?@1s") << QStringLiteral("0 à 30");
    QTest::newRow("adresse de la carte")
        << QStringLiteral("a=0:MEAS?@1s") << QStringLiteral("celle de la carte");
    QTest::newRow("nom accentué") << QStringLiteral("é=5:MEAS?@1s") << QStringLiteral("lettres");
    QTest::newRow("texte vide") << QStringLiteral("a=5: @1s") << QStringLiteral("vide");
    QTest::newRow("hors de la page") << QStringLiteral("a=5:MEAS\u0101?@1s") << QStringLiteral("a");
    QTest::newRow("forme") << QStringLiteral("a5MEAS?") << QStringLiteral("NOM=ADR");
}

void TstReleves::lireReglage()
{
    QFETCH(QString, texte);
    QFETCH(QString, refus);
    QString erreur;
    const auto reglage = Releves::lire(texte, 0, &erreur);
    QCOMPARE(!reglage, !refus.isEmpty());
    if (reglage)
        QVERIFY(reglage->periode_ms >= Releves::k_periodeMin_ms);
    else
        QVERIFY2(erreur.contains(refus), qPrintable(erreur));
}

void TstReleves::metriquesVides()
{
    Echange echange;
    const QByteArray om = metriques::texte(nullptr, echange, nullptr);
    QVERIFY(om.endsWith("# EOF\n"));
    QVERIFY(om.contains("# TYPE testcarte_echanges counter\n"));
    QVERIFY(om.contains("\ntestcarte_carte_presente 1\n"));
    const QByteArray simple = metriques::texte(nullptr, echange, nullptr, true);
    QVERIFY(!simple.contains("# EOF"));
    QVERIFY(simple.contains("# TYPE testcarte_echanges_total counter\n"));
    // Every line is a comment or a sample "name{labels} value".
    for (const QByteArray &ligne : om.split('\n')) {
        if (!ligne.isEmpty() && !ligne.startsWith('#'))
            QVERIFY2(QRegularExpression(QStringLiteral("^[a-z_]+(\\{[^}]*\\})? [-+0-9.eEInfNa]+$"))
                         .match(QString::fromUtf8(ligne))
                         .hasMatch(),
                     ligne.constData());
    }
}

QTEST_GUILESS_MAIN(TstReleves)
#include "tst_releves.moc"
