#include "emulator/emulateur.h"

#include "emulator/analyseur.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int k_ecritureMax_ms = 1000;
// One byte on the line at 115200 baud: a start bit, 8 data bits, a stop bit.
constexpr std::chrono::nanoseconds k_octetLigne{10 * 1000000000LL / 115200};
constexpr qsizetype k_paquetFtdi = 62; // 64 bytes, less the two status bytes
constexpr qsizetype k_paquetCdc = 64;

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

// A board's bytes come from hardware, on time whatever the host is doing.
// The board's thread asks for a real-time priority where it may have one, so
// that a loaded machine does not open gaps in a reply that the hardware would
// never open; without the right, it runs as it is.
void tempsReel(std::thread &fil)
{
    sched_param parametre{};
    parametre.sched_priority = 1;
    [[maybe_unused]] const int refus =
        ::pthread_setschedparam(fil.native_handle(), SCHED_FIFO, &parametre);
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
    tempsReel(m_fil);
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

void EmulateurCarte::redemarrer()
{
    QByteArray rapport;
    {
        const std::lock_guard verrou(m_mutex);
        rapport = m_carte.redemarrer();
    }
    injecter(rapport);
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
            // Bytes of its own: a shared buffer would be freed by whichever
            // thread drops it last, out of the mutex's sight.
            m_recu.append(octets.constData(), octets.size());
        }
        analyseur.ajouter(octets);
        while (const auto commande = analyseur.suivante())
            traiter(*commande);
    }
}

void EmulateurCarte::traiter(const QByteArray &commande)
{
    ReponseCarte reponse;
    ReglagesCarte reglages;
    {
        const std::lock_guard verrou(m_mutex);
        m_commandes.append(QByteArray(commande.constData(), commande.size()));
        reponse = m_carte.traiter(commande);
        reglages = m_carte.reglages();
    }
    m_nouvelleCommande.notify_all();
    if (!reponse.echo.isEmpty())
        envoyer(reponse.echo, {}, reglages);
    if (reponse.octets.isEmpty() || !pause(reponse.delai_ms))
        return;
    // An instrument that stops to compute halfway through its reply.
    if (reponse.pauseApres >= 0) {
        envoyer(reponse.octets.left(reponse.pauseApres), reponse, reglages);
        if (!pause(reponse.pause_ms))
            return;
        envoyer(reponse.octets.mid(reponse.pauseApres), reponse, reglages);
    } else {
        envoyer(reponse.octets, reponse, reglages);
    }
    // What the board says after the reply: a line of its own, a late Err4.
    if (!reponse.suite.isEmpty() && pause(reponse.suite_ms))
        envoyer(reponse.suite, {}, reglages);
}

int EmulateurCarte::ecartMorceaux(const ReglagesCarte &reglages)
{
    const int min = reglages.ecartMorceaux_ms;
    const int max = reglages.ecartMorceauxMax_ms;
    if (max <= min)
        return min;
    m_alea ^= m_alea << 13;
    m_alea ^= m_alea >> 17;
    m_alea ^= m_alea << 5;
    return min + int(m_alea % quint32(max - min + 1));
}

void EmulateurCarte::envoyer(const QByteArray &octets, const ReponseCarte &reponse,
                             const ReglagesCarte &reglages)
{
    if (reglages.pont != ReglagesCarte::Pont::Aucun) {
        envoyerParPont(octets, reglages);
        return;
    }
    const qsizetype taille = octets.size();
    if (reponse.rafale <= 0 && reglages.parLigne && !reglages.finDeLigne.isEmpty()) {
        // One line at a time, as a firmware that prints line by line.
        const QByteArray &fin = reglages.finDeLigne;
        for (qsizetype debut = 0; debut < taille;) {
            const qsizetype i = octets.indexOf(fin, debut);
            const qsizetype bout = i < 0 ? taille : i + fin.size();
            if (debut > 0 && !pause(ecartMorceaux(reglages)))
                return;
            ecrire(octets.mid(debut, bout - debut));
            debut = bout;
        }
        return;
    }
    qsizetype pas = reponse.rafale;
    const bool rafales = pas > 0;
    if (!rafales) {
        const int morceaux = std::max(1, reglages.morceaux);
        pas = std::max<qsizetype>(1, (taille + morceaux - 1) / morceaux);
    }
    for (qsizetype debut = 0; debut < taille; debut += pas) {
        if (debut > 0 && !pause(rafales ? reponse.ecartRafale_ms : ecartMorceaux(reglages)))
            return;
        ecrire(octets.mid(debut, pas));
    }
}

void EmulateurCarte::envoyerParPont(const QByteArray &octets, const ReglagesCarte &reglages)
{
    if (reglages.pont == ReglagesCarte::Pont::Ftdi) {
        envoyerFtdi(octets, reglages.latencePont_ms);
        return;
    }
    for (qsizetype debut = 0; debut < octets.size(); debut += k_paquetCdc)
        ecrire(octets.mid(debut, k_paquetCdc));
}

// The board writes the reply to the chip at the line's pace. The chip sends a
// packet as soon as it holds 62 bytes, or, when its latency timer expires
// first, whatever it holds; the timer restarts with each packet.
void EmulateurCarte::envoyerFtdi(const QByteArray &octets, int latence_ms)
{
    const auto debut = std::chrono::steady_clock::now();
    const auto ligne = [debut](qsizetype n) { return debut + n * k_octetLigne; };
    const std::chrono::microseconds latence = std::chrono::milliseconds(std::max(1, latence_ms));
    const qsizetype taille = octets.size();
    auto precedent = debut;
    qsizetype envoyes = 0;
    while (envoyes < taille) {
        const auto plein = ligne(envoyes + k_paquetFtdi);
        const auto expiration = precedent + latence;
        std::chrono::steady_clock::time_point depart;
        qsizetype fin;
        if (envoyes + k_paquetFtdi <= taille && plein <= expiration) {
            depart = plein;
            fin = envoyes + k_paquetFtdi;
        } else {
            depart = expiration;
            fin = std::min(taille, qsizetype((expiration - debut) / k_octetLigne));
        }
        if (!pauseJusqua(depart))
            return;
        precedent = depart;
        if (fin <= envoyes)
            continue; // the timer ran out on an empty chip
        ecrire(octets.mid(envoyes, fin - envoyes));
        envoyes = fin;
    }
}

// Sleeps, but wakes at once to stop. Returns false when the board stops.
bool EmulateurCarte::pause(int ms)
{
    return pauseJusqua(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

bool EmulateurCarte::pauseJusqua(std::chrono::steady_clock::time_point fin)
{
    for (;;) {
        {
            const std::lock_guard verrou(m_mutex);
            if (m_arret)
                return false;
        }
        const auto reste = fin - std::chrono::steady_clock::now();
        if (reste <= std::chrono::nanoseconds::zero())
            return true;
        // A wake-up for an injection is drained here; the serving loop looks
        // for pending injections before it sleeps again.
        const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(reste);
        const timespec duree{static_cast<time_t>(secondes.count()),
                             static_cast<long>((reste - secondes).count())};
        pollfd fd = {m_reveil[0], POLLIN, 0};
        ::ppoll(&fd, 1, &duree, nullptr);
        char c;
        while (::read(m_reveil[0], &c, 1) > 0) {
        }
    }
}

// Gives up when the tool has taken nothing for a while: a long reply may
// take longer than that in all.
void EmulateurCarte::ecrire(QByteArray octets)
{
    const auto delai = std::chrono::milliseconds(k_ecritureMax_ms);
    auto limite = std::chrono::steady_clock::now() + delai;
    qsizetype ecrits = 0;
    while (ecrits < octets.size() && std::chrono::steady_clock::now() < limite) {
        const auto n = ::write(m_maitre, octets.constData() + ecrits,
                               static_cast<size_t>(octets.size() - ecrits));
        if (n > 0) {
            ecrits += n;
            limite = std::chrono::steady_clock::now() + delai;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        pollfd fd = {m_maitre, POLLOUT, 0};
        ::poll(&fd, 1, 10);
    }
}
