// The device's pixel-format table: one constant entry per supported API pixel format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn {

enum eTarnTextureFormatComponentType : uint32_t {
    kTarnComponentUNorm = 0,
    kTarnComponentSNorm = 1,
    kTarnComponentUInt = 2,
    kTarnComponentSInt = 3,
    kTarnComponentFloat = 4,
    kTarnComponentExtendedRange = 5,
    kTarnComponentBF = 6,
};

enum eTarnTextureFormatGammaEncoding : uint32_t { kTarnGammaLinear = 0 };

// One format-table entry; the field order and byte offsets are fixed (byte 48 and byte 60 are read by offset).
struct TextureFormat {
    uint32_t formatClass;
    uint32_t reserved1;
    uint32_t componentType;
    uint32_t reserved3;
    uint32_t componentType2;
    uint32_t reserved5;
    uint32_t planeCount;
    uint32_t channelCount;
    uint32_t reserved8;
    uint32_t reserved9;
    uint32_t formatClass2;
    uint32_t hardwareFormat;
    uint8_t npotAlign;       // byte 48: log2 alignment of non-power-of-two levels
    uint8_t bytesPerTexel;   // also the bytes per block of plane 0
    uint8_t reserved50;
    uint8_t reserved51;
    uint32_t componentType3;
    uint32_t blockShape;     // index into the block-shape table
    uint32_t flags;          // byte 60: bits 2-3 mark depth and stencil formats
    uint32_t readLayout;     // bits 3k..3k+2: source of API swizzle value k
    uint32_t writeLayout;
    uint32_t yuvType;        // 0 none, 1 4:4:4, 2 4:2:2, 3 4:2:0
    uint32_t reserved76;
    uint32_t depthClass;     // 1 16-bit depth, 2 32-bit depth
    uint32_t gamma;          // eTarnTextureFormatGammaEncoding
    uint8_t planeBytes[8];   // bytes per block of each plane
};
static_assert(offsetof(TextureFormat, npotAlign) == 48);
static_assert(offsetof(TextureFormat, flags) == 60);
static_assert(offsetof(TextureFormat, planeBytes) == 88);
static_assert(sizeof(TextureFormat) == 96);

struct BlockShape {
    uint32_t width;
    uint32_t height;
};

// Texels per block for each block-shape index; indices beyond the table count as 1 x 1.
BlockShape blockShapeOf(uint32_t index);

namespace HAL300 {

class TextureFormatTable {
public:
    static constexpr uint32_t kMaxPixelFormat = 650;

    // The process-wide table (the table is constant; each device points at it).
    static const TextureFormatTable& shared();

    // Entry of a pixel format; `texFormatUnsupported()` for 0, codes without an entry and codes above 650.
    const TextureFormat* formatForPixelFormat(uint64_t pixelFormat) const;
    const TextureFormat* texFormatUnsupported() const { return &_unsupported; }
    bool isSupported(const TextureFormat* f) const { return f && f != &_unsupported; }
    // The entry's name ("texFormatR8"), or "texFormatUnsupported".
    const char* entryName(const TextureFormat* f) const;
    // An entry by its name, or null.
    const TextureFormat* entryNamed(const char* name) const;

    // Entry used in the interchange tiling: with useAlternate, the one- and two-byte single channel formats take
    // their interchange variants; classes without an interchange form give the unsupported entry.
    const TextureFormat* chooseInterchangeFormat(uint64_t pixelFormat, bool useAlternate) const;

private:
    TextureFormatTable();

    static constexpr size_t kMaxEntries = 300;
    TextureFormat _entries[kMaxEntries] = {};
    const char* _names[kMaxEntries] = {};
    size_t _entryCount = 0;
    const TextureFormat* _byCode[kMaxPixelFormat + 1] = {};
    const TextureFormat* _interchange[kMaxPixelFormat + 1] = {};
    TextureFormat _unsupported = {};
};

} // namespace HAL300
} // namespace Tarn
