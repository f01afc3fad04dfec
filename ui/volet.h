#pragma once

#include <QPlainTextEdit>

// A read-only output pane. Shows text exactly as it is given: no markup is
// ever interpreted. Keeps the last k_lignesMax lines.
class Volet : public QPlainTextEdit
{
    Q_OBJECT
public:
    static constexpr int k_lignesMax = 100000;

    // gardeEntree: the pane keeps the Enter key instead of passing it on.
    explicit Volet(bool gardeEntree, QWidget *parent = nullptr);

    // Appends the text as a new line; the next append starts a line of its
    // own. Line breaks inside it (LF, CR, or a pair) become line breaks, and
    // those that end it are the line's own end.
    void ajouterLigne(const QString &texte);

    // Gives the pane the focus, then removes all text; the font stays.
    void vider();

    // The pane's whole text, lines separated by LF.
    QString contenu() const;

Q_SIGNALS:
    // The operator asked for the pane's menu, at this point of the screen:
    // the mouse for a right-click, the pane's top-left corner for the menu key.
    void menuDemande(const QPoint &global);

protected:
    void keyPressEvent(QKeyEvent *evenement) override;
    void contextMenuEvent(QContextMenuEvent *evenement) override;

private:
    static constexpr int k_ligneVide = 1;

    bool m_gardeEntree;
};
