/*
 * Turns one client's lines into board exchanges and into the bytes sent back. executer() gives a
 * command to commande(), which picks a handler by name, and gives data to donnees(), which writes
 * it to the addressed instrument. The handlers share m_reglages, so the address, automatic read
 * and wait set by one line govern the lines after it. Handlers that address an instrument or clear
 * the bus ask refusVerrou() before they call the board. An empty return means there is nothing to
 * send to the client.
 */
#include "passerelle/prologix/interprete.h"

#include "passerelle/commun/verrous.h"

#include "carte/entree.h"
#include "carte/session.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QLoggingCategory>

#include <optional>

Q_LOGGING_CATEGORY(lcPrologix, "testcarte.passerelle.prologix", QtInfoMsg)

namespace {

constexpr char k_fin[] = "\r\n";

QByteArray ligne(const QByteArray &texte)
{
    return texte + k_fin;
}

QByteArray erreur(const QString &texte)
{
    // Error lines go out as UTF-8, whatever bytes the client used.
    return ligne("Erreur : " + texte.toUtf8());
}

// ASCII digits only, at most 5 of them, within [min, max].
std::optional<int> entier(const QByteArray &texte, int min, int max)
{
    // The limit of five characters keeps valeur at 99999 or less, so the loop cannot overflow an
    // int. It also refuses "000030", although its value would be in range.
    if (texte.isEmpty() || texte.size() > 5)
        return std::nullopt;
    int valeur = 0;
    for (const char c : texte) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For "30", valeur goes from 0 to 3, then to 3 * 10 + 0 = 30. A sign has already been
        // refused as a non-digit.
        valeur = valeur * 10 + (c - '0');
    }
    if (valeur < min || valeur > max)
        return std::nullopt;
    return valeur;
}

QString texte(const QByteArray &octets)
{
    // Latin-1 gives every byte a character, so client bytes that are not valid UTF-8 can still be
    // quoted in an error. erreur() then encodes them again: 0xE9 goes back as 0xC3 0xA9.
    return QString::fromLatin1(octets);
}

QByteArray trop(const QByteArray &nom, const QList<QByteArray> &arguments)
{
    // Both texts are passed in a single arg() call, so a "%2" typed by the client is not taken for
    // a place marker.
    return erreur(QStringLiteral("++%1 ne prend pas d'argument (reçu « %2 »)")
                      .arg(texte(nom), texte(arguments.join(' '))));
}

QByteArray echecLiaison(const Resultat &r)
{
    return erreur(QStringLiteral("liaison avec la carte perdue (%1)").arg(r.erreur));
}

QByteArray aide()
{
    static const char *const lignes[] = {
        "Commandes (mode contrôleur) :",
        "++addr [0-30]          adresse de l'instrument",
        "++auto [0|1]           lecture après chaque ligne de données",
        "++clr                  Selected Device Clear (SDC) à l'instrument",
        "++eoi [0|1]            retenu ; la carte termine les messages elle-même",
        "++eos [0-3]            retenu ; la carte termine les messages elle-même",
        "++eot_enable [0|1]     ajouter ++eot_char à chaque message lu",
        "++eot_char [0-255]     octet ajouté",
        "++ifc                  Interface Clear (IFC)",
        "++loc                  Go To Local (GTL) à l'instrument",
        "++read [eoi|0-255]     lire l'instrument",
        "++read_tmo_ms [1-3000] attente d'une lecture (500 ms)",
        "++rst                  réglages par défaut",
        "++savecfg [0|1]        accepté, sans effet",
        "++spoll [0-30]         octet d'état (serial poll)",
        "++srq                  état de la ligne SRQ",
        "++ver                  version",
        "++mode [1]             mode contrôleur seulement",
        "++help                 cette aide",
        "Non disponibles avec cette carte : ++trg, ++llo, le mode périphérique.",
    };
    QByteArray texteAide;
    for (const char *l : lignes)
        texteAide += ligne(QByteArray(l));
    return texteAide;
}

} // namespace

QByteArray InterpretePrologix::version()
{
    return "Prologix GPIB-USB Controller version 6.107 (testcarte-passerelle " TESTCARTE_VERSION
           ")";
}

InterpretePrologix::InterpretePrologix(SessionCarte &bus, const TableVerrous *verrous)
    : m_bus(bus)
    , m_verrous(verrous)
{
}

QByteArray InterpretePrologix::refusVerrou(int adresse) const
{
    if (!m_verrous)
        return {};
    // An address of 7 runs the loop once, for 7; -1 runs it from 0 to 30. The first lock found
    // ends it, so a refusal of the whole bus names the lowest locked address.
    for (int a = adresse < 0 ? 0 : adresse; a <= (adresse < 0 ? 30 : adresse); ++a) {
        if (const auto titulaire = m_verrous->titulaire(a))
            return erreur(QStringLiteral("instrument %1 verrouillé par %2 ; rien n'est envoyé")
                              .arg(a)
                              .arg(*titulaire));
    }
    return {};
}

QByteArray InterpretePrologix::executer(const LignePrologix &l)
{
    // Tested before the line is told apart as command or data, because octets holds only its head:
    // a shortened command must not run and shortened data must not reach an instrument.
    if (l.tropLongue)
        return erreur(
            QStringLiteral("ligne de plus de %1 octets, ignorée").arg(DecoupeurLignes::k_ligneMax));
    return l.commande ? commande(l.octets) : donnees(l.octets);
}

QByteArray InterpretePrologix::commande(const QByteArray &ligneCommande)
{
    // simplified() trims the ends and joins runs of blanks, so "addr   5" gives "addr" and "5".
    // Splitting an empty text still gives one empty element, so takeFirst() has something to take
    // when the line was "++" alone; that ends as an unknown command.
    QList<QByteArray> arguments = ligneCommande.simplified().split(' ');
    const QByteArray nom = arguments.takeFirst().toLower();
    qCDebug(lcPrologix) << "commande" << nom << arguments;

    if (nom == "addr")
        return adresse(arguments);
    if (nom == "auto")
        return drapeau(nom, arguments, m_reglages.automatique);
    if (nom == "eoi")
        return drapeau(nom, arguments, m_reglages.eoi);
    if (nom == "eos")
        return reglage(nom, arguments, m_reglages.eos, 0, 3);
    if (nom == "eot_enable")
        return drapeau(nom, arguments, m_reglages.eotActif);
    if (nom == "eot_char")
        return reglage(nom, arguments, m_reglages.eotCaractere, 0, 255);
    if (nom == "read_tmo_ms")
        return reglage(nom, arguments, m_reglages.delaiLecture_ms, 1, 3000);
    // The member function is passed on to sansArgument(), which checks the arguments and the lock
    // before it calls it.
    if (nom == "clr")
        return sansArgument(nom, arguments, &SessionCarte::reset);
    if (nom == "loc")
        return sansArgument(nom, arguments, &SessionCarte::local);
    if (nom == "ifc") {
        if (!arguments.isEmpty())
            return trop(nom, arguments);
        // Interface Clear acts on the whole bus, so a lock on one instrument is enough to refuse
        // it.
        if (const QByteArray refus = refusVerrou(-1); !refus.isEmpty())
            return refus;
        // The names cross over here: clear() serves ++ifc, while ++clr uses reset().
        const Resultat r = m_bus.clear();
        return r.issue == Issue::LiaisonPerdue ? echecLiaison(r) : QByteArray();
    }
    if (nom == "read")
        return lecture(arguments);
    if (nom == "spoll")
        return sondage(arguments);
    if (nom == "srq")
        return arguments.isEmpty() ? srq() : trop(nom, arguments);
    if (nom == "rst") {
        if (!arguments.isEmpty())
            return trop(nom, arguments);
        // Puts back this client's settings, its address included (0), without sending anything to
        // the board.
        m_reglages = {};
        return {};
    }
    if (nom == "savecfg") {
        // Nothing is kept from one start to the next; the answer says so.
        if (arguments.isEmpty())
            return ligne("0");
        // The test is whether entier() returned a number, not whether it is non-zero, so "0" is
        // accepted as well as "1".
        if (arguments.size() == 1 && entier(arguments.front(), 0, 1))
            return {};
        return erreur(QStringLiteral("++savecfg attend 0 ou 1"));
    }
    if (nom == "ver")
        return arguments.isEmpty() ? ligne(version()) : trop(nom, arguments);
    if (nom == "help")
        return aide();
    if (nom == "mode")
        return mode(arguments);
    if (nom == "trg")
        return erreur(QStringLiteral("++trg impossible : la carte n'envoie pas Group Execute "
                                     "Trigger (GET)"));
    if (nom == "llo")
        return erreur(QStringLiteral("++llo impossible : la carte n'envoie pas Local Lockout "
                                     "(LLO)"));
    if (nom == "lon" || nom == "status")
        return erreur(QStringLiteral("++%1 est une commande du mode périphérique, que la carte "
                                     "ne connaît pas")
                          .arg(texte(nom)));
    return erreur(QStringLiteral("commande inconnue « ++%1 » (++help les liste)").arg(texte(nom)));
}

QByteArray InterpretePrologix::donnees(const QByteArray &texteDonnees)
{
    const QByteArray adresse = QByteArray::number(m_reglages.adresse);
    // A refusal of the data ends here, before the lock table is consulted or the board is called.
    if (const auto refus = refusSortie(adresse, texteDonnees))
        return erreur(*refus + QStringLiteral(" ; rien n'est envoyé"));
    if (const QByteArray refus = refusVerrou(m_reglages.adresse); !refus.isEmpty())
        return refus;
    const Resultat r = m_bus.sortie(adresse, texteDonnees);
    if (r.issue == Issue::LiaisonPerdue)
        return echecLiaison(r);
    // With ++auto on, the read follows every write that did not lose the link, so a line that
    // calls for no answer still costs a read.
    return m_reglages.automatique ? lire() : QByteArray();
}

QByteArray InterpretePrologix::lire()
{
    // ++read comes here without passing through donnees(), so the lock has to be checked here too.
    if (const QByteArray refus = refusVerrou(m_reglages.adresse); !refus.isEmpty())
        return refus;
    const Lecture l = m_bus.lire(QByteArray::number(m_reglages.adresse), {},
                                 Attente::parOctet(m_reglages.delaiLecture_ms));
    // echecLiaison() takes a Resultat and uses only its error text, so one is built from the
    // Lecture.
    if (l.issue == Issue::LiaisonPerdue)
        return echecLiaison({l.issue, {}, l.erreur, {}, {}});
    // Other failures are only logged. An error line sent here would arrive where the client
    // expects the instrument's own text.
    if (!l.ok()) {
        qCInfo(lcPrologix) << "rien lu à l'adresse" << m_reglages.adresse;
        return {};
    }
    QByteArray message = l.message();
    // ++eot_char accepts only 0 to 255, so the cast keeps the whole value: 200 is added as the
    // byte 0xC8.
    if (m_reglages.eotActif)
        message += static_cast<char>(m_reglages.eotCaractere);
    return message;
}

// Serves both forms of a setting: without an argument it answers the current value, with one it
// stores the new value and answers nothing. valeur is written only after the checks, so a refused
// argument leaves the setting as it was.
QByteArray InterpretePrologix::reglage(const QByteArray &nom, const QList<QByteArray> &arguments,
                                       int &valeur, int min, int max)
{
    if (arguments.isEmpty())
        return ligne(QByteArray::number(valeur));
    // Several arguments count as no number, so "++eos 1 2" gets the same error as "++eos 9".
    const auto nouvelle =
        arguments.size() == 1 ? entier(arguments.front(), min, max) : std::nullopt;
    if (!nouvelle)
        return erreur(QStringLiteral("++%1 attend un nombre de %2 à %3 (reçu « %4 »)")
                          .arg(texte(nom))
                          .arg(min)
                          .arg(max)
                          .arg(texte(arguments.join(' '))));
    valeur = *nouvelle;
    return {};
}

QByteArray InterpretePrologix::drapeau(const QByteArray &nom, const QList<QByteArray> &arguments,
                                       bool &valeur)
{
    // The flag goes through an int copy so that reglage() can check and print it as 0 or 1. After
    // a query or a refusal the copy is unchanged, and so is the flag.
    int nombre = valeur ? 1 : 0;
    const QByteArray reponse = reglage(nom, arguments, nombre, 0, 1);
    valeur = nombre != 0;
    return reponse;
}

QByteArray InterpretePrologix::adresse(const QList<QByteArray> &arguments)
{
    // Must come before reglage(), which would answer a second argument with its general error
    // about a number.
    if (arguments.size() >= 2)
        return erreur(QStringLiteral("adresse secondaire impossible : la carte n'adresse que les "
                                     "adresses primaires"));
    return reglage("addr", arguments, m_reglages.adresse, 0, 30);
}

QByteArray InterpretePrologix::lecture(const QList<QByteArray> &arguments)
{
    // The board reads one whole message, up to the instrument's end; "eoi"
    // and an end byte ask for what it does anyway.
    if (arguments.size() > 1 || (arguments.size() == 1 && arguments.front().toLower() != "eoi" &&
                                 !entier(arguments.front(), 0, 255)))
        return erreur(QStringLiteral("++read attend eoi ou un octet de 0 à 255 (reçu « %1 »)")
                          .arg(texte(arguments.join(' '))));
    return lire();
}

QByteArray InterpretePrologix::sondage(const QList<QByteArray> &arguments)
{
    if (arguments.size() >= 2)
        return erreur(QStringLiteral("adresse secondaire impossible : la carte n'adresse que les "
                                     "adresses primaires"));
    // "++spoll 12" polls 12 without touching m_reglages.adresse, so later data lines still go to
    // the address set by ++addr.
    int cible = m_reglages.adresse;
    if (arguments.size() == 1) {
        const auto n = entier(arguments.front(), 0, 30);
        if (!n)
            return erreur(QStringLiteral("++spoll attend une adresse de 0 à 30 (reçu « %1 »)")
                              .arg(texte(arguments.front())));
        cible = *n;
    }
    if (const QByteArray refus = refusVerrou(cible); !refus.isEmpty())
        return refus;
    const Resultat r =
        m_bus.status(QByteArray::number(cible), Attente::parOctet(m_reglages.delaiLecture_ms));
    if (r.issue == Issue::LiaisonPerdue)
        return echecLiaison(r);
    // A reply without the leading '$' is not converted and counts as no status byte.
    const auto octet = r.reponse.startsWith('$') ? texteVersEntier(r.reponse) : std::nullopt;
    // The order matters: octet is known to hold a value before it is dereferenced. As with a read,
    // the client gets no answer on failure, only the log does.
    if (!r.ok() || !octet || *octet < 0 || *octet > 255) {
        qCInfo(lcPrologix) << "pas d'octet d'état à l'adresse" << cible;
        return {};
    }
    return ligne(QByteArray::number(*octet));
}

QByteArray InterpretePrologix::srq()
{
    // m_bus.ligne() is an exchange with the board, not the helper that adds CR LF. It uses the
    // link's short wait, not ++read_tmo_ms.
    const Resultat r = m_bus.ligne(protocole::srq(), LiaisonSerie::k_attenteCourte_ms);
    if (r.issue == Issue::LiaisonPerdue)
        return echecLiaison(r);
    // Unlike a failed read or poll, this failure is answered with an error line, since the board
    // itself did not give a usable reply.
    if (!r.ok() || (r.reponse != "0" && r.reponse != "1"))
        return erreur(QStringLiteral("la carte n'a pas donné l'état de la ligne SRQ"));
    return ligne(r.reponse);
}

QByteArray InterpretePrologix::mode(const QList<QByteArray> &arguments)
{
    if (arguments.isEmpty())
        return ligne("1");
    // The text itself is compared, so "01" is refused here although entier() would read it as 1.
    if (arguments.size() == 1 && arguments.front() == "1")
        return {};
    if (arguments.size() == 1 && arguments.front() == "0")
        return erreur(QStringLiteral("mode périphérique impossible : la carte est toujours "
                                     "contrôleur"));
    return erreur(QStringLiteral("++mode attend 1 (contrôleur)"));
}

QByteArray InterpretePrologix::sansArgument(const QByteArray &nom,
                                            const QList<QByteArray> &arguments,
                                            Resultat (SessionCarte::*action)(const QByteArray &))
{
    if (!arguments.isEmpty())
        return trop(nom, arguments);
    if (const QByteArray refus = refusVerrou(m_reglages.adresse); !refus.isEmpty())
        return refus;
    // action is reset() or local(), called with the address as text. Only a lost link is reported;
    // any other outcome gives an empty answer.
    const Resultat r = (m_bus.*action)(QByteArray::number(m_reglages.adresse));
    return r.issue == Issue::LiaisonPerdue ? echecLiaison(r) : QByteArray();
}
