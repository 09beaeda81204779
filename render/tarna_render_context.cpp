/*
 * Presents a render pass to the application: it creates the pass's core and framebuffer from
 * device free lists, forwards state, bindings and draws to that core, and ends the pass. Nearly
 * every call first asks core() for the live context and does nothing without one. Object and mesh
 * calls go one step further, to a geometry context made on first use. endEncoding() may keep the
 * encoder with the command buffer, and deferredEndEncoding() then settles the open store actions,
 * commits and tears down. The core is destroyed before the framebuffer it draws into, and a
 * framebuffer handed in by a parallel encoder is left to that encoder.
 */
#include "render/tarna_render_context.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/tarn_render_pipeline_state.h"
#include "device/support/tarns_util.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/heap.h"
#include "submission/tarna_command_buffer_record.h"
#include "texture/tarna_texture.h"

namespace Tarn {

// Undoes the placement new of the context: the destructor is called by hand and the bare block
// goes back to the list it came from. A plain delete would hand pooled memory to the heap. Without
// a list the block is taken to be from malloc.
void RenderContextBlockDeleter::operator()(HAL300::RenderContextA* context) const
{
    if (!context) return;
    context->~RenderContextA();
    if (list) list->release(context);
    else std::free(context);
}

}  // namespace Tarn

namespace {

using Tarn::HAL300::Framebuffer;
using Tarn::HAL300::RenderContextA;

constexpr const char* kEndEncodingMethod = "-[TarnSorrelFamilyRenderContext endEncoding]";
// The end failure reports this fixed number, unlike the forwarders, which report the line they
// stand on through __LINE__.
constexpr int kEndEncodingLine = 255;
constexpr const char* kAlreadyEnded = "endEncoding has already been called";

// Dereferences the API device and its core without a test, so it may be called only once the
// command buffer is known to be usable, as the initialiser does after its checks.
Tarn::Device& deviceCore(TarnSorrelFamilyCommandBuffer* cb)
{
    return *cb->apiDevice()->_impl;
}

uint64_t creationFlags(TarnSorrelFamilyCommandBuffer* cb)
{
    return cb->apiDevice()->deviceCreationFlags();
}

}  // namespace

namespace Tarn {
// The driver configuration of a pass, as the framebuffer of that pass is built from it.
FramebufferDriverConfig passConfig(const KLNRenderPassDescriptor* descriptor, uint32_t patchMode)
{
    // The descriptor must not be null: the initialisers put an empty pass in its place, and the
    // store settling calls this only with a next pass at hand. A parallel pass's shared
    // framebuffer and an ordinary one differ here in the patch mode alone, which is 0 for the
    // shared one.
    Tarn::FramebufferDriverConfig config(descriptor->_descriptorPrivate(), 0,
                                         static_cast<Tarn::eTarnLoadStorePatchMode>(patchMode));
    config.buildDrawBufferState(0, false);
    config.takePassSizes(*descriptor->_descriptorPrivate());
    return config;
}

}  // namespace Tarn

// ---- creation ------------------------------------------------------------------------------------------

TarnSorrelFamilyRenderContext* TarnSorrelFamilyRenderContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor* descriptor)
{
    // Without a handed framebuffer the encoder makes and owns one, and index 0 stands for a pass
    // that is not split over sub-encoders.
    return initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer(cb, descriptor, 0, nullptr);
}

TarnSorrelFamilyRenderContext* TarnSorrelFamilyRenderContext::initWithCommandBuffer_dummyDescriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor* descriptor)
{
    // Takes the same path as the plain form, so a dummy descriptor is checked and built like any
    // other, and a pass without a size fails here too.
    return initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer(cb, descriptor, 0, nullptr);
}

// Builds the encoder in steps, each of which can fail: base, framebuffer, core. A framebuffer
// handed in is borrowed, and `_framebuffer` stays null for it, so that teardown leaves it alone.
// One made here is owned through `_framebuffer`. The returned encoder has both a core and a
// framebuffer, and on failure the result is null.
TarnSorrelFamilyRenderContext* TarnSorrelFamilyRenderContext::initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex,
    Framebuffer* handedFramebuffer)
{
    static const KLNRenderPassDescriptor kEmptyPass;
    if (!descriptor) descriptor = &kEmptyPass;
    uint64_t width = 0, height = 0;
    // The size is worked out only for a framebuffer made here. With a handed one both values stay
    // 0 and are not looked at, as the parallel encoder checked the size when it built the
    // framebuffer.
    if (cb && cb->_impl && !handedFramebuffer) descriptor->validate_width_height(cb->apiDevice(), &width, &height);
    // The order of these tests matters: the base initialiser is reached only with a command buffer
    // that has its core.
    if (!cb || !cb->_impl || !initWithCommandBuffer(cb)) {
        if (cb && !cb->_impl) release();
        return nullptr;
    }
    // Being current comes before the steps that can fail, since the failure path ends the encoder
    // through endEncoding(), which reports an error for an encoder that has no command buffer.
    becomeCurrent(cb);
    _info = cb->addEncoderInfo(this);
    // From here on a failure ends the half-built encoder and releases it.
    auto fail = [this]() -> TarnSorrelFamilyRenderContext* {
        // There is no core yet on this path, so endEncoding() takes its last branch: the encoder
        // resigns and nothing is committed. The release then runs the destructor, which returns a
        // framebuffer block if one was already made.
        endEncoding();
        release();
        return nullptr;
    };
    Tarn::Device& device = deviceCore(cb);
    const uint64_t flags = creationFlags(cb);
    const KLNRenderPassDescriptorPrivate& pass = *descriptor->_descriptorPrivate();
    if (pass.discardOpenStores && device._telemetry && device._telemetry->queue()) device._telemetry->disableTelemetry();
    // This comes from the mark the parallel encoder puts on its sub command buffers. It decides
    // later whether endEncoding() may commit the pass or must leave it to the parallel encoder.
    parallelSubContext = cb->ownedByParallelEncoder();

    Framebuffer* framebuffer = handedFramebuffer;
    if (!framebuffer) {
        // Zero in either direction means the pass has no size. The upper limit keeps the casts
        // below from cutting a value: 4294967297 would become a width of 1.
        if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return fail();
        // The block size is tested before a block is taken, so this refusal has nothing to give
        // back.
        if (device._framebufferAllocator->blockSize() < sizeof(Framebuffer)) return fail();
        void* block = device._framebufferAllocator->acquire();
        if (!block) return fail();
        // Cuts the patch mode out of the device's creation flags: shift it down to bit 0, then
        // mask its width. For a field two bits wide the mask is (1 << 2) - 1 = 3, which drops the
        // flags above it.
        const uint32_t patchMode = static_cast<uint32_t>(flags >> Tarn::kCreationFlagPatchModeShift) &
                                   ((1u << Tarn::kCreationFlagPatchModeBits) - 1);
        const Tarn::FramebufferDriverConfig config = Tarn::passConfig(descriptor, patchMode);
        // Assigned to the member at once, so that a failure in the steps below still finds the
        // framebuffer and returns its block.
        _framebuffer = new (block) Framebuffer(cb->apiDevice(), cb->_impl, config, static_cast<unsigned>(width),
                                               static_cast<unsigned>(height), false);
        // With this flag set, settleOpenStoreActions() turns every open attachment it settles into
        // don't care, whatever the device flags or the next pass say.
        _framebuffer->noStoreFlag = pass.discardOpenStores;
        framebuffer = _framebuffer;
    }

    // A failure from here on may leave an owned framebuffer behind. The destructor started by the
    // failure path releases it, so no cleanup is written out here.
    if (device._renderContextAllocator->blockSize() < sizeof(RenderContextA)) return fail();
    void* block = device._renderContextAllocator->acquire();
    if (!block) return fail();
    // The holder carries the free list along with the pointer, so resetting it destroys the
    // context and returns its block in one step. The list is held as a raw pointer and must
    // outlive the encoder.
    _impl = Tarn::RenderContextHolder(
        new (block) RenderContextA(cb, this, descriptor, framebuffer, subEncoderIndex, parallelSubContext,
                                  cb->_captureProgramAddressTable),
        Tarn::RenderContextBlockDeleter{device._renderContextAllocator.get()});
    return this;
}

TarnSorrelFamilyRenderContext::~TarnSorrelFamilyRenderContext()
{
    // Covers an encoder that is dropped without being committed. After a deferred end this finds
    // the core and the framebuffer already gone and does no harm, as both are null by then.
    destroyImpl();
}

// ---- end of encoding -----------------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext::endEncoding()
{
    if (!_commandBuffer) {
        // Ended before (or never made current): nothing is handed to the command buffer again.
        KLNReportFailure(kEndEncodingMethod, kEndEncodingLine, "%s", kAlreadyEnded);
    } else if (_impl && !parallelSubContext) {
        // An ordinary pass with a core leaves its place as current encoder first, and then is
        // either committed now or kept for later. Keeping it lets a pass that follows decide about
        // store actions left open, because deferredEndEncoding() can be given the next descriptor.
        resignCurrent();
        // Two settings of the command buffer force the commit now. The null descriptor means that
        // no next pass is known, so open store actions fall back to the device default.
        if (_owner->disableDeferredEndEncoding() || _owner->_captureProgramAddressTable) {
            deferredEndEncoding(nullptr);
        } else {
            // The command buffer gets the encoder before the encoder gives up its reference to the
            // command buffer. After that a second endEncoding() finds no command buffer and
            // reports the failure.
            _owner->setPreviousRenderCommandEncoder(this);
            dropCommandBufferReference();
        }
    } else {
        // Reached by sub-encoders of a parallel pass and by half-built encoders. The core is not
        // destroyed here: the parallel encoder still has to chain it with its neighbours and
        // commit it.
        resignCurrent();
        _commandBuffer = nullptr;
    }
    // The base runs for every branch, also after the report of a repeated end.
    GantryKilnRenderCommandEncoder::endEncoding();
}

namespace Tarn {

// Gives every open attachment a final store or don't-care action. The choice starts from the
// device default and is replaced by a comparison with the next pass where the flags ask for one.
// It must run before the pass is ended, and attachments with an action already chosen are left as
// they are.
void settleOpenStoreActions(FramebufferGen3_3& fb, const KLNRenderPassDescriptor* next, uint64_t flags)
{
    // Attachments whose store action the application left open (bits 0-7 colour, 8 depth, 9 stencil).
    const uint32_t open = fb.storeDeferredMask & ~(fb.storeStoreMask | fb.storeDontCareMask | fb.resolveMask) & 0x3ff;
    // A worked case: deferred bits 0x101 (colour 0 and depth) with store bits 0x001 leave 0x100,
    // so depth alone is still open. With no bit left there is nothing to decide.
    if (!open) return;
    // The discard flag of the pass wins over the device's wish to store by default.
    const bool byDefault = !fb.noStoreFlag && (flags & kCreationFlagStoreByDefault);
    bool store[10];
    // Entries 0 to 7 are the colours, 8 is depth and 9 is stencil, the same order as the bits of
    // the masks. All start with the default, so a pass without a comparison needs no further
    // choice.
    for (bool& s : store) s = byDefault;
    // Three things are needed for the comparison: a next pass, no discard flag, and one of the two
    // compare flags of the device. If one of them is absent, the default stands.
    const bool compare =
        next && !fb.noStoreFlag && (flags & (kCreationFlagCompareNextPass17 | kCreationFlagCompareNextPass19));
    bool colorDirectlyDontCare = false;
    if (compare) {
        // The next pass keeps what it uses: an attachment is stored when the next pass attaches its texture.
        const uint32_t nextPatch = (flags & kCreationFlagNextPassPatchMode) ? 1 : 0;
        // This configuration is built just to learn which textures the next pass attaches. It is a
        // local value and goes away with this block.
        const FramebufferDriverConfig nextConfig = passConfig(next, nextPatch);
        using C = FramebufferDriverConfig;
        // Two empty attachments do not count as the same texture, otherwise an unused slot in both
        // passes would be marked for storing.
        auto same = [](const HAL300::Texture* a, const HAL300::Texture* b) { return a && a == b; };
        // Depth is compared with depth and stencil with stencil. A texture that moves from one
        // role to the other in the next pass is therefore not found here.
        store[Framebuffer::kDepth] = same(nextConfig.attachments[C::kDepth].texture, fb.textures[Framebuffer::kDepth]);
        store[Framebuffer::kStencil] = same(nextConfig.attachments[C::kStencil].texture, fb.textures[Framebuffer::kStencil]);
        bool nextHasColor = false;
        for (unsigned j = 0; j < C::kColorCount; ++j) nextHasColor |= nextConfig.attachments[j].texture != nullptr;
        // A next pass that attaches no colour at all cannot use one of this pass's colours, which
        // the colour loop below turns into don't care without looking at `store`.
        colorDirectlyDontCare = !nextHasColor;
        // Colours are searched in all slots, as a texture may change its place. One in slot 0 here
        // and in slot 3 of the next pass gives store[0] = true. The reset to false matters,
        // because the default may have been true and the results are joined with OR.
        for (unsigned i = 0; i < C::kColorCount; ++i) {
            store[i] = false;
            for (unsigned j = 0; j < C::kColorCount; ++j) store[i] |= same(nextConfig.attachments[j].texture, fb.textures[i]);
        }
    }
    for (unsigned i : {Framebuffer::kDepth, Framebuffer::kStencil}) {
        // An open bit for an attachment without a texture is passed over, so its masks and control
        // bits keep their state.
        if (!(open & (1u << i)) || !fb.textures[i]) continue;
        const uint32_t bit = 1u << i;
        // The depth/stencil don't-care control bits: 1 for depth, 3 for stencil.
        const uint32_t controlBit = i == Framebuffer::kDepth ? 1u << 1 : 1u << 3;
        // The action, the two masks and the control bit describe one decision and are changed
        // together. For stencil, bit 9, a don't care sets 0x200 in the don't-care mask and 0x8 in
        // the control bits, and clears 0x200 in the store mask.
        fb.storeActions[i] = store[i] ? KLNStoreActionStore : KLNStoreActionDontCare;
        fb.resolveMask &= ~bit;
        if (store[i]) {
            fb.storeStoreMask |= bit;
            fb.storeDontCareMask &= ~bit;
            fb.zlsEnables.zlsDontCareBits &= ~controlBit;
        } else {
            fb.storeStoreMask &= ~bit;
            fb.storeDontCareMask |= bit;
            fb.zlsEnables.zlsDontCareBits |= controlBit;
        }
    }
    // Colours go through the framebuffer's own setter instead of having their masks written here,
    // so the setter keeps the colour state in step.
    for (unsigned i = 0; i < Framebuffer::kDepth; ++i) {
        if (!(open & (1u << i))) continue;
        // Without a colour attachment in the next pass a present one becomes don't care at once.
        if (colorDirectlyDontCare && !fb.textures[i]) continue;
        // The action is a store only if the table says so and the next pass has some colour
        // attachment. With store[0] = true from the search, colour 0 is stored, while its
        // unmatched neighbours become don't care.
        fb.setColorStoreAction(store[i] && !colorDirectlyDontCare ? KLNStoreActionStore : KLNStoreActionDontCare, i, true);
    }
}

}  // namespace Tarn

// Finishes a pass that endEncoding() either kept or wants committed at once. The order is fixed:
// store actions, end of the pass, commit, reading of results, teardown. `next` may be null. A
// second call finds no core and returns.
void TarnSorrelFamilyRenderContext::deferredEndEncoding(const KLNRenderPassDescriptor* next)
{
    RenderContextA* context = _impl.get();
    if (!context) return;
    // The framebuffer's store state has to be final before the pass is ended below. The device
    // flags decide between the default and the comparison with `next`.
    Tarn::settleOpenStoreActions(*context->framebuffer, next, context->device->deviceCreationFlags());
    // Tells whether the hardware pass goes on after this encoder. An ordinary encoder gives false
    // unless a split is under way. A parallel sub-encoder gives true, except for the one marked as
    // last, which gives false even during a split.
    const bool continues = !context->lastParallelSubEncoder && (context->splitInProgress || parallelSubContext);
    context->endRenderPassCommon(continues, true, true);
    context->commitCommon();
    // The token is copied out of the core while it still exists, so that it can be asked for after
    // the teardown in the next line.
    _user_draw_token_offset = context->userDrawTokenNext;
    destroyImpl();
}

// The teardown order follows who uses whom: the core refers to the framebuffer, so the framebuffer
// goes after it. It may run twice, from the deferred end and again from the destructor, and the
// second run finds null members.
void TarnSorrelFamilyRenderContext::destroyImpl()
{
    // The hook is called while the core is still whole, and is skipped when there is none, so it
    // runs at most once for a core.
    if (_impl) willDestroyImpl();
    // The core gives back its own lists and sub-contexts in its destructor; the block goes back to the
    // device's free list (kept when it holds fewer than eight).
    _impl.reset();
    releaseFramebuffer();
    _commandBuffer = nullptr;
}

// Frees only a framebuffer this encoder made. For a parallel sub-encoder the member is null, and
// the shared framebuffer stays with the parallel encoder.
void TarnSorrelFamilyRenderContext::releaseFramebuffer()
{
    if (!_framebuffer) return;
    // Read before the destructor call, since the pointer lives inside the object that is about to
    // be destroyed.
    Tarn::Device* device = _framebuffer->device ? _framebuffer->device->_impl : nullptr;
    _framebuffer->~Framebuffer();
    if (device) device->_framebufferAllocator->release(_framebuffer);
    else std::free(_framebuffer);
    // Clearing the member is what makes a second teardown harmless: the test at the top then
    // returns.
    _framebuffer = nullptr;
}

// ---- splits --------------------------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext::insertSplit()
{
    // Restarts the pass inside the same encoder. The draw dirty bits are handed over by name, and
    // the reason tells this split, which the application asked for, from other kinds.
    if (RenderContextA* c = core("-[TarnSorrelFamilyRenderContext insertSplit]", __LINE__))
        c->restartRenderPass(c->dirtyBits.drawDirtyBits, Tarn::kSplitReasonRequested, true);
}

void TarnSorrelFamilyRenderContext::addSplitHandler(SplitHandler handler)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext addSplitHandler:]", __LINE__);
    // An empty handler is dropped here, because calling an empty function object later, in the
    // middle of a split, would throw.
    if (!c || !handler) return;
    // The core knows the encoder by its base type, so the handler is wrapped to get the derived
    // one. The cast holds because the core was created with this very encoder as its owner. The
    // handler is moved into the wrapper and lives as long as the wrapper does.
    c->addSplitHandler([handler = std::move(handler)](KLNRenderCommandEncoder* encoder, uint64_t reasons) {
        handler(static_cast<TarnSorrelFamilyRenderContext*>(encoder), reasons);
    });
}

bool TarnSorrelFamilyRenderContext::isMemorylessRender() const
{
    // A query that does not go through core(): on an ended encoder it answers false and reports no
    // failure.
    return _impl && _impl->framebuffer && _impl->framebuffer->isMemoryless();
}

// ---- forwarders ----------------------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext::reportEnded(const char* method, int line)
{
    // The message is passed as an argument to a fixed "%s" format, so its text is not read as a
    // format string.
    KLNReportFailure(method, line, "%s", kAlreadyEnded);
}

void TarnSorrelFamilyRenderContext::setViewport(const KLNViewport& viewport)
{
    // The viewport goes to the clip context together with the depth range mode of the framebuffer
    // in use, which for a sub-encoder is the shared one. The dirty bits are passed along so that
    // the next draw can pick up the change.
    if (RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setViewport:]", __LINE__))
        c->clipRectContext.setViewport(viewport, c->framebuffer->alternateDepthRangeMode(), c->dirtyBits.drawDirtyBits);
}

void TarnSorrelFamilyRenderContext::setViewports_count(const KLNViewport* viewports, uint64_t count)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setViewports:count:]", __LINE__);
    if (!c) return;
    // Large counts are pinned to the 32-bit maximum instead of being cut. A count of 0x100000002
    // would otherwise turn into 2 and look like a valid call.
    const uint32_t n = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    // Besides the dirty bits, this form also takes a telemetry word of the context, which the form
    // for a single viewport does not.
    c->clipRectContext.setViewports_count(viewports, n, c->framebuffer->alternateDepthRangeMode(), c->dirtyBits.drawDirtyBits,
                                          c->telemetryWords[1]);
}

void TarnSorrelFamilyRenderContext::setScissorRect(const KLNScissorRect& rect)
{
    // Unlike the viewport setters this one needs nothing from the framebuffer, just the dirty
    // bits.
    if (RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setScissorRect:]", __LINE__))
        c->clipRectContext.setScissorRect(rect, c->dirtyBits.drawDirtyBits);
}

void TarnSorrelFamilyRenderContext::setScissorRects_count(const KLNScissorRect* rects, uint64_t count)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setScissorRects:count:]", __LINE__);
    if (!c) return;
    // Pinned for the same reason as the viewport count: a cut value could pass for a small, valid
    // one.
    const uint32_t n = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    c->clipRectContext.setScissorRects_count(rects, n, c->dirtyBits.drawDirtyBits);
}

// Wraps the common shape of a setter. `call` is pasted behind `c->`, so it is written without a
// receiver and may start with a member such as rasterState. Its arguments are evaluated only if
// core() gave a context. __LINE__ expands to the line of the use, and the do/while makes the whole
// a single statement, also under an if. `selector` must be a string literal, as it is joined with
// its neighbours.
#define TARN_RENDER_FORWARD(selector, call)                                                      \
    do {                                                                                         \
        if (RenderContextA* c = core("-[TarnSorrelFamilyRenderContext " selector "]", __LINE__)) \
            c->call;                                                                             \
    } while (0)

// Winding, culling, clipping, fill mode, bias, stencil references, blend colour, line width and
// point size change the raster state object inside the core. Values pass through without a check
// at this level.
void TarnSorrelFamilyRenderContext::setFrontFacingWinding(uint64_t winding)
{
    TARN_RENDER_FORWARD("setFrontFacingWinding:", rasterState.setFrontFacingWinding(winding));
}
void TarnSorrelFamilyRenderContext::setCullMode(uint64_t mode)
{
    TARN_RENDER_FORWARD("setCullMode:", rasterState.setCullMode(mode));
}
void TarnSorrelFamilyRenderContext::setDepthClipMode(uint64_t mode)
{
    TARN_RENDER_FORWARD("setDepthClipMode:", rasterState.setDepthClipMode(mode));
}
void TarnSorrelFamilyRenderContext::setTriangleFillMode(uint64_t mode)
{
    TARN_RENDER_FORWARD("setTriangleFillMode:", rasterState.setTriangleFillMode(mode));
}
void TarnSorrelFamilyRenderContext::setDepthBias_slopeScale_clamp(float bias, float slope, float clamp)
{
    TARN_RENDER_FORWARD("setDepthBias:slopeScale:clamp:", rasterState.setDepthBias_slopeScale_clamp(bias, slope, clamp));
}
// This goes to the core itself and not to its raster state, so a change to how the depth and
// stencil state is applied belongs there. A null state is passed on as it is.
void TarnSorrelFamilyRenderContext::setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state)
{
    TARN_RENDER_FORWARD("setDepthStencilState:", setDepthStencilState(state));
}
void TarnSorrelFamilyRenderContext::setStencilReferenceValue(uint32_t value)
{
    TARN_RENDER_FORWARD("setStencilReferenceValue:", rasterState.setStencilReferenceValue(value));
}
// Front and back get separate values here, while the form above hands a single value to the raster
// state.
void TarnSorrelFamilyRenderContext::setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back)
{
    TARN_RENDER_FORWARD("setStencilFrontReferenceValue:backReferenceValue:",
                        rasterState.setStencilFrontReferenceValue_backReferenceValue(front, back));
}
void TarnSorrelFamilyRenderContext::setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha)
{
    TARN_RENDER_FORWARD("setBlendColorRed:green:blue:alpha:", rasterState.setBlendColorRed_green_blue_alpha(red, green, blue, alpha));
}
// Like the depth and stencil state, the depth bounds are kept by the core and not by the raster
// state object. Neither the order nor the range of the two bounds is looked at here.
void TarnSorrelFamilyRenderContext::setDepthTestMinBound_maxBound(float minBound, float maxBound)
{
    TARN_RENDER_FORWARD("setDepthTestMinBound:maxBound:", setDepthTestMinBound_maxBound(minBound, maxBound));
}
void TarnSorrelFamilyRenderContext::setLineWidth(float width)
{
    TARN_RENDER_FORWARD("setLineWidth:", rasterState.setLineWidth(width));
}
void TarnSorrelFamilyRenderContext::setPointSize(float size)
{
    TARN_RENDER_FORWARD("setPointSize:", rasterState.setPointSize(size));
}
void TarnSorrelFamilyRenderContext::setViewportTransformEnabled(bool enabled)
{
    TARN_RENDER_FORWARD("setViewportTransformEnabled:", rasterState.setViewportTransformEnabled(enabled));
}
void TarnSorrelFamilyRenderContext::setProvokingVertexMode(uint64_t mode)
{
    TARN_RENDER_FORWARD("setProvokingVertexMode:", rasterState.setProvokingVertexMode(mode));
}


// The index is handed over whole, as a 64-bit value, while the neighbouring setters convert theirs
// with apiSlotIndex() first. The entry point called here is a different one from those used for
// ranges and strides.
void TarnSorrelFamilyRenderContext::setVertexBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexBuffer:offset:atIndex:", vertexBindings.setVertexBufferAtIndex(buffer, offset, index));
}
// Passes the caller's pointer and length straight to the vertex table. No copy is made at this
// level, so `bytes` has to be valid at least until the call returns.
void TarnSorrelFamilyRenderContext::setVertexBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexBytes:length:atIndex:", vertexBindings.setVertexBytes_length_atIndex(bytes, length, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setVertexTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexTexture:atIndex:", vertexBindings.setVertexTexture_atIndex(texture, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setVertexSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexSamplerState:atIndex:", vertexBindings.setVertexSamplerState_atIndex(sampler, Tarn::apiSlotIndex(index)));
}
// The fragment table's setter takes the converted slot, so in contrast to the vertex form there is
// no 64-bit index past this point.
void TarnSorrelFamilyRenderContext::setFragmentBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentBuffer:offset:atIndex:",
                        fragmentBindings.setFragmentBuffer_offset_atIndex(buffer, offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentBytes:length:atIndex:", fragmentBindings.setFragmentBytes_length_atIndex(bytes, length, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentTexture:atIndex:", fragmentBindings.setFragmentTexture_atIndex(texture, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentSamplerState:atIndex:", fragmentBindings.setFragmentSamplerState_atIndex(sampler, Tarn::apiSlotIndex(index)));
}

namespace {
// The API buffers of a range as the binding tables take them. A range longer than the slots is
// refused by the table before it reads any entry.
struct BufferRange {
    // Starts as all null, so slots past the copied part hold no stale pointers.
    GantryKilnResource* resources[Tarn::StageBindInfo<true>::kBufferSlots] = {};
    // An array of derived pointers cannot be passed as an array of base pointers, so each entry is
    // converted into the local array. Copying stops at the array's size, while the caller passes
    // on the full length. Were there 31 slots, a length of 40 would convert 31 entries, and the
    // table would still see 40 and refuse. buffers[0] belongs to slot range.location, not to slot
    // 0.
    BufferRange(TarnSorrelFamilyBuffer* const* buffers, KLNRange range)
    {
        const uint64_t n = std::min<uint64_t>(range.length, std::size(resources));
        // With a null array the copy is skipped. The users of this struct then pass a null pointer
        // on rather than an array of nulls, so the receiver can tell the two cases apart.
        if (buffers)
            for (uint64_t i = 0; i < n; ++i) resources[i] = buffers[i];
    }
};
// Ranges beyond 32 bits stay out of range for the tables' checks.
uint32_t rangeCount(uint64_t length)
{
    // A plain cast would fold a length of 0x100000003 to 3, which could pass the check. The
    // maximum cannot be mistaken for a short range.
    return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}
constexpr uint64_t kBarrierScopeRenderTargets = 4;
// Bits of a stage mask: vertex is bit 0 and fragment is bit 1.
constexpr uint32_t kBarrierStageFragment = 2, kBarrierStageVertex = 1;
// Barrier stage masks beyond the five render stages name none of them.
uint32_t barrierStages(uint64_t stages)
{
    // Keeps bits 0 to 4. A mask of 0x21 becomes 0x01, and a mask made only of higher bits becomes
    // 0.
    return static_cast<uint32_t>(stages & 0x1f);
}
}  // namespace

// Binds a buffer with its own attribute stride. The stride is the last argument of the core call,
// after the slot, although it comes before the index in this signature.
void TarnSorrelFamilyRenderContext::setVertexBuffer_offset_attributeStride_atIndex(TarnSorrelFamilyBuffer* buffer,
                                                                                   uint64_t offset, uint64_t stride,
                                                                                   uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexBuffer:offset:attributeStride:atIndex:",
                        vertexBindings.setVertexProgramBuffer(buffer, offset, Tarn::apiSlotIndex(index), stride));
}
void TarnSorrelFamilyRenderContext::setVertexBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers,
                                                                       const uint64_t* offsets, KLNRange range)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setVertexBuffers:offsets:withRange:]", __LINE__);
    if (!c) return;
    // Built after the check, so an ended encoder does no conversion. The array lives on this stack
    // frame, so the core may use the pointer only during the call.
    const BufferRange resources(buffers, range);
    // The vertex range is handed over as a start slot and a count, with null strides to say that
    // none were given. The fragment and tile forms pass the range itself.
    c->setVertexProgramBuffers(buffers ? resources.resources : nullptr, offsets, Tarn::apiSlotIndex(range.location),
                               rangeCount(range.length), nullptr);
}
void TarnSorrelFamilyRenderContext::setVertexBuffers_offsets_attributeStrides_withRange(TarnSorrelFamilyBuffer* const* buffers,
                                                                                        const uint64_t* offsets,
                                                                                        const uint64_t* strides,
                                                                                        KLNRange range)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setVertexBuffers:offsets:attributeStrides:withRange:]", __LINE__);
    if (!c) return;
    const BufferRange resources(buffers, range);
    // Differs from the form without strides only in the last argument. The strides array runs
    // parallel to the buffers and offsets, with entry 0 for the first slot of the range.
    c->setVertexProgramBuffers(buffers ? resources.resources : nullptr, offsets, Tarn::apiSlotIndex(range.location),
                               rangeCount(range.length), strides);
}
// Texture arrays need no conversion: the table takes the derived pointers and the range as they
// are, so all range checks are left to it.
void TarnSorrelFamilyRenderContext::setVertexTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range)
{
    TARN_RENDER_FORWARD("setVertexTextures:withRange:", vertexBindings.setVertexTextures_withRange(textures, range));
}
void TarnSorrelFamilyRenderContext::setFragmentTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range)
{
    TARN_RENDER_FORWARD("setFragmentTextures:withRange:", fragmentBindings.setFragmentTextures_withRange(textures, range));
}
// Sets a texture and a sampler in one call to the table. The two indexes count separate kinds of
// slots and are converted one by one.
void TarnSorrelFamilyRenderContext::setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(
    TarnSorrelFamilyTexture* texture, uint64_t textureIndex, TarnSorrelFamilySampler* sampler, uint64_t samplerIndex)
{
    RenderContextA* c =
        core("-[TarnSorrelFamilyRenderContext setFragmentTexture:atTextureIndex:samplerState:atSamplerIndex:]", __LINE__);
    if (!c) return;
    c->fragmentBindings.setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(texture, Tarn::apiSlotIndex(textureIndex),
                                                                                      sampler, Tarn::apiSlotIndex(samplerIndex));
}

// The length and the stride are both passed on in 64 bits. Only the index is converted.
void TarnSorrelFamilyRenderContext::setVertexBytes_length_attributeStride_atIndex(const void* bytes, uint64_t length,
                                                                                  uint64_t stride, uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexBytes:length:attributeStride:atIndex:",
                        vertexBindings.setVertexBytes_length_attributeStride_atIndex(bytes, length, stride, Tarn::apiSlotIndex(index)));
}
// Names no buffer, so it can only change the offset of what the slot already holds. What happens
// with an empty slot is decided by the binding table.
void TarnSorrelFamilyRenderContext::setVertexBufferOffset_atIndex(uint64_t offset, uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexBufferOffset:atIndex:", vertexBindings.setVertexBufferOffset_atIndex(offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setVertexBufferOffset_attributeStride_atIndex(uint64_t offset, uint64_t stride, uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexBufferOffset:attributeStride:atIndex:",
                        vertexBindings.setVertexBufferOffset_attributeStride_atIndex(offset, stride, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setVertexSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range)
{
    TARN_RENDER_FORWARD("setVertexSamplerStates:withRange:", vertexBindings.setVertexSamplerStates_withRange(samplers, range));
}
// The clamps given here travel beside the sampler object, which is not changed, so one sampler can
// be bound with different level ranges.
void TarnSorrelFamilyRenderContext::setVertexSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler,
                                                                                          float lodMinClamp, float lodMaxClamp,
                                                                                          uint64_t index)
{
    TARN_RENDER_FORWARD("setVertexSamplerState:lodMinClamp:lodMaxClamp:atIndex:",
                        vertexBindings.setVertexSamplerState_lodMinClamp_lodMaxClamp_atIndex(sampler, lodMinClamp, lodMaxClamp,
                                                                                             Tarn::apiSlotIndex(index)));
}
// The three arrays run in parallel, and entry i belongs to slot range.location + i. Null arrays
// and long ranges are left to the table.
void TarnSorrelFamilyRenderContext::setVertexSamplerStates_lodMinClamps_lodMaxClamps_withRange(
    TarnSorrelFamilySampler* const* samplers, const float* lodMinClamps, const float* lodMaxClamps, KLNRange range)
{
    TARN_RENDER_FORWARD("setVertexSamplerStates:lodMinClamps:lodMaxClamps:withRange:",
                        vertexBindings.setVertexSamplerStates_lodMinClamps_lodMaxClamps_withRange(samplers, lodMinClamps,
                                                                                                  lodMaxClamps, range));
}
void TarnSorrelFamilyRenderContext::setFragmentBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers,
                                                                         const uint64_t* offsets, KLNRange range)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setFragmentBuffers:offsets:withRange:]", __LINE__);
    if (!c) return;
    const BufferRange resources(buffers, range);
    // The offsets stay in the caller's array and are read beside the converted pointers. The full
    // range length goes along, even where the conversion stopped early.
    c->fragmentBindings.setFragmentBuffers_offsets_withRange(buffers ? resources.resources : nullptr, offsets, range);
}
void TarnSorrelFamilyRenderContext::setFragmentBufferOffset_atIndex(uint64_t offset, uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentBufferOffset:atIndex:", fragmentBindings.setFragmentBufferOffset_atIndex(offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range)
{
    TARN_RENDER_FORWARD("setFragmentSamplerStates:withRange:", fragmentBindings.setFragmentSamplerStates_withRange(samplers, range));
}
// The fragment twin of the vertex form: same argument order, different table.
void TarnSorrelFamilyRenderContext::setFragmentSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler,
                                                                                            float lodMinClamp,
                                                                                            float lodMaxClamp, uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentSamplerState:lodMinClamp:lodMaxClamp:atIndex:",
                        fragmentBindings.setFragmentSamplerState_lodMinClamp_lodMaxClamp_atIndex(sampler, lodMinClamp,
                                                                                                 lodMaxClamp, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentSamplerStates_lodMinClamps_lodMaxClamps_withRange(
    TarnSorrelFamilySampler* const* samplers, const float* lodMinClamps, const float* lodMaxClamps, KLNRange range)
{
    TARN_RENDER_FORWARD("setFragmentSamplerStates:lodMinClamps:lodMaxClamps:withRange:",
                        fragmentBindings.setFragmentSamplerStates_lodMinClamps_lodMaxClamps_withRange(samplers, lodMinClamps,
                                                                                                      lodMaxClamps, range));
}

// A count of 0x100000001 would become 1 if it were cut to 32 bits, and would be accepted. Pinned
// to the maximum it is above 8 and refused.
void TarnSorrelFamilyRenderContext::setVertexAmplificationCount_viewMappings(uint64_t count,
                                                                            const KLNVertexAmplificationViewMapping* viewMappings)
{
    // Counts beyond 32 bits are refused as any count above 8 is.
    TARN_RENDER_FORWARD("setVertexAmplificationCount:viewMappings:",
                        setVertexAmplificationCount(count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count), viewMappings));
}
void TarnSorrelFamilyRenderContext::textureBarrier()
{
    // The first argument names the stages to wait for and the second those that wait. Later vertex
    // work is therefore held until earlier fragment work is done.
    TARN_RENDER_FORWARD("textureBarrier", memoryBarrier(kBarrierStageFragment, kBarrierStageVertex));
}
void TarnSorrelFamilyRenderContext::memoryBarrierWithScope_afterStages_beforeStages(uint64_t scope, uint64_t after,
                                                                                     uint64_t before)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext memoryBarrierWithScope:afterStages:beforeStages:]", __LINE__);
    if (!c) return;
    // The scope is compared as a whole, not tested as a bit. Scope 4 alone gives a barrier from
    // fragment to fragment and ignores the stages passed in. Scope 5 takes the other path and uses
    // the caller's masks.
    if (scope == kBarrierScopeRenderTargets) c->memoryBarrier(kBarrierStageFragment, kBarrierStageFragment);
    else c->memoryBarrier(barrierStages(after), barrierStages(before));
}
// The resource list and its count have no names because they are not used: the barrier covers the
// named stages as a whole and is not narrowed to these resources.
void TarnSorrelFamilyRenderContext::memoryBarrierWithResources_count_afterStages_beforeStages(KLNResource* const*, uint64_t,
                                                                                              uint64_t after, uint64_t before)
{
    TARN_RENDER_FORWARD("memoryBarrierWithResources:count:afterStages:beforeStages:",
                        memoryBarrier(barrierStages(after), barrierStages(before)));
}

// ---- draws ----

void TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t vertexStart,
                                                                           uint64_t vertexCount)
{
    // All direct draws without an index buffer end in one core method. This shortest form fills in
    // one instance and base instance 0.
    TARN_RENDER_FORWARD("drawPrimitives:vertexStart:vertexCount:", drawPrimitivesClassic(type, vertexStart, vertexCount, 1, 0));
}
void TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t vertexStart,
                                                                                         uint64_t vertexCount,
                                                                                         uint64_t instanceCount)
{
    // Only the base instance is filled in here. An instance count of 0 is passed on as it is, and
    // the core decides what such a draw does.
    TARN_RENDER_FORWARD("drawPrimitives:vertexStart:vertexCount:instanceCount:",
                        drawPrimitivesClassic(type, vertexStart, vertexCount, instanceCount, 0));
}
void TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(
    uint64_t type, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount, uint64_t baseInstance)
{
    TARN_RENDER_FORWARD("drawPrimitives:vertexStart:vertexCount:instanceCount:baseInstance:",
                        drawPrimitivesClassic(type, vertexStart, vertexCount, instanceCount, baseInstance));
}
void TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(
    uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset)
{
    // Indexed draws share one core method too. The last three values are instance count, base
    // vertex and base instance, so this form stands for 1, 0, 0.
    TARN_RENDER_FORWARD("drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferOffset:",
                        drawIndexedPrimitivesClassic(type, indexCount, indexType, indexBuffer, indexBufferOffset, 1, 0, 0));
}
void TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
    uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
    uint64_t instanceCount)
{
    // The zeros are the base vertex and the base instance, in that order.
    TARN_RENDER_FORWARD(
        "drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferOffset:instanceCount:",
        drawIndexedPrimitivesClassic(type, indexCount, indexType, indexBuffer, indexBufferOffset, instanceCount, 0, 0));
}
void TarnSorrelFamilyRenderContext::
    drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer,
        uint64_t indexBufferOffset, uint64_t instanceCount, int64_t baseVertex, uint64_t baseInstance)
{
    // The base vertex is signed, so indexes can be shifted down as well as up. Keep it signed on
    // the way to the core.
    TARN_RENDER_FORWARD("drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferOffset:instanceCount:baseVertex:"
                        "baseInstance:",
                        drawIndexedPrimitivesClassic(type, indexCount, indexType, indexBuffer, indexBufferOffset,
                                                     instanceCount, baseVertex, baseInstance));
}
// The counts of this draw are not known here: the core gets the buffer that holds them and an
// offset into it, and nothing can be checked or skipped on their account at this level.
void TarnSorrelFamilyRenderContext::drawPrimitives_indirectBuffer_indirectBufferOffset(uint64_t type,
                                                                                       TarnSorrelFamilyBuffer* indirectBuffer,
                                                                                       uint64_t indirectBufferOffset)
{
    TARN_RENDER_FORWARD("drawPrimitives:indirectBuffer:indirectBufferOffset:",
                        drawPrimitivesIndirectClassic(type, indirectBuffer, indirectBufferOffset));
}
void TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
    uint64_t type, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
    TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset)
{
    // Two buffers with two offsets are passed in a row: first the indexes, then the draw
    // arguments. They have the same types, so a swap would compile.
    TARN_RENDER_FORWARD("drawIndexedPrimitives:indexType:indexBuffer:indexBufferOffset:indirectBuffer:indirectBufferOffset:",
                        drawIndexedPrimitivesIndirectClassic(type, indexType, indexBuffer, indexBufferOffset, indirectBuffer,
                                                             indirectBufferOffset));
}

// Tessellation: the core's tessellation context draws the patches; each draw reports under its own
// selector.
#define TARN_RENDER_PATCH_METHOD(selector) "-[TarnSorrelFamilyRenderContext " selector "]"

void TarnSorrelFamilyRenderContext::setTessellationFactorScale(float scale)
{
    // Tessellation state is set on the core, not on its raster state, and applies to the patch
    // draws below.
    TARN_RENDER_FORWARD("setTessellationFactorScale:", setTessellationFactorScaleClassic(scale));
}
void TarnSorrelFamilyRenderContext::setTessellationFactorBuffer_offset_instanceStride(TarnSorrelFamilyBuffer* buffer,
                                                                                      uint64_t offset,
                                                                                      uint64_t instanceStride)
{
    // The stride lets instances have factors of their own in one buffer. Buffer, offset and stride
    // reach the core in one call, so they change together.
    TARN_RENDER_FORWARD("setTessellationFactorBuffer:offset:instanceStride:",
                        setTessellationFactorBufferClassic(buffer, offset, instanceStride));
}
void TarnSorrelFamilyRenderContext::drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(
    uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer,
    uint64_t patchIndexBufferOffset, uint64_t instanceCount, uint64_t baseInstance)
{
// The selector is needed twice, for the check on an ended encoder and for the reports of the core,
// so it is named once and undefined after use. It must remain a string literal, because both
// macros join it with other text.
#define TARN_SELECTOR "drawPatches:patchStart:patchCount:patchIndexBuffer:patchIndexBufferOffset:instanceCount:baseInstance:"
    // A patch draw without control point indexes uses the same core method as the indexed one. The
    // null buffer and the offset 0 say that there are none.
    TARN_RENDER_FORWARD(TARN_SELECTOR, drawPatchesClassic(controlPoints, patchStart, patchCount, patchIndexBuffer,
                                                          patchIndexBufferOffset, nullptr, 0, instanceCount, baseInstance,
                                                          TARN_RENDER_PATCH_METHOD(TARN_SELECTOR)));
#undef TARN_SELECTOR
}
void TarnSorrelFamilyRenderContext::drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(
    uint64_t controlPoints, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
    TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset)
{
#define TARN_SELECTOR "drawPatches:patchIndexBuffer:patchIndexBufferOffset:indirectBuffer:indirectBufferOffset:"
    // The indirect draw likewise passes null and 0 for the control point indexes. The patch and
    // instance counts come from the indirect buffer, so there are no such arguments.
    TARN_RENDER_FORWARD(TARN_SELECTOR, drawPatchesIndirectClassic(controlPoints, patchIndexBuffer, patchIndexBufferOffset,
                                                                  nullptr, 0, indirectBuffer, indirectBufferOffset,
                                                                  TARN_RENDER_PATCH_METHOD(TARN_SELECTOR)));
#undef TARN_SELECTOR
}
void TarnSorrelFamilyRenderContext::
    drawIndexedPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_instanceCount_baseInstance(
        uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer,
        uint64_t patchIndexBufferOffset, TarnSorrelFamilyBuffer* controlPointIndexBuffer,
        uint64_t controlPointIndexBufferOffset, uint64_t instanceCount, uint64_t baseInstance)
{
#define TARN_SELECTOR                                                                    \
    "drawIndexedPatches:patchStart:patchCount:patchIndexBuffer:patchIndexBufferOffset:" \
    "controlPointIndexBuffer:controlPointIndexBufferOffset:instanceCount:baseInstance:"
    // The same core call as for the unindexed patches, now with the control point index buffer and
    // its offset filled in. The patch index buffer remains a separate thing: it picks patches,
    // while this one picks control points.
    TARN_RENDER_FORWARD(TARN_SELECTOR, drawPatchesClassic(controlPoints, patchStart, patchCount, patchIndexBuffer,
                                                          patchIndexBufferOffset, controlPointIndexBuffer,
                                                          controlPointIndexBufferOffset, instanceCount, baseInstance,
                                                          TARN_RENDER_PATCH_METHOD(TARN_SELECTOR)));
#undef TARN_SELECTOR
}
void TarnSorrelFamilyRenderContext::
    drawIndexedPatches_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t controlPoints, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
        TarnSorrelFamilyBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset)
{
#define TARN_SELECTOR                                                                          \
    "drawIndexedPatches:patchIndexBuffer:patchIndexBufferOffset:controlPointIndexBuffer:"     \
    "controlPointIndexBufferOffset:indirectBuffer:indirectBufferOffset:"
    // Three buffers, each followed by its offset: patch indexes, control point indexes, draw
    // arguments. Check the order with care when changing it, since the compiler cannot tell them
    // apart.
    TARN_RENDER_FORWARD(TARN_SELECTOR, drawPatchesIndirectClassic(controlPoints, patchIndexBuffer, patchIndexBufferOffset,
                                                                  controlPointIndexBuffer, controlPointIndexBufferOffset,
                                                                  indirectBuffer, indirectBufferOffset,
                                                                  TARN_RENDER_PATCH_METHOD(TARN_SELECTOR)));
#undef TARN_SELECTOR
}

#undef TARN_RENDER_PATCH_METHOD
// ---- end of draws ----

#undef TARN_RENDER_FORWARD

// ---- residency, sync, function tables --------------------------------------------------------------

namespace {
// Handed to the failure report of the two-index counter form as the name of the source.
constexpr const char kTarnSourceName[] = "tarna_render_context";
constexpr uint64_t kAllRenderStages = 1 | 2;  // vertex and fragment: both halves of the kick
// Lines the refusals of the unsupported counter forms report.
constexpr int kTwoIndexCounterFormLine = 1338;
// Both line numbers are constants passed to the failure calls below and do not follow the position
// of the code.
constexpr int kSampleCountersLine = 1332;
// Compared with the SDK version kept by the device: below this value a counter sample is dropped
// silently, from this value on it is reported.
constexpr uint32_t kSampleCountersRefusedSDK = 0xA1000;

// Pins counts to 32 bits for the resource and heap calls, so that a huge count is not cut to a
// small one.
uint32_t count32(uint64_t count)
{
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}
// The driver's resources among `resources`; entries of other kinds become null (skipped).
std::vector<GantryKilnResource*> gantryResources(KLNResource* const* resources, uint64_t count)
{
    // Builds a list with one entry per input, in the same order, so positions still match the
    // caller's array. The dynamic cast turns a foreign resource, or a null entry, into null. A
    // null array gives an empty list whatever the count says.
    std::vector<GantryKilnResource*> out;
    if (!resources) return out;
    const uint32_t n = count32(count);
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(dynamic_cast<GantryKilnResource*>(resources[i]));
    return out;
}
}  // namespace

// The same forwarding macro again. Each section of the file defines it and undefines it at its
// end, so a change to one copy does not reach the others.
#define TARN_RENDER_FORWARD(selector, call)                                                      \
    do {                                                                                         \
        if (RenderContextA* c = core("-[TarnSorrelFamilyRenderContext " selector "]", __LINE__)) \
            c->call;                                                                             \
    } while (0)

void TarnSorrelFamilyRenderContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    // The address of the parameter serves as an array of one, which is valid until this function
    // returns. An ended encoder is thus reported under the selector of the array form.
    useResources_count_usage(&resource, 1, usage);
}
void TarnSorrelFamilyRenderContext::useResource_usage_stages(KLNResource* resource, uint64_t usage, uint64_t stages)
{
    // Also an array of one. The usage and stages go on unchanged.
    useResources_count_usage_stages(&resource, 1, usage, stages);
}
void TarnSorrelFamilyRenderContext::useResources_count_usage(KLNResource* const* resources, uint64_t count, uint64_t usage)
{
    // The conversion runs before the check for an ended encoder, and its cost is paid in both
    // cases. The count passed on is that of the new list, so a null array with a count of 5
    // arrives as 0 resources.
    const std::vector<GantryKilnResource*> r = gantryResources(resources, count);
    TARN_RENDER_FORWARD("useResources:count:usage:", useResources_noStages(r.data(), count32(r.size()), usage));
}
void TarnSorrelFamilyRenderContext::useResources_count_usage_stages(KLNResource* const* resources, uint64_t count,
                                                                    uint64_t usage, uint64_t stages)
{
    const std::vector<GantryKilnResource*> r = gantryResources(resources, count);
    // Here the caller names the stages. The form without stages goes to a separate core method
    // instead of filling in a default.
    TARN_RENDER_FORWARD("useResources:count:usage:stages:", useResources_stages(r.data(), count32(r.size()), usage, stages));
}
void TarnSorrelFamilyRenderContext::useHeap(KLNHeap* heap)
{
    // Without stages a heap is taken to be used by vertex and fragment work: 1 | 2 gives 3.
    useHeaps_count_stages(&heap, 1, kAllRenderStages);
}
void TarnSorrelFamilyRenderContext::useHeap_stages(KLNHeap* heap, uint64_t stages)
{
    useHeaps_count_stages(&heap, 1, stages);
}
void TarnSorrelFamilyRenderContext::useHeaps_count(KLNHeap* const* heaps, uint64_t count)
{
    useHeaps_count_stages(heaps, count, kAllRenderStages);
}
void TarnSorrelFamilyRenderContext::useHeaps_count_stages(KLNHeap* const* heaps, uint64_t count, uint64_t stages)
{
    // All heap calls end here. The heaps are not converted like the resources, so foreign or null
    // entries reach the core as they are.
    TARN_RENDER_FORWARD("useHeaps:count:stages:", useHeaps_stages(heaps, count32(count), stages));
}

void TarnSorrelFamilyRenderContext::setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline)
{
    // The core wants the address of the pipeline's inner state. For a null pipeline a null pointer
    // is passed on, because taking a member's address through null would be undefined.
    TARN_RENDER_FORWARD("setRenderPipelineState:", setRenderPipelineStateCommon(pipeline ? &pipeline->_impl : nullptr));
}

void TarnSorrelFamilyRenderContext::barrierAfterQueueStages_beforeStages(uint64_t after, uint64_t before)
{
    // The core's method has a third argument for options, which this API form does not offer, so
    // it is set to 1 here.
    TARN_RENDER_FORWARD("barrierAfterQueueStages:beforeStages:", barrierAfterQueueStages_beforeStages_options(after, before, 1));
}
void TarnSorrelFamilyRenderContext::updateFence_afterStages(KLNFence* fence, uint64_t stages)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext updateFence:afterStages:]", __LINE__);
    // A null fence is ignored without a report, whereas an ended encoder is noticed before it. The
    // core gets the fence's number and not the object. True stands for the update.
    if (c && fence) c->fenceEncoderStages(fence->fenceID(), stages, true);
}
void TarnSorrelFamilyRenderContext::waitForFence_beforeStages(KLNFence* fence, uint64_t stages)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext waitForFence:beforeStages:]", __LINE__);
    // The same core method as for the update, with false to make it a wait.
    if (c && fence) c->fenceEncoderStages(fence->fenceID(), stages, false);
}
// Stores the two batch numbers in the core, where a later call replaces them. The third argument
// has no name and is not used. The values are neither ordered nor checked.
void TarnSorrelFamilyRenderContext::filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t first, uint32_t last,
                                                                                          uint64_t)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext filterCounterRangeWithFirstBatch:lastBatch:filterIndex:]", __LINE__);
    if (!c) return;
    c->counterFilterFirstBatch = first;
    c->counterFilterLastBatch = last;
}
bool TarnSorrelFamilyRenderContext::commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext commandBatchIdRangeMin:max:]", __LINE__);
    // Gives false on an ended encoder and leaves both outputs untouched, so they may be read only
    // after a true result.
    return c && c->userDrawTokenIndex(min, max);
}
// Takes no sample in any case, which is why its arguments have no names. With an older SDK version
// the call is dropped, otherwise the failure is reported. An ended encoder returns first, as the
// device is reached through the core.
void TarnSorrelFamilyRenderContext::sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer*, uint64_t, bool)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext sampleCountersInBuffer:atSampleIndex:withBarrier:]", __LINE__);
    if (!c || c->device->_impl->_sdkVersion < kSampleCountersRefusedSDK) return;
    KLNReportFailure("-[TarnSorrelFamilyRenderContext sampleCountersInBuffer:atSampleIndex:withBarrier:]", kSampleCountersLine,
                     "KLNRenderCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this device");
}
// Refuses by result and by message, whatever the state of the encoder: core() is not asked, so an
// ended encoder gets the same answer. The message sends the caller to the form with separate
// vertex and fragment indexes.
bool TarnSorrelFamilyRenderContext::setKLNCounterSampleLocationWithBuffer_startIndex_endIndex_dm(KLNCounterSampleBuffer*,
                                                                                                uint64_t, uint64_t, uint64_t)
{
    tarnsReportFailure(kTarnSourceName, kTwoIndexCounterFormLine,
                       "-[TarnSorrelFamilyRenderContext setKLNCounterSampleLocationWithBuffer:startIndex:endIndex:dm:]",
                       "Please use setKLNCounterSampleLocationWithBuffer:vertexStartIndex:vertexEndIndex:"
                       "fragmentStartIndex:fragmentEndIndex:\n");
    return false;
}
bool TarnSorrelFamilyRenderContext::setKLNCounterSampleLocationWithBuffer_vertexStartIndex_vertexEndIndex_fragmentStartIndex_fragmentEndIndex(
    KLNCounterSampleBuffer* buffer, uint64_t vertexStart, uint64_t vertexEnd, uint64_t fragmentStart, uint64_t fragmentEnd)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setKLNCounterSampleLocationWithBuffer:vertexStartIndex:"
                             "vertexEndIndex:fragmentStartIndex:fragmentEndIndex:]",
                             __LINE__);
    // True needs a live core and its consent. The four indexes go in the order vertex start,
    // vertex end, fragment start, fragment end.
    return c && c->setCounterSampleLocation_vertexStart_vertexEnd_fragmentStart_fragmentEnd(buffer, vertexStart, vertexEnd,
                                                                                             fragmentStart, fragmentEnd);
}
void TarnSorrelFamilyRenderContext::setToolsDispatchBufferSPI_atIndex_stages(uint64_t address, uint64_t index, uint64_t stages)
{
    // Takes a bare address rather than a buffer object, so no object is handed to the core that it
    // could keep alive or register.
    TARN_RENDER_FORWARD("setToolsDispatchBufferSPI:atIndex:stages:", setToolsDispatchBufferSPINext(address, index, stages));
}

void TarnSorrelFamilyRenderContext::setVertexVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table,
                                                                               uint64_t index)
{
    // Function tables are bound at buffer indexes, but through the core instead of the vertex
    // binding table that buffers use.
    TARN_RENDER_FORWARD("setVertexVisibleFunctionTable:atBufferIndex:", setVertexProgramVisibleFunctionTable(table, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table,
                                                                                 uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentVisibleFunctionTable:atBufferIndex:",
                        setFragmentProgramVisibleFunctionTable(table, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setVertexVisibleFunctionTables_withBufferRange(
    TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range)
{
    // Binds one table at a time: location 4 and length 3 set slots 4, 5 and 6 from entries 0, 1
    // and 2. A null array binds nothing, as it is tested in the loop condition. Null entries are
    // passed on. The length is not limited here, so the array must hold as many entries as the
    // range says.
    for (uint64_t i = 0; tables && i < range.length; ++i) setVertexVisibleFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setFragmentVisibleFunctionTables_withBufferRange(
    TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range)
{
    // Each step is a full call of the single form, with its own check. On an ended encoder core()
    // is therefore asked once for each entry.
    for (uint64_t i = 0; tables && i < range.length; ++i)
        setFragmentVisibleFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setVertexIntersectionFunctionTable_atBufferIndex(
    TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t index)
{
    // Intersection tables share the buffer indexes with function tables and buffers, as the
    // selector says, and the index is converted the same way.
    TARN_RENDER_FORWARD("setVertexIntersectionFunctionTable:atBufferIndex:",
                        setVertexProgramIntersectionFunctionTable(table, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentIntersectionFunctionTable_atBufferIndex(
    TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t index)
{
    TARN_RENDER_FORWARD("setFragmentIntersectionFunctionTable:atBufferIndex:",
                        setFragmentProgramIntersectionFunctionTable(table, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setVertexIntersectionFunctionTables_withBufferRange(
    TarnSorrelFamilyUserIntersectionFunctionTable* const* tables, KLNRange range)
{
    // The slot is the range's start plus the position in the array. There is no early stop, so
    // entries before one that the core refuses stay bound.
    for (uint64_t i = 0; tables && i < range.length; ++i)
        setVertexIntersectionFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setFragmentIntersectionFunctionTables_withBufferRange(
    TarnSorrelFamilyUserIntersectionFunctionTable* const* tables, KLNRange range)
{
    for (uint64_t i = 0; tables && i < range.length; ++i)
        setFragmentIntersectionFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setVertexAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure,
                                                                                uint64_t index)
{
    // An acceleration structure arrives here by its common base type and goes on to the core
    // without a downcast.
    TARN_RENDER_FORWARD("setVertexAccelerationStructure:atBufferIndex:",
                        setVertexProgramAccelerationStructure(structure, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setFragmentAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure,
                                                                                  uint64_t index)
{
    // The fragment form differs only in the core method called. The two stages keep separate
    // bindings, so a structure used by both has to be set twice.
    TARN_RENDER_FORWARD("setFragmentAccelerationStructure:atBufferIndex:",
                        setFragmentProgramAccelerationStructure(structure, Tarn::apiSlotIndex(index)));
}

#undef TARN_RENDER_FORWARD
// ---- end of residency, sync, function tables ----

// ---- store actions ----

#define TARN_RENDER_FORWARD(selector, call)                                                      \
    do {                                                                                         \
        if (RenderContextA* c = core("-[TarnSorrelFamilyRenderContext " selector "]", __LINE__)) \
            c->call;                                                                             \
    } while (0)

void TarnSorrelFamilyRenderContext::setColorStoreAction_atIndex(uint64_t action, uint64_t index)
{
    // The action travels as a plain integer, and neither it nor the index is checked here. In a
    // parallel pass the parallel encoder has a setter of its own that works on the shared
    // framebuffer.
    TARN_RENDER_FORWARD("setColorStoreAction:atIndex:", setColorStoreAction_atIndex(action, index));
}
void TarnSorrelFamilyRenderContext::setDepthStoreAction(uint64_t action)
{
    // An action chosen here is what keeps the settling at the end of the pass from having to pick
    // one for depth.
    TARN_RENDER_FORWARD("setDepthStoreAction:", setDepthStoreAction(action));
}
void TarnSorrelFamilyRenderContext::setStencilStoreAction(uint64_t action)
{
    TARN_RENDER_FORWARD("setStencilStoreAction:", setStencilStoreAction(action));
}
void TarnSorrelFamilyRenderContext::setVisibilityResultMode_offset(uint64_t mode, uint64_t offset)
{
    // Mode and offset are handed over in one call, so that a draw cannot see a new mode with an
    // old offset.
    TARN_RENDER_FORWARD("setVisibilityResultMode:offset:", setVisibilityResultMode_offset(mode, offset));
}
void TarnSorrelFamilyRenderContext::setColorAttachmentMap(const KLNLogicalToPhysicalColorAttachmentMap* map)
{
    // Entries past a byte stay past the 8 attachments, so the core refuses them.
    uint8_t physical[8];
    // A physical index of 256 would be cut to 0 and name the first attachment. Pinned to 255 it
    // remains out of range. For a null map the loop does not run, and the array is left unset.
    for (uint64_t k = 0; map && k < 8; ++k) {
        const uint64_t p = map->getPhysicalIndexForLogicalIndex(k);
        physical[k] = static_cast<uint8_t>(p > 0xff ? 0xff : p);
    }
    // Null is passed instead of the unset array, which also lets the core tell no map from a map
    // of zeros.
    TARN_RENDER_FORWARD("setColorAttachmentMap:", setColorAttachmentMap(map ? physical : nullptr));
}
void TarnSorrelFamilyRenderContext::setColorResolveTexture_slice_depthPlane_level_atIndex(
    TarnSorrelFamilyTexture* texture, uint64_t slice, uint64_t depthPlane, uint64_t level, uint64_t index)
{
    // The null pointer says that the caller gave no orientation, which is different from giving
    // false. The full method name goes along so that the core can report under it.
    TARN_RENDER_FORWARD("setColorResolveTexture:slice:depthPlane:level:atIndex:",
                        setColorResolveTexture(texture, slice, depthPlane, level, index, nullptr,
                                               "-[TarnSorrelFamilyRenderContext setColorResolveTexture:slice:depthPlane:level:atIndex:]"));
}
void TarnSorrelFamilyRenderContext::setColorResolveTexture_slice_depthPlane_level_yInvert_atIndex(
    TarnSorrelFamilyTexture* texture, uint64_t slice, uint64_t depthPlane, uint64_t level, bool yInvert, uint64_t index)
{
    // Here the flag was given, so its address is passed. It points at this function's parameter
    // and is valid only during the call.
    TARN_RENDER_FORWARD(
        "setColorResolveTexture:slice:depthPlane:level:yInvert:atIndex:",
        setColorResolveTexture(texture, slice, depthPlane, level, index, &yInvert,
                               "-[TarnSorrelFamilyRenderContext setColorResolveTexture:slice:depthPlane:level:yInvert:atIndex:]"));
}
void TarnSorrelFamilyRenderContext::setDepthResolveTexture_slice_depthPlane_level(TarnSorrelFamilyTexture* texture,
                                                                                  uint64_t slice, uint64_t depthPlane,
                                                                                  uint64_t level)
{
    // Depth and stencil share one core method, and the first argument chooses between them: false
    // for depth, true for stencil.
    TARN_RENDER_FORWARD("setDepthResolveTexture:slice:depthPlane:level:",
                        setDepthOrStencilResolveTexture(false, texture, slice, depthPlane, level,
                                                        "-[TarnSorrelFamilyRenderContext setDepthResolveTexture:slice:depthPlane:level:]"));
}
void TarnSorrelFamilyRenderContext::setDepthResolveTexture_slice_depthPlane_level_yInvert(TarnSorrelFamilyTexture* texture,
                                                                                          uint64_t slice, uint64_t depthPlane,
                                                                                          uint64_t level, bool)
{
    // The orientation flag has no name and is dropped: this form does the same as the one without
    // it and differs in the name it reports.
    TARN_RENDER_FORWARD(
        "setDepthResolveTexture:slice:depthPlane:level:yInvert:",
        setDepthOrStencilResolveTexture(false, texture, slice, depthPlane, level,
                                        "-[TarnSorrelFamilyRenderContext setDepthResolveTexture:slice:depthPlane:level:yInvert:]"));
}
void TarnSorrelFamilyRenderContext::setStencilResolveTexture_slice_depthPlane_level(TarnSorrelFamilyTexture* texture,
                                                                                    uint64_t slice, uint64_t depthPlane,
                                                                                    uint64_t level)
{
    // True selects stencil. The slice, plane and level are passed whole, so the core is the place
    // where they are checked.
    TARN_RENDER_FORWARD("setStencilResolveTexture:slice:depthPlane:level:",
                        setDepthOrStencilResolveTexture(true, texture, slice, depthPlane, level,
                                                        "-[TarnSorrelFamilyRenderContext setStencilResolveTexture:slice:depthPlane:level:]"));
}
void TarnSorrelFamilyRenderContext::setStencilResolveTexture_slice_depthPlane_level_yInvert(TarnSorrelFamilyTexture* texture,
                                                                                            uint64_t slice, uint64_t depthPlane,
                                                                                            uint64_t level, bool)
{
    // As with depth, the orientation flag is not used for stencil.
    TARN_RENDER_FORWARD(
        "setStencilResolveTexture:slice:depthPlane:level:yInvert:",
        setDepthOrStencilResolveTexture(true, texture, slice, depthPlane, level,
                                        "-[TarnSorrelFamilyRenderContext setStencilResolveTexture:slice:depthPlane:level:yInvert:]"));
}
void TarnSorrelFamilyRenderContext::setDepthCleared()
{
    // The argument follows the same rule as for the resolve textures: false is depth and true,
    // below, is stencil.
    TARN_RENDER_FORWARD("setDepthCleared", setDepthOrStencilCleared(false));
}
void TarnSorrelFamilyRenderContext::setStencilCleared()
{
    TARN_RENDER_FORWARD("setStencilCleared", setDepthOrStencilCleared(true));
}
void TarnSorrelFamilyRenderContext::useResidencySet(KLNResidencySet* set)
{
    // A single set becomes an array of one on the stack, valid for the length of the call.
    useResidencySets_count(&set, 1);
}
void TarnSorrelFamilyRenderContext::useResidencySets_count(KLNResidencySet* const* sets, uint64_t count)
{
    // Unlike the heap and resource counts, this count goes on in its full 64 bits.
    TARN_RENDER_FORWARD("useResidencySets:count:", useResidencySets_count(sets, count));
}

#undef TARN_RENDER_FORWARD
// ---- end of store actions ----

// ---- tile dispatch ---------------------------------------------------------------------------------

#define TARN_RENDER_FORWARD(selector, call)                                                      \
    do {                                                                                         \
        if (RenderContextA* c = core("-[TarnSorrelFamilyRenderContext " selector "]", __LINE__)) \
            c->call;                                                                             \
    } while (0)

uint64_t TarnSorrelFamilyRenderContext::tileWidth()
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext tileWidth]", __LINE__);
    // An ended encoder answers 0, so a caller that divides by the tile size has to expect it.
    return c ? c->tileWidth() : 0;
}
uint64_t TarnSorrelFamilyRenderContext::tileHeight()
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext tileHeight]", __LINE__);
    return c ? c->tileHeight() : 0;
}
void TarnSorrelFamilyRenderContext::dispatchThreadsPerTile(const KLNSize& threadsPerTile)
{
    // The unconditional forms pass the "none" condition and true as the last argument. The forms
    // with a condition pass the caller's value and false, so the core can tell no condition from
    // one that happens to have the same value.
    TARN_RENDER_FORWARD("dispatchThreadsPerTile:", dispatchThreadsPerTile(threadsPerTile, Tarn::kTileConditionNone, true));
}
void TarnSorrelFamilyRenderContext::dispatchThreadsPerTile_withCondition(const KLNSize& threadsPerTile, uint32_t condition)
{
    TARN_RENDER_FORWARD("dispatchThreadsPerTile:withCondition:", dispatchThreadsPerTile(threadsPerTile, condition, false));
}
void TarnSorrelFamilyRenderContext::dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region)
{
    // An empty optional stands for no array index, which the core can tell from index 0.
    TARN_RENDER_FORWARD("dispatchThreadsPerTile:inRegion:",
                        dispatchThreadsPerTile_inRegion(threadsPerTile, region, std::nullopt, Tarn::kTileConditionNone, true));
}
void TarnSorrelFamilyRenderContext::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile,
                                                                                              const KLNRegion& region,
                                                                                              uint32_t index)
{
    // The index turns into a filled optional on the way, so 0 here really means layer 0.
    TARN_RENDER_FORWARD("dispatchThreadsPerTile:inRegion:withRenderTargetArrayIndex:",
                        dispatchThreadsPerTile_inRegion(threadsPerTile, region, index, Tarn::kTileConditionNone, true));
}
void TarnSorrelFamilyRenderContext::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex_withCondition(
    const KLNSize& threadsPerTile, const KLNRegion& region, uint32_t index, uint32_t condition)
{
    // The fullest form: both the layer and the condition are the caller's, hence false at the end.
    TARN_RENDER_FORWARD("dispatchThreadsPerTile:inRegion:withRenderTargetArrayIndex:withCondition:",
                        dispatchThreadsPerTile_inRegion(threadsPerTile, region, index, condition, false));
}
void TarnSorrelFamilyRenderContext::resetTileCondition()
{
    TARN_RENDER_FORWARD("resetTileCondition", resetTileCondition());
}
void TarnSorrelFamilyRenderContext::setTileBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index)
{
    // Tile bindings are held in a table with the same interface as the fragment stage, which is
    // why fragment-named setters appear here. tileStage() picks the tile's own table, so the
    // fragment bindings of the pass are not meant.
    TARN_RENDER_FORWARD("setTileBytes:length:atIndex:", tileStage().setFragmentBytes_length_atIndex(bytes, length, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index)
{
    TARN_RENDER_FORWARD("setTileBuffer:offset:atIndex:", tileStage().setFragmentBuffer_offset_atIndex(buffer, offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileBufferOffset_atIndex(uint64_t offset, uint64_t index)
{
    // Changes an offset in the tile table alone. The same index in the fragment table is a
    // different slot.
    TARN_RENDER_FORWARD("setTileBufferOffset:atIndex:", tileStage().setFragmentBufferOffset_atIndex(offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers,
                                                                     const uint64_t* offsets, KLNRange range)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setTileBuffers:offsets:withRange:]", __LINE__);
    if (!c) return;
    // Follows the pattern of the fragment range: check first, then convert, then pass null or the
    // array along with the full range.
    const BufferRange resources(buffers, range);
    c->tileStage().setFragmentBuffers_offsets_withRange(buffers ? resources.resources : nullptr, offsets, range);
}
void TarnSorrelFamilyRenderContext::setTileTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index)
{
    TARN_RENDER_FORWARD("setTileTexture:atIndex:", tileStage().setFragmentTexture_atIndex(texture, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range)
{
    TARN_RENDER_FORWARD("setTileTextures:withRange:", tileStage().setFragmentTextures_withRange(textures, range));
}
void TarnSorrelFamilyRenderContext::setTileSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index)
{
    TARN_RENDER_FORWARD("setTileSamplerState:atIndex:", tileStage().setFragmentSamplerState_atIndex(sampler, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range)
{
    TARN_RENDER_FORWARD("setTileSamplerStates:withRange:", tileStage().setFragmentSamplerStates_withRange(samplers, range));
}
void TarnSorrelFamilyRenderContext::setTileSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler,
                                                                                       float lodMinClamp, float lodMaxClamp,
                                                                                       uint64_t index)
{
    // The clamps go beside the sampler, as in the other stages. The index is converted last, at
    // the call.
    TARN_RENDER_FORWARD("setTileSamplerState:lodMinClamp:lodMaxClamp:atIndex:",
                        tileStage().setFragmentSamplerState_lodMinClamp_lodMaxClamp_atIndex(sampler, lodMinClamp, lodMaxClamp,
                                                                                            Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileSamplerStates_lodMinClamps_lodMaxClamps_withRange(
    TarnSorrelFamilySampler* const* samplers, const float* lodMinClamps, const float* lodMaxClamps, KLNRange range)
{
    TARN_RENDER_FORWARD("setTileSamplerStates:lodMinClamps:lodMaxClamps:withRange:",
                        tileStage().setFragmentSamplerStates_lodMinClamps_lodMaxClamps_withRange(samplers, lodMinClamps,
                                                                                                 lodMaxClamps, range));
}
void TarnSorrelFamilyRenderContext::setThreadgroupMemoryLength_offset_atIndex(uint64_t length, uint64_t offset, uint64_t index)
{
    // Length, offset and index all reach the core unconverted. This is a setting of the core and
    // not of the tile's binding table.
    TARN_RENDER_FORWARD("setThreadgroupMemoryLength:offset:atIndex:", setThreadgroupMemoryLength_offset_atIndex(length, offset, index));
}
void TarnSorrelFamilyRenderContext::setTileVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table,
                                                                             uint64_t index)
{
    TARN_RENDER_FORWARD("setTileVisibleFunctionTable:atBufferIndex:", setTileProgramVisibleFunctionTable(table, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables,
                                                                                KLNRange range)
{
    // Entry i goes to slot range.location + i through the single form, so index conversion is
    // written in one place for the tile stage.
    for (uint64_t i = 0; tables && i < range.length; ++i) setTileVisibleFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setTileIntersectionFunctionTable_atBufferIndex(
    TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t index)
{
    TARN_RENDER_FORWARD("setTileIntersectionFunctionTable:atBufferIndex:",
                        setTileProgramIntersectionFunctionTable(table, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setTileIntersectionFunctionTables_withBufferRange(
    TarnSorrelFamilyUserIntersectionFunctionTable* const* tables, KLNRange range)
{
    for (uint64_t i = 0; tables && i < range.length; ++i)
        setTileIntersectionFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setTileAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure,
                                                                              uint64_t index)
{
    // Like the function tables of this stage, the structure is bound by the core and not through
    // tileStage().
    TARN_RENDER_FORWARD("setTileAccelerationStructure:atBufferIndex:",
                        setTileProgramAccelerationStructure(structure, Tarn::apiSlotIndex(index)));
}

#undef TARN_RENDER_FORWARD
// ---- end of tile dispatch ----

// ---- object and mesh stages ----
namespace {
// The geometry context of the pass, made by its first object or mesh call (null: ended or unavailable).
Tarn::HAL300::HWGeometryPipelineContextA* geometryOf(RenderContextA* c) { return c ? c->geometryContext.object() : nullptr; }
}  // namespace

// Like the render forwarder, but the call is made on the geometry context. geometryOf() creates
// that context if the pass has none yet, so any setter using this macro can be the first of the
// pass. If it cannot be had, the call is dropped and its arguments are not evaluated.
#define TARN_GEOMETRY_FORWARD(selector, call)                                                                  \
    do {                                                                                                       \
        if (auto* g = geometryOf(core("-[TarnSorrelFamilyRenderContext " selector "]", __LINE__))) g->call;   \
    } while (0)

void TarnSorrelFamilyRenderContext::setObjectBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index)
{
    // The geometry context has one table for the object stage and one for the mesh stage, with the
    // same setters, so the two groups of methods below differ in the table they name.
    TARN_GEOMETRY_FORWARD("setObjectBytes:length:atIndex:", objectBindings.setBytes_length_atIndex(bytes, length, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setObjectBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setObjectBuffer:offset:atIndex:", objectBindings.setBuffer_offset_atIndex(buffer, offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setObjectBufferOffset_atIndex(uint64_t offset, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setObjectBufferOffset:atIndex:", objectBindings.setBufferOffset_atIndex(offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setObjectBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets,
                                                                     KLNRange range)
{
    // The conversion comes before the encoder is checked, in contrast to the vertex and fragment
    // ranges. It reads the caller's array even if the encoder has ended, so the array must be
    // valid then too.
    const BufferRange resources(buffers, range);
    TARN_GEOMETRY_FORWARD("setObjectBuffers:offsets:withRange:",
                          objectBindings.setBuffers_offsets_withRange(buffers ? resources.resources : nullptr, offsets, range));
}
void TarnSorrelFamilyRenderContext::setObjectTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setObjectTexture:atIndex:", objectBindings.setTexture_atIndex(texture, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setObjectTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range)
{
    // The range goes on whole, and slots beyond the stage's table are for the table to refuse.
    TARN_GEOMETRY_FORWARD("setObjectTextures:withRange:", objectBindings.setTextures_withRange(textures, range));
}
void TarnSorrelFamilyRenderContext::setObjectSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setObjectSamplerState:atIndex:", objectBindings.setSamplerState_atIndex(sampler, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setObjectSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range)
{
    TARN_GEOMETRY_FORWARD("setObjectSamplerStates:withRange:", objectBindings.setSamplerStates_withRange(samplers, range));
}
void TarnSorrelFamilyRenderContext::setObjectSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler,
                                                                                        float lodMinClamp, float lodMaxClamp,
                                                                                        uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setObjectSamplerState:lodMinClamp:lodMaxClamp:atIndex:",
                          objectBindings.setSamplerState_lodMinClamp_lodMaxClamp_atIndex(sampler, lodMinClamp, lodMaxClamp, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setObjectSamplerStates_lodMinClamps_lodMaxClamps_withRange(
    TarnSorrelFamilySampler* const* samplers, const float* lodMinClamps, const float* lodMaxClamps, KLNRange range)
{
    // Sampler, lower clamp and upper clamp arrays are read in step for each slot of the range.
    TARN_GEOMETRY_FORWARD("setObjectSamplerStates:lodMinClamps:lodMaxClamps:withRange:",
                          objectBindings.setSamplerStates_lodMinClamps_lodMaxClamps_withRange(samplers, lodMinClamps, lodMaxClamps, range));
}
void TarnSorrelFamilyRenderContext::setMeshBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setMeshBytes:length:atIndex:", meshBindings.setBytes_length_atIndex(bytes, length, Tarn::apiSlotIndex(index)));
}
namespace {
// The mesh buffer setter of a pass whose geometry context is not made yet: it makes it first. Out of
// line, so that the setter of a pass that has its context keeps its arguments in place to the call.
[[gnu::noinline, gnu::cold]] void setMeshBufferMakingContext(RenderContextA* c, TarnSorrelFamilyBuffer* buffer, uint64_t offset,
                                                             uint32_t slot)
{
    // The context can still be null after the attempt to make it, and then the buffer is not
    // bound.
    if (auto* g = geometryOf(c)) g->meshBindings.setBuffer_offset_atIndex(buffer, offset, slot);
}
}  // namespace
void TarnSorrelFamilyRenderContext::setMeshBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext setMeshBuffer:offset:atIndex:]", __LINE__);
    if (!c) return;
    // get() only looks for an existing context, while geometryOf() would make one. The common case
    // therefore ends with a direct call that takes the index whole, in 64 bits.
    if (auto* g = c->geometryContext.get()) [[likely]]
        return g->meshBindings.setBufferAtIndex(buffer, offset, index);
    // First mesh call of the pass: the slower path makes the context and binds through the setter
    // that takes a converted slot. The two paths use different setters, so a change to mesh buffer
    // binding has to cover both.
    setMeshBufferMakingContext(c, buffer, offset, Tarn::apiSlotIndex(index));
}
void TarnSorrelFamilyRenderContext::setMeshBufferOffset_atIndex(uint64_t offset, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setMeshBufferOffset:atIndex:", meshBindings.setBufferOffset_atIndex(offset, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setMeshBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets,
                                                                     KLNRange range)
{
    // Converted before the check, as for the object stage. The array is on this stack frame and is
    // valid for the one call below.
    const BufferRange resources(buffers, range);
    TARN_GEOMETRY_FORWARD("setMeshBuffers:offsets:withRange:",
                          meshBindings.setBuffers_offsets_withRange(buffers ? resources.resources : nullptr, offsets, range));
}
void TarnSorrelFamilyRenderContext::setMeshTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setMeshTexture:atIndex:", meshBindings.setTexture_atIndex(texture, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setMeshTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range)
{
    TARN_GEOMETRY_FORWARD("setMeshTextures:withRange:", meshBindings.setTextures_withRange(textures, range));
}
void TarnSorrelFamilyRenderContext::setMeshSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setMeshSamplerState:atIndex:", meshBindings.setSamplerState_atIndex(sampler, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setMeshSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range)
{
    TARN_GEOMETRY_FORWARD("setMeshSamplerStates:withRange:", meshBindings.setSamplerStates_withRange(samplers, range));
}
void TarnSorrelFamilyRenderContext::setMeshSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler,
                                                                                        float lodMinClamp, float lodMaxClamp,
                                                                                        uint64_t index)
{
    // The same clamps and order as for the object stage, on the mesh table.
    TARN_GEOMETRY_FORWARD("setMeshSamplerState:lodMinClamp:lodMaxClamp:atIndex:",
                          meshBindings.setSamplerState_lodMinClamp_lodMaxClamp_atIndex(sampler, lodMinClamp, lodMaxClamp, Tarn::apiSlotIndex(index)));
}
void TarnSorrelFamilyRenderContext::setMeshSamplerStates_lodMinClamps_lodMaxClamps_withRange(
    TarnSorrelFamilySampler* const* samplers, const float* lodMinClamps, const float* lodMaxClamps, KLNRange range)
{
    TARN_GEOMETRY_FORWARD("setMeshSamplerStates:lodMinClamps:lodMaxClamps:withRange:",
                          meshBindings.setSamplerStates_lodMinClamps_lodMaxClamps_withRange(samplers, lodMinClamps, lodMaxClamps, range));
}
void TarnSorrelFamilyRenderContext::setObjectThreadgroupMemoryLength_atIndex(uint64_t length, uint64_t index)
{
    // Threadgroup memory is a setting of the geometry context itself rather than of the object
    // table, and its index is not converted here.
    TARN_GEOMETRY_FORWARD("setObjectThreadgroupMemoryLength:atIndex:", setObjectThreadgroupMemoryLength(length, index));
}

// The index goes to the geometry context whole: it refuses one past the stage's slots.
void TarnSorrelFamilyRenderContext::setObjectVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table,
                                                                                uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setObjectVisibleFunctionTable:atBufferIndex:", setObjectProgramVisibleFunctionTable(table, index));
}
void TarnSorrelFamilyRenderContext::setMeshVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table,
                                                                              uint64_t index)
{
    // The index is passed whole here too, unlike in the vertex, fragment and tile forms, which
    // convert it first.
    TARN_GEOMETRY_FORWARD("setMeshVisibleFunctionTable:atBufferIndex:", setMeshProgramVisibleFunctionTable(table, index));
}
void TarnSorrelFamilyRenderContext::setObjectVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables,
                                                                                   KLNRange range)
{
    // A range that starts inside the slots and runs past them is refused only from the first slot
    // outside. The entries before it stay bound.
    for (uint64_t i = 0; tables && i < range.length; ++i) setObjectVisibleFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setMeshVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables,
                                                                                 KLNRange range)
{
    for (uint64_t i = 0; tables && i < range.length; ++i) setMeshVisibleFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setObjectIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                                                                     uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setObjectIntersectionFunctionTable:atBufferIndex:", setObjectProgramIntersectionFunctionTable(table, index));
}
void TarnSorrelFamilyRenderContext::setMeshIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                                                                   uint64_t index)
{
    // The mesh stage has its own core call for intersection tables, so one bound for the object
    // stage is not visible through this one.
    TARN_GEOMETRY_FORWARD("setMeshIntersectionFunctionTable:atBufferIndex:", setMeshProgramIntersectionFunctionTable(table, index));
}
void TarnSorrelFamilyRenderContext::setObjectIntersectionFunctionTables_withBufferRange(
    TarnSorrelFamilyUserIntersectionFunctionTable* const* tables, KLNRange range)
{
    for (uint64_t i = 0; tables && i < range.length; ++i) setObjectIntersectionFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setMeshIntersectionFunctionTables_withBufferRange(
    TarnSorrelFamilyUserIntersectionFunctionTable* const* tables, KLNRange range)
{
    // A null array leaves all slots as they were. To clear slots, pass an array with null entries,
    // which the single form hands on.
    for (uint64_t i = 0; tables && i < range.length; ++i) setMeshIntersectionFunctionTable_atBufferIndex(tables[i], range.location + i);
}
void TarnSorrelFamilyRenderContext::setObjectAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint64_t index)
{
    // The first object or mesh binding of a pass can be this one, in which case it also makes the
    // geometry context.
    TARN_GEOMETRY_FORWARD("setObjectAccelerationStructure:atBufferIndex:", setObjectProgramAccelerationStructure(structure, index));
}
void TarnSorrelFamilyRenderContext::setMeshAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint64_t index)
{
    TARN_GEOMETRY_FORWARD("setMeshAccelerationStructure:atBufferIndex:", setMeshProgramAccelerationStructure(structure, index));
}

#undef TARN_GEOMETRY_FORWARD

// The draws never make the geometry context: without one the pass has bound no mesh stage.
void TarnSorrelFamilyRenderContext::drawMeshThreadgroups(const KLNSize& threadgroupsPerGrid)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext drawMeshThreadgroups:]", __LINE__);
    // get() is used so that a draw does not create a context. The thread counts are not given in
    // this form, so the geometry context gets only the grid.
    if (auto* g = c ? c->geometryContext.get() : nullptr) g->drawMeshThreadgroups(threadgroupsPerGrid);
}
void TarnSorrelFamilyRenderContext::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    const KLNSize& threadgroupsPerGrid, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext drawMeshThreadgroups:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]", __LINE__);
    auto* g = c ? c->geometryContext.get() : nullptr;
    if (!g) return;
    // Usage is marked after the test for a geometry context, so a draw that is dropped leaves no
    // mark, and before the draw itself.
    c->markMeshDrawUsage();
    // Three sizes of one type follow each other: the grid in threadgroups, then threads for an
    // object threadgroup, then threads for a mesh threadgroup. A swap would compile.
    g->drawMeshThreadgroups(threadgroupsPerGrid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup);
}
void TarnSorrelFamilyRenderContext::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    const KLNSize& threadsPerGrid, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext drawMeshThreads:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]", __LINE__);
    auto* g = c ? c->geometryContext.get() : nullptr;
    if (!g) return;
    c->markMeshDrawUsage();
    // Here the first size counts threads, not threadgroups. The conversion is left to the geometry
    // context, which has a separate method for it.
    g->drawMeshThreads(threadsPerGrid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup);
}
void TarnSorrelFamilyRenderContext::drawMeshThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    TarnSorrelFamilyBuffer* buffer, uint64_t offset, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup)
{
    RenderContextA* c = core("-[TarnSorrelFamilyRenderContext drawMeshThreadgroupsWithIndirectBuffer:indirectBufferOffset:"
                             "threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]",
                             __LINE__);
    auto* g = c ? c->geometryContext.get() : nullptr;
    if (!g) return;
    c->markMeshDrawUsage();
    // The grid is read from the buffer at `offset`, so only the two threadgroup sizes are known
    // while encoding.
    g->drawMeshThreadgroupsWithIndirectBuffer(buffer, offset, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup);
}
// ---- end of object and mesh stages ----
