#pragma once

#include <QByteArray>

#include <optional>

class LiaisonSerie;

struct CarteTrouvee
{
    int numero = 0;     // n of the device name "COMn"
    QByteArray rapport; // the configuration report, as received
};

// Tries COM1 to COM20 in turn: opens each device that exists, writes
// "config", pauses 100 ms and takes the first device whose reply holds
// "Interface GPIB address". The port then stays open on it, and `reponse`
// is emptied. Every other device is closed again, including one that opened
// but refused the write. Processes pending window events after each step, so
// the caller guards the link. Blocks for 100 ms per device that opens; never
// raises.
std::optional<CarteTrouvee> chercherCarte(LiaisonSerie &rs232);
