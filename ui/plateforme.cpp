/*
 * Wraps the toolkit's dialogs, message boxes, beep and wait cursor in free functions. An exception
 * caught around a handler becomes an error message, and a message box runs through the same modal
 * function as other dialogs, which ties it to the application's end. The interceptors and the beep
 * count are globals shared by all callers; an empty interceptor means the real window is used.
 */
#include "ui/plateforme.h"

#include "link/fin.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>

#include <exception>

namespace plateforme {

namespace {

IntercepteurMessage g_intercepteurMessage;
IntercepteurModal g_intercepteurModal;
int g_bips = 0;

} // namespace

void bip()
{
    ++g_bips;
    QApplication::beep();
}

void traiterEvenements()
{
    QCoreApplication::processEvents();
}

int executerModal(QDialog &dialogue)
{
    DemandeDeFin &fin = DemandeDeFin::instance();
    // Tested before connecting: a signal already emitted would not be received, and the dialog
    // would stay open.
    if (fin.demandee())
        return QDialog::Rejected;
    // Becomes null if the dialog is destroyed while it runs, so that hide() is not called on a
    // dead object.
    const QPointer<QDialog> garde(&dialogue);
    const auto connexion =
        QObject::connect(&fin, &DemandeDeFin::finDemandee, &dialogue, &QDialog::reject);
    int resultat = QDialog::Rejected;
    if (g_intercepteurModal) {
        dialogue.setModal(true);
        dialogue.show();
        resultat = g_intercepteurModal(dialogue);
        if (garde)
            dialogue.hide();
    } else {
        resultat = dialogue.exec();
    }
    QObject::disconnect(connexion);
    // The end wins over the dialog's own result, even if it was accepted.
    if (fin.demandee()) {
        if (garde)
            dialogue.hide();
        return QDialog::Rejected;
    }
    return resultat;
}

void message(QWidget *parent, const QString &texte, QMessageBox::Icon icone, const QString &details)
{
    // This path does not reach executerModal, so the interceptor receives messages even once the
    // end has been asked.
    if (g_intercepteurMessage) {
        g_intercepteurMessage(texte, icone, details);
        return;
    }
    QMessageBox boite(icone, k_titre, texte, QMessageBox::Ok, parent);
    if (!details.isEmpty())
        boite.setDetailedText(details);
    executerModal(boite);
}

QString avecPointFinal(const QString &texte)
{
    // Compares character codes: "Code 5" gains a full stop ('5' is 53, '.' is 46), "(12)" does not
    // (')' is 41).
    if (!texte.isEmpty() && texte.back() > QLatin1Char('.'))
        return texte + u'.';
    return texte;
}

void afficherErreur(const QString &texte)
{
    message(QApplication::activeWindow(), avecPointFinal(texte), QMessageBox::Critical);
}

void executerHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &erreur) {
        afficherErreur(QString::fromUtf8(erreur.what()));
    }
}

void setIntercepteurMessage(IntercepteurMessage intercepteur)
{
    g_intercepteurMessage = std::move(intercepteur);
}

void setIntercepteurModal(IntercepteurModal intercepteur)
{
    g_intercepteurModal = std::move(intercepteur);
}

int nombreDeBips()
{
    return g_bips;
}

} // namespace plateforme

namespace plateforme {

void curseurAttente(bool attente)
{
    if (attente) {
        // Override cursors stack; pushing one only when there is none keeps repeated calls from
        // piling up.
        if (!QApplication::overrideCursor())
            QApplication::setOverrideCursor(Qt::WaitCursor);
        return;
    }
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

} // namespace plateforme
