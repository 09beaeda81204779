// Store actions, visibility results and the colour attachment map given to the classic encoder while
// its pass is open: they update the framebuffer's store state and the context's output state.
#include <cstdint>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"
#include "render/framebuffer.h"
#include "render/framebuffer_store_action_update.h"
#include "render/render_context.h"
#include "texture/tarna_texture.h"

namespace Tarn {

namespace {

// A don't-care given late is stored instead on devices created with this flag.
constexpr uint64_t kLateDontCareAsStore = uint64_t{1} << 19;
// Telemetry bits (API usage, words 0 and 1).
constexpr uint64_t kUsage0LateStoreAction = uint64_t{1} << 0;
constexpr uint64_t kUsage1LateDepthStore = uint64_t{1} << 4;
constexpr uint64_t kUsage1LateStencilStore = uint64_t{1} << 5;
// The tag-flush word holds a 15-bit index of 8-byte visibility slots.
constexpr uint64_t kVisibilityOffsetLimit = uint64_t{8} << 15;

bool storeActionKnown(uint64_t action, const char* method)
{
    if (action <= KLNStoreActionCustomSampleDepthStore) return true;
    KLNReportFailure(method, __LINE__, "store action %llu is not a store action (0 to 5)", static_cast<unsigned long long>(action));
    return false;
}

}  // namespace

template <class Policy>
bool RenderContext<Policy>::setColorStoreAction_atIndex(uint64_t action, uint64_t index)
{
    constexpr const char* kMethod = "-[TarnSorrelFamilyRenderContext setColorStoreAction:atIndex:]";
    if (!storeActionKnown(action, kMethod)) return false;
    if (index > 7) {
        KLNReportFailure(kMethod, __LINE__, "colour attachment index %llu is past the 8 attachments",
                         static_cast<unsigned long long>(index));
        return false;
    }
    if (framebuffer) framebuffer->setColorStoreAction(static_cast<KLNStoreAction>(action), static_cast<unsigned>(index), false);
    return true;
}

bool updateDepthOrStencilStoreAction(HAL300::Framebuffer* framebuffer, TarnSorrelFamilyDevice* device, uint64_t action,
                                     bool stencil, uint64_t (&telemetryWords)[2], const char* method)
{
    using C = HAL300::FramebufferDriverConfig;
    if (!storeActionKnown(action, method)) return false;
    // Telemetry is recorded whether or not the action can still be honoured.
    if (action == KLNStoreActionStore || (!stencil && action == KLNStoreActionCustomSampleDepthStore))
        telemetryWords[1] |= stencil ? kUsage1LateStencilStore : kUsage1LateDepthStore;
    else
        telemetryWords[0] |= kUsage0LateStoreAction;
    if (!framebuffer) return true;
    auto& fb = *framebuffer;
    const uint32_t bit = stencil ? C::kStencilBit : C::kDepthBit;
    const uint32_t storeOff = stencil ? HAL300::Framebuffer::kZlsStencilStore : HAL300::Framebuffer::kZlsDepthStore;
    // An action given when the pass was created is final.
    if (!(fb.storeDeferredMask & bit)) return true;
    fb.storeActions[stencil ? HAL300::Framebuffer::kStencil : HAL300::Framebuffer::kDepth] = action;
    uint32_t& control = fb.zlsEnables.zlsDontCareBits;
    const auto apply = [&](bool resolve, bool store) {
        fb.resolveMask = resolve ? fb.resolveMask | bit : fb.resolveMask & ~bit;
        fb.storeStoreMask = store ? fb.storeStoreMask | bit : fb.storeStoreMask & ~bit;
        fb.storeDontCareMask &= ~bit;
        control &= ~storeOff;
    };
    switch (action) {
    case KLNStoreActionDontCare:
        if (fb.memorylessMask & bit) {
            fb.resolveMask &= ~bit;
            fb.storeStoreMask &= ~bit;
            fb.storeDontCareMask |= bit;
            control |= storeOff;
        } else if (!fb.noStoreFlag && device && (device->deviceCreationFlags() & kLateDontCareAsStore)) {
            fb.storeActions[stencil ? HAL300::Framebuffer::kStencil : HAL300::Framebuffer::kDepth] = KLNStoreActionStore;
            apply(false, true);
        }  // otherwise the attachment stays open
        break;
    case KLNStoreActionStore: apply(false, true); break;
    case KLNStoreActionCustomSampleDepthStore:
        if (!stencil) apply(false, true);
        break;
    case KLNStoreActionMultisampleResolve: apply(true, false); break;
    case KLNStoreActionStoreAndMultisampleResolve: apply(true, true); break;
    default: break;  // decided when the encoder ends
    }
    return true;
}

template <class Policy>
bool RenderContext<Policy>::setDepthOrStencilStoreAction(uint64_t action, bool stencil)
{
    constexpr const char* kDepthMethod = "-[TarnSorrelFamilyRenderContext setDepthStoreAction:]";
    constexpr const char* kStencilMethod = "-[TarnSorrelFamilyRenderContext setStencilStoreAction:]";
    return updateDepthOrStencilStoreAction(framebuffer, device, action, stencil, telemetryWords,
                                           stencil ? kStencilMethod : kDepthMethod);
}

template <class Policy>
bool RenderContext<Policy>::setVisibilityResultMode_offset(uint64_t mode, uint64_t offset)
{
    constexpr const char* kMethod = "-[TarnSorrelFamilyRenderContext setVisibilityResultMode:offset:]";
    if (mode > 2) {
        KLNReportFailure(kMethod, __LINE__, "visibility result mode %llu is not disabled (0), boolean (1) or counting (2)",
                         static_cast<unsigned long long>(mode));
        return false;
    }
    // A larger offset would wrap the slot index and count into another slot's result.
    if (offset >= kVisibilityOffsetLimit) {
        KLNReportFailure(kMethod, __LINE__, "visibility result offset %llu is not below %llu, past the 32768 slots a pass counts in",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(kVisibilityOffsetLimit));
        return false;
    }
    setVisibilityResultModeNext(mode, offset);
    return true;
}

template <class Policy>
bool RenderContext<Policy>::setColorAttachmentMap(const uint8_t* physicalIndices)
{
    // A physical index names one of the 8 attachments; anything else would test a bit past them.
    for (uint32_t k = 0; physicalIndices && k < 8; ++k) {
        if (physicalIndices[k] > 7) {
            KLNReportFailure("-[TarnSorrelFamilyRenderContext setColorAttachmentMap:]", __LINE__,
                             "logical attachment %u maps to physical index %u, past the 8 attachments", k, physicalIndices[k]);
            return false;
        }
    }
    setColorAttachmentMapNext(physicalIndices);
    return true;
}

namespace {

// The core object of an API texture; null for objects that are not this driver's textures.
HAL300::Texture* coreTextureOf(KLNResource* resource)
{
    auto* texture = dynamic_cast<TarnSorrelFamilyTexture*>(resource);
    return texture ? texture->impl() : nullptr;
}

// A resolve target's texture and subresource; reports and returns null when it cannot be one.
HAL300::Texture* resolveTargetCore(KLNResource* texture, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                   const char* method)
{
    HAL300::Texture* core = coreTextureOf(texture);
    if (!core) {
        KLNReportFailure(method, __LINE__, texture ? "the resolve texture is not a texture of this device"
                                                   : "the resolve texture is nil");
        return nullptr;
    }
    // Project choice: a subresource outside the texture is refused (its address would lie past it).
    if (level >= core->getBaseNumMipmapLevels() || slice >= core->getNumSlices() || depthPlane > 0xffff) {
        KLNReportFailure(method, __LINE__, "resolve level %llu, slice %llu or depth plane %llu is outside the texture",
                         static_cast<unsigned long long>(level), static_cast<unsigned long long>(slice),
                         static_cast<unsigned long long>(depthPlane));
        return nullptr;
    }
    return core;
}

FramebufferResourceReference referenceOf(KLNResource* texture, const HAL300::Texture& core)
{
    FramebufferResourceReference ref;
    ref.resource = texture;
    ref.residencyResources[0] = core.sparsePagesResource;
    ref.residencyResources[1] = core.sparseQueueResource;
    return ref;
}

}  // namespace

template <class Policy>
void RenderContext<Policy>::enterResolveTarget(const HAL300::Texture& core, const FramebufferResourceReference& ref,
                                               uint64_t slice, uint64_t depthPlane, uint64_t level, const char* method)
{
    KLNResourceListAddResource(&apiResources, ref.resource);
    const Framebuffer::AttachmentWriteRangeInfo range{uint16_t(level), uint16_t(slice), uint16_t(depthPlane)};
    HAL300::Framebuffer::bindAttachmentUsage(resourceGroupUsage, &core, ref, range);
    HAL300::Framebuffer::addAttachmentGPUResources(resourceList, ref);
    // A list without a free entry may have refused the target: the next kick takes a fresh list, into
    // which it enters the framebuffer's attachments again. A pass whose tile contents cannot survive a
    // split loses this kick's work instead.
    if (!resourceList || resourceList->entries.size() < resourceList->capacity) return;
    if (framebuffer->isMemoryless() || splitForbidden) {
        KLNReportFailure(method, __LINE__, "Failed to satisfy render split.");
        voidKick("a resolve target found the kick's resource list full and the pass cannot split");
        return;
    }
    restartRenderPass(dirtyBits.drawDirtyBits, kSplitReasonResourceList, true);
}

template <class Policy>
bool RenderContext<Policy>::setColorResolveTexture(KLNResource* texture, uint64_t slice, uint64_t depthPlane,
                                                   uint64_t level, uint64_t index, const bool* yInvert, const char* method)
{
    HAL300::Texture* core = resolveTargetCore(texture, slice, depthPlane, level, method);
    if (!core || !framebuffer) return false;
    if (index > 7 || !(framebuffer->colorPresentMask & (1u << index))) {
        KLNReportFailure(method, __LINE__, "colour attachment %llu is not an attachment of the pass",
                         static_cast<unsigned long long>(index));
        return false;
    }
    const auto i = static_cast<unsigned>(index);
    const bool invert = yInvert ? *yInvert : (framebuffer->yInvertMask & (1u << i)) != 0;
    const FramebufferResourceReference ref = referenceOf(texture, *core);
    if (!framebuffer->setColorResolveTarget(i, core, ref, uint32_t(slice), uint32_t(depthPlane), uint32_t(level), invert))
        return false;
    enterResolveTarget(*core, ref, slice, depthPlane, level, method);
    return true;
}

template <class Policy>
bool RenderContext<Policy>::setDepthOrStencilResolveTexture(bool stencil, KLNResource* texture, uint64_t slice,
                                                            uint64_t depthPlane, uint64_t level, const char* method)
{
    HAL300::Texture* core = resolveTargetCore(texture, slice, depthPlane, level, method);
    if (!core || !framebuffer) return false;
    const FramebufferResourceReference ref = referenceOf(texture, *core);
    if (!framebuffer->setDepthOrStencilResolveTarget(stencil, core, ref, uint32_t(slice), uint32_t(depthPlane), uint32_t(level)))
        return false;
    enterResolveTarget(*core, ref, slice, depthPlane, level, method);
    return true;
}

template <class Policy>
void RenderContext<Policy>::setDepthOrStencilCleared(bool stencil)
{
    // Bit 0 (depth) or 2 (stencil) of the load-flag word: the attachment is loaded by the pass's kicks.
    if (!framebuffer || (loadFlagWord & (stencil ? 4u : 1u))) return;
    framebuffer->setDepthOrStencilCleared(stencil);
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
