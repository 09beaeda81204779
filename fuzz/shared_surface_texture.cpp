// Textures shared through surfaces: a descriptor chosen by the input asks the device for the surface
// properties of a shared texture, a surface of about that size (now and then smaller, or with another
// compression mode) is made, and two textures are made on it, the sharer's and the receiver's. Then a few
// levels and slices (the last among them) are written through the one and read back through the other,
// and views of input-chosen ranges are copied through. A texture is made only when its layout lies inside
// the surface, every copy is either refused or stays inside the surface's storage (whole 16 KiB pages, so
// the sanitizer sees a step past it), and what the sharer writes the receiver reads when the format keeps
// every byte as written and neither copy was refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/plinth/plinth.h"
#include "platform/system/log.h"
#include "texture/tarna_texture.h"
#include "texture/texture.h"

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
    World()
    {
        auto* made = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(made));
    }
};

constexpr uint64_t kPage = 16384;
constexpr uint64_t kFormats[] = {1, 10, 13, 30, 55, 70, 80, 113, 123, 130, 160, 186, 226, 250, 252, 255, 260, 500, 550, 552};

// Writes level `level`, slice `slice` whole through `from` and reads it back through `to`; the bytes must
// agree when neither copy was refused.
// Rows and images are counted in the format's blocks.
void roundTrip(TarnTexture* from, TarnTexture* to, const Tarn::Texture& layout, uint32_t level, uint32_t slice,
               bool exact)
{
    const uint32_t bw = std::max(layout.blockWidth, 1u), bh = std::max(layout.blockHeight, 1u);
    const uint32_t w = std::max(1u, from->width() >> level), h = std::max(1u, from->height() >> level);
    const uint32_t d = std::max(1u, from->depth() >> level);
    const uint64_t row = uint64_t((w + bw - 1) / bw) * std::max(layout.bytesPerElement(0), 1u);
    const uint64_t image = row * ((h + bh - 1) / bh), bytes = image * d;
    if (bytes > (4u << 20)) return;
    std::vector<uint8_t> written(bytes), read(bytes, 0);
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 131 + level * 7 + slice);
    const KLNRegion region{{0, 0, 0}, {w, h, d}};
    const size_t before = KLNReportedFailures().size();
    from->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, level, slice, written.data(), row, image);
    to->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(read.data(), row, image, region, level, slice);
    if (exact && KLNReportedFailures().size() == before && read != written) {
        const size_t at = static_cast<size_t>(std::mismatch(read.begin(), read.end(), written.begin()).first - read.begin());
        std::fprintf(stderr, "format %llu %ux%ux%u level %u slice %u: byte %zu of %zu read back as %u, written %u\n",
                     static_cast<unsigned long long>(from->pixelFormat()), w, h, d, level, slice, at, read.size(),
                     read[at], written[at]);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;  // lives for the process
    if (!world->device) return 0;
    TarnSorrelFamilyDevice* device = world->device.get();
    Reader r{data, size};
    KLNTextureDescriptor d;
    d.textureType = r.byte() % 10;
    d.pixelFormat = kFormats[r.byte() % std::size(kFormats)];
    const bool cube = d.textureType == 5 || d.textureType == 6;
    d.width = 1 + r.half() % 260;
    d.height = d.textureType <= 1 || d.textureType == 9 ? 1 : cube ? d.width : 1 + r.half() % 260;
    d.depth = d.textureType == 7 ? 1 + r.byte() % 5 : 1;
    d.mipmapLevelCount = 1 + r.byte() % KLNTextureFullMipmapChainLength(d.width, d.height, d.depth);
    d.sampleCount = d.textureType == 4 || d.textureType == 8 ? 1u << (r.byte() % 3) : 1;
    d.arrayLength = d.textureType == 1 || d.textureType == 3 || d.textureType == 6 || d.textureType == 8 ? 1 + r.byte() % 4 : 1;
    d.storageMode = r.byte() % 3;
    d.usage = r.byte() % 8;
    d.compressionMode = r.byte() % 3;
    d.lossyFootprint = r.byte() % 4 ? 0 : r.byte() % 6;  // formats may choose a lossy layout of their own

    const Ref<KLNMutableDictionary> properties = device->copyPlinthSharedTextureProperties(d);
    if (!properties) return 0;
    const KLNNumber* allocation = properties->numberForKey(kPlinthAllocSize);
    const KLNNumber* mode = properties->numberForKey("kTarnCompressionMode");
    if (!allocation || !mode) std::abort();
    // The size the sharer asked for in whole pages, now and then a few pages fewer or more.
    const uint64_t asked = (allocation->unsignedLongLongValue() + kPage - 1) / kPage;
    const uint8_t slack = r.byte();
    const uint64_t pages = slack % 4 ? asked : slack & 4 ? asked + slack % 3 : asked - std::min<uint64_t>(asked, 1 + slack % 3);
    if (pages == 0 || pages > 256) return 0;
    Ref<PlinthSurface> surface = makeRef<PlinthSurface>(pages * kPage, 1);
    const uint64_t surfaceMode = r.byte() % 8 ? mode->unsignedLongLongValue() : r.byte() % 4;
    surface->creationProperties["kTarnCompressionMode"] = surfaceMode;

    Ref<TarnSorrelFamilyTexture> sharer = device->newTextureWithDescriptor_plinth_plane(d, surface.get(), 0);
    if (!sharer) {
        KLNClearReportedFailures();
        SysLogClear();
        return 0;
    }
    if (sharer->impl()->cpuAddress != surface->storage()) std::abort();
    Ref<TarnSorrelFamilyTexture> receiver = device->newTextureWithDescriptor_plinth_plane(d, surface.get(), r.byte() % 3);
    if (!receiver) std::abort();  // the same descriptor on the same surface
    // Bytes round-trip exactly through a lossless single-plane format of single-texel blocks whose every
    // bit is data (the extended-range format 552 keeps 10 bits of each 16-bit channel when compressed).
    const Tarn::Texture& layout = *sharer->impl();
    const bool exact = !layout.isLossy() && layout.getNumPlanes() == 1 && layout.blockWidth == 1 &&
                       layout.blockHeight == 1 &&
                       (d.pixelFormat != 552 || surfaceMode == KLNTextureCompressionModeDisabled);
    // Up to four levels and slices from an input-chosen one on, the last level and slice always among them.
    const uint32_t levels = sharer->mipmapLevelCount(), slices = sharer->arrayLength() * sharer->numFaces();
    const uint32_t pairs = levels * slices, start = r.byte() % pairs;
    for (uint32_t i = 0; i < std::min(pairs, 4u); ++i) {
        const uint32_t pair = i == 3 ? pairs - 1 : (start + i) % pairs;
        roundTrip(sharer.get(), receiver.get(), layout, pair / slices, pair % slices, exact);
    }
    // A view of input-chosen levels and slices, copied through like the texture.
    const uint32_t firstLevel = r.byte() % levels, firstSlice = r.byte() % slices;
    const KLNRange levelRange{firstLevel, 1 + r.byte() % (levels - firstLevel)};
    const KLNRange sliceRange{firstSlice, 1 + r.byte() % (slices - firstSlice)};
    Ref<TarnTexture> view = sharer->newTextureViewWithPixelFormat_textureType_levels_slices(
        sharer->pixelFormat(), sharer->textureType(), levelRange, sliceRange);
    if (view)
        for (uint32_t level = 0; level < view->mipmapLevelCount(); ++level)
            roundTrip(view.get(), receiver.get(), layout, level, 0, false);
    KLNClearReportedFailures();
    SysLogClear();
    return 0;
}
