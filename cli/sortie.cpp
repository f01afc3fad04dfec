/*
 * Writes results as text or as one JSON object per line, flushed at once. resultat gathers the
 * supplement's fields, then objet adds the common ones; ligne stays silent in JSON mode, which
 * keeps standard output to objects alone.
 */
#include "cli/sortie.h"

#include <QJsonDocument>

#include <cstdio>
#include <utility>

namespace {

void ecrire(std::FILE *flux, const QByteArray &octets)
{
    std::fwrite(octets.constData(), 1, static_cast<std::size_t>(octets.size()), flux);
    std::fputc('\n', flux);
    // Lines go out one by one: a watcher or a pipe sees each when it happens.
    std::fflush(flux);
}

} // namespace

void Sortie::ligne(const QString &texte) const
{
    if (!m_json)
        ecrire(stdout, texte.toUtf8());
}

void Sortie::message(const QString &texte) const
{
    ecrire(stderr, QByteArrayLiteral("testcarte-cli : ") + texte.toUtf8());
}

void Sortie::resultat(const QString &commande, int code, QJsonObject champs) const
{
    // Called in text mode too, since the supplement may write messages. Its fields replace those
    // of the same name.
    if (m_supplement) {
        const QJsonObject plus = m_supplement();
        for (auto i = plus.begin(); i != plus.end(); ++i)
            champs.insert(i.key(), i.value());
    }
    if (m_json)
        ecrire(stdout, objet(commande, code, std::move(champs)));
}

QByteArray Sortie::objet(const QString &commande, int code, QJsonObject champs) const
{
    // Inserted last, so these values win over the same keys in champs.
    champs.insert(QStringLiteral("command"), commande);
    champs.insert(QStringLiteral("ok"), code == 0);
    champs.insert(QStringLiteral("exit"), code);
    if (m_ligne > 0)
        champs.insert(QStringLiteral("line"), m_ligne);
    return QJsonDocument(champs).toJson(QJsonDocument::Compact);
}
