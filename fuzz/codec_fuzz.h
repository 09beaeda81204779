// The body of the codec fuzz targets of the multi-channel formats: decodes arbitrary metadata and
// payload bytes with one codec instance inside an exactly sized payload area (the sanitizer reports
// any read outside it), decodes arbitrary DQuads, and checks that what the coders write from the
// same bytes as pixels decodes back: exactly in the lossless forms (in the bits of each texel the
// format keeps), and stepping by the coder's length in every form.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "compression/brennic_compressor.h"

namespace TarnFuzz {

using namespace Tarn::BrennicCompressionGen2;
using Tarn::eTarnTextureFormatComponentType;

// Whether `samples` texels at a and b hold the same samples: the same bytes, or for a format whose
// texels carry bits it drops, the same bits where it keeps them.
template <class C>
bool sameSamples(const uint8_t* a, const uint8_t* b, size_t samples)
{
    if constexpr (!C::Forms::kPacked) {
        return std::memcmp(a, b, samples * C::kSampleBytes) == 0;
    } else {
        for (size_t i = 0; i < samples; ++i) {
            uint8_t keptA[C::kSampleBytes], keptB[C::kSampleBytes];
            C::Forms::pack(C::Forms::unpack(a + i * C::kSampleBytes), keptA);
            C::Forms::pack(C::Forms::unpack(b + i * C::kSampleBytes), keptB);
            if (std::memcmp(keptA, keptB, C::kSampleBytes) != 0) return false;
        }
        return true;
    }
}

template <PixelFormat PF, unsigned N, uint8_t Flag, unsigned SO, unsigned FP>
void runCodec(const uint8_t* data, size_t size)
{
    using C = Compressor<PF, N, Flag, SO, FP>;
    using Traits = PixelFormatTraits<PF>;
    // The component type, the metadata bytes of a macroblock (of a tile in subblock order 2), then
    // the payload area.
    constexpr size_t kHead = 1 + (SO == 2 ? 32 : 8);
    if (size < kHead + 1) return;
    const auto ct = static_cast<eTarnTextureFormatComponentType>(data[0] % 6);
    const uint8_t* meta = data + 1;
    const size_t areaBytes = size - kHead;
    auto area = std::make_unique<uint8_t[]>(areaBytes ? areaBytes : 1);
    std::memcpy(area.get(), data + kHead, areaBytes);

    // A macroblock from its area (a tile of subblock order 2 walked subblock by subblock, as the
    // region routines do), and one subblock from the start of it.
    static uint8_t out[C::kMacroblockBytes];
    const size_t stepped = C::decompressMacroblockInArea(out, C::kDensePitch, area.get(), areaBytes, meta, ct);
    (void)stepped;
    C::decompressSubblock(out, C::kSubblockRowBytes, area.get(), meta[0], ct, areaBytes);
    if constexpr (FP != 0) {
        // Any bytes are a DQuad of both forms.
        constexpr size_t kDQuad = C::kSubblockBudget / 4;
        if (areaBytes >= kDQuad) {
            auto dquad = std::make_unique<uint8_t[]>(kDQuad);
            std::memcpy(dquad.get(), area.get(), kDQuad);
            typename Traits::DQuadValues values;
            C::decompressLossyCompressedSubblockDQuad(dquad.get(), values, ct);
            // Every decoded value is one of the channel's.
            for (const auto& slot : values)
                for (unsigned c = 0; c < Traits::kChannels; ++c)
                    if (slot[c] > lowMask(Traits::compBits[c])) std::abort();
            C::decompressLossyCompressedSubblockFallback(dquad.get(), values, ct);
        }
    }

    // The same bytes as pixels of one subblock and of one macroblock: code, decode, compare.
    constexpr unsigned rowBytes = C::kSubblockRowBytes, rows = C::kSubblockHeight;
    static uint8_t src[C::kMacroblockBytes];
    std::memset(src, 0, sizeof src);
    std::memcpy(src, data + kHead, areaBytes < sizeof src ? areaBytes : sizeof src);
    const uint8_t w = static_cast<uint8_t>(1 + meta[1] % C::kSubblockWidth), h = static_cast<uint8_t>(1 + meta[2] % rows);
    static uint8_t payload[C::kMacroblockAreaBytes > C::kRawBytes ? C::kMacroblockAreaBytes : C::kRawBytes];
    static uint8_t back[C::kMacroblockBytes];
    uint8_t m = 0;
    const size_t length = C::compressSubblock(payload, m, src, rowBytes, w, h, ct);
    if (C::decompressSubblock(back, rowBytes, payload, m, ct, length) != length) std::abort();
    const bool lossy = FP != 0 && m >= Traits::kMetaLossy;
    if (!lossy)
        for (unsigned y = 0; y < h; ++y)
            if (!sameSamples<C>(src + y * rowBytes, back + y * rowBytes, w * N)) std::abort();

    const uint8_t mw = static_cast<uint8_t>(meta[3] % (C::kMacroblockWidth + 1)), mh = static_cast<uint8_t>(meta[4] % (C::kMacroblockHeight + 1));
    uint8_t mbMeta[C::kSubblocks];
    const size_t mbLength = C::compressMacroblockSubblocks(src, C::kDensePitch, payload, mbMeta, mw, mh, ct);
    if (mbLength > C::kMacroblockAreaBytes) std::abort();
    if (C::decompressMacroblockInArea(back, C::kDensePitch, payload, mbLength, mbMeta, ct) != mbLength) std::abort();
    if constexpr (FP == 0)
        for (unsigned y = 0; y < mh; ++y)
            if (!sameSamples<C>(src + y * C::kDensePitch, back + y * C::kDensePitch, mw * N)) std::abort();
}

using Runner = void (*)(const uint8_t*, size_t);

// A runner of every instance the format declares, in the order of its declaration.
template <PixelFormat PF, template <PixelFormat, unsigned, uint8_t, unsigned, unsigned> class Run>
constexpr auto runnersOf()
{
    constexpr auto& list = PixelFormatTraits<PF>::kInstances;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return std::array<Runner, sizeof...(I)>{&Run<PF, list[I].n, list[I].flag, list[I].so, list[I].fp>::run...};
    }(std::make_index_sequence<std::size(list)>{});
}

template <PixelFormat PF, unsigned N, uint8_t Flag, unsigned SO, unsigned FP>
struct CodecRun {
    static void run(const uint8_t* data, size_t size) { runCodec<PF, N, Flag, SO, FP>(data, size); }
};

// Feeds the input to the instance its first byte picks.
template <PixelFormat PF, template <PixelFormat, unsigned, uint8_t, unsigned, unsigned> class Run = CodecRun>
int fuzzFormat(const uint8_t* data, size_t size)
{
    static constexpr auto kRunners = runnersOf<PF, Run>();
    if (size < 1) return 0;
    kRunners[data[0] % kRunners.size()](data + 1, size - 1);
    return 0;
}

template <PixelFormat PF>
int fuzzMultiChannel(const uint8_t* data, size_t size)
{
    return fuzzFormat<PF>(data, size);
}

} // namespace TarnFuzz
