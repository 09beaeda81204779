// The encoder context base every encoder stands on: the encoder's view of its command buffer. Each kick
// is one driver command record in the kernel command stream (opened by newCommand, closed by
// endCommand, which appends the kick's resource-group report and label); GPU data goes into the
// per-command-buffer data-buffer pools and the sideband buffer; every resource the encoder uses is
// entered in the API resource list, the resource-group usage and the Gantry resource list.
//
// A context and its records are used by one thread at a time (the encoding thread); the storage,
// lists and usage it writes belong to the one command buffer being encoded.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "raytracing/ray_payload_size_align.h"
#include "platform/dockyard/command_records.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/kiln/command_queue.h"
#include "platform/kiln/resource.h"
#include "submission/tarna_context_switch_sizes.h"
#include "submission/tarna_data_buffer_allocator.h"
#include "submission/tarna_fence_list.h"

class KLNHeap;
class GantryKilnResource;
class GantryKilnCommandBuffer;
class TarnSorrelFamilyCommandBuffer;
class TarnSorrelFamilyDevice;

namespace Tarn {

struct CommandBuffer;
class ResourceGroupUsage;

// A driver command record seen from its byte 8: what newCommand returns. Its fields are the record's
// one field table (offsets from the record start); `viewOffset` gives a field's offset in this view.
class TarnStreamHardwareCommandRec {
public:
    static constexpr uint32_t kViewOffset = 8;
    static constexpr uint32_t viewOffset(const SysRecordField& f) { return f.byteOffset - kViewOffset; }

    static TarnStreamHardwareCommandRec* fromRecord(uint8_t* record)
    {
        return reinterpret_cast<TarnStreamHardwareCommandRec*>(record + kViewOffset);
    }
    uint8_t* record() { return reinterpret_cast<uint8_t*>(this) - kViewOffset; }
    const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(this) - kViewOffset; }
    // The record's bytes as far as its size word reaches (inlined: every field set reads it).
    std::span<uint8_t> bytes()
    {
        uint32_t size;
        std::memcpy(&size, record() + 4, 4);
        return {record(), size};
    }
    std::span<const uint8_t> bytes() const
    {
        uint32_t size;
        std::memcpy(&size, record() + 4, 4);
        return {record(), size};
    }
    // Inlined where the field is known, so that a read or write is a compare of the size word, a load,
    // a mask and a shift (the word is chosen at compile time once the record reaches it). A read of a
    // field the record does not reach gives 0; a write there, or of a value too wide, is refused.
    [[gnu::always_inline]] uint64_t get(const SysRecordField& f) const
    {
        const std::span<const uint8_t> b = bytes();
        return sysRecordGetReaching(b.data(), b.size(), f);
    }
    [[gnu::always_inline]] bool set(const SysRecordField& f, uint64_t value)
    {
        const std::span<uint8_t> b = bytes();
        return sysRecordSetReaching(b.data(), b.size(), f, value);
    }
    // The kind's body (record offset 200).
    uint8_t* body() { return record() + DockyardDriverCommandLayout::kHeaderSize; }

private:
    TarnStreamHardwareCommandRec() = delete;
};
static_assert(TarnStreamHardwareCommandRec::viewOffset(DockyardDriverCommandLayout::bodySize) == 0x9c);
static_assert(TarnStreamHardwareCommandRec::viewOffset(DockyardDriverCommandLayout::kind) == 0xa0);

// A texture resource: its sparse-heap companions and compression, as the residency calls read them.
class ContextTextureResidency {
public:
    virtual GantryKilnResource* sparsePagesResource() const = 0;
    virtual GantryKilnResource* sparseQueueResource() const = 0;
    virtual bool reportsCompression() const = 0;
    // Fixed when the texture was made.
    virtual uint8_t compressedWriteFlag() const = 0;

protected:
    ~ContextTextureResidency() = default;
};

// Storage of counter samples: the API object, its backing resource and its resource identifier.
struct TarnCounterStorage {
    KLNResource* apiObject = nullptr;
    GantryKilnResource* backing = nullptr;
    uint32_t resourceID = 0;
};
struct TarnTimestampEntry {
    TarnCounterStorage* storage;
    uint32_t sampleIndex;
};
static_assert(sizeof(TarnTimestampEntry) == 16);

// The per-kick parameter block of the ray-tracing call stack (GPU-visible, 48 bytes).
#define TARN_SCS_PER_KICK_FIELDS(F)          \
    F(reserved0, 0, 0, 64)                   \
    F(section6End, 8, 0, 32)                 \
    F(section6EndWithPayload, 12, 0, 32)     \
    F(configuration, 16, 0, 64)              \
    F(section5End, 24, 0, 32)                \
    F(section10Length, 40, 0, 32)            \
    F(payloadStride, 44, 0, 32)
struct ScsPerKickParametersLayout {
    static constexpr size_t kSize = 48;
    SYS_RECORD_FIELDS(TARN_SCS_PER_KICK_FIELDS)
};
using ScsPerKickParameters = SysRecord<ScsPerKickParametersLayout>;
static_assert(sizeof(ScsPerKickParameters) == 48);

struct ScsParametersAllocation {
    uint64_t gpuAddress = 0;
    ScsPerKickParameters* block = nullptr;  // null when the pool could not provide it
    const GantryAllocationRecord* buffer = nullptr;
};

// What a context holds whatever the generation of its command buffer (over its data-buffer allocator).
// Work that runs on contexts of both generations (the hardware blit engine) takes this part.
template <class AllocatorT>
class ContextCommonBase {
public:
    // Inside a concrete context's constructor: the command buffer (of either generation), the context
    // kind's pool table, the encoder object (source of labels), and the framework's resource list when it
    // keeps one.
    template <class CommandBufferT>
    ContextCommonBase(CommandBufferT* commandBuffer, const DataBufferPoolConfig* configuration, KLNCommandEncoder* encoder,
                      KLNResourceList* apiResourceList);
    ContextCommonBase(const ContextCommonBase&) = delete;
    ContextCommonBase& operator=(const ContextCommonBase&) = delete;

    // Opens a driver command record of `size` bytes (at least the 200-byte header); with reload the
    // stream position is taken from the storage first. Every kick opens and closes one: both start on
    // a 64-byte line, so that the size of the code placed before them does not move their fetch.
    [[gnu::aligned(64)]] TarnStreamHardwareCommandRec* newCommand(uint64_t size, bool reload);
    // Closes the open record.
    [[gnu::aligned(64)]] void endCommand();
    // The open record (null between kicks).
    TarnStreamHardwareCommandRec* currentCommand();

    void useResourceCommon(GantryKilnResource* resource, uint32_t allocationListFlags, uint32_t usage);
    void useResourcesCommon(GantryKilnResource* const* resources, uint32_t count, uint32_t allocationListFlags,
                            uint32_t usage);
    void useHeaps(KLNHeap* const* heaps, uint32_t count, uint32_t allocationListFlags);
    // For a user intersection function table: enters the table's memory with `tableFlags` and the
    // state-load block of each of its pipeline sets as a driver allocation (0x80); other resources
    // are left alone. A resource list holds neither otherwise, as they are bound to no slot.
    void useIntersectionTableAllocations(GantryKilnResource* resource, uint32_t tableFlags);
    // The user draw-token indices used since the last call: false when none (or a null pointer).
    bool userDrawTokenIndex(uint32_t* tokenIndexMin, uint32_t* tokenIndexMax);

    ScsParametersAllocation createScsParameters(eTarnDataBufferPools pool);
    static void finalizeScsParameters(ScsPerKickParameters& block, RayPayloadSizeAlignImpl& layout);
    void encodeTimestampLists(TarnStreamHardwareCommandRec* record, const std::vector<TarnTimestampEntry>* l1,
                              const std::vector<TarnTimestampEntry>* l2, const std::vector<TarnTimestampEntry>* l3,
                              const std::vector<TarnTimestampEntry>* l4);

    // ---- state (the concrete contexts read and write it) ----
    // The command buffer as its platform class (the generation's own class is the derived context's).
    GantryKilnCommandBuffer* gantryCommandBuffer;
    CommandBuffer* commandBufferCore;
    GantryKilnCommandBufferStorage* storage;
    // The profile-control code record the storage was last asked to hold (and holds until it goes).
    const GantryAllocationRecord* storageHeldCode = nullptr;
    AllocatorT dataBufferAllocator;
    TarnSorrelFamilyDevice* device;
    SidebandBufferAllocator sidebandAllocator;
    KLNResourceList* apiResourceList;
    GantryResourceList* resourceList;
    bool inCommand = false;
    uint8_t compressedWriteFlags[2] = {};
    uint32_t userDrawTokenFirst = 0;
    uint32_t userDrawTokenNext = 0;
    uint8_t* streamPosition;
    uint8_t* streamLimit;
    uint64_t currentRecordSize = 0;
    uint64_t commandBufferTraceId;
    uint64_t encoderTraceId;
    ResourceGroupUsage* resourceGroupUsage;
    KLNCommandEncoder* encoder;
    BarrierTracker barriers;
    ContextSwitchSizes contextSwitch;
};

// Over the generation's command-buffer classes: the command buffer of its own class.
template <class ClassesT, class AllocatorT>
class ContextCommon : public ContextCommonBase<AllocatorT> {
public:
    using CommandBufferT = typename ClassesT::CommandBuffer;

    ContextCommon(CommandBufferT* commandBuffer, const DataBufferPoolConfig* configuration, KLNCommandEncoder* encoder,
                  KLNResourceList* apiResourceList)
        : ContextCommonBase<AllocatorT>(commandBuffer, configuration, encoder, apiResourceList), commandBuffer(commandBuffer)
    {
    }

    CommandBufferT* commandBuffer;
};

}  // namespace Tarn

namespace Tarn::HAL300 {

// Trait bundles of this generation.
struct Encoders {
    static constexpr uint32_t kRenderCommandSize = kDockyardRenderCommandSize;
    static constexpr uint32_t kFastRenderCommandSize = kDockyardFastRenderCommandSize;
    static constexpr uint32_t kComputeCommandSize = kDockyardComputeCommandSize;
    static constexpr uint32_t kMachineLearningCommandSize = kDockyardMachineLearningCommandSize;
};
struct Classes {
    using CommandBuffer = TarnSorrelFamilyCommandBuffer;
    using Device = TarnSorrelFamilyDevice;
};
// The context part both generations share (what the hardware blit engine runs on).
using ContextCommon = Tarn::ContextCommonBase<DataBufferAllocator>;

// Context-switch save areas of a kick (each reservation follows the data-buffer rule and grows the
// pool once); false when a pool cannot provide its area.
struct ContextSwitcherGen3 {
    static bool setupComputeCommand(const ContextSwitchSizes& sizes, uint8_t* body, DataBufferAllocator& allocator);
    static bool setupRenderCommand(const ContextSwitchSizes& sizes, uint8_t* body, DataBufferAllocator& allocator);
    static bool setupFastRenderCommand(const ContextSwitchSizes& sizes, uint8_t* body, DataBufferAllocator& allocator);
};

}  // namespace Tarn::HAL300

namespace Tarn {
extern template class ContextCommonBase<HAL300::DataBufferAllocator>;
extern template class ContextCommon<HAL300::Classes, HAL300::DataBufferAllocator>;
}
