/*
 * Builds the list of serial devices, from TESTCARTE_PORTS or from the system, whose n-th entry is
 * what COMn designates, and looks a number up in it.
 */
#include "link/ports.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <tuple>

namespace {

// Orders "ttyUSB10" after "ttyUSB9".
auto cleDeTri(const QSerialPortInfo &info)
{
    const QString chemin = info.systemLocation();
    qsizetype fin = chemin.size();
    while (fin > 0 && chemin[fin - 1].isDigit())
        --fin;
    const int numero = chemin.mid(fin).toInt();
    // The flag is negated because false sorts before true. A path without final digits gets number
    // 0.
    return std::make_tuple(!info.hasVendorIdentifier(), chemin.left(fin), numero);
}

} // namespace

QStringList listePorts()
{
    const QByteArray variable = qgetenv("TESTCARTE_PORTS");
    // A variable set but empty still counts. Empty entries are kept, so in "a::b" the device b
    // stays COM3.
    if (!variable.isNull())
        return QString::fromLocal8Bit(variable).split(u':');

#ifdef Q_OS_WIN
    QStringList noms;
    for (int n = k_premierPort; n <= k_dernierPort; ++n)
        noms << QStringLiteral("COM%1").arg(n);
    return noms;
#else
    auto infos = QSerialPortInfo::availablePorts();
    std::stable_sort(infos.begin(), infos.end(),
                     [](const auto &a, const auto &b) { return cleDeTri(a) < cleDeTri(b); });
    QStringList noms;
    for (const auto &info : infos)
        noms << info.systemLocation();
    return noms;
#endif
}

QString peripheriqueDuPort(int n, const QStringList &liste)
{
    if (n < 1 || n > liste.size())
        return {};
    return liste.at(n - 1);
}
