/*
 * Builds the main window in code, wires it to the two command objects and runs the board
 * discovery. Widgets come first, then the dialogs, then relier(), which hands both to the commands
 * and finds buttons by object name. Clicks that talk to the board pass through m_echange, while
 * clearing, fonts, copying, the about box and quitting are connected directly. The first
 * activation queues FormActivate(): a board found fills m_etat, enables both panels and starts a
 * bus scan, and a failure disables the panels and offers the search button.
 */
#include "app/fenetre.h"

#include "app/apropos.h"
#include "app/police.h"
#include "bus/commandes.h"
#include "bus/saisie.h"
#include "instrument/commandes.h"
#include "link/decouverte.h"
#include "link/fin.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"
#include "ui/centrage.h"
#include "ui/couleurs.h"
#include "ui/filtre.h"
#include "ui/plateforme.h"
#include "ui/polices.h"
#include "ui/volet.h"
#include "ui/voyant.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Returns the pointer with its own type, so that creation, naming and placing fit in one
// expression. The name is functional: ordreTabulation() and relier() look controls up by it, so a
// rename here has to be repeated there.
template <typename T> T *placer(T *controle, const char *nom, QRect place)
{
    controle->setObjectName(QString::fromLatin1(nom));
    controle->setGeometry(place);
    return controle;
}

QFrame *panneau(QWidget *parent, const char *nom, QRect place)
{
    auto *cadre = placer(new QFrame(parent), nom, place);
    cadre->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    cadre->setLineWidth(1);
    cadre->setFont(polices::base());
    return cadre;
}

QPushButton *bouton(QWidget *parent, const char *nom, QRect place, const QString &texte,
                    const QColor &couleur)
{
    auto *b = placer(new QPushButton(texte, parent), nom, place);
    b->setFont(polices::base());
    b->setAutoDefault(true); // Enter presses the focused button
    couleurs::setCouleurTexte(b, couleur);
    return b;
}

QLabel *texteStatut(QWidget *parent, const char *nom, QRect place, const QString &texte,
                    const QColor &couleur)
{
    auto *label = placer(new QLabel(texte, parent), nom, place);
    label->setFont(polices::base());
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setAlignment(Qt::AlignCenter);
    couleurs::setCouleurTexte(label, couleur);
    return label;
}

QGroupBox *groupe(QWidget *parent, const char *nom, QRect place, const QString &titre)
{
    auto *g = placer(new QGroupBox(titre, parent), nom, place);
    g->setFont(polices::grasse10());
    couleurs::setCouleurTexte(g, couleurs::bleu);
    return g;
}

// The place is the same in both group boxes: 8 + 257 = 265 leaves 8 pixels on the right of their
// 273. gardeEntree also picks the wrapping: aff1 (true) folds long lines at the pane's width, aff2
// (false) keeps each line whole and scrolls sideways.
Volet *volet(QWidget *parent, const char *nom, bool gardeEntree, const QString &nomAccessible)
{
    auto *v = placer(new Volet(gardeEntree, parent), nom, {8, 24, 257, 137});
    v->setFont(polices::volet());
    couleurs::setCouleurTexte(v, couleurs::noir);
    v->setToolTip(QStringLiteral(" Cliquer droit pour changer la police "));
    v->setAccessibleName(nomAccessible);
    v->setLineWrapMode(gardeEntree ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    return v;
}

} // namespace

// m_etat is declared before m_rs232, so it is already built when the link receives it and is
// destroyed after the link. Reordering these members in the class would break that.
TForm1::TForm1(QWidget *parent)
    : QWidget(parent)
    , m_rs232(std::make_unique<LiaisonSerie>(m_etat))
    , m_Timer1(new QTimer(this))
{
    construire();
    FormCreate();
    m_Form2 = new TForm2(this);
    m_About1 = new TAbout1(this);
    m_FontDialog1 = new DialogPolice(this);
    relier(); // the commands need the value dialog
}

// Defined here, where LiaisonSerie is a complete type: the header merely declares it, and
// unique_ptr needs the full type to delete it.
TForm1::~TForm1() = default;

void TForm1::construire()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Test carte GPIB"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(polices::base());
    resize(k_client);
    // Nothing stretches with the frame; a window made smaller than its
    // contents scrolls to them.
    auto *defilement = new QScrollArea(this);
    defilement->setFrameShape(QFrame::NoFrame);
    auto *disposition = new QVBoxLayout(this);
    disposition->setContentsMargins(0, 0, 0, 0);
    disposition->addWidget(defilement);
    auto *contenu = new QWidget;
    // The fixed size and setWidgetResizable(false) work together: the scroll area leaves the
    // contents at 572 × 372 and shows scroll bars when the window is smaller. Panel1, 569 × 369,
    // fits inside with 3 pixels to spare.
    contenu->setFixedSize(k_client);
    defilement->setWidget(contenu);
    defilement->setWidgetResizable(false);
    m_Timer1->setObjectName(QStringLiteral("Timer1"));
    m_Timer1->setInterval(1000);
    // Qt's default coarse timer may be off by 5 %, which is 50 ms at this interval.
    m_Timer1->setTimerType(Qt::PreciseTimer);

    QFrame *Panel1 = panneau(contenu, "Panel1", {0, 0, 569, 369});
    construireInterface(Panel1);
    construireInstruments(Panel1);
    // aff_port (y 344 to 361) and port (y 341 to 366) occupy the same strip, so one is hidden
    // whenever the other is shown. The button is created second and therefore lies on top: left
    // visible, it would cover the label's text.
    m_aff_port = texteStatut(Panel1, "aff_port", {8, 344, 553, 17},
                             QStringLiteral("Recherche en cours....."), couleurs::noir);
    m_port = bouton(Panel1, "port", {8, 341, 553, 25},
                    QStringLiteral("Rechercher le port de communication de la carte GPIB"),
                    couleurs::violet);
    construireMenus();
    ordreTabulation();
}

void TForm1::construireInterface(QWidget *Panel1)
{
    m_GroupBox1 = groupe(Panel1, "GroupBox1", {288, 8, 273, 329},
                         QStringLiteral(" Commandes de l'interface et du bus"));
    m_aff2 = volet(m_GroupBox1, "aff2", false, QStringLiteral("Réponses de l'interface et du bus"));
    QFrame *Panel2 = panneau(m_GroupBox1, "Panel2", {8, 176, 257, 145});
    bouton(m_GroupBox1, "BitBtn2", {9, 160, 254, 17}, QStringLiteral("Effacer la fenêtre"),
           couleurs::noir);
    bouton(Panel2, "config", {4, 10, 250, 17}, QStringLiteral("Afficher la configuration en cours"),
           couleurs::marron);
    bouton(Panel2, "BitBtn4", {4, 28, 250, 17},
           QStringLiteral("Changer l'adresse de la carte GPIB"), couleurs::marron);
    bouton(Panel2, "BitBtn5", {4, 46, 250, 17}, QStringLiteral("Changer le timeout"),
           couleurs::marron);
    // The bottom row holds three items side by side: ad from x 3 to 83, tim from 85 to 206 and
    // Panel4 from 208 to 253, within Panel2's 257. Widening one means moving its neighbours.
    auto *Panel4 = panneau(Panel2, "Panel4", {208, 124, 45, 17});
    couleurs::setCouleurFond(Panel4, couleurs::sarcelle);
    // This delay is a placeholder until appliquerRapport() writes the value read from the board.
    m_tim = texteStatut(Panel2, "tim", {85, 124, 121, 17}, QStringLiteral("Délai de réponse: 15 S"),
                        couleurs::vert);
    m_ad = texteStatut(Panel2, "ad", {3, 124, 80, 17}, QStringLiteral("Adresse: "), couleurs::vert);
    bouton(Panel2, "ch_adresse", {4, 64, 250, 17},
           QStringLiteral("Rechercher les adresses utilisées"), couleurs::marron);
    bouton(Panel2, "ifc", {4, 82, 124, 17}, QStringLiteral("Interface clear (IFC)"),
           couleurs::marine);
    bouton(Panel2, "dcl", {130, 82, 124, 17}, QStringLiteral("Device clear (DCL)"),
           couleurs::marine);
    bouton(Panel2, "rel1r", {4, 100, 62, 17}, QStringLiteral("Relais 1 R"), couleurs::sarcelle);
    bouton(Panel2, "rel1t", {66, 100, 62, 17}, QStringLiteral("Relais 1 T"), couleurs::sarcelle);
    bouton(Panel2, "rel2r", {130, 100, 62, 17}, QStringLiteral("Relais 2 R"), couleurs::sarcelle);
    bouton(Panel2, "rel2t", {192, 100, 62, 17}, QStringLiteral("Relais 2 T"), couleurs::sarcelle);
    auto *Label1 = placer(new QLabel(QStringLiteral("SRQ"), Panel4), "Label1", {2, 2, 23, 13});
    Label1->setFont(polices::base());
    couleurs::setCouleurTexte(Label1, couleurs::jaune);
    m_led = placer(new Voyant(Panel4), "led", {28, 2, 17, 11});
    m_led->setAccessibleName(QStringLiteral("Voyant SRQ"));
}

void TForm1::construireInstruments(QWidget *Panel1)
{
    m_GroupBox2 = groupe(Panel1, "GroupBox2", {8, 8, 273, 329},
                         QStringLiteral(" Commandes d'instruments adressés "));
    m_aff1 = volet(m_GroupBox2, "aff1", true, QStringLiteral("Réponses des instruments"));
    QFrame *Panel3 = panneau(m_GroupBox2, "Panel3", {8, 176, 257, 145});
    bouton(m_GroupBox2, "BitBtn1", {9, 160, 254, 17}, QStringLiteral("Effacer la fenêtre"),
           couleurs::noir);
    texteStatut(Panel3, "StaticText1", {48, 7, 121, 20}, QStringLiteral("Adresse d'instrument -->"),
                couleurs::marine);
    m_Edit1 = placer(new QLineEdit(Panel3), "Edit1", {168, 6, 33, 21});
    m_Edit1->setMaxLength(2);
    m_Edit1->setFont(polices::grasse10());
    couleurs::setCouleurTexte(m_Edit1, couleurs::bleu);
    m_Edit1->setAccessibleName(QStringLiteral("Adresse d'instrument"));
    new FiltreChiffres(m_Edit1, [] { return 2; });
    auto *GroupBox3 = placer(new QGroupBox(QStringLiteral(" Envoyer vers l'instrument "), Panel3),
                             "GroupBox3", {8, 32, 241, 65});
    GroupBox3->setFont(polices::base());
    couleurs::setCouleurTexte(GroupBox3, couleurs::noir);
    m_enter = bouton(Panel3, "enter", {8, 102, 240, 17}, QStringLiteral("Recevoir (Enter)"),
                     couleurs::marron);
    m_status =
        bouton(Panel3, "status", {168, 120, 80, 17}, QStringLiteral("Status"), couleurs::marron);
    bouton(Panel3, "local", {8, 120, 80, 17}, QStringLiteral("Local (GTL)"), couleurs::marron);
    bouton(Panel3, "Reset", {88, 120, 80, 17}, QStringLiteral("Reset (SDC)"), couleurs::marron);
    m_Edit2 = placer(new QLineEdit(GroupBox3), "Edit2", {8, 16, 225, 21});
    m_Edit2->setFont(polices::base());
    couleurs::setCouleurTexte(m_Edit2, couleurs::noir);
    m_Edit2->setAccessibleName(QStringLiteral("Texte à envoyer"));
    m_valider = bouton(GroupBox3, "valider", {8, 40, 225, 20}, QStringLiteral("Valider (Output)"),
                       couleurs::rouge);
    // While it is disabled, the Enter shortcut in keyPressEvent() passes it over as well.
    m_valider->setEnabled(false);
}

void TForm1::construireMenus()
{
    // The numbers a to g serve only the object names. For aff1 they give Police1, N2,
    // Slectionnertout1, N1, Apropos1, N5 and Quitter1. The separators share one series across both
    // menus (2, 1, 5 here and 3, 4, 6 for aff2), so no name occurs twice.
    auto construireMenu = [this](Volet *v, const char *nom, int a, int b, int c, int d, int e,
                                 int f, int g, const QString &apropos) {
        auto *menu = new QMenu(this);
        menu->setObjectName(QString::fromLatin1(nom));
        auto nommer = [](QAction *action, int numero, const char *base) {
            action->setObjectName(QString::fromLatin1(base) + QString::number(numero));
            return action;
        };
        nommer(menu->addAction(QStringLiteral("Police...")), a, "Police");
        nommer(menu->addSeparator(), b, "N");
        nommer(menu->addAction(QStringLiteral("Copier le contenu de la fenêtre")), c,
               "Slectionnertout");
        nommer(menu->addSeparator(), d, "N");
        nommer(menu->addAction(apropos), e, "Apropos");
        nommer(menu->addSeparator(), f, "N");
        nommer(menu->addAction(QStringLiteral("Quitter")), g, "Quitter");
        // Separators count as actions: the commands sit at 0, 2, 4 and 6, the separators at 1, 3
        // and 5. An entry inserted above shifts these indices, and the connections below must
        // follow.
        const auto actions = menu->actions();
        // The pane is captured by value, so each menu changes and copies the pane it was built for
        // without asking which one was clicked.
        connect(actions[0], &QAction::triggered, this, [this, v] { changerPolice(v); });
        connect(actions[2], &QAction::triggered, this, [this, v] { copierContenu(v); });
        connect(actions[4], &QAction::triggered, this, &TForm1::Apropos1Click);
        connect(actions[6], &QAction::triggered, this, &TForm1::Quitter1Click);
        // popup() returns at once, where exec() would hold the caller in a nested event loop until
        // the menu closed.
        connect(v, &Volet::menuDemande, menu, [menu](const QPoint &ou) { menu->popup(ou); });
        return menu;
    };
    m_PopupMenu1 =
        construireMenu(m_aff1, "PopupMenu1", 1, 2, 1, 1, 1, 5, 1, QStringLiteral("A propos..."));
    m_PopupMenu2 =
        construireMenu(m_aff2, "PopupMenu2", 2, 3, 2, 4, 2, 6, 2, QStringLiteral("A propos"));
}

// Anything other than m_aff1, a null pointer included, gets the second menu.
QMenu *TForm1::menu(Volet *volet) const
{
    return volet == m_aff1 ? m_PopupMenu1 : m_PopupMenu2;
}

void TForm1::ordreTabulation()
{
    // Each name has to match one given to placer(). A misspelt one makes findChild() return null,
    // and that null enters the chain on both sides: as the target of one setTabOrder() call and
    // the start of the next.
    const char *ordre[] = {"aff2",  "config", "BitBtn4", "BitBtn5", "ch_adresse", "ifc",
                           "dcl",   "rel1r",  "rel1t",   "rel2r",   "rel2t",      "BitBtn2",
                           "aff1",  "Edit1",  "Edit2",   "valider", "enter",      "status",
                           "local", "Reset",  "BitBtn1", "port"};
    QList<QWidget *> arrets;
    for (const char *nom : ordre) {
        auto *controle = findChild<QWidget *>(QString::fromLatin1(nom));
        // Links are made in pairs, aff2 to config, then config to BitBtn4, and so on. The first
        // name has no predecessor and is just recorded.
        if (!arrets.isEmpty())
            QWidget::setTabOrder(arrets.last(), controle);
        arrets << controle;
    }
    // Nothing else takes the focus: not the panels, labels and lamp, nor the
    // scroll area around the contents, where Tab would land on nothing. A
    // widget that hands its focus on (a pane's viewport) passes its policy
    // to its proxy: it is left alone.
    for (auto *w : findChildren<QWidget *>()) {
        // The window() test leaves out the two popup menus: they are children of this object but
        // windows of their own, and need the focus for keyboard use.
        if (w->window() == this && !arrets.contains(w) && !w->focusProxy())
            w->setFocusPolicy(Qt::NoFocus);
    }
}

// Two closures are nested: the one given to connect() runs at the click, the one given to
// executer() may run later. The inner ones therefore hold copies of the object and method
// pointers, not references to locals that would be gone by then. Works for the bus commands and
// for this window's own portClick() alike.
template <typename Objet>
void TForm1::commande(QPushButton *bouton, Objet *objet, void (Objet::*action)())
{
    connect(bouton, &QPushButton::clicked, this, [this, objet, action] {
        m_echange.executer([objet, action] {
            plateforme::executerHandler([objet, action] { (objet->*action)(); });
        });
    });
}

void TForm1::commandeInstrument(QPushButton *bouton,
                                void (CommandesInstrument::*action)(const Saisies &))
{
    // The held command names the panel it runs on, not the window: it may
    // run later, from the guard's queue.
    CommandesInstrument *instrument = m_instrument;
    connect(bouton, &QPushButton::clicked, this, [this, instrument, action] {
        // Read before executer(), not inside it. If Edit1 holds 5 at the click and is changed to 7
        // while the command is held back, the command still goes to 5. The texts are then copied
        // through both closures.
        const Saisies saisies = instrument->saisies();
        m_echange.executer([instrument, action, saisies] {
            plateforme::executerHandler(
                [instrument, action, saisies] { (instrument->*action)(saisies); });
        });
    });
}

void TForm1::relier()
{
    m_bus = new CommandesBus(
        *m_rs232, m_etat, m_echange,
        VueBus{this, m_aff2, m_ad, m_tim, m_aff_port, m_led, m_status, m_Edit1, m_Timer1, m_Form2},
        this);
    m_instrument = new CommandesInstrument(
        *m_rs232, m_etat, m_echange,
        VueInstrument{this, m_Edit1, m_Edit2, m_valider, m_enter, m_aff1, m_Timer1}, this);
    // Gives null when no QPushButton has that name, and the connect() that follows then fails with
    // just a runtime warning. A renamed button thus compiles but stops responding.
    auto b = [this](const char *nom) { return findChild<QPushButton *>(QString::fromLatin1(nom)); };
    commande(b("config"), m_bus, &CommandesBus::configClick);
    commande(b("BitBtn4"), m_bus, &CommandesBus::BitBtn4Click);
    commande(b("BitBtn5"), m_bus, &CommandesBus::BitBtn5Click);
    commande(b("ch_adresse"), m_bus, &CommandesBus::ch_adresseClick);
    commande(b("ifc"), m_bus, &CommandesBus::ifcClick);
    commande(b("dcl"), m_bus, &CommandesBus::dclClick);
    commande(b("rel1r"), m_bus, &CommandesBus::rel1rClick);
    commande(b("rel1t"), m_bus, &CommandesBus::rel1tClick);
    commande(b("rel2r"), m_bus, &CommandesBus::rel2rClick);
    commande(b("rel2t"), m_bus, &CommandesBus::rel2tClick);
    commandeInstrument(b("valider"), &CommandesInstrument::validerClick);
    commandeInstrument(b("enter"), &CommandesInstrument::enterClick);
    commandeInstrument(b("status"), &CommandesInstrument::statusClick);
    commandeInstrument(b("local"), &CommandesInstrument::localClick);
    commandeInstrument(b("Reset"), &CommandesInstrument::ResetClick);
    commande(m_port, this, &TForm1::portClick);
    // The clear buttons bypass m_echange because they touch no link: a pane can be emptied without
    // waiting behind held commands. BitBtn1 belongs to aff1, BitBtn2 to aff2.
    connect(b("BitBtn1"), &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(b("BitBtn2"), &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    connect(m_Edit2, &QLineEdit::textChanged, m_instrument, &CommandesInstrument::Edit2Change);
    // Connecting does not start the timer: FormCreate() has stopped it, and FormActivate() starts
    // it once a board has been found.
    connect(m_Timer1, &QTimer::timeout, m_bus, &CommandesBus::Timer1Timer);
}

void TForm1::FormCreate()
{
    m_Timer1->stop();
    const QScreen *ecran = screen();
    // A window may have no screen, hence the fallback size. size() covers the whole screen, task
    // bars included.
    const QSize taille = ecran ? ecran->size() : QSize(1024, 768);
    // move() places the corner of the frame, not of the client area, so the centring uses the
    // outer size, 580 × 399, rather than k_client.
    move(centrerSurEcran(taille, k_exterieur));
}

bool TForm1::event(QEvent *evenement)
{
    // Show counts as well, because a window can appear without being activated. The two usually
    // arrive one after the other, and m_dejaActive, set at the first, keeps the second from
    // queuing another search.
    const bool activation =
        evenement->type() == QEvent::WindowActivate || evenement->type() == QEvent::Show;
    const bool premiereFois = activation && !m_dejaActive;
    if (premiereFois) {
        // Once per run: dialogs and message boxes give the window its
        // activation back many times.
        m_dejaActive = true;
        // The zero delay lets the current event finish and returns to the event loop before the
        // search, which blocks. Going through m_echange puts this first search under the same
        // guard as the clicks.
        QTimer::singleShot(0, this, [this] { m_echange.executer([this] { FormActivate(); }); });
    }
    return QWidget::event(evenement);
}

void TForm1::annoncerRecherche()
{
    m_port->hide();
    // A previous success leaves this label green, so the colour is reset before the text.
    couleurs::setCouleurTexte(m_aff_port, couleurs::noir);
    m_aff_port->setText(QStringLiteral("Recherche en cours....."));
    m_aff_port->show();
}

void TForm1::FormActivate()
{
    annoncerRecherche();
    m_aff1->clear();
    m_aff2->clear();
    if (recherche_port()) {
        // setFocus() has no effect on a disabled widget. It works here because a successful search
        // has already enabled the group boxes through appliquerRapport().
        m_Edit1->setFocus();
        // The user may have asked to quit during the search; the poll is then not started, so that
        // it adds no traffic while the application is ending.
        if (!DemandeDeFin::instance().demandee())
            m_Timer1->start();
    } else {
        m_aff_port->hide();
    }
}

// Searches again without emptying the panes or moving the focus, unlike FormActivate(). It is
// reached through commande(), so it waits its turn like the board commands.
void TForm1::portClick()
{
    annoncerRecherche();
    recherche_port();
}

bool TForm1::recherche_port()
{
    std::optional<CarteTrouvee> carte;
    QList<Verdict> verdicts;
    {
        // The token lives until the closing brace, covering the search and the use of its report.
        // It is gone before the failure message opens and before recherche_adresses() starts.
        // carte and verdicts are declared outside because they are needed after that point.
        const Echange::Jeton jeton(m_echange);
        carte = chercherCarte(*m_rs232, &verdicts);
        if (carte)
            appliquerRapport(carte->numero, carte->rapport);
    }
    if (!carte) {
        echouer(verdicts);
        return false;
    }
    m_bus->recherche_adresses();
    // True means that a board was found; the outcome of the address scan is not reflected in it.
    return true;
}

void TForm1::appliquerRapport(int numero, const QByteArray &rapport)
{
    const QByteArray t = protocole::lireChamp(rapport, protocole::k_etiquetteTimeout);
    m_tim->setText(QStringLiteral("Délai de réponse: ") + versTexte(t) + QStringLiteral(" S"));
    const int secondes = texteVersEntier(t).value_or(0);
    // A field of "15" gives 15000 ms; a missing, non-numeric, zero or negative one gives 0. The
    // cast comes before the product so that the arithmetic is unsigned: 3,000,000 s would overflow
    // an int but fits here, the limit being 4,294,967 s.
    m_etat.delai_ms = secondes > 0 ? static_cast<quint32>(secondes) * 1000U : 0U;
    const QByteArray a = protocole::lireChamp(rapport, protocole::k_etiquetteAdresse);
    m_ad->setText(QStringLiteral("Adresse: ") + versTexte(a));
    // The label shows the field as it was read, whereas the state takes 0 when it is not a number,
    // so the two can differ.
    m_etat.adr_carte = texteVersEntier(a).value_or(0);
    couleurs::setCouleurTexte(m_aff_port, couleurs::vert);
    m_aff_port->setText(QStringLiteral("La carte GPIB est connectée au port N°%1").arg(numero));
    commandes_actives(true);
}

void TForm1::echouer(const QList<Verdict> &verdicts)
{
    plateforme::bip();
    commandes_actives(false);
    m_aff_port->hide();
    m_port->show();
    plateforme::message(
        this,
        QStringLiteral("La carte GPIB n'a été détectée sur aucun port, ou bien elle est déjà "
                       "en service avec une autre application...\n\r\r"
                       "Pour lancer une nouvelle recherche, cliquer sur la touche au bas de "
                       "la fenêtre"),
        QMessageBox::NoIcon, details(verdicts));
}

// The search button and aff_port are children of Panel1, outside both groups. They stay usable
// when the commands are disabled, which is what allows a new search after a failure.
void TForm1::commandes_actives(bool actives)
{
    m_GroupBox1->setEnabled(actives);
    m_GroupBox2->setEnabled(actives);
}

void TForm1::BitBtn1Click()
{
    m_aff1->vider();
}

void TForm1::BitBtn2Click()
{
    m_aff2->vider();
}

void TForm1::changerPolice(Volet *volet)
{
    if (!m_FontDialog1->executer())
        return;
    const QFont choisie = m_FontDialog1->police();
    // Starts from the pane's current font and overwrites just the attributes set below; others,
    // such as letter spacing, keep the pane's values. Cancelling the dialog changes nothing.
    QFont police = volet->font();
    police.setPointSize(choisie.pointSize());
    couleurs::setCouleurTexte(volet, m_FontDialog1->couleur());
    // families() may be empty when a font was described by a single name, and family() then
    // supplies the list.
    police.setFamilies(choisie.families().isEmpty() ? QStringList{choisie.family()}
                                                    : choisie.families());
    police.setBold(choisie.bold());
    police.setItalic(choisie.italic());
    police.setUnderline(choisie.underline());
    police.setStrikeOut(choisie.strikeOut());
    volet->setFont(police);
}

void TForm1::copierContenu(Volet *volet)
{
    // The text's length is also the last cursor position: "abc\nde" has 6 characters, and position
    // 6 is just after the e. copy() works on the selection, so the whole text is selected first;
    // moving the cursor to this position afterwards drops the selection and leaves it at the end.
    const int longueur = static_cast<int>(volet->toPlainText().size());
    volet->selectAll();
    volet->copy();
    QTextCursor curseur = volet->textCursor();
    curseur.setPosition(longueur);
    volet->setTextCursor(curseur);
}

void TForm1::Apropos1Click()
{
    plateforme::executerModal(*m_About1);
}

void TForm1::Quitter1Click()
{
    // Asks for the end instead of closing the window, by the same request as closeEvent().
    DemandeDeFin::instance().demander();
}

void TForm1::keyPressEvent(QKeyEvent *evenement)
{
    // valider is the window's default button: Enter that no control took presses it.
    const bool entree = evenement->key() == Qt::Key_Return || evenement->key() == Qt::Key_Enter;
    // A focused button takes Enter itself through autoDefault, but a line edit lets it through, so
    // Enter in Edit1 or Edit2 arrives here. click() follows the mouse's path, with the same
    // reading of the texts and the same guard.
    if (entree && m_valider->isEnabled() && m_valider->isVisibleTo(this)) {
        m_valider->click();
        evenement->accept();
        return;
    }
    QWidget::keyPressEvent(evenement);
}

void TForm1::closeEvent(QCloseEvent *evenement)
{
    // Closing the main window ends the application, once the running handler has finished.
    DemandeDeFin::instance().demander();
    // Accepting hides the window without deleting it: the object lives on main()'s stack, so its
    // widgets remain for a handler that is still running.
    evenement->accept();
}
