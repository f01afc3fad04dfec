#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <map>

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

    // Runs the command now when the link is free and no command runs.
    // Otherwise holds it behind those already held and runs it from the event
    // loop once the exchange and the command before it have ended, dialogs
    // and message boxes included: a command is a whole click handler. Every
    // command is held, in order: none is dropped, two clicks on the same
    // button run twice. Never blocks. A command that reads the window's
    // fields must carry their texts from its click.
    void executer(std::function<void()> commande);

    // As executer(), for one client of a shared link (a network client):
    // each client's commands run in their order, and the clients take
    // turns, one command each, so that a client with many commands held
    // delays another by one command at most. executer() without a client
    // is the client "". Never blocks.
    void executer(const QString &client, std::function<void()> commande);

    // As executer(), but ahead of the commands held: it runs as soon as the
    // exchange or command under way ends, before them. For a periodic task
    // that steady traffic must not starve. Never blocks.
    void executerEnTete(std::function<void()> commande);

    // Whether a command of executer() is running, in a dialog of its own
    // perhaps, with the link free or not.
    bool commandeEnCours() const { return m_commandes > 0; }

    // Number of commands held, in all or of one client.
    std::size_t enAttente() const { return m_total; }
    std::size_t enAttente(const QString &client) const;

    // What the clients of a face did: a face is the first word of a client
    // name ("vxi11 10.0.0.2:812" is "vxi11"; no client is "").
    struct Activite
    {
        quint64 commandes = 0; // commands run
        quint64 echecs = 0;    // failures told by noterEchec()
    };
    std::map<QString, Activite> activite() const { return m_activite; }
    // The client whose command runs now ("" when none or no client), and
    // one more failure for its face. Never blocks.
    QString clientEnCours() const { return m_clientEnCours; }
    void noterEchec();
    // How long the link was busy in all, in ns, the exchange under way
    // included.
    qint64 occupation_ns() const;

private:
    void prendre();
    void rendre();
    void lancerSuivante();
    void lancer(const QString &client, const std::function<void()> &commande);
    bool libre() const { return !occupe() && m_commandes == 0; }
    bool vide() const { return m_total == 0; }
    std::function<void()> prendreSuivante(QString &client);
    void vider();

    int m_profondeur = 0;
    int m_commandes = 0;
    bool m_lancementPrevu = false;
    std::deque<std::function<void()>> m_enTete;
    std::map<QString, std::deque<std::function<void()>>> m_files; // by client
    std::deque<QString> m_tour; // the clients with commands held, in turn order
    std::size_t m_total = 0;
    std::map<QString, Activite> m_activite; // by face
    QString m_clientEnCours;
    QElapsedTimer m_depuisPris;
    qint64 m_occupation_ns = 0;
};
