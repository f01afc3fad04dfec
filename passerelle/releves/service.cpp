/*
 * Turns the command line's options into running series. verifierOptions() needs no board;
 * demarrer() calls it again first, then reads each setting once more with the board's own address.
 * The settings are all read, then the series all added, then all started, so an error returns
 * before a single instrument is asked. m_releves stays null until the option checks have passed.
 */
#include "passerelle/releves/service.h"

#include "carte/session.h"
#include "link/etat.h"
#include "passerelle/commun/partage.h"
#include "passerelle/releves/releves.h"

#include <QCommandLineParser>
#include <QSet>

#include <cstdio>

namespace {

const QString k_releve = QStringLiteral("releve");
const QString k_dossier = QStringLiteral("releves-dossier");

} // namespace

ServiceReleves::ServiceReleves() = default;
ServiceReleves::~ServiceReleves() = default;

void ServiceReleves::declarerOptions(QCommandLineParser &ligne)
{
    ligne.addOptions({
        {k_releve,
         QStringLiteral("Relève l'instrument ADR par TEXTE une fois par PÉRIODE (200ms, 1s, "
                        "5min…), à tour de rôle avec les autres clients du bus ; la page, "
                        "/releves et /metrics le montrent. NOM : lettres, chiffres et _. "
                        "Répétable."),
         QStringLiteral("NOM=ADR:TEXTE@PÉRIODE")},
        {k_dossier, QStringLiteral("Ajoute chaque relevé à DOSSIER/NOM.csv."),
         QStringLiteral("DOSSIER")},
    });
}

std::optional<QString> ServiceReleves::verifierOptions(const QCommandLineParser &ligne)
{
    QSet<QString> noms;
    for (const QString &texte : ligne.values(k_releve)) {
        QString erreur;
        // -1 stands for a board address not known yet, which turns that one comparison off.
        const auto reglage = Releves::lire(texte, -1, &erreur);
        if (!reglage)
            return QStringLiteral("--releve %1").arg(erreur);
        // Releves::lire sees one text at a time, so a name given twice has to be caught here.
        // Otherwise ajouter() would find it only after opening the files of the series before it.
        if (noms.contains(reglage->nom))
            return QStringLiteral("--releve : le nom de relevé %1 est déjà pris").arg(reglage->nom);
        noms.insert(reglage->nom);
    }
    if (ligne.isSet(k_dossier))
        return Releves::refusDossier(ligne.value(k_dossier));
    return std::nullopt;
}

std::optional<QString> ServiceReleves::demarrer(const QCommandLineParser &ligne, Partage &partage)
{
    if (const auto erreur = verifierOptions(ligne))
        return erreur;
    // The series keep this pointer through the obstacle, so `partage` must outlive them.
    const Partage *p = &partage;
    // Run at each reading, so a board that comes back or a lock that is released lets the series
    // go on without a restart.
    Serie::Obstacle obstacle = [p](int adresse) -> std::optional<QString> {
        if (!p->cartePresente())
            return QStringLiteral("carte absente");
        if (const auto titulaire = p->verrous().titulaire(adresse))
            return QStringLiteral("instrument %1 verrouillé par le %2")
                .arg(adresse)
                .arg(*titulaire);
        return std::nullopt;
    };
    m_releves = std::make_unique<Releves>(partage.bus(), obstacle);
    if (ligne.isSet(k_dossier))
        m_releves->setDossier(ligne.value(k_dossier));
    // The board's own address is known now: checked before any series reads.
    QList<Serie::Reglage> reglages;
    for (const QString &texte : ligne.values(k_releve)) {
        QString erreur;
        const auto reglage = Releves::lire(texte, partage.bus().etat().adr_carte, &erreur);
        if (!reglage)
            return QStringLiteral("--releve %1").arg(erreur);
        reglages.append(*reglage);
    }
    // The names are known to differ by now, so what can still fail here is the opening of a CSV
    // file.
    for (const Serie::Reglage &r : reglages) {
        if (const auto erreur = m_releves->ajouter(r))
            return QStringLiteral("--releve : %1").arg(*erreur);
    }
    for (Serie *s : m_releves->series()) {
        s->demarrer();
        std::printf("releve %s\n", qPrintable(s->reglage().nom));
    }
    return std::nullopt;
}
