#pragma once

#include <QByteArray>

class Echange;
class Partage;
class Releves;

// The gateway's metrics as Prometheus scrapes them: the last value of each
// series (a gauge labelled with the series, the instrument's address and
// its identity) with its reading, failure and missed-slot counters, and the
// gateway's health: the board there or not, commands and failures by face,
// connections open by face, the bus's busy time, the service requests seen
// by address, the refusals of the bounds by face. Never blocks.
namespace metriques {

// The OpenMetrics text format 1.0.0, or with `texteSimple` Prometheus' text
// format 0.0.4.
QByteArray texte(const Partage *partage, const Echange &echange, const Releves *releves,
                 bool texteSimple = false);

// The Content-Type of each.
QByteArray typeOpenMetrics();
QByteArray typeTexteSimple();

} // namespace metriques
