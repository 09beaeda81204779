/*
 * Writes GPU addresses, resource indices and identifiers straight into the CPU-visible memory of a
 * bound argument buffer. The encoder must first be initialised with a layout and device and then
 * given an argument buffer; until then setters that reach writeSlot do nothing. Setters turn an
 * object into a 64-bit value, writeSlot stores it, and slotAtIndex finds the place through the
 * layout and checks bounds. A null object normally stores 0, while an index without a usable slot
 * is ignored silently. Range setters repeat the single setters, and ray-tracing setters also
 * depend on whether the device emulates ray tracing.
 */
#include "programs/indirect_argument_encoder.h"

#include <cstring>

#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_depth_stencil.h"
#include "device/tarn_device.h"
#include "device/tarn_sampler.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "render/tarn_render_pipeline_state.h"
#include "texture/tarna_texture.h"

TarnSorrelFamilyIndirectArgumentEncoder::~TarnSorrelFamilyIndirectArgumentEncoder() = default;

// On failure the encoder releases itself and returns null, so callers must go on with the returned
// pointer and not the one they called through.
TarnSorrelFamilyIndirectArgumentEncoder* TarnSorrelFamilyIndirectArgumentEncoder::initWithLayout_device(
    TarnSorrelFamilyIndirectArgumentBufferLayout* layout, TarnSorrelFamilyDevice* device)
{
    if (!layout || !layout->_impl || !device) {
        release();
        return nullptr;
    }
    _layout = Ref<TarnSorrelFamilyIndirectArgumentBufferLayout>(layout);
    _device = Ref<TarnSorrelFamilyDevice>(device);
    // Telemetry is optional: a device without an implementation or a telemetry object still yields
    // a working encoder.
    if (Tarn::TarnATelemetry* t = device->_impl ? device->_impl->_telemetry.get() : nullptr)
        t->set(1, kArgumentEncoderUsageBit);
    return this;
}

void TarnSorrelFamilyIndirectArgumentEncoder::setArgumentBuffer_offset(GantryKilnBuffer* buffer, uint64_t offset)
{
    // Binding the same buffer again with another offset leaves the reference alone, but the offset
    // and write base below are still recomputed.
    if (buffer != _argumentBuffer.get()) _argumentBuffer = Ref<GantryKilnBuffer>(buffer);
    _boundOffset = buffer ? offset : 0;
    // A zero base marks "nothing to write to" and covers both a null buffer and one without
    // CPU-visible contents. The offset is not checked here; slotAtIndex tests it against the
    // buffer length on each access.
    _writeBase = buffer && buffer->contents() ? reinterpret_cast<uint64_t>(buffer->contents()) + offset : 0;
}

uint8_t* TarnSorrelFamilyIndirectArgumentEncoder::slotAtIndex(uint64_t index, uint64_t size) const
{
    const Tarn::IndirectArgumentLayoutGen2* layout = _layout ? _layout->_impl.get() : nullptr;
    // The index is range-checked before it is narrowed, as 0x100000000 would otherwise become 0
    // and hit the wrong entry.
    if (!_writeBase || !layout || index > UINT32_MAX) return nullptr;
    const Tarn::IndirectArgumentLayoutGen2::PackedFieldInfo* entry = layout->entryAtIndex(static_cast<uint32_t>(index));
    if (!entry) return nullptr;
    // Slots are addressed by the low 32 bits of the entry (layouts keep every slot below 4 GiB).
    const uint64_t slot = static_cast<uint32_t>(*entry);
    // The buffer cannot be null at this point, because a non-zero write base is set only together
    // with a buffer.
    const uint64_t length = _argumentBuffer->length();
    // Subtracting step by step avoids a sum that could wrap. With length 256 and offset 64, 192
    // bytes remain: slot 184 leaves exactly 8 and is accepted for an 8-byte write, while slot 185
    // leaves 7 and is refused.
    if (_boundOffset > length || slot > length - _boundOffset || length - _boundOffset - slot < size) return nullptr;
    return reinterpret_cast<uint8_t*>(_writeBase + slot);
}

void TarnSorrelFamilyIndirectArgumentEncoder::writeSlot(uint64_t index, uint64_t value) const
{
    // Every value fills all 8 bytes, so a smaller index also clears the upper part of the slot.
    // memcpy keeps the store valid even if the slot is not 8-byte aligned.
    if (uint8_t* slot = slotAtIndex(index, 8)) std::memcpy(slot, &value, 8);
}

bool TarnSorrelFamilyIndirectArgumentEncoder::emulatesRaytracing() const
{
    return _device && _device->requiresRaytracingEmulation();
}

void* TarnSorrelFamilyIndirectArgumentEncoder::constantDataAtIndex(uint64_t index) const
{
    // The size of the constant is not known here, so only its first byte is checked. The caller
    // has to handle null and keep its own writes inside the buffer.
    return slotAtIndex(index, 1);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setBuffer_offset_atIndex(GantryKilnBuffer* buffer, uint64_t offset,
                                                                      uint64_t index)
{
    // A null buffer stores plain 0 and its offset is ignored. Otherwise address 0x10000 with
    // offset 0x40 is stored as 0x10040.
    writeSlot(index, buffer ? buffer->gpuAddress() + offset : 0);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index)
{
    writeSlot(index, texture ? texture->resourceIndex() : 0);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index)
{
    writeSlot(index, sampler ? sampler->resourceIndex() : 0);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setRenderPipelineState_atIndex(TarnSorrelFamilyRenderPipeline* pipeline,
                                                                            uint64_t index)
{
    // Only the low 32 bits of the index are kept, so the upper half of the slot becomes zero.
    writeSlot(index, pipeline ? static_cast<uint32_t>(pipeline->resourceIndex()) : 0);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setComputePipelineState_atIndex(TarnSorrelFamilyComputePipeline* pipeline,
                                                                             uint64_t index)
{
    writeSlot(index, pipeline ? static_cast<uint32_t>(pipeline->resourceIndex()) : 0);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setIndirectCommandBuffer_atIndex(TarnSorrelFamilyIndirectCommandBuffer* buffer,
                                                                              uint64_t index)
{
    if (!buffer) return writeSlot(index, 0);
    // A command buffer of any other type leaves the slot as it was, unlike null, which overwrites
    // it with 0.
    if (buffer->_type != TarnSorrelFamilyIndirectCommandBuffer::kTypeCompute &&
        buffer->_type != TarnSorrelFamilyIndirectCommandBuffer::kTypeRender)
        return;
    writeSlot(index, buffer->resourceIndex());
}

void TarnSorrelFamilyIndirectArgumentEncoder::setFunctionTable_atIndex(TarnSorrelFamilyVisibleFunctionTable* table,
                                                                      uint64_t index)
{
    writeSlot(index, table ? table->resourceIndex() : 0);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table,
                                                                                   uint64_t index)
{
    // Buffer indices go through the same layout lookup as other indices, so this stores the same
    // value as setFunctionTable_atIndex.
    writeSlot(index, table ? table->resourceIndex() : 0);
}

void TarnSorrelFamilyIndirectArgumentEncoder::setIntersectionFunctionTable_atBufferIndex(
    GantryKilnIntersectionFunctionTable* table, uint64_t index)
{
    // Under emulation the base class handles the call, null tables included, so the rules below
    // hold only for hardware ray tracing.
    if (emulatesRaytracing()) return GantryKilnIndirectArgumentEncoder::setIntersectionFunctionTable_atBufferIndex(table, index);
    if (!table) return writeSlot(index, 0);
    if (auto* t = dynamic_cast<TarnSorrelFamilyUserIntersectionFunctionTable*>(table)) writeSlot(index, t->resourceIndex());
}

void TarnSorrelFamilyIndirectArgumentEncoder::setAccelerationStructure_atIndex(GantryKilnAccelerationStructure* structure,
                                                                              uint64_t index)
{
    // Tested before the emulation check, so a null structure clears the slot in both modes.
    if (!structure) return writeSlot(index, 0);
    if (emulatesRaytracing()) {
        // Emulation stores the structure's index in the BVH heap, whereas hardware mode stores a
        // hardware identifier. A structure of the wrong class for the current mode fails the cast
        // and leaves the slot unchanged.
        if (auto* sw = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructureSW*>(structure))
            writeSlot(index, sw->impl().bvhHeapAllocation.index());
        return;
    }
    if (auto* hw = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(structure))
        writeSlot(index, hw->hardwareBVHIdentifier());
}

void TarnSorrelFamilyIndirectArgumentEncoder::setDepthStencilState_atIndex(TarnSorrelFamilyDepthStencilState* state,
                                                                          uint64_t index)
{
    // The identifier is the packed slot word: the front and back stencil words with the stencil-enable,
    // depth-write and depth-compare bits of the first two words in their top bits.
    writeSlot(index, state ? state->uniqueIdentifier() : 0);
}

namespace {

// Calls set(element i, index location + i) for each element of a range whose indices stay representable.
template <class T, class Set>
void forRange(T* const* objects, KLNRange range, Set set)
{
    if (!objects || range.length == 0 || range.location > UINT32_MAX) return;
    // Widening before the addition gives 2^32 instead of a wrapped 0. With location 4294967290 and
    // length 10, only 6 elements are visited, the last at index 4294967295.
    const uint64_t n = std::min<uint64_t>(range.length, uint64_t{UINT32_MAX} + 1 - range.location);
    for (uint64_t i = 0; i < n; ++i) set(objects[i], range.location + i, i);
}

}  // namespace

void TarnSorrelFamilyIndirectArgumentEncoder::setBuffers_offsets_withRange(GantryKilnBuffer* const* buffers,
                                                                          const uint64_t* offsets, KLNRange range)
{
    forRange(buffers, range, [&](GantryKilnBuffer* b, uint64_t index, uint64_t i) {
        // Offsets are picked by position in the array and not by slot: with location 3, offsets[0]
        // belongs to index 3. A null offsets array means offset 0 for each buffer.
        setBuffer_offset_atIndex(b, offsets ? offsets[i] : 0, index);
    });
}

// Each generated setter applies the single setter's rules to every element, so a null entry clears
// its own slot and a skipped one does not stop the rest.
#define TARN_RANGE_SETTER(Name, Type, Single)                                                             \
    void TarnSorrelFamilyIndirectArgumentEncoder::Name(Type* const* objects, KLNRange range)             \
    {                                                                                                     \
        forRange(objects, range, [&](Type* o, uint64_t index, uint64_t) { Single(o, index); });         \
    }

TARN_RANGE_SETTER(setTextures_withRange, TarnSorrelFamilyTexture, setTexture_atIndex)
TARN_RANGE_SETTER(setSamplerStates_withRange, TarnSorrelFamilySampler, setSamplerState_atIndex)
TARN_RANGE_SETTER(setRenderPipelineStates_withRange, TarnSorrelFamilyRenderPipeline, setRenderPipelineState_atIndex)
TARN_RANGE_SETTER(setComputePipelineStates_withRange, TarnSorrelFamilyComputePipeline, setComputePipelineState_atIndex)
TARN_RANGE_SETTER(setIndirectCommandBuffers_withRange, TarnSorrelFamilyIndirectCommandBuffer,
                  setIndirectCommandBuffer_atIndex)
TARN_RANGE_SETTER(setFunctionTables_withRange, TarnSorrelFamilyVisibleFunctionTable, setFunctionTable_atIndex)
TARN_RANGE_SETTER(setVisibleFunctionTables_withBufferRange, TarnSorrelFamilyVisibleFunctionTable,
                  setVisibleFunctionTable_atBufferIndex)
TARN_RANGE_SETTER(setDepthStencilStates_withRange, TarnSorrelFamilyDepthStencilState, setDepthStencilState_atIndex)
#undef TARN_RANGE_SETTER

void TarnSorrelFamilyIndirectArgumentEncoder::setIntersectionFunctionTables_withBufferRange(
    GantryKilnIntersectionFunctionTable* const* tables, KLNRange range)
{
    // Decided once for the whole range, so the base class receives the original array in one call
    // instead of one table at a time.
    if (emulatesRaytracing())
        return GantryKilnIndirectArgumentEncoder::setIntersectionFunctionTables_withBufferRange(tables, range);
    forRange(tables, range, [&](GantryKilnIntersectionFunctionTable* t, uint64_t index, uint64_t) {
        setIntersectionFunctionTable_atBufferIndex(t, index);
    });
}
