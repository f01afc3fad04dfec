/*
 * Sorts each line from the board by shape, sorts each command by the answers it allows, then sets
 * the two against each other. forme() and de() feed charger(), which also compares stream
 * positions to tell an answer from a line that came too early. No state is kept between calls.
 */
#include "carte/contrat.h"

#include "link/protocole.h"

namespace contrat {

namespace {

bool bruit(QByteArrayView ligne)
{
    for (const char c : ligne) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u >= 0x7F)
            return true;
    }
    return false;
}

bool octet(QByteArrayView ligne)
{
    // One or two digits after the "$": "$4F" passes, "$" and "$041" do not. The size test also
    // guards at(0) against an empty line.
    if (ligne.size() < 2 || ligne.size() > 3 || ligne.at(0) != '$')
        return false;
    for (const char c : ligne.sliced(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

bool ligneDeRapport(QByteArrayView ligne, const QList<QByteArray> &lignesRapport)
{
    const QByteArray l = ligne.trimmed().toByteArray();
    return !l.isEmpty() && (protocole::partieDeRapport(l) || lignesRapport.contains(l));
}

Forme forme(QByteArrayView ligne, const QList<QByteArray> &lignesRapport)
{
    const QByteArrayView l = ligne.trimmed();
    // The order of tests matters: noise goes first, and a known report line wins over the shapes
    // below. An empty line falls through to Texte.
    if (bruit(l))
        return Forme::Bruit;
    if (ligneDeRapport(l, lignesRapport))
        return Forme::Rapport;
    if (l == "0" || l == "1")
        return Forme::Etat;
    if (l == protocole::k_err4)
        return Forme::Err4;
    if (l == protocole::k_err5)
        return Forme::Err5;
    if (l == protocole::k_err6)
        return Forme::Err6;
    if (octet(l))
        return Forme::Octet;
    return Forme::Texte;
}

Contrat de(QByteArrayView commande)
{
    const QByteArrayView c = commande.trimmed();
    Contrat r;
    if (c.startsWith("output(") || c.startsWith("status(") || c.startsWith("local(") ||
        c.startsWith("reset(")) {
        r = {Genre::Muette, true, true, true};
    } else if (c == "clear" || c == "dclear") {
        // No instrument is named here, so charger() takes an "Err4" as an acknowledgement.
        r = {Genre::Muette, false, true, true};
    } else if (c.startsWith("enter(")) {
        r = {Genre::Instrument, true, false, false};
    } else if (c == "SRQ?" || c.startsWith("rel1(") || c.startsWith("rel2(")) {
        r = {Genre::Etat, false, false, false};
    } else if (c.startsWith("timeout(") || c.startsWith("controller(")) {
        r = {Genre::Reglage, false, false, false};
    } else if (c == "config") {
        r = {Genre::Rapport, false, false, false};
    }
    return r;
}

Verdict charger(const Contrat &contrat, Forme forme, qint64 positionLigne, qint64 positionEcriture)
{
    // With the command written at 120, a line starting at 120 is after it, one at 119 before.
    const bool apres = positionLigne >= positionEcriture;
    // Tested before the position, so an early report line gives Redemarre, not Avant.
    if (forme == Forme::Rapport)
        return contrat.genre == Genre::Rapport && apres ? Verdict::Reponse : Verdict::Redemarre;
    if (forme == Forme::Bruit)
        return Verdict::Etrangere;
    if (!apres)
        return Verdict::Avant;
    switch (contrat.genre) {
    case Genre::Muette:
        if (forme == Forme::Err4)
            return contrat.nommeInstrument ? Verdict::Err4 : Verdict::Accuse;
        return Verdict::Accuse;
    case Genre::Instrument:
        return forme == Forme::Err4 ? Verdict::Err4 : Verdict::Reponse;
    case Genre::Etat:
        return forme == Forme::Etat ? Verdict::Reponse : Verdict::Etrangere;
    case Genre::Reglage:
        // Reponse does not mean success: "Err5" and "Err6" land here too, so the caller must look
        // at the text.
        return forme == Forme::Err4 ? Verdict::Etrangere : Verdict::Reponse;
    case Genre::Rapport:
    case Genre::Inconnue:
        break;
    }
    return Verdict::Etrangere;
}

} // namespace contrat
