/*
 * Creates the GPU memory of an indirect command buffer and hands out handles to the commands in
 * it. The initialiser computes a compute or a render layout, allocates memory of that length,
 * copies the resulting addresses into its own resource record, writes the starting contents and
 * takes a table slot last. The addresses stored in the memory derive from that record, so this
 * order has to hold. Handles point into a writer record they do not own and therefore also receive
 * the object that does. A range reset puts no-ops or cleared bindings back into the chosen
 * commands and leaves their neighbours alone.
 */
#include "indirect/tarna_indirect_command_buffer.h"

#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "indirect/icb_render_records.h"
#include "indirect/indirect_execution_state_load.h"
#include "indirect/tarna_indirect_compute_command.h"
#include "indirect/tarna_indirect_render_command.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/failure.h"
#include "platform/system/record_word32.h"

namespace {

using Tarn::IcbSection;
using Tarn::IndirectExecutionCommonGen4;

// Rounds up to whole pages: one byte past a page boundary costs a further full page, an exact
// multiple stays as it is and 0 stays 0.
uint64_t roundToPage(uint64_t length) { return (length + kGantryVMPageSize - 1) / kGantryVMPageSize * kGantryVMPageSize; }

// Does nothing when the device, its implementation or its telemetry object is absent. The
// initialiser depends on that, because it calls this before it has checked the device.
void setTelemetry(TarnSorrelFamilyDevice* device, uint64_t bits)
{
    if (Tarn::TarnATelemetry* t = device && device->_impl ? device->_impl->_telemetry.get() : nullptr) t->set(1, bits);
}

// Copying the bytes, instead of storing through a cast pointer, asks no particular alignment of
// the destination.
void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

// An address of a section of command i, or 0 when the section is absent or empty.
uint64_t addressOf(uint64_t gpu, const IcbSection& s, uint32_t i)
{
    // An absent section has to give 0; adding its offset to the base would produce an address that
    // looks like a real table.
    return s.present() && s.stride ? gpu + s.at(i) : 0;
}

}  // namespace

TarnSorrelFamilyIndirectCommandBuffer::~TarnSorrelFamilyIndirectCommandBuffer() = default;

GantryKilnIndirectCommandBuffer* TarnSorrelFamilyIndirectCommandBuffer::initWithBuffer_descriptor_maxCommandCount(
    GantryKilnBuffer*, const KLNIndirectCommandBufferDescriptor&, uint64_t)
{
    KLNReportFailure("-[TarnSorrelFamilyIndirectCommandBuffer initWithBuffer:descriptor:maxCommandCount:]", __LINE__,
                     "Deprecated method");
    return nullptr;
}

// Runs as one chain on `ok`: a failed step skips those that depend on it and leads to the single
// release at the bottom, where the members let go of whatever was made so far.
TarnSorrelFamilyIndirectCommandBuffer* TarnSorrelFamilyIndirectCommandBuffer::initWithDevice_descriptor_count_options_isSuballocDisabled(
    TarnSorrelFamilyDevice* device, const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t count, uint64_t options,
    bool)
{
    const uint64_t types = descriptor.commandTypes;
    // Both start out empty because later code tells the two kinds apart by which of these pointers
    // is set.
    _computeImpl.reset();
    _renderImpl.reset();
    setTelemetry(device, Tarn::kIcbUsageIndirectCommandBuffer);
    uint64_t length = 0;
    bool biased = false;
    // The layouts count commands in 32 bits, so a larger count is refused before it could be
    // narrowed.
    bool ok = device && device->_impl && count <= UINT32_MAX;
    if (ok && Tarn::icbIsCompute(types)) {
        _type = kTypeCompute;
        _computeImpl = std::make_unique<Tarn::IndirectComputeCommandBufferGen4>();
        ok = _computeImpl->computeLayout(descriptor, count, options);
        length = _computeImpl->bufferLength;
        biased = _computeImpl->biasedAddress;
    } else if (ok) {
        _type = kTypeRender;
        _renderImpl = std::make_unique<Tarn::IndirectCommandBufferGen4>();
        if (Tarn::icbNotInheritedMask(descriptor)) setTelemetry(device, Tarn::kIcbUsageExtendedInheritance);
        ok = _renderImpl->computeLayout(descriptor, count, options);
        length = _renderImpl->bufferLength;
        biased = _renderImpl->biasedAddress;
    }
    // `ok` stands first, so the length of a failed layout never reaches the allocator.
    ok = ok && allocateMemory(device, length, options, biased);
    if (ok) {
        if (_computeImpl) _computeEncoder.reset(new Tarn::IndirectComputeCommandEncoderGen4{_buffer.get(), _computeImpl.get()});
        else {
            _renderEncoder = std::make_unique<Tarn::IndirectRenderCommandEncoderGen4_1>();
            // Both pairs name the same objects. Leaving the second one null would break users of
            // `buffer1` and `layout1`.
            _renderEncoder->buffer = _renderEncoder->buffer1 = _buffer.get();
            _renderEncoder->layout = _renderEncoder->layout1 = _renderImpl.get();
        }
        // The qualified name reaches the framework's initialiser directly. An unqualified call
        // would land in the override above, which reports a failure and returns nullptr.
        ok = GantryKilnIndirectCommandBuffer::initWithBuffer_descriptor_maxCommandCount(_buffer.get(), descriptor, count) != nullptr;
    }
    if (ok) {
        // The shader core's view of the memory, in the buffer's record and this object's.
        GantryAllocationRecord& b = _buffer->_res;
        // A biased layout is reached at the virtual address plus the bias. This value and the CPU
        // address after it must be settled before the memory is filled, since the fill steps read
        // both.
        b.gpuAddress = b.gpuVirtualAddress + (biased ? Tarn::kIcbAddressBias : 0);
        b.cpuAddress = b.cpuVirtualAddress;
        _res.parent = nullptr;
        _res.gpuAddress = b.gpuAddress;
        _res.cpuAddress = b.cpuAddress;
        // Replaces the length bits only; the other bits of this object's word keep what they held.
        _res.lengthWord = (_res.lengthWord & ~kGantryLengthMask) | (_buffer->length() & kGantryLengthMask);
        _res.kernelHandle = b.kernelHandle;
        _res.allocationSize = b.allocationSize;
        _res.kernelId = b.kernelId;
        _res.reserved52 = b.reserved52;
        if (_computeImpl) initialiseComputeMemory();
        else initialiseRenderMemory();
        // The slot comes last because it publishes the GPU address in the device's table; by then
        // the memory behind that address holds its starting contents.
        ok = takeTableSlot(device, descriptor.resourceIndex);
    }
    if (!ok) {
        release();
        return nullptr;
    }
    return this;
}

// Needs the finished layout's length and bias choice. `_buffer` is set only on success, so a
// failure leaves nothing to undo here.
bool TarnSorrelFamilyIndirectCommandBuffer::allocateMemory(TarnSorrelFamilyDevice* device, uint64_t length,
                                                           uint64_t options, bool biased)
{
    const uint64_t rounded = roundToPage(length);
    GantryResourceArgs args;
    args.with(GantryResourceArgsFields::residency, Tarn::kIcbArgsResidency)
        .with(GantryResourceArgsFields::memoryType, Tarn::kIcbArgsMemoryType | (biased ? Tarn::kIcbArgsMemoryTypeBiased : 0))
        .with(GantryResourceArgsFields::allocationSize, rounded)
        .with(GantryResourceArgsFields::allocationFlags, biased ? Tarn::kIcbArgsAllocationFlagsBiased : 0);
    auto* buffer = static_cast<TarnSorrelFamilyBuffer*>(TarnSorrelFamilyBuffer::alloc()->initWithDevice_options_args_argsSize(
        device, options | Tarn::kIcbBufferOptions, &args, kGantryResourceArgsSize));
    if (!buffer) return false;
    // The initialiser handed over an owned reference, so it is adopted. Counting a second one
    // would keep the memory alive after this object is gone.
    _buffer = Ref<TarnSorrelFamilyBuffer>::adopt(buffer);
    _buffer->_res.setResourceKind(kGantryResourceKindBuffer);
    return true;
}

void TarnSorrelFamilyIndirectCommandBuffer::initialiseComputeMemory()
{
    const Tarn::IndirectComputeCommandBufferGen4& L = *_computeImpl;
    uint8_t* base = cpu();
    const uint64_t G = _res.gpuAddress;
    std::memcpy(base, L.header.bytes, Tarn::kIcbComputeHeaderSize);
    const IcbSection programs = L.section("programSlot"), buffers = L.section("kernelBufferTable"),
                     arguments = L.section("argumentBlock"), pipeline = L.section("pipelineBlock"),
                     strides = L.section("strideTable");
    // Slots are cleared whole, so bytes that a shorter program does not reach are 0. The size is
    // multiplied in 64 bits: a stride of 256 and 2^24 commands would come to 0 in 32.
    std::memset(base + programs.offset, 0, uint64_t{programs.stride} * L.commandCount);
    const auto speclm = Tarn::TarnQuillInstruction_SPECLM_0::templateRecord();
    // Inherited buffers or an inherited pipeline go in as address 0, and so does any section the
    // layout lacks. The programs get no continuation yet; the branch to the kernel's own program
    // is written when a command receives its pipeline.
    for (uint32_t i = 0; i < L.commandCount; ++i)
        IndirectExecutionCommonGen4::emitABIStateLoadProgram(
            0, base + programs.at(i), L.inheritBuffers ? 0 : addressOf(G, buffers, i), addressOf(G, arguments, i),
            L.inheritPipelineState ? 0 : addressOf(G, pipeline, i), 0, 0, addressOf(G, strides, i), &speclm,
            IndirectExecutionCommonGen4::kNoContinuation);
    // A later range reset goes through the same call, so a new command and a reset one agree in
    // the fields it covers.
    L.resetCommands(base, G, 0, L.commandCount);
}

// Works through the memory by kind of content, not by command: header, draw stream, state-load
// programs, render state, kept dynamic state and last the argument blocks' own addresses.
void TarnSorrelFamilyIndirectCommandBuffer::initialiseRenderMemory()
{
    const Tarn::IndirectCommandBufferGen4& L = *_renderImpl;
    uint8_t* base = cpu();
    const uint64_t G = _res.gpuAddress;
    const uint32_t n = L.commandCount, S = L.drawStride();
    const bool P = L.inheritPipelineState, IB = L.inheritBuffers;
    std::memcpy(base, L.header.bytes, Tarn::kIcbRenderHeaderSize);
    const uint32_t noop = Tarn::kIcbVdmNoop;
    // Draw records hold no-ops until they are encoded, so an unused command draws nothing. The end
    // word follows the last record: 4 commands with a stride of 64 put it 256 bytes past the
    // header.
    Tarn::icbFill(base + Tarn::kIcbRenderHeaderSize, uint64_t{n} * S, 4, reinterpret_cast<const uint8_t*>(&noop));
    put32(base + Tarn::kIcbRenderHeaderSize + uint64_t{n} * S, Tarn::kIcbVdmEnd);

    struct Stage {
        const char *program, *table, *argument, *pipeline;
    };
    // The order counts, because the loop below picks by index: entry 0 alone gets the attribute
    // strides, and entry 1 alone the threadgroup offsets and the local-memory instruction.
    const Stage stages[] = {{"vertexProgram", "vertexBufferTable", "vertexArgument", "vertexPipeline"},
                            {"objectProgram", "objectBufferTable", "objectArgument", "objectPipeline"},
                            {"meshProgram", "meshBufferTable", "meshArgument", "meshPipeline"},
                            {"fragmentProgram", "fragmentBufferTable", "fragmentArgument", "fragmentPipeline"}};
    const IcbSection strides = L.section("strideTable"), tgOffsets = L.section("threadgroupOffsets");
    const auto speclm = Tarn::TarnQuillInstruction_SPECLM_0::templateRecord();
    for (unsigned k = 0; k < 4; ++k) {
        const IcbSection program = L.section(stages[k].program), table = L.section(stages[k].table),
                         argument = L.section(stages[k].argument), pipeline = L.section(stages[k].pipeline);
        // A stage without a program section is passed over before its offset could be used.
        if (!program.present()) continue;
        std::memset(base + program.offset, 0, uint64_t{program.stride} * n);
        const bool object = k == 1;
        // With an inherited pipeline the first argument is 1 and the pipeline address 0. The
        // argument block's address is passed whether or not anything is inherited.
        for (uint32_t i = 0; i < n; ++i)
            IndirectExecutionCommonGen4::emitABIStateLoadProgram(
                P ? 1 : 0, base + program.at(i), IB ? 0 : addressOf(G, table, i), addressOf(G, argument, i),
                P ? 0 : addressOf(G, pipeline, i), 0, object ? addressOf(G, tgOffsets, i) : 0,
                k == 0 ? addressOf(G, strides, i) : 0, object ? &speclm : nullptr,
                IndirectExecutionCommonGen4::kNoContinuation);
    }

    // A command with a pipeline of its own starts with the render state block's header of the pipeline's
    // groups, an all-ones common control word and both faces without depth writes, always passing.
    using Header = DockyardPPPStateHeaderLayout;
    using Common = DockyardPPPStateFrgCommonCtlLayout;
    using State = Tarn::IcbRenderStateLayout;
    constexpr uint32_t kHeaderBase = sysWord32Mask({Header::PsoNpsoCtrl});
    static_assert(kHeaderBase == 2);
    if (!P) {
        for (uint32_t i = 0; i < n; ++i) {
            const Tarn::IcbCommandBytes state = Tarn::icbCommandBytes(base, L.sections.renderState, i);
            state.set(State::header, kHeaderBase);
            state.set(State::isp, 0xFFFFFFFFu);
            state.set(State::front, kDockyardPPPDefaultFaceCtl);
            state.set(State::back, kDockyardPPPDefaultFaceCtl);
        }
    }
    const uint16_t mask = L.notInheritedMask;
    if (mask) {
        namespace K = Tarn::IcbDynamicStateFields;
        // True when at least one of the given states is kept, so an OR of several flags asks for
        // any of them.
        const auto m = [&](uint16_t state) { return (mask & state) != 0; };
        // The token's header announces the groups of the states the commands keep: the stencil pair, the
        // depth bias and bounds address pairs, the scissor address pair and region clip for scissors or
        // viewports, the viewports and their count, and with an inherited pipeline the raster word for a
        // kept clip mode, cull mode or winding.
        const bool clip = m(Tarn::kIcbStateScissorRects) || m(Tarn::kIcbStateViewports);
        uint32_t flags = kHeaderBase;
        flags = sysWord32With(flags, Header::PresFrgFaceStencil, m(Tarn::kIcbStateDepthStencil));
        flags = sysWord32With(flags, Header::PresFrgDbiasAddr, m(Tarn::kIcbStateDepthBias));
        flags = sysWord32With(flags, Header::PresFrgScissorsAddr, clip);
        flags = sysWord32With(flags, Header::PresFrgDboundsAddr, m(Tarn::kIcbStateDepthTestBounds));
        flags = sysWord32With(flags, Header::PresRegionClip, clip);
        flags = sysWord32With(flags, Header::PresViewport, m(Tarn::kIcbStateViewports));
        // The field holds the count less one: a maximum of 1 viewport is written as 0, a maximum
        // of 16 as 15.
        flags = sysWord32With(flags, Header::ViewportCount, uint32_t(L.maxViewportCount - 1));
        flags = sysWord32With(flags, Header::PresPppctrl,
                              P && m(Tarn::kIcbStateDepthClipMode | Tarn::kIcbStateCullMode | Tarn::kIcbStateFrontFacingWinding));
        const IcbSection bias = L.section("depthBias"), bounds = L.section("depthBounds");
        const auto record = L.inheritanceRecord();
        for (uint32_t i = 0; i < n; ++i) {
            const Tarn::IcbCommandBytes k = Tarn::icbCommandBytes(base, L.sections.dynamicState, i);
            if (!k.present()) break;
            // The shared record goes in first; copied later, it could overwrite the fields set
            // below, which differ by command.
            std::memcpy(k.at, record.data(), record.size());
            k.set(K::flags, flags);
            // Clears the 48 bytes that begin with the common control word, so whatever the steps
            // below leave unset there is 0.
            std::memset(k.at + K::isp.byteOffset, 0, 48);
            uint32_t common = 0;
            // Depth bias values start at 0, the depth bounds at the whole range (0.0, 1.0); each enabled
            // in the common control word, its values' address in the token.
            if (m(Tarn::kIcbStateDepthBias)) {
                std::memset(base + bias.at(i), 0, 12);
                common = sysWord32With(common, Common::Dbenable, 1);
                K::setAddress(k, K::kDepthBiasAddress, G + bias.at(i));
            }
            if (m(Tarn::kIcbStateDepthTestBounds)) {
                const float range[2] = {0.0f, 1.0f};
                std::memcpy(base + bounds.at(i), range, sizeof range);
                common = sysWord32With(common, Common::Dboenable, 1);
                K::setAddress(k, K::kDepthBoundsAddress, G + bounds.at(i));
            }
            // Written after both optional enable bits are gathered. With neither state kept the
            // word is 0.
            k.set(K::isp, common);
        }
    }
    for (const Stage& s : stages) {
        const IcbSection argument = L.section(s.argument);
        if (!argument.present()) continue;
        // The block's own GPU address goes to byte 56, the eighth 8-byte entry, and so differs
        // from command to command.
        for (uint32_t i = 0; i < n; ++i) put64(base + argument.at(i) + 56, G + argument.at(i));
    }
}

// Reserves one entry of the device's table and stores the memory's GPU address in it. Index 0
// means that the pool chooses, so entry 0 cannot be requested by number.
bool TarnSorrelFamilyIndirectCommandBuffer::takeTableSlot(TarnSorrelFamilyDevice* device, uint32_t requestedIndex)
{
    Tarn::MempoolCore* pool = device->_impl->_indirectCommandBufferPool.get();
    if (!pool) return false;
    Tarn::MempoolCore::RangeAllocation slot = requestedIndex
                                                  ? Tarn::MempoolCore::RangeAllocation::fixedCovering(*pool, requestedIndex, 1)
                                                  : Tarn::MempoolCore::RangeAllocation(*pool, 1, 0);
    if (!slot) return false;
    const uint64_t G = _res.gpuAddress;
    // The slot moves to the layout record only once the address is in place. If the write fails,
    // `slot` is still local and ends with this call.
    if (!pool->writeSlot(0, slot.index(), &G, sizeof G)) return false;
    (_computeImpl ? _computeImpl->slot : _renderImpl->slot) = std::move(slot);
    return true;
}

// `_type` starts as neither kind, so an object that was never initialised answers 0.
uint32_t TarnSorrelFamilyIndirectCommandBuffer::resourceIndex() const
{
    if (_type == kTypeCompute && _computeImpl) return _computeImpl->slot.index();
    if (_type == kTypeRender && _renderImpl) return _renderImpl->slot.index();
    return 0;
}

bool TarnSorrelFamilyIndirectCommandBuffer::resetWithRange(uint64_t location, uint64_t length)
{
    const uint64_t n = _computeImpl ? _computeImpl->commandCount : _renderImpl ? _renderImpl->commandCount : 0;
    // Subtracting avoids a wrapping sum. With 10 commands, location 4 and length 2^64 - 1 would
    // add up to 3 and pass; here the length is compared with 6 and refused. An empty range at
    // location 10 is accepted.
    if (!_buffer || location > n || length > n - location) {
        KLNReportFailure("-[TarnSorrelFamilyIndirectCommandBuffer resetWithRange:]", __LINE__,
                         "%llu commands from %llu lie outside the %llu commands", (unsigned long long)length,
                         (unsigned long long)location, (unsigned long long)n);
        return false;
    }
    const uint32_t first = static_cast<uint32_t>(location), count = static_cast<uint32_t>(length);
    if (_computeImpl) {
        _computeImpl->resetCommands(cpu(), _res.gpuAddress, first, count);
        return true;
    }
    const Tarn::IndirectCommandBufferGen4& L = *_renderImpl;
    uint8_t* base = cpu();
    const uint32_t noop = Tarn::kIcbVdmNoop;
    const IcbSection records = L.section("drawRecord");
    // Turns the range's draw records back into the no-ops they held at creation.
    Tarn::icbFill(base + records.at(first), uint64_t{count} * records.stride, 4, reinterpret_cast<const uint8_t*>(&noop));
    // Which sections exist depends on the layout, so an absent or zero-stride one is skipped.
    auto clear = [&](const IcbSection& s) {
        if (s.present() && s.stride) std::memset(base + s.at(first), 0, uint64_t{count} * s.stride);
    };
    // The bindings a command's own reset clears, for every command of the range.
    if (!L.inheritBuffers) {
        clear(L.sections.fragmentBufferTable);
        if (L.hasDraws) clear(L.sections.vertexBufferTable);
        if (L.hasMeshDraws) {
            clear(L.sections.objectBufferTable);
            clear(L.sections.meshBufferTable);
        }
        if (L.dynamicAttributeStrides) clear(L.sections.strideTable);
    }
    // Stands outside the condition above: identifiers are cleared whether or not buffers are
    // inherited.
    clear(L.sections.identifier);
    return true;
}

Ref<TarnSorrelFamilyIndirectComputeCommand> TarnSorrelFamilyIndirectCommandBuffer::indirectComputeCommandAtIndex(uint64_t index)
{
    // The encoder record exists only with its buffer and layout (made together in the initialiser).
    if (_type != kTypeCompute || !_computeEncoder || index >= _computeImpl->commandCount) return {};
    // The handle gets `this` as its owner because the writer record it points to belongs to this
    // object and would otherwise disappear with it.
    return Ref<TarnSorrelFamilyIndirectComputeCommand>::adopt(
        new TarnSorrelFamilyIndirectComputeCommand(_computeEncoder.get(), static_cast<uint32_t>(index), this));
}

Ref<TarnSorrelFamilyIndirectRenderCommand> TarnSorrelFamilyIndirectCommandBuffer::indirectRenderCommandAtIndex(uint64_t index)
{
    // The index is compared in 64 bits before it is narrowed; 2^32 would otherwise turn into
    // command 0.
    if (_type != kTypeRender || !_renderEncoder || index >= _renderImpl->commandCount) return {};
    return Ref<TarnSorrelFamilyIndirectRenderCommand>::adopt(
        new TarnSorrelFamilyIndirectRenderCommand(_renderEncoder.get(), static_cast<uint32_t>(index), this));
}

// ---- render-command encoder --------------------------------------------------------------------------

TarnSorrelFamilyIndirectRenderCommandEncoder* TarnSorrelFamilyIndirectRenderCommandEncoder::initWithBuffer(KLNObject* object)
{
    // The cast gives null for a null object and for one of another class, and both leave without a
    // report. Only an indirect command buffer without a render layout is reported.
    auto* icb = dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(object);
    if (icb && !icb->_renderImpl)
        KLNReportFailure("-[TarnSorrelFamilyIndirectRenderCommandEncoder initWithBuffer:]", __LINE__,
                         "the indirect command buffer holds compute commands");
    if (!icb || !icb->_renderImpl || !icb->_buffer) {
        release();
        return nullptr;
    }
    // Keeps the command buffer alive, and with it the memory and layout that the record below
    // merely borrows.
    _icb = Ref<TarnSorrelFamilyIndirectCommandBuffer>(icb);
    _impl = std::make_unique<Tarn::IndirectRenderCommandEncoderGen4_1>();
    _impl->buffer = _impl->buffer1 = icb->_buffer.get();
    _impl->layout = _impl->layout1 = icb->_renderImpl.get();
    return this;
}

Ref<TarnSorrelFamilyIndirectRenderCommand> TarnSorrelFamilyIndirectRenderCommandEncoder::objectAtIndexedSubscript(uint64_t index)
{
    if (!_impl || !_impl->layout1 || index >= _impl->layout1->commandCount) return {};
    // Ownership forms a chain: the handle keeps this encoder, the encoder keeps the command
    // buffer, and that keeps the memory.
    return Ref<TarnSorrelFamilyIndirectRenderCommand>::adopt(
        new TarnSorrelFamilyIndirectRenderCommand(_impl.get(), static_cast<uint32_t>(index), this));
}

Ref<TarnSorrelFamilyIndirectRenderCommand> TarnSorrelFamilyIndirectRenderCommandEncoder::objectAtIndexSubscript(uint64_t index)
{
    return objectAtIndexedSubscript(index);
}
