/*
 * Turns the link's verdicts on serial ports into text for the commands. verdictsPorts runs the
 * discovery on a link and state of its own, apart from any session, and names each result through
 * cleVerdict; verdictRefus words a single refused opening without trying the port again.
 */
#include "cli/ports.h"

#include "link/decouverte.h"
#include "link/diagnostic.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "link/verdict.h"

QString cleVerdict(Verdict::Sorte sorte)
{
    using S = Verdict::Sorte;
    switch (sorte) {
    case S::Absent:
        return QStringLiteral("absent");
    case S::AccesRefuse:
        return QStringLiteral("acces_refuse");
    case S::Occupe:
        return QStringLiteral("occupe");
    case S::Silencieux:
        return QStringLiteral("silencieux");
    case S::AutreReponse:
        return QStringLiteral("autre_reponse");
    case S::RapportCoupe:
        return QStringLiteral("rapport_coupe");
    case S::Trouve:
        return QStringLiteral("trouve");
    case S::OuvertureRefusee:
        return QStringLiteral("ouverture_refusee");
    case S::PasUnPortSerie:
        return QStringLiteral("pas_un_port_serie");
    case S::EnvoiRefuse:
        return QStringLiteral("envoi_refuse");
    // Shares the return below with values outside the enumeration. Without a default case, a
    // compiler's switch warning can point out a kind added later.
    case S::NonEssaye:
        break;
    }
    return QStringLiteral("non_essaye");
}

QList<VerdictPort> verdictsPorts(QList<int> *absents)
{
    EtatCarte etat;
    LiaisonSerie essai(etat);
    QList<VerdictPort> resultats;
    for (const Verdict &v : examinerPorts(essai)) {
        // No device path means the name leads nowhere: number 7 goes into `absents` and gives no
        // row.
        if (v.peripherique.isEmpty()) {
            if (absents)
                absents->append(v.numero);
            continue;
        }
        resultats.append({QStringLiteral("COM%1").arg(v.numero), v.peripherique,
                          cleVerdict(v.sorte), v.explication});
    }
    return resultats;
}

QString verdictRefus(const QString &peripherique, const QString &erreur)
{
    Recensement recensement;
    return verdictOuverture(0, peripherique, erreur, recensement).explication;
}
