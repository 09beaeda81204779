// Shared surfaces in host memory: planes with their geometry and the compressed interchange tiling.
// Every value a surface reports is settable, so tests can describe any surface the driver may meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kiln/object.h"

// Property selectors of PlinthAlignProperty.
enum PlinthAlignPropertyKey : uint32_t {
    kPlinthOffset = 1,      // alignment of a plane offset inside a surface
    kPlinthBytesPerRow = 2, // alignment of a plane's bytes per row
};

// Lock options.
inline constexpr uint32_t kPlinthLockReadOnly = 1;

// Geometry of one plane. Offsets are relative to the surface's storage.
struct PlinthPlane {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytesPerRow = 0;
    uint64_t offset = 0;              // plane base inside the surface storage
    uint32_t addressFormat = 0;       // 0 linear, 2 twiddled, 3 GPU tiled, 5 compressed interchange tiles
    uint32_t compressionType = 0;     // 0 none, 1 unsupported, 2-4 compressed
    uint32_t compressionFootprint = 0; // 0 lossless, 1-3 lossy
    uint32_t compressedTileWidth = 0;  // texels
    uint32_t compressedTileHeight = 0;
    uint32_t widthInCompressedTiles = 0;
    uint32_t heightInCompressedTiles = 0;
    uint64_t bytesPerTileHeader = 0;
    uint64_t bytesPerTileData = 0;
    // Compressed regions per slice (offsets into the surface storage); empty means one region at `offset`.
    std::vector<uint64_t> sliceDataOffsets;
    std::vector<uint64_t> sliceHeaderOffsets;
};

class PlinthSurface final : public KLNObject {
public:
    // A surface of `storageBytes` zero-filled bytes, aligned to 16 KiB, and `planeCount` planes with empty geometry.
    PlinthSurface(size_t storageBytes, uint32_t planeCount);

    uint8_t* storage() { return _storage.get(); }
    size_t storageSize() const { return _storageSize; }

    std::vector<PlinthPlane> planes;
    uint32_t sliceCount = 1;
    bool tiled = false;
    uint32_t cacheMode = 0;       // cache kind in bits 8-11
    uint32_t pixelFormat = 0;     // four-character code
    uint32_t yCbCrMatrix = 0;
    std::vector<uint8_t> bulkAttachments; // colour data; byte kPlinthChromaLocationByte holds the chroma location
    std::map<std::string, uint64_t> creationProperties;

    // Lock bookkeeping, readable by tests.
    int planeLockDepth(uint32_t plane) const;
    int surfaceLockDepth() const;
    uint32_t lastLockOptions() const { return _lastLockOptions; }

    // Used by the C-style entry points below.
    void lockPlane(uint32_t plane, uint32_t options);
    void unlockPlane(uint32_t plane);
    void lock(uint32_t options);
    void unlock();

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], FreeDeleter> _storage;
    size_t _storageSize = 0;
    mutable std::mutex _lockMutex;
    std::map<uint32_t, int> _planeLocks;
    int _surfaceLocks = 0;
    uint32_t _lastLockOptions = 0;
};

inline constexpr size_t kPlinthChromaLocationByte = 0;
// Creation-property key of a surface's allocation size in bytes.
inline constexpr const char* kPlinthAllocSize = "PlinthAllocSize";

// Process-wide alignment properties; tests may change them.
uint64_t PlinthAlignProperty(uint32_t key, uint64_t value);
void PlinthSetAlignPropertyForTesting(uint32_t key, uint64_t alignment);

// Queries. A plane index outside the surface answers 0 (or null).
uint32_t PlinthGetPlaneCount(const PlinthSurface* s);
uint32_t PlinthGetWidthOfPlane(const PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetHeightOfPlane(const PlinthSurface* s, uint32_t plane);
uint64_t PlinthGetBytesPerRowOfPlane(const PlinthSurface* s, uint32_t plane);
uint8_t* PlinthGetBaseAddressOfPlane(PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetSliceCount(const PlinthSurface* s);
bool PlinthIsTiled(const PlinthSurface* s);
uint32_t PlinthGetAddressFormatOfPlane(const PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetCompressionTypeOfPlane(const PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetCompressionFootprintOfPlane(const PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetCompressedTileWidthOfPlane(const PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetCompressedTileHeightOfPlane(const PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetWidthInCompressedTilesOfPlane(const PlinthSurface* s, uint32_t plane);
uint32_t PlinthGetHeightInCompressedTilesOfPlane(const PlinthSurface* s, uint32_t plane);
uint64_t PlinthGetBytesPerTileHeaderOfPlane(const PlinthSurface* s, uint32_t plane);
uint64_t PlinthGetBytesPerTileDataOfPlane(const PlinthSurface* s, uint32_t plane);
uint8_t* PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(PlinthSurface* s, uint32_t slice, uint32_t plane);
uint8_t* PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(PlinthSurface* s, uint32_t slice,
                                                                         uint32_t plane);
uint32_t PlinthGetCacheMode(const PlinthSurface* s);
uint32_t PlinthGetPixelFormat(const PlinthSurface* s);
uint32_t PlinthGetYCbCrMatrix(const PlinthSurface* s);
// Copies up to `size` bytes of the bulk attachments; false when the surface has none.
bool PlinthCopyBulkAttachments(const PlinthSurface* s, uint8_t* out, size_t size);
// The value of a creation property, or `fallback` when absent.
uint64_t PlinthGetCreationProperty(const PlinthSurface* s, const std::string& key, uint64_t fallback);

// CPU access locks; they return 0 on success and a non-zero code for a bad plane or surface.
int PlinthLockPlane(PlinthSurface* s, uint32_t plane, uint32_t options, uint32_t* seed);
int PlinthUnlockPlane(PlinthSurface* s, uint32_t plane, uint32_t options, uint32_t* seed);
int PlinthLock(PlinthSurface* s, uint32_t options, uint32_t* seed);
int PlinthUnlock(PlinthSurface* s, uint32_t options, uint32_t* seed);
