#include "emulator/emulateur.h"

#include "emulator/analyseur.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int k_ecritureMax_ms = 1000;

QString erreurSysteme()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

void fermerFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

EmulateurCarte::EmulateurCarte(ReglagesCarte reglages)
    : m_carte(std::move(reglages))
{
}

EmulateurCarte::~EmulateurCarte()
{
    debrancher();
}

bool EmulateurCarte::demarrer(QString *erreur)
{
    auto echec = [&] {
        if (erreur)
            *erreur = erreurSysteme();
        fermerFd(m_maitre);
        fermerFd(m_esclave);
        return false;
    };
    m_maitre = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_maitre < 0 || ::grantpt(m_maitre) != 0 || ::unlockpt(m_maitre) != 0)
        return echec();
    const char *nom = ::ptsname(m_maitre);
    if (!nom)
        return echec();
    m_chemin = QString::fromLocal8Bit(nom);
    m_esclave = ::open(nom, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_esclave < 0)
        return echec();
    termios tio{};
    if (::tcgetattr(m_esclave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_esclave, TCSANOW, &tio);
    }
    if (::pipe2(m_reveil, O_CLOEXEC | O_NONBLOCK) != 0)
        return echec();
    m_arret = false;
    m_fil = std::thread([this] { servir(); });
    return true;
}

void EmulateurCarte::debrancher()
{
    arreter();
    fermerFd(m_maitre);
    fermerFd(m_esclave);
    fermerFd(m_reveil[0]);
    fermerFd(m_reveil[1]);
}

void EmulateurCarte::arreter()
{
    if (!m_fil.joinable())
        return;
    {
        const std::lock_guard verrou(m_mutex);
        m_arret = true;
    }
    const char c = 'x';
    [[maybe_unused]] const auto n = ::write(m_reveil[1], &c, 1);
    m_fil.join();
}

void EmulateurCarte::modifier(const std::function<void(ReglagesCarte &)> &changement)
{
    const std::lock_guard verrou(m_mutex);
    changement(m_carte.reglages());
}

ReglagesCarte EmulateurCarte::reglages() const
{
    const std::lock_guard verrou(m_mutex);
    return m_carte.reglages();
}

bool EmulateurCarte::relais(int numero) const
{
    const std::lock_guard verrou(m_mutex);
    return m_carte.relais(numero);
}

void EmulateurCarte::injecter(const QByteArray &octets)
{
    {
        const std::lock_guard verrou(m_mutex);
        m_aInjecter += octets;
    }
    const char c = 'i';
    [[maybe_unused]] const auto n = ::write(m_reveil[1], &c, 1);
}

QList<QByteArray> EmulateurCarte::commandes() const
{
    const std::lock_guard verrou(m_mutex);
    return m_commandes;
}

QByteArray EmulateurCarte::recu() const
{
    const std::lock_guard verrou(m_mutex);
    return m_recu;
}

void EmulateurCarte::effacerJournal()
{
    const std::lock_guard verrou(m_mutex);
    m_commandes.clear();
    m_recu.clear();
}

bool EmulateurCarte::attendreCommandes(int n, int ms) const
{
    std::unique_lock verrou(m_mutex);
    return m_nouvelleCommande.wait_for(verrou, std::chrono::milliseconds(ms),
                                       [&] { return m_commandes.size() >= n; });
}

void EmulateurCarte::servir()
{
    AnalyseurCommandes analyseur;
    char tampon[4096];
    for (;;) {
        QByteArray aInjecter;
        {
            const std::lock_guard verrou(m_mutex);
            if (m_arret)
                return;
            aInjecter.swap(m_aInjecter);
        }
        if (!aInjecter.isEmpty())
            ecrire(aInjecter);
        pollfd fds[2] = {{m_maitre, POLLIN, 0}, {m_reveil[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            while (::read(m_reveil[0], tampon, sizeof tampon) > 0) {
            }
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // Should not happen while the slave side is held; never spin on it.
            if (!pause(10))
                return;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        const auto n = ::read(m_maitre, tampon, sizeof tampon);
        if (n <= 0)
            continue;
        const QByteArray octets(tampon, n);
        {
            const std::lock_guard verrou(m_mutex);
            m_recu += octets;
        }
        analyseur.ajouter(octets);
        while (const auto commande = analyseur.suivante())
            traiter(*commande);
    }
}

void EmulateurCarte::traiter(const QByteArray &commande)
{
    ReponseCarte reponse;
    int morceaux = 1;
    int ecart = 0;
    {
        const std::lock_guard verrou(m_mutex);
        m_commandes.append(commande);
        reponse = m_carte.traiter(commande);
        morceaux = std::max(1, m_carte.reglages().morceaux);
        ecart = m_carte.reglages().ecartMorceaux_ms;
    }
    m_nouvelleCommande.notify_all();
    if (reponse.octets.isEmpty() || !pause(reponse.delai_ms))
        return;
    const qsizetype taille = reponse.octets.size();
    const qsizetype pas = std::max<qsizetype>(1, (taille + morceaux - 1) / morceaux);
    for (qsizetype debut = 0; debut < taille; debut += pas) {
        if (debut > 0 && !pause(ecart))
            return;
        ecrire(reponse.octets.mid(debut, pas));
    }
}

// Sleeps, but wakes at once to stop. Returns false when the board stops.
bool EmulateurCarte::pause(int ms)
{
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            const std::lock_guard verrou(m_mutex);
            if (m_arret)
                return false;
        }
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
                               fin - std::chrono::steady_clock::now())
                               .count();
        if (reste <= 0)
            return true;
        // A wake-up for an injection is drained here; the serving loop looks
        // for pending injections before it sleeps again.
        pollfd fd = {m_reveil[0], POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(reste));
        char c;
        while (::read(m_reveil[0], &c, 1) > 0) {
        }
    }
}

void EmulateurCarte::ecrire(QByteArray octets)
{
    const auto limite =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(k_ecritureMax_ms);
    while (!octets.isEmpty() && std::chrono::steady_clock::now() < limite) {
        const auto n = ::write(m_maitre, octets.constData(), static_cast<size_t>(octets.size()));
        if (n > 0) {
            octets.remove(0, n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        pollfd fd = {m_maitre, POLLOUT, 0};
        ::poll(&fd, 1, 10);
    }
}
