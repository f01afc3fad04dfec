// The web face's documents: the LXI identification of the gateway and of
// each instrument behind it, and the state the page shows.

#include "passerelle/lan/web.h"

#include "carte/session.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "passerelle/commun/partage.h"
#include "passerelle/lan/identification.h"
#include "passerelle/lan/inventaire.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QNetworkInterface>

namespace {

// Builds what the web face says about the gateway and the instruments behind it: two XML
// identification documents and one JSON state. The host the client asked for runs through nearly
// all of it, so links and VISA names use that host rather than a fixed one. The list of
// instruments and their *IDN? answers come from the inventory when there is one, else the list
// comes from the board's bus state and the answers are empty. The gateway's own identity comes
// from the shared Partage. The methods are const and read these sources afresh at each call.
constexpr quint16 k_portHislip = 4880;

// The gateway's document and page without what depends on the host asked.
identification::Document passerelle(const Partage *p, bool hislip)
{
    identification::Document d;
    identification::lireIdn(p ? p->identite() : QByteArray(), d);
    d.presentation = hislip
                         ? QStringLiteral("Passerelle VXI-11, HiSLIP et SCPI brut vers le bus GPIB")
                         : QStringLiteral("Passerelle VXI-11 et SCPI brut vers le bus GPIB");
    d.description =
        QStringLiteral("Passerelle GPIB testcarte sur %1").arg(QHostInfo::localHostName());
    return d;
}

// The host's addresses, but the loopback ones.
QStringList adressesIp()
{
    QStringList adresses;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        // Link-local addresses (169.254.x.x, fe80::) are left out too, being of use only on their
        // own network segment.
        if (!a.isLoopback() && !a.isLinkLocal())
            adresses << a.toString();
    }
    return adresses;
}

} // namespace

QString FaceWeb::base(const QString &hote) const
{
    // No trailing slash: callers append their own path. `m_port` starts at 0, so these URLs are
    // meaningful only once the face is listening.
    return QStringLiteral("http://%1:%2").arg(identification::pourUrl(hote)).arg(m_port);
}

QStringList FaceWeb::visa(const QString &hote) const
{
    const QString h = identification::pourUrl(hote);
    QStringList chaines{QStringLiteral("TCPIP::%1::inst0::INSTR").arg(h),
                        QStringLiteral("TCPIP::%1::gpib0::INSTR").arg(h)};
    // The port is written only when it differs from 4880: with `hislip` at 5000 the name ends in
    // `hislip0,5000::INSTR`, with 4880 in `hislip0::INSTR`. At 0 HiSLIP is not served and no name
    // is given.
    if (m_reglages.hislip != 0)
        chaines
            << (m_reglages.hislip == k_portHislip
                    ? QStringLiteral("TCPIP::%1::hislip0::INSTR").arg(h)
                    : QStringLiteral("TCPIP::%1::hislip0,%2::INSTR").arg(h).arg(m_reglages.hislip));
    // Every raw socket is listed for the gateway, whichever instrument it leads to;
    // visaInstrument() keeps only those of one instrument.
    for (const auto &[port, adresse] : m_reglages.prises)
        chaines << QStringLiteral("TCPIP::%1::%2::SOCKET").arg(h).arg(port);
    return chaines;
}

QStringList FaceWeb::visaInstrument(const QString &hote, int adresse) const
{
    const QString h = identification::pourUrl(hote);
    // The GPIB address follows the interface name: instrument 7 gives `gpib0,7`. In the HiSLIP
    // names below it becomes part of the sub-address instead: `hislip7`, or `hislip7,5000` on port
    // 5000.
    QStringList chaines{QStringLiteral("TCPIP::%1::gpib0,%2::INSTR").arg(h).arg(adresse)};
    if (m_reglages.hislip != 0)
        chaines << (m_reglages.hislip == k_portHislip
                        ? QStringLiteral("TCPIP::%1::hislip%2::INSTR").arg(h).arg(adresse)
                        : QStringLiteral("TCPIP::%1::hislip%2,%3::INSTR")
                              .arg(h)
                              .arg(adresse)
                              .arg(m_reglages.hislip));
    for (const auto &[port, a] : m_reglages.prises) {
        // Several ports may lead to the same instrument, each adding a name; an instrument without
        // a raw socket gets none here.
        if (a == adresse)
            chaines << QStringLiteral("TCPIP::%1::%2::SOCKET").arg(h).arg(port);
    }
    return chaines;
}

QList<int> FaceWeb::instruments() const
{
    // The inventory's list is final even when empty: the bus state is consulted only when there is
    // no inventory.
    if (m_inventaire)
        return m_inventaire->instruments();
    QList<int> adresses;
    const EtatCarte &etat = m_bus.etat();
    for (int a = 0; a < EtatCarte::k_adresses; ++a) {
        // The board's own address is skipped, or the gateway would list itself as an instrument.
        if (etat.present(a) && a != etat.adr_carte)
            adresses << a;
    }
    return adresses;
}

QByteArray FaceWeb::idn(int adresse) const
{
    return m_inventaire ? m_inventaire->idn(adresse) : QByteArray();
}

QByteArray FaceWeb::identification(const QString &hote) const
{
    identification::Document d = passerelle(m_partage, m_reglages.hislip != 0);
    d.accueil = base(hote) + QLatin1Char('/');
    d.url = base(hote) + QStringLiteral("/lxi/identification");
    d.reseau = identification::reseauPour(hote);
    d.reseau.hote = QHostAddress(hote).isNull() ? hote : QHostInfo::localHostName();
    d.reseau.visa = visa(hote);
    // One URL per instrument, such as `/gpib/7` under the gateway's base, ties this document to
    // those of identificationInstrument().
    for (const int a : instruments())
        d.appareils << base(hote) + QStringLiteral("/gpib/%1").arg(a);
    return identification::xml(d);
}

QByteArray FaceWeb::identificationInstrument(const QString &hote, int adresse) const
{
    identification::Document d;
    // Without an inventory the answer is empty; the document is still built, with its address,
    // URLs and VISA names.
    identification::lireIdn(idn(adresse), d);
    d.presentation =
        QStringLiteral("Instrument GPIB à l'adresse %1, derrière une passerelle testcarte")
            .arg(adresse);
    d.description = QStringLiteral("Instrument %1 du bus GPIB de la passerelle %2")
                        .arg(adresse)
                        .arg(QHostInfo::localHostName());
    const QString racine = base(hote) + QStringLiteral("/gpib/%1").arg(adresse);
    d.accueil = racine + QLatin1Char('/');
    d.url = racine + QStringLiteral("/lxi/identification");
    d.reseau = identification::reseauPour(hote);
    d.reseau.hote = QHostAddress(hote).isNull() ? hote : QHostInfo::localHostName();
    d.reseau.visa = visaInstrument(hote, adresse);
    return identification::xml(d);
}

QJsonObject FaceWeb::etat(const QString &hote) const
{
    QJsonObject o;
    const identification::Document d = passerelle(m_partage, m_reglages.hislip != 0);
    // The raw identity goes out beside the fields parsed from it below.
    o[QStringLiteral("idn")] = QString::fromUtf8(m_partage ? m_partage->identite() : QByteArray());
    o[QStringLiteral("fabricant")] = d.fabricant;
    o[QStringLiteral("modele")] = d.modele;
    o[QStringLiteral("serie")] = d.serie;
    o[QStringLiteral("version")] = d.micrologiciel;
    o[QStringLiteral("presentation")] = d.presentation;
    o[QStringLiteral("description")] = d.description;
    o[QStringLiteral("lxi")] = QString::fromLatin1(identification::k_versionLxi);
    const identification::Reseau reseau = identification::reseauPour(hote);
    o[QStringLiteral("hote")] = QHostInfo::localHostName();
    o[QStringLiteral("mac")] = reseau.mac;
    o[QStringLiteral("ip")] = QJsonArray::fromStringList(adressesIp());
    o[QStringLiteral("identification")] = base(hote) + QStringLiteral("/lxi/identification");
    const EtatCarte &carte = m_bus.etat();
    QJsonObject c;
    c[QStringLiteral("port")] = m_bus.liaison().nomPeripherique();
    c[QStringLiteral("adresse")] = carte.adr_carte;
    c[QStringLiteral("delai_ms")] = double(carte.delai_ms);
    // Without a Partage to ask, the board is reported as present.
    c[QStringLiteral("presente")] = m_partage ? m_partage->cartePresente() : true;
    o[QStringLiteral("carte")] = c;
    o[QStringLiteral("visa")] = QJsonArray::fromStringList(visa(hote));
    QJsonArray liste;
    for (const int a : instruments()) {
        identification::Document i;
        identification::lireIdn(idn(a), i);
        // The `identification` path must match the one identificationInstrument() gives as its own
        // URL.
        liste.append(QJsonObject{
            {QStringLiteral("adresse"), a},
            {QStringLiteral("idn"), QString::fromUtf8(idn(a))},
            {QStringLiteral("fabricant"), i.fabricant},
            {QStringLiteral("modele"), i.modele},
            {QStringLiteral("serie"), i.serie},
            {QStringLiteral("version"), i.micrologiciel},
            {QStringLiteral("visa"), QJsonArray::fromStringList(visaInstrument(hote, a))},
            {QStringLiteral("identification"),
             base(hote) + QStringLiteral("/gpib/%1/lxi/identification").arg(a)}});
    }
    o[QStringLiteral("instruments")] = liste;
    // Without an inventory the `balayage` key is absent, whereas `liens` is always there, as an
    // empty array when there is no Partage. A reader of the state must handle both forms.
    if (m_inventaire)
        o[QStringLiteral("balayage")] =
            QJsonObject{{QStringLiteral("en_cours"), m_inventaire->balayageEnCours()},
                        {QStringLiteral("adresse"), m_inventaire->adresseSondee()}};
    QJsonArray liens;
    if (m_partage) {
        for (const LienOuvert &l : m_partage->liensOuverts())
            liens.append(QJsonObject{{QStringLiteral("lien"), l.lid},
                                     {QStringLiteral("client"), l.client},
                                     {QStringLiteral("nom"), l.nom},
                                     {QStringLiteral("verrou"), l.verrou}});
    }
    o[QStringLiteral("liens")] = liens;
    // Only the write flag goes out. The token in the same settings must stay out of this object,
    // since GET /etat serves it.
    o[QStringLiteral("ecriture")] = m_reglages.ecriture;
    return o;
}
