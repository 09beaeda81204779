#include "blit/tarna_blit_downsample.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "blit/blit_program_keys.h"
#include "blit/blit_region.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_mipmaps.h"
#include "blit/tarna_blit_render_blits.h"
#include "blit/tarna_blit_render_commands.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarn_sampler.h"
#include "platform/gantry/trace.h"
#include "platform/system/log.h"
#include "programs/blit_program_variants.h"
#include "render/framebuffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

using F = DockyardFastRenderBlitLayout;
using Block = ISPPFEncoderGen2::PrimitiveBlock;

constexpr uint32_t kTraceBegin = 0x43, kTraceEnd = 0x44;
// What sets the pass's block apart from a render blit's: its flag bits, three vertices, one triangle.
constexpr uint32_t kBlockFlagsKept = 0xE2600000, kBlockFlagsSet = 0x840200;
constexpr uint32_t kVertexCountWord = 0x4288;
constexpr uint32_t kTriangles = 1;
// The one varying of every vertex: 1.0 as the varyings carry floats (rotated left by one bit).
constexpr uint32_t kVaryingOne = 0x7F000000;
constexpr uint32_t kTriangleVertices = 3;
constexpr uint64_t kTriangleBytes = kTriangleVertices * RenderBlitVertexLayout::kSize;
// The triangle after the block's index word: 30 bytes in eight words (with the block, the 100 bytes of pool 14).
constexpr uint64_t kTriangleWords = 8;
// The index bytes of the one triangle.
constexpr uint8_t kTriangleSelectors[3] = {0x40, 0x41, 0x42};
// Slots of the program's tables.
constexpr size_t kArgumentSlots = 16, kDriverSlots = 8;
constexpr size_t kViewReadSlot = 0, kViewWriteSlot = 4, kSamplerSlot = 8;
// Project choice: the device keeps no configuration index for its blit programs (as for the render blits).
constexpr uint32_t kBlitDeviceIndex = 0;
constexpr uint32_t kFirstBlitType = 5, kLastBlitType = 7, kTwoAttachmentType = 7;

// The block at pool 14's write position, its vertices' varyings, the triangle's index bytes and the
// triangle after the index word; the block's control-stream word, or nothing when the block is refused.
std::optional<uint64_t> emitDownsampleBlock(HAL300::DataBufferAllocator& allocator, const Block& block, uint32_t x1,
                                            uint32_t y1)
{
    const uint64_t bytes = block.byteSize() + 4 * kTriangleWords;
    if (reserveGrowOrAbort(allocator, kRenderBlitPrimitivePool, bytes) != ReserveResult::Reserved)
        SysCrashWithMessage("downsample pass: the primitive block does not fit into its data-buffer pool");
    uint64_t gpu = 0;
    uint8_t* at = allocator.take(kRenderBlitPrimitivePool, bytes, 1, &gpu);
    if (!at) SysCrashWithMessage("downsample pass: the primitive block does not fit into its data-buffer pool");
    std::memset(at, 0, bytes);
    Block::VertexEncoder encoder;
    const auto entry = block.emit(reinterpret_cast<unsigned*>(at), gpu, &encoder);
    if (!entry || !encoder.indexArea || encoder.indexAreaEnd - encoder.indexArea < 1) return std::nullopt;
    // Mend: one varying word per vertex of the block's three; a fourth would land on its first fill word.
    const uint64_t vertexWords = block.vertexAreaBytes() / 4;
    const uint32_t stride = encoder.vertexSizeWords;
    if (stride == 0 || uint64_t{stride} * (kTriangleVertices - 1) + 1 > vertexWords) return std::nullopt;
    for (uint32_t i = 0; i < kTriangleVertices; ++i) encoder.vertexArea[uint64_t{i} * stride] = kVaryingOne;
    using H = RenderBlitHeaderWordLayout;
    // One triangle: the index area is the one word of its three selectors.
    uint64_t indexWord = *encoder.indexArea;
    sysWordSet(indexWord, H::selector0, kTriangleSelectors[0]);
    sysWordSet(indexWord, H::selector1, kTriangleSelectors[1]);
    sysWordSet(indexWord, H::selector2, kTriangleSelectors[2]);
    *encoder.indexArea = static_cast<uint32_t>(indexWord);
    auto* triangle = reinterpret_cast<uint8_t*>(encoder.indexAreaEnd);
    if (triangle + 4 * kTriangleWords != at + bytes) return std::nullopt;
    writeDownsampleTriangle({triangle, kTriangleBytes}, x1, y1);
    return entry->first;
}

}  // namespace

std::unique_ptr<HAL300::Framebuffer> makeDownsampleFramebuffer(BlitDispatchContext& d,
                                                               const GantryKilnResource* const* resources,
                                                               HAL300::Texture* view, bool twoAttachments,
                                                               uint32_t destinationLevel, uint32_t width,
                                                               uint32_t height)
{
    // Every pixel of the level is drawn: the attachments neither load nor clear, and store.
    const FramebufferResourceReference ref = renderBlitResourceReference(resources);
    const FramebufferResourceReference refs[2] = {ref, ref};
    HAL300::Texture* textures[2] = {view, view};
    const unsigned count = twoAttachments ? 2 : 1;
    FramebufferDriverConfig config(count, refs, textures, nullptr, 0, false, false, true);
    // Mend: an attachment at level 0 would store the pass's pixels over the source chain's first level;
    // the pass draws the first destination level, so its attachments are that level.
    for (unsigned i = 0; i < count; ++i) config.attachments[i].level = destinationLevel;
    config.buildDrawBufferState(0, false);
    auto fb = std::make_unique<HAL300::Framebuffer>(d.context->device, d.context->commandBufferCore, config, width,
                                                    height, true);
    fb->finalizeStoreActions();
    return fb;
}

uint64_t downsampleSamplerWord()
{
    return SamplerStateEncoderGen5::driverSamplerWord(SamplerDescriptor::kFlagMipFiltering | SamplerDescriptor::kFlagMipLinear |
                                                          SamplerDescriptor::kFlagMinLinear | SamplerDescriptor::kFlagMagLinear,
                                                      true, true);
}

ISPPFEncoderGen2::PrimitiveBlock downsamplePrimitiveBlock(const std::array<uint32_t, 5>& fragmentStateWords,
                                                          uint32_t precomputedWord0, uint32_t precomputedWord1,
                                                          uint32_t framebufferSampleCount)
{
    // A render blit's block without texture coordinates, drawn as one triangle.
    Block b = renderBlitPrimitiveBlock(fragmentStateWords, precomputedWord0, precomputedWord1, false,
                                       framebufferSampleCount);
    b.blockFlags = (precomputedWord0 & kBlockFlagsKept) | kBlockFlagsSet;
    b.vertexCountWord = (b.vertexCountWord & ~0xFFFFu) | kVertexCountWord;
    b.triangleCount = kTriangles;
    return b;
}

uint32_t downsampleTriangleExtent(uint32_t passSize, uint32_t tileSize)
{
    const uint64_t twice = 2 * uint64_t{passSize};
    const uint64_t rounded = tileSize == 0 ? twice : (twice + tileSize - 1) / tileSize * tileSize;
    // The vertex coordinate keeps 16 integer bits; wider values wrap as the hardware's do.
    return static_cast<uint32_t>(rounded & 0xFFFF);
}

bool writeDownsampleTriangle(std::span<uint8_t> out, uint32_t x1, uint32_t y1)
{
    using V = RenderBlitVertexLayout;
    if (out.size() < kTriangleBytes) return false;
    const uint32_t xs[3] = {0, x1, 0}, ys[3] = {0, 0, y1};
    for (size_t i = 0; i < kTriangleVertices; ++i) {
        std::span<uint8_t> v = out.subspan(i * V::kSize, V::kSize);
        sysRecordSet(v, V::x, renderBlitCoordinate(xs[i]));
        sysRecordSet(v, V::y, renderBlitCoordinate(ys[i]));
        sysRecordSet(v, V::reserved, 0);
    }
    return true;
}

void writeDownsampleFlagBytes(TarnStreamHardwareCommandRec* rec, uint32_t blitFlags)
{
    if (!rec) return;
    rec->set(F::blitInvalidateCaches, blitFlags >= eTarnBlitFlagInvalidateCaches ? 1 : 0);
    rec->set(F::blitFlushCaches, (blitFlags & eTarnBlitFlagFlushCaches) ? 1 : 0);
}

bool renderMRCDownsample(BlitDispatchContext& dispatch, const GantryKilnResource* const* resources,
                         HAL300::Texture* view, uint32_t blitType, uint32_t blitFlags, uint32_t level,
                         uint32_t extraLevels, uint32_t sliceCount)
{
    HAL300::ContextCommon& c = *dispatch.context;
    dispatch.endPreviousBlitCommand(false);
    // Mend: a pass needs a view, a blit type with a program and levels inside the view; anything else
    // would sample or write levels the view does not have.
    if (!view || blitType < kFirstBlitType || blitType > kLastBlitType) return false;
    if (uint64_t{level} + extraLevels + 1 >= view->viewLevelCount) return false;
    blitTraceEvent(*dispatch.context, kTraceBegin);

    const DownsampleDriverWords words =
        downsampleDriverWords(view->baseLevel, view->width, view->height, level, extraLevels, sliceCount);
    using DW = DownsampleDriverWordsLayout;
    const auto W = static_cast<uint32_t>(words.get(DW::passWidth));
    const auto H = static_cast<uint32_t>(words.get(DW::passHeight));
    std::unique_ptr<HAL300::Framebuffer> fb =
        makeDownsampleFramebuffer(dispatch, resources, view, blitType == kTwoAttachmentType, level + 1, W, H);
    fb->updateResourceGroupUsage(c.resourceGroupUsage);

    TarnStreamHardwareCommandRec* rec = nullptr;
    if (!dispatch.startFast2DHardwareCommand(&rec)) {
        blitTraceEvent(*dispatch.context, kTraceEnd);
        return false;
    }
    bool ok = setupRenderBlitTilePrograms(dispatch, rec, *fb);
    writeRenderBlitFields(rec, renderBlitFramebufferFields(*fb), nullptr);
    dispatch.bindFast2DResources(resources, resources, fb.get());

    if (ok) {
        BlitFragmentProgramKey key;
        key.block = renderBlitDrawBufferBlock(view->format, fb->sampleCount);
        key.blit = downsampleBlitWord(blitType, view->isArray());
        key.device = blitDeviceWord(kBlitDeviceIndex);
        const HAL300::BlitFragmentProgramVariant* variant = c.device->_impl->findOrCreateBlitProgramVariant(key);
        ok = variant && variant->esl;
        if (ok) {
            std::vector<uint64_t> arguments(kArgumentSlots, 0), driver(kDriverSlots, 0);
            std::copy(std::begin(view->readState), std::end(view->readState), arguments.begin() + kViewReadSlot);
            std::copy(std::begin(view->writeState), std::end(view->writeState), arguments.begin() + kViewWriteSlot);
            arguments[kSamplerSlot] = downsampleSamplerWord();
            std::memcpy(driver.data(), words.bytes, DW::kSize);
            const BlitProgramView program = blitFragmentProgramView(*variant);
            BlitUSCStateLoader::bindComputeProgramVariantResources(c.resourceList, program);
            dispatch.setupSpillBuffer(*variant, *fb, rec, true);

            BlitUSCStateLoader loader;
            loader.tracker = dispatch.taTracker;
            BlitFragmentStateWords state{};
            ok = loader.emitFragmentProgramVariantArguments(c.dataBufferAllocator, program, arguments, driver, *fb,
                                                            &state);
            if (dispatch.renderBlitLog) dispatch.renderBlitLog->push_back({key.blit, arguments, driver});
                    if (ok) {
                const std::array<uint32_t, 2> primitive = blitFragmentPrimitiveWords(*variant);
                const Block block = downsamplePrimitiveBlock(state, primitive[0], primitive[1], fb->sampleCount);
                const std::optional<uint64_t> entry =
                    emitDownsampleBlock(c.dataBufferAllocator, block, downsampleTriangleExtent(W, fb->tileWidth),
                                        downsampleTriangleExtent(H, fb->tileHeight));
                ok = entry.has_value();
                if (ok) dispatch.emitFast2DControlStream(rec, *entry);
            }
        }
    }
    writeDownsampleFlagBytes(rec, blitFlags);
    if (!ok) markRenderBlitSkipped(dispatch, rec);
    dispatch.endFast2DHardwareCommand(rec);
    blitTraceEvent(*dispatch.context, kTraceEnd);
    return ok;
}

}  // namespace Tarn
