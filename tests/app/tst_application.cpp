#include "banc.h"
#include "link/liaison.h"
#include "ui/application.h"

#include <QTest>
#include <QTimer>

// The default error handler: an exception no handler caught, from a timer
// or an event, becomes an error box and the loop goes on.
int main(int argc, char *argv[])
{
    Application app(argc, argv);
    int echecs = 0;
    auto verifier = [&](bool condition, const char *quoi) {
        if (!condition) {
            std::fprintf(stderr, "FAIL: %s\n", quoi);
            ++echecs;
        }
    };
    Temoin temoin;
    QObject contexte;
    bool suite = false;
    QTimer::singleShot(0, &contexte,
                       [] { throw ErreurLiaison(QStringLiteral("No such file or directory")); });
    QTimer::singleShot(10, &contexte, [&] { suite = true; });
    QTest::qWait(100);
    verifier(suite, "the loop goes on after the error");
    verifier(temoin.messages.size() == 1, "one message");
    if (!temoin.messages.isEmpty()) {
        verifier(temoin.messages.first().texte == QStringLiteral("No such file or directory."),
                 "full stop added");
        verifier(temoin.messages.first().icone == QMessageBox::Critical, "error icon");
    }
    std::printf("%d passed, %d failed\n", 4 - echecs, echecs);
    return echecs == 0 ? 0 : 1;
}
