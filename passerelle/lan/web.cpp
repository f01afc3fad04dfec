#include "passerelle/lan/web.h"

#include "carte/lecture.h"
#include "carte/session.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "passerelle/commun/acces.h"
#include "passerelle/commun/partage.h"
#include "passerelle/lan/identification.h"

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

Q_LOGGING_CATEGORY(lcWeb, "testcarte.passerelle.web", QtInfoMsg)

struct ClientWeb
{
    QPointer<QWebSocket> socket;
    QString hote; // the host the page was reached by, for the VISA strings
    QString nom;
};

namespace {

using Statut = QHttpServerResponder::StatusCode;

// The host part of a Host header, lower case, without brackets or port.
QString partieHote(const QByteArray &entete)
{
    QString hote = QString::fromLatin1(entete).trimmed().toLower();
    if (hote.startsWith(QLatin1Char('['))) {
        const qsizetype fin = hote.indexOf(QLatin1Char(']'));
        return fin < 0 ? QString() : hote.mid(1, fin - 1);
    }
    const qsizetype deuxPoints = hote.indexOf(QLatin1Char(':'));
    return deuxPoints < 0 ? hote : hote.left(deuxPoints);
}

// A host as it goes into a URL or a VISA string.
QString pourUrl(const QString &hote)
{
    return hote.contains(QLatin1Char(':')) ? QLatin1Char('[') + hote + QLatin1Char(']') : hote;
}

QHttpServerResponse fichier(const QString &chemin, const QByteArray &type)
{
    QFile f(chemin);
    if (!f.open(QIODevice::ReadOnly))
        return QHttpServerResponse(Statut::NotFound);
    QHttpServerResponse reponse(type, f.readAll());
    reponse.addHeader("Content-Security-Policy",
                      "default-src 'self'; script-src 'self'; style-src 'self'; "
                      "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
                      "base-uri 'none'; form-action 'none'");
    reponse.addHeader("X-Content-Type-Options", "nosniff");
    reponse.addHeader("Referrer-Policy", "no-referrer");
    reponse.addHeader("Cache-Control", "no-store");
    return reponse;
}

// A reply as the page shows it: text, or a byte count and an escaped view
// for binary bytes, and a definite block's data for its download.
QJsonObject lue(QByteArray octets)
{
    if (octets.endsWith('\n'))
        octets.chop(1);
    QJsonObject r;
    r[QStringLiteral("octets")] = double(octets.size());
    const EnteteBloc entete = EnteteBloc::lire(octets);
    if (entete.defini() && entete.fin() <= octets.size()) {
        const QByteArray donnees = octets.mid(entete.donnees, entete.longueur);
        r[QStringLiteral("binaire")] = true;
        r[QStringLiteral("bloc")] = QString::fromLatin1(donnees.toBase64());
        r[QStringLiteral("texte")] =
            QStringLiteral("bloc de %1 octets").arg(enMilliers(entete.longueur));
        return r;
    }
    const bool binaire = std::any_of(octets.begin(), octets.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t' && u != '\r') || u == 0x7F;
    });
    r[QStringLiteral("binaire")] = binaire;
    r[QStringLiteral("texte")] = binaire ? QString::fromLatin1(journal::echapper(octets, 4096))
                                         : QString::fromLatin1(octets);
    return r;
}

bool actionInstrument(const QString &action)
{
    return action == QLatin1String("envoyer") || action == QLatin1String("lire") ||
           action == QLatin1String("interroger") || action == QLatin1String("octet");
}

} // namespace

FaceWeb::FaceWeb(SessionCarte &bus, const FiltreAcces &acces, Partage *partage,
                 ReglagesWeb reglages, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_acces(acces)
    , m_partage(partage)
    , m_reglages(std::move(reglages))
    , m_http(std::make_unique<QHttpServer>())
{
    m_envoiTrafic.setInterval(100);
    connect(&m_envoiTrafic, &QTimer::timeout, this, &FaceWeb::viderTrafic);
}

FaceWeb::~FaceWeb()
{
    suivreTrafic(false);
}

std::optional<QString> FaceWeb::ecouter(quint16 port)
{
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
    m_http->route(QStringLiteral("/lxi/identification"), QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      return QHttpServerResponse("application/xml; charset=utf-8",
                                                 identification(partieHote(requete.value("Host"))));
                  });
    m_http->route(QStringLiteral("/etat"), QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      return QHttpServerResponse(etat(partieHote(requete.value("Host"))));
                  });
    // The WebSocket: the server upgrades a request only once a route took it,
    // and that route must then write nothing. Checked as it opens.
    m_http->route(QStringLiteral("/direct"),
                  [](const QHttpServerRequest &requete, QHttpServerResponder &&repondeur) {
                      if (requete.value("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
                          repondeur.write(Statut::BadRequest);
                  });
    connect(m_http.get(), &QHttpServer::newWebSocketConnection, this, &FaceWeb::accepterWebSocket);
    m_port = m_http->listen(m_acces.ecoute(), port);
    if (m_port == 0)
        return QStringLiteral("écoute sur %1 port %2 impossible")
            .arg(m_acces.ecoute().toString())
            .arg(port);
    qCInfo(lcWeb) << "page sur le port" << m_port
                  << (m_reglages.ecriture ? "(actions permises)" : "(lecture seule)");
    return std::nullopt;
}

bool FaceWeb::hoteAccepte(const QByteArray &entete) const
{
    const QString hote = partieHote(entete);
    if (hote.isEmpty())
        return false;
    if (hote == QLatin1String("localhost") || m_reglages.hotes.contains(hote, Qt::CaseInsensitive))
        return true;
    const QHostAddress adresse(hote);
    if (!adresse.isNull()) {
        if (adresse.isLoopback())
            return true;
        const auto adresses = QNetworkInterface::allAddresses();
        return std::any_of(adresses.begin(), adresses.end(),
                           [&](const QHostAddress &a) { return a.isEqual(adresse); });
    }
    const QString nom = QHostInfo::localHostName().toLower();
    const QString domaine = QHostInfo::localDomainName().toLower();
    return hote == nom || hote == nom + QLatin1String(".local") ||
           (!domaine.isEmpty() && hote == nom + QLatin1Char('.') + domaine);
}

std::optional<QHttpServerResponse> FaceWeb::refus(const QHttpServerRequest &requete) const
{
    QHostAddress client = requete.remoteAddress();
    bool v4 = false;
    const quint32 ipv4 = client.toIPv4Address(&v4);
    if (v4)
        client = QHostAddress(ipv4);
    if (!m_acces.autorise(client)) {
        qCWarning(lcWeb) << "client refusé" << client.toString();
        return QHttpServerResponse("text/plain; charset=utf-8", "Client refusé\n",
                                   Statut::Forbidden);
    }
    if (!hoteAccepte(requete.value("Host"))) {
        qCWarning(lcWeb) << "hôte refusé" << requete.value("Host") << "de" << client.toString();
        return QHttpServerResponse("text/plain; charset=utf-8",
                                   "Hôte refusé : ce nom ne désigne pas la passerelle\n",
                                   Statut::MisdirectedRequest);
    }
    return std::nullopt;
}

QStringList FaceWeb::visa(const QString &hote) const
{
    const QString h = pourUrl(hote);
    QStringList chaines{QStringLiteral("TCPIP::%1::inst0::INSTR").arg(h),
                        QStringLiteral("TCPIP::%1::gpib0::INSTR").arg(h)};
    for (const auto &[port, adresse] : m_reglages.prises)
        chaines << QStringLiteral("TCPIP::%1::%2::SOCKET").arg(h).arg(port);
    return chaines;
}

QStringList FaceWeb::appareils(const QString &hote) const
{
    QStringList chaines;
    const EtatCarte &etat = m_bus.etat();
    for (int a = 0; a < EtatCarte::k_adresses; ++a) {
        if (etat.present(a) && a != etat.adr_carte)
            chaines << QStringLiteral("TCPIP::%1::gpib0,%2::INSTR").arg(pourUrl(hote)).arg(a);
    }
    return chaines;
}

QByteArray FaceWeb::identification(const QString &hote) const
{
    identification::Document d;
    identification::lireIdn(m_partage ? m_partage->identite() : QByteArray(), d);
    const QString base = QStringLiteral("http://%1:%2").arg(pourUrl(hote)).arg(m_port);
    d.accueil = base + QLatin1Char('/');
    d.url = base + QStringLiteral("/lxi/identification");
    d.description =
        QStringLiteral("Passerelle GPIB testcarte sur %1").arg(QHostInfo::localHostName());
    d.reseau = identification::reseauPour(hote);
    d.reseau.hote = QHostAddress(hote).isNull() ? hote : QHostInfo::localHostName();
    d.reseau.visa = visa(hote);
    d.appareils = appareils(hote);
    return identification::xml(d);
}

QJsonObject FaceWeb::etat(const QString &hote) const
{
    QJsonObject o;
    identification::Document d;
    const QByteArray idn = m_partage ? m_partage->identite() : QByteArray();
    identification::lireIdn(idn, d);
    o[QStringLiteral("idn")] = QString::fromUtf8(idn);
    o[QStringLiteral("fabricant")] = d.fabricant;
    o[QStringLiteral("modele")] = d.modele;
    o[QStringLiteral("serie")] = d.serie;
    o[QStringLiteral("version")] = d.micrologiciel;
    const EtatCarte &carte = m_bus.etat();
    QJsonObject c;
    c[QStringLiteral("port")] = m_bus.liaison().nomPeripherique();
    c[QStringLiteral("adresse")] = carte.adr_carte;
    c[QStringLiteral("delai_ms")] = double(carte.delai_ms);
    c[QStringLiteral("presente")] = m_partage ? m_partage->cartePresente() : true;
    o[QStringLiteral("carte")] = c;
    o[QStringLiteral("visa")] = QJsonArray::fromStringList(visa(hote));
    QJsonArray instruments;
    for (int a = 0; a < EtatCarte::k_adresses; ++a) {
        if (carte.present(a) && a != carte.adr_carte)
            instruments.append(a);
    }
    o[QStringLiteral("instruments")] = instruments;
    QJsonArray liens;
    if (m_partage) {
        for (const LienOuvert &l : m_partage->liensOuverts())
            liens.append(QJsonObject{{QStringLiteral("lien"), l.lid},
                                     {QStringLiteral("client"), l.client},
                                     {QStringLiteral("nom"), l.nom},
                                     {QStringLiteral("verrou"), l.verrou}});
    }
    o[QStringLiteral("liens")] = liens;
    o[QStringLiteral("ecriture")] = m_reglages.ecriture;
    return o;
}

void FaceWeb::accepterWebSocket()
{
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
        const QString raison = !m_acces.autorise(pair) ? QStringLiteral("client refusé")
                               : !hoteAccepte(hote)    ? QStringLiteral("hôte refusé")
                               : !memeOrigine          ? QStringLiteral("autre origine")
                               : socket->requestUrl().path() != QLatin1String("/direct")
                                   ? QStringLiteral("chemin inconnu")
                                   : QString();
        if (!raison.isEmpty()) {
            qCWarning(lcWeb) << "WebSocket refusé :" << raison << pair.toString()
                             << socket->origin();
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, raison);
            socket.release()->deleteLater();
            continue;
        }
        auto client = std::make_shared<ClientWeb>();
        client->socket = socket.release();
        client->hote = partieHote(hote);
        client->nom = QStringLiteral("%1:%2").arg(pair.toString()).arg(client->socket->peerPort());
        qCInfo(lcWeb) << "page ouverte par" << client->nom;
        m_clients.push_back(client);
        client->socket->setMaxAllowedIncomingMessageSize(k_demandeMax);
        connect(client->socket, &QWebSocket::textMessageReceived, this,
                [this, client](const QString &message) { recevoir(client, message); });
        connect(client->socket, &QWebSocket::disconnected, this, [this, client] {
            qCInfo(lcWeb) << "page fermée par" << client->nom;
            std::erase(m_clients, client);
            if (client->socket)
                client->socket->deleteLater();
            suivreTrafic(!m_clients.empty());
        });
        suivreTrafic(true);
        envoyer(*client, {{QStringLiteral("etat"), etat(client->hote)}});
    }
}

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
    if (action == QLatin1String("etat")) {
        envoyer(*client, {{QStringLiteral("id"), id},
                          {QStringLiteral("ok"), true},
                          {QStringLiteral("etat"), etat(client->hote)}});
        return;
    }
    const bool ecrit = actionInstrument(action) || action == QLatin1String("scanner");
    if (!ecrit && action != QLatin1String("srq"))
        return refuser(QStringLiteral("action inconnue"));
    if (ecrit && !m_reglages.ecriture)
        return refuser(QStringLiteral("page en lecture seule : la passerelle n'a pas été "
                                      "lancée avec --web-ecriture"));
    if (ecrit && !jetonValide(demande.value(QStringLiteral("jeton")).toString())) {
        qCWarning(lcWeb) << "jeton refusé de" << client->nom;
        return refuser(QStringLiteral("jeton absent ou faux : l'action n'est pas faite"));
    }
    agir(client, demande);
}

// Behind the exchanges already asked for, as every face's.
void FaceWeb::agir(const std::shared_ptr<ClientWeb> &client, QJsonObject demande)
{
    const QPointer<FaceWeb> face(this);
    m_bus.echange().executer([face, client, demande] {
        if (!face || !client->socket)
            return;
        const QString action = demande.value(QStringLiteral("action")).toString();
        const int adresse = demande.value(QStringLiteral("adresse")).toInt(-1);
        const QByteArray texte = demande.value(QStringLiteral("texte")).toString().toLatin1();
        QJsonObject reponse =
            face->executer(action, adresse, texte, [client] { return !client->socket; });
        if (!face)
            return;
        reponse[QStringLiteral("id")] = demande.value(QStringLiteral("id"));
        if (client->socket)
            face->envoyer(*client, reponse);
        if (action == QLatin1String("scanner")) {
            for (const auto &c : face->m_clients)
                face->envoyer(*c, {{QStringLiteral("etat"), face->etat(c->hote)}});
        }
    });
}

QJsonObject FaceWeb::executer(const QString &action, int adresse, const QByteArray &texte,
                              const std::function<bool()> &abandon)
{
    const Echange::Jeton jeton(m_bus.echange());
    const auto echec = [](const QString &erreur) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("erreur"), erreur}};
    };
    if (action == QLatin1String("srq")) {
        const Resultat r = m_bus.ligne(protocole::srq(), LiaisonSerie::k_attenteCourte_ms);
        if (!r.ok() || (r.reponse != "0" && r.reponse != "1"))
            return echec(QStringLiteral("la carte n'a pas donné l'état de la ligne SRQ"));
        return {{QStringLiteral("ok"), true}, {QStringLiteral("srq"), r.reponse == "1"}};
    }
    if (action == QLatin1String("scanner")) {
        ObservateurBalayage observateur;
        observateur.adresseTestee = [this](int a) { diffuser({{QStringLiteral("balayage"), a}}); };
        journal::client(QStringLiteral("page : balayage du bus"));
        const Resultat r = m_bus.balayage(observateur);
        if (r.issue == Issue::LiaisonPerdue)
            return echec(QStringLiteral("liaison avec la carte perdue (%1)").arg(r.erreur));
        return {{QStringLiteral("ok"), true}};
    }
    if (adresse < 0 || adresse > 30)
        return echec(QStringLiteral("adresse GPIB hors de 0 à 30"));
    if (m_partage) {
        if (const auto titulaire = m_partage->verrous().titulaire(adresse))
            return echec(QStringLiteral("instrument %1 verrouillé par le %2 ; rien n'est envoyé")
                             .arg(adresse)
                             .arg(*titulaire));
    }
    journal::client(QStringLiteral("page : %1 %2 %3")
                        .arg(action)
                        .arg(adresse)
                        .arg(QString::fromLatin1(journal::echapper(texte, 80))));
    Attente attente;
    attente.abandon = abandon;
    actions::Reponse r;
    if (action == QLatin1String("envoyer"))
        r = actions::envoyer(m_bus, adresse, texte);
    else if (action == QLatin1String("lire"))
        r = actions::lire(m_bus, adresse, attente);
    else if (action == QLatin1String("interroger"))
        r = actions::interroger(m_bus, adresse, texte, attente);
    else
        r = actions::octetEtat(m_bus, adresse, attente);
    if (!r.ok)
        return echec(r.erreur);
    QJsonObject o = r.lu ? lue(r.message) : QJsonObject();
    o[QStringLiteral("ok")] = true;
    return o;
}

bool FaceWeb::jetonValide(const QString &jeton) const
{
    const QByteArray attendu = m_reglages.jeton.toUtf8();
    const QByteArray donne = jeton.toUtf8();
    if (attendu.isEmpty() || donne.size() != attendu.size())
        return false;
    // Every byte compared, so that the time tells nothing of the token.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < attendu.size(); ++i)
        difference |= static_cast<unsigned char>(attendu[i] ^ donne[i]);
    return difference == 0;
}

void FaceWeb::envoyer(ClientWeb &client, const QJsonObject &objet)
{
    if (client.socket)
        client.socket->sendTextMessage(
            QString::fromUtf8(QJsonDocument(objet).toJson(QJsonDocument::Compact)));
}

void FaceWeb::diffuser(const QJsonObject &objet)
{
    for (const auto &client : m_clients)
        envoyer(*client, objet);
}

// The journal's lines reach the page while it is open: from the writer
// thread into m_trafic, then to every page ten times a second.
void FaceWeb::suivreTrafic(bool suivre)
{
    if (suivre == m_suivi)
        return;
    m_suivi = suivre;
    if (suivre) {
        journal::setAbonne([this](const QByteArray &ligne) {
            const QMutexLocker verrou(&m_verrouTrafic);
            if (m_trafic.size() >= k_traficMax) {
                m_trafic.removeFirst();
                ++m_perdues;
            }
            m_trafic.append(QString::fromUtf8(ligne));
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
        const QMutexLocker verrou(&m_verrouTrafic);
        lignes.swap(m_trafic);
        std::swap(perdues, m_perdues);
    }
    if (lignes.isEmpty())
        return;
    QJsonObject o{{QStringLiteral("trafic"), QJsonArray::fromStringList(lignes)}};
    if (perdues > 0)
        o[QStringLiteral("perdues")] = perdues;
    // A page that does not read is skipped: its lines are lost to it, and
    // what the gateway holds for it stays bounded.
    for (const auto &client : m_clients) {
        if (client->socket && client->socket->bytesToWrite() <= k_retardMax)
            envoyer(*client, o);
    }
}
