#include "device/tarn_gpu_core_config.h"

#include <algorithm>

uint32_t TarnGPUCoreConfig::MaxActiveUSCsInMGPU() const
{
    const uint32_t n = coresPerDie();
    const uint32_t dies = dieCount();
    auto mask = coreMask();
    auto bit = [&](uint32_t i) { return i < 128 && ((mask[i / 64] >> (i % 64)) & 1); };
    uint32_t best = 0;
    for (uint32_t d = 0; d < dies; ++d) {
        uint32_t count = 0;
        for (uint32_t b = 0; b < n; ++b) count += bit(d * n + b) ? 1 : 0;
        if (count == n) return n;
        best = std::max(best, count);
    }
    return best;
}

TarnGPUCoreConfig TarnGPUCoreConfig::initialValues()
{
    TarnGPUCoreConfig c;
    for (uint32_t off : {72u, 76u, 80u, 84u, 88u, 92u, 100u, 104u, 108u}) c.write(off, 4, 1);
    c.bytes[136] = 1;
    c.write(142, 4, 1);
    return c;
}
