// Opening the link: the board searched for or the port named, its report
// read, and the commands that show what was found (ports, config).

#include "cli/session.h"

#include "cli/ports.h"
#include "link/decouverte.h"
#include "link/ports.h"
#include "link/protocole.h"
#include "link/texte.h"
#include "link/verdict.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "COM3" → the device it designates; anything else is a path, a relative
// one taken from the current directory (the serial port would look in /dev).
// Read by hand: a pattern would be compiled on every run for one word, and
// the command's own start is most of a one-shot command's time.
QString peripheriqueDe(const QString &port)
{
    const QStringView numero = QStringView(port).mid(3);
    const bool com =
        port.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) && !numero.isEmpty() &&
        std::all_of(numero.begin(), numero.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!com)
        return QFileInfo(port).absoluteFilePath();
    return peripheriqueDuPort(numero.toInt(), listePorts());
}

// What a device that would not open is: /dev/null and the like are no
// serial port, whatever holds them.
bool pasUnPortSerie(const QString &chemin)
{
    struct stat etat
    {
    };
    if (::stat(QFile::encodeName(chemin).constData(), &etat) != 0)
        return false;
    if (!S_ISCHR(etat.st_mode))
        return true;
    const int fd = ::open(QFile::encodeName(chemin).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    return !terminal;
}

} // namespace

int Session::connecter()
{
    if (m_connectee)
        return k_succes;
    if (m_port.isEmpty()) {
        QList<Verdict> verdicts;
        const auto carte = chercherCarte(m_rs232, &verdicts);
        if (!carte) {
            const QString texte = QStringLiteral("Aucune carte trouvée sur COM1 à COM20");
            m_sortie.message(texte);
            m_sortie.message(details(verdicts));
            m_sortie.message(QStringLiteral(
                "Une carte qui attend encore un instrument ne répond qu'après son délai : "
                "--port l'attend."));
            QJsonArray json;
            for (const Verdict &v : verdicts)
                json.append(
                    QJsonObject{{QStringLiteral("port"), QStringLiteral("COM%1").arg(v.numero)},
                                {QStringLiteral("device"), v.peripherique},
                                {QStringLiteral("verdict"), cleVerdict(v.sorte)},
                                {QStringLiteral("explanation"), v.explication}});
            m_refus = {{QStringLiteral("error"), texte}, {QStringLiteral("verdicts"), json}};
            return k_pasDeCarte;
        }
        // What came before the report answered someone else's commands.
        const qsizetype debut = protocole::debutRapport(carte->rapport);
        for (const QByteArray &l : lignesDe(carte->rapport.left(debut))) {
            const QByteArray ligne = rogner(l);
            if (!ligne.isEmpty() && ligne != rogner(protocole::config()))
                m_inattenduesRecherche << ligne;
        }
        m_rapport = carte->rapport.mid(debut);
        m_peripherique = m_rs232.nomPeripherique();
    } else {
        m_peripherique = peripheriqueDe(m_port);
        try {
            if (m_peripherique.isEmpty())
                throw ErreurLiaison(QStringLiteral("No such file or directory"));
            m_rs232.setNomPeripherique(m_peripherique);
            m_rs232.ouvrir();
        } catch (const ErreurLiaison &erreur) {
            const QString raison =
                pasUnPortSerie(m_peripherique)
                    ? QStringLiteral("pas un port série. Remède : donner à --port le "
                                     "périphérique de la carte (« ports » les liste)")
                    : verdictRefus(m_peripherique, QString::fromUtf8(erreur.what()));
            const QString texte = QStringLiteral("Impossible d'ouvrir %1 : %2").arg(m_port, raison);
            m_sortie.message(texte);
            m_refus = {{QStringLiteral("error"), texte},
                       {QStringLiteral("device"), m_peripherique}};
            return k_pasDeCarte;
        }
        // A board still waiting on the bus for an earlier command answers
        // only once its time-out has run: wait for it rather than call it
        // absent.
        const quint32 limite =
            m_attente_ms > 0 ? m_attente_ms : PiloteCarte::k_delaiMax_ms + PiloteCarte::k_marge_ms;
        int ecartes = 0;
        const Resultat r = m_pilote.rapport(limite, &ecartes, [&] {
            m_sortie.message(
                QStringLiteral("Pas encore de rapport de %1 : la carte attend peut-être "
                               "encore un instrument ; attente jusqu'à %2 s")
                    .arg(m_port)
                    .arg(limite / 1000));
        });
        if (ecartes > 0)
            m_sortie.message(
                QStringLiteral("%1 réponse(s) Err4 d'une commande précédente écartée(s) "
                               "avant le rapport")
                    .arg(ecartes));
        if (!r.ok() || !rogner(r.reponse).contains(protocole::k_marqueRapport)) {
            QString texte = QStringLiteral("Aucune carte ne répond sur %1").arg(m_port);
            if (r.issue == Issue::LiaisonPerdue)
                texte = messageDe(r);
            else if (r.issue == Issue::Tronquee && !r.erreur.isEmpty())
                texte = QStringLiteral("La carte sur %1 a répondu : %2").arg(m_port, r.erreur);
            else if (protocole::partieDeRapport(r.reponse))
                // The board is there: its report lacks the line the tool needs.
                texte = QStringLiteral("La carte sur %1 a répondu, mais son rapport n'a pas de "
                                       "ligne « %2 » : son adresse est inconnue")
                            .arg(m_port, QString::fromLatin1(protocole::k_marqueRapport));
            m_sortie.message(texte);
            m_refus = {{QStringLiteral("error"), texte},
                       {QStringLiteral("device"), m_peripherique}};
            m_rs232.fermer();
            return r.issue == Issue::LiaisonPerdue ? k_liaisonPerdue : k_pasDeCarte;
        }
        m_rapport = r.reponse;
    }
    const ChampsRapport champs = PiloteCarte::lireRapport(m_rapport);
    m_etat.adr_carte = champs.adr_carte;
    m_etat.delai_ms = champs.delai_ms;
    m_connectee = true;
    m_rapportFrais = true;
    return k_succes;
}

int Session::ports()
{
    QList<int> absents;
    for (const VerdictPort &v : verdictsPorts(&absents)) {
        m_sortie.ligne(QStringLiteral("%1\t%2\t%3").arg(v.port, v.peripherique, v.explication));
        reussite(QStringLiteral("ports"), {{QStringLiteral("port"), v.port},
                                           {QStringLiteral("device"), v.peripherique},
                                           {QStringLiteral("verdict"), v.verdict},
                                           {QStringLiteral("explanation"), v.explication}});
    }
    // The numbers without a device, summed up as the window's details do.
    m_sortie.ligne(listeDesAbsents(absents));
    return k_succes;
}

QByteArrayList Session::lignesDe(const QByteArray &texte)
{
    QByteArrayList lignes;
    qsizetype debut = 0;
    for (qsizetype i = 0; i <= texte.size(); ++i) {
        if (i < texte.size() && texte.at(i) != '\n' && texte.at(i) != '\r')
            continue;
        // The second byte of a two-byte line end.
        if (i > debut || i == 0 || i == texte.size() || texte.at(i - 1) == texte.at(i))
            lignes.append(texte.mid(debut, i - debut));
        debut = i + 1;
    }
    while (!lignes.isEmpty() && lignes.constLast().isEmpty())
        lignes.removeLast();
    return lignes;
}

int Session::config()
{
    // Read when the link opened for this command; later (a script, after a
    // board reset), the board is asked again: what it says of itself now.
    if (!std::exchange(m_rapportFrais, false)) {
        const Resultat r = m_pilote.rapport(LiaisonSerie::k_attenteCourte_ms);
        if (r.ok() && r.reponse.contains(protocole::k_marqueRapport))
            m_rapport = r.reponse;
    }
    const QByteArray rapport = lignesDe(m_rapport).join('\n');
    const ChampsRapport champs = PiloteCarte::lireRapport(m_rapport);
    if (champs.delai_ms > 0)
        m_etat.delai_ms = champs.delai_ms;
    if (!champs.adresse.isEmpty())
        m_etat.adr_carte = champs.adr_carte;
    const QString texte = versTexte(rogner(rapport));
    m_sortie.ligne(texte);
    m_sortie.ligne(QStringLiteral("Adresse: ") + versTexte(champs.adresse));
    m_sortie.ligne(QStringLiteral("Délai de réponse: ") + versTexte(champs.timeout) +
                   QStringLiteral(" S"));
    return reussite(QStringLiteral("config"),
                    {{QStringLiteral("reply"), texte},
                     {QStringLiteral("address"), m_etat.adr_carte},
                     {QStringLiteral("timeout"), int(m_etat.delai_ms / 1000)},
                     {QStringLiteral("device"), m_peripherique}});
}
