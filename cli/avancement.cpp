/*
 * Shows the progress of a long reply on standard error, so standard output stays free for the
 * result. choisir picks the form, and rappel gives the reader of the reply a callback leading to
 * montrer, which writes text or a JSON object. The destructor erases a line left open on a
 * terminal.
 */
#include "cli/avancement.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <unistd.h>

namespace {

void ecrireErreur(const QByteArray &octets)
{
    std::fwrite(octets.constData(), 1, static_cast<std::size_t>(octets.size()), stderr);
    std::fflush(stderr);
}

QString duree(qint64 ms)
{
    // Rounds up, so "0 s" is shown only when nothing is left: 4 200 ms gives "5 s", and 59 001 ms
    // gives "1 min 00 s".
    const qint64 s = (ms + 999) / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

Avancement::Forme Avancement::choisir(bool json, bool demandee)
{
    if (json)
        return demandee ? Forme::Json : Forme::Aucune;
    return demandee || ::isatty(STDERR_FILENO) ? Forme::Ligne : Forme::Aucune;
}

Avancement::Avancement(Forme forme, QString commande)
    : m_forme(forme)
    , m_commande(std::move(commande))
    , m_terminal(::isatty(STDERR_FILENO) != 0)
{
}

Avancement::~Avancement()
{
    // The result stands alone once the reply is in.
    if (m_ligneOuverte)
        ecrireErreur("\r\x1b[K");
}

std::function<void(const Progression &)> Avancement::rappel()
{
    if (m_forme == Forme::Aucune)
        return {};
    // The callback holds this, so it must not be called once the Avancement is destroyed.
    return [this](const Progression &p) { montrer(p); };
}

QString Avancement::texte(const Progression &p)
{
    const QString debit =
        QString::number(p.debit() / 1000.0, 'f', 1).replace(u'.', u',') + QStringLiteral(" ko/s");
    // A negative attendus means the length is unknown: no percentage or time left can be given.
    if (p.attendus < 0)
        return QStringLiteral("%1 octets, %2").arg(enMilliers(p.recus), debit);
    QString ligne = QStringLiteral("%1 / %2 octets, %3 %, %4")
                        .arg(enMilliers(p.recus), enMilliers(p.attendus))
                        .arg(p.pourcent())
                        .arg(debit);
    if (p.reste_ms() >= 0)
        ligne += QStringLiteral(", reste ") + duree(p.reste_ms());
    return ligne;
}

void Avancement::montrer(const Progression &p)
{
    if (m_forme == Forme::Json) {
        QJsonObject objet{{QStringLiteral("command"), m_commande},
                          {QStringLiteral("progress"), true},
                          {QStringLiteral("bytes"), p.recus},
                          {QStringLiteral("rate"), qRound64(p.debit())}};
        if (p.attendus >= 0) {
            objet.insert(QStringLiteral("expected"), p.attendus);
            objet.insert(QStringLiteral("percent"), p.pourcent());
            objet.insert(QStringLiteral("remaining_ms"), p.reste_ms());
        }
        ecrireErreur(QJsonDocument(objet).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    if (m_terminal) {
        // Goes back to the first column and erases the line, so a shorter text leaves no tail of
        // the longer one. With no line end, the destructor has to clear it.
        ecrireErreur("\r\x1b[K" + texte(p).toUtf8());
        m_ligneOuverte = true;
        return;
    }
    ecrireErreur(texte(p).toUtf8() + '\n');
}
