// The hardware engine's texture fills: the buffer road, the raw-view road and the fast-clear road
// (edges through a view, whole macroblocks through the fast-clear program).
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "blit/blit_driver_table_dispatch.h"
#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_fills.h"
#include "blit/tarna_blit_render_blits.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "platform/system/log.h"
#include "programs/blit_compute_program_variant.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_data_buffer_allocator.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"
#include "texture/texture_layout.h"

namespace Tarn {

namespace {

// The fast-clear road emits both events from fillTexture; the buffer and raw-view roads emit
// neither.
constexpr uint32_t kTraceStart = 0x43, kTraceEnd = 0x44;
constexpr uint32_t kPoolFastClearArguments = 3;
// Indices into the argument slots of each fast-clear dispatch: the record's address goes in one
// and the memory to be written in the other.
constexpr uint32_t kFastClearArgumentsEntry = 16, kFastClearTargetEntry = 17;
constexpr uint32_t kControlWordAfterBarrier = 0x60000502;
// Used twice: as the metadata program's key and as the word passed along with its dispatches.
constexpr uint32_t kFastClearMetadataWord = 6;
constexpr uint32_t kFillBlitFlagPBE = 8;

// The fast-clear program's driver table: its threadgroup and its grid.
struct FastClearDriverTableLayout {
    // 36 bytes are nine 32-bit words, so the table ends halfway through its fifth 8-byte slot.
    static constexpr size_t kSize = 36;
#define TARN_FAST_CLEAR_DRIVER_FIELDS(F) TARN_BLIT_DRIVER_TABLE_DISPATCH_FIELDS(F)
    SYS_RECORD_FIELDS(TARN_FAST_CLEAR_DRIVER_FIELDS)
#undef TARN_FAST_CLEAR_DRIVER_FIELDS
};
// setFastClearDriver writes through a byte span of kSize laid over the slot array, so a table
// larger than the array would write past its end.
static_assert(FastClearDriverTableLayout::kSize <= sizeof(BlitComputeDriverSlots));
static_assert(sysRecordFieldsValid(FastClearDriverTableLayout::fields, FastClearDriverTableLayout::kSize));

// Does not return, so callers may use the reserved pointer straight after the check without
// another branch.
[[noreturn]] void stopFor(const char* what)
{
    char message[128];
    std::snprintf(message, sizeof message, "texture fill: %s: a data-buffer pool cannot give the room", what);
    SysCrashWithMessage(message);
}

// Writes one field through a byte view of the slots. Bytes no field covers keep their old value,
// so the caller must zero the slots first.
void setFastClearDriver(BlitComputeDriverSlots& driver, const SysRecordField& f, uint64_t value)
{
    sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(driver.data()), FastClearDriverTableLayout::kSize), f,
                 value);
}

// Smallest n with 2^n >= v: 3 and 4 give 2, 5 gives 3. The guard returns 0 for 0 as well, where v
// - 1 would wrap around and give 32.
uint32_t ceilLog2(uint32_t v) { return v <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(v - 1)); }

// A fill of one rectangle of a depth slice through a view: a compute blit for single-sample views, a
// described render blit otherwise.
struct ViewFill {
    // Everything here is borrowed: the view, the resource array and the pattern bytes must outlive
    // each call made through this object.
    BlitDispatchContext& dispatch;
    GantryKilnResource* const* resources;
    HAL300::Texture* view;
    BlitViewFormat format;
    const uint8_t* pattern;
    uint32_t texelBytes;  // of the view
    uint32_t blitFlags;

    bool byCompute(uint32_t z, const FillRect& r, BlitDispatchContext::BarrierMode mode) const
    {
        // The rectangle's 64-bit values are narrowed to 32 bits without a check, which relies on
        // the plan having refused regions outside the texture. The depth slice travels separately
        // as z.
        const BlitRegion region{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height),
                                static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y), 0, 0, 0};
        return dispatch.blitCDM(resources, view, 0, nullptr, nullptr, 0, blitFlags, z, &region, format.code,
                                texelBytes, 0, pattern, mode);
    }
    // The rectangle is given in pixels, and texture position and drawn rectangle coincide. Only
    // the render width accounts for samples.
    bool byRender(uint32_t z, const FillRect& r) const
    {
        Blit3DConfig c;
        const uint32_t vs = view->sampleCount;
        const uint32_t x = static_cast<uint32_t>(r.x), y = static_cast<uint32_t>(r.y);
        const uint32_t w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
        c.type = Blit3DConfig::kFill;
        c.sampleCount = vs;
        c.textureX = x;
        c.textureY = y;
        c.formatCode = format.code;
        c.regionWidth = w;
        c.regionHeight = h;
        // The width is scaled by the sample count rounded up to a power of two: 10 pixels at 4
        // samples give 10 << 2 = 40. The height and the rectangle itself stay in pixels.
        c.renderWidth = vs <= 1 ? w : w << ceilLog2(vs);
        c.renderHeight = h;
        c.rectangleX = x;
        c.rectangleY = y;
        c.slice = z;
        c.rectangleWidth = w;
        c.rectangleHeight = h;
        // Set as soon as either coordinate leaves the origin; a rectangle at (0, 0) keeps it 0
        // whatever its size.
        c.firstFlag = (x != 0 || y != 0) ? 1 : 0;
        const GantryKilnResource* const* destination = resources;
        return dispatch.render3D(destination, view, nullptr, nullptr, 0, pattern, texelBytes, c, blitFlags);
    }
};

} // namespace

// Clears the whole macroblocks in one or two passes over the depth slices: compression metadata
// first, then colour unless the plan is black. Both passes share one argument record, and only the
// target address changes from slice to slice. Returns false if there is no metadata or interior,
// if a record or program is missing, or if a dispatch fails.
bool BlitDispatchContext::fastClearTextureInterior(GantryKilnResource* const* resources, const HAL300::Texture& texture,
                                                   uint32_t slice, uint32_t level, uint32_t z, uint32_t depth,
                                                   const TextureFillPlan& plan, std::span<const uint8_t> pattern)
{
    using D = FastClearDriverTableLayout;
    HAL300::ContextCommon& c = *context;
    const CompressionMetadataGen2* metadata = texture.getCompressionMetadata();
    if (!metadata || !metadata->metadataPlanes[0] || plan.nX == 0 || plan.nY == 0) return false;
    const FastClearTextureFacts facts = fastClearTextureFacts(texture, 0);

    // The argument record first: a texel size without a record falls back before anything is encoded.
    FastClearArguments arguments;
    // Only the colour pass uses the multiplier. The black builder does not set it, and the other
    // builder overwrites it on success.
    uint32_t multiplier = 1;
    if (plan.black) {
        BlitDispatchParametersGen2_3::setupFastClearToBlackArguments(arguments, facts, plan.fx, plan.fy, plan.cntX,
                                                                     plan.cntY);
    } else if (!BlitDispatchParametersGen2_2::setupFastClearArguments(arguments, multiplier, pattern, facts, level,
                                                                      plan.fx, plan.fy, plan.cntX, plan.cntY)) {
        return false;
    }

    // From here on the compute stream is touched, so the checks that need no encoder state come
    // before this line.
    if (!beginComputePassIfNeeded(nullptr, true)) return false;
    bindComputeResourcesWithRestart(resources, nullptr, false);
    Device& device = *c.device->_impl;
    const uint32_t texel = BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(facts);
    BlitFastClearProgramKey colourKey, metadataKey;
    // The key carries the texel size in its upper part: a 4-byte texel gives 8 * 4 + 2 = 34, a
    // 16-byte one 130.
    colourKey.value = 8 * texel + 2;
    metadataKey.value = kFastClearMetadataWord;
    // Each program is looked up with its spill check for one 32-thread threadgroup.
    constexpr uint32_t kThreads = 32;
    // A black clear leaves this null on purpose; the test below accepts a missing colour program
    // only in that case.
    HAL300::BlitComputeProgramVariant* colour = plan.black ? nullptr : device.findOrCreateBlitProgramVariant(colourKey);
    if (colour) checkComputeBlitSpill(*colour, kThreads, kThreads);
    HAL300::BlitComputeProgramVariant* clearMetadata = device.findOrCreateBlitProgramVariant(metadataKey);
    if (clearMetadata) checkComputeBlitSpill(*clearMetadata, kThreads, kThreads);
    if (!clearMetadata || (!plan.black && !colour)) return false;

    auto& allocator = c.dataBufferAllocator;
    uint64_t argumentsAddress = 0;
    uint8_t* at = nullptr;
    // Reserves 96 bytes for a 48-byte record, which leaves room for the up to 15 bytes of padding
    // that the 16-byte alignment may take. The reservation must come before take.
    if (reserveGrowOrAbort(allocator, kPoolFastClearArguments, 2 * FastClearArguments::kSize) !=
            ReserveResult::Reserved ||
        !(at = allocator.take(kPoolFastClearArguments, FastClearArguments::kSize, 16, &argumentsAddress)))
        stopFor("fast-clear arguments");
    std::memcpy(at, arguments.bytes, FastClearArguments::kSize);

    // Encodes one dispatch per depth slice in [z, z + depth) and stops at the first failure. The
    // tables are rebuilt zeroed each time, so no slot carries over from the previous slice.
    auto pass = [&](const HAL300::BlitComputeProgramVariant& program, uint32_t word, uint32_t gx, bool metadataPass) {
        for (uint32_t k = z; k < z + depth; ++k) {
            BlitComputeArgumentSlots table{};
            BlitComputeDriverSlots driver{};
            setFastClearDriver(driver, D::threadsX, kThreads);
            setFastClearDriver(driver, D::threadsY, 1);
            setFastClearDriver(driver, D::threadsZ, 1);
            // The grid width is the only dimension in which the two passes differ: the metadata
            // pass takes the plan's metadataGridX, the colour pass nX times the multiplier. Both
            // use nY rows.
            setFastClearDriver(driver, D::gridX, gx);
            setFastClearDriver(driver, D::gridY, plan.nY);
            setFastClearDriver(driver, D::gridZ, 1);
            table[kFastClearArgumentsEntry] = argumentsAddress;
            // The level is relative to the texture, so its base level is added: level 1 of a view
            // starting at level 2 addresses storage level 3. The metadata pass writes plane 0 of
            // the metadata, the colour pass the texture's own memory.
            table[kFastClearTargetEntry] =
                metadataPass ? metadata->metadataPlanes[0]->getGPUVirtualAddress(slice, texture.baseLevel + level, k, 0)
                             : texture.getGPUVirtualAddress(slice, texture.baseLevel + level, k, 0);
            if (!dispatchComputeBlit(program, word, table, driver, 1, 1)) return false;
        }
        return true;
    };
    // The colour pass runs only after every metadata dispatch was encoded. For black the metadata
    // pass is the whole clear.
    bool done = pass(*clearMetadata, kFastClearMetadataWord, plan.metadataGridX, true);
    if (done && !plan.black) done = pass(*colour, colourKey.value, plan.nX * multiplier, false);
    // The barrier and the control word after it are written even when a pass failed, because
    // earlier slices may already be in the stream.
    writeComputeBlitBarrier({});
    uint8_t* word = nullptr;
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, allocator, 4, false, false,
                                                     kTarnCDMNoSequence, {}) ||
        !(word = allocator.take(kDataBufferPoolComputeControlStream, 4, 1)))
        stopFor("control word");
    std::memcpy(word, &kControlWordAfterBarrier, 4);
    return done;
}

// Fills one region of one level, over its depth slices, by the road the plan picks. Returns false
// for a resource of another texture class, one without an implementation, or a refused region; a
// fill with nothing to write counts as done and returns true.
bool LegacyBlitContext::fillTexture(KLNResource* resource, uint32_t level, uint32_t slice, const KLNRegion& region,
                                    const void* bytes, uint64_t patternLength)
{
    auto* object = dynamic_cast<TarnSorrelFamilyTexture*>(resource);
    if (!object || !object->impl()) return false;
    if (!bytes || patternLength == 0) return true;  // nothing to repeat: nothing is encoded
    HAL300::Texture& texture = *object->impl();
    const TextureFillRequest request = textureFillRequest(level, slice, region, bytes, patternLength);
    const TextureFillFacts facts = textureFillFacts(texture);
    const bool pbe = disablePBECompressionOnUICC();
    const TextureFillPlan plan = planTextureFill(facts, request, FillEngine::Hardware, pbe);
    const TextureFillRequest& r = plan.region;
    GantryKilnResource* const resources[3] = {object, nullptr, nullptr};

    if (plan.refused) return false;
    if (plan.road == TextureFillRoad::Nothing) return true;
    if (plan.road == TextureFillRoad::Buffer) {
        // The pattern repeated over one element of the texture (at most 16 bytes).
        uint8_t element[16];
        // One element covers all samples of a pixel: 4 samples of 4 bytes give 16. Larger products
        // are cut to 16 to fit the buffer, and 0 leaves nothing to repeat.
        const uint64_t e = std::min<uint64_t>(uint64_t{facts.sampleCount} * facts.texelBytes, sizeof element);
        if (e == 0) return true;
        expandFillPattern(request.pattern, std::span<uint8_t>(element, e));
        fillBuffer(resource, plan.bufferOffset, plan.bufferSize, element, e);
        return true;
    }

    auto [format, view] = textureFillView(BlitEngine::Hardware, texture, facts, plan, slice, level);
    const bool fastClear = plan.road == TextureFillRoad::FastClear;
    // On this engine the fast-clear road's edge view may take a multisampled level as a larger
    // single-sample one, as the plan says.
    if (fastClear) view.multisampleAsLarger = plan.edgeViewSingleSample2x2;
    // Without edge strips the region is made of whole macroblocks and no view is created. The
    // strip loop then runs zero times, so the null view inside fill is never used.
    const bool needsView = !fastClear || plan.stripCount != 0;
    std::unique_ptr<HAL300::Texture> viewTexture = needsView ? createTextureViewForBlit(texture, view) : nullptr;
    if (needsView && (!viewTexture || !viewTexture->format || viewTexture->format->bytesPerTexel == 0)) return true;
    const uint32_t tv = needsView ? viewTexture->format->bytesPerTexel : 0;
    // The pattern over one texel of the view, repeated when shorter (at most 16 bytes).
    uint8_t texel[16] = {};
    const uint32_t texelBytes = std::min<uint32_t>(tv, sizeof texel);
    expandFillPattern(request.pattern, std::span<uint8_t>(texel, texelBytes));
    // fill points at the local texel array and at the view owned by viewTexture, so both must stay
    // alive while it is used.
    const ViewFill fill{dispatch, resources, viewTexture.get(), format, texel, texelBytes, plan.blitFlags};
    const uint32_t z0 = static_cast<uint32_t>(r.z), depth = static_cast<uint32_t>(r.depth);

    if (!fastClear) {
        const FillRect whole{r.width, r.height, r.x, r.y};
        for (uint32_t z = z0; z < z0 + depth; ++z) {
            // Multisampled levels are drawn, single-sample ones go through compute. Either way
            // each depth slice is a separate blit.
            if (facts.sampleCount > 1) {
                fill.byRender(z, whole);
                continue;
            }
            auto mode = BlitDispatchContext::BarrierMode::Dependent;
            if (plan.blitFlags & kFillBlitFlagPBE) {
                mode = BlitDispatchContext::BarrierMode::After;
                // Under the compression switch, writes tracked so far are put behind a barrier
                // first. The tracker is then cleared so that they are not waited for again.
                if (dispatch.tracker.writes.count != 0) {
                    BlitUSCBarrier::barrier(dispatch.context->dataBufferAllocator, {});
                    dispatch.tracker.clear();
                }
            }
            fill.byCompute(z, whole, mode);
        }
        return true;
    }

    HAL300::ContextCommon& c = *dispatch.context;
    blitTraceEvent(c, kTraceStart);
    // Tracked writes are flushed once before the first strip; the strips and the interior below do
    // not consult the tracker here.
    if (dispatch.tracker.writes.count != 0) {
        BlitUSCBarrier::barrier(c.dataBufferAllocator, {});
        dispatch.tracker.clear();
    }
    // Four-sample edges use compute, other sample counts a render blit. The strips are passed on
    // exactly as planned; plan.shift is not applied here.
    const bool fourSamples = facts.sampleCount == 4;
    for (uint32_t z = z0; z < z0 + depth; ++z) {
        for (uint32_t i = 0; i < plan.stripCount; ++i) {
            if (!fourSamples) {
                fill.byRender(z, plan.strips[i]);
                continue;
            }
            // With an interior to follow, each strip is followed by a barrier. When the view fills
            // everything, only the last depth slice is: for slices 2 to 4, 2 and 3 get None and 4
            // gets After.
            const bool last = !plan.wholeRegionByView || z + 1 == z0 + depth;
            fill.byCompute(z, plan.strips[i],
                           last ? BlitDispatchContext::BarrierMode::After : BlitDispatchContext::BarrierMode::None);
        }
    }
    // The edges are encoded and the interior addresses the texture directly. fill still holds the
    // raw pointer, so it must not be used below this line.
    viewTexture.reset();
    if (plan.nX == 0 || plan.nY == 0) return true;
    // Gets the request's own pattern, not the expanded texel, which is empty when no view was
    // needed; the argument builder repeats short patterns itself.
    dispatch.fastClearTextureInterior(resources, texture, slice, level, z0, depth, plan, request.pattern);
    blitTraceEvent(c, kTraceEnd);
    return true;
}

} // namespace Tarn
