// testcarte: a test tool for a GPIB controller board on a serial port.

#include "app/fenetre.h"
#include "ui/application.h"

#include <QCommandLineParser>
#include <QStyleFactory>

namespace {

void decrireOptions(QCommandLineParser &ligne)
{
    ligne.setApplicationDescription(
        QStringLiteral("Test carte GPIB : teste une carte contrôleur GPIB sur un port série."));
    ligne.addHelpOption();
    ligne.addVersionOption();
}

// --help and --version answer without a display (over ssh, in a package
// check), so they are served by a core application before the window's
// application exists. Qt's own options such as -platform are only known to
// QApplication: this first pass ignores what it does not know, and the real
// check follows once QApplication has taken its own options out.
void repondreSansAffichage(int argc, char *argv[])
{
    QCoreApplication coeur(argc, argv);
    QCommandLineParser ligne;
    decrireOptions(ligne);
    ligne.parse(QCoreApplication::arguments());
    if (ligne.isSet(QStringLiteral("version")))
        ligne.showVersion();
    if (ligne.isSet(QStringLiteral("help")))
        ligne.showHelp();
}

} // namespace

int main(int argc, char *argv[])
{
    Application::setApplicationName(QStringLiteral("testcarte"));
    Application::setApplicationVersion(QStringLiteral(TESTCARTE_VERSION));
    repondreSansAffichage(argc, argv);

    Application app(argc, argv);
    // The menu entry's name: the desktop shows its icon for the window.
    Application::setDesktopFileName(QStringLiteral(TESTCARTE_ID));
    QCommandLineParser ligne;
    decrireOptions(ligne);
    ligne.process(app);
    // Captions are coloured through the palette, which Fusion honours everywhere.
    Application::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Closing the main window asks for the end itself, once its handler is done.
    Application::setQuitOnLastWindowClosed(false);

    TForm1 Form1;
    Form1.show();
    return Application::exec();
}
