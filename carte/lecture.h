#pragma once

#include "carte/pilote.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

// What stands at the head of a reply: an IEEE 488.2 block or plain text.
struct EnteteBloc
{
    enum class Forme {
        Inconnue, // too few bytes yet to tell
        Texte,    // no block: the reply is one line
        Bloc,     // "#" then a digit n, then n digits giving the length (none for "#0")
    };
    Forme forme = Forme::Inconnue;
    qsizetype donnees = 0; // where the block's data start
    qint64 longueur = -1;  // the data bytes announced; -1 for an indefinite block ("#0")

    bool defini() const { return forme == Forme::Bloc && longueur >= 0; }
    // The bytes a definite block takes up to its last data byte; -1 otherwise.
    qint64 fin() const { return defini() ? donnees + longueur : -1; }

    // Reads the head of a reply. Blanks (codes 0 to 32) before the "#" are
    // skipped. Never blocks.
    static EnteteBloc lire(QByteArrayView tete);
};

// Where a long reply stands, for the one who waits for it.
struct Progression
{
    qint64 recus = 0;     // bytes received so far
    qint64 attendus = -1; // bytes a definite block takes, header included; -1 when unknown
    qint64 ecoule_ms = 0; // since the first byte

    // Bytes per second since the first byte; 0 before a rate can be told.
    double debit() const;
    // 0 to 100 for a definite block; -1 otherwise.
    int pourcent() const;
    // The time left at the present rate for a definite block; -1 otherwise.
    qint64 reste_ms() const;
};

// The caller's terms for reading one reply.
struct OptionsLecture
{
    static constexpr qint64 k_limiteDefaut = 16 * 1024 * 1024;

    // The most bytes the reply may hold. A longer one is read to its end,
    // then dropped, as a failure.
    qint64 limite = k_limiteDefaut;
    // Called on the reader's thread as bytes come, at most ten times a second,
    // and once at the end.
    std::function<void(const Progression &)> progression;
    // When set, every piece goes here as it comes, in order, and the reply is
    // not kept (Lecture::octets stays empty). Returning false abandons the read.
    std::function<bool(QByteArrayView morceau)> morceau;
    // Polled at least ten times a second; true abandons the read.
    std::function<bool()> abandon;
};

// A reply read whole.
struct Lecture
{
    Issue issue = Issue::Ok; // Ok, Err4, SansReponse, Tronquee, LiaisonPerdue, Abandon
    QString erreur;          // in French, for Tronquee and LiaisonPerdue
    QByteArray octets;       // the reply exactly as received, unless given piece by piece
    qint64 taille = 0;       // the bytes received in all
    EnteteBloc entete;       // what stands at its head

    bool ok() const { return issue == Issue::Ok; }
    // The data of a definite block, without its header and what followed it;
    // the whole reply otherwise.
    QByteArrayView donnees() const;
    // The instrument's message as a network client gets it: a definite block
    // exactly, from its "#" to its last data byte; anything else without the
    // board's line end. Then LF, the end of the message on the bus.
    QByteArray message() const;
};

// A count with its thousands apart: 102400 → "102 400".
QString enMilliers(qint64 nombre);
