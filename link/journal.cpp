/*
 * Writes the journal of the link without making the callers wait for the disk. The public
 * functions format a line on the calling thread, only when the logging category, a file or a
 * subscriber wants it, and hand it to Ecrivain, whose single thread takes the queue in batches and
 * serves the three outputs in order. Atomic flags let callers skip the work without taking the
 * mutex. Fichier lends its QFile to the writer and must take it back before closing it.
 */
#include "link/journal.h"

#include <QDateTime>
#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcLiaison, "testcarte.liaison", QtInfoMsg)

namespace journal {

namespace {

// These flags mirror the writer's state, so that a caller can tell that nobody listens without
// locking.
std::atomic<bool> g_fichierOuvert{false};
// With a bounded file: the longest data journalled whole.
std::atomic<qsizetype> g_octetsMax{-1};
constexpr qsizetype k_octetsBorne = 256;
std::atomic<bool> g_abonne{false};

struct Ligne
{
    QByteArray texte;
    bool categorie = false; // decided when the line was made: the rules may change
};

// The writer thread and its queue. Callers hold the mutex only to append a
// line; the writer holds it only to take the whole queue.
class Ecrivain
{
public:
    static Ecrivain &instance()
    {
        static Ecrivain ecrivain;
        return ecrivain;
    }

    // The thread leaves its loop only once the queue is empty, so the lines already handed over
    // are written before the join.
    ~Ecrivain()
    {
        {
            const std::lock_guard verrou(m_mutex);
            m_arret = true;
        }
        m_travail.notify_one();
        if (m_fil.joinable())
            m_fil.join();
    }

    void confier(Ligne ligne)
    {
        {
            const std::lock_guard verrou(m_mutex);
            // A line that comes after the stop is dropped, as no thread would write it.
            if (m_arret)
                return;
            m_file.push_back(std::move(ligne));
            ++m_confiees;
            // The thread starts with the first line, so a process that journals nothing has none.
            // The mutex is held, so two callers cannot both start it.
            if (!m_fil.joinable())
                m_fil = std::thread([this] { boucle(); });
        }
        m_travail.notify_one();
    }

    void vider()
    {
        std::unique_lock verrou(m_mutex);
        // Waits only for the lines handed over before the call; those that come meanwhile do not
        // prolong it. Must not be called from the subscriber, which runs on the writer thread and
        // would wait for itself.
        const quint64 cible = m_confiees;
        m_fait.wait(verrou, [&] { return m_ecrites >= cible || m_arret; });
    }

    // The file is written outside the lock: it changes only between two batches.
    void setFichier(QFile *fichier, qint64 tailleMax = 0)
    {
        std::unique_lock verrou(m_mutex);
        // Once this returns, the writer no longer uses the former file, and the caller may close
        // or destroy it.
        m_fait.wait(verrou, [&] { return !m_enEcriture; });
        m_fichier = fichier;
        m_tailleMax = tailleMax;
    }

    void setAbonne(std::function<void(const QByteArray &)> abonne)
    {
        std::unique_lock verrou(m_mutex);
        m_fait.wait(verrou, [&] { return !m_enEcriture; });
        m_abonne = std::move(abonne);
    }

private:
    Ecrivain() = default;

    void boucle()
    {
        std::unique_lock verrou(m_mutex);
        for (;;) {
            m_travail.wait(verrou, [&] { return !m_file.empty() || m_arret; });
            // Reached with an empty queue only on a stop.
            if (m_file.empty())
                return;
            std::deque<Ligne> lot;
            lot.swap(m_file);
            // Copied under the lock, since the batch is written without it and callers can go on
            // queueing meanwhile.
            QFile *fichier = m_fichier;
            const qint64 tailleMax = m_tailleMax;
            const auto abonne = m_abonne;
            m_enEcriture = true;
            verrou.unlock();
            for (Ligne &ligne : lot) {
                // The subscriber comes first and gets the text without the line end, which
                // ecrire() adds in place.
                if (abonne)
                    abonne(ligne.texte);
                // The line end is not counted. With a limit of 1000 and a file of 950 bytes, a
                // line of 50 still goes in and one of 60 turns the file first.
                if (fichier && tailleMax > 0 && fichier->size() + ligne.texte.size() > tailleMax)
                    tourner(*fichier);
                ecrire(ligne, fichier);
            }
            verrou.lock();
            m_enEcriture = false;
            // Counted by whole batches, so vider() returns only after the batch that holds its
            // last line.
            m_ecrites += lot.size();
            m_fait.notify_all();
        }
    }

    // The full file becomes FILE.1, the older one goes, and a new one starts.
    static void tourner(QFile &fichier)
    {
        const QString nom = fichier.fileName();
        fichier.close();
        // QFile::rename() refuses to replace an existing file, so the older one must go first.
        QFile::remove(nom + QStringLiteral(".1"));
        QFile::rename(nom, nom + QStringLiteral(".1"));
        fichier.setFileName(nom);
        // If this fails the file stays closed, and ecrire() then skips it while the other outputs
        // go on.
        if (fichier.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            fichier.write("# suite du journal (le précédent est " + QFile::encodeName(nom) +
                          ".1)\n");
    }

    static void ecrire(Ligne &ligne, QFile *fichier)
    {
        if (ligne.categorie)
            qCDebug(lcLiaison).noquote() << QString::fromUtf8(ligne.texte);
        if (fichier && fichier->isOpen()) {
            // Unbuffered: one write per line, straight to the system.
            ligne.texte += '\n';
            fichier->write(ligne.texte);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_travail;
    std::condition_variable m_fait;
    std::deque<Ligne> m_file;
    // Lines handed over and lines written since the start, both guarded by m_mutex; vider()
    // compares them.
    quint64 m_confiees = 0;
    quint64 m_ecrites = 0;
    // True while a batch is written outside the lock; the setters wait for it to fall.
    bool m_enEcriture = false;
    bool m_arret = false;
    QFile *m_fichier = nullptr;
    qint64 m_tailleMax = 0;
    std::function<void(const QByteArray &)> m_abonne;
    std::thread m_fil;
};

// The monotonic clock in milliseconds with three decimals.
QByteArray horodatage()
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    QByteArray texte = QByteArray::number(qint64(us / 1000));
    texte += '.';
    const auto reste = int(us % 1000);
    // Written digit by digit to keep the leading zeros: 12345067 µs gives a remainder of 67 and
    // the text "12345.067".
    texte += char('0' + reste / 100);
    texte += char('0' + reste / 10 % 10);
    texte += char('0' + reste % 10);
    return texte;
}

void publier(QByteArrayView quoi, QByteArrayView suite)
{
    // Read once here and carried with the line, so that the writer thread need not ask again.
    const bool categorie = lcLiaison().isDebugEnabled();
    if (!categorie && !g_fichierOuvert.load(std::memory_order_relaxed) &&
        !g_abonne.load(std::memory_order_relaxed))
        return;
    QByteArray texte = horodatage();
    texte.reserve(texte.size() + quoi.size() + suite.size() + 2);
    texte += ' ';
    texte += quoi;
    texte += ' ';
    texte += suite;
    Ecrivain::instance().confier({std::move(texte), categorie});
}

void publierOctets(QByteArrayView quoi, QByteArrayView octets)
{
    if (!actif())
        return;
    const qsizetype max = g_octetsMax.load(std::memory_order_relaxed);
    // Of 300 bytes with a limit of 256, the line gives the full count, 300, and only the first 256
    // bytes; exactly 256 bytes are written whole.
    if (max >= 0 && octets.size() > max) {
        publier(quoi, QByteArray::number(octets.size()) + " octets, début " +
                          echapper(octets, max) + " …");
        return;
    }
    publier(quoi, QByteArray::number(octets.size()) + ' ' + echapper(octets));
}

} // namespace

QByteArray echapper(QByteArrayView octets, qsizetype max)
{
    static constexpr char k_chiffres[] = "0123456789ABCDEF";
    // A negative max means no limit.
    const qsizetype n = max >= 0 ? std::min(max, octets.size()) : octets.size();
    QByteArray texte;
    texte.reserve(n + 16);
    // Runs of printable bytes go in at once: a reply is mostly text.
    qsizetype debut = 0;
    for (qsizetype i = 0; i < n; ++i) {
        // Unsigned, because a byte from 0x80 up could be negative as a char and would give a wrong
        // table index below.
        const auto c = static_cast<unsigned char>(octets[i]);
        // The backslash is escaped too, as \x5C, so that one in the data cannot be taken for the
        // start of an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\')
            continue;
        // Flushes the printable run before this byte. For "AB", a carriage return and "C", this
        // adds "AB", then the escape follows, and the append after the loop adds "C".
        texte.append(octets.sliced(debut, i - debut));
        debut = i + 1;
        if (c == '\r') {
            texte += "\\r";
        } else if (c == '\n') {
            texte += "\\n";
        } else {
            // 0x1B gives \x1B. The array has no terminating zero, hence the explicit length.
            const char hex[] = {'\\', 'x', k_chiffres[c >> 4], k_chiffres[c & 0xF]};
            texte.append(hex, 4);
        }
    }
    texte.append(octets.sliced(debut, n - debut));
    return texte;
}

bool actif()
{
    return lcLiaison().isDebugEnabled() || g_fichierOuvert.load(std::memory_order_relaxed) ||
           g_abonne.load(std::memory_order_relaxed);
}

void ouverture(const QString &peripherique, const QString &adaptation)
{
    if (!actif())
        return;
    if (adaptation.isEmpty())
        publier("ouverture", peripherique.toUtf8());
    else
        publier("ouverture", (peripherique + QStringLiteral(" : ") + adaptation).toUtf8());
}

void fermeture(const QString &peripherique)
{
    if (actif())
        publier("fermeture", peripherique.toUtf8());
}

void envoi(QByteArrayView octets)
{
    publierOctets("envoi", octets);
}

void envoiIncomplet(QByteArrayView envoyes, qsizetype total)
{
    if (!actif())
        return;
    publier("envoi incomplet", QByteArray::number(envoyes.size()) + " sur " +
                                   QByteArray::number(total) + ' ' + echapper(envoyes));
}

void reception(QByteArrayView octets)
{
    publierOctets("réception", octets);
}

void verdict(const QString &texte)
{
    if (actif())
        publier("verdict", texte.toUtf8());
}

void ecart(const QString &texte)
{
    if (actif())
        publier("écart", texte.toUtf8());
}

void remarque(const QString &texte)
{
    if (!actif())
        return;
    const QByteArray octets = texte.toUtf8();
    // The first word becomes the event name and the rest its text. Cutting the UTF-8 bytes at a
    // space is sound, because that byte never occurs inside a longer character.
    const qsizetype espace = octets.indexOf(' ');
    if (espace < 0)
        publier(octets, {});
    else
        publier(QByteArrayView(octets).first(espace), QByteArrayView(octets).sliced(espace + 1));
}

void client(const QString &texte)
{
    if (actif())
        publier("client", texte.toUtf8());
}

void vider()
{
    Ecrivain::instance().vider();
}

void setAbonne(std::function<void(const QByteArray &)> abonne)
{
    // Read before the move, which may leave the function empty. An empty function ends the
    // subscription.
    g_abonne = bool(abonne);
    Ecrivain::instance().setAbonne(std::move(abonne));
}

struct Fichier::Prive
{
    QFile fichier;
    // Whether the writer thread holds the file: its own state, not the
    // file's, which the writer closes and opens again when it rotates it.
    bool confie = false;
};

Fichier::Fichier()
    : d(std::make_unique<Prive>())
{
}

Fichier::~Fichier()
{
    fermer();
}

bool Fichier::ouvrir(const QString &chemin, QString *erreur, qint64 tailleMax)
{
    // A file still open is flushed and given back first, since the QFile is reused.
    fermer();
    d->fichier.setFileName(chemin);
    if (!d->fichier.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        if (erreur)
            *erreur = d->fichier.errorString();
        return false;
    }
    Ecrivain::instance().setFichier(&d->fichier, tailleMax);
    d->confie = true;
    g_octetsMax = tailleMax > 0 ? k_octetsBorne : -1;
    g_fichierOuvert = true;
    const QByteArray entete = "# testcarte " TESTCARTE_VERSION ", journal ouvert le " +
                              QDateTime::currentDateTimeUtc()
                                  .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"))
                                  .toUtf8() +
                              " ; temps en ms sur l'horloge monotone du système";
    // Handed over directly and not through publier(), so the heading has no time stamp and stays
    // out of the logging category.
    Ecrivain::instance().confier({entete, false});
    return true;
}

void Fichier::fermer()
{
    // Makes a second call harmless: the destructor and ouvrir() both call this whether or not a
    // file is open.
    if (!std::exchange(d->confie, false))
        return;
    // The order matters: callers stop making lines for the file, the lines already queued are
    // written, the writer lets go of the file, and only then is it closed.
    g_fichierOuvert = false;
    Ecrivain::instance().vider();
    Ecrivain::instance().setFichier(nullptr);
    g_octetsMax = -1;
    d->fichier.close();
}

} // namespace journal
