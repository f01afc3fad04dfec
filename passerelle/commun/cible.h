#pragma once

// What a client names behind the gateway: an instrument, the bus, the
// gateway itself. Every face reads its own names into this.
struct Cible
{
    enum class Genre {
        Instrument, // an instrument at a GPIB primary address
        Interface,  // the bus itself: IFC, DCL, the whole-bus lock
        Passerelle, // the gateway, answering *IDN?
    };
    Genre genre = Genre::Instrument;
    int adresse = 0; // the instrument's; 0 for the others

    friend bool operator==(const Cible &, const Cible &) = default;
};
