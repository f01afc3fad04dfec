/*
 * Parses durations and instrument replies strictly, giving nothing when characters are left over,
 * and formats one reading as a CSV line or a JSON object. lireDuree_ms() rounds what
 * lireDureeExacte_ms() parses, so both read the same syntax. ligneCsv() and versJson() share
 * horodatage() and turn the board's bytes into text before writing them.
 */
#include "releve/releve.h"

#include "link/texte.h"

#include <QJsonValue>

#include <cmath>

namespace {

// 366 days, so "8784h" is still accepted and "8785h" is not.
constexpr double k_annee_ms = 366.0 * 24 * 3600 * 1000;

bool chiffre(char c)
{
    return c >= '0' && c <= '9';
}

bool lettreUnite(char c)
{
    // char may be signed; without the cast 0xB5 would be negative and never match.
    const auto b = static_cast<unsigned char>(c);
    // ASCII letters, and in the board's code page µ (0xB5), ° (0xB0) and %.
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == 0xB5 || b == 0xB0 || b == '%';
}

bool blanc(char c)
{
    // Control characters count as blanks too. The cast keeps bytes above 127 from turning negative
    // and passing as blanks.
    return static_cast<unsigned char>(c) <= 32;
}

// Digits from i on; returns how many.
qsizetype chiffres(QByteArrayView t, qsizetype &i)
{
    const qsizetype debut = i;
    while (i < t.size() && chiffre(t[i]))
        ++i;
    return i - debut;
}

// The unit after a duration's number, in ms.
std::optional<double> facteurUnite(QStringView unite)
{
    if (unite == u"ms")
        return 1.0;
    if (unite == u"s")
        return 1000.0;
    if (unite == u"min")
        return 60000.0;
    if (unite == u"h")
        return 3600000.0;
    return std::nullopt;
}

QString nombreTexte(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

} // namespace

std::optional<qint64> lireDuree_ms(QStringView texte)
{
    const auto exacte = lireDureeExacte_ms(texte);
    if (!exacte)
        return std::nullopt;
    const double ms = std::round(*exacte);
    // "0.5ms" rounds to 1 and is kept; "0.4ms" rounds to 0 and is refused here, though the exact
    // form returns it.
    if (ms < 1)
        return std::nullopt;
    return static_cast<qint64>(ms);
}

std::optional<double> lireDureeExacte_ms(QStringView texte)
{
    texte = texte.trimmed();
    qsizetype i = 0;
    bool point = false;
    qsizetype nChiffres = 0;
    // Stops at the first character that is neither a digit nor the first point. A sign therefore
    // leaves no digits, and "1e3s" leaves the unknown unit "e3s".
    for (; i < texte.size(); ++i) {
        const QChar c = texte[i];
        if (c.unicode() >= '0' && c.unicode() <= '9')
            ++nChiffres;
        else if (c == u'.' && !point)
            point = true;
        else
            break;
    }
    if (nChiffres == 0)
        return std::nullopt;
    const auto facteur = facteurUnite(texte.mid(i).trimmed());
    if (!facteur)
        return std::nullopt;
    bool ok = false;
    const double nombre = texte.first(i).toDouble(&ok);
    if (!ok)
        return std::nullopt;
    const double ms = nombre * *facteur;
    if (!(ms > 0) || ms > k_annee_ms)
        return std::nullopt;
    return ms;
}

std::optional<double> lireNombre(QByteArrayView reponse)
{
    qsizetype debut = 0;
    qsizetype fin = reponse.size();
    while (debut < fin && blanc(reponse[debut]))
        ++debut;
    while (fin > debut && blanc(reponse[fin - 1]))
        --fin;
    const QByteArrayView t = reponse.sliced(debut, fin - debut);

    qsizetype i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        ++i;
    // Digits on both sides of the point are added up, so ".5" and "5." pass while "." alone fails.
    qsizetype mantisse = chiffres(t, i);
    if (i < t.size() && t[i] == '.') {
        ++i;
        mantisse += chiffres(t, i);
    }
    if (mantisse == 0)
        return std::nullopt;
    // An exponent only when digits follow: "1.5EV" is 1.5 in a unit "EV".
    if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
        qsizetype j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-'))
            ++j;
        // The scan moves j, not i, so without exponent digits i stays on the E and the unit loop
        // takes it.
        if (chiffres(t, j) > 0)
            i = j;
    }
    const qsizetype finNombre = i;
    while (i < t.size() && blanc(t[i]))
        ++i;
    while (i < t.size() && lettreUnite(t[i]))
        ++i;
    // Blanks are skipped only before the unit, so "5 V DC" is refused, as is "1,2", where the scan
    // stops at the comma.
    if (i != t.size())
        return std::nullopt;
    bool ok = false;
    const double v = t.first(finNombre).toByteArray().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

QString horodatage(const QDateTime &instant)
{
    return instant.toUTC().toString(Qt::ISODateWithMs);
}

QByteArray enteteCsv()
{
    return QByteArrayLiteral("horodatage,adresse,question,valeur,reponse,duree_ms,erreur\r\n");
}

QByteArray champCsv(const QString &champ)
{
    QByteArray octets = champ.toUtf8();
    if (!octets.contains(',') && !octets.contains('"') && !octets.contains('\n') &&
        !octets.contains('\r'))
        return octets;
    // Inner quotes are doubled before the outer pair is added, or that pair would be doubled too:
    // a"b becomes "a""b".
    octets.replace("\"", "\"\"");
    return '"' + octets + '"';
}

QByteArray ligneCsv(const Mesure &m)
{
    // The fields must keep the order of enteteCsv(). The numbers skip champCsv() because their
    // text never holds a comma or a quote.
    QByteArray ligne;
    ligne += horodatage(m.instant).toUtf8();
    ligne += ',' + QByteArray::number(m.adresse);
    ligne += ',' + champCsv(versTexte(m.question));
    ligne += ',' + (m.valeur ? nombreTexte(*m.valeur).toUtf8() : QByteArray());
    ligne += ',' + champCsv(versTexte(m.brute));
    ligne += ',' + QByteArray::number(m.duree_ms, 'f', 3);
    ligne += ',' + champCsv(m.erreur);
    ligne += "\r\n";
    return ligne;
}

QJsonObject versJson(const Mesure &m)
{
    // The duration keeps three decimals, as in the CSV: 12.34567 becomes 12346 / 1000 = 12.346.
    return QJsonObject{
        {"horodatage", horodatage(m.instant)},
        {"adresse", m.adresse},
        {"question", versTexte(m.question)},
        {"valeur", m.valeur ? QJsonValue(*m.valeur) : QJsonValue()},
        {"reponse", versTexte(m.brute)},
        {"duree_ms", std::round(m.duree_ms * 1000) / 1000},
        {"erreur", m.ok() ? QJsonValue() : QJsonValue(m.erreur)},
    };
}
