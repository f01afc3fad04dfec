#include "banc.h"
#include "link/liaison.h"
#include "ui/application.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// The application object. The default error handler: an exception no
// handler caught, from a timer or an event, becomes an error box and the
// loop goes on. The toolkit's own texts are French, and no display name is
// added to the windows' titles.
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
    // The platform adds a display name to every title that does not end with
    // it; none is set, so each dialog's caption shows exactly.
    verifier(QGuiApplication::applicationDisplayName() == QStringLiteral("testcarte"),
             "no display name");
    // Whatever the system's language, the edit menu, the font chooser and
    // the standard buttons speak French.
    QLineEdit champ;
    QStringList menu;
    for (const QAction *action : champ.createStandardContextMenu()->actions())
        menu << action->text().remove(u'&').section(u'\t', 0, 0); // without the shortcut
    verifier(menu.contains(QStringLiteral("Tout sélectionner")) &&
                 menu.contains(QStringLiteral("Couper")) && !menu.contains(QStringLiteral("Undo")),
             "the edit menu in French");
    QFontDialog police;
    police.setOptions(QFontDialog::DontUseNativeDialog);
    QStringList libelles;
    for (const QLabel *l : police.findChildren<QLabel *>())
        libelles << l->text().remove(u'&');
    for (const QGroupBox *g : police.findChildren<QGroupBox *>())
        libelles << g->title().remove(u'&');
    verifier(libelles.contains(QStringLiteral("Police")) &&
                 libelles.contains(QStringLiteral("Taille")) &&
                 libelles.contains(QStringLiteral("Effets")) &&
                 libelles.contains(QStringLiteral("Exemple")),
             "the font chooser in French");
    QDialogButtonBox boutons(QDialogButtonBox::Cancel);
    verifier(boutons.button(QDialogButtonBox::Cancel)->text().remove(u'&') ==
                 QStringLiteral("Annuler"),
             "the standard buttons in French");
    // The failure box's details button, as docs/board.md names it.
    QMessageBox boite(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("x"));
    boite.setDetailedText(QStringLiteral("COM1 : absent"));
    QStringList textes;
    for (const QAbstractButton *b : boite.buttons())
        textes << b->text();
    verifier(textes.contains(QStringLiteral("Afficher les détails...")),
             qPrintable(QStringLiteral("the details button: ") + textes.join(u'|')));
    std::printf("%d passed, %d failed\n", 9 - echecs, echecs);
    return echecs == 0 ? 0 : 1;
}
