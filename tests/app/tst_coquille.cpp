/*
 * Drives the main form, the about box and the font chooser as a user would, and checks what they
 * show, where the focus goes and what reaches the board. A modal dialog would block a test, so the
 * tests answer it through an interceptor that returns the result code, or close it from a timer
 * that fires inside the dialog's own loop. The tests that exchange with a board start one with
 * demarrerCarte(), giving it the addresses and the reply delay they need.
 */
#include "app/apropos.h"
#include "app/fenetre.h"
#include "app/police.h"
#include "banc.h"
#include "instrument/commandes.h"
#include "link/fin.h"
#include "link/liaison.h"
#include "ui/centrage.h"
#include "ui/couleurs.h"
#include "ui/plateforme.h"
#include "ui/polices.h"
#include "ui/volet.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDialog>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// The shell: the about box, the panes' menus, the font chooser, the copy, quitting.
class TstCoquille : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs after each test and each data row. The interceptors capture locals of the test by
    // reference, so none may stay installed once that test has returned.
    void cleanup() { plateforme::setIntercepteurModal({}); }
    void aProposCentre();
    void aProposSuitLaFenetre();
    void aProposFermeture_data();
    void aProposFermeture();
    void menus();
    void policePartagee();
    void policeConfirmeeTelleQuelle();
    void policeAnnulee();
    void copie();
    void effacer();
    void quitterPendantUneAttente();
    void erreurDEcritureAffichee();
    void clicsRetenus_data();
    void clicsRetenus();
};

void TstCoquille::aProposCentre()
{
    QWidget principale;
    principale.setGeometry(100, 100, 580, 399);
    TAbout1 boite(&principale);
    // Centred on the window with halves rounded down: 100 + (580 - 321) / 2 = 229 and 100 + (399 -
    // 106) / 2 = 246.
    QCOMPARE(boite.pos(), QPoint(229, 246));
    QCOMPARE(boite.size(), QSize(321, 106));
    QVERIFY(boite.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(boite.titre()->text(), QStringLiteral("INTERFACE GPIB / USB"));
    QCOMPARE(couleurs::couleurTexte(boite.titre()), couleurs::jaune);
    QVERIFY(boite.titre()->font().bold() && boite.titre()->font().italic());
    QCOMPARE(boite.titre()->font().pointSize(), 14);
    QCOMPARE(boite.panneau()->geometry(), QRect(8, 9, 305, 89));
    QCOMPARE(boite.panneau()->palette().color(QPalette::Window), couleurs::bleuCiel);
    QCOMPARE(textesCoupes(&boite), QStringList());
}

void TstCoquille::aProposSuitLaFenetre()
{
    QWidget principale;
    principale.setGeometry(100, 100, 580, 399);
    TAbout1 boite(&principale);
    // Moved after the box was built, so a position worked out only in the constructor would be
    // wrong when the box opens.
    principale.move(-200, 300);
    // Queued now, but run only once executerModal() spins the event loop, when the box is already
    // placed.
    QTimer::singleShot(0, &boite, [&] {
        QCOMPARE(boite.pos(), centrerSur(principale.frameGeometry(), QSize(321, 106)));
        boite.reject();
    });
    plateforme::executerModal(boite);
}

void TstCoquille::aProposFermeture_data()
{
    // A row with a non-zero touche sends a key press; otherwise it presses bouton on the widget
    // named cible. ferme says whether the box must close.
    QTest::addColumn<int>("touche");
    QTest::addColumn<int>("modificateurs");
    QTest::addColumn<QString>("texte");
    QTest::addColumn<int>("bouton");
    QTest::addColumn<QString>("cible");
    QTest::addColumn<bool>("ferme");
    const int sans = Qt::NoModifier;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << sans << "\x1b" << 0 << "" << true;
    QTest::newRow("Enter") << int(Qt::Key_Return) << sans << "\r" << 0 << "" << true;
    QTest::newRow("a letter") << int(Qt::Key_A) << sans << "a" << 0 << "" << true;
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << sans << "\b" << 0 << "" << true;
    // Ctrl and Alt together type a character, as AltGr does, so the box closes; Alt alone with a
    // letter, further down, must leave it open.
    QTest::newRow("Ctrl+Alt+E, AltGr elsewhere")
        << int(Qt::Key_E) << int(Qt::ControlModifier | Qt::AltModifier) << "€" << 0 << "" << true;
    // Tab and Delete carry a text like the closing keys above, yet must not close the box: having
    // a text is not enough.
    QTest::newRow("Tab") << int(Qt::Key_Tab) << sans << "\t" << 0 << "" << false;
    QTest::newRow("Delete") << int(Qt::Key_Delete) << sans << "\x7f" << 0 << "" << false;
    QTest::newRow("Alt+letter") << int(Qt::Key_A) << int(Qt::AltModifier) << "a" << 0 << ""
                                << false;
    QTest::newRow("an arrow") << int(Qt::Key_Left) << sans << "" << 0 << "" << false;
    QTest::newRow("F1") << int(Qt::Key_F1) << sans << "" << 0 << "" << false;
    QTest::newRow("left press on the panel")
        << 0 << sans << "" << int(Qt::LeftButton) << "Panel1" << true;
    QTest::newRow("right press on the panel")
        << 0 << sans << "" << int(Qt::RightButton) << "Panel1" << true;
    QTest::newRow("press on the margin")
        << 0 << sans << "" << int(Qt::LeftButton) << "About1" << true;
    // The title is the one spot tested where a press leaves the box open.
    QTest::newRow("press on the title")
        << 0 << sans << "" << int(Qt::LeftButton) << "StaticText2" << false;
}

void TstCoquille::aProposFermeture()
{
    QFETCH(int, touche);
    QFETCH(int, modificateurs);
    QFETCH(QString, texte);
    QFETCH(int, bouton);
    QFETCH(QString, cible);
    QFETCH(bool, ferme);
    QWidget principale;
    TAbout1 boite(&principale);
    bool resteOuverte = false;
    QTimer::singleShot(0, &boite, [&] {
        if (touche) {
            QKeyEvent appui(QEvent::KeyPress, touche, Qt::KeyboardModifiers(modificateurs), texte);
            QApplication::sendEvent(&boite, &appui);
        } else {
            // findChild() searches only below the box, so the box itself has to be picked by hand.
            QWidget *w = cible == u"About1" ? &boite : boite.findChild<QWidget *>(cible);
            // The point is in the target's own coordinates. On the box, (2, 2) lies in the margin,
            // since the panel starts at (8, 9).
            QTest::mousePress(w, Qt::MouseButton(bouton), {}, QPoint(2, 2));
        }
        // Leaves time for a close that goes through the event loop before the visibility is read.
        QTest::qWait(20);
        resteOuverte = boite.isVisible();
        // Ends the modal loop in the rows where the box stayed open; without it executerModal()
        // would not return.
        boite.reject();
    });
    plateforme::executerModal(boite);
    QCOMPARE(!resteOuverte, ferme);
}

void TstCoquille::menus()
{
    TForm1 f;
    auto libelles = [](QMenu *m) {
        QStringList l;
        for (auto *a : m->actions())
            l << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return l;
    };
    auto *aff1 = f.findChild<Volet *>(QStringLiteral("aff1"));
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    QCOMPARE(libelles(f.menu(aff1)),
             (QStringList{"Police...", "-", "Copier le contenu de la fenêtre", "-", "A propos...",
                          "-", "Quitter"}));
    // The two menus differ in one label: here "A propos" has no dots.
    QCOMPARE(libelles(f.menu(aff2)),
             (QStringList{"Police...", "-", "Copier le contenu de la fenêtre", "-", "A propos", "-",
                          "Quitter"}));
    QCOMPARE(aff1->toolTip(), QStringLiteral(" Cliquer droit pour changer la police "));
}

void TstCoquille::policePartagee()
{
    TForm1 f;
    auto *aff1 = f.findChild<Volet *>(QStringLiteral("aff1"));
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    QFont depart;
    // Plays the user: notes the font the chooser opens with, picks another font and colour, then
    // confirms through the returned code.
    plateforme::setIntercepteurModal([&](QDialog &) {
        DialogPolice *d = f.FontDialog1();
        depart = d->choix()->currentFont();
        QFont arial(QStringLiteral("Arial"), 12);
        arial.setItalic(true);
        d->choix()->setCurrentFont(arial);
        d->choixCouleur()->setCurrentIndex(d->choixCouleur()->findText(QStringLiteral("Rouge")));
        return int(QDialog::Accepted);
    });
    f.changerPolice(aff1);
    QCOMPARE(depart.pointSize(), 8); // its own font, not the pane's
    QVERIFY(!depart.bold());
    // "MS Sans Serif" shown as the face it is drawn in, not the system's default.
    QCOMPARE(depart.family(), polices::faceReelle(polices::base()));
    // The font and the colour confirmed in the chooser have both reached the pane.
    QCOMPARE(aff1->font().pointSize(), 12);
    QVERIFY(aff1->font().italic());
    QCOMPARE(couleurs::couleurTexte(aff1), couleurs::rouge);
    // From the other pane, the chooser opens on what was last confirmed.
    plateforme::setIntercepteurModal([&](QDialog &) {
        depart = f.FontDialog1()->choix()->currentFont();
        return int(QDialog::Rejected);
    });
    f.changerPolice(aff2);
    QCOMPARE(depart.pointSize(), 12);
    QVERIFY(depart.italic());
    QCOMPARE(f.FontDialog1()->choixCouleur()->currentText(), QStringLiteral("Rouge"));
}

void TstCoquille::policeConfirmeeTelleQuelle()
{
    // Confirmed unchanged, the chooser's own font goes to the pane in the
    // face it was shown in.
    TForm1 f;
    auto *aff1 = f.findChild<Volet *>(QStringLiteral("aff1"));
    plateforme::setIntercepteurModal([](QDialog &) { return int(QDialog::Accepted); });
    f.changerPolice(aff1);
    // QFontInfo gives the face really used for drawing, whereas QFont::family() only repeats the
    // name asked for.
    QCOMPARE(QFontInfo(aff1->font()).family(), polices::faceReelle(polices::base()));
    QCOMPARE(aff1->font().pointSize(), 8);
    QVERIFY(!aff1->font().bold());
}

void TstCoquille::policeAnnulee()
{
    TForm1 f;
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    const QFont avant = aff2->font();
    plateforme::setIntercepteurModal([&](QDialog &) {
        // The choice is changed before the refusal, so the test would fail if the pane followed
        // the chooser without waiting for a confirmation.
        f.FontDialog1()->choix()->setCurrentFont(QFont(QStringLiteral("Arial"), 20));
        return int(QDialog::Rejected);
    });
    f.changerPolice(aff2);
    QCOMPARE(aff2->font(), avant);
    QCOMPARE(couleurs::couleurTexte(aff2), couleurs::noir);
}

void TstCoquille::copie()
{
    const Temoin temoin;
    const PortsDeTest ports({"/nonexistent/tty"});
    TForm1 f;
    auto *aff2 = f.findChild<Volet *>(QStringLiteral("aff2"));
    auto *Edit1 = f.findChild<QLineEdit *>(QStringLiteral("Edit1"));
    f.show();
    // Puts the focus outside the pane, so that the last check can tell whether the copy pulled it
    // there.
    Edit1->setFocus();
    aff2->ajouterLigne(QStringLiteral("Adresse(s) utilisée(s) sur le bus :"));
    // The trailing carriage return must not reach the clipboard, where the lines are joined by a
    // single line feed with none at the end.
    aff2->ajouterLigne(QStringLiteral("---> 0 (Contrôleur)\r"));
    f.copierContenu(aff2);
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("Adresse(s) utilisée(s) sur le bus :\n---> 0 (Contrôleur)"));
    // Whatever the copy does to the pane, it must leave no selection and the cursor at the end of
    // the text.
    QVERIFY(!aff2->textCursor().hasSelection());
    QCOMPARE(aff2->textCursor().position(), int(aff2->contenu().size()));
    QVERIFY(f.focusWidget() != aff2);
}

void TstCoquille::effacer()
{
    const Temoin temoin;
    const PortsDeTest ports({"/nonexistent/tty"});
    TForm1 f;
    f.show();
    auto *aff1 = f.findChild<Volet *>(QStringLiteral("aff1"));
    aff1->ajouterLigne(QStringLiteral("x"));
    // Clearing also has to give the focus to the emptied pane.
    f.BitBtn1Click();
    QVERIFY(aff1->contenu().isEmpty());
    QCOMPARE(f.focusWidget(), aff1);
}

void TstCoquille::quitterPendantUneAttente()
{
    Temoin temoin;
    ReglagesCarte lente = carteRapide({5});
    // The reply takes 8 s and the form waits up to 10 s, so an exchange that ignored the quit at
    // 100 ms would last about 8 s and miss the 5 s limit below.
    lente.retard_ms = 8000;
    auto carte = demarrerCarte(lente);
    TForm1 f;
    f.rs232().setNomPeripherique(carte->chemin());
    f.rs232().ouvrir();
    f.etat().presents[5] = true;
    f.etat().delai_ms = 10000;
    f.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QStringLiteral("5"));
    // Fires while enterClick() is still waiting, which works only because that wait lets events
    // through.
    QTimer::singleShot(100, &f, [&] { f.Quitter1Click(); });
    QElapsedTimer horloge;
    horloge.start();
    f.instrument().enterClick();
    // The wait ended once the end was asked, long before the reply would come.
    QVERIFY2(horloge.elapsed() < 5000, qPrintable(QString::number(horloge.elapsed())));
    QVERIFY(temoin.finDemandee());
    QVERIFY(f.Timer1()->isActive()); // the handler ran to its end
    // A dialog opened afterwards is never shown.
    QMessageBox boite;
    // Nobody is there to close this box: were it shown, the call would block the test.
    QCOMPARE(plateforme::executerModal(boite), int(QDialog::Rejected));
    QVERIFY(!boite.isVisible());
}

void TstCoquille::erreurDEcritureAffichee()
{
    // A write that fails in a click reaches the default error display, and
    // the rest of the handler is skipped: the poll stays stopped.
    Temoin temoin;
    // The port is never opened in this test, which is what makes the write fail.
    TForm1 f;
    f.etat().presents[5] = true;
    f.etat().adr_carte = 0;
    f.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QStringLiteral("5"));
    // Started by hand, so that finding it inactive at the end proves the click stopped it.
    f.Timer1()->start();
    // A real click, not a direct call to the handler, so the exception leaves through event
    // delivery, where the default display catches it.
    QTest::mouseClick(f.findChild<QPushButton *>(QStringLiteral("enter")), Qt::LeftButton);
    QCOMPARE(temoin.messages.size(), 1);
    QCOMPARE(temoin.messages.first().texte,
             QStringLiteral("Can't perform this operation on a closed port."));
    QCOMPARE(temoin.messages.first().icone, QMessageBox::Critical);
    QVERIFY(!f.Timer1()->isActive());
    // The exchange must be released even though the handler was left by an exception, or later
    // clicks would find it busy.
    QVERIFY(!f.echange().occupe());
}

void TstCoquille::clicsRetenus_data()
{
    // Each click: "button|Edit1|Edit2", the fields as they stand when it comes.
    QTest::addColumn<QStringList>("clics");
    QTest::addColumn<QByteArray>("recu");
    QTest::newRow("two clicks on one button, with different texts")
        << QStringList{"valider|05|PREMIER", "valider|05|SECOND"}
        << QByteArray("output(05,\"PREMIER\")\n\routput(05,\"SECOND\")\n\r");
    // The expected bytes end without a line end: only the output commands carry one here.
    QTest::newRow("one on each of two buttons, with different addresses")
        << QStringList{"valider|05|PREMIER", "local|07|"}
        << QByteArray("output(05,\"PREMIER\")\n\rlocal(07)");
}

void TstCoquille::clicsRetenus()
{
    // Clicks that come while another exchange waits all reach the board, in
    // order, each with the texts of its own click.
    QFETCH(QStringList, clics);
    QFETCH(QByteArray, recu);
    const Temoin temoin;
    auto carte = demarrerCarte(carteRapide({5, 7}));
    TForm1 f;
    f.rs232().setNomPeripherique(carte->chemin());
    f.rs232().ouvrir();
    f.etat().presents[5] = f.etat().presents[7] = true;
    auto *Edit1 = f.findChild<QLineEdit *>(QStringLiteral("Edit1"));
    auto *Edit2 = f.findChild<QLineEdit *>(QStringLiteral("Edit2"));
    {
        // Holds the exchange for the length of this block, so the clicks below have to queue. They
        // can go out once it is destroyed at the closing brace.
        const Echange::Jeton autre(f.echange());
        for (const QString &clic : clics) {
            // split() keeps empty parts, so "local|07|" still gives three fields and champs[2] is
            // an empty text.
            const QStringList champs = clic.split(u'|');
            Edit1->setText(champs[1]);
            Edit2->setText(champs[2]);
            f.findChild<QPushButton *>(champs[0])->click();
        }
        // The fields change after the last click. A queued click that read them only when it ran
        // would send 30 or PLUS TARD.
        Edit1->setText(QStringLiteral("30"));
        Edit2->setText(QStringLiteral("PLUS TARD"));
        QTest::qWait(20);
        // Checked while the exchange is still held: every click is waiting, and none was dropped
        // or merged with another.
        QCOMPARE(f.echange().enAttente(), std::size_t(clics.size()));
    }
    // The commands leave one after the other from the event loop, so the comparison is retried
    // until they have all arrived or the time runs out.
    QTRY_COMPARE(carte->recu(), recu);
    QVERIFY(temoin.messages.isEmpty());
}

// The class with Q_OBJECT is defined in this .cpp, so its .moc has to be included after it.
QTEST_MAIN(TstCoquille)
#include "tst_coquille.moc"
