/*
 * Supplies the compute encoders' data-buffer pool settings, finds the memory behind a fixed-layout
 * section and appends barrier words to a pool. The settings are tables built once per shader core
 * count, in a classic and a unified form, and then shared by all callers under one lock. The
 * unified table starts from the classic rows and adds or replaces its own.
 */
#include "compute/tarna_compute_usc_state_loader.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "compute/compute_context.h"
#include "compute/compute_control_words.h"
#include "device/support/tarns_process_state.h"

namespace Tarn {

namespace {

using Table = std::array<DataBufferPoolConfig, kDataBufferPools>;

// Overwrites the named rows and leaves the others alone, so a later call wins. The pool numbers
// index the table unchecked and must be below kDataBufferPools.
void setRows(Table& t, std::initializer_list<uint32_t> pools, DataBufferPoolConfig row)
{
    for (uint32_t p : pools) t[p] = row;
}

// The rows of the classic compute encoder; `cs` is the save-area pool's minimum free bytes.
void classicRows(Table& t, uint64_t cs)
{
    setRows(t, {3, 5}, {8192, 0, 0, 1});
    setRows(t, {10}, {cs, 512, 0, 1});
    setRows(t, {13}, {8192, 0, 12, 1});
    setRows(t, {20}, {64, 0, 0, 1});
    setRows(t, {22, 26, 27, 33, 34}, {8192, 512, 28, 1});
    setRows(t, {29}, {8192, 0, 0, 21});
    // Copies row 10 as it stands now, so this has to follow the line that sets it; a change to
    // that row carries over to these three.
    for (uint32_t p : {35u, 38u, 41u}) t[p] = t[10];
}

void unifiedRows(Table& t, uint64_t cs)
{
    // Must run first, as it writes the rows that the unified form builds on.
    classicRows(t, cs);
    setRows(t, {0}, {8192, 1664, 16, 1});
    setRows(t, {4, 6, 11, 14}, {8192, 0, 0, 4});
    setRows(t, {18, 19, 30, 31, 32}, {8192, 0, 0, 1});
    // Rows 11 and 31 are set just above; copied any earlier, these six pools would get rows not
    // yet filled.
    for (uint32_t p : {36u, 39u, 42u}) t[p] = t[11];
    for (uint32_t p : {37u, 40u, 43u}) t[p] = t[31];
}

const DataBufferPoolConfig* tableFor(const TarnGPUCoreConfig& config, bool unified)
{
    struct Tables {
        std::mutex lock;
        std::map<uint32_t, Table> classic, unified;
    };
    static Tables* tables = keepForProcess(new Tables);
    // The core count is both the key of the table and the source of its save-area size: 8 cores
    // give 1792 x 8 + 11648 = 25984 bytes.
    const uint32_t cores = config.field32(TarnGPUCoreConfig::Fields::coreCount);
    // The save area of one kick (1792 per shader core + 3456) with 8192 to spare.
    const uint64_t cs = 1792ull * cores + 11648;
    // Held until the rows are filled, so no other thread gets a half-built table. The pointer
    // stays good after unlocking, because map entries do not move and a filled table is not
    // written again.
    std::lock_guard<std::mutex> g(tables->lock);
    auto& map = unified ? tables->unified : tables->classic;
    auto [it, fresh] = map.try_emplace(cores);
    if (fresh) (unified ? unifiedRows : classicRows)(it->second, cs);
    return it->second.data();
}

bool appendWord(uint32_t pool, HAL300::DataBufferAllocator& allocator, uint32_t word)
{
    // Takes four bytes at four-byte alignment. If the pool gives no space, nothing is written and
    // the caller gets false.
    uint8_t* at = allocator.allocate(pool, 4, 4);
    if (!at) return false;
    std::memcpy(at, &word, 4);
    return true;
}

}  // namespace

GatherSection ComputeFixedLayoutSections::operator()(uint32_t kind) const
{
    // The driver's section does not depend on the user's state, so it is answered before the null
    // test; the other kinds are empty without a user.
    if (kind == 0) return driver;
    if (!user) return {};
    auto at = [](const auto& member, size_t bytes) {
        return GatherSection{reinterpret_cast<const uint8_t*>(&member), bytes};
    };
    // The sections point into the user's state and copy nothing, so they last only as long as it
    // does. Kind 4 spans two members and needs bufferLength to lie directly behind
    // attributeStride.
    switch (kind) {
    case 1: return at(user->bufferAddress, sizeof user->bufferAddress);
    case 2: return at(user->textureEntry, sizeof user->textureEntry);
    case 3: return at(user->samplerEntry, sizeof user->samplerEntry);
    // The strides and then the lengths: one section of 32-bit words.
    case 4: return at(user->attributeStride, sizeof user->attributeStride + sizeof user->bufferLength);
    case 5: return at(user->bufferCpuAddress, sizeof user->bufferCpuAddress);
    case 6: return at(user->bufferDescriptor, sizeof user->bufferDescriptor);
    default: return {};
    }
}

const DataBufferPoolConfig* ComputeUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return tableFor(config, false);
}

const DataBufferPoolConfig* ComputeUSCStateLoader::unifiedComputeDataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return tableFor(config, true);
}

bool ComputeUSCStateLoader::barrier(uint32_t pool, HAL300::DataBufferAllocator& allocator,
                                    FlagsConfiguration<eTarnFenceTokenCFIFlags> flags)
{
    return appendWord(pool, allocator,
                      cdmBarrierWord(flags.has(kTarnFenceTokenFlush), flags.has(kTarnFenceTokenFlag11),
                                     flags.has(kTarnFenceTokenVisibility), flags.has(kTarnFenceTokenFlag1)));
}

bool ComputeUSCStateLoader::encodeBarrierForSubstream(uint32_t pool, HAL300::DataBufferAllocator& allocator,
                                                      FlagsConfiguration<eTarnFenceTokenCFIFlags> flags, uint32_t signal)
{
    // The flags are reduced to whether any is set: 0x1 and 0x6 give the same word for the same
    // signal.
    return appendWord(pool, allocator, cdmSubstreamBarrierWord(flags.bits != 0, signal));
}

}  // namespace Tarn
