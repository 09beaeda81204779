// Textures made through the API from input-chosen descriptors on every road of memory (device, heap, buffer,
// caller memory, shared surface), then viewed, written, read, mipmapped and entered into a view pool with
// input-chosen ranges: each request is either refused or served without touching memory outside the
// texture, its parent or the caller's buffers.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "platform/dockyard/dockyard.h"
#include "platform/system/log.h"
#include "texture/tarna_texture.h"
#include "texture/tarna_texture_view_pool.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t half() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

struct World {
    Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(kernel.get());
    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnSorrelFamilyTextureViewPool> pool;
    World()
    {
        auto* made = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(made));
        KLNTextureViewPoolDescriptor d;
        d.resourceViewCount = 8;
        if (device) pool = device->newTextureViewPoolWithDescriptor_error(d, nullptr);
    }
};

// A region inside the level most of the time, now and then past it, with an exactly sized buffer.
void copyRegion(Reader& r, TarnTexture* t, uint32_t bytesPerElement)
{
    const bool wild = r.byte() % 8 == 0;
    const uint32_t level = r.byte() % (wild ? 8 : std::max(t->mipmapLevelCount(), 1u));
    const uint32_t slice = r.byte() % (wild ? 8 : std::max(t->arrayLength() * t->numFaces(), 1u));
    const uint32_t lw = std::max(1u, t->width() >> std::min(level, 31u)), lh = std::max(1u, t->height() >> std::min(level, 31u));
    const uint32_t x = wild ? r.half() % 320 : r.half() % lw, y = wild ? r.half() % 320 : r.half() % lh;
    const uint32_t w = wild ? 1 + r.half() % 320 : 1 + r.half() % (lw - x), h = wild ? 1 + r.half() % 320 : 1 + r.half() % (lh - y);
    const uint32_t d = 1 + r.byte() % (wild ? 3 : std::max(1u, t->depth() >> std::min(level, 31u)));
    const uint64_t rowBytes = uint64_t(w) * std::max(bytesPerElement, 1u), bytes = rowBytes * h * d;
    if (bytes > (8u << 20)) return;
    std::vector<uint8_t> buffer(bytes, 0x3C);
    const KLNRegion region{{x, y, 0}, {w, h, d}};
    if (r.byte() & 1)
        t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, level, slice, buffer.data(), rowBytes,
                                                                               rowBytes * h);
    else
        t->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(buffer.data(), rowBytes, rowBytes * h, region,
                                                                           level, slice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;  // lives for the process
    if (!world->device) return 0;
    TarnSorrelFamilyDevice* device = world->device.get();
    static const uint64_t kFormats[] = {0, 1, 10, 13, 30, 55, 70, 80, 113, 123, 130, 160, 186, 226, 250, 252, 255, 260,
                                        261, 500, 550, 552, 700};
    Reader r{data, size};
    // Mostly descriptors the framework accepts, now and then one it must refuse.
    const bool wild = r.byte() % 8 == 0;
    KLNTextureDescriptor d;
    d.textureType = r.byte() % (wild ? 11 : 10);
    d.pixelFormat = kFormats[r.byte() % std::size(kFormats)];
    const bool oneD = d.textureType <= 1 || d.textureType == 9, cube = d.textureType == 5 || d.textureType == 6;
    const bool ms = d.textureType == 4 || d.textureType == 8, array = d.textureType == 1 || d.textureType == 3 ||
                                                                     d.textureType == 6 || d.textureType == 8;
    d.width = 1 + r.half() % 300;
    d.height = oneD && !wild ? 1 : cube ? d.width : 1 + r.half() % 300;
    d.depth = d.textureType == 7 || wild ? 1 + r.byte() % 6 : 1;
    const uint32_t chain = KLNTextureFullMipmapChainLength(d.width, d.height, d.depth);
    d.mipmapLevelCount = wild ? r.byte() % 12 : ms || d.textureType == 9 ? 1 : 1 + r.byte() % chain;
    d.sampleCount = ms || wild ? 1u << (r.byte() % 4) : 1;
    d.arrayLength = array || wild ? 1 + r.byte() % 6 : 1;
    d.storageMode = r.byte() % 4;
    static const uint64_t kUsages[] = {0, 1, 2, 3, 4, 5, 0x10, 0x4003};
    d.usage = kUsages[r.byte() % std::size(kUsages)];
    d.compressionMode = r.byte() % 4;
    d.compressionAllowed = r.byte() % 4 != 0;
    d.lossyFootprint = r.byte() % 6;
    d.writeAccessPattern = r.byte() % 3;
    d.tier1Permission = r.byte() & 1;
    static const uint32_t kPages[] = {0, 0, 0, 101, 102};
    d.placementSparsePageSize = kPages[r.byte() % std::size(kPages)];
    d.rotation = r.byte() % 6;
    d.colorSpaceConversionMatrix = r.byte() % 12;

    Ref<TarnSorrelFamilyTexture> t;
    Ref<KLNHeap> heap;
    Ref<TarnSorrelFamilyBuffer> buffer;
    std::vector<uint8_t> caller;
    Ref<PlinthSurface> surface;
    switch (r.byte() % 5) {
    case 0: t = device->newTextureWithDescriptor(d); break;
    case 1: {
        KLNHeapDescriptor hd;
        hd.size = 1 + (uint64_t(r.half()) << 6);
        hd.storageMode = KLNStorageModeShared;
        hd.type = r.byte() % 2;
        heap = device->newHeapWithDescriptor(hd);
        if (auto* h = dynamic_cast<TarnSorrelFamilyHeap*>(heap.get()))
            t = hd.type ? h->newTextureWithDescriptor_offset(d, uint64_t(r.half()) << 4) : h->newTextureWithDescriptor(d);
        break;
    }
    case 2:
        buffer = device->newBufferWithLength_options(1 + (uint64_t(r.half()) << 4), 0);
        if (buffer) t = buffer->newTextureWithDescriptor_offset_bytesPerRow(d, r.half(), uint64_t(r.half()) & ~15ull);
        break;
    case 3: {
        device->_impl->_internalBuild = true;
        caller.resize(1 + (size_t(r.half()) << 4));
        t = device->newTextureWithBytesNoCopy_length_descriptor_deallocator(caller.data(), caller.size(), d, nullptr);
        break;
    }
    default: {
        surface = makeRef<PlinthSurface>(65536, 1);
        PlinthPlane& plane = surface->planes[0];
        plane.width = d.width;
        plane.height = r.half() % 400;
        plane.bytesPerRow = uint64_t(r.half()) & ~15ull;
        plane.offset = r.half();
        plane.addressFormat = r.byte() % 6;
        plane.compressionType = r.byte() % 6;
        // The interchange tiling: tile size, grid, bytes per tile and where the tile headers start.
        static const uint32_t kTiles[] = {0, 8, 16, 32, 16};
        plane.compressionFootprint = r.byte() % 4;
        plane.compressedTileWidth = kTiles[r.byte() % std::size(kTiles)];
        plane.compressedTileHeight = kTiles[r.byte() % std::size(kTiles)];
        plane.widthInCompressedTiles = r.byte() % 12;
        plane.heightInCompressedTiles = r.byte() % 12;
        plane.bytesPerTileData = uint64_t(r.byte() % 9) << 8;
        plane.bytesPerTileHeader = r.byte() % 32;
        if (r.byte() & 1) plane.sliceHeaderOffsets = {uint64_t(r.half()) << 2};
        t = device->newTextureWithDescriptor_plinth_plane(d, surface.get(), 0);
        break;
    }
    }
    if (t) {
        const uint32_t element = t->impl() ? t->impl()->bytesPerElement(0) : 0;
        copyRegion(r, t.get(), element);
        // Views mostly inside the parent, of its type and a format of the same size; now and then anything.
        auto range = [&](uint32_t n) {
            if (r.byte() % 8 == 0) return KLNRange{r.byte() % 20u, r.byte() % 20u};
            const uint32_t first = r.byte() % std::max(n, 1u);
            return KLNRange{first, 1 + r.byte() % std::max(n - first, 1u)};
        };
        const bool anyView = r.byte() % 8 == 0;
        const uint64_t viewFormat = anyView ? kFormats[r.byte() % std::size(kFormats)] : t->pixelFormat();
        const uint64_t viewType = anyView ? r.byte() % 10 : t->textureType();
        Ref<TarnTexture> view = t->newTextureViewWithPixelFormat_textureType_levels_slices(
            viewFormat, viewType, range(t->mipmapLevelCount()), range(t->arrayLength() * t->numFaces()));
        if (view) copyRegion(r, view.get(), element);
        Ref<TarnTexture> block = t->newCompressedTextureViewWithPixelFormat_textureType_level_slice(123, 2, r.byte() % 8,
                                                                                                    r.byte() % 8);
        t->generateMipmapLevel_slice(r.byte() % 6, r.byte() % 4);
        if (world->pool) {
            KLNTextureViewDescriptor vd;
            vd.pixelFormat = r.byte() & 1 ? t->pixelFormat() : kFormats[r.byte() % std::size(kFormats)];
            vd.textureType = r.byte() & 1 ? t->textureType() : r.byte() % 10;
            vd.levelRange = range(t->mipmapLevelCount());
            vd.sliceRange = range(t->arrayLength() * t->numFaces());
            world->pool->setTextureView_descriptor_atIndex(t.get(), &vd, r.byte() % 10);
            world->pool->setTextureView_atIndex(t.get(), r.byte() % 10);
        }
    }
    t = nullptr;
    SysLogClear();
    return 0;
}
