#pragma once

#include "link/adaptateur.h"
#include "link/etat.h"
#include "link/flux.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

// An error of the serial link. what() holds the message in UTF-8.
class ErreurLiaison : public std::runtime_error
{
public:
    explicit ErreurLiaison(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

class PortRs232;

// The pieces a reply came in, as the port thread read them from the device,
// each with the time it was read.
struct Releve
{
    struct Morceau
    {
        qint64 instant_us = 0; // since the recording started
        QByteArray octets;
    };
    QList<Morceau> morceaux;
    qint64 fin_us = 0; // when the copy was taken, on the same clock

    // The pieces end to end.
    QByteArray tout() const;
    // The largest gap between two pieces that follow each other; 0 for fewer
    // than two pieces.
    double ecartMax_ms() const;
};

// The serial link to the board: the port `rs232`, which lives in a thread of
// its own, and the reply buffer `reponse` that its receive handler fills.
//
// Every public function is called from the user-interface thread.
class LiaisonSerie : public QObject
{
    Q_OBJECT
public:
    // Bytes that arrive with gaps shorter than this count as one receive event
    // on a device of unknown latency: a USB board sends a long reply in pieces
    // a few milliseconds apart. A USB-serial bridge gets its latency on top.
    static constexpr int k_ecartRegroupement_ms = k_ecartPlancher_ms;
    // A receive event never holds more than this; a board that streams without
    // pause still gives bounded replies.
    static constexpr qsizetype k_reponseMax = 16 * 1024;
    // The short reply wait.
    static constexpr quint32 k_attenteCourte_ms = 2000;

    explicit LiaisonSerie(const EtatCarte &etat, QObject *parent = nullptr);
    ~LiaisonSerie() override;

    // Records the device used by the next opening. Setting the recorded name
    // does nothing. Raises ErreurLiaison when another name is set while open.
    void setNomPeripherique(const QString &nom);
    QString nomPeripherique() const { return m_nom; }

    // Replaces where the next openings learn the device's driver and latency
    // (the system's own by default): a pseudo-terminal cannot say that it
    // stands for a USB-serial bridge.
    void setSourceFaits(SourceFaits source) { m_source = std::move(source); }

    // Opens the recorded device exclusively, with 115200 baud, 8 data bits,
    // no parity, 1 stop bit, no flow control, DTR and RTS off, and discards
    // what was pending. Blocks until the port thread has done it. Does nothing
    // when already open. Raises ErreurLiaison with the system's text on failure.
    // Then asks the driver for low latency (put back on close) and sets the
    // gathering gap from what the device is; see ecartRegroupement().
    void ouvrir();

    // The silence that ends a receive event on the open device, in ms. Set
    // at opening, fitted by ajusterEcart(), and raised by the port thread
    // when a receive event the silence ended inside a line (see
    // protocole::reponseCoupee()) gets its rest within a second and before
    // any write: to that wait plus the fitting margin, never past the cap,
    // never with TESTCARTE_ECART_MS set; the journal says so either way.
    // Never lowered until the port closes.
    int ecartRegroupement() const { return m_ecart.load(); }

    // Closes the port and releases the device. Blocks until done. Never raises.
    void fermer();

    // Whether the port is open. A device that disappears closes it.
    bool estOuvert() const { return m_ouvert.load(); }

    // Writes the bytes as they stand and returns once they are with the system,
    // without waiting for a reply. Raises ErreurLiaison: "Can't perform this
    // operation on a closed port", "Timeout" when the previous write is stuck,
    // or the system's text when the write is refused.
    void envoie(const QByteArray &texte);
    // The same; *avant then holds how many bytes the stream had received
    // when the write began, what the port had read by then included: a byte
    // at a later place came after the command went out.
    void envoie(const QByteArray &texte, qint64 *avant);

    // Ends the receive event being gathered now, so that the bytes already
    // received count as a reply. Blocks until the port thread has done it.
    void rassembler();

    // While a receive event is being gathered, waits for the silence that
    // ends it and publishes it; returns at once otherwise. For a handler that
    // drops the reply to its last command after a fixed pause: behind a
    // bridge, that reply may still be coming in when the pause ends. Blocks.
    void finirRegroupement();

    // Records every piece read from the device from now on, with its time,
    // beside the receive events, until finirReleve() or the port closes.
    // For the board discovery, which learns the device's pace from the
    // pieces its report comes in. Blocks until the port thread has done it.
    void commencerReleve();
    // A copy of the pieces recorded so far; the recording goes on. Blocks.
    Releve releve();
    // Stops the recording and returns what it holds. Blocks.
    Releve finirReleve();
    // Blocks until no piece has come for `silence_ms`, or a second has passed,
    // or the port closes; receive events go on meanwhile.
    void attendreSilence(int silence_ms);

    // Fits the gathering gap to a reply that came in these pieces: the
    // largest gap between them plus a margin (ecartAjuste()), when that is
    // more than the gap in force. Kept until the port closes. Does nothing
    // but say so in the journal when TESTCARTE_ECART_MS is set, and nothing
    // at all for a reply in one piece. Returns the gap in force. Blocks.
    int ajusterEcart(const Releve &releve);

    // Empties `reponse` under the reply lock.
    void viderReponse();
    // A copy of `reponse` taken under the reply lock.
    QByteArray lireReponse() const;

    // Pauses the calling thread for at least `ms` milliseconds. Processes no
    // window events; replies still land in `reponse`.
    static void attente(quint32 ms);

    // Waits until `reponse` is not empty or the limit has passed: delai_ms for
    // the long wait, 2000 ms for the short one. Processes window events
    // meanwhile in a nested loop that sleeps until a reply, the limit or the
    // end of the application. With the long wait, a trimmed reply "Err4"
    // becomes "Délai dépassé...". Returns whether a reply is present; never
    // empties the buffer. A reply already present returns at once without
    // processing any event.
    bool attend_reponse(bool longue);

    // From now on every byte received also goes, in order and whole, to the
    // returned stream, with the gathering gaps that end receive events marked;
    // `reponse` is filled as before. Lasts until fermerFlux(); opening again
    // replaces the stream. Never blocks; fluxAlimente() wakes the reader.
    std::shared_ptr<FluxReception> ouvrirFlux();
    void fermerFlux();

Q_SIGNALS:
    // A receive event replaced `reponse`. Emitted on the port thread.
    void reponseRecue();
    // The device went away; the port has closed itself. Emitted once per loss,
    // on the port thread.
    void liaisonPerdue();
    // The stream has bytes or a silence the reader has not taken yet. Emitted
    // on the port thread.
    void fluxAlimente();

private:
    friend class PortRs232;

    void remplacerReponse(QByteArray octets);
    void verserAuFlux(const QByteArray &octets);
    void silenceAuFlux();
    bool finaliserAttente(bool longue);
    // Runs the work on the port thread and blocks until it is done.
    void dansLeFil(std::function<void()> travail);

    const EtatCarte &m_etat;
    QString m_nom;
    SourceFaits m_source = faitsDuSysteme;
    std::atomic<bool> m_ouvert{false};
    std::atomic<int> m_ecart{k_ecartRegroupement_ms};

    mutable std::mutex m_verrou; // the reply lock: guards m_reponse and nothing else
    QByteArray m_reponse;

    std::mutex m_verrouFlux; // guards m_flux
    std::shared_ptr<FluxReception> m_flux;

    QThread m_fil;
    PortRs232 *m_port = nullptr; // lives in m_fil; deleted on the way out
};
