/*
 * Keeps signed running totals in one process-wide table, every access going through its single
 * mutex.
 */
#include "passerelle/commun/compteurs.h"

#include <QMutex>
#include <QMutexLocker>

namespace compteurs {

namespace {

struct Table
{
    QMutex verrou;
    std::map<Genre, std::map<QString, qint64>> comptes;
};

Table &table()
{
    static Table t;
    return t;
}

} // namespace

void ajouter(Genre genre, const QString &etiquette, qint64 n)
{
    Table &t = table();
    const QMutexLocker verrou(&t.verrou);
    // Both lookups insert what is absent, at 0.
    t.comptes[genre][etiquette] += n;
}

std::map<QString, qint64> lire(Genre genre)
{
    Table &t = table();
    const QMutexLocker verrou(&t.verrou);
    // The copy is made before the lock is released.
    return t.comptes[genre];
}

QString face(const QString &nom)
{
    return nom.section(QLatin1Char(' '), 0, 0);
}

} // namespace compteurs
