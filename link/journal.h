#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <memory>

// What happens on the wire: opens, closes, writes and receive events. Off by
// default; QT_LOGGING_RULES="testcarte.liaison.debug=true" turns it on.
Q_DECLARE_LOGGING_CATEGORY(lcLiaison)

// The journal of the link. Each line starts with the monotonic time in
// milliseconds, three decimals, then what happened:
//
//   12345.678 ouverture /dev/ttyUSB0 : pilote ftdi_sio, basse latence posée, écart 5 ms (…)
//   12345.912 envoi 8 config\n\r
//   12446.020 réception 37 Interface GPIB address:........... 0\r\n
//   12447.301 fermeture /dev/ttyUSB0
//
// Lines go to the category above at debug level and to the file sink when
// one is open. The calling thread only formats the line and hands it over; a
// writer thread of the journal's own does the writing, so the port thread
// never waits for a terminal or a disk. With the category off and no file,
// each call is two flag reads.
namespace journal {

// Bytes as the journal shows them: printable ASCII as is, CR as \r, LF as
// \n, every other byte, the backslash included, as \xNN. With max >= 0,
// only the first max bytes are shown.
QByteArray echapper(QByteArrayView octets, qsizetype max = -1);

// Whether a line would go anywhere.
bool actif();

// With how the link fits the device: driver, low latency, gathering gap.
void ouverture(const QString &peripherique, const QString &adaptation = {});
void fermeture(const QString &peripherique);
void envoi(QByteArrayView octets);
// A write that stopped short: the bytes that went out, of `total`.
void envoiIncomplet(QByteArrayView envoyes, qsizetype total);
void reception(QByteArrayView octets);
// What the board discovery found out about one device.
void verdict(const QString &texte);
// How the gathering gap was fitted to the device: "écart ajusté à ..." from
// the report at discovery, "écart relevé à ..." when a reply came cut later.
void ecart(const QString &texte);
// Anything else the link has to say: "lecture ...".
void remarque(const QString &texte);
// One operation of a network client of the gateway.
void client(const QString &texte);

// Blocks until every line handed over so far has been written.
void vider();

// A further sink, for a live view: every line from now on, without its LF,
// on the writer thread. Empty removes it. Waits for the batch being written.
void setAbonne(std::function<void(const QByteArray &ligne)> abonne);

// The file sink. Lines are appended, each written to the file by itself as
// soon as the writer thread has it, so that a crash loses nothing already
// written. One file at a time; closing writes what is still waiting first.
class Fichier
{
public:
    Fichier();
    ~Fichier();
    Fichier(const Fichier &) = delete;
    Fichier &operator=(const Fichier &) = delete;

    // Opens the file for appending and writes a heading line. Returns false,
    // with the system's reason in *erreur, when the file cannot be opened.
    // With tailleMax > 0 the file never grows past it: it is renamed
    // CHEMIN.1 (replacing the older one) and started afresh, and data longer
    // than 256 bytes is journalled by its size and first bytes.
    bool ouvrir(const QString &chemin, QString *erreur, qint64 tailleMax = 0);
    void fermer();

private:
    struct Prive;
    std::unique_ptr<Prive> d;
};

} // namespace journal
