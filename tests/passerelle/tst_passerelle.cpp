// The gateway's pieces that need no client: record marking, device names,
// the access filter, the bounds of the RPC decoder.
#include "passerelle/commun/acces.h"
#include "passerelle/vxi11/portmap.h"
#include "passerelle/vxi11/protocole.h"
#include "passerelle/vxi11/rpc.h"
#include "passerelle/vxi11/serveur.h"
#include "passerelle/vxi11/xdr.h"

#include <QTest>
#include <QtEndian>

namespace {

// Builds one fragment of RPC record marking: a big-endian word whose top bit marks the last
// fragment and whose low 31 bits give the length. fragment("abcd", true) is 80 00 00 04, then the
// four letters.
QByteArray fragment(const QByteArray &octets, bool dernier)
{
    QByteArray entete(4, Qt::Uninitialized);
    qToBigEndian<quint32>((dernier ? 0x80000000U : 0U) | quint32(octets.size()), entete.data());
    return entete + octets;
}

} // namespace

class TstPasserelle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void enregistrements_data();
    void enregistrements();
    void enregistrementTropLong();
    void noms_data();
    void noms();
    void acces_data();
    void acces();
    void accesIllisible();
    void appelBorne();
    void portMapper();
};

void TstPasserelle::enregistrements_data()
{
    QTest::addColumn<QByteArray>("flux");
    QTest::addColumn<qsizetype>("morceau"); // bytes handed over at a time
    QTest::addColumn<QList<QByteArray>>("attendus");
    const QByteArray deux = fragment("abcd", true) + fragment("efgh", true);
    QTest::newRow("deux d'un coup") << deux << deux.size() << QList<QByteArray>{"abcd", "efgh"};
    QTest::newRow("octet par octet") << deux << qsizetype(1) << QList<QByteArray>{"abcd", "efgh"};
    // These 16 bytes, handed over three at a time, are cut inside each of the three headers (after
    // bytes 3, 9 and 12). The empty fragment in the middle must neither end the record nor count
    // as an error.
    const QByteArray morcele = fragment("ab", false) + fragment("", false) + fragment("cd", true);
    QTest::newRow("trois fragments") << morcele << qsizetype(3) << QList<QByteArray>{"abcd"};
    // The fragment is complete but not marked as last, so no record comes out and the reader keeps
    // waiting without an error.
    QTest::newRow("incomplet") << fragment("abcd", false) << qsizetype(8) << QList<QByteArray>{};
}

void TstPasserelle::enregistrements()
{
    QFETCH(QByteArray, flux);
    QFETCH(qsizetype, morceau);
    QFETCH(QList<QByteArray>, attendus);
    // The bound of 64 bytes is well above each record in the rows, so an error here can come from
    // the marking alone.
    Enregistrements e(64);
    QList<QByteArray> recus;
    for (qsizetype i = 0; i < flux.size(); i += morceau)
        recus += e.ajouter(flux.mid(i, morceau));
    QCOMPARE(recus, attendus);
    QVERIFY(!e.erreur());
}

void TstPasserelle::enregistrementTropLong()
{
    // Refused from the headers alone, across fragments, before the data comes.
    Enregistrements e(10);
    // Six bytes of the ten allowed are now held, in a record that is still open.
    QVERIFY(e.ajouter(fragment("123456", false)).isEmpty());
    QVERIFY(!e.erreur());
    // Just the 4-byte header is handed over. It announces 6 bytes more, and 6 + 6 = 12 exceeds 10,
    // so the error must be raised before they arrive.
    QVERIFY(e.ajouter(fragment("123456", true).left(4)).isEmpty());
    QVERIFY(e.erreur());
    // The error is final: even a small, well-formed record gives nothing afterwards.
    QVERIFY(e.ajouter(fragment("1", true)).isEmpty());
}

void TstPasserelle::noms_data()
{
    QTest::addColumn<QByteArray>("nom");
    QTest::addColumn<int>("inst0");
    QTest::addColumn<int>("genre"); // -1: refused
    QTest::addColumn<int>("adresse");
    // The kinds are stored as int so that -1 can stand for a refused name in the same column.
    const int instrument = int(Cible::Genre::Instrument);
    QTest::newRow("gpib0,5") << QByteArray("gpib0,5") << -1 << instrument << 5;
    QTest::newRow("gpib,30") << QByteArray("gpib,30") << -1 << instrument << 30;
    QTest::newRow("HPIB,0") << QByteArray("HPIB,0") << -1 << instrument << 0;
    QTest::newRow("gpib0") << QByteArray("gpib0") << -1 << int(Cible::Genre::Interface) << 0;
    QTest::newRow("inst0") << QByteArray("inst0") << -1 << int(Cible::Genre::Passerelle) << 0;
    // The same name as in the row above: a configured address turns "inst0" into that instrument,
    // while -1 leaves it naming the gateway itself.
    QTest::newRow("inst0 → 9") << QByteArray("inst0") << 9 << instrument << 9;
    // In the refused rows the last column is a filler; noms() returns before it would compare the
    // address.
    QTest::newRow("secondaire") << QByteArray("gpib0,5,2") << -1 << -1 << 0;
    QTest::newRow("31") << QByteArray("gpib0,31") << -1 << -1 << 0;
    QTest::newRow("gpib1,5") << QByteArray("gpib1,5") << -1 << -1 << 0;
    QTest::newRow("espace") << QByteArray("gpib0, 5") << -1 << -1 << 0;
    QTest::newRow("vide") << QByteArray() << -1 << -1 << 0;
}

void TstPasserelle::noms()
{
    QFETCH(QByteArray, nom);
    QFETCH(int, inst0);
    QFETCH(int, genre);
    QFETCH(int, adresse);
    QString raison;
    const auto cible = ServeurVxi11::lireNom(nom, inst0, &raison);
    QCOMPARE(cible.has_value(), genre >= 0);
    // A refusal must come with a reason for the caller.
    if (!cible) {
        QVERIFY(!raison.isEmpty());
        return;
    }
    QCOMPARE(int(cible->genre), genre);
    QCOMPARE(cible->adresse, adresse);
}

void TstPasserelle::acces_data()
{
    QTest::addColumn<QStringList>("reseaux");
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("autorise");
    // An empty list means no restriction: any client is let in.
    QTest::newRow("aucun réseau") << QStringList{} << "203.0.113.7" << true;
    QTest::newRow("préfixe, dedans") << QStringList{"192.168.1.0/24"} << "192.168.1.77" << true;
    QTest::newRow("préfixe, dehors") << QStringList{"192.168.1.0/24"} << "192.168.2.1" << false;
    QTest::newRow("masque pointé") << QStringList{"10.0.0.0/255.0.0.0"} << "10.9.8.7" << true;
    // An IPv6 socket that also takes IPv4 clients reports them in this mapped form, which must
    // match an IPv4 network.
    QTest::newRow("IPv4 vue en IPv6") << QStringList{"127.0.0.0/8"} << "::ffff:127.0.0.1" << true;
    QTest::newRow("second réseau")
        << QStringList{"192.0.2.0/24", "127.0.0.1/32"} << "127.0.0.1" << true;
    // Loopback has no exemption: once a list is given, it must be covered like any other address.
    QTest::newRow("loopback exclue") << QStringList{"192.0.2.0/24"} << "127.0.0.1" << false;
    QTest::newRow("IPv6") << QStringList{"fd00::/8"} << "fd12::1" << true;
}

void TstPasserelle::acces()
{
    QFETCH(QStringList, reseaux);
    QFETCH(QString, client);
    QFETCH(bool, autorise);
    FiltreAcces filtre;
    // lire() returns an error text, so nullopt is success. With no listening address given, the
    // filter falls back to the local host.
    QCOMPARE(filtre.lire({}, reseaux), std::nullopt);
    QCOMPARE(filtre.ecoute(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(filtre.autorise(QHostAddress(client)), autorise);
}

void TstPasserelle::accesIllisible()
{
    FiltreAcces filtre;
    QVERIFY(filtre.lire(QStringLiteral("pas une adresse"), {}).has_value());
    // The ones of this mask are not contiguous, so it matches no prefix length; the next row's 33
    // exceeds the 32 bits of an IPv4 address.
    QVERIFY(filtre.lire({}, {QStringLiteral("10.0.0.0/255.0.255.0")}).has_value());
    QVERIFY(filtre.lire({}, {QStringLiteral("10.0.0.0/33")}).has_value());
    // The same object takes a good setting after three refused ones.
    QCOMPARE(filtre.lire(QStringLiteral("*"), {}), std::nullopt);
    QCOMPARE(filtre.ecoute(), QHostAddress(QHostAddress::AnyIPv4));
}

void TstPasserelle::appelBorne()
{
    // A count larger than the data or the bound is refused before any
    // allocation; nothing is left unread in a sound call.
    xdr::Ecrivain e;
    e.i32(1);
    e.u32(vxi11::k_donneesMax + 1);
    e.u32(0);
    e.i32(vxi11::k_fin);
    // The data really is one byte over the bound and present in full, so the refusal cannot be put
    // down to missing bytes.
    e.opaque(QByteArray(int(vxi11::k_donneesMax + 1), 'x'));
    QVERIFY(!vxi11::lireOperation(vxi11::DeviceWrite, e.octets()));
    xdr::Ecrivain lien;
    lien.i32(1);
    lien.booleen(false);
    lien.u32(0);
    lien.opaque("gpib0,5");
    QVERIFY(vxi11::lireCreateLink(lien.octets()));
    // Four bytes are one whole XDR unit, so the alignment stays right and it is the leftover that
    // is refused.
    QVERIFY(!vxi11::lireCreateLink(lien.octets() + "xxxx"));
    // The name's 7 bytes are padded to 8. Without the last four, the announced length runs past
    // the end of the data.
    QVERIFY(!vxi11::lireCreateLink(lien.octets().chopped(4)));
    rpc::Appel appel;
    QCOMPARE(rpc::lireAppel(rpc::appel(7, vxi11::k_coeur, 1, 10, lien.octets()), appel),
             rpc::Lecture::Appel);
    QCOMPARE(appel.xid, 7U);
    QCOMPARE(appel.arguments, lien.octets());
}

void TstPasserelle::portMapper()
{
    const PortMapper mapper({{vxi11::k_coeur, 1, 4880}, {vxi11::k_abandon, 1, 4881}});
    // Sends one call to program 100000, the port mapper, and returns what follows the reply's
    // header: six words, 24 bytes, as the verifier has an empty body.
    const auto question = [&](quint32 version, quint32 procedure, const QByteArray &arguments) {
        const QByteArray r = mapper.repondre(rpc::appel(3, 100000, version, procedure, arguments),
                                             QHostAddress(QStringLiteral("192.0.2.9")));
        xdr::Lecteur l(r);
        for (int i = 0; i < 6; ++i) // xid, reply, accepted, verifier (2), state
            l.u32();
        return r.mid(l.position());
    };
    // Version 2, procedure 3 asks for the port of a program, version and protocol; the fourth
    // word, the port, is unused in a question. The answer is read as one 32-bit word, so a reply
    // shorter than that must not reach this conversion.
    const auto port = [&](quint32 programme, quint32 protocole) {
        xdr::Ecrivain e;
        for (const quint32 v : {programme, 1U, protocole, 0U})
            e.u32(v);
        return qFromBigEndian<quint32>(question(2, 3, e.octets()).constData());
    };
    QCOMPARE(port(vxi11::k_coeur, 6), 4880U); // TCP
    QCOMPARE(port(vxi11::k_abandon, 6), 4881U);
    // Protocol 17 is UDP. Port 0 is the protocol's way to say "not registered", which the unknown
    // program below gets too.
    QCOMPARE(port(vxi11::k_coeur, 17), 0U); // not over UDP
    QCOMPARE(port(0x20000000, 6), 0U);
    xdr::Ecrivain getaddr;
    getaddr.u32(vxi11::k_coeur);
    getaddr.u32(1);
    for (const QByteArray &texte : {QByteArray("tcp"), QByteArray(), QByteArray()})
        getaddr.opaque(texte);
    // Version 4, procedure 3 answers with a text address instead: the host, then the port's high
    // and low bytes. The host is the address passed to repondre() in the lambda above.
    const QByteArray reponse = question(4, 3, getaddr.octets());
    xdr::Lecteur adresse(reponse);
    QCOMPARE(adresse.opaque(64), QByteArray("192.0.2.9.19.16")); // 19 * 256 + 16 = 4880
    // Four bytes cannot hold a call, and the answer is then no bytes at all rather than an RPC
    // error.
    QVERIFY(mapper.repondre("junk", {}).isEmpty());
}

QTEST_GUILESS_MAIN(TstPasserelle)
#include "tst_passerelle.moc"
