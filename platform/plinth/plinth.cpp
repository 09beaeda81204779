// Shared surfaces in host memory.
#include "platform/plinth/plinth.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Guards alignTable(), whose entries can be replaced while other threads are rounding values.
std::mutex gAlignMutex;
std::map<uint32_t, uint64_t>& alignTable()
{
    static std::map<uint32_t, uint64_t> table{{kPlinthOffset, 16384}, {kPlinthBytesPerRow, 64}};
    return table;
}

// The plane queries and plane locks go through this check, so a null surface or an index past the
// last plane gives null instead of an out-of-range read. The pointer is good only until `planes`
// is resized.
const PlinthPlane* planeOf(const PlinthSurface* s, uint32_t plane)
{
    if (!s || plane >= s->planes.size()) return nullptr;
    return &s->planes[plane];
}

// Only the start of a region is checked, not its length. An offset equal to the storage size
// passes and gives the one-past-the-end address.
uint8_t* addressAt(PlinthSurface* s, uint64_t offset)
{
    if (!s || offset > s->storageSize()) return nullptr;
    return s->storage() + offset;
}

} // namespace

PlinthSurface::PlinthSurface(size_t storageBytes, uint32_t planeCount) : planes(planeCount), _storageSize(storageBytes)
{
    constexpr size_t kAlign = 16384;
    // aligned_alloc wants a size that is a multiple of the alignment, and raising 0 to 1 gives an
    // empty surface a real block. For example 20000 bytes round up to 32768, while storageSize()
    // still reports 20000.
    const size_t rounded = (std::max<size_t>(storageBytes, 1) + kAlign - 1) / kAlign * kAlign;
    _storage.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, rounded)));
    // Clears the rounded-up tail too. If the allocation failed, the size becomes 0, so addressAt()
    // gives null for offset 0 and rejects larger offsets.
    if (_storage) std::memset(_storage.get(), 0, rounded);
    else _storageSize = 0;
}

// Memory from aligned_alloc must go back through free; the default deleter of unique_ptr would use
// delete[].
void PlinthSurface::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

int PlinthSurface::planeLockDepth(uint32_t plane) const
{
    std::lock_guard<std::mutex> g(_lockMutex);
    // Uses find rather than operator[], which would insert an entry and cannot be called in a
    // const method. A plane that was never locked reports 0.
    auto it = _planeLocks.find(plane);
    return it == _planeLocks.end() ? 0 : it->second;
}

int PlinthSurface::surfaceLockDepth() const
{
    std::lock_guard<std::mutex> g(_lockMutex);
    return _surfaceLocks;
}

void PlinthSurface::lockPlane(uint32_t plane, uint32_t options)
{
    std::lock_guard<std::mutex> g(_lockMutex);
    // A missing entry starts at 0, so the first lock gives 1 and nested locks add up. This is a
    // count, not mutual exclusion: a second thread locking the same plane does not wait, it raises
    // the depth to 2.
    ++_planeLocks[plane];
    _lastLockOptions = options;
}

void PlinthSurface::unlockPlane(uint32_t plane)
{
    std::lock_guard<std::mutex> g(_lockMutex);
    // A surplus unlock leaves the depth at 0 instead of making it negative.
    if (_planeLocks[plane] > 0) --_planeLocks[plane];
}

void PlinthSurface::lock(uint32_t options)
{
    std::lock_guard<std::mutex> g(_lockMutex);
    // Counted apart from the plane locks, so locking the surface leaves planeLockDepth()
    // unchanged. The last options are shared by both kinds of lock.
    ++_surfaceLocks;
    _lastLockOptions = options;
}

void PlinthSurface::unlock()
{
    std::lock_guard<std::mutex> g(_lockMutex);
    if (_surfaceLocks > 0) --_surfaceLocks;
}

uint64_t PlinthAlignProperty(uint32_t key, uint64_t value)
{
    std::lock_guard<std::mutex> g(gAlignMutex);
    auto it = alignTable().find(key);
    // A key without an entry counts as alignment 1, which returns the value unchanged.
    uint64_t a = it == alignTable().end() ? 1 : it->second;
    // The setter accepts 0, which here means no rounding and must not reach the division below.
    if (a == 0) return value;
    // Rounds up to the next multiple: with alignment 64, 100 becomes 163 / 64 * 64 = 128, and 128
    // stays 128.
    return (value + a - 1) / a * a;
}

void PlinthSetAlignPropertyForTesting(uint32_t key, uint64_t alignment)
{
    std::lock_guard<std::mutex> g(gAlignMutex);
    alignTable()[key] = alignment;
}

uint32_t PlinthGetPlaneCount(const PlinthSurface* s) { return s ? static_cast<uint32_t>(s->planes.size()) : 0; }

// Each use defines one query function. A missing plane answers zero, which a caller cannot tell
// from a stored zero; PlinthGetPlaneCount() settles which it was.
#define PLINTH_PLANE_QUERY(type, name, field)                                                                          \
    type name(const PlinthSurface* s, uint32_t plane)                                                                  \
    {                                                                                                                  \
        const PlinthPlane* p = planeOf(s, plane);                                                                      \
        return p ? p->field : type{};                                                                                  \
    }

PLINTH_PLANE_QUERY(uint32_t, PlinthGetWidthOfPlane, width)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetHeightOfPlane, height)
PLINTH_PLANE_QUERY(uint64_t, PlinthGetBytesPerRowOfPlane, bytesPerRow)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetAddressFormatOfPlane, addressFormat)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetCompressionTypeOfPlane, compressionType)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetCompressionFootprintOfPlane, compressionFootprint)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetCompressedTileWidthOfPlane, compressedTileWidth)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetCompressedTileHeightOfPlane, compressedTileHeight)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetWidthInCompressedTilesOfPlane, widthInCompressedTiles)
PLINTH_PLANE_QUERY(uint32_t, PlinthGetHeightInCompressedTilesOfPlane, heightInCompressedTiles)
PLINTH_PLANE_QUERY(uint64_t, PlinthGetBytesPerTileHeaderOfPlane, bytesPerTileHeader)
PLINTH_PLANE_QUERY(uint64_t, PlinthGetBytesPerTileDataOfPlane, bytesPerTileData)

#undef PLINTH_PLANE_QUERY

uint8_t* PlinthGetBaseAddressOfPlane(PlinthSurface* s, uint32_t plane)
{
    const PlinthPlane* p = planeOf(s, plane);
    return p ? addressAt(s, p->offset) : nullptr;
}

uint32_t PlinthGetSliceCount(const PlinthSurface* s) { return s ? s->sliceCount : 0; }
bool PlinthIsTiled(const PlinthSurface* s) { return s && s->tiled; }

uint8_t* PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(PlinthSurface* s, uint32_t slice, uint32_t plane)
{
    const PlinthPlane* p = planeOf(s, plane);
    if (!p) return nullptr;
    // Without per-slice offsets the plane is a single region, so slice 0 maps to the plane's own
    // offset and higher slices have none.
    if (p->sliceDataOffsets.empty()) return slice == 0 ? addressAt(s, p->offset) : nullptr;
    return slice < p->sliceDataOffsets.size() ? addressAt(s, p->sliceDataOffsets[slice]) : nullptr;
}

uint8_t* PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(PlinthSurface* s, uint32_t slice,
                                                                         uint32_t plane)
{
    const PlinthPlane* p = planeOf(s, plane);
    // Unlike the data region there is no fallback: with no header offsets, even slice 0 gives
    // null.
    if (!p || slice >= p->sliceHeaderOffsets.size()) return nullptr;
    return addressAt(s, p->sliceHeaderOffsets[slice]);
}

uint32_t PlinthGetCacheMode(const PlinthSurface* s) { return s ? s->cacheMode : 0; }
uint32_t PlinthGetPixelFormat(const PlinthSurface* s) { return s ? s->pixelFormat : 0; }
uint32_t PlinthGetYCbCrMatrix(const PlinthSurface* s) { return s ? s->yCbCrMatrix : 0; }

bool PlinthCopyBulkAttachments(const PlinthSurface* s, uint8_t* out, size_t size)
{
    if (!s || !out || s->bulkAttachments.empty()) return false;
    // Clearing first leaves no stale bytes when the attachments are shorter than the buffer: with
    // size 16 and 4 attached bytes, 4 are copied and 12 stay zero. On a false return the buffer is
    // untouched.
    std::memset(out, 0, size);
    std::memcpy(out, s->bulkAttachments.data(), std::min(size, s->bulkAttachments.size()));
    return true;
}

uint64_t PlinthGetCreationProperty(const PlinthSurface* s, const std::string& key, uint64_t fallback)
{
    if (!s) return fallback;
    auto it = s->creationProperties.find(key);
    // A stored 0 is returned as 0; the fallback stands in only for an absent key or a null
    // surface.
    return it == s->creationProperties.end() ? fallback : it->second;
}

int PlinthLockPlane(PlinthSurface* s, uint32_t plane, uint32_t options, uint32_t* seed)
{
    // The check must come before lockPlane(), whose map would accept any index and create an entry
    // for it.
    if (!planeOf(s, plane)) return -1;
    s->lockPlane(plane, options);
    if (seed) *seed = 0;
    return 0;
}

// The options are ignored, so lastLockOptions() keeps the value of the latest lock. Unlocking a
// valid plane that is not locked still returns 0.
int PlinthUnlockPlane(PlinthSurface* s, uint32_t plane, uint32_t, uint32_t* seed)
{
    if (!planeOf(s, plane)) return -1;
    s->unlockPlane(plane);
    if (seed) *seed = 0;
    return 0;
}

int PlinthLock(PlinthSurface* s, uint32_t options, uint32_t* seed)
{
    if (!s) return -1;
    s->lock(options);
    if (seed) *seed = 0;
    return 0;
}

int PlinthUnlock(PlinthSurface* s, uint32_t, uint32_t* seed)
{
    if (!s) return -1;
    s->unlock();
    if (seed) *seed = 0;
    return 0;
}
