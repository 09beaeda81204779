// Region writes into compressed levels whose bodies and metadata hold input bytes (what the GPU or an earlier
// writer left, damaged or not): merges decode those bytes before they encode. Codec instances of one to eight
// samples, lossless, raw-writing and lossy, both GPU-native memory orders, staged or in place; input-chosen sizes and
// regions, some empty or outside the level. Body and metadata lie in buffers of exactly their size: neither the
// decode nor the encode may touch a byte past them.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "compression/brennic_r8.h"
#include "compression/brennic_rg8.h"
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

template <class Codec, unsigned MemoryOrder>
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
    struct Write {
        uint32_t level, x, y, w, h;
        uint64_t bytesPerRow;
    };
    std::vector<Write> writes;
    for (int n = 1 + r.byte() % 4; n > 0; --n) {
        Write wr;
        wr.level = r.byte() % std::min(t->compressedLevelCount(), t->viewLevelCount);
        const uint32_t lw = t->getViewLevelWidth(wr.level), lh = t->getViewLevelHeight(wr.level);
        // Mostly inside the level; now and then empty or a pixel too far.
        wr.x = r.half() % lw;
        wr.y = r.half() % lh;
        wr.w = r.byte() % 16 == 0 ? lw - wr.x + 1 : 1 + r.half() % (lw - wr.x);
        wr.h = r.byte() % 16 == 0 ? lh - wr.y + 1 : r.byte() % 16 == 1 ? 0 : 1 + r.half() % (lh - wr.y);
        wr.bytesPerRow = uint64_t(wr.w) * Codec::kPixelBytes + r.byte() % 8;
        writes.push_back(wr);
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
    for (const Write& wr : writes) {
        std::vector<uint8_t> source(wr.bytesPerRow * std::max(wr.h, 1u));
        fill(source);
        t->template processCompressedRegion2D<Codec, false, MemoryOrder>(
            t->getCPUPtr(0, wr.level, 0), source.data(), plane->getCPUPtr(0, wr.level, 0), pixelFormat,
            t->getViewLevelWidth(wr.level), t->getViewLevelHeight(wr.level), wr.x, wr.y, wr.w, wr.h, wr.bytesPerRow,
            wr.level, 0);
    }
    t->plinth = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    constexpr unsigned MO1 = kTarnMemoryOrderTwiddled, MO2 = kTarnMemoryOrderTiled;
    switch (r.byte() % 8) {
    case 0: run<B::Compressor<15, 1, 0, 0, 0>, MO1>(r, 70); break;
    case 1: run<B::Compressor<15, 1, 0, 0, 3>, MO2>(r, 70); break;
    case 2: run<B::Compressor<15, 1, 1, 0, 0>, MO2>(r, 70); break;
    case 3: run<B::Compressor<0, 1, 0, 0, 0>, MO2>(r, 10); break;
    case 4: run<B::Compressor<4, 2, 0, 0, 0>, MO1>(r, 30); break;
    case 5: run<B::Compressor<4, 2, 0, 0, 3>, MO2>(r, 30); break;
    case 6: run<B::Compressor<15, 4, 0, 0, 0>, MO2>(r, 70); break;
    default: run<B::Compressor<0, 8, 0, 0, 3>, MO2>(r, 10); break;
    }
    return 0;
}
