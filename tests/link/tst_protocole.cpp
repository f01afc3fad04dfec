/*
 * Checks the exact bytes that the command builders of protocole put on the wire, and which
 * received bytes count as a cut answer. One silent emulated board and one open link are set up in
 * initTestCase and shared by the rows of octets, each of which clears the board's record, sends a
 * command and waits for the record to match. The reponseCoupee rows use no link: they call the
 * function directly on byte strings.
 */
#include "banc.h"
#include "link/liaison.h"
#include "link/protocole.h"

#include <QTest>

// The bytes that reach the board, through a real pseudo-terminal.
class TstProtocole : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void octets_data();
    void octets();
    void reponseCoupee_data();
    void reponseCoupee();

private:
    std::unique_ptr<EmulateurCarte> m_carte;
    EtatCarte m_etat;
    // Members are destroyed in reverse order, so the link goes first, while the state it was built
    // on and the board's terminal still exist.
    std::unique_ptr<LiaisonSerie> m_liaison;
};

void TstProtocole::initTestCase()
{
    m_carte = demarrerCarte(carteMuette());
    m_liaison = std::make_unique<LiaisonSerie>(m_etat);
    m_liaison->setNomPeripherique(m_carte->chemin());
    m_liaison->ouvrir();
}

void TstProtocole::octets_data()
{
    QTest::addColumn<QByteArray>("commande");
    QTest::addColumn<QByteArray>("attendu");
    using namespace protocole;
    QTest::newRow("SRQ? is six bytes, LF then CR") << srq() << QByteArray("SRQ?\n\r");
    QTest::newRow("config") << config() << QByteArray("config\n\r");
    QTest::newRow("local has no terminator") << local("5") << QByteArray("local(5)");
    QTest::newRow("reset has no terminator") << reset("05") << QByteArray("reset(05)");
    QTest::newRow("typed leading zero stays") << enter("05") << QByteArray("enter(05)\n\r");
    QTest::newRow("scan probe") << output("5", {}) << QByteArray("output(5,\"\")\n\r");
    QTest::newRow("quote inside the text")
        << output("12", "say \"hi\"") << QByteArray("output(12,\"say \"hi\"\")\n\r");
    QTest::newRow("status") << status("7") << QByteArray("status(7)\n\r");
    QTest::newRow("timeout") << timeout("15") << QByteArray("timeout(15)\n\r");
    QTest::newRow("controller") << controller("07") << QByteArray("controller(07)\n\r");
    QTest::newRow("clear") << clear() << QByteArray("clear\n\r");
    QTest::newRow("dclear") << dclear() << QByteArray("dclear\n\r");
    // The relay number goes into the command's name and its state into the brackets: 1 and true
    // give rel1(1), 2 and false give rel2(0).
    QTest::newRow("relay 1 work") << relais(1, true) << QByteArray("rel1(1)\n\r");
    QTest::newRow("relay 2 rest") << relais(2, false) << QByteArray("rel2(0)\n\r");
    QTest::newRow("8-bit bytes pass unchanged")
        << output("3", "\xb0\xff") << QByteArray("output(3,\"\xb0\xff\")\n\r");
}

void TstProtocole::octets()
{
    QFETCH(QByteArray, commande);
    QFETCH(QByteArray, attendu);
    // The rows share one board, so without this its record would still hold the previous row's
    // command.
    m_carte->effacerJournal();
    m_liaison->envoie(commande);
    // The bytes may arrive after envoie returns, hence the polling.
    QTRY_COMPARE(m_carte->recu(), attendu);
}

void TstProtocole::reponseCoupee_data()
{
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<bool>("coupee");
    const QByteArray rapport = Carte().rapport();
    const qsizetype srq = rapport.indexOf(protocole::k_etiquetteSrq);
    QTest::newRow("nothing") << QByteArray() << false;
    QTest::newRow("Err4 whole") << QByteArray("Err4\r\n") << false;
    QTest::newRow("Err4 in its line end") << QByteArray("Err4\r") << false;
    QTest::newRow("Er") << QByteArray("Er") << true;
    QTest::newRow("a reading without a line end") << QByteArray("+1.234567E+00") << true;
    QTest::newRow("report whole") << rapport << false;
    QTest::newRow("report without its SRQ line") << rapport.left(srq) << true;
    QTest::newRow("report's end only") << rapport.mid(srq) << false;
    // This piece ends with a line break and is still cut: a line end alone does not make a report
    // whole.
    QTest::newRow("report's heading only") << rapport.left(rapport.indexOf('\n') + 1) << true;
}

void TstProtocole::reponseCoupee()
{
    QFETCH(QByteArray, octets);
    QFETCH(bool, coupee);
    QCOMPARE(protocole::reponseCoupee(octets), coupee);
}

QTEST_GUILESS_MAIN(TstProtocole)
#include "tst_protocole.moc"
