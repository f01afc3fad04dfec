/*
 * Decides whether a text can travel to the board in one command, and builds the French sentence
 * that says why when it cannot. Both checks scan for the first forbidden item, then build the real
 * command with protocole::output and compare its size with k_commandeMax. One works on raw bytes;
 * the other works on characters and measures them only after conversion and trimming.
 */
#include "carte/entree.h"

#include "carte/pilote.h"
#include "link/protocole.h"
#include "link/texte.h"

namespace {

// "U+FF15 « ５ »", or the name of a control character.
QString nommer(char32_t code)
{
    switch (code) {
    case 0:
        return QStringLiteral("NUL");
    case '\n':
        return QStringLiteral("LF (saut de ligne)");
    case '\r':
        return QStringLiteral("CR (retour chariot)");
    default:
        break;
    }
    // Four hex digits at least, more when needed: 0xE9 gives "U+00E9", 0x1F600 "U+1F600". An
    // unprintable character gets its code alone, so it never lands raw in the message.
    const QString nom = QStringLiteral("U+%1").arg(uint(code), 4, 16, QLatin1Char('0')).toUpper();
    return QChar::isPrint(code) ? QStringLiteral("%1 « %2 »").arg(nom, QString::fromUcs4(&code, 1))
                                : nom;
}

} // namespace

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
        // Only the digits are upper-cased, so the prefix keeps its small x; 7 gives "0x07".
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
    // Measuring the built command counts the address and framing too. The excess comes off the
    // text: 300 bytes in a command 10 over the limit leave room for 290.
    const qsizetype taille = protocole::output(adresse, texte.toByteArray()).size();
    if (taille > PiloteCarte::k_commandeMax)
        return QStringLiteral("texte de %1 octets, trop long : la carte prend au plus %2 octets "
                              "par commande, soit %3 octets de texte ici")
            .arg(texte.size())
            .arg(PiloteCarte::k_commandeMax)
            .arg(texte.size() - (taille - PiloteCarte::k_commandeMax));
    return std::nullopt;
}

std::optional<QString> refusTexte(const QString &texte, const QByteArray &adresse)
{
    // Scans the text untrimmed so that positions match what the user typed; a trailing LF is
    // therefore refused although rogner would remove it.
    for (qsizetype i = 0; i < texte.size(); ++i) {
        const QChar c = texte.at(i);
        if (c == u'\r' || c == u'\n' || c == u'\0')
            return QStringLiteral("caractère %1 en position %2 : il couperait la commande en deux")
                .arg(nommer(c.unicode()))
                .arg(i + 1);
        const bool paire =
            c.isHighSurrogate() && i + 1 < texte.size() && texte.at(i + 1).isLowSurrogate();
        // A character outside the page does not survive the round trip to bytes and back.
        // Surrogates are refused outright, since half a pair means nothing alone; a full pair is
        // joined first so that the message names the real character.
        if (c.isSurrogate() || versTexte(versOctets(QString(c))) != QString(c))
            return QStringLiteral("caractère %1 en position %2 : la carte ne le connaît pas "
                                  "(sa page de codes est Windows-1252)")
                .arg(nommer(paire ? QChar::surrogateToUcs4(c, texte.at(i + 1)) : c.unicode()))
                .arg(i + 1);
    }
    // Trimmed before measuring, so blanks at the ends do not count against the limit.
    const QByteArray octets = versOctets(rogner(texte));
    const qsizetype longueur = protocole::output(adresse, octets).size();
    if (longueur > PiloteCarte::k_commandeMax)
        return QStringLiteral("texte trop long : %1 octets, la carte prend au plus %2 octets "
                              "par commande, soit %3 octets de texte ici")
            .arg(octets.size())
            .arg(PiloteCarte::k_commandeMax)
            .arg(PiloteCarte::k_commandeMax - protocole::output(adresse, {}).size());
    return std::nullopt;
}
