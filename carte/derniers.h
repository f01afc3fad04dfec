#pragma once

#include <QList>

#include <utility>

// The last lines or failures told: what nobody takes is not kept for ever.
template <typename T> void garderLesDerniers(QList<T> &liste, T element)
{
    constexpr qsizetype k_gardes = 64;
    liste.append(std::move(element));
    if (liste.size() > k_gardes)
        liste.remove(0, liste.size() - k_gardes);
}
