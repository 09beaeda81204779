// The newer compute encoder's blit-style commands: buffer copies and fills, texture copies (whole
// textures matched level by level, slices and levels, regions plane by plane), buffer-texture copies,
// mipmaps, compression maintenance, texture fills, indirect-command-buffer maintenance and the tools'
// buffer binding. They run on the kernel blit engine inside the encoder's current compute pass, texture
// commands on multisampled textures (fills excepted) on the legacy blit engine between two passes.
#include "compute/compute_context_klnnext.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_icb.h"
#include "blit/tarna_blit_tensor_copies.h"
#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_encoder_klnnext.h"
#include "indirect/tarna_argument_table.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "platform/kiln/tensor.h"
#include "programs/driver_program_keys.h"
#include "raytracing/ray_tracing_gpu_builder.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/pack_color.h"
#include "platform/kiln/render_pass_descriptor.h"
#include "texture/tarna_texture.h"

namespace Tarn {

namespace {

// Halves `x` until it fits in `y`; the number of halvings.
uint32_t shrinkSteps(TextureCopyExtent x, const TextureCopyExtent& y)
{
    // `x` is a copy, so the halving below leaves the caller's extent untouched.
    uint32_t steps = 0;
    // One dimension too large is enough to halve all three, as a mip chain does. Dimensions may
    // fall to 0 here rather than stop at 1, and 0 still counts as fitting: 8x1x1 into 2x1x1 goes
    // to 4x0x0, then 2x0x0, and gives 2 steps. The bound of 32 ends the loop in any case.
    while ((x.width > y.width || x.height > y.height || x.depth > y.depth) && steps < 32) {
        x.width >>= 1;
        x.height >>= 1;
        x.depth >>= 1;
        ++steps;
    }
    return steps;
}

}  // namespace

// Works out which level of the larger texture lines up with level 0 of the smaller one, then how
// many levels and slices both sides can supply from there. Nothing is encoded here; the caller
// passes the result on to the slice-and-level copy.
WholeTextureCopyPlan planWholeTextureCopy(const TextureCopyExtent& s, const TextureCopyExtent& d)
{
    WholeTextureCopyPlan p;
    // Just one side gets a starting level computed. The source is shrunk as soon as any of its
    // dimensions exceeds the destination's; otherwise the destination is shrunk, which gives 0
    // steps when the extents are equal.
    if (s.width > d.width || s.height > d.height || s.depth > d.depth) p.sourceLevel = shrinkSteps(s, d);
    else p.destinationLevel = shrinkSteps(d, s);
    // These are unsigned counts, so the subtraction is guarded: a source with 1 level and a
    // starting level of 2 has 0 levels left, where a plain 1 - 2 would wrap to a huge count.
    const uint32_t sourceLevels = s.levels > p.sourceLevel ? s.levels - p.sourceLevel : 0;
    const uint32_t destinationLevels = d.levels > p.destinationLevel ? d.levels - p.destinationLevel : 0;
    // The shorter remaining chain decides. A 256x256x1 source with 9 levels copied to a 64x64x1
    // destination with 3 levels starts at source level 2, which leaves 7 source levels against 3,
    // so 3 are copied.
    p.levelCount = std::min(sourceLevels, destinationLevels);
    p.sliceCount = std::min(s.slices, d.slices);
    return p;
}

// Cube textures store each face as a slice of its own, so a cube array of length 2 has 12 slices,
// while a plain array of length 2 has 2. Both the whole-texture copy and the CPU-access loop count
// slices this way.
uint32_t textureCopySliceCount(uint64_t textureType, uint32_t arrayLength)
{
    constexpr uint64_t kCube = 5, kCubeArray = 6;
    return textureType == kCube || textureType == kCubeArray ? arrayLength * 6 : arrayLength;
}

// Pairs up the planes of a region copy. Normally both sides start at plane 0, but a stencil view
// has its only data in what is plane 1 of a combined depth-stencil texture, so the combined side
// must start one plane later.
TextureCopyPlanes planTextureCopyPlanes(uint64_t sourceFormat, uint32_t sourcePlanes, uint64_t destinationFormat,
                                        uint32_t destinationPlanes)
{
    auto stencilView = [](uint64_t f) { return f == 261 || f == 262; };
    auto depthStencil = [](uint64_t f) { return f == 255 || f == 260; };
    TextureCopyPlanes p;
    // The smaller plane count limits the copy. With a two-plane source of format 260 and a
    // one-plane destination of format 261, the count is 1 and the source starts at plane 1, so
    // source plane 1 goes to destination plane 0 and depth is left out.
    p.count = std::min(sourcePlanes, destinationPlanes);
    if (stencilView(sourceFormat) && depthStencil(destinationFormat)) p.destinationFirst = 1;
    if (depthStencil(sourceFormat) && stencilView(destinationFormat)) p.sourceFirst = 1;
    return p;
}

// Maps the tools' non-positive indices onto slots by adding 68. The lower part of the range lands
// in the current argument table, the rest in the driver's own arguments, and an index outside -68
// to 0 yields a default-made slot.
ToolsBufferSlot toolsDispatchBufferSlot(int64_t index)
{
    // The index is a signed 32-bit number.
    const auto i = static_cast<int32_t>(index);
    // The comparison with the untruncated index rejects values that do not fit in 32 bits; without
    // it, 2^32 - 68 would be cut down to -68 and taken for slot 0.
    if (i != index || i < -68 || i > 0) return {};
    // Indices -68 to -38 become table slots 0 to 30.
    if (i <= -38) return {ToolsBufferSlot::Kind::ArgumentTable, static_cast<uint32_t>(i + 68)};
    // Numbering carries on from the table's range instead of restarting at 0: -37 is driver slot
    // 31 and 0 is driver slot 68.
    return {ToolsBufferSlot::Kind::Driver, static_cast<uint32_t>(i + 68)};
}

}  // namespace Tarn

namespace {

using Encoder = TarnSorrelFamilyComputeContext_klnnext;
using Tarn::HAL300::EncoderComputeServiceB;

TarnSorrelFamilyTexture* textureOf(KLNResource* r)
{
    // The cast gives null both for a null resource and for one that is not a texture, so callers
    // cover the two cases with a single test.
    return dynamic_cast<TarnSorrelFamilyTexture*>(r);
}

GantryKilnResource* resourceOf(KLNResource* r)
{
    // As with textures, null in or a resource of another class gives null out.
    return dynamic_cast<GantryKilnResource*>(r);
}

// The frame of every labelled command: the blit stage's owed barrier, the kernel engine, the scope.
class BlitFrame {
public:
    // The steps run in a fixed order: remember the dispatch flag, settle the barrier, fetch the
    // engine, then open the labelled scope. Settling comes first so that the barrier stands ahead
    // of the command's own work.
    BlitFrame(Encoder& encoder, const char* label) : _encoder(encoder)
    {
        // Without an implementation the frame stays closed: the engine pointer remains null,
        // `open()` answers false and the destructor has nothing to restore.
        if (!encoder._impl) return;
        // Must be read before the blit encodes anything, because the engine's dispatches go
        // through the same core and may change the flag.
        _dispatched = encoder._impl->core.dispatchedSinceBegin;
        encoder.settleBVHBarrier(Encoder::kStageBlit);
        _blit = &encoder._impl->kernelBlitContext();
        // The scope opens as soon as the frame is built, before a method has checked its
        // arguments, so even a command that then returns early has settled its barrier and been
        // labelled.
        _scope.emplace(encoder._impl->core, std::string(label));
        if (encoder.blitLabelLog) encoder.blitLabelLog->push_back(label);
    }
    // Blits are not dispatches: a timestamp after them still belongs to the kick's start.
    ~BlitFrame()
    {
        // This puts the earlier value back instead of clearing it: if the application had already
        // dispatched, the flag stays set after the blit.
        if (_blit && _encoder._impl) _encoder._impl->core.dispatchedSinceBegin = _dispatched;
    }
    // A copy would restore the flag a second time, so the frame is tied to one command.
    BlitFrame(const BlitFrame&) = delete;
    BlitFrame& operator=(const BlitFrame&) = delete;
    // The kernel engine, the command counted as blit work; null without a core.
    Tarn::BlitContextNext* kernel()
    {
        // Methods call this only after their argument checks, so a command that is turned away
        // does not mark the core as holding blit work.
        if (_blit) _encoder._impl->core.featureWord |= 2;
        return _blit;
    }
    // Whether the texture needs the legacy engine (multisampled).
    static bool legacy(const TarnSorrelFamilyTexture* texture)
    {
        // A null texture answers false, which lets callers pass the result of `textureOf`
        // directly; a resource that is no texture then takes the kernel path.
        return texture && Tarn::BlitUtil::requireLegacyBlit<true>(texture);
    }
    // Runs `op` on the legacy engine between two compute passes: the pass ends (the builder flushed
    // first when a barrier or fence asked for it), the kernel blits' tracked ranges are forgotten, the
    // engine's command closes with its fences behind the operation, and a new pass begins.
    template <class Op>
    void runLegacy(Op&& op)
    {
        // The order of the steps below matters: the current pass must be closed before the legacy
        // engine encodes, and its command committed before a new pass is opened. `op` runs to
        // completion in here, so the callers' lambdas can capture locals by reference.
        if (!_blit) return;
        Tarn::HAL300::ComputeContextKlnnext& impl = *_encoder._impl;
        EncoderComputeServiceB& c = impl.core;
        // Has to happen while the compute pass is still open, since the next step ends it.
        // Clearing the flag keeps a later split from flushing again for the same request.
        if (_encoder._bvh_builder && _encoder._bvhFlushOnSplit) {
            _encoder._bvh_builder->flush();
            _encoder._bvhFlushOnSplit = false;
        }
        c.suspendComputePass(Tarn::kDataBufferPoolComputeControlStream);
        // The tracked ranges describe work in the pass that has just ended; kept, they would be
        // compared with blits in the next pass.
        _blit->tracker.clear();
        // The two entries of the range bracket the operation: this one holds the next token before
        // `op` runs, and the other is read once it has finished, ahead of the commit.
        c.commandIndexRange[0] = c.userDrawTokenNext;
        Tarn::LegacyBlitContext& legacy = impl.legacyBlitContext(false);
        op(legacy);
        // The kicks on either side are ordered through the pass's proxy resource.
        if (GantryKilnResource* proxy = c.getProxyResourceForRestart())
            GantryResourceListAddResource(c.resourceList, &proxy->_res, Tarn::kComputeUsageReadWrite);
        c.commandIndexRange[1] = c.userDrawTokenNext;
        legacy.dispatch.commit();
        // Opens the pass that later commands of this encoder go into. Each split costs an end and
        // a restart, which is why callers put their loops over planes, slices or levels inside one
        // `op`.
        c.resumeComputePass(Tarn::kDataBufferPoolComputeControlStream);
    }
    // Callers test this before they use `kernel()`, which returns null on a closed frame.
    bool open() const { return _blit != nullptr; }

private:
    Encoder& _encoder;
    Tarn::BlitContextNext* _blit = nullptr;
    bool _dispatched = false;
    // Optional because the scope needs a core, which exists only when the encoder has an
    // implementation. It is destroyed after the destructor's body, so the dispatch flag is
    // restored before the scope closes.
    std::optional<Tarn::UserCommandScope<EncoderComputeServiceB>> _scope;
};

Tarn::TextureCopyExtent extentOf(const TarnSorrelFamilyTexture& t)
{
    // Slices are counted with cube faces included, while depth stays a dimension of its own: it
    // shrinks from level to level, whereas the slice count does not.
    return {t.width(), t.height(), t.depth(), t.mipmapLevelCount(), Tarn::textureCopySliceCount(t.textureType(), t.arrayLength())};
}

uint32_t planesOf(const TarnSorrelFamilyTexture& t)
{
    // At least one plane is reported, even without an implementation, so the plane loops of a
    // region copy still run once.
    return t.impl() ? std::max(1u, t.impl()->getNumPlanes()) : 1u;
}

}  // namespace

// ---- buffers -------------------------------------------------------------------------------------------

void Encoder::copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(KLNResource* source, uint64_t sourceOffset,
                                                                          KLNResource* destination, uint64_t destinationOffset,
                                                                          uint64_t size)
{
    BlitFrame frame(*this, "driver-copy-from-buffer-to-buffer");
    GantryKilnResource* s = resourceOf(source);
    GantryKilnResource* d = resourceOf(destination);
    if (!frame.open() || !s || !d) return;
    // Offsets are added to each buffer's GPU address here, so the engine gets absolute addresses
    // along with the resources they belong to.
    frame.kernel()->copyBufferToBufferImpl(d, d->_res.gpuAddress + destinationOffset, s, s->_res.gpuAddress + sourceOffset, size);
}

void Encoder::fillBuffer_range_value(KLNResource* buffer, KLNRange range, uint8_t value)
{
    BlitFrame frame(*this, "driver-fill-buffer");
    GantryKilnResource* b = resourceOf(buffer);
    if (!frame.open() || !b) return;
    // A single byte is passed as a pattern of length 1, which lets the engine's one fill routine
    // serve both this and the four-byte variant.
    frame.kernel()->fillBuffer(b, b->_res.gpuAddress + range.location, range.length, &value, 1);
}

void Encoder::fillBuffer_range_pattern4(KLNResource* buffer, KLNRange range, uint32_t pattern)
{
    BlitFrame frame(*this, "driver-fill-buffer");
    GantryKilnResource* b = resourceOf(buffer);
    if (!frame.open() || !b) return;
    uint8_t bytes[4];
    // The pattern keeps its in-memory byte order: on a little-endian host 0x11223344 is written as
    // 44 33 22 11.
    std::memcpy(bytes, &pattern, 4);
    frame.kernel()->fillBuffer(b, b->_res.gpuAddress + range.location, range.length, bytes, 4);
}

// ---- textures ------------------------------------------------------------------------------------------

void Encoder::copyFromTexture_toTexture(KLNResource* source, KLNResource* destination)
{
    const TarnSorrelFamilyTexture* s = textureOf(source);
    const TarnSorrelFamilyTexture* d = textureOf(destination);
    // No frame is opened here, because the slice-and-level copy called below opens its own; a
    // second one would label the same command twice.
    if (!_impl || !s || !d) return;
    const Tarn::WholeTextureCopyPlan p = Tarn::planWholeTextureCopy(extentOf(*s), extentOf(*d));
    copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
        source, 0, p.sourceLevel, destination, 0, p.destinationLevel, p.sliceCount, p.levelCount);
}

void Encoder::copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNResource* destination, uint64_t destinationSlice,
    uint64_t destinationLevel, uint64_t sliceCount, uint64_t levelCount)
{
    BlitFrame frame(*this, "driver-copy-from-texture-to-texture");
    const TarnSorrelFamilyTexture* s = textureOf(source);
    const TarnSorrelFamilyTexture* d = textureOf(destination);
    if (!frame.open() || !s || !d) return;
    const auto ds = static_cast<uint32_t>(destinationSlice), dl = static_cast<uint32_t>(destinationLevel);
    const auto ss = static_cast<uint32_t>(sourceSlice), sl = static_cast<uint32_t>(sourceLevel);
    const auto slices = static_cast<uint32_t>(sliceCount), levels = static_cast<uint32_t>(levelCount);
    // One multisampled side is enough to send the whole copy to the legacy engine. Both engines
    // take the destination's arguments before the source's, the reverse of this method's own
    // order.
    if (BlitFrame::legacy(s) || BlitFrame::legacy(d)) {
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) { h.copyTextureToTexture(destination, ds, dl, source, ss, sl, slices, levels); });
        return;
    }
    frame.kernel()->copyTextureToTexture(destination, ds, dl, source, ss, sl, slices, levels);
}

void Encoder::copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
    KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin)
{
    BlitFrame frame(*this, "driver-copy-from-texture-to-texture");
    const TarnSorrelFamilyTexture* s = textureOf(source);
    const TarnSorrelFamilyTexture* d = textureOf(destination);
    if (!frame.open() || !s || !d) return;
    // Planes are chosen from the formats and plane counts of both textures, then copied one by one
    // with the same slice, level, origin and size.
    const Tarn::TextureCopyPlanes planes = Tarn::planTextureCopyPlanes(s->pixelFormat(), planesOf(*s), d->pixelFormat(), planesOf(*d));
    if (BlitFrame::legacy(s) || BlitFrame::legacy(d)) {
        // All planes are copied inside one legacy operation, so a depth-stencil copy splits the
        // compute pass once and not once per plane.
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) {
            for (uint32_t i = 0; i < planes.count; ++i)
                h.copyTextureToTextureImpl(destination, planes.destinationFirst + i, static_cast<uint32_t>(destinationSlice),
                                           static_cast<uint32_t>(destinationLevel), destinationOrigin, source,
                                           planes.sourceFirst + i, static_cast<uint32_t>(sourceSlice),
                                           static_cast<uint32_t>(sourceLevel), sourceOrigin, sourceSize);
        });
        return;
    }
    Tarn::BlitContextNext* blit = frame.kernel();
    for (uint32_t i = 0; i < planes.count; ++i)
        blit->copyTextureToTextureImpl(destination, planes.destinationFirst + i, static_cast<uint32_t>(destinationSlice),
                                       static_cast<uint32_t>(destinationLevel), destinationOrigin, source, planes.sourceFirst + i,
                                       static_cast<uint32_t>(sourceSlice), static_cast<uint32_t>(sourceLevel), sourceOrigin,
                                       sourceSize);
}

void Encoder::copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
    KLNResource* buffer, uint64_t offset, uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t options)
{
    BlitFrame frame(*this, "driver-copy-from-texture-to-buffer");
    // Only null is checked here: the resources go to the engine as they are, without a cast to a
    // texture or buffer class.
    if (!frame.open() || !source || !buffer) return;
    const auto slice = static_cast<uint32_t>(sourceSlice), level = static_cast<uint32_t>(sourceLevel);
    // The legacy engine refuses multisampled textures here with its own message.
    if (BlitFrame::legacy(textureOf(source))) {
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) {
            h.copyTextureToBuffer(buffer, offset, bytesPerRow, bytesPerImage, source, slice, level, sourceOrigin, sourceSize, options);
        });
        return;
    }
    frame.kernel()->copyTextureToBuffer(buffer, offset, bytesPerRow, bytesPerImage, source, slice, level, sourceOrigin, sourceSize, options);
}

void Encoder::copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
    KLNResource* buffer, uint64_t offset, uint64_t bytesPerRow, uint64_t bytesPerImage, KLNSize size, KLNResource* texture,
    uint64_t slice, uint64_t level, KLNOrigin origin, uint64_t options)
{
    BlitFrame frame(*this, "driver-copy-from-buffer-to-texture");
    if (!frame.open() || !buffer || !texture) return;
    const auto s = static_cast<uint32_t>(slice), l = static_cast<uint32_t>(level);
    // Only the texture decides which engine runs; the buffer has no say in it.
    if (BlitFrame::legacy(textureOf(texture))) {
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) {
            h.copyBufferToTexture(texture, s, l, origin, size, buffer, offset, bytesPerRow, bytesPerImage, options);
        });
        return;
    }
    frame.kernel()->copyBufferToTexture(texture, s, l, origin, size, buffer, offset, bytesPerRow, bytesPerImage, options);
}

void Encoder::generateMipmapsForTexture(KLNResource* texture)
{
    BlitFrame frame(*this, "driver-generate-mipmaps-for-texture");
    if (!frame.open() || !texture) return;
    // The whole mip chain is handed over as one operation, so a multisampled texture causes a
    // single split of the pass.
    if (BlitFrame::legacy(textureOf(texture))) {
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) { h.generateMipmapsForTexture(texture); });
        return;
    }
    frame.kernel()->generateMipmapsForTexture(texture);
}

void Encoder::fillTexture_level_slice_region_bytes_length(KLNResource* texture, uint64_t level, uint64_t slice,
                                                          KLNRegion region, const void* bytes, uint64_t length)
{
    // Fills stay on the kernel engine whatever the sample count.
    BlitFrame frame(*this, "driver-fill-texture");
    if (!frame.open() || !texture) return;
    frame.kernel()->fillTexture(texture, static_cast<uint32_t>(level), static_cast<uint32_t>(slice), region, bytes, length);
}

// ---- colour fills --------------------------------------------------------------------------------------

void Encoder::fillTexture_level_slice_region_color(KLNResource* texture, uint64_t level, uint64_t slice, KLNRegion region,
                                                   const KLNClearColor& color)
{
    // The texture's own format is used for packing. A resource that is not a texture has none to
    // offer, so the invalid format is passed on instead.
    const TarnSorrelFamilyTexture* t = textureOf(texture);
    fillTexture_level_slice_region_color_pixelFormat(texture, level, slice, region, color,
                                                     t ? t->pixelFormat() : KLNPixelFormatInvalid);
}

// The format is a separate argument so that a colour can be packed for a format other than the one
// the texture was created with, for instance that of a view.
void Encoder::fillTexture_level_slice_region_color_pixelFormat(KLNResource* texture, uint64_t level, uint64_t slice,
                                                               KLNRegion region, const KLNClearColor& color,
                                                               KLNPixelFormat pixelFormat)
{
    // No scope of its own: the byte fill's labels the command.
    const double rgba[4] = {color.red, color.green, color.blue, color.alpha};
    // Zeroed and sized for the longest packed texel; `length` then tells the byte fill how much of
    // it belongs to this format.
    uint8_t texel[KLNPackColorMaxBytes] = {};
    const size_t length = KLNPackColor(pixelFormat, rgba, texel);
    fillTexture_level_slice_region_bytes_length(texture, level, slice, region, texel, length);
}

// ---- compression maintenance (the engine checks which levels are compressed) ----------------------------

void Encoder::optimizeContentsForGPUAccess(KLNResource* texture)
{
    BlitFrame frame(*this, "driver-optimize-contents-for-gpu-access");
    if (!frame.open() || !texture) return;
    if (BlitFrame::legacy(textureOf(texture))) {
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) { h.optimizeContentsForCompressedAccess(texture); });
        return;
    }
    // This form passes the texture as a whole, unlike the CPU-access counterpart, which walks
    // through slices and levels itself.
    frame.kernel()->optimizeContentsForCompressedAccess(texture);
}

void Encoder::optimizeContentsForGPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level)
{
    BlitFrame frame(*this, "driver-optimize-contents-for-gpu-access");
    if (!frame.open() || !texture) return;
    const auto s = static_cast<uint32_t>(slice), l = static_cast<uint32_t>(level);
    if (BlitFrame::legacy(textureOf(texture))) {
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) { h.optimizeContentsForCompressedAccess(texture, s, l); });
        return;
    }
    frame.kernel()->optimizeContentsForCompressedAccess(texture, s, l);
}

void Encoder::optimizeContentsForCPUAccess(KLNResource* texture)
{
    BlitFrame frame(*this, "driver-optimize-contents-for-cpu-access");
    const TarnSorrelFamilyTexture* t = textureOf(texture);
    if (!frame.open() || !t) return;
    // Each cube face has to be visited as a slice: a cube array of length 2 with 9 levels takes 12
    // x 9 = 108 calls.
    const uint32_t slices = Tarn::textureCopySliceCount(t->textureType(), t->arrayLength());
    if (BlitFrame::legacy(t)) {
        // The loops sit inside the operation so that the pass is split once for the texture, not
        // once for each slice and level.
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) {
            for (uint32_t s = 0; s < slices; ++s)
                for (uint32_t l = 0; l < t->mipmapLevelCount(); ++l) h.optimizeContentsForUncompressedAccess(texture, s, l);
        });
        return;
    }
    Tarn::BlitContextNext* blit = frame.kernel();
    for (uint32_t s = 0; s < slices; ++s)
        for (uint32_t l = 0; l < t->mipmapLevelCount(); ++l) blit->optimizeContentsForUncompressedAccess(texture, s, l);
}

void Encoder::optimizeContentsForCPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level)
{
    BlitFrame frame(*this, "driver-optimize-contents-for-cpu-access");
    if (!frame.open() || !texture) return;
    const auto s = static_cast<uint32_t>(slice), l = static_cast<uint32_t>(level);
    if (BlitFrame::legacy(textureOf(texture))) {
        frame.runLegacy([&](Tarn::LegacyBlitContext& h) { h.optimizeContentsForUncompressedAccess(texture, s, l); });
        return;
    }
    frame.kernel()->optimizeContentsForUncompressedAccess(texture, s, l);
}

// ---- indirect command buffers --------------------------------------------------------------------------

void Encoder::resetCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer* buffer, KLNRange range)
{
    BlitFrame frame(*this, "driver-reset-commands-in-buffer");
    if (!frame.open() || !buffer || !buffer->_buffer) return;
    // A reset has no source, hence the null buffer and index 0 in the source's place. The last
    // argument tells the engine whether the commands are compute commands.
    frame.kernel()->blitICBCommon(buffer->_buffer.get(), static_cast<uint32_t>(range.location), nullptr, 0,
                                  static_cast<uint32_t>(range.length), Tarn::ICBBlitOpReset,
                                  buffer->_type == TarnSorrelFamilyIndirectCommandBuffer::kTypeCompute ? 1 : 0);
}

void Encoder::copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(TarnSorrelFamilyIndirectCommandBuffer* source,
                                                                                 KLNRange range,
                                                                                 TarnSorrelFamilyIndirectCommandBuffer* destination,
                                                                                 uint64_t destinationIndex)
{
    BlitFrame frame(*this, "driver-copy-indirect-command-buffer");
    if (!frame.open() || !source || !destination || !source->_buffer || !destination->_buffer) return;
    // Both ranges have the same length: `range` selects the source commands, and they land from
    // `destinationIndex` onwards. The compute flag is taken from the source buffer.
    frame.kernel()->blitICBCommon(destination->_buffer.get(), static_cast<uint32_t>(destinationIndex), source->_buffer.get(),
                                  static_cast<uint32_t>(range.location), static_cast<uint32_t>(range.length), Tarn::ICBBlitOpCopy,
                                  source->_type == TarnSorrelFamilyIndirectCommandBuffer::kTypeCompute ? 1 : 0);
}

void Encoder::optimizeIndirectCommandBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer*, KLNRange)
{
    // Nothing to optimise: the frame alone (an owed barrier is still settled).
    BlitFrame frame(*this, "driver-optimize-indirect-command-buffer");
}

// ---- tensors -------------------------------------------------------------------------------------------

void Encoder::copyFromTensor_sourceSlice_toTensor_destinationSlice(KLNResource* source, const KLNTensorSlice& sourceSlice,
                                                                  KLNResource* destination, const KLNTensorSlice& destinationSlice)
{
    constexpr const char* kMethod = "copyFromTensor:sourceSlice:toTensor:destinationSlice:";
    using A = Tarn::TensorBlitArgumentsLayout;
    BlitFrame frame(*this, "driver-copy-from-tensor");
    if (!frame.open()) return;
    // Both sides must resolve to tensors before anything is allocated or bound; a failure is
    // reported and the command ends with its frame alone.
    Tarn::TensorBlitSide s, d;
    if (!Tarn::tensorBlitSideOf(source, sourceSlice, s) || !Tarn::tensorBlitSideOf(destination, destinationSlice, d)) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The source and the destination of a tensor copy must be tensors");
        return;
    }
    // Mend: a slice with a dimension of size 0 holds no element, so it copies nothing (rather than
    // skipping the dimension and copying the rest).
    for (const Tarn::TensorBlitSide* side : {&s, &d})
        for (uint32_t i = 0; i < std::min(side->sliceRank, A::kMaxRank); ++i)
            if (side->dimensions[i] == 0) return;
    // The plan is written straight into memory the GPU will read: `record` is the CPU's pointer to
    // it, `recordGpu` the address bound for the shader further down.
    EncoderComputeServiceB& c = _impl->core;
    uint64_t recordGpu = 0;
    uint8_t* record = c.allocateDataBuffer(&recordGpu, A::kSize, false);
    Tarn::TensorBlitPlan plan;
    // A rank-0 slice of a tensor that is not a scalar, or a slice of more than 16 dimensions, copies nothing.
    if (!record || !Tarn::planTensorBlit(s, d, {record, A::kSize}, &plan) || plan.threads == 0) return;
    // The dispatch grid holds 32-bit counts, so this test must precede the narrowing below; 2^32
    // threads would otherwise become 0.
    if (plan.threads > UINT32_MAX) {
        KLNReportFailure(kMethod, __LINE__, "%s", "A tensor copy of more than 2^32 - 1 threads is not supported");
        return;
    }
    // The key is used as constructed, with nothing from the plan put into it, so tensor copies
    // share one pipeline and their differences travel in the record.
    Tarn::TensorBlitProgramKey key;
    Tarn::ComputePipeline* pipeline = c.device->_impl->findOrCreateTensorBlitPipeline(key);
    if (!pipeline) return;
    Tarn::BlitContextNext* blit = frame.kernel();
    Tarn::KSLBlitDispatchContextNext& dispatch = blit->dispatch;
    // The plan already holds final GPU addresses, so the buffers are bound by address with no
    // resource attached: source at 0, destination at 1, record at 2.
    dispatch.bindBuffer(nullptr, plan.sourceAddress, 0);
    dispatch.bindBuffer(nullptr, plan.destinationAddress, 1);
    dispatch.bindBuffer(nullptr, recordGpu, 2);
    // The application's pipeline is remembered because the copy replaces it on the shared core;
    // without the restore at the end, the application's next dispatch would run the tensor copy's
    // program.
    Tarn::ComputePipeline* previous = c.pipeline;
    c.setPipelineCommon(pipeline);
    const auto threads = static_cast<uint32_t>(plan.threads);
    const uint32_t grid[3] = {threads, 1, 1};
    // The group is as wide as the pipeline allows but no wider than the grid: with a limit of
    // 1024, a copy of 10 threads uses groups of 10 and one of 5000 uses groups of 1024. The outer
    // maximum keeps the width from being 0.
    const uint32_t group[3] = {std::max(1u, std::min(threads, pipeline->maxTotalThreadsPerThreadgroup)), 1, 1};
    dispatch.execute(0, grid, group);
    // In a concurrent encoder dispatches may overlap, so the barrier makes later ones wait for the
    // copied elements. It must come after the copy's dispatch to cover it.
    if (c.dispatchType == KLNDispatchTypeConcurrent) c.encodeBarrier(Tarn::kDataBufferPoolComputeControlStream, 0, false, false);
    if (previous) c.setPipelineCommon(previous);
}

// ---- tools ---------------------------------------------------------------------------------------------

void Encoder::setToolsDispatchBufferSPI_atIndex(uint64_t value, int64_t index)
{
    // This only changes bindings and encodes no work, so there is no frame: no barrier is settled
    // and no label is recorded.
    if (!_impl) return;
    const Tarn::ToolsBufferSlot slot = Tarn::toolsDispatchBufferSlot(index);
    switch (slot.kind) {
    case Tarn::ToolsBufferSlot::Kind::ArgumentTable: {
        // Mend: without a table (or past its buffers) there is nothing to write into.
        Tarn::HAL300::ConfigurableLayoutUserArgumentTable* table = _impl->currentArgumentTable;
        // The mapping can give table slots up to 30, yet the table in use may have fewer buffers,
        // so the slot is checked against its actual count.
        if (!table || !table->block || slot.slot >= table->bufferCount) return;
        std::memcpy(table->bufferSlot(slot.slot), &value, sizeof value);
        // Must follow the write, so that the table is noted as changed with the new value already
        // in place.
        table->noteChange();
        return;
    }
    case Tarn::ToolsBufferSlot::Kind::Driver:
        // The slot arrives with its offset included, so index -37 writes driver slot 31.
        _impl->core.driverArgs->setSlot(slot.slot, value, 0);
        return;
    case Tarn::ToolsBufferSlot::Kind::None:
        // An index outside the accepted range is ignored without a report.
        return;
    }
}
