#pragma once

// The right panel, wired to a link on an emulated board.

#include "banc.h"
#include "bus/commandes.h"
#include "bus/saisie.h"
#include "link/echange.h"
#include "link/liaison.h"
#include "ui/plateforme.h"
#include "ui/volet.h"
#include "ui/voyant.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

struct PanneauBus : LiaisonOuverte
{
    explicit PanneauBus(ReglagesCarte reglages)
        : LiaisonOuverte(std::move(reglages))
    {
        etat.adr_carte = carte->reglages().adresse;
        etat.delai_ms = 15000;
        fenetre.resize(580, 399);
        Form2 = new TForm2(&fenetre);
        commandes = std::make_unique<CommandesBus>(
            liaison, etat, echange,
            VueBus{&fenetre, &aff2, &ad, &tim, &aff_port, &led, &status, &Edit1, &Timer1, Form2});
    }

    ~PanneauBus() { plateforme::setIntercepteurModal({}); }

    // The value dialog answers `valeur`, as if typed then validated.
    void repondre(const QString &valeur)
    {
        plateforme::setIntercepteurModal([valeur](QDialog &d) {
            auto &dialogue = static_cast<TForm2 &>(d);
            dialogue.champ()->setText(valeur);
            dialogue.validerClick();
            return dialogue.result();
        });
    }

    // Sends bytes as the board, once the command under way has been written.
    void injecterApres(int ms, const QByteArray &octets)
    {
        EmulateurCarte *c = carte.get();
        QTimer::singleShot(ms, &fenetre, [c, octets] { c->injecter(octets); });
    }

    Volet aff2{false};
    QLabel ad{QStringLiteral("Adresse: 0")};
    QLabel tim{QStringLiteral("Délai de réponse: 15 S")};
    QLabel aff_port{QStringLiteral("La carte GPIB est connectée au port N°1")};
    Voyant led;
    QPushButton status;
    QLineEdit Edit1;
    TForm2 *Form2;
    std::unique_ptr<CommandesBus> commandes;
};
