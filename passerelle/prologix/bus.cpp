/*
 * Turns each request of the Prologix face into one call on the shared bus and maps its outcome to
 * the core's Resultat. Replies pass through unchanged except the status byte, which is rewritten
 * in decimal, and the SRQ reply, which must be 0 or 1. The only state is a reference to the bus,
 * which must outlive this object.
 */
#include "passerelle/prologix/bus.h"

#include "carte/entree.h"
#include "link/protocole.h"
#include "link/texte.h"
#include "passerelle/bus.h"

namespace {

QByteArray numero(int adresse)
{
    return QByteArray::number(adresse);
}

Resultat resultat(const ResultatBus &r)
{
    switch (r.issue) {
    case IssueBus::Ok:
        return {Issue::Ok, r.reponse, {}, {}, {}};
    case IssueBus::Perdue:
        return {Issue::LiaisonPerdue, {}, r.erreur, {}, {}};
    case IssueBus::Delai:
    // Both become SansReponse, without the bus's reply or error text.
    case IssueBus::Abandon:
        break;
    }
    return {Issue::SansReponse, {}, {}, {}, {}};
}

} // namespace

BusCarte::BusCarte(Bus &bus)
    : m_bus(bus)
{
}

Echange &BusCarte::echange()
{
    return m_bus.echange();
}

QString BusCarte::refus(int adresse, QByteArrayView texte)
{
    // Bytes 0x80 to 0x9F are control codes in Latin-1, not characters.
    for (qsizetype i = 0; i < texte.size(); ++i) {
        const auto c = static_cast<unsigned char>(texte[i]);
        // Reported only if refusSortie accepts everything before this byte, so an earlier fault is
        // not masked. For "A" then 0x85, i is 1 and the message says position 2.
        if (c >= 0x80 && c <= 0x9F && !refusSortie(numero(adresse), texte.first(i)))
            return QStringLiteral("octet %1 en position %2, hors du jeu de caractères de la carte "
                                  "(Latin-1)")
                .arg(nomOctet(c))
                .arg(i + 1);
    }
    return refusSortie(numero(adresse), texte).value_or(QString());
}

Resultat BusCarte::ecrire(int adresse, const QByteArray &texte)
{
    return resultat(m_bus.ecrire(adresse, texte, QDeadlineTimer(QDeadlineTimer::Forever)));
}

Resultat BusCarte::lire(int adresse, int delai_ms)
{
    return resultat(m_bus.lire(adresse, QDeadlineTimer(delai_ms, Qt::PreciseTimer)));
}

Resultat BusCarte::statut(int adresse, int delai_ms)
{
    Resultat r = resultat(m_bus.status(adresse, QDeadlineTimer(delai_ms, Qt::PreciseTimer)));
    // A lost link keeps its own outcome and error text.
    if (!r.ok())
        return r;
    // The "$" is required before parsing: "$41" gives 65, while a bare "65" is SansReponse.
    const auto octet = r.reponse.startsWith('$') ? texteVersEntier(r.reponse) : std::nullopt;
    if (!octet || *octet < 0 || *octet > 255)
        return {Issue::SansReponse, r.reponse, {}, {}, {}};
    r.reponse = QByteArray::number(*octet);
    return r;
}

Resultat BusCarte::effacer(int adresse)
{
    return resultat(m_bus.reset(adresse));
}

Resultat BusCarte::local(int adresse)
{
    return resultat(m_bus.local(adresse));
}

Resultat BusCarte::ifc()
{
    return resultat(m_bus.ifc());
}

Resultat BusCarte::srq()
{
    Resultat r = resultat(m_bus.srq());
    // Only the outcome changes; the unexpected reply stays readable in the result.
    if (r.ok() && r.reponse != "0" && r.reponse != "1")
        r.issue = Issue::SansReponse;
    return r;
}
