#include "ui/volet.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QTextBlock>

namespace {

bool estSaut(QChar c)
{
    return c == u'\n' || c == u'\r';
}

// "a\n\rb\r" → "a\nb": every LF, CR, LF CR or CR LF is one break, and the
// breaks at the end belong to the line's own end.
QString normaliserSauts(const QString &texte)
{
    QString resultat;
    resultat.reserve(texte.size());
    for (qsizetype i = 0; i < texte.size(); ++i) {
        const QChar c = texte[i];
        if (!estSaut(c)) {
            resultat.append(c);
            continue;
        }
        if (i + 1 < texte.size() && estSaut(texte[i + 1]) && texte[i + 1] != c)
            ++i;
        resultat.append(u'\n');
    }
    while (resultat.endsWith(u'\n'))
        resultat.chop(1);
    return resultat;
}

} // namespace

Volet::Volet(bool gardeEntree, QWidget *parent)
    : QPlainTextEdit(parent)
    , m_gardeEntree(gardeEntree)
{
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setMaximumBlockCount(k_lignesMax);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The selection shows only while the pane has the focus.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Base));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, palette.color(QPalette::Text));
    setPalette(palette);
}

void Volet::ajouterLigne(const QString &texte)
{
    // Plain text: no markup is ever interpreted. In an empty pane the first
    // line fills the one empty block, which the toolkit takes for no line
    // at all while it stays empty: an empty first line is marked, so that
    // the next text goes on the second line.
    const bool ligneVide =
        document()->isEmpty() && document()->firstBlock().userState() == k_ligneVide;
    appendPlainText(ligneVide ? u'\n' + normaliserSauts(texte) : normaliserSauts(texte));
    if (document()->isEmpty())
        document()->firstBlock().setUserState(k_ligneVide);
    // A cursor at the end stays there as lines are appended, so it is moved
    // only when it is elsewhere: moving it costs a walk over the lines.
    if (!textCursor().atEnd())
        moveCursor(QTextCursor::End);
    if (hasFocus())
        ensureCursorVisible();
}

void Volet::vider()
{
    setFocus();
    clear();
}

QString Volet::contenu() const
{
    return toPlainText();
}

void Volet::keyPressEvent(QKeyEvent *evenement)
{
    const bool entree = evenement->key() == Qt::Key_Return || evenement->key() == Qt::Key_Enter;
    if (entree) {
        if (m_gardeEntree)
            evenement->accept();
        else
            evenement->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(evenement);
}

void Volet::contextMenuEvent(QContextMenuEvent *evenement)
{
    const bool clavier = evenement->reason() == QContextMenuEvent::Keyboard;
    Q_EMIT menuDemande(clavier ? mapToGlobal(QPoint(0, 0)) : evenement->globalPos());
    evenement->accept();
}
