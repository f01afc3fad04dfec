/*
 * Settles what must be decided before the main window exists: help and version, whether a display
 * answers, and the journal file. main() calls repondreSansAffichage() first, then
 * verifierAffichage(), both before the graphical application is built, and lireLigneDeCommande()
 * once it exists. The last two return nullopt to go on or an exit code to stop. Both parsing
 * passes take their options from decrireOptions(), so they recognise the same ones.
 */
#include "app/options.h"

#include "link/aide.h"
#include "link/journal.h"

#include <QCommandLineParser>
#include <QFile>

#include <cstdio>

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
#include <QByteArray>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
// How long a display over the network has to accept the connection.
constexpr int k_delaiAffichage_ms = 2000;

// Whether a stream socket connects to this address within the delay. The
// connection is closed at once: its server is there, nothing more is asked.
bool connecte(int famille, const sockaddr *adresse, socklen_t taille)
{
    // Non-blocking, so that connect() returns at once with EINPROGRESS and the wait is bounded by
    // poll() instead of the system's much longer timeout.
    const int fd = ::socket(famille, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, adresse, taille) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd attente{fd, POLLOUT, 0};
        int erreur = 0;
        socklen_t longueur = sizeof erreur;
        // POLLOUT reports the end of the attempt, not its success: a refused connection also wakes
        // poll(), and SO_ERROR tells them apart. A timeout (0) or an interrupted wait (-1) counts
        // as unreachable.
        ok = ::poll(&attente, 1, k_delaiAffichage_ms) == 1 &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erreur, &longueur) == 0 && erreur == 0;
    }
    ::close(fd);
    return ok;
}

bool connecteLocal(const QByteArray &chemin, bool abstrait)
{
    sockaddr_un adresse{};
    adresse.sun_family = AF_UNIX;
    const qsizetype decalage = abstrait ? 1 : 0;
    // Keeps one byte for the final zero of a path or the leading zero of an abstract name. With
    // the 108 bytes of Linux, a path may have 107 and an abstract name 106.
    if (chemin.size() + decalage >= qsizetype(sizeof adresse.sun_path))
        return false;
    std::memcpy(adresse.sun_path + decalage, chemin.constData(), size_t(chemin.size()));
    // An abstract name is delimited by this length alone, so a trailing zero would become part of
    // it; a path does count its terminator. For "/tmp/.X11-unix/X0", 17 bytes, both come to 20 on
    // Linux: 2 + 1 + 17 and 2 + 17 + 1.
    const auto taille =
        socklen_t(offsetof(sockaddr_un, sun_path) + decalage + chemin.size() + (abstrait ? 0 : 1));
    return connecte(AF_UNIX, reinterpret_cast<const sockaddr *>(&adresse), taille);
}

bool connecteReseau(const QByteArray &hote, int port)
{
    addrinfo indices{};
    indices.ai_socktype = SOCK_STREAM;
    addrinfo *liste = nullptr;
    if (::getaddrinfo(hote.constData(), QByteArray::number(port).constData(), &indices, &liste) !=
        0)
        return false;
    // Stops at the first address that answers. Each has its own delay, so three silent ones can
    // take 6 seconds, plus the name lookup.
    bool ok = false;
    for (const addrinfo *a = liste; a && !ok; a = a->ai_next)
        ok = connecte(a->ai_family, a->ai_addr, a->ai_addrlen);
    ::freeaddrinfo(liste);
    return ok;
}

// An X display, "[unix|HOST]:N[.S]": its server's local socket, or port
// 6000 + N on HOST (ssh's forwarding is "localhost:10").
bool xJoignable(const QString &affichage)
{
    // The first group is greedy and runs to the last suitable colon: "localhost:10.0" gives host
    // localhost and display 10, hence port 6010, and "::1:0" gives host ::1.
    static const QRegularExpression forme(QStringLiteral(R"(^(.*):(\d+)(\.\d+)?$)"));
    const auto m = forme.match(affichage);
    if (!m.hasMatch())
        return false;
    const QString hote = m.captured(1);
    const int numero = m.captured(2).toInt();
    if (hote.isEmpty() || hote == u"unix") {
        const QByteArray chemin = "/tmp/.X11-unix/X" + QByteArray::number(numero);
        return connecteLocal(chemin, true) || connecteLocal(chemin, false);
    }
    return connecteReseau(hote.toUtf8(), 6000 + numero);
}

// A Wayland display: a socket name in XDG_RUNTIME_DIR, or a path.
bool waylandJoignable(const QString &affichage)
{
    const QString chemin = QDir::isAbsolutePath(affichage)
                               ? affichage
                               : qEnvironmentVariable("XDG_RUNTIME_DIR") + u'/' + affichage;
    return connecteLocal(QFile::encodeName(chemin), false);
}
#endif

const QCommandLineOption &optionJournal()
{
    static const QCommandLineOption option(
        QStringLiteral("journal"),
        QStringLiteral("Ajoute au FICHIER le journal de la liaison : chaque ouverture, "
                       "fermeture, envoi et réception, horodaté."),
        QStringLiteral("FICHIER"));
    return option;
}

void decrireOptions(QCommandLineParser &ligne)
{
    ligne.setApplicationDescription(
        QStringLiteral("Test carte GPIB : teste une carte contrôleur GPIB sur un port série."));
    ligne.addHelpOption();
    ligne.addVersionOption();
    ligne.addOption(optionJournal());
}

} // namespace

// The temporary QCoreApplication needs no display and is destroyed on return, before main() builds
// the real one: two may not coexist.
void repondreSansAffichage(int argc, char *argv[])
{
    QCoreApplication coeur(argc, argv);
    AideFrancaise aide;
    QCoreApplication::installTranslator(&aide);
    QCommandLineParser ligne;
    decrireOptions(ligne);
    // parse() rather than process(), which would exit on options unknown to this parser, such as
    // Qt's own -platform. showVersion() and showHelp() end the process themselves.
    ligne.parse(QCoreApplication::arguments());
    if (ligne.isSet(QStringLiteral("version")))
        ligne.showVersion();
    if (ligne.isSet(QStringLiteral("help")))
        ligne.showHelp();
}

std::optional<int> verifierAffichage(int argc, char *argv[])
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // A platform chosen explicitly, here or by the argument below, may need no display, so nothing
    // is probed.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return std::nullopt;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            return std::nullopt;
    }
    const QString x = qEnvironmentVariable("DISPLAY");
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    // One reachable display is enough, and an empty variable is not probed.
    if ((!x.isEmpty() && xJoignable(x)) || (!wayland.isEmpty() && waylandJoignable(wayland)))
        return std::nullopt;
    // Set but gone (an ssh session whose forwarding closed): Qt would abort.
    QStringList poses;
    if (!x.isEmpty())
        poses << QStringLiteral("DISPLAY=") + x;
    if (!wayland.isEmpty())
        poses << QStringLiteral("WAYLAND_DISPLAY=") + wayland;
    const QString quoi = poses.isEmpty()
                             ? QStringLiteral("ni DISPLAY ni WAYLAND_DISPLAY")
                             : poses.join(QStringLiteral(", ")) + QStringLiteral(" injoignable");
    std::fprintf(stderr,
                 "testcarte : aucun affichage (%s) ; sans écran, essayez « xvfb-run ./run "
                 "--demo », ou « testcarte-cli » dans un terminal\n",
                 quoi.toUtf8().constData());
    return 2;
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return std::nullopt;
#endif
}

std::optional<int> lireLigneDeCommande(const QCoreApplication &application,
                                       journal::Fichier &fichier)
{
    AideFrancaise aide;
    QCoreApplication::installTranslator(&aide);
    QCommandLineParser ligne;
    decrireOptions(ligne);
    ligne.process(application);
    // The translator is a local object, so it is withdrawn before it goes out of scope.
    QCoreApplication::removeTranslator(&aide);

    if (!ligne.isSet(optionJournal()))
        return std::nullopt;
    const QString chemin = ligne.value(optionJournal());
    QString erreur;
    // The caller owns fichier, so the journal stays open after this function returns.
    if (!fichier.ouvrir(chemin, &erreur)) {
        std::fprintf(stderr, "testcarte : impossible d'ouvrir le journal « %s » : %s\n",
                     qPrintable(chemin), qPrintable(erreur));
        return 2;
    }
    return std::nullopt;
}
