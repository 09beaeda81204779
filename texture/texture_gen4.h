// TextureGen4: the texture core with its hardware descriptors (texture-unit read state, pixel-backend write
// state), its descriptor slots, its compression metadata and, for tier-1 sparse textures, its residency map.
#pragma once

#include <array>
#include <memory>

#include "texture/texture.h"

namespace Tarn {

class TextureGen4 : public Texture {
public:
    explicit TextureGen4(const TextureGen4Params& params);
    ~TextureGen4() override;

    void texBaseAddressesUpdated() override;

    uint64_t readState[4] = {};
    uint64_t writeState[4] = {};
    TextureSlotRange descriptorSlot;
    uint64_t residencyReadState[4] = {};
    TextureSlotRange residencySlot;
    TextureSlotRange ownedSlots;
    std::unique_ptr<CompressionMetadataGen2> compressionMetadata;
    uint64_t sparsePagesResource = 0, sparseQueueResource = 0;
    uint32_t sparseSurfaceDefaultValue = 0;
    uint64_t sparsePageQueueAddress = 0;
    void* sparseHeap = nullptr; // not retained
    std::unique_ptr<HAL300::Texture> residencyMap;
    float residencyScaleX = 0.0f, residencyScaleY = 0.0f;

    void encodeImageReadState();
    // Read state words for a slice, first level and depth slice.
    std::array<uint64_t, 4> tpuState(uint32_t slice, uint32_t level, uint32_t depthSlice) const;
    bool isCompressionAllowed() const;
    bool supportsCompressedWrites(uint64_t pixelFormat, bool heapOrBufferBacked, bool usageBit14) const;
    void createTier1SparseResidencyTexture();
    uint32_t firstMipInTail(bool useRequestedPageSize) const;
    uint64_t tailSize(bool useRequestedPageSize, bool useActualPageSize) const;

    // What the pixel-backend encoder receives for this texture.
    PBEWriteStateInputs writeStateInputs() const;
    // The 8-byte word published beside the descriptors.
    uint64_t descriptorWord() const;

private:
    uint32_t swizzleRemappedToFormat() const;
    uint32_t transferCode() const;
};

namespace HAL300 {

class Texture final : public TextureGen4 {
public:
    explicit Texture(const TextureGen4Params& params) : TextureGen4(params) {}
};

} // namespace HAL300

// Read-state (texture-unit) descriptor fields, described once for encoding and decoding. Word 2 has alternative
// layouts; each alternative has its own fields.
struct TextureStateField {
    const char* name;
    uint8_t word;
    uint8_t bit;
    uint8_t width;
};

enum TPUField : unsigned {
    kTPUKind, kTPUMemoryOrder, kTPUFormatClass, kTPUComponentType, kTPUSwizzleR, kTPUSwizzleG, kTPUSwizzleB,
    kTPUSwizzleA, kTPUWidthMinus1, kTPUHeightMinus1, kTPUSampleCode, kTPULevelRange, kTPUMetadata, kTPUSparse,
    kTPUSparseDefault,
    kTPUAddress, kTPUAddressLow, kTPUTransfer, kTPUStrideOrExtent, kTPULayerStride16K, kTPUExtended,
    kTPULinearSliceCountMinus1, kTPULinearLayerUnitsMinus1,
    kTPUPlane1Address, kTPUPlane1StrideMinus1, kTPUFootprint0,
    kTPUMetadataAddress,
    kTPUFirstLevel, kTPULastLevel, kTPULevelReserved,
    kTPUFootprint1, kTPUColorSpace, kTPUChromaSiting,
    kTPUFieldCount
};

extern const TextureStateField kTPUStateFields[kTPUFieldCount];
void tpuStateSet(uint64_t words[4], TPUField field, uint64_t value);
uint64_t tpuStateGet(const uint64_t words[4], TPUField field);

// Kind codes of read-state word 0.
enum TarnTextureKindCode : uint32_t {
    kTarnKind1D = 0, kTarnKind1DArray = 1, kTarnKind2D = 2, kTarnKind2DArray = 3, kTarnKind2DMS = 4,
    kTarnKind3D = 5, kTarnKindCube = 6, kTarnKindCubeArray = 7, kTarnKind2DMSArray = 8,
};

} // namespace Tarn
