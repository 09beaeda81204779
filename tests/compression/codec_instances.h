// Codec instances of every pixel format behind one runtime interface, for table-driven tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_compressor.h"

namespace TarnTest {

using namespace Tarn::BrennicCompressionGen2;
using Tarn::eTarnTextureFormatComponentType;
using Tarn::kTarnComponentFloat;
using Tarn::kTarnComponentSInt;
using Tarn::kTarnComponentSNorm;
using Tarn::kTarnComponentUNorm;

struct CodecInstance {
    unsigned n, flag, so, fp;
    unsigned subblockWidth, subblockHeight, subblockRowBytes, budget;
    unsigned macroblockWidth, macroblockHeight, densePitch;  // 0 for subblock order 2
    unsigned sampleBytes = 1;
    unsigned pixelFormat = 0;
    unsigned subblocks = 8;  // of a macroblock
    bool decodeIgnoresPitch = false;  // decompressMacroblock writes a dense macroblock whatever the pitch
    size_t (*compressSubblock)(uint8_t*, uint8_t&, const uint8_t*, uint64_t, uint8_t, uint8_t, eTarnTextureFormatComponentType);
    size_t (*decompressSubblock)(uint8_t*, uint64_t, const uint8_t*, uint8_t, eTarnTextureFormatComponentType, size_t);
    size_t (*decompressLossless)(uint8_t*, uint64_t, const uint8_t*, uint8_t, size_t);
    // Payload bytes the metadata byte states.
    size_t (*payloadBytes)(uint8_t);
    // compressMacroblock where the instance has it, else the subblock walk its callers make.
    size_t (*compressMacroblock)(const uint8_t*, uint64_t, uint8_t*, uint8_t*, uint8_t, uint8_t, eTarnTextureFormatComponentType);
    size_t (*decompressMacroblockInArea)(uint8_t*, uint64_t, const uint8_t*, size_t, const uint8_t*, eTarnTextureFormatComponentType);
    // Null where the instance has no decompressMacroblock.
    void (*decompressMacroblock)(uint8_t*, uint64_t, const uint8_t*, const uint8_t*, uint8_t, uint8_t, eTarnTextureFormatComponentType);
    bool hasCompressMacroblock = false, hasDecompressMacroblock = false;

    std::string name() const
    {
        return "PF" + std::to_string(pixelFormat) + "_N" + std::to_string(n) + "_F" + std::to_string(flag) + "_SO" + std::to_string(so) + "_FP" +
               std::to_string(fp);
    }
    size_t macroblockArea() const { return subblocks * static_cast<size_t>(budget); }
    size_t rawBytes() const { return raw; }
    size_t raw = 0;
    unsigned pixelBytes() const { return n * sampleBytes; }
    // The subblock position table the macroblock layer walks.
    const Position* positions() const
    {
        if (so == 1) return SubblockOrderInfo<1, 1>::kSubblockPositions;
        if (so == 3) return (n == 1 || n == 4) ? SubblockOrderInfo<3, 4>::kSubblockPositions : SubblockOrderInfo<3, 8>::kSubblockPositions;
        return (n == 1 || n == 4) ? SubblockOrderInfo<0, 4>::kSubblockPositions : SubblockOrderInfo<0, 8>::kSubblockPositions;
    }
};

template <PixelFormat PF, unsigned N, uint8_t Flag, unsigned SO, unsigned FP>
CodecInstance makeInstance()
{
    using C = Compressor<PF, N, Flag, SO, FP>;
    CodecInstance i{N, Flag, SO, FP, C::kSubblockWidth, C::kSubblockHeight, C::kSubblockRowBytes, C::kSubblockBudget, 0, 0, 0};
    i.sampleBytes = C::kSampleBytes;
    i.pixelFormat = PF;
    i.subblocks = C::kSubblocks;
    i.raw = C::kRawBytes;
    i.compressSubblock = &C::compressSubblock;
    i.payloadBytes = &C::payloadBytes;
    i.decompressSubblock = [](uint8_t* d, uint64_t p, const uint8_t* pl, uint8_t m, eTarnTextureFormatComponentType ct, size_t a) {
        return C::decompressSubblock(d, p, pl, m, ct, a);
    };
    i.decompressLossless = [](uint8_t* d, uint64_t p, const uint8_t* pl, uint8_t m, size_t a) {
        return C::decompressLosslessCompressedSubblock(d, p, pl, m, a);
    };
    if constexpr (SO != 2) {
        i.macroblockWidth = C::kMacroblockWidth;
        i.macroblockHeight = C::kMacroblockHeight;
        i.densePitch = C::kDensePitch;
        i.decodeIgnoresPitch = PixelFormatTraits<PF>::macroblockDecodeIsDense(SO);
        i.hasCompressMacroblock = C::kHasCompressMacroblock;
        i.hasDecompressMacroblock = C::kHasDecompressMacroblock;
        if constexpr (C::kHasCompressMacroblock) i.compressMacroblock = &C::compressMacroblock;
        else i.compressMacroblock = &C::compressMacroblockSubblocks;
        i.decompressMacroblockInArea = &C::decompressMacroblockInArea;
        if constexpr (C::kHasDecompressMacroblock)
            i.decompressMacroblock = [](uint8_t* d, uint64_t p, const uint8_t* pl, const uint8_t* m, uint8_t w, uint8_t h,
                                        eTarnTextureFormatComponentType ct) { C::decompressMacroblock(d, p, pl, m, w, h, ct); };
    }
    return i;
}

// Every instance a format declares, in the order of its declaration.
template <PixelFormat PF>
std::vector<CodecInstance> instancesOf()
{
    constexpr auto& list = PixelFormatTraits<PF>::kInstances;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return std::vector<CodecInstance>{makeInstance<PF, list[I].n, list[I].flag, list[I].so, list[I].fp>()...};
    }(std::make_index_sequence<std::size(list)>{});
}
template <PixelFormat PF>
std::vector<CodecInstance> multiChannelInstances()
{
    return instancesOf<PF>();
}

inline const CodecInstance& findInstance(const std::vector<CodecInstance>& all, unsigned n, unsigned flag, unsigned so, unsigned fp)
{
    for (const CodecInstance& i : all)
        if (i.n == n && i.flag == flag && i.so == so && i.fp == fp) return i;
    static CodecInstance none{};
    return none;
}

// An instance of a format by sample count, raw-write flag, subblock order and footprint.
template <PixelFormat PF>
const CodecInstance& instanceOf(unsigned n, unsigned flag, unsigned so, unsigned fp)
{
    static const std::vector<CodecInstance> all = instancesOf<PF>();
    return findInstance(all, n, flag, so, fp);
}

// An instance of a multi-channel format by sample count, subblock order, footprint and flag.
template <PixelFormat PF>
const CodecInstance& multiChannelInstance(unsigned n, unsigned so, unsigned fp, unsigned flag = 0)
{
    static const std::vector<CodecInstance> all = multiChannelInstances<PF>();
    return findInstance(all, n, flag, so, fp);
}

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// A payload assembled field by field, least significant bit first.
// Builds a payload bit by bit; a format's stream type derives from it with itself as Self so that
// its own field helpers chain with put.
template <class Self, size_t kBytes = 160>
struct StreamBuilder {
    Bytes bytes = Bytes(kBytes, 0);
    BitWriter w{bytes.data(), 8 * kBytes};
    StreamBuilder() = default;
    StreamBuilder(const StreamBuilder&) = delete;
    Self& put(uint32_t v, unsigned bits)
    {
        w.put(v, bits);
        return static_cast<Self&>(*this);
    }
    unsigned bits() const { return w.position(); }
    size_t length() const { return (w.position() + 7) / 8; }
};

// Whether every sample of subblock i of a dense macroblock image is `texel` (zero bytes when it is
// empty).
inline bool subblockIsFilled(const CodecInstance& in, const Bytes& out, unsigned i, const Bytes& texel = {})
{
    const Position p = in.positions()[i];
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned b = 0; b < in.subblockRowBytes; ++b)
            if (out[(p.y * in.subblockHeight + y) * in.densePitch + p.x * in.subblockRowBytes + b] != (texel.empty() ? 0 : texel[b % texel.size()]))
                return false;
    return true;
}
// Whether subblock i of a dense macroblock image is all zero bytes.
inline bool subblockIsZero(const CodecInstance& in, const Bytes& out, unsigned i) { return subblockIsFilled(in, out, i); }

// Decodes a macroblock whose first two metadata bytes are meta[0] and meta[1] (the others 0) from an
// area of exactly `payload`: the decoder steps `stepped` bytes, subblock 0 takes the error colour
// (`errorTexel`, zeros when it is empty) and subblock 1, a constant whose bytes are 1, 2, ..., lies
// where it belongs.
inline void expectMalformedFirstSubblock(const CodecInstance& in, const uint8_t (&meta2)[2], const Bytes& payload, size_t stepped,
                                         const Bytes& errorTexel = {})
{
    const uint8_t meta[8] = {meta2[0], meta2[1], 0, 0, 0, 0, 0, 0};
    auto area = std::make_unique<uint8_t[]>(payload.size());
    std::copy(payload.begin(), payload.end(), area.get());
    Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), payload.size(), meta, kTarnComponentUNorm), stepped);
    EXPECT_TRUE(subblockIsFilled(in, out, 0, errorTexel));
    const Position p = in.positions()[1];
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned b = 0; b < in.subblockRowBytes; ++b)
            ASSERT_EQ(out[(p.y * in.subblockHeight + y) * in.densePitch + p.x * in.subblockRowBytes + b], b % in.sampleBytes + 1) << "row " << y;
}

// Decodes a macroblock from an area of `areaBytes` bytes of 0x99: the first `goodSubblocks` subblocks
// (those inside the area) decode to something, every cleared one to zeros and every later one to the
// error colour (`errorTexel`, zeros when it is empty).
inline void expectOnlySubblocksInsideTheArea(const CodecInstance& in, const uint8_t (&meta)[8], size_t areaBytes, unsigned goodSubblocks,
                                             const Bytes& errorTexel = {})
{
    auto area = std::make_unique<uint8_t[]>(areaBytes);
    for (size_t i = 0; i < areaBytes; ++i) area[i] = 0x99;
    Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
    in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), areaBytes, meta, kTarnComponentUNorm);
    for (unsigned i = 0; i < 8; ++i) {
        const bool good = i < goodSubblocks && meta[i] != 0;
        if (good) { EXPECT_FALSE(subblockIsZero(in, out, i) || subblockIsFilled(in, out, i, errorTexel)) << "subblock " << i; }
        else { EXPECT_TRUE(subblockIsFilled(in, out, i, meta[i] == 0 ? Bytes{} : errorTexel)) << "subblock " << i; }
    }
}

// Whether a format declares a coding instance at footprint fp.
template <class Traits>
constexpr bool declaresFootprint(unsigned fp)
{
    for (const InstanceParams& i : Traits::kInstances)
        if (i.fp == fp && i.flag == 0) return true;
    return false;
}

// The largest difference, in mapped values, that each channel of a lossy quadrant may show: the
// fallback form drops the low bits of every value; the DQuad form loses less than a step on a coded
// slot (where the largest code saturates, or a zero base or the signed zero take a whole bucket) and
// less than what the base drops on the anchor.
template <class Traits, unsigned FP>
void lossyQuadrantBoundAt(const uint8_t* dquad, bool fallback, int (&bound)[4])
{
    constexpr unsigned C = Traits::kChannels;
    if (fallback) {
        for (unsigned c = 0; c < C; ++c) bound[c] = (1 << Traits::lossyFallBackInfo[FP][c]) - 1;
        return;
    }
    const auto form = Traits::template DQuadCoder<FP>::unpackDQuadForm(dquad);
    const auto layout = Traits::template DQuadCoder<FP>::dquadLayout(form.mode);
    for (unsigned c = 0; c < C; ++c)
        bound[c] = std::max<int>(static_cast<int>(layout.channel[c].step), 1 << (Traits::compBits[c] - layout.channel[c].baseBits));
}
template <class Traits>
void lossyQuadrantBound(unsigned fp, const uint8_t* dquad, bool fallback, int (&bound)[4])
{
    switch (fp) {
    case 1:
        if constexpr (declaresFootprint<Traits>(1)) lossyQuadrantBoundAt<Traits, 1>(dquad, fallback, bound);
        break;
    case 2:
        if constexpr (declaresFootprint<Traits>(2)) lossyQuadrantBoundAt<Traits, 2>(dquad, fallback, bound);
        break;
    case 3:
        if constexpr (declaresFootprint<Traits>(3)) lossyQuadrantBoundAt<Traits, 3>(dquad, fallback, bound);
        break;
    default: break;
    }
}

// Channel c of sample s of pixel (x, y).
using ChannelFn = std::function<uint8_t(unsigned x, unsigned y, unsigned s, unsigned c)>;

// A subblock's pixels in linear rows of subblockRowBytes.
inline Bytes subblockPixels(const CodecInstance& in, const ChannelFn& f)
{
    Bytes b(in.subblockRowBytes * in.subblockHeight);
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned x = 0; x < in.subblockWidth; ++x)
            for (unsigned s = 0; s < in.n; ++s)
                for (unsigned c = 0; c < in.sampleBytes; ++c) b[y * in.subblockRowBytes + (x * in.n + s) * in.sampleBytes + c] = f(x, y, s, c);
    return b;
}

// Channel c of sample s of pixel (x, y) in rows `pitch` bytes apart.
inline uint8_t channelAt(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s, unsigned c)
{
    return rows[y * pitch + (x * in.n + s) * in.sampleBytes + c];
}

// Every channel of sample s of pixel (x, y) of a multi-channel format.
template <unsigned C>
std::array<uint8_t, C> pixelAt(const CodecInstance& in, const Bytes& rows, unsigned x, unsigned y, unsigned s = 0)
{
    std::array<uint8_t, C> p{};
    for (unsigned c = 0; c < C; ++c) p[c] = channelAt(in, rows.data(), in.subblockRowBytes, x, y, s, c);
    return p;
}

// Deterministic per-channel noise.
inline uint8_t noise(unsigned x, unsigned y, unsigned s, unsigned c)
{
    uint32_t h = x * 73856093u ^ y * 19349663u ^ s * 83492791u ^ c * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<uint8_t>(h >> 3);
}

} // namespace TarnTest
