#pragma once

#include <QByteArray>

#include <chrono>
#include <mutex>

// Every byte the port receives while a reader listens, in order, with no cap
// and nothing replaced: what a reply longer than a receive event needs. The
// port thread pours bytes in and marks the silences that end receive events;
// the reader's thread takes them out. Thread-safe.
class FluxReception
{
public:
    using Horloge = std::chrono::steady_clock;

    // What the reader takes out at once.
    struct Prise
    {
        QByteArray octets;           // the bytes that came since the last take
        qint64 total = 0;            // bytes poured in since the stream opened
        bool silencieux = false;     // the last byte has been followed by a gathering gap
        Horloge::time_point dernier; // when the last byte came; the opening before any
    };

    FluxReception();

    // Port thread: appends a copy of the bytes and notes the time. Returns
    // whether the reader must be woken: it had taken everything before.
    // Never blocks beyond the stream's own lock.
    bool verser(const QByteArray &octets);
    // Port thread: the gathering gap has passed since the last byte. Returns
    // whether the reader must be woken.
    bool marquerSilence();

    // Reader: takes what came since the last take. Never blocks.
    Prise prendre();

    // Bytes poured in since the stream opened. Never blocks beyond the
    // stream's own lock.
    qint64 total();

private:
    std::mutex m_verrou;
    QByteArray m_enAttente;
    qint64 m_total = 0;
    qint64 m_totalAuSilence = -1;
    Horloge::time_point m_dernier;
    bool m_reveilDu = true;
};
