// The framework's texture descriptors: the texture descriptor with its private record (what drivers read
// by offset) and its validation, the swizzle channels and their key, the texture view descriptor and
// the texture view pool descriptor with the pool's base class.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kiln/object.h"
#include "platform/kiln/pixel_format.h"
#include "platform/kiln/resource.h"

class KLNDevice;

// Swizzle of one channel: where a sampled channel comes from.
enum KLNTextureSwizzle : uint8_t {
    KLNTextureSwizzleZero = 0,
    KLNTextureSwizzleOne = 1,
    KLNTextureSwizzleRed = 2,
    KLNTextureSwizzleGreen = 3,
    KLNTextureSwizzleBlue = 4,
    KLNTextureSwizzleAlpha = 5,
};

struct KLNTextureSwizzleChannels {
    uint8_t red = KLNTextureSwizzleRed;
    uint8_t green = KLNTextureSwizzleGreen;
    uint8_t blue = KLNTextureSwizzleBlue;
    uint8_t alpha = KLNTextureSwizzleAlpha;
};

// The channels as one 32-bit key: red in the low byte, then green, blue and alpha.
inline constexpr uint32_t KLNTextureSwizzleChannelsToKey(KLNTextureSwizzleChannels s)
{
    return uint32_t{s.red} | uint32_t{s.green} << 8 | uint32_t{s.blue} << 16 | uint32_t{s.alpha} << 24;
}

// Usage bits of a texture descriptor.
inline constexpr uint64_t KLNTextureUsageShaderRead = 1;
inline constexpr uint64_t KLNTextureUsageShaderWrite = 2;
inline constexpr uint64_t KLNTextureUsageRenderTarget = 4;

// The descriptor's private record, as the framework lays it out for drivers. Only the named fields are
// filled; the reserved words are the framework's.
struct KLNTextureDescriptorPrivate {
    uint64_t textureType = 0;                   // 0
    uint64_t pixelFormat = 0;                   // 8
    uint64_t width = 0;                         // 16
    uint64_t height = 0;                        // 24
    uint64_t depth = 0;                         // 32
    uint64_t mipmapLevelCount = 0;              // 40
    uint64_t sampleCount = 0;                   // 48
    uint64_t arrayLength = 0;                   // 56
    uint64_t reserved64 = 0;
    uint64_t rotation = 0;                      // 72
    uint32_t reserved80 = 0;
    uint32_t swizzleKey = 0;                    // 84
    uint64_t reserved88 = 0;
    uint64_t compressionMode = 0;               // 96
    uint64_t usage = 0;                         // 104
    uint64_t resourceOptions = 0;               // 112
    uint64_t reserved120 = 0;
    uint8_t compressionAllowed = 0;             // 128
    uint8_t reserved129[23] = {};
    uint64_t lossyFootprint = 0;                // 152
    uint64_t reserved160 = 0;
    uint64_t colorSpaceConversionSelector = 0;  // 168
    uint32_t writeAccessPattern = 0;            // 176
    uint32_t reserved180 = 0;
    uint64_t tier1Permission = 0;               // 184
    uint64_t reserved192[2] = {};
    uint64_t storageMode = 0;                   // 208
};
static_assert(offsetof(KLNTextureDescriptorPrivate, pixelFormat) == 8);
static_assert(offsetof(KLNTextureDescriptorPrivate, width) == 16);
static_assert(offsetof(KLNTextureDescriptorPrivate, arrayLength) == 56);
static_assert(offsetof(KLNTextureDescriptorPrivate, rotation) == 72);
static_assert(offsetof(KLNTextureDescriptorPrivate, swizzleKey) == 84);
static_assert(offsetof(KLNTextureDescriptorPrivate, compressionMode) == 96);
static_assert(offsetof(KLNTextureDescriptorPrivate, usage) == 104);
static_assert(offsetof(KLNTextureDescriptorPrivate, resourceOptions) == 112);
static_assert(offsetof(KLNTextureDescriptorPrivate, compressionAllowed) == 128);
static_assert(offsetof(KLNTextureDescriptorPrivate, lossyFootprint) == 152);
static_assert(offsetof(KLNTextureDescriptorPrivate, colorSpaceConversionSelector) == 168);
static_assert(offsetof(KLNTextureDescriptorPrivate, writeAccessPattern) == 176);
static_assert(offsetof(KLNTextureDescriptorPrivate, tier1Permission) == 184);
static_assert(offsetof(KLNTextureDescriptorPrivate, storageMode) == 208);

// Compression modes of a texture descriptor.
enum KLNTextureCompressionMode : uint64_t {
    KLNTextureCompressionModeDefault = 0,
    KLNTextureCompressionModeForced = 1,
    KLNTextureCompressionModeDisabled = 2,
};

// Largest sizes the framework accepts.
inline constexpr uint32_t KLNTextureMaxDimension2D = 16384;
inline constexpr uint32_t KLNTextureMaxDimension3D = 2048;
inline constexpr uint32_t KLNTextureMaxArrayLength = 2048;

struct KLNTextureDescriptor {
    uint64_t textureType = 2;  // 2D
    KLNPixelFormat pixelFormat = KLNPixelFormatInvalid;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t mipmapLevelCount = 1;
    uint32_t sampleCount = 1;
    uint32_t arrayLength = 1;
    // Resource options without the cache, storage and hazard fields, which have their own properties.
    uint64_t resourceOptions = 0;
    uint64_t cpuCacheMode = 0;
    uint64_t storageMode = KLNStorageModeShared;
    uint64_t hazardTrackingMode = 0;
    uint64_t usage = 1;  // shader read
    bool allowGPUOptimizedContents = true;
    uint64_t compressionMode = KLNTextureCompressionModeDefault;
    bool compressionAllowed = true;
    uint32_t lossyFootprint = 0;
    KLNTextureSwizzleChannels swizzle;
    uint32_t rotation = 0;
    uint32_t colorSpaceConversionMatrix = 0;  // selector 1-10, 0 none
    uint32_t writeAccessPattern = 0;
    uint64_t tier1Permission = 0;
    uint32_t placementSparsePageSize = 0;  // 0, or 101, 102, 103
    uint64_t protectionOptions = 0;
    uint32_t resourceIndex = 0;
    uint32_t sparseSurfaceDefaultValue = 0;

    // The resource options with cache mode, storage mode and hazard tracking packed in.
    uint64_t packedResourceOptions() const
    {
        return (resourceOptions & ~uint64_t{0x3FF}) | (cpuCacheMode & 0xF) | (storageMode & 0xF) << 4 |
               (hazardTrackingMode & 3) << 8;
    }
    // The private record drivers read.
    KLNTextureDescriptorPrivate descriptorPrivate() const;

    // The framework's check before a texture is made: a pixel format, sizes within the limits of the
    // texture type, at most the full mipmap chain (one level for multisample and buffer textures),
    // sample counts of 1, 2, 4 or 8 (above 1 only for multisample types), one slice unless the type is
    // an array, square cube faces, compression mode 0-2, storage mode 0-3, and no memoryless texture
    // buffer.
    bool validateWithDevice(const KLNDevice* device) const;
};

// Levels of the full mipmap chain of a texture of the given size: floor(log2(largest)) + 1.
uint32_t KLNTextureFullMipmapChainLength(uint32_t width, uint32_t height, uint32_t depth);

struct KLNRange {
    uint64_t location = 0;
    uint64_t length = 0;
};

struct KLNOrigin {
    uint64_t x = 0, y = 0, z = 0;
};
struct KLNSize {
    uint64_t width = 0, height = 0, depth = 0;
};
struct KLNRegion {
    KLNOrigin origin;
    KLNSize size;
};

struct KLNTextureViewDescriptor {
    KLNPixelFormat pixelFormat = KLNPixelFormatInvalid;
    uint64_t textureType = 2;
    KLNRange levelRange;
    KLNRange sliceRange;
    KLNTextureSwizzleChannels swizzle;
    uint32_t writeAccessPattern = 0;
    uint32_t resourceIndex = 0;
};

struct KLNTextureViewPoolDescriptor {
    uint64_t resourceViewCount = 0;
    uint64_t baseResourceID = 0;
    bool forceBaseResourceID = false;
};

// The framework's base of texture view pools.
class _KLNTextureViewPool : public KLNObject {
public:
    // The base initialiser; returns this.
    _KLNTextureViewPool* init() { return this; }

protected:
    _KLNTextureViewPool() = default;
    ~_KLNTextureViewPool() override = default;
};
