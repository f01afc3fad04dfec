#pragma once

#include "carte/pilote.h"
#include "link/echange.h"

#include <QDialog>

#include <memory>

class LiaisonSerie;
class QLabel;
class QProgressBar;
class QTimer;
struct EtatCarte;

class Volet;

// The scan dialog. Shown modally, it waits one second, probes GPIB addresses
// 0 to 30, then closes itself. The operator cannot close or cancel it.
class TForm3 : public QDialog
{
    Q_OBJECT
public:
    // aff2 receives the listing of the addresses in use. The scan holds the
    // exchange guard of the link for its duration.
    TForm3(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange, Volet *aff2,
           QWidget *principale);
    // The same, for a dialog shown on its own: a guard of its own.
    TForm3(LiaisonSerie &rs232, EtatCarte &etat, Volet *aff2, QWidget *principale);

    // The listing of a completed scan, one entry per line of the pane: the
    // heading, then "---> n" for each address in use, " (Contrôleur)" on the
    // board's own, each ending with CR.
    static QStringList listeAdresses(const EtatCarte &etat);

    // Set when a write failed: the scan ended early.
    bool liaison_perdue = false;

    // The scan itself, the board core's: lowers the board's time-out to 1 s,
    // probes each address with "output(" and, after "Err4", with "enter(",
    // skips the board's own address, restores the time-out and fills the
    // presence table, while the dialog shows the address and the count. Blocks
    // for the scan's pauses and waits (processing events during the waits).
    // Never raises: a failed write sets liaison_perdue and ends the scan.
    void balayage();

    QLabel *test() const { return m_test; }
    QProgressBar *barre() const { return m_barre; }
    QLabel *trouve() const { return m_trouve; }
    QLabel *patience() const { return m_patience; }
    QWidget *client() const { return m_client; }

protected:
    void showEvent(QShowEvent *evenement) override;
    void keyPressEvent(QKeyEvent *evenement) override;
    void closeEvent(QCloseEvent *evenement) override;

private:
    TForm3(LiaisonSerie &rs232, EtatCarte &etat, Echange *echange, Volet *aff2,
           QWidget *principale);
    void Timer1Timer();
    void Timer2Timer();
    void montrerTrouvees(int nombre);

    EtatCarte &m_etat;
    std::unique_ptr<Echange> m_echangePropre; // only for a dialog shown on its own
    PiloteCarte m_pilote;
    Volet *m_aff2;
    QWidget *m_principale;
    QWidget *m_client; // the client area, inside the dialog's 5-pixel border
    QLabel *m_test;
    QProgressBar *m_barre;
    QLabel *m_trouve;
    QLabel *m_patience;
    QTimer *m_Timer1;
    QTimer *m_Timer2;
    bool m_fermeture = false;
};
