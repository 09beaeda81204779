#include "platform/kiln/report.h"

void KLNReportFailure(const char* message)
{
    KLNReportFailure("Kiln", 0, "%s", message ? message : "");
}
