// Texture layout objects (a texture without memory, for caller-owned storage), blit views over one slice, level
// and plane of a texture, and the CPU box filters of mipmap generation.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kiln/object.h"
#include "platform/kiln/texture_descriptor.h"
#include "texture/texture_gen4.h"

namespace Tarn {

// The fields of a texture descriptor that texture creation reads.
struct TextureDescriptorRecord {
    uint64_t textureType = KLNTextureType2D;
    uint64_t pixelFormat = 0;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t mipmapLevelCount = 1;
    uint32_t sampleCount = 1;
    uint32_t arrayLength = 1;
    uint32_t rotation = 0;         // 1-4 kept, others become 0
    uint32_t swizzle = kTarnIdentitySwizzle;
    uint32_t compressionMode = 0;  // 0, 1 or 2
    uint64_t usage = 0;
    uint64_t resourceOptions = 0;  // CPU cache mode in bits 0-3, storage mode in bits 4-7
    uint8_t compressionAllowed = 1;
    uint32_t lossyFootprint = 0;   // 0-3; larger values count as 0
    uint32_t colorSpaceConversionSelector = 0; // 1-10
    uint32_t writeAccessPattern = 0;
    uint32_t tier1Permission = 0;
    uint64_t storageMode = 0;
    uint32_t resourceIndex = 0;
};

// The conversion value of a descriptor's colour-space selector (1-10), 0 for any other.
uint32_t tarnColorSpaceConversionForSelector(uint32_t selector);

// The fields texture creation reads, from the framework's private record of a descriptor.
TextureDescriptorRecord tarnTextureDescriptorRecord(const KLNTextureDescriptorPrivate& record);

// The compression settings of a texture that lives neither on a shared surface nor in a buffer: the
// flag byte from the compression-allowed byte and the compression mode (1 forces, 2 disables), forced
// compression for the formats whose entry asks for it, the lossy footprint (0 when compression is
// disabled by mode; footprints above 3 count as 0), the write-access hint for pattern 2 of a lossless
// texture that may compress, and the pattern in the high 32 bits.
uint64_t tarnTextureCompressionSettings(const TextureDescriptorRecord& descriptor, const TextureFormat* format);
// The layout arguments of a texture made from a descriptor with neither surface nor buffer: the descriptor's
// type, format, size, usage, storage, colour-space, rotation, swizzle and CPU cache mode, memory order 2,
// levels from level 0, and the compression settings above. Callers change what their memory asks for.
TextureGen4Params tarnTextureParamsForDescriptor(const TextureDescriptorRecord& descriptor,
                                                 const TextureDeviceContext* device);
// Its parts, for textures on shared surfaces: the flag byte (bits 0, 1 and 3) and footprint that the
// allowed byte and the mode give, and the settings word with the write-access hint applied.
struct TarnTextureCompressionChoice {
    uint8_t flags;
    uint8_t footprint;
};
TarnTextureCompressionChoice tarnTextureCompressionChoice(const TextureDescriptorRecord& descriptor);
uint64_t tarnTextureCompressionSettingsWord(uint8_t flags, uint8_t footprint, uint8_t plane1Footprint,
                                            uint32_t writeAccessPattern);

struct TexelRegion {
    uint32_t x = 0, y = 0, z = 0;
    uint32_t width = 0, height = 0, depth = 1;
};

struct TexelSize {
    uint32_t width, height, depth;
};

class TarnTextureLayout final : public KLNObject {
public:
    TarnTextureLayout() = default;

    // Builds the layout's texture; on failure releases this object and returns null.
    TarnTextureLayout* initWithDevice_descriptor_isHeapOrBufferBacked(const TextureDeviceContext* device,
                                                                      const TextureDescriptorRecord& descriptor,
                                                                      bool isHeapOrBufferBacked);

    uint64_t size() const;
    uint64_t alignment() const;
    TexelSize copyGranularity() const;
    // The 16-byte watermark that ends the memory of every layout.
    static const uint8_t* watermark();
    void initializeTextureMemory(void* memory);
    void copyFromLinearBytes_linearOffset_linearBytesPerRow_linearBytesPerImage_toTextureMemory_textureSlice_textureLevel_textureRegion(
        const void* linearBytes, uint64_t linearOffset, uint64_t linearBytesPerRow, uint64_t linearBytesPerImage,
        void* textureMemory, uint32_t textureSlice, uint32_t textureLevel, const TexelRegion& textureRegion);
    void copyFromTextureMemory_textureSlice_textureLevel_textureRegion_toLinearBytes_linearOffset_linearBytesPerRow_linearBytesPerImage(
        void* textureMemory, uint32_t textureSlice, uint32_t textureLevel, const TexelRegion& textureRegion,
        void* linearBytes, uint64_t linearOffset, uint64_t linearBytesPerRow, uint64_t linearBytesPerImage);
    void finalizeTextureMemory(void* memory);

    HAL300::Texture* impl() const { return _impl.get(); }

private:
    ~TarnTextureLayout() override = default;
    void pointMetadataAt(uint8_t* memory);
    void bindMemory(void* memory);

    std::unique_ptr<HAL300::Texture> _impl;
};

// What a blit view shows of its source.
struct TextureBlitViewRequest {
    uint64_t textureType = KLNTextureType2D;
    uint64_t pixelFormat = 0;
    uint64_t usage = 0;
    uint64_t compressionSettings = 0;
    uint32_t colorSpaceConversion = 0;
    uint32_t slice = 0, level = 0, plane = 0;
    uint32_t sampleCount = 1;
    uint64_t bytesPerRow = 0;
    uint64_t cpuCacheMode = 0;
    PlinthSurface* plinth = nullptr;
    uint32_t plinthPlane = 0, plinthSlice = 0;
    PlinthSurface* bufferPlinth = nullptr;
    bool allLevelsAndSlices = false;
    bool multisampleAsLarger = false;
};

// A published view over one slice, level and plane of source, owned by the caller; null when the view cannot be
// built.
std::unique_ptr<HAL300::Texture> createTextureViewForBlit(const TextureGen4& source, const TextureBlitViewRequest& request);

// Box filters of 8-bit channels over a twiddled source level: each destination texel averages the next four
// source texels (the next two in one-dimensional mode). blockInfo is not used.
template <unsigned Channels>
void tarnsDownsample(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height, bool oneDimensional,
                     const tarnsTwiddledBlockInfo* blockInfo);

} // namespace Tarn
