// Byte vectors and worked examples of the four-channel 16-bit codec: the predicted stream and the
// other subblock forms at every sample count and footprint, the places of the samples, the DQuad
// layouts with the four-channel width trading, both DQuad forms in and out, lossy subblocks, and the
// macroblock layer with its raw writer.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <random>

#include "compression/brennic_rgba16.h"
#include "tests/compression/brennic_16bit_support.h"

namespace TarnTest {
namespace {

using RGBA16 = PixelFormatTraits<kPixelFormatRGBA16>;
using Quad = std::array<uint16_t, 4>;
using Quads8 = std::array<Quad, 8>;
using DQuad4 = uint32_t[8][4];

const Quad kErrorColor = {0xFFFF, 0x0000, 0xFFFF, 0xFFFF};

const CodecInstance& instance(unsigned n, unsigned so, unsigned fp, unsigned flag = 0) { return instanceOf<kPixelFormatRGBA16>(n, flag, so, fp); }
const std::vector<CodecInstance>& allInstances()
{
    static const std::vector<CodecInstance> all = instancesOf<kPixelFormatRGBA16>();
    return all;
}

Quad sampleAt(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s = 0)
{
    Quad q{};
    for (unsigned c = 0; c < 4; ++c) q[c] = value16(in, rows, pitch, x, y, s, c);
    return q;
}
// The grid position of sample s of pixel (x, y).
Position gridOf(const CodecInstance& in, unsigned x, unsigned y, unsigned s) { return storagePosition(s + in.n * pixelMorton(x, y)); }

// A predicted stream: the four headers, width fields and roots, then what follows.
struct Stream : StreamBuilder<Stream, 256> {
    Stream& head(const std::array<uint32_t, 4>& header, const std::array<uint32_t, 4>& field, const std::array<uint32_t, 4>& root)
    {
        for (uint32_t h : header) put(h, 5);
        for (uint32_t f : field) put(f, 4);
        for (uint32_t r : root) put(r, 16);
        return *this;
    }
    uint8_t meta() const { return static_cast<uint8_t>(length() - 1); }
};

// --- The predicted stream ---------------------------------------------------------------------------

// Every subblock of the four channels, sample by sample, by its grid position.
void expectSubblock(const CodecInstance& in, const Bytes& out, const std::function<Quad(Position)>& expected)
{
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned x = 0; x < in.subblockWidth; ++x)
            for (unsigned s = 0; s < in.n; ++s)
                ASSERT_EQ(sampleAt(in, out.data(), in.subblockRowBytes, x, y, s), expected(gridOf(in, x, y, s))) << "pixel " << x << "," << y << " sample " << s;
}

Bytes bytesOf(std::initializer_list<uint8_t> b) { return Bytes(b); }

TEST(RGBA16Vectors, DecodePredictedStreams)
{
    // Four type-3 channels of bases 0x1234, 0x5678, 0x9ABC, 0xDEF0: the 100-bit head alone.
    const Bytes constant = bytesOf({0x63, 0x8C, 0x01, 0x00, 0x40, 0x23, 0x81, 0x67, 0xC5, 0xAB, 0x09, 0xEF, 0x0D});
    // Channel 0 of type 0 and width 2, base 100, +1 at all 31 other positions; channels 1-3 type 3 of
    // bases 200, 300, 400.
    const Bytes ramp = bytesOf({0x60, 0x8C, 0x11, 0x00, 0x40, 0x06, 0x80, 0x0C, 0xC0, 0x12, 0x00, 0x19, 0x50, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01});
    // Channel 0 of type 1 with reductions 0, 1, 0, 2 and bias -2 at width 3, base 1000; stored +1 in
    // quadrants 0-2 and -1 in quadrant 3; channels 1-3 type 3 of bases 7, 8, 9.
    const Bytes neighbour = bytesOf({0x6D, 0x8C, 0x21, 0x00, 0x80, 0x3E, 0x70, 0x00, 0x80, 0x00, 0x90, 0x00, 0x40, 0xE8, 0x24, 0x49, 0x52, 0x55, 0x95, 0x24,
                                     0x49, 0xF2, 0x0F});
    static constexpr uint16_t kNeighbourRows[4][8] = {{1009, 1006, 1003, 1003, 1003, 1006, 1009, 1012},
                                                      {1009, 1006, 1003, 1000, 1003, 1006, 1009, 1012},
                                                      {1003, 1002, 1001, 1001, 999, 998, 997, 996},
                                                      {1003, 1002, 1002, 1002, 998, 998, 997, 996}};
    // Channel 0 a plane of base 500, slopes 3 and -5, residuals 0 at width 1; channels 1-3 type 3.
    const Bytes plane = bytesOf({0x62, 0x8C, 0x01, 0x00, 0x40, 0x1F, 0x70, 0x00, 0x80, 0x00, 0x90, 0x00, 0x30, 0xB0, 0x0F, 0x00, 0x00, 0x00, 0x00});
    // Channel 0 against channel 1 (type 3, base 0x0100): channel 1's value added back.
    Stream decorrelated;
    decorrelated.head({0x13, 3, 3, 3}, {0, 0, 0, 0}, {0x0100, 0x5678, 0x9ABC, 0xDEF0});
    // Channel 1 against itself, channel 0 against channel 1: channel 1 adds its own value and channel 0
    // reads it before its rebuild, as zeros (a stream no coder writes; the result is the codec's
    // choice, the same every time).
    Stream selfSource;
    selfSource.head({0x13, 0x13, 3, 3}, {0, 0, 0, 0}, {0x0100, 0x1111, 0x9ABC, 0xDEF0});
    // Only the seventh residual of channel 0 (width 4) is not zero: type 1 stores it at (0,0), type 0
    // at (3,1). Then only the first: (1,0), which type 1 also predicts (0,0) from.
    auto oneResidual = [](uint32_t type, unsigned at, Stream& s) {
        s.head({type, 3, 3, 3}, {3, 0, 0, 0}, {0x4000, 1, 2, 3});
        for (unsigned k = 1; k < 32; ++k) s.put(k == at ? 5 : 0, 4);
    };
    Stream seventh1, seventh0, first1;
    oneResidual(1, 7, seventh1);
    oneResidual(0, 7, seventh0);
    oneResidual(1, 1, first1);
    // A reduction of 2 on a residual width of 1 wraps quadrant 0's width.
    Stream wrapped;
    wrapped.head({4, 3, 3, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}).put(2, 2).put(0, 6);
    for (unsigned k = 8; k < 32; ++k) wrapped.put(0, 1);

    auto fill = [](Quad q) { return [q](Position) { return q; }; };
    auto at = [](Position where, Quad there, Quad elsewhere) { return [=](Position p) { return p == where ? there : elsewhere; }; };
    struct Case {
        const char* name;
        uint8_t meta;
        const Bytes& payload;
        size_t result;
        std::function<Quad(Position)> expected;
    };
    const Case cases[] = {
        {"four constant channels", 12, constant, 13, fill({0x1234, 0x5678, 0x9ABC, 0xDEF0})},
        {"first-sample ramp", 20, ramp, 21, [](Position p) { return Quad{static_cast<uint16_t>(p.x == 0 && p.y == 0 ? 100 : 101), 200, 300, 400}; }},
        {"neighbour, reductions and bias", 22, neighbour, 23, [](Position p) { return Quad{kNeighbourRows[p.y][p.x], 7, 8, 9}; }},
        {"plane", 18, plane, 19, [](Position p) { return Quad{static_cast<uint16_t>(500 + 3 * p.x - 5 * p.y), 7, 8, 9}; }},
        {"decorrelated constant", decorrelated.meta(), decorrelated.bytes, 13, fill({0x5778, 0x5678, 0x9ABC, 0xDEF0})},
        {"channel 1 against itself", selfSource.meta(), selfSource.bytes, 13, fill({0x0100, 0x2222, 0x9ABC, 0xDEF0})},
        {"seventh residual, type 1", seventh1.meta(), seventh1.bytes, 28, at({0, 0}, {0x4005, 1, 2, 3}, {0x4000, 1, 2, 3})},
        {"seventh residual, type 0", seventh0.meta(), seventh0.bytes, 28, at({3, 1}, {0x4005, 1, 2, 3}, {0x4000, 1, 2, 3})},
        {"first residual, type 1", first1.meta(), first1.bytes, 28,
         [](Position p) { return Quad{static_cast<uint16_t>(p.y == 0 && p.x <= 1 ? 0x4005 : 0x4000), 1, 2, 3}; }},
        // Malformed: the error colour, and (so that later subblocks stay in place) the stated length.
        {"the head stated one byte longer", 13, constant, 14, fill(kErrorColor)},
        {"a code below any stream", 11, constant, 0, fill(kErrorColor)},
        {"a code of a head too short", 6, constant, 0, fill(kErrorColor)},
        {"a reduction wider than the width", wrapped.meta(), wrapped.bytes, wrapped.length(), fill(kErrorColor)},
    };
    EXPECT_EQ(seventh1.length(), 28u);
    for (const Case& c : cases)
        for (const CodecInstance& in : allInstances()) {
            SCOPED_TRACE(std::string(c.name) + " " + in.name());
            // From an odd address, padding bits of any value after the stream.
            Bytes buffer(300, 0xA5);
            std::copy(c.payload.begin(), c.payload.end(), buffer.begin() + 1);
            Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, buffer.data() + 1, c.meta, kTarnComponentSInt, 299), c.result);
            expectSubblock(in, out, c.expected);
        }
}

// Streams that end exactly at the lossless budget of footprints 3, 2 and 1 (1024, 1280 and 1536
// bits) decode there; at a smaller budget their code names no form.
TEST(RGBA16Vectors, PredictedStreamsAtTheBudget)
{
    struct Channel {
        unsigned width;
        std::array<unsigned, 4> reduction;
    };
    // Type-0 channels (every stored value 1) and, where a channel is absent, type 3.
    auto stream = [](const std::array<Channel, 4>& ch, Stream& s) {
        std::array<uint32_t, 4> header{}, field{};
        for (unsigned c = 0; c < 4; ++c) {
            const bool reduced = ch[c].reduction != std::array<unsigned, 4>{};
            header[c] = ch[c].width == 0 ? 3 : reduced ? 4 : 0;
            field[c] = ch[c].width == 0 ? 0 : ch[c].width - 1;
        }
        s.head(header, field, {0x1000, 0x2000, 0x3000, 0x4000});
        for (unsigned c = 0; c < 4; ++c)
            if (header[c] == 4)
                for (unsigned r : ch[c].reduction) s.put(r, 2);
        for (unsigned k = 1; k < 32; ++k)
            for (unsigned c = 0; c < 4; ++c)
                if (ch[c].width) s.put(1, ch[c].width - ch[c].reduction[k / 8]);
    };
    struct Case {
        const char* name;
        std::array<Channel, 4> channels;
        unsigned bits, fp;
    };
    const Case cases[] = {
        // 100 + 496 + (8 + 7 * 12 + 8 * 42) bits.
        {"1024 bits", {{{16, {}}, {0, {}}, {14, {2, 0, 0, 0}}, {0, {}}}}, 1024, 3},
        // 100 + 496 + 496 + (8 + 7 * 4 + 8 * 19) bits.
        {"1280 bits", {{{16, {}}, {0, {}}, {16, {}}, {7, {3, 2, 0, 0}}}}, 1280, 2},
        // 100 + 496 + 496 + (8 + 7 * 12 + 8 * 44) bits.
        {"1536 bits", {{{16, {}}, {0, {}}, {16, {}}, {15, {3, 1, 0, 0}}}}, 1536, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        stream(c.channels, s);
        ASSERT_EQ(s.bits(), c.bits);
        for (const CodecInstance& in : allInstances()) {
            const size_t budgetBits = in.fp == 0 ? 2040 : 8 * in.budget;
            Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
            const size_t result = in.decompressSubblock(out.data(), in.subblockRowBytes, s.bytes.data(), s.meta(), kTarnComponentUNorm, 256);
            if (c.bits <= budgetBits) {
                EXPECT_EQ(result, c.bits / 8) << in.name();
                expectSubblock(in, out, [&](Position p) {
                    const bool root = p.x == 0 && p.y == 0;
                    Quad q{0x1000, 0x2000, 0x3000, 0x4000};
                    for (unsigned ch = 0; ch < 4; ++ch)
                        if (c.channels[ch].width && !root) ++q[ch];
                    return q;
                });
            } else {
                EXPECT_EQ(result, 0u) << in.name();
                expectSubblock(in, out, [](Position) { return kErrorColor; });
            }
        }
        EXPECT_EQ(8 * instance(1, 1, c.fp).budget, c.bits) << "the stream fills footprint " << c.fp << "'s budget";
    }
}

// --- The other forms and the places of the samples ------------------------------------------------

TEST(RGBA16Vectors, DecodeFormsAndPlaces)
{
    // Raw: sample index i is payload bytes 8i to 8i + 7; destination row r then holds these sample
    // indices, place by place.
    Bytes raw(256);
    for (unsigned i = 0; i < 256; ++i) raw[i] = static_cast<uint8_t>(i / 8);
    const std::vector<std::vector<unsigned>> rawRows[4] = {
        {{0, 1, 4, 5, 16, 17, 20, 21}, {2, 3, 6, 7, 18, 19, 22, 23}, {8, 9, 12, 13, 24, 25, 28, 29}, {10, 11, 14, 15, 26, 27, 30, 31}},
        {{0, 1, 2, 3, 8, 9, 10, 11}, {4, 5, 6, 7, 12, 13, 14, 15}, {16, 17, 18, 19, 24, 25, 26, 27}, {20, 21, 22, 23, 28, 29, 30, 31}},
        {{0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}, {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
    };
    auto rowsOf = [&](unsigned n) -> const std::vector<std::vector<unsigned>>& { return rawRows[n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3]; };
    const Bytes constant = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const CodecInstance& in : allInstances()) {
        SCOPED_TRACE(in.name());
        const size_t rowBytes = in.subblockRowBytes, pitch = rowBytes + 16;
        auto decode = [&](const Bytes& payload, uint8_t meta, Bytes& out) {
            out.assign(pitch * in.subblockHeight, 0xEE);
            Bytes padded = payload;
            padded.resize(256);
            return in.decompressSubblock(out.data(), pitch, padded.data(), meta, kTarnComponentUNorm, 256);
        };
        Bytes out;
        // Cleared: zeros, no payload; the bytes between the rows stay.
        EXPECT_EQ(decode(raw, 0, out), 0u);
        for (unsigned y = 0; y < in.subblockHeight; ++y) {
            EXPECT_EQ(hex(out.data() + y * pitch, rowBytes), hex(Bytes(rowBytes).data(), rowBytes));
            EXPECT_EQ(out[y * pitch + rowBytes], 0xEE);
        }
        // Constant: the 8 payload bytes in every place.
        EXPECT_EQ(decode(constant, 7, out), 8u);
        for (unsigned y = 0; y < in.subblockHeight; ++y)
            for (unsigned p = 0; p < rowBytes / 8; ++p) ASSERT_EQ(hex(out.data() + y * pitch + 8 * p, 8), "01 02 03 04 05 06 07 08");
        // Raw, at the lossless footprint only: a lossy footprint reads 255 as four fallback DQuads.
        if (in.fp == 0) {
            EXPECT_EQ(decode(raw, 255, out), 256u);
            const auto& rows = rowsOf(in.n);
            ASSERT_EQ(rows.size(), in.subblockHeight);
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned p = 0; p < rows[y].size(); ++p) ASSERT_EQ(out[y * pitch + 8 * p], rows[y][p]) << "row " << y << " place " << p;
        } else {
            EXPECT_EQ(decode(raw, 255, out), in.budget);
        }
        // Codes of no form: the error colour, all N samples of every pixel.
        for (uint8_t meta : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11}) {
            EXPECT_EQ(decode(raw, meta, out), 0u) << int(meta);
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned p = 0; p < rowBytes / 8; ++p) ASSERT_EQ(hex(out.data() + y * pitch + 8 * p, 8), "FF FF 00 00 FF FF FF FF") << int(meta);
        }
    }
}

// The four DQuads of a lossy subblock in their places: DQuad k's fallback fields hold 0x10 k + e in
// the top byte of sample e's channel 0, at offsets 0, P, 2P and 3P of the payload.
TEST(RGBA16Vectors, LossySubblockPlaces)
{
    // (row, place) of sample e of DQuad k, by sample count.
    auto placeOf = [](unsigned n, unsigned k, unsigned e) -> std::pair<unsigned, unsigned> {
        switch (n) {
        case 1: return {(k & 1) * 2 + ((e >> 1) & 1), (k >> 1) * 4 + (e & 1) + ((e >> 2) & 1) * 2};
        case 2: return {(k >> 1) * 2 + (e >> 2), (k & 1) * 4 + (e & 3)};
        case 4: return {k & 1, (k >> 1) * 8 + e};
        default: return {k >> 1, (k & 1) * 8 + e};
        }
    };
    for (const CodecInstance& in : allInstances()) {
        if (in.fp == 0) continue;
        SCOPED_TRACE(in.name());
        const unsigned P = in.budget / 4, K = 16 - RGBA16::lossyFallBackInfo[in.fp][0];
        Bytes payload(in.budget, 0);
        for (unsigned k = 0; k < 4; ++k) {
            BitWriter w(payload.data() + k * P, 8 * P);
            for (unsigned e = 0; e < 8; ++e)
                for (unsigned c = 0; c < 4; ++c) w.put(c == 0 ? (0x10 * k + e) << (K - 8) : 0, K);
        }
        Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), 0xFF, kTarnComponentFloat, in.budget), in.budget);
        for (unsigned k = 0; k < 4; ++k)
            for (unsigned e = 0; e < 8; ++e) {
                const auto [row, place] = placeOf(in.n, k, e);
                EXPECT_EQ(out[row * in.subblockRowBytes + 8 * place + 1], 0x10 * k + e) << "DQuad " << k << " sample " << e;
            }
        // 0xF5: DQuads 0 and 2 in the fallback form, 1 and 3 in the DQuad form, each as it decodes alone.
        std::mt19937 rng(in.fp);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), 0xF5, kTarnComponentSNorm, in.budget), in.budget);
        for (unsigned k = 0; k < 4; ++k) {
            DQuad4 alone;
            decodeDQuadOf<kPixelFormatRGBA16>(in.fp, payload.data() + k * P, (k & 1) == 0, kTarnComponentSNorm, alone);
            for (unsigned e = 0; e < 8; ++e) {
                const auto [row, place] = placeOf(in.n, k, e);
                for (unsigned c = 0; c < 4; ++c)
                    EXPECT_EQ(static_cast<uint32_t>(out[row * in.subblockRowBytes + 8 * place + 2 * c] | out[row * in.subblockRowBytes + 8 * place + 2 * c + 1] << 8), alone[e][c])
                        << "DQuad " << k << " sample " << e << " channel " << c;
            }
        }
    }
}

// --- DQuad layouts ------------------------------------------------------------------------------------

template <unsigned FP>
typename RGBA16::DQuadLayout layoutAt(const uint8_t (&modes)[4])
{
    return RGBA16::DQuadCoder<FP>::dquadLayout(modes);
}
typename RGBA16::DQuadLayout layoutOf(unsigned fp, const uint8_t (&modes)[4])
{
    return fp == 1 ? layoutAt<1>(modes) : fp == 2 ? layoutAt<2>(modes) : layoutAt<3>(modes);
}

TEST(RGBA16Vectors, DQuadLayouts)
{
    struct Case {
        unsigned fp;
        uint8_t modes[4];
        int shared[4];  // INT32_MIN: not pinned
        unsigned b[4], q[4], head, skipped, group;
    };
    constexpr int X = INT32_MIN;
    const Case cases[] = {
        // Four flat channels: channel 0 gives its 5 units to the others and keeps no codes.
        {3, {0, 0, 0, 0}, {0, 7, 6, 7}, {16, 16, 16, 16}, {0, 3, 2, 3}, 89, 6, 23},
        {1, {13, 13, 13, 13}, {X, X, X, X}, {12, 12, 12, 12}, {11, 11, 11, 11}, 76, 0, 44},
        {2, {13, 13, 13, 13}, {X, X, X, X}, {10, 10, 10, 10}, {9, 9, 9, 9}, 68, 0, 36},
        {3, {13, 13, 13, 13}, {X, X, X, X}, {8, 8, 8, 8}, {7, 7, 7, 7}, 60, 0, 28},
        {3, {5, 5, 5, 5}, {X, X, X, X}, {15, 15, 15, 15}, {6, 6, 6, 6}, 88, 0, 24},
        {3, {9, 9, 9, 9}, {0, 0, 0, 0}, {15, 15, 15, 15}, {6, 6, 6, 6}, 88, 0, 24},
        {3, {3, 2, 11, 9}, {0, 0, 3, 0}, {16, 16, 16, 15}, {3, 2, 11, 6}, 91, 4, 23},
        {3, {15, 0, 0, 0}, {4, 0, 0, 5}, {16, 16, 16, 16}, {16, 0, 0, 1}, 86, 2, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("footprint " + std::to_string(c.fp) + " modes " + hex(c.modes, 4));
        const DQuadFmtId ids[4] = {kDQuadFmt16Bit, kDQuadFmt16Bit, kDQuadFmt16Bit, kDQuadFmt16Bit};
        const uint32_t modes[4] = {c.modes[0], c.modes[1], c.modes[2], c.modes[3]};
        int32_t spare[4], shared[4];
        deriveLossyDQuadBitSharing(ids, modes, spare, shared);
        const auto layout = layoutOf(c.fp, c.modes);
        for (unsigned ch = 0; ch < 4; ++ch) {
            if (c.shared[ch] != X) { EXPECT_EQ(shared[ch], c.shared[ch]) << "channel " << ch; }
            EXPECT_EQ(layout.channel[ch].baseBits, c.b[ch]) << "channel " << ch;
            EXPECT_EQ(layout.channel[ch].codeBits, c.q[ch]) << "channel " << ch;
        }
        EXPECT_EQ(layout.headBits, c.head);
        EXPECT_EQ(layout.padding, c.skipped);
        EXPECT_EQ(layout.groupBits, c.group);
        EXPECT_TRUE(layout.fits);
    }
    // Over every set of four modes: the ranges of widths, heads and groups, and every layout fills its
    // DQuad exactly with room for its codes.
    struct Range {
        unsigned lo = 1000, hi = 0;
        void add(unsigned v)
        {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    };
    const unsigned expected[4][8] = {{}, {12, 16, 4, 16, 76, 92, 41, 44}, {10, 16, 2, 16, 68, 92, 32, 36}, {8, 16, 0, 16, 60, 92, 23, 28}};
    for (unsigned fp = 1; fp <= 3; ++fp) {
        Range b, q, head, group;
        const unsigned bits = 8 * instance(1, 1, fp).budget / 4;
        for (unsigned m = 0; m < 0x10000; ++m) {
            const uint8_t modes[4] = {static_cast<uint8_t>(m & 15), static_cast<uint8_t>(m >> 4 & 15), static_cast<uint8_t>(m >> 8 & 15), static_cast<uint8_t>(m >> 12)};
            const auto layout = layoutOf(fp, modes);
            ASSERT_TRUE(layout.fits) << fp << " " << m;
            ASSERT_EQ(layout.headBits + layout.padding + 7 * layout.groupBits, bits) << fp << " " << m;
            for (unsigned c = 0; c < 4; ++c) {
                b.add(layout.channel[c].baseBits);
                q.add(layout.channel[c].codeBits);
            }
            head.add(layout.headBits);
            group.add(layout.groupBits);
        }
        const unsigned got[8] = {b.lo, b.hi, q.lo, q.hi, head.lo, head.hi, group.lo, group.hi};
        for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[fp][i]) << "footprint " << fp << " range " << i;
    }
}

// --- DQuads in and out --------------------------------------------------------------------------------

Quads8 decodeDQuad(unsigned fp, const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct)
{
    unsigned wide = 0;
    const Quads8 out = decodedDQuad16<kPixelFormatRGBA16>(fp, in, fallback, ct, &wide);
    EXPECT_EQ(wide, 0u) << "every value is one of 16 bits";
    return out;
}

// Eight samples given channel by channel.
Quads8 byChannel(std::array<std::array<uint16_t, 8>, 4> ch)
{
    Quads8 out{};
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) out[j][c] = ch[c][j];
    return out;
}

TEST(RGBA16Vectors, DecodeDQuads)
{
    const auto u = kTarnComponentUNorm, si = kTarnComponentSInt, sn = kTarnComponentSNorm, f = kTarnComponentFloat;
    // Footprint 1, four modes 13: B 12, Q 11, step 8, half 4, anchor offset 4 (0 on base 0).
    const Bytes wide = handDQuad<4>({384, {13, 13, 13, 13}, {12, 12, 12, 12}, {11, 11, 11, 11}, {0x7000, 0xF000, 0xC000, 0x0000}, {0, 7, 0, 3},
                                  {{384, 447, 448, 511, 0, 1, 2047}, {384, 447, 448, 511, 2047, 0, 1}, {2047, 2046, 0, 0, 0, 0, 0}, {0, 1, 5, 0, 0, 0, 0}}});
    const std::array<uint16_t, 8> wide0 = {0x7004, 0x7C04, 0x7DFC, 0x7E04, 0x7FFC, 0x7004, 0x700C, 0xAFFC};
    const std::array<uint16_t, 8> wide1 = {0xFC04, 0xFDFC, 0xFE04, 0xFFFC, 0xFFFF, 0xF004, 0xF00C, 0xF004};
    const std::array<uint16_t, 8> wide2 = {0xC004, 0xFFFF, 0xFFF4, 0xC004, 0xC004, 0xC004, 0xC004, 0xC004};
    const std::array<uint16_t, 8> wide3 = {0, 12, 44, 0, 0, 0, 0, 0};
    auto flipped = [](std::array<uint16_t, 8> v) {
        for (uint16_t& x : v) x ^= 0x8000;
        return v;
    };
    // Footprint 3, four modes 13: B 8, Q 7, step 128, half 64, anchor offset 64.
    const Bytes coarse = handDQuad<4>({256, {13, 13, 13, 13}, {8, 8, 8, 8}, {7, 7, 7, 7}, {0x8000, 0x7F00, 0x0000, 0xFF00}, {0, 0, 0, 0},
                                    {{0, 1, 127}, {1, 2, 3}, {0, 1}, {127}}});
    // Footprint 3, four modes 0: channel 0 keeps no codes (a constant channel of step 2); channels
    // 1-3 have B 16 and Q 3, 2, 3 and step 1.
    auto flat = [](uint16_t base0) {
        return handDQuad<4>({256, {0, 0, 0, 0}, {16, 16, 16, 16}, {0, 3, 2, 3}, {base0, 0x1234, 0x5678, 0xFFFF}, {0, 0, 2, 0}, {{}, {1}, {3}, {7}}});
    };
    const std::array<uint16_t, 8> flat1 = {0x1234, 0x1235, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234};
    const std::array<uint16_t, 8> flat2 = {0x567B, 0x5678, 0x5678, 0x5678, 0x5678, 0x5678, 0x5678, 0x5678};
    const std::array<uint16_t, 8> flat3 = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    auto constant = [](uint16_t v) { return std::array<uint16_t, 8>{v, v, v, v, v, v, v, v}; };
    // Fallback fields: sample 0 channels 0-3, then sample 1 channel 0; every other field 0.
    auto fallback = [](unsigned bits, unsigned k, std::array<uint32_t, 5> fields) {
        Bytes out(bits / 8);
        BitWriter w(out.data(), bits);
        for (uint32_t v : fields) w.put(v, k);
        return out;
    };
    const Bytes fallback3 = fallback(256, 8, {0x00, 0xFF, 0x80, 0x81, 0x17});
    const Bytes fallback1 = fallback(384, 12, {0xFFF, 0x801, 0x001, 0x002, 0x000});
    const Bytes fallback2 = fallback(320, 10, {0x001, 0x3FF, 0x200, 0x000, 0x000});
    auto firstTwo = [](Quad s0, uint16_t s1, uint16_t rest) {
        Quads8 out{};
        for (auto& q : out) q = {rest, rest, rest, rest};
        out[0] = s0;
        out[1][0] = s1;
        return out;
    };
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        bool fallback;
        Bytes in;
        Quads8 out;
    };
    const Case cases[] = {
        // A top code saturates when the base plus the span reaches 0x10000 (channels 1 and 2), not
        // otherwise (channel 0); base 0 gives 0 on the anchor and on code 0 (channel 3).
        {"wide codes", 1, u, false, wide, byChannel({wide0, wide1, wide2, wide3})},
        // Half floats: reconstructions on the infinity and not-a-number patterns step back.
        {"wide codes, half floats", 1, f, false, wide,
         byChannel({{{0x7004, 0x7BFF, 0x7BFF, 0x8000, 0x8000, 0x7004, 0x700C, 0xAFFC}, {0xFBFF, 0xFBFF, 0xFE04, 0xFFFC, 0xFFFF, 0xF004, 0xF00C, 0xF004}, wide2, wide3}})},
        {"wide codes, signed", 1, si, false, wide, byChannel({flipped(wide0), flipped(wide1), flipped(wide2), flipped(wide3)})},
        // Signed zero: base 0x8000 on the anchor and code 0; the code whose bucket holds 0x8000 on
        // base 0x7F00 (code 2); none on base 0.
        {"coarse codes", 3, u, false, coarse,
         byChannel({{{0x8040, 0x8040, 0x80C0, 0xBFC0, 0x8040, 0x8040, 0x8040, 0x8040}, {0x7F40, 0x7FC0, 0x8040, 0x80C0, 0x7F40, 0x7F40, 0x7F40, 0x7F40},
                     {0, 0, 0xC0, 0, 0, 0, 0, 0}, {0xFF40, 0xFFFF, 0xFF40, 0xFF40, 0xFF40, 0xFF40, 0xFF40, 0xFF40}}})},
        {"coarse codes, signed", 3, si, false, coarse,
         byChannel({{{0, 0, 0x00C0, 0x3FC0, 0, 0, 0, 0}, {0xFF40, 0xFFC0, 0, 0x00C0, 0xFF40, 0xFF40, 0xFF40, 0xFF40},
                     {0x8000, 0x8000, 0x80C0, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}, {0x7F40, 0x7FFF, 0x7F40, 0x7F40, 0x7F40, 0x7F40, 0x7F40, 0x7F40}}})},
        // A constant channel of step 2 holds signed zero from base 0x7FFF, not from 0x7FFE or 0x8001.
        {"constant channel 0x7FFF", 3, u, false, flat(0x7FFF), byChannel({constant(0x7FFF), flat1, flat2, flat3})},
        {"constant channel 0x7FFF, signed", 3, si, false, flat(0x7FFF), byChannel({constant(0), flipped(flat1), flipped(flat2), flipped(flat3)})},
        {"constant channel 0x7FFE, signed", 3, sn, false, flat(0x7FFE), byChannel({constant(0xFFFE), flipped(flat1), flipped(flat2), flipped(flat3)})},
        {"constant channel 0x8001, signed", 3, si, false, flat(0x8001), byChannel({constant(0x0001), flipped(flat1), flipped(flat2), flipped(flat3)})},
        {"constant channel 0x7E00, half float", 3, f, false, flat(0x7E00), byChannel({constant(0x8000), flat1, flat2, flat3})},
        {"constant channel 0x7C00, half float", 3, f, false, flat(0x7C00), byChannel({constant(0x7BFF), flat1, flat2, flat3})},
        // The fallback form fills the dropped bits with half their range, one less for odd fields,
        // except for 0, all ones, signed zero and half floats.
        {"fallback at footprint 3", 3, u, true, fallback3, firstTwo({0x0000, 0xFFFF, 0x8080, 0x817F}, 0x177F, 0)},
        {"fallback at footprint 3, signed", 3, si, true, fallback3, firstTwo({0x8000, 0x7FFF, 0x0000, 0x017F}, 0x977F, 0x8000)},
        {"fallback at footprint 3, half float", 3, f, true, fallback3, firstTwo({0x0000, 0xFF00, 0x8000, 0x8100}, 0x1700, 0)},
        {"fallback at footprint 1", 1, u, true, fallback1, firstTwo({0xFFFF, 0x8017, 0x0017, 0x0028}, 0, 0)},
        {"fallback at footprint 1, half float", 1, f, true, fallback1, firstTwo({0xFFF0, 0x8010, 0x0010, 0x0020}, 0, 0)},
        {"fallback at footprint 2", 2, u, true, fallback2, firstTwo({0x005F, 0xFFFF, 0x8020, 0}, 0, 0)},
        {"fallback at footprint 2, signed", 2, sn, true, fallback2, firstTwo({0x805F, 0x7FFF, 0x0000, 0x8000}, 0x8000, 0x8000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.in.size(), 8 * instance(1, 1, c.fp).budget / 32);
        EXPECT_EQ(decodeDQuad(c.fp, c.in.data(), c.fallback, c.ct), c.out);
        // From an odd address, with other bytes around it.
        Bytes shifted(c.in.size() + 9, 0x5A);
        std::copy(c.in.begin(), c.in.end(), shifted.begin() + 1);
        EXPECT_EQ(decodeDQuad(c.fp, shifted.data() + 1, c.fallback, c.ct), c.out);
    }
}

TEST(RGBA16Vectors, CompressDQuads)
{
    const auto u = kTarnComponentUNorm, si = kTarnComponentSInt, sn = kTarnComponentSNorm, f = kTarnComponentFloat;
    auto same = [](std::array<uint16_t, 8> v) { return byChannel({v, v, v, v}); };
    // Every channel spans 0 to 0xFFFF: the top byte (12 bits at footprint 1) of sample j channel c is
    // 0x20 j + c, sample 1 being all ones.
    Quads8 full{};
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) full[j][c] = static_cast<uint16_t>(j == 1 ? 0xFFFF : j * 0x2000 + c * 0x100 + 0x11);
    Quads8 single{};
    for (unsigned j = 0; j < 8; ++j) single[j] = {static_cast<uint16_t>(0x1111 * j + 0x1234), static_cast<uint16_t>(0x5678 - j), 0x9ABC, static_cast<uint16_t>(0xDEF0 + 7 * j)};
    // Mode 9 in every channel (spans of 600): residuals 600, 48, 32, 49 and 16 on base 0x1000 (codes
    // 37, 2, 2, 3, 0); a value 0xFFFF 601 above its base takes the top code; on base 0 a residual of
    // one step keeps code 1.
    const Quads8 mode9 = byChannel({{{0x1000, 0x1258, 0x1030, 0x1020, 0x1031, 0x1010, 0x1000, 0x1000},
                                     {0x1000, 0x1258, 0x1030, 0x1020, 0x1031, 0x1010, 0x1000, 0x1000},
                                     {0xFDA7, 0xFFFF, 0xFDA7, 0xFDA7, 0xFDA7, 0xFDA7, 0xFDA7, 0xFDA7},
                                     {0x0000, 0x0258, 0x0010, 0x0020, 0x0030, 0x0031, 0x0000, 0x0000}}});
    // Spans of 1: channel 0 keeps no codes; sample 3 is one above the rest in every channel.
    Quads8 span1{};
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) span1[j][c] = static_cast<uint16_t>(0x1000 * c + 5 + (j == 3));
    // Signed: signed zero (mapped 0x8000) one step above the base 0x7FF0 keeps code 1 and decodes to
    // exactly 0.
    const Quads8 signedZero = same({0xFFF0, 0x0000, 0x0248, 0xFFF0, 0xFFF0, 0xFFF0, 0xFFF0, 0xFFF0});
    auto withAt = [](Quads8 q, unsigned j, unsigned c, uint16_t v) {
        q[j][c] = v;
        return q;
    };
    const Quads8 halves = same({0x3C00, 0x3C10, 0x3C20, 0x3C30, 0x3C40, 0x3C50, 0x3C60, 0x3C70});
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        Quads8 values;
        uint8_t w, h;
        bool fallback;
        const char* bytes;  // nullptr: not pinned
        Quads8 out;         // all zero: not pinned
    };
    const Case cases[] = {
        // One valid sample: modes 0, the values as bases, anchors 0 and codes 0.
        {"a single valid sample", 3, u, single, 1, 1, false,
         "00 00 34 12 78 56 BC 9A F0 DE 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", {}},
        {"full spans at footprint 3", 3, u, full, 4, 2, true,
         "00 01 02 03 FF FF FF FF 40 41 42 43 60 61 62 63 80 81 82 83 A0 A1 A2 A3 C0 C1 C2 C3 E0 E1 E2 E3", {}},
        {"full spans at footprint 1", 1, u, full, 4, 2, true,
         "01 10 01 21 10 03 FF FF FF FF FF FF 01 14 41 21 14 43 01 16 61 21 16 63 01 18 81 21 18 83 01 1A A1 21 1A A3 01 1C C1 21 1C C3 01 1E E1 21 1E E3", {}},
        {"mode 9", 3, u, mode9, 4, 2, false,
         "99 99 00 08 00 C4 B4 1F 00 00 00 65 F9 97 82 00 04 82 00 08 C3 00 08 00 00 0C 00 00 00 00 00 00",
         byChannel({{{0x1001, 0x1258, 0x1028, 0x1028, 0x1038, 0x1008, 0x1008, 0x1008},
                     {0x1001, 0x1258, 0x1028, 0x1028, 0x1038, 0x1008, 0x1008, 0x1008},
                     {0xFDA7, 0xFFFF, 0xFDAE, 0xFDAE, 0xFDAE, 0xFDAE, 0xFDAE, 0xFDAE},
                     {0x0000, 0x0258, 0x0018, 0x0028, 0x0028, 0x0038, 0x0000, 0x0000}}})},
        {"spans of 1", 3, u, span1, 4, 2, false,
         "00 00 05 00 05 10 05 20 05 30 00 00 00 00 00 00 00 20 05 00 00 00 00 00 00 00 00 00 00 00 00 00",
         byChannel({{{5, 5, 5, 5, 5, 5, 5, 5}, {0x1005, 0x1005, 0x1005, 0x1006, 0x1005, 0x1005, 0x1005, 0x1005},
                     {0x2005, 0x2005, 0x2005, 0x2006, 0x2005, 0x2005, 0x2005, 0x2005}, {0x3005, 0x3005, 0x3005, 0x3006, 0x3005, 0x3005, 0x3005, 0x3005}}})},
        {"signed zero one step up", 3, si, signedZero, 4, 2, false,
         "99 99 F8 3F FC 1F FE 0F FF 07 00 41 10 04 65 59 96 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         same({0xFFF1, 0x0000, 0x0248, 0xFFF8, 0xFFF8, 0xFFF8, 0xFFF8, 0xFFF8})},
        // Half floats: infinity, not-a-number or negative zero in a valid sample of any channel sends
        // the DQuad to the fallback form; in an invalid sample, or for another type, it does not.
        {"half floats", 3, f, halves, 4, 2, false, nullptr, {}},
        {"half-float infinity", 3, f, withAt(halves, 5, 2, 0x7C00), 4, 2, true, nullptr, {}},
        {"half-float not-a-number", 3, f, withAt(halves, 2, 3, 0x7E00), 4, 2, true, nullptr, {}},
        {"half-float negative zero", 3, f, withAt(halves, 7, 0, 0x8000), 4, 2, true, nullptr, {}},
        {"half-float infinity outside", 3, f, withAt(halves, 5, 2, 0x7C00), 2, 2, false, nullptr, {}},
        {"the same pattern unsigned", 3, u, withAt(halves, 2, 3, 0x7E00), 4, 2, false, nullptr, {}},
        {"empty", 2, u, full, 0, 2, true, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned bytes = instance(1, 1, c.fp).budget / 4;
        DQuad4 values;
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 4; ++ch) values[j][ch] = c.values[j][ch];
        // At an odd address, with guard bytes on both sides.
        Bytes out(bytes + 8, 0xEE);
        bool fallback = false;
        auto run = [&]<unsigned FP>() {
            using C = Compressor<kPixelFormatRGBA16, 1, 0, 1, FP>;
            fallback = C::compressLossyCompressedSubblockDQuad(out.data() + 3, values, c.ct, c.w, c.h);
        };
        c.fp == 1 ? run.template operator()<1>() : c.fp == 2 ? run.template operator()<2>() : run.template operator()<3>();
        EXPECT_EQ(fallback, c.fallback);
        EXPECT_EQ(hex(out.data(), 3), "EE EE EE");
        EXPECT_EQ(hex(out.data() + 3 + bytes, 5), "EE EE EE EE EE") << "the coder writes its DQuad alone";
        const Bytes dquad(out.begin() + 3, out.begin() + 3 + bytes);
        if (c.bytes) { EXPECT_EQ(hex(dquad), c.bytes); }
        if (c.w == 0) { EXPECT_EQ(dquad, Bytes(bytes)); }
        const Quads8 back = decodeDQuad(c.fp, dquad.data(), fallback, c.ct);
        if (c.out != Quads8{}) { EXPECT_EQ(back, c.out); }
    }
    // 0x8000 and 0x8001 code alike for signed normalized values.
    DQuad4 a = {{0x8000, 5, 1, 2}, {0x8001, 6, 1, 2}, {0x1234, 7, 1, 2}, {0x8000, 8, 1, 2}, {0x8001, 9, 1, 2}, {0x8000, 10, 1, 2}, {0x8001, 11, 1, 2}, {0x9000, 12, 1, 2}};
    DQuad4 b;
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) b[j][c] = c == 0 && (a[j][0] & 0xFFFE) == 0x8000 ? a[j][0] ^ 1 : a[j][c];
    Bytes outA(32), outB(32);
    Compressor<kPixelFormatRGBA16, 1, 0, 0, 3>::compressLossyCompressedSubblockDQuad(outA.data(), a, sn, 4, 2);
    Compressor<kPixelFormatRGBA16, 1, 0, 0, 3>::compressLossyCompressedSubblockDQuad(outB.data(), b, sn, 4, 2);
    EXPECT_EQ(hex(outA), hex(outB));
}

// --- Subblocks ----------------------------------------------------------------------------------------

TEST(RGBA16Vectors, CompressSubblock)
{
    auto unrelated = [](unsigned x, unsigned y, unsigned s, unsigned c) { return uint16_t(noise32(x, y, s, c, 99)); };
    auto smooth = [](unsigned x, unsigned y, unsigned s, unsigned c) { return uint16_t(0x1000 * c + 3 * x + 5 * y + s); };
    struct Case {
        const char* name;
        unsigned n, so, fp;
        uint8_t width, height;
        Value16Fn pixels;
        int meta;  // -1: a predicted stream, -2: lossy
        size_t length;
        int header0 = -1, header2 = -1;  // of a predicted stream (-1: not pinned)
    };
    const Case cases[] = {
        {"constant", 1, 0, 0, 8, 4, [](unsigned, unsigned, unsigned, unsigned c) { return uint16_t(0x1234 + 0x1111 * c); }, 7, 8},
        {"constant at footprint 1", 1, 1, 1, 8, 4, [](unsigned, unsigned, unsigned, unsigned c) { return uint16_t(0xFFFF - c); }, 7, 8},
        {"constant at 8 samples and footprint 3", 8, 0, 3, 2, 2, [](unsigned, unsigned, unsigned, unsigned c) { return uint16_t(c); }, 7, 8},
        {"one valid pixel", 1, 0, 0, 1, 1, unrelated, 7, 8},
        {"one valid pixel at footprint 2", 1, 1, 2, 1, 1, unrelated, 7, 8},
        // Two valid pixels of different samples: a whole stream for the grid.
        {"two valid pixels", 1, 0, 0, 2, 1, unrelated, -1, 0},
        // Channels 0 and 2 follow channel 1 at constant offsets: coded against it at width 0.
        {"channels following channel 1", 1, 0, 0, 8, 4,
         [](unsigned x, unsigned y, unsigned s, unsigned c) {
             const uint16_t v1 = uint16_t(noise32(x, y, s, 1, 5) & 0x0FFF);
             return uint16_t(c == 1 ? v1 : c == 3 ? noise32(x, y, s, 3, 5) & 0xFF : v1 + 0x1111 * (c + 1));
         },
         -1, 0, 0x13, 0x13},
        // Channel 2 constant while the others vary: type 3, 25 bits of head.
        {"one constant channel", 2, 0, 0, 4, 4, [](unsigned x, unsigned y, unsigned s, unsigned c) { return uint16_t(c == 2 ? 0x4242 : 100 * x + 7 * y + s + c); }, -1, 0, -1, 3},
        {"unrelated", 1, 0, 0, 8, 4, unrelated, 255, 256},
        {"unrelated at 4 samples", 4, 0, 0, 4, 2, unrelated, 255, 256},
        {"unrelated at footprint 3", 2, 0, 3, 4, 4, unrelated, -2, 128},
        {"unrelated at footprint 1", 1, 1, 1, 8, 4, unrelated, -2, 192},
        {"unrelated at footprint 2", 1, 1, 2, 8, 4, unrelated, -2, 160},
        {"smooth at footprint 3", 1, 0, 3, 8, 4, smooth, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.so, c.fp);
        const Bytes src = subblock16(in, c.pixels);
        // At an odd address: the bytes before the payload stay.
        Bytes buffer(300, 0xEE);
        uint8_t* payload = buffer.data() + 1;
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload, meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        EXPECT_EQ(buffer[0], 0xEE);
        if (c.meta == -1) {
            EXPECT_EQ(meta + 1u, length);
            EXPECT_GE(meta, 12);
            EXPECT_LE(length, in.fp == 0 ? 255u : in.budget);
        } else if (c.meta == -2) {
            EXPECT_GE(meta, 0xF0);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_EQ(meta, c.meta);
            EXPECT_EQ(length, c.length);
        }
        if (c.header0 >= 0) { EXPECT_EQ(payload[0] & 0x1F, c.header0); }
        if (c.header2 >= 0) { EXPECT_EQ((payload[1] >> 2) & 0x1F, c.header2); }
        if (meta == RGBA16::kMetaConstant) {
            EXPECT_EQ(hex(payload, 8), hex(src.data(), 8)) << "the first sample";
            EXPECT_EQ(payload[8], 0xEE) << "the constant form touches nothing else";
        }
        if (meta == RGBA16::kMetaRaw && in.fp == 0)
            for (unsigned i = 0; i < 32; ++i) {
                const unsigned s = i % c.n, m = i / c.n;
                const unsigned x = (m & 1) | ((m >> 1) & 2) | ((m >> 2) & 4), y = ((m >> 1) & 1) | ((m >> 2) & 2);
                ASSERT_EQ(hex(payload + 8 * i, 8), hex(src.data() + y * in.subblockRowBytes + (x * c.n + s) * 8, 8)) << "raw sample " << i;
            }
        // Aligned, the same bytes.
        Bytes aligned(256);
        uint8_t meta2 = 0;
        EXPECT_EQ(in.compressSubblock(aligned.data(), meta2, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm), length);
        EXPECT_EQ(meta2, meta);
        EXPECT_EQ(hex(aligned.data(), length), hex(payload, length));
        Bytes out(src.size(), 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload, meta, kTarnComponentUNorm, length), length);
        if (meta < 0xF0 || in.fp == 0) {
            for (unsigned y = 0; y < c.height; ++y)
                for (unsigned x = 0; x < c.width; ++x)
                    for (unsigned s = 0; s < in.n; ++s)
                        ASSERT_EQ(sampleAt(in, out.data(), in.subblockRowBytes, x, y, s), sampleAt(in, src.data(), in.subblockRowBytes, x, y, s)) << x << "," << y << "," << s;
        }
    }
}

// A lossy subblock four pixels wide: DQuads 2 and 3 are empty, fallback forms of zeros; smooth
// content keeps DQuads 0 and 1 in the DQuad form (metadata 0xFC).
TEST(RGBA16Vectors, LossySubblockFourPixelsWide)
{
    for (const CodecInstance& in : {instance(1, 0, 3), instance(1, 1, 1), instance(1, 1, 2), instance(1, 1, 3)}) {
        SCOPED_TRACE(in.name());
        const Bytes src = subblock16(in, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(x >= 4 ? 0xFFFF : noise32(x, y, 0, c, 3) % 4000 + 0x100 * c); });
        Bytes payload(in.budget, 0xEE);
        uint8_t meta = 0;
        ASSERT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 4, 4, kTarnComponentUNorm), in.budget);
        EXPECT_EQ(meta, 0xFC);
        EXPECT_EQ(hex(payload.data() + in.budget / 2, in.budget / 2), hex(Bytes(in.budget / 2).data(), in.budget / 2));
    }
}

// --- Macroblocks --------------------------------------------------------------------------------------

TEST(RGBA16Vectors, MacroblockClipping)
{
    struct Case {
        unsigned n, so;
        uint8_t width, height;
        SubblockClips clip;
    };
    const Case cases[] = {
        {1, 0, 16, 16, {{{8, 4}, {8, 4}, {8, 4}, {8, 4}, {8, 4}, {8, 4}, {8, 4}, {8, 4}}}},
        {1, 0, 9, 5, {{{8, 4}, {8, 1}, {1, 4}, {1, 1}}}},
        {1, 1, 9, 5, {{{8, 4}, {1, 4}, {8, 1}, {1, 1}}}},
        {2, 0, 5, 3, {{{4, 3}, {1, 3}}}},
        {4, 0, 4, 3, {{{4, 2}, {4, 1}}}},
        {8, 0, 3, 1, {{{2, 1}, {1, 1}}}},
        {8, 0, 0, 4, {}},
        {4, 0, 8, 0, {}},
        {2, 0, 255, 255, {{{4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}}}},
    };
    for (const Case& c : cases)
        for (unsigned fp : {0u, 3u}) {
            const CodecInstance& in = instance(c.n, c.so, fp);
            SCOPED_TRACE(in.name() + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
            const size_t pitch = in.densePitch + 40;
            const Bytes img = image16(in, in.macroblockWidth, in.macroblockHeight, pitch, [](unsigned x, unsigned y, unsigned s, unsigned ch) { return uint16_t(noise32(x, y, s, ch, 2) & 0x3F); });
            expectMacroblockOfSubblocks(in, img, pitch, c.width, c.height, c.clip, [&](unsigned k) {
                const Position p = in.positions()[k];
                return Position{static_cast<uint8_t>(p.x * in.subblockWidth), static_cast<uint8_t>(p.y * in.subblockHeight)};
            });
        }
}

TEST(RGBA16Vectors, RawWriter)
{
    // Pixel (x, y) sample s: all eight bytes 0x10 y + 2 x + s + 1 (distinct and never zero).
    auto pixels = [](unsigned x, unsigned y, unsigned s, unsigned) { return uint16_t((0x10 * y + 2 * x + s + 1) * 0x0101); };
    struct Case {
        const char* name;
        unsigned n, so;
        uint8_t width, height;
        std::vector<uint8_t> meta;
        // (payload offset, pixel x, y, sample) of the copied samples; every other byte of the first
        // subblock zero.
        std::vector<std::array<unsigned, 4>> at;
    };
    const Case cases[] = {
        {"one pixel", 1, 0, 1, 1, {255, 0, 0, 0, 0, 0, 0, 0}, {{0, 0, 0, 0}}},
        {"one pixel in order 1", 1, 1, 1, 1, {255, 0, 0, 0, 0, 0, 0, 0}, {{0, 0, 0, 0}}},
        {"one pixel of eight samples", 8, 0, 1, 1, {255, 0, 0, 0, 0, 0, 0, 0},
         {{0, 0, 0, 0}, {8, 0, 0, 1}, {16, 0, 0, 2}, {24, 0, 0, 3}, {32, 0, 0, 4}, {40, 0, 0, 5}, {48, 0, 0, 6}, {56, 0, 0, 7}}},
        {"two samples", 2, 0, 4, 4, {255, 0, 0, 0, 0, 0, 0, 0},
         {{0, 0, 0, 0}, {8, 0, 0, 1}, {16, 1, 0, 0}, {24, 1, 0, 1}, {32, 0, 1, 0}, {40, 0, 1, 1}, {48, 1, 1, 0}, {56, 1, 1, 1}, {64, 2, 0, 0}, {72, 2, 0, 1}}},
        {"three by two", 1, 0, 3, 2, {255, 0, 0, 0, 0, 0, 0, 0}, {{0, 0, 0, 0}, {8, 1, 0, 0}, {16, 0, 1, 0}, {24, 1, 1, 0}, {32, 2, 0, 0}, {48, 2, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.so, 0, 1);
        const Bytes img = image16(in, in.macroblockWidth, in.macroblockHeight, in.densePitch, pixels);
        Bytes payload(2048, 0xEE);
        uint8_t meta[8];
        EXPECT_EQ(in.compressMacroblock(img.data(), in.densePitch, payload.data(), meta, c.width, c.height, kTarnComponentUNorm), 256u);
        EXPECT_EQ(Bytes(meta, meta + 8), c.meta);
        Bytes expected(256);
        for (const auto& a : c.at) std::copy_n(img.data() + a[2] * in.densePitch + (a[1] * c.n + a[3]) * 8, 8, expected.begin() + a[0]);
        if (c.width == 4 && c.n == 2) {
            // The whole first subblock is valid: every slot holds its pixel.
            EXPECT_EQ(hex(payload.data(), 80), hex(expected.data(), 80));
        } else {
            EXPECT_EQ(hex(payload.data(), 256), hex(expected));
        }
        EXPECT_EQ(payload[256], 0xEE);
    }
    // A whole macroblock: eight raw subblocks, 2048 bytes; at one sample in order 0 bytes 256 to 511
    // hold the subblock at (0, 4), in order 1 the one at (8, 0).
    for (unsigned so : {0u, 1u}) {
        const CodecInstance& in = instance(1, so, 0, 1);
        const Bytes img = image16(in, 16, 16, in.densePitch, pixels);
        Bytes payload(2048);
        uint8_t meta[8];
        EXPECT_EQ(in.compressMacroblock(img.data(), in.densePitch, payload.data(), meta, 16, 16, kTarnComponentUNorm), 2048u);
        EXPECT_EQ(hex(meta, 8), "FF FF FF FF FF FF FF FF");
        const unsigned x0 = so == 0 ? 0 : 8, y0 = so == 0 ? 4 : 0;
        EXPECT_EQ(hex(payload.data() + 256, 8), hex(img.data() + y0 * in.densePitch + x0 * 8, 8));
        EXPECT_EQ(hex(payload.data() + 256 + 8, 8), hex(img.data() + y0 * in.densePitch + (x0 + 1) * 8, 8));
        EXPECT_EQ(hex(payload.data() + 256 + 16, 8), hex(img.data() + (y0 + 1) * in.densePitch + x0 * 8, 8));
    }
}

TEST(RGBA16Vectors, MacroblockDecoding)
{
    // All metadata bytes 0: the whole macroblock zero, no payload read, rows at the caller's pitch.
    for (const CodecInstance& in : allInstances()) {
        const size_t pitch = in.densePitch + 8;
        Bytes out(pitch * in.macroblockHeight, 0xEE);
        const uint8_t meta[8] = {};
        const uint8_t payload[1] = {0x99};
        in.decompressMacroblock(out.data(), pitch, payload, meta, 0, 0, kTarnComponentUNorm);
        for (unsigned y = 0; y < in.macroblockHeight; ++y) {
            ASSERT_EQ(hex(out.data() + y * pitch, in.densePitch), hex(Bytes(in.densePitch).data(), in.densePitch)) << in.name();
            ASSERT_EQ(out[y * pitch + in.densePitch], 0xEE) << in.name();
        }
    }
    // Coded in one order and decoded in the other, the subblocks at (0, 4) and (8, 0) trade places,
    // and so do those at (0, 12) and (8, 8); the rest stay.
    const CodecInstance& native = instance(1, 0, 0);
    const CodecInstance& interchange = instance(1, 1, 0);
    const Bytes img = image16(native, 16, 16, 128, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(0x100 * (x / 8 + 2 * (y / 4)) + c + x % 8); });
    Bytes payload(2048), out(2048);
    uint8_t meta[8];
    native.compressMacroblock(img.data(), 128, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    interchange.decompressMacroblock(out.data(), 128, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    auto block = [](unsigned x, unsigned y) { return std::pair<unsigned, unsigned>{x, y}; };
    const std::pair<std::pair<unsigned, unsigned>, std::pair<unsigned, unsigned>> moves[] = {
        {block(0, 0), block(0, 0)}, {block(0, 4), block(8, 0)}, {block(8, 0), block(0, 4)}, {block(8, 4), block(8, 4)},
        {block(0, 8), block(0, 8)}, {block(0, 12), block(8, 8)}, {block(8, 8), block(0, 12)}, {block(8, 12), block(8, 12)},
    };
    for (const auto& [from, to] : moves)
        for (unsigned y = 0; y < 4; ++y)
            EXPECT_EQ(hex(out.data() + (to.second + y) * 128 + to.first * 8, 64), hex(img.data() + (from.second + y) * 128 + from.first * 8, 64))
                << "block at " << from.first << "," << from.second;
}

} // namespace
} // namespace TarnTest
