#include "ui/application.h"

#include "ui/plateforme.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <exception>
#include <memory>

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
    // No display name: the platform would add " — " and the display name to
    // the title of every window that does not already end with it, and each
    // dialog's caption is exact.
    setApplicationName(QStringLiteral("testcarte"));
    setApplicationVersion(QStringLiteral(TESTCARTE_VERSION));
    traduireEnFrancais();
}

namespace {

// The details button of a message box, in the words docs/board.md gives.
class TexteDesDetails : public QTranslator
{
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char *contexte, const char *source, const char *, int) const override
    {
        if (qstrcmp(contexte, "QMessageBox") != 0)
            return {};
        if (qstrcmp(source, "Show Details...") == 0)
            return QStringLiteral("Afficher les détails...");
        if (qstrcmp(source, "Hide Details...") == 0)
            return QStringLiteral("Masquer les détails...");
        return {};
    }
};

} // namespace

bool Application::traduireEnFrancais()
{
    auto traducteur = std::make_unique<QTranslator>();
    if (!traducteur->load(QStringLiteral("qtbase_fr"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    traducteur->setParent(QCoreApplication::instance());
    QCoreApplication::installTranslator(traducteur.release());
    // Installed last, asked first.
    QCoreApplication::installTranslator(new TexteDesDetails(QCoreApplication::instance()));
    return true;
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
