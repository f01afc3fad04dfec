/*
 * Turns the raw bytes an instrument or the journal gives into bounded strings and JSON objects for
 * the page. One private test decides which bytes need escaping; binaire() and texte() both rest on
 * it, so the flag and the text agree on the same bytes. reponse() chooses among a definite block,
 * a collapsed long reply and plain text, in that order. Nothing here keeps state.
 */
#include "passerelle/lan/rendu.h"

#include "carte/lecture.h"
#include "carte/tools.h"
#include "link/texte.h"

#include <QJsonArray>

#include <algorithm>

namespace rendu {

namespace {

// Control bytes other than tab, CR and LF, then 0x7F to 0x9F. CR and LF are left out because
// texte() gives them their own short forms without making the reply binary.
bool echappe(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || (c >= 0x7F && c < 0xA0);
}

} // namespace

bool binaire(QByteArrayView octets)
{
    return std::any_of(octets.begin(), octets.end(),
                       [](char c) { return echappe(static_cast<unsigned char>(c)); });
}

QString texte(QByteArrayView octets)
{
    static constexpr char k_chiffres[] = "0123456789ABCDEF";
    // Settled for the whole input before the loop: a plain path such as C:\A keeps its single
    // backslash, while the same text beside a 0x00 byte is written C:\\A\x00, so an escape cannot
    // be confused with a literal backslash.
    const bool doubler = binaire(octets);
    QString t;
    t.reserve(octets.size());
    for (const char o : octets) {
        const auto c = static_cast<unsigned char>(o);
        if (c == '\r')
            t += QLatin1String("\\r");
        else if (c == '\n')
            t += QLatin1String("\\n");
        else if (c == '\\' && doubler)
            t += QLatin1String("\\\\");
        else if (echappe(c))
            t += QLatin1String("\\x") + QLatin1Char(k_chiffres[c >> 4]) +
                 QLatin1Char(k_chiffres[c & 0xF]);
        else
            t += QChar(c); // ASCII, and the page's 0xA0 to 0xFF are Latin-1's
    }
    return t;
}

QJsonObject reponse(QByteArray octets)
{
    if (octets.endsWith('\n'))
        octets.chop(1);
    QJsonObject r;
    r[QStringLiteral("octets")] = double(octets.size());
    const EnteteBloc entete = EnteteBloc::lire(octets);
    // A block whose announced end lies past the bytes received is not shown as a block; it falls
    // through to the size test below.
    if (entete.defini() && entete.fin() <= octets.size()) {
        r[QStringLiteral("binaire")] = true;
        r[QStringLiteral("bloc")] =
            QString::fromLatin1(octets.mid(entete.donnees, entete.longueur).toBase64());
        r[QStringLiteral("texte")] =
            QStringLiteral("bloc de %1 octets").arg(enMilliers(entete.longueur));
        return r;
    }
    if (octets.size() > k_replie) {
        const QByteArrayView debut = QByteArrayView(octets).first(k_apercu);
        r[QStringLiteral("replie")] = true;
        r[QStringLiteral("binaire")] = binaire(octets);
        r[QStringLiteral("texte")] = texte(debut);
        r[QStringLiteral("donnees")] = QString::fromLatin1(octets.toBase64());
        return r;
    }
    r[QStringLiteral("binaire")] = binaire(octets);
    r[QStringLiteral("texte")] = texte(octets);
    return r;
}

QJsonObject octetEtat(const QByteArray &reponse)
{
    // For "$41", mid(1) drops the "$" and leaves "41", read in base 16 as 65: bits 6 and 0, hence
    // "bit 6 RQS/MSS" then "bit 0".
    const QByteArray chiffres = rogner(reponse).mid(1);
    const QByteArray bits = hex_vers_bin(chiffres);
    const int valeur = chiffres.toInt(nullptr, 16);
    // Bit 6 is the request for service (RQS) or its summary (MSS); bits 5
    // and 4 the standard event summary and the message available.
    static const char *const k_noms[8] = {nullptr, nullptr, nullptr,   nullptr,
                                          "MAV",   "ESB",   "RQS/MSS", nullptr};
    QJsonArray noms;
    for (int b = 7; b >= 0; --b) {
        if ((valeur >> b) & 1)
            noms.append(k_noms[b] ? QStringLiteral("bit %1 %2").arg(b).arg(QLatin1String(k_noms[b]))
                                  : QStringLiteral("bit %1").arg(b));
    }
    return {
        {QStringLiteral("texte"), QString::fromLatin1(rogner(chiffres + "h     (" + bits + "b)"))},
        {QStringLiteral("hex"), QString::fromLatin1(chiffres)},
        {QStringLiteral("binaire"), QString::fromLatin1(bits)},
        {QStringLiteral("valeur"), valeur},
        {QStringLiteral("bits"), noms}};
}

QString ligneTrafic(const QByteArray &ligne)
{
    // The cut counts bytes, not characters: a 1500-byte line keeps 1024 and announces 476 more.
    if (ligne.size() <= k_ligneTrafic)
        return QString::fromUtf8(ligne);
    return QString::fromUtf8(ligne.first(k_ligneTrafic)) +
           QStringLiteral("… (%1 octets de plus)").arg(enMilliers(ligne.size() - k_ligneTrafic));
}

} // namespace rendu
