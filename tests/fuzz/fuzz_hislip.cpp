// The HiSLIP reader on any bytes, handed over in uneven pieces: never reads
// outside its input, never keeps a payload over its bound, and hands out the
// same messages whatever the pieces.
#include "passerelle/hislip/message.h"

#include <QList>

#include <cstdint>

namespace {

constexpr quint64 k_chargeMax = 256;

QList<hislip::Message> lire(const QByteArray &flux, qsizetype premier)
{
    hislip::Lecteur lecteur(k_chargeMax);
    QList<hislip::Message> messages;
    hislip::Message m;
    const auto vider = [&] {
        for (;;) {
            const auto issue = lecteur.suivant(&m);
            if (issue == hislip::Lecteur::Issue::Rien || issue == hislip::Lecteur::Issue::Prologue)
                return;
            if (quint64(m.charge.size()) > k_chargeMax)
                __builtin_trap();
            if (issue == hislip::Lecteur::Issue::TropGrand)
                m.charge = "<trop grand>";
            messages += m;
        }
    };
    for (qsizetype i = 0, n = premier; i < flux.size(); i += n, n = n * 5 % 23 + 1) {
        lecteur.ajouter(QByteArrayView(flux).sliced(i, std::min(n, flux.size() - i)));
        vider();
        if (quint64(lecteur.enAttente()) > k_chargeMax + 2 * hislip::k_tailleEntete + 23)
            __builtin_trap();
    }
    return messages;
}

bool memes(const QList<hislip::Message> &a, const QList<hislip::Message> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].controle != b[i].controle ||
            a[i].parametre != b[i].parametre || a[i].charge != b[i].charge)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    const QByteArray flux(reinterpret_cast<const char *>(donnees), static_cast<qsizetype>(taille));
    const auto entier = lire(flux, flux.size() + 1);
    if (!memes(entier, lire(flux, 1)) || !memes(entier, lire(flux, 7)))
        __builtin_trap();
    for (const auto &m : entier) {
        // What is read codes back to the same bytes, and reads again the same.
        hislip::Lecteur relu(k_chargeMax);
        relu.ajouter(hislip::coder(m));
        hislip::Message r;
        if (m.charge != "<trop grand>" &&
            (relu.suivant(&r) != hislip::Lecteur::Issue::Message || r.charge != m.charge))
            __builtin_trap();
    }
    if (!flux.isEmpty()) {
        QString raison;
        hislip::lireSousAdresse(flux.left(64), &raison);
    }
    return 0;
}
