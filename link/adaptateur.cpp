/*
 * Works out how long a silence must last before a reply counts as finished, and holds a serial
 * port in low-latency mode. The driver name and latency timer are read from sysfs or the registry,
 * then choisirRegroupement turns them into a gap unless the environment variable imposes one.
 * ecartAjuste instead derives a gap from pieces already measured. BasseLatence stands apart from
 * these and works on an open descriptor.
 */
#include "link/adaptateur.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif
#ifdef Q_OS_WIN
#include <QSerialPortInfo>
#include <QSettings>
#endif

namespace {

// Covers the bridge's own jitter and the host's scheduling on top of its latency.
constexpr int k_marge_ms = 2;
// Bounds both the value the operator may impose and the gap computed from a latency.
constexpr int k_ecartMax_ms = 1000;
// FTDI's default latency timer, on Windows and on older Linux kernels.
constexpr int k_latenceFtdi_ms = 16;

#ifdef Q_OS_LINUX
std::optional<int> lireEntier(const QString &chemin)
{
    QFile fichier(chemin);
    if (!fichier.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    // Trimming drops the newline that ends a sysfs value; an empty or non-numeric file gives
    // nullopt, not 0.
    const int valeur = fichier.read(32).trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return valeur;
}

} // namespace

FaitsPeripherique faitsSysfs(const QString &chemin, const QString &racine)
{
    // A link such as /dev/serial/by-id/... or a udev SYMLINK names the tty.
    const QString reel = QFileInfo(chemin).canonicalFilePath();
    // The canonical path is empty when the device does not exist or its link dangles, and no tty
    // name can then be drawn from it.
    if (reel.isEmpty())
        return {};
    const QString peripherique =
        QStringLiteral("%1/class/tty/%2/device").arg(racine, QFileInfo(reel).fileName());
    FaitsPeripherique faits;
    // The driver entry is a link whose target's last component is the driver's name; without the
    // link the name stays empty.
    faits.pilote =
        QFileInfo(QFileInfo(peripherique + QStringLiteral("/driver")).symLinkTarget()).fileName();
    faits.latence_ms = lireEntier(peripherique + QStringLiteral("/latency_timer"));
    // Only this driver gets a default. For another one the latency stays unset, and
    // choisirRegroupement falls back to the floor.
    if (!faits.latence_ms && faits.pilote == QLatin1String("ftdi_sio"))
        faits.latence_ms = k_latenceFtdi_ms;
    return faits;
}

namespace {
#endif

#ifdef Q_OS_WIN
constexpr quint16 k_vendeurFtdi = 0x0403;

FaitsPeripherique faitsRegistre(const QString &chemin)
{
    QSettings ftdi(QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS"),
                   QSettings::NativeFormat);
    // The keys are nested two deep, device then instance. childGroups lists below the current
    // group, so each beginGroup needs its endGroup before the next device.
    for (const QString &appareil : ftdi.childGroups()) {
        ftdi.beginGroup(appareil);
        for (const QString &instance : ftdi.childGroups()) {
            const QString parametres = instance + QStringLiteral("/Device Parameters/");
            if (ftdi.value(parametres + QStringLiteral("PortName")).toString() != chemin)
                continue;
            bool ok = false;
            const int latence = ftdi.value(parametres + QStringLiteral("LatencyTimer")).toInt(&ok);
            return {QStringLiteral("FTDIBUS"), ok ? latence : k_latenceFtdi_ms};
        }
        ftdi.endGroup();
    }
    // Reached when no registry entry carries this port name: the USB vendor number alone then
    // identifies the bridge, with the default latency.
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.portName() == chemin && info.vendorIdentifier() == k_vendeurFtdi)
            return {QStringLiteral("FTDIBUS"), k_latenceFtdi_ms};
    }
    return {};
}
#endif

} // namespace

FaitsPeripherique faitsDuSysteme(const QString &chemin)
{
#if defined(Q_OS_LINUX)
    return faitsSysfs(chemin, QStringLiteral("/sys"));
#elif defined(Q_OS_WIN)
    return faitsRegistre(chemin);
#else
    Q_UNUSED(chemin);
    return {};
#endif
}

EcartImpose lireEcartImpose()
{
    // Set to nothing, as `TESTCARTE_ECART_MS= ./run`, is unset.
    const QByteArray brut = qgetenv("TESTCARTE_ECART_MS");
    if (brut.isEmpty())
        return {};
    const QByteArray texte = brut.trimmed();
    // Decimal only: "020" is twenty, never an octal sixteen.
    const bool chiffres =
        !texte.isEmpty() && texte.size() <= 4 &&
        std::all_of(texte.begin(), texte.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Four digits at most cannot overflow an int. Text that is not plain digits becomes 0, which
    // the range test below refuses along with "0" and "1001".
    const int valeur = chiffres ? texte.toInt(nullptr, 10) : 0;
    if (valeur >= 1 && valeur <= k_ecartMax_ms)
        return {valeur, {}};
    const QString refus =
        QStringLiteral("TESTCARTE_ECART_MS=« %1 » ignoré : il faut un nombre entier de "
                       "millisecondes de 1 à %2")
            .arg(QString::fromLocal8Bit(brut))
            .arg(k_ecartMax_ms);
    // Shared by all calls, so stderr gets the first refusal only, while the returned text is
    // filled in each time.
    static std::once_flag dit;
    std::call_once(dit, [&refus] {
        std::fprintf(stderr, "testcarte: %s\n", refus.toLocal8Bit().constData());
        std::fflush(stderr);
    });
    return {std::nullopt, refus};
}

Regroupement choisirRegroupement(const FaitsPeripherique &faits)
{
    const EcartImpose impose = lireEcartImpose();
    if (impose.ecart_ms)
        return {*impose.ecart_ms, QStringLiteral("imposé par TESTCARTE_ECART_MS")};
    const QString refus = impose.refus.isEmpty() ? QString() : QStringLiteral(" ; ") + impose.refus;
    if (!faits.latence_ms)
        return {k_ecartPlancher_ms, QStringLiteral("latence inconnue") + refus};
    // A latency of 16 gives 18 ms; a latency of 1 gives 3, raised to the floor of 5.
    const int ecart = std::clamp(*faits.latence_ms + k_marge_ms, k_ecartPlancher_ms, k_ecartMax_ms);
    return {ecart,
            QStringLiteral("latence %1 ms + %2 ms").arg(*faits.latence_ms).arg(k_marge_ms) + refus};
}

int ecartAjuste(double ecartMax_ms)
{
    // A measured gap of 12.3 ms gives 20.3, rounded up to 21; one of 60 gives 68, cut to 50. The
    // cap is applied before the cast, so a huge double cannot overflow the int.
    const double brut = std::ceil(std::max(0.0, ecartMax_ms) + k_margeAjustement_ms);
    return static_cast<int>(std::min<double>(brut, k_ecartAjusteMax_ms));
}

BasseLatence::BasseLatence(int fd, Acces acces)
    : m_fd(fd)
    , m_acces(std::move(acces))
{
    // A failed read or write leaves m_issue at Refusee, its initial value, so the destructor then
    // writes nothing.
    if (!m_acces.lire(m_fd, m_anciens))
        return;
    if (m_anciens & drapeau()) {
        m_issue = Issue::DejaPosee;
        return;
    }
    if (m_acces.ecrire(m_fd, m_anciens | drapeau()))
        m_issue = Issue::Posee;
}

BasseLatence::~BasseLatence()
{
    // The descriptor must still be open here, so this object has to go before the port is closed.
    // The whole saved flag word is written back, not just the one bit.
    if (m_issue == Issue::Posee)
        m_acces.ecrire(m_fd, m_anciens);
}

QString BasseLatence::texte() const
{
    switch (m_issue) {
    case Issue::Posee:
        return QStringLiteral("basse latence posée");
    case Issue::DejaPosee:
        return QStringLiteral("basse latence déjà posée");
    case Issue::Refusee:
        break;
    }
    return QStringLiteral("basse latence refusée par le pilote");
}

#ifdef Q_OS_LINUX
int BasseLatence::drapeau()
{
    return ASYNC_LOW_LATENCY;
}

BasseLatence::Acces BasseLatence::accesDuSysteme()
{
    return {[](int fd, int &drapeaux) {
                serial_struct serie{};
                if (::ioctl(fd, TIOCGSERIAL, &serie) != 0)
                    return false;
                drapeaux = serie.flags;
                return true;
            },
            [](int fd, int drapeaux) {
                serial_struct serie{};
                // TIOCSSERIAL takes the whole structure, so the current settings are read first
                // and only the flags replaced.
                if (::ioctl(fd, TIOCGSERIAL, &serie) != 0)
                    return false;
                serie.flags = drapeaux;
                return ::ioctl(fd, TIOCSSERIAL, &serie) == 0;
            }};
}
#else
int BasseLatence::drapeau()
{
    return 1 << 13;
}

BasseLatence::Acces BasseLatence::accesDuSysteme()
{
    // Both accessors refuse, so the constructor stops at its read and the outcome stays Refusee.
    return {[](int, int &) { return false; }, [](int, int) { return false; }};
}
#endif
