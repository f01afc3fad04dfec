/*
 * Publishes the gateway's services through an Avahi client run by a threaded poll loop. demarrer()
 * prepares the state and creates the client; from then on Avahi's callbacks lead. surClient()
 * calls inscrire() when the daemon is ready, inscrire() fills one entry group through
 * ajouterTous() and commits it, and surGroupe() starts again under another name if the network
 * reports a collision. The callbacks share one Prive, whose current name and group carry over from
 * one attempt to the next.
 */
#include "passerelle/lan/mdns.h"

#include <QLoggingCategory>
#include <QStringList>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

Q_LOGGING_CATEGORY(lcMdns, "testcarte.passerelle.mdns", QtInfoMsg)

// Touched by the poll thread only, once it runs.
struct AnnonceMdns::Prive
{
    AvahiThreadedPoll *boucle = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *groupe = nullptr;
    char *nom = nullptr;
    bool nomHote = false; // nom holds the host's name
    Services services;

    ~Prive()
    {
        // The thread is stopped first, so no callback can run while the client and the name are
        // freed. The loop itself goes after the client, which was created on its poll API.
        if (boucle)
            avahi_threaded_poll_stop(boucle);
        if (client)
            avahi_client_free(client); // frees the group too
        if (boucle)
            avahi_threaded_poll_free(boucle);
        avahi_free(nom);
    }
};

namespace {

// Names tried before giving up when others on this host hold them.
constexpr int k_essaisNom = 20;

// Declared ahead because surGroupe() and inscrire() refer to each other.
void inscrire(AnnonceMdns::Prive &d, AvahiClient *client);

// The TXT record LXI instruments give: the fields of *IDN?.
AvahiStringList *enregistrementTxt(const QByteArray &identite, const char *chemin)
{
    // A field missing from the answer gives an empty value, so the four keys are present even for
    // an empty identity. Fields past the fourth are left out.
    const QList<QByteArray> champs = identite.split(',');
    AvahiStringList *txt = avahi_string_list_new("txtvers=1", nullptr);
    const char *cles[] = {"Manufacturer=", "Model=", "SerialNumber=", "FirmwareVersion="};
    // A TXT string has a one-byte length, hence 255 bytes at most; the cut at 250 covers key and
    // value together. Each add returns the new head of the list, which must be kept.
    for (int i = 0; i < 4; ++i)
        txt = avahi_string_list_add(
            txt, (QByteArray(cles[i]) + champs.value(i).trimmed()).left(250).constData());
    if (chemin)
        txt = avahi_string_list_add(txt, (QByteArray("path=") + chemin).constData());
    return txt;
}

// Avahi's error code, >= 0 when added; a local name collision is not said
// here: the caller takes another name.
int ajouter(AnnonceMdns::Prive &d, const char *type, quint16 port, const char *chemin,
            const QByteArray &nom)
{
    AvahiStringList *txt = enregistrementTxt(d.services.identite, chemin);
    // Unspecified interface and protocol mean all of them; the null domain and host leave the
    // daemon's defaults. The group publishes nothing until it is committed.
    const int r = avahi_entry_group_add_service_strlst(
        d.groupe, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), nom.constData(), type,
        nullptr, nullptr, port, txt);
    avahi_string_list_free(txt);
    if (r < 0 && r != AVAHI_ERR_COLLISION)
        qCWarning(lcMdns) << "mDNS : service" << type << "refusé :" << avahi_strerror(r);
    return r;
}

// Runs when the state of the committed group changes. A collision here comes from the network,
// after the local additions were accepted.
void surGroupe(AvahiEntryGroup *groupe, AvahiEntryGroupState etat, void *donnees)
{
    auto &d = *static_cast<AnnonceMdns::Prive *>(donnees);
    if (etat == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        qCInfo(lcMdns) << "mDNS : annoncée sous le nom" << d.nom;
    } else if (etat == AVAHI_ENTRY_GROUP_COLLISION) {
        // The new name is derived from the old one, which can be freed only afterwards.
        char *autre = avahi_alternative_service_name(d.nom);
        avahi_free(d.nom);
        d.nom = autre;
        qCInfo(lcMdns) << "mDNS : nom déjà pris, essai de" << d.nom;
        // Without the reset the group would not be empty and inscrire() would return without
        // adding anything.
        avahi_entry_group_reset(groupe);
        inscrire(d, avahi_entry_group_get_client(groupe));
    } else if (etat == AVAHI_ENTRY_GROUP_FAILURE) {
        qCWarning(lcMdns) << "mDNS : échec de l'annonce :"
                          << avahi_strerror(
                                 avahi_client_errno(avahi_entry_group_get_client(groupe)));
    }
}

// Stops at the first refusal and returns its code. Services added before it stay in the group, so
// the caller must reset the group before trying another name.
int ajouterTous(AnnonceMdns::Prive &d, const QByteArray &nom)
{
    int r = ajouter(d, "_vxi-11._tcp", 111, nullptr, nom);
    if (r >= 0 && d.services.web) {
        r = ajouter(d, "_lxi._tcp", d.services.web, "/lxi/identification", nom);
        if (r >= 0)
            r = ajouter(d, "_http._tcp", d.services.web, "/", nom);
        // The metrics for Prometheus, on the same port under a name of their own.
        if (r >= 0)
            r = ajouter(d, "_http._tcp", d.services.web, "/metrics", nom + " (métriques)");
    }
    if (r >= 0 && d.services.hislip)
        r = ajouter(d, "_hislip._tcp", d.services.hislip, nullptr, nom);
    // One name per service of a type: the first socket takes the plain one.
    for (qsizetype i = 0; r >= 0 && i < d.services.prises.size(); ++i) {
        // With ports 5025 and 5026, the first is announced under the plain name and the second
        // under the name followed by " (port 5026)".
        const quint16 port = d.services.prises[i];
        r = ajouter(d, "_scpi-raw._tcp", port, nullptr,
                    i == 0 ? nom : nom + " (port " + QByteArray::number(port) + ')');
    }
    return r;
}

void inscrire(AnnonceMdns::Prive &d, AvahiClient *client)
{
    // The group is created once and reused after resets. The client comes as a parameter because
    // Avahi can call surClient() from within avahi_client_new(), before d.client is assigned.
    if (!d.groupe)
        d.groupe = avahi_entry_group_new(client, surGroupe, &d);
    // A group that already holds entries is left alone, so a repeated call does not add the
    // services twice.
    if (!d.groupe || !avahi_entry_group_is_empty(d.groupe))
        return;
    // Another gateway on this host may hold the name: Avahi's next
    // alternative is taken, "… #2", "… #3".
    for (int essai = 0; essai < k_essaisNom; ++essai) {
        const int r = ajouterTous(d, QByteArray(d.nom));
        // Any result but a collision ends the tries. On another error there is no commit, so none
        // of the services is announced.
        if (r != AVAHI_ERR_COLLISION) {
            if (r >= 0)
                avahi_entry_group_commit(d.groupe);
            return;
        }
        char *autre = avahi_alternative_service_name(d.nom);
        avahi_free(d.nom);
        d.nom = autre;
        qCInfo(lcMdns) << "mDNS : nom déjà pris sur cet hôte, essai de" << d.nom;
        avahi_entry_group_reset(d.groupe);
    }
    qCWarning(lcMdns) << "mDNS : aucun nom libre après" << k_essaisNom << "essais";
}

void surClient(AvahiClient *client, AvahiClientState etat, void *donnees)
{
    auto &d = *static_cast<AnnonceMdns::Prive *>(donnees);
    if (etat == AVAHI_CLIENT_S_RUNNING) {
        // The name is built from the host's only once: on a later return to the running state, an
        // alternative chosen after a collision is kept.
        if (!d.nomHote) {
            d.nomHote = true;
            const QByteArray nom =
                "Passerelle GPIB testcarte sur " + QByteArray(avahi_client_get_host_name(client));
            avahi_free(d.nom);
            // A DNS label holds 63 bytes at most, and AVAHI_LABEL_MAX also counts the final NUL.
            d.nom = avahi_strdup(nom.left(AVAHI_LABEL_MAX - 1).constData());
        }
        inscrire(d, client);
    } else if (etat == AVAHI_CLIENT_S_COLLISION || etat == AVAHI_CLIENT_S_REGISTERING) {
        // The host's name changes: announced again once it is settled.
        if (d.groupe)
            avahi_entry_group_reset(d.groupe);
    } else if (etat == AVAHI_CLIENT_FAILURE) {
        qCWarning(lcMdns) << "mDNS : le démon Avahi a cessé de répondre :"
                          << avahi_strerror(avahi_client_errno(client));
    }
}

} // namespace

AnnonceMdns::AnnonceMdns()
    : d(std::make_unique<Prive>())
{
}

// Defined here, where Prive is complete, as unique_ptr needs in order to delete it.
AnnonceMdns::~AnnonceMdns() = default;

std::optional<QString> AnnonceMdns::demarrer(const Services &services)
{
    // Set before the client exists, since its first callback may already read the services. If a
    // step below fails, what was created is left to Prive's destructor.
    d->services = services;
    d->boucle = avahi_threaded_poll_new();
    if (!d->boucle)
        return QStringLiteral("mDNS impossible : Avahi n'a pas pu démarrer");
    // The host's name is known once the client is there; the plain name
    // meanwhile.
    d->nom = avahi_strdup("Passerelle GPIB testcarte");
    int erreur = 0;
    d->client = avahi_client_new(avahi_threaded_poll_get(d->boucle), AvahiClientFlags(0), surClient,
                                 d.get(), &erreur);
    if (!d->client)
        return QStringLiteral("mDNS : le démon Avahi ne répond pas (%1) ; la passerelle n'est "
                              "pas annoncée")
            .arg(QString::fromUtf8(avahi_strerror(erreur)));
    // Started last: up to here the state is touched by the calling thread, and d->client is
    // assigned before the loop's thread can run a callback.
    avahi_threaded_poll_start(d->boucle);
    return std::nullopt;
}
