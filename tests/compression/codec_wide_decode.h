// Whether the processor runs the codec's wide decode compilation, the setting left as it was.
#pragma once

#include <gtest/gtest.h>

#include "compression/brennic_decode_wide.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {

inline bool wideDecodeAvailable()
{
    using namespace Tarn::BrennicCompressionGen2;
    const bool was = codecSetWideDecode(true);
    const bool usable = codecWideDecodeUsable();
    codecSetWideDecode(was);
    return usable;
}

// Turns the wide decode on where the processor has it, and restores the setting as the test found
// it, also when an assertion ends the test early.
struct WideSetting {
    bool was = Tarn::BrennicCompressionGen2::codecSetWideDecode(true);
    ~WideSetting() { Tarn::BrennicCompressionGen2::codecSetWideDecode(was); }
};

// Decodes the first `stated` bytes of `stream` as a subblock of metadata `meta` on each decode
// compilation the processor has, readable exactly to their end and then followed by bytes of ones
// that no field reads: each gives `expected` rows (the subblock's dense rows) and steps over the
// stated length. The setting is left as it was.
inline void expectSubblockOnEveryCompilation(const CodecInstance& in, const Bytes& stream, uint8_t meta, size_t stated, const Bytes& expected)
{
    using namespace Tarn::BrennicCompressionGen2;
    const bool was = codecSetWideDecode(true);
    const bool wideUsable = codecWideDecodeUsable();
    for (bool wide : {false, true}) {
        if (wide && !wideUsable) continue;
        codecSetWideDecode(wide);
        for (size_t extra : {size_t{0}, size_t{16}}) {
            SCOPED_TRACE(wide ? "wide" : "baseline");
            SCOPED_TRACE(extra);
            Bytes payload(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stated));
            payload.resize(stated + extra, 0xFF);
            Bytes out(expected.size(), 0xEE);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, payload.size()), stated);
            EXPECT_EQ(hex(out), hex(expected));
        }
    }
    codecSetWideDecode(was);
}

// Decodes the first `stated` bytes of `stream` as a subblock of metadata `meta` on both decode
// compilations, readable exactly to the stated end or well past it (as rng draws, and the bytes
// past the stream of rng's next value): both step over the same length and write the same rows.
// The setting is left on the wide compilation.
template <class Rng>
::testing::AssertionResult decodesAlikeOnBothCompilations(const CodecInstance& in, const Bytes& stream, uint8_t meta, size_t stated, Rng& rng)
{
    using namespace Tarn::BrennicCompressionGen2;
    const size_t readable = rng() % 2 != 0 ? stated : stated + 24;
    Bytes payload = stream;
    payload.resize(readable, static_cast<uint8_t>(rng()));
    const size_t rows = size_t{in.subblockRowBytes} * in.subblockHeight;
    Bytes out[2] = {Bytes(rows, 0xEE), Bytes(rows, 0xEE)};
    size_t result[2];
    for (unsigned wide = 0; wide < 2; ++wide) {
        codecSetWideDecode(wide != 0);
        result[wide] = in.decompressSubblock(out[wide].data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, readable);
    }
    if (result[1] != result[0])
        return ::testing::AssertionFailure() << "lengths " << result[1] << " (wide) and " << result[0] << ", meta " << unsigned{meta} << ": " << hex(stream);
    if (out[1] != out[0])
        return ::testing::AssertionFailure() << "rows " << hex(out[1]) << " (wide) and " << hex(out[0]) << ", meta " << unsigned{meta} << ": " << hex(stream);
    return ::testing::AssertionSuccess();
}

} // namespace TarnTest
