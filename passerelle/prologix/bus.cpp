#include "passerelle/prologix/bus.h"

#include "link/echange.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

namespace {

QByteArray numero(int adresse)
{
    return QByteArray::number(adresse);
}

QString nomOctet(unsigned char c)
{
    switch (c) {
    case 0:
        return QStringLiteral("NUL");
    case '\r':
        return QStringLiteral("CR");
    case '\n':
        return QStringLiteral("LF");
    default:
        return QStringLiteral("0x") + QString::number(c, 16).toUpper().rightJustified(2, u'0');
    }
}

} // namespace

BusCarte::BusCarte(PiloteCarte &pilote, LiaisonSerie &liaison, Echange &echange)
    : m_pilote(pilote)
    , m_liaison(liaison)
    , m_echange(echange)
{
}

QString BusCarte::refus(int adresse, QByteArrayView texte)
{
    for (qsizetype i = 0; i < texte.size(); ++i) {
        const auto c = static_cast<unsigned char>(texte[i]);
        if (c == 0 || c == '\r' || c == '\n')
            return QStringLiteral("octet %1 en position %2, que la carte ne peut pas transmettre")
                .arg(nomOctet(c))
                .arg(i + 1);
        if (c >= 0x80 && c <= 0x9F)
            return QStringLiteral("octet %1 en position %2, hors du jeu de caractères de la carte "
                                  "(Latin-1)")
                .arg(nomOctet(c))
                .arg(i + 1);
    }
    const qsizetype taille = protocole::output(numero(adresse), texte.toByteArray()).size();
    if (taille > k_commandeMax)
        return QStringLiteral("texte de %1 octets, trop long : la carte prend au plus %2 octets "
                              "par commande")
            .arg(texte.size())
            .arg(texte.size() - (taille - k_commandeMax));
    return {};
}

Resultat BusCarte::ecrire(int adresse, const QByteArray &texte)
{
    return m_pilote.output(numero(adresse), texte);
}

Resultat BusCarte::lire(int adresse)
{
    const Echange::Jeton jeton(m_echange);
    // Bytes left from an earlier command (a late answer, an acknowledgement)
    // are not this instrument's message.
    m_liaison.viderReponse();
    Resultat r = m_pilote.enter(numero(adresse));
    if (r.ok())
        r.reponse += '\n';
    return r;
}

Resultat BusCarte::statut(int adresse)
{
    const Echange::Jeton jeton(m_echange);
    m_liaison.viderReponse();
    Resultat r = m_pilote.status(numero(adresse));
    if (!r.ok())
        return r;
    const auto octet = r.reponse.startsWith('$') ? texteVersEntier(r.reponse) : std::nullopt;
    if (!octet || *octet < 0 || *octet > 255)
        return {Issue::SansReponse, r.reponse, {}};
    r.reponse = QByteArray::number(*octet);
    return r;
}

Resultat BusCarte::effacer(int adresse)
{
    return m_pilote.reset(numero(adresse));
}

Resultat BusCarte::local(int adresse)
{
    return m_pilote.local(numero(adresse));
}

Resultat BusCarte::ifc()
{
    return m_pilote.clear();
}

Resultat BusCarte::srq()
{
    Resultat r = m_pilote.srq();
    if (r.ok() && r.reponse != "0" && r.reponse != "1")
        r.issue = Issue::SansReponse;
    return r;
}
