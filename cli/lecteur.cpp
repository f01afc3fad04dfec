/*
 * Reads session lines through editline with a saved history, or by plain getline when standard
 * input is not a terminal. The constructor makes that choice once, and the history is loaded,
 * extended and written only on the terminal path. The file is rewritten after each line that is
 * not blank, then once more by the destructor.
 */
#include "cli/lecteur.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

#include <editline/readline.h>

namespace {

QString dossierEtat()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    return QStandardPaths::writableLocation(QStandardPaths::GenericStateLocation);
#else
    // What later Qt versions return for the generic state location.
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, and the default under the home directory serves
    // instead.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.local/state");
#endif
}

} // namespace

QString LecteurLignes::fichierHistorique()
{
    return dossierEtat() + QStringLiteral("/testcarte/historique");
}

LecteurLignes::LecteurLignes(const QString &invite)
    : m_invite(invite.toUtf8())
    , m_terminal(::isatty(STDIN_FILENO) != 0)
{
    if (!m_terminal)
        return;
    using_history();
    read_history(QFile::encodeName(fichierHistorique()).constData());
}

LecteurLignes::~LecteurLignes()
{
    if (m_terminal)
        sauver();
}

void LecteurLignes::sauver()
{
    const QString fichier = fichierHistorique();
    // write_history creates no directories, so a first run needs the path made beforehand.
    QDir().mkpath(QFileInfo(fichier).path());
    write_history(QFile::encodeName(fichier).constData());
}

std::optional<QString> LecteurLignes::lire()
{
    if (!m_terminal) {
        std::string ligne;
        if (!std::getline(std::cin, ligne))
            return std::nullopt;
        // getline drops only the '\n': "config\r\n" from a pipe would otherwise keep its '\r'.
        if (!ligne.empty() && ligne.back() == '\r')
            ligne.pop_back();
        return QString::fromStdString(ligne);
    }
    char *ligne = readline(m_invite.constData());
    if (!ligne) {
        // Ctrl-D leaves the cursor after the prompt; the shell's comes below.
        std::fputc('\n', stdout);
        return std::nullopt;
    }
    const QString texte = QString::fromUtf8(ligne);
    if (!texte.trimmed().isEmpty()) {
        add_history(ligne);
        // Saved at once: Ctrl-C ends the program without its destructors.
        sauver();
    }
    // readline's buffer belongs to the caller; add_history has kept its own copy.
    std::free(ligne);
    return texte;
}
