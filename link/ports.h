#pragma once

#include <QString>
#include <QStringList>

// Device names "COM1" to "COM20". On Windows COMn is the system's own name.
// Elsewhere COMn is the n-th serial device that the system lists, USB serial
// devices first, each group in the order of its device paths.
//
// The environment variable TESTCARTE_PORTS, a list of device paths separated
// by ':', replaces the system's list: COMn is its n-th entry. An entry that
// does not exist is an absent device. Bridges, the emulator and the tests
// reach the tool this way.

inline constexpr int k_premierPort = 1;
inline constexpr int k_dernierPort = 20;

// The devices in COM order, COM1 first. Reads the environment on each call.
QStringList listePorts();

// The device that COMn designates, or an empty text when there is none.
QString peripheriqueDuPort(int n, const QStringList &liste);
