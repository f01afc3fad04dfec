#pragma once

#include <QDialog>

class QFrame;
class QLabel;

// The about box: borderless, centred over the main window at every showing,
// closed by any key that types a character and by a press on its margin or
// its panel.
class TAbout1 : public QDialog
{
    Q_OBJECT
public:
    explicit TAbout1(QWidget *principale);

    QFrame *panneau() const { return m_Panel1; }
    QLabel *titre() const { return m_StaticText2; }

protected:
    void showEvent(QShowEvent *evenement) override;
    void keyPressEvent(QKeyEvent *evenement) override;
    void mousePressEvent(QMouseEvent *evenement) override;
    bool eventFilter(QObject *objet, QEvent *evenement) override;

private:
    void FormActivate();

    QWidget *m_principale;
    QFrame *m_Panel1;
    QLabel *m_StaticText2;
};
