/*
 * Converts between the board's bytes and the window's text through one table for bytes 0x80 to
 * 0x9F, and trims and parses such text. Decoding indexes the table and encoding searches it, so a
 * change to one entry affects both directions. The QString parser encodes its text first and hands
 * it to the byte parser, which alone holds the number rules.
 */
#include "link/texte.h"

#include <array>

namespace {

// Code points of bytes 0x80 to 0x9F; the rest of the page is Latin-1.
constexpr std::array<char16_t, 32> k_page80 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool estBlanc(unsigned code)
{
    return code <= 32;
}

// Returns -1 for a character that is no digit in base 16; the caller also rejects a value that is
// not below its own base.
int valeurHexa(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QString versTexte(const QByteArray &octets)
{
    QString texte(octets.size(), Qt::Uninitialized);
    QChar *sortie = texte.data();
    for (const char c : octets) {
        // char may be signed: without the cast, byte 0xB0 would be negative and miss its code
        // point.
        const auto b = static_cast<unsigned char>(c);
        *sortie++ = (b >= 0x80 && b < 0xA0) ? QChar(k_page80[b - 0x80]) : QChar(b);
    }
    return texte;
}

QByteArray versOctets(const QString &texte)
{
    QByteArray octets;
    octets.reserve(texte.size());
    for (const QChar c : texte) {
        const char16_t u = c.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            octets.append(static_cast<char>(u));
            continue;
        }
        // Stays '?' when the table has no match. A character beyond U+FFFF comes as two surrogates
        // and so gives two '?'.
        char code = '?';
        for (std::size_t i = 0; i < k_page80.size(); ++i) {
            if (k_page80[i] == u) {
                code = static_cast<char>(0x80 + i);
                break;
            }
        }
        octets.append(code);
    }
    return octets;
}

QByteArray rogner(const QByteArray &texte)
{
    qsizetype debut = 0;
    qsizetype fin = texte.size();
    while (debut < fin && estBlanc(static_cast<unsigned char>(texte[debut])))
        ++debut;
    while (fin > debut && estBlanc(static_cast<unsigned char>(texte[fin - 1])))
        --fin;
    return texte.mid(debut, fin - debut);
}

QString rogner(const QString &texte)
{
    qsizetype debut = 0;
    qsizetype fin = texte.size();
    while (debut < fin && estBlanc(texte[debut].unicode()))
        ++debut;
    while (fin > debut && estBlanc(texte[fin - 1].unicode()))
        --fin;
    return texte.mid(debut, fin - debut);
}

std::optional<int> texteVersEntier(const QByteArray &texte)
{
    qsizetype i = 0;
    const qsizetype n = texte.size();
    while (i < n && texte[i] == ' ')
        ++i;
    bool negatif = false;
    if (i < n && (texte[i] == '+' || texte[i] == '-')) {
        negatif = texte[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < n && (texte[i] == '$' || texte[i] == 'x' || texte[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && texte[i] == '0' && (texte[i + 1] == 'x' || texte[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or a prefix with no digit after it, such as "-" or "$", is no number.
    if (i >= n)
        return std::nullopt;
    // Decimal must fit a signed 32-bit integer; hexadecimal may use all 32
    // bits and wraps, as "$FFFFFFFF" is -1.
    const quint64 plafond = base == 10 ? (negatif ? 0x80000000ULL : 0x7FFFFFFFULL) : 0xFFFFFFFFULL;
    // The ceiling is checked after each digit, so the value before a multiplication is at most
    // 0xFFFFFFFF and 64 bits cannot overflow.
    quint64 valeur = 0;
    for (; i < n; ++i) {
        const int chiffre = valeurHexa(texte[i]);
        if (chiffre < 0 || chiffre >= base)
            return std::nullopt;
        valeur = valeur * base + static_cast<quint64>(chiffre);
        if (valeur > plafond)
            return std::nullopt;
    }
    const auto bits = static_cast<quint32>(valeur);
    // Negating as unsigned is defined for every value: "-2147483648" gives 0x80000000, the lowest
    // int, and "-$FFFFFFFF" gives 1.
    const auto resultat = static_cast<qint32>(negatif ? (0U - bits) : bits);
    return resultat;
}

std::optional<int> texteVersEntier(const QString &texte)
{
    // Any character outside the code page cannot be a digit, and '?' is not one.
    return texteVersEntier(versOctets(texte));
}
