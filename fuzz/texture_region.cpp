// Region copies into and out of textures of input-chosen formats, layouts and sizes, with input-chosen
// regions and pitches. The caller's buffer is sized exactly as the region and pitches say (whole
// blocks per row, rows of the pitch, images of the image pitch): validation must refuse what does not
// fit the level, and neither the buffer probe nor the copy may touch a byte outside the buffer or the
// texture's memory.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/system/log.h"
#include "tests/texture/texture_test_support.h"
#include "texture/texture.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t half() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

uint64_t divCeil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint64_t kFormats[] = {10, 13, 20, 30, 55, 70, 80, 113, 123, 130, 142, 160, 186, 192, 200, 252, 255, 260, 550};
    static const uint64_t kTypes[] = {KLNTextureType1D, KLNTextureType2D, KLNTextureType2DArray, KLNTextureType3D,
                                      KLNTextureTypeCube, KLNTextureType2DMultisample};
    Reader r{data, size};
    TarnTest::TextureDeviceFixture fixture;
    Tarn::TextureGen4Params p;
    p.pixelFormat = kFormats[r.byte() % std::size(kFormats)];
    p.textureType = kTypes[r.byte() % std::size(kTypes)];
    p.requestedOrder = static_cast<uint8_t>(r.byte() % 3);
    p.width = 1 + r.byte() % 160;
    p.height = 1 + r.byte() % 96;
    p.depth = 1 + r.byte() % 6;
    // At most the full chain: the API's descriptor validation refuses more levels than that.
    const uint32_t largest = std::max({p.width, p.height, p.textureType == KLNTextureType3D ? p.depth : 1u});
    p.mipmapLevelCount = std::min<uint32_t>(1 + r.byte() % 6, 32 - __builtin_clz(largest));
    p.levelCount = p.mipmapLevelCount;
    p.sampleCount = 1u << (r.byte() % 3);
    p.arrayLength = 1 + r.byte() % 3;
    p.bytesPerRow = r.byte() % 4 == 0 ? uint64_t(p.width) * 16 : 0;
    p.allowNPOT = r.byte() & 1;
    auto t = fixture.make(p);
    if (!t->valid) return 0;
    // Linear rows hold one level of a 1D or 2D image or array: the API makes no other linear textures.
    if (t->memoryOrder() == kTarnMemoryOrderLinear &&
        (t->dimension() == kTarnDim3D || t->dimension() == kTarnDimCube || t->viewLevelCount > 1))
        return 0;
    std::vector<uint8_t> memory(std::max<uint64_t>({t->planeOffsets[2], t->planeOffsets[3], 1}), 0);
    t->cpuAddress = memory.data();

    const uint32_t bw = std::max(t->blockWidth, 1u), bh = std::max(t->blockHeight, 1u);
    // Mostly regions inside a level (origins block-aligned, the API's rule for block formats), now and
    // then one block, slice, level or image too far, or empty.
    // Below n mostly, n itself one time in eight.
    auto within = [&](uint32_t n) { return r.byte() % 8 == 0 ? n : static_cast<uint32_t>(r.half() % std::max(n, 1u)); };
    const uint32_t level = within(t->getBaseNumMipmapLevels());
    const uint32_t slice = within(t->getNumSlices());
    const uint32_t lw = t->getViewLevelWidth(level), lh = t->getViewLevelHeight(level), ld = t->getViewLevelDepth(level);
    const uint32_t x = static_cast<uint32_t>(r.half() % divCeil(lw, bw)) * bw;
    const uint32_t y = static_cast<uint32_t>(r.half() % divCeil(lh, bh)) * bh;
    const uint32_t z = r.byte() % ld;
    const uint32_t w = within(lw - std::min(x, lw)) + (r.byte() % 8 == 0 ? bw : 1);
    const uint32_t h = within(lh - std::min(y, lh)) + (r.byte() % 8 == 0 ? bh : 1);
    const uint32_t d = r.byte() % 16 == 0 ? 0 : within(ld - z) + 1;
    const uint64_t elementBytes = t->bytesPerElement(0);
    const uint64_t used = divCeil(w, bw) * elementBytes;
    const uint64_t rows = divCeil(h, bh);
    const uint64_t bytesPerRow = r.byte() % 3 == 0 ? 0 : used + r.half() % 64;
    const uint64_t pitch = bytesPerRow ? bytesPerRow : used;
    const uint64_t bytesPerImage = r.byte() % 3 == 0 ? 0 : pitch * rows + r.half() % 256;
    const uint64_t imagePitch = bytesPerImage ? bytesPerImage : pitch * rows;
    const uint64_t extent = (w && h && d) ? (d - 1) * imagePitch + (rows - 1) * pitch + used : 0;
    if (extent > (64u << 20)) return 0;
    std::vector<uint8_t> buffer(static_cast<size_t>(extent));
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 13);

    void* bytes = buffer.empty() ? nullptr : buffer.data();
    if (r.byte() & 1) t->writeRegion(x, y, z, w, h, d, slice, level, bytes, bytesPerRow, bytesPerImage);
    else t->readRegion(x, y, z, w, h, d, slice, level, bytes, bytesPerRow, bytesPerImage);
    SysLogClear();
    return 0;
}
