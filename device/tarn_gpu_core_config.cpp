/*
 * Derives the largest active core count of one die from the core mask, and fills the record's
 * starting values.
 */
#include "device/tarn_gpu_core_config.h"

#include <algorithm>

uint32_t TarnGPUCoreConfig::MaxActiveUSCsInMGPU() const
{
    const uint64_t n = field32(Fields::coresPerDie);
    const uint64_t dies = field32(Fields::dieCount);
    auto mask = coreMask();
    auto bit = [&](uint64_t i) { return (mask[i / 64] >> (i % 64)) & 1; };
    uint32_t best = 0;
    // Only the 128 mask bits can hold cores: dies past them count none, so absurd kernel counts end there.
    for (uint64_t d = 0; d < dies && (d == 0 || d * n < 128); ++d) {
        uint32_t count = 0;
        for (uint64_t i = d * n; i < std::min<uint64_t>(d * n + n, 128); ++i) count += bit(i) ? 1 : 0;
        // No die can exceed n, so a full one ends the search. With 8 cores per die, 2 dies and
        // mask 0x3F7F the dies count 7 and 6, giving 7; mask 0xFF7F gives 7, then returns 8. With
        // n 0 the first die returns 0.
        if (count == n) return static_cast<uint32_t>(n);
        best = std::max(best, count);
    }
    return best;
}

TarnGPUCoreConfig TarnGPUCoreConfig::initialValues()
{
    TarnGPUCoreConfig c;
    for (const SysRecordField& f : {Fields::configWord72, Fields::configWord76, Fields::configWord80,
                                    Fields::configWord84, Fields::configWord88, Fields::configWord92, Fields::dieCount,
                                    Fields::configWord104, Fields::configWord108, Fields::configWord142})
        c.set(f, 1);
    c.set(Fields::configByte136, 1);
    return c;
}
