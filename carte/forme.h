#pragma once

#include "carte/lecture.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <utility>

// Reads one reply by its shape out of the bytes received (see SessionCarte
// for the shapes): takes what belongs to the reply from the head of the
// bytes it is given and leaves the rest. Never waits: the session feeds it
// and keeps the time. Not thread-safe.
class LecteurForme
{
public:
    // echo, when given, tells the echo of a command just written; such a
    // line is skipped before the reply and counted in echos().
    explicit LecteurForme(OptionsLecture options = {},
                          std::function<bool(const QByteArray &)> echo = {});

    enum class Etat {
        Attend, // more bytes are needed
        Fini,   // the reply is whole, or known to have failed
        Laisse, // the caller's piece handler gave it up; the rest is still to come
    };

    // Takes from the head of `recu` what belongs to the reply. Never blocks.
    Etat avancer(QByteArray &recu);

    // When 0 or more: a silence this long from the last byte settles the
    // reply (silence() then ends it). -1: only the board's liveness limit does.
    qint64 silenceDecisive_ms() const;
    // The silence of silenceDecisive_ms() came.
    void silence();
    // Ends the reply as the caller or the board gave it up.
    void interrompre(Issue issue, const QString &erreur);
    // Ends the reply the board stopped sending in the middle.
    void couper();
    // The bytes about to be taken came after a silence long enough for the
    // board to have given up on the instrument.
    void marquerReprise() { m_reprise = m_lecture.taille; }

    // Whether a byte of the reply (echoes aside) came.
    bool commence() const { return m_lecture.taille > 0 || m_enAttente > 0; }
    bool fini() const { return m_phase == Phase::Fini; }
    // The bytes of the reply taken so far, and those a definite block takes
    // in all (-1 otherwise).
    qint64 taille() const { return m_lecture.taille; }
    qint64 attendus() const { return m_lecture.entete.fin(); }
    // A definite block's data bytes taken so far, and those it announced.
    qint64 donneesRecues() const { return m_lecture.taille - m_lecture.entete.donnees; }
    qint64 longueur() const { return m_lecture.entete.longueur; }
    bool bloc() const { return m_lecture.entete.forme == EnteteBloc::Forme::Bloc; }
    // The lines skipped as echoes since the last call.
    QList<QByteArray> prendreEchos() { return std::exchange(m_echos, {}); }
    // Drops the caller's terms: the rest is read only to be thrown away.
    void oublierAppelant();

    // The reply; valid once fini().
    Lecture prendre();

private:
    enum class Phase { Tete, Texte, Bloc, FinBloc, Reste, Indefini, Fini };

    Etat etape(QByteArray &recu);
    QString messageCoupe() const;
    void absorber(QByteArrayView octets);
    void progresser(bool derniere);
    void conclure();
    Etat tete(QByteArray &recu);
    Etat texte(QByteArray &recu);
    Etat bloc(QByteArray &recu);
    Etat finBloc(QByteArray &recu);
    Etat reste(QByteArray &recu);
    Etat indefini(QByteArray &recu);

    using Horloge = std::chrono::steady_clock;

    OptionsLecture m_options;
    std::function<bool(const QByteArray &)> m_echo;
    Phase m_phase = Phase::Tete;
    Lecture m_lecture;
    qint64 m_reste = 0;         // a definite block's bytes still to come
    qsizetype m_scan = 0;       // how far a text line was searched for its LF
    QByteArray m_queue;         // a block's last bytes, for what cut it short
    QByteArray m_coupure;       // what came after a short block's count
    bool m_derniereFin = false; // the last byte taken but CRs is an LF
    qint64 m_reprise = -1;      // where the last piece after a long silence began
    bool m_garde = true;
    bool m_laisse = false;     // the piece handler asked to stop
    qsizetype m_enAttente = 0; // bytes of the reply seen but left in place (head, short line)
    QList<QByteArray> m_echos;
    Horloge::time_point m_premier;
    Horloge::time_point m_progression;
};
