// The driver's built-in intersection programs (the opaque triangle and curve intersectors, the program
// of an empty table slot and the ones the hardware path calls directly), compiled once per device and
// placed in a fixed block of 112 elements of the device's intersection program heap.
//
// Ownership: the device owns its table (Device::setupDriverIntersectionTableIfNeeded builds it once);
// the table owns its elements, shares its pipeline set and keeps the resources encoders make resident.
// After the build the table is read-only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "memory/tarna_mempool_template.h"
#include "platform/kiln/pipeline_state_binary.h"
#include "platform/kiln/program_address_table_mapped_binary.h"
#include "programs/program_key.h"
#include "raytracing/intersection_table_entry.h"
#include "raytracing/intersection_table_set.h"

struct GantryAllocationRecord;

namespace Tarn {

class Device;
class Compiler;

namespace RaytracingConstantsGen1 {

// One built-in permutation (12 bytes).
struct DriverIntersectionShaderInfo {
    uint8_t kind;
    uint8_t subSlot;            // first entry of the element this permutation fills
    uint8_t variantIndex;       // element within the kind's group of 8
    uint8_t selectorLowValue;   // entry bits 32-34, key bits 10-12
    uint8_t selectorHighValue;  // entry bits 35-37 (and 38 when not 0), key bits 13-15
    uint8_t isDefault;          // also the table's default entry
    uint8_t entryFlag;          // entry bit 39
    uint8_t padding;
    uint32_t extraSubSlots;     // the entry also goes to the next extraSubSlots sub-slots
};
static_assert(sizeof(DriverIntersectionShaderInfo) == 12);

inline constexpr size_t kDriverIntersectionShaderCount = 211;
inline constexpr uint32_t kDriverIntersectionElementCount = 112;

// The 211 permutations in table order; the argument does not change the list.
std::vector<DriverIntersectionShaderInfo> getCommonDriverIntersectionShaderInfos(bool);

// A kind's type number (255 for kinds without permutations) and its first element relative to the
// table's base (8 x type number; 0 for kinds without permutations).
struct DriverIntersectionKind {
    uint32_t typeNumber;
    uint32_t firstElement;
};
DriverIntersectionKind driverIntersectionKind(uint8_t kind);

}  // namespace RaytracingConstantsGen1

// The key of one built-in permutation: one state word.
class DriverIntersectionProgramKey final
    : public ProgramKey<TKCStreamTokenDriverIntersectionProgram, DriverShaderCompilationMode::PipelineCache> {
public:
    explicit DriverIntersectionProgramKey(const RaytracingConstantsGen1::DriverIntersectionShaderInfo& info,
                                          bool disableTemporalSplits = false);

    void addToDigest(SysDigestContext&) const override {}
    bool legalizeStateForTargetOS(const TKCTargetOS&) const override { return true; }
    void serialize(const void*& data, size_t& bytes) const override;
    bool isPrecompiledToBinaryArchive() const override { return false; }
    bool getSupportIndirectCommandBuffers() const override { return false; }

    uint32_t state = 0;
};

// The four spill figures of a built-in permutation: the variant's stack size and three further figures
// of its backend metadata.
struct DriverIntersectionSpillFigures {
    uint32_t p = 0, q = 0, r = 0, s = 0;
};

// Raises the 13 register and spill maxima with one permutation's figures on `activeCores` cores.
void raiseDriverIntersectionMaxima(std::array<int32_t, 13>& maxima, const DriverIntersectionSpillFigures& f,
                                   uint32_t activeCores);

class DriverIntersectionFunctionTableBase {
public:
    struct DefaultEntry {
        IntersectionTableEntry entry;  // without bits 41 and 63
        uint64_t programAddress = 0;
        const void* stateLoadTemplate = nullptr;
    };

    explicit DriverIntersectionFunctionTableBase(Device& device) : device(&device) {}
    virtual ~DriverIntersectionFunctionTableBase() = default;
    DriverIntersectionFunctionTableBase(const DriverIntersectionFunctionTableBase&) = delete;
    DriverIntersectionFunctionTableBase& operator=(const DriverIntersectionFunctionTableBase&) = delete;

    // Compiles every permutation and fills the table. A failed compile ends the process (there is no
    // partial table); so does a device without a maker of pipeline sets or without heap elements.
    void compileAndPopulateTable(Compiler* compiler);
    // For tools that map program addresses: one binary per pipeline under "driver-intersection-T-S" and
    // one mapped-binary entry per pipeline.
    void appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& tables,
                                    KLNPipelineStateBinariesByType& binaries) const;

    // ---- what encoders read when their stages may call the built-in programs: the first element in
    // the device's intersection program heap and how many follow it, the two words of the default entry,
    // the resident resources and the register and spill maxima (members below).
    uint32_t base() const { return elements.index(); }
    uint32_t elementCount() const { return elements.count(); }
    std::array<uint64_t, 2> defaultEntryWords() const { return {defaultEntry.entry.word(0), defaultEntry.entry.word(1)}; }
    // The spill needs of a kick whose ray-intersection code runs on a ray stack of `stackBytes`: the
    // first eleven maxima, then the stack's 4 KiB pages and, at 4 bytes a page, their size in KiB
    // (rounded up).
    std::array<int32_t, 13> spillNeeds(uint32_t stackBytes) const;

    std::shared_ptr<IntersectionTableSet> pipelineSet;
    // Ordered by the 32-bit resource id.
    std::map<uint32_t, const GantryAllocationRecord*> residentResources;
    DefaultEntry defaultEntry;
    std::array<int32_t, 13> maxima{};
    Device* device;
    MempoolCore::RangeAllocation elements;

private:
    std::vector<RaytracingConstantsGen1::DriverIntersectionShaderInfo> _infos;
};

class DriverIntersectionFunctionTableGen2 final : public DriverIntersectionFunctionTableBase {
public:
    using DriverIntersectionFunctionTableBase::DriverIntersectionFunctionTableBase;
};

}  // namespace Tarn
