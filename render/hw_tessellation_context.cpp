// The tessellation context: factor buffer and scale, the bound pipeline's settings, and the patch draws'
// slots and records (see hw_tessellation_context.h).
#include "render/hw_tessellation_context.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/resource.h"
#include "programs/variants/user_program_variants.h"
#include "render/render_context.h"
#include "render/render_pipeline_binding.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

// The patch draws write these three slots themselves in prepareDraw, and only when the vertex
// program's used-buffer mask names at least one of them. The first two hold addresses of values;
// for direct draws the third holds the base instance itself.
constexpr uint32_t kSlotPatchStartAddress = 44, kSlotBaseInstanceAddress = 45, kSlotBaseInstance = 46;
// Offsets of the patch start and the base instance in the indirect arguments.
constexpr uint64_t kIndirectPatchStart = 8, kIndirectBaseInstance = 12;
// This mode lowers the maximum-factor code by one more in stateRecord.
constexpr uint32_t kPartitionFractionalOdd = 2;
constexpr uint32_t kPatchTypeQuad = 1;

uint64_t gpuBase(const TarnBuffer* buffer) { return buffer ? buffer->_res.gpuAddress : 0; }

}  // namespace

// Works on the bits of the magnitude and adds the sign back at each return, so both signs round
// alike. NaN and infinity go first, then overflow, then subnormal results; what is left has an
// exponent that fits the half format.
uint16_t halfFromFloat(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    const uint32_t exponent = (bits >> 23) & 0xFF;
    const uint32_t mantissa = bits & 0x7FFFFF;
    // Any NaN becomes 0x7E00 plus its sign; the payload is dropped.
    if (exponent == 0xFF) return static_cast<uint16_t>(sign | (mantissa ? 0x7E00 : 0x7C00));
    const float magnitude = std::fabs(value);
    // 65520 lies halfway between 65504, the largest finite half, and 65536, so ties-to-even sends
    // it to infinity. Below it, the normal path cannot carry past the largest finite half.
    if (magnitude >= 65520.0f) return static_cast<uint16_t>(sign | 0x7C00);
    // The limit is 2^-14, the smallest normal half. Smaller values have float exponents below 113,
    // for which the subtraction of 112 further down would give zero or wrap. Zero comes through
    // here too and keeps its sign.
    if (magnitude < 6.103515625e-05f) {
        // Subnormal halves: units of 2^-24, rounded to nearest even (may round up to the smallest normal).
        const float units = magnitude * 16777216.0f;
        // nearbyint follows the current rounding mode, so ties go to even only under the default
        // one: 0.5 units gives 0 and 1.5 gives 2. 1023.5 units gives 1024, which is 0x0400, the
        // smallest normal.
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(units)));
    }
    // Normal: keep 10 mantissa bits, round to nearest even on the 13 dropped bits (a carry moves into
    // the exponent, which is what the format wants).
    uint32_t half = ((exponent - 112) << 10) | (mantissa >> 13);
    // 112 is the difference between the exponent biases, 127 and 15: 1.0f has exponent 127, which
    // gives 15 << 10 = 0x3C00.
    const uint32_t dropped = mantissa & 0x1FFF;
    // 0x1000 is exactly half of the last kept bit. 1 + 2^-11 is such a tie on an even value and
    // stays 0x3C00; 1 + 3 * 2^-11 is a tie on the odd 0x3C01 and becomes 0x3C02.
    if (dropped > 0x1000 || (dropped == 0x1000 && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
}

// Either pointer may be null; the fields it would have supplied then keep their zero defaults, so
// a missing vertex program counts as a triangle patch.
TessellationProgramInfo tessellationProgramInfo(const VertexProgramVariant* vertex, const RenderPipeline* pipeline)
{
    TessellationProgramInfo info;
    if (vertex) {
        info.patchType = static_cast<uint32_t>(vertex->postTessellationSecond) & 1;
        info.flag = vertex->postTessellationFlag ? 1 : 0;
    }
    if (pipeline) info.stepFunction = pipeline->tess_factor_step_function;
    return info;
}

template <class Policy>
HWTessellationContext<Policy>::HWTessellationContext(Context& c) : context(&c)
{
}

template <class Policy>
void HWTessellationContext<Policy>::bindVertexSlot(uint32_t slot, TarnBuffer* buffer, uint64_t offset)
{
    // The vertex stage's buffer rule: addresses plus offset, bases, resource, usage tracker (binding
    // type 0) and API list; the slot's argument and resource bits and dirty bits 0x40 and 0x80.
    context->vertexBindings.setVertexProgramBuffer(buffer, offset, slot, 0);
}

// The two lists are independent and either may be absent. The API resource list is not handled
// here; callers add to it themselves.
template <class Policy>
void HWTessellationContext<Policy>::enterResource(TarnBuffer* buffer, uint32_t usage)
{
    if (!buffer) return;
    if (context->resourceGroupUsage) context->resourceGroupUsage->setAndBindResource(buffer, usage);
    if (context->resourceList) GantryResourceListAddResource(context->resourceList, &buffer->_res, usage);
}

// Takes effect at the next patch draw: the address, length and stride go into each draw record, so
// a new offset or stride needs no change flag and no new state record.
template <class Policy>
void HWTessellationContext<Policy>::setTessellationFactorBuffer(TarnBuffer* buffer, uint64_t offset, uint32_t stride)
{
    const uint64_t address = buffer ? buffer->_res.gpuAddress + offset : 0;
    // Counts the whole buffer whatever the offset, rounded up: 10 bytes give (10 + 3) / 4 = 3
    // words.
    const uint32_t words = buffer ? static_cast<uint32_t>((buffer->_res.length() + 3) / 4) : 0;
    if (address == factorAddress && stride == instanceStride) return;
    factorAddress = address;
    factorWords = words;
    bindVertexSlot(kSlotTessellationFactors, buffer, offset);
    instanceStride = stride;
    // Only a different buffer object raises the flag, which makes prepareDraw enter it in the
    // kick's lists. Another offset in the same buffer just rebinds the slot.
    if (buffer != factorBuffer) {
        factorBuffer = buffer;
        if (buffer && context->apiResourceList) KLNResourceListAddResource(context->apiResourceList, buffer);
        changeFlags |= kChangedFactorBuffer;
    }
}

template <class Policy>
void HWTessellationContext<Policy>::setTessellationFactorScale(float scale)
{
    // Compared as values; a NaN never equals the stored scale, so it always counts as a change.
    if (scale == factorScale) return;
    // Flagged even while the pipeline has scaling disabled; the next draw then writes a state
    // record that still holds a scale of 1.0.
    factorScale = scale;
    changeFlags |= kChangedSettings;
}

// Copies what the draws need and raises flags only for real differences, so switching between
// pipelines with the same vertex variant and settings writes no new state record.
template <class Policy>
void HWTessellationContext<Policy>::setRenderPipelineState(const RenderPipeline* pipeline)
{
    // A null pipeline leaves the previous settings in force.
    if (!pipeline) return;
    if (pipeline->vertex_variant != vertexVariant) {
        vertexVariant = pipeline->vertex_variant;
        // The state record takes its patch type and flag from the vertex variant, so a new variant
        // needs a new record even when every other setting matches.
        changeFlags |= kChangedSettings | kChangedFactorBuffer | kChangedStepFunction;
    }
    const auto maximum = static_cast<uint32_t>(pipeline->max_tessellation_factor);
    if (pipeline->tess_partition_mode != partitionMode || pipeline->tess_winding != winding || maximum != maxFactor ||
        pipeline->tessellation_factor_scale_enabled != scaleEnabled ||
        pipeline->rasterization_enabled != rasterizationEnabled) {
        partitionMode = pipeline->tess_partition_mode;
        winding = pipeline->tess_winding;
        maxFactor = maximum;
        scaleEnabled = pipeline->tessellation_factor_scale_enabled;
        rasterizationEnabled = pipeline->rasterization_enabled;
        changeFlags |= kChangedSettings;
    }
    // Kept apart from the settings above by its own flag, though finishDraw writes the state
    // record for either flag.
    if (pipeline->tess_factor_step_function != stepFunction || pipeline->tess_factor_format != factorFormat) {
        stepFunction = pipeline->tess_factor_step_function;
        factorFormat = pipeline->tess_factor_format;
        changeFlags |= kChangedStepFunction;
    }
}

template <class Policy>
void HWTessellationContext<Policy>::setPatchIndexBuffer(TarnBuffer* buffer, uint64_t offset, TarnBuffer* factors)
{
    // Slot 39 is rewritten on every draw, so a draw without patch indices never sees those of an
    // earlier draw. The offset is ignored when the buffer is null.
    if (buffer) bindVertexSlot(kSlotPatchIndices, buffer, offset);
    else bindVertexSlot(kSlotPatchIndices, factors, 0);  // the factor buffer's base, or an empty slot
}

template <class Policy>
void HWTessellationContext<Policy>::bindAllResources()
{
    enterResource(factorBuffer, kUsageFactorBuffer);
    enterResource(lastIndirectBuffer, kUsageIndirectBuffer);
    // Remembering the kick lets prepareDraw tell whether the lists it would rely on belong to an
    // earlier one.
    residentKick = context->splitCount;
}

template <class Policy>
SysRecord<TessellationStateRecordLayout> HWTessellationContext<Policy>::stateRecord() const
{
    using L = TessellationStateRecordLayout;
    // The program's patch type and flag are looked up at this point; the step function written
    // below is the stored one, not the one in this result.
    const TessellationProgramInfo program =
        tessellationProgramInfo(static_cast<const VertexProgramVariant*>(vertexVariant), context->boundPipeline());
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    r.set(L::programFlag, program.flag & 1);
    // The masks cut each value to its field's width. They also turn the start values that match no
    // pipeline into 0: step function 4 & 3 and winding 2 & 1.
    r.set(L::stepFunction, stepFunction & 3);
    r.set(L::factorFormat, factorFormat & 1);
    r.set(L::patchType, program.patchType & 1);
    r.set(L::enable, 1);
    // The six-bit field stores the maximum less one: 64 becomes 63 and 16 becomes 15. With
    // fractional odd partitioning it is one lower again, so 64 becomes 62.
    const uint32_t code = maxFactor - 1 - (partitionMode == kPartitionFractionalOdd ? 1 : 0);
    r.set(L::maxFactorCode, code & 63);
    r.set(L::winding, winding & 1);
    r.set(L::partitionMode, partitionMode & 3);
    // With scaling disabled the record carries 1.0, stored as 0x3C00, and not the last scale set.
    r.set(L::factorScale, halfFromFloat(scaleEnabled ? factorScale : 1.0f));
    return r;
}

// Slots and driver values are written first because the state emission in the middle is handed the
// dirty bits they set. Resource entries come after it, since the emission can begin a new kick. On
// false the caller must not append its draw; the change flags stay set, so the next draw still
// writes the state record.
template <class Policy>
bool HWTessellationContext<Policy>::prepareDraw(bool indirect, uint32_t baseInstance, TarnBuffer* controlPoints,
                                                uint64_t controlPointsOffset, TarnBuffer* patchIndices,
                                                uint64_t patchIndicesOffset, TarnBuffer* indirectBuffer,
                                                uint64_t indirectOffset)
{
    Context& c = *context;
    bindVertexSlot(kSlotControlPointIndices, controlPoints, controlPointsOffset);
    setPatchIndexBuffer(patchIndices, patchIndicesOffset, factorBuffer);

    // Patches per instance stride for the per-instance step functions: one patch's factors are 12 bytes
    // for quads and 8 for triangles, twice that with single-precision factors.
    const TessellationProgramInfo program =
        tessellationProgramInfo(static_cast<const VertexProgramVariant*>(vertexVariant), c.boundPipeline());
    // Quads with single-precision factors take 12 * 2 = 24 bytes per patch, triangles with half
    // precision 8. The result is never zero, so the division below is defined.
    const uint32_t patchFactorBytes = (program.patchType == kPatchTypeQuad ? 12u : 8u) * (factorFormat == 1 ? 2u : 1u);
    // Here the step function comes from the bound pipeline, not from the stored copy.
    const bool perInstance = program.stepFunction == 2 || program.stepFunction == 3;
    auto& values = c.vertexBindings.driverArguments->rest;
    const std::span<uint8_t> valueBytes(reinterpret_cast<uint8_t*>(values), VertexTessellationValuesLayout::kSize);
    static_assert(sizeof(values) >= VertexTessellationValuesLayout::kSize);
    // A stride of 96 bytes with 24-byte patches gives 4; a remainder is dropped. Step functions
    // that don't advance per instance get 0. The layout's other values are left untouched.
    sysRecordSet(valueBytes, VertexTessellationValuesLayout::patchesPerInstanceStride,
                 perInstance ? instanceStride / patchFactorBytes : 0);

    // The patch start and the base instance the vertex program reads.
    const auto* vertex = static_cast<const VertexProgramVariant*>(vertexVariant);
    // Without a vertex program the mask is empty and the whole block is skipped. The conditional
    // yields a temporary, which the reference keeps alive to the end of the function.
    const BufferMask128& used = vertex ? vertex->properties.usedBuffers : BufferMask128{};
    if (used.test(kSlotPatchStartAddress) || used.test(kSlotBaseInstanceAddress) || used.test(kSlotBaseInstance)) {
        RenderDirtyBits::StageBits& bits = c.dirtyBits.mark(RenderDirtyBits::kVertex);
        // All three slots are marked together, even if the program reads only one.
        for (uint32_t slot : {kSlotPatchStartAddress, kSlotBaseInstanceAddress, kSlotBaseInstance}) bits.bufferDirty.set(slot);
        c.dirtyBits.drawDirtyBits |= kDrawDirtyVertexArguments;
        VertexDriverArgumentTable& table = *c.vertexBindings.driverArguments;
        // Writes a slot directly, since these addresses need not belong to a TarnBuffer. The
        // address tables start at kFirstSlot, while boundBufferResources is indexed by the full
        // slot number.
        const auto setSlot = [&](uint32_t slot, uint64_t gpu, const GantryAllocationRecord* resource) {
            table.bufferGPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = gpu;
            table.bufferCPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = 0;
            c.vertexBindings.boundBufferResources[slot] = resource;
        };
        // Words in pool 3 with the pool's current buffer as their resource; false without room.
        const auto place = [&](const uint32_t* words, uint32_t count, uint64_t& gpu, const GantryAllocationRecord*& resource) {
            // The allocator returns the CPU pointer to write through and fills in the matching GPU
            // address.
            uint8_t* out = c.dataBufferAllocator.allocate(kPoolVertexInline, 4ull * count, 4, &gpu);
            if (!out) return false;
            std::memcpy(out, words, 4ull * count);
            // Looked up after the allocation, so that it names the buffer the words were placed
            // in.
            const GantryDataBufferPoolBuffer& current =
                c.dataBufferAllocator.storage()->poolBuffers[c.dataBufferAllocator.remapDBClass(kPoolVertexInline)];
            resource = current.resource ? &current.resource->_res : nullptr;
            return true;
        };
        uint64_t gpu = 0;
        const GantryAllocationRecord* resource = nullptr;
        if (!indirect) {
            // The slot's address field carries the number itself here, not an address.
            table.bufferGPUAddress[kSlotBaseInstance - VertexDriverArgumentTable::kFirstSlot] = baseInstance;
            // One allocation serves both address slots: for base instance 7 the words are {0, 7},
            // with the patch start slot at the first and the base instance slot 4 bytes on.
            const uint32_t words[2] = {0, baseInstance};
            if (!place(words, 2, gpu, resource)) {
                c.voidKick("the patch draw parameters do not fit into their data buffer");
                return false;
            }
            setSlot(kSlotPatchStartAddress, gpu, resource);
            setSlot(kSlotBaseInstanceAddress, gpu + 4, resource);
        } else {
            const uint64_t j = gpuBase(indirectBuffer) + static_cast<uint32_t>(indirectOffset);
            const GantryAllocationRecord* arguments = &indirectBuffer->_res;
            // The program reads the value from the argument buffer itself, because its contents
            // need not be known while encoding.
            setSlot(kSlotBaseInstanceAddress, j + kIndirectBaseInstance, arguments);
            // When the draw start is not passed on, the program gets the address of a zero word
            // instead of the real patch start.
            if (c.passDrawStart) {
                setSlot(kSlotPatchStartAddress, j + kIndirectPatchStart, arguments);
            } else {
                const uint32_t zero = 0;
                if (!place(&zero, 1, gpu, resource)) {
                    c.voidKick("the patch draw parameters do not fit into their data buffer");
                    return false;
                }
                setSlot(kSlotPatchStartAddress, gpu, resource);
            }
        }
    }

    // Triangles, then everything dirty. The emission may split the pass: a new kick gets the
    // tessellation buffers again.
    // A kick begun since the buffers were entered (a split between draws) needs them too.
    if (c.splitCount != residentKick) bindAllResources();
    // Sampled after the check above, so the comparison after the emission detects only a split
    // that the emission caused.
    const uint32_t kick = c.splitCount;
    c.rasterState.encodeISPPrimitiveType(3);
    const auto* v = static_cast<const HAL300::VertexProgramVariant*>(vertex);
    const auto* f = static_cast<const HAL300::FragmentProgramVariant*>(c.boundPipeline() ? c.boundPipeline()->fragment_variant : nullptr);
    // The policy decides where the user arguments come from: the two stages' bindings, or argument
    // table cores 0 for vertex and 1 for fragment. Being resolved at compile time, the branch not
    // taken is never instantiated.
    if constexpr (Policy::kClassic)
        c.encodeAndEmitRenderState(v, f, c.vertexBindings.userArguments, c.fragmentBindings.userArguments, c.dirtyBits, false);
    else
        c.encodeAndEmitRenderState(v, f, c.argumentTableCores[0], c.argumentTableCores[1], c.dirtyBits, false);
    // Tessellation decides the number of triangles on the GPU, so no exact count can be kept here.
    c.primitiveCountExact = false;
    if (c.splitCount != kick) bindAllResources();

    // Covers a buffer or vertex variant set since the last finished draw, when the kick has not
    // changed and bindAllResources has not run.
    if ((changeFlags & kChangedFactorBuffer) && factorBuffer) enterResource(factorBuffer, kUsageFactorBuffer);
    // Repeated draws from one argument buffer enter it once; on a new kick bindAllResources enters
    // it again through lastIndirectBuffer.
    if (indirect && indirectBuffer != lastIndirectBuffer) {
        enterResource(indirectBuffer, kUsageIndirectBuffer);
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, indirectBuffer);
        lastIndirectBuffer = indirectBuffer;
    }
    return true;
}

template <class Policy>
void HWTessellationContext<Policy>::finishDraw(const uint8_t* draw, uint32_t drawBytes)
{
    Context& c = *context;
    const bool withState = (changeFlags & (kChangedSettings | kChangedStepFunction)) != 0;
    // A direct draw thus takes 12 + 36 = 48 bytes with the state and 36 without; an indirect one
    // takes 40 or 28.
    const uint32_t stateBytes = withState ? TessellationStateRecordLayout::kSize : 0;
    // Both records in one piece of the stream: never the state without its draw.
    uint8_t* out = c.dataBufferAllocator.allocate(kPoolVDM, stateBytes + drawBytes, 4);
    // Returning early keeps the change flags and leaves the draw uncounted.
    if (!out) {
        c.voidKick("the patch draw does not fit into the control stream");
        return;
    }
    if (withState) std::memcpy(out, stateRecord().bytes, stateBytes);
    // The state comes first in the stream so that it applies to this draw; without it the draw
    // starts at the beginning of the piece.
    std::memcpy(out + stateBytes, draw, drawBytes);
    ++c.drawRecordCount;
    c.passHasDraws = true;
    // Cleared only once the records are written, so a failed draw loses no pending change.
    changeFlags = 0;
}

template <class Policy>
void HWTessellationContext<Policy>::drawPatches(uint32_t, uint32_t patchStart, uint32_t patchCount, TarnBuffer* patchIndices,
                                                uint64_t patchIndicesOffset, TarnBuffer* controlPoints,
                                                uint64_t controlPointsOffset, uint32_t instanceCount, uint32_t baseInstance)
{
    if (!prepareDraw(false, baseInstance, controlPoints, controlPointsOffset, patchIndices, patchIndicesOffset, nullptr, 0))
        return;
    using L = PatchDrawDirectLayout;
    SysRecord<L> r;
    r.set(L::code, L::kCode);
    // The address is split over three fields: 0x123456789ABC gives high 0x34, low 0x56789ABC and,
    // below, top 0x12.
    r.set(L::factorAddressHigh, (factorAddress >> 32) & 0xFF);
    r.set(L::factorAddressLow, factorAddress & 0xFFFFFFFFu);
    r.set(L::patchCount, patchCount);
    r.set(L::instanceCount, instanceCount);
    r.set(L::patchStart, patchStart);
    r.set(L::baseInstance, baseInstance);
    // Counted in 32-bit words: 96 bytes become 24. The low two bits are lost, and 19 bits hold
    // strides below 2 MiB.
    r.set(L::instanceStrideWords, (instanceStride >> 2) & 0x7FFFF);
    // Stored less one: a 64-byte buffer has 16 words and is written as 15.
    r.set(L::factorWordsMinus1, static_cast<uint32_t>(factorWords - 1));
    r.set(L::factorAddressTop, (factorAddress >> 40) & 0xFF);
    finishDraw(r.bytes, L::kSize);
}

template <class Policy>
void HWTessellationContext<Policy>::drawPatches(uint32_t, TarnBuffer* patchIndices, uint64_t patchIndicesOffset,
                                                TarnBuffer* controlPoints, uint64_t controlPointsOffset,
                                                TarnBuffer* indirectBuffer, uint64_t indirectOffset)
{
    // Has to precede prepareDraw, which may take the address of the buffer's resource record
    // without a check.
    if (!indirectBuffer) return;
    // The base instance of 0 is a placeholder; the indirect path takes it from the arguments.
    if (!prepareDraw(true, 0, controlPoints, controlPointsOffset, patchIndices, patchIndicesOffset, indirectBuffer,
                     indirectOffset))
        return;
    const uint64_t arguments = indirectBuffer->_res.gpuAddress + indirectOffset;
    using L = PatchDrawIndirectLayout;
    SysRecord<L> r;
    r.set(L::code, L::kCode);
    r.set(L::factorAddressHigh, (factorAddress >> 32) & 0xFF);
    r.set(L::factorAddressLow, factorAddress & 0xFFFFFFFFu);
    r.set(L::indirectAddressHigh, (arguments >> 32) & 0xFFFF);
    // The field begins at bit 2 of its word, so the shift puts the address bits back in place:
    // 0x1234567C is passed as 0x048D159F and stored as 0x1234567C again.
    r.set(L::indirectAddressLow, (arguments & 0xFFFFFFFFu) >> 2);
    r.set(L::instanceStrideWords, (instanceStride >> 2) & 0x7FFFF);
    r.set(L::factorWordsMinus1, static_cast<uint32_t>(factorWords - 1));
    r.set(L::factorAddressTop, (factorAddress >> 40) & 0xFF);
    finishDraw(r.bytes, L::kSize);
}

// The member definitions are visible only in this source file and the header declares these
// instantiations extern, so another policy needs a line in both places.
template class HWTessellationContext<CommandEncoding>;
template class HWTessellationContext<CommandEncodingNext>;

}  // namespace Tarn
