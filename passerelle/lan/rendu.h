#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

// How the page is shown what the bus carries: replies, status bytes and the
// live traffic, each bounded in bytes so that a long reply never weighs on
// the page.
namespace rendu {

// Beyond this many bytes a reply is shown collapsed: its size, its first
// bytes and a download of the whole.
inline constexpr qsizetype k_replie = 4096;
// The bytes shown of a collapsed reply.
inline constexpr qsizetype k_apercu = 256;
// The longest traffic line sent to the page; the rest is counted.
inline constexpr qsizetype k_ligneTrafic = 1024;

// Bytes as text for the page: printable ASCII, tab and the board's page
// from 0xA0 on as they are; CR and LF as \r and \n; the other control
// bytes, 0x7F and 0x80 to 0x9F (C1 codes, or characters the page would show
// as nothing) as \xHH, and the backslash then doubled. Never blocks.
QString texte(QByteArrayView octets);

// Whether texte() escapes anything but CR and LF.
bool binaire(QByteArrayView octets);

// A reply for the page: "octets" (its size), "texte", "binaire"; a definite
// block's data as "bloc" (base64); a reply over k_replie bytes as "replie"
// with its first k_apercu bytes in "texte" and the whole in "donnees"
// (base64). A final LF is not part of it. Never blocks.
QJsonObject reponse(QByteArray octets);

// A status byte "$41" as the window shows it, "41h     (01000001b)", with
// the IEEE 488.2 bits it sets named: "texte", "hex", "binaire" (the bits),
// "valeur" and "bits" (the names of the bits set, bit 7 first). Never
// blocks.
QJsonObject octetEtat(const QByteArray &reponse);

// One journal line for the live view: at most k_ligneTrafic bytes, the
// rest counted. Never blocks.
QString ligneTrafic(const QByteArray &ligne);

} // namespace rendu
