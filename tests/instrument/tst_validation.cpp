/*
 * Checks how a typed instrument address is judged, how each refusal is worded, and what the entry
 * field lets in. The judgement rows give examinerAdresse a text and a board state built from the
 * row, then compare the verdict's three parts. The filter rows send key or input method events
 * straight to a real QLineEdit and compare the text left in it. The filter and paste tests share
 * the application clipboard, so each sets the content it needs before it acts.
 */
#include "instrument/validation.h"
#include "ui/filtre.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>

// The instrument address: its key filter, and its judgement.
class TstValidation : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void verdict_data();
    void verdict();
    void messageAbsence();
    void filtre_data();
    void filtre();
    void collerNestPasFiltre();
};

// The numero column holds what the text counts as even when the address is refused: "31" gives 31
// beside TropGrande, and "07" gives 7 beside Absente.
void TstValidation::verdict_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<int>("carte");
    QTest::addColumn<QList<int>>("trouvees");
    QTest::addColumn<int>("refus");
    QTest::addColumn<int>("numero");
    QTest::addColumn<QString>("adresse");
    // 0 is listed as found so that text counting as 0 can be accepted; the row that needs nothing
    // at 0 brings its own list.
    const QList<int> bus{0, 5, 30};
    using V = VerdictAdresse;
    QTest::newRow("empty") << "" << 3 << bus << int(V::Vide) << 0 << "";
    // Blanks count as no address at all: although an instrument is found at 0, the verdict is Vide
    // and not Aucun.
    QTest::newRow("blanks only") << "  " << 3 << bus << int(V::Vide) << 0 << "";
    QTest::newRow("05 found") << "05" << 3 << bus << int(V::Aucun) << 5 << "05";
    QTest::newRow("07 absent") << "07" << 3 << bus << int(V::Absente) << 7 << "07";
    // The board is recognised by number and not by spelling, so "0" and "00" are both refused,
    // each keeping its own text in adresse.
    QTest::newRow("board at 0, field 0") << "0" << 0 << bus << int(V::Carte) << 0 << "0";
    QTest::newRow("board at 0, field 00") << "00" << 0 << bus << int(V::Carte) << 0 << "00";
    // 31 is the first number refused as too large; 30, two rows down, is still accepted when
    // found.
    QTest::newRow("31") << "31" << 3 << bus << int(V::TropGrande) << 31 << "31";
    QTest::newRow("99") << "99" << 3 << bus << int(V::TropGrande) << 99 << "99";
    QTest::newRow("30 found") << "30" << 3 << bus << int(V::Aucun) << 30 << "30";
    // Text that is no number is not refused for that. It counts as 0 and is then judged like
    // address 0: accepted if found, refused if the board is there, absent otherwise.
    QTest::newRow("1a counts as 0, found") << "1a" << 3 << bus << int(V::Aucun) << 0 << "1a";
    QTest::newRow("1a with board at 0") << "1a" << 0 << bus << int(V::Carte) << 0 << "1a";
    QTest::newRow("1a, nothing at 0") << "1a" << 3 << QList<int>{5} << int(V::Absente) << 0 << "1a";
    // The number does not come from the trimmed adresse: "1 " gives 0 beside "1", while a leading
    // blank is ignored and " 5" gives 5.
    QTest::newRow("trailing blank counts as 0") << "1 " << 3 << bus << int(V::Aucun) << 0 << "1";
    QTest::newRow("pasted leading blank") << " 5" << 3 << bus << int(V::Aucun) << 5 << "5";
    // A negative number keeps its sign and is judged absent, so it must never serve as an index
    // into presents.
    QTest::newRow("pasted negative is absent") << "-5" << 3 << bus << int(V::Absente) << -5 << "-5";
    // A leading $ marks hexadecimal. Only 1 is found here, so the row would fail if "$1" counted
    // as 0.
    QTest::newRow("hexadecimal") << "$1" << 3 << QList<int>{1} << int(V::Aucun) << 1 << "$1";
}

void TstValidation::verdict()
{
    QFETCH(QString, texte);
    QFETCH(int, carte);
    QFETCH(QList<int>, trouvees);
    QFETCH(int, refus);
    QFETCH(int, numero);
    QFETCH(QString, adresse);
    EtatCarte etat;
    etat.adr_carte = carte;
    // presents is indexed by address, so a row's list may hold only valid, non-negative addresses.
    for (const int n : trouvees)
        etat.presents[static_cast<std::size_t>(n)] = true;
    const VerdictAdresse v = examinerAdresse(texte, etat);
    // The refusal is compared as an int because the table stores it so, which spares the enum a
    // metatype.
    QCOMPARE(int(v.refus), refus);
    QCOMPARE(v.numero, numero);
    QCOMPARE(v.adresse, adresse);
}

void TstValidation::messageAbsence()
{
    // Filled by hand, without examinerAdresse: the wording depends on refus, and on numero for an
    // absent instrument.
    VerdictAdresse v;
    v.refus = VerdictAdresse::Absente;
    v.numero = 7;
    QCOMPARE(messageDeRefus(v),
             QStringLiteral("Il n'y a pas d'instrument à l'adresse 7. Si des appareils \n\r"
                            "ont été branchés ou allumés depuis le lancement du programme, \n\r"
                            "lancez une recherche d'adresses."));
    v.numero = -5;
    QVERIFY(
        messageDeRefus(v).startsWith(QStringLiteral("Il n'y a pas d'instrument à l'adresse -5. ")));
    // numero is still -5 from above, and the three messages below must not show it.
    v.refus = VerdictAdresse::Carte;
    QCOMPARE(messageDeRefus(v),
             QStringLiteral("L'adresse sélectionnée est celle de la carte GPIB !"));
    v.refus = VerdictAdresse::TropGrande;
    QCOMPARE(messageDeRefus(v), QStringLiteral("L'adresse d'instrument ne peut pas dépasser 30"));
    v.refus = VerdictAdresse::Vide;
    QCOMPARE(messageDeRefus(v), QStringLiteral("Aucune adresse d'instrument n'est définie"));
}

void TstValidation::filtre_data()
{
    QTest::addColumn<QString>("avant");
    QTest::addColumn<bool>("toutSelectionne");
    QTest::addColumn<int>("touche");
    QTest::addColumn<int>("modificateurs");
    QTest::addColumn<QString>("texteTouche");
    QTest::addColumn<QString>("apres");
    // Modifiers travel as plain ints in the table; filtre() turns them back into
    // Qt::KeyboardModifiers.
    const int sans = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    QTest::newRow("digit at 0") << "" << false << int(Qt::Key_1) << sans << "1"
                                << "1";
    QTest::newRow("letter at 0") << "" << false << int(Qt::Key_A) << sans << "a"
                                 << "";
    QTest::newRow("letter at 1") << "1" << false << int(Qt::Key_A) << sans << "a"
                                 << "1";
    QTest::newRow("space at 1") << "1" << false << int(Qt::Key_Space) << sans << " "
                                << "1";
    QTest::newRow("second digit") << "1" << false << int(Qt::Key_2) << sans << "2"
                                  << "12";
    // A digit is acceptable to the filter, so it is the field's maximum length of 2 that stops
    // this one.
    QTest::newRow("third digit refused by the limit")
        << "12" << false << int(Qt::Key_3) << sans << "3"
        << "12";
    // With "12" in the field the filter lets a letter through, and it replaces the selection. The
    // same letter is dropped when the field holds nothing or "1".
    QTest::newRow("letter over a selection at 2") << "12" << true << int(Qt::Key_A) << sans << "a"
                                                  << "a";
    // Backspace is no digit but must still work with one character in the field, where letters are
    // dropped.
    QTest::newRow("backspace at 1") << "1" << false << int(Qt::Key_Backspace) << sans << ""
                                    << "";
    QTest::newRow("backspace at 2") << "12" << false << int(Qt::Key_Backspace) << sans << ""
                                    << "1";
    // The clipboard holds "9", a digit, so it is the shortcut itself that is dropped and not what
    // it would paste.
    QTest::newRow("paste shortcut at 0 dropped") << "" << false << int(Qt::Key_V) << ctrl << ""
                                                 << "";
    QTest::newRow("paste shortcut at 2 works") << "12" << true << int(Qt::Key_V) << ctrl << ""
                                               << "9";
    // Everything is selected, so a cut that got through would empty the field; "1" must remain.
    QTest::newRow("cut shortcut at 1 dropped") << "1" << true << int(Qt::Key_X) << ctrl << ""
                                               << "1";
    QTest::newRow("cut shortcut at 2 works") << "12" << true << int(Qt::Key_X) << ctrl << ""
                                             << "";
    // No key: the text is committed by an input method (a dead key, ibus).
    QTest::newRow("e-circumflex composed at 0") << "" << false << 0 << sans << "ê"
                                                << "";
    QTest::newRow("e-circumflex composed at 1") << "1" << false << 0 << sans << "ê"
                                                << "1";
    QTest::newRow("digit committed at 1") << "1" << false << 0 << sans << "2"
                                          << "12";
    // Committed text is filtered character by character: from "1a" the digit is kept and the
    // letter removed, rather than the whole commit being refused.
    QTest::newRow("1a committed at 0 keeps the digit") << "" << false << 0 << sans << "1a"
                                                       << "1";
    QTest::newRow("e-circumflex over a selection at 2") << "12" << true << 0 << sans << "ê"
                                                        << "ê";
}

void TstValidation::filtre()
{
    QFETCH(QString, avant);
    QFETCH(bool, toutSelectionne);
    QFETCH(int, touche);
    QFETCH(int, modificateurs);
    QFETCH(QString, texteTouche);
    QFETCH(QString, apres);
    // Set again for each row, because the cut that works leaves "12" on the clipboard and the
    // paste rows count on "9".
    QApplication::clipboard()->setText(QStringLiteral("9"));
    QLineEdit champ;
    champ.setMaxLength(2);
    new FiltreChiffres(&champ, [] { return 2; });
    // setText makes no key event, so the starting text goes in unfiltered even with the filter
    // already in place.
    champ.setText(avant);
    // Selecting must follow setText, which drops any selection.
    if (toutSelectionne)
        champ.selectAll();
    // sendEvent delivers before it returns, so the text can be compared at once, without showing
    // the field or giving it focus.
    if (touche) {
        QKeyEvent appui(QEvent::KeyPress, touche, Qt::KeyboardModifiers(modificateurs),
                        texteTouche);
        QApplication::sendEvent(&champ, &appui);
    } else {
        // An input method commits its text with no key press, so a filter watching keys alone
        // would miss it.
        QInputMethodEvent engagement;
        engagement.setCommitString(texteTouche);
        QApplication::sendEvent(&champ, &engagement);
    }
    QCOMPARE(champ.text(), apres);
}

void TstValidation::collerNestPasFiltre()
{
    // The context menu's paste is no typed key: not filtered, the limit holds.
    QLineEdit champ;
    champ.setMaxLength(2);
    new FiltreChiffres(&champ, [] { return 2; });
    QApplication::clipboard()->setText(QStringLiteral("ab"));
    // Calling paste() directly sends no key event, and so both letters enter an empty field where
    // a typed one would be dropped.
    champ.paste();
    QCOMPARE(champ.text(), QStringLiteral("ab"));
    // The field is full with "ab"; without this the next paste would find no room under the limit
    // of 2.
    champ.clear();
    QApplication::clipboard()->setText(QStringLiteral("123"));
    champ.paste();
    QCOMPARE(champ.text(), QStringLiteral("12"));
}

// QLineEdit and the clipboard need a QApplication, which this macro creates.
QTEST_MAIN(TstValidation)
#include "tst_validation.moc"
