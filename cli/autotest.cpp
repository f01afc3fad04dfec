// The board's self-test: seven steps, each with what it saw.

#include "cli/session.h"
#include "cli/statut.h"
#include "link/texte.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QXmlStreamWriter>

namespace {

// The longest the steps after the board's search take in all, in seconds:
// a scan of 29 empty addresses at the board's 1 s time-out, and room for a
// board that answers in pieces behind a bridge.
constexpr int k_dureeEtapes_s = 150;

// Session::test fills this struct by position, so the order of the fields matters. A skipped step
// keeps ok false and is told apart from a failed one by sautee alone.
struct Etape
{
    QString nom;
    bool ok = false;
    QString vu;
    double secondes = 0;
    bool sautee = false; // never ran: the board was not found or the link went
};

// What a step returns: passed or not, what it saw, and whether the link went.
struct Constat
{
    // Session::test and the helpers build a Constat by position too: passed, seen, link lost.
    bool ok = false;
    QString vu;
    // Once true, every later step is skipped, while a plain failure lets the next ones run.
    bool perdue = false;
};

// Always a failed step, whatever r holds. Only LiaisonPerdue also stops the steps that follow.
Constat constatDe(const Resultat &r, const QString &vu)
{
    return {false, vu, r.issue == Issue::LiaisonPerdue};
}

// Gives the text shown for one exchange with the board, used for good replies and failures alike.
QString vuDe(const Resultat &r)
{
    switch (r.issue) {
    case Issue::Ok:
        return versTexte(r.reponse);
    case Issue::SansReponse:
        return QStringLiteral("pas de réponse");
    case Issue::LiaisonPerdue:
        return QStringLiteral("liaison perdue (%1)").arg(r.erreur);
    // The other failures show the bytes that did arrive, since a cut or odd reply tells more than
    // a fixed message.
    default:
        return versTexte(r.reponse);
    }
}

// The file must already be open for writing. The steps are gone through twice because the totals
// are attributes of the testsuite element, which is written before the first testcase.
bool ecrireJUnit(QFile &fichier, const QList<Etape> &etapes)
{
    double total = 0;
    qsizetype echecs = 0;
    qsizetype sautees = 0;
    for (const Etape &e : etapes) {
        total += e.secondes;
        // Skipped steps are not failures. With no board found, the search fails and the other six
        // are skipped: tests 7, failures 1, skipped 6.
        echecs += e.ok || e.sautee ? 0 : 1;
        sautees += e.sautee ? 1 : 0;
    }
    QXmlStreamWriter xml(&fichier);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("testsuites"));
    xml.writeStartElement(QStringLiteral("testsuite"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("testcarte"));
    xml.writeAttribute(QStringLiteral("tests"), QString::number(etapes.size()));
    xml.writeAttribute(QStringLiteral("failures"), QString::number(echecs));
    xml.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("skipped"), QString::number(sautees));
    xml.writeAttribute(QStringLiteral("time"), QString::number(total, 'f', 3));
    for (const Etape &e : etapes) {
        xml.writeStartElement(QStringLiteral("testcase"));
        xml.writeAttribute(QStringLiteral("classname"), QStringLiteral("testcarte.carte"));
        xml.writeAttribute(QStringLiteral("name"), e.nom);
        xml.writeAttribute(QStringLiteral("time"), QString::number(e.secondes, 'f', 3));
        if (e.sautee) {
            xml.writeStartElement(QStringLiteral("skipped"));
            xml.writeAttribute(QStringLiteral("message"), e.vu);
            xml.writeEndElement();
        } else if (!e.ok) {
            xml.writeStartElement(QStringLiteral("failure"));
            xml.writeAttribute(QStringLiteral("message"), e.vu);
            xml.writeCharacters(e.vu);
            xml.writeEndElement();
        } else {
            xml.writeTextElement(QStringLiteral("system-out"), e.vu);
        }
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    // QFile buffers its writes, so a full disk may show only at the flush; error() also catches a
    // write that failed earlier.
    return fichier.flush() && fichier.error() == QFile::NoError;
}

} // namespace

// Runs the steps in order through the local etape, then writes the JUnit file if one was asked
// for, and the JSON result. The return value is the command's exit code.
int Session::test(const QString &junit)
{
    // The report's file is opened before anything goes to the board: a path
    // that cannot be written stops the test with nothing sent.
    QFile rapport(junit);
    // With no --junit the file is never opened. Truncate empties an older report at once, so a run
    // cut short cannot leave last time's results behind.
    if (!junit.isEmpty() && !rapport.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString texte =
            QStringLiteral("Impossible d'écrire %1 : %2").arg(junit, rapport.errorString());
        m_sortie.message(texte);
        m_sortie.resultat(QStringLiteral("test"), k_usage, {{QStringLiteral("error"), texte}});
        return k_usage;
    }
    QList<Etape> etapes;
    bool perdue = false;
    // Starts true so that the first step, the search, can run; that step then sets the real value.
    bool trouvee = true;
    // Runs one step, or marks it as skipped, and prints its line at once so that the user can
    // follow a slow test. The step's lambda is called before etape returns, so it may capture
    // locals by reference.
    const auto etape = [&](const QString &nom, const std::function<Constat()> &faire) {
        Etape e{nom, false, {}, 0, false};
        if (perdue || !trouvee) {
            e.vu = QStringLiteral("non exécutée");
            e.sautee = true;
        } else {
            QElapsedTimer chrono;
            chrono.start();
            const Constat c = faire();
            e.ok = c.ok;
            e.vu = c.vu;
            // A plain assignment is enough: this branch is reached only while perdue is still
            // false.
            perdue = c.perdue;
            e.secondes = double(chrono.nsecsElapsed()) / 1e9;
        }
        // The step is not in the list yet, hence size() + 1. The texts go in through a single arg
        // call, so a "%1" inside a board's reply is shown as it is and not replaced.
        m_sortie.ligne(QStringLiteral("%1. %2 : %3 — %4")
                           .arg(etapes.size() + 1)
                           .arg(nom,
                                e.sautee ? QStringLiteral("SAUTÉE")
                                : e.ok   ? QStringLiteral("OK")
                                         : QStringLiteral("ÉCHEC"),
                                e.vu));
        etapes << e;
    };

    // connecter also fills m_rapport, which the next step and the scan step read, so this step
    // must come first. Any code but k_succes counts as no board and skips the rest.
    etape(QStringLiteral("recherche de la carte"), [&]() -> Constat {
        trouvee = connecter() == k_succes;
        return {trouvee, trouvee ? m_peripherique : QStringLiteral("aucune carte"), false};
    });
    // Whatever the board does, the steps after the search end within a
    // bound: past it, every wait ends at once and the steps left fail.
    m_pilote.setEcheance(QDeadlineTimer(qint64(k_dureeEtapes_s) * 1000, Qt::PreciseTimer));
    // Sends nothing: it checks the report read by connecter. The address must be 0 to 30 and the
    // time-out 1 to 60 s, so an address of 31 or a time-out of 0 fails. Each optional is tested
    // before it is read.
    etape(QStringLiteral("champs du rapport"), [&]() -> Constat {
        const ChampsRapport c = PiloteCarte::lireRapport(m_rapport);
        const auto adresse = texteVersEntier(c.adresse);
        const auto secondes = texteVersEntier(c.timeout);
        const bool ok = adresse && *adresse >= 0 && *adresse <= 30 && secondes && *secondes >= 1 &&
                        *secondes <= 60;
        return {ok,
                QStringLiteral("adresse « %1 », délai « %2 » s")
                    .arg(versTexte(c.adresse), versTexte(c.timeout)),
                false};
    });
    // Each relay must answer "1" at work, then "0" at rest, seen as "rel1 : 1 puis 0". A wrong
    // answer fails the step without ending it, so the command to go back to rest is still sent;
    // only a lost link returns early.
    etape(QStringLiteral("relais au travail puis au repos"), [&]() -> Constat {
        QStringList vu;
        bool ok = true;
        for (const int numero : {1, 2}) {
            QStringList lus;
            for (const bool travail : {true, false}) {
                const Resultat r = m_pilote.relais(numero, travail);
                if (r.issue == Issue::LiaisonPerdue)
                    return constatDe(r, vuDe(r));
                ok = ok && r.ok() && r.reponse == (travail ? "1" : "0");
                lus << vuDe(r);
            }
            vu << QStringLiteral("rel%1 : %2").arg(numero).arg(lus.join(QStringLiteral(" puis ")));
        }
        return {ok, vu.join(QStringLiteral(" ; ")), false};
    });
    etape(QStringLiteral("IFC et DCL"), [&]() -> Constat {
        // The braced list is built before the loop starts, so dclear is sent even when clear has
        // failed. The first failure is the one shown.
        for (const Resultat &r : {m_pilote.clear(), m_pilote.dclear()}) {
            if (!r.ok())
                return constatDe(r, vuDe(r));
        }
        return {true, QStringLiteral("clear et dclear écrits"), false};
    });
    etape(QStringLiteral("ligne SRQ"), [&]() -> Constat {
        const Resultat r = m_pilote.srq();
        if (r.issue == Issue::LiaisonPerdue)
            return constatDe(r, vuDe(r));
        // Either level passes, as an instrument may be asking for service; only another reply
        // fails.
        return {r.ok() && (r.reponse == "0" || r.reponse == "1"), vuDe(r), false};
    });
    // Passes when the time-out is the same after the scan as before it. The addresses found are
    // only shown, so an empty bus passes.
    etape(QStringLiteral("balayage du bus"), [&]() -> Constat {
        // Comes from the report read at connection, before any scan of this test. Both values are
        // compared as the board wrote them, with no conversion.
        const QByteArray avant = PiloteCarte::lireRapport(m_rapport).timeout;
        Resultat r = m_pilote.balayage();
        if (!r.ok())
            return constatDe(r, vuDe(r));
        QStringList adresses;
        for (int n = 0; n < EtatCarte::k_adresses; ++n) {
            if (m_etat.present(n))
                adresses << QString::number(n);
        }
        // The board's own report says whether the time-out came back.
        r = m_pilote.config();
        if (!r.ok())
            return constatDe(r, vuDe(r));
        const QByteArray apres = PiloteCarte::lireRapport(r.reponse).timeout;
        return {apres == avant,
                QStringLiteral("adresses %1 ; délai %2 s, %3 s avant")
                    .arg(adresses.join(u' '), versTexte(apres), versTexte(avant)),
                false};
    });
    // Asks each instrument for its status byte. An unreadable reply fails the step but the others
    // are still asked; with no instrument the loop does not run and the step passes.
    etape(QStringLiteral("octet d'état des instruments"), [&]() -> Constat {
        QStringList vu;
        bool ok = true;
        for (const int n : instruments()) {
            const Resultat r = m_pilote.status(QByteArray::number(n));
            if (r.issue == Issue::LiaisonPerdue)
                return constatDe(r, vuDe(r));
            // A failed exchange gives no byte, and the line then shows what vuDe makes of the
            // failure.
            const auto octet = r.ok() ? lireOctetEtat(r.reponse) : std::nullopt;
            ok = ok && octet.has_value();
            vu << QStringLiteral("%1 : %2").arg(n).arg(octet ? octet->ligne() : vuDe(r));
        }
        return {ok,
                vu.isEmpty() ? QStringLiteral("aucun instrument") : vu.join(QStringLiteral(" ; ")),
                false};
    });

    QJsonArray json;
    bool tous = true;
    for (const Etape &e : etapes) {
        // A skipped step has ok false, so it also keeps the test from succeeding.
        tous = tous && e.ok;
        json.append(QJsonObject{{QStringLiteral("name"), e.nom},
                                {QStringLiteral("ok"), e.ok},
                                {QStringLiteral("skipped"), e.sautee},
                                {QStringLiteral("seen"), e.vu},
                                {QStringLiteral("time"), e.secondes}});
    }
    // A missing board or a lost link replaces the plain failure code. The two flags are never both
    // set, since without a board the steps that could lose the link are skipped.
    int code = tous ? k_succes : k_echec;
    if (!trouvee)
        code = k_pasDeCarte;
    if (perdue)
        code = k_liaisonPerdue;
    // Written for failed and skipped steps too. If writing fails, a success becomes k_echec, but a
    // code that already names a problem is kept.
    if (!junit.isEmpty() && !ecrireJUnit(rapport, etapes)) {
        m_sortie.message(QStringLiteral("Impossible d'écrire %1").arg(junit));
        code = code == k_succes ? k_echec : code;
    }
    // Comes last because the report's writing can still change the code.
    m_sortie.resultat(QStringLiteral("test"), code, {{QStringLiteral("steps"), json}});
    return code;
}
