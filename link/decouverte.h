#pragma once

#include "link/verdict.h"

#include <QByteArray>
#include <QList>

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
//
// With `verdicts`, records why each device was or was not the board, COM1
// first, then the devices listed beyond COM20, which are not tried. The
// verdicts also go to the link's journal when it is on. Finding them out
// changes nothing in the search: no device is opened or written to for it.
std::optional<CarteTrouvee> chercherCarte(LiaisonSerie &rs232, QList<Verdict> *verdicts = nullptr);

// Tries COM1 to COM20 as the search does, with the same bytes and pauses, but
// goes on past the board and closes every device again: the verdict of each,
// then those of the devices listed beyond COM20. Blocks for 100 ms per device
// that opens; never raises.
QList<Verdict> examinerPorts(LiaisonSerie &rs232);
