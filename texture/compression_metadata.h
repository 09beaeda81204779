// Compression metadata of a compressed texture: one metadata texture per plane whose texels are the eight
// subblock metadata bytes of each macroblock, laid out, sized and addressed by the texture core like any texture.
#pragma once

#include <cstdint>
#include <memory>

#include "texture/texture_gen4.h"

namespace Tarn {

struct MacroblockSize {
    uint32_t width;
    uint32_t height;
};

class CompressionMetadataGen2 {
public:
    explicit CompressionMetadataGen2(const Texture& texture);

    std::unique_ptr<HAL300::Texture> metadataPlanes[2];
    const TextureFormat* format = nullptr;
    uint32_t compressedLevelCount = 0;
    uint32_t width = 0, height = 0;
    uint32_t macroblockWidth[2] = {}, macroblockHeight[2] = {};
    uint64_t plane1Distance = 0;
    uint32_t planeCount = 0;
    uint8_t lossyFootprint = 0;

    static MacroblockSize getMacroBlockDimensions(const PlinthSurface* plinth, uint32_t plinthPlane,
                                                  uint64_t pixelFormat, const TextureFormat* format,
                                                  const TarnHardwareTextureLayout& hwLayout, uint32_t plane,
                                                  uint32_t sampleCount);
    // The byte that marks a subblock as stored raw, in both halves of a 16-bit value.
    uint16_t getMetadataUncompressedValue(uint32_t plane) const;
    // A plain texture over one level of a metadata plane, for blits; the caller sets its address.
    static std::unique_ptr<HAL300::Texture> getTextureViewForBlit(const Texture& texture, uint32_t level,
                                                                  uint32_t plane);

    // Places the metadata planes for a texture whose GPU base is gpuBase and metadata CPU address cpuMetadata
    // (the offset of plane 0's metadata from gpuBase is metadataOffset) and republishes them.
    void placeMetadata(uint64_t gpuBase, uint64_t metadataOffset, uint8_t* cpuMetadata);
    // Fills every metadata plane with the raw-subblock byte (lossless) or 0 (lossy); needs CPU addresses.
    void initializeMetadata();
};

} // namespace Tarn
