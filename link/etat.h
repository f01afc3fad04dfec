#pragma once

#include <QtGlobal>

#include <array>

// What the tool knows of the board, shared by every command.
struct EtatCarte
{
    static constexpr int k_adresses = 31; // GPIB primary addresses 0 to 30

    quint32 delai_ms = 0;                    // the board's response time-out, in milliseconds
    int adr_carte = 0;                       // the board's own (controller) GPIB address
    std::array<bool, k_adresses> presents{}; // addresses the last scan found in use

    // Reads the presence table; any address outside 0 to 30 is absent.
    bool present(int adresse) const
    {
        return adresse >= 0 && adresse < k_adresses && presents[static_cast<std::size_t>(adresse)];
    }
};
