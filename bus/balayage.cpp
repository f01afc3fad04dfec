/*
 * Runs the address scan in a dialog that starts and ends by itself. Showing it starts m_Timer2,
 * whose tick a second later calls balayage(); that call blocks while the pilot probes the bus and
 * reports each address and the running count through two callbacks. m_Timer1 blinks the waiting
 * label on the events handled meanwhile. The presence table in the shared EtatCarte is then listed
 * in m_aff2, unless the link was lost, which sets liaison_perdue instead. Until Timer2Timer() ends
 * the dialog, closeEvent() refuses to close it.
 */
#include "bus/balayage.h"

#include "link/echange.h"
#include "link/etat.h"
#include "link/liaison.h"
#include "ui/centrage.h"
#include "ui/couleurs.h"
#include "ui/plateforme.h"
#include "ui/polices.h"
#include "ui/volet.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

namespace {

// Child positions are relative to this area and must fit in it: the lowest label starts at 72 and
// is 20 high, so it ends at 92 of 93.
constexpr QSize k_client{266, 93};
constexpr int k_bordure = 5;

QLabel *texteFixe(const QString &texte, const QRect &place, const QColor &couleur, QWidget *parent)
{
    auto *label = new QLabel(texte, parent);
    label->setGeometry(place);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setAlignment(Qt::AlignCenter);
    couleurs::setCouleurTexte(label, couleur);
    return label;
}

} // namespace

TForm3::TForm3(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange, Volet *aff2,
               QWidget *principale)
    : TForm3(rs232, etat, &echange, aff2, principale)
{
}

TForm3::TForm3(LiaisonSerie &rs232, EtatCarte &etat, Volet *aff2, QWidget *principale)
    : TForm3(rs232, etat, nullptr, aff2, principale)
{
}

// Members are initialised in the order the class declares them: m_echangePropre must stay before
// m_pilote, which refers to it when no guard is given, and m_client before the labels and the bar
// that it parents.
TForm3::TForm3(LiaisonSerie &rs232, EtatCarte &etat, Echange *echange, Volet *aff2,
               QWidget *principale)
    : QDialog(principale,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
    , m_etat(etat)
    , m_echangePropre(echange ? nullptr : std::make_unique<Echange>())
    , m_pilote(rs232, etat, echange ? *echange : *m_echangePropre)
    , m_aff2(aff2)
    , m_principale(principale)
    , m_client(new QWidget(this))
    , m_test(texteFixe(QStringLiteral("Adresse testée : 0"), {0, 0, 265, 17}, couleurs::marron,
                       m_client))
    , m_barre(new QProgressBar(m_client))
    , m_trouve(texteFixe(QStringLiteral("Nombre d'adresses trouvées : 0"), {0, 48, 265, 17},
                         couleurs::vert, m_client))
    , m_patience(new QLabel(QStringLiteral("Patientez, SVP...."), m_client))
    , m_Timer1(new QTimer(this))
    , m_Timer2(new QTimer(this))
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Recherche des adresses sur le bus..."));
    // A client area of 266 × 93 inside a border of 5 pixels on each side.
    setFixedSize(k_client.grownBy({k_bordure, k_bordure, k_bordure, k_bordure}));
    setFont(polices::base());
    m_client->setGeometry(QRect(QPoint(k_bordure, k_bordure), k_client));
    m_test->setObjectName(QStringLiteral("test"));
    m_trouve->setObjectName(QStringLiteral("trouve"));
    m_barre->setObjectName(QStringLiteral("barre"));
    m_barre->setGeometry(0, 24, 265, 17);
    // The bar shows n + 1 for address n: 1 at address 0, and full at 31 for address 30.
    m_barre->setRange(0, 31);
    m_barre->setValue(1);
    m_barre->setTextVisible(false);
    m_barre->setAccessibleName(QStringLiteral("Progression"));
    m_patience->setObjectName(QStringLiteral("patience"));
    m_patience->setGeometry(64, 72, 142, 20);
    QFont gras = polices::base();
    gras.setBold(true);
    gras.setPixelSize(16);
    m_patience->setFont(gras);
    couleurs::setCouleurTexte(m_patience, couleurs::rouge);
    m_Timer1->setInterval(500);
    m_Timer2->setInterval(1000);
    m_Timer2->setTimerType(Qt::PreciseTimer);
    connect(m_Timer1, &QTimer::timeout, this, &TForm3::Timer1Timer);
    connect(m_Timer2, &QTimer::timeout, this, &TForm3::Timer2Timer);
    centrerDialogue(this, m_principale);
}

void TForm3::showEvent(QShowEvent *evenement)
{
    QDialog::showEvent(evenement);
    plateforme::curseurAttente(true);
    // The delay returns control to the event loop, which can paint the dialog before the blocking
    // scan begins.
    m_Timer2->start();
}

void TForm3::Timer1Timer()
{
    m_patience->setVisible(!m_patience->isVisible());
}

void TForm3::Timer2Timer()
{
    balayage();
    // When the link is lost, balayage() returns before its own cursor reset, so this call covers
    // that path.
    plateforme::curseurAttente(false);
    m_Timer1->stop();
    // Must be set before done(): closeEvent() ignores close requests as long as it is false.
    m_fermeture = true;
    done(QDialog::Accepted);
}

void TForm3::montrerTrouvees(int nombre)
{
    m_trouve->setText(QStringLiteral("Nombre d'adresses trouvées : %1").arg(nombre));
}

void TForm3::balayage()
{
    // m_Timer2 repeats, and the scan handles events while it waits: left running, it would tick
    // again and start a second scan inside the first.
    m_Timer2->stop();
    m_Timer1->start();
    m_test->setText(QStringLiteral("Adresse testée : 0"));
    m_barre->setValue(1);
    m_barre->repaint();
    const ObservateurBalayage observateur{[this](int n) {
                                              m_test->setText(
                                                  QStringLiteral("Adresse testée : %1").arg(n));
                                              m_barre->setValue(n + 1);
                                              // The pauses process no event.
                                              m_barre->repaint();
                                              m_test->repaint();
                                          },
                                          [this](int nombre) { montrerTrouvees(nombre); }};
    if (m_pilote.balayage(observateur).issue == Issue::LiaisonPerdue) {
        liaison_perdue = true;
        return;
    }
    if (m_aff2) {
        for (const QString &ligne : listeAdresses(m_etat))
            m_aff2->ajouterLigne(ligne);
    }
    plateforme::curseurAttente(false);
}

// With 3 and 21 present and adr_carte at 21, the heading is followed by "---> 3" and "---> 21
// (Contrôleur)", each with a CR. The board's own address is listed only if the table marks it
// present.
QStringList TForm3::listeAdresses(const EtatCarte &etat)
{
    QStringList lignes{QStringLiteral("Adresse(s) utilisée(s) sur le bus :")};
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (!etat.present(n))
            continue;
        QString ligne = QStringLiteral("---> %1").arg(n);
        if (n == etat.adr_carte)
            ligne += QStringLiteral(" (Contrôleur)");
        lignes << ligne + u'\r';
    }
    return lignes;
}

void TForm3::keyPressEvent(QKeyEvent *evenement)
{
    // Neither Escape nor Enter ends the scan.
    evenement->accept();
}

void TForm3::closeEvent(QCloseEvent *evenement)
{
    if (m_fermeture)
        QDialog::closeEvent(evenement);
    else
        evenement->ignore();
}
