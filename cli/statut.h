#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// A status byte as the board reports it: "$" then hexadecimal digits.
struct OctetEtat
{
    QByteArray hex;   // the digits, as received
    QByteArray bits;  // each digit as four binary digits
    QStringList noms; // the IEEE 488.2 bits that are set: RQS/MSS, ESB, MAV
    int valeur = 0;

    bool rqs() const { return (valeur & 0x40) != 0; }
    // The window's line "41h     (01000001b)", then the names.
    QString ligne() const;
    QJsonObject json() const;
};

// Reads a trimmed reply; nothing when it is not "$" and hexadecimal digits.
std::optional<OctetEtat> lireOctetEtat(const QByteArray &reponse);
