#pragma once

#include <QLoggingCategory>

// What happens on the wire: opens, closes, writes and receive events. Off by
// default; QT_LOGGING_RULES="testcarte.liaison.debug=true" turns it on.
Q_DECLARE_LOGGING_CATEGORY(lcLiaison)
