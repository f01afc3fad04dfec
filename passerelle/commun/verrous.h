#pragma once

#include "passerelle/commun/cible.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

// Who holds or asks for a lock: a face and its link or connection number,
// unique within that face.
struct Titulaire
{
    QString face;        // "vxi11", "hislip", …
    qint64 numero = 0;   // the face's link or connection
    QString description; // for refusals, with its article: "le lien N de CLIENT (NOM)"

    bool memeQue(const Titulaire &autre) const
    {
        return face == autre.face && numero == autre.numero;
    }
};

// The one lock table of the gateway, shared by every face. A lock is held on
// an instrument, on the gateway itself, or on the whole bus (an Interface
// target), exclusive or shared; shared locks of one target all carry the
// same key. A client holding no lock is kept out of a target that another
// holds in any way, or of any target while another holds the bus. Lives in
// the thread that runs the board core; nothing here blocks.
class TableVerrous : public QObject
{
    Q_OBJECT
public:
    enum class Genre { Exclusif, Partage };
    enum class Issue { Obtenu, Refuse, Abandonne };

    explicit TableVerrous(QObject *parent = nullptr);
    ~TableVerrous() override;

    // Who keeps `qui` from using `cible` now: the description of another's
    // lock on it or on the bus; nothing when `qui` may go ahead.
    std::optional<QString> bloqueur(const Titulaire &qui, const Cible &cible) const;

    // Who keeps a client without locks (a raw socket, the page, Prologix)
    // from instrument `adresse`: nothing when none.
    std::optional<QString> titulaire(int adresse) const;

    // Takes the lock at once when nobody else stands in the way; true when
    // `qui` holds it on return (already holding it counts). A shared lock
    // needs the key of the shared locks already held on the target.
    bool prendre(const Titulaire &qui, const Cible &cible, Genre genre, const QByteArray &cle = {});

    // Runs suite(Obtenu) once `qui` may use `cible` (and, when `prise` is
    // given, once it holds that lock, taken then): at once when it may now.
    // suite(Refuse) when it may not and delai_ms is 0, or when delai_ms
    // passes first; suite(Abandonne) on abandonner(qui) meanwhile. Waits are
    // served in their order; suite may call back into the table.
    void attendre(const Titulaire &qui, const Cible &cible, std::optional<Genre> prise,
                  const QByteArray &cle, qint64 delai_ms, std::function<void(Issue)> suite);

    // Releases qui's lock on cible: the exclusive one if held, else the
    // shared one. What it released; nothing when it held none.
    std::optional<Genre> rendre(const Titulaire &qui, const Cible &cible);

    // The lock qui holds on cible, exclusive first; nothing when none.
    std::optional<Genre> tenu(const Titulaire &qui, const Cible &cible) const;

    // Ends every wait of qui with Abandonne.
    void abandonner(const Titulaire &qui);

    // qui is gone: its locks are released and its waits dropped without a
    // word.
    void oublier(const Titulaire &qui);

    // Waits running now, every face together.
    std::size_t attentes() const { return m_attentes.size(); }

Q_SIGNALS:
    // A lock was taken or released.
    void change();

private:
    struct Etat
    {
        std::optional<Titulaire> exclusif;
        QList<Titulaire> partages;
        QByteArray cle;
        bool vide() const { return !exclusif && partages.isEmpty(); }
    };
    struct Attente;

    static int cleDe(const Cible &cible);
    std::optional<QString> obstacle(const Titulaire &qui, const Cible &cible,
                                    std::optional<Genre> prise, const QByteArray &cle) const;
    void accorder(const Titulaire &qui, const Cible &cible, Genre genre, const QByteArray &cle);
    void reexaminer();

    std::map<int, Etat> m_verrous; // by cleDe()
    std::list<std::shared_ptr<Attente>> m_attentes;
    bool m_reexamen = false;
};
