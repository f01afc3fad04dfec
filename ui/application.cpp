#include "ui/application.h"

#include "ui/plateforme.h"

#include <exception>

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

bool Application::notify(QObject *destinataire, QEvent *evenement)
{
    try {
        return QApplication::notify(destinataire, evenement);
    } catch (const std::exception &erreur) {
        plateforme::afficherErreur(QString::fromUtf8(erreur.what()));
    } catch (...) {
        plateforme::afficherErreur(QStringLiteral("Erreur inconnue"));
    }
    return true;
}
