// Reporting of API misuse that the driver refuses without a method or line to name: the message is
// recorded with the others (KLNReportedFailures) and printed to standard error.
#pragma once

#include "platform/kiln/failure.h"

void KLNReportFailure(const char* message);
