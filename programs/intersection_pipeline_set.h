// Intersection pipeline sets: the compiled variants of one intersection function instantiated for one
// pipeline. Each variant becomes an IntersectionPipeline with its own link state; the set's state-load
// data (one code-heap block holding every pipeline's state-load program and argument block) is built
// once, on first need, and one 128-byte element of the device's intersection program heap holds the
// set's program entries, through which the GPU finds those programs.
//
// How to use a set (function tables, driver table, pipelines):
//   auto set = std::make_shared<HAL300::IntersectionPipelineSet>(variantSet, device, maxCallDepth,
//                                                                 resourceIndex, /*shared*/ false);
//   set->elementIndex();        // its element in device._intersectionTableEntryPool (0: none)
//   set->getEslResourceInfo();  // builds the state-load data if needed; the resource to make resident
//   set->eslData();             // the built data (programs, load-shader positions, maxima), or null
//   set->pipelines[k].runtimeState, set->snapshotRuntimeStates(), set->patchEslPrograms()
// `UserIntersectionProgram::getOrCreatePipelineSet` gives a function's (cached, when global) set.
//
// Ownership and threads: sets are held by shared reference (pipelines, tables, clones). The set's lock
// guards the lazy build of the state-load data, patching and runtime-state snapshots; the element write
// takes the pool's lock inside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "linker/tarn_dynamic_loader.h"
#include "memory/tarna_mempool_template.h"
#include "platform/system/lock.h"
#include "programs/intersection_program_variant.h"
#include "raytracing/intersection_table_entry.h"

namespace Tarn {

namespace IntersectionFunctionTableEncoderGen2 {
// One 16-byte program entry, described once in raytracing/intersection_table_entry.h.
using Entry = IntersectionTableEntry;
// The entry of a user variant's program: its template's entry words, the variant's selectors and
// primitive kind, callable and present.
Entry composeUserEntry(uint64_t programAddress, const IntersectionProgramVariant& variant);
}  // namespace IntersectionFunctionTableEncoderGen2

// Entries of one element: one per pipeline of a set.
inline constexpr size_t kIntersectionEntriesPerElement = kIntersectionTableEntriesPerElement;
// Resource index that gives a set no element.
inline constexpr uint32_t kIntersectionNoElement = 0xFFFFFFFFu;
// Bind points of the intersection driver-argument table.
namespace IntersectionDriverBindPoint {
inline constexpr size_t kCount = 101;
inline constexpr size_t kGOTHigh = 35;
inline constexpr size_t kTableSlotsCPU = 44;
inline constexpr size_t kGOT = 86;
inline constexpr size_t kTableSlotsGPU = 95;
}  // namespace IntersectionDriverBindPoint
using IntersectionDriverArgumentTable = std::array<uint64_t, IntersectionDriverBindPoint::kCount>;

// One variant of a set with the link state of its pipeline. A pipeline that holds a library holds one
// use of the library's placement: a copy takes one more use, and each gives its use back when destroyed.
struct IntersectionPipeline {
    // Seeds the link state from the variant for a call depth of `maxCallDepth`.
    IntersectionPipeline(std::shared_ptr<HAL300::IntersectionProgramVariant> variant, uint32_t maxCallDepth);
    IntersectionPipeline(const IntersectionPipeline& other);
    IntersectionPipeline(IntersectionPipeline&& other) noexcept = default;
    IntersectionPipeline& operator=(const IntersectionPipeline&) = delete;
    IntersectionPipeline& operator=(IntersectionPipeline&&) = delete;
    ~IntersectionPipeline();

    // Holds `library` with one use of its placement (the library held before gives its use back).
    void setLibrary(std::shared_ptr<DynamicLibrary> library);

    std::shared_ptr<HAL300::IntersectionProgramVariant> variant;
    std::shared_ptr<DynamicLibrary> library;
    DynamicLoader::RuntimeState runtimeState;
};

// base + increment x depth, in 64 bits, saturated to 32 bits.
uint32_t intersectionSeedTotal(uint32_t base, uint32_t withCalls, uint32_t depth);

class IntersectionPipelineSet;

// The state-load data of one set.
struct IntersectionEslData {
    struct Program {
        uint64_t gpuAddress = 0;
        uint8_t* cpuAddress = nullptr;
        uint64_t size = 0;
    };
    struct Maxima {
        uint32_t temporaries = 0;
        uint32_t stack = 0;  // data size + stack
        uint32_t interface = 0;
    };
    // Offsets of one pipeline's program and argument block in the block.
    struct Placement {
        uint64_t programOffset = 0;
        uint64_t argumentOffset = 0;
    };

    // Builds the data of `set` (its lock held by the caller).
    explicit IntersectionEslData(const IntersectionPipelineSet& set);

    // The block layout of pipelines with these (template bytes, argument-block bytes) and its total size.
    static std::vector<Placement> layout(std::span<const std::pair<uint64_t, uint32_t>> sizes, uint64_t& total);
    // Rewrites the size fields of a load-shader header for an interface and a stack figure.
    static void writeLoadShaderFields(uint8_t* header, uint32_t interface, uint32_t stack);

    HeapBlock allocation;
    uint64_t gpuBase = 0;  // the block's address as programs use it
    std::vector<Program> programs;
    std::vector<uint8_t*> loadShaderInstructions;  // null where the header's fields are fixed
    std::vector<Maxima> maxima;
    bool complete = true;  // every program was copied and patched
};

class IntersectionPipelineSet {
public:
    // `resourceIndex`: kIntersectionNoElement gives no element, 0 takes a free one, any other value
    // occupies that element index (the pool grows to hold it).
    IntersectionPipelineSet(const IntersectionProgramVariantSet& variantSet, Device& device, uint32_t maxCallDepth,
                            uint32_t resourceIndex, bool shared);
    // Shares the pipelines' variants and link buffers; takes a new element when the source has one and
    // starts without state-load data.
    IntersectionPipelineSet(const IntersectionPipelineSet& other);
    IntersectionPipelineSet& operator=(const IntersectionPipelineSet&) = delete;
    virtual ~IntersectionPipelineSet();

    // The resource of the state-load data block (built first when missing); null for a set without
    // pipelines.
    const GantryKilnResource* getEslResourceInfo();
    // The state-load data, built on first call (once, under the set's lock).
    const IntersectionEslData& ensureEslData();
    // The data if built, else null.
    const IntersectionEslData* eslData() const;
    // Raises the recorded maxima to the pipelines' current figures and rewrites their load-shader fields.
    void patchEslPrograms();
    std::vector<DynamicLoader::RuntimeState> snapshotRuntimeStates() const;
    // Under the set's lock, raises each pipeline's temporary registers, spill and interface totals and
    // module data size to those of its linked snapshot copy (same order as snapshotRuntimeStates).
    void mergeSnapshotMaxima(const std::vector<DynamicLoader::RuntimeState>& snapshot);
    uint32_t elementIndex() const { return programElement.index(); }

    // Calls action(pipeline, runtime state) for each pipeline in order: over a snapshot of a shared set
    // (others may be linking it meanwhile), over the pipelines' own states otherwise.
    template <class Action>
    void forEachPipelineState(Action&& action) const
    {
        if (shared) {
            const std::vector<DynamicLoader::RuntimeState> snapshot = snapshotRuntimeStates();
            for (size_t i = 0; i < snapshot.size() && i < pipelines.size(); ++i) action(pipelines[i], snapshot[i]);
            return;
        }
        for (const IntersectionPipeline& p : pipelines) action(p, p.runtimeState);
    }

    std::vector<IntersectionPipeline> pipelines;
    bool shared = false;
    bool excludedFromTables = false;
    bool usesICBCodeHeap = false;
    struct BufferSlots {
        uint64_t gpuAddress = 0;
        uint64_t cpuAddress = 0;
        uint64_t size = 0;
    } tableBufferSlots;
    Device* device = nullptr;
    uint64_t reserved[2] = {};

private:
    void buildEslDataLocked();
    void allocateElement(uint32_t resourceIndex);

    MempoolCore::RangeAllocation programElement;
    std::unique_ptr<IntersectionEslData> _eslData;  // destroyed first
    mutable SysUnfairLock _lock;
};

namespace HAL300 {
class IntersectionPipelineSet final : public Tarn::IntersectionPipelineSet {
public:
    using Tarn::IntersectionPipelineSet::IntersectionPipelineSet;
};
}  // namespace HAL300

}  // namespace Tarn
