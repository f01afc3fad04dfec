#include "passerelle/lan/prise.h"

#include "passerelle/commun/acces.h"
#include "passerelle/commun/bornes.h"
#include "passerelle/commun/demiferme.h"

#include "carte/session.h"
#include "link/echange.h"
#include "link/journal.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>

Q_LOGGING_CATEGORY(lcPrise, "testcarte.passerelle.prise", QtInfoMsg)

// One client of a socket: its unfinished line, its complete lines not yet
// run and its connection.
struct ClientPrise
{
    QPointer<QTcpSocket> socket;
    QString nom;
    QByteArray debut;                // the line begun
    bool tropLongue = false;         // the line begun outgrew k_ligneMax
    std::deque<QByteArray> lignes;   // complete lines; empty one = too long
    bool planifie = false;           // one of its lines waits for the bus or runs
    bool ferme = false;              // gone: its lines still held are dropped
    bool finEntree = false;          // it sent all it had: its lines run, then it closes
    QPointer<SortieApresFin> sortie; // where its replies go, after its end too

    bool enRetard() const { return planifie || !lignes.empty(); }
};

namespace {

// What a client's socket holds before the face stops reading it.
constexpr qint64 k_tamponClient = 64 * 1024;

// In ASCII, accents dropped: SCPI clients read replies as ASCII by default,
// and an error line must not break their decoding.
QByteArray erreur(const QString &texte)
{
    QByteArray ligne = "Erreur : ";
    for (const QChar c : texte.normalized(QString::NormalizationForm_D)) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F)
            ligne += char(c.unicode());
    }
    return ligne + '\n';
}

} // namespace

PriseScpi::PriseScpi(SessionCarte &bus, int adresse, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_adresse(adresse)
{
}

PriseScpi::~PriseScpi()
{
    for (const auto &client : m_clients)
        client->ferme = true;
}

bool PriseScpi::ecouter(quint16 port, const QHostAddress &adresse,
                        std::function<bool(const QHostAddress &)> autorisation,
                        TitulaireVerrou verrou, QString *erreurEcoute, const Bornes &bornes)
{
    m_serveur = ouvrirEcoute(this, port, adresse, erreurEcoute,
                             QStringLiteral("socket %1").arg(port), bornes);
    if (!m_serveur)
        return false;
    m_autorisation = std::move(autorisation);
    m_verrou = std::move(verrou);
    connect(m_serveur, &QTcpServer::newConnection, this, &PriseScpi::accepter);
    qCInfo(lcPrise) << "instrument" << m_adresse << "sur le port" << m_serveur->serverPort();
    return true;
}

quint16 PriseScpi::port() const
{
    return m_serveur ? m_serveur->serverPort() : 0;
}

void PriseScpi::accepter()
{
    while (QTcpSocket *socket = m_serveur->nextPendingConnection()) {
        QHostAddress pair = socket->peerAddress();
        bool v4 = false;
        const quint32 ipv4 = pair.toIPv4Address(&v4);
        if (v4)
            pair = QHostAddress(ipv4);
        const QString nom = QStringLiteral("%1:%2").arg(pair.toString()).arg(socket->peerPort());
        if (m_autorisation && !m_autorisation(pair)) {
            direConnexion(lcPrise(), QStringLiteral("socket %1 refus").arg(port()),
                          QStringLiteral("client refusé %1").arg(nom), true);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        direConnexion(lcPrise(), QStringLiteral("socket %1").arg(port()),
                      QStringLiteral("client %1 sur le port %2").arg(nom).arg(port()));
        auto client = std::make_shared<ClientPrise>();
        client->socket = socket;
        client->nom = nom;
        m_clients.push_back(client);
        socket->setReadBufferSize(k_tamponClient);
        connect(socket, &QTcpSocket::readyRead, this, [this, client] {
            if (!client->enRetard())
                recevoir(client);
        });
        client->sortie = new SortieApresFin(socket, this);
        connect(socket, &QTcpSocket::disconnected, this, [this, client] { finEntree(client); });
    }
}

// Cuts what came into lines and queues them. A line over k_ligneMax is kept
// as an empty entry, whose turn draws the error.
void PriseScpi::recevoir(const std::shared_ptr<ClientPrise> &client)
{
    if (client->socket)
        decouper(*client, client->socket->readAll());
    planifier(client);
}

void PriseScpi::decouper(ClientPrise &client, const QByteArray &octets)
{
    qsizetype debut = 0;
    for (;;) {
        const qsizetype fin = octets.indexOf('\n', debut);
        const qsizetype bout = (fin < 0 ? octets.size() : fin) - debut;
        if (!client.tropLongue) {
            if (client.debut.size() + bout > k_ligneMax)
                client.tropLongue = true;
            else
                client.debut.append(octets.constData() + debut, bout);
        }
        if (fin < 0)
            break;
        QByteArray ligne = client.tropLongue ? QByteArray() : std::move(client.debut);
        if (ligne.endsWith('\r'))
            ligne.chop(1);
        if (!ligne.isEmpty() || client.tropLongue)
            client.lignes.push_back(std::move(ligne));
        client.debut.clear();
        client.tropLongue = false;
        debut = fin + 1;
    }
}

// The client shut its side: what it sent is carried out and answered, then
// the connection closes.
void PriseScpi::finEntree(const std::shared_ptr<ClientPrise> &client)
{
    if (client->finEntree)
        return;
    client->finEntree = true;
    // A client that reset the connection is gone: nothing of it runs.
    if (client->sortie && client->sortie->perdue()) {
        client->lignes.clear();
        if (!client->planifie)
            terminer(client);
        client->ferme = true;
        return;
    }
    // All it sent, now: the socket goes with the event loop's next turn. Its
    // end ends its last line too.
    if (client->socket)
        decouper(*client, client->socket->readAll());
    if (client->debut.endsWith('\r'))
        client->debut.chop(1);
    if (!client->debut.isEmpty() || client->tropLongue)
        client->lignes.push_back(client->tropLongue ? QByteArray() : std::move(client->debut));
    client->debut.clear();
    client->tropLongue = false;
    planifier(client);
    if (!client->enRetard())
        terminer(client);
}

void PriseScpi::terminer(const std::shared_ptr<ClientPrise> &client)
{
    direConnexion(lcPrise(), QStringLiteral("socket %1").arg(port()),
                  QStringLiteral("client parti %1").arg(client->nom));
    client->ferme = true;
    std::erase(m_clients, client);
    const QPointer<QTcpSocket> socket = client->socket;
    const QPointer<SortieApresFin> sortie = client->sortie;
    if (!sortie) {
        if (socket)
            socket->deleteLater();
        return;
    }
    sortie->fermer([socket, sortie] {
        if (socket)
            socket->deleteLater();
        if (sortie)
            sortie->deleteLater();
    });
}

// One line at a time goes behind the exchanges already asked for, from the
// event loop: the bus's waits process events, and the client may go.
void PriseScpi::planifier(const std::shared_ptr<ClientPrise> &client)
{
    if (client->planifie || client->lignes.empty() || client->ferme)
        return;
    client->planifie = true;
    const QPointer<PriseScpi> prise(this);
    Echange &echange = m_bus.echange();
    auto travail = [prise, &echange, client] {
        if (!prise)
            return;
        if (!client->ferme && !client->lignes.empty()) {
            const Echange::Jeton jeton(echange);
            const QByteArray ligne = std::move(client->lignes.front());
            client->lignes.pop_front();
            const QByteArray reponse = prise->executer(*client, ligne);
            if (!reponse.isEmpty() && !client->ferme && client->sortie &&
                !client->sortie->ecrire(reponse))
                client->ferme = true;
        }
        client->planifie = false;
        if (!prise)
            return;
        if (client->ferme) {
            if (client->finEntree &&
                std::count(prise->m_clients.begin(), prise->m_clients.end(), client))
                prise->terminer(client);
            return;
        }
        if (client->lignes.empty() && client->socket && client->socket->bytesAvailable() > 0)
            prise->recevoir(client);
        else
            prise->planifier(client);
        if (client->finEntree && !client->enRetard())
            prise->terminer(client);
        else if (!client->enRetard() && client->sortie)
            client->sortie->relacher();
    };
    QTimer::singleShot(
        0, this,
        [&echange, cle = QStringLiteral("socket %1 %2").arg(port()).arg(quintptr(client.get())),
         travail = std::move(travail)] { echange.executer(cle, travail); });
}

QByteArray PriseScpi::executer(ClientPrise &client, const QByteArray &ligne)
{
    if (ligne.isEmpty())
        return erreur(QStringLiteral("ligne de plus de %1 octets, ignorée").arg(k_ligneMax));
    if (m_verrou) {
        if (const auto titulaire = m_verrou(m_adresse))
            return erreur(QStringLiteral("instrument %1 verrouillé par %2 ; rien n'est envoyé")
                              .arg(m_adresse)
                              .arg(*titulaire));
    }
    journal::client(QStringLiteral("prise %1 %2 : %3")
                        .arg(port())
                        .arg(client.nom, QString::fromLatin1(journal::echapper(ligne, 80))));
    const bool question = ligne.trimmed().endsWith('?');
    Attente attente;
    attente.abandon = [&client] { return client.ferme; };
    const actions::Reponse r = question ? actions::interroger(m_bus, m_adresse, ligne, attente)
                                        : actions::envoyer(m_bus, m_adresse, ligne);
    if (!r.ok)
        return erreur(r.erreur);
    return r.message;
}
