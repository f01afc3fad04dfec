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
    // That line's text, without its LF.
    QByteArray objet(const QString &commande, int code, QJsonObject champs) const;

    // The line of a script or of term that the results to come belong to,
    // from 1, given in each object as "line"; 0: none.
    void setLigne(int numero) { m_ligne = numero; }

    // Asked once per result for fields to add (what the board said besides
    // the reply); it may write messages of its own.
    void setSupplement(std::function<QJsonObject()> supplement)
    {
        m_supplement = std::move(supplement);
    }

private:
    bool m_json;
    int m_ligne = 0;
    std::function<QJsonObject()> m_supplement;
};
