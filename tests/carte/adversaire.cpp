/*
 * Simulates a GPIB board on a pseudo-terminal: one thread reads commands, queues answers with
 * planned send times, and injects faults drawn from a seeded generator. Commands pass from lire()
 * into m_file, repondre() turns one at a time into timed pieces in m_envois, and avancer() sends
 * what is due, with late lines and restarts slipped in at line boundaries. The mutex is held for
 * all of this and released only while the thread waits in poll(), so the query methods see a
 * consistent history. demarrer() must succeed before anything is served, and the destructor stops
 * the thread before closing the descriptors it uses.
 */
#include "adversaire.h"

#include "link/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// No tag, status byte or report line built here contains one of these characters, so sansBruit()
// can remove them without damaging an answer. Check this again before changing either side.
constexpr char k_bruitImprimable[] = "x~|^`{}";
constexpr int k_ecritureMax_ms = 200;

void fermerFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// "12" → 12; anything but one or two digits → -1.
int adresseGpib(const QByteArray &texte)
{
    if (texte.isEmpty() || texte.size() > 2)
        return -1;
    for (const char c : texte) {
        if (c < '0' || c > '9')
            return -1;
    }
    // The range ends at 30: "30" gives 30, "31" gives -1, and "05" gives 5.
    return texte.toInt() <= 30 ? texte.toInt() : -1;
}

QByteArray champ(const char *etiquette, int valeur)
{
    return QByteArray(etiquette) + QByteArray::number(valeur);
}

} // namespace

bool CarteAdverse::octetDeBruit(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n')
        return false;
    if (u < 0x20 || u >= 0x7F)
        return true;
    // NUL never gets this far, since the range test above has already called it noise; strchr
    // would otherwise match it with the string's terminator.
    return std::strchr(k_bruitImprimable, c) != nullptr;
}

QByteArray CarteAdverse::sansBruit(const QByteArray &texte)
{
    QByteArray reste;
    for (const char c : texte) {
        if (!octetDeBruit(c))
            reste += c;
    }
    return reste;
}

QByteArray CarteAdverse::etiquette(int adresse, int numero)
{
    // Padding never shortens: 17 becomes "0017", while 12345 keeps its five digits.
    return 'A' + QByteArray::number(adresse) + 'N' +
           QByteArray::number(numero).rightJustified(4, '0');
}

// m_alea takes its seed from m_reglages, not from the moved-from parameter, which works because
// the header declares m_reglages first.
CarteAdverse::CarteAdverse(Reglages reglages)
    : m_reglages(std::move(reglages))
    , m_alea(m_reglages.graine)
    , m_trace(qEnvironmentVariableIsSet("TESTCARTE_ADVERSAIRE_TRACE"))
{
    m_chances.bruit = m_chances.tardive = m_chances.morceaux = 0;
}

CarteAdverse::~CarteAdverse()
{
    if (m_fil.joinable()) {
        {
            // The flag is set before the wake-up byte is written, so the thread finds it when
            // poll() returns. Without the byte, an idle thread would wait forever and join() with
            // it.
            const std::lock_guard verrou(m_mutex);
            m_arret = true;
        }
        const char c = 'x';
        [[maybe_unused]] const auto n = ::write(m_reveil[1], &c, 1);
        m_fil.join();
    }
    // Closed only after the join, so that the thread never polls a closed descriptor. After a
    // failed demarrer() there is no thread, and this releases whatever had been opened.
    fermerFd(m_maitre);
    fermerFd(m_esclave);
    fermerFd(m_reveil[0]);
    fermerFd(m_reveil[1]);
}

bool CarteAdverse::demarrer(QString *erreur)
{
    // Non-blocking, because lireTout() reads until nothing is left and envoyer() must be able to
    // give up on a full buffer.
    m_maitre = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const char *nom = m_maitre >= 0 && ::grantpt(m_maitre) == 0 && ::unlockpt(m_maitre) == 0
                          ? ::ptsname(m_maitre)
                          : nullptr;
    // Kept open for the object's whole life: on Linux, a master whose last slave is closed reports
    // a hang-up, which would happen whenever the host closed its side.
    if (nom)
        m_esclave = ::open(nom, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!nom || m_esclave < 0 || ::pipe2(m_reveil, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (erreur)
            *erreur = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    m_chemin = QString::fromLocal8Bit(nom);
    termios tio{};
    // Raw mode stops the terminal from echoing the board's output back to it as commands and from
    // translating CR and LF, which the tests vary on purpose.
    if (::tcgetattr(m_esclave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_esclave, TCSANOW, &tio);
    }
    // Started last, once the descriptors and the path it depends on exist.
    m_fil = std::thread([this] { servir(); });
    return true;
}

void CarteAdverse::activerDefauts(const Reglages &chances)
{
    const std::lock_guard verrou(m_mutex);
    // Only the percentages are read from this copy; time-out, line end, title and addresses still
    // come from m_reglages. Answers already queued keep the faults drawn for them.
    m_chances = chances;
}

void CarteAdverse::redemarrerDans(int dans_ms)
{
    {
        const std::lock_guard verrou(m_mutex);
        // A second call before the cycle happens replaces the first date. The byte written below
        // makes poll() return, so that its wait is computed again with this date.
        m_redemarrage = Horloge::now() + std::chrono::milliseconds(dans_ms);
    }
    const char c = 'r';
    [[maybe_unused]] const auto n = ::write(m_reveil[1], &c, 1);
}

int CarteAdverse::timeout_s() const
{
    const std::lock_guard verrou(m_mutex);
    return m_reglages.timeout_s;
}

quint64 CarteAdverse::redemarrages() const
{
    const std::lock_guard verrou(m_mutex);
    return m_cycles;
}

CarteAdverse::Instant CarteAdverse::dernierRedemarrage() const
{
    const std::lock_guard verrou(m_mutex);
    return m_dernierCycle;
}

qsizetype CarteAdverse::nombreRecues() const
{
    const std::lock_guard verrou(m_mutex);
    return m_recues.size();
}

QList<CarteAdverse::Recue> CarteAdverse::recuesDepuis(qsizetype debut) const
{
    const std::lock_guard verrou(m_mutex);
    QList<Recue> copie;
    // A negative start counts as 0, and one past the end gives an empty list. Each array is
    // rebuilt from its bytes, so the caller shares no buffer with the board's thread. A command
    // not yet answered has an empty tag and block.
    for (qsizetype i = std::max<qsizetype>(0, debut); i < m_recues.size(); ++i) {
        const Recue &r = m_recues.at(i);
        copie.append({r.quand, QByteArray(r.commande.constData(), r.commande.size()),
                      QByteArray(r.etiquette.constData(), r.etiquette.size()),
                      QByteArray(r.bloc.constData(), r.bloc.size())});
    }
    return copie;
}

quint8 CarteAdverse::defautsEntre(Instant debut, Instant fin) const
{
    const std::lock_guard verrou(m_mutex);
    quint8 defauts = 0;
    // Walks back from the newest emission and stops at the first one not after debut, which relies
    // on the list being in time order. One exactly at debut is left out, one exactly at fin
    // counts.
    for (auto it = m_emissions.crbegin(); it != m_emissions.crend() && it->quand > debut; ++it) {
        if (it->quand <= fin)
            defauts |= it->defauts;
    }
    // A late Err4 marks the whole time it is overdue, even if nothing went out meanwhile: overdue
    // from 30 to 1500 ms, it counts for the interval from 100 to 400 ms.
    for (const auto &[depuis, jusqua] : m_retards) {
        if (depuis <= fin && jusqua > debut)
            defauts |= Err4Tardif;
    }
    return defauts;
}

std::optional<CarteAdverse::Instant> CarteAdverse::envoiTardive(const QByteArray &etiquette) const
{
    const std::lock_guard verrou(m_mutex);
    const auto it = m_tardivesEnvoyees.constFind(etiquette);
    if (it == m_tardivesEnvoyees.cend())
        return std::nullopt;
    return *it;
}

// --- the board's thread ------------------------------------------------------

void CarteAdverse::servir()
{
    for (;;) {
        // -1 makes poll() wait without limit, which is right when nothing is planned: a command or
        // the wake-up pipe ends it.
        int attente_ms = -1;
        {
            const std::lock_guard verrou(m_mutex);
            if (m_arret)
                return;
            const Instant maintenant = Horloge::now();
            avancer(maintenant);
            std::optional<Instant> prochain;
            const auto plusTot = [&](Instant t) {
                if (!prochain || t < *prochain)
                    prochain = t;
            };
            if (!m_envois.empty())
                plusTot(m_envois.front().quand);
            // A late line that is due in the middle of a line must wait for the rest of it, so its
            // date is ignored until then; counting it would make poll() return at once, over and
            // over.
            if (!m_tardives.empty() && m_aLaLimite)
                plusTot(m_tardives.front().quand);
            if (m_redemarrage)
                plusTot(*m_redemarrage);
            if (prochain) {
                const auto reste =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*prochain - maintenant);
                // The cast drops the fraction, so 1 is added to avoid waking too early: 2.7 ms
                // left gives a wait of 3. An overdue date gives 0.
                attente_ms = int(std::max<qint64>(0, reste.count() + 1));
            }
        }
        pollfd fds[2] = {{m_maitre, POLLIN, 0}, {m_reveil[0], POLLIN, 0}};
        if (::poll(fds, 2, attente_ms) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            char tampon[64];
            // Emptied completely, or poll() would keep returning at once. The bytes carry no
            // meaning: waking up is enough for the loop to look at the shared state again.
            while (::read(m_reveil[0], tampon, sizeof tampon) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            const std::lock_guard verrou(m_mutex);
            lireTout();
        }
    }
}

// Takes the commands received. One that reads an instrument ends the wait
// of any late line: the board is then busy with it.
bool CarteAdverse::lireTout()
{
    bool lu = false;
    while (lire())
        lu = true;
    return lu;
}

bool CarteAdverse::lire()
{
    char tampon[4096];
    const auto n = ::read(m_maitre, tampon, sizeof tampon);
    if (n <= 0)
        return false;
    m_analyseur.ajouter(QByteArray(tampon, n));
    while (const auto commande = m_analyseur.suivante()) {
        if (commande->startsWith("enter(") || commande->startsWith("status("))
            m_tardives.clear();
        if (m_trace)
            journal::remarque(QStringLiteral("carte adverse : reçu %1")
                                  .arg(QString::fromLatin1(journal::echapper(*commande, 80))));
        m_recues.append({Horloge::now(), *commande, {}, {}});
        // The index lets the answer fill in its own record later. It stays valid because m_recues
        // only grows, even across a restart.
        m_file.emplace_back(*commande, m_recues.size() - 1);
    }
    return true;
}

void CarteAdverse::avancer(Instant maintenant)
{
    // The order sets the priority: restart, due piece, late line, then the next command. After
    // each action everything is tested again, since it may have changed the queues or the line
    // boundary.
    for (;;) {
        if (m_redemarrage && *m_redemarrage <= maintenant && m_aLaLimite) {
            redemarrer(maintenant);
            continue;
        }
        if (!m_envois.empty() && m_envois.front().quand <= maintenant) {
            // Sent before it is popped, because envoyer() works on a reference to the queue's
            // front.
            envoyer(m_envois.front());
            m_envois.pop_front();
            continue;
        }
        if (m_aLaLimite && !m_tardives.empty() && m_tardives.front().quand <= maintenant) {
            // What the host has written by now is read first: a late line
            // goes out only while no read is waiting, so that it came
            // before the host wrote the next one.
            if (lireTout() && m_tardives.empty())
                continue;
            const Morceau m = m_tardives.front();
            m_tardives.pop_front();
            envoyer(m);
            continue;
        }
        // A command is taken up only when the previous answer has gone out entirely, so answers
        // never interleave.
        if (m_envois.empty() && !m_file.empty()) {
            const auto [commande, indice] = m_file.front();
            m_file.pop_front();
            repondre(commande, indice);
            continue;
        }
        return;
    }
}

void CarteAdverse::envoyer(const Morceau &m)
{
    // What it carries counts from the moment it starts out.
    m_emissions.append({Horloge::now(), m.defauts});
    // The mutex is held during this loop, so the limit also bounds how long the query methods may
    // block when the host stops reading. Bytes still unwritten at the limit are dropped.
    auto limite = Horloge::now() + std::chrono::milliseconds(k_ecritureMax_ms);
    qsizetype ecrits = 0;
    while (ecrits < m.octets.size() && Horloge::now() < limite) {
        const auto n = ::write(m_maitre, m.octets.constData() + ecrits,
                               static_cast<size_t>(m.octets.size() - ecrits));
        if (n > 0) {
            ecrits += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        pollfd fd = {m_maitre, POLLOUT, 0};
        ::poll(&fd, 1, 5);
    }
    m_aLaLimite = m.limite;
    if (m_trace)
        journal::remarque(QStringLiteral("carte adverse : émis %1 (défauts %2)")
                              .arg(QString::fromLatin1(journal::echapper(m.octets, 80)))
                              .arg(int(m.defauts)));
    const Instant quand = Horloge::now();
    if (m.defauts & Tardive)
        m_tardivesEnvoyees.insert(CarteAdverse::sansBruit(m.octets).trimmed(), quand);
}

void CarteAdverse::repondre(const QByteArray &commande, qsizetype indice)
{
    const int delai = tirage(0, 2);
    if (commande == "config") {
        // A report is cut twice as often as other answers, up to certainty: 20 percent becomes 40,
        // and 60 becomes 100.
        programmer(rapport(0, true), delai, std::min(100, 2 * m_chances.morceaux));
        return;
    }
    if (commande == "SRQ?") {
        programmer({ligne("0")}, delai, m_chances.morceaux);
        return;
    }
    const qsizetype ouvrante = commande.indexOf('(');
    if (commande == "clear" || commande == "dclear" || ouvrante < 0 || !commande.endsWith(')')) {
        // The two clear commands get no answer at all; anything else without the form name(...)
        // gets Err1, free of noise.
        if (commande != "clear" && commande != "dclear")
            programmer({ligne("Err1", false)}, delai, 0);
        return;
    }
    const QByteArray verbe = commande.left(ouvrante);
    // The 2 stands for both parentheses: "timeout(5)" has 10 characters with the opening one at 7,
    // which leaves 1 character, "5".
    const QByteArray arguments = commande.mid(ouvrante + 1, commande.size() - ouvrante - 2);
    if (verbe == "timeout") {
        bool ok = false;
        const int s = arguments.toInt(&ok);
        if (!ok || s < 1 || s > 60) {
            programmer({ligne("Err5", false)}, delai, 0);
            return;
        }
        // Takes effect at once for the Err4 delays and for the next report. Values outside 1 to 60
        // were refused above and change nothing.
        m_reglages.timeout_s = s;
        programmer({ligne("Timeout = " + QByteArray::number(s) + " S")}, delai, m_chances.morceaux);
        return;
    }
    if (verbe == "controller") {
        const int a = adresseGpib(arguments);
        programmer({a < 0 ? ligne("Err6", false) : ligne("Adresse = " + QByteArray::number(a))},
                   delai, 0);
        return;
    }
    if (verbe == "rel1" || verbe == "rel2") {
        programmer({arguments == "0" || arguments == "1" ? ligne(arguments) : ligne("Err1", false)},
                   delai, 0);
        return;
    }
    const qsizetype virgule = arguments.indexOf(',');
    const int adresse = adresseGpib(virgule < 0 ? arguments : arguments.left(virgule));
    // Drops the comma, the character after it and the last one, taken as delimiters: in 5,"Q1?"
    // the comma is at 1 and the size is 7, so 3 characters from position 3 give Q1?.
    const QByteArray texte =
        virgule < 0 ? QByteArray() : arguments.mid(virgule + 2, arguments.size() - virgule - 3);
    repondreInstrument(verbe, adresse, texte, indice);
}

void CarteAdverse::repondreInstrument(const QByteArray &verbe, int adresse, const QByteArray &texte,
                                      qsizetype indice)
{
    if (adresse < 0 || (verbe != "output" && verbe != "enter" && verbe != "status" &&
                        verbe != "local" && verbe != "reset")) {
        programmer({ligne("Err1", false)}, 0, 0);
        return;
    }
    // Tested before presence, so these two stay silent even for an absent address.
    if (verbe == "local" || verbe == "reset")
        return;
    if (!present(adresse)) {
        int delai = err4_ms();
        quint8 defauts = 0;
        // Late past a short time-out only: a board at 10 s would hold the run that long.
        if (verbe == "output" && m_reglages.timeout_s <= 2 && chance(m_chances.err4Tardif)) {
            const int normal = delai;
            // Counted in real seconds, unlike err4_ms(): a 1 s time-out gives 1100 to 1800 ms.
            delai = m_reglages.timeout_s * 1000 + tirage(100, 800);
            defauts = Err4Tardif;
            // The board is late from the moment it would have answered.
            const Instant base = m_envois.empty() ? Horloge::now() : m_envois.back().quand;
            m_retards.append({base + std::chrono::milliseconds(normal),
                              base + std::chrono::milliseconds(delai)});
        }
        programmer({ligne("Err4", false, defauts)}, delai, 0);
        return;
    }
    if (verbe == "output") {
        // A present instrument says nothing to output(; the text waits for the next enter(, and a
        // second output( replaces it.
        m_questions[adresse] = texte;
        return;
    }
    if (verbe == "status") {
        m_statusDemande.insert(adresse);
        return;
    }
    lireInstrument(adresse, indice);
}

// An instrument's reply: its status byte after status(, a block after a
// query asking for one, else a line tagged with the truth.
void CarteAdverse::lireInstrument(int adresse, qsizetype indice)
{
    // Counts every read of a present instrument, status bytes and blocks included, so text tags
    // may skip numbers but never repeat. A restart does not reset it.
    const int numero = ++m_numero;
    // Taken before the status test, so a read that returns the status byte also uses up a pending
    // question.
    const QByteArray question = m_questions.take(adresse);
    if (m_statusDemande.remove(adresse)) {
        // Two upper-case hexadecimal digits: address 12 gives "$0C".
        programmer({ligne('$' + QByteArray::number(adresse, 16).toUpper().rightJustified(2, '0'))},
                   tirage(0, 2), m_chances.morceaux);
        return;
    }
    if (question.contains("BLK")) {
        const int taille = tirage(20, 400);
        QByteArray donnees = etiquette(adresse, numero);
        while (donnees.size() < taille)
            donnees += char(m_alea() & 0xFF);
        m_recues[indice].bloc = donnees;
        // The header gives the number of digits, then the size: 137 bytes of data are announced by
        // "#3137".
        const QByteArray entete = '#' + QByteArray::number(QByteArray::number(taille).size()) +
                                  QByteArray::number(taille);
        if (chance(m_chances.blocCourt)) {
            // The LF sent below takes the place of the last byte. If that byte were itself LF, the
            // short block would be identical to the whole one, so it is changed, and the record
            // with it.
            if (donnees.at(taille - 1) == '\n')
                donnees[taille - 1] = 'z';
            m_recues[indice].bloc = donnees;
            programmer({{entete + donnees.left(taille - 1) + '\n', BlocCourt}}, tirage(0, 2),
                       m_chances.morceaux);
            programmer({ligne("Err4", false, BlocCourt)}, err4_ms(), 0);
            return;
        }
        const QByteArray &fl = m_reglages.finDeLigne;
        // The line end appears twice and so is drawn two times in five. The empty entry sends
        // nothing after the data, so the host has to stop by the announced size.
        const QByteArray fins[] = {fl, "\n", "\n" + fl, fl, {}};
        const QByteArray fin = fins[tirage(0, 4)];
        programmer({{entete + donnees + fin, 0}}, tirage(0, 2), m_chances.morceaux);
        return;
    }
    const QByteArray tag = etiquette(adresse, numero);
    m_recues[indice].etiquette = tag;
    programmer({ligne(tag)}, tirage(0, 3), m_chances.morceaux);
    if (!chance(m_chances.tardive))
        return;
    // A second message, relayed later: at once, soon, or past the time-out.
    const int tirageDelai = tirage(0, 99);
    // Out of 100 draws, 30 give no delay, 45 up to 100 ms, 18 from 100 to 900 ms, and 7 go past
    // the time-out, counted as 2 s at most: at 10 s, that is 2000 to 2500 ms.
    const int delai = tirageDelai < 30   ? 0
                      : tirageDelai < 75 ? tirage(1, 100)
                      : tirageDelai < 93
                          ? tirage(100, 900)
                          : std::min(m_reglages.timeout_s, 2) * 1000 + tirage(0, 500);
    const Unite u = ligne(tag + 'L', true, Tardive);
    // Counted from the last piece of the true reply, so the late line cannot overtake it; at equal
    // times avancer() serves m_envois first.
    const Instant base = m_envois.empty() ? Horloge::now() : m_envois.back().quand;
    const Morceau m{base + std::chrono::milliseconds(delai), u.octets, u.defauts, true};
    // Keeps the queue sorted by date, equal dates in order of arrival, because servir() and
    // avancer() look only at its front.
    const auto apres = std::find_if(m_tardives.cbegin(), m_tardives.cend(),
                                    [&](const Morceau &t) { return t.quand > m.quand; });
    m_tardives.insert(apres, m);
}

// A power cycle: what the board was doing is lost, its time-out is back to
// 10 s, and it prints its report unasked.
void CarteAdverse::redemarrer(Instant maintenant)
{
    ++m_cycles;
    m_dernierCycle = maintenant;
    m_redemarrage.reset();
    m_file.clear();
    m_envois.clear();
    m_tardives.clear();
    m_statusDemande.clear();
    m_questions.clear();
    // Set before the report is built, so that the report announces 10.
    m_reglages.timeout_s = 10;
    QList<Unite> unites = rapport(Redemarrage, false);
    if (chance(30))
        unites.prepend({m_reglages.finDeLigne, Redemarrage});
    // Cut half the time whatever the settings say, so restarts come in pieces even when morceaux
    // is 0.
    programmer(unites, tirage(0, 5), 50);
    if (m_envois.empty())
        m_emissions.append({maintenant, Redemarrage});
}

CarteAdverse::Unite CarteAdverse::ligne(const QByteArray &texte, bool bruitPossible, quint8 defauts)
{
    Unite u{texte, defauts};
    if (bruitPossible && chance(m_chances.bruit)) {
        const int n = tirage(1, 3);
        // The upper bound is read again each time because the text grows. The line end is added
        // afterwards, so noise can touch it but never split it.
        for (int i = 0; i < n; ++i)
            u.octets.insert(tirage(0, int(u.octets.size())), bruit());
        u.defauts |= Bruit;
    }
    u.octets += m_reglages.finDeLigne;
    return u;
}

QList<CarteAdverse::Unite> CarteAdverse::rapport(quint8 defauts, bool bruitPossible)
{
    QList<Unite> unites;
    if (!m_reglages.titre.isEmpty())
        unites << ligne(m_reglages.titre, bruitPossible, defauts);
    unites << ligne(champ("Interface GPIB address:........... ", 0), bruitPossible, defauts)
           << ligne(champ("Timeout setting:.................. ", m_reglages.timeout_s),
                    bruitPossible, defauts)
           << ligne("SRQ line:......................... 0", bruitPossible, defauts);
    return unites;
}

// Queues an answer behind what is going out: whole, or cut in pieces with
// gaps, some long enough that a late line may come between two lines.
void CarteAdverse::programmer(const QList<Unite> &unites, int delai_ms, int chanceMorceaux)
{
    if (unites.isEmpty())
        return;
    QByteArray tout;
    QList<qsizetype> limites;
    QList<quint8> defauts;
    for (const Unite &u : unites) {
        tout += u.octets;
        // Running totals: units of 5 and 7 bytes give the boundaries 5 and 12.
        limites << tout.size();
        defauts << u.defauts;
    }
    QList<qsizetype> coupes;
    if (chance(chanceMorceaux)) {
        if (chance(50)) {
            coupes = limites;
            // The final boundary is the end of the whole answer, which is added to the cuts
            // further down.
            coupes.removeLast();
        }
        const int n = tirage(1, 3);
        for (int i = 0; i < n && tout.size() > 1; ++i)
            coupes << tirage(1, int(tout.size()) - 1);
        std::sort(coupes.begin(), coupes.end());
        // Two equal cuts would produce an empty piece; unique() removes only neighbours, hence the
        // sort.
        coupes.erase(std::unique(coupes.begin(), coupes.end()), coupes.end());
    }
    coupes << tout.size();
    // Starts from the last piece already queued, so a second call for the same command, such as
    // the Err4 after a short block, follows the first.
    Instant quand = (m_envois.empty() ? Horloge::now() : m_envois.back().quand) +
                    std::chrono::milliseconds(delai_ms);
    qsizetype debut = 0;
    for (const qsizetype fin : coupes) {
        if (debut > 0)
            quand += std::chrono::milliseconds(chance(10) ? tirage(30, 80) : tirage(0, 15));
        quint8 d = 0;
        qsizetype avant = 0;
        for (qsizetype u = 0; u < limites.size(); ++u) {
            // A piece takes the faults of every unit it overlaps. With boundaries 5 and 12, bytes
            // 3 to 8 carry both units' faults, bytes 5 to 8 only the second's.
            if (limites.at(u) > debut && avant < fin)
                d |= defauts.at(u);
            avant = limites.at(u);
        }
        // With the same boundaries, a piece ending at 5 lets a late line or a restart in after it;
        // one ending at 8 holds them back.
        m_envois.push_back({quand, tout.mid(debut, fin - debut), d, limites.contains(fin)});
        debut = fin;
    }
}

int CarteAdverse::tirage(int min, int max)
{
    // Both bounds are included. All randomness comes from this one generator, so adding, removing
    // or reordering a draw changes everything a given seed plays afterwards.
    return std::uniform_int_distribution<int>(min, max)(m_alea);
}

bool CarteAdverse::chance(int pourcent)
{
    // At 0 no number is drawn, so switching a fault on also shifts the draws that follow.
    return pourcent > 0 && tirage(0, 99) < pourcent;
}

QByteArray CarteAdverse::bruit()
{
    if (chance(50))
        return QByteArray(1, k_bruitImprimable[tirage(0, int(std::strlen(k_bruitImprimable)) - 1)]);
    // CR is not noise, so the loop runs at least once. It then draws until it gets a byte outside
    // the printable range that is neither CR nor LF.
    char c = '\r';
    while (!octetDeBruit(c) || (c >= 0x20 && c < 0x7F))
        c = char(tirage(0, 255));
    return QByteArray(1, c);
}

int CarteAdverse::err4_ms() const
{
    // Shortens the waits of a test: at 30 ms per board second, a 1 s time-out gives Err4 after 30
    // ms, and the 10 s after a restart give 300 ms.
    return m_reglages.timeout_s * m_reglages.echelle_ms;
}
