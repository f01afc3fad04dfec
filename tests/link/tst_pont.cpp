#include "banc.h"
#include "carte/pilote.h"
#include "link/adaptateur.h"
#include "link/decouverte.h"
#include "link/echange.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Pont = ReglagesCarte::Pont;

// What a pseudo-terminal cannot say: the bridge it stands for.
SourceFaits diraQue(const QString &pilote, int latence_ms)
{
    return [pilote, latence_ms](const QString &) {
        FaitsPeripherique faits{pilote, {}};
        if (latence_ms >= 0)
            faits.latence_ms = latence_ms;
        return faits;
    };
}

ReglagesCarte derrierePont(Pont pont, int latence_ms)
{
    ReglagesCarte reglages;
    reglages.pont = pont;
    reglages.latencePont_ms = latence_ms;
    return reglages;
}

// Restores an environment variable on the way out.
class Variable
{
public:
    Variable(const char *nom, const QByteArray &valeur)
        : m_nom(nom)
    {
        qputenv(m_nom, valeur);
    }
    ~Variable() { qunsetenv(m_nom); }
    Variable(const Variable &) = delete;
    Variable &operator=(const Variable &) = delete;

private:
    const char *m_nom;
};

// A device's serial flags, as a driver keeps them.
struct Drapeaux
{
    int valeur = 0;
    bool lisible = true;
    bool modifiable = true;
    QList<int> ecrits;

    BasseLatence::Acces acces()
    {
        return {[this](int, int &d) {
                    d = valeur;
                    return lisible;
                },
                [this](int, int d) {
                    if (!modifiable)
                        return false;
                    ecrits << d;
                    valeur = d;
                    return true;
                }};
    }
};

} // namespace

// Replies that a USB-serial bridge hands over in packets.
class TstPont : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rapportEtDecouverte_data();
    void rapportEtDecouverte();
    void ecartAjusteAuRapport_data();
    void ecartAjusteAuRapport();
    void ecartReleveApresUneReponseCoupee_data();
    void ecartReleveApresUneReponseCoupee();
    void faitsLinux_data();
    void faitsLinux();
    void ecartChoisi_data();
    void ecartChoisi();
    void basseLatence_data();
    void basseLatence();
    void basseLatenceRefuseeParUnPseudoTerminal();
    void finDEvenementSansPerteDeLiaison_data();
    void finDEvenementSansPerteDeLiaison();
};

void TstPont::rapportEtDecouverte_data()
{
    QTest::addColumn<int>("pont");
    QTest::addColumn<int>("latencePont");
    QTest::addColumn<QString>("pilote");
    QTest::addColumn<int>("latenceDite"); // -1: unknown
    QTest::addColumn<QByteArray>("ecartImpose");
    QTest::addColumn<int>("ecart");
    QTest::addColumn<bool>("entier");
    QTest::newRow("ftdi 16 ms, told ftdi 16 ms")
        << int(Pont::Ftdi) << 16 << "ftdi_sio" << 16 << QByteArray() << 18 << true;
    QTest::newRow("ftdi 1 ms, told low latency")
        << int(Pont::Ftdi) << 1 << "ftdi_sio" << 1 << QByteArray() << 5 << true;
    QTest::newRow("cdc") << int(Pont::Cdc) << 16 << "cdc_acm" << -1 << QByteArray() << 5 << true;
    // Packets 5.4 ms apart, then the last one a latency later: a 5 ms gap
    // cuts the report, which the search puts together again, and the gap
    // it fits from the pieces keeps the next one whole.
    QTest::newRow("ftdi 16 ms, latency unknown")
        << int(Pont::Ftdi) << 16 << "" << -1 << QByteArray() << 5 << false;
    QTest::newRow("ftdi 16 ms, unknown bridge, gap imposed")
        << int(Pont::Ftdi) << 16 << "" << -1 << QByteArray("20") << 20 << true;
}

void TstPont::rapportEtDecouverte()
{
    QFETCH(int, pont);
    QFETCH(int, latencePont);
    QFETCH(QString, pilote);
    QFETCH(int, latenceDite);
    QFETCH(QByteArray, ecartImpose);
    QFETCH(int, ecart);
    QFETCH(bool, entier);
    const Variable impose("TESTCARTE_ECART_MS", ecartImpose);
    auto carte = demarrerCarte(derrierePont(Pont(pont), latencePont));
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    liaison.setSourceFaits(diraQue(pilote, latenceDite));
    liaison.setNomPeripherique(carte->chemin());
    liaison.ouvrir();
    QCOMPARE(liaison.ecartRegroupement(), ecart);

    liaison.envoie(protocole::config());
    QVERIFY(liaison.attend_reponse(false));
    QCOMPARE(liaison.lireReponse() == Carte(carte->reglages()).rapport(), entier);
    LiaisonSerie::attente(100);
    liaison.fermer();

    const PortsDeTest ports({carte->chemin()});
    const auto trouvee = chercherCarte(liaison);
    QVERIFY(trouvee);
    QCOMPARE(trouvee->rapport, Carte(carte->reglages()).rapport());
    liaison.envoie(protocole::config());
    QVERIFY(liaison.attend_reponse(false));
    QCOMPARE(liaison.lireReponse(), Carte(carte->reglages()).rapport());
}

void TstPont::ecartAjusteAuRapport_data()
{
    QTest::addColumn<int>("morceaux");
    QTest::addColumn<int>("ecart");
    // Every reply of the board in pieces this far apart, the report too.
    QTest::newRow("3 ms, under the floor") << 4 << 3;
    QTest::newRow("8 ms") << 4 << 8;
    QTest::newRow("16 ms, an FTDI latency") << 4 << 16;
    QTest::newRow("30 ms") << 3 << 30;
}

// The search finds the board from pieces that come further apart than the
// gap in force, fits the gap to them, and the scan after it splits no reply:
// a split "Err4" would pass for an instrument.
void TstPont::ecartAjusteAuRapport()
{
    QFETCH(int, morceaux);
    QFETCH(int, ecart);
    const Variable sansImpose("TESTCARTE_ECART_MS", {});
    ReglagesCarte reglages = carteRapide({4, 17});
    reglages.morceaux = morceaux;
    reglages.ecartMorceaux_ms = ecart;
    auto carte = demarrerCarte(reglages);
    const PortsDeTest ports({carte->chemin()});
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    const auto trouvee = chercherCarte(liaison);
    QVERIFY(trouvee);
    QCOMPARE(trouvee->rapport, Carte(reglages).rapport());
    const int ajuste = liaison.ecartRegroupement();
    QVERIFY2(ajuste >= std::min(ecart + k_margeAjustement_ms, k_ecartAjusteMax_ms) &&
                 ajuste <= k_ecartAjusteMax_ms,
             qPrintable(QString::number(ajuste)));

    const ChampsRapport champs = PiloteCarte::lireRapport(trouvee->rapport);
    etat.adr_carte = champs.adr_carte;
    etat.delai_ms = champs.delai_ms;
    Echange echange;
    PiloteCarte pilote(liaison, etat, echange);
    QVERIFY(pilote.balayage().ok());
    QList<int> presents;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (etat.presents[static_cast<std::size_t>(n)])
            presents << n;
    }
    QCOMPARE(presents, (QList<int>{0, 4, 17}));
    // The gap is kept while the port stays open.
    QCOMPARE(liaison.ecartRegroupement(), ajuste);
}

void TstPont::ecartReleveApresUneReponseCoupee_data()
{
    QTest::addColumn<int>("pont");
    QTest::addColumn<int>("ecartMorceaux"); // a piece every so many ms; the bridge's latency
    QTest::addColumn<QByteArray>("commande");
    QTest::addColumn<QByteArray>("ecartImpose");
    QTest::addColumn<bool>("commandeEntreDeux"); // a command goes out before each rest comes
    // The gap fitted to a measured delay: raised above the opening's (-1), up
    // to the cap when a loaded machine delays the rest; how far above depends
    // on the load, and the replies after the first coming whole tells enough.
    QTest::addColumn<int>("ecartMin");
    QTest::addColumn<int>("ecartMax");
    QTest::addColumn<bool>("entieres"); // the replies after the first
    // A pattern of the journal's line, %1: the gap in force; empty: no line.
    QTest::addColumn<QString>("journal");
    const QByteArray config = protocole::config();
    const QByteArray err4 = protocole::enter("3");
    const QString releve =
        QStringLiteral("écart relevé à %1 ms : réponse coupée, sa suite est venue");
    // The rest's delay as measured: its digits depend on the machine's load.
    const QString delai = QStringLiteral(" [0-9]+,[0-9] ms après");
    QTest::newRow("report in pieces 20 ms apart")
        << int(Pont::Aucun) << 20 << config << QByteArray() << false << -1 << k_ecartAjusteMax_ms
        << true << releve;
    QTest::newRow("Err4 as \"Er\" then \"r4\"")
        << int(Pont::Aucun) << 20 << err4 << QByteArray() << false << -1 << k_ecartAjusteMax_ms
        << true << releve;
    // Full packets 5.4 ms apart, the last partial one a latency later.
    QTest::newRow("ftdi 16 ms, latency unknown")
        << int(Pont::Ftdi) << 16 << config << QByteArray() << false << -1 << k_ecartAjusteMax_ms
        << true << releve;
    QTest::newRow("pieces beyond the cap")
        << int(Pont::Aucun) << 80 << config << QByteArray() << false << k_ecartAjusteMax_ms
        << k_ecartAjusteMax_ms << false
        << releve + delai + QStringLiteral(" ; le plafond est %1 ms").arg(k_ecartAjusteMax_ms);
    QTest::newRow("gap imposed") << int(Pont::Aucun) << 20 << config << QByteArray("10") << false
                                 << 10 << 10 << false
                                 << QStringLiteral("écart maintenu à %1 ms, imposé par "
                                                   "TESTCARTE_ECART_MS : réponse coupée");
    // The bytes after a command may be its reply: they prove nothing.
    QTest::newRow("a command before the rest")
        << int(Pont::Aucun) << 40 << config << QByteArray() << true << 5 << 5 << false << QString();
}

// A board whose replies come in pieces further apart than the gap in force:
// the first reply is cut, the link sees its rest come and raises the gap for
// the rest of the opening, so that the next replies come whole.
void TstPont::ecartReleveApresUneReponseCoupee()
{
    QFETCH(int, pont);
    QFETCH(int, ecartMorceaux);
    QFETCH(QByteArray, commande);
    QFETCH(QByteArray, ecartImpose);
    QFETCH(bool, commandeEntreDeux);
    QFETCH(int, ecartMin);
    QFETCH(int, ecartMax);
    QFETCH(bool, entieres);
    QFETCH(QString, journal);
    const Variable impose("TESTCARTE_ECART_MS", ecartImpose);
    ReglagesCarte reglages = derrierePont(Pont(pont), ecartMorceaux);
    reglages.err4_ms = 0;
    reglages.morceaux = 2;
    reglages.ecartMorceaux_ms = ecartMorceaux;
    auto carte = demarrerCarte(reglages);
    const QByteArray attendue = Carte(reglages).traiter(commande.chopped(2)).octets;
    QTemporaryDir dossier;
    const QString chemin = dossier.filePath(QStringLiteral("journal.txt"));
    journal::Fichier fichier;
    QVERIFY(fichier.ouvrir(chemin, nullptr));
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    liaison.setSourceFaits(diraQue({}, -1));
    liaison.setNomPeripherique(carte->chemin());
    liaison.ouvrir();
    const int ouverture = liaison.ecartRegroupement();

    // One reply as the link frames it; its rest, if any, has come by the end.
    const auto echange = [&](bool entreDeux) {
        liaison.viderReponse();
        liaison.envoie(commande);
        const QByteArray recue = liaison.attend_reponse(false) ? liaison.lireReponse() : "";
        if (entreDeux)
            liaison.envoie(protocole::clear());
        LiaisonSerie::attente(ecartMorceaux * 3 + 100);
        return recue;
    };
    QVERIFY(echange(commandeEntreDeux) != attendue);
    const int ecart = liaison.ecartRegroupement();
    const int plancher = ecartMin < 0 ? ouverture + 1 : ecartMin;
    QVERIFY2(ecart >= plancher && ecart <= ecartMax, qPrintable(QString::number(ecart)));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(echange(commandeEntreDeux) == attendue, entieres);
    QCOMPARE(liaison.ecartRegroupement(), ecart);

    journal::vider();
    QFile lu(chemin);
    QVERIFY(lu.open(QIODevice::ReadOnly));
    const QString lignes = QString::fromUtf8(lu.readAll());
    if (journal.isEmpty())
        QVERIFY2(!lignes.contains(QStringLiteral("réponse coupée")), qPrintable(lignes));
    else
        QVERIFY2(QRegularExpression(journal.arg(ecart)).match(lignes).hasMatch(),
                 qPrintable(lignes));

    // A new opening starts again from what the device is.
    liaison.fermer();
    liaison.ouvrir();
    QCOMPARE(liaison.ecartRegroupement(), ouverture);
}

void TstPont::faitsLinux_data()
{
    QTest::addColumn<QString>("tty");
    QTest::addColumn<QString>("pilote");     // empty: no device in sysfs
    QTest::addColumn<QByteArray>("latence"); // empty: no latency_timer
    QTest::addColumn<bool>("parUnLien");
    QTest::addColumn<int>("attendue"); // -1: unknown
    QTest::newRow("ftdi at low latency") << "ttyUSB0"
                                         << "ftdi_sio" << QByteArray("1\n") << false << 1;
    QTest::newRow("ftdi at 16 ms, through a by-id link")
        << "ttyUSB3"
        << "ftdi_sio" << QByteArray("16\n") << true << 16;
    QTest::newRow("ftdi, timer unreadable") << "ttyUSB1"
                                            << "ftdi_sio" << QByteArray() << false << 16;
    QTest::newRow("native USB board") << "ttyACM0"
                                      << "cdc_acm" << QByteArray() << false << -1;
    QTest::newRow("not in sysfs") << "ttyV0"
                                  << "" << QByteArray() << false << -1;
}

void TstPont::faitsLinux()
{
#ifdef Q_OS_LINUX
    QFETCH(QString, tty);
    QFETCH(QString, pilote);
    QFETCH(QByteArray, latence);
    QFETCH(bool, parUnLien);
    QFETCH(int, attendue);
    QTemporaryDir sys;
    QTemporaryDir dev;
    QVERIFY(sys.isValid() && dev.isValid());
    const QString peripherique = dev.filePath(tty);
    QFile(peripherique).open(QIODevice::WriteOnly);
    if (!pilote.isEmpty()) {
        const QString port = sys.filePath(QStringLiteral("devices/usb1/1-1:1.0/") + tty);
        QVERIFY(QDir().mkpath(port));
        QVERIFY(QDir().mkpath(sys.filePath(QStringLiteral("bus/usb-serial/drivers/") + pilote)));
        QVERIFY(QDir().mkpath(sys.filePath(QStringLiteral("class/tty/") + tty)));
        QVERIFY(QFile::link(port, sys.filePath(QStringLiteral("class/tty/%1/device").arg(tty))));
        QVERIFY(QFile::link(sys.filePath(QStringLiteral("bus/usb-serial/drivers/") + pilote),
                            port + QStringLiteral("/driver")));
        if (!latence.isEmpty()) {
            QFile minuteur(port + QStringLiteral("/latency_timer"));
            QVERIFY(minuteur.open(QIODevice::WriteOnly));
            minuteur.write(latence);
        }
    }
    QString chemin = peripherique;
    if (parUnLien) {
        chemin = dev.filePath(QStringLiteral("usb-FTDI_FT232R_A12345-if00-port0"));
        QVERIFY(QFile::link(peripherique, chemin));
    }
    const FaitsPeripherique faits = faitsSysfs(chemin, sys.path());
    QCOMPARE(faits.pilote, pilote);
    QCOMPARE(faits.latence_ms.value_or(-1), attendue);
#else
    QSKIP("sysfs is Linux's");
#endif
}

void TstPont::ecartChoisi_data()
{
    QTest::addColumn<int>("latence"); // -1: unknown
    QTest::addColumn<QByteArray>("impose");
    QTest::addColumn<int>("ecart");
    QTest::newRow("unknown device") << -1 << QByteArray() << 5;
    QTest::newRow("ftdi at 16 ms") << 16 << QByteArray() << 18;
    QTest::newRow("ftdi at 1 ms keeps the floor") << 1 << QByteArray() << 5;
    QTest::newRow("ftdi at 255 ms") << 255 << QByteArray() << 257;
    QTest::newRow("imposed") << 16 << QByteArray("3") << 3;
    QTest::newRow("imposed on an unknown device") << -1 << QByteArray("40") << 40;
    QTest::newRow("zero is ignored") << 16 << QByteArray("0") << 18;
    QTest::newRow("not a number is ignored") << 16 << QByteArray("vingt") << 18;
    QTest::newRow("beyond a second is ignored") << 16 << QByteArray("5000") << 18;
    QTest::newRow("read in decimal, never octal") << 16 << QByteArray("020") << 20;
    QTest::newRow("a unit is refused") << 16 << QByteArray("20ms") << 18;
}

void TstPont::ecartChoisi()
{
    QFETCH(int, latence);
    QFETCH(QByteArray, impose);
    QFETCH(int, ecart);
    const Variable variable("TESTCARTE_ECART_MS", impose);
    FaitsPeripherique faits;
    if (latence >= 0)
        faits.latence_ms = latence;
    const Regroupement regroupement = choisirRegroupement(faits);
    QCOMPARE(regroupement.ecart_ms, ecart);
    QVERIFY(!regroupement.raison.isEmpty());
    // A value set but not taken says so, for the journal's open line.
    const bool refuse = !impose.isEmpty() && regroupement.ecart_ms != impose.toInt();
    QCOMPARE(regroupement.raison.contains(u"ignoré"), refuse);
}

void TstPont::basseLatence_data()
{
    const int bas = BasseLatence::drapeau();
    const int autre = 0x40;
    QTest::addColumn<int>("avant");
    QTest::addColumn<bool>("lisible");
    QTest::addColumn<bool>("modifiable");
    QTest::addColumn<int>("issue");
    QTest::addColumn<QList<int>>("ecrits"); // while open, then on the way out
    QTest::newRow("set, then the old flags back")
        << autre << true << true << int(BasseLatence::Issue::Posee)
        << QList<int>{autre | bas, autre};
    QTest::newRow("already set: untouched")
        << (autre | bas) << true << true << int(BasseLatence::Issue::DejaPosee) << QList<int>{};
    QTest::newRow("flags unreadable")
        << autre << false << true << int(BasseLatence::Issue::Refusee) << QList<int>{};
    QTest::newRow("change refused")
        << autre << true << false << int(BasseLatence::Issue::Refusee) << QList<int>{};
}

void TstPont::basseLatence()
{
    QFETCH(int, avant);
    QFETCH(bool, lisible);
    QFETCH(bool, modifiable);
    QFETCH(int, issue);
    QFETCH(QList<int>, ecrits);
    Drapeaux drapeaux{avant, lisible, modifiable, {}};
    {
        const BasseLatence basse(3, drapeaux.acces());
        QCOMPARE(int(basse.issue()), issue);
    }
    QCOMPARE(drapeaux.ecrits, ecrits);
    if (lisible)
        QCOMPARE(drapeaux.valeur, avant);
}

void TstPont::basseLatenceRefuseeParUnPseudoTerminal()
{
    auto carte = demarrerCarte();
    const int fd = ::open(carte->chemin().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    {
        const BasseLatence basse(fd);
        QCOMPARE(basse.issue(), BasseLatence::Issue::Refusee);
    }
    ::close(fd);
    // The link opens all the same, with the floor.
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    liaison.setNomPeripherique(carte->chemin());
    liaison.ouvrir();
    QCOMPARE(liaison.ecartRegroupement(), LiaisonSerie::k_ecartRegroupement_ms);
}

void TstPont::finDEvenementSansPerteDeLiaison_data()
{
    QTest::addColumn<bool>("apresLaPause"); // the scan's end, else discovery's
    QTest::newRow("waiting for the event to end") << true;
    QTest::newRow("taking it as it stands") << false;
}

void TstPont::finDEvenementSansPerteDeLiaison()
{
    // A reply still coming in, in pieces, when the link is asked to end the
    // event: a healthy board must never look unplugged.
    QFETCH(bool, apresLaPause);
    const Variable impose("TESTCARTE_ECART_MS", "20");
    ReglagesCarte reglages;
    reglages.morceaux = 4;
    reglages.ecartMorceaux_ms = 16;
    auto carte = demarrerCarte(reglages);
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    int pertes = 0;
    connect(&liaison, &LiaisonSerie::liaisonPerdue, this, [&pertes] { ++pertes; });
    liaison.setNomPeripherique(carte->chemin());
    liaison.ouvrir();
    for (int i = 0; i < 60; ++i) {
        liaison.envoie("timeout(10)\n\r");
        LiaisonSerie::attente(45 + i % 8);
        if (apresLaPause)
            liaison.finirRegroupement();
        else
            liaison.rassembler();
        liaison.viderReponse();
        QTest::qWait(70);
        QVERIFY2(liaison.estOuvert(), qPrintable(QStringLiteral("closed at %1").arg(i)));
    }
    QCOMPARE(pertes, 0);
}

QTEST_MAIN(TstPont)
#include "tst_pont.moc"
