/*
 * Carries out the instrument exchanges of the network faces on the board session and turns every
 * outcome into a Reponse: data with lu set, or a French sentence with ok false. interroger()
 * chains envoyer() and lire(), relying on the exchange guard its caller holds to keep other
 * exchanges out between the two. Nothing is kept here from one call to the next.
 */
#include "passerelle/lan/actions.h"

#include "carte/entree.h"
#include "carte/session.h"
#include "link/texte.h"

namespace actions {

namespace {

Reponse echec(const QString &texte)
{
    return {false, texte, {}, false};
}

QString perdue(const QString &raison)
{
    return QStringLiteral("liaison avec la carte perdue (%1)").arg(raison);
}

} // namespace

Reponse envoyer(SessionCarte &session, int adresse, const QByteArray &texte)
{
    const QByteArray a = QByteArray::number(adresse);
    // Checked before the session is touched, so a refused text leaves nothing half sent.
    if (const auto refus = refusSortie(a, texte))
        return echec(*refus + QStringLiteral(" ; rien n'est envoyé"));
    const Resultat r = session.sortie(a, texte);
    // Only a lost link fails here: success means that the text went out, not that the instrument
    // accepted it.
    if (r.issue == ::Issue::LiaisonPerdue)
        return echec(perdue(r.erreur));
    return {};
}

Reponse lire(SessionCarte &session, int adresse, const Attente &attente)
{
    const Lecture l = session.lire(QByteArray::number(adresse), {}, attente);
    switch (l.issue) {
    case ::Issue::Ok:
        return {true, {}, l.message(), true};
    case ::Issue::Err4:
        return echec(QStringLiteral("l'instrument %1 ne répond pas (Err4)").arg(adresse));
    case ::Issue::SansReponse:
        return echec(
            QStringLiteral("pas de réponse de l'instrument %1 dans le délai").arg(adresse));
    case ::Issue::Abandon:
        return echec(QStringLiteral("lecture abandonnée"));
    case ::Issue::LiaisonPerdue:
        return echec(perdue(l.erreur));
    default:
        return echec(l.erreur.isEmpty() ? QStringLiteral("réponse incomplète") : l.erreur);
    }
}

Reponse interroger(SessionCarte &session, int adresse, const QByteArray &texte,
                   const Attente &attente)
{
    const Reponse e = envoyer(session, adresse, texte);
    // After a failed write its error is returned as it is; a read would wait for the answer to a
    // question never sent.
    return e.ok ? lire(session, adresse, attente) : e;
}

Reponse octetEtat(SessionCarte &session, int adresse, const Attente &attente)
{
    const Resultat r = session.status(QByteArray::number(adresse), attente);
    if (r.issue == ::Issue::LiaisonPerdue)
        return echec(perdue(r.erreur));
    // A reply without the leading '$' is not parsed and ends in the same error as a value outside
    // 0 to 255. The number serves this check only: the caller gets the text.
    const auto octet = r.reponse.startsWith('$') ? texteVersEntier(r.reponse) : std::nullopt;
    if (!r.ok() || !octet || *octet < 0 || *octet > 255)
        return echec(QStringLiteral("pas d'octet d'état de l'instrument %1").arg(adresse));
    return {true, {}, rogner(r.reponse), true};
}

} // namespace actions
