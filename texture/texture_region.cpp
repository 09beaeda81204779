// CPU region copies: region and buffer validation, shared-surface locking and linear row copies. Levels in the
// GPU's own orders go to the routine installed by the tiling and compressed-region code.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/plinth/plinth.h"
#include "texture/texture.h"

namespace Tarn {

namespace {

std::atomic<TextureRegionCopyRoutine> gRegionRoutine{nullptr};

bool reportRegionFailure(const char* condition)
{
    std::fprintf(stderr, "Tarn: Texture read/write assertion failed: %s\n", condition);
    return false;
}

uint64_t systemPageSize()
{
    static const uint64_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? uint64_t(p) : uint64_t(4096);
    }();
    return page;
}

} // namespace

TextureRegionCopyRoutine tarnsSetTextureRegionCopyRoutine(TextureRegionCopyRoutine routine)
{
    return gRegionRoutine.exchange(routine);
}

// Checks the caller's buffer layout and touches one byte per page of every row, so that an unmapped buffer faults
// here rather than half-way through a copy.
bool tarnaAssertBufferIsValid(const void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t bytesPerBlock,
                              uint32_t width, uint32_t height, uint32_t blockHeight, uint32_t blockWidth, uint32_t depth)
{
    const uint64_t rows = divCeil(height, blockHeight ? blockHeight : 1);
    const uint64_t used = divCeil(width, blockWidth ? blockWidth : 1) * bytesPerBlock;
    const uint64_t pitch = bytesPerRow ? bytesPerRow : used;
    if (pitch < used) return reportRegionFailure("bytes_per_row >= used_bytes_per_row");
    const volatile uint8_t* base = static_cast<const volatile uint8_t*>(bytes);
    const uint64_t page = systemPageSize();
    for (uint32_t image = 0; image < depth; ++image)
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t off = 0; off < used; off += page) (void)base[image * bytesPerImage + r * pitch + off];
    return true;
}

bool Texture::validateRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d, uint32_t slice,
                             uint32_t mipmapLevel, const void* bytes, uint64_t rowBytes, uint64_t imageBytes) const
{
    // The bounds sums are taken in 64 bits: a 32-bit sum could wrap past the level and admit a copy outside it.
    if (w == 0) return reportRegionFailure("width > 0");
    if (h == 0) return reportRegionFailure("height > 0");
    if (d == 0) return reportRegionFailure("depth > 0");
    if (uint64_t(x) + w > alignUp(getViewLevelWidth(mipmapLevel), blockWidth))
        return reportRegionFailure(
            "(xoffset + width) <= ALIGNGRAN_NPOT(getViewLevelWidth(mipmapLevel), block_width) && \"Region width OOB\"");
    if (uint64_t(y) + h > alignUp(getViewLevelHeight(mipmapLevel), blockHeight))
        return reportRegionFailure("(yoffset + height) <= ALIGNGRAN_NPOT(getViewLevelHeight(mipmapLevel), block_height) "
                                   "&& \"Region height OOB\"");
    if (uint64_t(z) + d > getViewLevelDepth(mipmapLevel))
        return reportRegionFailure("(zoffset + depth) <= getViewLevelDepth(mipmapLevel) && \"Region depth OOB\"");
    if (slice >= getNumSlices()) return reportRegionFailure("slice < getNumSlices() && \"Specified slice OOB\"");
    if (mipmapLevel >= getBaseNumMipmapLevels())
        return reportRegionFailure("mipmapLevel < getBaseNumMipmapLevels() && \"Specified mipmap level OOB\"");
    if (getNumPlanes() == 0) return reportRegionFailure("plane < getNumPlanes() && \"Specified plane OOB\"");
    // A missing caller buffer would be dereferenced by the probe and the copy.
    if (!bytes) return reportRegionFailure("bytes != NULL");
    return tarnaAssertBufferIsValid(bytes, rowBytes, imageBytes, bytesPerElement(0), w, h, blockHeight, blockWidth, d);
}

void Texture::copyRegion(bool write, uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d,
                         uint32_t slice, uint32_t mipmapLevel, uint8_t* bytes, uint64_t rowBytes, uint64_t imageBytes)
{
    if (!validateRegion(x, y, z, w, h, d, slice, mipmapLevel, bytes, rowBytes, imageBytes)) return;
    const uint32_t level = mipmapLevel + baseLevel;
    const uint32_t options = write ? 0 : kPlinthLockReadOnly;
    if (plinth) PlinthLockPlane(plinth, plinthPlane, options, nullptr);
    if (bufferPlinth) PlinthLock(bufferPlinth, options, nullptr);

    if (memoryOrder() == kTarnMemoryOrderLinear) {
        uint8_t* base = getCPUPtr(slice, level, 0);
        const uint64_t pitch = getStride<1>(0);
        const uint64_t bpb = bytesPerBlock(0);
        for (uint32_t r = 0; base && r < h; ++r) {
            uint8_t* texel = base + (uint64_t(y) + r) * pitch + uint64_t(x) * bpb;
            uint8_t* linear = bytes + r * rowBytes;
            if (write) std::memcpy(texel, linear, w * bpb);
            else std::memcpy(linear, texel, w * bpb);
        }
    } else if (dimension() >= kTarnDim1D && dimension() <= kTarnDimCube) {
        if (TextureRegionCopyRoutine routine = gRegionRoutine.load())
            routine(TextureRegionCopy{this, write, x, y, z, w, h, d, slice, mipmapLevel, level, bytes, rowBytes, imageBytes});
        else
            reportRegionFailure("no copy routine for this memory order");
    }

    if (plinth) PlinthUnlockPlane(plinth, plinthPlane, options, nullptr);
    if (bufferPlinth) PlinthUnlock(bufferPlinth, options, nullptr);
}

void Texture::writeRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d, uint32_t slice,
                          uint32_t mipmapLevel, const void* bytes, uint64_t rowBytes, uint64_t imageBytes)
{
    copyRegion(true, x, y, z, w, h, d, slice, mipmapLevel, static_cast<uint8_t*>(const_cast<void*>(bytes)), rowBytes,
               imageBytes);
}

void Texture::readRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d, uint32_t slice,
                         uint32_t mipmapLevel, void* bytes, uint64_t rowBytes, uint64_t imageBytes)
{
    copyRegion(false, x, y, z, w, h, d, slice, mipmapLevel, static_cast<uint8_t*>(bytes), rowBytes, imageBytes);
}

} // namespace Tarn
