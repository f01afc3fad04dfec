#pragma once

#include "emulator/carte.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Serves an emulated board on a pseudo-terminal. The board sits on the
// master side, in a thread of its own; the tool opens chemin() as its serial
// device. The board answers one command at a time, as the real one does.
class EmulateurCarte
{
public:
    explicit EmulateurCarte(ReglagesCarte reglages = {});
    ~EmulateurCarte();
    EmulateurCarte(const EmulateurCarte &) = delete;
    EmulateurCarte &operator=(const EmulateurCarte &) = delete;

    // Opens the pseudo-terminal and starts serving. Returns false, with the
    // system's text in *erreur, when no pseudo-terminal can be had.
    bool demarrer(QString *erreur = nullptr);

    // The device path the tool opens; empty before demarrer().
    QString chemin() const { return m_chemin; }

    // Closes the board's side, as an unplugged USB board: the tool's device
    // hangs up. Blocks until the board's thread has stopped.
    void debrancher();

    // Changes the board's settings while it runs.
    void modifier(const std::function<void(ReglagesCarte &)> &changement);
    ReglagesCarte reglages() const;
    bool relais(int numero) const;

    // Sends bytes unasked, as a board that talks out of turn.
    void injecter(const QByteArray &octets);
    // A power cycle: the board comes back with its default time-out and
    // prints its report unasked.
    void redemarrer();

    // The commands received so far, without their terminators, and every byte received.
    QList<QByteArray> commandes() const;
    QByteArray recu() const;
    void effacerJournal();

    // Blocks until at least n commands have been received or ms have passed.
    bool attendreCommandes(int n, int ms) const;

private:
    void servir();
    void traiter(const QByteArray &commande);
    bool pause(int ms);
    bool pauseJusqua(std::chrono::steady_clock::time_point fin);
    void envoyer(const QByteArray &octets, const ReponseCarte &reponse,
                 const ReglagesCarte &reglages);
    void envoyerParPont(const QByteArray &octets, const ReglagesCarte &reglages);
    void envoyerFtdi(const QByteArray &octets, int latence_ms);
    void ecrire(QByteArray octets);
    int ecartMorceaux(const ReglagesCarte &reglages);
    void arreter();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_nouvelleCommande;
    Carte m_carte;
    QList<QByteArray> m_commandes;
    QByteArray m_recu;
    QByteArray m_aInjecter;

    QString m_chemin;
    int m_maitre = -1;
    int m_esclave = -1;         // held open so the master never hangs up by itself
    int m_reveil[2] = {-1, -1}; // wakes the board's thread
    bool m_arret = false;
    std::thread m_fil;
    quint32 m_alea = 0x2545F491; // the board's thread only
};
