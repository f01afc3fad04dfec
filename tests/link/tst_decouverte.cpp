/*
 * Checks the search for the board over a list of devices: which one it settles on, what it writes
 * to those it tries, and what stays open or locked afterwards. The tests that search start
 * simulated boards, put their paths in a PortsDeTest that lives through the search, and run
 * chercherCarte on a new LiaisonSerie. Whole reports are compared with the one Carte builds from
 * the same settings. The last test looks at the port list alone.
 */
#include "banc.h"
#include "link/decouverte.h"
#include "link/liaison.h"
#include "link/ports.h"

#include <QScopeGuard>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Whether nobody holds the device any more: a fresh exclusive lock succeeds.
bool libere(const QString &chemin)
{
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    const int fd = ::open(chemin.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // A device that cannot be opened counts as not free, so a false answer alone does not prove
    // that a lock is held.
    if (fd < 0)
        return false;
    // flock conflicts between separate opens even within one process, so this sees the lock held
    // by the test's own LiaisonSerie. Closing fd gives the trial lock back.
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Finding the board among the COM devices.
Q_DECLARE_METATYPE(ReglagesCarte)

class TstDecouverte : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void carteDerriereUnPeripheriqueMuet();
    void aucuneCarte();
    void rapportTropLent();
    void rapportEnCoursDeRegroupement();
    void rapportsQueLaCarteDonne_data();
    void rapportsQueLaCarteDonne();
    void peripheriqueOccupeEstSaute();
    void listeDesPorts();
};

void TstDecouverte::carteDerriereUnPeripheriqueMuet()
{
    auto silencieux = demarrerCarte(carteMuette());
    auto carte = demarrerCarte();
    // Ports are numbered from 1 in list order: the missing path is 1, the mute device 2 and the
    // board 3.
    const PortsDeTest ports({"/nonexistent/tty0", silencieux->chemin(), carte->chemin()});
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    const auto trouvee = chercherCarte(rs232);
    QVERIFY(trouvee);
    QCOMPARE(trouvee->numero, 3);
    QVERIFY(trouvee->rapport.contains("Interface GPIB address"));
    QVERIFY(rs232.estOuvert());
    QCOMPARE(rs232.nomPeripherique(), carte->chemin());
    // The search has consumed the report, so the next reader does not get it as the answer to a
    // later command.
    QVERIFY(rs232.lireReponse().isEmpty());
    // The simulated device may read its bytes a little later, hence the retry.
    QTRY_COMPARE(silencieux->recu(), QByteArray("config\n\r"));
    // The device that gave no report is released, while the board found stays locked by the open
    // link.
    QVERIFY(libere(silencieux->chemin()));
    QVERIFY(!libere(carte->chemin()));
}

void TstDecouverte::aucuneCarte()
{
    auto silencieux = demarrerCarte(carteMuette());
    QStringList chemins;
    // Nineteen missing paths, 1 to 19, put the mute device in twentieth place.
    for (int n = 1; n < 20; ++n)
        chemins << QStringLiteral("/nonexistent/tty%1").arg(n);
    chemins << silencieux->chemin(); // COM20 exists and opens
    const PortsDeTest ports(chemins);
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    QVERIFY(!chercherCarte(rs232));
    QVERIFY(!rs232.estOuvert());
    // Receiving "config" shows that the search went on to the last port despite the missing ones.
    QTRY_COMPARE(silencieux->recu(), QByteArray("config\n\r"));
}

void TstDecouverte::rapportTropLent()
{
    ReglagesCarte lente;
    // 250 ms is well past the 100 ms pause the search allows, so the board is passed over although
    // it would answer.
    lente.retard_ms = 250;
    auto carte = demarrerCarte(lente);
    const PortsDeTest ports({carte->chemin()});
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    QVERIFY(!chercherCarte(rs232));
}

void TstDecouverte::rapportEnCoursDeRegroupement()
{
    // The report is all in 30 ms after "config", but a long gathering gap
    // would publish it only well after the 100 ms pause: received is enough.
    qputenv("TESTCARTE_ECART_MS", "200");
    ReglagesCarte lente;
    lente.retard_ms = 30;
    auto carte = demarrerCarte(lente);
    const PortsDeTest ports({carte->chemin()});
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    const auto trouvee = chercherCarte(rs232);
    // Unset before the first check, since a failing QVERIFY returns at once and would leave the
    // long gap to the tests that follow.
    qunsetenv("TESTCARTE_ECART_MS");
    QVERIFY(trouvee);
    QCOMPARE(trouvee->rapport, Carte(lente).rapport());
    QVERIFY(rs232.lireReponse().isEmpty());
}

// Reports as boards give them: in many pieces, ending lines with CR alone,
// with a title, going on after their SRQ line behind a slow bridge (with the
// gathering gap the tool names): each found whole, every time.
void TstDecouverte::rapportsQueLaCarteDonne_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    QTest::addColumn<QByteArray>("ecart"); // TESTCARTE_ECART_MS, or empty
    ReglagesCarte morceaux;
    // 21 pieces have 20 gaps between them, which at up to 30 ms each can add up to 600 ms, far
    // beyond the 100 ms pause.
    morceaux.morceaux = 21;
    morceaux.ecartMorceaux_ms = 0;
    morceaux.ecartMorceauxMax_ms = 30;
    QTest::newRow("21 pieces 0 to 30 ms apart") << morceaux << QByteArray();
    // Copied from the settings above, so this report comes in pieces as well.
    ReglagesCarte cr = morceaux;
    cr.finDeLigne = "\r";
    QTest::newRow("21 pieces, lines ending CR alone") << cr << QByteArray();
    ReglagesCarte titre;
    titre.titreRapport = "GPIB-USB controller v2.1";
    titre.apresSrq = "Mode:............................. talker";
    titre.pont = ReglagesCarte::Pont::Ftdi;
    // The bridge can hold bytes for 40 ms, so the row asks for a 60 ms gathering gap, longer than
    // that silence.
    titre.latencePont_ms = 40;
    QTest::newRow("titled, going on after its SRQ line, 40 ms bridge") << titre << QByteArray("60");
}

void TstDecouverte::rapportsQueLaCarteDonne()
{
    QFETCH(ReglagesCarte, reglages);
    QFETCH(QByteArray, ecart);
    if (!ecart.isEmpty())
        qputenv("TESTCARTE_ECART_MS", ecart);
    // A guard, because the checks in the loop return on failure and the variable must not reach
    // the next row.
    const auto fin = qScopeGuard([] { qunsetenv("TESTCARTE_ECART_MS"); });
    // Each try has a new board and a new link, so nothing left from one can help the next.
    for (int essai = 0; essai < 3; ++essai) {
        auto carte = demarrerCarte(reglages);
        const PortsDeTest ports({carte->chemin()});
        EtatCarte etat;
        LiaisonSerie rs232(etat);
        const auto trouvee = chercherCarte(rs232);
        QVERIFY(trouvee);
        QCOMPARE(trouvee->rapport, Carte(reglages).rapport());
    }
}

void TstDecouverte::peripheriqueOccupeEstSaute()
{
    auto occupee = demarrerCarte();
    auto carte = demarrerCarte();
    // The test plays the other user of the device: its lock on a separate descriptor shuts out the
    // search, even in the same process.
    const int fd =
        ::open(occupee->chemin().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const PortsDeTest ports({occupee->chemin(), carte->chemin()});
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    const auto trouvee = chercherCarte(rs232);
    QVERIFY(trouvee);
    // The busy device is skipped but keeps its number, so the board is still port 2.
    QCOMPARE(trouvee->numero, 2);
    QVERIFY(occupee->recu().isEmpty());          // nothing written to the one in use
    // Locking again through the descriptor that holds the lock succeeds; it would fail if the
    // search had taken it.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0); // and its holder keeps it
    ::close(fd);
}

void TstDecouverte::listeDesPorts()
{
    // An empty entry keeps its place, so "/c" stays port 3 instead of moving up to 2.
    const PortsDeTest ports({"/a", "", "/c"});
    const QStringList liste = listePorts();
    QCOMPARE(liste, (QStringList{"/a", "", "/c"}));
    QCOMPARE(peripheriqueDuPort(1, liste), QStringLiteral("/a"));
    QCOMPARE(peripheriqueDuPort(3, liste), QStringLiteral("/c"));
    // Numbers outside 1 to 3 give an empty name on either side, 0 as well as 4.
    QVERIFY(peripheriqueDuPort(4, liste).isEmpty());
    QVERIFY(peripheriqueDuPort(0, liste).isEmpty());
}

QTEST_GUILESS_MAIN(TstDecouverte)
#include "tst_decouverte.moc"
