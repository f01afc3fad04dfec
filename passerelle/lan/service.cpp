/*
 * Starts the LAN side of the gateway from the command line: raw sockets first, then the web page,
 * then the mDNS announcement. The order matters, because the page is given the ports the sockets
 * really got, and the announcement reads the ports of both. The first error ends the start and its
 * text goes back to the caller. The inventory is created before all of them, since the page takes
 * a pointer to it, and it is scanned again when the board returns.
 */
#include "passerelle/lan/service.h"

#include "passerelle/commun/acces.h"
#include "passerelle/commun/partage.h"
#include "passerelle/lan/inventaire.h"
#include "passerelle/lan/mdns.h"
#include "passerelle/lan/prise.h"
#include "passerelle/lan/web.h"
#include "passerelle/releves/service.h"

#include <QCommandLineParser>
#include <QFile>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cstdio>

namespace {

const QString k_socket = QStringLiteral("socket");
const QString k_web = QStringLiteral("web");
const QString k_ecriture = QStringLiteral("web-ecriture");
const QString k_jeton = QStringLiteral("web-jeton");
const QString k_hote = QStringLiteral("web-hote");
const QString k_mdns = QStringLiteral("mdns");
const QString k_sansBalayage = QStringLiteral("sans-balayage");

// 128 random bits from the system's source, in hexadecimal.
QString nouveauJeton()
{
    quint32 mots[4];
    // Fills 16 bytes, so the token is 32 hexadecimal digits long.
    QRandomGenerator::system()->fillRange(mots);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(mots), sizeof mots).toHex());
}

// For the start-up line of a gateway listening on every address: one that
// others can reach, the loopback address only when there is no other.
QString adresseJoignable()
{
    // The first suitable address in the system's own order wins. Only IPv4 is considered, so a
    // machine with IPv6 alone gets the loopback address in the start-up line.
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal())
            return a.toString();
    }
    return QStringLiteral("127.0.0.1");
}

} // namespace

// Constructor and destructor are defined here because the header only forward-declares the classes
// held by unique_ptr; destroying them needs their full definitions, which this file includes.
ServiceLan::ServiceLan() = default;
ServiceLan::~ServiceLan() = default;

void ServiceLan::declarerOptions(QCommandLineParser &ligne)
{
    ligne.addOptions({
        {k_socket,
         QStringLiteral("Sert l'instrument ADR en SCPI brut sur le port TCP PORT (5025 "
                        "d'ordinaire) : une ligne, un output( ; après une ligne finie par "
                        "« ? », la réponse. Répétable."),
         QStringLiteral("PORT=ADR")},
        {k_web,
         QStringLiteral("Sert la page web de la passerelle et son identification LXI "
                        "(/lxi/identification) sur le port TCP PORT (80 d'ordinaire)."),
         QStringLiteral("PORT")},
        {k_ecriture, QStringLiteral("Permet à la page d'agir sur le bus, avec le jeton affiché au "
                                    "démarrage (ou celui de --web-jeton).")},
        {k_jeton,
         QStringLiteral("Le jeton des actions de la page est la première ligne de FICHIER."),
         QStringLiteral("FICHIER")},
        {k_hote,
         QStringLiteral("Un nom de plus sous lequel la page peut être demandée (en-tête Host) ; "
                        "répétable."),
         QStringLiteral("NOM")},
        {k_mdns, QStringLiteral("Annonce la passerelle en mDNS par le démon Avahi (_lxi._tcp, "
                                "_vxi-11._tcp, _scpi-raw._tcp, _http._tcp ; _hislip._tcp avec "
                                "--hislip).")},
        {k_sansBalayage,
         QStringLiteral(
             "Avec --web, ne balaie pas le bus au démarrage ni au retour de la carte : la page "
             "et l'identification LXI ne listent les instruments qu'après un "
             "balayage demandé par la page.")},
    });
}

std::optional<QString> ServiceLan::demarrer(const QCommandLineParser &ligne, Partage &partage)
{
    m_partage = &partage;
    // The lambda outlives this call, so it copies a pointer to the Partage, which must live as
    // long as the faces do. The holder is looked up at each call, so a lock taken after the start
    // is seen.
    TitulaireVerrou verrou = [p = &partage](int adresse) {
        return p->verrous().titulaire(adresse);
    };
    m_inventaire = std::make_unique<Inventaire>(partage.bus(), verrou);
    // The page and the identification are what need the list.
    m_balayage = ligne.isSet(k_web) && !ligne.isSet(k_sansBalayage);
    if (m_balayage)
        m_inventaire->planifier();
    if (const auto erreur = demarrerPrises(ligne, partage))
        return erreur;
    if (const auto erreur = demarrerWeb(ligne, partage))
        return erreur;
    // Standard output is buffered when it goes to a pipe or a file; without the flush a program
    // waiting for the port and token lines would not see them yet.
    std::fflush(stdout);
    if (ligne.isSet(k_mdns))
        annoncer();
    return std::nullopt;
}

std::optional<QString> ServiceLan::demarrerPrises(const QCommandLineParser &ligne, Partage &partage)
{
    SessionCarte &bus = partage.bus();
    const FiltreAcces &acces = partage.acces();
    // The digit limits keep both conversions from overflowing: at most 99999 and 99 reach the
    // range test below. "5025=9" gives port 5025 and address 9; "5025=31" has the right form but
    // is refused for its address.
    static const QRegularExpression forme(QStringLiteral("^(\\d{1,5})=(\\d{1,2})$"));
    // Captures a reference to the filter held by the Partage, not to a local, so it stays valid
    // after this function returns.
    const auto autorisation = [&acces](const QHostAddress &client) {
        return acces.autorise(client);
    };
    const TitulaireVerrou verrou = [p = &partage](int adresse) {
        return p->verrous().titulaire(adresse);
    };
    // An error in a later value returns at once; the sockets already opened stay in m_prises until
    // this object is destroyed.
    for (const QString &valeur : ligne.values(k_socket)) {
        const auto trouve = forme.match(valeur);
        const uint port = trouve.hasMatch() ? trouve.captured(1).toUInt() : 0;
        const int adresse = trouve.hasMatch() ? trouve.captured(2).toInt() : -1;
        if (!trouve.hasMatch() || port > 65535 || adresse > 30)
            return QStringLiteral("--socket %1 : attendu PORT=ADR, un port de 0 à 65535 et "
                                  "une adresse GPIB de 0 à 30")
                .arg(valeur);
        auto prise = std::make_unique<PriseScpi>(bus, adresse);
        QString erreur;
        if (!prise->ecouter(quint16(port), acces.ecoute(), autorisation, verrou, &erreur,
                            partage.bornes()))
            return QStringLiteral("--socket %1 : %2").arg(valeur, erreur);
        // Prints the port really listened on, which differs from the option when that was 0.
        std::printf("socket %u instrument %d\n", prise->port(), adresse);
        m_prises.push_back(std::move(prise));
    }
    return std::nullopt;
}

std::optional<QString> ServiceLan::demarrerWeb(const QCommandLineParser &ligne, Partage &partage)
{
    SessionCarte &bus = partage.bus();
    const FiltreAcces &acces = partage.acces();
    if (!ligne.isSet(k_web)) {
        // Only these two options are an error without --web. --web-hote and --sans-balayage are
        // accepted there and change nothing.
        if (ligne.isSet(k_ecriture) || ligne.isSet(k_jeton))
            return QStringLiteral("--web-ecriture et --web-jeton vont avec --web PORT");
        return std::nullopt;
    }
    bool ok = false;
    const uint port = ligne.value(k_web).toUInt(&ok);
    // ok is false for an empty, negative or non-numeric value; a number such as 70000 converts
    // well and is caught by the second test.
    if (!ok || port > 65535)
        return QStringLiteral("--web : attendu un port de 0 à 65535");
    ReglagesWeb reglages;
    reglages.ecriture = ligne.isSet(k_ecriture);
    reglages.hotes = ligne.values(k_hote);
    // Reads the live sockets rather than the options, so a port asked as 0 appears with its real
    // number. This is why demarrerPrises() runs first.
    for (const auto &prise : m_prises)
        reglages.prises.append({prise->port(), prise->adresse()});
    // HiSLIP, when the gateway serves it, for the VISA strings: the port it
    // listens on, started before this face.
    reglages.hislip = partage.portFace(QStringLiteral("hislip"));
    // A token file is read and checked even when writing is not allowed. With neither a file nor
    // --web-ecriture the token stays empty, and the page's token check then accepts none.
    const bool jetonFichier = ligne.isSet(k_jeton);
    if (jetonFichier) {
        QFile fichier(ligne.value(k_jeton));
        if (!fichier.open(QIODevice::ReadOnly | QIODevice::Text))
            return QStringLiteral("--web-jeton : %1 illisible (%2)")
                .arg(fichier.fileName(), fichier.errorString());
        // Trimming removes the line end and surrounding spaces, so a first line holding only
        // blanks counts as empty and stops the start.
        reglages.jeton = QString::fromUtf8(fichier.readLine()).trimmed();
        if (reglages.jeton.isEmpty())
            return QStringLiteral("--web-jeton : la première ligne de %1 est vide")
                .arg(fichier.fileName());
    } else if (reglages.ecriture) {
        reglages.jeton = nouveauJeton();
    }
    // The settings are passed as a copy: the token is still needed below for the start-up lines.
    m_web = std::make_unique<FaceWeb>(bus, acces, &partage, m_inventaire.get(), reglages);
    m_web->setReleves(m_releves ? m_releves->releves() : nullptr);
    if (const auto erreur = m_web->ecouter(quint16(port)))
        return QStringLiteral("--web : %1").arg(*erreur);
    const QHostAddress ecoute = acces.ecoute();
    const QString hote = ecoute == QHostAddress::AnyIPv4 || ecoute == QHostAddress::Any ||
                                 ecoute == QHostAddress::AnyIPv6
                             ? adresseJoignable()
                         : ecoute.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + ecoute.toString() + QLatin1Char(']')
                             : ecoute.toString();
    std::printf("web http://%s:%u/\n", qPrintable(hote), m_web->port());
    // Only a token generated here is printed; one read from a file is already known to whoever
    // wrote it.
    if (reglages.ecriture && !jetonFichier)
        std::printf("web jeton %s\n", qPrintable(reglages.jeton));
    return std::nullopt;
}

void ServiceLan::carteRevenue()
{
    // Both tests are needed: before demarrer() the inventory is still null while m_balayage is
    // already true.
    if (m_inventaire && m_balayage)
        m_inventaire->planifier();
}

void ServiceLan::annoncer()
{
    AnnonceMdns::Services services;
    if (m_partage)
        services.identite = m_partage->identite();
    // Port 0 stands for a face that is not running.
    services.web = m_web ? m_web->port() : 0;
    services.hislip = m_partage ? m_partage->portFace(QStringLiteral("hislip")) : 0;
    for (const auto &prise : m_prises)
        services.prises.append(prise->port());
    m_mdns = std::make_unique<AnnonceMdns>();
    // A failed announcement is written to the error output and dropped, and the sockets and the
    // page go on serving.
    if (const auto erreur = m_mdns->demarrer(services)) {
        std::fprintf(stderr, "testcarte-passerelle: %s\n", qPrintable(*erreur));
        m_mdns.reset();
    }
}
