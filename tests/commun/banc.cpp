/*
 * Builds board settings, starts the emulated board and opens a serial link on the pseudo-terminal
 * path it reports, so tests exercise the link without hardware. Around that, it redirects two
 * process-wide hooks, the message box interceptor and the request to end the application, into a
 * local record, and resets them when the fixture goes. A separate helper measures dialog texts
 * against the room their widgets leave.
 */
#include "banc.h"

#include "link/fin.h"
#include "ui/plateforme.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

std::unique_ptr<EmulateurCarte> demarrerCarte(ReglagesCarte reglages)
{
    auto carte = std::make_unique<EmulateurCarte>(std::move(reglages));
    QString erreur;
    // A board that can't start ends the whole test program, so callers don't have to check the
    // returned pointer.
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
    // The callback captures this object, so the destructor has to remove it before messages is
    // destroyed.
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
    // The beep counter outlives the fixture, so only the difference from its value at construction
    // counts here.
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

CarteOuverte::CarteOuverte(ReglagesCarte reglages, quint32 delai_ms)
    : carte(demarrerCarte(std::move(reglages)))
    , liaison(etat)
{
    liaison.setNomPeripherique(carte->chemin());
    liaison.ouvrir();
    etat.delai_ms = delai_ms;
}

LiaisonOuverte::LiaisonOuverte(ReglagesCarte reglages)
    : carte(demarrerCarte(std::move(reglages)))
    , liaison(etat)
{
    liaison.setNomPeripherique(carte->chemin());
    liaison.ouvrir();
    Timer1.setInterval(1000);
}

QStringList textesCoupes(const QWidget *dialogue)
{
    QStringList coupes;
    auto verifier = [&](const QWidget *w, const QString &texte, int place) {
        const int largeur = QFontMetrics(w->font()).horizontalAdvance(texte);
        if (largeur > place)
            coupes << QStringLiteral("%1: %2 (%3 > %4)")
                          .arg(w->objectName(), texte)
                          .arg(largeur)
                          .arg(place);
    };
    // A text exactly as wide as its room passes: with 100 pixels of contents and a margin of 4, 92
    // fits and 93 is reported.
    for (const QLabel *l : dialogue->findChildren<QLabel *>())
        verifier(l, l->text(), l->contentsRect().width() - 2 * l->margin());
    for (const QPushButton *b : dialogue->findChildren<QPushButton *>()) {
        QStyleOptionButton option;
        option.initFrom(b);
        // initFrom takes state, geometry and font from the widget but not its caption, which is
        // set separately.
        option.text = b->text();
        const QRect contenu = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
        verifier(b, b->text(), contenu.width());
    }
    return coupes;
}
