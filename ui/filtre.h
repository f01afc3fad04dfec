#pragma once

#include <QObject>

#include <functional>

class QKeyEvent;
class QLineEdit;

// The numeric key filter of the address fields. Below the full length only
// digits and backspace reach the field; the editing shortcuts, which arrive
// as control characters (Ctrl+C is 3, Ctrl+V 22), are dropped too. At the
// full length every key goes through, and the field's own limit refuses
// more text unless some is selected. The rule holds for every way a
// character is typed: a key press, and a character committed by an input
// method (a dead key then a letter, or ibus). Text that is not typed
// (pasted from the context menu, Shift+Insert) is not filtered.
class FiltreChiffres : public QObject
{
    Q_OBJECT
public:
    // "0123456789" followed by backspace.
    static const QString k_chiffres;

    // Installs itself on the field; `longueur` gives the full length.
    FiltreChiffres(QLineEdit *champ, std::function<int()> longueur);

    // The character a key types, as the field sees it: the text, or the
    // control character of Ctrl+letter and backspace; a null character for
    // keys that type nothing (arrows, Enter, Escape, Tab, Delete).
    static QChar caractere(const QKeyEvent &evenement);

    // Whether a typed character may reach a field holding `texte`.
    static bool accepte(QChar c, const QString &texte, int longueur);

    // The characters of an input method's commit that may reach a field
    // holding `texte`, each judged as if typed after those kept before it.
    static QString garder(const QString &engage, const QString &texte, int longueur);

protected:
    bool eventFilter(QObject *objet, QEvent *evenement) override;

private:
    QLineEdit *m_champ;
    std::function<int()> m_longueur;
};
