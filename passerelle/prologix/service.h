#pragma once

#include "passerelle/commun/face.h"

#include <memory>

class FacePrologix;

// The gateway's Prologix face: --prologix-pty LIEN and --prologix-tcp PORT,
// the TCP listener on the gateway's listening address and behind its access
// filter.
class ServicePrologix : public Face
{
public:
    ServicePrologix();
    ~ServicePrologix() override;

    void declarerOptions(QCommandLineParser &ligne) override;

    // Starts what the options ask for, if anything; prints "prologix pty
    // PATH" and "prologix tcp PORT" on the standard output. Returns the error
    // text of a bad port, a link that cannot be made or a port that cannot be
    // listened on. Never blocks.
    std::optional<QString> demarrer(const QCommandLineParser &ligne, Partage &partage) override;

private:
    std::unique_ptr<FacePrologix> m_face;
};
