/*
 * Runs the board driver against an emulated board and checks both ends of each exchange: what the
 * driver returns and what reaches the board. Most tests build a fresh fixture, call one or more
 * driver operations, then compare the outcome, the reply and the state kept for the board. Two
 * table-driven tests go through a dispatcher that turns an operation's name into a driver call, so
 * a row of plain data can stand for a whole exchange. The later tests deliver replies late or in
 * spaced pieces and make sure that no fragment is taken for the answer to another command.
 */
#include "banc.h"
#include "carte/lecture.h"
#include "carte/pilote.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QTest>
#include <QTimer>

// Issue is used as a column type in the data tables, and QTest can store and fetch a custom type
// only once it is known to the meta-type system.
Q_DECLARE_METATYPE(Issue)

namespace {

// A link opened on an emulated board, without any window.
struct Pilote : CarteOuverte
{
    // The 15000 is the time-out in milliseconds that rows expect to find unchanged when a command
    // does not alter it. Tests about which command a late reply belongs to pass
    // Attribution::Stricte instead of the default.
    explicit Pilote(ReglagesCarte reglages, Attribution attribution = Attribution::Fenetre)
        : CarteOuverte(std::move(reglages), 15000)
        , pilote(liaison, etat, echange, attribution)
    {
    }

    // Built after the base class, whose link, state and exchange guard it is given, and destroyed
    // before them.
    PiloteCarte pilote;
};

// Maps an operation's name from a data row to the driver call. Arguments an operation does not
// need are ignored, so rows leave them empty. "query" is not handled here: a caller that wants it
// must call the driver itself.
Resultat lancer(PiloteCarte &p, const QByteArray &op, const QByteArray &a, const QByteArray &b)
{
    if (op == "config")
        return p.config();
    if (op == "controller")
        return p.controller(a);
    if (op == "timeout")
        return p.timeout(a);
    if (op == "output")
        return p.output(a, b);
    if (op == "enter")
        return p.enter(a);
    if (op == "status")
        return p.status(a);
    if (op == "local")
        return p.local(a);
    if (op == "reset")
        return p.reset(a);
    if (op == "clear")
        return p.clear();
    if (op == "dclear")
        return p.dclear();
    // The relay number goes through toInt(), which gives 0 for text that is not a number, and any
    // second argument other than "1" means false.
    if (op == "rel")
        return p.relais(a.toInt(), b == "1");
    if (op == "srq")
        return p.srq();
    // qFatal does not return, so a misspelt name in a row stops the whole run instead of passing
    // as some outcome.
    qFatal("unknown operation");
}

// Both the SRQ line and the request of instrument 5 are set, and the expected values depend on it:
// SRQ? answers "1", and the status byte reads $41, which is $01 with bit 6 ($40) added for the
// request.
ReglagesCarte avecInstrument()
{
    ReglagesCarte r = carteRapide({5});
    r.srq = true;
    r.instruments[5].demande = true;
    return r;
}

} // namespace

// QTest runs the private slots in the order they are declared and feeds each one that has a _data
// twin once per row. Every test builds its own fixture, so none relies on what another left
// behind.
class TstPilote : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void echanges_data();
    void echanges();
    void enterApresQuestion();
    void sansReponse();
    void liaisonPerdue();
    void balayage();
    void balayageCoupe();
    void gardeCouvreLAttente();
    void uneReponseParCommande_data();
    void uneReponseParCommande();
    void reponseEnMorceauxEspaces();
    void lectureEntiereApresOutputEnMorceaux();
    void rapportEnMorceaux();
};

// op, a and b are the arguments for lancer(); octets is everything the board must have received,
// terminators included. The last two columns are the driver's state after the exchange, which
// starts at 0 and 15000.
void TstPilote::echanges_data()
{
    QTest::addColumn<QByteArray>("op");
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<Issue>("issue");
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<int>("adr_carte");
    QTest::addColumn<int>("delai_ms");

    // The address is sent as typed, "07", while the state holds the number 7.
    QTest::newRow("controller accepted, leading zero kept")
        << QByteArray("controller") << QByteArray("07") << QByteArray()
        << QByteArray("controller(07)\n\r") << Issue::Ok << QByteArray("Adresse = 7") << 7 << 15000;
    // A refusal must leave the state alone: the address stays 0 and does not become 45.
    QTest::newRow("controller refused")
        << QByteArray("controller") << QByteArray("45") << QByteArray()
        << QByteArray("controller(45)\n\r") << Issue::Err6 << QByteArray("Err6") << 0 << 15000;
    // The command counts in seconds and the state in milliseconds, so 10 becomes 10000.
    QTest::newRow("timeout accepted")
        << QByteArray("timeout") << QByteArray("10") << QByteArray()
        << QByteArray("timeout(10)\n\r") << Issue::Ok << QByteArray("Timeout = 10 S") << 0 << 10000;
    QTest::newRow("timeout refused")
        << QByteArray("timeout") << QByteArray("75") << QByteArray()
        << QByteArray("timeout(75)\n\r") << Issue::Err5 << QByteArray("Err5") << 0 << 15000;
    QTest::newRow("output, quote unchanged")
        << QByteArray("output") << QByteArray("05") << QByteArray("A\"B")
        << QByteArray("output(05,\"A\"B\")\n\r") << Issue::Ok << QByteArray() << 0 << 15000;
    QTest::newRow("enter, nothing asked")
        << QByteArray("enter") << QByteArray("5") << QByteArray() << QByteArray("enter(5)\n\r")
        << Issue::Ok << QByteArray("+1.234567E+00") << 0 << 15000;
    // The outcome is Err4 although the board answers with a sentence; the reply keeps the board's
    // own words.
    QTest::newRow("enter, nobody there")
        << QByteArray("enter") << QByteArray("7") << QByteArray() << QByteArray("enter(7)\n\r")
        << Issue::Err4 << versOctets(QStringLiteral("Délai dépassé...")) << 0 << 15000;
    // One status call sends two commands: the poll itself, then an enter( at the same address,
    // written the same way, that fetches the byte.
    QTest::newRow("status") << QByteArray("status") << QByteArray("05") << QByteArray()
                            << QByteArray("status(05)\n\renter(05)\n\r") << Issue::Ok
                            << QByteArray("$41") << 0 << 15000;
    // The bytes are compared whole, so a terminator added after local( or reset( would fail the
    // row.
    QTest::newRow("local, no terminator")
        << QByteArray("local") << QByteArray("05") << QByteArray() << QByteArray("local(05)")
        << Issue::Ok << QByteArray() << 0 << 15000;
    QTest::newRow("reset, no terminator")
        << QByteArray("reset") << QByteArray("5") << QByteArray() << QByteArray("reset(5)")
        << Issue::Ok << QByteArray() << 0 << 15000;
    QTest::newRow("clear") << QByteArray("clear") << QByteArray() << QByteArray()
                           << QByteArray("clear\n\r") << Issue::Ok << QByteArray() << 0 << 15000;
    QTest::newRow("dclear") << QByteArray("dclear") << QByteArray() << QByteArray()
                            << QByteArray("dclear\n\r") << Issue::Ok << QByteArray() << 0 << 15000;
    // The relay number is part of the command's name and the wanted position is its argument: 2
    // and "1" give rel2(1).
    QTest::newRow("relay 2 to work")
        << QByteArray("rel") << QByteArray("2") << QByteArray("1") << QByteArray("rel2(1)\n\r")
        << Issue::Ok << QByteArray("1") << 0 << 15000;
    QTest::newRow("relay 1 to rest")
        << QByteArray("rel") << QByteArray("1") << QByteArray("0") << QByteArray("rel1(0)\n\r")
        << Issue::Ok << QByteArray("0") << 0 << 15000;
    QTest::newRow("SRQ up") << QByteArray("srq") << QByteArray() << QByteArray()
                            << QByteArray("SRQ?\n\r") << Issue::Ok << QByteArray("1") << 0 << 15000;
}

void TstPilote::echanges()
{
    QFETCH(QByteArray, op);
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QByteArray, octets);
    QFETCH(Issue, issue);
    QFETCH(QByteArray, reponse);
    QFETCH(int, adr_carte);
    QFETCH(int, delai_ms);
    Pilote p(avecInstrument());
    const Resultat r = lancer(p.pilote, op, a, b);
    QCOMPARE(r.issue, issue);
    QCOMPARE(r.reponse, reponse);
    QCOMPARE(p.etat.adr_carte, adr_carte);
    QCOMPARE(p.etat.delai_ms, quint32(delai_ms));
    QVERIFY(!p.echange.occupe());
    // Retried because a command that awaits no reply can return before the emulated board has
    // taken in its bytes.
    QTRY_COMPARE(p.carte->recu(), octets);
    // What the exchange read is gone; what it did not await may still come.
    if (!reponse.isEmpty())
        QVERIFY(p.liaison.lireReponse().isEmpty());
}

// After a question, the reading must return the instrument's identity and not the measurement it
// gives when nothing was asked. The report that follows is parsed into fields: the address stays
// text, the time-out becomes milliseconds.
void TstPilote::enterApresQuestion()
{
    Pilote p(avecInstrument());
    QVERIFY(p.pilote.output("5", "*IDN?").ok());
    const Resultat r = p.pilote.enter("5");
    QCOMPARE(r.issue, Issue::Ok);
    QCOMPARE(r.reponse, QByteArray("TESTCARTE,INSTRUMENT EMULE,0,1.0"));

    const Resultat c = p.pilote.config();
    QCOMPARE(c.issue, Issue::Ok);
    QVERIFY(c.reponse.endsWith("\r\n")); // the report as received
    const ChampsRapport champs = PiloteCarte::lireRapport(c.reponse);
    QCOMPARE(champs.adresse, QByteArray("0"));
    QCOMPARE(champs.delai_ms, 15000U);
}

void TstPilote::sansReponse()
{
    Pilote p(carteMuette());
    // Replaces the fixture's 15000 so that a wait based on this delay ends quickly.
    p.etat.delai_ms = 100;
    QCOMPARE(p.pilote.enter("5").issue, Issue::SansReponse);
    QCOMPARE(p.pilote.srq().issue, Issue::SansReponse);
    QCOMPARE(p.pilote.relais(1, true).issue, Issue::SansReponse);
}

void TstPilote::liaisonPerdue()
{
    Pilote p(avecInstrument());
    p.carte->debrancher();
    // The link learns of the unplugging through the event loop, so the test waits for it to close
    // before it tries any exchange.
    QTRY_VERIFY(!p.liaison.estOuvert());
    const Resultat r = p.pilote.srq();
    QCOMPARE(r.issue, Issue::LiaisonPerdue);
    QVERIFY(!r.erreur.isEmpty());
    // An output awaits no answer, yet it must still report the loss, and the guard must be free
    // afterwards.
    QCOMPARE(p.pilote.output("5", "X").issue, Issue::LiaisonPerdue);
    QVERIFY(!p.echange.occupe());
}

void TstPilote::balayage()
{
    Pilote p(carteRapide({5, 9}, 3));
    // The board sits at address 3 and the instruments at 5 and 9. The state is given the same
    // address on the next line, as the sweep needs it to leave the board out of its probing.
    p.etat.adr_carte = 3;
    QList<int> testees;
    int trouvees = 0;
    const Resultat r =
        p.pilote.balayage({[&](int n) { testees << n; }, [&](int nombre) { trouvees = nombre; }});
    QCOMPARE(r.issue, Issue::Ok);
    // Addresses 0 to 30 are all announced, the board's own included. It also counts as present,
    // which makes three found: 3, 5 and 9.
    QCOMPARE(testees.size(), 31);
    QCOMPARE(trouvees, 3);
    for (int n = 0; n < 31; ++n)
        QCOMPARE(p.etat.present(n), n == 3 || n == 5 || n == 9);
    const QList<QByteArray> commandes = p.carte->commandes();
    // The sweep lowers the board's time-out to 1 s so that empty addresses cost little, and must
    // end by putting back the 15 s that was in force.
    QCOMPARE(commandes.first(), QByteArray("timeout(1)"));
    QCOMPARE(commandes.last(), QByteArray("timeout(15)"));
    QVERIFY(!commandes.contains("output(3,\"\")")); // the board's own address is never probed
    QVERIFY(commandes.contains("enter(4)"));        // after Err4 to the empty output
    // Address 5 accepted the empty output, so no reading is spent on it.
    QVERIFY(!commandes.contains("enter(5)"));
}

// A lost link must be reported as such, not as a sweep that found nobody. It also shows that the
// sweep can be called without callbacks.
void TstPilote::balayageCoupe()
{
    Pilote p(carteRapide({}));
    p.carte->debrancher();
    QTRY_VERIFY(!p.liaison.estOuvert());
    QCOMPARE(p.pilote.balayage().issue, Issue::LiaisonPerdue);
}

void TstPilote::gardeCouvreLAttente()
{
    // A poll that comes during an exchange's wait is held until it ends.
    ReglagesCarte r = avecInstrument();
    r.retard_ms = 100;
    Pilote p(r);
    bool occupePendant = false;
    QByteArrayList ordre;
    // With the reply held back 100 ms, a timer at 30 ms fires in the middle of the relay's wait.
    // It can do so only because that wait keeps the event loop running.
    QTimer::singleShot(30, &p.liaison, [&] {
        occupePendant = p.echange.occupe();
        p.echange.executer([&] { ordre << "srq:" + p.pilote.srq().reponse; });
    });
    // The entry is added once relais() has returned. Were the poll let in during the wait, "srq:1"
    // would come first in the list.
    ordre << "relais:" + p.pilote.relais(1, true).reponse;
    QVERIFY(occupePendant);
    QTRY_COMPARE(ordre, (QByteArrayList{"relais:1", "srq:1"}));
}

void TstPilote::uneReponseParCommande_data()
{
    QTest::addColumn<QByteArray>("accuse");    // the board's answer to output(
    QTest::addColumn<QByteArrayList>("avant"); // "op adr [text]", run first
    QTest::addColumn<QByteArray>("op");        // the exchange looked at
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<Issue>("issue");
    QTest::addColumn<QByteArray>("commande"); // the command its outcome belongs to
    QTest::addColumn<QByteArray>("reponse");
    QTest::addColumn<QByteArrayList>("tardifs"); // the commands charged late

    const QByteArray idn = "TESTCARTE,INSTRUMENT EMULE,0,1.0";
    // The "OK" that acknowledges the output must not be handed to enter( as the instrument's
    // reply.
    QTest::newRow("acknowledged output, then enter")
        << QByteArray("OK") << QByteArrayList{"output 5 *IDN?"} << QByteArray("enter")
        << QByteArray("5") << QByteArray() << Issue::Ok << QByteArray("enter(5)") << idn
        << QByteArrayList{};
    // Nobody listens at 7, so its Err4 arrives after the driver has moved on. It is charged to the
    // output that caused it, and the reading at 5 still gets the identity.
    QTest::newRow("output to nobody, then a read elsewhere")
        << QByteArray() << QByteArrayList{"output 7 *RST", "output 5 *IDN?"} << QByteArray("enter")
        << QByteArray("5") << QByteArray() << Issue::Ok << QByteArray("enter(5)") << idn
        << QByteArrayList{"output(7,\"*RST\")"};
    // The query ends on its output: the outcome carries that command, not an enter(. Being the
    // query's own result, the Err4 is not listed as late as well.
    QTest::newRow("query, nobody listened")
        << QByteArray("OK") << QByteArrayList{} << QByteArray("query") << QByteArray("7")
        << QByteArray("*IDN?") << Issue::Err4 << QByteArray("output(7,\"*IDN?\")")
        << QByteArray("Err4") << QByteArrayList{};
    QTest::newRow("query, the instrument answers")
        << QByteArray("OK") << QByteArrayList{} << QByteArray("query") << QByteArray("5")
        << QByteArray("*IDN?") << Issue::Ok << QByteArray("enter(5)") << idn << QByteArrayList{};
    QTest::newRow("status of nobody, then SRQ?")
        << QByteArray() << QByteArrayList{"status 7"} << QByteArray("srq") << QByteArray()
        << QByteArray() << Issue::Ok << QByteArray("SRQ?") << QByteArray("1") << QByteArrayList{};
    // The outcome belongs to enter(5), the second of the two commands a status sends.
    QTest::newRow("reset and local owed, then status")
        << QByteArray() << QByteArrayList{"reset 7", "local 5"} << QByteArray("status")
        << QByteArray("5") << QByteArray() << Issue::Ok << QByteArray("enter(5)")
        << QByteArray("$41") << QByteArrayList{};
}

// One reply for one command: what comes late goes to the command that drew
// it, never to the exchange that reads next. The board gives up after
// 200 ms and sends every reply in pieces.
void TstPilote::uneReponseParCommande()
{
    QFETCH(QByteArray, accuse);
    QFETCH(QByteArrayList, avant);
    QFETCH(QByteArray, op);
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(Issue, issue);
    QFETCH(QByteArray, commande);
    QFETCH(QByteArray, reponse);
    QFETCH(QByteArrayList, tardifs);
    ReglagesCarte reglages = avecInstrument();
    reglages.err4_ms = 200;
    reglages.accuseOutput = accuse;
    reglages.morceaux = 3;
    Pilote p(reglages, Attribution::Stricte);
    for (const QByteArray &etape : avant) {
        // A step is split on spaces, so its text cannot contain one. value(2) gives an empty text
        // for steps of two words such as "reset 7".
        const QByteArrayList mots = etape.split(' ');
        // Only a lost link stops the test here: steps aimed at address 7, where nobody is, may
        // well fail.
        QVERIFY(lancer(p.pilote, mots.at(0), mots.at(1), mots.value(2)).issue !=
                Issue::LiaisonPerdue);
    }
    const Resultat r = op == "query" ? p.pilote.query(a, b) : lancer(p.pilote, op, a, b);
    QCOMPARE(r.issue, issue);
    QCOMPARE(r.commande, commande);
    QCOMPARE(r.reponse, reponse);
    QByteArrayList charges;
    for (const Resultat &t : p.pilote.prendreTardifs())
        charges << t.commande;
    QCOMPARE(charges, tardifs);
    QVERIFY(!p.echange.occupe());
}

// A reply whose pieces come further apart than the gathering gap, as on a
// loaded host: the read takes the whole line, and nothing is left over.
void TstPilote::reponseEnMorceauxEspaces()
{
    ReglagesCarte reglages = avecInstrument();
    reglages.morceaux = 3;
    reglages.ecartMorceaux_ms = 30;
    Pilote p(reglages, Attribution::Stricte);
    const Resultat r = p.pilote.query("5", "*IDN?");
    QCOMPARE(r.issue, Issue::Ok);
    QCOMPARE(r.reponse, QByteArray("TESTCARTE,INSTRUMENT EMULE,0,1.0"));
    // A piece of the identity left in the link would come back here in place of "1".
    QCOMPARE(p.pilote.srq().reponse, QByteArray("1"));
}

// The same pieces on the whole-reply read after an output: the line end of
// the SRQ? that settles the output must not pass for the instrument's reply.
void TstPilote::lectureEntiereApresOutputEnMorceaux()
{
    ReglagesCarte reglages = avecInstrument();
    reglages.morceaux = 3;
    reglages.ecartMorceaux_ms = 30;
    reglages.retard_ms = 100;
    Pilote p(reglages, Attribution::Stricte);
    // Ok here means the output was settled without an Err4, so the reading that follows has a
    // message to collect.
    QCOMPARE(p.pilote.outputConfirme("5", "*IDN?").issue, Issue::Ok);
    const Lecture l = p.pilote.enterEntier("5", {});
    QCOMPARE(l.issue, Issue::Ok);
    QCOMPARE(rogner(l.octets), QByteArray("TESTCARTE,INSTRUMENT EMULE,0,1.0"));
}

// The configuration report in pieces further apart than the gathering gap:
// read whole, its tail never taken for the next exchange's reply.
void TstPilote::rapportEnMorceaux()
{
    ReglagesCarte reglages = avecInstrument();
    reglages.morceaux = 4;
    reglages.ecartMorceaux_ms = 30;
    Pilote p(reglages, Attribution::Stricte);
    const Resultat r = p.pilote.rapport(2000, nullptr, {});
    QCOMPARE(r.issue, Issue::Ok);
    QVERIFY(r.reponse.contains(protocole::k_etiquetteTimeout));
    QVERIFY(r.reponse.endsWith('\n'));
    // The fixture received its own copy of the settings, so they can still be read here to know
    // the time-out the report must show.
    QCOMPARE(PiloteCarte::lireRapport(r.reponse).timeout, QByteArray::number(reglages.timeout_s));
    QCOMPARE(p.pilote.srq().reponse, QByteArray("1"));
}

// Provides a core application without a GUI, enough for the timers and the event loop these tests
// rely on. The .moc include is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstPilote)
#include "tst_pilote.moc"
