/*
 * Turns a checked command into exchanges with the board, then into text or JSON and an exit code.
 * lancer hands off ports, test and script itself; for the rest it opens the output file, connects,
 * and lets executer choose the handler. Handlers talk through m_pilote, read what is known of the
 * board in m_etat, and report through m_sortie, often by way of echec or reussite. Results pass
 * through Sortie::resultat, which calls back horsReponse, so that unsolicited lines come out with
 * the next result.
 */
#include "cli/session.h"
#include "cli/outils.h"

#include "carte/entree.h"
#include "carte/session.h"
#include "cli/interruption.h"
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
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Also bounds each read of srqWatch: 1000 - 50 leaves a read at most 950 ms.
constexpr int k_periodeSrq_ms = 1000;

// An issue other than Ok or a lost link, an abandoned wait included, is a plain failure.
// k_interrompu does not come from here: the callers of balayer return it themselves.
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

// The prefix keeps its parenthesis, as in "output(", and tells which command of a longer exchange
// the result belongs to.
bool commandeDe(const Resultat &r, const char *verbe)
{
    return r.commande.startsWith(verbe);
}

} // namespace

// Members are built in the header's declaration order, so m_etat, m_rs232 and m_echange exist
// before m_pilote is given them. Moving m_pilote above them there would break this.
Session::Session(Sortie &sortie, const QString &port)
    : m_sortie(sortie)
    , m_port(port)
    , m_rs232(m_etat)
    , m_pilote(m_rs232, m_etat, m_echange, Attribution::Stricte)
{
    m_sortie.setSupplement([this] { return horsReponse(); });
}

Session::~Session()
{
    // m_sortie is only a reference and may outlive the session. The callback holds this, so a
    // later resultat would call into a destroyed object if it stayed set.
    m_sortie.setSupplement({});
}

// What the board said that no command asked for, told with the result it
// came before: a message each, and the lines in the JSON object.
QJsonObject Session::horsReponse()
{
    // Called from inside Sortie::resultat, so it writes with message only: calling resultat here
    // would recurse.
    QJsonObject champs;
    // The exchange runs only once an echo is seen, because && stops before it otherwise. It sets
    // m_echoSignale and returns the old value, so the echo is told once per session.
    if (m_pilote.session() && m_pilote.session()->echo() && !std::exchange(m_echoSignale, true)) {
        m_sortie.message(QStringLiteral("la carte renvoie l'écho de ses commandes : ses échos "
                                        "sont écartés des réponses"));
        champs.insert(QStringLiteral("echo"), true);
    }
    // Both lists are emptied as they are read, so a line goes with one result only. Those of the
    // search come first, being older.
    const QList<QByteArray> lignes =
        std::exchange(m_inattenduesRecherche, {}) + m_pilote.prendreInattendues();
    if (lignes.isEmpty())
        return champs;
    QJsonArray json;
    for (const QByteArray &l : lignes) {
        m_sortie.message(QStringLiteral("ligne inattendue de la carte : « %1 »").arg(versTexte(l)));
        json.append(versTexte(l));
    }
    champs.insert(QStringLiteral("unexpected"), json);
    return champs;
}

void Session::setAttente(quint32 ms)
{
    m_attente_ms = ms;
    m_pilote.setAttente(ms);
}

// Gives an empty text for Ok, so callers with a successful exchange but an unusable reply must
// write their own message. An empty address converts to 0, which is why the cases that may lack
// one test r.adresse itself.
QString Session::messageDe(const Resultat &r) const
{
    const QString adresse = QString::number(rogner(r.adresse).toInt());
    // Whole seconds, rounded down: 2500 ms is shown as 2.
    const int delai = int(m_etat.delai_ms / 1000);
    switch (r.issue) {
    case Issue::Ok:
        return {};
    case Issue::Err4:
        if (commandeDe(r, "output(") || commandeDe(r, "local(") || commandeDe(r, "reset("))
            return QStringLiteral("aucun instrument n'a répondu à l'adresse %1").arg(adresse);
        return QStringLiteral("aucun instrument n'a répondu à l'adresse %1 dans le délai de la "
                              "carte (%2 s)")
            .arg(adresse)
            .arg(delai);
    case Issue::Err5:
        return QStringLiteral("la carte refuse ce délai : il doit être compris entre 1 et 60 s");
    case Issue::Err6:
        return QStringLiteral("la carte refuse cette adresse de contrôleur");
    case Issue::SansReponse:
        // With an address, the silence is the instrument's and the wait is shown in seconds, 10500
        // ms as 10.5. Without one, the board itself was silent and the command is quoted instead.
        if (!r.adresse.isEmpty())
            return QStringLiteral("pas de réponse à l'adresse %1 en %2 s")
                .arg(adresse)
                .arg(double(m_pilote.attenteInstrument()) / 1000.0);
        return QStringLiteral("Pas de réponse de la carte à %1").arg(versTexte(r.commande));
    case Issue::LiaisonPerdue:
        return QStringLiteral("La communication a été perdue (%1)").arg(r.erreur);
    case Issue::Tronquee:
        return r.erreur;
    case Issue::Abandon:
        return QStringLiteral("attente interrompue");
    }
    return {};
}

// champs comes in with what the caller already knows, such as the address or a reply, and "error"
// joins it. The same text goes to standard error, so both modes tell the reason.
int Session::echec(const QString &commande, const Resultat &r, QJsonObject champs)
{
    const int code = codeDe(r.issue);
    const QString texte = messageDe(r);
    m_sortie.message(texte);
    champs.insert(QStringLiteral("error"), texte);
    m_sortie.resultat(commande, code, champs);
    return code;
}

// Needed in text mode too, though nothing is printed for the result itself: resultat is what
// brings out the board's unexpected lines.
int Session::reussite(const QString &commande, QJsonObject champs)
{
    m_sortie.resultat(commande, k_succes, champs);
    return k_succes;
}

int Session::lancer(const Appel &appel)
{
    // These three leave before the file and the link are opened. The others need both steps below,
    // in that order.
    if (appel.commande == QLatin1String("ports"))
        return ports();
    if (appel.commande == QLatin1String("test"))
        return test(appel.junit);
    if (appel.commande == QLatin1String("script"))
        return script(appel);
    if (const int code = ouvrirFichier(appel); code != k_succes)
        return code;
    if (const int code = connecter(); code != k_succes) {
        // releve's file, opened to be sure it could be written: no reading came.
        abandonnerFichierReleve();
        // There is no Resultat to give to echec, since no exchange was asked for: the object is
        // made from m_refus and connecter's code.
        m_sortie.resultat(appel.commande, code, m_refus);
        return code;
    }
    return executer(appel);
}

// Expects an open link for the commands that use it, and arguments already checked, as the
// handlers read at(0) and at(1) without testing the size. script has no branch, so a script
// command arriving here ends in k_usage.
int Session::executer(const Appel &a)
{
    const QString &c = a.commande;
    // The report read on opening is shown only by a config that comes first.
    if (c != QLatin1String("config"))
        m_rapportFrais = false;
    if (c == QLatin1String("ports"))
        return ports();
    if (c == QLatin1String("config"))
        return config();
    if (c == QLatin1String("scan"))
        return scan(a);
    if (c == QLatin1String("output"))
        return output(a);
    if (c == QLatin1String("enter"))
        return enter(a);
    if (c == QLatin1String("query"))
        return query(a);
    if (c == QLatin1String("status"))
        return status(a);
    // The exchange is over before sansReponse is entered; that method only reports its result. The
    // commands without an address pass an empty one, which leaves the field out.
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
    // watch is tested first and wins if who is set as well.
    if (c == QLatin1String("srq"))
        return a.watch ? srqWatch() : a.who ? srqWho(a) : srq();
    if (c == QLatin1String("term"))
        return term(a);
    if (c == QLatin1String("test"))
        return test(a.junit);
    if (c == QLatin1String("bench"))
        return bench(a);
    if (c == QLatin1String("releve"))
        return releve(a);
    m_sortie.message(QStringLiteral("%1 n'a pas sa place ici").arg(c));
    return k_usage;
}

// In ascending order. With 4, 9 and 21 present and the board at 21, the list is 4, 9.
QList<int> Session::instruments() const
{
    QList<int> liste;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (m_etat.present(n) && n != m_etat.adr_carte)
            liste << n;
    }
    return liste;
}

// Runs the scan and tells what became of the board's time-out. Callers must look at the result
// first, then at *interrompu: an interrupted scan can come back as a success. The addresses found
// are left in m_etat, not returned.
Resultat Session::balayer(const Appel &a, bool *interrompu)
{
    Interruption interruption;
    // The progress line rewrites itself, which makes sense only on a terminal; with standard error
    // redirected, or in JSON mode, it is not written.
    const bool terminal = ::isatty(STDERR_FILENO) != 0 && !m_sortie.json();
    // An empty list stands for the whole address range.
    const qsizetype total = a.adresses.isEmpty() ? EtatCarte::k_adresses : a.adresses.size();
    int rang = 0;
    int trouvees = 0;
    ObservateurBalayage observateur;
    PorteeBalayage portee{a.adresses, [&] { return interruption.demandee(); }};
    observateur.trouvees = [&](int n) { trouvees = n; };
    observateur.adresseTestee = [&](int n) {
        ++rang;
        if (terminal) {
            // The carriage return and the erase sequence clear the former text, so a shorter line
            // leaves no tail. There is no line feed, hence the explicit flush.
            std::fprintf(stderr, "\r\033[K%s",
                         QStringLiteral("Balayage : adresse %1 (%2 sur %3), %4 trouvée(s)")
                             .arg(n)
                             .arg(rang)
                             .arg(total)
                             .arg(trouvees)
                             .toUtf8()
                             .constData());
            std::fflush(stderr);
        }
        // These objects go through resultat and so carry "ok" true and "exit" 0 like a final one.
        // "progress" is what tells them apart, and unexpected lines may come out with them.
        if (a.progression && m_sortie.json())
            m_sortie.resultat(QStringLiteral("scan"), k_succes,
                              {{QStringLiteral("progress"), true},
                               {QStringLiteral("address"), n},
                               {QStringLiteral("rank"), rang},
                               {QStringLiteral("total"), int(total)},
                               {QStringLiteral("found"), trouvees}});
    };
    Resultat r = m_pilote.balayage(observateur, portee);
    if (terminal) {
        // Clears the progress line before a message or a result is written over it.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    *interrompu = interruption.demandee();
    const int delai = int(m_etat.delai_ms / 1000);
    // A result that bears "timeout(" is about the board's time-out, not about an address, and its
    // silence is treated apart below.
    const bool restauration = r.commande.startsWith("timeout(");
    // Tested first because the messages below quote the time-out and would announce 0 s. A lost
    // link is left to the caller, which reports it.
    if (m_etat.delai_ms == 0 && r.issue != Issue::LiaisonPerdue)
        m_sortie.message(QStringLiteral("Le délai de la carte n'a pas pu être lu : le balayage "
                                        "l'a laissé tel quel"));
    else if (restauration && r.issue == Issue::SansReponse) {
        // Written, but the board has not said it took it: say so, and go on.
        m_sortie.message(QStringLiteral("Le délai de la carte a été réécrit à %1 s, mais la "
                                        "carte ne l'a pas confirmé")
                             .arg(delai));
        r = Resultat{};
    } else if (*interrompu && r.ok())
        m_sortie.message(
            QStringLiteral("Balayage interrompu ; le délai de la carte est rétabli à %1 s")
                .arg(delai));
    return r;
}

// Scans, then lists from m_etat, so the addresses come in ascending order whatever order was
// asked. With idn, each instrument is queried only after the whole scan.
int Session::scan(const Appel &a)
{
    const QString commande = QStringLiteral("scan");
    bool interrompu = false;
    const Resultat r = balayer(a, &interrompu);
    if (!r.ok())
        return echec(commande, r);
    if (interrompu) {
        // balayer has dealt with the message already. The result is written directly because
        // codeDe cannot give k_interrompu.
        m_sortie.resultat(commande, k_interrompu,
                          {{QStringLiteral("error"), QStringLiteral("interrompu")}});
        return k_interrompu;
    }
    QJsonArray adresses;
    QJsonObject identites;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        // m_etat covers the whole range, so a scan limited to some addresses must filter out the
        // others.
        if (!m_etat.present(n) || (!a.adresses.isEmpty() && !a.adresses.contains(n)))
            continue;
        // The board appears in the text but not in "addresses", where only instruments go; JSON
        // has it as "controller". It is also skipped before the *IDN? query.
        if (n == m_etat.adr_carte) {
            m_sortie.ligne(QStringLiteral("%1 (Contrôleur)").arg(n));
            continue;
        }
        adresses.append(n);
        QString ligne = QString::number(n);
        if (a.idn) {
            // Only a lost link ends the listing. Another failure puts the reason on that
            // instrument's line and null in "idn", which differs from the empty string of an empty
            // reply, and the next one is tried.
            const Resultat q = m_pilote.query(QByteArray::number(n), "*IDN?");
            if (q.issue == Issue::LiaisonPerdue)
                return echec(commande, q);
            const QString identite = q.ok() ? versTexte(rogner(q.reponse)) : QString();
            identites.insert(QString::number(n), q.ok() ? QJsonValue(identite) : QJsonValue());
            ligne += u'\t' + (q.ok() ? identite : messageDe(q));
        }
        m_sortie.ligne(ligne);
    }
    QJsonObject champs{{QStringLiteral("addresses"), adresses},
                       {QStringLiteral("controller"), m_etat.adr_carte}};
    if (a.idn)
        champs.insert(QStringLiteral("idn"), identites);
    return reussite(commande, champs);
}

int Session::output(const Appel &a)
{
    const Resultat r = m_pilote.output(octets(a.arguments.at(0)), octets(a.arguments.at(1)));
    QJsonObject champs{{QStringLiteral("address"), numero(a.arguments.at(0))}};
    if (!r.ok())
        return echec(a.commande, r, champs);
    // Without confirmation, success says only that the exchange raised no error so far. A refusal
    // may still come later, and is then collected as a late result, as solder does.
    if (!a.confirmer)
        return reussite(a.commande, champs);
    // The board's verdict: "Err4" once its time-out has run when nobody
    // listened; its answer to the question behind otherwise.
    const Resultat c = m_pilote.confirmer();
    if (!c.ok())
        return echec(a.commande, c, champs);
    // An answered confirmation is not enough: the failure of the output itself can come as a late
    // result. Both are checked before "confirmed" is set.
    for (const Resultat &tardif : m_pilote.prendreTardifs()) {
        if (tardif.issue != Issue::Ok)
            return echec(a.commande, tardif, champs);
    }
    champs.insert(QStringLiteral("confirmed"), true);
    return reussite(a.commande, champs);
}

int Session::enter(const Appel &a)
{
    // Returns at once when lancer has opened the file; otherwise this opens it before the read.
    if (const int code = ouvrirFichier(a); code != k_succes)
        return code;
    // Drops the file on every way out. Left set, m_fichier would pass for already open and the
    // next command would write to this one's file.
    const auto fin = qScopeGuard([this] { m_fichier.reset(); });
    return recevoir(a, false);
}

int Session::query(const Appel &a)
{
    if (const int code = ouvrirFichier(a); code != k_succes)
        return code;
    const auto fin = qScopeGuard([this] { m_fichier.reset(); });
    // The output and the read are one exchange: nobody comes between them.
    // On a link opened for this command the report just read is the fence:
    // whatever came before it was set aside, and behind it nothing is owed.
    // So no second fence goes out: only the "SRQ?" that confirms the output
    // (no instrument talks before "enter(", its answer can only be the
    // board's), then "enter(" and its reply. The fence a long session writes
    // after an instrument read, against a late second message, would guard
    // only a next command, and a one-shot command has none: it closes the
    // link. A script pays that fence before each command that follows.
    const Echange::Jeton jeton(m_echange);
    // The token above lives until the method returns, so it covers the read in recevoir as well.
    // That read starts only if the output was confirmed.
    const Resultat r =
        m_pilote.outputConfirme(octets(a.arguments.at(0)), octets(a.arguments.at(1)));
    if (!r.ok())
        return echecQuery(a, r, {{QStringLiteral("address"), numero(a.arguments.at(0))}});
    return recevoir(a, true);
}

// query's failure: tells "nobody listened" (the output) from "nobody talked"
// (the enter), in the message and in the JSON line's stage.
QString Session::texteQuery(const Appel &a, const Resultat &r) const
{
    // By the time "enter(" is sent the output has been confirmed, so somebody took the text.
    // messageDe would say that no instrument answered and hide that difference.
    if (r.issue == Issue::Err4 && commandeDe(r, "enter("))
        return QStringLiteral("l'instrument à l'adresse %1 a pris le texte mais n'a rien "
                              "répondu dans le délai de la carte (%2 s)")
            .arg(numero(a.arguments.at(0)))
            .arg(m_etat.delai_ms / 1000);
    return messageDe(r);
}

// Follows the steps of echec, with query's own text and the added "stage".
int Session::echecQuery(const Appel &a, const Resultat &r, QJsonObject champs)
{
    const QString texte = texteQuery(a, r);
    m_sortie.message(texte);
    champs.insert(QStringLiteral("error"), texte);
    champs.insert(QStringLiteral("stage"),
                  commandeDe(r, "output(") ? QStringLiteral("output") : QStringLiteral("enter"));
    const int code = codeDe(r.issue);
    m_sortie.resultat(a.commande, code, champs);
    return code;
}

int Session::status(const Appel &a)
{
    const Resultat r = m_pilote.status(octets(a.arguments.at(0)));
    QJsonObject champs{{QStringLiteral("address"), numero(a.arguments.at(0))}};
    if (!r.ok())
        return echec(a.commande, r, champs);
    const auto octet = lireOctetEtat(r.reponse);
    // The exchange itself succeeded, so echec would have an empty message to show. The raw reply
    // is given instead, with a failure code; relais, srq and srqWho do the same.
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

// numero is called only on a given address; clear and dclear have none.
int Session::sansReponse(const QString &commande, const QString &adresse, const Resultat &r)
{
    QJsonObject champs;
    if (!adresse.isEmpty())
        champs.insert(QStringLiteral("address"), numero(adresse));
    return r.ok() ? reussite(commande, champs) : echec(commande, r, champs);
}

int Session::relais(const Appel &a)
{
    const int numero = a.commande == QLatin1String("rel1") ? 1 : 2;
    // Any argument but "1" counts as 0, so the value has to be checked before this point.
    const Resultat r = m_pilote.relais(numero, a.arguments.at(0) == QLatin1String("1"));
    if (!r.ok())
        return echec(a.commande, r);
    const QJsonObject champs{{QStringLiteral("reply"), versTexte(r.reponse)}};
    if (r.reponse != "0" && r.reponse != "1") {
        m_sortie.message(QStringLiteral("Réponse inattendue : ") + versTexte(r.reponse));
        m_sortie.resultat(a.commande, k_echec, champs);
        return k_echec;
    }
    // The word shown follows the board's reply, not the argument: 1 gives "travail", 0 gives
    // "repos".
    m_sortie.ligne(r.reponse == "1" ? QStringLiteral("travail") : QStringLiteral("repos"));
    return reussite(a.commande, champs);
}

// Serves both settings. The JSON value is read from m_etat after the exchange, not copied from the
// argument: a delai_ms of 12000 gives a "timeout" of 12.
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

// Reads the SRQ line first and scans only if it is "1". On "0" the result has no "addresses"
// field, whereas an empty array means that a scan was made and no requester was found.
int Session::srqWho(const Appel &a)
{
    const QString commande = QStringLiteral("srq");
    Resultat r = m_pilote.srq();
    if (!r.ok())
        return echec(commande, r);
    QJsonObject champs{{QStringLiteral("reply"), versTexte(r.reponse)}};
    if (r.reponse != "0" && r.reponse != "1") {
        m_sortie.message(QStringLiteral("Réponse inattendue : ") + versTexte(r.reponse));
        m_sortie.resultat(commande, k_echec, champs);
        return k_echec;
    }
    m_sortie.ligne(versTexte(r.reponse));
    QJsonArray demandeurs;
    if (r.reponse == "1") {
        bool interrompu = false;
        // r now holds the scan's result; the reply to the first question stays in champs, so a
        // failure from here on still gives it.
        r = balayer(a, &interrompu);
        if (!r.ok())
            return echec(commande, r, champs);
        if (interrompu) {
            m_sortie.resultat(commande, k_interrompu, champs);
            return k_interrompu;
        }
        for (const int n : instruments()) {
            if (!a.adresses.isEmpty() && !a.adresses.contains(n))
                continue;
            // The poll clears the instrument's request: its byte is kept for
            // a status that follows in the same session.
            const Resultat s = m_pilote.status(QByteArray::number(n), true);
            // A lost link stops the polling. An instrument that fails its poll, or whose byte does
            // not carry the request, is passed over without a message.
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
    // The line is read once a second, whatever the board answers or not:
    // each read waits at most until the next is due.
    Interruption interruption;
    QEventLoop boucle;
    interruption.setBoucle(&boucle);
    // Ends the pause between two reads when the link goes; the read that follows then reports the
    // loss.
    QObject::connect(&m_rs232, &LiaisonSerie::liaisonPerdue, &boucle, &QEventLoop::quit);
    QByteArray precedent;
    QElapsedTimer cadence;
    cadence.start();
    for (qint64 tour = 1; !interruption.demandee(); ++tour) {
        // 950 ms at most, which leaves 50 ms before the next read is due.
        const Resultat r = m_pilote.srq(k_periodeSrq_ms - 50);
        if (r.issue == Issue::LiaisonPerdue)
            return echec(commande, r);
        // A signal may have come during the read; its reply is then dropped.
        if (interruption.demandee())
            break;
        // Only changes are shown: replies 0, 0, 1, 1, 0 give three lines. precedent starts empty,
        // so the first reply counts as a change. A failed read leaves it as it is, and the watch
        // goes on.
        if (r.ok() && r.reponse != precedent) {
            precedent = r.reponse;
            const QString heure = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
            m_sortie.ligne(heure + QStringLiteral("  SRQ ") + versTexte(r.reponse));
            reussite(commande, {{QStringLiteral("reply"), versTexte(r.reponse)},
                                {QStringLiteral("time"), heure}});
        }
        // Counted from the start, not from the last read, so delays do not add up. Third round
        // finished at 2400 ms: 3000 - 2400 leaves 600 ms to wait. Finished at 3200 ms: the rest is
        // negative and the next read starts at once.
        const qint64 reste = tour * k_periodeSrq_ms - cadence.elapsed();
        if (reste > 0) {
            QTimer::singleShot(int(reste), &boucle, &QEventLoop::quit);
            boucle.exec();
        }
    }
    // An interruption is the normal end of a watch, hence not k_interrompu.
    return k_succes;
}

int Session::solder(const QString &commande, const QString &ligne)
{
    int pire = k_succes;
    // Asks the board only if something is pending, so a settled link costs no exchange. It must
    // come before the late results are taken, since confirming can bring some in.
    if (m_pilote.enSuspens()) {
        const Resultat r = m_pilote.confirmer();
        if (!r.ok()) {
            m_sortie.message(ligne + QStringLiteral(" : ") + messageDe(r));
            m_sortie.resultat(commande, codeDe(r.issue), {{QStringLiteral("error"), messageDe(r)}});
            pire = codeDe(r.issue);
        }
    }
    for (const Resultat &tardif : m_pilote.prendreTardifs()) {
        QJsonObject champs{{QStringLiteral("error"), messageDe(tardif)},
                           {QStringLiteral("late"), true}};
        if (!tardif.adresse.isEmpty())
            champs.insert(QStringLiteral("address"), rogner(tardif.adresse).toInt());
        m_sortie.message(ligne + QStringLiteral(" : ") + messageDe(tardif));
        m_sortie.resultat(commande, codeDe(tardif.issue), champs);
        // The first failure fixes the code; those after it are reported without changing it.
        if (pire == k_succes)
            pire = codeDe(tardif.issue);
    }
    return pire;
}

// Repeats output, confirmation and read, timing the read alone. The first failure ends the run and
// no figures are given.
int Session::bench(const Appel &a)
{
    const QByteArray adresse = octets(a.arguments.at(0));
    const QByteArray texte = a.arguments.size() > 1 ? octets(a.arguments.at(1)) : "*IDN?";
    QList<double> allers;
    QElapsedTimer total;
    total.start();
    // Each completed pass adds one value to allers; the statistics below need a count of at least
    // 1.
    for (int i = 0; i < a.count; ++i) {
        Resultat r = m_pilote.output(adresse, texte);
        if (r.ok())
            r = m_pilote.confirmer();
        // The output's verdict is settled before the clock starts, so a late refusal is not taken
        // for a slow read.
        for (const Resultat &tardif : m_pilote.prendreTardifs())
            r = tardif;
        if (!r.ok())
            return echec(a.commande, r);
        QElapsedTimer aller;
        aller.start();
        r = m_pilote.enter(adresse);
        if (!r.ok())
            return echec(a.commande, r);
        allers << double(aller.nsecsElapsed()) / 1e6;
    }
    const double secondes = double(total.nsecsElapsed()) / 1e9;
    // rang and last() both rely on ascending order.
    std::sort(allers.begin(), allers.end());
    const auto rang = [&](double q) {
        // Nearest rank, made an index: for 5 values, 0.50 gives ceil(2.5) = 3, so index 2, the
        // middle one. For 10 values, 0.99 gives 10, so index 9, the largest.
        const auto k = static_cast<qsizetype>(std::ceil(q * double(allers.size()))) - 1;
        return allers.at(std::clamp<qsizetype>(k, 0, allers.size() - 1));
    };
    // total spans whole passes, outputs and confirmations included, so this rate is lower than the
    // read times alone suggest.
    const double cadence = double(a.count) / secondes;
    m_sortie.ligne(QStringLiteral("%1 requêtes, %2 par seconde ; aller-retour p50 %3 ms, "
                                  "p99 %4 ms, max %5 ms")
                       .arg(a.count)
                       .arg(cadence, 0, 'f', 1)
                       .arg(rang(0.50), 0, 'f', 2)
                       .arg(rang(0.99), 0, 'f', 2)
                       .arg(allers.last(), 0, 'f', 2));
    return reussite(a.commande, {{QStringLiteral("address"), numero(a.arguments.at(0))},
                                 {QStringLiteral("count"), a.count},
                                 {QStringLiteral("rate"), cadence},
                                 {QStringLiteral("p50_ms"), rang(0.50)},
                                 {QStringLiteral("p99_ms"), rang(0.99)},
                                 {QStringLiteral("max_ms"), allers.last()}});
}
