// enter and query: the instrument's reply read whole, shown as text or
// written byte for byte.

#include "cli/avancement.h"
#include "cli/session.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QCryptographicHash>

#include <cstdio>

namespace {

// Writes the bytes to standard output (-o -); returns the failure's text.
QString ecrireSortieStandard(QByteArrayView octets)
{
    const auto n = std::fwrite(octets.data(), 1, static_cast<std::size_t>(octets.size()), stdout);
    // fwrite may only fill stdio's buffer, so a closed pipe or a full disk can first show at the
    // flush; both results count.
    if (std::fflush(stdout) != 0 || n != static_cast<std::size_t>(octets.size()))
        return QStringLiteral("écriture interrompue sur la sortie standard");
    return {};
}

// Writes the bytes to the file opened for -o; returns the system's text on
// failure. The file appears only whole: a failed write leaves what was there
// before.
QString ecrireFichier(QSaveFile &fichier, QByteArrayView octets)
{
    // A short write skips commit(), the step that puts the temporary file in the target's place.
    if (fichier.write(octets.data(), octets.size()) != octets.size() || !fichier.commit())
        return fichier.errorString();
    return {};
}

} // namespace

// Readies the -o target and returns k_succes when there is nothing to open: no file, "-", or a
// file already held, which a second call keeps. releve takes its own path because its rows must be
// visible as they come, while a QSaveFile shows nothing before commit().
int Session::ouvrirFichier(const Appel &a)
{
    if (a.commande == QLatin1String("releve"))
        return ouvrirReleve(a);
    if (a.fichier.isEmpty() || a.fichier == QLatin1String("-") || m_fichier)
        return k_succes;
    auto fichier = std::make_unique<QSaveFile>(a.fichier);
    if (fichier->open(QIODevice::WriteOnly)) {
        m_fichier = std::move(fichier);
        return k_succes;
    }
    return refuserFichier(a, fichier->errorString());
}

// Tells a refused file both as a message and as the command's result, then returns the exit code
// so that a caller can return it directly. ouvrirReleve ends here too.
int Session::refuserFichier(const Appel &a, const QString &raison)
{
    const QString texte = QStringLiteral("impossible d'écrire %1 : %2").arg(a.fichier, raison);
    m_sortie.message(texte);
    m_sortie.resultat(a.commande, k_usage, {{QStringLiteral("error"), texte}});
    return k_usage;
}

// Reads one reply and sends it to the screen, to standard output or to the file. `apresOutput`
// marks the read as the second half of a query, so a failure is worded by texteQuery and carries
// "stage": "enter". The address must be the first argument, and for a named file ouvrirFichier
// must have filled m_fichier beforehand.
int Session::recevoir(const Appel &a, bool apresOutput)
{
    const QByteArray adresse = versOctets(rogner(a.arguments.at(0)));
    QJsonObject champs{{QStringLiteral("address"), adresse.toInt()}};
    // With -o -, the data take standard output; the JSON line goes to standard error.
    const bool surSortie = a.fichier == QLatin1String("-");
    const auto resultat = [&](int code, QJsonObject objet) {
        if (!surSortie) {
            m_sortie.resultat(a.commande, code, std::move(objet));
        } else if (m_sortie.json()) {
            const QByteArray ligne = m_sortie.objet(a.commande, code, std::move(objet)) + '\n';
            std::fwrite(ligne.constData(), 1, static_cast<std::size_t>(ligne.size()), stderr);
        }
        return code;
    };
    const auto echouer = [&](const QString &texte, int code) {
        m_sortie.message(texte);
        champs.insert(QStringLiteral("error"), texte);
        return resultat(code, champs);
    };

    // The inner block destroys the progress display before any message or result is written.
    Lecture l;
    {
        Avancement avancement(Avancement::choisir(m_sortie.json(), a.progression), a.commande);
        OptionsLecture options;
        options.progression = avancement.rappel();
        l = m_pilote.enterEntier(adresse, options);
    }
    if (!l.ok()) {
        // Puts the failed read in the form of a command's result, with the enter command it stands
        // for, because messageDe and texteQuery word only that form.
        const Resultat r{l.issue, {}, l.erreur, rogner(protocole::enter(adresse)), adresse};
        if (apresOutput)
            champs.insert(QStringLiteral("stage"), QStringLiteral("enter"));
        return echouer(apresOutput ? texteQuery(a, r) : messageDe(r),
                       r.issue == Issue::LiaisonPerdue ? k_liaisonPerdue : k_echec);
    }
    if (a.fichier.isEmpty()) {
        const QString texte = versTexte(rogner(l.octets));
        m_sortie.ligne(texte);
        champs.insert(QStringLiteral("reply"), texte);
        return reussite(a.commande, champs);
    }
    // Tested before anything is written, so a reply without such a block leaves the target as it
    // was.
    if (a.bloc && !l.entete.defini())
        return echouer(QStringLiteral("pas de bloc de longueur définie en tête de la réponse"),
                       k_echec);
    // Unlike the text shown without -o, these bytes are neither trimmed nor converted.
    const QByteArrayView donnees = a.bloc ? l.donnees() : QByteArrayView(l.octets);
    if (const QString refus =
            surSortie ? ecrireSortieStandard(donnees) : ecrireFichier(*m_fichier, donnees);
        !refus.isEmpty())
        return echouer(QStringLiteral("impossible d'écrire %1 : %2").arg(a.fichier, refus),
                       k_echec);
    // Hashes exactly the bytes written, so the sum can be compared with one taken of the file
    // itself.
    const QString empreinte =
        QString::fromLatin1(QCryptographicHash::hash(donnees, QCryptographicHash::Sha256).toHex());
    if (!surSortie)
        m_sortie.ligne(QStringLiteral("%1 octets écrits dans %2, SHA-256 %3")
                           .arg(enMilliers(donnees.size()), a.fichier, empreinte));
    champs.insert(QStringLiteral("file"), a.fichier);
    champs.insert(QStringLiteral("bytes"), donnees.size());
    champs.insert(QStringLiteral("sha256"), empreinte);
    if (a.bloc)
        champs.insert(QStringLiteral("block"), l.entete.longueur);
    return resultat(k_succes, champs);
}
