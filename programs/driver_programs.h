// The device's registry of its own programs and pipelines: one program (variants by key) per driver
// program kind with its device lock, the uber pruning timers, the fixed tables of driver compute
// pipelines, the programs compiled at set-up and the stateless pipeline-state libraries.
//
// Lock order: a kind's device lock (or a table's lock) before the program's own lock. The program lock is
// never held across a compile; the device locks of the blit kinds, control-flow predicate and tile
// dispatch are (their compiles are synchronous), so requests of one such kind are serialized.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "compiler/tarn_program.h"
#include "compute/compute_pipeline.h"
#include "programs/device_usc_state_loader.h"
#include "programs/driver_program_keys.h"
#include "programs/driver_program_variants.h"
#include "programs/variants/user_program_variants.h"

class TarnBuffer;
class TarnSorrelFamilyDynamicLibrary;

namespace Tarn {

namespace HAL300 {
class DynamicLibrary;
}
class RenderPipeline;

// Driver kinds keep no argument layouts.
struct DriverProgramNoLayout {};
template <class Variant, class Key>
using DriverProgram = Program<Variant, Key, DriverProgramNoLayout, DriverProgramNoLayout>;

namespace HAL300 {
using BackgroundObjectProgram = DriverProgram<BackgroundObjectProgramVariant, BackgroundObjectProgramKey>;
using EndOfTileProgram = DriverProgram<EndOfTileProgramVariant, EndOfTileProgramKey>;
using SWEndOfTileProgram = DriverProgram<SWEndOfTileProgramVariant, EndOfTileProgramKey>;
using BlitFragmentProgram = DriverProgram<BlitFragmentProgramVariant, BlitFragmentProgramKey>;
using BlitVertexProgram = DriverProgram<BlitVertexProgramVariant, BlitVertexProgramKey>;
using BlitComputeProgram = DriverProgram<BlitComputeProgramVariant, BlitComputeProgramKey>;
using BlitSparseProgram = DriverProgram<BlitComputeProgramVariant, BlitSparseProgramKey>;
using BlitFastClearProgram = DriverProgram<BlitComputeProgramVariant, BlitFastClearProgramKey>;
using BlitVertexFastClearProgram = DriverProgram<BlitVertexFastClearProgramVariant, BlitVertexFastClearProgramKey>;
using ComputeControlFlowPredicateProgram = DriverProgram<ComputeProgramVariant, ComputeControlFlowPredicateProgramKey>;
using TileDispatchVertexProgram = DriverProgram<TileDispatchVertexProgramVariant, TileDispatchVertexProgramKey>;
}  // namespace HAL300

// Trace codes of driver programs (class 0x80; the first value is the device's trace identifier).
inline constexpr uint32_t kTraceClassDriverProgram = 0x80;
inline constexpr uint32_t kTraceBackgroundObjectRequested = 544;
inline constexpr uint32_t kTraceBackgroundObjectBuilt = 545;
inline constexpr uint32_t kTraceEndOfTileRequested = 546;
inline constexpr uint32_t kTraceEndOfTileBuilt = 547;
// A framebuffer's background-object selection (or default lookup) begins and ends.
inline constexpr uint32_t kTraceBackgroundObjectSelectBegin = 548;
inline constexpr uint32_t kTraceBackgroundObjectSelectEnd = 549;
inline constexpr uint32_t kTracePopulateEndOfTileBegin = 550;
inline constexpr uint32_t kTracePopulateEndOfTileEnd = 551;

// Slots of the driver compute-pipeline tables.
inline constexpr size_t kBVHBuilderKernelCount = 183;
inline constexpr size_t kBVHBuilderPipelineSlots = 2 * kBVHBuilderKernelCount;
inline constexpr size_t kTensorBlitPipelineSlots = 17;
inline constexpr size_t kUberBlitPipelineSlots = 7;
inline constexpr size_t kComputeFastClearPipelineSlots = 9;

// The fast-clear table slot of a fast-clear key: 0 for the clear-to-black form, else by texel size.
size_t computeFastClearPipelineSlot(const BlitFastClearProgramKey& key);
// The BVH-builder table slot of a key (the kernel index, a second bank for the optional variant, a third
// for verification kernels, which the table does not hold).
size_t bvhBuilderPipelineSlot(const BVHBuilderProgramKey& key);

// A fixed table of driver compute pipelines. A slot is written once, under the lock, after its pipeline is
// complete (release store); readers load it without the lock (acquire). The table owns the pipelines and
// the variants they refer to.
template <size_t N>
struct DriverPipelineTable {
    DriverPipelineTable() = default;
    DriverPipelineTable(const DriverPipelineTable&) = delete;
    DriverPipelineTable& operator=(const DriverPipelineTable&) = delete;
    ~DriverPipelineTable()
    {
        for (size_t i = 0; i < N; ++i) {
            delete slots[i].exchange(nullptr, std::memory_order_acq_rel);
            variants[i].reset();
        }
    }

    std::array<std::atomic<ComputePipeline*>, N> slots{};
    std::array<std::unique_ptr<HAL300::ComputeProgramVariant>, N> variants;
    SysUnfairLock lock;
};

// A stateless pipeline-state library and the two mask values of its reply.
struct StatelessPSOLibrary {
    TarnSorrelFamilyDynamicLibrary* library = nullptr;  // one reference held by the device
    uint32_t firstValue = 0;
    uint32_t secondValue = 0;
};

// The values a reply without the architecture link metadata gives.
inline constexpr uint32_t kStatelessPSODefaultMask = 15;

struct DriverProgramState {
    explicit DriverProgramState(Device& device);
    // Stops the pruning timers, waits for every compile still running into an entry, then destroys the
    // programs (background object and end of tile under their device locks), tables and libraries.
    ~DriverProgramState();
    DriverProgramState(const DriverProgramState&) = delete;
    DriverProgramState& operator=(const DriverProgramState&) = delete;

    Device& device;
    uint64_t traceId;

    // Variants by key, one program per kind, each with its device lock (the blit vertex lock also serves
    // the vertex fast clear; the background-object and end-of-tile locks also guard the uber variants).
    HAL300::BackgroundObjectProgram backgroundObject;
    HAL300::EndOfTileProgram endOfTile;
    HAL300::SWEndOfTileProgram swEndOfTile;
    HAL300::BlitFragmentProgram blitFragment;
    HAL300::BlitVertexProgram blitVertex;
    HAL300::BlitComputeProgram blitCompute;
    HAL300::BlitSparseProgram blitSparse;
    HAL300::BlitFastClearProgram blitFastClear;
    HAL300::BlitVertexFastClearProgram blitVertexFastClear;
    HAL300::ComputeControlFlowPredicateProgram controlFlowPredicate;
    HAL300::TileDispatchVertexProgram tileDispatchVertex;
    SysUnfairLock backgroundObjectLock;
    SysUnfairLock endOfTileLock;
    SysUnfairLock swEndOfTileLock;
    SysUnfairLock blitFragmentLock;
    SysUnfairLock blitVertexLock;
    SysUnfairLock blitComputeLock;
    SysUnfairLock blitSparseLock;
    SysUnfairLock blitFastClearLock;
    SysUnfairLock controlFlowPredicateLock;
    SysUnfairLock tileDispatchVertexLock;

    // One-shot pruning timers of the uber variants (installed by the deferred set-up) and their queue.
    Ref<SysDispatchQueue> pruningQueue;
    Ref<SysDispatchSource> backgroundObjectPruningTimer;
    Ref<SysDispatchSource> endOfTilePruningTimer;

    // Driver shaders compiled at set-up (each guarded once per device).
    std::unique_ptr<HAL300::ClearVisibilityVertexProgramVariant> clearVisibilityVertexVariant;
    std::unique_ptr<RenderPipeline> vrrPatchPipeline;
    std::once_flag tgOptimizationOnce;
    std::unique_ptr<ComputePipeline> tgSizeOptPipeline;
    std::unique_ptr<HAL300::ComputeProgramVariant> tgSizeOptVariant;
    bool fastDivBufferCreateFailed = false;
    std::once_flag fastIntegerDivideBufferOnce;
    bool fastIntegerDivideBufferStatus = false;
    Ref<TarnBuffer> fastIntegerDivideBuffer;

    // Driver compute pipelines.
    DriverPipelineTable<kBVHBuilderPipelineSlots> bvhBuilderPipelines;
    DriverPipelineTable<kTensorBlitPipelineSlots> tensorBlitPipelines;
    DriverPipelineTable<kUberBlitPipelineSlots> uberBlitPipelines;
    DriverPipelineTable<kComputeFastClearPipelineSlots> computeFastClearPipelines;
    // The progress-marker kernel (made by the first device of the process that asks).
    std::atomic<ComputePipeline*> progressMarkerPipeline{nullptr};
    std::unique_ptr<HAL300::ComputeProgramVariant> progressMarkerVariant;
    // Indirect command buffer execution: the range and patch pipelines of compute passes (made once per
    // device, as their code lives in the device's heaps; the pipelines do not own their variants).
    std::once_flag indirectExecutionOnce;
    std::unique_ptr<ComputePipeline> computeRangeExecutionPipeline, computePatchExecutionPipeline;
    std::unique_ptr<HAL300::ComputeProgramVariant> computeRangeExecutionVariant, computePatchExecutionVariant;

    // Stateless pipeline-state libraries by key; libraries replaced by a concurrent compile are kept until
    // the device goes, since their callers hold no reference.
    SysUnfairLock statelessLibraryLock;
    std::map<StatelessPSODynamicLibraryKey, StatelessPSOLibrary> statelessLibraries;
    std::vector<TarnSorrelFamilyDynamicLibrary*> replacedStatelessLibraries;

    // The device state loader's passthrough vertex and dummy-feedback fragment programs (deferred set-up).
    DeviceUSCStateLoader uscStateLoader;
    // The driver fragment-sync library of render-target-view modes 2 and 7, made by the deferred set-up
    // under the stateless library lock and placed in the device's heaps until the registry goes.
    std::unique_ptr<HAL300::DynamicLibrary> fragmentSyncLibrary;
};

// The fragment-sync library's text: 4097 entries of 14 bytes. Entries 0-2047 wait for pixel slot
// (i % 1024), the first 1024 with the wait's first option set; 2048-4095 release slot (i % 1024); each is
// the 6-byte instruction and the 64-bit word kFragmentSyncEntryWord. Entry 4096 is a conditional return
// and 6 zero bytes.
inline constexpr size_t kFragmentSyncEntries = 4097;
inline constexpr size_t kFragmentSyncEntryBytes = 14;
inline constexpr size_t kFragmentSyncTextBytes = kFragmentSyncEntries * kFragmentSyncEntryBytes;
inline constexpr uint64_t kFragmentSyncEntryWord = 0x0AA5002000040027ull;
inline constexpr uint32_t kFragmentSyncLibraryMarker = 0xBADF00D;
std::vector<uint8_t> buildFragmentSyncLibraryText();
// Makes the device's fragment-sync library when its render-target-view mode is 2 or 7 and it has none
// yet, and places it in the device's heaps; false when the mode needs none.
bool setupDriverFragmentSyncLibrary(Device& device);

// The companion of an end-of-tile key, which stores every used colour slot at once (partial renders):
// U1 cut to its low byte, U2 and U3 zero, the low half of X (the store word) the cut U1.
EndOfTileProgramKey endOfTileCompanionKey(const EndOfTileProgramKey& key);

// True when the preference "DisableDriverUberVariants" is true; read once per process.
bool areDriverUberShadersDisabled();
void resetDriverUberSwitchForTesting();
// The progress-marker kernel is made once per process; tests start over.
void resetProgressMarkerOnceForTesting();

// The text of the fault a non-blocking compile failure logs: "Tarn: %s (%s). %.*s".
std::string driverProgramFaultMessage(const std::string& compilerMessage, uint64_t error, const ProgramKeyBase& key);

}  // namespace Tarn
