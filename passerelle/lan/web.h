#pragma once

#include "passerelle/lan/actions.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FiltreAcces;
class Inventaire;
class Partage;
class QHttpServer;
class Releves;
class QHttpServerRequest;
class QHttpServerResponse;
class SessionCarte;
struct ClientWeb;

// How the page may be used.
struct ReglagesWeb
{
    bool ecriture = false;             // the page may act on the bus (--web-ecriture)
    QString jeton;                     // what every action must carry; empty: none may
    QStringList hotes;                 // further names a Host header may give
    QList<QPair<quint16, int>> prises; // the raw sockets: port, instrument
    quint16 hislip = 0;                // the HiSLIP port when served; 0: not served
};

// The gateway's web page, served by the gateway itself: the page and its
// script (GET /, /page.js, /page.css), the LXI identification (GET
// /lxi/identification), each instrument's own (GET
// /gpib/N/lxi/identification, N listed in the gateway's ConnectedDevices),
// the state as JSON (GET /etat) and a WebSocket (/direct) that carries the
// bus traffic live and the page's actions.
//
// Safety. A request whose Host is not one of the gateway's names or
// addresses is refused (DNS rebinding), and so is a client the access
// filter refuses. GET requests change nothing. Actions go by the WebSocket
// only, whose Origin must be the page's own; those that reach an
// instrument need --web-ecriture and the token; the board's SRQ line may be
// read without. A text goes as the board's code page (Windows-1252) with the
// refusals of every face, and an action without an instrument address is
// refused: nothing is sent. Each page is a client of the exchange guard's
// turns, as a VXI-11 connection is, with one action at a time, and a client
// address has a rate (read-only actions included); beyond, refused at once.
// An instrument locked by a VXI-11 link is refused, naming the link.
// Replies travel as JSON strings, shown by the page as text, never as
// markup; a long one collapsed.
class FaceWeb : public QObject
{
    Q_OBJECT
public:
    // Traffic held for the pages between two sends, in bytes, the oldest
    // lines dropped.
    static constexpr qint64 k_traficMax = 64 * 1024;
    // The longest message a page may send.
    static constexpr qint64 k_demandeMax = 64 * 1024;
    // Beyond this many bytes not yet taken by a page, it gets no traffic.
    static constexpr qint64 k_retardMax = 1024 * 1024;
    // The bus actions taken from one client address, all its pages
    // together: this many a second, after a first burst; beyond, refused at
    // once.
    static constexpr int k_actionsParSeconde = 20;
    static constexpr int k_actionsRafale = 40;

    // `inventaire`, when given, lists the instruments and their *IDN?
    // answers, and runs the page's scans.
    FaceWeb(SessionCarte &bus, const FiltreAcces &acces, Partage *partage, Inventaire *inventaire,
            ReglagesWeb reglages, QObject *parent = nullptr);
    ~FaceWeb() override;

    // Listens on the access's address, port 0 taking a free one. The
    // system's text on failure. Never blocks. Once only.
    std::optional<QString> ecouter(quint16 port);
    quint16 port() const { return m_port; }

    // Whether a Host header ("name", "name:port", "[v6]:port") names this
    // gateway: localhost, one of its addresses, its host name (with .local
    // or its domain) or a name of ReglagesWeb::hotes. Never blocks.
    bool hoteAccepte(const QByteArray &hote) const;

    // The series that the page charts, /releves lists, /releves/NOM.csv
    // gives and /metrics measures; set before ecouter(). The page's
    // actions releve-demarrer, releve-arreter and releve-periode act on
    // them with the write token. Never blocks.
    void setReleves(Releves *releves);

private:
    void routerReleves();
    bool recevoirReleve(const std::shared_ptr<ClientWeb> &client, const QJsonObject &demande);
    QJsonObject agirReleve(const QJsonObject &demande);
    void diffuserMesure(const QString &nom, const struct Mesure &m);

    std::optional<QHttpServerResponse> refus(const QHttpServerRequest &requete) const;
    QString base(const QString &hote) const;
    QByteArray identification(const QString &hote) const;
    QByteArray identificationInstrument(const QString &hote, int adresse) const;
    QJsonObject etat(const QString &hote) const;
    QStringList visa(const QString &hote) const;
    QStringList visaInstrument(const QString &hote, int adresse) const;
    QList<int> instruments() const;
    QByteArray idn(int adresse) const;
    std::optional<QString> refusDemande(const QString &action, const QJsonObject &demande) const;

    void accepterWebSocket();
    void recevoir(const std::shared_ptr<ClientWeb> &client, const QString &message);
    bool actionPermise(const QString &adresse);
    void agir(const std::shared_ptr<ClientWeb> &client, QJsonObject demande);
    void balayer(const std::shared_ptr<ClientWeb> &client, const QJsonValue &id);
    QJsonObject executer(const QString &action, int adresse, const QString &texte,
                         const std::function<bool()> &abandon);
    void envoyer(ClientWeb &client, const QJsonObject &objet);
    void diffuser(const QJsonObject &objet);
    void diffuserEtat();
    bool jetonValide(const QString &jeton) const;

    void suivreTrafic(bool suivre);
    void viderTrafic();

    SessionCarte &m_bus;
    const FiltreAcces &m_acces;
    Partage *m_partage;
    Inventaire *m_inventaire;
    Releves *m_releves = nullptr;
    ReglagesWeb m_reglages;
    std::unique_ptr<QHttpServer> m_http;
    quint16 m_port = 0;
    std::vector<std::shared_ptr<ClientWeb>> m_clients;
    struct Debit
    {
        QElapsedTimer depuis;
        double actions = k_actionsRafale; // what the bucket holds
    };
    static constexpr qsizetype k_adressesSuivies = 1024;
    QHash<QString, Debit> m_debits; // by client address

    // Filled by the journal's writer thread, emptied here by m_envoiTrafic.
    QMutex m_verrouTrafic;
    QStringList m_trafic;
    qint64 m_octetsTrafic = 0;
    int m_perdues = 0;
    bool m_suivi = false;
    QTimer m_envoiTrafic;
};
