/*
 * Runs the bus scan against an emulated board and checks both sides of it: the commands the board
 * receives and the address list the panel shows. The expected commands come from
 * commandesDuBalayage, which rebuilds the whole sequence from the board's address, the instruments
 * present and the time-out. Most cases go through recherche_adresses on a PanneauBus, varying the
 * addresses, the USB bridge, a silent board and a closed link. The last two tests build the TForm3
 * dialog directly to check its layout and its counters.
 */
#include "banc_bus.h"
#include "bus/balayage.h"
#include "link/fin.h"

#include <QProgressBar>

namespace {

using Commandes = QList<QByteArray>;

// The commands a scan writes, for a bus where `presents` answer the output
// probe. A time-out of 0, which the report did not give, is left alone.
Commandes commandesDuBalayage(int adrCarte, const QList<int> &presents, int secondes)
{
    Commandes c;
    // The probing runs with the time-out cut to 1, and the caller's value is put back after the
    // last address. With secondes = 15 the list starts with timeout(1) and ends with timeout(15).
    if (secondes > 0)
        c << "timeout(1)";
    // With the board at 0 and instruments at 5 and 22, this gives 30 output probes and 28 enter
    // probes, so 60 commands with the two time-outs. An adrCarte of 40 matches no n, and all 31
    // addresses are probed.
    for (int n = 0; n <= 30; ++n) {
        if (n == adrCarte)
            continue;
        const QByteArray a = QByteArray::number(n);
        c << "output(" + a + ",\"\")";
        // An address that answers the output probe is already known to be in use, so only the
        // others get the second probe.
        if (!presents.contains(n))
            c << "enter(" + a + ")";
    }
    if (secondes > 0)
        c << "timeout(" + QByteArray::number(secondes) + ")";
    return c;
}

} // namespace

// The bus scan, with its dialog run for real.
class TstBalayage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs the private slots as tests and calls the slot with the same name plus _data
    // first, to fill the rows that QFETCH reads.
    void sequence_data();
    void sequence();
    void derriereUnPont_data();
    void derriereUnPont();
    void carteQuiNeRepondJamais();
    void secondBalayageAjoute();
    void liaisonPerdueDesLeDebut();
    void dialogueInitial();
    void textesEntiers();
};

void TstBalayage::sequence_data()
{
    QTest::addColumn<int>("adrCarte");
    QTest::addColumn<QList<int>>("instruments");
    QTest::addColumn<quint32>("delai");
    QTest::addColumn<QStringList>("liste");
    QTest::newRow("board at 0") << 0 << QList<int>{5, 22} << 15000U
                                << QStringList{"Adresse(s) utilisée(s) sur le bus :",
                                               "---> 0 (Contrôleur)", "---> 5", "---> 22"};
    QTest::newRow("board at 12, between instruments")
        << 12 << QList<int>{3, 30} << 0U
        << QStringList{"Adresse(s) utilisée(s) sur le bus :", "---> 3", "---> 12 (Contrôleur)",
                       "---> 30"};
    // An address outside the scanned range gets no "(Contrôleur)" line, and its 2500 ms must come
    // back as timeout(2), since the division by 1000 drops the rest.
    QTest::newRow("board outside 0 to 30")
        << 40 << QList<int>{7} << 2500U
        << QStringList{"Adresse(s) utilisée(s) sur le bus :", "---> 7"};
}

void TstBalayage::sequence()
{
    QFETCH(int, adrCarte);
    QFETCH(QList<int>, instruments);
    QFETCH(quint32, delai);
    QFETCH(QStringList, liste);
    // The emulated board is kept within 0 to 30, while the panel is told the raw address on the
    // next line. In the row with 40 the board sits at 30, yet the scan must still probe 30 like
    // any other address.
    PanneauBus p(carteRapide(instruments, qBound(0, adrCarte, 30)));
    p.etat.adr_carte = adrCarte;
    p.etat.delai_ms = delai;
    p.commandes->recherche_adresses();
    QTRY_COMPARE(p.carte->commandes(),
                 commandesDuBalayage(adrCarte, instruments, int(delai / 1000)));
    QCOMPARE(p.aff2.contenu(), liste.join(u'\n'));
    for (int n = 0; n <= 30; ++n)
        QCOMPARE(p.etat.present(n), instruments.contains(n) || n == adrCarte);
    QVERIFY(p.Timer1.isActive());
    QVERIFY(p.temoin.messages.isEmpty());
    // A reply left unread here would be taken for the answer to the next command.
    QVERIFY(p.liaison.lireReponse().isEmpty());
}

void TstBalayage::derriereUnPont_data()
{
    QTest::addColumn<int>("pont");
    QTest::addColumn<int>("latence");
    QTest::addColumn<QString>("pilote");
    QTest::addColumn<int>("latenceDite"); // -1: unknown
    QTest::newRow("ftdi 16 ms") << int(ReglagesCarte::Pont::Ftdi) << 16 << "ftdi_sio" << 16;
    QTest::newRow("ftdi at low latency") << int(ReglagesCarte::Pont::Ftdi) << 1 << "ftdi_sio" << 1;
    QTest::newRow("cdc") << int(ReglagesCarte::Pont::Cdc) << 16 << "cdc_acm" << -1;
}

void TstBalayage::derriereUnPont()
{
    QFETCH(int, pont);
    QFETCH(int, latence);
    QFETCH(QString, pilote);
    QFETCH(int, latenceDite);
    ReglagesCarte reglages = carteRapide({5, 22}, 0);
    reglages.pont = ReglagesCarte::Pont(pont);
    reglages.latencePont_ms = latence;
    PanneauBus p(reglages);
    // The link is closed and opened again so that the source of facts is in place before ouvrir
    // runs.
    p.liaison.fermer();
    p.liaison.setSourceFaits([pilote, latenceDite](const QString &) {
        FaitsPeripherique faits{pilote, {}};
        // For -1 the field keeps its default, which is how the cdc row presents a bridge of
        // unknown latency.
        if (latenceDite >= 0)
            faits.latence_ms = latenceDite;
        return faits;
    });
    p.liaison.ouvrir();
    p.commandes->recherche_adresses();
    // The sequence must be the same behind every bridge. Silence counts as an address in use, so
    // an error reply missed because of the bridge's delay would add a false address to the list.
    QTRY_COMPARE(p.carte->commandes(), commandesDuBalayage(0, {5, 22}, 15));
    QCOMPARE(p.aff2.contenu(), QStringLiteral("Adresse(s) utilisée(s) sur le bus :\n"
                                              "---> 0 (Contrôleur)\n---> 5\n---> 22"));
}

void TstBalayage::carteQuiNeRepondJamais()
{
    // Silence is no "Err4": every probed address counts, after a full short wait.
    PanneauBus p(carteMuette());
    // The board's own address is never probed; it is listed from etat alone, between the probed
    // ones.
    p.etat.adr_carte = 4;
    p.commandes->recherche_adresses();
    QStringList attendu{"Adresse(s) utilisée(s) sur le bus :"};
    for (int n = 0; n <= 30; ++n)
        attendu << (n == 4 ? QStringLiteral("---> 4 (Contrôleur)")
                           : QStringLiteral("---> %1").arg(n));
    QCOMPARE(p.aff2.contenu(), attendu.join(u'\n'));
    QList<int> tous;
    for (int n = 0; n <= 30; ++n)
        tous << n;
    // Passing every address as present means no enter probe is expected: 30 output probes and two
    // time-outs, 32 commands. The time-out is restored even though nothing ever answered.
    QTRY_COMPARE(p.carte->commandes(), commandesDuBalayage(4, tous, 15));
}

void TstBalayage::secondBalayageAjoute()
{
    PanneauBus p(carteRapide({9}));
    p.aff2.ajouterLigne(QStringLiteral("avant"));
    p.commandes->recherche_adresses();
    p.commandes->recherche_adresses();
    const QString une =
        QStringLiteral("Adresse(s) utilisée(s) sur le bus :\n---> 0 (Contrôleur)\n---> 9");
    // A scan adds to the display without clearing it, and the second run lists 9 once, not again
    // for the first run's find.
    QCOMPARE(p.aff2.contenu(), QStringLiteral("avant\n") + une + u'\n' + une);
}

void TstBalayage::liaisonPerdueDesLeDebut()
{
    PanneauBus p(carteRapide({9}));
    p.liaison.fermer();
    p.commandes->recherche_adresses();
    QCOMPARE(p.temoin.textes(), QStringList{CommandesBus::k_liaisonPerdue});
    // Here the loss is reported without a beep, unlike a loss met by the SRQ poll, which beeps
    // once.
    QCOMPARE(p.temoin.bips(), 0);
    QVERIFY(p.temoin.finDemandee());
    QVERIFY(!p.Timer1.isActive());
    QVERIFY(p.aff2.contenu().isEmpty());
    QVERIFY(p.carte->recu().isEmpty());
}

void TstBalayage::dialogueInitial()
{
    PanneauBus p(carteRapide());
    TForm3 dialogue(p.liaison, p.etat, &p.aff2, &p.fenetre);
    QCOMPARE(dialogue.windowTitle(), QStringLiteral("Recherche des adresses sur le bus..."));
    QCOMPARE(dialogue.test()->text(), QStringLiteral("Adresse testée : 0"));
    QCOMPARE(dialogue.trouve()->text(), QStringLiteral("Nombre d'adresses trouvées : 0"));
    // The bar starts at 1 and ends at 31, one step for each address from 0 to 30.
    QCOMPARE(dialogue.barre()->value(), 1);
    QCOMPARE(dialogue.barre()->maximum(), 31);
    QCOMPARE(dialogue.patience()->text(), QStringLiteral("Patientez, SVP...."));
    QCOMPARE(dialogue.size(), QSize(276, 103)); // a border of 5 around the client area
    QCOMPARE(dialogue.client()->geometry(), QRect(5, 5, 266, 93));
    QCOMPARE(dialogue.test()->geometry(), QRect(0, 0, 265, 17));
    QCOMPARE(dialogue.patience()->geometry(), QRect(64, 72, 142, 20));
    QVERIFY(!dialogue.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(dialogue.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The scan is called directly, without showing the dialog modally. The bus has no instruments,
    // so the one address found is the board's own.
    dialogue.balayage();
    QCOMPARE(dialogue.trouve()->text(), QStringLiteral("Nombre d'adresses trouvées : 1"));
    QCOMPARE(dialogue.test()->text(), QStringLiteral("Adresse testée : 30"));
    QVERIFY(!dialogue.liaison_perdue);
}

void TstBalayage::textesEntiers()
{
    // Every text shows whole in the face the dialog is drawn in, at its
    // widest: the last address, every address found.
    PanneauBus p(carteRapide());
    TForm3 dialogue(p.liaison, p.etat, &p.aff2, &p.fenetre);
    QCOMPARE(textesCoupes(&dialogue), QStringList());
    dialogue.test()->setText(QStringLiteral("Adresse testée : 30"));
    dialogue.trouve()->setText(QStringLiteral("Nombre d'adresses trouvées : 31"));
    QCOMPARE(textesCoupes(&dialogue), QStringList());
    QVERIFY(dialogue.patience()->font().bold());
    QCOMPARE(dialogue.patience()->font().pixelSize(), 16);
}

// The Q_OBJECT class is declared in this .cpp, so its moc output has to be included here, or the
// program doesn't link.
QTEST_MAIN(TstBalayage)
#include "tst_balayage.moc"
