#pragma once

// Small fixtures shared by the tests: emulated boards on pseudo-terminals,
// the COM list, and a record of what the operator would have seen.

#include "emulator/emulateur.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

// An emulated board, started, that stops with the fixture.
std::unique_ptr<EmulateurCarte> demarrerCarte(ReglagesCarte reglages = {});

// A board that never answers.
ReglagesCarte carteMuette();

// A board that answers Err4 at once for empty addresses: a scan takes seconds.
ReglagesCarte carteRapide(QList<int> instruments = {}, int adresse = 0);

// Sets TESTCARTE_PORTS for the scope of the object.
class PortsDeTest
{
public:
    explicit PortsDeTest(const QStringList &chemins);
    ~PortsDeTest();
    PortsDeTest(const PortsDeTest &) = delete;
    PortsDeTest &operator=(const PortsDeTest &) = delete;
};

// Records the message boxes and the modal dialogs instead of showing them,
// and keeps the end of the application from stopping the test's loop.
class Temoin
{
public:
    struct Message
    {
        QString texte;
        QMessageBox::Icon icone;
        QString details;
    };

    Temoin();
    ~Temoin();
    Temoin(const Temoin &) = delete;
    Temoin &operator=(const Temoin &) = delete;

    QList<Message> messages;
    int bipsAuDepart;

    int bips() const;
    QStringList textes() const;
    bool finDemandee() const;
};

// A link opened on an emulated board, with the board's state and the
// exchange guard: what the board core's tests stand on. delai_ms is the
// board's time-out as the core takes it.
struct CarteOuverte
{
    CarteOuverte(ReglagesCarte reglages, quint32 delai_ms);

    std::unique_ptr<EmulateurCarte> carte;
    EtatCarte etat;
    LiaisonSerie liaison;
    Echange echange;
};

// A link opened on an emulated board, and what the commands share: the
// board's state, the exchange guard, a window and the poll's timer.
struct LiaisonOuverte
{
    explicit LiaisonOuverte(ReglagesCarte reglages);

    Temoin temoin;
    std::unique_ptr<EmulateurCarte> carte;
    EtatCarte etat;
    LiaisonSerie liaison;
    Echange echange;
    QWidget fenetre;
    QTimer Timer1;
};

// The texts of a dialog's labels and buttons that are wider than the room
// they are drawn in, in the font they are drawn with: "name: text".
QStringList textesCoupes(const QWidget *dialogue);
