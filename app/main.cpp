// testcarte: a test tool for a GPIB controller board on a serial port.

#include "app/fenetre.h"
#include "app/options.h"
#include "link/journal.h"
#include "ui/application.h"

#include <QStyleFactory>

int main(int argc, char *argv[])
{
    Application::setApplicationName(QStringLiteral("testcarte"));
    Application::setApplicationVersion(QStringLiteral(TESTCARTE_VERSION));
    repondreSansAffichage(argc, argv);
    if (const auto fin = verifierAffichage(argc, argv))
        return *fin;

    Application app(argc, argv);
    // The menu entry's name: the desktop shows its icon for the window.
    Application::setDesktopFileName(QStringLiteral(TESTCARTE_ID));
    journal::Fichier journal;
    if (const auto fin = lireLigneDeCommande(app, journal))
        return *fin;
    // Captions are coloured through the palette, which Fusion honours everywhere.
    Application::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Closing the main window asks for the end itself, once its handler is done.
    Application::setQuitOnLastWindowClosed(false);

    TForm1 Form1;
    Form1.show();
    return Application::exec();
}
