// Region writes into and reads out of compressed levels whose bodies and metadata hold input bytes (what the GPU or
// an earlier writer left, damaged or not): merges and reads decode those bytes. Codec instances of one to eight
// samples, lossless, raw-writing and lossy (the four-subblock format too), both GPU-native memory orders, staged or
// in place; input-chosen sizes and regions, some empty or outside the level. Body, metadata and each read's
// destination lie in buffers of exactly their size: neither a decode nor an encode may touch a byte past them.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "compression/brennic_r8.h"
#include "compression/brennic_rg8.h"
#include "compression/brennic_rgba32.h"
#include "compression/brennic_rgba8.h"
#include "platform/plinth/plinth.h"
#include "tests/texture/texture_test_support.h"
#include "texture/compression_metadata.h"
#include "texture_access/compressed_region.h"

namespace {

namespace B = Tarn::BrennicCompressionGen2;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t half() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

// Runs the accesses the input asks for; Writes is false for instances that only read (no whole-macroblock code).
template <class Codec, unsigned MemoryOrder, bool Writes = true>
void run(Reader& r, uint64_t pixelFormat)
{
    using Params = Tarn::CodecInstanceParams<Codec>;
    TarnTest::TextureDeviceFixture fixture;
    auto p = TarnTest::texture2D(pixelFormat, 16 + r.half() % 200, 16 + r.half() % 120, 1 + r.byte() % 3);
    p.requestedOrder = uint8_t(MemoryOrder);
    p.sampleCount = Params::kSamples;
    if (Params::kSamples > 1) {
        p.textureType = KLNTextureType2DMultisample;
        p.mipmapLevelCount = p.levelCount = 1;
    }
    p.compressionSettings = TarnTextureCompressionSettings::make(TarnTextureCompressionSettings::kForceCompression,
                                                                 uint8_t(Params::kFootprint), 0, 0);
    auto t = fixture.make(p);
    if (!t->valid || !t->hasCompressionMetadata() || t->memoryOrder() != MemoryOrder || t->compressedLevelCount() == 0)
        return;
    Tarn::HAL300::Texture* plane = t->compressionMetadata->metadataPlanes[0].get();
    const bool staged = r.byte() & 1;
    struct Access {
        bool read;
        uint32_t level, x, y, w, h;
        uint64_t bytesPerRow;
    };
    std::vector<Access> accesses;
    for (int n = 1 + r.byte() % 4; n > 0; --n) {
        Access a;
        a.read = !Writes || (r.byte() & 1);
        a.level = r.byte() % std::min(t->compressedLevelCount(), t->viewLevelCount);
        const uint32_t lw = t->getViewLevelWidth(a.level), lh = t->getViewLevelHeight(a.level);
        // Mostly inside the level; now and then empty or a pixel too far.
        a.x = r.half() % lw;
        a.y = r.half() % lh;
        a.w = r.byte() % 16 == 0 ? lw - a.x + 1 : 1 + r.half() % (lw - a.x);
        a.h = r.byte() % 16 == 0 ? lh - a.y + 1 : r.byte() % 16 == 1 ? 0 : 1 + r.half() % (lh - a.y);
        a.bytesPerRow = uint64_t(a.w) * Codec::kPixelBytes + r.byte() % 8;
        accesses.push_back(a);
    }
    // The memory holds the rest of the input, over and over (a pattern where there is none left).
    const uint8_t* rest = r.p;
    const size_t restSize = r.n;
    size_t at = 0;
    auto fill = [&](std::vector<uint8_t>& v) {
        for (size_t i = 0; i < v.size(); ++i, ++at) v[i] = restSize ? rest[at % restSize] : uint8_t(at * 131 >> 3);
    };
    const uint64_t bodyBytes = t->getPlaneSize<1>(0, false);
    std::vector<uint8_t> body(bodyBytes), metadata(plane->getPlaneSize<1>(0, true));
    fill(body);
    fill(metadata);
    t->cpuAddress = body.data();
    t->compressionMetadata->placeMetadata(0, bodyBytes, metadata.data());
    Ref<PlinthSurface> surface;
    if (staged) {
        surface = makeRef<PlinthSurface>(4096, 1);
        surface->cacheMode = 0x100;
        t->plinth = surface.get();
    }
    for (const Access& a : accesses) {
        // A read's destination ends with the last row's last pixel.
        const uint64_t rows = std::max(a.h, 1u);
        std::vector<uint8_t> linear(a.bytesPerRow * (rows - 1) + uint64_t(a.w) * Codec::kPixelBytes);
        fill(linear);
        uint8_t* const level = t->getCPUPtr(0, a.level, 0);
        uint8_t* const levelMeta = plane->getCPUPtr(0, a.level, 0);
        const uint32_t lw = t->getViewLevelWidth(a.level), lh = t->getViewLevelHeight(a.level);
        if (a.read)
            t->template processCompressedRegion2D<Codec, true, MemoryOrder>(linear.data(), level, levelMeta, pixelFormat, lw, lh,
                                                                            a.x, a.y, a.w, a.h, a.bytesPerRow, a.level, 0);
        else if constexpr (Writes)
            t->template processCompressedRegion2D<Codec, false, MemoryOrder>(level, linear.data(), levelMeta, pixelFormat, lw, lh,
                                                                             a.x, a.y, a.w, a.h, a.bytesPerRow, a.level, 0);
    }
    t->plinth = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    constexpr unsigned MO1 = kTarnMemoryOrderTwiddled, MO2 = kTarnMemoryOrderTiled;
    switch (r.byte() % 10) {
    case 0: run<B::Compressor<15, 1, 0, 0, 0>, MO1>(r, 70); break;
    case 1: run<B::Compressor<15, 1, 0, 0, 3>, MO2>(r, 70); break;
    case 2: run<B::Compressor<15, 1, 1, 0, 0>, MO2>(r, 70); break;
    case 3: run<B::Compressor<0, 1, 0, 0, 0>, MO2>(r, 10); break;
    case 4: run<B::Compressor<4, 2, 0, 0, 0>, MO1>(r, 30); break;
    case 5: run<B::Compressor<4, 2, 0, 0, 3>, MO2>(r, 30); break;
    case 6: run<B::Compressor<15, 4, 0, 0, 0>, MO2>(r, 70); break;
    case 7: run<B::Compressor<20, 2, 0, 3, 0>, MO1>(r, 125); break;
    case 8: run<B::Compressor<20, 4, 0, 3, 3>, MO2, false>(r, 125); break;
    default: run<B::Compressor<0, 8, 0, 0, 3>, MO2>(r, 10); break;
    }
    return 0;
}
