#include "banc.h"

#include "link/fin.h"
#include "ui/plateforme.h"

#include <QTest>

std::unique_ptr<EmulateurCarte> demarrerCarte(ReglagesCarte reglages)
{
    auto carte = std::make_unique<EmulateurCarte>(std::move(reglages));
    QString erreur;
    if (!carte->demarrer(&erreur))
        qFatal("no pseudo-terminal: %s", qPrintable(erreur));
    return carte;
}

ReglagesCarte carteMuette()
{
    ReglagesCarte reglages;
    reglages.mode = ReglagesCarte::Mode::Muette;
    return reglages;
}

ReglagesCarte carteRapide(QList<int> instruments, int adresse)
{
    ReglagesCarte reglages;
    reglages.adresse = adresse;
    reglages.err4_ms = 0;
    reglages.accuseSonde = "OK";
    for (const int n : instruments)
        reglages.instruments.insert(n, Instrument{});
    return reglages;
}

PortsDeTest::PortsDeTest(const QStringList &chemins)
{
    qputenv("TESTCARTE_PORTS", chemins.join(u':').toLocal8Bit());
}

PortsDeTest::~PortsDeTest()
{
    qunsetenv("TESTCARTE_PORTS");
}

Temoin::Temoin()
    : bipsAuDepart(plateforme::nombreDeBips())
{
    DemandeDeFin::instance().reinitialiser();
    DemandeDeFin::instance().setArret([] {});
    plateforme::setIntercepteurMessage(
        [this](const QString &texte, QMessageBox::Icon icone, const QString &details) {
            messages.append({texte, icone, details});
        });
}

Temoin::~Temoin()
{
    plateforme::setIntercepteurMessage({});
    DemandeDeFin::instance().reinitialiser();
}

int Temoin::bips() const
{
    return plateforme::nombreDeBips() - bipsAuDepart;
}

QStringList Temoin::textes() const
{
    QStringList liste;
    for (const auto &m : messages)
        liste << m.texte;
    return liste;
}

bool Temoin::finDemandee() const
{
    return DemandeDeFin::instance().demandee();
}

LiaisonOuverte::LiaisonOuverte(ReglagesCarte reglages)
    : carte(demarrerCarte(std::move(reglages)))
    , liaison(etat)
{
    liaison.setNomPeripherique(carte->chemin());
    liaison.ouvrir();
    Timer1.setInterval(1000);
}
