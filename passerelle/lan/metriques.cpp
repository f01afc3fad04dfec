/*
 * Builds the whole metrics page in memory for one scrape, in OpenMetrics or in the older
 * Prometheus text format. texte() passes one Ecrivain to series(), for the recorded readings, then
 * to sante(), for the board, the bus and the clients, and closes it with fin(). The writer
 * remembers the current family, so each famille() call must come before the samples that belong to
 * it. Values are read from the objects at the time of the call and nothing is kept between two
 * scrapes.
 */
#include "passerelle/lan/metriques.h"

#include "link/echange.h"
#include "passerelle/commun/compteurs.h"
#include "passerelle/commun/partage.h"
#include "passerelle/releves/releves.h"

#include <QLocale>

#include <cmath>

namespace metriques {

namespace {

using Etiquettes = QList<QPair<const char *, QString>>;

// A raw quote, backslash or newline would end or break the label value. Working on bytes is
// enough, since in UTF-8 the bytes of an accented letter are never one of these three.
QByteArray echapper(const QString &valeur)
{
    QByteArray o;
    for (const char c : valeur.toUtf8()) {
        if (c == '\\')
            o += "\\\\";
        else if (c == '"')
            o += "\\\"";
        else if (c == '\n')
            o += "\\n";
        else
            o += c;
    }
    return o;
}

QByteArray nombre(double v)
{
    // The formats spell these values NaN, +Inf and -Inf, while QByteArray::number() would write
    // them in lower case.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // The shortest text that reads back as the same double.
    return QByteArray::number(v, 'g', QLocale::FloatingPointShortest);
}

// One family after another: its TYPE and HELP lines, then its samples.
class Ecrivain
{
public:
    explicit Ecrivain(bool simple)
        : m_simple(simple)
    {
    }

    void famille(const char *nom, const char *type, const char *aide)
    {
        m_nom = nom;
        m_compteur = qstrcmp(type, "counter") == 0;
        // OpenMetrics declares a counter without its suffix, and the older format declares the
        // name its samples bear. testcarte_srq is thus declared as such in the first and as
        // testcarte_srq_total in the second; its samples end in _total in both.
        const QByteArray declare = m_simple && m_compteur ? m_nom + "_total" : m_nom;
        m_texte += "# TYPE " + declare + ' ' + type + '\n';
        m_texte += "# HELP " + declare + ' ' + aide + '\n';
    }

    void echantillon(const Etiquettes &etiquettes, double valeur)
    {
        m_texte += m_compteur ? m_nom + "_total" : m_nom;
        // Without labels the braces are left out, as in "testcarte_carte_presente 1".
        if (!etiquettes.isEmpty()) {
            m_texte += '{';
            for (qsizetype i = 0; i < etiquettes.size(); ++i) {
                if (i)
                    m_texte += ',';
                m_texte +=
                    QByteArray(etiquettes[i].first) + "=\"" + echapper(etiquettes[i].second) + '"';
            }
            m_texte += '}';
        }
        m_texte += ' ' + nombre(valeur) + '\n';
    }

    QByteArray fin()
    {
        // OpenMetrics requires this as the last line, so nothing may be written after fin(), and
        // it is called once.
        if (!m_simple)
            m_texte += "# EOF\n";
        return m_texte;
    }

private:
    bool m_simple;
    bool m_compteur = false;
    QByteArray m_nom;
    QByteArray m_texte;
};

// The empty key stands for the gateway itself and gets a readable label value.
QString nomFace(const QString &face)
{
    return face.isEmpty() ? QStringLiteral("passerelle") : face;
}

void series(Ecrivain &e, const Releves *releves)
{
    // With no Releves the families are still declared, without samples.
    const QList<Serie *> liste = releves ? releves->series() : QList<Serie *>{};
    // The same three labels go on every sample of a series, so its value, state and counters can
    // be matched with one another in queries.
    const auto etiquettes = [](const Serie *s) {
        return Etiquettes{{"serie", s->reglage().nom},
                          {"adresse", QString::number(s->reglage().adresse)},
                          {"instrument", QString::fromLatin1(s->identite())}};
    };
    e.famille("testcarte_releve_valeur", "gauge",
              "Dernière valeur du relevé (sa dernière lecture qui a donné un nombre).");
    for (const Serie *s : liste) {
        // A series that has not yet given a number has no sample here, rather than a 0 that would
        // pass for a reading.
        if (s->derniereValeur())
            e.echantillon(etiquettes(s), *s->derniereValeur());
    }
    e.famille("testcarte_releve_horodatage_secondes", "gauge",
              "Début de la dernière lecture du relevé, en secondes depuis 1970 (UTC).");
    for (const Serie *s : liste) {
        // Milliseconds divided by 1e3 keep their fraction: 1500 ms gives 1.5.
        if (s->derniere())
            e.echantillon(etiquettes(s), s->derniere()->instant.toMSecsSinceEpoch() / 1e3);
    }
    e.famille("testcarte_releve_actif", "gauge", "Relevé en marche (1) ou arrêté (0).");
    for (const Serie *s : liste)
        e.echantillon(etiquettes(s), s->active() ? 1 : 0);
    e.famille("testcarte_releve_lectures", "counter", "Lectures faites, échecs compris.");
    for (const Serie *s : liste)
        e.echantillon(etiquettes(s), double(s->lectures()));
    e.famille("testcarte_releve_echecs", "counter", "Lectures en échec.");
    for (const Serie *s : liste)
        e.echantillon(etiquettes(s), double(s->echecs()));
    e.famille("testcarte_releve_manquees", "counter",
              "Échéances manquées parce qu'une lecture a dépassé sa période.");
    for (const Serie *s : liste)
        e.echantillon(etiquettes(s), double(s->manquees()));
}

// Writes a family with one sample per entry of the map, in key order. An empty map leaves the
// declaration alone.
void parFace(Ecrivain &e, const char *nom, const char *type, const char *aide,
             const std::map<QString, qint64> &comptes, const char *etiquette = "face")
{
    e.famille(nom, type, aide);
    for (const auto &[cle, n] : comptes)
        e.echantillon({{etiquette, nomFace(cle)}}, double(n));
}

void sante(Ecrivain &e, const Partage *partage, const Echange &echange)
{
    e.famille("testcarte_carte_presente", "gauge", "Carte présente (1) ou absente (0).");
    // Only a Partage that reports the board absent gives 0; a null pointer counts as present.
    e.echantillon({}, partage && !partage->cartePresente() ? 0 : 1);
    std::map<QString, qint64> commandes;
    std::map<QString, qint64> echecs;
    // Entries that bear the same face are added up, so that a face has one sample: two samples
    // with identical labels would clash.
    for (const auto &[face, activite] : echange.activite()) {
        commandes[face] += qint64(activite.commandes);
        echecs[face] += qint64(activite.echecs);
    }
    parFace(e, "testcarte_echanges", "counter",
            "Commandes passées sur le bus, par face de leur client.", commandes);
    parFace(e, "testcarte_echanges_echoues", "counter",
            "Lectures et écritures en échec, par face de leur client.", echecs);
    // A gauge, because the number of open connections goes down as well as up.
    parFace(e, "testcarte_clients", "gauge", "Connexions ouvertes, par face.",
            compteurs::lire(compteurs::Genre::Connexion));
    e.famille("testcarte_bus_occupation_secondes", "counter",
              "Temps d'occupation de la liaison avec la carte, en secondes.");
    // The counter is kept in nanoseconds: 2500000000 gives 2.5.
    e.echantillon({}, double(echange.occupation_ns()) / 1e9);
    e.famille("testcarte_bus_en_attente", "gauge", "Commandes en attente de leur tour sur le bus.");
    e.echantillon({}, double(echange.enAttente()));
    // The keys are instrument addresses here, hence the label other than the default "face".
    parFace(e, "testcarte_srq", "counter",
            "Demandes de service (SRQ) vues, par adresse d'instrument.",
            compteurs::lire(compteurs::Genre::Srq), "adresse");
    parFace(e, "testcarte_refus", "counter",
            "Connexions et requêtes refusées par les bornes de la passerelle, par face.",
            compteurs::lire(compteurs::Genre::Refus));
}

} // namespace

// partage and releves may be null; echange is always needed. The caller must send the Content-Type
// that goes with texteSimple, since the two formats name their counters and end differently.
QByteArray texte(const Partage *partage, const Echange &echange, const Releves *releves,
                 bool texteSimple)
{
    Ecrivain e(texteSimple);
    series(e, releves);
    sante(e, partage, echange);
    return e.fin();
}

// Goes with texte() when texteSimple is false.
QByteArray typeOpenMetrics()
{
    return "application/openmetrics-text; version=1.0.0; charset=utf-8";
}

// Goes with texte() when texteSimple is true.
QByteArray typeTexteSimple()
{
    return "text/plain; version=0.0.4; charset=utf-8";
}

} // namespace metriques
