// TextureGen4: the texture core with its hardware descriptors (texture-unit read state, pixel-backend write
// state), its descriptor slots, its compression metadata and, for tier-1 sparse textures, its residency map.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "platform/system/record_fields.h"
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

// Read-state (texture-unit) descriptor fields, described once for encoding and decoding: the descriptor is four
// 64-bit words stored little-endian, and a field at bit b of word w is the shared record field at byte 8w + b / 8.
// Word 2 has alternative layouts; each alternative has its own fields, so fields of word 2 (and the address with
// its low bits in word 1) share bits and the table is checked only for fitting the descriptor.
using TextureStateField = SysRecordField;
inline constexpr size_t kTPUStateBytes = 32;
constexpr TextureStateField tpuStateField(const char* name, uint32_t word, uint32_t bit, uint32_t width)
{
    return {name, word * 8 + bit / 8, bit % 8, width};
}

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

inline constexpr TextureStateField kTPUStateFields[kTPUFieldCount] = {
    tpuStateField("kind", 0, 0, 4),
    tpuStateField("memoryOrder", 0, 4, 2),
    tpuStateField("formatClass", 0, 6, 7),
    tpuStateField("componentType", 0, 13, 3),
    tpuStateField("swizzleR", 0, 16, 3),
    tpuStateField("swizzleG", 0, 19, 3),
    tpuStateField("swizzleB", 0, 22, 3),
    tpuStateField("swizzleA", 0, 25, 3),
    tpuStateField("widthMinus1", 0, 28, 15),
    tpuStateField("heightMinus1", 0, 43, 15),
    tpuStateField("sampleCode", 0, 58, 2),
    tpuStateField("levelRange", 0, 60, 1),
    tpuStateField("metadata", 0, 61, 1),
    tpuStateField("sparse", 0, 62, 1),
    tpuStateField("sparseDefault", 0, 63, 1),
    tpuStateField("address", 1, 0, 44),
    tpuStateField("addressLow", 1, 0, 2),
    tpuStateField("transfer", 1, 44, 2),
    tpuStateField("strideOrExtentMinus1", 1, 46, 16),
    tpuStateField("layerStride16K", 1, 62, 1),
    tpuStateField("extended", 1, 63, 1),
    tpuStateField("linearSliceCountMinus1", 2, 0, 11),
    tpuStateField("linearLayerUnitsMinus1", 2, 11, 28),
    tpuStateField("plane1Address", 2, 0, 44),
    tpuStateField("plane1StrideMinus1", 2, 44, 16),
    tpuStateField("footprint0", 2, 60, 2),
    tpuStateField("metadataAddress", 2, 0, 44),
    tpuStateField("firstLevel", 2, 44, 4),
    tpuStateField("lastLevel", 2, 48, 4),
    tpuStateField("levelReserved", 2, 52, 8),
    tpuStateField("footprint1", 3, 0, 2),
    tpuStateField("colorSpace", 3, 3, 5),
    tpuStateField("chromaSiting", 3, 8, 3)
};
static_assert([] {
    for (const TextureStateField& f : kTPUStateFields)
        if (!f.fitsIn(kTPUStateBytes)) return false;
    return true;
}(), "read-state fields overrun the descriptor");

// Sets a field (a wider value is cut to the field) or reads it.
inline void tpuStateSet(uint64_t words[4], TPUField field, uint64_t value)
{
    const TextureStateField& f = kTPUStateFields[field];
    sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(words), kTPUStateBytes), f, value & f.maxValue());
}
inline uint64_t tpuStateGet(const uint64_t words[4], TPUField field)
{
    return sysRecordGet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(words), kTPUStateBytes),
                        kTPUStateFields[field]).value_or(0);
}

// Kind codes of read-state word 0.
enum TarnTextureKindCode : uint32_t {
    kTarnKind1D = 0, kTarnKind1DArray = 1, kTarnKind2D = 2, kTarnKind2DArray = 3, kTarnKind2DMS = 4,
    kTarnKind3D = 5, kTarnKindCube = 6, kTarnKindCubeArray = 7, kTarnKind2DMSArray = 8,
};

} // namespace Tarn
