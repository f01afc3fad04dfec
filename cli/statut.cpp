/*
 * Turns the board's status reply into a value, then into the text line or the JSON object given to
 * the user. lireOctetEtat fills the fields together, and the two output methods format what it
 * stored.
 */
#include "cli/statut.h"

#include "carte/tools.h"
#include "link/texte.h"

#include <QJsonArray>

QString OctetEtat::ligne() const
{
    QString texte = QString::fromLatin1(rogner(hex + "h     (" + bits + "b)"));
    if (!noms.isEmpty())
        texte += u' ' + noms.join(u' ');
    return texte;
}

QJsonObject OctetEtat::json() const
{
    return {{QStringLiteral("hex"), QString::fromLatin1(hex)},
            {QStringLiteral("bits"), QString::fromLatin1(bits)},
            {QStringLiteral("names"), QJsonArray::fromStringList(noms)},
            {QStringLiteral("value"), valeur}};
}

std::optional<OctetEtat> lireOctetEtat(const QByteArray &reponse)
{
    if (!reponse.startsWith('$') || reponse.size() < 2)
        return std::nullopt;
    OctetEtat octet;
    octet.hex = reponse.mid(1);
    bool ok = false;
    octet.valeur = octet.hex.toInt(&ok, 16);
    // "$141" parses as 0x141, which is 321, and is refused: a status byte stops at 255.
    if (!ok || octet.valeur < 0 || octet.valeur > 0xFF)
        return std::nullopt;
    octet.bits = hex_vers_bin(octet.hex);
    const std::pair<int, const char *> bits[] = {{0x40, "RQS/MSS"}, {0x20, "ESB"}, {0x10, "MAV"}};
    for (const auto &[masque, nom] : bits) {
        // "$41" matches 0x40 alone, so it lists RQS/MSS and nothing else.
        if (octet.valeur & masque)
            octet.noms << QString::fromLatin1(nom);
    }
    return octet;
}
