/*
 * Collects received bytes in one buffer and cuts whole commands from its front, so a command may
 * arrive split over several reads. The caller adds bytes with ajouter, then calls suivante until
 * it returns nothing; an unfinished command stays for the next bytes.
 */
#include "emulator/analyseur.h"

namespace {

bool sansTerminateur(const QByteArray &tampon)
{
    return tampon.startsWith("local(") || tampon.startsWith("reset(");
}

} // namespace

void AnalyseurCommandes::ajouter(const QByteArray &octets)
{
    m_tampon += octets;
    if (m_tampon.size() > k_ligneMax && !m_tampon.contains('\n') && !m_tampon.contains(')'))
        m_tampon.clear();
}

std::optional<QByteArray> AnalyseurCommandes::suivante()
{
    qsizetype debut = 0;
    while (debut < m_tampon.size() && (m_tampon[debut] == '\r' || m_tampon[debut] == '\n'))
        ++debut;
    m_tampon.remove(0, debut);
    if (m_tampon.isEmpty())
        return std::nullopt;

    const qsizetype lf = m_tampon.indexOf('\n');
    qsizetype fin = lf;
    qsizetype longueur = lf;
    if (sansTerminateur(m_tampon)) {
        const qsizetype parenthese = m_tampon.indexOf(')');
        // An LF before the parenthesis wins, so an unclosed "local(" ends with its own line.
        if (parenthese >= 0 && (lf < 0 || parenthese < lf)) {
            fin = parenthese;
            // The parenthesis stays in the command, while an LF does not: "local(5)" has fin 7 and
            // longueur 8.
            longueur = parenthese + 1;
        }
    }
    if (fin < 0)
        return std::nullopt;
    QByteArray commande = m_tampon.left(longueur);
    m_tampon.remove(0, fin + 1);
    if (commande.endsWith('\r'))
        commande.chop(1);
    return commande;
}
