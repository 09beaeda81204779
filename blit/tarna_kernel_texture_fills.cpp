// The kernel engine's texture fills and mipmap generation. A fill takes one of three roads (the plan is
// the hardware engine's, blit/tarna_blit_fills.h): a texture buffer is filled as bytes; a lossless
// compressed level has its whole macroblocks cleared by the fast-clear pipelines (metadata, and for a
// value that is not black the texels too) and its edges written through a view of the texture's own
// sample count; every other level is written through a raw-format view, one inline-pixel blit per depth
// slice. Mipmaps are filtered texture-to-texture blits from each level to the next.
#include <algorithm>
#include <cstring>
#include <memory>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_fills.h"
#include "blit/tarna_blit_mipmaps.h"
#include "blit/tarna_blit_texture_copies.h"
#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "programs/driver_program_keys.h"
#include "submission/tarna_data_buffer_allocator.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"
#include "texture/texture_layout.h"

namespace Tarn {

namespace {

constexpr uint32_t kTraceClass = 128, kTraceFillStart = 0x43, kTraceFillEnd = 0x44, kTraceMipmaps = 0x45;
constexpr uint32_t kFastClearMetadataWord = 6;
// Fast-clear bindings: the argument record at buffer 0, the target (metadata or texels) at buffer 1.
constexpr uint32_t kFastClearArgumentsSlot = 0, kFastClearTargetSlot = 1;
constexpr uint32_t kFastClearThreadgroupSide = 32;
constexpr uint32_t kArgumentPool = 3;
// Enough for four texels of the widest format (16 bytes), the most an inline pixel takes.
constexpr uint32_t kPixelBytes = KSLBlitDispatchContext::kMaxInlinePixelBytes;

template <class Compute>
void trace(const Compute& c, uint32_t code)
{
    if (GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, kTraceClass, code, c.commandBufferTraceId, c.encoderTraceId, 0, 0);
}

BlitRegion fillRegion(const FillRect& r)
{
    return {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), static_cast<uint32_t>(r.x),
            static_cast<uint32_t>(r.y), 0, 0, 0};
}

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

template <class E>
typename KernelBlitContext<E>::FillResult KernelBlitContext<E>::fillTexture(KLNResource* resource, uint32_t level, uint32_t slice,
                                                 const KLNRegion& region, const void* bytes, uint64_t length)
{
    auto* object = dynamic_cast<TarnSorrelFamilyTexture*>(resource);
    if (!object || !object->impl() || !compute) return FillResult::NotEncodable;
    if (!bytes || length == 0) return FillResult::Encoded;  // nothing to repeat: nothing is encoded
    HAL300::Texture& texture = *object->impl();
    const TextureFillRequest request = textureFillRequest(level, slice, region, bytes, length);
    const TextureFillFacts facts = textureFillFacts(texture);
    const TextureFillPlan plan = planTextureFill(facts, request, FillEngine::Kernel, disablePBECompressionOnUICC());
    const TextureFillRequest& r = plan.region;
    if (plan.refused) return FillResult::Outside;
    if (plan.road == TextureFillRoad::Nothing) return FillResult::Encoded;

    if (plan.road == TextureFillRoad::Buffer) {
        // The pattern over one element; the buffer blit repeats power-of-two patterns only.
        const uint64_t e = uint64_t{facts.sampleCount} * facts.texelBytes;
        if (plan.bufferSize == 0) return FillResult::Encoded;
        if (!isPowerOfTwo(e) || e > KSLBlitDispatchContext::kMaxPatternLength) return FillResult::NotEncodable;
        uint8_t element[KSLBlitDispatchContext::kMaxPatternLength];
        expandFillPattern(request.pattern, std::span<uint8_t>(element, e));
        fillBuffer(object, texture.gpuAddress + plan.bufferOffset, plan.bufferSize, element, static_cast<uint32_t>(e));
        return FillResult::Encoded;
    }

    const auto [format, view] = textureFillView(BlitEngine::Kernel, texture, facts, plan, slice, level);
    const bool fastClear = plan.road == TextureFillRoad::FastClear;
    const uint32_t z0 = static_cast<uint32_t>(r.z), depth = static_cast<uint32_t>(r.depth);

    if (!fastClear) {
        std::unique_ptr<HAL300::Texture> v = createTextureViewForBlit(texture, view);
        if (!v || !v->format || v->format->bytesPerTexel == 0 || v->format->bytesPerTexel > kPixelBytes)
            return FillResult::NotEncodable;
        const uint32_t tv = v->format->bytesPerTexel;
        uint8_t texel[kPixelBytes];
        expandFillPattern(request.pattern, std::span<uint8_t>(texel, tv));
        const BlitRegion whole = fillRegion({r.width, r.height, r.x, r.y});
        for (uint32_t z = z0; z < z0 + depth; ++z)
            dispatch.blitCDMBufferToTexture(object, *v, nullptr, 0, texel, whole, format.code, tv, 0, z, plan.blitFlags);
        return FillResult::Encoded;
    }

    Compute& c = *compute;
    trace(c, kTraceFillStart);
    // Whatever wrote the texture before is finished before its macroblocks are rewritten.
    dispatch.barrier();
    tracker.clear();

    if (plan.stripCount != 0) {
        std::unique_ptr<HAL300::Texture> v = createTextureViewForBlit(texture, view);
        if (!v) return FillResult::NotEncodable;
        // One texel of the texture, four times over for 32-wide shader macroblocks.
        const uint32_t t0 = facts.texelBytes;
        const uint32_t pixelBytes = plan.mbWs == 32 ? t0 * 4 : t0;
        if (t0 == 0 || pixelBytes > kPixelBytes) return FillResult::NotEncodable;
        uint8_t pixel[kPixelBytes];
        expandFillPattern(request.pattern, std::span<uint8_t>(pixel, t0));
        for (uint32_t i = t0; i < pixelBytes; ++i) pixel[i] = pixel[i % t0];
        for (uint32_t z = z0; z < z0 + depth; ++z)
            for (uint32_t i = 0; i < plan.stripCount; ++i)
                dispatch.blitCDMBufferToTexture(object, *v, nullptr, 0, pixel, fillRegion(plan.strips[i]), format.code,
                                                pixelBytes, 0, z, plan.blitFlags);
    }
    if (plan.nX == 0 || plan.nY == 0) return FillResult::Encoded;

    const CompressionMetadataGen2* metadata = texture.getCompressionMetadata();
    if (!metadata || !metadata->metadataPlanes[0] || !device || !device->_impl) return FillResult::NotEncodable;
    const FastClearTextureFacts clearFacts = fastClearTextureFacts(texture, 0);
    FastClearArguments arguments;
    uint32_t multiplier = 1;
    if (plan.black) {
        BlitDispatchParametersGen2_3::setupFastClearToBlackArguments(arguments, clearFacts, plan.fx, plan.fy, plan.cntX,
                                                                     plan.cntY);
    } else if (!BlitDispatchParametersGen2_2::setupFastClearArguments(arguments, multiplier, request.pattern, clearFacts,
                                                                      level, plan.fx, plan.fy, plan.cntX, plan.cntY)) {
        return FillResult::NotEncodable;
    }
    Device& d = *device->_impl;
    BlitFastClearProgramKey colourKey, metadataKey;
    colourKey.value = 8 * BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(clearFacts) + 2;
    metadataKey.value = kFastClearMetadataWord;
    ComputePipeline* colour = plan.black ? nullptr : d.findOrCreateComputeFastClearPipeline(colourKey);
    ComputePipeline* clearMetadata = d.findOrCreateComputeFastClearPipeline(metadataKey);
    if (!clearMetadata || (!plan.black && !colour)) return FillResult::NotEncodable;

    // The record lives in pool 3 once for both passes; its buffer is bound as the record's resource.
    uint64_t argumentsAddress = 0;
    uint8_t* at = c.allocateDataBuffer(&argumentsAddress, FastClearArguments::kSize, false);
    std::memcpy(at, arguments.bytes, FastClearArguments::kSize);
    GantryKilnResource* pool = c.storage->poolBuffers[c.dataBufferAllocator.remapDBClass(kArgumentPool)].resource;
    if (!pool) return FillResult::NotEncodable;

    auto pass = [&](ComputePipeline* pipeline, uint32_t gx, bool metadataPass) {
        for (uint32_t k = z0; k < z0 + depth; ++k) {
            const uint64_t target =
                metadataPass ? metadata->metadataPlanes[0]->getGPUVirtualAddress(slice, texture.baseLevel + level, k, 0)
                             : texture.getGPUVirtualAddress(slice, texture.baseLevel + level, k, 0);
            dispatch.bindBuffer(pool, argumentsAddress, kFastClearArgumentsSlot);
            dispatch.bindBuffer(object, target, kFastClearTargetSlot);
            ComputePipeline* previous = c.pipeline;
            c.setPipelineCommon(pipeline);
            const uint32_t grid[3] = {gx, plan.nY, 1};
            const uint32_t threads[3] = {std::min(gx, kFastClearThreadgroupSide),
                                         std::min(plan.nY, kFastClearThreadgroupSide), 1};
            dispatch.execute(metadataPass ? metadataKey.value : colourKey.value, grid, threads);
            if (c.dispatchType == 1) dispatch.barrier();
            if (previous) c.setPipelineCommon(previous);
        }
    };
    pass(clearMetadata, plan.metadataGridX, true);
    if (!plan.black) pass(colour, plan.nX * multiplier, false);
    // A visible barrier with its companion word orders every later reader after the clear; the blits
    // before it need no more tracking (project choice: the tracker starts over).
    c.encodeBarrier(kDataBufferPoolComputeControlStream, 1, true, false);
    tracker.clear();
    trace(c, kTraceFillEnd);
    return FillResult::Encoded;
}

template <class E>
void KernelBlitContext<E>::generateMipmapsForTexture(KLNResource* resource)
{
    auto* object = dynamic_cast<TarnSorrelFamilyTexture*>(resource);
    if (!object || !object->impl() || !compute) return;
    HAL300::Texture& t = *object->impl();
    // Project choice, as on the hardware engine: the format table carries no filtering capability, so
    // every format passes that check.
    if (mipmapGenerationSkipped(t.plinth != nullptr, t.pixelFormat, 0x3)) return;
    trace(*compute, kTraceMipmaps);
    const uint32_t levels = t.viewLevelCount;
    const uint32_t slices = std::max(t.getNumSlices(), 1u);
    const uint32_t texelBytes = t.format ? t.format->bytesPerTexel : 0;
    const bool metadata = t.hasCompressionMetadata();
    const uint32_t flags = mipmapBlitFlags(disablePBECompressionOnUICC(), metadata, t.compressedLevelCount());
    const uint32_t footprint = TarnTextureCompressionSettings::footprint(t.compressionSettings, 0);
    for (uint32_t n = 1; n < levels; ++n) {
        const uint32_t alias = mipmapAliasType(t.pixelFormat, metadata, t.compressedLevelCount(), footprint, n);
        const BlitViewFormat view = BlitUtil::getTextureViewFormat(texelBytes, t.sampleCount, t.pixelFormat, 0,
                                                                   static_cast<BlitFormatAliasType>(alias), false);
        const uint32_t storageLevel = t.baseLevel + n;
        const BlitRegion whole{blitStorageLevelExtent(t.width, storageLevel), blitStorageLevelExtent(t.height, storageLevel),
                               0, 0, 0, 0, 0};
        const uint32_t depth = t.getViewLevelDepth(n);
        for (uint32_t j = 0; j < slices; ++j) {
            auto above = createBlitCopyView(t, view, j, n - 1, 0);
            auto below = createBlitCopyView(t, view, j, n, 0);
            if (!above || !below) continue;
            for (uint32_t k = 0; k < depth; ++k)
                dispatch.blitCDMTextureToTexture(object, object, *below, object, object, *above, flags, k, whole);
        }
    }
}

template class KernelBlitContext<CommandEncoding>;
template class KernelBlitContext<CommandEncodingNext>;

}  // namespace Tarn
