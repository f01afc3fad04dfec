// testcarte-passerelle: the instruments on the board's bus for any VISA
// client, over VXI-11.

#include "carte/session.h"
#include "passerelle/commun/acces.h"
#include "passerelle/commun/face.h"
#include "passerelle/commun/partage.h"
#include "passerelle/commun/rebranchement.h"
#include "passerelle/hislip/service.h"
#include "passerelle/lan/inventaire.h"
#include "passerelle/lan/service.h"
#include "passerelle/prologix/service.h"
#include "passerelle/releves/service.h"
#include "passerelle/vxi11/portmap.h"
#include "passerelle/vxi11/serveur.h"

#include "carte/pilote.h"
#include "link/aide.h"
#include "link/decouverte.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/fin.h"
#include "link/journal.h"
#include "link/liaison.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_succes = 0;
// Covers the failures to start that main finds itself, from a bad option to a port that cannot be
// opened, except a missing board. QCommandLineParser::process leaves by itself on an unknown
// option, with its own exit code.
constexpr int k_usage = 2;
constexpr int k_pasDeCarte = 3;

// A socket pair that carries a signal into the event loop: surSignal writes to end 0, main's
// notifier reads end 1. Both are -1 until socketpair succeeds, so the handlers must be installed
// after it.
int g_signal[2] = {-1, -1};

// Runs in signal context, where few calls are allowed. write is one of them; Qt calls and
// allocation are not, so the real work is left to the notifier in main.
void surSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signal[0], &c, 1);
}

void message(const QString &texte)
{
    // Messages go to stderr, which leaves the ready line on stdout easy to read by a script.
    std::fprintf(stderr, "testcarte-passerelle: %s\n", qPrintable(texte));
}

// The parser checks no range: the core's numbers are checked by lireEntier in main. A default
// shown between brackets in a help text is written again as the parser's default value, so change
// the two together.
void declarer(QCommandLineParser &ligne)
{
    ligne.addOptions({
        {{QStringLiteral("p"), QStringLiteral("port")},
         QStringLiteral("Le périphérique de la carte (COMn ou chemin) ; sinon elle est cherchée."),
         QStringLiteral("PORT")},
        {QStringLiteral("journal"), QStringLiteral("Ajoute le journal de la liaison à FICHIER."),
         QStringLiteral("FICHIER")},
        {QStringLiteral("journal-max"),
         QStringLiteral("La taille du journal en Mio (64) : au-delà, FICHIER devient "
                        "FICHIER.1 et repart de zéro ; les données longues y sont notées par "
                        "leur taille."),
         QStringLiteral("MIO"), QStringLiteral("64")},
        {QStringLiteral("ecoute"),
         QStringLiteral("L'adresse d'écoute (127.0.0.1 par défaut ; * pour toutes)."),
         QStringLiteral("ADRESSE")},
        {QStringLiteral("autoriser"),
         QStringLiteral("N'accepte que les clients de ce réseau ; répétable."),
         QStringLiteral("RÉSEAU/MASQUE")},
        {QStringLiteral("inst0"),
         QStringLiteral("inst0 (et hislip0 avec --hislip) désigne l'instrument N au lieu de "
                        "la passerelle."),
         QStringLiteral("N")},
        {QStringLiteral("portmap"),
         QStringLiteral("Sans rpcbind, sert un port mapper minimal sur le port 111 (root).")},
        {QStringLiteral("sans-portmap"),
         QStringLiteral("Ne s'inscrit auprès d'aucun port mapper.")},
        {QStringLiteral("port-vxi11"), QStringLiteral("Le port TCP du canal principal (libre)."),
         QStringLiteral("PORT"), QStringLiteral("0")},
        {QStringLiteral("port-abandon"), QStringLiteral("Le port TCP du canal d'abandon (libre)."),
         QStringLiteral("PORT"), QStringLiteral("0")},
        {QStringLiteral("srq-ms"), QStringLiteral("La période d'interrogation de SRQ en ms (100)."),
         QStringLiteral("MS"), QStringLiteral("100")},
        {QStringLiteral("connexions-max"),
         QStringLiteral("Le nombre de connexions en tout sur chaque écoute (512) ; à la "
                        "limite, la plus ancienne sans lien VXI-11 fait place."),
         QStringLiteral("N"), QStringLiteral("512")},
        {QStringLiteral("connexions-client"),
         QStringLiteral("Le nombre de connexions d'une même adresse sur chaque écoute (256)."),
         QStringLiteral("N"), QStringLiteral("256")},
        {QStringLiteral("inactivite-s"),
         QStringLiteral("Ferme une connexion muette depuis S secondes (60), sauf un lien "
                        "VXI-11 ou la WebSocket d'une page."),
         QStringLiteral("S"), QStringLiteral("60")},
    });
}

// Opens the board named, or finds it as the window does; fills the state
// from its configuration report, which `rapport` gets.
bool ouvrirCarte(SessionCarte &session, EtatCarte &etat, const QString &port, QByteArray &rapport)
{
    LiaisonSerie &rs232 = session.liaison();
    if (port.isEmpty()) {
        const auto carte = chercherCarte(rs232);
        if (!carte) {
            message(QStringLiteral("Aucune carte trouvée sur COM1 à COM20"));
            return false;
        }
        rapport = carte->rapport;
    } else {
        // With a named port, Rebranchement::ouvrir receives the state and the report, so this
        // branch returns without the parsing below. The search gives back a report alone, and the
        // state is filled from it here.
        if (const auto echec = Rebranchement::ouvrir(session, etat, port, &rapport)) {
            message(*echec);
            return false;
        }
        return true;
    }
    const ChampsRapport champs = PiloteCarte::lireRapport(rapport);
    etat.adr_carte = champs.adr_carte;
    etat.delai_ms = champs.delai_ms;
    return true;
}

// Both bounds are allowed. Text with anything after the number, such as 100ms, fails like an empty
// value. For --srq-ms 5 the message says that an integer from 10 to 60000 is expected; the caller
// just tests for an empty result.
std::optional<int> lireEntier(const QCommandLineParser &ligne, const QString &nom, int min, int max)
{
    bool ok = false;
    const int valeur = ligne.value(nom).toInt(&ok);
    if (!ok || valeur < min || valeur > max) {
        message(QStringLiteral("--%1 : attendu un entier de %2 à %3").arg(nom).arg(min).arg(max));
        return std::nullopt;
    }
    return valeur;
}

} // namespace

// Options are all checked before the board is looked for, so a typing error costs no search of the
// ports. The board is opened before a port listens, and the signal handlers come last, once what
// they wake exists.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    AideFrancaise aide;
    QCoreApplication::installTranslator(&aide);
    // The page refuses a cross-origin WebSocket itself and says so; Qt's
    // own warning about it would only repeat it, unbounded.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver.warning=false"));
    QCoreApplication::setApplicationName(QStringLiteral("testcarte-passerelle"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESTCARTE_VERSION));

    // Further faces of the gateway join this list; each declares its options
    // and starts on the same bus and access filter as VXI-11.
    std::vector<std::unique_ptr<Face>> faces;
    faces.push_back(std::make_unique<ServicePrologix>());
    // HiSLIP before the LAN face, whose announcement names its port.
    faces.push_back(std::make_unique<ServiceHislip>());
    // The series before the LAN face, whose page and /metrics show them.
    auto releves = std::make_unique<ServiceReleves>();
    // The reference is taken before the pointer is moved into the list. The move changes the
    // owner, not the object's address, so it stays good until faces is cleared.
    ServiceReleves &serviceReleves = *releves;
    faces.push_back(std::move(releves));
    auto lan = std::make_unique<ServiceLan>();
    ServiceLan &serviceLan = *lan;
    serviceLan.setReleves(&serviceReleves);
    faces.push_back(std::move(lan));

    // The text returned is kept and logged once the board is open, so --help or a refused option
    // does not print it.
    const QString descripteurs = leverLimiteDescripteurs();
    QCommandLineParser ligne;
    ligne.setApplicationDescription(
        QStringLiteral("Passerelle VXI-11 vers les instruments du bus de la carte GPIB."));
    ligne.addHelpOption();
    ligne.addVersionOption();
    declarer(ligne);
    // The faces must declare their options before process runs, since it ends the program on an
    // option it does not know.
    for (const auto &face : faces)
        face->declarerOptions(ligne);
    ligne.process(ServiceHislip::completerArguments(application.arguments()));

    FiltreAcces acces;
    if (const auto erreur = acces.lire(ligne.value(QStringLiteral("ecoute")),
                                       ligne.values(QStringLiteral("autoriser")))) {
        message(*erreur);
        return k_usage;
    }
    ServeurVxi11::Reglages reglages;
    const auto coeur = lireEntier(ligne, QStringLiteral("port-vxi11"), 0, 65535);
    const auto abandon = lireEntier(ligne, QStringLiteral("port-abandon"), 0, 65535);
    const auto periode = lireEntier(ligne, QStringLiteral("srq-ms"), 10, 60000);
    // -1 stands for an option not given: inst0 then names the gateway itself. It also passes the
    // common test below, where an empty result means a value that was given and refused.
    std::optional<int> inst0 = -1;
    if (ligne.isSet(QStringLiteral("inst0")))
        inst0 = lireEntier(ligne, QStringLiteral("inst0"), 0, 30);
    const auto connexions = lireEntier(ligne, QStringLiteral("connexions-max"), 1, 100000);
    const auto parClient = lireEntier(ligne, QStringLiteral("connexions-client"), 1, 100000);
    const auto inactivite = lireEntier(ligne, QStringLiteral("inactivite-s"), 1, 86400);
    // The numbers are all read before this test, so a command line with several bad ones gets a
    // message for each in one run.
    if (!coeur || !abandon || !periode || !inst0 || !connexions || !parClient || !inactivite)
        return k_usage;
    Bornes bornes;
    // The same limits go into the VXI-11 settings and into Partage, which the faces receive.
    bornes.connexionsMax = *connexions;
    bornes.connexionsParClient = *parClient;
    bornes.inactivite_s = *inactivite;
    reglages.bornes = bornes;
    // The casts lose nothing: lireEntier kept both values within 0 to 65535. Port 0 lets the
    // system choose a free one.
    reglages.portCoeur = quint16(*coeur);
    reglages.portAbandon = quint16(*abandon);
    reglages.inst0 = *inst0;

    journal::Fichier fichierJournal;
    if (ligne.isSet(QStringLiteral("journal"))) {
        const QString chemin = ligne.value(QStringLiteral("journal"));
        QString refus;
        // The size limit is read only when a journal is asked for; without --journal a bad
        // --journal-max goes unnoticed.
        const auto mio = lireEntier(ligne, QStringLiteral("journal-max"), 1, 1 << 20);
        if (!mio)
            return k_usage;
        // Mebibytes to bytes, widened before the shift: 64 gives 67108864, and the largest value
        // allowed, 2^20, gives 2^40, which an int cannot hold.
        if (!fichierJournal.ouvrir(chemin, &refus, qint64(*mio) << 20)) {
            message(QStringLiteral("Impossible d'écrire le journal %1 : %2").arg(chemin, refus));
            return k_usage;
        }
    }

    for (const auto &face : faces) {
        if (const auto erreur = face->verifierOptions(ligne)) {
            message(*erreur);
            return k_usage;
        }
    }

    // Each of these objects holds references to the ones above it. Locals are destroyed in reverse
    // order, so keep the order of these declarations.
    EtatCarte etat;
    LiaisonSerie rs232(etat);
    Echange echange;
    SessionCarte bus(rs232, etat, echange);
    QByteArray rapport;
    if (!ouvrirCarte(bus, etat, ligne.value(QStringLiteral("port")), rapport))
        return k_pasDeCarte;

    qCInfo(lcPasserelle).noquote() << descripteurs;
    Partage partage(bus, acces, bornes,
                    identitePasserelle(numeroSerieCarte(rapport, rs232.nomPeripherique())),
                    *periode);
    ServeurVxi11 passerelle(partage, reglages);
    // Listening comes before the port mapper step: with port 0 the real numbers exist only once
    // the sockets are open.
    if (const auto erreur = passerelle.demarrer()) {
        message(QStringLiteral("Écoute impossible : %1").arg(*erreur));
        return k_usage;
    }
    for (const auto &face : faces) {
        if (const auto erreur = face->demarrer(ligne, partage)) {
            message(*erreur);
            return k_usage;
        }
    }

    const QList<portmap::Programme> programmes{
        {vxi11::k_coeur, vxi11::k_versionCoeur, passerelle.portCoeur()},
        {vxi11::k_abandon, vxi11::k_versionAbandon, passerelle.portAbandon()},
    };
    bool inscrite = false;
    std::unique_ptr<PortMapper> mapper;
    if (!ligne.isSet(QStringLiteral("sans-portmap"))) {
        // A port mapper already running is used even when --portmap is given, and its refusal is
        // only reported: clients given the ports by hand can still connect. Without one, --portmap
        // starts our own, and there a failure ends the program, because it was asked for.
        if (portmap::present()) {
            inscrite = portmap::enregistrer(programmes);
            if (!inscrite)
                message(QStringLiteral(
                    "Le port mapper refuse l'inscription (rpcbind tourne-t-il en root ?)"));
        } else if (ligne.isSet(QStringLiteral("portmap"))) {
            mapper = std::make_unique<PortMapper>(programmes);
            if (const auto erreur = mapper->demarrer(acces.ecoute())) {
                message(QStringLiteral("Port mapper impossible sur le port 111 : %1 (root requis)")
                            .arg(*erreur));
                return k_usage;
            }
        } else {
            message(
                QStringLiteral("Aucun port mapper ne répond sur le port 111 : les clients VISA ne "
                               "trouveront pas la passerelle. Installez rpcbind "
                               "(sudo apt install rpcbind), ou lancez avec --portmap en root."));
        }
    }
    std::printf("passerelle prête : vxi11 %u abandon %u\n", passerelle.portCoeur(),
                passerelle.portAbandon());
    // Output to a pipe is held in a buffer; without the flush a script waiting for this line could
    // wait for as long as the gateway runs.
    std::fflush(stdout);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal) != 0)
        return k_usage;
    // Turns the byte written by surSignal into an ordinary event, handled where Qt calls are
    // allowed. One byte is read per activation, so a second signal brings another one.
    QSocketNotifier notificateur(g_signal[1], QSocketNotifier::Read);
    QObject::connect(&notificateur, &QSocketNotifier::activated, &application, [] {
        char c = 0;
        [[maybe_unused]] const auto n = ::read(g_signal[1], &c, 1);
        // Ends the waits under way too, then the loop.
        DemandeDeFin::instance().demander();
    });
    // An unplugged board leaves the gateway up: it answers with errors until
    // the board is back.
    Rebranchement rebranchement(bus, etat);
    // Slots of a signal run in the order they were connected: the shared part knows the board is
    // back before the LAN face is told. Keep the two connections in this order.
    QObject::connect(&rebranchement, &Rebranchement::presence, &partage,
                     &Partage::setCartePresente);
    QObject::connect(&rebranchement, &Rebranchement::presence, &partage,
                     [&serviceLan](bool presente) {
                         if (presente)
                             serviceLan.carteRevenue();
                     });
    // Started after the connections above, so that no change of presence is announced before
    // someone listens.
    rebranchement.surveiller();
    // Until these two lines SIGINT and SIGTERM keep their default effect and end the program at
    // once, even during the search for the board.
    std::signal(SIGINT, surSignal);
    std::signal(SIGTERM, surSignal);
    application.exec();
    // The faces go while the shared part, the bus and the journal they use are there.
    faces.clear();
    // Withdraws the entries only if the system's port mapper took them; otherwise clients would
    // still be sent to ports that nobody serves. Our own mapper ends with the program.
    if (inscrite)
        portmap::retirer(programmes);
    rs232.fermer();
    return k_succes;
}
