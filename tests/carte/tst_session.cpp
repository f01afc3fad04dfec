#include "banc.h"
#include "carte/lecture.h"
#include "carte/pilote.h"
#include "carte/session.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

Q_DECLARE_METATYPE(Issue)
Q_DECLARE_METATYPE(ReglagesCarte)

namespace {

// The board session on an emulated board with instruments at 5 and 9.
struct Banc : CarteOuverte
{
    explicit Banc(ReglagesCarte reglages)
        : CarteOuverte(std::move(reglages), 15000)
        , session(liaison, etat, echange)
    {
    }

    SessionCarte session;
};

ReglagesCarte deuxInstruments()
{
    ReglagesCarte r = carteRapide({5, 9});
    r.timeout_s = 1;
    r.err4_ms = 200;
    r.instruments[9].identite = "AUTRE,INSTRUMENT,9,2.0";
    r.instruments[9].mesure = "+9.0";
    return r;
}

QByteArray idn5()
{
    return Instrument{}.identite;
}

} // namespace

class TstSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chaqueReponseASaCommande_data();
    void chaqueReponseASaCommande();
    void err4Tardif();
    void blocLaisseEnCours();
    void blocs_data();
    void blocs();
    void octetEtatGarde();
    void rapportAvecRestes();
    void rapportMele();
    void redemarrageAvantRapport_data();
    void redemarrageAvantRapport();
    void deuxMessages_data();
    void deuxMessages();
    void bruitAvantSrq_data();
    void bruitAvantSrq();
    void delaiApresRedemarrage();
    void ligneApresChaqueLecture();
    void redemarrageEnLecture_data();
    void redemarrageEnLecture();
};

// Whatever pace and form the board's replies take, each reply is given to
// the command it answers, and what the board says besides is reported.
void TstSession::chaqueReponseASaCommande_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    QTest::addColumn<QByteArrayList>("inattendues"); // reported lines, in order

    const ReglagesCarte base = deuxInstruments();
    QTest::newRow("at once") << base << QByteArrayList{};
    ReglagesCarte morceaux = base;
    morceaux.morceaux = 3;
    morceaux.ecartMorceaux_ms = 10;
    morceaux.ecartMorceauxMax_ms = 40;
    QTest::newRow("replies in pieces 10 to 40 ms apart") << morceaux << QByteArrayList{};
    ReglagesCarte parLigne = base;
    parLigne.parLigne = true;
    parLigne.ecartMorceaux_ms = 10;
    parLigne.ecartMorceauxMax_ms = 40;
    QTest::newRow("line by line, 10 to 40 ms apart") << parLigne << QByteArrayList{};
    ReglagesCarte lfcr = morceaux;
    lfcr.finDeLigne = "\n\r";
    QTest::newRow("LF then CR, in pieces") << lfcr << QByteArrayList{};
    ReglagesCarte echo = lfcr;
    echo.echoCommandes = true;
    QTest::newRow("echo of every command, LF CR, in pieces") << echo << QByteArrayList{};
    ReglagesCarte cr = morceaux;
    cr.finDeLigne = "\r";
    QTest::newRow("CR alone, in pieces") << cr << QByteArrayList{};
    ReglagesCarte lf = base;
    lf.finDeLigne = "\n";
    QTest::newRow("LF alone") << lf << QByteArrayList{};
    ReglagesCarte titre = parLigne;
    titre.titreRapport = "GPIB-USB controller v2.1";
    titre.apresSrq = "Mode:............................. talker";
    QTest::newRow("a titled report going on after its SRQ line, line by line")
        << titre << QByteArrayList{};
}

void TstSession::chaqueReponseASaCommande()
{
    QFETCH(ReglagesCarte, reglages);
    QFETCH(QByteArrayList, inattendues);
    Banc b(reglages);
    SessionCarte &s = b.session;

    const Resultat rapport = s.rapport(5000);
    QCOMPARE(rapport.issue, Issue::Ok);
    QVERIFY(protocole::rapportAcheve(rapport.reponse));
    if (!reglages.titreRapport.isEmpty()) {
        QVERIFY(rapport.reponse.startsWith(reglages.titreRapport + "\r\n"));
        QVERIFY(rapport.reponse.contains(reglages.apresSrq));
    }
    const ChampsRapport champs = PiloteCarte::lireRapport(rapport.reponse);
    QCOMPARE(champs.delai_ms, 1000U);
    b.etat.delai_ms = champs.delai_ms;

    QCOMPARE(s.balayage({}, {{3, 5, 7, 9}, {}}).issue, Issue::Ok);
    for (const int n : {3, 5, 7, 9})
        QCOMPARE(b.etat.presents[std::size_t(n)], n == 5 || n == 9);

    Resultat r = s.sortieConfirmee("5", "*IDN?");
    QCOMPARE(r.issue, Issue::Ok);
    Lecture l = s.lire("5");
    QCOMPARE(l.issue, Issue::Ok);
    QCOMPARE(rogner(l.octets), idn5());
    l = s.lire("9");
    QCOMPARE(rogner(l.octets), QByteArray("+9.0"));
    QCOMPARE(s.sortie("9", "*IDN?").issue, Issue::Ok);
    l = s.lire("9");
    QCOMPARE(rogner(l.octets), QByteArray("AUTRE,INSTRUMENT,9,2.0"));
    r = s.status("5");
    QCOMPARE(r.reponse, QByteArray("$01"));
    r = s.ligne(protocole::relais(1, true), 2000);
    QCOMPARE(r.reponse, QByteArray("1"));
    QCOMPARE(s.confirmer().issue, Issue::Ok);
    QCOMPARE(s.prendreTardifs().size(), 0);

    // The extra line of the last reading has come by now.
    QTest::qWait(300);
    QCOMPARE(s.ligne(protocole::srq(), 2000).reponse, QByteArray("0"));
    QCOMPARE(s.prendreInattendues(), inattendues);
    QCOMPARE(s.echo(), reglages.echoCommandes);
}

// The board may say Err4 well after its time-out: the settling waits for it,
// and it goes to the output that drew it, never to the next command.
void TstSession::err4Tardif()
{
    ReglagesCarte r = deuxInstruments();
    r.err4_ms = 3500; // 2.5 s after the board's time-out of 1 s
    Banc b(r);
    b.etat.delai_ms = 1000;
    const Resultat sortie = b.session.sortieConfirmee("7", "X");
    QCOMPARE(sortie.issue, Issue::Err4);
    QCOMPARE(sortie.commande, QByteArray("output(7,\"X\")"));
    const Lecture l = b.session.lire("5");
    QCOMPARE(l.issue, Issue::Ok);
    QCOMPARE(rogner(l.octets), QByteArray("+1.234567E+00"));
    QVERIFY(b.session.prendreTardifs().isEmpty());
}

// A reader that gives up in the middle of a long block leaves its rest to
// the books: the next caller gets its own reply, whole.
void TstSession::blocLaisseEnCours()
{
    ReglagesCarte r = deuxInstruments();
    r.timeout_s = 15;
    r.longue.genre = ReponseLongue::Genre::Bloc;
    r.longue.taille = 100000;
    r.longue.pause_ms = 600;
    Banc b(r);
    Attente courte;
    courte.echeance = QDeadlineTimer(300);
    const Lecture laissee = b.session.lire("5", {}, courte);
    QCOMPARE(laissee.issue, Issue::SansReponse);
    QVERIFY(b.session.enSuspens());
    QCOMPARE(b.session.sortie("9", "*IDN?").issue, Issue::Ok);
    const Lecture l = b.session.lire("9");
    QCOMPARE(l.issue, Issue::Ok);
    QCOMPARE(rogner(l.octets), QByteArray("AUTRE,INSTRUMENT,9,2.0"));
    QVERIFY(b.session.prendreInattendues().isEmpty());
}

// What a block's shape tells: a short one is never taken for whole, an
// indefinite one is not cut by a pause after an LF inside it.
void TstSession::blocs_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    QTest::addColumn<Issue>("issue");
    QTest::addColumn<QByteArray>("donnees");

    ReglagesCarte base = deuxInstruments();
    base.timeout_s = 1;
    base.err4_ms = 1000;
    for (const qsizetype manque : {1, 3, 4, 5, 6, 40}) {
        ReglagesCarte r = base;
        r.longue.genre = ReponseLongue::Genre::Bloc;
        r.longue.taille = 1000;
        r.longue.coupe = 1000 - manque;
        r.longue.err4ApresCoupe = true;
        QTest::addRow("short by %lld, then Err4", qlonglong(manque))
            << r << Issue::Tronquee << QByteArray();
    }
    ReglagesCarte indefini = base;
    indefini.longue.genre = ReponseLongue::Genre::Indefini;
    indefini.longue.taille = 3000;
    indefini.longue.lfPause = 999;
    indefini.longue.pause_ms = 300;
    QByteArray donnees = donneesBloc(3000);
    donnees[999] = '\n';
    QTest::newRow("#0 with an LF and a pause inside")
        << indefini << Issue::Ok << "#0" + donnees + "\n";
    ReglagesCarte lfcr = indefini;
    lfcr.finDeLigne = "\n\r";
    QTest::newRow("#0, the board ending its lines LF CR")
        << lfcr << Issue::Ok << "#0" + donnees + "\n";
    // The count is the frame, whatever terminator follows it.
    const QByteArray bloc = enteteBloc(20000) + donneesBloc(20000) + "\n";
    const QList<std::pair<const char *, std::optional<QByteArray>>> fins{
        {"the board's line end", std::nullopt},
        {"the instrument's LF alone", QByteArray("\n")},
        {"LF then the board's line end", QByteArray("\n\r\n")},
        {"nothing", QByteArray()}};
    for (const auto &[nom, fin] : fins) {
        for (const QByteArray &finDeLigne : {QByteArray("\r\n"), QByteArray("\r")}) {
            ReglagesCarte r = base;
            r.finDeLigne = finDeLigne;
            r.longue.genre = ReponseLongue::Genre::Bloc;
            r.longue.taille = 20000;
            r.finBloc = fin;
            QTest::addRow("20 000 bytes, then %s, lines ending %s", nom,
                          finDeLigne == "\r" ? "CR" : "CR LF")
                << r << Issue::Ok << bloc;
        }
    }
}

void TstSession::blocs()
{
    QFETCH(ReglagesCarte, reglages);
    QFETCH(Issue, issue);
    QFETCH(QByteArray, donnees);
    Banc b(reglages);
    b.etat.delai_ms = 1000;
    const Lecture l = b.session.lire("5");
    QCOMPARE(l.issue, issue);
    if (l.ok())
        QCOMPARE(l.message(), donnees);
    // Nothing of it reaches the next reply.
    b.session.prendreInattendues();
    b.carte->modifier([](ReglagesCarte &r) { r.longue = {}; });
    const Lecture suivante = b.session.lire("9");
    QCOMPARE(rogner(suivante.octets), QByteArray("+9.0"));
    QVERIFY(b.session.prendreInattendues().isEmpty());
}

// A serial poll clears the instrument's request: the byte it read with bit 6
// set is kept for the next reader, once.
void TstSession::octetEtatGarde()
{
    ReglagesCarte r = deuxInstruments();
    r.instruments[5].demande = true;
    Banc b(r);
    QCOMPARE(b.session.ligne(protocole::srq(), 2000).reponse, QByteArray("1"));
    QCOMPARE(b.session.status("5", {}, true).reponse, QByteArray("$41"));
    QCOMPARE(b.session.ligne(protocole::srq(), 2000).reponse, QByteArray("0"));
    QVERIFY(b.session.octetGarde(5));
    b.carte->effacerJournal();
    QCOMPARE(b.session.status("5").reponse, QByteArray("$41"));
    QVERIFY(b.carte->commandes().isEmpty());
    QCOMPARE(b.session.status("5").reponse, QByteArray("$01"));
}

// A report comes whole, however late its lines, and what an earlier process
// left before it is not part of it.
void TstSession::rapportAvecRestes()
{
    ReglagesCarte r = deuxInstruments();
    r.parLigne = true;
    r.ecartMorceaux_ms = 10;
    r.ecartMorceauxMax_ms = 40;
    r.err4_ms = 300;
    Banc b(r);
    // An earlier process left the board busy: its output( still waits for
    // nobody, and the answer to its timeout( comes after.
    b.liaison.envoie("output(7,\"X\")\n\rtimeout(4)\n\r");
    int ecartes = 0;
    const Resultat rapport = b.session.rapport(5000, &ecartes);
    QCOMPARE(rapport.issue, Issue::Ok);
    QVERIFY(rapport.reponse.startsWith("Interface GPIB"));
    QVERIFY(protocole::rapportAcheve(rapport.reponse));
    QCOMPARE(PiloteCarte::lireRapport(rapport.reponse).delai_ms, 4000U);
    QCOMPARE(ecartes, 1);
    QCOMPARE(b.session.prendreInattendues(), QByteArrayList{"Timeout = 4 S"});
}

// A report with a line garbled in its middle: its settings are never taken
// from what is left. It is asked for once more, then fails as doubtful, and
// the session goes on.
void TstSession::rapportMele()
{
    ReglagesCarte r = deuxInstruments();
    r.rapport = "Interface GPIB address:........... 0\r\n"
                "Timeout setting:\x8D..\x1C................ 3\r\n"
                "SRQ line:......................... 0\r\n";
    Banc b(r);
    const Resultat rapport = b.session.rapport(3000);
    QCOMPARE(rapport.issue, Issue::Tronquee);
    QVERIFY2(rapport.erreur.contains(QStringLiteral("douteuse")), qPrintable(rapport.erreur));
    QCOMPARE(b.session.prendreInattendues().size(), 2);
    QCOMPARE(b.session.redemarrages(), 0U);
    b.etat.delai_ms = 1000;
    QCOMPARE(b.session.sortie("5", "*IDN?").issue, Issue::Ok);
    QVERIFY(b.session.lire("5").ok());
}

// The board restarts right before it is asked for its report: its power-on
// report comes besides the one asked for. The restart is counted once, and
// the report given is the one in force.
void TstSession::redemarrageAvantRapport_data()
{
    QTest::addColumn<int>("pause_ms"); // between the restart and the ask
    QTest::newRow("the power-on report already in") << 100;
}

void TstSession::redemarrageAvantRapport()
{
    QFETCH(int, pause_ms);
    ReglagesCarte r = deuxInstruments();
    r.titreRapport = "GPIB-USB controller v2.1";
    Banc b(r);
    SessionCarte &s = b.session;
    QCOMPARE(s.rapport(3000).issue, Issue::Ok);
    b.carte->redemarrer();
    if (pause_ms > 0)
        QTest::qWait(pause_ms);
    const Resultat rapport = s.rapport(3000);
    QCOMPARE(rapport.issue, Issue::Ok);
    QVERIFY(rapport.reponse.startsWith("GPIB-USB controller v2.1\r\n"));
    QCOMPARE(rapport.reponse.count(protocole::k_etiquetteAdresse), 1);
    QCOMPARE(PiloteCarte::lireRapport(rapport.reponse).delai_ms, 10000U);
    QCOMPARE(s.redemarrages(), 1U);
    QCOMPARE(b.etat.delai_ms, 10000U);
}

// An instrument that answers a compound query with two messages, the second
// one late within the same enter(: its "1" is never taken for the board's
// answer to "SRQ?", nor handed to the next command.
void TstSession::deuxMessages_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    ReglagesCarte base = deuxInstruments();
    base.deuxiemeMessage_ms = 50;
    QTest::newRow("at once") << base;
    ReglagesCarte cr = base;
    cr.finDeLigne = "\r";
    QTest::newRow("CR alone") << cr;
    ReglagesCarte morceaux = base;
    morceaux.parLigne = true;
    morceaux.ecartMorceaux_ms = 10;
    morceaux.ecartMorceauxMax_ms = 40;
    morceaux.finDeLigne = "\n\r";
    QTest::newRow("line by line, LF CR") << morceaux;
}

void TstSession::deuxMessages()
{
    QFETCH(ReglagesCarte, reglages);
    Banc b(reglages);
    SessionCarte &s = b.session;
    QCOMPARE(s.rapport(5000).issue, Issue::Ok);
    b.etat.delai_ms = 1000;

    QCOMPARE(s.sortie("5", "*IDN?;*OPC?").issue, Issue::Ok);
    QCOMPARE(rogner(s.lire("5").octets), idn5());
    QCOMPARE(s.sortie("9", "*IDN?").issue, Issue::Ok);
    QCOMPARE(rogner(s.lire("9").octets), QByteArray("AUTRE,INSTRUMENT,9,2.0"));
    QCOMPARE(s.prendreInattendues().size(), 1);

    // The status byte and the line's state are not lost either.
    QCOMPARE(s.sortie("5", "*IDN?;*OPC?").issue, Issue::Ok);
    QCOMPARE(rogner(s.lire("5").octets), idn5());
    QCOMPARE(s.status("9").reponse, QByteArray("$01"));
    QCOMPARE(s.sortie("5", "*IDN?;*OPC?").issue, Issue::Ok);
    QCOMPARE(rogner(s.lire("5").octets), idn5());
    QCOMPARE(s.ligne(protocole::srq(), 2000).reponse, QByteArray("0"));
    // Each second message is reported once: as itself, or as the fence's
    // answer it came in front of.
    QCOMPARE(s.prendreInattendues().size(), 2);
    QCOMPARE(rogner(s.lire("9").octets), QByteArray("+9.0"));
}

// A noise byte before one answer to "SRQ?" costs at most the exchange it hit:
// every later one gets its own reply, at the board's pace.
void TstSession::bruitAvantSrq_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    for (const int n : {1, 2, 3}) {
        ReglagesCarte r = deuxInstruments();
        r.bruitSrq = {n};
        QTest::addRow("before the answer to SRQ? number %d", n) << r;
        r.finDeLigne = "\r";
        QTest::addRow("before the answer to SRQ? number %d, CR alone", n) << r;
        // Noise that could be text: the answer cannot be told, the exchange
        // it hit fails as doubtful, never with another command's reply.
        r.finDeLigne = "\r\n";
        r.octetsBruit = "X";
        QTest::addRow("printable noise before the answer to SRQ? number %d", n) << r;
    }
}

void TstSession::bruitAvantSrq()
{
    QFETCH(ReglagesCarte, reglages);
    Banc b(reglages);
    SessionCarte &s = b.session;
    b.etat.delai_ms = 1000;
    int echecs = 0;
    for (int i = 0; i < 6; ++i) {
        const QByteArray adresse = i % 2 ? "9" : "5";
        QCOMPARE(s.sortie(adresse, "*IDN?").issue, Issue::Ok);
        const Lecture l = s.lire(adresse);
        if (!l.ok()) {
            ++echecs;
            QVERIFY2(l.erreur.startsWith(QStringLiteral("réponse douteuse")), qPrintable(l.erreur));
            continue;
        }
        QCOMPARE(rogner(l.octets), i % 2 ? QByteArray("AUTRE,INSTRUMENT,9,2.0") : idn5());
    }
    QVERIFY(echecs <= 1);
    QCOMPARE(s.ligne(protocole::srq(), 2000).reponse, QByteArray("0"));
}

// A board reset comes back with its default time-out: its report, come
// unasked, tells it, and it is the one in force. The exchange it met fails
// as such, never with report text as data; the next one is in step.
void TstSession::delaiApresRedemarrage()
{
    ReglagesCarte r = deuxInstruments();
    r.timeout_s = 3;
    Banc b(r);
    SessionCarte &s = b.session;
    QCOMPARE(s.rapport(5000).issue, Issue::Ok);
    b.etat.delai_ms = 3000;
    QCOMPARE(rogner(s.lire("5").octets), QByteArray("+1.234567E+00"));
    b.carte->redemarrer();
    const Lecture l = s.lire("9");
    if (!l.ok())
        QVERIFY2(l.erreur.contains(QStringLiteral("redémarré")), qPrintable(l.erreur));
    else
        QCOMPARE(rogner(l.octets), QByteArray("+9.0"));
    QCOMPARE(rogner(s.lire("9").octets), QByteArray("+9.0"));
    QCOMPARE(b.etat.delai_ms, 10000U);
    QCOMPARE(s.redemarrages(), 1U);
}

// A line after every reading, before the board answers anything else: the
// reading cannot be told from a stray line that came before it. It fails as
// doubtful, or gives its own reply; never another's, and the next exchange
// is in step.
void TstSession::ligneApresChaqueLecture()
{
    ReglagesCarte r = deuxInstruments();
    r.ligneEnTrop = "EN TROP";
    r.ligneEnTrop_ms = 100;
    Banc b(r);
    SessionCarte &s = b.session;
    QCOMPARE(s.rapport(5000).issue, Issue::Ok);
    b.etat.delai_ms = 1000;
    for (int i = 0; i < 4; ++i) {
        const QByteArray adresse = i % 2 ? "9" : "5";
        QCOMPARE(s.sortie(adresse, "*IDN?").issue, Issue::Ok);
        const Lecture l = s.lire(adresse);
        if (l.ok())
            QCOMPARE(rogner(l.octets), i % 2 ? QByteArray("AUTRE,INSTRUMENT,9,2.0") : idn5());
        else
            QVERIFY2(l.erreur.startsWith(QStringLiteral("réponse douteuse")), qPrintable(l.erreur));
        QCOMPARE(s.status("5").reponse, QByteArray("$01"));
    }
    QVERIFY(s.prendreInattendues().contains("EN TROP"));
}

// The board restarts while a reply is awaited: its report comes in the
// reply's place. The read fails and says so; the board's time-out is the
// report's; the next read gets its own reply.
void TstSession::redemarrageEnLecture_data()
{
    QTest::addColumn<QByteArray>("titre");
    QTest::addColumn<QByteArray>("finDeLigne");
    QTest::addColumn<bool>("bloc");
    QTest::newRow("titled report")
        << QByteArray("GPIB-USB controller v2.1") << QByteArray("\r\n") << false;
    QTest::newRow("no title, CR alone") << QByteArray() << QByteArray("\r") << false;
}

void TstSession::redemarrageEnLecture()
{
    QFETCH(QByteArray, titre);
    QFETCH(QByteArray, finDeLigne);
    QFETCH(bool, bloc);
    ReglagesCarte r = deuxInstruments();
    r.titreRapport = titre;
    r.finDeLigne = finDeLigne;
    r.timeout_s = 2;
    Banc b(r);
    SessionCarte &s = b.session;
    QCOMPARE(s.rapport(5000).issue, Issue::Ok);
    b.etat.delai_ms = 2000;
    // The instrument takes long to answer; the board restarts meanwhile and
    // prints its report (with its default time-out) in the reply's place.
    b.carte->modifier([&](ReglagesCarte &c) {
        c.mode = ReglagesCarte::Mode::Muette;
        if (bloc)
            c.instruments[5].mesure = "#3147" + QByteArray(147, 'x');
    });
    QCOMPARE(s.sortie("5", bloc ? "MEAS?" : "*IDN?").issue, Issue::Ok);
    QTimer::singleShot(150, &b.session, [&] {
        b.carte->modifier([](ReglagesCarte &c) { c.mode = ReglagesCarte::Mode::Normal; });
        b.carte->redemarrer();
    });
    const Lecture l = s.lire("5");
    QVERIFY2(!l.ok(), l.octets.constData());
    QVERIFY2(l.erreur.contains(QStringLiteral("redémarré")), qPrintable(l.erreur));
    QCOMPARE(s.redemarrages(), 1U);
    QCOMPARE(b.etat.delai_ms, 10000U);
    QCOMPARE(s.sortie("9", "*IDN?").issue, Issue::Ok);
    QCOMPARE(rogner(s.lire("9").octets), QByteArray("AUTRE,INSTRUMENT,9,2.0"));
}

QTEST_GUILESS_MAIN(TstSession)
#include "tst_session.moc"
