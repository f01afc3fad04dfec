#pragma once

#include <QByteArray>
#include <QString>

class QHttpServerResponse;

// What every answer of the web port carries: no script, frame or sniffing
// but the page's own, nothing cached.
QHttpServerResponse proteger(QHttpServerResponse reponse);

// A file (a resource or a path) as the answer, 404 when it cannot be read.
QHttpServerResponse fichier(const QString &chemin, const QByteArray &type);
