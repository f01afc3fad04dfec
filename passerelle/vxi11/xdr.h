#pragma once

#include <QByteArray>
#include <QList>

#include <rpc/xdr.h>

#include <optional>

// XDR reading and writing on the system's ONC RPC library, over a byte array.
namespace xdr {

// Reads XDR items from bytes it does not own. Every read checks what is left
// and fails for good once one item is short or over its bound: later reads
// return nothing, and ok() stays false.
class Lecteur
{
public:
    // The bytes must outlive the reader.
    explicit Lecteur(const QByteArray &octets);
    explicit Lecteur(QByteArray &&) = delete;
    ~Lecteur();
    Lecteur(const Lecteur &) = delete;
    Lecteur &operator=(const Lecteur &) = delete;

    quint32 u32();
    qint32 i32();
    bool booleen();
    // A variable-length opaque of at most max bytes.
    QByteArray opaque(quint32 max);
    // Whether every read so far succeeded.
    bool ok() const { return m_ok; }
    // Bytes not read yet, and bytes read so far.
    quint32 reste() const;
    quint32 position() const;

private:
    const QByteArray &m_octets;
    XDR m_xdr{};
    bool m_ok = true;
};

// Writes XDR items to a growing byte array.
class Ecrivain
{
public:
    void u32(quint32 valeur);
    void i32(qint32 valeur) { u32(static_cast<quint32>(valeur)); }
    void booleen(bool valeur) { u32(valeur ? 1 : 0); }
    void opaque(const QByteArray &octets);
    const QByteArray &octets() const { return m_octets; }

private:
    void ajouter(const void *source, quint32 taille, bool (*routine)(XDR *, void *));
    QByteArray m_octets;
};

} // namespace xdr

// The record marking of ONC RPC over TCP: each record is one or more
// fragments, each after a 4-byte big-endian header whose high bit marks the
// last fragment and whose other bits give the fragment's length.
class Enregistrements
{
public:
    // A record longer than max bytes is refused.
    explicit Enregistrements(quint32 max)
        : m_max(max)
    {
    }

    // Adds received bytes; returns the records they complete, in order.
    // Returns nothing once a record exceeds the bound: the stream is then
    // lost for good (erreur() is true).
    QList<QByteArray> ajouter(const QByteArray &octets);
    bool erreur() const { return m_erreur; }

    // One record as a single last fragment.
    static QByteArray encadrer(const QByteArray &enregistrement);

private:
    quint32 m_max;
    QByteArray m_tampon;
    QByteArray m_enCours;
    bool m_erreur = false;
};
