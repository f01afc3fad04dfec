#pragma once

#include "link/verdict.h"

#include <QList>
#include <QString>

// What one COM name leads to, and why it is or is not the board.
struct VerdictPort
{
    QString port;         // "COM1" to "COM20", or beyond for a device not tried
    QString peripherique; // the device path
    QString verdict;      // a key: absent, acces_refuse, occupe, silencieux, autre_reponse,
                          // rapport_coupe, trouve, ouverture_refusee, pas_un_port_serie,
                          // envoi_refuse, non_essaye
    QString explication;  // what the system showed, and the remedy, in French
};

// The key of a verdict in JSON: absent, acces_refuse, occupe, ...
QString cleVerdict(Verdict::Sorte sorte);

// COM1 to COM20, each device tried as the board discovery tries it ("config"
// and the 100 ms pause) and closed again, then the devices listed beyond
// COM20. Names that lead to no device are left out, their numbers put in
// `absents` when given. Blocks 100 ms per device that opens; never raises.
QList<VerdictPort> verdictsPorts(QList<int> *absents = nullptr);

// Why a named device would not open, from the system's text and what the
// system shows of its modes and holders.
QString verdictRefus(const QString &peripherique, const QString &erreur);
