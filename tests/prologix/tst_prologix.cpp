/*
 * Checks the Prologix command language against an emulated board at three depths: the line
 * splitter and interpreter called directly, the face behind a pseudo-terminal or a TCP port, and
 * the whole gateway run as a separate program. A client's bytes are cut into lines by
 * DecoupeurLignes, then InterpretePrologix runs each line on the board session, and its return
 * value is what the client gets back. Tests compare that answer and what the board recorded.
 * Before the board's raw bytes are compared, the test sends an SRQ? of its own and waits for the
 * answer, so this query is the last entry in the record.
 */
#include "banc.h"
#include "carte/session.h"
#include "link/protocole.h"
#include "passerelle/prologix/face.h"
#include "passerelle/prologix/interprete.h"
#include "passerelle/prologix/lignes.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace {

// Two instruments: 5 as the emulator makes it, 9 with answers of its own.
ReglagesCarte deuxInstruments()
{
    // The settings start with instrument 5 alone; 9 is added with distinct answers, so that a
    // reply from the wrong instrument shows at once.
    ReglagesCarte r = carteRapide({5});
    Instrument neuf;
    neuf.identite = "AUTRE,INSTRUMENT,9,2.0";
    neuf.mesure = "+9.0";
    // 0x50 is bits 6 and 4, but a poll of 9 is expected to give 16, bit 4 alone: bit 6 reports a
    // service request, and `demande` is set below for 5, not for 9. Instrument 5 gives 65, that is
    // 64 + 1.
    neuf.status = 0x50;
    r.instruments.insert(9, neuf);
    r.instruments[5].demande = true;
    r.srq = true;
    return r;
}

// The gateway's bus on an emulated board, and what the face sees of it.
struct Banc : CarteOuverte
{
    // The link, the state and the exchange come from the base class, which is built before the
    // session that uses them and destroyed after it.
    explicit Banc(ReglagesCarte reglages = deuxInstruments())
        : CarteOuverte(std::move(reglages), 15000)
        , passerelle(liaison, etat, echange)
        , bus(passerelle)
    {
    }

    SessionCarte passerelle;
    // Another name for the same session, not a second one: it must stay declared after the member
    // it refers to.
    SessionCarte &bus;
};

// Byte 1 in an expected answer stands for one whole error line.
QRegularExpression attendu(const QByteArray &reponse)
{
    // Each piece is escaped before the error pattern is put between them, so the pattern itself
    // stays active. "\x01" followed by "5\r\n" thus expects one error line, then exactly 5.
    // Latin-1 maps each byte to one character, and the anchoring refuses anything before or after.
    QStringList parties;
    for (const QByteArray &partie : reponse.split('\x01'))
        parties << QRegularExpression::escape(QString::fromLatin1(partie));
    const QString motif = parties.join(QStringLiteral("Erreur : [^\\r\\n]+\\r\\n"));
    return QRegularExpression(QRegularExpression::anchoredPattern(motif));
}

// A TCP client of the face: what it got back, and a query sent again each
// time an answer line comes, until it has asked `fois` times.
struct ClientTcp
{
    ClientTcp(quint16 port, const QByteArray &reglages, const QByteArray &question, int fois)
    {
        // The question is captured by value because the lambda outlives the constructor's
        // arguments. Using the socket as context ends the connection with it.
        QObject::connect(&prise, &QTcpSocket::readyRead, &prise, [this, question, fois] {
            recu += prise.readAll();
            // A new query goes out when the lines received equal the queries sent, so one is under
            // way at a time. This counts on one line per answer; with `fois` at 0 nothing is sent
            // again.
            if (recu.count('\n') == envoyees && envoyees < fois) {
                ++envoyees;
                prise.write(question);
            }
        });
        prise.connectToHost(QHostAddress::LocalHost, port);
        // The connection is not made yet: the socket keeps these bytes and sends them once it is.
        // No answer can be handled before `envoyees` is set below, since that takes the event
        // loop.
        prise.write(reglages + question);
        envoyees = 1;
    }

    QTcpSocket prise;
    QByteArray recu;
    int envoyees = 0;
};

} // namespace

class TstPrologix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void langage_data();
    void langage();
    void decoupage_data();
    void decoupage();
    void lectureTardive();
    void pymeasure();
    void lienPty();
    void terminalBrut();
    void deuxClientsTcp();
    void tourATour();
    void clientRefuse();
    void clientParti();
    void blocTcp();
    void passerelle_data();
    void passerelle();
};

void TstPrologix::langage_data()
{
    QTest::addColumn<QByteArray>("entree");
    QTest::addColumn<QByteArray>("octets");  // what reaches the board
    QTest::addColumn<QByteArray>("reponse"); // what the client gets back

    const QByteArray idn5 = "TESTCARTE,INSTRUMENT EMULE,0,1.0\n";
    // The closing SRQ? of the last command is left out in this column; langage() adds it.
    QTest::newRow("address, data, ++read eoi")
        << QByteArray("++addr 5\n*IDN?\n++read eoi\n")
        << QByteArray("output(5,\"*IDN?\")\n\rSRQ?\n\renter(5)\n\r") << idn5;
    QTest::newRow("CR LF ends a line once")
        << QByteArray("++addr 5\r\n*IDN?\r\n++read\r\n")
        << QByteArray("output(5,\"*IDN?\")\n\rSRQ?\n\renter(5)\n\r") << idn5;
    // With ++auto 1 a data line is followed by a read, without any ++read from the client.
    QTest::newRow("++auto 1 reads after data, CR alone ends a line")
        << QByteArray("++auto 1\r++addr 9\rMEAS?\r")
        << QByteArray("output(9,\"MEAS?\")\n\rSRQ?\n\renter(9)\n\r") << QByteArray("+9.0\n");
    QTest::newRow("++auto 0 again reads nothing")
        << QByteArray("++auto 1\n++auto 0\n++addr 5\n*RST\n")
        << QByteArray("output(5,\"*RST\")\n\r") << QByteArray();
    QTest::newRow("read where nobody talks: nothing back")
        << QByteArray("++addr 7\n++read\n") << QByteArray("enter(7)\n\r") << QByteArray();
    // Nine queries, nine answers in the same order; for instance ++eoi starts at 1 and
    // ++read_tmo_ms at 500. The interpreter's own answers end in CR LF, while an instrument's
    // message keeps its own end.
    QTest::newRow("queries give the defaults")
        << QByteArray("++addr\n++auto\n++eoi\n++eos\n++eot_enable\n++eot_char\n++read_tmo_ms\n"
                      "++mode\n++savecfg\n")
        << QByteArray() << QByteArray("0\r\n0\r\n1\r\n0\r\n0\r\n0\r\n500\r\n1\r\n0\r\n");
    // Seven commands give no answer, and then five queries return the values set.
    QTest::newRow("settings are kept, none reaches the board")
        << QByteArray("++addr 17\n++eoi 0\n++eos 3\n++eot_char 13\n++read_tmo_ms 3000\n"
                      "++savecfg 1\n++mode 1\n++addr\n++eoi\n++eos\n++eot_char\n++read_tmo_ms\n")
        << QByteArray() << QByteArray("17\r\n0\r\n3\r\n13\r\n3000\r\n");
    QTest::newRow("++rst puts the defaults back")
        << QByteArray("++addr 5\n++auto 1\n++eot_enable 1\n++rst\n++addr\n++auto\n++eot_enable\n")
        << QByteArray() << QByteArray("0\r\n0\r\n0\r\n");
    // 42 is the character '*'. It comes after the LF of the message, not in its place.
    QTest::newRow("++eot appends its byte to a message read")
        << QByteArray("++addr 5\n++eot_enable 1\n++eot_char 42\n*IDN?\n++read\n")
        << QByteArray("output(5,\"*IDN?\")\n\rSRQ?\n\renter(5)\n\r") << idn5 + '*';
    // Unlike the other commands, "reset(" and "local(" have no LF CR after them; langage() has to
    // find their end another way.
    QTest::newRow("++clr is SDC") << QByteArray("++addr 5\n++clr\n") << QByteArray("reset(5)")
                                  << QByteArray();
    QTest::newRow("++loc is GTL") << QByteArray("++addr 12\n++loc\n") << QByteArray("local(12)")
                                  << QByteArray();
    QTest::newRow("++ifc is IFC") << QByteArray("++ifc\n") << QByteArray("clear\n\r")
                                  << QByteArray();
    // The status byte takes two steps: status(5) has the board poll, then enter(5) fetches the
    // value.
    QTest::newRow("++spoll, addressed instrument")
        << QByteArray("++addr 5\n++spoll\n") << QByteArray("status(5)\n\rSRQ?\n\renter(5)\n\r")
        << QByteArray("65\r\n");
    // The address given applies to this one poll: the ++addr query after it still answers 5.
    QTest::newRow("++spoll N leaves ++addr alone")
        << QByteArray("++addr 5\n++spoll 9\n++addr\n")
        << QByteArray("status(9)\n\rSRQ?\n\renter(9)\n\r") << QByteArray("16\r\n5\r\n");
    QTest::newRow("++srq") << QByteArray("++srq\n") << QByteArray("SRQ?\n\r")
                           << QByteArray("1\r\n");
    QTest::newRow("++ver") << QByteArray("++ver\n") << QByteArray()
                           << InterpretePrologix::version() + "\r\n";
    QTest::newRow("data keeps +, quotes and Latin-1")
        << QByteArray("++addr 5\nVOLT +1.5\nDISP \"\xe9t\xe9\"\n")
        << QByteArray("output(5,\"VOLT +1.5\")\n\routput(5,\"DISP \"\xe9t\xe9\"\")\n\r")
        << QByteArray();
    // The board's page is Windows-1252: bytes 0x80 to 0x9F are signs ("€", "…", "Ÿ").
    QTest::newRow("data keeps bytes 0x80 to 0x9F")
        << QByteArray("++addr 5\nA\x80\x85\x9f\n") << QByteArray("output(5,\"A\x80\x85\x9f\")\n\r")
        << QByteArray();
    // Escaping either plus is enough to make the line data, and the escape byte itself is not sent
    // on.
    QTest::newRow("escaped ++ is data")
        << QByteArray("++addr 5\n\x1b+\x1b+addr 9\n+\x1b+x\n")
        << QByteArray("output(5,\"++addr 9\")\n\routput(5,\"++x\")\n\r") << QByteArray();
    // B is a hexadecimal digit, so the literals are split to keep it out of the escape before it.
    QTest::newRow("ESC ESC is one ESC") << QByteArray("++addr 5\nA\x1b\x1b"
                                                      "B\n")
                                        << QByteArray("output(5,\"A\x1b"
                                                      "B\")\n\r")
                                        << QByteArray();
    // The wrapping output(5,"") takes 12 bytes and LF CR two more: 4082 + 14 = 4096. One byte more
    // is refused further down.
    QTest::newRow("longest command the board takes")
        << "++addr 5\n" + QByteArray(4082, 'A') + '\n'
        << "output(5,\"" + QByteArray(4082, 'A') + "\")\n\r" << QByteArray();

    // Refused: one error line, nothing on the wire, the settings unchanged.
    const QByteArray erreur = "\x01";
    QTest::newRow("escaped CR in data")
        << QByteArray("++addr 5\nA\x1b\rB\n") << QByteArray() << erreur;
    // A refused line must not trigger the automatic read either: nothing was asked, so a read
    // would wait for an answer that is not coming.
    QTest::newRow("escaped LF in data, then ++auto 1 reads nothing")
        << QByteArray("++auto 1\n++addr 5\n*IDN?\x1b\n\n") << QByteArray() << erreur;
    // The length is given so that the NUL and the rest of the line are part of the input.
    QTest::newRow("NUL in data") << QByteArray("A\0B\n", 4) << QByteArray() << erreur;
    QTest::newRow("one byte too long for the board") << "++addr 5\n" + QByteArray(4083, 'A') + '\n'
                                                     << QByteArray() << erreur;
    QTest::newRow("++trg") << QByteArray("++trg\n") << QByteArray() << erreur;
    QTest::newRow("++llo") << QByteArray("++llo\n") << QByteArray() << erreur;
    // Three commands, three lines back: the refusal of mode 0, then mode still at 1, then the
    // refusal of ++status.
    QTest::newRow("device mode") << QByteArray("++mode 0\n++mode\n++status 3\n") << QByteArray()
                                 << erreur + "1\r\n" + erreur;
    QTest::newRow("address out of range keeps the old one")
        << QByteArray("++addr 5\n++addr 31\n++addr\n") << QByteArray() << erreur + "5\r\n";
    QTest::newRow("secondary addresses")
        << QByteArray("++addr 5 96\n++spoll 5 96\n") << QByteArray() << erreur + erreur;
    // One error for each of the six commands. The last two show that an unknown or surplus
    // argument is refused, not ignored.
    QTest::newRow("bad values")
        << QByteArray("++eos 4\n++auto x\n++eot_char 256\n++read_tmo_ms 0\n++read foo\n++clr 5\n")
        << QByteArray() << erreur + erreur + erreur + erreur + erreur + erreur;
    QTest::newRow("unknown command")
        << QByteArray("++frob\n++\n") << QByteArray() << erreur + erreur;
}

void TstPrologix::langage()
{
    QFETCH(QByteArray, entree);
    QFETCH(QByteArray, octets);
    QFETCH(QByteArray, reponse);
    Banc banc;
    DecoupeurLignes decoupeur;
    InterpretePrologix interprete(banc.bus);
    QByteArray recu;
    // One splitter and one interpreter serve the whole input, so settings made by a line hold for
    // those after it.
    for (const LignePrologix &ligne : decoupeur.ajouter(entree))
        recu += interprete.executer(ligne);
    QVERIFY2(attendu(reponse).match(QString::fromLatin1(recu)).hasMatch(), recu.constData());
    // The board answers in order: once the SRQ? after them is answered,
    // every byte written before it has arrived.
    QVERIFY(banc.passerelle.ligne(protocole::srq(), 2000).ok());
    // Every read, and every command that may answer nothing, goes out with
    // the SRQ? that closes it behind it.
    QByteArrayList commandes;
    // Cuts the expected bytes back into single commands. "reset(5)" ends at its parenthesis; the
    // others run through their LF CR, which has to be searched for since quoted data may hold a
    // parenthesis.
    for (qsizetype i = 0; i < octets.size();) {
        const bool sansFin =
            octets.sliced(i).startsWith("local(") || octets.sliced(i).startsWith("reset(");
        const qsizetype fin = sansFin ? octets.indexOf(')', i) + 1 : octets.indexOf("\n\r", i) + 2;
        commandes.append(octets.mid(i, fin - i));
        i = fin;
    }
    QByteArray attendus;
    // An SRQ? is added after each command that is not already followed by one: "output, SRQ?,
    // enter" becomes "output, SRQ?, enter, SRQ?".
    for (qsizetype i = 0; i < commandes.size(); ++i) {
        attendus += commandes.at(i);
        if (commandes.at(i) != "SRQ?\n\r" &&
            (i + 1 == commandes.size() || commandes.at(i + 1) != "SRQ?\n\r"))
            attendus += "SRQ?\n\r";
    }
    // The SRQ? added here is the one sent by the test above. For a row that sends nothing to the
    // board, it is the whole record.
    QCOMPARE(banc.carte->recu(), attendus + "SRQ?\n\r");
}

void TstPrologix::decoupage_data()
{
    QTest::addColumn<QByteArray>("entree");
    QTest::addColumn<QByteArrayList>("lignes"); // "C:" a command, "D:" data, "L:" too long

    QTest::newRow("ends and empty lines")
        << QByteArray("\r\n++addr 5\r\nA\rB\n\n") << QByteArrayList{"C:addr 5", "D:A", "D:B"};
    // An escape makes the next byte plain data, whatever it is: CR and LF no longer end the line,
    // and an ordinary letter such as y simply loses its escape.
    QTest::newRow("escapes") << QByteArray("\x1b\r\x1b\n\x1b\x1b\x1b+x\x1by\n")
                             << QByteArrayList{"D:\r\n\x1b+xy"};
    // A command needs its first two bytes to be bare pluses. "++" followed by an escaped plus is
    // therefore the command "+c", while a single plus is data.
    QTest::newRow("escaped + is no command") << QByteArray("\x1b++a\n+\x1b+b\n++\x1b+c\n+d\n")
                                             << QByteArrayList{"D:++a", "D:++b", "C:+c", "D:+d"};
    QTest::newRow("an unfinished line waits") << QByteArray("++ver\nA") << QByteArrayList{"C:ver"};
    // The line is cut at k_ligneMax bytes and flagged; what is left of it is dropped up to its
    // end, so that it does not turn into a line of its own.
    QTest::newRow("too long, then the next line")
        << QByteArray(DecoupeurLignes::k_ligneMax + 1, 'x') + "\nB\n"
        << QByteArrayList{"L:" + QByteArray(DecoupeurLignes::k_ligneMax, 'x'), "D:B"};
}

void TstPrologix::decoupage()
{
    QFETCH(QByteArray, entree);
    QFETCH(QByteArrayList, lignes);
    // Whole, then a byte at a time: a piece may end anywhere, inside an escape too.
    for (const qsizetype pas : {entree.size(), qsizetype(1)}) {
        // A new splitter for each pass: an unfinished line or escape must not carry over from one
        // to the other.
        DecoupeurLignes decoupeur;
        QByteArrayList obtenues;
        for (qsizetype i = 0; i < entree.size(); i += pas) {
            for (const LignePrologix &l : decoupeur.ajouter(
                     QByteArrayView(entree).sliced(i, std::min(pas, entree.size() - i))))
                obtenues << (l.tropLongue ? "L:" : l.commande ? "C:" : "D:") + l.octets;
        }
        QCOMPARE(obtenues, lignes);
    }
}

void TstPrologix::lectureTardive()
{
    // An instrument slower than ++read_tmo_ms: the read gives nothing, and
    // its late message never reaches the next read, another instrument's.
    ReglagesCarte reglages = deuxInstruments();
    // The delay lies between the two time-outs used below: a 300 ms read gives up, a 3000 ms one
    // gets its answer.
    reglages.retard_ms = 1500;
    Banc banc(reglages);
    DecoupeurLignes decoupeur;
    InterpretePrologix interprete(banc.bus);
    // The splitter and interpreter are shared between calls, as for one client that stays
    // connected.
    const auto executer = [&](const QByteArray &entree) {
        QByteArray recu;
        for (const LignePrologix &ligne : decoupeur.ajouter(entree))
            recu += interprete.executer(ligne);
        return recu;
    };
    // The answer of 5 is still due about 1.2 s after this read gives up, that is while the next
    // command is under way.
    QCOMPARE(executer("++read_tmo_ms 300\n++addr 5\n*IDN?\n++read\n"), QByteArray());
    QCOMPARE(executer("++read_tmo_ms 3000\n++addr 9\n*IDN?\n++read\n"),
             QByteArray("AUTRE,INSTRUMENT,9,2.0\n"));
}

void TstPrologix::pymeasure()
{
    const QString python = QStringLiteral("/usr/bin/python3");
    // execute() also returns a non-zero value when the interpreter cannot be started, so a machine
    // without Python skips the test too.
    if (QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import pymeasure")}) != 0)
        QSKIP("PyMeasure (python3-pymeasure) is not installed");
    Banc banc;
    FacePrologix face(banc.passerelle);
    QTemporaryDir dossier;
    const QString lien = dossier.filePath(QStringLiteral("ttyPrologix"));
    QString erreur;
    QVERIFY2(face.ecouterPty(lien, &erreur), qPrintable(erreur));

    // The adapter as PyMeasure's users write it: its own defaults at opening,
    // ++addr before every line, ++read eoi to read; the status byte by hand.
    // A read takes the lines that come until the serial time-out: one wide
    // enough for a loaded machine.
    const QString script =
        QStringLiteral("import sys\n"
                       "from pymeasure.adapters import PrologixAdapter\n"
                       "a = PrologixAdapter(sys.argv[1], address=5, serial_timeout=1.5)\n"
                       "print(a.ask('*IDN?').strip())\n"
                       "a.write('++spoll')\n"
                       "print(int(a.connection.readline()))\n");
    QProcess client;
    client.start(python, {QStringLiteral("-c"), script, lien});
    // The face runs in this process and needs its event loop. QProcess::waitForFinished() would
    // not run that loop, and the client would wait for answers that nobody sends.
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 60000);
    QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());
    QCOMPARE(client.readAllStandardOutput(), QByteArray("TESTCARTE,INSTRUMENT EMULE,0,1.0\n65\n"));
    // The settings PyMeasure sends at opening and before each line stay in the interpreter; just
    // the query, its read and the poll reach the board.
    QCOMPARE(banc.carte->commandes(),
             (QByteArrayList{"output(5,\"*IDN?\")", "SRQ?", "enter(5)", "SRQ?", "status(5)", "SRQ?",
                             "enter(5)", "SRQ?"}));
}

void TstPrologix::lienPty()
{
    Banc banc;
    QTemporaryDir dossier;
    const QString fichier = dossier.filePath(QStringLiteral("fichier"));
    QFile(fichier).open(QIODevice::WriteOnly);
    const QString lien = dossier.filePath(QStringLiteral("ttyPrologix"));
    QVERIFY(QFile::link(QStringLiteral("/nonexistent"), lien)); // left by an earlier run
    {
        FacePrologix face(banc.passerelle);
        QString erreur;
        // A regular file at the link's path is not replaced, and the error names it. The same face
        // can then be given another path.
        QVERIFY(!face.ecouterPty(fichier, &erreur));
        QVERIFY(erreur.contains(fichier));
        QVERIFY(QFileInfo(fichier).isFile());
        // The dangling link, in contrast, is replaced by one to the new terminal.
        QVERIFY2(face.ecouterPty(lien, &erreur), qPrintable(erreur));
        QCOMPARE(QFileInfo(lien).symLinkTarget(), face.cheminPty());
    }
    // Both checks are needed: exists() follows the link and is false for a dangling one too, while
    // isSymLink() looks at the link itself. Destroying the face must have removed it.
    QVERIFY(!QFileInfo::exists(lien) && !QFileInfo(lien).isSymLink());
}

void TstPrologix::terminalBrut()
{
    // A client that opens the link as a plain file and sets nothing: the
    // terminal must not echo the answers back as lines, nor change CR.
    Banc banc;
    FacePrologix face(banc.passerelle);
    QTemporaryDir dossier;
    const QString lien = dossier.filePath(QStringLiteral("ttyPrologix"));
    QVERIFY(face.ecouterPty(lien));
    // Non-blocking, because the face answers from this same thread: a read that waited would stop
    // the event loop it depends on. O_NOCTTY keeps the terminal from becoming the test's
    // controlling one.
    const int fd = ::open(QFile::encodeName(lien).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    const QByteArray envoi = "++ver\r++addr 5\r++spoll\r";
    QCOMPARE(::write(fd, envoi.constData(), size_t(envoi.size())), ssize_t(envoi.size()));
    QByteArray recu;
    // Adds what has arrived to `recu` and returns the total, so it can be called again and again
    // by QTRY_COMPARE. With nothing to read, read() gives -1 and the loop ends.
    const auto lire = [&] {
        char tampon[256];
        ssize_t n = 0;
        while ((n = ::read(fd, tampon, sizeof tampon)) > 0)
            recu.append(tampon, n);
        return recu;
    };
    const QByteArray attendu = InterpretePrologix::version() + "\r\n65\r\n";
    QTRY_COMPARE(lire(), attendu);
    QVERIFY(banc.passerelle.ligne(protocole::srq(), 2000).ok());
    // Had the terminal echoed the answers, they would have come back as data lines and appear here
    // as output(5,...) commands.
    QCOMPARE(banc.carte->recu(), QByteArray("status(5)\n\rSRQ?\n\renter(5)\n\rSRQ?\n\rSRQ?\n\r"));
    // Read once more after the exchange with the board, to catch bytes that came late.
    QCOMPARE(lire(), attendu);
    ::close(fd);
}

void TstPrologix::deuxClientsTcp()
{
    // Each reply a little late, so that one client's lines come while the
    // other's exchange waits on the board.
    ReglagesCarte reglages = deuxInstruments();
    reglages.retard_ms = 5;
    Banc banc(reglages);
    FacePrologix face(banc.passerelle);
    QString erreur;
    QVERIFY2(face.ecouterTcp(0, QHostAddress::LocalHost, {}, &erreur), qPrintable(erreur));
    constexpr int k_fois = 25;
    // The two clients set different addresses on the same face: if they shared their settings, one
    // would get the other's identity.
    ClientTcp cinq(face.portTcp(), "++auto 1\n++addr 5\n", "*IDN?\n", k_fois);
    ClientTcp neuf(face.portTcp(), "++addr 9\n++auto 1\n", "*IDN?\n", k_fois);
    QTRY_VERIFY_WITH_TIMEOUT(cinq.recu.count('\n') >= k_fois && neuf.recu.count('\n') >= k_fois,
                             30000);
    // The whole stream is compared, so a line lost, doubled or mixed with the other client's would
    // show.
    QCOMPARE(cinq.recu, QByteArray("TESTCARTE,INSTRUMENT EMULE,0,1.0\n").repeated(k_fois));
    QCOMPARE(neuf.recu, QByteArray("AUTRE,INSTRUMENT,9,2.0\n").repeated(k_fois));
    QCOMPARE(face.clientsTcp(), 2);
    cinq.prise.disconnectFromHost();
    // The count drops when the face handles the disconnection in the event loop, hence the wait.
    QTRY_COMPARE(face.clientsTcp(), 1);
}

void TstPrologix::tourATour()
{
    // One client sends many lines at once, another a single query just after:
    // the clients take turns line by line, so the second is not kept waiting
    // for all of the first one's lines.
    Banc banc;
    FacePrologix face(banc.passerelle);
    QVERIFY(face.ecouterTcp(0, QHostAddress::LocalHost));
    constexpr int k_lignes = 60;
    // With an empty question and `fois` at 0 this client sends everything at once and then just
    // collects the answers.
    ClientTcp cinq(face.portTcp(),
                   "++addr 5\n++auto 1\n" + QByteArray("*IDN?\n").repeated(k_lignes), {}, 0);
    ClientTcp neuf(face.portTcp(), "++addr 9\n++auto 1\n*IDN?\n", {}, 0);
    // -1 stands for "the second client has had no answer yet".
    int cinqAvantNeuf = -1;
    // Notes how many answers the first client had when the second one's arrived.
    QObject::connect(&neuf.prise, &QTcpSocket::readyRead, &neuf.prise,
                     [&] { cinqAvantNeuf = int(cinq.recu.count('\n')); });
    QTRY_VERIFY_WITH_TIMEOUT(cinq.recu.count('\n') == k_lignes, 30000);
    QCOMPARE(neuf.recu, QByteArray("AUTRE,INSTRUMENT,9,2.0\n"));
    // The second client has three lines to run, so by turns its answer comes after a few of the
    // first one's. Half of the 60 leaves room for the time its connection takes; without turns the
    // count would be near 60.
    QVERIFY2(cinqAvantNeuf >= 0 && cinqAvantNeuf < k_lignes / 2,
             qPrintable(QString::number(cinqAvantNeuf)));
    QCOMPARE(cinq.recu, QByteArray("TESTCARTE,INSTRUMENT EMULE,0,1.0\n").repeated(k_lignes));
}

void TstPrologix::clientRefuse()
{
    Banc banc;
    FacePrologix face(banc.passerelle);
    QList<QHostAddress> vues;
    // The filter notes each address it is asked about and refuses it.
    QVERIFY(face.ecouterTcp(0, QHostAddress::LocalHost, [&](const QHostAddress &a) {
        vues << a;
        return false;
    }));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, face.portTcp());
    // If this line were run despite the refusal, the board would record a "clear".
    client.write("++ifc\n");
    // The refusal shows to the client as a closed connection, not as a message.
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(vues, QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)});
    QCOMPARE(face.clientsTcp(), 0);
    QVERIFY(banc.passerelle.ligne(protocole::srq(), 2000).ok());
    QCOMPARE(banc.carte->recu(), QByteArray("SRQ?\n\r"));
}

void TstPrologix::clientParti()
{
    // While the bus is busy, a client sends lines and resets the connection
    // before they run: they are dropped, and the next client is served. (A
    // client that only ends its input gets its lines run.)
    Banc banc;
    FacePrologix face(banc.passerelle);
    QVERIFY(face.ecouterTcp(0, QHostAddress::LocalHost));
    {
        // Holds the bus until the end of this block, so that no line of the client can run on the
        // board meanwhile.
        const Echange::Jeton occupe(banc.echange);
        QTcpSocket parti;
        parti.connectToHost(QHostAddress::LocalHost, face.portTcp());
        parti.write("++auto 1\n++addr 5\n*IDN?\n");
        // One waiter means the face has received the lines and is queued behind the token;
        // resetting earlier would test nothing.
        QTRY_COMPARE(banc.echange.enAttente(), std::size_t(1));
        // Lingering on with a time of zero makes closing send a reset instead of a normal end of
        // stream, which the face would treat as a client still owed its answers.
        const linger reset{1, 0};
        ::setsockopt(int(parti.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        parti.abort();
        // The face must forget the client while the bus is still held, before its queued line gets
        // a turn.
        QTRY_COMPARE(face.clientsTcp(), 0);
    }
    ClientTcp neuf(face.portTcp(), "++addr 9\n++auto 1\n", "*IDN?\n", 1);
    QTRY_COMPARE(neuf.recu, QByteArray("AUTRE,INSTRUMENT,9,2.0\n"));
    // Nothing for instrument 5 appears: the dropped lines did not run once the bus was free.
    QCOMPARE(banc.carte->commandes(),
             (QByteArrayList{"output(9,\"*IDN?\")", "SRQ?", "enter(9)", "SRQ?"}));
}

void TstPrologix::passerelle_data()
{
    QTest::addColumn<QString>("reseau");
    QTest::addColumn<bool>("admis");
    QTest::newRow("loopback allowed") << QStringLiteral("127.0.0.0/8") << true;
    QTest::newRow("loopback outside --autoriser") << QStringLiteral("10.0.0.0/8") << false;
}

void TstPrologix::passerelle()
{
    QFETCH(QString, reseau);
    QFETCH(bool, admis);
    // The program's path comes from the environment; without it the test is skipped, not failed.
    const QString programme = qEnvironmentVariable("TESTCARTE_PASSERELLE");
    if (programme.isEmpty())
        QSKIP("TESTCARTE_PASSERELLE is not set");
    const auto carte = demarrerCarte(deuxInstruments());
    QTemporaryDir dossier;
    const QString lien = dossier.filePath(QStringLiteral("ttyPrologix"));
    QProcess passerelle;
    // Port 0 lets the system pick a free one, so the number has to be read from the program's
    // output below.
    passerelle.start(programme,
                     {QStringLiteral("--port"), carte->chemin(), QStringLiteral("--sans-portmap"),
                      QStringLiteral("--autoriser"), reseau, QStringLiteral("--prologix-tcp"),
                      QStringLiteral("0"), QStringLiteral("--prologix-pty"), lien});
    QByteArray sortie;
    // Reading empties the process's buffer, so the output is gathered in `sortie` at each try; the
    // port is looked up in that same text.
    QTRY_VERIFY_WITH_TIMEOUT((sortie += passerelle.readAllStandardOutput()).contains("prête"),
                             30000);
    const QRegularExpressionMatch port =
        QRegularExpression(QStringLiteral("prologix tcp (\\d+)")).match(QString::fromUtf8(sortie));
    QVERIFY2(port.hasMatch(), sortie.constData());
    QVERIFY(QFileInfo(lien).isSymLink());

    ClientTcp client(quint16(port.captured(1).toUInt()), "++addr 9\n++auto 1\n", "*IDN?\n", 1);
    if (admis) {
        QTRY_COMPARE_WITH_TIMEOUT(client.recu, QByteArray("AUTRE,INSTRUMENT,9,2.0\n"), 10000);
    } else {
        // A client outside the allowed network is disconnected without a byte, and its read must
        // not have reached the board.
        QTRY_COMPARE_WITH_TIMEOUT(client.prise.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(client.recu, QByteArray());
        QVERIFY(!carte->commandes().contains("enter(9)"));
    }
    // An orderly stop has to remove the terminal's link as well, which is checked after the
    // process has ended.
    passerelle.terminate();
    QVERIFY(passerelle.waitForFinished(10000));
    QVERIFY(!QFileInfo(lien).isSymLink());
}

void TstPrologix::blocTcp()
{
    // A 100 kB block, every byte value in it, with a pause longer than the
    // gathering gap halfway: "++read" gives it back whole and exact, then LF.
    constexpr qsizetype k_taille = 100000;
    ReglagesCarte reglages = deuxInstruments();
    reglages.longue.genre = ReponseLongue::Genre::Bloc;
    reglages.longue.taille = k_taille;
    // The pause is shorter than the 3000 ms read time-out set by the client, so the read must wait
    // through it and not end with half a block.
    reglages.longue.pause_ms = 1500;
    Banc banc(std::move(reglages));
    FacePrologix face(banc.passerelle);
    QVERIFY(face.ecouterTcp(0, QHostAddress::LocalHost));
    QTcpSocket client;
    QByteArray recu;
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { recu += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, face.portTcp());
    client.write("++addr 5\n++read_tmo_ms 3000\nCURV?\n++read eoi\n");
    const QByteArray bloc = enteteBloc(k_taille) + donneesBloc(k_taille);
    // One byte more than the block, for the LF that closes it.
    QTRY_VERIFY_WITH_TIMEOUT(recu.size() >= bloc.size() + 1, 60000);
    // The data is compared by digest first, past the block's header: a mismatch then prints two
    // short values. The comparison after it covers the header and the final LF.
    QCOMPARE(QCryptographicHash::hash(recu.sliced(enteteBloc(k_taille).size(), k_taille),
                                      QCryptographicHash::Sha256),
             QCryptographicHash::hash(donneesBloc(k_taille), QCryptographicHash::Sha256));
    QCOMPARE(recu, bloc + '\n');
}

QTEST_GUILESS_MAIN(TstPrologix)
#include "tst_prologix.moc"
