// Converts arbitrary post-processed profiling data (records between marker words, with any sample
// types, identifiers and lengths) into a caller's ring of arbitrary size, then fills identifiers back:
// nothing is read outside the block or written outside the ring, and the write offset stays inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/tarna_performance_state.h"
#include "platform/system/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12) return 0;
    uint64_t marker;
    std::memcpy(&marker, data, 8);
    const uint64_t ringSize = (uint64_t{data[8]} | uint64_t{data[9]} << 8) % 5000;
    Tarn::ProfilingSampleWalk walk;
    walk.generation = data[10];
    // Words whose low byte is 0xFE become markers, so that inputs of every kind hold records.
    std::vector<uint8_t> block(data + 11, data + 11 + (size - 11) / 8 * 8);
    for (size_t i = 0; i + 8 <= block.size(); i += 8)
        if (block[i] == 0xFE) std::memcpy(block.data() + i, &marker, 8);
    std::vector<uint8_t> ring(ringSize);
    Tarn::ProfilingSampleRing r{ring.empty() ? nullptr : ring.data(), ringSize, 0};
    Tarn::convertProfilingSamples(block, marker, r, walk);
    if (r.writeOffset > ringSize) std::abort();
    if (walk.marked && walk.markedEnd > ringSize) std::abort();
    Tarn::backfillProfilingSampleIdentifiers(r, walk);
    // The conversion logs what it skips: the process log starts empty for every input, so it never fills
    // up and leak detection stays on.
    SysLogClear();
    return 0;
}
