#pragma once

#include <QString>

#include <optional>

// Reads the lines of an interactive session. On a terminal: line editing and
// a history kept in the user's state directory (XDG_STATE_HOME). Otherwise:
// plain lines from standard input, no prompt, no history.
class LecteurLignes
{
public:
    explicit LecteurLignes(const QString &invite);
    ~LecteurLignes(); // saves the history, as each line does
    LecteurLignes(const LecteurLignes &) = delete;
    LecteurLignes &operator=(const LecteurLignes &) = delete;

    // The next line without its end, or nothing at the end of input. Blocks
    // until the operator or the pipe gives one.
    std::optional<QString> lire();

    // The history file: the state directory's testcarte/historique.
    static QString fichierHistorique();

private:
    void sauver();

    QByteArray m_invite;
    bool m_terminal;
};
