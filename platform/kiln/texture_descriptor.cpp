#include "platform/kiln/texture_descriptor.h"

#include <algorithm>

namespace {

// API texture types.
enum : uint64_t {
    kType1D = 0,
    kType1DArray = 1,
    kType2D = 2,
    kType2DArray = 3,
    kType2DMultisample = 4,
    kTypeCube = 5,
    kTypeCubeArray = 6,
    kType3D = 7,
    kType2DMultisampleArray = 8,
    kTypeTextureBuffer = 9,
};

}  // namespace

uint32_t KLNTextureFullMipmapChainLength(uint32_t width, uint32_t height, uint32_t depth)
{
    const uint32_t largest = std::max({width, height, depth, 1u});
    return 32 - static_cast<uint32_t>(__builtin_clz(largest));
}

KLNTextureDescriptorPrivate KLNTextureDescriptor::descriptorPrivate() const
{
    KLNTextureDescriptorPrivate p;
    p.textureType = textureType;
    p.pixelFormat = pixelFormat;
    p.width = width;
    p.height = height;
    p.depth = depth;
    p.mipmapLevelCount = mipmapLevelCount;
    p.sampleCount = sampleCount;
    p.arrayLength = arrayLength;
    p.rotation = rotation;
    p.swizzleKey = KLNTextureSwizzleChannelsToKey(swizzle);
    p.compressionMode = compressionMode;
    p.usage = usage;
    p.resourceOptions = packedResourceOptions();
    p.compressionAllowed = compressionAllowed ? 1 : 0;
    p.lossyFootprint = lossyFootprint;
    p.colorSpaceConversionSelector = colorSpaceConversionMatrix;
    p.writeAccessPattern = writeAccessPattern;
    p.tier1Permission = tier1Permission;
    p.storageMode = storageMode;
    return p;
}

bool KLNTextureDescriptor::validateWithDevice(const KLNDevice*) const
{
    if (pixelFormat == KLNPixelFormatInvalid || textureType > kTypeTextureBuffer) return false;
    if (width == 0 || height == 0 || depth == 0 || arrayLength == 0 || mipmapLevelCount == 0) return false;
    if (sampleCount != 1 && sampleCount != 2 && sampleCount != 4 && sampleCount != 8) return false;
    if (compressionMode > KLNTextureCompressionModeDisabled || storageMode > KLNStorageModeMemoryless) return false;

    const bool multisample = textureType == kType2DMultisample || textureType == kType2DMultisampleArray;
    const bool array = textureType == kType1DArray || textureType == kType2DArray || textureType == kTypeCubeArray ||
                       textureType == kType2DMultisampleArray;
    const bool cube = textureType == kTypeCube || textureType == kTypeCubeArray;
    const bool oneDimensional = textureType == kType1D || textureType == kType1DArray || textureType == kTypeTextureBuffer;
    if (!multisample && sampleCount != 1) return false;
    if (!array && arrayLength != 1) return false;
    if (arrayLength > KLNTextureMaxArrayLength) return false;
    if (oneDimensional && height != 1) return false;
    if (textureType != kType3D && depth != 1) return false;
    if (cube && width != height) return false;
    if (textureType == kType3D) {
        if (width > KLNTextureMaxDimension3D || height > KLNTextureMaxDimension3D || depth > KLNTextureMaxDimension3D)
            return false;
    } else if (textureType != kTypeTextureBuffer && (width > KLNTextureMaxDimension2D || height > KLNTextureMaxDimension2D)) {
        return false;
    }
    // More levels than the full chain address nothing; multisample and buffer textures have one.
    const uint32_t chain = KLNTextureFullMipmapChainLength(width, height, textureType == kType3D ? depth : 1);
    if (mipmapLevelCount > chain) return false;
    if ((multisample || textureType == kTypeTextureBuffer) && mipmapLevelCount != 1) return false;
    // Memoryless textures live only in tile memory: the CPU has nothing to address.
    if (storageMode == KLNStorageModeMemoryless && textureType == kTypeTextureBuffer) return false;
    return true;
}
