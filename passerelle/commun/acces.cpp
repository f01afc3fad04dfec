/*
 * Turns the configured listening address and client networks into values, checks clients against
 * them and opens the listener. lire() fills the address and the list of address and prefix length
 * pairs that autorise() and description() then use, so it has to run before them. ouvrirEcoute()
 * takes its address from the caller and applies no filter itself.
 */
#include "passerelle/commun/acces.h"

#include <QTcpServer>

#include <bit>

namespace {

// "255.255.255.0" → 24; nothing for a mask with holes.
std::optional<int> longueurDuMasque(const QHostAddress &masque)
{
    const quint32 bits = masque.toIPv4Address();
    const quint32 inverse = ~bits;
    if ((inverse & (inverse + 1)) != 0)
        return std::nullopt;
    return std::popcount(bits);
}

} // namespace

std::optional<QString> FiltreAcces::lire(const QString &ecoute, const QStringList &reseaux)
{
    if (ecoute == QLatin1String("*"))
        m_ecoute = QHostAddress(QHostAddress::AnyIPv4);
    else if (!ecoute.isEmpty() && !m_ecoute.setAddress(ecoute))
        return QStringLiteral("adresse d'écoute illisible : %1").arg(ecoute);
    // A second call replaces the networks instead of adding to them.
    m_reseaux.clear();
    for (const QString &texte : reseaux) {
        auto reseau = QHostAddress::parseSubnet(texte);
        const qsizetype barre = texte.indexOf(u'/');
        // A negative length is how parseSubnet() reports text it could not read.
        if (reseau.second < 0 && barre > 0) {
            // ADDRESS/MASK in dotted form.
            const QHostAddress adresse(texte.left(barre));
            const QHostAddress masque(texte.mid(barre + 1));
            const auto longueur = masque.protocol() == QHostAddress::IPv4Protocol
                                      ? longueurDuMasque(masque)
                                      : std::nullopt;
            if (adresse.protocol() == QHostAddress::IPv4Protocol && longueur)
                reseau = {adresse, *longueur};
        }
        if (reseau.second < 0)
            return QStringLiteral("réseau illisible : %1 (attendu RÉSEAU/MASQUE)").arg(texte);
        m_reseaux.append(reseau);
    }
    return std::nullopt;
}

bool FiltreAcces::autorise(const QHostAddress &client) const
{
    if (m_reseaux.isEmpty())
        return true;
    // An IPv4 client reaching an IPv6 socket shows as ::ffff:a.b.c.d.
    bool ipv4 = false;
    const quint32 v4 = client.toIPv4Address(&ipv4);
    const QHostAddress adresse = ipv4 ? QHostAddress(v4) : client;
    for (const auto &reseau : m_reseaux) {
        if (adresse.isInSubnet(reseau))
            return true;
    }
    return false;
}

QString FiltreAcces::description() const
{
    QStringList textes;
    for (const auto &[adresse, longueur] : m_reseaux)
        textes << adresse.toString() + u'/' + QString::number(longueur);
    return textes.isEmpty() ? QStringLiteral("tous") : textes.join(QStringLiteral(", "));
}

QTcpServer *ouvrirEcoute(QObject *parent, quint16 port, const QHostAddress &adresse,
                         QString *erreur)
{
    auto *serveur = new QTcpServer(parent);
    if (serveur->listen(adresse, port))
        return serveur;
    // The reason is read from the server, so this comes before its deletion.
    if (erreur)
        *erreur = QStringLiteral("écoute sur %1 port %2 impossible : %3")
                      .arg(adresse.toString())
                      .arg(port)
                      .arg(serveur->errorString());
    delete serveur;
    return nullptr;
}
