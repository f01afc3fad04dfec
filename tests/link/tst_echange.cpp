#include "link/echange.h"
#include "link/fin.h"

#include <QTest>

// One exchange at a time: commands that come during another are held, once.
class TstEchange : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { DemandeDeFin::instance().reinitialiser(); }
    void libreLanceAussitot();
    void occupeRetientPuisLance();
    void retenueUneSeuleFois();
    void jetonsImbriques();
    void finAbandonneLesRetenues();
};

void TstEchange::libreLanceAussitot()
{
    Echange echange;
    int lancees = 0;
    echange.executer("a", [&] { ++lancees; });
    QCOMPARE(lancees, 1);
    QVERIFY(!echange.occupe());
}

void TstEchange::occupeRetientPuisLance()
{
    Echange echange;
    QStringList ordre;
    {
        const Echange::Jeton jeton(echange);
        echange.executer("a", [&] { ordre << "a"; });
        echange.executer("b", [&] { ordre << "b"; });
        QTest::qWait(20); // held while the exchange lasts, even with events processed
        QVERIFY(ordre.isEmpty());
    }
    QVERIFY(ordre.isEmpty()); // never run inside the handler that just ended
    QTRY_COMPARE(ordre, (QStringList{"a", "b"}));
    QCOMPARE(echange.enAttente(), std::size_t(0));
}

void TstEchange::retenueUneSeuleFois()
{
    Echange echange;
    int lancees = 0;
    {
        const Echange::Jeton jeton(echange);
        for (int i = 0; i < 5; ++i)
            echange.executer("enter", [&] { ++lancees; });
        QCOMPARE(echange.enAttente(), std::size_t(1));
    }
    QTRY_COMPARE(lancees, 1);
    QTest::qWait(20);
    QCOMPARE(lancees, 1);
}

void TstEchange::jetonsImbriques()
{
    Echange echange;
    int lancees = 0;
    {
        const Echange::Jeton exterieur(echange);
        {
            const Echange::Jeton interieur(echange);
            echange.executer("a", [&] { ++lancees; });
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
        echange.executer("a", [&] { ++lancees; });
        DemandeDeFin::instance().demander();
    }
    QTest::qWait(20);
    QCOMPARE(lancees, 0);
    DemandeDeFin::instance().reinitialiser();
}

QTEST_GUILESS_MAIN(TstEchange)
#include "tst_echange.moc"
