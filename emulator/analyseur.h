#pragma once

#include <QByteArray>

#include <optional>

// Cuts the byte stream that the board receives into commands. A command ends
// at LF (the CR that follows is dropped); "local(" and "reset(" end at their
// closing parenthesis, as they carry no terminator.
class AnalyseurCommandes
{
public:
    // A line longer than this without an end is thrown away.
    static constexpr qsizetype k_ligneMax = 4096;

    void ajouter(const QByteArray &octets);

    // The next complete command, without its terminator, if one is there.
    std::optional<QByteArray> suivante();

private:
    QByteArray m_tampon;
};
