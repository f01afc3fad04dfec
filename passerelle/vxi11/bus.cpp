/*
 * Carries out VXI-11 calls on a link and builds their replies. Chunks of a write gather in
 * l.ecriture until the one with END, then surLeBus() sends the message; a read brings the
 * instrument's whole message into l.lecture, and lire() hands it out in pieces. Both buffers live
 * in the link from one call to the next. A DeviceRead in surLeBus() replaces l.lecture, so what is
 * left there has to be drained through lire() first. The interface, the gateway and an instrument
 * each accept different calls.
 */
#include "passerelle/vxi11/interne.h"

#include "carte/pilote.h"
#include "carte/session.h"
#include "link/journal.h"

using namespace vxi11::interne;

// A write's message: its chunks kept until the one with END, then checked.

// A start whose next chunk does not come within that chunk's io_timeout is

// dropped, and so is a message longer than the board's one command. bus is

// set when the message is complete and goes to the board.

QByteArray ServeurVxi11::ecrire(Lien &l, const vxi11::Operation &op, const QDeadlineTimer &,
                                bool &bus)
{
    // False for the early returns, whose reply is already complete without the board.
    bus = false;
    const auto taille = quint32(op.data.size());
    if (l.cible.genre == Cible::Genre::Interface)
        return vxi11::write(vxi11::NonPrise, 0);
    // The deadline means something only while chunks are pending. The late chunk is not refused:
    // it becomes the start of a new message.
    if (!l.ecriture.isEmpty() && l.finEcriture.hasExpired()) {
        noter(l, QStringLiteral("device_write : début de message sans END abandonné (%1 octets), "
                                "délai passé")
                     .arg(l.ecriture.size()));
        l.ecriture.clear();
    }
    // Tested before appending, so the buffer never passes k_commandeMax. The chunks already kept
    // are dropped too, as the rest of a cut message must not go out.
    if (l.ecriture.size() + qsizetype(taille) > PiloteCarte::k_commandeMax) {
        l.ecriture.clear();
        noter(l, QStringLiteral("device_write : message trop long pour une commande de la carte"));
        return vxi11::write(vxi11::Parametre, 0);
    }
    l.ecriture += op.data;
    // Each chunk is acknowledged with its own size and sets a new deadline from its own
    // io_timeout.
    if (!(op.flags & vxi11::k_fin)) {
        l.finEcriture = QDeadlineTimer(std::chrono::milliseconds(op.ioTimeout));
        return vxi11::write(vxi11::Aucune, taille);
    }
    // The empty result is no reply: surLeBus() builds it once the message has been sent.
    bus = true;
    return {};
}

QByteArray ServeurVxi11::lire(Lien &l, const vxi11::Operation &op)
{
    // With "1.5\n" waiting and a request of 2 bytes, the first call gives "1." with k_raisonCompte
    // and the second "5\n" with k_raisonFin.
    qsizetype n = std::min<qsizetype>(l.lecture.size(), qsizetype(op.requestSize));
    qint32 raison = 0;
    if (op.flags & vxi11::k_caractereFin) {
        const qsizetype fin = l.lecture.indexOf(char(op.termChar));
        // The character counts only within the bytes asked for, and goes out with the chunk:
        // "12;34\n" read up to ';' gives "12;" and leaves "34\n".
        if (fin >= 0 && fin < n) {
            n = fin + 1;
            raison |= vxi11::k_raisonCaractere;
        }
    }
    const QByteArray morceau = l.lecture.left(n);
    l.lecture.remove(0, n);
    // Judged after the removal. When the termination character is also the last byte, both reasons
    // are set.
    if (l.lecture.isEmpty())
        raison |= vxi11::k_raisonFin;
    else if (!(raison & vxi11::k_raisonCaractere))
        raison |= vxi11::k_raisonCompte;
    return vxi11::read(vxi11::Aucune, raison, morceau);
}

QByteArray ServeurVxi11::surLeBus(Lien &l, quint32 p, const vxi11::Operation &op,
                                  const QDeadlineTimer &echeance)
{
    const Cible::Genre genre = l.cible.genre;
    const int adresse = l.cible.adresse;
    switch (p) {
    case vxi11::DeviceWrite: {
        // The buffers are emptied before anything can fail, so a refused message is not sent with
        // the next one, and a reply left from an earlier question is not read as the answer to
        // this one.
        QByteArray message = l.ecriture;
        l.ecriture.clear();
        l.lecture.clear();
        // The size of the last chunk alone, since ecrire() has acknowledged the earlier ones: for
        // chunks of 100 and 20 bytes this reply says 20.
        const auto taille = quint32(op.data.size());
        // One ending at most is cut; a second LF or a lone CR stays in the message that
        // refusSortie examines.
        if (message.endsWith("\r\n"))
            message.chop(2);
        else if (message.endsWith('\n'))
            message.chop(1);
        noter(l, QStringLiteral("device_write ") + QString::fromLatin1(journal::echapper(message)));
        // The board ends the message itself: nothing cut or changed goes out.
        if (const auto refus = refusSortie(QByteArray::number(qMax(adresse, 0)), message)) {
            noter(l, QStringLiteral("device_write refusé : ") + *refus);
            return vxi11::write(vxi11::Parametre, 0);
        }
        if (genre == Cible::Genre::Passerelle) {
            // The identity is left in l.lecture for lire() to hand out. Another message is
            // accepted too, but leaves nothing to read.
            if (message.trimmed().toUpper() == "*IDN?")
                l.lecture = m_partage.identite() + '\n';
            return vxi11::write(vxi11::Aucune, taille);
        }
        const Resultat r = m_bus.sortie(QByteArray::number(adresse), message);
        return vxi11::write(codeDe(r.issue), r.ok() ? taille : 0);
    }
    case vxi11::DeviceRead: {
        if (genre == Cible::Genre::Interface)
            return vxi11::read(vxi11::NonPrise, 0, {});
        // Reached with nothing to hand out, the gateway answers with a timeout at once rather than
        // waiting for it.
        if (genre == Cible::Genre::Passerelle)
            return vxi11::read(vxi11::DelaiEntreesSorties, 0, {});
        // Only the time left of the call's deadline is given, so what was spent before this point
        // counts.
        const Lecture r = m_bus.lire(QByteArray::number(adresse), {},
                                     Attente::parOctet(echeance.remainingTime()));
        const QByteArray message = r.ok() ? r.message() : QByteArray();
        QString vu;
        if (!r.ok())
            vu = QStringLiteral("erreur %1").arg(codeDe(r.issue));
        else if (message.size() > k_journalMax)
            vu = QStringLiteral("%1 octets").arg(message.size());
        else
            vu = QString::fromLatin1(journal::echapper(message));
        noter(l, QStringLiteral("device_read %1").arg(vu));
        if (!r.ok())
            return vxi11::read(codeDe(r.issue), 0, {});
        // The instrument's message, ended by LF; END goes with its last chunk.
        l.lecture = message;
        // Sends the first piece; what does not fit the request stays in l.lecture for the next
        // calls.
        return lire(l, op);
    }
    case vxi11::DeviceReadstb: {
        if (genre == Cible::Genre::Interface)
            return vxi11::readstb(vxi11::NonPrise, 0);
        if (genre == Cible::Genre::Passerelle)
            return vxi11::readstb(vxi11::Aucune, 0);
        const Resultat r =
            m_bus.status(QByteArray::number(adresse), Attente::parOctet(echeance.remainingTime()));
        // The status is read as '$' and hexadecimal digits: "$41" gives 65. Without '$' `lu` stays
        // false, and "$1FF" is 511, over one byte; both end as an I/O error instead of a made-up
        // status.
        bool lu = false;
        const uint octet = r.reponse.startsWith('$') ? r.reponse.mid(1).toUInt(&lu, 16) : 0;
        noter(l, QStringLiteral("device_readstb %1").arg(QString::fromLatin1(r.reponse)));
        if (!r.ok())
            return vxi11::readstb(codeDe(r.issue), 0);
        if (!lu || octet > 0xff)
            return vxi11::readstb(vxi11::EntreesSorties, 0);
        return vxi11::readstb(vxi11::Aucune, quint8(octet));
    }
    case vxi11::DeviceClear: {
        noter(l, QStringLiteral("device_clear"));
        // Pending data goes in both directions, whether or not the board's own command then
        // succeeds.
        l.lecture.clear();
        l.ecriture.clear();
        if (genre == Cible::Genre::Passerelle)
            return vxi11::erreur(vxi11::Aucune);
        // The interface has no single address to clear, so it uses the command that takes none; an
        // instrument is reset by its address.
        const Resultat r = genre == Cible::Genre::Interface
                               ? m_bus.dclear()
                               : m_bus.reset(QByteArray::number(adresse));
        return vxi11::erreur(codeDe(r.issue));
    }
    case vxi11::DeviceLocal: {
        noter(l, QStringLiteral("device_local"));
        if (genre != Cible::Genre::Instrument)
            return vxi11::erreur(vxi11::NonPrise);
        return vxi11::erreur(codeDe(m_bus.local(QByteArray::number(adresse)).issue));
    }
    case vxi11::DeviceDocmd: {
        noter(l, QStringLiteral("device_docmd 0x%1").arg(op.cmd, 0, 16));
        if (genre != Cible::Genre::Interface)
            return vxi11::docmd(vxi11::NonPrise, {});
        if (op.cmd == vxi11::k_docmdIfc)
            return vxi11::docmd(codeDe(m_bus.clear().issue), {});
        // Only a data block of exactly that one byte is taken, and it is sent back in the reply;
        // other command bytes fall through to the refusal.
        if (op.cmd == vxi11::k_docmdEnvoiCommande &&
            op.data == QByteArray(1, char(vxi11::k_octetDcl)))
            return vxi11::docmd(codeDe(m_bus.dclear().issue), op.data);
        return vxi11::docmd(vxi11::NonPrise, {});
    }
    default: // trigger, remote: the board has no command for them
        noter(l, nomProcedure(p) + QStringLiteral(" : non pris en charge par la carte"));
        // The reply is built for procedure `p`, as VXI-11 replies do not all have the same fields.
        return erreurPour(p, vxi11::NonPrise);
    }
}
