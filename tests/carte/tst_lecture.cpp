/*
 * Tests the reading of long instrument replies, from the parsing of a block header up to whole
 * reads against an emulated board. Small helpers build the board's settings, a bench opens the
 * link with them, and enterEntier() on the driver returns the outcome, the bytes and any error
 * text. The replies cover definite and indefinite blocks, text in bursts, cut or oversized replies
 * and an address with no instrument. Several tests also look at the state left behind, since a
 * leftover byte would be taken for the next reply.
 */
#include "banc.h"
#include "carte/lecture.h"
#include "carte/pilote.h"

#include <QCryptographicHash>
#include <QTest>

// Both types are columns of the reponses table, which stores its cells by metatype. The macro has
// to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(Issue)
Q_DECLARE_METATYPE(ReglagesCarte)

namespace {

// A link opened on an emulated board whose instrument 5 gives long replies.
// The board's time-out, 1 s, bounds the wait after the last byte.
struct Banc : CarteOuverte
{
    // The base is built before the pilote member, so the link, state and exchange it is given
    // already exist; they also outlive it, as members go before the base.
    explicit Banc(const ReglagesCarte &reglages)
        : CarteOuverte(reglages, 1000)
        , pilote(liaison, etat, echange)
    {
    }

    PiloteCarte pilote;
};

// With coupe left at -1 the block is sent whole; a value of 0 or more is the number of data bytes
// after which the board stops.
ReglagesCarte avecBloc(qsizetype taille, int pause_ms = 0, qsizetype coupe = -1)
{
    ReglagesCarte r = carteRapide({5});
    r.longue.genre = ReponseLongue::Genre::Bloc;
    r.longue.taille = taille;
    r.longue.pause_ms = pause_ms;
    r.longue.coupe = coupe;
    return r;
}

// Here taille counts values, not bytes as it does for a block.
ReglagesCarte avecAscii(qsizetype valeurs)
{
    ReglagesCarte r = carteRapide({5});
    r.longue.genre = ReponseLongue::Genre::Ascii;
    r.longue.taille = valeurs;
    return r;
}

ReglagesCarte avecMesure(const QByteArray &mesure)
{
    ReglagesCarte r = carteRapide({5});
    r.instruments[5].mesure = mesure;
    return r;
}

// Comparing digests keeps a failure message to 64 hex characters, even for a reply of 1 MiB.
QByteArray sha(QByteArrayView octets)
{
    return QCryptographicHash::hash(octets, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TstLecture : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void entete_data();
    void entete();
    void milliers();
    void reponses_data();
    void reponses();
    void limite();
    void morceauxEtProgression();
    void err4();
};

void TstLecture::entete_data()
{
    QTest::addColumn<QByteArray>("tete");
    // The enum travels as an int, so this column needs no metatype of its own.
    QTest::addColumn<int>("forme");
    QTest::addColumn<int>("donnees");
    QTest::addColumn<qint64>("longueur");
    using F = EnteteBloc::Forme;
    // The digit after the hash tells how many length digits follow: 3, then 123, so data starts at
    // 2 + 3 = 5. With nine digits it starts at 11, leading zeros included.
    QTest::newRow("definite") << QByteArray("#3123abc") << int(F::Bloc) << 5 << qint64(123);
    QTest::newRow("nine digits") << QByteArray("#9000102400") << int(F::Bloc) << 11
                                 << qint64(102400);
    // Offsets count from the start of the buffer, skipped blanks included: 3 blanks, the hash, the
    // 1 and one length digit make 6.
    QTest::newRow("blanks before") << QByteArray("\r\n #15xxxxx") << int(F::Bloc) << 6 << qint64(5);
    QTest::newRow("indefinite") << QByteArray("#0abc") << int(F::Bloc) << 2 << qint64(-1);
    // Four length digits are announced and one is there, so the header can't be judged yet. That
    // differs from Texte, where a wrong character has already settled it.
    QTest::newRow("digits still coming")
        << QByteArray("#41") << int(F::Inconnue) << 0 << qint64(-1);
    QTest::newRow("lone hash") << QByteArray("#") << int(F::Inconnue) << 0 << qint64(-1);
    QTest::newRow("no digit after the hash")
        << QByteArray("#A12") << int(F::Texte) << 0 << qint64(-1);
    QTest::newRow("letter among the digits")
        << QByteArray("#31x3abc") << int(F::Texte) << 0 << qint64(-1);
    QTest::newRow("text") << QByteArray("+1.0E+00\r\n") << int(F::Texte) << 0 << qint64(-1);
}

void TstLecture::entete()
{
    QFETCH(QByteArray, tete);
    QFETCH(int, forme);
    QFETCH(int, donnees);
    QFETCH(qint64, longueur);
    const EnteteBloc e = EnteteBloc::lire(tete);
    QCOMPARE(int(e.forme), forme);
    QCOMPARE(e.longueur, longueur);
    // The data offset means something only for a block; the 0 in the other rows is a filler and
    // isn't checked.
    if (e.forme == EnteteBloc::Forme::Bloc)
        QCOMPARE(e.donnees, donnees);
}

// Digits are grouped by three from the right, with no separator up to 999. The error texts
// expected below use the same grouping.
void TstLecture::milliers()
{
    QCOMPARE(enMilliers(0), QStringLiteral("0"));
    QCOMPARE(enMilliers(999), QStringLiteral("999"));
    QCOMPARE(enMilliers(61440), QStringLiteral("61 440"));
    QCOMPARE(enMilliers(16777216), QStringLiteral("16 777 216"));
}

void TstLecture::reponses_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    QTest::addColumn<Issue>("issue");
    QTest::addColumn<QByteArray>("attendu"); // the whole reply, as the instrument sent it
    QTest::addColumn<QByteArray>("donnees"); // what donnees() gives
    QTest::addColumn<QString>("erreur");

    // The whole reply is header, data and line end; for a block of known length donnees() must
    // give the middle part alone.
    const auto bloc = [](qsizetype n) { return enteteBloc(n) + donneesBloc(n) + "\r\n"; };
    QTest::newRow("block of 10 bytes")
        << avecBloc(10) << Issue::Ok << bloc(10) << donneesBloc(10) << QString();
    QTest::newRow("block of 16 KiB + 1, over one receive event")
        << avecBloc(16 * 1024 + 1) << Issue::Ok << bloc(16 * 1024 + 1) << donneesBloc(16 * 1024 + 1)
        << QString();
    QTest::newRow("block of 1 MiB") << avecBloc(1024 * 1024) << Issue::Ok << bloc(1024 * 1024)
                                    << donneesBloc(1024 * 1024) << QString();
    // Since the header tells the length, a silence far longer than the regrouping gap must not end
    // the block.
    QTest::newRow("pause in the block, ten times the gap")
        << avecBloc(100000, 10 * LiaisonSerie::k_ecartRegroupement_ms) << Issue::Ok << bloc(100000)
        << donneesBloc(100000) << QString();
    // The board stops after 61440 of 102400 data bytes. A truncated read hands back no bytes at
    // all, only the error with both counts.
    QTest::newRow("short block") << avecBloc(102400, 0, 61440) << Issue::Tronquee << QByteArray()
                                 << QByteArray()
                                 << QStringLiteral(
                                        "bloc incomplet : 61 440 octets reçus sur 102 400");
    // With no length in the header, donnees() leaves the reply as it came: the #0 and the line end
    // stay in.
    const QByteArray indefini = "#0" + donneesBloc(5000);
    QTest::newRow("indefinite block, ends with the gap")
        << avecMesure(indefini) << Issue::Ok << indefini + "\r\n"
        << indefini + "\r\n"
        << QString();
    const QByteArray ascii = valeursAscii(10000) + "\r\n";
    QTest::newRow("10 000 values in bursts")
        << avecAscii(10000) << Issue::Ok << ascii << ascii << QString();
    // A silence before the line end is a pause, not the end.
    ReglagesCarte lente = avecAscii(2000);
    lente.longue.ecartRafale_ms = 20 * LiaisonSerie::k_ecartRegroupement_ms;
    const QByteArray valeurs = valeursAscii(2000) + "\r\n";
    QTest::newRow("values in bursts far apart")
        << lente << Issue::Ok << valeurs << valeurs << QString();
    ReglagesCarte sansFin = avecMesure("+1.0E+00");
    sansFin.finDeLigne = "";
    // A reply is a line: a board that ends none gives nothing whole, and
    // what it sent cannot be told from the answer to the SRQ? behind it.
    QTest::newRow("text without a line end") << sansFin << Issue::Tronquee << QByteArray()
                                             << QByteArray() << QStringLiteral("réponse douteuse");
}

void TstLecture::reponses()
{
    QFETCH(ReglagesCarte, reglages);
    QFETCH(Issue, issue);
    QFETCH(QByteArray, attendu);
    QFETCH(QByteArray, donnees);
    QFETCH(QString, erreur);
    Banc b(reglages);
    const Lecture l = b.pilote.enterEntier("5", {});
    QCOMPARE(l.issue, issue);
    // Only the start of the message is compared, as long as the expected text. An empty
    // expectation therefore matches any message, so the Ok rows don't check it.
    QCOMPARE(l.erreur.left(erreur.size()), erreur);
    QCOMPARE(sha(l.octets), sha(attendu));
    QCOMPARE(sha(l.donnees()), sha(donnees));
    QVERIFY(!b.echange.occupe());
    // Nothing of it is left to pass for the next reply.
    QVERIFY(b.liaison.lireReponse().isEmpty());
}

// The limit applies to the whole reply, not to the data alone: 8 header bytes (#6100000), 100000
// of data and 2 of line end make the 100 010 in the message.
void TstLecture::limite()
{
    Banc b(avecBloc(100000));
    OptionsLecture options;
    options.limite = 50000;
    const Lecture l = b.pilote.enterEntier("5", options);
    QCOMPARE(l.issue, Issue::Tronquee);
    QCOMPARE(l.erreur,
             QStringLiteral("réponse de 100 010 octets, plus longue que la limite de 50 000"));
    QVERIFY(l.octets.isEmpty());
    // The reply was read to its end: the next one is whole.
    b.carte->modifier([](ReglagesCarte &r) { r.longue.taille = 20; });
    const Lecture suivante = b.pilote.enterEntier("5", options);
    QCOMPARE(suivante.issue, Issue::Ok);
    QCOMPARE(QByteArray(suivante.donnees().toByteArray()), donneesBloc(20));
}

void TstLecture::morceauxEtProgression()
{
    Banc b(avecBloc(300000, 300));
    QByteArray recus;
    QList<Progression> etapes;
    OptionsLecture options;
    // With a piece callback set, the bytes go to it and l.octets stays empty, while l.taille still
    // counts them, header and line end included. Returning true asks for more.
    options.morceau = [&](QByteArrayView m) {
        recus += m;
        return true;
    };
    options.progression = [&](const Progression &p) { etapes << p; };
    const Lecture l = b.pilote.enterEntier("5", options);
    QCOMPARE(l.issue, Issue::Ok);
    QVERIFY(l.octets.isEmpty());
    QCOMPARE(l.taille, recus.size());
    QCOMPARE(sha(recus), sha(enteteBloc(300000) + donneesBloc(300000) + "\r\n"));
    QCOMPARE(l.entete.longueur, 300000);
    // Some news during the pause, and the last one says all came.
    QVERIFY(etapes.size() >= 2);
    QCOMPARE(etapes.last().recus, l.taille);
    QCOMPARE(etapes.last().attendus, l.entete.fin());
    QCOMPARE(etapes.last().pourcent(), 100);
    QCOMPARE(etapes.last().reste_ms(), 0);

    // A caller that gives up ends the read.
    int appels = 0;
    // The first call returns true (1 < 2) and the second false, so the read is given up at its
    // second piece. This needs a reply that comes in at least two.
    options.morceau = [&](QByteArrayView) { return ++appels < 2; };
    const Lecture abandon = b.pilote.enterEntier("5", options);
    QCOMPARE(abandon.issue, Issue::Tronquee);
    QVERIFY(abandon.erreur.startsWith(QStringLiteral("lecture abandonnée")));
}

void TstLecture::err4()
{
    // The board has an instrument at address 5 only, so reading 7 gets Err4. That line must come
    // out as the outcome, not as bytes of a reply.
    Banc b(carteRapide({5}));
    const Lecture l = b.pilote.enterEntier("7", {});
    QCOMPARE(l.issue, Issue::Err4);
    QVERIFY(l.octets.isEmpty());
}

// Runs with a QCoreApplication, so the link gets its events and no display is needed.
QTEST_GUILESS_MAIN(TstLecture)
#include "tst_lecture.moc"
