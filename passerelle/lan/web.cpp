/*
 * Serves the gateway's page, its identification documents and a WebSocket through which open pages
 * act on the bus. The HTTP routes here and each WebSocket pass the same two tests, client address
 * and Host name; a WebSocket must also come from the page's own origin. A request then goes
 * through recevoir(), which refuses what it can without the bus, and agir(), which queues the rest
 * on the shared exchange, where executer() does the work. Scans go to the inventory when there is
 * one. Journal lines arrive from another thread, gather under a mutex and leave on a timer.
 */
#include "passerelle/lan/web.h"

#include "carte/entree.h"
#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"
#include "passerelle/commun/acces.h"
#include "passerelle/commun/bornes.h"
#include "passerelle/commun/partage.h"
#include "passerelle/lan/clientweb.h"
#include "passerelle/lan/identification.h"
#include "passerelle/lan/inventaire.h"
#include "passerelle/lan/rendu.h"
#include "passerelle/lan/reponse.h"

#include <QFile>
#include <QHostInfo>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>

#include <cmath>
#include <utility>

Q_LOGGING_CATEGORY(lcWeb, "testcarte.passerelle.web", QtInfoMsg)

namespace {

using Statut = QHttpServerResponder::StatusCode;

// The host part of a Host header, lower case, without brackets or port.
QString partieHote(const QByteArray &entete)
{
    // "Banc:8080" gives "banc" and "[::1]:8080" gives "::1". An opening bracket that is never
    // closed gives an empty string, which hoteAccepte() refuses.
    QString hote = QString::fromLatin1(entete).trimmed().toLower();
    if (hote.startsWith(QLatin1Char('['))) {
        const qsizetype fin = hote.indexOf(QLatin1Char(']'));
        return fin < 0 ? QString() : hote.mid(1, fin - 1);
    }
    const qsizetype deuxPoints = hote.indexOf(QLatin1Char(':'));
    return deuxPoints < 0 ? hote : hote.left(deuxPoints);
}

} // namespace

// What every answer carries: no script, frame or sniffing but the page's own.
QHttpServerResponse proteger(QHttpServerResponse reponse)
{
    reponse.addHeader("Content-Security-Policy",
                      "default-src 'self'; script-src 'self'; style-src 'self'; "
                      "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
                      "base-uri 'none'; form-action 'none'");
    reponse.addHeader("X-Content-Type-Options", "nosniff");
    reponse.addHeader("Referrer-Policy", "no-referrer");
    reponse.addHeader("Cache-Control", "no-store");
    return reponse;
}

QHttpServerResponse fichier(const QString &chemin, const QByteArray &type)
{
    // The whole file is read into memory before it is answered. The 404 goes through proteger() as
    // well, so an error carries the same headers as a page.
    QFile f(chemin);
    if (!f.open(QIODevice::ReadOnly))
        return proteger(QHttpServerResponse(Statut::NotFound));
    return proteger(QHttpServerResponse(type, f.readAll()));
}

namespace {

// An identification document, as LXI serves it.
QHttpServerResponse documentXml(const QByteArray &xml)
{
    return proteger(QHttpServerResponse("text/xml; charset=utf-8", xml));
}

// The actions aimed at one instrument, for which refusDemande() requires an address. "scanner" and
// "srq" concern the whole bus and carry none.
bool actionInstrument(const QString &action)
{
    return action == QLatin1String("envoyer") || action == QLatin1String("lire") ||
           action == QLatin1String("interroger") || action == QLatin1String("octet");
}

} // namespace

FaceWeb::FaceWeb(SessionCarte &bus, const FiltreAcces &acces, Partage *partage,
                 Inventaire *inventaire, ReglagesWeb reglages, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_acces(acces)
    , m_partage(partage)
    , m_inventaire(inventaire)
    , m_reglages(std::move(reglages))
    , m_http(std::make_unique<QHttpServer>())
{
    // Only the interval is set here; suivreTrafic() starts the timer with the first open page and
    // stops it after the last.
    m_envoiTrafic.setInterval(100);
    connect(&m_envoiTrafic, &QTimer::timeout, this, &FaceWeb::viderTrafic);
    // The instruments found by a scan of any origin reach the open pages.
    if (m_inventaire) {
        // Without an inventory nothing emits these signals; executer() then reports the scan's
        // progress itself and agir() sends out the new state.
        connect(m_inventaire, &Inventaire::change, this, &FaceWeb::diffuserEtat);
        // The scan's progress, address by address, whoever asked for it.
        connect(m_inventaire, &Inventaire::progression, this, [this](int a) {
            diffuser({{QStringLiteral("balayage"), a}});
        });
    }
}

FaceWeb::~FaceWeb()
{
    // First, because the journal's subscriber holds this object's address and is called from the
    // writer thread: it must be removed before the members it fills are destroyed.
    suivreTrafic(false);
    // The pages' WebSockets go before the server and its listener: each
    // takes its TCP socket, which the listener would otherwise delete
    // under it.
    for (const auto &client : std::exchange(m_clients, {})) {
        if (client->socket) {
            // Deleting an open socket can emit disconnected, whose handler would work on this
            // half-destroyed object; cutting the connections beforehand prevents that.
            client->socket->disconnect(this);
            delete client->socket;
        }
    }
}

std::optional<QString> FaceWeb::ecouter(quint16 port)
{
    // Builds the handler of a fixed resource. Path and type are captured by value because the
    // handler runs long after ecouter() has returned, and refus() is asked again at each request.
    const auto servir = [this](const QString &chemin, const QByteArray &type) {
        return [this, chemin, type](const QHttpServerRequest &requete) {
            if (auto r = refus(requete))
                return std::move(*r);
            return fichier(chemin, type);
        };
    };
    m_http->route(QStringLiteral("/"), QHttpServerRequest::Method::Get,
                  servir(QStringLiteral(":/lan/page.html"), "text/html; charset=utf-8"));
    m_http->route(QStringLiteral("/page.js"), QHttpServerRequest::Method::Get,
                  servir(QStringLiteral(":/lan/page.js"), "text/javascript; charset=utf-8"));
    m_http->route(QStringLiteral("/page.css"), QHttpServerRequest::Method::Get,
                  servir(QStringLiteral(":/lan/page.css"), "text/css; charset=utf-8"));
    // The page names its icon; a browser asks /favicon.ico of any page all the same.
    for (const QString &chemin : {QStringLiteral("/favicon.svg"), QStringLiteral("/favicon.ico")})
        m_http->route(chemin, QHttpServerRequest::Method::Get,
                      servir(QStringLiteral(":/lan/testcarte.svg"), "image/svg+xml"));
    m_http->route(QStringLiteral("/lxi/identification"), QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      // The Host header is used only after refus() has let it through, so the name
                      // handed to the document is one the gateway answers to.
                      return documentXml(identification(partieHote(requete.value("Host"))));
                  });
    // Each instrument behind the gateway: its base URL shows the page, and
    // its identification document is under it.
    m_http->route(QStringLiteral("/gpib/<arg>/lxi/identification"), QHttpServerRequest::Method::Get,
                  [this](int adresse, const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      // The inventory decides which addresses exist: one that it does not hold
                      // gets a 404 even though the route matches. Nothing is sent on the bus to
                      // find out.
                      if (!instruments().contains(adresse))
                          return proteger(QHttpServerResponse(Statut::NotFound));
                      return documentXml(
                          identificationInstrument(partieHote(requete.value("Host")), adresse));
                  });
    // Both spellings are registered, since a route matches the whole path and "/gpib/5" would not
    // cover "/gpib/5/".
    for (const QString &chemin : {QStringLiteral("/gpib/<arg>"), QStringLiteral("/gpib/<arg>/")}) {
        m_http->route(chemin, QHttpServerRequest::Method::Get,
                      [this](int adresse, const QHttpServerRequest &requete) {
                          if (auto r = refus(requete))
                              return std::move(*r);
                          if (!instruments().contains(adresse))
                              return proteger(QHttpServerResponse(Statut::NotFound));
                          return fichier(QStringLiteral(":/lan/page.html"),
                                         "text/html; charset=utf-8");
                      });
    }
    m_http->route(QStringLiteral("/etat"), QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      return proteger(QHttpServerResponse(etat(partieHote(requete.value("Host")))));
                  });
    // The WebSocket: the server upgrades a request only once a route took it,
    // and that route must then write nothing. Checked as it opens.
    m_http->route(QStringLiteral("/direct"),
                  [](const QHttpServerRequest &requete, QHttpServerResponder &&repondeur) {
                      // A plain GET gets 400. An upgrade request leaves the responder unused, and
                      // accepterWebSocket() judges it once the connection is open.
                      if (requete.value("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
                          repondeur.write(Statut::BadRequest);
                  });
    routerReleves();
    connect(m_http.get(), &QHttpServer::newWebSocketConnection, this, &FaceWeb::accepterWebSocket);
    // Every connection goes through the gateway's bounds before Qt reads it.
    auto *ecoute =
        new EcouteBornee(QStringLiteral("web"), m_partage ? m_partage->bornes() : Bornes{},
                         EcouteBornee::Mode::Http, this);
    if (ecoute->listen(m_acces.ecoute(), port)) {
        m_http->bind(ecoute);
        // The port really obtained, which matters when 0 was asked for. m_port keeps its zero when
        // listening fails, and the test below reads that zero as the failure.
        m_port = ecoute->serverPort();
    }
    if (m_port == 0)
        return QStringLiteral("écoute sur %1 port %2 impossible")
            .arg(m_acces.ecoute().toString())
            .arg(port);
    qCInfo(lcWeb) << "page sur le port" << m_port
                  << (m_reglages.ecriture ? "(actions permises)" : "(lecture seule)");
    return std::nullopt;
}

// Accepts only names and addresses that designate this machine, or were given as an option. The
// WebSocket's origin test compares Origin with Host, so it proves something only if Host itself is
// restricted: a foreign name resolving to this machine would otherwise match itself.
bool FaceWeb::hoteAccepte(const QByteArray &entete) const
{
    const QString hote = partieHote(entete);
    // Covers a missing header and a malformed one alike, both of which partieHote() returns as
    // empty.
    if (hote.isEmpty())
        return false;
    if (hote == QLatin1String("localhost") || m_reglages.hotes.contains(hote, Qt::CaseInsensitive))
        return true;
    // This constructor only parses a literal address and does no name lookup; a name gives a null
    // address and goes on to the comparisons below.
    const QHostAddress adresse(hote);
    if (!adresse.isNull()) {
        if (adresse.isLoopback())
            return true;
        // Listed at each request, so an address the machine acquires after the start is accepted
        // without a restart.
        const auto adresses = QNetworkInterface::allAddresses();
        return std::any_of(adresses.begin(), adresses.end(),
                           [&](const QHostAddress &a) { return a.isEqual(adresse); });
    }
    // Lower case on both sides, as partieHote() lowers the header. A machine "Banc" in the domain
    // "labo" answers to "banc", "banc.local" and "banc.labo".
    const QString nom = QHostInfo::localHostName().toLower();
    const QString domaine = QHostInfo::localDomainName().toLower();
    return hote == nom || hote == nom + QLatin1String(".local") ||
           (!domaine.isEmpty() && hote == nom + QLatin1Char('.') + domaine);
}

std::optional<QHttpServerResponse> FaceWeb::refus(const QHttpServerRequest &requete) const
{
    // On a listener that takes both families, an IPv4 client appears as an IPv6 address of the
    // form ::ffff:a.b.c.d. It is brought back to plain IPv4 so that the filter and the log see the
    // usual form. accepterWebSocket() does the same.
    QHostAddress client = requete.remoteAddress();
    bool v4 = false;
    const quint32 ipv4 = client.toIPv4Address(&v4);
    if (v4)
        client = QHostAddress(ipv4);
    if (!m_acces.autorise(client)) {
        qCWarning(lcWeb) << "client refusé" << client.toString();
        return proteger(
            QHttpServerResponse("text/plain; charset=utf-8", "Client refusé\n", Statut::Forbidden));
    }
    if (!hoteAccepte(requete.value("Host"))) {
        qCWarning(lcWeb) << "hôte refusé" << requete.value("Host") << "de" << client.toString();
        return proteger(QHttpServerResponse("text/plain; charset=utf-8",
                                            "Hôte refusé : ce nom ne désigne pas la passerelle\n",
                                            Statut::MisdirectedRequest));
    }
    // An empty result means the request may go on; a handler must return any other result as its
    // answer.
    return std::nullopt;
}

void FaceWeb::accepterWebSocket()
{
    // One signal may find several connections waiting, so the queue is emptied each time.
    while (m_http->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_http->nextPendingWebSocketConnection();
        QHostAddress pair = socket->peerAddress();
        bool v4 = false;
        const quint32 ipv4 = pair.toIPv4Address(&v4);
        if (v4)
            pair = QHostAddress(ipv4);
        const QByteArray hote = socket->request().rawHeader("Host");
        // Only the page itself may open it: a page of another origin would
        // act with the user's browser.
        const QUrl origine(socket->origin());
        const bool memeOrigine =
            origine.scheme() == QLatin1String("http") &&
            origine.authority().toLower() == QString::fromLatin1(hote).trimmed().toLower();
        // The first reason that applies is the one logged and sent. The path is tested because an
        // upgrade may have been asked on another route than /direct.
        const QString raison = !m_acces.autorise(pair) ? QStringLiteral("client refusé")
                               : !hoteAccepte(hote)    ? QStringLiteral("hôte refusé")
                               : !memeOrigine          ? QStringLiteral("autre origine")
                               : socket->requestUrl().path() != QLatin1String("/direct")
                                   ? QStringLiteral("chemin inconnu")
                                   : QString();
        if (!raison.isEmpty()) {
            qCWarning(lcWeb) << "WebSocket refusé :" << raison << pair.toString()
                             << socket->origin();
            // Closed once Qt's own handshake work, already queued, is
            // done with the socket: closed at once, it would warn.
            QWebSocket *refuse = socket.release();
            // Ownership has left the unique_ptr, so the queued call must delete the socket itself.
            // The socket is also the call's context: should it be destroyed earlier, the call is
            // dropped.
            QMetaObject::invokeMethod(
                refuse,
                [refuse, raison] {
                    refuse->close(QWebSocketProtocol::CloseCodePolicyViolated, raison);
                    refuse->deleteLater();
                },
                Qt::QueuedConnection);
            continue;
        }
        // Shared, because an action waiting for the bus or a running scan may outlast the
        // connection. Those callbacks keep the client alive and test its socket before they
        // answer.
        auto client = std::make_shared<ClientWeb>();
        client->socket = socket.release();
        client->hote = partieHote(hote);
        client->adresse = pair.toString();
        client->nom = QStringLiteral("%1:%2").arg(pair.toString()).arg(client->socket->peerPort());
        direConnexion(lcWeb(), QStringLiteral("web pages"),
                      QStringLiteral("page ouverte par %1").arg(client->nom));
        m_clients.push_back(client);
        // Set before any message is handled, so the limit holds from the first request on.
        client->socket->setMaxAllowedIncomingMessageSize(k_demandeMax);
        connect(client->socket, &QWebSocket::textMessageReceived, this,
                [this, client](const QString &message) { recevoir(client, message); });
        connect(client->socket, &QWebSocket::disconnected, this, [this, client] {
            direConnexion(lcWeb(), QStringLiteral("web pages"),
                          QStringLiteral("page fermée par %1").arg(client->nom));
            // Removes the list's reference only; the handler's own copy keeps the client alive for
            // the lines that follow.
            std::erase(m_clients, client);
            if (client->socket)
                client->socket->deleteLater();
            // With the last page gone, this ends the journal subscription; while others remain it
            // changes nothing.
            suivreTrafic(!m_clients.empty());
        });
        suivreTrafic(true);
        // The state is sent unasked and without an "id", so a page has something to show before
        // its first request.
        envoyer(*client, {{QStringLiteral("etat"), etat(client->hote)}});
    }
}

// Passes a request through its gates, cheapest first and before any wait for the bus: known
// action, write mode, token, address and text, one action at a time, then the rate. Each refusal
// carries the request's "id" so the page can match it. Text that is not a JSON object yields an
// empty one, whose empty action matches none of the names tested here.
void FaceWeb::recevoir(const std::shared_ptr<ClientWeb> &client, const QString &message)
{
    const QJsonObject demande = QJsonDocument::fromJson(message.toUtf8()).object();
    const QString action = demande.value(QStringLiteral("action")).toString();
    const QJsonValue id = demande.value(QStringLiteral("id"));
    const auto refuser = [&](const QString &texte) {
        envoyer(*client, {{QStringLiteral("id"), id},
                          {QStringLiteral("ok"), false},
                          {QStringLiteral("erreur"), texte}});
    };
    // Answered before the other gates: reading the state needs neither the token nor write mode,
    // and does not count against the rate.
    if (action == QLatin1String("etat")) {
        envoyer(*client, {{QStringLiteral("id"), id},
                          {QStringLiteral("ok"), true},
                          {QStringLiteral("etat"), etat(client->hote)}});
        return;
    }
    if (recevoirReleve(client, demande))
        return;
    // "srq" only reads the state of a line, so it passes in read-only mode and without a token. It
    // still waits its turn and counts against the rate.
    const bool ecrit = actionInstrument(action) || action == QLatin1String("scanner");
    if (!ecrit && action != QLatin1String("srq"))
        return refuser(QStringLiteral("action inconnue"));
    if (ecrit && !m_reglages.ecriture)
        return refuser(QStringLiteral("page en lecture seule : la passerelle n'a pas été "
                                      "lancée avec --web-ecriture"));
    if (ecrit && !jetonValide(demande.value(QStringLiteral("jeton")).toString())) {
        direRefus(QStringLiteral("web jeton"),
                  QStringLiteral("refus web %1 : jeton absent ou faux").arg(client->nom));
        return refuser(QStringLiteral("jeton absent ou faux : l'action n'est pas faite"));
    }
    // Before the rate test, so a request refused for its address or text does not use up an
    // action.
    if (const auto raison = refusDemande(action, demande))
        return refuser(*raison + QStringLiteral(" ; rien n'est envoyé"));
    // Set in agir() and cleared when the action or the scan ends. The page is refused rather than
    // queued, so one client cannot pile up work on the bus.
    if (client->enCours)
        return refuser(QStringLiteral("une action de cette page est déjà en cours : "
                                      "celle-ci n'est pas faite"));
    // Counted by address and not by page: several tabs on one machine share the same allowance.
    if (!actionPermise(client->adresse))
        return refuser(QStringLiteral("plus de %1 actions par seconde depuis cette adresse : "
                                      "celle-ci n'est pas faite")
                           .arg(k_actionsParSeconde));
    agir(client, demande);
}

// What keeps an instrument action from going, checked before it waits for
// the bus: its address, as the window checks it, and its text, as every
// face checks it.
std::optional<QString> FaceWeb::refusDemande(const QString &action,
                                             const QJsonObject &demande) const
{
    if (!actionInstrument(action))
        return std::nullopt;
    // The address must be a JSON number; the string "5" is refused like a missing field.
    const QJsonValue champ = demande.value(QStringLiteral("adresse"));
    if (!champ.isDouble())
        return QStringLiteral("aucune adresse d'instrument n'est définie");
    const double valeur = champ.toDouble();
    // 5 and 5.0 pass, 5.5 and 31 do not. The test is made on the double, so the conversion to int
    // below is exact.
    if (valeur != std::floor(valeur) || valeur < 0 || valeur > 30)
        return QStringLiteral("l'adresse d'instrument est un entier de 0 à 30");
    const int adresse = int(valeur);
    // The board's address is read at each request, since it is part of a state that can change.
    if (adresse == m_bus.etat().adr_carte)
        return QStringLiteral("l'adresse %1 est celle de la carte GPIB").arg(adresse);
    // "lire" and "octet" send no text of the user's, so their address is all there is to check.
    if (action == QLatin1String("envoyer") || action == QLatin1String("interroger"))
        return refusTexte(demande.value(QStringLiteral("texte")).toString(),
                          QByteArray::number(adresse));
    return std::nullopt;
}

// Whether the address may take one more action: a bucket of
// k_actionsRafale actions, filled at k_actionsParSeconde. The table forgets
// addresses whose bucket is full again once it grows.
bool FaceWeb::actionPermise(const QString &adresse)
{
    // The sweep runs only on a large table. The delay it tests is the time an empty bucket takes
    // to fill: with a burst of 20 and 10 actions per second, 2000 ms. Forgetting such an address
    // therefore takes no refusal away from it.
    if (m_debits.size() > k_adressesSuivies)
        m_debits.removeIf([](const auto &d) {
            return d.value().depuis.elapsed() >= 1000 * k_actionsRafale / k_actionsParSeconde;
        });
    auto trouve = m_debits.find(adresse);
    if (trouve == m_debits.end()) {
        // The timer must be started with the entry, because restart() just below measures from it.
        trouve = m_debits.insert(adresse, Debit{});
        trouve->depuis.start();
    }
    Debit &d = *trouve;
    // restart() returns the milliseconds since the last call and begins a new period, so no time
    // is credited twice. At 10 actions per second, 250 ms adds 2.5 actions; the cap keeps a long
    // silence from saving up more than one burst.
    d.actions = std::min<double>(k_actionsRafale,
                                 d.actions + d.depuis.restart() * k_actionsParSeconde / 1000.0);
    // A refusal costs nothing: the fraction already earned stays, and waiting is enough to be
    // served again.
    if (d.actions < 1)
        return false;
    d.actions -= 1;
    return true;
}

// Each page is a client of its own on the bus, taking turns with the other
// faces' clients; one action of it at a time.
void FaceWeb::agir(const std::shared_ptr<ClientWeb> &client, QJsonObject demande)
{
    // The queued work can run after this object is gone; the QPointer then reads as null instead
    // of dangling.
    const QPointer<FaceWeb> face(this);
    client->enCours = true;
    // The inventory runs its scans itself, so this one is not queued here. Without an inventory
    // "scanner" goes through the exchange, and executer() scans the bus within a single turn.
    if (demande.value(QStringLiteral("action")).toString() == QLatin1String("scanner") &&
        m_inventaire)
        return balayer(client, demande.value(QStringLiteral("id")));
    m_bus.echange().executer(QStringLiteral("web ") + client->nom, [face, client, demande] {
        // Cleared before the early returns, when the turn comes. The lambda owns a share of the
        // client, so this is valid even if the page has closed.
        client->enCours = false;
        // A page closed while its action waited gets nothing done: the request is dropped before
        // the instrument is touched.
        if (!face || !client->socket)
            return;
        const QString action = demande.value(QStringLiteral("action")).toString();
        const int adresse = demande.value(QStringLiteral("adresse")).toInt(-1);
        const QString texte = demande.value(QStringLiteral("texte")).toString();
        // The last argument lets a wait for the instrument end early when the page that asked has
        // closed.
        QJsonObject reponse =
            face->executer(action, adresse, texte, [client] { return !client->socket; });
        // Tested a second time because events can run during the action, as the abandon test
        // supposes, and this object may have been destroyed meanwhile.
        if (!face)
            return;
        reponse[QStringLiteral("id")] = demande.value(QStringLiteral("id"));
        if (client->socket)
            face->envoyer(*client, reponse);
        // With an inventory its change signal does this; without one, the pages must be told of
        // the scan's result here.
        if (action == QLatin1String("scanner") && !face->m_inventaire)
            face->diffuserEtat();
    });
}

// The page's scan is the gateway's own, one address per turn: the page is
// answered when it is over, and sees its progress meanwhile.
void FaceWeb::balayer(const std::shared_ptr<ClientWeb> &client, const QJsonValue &id)
{
    const QPointer<FaceWeb> face(this);
    journal::client(QStringLiteral("page : balayage du bus"));
    // The callback may come long after this call, so it captures no bare pointer to this object,
    // only the guarded one and the shared client.
    m_inventaire->planifier([face, client, id](bool ok) {
        client->enCours = false;
        if (!face || !client->socket)
            return;
        QJsonObject reponse{{QStringLiteral("id"), id}, {QStringLiteral("ok"), ok}};
        if (!ok)
            reponse[QStringLiteral("erreur")] =
                QStringLiteral("liaison avec la carte perdue pendant le balayage");
        face->envoyer(*client, reponse);
    });
}

// Does one action in its turn on the bus and returns the answer, "ok" always included; agir() adds
// the "id". Every failure takes the same shape, "ok" false with "erreur", so the page handles them
// alike.
QJsonObject FaceWeb::executer(const QString &action, int adresse, const QString &texte,
                              const std::function<bool()> &abandon)
{
    // A local object that lives until the function returns, so it spans every bus call below,
    // early returns included.
    const Echange::Jeton jeton(m_bus.echange());
    const auto echec = [](const QString &erreur) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("erreur"), erreur}};
    };
    if (action == QLatin1String("srq")) {
        const Resultat r = m_bus.ligne(protocole::srq(), LiaisonSerie::k_attenteCourte_ms);
        // Only an exact "0" or "1" is believed; any other reply is an error rather than a line
        // read as inactive.
        if (!r.ok() || (r.reponse != "0" && r.reponse != "1"))
            return echec(QStringLiteral("la carte n'a pas donné l'état de la ligne SRQ"));
        return {{QStringLiteral("ok"), true}, {QStringLiteral("srq"), r.reponse == "1"}};
    }
    if (action == QLatin1String("scanner")) {
        ObservateurBalayage observateur;
        observateur.adresseTestee = [this](int a) { diffuser({{QStringLiteral("balayage"), a}}); };
        journal::client(QStringLiteral("page : balayage du bus"));
        // Only a lost link makes the scan a failure; other outcomes are answered as ok.
        const bool ok = m_bus.balayage(observateur).issue != Issue::LiaisonPerdue;
        if (!ok)
            return echec(QStringLiteral("liaison avec la carte perdue pendant le balayage"));
        return {{QStringLiteral("ok"), true}};
    }
    // Stops the -1 that agir() puts in place of an address that is absent, before it can reach the
    // lock table or the bus.
    if (adresse < 0 || adresse > 30)
        return echec(QStringLiteral("adresse GPIB hors de 0 à 30"));
    // Tested now and not in recevoir(), because another client may have taken the lock while this
    // action waited for its turn.
    if (m_partage) {
        if (const auto titulaire = m_partage->verrous().titulaire(adresse))
            return echec(QStringLiteral("instrument %1 verrouillé par %2 ; rien n'est envoyé")
                             .arg(adresse)
                             .arg(*titulaire));
    }
    // The text as the window and the command line send it: trimmed, in
    // the board's page, checked in recevoir().
    const QByteArray octets = versOctets(rogner(texte));
    // The text is substituted last, so a "%1" typed by the user is not taken for a place marker.
    journal::client(QStringLiteral("page : %1 %2 %3")
                        .arg(action)
                        .arg(adresse)
                        .arg(QString::fromLatin1(journal::echapper(octets, 80))));
    Attente attente;
    attente.abandon = abandon;
    actions::Reponse r;
    // The last branch can only be "octet": recevoir() lets through the four instrument actions,
    // "scanner" and "srq", and those last two have returned above.
    if (action == QLatin1String("envoyer"))
        r = actions::envoyer(m_bus, adresse, octets);
    else if (action == QLatin1String("lire"))
        r = actions::lire(m_bus, adresse, attente);
    else if (action == QLatin1String("interroger"))
        r = actions::interroger(m_bus, adresse, octets, attente);
    else
        r = actions::octetEtat(m_bus, adresse, attente);
    if (!r.ok)
        return echec(r.erreur);
    QJsonObject o;
    // "octet" nests its result under its own key; a reply that was read becomes the answer itself.
    // An action that read nothing answers with "ok" alone.
    if (action == QLatin1String("octet"))
        o[QStringLiteral("octet")] = rendu::octetEtat(r.message);
    else if (r.lu)
        o = rendu::reponse(r.message);
    // Set last, because the assignment of rendu::reponse() above replaces the whole object.
    o[QStringLiteral("ok")] = true;
    return o;
}

bool FaceWeb::jetonValide(const QString &jeton) const
{
    const QByteArray attendu = m_reglages.jeton.toUtf8();
    const QByteArray donne = jeton.toUtf8();
    // An empty expected token matches nothing, not even an empty one from the page. Equal sizes
    // are also what lets the loop index both arrays.
    if (attendu.isEmpty() || donne.size() != attendu.size())
        return false;
    // Every byte compared, so that the time tells nothing of the token.
    unsigned char difference = 0;
    // The XOR of two equal bytes is 0, and the OR keeps any difference seen: 'a' against 'b'
    // leaves 0x03, which later equal bytes cannot clear.
    for (qsizetype i = 0; i < attendu.size(); ++i)
        difference |= static_cast<unsigned char>(attendu[i] ^ donne[i]);
    return difference == 0;
}

void FaceWeb::envoyer(ClientWeb &client, const QJsonObject &objet)
{
    // A client whose socket is gone is passed over silently, so callers may send without testing
    // first.
    if (client.socket)
        client.socket->sendTextMessage(
            QString::fromUtf8(QJsonDocument(objet).toJson(QJsonDocument::Compact)));
}

void FaceWeb::diffuser(const QJsonObject &objet)
{
    for (const auto &client : m_clients)
        envoyer(*client, objet);
}

void FaceWeb::diffuserEtat()
{
    // The state is built anew for each page, since it depends on the host name under which that
    // page was opened.
    for (const auto &client : m_clients)
        envoyer(*client, {{QStringLiteral("etat"), etat(client->hote)}});
}

// The journal's lines reach the page while it is open: from the writer
// thread into m_trafic, then to every page ten times a second.
void FaceWeb::suivreTrafic(bool suivre)
{
    // Called at each opening and closing, it acts only on a change, so a second page neither
    // subscribes again nor restarts the timer.
    if (suivre == m_suivi)
        return;
    m_suivi = suivre;
    if (suivre) {
        // Runs in the journal's writer thread, and therefore touches only the members guarded by
        // the mutex. The text is prepared before the lock is taken, to hold it briefly.
        journal::setAbonne([this](const QByteArray &ligne) {
            QString texte = rendu::ligneTrafic(ligne);
            const QMutexLocker verrou(&m_verrouTrafic);
            m_octetsTrafic += texte.size();
            m_trafic.append(std::move(texte));
            // The oldest lines go first and are counted. With a limit of 100 and lines of 60, 30
            // and 20, the total of 110 drops the first and leaves 50. The newest line stays even
            // when it alone exceeds the limit.
            while (m_octetsTrafic > k_traficMax && m_trafic.size() > 1) {
                m_octetsTrafic -= m_trafic.front().size();
                m_trafic.removeFirst();
                ++m_perdues;
            }
        });
        m_envoiTrafic.start();
    } else {
        journal::setAbonne({});
        m_envoiTrafic.stop();
    }
}

void FaceWeb::viderTrafic()
{
    QStringList lignes;
    int perdues = 0;
    {
        // The lock covers only the exchange of the lists and counters, so the writer thread does
        // not wait while JSON is built and sent.
        const QMutexLocker verrou(&m_verrouTrafic);
        lignes.swap(m_trafic);
        m_octetsTrafic = 0;
        std::swap(perdues, m_perdues);
    }
    // No count of lost lines is forgotten here: the subscriber always leaves at least one line
    // when it drops others.
    if (lignes.isEmpty())
        return;
    QJsonObject o{{QStringLiteral("trafic"), QJsonArray::fromStringList(lignes)}};
    if (perdues > 0)
        o[QStringLiteral("perdues")] = perdues;
    // A page that does not read is skipped: its lines are lost to it, and
    // what the gateway holds for it stays bounded.
    for (const auto &client : m_clients) {
        // The test is made for each page, so one slow reader does not hold back the others. The
        // lines it misses are not added to "perdues", which counts only those dropped before
        // sending.
        if (client->socket && client->socket->bytesToWrite() <= k_retardMax)
            envoyer(*client, o);
    }
}
