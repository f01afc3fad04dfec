/*
 * Reads the settings of series from their text form, checks the directory for their files, and
 * owns the series by name. The static checks need no instance: lire() gives a Serie::Reglage or a
 * French reason, and ajouter() turns such a setting into a Serie. ajouter() does not check the
 * name's characters again though it makes a file name of it, so the setting has to come from
 * lire(). setDossier() must come before ajouter() for a series to get its file.
 */
#include "passerelle/releves/releves.h"

#include "carte/entree.h"
#include "link/texte.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

Releves::Releves(SessionCarte &bus, Serie::Obstacle obstacle, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_obstacle(std::move(obstacle))
{
}

Releves::~Releves() = default;

std::optional<qint64> Releves::lirePeriode(const QString &texte, QString *erreur)
{
    const auto periode = lireDuree_ms(texte);
    if (!periode) {
        *erreur = QStringLiteral("période « %1 » illisible : attendu une durée avec son unité, "
                                 "comme 200ms, 1s, 5min ou 2h")
                      .arg(texte);
        return std::nullopt;
    }
    // The minimum is held against the exact reading of the text, not against `periode`. The
    // dereference counts on lireDureeExacte_ms accepting each text that lireDuree_ms accepts.
    if (*lireDureeExacte_ms(texte) < k_periodeMin_ms) {
        *erreur = QStringLiteral("période %1 trop courte : au moins %2 ms, l'aller-retour de la "
                                 "carte")
                      .arg(texte)
                      .arg(k_periodeMin_ms);
        return std::nullopt;
    }
    return periode;
}

std::optional<Serie::Reglage> Releves::lire(const QString &texte, int adresseCarte, QString *erreur)
{
    // The first '=' ends the name, the next ':' ends the address and the last '@' starts the
    // period, so the question itself may hold ':', '=' or '@'. "tension=12:MEAS:VOLT?@1s" gives
    // "tension", "12", "MEAS:VOLT?" and "1s".
    static const QRegularExpression forme(QStringLiteral("^([^=]*)=([^:]*):(.*)@([^@]*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression nom(QStringLiteral("^[A-Za-z0-9_]+$"));
    const auto trouve = forme.match(texte);
    if (!trouve.hasMatch()) {
        *erreur = QStringLiteral("« %1 » : attendu NOM=ADR:TEXTE@PÉRIODE, par exemple "
                                 "tension=12:MEAS:VOLT?@1s")
                      .arg(texte);
        return std::nullopt;
    }
    Serie::Reglage r;
    r.nom = trouve.captured(1);
    if (!nom.match(r.nom).hasMatch() || r.nom.size() > k_nomMax) {
        *erreur = QStringLiteral("nom de relevé « %1 » : lettres sans accent, chiffres et _ "
                                 "seulement, %2 au plus")
                      .arg(r.nom)
                      .arg(k_nomMax);
        return std::nullopt;
    }
    const auto adresse = texteVersEntier(trouve.captured(2));
    if (!adresse || *adresse < 0 || *adresse > 30) {
        *erreur = QStringLiteral("relevé %1 : l'adresse « %2 » n'est pas une adresse GPIB de 0 "
                                 "à 30")
                      .arg(r.nom, trouve.captured(2));
        return std::nullopt;
    }
    // With -1 for an unknown board address this cannot match, as the address is from 0 to 30 here.
    if (*adresse == adresseCarte) {
        *erreur = QStringLiteral("relevé %1 : l'adresse %2 est celle de la carte GPIB")
                      .arg(r.nom)
                      .arg(*adresse);
        return std::nullopt;
    }
    r.adresse = *adresse;
    const QString question = trouve.captured(3);
    if (rogner(question).isEmpty()) {
        *erreur = QStringLiteral("relevé %1 : le texte à envoyer est vide").arg(r.nom);
        return std::nullopt;
    }
    // refusTexte sees the text as typed, blanks at its ends included; it is trimmed and turned
    // into bytes only after that.
    if (const auto refus = refusTexte(question, QByteArray::number(r.adresse))) {
        *erreur = QStringLiteral("relevé %1 : %2").arg(r.nom, *refus);
        return std::nullopt;
    }
    r.question = versOctets(rogner(question));
    QString raison;
    const auto periode = lirePeriode(trouve.captured(4), &raison);
    if (!periode) {
        *erreur = QStringLiteral("relevé %1 : %2").arg(r.nom, raison);
        return std::nullopt;
    }
    r.periode_ms = *periode;
    return r;
}

std::optional<QString> Releves::refusDossier(const QString &dossier)
{
    const QFileInfo info(dossier);
    if (!info.isDir())
        return QStringLiteral("--releves-dossier : %1 n'est pas un dossier").arg(dossier);
    // Creating a file is the real test of the right to write there. QTemporaryFile removes it when
    // `essai` goes out of scope.
    QTemporaryFile essai(QDir(dossier).filePath(QStringLiteral(".essai-XXXXXX")));
    if (!essai.open())
        return QStringLiteral("--releves-dossier : impossible d'écrire dans %1 (%2)")
            .arg(dossier, essai.errorString());
    return std::nullopt;
}

std::optional<QString> Releves::ajouter(const Serie::Reglage &reglage)
{
    // Names must differ: serie() stops at the first match, and two series of one name would share
    // one file.
    if (serie(reglage.nom))
        return QStringLiteral("le nom de relevé %1 est déjà pris").arg(reglage.nom);
    auto serie = std::make_unique<Serie>(m_bus, reglage, m_obstacle);
    // The file is opened before the series joins m_series, so a failure here destroys the new
    // series and leaves its name free.
    if (!m_dossier.isEmpty()) {
        const QString chemin = QDir(m_dossier).filePath(reglage.nom + QStringLiteral(".csv"));
        if (const auto erreur = serie->ecrireDans(chemin))
            return QStringLiteral("relevé %1 : %2 ne s'ouvre pas en écriture (%3)")
                .arg(reglage.nom, chemin, *erreur);
    }
    // Taken before the move below. The object stays where it is on the heap, so the pointer holds
    // even when m_series grows.
    Serie *s = serie.get();
    connect(s, &Serie::nouvelleMesure, this,
            [this, s](const Mesure &m) { Q_EMIT nouvelleMesure(s->reglage().nom, m); });
    m_series.push_back(std::move(serie));
    return std::nullopt;
}

Serie *Releves::serie(const QString &nom) const
{
    for (const auto &s : m_series) {
        if (s->reglage().nom == nom)
            return s.get();
    }
    return nullptr;
}

// In the order they were added; the pointers stay owned by m_series.
QList<Serie *> Releves::series() const
{
    QList<Serie *> liste;
    for (const auto &s : m_series)
        liste.append(s.get());
    return liste;
}

QJsonArray Releves::versJson() const
{
    QJsonArray tableau;
    for (const auto &s : m_series)
        tableau.append(s->versJson());
    return tableau;
}
