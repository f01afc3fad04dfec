/*
 * Works out the shape of a reply from its first bytes, then serves what was received: the data
 * alone, or a message ending in one LF. It also derives rate, percentage and time left from the
 * byte counts.
 */
#include "carte/lecture.h"

#include <algorithm>

EnteteBloc EnteteBloc::lire(QByteArrayView tete)
{
    EnteteBloc e;
    qsizetype i = 0;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // blanks.
    while (i < tete.size() && static_cast<unsigned char>(tete[i]) <= 32)
        ++i;
    if (i + 2 > tete.size())
        return e;
    const auto chiffre = [](char c) { return c >= '0' && c <= '9'; };
    if (tete[i] != '#' || !chiffre(tete[i + 1])) {
        e.forme = Forme::Texte;
        return e;
    }
    const int n = tete[i + 1] - '0';
    // Too few bytes to decide: the header goes back undecided, and LecteurForme::tete can retry
    // with more.
    if (i + 2 + n > tete.size())
        return e;
    qint64 longueur = 0;
    for (int k = 0; k < n; ++k) {
        const char c = tete[i + 2 + k];
        if (!chiffre(c)) {
            e.forme = Forme::Texte;
            return e;
        }
        longueur = longueur * 10 + (c - '0');
    }
    e.forme = Forme::Bloc;
    e.donnees = i + 2 + n;
    // "#42000" gives longueur 2000 and donnees 6; "#0" announces no length, hence -1.
    e.longueur = n == 0 ? -1 : longueur;
    return e;
}

double Progression::debit() const
{
    return ecoule_ms > 0 ? double(recus) * 1000.0 / double(ecoule_ms) : 0.0;
}

int Progression::pourcent() const
{
    if (attendus <= 0)
        return -1;
    // Capped because the line end taken after a block counts in recus but not in attendus.
    return int(std::min<qint64>(100, recus * 100 / attendus));
}

qint64 Progression::reste_ms() const
{
    const double d = debit();
    if (attendus < 0 || d <= 0.0)
        return -1;
    // 500 bytes of 2000 in 1000 ms leave 3000 ms.
    return qint64(double(std::max<qint64>(0, attendus - recus)) * 1000.0 / d);
}

QByteArrayView Lecture::donnees() const
{
    if (!entete.defini())
        return octets;
    // Both bounds are clamped because octets may have been emptied while the header still
    // announces data. The view points into octets and lives no longer than it.
    return QByteArrayView(octets)
        .sliced(std::min<qsizetype>(entete.donnees, octets.size()))
        .first(std::min<qsizetype>(entete.longueur,
                                   std::max<qsizetype>(0, octets.size() - entete.donnees)));
}

QString enMilliers(qint64 nombre)
{
    QString chiffres = QString::number(nombre < 0 ? -nombre : nombre);
    // Goes from the right so that insertions do not shift the places still to come: 1234567 is
    // split before 567, then before 234.
    for (qsizetype i = chiffres.size() - 3; i > 0; i -= 3)
        chiffres.insert(i, u' ');
    return nombre < 0 ? u'-' + chiffres : chiffres;
}

QByteArray Lecture::message() const
{
    QByteArray octets = this->octets;
    if (entete.defini()) {
        // Only blanks can precede the '#'. The block must be whole in octets here, as sliced()
        // does not clamp.
        const qsizetype debut = octets.indexOf('#');
        octets = octets.sliced(debut, qsizetype(entete.fin()) - debut);
    } else {
        while (octets.endsWith('\n') || octets.endsWith('\r'))
            octets.chop(1);
        while (octets.startsWith('\n') || octets.startsWith('\r'))
            octets.remove(0, 1);
    }
    return octets + '\n';
}
