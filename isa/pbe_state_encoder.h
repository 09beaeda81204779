#pragma once
// The pixel back end's state for one destination (a colour attachment at the end of a tile, or a
// texture written as an image): four 64-bit words computed from the texture's format, layout,
// extent, level and addresses. Pure computation.
#include <cstdint>

#include "platform/system/record_fields.h"

namespace Tarn {

struct PBEWriteStateInputs;

// The texture's hardware layout record as the pixel back end reads it (12 bytes; the last four are
// not read). Bytes 4-7 hold the write access pattern.
struct PBETextureLayoutLayout {
    static constexpr size_t kSize = 12;
#define TARN_PBE_TEXTURE_LAYOUT_FIELDS(F) \
    F(memoryOrder, 0, 0, 8)               \
    F(dimension, 1, 0, 8)                 \
    F(isArray, 2, 0, 1)                   \
    F(isMultisample, 2, 1, 1)             \
    F(isPlanarYUV, 2, 2, 1)               \
    F(defaultCodes, 4, 4, 1)              \
    F(companionCode, 5, 0, 8)             \
    F(planeCode, 6, 0, 8)
    SYS_RECORD_FIELDS(TARN_PBE_TEXTURE_LAYOUT_FIELDS)
#undef TARN_PBE_TEXTURE_LAYOUT_FIELDS
};
using PBETextureLayout = SysRecord<PBETextureLayoutLayout>;

// The four state words, word0 to word3 in memory order. Word 2 holds one of the forms below.
struct PBEStateLayout {
    static constexpr size_t kSize = 32;
#define TARN_PBE_STATE_FIELDS(F)     \
    F(dimensionCode, 0, 0, 4)        \
    F(memoryOrder, 0, 4, 2)          \
    F(formatCode, 0, 6, 7)           \
    F(formatSubCode, 1, 5, 3)        \
    F(channel0, 2, 0, 2)             \
    F(channel1, 2, 2, 2)             \
    F(channel2, 2, 4, 2)             \
    F(channel3, 2, 6, 2)             \
    F(widthMinus1, 3, 0, 15)         \
    F(heightMinus1, 4, 7, 15)        \
    F(extraBit, 6, 6, 1)             \
    F(linearFlag, 6, 7, 1)           \
    F(rotation, 7, 0, 2)             \
    F(sampleCode, 7, 2, 2)           \
    F(mipFlag, 7, 4, 1)              \
    F(companionFlag, 7, 5, 1)        \
    F(sparseFlag, 7, 6, 1)           \
    F(addressLowOrPageCode, 8, 0, 2) \
    F(baseAddress, 8, 2, 42)         \
    F(extent, 13, 4, 16)             \
    F(sparseExtentFlag, 15, 4, 1)    \
    F(formatClassCode, 15, 5, 2)     \
    F(extensionFlag, 15, 7, 1)       \
    F(word2, 16, 0, 64)              \
    F(planeCode, 24, 0, 3)           \
    F(conversionCode, 24, 3, 5)      \
    F(chromaCode, 25, 0, 3)
    SYS_RECORD_FIELDS(TARN_PBE_STATE_FIELDS)
#undef TARN_PBE_STATE_FIELDS
};
using PBEStateRecord = SysRecord<PBEStateLayout>;

// Forms of word 2. Mip information only:
struct PBEMipWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_PBE_MIP_FIELDS(F) F(mipLevel, 5, 4, 4) F(levelCountMinus1, 6, 0, 4)
    SYS_RECORD_FIELDS(TARN_PBE_MIP_FIELDS)
#undef TARN_PBE_MIP_FIELDS
};
// A linear array: its layer count and layer size (layer bytes minus 16, in units of 2048), with the
// mip information.
struct PBELinearArrayWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_PBE_LINEAR_ARRAY_FIELDS(F) \
    F(arrayLengthMinus1, 0, 0, 11) F(layerSizeUnits, 1, 3, 28) F(mipLevel, 5, 4, 4) F(levelCountMinus1, 6, 0, 4)
    SYS_RECORD_FIELDS(TARN_PBE_LINEAR_ARRAY_FIELDS)
#undef TARN_PBE_LINEAR_ARRAY_FIELDS
};
// Plane 1 (address / 16 and row stride), with the companion code when there is a companion.
struct PBEPlaneWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_PBE_PLANE_FIELDS(F) F(planeAddress, 0, 0, 44) F(stride1Minus1, 5, 4, 16) F(companionCode, 7, 4, 3)
    SYS_RECORD_FIELDS(TARN_PBE_PLANE_FIELDS)
#undef TARN_PBE_PLANE_FIELDS
};
// The companion texture (address / 16, code), with the mip information.
struct PBECompanionWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_PBE_COMPANION_FIELDS(F) \
    F(companionAddress, 0, 0, 44) F(mipLevel, 5, 4, 4) F(levelCountMinus1, 6, 0, 4) F(companionCode, 7, 4, 3)
    SYS_RECORD_FIELDS(TARN_PBE_COMPANION_FIELDS)
#undef TARN_PBE_COMPANION_FIELDS
};

struct PBEStateEncoderGen10 {
    enum class WriteType : uint32_t { RenderTarget = 0, ImageWrite = 1 };

    struct Inputs {
        WriteType writeType = WriteType::ImageWrite;
        uint32_t formatCode = 0;     // 7 bits used
        uint32_t formatSubCode = 0;  // 3 bits used
        uint32_t rotation = 0;
        uint32_t swizzle = 0;  // four 3-bit channel selectors at bits 6-8, 9-11, 12-14, 15-17
        PBETextureLayout layout;
        uint32_t gammaEncoding = 0;
        uint32_t colorSpaceConversion = 0;
        uint32_t chromaLocation = 0;
        uint32_t yuvType = 0;
        uint64_t baseAddress = 0;
        uint64_t plane1Address = 0;
        uint64_t companionAddress = 0;
        uint32_t stride0 = 0;
        uint32_t stride1 = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t depth = 0;
        uint32_t depthSlice = 0;
        uint32_t samples = 1;
        uint32_t mipLevel = 0;
        uint32_t levelCount = 1;
        uint32_t firstLayer = 0;
        uint32_t arrayLength = 1;
        uint64_t levelZeroSize = 0;
        uint32_t targetLayers = 1;
        uint8_t extraBit = 0;  // bit 0 is placed
        uint32_t sparsePageSize = 0;
        uint64_t pixelFormat = 0;
        bool linearFlag = false;
    };

    struct StateFields {
        uint64_t word0 = 0;
        uint64_t word1 = 0;
        uint64_t word2 = 0;
        uint64_t word3 = 0;

        explicit StateFields(const Inputs& inputs);
        PBEStateRecord record() const;
    };
};

// The texture core's write-state seam: the image-write state of a texture from its inputs.
void encodePBEWriteState(const PBEWriteStateInputs& inputs, uint64_t out[4]);

}  // namespace Tarn
