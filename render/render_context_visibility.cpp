// The driver draws at the start of a hardware pass: the visibility-result clear (a point draw over the
// pass's list of visibility slots, zeroing each) and the rate-map patch draw, and the five state records
// every driver draw sets. With a mutable rate map the records of each pool-21 block (scissor, viewport
// and warped dispatch records) stand behind one patch draw, which the pass's start, and every draw or
// dispatch that moves the pool, open.
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/control_stream_tokens.h"
#include "programs/driver_program_variants.h"
#include "programs/driver_programs.h"
#include "indirect/tarna_argument_table.h"
#include "platform/gantry/command_buffer_storage.h"
#include "programs/variants/user_program_variants.h"
#include "render/end_of_tile_emitter.h"
#include "render/render_context.h"
#include "render/render_icb_records.h"
#include "render/tarn_render_pipeline.h"
#include "render/warp_function.h"

namespace Tarn {

namespace {

// The state records of a driver draw, in the order they are set.
#define TARN_DRIVER_DRAW_RASTER_FIELDS(F) \
    F(header, 0, 0, 32)                   \
    F(control, 4, 0, 32)                  \
    F(frontWord, 8, 0, 32)                \
    F(backWord, 12, 0, 32)                \
    F(tail, 16, 0, 32)
struct DriverDrawRasterLayout {
    static constexpr size_t kSize = 20;
    static constexpr uint32_t kHeader = kIcbDriverDrawBlock1[0], kControl = kIcbDriverDrawBlock1[1];
    SYS_RECORD_FIELDS(TARN_DRIVER_DRAW_RASTER_FIELDS)
};
#define TARN_DRIVER_DRAW_FACE_FIELDS(F) \
    F(header, 0, 0, 32)                 \
    F(control, 4, 0, 32)                \
    F(frontWord, 8, 0, 32)              \
    F(backWord, 12, 0, 32)              \
    F(frontStencil, 16, 0, 32)          \
    F(backStencil, 20, 0, 32)           \
    F(tail, 24, 0, 32)
struct DriverDrawFaceLayout {
    static constexpr size_t kSize = 28;
    static constexpr uint32_t kHeader = kIcbDriverDrawBlock2[0], kControl = kIcbDriverDrawBlock2[1], kStencil = kIcbDriverDrawBlock2[4];
    SYS_RECORD_FIELDS(TARN_DRIVER_DRAW_FACE_FIELDS)
};
#define TARN_DRIVER_DRAW_VERTEX_OUTPUT_FIELDS(F) \
    F(header, 0, 0, 32)                          \
    F(programLow, 4, 0, 32)                      \
    F(word2, 8, 0, 32)                           \
    F(word3, 12, 0, 32)                          \
    F(programHigh, 16, 0, 32)
struct DriverDrawVertexOutputLayout {
    static constexpr size_t kSize = 20;
    static constexpr uint32_t kHeader = kDockyardPPPPrimitiveStateHeader, kProgramLowMask = kDockyardPPPPrimitiveStateProgramBits;
    SYS_RECORD_FIELDS(TARN_DRIVER_DRAW_VERTEX_OUTPUT_FIELDS)
};
#define TARN_DRIVER_DRAW_THREE_WORDS_FIELDS(F) \
    F(header, 0, 0, 32)                        \
    F(word1, 4, 0, 32)                         \
    F(word2, 8, 0, 32)
struct DriverDrawThreeWordsLayout {
    static constexpr size_t kSize = 12;
    static constexpr uint32_t kHeader = kIcbDriverDrawBlock4[0], kWord2 = kIcbDriverDrawBlock4[2];
    SYS_RECORD_FIELDS(TARN_DRIVER_DRAW_THREE_WORDS_FIELDS)
};
#define TARN_DRIVER_DRAW_CONTROL_FIELDS(F) \
    F(header, 0, 0, 32)                    \
    F(word1, 4, 0, 32)
struct DriverDrawControlLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kHeader = kIcbDriverDrawBlock5[0], kWord1 = kIcbDriverDrawBlock5[1];
    SYS_RECORD_FIELDS(TARN_DRIVER_DRAW_CONTROL_FIELDS)
};

// The clear sequence's room: stream (five state pointers, the index state and the draw, with slack) and
// the state records in the PPP pool.
constexpr uint64_t kVisibilityClearVDMBytes = 104, kVisibilityClearPPPBytes = 88;
// The clear's raster and face words; the rate-map patch draw's raster word.
constexpr uint32_t kVisibilityClearRaster = 0x17200000, kDriverDrawFace = kIcbDriverDrawBlock2[2], kVRRPatchRaster = kIcbDriverDrawBlock1[2];
// The indexed point draw of the clear: its control word (bits 32-39 of the index address go into its low
// byte) and the restart index of its 16-bit indices.
constexpr uint32_t kVisibilityClearDrawControl = 0x61F30300, kVisibilityRestartIndex = 0xFFFF;
// The rate-map patch draw: a point draw of no vertices yet (the batch's record count), then its barrier
// word; the state the patch draw leaves changed for the next draw.
constexpr uint32_t kVRRPatchDrawControl = 0x61C40000, kVRRPatchBarrierCode = 0x160;
constexpr uint64_t kDirtyAfterVRRPatchDraw = 0x5F500000000001ull;
// Visibility slots an index can name: the index is slot x 2 in 16 bits, and 0xFFFF restarts.
constexpr uint64_t kMaxVisibilitySlot = 0x7FFF;

}  // namespace

template <class Policy>
bool RenderContext<Policy>::emitDriverDrawState(uint32_t x, uint32_t y, uint64_t programWord)
{
    SysRecord<DriverDrawRasterLayout> raster;
    raster.set(DriverDrawRasterLayout::header, DriverDrawRasterLayout::kHeader);
    raster.set(DriverDrawRasterLayout::control, DriverDrawRasterLayout::kControl);
    raster.set(DriverDrawRasterLayout::frontWord, x);
    raster.set(DriverDrawRasterLayout::backWord, x);
    SysRecord<DriverDrawFaceLayout> face;
    face.set(DriverDrawFaceLayout::header, DriverDrawFaceLayout::kHeader);
    face.set(DriverDrawFaceLayout::control, DriverDrawFaceLayout::kControl);
    face.set(DriverDrawFaceLayout::frontWord, y);
    face.set(DriverDrawFaceLayout::backWord, y);
    face.set(DriverDrawFaceLayout::frontStencil, DriverDrawFaceLayout::kStencil);
    face.set(DriverDrawFaceLayout::backStencil, DriverDrawFaceLayout::kStencil);
    SysRecord<DriverDrawVertexOutputLayout> output;
    output.set(DriverDrawVertexOutputLayout::header, DriverDrawVertexOutputLayout::kHeader);
    output.set(DriverDrawVertexOutputLayout::programLow,
               (programWord & 0xFFFFFFFFu) & DriverDrawVertexOutputLayout::kProgramLowMask);
    output.set(DriverDrawVertexOutputLayout::programHigh, programWord >> 32);
    SysRecord<DriverDrawThreeWordsLayout> three;
    three.set(DriverDrawThreeWordsLayout::header, DriverDrawThreeWordsLayout::kHeader);
    three.set(DriverDrawThreeWordsLayout::word2, DriverDrawThreeWordsLayout::kWord2);
    SysRecord<DriverDrawControlLayout> control;
    control.set(DriverDrawControlLayout::header, DriverDrawControlLayout::kHeader);
    control.set(DriverDrawControlLayout::word1, DriverDrawControlLayout::kWord1);
    const PPPBlock blocks[] = {{raster.bytes, static_cast<uint32_t>(raster.kSize)},
                               {face.bytes, static_cast<uint32_t>(face.kSize)},
                               {output.bytes, static_cast<uint32_t>(output.kSize)},
                               {three.bytes, static_cast<uint32_t>(three.kSize)},
                               {control.bytes, static_cast<uint32_t>(control.kSize)}};
    return emitPPPBlocks(blocks);
}

// ---- the visibility-result clear -----------------------------------------------------------------------

template <class Policy>
bool RenderContext<Policy>::reserveVisibilityClearDatabufferSpace()
{
    // The rooms of the clear program's own emission (pools 3 and 5) come with the state loader's
    // program emission.
    if (!reserveVDMWithLink(kVisibilityClearVDMBytes) ||
        !dataBufferAllocator.reserve(kPoolPPP, kVisibilityClearPPPBytes, 4)) {
        voidKick("the visibility clear does not fit into its data buffers");
        return false;
    }
    // The index block: pool 12 from the pass's first byte in its current buffer.
    uint8_t* base = dataBufferAllocator.template getBasePointer<uint8_t>(kPoolVisibilityList);
    uint8_t* position = dataBufferAllocator.template getPointer<uint8_t>(kPoolVisibilityList);
    if (!base || !position) {
        voidKick("the visibility clear list has no data buffer");
        return false;
    }
    visibilityIndexBlockAddress = dataBufferAllocator.getGPUAddress(kPoolVisibilityList) - uint64_t(position - base);
    return true;
}

template <class Policy>
bool RenderContext<Policy>::emitVisibilityClear()
{
    visibilitySlotCount = 0;
    visibilityClearDraw = nullptr;
    visibilityClearEnd = 0;
    visibilityClearLinkWord = dataBufferAllocator.template getPointer<uint64_t>(kPoolVDM);
    visibilityClearLinkAddress = vdmCursorAddress();
    // The device's clear program with the visibility buffer's address as its argument; a device without
    // one (no compiler) draws with an empty program word.
    uint64_t programWord = 0;
    if (const auto* program = device->_impl->driverPrograms().clearVisibilityVertexVariant.get()) {
        uint64_t table[2] = {};
        if (const auto* v = dynamic_cast<const GantryKilnResource*>(framebuffer->visibilityResultBuffer))
            table[0] = v->_res.gpuAddress;
        if (!uscStateLoader.emitVertexProgramVariantAndArguments(dataBufferAllocator, program, table).emitted) {
            voidKick("the visibility clear's program does not fit into its data buffers");
            return false;
        }
        programWord = program->stageWord;
    }
    if (!emitDriverDrawState(kVisibilityClearRaster, kDriverDrawFace, programWord)) {
        voidKick("the visibility clear does not fit into its data buffers");
        return false;
    }

    using Index = DockyardVDMIndexStateLayout;
    using Draw = DockyardVDMDirectIndexedDrawLayout;
    SysRecord<Index> index;
    index.set(Index::code, Index::kWord & Index::code.maxValue());
    index.set(Index::kind, kDockyardVDMIndexState);
    index.set(Index::restartIndex, kVisibilityRestartIndex);
    const uint64_t I = visibilityIndexBlockAddress;
    const GantryDataBufferPoolBuffer* buffer =
        storage && storage->poolBuffers ? &storage->poolBuffers[dataBufferAllocator.remapDBClass(kPoolVisibilityList)] : nullptr;
    const uint8_t* base = dataBufferAllocator.template getBasePointer<uint8_t>(kPoolVisibilityList);
    // Project choice: the block size is what the pool's current buffer holds from the pass's first byte.
    const uint64_t blockBytes = buffer && base && buffer->cpuEnd > base ? uint64_t(buffer->cpuEnd - base) : 0;
    SysRecord<Draw> draw;
    draw.set(Draw::control, kVisibilityClearDrawControl);
    sysRecordSet(draw.span(), DockyardVDMDrawControlLayout::indexAddressHigh, (I >> 32) & 0xFF);
    draw.set(Draw::indexAddressLow, I & 0xFFFFFFFFu);
    draw.set(Draw::indexCount, 0);
    draw.set(Draw::instanceCount, 1);
    draw.set(Draw::baseVertex, 0);
    draw.set(Draw::lastIndexWord, ((blockBytes + 3) >> 2) - 1);
    draw.set(Draw::indexAddressTop, (I >> 40) & 0xFF);

    uint8_t* out = takeVDMStreamBytes(Index::kSize + Draw::kSize, 8, true);
    if (!out) {
        voidKick("the visibility clear does not fit into its data buffers");
        return false;
    }
    std::memcpy(out, index.bytes, Index::kSize);
    std::memcpy(out + Index::kSize, draw.bytes, Draw::kSize);
    ++drawRecordCount;
    visibilityClearDraw = out + Index::kSize;
    visibilityClearEnd = vdmCursorAddress();
    // The clear's count (0) less one: the statistic wraps below zero until the indices add to it.
    passPrimitiveCount += 0u - 1u;
    if constexpr (!Policy::kClassic) visibilityClearLinkWord = reinterpret_cast<uint64_t*>(out);
    return true;
}

template <class Policy>
bool RenderContext<Policy>::appendVisibilityIndex(uint64_t offset)
{
    if (!visibilityClearEnabled || !visibilityClearDraw) return true;
    // An offset whose slot does not fit the 16-bit index (slot x 2) would clear another slot.
    if ((offset >> 3) > kMaxVisibilitySlot) return false;
    telemetryWords[1] |= uint64_t{1} << 17;
    // Room for this index and the one that may pad a single index at the end.
    auto& s = dataBufferAllocator.state(kPoolVisibilityList);
    if (!HAL300::DataBufferAllocator::worstCaseEnd(s.position, s.limit, 4, 2)) {
        // The list moves to a new buffer: the current clear ends here, a new one reads the new block.
        finalizeVisibilityClear();
        if (!dataBufferAllocator.reserve(kPoolVisibilityList, 4, 2)) {
            voidKick("the visibility clear list cannot grow");
            return false;
        }
        if (!reserveVisibilityClearDatabufferSpace() || !emitVisibilityClear()) return false;
    }
    uint8_t* out = dataBufferAllocator.allocate(kPoolVisibilityList, 2, 2);
    if (!out) {
        voidKick("the visibility clear list cannot grow");
        return false;
    }
    const uint16_t index = static_cast<uint16_t>((offset >> 3) * 2);
    std::memcpy(out, &index, 2);
    ++visibilitySlotCount;
    std::span<uint8_t> draw(visibilityClearDraw, DockyardVDMDirectIndexedDrawLayout::kSize);
    sysRecordSet(draw, DockyardVDMDirectIndexedDrawLayout::indexCount, visibilitySlotCount);
    return true;
}

template <class Policy>
void RenderContext<Policy>::finalizeVisibilityClear()
{
    if (!visibilityClearDraw) return;
    if (visibilitySlotCount == 1) {
        // One index: the point draw lists it twice.
        const uint16_t* list = dataBufferAllocator.template getBasePointer<uint16_t>(kPoolVisibilityList);
        uint8_t* second = list ? dataBufferAllocator.allocate(kPoolVisibilityList, 2, 2) : nullptr;
        if (!second) {
            voidKick("the visibility clear list cannot grow");
            return;
        }
        std::memcpy(second, list, 2);
        visibilitySlotCount = 2;
        std::span<uint8_t> draw(visibilityClearDraw, DockyardVDMDirectIndexedDrawLayout::kSize);
        sysRecordSet(draw, DockyardVDMDirectIndexedDrawLayout::indexCount, visibilitySlotCount);
    } else if (visibilitySlotCount == 0 && visibilityClearLinkWord && visibilityClearEnd) {
        // Nothing to clear: a link skips the clear (the classic instance jumps over the whole sequence,
        // the newer one over its draw) and the clear is forgotten.
        std::memcpy(visibilityClearLinkWord, vdmStreamLink(visibilityClearEnd).bytes, 8);
        if constexpr (Policy::kClassic) ++userDrawTokenNext;
        ++skippedDrawCount;
        visibilityClearDraw = nullptr;
        visibilityClearLinkWord = nullptr;
        visibilityClearEnd = 0;
    }
}

// ---- the rate-map patch draw ---------------------------------------------------------------------------

template <class Policy>
uint8_t* RenderContext<Policy>::emitVRRPatchDraw(const VertexProgramVariant* program, uint64_t dataAddress, uint32_t)
{
    if (!dataBufferAllocator.allocate(kPoolVertexInline, 8, 8)) {
        voidKick("the rate-map patch draw does not fit into its data buffers");
        return nullptr;
    }
    // The patch program reads two 64-bit arguments: the batch's records and the map's parameter data. A
    // device without the program (no compiler) draws with an empty program word.
    uint64_t programWord = 0;
    if (program) {
        const WarpFunction* map = clipRectContext.rateMapCore();
        HAL300::FixedLayoutUserArgumentTable arguments{};
        arguments.bufferGPUAddress[0] = dataAddress;
        arguments.bufferGPUAddress[1] = map ? map->gpuTable(WarpFunction::ParameterCopy) : 0;
        VertexDriverArgumentTable driver{};
        if (!emitDriverVertexProgram(*program, arguments, driver, 0, 0).emitted) {
            voidKick("the rate-map patch program does not fit into its data buffers");
            return nullptr;
        }
        programWord = program->vs_state_word;
    }
    using Index = DockyardVDMIndexStateLayout;
    SysRecord<Index> index;
    index.set(Index::code, Index::kWord & Index::code.maxValue());
    index.set(Index::kind, kDockyardVDMIndexState);
    index.set(Index::restartIndex, kVisibilityRestartIndex);
    const VDMDirectDraw draw = vdmDirectDraw(kVRRPatchDrawControl, 0, 1, 0);
    SysRecord<DockyardVDMControlLayout> barrier;
    barrier.set(DockyardVDMControlLayout::code, kVRRPatchBarrierCode);
    barrier.set(DockyardVDMControlLayout::kind, kDockyardVDMControl);
    constexpr uint64_t bytes = Index::kSize + DockyardVDMDirectDrawLayout::kSize + DockyardVDMControlLayout::kSize;
    if (!emitDriverDrawState(kVRRPatchRaster, kDriverDrawFace, programWord)) {
        voidKick("the rate-map patch draw does not fit into its data buffers");
        return nullptr;
    }
    uint8_t* out = takeVDMStreamBytes(bytes, 8, true);
    if (!out) {
        voidKick("the rate-map patch draw does not fit into its data buffers");
        return nullptr;
    }
    std::memcpy(out, index.bytes, Index::kSize);
    std::memcpy(out + Index::kSize, draw.bytes, DockyardVDMDirectDrawLayout::kSize);
    std::memcpy(out + Index::kSize + DockyardVDMDirectDrawLayout::kSize, barrier.bytes, DockyardVDMControlLayout::kSize);
    ++drawRecordCount;
    ++vertexBarrierCount;
    dirtyBits.drawDirtyBits |= kDirtyAfterVRRPatchDraw;
    vrrPatchDraw = out + Index::kSize;
    vrrPatchDrawEnd = vdmCursorAddress();
    return vrrPatchDraw;
}

// ---- the rate-map batch: the records of one pool-21 block behind one patch draw ------------------------

template <class Policy>
bool RenderContext<Policy>::startRateMapBatch()
{
    HAL300::DataBufferAllocator& a = dataBufferAllocator;
    const RenderPipeline* patchPipeline = device->_impl->driverPrograms().vrrPatchPipeline.get();
    const auto* patchProgram = patchPipeline ? static_cast<const VertexProgramVariant*>(patchPipeline->vertexVariant()) : nullptr;
    // A pool that cannot grow leaves the batch as it was: the caller restarts the pass or reports it.
    if (!uscStateLoader.reserveBatchingDrawDataBufferSpace(a, patchProgram)) return false;
    // The previous batch's patch draw with no record behind it would run for nothing: the stream jumps it.
    if (clipState.scissorPatchCount == 0 && rateMapPatchStart) {
        std::memcpy(rateMapPatchStart, vdmStreamLink(rateMapPatchEnd).bytes, DockyardVDMStreamLinkLayout::kSize);
        ++skippedDrawCount;
    }
    rateMapPatchStart = nullptr;
    rateMapPatchEnd = 0;
    clipState.scissorPatchCount = 0;
    clipState.pendingScissorPatchVertexCount = nullptr;
    if (patchProgram) {
        DriverProgramView resources;
        resources.state = patchProgram->esl.get();
        addProgramResources(resourceList, resources);
    }
    const auto& pool = a.state(kPoolPatch);
    const uint64_t blockAddress = reinterpret_cast<uint64_t>(pool.position) + pool.gpuDelta;
    uint8_t* start = a.state(kPoolVDM).position;
    uint8_t* draw = emitVRRPatchDraw(patchProgram, blockAddress, 0);
    if (!draw) return false;
    rateMapPatchStart = start;
    rateMapPatchEnd = vrrPatchDrawEnd;
    clipState.pendingScissorPatchVertexCount = reinterpret_cast<uint32_t*>(draw + DockyardVDMDirectDrawLayout::vertexCount.byteOffset);
    rateMapBatchKick = splitCount;
    return true;
}

template <class Policy>
bool RenderContext<Policy>::openRateMapBatch(uint64_t recordBytes)
{
    HAL300::DataBufferAllocator& a = dataBufferAllocator;
    auto& pool = a.state(kPoolPatch);
    const uint8_t* limit = pool.limit;
    const uint64_t delta = pool.gpuDelta;
    if (!a.reserve(kPoolPatch, recordBytes, 8)) return false;
    const bool moved = pool.limit != limit || pool.gpuDelta != delta;
    if (!moved && clipState.pendingScissorPatchVertexCount && rateMapBatchKick == splitCount) return true;
    return startRateMapBatch();
}

template <class Policy>
bool RenderContext<Policy>::beginRateMapBatch()
{
    // The previous kick's patch draw is not this kick's: nothing links to it from here.
    rateMapPatchStart = nullptr;
    rateMapPatchEnd = 0;
    clipState.scissorPatchCount = 0;
    clipState.pendingScissorPatchVertexCount = nullptr;
    if (!clipRectContext.rateMapMutable()) return true;
    // The batch starts at pool 21's cursor, which needs a block to be an address.
    if (!dataBufferAllocator.state(kPoolPatch).limit) dataBufferAllocator.initializeOnDemandDataBufferSlow(kPoolPatch);
    if (!dataBufferAllocator.state(kPoolPatch).limit || !startRateMapBatch()) {
        voidKick("the rate-map patch draw does not fit into its data buffers");
        return false;
    }
    return true;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
