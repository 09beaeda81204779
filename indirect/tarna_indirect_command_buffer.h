// Indirect command buffers: GPU memory holding up to maxCommandCount pre-encoded render or compute
// commands, laid out as the layout records say, with one slot in the device's table of indirect
// command buffers; and the render-command encoder object over one.
//
// Ownership: the buffer object owns its layout record, its command-writer record and the buffer that
// holds its memory (which keeps the device alive); its table slot goes back to the pool when it dies
// unless the caller chose the slot. The render-command encoder keeps the indirect command buffer alive.
#pragma once

#include <cstdint>
#include <memory>

#include "indirect/indirect_command_buffer_layout.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/indirect_command_buffer.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyIndirectComputeCommand;
class TarnSorrelFamilyIndirectRenderCommand;

namespace Tarn {
// The command-writer records: the buffer and the layout record (render: twice; the later operations
// use the second pair). Not owning.
struct IndirectComputeCommandEncoderGen4 {
    TarnSorrelFamilyBuffer* buffer = nullptr;
    IndirectComputeCommandBufferGen4* layout = nullptr;

    // Lays out command `index`'s threadgroup memory after the pipeline's static length and rewrites
    // the local-memory instruction at the start of its state-load program to the total and the
    // image block.
    void recalculateThreadgroupOffsets(uint32_t index) const;
};
struct IndirectRenderCommandEncoderGen4 {
    TarnSorrelFamilyBuffer* buffer = nullptr;
    IndirectCommandBufferGen4* layout = nullptr;
};
struct IndirectRenderCommandEncoderGen4_1 : IndirectRenderCommandEncoderGen4 {
    TarnSorrelFamilyBuffer* buffer1 = nullptr;
    IndirectCommandBufferGen4* layout1 = nullptr;
};

// Bits the factories set in the second telemetry usage word.
inline constexpr uint64_t kIcbUsageIndirectCommandBuffer = 0x4000;
inline constexpr uint64_t kIcbUsageExtendedInheritance = 0x8000;
// Argument record words of the memory allocation.
inline constexpr uint64_t kIcbArgsResidency = 0x100010001ull;
inline constexpr uint64_t kIcbArgsMemoryType = 0x01000101ull;
inline constexpr uint64_t kIcbArgsMemoryTypeBiased = 0x8000ull << 32;
inline constexpr uint64_t kIcbArgsAllocationFlagsBiased = 0x48000000ull;
inline constexpr uint64_t kIcbBufferOptions = 0x20000ull;
}  // namespace Tarn

class TarnSorrelFamilyIndirectCommandBuffer final : public GantryKilnIndirectCommandBuffer {
public:
    static constexpr uint32_t kTypeCompute = 0;
    static constexpr uint32_t kTypeRender = 1;

    static TarnSorrelFamilyIndirectCommandBuffer* alloc() { return new TarnSorrelFamilyIndirectCommandBuffer; }

    // Consumes the allocation's reference: on failure the object is released and nullptr returned.
    // Fails when the layout does not fit the header's 32-bit words, the memory or the table slot
    // cannot be had. The sub-allocation flag is accepted and not used.
    TarnSorrelFamilyIndirectCommandBuffer* initWithDevice_descriptor_count_options_isSuballocDisabled(
        TarnSorrelFamilyDevice* device, const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t count,
        uint64_t options, bool isSuballocDisabled);
    // The framework's initialiser is refused on this class ("Deprecated method"): nullptr, nothing made.
    GantryKilnIndirectCommandBuffer* initWithBuffer_descriptor_maxCommandCount(
        GantryKilnBuffer* buffer, const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t maxCommandCount) override;

    // The GPU address the shader core reaches the memory through.
    uint64_t uniqueIdentifier() const { return _res.gpuAddress; }
    // The slot in the device's table (0 for an object of neither kind).
    uint32_t resourceIndex() const;
    // Returns commands [location, location + length) to their creation state. A range beyond the
    // command count is reported and changes nothing (false).
    bool resetWithRange(uint64_t location, uint64_t length);
    // The handle of command `index`; nil past the command count or for a buffer of the other kind.
    Ref<TarnSorrelFamilyIndirectComputeCommand> indirectComputeCommandAtIndex(uint64_t index);
    Ref<TarnSorrelFamilyIndirectRenderCommand> indirectRenderCommandAtIndex(uint64_t index);

    uint32_t _type = 0xFFFFFFFFu;
    std::unique_ptr<Tarn::IndirectComputeCommandBufferGen4> _computeImpl;
    std::unique_ptr<Tarn::IndirectCommandBufferGen4> _renderImpl;
    std::unique_ptr<Tarn::IndirectComputeCommandEncoderGen4> _computeEncoder;
    std::unique_ptr<Tarn::IndirectRenderCommandEncoderGen4_1> _renderEncoder;
    Ref<TarnSorrelFamilyBuffer> _buffer;

private:
    TarnSorrelFamilyIndirectCommandBuffer() = default;
    ~TarnSorrelFamilyIndirectCommandBuffer() override;

    bool allocateMemory(TarnSorrelFamilyDevice* device, uint64_t length, uint64_t options, bool biased);
    void initialiseComputeMemory();
    void initialiseRenderMemory();
    bool takeTableSlot(TarnSorrelFamilyDevice* device, uint32_t requestedIndex);
    uint8_t* cpu() const { return static_cast<uint8_t*>(_buffer->_res.cpuAddress); }
};

// The render-command encoder object over a render indirect command buffer.
class TarnSorrelFamilyIndirectRenderCommandEncoder final : public KLNObject {
public:
    static TarnSorrelFamilyIndirectRenderCommandEncoder* alloc() { return new TarnSorrelFamilyIndirectRenderCommandEncoder; }

    // Consumes the allocation's reference. Nil for anything but a render indirect command buffer (a
    // compute one is reported: its memory has the other layout).
    TarnSorrelFamilyIndirectRenderCommandEncoder* initWithBuffer(KLNObject* object);

    const Tarn::IndirectRenderCommandEncoderGen4_1* record() const { return _impl.get(); }
    // The handle of command `index` over this object's record; nil past the command count.
    Ref<TarnSorrelFamilyIndirectRenderCommand> objectAtIndexedSubscript(uint64_t index);
    Ref<TarnSorrelFamilyIndirectRenderCommand> objectAtIndexSubscript(uint64_t index);
    TarnSorrelFamilyIndirectCommandBuffer* indirectCommandBuffer() const { return _icb.get(); }

private:
    TarnSorrelFamilyIndirectRenderCommandEncoder() = default;
    ~TarnSorrelFamilyIndirectRenderCommandEncoder() override = default;

    std::unique_ptr<Tarn::IndirectRenderCommandEncoderGen4_1> _impl;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> _icb;
};
