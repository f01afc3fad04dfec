// The books: what the board still owes, in order, and how each owed answer
// is read and charged (see SessionCarte).

#include "carte/session.h"

#include "carte/contrat.h"
#include "carte/derniers.h"
#include "carte/forme.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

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
        case Du::Genre::Cloture:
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
// (everything when 0). Each owed reply is read by its shape and dropped;
// every line is charged by contrat::charger() to the first command owed: a
// command that may answer takes "Err4" or its acknowledgement, a fence its
// answer; a line that came before the command was written, or fits none of
// its shapes, is unexpected; a report line nobody asked for is the board
// restarting.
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
            if (const QByteArray t = rogner(l.octets);
                contrat::forme(t, m_lignesRapport) == contrat::Forme::Rapport)
                return redemarrage(t, d.commande, attente);
            borne = borneSolde();
            continue;
        }
        QByteArray ligne;
        qint64 position = 0;
        // A fence's report is whole: its "SRQ?" answer comes right behind it.
        const bool rapportEntier = d.genre == Du::Genre::Barriere && m_barriereOuverte &&
                                   protocole::rapportAcheve(m_texteBarriere) && !m_horsBarriere;
        const QDeadlineTimer jusqua_ = rapportEntier ? std::min(borne, m_finBarriere) : borne;
        if (Resultat r = lireLigne(ligne, jusqua_, attente, nullptr, &position); !r.ok()) {
            if (r.issue == Issue::SansReponse && rapportEntier) {
                // Not a byte after it: the "SRQ?" written behind "config" was
                // lost, and the report is the one the board prints at power-on.
                prendreRapportDeDemarrage(m_texteBarriere);
                return echecRedemarrage(d.commande);
            }
            // Lines came where the fence's answer was due, and it never did.
            if (r.issue == Issue::SansReponse && clotureDue() &&
                (horsCompte > 0 || m_barriereOuverte))
                return douteuse(d.commande);
            r.commande = d.commande;
            return r;
        }
        const quint64 avant = m_comptees;
        const contrat::Forme forme = contrat::forme(ligne, m_lignesRapport);
        if (d.genre == Du::Genre::Barriere) {
            if (d.strict) {
                if (Resultat r = barriereStricte(d, ligne); !r.ok())
                    return r;
            } else {
                barriere(ligne);
            }
        } else if (forme == contrat::Forme::Rapport && position < d.ecrit) {
            // The board restarted before it was given what is owed now;
            // what it was given while it still printed its report is lost.
            noterRedemarrage(ligne, attente);
            if (m_finRapport > d.ecrit)
                return echecRedemarrage(d.commande);
        } else if (forme == contrat::Forme::Rapport &&
                   !(barriereSuit() && d.genre == Du::Genre::Eventuel)) {
            return redemarrage(ligne, d.commande, attente);
        } else if (d.genre == Du::Genre::Sentinelle || d.genre == Du::Genre::Cloture) {
            const auto etat = position >= d.ecrit ? etatSrq(ligne) : std::nullopt;
            if (etat) {
                retirer(d.numero);
                sentinelleRepondue(*etat);
            } else {
                inattendue(ligne);
                // Written with the commands behind it, its answer is the
                // next line: one in its place is that answer garbled.
                if (position >= d.ecrit || d.genre == Du::Genre::Cloture)
                    return douteuse(d.commande);
            }
        } else if (barriereSuit() && forme == contrat::Forme::Rapport) {
            // The report has begun: the commands before it answered nothing more.
            while (m_dus.constFirst().genre == Du::Genre::Eventuel)
                m_dus.removeFirst();
            barriere(ligne);
        } else if (!chargerMuette(d, ligne, position)) {
            inattendue(ligne, QStringLiteral("avant ou hors de la réponse à %1")
                                  .arg(QString::fromLatin1(d.commande)));
            // Written after the fence behind the command, it may be that
            // fence's answer garbled: the books can no longer be told.
            if (position >= d.ecrit && clotureDue())
                return douteuse(d.commande);
        }
        if (m_comptees != avant)
            ++horsCompte;
        borne = borneSolde();
    }
    return {};
}

// One line while a command that may answer nothing is the first owed: the
// answer of the fence behind it (the command then answered nothing), its
// "Err4", or its acknowledgement. False when the line is none of these.
bool SessionCarte::chargerMuette(const Du &d, const QByteArray &ligne, qint64 position)
{
    for (const Du &suivant : std::as_const(m_dus)) {
        if (suivant.genre == Du::Genre::Eventuel)
            continue;
        const bool fence =
            suivant.genre == Du::Genre::Sentinelle || suivant.genre == Du::Genre::Cloture;
        if (fence && position >= suivant.ecrit) {
            if (const auto etat = etatSrq(ligne)) {
                while (!m_dus.isEmpty() && m_dus.constFirst().numero != suivant.numero)
                    m_dus.removeFirst();
                retirer(suivant.numero);
                sentinelleRepondue(*etat);
                return true;
            }
        }
        break;
    }
    switch (contrat::charger(contrat::de(d.commande), contrat::forme(ligne, m_lignesRapport),
                             position, d.ecrit)) {
    case contrat::Verdict::Err4:
        garderLesDerniers(m_tardifs, {Issue::Err4, ligne, {}, d.commande, d.adresse});
        journal::remarque(QStringLiteral("Err4 pour %1").arg(QString::fromLatin1(d.commande)));
        retirer(d.numero);
        return true;
    case contrat::Verdict::Accuse:
    case contrat::Verdict::Reponse: {
        // The board's acknowledgement of the command: no reply anyone reads.
        // The scan's probes are the session's own: theirs are only journalled.
        const QString apres = QStringLiteral("après %1").arg(QString::fromLatin1(d.commande));
        if (m_balayage)
            journal::remarque(QStringLiteral("accusé (%1) : %2")
                                  .arg(apres, QString::fromLatin1(journal::echapper(ligne))));
        else
            inattendue(ligne, apres);
        retirer(d.numero);
        return true;
    }
    case contrat::Verdict::Avant:
    case contrat::Verdict::Redemarre:
    case contrat::Verdict::Etrangere:
        break;
    }
    return false;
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
    if (const Du *d = du(numero)) {
        if (const auto rapport = ecarterAvant(d->ecrit)) {
            // Within an exchange begun before it (status( then enter(), a
            // restart fails the exchange.
            const QByteArray commande = d->commande;
            const qint64 ecrit = d->ecrit;
            if (m_dansStatus)
                return lectureEchouee(redemarrage(*rapport, commande, attente));
            noterRedemarrage(*rapport, attente);
            if (m_finRapport > ecrit)
                return lectureEchouee(echecRedemarrage(commande));
        }
    }
    const std::shared_ptr<LecteurForme> lecteur = nouveauLecteur(options);
    Lecture l = mener(*lecteur, attente, premier_ms);
    if (lecteur->fini()) {
        retirer(numero);
    } else if (Du *d = du(numero)) {
        d->lecteur = lecteur;
    }
    return l;
}

// What came before the command numbered by its place `ecrit` was written is
// not its reply: whole lines are unexpected (a report line means the board
// restarted: it is returned), and a piece with no line end before that place
// is noise.
std::optional<QByteArray> SessionCarte::ecarterAvant(qint64 ecrit)
{
    Attente attente;
    tirer(attente);
    while (!m_recu.isEmpty() && positionTete() < ecrit) {
        const qsizetype avant = qsizetype(std::min<qint64>(ecrit - positionTete(), m_recu.size()));
        qsizetype fin = -1;
        for (qsizetype i = 0; i < avant && fin < 0; ++i) {
            if (m_recu.at(i) == '\n' || m_recu.at(i) == '\r')
                fin = i;
        }
        if (fin < 0) {
            const QByteArray morceau = rogner(m_recu.left(avant));
            m_recu.remove(0, avant);
            if (!morceau.isEmpty())
                inattendue(morceau, QStringLiteral("venu avant la commande, sans fin de ligne"));
            break;
        }
        const QByteArray ligne = rogner(m_recu.left(fin + 1));
        m_recu.remove(0, fin + 1);
        if (ligne.isEmpty() || estEcho(ligne))
            continue;
        if (contrat::forme(ligne, m_lignesRapport) == contrat::Forme::Rapport)
            return ligne;
        inattendue(ligne, QStringLiteral("venue avant la commande"));
    }
    return std::nullopt;
}

Lecture SessionCarte::lectureEchouee(const Resultat &r)
{
    Lecture l;
    l.issue = r.issue;
    l.erreur = r.erreur;
    return l;
}
