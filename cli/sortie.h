#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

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
    // In either mode, what the supplement gives first joins the fields.
    void resultat(const QString &commande, int code, QJsonObject champs) const;

    // Asked once per result for fields to add (what the board said besides
    // the reply); it may write messages of its own.
    void setSupplement(std::function<QJsonObject()> supplement) const
    {
        m_supplement = std::move(supplement);
    }

private:
    bool m_json;
    // A hook, not a state of the output: set by the session that owns the board.
    mutable std::function<QJsonObject()> m_supplement;
};
