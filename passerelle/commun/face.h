#pragma once

#include <QString>

#include <optional>

class Partage;
class QCommandLineParser;

// A further network face of the gateway, next to VXI-11, on the same board
// and under the same exchange guard. The program declares every face's
// options, then starts each on the shared part: the bus, the access filter,
// the lock table, the SRQ watch, the identity.
class Face
{
public:
    virtual ~Face() = default;

    // Adds the face's options to the command line.
    virtual void declarerOptions(QCommandLineParser &ligne) = 0;

    // Checks what the options ask for that needs no board, before the board
    // is opened: the error text ends the program then, nothing sent.
    virtual std::optional<QString> verifierOptions(const QCommandLineParser &ligne)
    {
        (void)ligne;
        return std::nullopt;
    }

    // Starts the face if its options ask for it; the error text when it
    // cannot, which ends the program. Never blocks.
    virtual std::optional<QString> demarrer(const QCommandLineParser &ligne, Partage &partage) = 0;
};
