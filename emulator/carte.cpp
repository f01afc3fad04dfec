/*
 * Plays a GPIB board in memory: a command goes in, and out comes a description of the bytes to
 * send and the delays around them, with no sending or waiting done here. traiter applies the mode,
 * traiterNormal handles the board's own commands, and instrument handles those that carry a bus
 * address. An output or a status command leaves a note for its address, and the next enter there
 * uses it up to choose its reply.
 */
#include "emulator/carte.h"

#include <algorithm>

namespace {

// "12" → 12; anything but one or two digits → -1.
int adresseGpib(const QByteArray &texte)
{
    if (texte.isEmpty() || texte.size() > 2)
        return -1;
    for (const char c : texte) {
        if (c < '0' || c > '9')
            return -1;
    }
    const int adresse = texte.toInt();
    // GPIB primary addresses run from 0 to 30, so "31" gives -1.
    return adresse <= 30 ? adresse : -1;
}

// Splits "verb(arguments)" into its two parts.
bool decouper(const QByteArray &commande, QByteArray &verbe, QByteArray &arguments)
{
    const qsizetype ouvrante = commande.indexOf('(');
    if (ouvrante < 0 || !commande.endsWith(')'))
        return false;
    verbe = commande.left(ouvrante);
    // The 2 stands for both parentheses: "rel1(1)" has 7 characters and ouvrante 4, which leaves 7
    // - 4 - 2 = 1.
    arguments = commande.mid(ouvrante + 1, commande.size() - ouvrante - 2);
    return true;
}

} // namespace

QByteArray donneesBloc(qsizetype n)
{
    QByteArray donnees(n, Qt::Uninitialized);
    // The seed depends on n alone, which makes the bytes repeatable from one call to the next.
    quint32 alea = 0x9E3779B9U ^ static_cast<quint32>(n);
    for (char &c : donnees) {
        alea ^= alea << 13;
        alea ^= alea >> 17;
        alea ^= alea << 5;
        c = static_cast<char>(alea >> 24);
    }
    // Every value at spread positions, starting with LF (10) and CR (13).
    const qsizetype valeurs = std::min<qsizetype>(n, 256);
    // For n = 1000 the step is 1000 / 256 = 3, so LF lands at 0, CR at 9 and the last value at
    // 765. With n = 0 the loop does not run, which avoids a division by zero.
    for (qsizetype v = 0; v < valeurs; ++v)
        donnees[v * (n / valeurs)] = static_cast<char>((v + 10) % 256);
    return donnees;
}

QByteArray valeursAscii(qsizetype n)
{
    QByteArray texte;
    // The longest value, such as "-7.919000E+00", takes 13 bytes, and its comma makes 14.
    texte.reserve(n * 14);
    for (qsizetype i = 0; i < n; ++i) {
        if (i > 0)
            texte += ',';
        // Signs alternate and the size stays below 100: i = 1 gives -7.919, i = 13 gives 102947 %
        // 100000 = 2947, so -2.947.
        const double valeur = (i % 2 ? -1.0 : 1.0) * double((i * 7919) % 100000) / 1000.0;
        texte += QByteArray::number(valeur, 'E', 6);
    }
    return texte;
}

QByteArray enteteBloc(qsizetype n)
{
    // For n = 1000 this builds "#41000": four digits follow, and they read 1000.
    const QByteArray longueur = QByteArray::number(n);
    return '#' + QByteArray::number(longueur.size()) + longueur;
}

Carte::Carte(ReglagesCarte reglages)
    : m_reglages(std::move(reglages))
{
}

QByteArray Carte::rapport() const
{
    if (!m_reglages.rapport.isEmpty())
        return m_reglages.rapport;
    const QByteArray &fl = m_reglages.finDeLigne;
    const QByteArray titre =
        m_reglages.titreRapport.isEmpty() ? QByteArray() : m_reglages.titreRapport + fl;
    const QByteArray apres =
        m_reglages.apresSrq.isEmpty() ? QByteArray() : m_reglages.apresSrq + fl;
    return titre + "Interface GPIB/USB (emulateur testcarte)" + fl +
           "Firmware version:................. 1.0" + fl + "Interface GPIB address:........... " +
           QByteArray::number(m_reglages.adresse) + fl + "Timeout setting:.................. " +
           QByteArray::number(m_reglages.timeout_s) + fl + "SRQ line:......................... " +
           (ligneSrq() ? "1" : "0") + fl + apres;
}

QByteArray Carte::redemarrer()
{
    // The time-out is reset before rapport is built, so that the report shows 10. Pending queries
    // and polls are forgotten, while the address and the instruments stay as set.
    m_reglages.timeout_s = 10;
    m_relais[0] = m_relais[1] = false;
    m_questions.clear();
    m_statusDemande.clear();
    return rapport();
}

bool Carte::ligneSrq() const
{
    if (m_reglages.srq)
        return true;
    return std::any_of(m_reglages.instruments.cbegin(), m_reglages.instruments.cend(),
                       [](const Instrument &i) { return i.demande; });
}

ReponseCarte Carte::traiter(const QByteArray &commande)
{
    ReponseCarte r = traiterSelonMode(commande);
    // Mode Echo already returns the command as its reply, so the separate echo is kept to Normal.
    if (m_reglages.echoCommandes && m_reglages.mode == ReglagesCarte::Mode::Normal)
        r.echo = commande + m_reglages.finDeLigne;
    return r;
}

ReponseCarte Carte::traiterSelonMode(const QByteArray &commande)
{
    switch (m_reglages.mode) {
    case ReglagesCarte::Mode::Muette:
        return {};
    case ReglagesCarte::Mode::Echo:
        return reponse(commande);
    case ReglagesCarte::Mode::Bruit: {
        // Gives 1 to 40 bytes. m_alea carries over between commands, so the noise continues its
        // sequence rather than starting again.
        QByteArray bruit(1 + static_cast<int>(m_alea % 40), '\0');
        for (char &c : bruit) {
            m_alea ^= m_alea << 13;
            m_alea ^= m_alea >> 17;
            m_alea ^= m_alea << 5;
            c = static_cast<char>(m_alea & 0xFF);
        }
        ReponseCarte r;
        r.octets = bruit;
        r.delai_ms = m_reglages.retard_ms;
        return r;
    }
    case ReglagesCarte::Mode::Normal:
        break;
    }
    return traiterNormal(commande);
}

ReponseCarte Carte::traiterNormal(const QByteArray &commande)
{
    if (commande == "config") {
        ReponseCarte r;
        // Filled by hand because rapport already ends its lines; reponse would add one more line
        // end.
        r.octets = rapport();
        r.delai_ms = m_reglages.retard_ms;
        return r;
    }
    if (commande == "SRQ?") {
        ReponseCarte r = reponse(ligneSrq() ? "1" : "0");
        // The counter moves on at each "SRQ?", noisy or not, so the list holds positions counted
        // from 1.
        if (m_reglages.bruitSrq.contains(++m_srq))
            r.octets.prepend(m_reglages.octetsBruit);
        return r;
    }
    if (commande == "clear" || commande == "dclear")
        return pasDeReponse();

    QByteArray verbe;
    QByteArray arguments;
    if (!decouper(commande, verbe, arguments))
        return reponse("Err1");
    if (verbe == "timeout") {
        bool ok = false;
        const int secondes = arguments.toInt(&ok);
        // Zero must be written exactly "0": "00" also parses to 0 but gets Err5.
        if (!ok || secondes < 0 || secondes > 60 || (secondes == 0 && arguments != "0"))
            return reponse("Err5");
        m_reglages.timeout_s = secondes;
        return reponse("Timeout = " + QByteArray::number(secondes) + " S");
    }
    if (verbe == "controller") {
        const int adresse = adresseGpib(arguments);
        if (adresse < 0)
            return reponse("Err6");
        m_reglages.adresse = adresse;
        return reponse("Adresse = " + QByteArray::number(adresse));
    }
    if (verbe == "rel1" || verbe == "rel2") {
        const int numero = verbe == "rel1" ? 1 : 2;
        if (arguments != "0" && arguments != "1")
            return reponse("Err1");
        m_relais[numero - 1] = arguments == "1" && numero != m_reglages.relaisBloque;
        return reponse(m_relais[numero - 1] ? "1" : "0");
    }
    return instrument(verbe, arguments);
}

ReponseCarte Carte::instrument(const QByteArray &verbe, const QByteArray &arguments)
{
    const qsizetype virgule = arguments.indexOf(',');
    const QByteArray texteAdresse = virgule < 0 ? arguments : arguments.left(virgule);
    const int adresse = adresseGpib(texteAdresse);
    const bool connu = verbe == "output" || verbe == "enter" || verbe == "status" ||
                       verbe == "local" || verbe == "reset";
    if (!connu || adresse < 0)
        return reponse("Err1");
    // The board's own address counts as absent, even when an instrument is configured there.
    const bool present = m_reglages.instruments.contains(adresse) && adresse != m_reglages.adresse;

    // Tested before presence, so an absent address gets silence here too, not Err4.
    if (verbe == "local" || verbe == "reset")
        return pasDeReponse();
    if (!present)
        return err4();
    if (verbe == "output") {
        // output(A,"text"): the text between the quotes, quotes inside it kept.
        const QByteArray texte = arguments.mid(virgule + 2, arguments.size() - virgule - 3);
        // A text without "?" erases the query still waiting, so the next enter gives a plain
        // reading.
        m_questions[adresse] = texte.contains('?') ? texte : QByteArray();
        const QByteArray &accuse = texte.isEmpty() && !m_reglages.accuseSonde.isEmpty()
                                       ? m_reglages.accuseSonde
                                       : m_reglages.accuseOutput;
        if (accuse.isEmpty())
            return pasDeReponse();
        return reponse(accuse);
    }
    if (verbe == "status") {
        // The poll's byte is not sent now: this arms the next enter on the address, which returns
        // it.
        m_statusDemande[adresse] = true;
        return pasDeReponse();
    }
    Instrument &appareil = m_reglages.instruments[adresse];
    // take removes the flag as it reads it, and gives false when none was set, so one status
    // serves one enter.
    if (m_statusDemande.take(adresse)) {
        // A serial poll: bit 6 tells the request, which the poll clears.
        const quint8 octet = quint8((appareil.status & ~0x40) | (appareil.demande ? 0x40 : 0));
        appareil.demande = false;
        // Status 0x01 with a request pending gives "$41"; the next poll, the request now cleared,
        // gives "$01".
        return reponse(QByteArray("$") +
                       QByteArray::number(octet, 16).toUpper().rightJustified(2, '0'));
    }
    const QByteArray question = m_questions.take(adresse);
    ReponseCarte r;
    // The order sets the priority: an identity query is answered even when a long reply is
    // configured, and the long reply replaces the measure. The question was taken above, so a
    // second enter no longer sees it.
    if (question.toUpper().contains("IDN"))
        r = reponse(appareil.identite);
    else if (m_reglages.longue.genre != ReponseLongue::Genre::Aucune)
        r = lectureLongue();
    else
        r = reponse(appareil.mesure, m_reglages.mesure_ms);
    // A reply has room for one follow-up, and the second message of "*OPC?" goes before the
    // unasked line.
    if (m_reglages.deuxiemeMessage_ms >= 0 && question.toUpper().contains("*OPC?")) {
        r.suite = "1" + m_reglages.finDeLigne;
        r.suite_ms = m_reglages.deuxiemeMessage_ms;
    } else if (!m_reglages.ligneEnTrop.isEmpty()) {
        r.suite = m_reglages.ligneEnTrop + m_reglages.finDeLigne;
        r.suite_ms = m_reglages.ligneEnTrop_ms;
    }
    return r;
}

ReponseCarte Carte::lectureLongue() const
{
    const ReponseLongue &l = m_reglages.longue;
    if (l.genre == ReponseLongue::Genre::Ascii) {
        ReponseCarte r = reponse(valeursAscii(l.taille));
        // At least 1, because the sender takes a rafale of 0 as no bursts at all.
        r.rafale = std::max<qsizetype>(1, l.rafale);
        r.ecartRafale_ms = l.ecartRafale_ms;
        return r;
    }
    if (l.genre == ReponseLongue::Genre::Indefini) {
        QByteArray donnees = donneesBloc(l.taille);
        ReponseCarte r;
        r.delai_ms = m_reglages.retard_ms;
        if (l.lfPause >= 0 && l.lfPause < l.taille) {
            donnees[l.lfPause] = '\n';
            // Counts the two bytes of "#0" and the LF itself: lfPause = 10 pauses after 13 bytes,
            // just past that LF.
            r.pauseApres = 2 + l.lfPause + 1;
            r.pause_ms = l.pause_ms;
        }
        r.octets = "#0" + donnees + '\n' + m_reglages.finDeLigne;
        return r;
    }
    const QByteArray entete = enteteBloc(l.taille);
    const QByteArray donnees = donneesBloc(l.taille);
    ReponseCarte r;
    r.delai_ms = m_reglages.retard_ms;
    // The header still announces the full size, and no line end follows: with taille 1000 and
    // coupe 100, the host gets "#41000" and 100 bytes.
    if (l.coupe >= 0 && l.coupe < l.taille) {
        r.octets = entete + donnees.left(l.coupe);
        if (l.err4ApresCoupe) {
            r.suite = "Err4" + m_reglages.finDeLigne;
            // The time-out is in seconds and the delay in milliseconds: 10 becomes 10000.
            r.suite_ms = m_reglages.err4_ms.value_or(m_reglages.timeout_s * 1000);
        }
        return r;
    }
    r.octets = entete + donnees + m_reglages.finBloc.value_or(m_reglages.finDeLigne);
    if (l.pause_ms > 0) {
        // The header counts too: for 1000 data bytes the pause comes after 6 + 500 = 506.
        r.pauseApres = entete.size() + l.taille / 2;
        r.pause_ms = l.pause_ms;
    }
    return r;
}

ReponseCarte Carte::reponse(const QByteArray &texte, int delai_ms) const
{
    ReponseCarte r;
    r.octets = texte + m_reglages.finDeLigne;
    // The two delays add up: a measure at 200 ms on a board set to 50 ms starts after 250 ms.
    r.delai_ms = delai_ms + m_reglages.retard_ms;
    return r;
}

ReponseCarte Carte::pasDeReponse() const
{
    return {};
}

ReponseCarte Carte::err4() const
{
    return reponse("Err4", m_reglages.err4_ms.value_or(m_reglages.timeout_s * 1000));
}
