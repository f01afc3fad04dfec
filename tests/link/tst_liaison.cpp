/*
 * Runs a LiaisonSerie against an emulated board and checks how replies are received, waited for
 * and lost. Most tests call ouvrir(), which starts the board and then opens the link on its path;
 * bytes are then injected directly or drawn out by a command, and read back through
 * attend_reponse() and lireReponse(). The link works on the shared m_etat, so a test can change
 * the long wait's delay after opening. The end request is a process-wide singleton, which is why
 * init() and cleanup() both reset it around each test.
 */
#include "banc.h"
#include "link/fin.h"
#include "link/liaison.h"
#include "link/texte.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// CPU time of the whole process, all threads together, so a loop spinning in the port's thread
// counts too, while sleeping adds almost nothing. For example, 2 s and 500000000 ns give 2.5.
double secondesCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

// The serial link and its reply buffer, against a board on a pseudo-terminal.
class TstLiaison : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void reponseDejaPresente();
    void substitutionErr4_data();
    void substitutionErr4();
    void sansReponse_data();
    void sansReponse();
    void delaiNulTraiteLesEvenements();
    void deuxEvenementsSeulLeSecond();
    void rapportEnMorceauxArriveEntier();
    void envoieSurPortFerme();
    void attente();
    void nomDuPeripherique();
    void ouvertureExclusive();
    void ouvertureEchoue_data();
    void ouvertureEchoue();
    void debranchementFermeUneFois();
    void unAutreLecteurNeCoupePasLaLiaison();
    void finInterrompLAttente();

private:
    void ouvrir(ReglagesCarte reglages = {});

    std::unique_ptr<EmulateurCarte> m_carte;
    EtatCarte m_etat;
    // Built on m_etat and declared after it, so it is also destroyed before it.
    std::unique_ptr<LiaisonSerie> m_liaison;
};

void TstLiaison::init()
{
    DemandeDeFin::instance().reinitialiser();
    DemandeDeFin::instance().setArret([] {});
    m_etat = {};
}

// The link goes before the board, so that the board's disappearance is not seen by a link still
// open. Resetting the end request keeps finInterrompLAttente() from cutting short the waits of
// later tests.
void TstLiaison::cleanup()
{
    m_liaison.reset();
    m_carte.reset();
    DemandeDeFin::instance().reinitialiser();
}

void TstLiaison::ouvrir(ReglagesCarte reglages)
{
    m_carte = demarrerCarte(std::move(reglages));
    m_liaison = std::make_unique<LiaisonSerie>(m_etat);
    m_liaison->setNomPeripherique(m_carte->chemin());
    m_liaison->ouvrir();
    QVERIFY(m_liaison->estOuvert());
}

// A reply already in the buffer ends the wait at once. Reading does not consume it: the same "1"
// is read before and after the wait.
void TstLiaison::reponseDejaPresente()
{
    ouvrir();
    m_carte->injecter("1");
    QTRY_COMPARE(m_liaison->lireReponse(), QByteArray("1"));
    bool evenementTraite = false;
    QTimer::singleShot(0, this, [&] { evenementTraite = true; });
    QVERIFY(m_liaison->attend_reponse(false));
    QVERIFY(!evenementTraite); // returned without processing any event
    QCOMPARE(m_liaison->lireReponse(), QByteArray("1"));
    // The timer was really pending: it fires as soon as the event loop runs, which gives the
    // earlier check its meaning.
    QTRY_VERIFY(evenementTraite);
}

// The substitution needs both the long wait and a reply that is exactly "Err4" once the blanks
// around it are ignored, case included. So " \tErr4 " is replaced, while "Err45" and "err4" come
// through unchanged.
void TstLiaison::substitutionErr4_data()
{
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<bool>("longue");
    QTest::addColumn<QByteArray>("apres");
    const QByteArray depasse = versOctets(QStringLiteral("Délai dépassé..."));
    QTest::newRow("Err4 CR LF, long wait") << QByteArray("Err4\r\n") << true << depasse;
    QTest::newRow("Err4 CR LF, short wait")
        << QByteArray("Err4\r\n") << false << QByteArray("Err4\r\n");
    QTest::newRow("one character more") << QByteArray("Err45") << true << QByteArray("Err45");
    QTest::newRow("lower case") << QByteArray("err4\r\n") << true << QByteArray("err4\r\n");
    QTest::newRow("blanks around") << QByteArray(" \tErr4 ") << true << depasse;
}

void TstLiaison::substitutionErr4()
{
    QFETCH(QByteArray, reponse);
    QFETCH(bool, longue);
    QFETCH(QByteArray, apres);
    ouvrir();
    m_etat.delai_ms = 3000;
    m_carte->injecter(reponse);
    QVERIFY(m_liaison->attend_reponse(longue));
    QCOMPARE(m_liaison->lireReponse(), apres);
}

void TstLiaison::sansReponse_data()
{
    QTest::addColumn<bool>("longue");
    QTest::addColumn<quint32>("delai");
    QTest::addColumn<int>("limite");
    // The short wait ignores delai_ms: with 300 set, it must still last 2000 ms.
    QTest::newRow("short wait: 2000 ms") << false << 300U << 2000;
    QTest::newRow("long wait: delai_ms") << true << 300U << 300;
}

void TstLiaison::sansReponse()
{
    QFETCH(bool, longue);
    QFETCH(quint32, delai);
    QFETCH(int, limite);
    ouvrir();
    m_etat.delai_ms = delai;
    QElapsedTimer horloge;
    horloge.start();
    QVERIFY(!m_liaison->attend_reponse(longue));
    // Only a lower bound is checked, since a loaded machine can lengthen the wait.
    QVERIFY2(horloge.elapsed() >= limite, qPrintable(QString::number(horloge.elapsed())));
    QVERIFY(m_liaison->lireReponse().isEmpty());
}

// Even with no time to wait, the call handles pending events before it reports that nothing came.
void TstLiaison::delaiNulTraiteLesEvenements()
{
    ouvrir();
    m_etat.delai_ms = 0;
    bool evenementTraite = false;
    QTimer::singleShot(0, this, [&] { evenementTraite = true; });
    QVERIFY(!m_liaison->attend_reponse(true));
    QVERIFY(evenementTraite);
}

void TstLiaison::deuxEvenementsSeulLeSecond()
{
    ouvrir();
    // Counted here, on this thread: the signal comes from the port's thread.
    int recues = 0;
    connect(m_liaison.get(), &LiaisonSerie::reponseRecue, this, [&] { ++recues; });
    m_carte->injecter("premier");
    // The first reply must be announced before the second is sent, or their bytes could be grouped
    // into one.
    QTRY_COMPARE(recues, 1);
    m_carte->injecter("second");
    QTRY_COMPARE(recues, 2);
    QCOMPARE(m_liaison->lireReponse(), QByteArray("second"));
}

void TstLiaison::rapportEnMorceauxArriveEntier()
{
    ReglagesCarte reglages;
    reglages.morceaux = 3;
    reglages.ecartMorceaux_ms = 2;
    ouvrir(reglages);
    // The expected report comes from a separate Carte with the same settings, so the pieces must
    // add up to it byte for byte.
    const QByteArray rapport = Carte(reglages).rapport();
    // A leftover reply would end the next wait at once, before the report arrives.
    m_liaison->viderReponse();
    m_liaison->envoie("config\n\r");
    QVERIFY(m_liaison->attend_reponse(false));
    QCOMPARE(m_liaison->lireReponse(), rapport);
}

void TstLiaison::envoieSurPortFerme()
{
    ouvrir(carteMuette());
    m_liaison->fermer();
    QVERIFY(!m_liaison->estOuvert());
    try {
        m_liaison->envoie("SRQ?\n\r");
        QFAIL("no error raised");
    } catch (const ErreurLiaison &erreur) {
        QCOMPARE(QString::fromUtf8(erreur.what()),
                 QStringLiteral("Can't perform this operation on a closed port"));
    }
    // Leaves time for a stray byte to reach the board before checking that it received none.
    QTest::qWait(50);
    QVERIFY(m_carte->recu().isEmpty());
}

void TstLiaison::attente()
{
    QElapsedTimer horloge;
    horloge.start();
    LiaisonSerie::attente(0);
    // At once: far from any wait, even on a loaded machine under a sanitizer.
    QVERIFY2(horloge.elapsed() < 1000, qPrintable(QString::number(horloge.elapsed())));
    horloge.restart();
    bool evenementTraite = false;
    QTimer::singleShot(0, this, [&] { evenementTraite = true; });
    // This wait blocks without running the event loop, so a timer already due stays pending
    // throughout.
    LiaisonSerie::attente(50);
    QVERIFY(horloge.elapsed() >= 50);
    QVERIFY(!evenementTraite);
    QTRY_VERIFY(evenementTraite);
}

// While the port is open, only its current name is accepted. Another one raises an error and
// leaves the stored name as it was.
void TstLiaison::nomDuPeripherique()
{
    ouvrir();
    m_liaison->setNomPeripherique(m_carte->chemin()); // the same name: nothing
    m_liaison->ouvrir();                              // already open: nothing
    QVERIFY(m_liaison->estOuvert());
    QVERIFY_THROWS_EXCEPTION(ErreurLiaison,
                             m_liaison->setNomPeripherique(QStringLiteral("/dev/null")));
    QCOMPARE(m_liaison->nomPeripherique(), m_carte->chemin());
}

void TstLiaison::ouvertureExclusive()
{
    ouvrir();
    EtatCarte autreEtat;
    LiaisonSerie autre(autreEtat);
    autre.setNomPeripherique(m_carte->chemin());
    QVERIFY_THROWS_EXCEPTION(ErreurLiaison, autre.ouvrir());
    QVERIFY(!autre.estOuvert());
    // The first keeps it.
    m_liaison->envoie("SRQ?\n\r");
    QVERIFY(m_liaison->attend_reponse(false));
}

void TstLiaison::ouvertureEchoue_data()
{
    QTest::addColumn<QString>("chemin");
    QTest::newRow("absent") << QStringLiteral("/nonexistent/tty");
    QTest::newRow("directory") << QStringLiteral("/tmp");
    // The test's own executable is a regular file sure to exist.
    QTest::newRow("regular file") << QCoreApplication::applicationFilePath();
}

void TstLiaison::ouvertureEchoue()
{
    QFETCH(QString, chemin);
    LiaisonSerie liaison(m_etat);
    liaison.setNomPeripherique(chemin);
    try {
        liaison.ouvrir();
        QFAIL("opened");
    } catch (const ErreurLiaison &erreur) {
        QVERIFY(!QString::fromUtf8(erreur.what()).isEmpty());
    }
    QVERIFY(!liaison.estOuvert());
}

void TstLiaison::debranchementFermeUneFois()
{
    ouvrir();
    int pertes = 0;
    connect(m_liaison.get(), &LiaisonSerie::liaisonPerdue, this, [&] { ++pertes; });
    m_carte->debrancher();
    QTRY_VERIFY(!m_liaison->estOuvert());
    // No flood of errors and no busy loop afterwards.
    const double avant = secondesCpu();
    // The event loop runs during this second, so a repeated loss signal would be counted. A thread
    // spinning throughout would use about 1 s of CPU, twice the limit below.
    QTest::qWait(1000);
    const double cpu = secondesCpu() - avant;
    QCOMPARE(pertes, 1);
    QVERIFY2(cpu < 0.5, qPrintable(QString::number(cpu)));
    QVERIFY_THROWS_EXCEPTION(ErreurLiaison, m_liaison->envoie("SRQ?\n\r"));
}

// A second program reading the device takes bytes the port was told of,
// which the port reports as a read error: the board is still there.
void TstLiaison::unAutreLecteurNeCoupePasLaLiaison()
{
    ouvrir();
    int pertes = 0;
    connect(m_liaison.get(), &LiaisonSerie::liaisonPerdue, this, [&] { ++pertes; });
    const int fd = ::open(m_carte->chemin().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    std::atomic<bool> fini{false};
    std::atomic<int> voles{0};
    // Tells when the reader has left its loop. Joining straight away could block forever, since
    // this thread must keep sending bytes to wake the blocking read.
    std::atomic<bool> termine{false};
    std::thread lecteur([&] {
        // A blocking read wakes first when bytes come.
        char tampon[64];
        while (!fini) {
            const auto n = ::read(fd, tampon, sizeof tampon);
            if (n > 0)
                voles += int(n);
        }
        termine = true;
    });
    // Up to 40 rounds of 15 ms, about 600 ms of competition for the bytes, cut short if the link
    // closes.
    for (int i = 0; i < 40 && m_liaison->estOuvert(); ++i) {
        m_carte->injecter("1\r\n");
        QTest::qWait(15);
    }
    // The reader sees the end with the next bytes it takes.
    fini = true;
    // The port may take a newline before the reader does, so they are sent until the reader is
    // out.
    while (!termine) {
        m_carte->injecter("\n");
        QTest::qWait(20);
    }
    lecteur.join();
    ::close(fd);
    // If the reader had taken nothing, the link staying open would prove nothing.
    QVERIFY(voles > 0);
    QVERIFY(m_liaison->estOuvert());
    QCOMPARE(pertes, 0);
    m_liaison->viderReponse();
    m_liaison->envoie("SRQ?\n\r");
    QVERIFY(m_liaison->attend_reponse(false));
}

void TstLiaison::finInterrompLAttente()
{
    ouvrir();
    // Fires inside the wait, which runs the event loop. The wait should then end near 100 ms, and
    // the 1900 ms bound tells this apart from the normal 2000 ms timeout.
    QTimer::singleShot(100, this, [] { DemandeDeFin::instance().demander(); });
    QElapsedTimer horloge;
    horloge.start();
    QVERIFY(!m_liaison->attend_reponse(false));
    QVERIFY2(horloge.elapsed() < 1900, qPrintable(QString::number(horloge.elapsed())));
    // Once the end is asked, a wait returns at once.
    horloge.restart();
    QVERIFY(!m_liaison->attend_reponse(false));
    // Far from the 2000 ms of the short wait.
    QVERIFY2(horloge.elapsed() < 1000, qPrintable(QString::number(horloge.elapsed())));
}

// Creates a QCoreApplication, so no display is needed, yet timers, queued signals and
// applicationFilePath() work.
QTEST_GUILESS_MAIN(TstLiaison)
#include "tst_liaison.moc"
