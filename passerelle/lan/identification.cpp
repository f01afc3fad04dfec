/*
 * Produces the LXI identification document and gathers part of what goes into it. lireIdn() fills
 * the identity fields from an identification reply, reseauPour() describes one IPv4 interface of
 * the host with its router, and xml() writes a filled Document out in the schema's order. The
 * functions share no state: the caller carries the data from one to the next. Missing network data
 * is replaced by neutral values, so that the network elements are never left out.
 */
#include "passerelle/lan/identification.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QXmlStreamWriter>
#include <QtEndian>

namespace identification {

namespace {

// The default route's gateway, from the kernel's routing table.
QString routeurParDefaut()
{
    QFile table(QStringLiteral("/proc/net/route"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("0.0.0.0");
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> champs = table.readLine().simplified().split(' ');
        // The columns are interface, destination, gateway: an all-zero destination marks a default
        // route. The first such line with a readable gateway wins.
        if (champs.size() < 3 || champs[1] != "00000000")
            continue;
        bool ok = false;
        const quint32 brut =
            champs[2].toUInt(&ok, 16); // the network-order word as the host reads it
        if (ok)
            return QHostAddress(qFromBigEndian(brut)).toString();
    }
    return QStringLiteral("0.0.0.0");
}

} // namespace

QString pourUrl(const QString &hote)
{
    // A colon is taken as the sign of an IPv6 address, whose brackets keep it apart from a port:
    // "::1" becomes "[::1]", names and IPv4 addresses pass unchanged. The host must come without a
    // port or brackets, or it would be wrapped as well.
    return hote.contains(QLatin1Char(':')) ? QLatin1Char('[') + hote + QLatin1Char(']') : hote;
}

void lireIdn(const QByteArray &idn, Document &document)
{
    const QString texte = QString::fromUtf8(idn.trimmed());
    const QStringList champs = texte.split(QLatin1Char(','));
    // value() gives an empty string for a field that is not there, so a short or empty reply
    // leaves blanks instead of reading past the list.
    document.fabricant = champs.value(0).trimmed();
    document.modele = champs.value(1).trimmed();
    document.serie = champs.value(2).trimmed();
    // Everything after the third comma belongs to the revision: "A,B,C,1.0,2.1" gives "1.0,2.1".
    document.micrologiciel = champs.mid(3).join(QLatin1Char(',')).trimmed();
}

QByteArray xml(const Document &d)
{
    QByteArray sortie;
    QXmlStreamWriter x(&sortie);
    x.setAutoFormatting(true);
    x.writeStartDocument();
    // Both namespaces are declared before the root element is opened, so that the declarations
    // land on it; the attributes written with the xsi URI then take that prefix.
    x.writeDefaultNamespace(QString::fromLatin1(k_espace));
    const QString xsi = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
    x.writeNamespace(xsi, QStringLiteral("xsi"));
    x.writeStartElement(QString::fromLatin1(k_espace), QStringLiteral("LXIDevice"));
    x.writeAttribute(xsi, QStringLiteral("schemaLocation"),
                     QString::fromLatin1(k_espace) + QLatin1Char(' ') +
                         QString::fromLatin1(k_espace) + QStringLiteral("/LXIIdentification.xsd"));
    // The order is the schema's: a sequence.
    x.writeTextElement(QStringLiteral("Manufacturer"), d.fabricant);
    x.writeTextElement(QStringLiteral("Model"), d.modele);
    x.writeTextElement(QStringLiteral("SerialNumber"), d.serie);
    x.writeTextElement(QStringLiteral("FirmwareRevision"), d.micrologiciel);
    // Left out when empty, unlike the fields around it, which are written even when blank.
    if (!d.presentation.isEmpty())
        x.writeTextElement(QStringLiteral("ManufacturerDescription"), d.presentation);
    x.writeTextElement(QStringLiteral("HomepageURL"), d.accueil);
    // The instruments behind the gateway, in the base sequence, before the
    // user's description; left out before the first scan has found any.
    if (!d.appareils.isEmpty()) {
        x.writeStartElement(QStringLiteral("ConnectedDevices"));
        for (const QString &appareil : d.appareils)
            x.writeTextElement(QStringLiteral("DeviceURI"), appareil);
        x.writeEndElement();
    }
    x.writeTextElement(QStringLiteral("UserDescription"), d.description);
    x.writeTextElement(QStringLiteral("IdentificationURL"), d.url);

    x.writeStartElement(QStringLiteral("Interface"));
    // The attributes must all come before the first child element: the writer can add them only
    // while the start tag is still open.
    x.writeAttribute(xsi, QStringLiteral("type"), QStringLiteral("NetworkInformation"));
    x.writeAttribute(QStringLiteral("InterfaceType"), QStringLiteral("LXI"));
    x.writeAttribute(QStringLiteral("IPType"), QStringLiteral("IPv4"));
    x.writeAttribute(QStringLiteral("InterfaceName"), d.reseau.nom);
    for (const QString &visa : d.reseau.visa)
        x.writeTextElement(QStringLiteral("InstrumentAddressString"), visa);
    x.writeTextElement(QStringLiteral("Hostname"), d.reseau.hote);
    x.writeTextElement(QStringLiteral("IPAddress"), d.reseau.adresse);
    x.writeTextElement(QStringLiteral("SubnetMask"), d.reseau.masque);
    x.writeTextElement(QStringLiteral("MACAddress"), d.reseau.mac);
    x.writeTextElement(QStringLiteral("Gateway"), d.reseau.routeur);
    // The gateway does not configure the interface: the system does.
    x.writeTextElement(QStringLiteral("DHCPEnabled"), QStringLiteral("false"));
    x.writeTextElement(QStringLiteral("AutoIPEnabled"), QStringLiteral("false"));
    x.writeEndElement();

    x.writeTextElement(QStringLiteral("LXIVersion"), QString::fromLatin1(k_versionLxi));
    x.writeEndElement();
    x.writeEndDocument();
    return sortie;
}

// An interface bearing exactly the given address wins; failing that, the first IPv4 entry of an
// interface that is up and not loopback. A text that is not an IP address, such as a host name,
// leaves only the second way.
Reseau reseauPour(const QString &adresse)
{
    Reseau reseau;
    const QHostAddress cherchee(adresse);
    QNetworkInterface choisie;
    QNetworkAddressEntry entree;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &e : i.addressEntries()) {
            if (e.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const bool exacte = !cherchee.isNull() && e.ip().isEqual(cherchee);
            const bool repli = !choisie.isValid() && i.flags().testFlag(QNetworkInterface::IsUp) &&
                               !i.flags().testFlag(QNetworkInterface::IsLoopBack);
            if (exacte || repli) {
                choisie = i;
                entree = e;
            }
            if (exacte)
                break;
        }
        // The inner break leaves only the address loop. This test ends the outer one on an exact
        // match, while a fallback lets the search go on.
        if (choisie.isValid() && !cherchee.isNull() && entree.ip().isEqual(cherchee))
            break;
    }
    reseau.nom = choisie.isValid() ? choisie.name() : QStringLiteral("lo");
    reseau.adresse = choisie.isValid() ? entree.ip().toString() : QStringLiteral("127.0.0.1");
    reseau.masque = choisie.isValid() ? entree.netmask().toString() : QStringLiteral("255.0.0.0");
    // Has its own condition because a valid interface, a tunnel for instance, may have no hardware
    // address.
    reseau.mac = choisie.isValid() && !choisie.hardwareAddress().isEmpty()
                     ? choisie.hardwareAddress()
                     : QStringLiteral("00:00:00:00:00:00");
    // Read from the routing table, independently of the interface chosen above.
    reseau.routeur = routeurParDefaut();
    return reseau;
}

} // namespace identification
