#include "banc.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

namespace {

// One exchange on a board: open, "config", the report, close. Returns the
// report as the link received it.
QByteArray unEchange(const QString &chemin)
{
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    rs232.setNomPeripherique(chemin);
    rs232.ouvrir();
    rs232.envoie(protocole::config());
    if (!rs232.attend_reponse(false))
        return {};
    const QByteArray rapport = rs232.lireReponse();
    rs232.fermer();
    journal::vider();
    return rapport;
}

// The lines of one exchange as the journal must show them, without their times.
QStringList attendues(const QString &chemin, const QByteArray &rapport)
{
    // A pseudo-terminal: no driver to read, no low latency to set, the floor.
    return {QStringLiteral("ouverture ") + chemin +
                QStringLiteral(" : pilote inconnu, basse latence refusée par le pilote, "
                               "écart 5 ms (latence inconnue)"),
            QStringLiteral("envoi 8 config\\n\\r"),
            QStringLiteral("réception %1 ").arg(rapport.size()) +
                QString::fromLatin1(journal::echapper(rapport)),
            QStringLiteral("fermeture ") + chemin};
}

// Splits "12345.678 rest" lines, checking that the times are monotonic
// milliseconds with three decimals that never go back.
QStringList sansLesTemps(const QStringList &lignes)
{
    static const QRegularExpression forme(QStringLiteral(R"(^(\d+\.\d{3}) (.*)$)"));
    QStringList reste;
    double precedent = 0;
    for (const QString &ligne : lignes) {
        const auto m = forme.match(ligne);
        if (!m.hasMatch()) {
            qWarning("not a journal line: %s", qPrintable(ligne));
            return {};
        }
        const double t = m.captured(1).toDouble();
        if (t < precedent) {
            qWarning("time goes back: %s", qPrintable(ligne));
            return {};
        }
        precedent = t;
        reste << m.captured(2);
    }
    return reste;
}

std::mutex g_mutexMessages;
QStringList g_messages;

void capturer(QtMsgType, const QMessageLogContext &contexte, const QString &message)
{
    if (QByteArrayView(contexte.category) != "testcarte.liaison")
        return;
    const std::lock_guard verrou(g_mutexMessages);
    g_messages << message;
}

QStringList messagesCaptures()
{
    const std::lock_guard verrou(g_mutexMessages);
    return g_messages;
}

} // namespace

// The journal of the link: its lines, the file it appends to, the logging category.
class TstJournal : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void echappement_data();
    void echappement();
    void unEchangeDansLeFichier();
    void categorie();
    void abonne();
    void borneEtRotation();
};

void TstJournal::echappement_data()
{
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<qsizetype>("max");
    QTest::addColumn<QByteArray>("attendu");
    QTest::newRow("printable") << QByteArray("Err4 +1.5E-3 ~") << qsizetype(-1)
                               << QByteArray("Err4 +1.5E-3 ~");
    QTest::newRow("line ends") << QByteArray("a\r\nb") << qsizetype(-1) << QByteArray("a\\r\\nb");
    QTest::newRow("controls, DEL, high bytes, NUL")
        << QByteArray("\x00\x01\x1b\x7f\xb0\xff", 6) << qsizetype(-1)
        << QByteArray("\\x00\\x01\\x1B\\x7F\\xB0\\xFF");
    QTest::newRow("the backslash itself")
        << QByteArray("\\n") << qsizetype(-1) << QByteArray("\\x5Cn");
    QTest::newRow("first bytes only")
        << QByteArray("abc\r\ndef") << qsizetype(4) << QByteArray("abc\\r");
    QTest::newRow("limit beyond the end") << QByteArray("ab") << qsizetype(40) << QByteArray("ab");
}

void TstJournal::echappement()
{
    QFETCH(QByteArray, octets);
    QFETCH(qsizetype, max);
    QFETCH(QByteArray, attendu);
    QCOMPARE(journal::echapper(octets, max), attendu);
}

void TstJournal::unEchangeDansLeFichier()
{
    auto carte = demarrerCarte();
    QTemporaryDir dossier;
    const QString chemin = dossier.filePath(QStringLiteral("journal.txt"));
    {
        QFile avant(chemin);
        QVERIFY(avant.open(QIODevice::WriteOnly));
        avant.write("gardé\n");
    }
    journal::Fichier fichier;
    QString erreur;
    QVERIFY2(fichier.ouvrir(chemin, &erreur), qPrintable(erreur));
    const QByteArray rapport = unEchange(carte->chemin());
    QVERIFY(rapport.contains(protocole::k_marqueRapport));

    // Read while the file is still open: every line is written as it comes.
    QFile lu(chemin);
    QVERIFY(lu.open(QIODevice::ReadOnly));
    QStringList lignes = QString::fromUtf8(lu.readAll()).split(u'\n');
    QCOMPARE(lignes.takeLast(), QString()); // every line ends with LF
    QCOMPARE(lignes.takeFirst(), QStringLiteral("gardé"));
    QVERIFY(lignes.takeFirst().startsWith(QStringLiteral("# testcarte ")));
    QCOMPARE(sansLesTemps(lignes), attendues(carte->chemin(), rapport));
    QCOMPARE(carte->recu(), protocole::config());
}

void TstJournal::categorie()
{
    auto carte = demarrerCarte();
    const QtMessageHandler precedent = qInstallMessageHandler(capturer);
    // Off unless asked for.
    QVERIFY(!lcLiaison().isDebugEnabled());
    QVERIFY(!journal::actif());
    unEchange(carte->chemin());
    QVERIFY(messagesCaptures().isEmpty());

    QLoggingCategory::setFilterRules(QStringLiteral("testcarte.liaison.debug=true"));
    const QByteArray rapport = unEchange(carte->chemin());
    QLoggingCategory::setFilterRules({});
    qInstallMessageHandler(precedent);
    QCOMPARE(sansLesTemps(messagesCaptures()), attendues(carte->chemin(), rapport));
}

// A live view gets every line with neither file nor category, then nothing
// once it is removed.
void TstJournal::abonne()
{
    auto carte = demarrerCarte();
    std::mutex mutex;
    QStringList recues;
    journal::setAbonne([&](const QByteArray &ligne) {
        const std::lock_guard verrou(mutex);
        recues << QString::fromUtf8(ligne);
    });
    QVERIFY(journal::actif());
    const QByteArray rapport = unEchange(carte->chemin());
    journal::setAbonne({});
    QVERIFY(!journal::actif());
    unEchange(carte->chemin());
    const std::lock_guard verrou(mutex);
    QCOMPARE(sansLesTemps(recues), attendues(carte->chemin(), rapport));
}

// A bounded journal never grows past its size: the full file becomes .1,
// and long data is noted by its size.
void TstJournal::borneEtRotation()
{
    QTemporaryDir dossier;
    const QString chemin = dossier.filePath(QStringLiteral("journal.txt"));
    {
        journal::Fichier fichier;
        QString erreur;
        QVERIFY2(fichier.ouvrir(chemin, &erreur, 64 * 1024), qPrintable(erreur));
        const QByteArray bloc(100000, 'x');
        for (int i = 0; i < 500; ++i) {
            journal::reception(bloc);
            journal::client(QStringLiteral("ligne %1 ").arg(i) + QString(200, u'y'));
        }
    }
    QFile present(chemin);
    QFile ancien(chemin + QStringLiteral(".1"));
    QVERIFY(present.exists() && ancien.exists());
    QVERIFY(present.size() <= 64 * 1024);
    QVERIFY(ancien.size() <= 64 * 1024);
    QVERIFY(present.open(QIODevice::ReadOnly));
    const QByteArray texte = present.readAll();
    QVERIFY(texte.contains("100000 octets, début xxx"));
    QVERIFY(!texte.contains(QByteArray(300, 'x')));
    QVERIFY(texte.contains("ligne 499 "));
}

QTEST_GUILESS_MAIN(TstJournal)
#include "tst_journal.moc"
