#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The LXI identification document (GET /lxi/identification): who the
// gateway is, how to reach it and the instruments behind it.
namespace identification {

// The namespace of the document's elements.
inline constexpr char k_espace[] = "http://www.lxistandard.org/InstrumentIdentification/1.0";
// The LXI version the documents name.
inline constexpr char k_versionLxi[] = "1.5";

// One network interface as the document lists it.
struct Reseau
{
    QString nom;      // "eth0"; "lo" for the loopback interface
    QString hote;     // the name the client used to reach the gateway
    QString adresse;  // IPv4, dotted
    QString masque;   // IPv4, dotted
    QString mac;      // "00:11:22:33:44:55"
    QString routeur;  // the default gateway, dotted; "0.0.0.0" when none
    QStringList visa; // the VISA resource strings that reach the gateway by it
};

struct Document
{
    // From the gateway's answer to *IDN?: manufacturer, model, serial
    // number, firmware revision.
    QString fabricant, modele, serie, micrologiciel;
    QString presentation; // the maker's description of the product
    QString description;  // the user's description
    QString accueil;      // the web page's URL
    QString url;          // this document's URL
    Reseau reseau;
    // The base URLs of the instruments behind a gateway: each with
    // /lxi/identification appended serves that instrument's document.
    QStringList appareils;
};

// A host as it goes into a URL or a VISA string: an IPv6 address in
// brackets. Never blocks.
QString pourUrl(const QString &hote);

// Splits an *IDN? answer into the four fields of Document; missing fields
// stay empty, commas past the third go to the firmware field. Never blocks.
void lireIdn(const QByteArray &idn, Document &document);

// The document as UTF-8 XML, every text escaped. Never blocks.
QByteArray xml(const Document &document);

// The interface whose address is `adresse` (dotted IPv4), with its mask, MAC
// and the default route; the first interface up that is not the loopback
// one when no interface holds it. Never blocks beyond reading /proc.
Reseau reseauPour(const QString &adresse);

} // namespace identification
