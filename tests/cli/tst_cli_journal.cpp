// testcarte-cli --journal: the file people are asked to send holds every
// reply of the board, each between the write that drew it and the next.

#include "banc.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(ReglagesCarte)

namespace {

// One line of the journal: what happened, and its bytes as the journal shows them.
struct Evenement
{
    QByteArray genre; // "envoi", "réception", "fermeture", ...
    QByteArray texte; // what follows the kind: the byte count and the bytes
};

QList<Evenement> lireJournal(const QString &chemin)
{
    QFile f(chemin);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<Evenement> evenements;
    for (const QByteArray &ligne : f.readAll().split('\n')) {
        if (ligne.startsWith('#') || ligne.isEmpty())
            continue;
        const QList<QByteArray> champs = ligne.split(' ');
        if (champs.size() < 2)
            continue;
        evenements.append({champs.at(1), ligne.mid(champs.at(0).size() + champs.at(1).size() + 2)});
    }
    return evenements;
}

// The index of the first write at or after `depuis` holding `commande`; the
// journal's end when none.
qsizetype envoi(const QList<Evenement> &journal, const QByteArray &commande, qsizetype depuis)
{
    for (qsizetype i = depuis; i < journal.size(); ++i) {
        if (journal.at(i).genre == "envoi" && journal.at(i).texte.contains(commande))
            return i;
    }
    return journal.size();
}

// The bytes received between two lines of the journal, as it shows them.
QByteArray recuEntre(const QList<Evenement> &journal, qsizetype debut, qsizetype fin)
{
    QByteArray recu;
    for (qsizetype i = debut; i < fin && i < journal.size(); ++i) {
        if (journal.at(i).genre == "r\xc3\xa9"
                                   "ception") {
            const QByteArray &t = journal.at(i).texte;
            recu += t.mid(t.indexOf(' ') + 1);
        }
    }
    return recu;
}

} // namespace

class TstCliJournal : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void chaqueReponse_data();
    void chaqueReponse();
};

void TstCliJournal::chaqueReponse_data()
{
    QTest::addColumn<ReglagesCarte>("reglages");
    const ReglagesCarte base = carteRapide({5});
    QTest::newRow("replies at once") << base;
    ReglagesCarte morceaux = base;
    morceaux.parLigne = true;
    morceaux.ecartMorceaux_ms = 1;
    morceaux.ecartMorceauxMax_ms = 4;
    morceaux.finDeLigne = "\r";
    QTest::newRow("line by line, CR alone") << morceaux;
}

// A script of five lines: the reply to each is journalled after the line's
// first write and before the next line's, the last one before the close.
void TstCliJournal::chaqueReponse()
{
    QFETCH(ReglagesCarte, reglages);
    const QByteArray fin = reglages.finDeLigne == "\r" ? "\\r" : "\\r\\n";
    const auto carte = demarrerCarte(reglages);
    QTemporaryDir dossier;
    QVERIFY(dossier.isValid());
    const QString chemin = dossier.filePath(QStringLiteral("journal.txt"));
    QProcess p;
    p.setProgram(QStringLiteral(TESTCARTE_CLI));
    p.setArguments({"--port", carte->chemin(), "--journal", chemin, "script", "-"});
    p.start();
    QVERIFY(p.waitForStarted());
    p.write("query 5 '*IDN?'\nrel1 1\nenter 5\nstatus 5\nrel2 1\n");
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);

    // Each line: its first command, then the reply the journal must show for it.
    const QList<std::pair<QByteArray, QByteArray>> lignes{
        {"output(5,\"*IDN?\")", "TESTCARTE,INSTRUMENT EMULE,0,1.0"},
        {"rel1(1)", "1"},
        {"enter(5)", "+1.234567E+00"},
        {"status(5)", "$01"},
        {"rel2(1)", "1"}};
    const QList<Evenement> journal = lireJournal(chemin);
    QVERIFY(!journal.isEmpty());
    qsizetype debut = 0;
    for (qsizetype k = 0; k < lignes.size(); ++k) {
        debut = envoi(journal, lignes.at(k).first, debut);
        QVERIFY2(debut < journal.size(), lignes.at(k).first.constData());
        qsizetype suivant = journal.size();
        if (k + 1 < lignes.size())
            suivant = envoi(journal, lignes.at(k + 1).first, debut + 1);
        else
            QCOMPARE(journal.constLast().genre, QByteArray("fermeture"));
        const QByteArray recu = recuEntre(journal, debut, suivant);
        QVERIFY2(recu.contains(lignes.at(k).second + fin),
                 (lignes.at(k).first + " : " + recu).constData());
        debut = suivant;
    }
}

QTEST_GUILESS_MAIN(TstCliJournal)
#include "tst_cli_journal.moc"
