#pragma once

#include "passerelle/commun/face.h"

#include <memory>

class Releves;

// The gateway's series: --releve NOM=ADR:TEXTE@PERIODE (repeatable) reads
// instrument ADR with TEXTE once a period from the start, each series one
// client of the bus's turns; --releves-dossier DIR appends every reading to
// DIR/NOM.csv. The page and /metrics show them (the LAN face).
class ServiceReleves : public Face
{
public:
    ServiceReleves();
    ~ServiceReleves() override;

    void declarerOptions(QCommandLineParser &ligne) override;
    std::optional<QString> verifierOptions(const QCommandLineParser &ligne) override;
    // Creates the series and starts them; prints "releve NOM" for each.
    std::optional<QString> demarrer(const QCommandLineParser &ligne, Partage &partage) override;

    // The series once started; null before.
    Releves *releves() const { return m_releves.get(); }

private:
    std::unique_ptr<Releves> m_releves;
};
