#pragma once

#include "link/echange.h"
#include "link/etat.h"

#include <QWidget>

#include <memory>

class CommandesBus;
class CommandesInstrument;
class DialogPolice;
class LiaisonSerie;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class TAbout1;
struct Saisies;
class TForm2;
class Volet;
class Voyant;

// The main window, "Test carte GPIB". It owns the link, the board's state,
// the service-request timer, the dialogs, and both command panels.
class TForm1 : public QWidget
{
    Q_OBJECT
public:
    // The client area; the outer size is 580 × 399 with a classic frame.
    static constexpr QSize k_client{572, 372};
    static constexpr QSize k_exterieur{580, 399};

    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Empties both panes, runs the board discovery and, on success, gives
    // Edit1 the focus and starts the poll. Runs once per run.
    void FormActivate();
    // Finds the board on COM1 to COM20 and scans the bus. Blocks 100 ms per
    // device that opens, then for the scan.
    bool recherche_port();
    void portClick();
    // Enables or disables both command panels together.
    void commandes_actives(bool actives);

    void BitBtn1Click();
    void BitBtn2Click();
    void changerPolice(Volet *volet);
    void copierContenu(Volet *volet);
    void Apropos1Click();
    void Quitter1Click();

    LiaisonSerie &rs232() { return *m_rs232; }
    EtatCarte &etat() { return m_etat; }
    Echange &echange() { return m_echange; }
    CommandesBus &bus() { return *m_bus; }
    CommandesInstrument &instrument() { return *m_instrument; }
    QTimer *Timer1() const { return m_Timer1; }
    TForm2 *Form2() const { return m_Form2; }
    TAbout1 *About1() const { return m_About1; }
    DialogPolice *FontDialog1() const { return m_FontDialog1; }
    QMenu *menu(Volet *volet) const;

protected:
    bool event(QEvent *evenement) override;
    void keyPressEvent(QKeyEvent *evenement) override;
    void closeEvent(QCloseEvent *evenement) override;

private:
    void FormCreate();
    void construire();
    void construireInterface(QWidget *Panel1);
    void construireInstruments(QWidget *Panel1);
    void construireMenus();
    void ordreTabulation();
    void relier();
    void appliquerRapport(int numero, const QByteArray &rapport);
    void echouer();
    // "Recherche en cours....." in black at the bottom, the search button hidden.
    void annoncerRecherche();
    // A click that talks to the board runs when the link is free, or is held
    // behind the clicks already held until the exchange before it has ended.
    template <typename Objet>
    void commande(QPushButton *bouton, Objet *objet, void (Objet::*action)());
    // The same for an instrument command, which runs on the texts of Edit1
    // and Edit2 as they stood at its click.
    void commandeInstrument(QPushButton *bouton,
                            void (CommandesInstrument::*action)(const Saisies &));

    // First: event() reads it while the members below are being made.
    bool m_dejaActive = false;
    EtatCarte m_etat;
    Echange m_echange;
    std::unique_ptr<LiaisonSerie> m_rs232;
    QTimer *m_Timer1;

    QGroupBox *m_GroupBox1 = nullptr;
    QGroupBox *m_GroupBox2 = nullptr;
    QLabel *m_aff_port = nullptr;
    QPushButton *m_port = nullptr;
    Volet *m_aff1 = nullptr;
    Volet *m_aff2 = nullptr;
    QLabel *m_tim = nullptr;
    QLabel *m_ad = nullptr;
    Voyant *m_led = nullptr;
    QLineEdit *m_Edit1 = nullptr;
    QLineEdit *m_Edit2 = nullptr;
    QPushButton *m_valider = nullptr;
    QPushButton *m_enter = nullptr;
    QPushButton *m_status = nullptr;
    QMenu *m_PopupMenu1 = nullptr;
    QMenu *m_PopupMenu2 = nullptr;

    TForm2 *m_Form2 = nullptr;
    TAbout1 *m_About1 = nullptr;
    DialogPolice *m_FontDialog1 = nullptr;
    CommandesBus *m_bus = nullptr;
    CommandesInstrument *m_instrument = nullptr;
};
