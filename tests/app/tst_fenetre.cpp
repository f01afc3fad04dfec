/*
 * Checks the main window's controls against tables of expected places, captions and colours, then
 * its Tab order, titles, text panes and Enter key, and the functions that centre windows and
 * punctuate messages. A function ending in _data fills the rows, and Qt Test runs the function of
 * the same name once per row, which reads them with QFETCH; column names and types must agree on
 * both sides. Where messages are expected or dialogs opened, a Temoin is created before the
 * window.
 */
#include "app/fenetre.h"
#include "banc.h"
#include "ui/centrage.h"
#include "ui/couleurs.h"
#include "ui/plateforme.h"
#include "ui/volet.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// The main window's layout, and the arithmetic that places the windows.
class TstFenetre : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void centrageEcran_data();
    void centrageEcran();
    void centrageDialogue_data();
    void centrageDialogue();
    void disposition_data();
    void disposition();
    void ordreDeTabulation_data();
    void ordreDeTabulation();
    void titres_data();
    void titres();
    void voletMontreLeTexteTelQuel();
    void voletBorne();
    void commandesActivesGardeLEtatPropre();
    void entreePresseValider();
    void pointFinal_data();
    void pointFinal();
};

void TstFenetre::centrageEcran_data()
{
    QTest::addColumn<QSize>("ecran");
    QTest::addColumn<QSize>("fenetre");
    QTest::addColumn<QPoint>("position");
    // Half the space left over, cut to whole pixels: (1280 - 580) / 2 = 350 and (1024 - 399) / 2 =
    // 312.5, which gives 312.
    QTest::newRow("1280 x 1024") << QSize(1280, 1024) << QSize(580, 399) << QPoint(350, 312);
    QTest::newRow("1024 x 768") << QSize(1024, 768) << QSize(580, 399) << QPoint(222, 184);
    // (575 - 580) / 2 = -2.5 must go towards zero; rounding down would give -3. The height leaves
    // 0.5, hence 0.
    QTest::newRow("wider than the screen: -2.5 gives -2")
        << QSize(575, 400) << QSize(580, 399) << QPoint(-2, 0);
}

void TstFenetre::centrageEcran()
{
    QFETCH(QSize, ecran);
    QFETCH(QSize, fenetre);
    QFETCH(QPoint, position);
    QCOMPARE(centrerSurEcran(ecran, fenetre), position);
}

void TstFenetre::centrageDialogue_data()
{
    QTest::addColumn<QRect>("principale");
    QTest::addColumn<QSize>("dialogue");
    QTest::addColumn<QPoint>("position");
    // The dialog is centred on the main window's rectangle, not on the screen: 100 + (580 - 321) /
    // 2 = 229.5 gives 229, and 100 + (399 - 106) / 2 = 246.5 gives 246.
    QTest::newRow("about box") << QRect(100, 100, 580, 399) << QSize(321, 106) << QPoint(229, 246);
    // -200 + 129.5 = -70.5 is cut to -70. Cutting 129.5 to 129 before adding the edge would give
    // -71, so the row fixes the order of the two steps.
    QTest::newRow("edge added before truncation")
        << QRect(-200, 0, 580, 399) << QSize(321, 106) << QPoint(-70, 146);
    QTest::newRow("value dialog") << QRect(0, 0, 580, 399) << QSize(200, 116) << QPoint(190, 141);
}

void TstFenetre::centrageDialogue()
{
    QFETCH(QRect, principale);
    QFETCH(QSize, dialogue);
    QFETCH(QPoint, position);
    QCOMPARE(centrerSur(principale, dialogue), position);
}

// Places are relative to the parent named in the row, so moving a panel leaves the rows of its
// children as they are.
void TstFenetre::disposition_data()
{
    QTest::addColumn<QString>("nom");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("texte");
    QTest::addColumn<QColor>("couleur");
    const QColor noir = couleurs::noir, bleu = couleurs::bleu, marron = couleurs::marron;
    const QColor marine = couleurs::marine, sarcelle = couleurs::sarcelle, vert = couleurs::vert;
    // An invalid QColor: disposition() then skips the colour check for that control.
    const QColor rien;
    // The control's name doubles as the row's tag, so a failure report says which control is
    // wrong.
    auto ligne = [](const char *n, const char *p, QRect r, const QString &t, QColor c) {
        QTest::newRow(n) << QString::fromLatin1(n) << QString::fromLatin1(p) << r << t << c;
    };
    ligne("Panel1", "", {0, 0, 569, 369}, "", rien);
    ligne("GroupBox1", "Panel1", {288, 8, 273, 329}, " Commandes de l'interface et du bus", bleu);
    ligne("GroupBox2", "Panel1", {8, 8, 273, 329}, " Commandes d'instruments adressés ", bleu);
    // aff_port and port take the same strip at the bottom of Panel1, 344 to 361 inside 341 to 366.
    // They fit together because the window hides one while it shows the other.
    ligne("aff_port", "Panel1", {8, 344, 553, 17}, "Recherche en cours.....", noir);
    ligne("port", "Panel1", {8, 341, 553, 25},
          "Rechercher le port de communication de la carte GPIB", couleurs::violet);
    ligne("aff2", "GroupBox1", {8, 24, 257, 137}, "", rien);
    ligne("Panel2", "GroupBox1", {8, 176, 257, 145}, "", rien);
    ligne("BitBtn2", "GroupBox1", {9, 160, 254, 17}, "Effacer la fenêtre", noir);
    ligne("config", "Panel2", {4, 10, 250, 17}, "Afficher la configuration en cours", marron);
    ligne("BitBtn4", "Panel2", {4, 28, 250, 17}, "Changer l'adresse de la carte GPIB", marron);
    ligne("BitBtn5", "Panel2", {4, 46, 250, 17}, "Changer le timeout", marron);
    ligne("Panel4", "Panel2", {208, 124, 45, 17}, "", rien);
    // Caption before any search: disposition() neither shows nor activates the window, so the 15 S
    // here does not come from a board.
    ligne("tim", "Panel2", {85, 124, 121, 17}, "Délai de réponse: 15 S", vert);
    ligne("ad", "Panel2", {3, 124, 80, 17}, "Adresse: ", vert);
    ligne("ch_adresse", "Panel2", {4, 64, 250, 17}, "Rechercher les adresses utilisées", marron);
    ligne("ifc", "Panel2", {4, 82, 124, 17}, "Interface clear (IFC)", marine);
    ligne("dcl", "Panel2", {130, 82, 124, 17}, "Device clear (DCL)", marine);
    ligne("rel1r", "Panel2", {4, 100, 62, 17}, "Relais 1 R", sarcelle);
    ligne("rel1t", "Panel2", {66, 100, 62, 17}, "Relais 1 T", sarcelle);
    ligne("rel2r", "Panel2", {130, 100, 62, 17}, "Relais 2 R", sarcelle);
    ligne("rel2t", "Panel2", {192, 100, 62, 17}, "Relais 2 T", sarcelle);
    ligne("Label1", "Panel4", {2, 2, 23, 13}, "SRQ", couleurs::jaune);
    ligne("led", "Panel4", {28, 2, 17, 11}, "", rien);
    ligne("aff1", "GroupBox2", {8, 24, 257, 137}, "", rien);
    ligne("Panel3", "GroupBox2", {8, 176, 257, 145}, "", rien);
    ligne("BitBtn1", "GroupBox2", {9, 160, 254, 17}, "Effacer la fenêtre", noir);
    ligne("StaticText1", "Panel3", {48, 7, 121, 20}, "Adresse d'instrument -->", marine);
    ligne("Edit1", "Panel3", {168, 6, 33, 21}, "", bleu);
    ligne("GroupBox3", "Panel3", {8, 32, 241, 65}, " Envoyer vers l'instrument ", noir);
    ligne("enter", "Panel3", {8, 102, 240, 17}, "Recevoir (Enter)", marron);
    ligne("status", "Panel3", {168, 120, 80, 17}, "Status", marron);
    ligne("local", "Panel3", {8, 120, 80, 17}, "Local (GTL)", marron);
    ligne("Reset", "Panel3", {88, 120, 80, 17}, "Reset (SDC)", marron);
    ligne("Edit2", "GroupBox3", {8, 16, 225, 21}, "", noir);
    ligne("valider", "GroupBox3", {8, 40, 225, 20}, "Valider (Output)", couleurs::rouge);
}

void TstFenetre::disposition()
{
    QFETCH(QString, nom);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    QFETCH(QString, texte);
    QFETCH(QColor, couleur);
    TForm1 fenetre;
    auto *controle = fenetre.findChild<QWidget *>(nom);
    QVERIFY(controle);
    if (!parent.isEmpty())
        QCOMPARE(controle->parentWidget()->objectName(), parent);
    QCOMPARE(controle->geometry(), place);
    // Kinds of widget outside this chain, such as the Volet panes, leave legende empty, which is
    // why their rows carry an empty text.
    QString legende;
    if (auto *b = qobject_cast<QAbstractButton *>(controle))
        legende = b->text();
    else if (auto *l = qobject_cast<QLabel *>(controle))
        legende = l->text();
    else if (auto *g = qobject_cast<QGroupBox *>(controle))
        legende = g->title();
    else if (auto *e = qobject_cast<QLineEdit *>(controle))
        legende = e->text();
    QCOMPARE(legende, texte);
    if (couleur.isValid())
        QCOMPARE(couleurs::couleurTexte(controle), couleur);
}

void TstFenetre::ordreDeTabulation_data()
{
    QTest::addColumn<bool>("carteTrouvee");
    QTest::addColumn<QStringList>("arrets");
    // port closes the list because the search in this test fails and leaves its button on view,
    // even with the panels enabled by hand.
    QTest::newRow("panels enabled: the table's order")
        << true << QStringList{"aff2",  "config", "BitBtn4", "BitBtn5", "ch_adresse", "ifc",
                               "dcl",   "rel1r",  "rel1t",   "rel2r",   "rel2t",      "BitBtn2",
                               "aff1",  "Edit1",  "Edit2",   "valider", "enter",      "status",
                               "local", "Reset",  "BitBtn1", "port"};
    QTest::newRow("after a failed search: the search button alone") << false << QStringList{"port"};
}

void TstFenetre::ordreDeTabulation()
{
    // Real Tab presses, twice round: every stop is a control the layout
    // names, unnamed widgets included in the look.
    QFETCH(bool, carteTrouvee);
    QFETCH(QStringList, arrets);
    const Temoin temoin;
    const PortsDeTest ports({"/nonexistent/tty"});
    TForm1 fenetre;
    fenetre.show();
    QTRY_COMPARE(temoin.messages.size(), 1); // the search failed
    if (carteTrouvee) {
        // Enables the panels without a board. The text in Edit2 is needed too: valider is disabled
        // while Edit2 is empty, and Tab passes over disabled controls.
        fenetre.commandes_actives(true);
        fenetre.findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(QStringLiteral("x"));
    }
    fenetre.findChild<QWidget *>(arrets.first())->setFocus();
    QStringList ordre;
    // Two rounds, 44 presses for the 22 stops, show that Tab after the last stop comes back to the
    // first.
    for (int i = 0; i < 2 * arrets.size(); ++i) {
        QWidget *arret = fenetre.focusWidget();
        QVERIFY(arret);
        ordre << (arret->objectName().isEmpty()
                      ? QString::fromLatin1(arret->metaObject()->className())
                      : arret->objectName());
        QTest::keyClick(arret, Qt::Key_Tab);
    }
    QCOMPARE(ordre, arrets + arrets);
}

void TstFenetre::titres_data()
{
    QTest::addColumn<QString>("bouton"); // that opens the window; none for the main window
    QTest::addColumn<QString>("titre");
    QTest::newRow("main window") << ""
                                 << "Test carte GPIB";
    QTest::newRow("value dialog for the address") << "BitBtn4"
                                                  << "Adresse contrôleur";
    QTest::newRow("value dialog for the time-out") << "BitBtn5"
                                                   << "Changer le timeout";
    QTest::newRow("scan dialog") << "ch_adresse"
                                 << "Recherche des adresses sur le bus...";
}

void TstFenetre::titres()
{
    QFETCH(QString, bouton);
    QFETCH(QString, titre);
    const Temoin temoin;
    TForm1 fenetre;
    // Starts as the main window's title. If a button opened no dialog, that title would remain and
    // the comparison would fail.
    QString vu = fenetre.windowTitle();
    if (!bouton.isEmpty()) {
        // Rejected is handed back as the dialog's result, so this test confirms no new address or
        // time-out.
        plateforme::setIntercepteurModal([&](QDialog &d) {
            vu = d.windowTitle();
            return int(QDialog::Rejected);
        });
        fenetre.findChild<QPushButton *>(bouton)->click();
        plateforme::setIntercepteurModal({});
    }
    QCOMPARE(vu, titre);
}

void TstFenetre::voletMontreLeTexteTelQuel()
{
    Volet volet(true);
    volet.ajouterLigne(QStringLiteral("<b>x</b>"));
    volet.ajouterLigne(QStringLiteral("---> 5\r"));
    volet.ajouterLigne(QStringLiteral("Erreur\n\r"));
    // Inside a text both \n\r and \r\n count as one line break, giving a, b and c with no empty
    // line between; at the end of a text such characters are dropped.
    volet.ajouterLigne(QStringLiteral("a\n\rb\r\nc"));
    QCOMPARE(volet.contenu(), QStringLiteral("<b>x</b>\n---> 5\nErreur\na\nb\nc"));
    QCOMPARE(volet.textCursor().position(), int(volet.contenu().size()));
    // An empty reply in an empty pane is its first line: the next is the second.
    volet.clear();
    volet.ajouterLigne(QString());
    volet.ajouterLigne(QStringLiteral("x"));
    QCOMPARE(volet.contenu(), QStringLiteral("\nx"));
    volet.clear();
    // Both lines are empty, so they are counted instead of read: a lone \r is one empty line, and
    // the empty text after it is a second one.
    volet.ajouterLigne(QStringLiteral("\r"));
    volet.ajouterLigne(QString());
    QCOMPARE(volet.blockCount(), 2);
    // vider() must also bring back the first-line state: y is then the whole content, with no line
    // break before it.
    volet.vider();
    volet.ajouterLigne(QStringLiteral("y"));
    QCOMPARE(volet.contenu(), QStringLiteral("y"));
}

void TstFenetre::voletBorne()
{
    Volet volet(false);
    for (int i = 0; i < Volet::k_lignesMax + 10; ++i)
        volet.ajouterLigne(QString::number(i));
    QCOMPARE(volet.blockCount(), Volet::k_lignesMax);
    QVERIFY(volet.contenu().endsWith(QString::number(Volet::k_lignesMax + 9)));
}

void TstFenetre::commandesActivesGardeLEtatPropre()
{
    TForm1 fenetre;
    auto *valider = fenetre.findChild<QWidget *>(QStringLiteral("valider"));
    auto *enter = fenetre.findChild<QWidget *>(QStringLiteral("enter"));
    auto *port = fenetre.findChild<QWidget *>(QStringLiteral("port"));
    QVERIFY(!valider->isEnabled());
    fenetre.commandes_actives(false);
    QVERIFY(!enter->isEnabled());
    QVERIFY(port->isEnabled());
    // isEnabled() is true only if a widget and its parents are enabled. valider, with Edit2 empty,
    // must keep its own disabled flag when the panels come back.
    fenetre.commandes_actives(true);
    QVERIFY(enter->isEnabled());
    QVERIFY(!valider->isEnabled()); // keeps its own state
}

void TstFenetre::entreePresseValider()
{
    const Temoin temoin;
    TForm1 fenetre;
    auto *Edit2 = fenetre.findChild<QLineEdit *>(QStringLiteral("Edit2"));
    auto *aff1 = fenetre.findChild<Volet *>(QStringLiteral("aff1"));
    auto *aff2 = fenetre.findChild<Volet *>(QStringLiteral("aff2"));
    QTest::keyClick(Edit2, Qt::Key_Return); // valider disabled: nothing
    QVERIFY(temoin.messages.isEmpty());
    Edit2->setText(QStringLiteral("x"));
    QTest::keyClick(aff1, Qt::Key_Return); // aff1 keeps Enter
    QVERIFY(temoin.messages.isEmpty());
    QTest::keyClick(aff2, Qt::Key_Return); // aff2 passes it on: valider validates the address
    QCOMPARE(temoin.textes(),
             QStringList{QStringLiteral("Aucune adresse d'instrument n'est définie")});
    QTest::keyClick(Edit2, Qt::Key_Return);
    QCOMPARE(temoin.messages.size(), 2);
    // Enter on another button presses that button.
    aff1->ajouterLigne(QStringLiteral("x"));
    // The line goes from the pane and the count of messages stays at 2, so valider was not pressed
    // as well.
    QTest::keyClick(fenetre.findChild<QPushButton *>(QStringLiteral("BitBtn1")), Qt::Key_Return);
    QVERIFY(aff1->contenu().isEmpty());
    QCOMPARE(temoin.messages.size(), 2);
}

void TstFenetre::pointFinal_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<QString>("affiche");
    // The rows agree with a comparison by character code: e (101) and 5 (53) lie after the full
    // stop (46) and get one, while ! (33) and ) (41) lie before it and get none.
    QTest::newRow("letter") << "No such file"
                            << "No such file.";
    QTest::newRow("full stop") << "Timeout."
                               << "Timeout.";
    QTest::newRow("digit") << "Error 5"
                           << "Error 5.";
    QTest::newRow("exclamation mark comes before") << "Stop!"
                                                   << "Stop!";
    QTest::newRow("parenthesis comes before") << "(x)"
                                              << "(x)";
    // An empty text has no last character to look at and must stay empty.
    QTest::newRow("empty") << ""
                           << "";
}

void TstFenetre::pointFinal()
{
    QFETCH(QString, texte);
    QFETCH(QString, affiche);
    QCOMPARE(plateforme::avecPointFinal(texte), affiche);
}

QTEST_MAIN(TstFenetre)
#include "tst_fenetre.moc"
