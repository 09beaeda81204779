// The hardware engine's mipmap generation: compute blits level by level for sparse single-sample
// textures, render blits per depth slice for 3D textures, and for every other texture the multi-level
// downsample passes over one view of the whole texture.
#include <algorithm>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_downsample.h"
#include "blit/tarna_blit_fills.h"
#include "blit/tarna_blit_mipmaps.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "platform/gantry/trace.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"
#include "texture/texture_layout.h"

namespace Tarn {

namespace {

constexpr uint32_t kTraceClass = 128, kTraceMipmaps = 0x45;

// Describes one slice and level of t for createTextureViewForBlit, keeping the texture's usage,
// compression and colour conversion so that the view reads the memory as the texture does. The
// caller chooses format, type and sample count.
TextureBlitViewRequest levelView(const HAL300::Texture& t, uint64_t pixelFormat, uint64_t type, uint32_t samples,
                                 uint32_t slice, uint32_t level)
{
    TextureBlitViewRequest v;
    v.textureType = type;
    v.pixelFormat = pixelFormat;
    v.usage = t.usage;
    v.compressionSettings = t.compressionSettings;
    v.colorSpaceConversion = t.colorSpaceConversion;
    v.slice = slice;
    v.level = level;
    v.sampleCount = samples;
    v.plinthPlane = t.plinthPlane;
    v.plinthSlice = t.plinthSlice;
    return v;
}

// Pixel formats the downsample pass views as another (API values).
constexpr uint64_t kAlphaOnlyFormat = 1, kAlphaOnlyViewFormat = 10;

// The downsample road: one single-sample view of all levels and slices, then the planned passes.
void generateMipmapsByDownsample(BlitDispatchContext& dispatch, GantryKilnResource* const* resources,
                                 const HAL300::Texture& t)
{
    const TextureFillFacts facts = textureFillFacts(t);
    // Cubes count six slices per element, so a single cube gives 6 and is viewed below as a 2D
    // array.
    const uint32_t slices = mipmapSliceCount(t.sliceCount, t.dimension() == kTarnDimCube, t.isArray());
    const uint64_t format = t.pixelFormat == kAlphaOnlyFormat ? kAlphaOnlyViewFormat : t.pixelFormat;
    TextureBlitViewRequest q = levelView(t, format, slices >= 2 ? KLNTextureType2DArray : KLNTextureType2D, 1, 0, 0);
    // The slice and level of 0 passed above are placeholders for a view that spans the whole
    // texture; the passes select their levels by number.
    q.allLevelsAndSlices = true;
    std::unique_ptr<HAL300::Texture> view = createTextureViewForBlit(t, q);
    if (!view) return;
    const uint32_t g = downsampleLevelsPerPass(facts.hasMetadata, facts.macroblockWidth, facts.macroblockHeight);
    const uint32_t flags = mipmapBlitFlags(disablePBECompressionOnUICC(), facts.hasMetadata, facts.compressedLevels);
    const GantryKilnResource* const* constant = resources;
    // Order matters: each later pass reads the last level its predecessor wrote. After a pass with
    // sourceLevel 0 and extraLevels 5, which ends at level 6, the next one starts from 6.
    for (const DownsamplePass& p : planDownsamplePasses(t.width, t.height, t.baseLevel, t.viewLevelCount, g))
        renderMRCDownsample(dispatch, constant, view.get(), p.blitType, flags, p.sourceLevel, p.extraLevels, slices);
}

} // namespace

// Returns true on every path, including a null or foreign resource and a texture that gets no
// mipmaps, so the result does not tell whether anything was encoded.
bool LegacyBlitContext::generateMipmapsForTexture(KLNResource* resource)
{
    auto* object = dynamic_cast<TarnSorrelFamilyTexture*>(resource);
    if (!object || !object->impl()) return true;
    HAL300::Texture& t = *object->impl();
    // Project choice: the format table carries no filtering capability, so every format passes that check.
    if (mipmapGenerationSkipped(t.plinth != nullptr, t.pixelFormat, 0x3)) return true;
    const bool sparse = t.sparsePageSize != 0;
    const bool is3D = t.textureType == KLNTextureType3D;
    const MipmapRoad road = hardwareMipmapRoad(t.sampleCount, sparse, is3D);
    GantryKilnResource* const resources[3] = {object, nullptr, nullptr};
    // The downsample road ends here; the trace event and the loops below serve the compute and
    // render roads.
    if (road == MipmapRoad::Downsample) {
        generateMipmapsByDownsample(dispatch, resources, t);
        return true;
    }

    HAL300::ContextCommon& c = dispatch.context[0];
    if (GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, kTraceClass, kTraceMipmaps, c.commandBufferTraceId, c.encoderTraceId, 0, 0);
    const uint32_t levels = t.viewLevelCount;
    // The array length, six per element for cubes, 1 otherwise.
    const uint32_t slices = std::max(t.getNumSlices(), 1u);
    // The same three conditions that make mipmapBlitFlags add 8. They also select the explicit
    // barrier handling in the inner loop.
    const bool pbe = disablePBECompressionOnUICC() && t.hasCompressionMetadata() && t.compressedLevelCount() != 0;
    const uint32_t texelBytes = t.format ? t.format->bytesPerTexel : 0;
    // Level n is scaled from level n - 1, so levels must be built in ascending order, and a
    // texture with one level does no work.
    for (uint32_t n = 1; n < levels; ++n) {
        // Depth of the destination level: k counts the slices written, not those read from the
        // deeper level above.
        const uint32_t depth = t.getViewLevelDepth(n);
        uint64_t viewFormat = t.pixelFormat;
        uint32_t samples = 1;
        // Only compute blits view the texture through an aliased format. Render blits keep the
        // texture's own format with one sample.
        if (road == MipmapRoad::Compute) {
            // The alias is chosen for destination level n, and the resulting format is used for
            // the source view as well, so both sides agree.
            const uint32_t alias =
                mipmapAliasType(t.pixelFormat, t.hasCompressionMetadata(), t.compressedLevelCount(),
                                TarnTextureCompressionSettings::footprint(t.compressionSettings, 0), n);
            const BlitViewFormat f = getTextureViewFormat(texelBytes, t.sampleCount, t.pixelFormat, 0,
                                                          static_cast<BlitFormatAliasType>(alias), false);
            viewFormat = f.pixelFormat;
            samples = std::max(f.multiplier, 1u);
        }
        const uint64_t type = is3D ? KLNTextureType3D : KLNTextureType2D;
        for (uint32_t j = 0; j < slices; ++j) {
            std::unique_ptr<HAL300::Texture> a = createTextureViewForBlit(t, levelView(t, viewFormat, type, samples, j, n - 1));
            std::unique_ptr<HAL300::Texture> b = createTextureViewForBlit(t, levelView(t, viewFormat, type, samples, j, n));
            // Skips just this slice at this level; the other slices continue.
            if (!a || !b) continue;
            for (uint32_t k = 0; k < depth; ++k) {
                if (road == MipmapRoad::Render) {
                    dispatch.renderTexture(resources, b.get(), resources, a.get(), 1, k, nullptr, 0);
                    continue;
                }
                auto mode = BlitDispatchContext::BarrierMode::Dependent;
                // In this case the blit runs in After mode, so writes already recorded, such as
                // those of the level about to be read, need a barrier first. Clearing the tracker
                // then keeps them from triggering another one, and an empty tracker costs no
                // barrier.
                if (pbe) {
                    mode = BlitDispatchContext::BarrierMode::After;
                    if (dispatch.tracker.writes.count != 0) {
                        BlitUSCBarrier::barrier(c.dataBufferAllocator, {});
                        dispatch.tracker.clear();
                    }
                }
                dispatch.blitCDM(resources, b.get(), 0, resources, a.get(), 0,
                                 mipmapBlitFlags(disablePBECompressionOnUICC(), t.hasCompressionMetadata(),
                                                 t.compressedLevelCount()),
                                 k, nullptr, 0, 0, 0, nullptr, mode);
            }
        }
    }
    return true;
}

} // namespace Tarn
