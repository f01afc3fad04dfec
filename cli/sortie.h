#pragma once

#include <QJsonObject>
#include <QString>

// Where results go: replies on standard output, messages on standard error,
// or, in JSON mode, one object per result on standard output.
class Sortie
{
public:
    explicit Sortie(bool json)
        : m_json(json)
    {
    }

    bool json() const { return m_json; }

    // A line of the result on standard output; nothing in JSON mode.
    void ligne(const QString &texte) const;
    // A message on standard error, in either mode.
    void message(const QString &texte) const;
    // In JSON mode: the fields, with command, ok and exit, as one line.
    void resultat(const QString &commande, int code, QJsonObject champs) const;

private:
    bool m_json;
};
