#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// The value entry dialog. The caller sets titre_saisie, longueur_saisie and
// invite_saisie, runs it modally, then reads valeur_saisie: empty means
// nothing to do.
class TForm2 : public QDialog
{
    Q_OBJECT
public:
    explicit TForm2(QWidget *principale);

    QString titre_saisie;
    int longueur_saisie = 2;
    QString invite_saisie;
    QString valeur_saisie;

    void validerClick();
    void AnnulerClick();

    QLineEdit *champ() const { return m_Edit1; }
    QLabel *invite() const { return m_StaticText1; }
    QPushButton *boutonValider() const { return m_valider; }
    QPushButton *boutonAnnuler() const { return m_Annuler; }

protected:
    void showEvent(QShowEvent *evenement) override;
    void keyPressEvent(QKeyEvent *evenement) override;
    void closeEvent(QCloseEvent *evenement) override;

private:
    void FormActivate();

    QWidget *m_principale;
    QLabel *m_StaticText1;
    QLineEdit *m_Edit1;
    QPushButton *m_valider;
    QPushButton *m_Annuler;
};
