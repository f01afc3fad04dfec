/*
 * Drives the panel's commands against an emulated board and checks what is written to the link,
 * what is displayed and what the shared state keeps. Tests that need exact reply bytes use a mute
 * board and inject the reply 30 ms after the call starts; the others let the board answer by
 * itself, with a 300 ms delay where two commands must overlap. Commands that ask for a value go
 * through the TForm2 dialog, which an interceptor answers in place of the operator. Several tests
 * end by checking that no reply is left in the link and that the poll timer runs.
 */
#include "banc_bus.h"
#include "ui/couleurs.h"

#include <QElapsedTimer>

// Each test builds its own PanneauBus, so the lamp, address and time-out of one case never reach
// the next. The modal interceptor is global, and the panel's destructor clears it.
class TstCommandesBus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void srq_data();
    void srq();
    void srqSansReponse();
    void srqLiaisonPerdue();
    void configSansCR();
    void changerAdresse_data();
    void changerAdresse();
    void changerTimeout_data();
    void changerTimeout();
    void valeurNonNumeriqueAcceptee();
    void dialogueAnnule();
    void relais_data();
    void relais();
    void relaisSansReponse();
    void ifcEtDcl();
    void relaisPendantUnSrqLent();
    void tickPendantUnRelais();
};

void TstCommandesBus::srq_data()
{
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<QColor>("lampe");
    QTest::addColumn<QColor>("legende");
    const QColor rouge = couleurs::rouge, gris = couleurs::grisMoyen;
    const QColor vert = couleurs::vert, marron = couleurs::marron, bleu = couleurs::bleu;
    // The lamp starts blue here so that "no change" shows.
    QTest::newRow("1") << QByteArray("1") << rouge << vert;
    // Blanks and line ends around the digit must not matter: " 1\r\n" gives the same colours as a
    // bare "1".
    QTest::newRow("blank 1 with line ends") << QByteArray(" 1\r\n") << rouge << vert;
    QTest::newRow("0") << QByteArray("0\r\n") << gris << marron;
    // Only 1 and 0 move the lamp. An error, another number or an empty line must leave both
    // colours as they were.
    QTest::newRow("Err4 changes nothing") << QByteArray("Err4\r\n") << bleu << bleu;
    QTest::newRow("2 changes nothing") << QByteArray("2\r\n") << bleu << bleu;
    QTest::newRow("empty line changes nothing") << QByteArray("\r\n") << bleu << bleu;
}

void TstCommandesBus::srq()
{
    QFETCH(QByteArray, reponse);
    QFETCH(QColor, lampe);
    QFETCH(QColor, legende);
    PanneauBus p(carteMuette());
    p.led.setCouleur(couleurs::bleu);
    couleurs::setCouleurTexte(&p.status, couleurs::bleu);
    // Timer1Timer returns only once the reply has come or the wait is over, so the reply has to be
    // scheduled before the call and arrives during the wait.
    p.injecterApres(30, reponse);
    p.commandes->Timer1Timer();
    QCOMPARE(p.led.couleur(), lampe);
    QCOMPARE(couleurs::couleurTexte(&p.status), legende);
    QVERIFY(p.liaison.lireReponse().isEmpty());
    // The board may receive the bytes a little after the call returns, hence the retry. Commands
    // end with LF then CR, in that order.
    QTRY_COMPARE(p.carte->recu(), QByteArray("SRQ?\n\r"));
}

void TstCommandesBus::srqSansReponse()
{
    PanneauBus p(carteMuette());
    p.led.setCouleur(couleurs::rouge);
    QElapsedTimer horloge;
    horloge.start();
    p.commandes->Timer1Timer();
    // With no reply the poll waits its full two seconds, then gives up quietly: the lamp keeps its
    // colour and no message appears, as a box on each tick would block the operator.
    QVERIFY(horloge.elapsed() >= 2000);
    QCOMPARE(p.led.couleur(), couleurs::rouge);
    QVERIFY(p.temoin.messages.isEmpty());
}

void TstCommandesBus::srqLiaisonPerdue()
{
    PanneauBus p(carteRapide());
    p.Timer1.start();
    p.carte->debrancher();
    // The link notices the unplugging only through the event loop, so the test waits for it to
    // close before the tick.
    QTRY_VERIFY(!p.liaison.estOuvert());
    p.commandes->Timer1Timer();
    QCOMPARE(p.temoin.textes(), QStringList{CommandesBus::k_liaisonPerdue});
    QCOMPARE(p.aff_port.text(), QStringLiteral("La communication avec la carte a été perdue"));
    QCOMPARE(p.temoin.bips(), 1);
    // The timer must stop, or each later tick would report the same loss again.
    QVERIFY(!p.Timer1.isActive());
    QVERIFY(p.temoin.finDemandee());
}

void TstCommandesBus::configSansCR()
{
    PanneauBus p(carteMuette());
    p.Timer1.start();
    // The reply mixes CR and LF in several orders. Without its CRs it reads "\nLigne 1\nLigne
    // 2\n", and the breaks at both ends must not show as blank lines either.
    p.injecterApres(30, "\r\nLigne 1\n\r\rLigne 2\r\n");
    p.commandes->configClick();
    QCOMPARE(p.aff2.contenu(), QStringLiteral("Ligne 1\nLigne 2"));
    QTRY_COMPARE(p.carte->recu(), QByteArray("config\n\r"));
    QVERIFY(p.liaison.lireReponse().isEmpty());
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesBus::changerAdresse_data()
{
    QTest::addColumn<QString>("valeur");
    QTest::addColumn<QString>("ligne");
    QTest::addColumn<QString>("ad");
    QTest::addColumn<int>("adresse");
    QTest::addColumn<int>("messages");
    // The display line shows the number, 7, while the caption keeps the text as typed, "07".
    QTest::newRow("07 accepted") << "07"
                                 << "Adresse = 7"
                                 << "Adresse: 07" << 7 << 1;
    // On a refusal the caption and the stored address stay as they were, and the advice to replug
    // the board is not given.
    QTest::newRow("45 refused with Err6") << "45"
                                          << "Erreur d'adresse contrôleur"
                                          << "Adresse: 0" << 0 << 0;
}

void TstCommandesBus::changerAdresse()
{
    QFETCH(QString, valeur);
    QFETCH(QString, ligne);
    QFETCH(QString, ad);
    QFETCH(int, adresse);
    QFETCH(int, messages);
    PanneauBus p(carteRapide());
    p.repondre(valeur);
    p.commandes->BitBtn4Click();
    // The typed text goes out unchanged, so 07 is sent as controller(07). No retry is needed,
    // because the board's reply has been read by now and the command must have arrived first.
    QCOMPARE(p.carte->recu(), "controller(" + valeur.toLatin1() + ")\n\r");
    QCOMPARE(p.aff2.contenu(), ligne);
    QCOMPARE(p.ad.text(), ad);
    QCOMPARE(p.etat.adr_carte, adresse);
    QCOMPARE(p.temoin.messages.size(), messages);
    if (messages) {
        QCOMPARE(
            p.temoin.textes().first(),
            QStringLiteral(
                "Si la communication avec les appareils ne fonctionne pas, quittez le "
                "\n\rprogramme, débranchez et rebranchez la carte, et relancez le programme."));
        QCOMPARE(p.temoin.bips(), 1);
    }
    QVERIFY(p.liaison.lireReponse().isEmpty());
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesBus::changerTimeout_data()
{
    QTest::addColumn<QString>("valeur");
    QTest::addColumn<QString>("ligne");
    QTest::addColumn<QString>("tim");
    QTest::addColumn<quint32>("delai");
    // The value is entered in seconds and stored in milliseconds, 10 giving 10000. A rewritten
    // caption has no space after the colon, unlike the initial one, so the two rows also tell a
    // new caption from an untouched one.
    QTest::newRow("10 accepted") << "10"
                                 << "Timeout = 10 S"
                                 << "Délai de réponse:10 S" << 10000U;
    QTest::newRow("75 refused with Err5") << "75"
                                          << "La valeur doit être entre comprise 1 et 60"
                                          << "Délai de réponse: 15 S" << 15000U;
}

void TstCommandesBus::changerTimeout()
{
    QFETCH(QString, valeur);
    QFETCH(QString, ligne);
    QFETCH(QString, tim);
    QFETCH(quint32, delai);
    PanneauBus p(carteRapide());
    p.repondre(valeur);
    p.commandes->BitBtn5Click();
    QCOMPARE(p.carte->recu(), "timeout(" + valeur.toLatin1() + ")\n\r");
    QCOMPARE(p.aff2.contenu(), ligne);
    QCOMPARE(p.tim.text(), tim);
    QCOMPARE(p.etat.delai_ms, delai);
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesBus::valeurNonNumeriqueAcceptee()
{
    // A pasted "ab" that the board takes: the caption shows what the board
    // took, then the error; the tool keeps the address it knows, empties the
    // reply and polls again.
    ReglagesCarte echo;
    // The board must accept a value that is no number, which is what lets the test reach the
    // conversion that follows the acceptance.
    echo.mode = ReglagesCarte::Mode::Echo;
    PanneauBus p(echo);
    p.repondre(QStringLiteral("ab"));
    p.commandes->BitBtn4Click();
    QCOMPARE(p.temoin.messages.size(), 1);
    QCOMPARE(p.temoin.messages.first().icone, QMessageBox::Critical);
    QCOMPARE(p.temoin.textes().first(), QStringLiteral("'ab' is not a valid integer value."));
    QCOMPARE(p.ad.text(), QStringLiteral("Adresse: ab"));
    QCOMPARE(p.etat.adr_carte, 0);
    QVERIFY(p.liaison.lireReponse().isEmpty());
    QVERIFY(p.Timer1.isActive());

    // "-5" is an integer: the message tells why the wait is kept, and the
    // caption shows that wait.
    p.repondre(QStringLiteral("-5"));
    p.commandes->BitBtn5Click();
    QCOMPARE(p.tim.text(), QStringLiteral("Délai de réponse:15 S"));
    // The message about "ab" is still first in the list, so this one is at index 1. value() gives
    // an empty string if it is missing, and the comparison then fails without an out-of-range
    // access.
    QCOMPARE(p.temoin.textes().value(1),
             QStringLiteral("La carte a accepté « -5 », mais un délai négatif n'a pas de sens : "
                            "l'attente des réponses reste de 15 s."));
    QCOMPARE(p.etat.delai_ms, 15000U);
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesBus::dialogueAnnule()
{
    PanneauBus p(carteRapide());
    // This interceptor cancels both dialogs below, until repondre replaces it with one that
    // validates.
    plateforme::setIntercepteurModal([](QDialog &d) {
        static_cast<TForm2 &>(d).AnnulerClick();
        return d.result();
    });
    p.Timer1.start();
    p.commandes->BitBtn4Click();
    p.commandes->BitBtn5Click();
    p.repondre(QStringLiteral(" ")); // validated empty
    p.commandes->BitBtn4Click();
    // The two cancelled dialogs say nothing; the single message comes from the blank value that
    // was validated.
    QCOMPARE(p.temoin.textes(), QStringList{QStringLiteral("Aucune valeur n'a été entrée")});
    // The pause gives any bytes written by mistake time to reach the board, otherwise the next
    // check could pass too early.
    QTest::qWait(50);
    QVERIFY(p.carte->recu().isEmpty());
    QVERIFY(p.Timer1.isActive());
}

void TstCommandesBus::relais_data()
{
    QTest::addColumn<int>("numero");
    QTest::addColumn<bool>("travail");
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<QByteArray>("commande");
    QTest::addColumn<QString>("ligne");
    QTest::newRow("1 T answered 1") << 1 << true << QByteArray("1\r\n") << QByteArray("rel1(1)\n\r")
                                    << "Le relais N°1 est au travail";
    // The line shown follows the board's reply and not the button: relay 1 is asked to work, the
    // board answers 0, and the display says it is at rest.
    QTest::newRow("1 T answered 0") << 1 << true << QByteArray("0") << QByteArray("rel1(1)\n\r")
                                    << "Le relais N°1 est au repos";
    QTest::newRow("2 R answered 0") << 2 << false << QByteArray("0\r\n")
                                    << QByteArray("rel2(0)\n\r") << "Le relais N°2 est au repos";
    QTest::newRow("2 answers nothing shown")
        << 2 << true << QByteArray("2") << QByteArray("rel2(1)\n\r") << "";
    QTest::newRow("Err4 shows nothing")
        << 1 << false << QByteArray("Err4") << QByteArray("rel1(0)\n\r") << "";
}

void TstCommandesBus::relais()
{
    QFETCH(int, numero);
    QFETCH(bool, travail);
    QFETCH(QByteArray, reponse);
    QFETCH(QByteArray, commande);
    QFETCH(QString, ligne);
    PanneauBus p(carteMuette());
    p.injecterApres(30, reponse);
    if (numero == 1)
        travail ? p.commandes->rel1tClick() : p.commandes->rel1rClick();
    else
        travail ? p.commandes->rel2tClick() : p.commandes->rel2rClick();
    QCOMPARE(p.aff2.contenu(), ligne);
    QTRY_COMPARE(p.carte->recu(), commande);
    QVERIFY(p.liaison.lireReponse().isEmpty()); // never taken by the next command
}

void TstCommandesBus::relaisSansReponse()
{
    PanneauBus p(carteMuette());
    p.commandes->rel2tClick();
    // A relay command reports silence to the operator, who asked for it, whereas the SRQ poll
    // stays quiet.
    QCOMPARE(p.aff2.contenu(), QStringLiteral("Pas de réponse..."));
}

void TstCommandesBus::ifcEtDcl()
{
    PanneauBus p(carteMuette());
    p.commandes->ifcClick();
    p.commandes->dclClick();
    // The mute board never replies, so both lines show that these two commands need no answer to
    // report Ok.
    QCOMPARE(p.aff2.contenu(), QStringLiteral("IFC Ok\nDCL Ok"));
    QTRY_COMPARE(p.carte->recu(), QByteArray("clear\n\rdclear\n\r"));
}

void TstCommandesBus::relaisPendantUnSrqLent()
{
    ReglagesCarte lente = carteRapide();
    // The reply takes 300 ms, so the click scheduled at 50 ms falls inside the poll's wait.
    lente.retard_ms = 300;
    lente.srq = true;
    PanneauBus p(lente);
    // The operator clicks "Relais 1 T" while the poll waits for its answer.
    QTimer::singleShot(50, &p.fenetre, [&] {
        // The click goes through echange, which keeps the command until the exchange under way
        // ends. Written at once, its reply could be mixed up with that of the poll.
        p.echange.executer([&] { p.commandes->rel1tClick(); });
        QVERIFY(!p.carte->commandes().contains("rel1(1)")); // held, not written
    });
    p.commandes->Timer1Timer();
    QCOMPARE(p.led.couleur(), couleurs::rouge);
    // The held command runs after Timer1Timer has returned, so its result needs the event loop,
    // hence the retry.
    QTRY_COMPARE(p.aff2.contenu(), QStringLiteral("Le relais N°1 est au travail"));
    QCOMPARE(p.carte->commandes(), (QList<QByteArray>{"SRQ?", "rel1(1)"}));
}

void TstCommandesBus::tickPendantUnRelais()
{
    ReglagesCarte lente = carteRapide();
    lente.retard_ms = 300;
    lente.srq = true;
    PanneauBus p(lente);
    p.led.setCouleur(couleurs::grisMoyen);
    // The reverse case: the tick comes while the relay command waits for its reply. It must be
    // dropped, not held, since the next tick will ask again.
    QTimer::singleShot(50, &p.fenetre, [&] { p.commandes->Timer1Timer(); });
    p.commandes->rel1tClick();
    QCOMPARE(p.aff2.contenu(), QStringLiteral("Le relais N°1 est au travail"));
    // Only the relay command was written. The grey lamp confirms it, as this board would have
    // turned it red if polled.
    QCOMPARE(p.carte->commandes(), QList<QByteArray>{"rel1(1)"});
    QCOMPARE(p.led.couleur(), couleurs::grisMoyen);
    // The poll resumes afterwards.
    p.commandes->Timer1Timer();
    QCOMPARE(p.led.couleur(), couleurs::rouge);
}

QTEST_MAIN(TstCommandesBus)
#include "tst_commandes_bus.moc"
