#pragma once

#include <QApplication>

// The application object. An exception that no handler caught, timers
// included, ends in the default error display instead of ending the process.
class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);

    bool notify(QObject *destinataire, QEvent *evenement) override;
};
