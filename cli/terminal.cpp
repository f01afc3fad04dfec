// The commands that run a dialogue of many lines: term, an instrument's
// terminal, and script, a file of commands.

#include "cli/outils.h"
#include "cli/session.h"

#include "carte/entree.h"
#include "carte/session.h"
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
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs one turn per typed line: settle what the previous line left, send this one, print its
// reply. A failed line is noted and the session goes on; a lost link ends it at once.
int Session::term(const Appel &a)
{
    const QByteArray adresse = octets(a.arguments.at(0));
    const int n = numero(a.arguments.at(0));
    m_sortie.message(QStringLiteral("term : instrument %1 sur %2 ; un texte fini par « ? » attend "
                                    "sa réponse ; :aide pour les commandes locales, Ctrl-D pour "
                                    "finir")
                         .arg(n)
                         .arg(m_peripherique));
    LecteurLignes lecteur(QString::number(n) + QStringLiteral("> "));
    QString precedente;
    // Lines are counted as read, blank ones included: each result names its own.
    int numero = 0;
    int numeroPrecedent = 0;
    // Exit 0 only when every line got its right answer: a piped session is a script.
    int bilan = k_succes;
    // Keeps the first failure: success, k_usage, success makes the session return k_usage.
    const auto noter = [&bilan](int code) {
        if (bilan == k_succes)
            bilan = code;
    };
    while (const auto ligne = lecteur.lire()) {
        ++numero;
        const QString texte = rogner(*ligne);
        if (texte.isEmpty())
            continue;
        // What the board still owed for the line before is told first, as that line's.
        m_sortie.setLigne(numeroPrecedent);
        // This settlement belongs to the line before, so it must run before precedente and
        // numeroPrecedent move on. On the first line they are still empty and 0.
        if (const int solde = solder(a.commande, QStringLiteral("« %1 »").arg(precedente));
            solde == k_liaisonPerdue)
            return k_liaisonPerdue;
        else
            noter(solde);
        precedente = texte;
        numeroPrecedent = numero;
        m_sortie.setLigne(numero);
        // Leaves by break, not return, so that the settlement after the loop still runs, now under
        // this line's number.
        if (texte == QLatin1String(":quitter"))
            break;
        if (texte == QLatin1String(":aide")) {
            m_sortie.message(QStringLiteral(
                ":lire (enter), :etat (octet d'état), :quitter ; tout autre texte va à "
                "l'instrument, et s'il finit par « ? », sa réponse est lue"));
            continue;
        }
        Resultat r;
        if (texte == QLatin1String(":lire")) {
            r = m_pilote.enter(adresse);
        } else if (texte == QLatin1String(":etat")) {
            r = m_pilote.status(adresse);
            if (r.ok()) {
                // A reply that cannot be read as a status byte falls through to the plain-reply
                // branch below and is printed as text.
                if (const auto octet = lireOctetEtat(r.reponse)) {
                    m_sortie.ligne(octet->ligne());
                    reussite(a.commande, {{QStringLiteral("address"), n},
                                          {QStringLiteral("status"), octet->json()}});
                    continue;
                }
            }
        } else if (const auto refus = refusTexte(texte, adresse)) {
            // Nothing was sent: bad input, as on the command line.
            m_sortie.message(*refus);
            m_sortie.resultat(a.commande, k_usage,
                              {{QStringLiteral("address"), n}, {QStringLiteral("error"), *refus}});
            noter(k_usage);
            continue;
        } else if (texte.endsWith(u'?')) {
            r = m_pilote.query(adresse, versOctets(texte));
        } else {
            r = m_pilote.output(adresse, versOctets(texte));
            // A write that succeeds prints nothing; one that fails goes on to echec below.
            if (r.ok())
                continue;
        }
        if (r.ok()) {
            m_sortie.ligne(versTexte(rogner(r.reponse)));
            reussite(a.commande, {{QStringLiteral("address"), n},
                                  {QStringLiteral("reply"), versTexte(rogner(r.reponse))}});
            continue;
        }
        const int code = echec(a.commande, r, {{QStringLiteral("address"), n}});
        if (code == k_liaisonPerdue)
            return code;
        noter(code);
    }
    // The last line has no successor to settle it, so the loop's settlement is repeated here. The
    // number goes back to 0 before the test, so that it is reset even when the link is lost.
    m_sortie.setLigne(numeroPrecedent);
    const int solde = solder(a.commande, QStringLiteral("« %1 »").arg(precedente));
    m_sortie.setLigne(0);
    if (solde == k_liaisonPerdue)
        return k_liaisonPerdue;
    noter(solde);
    return bilan;
}

// Works in three stages: parse the whole input, connect, then run the calls in file order. An
// unreadable file or a bad line returns k_usage before any connection; after it, the first failing
// code is returned, or k_succes.
int Session::script(const Appel &a)
{
    QFile fichier;
    const bool entree = a.arguments.at(0) == QLatin1String("-");
    const bool ouvert =
        entree ? fichier.open(stdin, QIODevice::ReadOnly)
               : (fichier.setFileName(a.arguments.at(0)), fichier.open(QIODevice::ReadOnly));
    if (!ouvert) {
        m_sortie.message(QStringLiteral("script illisible : %1").arg(a.arguments.at(0)));
        return k_usage;
    }
    // Every line is checked before the first is run: a typing error late in
    // the file must not leave the bench half done.
    QList<std::pair<int, Appel>> appels;
    // A final LF leaves an empty last part ("a\nb\n" splits into three), which is not a line of
    // the script.
    QList<QByteArray> lignes = fichier.readAll().split('\n');
    if (!lignes.isEmpty() && lignes.last().isEmpty())
        lignes.removeLast();
    for (int numero = 1; numero <= lignes.size(); ++numero) {
        QByteArray brute = lignes.at(numero - 1);
        if (brute.endsWith('\r'))
            brute.chop(1);
        // Stateless makes a sequence cut off at the end of the line an error instead of a wait for
        // more bytes. The conversion to texte must come before hasError, which reports on it.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString texte = utf8(brute);
        if (utf8.hasError()) {
            m_sortie.message(QStringLiteral("ligne %1 : pas de l'UTF-8 valide ; un script s'écrit "
                                            "en UTF-8")
                                 .arg(numero));
            return k_usage;
        }
        std::optional<Appel> appel;
        // With no error, appel may still be empty. Such a line is skipped, yet numero counts it,
        // so messages keep the file's own numbering.
        if (const auto erreur = lireLigneDeScript(texte, appel)) {
            m_sortie.message(QStringLiteral("ligne %1 : %2").arg(numero).arg(*erreur));
            return k_usage;
        }
        if (appel)
            appels.append({numero, *appel});
    }
    if (const int code = connecter(); code != k_succes) {
        m_sortie.resultat(QStringLiteral("script"), code, m_refus);
        return code;
    }
    int premier = k_succes;
    int precedente = 0;
    QString commandePrecedente;
    // Records a code and tells whether the script must stop. With keepGoing, success, k_usage,
    // success runs to the end and returns k_usage; without it, the second line ends the run. A
    // lost link or an interruption stops it in both cases.
    const auto compter = [&](int code, int numero, const QString &commande) {
        if (code == k_succes)
            return false;
        m_sortie.message(QStringLiteral("ligne %1 : échec de %2").arg(numero).arg(commande));
        if (premier == k_succes)
            premier = code;
        return !a.keepGoing || code == k_liaisonPerdue || code == k_interrompu;
    };
    // Every result names its line; the board's late word on a line is that
    // line's failure, under its command.
    const auto solderLigne = [&](int numero, const QString &commande) {
        m_sortie.setLigne(numero);
        const int code = solder(commande, QStringLiteral("ligne %1").arg(numero));
        m_sortie.setLigne(0);
        return code;
    };
    for (const auto &[numero, appel] : appels) {
        // The previous line is settled before the next one runs, so its late failure can still
        // stop the script in time. Line numbers start at 1, hence 0 in precedente means that
        // nothing has run yet.
        if (precedente > 0 &&
            compter(solderLigne(precedente, commandePrecedente), precedente, commandePrecedente))
            return premier;
        precedente = numero;
        commandePrecedente = appel.commande;
        m_sortie.setLigne(numero);
        const int code = executer(appel);
        m_sortie.setLigne(0);
        if (compter(code, numero, appel.commande))
            return premier;
    }
    // Nothing is left to stop, so the answer is dropped, but compter still records a late failure
    // in premier.
    if (precedente > 0)
        compter(solderLigne(precedente, commandePrecedente), precedente, commandePrecedente);
    return premier;
}
