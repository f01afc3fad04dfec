// testcarte: a test tool for a GPIB controller board on a serial port.

#include "app/fenetre.h"
#include "ui/application.h"

#include <QStyleFactory>

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    // Captions are coloured through the palette, which Fusion honours everywhere.
    Application::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Closing the main window asks for the end itself, once its handler is done.
    Application::setQuitOnLastWindowClosed(false);

    TForm1 Form1;
    Form1.show();
    return Application::exec();
}
