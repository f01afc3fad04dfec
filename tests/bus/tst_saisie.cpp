#include "banc.h"
#include "bus/saisie.h"
#include "ui/centrage.h"
#include "ui/plateforme.h"

#include <QApplication>
#include <QClipboard>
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
    void videEtCentreAChaqueFois();
    void videDonneUnMessage();
    void echapNeFaitRien();

private:
    // Shows the dialog; `pendant` runs inside it, then the dialog must be closed.
    int montrer(TForm2 &dialogue, std::function<void()> pendant);
};

int TstSaisie::montrer(TForm2 &dialogue, std::function<void()> pendant)
{
    QTimer::singleShot(0, &dialogue, [&dialogue, pendant] {
        QTRY_VERIFY(dialogue.isVisible());
        pendant();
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
    QTest::addColumn<QString>("valeur");
    QTest::newRow("12 then 3 refused") << "123" << false << ""
                                       << ""
                                       << "12";
    QTest::newRow("letters and blanks dropped") << "a 1-b" << false << ""
                                                << ""
                                                << "1";
    QTest::newRow("backspace works") << "12\b" << false << ""
                                     << ""
                                     << "1";
    QTest::newRow("letter over a full selection") << "12" << true << "x"
                                                  << ""
                                                  << "x";
    QTest::newRow("paste ab") << "" << false << ""
                              << "ab"
                              << "ab";
    QTest::newRow("paste 123") << "" << false << ""
                               << "123"
                               << "12";
}

void TstSaisie::saisie()
{
    QFETCH(QString, tape);
    QFETCH(bool, toutSelectionner);
    QFETCH(QString, ensuite);
    QFETCH(QString, colle);
    QFETCH(QString, valeur);
    const Temoin temoin;
    QWidget principale;
    TForm2 dialogue(&principale);
    dialogue.titre_saisie = QStringLiteral("Changer le timeout");
    dialogue.longueur_saisie = 2;
    dialogue.invite_saisie = QStringLiteral("Entrez la nouvelle valeur");
    montrer(dialogue, [&] {
        QLineEdit *champ = dialogue.champ();
        for (const QChar c : tape) {
            if (c == u'\b')
                QTest::keyClick(champ, Qt::Key_Backspace);
            else
                QTest::keyClicks(champ, QString(c));
        }
        if (toutSelectionner)
            champ->selectAll();
        QTest::keyClicks(champ, ensuite);
        if (!colle.isEmpty()) {
            QApplication::clipboard()->setText(colle);
            champ->paste();
        }
        QCOMPARE(champ->text(), valeur);
        QTest::keyClick(champ, Qt::Key_Return); // the default button
    });
    QCOMPARE(dialogue.valeur_saisie, valeur);
    QVERIFY(temoin.messages.isEmpty());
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
        QCOMPARE(dialogue.champ()->text(), QString());
        QCOMPARE(dialogue.windowTitle(), QStringLiteral("Adresse contrôleur"));
        QCOMPARE(dialogue.invite()->text(), QStringLiteral("Entrez la nouvelle adresse"));
        QCOMPARE(dialogue.champ()->maxLength(), 1);
        QTest::keyClicks(dialogue.champ(), QStringLiteral("5"));
        dialogue.AnnulerClick();
    });
    QVERIFY(dialogue.valeur_saisie.isEmpty()); // "Annuler" after typing 5
    principale.show();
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
        QVERIFY(!dialogue.close()); // no close box, and Alt+F4 closes nothing
        QVERIFY(dialogue.isVisible());
    });
}

QTEST_MAIN(TstSaisie)
#include "tst_saisie.moc"
