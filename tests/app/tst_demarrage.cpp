/*
 * Starts the main window on emulated boards and checks what the operator then sees, along with the
 * state taken from the board's report. A test body sets up its Temoin first, then the boards, then
 * a PortsDeTest with their device paths, and builds TForm1 last, so that the window meets recorder
 * and ports from its first step. The search starts through FormActivate(), recherche_port(),
 * show() or a click, and results are read from child widgets found by object name.
 */
#include "app/fenetre.h"
#include "banc.h"
#include "bus/commandes.h"
#include "link/adaptateur.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "ui/couleurs.h"
#include "ui/plateforme.h"
#include "ui/volet.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Two tests compare the message with this text character for character, so the \n\r\r run counts
// as much as the words.
const QString k_echec = QStringLiteral(
    "La carte GPIB n'a été détectée sur aucun port, ou bien elle est déjà en service avec une "
    "autre application...\n\r\rPour lancer une nouvelle recherche, cliquer sur la touche au bas de "
    "la fenêtre");

QString texte(TForm1 &f, const char *nom)
{
    return f.findChild<QLabel *>(QString::fromLatin1(nom))->text();
}

} // namespace

// Start-up: the first activation, the board discovery and its failure path.
class TstDemarrage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void carteTrouveeSurCom3();
    void rapportEnMorceauxAvecEcartImpose();
    void ecartReleveEnCoursDeSession();
    void champsDuRapport_data();
    void champsDuRapport();
    void aucuneCartePuisRecherche();
    void boiteDEchecEtSesDetails();
    void activationUneSeuleFois();
};

// The port number shown is the place in the list, counted from 1: the first path does not exist,
// the second opens but stays silent, the third answers, hence port N°3.
void TstDemarrage::carteTrouveeSurCom3()
{
    const Temoin temoin;
    auto silencieux = demarrerCarte(carteMuette());
    auto carte = demarrerCarte(carteRapide({5}));
    const PortsDeTest ports({"/nonexistent/tty", silencieux->chemin(), carte->chemin()});
    TForm1 f;
    f.FormActivate();
    auto *aff_port = f.findChild<QLabel *>(QStringLiteral("aff_port"));
    QCOMPARE(aff_port->text(), QStringLiteral("La carte GPIB est connectée au port N°3"));
    QCOMPARE(couleurs::couleurTexte(aff_port), couleurs::vert);
    QCOMPARE(texte(f, "tim"), QStringLiteral("Délai de réponse: 15 S"));
    QCOMPARE(texte(f, "ad"), QStringLiteral("Adresse: 0"));
    QCOMPARE(f.etat().delai_ms, 15000U);
    QCOMPARE(f.etat().adr_carte, 0);
    // The silent board got one probe and nothing after it: the search moves on without a second
    // try.
    QCOMPARE(silencieux->recu(), QByteArray("config\n\r"));
    QCOMPARE(f.findChild<Volet *>(QStringLiteral("aff2"))->contenu(),
             QStringLiteral("Adresse(s) utilisée(s) sur le bus :\n---> 0 (Contrôleur)\n---> 5"));
    QVERIFY(f.Timer1()->isActive());
    // isHidden() asks for the widget's own flag. isVisible() would be false here in either case,
    // because this test never shows the window.
    QVERIFY(f.findChild<QPushButton *>(QStringLiteral("port"))->isHidden());
    QVERIFY(temoin.messages.isEmpty());
}

void TstDemarrage::rapportEnMorceauxAvecEcartImpose()
{
    // A bridge the link does not know, whose replies come in pieces 16 ms
    // apart: the technician's gap makes each reply whole again.
    const Temoin temoin;
    // Set before TForm1 is built and removed before the first comparison, because a failed
    // QCOMPARE returns at once and would leave the variable to the tests that follow.
    qputenv("TESTCARTE_ECART_MS", "20");
    ReglagesCarte reglages = carteRapide({5, 22});
    // Four pieces with three pauses of 16 ms take about 48 ms in all, more than the 20 ms gap; the
    // reply stays whole because no single pause reaches 20.
    reglages.morceaux = 4;
    reglages.ecartMorceaux_ms = 16;
    auto carte = demarrerCarte(reglages);
    const PortsDeTest ports({carte->chemin()});
    TForm1 f;
    f.FormActivate();
    qunsetenv("TESTCARTE_ECART_MS");
    QCOMPARE(texte(f, "aff_port"), QStringLiteral("La carte GPIB est connectée au port N°1"));
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    const QString liste =
        QStringLiteral("Adresse(s) utilisée(s) sur le bus :\n---> 0 (Contrôleur)\n---> 5\n---> 22");
    QCOMPARE(aff2->contenu(), liste);
    f.bus().configClick();
    QByteArray rapport = Carte(reglages).rapport();
    rapport.replace('\r', QByteArray());
    QCOMPARE(aff2->contenu(), liste + u'\n' + QString::fromLatin1(rapport.trimmed()));
    QVERIFY(temoin.messages.isEmpty());
}

void TstDemarrage::ecartReleveEnCoursDeSession()
{
    // Found with its report whole, the board then answers in pieces further
    // apart than the gap, as behind a loaded host: the first display shows
    // a cut report, its rest raises the gap, and the next displays are whole.
    const Temoin temoin;
    ReglagesCarte reglages = carteRapide({5});
    auto carte = demarrerCarte(reglages);
    const PortsDeTest ports({carte->chemin()});
    TForm1 f;
    f.FormActivate();
    const int avant = f.rs232().ecartRegroupement();
    QCOMPARE(avant, LiaisonSerie::k_ecartRegroupement_ms);
    // Changes the running board only; the local reglages stay as they were, so the report built
    // from them further down is still the reference text.
    carte->modifier([](ReglagesCarte &r) {
        r.morceaux = 4;
        r.ecartMorceaux_ms = 20;
    });
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    QByteArray rapport = Carte(reglages).rapport();
    rapport.replace('\r', QByteArray());
    const QString entier = QString::fromLatin1(rapport.trimmed());
    f.bus().configClick();
    QString attendu = aff2->contenu();
    QVERIFY(attendu.contains(QStringLiteral("\nInterface GPIB/USB")) && !attendu.endsWith(entier));
    // Lets the event loop take in the late pieces: three pauses of 20 ms are over well before 200
    // ms.
    QTest::qWait(200);
    const int ecart = f.rs232().ecartRegroupement();
    QVERIFY2(ecart >= 20 + k_margeAjustement_ms && ecart <= k_ecartAjusteMax_ms,
             qPrintable(QString::number(ecart)));
    // Two displays, each adding exactly one whole report, and then an unchanged gap: one
    // adjustment is enough, and the gap does not creep up with each reply.
    for (int i = 0; i < 2; ++i) {
        f.bus().configClick();
        attendu += u'\n' + entier;
        QCOMPARE(aff2->contenu(), attendu);
    }
    QCOMPARE(f.rs232().ecartRegroupement(), ecart);
    QVERIFY(temoin.messages.isEmpty());
}

// Each row gives a report, the two label texts and the two numbers kept in the state. A field that
// is no number is still shown as received, while the state holds 0.
void TstDemarrage::champsDuRapport_data()
{
    QTest::addColumn<QByteArray>("rapport");
    QTest::addColumn<QString>("tim");
    QTest::addColumn<quint32>("delai");
    QTest::addColumn<QString>("ad");
    QTest::addColumn<int>("adresse");
    const QByteArray a = protocole::k_etiquetteAdresse;
    const QByteArray t = protocole::k_etiquetteTimeout;
    QTest::newRow("15 and 0 then a line break")
        << QByteArray(a + "0\n" + t + "15\r\n") << "Délai de réponse: 15 S" << 15000U
        << "Adresse: 0" << 0;
    // The 34 dashes fill positions 1 to 34, so "12" lands on 35 and 36, where the delay is read
    // when its label is absent; 12 gives 12000 ms.
    QTest::newRow("no time-out label: positions 35 and 36")
        << QByteArray(QByteArray(34, '-') + "12" + a + "9\r\n") << "Délai de réponse: 12 S"
        << 12000U << "Adresse: 9" << 9;
    // The address field runs straight into the next label, so a field read longer than two
    // characters would show up in the text.
    QTest::newRow("fields that are no numbers")
        << QByteArray(a + "?a" + t + "-\r\n") << "Délai de réponse: - S" << 0U << "Adresse: ?a"
        << 0;
}

void TstDemarrage::champsDuRapport()
{
    QFETCH(QByteArray, rapport);
    QFETCH(QString, tim);
    QFETCH(quint32, delai);
    QFETCH(QString, ad);
    QFETCH(int, adresse);
    const Temoin temoin;
    ReglagesCarte reglages = carteRapide();
    reglages.rapport = rapport;
    auto carte = demarrerCarte(reglages);
    const PortsDeTest ports({carte->chemin()});
    TForm1 f;
    // Must be true for the last row too: a report counts as one even if its fields hold no
    // numbers.
    QVERIFY(f.recherche_port());
    QCOMPARE(texte(f, "tim"), tim);
    QCOMPARE(f.etat().delai_ms, delai);
    QCOMPARE(texte(f, "ad"), ad);
    QCOMPARE(f.etat().adr_carte, adresse);
}

void TstDemarrage::aucuneCartePuisRecherche()
{
    const Temoin temoin;
    auto silencieux = demarrerCarte(carteMuette());
    // Running but not yet listed, so the first search cannot find it. Its address 3 tells this
    // board apart when the label is read at the end.
    auto carte = demarrerCarte(carteRapide({}, 3));
    const PortsDeTest ports({silencieux->chemin(), "/nonexistent/tty"});
    TForm1 f;
    auto *port = f.findChild<QPushButton *>(QStringLiteral("port"));
    auto *aff_port = f.findChild<QLabel *>(QStringLiteral("aff_port"));
    auto *aff1 = f.findChild<Volet *>(QStringLiteral("aff1"));
    f.FormActivate();
    QCOMPARE(temoin.textes(), QStringList{k_echec});
    QCOMPARE(temoin.messages.first().details,
             QStringLiteral("COM1 (%1) : silencieux, aucune réponse en 100 ms\n"
                            "Absents : COM2 à COM20")
                 .arg(silencieux->chemin()));
    QCOMPARE(temoin.bips(), 1);
    QVERIFY(!port->isHidden());
    QVERIFY(aff_port->isHidden());
    QVERIFY(!f.findChild<QWidget *>(QStringLiteral("GroupBox1"))->isEnabled());
    QVERIFY(!f.findChild<QWidget *>(QStringLiteral("GroupBox2"))->isEnabled());
    QVERIFY(!f.Timer1()->isActive());

    // The board comes; the button searches again and keeps the panes.
    aff1->ajouterLigne(QStringLiteral("gardé"));
    // The window already exists, so the click finds the new list only if the search reads the
    // variable again. The silent path stays first, which makes the board N°2.
    qputenv("TESTCARTE_PORTS", (silencieux->chemin() + u':' + carte->chemin()).toLocal8Bit());
    QTest::mouseClick(port, Qt::LeftButton);
    QTRY_COMPARE(aff_port->text(), QStringLiteral("La carte GPIB est connectée au port N°2"));
    QTRY_VERIFY(f.Timer1()->isActive());
    QVERIFY(port->isHidden());
    QVERIFY(f.findChild<QWidget *>(QStringLiteral("GroupBox2"))->isEnabled());
    QCOMPARE(aff1->contenu(), QStringLiteral("gardé"));
    QCOMPARE(texte(f, "ad"), QStringLiteral("Adresse: 3"));
    QCOMPARE(temoin.messages.size(), 1);
}

// The box itself, as the operator gets it: the text as it always was, and the
// verdicts behind its details button.
void TstDemarrage::boiteDEchecEtSesDetails()
{
    const Temoin temoin;
    // With the message interceptor taken out, a real QMessageBox is built and reaches the modal
    // interceptor, which reads its texts while the box still exists.
    plateforme::setIntercepteurMessage({});
    QString texte;
    QString details;
    plateforme::setIntercepteurModal([&](QDialog &d) {
        if (auto *boite = qobject_cast<QMessageBox *>(&d)) {
            texte = boite->text();
            details = boite->detailedText();
        }
        return int(QDialog::Accepted);
    });
    auto bavarde = demarrerCarte([] {
        ReglagesCarte r;
        r.rapport = "?\r\n";
        return r;
    }());
    const PortsDeTest ports({"/nonexistent/tty", bavarde->chemin()});
    TForm1 f;
    QVERIFY(!f.recherche_port());
    // The lambda refers to the two local strings, so it is taken out before they go out of scope.
    plateforme::setIntercepteurModal({});
    QCOMPARE(texte, k_echec);
    QCOMPARE(details, QStringLiteral("COM2 (%1) : autre réponse, 3 octets, pas un rapport de "
                                     "configuration : ?\\r\\n\n"
                                     "Absents : COM1, COM3 à COM20")
                          .arg(bavarde->chemin()));
}

void TstDemarrage::activationUneSeuleFois()
{
    const Temoin temoin;
    auto carte = demarrerCarte(carteRapide());
    const PortsDeTest ports({carte->chemin()});
    TForm1 f;
    f.show();
    QTRY_VERIFY_WITH_TIMEOUT(f.Timer1()->isActive(), 10000);
    QCOMPARE(carte->commandes().count("config"), 1);
    auto *Edit1 = f.findChild<QLineEdit *>(QStringLiteral("Edit1"));
    QTRY_COMPARE(f.focusWidget(), Edit1);
    // Dialogs and switching applications give the window its activation back.
    for (int i = 0; i < 3; ++i) {
        QEvent desactive(QEvent::WindowDeactivate);
        QCoreApplication::sendEvent(&f, &desactive);
        QEvent active(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&f, &active);
    }
    // Time for a search that was only put off to send its config, which the count below would then
    // show.
    QTest::qWait(200);
    QCOMPARE(carte->commandes().count("config"), 1);
}

// QTEST_MAIN makes the QApplication that widgets need. The .moc include after it is required
// because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TstDemarrage)
#include "tst_demarrage.moc"
