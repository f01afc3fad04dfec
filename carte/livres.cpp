// The books: what the board still owes, in order, and how each owed answer
// is read and charged (see SessionCarte).

#include "carte/session.h"

#include "carte/derniers.h"
#include "carte/forme.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"

#include <algorithm>

// --- the books ---------------------------------------------------------------

QDeadlineTimer SessionCarte::borneSolde() const
{
    qint64 ms = 0;
    for (const Du &d : m_dus) {
        switch (d.genre) {
        case Du::Genre::Eventuel:
            ms += qint64(delaiCarte()) + k_margeTardive_ms;
            break;
        case Du::Genre::Reponse:
            ms += qint64(delaiCarte()) + k_marge_ms;
            break;
        case Du::Genre::Sentinelle:
            ms += LiaisonSerie::k_attenteCourte_ms;
            break;
        case Du::Genre::Barriere:
            ms += qint64(delaiCarte()) + k_marge_ms + LiaisonSerie::k_attenteCourte_ms;
            break;
        }
    }
    return QDeadlineTimer(ms, Qt::PreciseTimer);
}

bool SessionCarte::sentinelleSuit() const
{
    for (const Du &d : m_dus) {
        if (d.genre != Du::Genre::Eventuel)
            return d.genre == Du::Genre::Sentinelle;
    }
    return false;
}

void SessionCarte::retirer(quint64 numero)
{
    m_dus.removeIf([numero](const Du &d) { return d.numero == numero; });
}

SessionCarte::Du *SessionCarte::du(quint64 numero)
{
    for (Du &d : m_dus) {
        if (d.numero == numero)
            return &d;
    }
    return nullptr;
}

// Reads what the board owes, in order, up to the command numbered jusqua
// (everything when 0). Each owed reply is read by its shape and dropped; a
// command that may answer takes the next line when it is "Err4" or its
// acknowledgement, and the answer to the closing "SRQ?" ends the run.
Resultat SessionCarte::solder(Attente &attente, quint64 jusqua)
{
    QDeadlineTimer borne = borneSolde();
    int horsCompte = 0; // lines owed to nobody, read while a fence was due
    while (!m_dus.isEmpty() && (jusqua == 0 || m_dus.constFirst().numero < jusqua)) {
        const Du d = m_dus.constFirst();
        if (d.genre == Du::Genre::Reponse) {
            std::shared_ptr<LecteurForme> lecteur = d.lecteur;
            if (!lecteur) {
                lecteur = nouveauLecteur({});
                lecteur->oublierAppelant();
                m_dus.first().lecteur = lecteur;
            }
            const Lecture l =
                mener(*lecteur, attente, quint64(std::max<qint64>(1, borne.remainingTime())));
            if (!lecteur->fini())
                return echec(l.issue == Issue::Abandon ? Fin::Abandon : Fin::Delai, d.commande);
            if (l.issue == Issue::LiaisonPerdue)
                return echec(Fin::Perdue, d.commande);
            journal::remarque(QStringLiteral("réponse tardive à %1 écartée (%2 octets)")
                                  .arg(QString::fromLatin1(d.commande))
                                  .arg(l.taille));
            retirer(d.numero);
            m_suspect = true;
            borne = borneSolde();
            continue;
        }
        QByteArray ligne;
        if (Resultat r = lireLigne(ligne, borne, attente); !r.ok()) {
            // Lines came where the fence's answer was due, and it never did.
            if (r.issue == Issue::SansReponse && clotureDue() &&
                (horsCompte > 0 || m_barriereOuverte))
                return douteuse(d.commande);
            r.commande = d.commande;
            return r;
        }
        const quint64 avant = m_comptees;
        if (d.genre == Du::Genre::Barriere) {
            barriere(ligne);
        } else if (d.genre == Du::Genre::Sentinelle) {
            if (const auto etat = etatSrq(ligne)) {
                retirer(d.numero);
                sentinelleRepondue(*etat);
            } else {
                inattendue(ligne);
            }
        } else if (barriereSuit() && partieDeBarriere(ligne)) {
            // The report has begun: the commands before it answered nothing more.
            while (m_dus.constFirst().genre == Du::Genre::Eventuel)
                m_dus.removeFirst();
            barriere(ligne);
        } else if (ligne == protocole::k_err4) {
            if (!d.adresse.isEmpty())
                garderLesDerniers(m_tardifs, {Issue::Err4, ligne, {}, d.commande, d.adresse});
            journal::remarque(QStringLiteral("Err4 pour %1").arg(QString::fromLatin1(d.commande)));
            retirer(d.numero);
        } else if (const auto etat = sentinelleSuit() ? etatSrq(ligne) : std::nullopt) {
            while (!m_dus.isEmpty()) {
                const Du::Genre genre = m_dus.takeFirst().genre;
                if (genre == Du::Genre::Sentinelle)
                    break;
            }
            sentinelleRepondue(*etat);
        } else {
            // The board's acknowledgement of the command, or a line of its
            // own: no reply anyone reads either way. The scan's probes are
            // the session's own; their acknowledgements are only journalled.
            const QString apres = QStringLiteral("après %1").arg(QString::fromLatin1(d.commande));
            if (m_balayage)
                journal::remarque(QStringLiteral("accusé (%1) : %2")
                                      .arg(apres, QString::fromLatin1(journal::echapper(ligne))));
            else
                inattendue(ligne, apres);
            retirer(d.numero);
        }
        if (m_comptees != avant)
            ++horsCompte;
        borne = borneSolde();
    }
    return {};
}

std::shared_ptr<LecteurForme> SessionCarte::nouveauLecteur(const OptionsLecture &options)
{
    return std::make_shared<LecteurForme>(options,
                                          [this](const QByteArray &l) { return estEcho(l); });
}

// Reads the reply owed to the command numbered `numero`, written last, and
// keeps the books: a reply the wait gave up on stays owed, with what was
// read of it.
Lecture SessionCarte::lireDue(quint64 numero, const OptionsLecture &options, Attente &attente,
                              quint64 premier_ms)
{
    const std::shared_ptr<LecteurForme> lecteur = nouveauLecteur(options);
    Lecture l = mener(*lecteur, attente, premier_ms);
    // An instrument that talked may send a second message behind its reply;
    // one that did not ("Err4") sends nothing more.
    if (const Du *d = du(numero); d && d->commande.startsWith("enter(") && l.issue != Issue::Err4)
        m_suspect = true;
    if (lecteur->fini()) {
        retirer(numero);
    } else if (Du *d = du(numero)) {
        d->lecteur = lecteur;
    }
    return l;
}

Lecture SessionCarte::lectureEchouee(const Resultat &r)
{
    Lecture l;
    l.issue = r.issue;
    l.erreur = r.erreur;
    return l;
}
