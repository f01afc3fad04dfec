#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace plateforme {

// The title of every message box.
inline const QString k_titre = QStringLiteral("Test carte GPIB");

// The system's default beep.
void bip();

// Processes the pending window events once.
void traiterEvenements();

// Runs a dialog modally and returns its result. Once the application is
// ending, the dialog is never shown and the result is QDialog::Rejected; a
// dialog that is open when the end is asked closes as cancelled.
int executerModal(QDialog &dialogue);

// A modal message box with the title, the text and one OK button, and the
// details behind the box's details button when there are any. Blocks until
// the operator closes it; returns at once once the application is ending.
void message(QWidget *parent, const QString &texte, QMessageBox::Icon icone = QMessageBox::NoIcon,
             const QString &details = {});

// The application's default error display: the message in an error box,
// with a full stop added when its last character comes after '.'.
void afficherErreur(const QString &texte);
QString avecPointFinal(const QString &texte);

// Runs a handler; an error that it does not catch goes to the default
// error display, here, before it can cross the toolkit's own frames.
void executerHandler(const std::function<void()> &handler);

// Tests replace what the operator would see. A message interceptor receives
// each message instead of a box; a modal interceptor runs in place of the
// dialog's own loop, after the dialog has been shown.
using IntercepteurMessage =
    std::function<void(const QString &texte, QMessageBox::Icon icone, const QString &details)>;
using IntercepteurModal = std::function<int(QDialog &dialogue)>;
void setIntercepteurMessage(IntercepteurMessage intercepteur);
void setIntercepteurModal(IntercepteurModal intercepteur);
int nombreDeBips();

} // namespace plateforme

namespace plateforme {

// Shows the wait cursor, or the normal one again.
void curseurAttente(bool attente);

} // namespace plateforme
