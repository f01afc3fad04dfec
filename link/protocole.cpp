#include "link/protocole.h"

#include "link/texte.h"

#include <algorithm>

namespace protocole {

QByteArray avecTerminateur(const QByteArray &texte)
{
    return texte + k_terminateur;
}

QByteArray config()
{
    return avecTerminateur("config");
}
QByteArray timeout(const QByteArray &secondes)
{
    return avecTerminateur("timeout(" + secondes + ')');
}
QByteArray controller(const QByteArray &adresse)
{
    return avecTerminateur("controller(" + adresse + ')');
}
QByteArray output(const QByteArray &adresse, const QByteArray &texte)
{
    return avecTerminateur("output(" + adresse + ",\"" + texte + "\")");
}
QByteArray enter(const QByteArray &adresse)
{
    return avecTerminateur("enter(" + adresse + ')');
}
QByteArray status(const QByteArray &adresse)
{
    return avecTerminateur("status(" + adresse + ')');
}
QByteArray local(const QByteArray &adresse)
{
    return "local(" + adresse + ')';
}
QByteArray reset(const QByteArray &adresse)
{
    return "reset(" + adresse + ')';
}
QByteArray clear()
{
    return avecTerminateur("clear");
}
QByteArray dclear()
{
    return avecTerminateur("dclear");
}
QByteArray relais(int numero, bool travail)
{
    return avecTerminateur("rel" + QByteArray::number(numero) + '(' + (travail ? '1' : '0') + ')');
}
QByteArray srq()
{
    return avecTerminateur("SRQ?");
}

QByteArray lireChamp(const QByteArray &rapport, const QByteArray &etiquette)
{
    // Position counted from 1, 0 when absent; the field starts 35 further on.
    const qsizetype position = rapport.indexOf(etiquette) + 1;
    const qsizetype debut = position + 34;
    if (debut >= rapport.size())
        return {};
    return rogner(rapport.mid(debut, 2));
}

bool partieDeRapport(const QByteArray &octets)
{
    return octets.contains(":.....") || octets.contains("Interface GPIB");
}

namespace {

// The first CR or LF from `depuis`: boards end lines with CR LF, LF CR, or
// one of them alone. -1 when none.
qsizetype finLigne(const QByteArray &octets, qsizetype depuis)
{
    for (qsizetype i = std::max<qsizetype>(0, depuis); i < octets.size(); ++i) {
        if (octets.at(i) == '\n' || octets.at(i) == '\r')
            return i;
    }
    return -1;
}

bool ligneComplete(const QByteArray &octets, const QByteArray &etiquette)
{
    const qsizetype debut = octets.indexOf(etiquette);
    return debut >= 0 && finLigne(octets, debut + etiquette.size()) >= 0;
}

// A title a board may put before its report's address line: words of text,
// not a reply the board or an instrument gives.
bool titre(QByteArrayView ligne)
{
    ligne = ligne.trimmed();
    if (ligne.size() < 4 || ligne.contains(',') || ligne.contains('=') || ligne.startsWith("Err") ||
        ligne == QByteArrayView("config"))
        return false;
    const char c = ligne.at(0);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        return false;
    for (const char o : ligne) {
        const auto u = static_cast<unsigned char>(o);
        if (u < 0x20 || u >= 0x7F)
            return false;
    }
    return true;
}

} // namespace

bool rapportEntier(const QByteArray &octets)
{
    return ligneComplete(octets, k_etiquetteAdresse) && ligneComplete(octets, k_etiquetteTimeout);
}

qsizetype debutRapport(const QByteArray &octets)
{
    qsizetype precedente = -1; // where the line before began, when it may be a title
    for (qsizetype debut = 0; debut < octets.size();) {
        const qsizetype fin = finLigne(octets, debut);
        const qsizetype bout = fin < 0 ? octets.size() : fin + 1;
        const QByteArray ligne = octets.mid(debut, bout - debut);
        if (partieDeRapport(ligne))
            return precedente >= 0 ? precedente : debut;
        if (!ligne.trimmed().isEmpty())
            precedente = titre(ligne) ? debut : -1;
        debut = bout;
    }
    return 0;
}

bool rapportUtilisable(const QByteArray &octets)
{
    if (!ligneComplete(octets, k_etiquetteAdresse))
        return false;
    if (octets.contains(k_etiquetteTimeout.left(8)) && !ligneComplete(octets, k_etiquetteTimeout))
        return false;
    return octets.endsWith('\n') || octets.endsWith('\r');
}

bool rapportAcheve(const QByteArray &octets)
{
    return rapportEntier(octets) && ligneComplete(octets, k_etiquetteSrq);
}

bool titreDeRapport(QByteArrayView ligne)
{
    return titre(ligne);
}

bool reponseCoupee(const QByteArray &octets)
{
    if (octets.isEmpty())
        return false;
    if (!octets.endsWith('\n') && !octets.endsWith('\r'))
        return true;
    // The SRQ line ends the report: a part of it that lacks it stops short.
    return partieDeRapport(octets) && !ligneComplete(octets, k_etiquetteSrq);
}

} // namespace protocole
