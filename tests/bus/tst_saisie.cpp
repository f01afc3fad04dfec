/*
 * Runs the TForm2 value dialog modally and works it from inside, to check which characters reach
 * the field, what the Enter key does and what the caller gets back. A caller sets the title,
 * prompt and length before showing the dialog, then reads valeur_saisie once it has closed.
 * montrer does the showing and runs each test's steps while the dialog is open. The layout test
 * needs no modal run and only measures the texts.
 */
#include "banc.h"
#include "bus/saisie.h"
#include "ui/centrage.h"
#include "ui/plateforme.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

// The value entry dialog, run for real: modal, with keys typed into it.
class TstSaisie : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void saisie_data();
    void saisie();
    void textesEntiers();
    void videEtCentreAChaqueFois();
    void videDonneUnMessage();
    void echapNeFaitRien();

private:
    // Shows the dialog; `pendant` runs inside it, then the dialog must be closed.
    int montrer(TForm2 &dialogue, std::function<void()> pendant);
};

int TstSaisie::montrer(TForm2 &dialogue, std::function<void()> pendant)
{
    // executerModal blocks until the dialog closes, so the steps are queued first and run from the
    // dialog's own event loop.
    QTimer::singleShot(0, &dialogue, [&dialogue, pendant] {
        QTRY_VERIFY(dialogue.isVisible());
        pendant();
        // A check that fails inside pendant returns from pendant only, so the dialog is still
        // closed here. Left open, it would keep executerModal from returning.
        if (dialogue.isVisible())
            dialogue.AnnulerClick();
    });
    return plateforme::executerModal(dialogue);
}

void TstSaisie::saisie_data()
{
    QTest::addColumn<QString>("tape");
    QTest::addColumn<bool>("toutSelectionner");
    QTest::addColumn<QString>("ensuite");
    QTest::addColumn<QString>("colle");
    QTest::addColumn<QString>("compose"); // committed by an input method
    QTest::addColumn<QString>("champ");
    QTest::addColumn<QString>("entreeSur"); // where Enter is pressed
    QTest::addColumn<QString>("valeur");
    auto ligne = [](const char *nom, const char *tape, bool tout, const char *ensuite,
                    const char *colle, const QString &compose, const QString &champ,
                    const char *entreeSur, const char *valeur) {
        QTest::newRow(nom) << QString::fromUtf8(tape) << tout << QString::fromUtf8(ensuite)
                           << QString::fromUtf8(colle) << compose << champ
                           << QString::fromLatin1(entreeSur) << QString::fromUtf8(valeur);
    };
    // The field takes two characters, so the third key has no effect.
    ligne("12 then 3 refused", "123", false, "", "", "", "12", "Edit1", "12");
    // Typed characters other than digits are dropped one by one: of "a 1-b" only the 1 remains.
    ligne("letters and blanks dropped", "a 1-b", false, "", "", "", "1", "Edit1", "1");
    ligne("backspace works", "12\b", false, "", "", "", "1", "Edit1", "1");
    // With the whole text selected a typed letter does get in and replaces it. Callers therefore
    // can't rely on the value being a number.
    ligne("letter over a full selection", "12", true, "x", "", "", "x", "Edit1", "x");
    // A paste isn't filtered for digits, but the length still applies: "ab" goes in whole and
    // "123" is cut to "12".
    ligne("paste ab", "", false, "", "ab", "", "ab", "Edit1", "ab");
    ligne("paste 123", "", false, "", "123", "", "12", "Edit1", "12");
    ligne("a dead key's e-circumflex dropped", "1", false, "", "", QStringLiteral("ê"), "1",
          "Edit1", "1");
    ligne("a digit committed goes through", "1", false, "", "", QStringLiteral("2"), "12", "Edit1",
          "12");
    // Enter presses the focused button, and the default button from the field.
    ligne("Enter on valider", "7", false, "", "", "", "7", "valider", "7");
    // The field still shows 7, yet the caller gets an empty value, since cancelling discards what
    // was typed.
    ligne("Enter on Annuler cancels", "7", false, "", "", "", "7", "Annuler", "");
}

void TstSaisie::saisie()
{
    QFETCH(QString, tape);
    QFETCH(bool, toutSelectionner);
    QFETCH(QString, ensuite);
    QFETCH(QString, colle);
    QFETCH(QString, compose);
    QFETCH(QString, champ);
    QFETCH(QString, entreeSur);
    QFETCH(QString, valeur);
    const Temoin temoin;
    QWidget principale;
    TForm2 dialogue(&principale);
    dialogue.titre_saisie = QStringLiteral("Changer le timeout");
    dialogue.longueur_saisie = 2;
    dialogue.invite_saisie = QStringLiteral("Entrez la nouvelle valeur");
    dialogue.valeur_saisie = QStringLiteral("99"); // left by an earlier use
    const int resultat = montrer(dialogue, [&] {
        QLineEdit *Edit1 = dialogue.champ();
        for (const QChar c : tape) {
            // Backspace is sent as a key of its own, the other characters as typed text.
            if (c == u'\b')
                QTest::keyClick(Edit1, Qt::Key_Backspace);
            else
                QTest::keyClicks(Edit1, QString(c));
        }
        if (toutSelectionner)
            Edit1->selectAll();
        QTest::keyClicks(Edit1, ensuite);
        if (!colle.isEmpty()) {
            QApplication::clipboard()->setText(colle);
            Edit1->paste();
        }
        if (!compose.isEmpty()) {
            // Composed text, such as a letter made with a dead key, reaches the field as a commit
            // event and not as a key press, so it takes a path that keyClicks doesn't cover.
            QInputMethodEvent engagement;
            engagement.setCommitString(compose);
            QApplication::sendEvent(Edit1, &engagement);
        }
        QCOMPARE(Edit1->text(), champ);
        // Tab moves the focus until it is on the wanted button; for "Edit1" the loop doesn't run.
        // Coming back to the field means that no such button was met, and the check then stops
        // what would be an endless loop.
        while (dialogue.focusWidget()->objectName() != entreeSur) {
            QTest::keyClick(dialogue.focusWidget(), Qt::Key_Tab);
            QVERIFY(dialogue.focusWidget() != Edit1);
        }
        QTest::keyClick(dialogue.focusWidget(), Qt::Key_Return);
    });
    QCOMPARE(dialogue.valeur_saisie, valeur);
    // Within this table an empty value occurs only with Annuler. It is no general rule: validating
    // an empty field also gives an empty value, but with Accepted.
    QCOMPARE(resultat, int(valeur.isEmpty() ? QDialog::Rejected : QDialog::Accepted));
    QVERIFY(temoin.messages.isEmpty());
}

void TstSaisie::textesEntiers()
{
    // Every text shows whole in the face the dialog is drawn in, the
    // callers' prompts included.
    QWidget principale;
    TForm2 dialogue(&principale);
    QCOMPARE(textesCoupes(&dialogue), QStringList());
    // The prompts are set by the callers at run time, so they are measured here in addition to the
    // laid-out text.
    for (const char *invite : {"Entrez la nouvelle adresse", "Entrez la nouvelle valeur"}) {
        dialogue.invite()->setText(QString::fromUtf8(invite));
        QCOMPARE(textesCoupes(&dialogue), QStringList());
    }
}

void TstSaisie::videEtCentreAChaqueFois()
{
    const Temoin temoin;
    QWidget principale;
    principale.setGeometry(100, 100, 580, 399);
    TForm2 dialogue(&principale);
    QCOMPARE(dialogue.champ()->text(), QStringLiteral("0")); // as laid out
    dialogue.titre_saisie = QStringLiteral("Adresse contrôleur");
    dialogue.longueur_saisie = 1;
    dialogue.invite_saisie = QStringLiteral("Entrez la nouvelle adresse");
    montrer(dialogue, [&] {
        // Showing the dialog empties the field, so neither the laid-out "0" nor the 5 typed in the
        // first run is there to begin with.
        QCOMPARE(dialogue.champ()->text(), QString());
        QCOMPARE(dialogue.windowTitle(), QStringLiteral("Adresse contrôleur"));
        QCOMPARE(dialogue.invite()->text(), QStringLiteral("Entrez la nouvelle adresse"));
        QCOMPARE(dialogue.champ()->maxLength(), 1);
        QTest::keyClicks(dialogue.champ(), QStringLiteral("5"));
        dialogue.AnnulerClick();
    });
    QVERIFY(dialogue.valeur_saisie.isEmpty()); // "Annuler" after typing 5
    principale.show();
    // The main window moves between the two runs, so a position computed once and kept would fail
    // the check below.
    principale.move(300, 200);
    montrer(dialogue, [&] {
        QCOMPARE(dialogue.champ()->text(), QString());
        QCOMPARE(dialogue.pos(),
                 centrerSur(principale.frameGeometry(), dialogue.frameGeometry().size()));
    });
}

void TstSaisie::videDonneUnMessage()
{
    const Temoin temoin;
    QWidget principale;
    TForm2 dialogue(&principale);
    dialogue.valeur_saisie = QStringLiteral("12"); // left by an earlier use
    const int resultat = montrer(dialogue, [&] { dialogue.validerClick(); });
    // Validating an empty field closes the dialog with Accepted after the message. A caller has to
    // test valeur_saisie as well as the result.
    QCOMPARE(resultat, int(QDialog::Accepted));
    QVERIFY(dialogue.valeur_saisie.isEmpty());
    QCOMPARE(temoin.textes(), QStringList{QStringLiteral("Aucune valeur n'a été entrée")});
    QCOMPARE(temoin.bips(), 1);
}

void TstSaisie::echapNeFaitRien()
{
    const Temoin temoin;
    QWidget principale;
    TForm2 dialogue(&principale);
    montrer(dialogue, [&] {
        QTest::keyClick(dialogue.champ(), Qt::Key_Escape);
        QTest::qWait(20);
        QVERIFY(dialogue.isVisible());
        // A refused close leaves the dialog running; montrer then ends it through AnnulerClick,
        // which still works.
        QVERIFY(!dialogue.close()); // no close box, and Alt+F4 closes nothing
        QVERIFY(dialogue.isVisible());
    });
}

QTEST_MAIN(TstSaisie)
#include "tst_saisie.moc"
