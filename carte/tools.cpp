/*
 * Converts short texts between hexadecimal, decimal and binary digits. hex_vers_bin drives the
 * others: it walks the text from its end, gets the value of each character through hex_vers_dec,
 * then its digits through vers_binaire, which tests bits with puissance. Input that cannot be read
 * comes back as text, so callers have to test it.
 */
#include "carte/tools.h"

#include "link/texte.h"

#include <algorithm>

QByteArray hex_vers_bin(const QByteArray &texte)
{
    QByteArray resultat;
    QByteArray travail = inverse(texte);
    while (!travail.isEmpty()) {
        const QByteArray caractere = travail.left(1);
        travail.remove(0, 1);
        const auto decimal = texteVersEntier(hex_vers_dec(caractere));
        if (!decimal)
            continue;
        QByteArray bits = vers_binaire(*decimal & 255, false);
        // vers_binaire gives no leading zeros, so 1 arrives as "1" and becomes "0001". Prepending
        // undoes the reversal: "41" yields "0001", then "0100" in front of it.
        while (bits.size() < 4)
            bits.prepend('0');
        resultat.prepend(bits);
    }
    return resultat;
}

QByteArray vers_binaire(int valeur, bool remplir)
{
    int compte = 0;
    int quotient = valeur;
    do {
        quotient /= 2;
        ++compte;
    } while (quotient >= 1);
    QByteArray bits(compte, '0');
    for (int k = compte - 1; k >= 0; --k) {
        if ((valeur & puissance(2, k)) > 0)
            bits[compte - k - 1] = '1';
    }
    if (remplir) {
        while (bits.size() % 8 != 0)
            bits.prepend('0');
    }
    return bits;
}

int puissance(int base, int exposant)
{
    if (exposant == 0)
        return 1;
    auto resultat = static_cast<quint32>(base);
    for (int i = 1; i < exposant; ++i)
        resultat *= static_cast<quint32>(base);
    return static_cast<int>(resultat);
}

QByteArray hex_vers_dec(const QByteArray &texte)
{
    if (texte.isEmpty())
        return {};
    const QByteArray avecDollar = texte.startsWith('$') ? texte : '$' + texte;
    const QByteArray chiffres = avecDollar.mid(1);
    if (chiffres.isEmpty() || chiffres.size() > 16)
        return avecDollar;
    bool ok = false;
    const quint64 valeur = chiffres.toULongLong(&ok, 16);
    // toULongLong also accepts blanks, a sign or "0x", hence this second test.
    const bool queDesChiffres = std::all_of(chiffres.begin(), chiffres.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!ok || !queDesChiffres)
        return avecDollar;
    // Keeping the low 32 bits turns "FFFFFFFF" into "-1".
    return QByteArray::number(static_cast<qint32>(static_cast<quint32>(valeur)));
}

QByteArray inverse(const QByteArray &texte)
{
    QByteArray resultat = texte;
    std::reverse(resultat.begin(), resultat.end());
    return resultat;
}
