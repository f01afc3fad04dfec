#pragma once

#include "carte/pilote.h"

#include <QObject>
#include <QString>

class Echange;
class LiaisonSerie;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;
class TForm2;
class Volet;
class Voyant;
struct EtatCarte;

// The controls of the right panel, and the others that its commands drive.
struct VueBus
{
    QWidget *fenetre = nullptr; // the main window: parent and centre of the dialogs
    Volet *aff2 = nullptr;
    QLabel *ad = nullptr;       // the board's address
    QLabel *tim = nullptr;      // the board's response delay
    QLabel *aff_port = nullptr; // the status line: which port, or the link lost
    Voyant *led = nullptr;      // the SRQ lamp
    QPushButton *status = nullptr;
    QLineEdit *Edit1 = nullptr;
    QTimer *Timer1 = nullptr; // the service-request poll
    TForm2 *Form2 = nullptr;  // the value dialog
};

// The interface and bus commands, the bus scan and the service-request poll.
class CommandesBus : public QObject
{
    Q_OBJECT
public:
    CommandesBus(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange, VueBus vue,
                 QObject *parent = nullptr);

    // Runs a complete scan in its modal dialog and returns when it has closed.
    // Holds the poll off meanwhile. On a lost link: the message, then the end
    // of the application.
    void recherche_adresses();
    void ch_adresseClick() { recherche_adresses(); }

    void configClick();
    void BitBtn4Click();
    void BitBtn5Click();
    void ifcClick();
    void dclClick();
    void rel1rClick() { relais(1, false); }
    void rel1tClick() { relais(1, true); }
    void rel2rClick() { relais(2, false); }
    void rel2tClick() { relais(2, true); }

    // One service-request poll. Skipped while another exchange is under way.
    // A failed write of "SRQ?" is the lost link: beep, message, end.
    void Timer1Timer();

    static const QString k_liaisonPerdue;

private:
    void direLiaisonPerdue();
    QString demanderValeur(const QString &titre, const QString &invite);
    void relais(int numero, bool travail);
    void sansReponse(const Resultat &ecrit, const QString &ligne);

    LiaisonSerie &m_rs232;
    EtatCarte &m_etat;
    Echange &m_echange;
    PiloteCarte m_pilote;
    VueBus m_vue;
};
