// The private form of a render pass descriptor, as the framework hands it to drivers: per attachment
// the texture, level, slice and depth plane, the resolve target, the load and store actions and the
// clear value; and the pass-wide values (array length, sample counts and positions, sizes, flags).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

class KLNObject;
class KLNResource;

enum KLNLoadAction : uint64_t {
    KLNLoadActionDontCare = 0,
    KLNLoadActionLoad = 1,
    KLNLoadActionClear = 2,
};

enum KLNStoreAction : uint64_t {
    KLNStoreActionDontCare = 0,
    KLNStoreActionStore = 1,
    KLNStoreActionMultisampleResolve = 2,
    KLNStoreActionStoreAndMultisampleResolve = 3,
    KLNStoreActionUnknown = 4,  // decided when the encoder ends
    KLNStoreActionCustomSampleDepthStore = 5,
};

enum KLNMultisampleDepthResolveFilter : uint64_t {
    KLNMultisampleDepthResolveFilterSample0 = 0,
    KLNMultisampleDepthResolveFilterMin = 1,
    KLNMultisampleDepthResolveFilterMax = 2,
};

enum KLNMultisampleStencilResolveFilter : uint64_t {
    KLNMultisampleStencilResolveFilterSample0 = 0,
    KLNMultisampleStencilResolveFilterDepthResolvedSample = 1,
};

struct KLNClearColor {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double alpha = 1.0;
};
inline KLNClearColor KLNClearColorMake(double red, double green, double blue, double alpha)
{
    return {red, green, blue, alpha};
}

// A sample position in pixel units, 0 to 1.
struct KLNSamplePosition {
    float x = 0.5f;
    float y = 0.5f;
};
inline constexpr uint32_t KLNMaxCustomSamplePositions = 16;

// The values of one attachment. Textures are the API texture objects; the descriptor does not retain them.
struct KLNRenderPassAttachmentDescriptorPrivate {
    KLNResource* texture = nullptr;
    uint32_t level = 0;
    uint32_t slice = 0;
    uint32_t depthPlane = 0;
    KLNResource* resolveTexture = nullptr;
    uint32_t resolveLevel = 0;
    uint32_t resolveSlice = 0;
    uint32_t resolveDepthPlane = 0;
    uint64_t loadAction = KLNLoadActionDontCare;
    uint64_t storeAction = KLNStoreActionDontCare;
    bool yInvert = false;
    KLNClearColor clearColor;  // colour attachments
    double clearDepth = 1.0;   // the depth attachment
    uint32_t clearStencil = 0; // the stencil attachment
    uint64_t depthResolveFilter = KLNMultisampleDepthResolveFilterSample0;
    uint64_t stencilResolveFilter = KLNMultisampleStencilResolveFilterSample0;
};

class KLNRenderPassAttachmentDescriptor {
public:
    KLNRenderPassAttachmentDescriptorPrivate* _descriptorPrivate() { return &_private; }
    const KLNRenderPassAttachmentDescriptorPrivate* _descriptorPrivate() const { return &_private; }

private:
    KLNRenderPassAttachmentDescriptorPrivate _private;
};

// Colour attachments 0-7, then depth (8) and stencil (9). An attachment exists once it has been asked for.
class KLNRenderPassAttachmentDescriptorArray {
public:
    static constexpr unsigned kCount = 10;
    static constexpr unsigned kDepthIndex = 8;
    static constexpr unsigned kStencilIndex = 9;

    // The attachment at an index, made on first use; null beyond the last index.
    KLNRenderPassAttachmentDescriptor* objectAtIndexedSubscript(unsigned index)
    {
        if (index >= kCount) return nullptr;
        if (!_descriptors[index]) _descriptors[index].emplace();
        return &*_descriptors[index];
    }
    // The attachment at an index, or null when it was never made.
    const KLNRenderPassAttachmentDescriptor* _descriptorAtIndex(unsigned index) const
    {
        return index < kCount && _descriptors[index] ? &*_descriptors[index] : nullptr;
    }

private:
    std::array<std::optional<KLNRenderPassAttachmentDescriptor>, kCount> _descriptors;
};

struct KLNRenderPassDescriptorPrivate {
    KLNRenderPassAttachmentDescriptorArray attachments;
    KLNResource* visibilityResultBuffer = nullptr;  // not retained
    uint64_t renderTargetArrayLength = 0;
    uint64_t defaultRasterSampleCount = 0;
    uint64_t colorSampleCount = 0;  // 0: the attachments' own
    uint64_t tileWidth = 0;         // 0: the driver chooses
    uint64_t tileHeight = 0;
    uint64_t imageblockSampleLength = 0;
    uint64_t threadgroupMemoryLength = 0;
    KLNObject* rasterizationRateMap = nullptr;  // not retained
    KLNSamplePosition customSamplePositions[KLNMaxCustomSamplePositions] = {};
    uint32_t customSamplePositionCount = 0;
    bool driverDefaultSamplePositions = false;  // use the driver's own default positions
    bool ignoreClears = false;
    bool perPassFlag = false;  // copied into every colour attachment's configuration
    bool lateBoundFormats = false;
    // Viewport depth ranges of the pass are taken in the alternate form (near plane mirrored about zfar).
    bool alternateDepthRangeMode = false;
    // The application will not read the attachments after the pass: every store action left open
    // becomes don't care.
    bool discardOpenStores = false;
    // 0: visibility results are cleared at the start of the pass; other values keep them.
    uint64_t visibilityResultType = 0;
    // The kind of use the application declared for the pass (0: none given).
    uint64_t usageCode = 0;
};
