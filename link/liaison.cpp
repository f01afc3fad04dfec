#include "link/liaison.h"

#include "link/diagnostic.h"
#include "link/fin.h"
#include "link/journal.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#endif

namespace {

const QString k_portFerme = QStringLiteral("Can't perform this operation on a closed port");
const QString k_portOuvert = QStringLiteral("Can't perform this operation on an open port");
const QString k_delaiEcriture = QStringLiteral("Timeout");
constexpr int k_ecritureBloquee_ms = 1000;
// 115200 baud with a start and a stop bit: 11.52 bytes a millisecond.
constexpr qsizetype k_octetsParMs = 11;
// How often an open port looks whether its device node is still there.
constexpr int k_veille_ms = 500;
// Bounds the wait for a receive event under way to end.
constexpr int k_finRegroupementMax_ms = 1000;
// Bytes that come this long after a receive event cut short, with no write
// in between, are taken for its rest; later ones for something else. The
// largest gap TESTCARTE_ECART_MS takes.
constexpr qint64 k_suiteMax_us = 1000 * 1000;

} // namespace

// The port object and its receive handler. Everything here runs on the port
// thread; the user-interface thread reaches it through blocking invocations.
class PortRs232 : public QObject
{
    Q_OBJECT
public:
    explicit PortRs232(LiaisonSerie &liaison)
        : m_liaison(liaison)
    {
    }

    // Hands work to the port thread. The work travels through a queue of
    // our own, under a standard mutex, rather than inside a posted closure,
    // so that every hand-over is visible to the thread sanitizer.
    void confier(std::function<void()> travail)
    {
        {
            const std::lock_guard verrou(m_mutexTaches);
            m_taches.push_back(std::move(travail));
        }
        QMetaObject::invokeMethod(this, "traiterTaches", Qt::QueuedConnection);
    }

    // Once the thread has ended: orders its last steps before what follows.
    void rejoindre() { const std::lock_guard verrou(m_mutexTaches); }

    QString ouvrir(const QString &nom, const SourceFaits &source)
    {
        if (m_port && m_port->isOpen())
            return {};
        creerPort();
        m_port->setPortName(nom);
        m_port->setBaudRate(QSerialPort::Baud115200);
        m_port->setDataBits(QSerialPort::Data8);
        m_port->setParity(QSerialPort::NoParity);
        m_port->setStopBits(QSerialPort::OneStop);
        m_port->setFlowControl(QSerialPort::NoFlowControl);
        if (!m_port->open(QIODevice::ReadWrite))
            return m_port->errorString();
        const QString erreur = configurer();
        if (!erreur.isEmpty()) {
            m_port->close();
            return erreur;
        }
        adapterAuPeripherique(nom, source);
        m_recus = QByteArray();
        m_journalises = 0;
        m_horloge.start();
        m_coupe_us = -1;
        m_perdu = false;
        m_chemin = nom;
        m_veille->start();
        m_lecteurSignale = false;
        m_liaison.m_ouvert = true;
        return {};
    }

    // The driver, the low latency and the gathering gap of the open device.
    const QString &adaptation() const { return m_adaptation; }

    void fermer()
    {
        journaliserRecus();
        if (m_liaison.m_ouvert)
            journal::fermeture(m_liaison.m_nom);
        if (m_regroupement)
            m_regroupement->stop();
        if (m_veille)
            m_veille->stop();
        m_recus = QByteArray();
        m_journalises = 0;
        m_coupe_us = -1;
        m_enReleve = false;
        m_releve = {};
        // The driver's flags go back while the device is still ours.
        m_basseLatence.reset();
        if (m_port)
            m_port->close();
        m_liaison.m_ouvert = false;
    }

    // Publishes what the current receive event holds, bytes the system has
    // but the port has not read yet included.
    // Never reads the device itself: a read outside the port's own
    // notification leaves that notification to find nothing, which the port
    // reports as a read error, the sign of an unplugged board.
    void rassembler()
    {
        if (!m_port || !m_port->isOpen())
            return;
        prendreCeQuiAttend();
        publier();
    }

    void finirRegroupement()
    {
        if (!m_port || !m_port->isOpen())
            return;
        prendreCeQuiAttend();
        if (m_recus.isEmpty())
            return;
        // The gathering timer ends the event and publishes it.
        QEventLoop boucle;
        connect(&m_liaison, &LiaisonSerie::reponseRecue, &boucle, &QEventLoop::quit);
        connect(m_port, &QSerialPort::aboutToClose, &boucle, &QEventLoop::quit);
        QTimer::singleShot(k_finRegroupementMax_ms, &boucle, &QEventLoop::quit);
        boucle.exec();
        publier();
    }

    void commencerReleve()
    {
        m_releve = {};
        m_horlogeReleve.start();
        m_enReleve = true;
    }

    // A copy with bytes of its own, for the other thread.
    Releve copieDuReleve(bool finir)
    {
        Releve copie;
        for (const Releve::Morceau &m : std::as_const(m_releve.morceaux))
            copie.morceaux.append(
                {m.instant_us, QByteArray(m.octets.constData(), m.octets.size())});
        copie.fin_us = m_enReleve ? m_horlogeReleve.nsecsElapsed() / 1000 : 0;
        if (finir) {
            m_enReleve = false;
            m_releve = {};
        }
        return copie;
    }

    void attendreSilence(int silence_ms)
    {
        QElapsedTimer total;
        total.start();
        while (m_port && m_port->isOpen() && m_enReleve) {
            prendreCeQuiAttend();
            const qint64 dernier =
                m_releve.morceaux.isEmpty() ? 0 : m_releve.morceaux.constLast().instant_us;
            const qint64 calme_ms = (m_horlogeReleve.nsecsElapsed() / 1000 - dernier) / 1000;
            const qint64 reste =
                std::min<qint64>(silence_ms - calme_ms, k_finRegroupementMax_ms - total.elapsed());
            if (reste <= 0)
                return;
            QEventLoop boucle;
            connect(m_port, &QSerialPort::aboutToClose, &boucle, &QEventLoop::quit);
            QTimer::singleShot(static_cast<int>(reste), Qt::PreciseTimer, &boucle,
                               &QEventLoop::quit);
            boucle.exec();
        }
    }

    int ajusterEcart(const Releve &releve)
    {
        const int actuel = m_liaison.m_ecart.load();
        if (releve.morceaux.size() < 2 || !m_port || !m_port->isOpen())
            return actuel;
        const double ecartMax = releve.ecartMax_ms();
        const QString mesure = QStringLiteral("rapport reçu en %1 morceaux, écart maximal %2 ms")
                                   .arg(releve.morceaux.size())
                                   .arg(QString::number(ecartMax, 'f', 1).replace(u'.', u','));
        if (lireEcartImpose().ecart_ms) {
            journal::ecart(QStringLiteral("maintenu à %1 ms, imposé par TESTCARTE_ECART_MS : %2")
                               .arg(actuel)
                               .arg(mesure));
            return actuel;
        }
        const int ajuste = ecartAjuste(ecartMax);
        if (ajuste <= actuel) {
            journal::ecart(QStringLiteral("maintenu à %1 ms : %2").arg(actuel).arg(mesure));
            return actuel;
        }
        m_regroupement->setInterval(ajuste);
        m_liaison.m_ecart = ajuste;
        journal::ecart(QStringLiteral("ajusté à %1 ms : %2").arg(ajuste).arg(mesure));
        return ajuste;
    }

    // Reads at once what the system and the port hold now, as their
    // notification would.
    void lireCeQuiAttend()
    {
        prendreCeQuiAttend();
        if (m_port && m_port->isOpen() && m_port->bytesAvailable() > 0)
            rs232RxChar();
    }

    QString ecrire(const QByteArray &octets)
    {
        if (!m_port || !m_port->isOpen())
            return k_portFerme;
        if (m_port->bytesToWrite() > 0 && !m_port->waitForBytesWritten(k_ecritureBloquee_ms))
            return k_delaiEcriture;
        // What comes from now on may answer this command: it tells nothing
        // of a reply cut before it.
        m_coupe_us = -1;
        if (octets.isEmpty())
            return {};
        journaliserRecus();
        m_port->clearError();
        if (m_port->write(octets) != octets.size())
            return m_port->errorString();
        // write() only queues; flush() hands the bytes to the system and is
        // where a dead device shows. A long text fills the system's queue:
        // the rest goes as the line drains it, and only all of it counts.
        m_port->flush();
        QDeadlineTimer limite(k_ecritureBloquee_ms + octets.size() / k_octetsParMs);
        while (m_port->bytesToWrite() > 0 && m_port->error() == QSerialPort::NoError &&
               !limite.hasExpired())
            m_port->waitForBytesWritten(int(std::max<qint64>(1, limite.remainingTime())));
        const qsizetype reste = m_port->bytesToWrite();
        if (reste > 0 || m_port->error() != QSerialPort::NoError) {
            // What is left must never go out later as the end of a command.
            const QString raison = m_port->error() != QSerialPort::NoError
                                       ? m_port->errorString()
                                       : QStringLiteral("la ligne n'avance plus");
            m_port->clear(QSerialPort::Output);
            const qsizetype envoyes = octets.size() - reste;
            journal::envoiIncomplet(QByteArrayView(octets).first(envoyes), octets.size());
            return QStringLiteral("écriture incomplète, %1 octets sur %2 : %3")
                .arg(envoyes)
                .arg(octets.size())
                .arg(raison);
        }
        journal::envoi(octets);
        return {};
    }

    void detruire()
    {
        fermer();
        delete m_port;
        m_port = nullptr;
        delete m_regroupement;
        m_regroupement = nullptr;
        delete m_veille;
        m_veille = nullptr;
    }

private Q_SLOTS:
    void traiterTaches()
    {
        for (;;) {
            std::function<void()> travail;
            {
                const std::lock_guard verrou(m_mutexTaches);
                if (m_taches.empty())
                    return;
                travail = std::move(m_taches.front());
                m_taches.pop_front();
            }
            travail();
        }
    }

private:
    void creerPort()
    {
        if (m_port)
            return;
        m_port = new QSerialPort(this);
        m_regroupement = new QTimer(this);
        m_regroupement->setSingleShot(true);
        m_regroupement->setTimerType(Qt::PreciseTimer);
        m_regroupement->setInterval(LiaisonSerie::k_ecartRegroupement_ms);
        connect(m_regroupement, &QTimer::timeout, this, &PortRs232::finDuSilence);
        // A device node can go without the port hearing of it.
        m_veille = new QTimer(this);
        m_veille->setInterval(k_veille_ms);
        connect(m_veille, &QTimer::timeout, this, [this] {
            if (m_chemin.startsWith(u'/') && !QFileInfo::exists(m_chemin))
                surErreur(QSerialPort::ResourceError);
        });
        connect(m_port, &QSerialPort::readyRead, this, &PortRs232::rs232RxChar);
        connect(m_port, &QSerialPort::errorOccurred, this, &PortRs232::surErreur);
    }

    QString configurer()
    {
        // A device without modem-control lines, such as a pseudo-terminal,
        // refuses DTR and RTS: that is no failure to open.
        for (const bool ok :
             {m_port->setDataTerminalReady(false), m_port->setRequestToSend(false)}) {
            if (!ok && m_port->error() != QSerialPort::UnsupportedOperationError)
                return m_port->errorString();
        }
        m_port->clearError();
#ifdef Q_OS_UNIX
        // The lock file and TIOCEXCL keep other serial programs out, but not
        // one running as root; an advisory lock covers that case too.
        if (::flock(static_cast<int>(m_port->handle()), LOCK_EX | LOCK_NB) != 0)
            return QStringLiteral("Device or resource busy");
#endif
        m_port->clear(QSerialPort::AllDirections);
        return {};
    }

    // Low latency first: the latency read afterwards is the one in force.
    void adapterAuPeripherique(const QString &nom, const SourceFaits &source)
    {
#ifdef Q_OS_LINUX
        m_basseLatence.emplace(static_cast<int>(m_port->handle()));
#else
        m_basseLatence.emplace(-1);
#endif
        const FaitsPeripherique faits = source ? source(nom) : FaitsPeripherique{};
        const Regroupement regroupement = choisirRegroupement(faits);
        m_regroupement->setInterval(regroupement.ecart_ms);
        m_liaison.m_ecart = regroupement.ecart_ms;
        m_adaptation = QStringLiteral("pilote %1, %2, écart %3 ms (%4)")
                           .arg(faits.pilote.isEmpty() ? QStringLiteral("inconnu") : faits.pilote,
                                m_basseLatence->texte())
                           .arg(regroupement.ecart_ms)
                           .arg(regroupement.raison);
    }

    // Gathers the bytes of one receive event; the event ends after a short silence.
    // A receive event is capped, but a reader's stream is not: the silence
    // that ends the reply is timed whether or not the cap published it.
    void rs232RxChar()
    {
        const QByteArray lus = m_port->readAll();
        if (m_enReleve && !lus.isEmpty())
            m_releve.morceaux.append({m_horlogeReleve.nsecsElapsed() / 1000, lus});
        if (!lus.isEmpty())
            noterMorceau();
        m_liaison.verserAuFlux(lus);
        m_recus += lus;
        if (m_recus.size() >= LiaisonSerie::k_reponseMax)
            publier();
        if (!m_recus.isEmpty() || !lus.isEmpty())
            m_regroupement->start();
    }

    // The gap has passed without a byte, as far as this thread could see. A
    // thread that woke late may find the timer and new bytes due together:
    // those bytes were on their way during the silence, so they belong to
    // the event, and the port's notification takes them in next.
    void finDuSilence()
    {
        if (octetsEnAttente() > 0) {
            m_regroupement->start();
            return;
        }
        m_coupe_us = protocole::reponseCoupee(m_recus) ? m_dernier_us : -1;
        publier();
        m_liaison.silenceAuFlux();
    }

    // A piece has just been read. When the silence ended the receive event
    // before it inside a line, and no command went out since, the piece is
    // that event's rest: the gap in force is too short for the device as it
    // goes now, and is raised for the rest of the opening.
    void noterMorceau()
    {
        const qint64 maintenant = m_horloge.nsecsElapsed() / 1000;
        if (m_coupe_us >= 0 && maintenant - m_coupe_us <= k_suiteMax_us)
            releverEcart(double(maintenant - m_coupe_us) / 1000.0);
        m_coupe_us = -1;
        m_dernier_us = maintenant;
    }

    // Raises the gap to the one fitted to `suite_ms`, as the discovery fits
    // it to a report's pieces, never past the cap; an imposed gap stays. Says
    // so in the journal either way, with the remedy when the cap falls short.
    void releverEcart(double suite_ms)
    {
        const int actuel = m_liaison.m_ecart.load();
        const QString mesure = QStringLiteral("réponse coupée, sa suite est venue %1 ms après")
                                   .arg(QString::number(suite_ms, 'f', 1).replace(u'.', u','));
        if (lireEcartImpose().ecart_ms) {
            journal::ecart(QStringLiteral("maintenu à %1 ms, imposé par TESTCARTE_ECART_MS : %2")
                               .arg(actuel)
                               .arg(mesure));
            return;
        }
        const int releve = ecartAjuste(suite_ms);
        QString texte;
        if (releve > actuel) {
            m_regroupement->setInterval(releve);
            m_liaison.m_ecart = releve;
            texte = QStringLiteral("relevé à %1 ms : %2").arg(releve).arg(mesure);
        } else {
            texte = QStringLiteral("maintenu à %1 ms : %2").arg(actuel).arg(mesure);
        }
        const int voulu = std::min(static_cast<int>(std::ceil(suite_ms)) + k_margeAjustement_ms,
                                   int(k_suiteMax_us / 1000));
        if (voulu > k_ecartAjusteMax_ms)
            texte += QStringLiteral(" ; le plafond est %1 ms, TESTCARTE_ECART_MS=%2 garderait "
                                    "une telle réponse entière")
                         .arg(k_ecartAjusteMax_ms)
                         .arg(voulu);
        journal::ecart(texte);
    }

    // Bytes the system holds for the port that it has not read yet.
    int octetsEnAttente() const
    {
#ifdef Q_OS_UNIX
        int n = 0;
        if (m_port && m_port->isOpen() &&
            ::ioctl(static_cast<int>(m_port->handle()), FIONREAD, &n) == 0)
            return n;
#endif
        return 0;
    }

    // Lets the port's own notification read what the system holds now.
    void prendreCeQuiAttend()
    {
        if (octetsEnAttente() > 0)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }

    void publier()
    {
        m_regroupement->stop();
        if (m_recus.isEmpty())
            return;
        journaliserRecus();
        m_journalises = 0;
        // A copy of its own for the other thread: the two threads never share
        // a buffer, whose reference count Qt's uninstrumented code would
        // change out of the thread sanitizer's sight.
        m_liaison.remplacerReponse(QByteArray(m_recus.constData(), m_recus.size()));
        m_recus = QByteArray();
    }

    // A reader that answers as soon as a reply is whole writes its next
    // command within the gathering gap, and the receive event would then
    // span many replies, or end unpublished at the close: what it holds
    // goes to the journal before each write and at the close, so that the
    // journal shows every reply in its place between the writes.
    void journaliserRecus()
    {
        if (m_recus.size() <= m_journalises)
            return;
        journal::reception(QByteArrayView(m_recus).sliced(m_journalises));
        m_journalises = m_recus.size();
    }

    void surErreur(QSerialPort::SerialPortError erreur)
    {
        if (erreur != QSerialPort::ResourceError && erreur != QSerialPort::ReadError)
            return;
        if (m_perdu)
            return;
        // Another program reading the device took the bytes the port was
        // told of ("Resource temporarily unavailable"): the device is still
        // there, and so is the link.
        if (toujoursLa()) {
            signalerLecteur();
            m_port->clearError();
            // The port stopped its read notifications; a read starts them again.
            QMetaObject::invokeMethod(this, &PortRs232::rs232RxChar, Qt::QueuedConnection);
            return;
        }
        m_perdu = true;
        // Never close a port inside its own error signal.
        QMetaObject::invokeMethod(this, &PortRs232::fermer, Qt::QueuedConnection);
        Q_EMIT m_liaison.liaisonPerdue();
    }

    // The device still answers as a terminal: an unplugged one is hung up.
    bool toujoursLa() const
    {
#ifdef Q_OS_UNIX
        termios t{};
        return m_port && m_port->isOpen() && existe(m_liaison.m_nom) &&
               ::tcgetattr(static_cast<int>(m_port->handle()), &t) == 0;
#else
        return false;
#endif
    }

    // Once per opening: the journal and stderr.
    void signalerLecteur()
    {
        if (m_lecteurSignale)
            return;
        m_lecteurSignale = true;
        Recensement recensement;
        QStringList noms;
        for (const Occupant &o : recensement.occupants(m_liaison.m_nom))
            noms << QStringLiteral("%1 (pid %2)").arg(o.nom).arg(o.pid);
        const QString texte =
            QStringLiteral("lecture : un autre programme lit aussi %1%2 et peut prendre des "
                           "réponses de la carte ; la liaison reste ouverte")
                .arg(m_liaison.m_nom,
                     noms.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(noms.join(u", ")));
        journal::remarque(texte);
        std::fprintf(stderr, "testcarte: %s\n", texte.toLocal8Bit().constData());
        std::fflush(stderr);
    }

    LiaisonSerie &m_liaison;
    std::mutex m_mutexTaches;
    std::deque<std::function<void()>> m_taches;
    QSerialPort *m_port = nullptr;
    QTimer *m_regroupement = nullptr;
    QTimer *m_veille = nullptr;
    QString m_chemin; // the device path, as the port's name was given
    std::optional<BasseLatence> m_basseLatence;
    QString m_adaptation; // how the link fits the open device, for the journal
    QByteArray m_recus;
    qsizetype m_journalises = 0; // the bytes of m_recus already in the journal
    // The time of the last piece read, and that of the last piece of a
    // receive event the silence cut short, -1 when none is pending; both on
    // m_horloge, in microseconds since the opening.
    QElapsedTimer m_horloge;
    qint64 m_dernier_us = 0;
    qint64 m_coupe_us = -1;
    bool m_perdu = false;
    bool m_lecteurSignale = false;
    // The pieces of the reply being measured, on the port thread only.
    bool m_enReleve = false;
    Releve m_releve;
    QElapsedTimer m_horlogeReleve;
};

QByteArray Releve::tout() const
{
    QByteArray octets;
    for (const Morceau &m : morceaux)
        octets += m.octets;
    return octets;
}

double Releve::ecartMax_ms() const
{
    qint64 max_us = 0;
    for (qsizetype i = 1; i < morceaux.size(); ++i)
        max_us = std::max(max_us, morceaux[i].instant_us - morceaux[i - 1].instant_us);
    return double(max_us) / 1000.0;
}

LiaisonSerie::LiaisonSerie(const EtatCarte &etat, QObject *parent)
    : QObject(parent)
    , m_etat(etat)
    , m_port(new PortRs232(*this))
{
    m_fil.setObjectName(QStringLiteral("rs232"));
    m_port->moveToThread(&m_fil);
    m_fil.start(QThread::TimeCriticalPriority);
}

LiaisonSerie::~LiaisonSerie()
{
    dansLeFil([this] { m_port->detruire(); });
    m_fil.quit();
    m_fil.wait();
    m_port->rejoindre();
    delete m_port;
}

void LiaisonSerie::setNomPeripherique(const QString &nom)
{
    if (nom == m_nom)
        return;
    if (estOuvert())
        throw ErreurLiaison(k_portOuvert);
    m_nom = nom;
}

void LiaisonSerie::ouvrir()
{
    QString erreur;
    dansLeFil([&] {
        erreur = m_port->ouvrir(m_nom, m_source);
        if (erreur.isEmpty())
            journal::ouverture(m_nom, m_port->adaptation());
    });
    if (!erreur.isEmpty())
        throw ErreurLiaison(erreur);
}

void LiaisonSerie::fermer()
{
    dansLeFil([this] { m_port->fermer(); });
}

void LiaisonSerie::envoie(const QByteArray &texte)
{
    envoie(texte, nullptr);
}

void LiaisonSerie::envoie(const QByteArray &texte, qint64 *avant)
{
    if (!estOuvert())
        throw ErreurLiaison(k_portFerme);
    QString erreur;
    dansLeFil([&] {
        if (avant) {
            m_port->lireCeQuiAttend();
            const std::lock_guard verrou(m_verrouFlux);
            *avant = m_flux ? m_flux->total() : 0;
        }
        erreur = m_port->ecrire(texte);
    });
    if (!erreur.isEmpty())
        throw ErreurLiaison(erreur);
}

void LiaisonSerie::rassembler()
{
    dansLeFil([this] { m_port->rassembler(); });
}

void LiaisonSerie::finirRegroupement()
{
    dansLeFil([this] { m_port->finirRegroupement(); });
}

void LiaisonSerie::commencerReleve()
{
    dansLeFil([this] { m_port->commencerReleve(); });
}

Releve LiaisonSerie::releve()
{
    Releve copie;
    dansLeFil([&] { copie = m_port->copieDuReleve(false); });
    return copie;
}

Releve LiaisonSerie::finirReleve()
{
    Releve copie;
    dansLeFil([&] { copie = m_port->copieDuReleve(true); });
    return copie;
}

void LiaisonSerie::attendreSilence(int silence_ms)
{
    dansLeFil([&] { m_port->attendreSilence(silence_ms); });
}

int LiaisonSerie::ajusterEcart(const Releve &releve)
{
    int ecart = 0;
    dansLeFil([&] { ecart = m_port->ajusterEcart(releve); });
    return ecart;
}

void LiaisonSerie::dansLeFil(std::function<void()> travail)
{
    // The port thread holds its own reference to the promise: it may still be
    // inside set_value() when this thread wakes and returns.
    auto fait = std::make_shared<std::promise<void>>();
    std::future<void> attendu = fait->get_future();
    m_port->confier([&travail, fait] {
        travail();
        fait->set_value();
    });
    attendu.wait();
}

void LiaisonSerie::viderReponse()
{
    const std::lock_guard verrou(m_verrou);
    m_reponse = QByteArray();
}

QByteArray LiaisonSerie::lireReponse() const
{
    // Bytes of the caller's own, copied under the lock: the reply may be
    // read on the port thread as it is published, and a shared buffer would
    // be freed by whichever thread drops it last.
    const std::lock_guard verrou(m_verrou);
    return QByteArray(m_reponse.constData(), m_reponse.size());
}

void LiaisonSerie::remplacerReponse(QByteArray octets)
{
    {
        const std::lock_guard verrou(m_verrou);
        m_reponse = std::move(octets);
    }
    Q_EMIT reponseRecue();
}

std::shared_ptr<FluxReception> LiaisonSerie::ouvrirFlux()
{
    auto flux = std::make_shared<FluxReception>();
    const std::lock_guard verrou(m_verrouFlux);
    m_flux = flux;
    return flux;
}

void LiaisonSerie::fermerFlux()
{
    std::shared_ptr<FluxReception> ancien;
    const std::lock_guard verrou(m_verrouFlux);
    ancien.swap(m_flux);
}

void LiaisonSerie::verserAuFlux(const QByteArray &octets)
{
    const std::lock_guard verrou(m_verrouFlux);
    if (m_flux && m_flux->verser(octets))
        Q_EMIT fluxAlimente();
}

void LiaisonSerie::silenceAuFlux()
{
    const std::lock_guard verrou(m_verrouFlux);
    if (m_flux && m_flux->marquerSilence())
        Q_EMIT fluxAlimente();
}

void LiaisonSerie::attente(quint32 ms)
{
    QElapsedTimer horloge;
    horloge.start();
    for (qint64 reste = ms; reste > 0; reste = qint64(ms) - horloge.elapsed())
        QThread::msleep(static_cast<unsigned long>(reste));
}

bool LiaisonSerie::attend_reponse(bool longue)
{
    const quint32 limite = longue ? m_etat.delai_ms : k_attenteCourte_ms;
    QDeadlineTimer echeance(qint64(limite), Qt::PreciseTimer);
    DemandeDeFin &fin = DemandeDeFin::instance();

    // Connected before the first look, so that a reply landing in between
    // still wakes the loop.
    QEventLoop boucle;
    QTimer minuteur;
    minuteur.setSingleShot(true);
    minuteur.setTimerType(Qt::PreciseTimer);
    connect(&minuteur, &QTimer::timeout, &boucle, &QEventLoop::quit);
    connect(this, &LiaisonSerie::reponseRecue, &boucle, &QEventLoop::quit);
    connect(&fin, &DemandeDeFin::finDemandee, &boucle, &QEventLoop::quit);
    // A device that goes away ends the wait: nothing can come any more.
    connect(this, &LiaisonSerie::liaisonPerdue, &boucle, &QEventLoop::quit);

    bool premierTour = true;
    while (lireReponse().isEmpty() && !fin.demandee() && estOuvert()) {
        if (!premierTour && echeance.hasExpired())
            break;
        premierTour = false;
        minuteur.start(static_cast<int>(echeance.remainingTime()));
        // A loop that refuses to run means the application is ending.
        if (boucle.exec() != 0)
            break;
    }
    return finaliserAttente(longue);
}

bool LiaisonSerie::finaliserAttente(bool longue)
{
    const std::lock_guard verrou(m_verrou);
    if (longue && rogner(m_reponse) == "Err4")
        m_reponse = versOctets(QStringLiteral("Délai dépassé..."));
    return !m_reponse.isEmpty();
}

#include "liaison.moc"
