// Argument encoders over an argument-buffer layout: what the device's newArgumentEncoderWithLayout: makes.
// The application binds an argument buffer and an offset, then sets resources by argument index; each
// setter looks the index up in the layout's slot map and writes one little-endian 64-bit word into the
// slot. Nothing is made resident and no GPU work is encoded.
//
// A setter writes nothing when no buffer is bound, when the index has no entry in the layout (its slot
// would be another argument's) or when the slot does not lie wholly inside the bound buffer.
//
// Ownership: an encoder retains its layout, its device and the bound buffer. One thread at a time.
#pragma once

#include <cstdint>

#include "platform/gantry/indirect_argument_encoder.h"
#include "platform/kiln/object.h"
#include "programs/indirect_argument_layout.h"

class TarnSorrelFamilyDevice;
class GantryKilnAccelerationStructure;
class TarnSorrelFamilyTexture;
class TarnSorrelFamilySampler;
class TarnSorrelFamilyRenderPipeline;
class TarnSorrelFamilyComputePipeline;
class TarnSorrelFamilyIndirectCommandBuffer;
class TarnSorrelFamilyVisibleFunctionTable;
class TarnSorrelFamilyDepthStencilState;

class TarnSorrelFamilyIndirectArgumentEncoder final : public GantryKilnIndirectArgumentEncoder {
public:
    // Set in the second telemetry usage word by every encoder made.
    static constexpr uint64_t kArgumentEncoderUsageBit = 0x200000;

    static TarnSorrelFamilyIndirectArgumentEncoder* alloc() { return new TarnSorrelFamilyIndirectArgumentEncoder; }

    // Consumes the allocation's reference; null (the object released) without a layout that still holds
    // its core layout, or without a device.
    TarnSorrelFamilyIndirectArgumentEncoder* initWithLayout_device(TarnSorrelFamilyIndirectArgumentBufferLayout* layout,
                                                                   TarnSorrelFamilyDevice* device);

    TarnSorrelFamilyIndirectArgumentBufferLayout* layout() const { return _layout.get(); }
    TarnSorrelFamilyDevice* device() const { return _device.get(); }
    // The byte length and alignment of an argument buffer the encoder writes.
    uint64_t encodedLength() const { return _layout->encodedLength(); }
    uint64_t alignment() const { return _layout->alignment(); }

    // Binds the buffer the setters write (nil unbinds); the slots start `offset` bytes into it.
    void setArgumentBuffer_offset(GantryKilnBuffer* buffer, uint64_t offset);
    GantryKilnBuffer* argumentBuffer() const { return _argumentBuffer.get(); }
    // The CPU address of the bound buffer plus the bound offset; 0 when none is bound.
    uint64_t writeBase() const { return _writeBase; }

    // Single setters; nil writes 0.
    void setBuffer_offset_atIndex(GantryKilnBuffer* buffer, uint64_t offset, uint64_t index);
    void setTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index);
    void setSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index);
    void setRenderPipelineState_atIndex(TarnSorrelFamilyRenderPipeline* pipeline, uint64_t index);
    void setComputePipelineState_atIndex(TarnSorrelFamilyComputePipeline* pipeline, uint64_t index);
    // An indirect command buffer of neither kind writes nothing.
    void setIndirectCommandBuffer_atIndex(TarnSorrelFamilyIndirectCommandBuffer* buffer, uint64_t index);
    void setFunctionTable_atIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setVisibleFunctionTable_atIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index)
    {
        setVisibleFunctionTable_atBufferIndex(table, index);
    }
    // With ray tracing emulated the framework's base writes the table instead. A table the driver did
    // not make writes nothing.
    void setIntersectionFunctionTable_atBufferIndex(GantryKilnIntersectionFunctionTable* table, uint64_t index) override;
    void setIntersectionFunctionTable_atIndex(GantryKilnIntersectionFunctionTable* table, uint64_t index)
    {
        setIntersectionFunctionTable_atBufferIndex(table, index);
    }
    // The structure's slot in the device's table: the hardware one, or with ray tracing emulated the
    // software one. A structure of the other kind writes nothing.
    void setAccelerationStructure_atIndex(GantryKilnAccelerationStructure* structure, uint64_t index);
    // The packed word of the state's four hardware words (its unique identifier).
    void setDepthStencilState_atIndex(TarnSorrelFamilyDepthStencilState* state, uint64_t index);

    // Range setters: element i goes to argument index range.location + i; null elements write 0.
    void setBuffers_offsets_withRange(GantryKilnBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range);
    void setSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range);
    void setRenderPipelineStates_withRange(TarnSorrelFamilyRenderPipeline* const* pipelines, KLNRange range);
    void setComputePipelineStates_withRange(TarnSorrelFamilyComputePipeline* const* pipelines, KLNRange range);
    void setIndirectCommandBuffers_withRange(TarnSorrelFamilyIndirectCommandBuffer* const* buffers, KLNRange range);
    void setFunctionTables_withRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range);
    void setVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range);
    void setVisibleFunctionTables_withRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range)
    {
        setVisibleFunctionTables_withBufferRange(tables, range);
    }
    void setIntersectionFunctionTables_withBufferRange(GantryKilnIntersectionFunctionTable* const* tables,
                                                       KLNRange range) override;
    void setIntersectionFunctionTables_withRange(GantryKilnIntersectionFunctionTable* const* tables, KLNRange range)
    {
        setIntersectionFunctionTables_withBufferRange(tables, range);
    }
    void setDepthStencilStates_withRange(TarnSorrelFamilyDepthStencilState* const* states, KLNRange range);

    // The CPU address of an index's slot in the bound buffer; null without a bound buffer, for an index
    // without an entry, or for a slot past the buffer's end.
    void* constantDataAtIndex(uint64_t index) const;

private:
    TarnSorrelFamilyIndirectArgumentEncoder() = default;
    ~TarnSorrelFamilyIndirectArgumentEncoder() override;

    // The slot of an index that lies wholly (`size` bytes) inside the bound buffer, or null.
    uint8_t* slotAtIndex(uint64_t index, uint64_t size) const;
    void writeSlot(uint64_t index, uint64_t value) const;
    bool emulatesRaytracing() const;

    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> _layout;
    Ref<TarnSorrelFamilyDevice> _device;
    uint64_t _writeBase = 0;
    uint64_t _boundOffset = 0;
    Ref<GantryKilnBuffer> _argumentBuffer;
};
