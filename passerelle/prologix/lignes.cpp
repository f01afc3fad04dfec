/*
 * Cuts a byte stream into lines one byte at a time: ajouter() sorts out escapes and line ends,
 * ajouterOctet() stores the rest, and finir() emits the line and resets the state that otherwise
 * lasts from call to call.
 */
#include "passerelle/prologix/lignes.h"

namespace {

constexpr char k_esc = 0x1B;

} // namespace

QList<LignePrologix> DecoupeurLignes::ajouter(QByteArrayView octets)
{
    QList<LignePrologix> lignes;
    for (const char c : octets) {
        if (m_echappement) {
            m_echappement = false;
            ajouterOctet(c, true);
        } else if (c == k_esc) {
            m_echappement = true;
        } else if (c == '\r' || c == '\n') {
            finir(lignes);
        } else {
            ajouterOctet(c, false);
        }
    }
    return lignes;
}

void DecoupeurLignes::ajouterOctet(char c, bool echappe)
{
    // Counting stops at two, so "+++x" is a command holding "+x", while "+a+" is data.
    if (!m_autreEnTete && m_plusEnTete < 2) {
        if (c == '+' && !echappe)
            ++m_plusEnTete;
        else
            m_autreEnTete = true;
    }
    if (m_ligne.size() < k_ligneMax)
        m_ligne += c;
    else
        m_tropLongue = true;
}

void DecoupeurLignes::finir(QList<LignePrologix> &lignes)
{
    // The LF of a CR LF finds m_ligne empty and adds no line.
    if (!m_ligne.isEmpty()) {
        LignePrologix ligne;
        ligne.commande = m_plusEnTete == 2;
        ligne.octets = ligne.commande ? m_ligne.mid(2) : m_ligne;
        ligne.tropLongue = m_tropLongue;
        lignes.append(std::move(ligne));
    }
    m_ligne.clear();
    m_plusEnTete = 0;
    m_autreEnTete = false;
    m_tropLongue = false;
}
