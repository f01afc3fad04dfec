// The gateway's RPC decoder on any bytes: record marking, the call header and
// every procedure's arguments. Never reads outside its input, never keeps
// more than its bounds allow.
#include "passerelle/vxi11/protocole.h"
#include "passerelle/vxi11/rpc.h"
#include "passerelle/vxi11/xdr.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    const QByteArray flux(reinterpret_cast<const char *>(donnees), static_cast<qsizetype>(taille));
    Enregistrements enregistrements(vxi11::k_enregistrementMax);
    // Handed over in uneven pieces, as TCP does.
    QList<QByteArray> appels;
    for (qsizetype i = 0, n = 1; i < flux.size(); i += n, n = n * 3 % 17 + 1)
        appels += enregistrements.ajouter(flux.mid(i, n));
    // The whole input as one record too.
    appels += flux;
    for (const QByteArray &enregistrement : appels) {
        if (quint32(enregistrement.size()) > vxi11::k_enregistrementMax)
            __builtin_trap();
        rpc::Appel appel;
        if (rpc::lireAppel(enregistrement, appel) != rpc::Lecture::Appel)
            continue;
        for (quint32 p : {1U, 11U, 12U, 13U, 14U, 15U, 16U, 17U, 18U, 19U, 20U, 22U, 23U}) {
            const auto op = vxi11::lireOperation(p, appel.arguments);
            if (op && quint32(op->data.size()) > vxi11::k_donneesMax)
                __builtin_trap();
        }
        const auto lien = vxi11::lireCreateLink(appel.arguments);
        if (lien && quint32(lien->device.size()) > vxi11::k_nomMax)
            __builtin_trap();
        vxi11::lireRemoteFunc(appel.arguments);
        vxi11::lireLien(appel.arguments);
    }
    return 0;
}
