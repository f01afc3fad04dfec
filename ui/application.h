#pragma once

#include <QApplication>

// The application object, "testcarte". An exception that no handler caught, timers
// included, ends in the default error display instead of ending the process.
// The toolkit's own texts (edit menus, font chooser, message-box buttons)
// are in French, like the windows, whatever the system's language.
class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);

    // Loads the toolkit's French translations into the running application.
    // Returns false when they are not installed: its texts stay in English.
    static bool traduireEnFrancais();

    bool notify(QObject *destinataire, QEvent *evenement) override;
};
