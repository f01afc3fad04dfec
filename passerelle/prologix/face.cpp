#include "passerelle/prologix/face.h"

#include "passerelle/commun/bornes.h"
#include "passerelle/commun/demiferme.h"

#include "passerelle/commun/acces.h"

#include "carte/session.h"

#include "link/echange.h"
#include "passerelle/prologix/interprete.h"
#include "passerelle/prologix/lignes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcPrologix)

// One client: its settings, its unfinished line and where its answers go.
struct SessionPrologix
{
    SessionPrologix(SessionCarte &bus, const TableVerrous *verrous,
                    std::function<void(const QByteArray &)> sortie)
        : interprete(bus, verrous)
        , envoyer(std::move(sortie))
    {
    }

    DecoupeurLignes decoupeur;
    InterpretePrologix interprete;
    std::function<void(const QByteArray &)> envoyer;
    bool fermee = false; // gone: its lines still held are dropped
    // TCP: it sent all it had; its lines run, then `terminer` closes it.
    bool finEntree = false;
    std::function<void()> terminer;
    std::function<void()> relacher; // idle: the kept descriptor goes
    // Its complete lines not yet run, one of them at a time on the bus. While
    // any wait, what it sends next stays with the device (the kernel, the
    // socket), so that a client that floods is held back.
    std::deque<LignePrologix> lignes;
    bool planifiee = false;          // one of its lines waits for the bus or runs
    std::function<void()> reprendre; // reads what waited meanwhile

    bool enRetard() const { return planifiee || !lignes.empty(); }
};

namespace {

// What a TCP client's socket holds before the face stops reading it.
constexpr qint64 k_tamponClient = 64 * 1024;

QString erreurSysteme()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// The pseudo-terminal: the face reads and writes its master side; the client
// opens the slave through the link. The face holds the slave open too, so
// that the master never hangs up between two clients.
class TerminalPrologix
{
public:
    // Answers a client does not read pile up to this, then are dropped.
    static constexpr qsizetype k_sortieMax = 1024 * 1024;

    ~TerminalPrologix()
    {
        if (!m_lien.isEmpty() &&
            QFileInfo(m_lien).symLinkTarget() == QFileInfo(m_chemin).absoluteFilePath())
            QFile::remove(m_lien);
        m_lecture.reset();
        m_ecriture.reset();
        if (m_maitre >= 0)
            ::close(m_maitre);
        if (m_esclave >= 0)
            ::close(m_esclave);
    }

    // recu gets the bytes as they come; when it returns false, reading stops
    // until reprendre().
    bool ouvrir(const QString &lien, std::function<bool(QByteArrayView)> recu, QString &erreur)
    {
        const QFileInfo info(lien);
        if (info.exists() && !info.isSymLink()) {
            erreur = QStringLiteral("%1 existe et n'est pas un lien symbolique").arg(lien);
            return false;
        }
        m_maitre = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_maitre < 0 || ::grantpt(m_maitre) != 0 || ::unlockpt(m_maitre) != 0) {
            erreur = QStringLiteral("pseudo-terminal impossible : %1").arg(erreurSysteme());
            return false;
        }
        const char *nom = ::ptsname(m_maitre);
        m_esclave = nom ? ::open(nom, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (m_esclave < 0) {
            erreur = QStringLiteral("pseudo-terminal impossible : %1").arg(erreurSysteme());
            return false;
        }
        m_chemin = QString::fromLocal8Bit(nom);
        // Raw: no echo of the answers back to the face, CR and LF as they are.
        termios tio{};
        if (::tcgetattr(m_esclave, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_esclave, TCSANOW, &tio);
        }
        if (info.isSymLink())
            QFile::remove(lien);
        if (::symlink(nom, QFile::encodeName(lien).constData()) != 0) {
            erreur = QStringLiteral("lien %1 impossible : %2").arg(lien, erreurSysteme());
            return false;
        }
        m_lien = lien;
        m_recu = std::move(recu);
        m_lecture = std::make_unique<QSocketNotifier>(m_maitre, QSocketNotifier::Read);
        QObject::connect(m_lecture.get(), &QSocketNotifier::activated, m_lecture.get(),
                         [this] { lire(); });
        m_ecriture = std::make_unique<QSocketNotifier>(m_maitre, QSocketNotifier::Write);
        m_ecriture->setEnabled(false);
        QObject::connect(m_ecriture.get(), &QSocketNotifier::activated, m_ecriture.get(),
                         [this] { vider(); });
        return true;
    }

    QString chemin() const { return m_chemin; }

    void reprendre()
    {
        m_lecture->setEnabled(true);
        lire();
    }

    // Queues the bytes for the client and writes what the terminal takes now.
    void envoyer(const QByteArray &octets)
    {
        if (m_sortie.size() + octets.size() > k_sortieMax) {
            qCWarning(lcPrologix) << "pseudo-terminal : le client ne lit pas ;" << octets.size()
                                  << "octets perdus";
            return;
        }
        m_sortie += octets;
        vider();
    }

private:
    void lire()
    {
        char tampon[4096];
        for (;;) {
            const ssize_t n = ::read(m_maitre, tampon, sizeof tampon);
            if (n <= 0)
                return;
            if (!m_recu(QByteArrayView(tampon, n))) {
                m_lecture->setEnabled(false);
                return;
            }
        }
    }

    void vider()
    {
        while (!m_sortie.isEmpty()) {
            const ssize_t n = ::write(m_maitre, m_sortie.constData(), m_sortie.size());
            if (n <= 0)
                break;
            m_sortie.remove(0, n);
        }
        m_ecriture->setEnabled(!m_sortie.isEmpty());
    }

    int m_maitre = -1;
    int m_esclave = -1;
    QString m_chemin;
    QString m_lien;
    QByteArray m_sortie;
    std::function<bool(QByteArrayView)> m_recu;
    std::unique_ptr<QSocketNotifier> m_lecture;
    std::unique_ptr<QSocketNotifier> m_ecriture;
};

FacePrologix::FacePrologix(SessionCarte &bus, const TableVerrous *verrous, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_verrous(verrous)
    , m_echange(m_bus.echange())
{
}

FacePrologix::~FacePrologix()
{
    if (m_sessionPty)
        m_sessionPty->fermee = true;
    for (const auto &session : m_sessions)
        session->fermee = true;
}

std::shared_ptr<SessionPrologix>
FacePrologix::nouvelleSession(std::function<void(const QByteArray &)> envoyer)
{
    return std::make_shared<SessionPrologix>(m_bus, m_verrous, std::move(envoyer));
}

bool FacePrologix::ecouterPty(const QString &lien, QString *erreur)
{
    auto terminal = std::make_unique<TerminalPrologix>();
    TerminalPrologix *t = terminal.get();
    auto session = nouvelleSession([t](const QByteArray &octets) { t->envoyer(octets); });
    session->reprendre = [t] { t->reprendre(); };
    QString raison;
    const auto recu = [this, session](QByteArrayView octets) {
        recevoir(session, octets);
        return !session->enRetard();
    };
    if (!terminal->ouvrir(lien, recu, raison)) {
        if (erreur)
            *erreur = raison;
        return false;
    }
    qCInfo(lcPrologix) << "pseudo-terminal" << terminal->chemin() << "lien" << lien;
    m_terminal = std::move(terminal);
    m_sessionPty = std::move(session);
    return true;
}

QString FacePrologix::cheminPty() const
{
    return m_terminal ? m_terminal->chemin() : QString();
}

bool FacePrologix::ecouterTcp(quint16 port, const QHostAddress &adresse,
                              AutorisationClient autorisation, QString *erreur,
                              const Bornes &bornes)
{
    m_serveur = ouvrirEcoute(this, port, adresse, erreur, QStringLiteral("prologix"), bornes);
    if (!m_serveur)
        return false;
    m_autorisation = std::move(autorisation);
    connect(m_serveur, &QTcpServer::newConnection, this, &FacePrologix::accepter);
    qCInfo(lcPrologix) << "écoute TCP" << adresse.toString() << m_serveur->serverPort();
    return true;
}

quint16 FacePrologix::portTcp() const
{
    return m_serveur ? m_serveur->serverPort() : 0;
}

int FacePrologix::clientsTcp() const
{
    return static_cast<int>(m_sessions.size());
}

void FacePrologix::accepter()
{
    while (QTcpSocket *client = m_serveur->nextPendingConnection()) {
        QHostAddress pair = client->peerAddress();
        bool v4 = false;
        const quint32 ipv4 = pair.toIPv4Address(&v4);
        if (v4)
            pair = QHostAddress(ipv4);
        const QString nom = QStringLiteral("%1:%2").arg(pair.toString()).arg(client->peerPort());
        if (m_autorisation && !m_autorisation(pair)) {
            direConnexion(lcPrologix(), QStringLiteral("prologix refus"),
                          QStringLiteral("client refusé %1").arg(nom), true);
            client->abort();
            client->deleteLater();
            continue;
        }
        direConnexion(lcPrologix(), QStringLiteral("prologix"),
                      QStringLiteral("client %1").arg(nom));
        const QPointer<QTcpSocket> prise(client);
        // Its replies reach it after its end of input too.
        const QPointer<SortieApresFin> sortie(new SortieApresFin(client, this));
        auto session = nouvelleSession([sortie](const QByteArray &octets) {
            if (sortie)
                sortie->ecrire(octets);
        });
        m_sessions.push_back(session);
        client->setReadBufferSize(k_tamponClient);
        // The session holds this: a weak pointer, or the two would keep each
        // other alive.
        session->reprendre = [this, prise, faible = std::weak_ptr(session)] {
            const auto session = faible.lock();
            if (session && prise && prise->bytesAvailable() > 0)
                recevoir(session, prise->readAll());
        };
        connect(client, &QTcpSocket::readyRead, this, [this, client, session] {
            if (!session->enRetard())
                recevoir(session, client->readAll());
        });
        session->terminer = [this, prise, sortie, faible = std::weak_ptr(session), nom] {
            const auto session = faible.lock();
            if (!session || session->fermee)
                return;
            direConnexion(lcPrologix(), QStringLiteral("prologix"),
                          QStringLiteral("client parti %1").arg(nom));
            session->fermee = true;
            std::erase(m_sessions, session);
            if (!sortie) {
                if (prise)
                    prise->deleteLater();
                return;
            }
            sortie->fermer([prise, sortie] {
                if (prise)
                    prise->deleteLater();
                if (sortie)
                    sortie->deleteLater();
            });
        };
        session->relacher = [sortie] {
            if (sortie)
                sortie->relacher();
        };
        // The end of input: what the client sent is carried out and answered first.
        connect(client, &QTcpSocket::disconnected, this, [this, client, session, sortie] {
            session->finEntree = true;
            // A client that reset the connection is gone: nothing of it runs.
            if (sortie && sortie->perdue()) {
                session->lignes.clear();
                return session->terminer();
            }
            // All it sent, now: the socket goes with the event loop's next turn.
            if (client->bytesAvailable() > 0)
                recevoir(session, client->readAll());
            if (!session->enRetard())
                session->terminer();
        });
    }
}

void FacePrologix::recevoir(const std::shared_ptr<SessionPrologix> &session, QByteArrayView octets)
{
    for (LignePrologix &ligne : session->decoupeur.ajouter(octets))
        session->lignes.push_back(std::move(ligne));
    planifier(session);
}

// One line at a time goes behind the exchanges already asked for, so that
// the clients take turns on the bus, line by line, in the order the lines
// came. It starts from the event loop, never inside the device's own
// handler: the bus's waits process events, and the device may go meanwhile.
void FacePrologix::planifier(const std::shared_ptr<SessionPrologix> &session)
{
    if (session->planifiee || session->lignes.empty() || session->fermee)
        return;
    session->planifiee = true;
    const QPointer<FacePrologix> face(this);
    Echange &echange = m_echange;
    auto travail = [face, &echange, session] {
        if (!session->fermee && !session->lignes.empty()) {
            const Echange::Jeton jeton(echange);
            const LignePrologix ligne = std::move(session->lignes.front());
            session->lignes.pop_front();
            const QByteArray reponse = session->interprete.executer(ligne);
            if (!reponse.isEmpty() && !session->fermee)
                session->envoyer(reponse);
        }
        session->planifiee = false;
        if (session->fermee || !face)
            return;
        if (session->lignes.empty() && session->reprendre)
            session->reprendre();
        face->planifier(session);
        if (session->finEntree && !session->enRetard() && session->terminer)
            session->terminer();
        else if (!session->enRetard() && session->relacher)
            session->relacher();
    };
    QTimer::singleShot(0, this,
                       [&echange, cle = QStringLiteral("prologix %1").arg(quintptr(session.get())),
                        travail = std::move(travail)] { echange.executer(cle, travail); });
}
