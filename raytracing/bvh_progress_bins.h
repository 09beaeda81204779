// Ordering of an acceleration-structure encoder's commands over the substreams of its compute pass: a
// table of progress bins that spreads commands over substreams by estimated cost and makes a command wait
// for earlier commands that touched the same memory. In virtual mode the table records ranged accesses
// per buffer and waits on virtual substreams; in progress mode it hashes buffer addresses into slots and
// waits on progress values. The classic encoder attaches no table, so none of this runs there; the
// builder's flush orders its work instead.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class GantryKilnBuffer;
class GantryKilnAccelerationStructure;
struct KLNAccelerationStructureDescriptor;

namespace Tarn {

// The substream messages the machinery sends to the compute encoder it orders.
class ProgressBinsStream {
public:
    virtual ~ProgressBinsStream() = default;
    virtual void setSubstream(uint32_t substream) = 0;
    virtual void signalProgress(uint32_t value) = 0;
    virtual void waitForProgress(uint32_t value) = 0;
    virtual void beginVirtualSubstream() = 0;
    virtual uint32_t nextVirtualSubstream() = 0;
    virtual void endVirtualSubstream() = 0;
    virtual void waitForVirtualSubstream(uint32_t index) = 0;
};

// Access of a recorded use: 0 read, 1 read and write.
inline constexpr uint64_t kProgressAccessRead = 0;
inline constexpr uint64_t kProgressAccessWrite = 1;

// What a command waits with: the value (progress value or virtual-substream ordinal) and the bin.
using ProgressWaitBlock = std::function<void(uint32_t value, uint16_t bin)>;

// The cost weights a command is charged with.
enum class ProgressCommandKind { Copy, Build, Refit };

struct ADSCommandProgressBins {
    struct BufferUsage {
        uint64_t access = kProgressAccessRead;
        uint32_t progress = 0xFFFFFFFF;  // pending
        uint16_t bin = 0xFFFF;           // pending
        uint64_t start = 0;
        uint64_t end = 0;
        bool hasRange = false;
    };

    float copyCostBase = 0, copyCostPerUnit = 0;
    float buildCostBase = 0, buildCostPerPrimitive = 0;
    float refitCostBase = 0, refitCostPerPrimitive = 0;
    std::array<float, 4> binLoad{};
    uint16_t binCount = 0;  // at most 4; bin i is compute substream i
    uint16_t currentBin = 0;
    float pendingCost = 0;
    bool virtualMode = false;
    std::unordered_multimap<const GantryKilnBuffer*, BufferUsage> pendingUsages;
    std::unordered_multimap<const GantryKilnBuffer*, BufferUsage> committedUsages;
    uint32_t slotCount = 0;
    uint32_t progressCounter = 0;
    std::vector<uint32_t> lastProgress;  // slotCount entries; negative as int32: none
    std::unordered_set<uint32_t> touchedSlots;
};

// Tunable: every ranged access tracked as a whole-buffer access (off in this system).
bool& progressBinsUseConservativeTracking();

// Picks the least-loaded bin of the first binCount (lowest index on ties, bin 0 below two bins), makes it
// current and charges the command's cost (units x per-unit weight + base weight). Returns the bin.
uint16_t progressBinsChooseBin(ADSCommandProgressBins& table, ProgressCommandKind kind, uint64_t units);
// The end of a command: the current bin's load grows by the pending cost. Virtual mode: pending usages take
// the ordinal and bin and become committed, the ordinal grows. Progress mode: when slots were touched the
// next progress value is assigned to them and returned (the caller signals it on a pass without virtual
// substreams); nothing otherwise.
std::optional<uint32_t> progressBinsComplete(ADSCommandProgressBins& table);
// The virtual substreams were ended: committed usages, loads, current bin and ordinal restart at 0.
void progressBinsResetAfterVirtualEnd(ADSCommandProgressBins& table);

// The slot of a buffer's GPU address (-1 for a nil buffer, a slot negative as int32, a slot the command
// already touched); else the slot becomes touched and its last progress value is returned.
int64_t ProgressBinsSynchronizeBuffer(ADSCommandProgressBins& table, const GantryKilnBuffer* buffer);
// The slot hash of a GPU address over `slotCount` slots.
uint64_t progressBinsSlotHash(uint64_t gpuAddress);
// A ranged access of [offset, offset + length) of the buffer: waits (through the block) for every earlier
// conflicting use and records the access. Nothing without a table.
void ProgressBinsSynchronizeBufferAccessRange(ADSCommandProgressBins* table, const GantryKilnBuffer* buffer, uint64_t offset,
                                              uint64_t length, uint64_t access, const ProgressWaitBlock& block);
// The same for the whole buffer.
void ProgressBinsSynchronizeBufferAccess(ADSCommandProgressBins* table, const GantryKilnBuffer* buffer, uint64_t access,
                                         const ProgressWaitBlock& block);
// The range form over each structure's memory (its buffer from its offset for its size), in order.
void progressBinsSynchronizeStructures(ADSCommandProgressBins* table, std::span<GantryKilnAccelerationStructure* const> structures,
                                       uint64_t access, const ProgressWaitBlock& block);
// What the descriptor references: instance descriptors of the listed types synchronise their instanced
// structures; those whose references the CPU cannot list (indirect instance types) need a full join.
// Returns true when the caller must join.
bool progressBinsSynchronizeDescriptor(ADSCommandProgressBins* table, const KLNAccelerationStructureDescriptor& descriptor,
                                       uint64_t access, const ProgressWaitBlock& block);
// A full join over every bin (nothing without a table).
void progressBinsFullJoin(ADSCommandProgressBins* table, ProgressBinsStream& stream);

// The primitive count a descriptor's cost is charged by.
uint64_t ProgressBinsGetPrimitiveCountFromDescriptor(const KLNAccelerationStructureDescriptor& descriptor);

}  // namespace Tarn
