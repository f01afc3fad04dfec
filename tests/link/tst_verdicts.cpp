#include "banc.h"
#include "link/decouverte.h"
#include "link/liaison.h"
#include "link/verdict.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether someone holds an exclusive lock on the device.
bool verrouille(const QString &chemin)
{
    const int fd = ::open(chemin.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool libre = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !libre;
}

// Whether the holder's child has become its command: until then the child,
// forked with the holder's name, still holds the device too.
bool enfantLance(qint64 pid, const QString &commande)
{
    QFile enfants(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!enfants.open(QIODevice::ReadOnly))
        return false;
    const QByteArray premier = enfants.readAll().trimmed().split(' ').value(0);
    if (premier.isEmpty())
        return false;
    QFile nom(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(premier)));
    return nom.open(QIODevice::ReadOnly) && nom.readAll().trimmed() == commande.toLatin1();
}

QList<Verdict> chercher(const QStringList &chemins)
{
    const PortsDeTest ports(chemins);
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    QList<Verdict> verdicts;
    chercherCarte(rs232, &verdicts);
    return verdicts;
}

// The search on one device as the window runs it, with the gap a verdict
// advised when one is given.
std::optional<CarteTrouvee> trouver(const QString &chemin, const QByteArray &ecart = {})
{
    if (!ecart.isEmpty())
        qputenv("TESTCARTE_ECART_MS", ecart);
    const PortsDeTest ports({chemin});
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    auto trouvee = chercherCarte(rs232);
    if (!ecart.isEmpty())
        qunsetenv("TESTCARTE_ECART_MS");
    return trouvee;
}

// Helper processes: the thread sanitizer does not follow a fork from a
// process with threads, and these tests are about the system's view, not
// about threads.
#ifdef __SANITIZE_THREAD__
#define SANS_PROCESSUS_SOUS_TSAN() QSKIP("starts processes, which the thread sanitizer forbids")
#else
#define SANS_PROCESSUS_SOUS_TSAN()
#endif

ReglagesCarte carteBavarde()
{
    ReglagesCarte r;
    r.mode = ReglagesCarte::Mode::Bruit;
    return r;
}

const QString k_remedeModemManager = QStringLiteral(
    "sudo systemctl stop ModemManager, ou une règle udev qui lui fait laisser la carte (voir le "
    "README)");
const QString k_remedeBrltty = QStringLiteral(
    "sudo apt remove brltty, ou une règle udev qui lui fait laisser la carte (voir le README)");

} // namespace

// Why each COM device was or was not the board.
class TstVerdicts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void verdicts_data();
    void verdicts();
    void reponseQuelconque();
    void rapportCoupeParUnPontLent();
    void carteLenteADemarrer();
    void detailsDUneRechercheVaine();
    void occupe_data();
    void occupe();
    void fichierVerrou();
    void accesRefuse_data();
    void accesRefuse();
};

void TstVerdicts::verdicts_data()
{
    QTest::addColumn<QString>("genre");
    QTest::addColumn<Verdict::Sorte>("sorte");
    QTest::addColumn<QString>("explication");
    QTest::newRow("absent") << "absent" << Verdict::Sorte::Absent << "absent";
    // Open in every shell, yet no holder keeps it from us: it is no serial port.
    QTest::newRow("/dev/null")
        << "null" << Verdict::Sorte::PasUnPortSerie
        << "pas un port série (Inappropriate ioctl for device). Remède : corriger "
           "TESTCARTE_PORTS";
    QTest::newRow("a directory")
        << "dossier" << Verdict::Sorte::PasUnPortSerie
        << "pas un port série (Is a directory). Remède : corriger TESTCARTE_PORTS";
    QTest::newRow("silent") << "muette" << Verdict::Sorte::Silencieux
                            << "silencieux, aucune réponse en 100 ms";
    QTest::newRow("found") << "carte" << Verdict::Sorte::Trouve << "carte trouvée";
    QTest::newRow("found, echoing its commands")
        << "echo" << Verdict::Sorte::Trouve
        << "carte trouvée, qui renvoie l'écho de ses commandes : ses échos sont écartés des "
           "réponses";
    QTest::newRow("an answer of 55 bytes, the first 40 shown")
        << "autre" << Verdict::Sorte::AutreReponse
        << "autre réponse, 55 octets, pas un rapport de configuration : "
           "OK\\r\\n" +
               QStringLiteral("\\x01").repeated(20) + "\\x5C" + QString(15, u'z');
}

void TstVerdicts::verdicts()
{
    QFETCH(QString, genre);
    QFETCH(Verdict::Sorte, sorte);
    QFETCH(QString, explication);
    std::unique_ptr<EmulateurCarte> carte;
    if (genre == u"muette") {
        carte = demarrerCarte(carteMuette());
    } else if (genre == u"carte") {
        carte = demarrerCarte();
    } else if (genre == u"echo") {
        ReglagesCarte r;
        r.echoCommandes = true;
        carte = demarrerCarte(r);
    } else if (genre == u"autre") {
        ReglagesCarte r;
        r.rapport = QByteArray("OK\r\n") + QByteArray(20, '\x01') + "\\" + QByteArray(30, 'z');
        carte = demarrerCarte(r);
    }
    QTemporaryDir dossier;
    const QString chemin = carte                 ? carte->chemin()
                           : genre == u"null"    ? QStringLiteral("/dev/null")
                           : genre == u"dossier" ? dossier.path()
                                                 : QStringLiteral("/nonexistent/tty");
    const QList<Verdict> v = chercher({chemin});
    QCOMPARE(v.size(), genre == u"carte" || genre == u"echo" ? 1 : 20);
    QCOMPARE(v[0].numero, 1);
    QCOMPARE(v[0].peripherique, chemin);
    QCOMPARE(v[0].sorte, sorte);
    QCOMPARE(v[0].explication, explication);
    QCOMPARE(texteVerdict(v[0]), QStringLiteral("COM1 (%1) : %2").arg(chemin, explication));
    for (qsizetype i = 1; i < v.size(); ++i) {
        QCOMPARE(v[i].numero, i + 1);
        QCOMPARE(v[i].sorte, Verdict::Sorte::Absent);
    }
    // Finding this out wrote nothing more than the search's own "config".
    if (carte)
        QCOMPARE(carte->recu(), QByteArray("config\n\r"));
}

// The emulator's junk: up to 40 random bytes, shown escaped and in full.
void TstVerdicts::reponseQuelconque()
{
    auto carte = demarrerCarte(carteBavarde());
    const QList<Verdict> v = chercher({carte->chemin()});
    QCOMPARE(v[0].sorte, Verdict::Sorte::AutreReponse);
    static const QRegularExpression forme(QStringLiteral(
        R"(^autre réponse, (\d+) octets, pas un rapport de configuration : ((?:[ -\[\]-~]|\\r|\\n|\\x[0-9A-F]{2})+)$)"));
    const auto m = forme.match(v[0].explication);
    QVERIFY2(m.hasMatch(), qPrintable(v[0].explication));
    const int n = m.captured(1).toInt();
    QVERIFY(n >= 1 && n <= 40);
    // Every byte shows, as itself or escaped.
    static const QRegularExpression octet(QStringLiteral(R"(\\x..|\\.|.)"));
    int montres = 0;
    for (auto i = octet.globalMatch(m.captured(2)); i.hasNext(); i.next())
        ++montres;
    QCOMPARE(montres, n);
}

// A report whose pieces come 60 ms apart is not whole within the pause: the
// verdict says so, and the gap it advises does take the board.
void TstVerdicts::rapportCoupeParUnPontLent()
{
    // Begun within the pause, a report is waited for whole a while: one in
    // pieces 60 ms apart is found as it is, every field read.
    ReglagesCarte espace;
    espace.morceaux = 4;
    espace.ecartMorceaux_ms = 60;
    espace.timeout_s = 7;
    auto entier = demarrerCarte(espace);
    QCOMPARE(chercher({entier->chemin()})[0].sorte, Verdict::Sorte::Trouve);
    const auto entiere = trouver(entier->chemin());
    QVERIFY(entiere);
    QCOMPARE(entiere->rapport, Carte(espace).rapport());

    // Slower than that, its lines half in past the bound, it is cut, and
    // the verdict gives the remedy.
    ReglagesCarte lent;
    lent.morceaux = 4;
    lent.ecartMorceaux_ms = 800;
    auto carte = demarrerCarte(lent);
    const QList<Verdict> v = chercher({carte->chemin()});
    QCOMPARE(v[0].sorte, Verdict::Sorte::RapportCoupe);
    static const QRegularExpression forme(QStringLiteral(
        R"(^rapport coupé en [23] morceaux \(écart jusqu'à (\d+),\d ms\) : pont USB-série lent\. )"
        R"(Remède : TESTCARTE_ECART_MS=(\d+) \(voir le README\)$)"));
    const auto m = forme.match(v[0].explication);
    QVERIFY2(m.hasMatch(), qPrintable(v[0].explication));
    QVERIFY(m.captured(1).toInt() >= 800);
    const QByteArray conseil = m.captured(2).toLatin1();
    QVERIFY(conseil.toInt() > m.captured(1).toInt());

    // The board sends the rest of its report to a closed port meanwhile.
    QTest::qWait(2500);
    const auto trouvee = trouver(carte->chemin(), conseil);
    QVERIFY(trouvee);
    QCOMPARE(trouvee->rapport, Carte(lent).rapport());
}

// A board that starts its report 150 ms after "config", past the pause:
// the verdict says bytes came after it, and the gap it advises takes the board.
void TstVerdicts::carteLenteADemarrer()
{
    ReglagesCarte lente;
    lente.retard_ms = 150;
    auto carte = demarrerCarte(lente);
    const QList<Verdict> v = chercher({carte->chemin()});
    QCOMPARE(v[0].sorte, Verdict::Sorte::RapportCoupe);
    static const QRegularExpression forme(QStringLiteral(
        R"(^silencieux pendant la pause de 100 ms, puis des octets à (\d+),\d ms de « config », )"
        R"(un rapport commencé : carte lente à répondre\. )"
        R"(Remède : TESTCARTE_ECART_MS=(\d+) \(voir le README\)$)"));
    const auto m = forme.match(v[0].explication);
    QVERIFY2(m.hasMatch(), qPrintable(v[0].explication));
    QVERIFY(m.captured(1).toInt() >= 150);
    const QByteArray conseil = m.captured(2).toLatin1();
    QVERIFY(conseil.toInt() > m.captured(1).toInt());

    const auto trouvee = trouver(carte->chemin(), conseil);
    QVERIFY(trouvee);
    QCOMPARE(trouvee->rapport, Carte(lente).rapport());
}

void TstVerdicts::detailsDUneRechercheVaine()
{
    auto muette = demarrerCarte(carteMuette());
    auto bavarde = demarrerCarte(carteBavarde());
    auto auDela = demarrerCarte();
    QStringList chemins{"/nonexistent/tty1", muette->chemin(), "", bavarde->chemin()};
    while (chemins.size() < 20)
        chemins << QStringLiteral("/nonexistent/tty%1").arg(chemins.size() + 1);
    chemins << auDela->chemin() << "/nonexistent/tty22";
    const QList<Verdict> v = chercher(chemins);
    QCOMPARE(v.size(), 21);
    const QStringList lignes = details(v).split(u'\n');
    QCOMPARE(lignes.size(), 4);
    QCOMPARE(
        lignes[0],
        QStringLiteral("COM2 (%1) : silencieux, aucune réponse en 100 ms").arg(muette->chemin()));
    QVERIFY(
        lignes[1].startsWith(QStringLiteral("COM4 (%1) : autre réponse, ").arg(bavarde->chemin())));
    QCOMPARE(lignes[2], QStringLiteral("COM21 (%1) : non essayé, la recherche s'arrête à COM20")
                            .arg(auDela->chemin()));
    QCOMPARE(lignes[3], QStringLiteral("Absents : COM1, COM3, COM5 à COM20"));
    QVERIFY(auDela->recu().isEmpty());
    QCOMPARE(details({}), QStringLiteral("Absents : aucun"));
}

void TstVerdicts::occupe_data()
{
    QTest::addColumn<QString>("programme");
    QTest::addColumn<QString>("remede");
    QTest::newRow("any program") << "tenace"
                                 << "quitter tenace";
    QTest::newRow("ModemManager") << "ModemManager" << k_remedeModemManager;
    QTest::newRow("brltty") << "brltty" << k_remedeBrltty;
}

// A helper process holds the device with an exclusive lock: a copy of the
// system's flock(1), under the name of the row.
void TstVerdicts::occupe()
{
    QFETCH(QString, programme);
    QFETCH(QString, remede);
    SANS_PROCESSUS_SOUS_TSAN();
    const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
    if (flock.isEmpty())
        QSKIP("flock(1) is missing");
    QTemporaryDir dossier;
    const QString copie = dossier.filePath(programme);
    QVERIFY(QFile::copy(flock, copie));
    auto carte = demarrerCarte();
    QProcess tenant;
    tenant.start(copie, {QStringLiteral("--close"), carte->chemin(), QStringLiteral("sleep"),
                         QStringLiteral("60")});
    QVERIFY(tenant.waitForStarted());
    QTRY_VERIFY(verrouille(carte->chemin()));
    const qint64 pid = tenant.processId();
    QTRY_VERIFY(enfantLance(pid, QStringLiteral("sleep")));

    const QList<Verdict> v = chercher({carte->chemin()});
    tenant.kill();
    tenant.waitForFinished();
    QCOMPARE(v[0].sorte, Verdict::Sorte::Occupe);
    QCOMPARE(
        v[0].explication,
        QStringLiteral("occupé par %1 (pid %2). Remède : %3").arg(programme).arg(pid).arg(remede));
    QVERIFY(carte->recu().isEmpty()); // nothing written to a device in use
}

// A serial program of the same library as ours holds the device's lock
// file: the verdict names the process whose pid the file holds.
void TstVerdicts::fichierVerrou()
{
    SANS_PROCESSUS_SOUS_TSAN();
    auto carte = demarrerCarte();
    const QString canonique = QFileInfo(carte->chemin()).canonicalFilePath();
    if (!canonique.startsWith(QStringLiteral("/dev/pts/")) ||
        !QFileInfo(QStringLiteral("/var/lock")).isWritable())
        QSKIP("needs /dev/pts and a writable /var/lock");
    QProcess dormeur;
    dormeur.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(dormeur.waitForStarted());
    const QString verrou = QStringLiteral("/var/lock/LCK..") + canonique.mid(5).replace(u'/', u'_');
    {
        QFile f(verrou);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        f.write(QByteArray::number(dormeur.processId()) + "\nsleep\n" +
                QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' +
                QSysInfo::bootUniqueId() + '\n');
    }
    const qint64 pid = dormeur.processId();
    const QList<Verdict> v = chercher({carte->chemin()});
    QFile::remove(verrou);
    dormeur.kill();
    dormeur.waitForFinished();
    QCOMPARE(v[0].sorte, Verdict::Sorte::Occupe);
    QCOMPARE(v[0].explication,
             QStringLiteral("occupé par sleep (pid %1). Remède : quitter sleep").arg(pid));
    QVERIFY(carte->recu().isEmpty());
}

void TstVerdicts::accesRefuse_data()
{
    QTest::addColumn<QString>("groupe");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("explication");
    QTest::newRow("0660 root:dialout")
        << "dialout" << 0660
        << "accès refusé : groupe dialout, mode crw-rw----, vous n'êtes pas membre du groupe "
           "dialout. Remède : sudo usermod -aG dialout $USER, puis se reconnecter";
    QTest::newRow("0600 root:tty")
        << "tty" << 0600
        << "accès refusé : groupe tty, mode crw-------, vous n'êtes pas membre du groupe tty ; "
           "ce mode ne l'ouvre qu'à son propriétaire, root. Remède : une règle udev "
           "MODE=\"0660\", GROUP=\"dialout\" (voir le README), puis sudo usermod -aG dialout "
           "$USER, puis se reconnecter";
}

// The tests run as root, whom file modes do not stop: the search runs in a
// helper as nobody, without any group.
void TstVerdicts::accesRefuse()
{
    QFETCH(QString, groupe);
    QFETCH(int, mode);
    QFETCH(QString, explication);
    SANS_PROCESSUS_SOUS_TSAN();
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty())
        QSKIP("needs root and setpriv(1)");
    const group *g = ::getgrnam(groupe.toLocal8Bit().constData());
    if (!g)
        QSKIP("no such group on this system");
    auto carte = demarrerCarte();
    const QByteArray chemin = carte->chemin().toLocal8Bit();
    QCOMPARE(::chown(chemin.constData(), 0, g->gr_gid), 0);
    QCOMPARE(::chmod(chemin.constData(), mode_t(mode)), 0);

    const PortsDeTest ports({carte->chemin()});
    QProcess aide;
    aide.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                         QStringLiteral("--clear-groups"), QStringLiteral(AIDE_RECHERCHE)});
    QVERIFY(aide.waitForFinished(30000));
    QCOMPARE(aide.exitCode(), 0);
    const QStringList lignes = QString::fromUtf8(aide.readAllStandardOutput()).split(u'\n');
    QCOMPARE(lignes.value(0), QStringLiteral("COM1 (%1) : %2").arg(carte->chemin(), explication));
    QCOMPARE(lignes.value(1), QStringLiteral("Absents : COM2 à COM20"));
    QVERIFY(carte->recu().isEmpty());
}

QTEST_GUILESS_MAIN(TstVerdicts)
#include "tst_verdicts.moc"
