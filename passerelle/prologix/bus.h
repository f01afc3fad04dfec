#pragma once

#include "carte/pilote.h"

#include <QByteArray>
#include <QString>

class Bus;

// The board's exchanges as the Prologix face needs them, on the gateway's
// bus, which keeps the replies the board still owes from reaching the wrong
// caller, whichever face asked. Each takes the exchange guard for its
// duration (it nests inside a guard the caller holds) and blocks as the
// bus's function it calls does; none raises. Addresses are GPIB primary
// addresses, 0 to 30. The outcomes are the core's: LiaisonPerdue when the
// link is gone, SansReponse when nobody answered in time.
class BusCarte
{
public:
    explicit BusCarte(Bus &bus);

    Echange &echange();

    // Why the board cannot carry this text in one "output(" to this address,
    // in one French sentence; empty when it can. Refused: NUL, CR and LF (the
    // board's framing), bytes 0x80 to 0x9F (outside Latin-1), and a command
    // longer than the board takes (refusSortie). Never blocks.
    static QString refus(int adresse, QByteArrayView texte);

    // "output(": the text as it stands, awaiting nothing. Only for a text that
    // refus() accepts.
    Resultat ecrire(int adresse, const QByteArray &texte);

    // "enter(", waiting up to delai_ms and never past the board's own
    // time-out, each byte giving the wait its length again. Ok: the
    // instrument's message as the client gets it, ended by LF (a definite
    // block whole and exact). SansReponse when nobody talked in time.
    Resultat lire(int adresse, int delai_ms);

    // The status byte ("status(" then "enter("), waiting as lire(). Ok: the
    // reply is the byte in decimal ("65"); a reply that is no "$" and
    // hexadecimal byte is SansReponse.
    Resultat statut(int adresse, int delai_ms);

    Resultat effacer(int adresse); // SDC: "reset("
    Resultat local(int adresse);   // GTL: "local("
    Resultat ifc();                // IFC: "clear"

    // The SRQ line, "SRQ?": Ok with "0" or "1"; any other reply is SansReponse.
    Resultat srq();

private:
    Bus &m_bus;
};
