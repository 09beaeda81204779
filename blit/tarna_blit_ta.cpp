/*
 * Builds render commands that do a blit's work in vertex-stage draws. startTAHardwareCommand opens
 * a command and notes where its control stream begins, encodeTACommonDrawState and encodeTADraw
 * append to that stream, and endTAHardwareCommand closes it. Program words and draws go straight
 * into the stream pool, while state blocks go into the state pool and are reached through a state
 * word in the stream. Each draw adds to a vertex total that the closing step reads to choose the
 * small-draw fields, so that step has to come after the last draw.
 */
#include "blit/tarna_blit_ta.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_render_commands.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/ppp_encoder.h"
#include "platform/system/log.h"
#include "render/end_of_tile_emitter.h"
#include "render/tarna_render_usc_state_loader.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"

namespace Tarn {

namespace {

using R = DockyardRenderCommandLayout;
using Header = DockyardDriverCommandLayout;
using W = TABlitWords;

[[noreturn]] void stopForPool(const char* what)
{
    // Nothing sound can follow a TA blit word without room: the process ends with the one crash report.
    char message[128];
    std::snprintf(message, sizeof message, "TA blit: %s: a data-buffer pool cannot give the room", what);
    SysCrashWithMessage(message);
}

// Copies the words in host byte order from offset 0 and leaves the rest zero: one word with a size
// of 132 gives 4 copied bytes and 128 zero bytes. The size must be at least four times the number
// of words, because the copy does not check it.
std::vector<uint8_t> wordBlock(std::initializer_list<uint32_t> words, size_t bytes)
{
    std::vector<uint8_t> out(bytes, 0);
    size_t at = 0;
    for (const uint32_t w : words) {
        std::memcpy(out.data() + at, &w, 4);
        at += 4;
    }
    return out;
}

// Room in a stream pool (the old buffer links to the fresh one) or in a state pool; a pool that cannot
// give it ends the process.
void reserveStream(HAL300::DataBufferAllocator& allocator, uint64_t bytes)
{
    if (!reserveDataBufferSpace(allocator, W::kStreamPool, bytes, false, true)) stopForPool("TA control stream");
}
void reserveState(HAL300::DataBufferAllocator& allocator, uint64_t bytes)
{
    if (reserveGrowOrAbort(allocator, W::kStatePool, bytes) != ReserveResult::Reserved) stopForPool("TA state blocks");
}

// Callers that need only the CPU pointer pass a null gpu; a pool that gives no room ends the
// process, so the result is never null.
uint8_t* takeOrStop(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, uint64_t alignment,
                    uint64_t* gpu, const char* what)
{
    uint8_t* at = allocator.take(pool, bytes, alignment, gpu);
    if (!at) stopForPool(what);
    return at;
}

// A state block in pool 30 and its state word in pool 0 (both reserved by the caller).
void placeStateBlock(HAL300::DataBufferAllocator& allocator, const uint8_t* bytes, size_t size)
{
    // The block has to be taken first: that call fills in the GPU address which the state word in
    // the stream then stores together with the size.
    uint64_t gpu = 0;
    std::memcpy(takeOrStop(allocator, W::kStatePool, size, 1, &gpu, "TA state block"), bytes, size);
    writeStateRecordReference(takeOrStop(allocator, W::kStreamPool, W::kStateWordBytes, 1, nullptr, "TA state word"), gpu,
                              static_cast<uint32_t>(size));
}

}  // namespace

std::array<std::vector<uint8_t>, 8> taBlitCommonStateBlocks()
{
    std::array<std::vector<uint8_t>, 8> b;
    b[0] = wordBlock({0x00000001, 0x000007AA, 0xE2E00000, 0xF0C00000, 0x00023020, 0x0001FFFF}, 24);
    b[1] = wordBlock({0x13D03762}, 132);
    b[2] = wordBlock({0x13D03760}, 132);
    b[3] = wordBlock({kDockyardPPPPipelineIspHeader, 0x00200200, 0x47200000, 0x47200000, 0}, 20);
    b[4] = wordBlock({kDockyardPPPIspFaceStencilHeader, 0x00040200, 0x07E00F00, 0x07E00F00, kDockyardPPPDefaultFaceStencil,
                      kDockyardPPPDefaultFaceStencil, 0},
                     28);
    // One viewport over the 1x1 attachment with depth 0 to 1: transform 0.5, 0.5, 0.5, -0.5, 0.0, 1.0.
    PPPEncoderGen7::RasterToken raster;
    raster.setHeaderWord(0x3000);
    const ViewportImpl<double> viewport{0, 0, 1, 1, 0, 1};
    raster.setViewports(&viewport, 1);
    // emit gets only a bare pointer, so the block must already have its 40 bytes when the raster
    // token is written into it.
    b[5].assign(40, 0);
    raster.emit(reinterpret_cast<unsigned*>(b[5].data()));
    b[6] = wordBlock({0x00840002, 0, 0x00020080}, 12);
    b[7] = wordBlock({0x00800000, 0x00000480}, 8);
    return b;
}

std::array<uint8_t, TABlitProgramRecordLayout::kSize> taBlitProgramRecord(const BlitVertexStageWords& words,
                                                                          uint64_t programAddress)
{
    using L = TABlitProgramRecordLayout;
    SysRecord<L> r;
    r.set(L::stageWord0, words.word0);
    r.set(L::stageWord1, words.word1);
    // Only the low 22 bits of word2 are kept, because the upper 10 bits of the same 32-bit word
    // hold the high part of the program address.
    r.set(L::stageWord2Low, words.word2 & L::stageWord2Low.maxValue());
    // The address is stored in units of 64 bytes, so its low 6 bits are dropped and the program
    // must start on a 64-byte boundary. For 0x8000000040 the high field gets 2 and the low field
    // gets 1.
    r.set(L::programAddressHigh, (programAddress >> 38) & L::programAddressHigh.maxValue());
    r.set(L::programAddressLow, (programAddress >> 6) & L::programAddressLow.maxValue());
    r.set(L::stageWord3, words.word3);
    r.set(L::stageWord4, words.word4);
    std::array<uint8_t, L::kSize> out{};
    std::memcpy(out.data(), r.bytes, L::kSize);
    return out;
}

// Texels of 8 bytes with 4 samples make 32 bytes, so the size code is 5 and the sample code 2.
// Texels of 12 bytes with one sample round up to size code 4, and the sample code is not set.
uint32_t taBlitTextureToBufferWord(uint64_t sourceTextureType, uint32_t formatCode, uint64_t texelSize, uint32_t samples,
                                   bool sourceOriginNonZero)
{
    BlitVertexWord w;
    w.set(BlitVertexWord::operation, BlitVertexWord::textureToBufferOperation(sourceTextureType));
    w.set(BlitVertexWord::formatCode, formatCode & 0x1F);
    const uint64_t bytes = texelSize * samples;
    // A product past 32 bits has no code in the three bits: such sizes take the largest.
    if (bytes >= 2) w.set(BlitVertexWord::bytesPerPixelLog2, std::min<uint32_t>(blitCeilLog2(bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes)), 7));
    if (samples >= 2) w.set(BlitVertexWord::sampleCountLog2, std::min<uint32_t>(blitCeilLog2(samples), 3));
    w.set(BlitVertexWord::sourceOriginNonZero, sourceOriginNonZero);
    return w.key;
}

void writeTABlitFramebufferFields(TarnStreamHardwareCommandRec* rec, const RenderBlitFramebufferFields& f,
                                  const uint32_t (&pair)[2])
{
    if (!rec) return;
    using C = DockyardRenderTABlitCopy;
    std::memmove(rec->record() + C::kTarget, rec->record() + C::kSource, C::kBytes);
    rec->set(R::framebufferWidth, f.width);
    rec->set(R::framebufferHeight, f.height);
    rec->set(R::sampleCount, f.sampleCount);
    static constexpr SysRecordField kPositions[8][2] = {
        {R::samplePosition0X, R::samplePosition0Y}, {R::samplePosition1X, R::samplePosition1Y},
        {R::samplePosition2X, R::samplePosition2Y}, {R::samplePosition3X, R::samplePosition3Y},
        {R::samplePosition4X, R::samplePosition4Y}, {R::samplePosition5X, R::samplePosition5Y},
        {R::samplePosition6X, R::samplePosition6Y}, {R::samplePosition7X, R::samplePosition7Y}};
    // All eight positions are written whatever the sample count is, so entries past the count
    // carry what the caller's array holds.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 2; ++j) rec->set(kPositions[i][j], static_cast<uint32_t>(f.samplePositions[i][j]));
    rec->set(R::framebufferWord88c, f.geometryWord);
    rec->set(R::tileWidth, f.tileWidth);
    rec->set(R::tileHeight, f.tileHeight);
    rec->set(R::framebufferWord898, f.framebufferWord);
    // The first word decides for both: a pair of {0, 7} is written as 0 and 0 with the present
    // flag off.
    const bool copied = pair[0] != 0;
    rec->set(R::framebufferWord89c, copied ? pair[0] : 0);
    rec->set(R::framebufferWord8a0, copied ? pair[1] : 0);
    rec->set(R::framebufferWordsPresent, copied);
}

bool writeTABlitTextureToBufferDriver(std::span<uint64_t> driver, uint64_t destinationAddress, const BlitRegion& region,
                                      uint64_t texelSize, uint64_t bytesPerRow)
{
    using D = BlitVertexDriverTableLayout;
    if (texelSize == 0 || driver.size_bytes() < 6 * sizeof(uint64_t)) return false;
    // A row of 1024 bytes at 16 bytes a texel gives 64 texels, and a remainder is dropped. The
    // range test comes before the first write so that a refusal leaves the table untouched.
    const uint64_t rowLength = bytesPerRow / texelSize;
    if (rowLength > D::rowLength.maxValue()) return false;
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(driver.data()), 6 * sizeof(uint64_t));
    sysRecordSet(bytes, D::sourceAddress, 0);
    sysRecordSet(bytes, D::destinationAddress, destinationAddress);
    sysRecordSet(bytes, D::sourceX, region.sourceX & 0xFFFF);
    sysRecordSet(bytes, D::sourceY, region.sourceY & 0xFFFF);
    sysRecordSet(bytes, D::rowLength, rowLength);
    // The first-region address and the two index fields are not written here and keep the caller's
    // values.
    sysRecordSet(bytes, D::sourceSlice, region.sourceSlice);
    return true;
}

// Returns false only when no command record can be had. A command marked as skipped still returns
// true, so the caller can go on encoding into it.
bool BlitDispatchContext::startTAHardwareCommand(TarnStreamHardwareCommandRec** command)
{
    endPreviousBlitCommand(false);
    HAL300::ContextCommon& c = *context;
    HAL300::DataBufferAllocator& allocator = c.dataBufferAllocator;
    TarnStreamHardwareCommandRec* rec = c.newCommand(kDockyardRenderCommandSize, false);
    if (command) *command = rec;
    if (!rec) return false;
    const bool skip = c.gantryCommandBuffer->skipRender();
    if (skip) blitMarkCommandSkipped(c, rec);
    for (const SysRecordField& f : {Header::fenceBlockSize, Header::fenceBlockOffset, Header::timestampBlockSize,
                                    Header::timestampBlockOffset, Header::backAfterStages, Header::backBeforeStages,
                                    Header::frontAfterStages, Header::frontBeforeStages, Header::barrierFlags})
        rec->set(f, 0);
    rec->set(Header::bodySize, kDockyardRenderCommandSize - DockyardDriverCommandLayout::kHeaderSize);
    rec->set(Header::kind, kDockyardKickRender);
    // The stage bits go into both halves of the 64-bit flags: a stageBits of 2 adds 0x200000002.
    c.barriers.extraFlags |= uint64_t{stageBits} | (uint64_t{stageBits} << 32);

    // The body is cleared before its fields are written, since a later clear would wipe them.
    std::memset(rec->body(), 0, kDockyardRenderCommandSize - DockyardDriverCommandLayout::kHeaderSize);
    // This is where the command's stream starts, so it has to be read before the common state and
    // the draws take stream room. Later reservations may move on to a fresh buffer, which the old
    // one links to.
    rec->set(R::controlStreamAddress, allocator.getGPUAddress(W::kStreamPool));

    // The TA area: 64 bytes per die and 32 more, on a 64-byte boundary.
    const uint64_t dies =
        std::max<uint64_t>(1, c.device->_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount));
    // Two dies give 64 * 2 + 32 = 160 bytes. The reservation adds 63 because reaching a 64-byte
    // boundary can skip that many bytes; a die count of 0 is treated as 1.
    const uint64_t area = 64 * dies + 32;
    if (reserveGrowOrAbort(allocator, W::kAreaPool, area + 63) != ReserveResult::Reserved) stopForPool("TA area");
    uint64_t areaGpu = 0;
    takeOrStop(allocator, W::kAreaPool, area, 64, &areaGpu, "TA area");
    rec->set(R::perCoreGroupBlockAddress, areaGpu);
    rec->set(R::perCoreGroupBlockPresent, 1);
    rec->set(R::tilingWord2bc, W::kTraversalDepth);
    rec->set(R::fragmentWord6ac, W::kTraversalDepth);

    // The dummy attachment's memory: 4 bytes on a 16-byte boundary.
    if (!allocator.reserve(W::kAttachmentPool, 19, 1)) stopForPool("dummy attachment");
    // The 19 reserved bytes are the 4 used plus up to 15 lost to rounding: a position ending in
    // 0x03 moves up to 0x10. The GPU address is read after the rounding and before the advance, so
    // that it names the start of the 4 bytes.
    auto& slot = allocator.state(W::kAttachmentPool);
    slot.position = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(slot.position) + 15) & ~uintptr_t{15});
    const uint64_t attachmentGpu = allocator.getGPUAddress(W::kAttachmentPool);
    slot.position += 4;
    // The 3D part over the dummy attachment; a part that cannot be built leaves nothing to run.
    if (!buildTABlitStartObjects(*this, rec, attachmentGpu)) blitMarkCommandSkipped(c, rec);

    rec->set(R::fragmentSkipRender, 1);
    rec->set(R::tilingByte24a, 1);
    if (!HAL300::ContextSwitcherGen3::setupRenderCommand(contextSwitch, rec->body(), allocator))
        stopForPool("context-switch save area");
    // A skipped command buffer holds back the tiling part as well; the fragment part is set to
    // skip in either case.
    if (skip) {
        rec->set(R::tilingSkipRender, 1);
        rec->set(R::fragmentSkipRender, 1);
    }
    if (encoderState.sampling && encoderState.sampling->storage) {
        GantryKilnResource* r = encoderState.sampling->storage;
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, r);
        GantryResourceListAddResource(c.resourceList, &r->_res, W::kUsageSampleBuffer);
    }
    return true;
}

// Either array may be null or begin with a null entry, and that side is then left out. What is
// added here matters to endTAHardwareCommand, which marks a command with an empty resource list as
// skipped.
void BlitDispatchContext::bindTAResources(const GantryKilnResource* const* destination, const GantryKilnResource* const* source)
{
    HAL300::ContextCommon& c = *context;
    if (source && source[0]) {
        GantryKilnResource* s = const_cast<GantryKilnResource*>(source[0]);
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, s);
        GantryResourceListAddResource(c.resourceList, &s->_res, counterResolve ? W::kUsageCounterResolveSource : W::kUsageSource);
    }
    if (destination && destination[0]) {
        GantryKilnResource* d = const_cast<GantryKilnResource*>(destination[0]);
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, d);
        GantryResourceListAddResource(c.resourceList, &d->_res, W::kUsageDestination);
        // Slots 1 and 2 hold companions of the destination, so the array must have three entries.
        // They go into the resource list but not into the API list.
        for (unsigned i = 1; i < 3; ++i)
            if (destination[i]) GantryResourceListAddResource(c.resourceList, &destination[i]->_res, W::kUsageCompanion);
    }
}

void BlitDispatchContext::encodeTACommonDrawState()
{
    HAL300::DataBufferAllocator& allocator = context->dataBufferAllocator;
    // Eight 8-byte state words use 64 of the 72 stream bytes, and the blocks use 24 + 132 + 132 +
    // 20 + 28 + 40 + 12 + 8 = 396 of the 876 state bytes. Both reservations come first because
    // placeStateBlock only takes room.
    reserveStream(allocator, W::kCommonStreamBytes);
    reserveState(allocator, W::kCommonStateBytes);
    for (const std::vector<uint8_t>& block : taBlitCommonStateBlocks()) placeStateBlock(allocator, block.data(), block.size());
}

bool BlitDispatchContext::encodeTADraw(const BlitVertexProgramView& vertex, std::span<uint64_t> arguments,
                                       std::span<uint64_t> driver, uint32_t vertexCount, uint32_t instanceCount)
{
    HAL300::ContextCommon& c = *context;
    HAL300::DataBufferAllocator& allocator = c.dataBufferAllocator;
    BlitUSCStateLoader::bindComputeProgramVariantResources(c.resourceList, vertex.program);
    // The 64 bytes are 36 for the program, 8 for the state word, 16 for the draw and 4 for the end
    // word. The first three are taken below in this order, and the last is left for
    // endTAHardwareCommand.
    reserveStream(allocator, W::kDrawStreamBytes);
    uint64_t programGpu = 0;
    BlitUSCStateLoader loader;
    loader.tracker = taTracker;
    // The loader gives the address that the program words need, so it runs before they are built.
    // On failure the method leaves before a draw is written or counted.
    if (!loader.emitVertexProgramVariantArguments(allocator, vertex.program, arguments, driver, &programGpu)) return false;

    const auto program = taBlitProgramRecord(vertex.words, programGpu);
    std::memcpy(takeOrStop(allocator, W::kStreamPool, program.size(), 1, nullptr, "TA program words"), program.data(),
                program.size());
    reserveState(allocator, TarnPrimitiveStateRecordLayout::kSize);
    uint8_t state[TarnPrimitiveStateRecordLayout::kSize];
    writePrimitiveStateRecord(state, vertex.words.primitiveState);
    placeStateBlock(allocator, state, sizeof state);

    using D = TABlitDrawLayout;
    std::span<uint8_t> draw(takeOrStop(allocator, W::kStreamPool, D::kSize, 1, nullptr, "TA draw"), D::kSize);
    sysRecordSet(draw, D::header, D::kHeader);
    sysRecordSet(draw, D::vertexCount, vertexCount);
    sysRecordSet(draw, D::instanceCount, instanceCount);
    sysRecordSet(draw, D::reserved, 0);
    ++taDrawCount;
    ++context->userDrawTokenNext;
    taVertexTotal += vertexCount * instanceCount;
    return true;
}

void BlitDispatchContext::endTAHardwareCommand(TarnStreamHardwareCommandRec* rec)
{
    HAL300::ContextCommon& c = *context;
    HAL300::DataBufferAllocator& allocator = c.dataBufferAllocator;
    // The end word uses the room the draw reserved (or reserves its own after a command without draws).
    uint8_t* end = takeReserved(allocator, W::kStreamPool, 4, 1, nullptr, true);
    if (!end) stopForPool("TA end word");
    // Written before the null test, so the stream gets its end word even without a command record.
    std::memcpy(end, &taEndWord, 4);
    if (!rec) return;

    // With the small-draw flag set, a total of 4 is under both limits, 6 is under the limit of 63
    // only, and 63 is under neither.
    rec->set(R::primitiveCountExact, taVertexTotal < W::kSmallDrawTotal ? smallDrawFlag : 0);
    if (smallDrawFlag && taVertexTotal < W::kFewPrimitivesTotal) {
        uint64_t control = rec->get(R::renderAreaControl);
        sysWordSet(control, DockyardRenderAreaControlLayout::fewExactPrimitives, 1);
        rec->set(R::renderAreaControl, control);
    }
    // This has to come before the skip test, which then also catches commands that bind nothing. A
    // skipped command leaves early and does not use up the encoder's start sample, so a following
    // command can still take it.
    if (!c.resourceList || c.resourceList->entries.empty()) blitMarkCommandSkipped(c, rec);
    if (rec->get(Header::skip)) return;

    rec->set(R::userDrawTokenFirst, counterFilterWord);
    rec->set(R::userDrawTokenValid, counterFilterByte);
    SysRecord<DockyardCounterFilterRangeLayout> range;
    range.set(DockyardCounterFilterRangeLayout::firstBatch, counterFilterFirstBatch);
    range.set(DockyardCounterFilterRangeLayout::lastBatch, counterFilterLastBatch);
    uint64_t rangeWord = 0;
    std::memcpy(&rangeWord, range.bytes, sizeof rangeWord);
    rec->set(R::userDrawTokenWord, rangeWord);

    ComputeCounterSamplingContextGen1* s = encoderState.sampling;
    // One test decides all three vertex fields: the buffer ID and both indices come from the
    // sampling context together, or all get the none value.
    const bool samples = s && s->storage && (s->startOfEncoder & s->endOfEncoder) != kCounterSampleIndexNone;
    rec->set(R::vertexSampleBufferID, samples ? s->storage->_res.kernelId : kCounterSampleIndexNone);
    rec->set(R::vertexSampleStart, samples ? s->startOfEncoder : kCounterSampleIndexNone);
    rec->set(R::vertexSampleEnd, samples ? s->endOfEncoder : kCounterSampleIndexNone);
    // The start index is used up here, so later commands of the encoder do not take the start
    // sample again; the end index stays in place.
    if (s) s->startOfEncoder = kCounterSampleIndexNone;
    rec->set(R::fragmentSampleBufferID, kCounterSampleIndexNone);
    rec->set(R::fragmentSampleStart, kCounterSampleIndexNone);
    rec->set(R::fragmentSampleEnd, kCounterSampleIndexNone);
    rec->set(R::renderWord828, 0);
}

}  // namespace Tarn
