#include "link/journal.h"

Q_LOGGING_CATEGORY(lcLiaison, "testcarte.liaison", QtInfoMsg)
