#include "link/protocole.h"

#include "link/texte.h"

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

bool ligneComplete(const QByteArray &octets, const QByteArray &etiquette)
{
    const qsizetype debut = octets.indexOf(etiquette);
    return debut >= 0 && octets.indexOf('\n', debut + etiquette.size()) >= 0;
}

} // namespace

bool rapportEntier(const QByteArray &octets)
{
    return ligneComplete(octets, k_etiquetteAdresse) && ligneComplete(octets, k_etiquetteTimeout);
}

qsizetype debutRapport(const QByteArray &octets)
{
    for (qsizetype debut = 0; debut < octets.size();) {
        const qsizetype fin = octets.indexOf('\n', debut);
        const qsizetype bout = fin < 0 ? octets.size() : fin + 1;
        if (partieDeRapport(octets.mid(debut, bout - debut)))
            return debut;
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
