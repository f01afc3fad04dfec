/*
 * Wraps the system's XDR routines in a reader and a writer, and splits a TCP stream into RPC
 * records. The reader remembers its first failure, so a caller can read a run of fields and test
 * ok() once at the end. Enregistrements keeps unfinished input between calls, in m_tampon for raw
 * bytes and m_enCours for the fragments of a record still open.
 */
#include "passerelle/vxi11/xdr.h"

#include <QtEndian>

namespace xdr {

Lecteur::Lecteur(const QByteArray &octets)
    : m_octets(octets)
{
    xdrmem_create(&m_xdr, const_cast<char *>(m_octets.constData()),
                  static_cast<u_int>(m_octets.size()), XDR_DECODE);
}

Lecteur::~Lecteur()
{
    xdr_destroy(&m_xdr);
}

quint32 Lecteur::position() const
{
    return xdr_getpos(const_cast<XDR *>(&m_xdr));
}

quint32 Lecteur::reste() const
{
    return static_cast<quint32>(m_octets.size()) - position();
}

quint32 Lecteur::u32()
{
    u_int valeur = 0;
    if (m_ok && !xdr_u_int(&m_xdr, &valeur))
        m_ok = false;
    // Once a read has failed, this and all later reads give 0 without touching the stream.
    return m_ok ? valeur : 0;
}

qint32 Lecteur::i32()
{
    int valeur = 0;
    if (m_ok && !xdr_int(&m_xdr, &valeur))
        m_ok = false;
    return m_ok ? valeur : 0;
}

bool Lecteur::booleen()
{
    bool_t valeur = 0;
    if (m_ok && !xdr_bool(&m_xdr, &valeur))
        m_ok = false;
    return m_ok && valeur;
}

QByteArray Lecteur::opaque(quint32 max)
{
    const quint32 taille = u32();
    // The bound is checked before anything is allocated: a count is whatever
    // the sender wrote.
    if (!m_ok || taille > max || taille > reste()) {
        m_ok = false;
        return {};
    }
    QByteArray octets(static_cast<qsizetype>(taille), Qt::Uninitialized);
    // Also consumes the padding: 5 bytes of data take 8 from the stream, and missing padding makes
    // the read fail.
    if (!xdr_opaque(&m_xdr, octets.data(), taille))
        m_ok = false;
    return m_ok ? octets : QByteArray();
}

void Ecrivain::ajouter(const void *source, quint32 taille, bool (*routine)(XDR *, void *))
{
    const qsizetype debut = m_octets.size();
    // Room is made first and the routine encodes straight into it, so taille must be exactly what
    // the routine writes.
    m_octets.resize(debut + qsizetype(taille));
    XDR flux;
    xdrmem_create(&flux, m_octets.data() + debut, taille, XDR_ENCODE);
    routine(&flux, const_cast<void *>(source));
    xdr_destroy(&flux);
}

void Ecrivain::u32(quint32 valeur)
{
    u_int v = valeur;
    ajouter(&v, 4,
            [](XDR *flux, void *p) { return bool(xdr_u_int(flux, static_cast<u_int *>(p))); });
}

void Ecrivain::opaque(const QByteArray &octets)
{
    const auto taille = static_cast<quint32>(octets.size());
    u32(taille);
    // Rounds up to a multiple of four: 5 gives 8, 8 stays 8. xdr_opaque fills the difference with
    // zeros.
    const quint32 arrondi = (taille + 3U) & ~3U;
    struct Source
    {
        const QByteArray *octets;
        quint32 taille;
    } source{&octets, taille};
    ajouter(&source, arrondi, [](XDR *flux, void *p) {
        const auto *s = static_cast<Source *>(p);
        return bool(xdr_opaque(flux, const_cast<char *>(s->octets->constData()), s->taille));
    });
}

} // namespace xdr

QList<QByteArray> Enregistrements::ajouter(const QByteArray &octets)
{
    QList<QByteArray> complets;
    if (m_erreur)
        return complets;
    m_tampon.append(octets);
    qsizetype lu = 0;
    while (m_tampon.size() - lu >= 4) {
        const auto entete = qFromBigEndian<quint32>(m_tampon.constData() + lu);
        const quint32 longueur = entete & 0x7fffffffU;
        // Judged from the header alone, before the body is awaited, and summed in 64 bits so that
        // it cannot wrap.
        if (quint64(m_enCours.size()) + longueur > m_max) {
            m_erreur = true;
            m_tampon.clear();
            m_enCours.clear();
            return {};
        }
        // The fragment is incomplete: its header stays in the buffer and is read again with the
        // next bytes.
        if (m_tampon.size() - lu - 4 < qsizetype(longueur))
            break;
        m_enCours.append(m_tampon.constData() + lu + 4, qsizetype(longueur));
        lu += 4 + qsizetype(longueur);
        // The top bit marks a record's last fragment; without it the next fragment is joined on.
        if (entete & 0x80000000U) {
            complets.append(m_enCours);
            m_enCours.clear();
        }
    }
    m_tampon.remove(0, lu);
    return complets;
}

QByteArray Enregistrements::encadrer(const QByteArray &enregistrement)
{
    QByteArray trame(4, Qt::Uninitialized);
    // The record goes out as one last fragment: 40 bytes get the header 0x80000028.
    qToBigEndian<quint32>(0x80000000U | quint32(enregistrement.size()), trame.data());
    return trame + enregistrement;
}
