/*
 * Builds HiSLIP messages as wire bytes and reads them back. On the way in, ajouter gathers the
 * stream's pieces and suivant cuts one message at a time from the same buffer, so a caller follows
 * each ajouter with calls to suivant until nothing whole is left. The other functions decode or
 * build what a message's parameter or payload carries.
 */
#include "passerelle/hislip/message.h"

#include <QtEndian>

#include <algorithm>

namespace hislip {

namespace {

constexpr char k_prologue[2] = {'H', 'S'};

} // namespace

// Header layout: prologue at 0, type at 2, control code at 3, parameter at 4 and payload length at
// 8, both big-endian. Five payload bytes give 21 bytes whose length field reads 5.
QByteArray coder(Type type, quint8 controle, quint32 parametre, QByteArrayView charge)
{
    QByteArray octets(k_tailleEntete, Qt::Uninitialized);
    auto *p = reinterpret_cast<uchar *>(octets.data());
    p[0] = uchar(k_prologue[0]);
    p[1] = uchar(k_prologue[1]);
    p[2] = uchar(type);
    p[3] = controle;
    qToBigEndian(parametre, p + 4);
    qToBigEndian(quint64(charge.size()), p + 8);
    octets.append(charge);
    return octets;
}

QByteArray coder(const Message &m)
{
    return coder(m.type, m.controle, m.parametre, m.charge);
}

bool typeConnu(quint8 type)
{
    return type <= k_dernierType;
}

void Lecteur::ajouter(QByteArrayView octets)
{
    if (m_perdu)
        return;
    // With 100 bytes left to skip, a piece of 60 is dropped whole and leaves 40; a next piece of
    // 70 loses 40, and its last 30 are kept as the start of a header.
    if (m_aSauter > 0) {
        const auto saute = std::min<quint64>(m_aSauter, quint64(octets.size()));
        m_aSauter -= saute;
        octets = octets.sliced(qsizetype(saute));
    }
    m_tampon.append(octets);
}

Lecteur::Issue Lecteur::suivant(Message *m)
{
    if (m_perdu)
        return Issue::Prologue;
    if (m_aSauter > 0 || m_tampon.size() < k_tailleEntete)
        return Issue::Rien;
    const auto *p = reinterpret_cast<const uchar *>(m_tampon.constData());
    if (p[0] != uchar(k_prologue[0]) || p[1] != uchar(k_prologue[1])) {
        m_perdu = true;
        m_tampon.clear();
        return Issue::Prologue;
    }
    const quint64 longueur = qFromBigEndian<quint64>(p + 8);
    // These fields are written even if the payload is still incomplete: *m is meaningful only when
    // the result is Message or TropGrand.
    m->type = Type(p[2]);
    m->controle = p[3];
    m->parametre = qFromBigEndian<quint32>(p + 4);
    if (longueur > m_chargeMax) {
        m->charge.clear();
        const quint64 present = quint64(m_tampon.size() - k_tailleEntete);
        // With a bound of 100, a length of 150 and 60 payload bytes present, 76 bytes leave the
        // buffer and 90 remain to skip.
        const quint64 saute = std::min(longueur, present);
        m_tampon.remove(0, k_tailleEntete + qsizetype(saute));
        m_aSauter = longueur - saute;
        return Issue::TropGrand;
    }
    if (quint64(m_tampon.size() - k_tailleEntete) < longueur)
        return Issue::Rien;
    m->charge = m_tampon.mid(k_tailleEntete, qsizetype(longueur));
    m_tampon.remove(0, k_tailleEntete + qsizetype(longueur));
    return Issue::Message;
}

Initialisation lireInitialize(const Message &m)
{
    Initialisation init;
    init.version = quint16(m.parametre >> 16);
    init.vendeur.append(char((m.parametre >> 8) & 0xFF));
    init.vendeur.append(char(m.parametre & 0xFF));
    init.sousAdresse = m.charge;
    return init;
}

// The lower version wins: a client at 0x0200 in session 7 gets 0x01000007.
quint32 parametreReponse(quint16 versionClient, quint16 session)
{
    return quint32(std::min(versionClient, k_version)) << 16 | session;
}

std::optional<int> lireSousAdresse(QByteArrayView sousAdresse, QString *raison)
{
    static constexpr QByteArrayView k_nom = "hislip";
    const auto refuser = [&](const QString &texte) -> std::optional<int> {
        if (raison)
            *raison = texte;
        return std::nullopt;
    };
    if (sousAdresse.isEmpty())
        return refuser(QStringLiteral("sous-adresse vide"));
    const QByteArray texte = sousAdresse.toByteArray();
    const QString affiche = QString::fromLatin1(texte.left(40));
    if (!texte.toLower().startsWith(k_nom))
        return refuser(
            QStringLiteral("sous-adresse « %1 » inconnue : hislipN attendu").arg(affiche));
    const QByteArray chiffres = texte.mid(k_nom.size());
    // At most two characters, digits only, so toInt cannot overflow: "hislip07" gives 7, while
    // "hislip+5" and "hislip007" become -1 and fail the range check below.
    const bool decimal =
        !chiffres.isEmpty() && chiffres.size() <= 2 &&
        std::all_of(chiffres.begin(), chiffres.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int adresse = decimal ? chiffres.toInt() : -1;
    if (adresse < 0 || adresse > 30)
        return refuser(QStringLiteral("sous-adresse « %1 » : l'adresse va de 0 à 30").arg(affiche));
    return adresse;
}

std::optional<quint64> lireTaille(QByteArrayView charge)
{
    if (charge.size() != 8)
        return std::nullopt;
    return qFromBigEndian<quint64>(charge.data());
}

QByteArray ecrireTaille(quint64 taille)
{
    QByteArray octets(8, Qt::Uninitialized);
    qToBigEndian(taille, octets.data());
    return octets;
}

} // namespace hislip
