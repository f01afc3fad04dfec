#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <memory>

class QTcpSocket;

// The write side of a client's TCP connection, kept past its end of input.
// A client that shuts its write side (nc -N, socat, a script's printf | ...)
// has sent all its requests, and waits for the replies; Qt closes such a
// socket whole. This holds a duplicate of its descriptor from the start, so
// that what the client sent before its end is carried out and the replies
// still reach it; the duplicate is taken as the client sends, and let go
// while it has nothing under way. Every reply goes out on the duplicate, without blocking: what the
// system does not take at once waits, up to k_enAttenteMax bytes, for k_silence_ms at most without
// progress; beyond, or when the client resets, the rest is dropped and the connection closed. Lives
// in the thread of its socket; nothing here blocks.
class SortieApresFin : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype k_enAttenteMax = 16 * 1024 * 1024;
    static constexpr int k_silence_ms = 10000;

    // Duplicates the socket's descriptor; call when it is accepted.
    explicit SortieApresFin(QTcpSocket *socket, QObject *parent = nullptr);
    ~SortieApresFin() override;

    // On the duplicate, never through Qt's socket, so that nothing is lost
    // when Qt closes it. False once the client is known gone (reset, or its
    // replies never taken).
    bool ecrire(const QByteArray &octets);

    // Takes the duplicate now (done as the client sends); lets it go while
    // the client has nothing under way, so that an idle client costs one
    // descriptor. Never block.
    void tenir();
    void relacher();

    // No more replies: the connection closes once what waits is written;
    // `fin` is then called, from the event loop. Call once.
    void fermer(std::function<void()> fin = {});

    // Whether the client is known gone for good: it reset the connection,
    // or did not take its replies. Never blocks.
    bool perdue();

private:
    void pousser();
    void terminer();

    QPointer<QTcpSocket> m_socket;
    int m_fd = -1;
    QByteArray m_enAttente;
    std::unique_ptr<QSocketNotifier> m_ecriture;
    QTimer m_silence;
    bool m_perdue = false;
    bool m_fermeture = false;
    std::function<void()> m_fin;
};
