// Indirect command buffers executed in a render pass. An execution writes, at its own position in the
// pass's stream (pool 0), the state its commands need and a call into their words. The preparatory draws
// go to side streams: the patch-up draw of every execution to pool 1, the range-execution draw of a batch
// of indirect ranges to pool 2. The first execution after a vertex barrier (or the start of the pass)
// reserves a placeholder ahead of its call; the next vertex barrier or the end of the pass turns it into
// a link to the side streams, whose ends link back to the word after the placeholder.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "indirect/indirect_execution_state_load.h"
#include "indirect/tarna_argument_table.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "isa/control_stream_tokens.h"
#include "isa/esl_state_load_use.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/resource_list.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/state_load/vertex_program_variant_esl_state.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/stage_driver_argument_tables.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/render_context.h"
#include "render/render_icb_mesh.h"
#include "render/render_icb_records.h"
#include "render/render_pipeline_binding.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context.h"
#include "render/tarna_render_context_klnnext.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {

namespace {

constexpr uint32_t kPoolPatchUpStream = 1, kPoolRangeStream = 2, kPoolRangeRecords = 17, kPoolIndirectArguments = 10;
constexpr uint32_t kPoolExecutionRecords = kPoolVertexInline;
// Usage flags of the kick's resource list: the driver programs' code, the commands' backing memory, an
// application buffer the GPU reads.
constexpr uint32_t kUsageDriverProgram = 0x80, kUsageCommands = 0x244, kUsageRangeBuffer = 65;
// The dirty word the patch-up draw leaves, and what the call adds to it: the commands leave every
// state in an unknown form.
constexpr uint64_t kDirtyAfterPatchUpDraw = 0x005F700000000000ull;
constexpr uint64_t kDirtyAfterCall = 0x005F700000000003ull;
constexpr uint32_t kPrimitiveTypeTriangles = 3;
// Depth and stencil, read and write: the usage of commands that set their own depth-stencil state.
constexpr uint32_t kIcbDepthStencilAccessAll = 0xF;
// Classic inherited buffers: slots 0-34 (user slots and the driver table's four), listed as read.
constexpr uint32_t kIcbInheritedBufferSlots = 35, kUsageInheritedBuffer = 5;
// The driver slots a pass without a bound pipeline binds again after the commands.
constexpr uint32_t kIcbRebindSlotA = 59, kIcbRebindSlotB = 60;
// Argument snapshots and state-load program slots of the commands.
constexpr size_t kIcbSnapshotHeadBytes = 280, kIcbVertexSnapshotHeadAt = 72, kIcbFragmentSnapshotHeadAt = 80;
constexpr size_t kIcbAbiSlotNotInherited = 116, kIcbAbiSlotInherited = 156;
constexpr uint32_t kPoolStateLoadVertex = 5, kPoolStateLoadFragment = 6;
constexpr size_t kIcbConstantBlockBytes = 40, kIcbConstantWordOffsets[3] = {264, 272, 312}, kIcbFragmentConstantShift = 8;
constexpr size_t kIcbBufferBlockBytes = 280, kIcbUserBufferBytes = 248, kIcbStrideBlockBytes = 124;
// Room of the pass-stream words ahead of a call and of the call: at most fourteen state words, three
// state updates, the three-word tessellation record and the call word.
constexpr uint64_t kIcbPassStreamRoom = 14 * 4 + 3 * 8 + 3 * 4 + 8;
// Room a driver program draw takes in its stream, in the PPP pool and in its arguments' pool.
constexpr uint64_t kDriverDrawStreamBytes = 208, kDriverDrawPPPBytes = 636, kDriverDrawArgumentBytes = 520;
// The state loader's allocation flags of the two side streams, and the dirty word of a driver program's
// emission: the vertex program groups, bit 0 appending the program word after the vertex state record.
constexpr uint32_t kAllocateInPatchUpStream = 2, kAllocateInRangeStream = 4;
constexpr uint64_t kDriverProgramReEmitBits = 0xFE01;

// A driver program's fresh vertex driver table: all zero but one view of a single-view mask.
// Project choice: the table keeps no float default nor a cached table position of its own, so only
// the two view words are set.
void icbFreshDriverTable(VertexDriverArgumentTable& table)
{
    using V = VertexRasterValuesLayout;
    static_assert(sizeof(table.rest) >= V::kSize);
    const std::span<uint8_t> values(reinterpret_cast<uint8_t*>(table.rest), V::kSize);
    sysRecordSet(values, V::amplificationCount, 1);
    sysRecordSet(values, V::viewMask, 1);
}

[[noreturn]] void stopForPool(const char* what)
{
    // A pool that cannot provide the room it was asked for after growing leaves the execution without
    // room for its words: nothing sound can follow.
    std::fprintf(stderr, "indirect command buffer execution in a render pass: %s: a data-buffer pool cannot grow\n", what);
    std::abort();
}

[[noreturn]] void stopForDriverProgram()
{
    // The driver programs are made once per device with their state-load programs finished; one that
    // cannot be emitted leaves the commands unprepared.
    std::fprintf(stderr, "indirect command buffer execution in a render pass: a driver program cannot be emitted\n");
    std::abort();
}

// The driver program's own allocations (those its state-load state names, each once) for the kick.
void addDriverProgramAllocations(GantryResourceList* list, const RenderPipeline& program)
{
    const VertexProgramVariant* v = program.vertexVariant();
    if (!list || !v || !v->esl) return;
    v->esl->forEachUniqueResource([list](const auto* resource) {
        if (resource) GantryResourceListAddResource(list, &resource->_res, kUsageDriverProgram);
    });
}

const IndirectCommandBufferGen4* renderLayout(const TarnSorrelFamilyIndirectCommandBuffer* icb)
{
    if (!icb || icb->_type != TarnSorrelFamilyIndirectCommandBuffer::kTypeRender || !icb->_buffer) return nullptr;
    return icb->_renderImpl.get();
}

}  // namespace

// ---- API fronts -----------------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::executeCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t location,
                                                              uint64_t length)
{
    icbDrawCounterRange[0] = drawRecordCount;
    // Mend: a range past the buffer's commands would call into memory behind them; it encodes nothing,
    // like an empty range.
    const IndirectCommandBufferGen4* layout = renderLayout(icb);
    const uint64_t count = layout ? layout->commandCount : 0;
    if (length && location < count && length <= count - location) {
        const uint64_t last = location + length - 1;
        executeCommandsInBufferCommon(icb, IcbExecutionRange{1, (last << 32) | location});
    }
    icbDrawCounterRange[1] = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(TarnSorrelFamilyIndirectCommandBuffer* icb,
                                                                                       TarnSorrelFamilyBuffer* buffer,
                                                                                       uint64_t offset)
{
    icbDrawCounterRange[0] = drawRecordCount;
    // Mend: a range record that does not lie inside the buffer would be read from outside it.
    if (buffer && offset <= buffer->_res.length() && buffer->_res.length() - offset >= 8) {
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
        if (resourceGroupUsage) resourceGroupUsage->setAndBindResource(buffer, kUsageRangeBuffer);
        GantryResourceListAddResource(resourceList, &buffer->_res, kUsageRangeBuffer);
        executeCommandsInBufferCommon(icb, IcbExecutionRange{0, buffer->_res.gpuAddress + offset});
    }
    icbDrawCounterRange[1] = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::executeCommandsInBuffer_indirectBuffer(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t address)
{
    icbDrawCounterRange[0] = drawRecordCount;
    // The newer face gives the range as a GPU address: its residency is the application's.
    if (address) executeCommandsInBufferCommon(icb, IcbExecutionRange{0, address});
    icbDrawCounterRange[1] = drawRecordCount;
}

// ---- side-stream helpers ------------------------------------------------------------------------------

template <class Policy>
uint8_t* RenderContext<Policy>::icbStreamBytes(uint32_t pool, uint64_t bytes, uint64_t* gpuAddress)
{
    // Stream words are 4-byte aligned and contiguous, so that no gap lies between two of them.
    uint8_t* at = dataBufferAllocator.allocate(pool, bytes, 4, gpuAddress);
    if (!at) stopForPool("control stream");
    return at;
}

template <class Policy>
void RenderContext<Policy>::icbStreamWord64(uint32_t pool, uint64_t word)
{
    std::memcpy(icbStreamBytes(pool, 8, nullptr), &word, 8);
}

template <class Policy>
void RenderContext<Policy>::icbStateBlock(uint32_t pool, const uint32_t* words, uint32_t count)
{
    uint64_t address = 0;
    uint8_t* block = dataBufferAllocator.allocate(kPoolPPP, uint64_t{count} * 4, 4, &address);
    if (!block) stopForPool("state block");
    std::memcpy(block, words, uint64_t{count} * 4);
    icbStreamWord64(pool, vdmStateUpdate(address, count).word64());
}

template <class Policy>
void RenderContext<Policy>::icbBarrierAndLink(uint32_t pool, uint32_t barrier, uint64_t target, uint32_t* barrierCount)
{
    // The barrier and the link are taken as one piece, so that the link follows the barrier directly.
    uint8_t* at = icbStreamBytes(pool, 4 + 8, nullptr);
    std::memcpy(at, &barrier, 4);
    const uint64_t link = icbLinkWord(target);
    std::memcpy(at + 4, &link, 8);
    if (barrierCount) ++*barrierCount;
}

template <class Policy>
uint8_t* RenderContext<Policy>::emitIcbDriverProgramDraw(uint32_t pool, const RenderPipeline& program,
                                                         std::span<const IcbProgramBuffer> buffers, uint32_t vertexCount,
                                                         std::optional<uint64_t> indirectArguments)
{
    const auto* v = static_cast<const HAL300::VertexProgramVariant*>(program.vertexVariant());
    if (!v) stopForDriverProgram();
    // All the room the emission takes, so that it runs without further checks.
    const DriverProgramView view = userStageProgramViewOf(*v, v->esl.get());
    const uint32_t argumentsPool = dataBufferAllocator.protectionOptions() == 0 ? kPoolPerCoreGroup : kPoolPPP;
    if (!dataBufferAllocator.reserve(pool, kDriverDrawStreamBytes, 4) ||
        !dataBufferAllocator.reserve(kPoolVertexArguments, uint64_t{view.gatherSize} + 31, 32) ||
        !dataBufferAllocator.reserve(kPoolPPP, kDriverDrawPPPBytes, 4) ||
        !dataBufferAllocator.reserve(argumentsPool, kDriverDrawArgumentBytes, 4) ||
        !dataBufferAllocator.reserve(kPoolVertexPrograms, view.programBytes() + 63, 64))
        stopForPool("driver program draw");

    // The program with its arguments: its buffers in a user table, a fresh driver table.
    HAL300::FixedLayoutUserArgumentTable user{};
    for (size_t i = 0; i < buffers.size() && i < HAL300::FixedLayoutUserArgumentTable::kBufferSlots; ++i) {
        user.bufferGPUAddress[i] = buffers[i].gpu;
        user.bufferCPUAddress[i] = reinterpret_cast<uint64_t>(buffers[i].cpu);
    }
    VertexDriverArgumentTable driver{};
    icbFreshDriverTable(driver);
    const uint32_t allocationFlags = pool == kPoolRangeStream ? kAllocateInRangeStream : kAllocateInPatchUpStream;
    if (!emitDriverVertexProgram(*v, user, driver, allocationFlags, kDriverProgramReEmitBits).emitted)
        stopForDriverProgram();

    icbStateBlock(pool, kIcbDriverDrawBlock1, 5);
    icbStateBlock(pool, kIcbDriverDrawBlock2, 7);
    const std::array<uint32_t, 5> block3 = icbDriverDrawBlock3(v->vs_state_word);
    icbStateBlock(pool, block3.data(), 5);
    icbStateBlock(pool, kIcbDriverDrawBlock4, 3);
    icbStateBlock(pool, kIcbDriverDrawBlock5, 2);
    std::memcpy(icbStreamBytes(pool, 8, nullptr), kIcbDriverDrawTail, 8);
    ++drawRecordCount;
    if (indirectArguments) {
        // The indirect point draw (12 bytes): its vertex count is read from the arguments at draw time.
        using I = DockyardVDMIndirectDrawLayout;
        uint8_t* draw = icbStreamBytes(pool, I::kSize, nullptr);
        std::memset(draw, 0, I::kSize);
        std::span<uint8_t> d(draw, I::kSize);
        sysRecordSet(d, I::control, kIcbIndirectPointDrawControl);
        sysRecordSet(d, I::indirectAddressHigh, (*indirectArguments >> 32) & I::indirectAddressHigh.maxValue());
        sysRecordSet(d, I::indirectAddressLow, (*indirectArguments >> 2) & I::indirectAddressLow.maxValue());
        return draw;
    }
    uint8_t* draw = icbStreamBytes(pool, DockyardVDMDirectDrawLayout::kSize, nullptr);
    const VDMDirectDraw record = vdmDirectDraw(kIcbPointDrawControl, vertexCount, 1, 0);
    std::memcpy(draw, record.bytes, DockyardVDMDirectDrawLayout::kSize);
    return draw;
}

// ---- one execution --------------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::executeCommandsInBufferCommon(TarnSorrelFamilyIndirectCommandBuffer* icb, IcbExecutionRange range)
{
    RenderIndirectExecutionContextGen4& ie = indirectExecution;
    const IndirectCommandBufferGen4* layout = renderLayout(icb);
    // A buffer made with the execute-disable option runs nothing.
    if (!layout || !layout->biasedAddress) return;
    if (!ie.patchUpPipeline || !ie.rangeExecutionPipeline || !renderCommand || !streamCommand) return;
    const uint32_t first = static_cast<uint32_t>(range.value), last = static_cast<uint32_t>(range.value >> 32);
    if (range.kind == 1 && (first > last || last >= layout->commandCount)) return;
    const bool inheritPipeline = layout->inheritPipelineState != 0;
    const RenderPipeline* pipeline = boundPipeline();
    // Mend: inheriting the pipeline state with no pipeline bound would read a null pipeline: nothing is
    // encoded.
    if (inheritPipeline && !pipeline) return;

    // Descriptor pools: the pass's first execution makes the next state emission publish them again,
    // their chunks into the kick's list.
    if (!indirectExecutedInPass) {
        indirectExecutedInPass = 1;
        forgetDescriptorPools();
    }

    // Residency and inherited state.
    if (apiResourceList) KLNResourceListAddResource(apiResourceList, icb);
    rasterState.encodeISPPrimitiveType(kPrimitiveTypeTriangles);
    if (inheritPipeline) pipeline->bindResources(resourceList, nullptr);
    // Classic passes: the bound buffers of slots 0-34 of both stages are the commands' as well.
    if constexpr (Policy::kClassic) {
        if (layout->inheritBuffers) {
            const auto listBuffers = [&](auto& stage, auto rebind) {
                for (uint32_t slot = 0; slot < kIcbInheritedBufferSlots; ++slot) {
                    if (const GantryAllocationRecord* r = stage.boundBufferResources[slot]) {
                        rebind(slot);
                        GantryResourceListAddResource(resourceList, r, kUsageInheritedBuffer);
                    }
                    if (const GantryAllocationRecord* second = stage.secondBufferResources[slot])
                        GantryResourceListAddResource(resourceList, second, kUsageInheritedBuffer);
                }
            };
            listBuffers(vertexBindings, [&](uint32_t slot) { vertexBindings.bindVertexBufferResource(slot, 1, false); });
            listBuffers(fragmentBindings, [&](uint32_t slot) { fragmentBindings.bindFragmentBufferResource(slot, false, true); });
        }
    }
    icbExecutionFlags = (inheritPipeline ? 1u : 0u) | (layout->inheritBuffers ? 2u : 0u);
    // The pass no longer holds only direct draws.
    primitiveCountExact = false;

    // The batch's placeholder.
    if (!ie.patchUpStreamStart) {
        uint64_t placeholder = 0;
        uint8_t* at = icbStreamBytes(kPoolVDM, 8, &placeholder);
        std::memcpy(at, &kIcbPlaceholderWord, 8);
        icbLinkPlaceholder = at;
        icbReturnAddress = placeholder + 8;
    }
    // The commands' colour outputs follow the pass's attachment map (the inherited pipeline's own map).
    updateVirtualMapping(true, inheritPipeline);
    addDriverProgramAllocations(ie.submissionResourceList, *ie.patchUpPipeline);
    if (!ie.patchUpStreamStart) {
        if (!dataBufferAllocator.reserve(kPoolPatchUpStream, kDriverDrawStreamBytes, 4)) stopForPool("patch-up stream");
        ie.patchUpStreamStart = dataBufferAllocator.getGPUAddress(kPoolPatchUpStream);
    }

    // Indirect range: its record in the open range batch.
    uint8_t* rangeRecord = nullptr;
    uint64_t callSlot = 0;
    uint8_t* callSlotCpu = nullptr;
    if (range.kind == 0) {
        if (!ie.rangeRecordBase) {
            if (!dataBufferAllocator.reserve(kPoolRangeStream, kDriverDrawStreamBytes, 4)) stopForPool("range stream");
            ie.rangeStreamStart = dataBufferAllocator.getGPUAddress(kPoolRangeStream);
        }
        // A batch's records stay contiguous: a pool that moved opens a new batch.
        const uint64_t before = dataBufferAllocator.getGPUAddress(kPoolRangeRecords);
        if (!dataBufferAllocator.reserve(kPoolRangeRecords, IndirectRangeRecordLayout::kSize, 8)) stopForPool("range records");
        const uint64_t after = dataBufferAllocator.getGPUAddress(kPoolRangeRecords);
        if (!ie.rangeRecordBase || before != after) {
            addDriverProgramAllocations(ie.submissionResourceList, *ie.rangeExecutionPipeline);
            if (ie.rangeDrawRecord) sysRecordSet(std::span<uint8_t>(ie.rangeDrawRecord, DockyardVDMDirectDrawLayout::kSize),
                                                 DockyardVDMDirectDrawLayout::vertexCount, ie.rangeCount);
            ie.rangeCount = 0;
            ie.rangeDrawRecord = nullptr;
            ie.rangeRecordBase = after;
            const IcbProgramBuffer records[1] = {{after, dataBufferAllocator.template getPointer<uint8_t>(kPoolRangeRecords)}};
            ie.rangeDrawRecord = emitIcbDriverProgramDraw(kPoolRangeStream, *ie.rangeExecutionPipeline, records, 0, std::nullopt);
        }
        callSlotCpu = dataBufferAllocator.allocate(kPoolPerCoreGroup, 8, 8, &callSlot);
        if (!callSlotCpu) stopForPool("call slot");
        rangeRecord = dataBufferAllocator.take(kPoolRangeRecords, IndirectRangeRecordLayout::kSize, 8);
        if (!rangeRecord) stopForPool("range records");
        std::memset(rangeRecord, 0, IndirectRangeRecordLayout::kSize);
        std::span<uint8_t> r(rangeRecord, IndirectRangeRecordLayout::kSize);
        sysRecordSet(r, IndirectRangeRecordLayout::indirectCommandBufferAddress, icb->_res.gpuAddress);
        sysRecordSet(r, IndirectRangeRecordLayout::rangeAddress, range.value);
        sysRecordSet(r, IndirectRangeRecordLayout::callSlotAddress, callSlot + kIcbDirectCallBias);
        ++ie.rangeCount;
    }

    // The execution record.
    using E = IndirectRenderExecutionRecordLayout;
    uint64_t recordGpu = 0;
    uint8_t* record = dataBufferAllocator.allocate(kPoolExecutionRecords, E::kSize, E::kAlignment, &recordGpu);
    if (!record) stopForPool("execution record");
    IcbExecutionRecordInputs in;
    in.rangeKind = range.kind;
    in.rangeValue = range.value;
    in.inheritBuffers = layout->inheritBuffers != 0;
    in.inheritPipelineState = inheritPipeline;
    std::copy(std::begin(colorAttachmentMap), std::end(colorAttachmentMap), in.colorAttachmentMap.begin());
    in.notInheritedMask = layout->notInheritedMask;
    {
        using V = FragmentRasterValuesLayout;
        const SysRecordField blend[4] = {V::blendRed, V::blendGreen, V::blendBlue, V::blendAlpha};
        // The blend colour lives in the fragment driver table's words after its slot addresses.
        const auto& rest = fragmentBindings.driverArguments->rest;
        static_assert(sizeof(rest) >= V::kSize);
        const std::span<const uint8_t> values(reinterpret_cast<const uint8_t*>(rest), V::kSize);
        for (size_t i = 0; i < 4; ++i)
            in.blendColor[i] = std::bit_cast<float>(static_cast<uint32_t>(sysRecordGet(values, blend[i]).value_or(0)));
    }
    // Project choice: a viewport or scissor record is the encoder's rectangle (x0, x1, y0, y1 as four
    // 32-bit words), a depth range its two floats.
    static_assert(sizeof(ClipRect) == E::kRectBytes && sizeof(ClipDepthRange) == E::kDepthRangeBytes);
    uint8_t viewports[E::kMaxRects * E::kRectBytes] = {}, scissors[E::kMaxRects * E::kRectBytes] = {};
    uint8_t depthRanges[E::kMaxRects * E::kDepthRangeBytes] = {};
    in.viewportCount = std::min<uint32_t>(clipRectContext.viewportCount(), E::kMaxRects);
    in.scissorCount = std::min<uint32_t>(clipRectContext.scissorCount(), E::kMaxRects);
    for (uint32_t i = 0; i < in.viewportCount; ++i) {
        const ClipRect r = clipRectContext.viewportRect(i);
        const ClipDepthRange d = clipRectContext.depthRange(i);
        std::memcpy(viewports + i * E::kRectBytes, &r, E::kRectBytes);
        std::memcpy(depthRanges + i * E::kDepthRangeBytes, &d, E::kDepthRangeBytes);
    }
    for (uint32_t i = 0; i < in.scissorCount; ++i) {
        const ClipRect r = clipRectContext.scissorRect(i);
        std::memcpy(scissors + i * E::kRectBytes, &r, E::kRectBytes);
    }
    in.viewports = viewports;
    in.depthRanges = depthRanges;
    in.scissors = scissors;
    // The record's bytes are written once the pass's state is emitted (below): the inherited stages'
    // words follow the provoking vertex that emission settles. The GPU reads them only at the call.

    // The patch-up draw: one vertex per command of the range. The program reads the commands' words and
    // the execution record.
    TarnSorrelFamilyBuffer* backingBuffer = icb->_buffer.get();
    const IcbProgramBuffer patchUpBuffers[2] = {{backingBuffer->_res.gpuAddress, backingBuffer->_res.cpuAddress},
                                                {recordGpu, record}};
    if (range.kind == 1) {
        emitIcbDriverProgramDraw(kPoolPatchUpStream, *ie.patchUpPipeline, patchUpBuffers, last - first + 1, std::nullopt);
    } else {
        uint64_t arguments = 0;
        uint8_t* args = dataBufferAllocator.allocate(kPoolIndirectArguments, 16, 16, &arguments);
        if (!args) stopForPool("indirect arguments");
        const uint32_t initial[4] = {0, 1, 0, 0};
        std::memcpy(args, initial, 16);
        sysRecordSet(std::span<uint8_t>(rangeRecord, IndirectRangeRecordLayout::kSize),
                     IndirectRangeRecordLayout::patchUpArgumentsAddress, arguments);
        emitIcbDriverProgramDraw(kPoolPatchUpStream, *ie.patchUpPipeline, patchUpBuffers, 0, arguments);
    }
    dirtyBits.drawDirtyBits = kDirtyAfterPatchUpDraw;

    // Spill memory: without an inherited pipeline the commands may bind any pipeline made for indirect
    // command buffers, so the pass takes the device's maxima over them. (An inherited pipeline's needs
    // were taken when it was bound.)
    if (!inheritPipeline) {
        Device& core = *device->_impl;
        SpillInfoGen4::SpillConfig vertexNeeds, geometryNeeds, fragmentNeeds;
        {
            SysUnfairLockGuard guard(core._indirectSpillLock);
            if (core._vertexSpillInfo) vertexNeeds = core._vertexSpillInfo->config;
            if (core._geometrySpillInfo) geometryNeeds = core._geometrySpillInfo->config;
            if (core._fragmentSpillInfo) fragmentNeeds = core._fragmentSpillInfo->config;
        }
        bool vertexGrew = false;
        if (!layout->meshOnly) vertexGrew = vertexSpill.config.mergeFrom(vertexNeeds);
        if (layout->hasMeshDraws) vertexGrew = vertexSpill.config.mergeFrom(geometryNeeds) || vertexGrew;
        const bool fragmentGrew = fragmentSpill.config.mergeFrom(fragmentNeeds);
        // Commands that may trace rays carry the largest payloads of those pipelines.
        if (layout->supportRayTracing)
            if (const UserCommonShaderFactory* factory = device->commonShaderFactory()) {
                const auto [query, fragmentPayload] = factory->indirectRenderRayPayloads();
                vertexRayPayload.merge(query);
                fragmentRayPayload.merge(fragmentPayload);
            }
        using R = DockyardRenderCommandLayout;
        if (vertexGrew) {
            vertexSpill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + R::kVertexUMADescriptorOffset), true);
            spillBufferGrown |= 1u << 3;
        }
        if (fragmentGrew) {
            fragmentSpill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + R::kFragmentUMADescriptorOffset),
                                                 false);
            spillBufferGrown |= 1u << 4;
        }
    }
    // Without a bound pipeline the next draw binds driver slots 59 and 60 of both stages anew.
    if (!pipeline) {
        for (uint32_t slot : {kIcbRebindSlotA, kIcbRebindSlotB}) {
            vertexBindings.clearDriverSlot(slot);
            fragmentBindings.clearDriverSlot(slot);
        }
    }

    // The pass's current state (with an inherited pipeline state the vertex stage is the commands').
    rasterState.encodeISPPrimitiveType(kPrimitiveTypeTriangles);
    const auto* vertex = static_cast<const HAL300::VertexProgramVariant*>(vertexVariant);
    const auto* fragment = static_cast<const HAL300::FragmentProgramVariant*>(fragmentVariant);
    if (inheritPipeline && pipeline->mesh_variant && geometryContext.object())  // an inherited mesh pipeline
        geometryContext->emitICBRenderState();
    else if constexpr (Policy::kClassic)
        encodeAndEmitRenderState(vertex, fragment, vertexBindings.userArguments, fragmentBindings.userArguments, dirtyBits, true);
    else
        encodeAndEmitRenderState(vertex, fragment, argumentTableCores[0], argumentTableCores[1], dirtyBits, true);
    icbExecutionFlags = 0;
    if (apiResourceList) KLNResourceListAddResource(apiResourceList, icb);

    // With the pipeline state inherited the commands continue with the bound stages: the vertex stage's
    // words for the pass's rasterization and provoking vertex (as draws take them), the fragment stage's
    // state template with its varying table, its load-shader header and both code addresses.
    std::optional<std::array<uint32_t, 7>> inheritedVertexWords, inheritedFragmentWords;
    if (inheritPipeline) {
        if (vertex) {
            const uint32_t k = (rasterState.pipelineRasterizationEnabled ? 1u : 0u) +
                               2u * provokingVertexModeOf(rasterState.provokingVertexCode);
            inheritedVertexWords = vertex->drawStageRecords[k];
            std::array<uint32_t, 6> w{};
            std::copy_n(inheritedVertexWords->begin(), w.size(), w.begin());
            in.vertexState = w;
            in.vertexCode = vertex->code_address;
        }
        if (fragment) {
            std::array<uint32_t, 7> f{};
            std::copy(std::begin(fragmentStageEmission.templateWords), std::end(fragmentStageEmission.templateWords), f.begin());
            inheritedFragmentWords = f;
            in.fragmentState = f;
            in.varyingTable = fragmentStageEmission.varyingAddress;
            in.fragmentCode = fragment->code_address;
            if (const FragmentProgramVariantESLState* state = fragment->esl_state.get()) {
                in.fragmentLoadShader = &state->encoder.loadShader;
                in.fragmentLoadShaderForm = state->encoder.ldshdrForm;
            }
        }
        std::array<uint32_t, 5> raster{};
        std::copy_n(rasterState.words.pipelineIspBlock, raster.size(), raster.begin());
        in.rasterState = raster;
    }
    encodeIcbExecutionRecord(in, std::span<uint8_t, E::kSize>(record, E::kSize));

    // What the commands' state-load programs read: snapshots of the stages' driver tables (the 280
    // bytes from byte 72, or 80 for the fragment stage, then the table).
    const auto snapshot = [&](uint32_t pool, const void* table, size_t tableBytes, size_t headAt) {
        uint64_t gpu = 0;
        uint8_t* at = dataBufferAllocator.allocate(pool, kIcbSnapshotHeadBytes + tableBytes, 32, &gpu);
        if (!at) stopForPool("argument snapshot");
        std::memcpy(at, static_cast<const uint8_t*>(table) + headAt, kIcbSnapshotHeadBytes);
        std::memcpy(at + kIcbSnapshotHeadBytes, table, tableBytes);
        return gpu;
    };
    const uint64_t vertexSnapshot = snapshot(kPoolVertexInline, vertexBindings.driverArguments,
                                             sizeof(VertexDriverArgumentTable), kIcbVertexSnapshotHeadAt);
    const uint64_t fragmentSnapshot = snapshot(kPoolFragmentInline, fragmentBindings.driverArguments,
                                               sizeof(FragmentDriverArgumentTable), kIcbFragmentSnapshotHeadAt);
    // The ABI state-load programs of the stages the commands use: 116 bytes when the pipeline state is
    // not inherited, 156 when it is; vertex in pool 5, fragment in pool 6.
    // The blocks a stage's program loads besides the snapshot: the inherited pipeline's three constant
    // words of the driver table (bytes 264, 272 and 312; 8 later for the fragment stage), and the
    // inherited buffers (the 31 user addresses, then the driver table's slots 31-34) with the vertex
    // stage's strides. Classic passes copy the user table's 31 addresses and strides; newer passes the
    // bound argument table's entries, as many as it holds (project choice: the rest of the 31 reads 0,
    // not what the pool held).
    const auto driverBlock = [&](uint32_t pool, size_t bytes) {
        uint64_t gpu = 0;
        uint8_t* at = dataBufferAllocator.allocate(pool, bytes, 32, &gpu);
        if (!at) stopForPool("state-load block");
        std::memset(at, 0, bytes);
        return std::pair{at, gpu};
    };
    const auto constantBlock = [&](uint32_t pool, const void* table, size_t shift) -> uint64_t {
        if (!inheritPipeline) return 0;
        auto [at, gpu] = driverBlock(pool, kIcbConstantBlockBytes);
        size_t i = 0;
        for (size_t offset : kIcbConstantWordOffsets) std::memcpy(at + 8 * i++, static_cast<const uint8_t*>(table) + offset + shift, 8);
        return gpu;
    };
    const auto bufferBlock = [&](uint32_t pool, const auto& stage, const typename Policy::UserArgumentTable* table) -> uint64_t {
        if (!layout->inheritBuffers || !table) return 0;
        auto [at, gpu] = driverBlock(pool, kIcbBufferBlockBytes);
        if constexpr (Policy::kClassic) {
            std::memcpy(at, table->bufferGPUAddress, kIcbUserBufferBytes);
        } else {
            const size_t entries = std::min<size_t>(table->bufferCount, kIcbUserBufferBytes / kArgumentTableBufferSlot);
            if (entries && table->block) std::memcpy(at, table->bufferSlot(0), entries * kArgumentTableBufferSlot);
        }
        std::memcpy(at + kIcbUserBufferBytes, stage.driverArguments->bufferGPUAddress, kIcbBufferBlockBytes - kIcbUserBufferBytes);
        return gpu;
    };
    const typename Policy::UserArgumentTable* vertexTable = nullptr;
    const typename Policy::UserArgumentTable* fragmentTable = nullptr;
    if constexpr (Policy::kClassic) {
        vertexTable = vertexBindings.userArguments;
        fragmentTable = fragmentBindings.userArguments;
    } else {
        vertexTable = argumentTableCores[0];
        fragmentTable = argumentTableCores[1];
    }
    uint64_t strides = 0;
    if (layout->inheritBuffers && vertexTable) {
        if constexpr (Policy::kClassic) {
            auto [at, gpu] = driverBlock(kPoolVertexInline, kIcbStrideBlockBytes);
            std::memcpy(at, vertexTable->attributeStride, kIcbStrideBlockBytes);
            strides = gpu;
        } else if (vertexTable->hasAttributeStrides && vertexTable->bufferCount && vertexTable->block) {
            const size_t bytes = 4 * size_t{vertexTable->bufferCount};
            auto [at, gpu] = driverBlock(kPoolVertexInline, bytes);
            std::memcpy(at, vertexTable->strideSlot(0), bytes);
            strides = gpu;
        }
    }
    const auto abiProgram = [&](uint32_t pool, uint64_t buffers, uint64_t constants, uint64_t snapshotGpu, uint64_t strideBlock,
                                const TarnQuillInstruction_SPECLM_0* specLM, uint64_t continuation) {
        const size_t slot = inheritPipeline ? kIcbAbiSlotInherited : kIcbAbiSlotNotInherited;
        uint64_t gpu = 0;
        uint8_t* at = dataBufferAllocator.allocate(pool, slot, 64, &gpu);
        if (!at) stopForPool("state-load program");
        std::memset(at, 0, slot);
        uint8_t staged[IndirectExecutionCommonGen4::kMaxProgramBytes] = {};
        const size_t bytes = IndirectExecutionCommonGen4::emitABIStateLoadProgram(
            inheritPipeline ? 0 : 1, staged, buffers, 0, constants, snapshotGpu, 0, strideBlock, specLM, continuation);
        std::memcpy(at, staged, std::min(bytes, slot));
        return gpu;
    };
    const auto codeOf = [](const ProgramVariant* v) -> std::optional<uint64_t> {
        if (!v) return std::nullopt;
        return v->code_address;
    };
    const bool draws = layout->hasDraws || layout->hasIndexedDraws || layout->hasPatches;
    std::optional<uint64_t> vertexProgram;
    if (draws)
        vertexProgram = abiProgram(kPoolStateLoadVertex, bufferBlock(kPoolVertexInline, vertexBindings, vertexTable),
                                   constantBlock(kPoolVertexInline, vertexBindings.driverArguments, 0), vertexSnapshot, strides,
                                   nullptr, icbStageContinuation(inheritPipeline ? codeOf(vertex) : std::nullopt));
    // The fragment program opens with the pass's local memory and image block.
    const TarnQuillInstruction_SPECLM_0 specLM =
        framebuffer ? fragmentPassSpecLM(framebuffer->imageblockSampleLength, framebuffer->sampleCount, framebuffer->tileWidth,
                                         framebuffer->tileHeight, framebuffer->threadgroupMemoryLength)
                    : fragmentPassSpecLM(0, 0, 0, 0, 0);
    const uint64_t fragmentProgram =
        abiProgram(kPoolStateLoadFragment, bufferBlock(kPoolFragmentInline, fragmentBindings, fragmentTable),
                   constantBlock(kPoolVertexInline, fragmentBindings.driverArguments, kIcbFragmentConstantShift),
                   fragmentSnapshot, 0, &specLM,
                   icbFragmentContinuation(inheritPipeline, inheritPipeline ? codeOf(fragment) : std::nullopt));

    // ---- mesh commands and mesh pipelines ----
    // Commands that draw meshes get the object and mesh stages' snapshots (from byte 72, then the table)
    // and ABI programs, with an inherited mesh pipeline's constant blocks and code, whose state block then
    // leads the pass-stream words. A bound mesh pipeline gives the record its mesh words; an inherited one
    // raises the pass's sizing to its stages' worst case, as their commands may run with any threads.
    const bool meshPipeline = pipeline && pipeline->mesh_variant;
    auto* geometry = (layout->hasMeshDraws || meshPipeline) ? geometryContext.object() : nullptr;
    std::optional<std::pair<uint64_t, uint64_t>> meshPrograms;
    if (layout->hasMeshDraws && geometry) {
        const bool inheritedMesh = inheritPipeline && meshPipeline;
        // The stage's user table: its bound arguments (classic) or the argument table bound to it (newer).
        const auto stageTable = [&](const auto& stage, uint32_t core) -> const typename Policy::UserArgumentTable* {
            if constexpr (Policy::kClassic) {
                (void)core;
                return stage.userArguments;
            } else {
                return geometry->argumentTableCores[core];
            }
        };
        const auto stageProgram = [&](auto& stage, uint32_t core, size_t tableBytes, const ProgramVariant* inherited) {
            const uint64_t table = snapshot(kPoolVertexInline, stage.driverArguments, tableBytes, kIcbVertexSnapshotHeadAt);
            const uint64_t buffers = bufferBlock(kPoolVertexInline, stage, stageTable(stage, core));
            const uint64_t constants = inheritedMesh ? constantBlock(kPoolVertexInline, stage.driverArguments, 0) : 0;
            return abiProgram(kPoolStateLoadVertex, buffers, constants, table, 0, nullptr,
                              icbStageContinuation(inheritedMesh ? codeOf(inherited) : std::nullopt));
        };
        const uint64_t objectProgram = stageProgram(geometry->objectBindings, 0, sizeof(ObjectStageDriverArgumentTable),
                                                    meshPipeline ? pipeline->object_variant : nullptr);
        const uint64_t meshProgram = stageProgram(geometry->meshBindings, 1, sizeof(MeshStageDriverArgumentTable),
                                                  meshPipeline ? pipeline->mesh_variant : nullptr);
        meshPrograms = std::pair{objectProgram, meshProgram};
        if (inheritedMesh) icbEmitInheritedMeshBlock(*this, *geometry, *pipeline, objectProgram, meshProgram);
    }
    if (meshPipeline && geometry) {
        encodeIcbMeshRecordWords(icbMeshRecordWords(*pipeline, geometry->meshFigures()), std::span<uint8_t, E::kSize>(record, E::kSize));
        if (inheritPipeline) geometry->checkSpill();
        dirtyBits.drawDirtyBits |= icbGeometryDirtyMask(*pipeline);
    }
    // ---- end of mesh commands and mesh pipelines ----

    // The pass-stream words ahead of the call, with the call in one piece of room.
    if (!dataBufferAllocator.reserve(kPoolVDM, kIcbPassStreamRoom, 4)) stopForPool("pass stream");
    if (inheritPipeline) {
        // The bound vertex stage with the vertex ABI program in place of its state-load program, and the
        // bound fragment stage (none without a fragment variant) likewise.
        if (vertexProgram && inheritedVertexWords) {
            const std::array<uint32_t, 7> words =
                icbInheritedVertexWords(*inheritedVertexWords, *vertexProgram, rasterState.amplificationCount);
            std::memcpy(icbStreamBytes(kPoolVDM, sizeof words, nullptr), words.data(), sizeof words);
        }
        if (inheritedFragmentWords) {
            const std::array<uint32_t, 7> block =
                icbInheritedFragmentWords(*inheritedFragmentWords, fragmentStageEmission.varyingAddress, fragmentProgram);
            icbStateBlock(kPoolVDM, block.data(), 7);
        }
    } else {
        const IcbNotInheritedStreamWords words = icbNotInheritedStreamWords(rasterState.amplificationCount, vertexProgram, meshPrograms);
        std::memcpy(icbStreamBytes(kPoolVDM, uint64_t{words.count} * 4, nullptr), words.words.data(), uint64_t{words.count} * 4);
        const std::array<uint32_t, 3> program = icbFragmentProgramBlock(fragmentProgram);
        icbStateBlock(kPoolVDM, program.data(), 3);
        const std::array<uint32_t, 2> amplification = icbAmplificationBlock(rasterState.amplificationCount);
        icbStateBlock(kPoolVDM, amplification.data(), 2);
    }
    // The states the commands set themselves.
    if (std::optional<std::array<uint32_t, 6>> block = icbDynamicStateBlock(layout->notInheritedMask))
        icbStateBlock(kPoolVDM, block->data(), 6);
    if (inheritPipeline) icbEmitTessellationRecord(*this, *pipeline);  // an inherited post-tessellation pipeline

    // The call.
    TarnSorrelFamilyBuffer* backing = icb->_buffer.get();
    if (range.kind == 1) {
        const uint64_t target = backing->_res.gpuAddress + layout->sections.drawRecord.at(first);
        icbStreamWord64(kPoolVDM, icbDirectCallWord(target));
    } else {
        icbStreamWord64(kPoolVDM, icbIndirectCallWord(callSlot));
        std::memcpy(callSlotCpu, &kIcbCallSlotInitialWord, 4);
    }
    GantryResourceListAddResource(ie.submissionResourceList, &backing->_res, kUsageCommands);

    // Every state is unknown after the commands, and so are the bound stages' programs.
    dirtyBits.drawDirtyBits |= kDirtyAfterCall | stageDirtyMask(static_cast<const VertexProgramVariant*>(vertex)) |
                               stageDirtyMask(static_cast<const FragmentProgramVariant*>(fragment));
    // Commands that bind their own pipelines may ask for the built-in state in the fragment and the
    // geometry stages, as a bound pipeline's stages do.
    if (!inheritPipeline) {
        using R = DockyardRenderCommandLayout;
        orRenderCommandByte(R::framebufferFlag64c, deviceBuiltinStateFlag ? 0 : 1);
        orRenderCommandByte(R::geometryRecordFlags, deviceBuiltinStateFlag ? 0 : 1);
    }
    // Commands that set their own depth-stencil state may read and write depth and stencil: the pass
    // hands that to the framebuffer with the usage it accumulated.
    if (layout->notInheritedMask & (1u << kIcbDepthStencilState)) {
        rasterState.depthStencilAccessFlags = kIcbDepthStencilAccessAll;
        rasterState.attachmentAccessFlags |= kIcbDepthStencilAccessAll;
    }
    passHasDraws = true;
    workEncoded = true;
}

template <class Policy>
void RenderContext<Policy>::patchVDMControlStreamAndReset(void* placeholder, uint64_t returnAddress, uint32_t* barrierCount,
                                                          uint32_t*)
{
    RenderIndirectExecutionContextGen4& ie = indirectExecution;
    if (!ie.patchUpStreamStart) return;
    const auto link = [placeholder](uint64_t target) {
        if (!placeholder) return;
        const uint64_t word = icbLinkWord(target);
        std::memcpy(placeholder, &word, 8);
    };
    if (ie.rangeStreamStart) {
        // The range batch runs first, then the patch-up draws.
        link(ie.rangeStreamStart);
        icbBarrierAndLink(kPoolRangeStream, kIcbRangeStreamBarrier, ie.patchUpStreamStart, barrierCount);
        ie.rangeStreamStart = 0;
    } else {
        link(ie.patchUpStreamStart);
    }
    icbBarrierAndLink(kPoolPatchUpStream, kIcbPatchUpStreamBarrier, returnAddress, barrierCount);
    if (ie.rangeDrawRecord)
        sysRecordSet(std::span<uint8_t>(ie.rangeDrawRecord, DockyardVDMDirectDrawLayout::kSize),
                     DockyardVDMDirectDrawLayout::vertexCount, ie.rangeCount);
    ie.patchUpStreamStart = 0;
    ie.rangeCount = 0;
    ie.rangeDrawRecord = nullptr;
    ie.rangeRecordBase = 0;
    icbLinkPlaceholder = nullptr;
    icbReturnAddress = 0;
}

#define TARN_RENDER_ICB_INSTANCE(P)                                                                                     \
    template void RenderContext<P>::executeCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer*, uint64_t,  \
                                                                      uint64_t);                                         \
    template void RenderContext<P>::executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(                         \
        TarnSorrelFamilyIndirectCommandBuffer*, TarnSorrelFamilyBuffer*, uint64_t);                                      \
    template void RenderContext<P>::executeCommandsInBuffer_indirectBuffer(TarnSorrelFamilyIndirectCommandBuffer*,       \
                                                                           uint64_t);                                    \
    template void RenderContext<P>::executeCommandsInBufferCommon(TarnSorrelFamilyIndirectCommandBuffer*,                \
                                                                  IcbExecutionRange);                                    \
    template void RenderContext<P>::patchVDMControlStreamAndReset(void*, uint64_t, uint32_t*, uint32_t*);             \
    template uint8_t* RenderContext<P>::icbStreamBytes(uint32_t, uint64_t, uint64_t*);                                   \
    template void RenderContext<P>::icbStreamWord64(uint32_t, uint64_t);                                                 \
    template void RenderContext<P>::icbStateBlock(uint32_t, const uint32_t*, uint32_t);                                  \
    template void RenderContext<P>::icbBarrierAndLink(uint32_t, uint32_t, uint64_t, uint32_t*);                          \
    template uint8_t* RenderContext<P>::emitIcbDriverProgramDraw(uint32_t, const RenderPipeline&,                          \
                                                                 std::span<const IcbProgramBuffer>, uint32_t,          \
                                                                 std::optional<uint64_t>);
TARN_RENDER_ICB_INSTANCE(CommandEncoding)
TARN_RENDER_ICB_INSTANCE(CommandEncodingNext)
#undef TARN_RENDER_ICB_INSTANCE

}  // namespace Tarn

// ---- the encoders' selectors ----------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext::executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range)
{
    if (!_impl) return;
    _impl->executeCommandsInBuffer_withRange(dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer),
                                             range.location, range.length);
}

void TarnSorrelFamilyRenderContext::executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(KLNResource* indirectCommandBuffer,
                                                                                               KLNResource* indirectRangeBuffer,
                                                                                               uint64_t offset)
{
    if (!_impl) return;
    _impl->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(
        dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer),
        dynamic_cast<TarnSorrelFamilyBuffer*>(indirectRangeBuffer), offset);
}

void TarnSorrelFamilyRenderContext_klnnext::executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range)
{
    if (!_impl) return;
    _impl->executeCommandsInBuffer_withRange(dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer),
                                             range.location, range.length);
}

void TarnSorrelFamilyRenderContext_klnnext::executeCommandsInBuffer_indirectBuffer(KLNResource* indirectCommandBuffer, uint64_t address)
{
    if (!_impl) return;
    _impl->executeCommandsInBuffer_indirectBuffer(dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer),
                                                  address);
}
