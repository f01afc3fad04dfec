/*
 * Appends the link's log messages to a file, one dated line each, and passes the others to the
 * message handler installed before.
 */
#include "cli/journal.h"

#include "link/journal.h"

#include <QDateTime>
#include <QFile>

#include <memory>

namespace {

std::unique_ptr<QFile> g_fichier;
QtMessageHandler g_precedent = nullptr;

void consigner(QtMsgType type, const QMessageLogContext &contexte, const QString &texte)
{
    if (g_fichier && qstrcmp(contexte.category, lcLiaison().categoryName()) == 0) {
        const QString ligne =
            QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + u' ' + texte + u'\n';
        g_fichier->write(ligne.toUtf8());
        // Flushed line by line, so the log is complete up to a crash.
        g_fichier->flush();
        return;
    }
    if (g_precedent)
        g_precedent(type, contexte, texte);
}

} // namespace

QString ouvrirJournal(const QString &chemin)
{
    // Held locally until open succeeds: on failure the error text is returned and the logging is
    // unchanged. An empty string means success.
    auto fichier = std::make_unique<QFile>(chemin);
    if (!fichier->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return fichier->errorString();
    g_fichier = std::move(fichier);
    g_precedent = qInstallMessageHandler(consigner);
    QLoggingCategory::setFilterRules(QStringLiteral("testcarte.liaison.debug=true"));
    return {};
}
