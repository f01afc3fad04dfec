// testcarte-prologix: the Prologix face alone on a board, for trying it
// before it runs inside the gateway. Not installed.
//
//   testcarte-prologix --port /dev/ttyUSB0 --prologix-pty /tmp/ttyPrologix
//   testcarte-prologix --port /dev/ttyUSB0 --prologix-tcp 1234 --ecoute 0.0.0.0
//       --autoriser 192.168.1.0/24

#include "carte/pilote.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "passerelle/prologix/face.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket pair that carries a signal into the event loop: surSignal() writes to the first end and
// a notifier watches the second. It is global because a signal handler receives no context.
int g_signaux[2] = {-1, -1};

void surSignal(int)
{
    const char c = 1;
    // write() may be called from a signal handler, which Qt's functions may not, so the handler
    // only sends a byte and leaves the quitting to the event loop.
    [[maybe_unused]] const auto n = ::write(g_signaux[0], &c, 1);
}

int echec(const QString &message, int code = 1)
{
    // The exit code tells failures apart: 2 for a bad option, 3 for a board that cannot be opened
    // or does not answer, 1 for a face that cannot listen.
    std::fprintf(stderr, "testcarte-prologix : %s\n", qPrintable(message));
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("testcarte-prologix"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESTCARTE_VERSION));

    QCommandLineParser ligne;
    ligne.setApplicationDescription(QStringLiteral("Face Prologix seule sur la carte."));
    ligne.addHelpOption();
    ligne.addVersionOption();
    ligne.addOptions({
        {QStringLiteral("port"), QStringLiteral("Le périphérique de la carte."),
         QStringLiteral("CHEMIN")},
        {QStringLiteral("prologix-pty"), QStringLiteral("Un pseudo-terminal, lien LIEN."),
         QStringLiteral("LIEN")},
        {QStringLiteral("prologix-tcp"), QStringLiteral("Écoute TCP sur PORT."),
         QStringLiteral("PORT")},
        {QStringLiteral("ecoute"), QStringLiteral("Adresse d'écoute (127.0.0.1)."),
         QStringLiteral("ADRESSE"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("autoriser"), QStringLiteral("Clients admis, RESEAU/MASQUE ; répétable."),
         QStringLiteral("RESEAU/MASQUE")},
    });
    // process() ends the program itself for --help, --version and unknown options.
    ligne.process(application);
    if (!ligne.isSet(QStringLiteral("port")))
        return echec(QStringLiteral("--port est obligatoire"), 2);

    QList<QPair<QHostAddress, int>> reseaux;
    for (const QString &texte : ligne.values(QStringLiteral("autoriser"))) {
        const auto reseau = QHostAddress::parseSubnet(texte);
        if (reseau.first.isNull())
            return echec(QStringLiteral("réseau invalide : %1").arg(texte), 2);
        reseaux << reseau;
    }
    const QHostAddress ecoute(ligne.value(QStringLiteral("ecoute")));
    if (ecoute.isNull())
        return echec(QStringLiteral("adresse d'écoute invalide"), 2);

    // The order of these declarations counts: later objects hold references to earlier ones, and
    // destruction runs in reverse, so the face goes before the board core it uses.
    EtatCarte etat;
    LiaisonSerie liaison(etat);
    Echange echange;
    PiloteCarte pilote(liaison, etat, echange);
    try {
        liaison.setNomPeripherique(ligne.value(QStringLiteral("port")));
        liaison.ouvrir();
    } catch (const ErreurLiaison &erreur) {
        return echec(QString::fromUtf8(erreur.what()), 3);
    }
    // Done before any client can connect: it shows that the board answers, and its report fills
    // the two fields of etat set below.
    const Resultat rapport = pilote.config();
    if (!rapport.ok())
        return echec(QStringLiteral("la carte ne répond pas à config"), 3);
    const ChampsRapport champs = PiloteCarte::lireRapport(rapport.reponse);
    etat.delai_ms = champs.delai_ms;
    etat.adr_carte = champs.adr_carte;

    FacePrologix face(pilote, liaison, echange);
    QString erreur;
    if (ligne.isSet(QStringLiteral("prologix-pty")) &&
        !face.ecouterPty(ligne.value(QStringLiteral("prologix-pty")), &erreur))
        return echec(erreur);
    if (ligne.isSet(QStringLiteral("prologix-tcp"))) {
        bool ok = false;
        const uint port = ligne.value(QStringLiteral("prologix-tcp")).toUInt(&ok);
        // Checked before the cast to 16 bits, where 65536 would become 0 and ask for any free
        // port.
        if (!ok || port > 65535)
            return echec(QStringLiteral("port TCP invalide"), 2);
        AutorisationClient autorisation;
        // Without --autoriser the function stays empty and no address check is handed to the face.
        if (!reseaux.isEmpty())
            autorisation = [reseaux](const QHostAddress &client) {
                for (const auto &reseau : reseaux) {
                    if (client.isInSubnet(reseau))
                        return true;
                }
                return false;
            };
        if (!face.ecouterTcp(static_cast<quint16>(port), ecoute, autorisation, &erreur))
            return echec(erreur);
        // Prints the port really taken, which differs from the option when that was 0.
        std::printf("tcp %u\n", face.portTcp());
    }
    if (!face.cheminPty().isEmpty())
        std::printf("pty %s\n", qPrintable(face.cheminPty()));
    // Output to a pipe is held in a buffer, and exec() does not return until the end, so a script
    // waiting for these lines would not see them without this.
    std::fflush(stdout);

    // SIGINT and SIGTERM end the loop, so that the link goes with the face.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signaux) == 0) {
        std::signal(SIGINT, surSignal);
        std::signal(SIGTERM, surSignal);
    }
    QSocketNotifier signaux(g_signaux[1], QSocketNotifier::Read);
    QObject::connect(&signaux, &QSocketNotifier::activated, &application,
                     [] { QCoreApplication::quit(); });
    return QCoreApplication::exec();
}
