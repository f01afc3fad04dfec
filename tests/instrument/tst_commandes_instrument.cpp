/*
 * Calls the left panel's button handlers directly and checks both ends of each one: the exact
 * bytes the emulated board received, and what the operator sees in the output pane, the colour of
 * the enter button and the message boxes. Most tests use a mute board, so the only replies are
 * those a test injects, and these must have reached the link before the click. The poll's timer
 * and the exchange guard are checked as well, since a command has to leave both in the right
 * state, even when it fails.
 */
#include "banc.h"
#include "instrument/commandes.h"
#include "link/echange.h"
#include "link/liaison.h"
#include "link/texte.h"
#include "ui/couleurs.h"
#include "ui/volet.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// The left panel, wired to a link on an emulated board.
struct Panneau : LiaisonOuverte
{
    explicit Panneau(ReglagesCarte reglages)
        : LiaisonOuverte(std::move(reglages))
    {
        etat.adr_carte = 0;
        etat.delai_ms = 300;
        etat.presents[5] = true;
        etat.presents[7] = true; // the scan saw 7, the board has nothing there now
        // The view holds raw pointers to the widgets, so these are declared before commandes:
        // members are destroyed in reverse order, and the commands go first.
        vue = {&fenetre, &Edit1, &Edit2, &valider, &enter, &aff1, &Timer1};
        commandes = std::make_unique<CommandesInstrument>(liaison, etat, echange, vue);
        couleurs::setCouleurTexte(&enter, couleurs::marron);
    }

    // Polls for up to 100 turns of 10 ms while events keep running, then returns whatever has
    // arrived. The result may be shorter or longer than asked, so it's the caller's comparison
    // that decides.
    QByteArray attendreRecu(int octets)
    {
        for (int i = 0; i < 100 && carte->recu().size() < octets; ++i)
            QTest::qWait(10);
        return carte->recu();
    }

    QLineEdit Edit1;
    QLineEdit Edit2;
    QPushButton valider;
    QPushButton enter;
    Volet aff1{true};
    VueInstrument vue;
    std::unique_ptr<CommandesInstrument> commandes;
};

// Address 5 is populated, yet the board stays silent: it still records what it receives, and a
// test can inject a reply of its own choosing.
ReglagesCarte muette()
{
    ReglagesCarte r = carteRapide({5});
    r.mode = ReglagesCarte::Mode::Muette;
    return r;
}

} // namespace

class TstCommandesInstrument : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void validerEtCouleurDEnter_data();
    void validerEtCouleurDEnter();
    void edit2ChangeActiveValider();
    void enterAfficheLaReponse_data();
    void enterAfficheLaReponse();
    void enterSansReponse();
    void status_data();
    void status();
    void ligneStatus_data();
    void ligneStatus();
    void localEtResetSansTerminateur();
    void refusNEcritRien();
    void echecDEcritureRemonte();
};

void TstCommandesInstrument::validerEtCouleurDEnter_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<QByteArray>("envoye");
    QTest::addColumn<bool>("vert");
    QTest::newRow("VAL?") << "VAL?" << QByteArray("output(05,\"VAL?\")\n\r") << true;
    QTest::newRow("?") << "?" << QByteArray("output(05,\"?\")\n\r") << false;
    QTest::newRow("??") << "??" << QByteArray("output(05,\"??\")\n\r") << false;
    // The colour follows the text as typed, not as sent: "?" and " ?" put the same bytes on the
    // line, but only the second turns the button green.
    QTest::newRow(" ? (leading blank)") << " ?" << QByteArray("output(05,\"?\")\n\r") << true;
    QTest::newRow("trimmed both ends")
        << "  abc  " << QByteArray("output(05,\"abc\")\n\r") << false;
    QTest::newRow("blanks give empty quotes")
        << "   " << QByteArray("output(05,\"\")\n\r") << false;
}

void TstCommandesInstrument::validerEtCouleurDEnter()
{
    QFETCH(QString, texte);
    QFETCH(QByteArray, envoye);
    QFETCH(bool, vert);
    Panneau p(muette());
    p.Edit1.setText(QStringLiteral("05"));
    p.Edit2.setText(texte);
    p.commandes->validerClick();
    QCOMPARE(p.attendreRecu(envoye.size()), envoye);
    QCOMPARE(couleurs::couleurTexte(&p.enter), vert ? couleurs::vert : couleurs::marron);
    QCOMPARE(p.Edit2.text(), texte);
    QVERIFY(p.aff1.contenu().isEmpty());
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesInstrument::edit2ChangeActiveValider()
{
    Panneau p(muette());
    QObject::connect(&p.Edit2, &QLineEdit::textChanged, p.commandes.get(),
                     &CommandesInstrument::Edit2Change);
    // A single blank counts as text and enables the button; only an empty field disables it.
    p.Edit2.setText(QStringLiteral(" "));
    QVERIFY(p.valider.isEnabled());
    p.Edit2.clear();
    QVERIFY(!p.valider.isEnabled());
}

void TstCommandesInstrument::enterAfficheLaReponse_data()
{
    QTest::addColumn<QString>("adresse");
    QTest::addColumn<QByteArray>("injecte");
    QTest::addColumn<QString>("ligne");
    QTest::newRow("instrument answers") << "05" << QByteArray() << "+1.234567E+00";
    // Address 7 is marked present in the panel's state, but the board only has 5, so it replies
    // Err4.
    QTest::newRow("Err4 shown as time-out") << "07" << QByteArray() << "Délai dépassé...";
    QTest::newRow("reply already waiting") << "05" << QByteArray("  late  \r\n") << "late";
}

void TstCommandesInstrument::enterAfficheLaReponse()
{
    QFETCH(QString, adresse);
    QFETCH(QByteArray, injecte);
    QFETCH(QString, ligne);
    ReglagesCarte reglages = carteRapide({5});
    // The 1000 ms delay exceeds the 300 ms time-out, so "late" can only come from the injected
    // bytes.
    if (!injecte.isEmpty())
        reglages.retard_ms = 1000; // the board's own answer would come much later
    Panneau p(reglages);
    if (!injecte.isEmpty()) {
        p.carte->injecter(injecte);
        // Clicking before the injected bytes reach the link would be a race. Looking at the reply
        // here doesn't consume it, as enterClick still finds it.
        QTRY_VERIFY(!p.liaison.lireReponse().isEmpty());
    }
    couleurs::setCouleurTexte(&p.enter, couleurs::vert);
    p.Edit1.setText(adresse);
    p.commandes->enterClick();
    QCOMPARE(p.aff1.contenu(), ligne);
    QCOMPARE(couleurs::couleurTexte(&p.enter), couleurs::marron);
    // The click must have consumed the reply, or the next command would take it for its own.
    QVERIFY(p.liaison.lireReponse().isEmpty());
    QVERIFY(p.Timer1.isActive());
    const QByteArray commande = "enter(" + adresse.toLatin1() + ")\n\r";
    QVERIFY(p.attendreRecu(int(commande.size())).startsWith(commande));
}

void TstCommandesInstrument::enterSansReponse()
{
    Panneau p(muette());
    p.Edit1.setText(QStringLiteral("5"));
    QElapsedTimer horloge;
    horloge.start();
    p.commandes->enterClick();
    QVERIFY(horloge.elapsed() >= 300); // waited delai_ms
    // Silence leaves the pane empty and opens no message box, unlike Err4, which gets a line of
    // its own.
    QVERIFY(p.aff1.contenu().isEmpty());
    QVERIFY(p.temoin.messages.isEmpty());
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesInstrument::status_data()
{
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<QString>("ligne");
    // Each hexadecimal digit becomes four bits: 4 gives 0100 and 1 gives 0001.
    QTest::newRow("$41") << QByteArray("$41\r\n") << "41h     (01000001b)";
    QTest::newRow("$0") << QByteArray("$0\r\n") << "0h     (0000b)";
    QTest::newRow("$ alone") << QByteArray("$\r\n") << "h     (b)";
    QTest::newRow("no $") << QByteArray("41\r\n") << "41";
}

void TstCommandesInstrument::status()
{
    QFETCH(QByteArray, reponse);
    QFETCH(QString, ligne);
    Panneau p(muette());
    p.carte->injecter(reponse);
    QTRY_VERIFY(!p.liaison.lireReponse().isEmpty());
    p.Edit1.setText(QStringLiteral("05"));
    p.commandes->statusClick();
    QCOMPARE(p.aff1.contenu(), ligne);
    // The two commands total 23 bytes. Asking for 30 makes the wait run its full length, so any
    // surplus bytes would show up in the comparison.
    QCOMPARE(p.attendreRecu(30), QByteArray("status(05)\n\renter(05)\n\r"));
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesInstrument::ligneStatus_data()
{
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<QByteArray>("ligne");
    // Only the first $ is removed; the second stays in the text but yields no bits.
    QTest::newRow("$$41") << QByteArray("$$41") << QByteArray("$41h     (01000001b)");
    QTest::newRow("$4 1") << QByteArray("$4 1") << QByteArray("4 1h     (01000001b)");
    QTest::newRow("$G") << QByteArray("$G") << QByteArray("Gh     (b)");
    QTest::newRow("time-out text unchanged") << versOctets(QStringLiteral("Délai dépassé..."))
                                             << versOctets(QStringLiteral("Délai dépassé..."));
}

void TstCommandesInstrument::ligneStatus()
{
    QFETCH(QByteArray, reponse);
    QFETCH(QByteArray, ligne);
    QCOMPARE(CommandesInstrument::ligneStatus(reponse), ligne);
}

void TstCommandesInstrument::localEtResetSansTerminateur()
{
    Panneau p(muette());
    p.Edit1.setText(QStringLiteral("05"));
    // The timer is stopped beforehand so that the last check can show neither command starts it.
    p.Timer1.stop();
    p.commandes->localClick();
    QCOMPARE(p.attendreRecu(9), QByteArray("local(05)"));
    p.commandes->ResetClick();
    // The record accumulates: 9 bytes of local, then 9 of reset, with no line end after either.
    QCOMPARE(p.attendreRecu(18), QByteArray("local(05)reset(05)"));
    QCOMPARE(p.aff1.contenu(), QStringLiteral("Local Ok\nReset Ok"));
    QVERIFY(!p.Timer1.isActive()); // left as it was
}

void TstCommandesInstrument::refusNEcritRien()
{
    Panneau p(muette());
    couleurs::setCouleurTexte(&p.enter, couleurs::vert);
    p.Timer1.start();
    // Edit1 is still empty, so each of the four clicks must be refused with one message and one
    // beep.
    p.commandes->enterClick();
    p.commandes->statusClick();
    p.commandes->localClick();
    p.Edit2.setText(QStringLiteral("x"));
    p.commandes->validerClick();
    QCOMPARE(p.temoin.textes(),
             QStringList(4, QStringLiteral("Aucune adresse d'instrument n'est définie")));
    QCOMPARE(p.temoin.bips(), 4);
    QCOMPARE(couleurs::couleurTexte(&p.enter), couleurs::marron);
    // Gives any byte written by mistake time to reach the board; checking at once could pass too
    // early.
    QTest::qWait(50);
    QVERIFY(p.carte->recu().isEmpty());
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesInstrument::echecDEcritureRemonte()
{
    Panneau p(muette());
    p.liaison.fermer();
    p.Edit1.setText(QStringLiteral("05"));
    p.Timer1.start();
    QVERIFY_THROWS_EXCEPTION(ErreurLiaison, p.commandes->enterClick());
    // The timer was running before the click, so the failed command stopped it and did not restart
    // it.
    QVERIFY(!p.Timer1.isActive());
    // The guard must be released even when the exception leaves the handler.
    QVERIFY(!p.echange.occupe());
    QVERIFY_THROWS_EXCEPTION(ErreurLiaison, p.commandes->localClick());
    QVERIFY(p.aff1.contenu().isEmpty());
}

QTEST_MAIN(TstCommandesInstrument)
#include "tst_commandes_instrument.moc"
