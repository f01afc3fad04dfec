/*
 * Two triggers, a one-second timer and a watch on the device's folder, lead to the same reopening
 * attempt, which does nothing while the board is present. A loss marks the board absent and closes
 * the link. The attempt then runs at the head of the exchange queue and clears the mark only once
 * the board has answered. The surveillance must be started after the device is named, since that
 * call records the path.
 */
#include "passerelle/commun/rebranchement.h"

#include "passerelle/commun/partage.h"

#include "carte/pilote.h"
#include "carte/session.h"
#include "link/diagnostic.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QFileInfo>

namespace {

constexpr int k_relance_ms = 1000;

void dire(const QString &texte, bool avertissement = false)
{
    if (avertissement)
        qCWarning(lcPasserelle).noquote() << texte;
    else
        qCInfo(lcPasserelle).noquote() << texte;
    journal::remarque(texte);
}

} // namespace

Rebranchement::Rebranchement(SessionCarte &session, EtatCarte &etat, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_rs232(session.liaison())
    , m_etat(etat)
    , m_echange(session.echange())
{
    m_relance.setInterval(k_relance_ms);
    // The tick also catches a link found closed without a loss signal having been handled.
    connect(&m_relance, &QTimer::timeout, this, [this] {
        if (!m_absente && !m_rs232.estOuvert())
            perdue();
        else
            essayer();
    });
    connect(&m_veille, &QFileSystemWatcher::directoryChanged, this, &Rebranchement::essayer);
    // Queued, so that the link is closed from the event loop and not inside the code that emitted
    // the signal.
    connect(&m_rs232, &LiaisonSerie::liaisonPerdue, this, &Rebranchement::perdue,
            Qt::QueuedConnection);
}

std::optional<QString> Rebranchement::ouvrir(SessionCarte &session, EtatCarte &etat,
                                             const QString &chemin)
{
    LiaisonSerie &rs232 = session.liaison();
    try {
        rs232.setNomPeripherique(chemin);
        rs232.ouvrir();
    } catch (const ErreurLiaison &erreur) {
        return QStringLiteral("impossible d'ouvrir %1 : %2")
            .arg(chemin, QString::fromUtf8(erreur.what()));
    }
    session.repartir();
    const Resultat r = session.rapport(LiaisonSerie::k_attenteCourte_ms);
    // A device that opens but whose report lacks the marker counts as no board, and is closed
    // again before the reason is returned.
    if (!r.ok() || !rogner(r.reponse).contains(protocole::k_marqueRapport)) {
        rs232.fermer();
        return QStringLiteral("aucune carte ne répond sur %1").arg(chemin);
    }
    const ChampsRapport champs = PiloteCarte::lireRapport(r.reponse);
    etat.adr_carte = champs.adr_carte;
    etat.delai_ms = champs.delai_ms;
    return std::nullopt;
}

void Rebranchement::surveiller()
{
    m_chemin = m_rs232.nomPeripherique();
    m_relance.start();
}

void Rebranchement::perdue()
{
    // The signal and the timer can both report one loss; only the first gets through, so
    // presence(false) goes out once per absence.
    if (m_absente)
        return;
    m_absente = true;
    m_dernierEchec.clear();
    m_rs232.fermer();
    dire(QStringLiteral("carte perdue sur %1 : attente de son retour").arg(m_chemin), true);
    Q_EMIT presence(false);
    // The folder is watched, not the node: the node vanishes with the unplugging, and a watch on a
    // removed file ends.
    const QString dossier = QFileInfo(m_chemin).absolutePath();
    if (!m_veille.directories().contains(dossier))
        m_veille.addPath(dossier);
}

void Rebranchement::essayer()
{
    // The flag keeps one attempt in the queue at most, though timer and folder may both fire
    // before it runs.
    if (!m_absente || m_essaiEnFile || !existe(m_chemin))
        return;
    // Between two exchanges, as any other: the queued calls answer 17 meanwhile.
    m_essaiEnFile = true;
    m_echange.executerEnTete([this] {
        m_essaiEnFile = false;
        // ouvrir() processes events while it waits, so a further attempt may have been queued
        // during one that succeeded; it stops here instead of closing a working link.
        if (!m_absente)
            return;
        if (m_dernierEchec.isEmpty())
            dire(QStringLiteral("%1 de retour : ouverture et config").arg(m_chemin));
        m_rs232.fermer();
        if (const auto echec = ouvrir(m_session, m_etat, m_chemin)) {
            // Said once per reason: the next tries go on quietly.
            if (*echec != m_dernierEchec)
                dire(*echec + QStringLiteral(" : nouvel essai chaque seconde"), true);
            m_dernierEchec = *echec;
            return;
        }
        m_absente = false;
        m_veille.removePaths(m_veille.directories());
        dire(QStringLiteral("carte de retour sur %1").arg(m_chemin));
        Q_EMIT presence(true);
    });
}
