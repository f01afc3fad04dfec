// The HiSLIP codec: the header's bytes, a stream in any pieces, a payload
// over the bound skipped in step, a lost prologue, the sub-address.
#include "passerelle/hislip/message.h"

#include <QtTest>

using hislip::Lecteur;
using hislip::Type;

namespace {

// Drains the reader of what it can give now. A message over the bound is kept in the list too,
// with its header fields and an empty payload. The outcomes are noted in order in issues when the
// caller wants them, except Rien, which only ends the loop.
QList<hislip::Message> toutLire(Lecteur &lecteur, QList<Lecteur::Issue> *issues = nullptr)
{
    QList<hislip::Message> messages;
    hislip::Message m;
    for (;;) {
        const auto issue = lecteur.suivant(&m);
        if (issue == Lecteur::Issue::Rien)
            return messages;
        if (issues)
            *issues += issue;
        // A lost stream keeps answering Prologue, so without this return the loop would not end.
        if (issue == Lecteur::Issue::Prologue)
            return messages;
        messages += m;
    }
}

} // namespace

// No socket is involved: bytes go straight into Lecteur::ajouter and come out as messages through
// suivant.
class TstHislip : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void entete();
    void morceaux_data();
    void morceaux();
    void tropGrand();
    void prologue();
    void sousAdresse_data();
    void sousAdresse();
    void initialisation();
    void taille();
};

void TstHislip::entete()
{
    // DataEnd, RMT-delivered, message id 0xFFFFFF02, "*IDN?\n".
    const QByteArray attendu = QByteArray::fromHex("4853"
                                                   "07"
                                                   "01"
                                                   "ffffff02"
                                                   "0000000000000006") +
                               "*IDN?\n";
    QCOMPARE(hislip::coder(Type::DataEnd, 1, 0xFFFFFF02, "*IDN?\n"), attendu);
    // The reason code travels in the control byte, here 01, after type 02; the parameter is zero,
    // and so is the length because the text is empty.
    QCOMPARE(hislip::fatale(hislip::Fatale::EnteteMalFormee, "").toHex(),
             QByteArray("4853020100000000"
                        "0000000000000000"));
}

void TstHislip::morceaux_data()
{
    QTest::addColumn<int>("piece");
    // Zero stands for the whole stream in one piece.
    QTest::newRow("d'un bloc") << 0;
    QTest::newRow("octet par octet") << 1;
    // Seven is less than the 16 bytes of a header, so headers arrive split.
    QTest::newRow("par 7") << 7;
    // The first piece is exactly the Initialize header, with none of its payload; the next one
    // holds the 7 bytes of "hislip5" and the first 9 of the following header.
    QTest::newRow("par 16") << 16;
}

void TstHislip::morceaux()
{
    QFETCH(int, piece);
    const QByteArray gros(5000, 'z');
    const QByteArray flux = hislip::coder(Type::Initialize, 0, 0x01005858, "hislip5") +
                            hislip::coder(Type::Data, 0, hislip::k_premierId, gros) +
                            hislip::coder(Type::DataEnd, 1, hislip::k_premierId + 2, "") +
                            hislip::coder(Type::AsyncLockInfo, 0, 0);
    Lecteur lecteur(1 << 20);
    QList<hislip::Message> messages;
    // A step of zero would keep the loop below from advancing, so it is replaced by the full size.
    const qsizetype n = piece ? piece : flux.size();
    for (qsizetype i = 0; i < flux.size(); i += n) {
        lecteur.ajouter(QByteArrayView(flux).sliced(i, qMin(n, flux.size() - i)));
        // Reading after every piece makes the reader face half a header or half a payload, which
        // it must keep until the rest comes.
        messages += toutLire(lecteur);
    }
    QCOMPARE(messages.size(), 4);
    QCOMPARE(messages[0].type, Type::Initialize);
    QCOMPARE(messages[0].charge, QByteArray("hislip5"));
    QCOMPARE(messages[1].charge, gros);
    QCOMPARE(messages[1].parametre, hislip::k_premierId);
    QCOMPARE(messages[2].type, Type::DataEnd);
    QCOMPARE(messages[2].controle, quint8(1));
    QVERIFY(messages[2].charge.isEmpty());
    QCOMPARE(messages[3].type, Type::AsyncLockInfo);
    // Nothing may be left over, or the next header would be looked for at the wrong byte.
    QCOMPARE(lecteur.enAttente(), 0);
}

void TstHislip::tropGrand()
{
    // A payload over the bound is skipped as it comes, a few bytes at a time,
    // and the message after it is read whole.
    Lecteur lecteur(100);
    const QByteArray flux = hislip::coder(Type::Data, 0, 4, QByteArray(1000, 'x')) +
                            hislip::coder(Type::DataEnd, 0, 6, "ok");
    QList<Lecteur::Issue> issues;
    QList<hislip::Message> messages;
    for (qsizetype i = 0; i < flux.size(); i += 33) {
        lecteur.ajouter(QByteArrayView(flux).sliced(i, qMin<qsizetype>(33, flux.size() - i)));
        messages += toutLire(lecteur, &issues);
        // What stays buffered is limited by the bound, one header and one piece, although the
        // skipped payload is 1000 bytes long.
        QVERIFY(lecteur.enAttente() <= 100 + hislip::k_tailleEntete + 33);
    }
    // The skip spans many pieces but is reported once.
    QCOMPARE(issues, (QList{Lecteur::Issue::TropGrand, Lecteur::Issue::Message}));
    // The header's parameter survives the skip, so the caller can tell which message was too long.
    QCOMPARE(messages[0].parametre, 4U);
    QVERIFY(messages[0].charge.isEmpty());
    QCOMPARE(messages[1].charge, QByteArray("ok"));

    // A length near 2^64 is skipped, never allocated.
    Lecteur enorme(100);
    QByteArray entete = hislip::coder(Type::Data, 0, 0, "");
    // Bytes 8 to 15 are the length. All ones is 2^64 - 1, which would be -1 in a signed type and
    // slip under the bound of 100.
    entete.replace(8, 8, QByteArray(8, '\xff'));
    enorme.ajouter(entete + QByteArray(4096, 'y'));
    hislip::Message m;
    // The refusal comes without waiting for the end of the payload, which here would not arrive.
    QCOMPARE(enorme.suivant(&m), Lecteur::Issue::TropGrand);
    QCOMPARE(enorme.suivant(&m), Lecteur::Issue::Rien);
    // The 4096 bytes that followed the header were dropped, not stored.
    QCOMPARE(enorme.enAttente(), 0);
}

void TstHislip::prologue()
{
    // A header without "HS" loses the stream for good, even if a good
    // message follows: nothing after it is taken for a message.
    Lecteur lecteur(1024);
    lecteur.ajouter(hislip::coder(Type::DataEnd, 0, 2, "a"));
    lecteur.ajouter("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    lecteur.ajouter(hislip::coder(Type::DataEnd, 0, 4, "b"));
    QList<Lecteur::Issue> issues;
    const auto messages = toutLire(lecteur, &issues);
    QCOMPARE(issues, (QList{Lecteur::Issue::Message, Lecteur::Issue::Prologue}));
    QCOMPARE(messages.size(), 1);
    hislip::Message m;
    // Bytes added after the loss was reported do not revive the reader either.
    lecteur.ajouter(hislip::coder(Type::DataEnd, 0, 6, "c"));
    QCOMPARE(lecteur.suivant(&m), Lecteur::Issue::Prologue);
}

void TstHislip::sousAdresse_data()
{
    QTest::addColumn<QByteArray>("texte");
    QTest::addColumn<int>("adresse"); // -1: refused
    QTest::newRow("hislip0") << QByteArray("hislip0") << 0;
    QTest::newRow("hislip5") << QByteArray("hislip5") << 5;
    QTest::newRow("hislip30") << QByteArray("hislip30") << 30;
    QTest::newRow("majuscules") << QByteArray("HiSLIP9") << 9;
    QTest::newRow("vide") << QByteArray() << -1;
    QTest::newRow("sans numéro") << QByteArray("hislip") << -1;
    QTest::newRow("31") << QByteArray("hislip31") << -1;
    // Refused for its length, although its value, 5, is within 0 to 30.
    QTest::newRow("trois chiffres") << QByteArray("hislip005") << -1;
    QTest::newRow("signe") << QByteArray("hislip-1") << -1;
    QTest::newRow("espace") << QByteArray("hislip5 ") << -1;
    // The explicit size keeps the zero byte; without it the array would stop at "hislip5", which
    // is accepted.
    QTest::newRow("nul") << QByteArray("hislip5\0", 8) << -1;
    QTest::newRow("inst0") << QByteArray("inst0") << -1;
}

void TstHislip::sousAdresse()
{
    QFETCH(QByteArray, texte);
    QFETCH(int, adresse);
    QString raison;
    const auto lu = hislip::lireSousAdresse(texte, &raison);
    QCOMPARE(lu.value_or(-1), adresse);
    // A reason is given exactly when the address is refused.
    QCOMPARE(raison.isEmpty(), adresse >= 0);
}

void TstHislip::initialisation()
{
    hislip::Message m;
    m.type = Type::Initialize;
    m.parametre = 0x01015059; // version 1.1, vendor "PY"
    m.charge = "hislip9";
    const auto init = hislip::lireInitialize(m);
    QCOMPARE(init.version, quint16(0x0101));
    QCOMPARE(init.vendeur, QByteArray("PY"));
    QCOMPARE(init.sousAdresse, QByteArray("hislip9"));
    // The lower of the two versions, then the session id.
    QCOMPARE(hislip::parametreReponse(0x0101, 7), 0x01000007U);
    // Version 0x0009 is below the 0x0100 that capped the case above, so it is kept, and the
    // session id fills the lower 16 bits.
    QCOMPARE(hislip::parametreReponse(0x0009, 0xBEEF), 0x0009BEEFU);
}

// A size is eight bytes, highest first; a payload of 7 or 9 bytes gives no value instead of a
// guessed one.
void TstHislip::taille()
{
    QCOMPARE(hislip::ecrireTaille(0x0102030405060708).toHex(), QByteArray("0102030405060708"));
    QCOMPARE(hislip::lireTaille(hislip::ecrireTaille(1 << 20)), std::optional<quint64>(1 << 20));
    QVERIFY(!hislip::lireTaille("1234567"));
    QVERIFY(!hislip::lireTaille(QByteArray(9, '\0')));
}

QTEST_GUILESS_MAIN(TstHislip)
#include "tst_hislip.moc"
