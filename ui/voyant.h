#pragma once

#include <QColor>
#include <QWidget>

// A lamp: a circle with a one-pixel black outline, whose diameter is the
// smaller side of its area, centred in it.
class Voyant : public QWidget
{
    Q_OBJECT
public:
    explicit Voyant(QWidget *parent = nullptr);

    void setCouleur(const QColor &couleur);
    QColor couleur() const { return m_couleur; }

protected:
    void paintEvent(QPaintEvent *evenement) override;

private:
    QColor m_couleur{160, 160, 164};
};
