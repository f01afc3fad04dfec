#include "carte/session.h"

#include "carte/forme.h"
#include "link/echange.h"
#include "link/etat.h"
#include "link/fin.h"
#include "link/flux.h"
#include "link/journal.h"
#include "link/liaison.h"
#include "link/protocole.h"
#include "link/texte.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSession, "testcarte.session", QtWarningMsg)

namespace {

// How often a wait looks at the caller's abandon when nothing wakes it.
constexpr int k_regard_ms = 100;
// The pause the board is given between "status(" and "enter(".
constexpr quint32 k_pauseStatus_ms = 100;
// How long a line already begun, that nobody asked for, may take to end.
constexpr qint64 k_finInattendue_ms = 500;
// The commands remembered to tell an echo.
constexpr qsizetype k_ecritsRetenus = 4;
// What a line read from the board may hold before it counts as noise.
constexpr qsizetype k_ligneMax = 64 * 1024;

// Where a line ends: its first CR or LF, whichever the board ends lines with
// (CR LF, LF CR, CR or LF alone). -1 when none came yet.
qsizetype finLigne(const QByteArray &octets)
{
    for (qsizetype i = 0; i < octets.size(); ++i) {
        if (octets.at(i) == '\n' || octets.at(i) == '\r')
            return i;
    }
    return -1;
}

// The last lines or failures told: what nobody takes is not kept for ever.
template <typename T> void garderLesDerniers(QList<T> &liste, T element)
{
    constexpr qsizetype k_gardes = 64;
    liste.append(std::move(element));
    if (liste.size() > k_gardes)
        liste.remove(0, liste.size() - k_gardes);
}

// A reply the wait gave up on: what is told of it, the reader left, without
// the caller's terms, to be taken up again when the books are settled.
Lecture laisser(LecteurForme &lecteur, Issue issue)
{
    Lecture l;
    l.issue = issue;
    l.taille = lecteur.taille();
    if (lecteur.commence())
        l.erreur =
            QStringLiteral("lecture abandonnée après %1 octets").arg(enMilliers(lecteur.taille()));
    lecteur.oublierAppelant();
    return l;
}

} // namespace

SessionCarte::SessionCarte(LiaisonSerie &rs232, EtatCarte &etat, Echange &echange)
    : m_rs232(rs232)
    , m_etat(etat)
    , m_echange(echange)
{
    // The port thread's news reach the waits through one connection each,
    // made once: a wait's own loop listens only to this thread's signal.
    const auto reveiller = [this] { Q_EMIT reveil(); };
    connect(&m_rs232, &LiaisonSerie::fluxAlimente, this, reveiller, Qt::QueuedConnection);
    connect(&m_rs232, &LiaisonSerie::liaisonPerdue, this, reveiller, Qt::QueuedConnection);
}

SessionCarte::~SessionCarte()
{
    if (m_flux)
        m_rs232.fermerFlux();
}

quint32 SessionCarte::delaiCarte() const
{
    if (m_delaiForce_ms > 0)
        return m_delaiForce_ms;
    return m_etat.delai_ms > 0 ? m_etat.delai_ms : PiloteCarte::k_delaiMax_ms;
}

quint32 SessionCarte::attenteInstrument() const
{
    return m_attente_ms > 0 ? m_attente_ms : delaiCarte() + k_marge_ms;
}

QList<Resultat> SessionCarte::prendreTardifs()
{
    return std::exchange(m_tardifs, {});
}

QList<QByteArray> SessionCarte::prendreInattendues()
{
    return std::exchange(m_inattendues, {});
}

void SessionCarte::abandonner()
{
    m_abandon = true;
    Q_EMIT reveil();
}

void SessionCarte::repartir()
{
    m_dus.clear();
    m_barriereOuverte = false;
    m_texteBarriere.clear();
    m_suspect = false;
    m_recu.clear();
    m_octets.clear();
    m_ecrits.clear();
    if (m_flux)
        m_flux->prendre();
    journal::remarque(QStringLiteral("session reprise : ce que la carte devait est oublié"));
}

// --- writing ---------------------------------------------------------------

Resultat SessionCarte::ecrire(const QByteArray &commande)
{
    if (!m_flux) {
        // What came before the session began belongs to nobody.
        m_rs232.viderReponse();
        m_flux = m_rs232.ouvrirFlux();
    }
    m_regle = false;
    try {
        m_rs232.envoie(commande);
        retenir(commande);
        return {Issue::Ok, {}, {}, rogner(commande), {}};
    } catch (const ErreurLiaison &erreur) {
        return {Issue::LiaisonPerdue, {}, QString::fromUtf8(erreur.what()), rogner(commande), {}};
    }
}

void SessionCarte::retenir(const QByteArray &commande)
{
    m_ecrits.append(rogner(commande));
    while (m_ecrits.size() > k_ecritsRetenus)
        m_ecrits.removeFirst();
}

Resultat SessionCarte::ecrireDue(const QByteArray &commande, const QByteArray &adresse,
                                 Du::Genre genre, quint64 *numero)
{
    if (m_dus.isEmpty() && m_flux)
        ecarterRestes();
    Resultat r = ecrire(commande);
    r.adresse = adresse;
    if (!r.ok())
        return r;
    const quint64 n = devoir(commande, adresse, genre);
    if (numero)
        *numero = n;
    return r;
}

quint64 SessionCarte::devoir(const QByteArray &commande, const QByteArray &adresse, Du::Genre genre)
{
    Du du;
    du.commande = rogner(commande);
    du.adresse = adresse;
    du.genre = genre;
    du.numero = m_prochain++;
    m_dus.append(du);
    return du.numero;
}

// The answer to a settling "SRQ?": the line's state; the board has then
// answered all it was given when nothing is left owed or received.
void SessionCarte::sentinelleRepondue(const QByteArray &ligne)
{
    m_ligneSrq = ligne;
    m_regle = m_dus.isEmpty() && rogner(m_recu).isEmpty();
}

std::optional<Resultat> SessionCarte::prendreTardif(const QByteArray &commande)
{
    for (qsizetype i = 0; i < m_tardifs.size(); ++i) {
        if (m_tardifs.at(i).commande == commande)
            return m_tardifs.takeAt(i);
    }
    return std::nullopt;
}

// Before a command whose reply is read, an "SRQ?" goes out, in the same
// write burst: whatever comes before its answer (what the commands before
// still owed, a line the board sent unasked, however late) is settled or
// set aside, and never taken for the reply that follows.
Resultat SessionCarte::preparer()
{
    if (!m_dus.isEmpty() && (m_dus.constLast().genre == Du::Genre::Sentinelle ||
                             m_dus.constLast().genre == Du::Genre::Barriere))
        return {};
    // Right after the board answered the last one, with nothing come since,
    // another would tell nothing more.
    Attente attente;
    tirer(attente);
    if (!m_suspect && m_dus.isEmpty() && m_regle && rogner(m_recu).isEmpty())
        return {};
    if (m_suspect) {
        if (m_dus.isEmpty() && m_flux)
            ecarterRestes();
        return ecrireBarriere();
    }
    return ecrireDue(protocole::srq(), {}, Du::Genre::Sentinelle);
}

// --- waiting -----------------------------------------------------------------

bool SessionCarte::tirer(Attente &attente)
{
    if (!m_flux)
        return false;
    const FluxReception::Prise prise = m_flux->prendre();
    if (prise.octets.isEmpty())
        return false;
    m_regle = false;
    m_recu += prise.octets;
    if (attente.renouvellement_ms >= 0)
        attente.echeance = QDeadlineTimer(attente.renouvellement_ms, Qt::PreciseTimer);
    return true;
}

// Waits until more bytes came, the bound or the caller's time passed, the
// caller gave up or the device went.
SessionCarte::Fin SessionCarte::attendrePlus(const QDeadlineTimer &borne, Attente &attente)
{
    DemandeDeFin &arret = DemandeDeFin::instance();
    QEventLoop boucle;
    QTimer minuteur;
    minuteur.setSingleShot(true);
    minuteur.setTimerType(Qt::PreciseTimer);
    connect(&minuteur, &QTimer::timeout, &boucle, &QEventLoop::quit);
    connect(this, &SessionCarte::reveil, &boucle, &QEventLoop::quit);
    connect(&arret, &DemandeDeFin::finDemandee, &boucle, &QEventLoop::quit);
    for (;;) {
        if (tirer(attente))
            return Fin::Recu;
        if (m_abandon || arret.demandee() || (attente.abandon && attente.abandon()))
            return Fin::Abandon;
        if (!m_rs232.estOuvert())
            return Fin::Perdue;
        const QDeadlineTimer limite = std::min({borne, attente.echeance, m_echeance});
        if (limite.hasExpired())
            return Fin::Delai;
        minuteur.start(int(std::clamp<qint64>(limite.remainingTime(), 1, k_regard_ms)));
        boucle.exec();
    }
}

Resultat SessionCarte::echec(Fin fin, const QByteArray &commande) const
{
    switch (fin) {
    case Fin::Perdue:
        return {Issue::LiaisonPerdue,
                {},
                QStringLiteral("le périphérique a disparu"),
                rogner(commande),
                {}};
    case Fin::Abandon:
        return {Issue::Abandon, {}, {}, rogner(commande), {}};
    case Fin::Delai:
    case Fin::Recu:
        break;
    }
    return {Issue::SansReponse, {}, {}, rogner(commande), {}};
}

// Runs a reader until its reply is whole, failed, or the wait ends first.
// The first byte is waited for premier_ms, each next one the board's
// time-out and a margin, or the silence the reader names. When the wait
// ended before the reply did (the caller gave up, or nothing came within
// premier_ms), the reader is left as it stands, without the caller's terms,
// to be taken up again when the books are settled.
Lecture SessionCarte::mener(LecteurForme &lecteur, Attente &attente, quint64 premier_ms)
{
    const QDeadlineTimer premier(qint64(premier_ms), Qt::PreciseTimer);
    // A piece after a silence this long may be the board giving up.
    const qint64 reprise_ms = std::max<qint64>(500, delaiCarte() / 2);
    QElapsedTimer depuisDernier;
    depuisDernier.start();
    Lecture laissee;
    for (;;) {
        const LecteurForme::Etat etat = lecteur.avancer(m_recu);
        if (etat == LecteurForme::Etat::Fini)
            break;
        if (etat == LecteurForme::Etat::Laisse) {
            laissee = laisser(lecteur, Issue::Tronquee);
            break;
        }
        QDeadlineTimer borne = premier;
        if (lecteur.commence()) {
            const qint64 silence = lecteur.silenceDecisive_ms();
            borne = silence >= 0 ? QDeadlineTimer(silence, Qt::PreciseTimer)
                                 : QDeadlineTimer(qint64(delaiCarte()) + k_marge_ms);
        }
        const Fin fin = attendrePlus(borne, attente);
        if (fin == Fin::Recu) {
            if (depuisDernier.restart() >= reprise_ms)
                lecteur.marquerReprise();
            continue;
        }
        if (fin == Fin::Perdue) {
            lecteur.interrompre(Issue::LiaisonPerdue,
                                QStringLiteral("la liaison s'est fermée pendant la lecture"));
            break;
        }
        const bool parAppelant = fin == Fin::Abandon || attente.echeance.hasExpired();
        if (!parAppelant && lecteur.silenceDecisive_ms() >= 0) {
            lecteur.silence();
            break;
        }
        if (!parAppelant && lecteur.commence()) {
            lecteur.couper();
            break;
        }
        laissee = laisser(lecteur, fin == Fin::Abandon ? Issue::Abandon : Issue::SansReponse);
        break;
    }
    lecteur.prendreEchos();
    return lecteur.fini() ? lecteur.prendre() : laissee;
}

// --- lines -------------------------------------------------------------------

std::optional<QByteArray> SessionCarte::prendreLigne(QByteArray *brute)
{
    for (;;) {
        qsizetype i = 0;
        while (i < m_recu.size() && (m_recu.at(i) == '\r' || m_recu.at(i) == '\n'))
            ++i;
        m_recu.remove(0, i);
        const qsizetype fin = finLigne(m_recu);
        if (fin < 0) {
            if (m_recu.size() > k_ligneMax) {
                inattendue(m_recu.left(80), QStringLiteral("bruit sans fin de ligne"));
                m_recu.clear();
            }
            return std::nullopt;
        }
        QByteArray b = m_recu.left(fin + 1);
        m_recu.remove(0, fin + 1);
        QByteArray ligne = rogner(b);
        if (ligne.isEmpty())
            continue;
        if (brute)
            *brute = std::move(b);
        return ligne;
    }
}

Resultat SessionCarte::lireLigne(QByteArray &ligne, QDeadlineTimer borne, Attente &attente,
                                 QByteArray *brute)
{
    for (;;) {
        while (auto l = prendreLigne(brute)) {
            if (estEcho(*l))
                continue;
            ligne = *l;
            return {};
        }
        const Fin fin = attendrePlus(borne, attente);
        if (fin != Fin::Recu)
            return echec(fin, {});
    }
}

// An echo is no reply: it goes to the journal, and the board is known to
// send them back from then on.
bool SessionCarte::estEcho(const QByteArray &ligne)
{
    if (!m_ecrits.contains(ligne))
        return false;
    journal::remarque(
        QStringLiteral("écho : %1").arg(QString::fromLatin1(journal::echapper(ligne))));
    if (!std::exchange(m_echo, true))
        journal::verdict(QStringLiteral("la carte renvoie l'écho de ses commandes (« %1 »)")
                             .arg(QString::fromLatin1(journal::echapper(ligne, 60))));
    return true;
}

void SessionCarte::inattendue(const QByteArray &ligne, const QString &pourquoi)
{
    m_suspect = true;
    ++m_comptees;
    garderLesDerniers(m_inattendues, ligne);
    const QString texte =
        QStringLiteral("ligne inattendue%1 : %2")
            .arg(pourquoi.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(pourquoi),
                 QString::fromLatin1(journal::echapper(ligne, 200)));
    journal::remarque(texte);
    qCInfo(lcSession).noquote() << texte;
}

// What came while nothing was owed belongs to nobody: a line already begun
// is given a moment to end, so that its tail never passes for a reply.
void SessionCarte::ecarterRestes()
{
    Attente attente;
    tirer(attente);
    while (const auto l = prendreLigne()) {
        if (!estEcho(*l))
            inattendue(*l);
    }
    if (rogner(m_recu).isEmpty()) {
        m_recu.clear();
        return;
    }
    QByteArray ligne;
    if (lireLigne(ligne, QDeadlineTimer(k_finInattendue_ms, Qt::PreciseTimer), attente).ok()) {
        inattendue(ligne);
    } else {
        inattendue(rogner(m_recu), QStringLiteral("sans fin de ligne"));
        m_recu.clear();
    }
}

// --- the books ---------------------------------------------------------------

QDeadlineTimer SessionCarte::borneSolde() const
{
    qint64 ms = 0;
    for (const Du &d : m_dus) {
        switch (d.genre) {
        case Du::Genre::Eventuel:
            ms += qint64(delaiCarte()) + k_margeTardive_ms;
            break;
        case Du::Genre::Reponse:
            ms += qint64(delaiCarte()) + k_marge_ms;
            break;
        case Du::Genre::Sentinelle:
            ms += LiaisonSerie::k_attenteCourte_ms;
            break;
        case Du::Genre::Barriere:
            ms += qint64(delaiCarte()) + k_marge_ms + LiaisonSerie::k_attenteCourte_ms;
            break;
        }
    }
    return QDeadlineTimer(ms, Qt::PreciseTimer);
}

bool SessionCarte::sentinelleSuit() const
{
    for (const Du &d : m_dus) {
        if (d.genre != Du::Genre::Eventuel)
            return d.genre == Du::Genre::Sentinelle;
    }
    return false;
}

void SessionCarte::retirer(quint64 numero)
{
    m_dus.removeIf([numero](const Du &d) { return d.numero == numero; });
}

SessionCarte::Du *SessionCarte::du(quint64 numero)
{
    for (Du &d : m_dus) {
        if (d.numero == numero)
            return &d;
    }
    return nullptr;
}

// Reads what the board owes, in order, up to the command numbered jusqua
// (everything when 0). Each owed reply is read by its shape and dropped; a
// command that may answer takes the next line when it is "Err4" or its
// acknowledgement, and the answer to the closing "SRQ?" ends the run.
Resultat SessionCarte::solder(Attente &attente, quint64 jusqua)
{
    QDeadlineTimer borne = borneSolde();
    int horsCompte = 0; // lines owed to nobody, read while a fence was due
    while (!m_dus.isEmpty() && (jusqua == 0 || m_dus.constFirst().numero < jusqua)) {
        const Du d = m_dus.constFirst();
        if (d.genre == Du::Genre::Reponse) {
            std::shared_ptr<LecteurForme> lecteur = d.lecteur;
            if (!lecteur) {
                lecteur = nouveauLecteur({});
                lecteur->oublierAppelant();
                m_dus.first().lecteur = lecteur;
            }
            const Lecture l =
                mener(*lecteur, attente, quint64(std::max<qint64>(1, borne.remainingTime())));
            if (!lecteur->fini())
                return echec(l.issue == Issue::Abandon ? Fin::Abandon : Fin::Delai, d.commande);
            if (l.issue == Issue::LiaisonPerdue)
                return echec(Fin::Perdue, d.commande);
            journal::remarque(QStringLiteral("réponse tardive à %1 écartée (%2 octets)")
                                  .arg(QString::fromLatin1(d.commande))
                                  .arg(l.taille));
            retirer(d.numero);
            m_suspect = true;
            borne = borneSolde();
            continue;
        }
        QByteArray ligne;
        if (Resultat r = lireLigne(ligne, borne, attente); !r.ok()) {
            // Lines came where the fence's answer was due, and it never did.
            if (r.issue == Issue::SansReponse && clotureDue() && horsCompte > 0)
                return douteuse(d.commande);
            r.commande = d.commande;
            return r;
        }
        const quint64 avant = m_comptees;
        if (d.genre == Du::Genre::Barriere) {
            barriere(ligne);
        } else if (d.genre == Du::Genre::Sentinelle) {
            if (const auto etat = etatSrq(ligne)) {
                retirer(d.numero);
                sentinelleRepondue(*etat);
            } else {
                inattendue(ligne);
            }
        } else if (barriereSuit() && partieDeBarriere(ligne)) {
            // The report has begun: the commands before it answered nothing more.
            while (m_dus.constFirst().genre == Du::Genre::Eventuel)
                m_dus.removeFirst();
            barriere(ligne);
        } else if (ligne == protocole::k_err4) {
            if (!d.adresse.isEmpty())
                garderLesDerniers(m_tardifs, {Issue::Err4, ligne, {}, d.commande, d.adresse});
            journal::remarque(QStringLiteral("Err4 pour %1").arg(QString::fromLatin1(d.commande)));
            retirer(d.numero);
        } else if (const auto etat = sentinelleSuit() ? etatSrq(ligne) : std::nullopt) {
            while (!m_dus.isEmpty()) {
                const Du::Genre genre = m_dus.takeFirst().genre;
                if (genre == Du::Genre::Sentinelle)
                    break;
            }
            sentinelleRepondue(*etat);
        } else {
            // The board's acknowledgement of the command, or a line of its
            // own: no reply anyone reads either way. The scan's probes are
            // the session's own; their acknowledgements are only journalled.
            const QString apres = QStringLiteral("après %1").arg(QString::fromLatin1(d.commande));
            if (m_balayage)
                journal::remarque(QStringLiteral("accusé (%1) : %2")
                                      .arg(apres, QString::fromLatin1(journal::echapper(ligne))));
            else
                inattendue(ligne, apres);
            retirer(d.numero);
        }
        if (m_comptees != avant)
            ++horsCompte;
        borne = borneSolde();
    }
    return {};
}

std::shared_ptr<LecteurForme> SessionCarte::nouveauLecteur(const OptionsLecture &options)
{
    return std::make_shared<LecteurForme>(options,
                                          [this](const QByteArray &l) { return estEcho(l); });
}

// Reads the reply owed to the command numbered `numero`, written last, and
// keeps the books: a reply the wait gave up on stays owed, with what was
// read of it.
Lecture SessionCarte::lireDue(quint64 numero, const OptionsLecture &options, Attente &attente,
                              quint64 premier_ms)
{
    const std::shared_ptr<LecteurForme> lecteur = nouveauLecteur(options);
    Lecture l = mener(*lecteur, attente, premier_ms);
    // An instrument that talked may send a second message behind its reply;
    // one that did not ("Err4") sends nothing more.
    if (const Du *d = du(numero); d && d->commande.startsWith("enter(") && l.issue != Issue::Err4)
        m_suspect = true;
    if (lecteur->fini()) {
        retirer(numero);
    } else if (Du *d = du(numero)) {
        d->lecteur = lecteur;
    }
    return l;
}

Lecture SessionCarte::lectureEchouee(const Resultat &r)
{
    Lecture l;
    l.issue = r.issue;
    l.erreur = r.erreur;
    return l;
}

// --- the exchanges -------------------------------------------------------------

Resultat SessionCarte::sortie(const QByteArray &adresse, const QByteArray &texte)
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::output(adresse, texte), adresse, Du::Genre::Eventuel);
}

Resultat SessionCarte::local(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::local(adresse), adresse, Du::Genre::Eventuel);
}

Resultat SessionCarte::reset(const QByteArray &adresse)
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::reset(adresse), adresse, Du::Genre::Eventuel);
}

Resultat SessionCarte::clear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::clear(), {}, Du::Genre::Eventuel);
}

Resultat SessionCarte::dclear()
{
    const Echange::Jeton jeton(m_echange);
    return ecrireDue(protocole::dclear(), {}, Du::Genre::Eventuel);
}

Resultat SessionCarte::confirmer(const Attente &attente)
{
    if (m_dus.isEmpty())
        return {};
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    Attente a = attente;
    if (const Resultat r = preparer(); !r.ok())
        return r;
    return solder(a, 0);
}

Resultat SessionCarte::sortieConfirmee(const QByteArray &adresse, const QByteArray &texte,
                                       const Attente &attente)
{
    const Echange::Jeton jeton(m_echange);
    Resultat r = sortie(adresse, texte);
    if (!r.ok())
        return r;
    const QByteArray commande = r.commande;
    r = confirmer(attente);
    if (!r.ok())
        return r;
    return prendreTardif(commande).value_or(Resultat{Issue::Ok, {}, {}, commande, adresse});
}

Lecture SessionCarte::lire(const QByteArray &adresse, const OptionsLecture &options,
                           const Attente &attente)
{
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    Attente a = attente;
    if (const Resultat r = preparer(); !r.ok())
        return lectureEchouee(r);
    quint64 numero = 0;
    if (const Resultat r =
            ecrireDue(protocole::enter(adresse), adresse, Du::Genre::Reponse, &numero);
        !r.ok())
        return lectureEchouee(r);
    if (const Resultat r = solder(a, numero); !r.ok())
        return lectureEchouee(r);
    return lireDue(numero, options, a, attenteInstrument());
}

Resultat SessionCarte::status(const QByteArray &adresse, const Attente &attente, bool garder)
{
    const Echange::Jeton jeton(m_echange);
    const int n = rogner(adresse).toInt();
    const QByteArray question = rogner(protocole::status(adresse));
    if (!garder && m_octets.contains(n)) {
        const quint8 octet = m_octets.take(n);
        return {Issue::Ok, '$' + QByteArray::number(octet, 16).toUpper(), {}, question, adresse};
    }
    m_abandon = false;
    Attente a = attente;
    Resultat r = ecrireDue(protocole::status(adresse), adresse, Du::Genre::Eventuel);
    if (!r.ok())
        return r;
    LiaisonSerie::attente(k_pauseStatus_ms);
    quint64 numero = 0;
    r = preparer();
    if (r.ok())
        r = ecrireDue(protocole::enter(adresse), adresse, Du::Genre::Reponse, &numero);
    if (r.ok())
        r = solder(a, numero);
    if (!r.ok())
        return r;
    // The board gave up on status(; it now waits as long on enter(.
    if (auto echoue = prendreTardif(question))
        return *echoue;
    // A serial poll's byte is no message: no second one follows it.
    const bool suspect = m_suspect;
    const quint64 comptees = m_comptees;
    const Lecture l = lireDue(numero, {}, a, attenteInstrument());
    if (l.ok() && m_comptees == comptees)
        m_suspect = suspect;
    r = {l.issue, rogner(l.octets), l.erreur, rogner(protocole::enter(adresse)), adresse};
    if (!r.ok())
        return r;
    const auto octet = r.reponse.startsWith('$') ? texteVersEntier(r.reponse) : std::nullopt;
    if (garder && octet && *octet >= 0 && *octet <= 255 && (*octet & 0x40))
        m_octets.insert(n, quint8(*octet));
    return r;
}

Resultat SessionCarte::ligne(const QByteArray &commande, quint32 limite_ms, const Attente &attente)
{
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    Attente a = attente;
    if (commande == protocole::srq()) {
        // The question that settles the books is the one asked: its answer
        // is the line's state.
        Resultat r = m_suspect ? preparer() : ecrireDue(commande, {}, Du::Genre::Sentinelle);
        if (r.ok()) {
            m_ligneSrq.clear();
            r = solder(a, 0);
        }
        if (r.ok())
            r.reponse = m_ligneSrq;
        r.commande = rogner(commande);
        return r;
    }
    Resultat r = preparer();
    quint64 numero = 0;
    if (r.ok())
        r = ecrireDue(commande, {}, Du::Genre::Reponse, &numero);
    if (r.ok())
        r = solder(a, numero);
    if (!r.ok())
        return r;
    const Lecture l = lireDue(numero, {}, a, limite_ms);
    return {l.issue == Issue::Err4 ? Issue::Ok : l.issue,
            rogner(l.octets),
            l.erreur,
            rogner(commande),
            {}};
}

Resultat SessionCarte::rapport(quint32 limite_ms, int *ecartes,
                               const std::function<void()> &apresCourte)
{
    const Echange::Jeton jeton(m_echange);
    m_abandon = false;
    Attente a;
    if (ecartes)
        *ecartes = 0;
    if (!m_dus.isEmpty() && (!preparer().ok() || !solder(a, 0).ok()))
        m_dus.clear();
    Resultat r = ecrire(protocole::config());
    if (r.ok())
        r = ecrire(protocole::srq());
    if (!r.ok())
        return r;
    const quint32 courte = std::min(limite_ms, LiaisonSerie::k_attenteCourte_ms);
    const QDeadlineTimer premiere(qint64(courte), Qt::PreciseTimer);
    const QDeadlineTimer longue(qint64(limite_ms), Qt::PreciseTimer);
    bool patient = false;
    bool debut = false;
    bool fini = false;
    QByteArray rapport;
    QByteArray titre;
    for (;;) {
        QByteArray ligne;
        QByteArray brute;
        const Resultat lu = lireLigne(ligne, debut || patient ? longue : premiere, a, &brute);
        if (lu.issue == Issue::SansReponse && !debut && !patient && limite_ms > courte) {
            patient = true;
            if (apresCourte)
                apresCourte();
            continue;
        }
        if (!lu.ok()) {
            r = lu;
            break;
        }
        const auto etat = etatSrq(ligne);
        if (debut && etat) {
            fini = true;
            sentinelleRepondue(*etat);
            break;
        }
        if (!debut && ligne == protocole::k_err4) {
            // The answer to a command of someone before.
            if (ecartes)
                ++*ecartes;
            continue;
        }
        while (brute.endsWith('\n') || brute.endsWith('\r'))
            brute.chop(1);
        if (!debut && !partieDeBarriere(ligne)) {
            // A line of the board's own before its address line, its title,
            // is part of the report; anything else before it is not.
            if (!titre.isEmpty())
                inattendue(rogner(titre));
            titre.clear();
            if (!etat && protocole::titreDeRapport(ligne))
                titre = brute;
            else
                inattendue(ligne);
            continue;
        }
        if (!debut && !titre.isEmpty())
            rapport += titre + "\r\n";
        debut = true;
        rapport += brute + "\r\n";
    }
    if (!debut && !titre.isEmpty())
        inattendue(rogner(titre));
    r.commande = "config";
    if (r.issue == Issue::LiaisonPerdue)
        return r;
    if (fini) {
        m_suspect = false;
        retenirRapport(rapport);
    }
    if (!fini) {
        // The answer to "SRQ?" may still come: it is owed.
        devoir(protocole::srq(), {}, Du::Genre::Reponse);
        if (!protocole::rapportEntier(rapport))
            return {Issue::SansReponse, rapport, {}, "config", {}};
    }
    return {Issue::Ok, rapport, {}, "config", {}};
}

// One probe: present becomes false when the address neither listened nor
// talked. Returns false, with the failure in echec, when the link went.
bool SessionCarte::sonder(int n, bool &present, Resultat &echec)
{
    const QByteArray adresse = QByteArray::number(n);
    present = true;
    echec = sortieConfirmee(adresse, {});
    if (echec.issue == Issue::LiaisonPerdue)
        return false;
    if (echec.issue != Issue::Err4)
        return true;
    const Lecture l = lire(adresse);
    if (l.issue == Issue::LiaisonPerdue) {
        echec = {l.issue, {}, l.erreur, rogner(protocole::enter(adresse)), adresse};
        return false;
    }
    present = l.issue != Issue::Err4;
    return true;
}

Resultat SessionCarte::balayage(const ObservateurBalayage &observateur,
                                const PorteeBalayage &portee)
{
    const Echange::Jeton jeton(m_echange);
    const QScopedValueRollback balayage(m_balayage, true);
    // A time-out that was not read is never written back.
    const quint32 delai = m_etat.delai_ms;
    const bool connu = delai > 0;
    const QScopedValueRollback delaiForce(m_delaiForce_ms);
    if (connu) {
        const Resultat r = ligne(protocole::timeout("1"), LiaisonSerie::k_attenteCourte_ms);
        if (r.issue == Issue::LiaisonPerdue)
            return r;
        if (r.ok() && r.reponse != protocole::k_err5)
            m_delaiForce_ms = 1000;
    }
    int trouvees = 0;
    bool premiere = true;
    Resultat r;
    for (int n = 0; n < EtatCarte::k_adresses; ++n) {
        if (!portee.adresses.isEmpty() && !portee.adresses.contains(n))
            continue;
        if (!std::exchange(premiere, false) && portee.arreter && portee.arreter())
            break;
        if (observateur.adresseTestee)
            observateur.adresseTestee(n);
        bool present = true;
        if (n != m_etat.adr_carte) {
            if (!sonder(n, present, r))
                return r;
            m_etat.presents[static_cast<std::size_t>(n)] = present;
        }
        if (present && observateur.trouvees)
            observateur.trouvees(++trouvees);
    }
    if (m_etat.adr_carte >= 0 && m_etat.adr_carte < EtatCarte::k_adresses)
        m_etat.presents[static_cast<std::size_t>(m_etat.adr_carte)] = true;
    if (!connu)
        return {};
    const QByteArray restauration = protocole::timeout(QByteArray::number(delai / 1000));
    r = ligne(restauration, LiaisonSerie::k_attenteCourte_ms);
    if (r.ok() && r.reponse == protocole::k_err5)
        r.issue = Issue::Err5;
    return r;
}
