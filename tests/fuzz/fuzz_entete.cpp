// The head of a reply, read as an IEEE 488.2 block header: whatever the
// instrument sends, the data found lie inside the reply, and a block's
// length is the digits it announced.
#include "carte/lecture.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    Lecture l;
    l.octets = QByteArray(reinterpret_cast<const char *>(donnees), static_cast<qsizetype>(taille));
    l.entete = EnteteBloc::lire(l.octets);
    const EnteteBloc &e = l.entete;
    if (e.forme == EnteteBloc::Forme::Bloc) {
        const char dernier =
            e.donnees >= 2 && e.donnees <= l.octets.size() ? l.octets.at(e.donnees - 1) : 'x';
        if (dernier < '0' || dernier > '9')
            __builtin_trap();
        if (e.longueur < -1 || (e.longueur >= 0) != (e.fin() >= e.donnees))
            __builtin_trap();
    }
    const QByteArrayView vue = l.donnees();
    if (vue.size() > l.octets.size() ||
        (vue.size() > 0 && (vue.data() < l.octets.constData() ||
                            vue.data() + vue.size() > l.octets.constData() + l.octets.size())))
        __builtin_trap();
    return 0;
}
