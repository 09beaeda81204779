// Store actions, visibility results and the colour attachment map given to the classic encoder while
// its pass is open: they update the framebuffer's store state and the context's output state.
#include <cstdint>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"
#include "render/render_context.h"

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

template <class Policy>
bool RenderContext<Policy>::setDepthOrStencilStoreAction(uint64_t action, bool stencil)
{
    using C = HAL300::FramebufferDriverConfig;
    constexpr const char* kDepthMethod = "-[TarnSorrelFamilyRenderContext setDepthStoreAction:]";
    constexpr const char* kStencilMethod = "-[TarnSorrelFamilyRenderContext setStencilStoreAction:]";
    if (!storeActionKnown(action, stencil ? kStencilMethod : kDepthMethod)) return false;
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

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
