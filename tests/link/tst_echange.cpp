#include "link/echange.h"
#include "link/fin.h"

#include <QTest>

#include <memory>

// One exchange at a time: commands that come during another are all held, in order.
class TstEchange : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { DemandeDeFin::instance().reinitialiser(); }
    void libreLanceAussitot();
    void occupeRetientPuisLance();
    void chacuneRetenueDansLOrdre();
    void retenueDerriereUneRetenue();
    void jetonsImbriques();
    void finAbandonneLesRetenues();
    void retenueAttendLeDialogueDAvant();
    void clientsAChacunSonTour();
    void activiteParFace();
};

// The commands each face's clients ran and the failures told while they
// ran, by the first word of the client's name; the time the link was busy.
void TstEchange::activiteParFace()
{
    Echange echange;
    echange.executer(QStringLiteral("vxi11 10.0.0.2:800"), [&] {
        const Echange::Jeton jeton(echange);
        QCOMPARE(echange.clientEnCours(), QStringLiteral("vxi11 10.0.0.2:800"));
        echange.noterEchec();
    });
    echange.executer(QStringLiteral("vxi11 10.0.0.3:801"), [] {});
    echange.executer(QStringLiteral("releve tension"), [] {});
    echange.executer([] {});
    QCOMPARE(echange.clientEnCours(), QString());
    echange.noterEchec(); // outside any command: the gateway's own
    const auto activite = echange.activite();
    QCOMPARE(activite.at(QStringLiteral("vxi11")).commandes, 2u);
    QCOMPARE(activite.at(QStringLiteral("vxi11")).echecs, 1u);
    QCOMPARE(activite.at(QStringLiteral("releve")).commandes, 1u);
    QCOMPARE(activite.at(QString()).commandes, 1u);
    QCOMPARE(activite.at(QString()).echecs, 1u);
    QVERIFY(echange.occupation_ns() > 0);
}

// Clients of a shared link take turns: one that holds many commands delays
// another by one command at most, and each client's run in its order; the
// periodic task still goes first.
void TstEchange::clientsAChacunSonTour()
{
    Echange echange;
    QStringList ordre;
    {
        const Echange::Jeton jeton(echange);
        for (int i = 0; i < 4; ++i)
            echange.executer(QStringLiteral("bavard"),
                             [&ordre, i] { ordre << QStringLiteral("b%1").arg(i); });
        echange.executer(QStringLiteral("autre"), [&] { ordre << QStringLiteral("a0"); });
        echange.executer(QStringLiteral("autre"), [&] { ordre << QStringLiteral("a1"); });
        echange.executer([&] { ordre << QStringLiteral("fenetre"); });
        echange.executerEnTete([&] { ordre << QStringLiteral("srq"); });
        QCOMPARE(echange.enAttente(), std::size_t(8));
        QCOMPARE(echange.enAttente(QStringLiteral("bavard")), std::size_t(4));
    }
    QTRY_COMPARE(ordre.size(), 8);
    QCOMPARE(ordre, (QStringList{"srq", "b0", "a0", "fenetre", "b1", "a1", "b2", "b3"}));
}

// A click held during an exchange waits for the whole handler before it: one
// that, once the exchange has ended, still shows a dialog (its own event
// loop, the link free) with the next click's handler held behind it.
void TstEchange::retenueAttendLeDialogueDAvant()
{
    Echange echange;
    QStringList ordre;
    {
        const Echange::Jeton recevoir(echange);
        echange.executer([&] {
            ordre << "dialogue ouvert";
            // The dialog runs the event loop; the held click must not run in it.
            QTest::qWait(100);
            ordre << "dialogue fermé";
            const Echange::Jeton controller(echange);
            ordre << "controller";
        });
        echange.executer([&] { ordre << "clear"; });
    }
    QTRY_COMPARE(ordre.size(), 4);
    QCOMPARE(ordre, (QStringList{"dialogue ouvert", "dialogue fermé", "controller", "clear"}));
    QVERIFY(!echange.commandeEnCours());
}

void TstEchange::libreLanceAussitot()
{
    Echange echange;
    int lancees = 0;
    echange.executer([&] { ++lancees; });
    QCOMPARE(lancees, 1);
    QVERIFY(!echange.occupe());
}

void TstEchange::occupeRetientPuisLance()
{
    Echange echange;
    QStringList ordre;
    {
        const Echange::Jeton jeton(echange);
        echange.executer([&] { ordre << "a"; });
        echange.executer([&] { ordre << "b"; });
        QTest::qWait(20); // held while the exchange lasts, even with events processed
        QVERIFY(ordre.isEmpty());
    }
    QVERIFY(ordre.isEmpty()); // never run inside the handler that just ended
    QTRY_COMPARE(ordre, (QStringList{"a", "b"}));
    QCOMPARE(echange.enAttente(), std::size_t(0));
}

void TstEchange::chacuneRetenueDansLOrdre()
{
    // Five clicks on one button run five times, each after the one before,
    // with what it carried from its own click.
    Echange echange;
    QList<int> lancees;
    {
        const Echange::Jeton jeton(echange);
        for (int i = 0; i < 5; ++i)
            echange.executer([&lancees, i] { lancees << i; });
        QCOMPARE(echange.enAttente(), std::size_t(5));
    }
    QTRY_COMPARE(lancees, (QList<int>{0, 1, 2, 3, 4}));
    QTest::qWait(20);
    QCOMPARE(lancees.size(), 5);
}

void TstEchange::retenueDerriereUneRetenue()
{
    // A held command that starts an exchange of its own holds the next one
    // until its exchange has ended.
    Echange echange;
    QStringList ordre;
    auto jeton = std::make_unique<Echange::Jeton>(echange);
    echange.executer([&] {
        ordre << "a";
        const Echange::Jeton sien(echange);
        QTest::qWait(50);
        ordre << "a fini";
    });
    echange.executer([&] { ordre << "b"; });
    jeton.reset();
    QTRY_COMPARE(ordre, (QStringList{"a", "a fini", "b"}));
}

void TstEchange::jetonsImbriques()
{
    Echange echange;
    int lancees = 0;
    {
        const Echange::Jeton exterieur(echange);
        {
            const Echange::Jeton interieur(echange);
            echange.executer([&] { ++lancees; });
        }
        QVERIFY(echange.occupe());
        QTest::qWait(20);
        QCOMPARE(lancees, 0);
    }
    QTRY_COMPARE(lancees, 1);
}

void TstEchange::finAbandonneLesRetenues()
{
    DemandeDeFin::instance().setArret([] {});
    Echange echange;
    int lancees = 0;
    {
        const Echange::Jeton jeton(echange);
        echange.executer([&] { ++lancees; });
        DemandeDeFin::instance().demander();
    }
    QTest::qWait(20);
    QCOMPARE(lancees, 0);
    DemandeDeFin::instance().reinitialiser();
}

QTEST_GUILESS_MAIN(TstEchange)
#include "tst_echange.moc"
