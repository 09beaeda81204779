#include "platform/kiln/compile_statistics.h"

#include "platform/compiler_service/metadata_schema.h"

void _KLNAddCompilerServiceCompileTimeStats(KLNMutableDictionary* dictionary, const KLNData* serviceStatistics)
{
    if (!dictionary || !serviceStatistics || serviceStatistics->length() < TKCServiceStatistics::kSize) return;
    const std::span<const uint8_t> record = serviceStatistics->span();
    dictionary->setObject_forKey(
        KLNNumber::numberWithUnsignedLongLong(sysRecordGet(record, TKCServiceStatistics::queued).value_or(0)),
        KLNCompileTimeStatisticsKeyServiceQueued);
    dictionary->setObject_forKey(
        KLNNumber::numberWithUnsignedLongLong(sysRecordGet(record, TKCServiceStatistics::serving).value_or(0)),
        KLNCompileTimeStatisticsKeyServiceServing);
}
