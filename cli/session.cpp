#include "cli/session.h"

#include "cli/lecteur.h"
#include "cli/ports.h"
#include "cli/statut.h"
#include "link/decouverte.h"
#include "link/ports.h"
#include "link/protocole.h"
#include "link/texte.h"
#include "link/verdict.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The pause between a question and the read of its answer.
constexpr quint32 k_pauseQuestion_ms = 10;
constexpr int k_periodeSrq_ms = 1000;

int codeDe(Issue issue)
{
    switch (issue) {
    case Issue::Ok:
        return k_succes;
    case Issue::LiaisonPerdue:
        return k_liaisonPerdue;
    default:
        return k_echec;
    }
}

QString messageDe(const Resultat &r)
{
    switch (r.issue) {
    case Issue::Ok:
        return {};
    case Issue::Err4:
        return QStringLiteral("Délai dépassé...");
    case Issue::Err5:
        return QStringLiteral("La valeur doit être entre comprise 1 et 60");
    case Issue::Err6:
        return QStringLiteral("Erreur d'adresse contrôleur");
    case Issue::SansReponse:
        return QStringLiteral("Pas de réponse...");
    case Issue::LiaisonPerdue:
        return QStringLiteral("La communication a été perdue (%1)").arg(r.erreur);
    case Issue::Tronquee:
        return r.erreur;
    }
    return {};
}

QByteArray octets(const QString &texte)
{
    return versOctets(rogner(texte));
}

// "COM3" → the device it designates; anything else is a path.
QString peripheriqueDe(const QString &port)
{
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const auto trouve = com.match(port);
    if (!trouve.hasMatch())
        return port;
    return peripheriqueDuPort(trouve.captured(1).toInt(), listePorts());
}

// SIGINT and SIGTERM reach the event loop through a socket pair.
int g_signal[2] = {-1, -1};

void surSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signal[0], &c, 1);
}

} // namespace

Session::Session(const Sortie &sortie, const QString &port)
    : m_sortie(sortie)
    , m_port(port)
    , m_rs232(m_etat)
    , m_pilote(m_rs232, m_etat, m_echange)
{
}

int Session::echec(const QString &commande, const Resultat &r, QJsonObject champs)
{
    const int code = codeDe(r.issue);
    const QString texte = messageDe(r);
    m_sortie.message(texte);
    champs.insert(QStringLiteral("error"), texte);
    m_sortie.resultat(commande, code, champs);
    return code;
}

int Session::reussite(const QString &commande, QJsonObject champs)
{
    m_sortie.resultat(commande, k_succes, champs);
    return k_succes;
}

int Session::connecter()
{
    if (m_connectee)
        return k_succes;
    if (m_port.isEmpty()) {
        QList<Verdict> verdicts;
        const auto carte = chercherCarte(m_rs232, &verdicts);
        if (!carte) {
            m_sortie.message(QStringLiteral("Aucune carte trouvée sur COM1 à COM20"));
            m_sortie.message(details(verdicts));
            return k_pasDeCarte;
        }
        m_rapport = carte->rapport;
        m_peripherique = m_rs232.nomPeripherique();
    } else {
        m_peripherique = peripheriqueDe(m_port);
        try {
            if (m_peripherique.isEmpty())
                throw ErreurLiaison(QStringLiteral("No such file or directory"));
            m_rs232.setNomPeripherique(m_peripherique);
            m_rs232.ouvrir();
        } catch (const ErreurLiaison &erreur) {
            m_sortie.message(
                QStringLiteral("Impossible d'ouvrir %1 : %2")
                    .arg(m_port, verdictRefus(m_peripherique, QString::fromUtf8(erreur.what()))));
            return k_pasDeCarte;
        }
        const Resultat r = m_pilote.config();
        if (!r.ok() || !rogner(r.reponse).contains(protocole::k_marqueRapport)) {
            m_sortie.message(QStringLiteral("Aucune carte ne répond sur %1").arg(m_port));
            m_rs232.fermer();
            return k_pasDeCarte;
        }
        m_rapport = r.reponse;
    }
    const ChampsRapport champs = PiloteCarte::lireRapport(m_rapport);
    m_etat.adr_carte = champs.adr_carte;
    m_etat.delai_ms = champs.delai_ms;
    m_connectee = true;
    return k_succes;
}

int Session::lancer(const Appel &appel)
{
    if (appel.commande == QLatin1String("ports"))
        return ports();
    if (appel.commande == QLatin1String("test"))
        return test(appel.junit);
    if (appel.commande == QLatin1String("script"))
        return script(appel);
    if (const int code = connecter(); code != k_succes) {
        m_sortie.resultat(appel.commande, code, {});
        return code;
    }
    return executer(appel);
}

int Session::executer(const Appel &a)
{
    const QString &c = a.commande;
    if (c == QLatin1String("ports"))
        return ports();
    if (c == QLatin1String("config"))
        return config();
    if (c == QLatin1String("scan"))
        return scan(a.idn);
    if (c == QLatin1String("output"))
        return output(a);
    if (c == QLatin1String("enter"))
        return enter(a);
    if (c == QLatin1String("query"))
        return query(a);
    if (c == QLatin1String("status"))
        return status(a);
    if (c == QLatin1String("local"))
        return sansReponse(c, a.arguments.at(0), m_pilote.local(octets(a.arguments.at(0))));
    if (c == QLatin1String("reset"))
        return sansReponse(c, a.arguments.at(0), m_pilote.reset(octets(a.arguments.at(0))));
    if (c == QLatin1String("clear"))
        return sansReponse(c, {}, m_pilote.clear());
    if (c == QLatin1String("dclear"))
        return sansReponse(c, {}, m_pilote.dclear());
    if (c == QLatin1String("rel1") || c == QLatin1String("rel2"))
        return relais(a);
    if (c == QLatin1String("controller") || c == QLatin1String("timeout"))
        return reglage(a);
    if (c == QLatin1String("srq"))
        return a.watch ? srqWatch() : a.who ? srqWho() : srq();
    if (c == QLatin1String("term"))
        return term(a);
    if (c == QLatin1String("test"))
        return test(a.junit);
    if (c == QLatin1String("bench"))
        return bench(a);
    m_sortie.message(QStringLiteral("%1 n'a pas sa place ici").arg(c));
    return k_usage;
}

QList<int> Session::instruments() const
{
    QList<int> liste;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (m_etat.present(n) && n != m_etat.adr_carte)
            liste << n;
    }
    return liste;
}

int Session::ports()
{
    for (const VerdictPort &v : verdictsPorts()) {
        m_sortie.ligne(QStringLiteral("%1\t%2\t%3").arg(v.port, v.peripherique, v.explication));
        reussite(QStringLiteral("ports"), {{QStringLiteral("port"), v.port},
                                           {QStringLiteral("device"), v.peripherique},
                                           {QStringLiteral("verdict"), v.verdict},
                                           {QStringLiteral("explanation"), v.explication}});
    }
    return k_succes;
}

int Session::config()
{
    QByteArray rapport = m_rapport;
    rapport.replace('\r', QByteArray());
    const ChampsRapport champs = PiloteCarte::lireRapport(m_rapport);
    const QString texte = versTexte(rogner(rapport));
    m_sortie.ligne(texte);
    m_sortie.ligne(QStringLiteral("Adresse: ") + versTexte(champs.adresse));
    m_sortie.ligne(QStringLiteral("Délai de réponse: ") + versTexte(champs.timeout) +
                   QStringLiteral(" S"));
    return reussite(QStringLiteral("config"),
                    {{QStringLiteral("reply"), texte},
                     {QStringLiteral("address"), m_etat.adr_carte},
                     {QStringLiteral("timeout"), int(m_etat.delai_ms / 1000)},
                     {QStringLiteral("device"), m_peripherique}});
}

int Session::scan(bool idn)
{
    const QString commande = QStringLiteral("scan");
    const Resultat r = m_pilote.balayage();
    if (!r.ok())
        return echec(commande, r);
    QJsonArray adresses;
    QJsonObject identites;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (!m_etat.present(n))
            continue;
        if (n == m_etat.adr_carte) {
            m_sortie.ligne(QStringLiteral("%1 (Contrôleur)").arg(n));
            continue;
        }
        adresses.append(n);
        QString ligne = QString::number(n);
        if (idn) {
            const QByteArray adresse = QByteArray::number(n);
            Resultat q = m_pilote.output(adresse, "*IDN?");
            if (q.ok()) {
                LiaisonSerie::attente(k_pauseQuestion_ms);
                q = m_pilote.enter(adresse);
            }
            if (q.issue == Issue::LiaisonPerdue)
                return echec(commande, q);
            const QString identite = q.ok() ? versTexte(q.reponse) : QString();
            identites.insert(QString::number(n), q.ok() ? QJsonValue(identite) : QJsonValue());
            ligne += u'\t' + (q.ok() ? identite : messageDe(q));
        }
        m_sortie.ligne(ligne);
    }
    QJsonObject champs{{QStringLiteral("addresses"), adresses},
                       {QStringLiteral("controller"), m_etat.adr_carte}};
    if (idn)
        champs.insert(QStringLiteral("idn"), identites);
    return reussite(commande, champs);
}

int Session::output(const Appel &a)
{
    const Resultat r = m_pilote.output(octets(a.arguments.at(0)), octets(a.arguments.at(1)));
    const QJsonObject champs{{QStringLiteral("address"), a.arguments.at(0).trimmed()}};
    return r.ok() ? reussite(a.commande, champs) : echec(a.commande, r, champs);
}

int Session::enter(const Appel &a)
{
    return recevoir(a);
}

int Session::query(const Appel &a)
{
    const QByteArray adresse = octets(a.arguments.at(0));
    const Resultat r = m_pilote.output(adresse, octets(a.arguments.at(1)));
    if (!r.ok())
        return echec(a.commande, r, {{QStringLiteral("address"), a.arguments.at(0).trimmed()}});
    LiaisonSerie::attente(k_pauseQuestion_ms);
    return enter(a);
}

int Session::status(const Appel &a)
{
    const Resultat r = m_pilote.status(octets(a.arguments.at(0)));
    QJsonObject champs{{QStringLiteral("address"), a.arguments.at(0).trimmed()}};
    if (!r.ok())
        return echec(a.commande, r, champs);
    const auto octet = lireOctetEtat(r.reponse);
    if (!octet) {
        m_sortie.message(QStringLiteral("Réponse inattendue : ") + versTexte(r.reponse));
        champs.insert(QStringLiteral("reply"), versTexte(r.reponse));
        m_sortie.resultat(a.commande, k_echec, champs);
        return k_echec;
    }
    m_sortie.ligne(octet->ligne());
    champs.insert(QStringLiteral("status"), octet->json());
    return reussite(a.commande, champs);
}

int Session::sansReponse(const QString &commande, const QString &adresse, const Resultat &r)
{
    QJsonObject champs;
    if (!adresse.isEmpty())
        champs.insert(QStringLiteral("address"), adresse.trimmed());
    return r.ok() ? reussite(commande, champs) : echec(commande, r, champs);
}

int Session::relais(const Appel &a)
{
    const int numero = a.commande == QLatin1String("rel1") ? 1 : 2;
    const Resultat r = m_pilote.relais(numero, a.arguments.at(0) == QLatin1String("1"));
    if (!r.ok())
        return echec(a.commande, r);
    const QJsonObject champs{{QStringLiteral("reply"), versTexte(r.reponse)}};
    if (r.reponse != "0" && r.reponse != "1") {
        m_sortie.message(QStringLiteral("Réponse inattendue : ") + versTexte(r.reponse));
        m_sortie.resultat(a.commande, k_echec, champs);
        return k_echec;
    }
    m_sortie.ligne(r.reponse == "1" ? QStringLiteral("travail") : QStringLiteral("repos"));
    return reussite(a.commande, champs);
}

int Session::reglage(const Appel &a)
{
    const QByteArray valeur = octets(a.arguments.at(0));
    const bool adresse = a.commande == QLatin1String("controller");
    const Resultat r = adresse ? m_pilote.controller(valeur) : m_pilote.timeout(valeur);
    if (!r.ok())
        return echec(a.commande, r, {{QStringLiteral("reply"), versTexte(r.reponse)}});
    m_sortie.ligne(versTexte(r.reponse));
    QJsonObject champs{{QStringLiteral("reply"), versTexte(r.reponse)}};
    if (adresse)
        champs.insert(QStringLiteral("address"), m_etat.adr_carte);
    else
        champs.insert(QStringLiteral("timeout"), int(m_etat.delai_ms / 1000));
    return reussite(a.commande, champs);
}

int Session::srq()
{
    const QString commande = QStringLiteral("srq");
    const Resultat r = m_pilote.srq();
    if (!r.ok())
        return echec(commande, r);
    const QJsonObject champs{{QStringLiteral("reply"), versTexte(r.reponse)}};
    if (r.reponse != "0" && r.reponse != "1") {
        m_sortie.message(QStringLiteral("Réponse inattendue : ") + versTexte(r.reponse));
        m_sortie.resultat(commande, k_echec, champs);
        return k_echec;
    }
    m_sortie.ligne(versTexte(r.reponse));
    return reussite(commande, champs);
}

int Session::srqWho()
{
    const QString commande = QStringLiteral("srq");
    Resultat r = m_pilote.srq();
    if (!r.ok())
        return echec(commande, r);
    m_sortie.ligne(versTexte(r.reponse));
    QJsonObject champs{{QStringLiteral("reply"), versTexte(r.reponse)}};
    QJsonArray demandeurs;
    if (r.reponse == "1") {
        r = m_pilote.balayage();
        if (!r.ok())
            return echec(commande, r, champs);
        for (const int n : instruments()) {
            const Resultat s = m_pilote.status(QByteArray::number(n));
            if (s.issue == Issue::LiaisonPerdue)
                return echec(commande, s, champs);
            const auto octet = s.ok() ? lireOctetEtat(s.reponse) : std::nullopt;
            if (!octet || !octet->rqs())
                continue;
            m_sortie.ligne(QStringLiteral("%1\t%2").arg(n).arg(octet->ligne()));
            demandeurs.append(QJsonObject{{QStringLiteral("address"), n},
                                          {QStringLiteral("status"), octet->json()}});
        }
        champs.insert(QStringLiteral("addresses"), demandeurs);
    }
    return reussite(commande, champs);
}

int Session::srqWatch()
{
    const QString commande = QStringLiteral("srq");
    if (g_signal[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal) != 0)
        return k_echec;
    QSocketNotifier notificateur(g_signal[1], QSocketNotifier::Read);
    QEventLoop boucle;
    bool arret = false;
    QObject::connect(&notificateur, &QSocketNotifier::activated, &boucle, [&] {
        char c = 0;
        [[maybe_unused]] const auto n = ::read(g_signal[1], &c, 1);
        arret = true;
        boucle.quit();
    });
    QObject::connect(&m_rs232, &LiaisonSerie::liaisonPerdue, &boucle, &QEventLoop::quit);
    std::signal(SIGINT, surSignal);
    std::signal(SIGTERM, surSignal);
    QByteArray precedent;
    while (!arret) {
        const Resultat r = m_pilote.srq();
        if (r.issue == Issue::LiaisonPerdue)
            return echec(commande, r);
        if (arret)
            break;
        if (r.ok() && r.reponse != precedent) {
            precedent = r.reponse;
            const QString heure = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
            m_sortie.ligne(heure + QStringLiteral("  SRQ ") + versTexte(r.reponse));
            reussite(commande, {{QStringLiteral("reply"), versTexte(r.reponse)},
                                {QStringLiteral("time"), heure}});
        }
        QTimer::singleShot(k_periodeSrq_ms, &boucle, &QEventLoop::quit);
        boucle.exec();
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    m_rs232.fermer();
    return k_succes;
}

int Session::term(const Appel &a)
{
    const QByteArray adresse = octets(a.arguments.at(0));
    LecteurLignes lecteur(a.arguments.at(0).trimmed() + QStringLiteral("> "));
    while (const auto ligne = lecteur.lire()) {
        const QString texte = rogner(*ligne);
        if (texte.isEmpty())
            continue;
        Resultat r = m_pilote.output(adresse, versOctets(texte));
        if (r.ok() && texte.endsWith(u'?')) {
            LiaisonSerie::attente(k_pauseQuestion_ms);
            r = m_pilote.enter(adresse);
            if (r.ok()) {
                m_sortie.ligne(versTexte(r.reponse));
                reussite(a.commande, {{QStringLiteral("reply"), versTexte(r.reponse)}});
                continue;
            }
        }
        if (r.issue == Issue::LiaisonPerdue)
            return echec(a.commande, r);
        if (!r.ok())
            echec(a.commande, r);
    }
    return k_succes;
}

int Session::script(const Appel &a)
{
    QFile fichier;
    const bool entree = a.arguments.at(0) == QLatin1String("-");
    const bool ouvert = entree ? fichier.open(stdin, QIODevice::ReadOnly | QIODevice::Text)
                               : (fichier.setFileName(a.arguments.at(0)),
                                  fichier.open(QIODevice::ReadOnly | QIODevice::Text));
    if (!ouvert) {
        m_sortie.message(QStringLiteral("script illisible : %1").arg(a.arguments.at(0)));
        return k_usage;
    }
    // Every line is checked before the first is run: a typing error late in
    // the file must not leave the bench half done.
    QList<std::pair<int, Appel>> appels;
    QTextStream flux(&fichier);
    for (int numero = 1; !flux.atEnd(); ++numero) {
        std::optional<Appel> appel;
        if (const auto erreur = lireLigneDeScript(flux.readLine(), appel)) {
            m_sortie.message(QStringLiteral("ligne %1 : %2").arg(numero).arg(*erreur));
            return k_usage;
        }
        if (appel)
            appels.append({numero, *appel});
    }
    if (const int code = connecter(); code != k_succes)
        return code;
    int premier = k_succes;
    for (const auto &[numero, appel] : appels) {
        const int code = executer(appel);
        if (code == k_succes)
            continue;
        m_sortie.message(QStringLiteral("ligne %1 : échec de %2").arg(numero).arg(appel.commande));
        if (premier == k_succes)
            premier = code;
        if (!a.keepGoing || code == k_liaisonPerdue)
            return code;
    }
    return premier;
}

int Session::bench(const Appel &a)
{
    const QByteArray adresse = octets(a.arguments.at(0));
    const QByteArray texte = a.arguments.size() > 1 ? octets(a.arguments.at(1)) : "*IDN?";
    QList<double> allers;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < a.count; ++i) {
        Resultat r = m_pilote.output(adresse, texte);
        if (!r.ok())
            return echec(a.commande, r);
        LiaisonSerie::attente(k_pauseQuestion_ms);
        QElapsedTimer aller;
        aller.start();
        r = m_pilote.enter(adresse);
        if (!r.ok())
            return echec(a.commande, r);
        allers << double(aller.nsecsElapsed()) / 1e6;
    }
    const double secondes = double(total.nsecsElapsed()) / 1e9;
    std::sort(allers.begin(), allers.end());
    const auto rang = [&](double q) {
        const auto k = static_cast<qsizetype>(std::ceil(q * double(allers.size()))) - 1;
        return allers.at(std::clamp<qsizetype>(k, 0, allers.size() - 1));
    };
    const double cadence = double(a.count) / secondes;
    m_sortie.ligne(QStringLiteral("%1 requêtes, %2 par seconde ; aller-retour p50 %3 ms, "
                                  "p99 %4 ms, max %5 ms")
                       .arg(a.count)
                       .arg(cadence, 0, 'f', 1)
                       .arg(rang(0.50), 0, 'f', 2)
                       .arg(rang(0.99), 0, 'f', 2)
                       .arg(allers.last(), 0, 'f', 2));
    return reussite(a.commande, {{QStringLiteral("address"), a.arguments.at(0).trimmed()},
                                 {QStringLiteral("count"), a.count},
                                 {QStringLiteral("rate"), cadence},
                                 {QStringLiteral("p50_ms"), rang(0.50)},
                                 {QStringLiteral("p99_ms"), rang(0.99)},
                                 {QStringLiteral("max_ms"), allers.last()}});
}
