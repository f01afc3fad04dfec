/*
 * Puts a Qt font chooser and a list of named colours in one modal dialog, and keeps the pair only
 * when it is confirmed. The constructor builds and wires the widgets once; each call of executer
 * loads the held font and colour into them, runs the dialog and copies the choice back on
 * acceptance. A cancelled run therefore leaves the held pair as it was.
 */
#include "app/police.h"

#include "ui/plateforme.h"
#include "ui/polices.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

struct CouleurNommee
{
    const char *nom;
    QColor couleur;
};

// The sixteen colours of the classic palette.
const CouleurNommee k_couleurs[] = {
    {"Noir", {0, 0, 0}},         {"Marron", {128, 0, 0}},    {"Vert", {0, 128, 0}},
    {"Olive", {128, 128, 0}},    {"Marine", {0, 0, 128}},    {"Violet", {128, 0, 128}},
    {"Sarcelle", {0, 128, 128}}, {"Gris", {128, 128, 128}},  {"Argent", {192, 192, 192}},
    {"Rouge", {255, 0, 0}},      {"Citron", {0, 255, 0}},    {"Jaune", {255, 255, 0}},
    {"Bleu", {0, 0, 255}},       {"Fuchsia", {255, 0, 255}}, {"Aqua", {0, 255, 255}},
    {"Blanc", {255, 255, 255}},
};

} // namespace

DialogPolice::DialogPolice(QWidget *parent)
    : QDialog(parent)
    , m_police(QStringLiteral("MS Sans Serif"), 8)
    , m_couleur(QApplication::palette().color(QPalette::WindowText))
    , m_choix(new QFontDialog(this))
    , m_choixCouleur(new QComboBox(this))
{
    setObjectName(QStringLiteral("FontDialog1"));
    setWindowTitle(QStringLiteral("Police"));
    // A QFontDialog is a window of its own by default; as a plain widget it can sit in the column
    // above the colour row.
    m_choix->setWindowFlags(Qt::Widget);
    // Only Qt's own chooser can be embedded, and without its buttons the box below confirms font
    // and colour together.
    m_choix->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    for (const auto &c : k_couleurs)
        m_choixCouleur->addItem(QString::fromUtf8(c.nom), c.couleur);
    m_choixCouleur->setAccessibleName(QStringLiteral("Couleur"));
    auto *boutons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    boutons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Annuler"));
    connect(boutons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(boutons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *ligneCouleur = new QHBoxLayout;
    ligneCouleur->addWidget(new QLabel(QStringLiteral("Couleur :"), this));
    ligneCouleur->addWidget(m_choixCouleur, 1);
    auto *colonne = new QVBoxLayout(this);
    colonne->addWidget(m_choix);
    colonne->addLayout(ligneCouleur);
    colonne->addWidget(boutons);
}

bool DialogPolice::executer()
{
    // The chooser lists installed faces only: "MS Sans Serif" is shown as the
    // face it is drawn in, not as the system's default face.
    QFont affichee = m_police;
    affichee.setFamilies({polices::faceReelle(m_police)});
    m_choix->setCurrentFont(affichee);
    // The search is by colour value, not by name: a black window text selects "Noir", and a colour
    // added by an earlier run is found again instead of being added twice.
    int index = m_choixCouleur->findData(m_couleur);
    if (index < 0) {
        // The window-text colour of the system, until another is confirmed.
        m_choixCouleur->addItem(QStringLiteral("Texte de fenêtre"), m_couleur);
        index = m_choixCouleur->count() - 1;
    }
    m_choixCouleur->setCurrentIndex(index);
    if (plateforme::executerModal(*this) != QDialog::Accepted)
        return false;
    // The chooser holds the real face set above, so a confirmed run replaces the "MS Sans Serif"
    // name even when the operator changed nothing.
    m_police = m_choix->currentFont();
    m_couleur = m_choixCouleur->currentData().value<QColor>();
    return true;
}
