// Decodes arbitrary metadata and payload bytes with every one-channel 8-bit codec instance, inside an
// exactly sized payload area (the sanitizer reports any read outside it), and checks that whatever
// the lossless coders write decodes back exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "compression/brennic_r8.h"
#include "fuzz/codec_fuzz.h"

namespace {

using namespace Tarn::BrennicCompressionGen2;
using Tarn::eTarnTextureFormatComponentType;

template <PixelFormat PF, unsigned N, uint8_t Flag, unsigned SO, unsigned FP>
void runR8(const uint8_t* data, size_t size)
{
    using C = Compressor<PF, N, Flag, SO, FP>;
    if (size < 34) return;
    const auto ct = static_cast<eTarnTextureFormatComponentType>(data[0] % 6);
    const uint8_t* meta = data + 1;  // 32 metadata bytes: a tile, or the first 8 for a macroblock
    const size_t areaBytes = size - 33;
    auto area = std::make_unique<uint8_t[]>(areaBytes ? areaBytes : 1);
    std::memcpy(area.get(), data + 33, areaBytes);

    if constexpr (SO != 2) {
        uint8_t out[C::kMacroblockBytes];
        const size_t stepped = C::decompressMacroblockInArea(out, C::kDensePitch, area.get(), areaBytes, meta, ct);
        (void)stepped;
    } else {
        // A tile walked subblock by subblock, as the region routines do.
        uint8_t tile[32 * 32];
        size_t at = 0;
        for (unsigned i = 0; i < 32; ++i) {
            const Position p = SubblockOrderInfo<2, 1>::kSubblockPositions[i];
            at += C::decompressSubblock(tile + p.y * 4 * 32 + p.x * 8, 32, area.get() + (at < areaBytes ? at : areaBytes), meta[i], ct,
                                        at < areaBytes ? areaBytes - at : 0);
        }
    }

    // The same bytes as pixels of one subblock: code them, decode, and compare where exact.
    constexpr unsigned rowBytes = C::kSubblockRowBytes, rows = C::kSubblockHeight;
    uint8_t src[rowBytes * rows] = {};
    std::memcpy(src, data + 33, areaBytes < sizeof src ? areaBytes : sizeof src);
    const uint8_t w = static_cast<uint8_t>(1 + data[1] % C::kSubblockWidth), h = static_cast<uint8_t>(1 + data[2] % rows);
    uint8_t payload[32], m = 0, back[rowBytes * rows];
    const size_t length = C::compressSubblock(payload, m, src, rowBytes, w, h, ct);
    if (C::decompressSubblock(back, rowBytes, payload, m, ct, length) != length) std::abort();
    const bool lossy = FP != 0 && m >= 0xF0;
    if (!lossy)
        for (unsigned y = 0; y < h; ++y)
            if (std::memcmp(src + y * rowBytes, back + y * rowBytes, w * N) != 0) std::abort();
}

template <PixelFormat PF, unsigned N, uint8_t Flag, unsigned SO, unsigned FP>
struct R8Run {
    static void run(const uint8_t* data, size_t size) { runR8<PF, N, Flag, SO, FP>(data, size); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<kPixelFormatR8, R8Run>(data, size);
}
