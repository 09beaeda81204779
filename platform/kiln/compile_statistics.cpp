/*
 * Keeps a process-wide switch and a mutex-guarded list of pipeline statistics dictionaries, and
 * copies two figures from a compiler service record into a dictionary. Nothing here tests the
 * switch before adding to the list, so a caller that wants collection to depend on it must ask
 * first.
 */
#include "platform/kiln/compile_statistics.h"

#include <atomic>
#include <mutex>

#include "platform/compiler_service/metadata_schema.h"

namespace {
std::atomic<bool> gCompileStatisticsEnabled{false};
std::mutex gCollectedLock;
// Hands out a reference to the shared list, so callers hold gCollectedLock for as long as they use
// it.
std::vector<KLNCollectedPipelineStatistics>& collected()
{
    static std::vector<KLNCollectedPipelineStatistics> list;
    return list;
}
}  // namespace

bool KLNCompilePerformanceStatisticsEnabled() { return gCompileStatisticsEnabled.load(std::memory_order_relaxed); }
void KLNSetCompilePerformanceStatisticsEnabled(bool enabled) { gCompileStatisticsEnabled.store(enabled); }

void _KLNAddCompilePipelinePerformanceStatistics(KLNMutableDictionary* statistics, const char* kindKey)
{
    if (!statistics || !kindKey) return;
    std::lock_guard<std::mutex> lock(gCollectedLock);
    collected().push_back({kindKey, Ref<KLNMutableDictionary>(statistics)});
}

std::vector<KLNCollectedPipelineStatistics> KLNCollectedCompilePipelinePerformanceStatistics()
{
    std::lock_guard<std::mutex> lock(gCollectedLock);
    // The copy is made before the lock is released, so later adds or clears don't change it,
    // though its dictionaries are still the shared ones.
    return collected();
}

void KLNClearCollectedCompilePipelinePerformanceStatistics()
{
    std::lock_guard<std::mutex> lock(gCollectedLock);
    collected().clear();
}

void _KLNAddCompilerServiceCompileTimeStats(KLNMutableDictionary* dictionary, const KLNData* serviceStatistics)
{
    if (!dictionary || !serviceStatistics || serviceStatistics->length() < TKCServiceStatistics::kSize) return;
    const std::span<const uint8_t> record = serviceStatistics->span();
    // A field that can't be read is stored as 0, so both keys are present once the length check
    // passes.
    dictionary->setObject_forKey(
        KLNNumber::numberWithUnsignedLongLong(sysRecordGet(record, TKCServiceStatistics::queued).value_or(0)),
        KLNCompileTimeStatisticsKeyServiceQueued);
    dictionary->setObject_forKey(
        KLNNumber::numberWithUnsignedLongLong(sysRecordGet(record, TKCServiceStatistics::serving).value_or(0)),
        KLNCompileTimeStatisticsKeyServiceServing);
}
