/*
 * Builds GPU commands for blits that run as a fast render pass over the destination or as a TA
 * draw whose vertex program copies texels to a buffer. The entry points work in the same order:
 * start a command record, choose a program variant by key, size its spill, fill the argument and
 * driver tables, emit the draw and end the record. The helpers write straight into that record at
 * fixed layout offsets, and they size spill against the device's fragment and vertex spill
 * buffers, which outlast the command. Once a record has been started, a failure only clears `ok`,
 * so the record is still marked skipped and ended.
 */
#include "blit/tarna_blit_render_commands.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "blit/blit_program_keys.h"
#include "blit/blit_region.h"
#include "blit/tarna_blit_compute_blits.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/trace.h"
#include "programs/blit_program_variants.h"
#include "render/framebuffer.h"
#include "render/render_pipeline_binding.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_spill_info_gen4.h"
#include "memory/tarna_buffer.h"
#include "texture/texture_device_binding.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

using Header = DockyardDriverCommandLayout;
using Fast = DockyardFastRenderBlitLayout;
using Kick = DockyardRenderCommandLayout;

// Trace events around every render and TA blit.
constexpr uint32_t kBlitTraceBegin = 0x43, kBlitTraceEnd = 0x44;
// Fast-render and TA commands size their tile programs' spill with the fragment stage's spill buffer.
constexpr uint32_t kVertexStage = 1;
// Slots of the fragment and vertex tables the render and TA blits hand to the loader.
constexpr size_t kFragmentArgumentSlots = 16, kFragmentDriverSlots = 8;
constexpr size_t kVertexArgumentSlots = 16, kVertexDriverSlots = 8;
// The vertex table's device word (project choice: the device keeps no word for its render programs).
constexpr uint32_t kVertexDeviceWordSlot = 4;
constexpr uint64_t kVertexDeviceWord = 0;
// Project choice: the device's index for the fragment key's device word (the device keeps none).
constexpr uint32_t kBlitDeviceIndex = 0;
// Usage of the TA command's dummy attachment.
constexpr uint64_t kDummyAttachmentUsage = 0x10;
// Revision bound of the store-control word.
constexpr uint32_t kStoreControlRevision = 0xAFFFF;

// The framebuffer's reference of a resource array: the resource and the companions that are buffers.
FramebufferResourceReference referenceOf(const GantryKilnResource* const* resources)
{
    FramebufferResourceReference ref;
    // A null array is allowed and gives a default reference. A non-null array must have three
    // readable entries, because indices 0 to 2 are read below without a count.
    if (!resources) return ref;
    ref.resource = const_cast<GantryKilnResource*>(resources[0]);
    // Entry `i + 1` of the array goes to companion slot `i`. The `dynamic_cast` gives null for an
    // empty entry as well as for a resource that is not a buffer, so both leave their slot at its
    // default.
    for (unsigned i = 0; i < 2; ++i)
        if (auto* b = dynamic_cast<const TarnSorrelFamilyBuffer*>(resources[i + 1]))
            ref.residencyResources[i] = reinterpret_cast<uintptr_t>(b);
    return ref;
}

// A one-attachment framebuffer of `width` x `height` over `texture` (slice, level) with the three
// action flags; null when the device cannot build one.
std::unique_ptr<HAL300::Framebuffer> blitFramebuffer(HAL300::ContextCommon& c, const GantryKilnResource* const* resources,
                                                     HAL300::Texture* texture, uint32_t slice, uint32_t level,
                                                     bool clear, bool load, bool store, uint32_t width, uint32_t height)
{
    // `ref` and `textures` are locals that the config receives by address, so the framebuffer has
    // to be constructed and its store actions finalized before this function returns.
    const FramebufferResourceReference ref = referenceOf(resources);
    HAL300::Texture* textures[1] = {texture};
    FramebufferDriverConfig config(1, &ref, textures, nullptr, 0, clear, load, store);
    // The slice and level are chosen before `buildDrawBufferState`, so that the state is built
    // from the attachment as it will be rendered.
    config.attachments[0].slice = slice;
    config.attachments[0].level = level;
    config.buildDrawBufferState(0, false);
    // A zero extent becomes 1, so a 0 x 5 request makes a 1 x 5 framebuffer.
    auto fb = std::make_unique<HAL300::Framebuffer>(c.device, c.commandBufferCore, config, std::max(width, 1u),
                                                    std::max(height, 1u), true);
    fb->finalizeStoreActions();
    return fb;
}

// The render-stage spill of the pass's tile programs, from the state loader's register-usage maxima;
// the descriptor at `descriptorOffset` (record offset) when a need grew.
void sizeTileProgramSpill(HAL300::ContextCommon& c, const BlitUSCStateLoader& loader, const HAL300::Framebuffer& fb,
                          TarnStreamHardwareCommandRec* rec, size_t descriptorOffset)
{
    Device& core = *c.device->_impl;
    SpillInfoGen4 spill(core, core._fragmentSpillBuffer.get());
    // The maxima come from the loader, so `setupBlitCommand` must have run on it first. Entry 0
    // serves as the first two needs and entry 2 as the third; entry 1 takes no part.
    const uint32_t u0 = loader.registerUsageMaxima[0], u2 = loader.registerUsageMaxima[2];
    // The descriptor in the record is written only when the check reports growth. Otherwise the
    // record keeps what it already holds there.
    if (spill.checkSpillParamsForRender(SpillInfoGen4::kStageRenderBlit, u0, u0, u2, fb.tileMemorySizes))
        spill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + descriptorOffset), false);
}

// Gives a view into the record, not a copy: what the loader writes through the span lands in the
// command itself.
std::span<uint8_t> part3D(TarnStreamHardwareCommandRec* rec, size_t offset)
{
    return {rec->record() + offset, DockyardBlit3DPartLayout::kSize};
}

}  // namespace

RenderBlitFramebufferFields renderBlitFramebufferFields(const HAL300::Framebuffer& fb)
{
    RenderBlitFramebufferFields f;
    // The bound is the last accepted value: with the limit 0xAFFFF, revision 0xAFFFF is not above
    // it, while 0xB0000 is. Fields that are not assigned here keep the defaults of the struct.
    f.revisionCheck = !Framebuffer::compressionRevisionAbove(fb.device, kStoreControlRevision);
    f.width = fb.width;
    f.height = fb.height;
    f.sampleCount = fb.sampleCount;
    std::memcpy(f.samplePositions, fb.samplePositions, sizeof f.samplePositions);
    f.tileWidth = fb.tileWidth;
    f.tileHeight = fb.tileHeight;
    return f;
}

// The view borrows pointers from the variant, which must therefore outlive it. A variant without
// `esl` gives a view with no program or state, which is why the blits test `esl` before they ask
// for a view.
BlitProgramView blitFragmentProgramView(const HAL300::BlitFragmentProgramVariant& v)
{
    BlitProgramView view;
    if (v.esl) {
        view.program = &v.esl->encoder;
        view.state = v.esl.get();
    }
    // The source index is shifted by one: stage word 0 is shader word 1 and stage word 3 is shader
    // word 4, so shader word 0 is left out.
    for (size_t i = 0; i < 4; ++i) view.stageWords[i] = v.fragmentShaderWords[i + 1];
    view.gather = v.gatherDescription.get();
    view.debugIdentifier = static_cast<uint32_t>(v.uniqueId);
    return view;
}

std::array<uint32_t, 2> blitFragmentPrimitiveWords(const HAL300::BlitFragmentProgramVariant& v)
{
    return {static_cast<uint32_t>(v.passControlWord), static_cast<uint32_t>(v.fixedControlWord)};
}

BlitVertexProgramView blitVertexProgramView(const HAL300::BlitVertexProgramVariant& v)
{
    BlitVertexProgramView view;
    if (v.esl) {
        view.program.program = &v.esl->encoder;
        view.program.state = v.esl.get();
    }
    view.program.debugIdentifier = static_cast<uint32_t>(v.uniqueId);
    const auto& w = v.vertexShaderWords;
    const uint64_t extra = v.varyingWordsAddress;
    // Pairs of 32-bit words are packed with the lower index in the low half: words 1 and 2 give
    // 0x0000000200000001. The upper word is widened before the shift, because shifting a 32-bit
    // value by 32 is undefined.
    view.words.word0 = w[0] | (uint64_t{w[1]} << 32);
    view.words.word1 = w[2] | (uint64_t{w[3]} << 32);
    view.words.word2 = w[4];
    // The 64-bit extra address straddles two words. For 0x1122334455 the low half 0x22334455 goes
    // to the top of `word3`, above `w[6]`, and the remaining 0x11 goes to `word4`.
    view.words.word3 = w[6] | ((extra & 0xFFFFFFFFu) << 32);
    view.words.word4 = static_cast<uint32_t>(extra >> 32);
    view.words.primitiveState = v.outputSelectWord;
    return view;
}

std::array<uint64_t, 4> blitSourceDescriptor(const HAL300::Texture& t, uint32_t slice)
{
    // Works on a copy of the four read-state words, so placing the descriptor for one slice leaves
    // the texture's own state unchanged for other users.
    const BlitImageDescriptor d = {t.readState[0], t.readState[1], t.readState[2], t.readState[3]};
    return placeBlitImageDescriptor(d, t.getGPUVirtualAddress(slice, 0, 0, 0), true, t.mipmapLevelCount, t.baseLevel);
}

std::unique_ptr<HAL300::Texture> makeTABlitDummyAttachment(TarnSorrelFamilyDevice* device, uint64_t gpuAddress)
{
    // This null result is the failure that `buildTABlitStartObjects` tests before it touches the
    // record.
    if (!device || !device->_impl) return nullptr;
    TextureGen4Params p;
    p.device = device->_impl->textureBinding().context();
    p.requestedOrder = kTarnMemoryOrderTiled;
    p.textureType = KLNTextureType2D;
    p.pixelFormat = 13;  // eight-bit unsigned integer
    p.usage = kDummyAttachmentUsage;
    p.storageMode = KLNStorageModePrivate;
    p.compressionSettings = TarnTextureCompressionSettings::kDisabled;
    p.swizzle = kTarnIdentitySwizzle;
    p.withoutDescriptorSlot = true;
    auto t = std::make_unique<HAL300::Texture>(p);
    // The address is assigned after construction, and `texBaseAddressesUpdated` has to follow it
    // so that the texture's base addresses match the new value.
    t->gpuAddress = gpuAddress;
    t->texBaseAddressesUpdated();
    return t;
}

bool buildTABlitStartObjects(BlitDispatchContext& dispatch, TarnStreamHardwareCommandRec* rec, uint64_t attachmentGpu)
{
    HAL300::ContextCommon& c = *dispatch.context;
    std::unique_ptr<HAL300::Texture> dummy = makeTABlitDummyAttachment(c.device, attachmentGpu);
    // Leaves before anything is written to the record, unlike the later failures, which let the
    // remaining fields be filled in first.
    if (!dummy) return false;
    // Three nulls match the three entries that `referenceOf` reads; the dummy has no resource
    // object behind it.
    const GantryKilnResource* const none[3] = {nullptr, nullptr, nullptr};
    // The attachment is loaded and stored, not cleared, so the pass starts from the bytes already
    // there and writes them back. `fb` is declared after `dummy` and is thus destroyed before the
    // texture it was built over.
    std::unique_ptr<HAL300::Framebuffer> fb = blitFramebuffer(c, none, dummy.get(), 0, 0, false, true, true, 1, 1);
    BlitUSCStateLoader loader;
    loader.tracker = dispatch.taTracker;
    // The result is kept instead of being returned at once, so spill, registers and fields are
    // still written, and the caller learns of the failure from the return value.
    const bool ok = loader.setupBlitCommand(part3D(rec, Kick::k3DPartOffset), c.resourceList, c.dataBufferAllocator, *fb);
    sizeTileProgramSpill(c, loader, *fb, rec, Kick::kFragmentUMADescriptorOffset);
    // Mend: a rate-map block that does not fit is reported by the framebuffer; the command is then refused.
    const bool placed = fb->allocateDatabufferResources(&c.dataBufferAllocator);
    fb->assignRenderRegisters(TarnTACommandRec::fromRecord(rec->record()), Tarn3DCommandRec::fromRecord(rec->record()),
                              true, true, nullptr);
    const uint32_t pair[2] = {0, 0};
    writeTABlitFramebufferFields(rec, renderBlitFramebufferFields(*fb), pair);
    return ok && placed;
}

// ---- shared with the downsample pass (blit/tarna_blit_downsample.cpp) ----
FramebufferResourceReference renderBlitResourceReference(const GantryKilnResource* const* resources)
{
    // Gives the downsample pass access to `referenceOf`, which has internal linkage and cannot be
    // called from another source file.
    return referenceOf(resources);
}

bool setupRenderBlitTilePrograms(BlitDispatchContext& dispatch, TarnStreamHardwareCommandRec* rec, HAL300::Framebuffer& fb)
{
    HAL300::ContextCommon& c = *dispatch.context;
    BlitUSCStateLoader loader;
    loader.tracker = dispatch.taTracker;
    // Uses the fast-render offsets, whereas `buildTABlitStartObjects` writes the same kind of data
    // at the offsets of the TA command layout. The record passed in must therefore be a
    // fast-render one.
    const bool ok = loader.setupBlitCommand(part3D(rec, Fast::k3DPartOffset), c.resourceList, c.dataBufferAllocator, fb);
    // Spill is sized even when the setup failed. The loader is local, so its register maxima have
    // to be used before this function returns.
    sizeTileProgramSpill(c, loader, fb, rec, Fast::kUMADescriptorOffset);
    return ok;
}

void markRenderBlitSkipped(BlitDispatchContext& dispatch, TarnStreamHardwareCommandRec* rec)
{
    blitMarkCommandSkipped(*dispatch.context, rec);
}
// ---- end of the part shared with the downsample pass ----

void BlitDispatchContext::setupSpillBuffer(const HAL300::BlitFragmentProgramVariant& variant,
                                           const HAL300::Framebuffer& fb, TarnStreamHardwareCommandRec* rec,
                                           bool useFirstValueSet)
{
    // Without a record there is no descriptor to update, so the call does nothing.
    if (!rec) return;
    Device& core = *context->device->_impl;
    SpillInfoGen4 spill(core, core._fragmentSpillBuffer.get());
    const auto& v = variant.spillParams;
    // Project choice: a variant keeps one set of six values; the three-value set is its first three.
    const uint32_t six[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    // The two forms differ in stage as well as in count: the three-value set is checked as a
    // downsample, all six values as a render blit. Both take the framebuffer's tile memory sizes
    // into account.
    const bool grew = useFirstValueSet
                          ? spill.checkSpillParamsForRender(SpillInfoGen4::kStageRenderDownsample, v[0], v[1], v[2],
                                                            fb.tileMemorySizes)
                          : spill.checkSpillParamsForRender(SpillInfoGen4::kStageRenderBlit, six, fb.tileMemorySizes);
    // This is the same descriptor that `sizeTileProgramSpill` fills, so the later of the two calls
    // replaces it only if its program needs more.
    if (grew) spill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + Fast::kUMADescriptorOffset), false);
}

// Draws `source` into slice `z` and `level` of `destination`. A null `region` means the whole
// target, with `z` also choosing the source slice. A null `source` means that no program is looked
// up and nothing is drawn, leaving the framebuffer's clear as the work of the pass.
bool BlitDispatchContext::renderTexture(const GantryKilnResource* const* destinationResources, HAL300::Texture* destination,
                                        const GantryKilnResource* const* sourceResources, HAL300::Texture* source,
                                        uint32_t blitFlags, uint32_t z, const BlitRegion* region, uint32_t level)
{
    HAL300::ContextCommon& c = *context;
    endPreviousBlitCommand(false);
    blitTraceEvent(c, kBlitTraceBegin);
    if (!destination) return false;
    const uint32_t W = destination->getViewLevelWidth(0), H = destination->getViewLevelHeight(0),
                   D = destination->getViewLevelDepth(0);
    // The zero widths and heights for a missing source are never divided by, since the coordinates
    // are computed only in the branch that requires a source.
    const float sw = source ? static_cast<float>(source->getViewLevelWidth(0)) : 0.0f;
    const float sh = source ? static_cast<float>(source->getViewLevelHeight(0)) : 0.0f;
    const float sd = source ? static_cast<float>(source->getViewLevelDepth(0)) : 1.0f;

    // With both a source and a region the pass loads, so pixels outside the rectangle survive.
    // With a source but no region it clears instead, as the draw covers the full target and the
    // old contents are not needed.
    std::unique_ptr<HAL300::Framebuffer> fb =
        blitFramebuffer(c, destinationResources, destination, z, level, !source || !region, region != nullptr, true, W, H);
    fb->updateResourceGroupUsage(c.resourceGroupUsage);

    TarnStreamHardwareCommandRec* rec = nullptr;
    if (!startFast2DHardwareCommand(&rec)) return false;
    BlitUSCStateLoader loader;
    loader.tracker = taTracker;
    // From here on a failure must not return early: the record is open and has to reach
    // `endFast2DHardwareCommand`.
    bool ok = loader.setupBlitCommand(part3D(rec, Fast::k3DPartOffset), c.resourceList, c.dataBufferAllocator, *fb);
    const RenderBlitRectangle rectangle =
        region ? RenderBlitRectangle{region->destinationX, region->destinationY, region->width, region->height}
               : RenderBlitRectangle{};
    // The rectangle is passed only when there is a draw limited to a region; otherwise null is
    // passed.
    writeRenderBlitFields(rec, renderBlitFramebufferFields(*fb), source && region ? &rectangle : nullptr);
    sizeTileProgramSpill(c, loader, *fb, rec, Fast::kUMADescriptorOffset);
    bindFast2DResources(destinationResources, sourceResources, fb.get());

    if (ok && source) {
        // The variant depends on the destination format, the sample count and whether the source
        // is three-dimensional. Blits that agree in these ask for the same key, whatever their
        // sizes or positions.
        BlitFragmentProgramKey key;
        key.block = renderBlitDrawBufferBlock(destination->format, fb->sampleCount);
        key.blit = renderTextureBlitWord(source->dimension() == 3, fb->sampleCount);
        key.device = blitDeviceWord(kBlitDeviceIndex);
        const HAL300::BlitFragmentProgramVariant* variant = c.device->_impl->findOrCreateBlitProgramVariant(key);
        // A variant that was found but has no `esl` counts as a failure, because its view would
        // carry no program to emit.
        ok = variant && variant->esl;
        if (ok) {
            const BlitProgramView view = blitFragmentProgramView(*variant);
            BlitUSCStateLoader::bindComputeProgramVariantResources(c.resourceList, view);
            setupSpillBuffer(*variant, *fb, rec, false);
            // The tables start as zeros, so slots that are not written have a defined value. In
            // this blit the driver table stays all zero.
            std::vector<uint64_t> arguments(kFragmentArgumentSlots, 0), driver(kFragmentDriverSlots, 0);
            const std::array<uint64_t, 4> descriptor = blitSourceDescriptor(*source, region ? region->sourceSlice : z);
            // The final 0 is the source address: the pixels come from the texture descriptor in
            // this blit, not from a raw address.
            writeRenderBlitArguments(arguments, &descriptor, renderBlitSamplerWord(blitFlags & eTarnBlitFlagFiltered), 0);
            RenderBlitRectangleCorners corners{0, 0, W, H};
            // Without a region, `z` = 1 and `D` = 4 give `w` = 1.5 / 4 = 0.375. In a source of
            // depth 8 that is position 3.0, the boundary between slices 2 and 3, so a filtered
            // read blends the two.
            RenderBlitTextureCoordinates coordinates;
            // Without a region the destination's depth: a 3D level of depth D reads between two slices of
            // a source level twice as deep.
            coordinates.w = (static_cast<float>(z) + 0.5f) / static_cast<float>(D);
            if (region) {
                // Corners are stored as start and end, not as start and size: x = 8 with width 16
                // becomes 8 and 24.
                corners = {region->destinationX, region->destinationY, region->destinationX + region->width,
                           region->destinationY + region->height};
                // Texture coordinates are fractions of the source size. With a source 128 wide,
                // `sourceX` = 32 and width 64 give `uA` = 0.25 and `uB` = 0.75. One width serves
                // both source and destination, so a region is copied without scaling.
                coordinates.uA = static_cast<float>(region->sourceX) / sw;
                coordinates.vA = static_cast<float>(region->sourceY) / sh;
                coordinates.uB = static_cast<float>(region->sourceX + region->width) / sw;
                coordinates.vB = static_cast<float>(region->sourceY + region->height) / sh;
                // Half a slice is added to hit the centre of the source slice: slice 2 of 4 gives
                // 2.5 / 4 = 0.625, where filtering does not mix in a neighbour.
                coordinates.w = (static_cast<float>(region->sourceSlice) + 0.5f) / sd;
            }
            BlitFragmentStateWords state{};
            ok = loader.emitFragmentProgramVariantArguments(c.dataBufferAllocator, view, arguments, driver, *fb, &state);
            // The log is optional and is written before `ok` is tested, so it also holds blits
            // whose arguments could not be emitted.
            if (renderBlitLog) renderBlitLog->push_back({key.blit, arguments, driver});
            if (ok) {
                const std::array<uint32_t, 2> primitive = blitFragmentPrimitiveWords(*variant);
                const auto block = renderBlitPrimitiveBlock(state, primitive[0], primitive[1], true, fb->sampleCount);
                const std::optional<uint64_t> word =
                    emitRenderBlitPrimitiveBlock(c.dataBufferAllocator, block, corners, &coordinates);
                // An empty result means that the primitive block was not emitted. The control
                // stream needs its word, so no draw is added and the command is skipped below.
                ok = word.has_value();
                if (ok) emitFast2DControlStream(rec, *word);
            }
        }
    }
    writeRenderBlitFlagBytes(rec, blitFlags);
    // The mark must be set before the record is ended. Flag bytes are written in either case, so a
    // skipped record is filled in up to the same point.
    if (!ok) blitMarkCommandSkipped(c, rec);
    endFast2DHardwareCommand(rec);
    blitTraceEvent(c, kBlitTraceEnd);
    return ok;
}

// Draws one slice of a copy or fill whose source may be a texture, a raw address or a fill value.
// The rectangle and slice come from `config`, and the program receives its per-blit values through
// the driver table.
bool BlitDispatchContext::render3D(const GantryKilnResource* const* destinationResources, HAL300::Texture* destination,
                                   const GantryKilnResource* const* sourceResources, HAL300::Texture* source,
                                   uint64_t sourceAddress, const void* fillValue, uint64_t fillSize,
                                   const Blit3DConfig& config, uint32_t blitFlags)
{
    HAL300::ContextCommon& c = *context;
    endPreviousBlitCommand(false);
    blitTraceEvent(c, kBlitTraceBegin);
    if (!destination) return false;
    // Existing contents are loaded in every case, since the rectangle may cover only part of the
    // render area and the rest has to survive.
    std::unique_ptr<HAL300::Framebuffer> fb = blitFramebuffer(c, destinationResources, destination, config.slice, 0,
                                                              false, true, true, config.renderWidth, config.renderHeight);
    fb->updateResourceGroupUsage(c.resourceGroupUsage);

    TarnStreamHardwareCommandRec* rec = nullptr;
    if (!startFast2DHardwareCommand(&rec)) return false;
    bool ok = true;
    // A size of 0 means that this is no fill, and `sourceAddress` is used as given. Otherwise the
    // value is placed in the data buffer, and its address replaces the caller's.
    if (fillSize != 0) {
        // Mend: a fill value that is missing or whose size is not a power of two has no placement; the
        // blit is refused instead of reading a value from address 0.
        const std::optional<uint64_t> placed = placeRenderBlitFillValue(c.dataBufferAllocator, fillValue, fillSize);
        ok = placed.has_value();
        if (placed) sourceAddress = *placed;
    }
    BlitUSCStateLoader loader;
    loader.tracker = taTracker;
    // The setup call stands to the left of `&&` on purpose: with `ok` first, a refused fill value
    // would short-circuit it and leave the 3D part unwritten.
    ok = loader.setupBlitCommand(part3D(rec, Fast::k3DPartOffset), c.resourceList, c.dataBufferAllocator, *fb) && ok;
    const RenderBlitRectangle rectangle{config.rectangleX, config.rectangleY, config.rectangleWidth, config.rectangleHeight};
    writeRenderBlitFields(rec, renderBlitFramebufferFields(*fb), &rectangle);
    sizeTileProgramSpill(c, loader, *fb, rec, Fast::kUMADescriptorOffset);
    bindFast2DResources(destinationResources, sourceResources, fb.get());

    if (ok) {
        BlitFragmentProgramKey key;
        key.block = renderBlitDrawBufferBlock(destination->format, fb->sampleCount);
        key.blit = render3DBlitWord(config);
        key.device = blitDeviceWord(kBlitDeviceIndex);
        const HAL300::BlitFragmentProgramVariant* variant = c.device->_impl->findOrCreateBlitProgramVariant(key);
        ok = variant && variant->esl;
        if (ok) {
            const BlitProgramView view = blitFragmentProgramView(*variant);
            BlitUSCStateLoader::bindComputeProgramVariantResources(c.resourceList, view);
            setupSpillBuffer(*variant, *fb, rec, false);
            std::vector<uint64_t> arguments(kFragmentArgumentSlots, 0), driver(kFragmentDriverSlots, 0);
            std::array<uint64_t, 4> descriptor{};
            // The texture is described from slice 0. When there is no texture, neither a
            // descriptor nor a sampler is passed, only the source address.
            if (source) descriptor = blitSourceDescriptor(*source, 0);
            writeRenderBlitArguments(arguments, source ? &descriptor : nullptr,
                                     source ? std::optional<uint64_t>(renderBlitSamplerWord(false)) : std::nullopt,
                                     sourceAddress);
            // Unlike `renderTexture`, which passes texture coordinates with its rectangle, this
            // blit gives the program its placement through these driver words.
            writeBlit3DDriverWords(config, driver);
            const RenderBlitRectangleCorners corners{config.rectangleX, config.rectangleY,
                                                     config.rectangleX + config.rectangleWidth,
                                                     config.rectangleY + config.rectangleHeight};
            BlitFragmentStateWords state{};
            ok = loader.emitFragmentProgramVariantArguments(c.dataBufferAllocator, view, arguments, driver, *fb, &state);
            if (renderBlitLog) renderBlitLog->push_back({key.blit, arguments, driver});
            if (ok) {
                const std::array<uint32_t, 2> primitive = blitFragmentPrimitiveWords(*variant);
                // The `false` here goes with the null coordinates in the next call, as `true` goes
                // with real coordinates in `renderTexture`. Change both together.
                const auto block = renderBlitPrimitiveBlock(state, primitive[0], primitive[1], false, fb->sampleCount);
                const std::optional<uint64_t> word = emitRenderBlitPrimitiveBlock(c.dataBufferAllocator, block, corners, nullptr);
                ok = word.has_value();
                if (ok) emitFast2DControlStream(rec, *word);
            }
        }
    }
    writeRenderBlitFlagBytes(rec, blitFlags);
    if (!ok) blitMarkCommandSkipped(c, rec);
    endFast2DHardwareCommand(rec);
    blitTraceEvent(c, kBlitTraceEnd);
    return ok;
}

void BlitDispatchContext::setupVertexSpillBuffer(const HAL300::BlitVertexProgramVariant& variant,
                                                 TarnStreamHardwareCommandRec* rec)
{
    Device& core = *context->device->_impl;
    // Vertex programs spill to a buffer of their own, so their needs are merged separately from
    // those of the fragment programs.
    SpillInfoGen4 spill(core, core._vertexSpillBuffer.get());
    spill.stage = kVertexStage;
    uint32_t values[8];
    // The copy has no bound of its own, so `spillParams` must not hold more than the eight values
    // that fit here.
    std::copy(variant.spillParams.begin(), variant.spillParams.end(), values);
    // The merge updates the configuration and reports whether a need grew. Only then is spill
    // memory allocated and the vertex descriptor of the TA record written.
    if (mergeVertexSpillParams(spill.config, values))
        spill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + Kick::kVertexUMADescriptorOffset),
                                     true);
}

// Copies a region without rendering to the destination: the buffer address goes into the driver
// table, and a draw the size of the region runs the vertex program that does the copy.
bool BlitDispatchContext::blitTextureToBufferWithTA(const GantryKilnResource* const* destinationResources,
                                                    uint64_t destinationAddress,
                                                    const GantryKilnResource* const* sourceResources,
                                                    HAL300::Texture* source, const BlitRegion& region,
                                                    uint64_t texelSize, uint64_t bytesPerRow, uint32_t format)
{
    HAL300::ContextCommon& c = *context;
    blitTraceEvent(c, kBlitTraceBegin);
    TarnStreamHardwareCommandRec* rec = nullptr;
    if (!startTAHardwareCommand(&rec)) return false;
    bindTAResources(destinationResources, sourceResources);

    std::vector<uint64_t> arguments(kVertexArgumentSlots, 0), driver(kVertexDriverSlots, 0);
    // Mend: a texel size of 0 or a row length past 32 bits has no driver table; the copy is refused.
    bool ok = source && writeTABlitTextureToBufferDriver(driver, destinationAddress, region, texelSize, bytesPerRow);
    const HAL300::BlitVertexProgramVariant* variant = nullptr;
    uint32_t keyWord = 0;
    // `ok` also implies that `source` is not null, because the test above short-circuits on it, so
    // it can be dereferenced from here on.
    if (ok) {
        BlitVertexProgramKey key;
        // The last argument makes the origin part of the key: a copy from (0, 0) and one from (4,
        // 0) ask for different words, even if everything else is equal.
        key.value = keyWord = taBlitTextureToBufferWord(source->textureType, format, texelSize, source->sampleCount,
                                                        region.sourceX != 0 || region.sourceY != 0);
        variant = c.device->_impl->findOrCreateBlitProgramVariant(key);
        ok = variant && variant->esl;
    }
    if (ok) {
        setupVertexSpillBuffer(*variant, rec);
        const std::array<uint64_t, 4> descriptor = blitSourceDescriptor(*source, region.sourceSlice);
        // The descriptor takes argument slots 0 to 3 and the device word slot 4; the remaining
        // slots stay zero.
        std::copy(descriptor.begin(), descriptor.end(), arguments.begin());
        arguments[kVertexDeviceWordSlot] = kVertexDeviceWord;
        // The common state is encoded ahead of the draw that relies on it.
        encodeTACommonDrawState();
        // The draw takes the region's size, while its position is already covered by the driver
        // table, which was built from the same region.
        ok = encodeTADraw(blitVertexProgramView(*variant), arguments, driver, region.width, region.height);
        if (renderBlitLog) renderBlitLog->push_back({keyWord, arguments, driver});
    }
    // A refused driver table, a missing variant and a failed draw all end here, so the started
    // record is still closed and nothing of it runs.
    if (!ok) blitMarkCommandSkipped(c, rec);
    endTAHardwareCommand(rec);
    blitTraceEvent(c, kBlitTraceEnd);
    return ok;
}

}  // namespace Tarn
