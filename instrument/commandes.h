#pragma once

#include "carte/pilote.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class Echange;
class LiaisonSerie;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;
class Volet;
struct EtatCarte;

// The controls of the left panel that the instrument commands drive.
struct VueInstrument
{
    QWidget *fenetre = nullptr; // parent of the message boxes
    QLineEdit *Edit1 = nullptr; // the instrument address
    QLineEdit *Edit2 = nullptr; // the text to send
    QPushButton *valider = nullptr;
    QPushButton *enter = nullptr;
    Volet *aff1 = nullptr;
    QTimer *Timer1 = nullptr; // the service-request poll
};

// The texts of the instrument address field Edit1 and of the text to send
// Edit2 as they stood at a click. A click held behind another exchange runs
// with them, whatever the fields hold by the time it runs.
struct Saisies
{
    QString Edit1;
    QString Edit2;
};

// The addressed-instrument commands: output, enter, status, local and reset.
// A write failure is not caught here: it reaches the default error display.
class CommandesInstrument : public QObject
{
    Q_OBJECT
public:
    CommandesInstrument(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange, VueInstrument vue,
                        QObject *parent = nullptr);

    // Validates an address typed in Edit1. On refusal: beep, the message,
    // focus to Edit1, false. Otherwise stores it in adr_instrument and
    // returns true. Blocks while a message box is open.
    bool verif_adresse(const QString &Edit1);
    QString adr_instrument() const { return m_adr_instrument; }

    // The fields' texts now.
    Saisies saisies() const;

    void Edit2Change();
    // Each command on the fields' texts of its click.
    void validerClick(const Saisies &s);
    void enterClick(const Saisies &s);
    void statusClick(const Saisies &s);
    void localClick(const Saisies &s);
    void ResetClick(const Saisies &s);
    // The same, on the fields' texts now.
    void validerClick() { validerClick(saisies()); }
    void enterClick() { enterClick(saisies()); }
    void statusClick() { statusClick(saisies()); }
    void localClick() { localClick(saisies()); }
    void ResetClick() { ResetClick(saisies()); }

    // The Status line for a trimmed reply: "$41" → "41h     (01000001b)".
    static QByteArray ligneStatus(const QByteArray &reponse);

private:
    QByteArray adresse() const;
    void sansTerminateur(const Resultat &ecrit, const QString &ligne);

    EtatCarte &m_etat;
    Echange &m_echange;
    PiloteCarte m_pilote;
    VueInstrument m_vue;
    QString m_adr_instrument;
};
