/*
 * Turns what happened when a COM port was tried into a verdict: a kind, and a French sentence for
 * the operator that often ends with a remedy. A failed opening goes through verdictOuverture(), a
 * failed trial through verdictEssai(), a board found through verdictTrouve(), and devices beyond
 * the last port searched through verdictsAuDela(). In the first two the tests run in a set order
 * and the first match decides, so moving one changes the diagnosis. The caller's Recensement tells
 * which programs hold a device. details() joins the verdicts into one text.
 */
#include "link/verdict.h"

#include "link/adaptateur.h"
#include "link/journal.h"
#include "link/ports.h"
#include "link/protocole.h"

#include <cerrno>
#include <cmath>

namespace {

// How much of an answer that is no report the operator sees.
constexpr qsizetype k_octetsMontres = 40;

// A session takes its groups at login, so the command alone changes nothing until the user logs in
// again.
const QString k_remedeDialout =
    QStringLiteral("sudo usermod -aG dialout $USER, puis se reconnecter");

// The two programs named here are background services with no window to close, so they get a
// command or a udev rule; any other name gets a plain "quitter".
QString remedeDe(const QString &programme)
{
    if (programme == u"ModemManager")
        return QStringLiteral("sudo systemctl stop ModemManager, ou une règle udev qui lui fait "
                              "laisser la carte (voir le README)");
    if (programme == u"brltty")
        return QStringLiteral("sudo apt remove brltty, ou une règle udev qui lui fait laisser "
                              "la carte (voir le README)");
    return QStringLiteral("quitter ") + programme;
}

QString nommer(const QList<Occupant> &occupants)
{
    QStringList noms;
    for (const Occupant &o : occupants)
        noms << QStringLiteral("%1 (pid %2)")
                    .arg(o.nom.isEmpty() ? QStringLiteral("?") : o.nom)
                    .arg(o.pid);
    return noms.join(QStringLiteral(", "));
}

QString remedes(const QList<Occupant> &occupants)
{
    QStringList liste;
    for (const Occupant &o : occupants) {
        const QString remede = remedeDe(o.nom.isEmpty() ? QStringLiteral("ce programme") : o.nom);
        // Several processes of one program, or several without a name, call for the same remedy,
        // which is then given once.
        if (!liste.contains(remede))
            liste << remede;
    }
    return QStringLiteral("Remède : ") + liste.join(QStringLiteral(" ; "));
}

// Separates three states: the group is active in this session, it is granted to the account but
// not yet to the session, or it is not granted at all. The session is tested first, and each state
// leads to a different remedy below.
QString expliquerAcces(const Acces &a)
{
    QString texte = QStringLiteral("accès refusé : groupe %1, mode %2, ").arg(a.groupe, a.mode);
    if (a.membreSession)
        texte += QStringLiteral("vous êtes membre du groupe %1").arg(a.groupe);
    else if (a.membreCompte)
        texte += QStringLiteral("vous êtes membre du groupe %1, mais pas encore cette session")
                     .arg(a.groupe);
    else
        texte += QStringLiteral("vous n'êtes pas membre du groupe %1").arg(a.groupe);
    if (!a.groupeAutorise) {
        // Joining the group is not enough: the mode has to let the group in.
        return texte +
               QStringLiteral(" ; ce mode ne l'ouvre qu'à son propriétaire, %1. Remède : une "
                              "règle udev MODE=\"0660\", GROUP=\"dialout\" (voir le README), "
                              "puis %2")
                   .arg(a.proprietaire, k_remedeDialout);
    }
    // The mode lets the group in and the session has it, so no change of group would help: the
    // text stops at the facts.
    if (a.membreSession)
        return texte;
    if (a.membreCompte)
        return texte + QStringLiteral(". Remède : se déconnecter, puis se reconnecter");
    // For another group, such as uucp, the command has to name that group, since joining dialout
    // would not open the device.
    const QString remede =
        a.groupe == u"dialout"
            ? k_remedeDialout
            : QStringLiteral("sudo usermod -aG %1 $USER, puis se reconnecter").arg(a.groupe);
    return texte + QStringLiteral(". Remède : ") + remede;
}

// The open failed with the system's "busy", or the serial port library's
// own lock file stood in the way.
bool ditOccupe(const QString &erreur)
{
    // The error comes only as text, and qt_error_string() may give it translated, so the English
    // wording is accepted too. The lock message is searched for inside the text, not compared
    // whole.
    return erreur == qt_error_string(EBUSY) || erreur == u"Device or resource busy" ||
           erreur.contains(u"locking the device");
}

// The open failed because the device does not take the serial settings, or
// because the path is a directory.
bool pasUnPortSerie(const QString &erreur)
{
    return erreur == qt_error_string(ENOTTY) || erreur == u"Inappropriate ioctl for device" ||
           erreur == qt_error_string(EISDIR) || erreur == u"Is a directory";
}

// Names the holders when there are any. With an empty list the device is still reported as busy,
// and the programs returned by accapareurs() are offered as suspects, not as proven holders.
QString expliquerOccupe(const QList<Occupant> &occupants, Recensement &recensement)
{
    if (!occupants.isEmpty())
        return QStringLiteral("occupé par %1. %2").arg(nommer(occupants), remedes(occupants));
    QString texte =
        QStringLiteral("occupé par un autre programme, que le système ne montre pas à cet "
                       "utilisateur");
    const QList<Occupant> connus = recensement.accapareurs();
    if (connus.isEmpty())
        return texte + QStringLiteral(". Remède : quitter le programme qui s'en sert");
    return texte + QStringLiteral(" ; %1 en service et prend volontiers les ports série. %2")
                       .arg(nommer(connus) + (connus.size() > 1 ? QStringLiteral(" sont")
                                                                : QStringLiteral(" est")),
                            remedes(connus));
}

QString expliquerReponse(const QByteArray &copie)
{
    if (copie.isEmpty())
        return QStringLiteral("rien reçu en 100 ms");
    // The count is that of the whole answer, even when the excerpt after it is limited by
    // k_octetsMontres.
    return QStringLiteral("%1 octets, pas un rapport de configuration : %2")
        .arg(copie.size())
        .arg(QString::fromLatin1(journal::echapper(copie, k_octetsMontres)));
}

// One decimal and a decimal comma, for the French text: 12.34 gives "12,3".
QString millisecondes(double ms)
{
    return QString::number(ms, 'f', 1).replace(u'.', u',');
}

// A report that began within the pause but whose pieces come too far apart:
// the gap to set by hand, which lets the search wait for the rest.
QString expliquerCoupe(const Recu &recu)
{
    // Either a gap between pieces or the silence after the last one may have cut the report, so
    // the larger counts. With gaps up to 12.3 ms and a final silence of 40.6 ms, the advice is
    // 40.6 plus the margin, rounded up so that it never falls below the need, and at most 1000.
    const double ecart = std::max(recu.ecartMax_ms, recu.silenceFin_ms);
    const int conseil = std::min(1000, static_cast<int>(std::ceil(ecart + k_margeAjustement_ms)));
    const QString remede =
        QStringLiteral(". Remède : TESTCARTE_ECART_MS=%1 (voir le README)").arg(conseil);
    // A single piece has no gap to quote, so the text gives the silence that followed it.
    if (recu.morceaux < 2) {
        return QStringLiteral("rapport commencé, puis plus rien pendant %1 ms : pont USB-série "
                              "lent")
                   .arg(millisecondes(recu.silenceFin_ms)) +
               remede;
    }
    return QStringLiteral("rapport coupé en %1 morceaux (écart jusqu'à %2 ms) : pont USB-série "
                          "lent")
               .arg(recu.morceaux)
               .arg(millisecondes(recu.ecartMax_ms)) +
           remede;
}

// Nothing within the pause, bytes after it: a board slow to start its
// report, which the search waits for only with a gap the operator imposes
// longer than that start.
QString expliquerTardif(const Recu &recu)
{
    // The wait to cover here is the delay from the command to the first late bytes, not a gap
    // between pieces; margin, rounding and cap are as in expliquerCoupe().
    const int conseil =
        std::min(1000, static_cast<int>(std::ceil(recu.apres_ms + k_margeAjustement_ms)));
    // verdictEssai() makes the same test to choose the kind of verdict; the two must agree, or the
    // sentence would contradict the kind.
    const QString quoi = protocole::partieDeRapport(recu.apres)
                             ? QStringLiteral("un rapport commencé : carte lente à répondre")
                             : expliquerReponse(recu.apres);
    return QStringLiteral("silencieux pendant la pause de 100 ms, puis des octets à %1 ms de "
                          "« config », %2. Remède : TESTCARTE_ECART_MS=%3 (voir le README)")
        .arg(millisecondes(recu.apres_ms), quoi)
        .arg(conseil);
}

// Leaves the last field empty; the branches that find the device busy set the occupants on the
// result themselves.
Verdict faire(int n, const QString &peripherique, Verdict::Sorte sorte, QString explication)
{
    return Verdict{n, peripherique, sorte, std::move(explication), {}};
}

} // namespace

QString listeDesAbsents(const QList<int> &numeros)
{
    if (numeros.isEmpty())
        return QStringLiteral("Absents : aucun");
    QStringList plages;
    for (qsizetype i = 0; i < numeros.size();) {
        // Extends j to the end of the run of consecutive numbers that starts at i, then goes on
        // after it. 3, 4, 5, 8 gives "COM3 à COM5, COM8". The numbers must come in ascending order
        // for runs to be found.
        qsizetype j = i;
        while (j + 1 < numeros.size() && numeros[j + 1] == numeros[j] + 1)
            ++j;
        plages << (j == i ? QStringLiteral("COM%1").arg(numeros[i])
                          : QStringLiteral("COM%1 à COM%2").arg(numeros[i]).arg(numeros[j]));
        i = j + 1;
    }
    return QStringLiteral("Absents : ") + plages.join(QStringLiteral(", "));
}

QString texteVerdict(const Verdict &verdict)
{
    QString texte = QStringLiteral("COM%1").arg(verdict.numero);
    if (!verdict.peripherique.isEmpty())
        texte += QStringLiteral(" (%1)").arg(verdict.peripherique);
    return texte + QStringLiteral(" : ") + verdict.explication;
}

// Keeps the verdicts in the order given, one line each, except the absent ones, which are reduced
// to their numbers. The line of absent ports closes the text even when there are none.
QString details(const QList<Verdict> &verdicts)
{
    QStringList lignes;
    QList<int> absents;
    for (const Verdict &v : verdicts) {
        if (v.sorte == Verdict::Sorte::Absent)
            absents << v.numero;
        else
            lignes << texteVerdict(v);
    }
    lignes << listeDesAbsents(absents);
    return lignes.join(u'\n');
}

Verdict verdictOuverture(int n, const QString &peripherique, const QString &erreur,
                         Recensement &recensement)
{
    using S = Verdict::Sorte;
    // Tested before access and error text: a path that does not exist has no group, mode or holder
    // to explain.
    if (!existe(peripherique))
        return faire(n, peripherique, S::Absent, QStringLiteral("absent"));
    if (const Acces acces = lireAcces(peripherique); acces.refuse)
        return faire(n, peripherique, S::AccesRefuse, expliquerAcces(acces));
    // The open's own error first: a device that is no serial port is open
    // in many programs (/dev/null), none of which keeps it from us.
    if (pasUnPortSerie(erreur)) {
        return faire(n, peripherique, S::PasUnPortSerie,
                     QStringLiteral("pas un port série (%1). Remède : corriger TESTCARTE_PORTS")
                         .arg(erreur));
    }
    if (ditOccupe(erreur)) {
        // The holders are looked up only once the error says busy. An empty list still gives the
        // kind Occupe, with the wording for holders that cannot be seen.
        const QList<Occupant> occupants = recensement.occupants(peripherique);
        Verdict v = faire(n, peripherique, S::Occupe, expliquerOccupe(occupants, recensement));
        v.occupants = occupants;
        return v;
    }
    // No known cause matched, so the operator gets the error text as it stands.
    return faire(n, peripherique, S::OuvertureRefusee,
                 QStringLiteral("ouverture refusée : ") + erreur);
}

Verdict verdictEssai(int n, const QString &peripherique, const std::optional<Recu> &recu,
                     const QString &erreur, Recensement &recensement)
{
    using S = Verdict::Sorte;
    // No value means that the command could not be written; this is the only case that uses the
    // error text. An empty reply is a value and is handled further down.
    if (!recu) {
        return faire(n, peripherique, S::EnvoiRefuse,
                     QStringLiteral("envoi refusé, « config » n'a pas pu être écrit : ") + erreur);
    }
    const QByteArray *copie = &recu->octets;
    // Another program that has the device open too may well have taken the reply.
    if (const QList<Occupant> occupants = recensement.occupants(peripherique);
        !occupants.isEmpty()) {
        Verdict v =
            faire(n, peripherique, S::Occupe,
                  QStringLiteral("occupé, aussi ouvert par %1, qui a pu prendre la "
                                 "réponse ; %2. %3")
                      .arg(nommer(occupants), expliquerReponse(*copie), remedes(occupants)));
        v.occupants = occupants;
        return v;
    }
    // Nothing came within the pause but bytes came after it. This has to precede the plain silence
    // below, which would otherwise hide the late bytes and the advice drawn from them.
    if (copie->isEmpty() && !recu->apres.isEmpty())
        return faire(n, peripherique,
                     protocole::partieDeRapport(recu->apres) ? S::RapportCoupe : S::Silencieux,
                     expliquerTardif(*recu));
    if (copie->isEmpty())
        return faire(n, peripherique, S::Silencieux,
                     QStringLiteral("silencieux, aucune réponse en 100 ms"));
    // The start of a report points to a slow link, and other bytes to a different device or state,
    // so only this case advises a longer gap.
    if (protocole::partieDeRapport(*copie))
        return faire(n, peripherique, S::RapportCoupe, expliquerCoupe(*recu));
    return faire(n, peripherique, S::AutreReponse,
                 QStringLiteral("autre réponse, ") + expliquerReponse(*copie));
}

Verdict verdictTrouve(int n, const QString &peripherique, bool echo)
{
    return faire(n, peripherique, Verdict::Sorte::Trouve,
                 echo ? QStringLiteral("carte trouvée, qui renvoie l'écho de ses commandes : "
                                       "ses échos sont écartés des réponses")
                      : QStringLiteral("carte trouvée"));
}

// Covers entries that the search does not reach: with 22 devices, COM21 and COM22. Those that do
// not exist are left out instead of being reported absent, and a list of 20 or fewer gives no
// verdict.
QList<Verdict> verdictsAuDela(const QStringList &liste)
{
    QList<Verdict> verdicts;
    for (int n = k_dernierPort + 1; n <= liste.size(); ++n) {
        const QString peripherique = peripheriqueDuPort(n, liste);
        if (existe(peripherique)) {
            verdicts << faire(
                n, peripherique, Verdict::Sorte::NonEssaye,
                QStringLiteral("non essayé, la recherche s'arrête à COM%1").arg(k_dernierPort));
        }
    }
    return verdicts;
}
