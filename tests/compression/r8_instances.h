// Every instance of the one-channel 8-bit codec behind one runtime interface, for table-driven tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compression/brennic_r8.h"

namespace TarnTest {

using namespace Tarn::BrennicCompressionGen2;
using Tarn::eTarnTextureFormatComponentType;
using Tarn::kTarnComponentTypeFloat;
using Tarn::kTarnComponentTypeSigned;
using Tarn::kTarnComponentTypeSignedFolded;
using Tarn::kTarnComponentTypeUnsigned;
using R8 = PixelFormatTraits<kPixelFormatR8>;

struct R8Instance {
    unsigned n, flag, so, fp;
    unsigned subblockWidth, subblockHeight, subblockRowBytes, budget;
    unsigned macroblockWidth, macroblockHeight, densePitch;  // 0 for subblock order 2
    size_t (*compressSubblock)(uint8_t*, uint8_t&, const uint8_t*, uint64_t, uint8_t, uint8_t, eTarnTextureFormatComponentType);
    size_t (*decompressSubblock)(uint8_t*, uint64_t, const uint8_t*, uint8_t, eTarnTextureFormatComponentType, size_t);
    size_t (*decompressLossless)(uint8_t*, uint64_t, const uint8_t*, uint8_t, size_t);
    size_t (*compressMacroblock)(const uint8_t*, uint64_t, uint8_t*, uint8_t*, uint8_t, uint8_t, eTarnTextureFormatComponentType);
    size_t (*decompressMacroblockInArea)(uint8_t*, uint64_t, const uint8_t*, size_t, const uint8_t*, eTarnTextureFormatComponentType);
    void (*decompressMacroblock)(uint8_t*, uint64_t, const uint8_t*, const uint8_t*, uint8_t, uint8_t, eTarnTextureFormatComponentType);

    std::string name() const
    {
        return "N" + std::to_string(n) + "_F" + std::to_string(flag) + "_SO" + std::to_string(so) + "_FP" + std::to_string(fp);
    }
    size_t macroblockArea() const { return 8 * static_cast<size_t>(budget); }
};

template <unsigned N, uint8_t Flag, unsigned SO, unsigned FP>
R8Instance makeR8Instance()
{
    using C = Compressor<kPixelFormatR8, N, Flag, SO, FP>;
    R8Instance i{N, Flag, SO, FP, C::kSubblockWidth, C::kSubblockHeight, C::kSubblockRowBytes, C::kSubblockBudget, 0, 0, 0};
    i.compressSubblock = &C::compressSubblock;
    i.decompressSubblock = [](uint8_t* d, uint64_t p, const uint8_t* pl, uint8_t m, eTarnTextureFormatComponentType ct, size_t a) {
        return C::decompressSubblock(d, p, pl, m, ct, a);
    };
    i.decompressLossless = [](uint8_t* d, uint64_t p, const uint8_t* pl, uint8_t m, size_t a) {
        return C::decompressLosslessCompressedSubblock(d, p, pl, m, a);
    };
    if constexpr (SO <= 1) {
        i.macroblockWidth = C::kMacroblockWidth;
        i.macroblockHeight = C::kMacroblockHeight;
        i.densePitch = C::kDensePitch;
        i.compressMacroblock = &C::compressMacroblock;
        i.decompressMacroblockInArea = &C::decompressMacroblockInArea;
        i.decompressMacroblock = [](uint8_t* d, uint64_t p, const uint8_t* pl, const uint8_t* m, uint8_t w, uint8_t h,
                                    eTarnTextureFormatComponentType ct) { C::decompressMacroblock(d, p, pl, m, w, h, ct); };
    }
    return i;
}

inline const std::vector<R8Instance>& allR8Instances()
{
    static const std::vector<R8Instance> all = {
        makeR8Instance<1, 0, 0, 0>(), makeR8Instance<1, 0, 1, 0>(), makeR8Instance<1, 0, 2, 0>(), makeR8Instance<1, 1, 0, 0>(),
        makeR8Instance<1, 1, 1, 0>(), makeR8Instance<1, 1, 2, 0>(), makeR8Instance<2, 0, 0, 0>(), makeR8Instance<2, 1, 0, 0>(),
        makeR8Instance<4, 0, 0, 0>(), makeR8Instance<4, 1, 0, 0>(), makeR8Instance<8, 0, 0, 0>(), makeR8Instance<8, 1, 0, 0>(),
        makeR8Instance<1, 0, 1, 1>(), makeR8Instance<1, 0, 2, 1>(), makeR8Instance<1, 0, 1, 2>(), makeR8Instance<1, 0, 2, 2>(),
        makeR8Instance<1, 0, 0, 3>(), makeR8Instance<1, 0, 1, 3>(), makeR8Instance<1, 0, 2, 3>(), makeR8Instance<2, 0, 0, 3>(),
        makeR8Instance<4, 0, 0, 3>(), makeR8Instance<8, 0, 0, 3>(),
    };
    return all;
}

inline const R8Instance& r8Instance(unsigned n, unsigned flag, unsigned so, unsigned fp)
{
    for (const R8Instance& i : allR8Instances())
        if (i.n == n && i.flag == flag && i.so == so && i.fp == fp) return i;
    static R8Instance none{};
    return none;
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

} // namespace TarnTest
