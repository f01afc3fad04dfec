// The series on the web port: /releves, /releves/NOM.csv (and .json for the
// page's chart), /metrics, the chart library, and the page's actions on the
// series. Every answer goes through the same Host and access checks as the
// page's.
#include "passerelle/lan/clientweb.h"
#include "passerelle/lan/metriques.h"
#include "passerelle/lan/reponse.h"
#include "passerelle/lan/web.h"

#include "carte/session.h"
#include "link/echange.h"
#include "link/texte.h"
#include "passerelle/commun/bornes.h"
#include "passerelle/releves/releves.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

#include <cmath>

namespace {

using Statut = QHttpServerResponder::StatusCode;

// Debian's libjs-chart.js: the page's charts, served by the gateway itself.
const QString k_chartJs = QStringLiteral("/usr/share/javascript/chart.js/chart.min.js");

// Plain-text replies, refusals among them, go out through proteger like the JSON and CSV ones;
// build a new text reply here rather than straight from QHttpServerResponse.
QHttpServerResponse texteSimple(const QString &texte, Statut statut)
{
    return proteger(QHttpServerResponse("text/plain; charset=utf-8", texte.toUtf8(), statut));
}

// "depuis" and "jusqua" of the query, ISO 8601 (UTC when no offset is
// given); the text of the refusal when either is unreadable.
std::optional<QString> lireBornes(const QUrlQuery &requete, std::optional<qint64> &depuis,
                                  std::optional<qint64> &jusqua)
{
    // Each key is paired with the address of the caller's optional, so the loop writes the result
    // directly. A key that is absent leaves its optional empty, which means no limit on that side.
    // depuis is read first, so when both are unreadable the refusal names depuis.
    for (const auto &[cle, borne] : {std::pair{QStringLiteral("depuis"), &depuis},
                                     std::pair{QStringLiteral("jusqua"), &jusqua}}) {
        if (!requete.hasQueryItem(cle))
            continue;
        // Decoding comes before parsing: a client may send 08%3A30 for 08:30.
        const QString texte = requete.queryItemValue(cle, QUrl::FullyDecoded);
        QDateTime instant = QDateTime::fromString(texte, Qt::ISODateWithMs);
        if (!instant.isValid())
            return QStringLiteral("%1=%2 : attendu une date ISO 8601, comme "
                                  "2026-12-18T08:30:00Z\n")
                .arg(cle, texte);
        // A date without an offset is parsed as local time. Changing the spec keeps the clock
        // reading, so 08:30:00 becomes 08:30:00Z whatever the machine's zone is. With an offset it
        // is left alone: 08:30:00+01:00 gives 07:30 UTC.
        if (instant.timeSpec() == Qt::LocalTime)
            instant.setTimeSpec(Qt::UTC);
        *borne = instant.toMSecsSinceEpoch();
    }
    return std::nullopt;
}

// The whole text is built in memory, header first, so a range without points still gives a valid
// file with its heading. The lower bound is left to parcourir; the upper one is tested here.
QByteArray csv(const Serie &s, std::optional<qint64> depuis, std::optional<qint64> jusqua)
{
    QByteArray texte = enteteCsv();
    const AnneauReleves &anneau = s.anneau();
    anneau.parcourir(
        [&](const AnneauReleves::Point &p) {
            // The upper bound is inclusive: a point at exactly jusqua is kept. The address and the
            // question come from the series' settings, not from the point, to make the full
            // reading that ligneCsv takes.
            if (!jusqua || p.instant_ms <= *jusqua)
                texte += ligneCsv(anneau.mesure(p, s.reglage().adresse, s.reglage().question));
        },
        depuis);
    return texte;
}

// The chart's points, compact: times in ms and values (null when none).
QByteArray points(const Serie &s, std::optional<qint64> depuis)
{
    // Two lists grow side by side and are joined at the end, so both must get one entry per point.
    // Points at 1000 (1.5) and 2000 (in error) give {"t":[1000,2000],"v":[1.5,null]}.
    QByteArray t = "{\"t\":[";
    QByteArray v = "],\"v\":[";
    bool premier = true;
    s.anneau().parcourir(
        [&](const AnneauReleves::Point &p) {
            if (!premier) {
                t += ',';
                v += ',';
            }
            premier = false;
            t += QByteArray::number(p.instant_ms);
            // JSON has no NaN or infinity, and a reading in error has no value to draw: both
            // become null and keep their place in time. The shortest form writes the fewest digits
            // that read back as the same double.
            v += std::isfinite(p.valeur) && p.erreur == 0
                     ? QByteArray::number(p.valeur, 'g', QLocale::FloatingPointShortest)
                     : QByteArray("null");
        },
        depuis);
    return t + v + "]}";
}

bool demandeOpenMetrics(const QByteArray &accept)
{
    // Prometheus asks for OpenMetrics first; a client asking for the plain
    // text format only gets it.
    return accept.isEmpty() || accept.contains("application/openmetrics-text") ||
           !accept.contains("text/plain");
}

} // namespace

// Null is accepted: the list is then empty and a series by name is not found. Each call with a
// non-null pointer adds a connection, so calling twice with the same object would send its
// readings twice.
void FaceWeb::setReleves(Releves *releves)
{
    m_releves = releves;
    if (m_releves)
        connect(m_releves, &Releves::nouvelleMesure, this, &FaceWeb::diffuserMesure);
}

// The handlers all start with refus, which holds the finished answer when the request is not
// admitted. A new route must do the same before it touches the series.
void FaceWeb::routerReleves()
{
    m_http->route(QStringLiteral("/releves.js"), QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      // The leading colon is a Qt resource path, so this script travels inside the
                      // program, whereas the chart library is a path on disk.
                      return fichier(QStringLiteral(":/lan/releves.js"),
                                     "text/javascript; charset=utf-8");
                  });
    m_http->route(QStringLiteral("/chart.js"), QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      return fichier(k_chartJs, "text/javascript; charset=utf-8");
                  });
    m_http->route(
        QStringLiteral("/releves"), QHttpServerRequest::Method::Get,
        [this](const QHttpServerRequest &requete) {
            if (auto r = refus(requete))
                return std::move(*r);
            const QJsonArray series = m_releves ? m_releves->versJson() : QJsonArray();
            return proteger(QHttpServerResponse(QJsonObject{{QStringLiteral("releves"), series}}));
        });
    m_http->route(
        QStringLiteral("/releves/<arg>"), QHttpServerRequest::Method::Get,
        [this](const QString &fichierDemande, const QHttpServerRequest &requete) {
            if (auto r = refus(requete))
                return std::move(*r);
            // What precedes the first dot is the series' name and the ending picks the format:
            // four.csv gives the series four as CSV. An unknown name and an unknown ending get the
            // same 404, before the dates are read.
            const bool enCsv = fichierDemande.endsWith(QLatin1String(".csv"));
            const bool enJson = fichierDemande.endsWith(QLatin1String(".json"));
            const QString nom = fichierDemande.section(QLatin1Char('.'), 0, 0);
            const Serie *s = m_releves ? m_releves->serie(nom) : nullptr;
            if (!s || (!enCsv && !enJson))
                return texteSimple(QStringLiteral("Aucun relevé de ce nom\n"), Statut::NotFound);
            std::optional<qint64> depuis;
            std::optional<qint64> jusqua;
            if (const auto erreur = lireBornes(requete.query(), depuis, jusqua))
                return texteSimple(*erreur, Statut::BadRequest);
            // points takes no upper bound, so for the chart jusqua is checked for its form but
            // does not shorten the list.
            if (enJson)
                return proteger(QHttpServerResponse("application/json", points(*s, depuis)));
            QHttpServerResponse reponse("text/csv; charset=utf-8; header=present",
                                        csv(*s, depuis, jusqua));
            reponse.addHeader("Content-Disposition",
                              "attachment; filename=\"" + nom.toLatin1() + ".csv\"");
            return proteger(std::move(reponse));
        });
    m_http->route(QStringLiteral("/metrics"), QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest &requete) {
                      if (auto r = refus(requete))
                          return std::move(*r);
                      // The same flag picks the content type and the body, which must agree for a
                      // scraper to parse the answer.
                      const bool simple = !demandeOpenMetrics(requete.value("Accept"));
                      return proteger(QHttpServerResponse(
                          simple ? metriques::typeTexteSimple() : metriques::typeOpenMetrics(),
                          metriques::texte(m_partage, m_bus.echange(), m_releves, simple)));
                  });
}

// The page's actions on a series: with the write token, never on the bus
// itself. False when the message is not one of them.
bool FaceWeb::recevoirReleve(const std::shared_ptr<ClientWeb> &client, const QJsonObject &demande)
{
    const QString action = demande.value(QStringLiteral("action")).toString();
    // The prefix alone claims the message. From here on one reply is sent and true is returned,
    // whether the action is done, refused or unknown.
    if (!action.startsWith(QLatin1String("releve-")))
        return false;
    QJsonObject reponse;
    // The order matters: a read-only gateway says so whatever the token, and actionPermise is
    // asked after the token is found valid, so requests with a wrong one do not reach it.
    if (!m_reglages.ecriture) {
        reponse = {{QStringLiteral("ok"), false},
                   {QStringLiteral("erreur"),
                    QStringLiteral("page en lecture seule : la passerelle n'a pas été lancée "
                                   "avec --web-ecriture")}};
    } else if (!jetonValide(demande.value(QStringLiteral("jeton")).toString())) {
        direRefus(QStringLiteral("web jeton"),
                  QStringLiteral("refus web %1 : jeton absent ou faux").arg(client->nom));
        reponse = {{QStringLiteral("ok"), false},
                   {QStringLiteral("erreur"),
                    QStringLiteral("jeton absent ou faux : l'action n'est pas faite")}};
    } else if (!actionPermise(client->adresse)) {
        reponse = {{QStringLiteral("ok"), false},
                   {QStringLiteral("erreur"),
                    QStringLiteral("trop d'actions depuis cette adresse : celle-ci n'est pas "
                                   "faite")}};
    } else {
        reponse = agirReleve(demande);
    }
    // The request's id goes back with refusals and successes alike, so that the page can match
    // replies to what it asked on the same socket.
    reponse[QStringLiteral("id")] = demande.value(QStringLiteral("id"));
    envoyer(*client, reponse);
    return true;
}

// Makes no check of rights itself: recevoirReleve has done them, and any other caller would have
// to. The name is looked up before the action, so an unknown name hides an unknown action. Success
// returns the series as it is after the change.
QJsonObject FaceWeb::agirReleve(const QJsonObject &demande)
{
    const auto echec = [](const QString &erreur) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("erreur"), erreur}};
    };
    const QString action = demande.value(QStringLiteral("action")).toString();
    const QString nom = demande.value(QStringLiteral("nom")).toString();
    Serie *s = m_releves ? m_releves->serie(nom) : nullptr;
    if (!s)
        return echec(QStringLiteral("aucun relevé de ce nom"));
    if (action == QLatin1String("releve-demarrer")) {
        s->demarrer();
    } else if (action == QLatin1String("releve-arreter")) {
        s->arreter();
    } else if (action == QLatin1String("releve-periode")) {
        QString erreur;
        const auto periode =
            Releves::lirePeriode(demande.value(QStringLiteral("periode")).toString(), &erreur);
        // The period is parsed before the series is touched: a bad one leaves the running period
        // as it was, and lirePeriode's text goes to the page.
        if (!periode)
            return echec(erreur);
        s->setPeriode(*periode);
    } else {
        return echec(QStringLiteral("action inconnue"));
    }
    return {{QStringLiteral("ok"), true}, {QStringLiteral("releve"), s->versJson()}};
}

// Each reading reaches the open pages that keep up: its value, or the raw
// reply that is not a number, and its error, as /releves/NOM.csv has them.
void FaceWeb::diffuserMesure(const QString &nom, const Mesure &m)
{
    // JSON numbers are doubles. Milliseconds since 1970 are around 1.8e12, far below 2^53 (about
    // 9.0e15), so the time stays exact.
    QJsonObject point{{QStringLiteral("nom"), nom},
                      {QStringLiteral("t"), double(m.instant.toMSecsSinceEpoch())}};
    // The keys v, reponse and erreur are added independently, and a missing key is the page's sign
    // that there is none. A NaN is left out, as JSON cannot carry it.
    if (m.ok() && m.valeur && std::isfinite(*m.valeur))
        point[QStringLiteral("v")] = *m.valeur;
    if (!m.valeur && !m.brute.isEmpty())
        point[QStringLiteral("reponse")] = versTexte(m.brute);
    if (!m.ok())
        point[QStringLiteral("erreur")] = m.erreur;
    const QJsonObject o{{QStringLiteral("releve"), point}};
    for (const auto &client : m_clients) {
        // A page with more than k_retardMax bytes unsent misses this reading; nothing is queued
        // for it, and the others still get theirs. The ring serves the points again through
        // /releves/NOM.json.
        if (client->socket && client->socket->bytesToWrite() <= k_retardMax)
            envoyer(*client, o);
    }
}
