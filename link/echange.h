#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>
#include <functional>

// One exchange at a time on the one reply buffer. The reply waits process
// window events, so a click or a timer tick can come in the middle of another
// exchange; this guard keeps them apart.
class Echange : public QObject
{
    Q_OBJECT
public:
    // Marks the link busy for its lifetime. Nests: the link is free again
    // when the outermost token goes.
    class Jeton
    {
    public:
        explicit Jeton(Echange &echange);
        ~Jeton();
        Jeton(const Jeton &) = delete;
        Jeton &operator=(const Jeton &) = delete;

    private:
        Echange &m_echange;
    };

    explicit Echange(QObject *parent = nullptr);

    // Whether an exchange is under way.
    bool occupe() const { return m_profondeur > 0; }

    // Runs the command now when the link is free. Otherwise holds it and runs
    // it from the event loop once the running exchange has ended; a command
    // already held under the same key is not held twice. Never blocks.
    void executer(const QByteArray &cle, std::function<void()> commande);

    // Number of commands held.
    std::size_t enAttente() const { return m_attente.size(); }

private:
    struct Commande
    {
        QByteArray cle;
        std::function<void()> action;
    };

    void prendre() { ++m_profondeur; }
    void rendre();
    void lancerSuivante();

    int m_profondeur = 0;
    bool m_lancementPrevu = false;
    std::deque<Commande> m_attente;
};
