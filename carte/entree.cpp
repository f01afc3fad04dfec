#include "carte/entree.h"

#include "carte/pilote.h"
#include "link/protocole.h"

QString nomOctet(unsigned char octet)
{
    switch (octet) {
    case 0:
        return QStringLiteral("NUL");
    case '\r':
        return QStringLiteral("CR");
    case '\n':
        return QStringLiteral("LF");
    default:
        return QStringLiteral("0x") + QString::number(octet, 16).toUpper().rightJustified(2, u'0');
    }
}

std::optional<QString> refusSortie(const QByteArray &adresse, QByteArrayView texte)
{
    for (qsizetype i = 0; i < texte.size(); ++i) {
        const auto c = static_cast<unsigned char>(texte[i]);
        if (c == 0 || c == '\r' || c == '\n')
            return QStringLiteral("octet %1 en position %2, que la carte ne peut pas transmettre")
                .arg(nomOctet(c))
                .arg(i + 1);
    }
    const qsizetype taille = protocole::output(adresse, texte.toByteArray()).size();
    if (taille > PiloteCarte::k_commandeMax)
        return QStringLiteral("texte de %1 octets, trop long : la carte prend au plus %2 octets "
                              "par commande, soit %3 octets de texte ici")
            .arg(texte.size())
            .arg(PiloteCarte::k_commandeMax)
            .arg(texte.size() - (taille - PiloteCarte::k_commandeMax));
    return std::nullopt;
}
