/*
 * Puts the tool through link faults and input it cannot use: a cable pulled at several moments,
 * noise, cut or late replies, device paths that are no serial port, boards that send no report. In
 * fautes(), Outil starts the window on an emulated board, the cas column picks the branch that
 * causes the fault, and a common end checks whether the tool asked to quit and how much processor
 * time it used. The other tests build the window themselves, as they also cover the search.
 */
#include "app/fenetre.h"
#include "banc.h"
#include "bus/commandes.h"
#include "bus/saisie.h"
#include "instrument/commandes.h"
#include "link/fin.h"
#include "link/liaison.h"
#include "ui/plateforme.h"
#include "ui/volet.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

namespace {

// Counts the processor time of the whole process, all threads together, so a busy loop on a helper
// thread shows as well.
double cpuSecondes()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// taille must be at least 1, since the first and last bytes are written directly. From two bytes
// up, fixing them at 0 and 0xff makes both extremes occur whatever the random bytes are.
QByteArray bruit(int taille)
{
    QByteArray octets(taille, '\0');
    for (char &c : octets)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    octets[0] = '\0';
    octets[taille - 1] = '\xff';
    return octets;
}

// The tool, found on an emulated board and past its first scan.
struct Outil
{
    explicit Outil(ReglagesCarte reglages)
        : carte(demarrerCarte(std::move(reglages)))
        , ports({carte->chemin()})
    {
        fenetre.FormActivate();
        // Marks address 5 as present and shortens the delay to 500 ms, so that cases with no reply
        // end soon. This comes after FormActivate(), whose search sets the delay from the report.
        fenetre.etat().presents[5] = true;
        fenetre.etat().delai_ms = 500;
        fenetre.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QStringLiteral("5"));
    }

    // The order matters: members are built from top to bottom, so ports can take its path from
    // carte, and destroyed in reverse, so the window goes before the board it talks to.
    Temoin temoin;
    std::unique_ptr<EmulateurCarte> carte;
    PortsDeTest ports;
    TForm1 fenetre;
};

} // namespace

// Faults and bad input: the tool never crashes, hangs or spins, and ends only
// on a lost link.
class TstRobustesse : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each test row, a failed one included, so a modal interceptor that
    // refers to a finished test's locals does not stay in place.
    void cleanup() { plateforme::setIntercepteurModal({}); }
    void fautes_data();
    void fautes();
    void peripheriquesInvalides_data();
    void peripheriquesInvalides();
    void cartesQuiNeRepondentPasUnRapport_data();
    void cartesQuiNeRepondentPasUnRapport();
};

void TstRobustesse::fautes_data()
{
    QTest::addColumn<QString>("cas");
    QTest::addColumn<bool>("fin");
    QTest::newRow("unplugged while idle") << "idle" << true;
    QTest::newRow("unplugged during the scan") << "scan" << true;
    QTest::newRow("unplugged during a long wait") << "wait" << true;
    QTest::newRow("unplugged while the value dialog is open") << "dialog" << true;
    QTest::newRow("unplugged while a message box is open") << "message" << true;
    QTest::newRow("garbage bursts, 64 KiB at once") << "garbage" << false;
    QTest::newRow("replies in many small pieces") << "pieces" << false;
    QTest::newRow("replies slower than every wait") << "slow" << false;
}

void TstRobustesse::fautes()
{
    QFETCH(QString, cas);
    QFETCH(bool, fin);
    ReglagesCarte reglages = carteRapide({5});
    // Set before the start, so the discovery too must cope with 40 pieces. The slow case changes
    // the board only once it has been found.
    if (cas == u"pieces") {
        reglages.morceaux = 40;
        reglages.ecartMorceaux_ms = 1;
    }
    Outil o(reglages);
    TForm1 &f = o.fenetre;
    QVERIFY(f.Timer1()->isActive());
    if (cas == u"slow")
        o.carte->modifier([](ReglagesCarte &r) { r.retard_ms = 2600; });
    auto *aff1 = f.findChild<Volet *>(QStringLiteral("aff1"));
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    const double cpuAvant = cpuSecondes();
    QElapsedTimer horloge;
    horloge.start();

    if (cas == u"idle") {
        o.carte->debrancher();
        QTRY_VERIFY_WITH_TIMEOUT(o.temoin.finDemandee(), 3000);
    } else if (cas == u"scan") {
        // Unplugged from outside, as a hand pulls the cable: a fast board's
        // scan processes no event a timer could use.
        std::thread main([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            o.carte->debrancher();
        });
        f.bus().recherche_adresses();
        // A std::thread must be joined before it is destroyed, or the program is terminated. No
        // wait follows, so the scan itself must have noticed the loss.
        main.join();
    } else if (cas == u"wait") {
        std::thread main([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            o.carte->debrancher();
        });
        // The reply is due after 5000 ms, the tool's delay is 500 ms and the cable goes at about
        // 100 ms, so the loss falls inside the wait.
        o.carte->modifier([](ReglagesCarte &r) { r.retard_ms = 5000; });
        f.instrument().enterClick();
        main.join();
        QTRY_VERIFY_WITH_TIMEOUT(o.temoin.finDemandee(), 3000);
    } else if (cas == u"dialog") {
        plateforme::setIntercepteurModal([&](QDialog &d) {
            o.carte->debrancher();
            QTest::qWait(2500); // the poll goes on while the dialog is open
            return d.result();
        });
        f.bus().BitBtn5Click();
    } else if (cas == u"message") {
        // The address refusal's box stays open while the poll goes on.
        plateforme::setIntercepteurMessage(
            [&](const QString &texte, QMessageBox::Icon icone, const QString &details) {
                // Fills the Temoin's list here, so that the checks at the end still see the
                // messages. Only the first box pulls the cable; the lost-link message comes
                // through this lambda too and must not do so again.
                o.temoin.messages.append({texte, icone, details});
                if (o.temoin.messages.size() == 1) {
                    o.carte->debrancher();
                    QTest::qWait(2500);
                }
            });
        f.findChild<QLineEdit *>(QStringLiteral("Edit1"))->clear();
        f.instrument().enterClick();
        QCOMPARE(o.temoin.messages.first().texte,
                 QStringLiteral("Aucune adresse d'instrument n'est définie"));
    } else if (cas == u"garbage") {
        for (int i = 0; i < 5; ++i) {
            // Noise lands just ahead of each pair of commands, so real replies follow bytes that
            // belong to none.
            o.carte->injecter(bruit(300));
            f.instrument().enterClick();
            f.bus().configClick();
        }
        o.carte->injecter(bruit(64 * 1024));
        QTest::qWait(300);
        QVERIFY(f.rs232().lireReponse().size() <= LiaisonSerie::k_reponseMax);
        f.bus().rel1tClick();
    } else if (cas == u"pieces") {
        f.bus().configClick();
        QVERIFY(aff2->contenu().contains(QStringLiteral("Timeout setting:.................. 15")));
        f.instrument().enterClick();
        QVERIFY(aff1->contenu().endsWith(QStringLiteral("+1.234567E+00")));
    } else if (cas == u"slow") {
        f.instrument().enterClick();
        f.bus().rel2tClick();
        QVERIFY(aff2->contenu().endsWith(QStringLiteral("Pas de réponse...")));
    }

    QCOMPARE(o.temoin.finDemandee(), fin);
    if (fin)
        QVERIFY(o.temoin.textes().contains(CommandesBus::k_liaisonPerdue));
    else
        QVERIFY(f.Timer1()->isActive());
    // Waiting is sleeping: a spin would hold a whole core over the case.
    const double part = (cpuSecondes() - cpuAvant) / (double(horloge.elapsed()) / 1000.0);
    // For example 0.5 s of processor time in a case of 2.5 s gives 0.2; a loop that never sleeps
    // comes near 1.
    QVERIFY2(part < 0.8, qPrintable(QString::number(part)));
}

void TstRobustesse::peripheriquesInvalides_data()
{
    QTest::addColumn<QString>("genre");
    QTest::newRow("a directory") << "directory";
    QTest::newRow("a regular file") << "file";
    QTest::newRow("a dangling link") << "link";
}

void TstRobustesse::peripheriquesInvalides()
{
    QFETCH(QString, genre);
    QTemporaryDir dossier;
    const QString chemin = dossier.filePath(QStringLiteral("com"));
    if (genre == u"directory")
        QDir().mkdir(chemin);
    else if (genre == u"file")
        QFile(chemin).open(QIODevice::WriteOnly);
    else
        QFile::link(dossier.filePath(QStringLiteral("nulle-part")), chemin);
    const Temoin temoin;
    auto carte = demarrerCarte(carteRapide());
    // The bad path comes first, so the search has to get past it to find the board at N°2.
    const PortsDeTest ports({chemin, carte->chemin()});
    TForm1 f;
    QVERIFY(f.recherche_port());
    QCOMPARE(f.findChild<QLabel *>(QStringLiteral("aff_port"))->text(),
             QStringLiteral("La carte GPIB est connectée au port N°2"));
}

void TstRobustesse::cartesQuiNeRepondentPasUnRapport_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("junk for every command") << int(ReglagesCarte::Mode::Bruit);
    QTest::newRow("echoes the commands") << int(ReglagesCarte::Mode::Echo);
}

void TstRobustesse::cartesQuiNeRepondentPasUnRapport()
{
    QFETCH(int, mode);
    ReglagesCarte reglages;
    reglages.mode = ReglagesCarte::Mode(mode);
    auto carte = demarrerCarte(reglages);
    const Temoin temoin;
    const PortsDeTest ports({carte->chemin()});
    TForm1 f;
    f.FormActivate();
    QCOMPARE(temoin.messages.size(), 1); // not found
    QVERIFY(!temoin.finDemandee());
    // Talking to it anyway never hurts.
    f.rs232().setNomPeripherique(carte->chemin());
    f.rs232().ouvrir();
    f.etat().presents[5] = true;
    f.etat().delai_ms = 300;
    f.commandes_actives(true);
    f.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QStringLiteral("5"));
    f.instrument().enterClick();
    f.instrument().statusClick();
    f.bus().configClick();
    f.bus().rel1rClick();
    // Runs one poll tick directly. Wrong replies, here and to the commands above, are not a lost
    // link, so the tool must not ask to end.
    f.bus().Timer1Timer();
    QVERIFY(!temoin.finDemandee());
}

QTEST_MAIN(TstRobustesse)
#include "tst_robustesse.moc"
