#pragma once

#include "link/texte.h"

#include <QByteArray>
#include <QString>

// Small conversions the command files share.
namespace outils {

// An argument as the board gets it: trimmed, in bytes.
inline QByteArray octets(const QString &texte)
{
    return versOctets(rogner(texte));
}

// An address as JSON: always the number.
inline int numero(const QString &adresse)
{
    return rogner(adresse).toInt();
}

} // namespace outils

using outils::numero;
using outils::octets;
