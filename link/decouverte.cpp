#include "link/decouverte.h"

#include "link/liaison.h"
#include "link/ports.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QCoreApplication>

namespace {

constexpr quint32 k_pauseRapport_ms = 100;

void traiterEvenements()
{
    QCoreApplication::processEvents();
}

bool ouvrirPort(LiaisonSerie &rs232, const QString &peripherique)
{
    try {
        if (peripherique.isEmpty())
            throw ErreurLiaison(QStringLiteral("No such file or directory"));
        rs232.setNomPeripherique(peripherique);
        rs232.ouvrir();
        traiterEvenements();
        return true;
    } catch (const ErreurLiaison &) {
        rs232.fermer();
        traiterEvenements();
        return false;
    }
}

bool demanderConfig(LiaisonSerie &rs232)
{
    rs232.viderReponse();
    try {
        rs232.envoie(protocole::config());
        traiterEvenements();
        return true;
    } catch (const ErreurLiaison &) {
        return false;
    }
}

} // namespace

std::optional<CarteTrouvee> chercherCarte(LiaisonSerie &rs232)
{
    const QStringList liste = listePorts();
    for (int n = k_premierPort; n <= k_dernierPort; ++n) {
        if (!ouvrirPort(rs232, peripheriqueDuPort(n, liste)))
            continue;
        // A device that opened but refused the write counts as one that did
        // not answer: it is closed and the search goes on.
        if (demanderConfig(rs232)) {
            LiaisonSerie::attente(k_pauseRapport_ms);
            // A report that has come in by now counts, even while it is still
            // being gathered: a USB-serial bridge ends it up to a latency late.
            rs232.rassembler();
            traiterEvenements();
            const QByteArray copie = rs232.lireReponse();
            if (rogner(copie).contains(protocole::k_marqueRapport)) {
                rs232.viderReponse();
                return CarteTrouvee{n, copie};
            }
        }
        rs232.fermer();
    }
    return std::nullopt;
}
