#pragma once

#include "passerelle/commun/face.h"

#include <QStringList>

#include <memory>

class ServeurHislip;

// The gateway's HiSLIP face: --hislip [PORT], 4880 when no port follows, on
// the gateway's listening address and behind its access filter; hislip0 is
// the instrument --inst0 names, or the gateway itself.
class ServiceHislip : public Face
{
public:
    ServiceHislip();
    ~ServiceHislip() override;

    // The command line with the default port after a --hislip that has none,
    // for a parser whose options always take their value.
    static QStringList completerArguments(QStringList arguments);

    void declarerOptions(QCommandLineParser &ligne) override;

    // Starts the server if --hislip is given; prints "hislip PORT" on the
    // standard output. Returns the error text of a bad port or a port that
    // cannot be listened on. Never blocks.
    std::optional<QString> demarrer(const QCommandLineParser &ligne, Partage &partage) override;

private:
    std::unique_ptr<ServeurHislip> m_serveur;
};
