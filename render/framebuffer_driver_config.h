// The flat description of one render pass's attachments that a framebuffer is built from: per attachment
// its texture, level, slice, depth plane, actions, clear value and resolve target, condensed into masks,
// plus the pass-wide values. A value object built on the caller's stack just before the framebuffer and
// read only by its constructor; it retains nothing, so the objects it names must outlive that construction.
#pragma once

#include <cstdint>

#include "platform/kiln/render_pass_descriptor.h"
#include "render/framebuffer_compiler_config.h"

class KLNObject;
class KLNResource;
class TarnSorrelFamilyRasterizationRateMap;

namespace Tarn {

namespace HAL300 {
class Texture;
}

// Load/store patching: bit 0 turns undecided loads into loads; any bit turns DontCare stores of attachments
// with memory into deferred stores; 16 and above turn MultisampleResolve into StoreAndMultisampleResolve.
enum eTarnLoadStorePatchMode : uint32_t {
    kTarnLoadStorePatchNone = 0,
    kTarnLoadStorePatchLoads = 1,
    kTarnLoadStorePatchResolveStores = 16,
};

// An API texture object and the two further resources its core object records for residency.
struct FramebufferResourceReference {
    KLNResource* resource = nullptr;
    uint64_t residencyResources[2] = {};
};

struct FramebufferDriverConfig : FramebufferCompilerConfigGen3 {
    static constexpr unsigned kColorCount = 8;
    static constexpr unsigned kResolveBase = 8;   // resolve targets of colour attachments 0-7
    static constexpr unsigned kDepth = 16, kDepthResolve = 17, kStencil = 18, kStencilResolve = 19;
    static constexpr unsigned kAttachmentCount = 20;
    static constexpr uint32_t kDepthBit = 1u << 8, kStencilBit = 1u << 9;
    static constexpr uint32_t kMaxArrayLength = 2048;

    // Clear-colour telemetry buckets.
    enum ClearColorKind { kOpaqueBlack, kOpaqueWhite, kTransparentBlack, kTransparentWhite, kOtherColor, kClearColorKinds };

    struct AttachmentInfo {
        // Four channels as unsigned, signed or float bits by the texture format; depth one float, stencil one u32.
        uint32_t clearValue[4] = {};
        FramebufferResourceReference reference;
        HAL300::Texture* texture = nullptr;
        uint32_t slice = 0;
        uint32_t level = 0;
        uint32_t depthPlane = 0;
        uint32_t depthResolveFilterCode = 0;    // resolve entries of depth and stencil: filter + 1
        uint32_t stencilResolveFilterCode = 0;
        bool descriptorFlag = false;
    };

    // From the framework's pass descriptor; the unsigned argument has no effect.
    FramebufferDriverConfig(const KLNRenderPassDescriptorPrivate* descriptor, unsigned unused,
                            eTarnLoadStorePatchMode patchMode);
    // Colour attachments 0..count-1 from arrays (draw-based blits). `depthPlanes` may be null (plane 0).
    FramebufferDriverConfig(unsigned count, const FramebufferResourceReference* references,
                            HAL300::Texture* const* textures, const unsigned* depthPlanes, unsigned clearValue,
                            bool clear, bool load, bool store);

    uint64_t clearColorCounts[kClearColorKinds] = {};
    AttachmentInfo attachments[kAttachmentCount];
    KLNResource* visibilityResultBuffer = nullptr;

    // Bit i colour attachment i, bit 8 depth, bit 9 stencil.
    uint32_t resolvePresentMask = 0;
    uint32_t storeDontCareMask = 0;
    uint32_t loadClearMask = 0;
    uint32_t loadLoadMask = 0;
    uint32_t storeStoreMask = 0;
    uint32_t resolveMask = 0;
    uint32_t storeDeferredMask = 0;
    uint32_t renderTargetArrayLength = 1;
    uint32_t memorylessMask = 0;
    uint32_t yInvertMask = 0;
    bool tarnSamplePositions = false;
    bool ignoreClearsFlag = false;
    bool hasCustomSamplePositions = false;
    // Positions past those copied from the descriptor are 0 (the API type's own default is the centre).
    KLNSamplePosition customSamplePositions[8] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    const KLNObject* binaryArchives = nullptr;  // none
    uint64_t storeActions[10] = {};

    // Sets the values below from the pass descriptor: its tile size and memory lengths and its rate map
    // (one of this driver's maps, else none).
    void takePassSizes(const KLNRenderPassDescriptorPrivate& descriptor);

    // Set by the callers after construction (0: the driver chooses).
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    uint32_t imageblockLength = 0;
    uint32_t threadgroupMemoryLength = 0;
    TarnSorrelFamilyRasterizationRateMap* rasterizationRateMap = nullptr;
    uint8_t rateMapBlock[256] = {};
    static constexpr uint8_t kRateMapLayeredBit = 1u << 1;  // first byte: the map has two layers

private:
    void initialiseDefaults();
};

// The colour channel bits of a clear colour for a format's storage class: unsigned or signed integer
// truncation for the integer classes, float bits for the others.
void packClearColor(const KLNClearColor& color, uint32_t sourceClass, uint32_t out[4]);

}  // namespace Tarn
