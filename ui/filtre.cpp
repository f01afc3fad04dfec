/*
 * Screens what is typed into a line edit by watching its events. A key press is reduced to one
 * character and an input method's commit is taken as a string; both are judged by the same rule,
 * against the field's current text and a length asked for again at each event. A refused key is
 * swallowed, while a commit is rewritten in place and still delivered.
 */
#include "ui/filtre.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>

const QString FiltreChiffres::k_chiffres = QStringLiteral("0123456789\b");

FiltreChiffres::FiltreChiffres(QLineEdit *champ, std::function<int()> longueur)
    : QObject(champ)
    , m_champ(champ)
    , m_longueur(std::move(longueur))
{
    // The field is also the parent, so the filter is destroyed with it.
    champ->installEventFilter(this);
}

QChar FiltreChiffres::caractere(const QKeyEvent &evenement)
{
    const int touche = evenement.key();
    switch (touche) {
    case Qt::Key_Backspace:
        return QChar(8);
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Delete:
        return {};
    default:
        break;
    }
    const bool controle = evenement.modifiers().testFlag(Qt::ControlModifier);
    // The letter codes are contiguous: Ctrl+H gives 8, and is then judged as a backspace.
    if (controle && touche >= Qt::Key_A && touche <= Qt::Key_Z)
        return QChar(touche - Qt::Key_A + 1);
    if (controle)
        return {};
    const QString texte = evenement.text();
    if (texte.isEmpty() || texte[0].unicode() < 32 || texte[0].unicode() == 127)
        return {};
    return texte[0];
}

bool FiltreChiffres::accepte(QChar c, const QString &texte, int longueur)
{
    if (texte.size() == longueur && c != QChar(8))
        return true;
    return k_chiffres.contains(c);
}

QString FiltreChiffres::garder(const QString &engage, const QString &texte, int longueur)
{
    QString gardes;
    QString apres = texte;
    // With a length of 2 and "1" in the field, the commit "a2b" gives "2b": 'a' is refused, '2'
    // fills the copy to "12", and 'b' passes because the copy is then full.
    for (const QChar c : engage) {
        if (!accepte(c, apres, longueur))
            continue;
        gardes += c;
        if (c == QChar(8))
            apres.chop(1);
        else if (apres.size() < longueur)
            apres += c;
    }
    return gardes;
}

bool FiltreChiffres::eventFilter(QObject *objet, QEvent *evenement)
{
    if (objet != m_champ)
        return false;
    if (evenement->type() == QEvent::KeyPress) {
        // A null character means that the key types nothing, so it goes through unjudged.
        const QChar c = caractere(*static_cast<QKeyEvent *>(evenement));
        // A dropped key never reaches the field.
        return !c.isNull() && !accepte(c, m_champ->text(), m_longueur());
    }
    if (evenement->type() == QEvent::InputMethod) {
        // The composition in progress still shows; only what it commits is
        // judged. A commit cut by the filter replaces none of the field's text.
        auto *methode = static_cast<QInputMethodEvent *>(evenement);
        const QString engage = methode->commitString();
        const QString gardes = garder(engage, m_champ->text(), m_longueur());
        if (gardes != engage)
            methode->setCommitString(gardes);
    }
    return false;
}
