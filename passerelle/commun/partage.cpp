/*
 * Holds what the faces share and signals when the board goes or returns. Open links are not stored
 * here: each request gathers them afresh from the registered listers.
 */
#include "passerelle/commun/partage.h"

#include "carte/session.h"

Q_LOGGING_CATEGORY(lcPasserelle, "testcarte.passerelle", QtInfoMsg)

QByteArray identitePasserelle(const QString &peripherique)
{
    return "testcarte,passerelle GPIB," + peripherique.toUtf8() + ',' +
           QByteArrayLiteral(TESTCARTE_VERSION);
}

Partage::Partage(SessionCarte &bus, const FiltreAcces &acces, QByteArray identite,
                 int periodeSrq_ms, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_acces(acces)
    , m_srq(bus, periodeSrq_ms)
    , m_identite(std::move(identite))
{
}

Partage::~Partage() = default;

void Partage::setCartePresente(bool presente)
{
    // Whatever the board owed, and whatever came while it was away or while
    // it was checked, belongs to nobody now.
    m_bus.repartir();
    m_srq.setCartePresente(presente);
    // A repeated state still reaches the bus and the SRQ watch above, but emits nothing.
    if (presente == m_cartePresente)
        return;
    // Set before the signal, so a directly connected slot reads the new state.
    m_cartePresente = presente;
    Q_EMIT presence(presente);
}

QList<LienOuvert> Partage::liensOuverts() const
{
    QList<LienOuvert> liens;
    for (const auto &[contexte, liste] : m_listes) {
        // Null once the face's object is destroyed; its lister is then skipped.
        if (contexte)
            liens += liste();
    }
    return liens;
}

void Partage::ajouterListeLiens(QObject *contexte, std::function<QList<LienOuvert>()> liste)
{
    m_listes.append({contexte, std::move(liste)});
}
