// Byte vectors and worked examples of the four-channel 8-bit codec: the subblock coder and decoder at
// every footprint, the DQuads, and the macroblock layer of subblock order 1.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <memory>

#include "compression/brennic_rgba8.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {
namespace {

using RGBA8 = PixelFormatTraits<kPixelFormatRGBA8>;

const CodecInstance& instance(unsigned n, unsigned so, unsigned fp, unsigned flag = 0)
{
    // Pins the pixel format, so a test names just the sample count, the subblock order, the
    // footprint and the flag. The flag stays 0 except where a test wants the instance that stores
    // raw subblocks, which is flag 1.
    return multiChannelInstance<kPixelFormatRGBA8>(n, so, fp, flag);
}

// A four-channel stream: the fixed head of four channel headers, four width fields, four roots.
struct Stream : StreamBuilder<Stream> {
    // The fields are grouped by kind and not by channel: four headers take 20 bits, four width
    // fields 12 and four roots 32, which makes 64 bits or 8 bytes. The lists are written as given,
    // so a caller has to pass four values in each. Returning the stream lets residuals be chained
    // on with put.
    Stream& head(std::initializer_list<uint32_t> headers, std::initializer_list<uint32_t> widthFields, std::initializer_list<uint32_t> roots)
    {
        for (uint32_t h : headers) put(h, 5);
        for (uint32_t f : widthFields) put(f, 3);
        for (uint32_t r : roots) put(r, 8);
        return *this;
    }
};

// The head fields of a predicted payload.
struct Head {
    // Each array is indexed by channel. The values are as stored: a width field holds the width
    // less one, so 0 means 1 bit and 7 means 8 bits.
    uint8_t header[4], widthField[4], root[4];
};
Head readHead(const uint8_t* payload)
{
    // Reads back in the same order and with the same field sizes that Stream::head writes. The two
    // have to change together, or the header checks would look at the wrong bits.
    BitReader r(payload, 64);
    Head h{};
    for (auto& v : h.header) v = static_cast<uint8_t>(r.get(5));
    for (auto& v : h.widthField) v = static_cast<uint8_t>(r.get(3));
    for (auto& v : h.root) v = static_cast<uint8_t>(r.get(8));
    return h;
}

using Pixel4 = std::array<uint8_t, 4>;
Pixel4 pixelAt(const CodecInstance& in, const Bytes& rows, unsigned x, unsigned y, unsigned s = 0)
{
    // The qualification matters: an unqualified name would find this wrapper first and hide the
    // template it forwards to.
    return TarnTest::pixelAt<4>(in, rows, x, y, s);
}

// Makes a pixel source that ignores position and sample. The colour is captured by value, so the
// returned function does not depend on the argument's lifetime.
ChannelFn all(Pixel4 p)
{
    return [p](unsigned, unsigned, unsigned, unsigned c) { return p[c]; };
}

// --- compressSubblock ---------------------------------------------------------------------------------

TEST(RGBA8Vectors, CompressSubblock)
{
    // Every pixel is (10, 20, 30, 40) except for one step of 1 in channel 0 at (5,2), which gives
    // 11. One channel then needs residuals while the other three stay constant.
    auto outlier = ChannelFn([](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(c == 0 && x == 5 && y == 2 ? 11 : 10 * (c + 1)); });
    // The same eleven bytes are decoded in DecodeForms, where the expected pixels are spelled out.
    // A change of the stream format has to update both tables.
    const Bytes kOutlier = {0x6c, 0x8c, 0x01, 0x00, 0x0a, 0x14, 0x1e, 0x28, 0x15, 0xfb, 0x01};
    // meta is an int so that -1 can stand apart from the byte values. It marks rows where the test
    // accepts a range of metadata and not one exact value.
    struct Case {
        const char* name;
        unsigned n, so, fp;
        uint8_t width, height;
        ChannelFn pixels;
        int meta;
        Bytes payload;  // expected payload, or its first bytes
        size_t length;
    };
    // For a payload that is not lossy, metadata is the length less one: 3 for 4 bytes, 10 for 11,
    // 127 for 128. Noise does not fit a predicted stream, so footprint 0 stores it raw while
    // footprints 1 to 3 fall to four DQuads of 24, 20 or 16 bytes, giving 96, 80 and 64. The
    // outlier rows give identical bytes at every footprint, since 11 bytes are within each budget.
    const Case cases[] = {
        {"constant", 1, 0, 0, 8, 4, all({0x11, 0x22, 0x33, 0x44}), 3, {0x11, 0x22, 0x33, 0x44}, 4},
        {"constant 1x1", 1, 0, 0, 1, 1, noise, 3, {noise(0, 0, 0, 0), noise(0, 0, 0, 1), noise(0, 0, 0, 2), noise(0, 0, 0, 3)}, 4},
        {"constant at 8 samples", 8, 0, 3, 2, 2, all({1, 2, 3, 4}), 3, {1, 2, 3, 4}, 4},
        {"constant at footprint 2", 1, 1, 2, 8, 4, all({0xFF, 0, 0x80, 0x37}), 3, {0xFF, 0, 0x80, 0x37}, 4},
        {"one outlier", 1, 0, 0, 8, 4, outlier, 10, kOutlier, 11},
        {"one outlier, order 1", 1, 1, 0, 8, 4, outlier, 10, kOutlier, 11},
        {"one outlier at footprint 3", 1, 0, 3, 8, 4, outlier, 10, kOutlier, 11},
        {"one outlier at footprint 1", 1, 1, 1, 8, 4, outlier, 10, kOutlier, 11},
        {"one outlier at footprint 2", 1, 1, 2, 8, 4, outlier, 10, kOutlier, 11},
        {"noise", 1, 0, 0, 8, 4, noise, 127, {noise(0, 0, 0, 0), noise(0, 0, 0, 1), noise(0, 0, 0, 2), noise(0, 0, 0, 3), noise(1, 0, 0, 0)}, 128},
        {"noise at footprint 1", 1, 1, 1, 8, 4, noise, -1, {}, 96},
        {"noise at footprint 2", 1, 1, 2, 8, 4, noise, -1, {}, 80},
        {"noise at footprint 3", 4, 0, 3, 4, 2, noise, -1, {}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.so, c.fp);
        const Bytes src = subblockPixels(in, c.pixels);
        // Filled with a marker, so that a byte the coder did not write can be told from one it
        // wrote as zero.
        Bytes payload(128, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        if (c.meta >= 0) EXPECT_EQ(meta, c.meta);
        else EXPECT_GE(meta, 0xF0) << "the lossy form";
        EXPECT_EQ(length, c.length);
        // The comparison covers as many bytes as the row lists. A row with an empty list compares
        // two empty strings and so places no demand on the content.
        EXPECT_EQ(hex(payload.data(), c.payload.size()), hex(c.payload));
        if (c.meta == 3) { EXPECT_EQ(payload[4], 0xEE) << "the constant form touches nothing else"; }
        Bytes out(src.size());
        // The decoder is given the exact coded length as its limit and has to report the same
        // number of bytes consumed. Pixel values are compared in the decoding tests below.
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
    }
}

TEST(RGBA8Vectors, ChoiceOfPredictors)
{
    const CodecInstance& in = instance(1, 0, 0);
    struct Case {
        const char* name;
        uint8_t width, height;
        ChannelFn pixels;
        // A header has five bits and cannot exceed 31, so 0xFF cannot be mistaken for a real one.
        uint8_t headers[4];  // 0xFF: not checked
    };
    // Header 3 is a constant channel and 19 is the same with the decorrelation bit set. In the
    // first row channel 2 is channel 1 plus 45 at every pixel, modulo 256, so after subtraction a
    // single root describes it. Channel 1 has no expected header there because just its role as
    // the reference matters.
    const Case cases[] = {
        // Channels 0, 2 and 3 follow channel 1 at their own offsets: coded against it at no cost.
        {"channels following channel 1", 8, 4,
         [](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(x * 37 + y * 11 + (c == 1 ? 0 : 20 * c + 5)); }, {19, 0xFF, 19, 19}},
        // A step between the left and right halves: the neighbour predictor and the one against
        // channel 1 cost exactly as much as the first-sample one, which was built first and stays
        // (with reductions and bias).
        {"equal cost keeps the first candidate", 8, 4, [](unsigned x, unsigned, unsigned, unsigned c) { return uint8_t(c == 0 && x >= 4 ? 9 : 8); },
         {12, 3, 3, 3}},
        // Three columns: the neighbour predictor is unusable; channel 1 takes the first-sample one
        // with a bias, the others follow it.
        {"narrow subblock", 3, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(c * 50 + 3 * x + y); }, {19, 8, 19, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes src = subblockPixels(in, c.pixels);
        Bytes payload(128);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        ASSERT_EQ(length, meta + 1u) << "a predicted payload";
        const Head h = readHead(payload.data());
        for (unsigned ch = 0; ch < 4; ++ch)
            if (c.headers[ch] != 0xFF) { EXPECT_EQ(h.header[ch], c.headers[ch]) << "channel " << ch; }
        // The other channels may be predicted from channel 1, so it has to be decodable without
        // them. The coder is held to this for every row, even where the exact header is left
        // unchecked.
        EXPECT_EQ(h.header[1] & kPredictorHeaderDecorrelated, 0) << "channel 1 is never coded against another";
    }
}

// --- decompressSubblock -------------------------------------------------------------------------------

TEST(RGBA8Vectors, DecodeForms)
{
    // Four type-3 channels: an 8-byte stream that fills the subblock with its roots.
    const Bytes constantStream = Stream().head({3, 3, 3, 3}, {5, 1, 0, 7}, {0xA0, 0xB1, 0xC2, 0xD3}).bytes;
    // The worked stream: channel 0 first-sample with reductions and bias, the others constant.
    const Bytes worked = {0x6c, 0x8c, 0x01, 0x00, 0x0a, 0x14, 0x1e, 0x28, 0x15, 0xfb, 0x01};
    // Channel 0 first-sample, width 1, reductions (1, 0, 0, 0): quadrant 0 takes no bits; or a
    // reduction of 2, larger than the width.
    auto reduced = [](uint32_t r0) { return Stream().head({4, 3, 3, 3}, {0, 0, 0, 0}, {50, 60, 70, 80}).put(r0, 2).put(0, 6).put(0, 24).bytes; };
    // Channel 1 decorrelated: the source becomes channel 2; channel 2's bit then says whether
    // channel 1 is coded against it.
    const Bytes ch1Switch = Stream().head({19, 19, 3, 3}, {0, 0, 0, 0}, {5, 100, 7, 9}).bytes;
    // Here channel 2 carries the bit too, so channel 1 becomes 100 + 7 = 107 while channel 2 keeps
    // its own 7. In ch1Switch channel 2's bit is clear: channel 1 stays 100 and it is channel 0
    // that is added to channel 2, 5 + 7 = 12.
    const Bytes ch1Against2 = Stream().head({3, 19, 19, 3}, {0, 0, 0, 0}, {5, 100, 7, 9}).bytes;
    // result is the byte count the decoder returns, which is separate from whether the stream was
    // valid: a failed decode shows in fill as zeros.
    struct Case {
        const char* name;
        unsigned n, fp;
        uint8_t meta;
        Bytes payload;
        size_t result;
        Pixel4 fill;         // every sample
        int outlierX = -1;   // pixel (outlierX, 2) instead holds outlier
        Pixel4 outlier{};
    };
    // Two kinds of rejection appear here, and both clear the output. When the metadata names a
    // predicted length but the stream does not match it, the stated length is still returned: 8
    // says 9 bytes, the stream uses 8, and the result is 9. When the metadata names no form at
    // all, the result is 0. At footprint 3 metadata 64 would mean 65 bytes, one more than that
    // footprint's 64.
    const Case cases[] = {
        {"cleared", 1, 0, 0, {}, 0, {0, 0, 0, 0}},
        {"constant", 1, 0, 3, {0x11, 0x22, 0x33, 0x44}, 4, {0x11, 0x22, 0x33, 0x44}},
        {"constant at 2 samples", 2, 0, 3, {0x11, 0x22, 0x33, 0x44}, 4, {0x11, 0x22, 0x33, 0x44}},
        {"constant at 8 samples", 8, 3, 3, {0x11, 0x22, 0x33, 0x44}, 4, {0x11, 0x22, 0x33, 0x44}},
        {"constant channels", 1, 0, 7, constantStream, 8, {0xA0, 0xB1, 0xC2, 0xD3}},
        {"constant channels at 4 samples", 4, 3, 7, constantStream, 8, {0xA0, 0xB1, 0xC2, 0xD3}},
        {"constant channels, stated one byte long", 1, 0, 8, constantStream, 9, {0, 0, 0, 0}},
        {"worked stream", 1, 0, 10, worked, 11, {10, 20, 30, 40}, 5, {11, 20, 30, 40}},
        {"worked stream at footprint 3", 1, 3, 10, worked, 11, {10, 20, 30, 40}, 5, {11, 20, 30, 40}},
        {"reduction to width 0", 1, 0, 11, reduced(1), 12, {50, 60, 70, 80}},
        {"reduction past the width", 1, 0, 11, reduced(2), 12, {0, 0, 0, 0}},
        {"channel 1 decorrelated: channel 0 against channel 2", 1, 0, 7, ch1Switch, 8, {12, 100, 7, 9}},
        {"channel 1 decorrelated against channel 2", 1, 0, 7, ch1Against2, 8, {5, 107, 7, 9}},
        {"failure at 4 samples", 4, 0, 8, constantStream, 9, {0, 0, 0, 0}},
        {"no form: metadata 5", 1, 0, 5, constantStream, 0, {0, 0, 0, 0}},
        {"no form: metadata 200", 1, 0, 200, constantStream, 0, {0, 0, 0, 0}},
        {"no form at footprint 3: metadata 64", 1, 3, 64, constantStream, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, 0, c.fp);
        Bytes payload = c.payload;
        // Pads short payloads with zeros up to the 128 bytes that the decoder is told it may read.
        // The row for the cleared form has no payload bytes of its own.
        payload.resize(128);
        // Starts from a marker and not from zero, so rows expecting zeros prove that the decoder
        // cleared the pixels and did not just leave them alone.
        Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), c.meta, kTarnComponentUNorm, 128), c.result);
        for (unsigned y = 0; y < in.subblockHeight; ++y)
            for (unsigned x = 0; x < in.subblockWidth; ++x)
                for (unsigned s = 0; s < in.n; ++s) {
                    // The cast keeps the comparison signed. With the default outlierX of -1 no
                    // column matches, and the whole subblock is expected to hold fill.
                    const Pixel4 expect = static_cast<int>(x) == c.outlierX && y == 2 ? c.outlier : c.fill;
                    ASSERT_EQ(pixelAt(in, out, x, y, s), expect) << "pixel " << x << "," << y << " sample " << s;
                }
    }
}

TEST(RGBA8Vectors, DecodeRawPlaces)
{
    Bytes payload(128);
    // Each byte holds its own offset, so a decoded pixel tells which four payload bytes it came
    // from.
    for (unsigned i = 0; i < 128; ++i) payload[i] = static_cast<uint8_t>(i);
    struct Place {
        unsigned offset, x, y, s;
    };
    // Samples of one pixel lie next to each other, and pixels follow in an order that interleaves
    // the bits of x and y. With 2 samples a pixel takes 8 bytes, so byte 28 is pixel 3, at (1,1),
    // sample 1: 3 * 8 + 4. With 1 sample the first 64 bytes fill the left 4x4 half, and byte 64
    // starts the right one at (4,0).
    const struct {
        unsigned n;
        std::vector<Place> places;
    } cases[] = {
        {1, {{0, 0, 0, 0}, {4, 1, 0, 0}, {8, 0, 1, 0}, {12, 1, 1, 0}, {16, 2, 0, 0}, {20, 3, 0, 0}, {64, 4, 0, 0}, {68, 5, 0, 0}}},
        {2, {{0, 0, 0, 0}, {4, 0, 0, 1}, {8, 1, 0, 0}, {12, 1, 0, 1}, {16, 0, 1, 0}, {28, 1, 1, 1}}},
        {8, {{0, 0, 0, 0}, {28, 0, 0, 7}, {32, 1, 0, 0}, {60, 1, 0, 7}, {64, 0, 1, 0}}},
    };
    for (const auto& c : cases) {
        const CodecInstance& in = instance(c.n, 0, 0);
        Bytes out(in.subblockRowBytes * in.subblockHeight);
        // Metadata 127 selects the raw form, whose 128 bytes are all consumed whatever the sample
        // count.
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), 127, kTarnComponentUNorm, 128), 128u);
        for (const Place& p : c.places) {
            const Pixel4 expect = {uint8_t(p.offset), uint8_t(p.offset + 1), uint8_t(p.offset + 2), uint8_t(p.offset + 3)};
            EXPECT_EQ(pixelAt(in, out, p.x, p.y, p.s), expect) << "N " << c.n << " payload byte " << p.offset;
        }
    }
}

// Residual slot of the root: the 7th residual of quadrant 0 belongs to storage index 7 for the
// first-sample predictor and to storage index 0 for the neighbour predictor, whose root is (3,1).
TEST(RGBA8Vectors, DecodeResidualOfTheRootSlot)
{
    const CodecInstance& in = instance(1, 0, 0);
    // Type 0 is the first-sample predictor and type 1 the neighbour predictor. The same stream is
    // built for both, so any difference in the pixels comes from how residuals are assigned to
    // places.
    for (uint32_t type : {0u, 1u}) {
        Stream s;
        s.head({type, 3, 3, 3}, {7, 0, 0, 0}, {100, 1, 2, 3});
        // The loop starts at 1 because the root has no residual: 31 residuals of 8 bits follow the
        // 64-bit head, 312 bits or 39 bytes in all. Just the seventh is nonzero.
        for (unsigned k = 1; k < 32; ++k) s.put(k == 7 ? 5 : 0, 8);
        Bytes out(128);
        ASSERT_EQ(in.decompressSubblock(out.data(), 32, s.bytes.data(), static_cast<uint8_t>(s.length() - 1), kTarnComponentUNorm, 128), s.length());
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) {
                // Storage index 7 is pixel (3,1) and index 0 is pixel (0,0). Under the neighbour
                // predictor (3,1) is the root itself, so the seventh residual goes to the corner
                // that the root left free.
                const bool moved = type == 1 ? (x == 0 && y == 0) : (x == 3 && y == 1);
                // The moved pixel is the root plus the residual, 100 + 5. Every other pixel has to
                // stay at 100, which shows that the residual does not spread through prediction to
                // its neighbours.
                EXPECT_EQ(pixelAt(in, out, x, y)[0], moved ? 105 : 100) << "type " << type << " pixel " << x << "," << y;
            }
    }
}

// The predicted form under a lossy footprint's bit budget: a stream of exactly 512 bits decodes at
// footprint 3; one that needs more fails there but decodes at footprint 0.
TEST(RGBA8Vectors, DecodeUnderTheBitBudget)
{
    // Channel 0: width 8, 248 residual bits. Channel 1: width 8 with reductions (0, 2, 2, 3): 8 +
    // 7 * 8 + 8 * (6 + 6 + 5) bits. With the 64-bit head: 512 bits.
    Stream exact;
    // The four 2-bit reductions are packed with quadrant 0 lowest. Taken from width 8 they leave
    // 8, 6, 6 and 5 bits for the quadrants.
    exact.head({0, 4, 3, 3}, {7, 7, 0, 0}, {10, 20, 30, 40}).put(0 | 2 << 2 | 2 << 4 | 3 << 6, 8);
    // Residuals are interleaved by sample: for each k channel 0 comes first, then channel 1. The
    // quadrant is k / 8, so k below 8 uses 8 bits, 8 to 23 use 6, and 24 to 31 use 5.
    for (unsigned k = 1; k < 32; ++k) exact.put(0, 8).put(0, k < 8 ? 8 : k < 24 ? 6 : 5);
    ASSERT_EQ(exact.bits(), 512u);
    // Channel 2 adds width 1 with reductions (1, 1, 1, 0): 8 bits of reductions, 8 of residuals.
    Stream longer;
    // The reductions of all channels that have them come before the first residual, channel 1
    // ahead of channel 2.
    longer.head({0, 4, 4, 3}, {7, 7, 0, 0}, {10, 20, 30, 40}).put(0 | 2 << 2 | 2 << 4 | 3 << 6, 8).put(1 | 1 << 2 | 1 << 4, 8);
    // Channel 2 has 1 bit per sample in quadrant 3 and none elsewhere. A put of zero bits adds
    // nothing to the stream, so the line can stay uniform over all k.
    for (unsigned k = 1; k < 32; ++k) longer.put(0, 8).put(0, k < 8 ? 8 : k < 24 ? 6 : 5).put(0, k >= 24 ? 1 : 0);
    ASSERT_EQ(longer.bits(), 528u);
    struct Case {
        const char* name;
        unsigned fp;
        uint8_t meta;
        // A reference to the stream's bytes, so exact and longer have to outlive the table.
        const Bytes& payload;
        size_t result;
        bool decodes;
    };
    // The last two rows fail in different ways. Metadata 65 claims 66 bytes, which footprint 3 has
    // no form for, so the result is 0. Metadata 63 claims an allowed 64 bytes, but the stream
    // needs 66, so the result is 64 with cleared pixels.
    const Case cases[] = {
        {"512 bits at footprint 3", 3, 63, exact.bytes, 64, true},
        {"512 bits at footprint 0", 0, 63, exact.bytes, 64, true},
        {"528 bits at footprint 0", 0, 65, longer.bytes, 66, true},
        {"528 bits at footprint 3", 3, 65, longer.bytes, 0, false},
        {"528 bits stated as 64 bytes at footprint 3", 3, 63, longer.bytes, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(1, 0, c.fp);
        Bytes out(128, 0xEE);
        // For the stream stated as 64 bytes this entry returns 64, while decompressLossless below
        // returns 0 for the same input. A caller that has to detect corrupt data cannot rely on
        // this count alone.
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, c.payload.data(), c.meta, kTarnComponentUNorm, 128), c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x)
                ASSERT_EQ(pixelAt(in, out, x, y), (c.decodes ? Pixel4{10, 20, 30, 40} : Pixel4{0, 0, 0, 0})) << x << "," << y;
        // The lossless entry reports a failure as 0 bytes.
        EXPECT_EQ(in.decompressLossless(out.data(), 32, c.payload.data(), c.meta, 128), c.decodes ? c.result : 0u);
    }
    // The raw form stays decodable at the lossy footprints: 128 bytes.
    Bytes raw(128, 0x5C), out(128);
    EXPECT_EQ(instance(1, 0, 3).decompressSubblock(out.data(), 32, raw.data(), 127, kTarnComponentUNorm, 128), 128u);
    // One repeated byte makes the raw pixel order irrelevant, so the whole subblock can be
    // compared with the payload directly.
    EXPECT_EQ(out, raw);
}

// --- DQuads -------------------------------------------------------------------------------------------

using Values = uint32_t[8][4];

// An empty bytes list means that the written form is not compared. fallback is both the expected
// choice of the coder and, once confirmed, the form used for decoding.
struct DQuadCase {
    const char* name;
    unsigned fp;
    eTarnTextureFormatComponentType ct;
    uint8_t columns, rows;
    std::array<std::array<uint32_t, 4>, 8> in;  // [slot][channel]
    bool fallback;
    Bytes bytes;                                // the DQuad as written
    std::array<std::array<uint32_t, 4>, 8> out;  // as decoded
    // Bit j enables the check of slot j. 0x81 checks slots 0 and 7, the two whose decoded values
    // are listed for the fallback row.
    uint8_t checkedSlots = 0xFF;
};

// Takes a plain function pointer, so just lambdas without captures can be passed.
std::array<std::array<uint32_t, 4>, 8> slots(uint32_t (*f)(unsigned j, unsigned c))
{
    std::array<std::array<uint32_t, 4>, 8> v{};
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) v[j][c] = f(j, c);
    return v;
}

// Returns true when the coder chose the fallback form. The footprint is a template parameter, so
// tests that hold it in a variable have to pick an instantiation themselves.
template <unsigned FP>
bool compressDQuad(uint8_t* out, const Values& v, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
{
    return Compressor<kPixelFormatRGBA8, 1, 0, 1, FP>::compressLossyCompressedSubblockDQuad(out, v, ct, columns, rows);
}
// The caller has to hand over the flag that compression returned, as it selects the decoding
// routine. In a whole subblock the same information travels in the low four bits of the metadata.
template <unsigned FP>
void decompressDQuad(const uint8_t* in, Values& v, eTarnTextureFormatComponentType ct, bool fallback)
{
    using C = Compressor<kPixelFormatRGBA8, 1, 0, 1, FP>;
    if (fallback) C::decompressLossyCompressedSubblockFallback(in, v, ct);
    else C::decompressLossyCompressedSubblockDQuad(in, v, ct);
}

TEST(RGBA8Vectors, DQuads)
{
    auto worked = slots([](unsigned j, unsigned c) { return c == 0 ? 10 + 2 * j : c == 1 ? 0u : c == 2 ? 255u : 100u; });
    auto constants = slots([](unsigned, unsigned c) { return std::array<uint32_t, 4>{0, 255, 7, 128}[c]; });
    // Channels 0 and 1 run from 11 to 168 and from 5 to 204, and such wide spans in several
    // channels at once do not fit the DQuad form at footprint 3.
    const std::array<std::array<uint32_t, 4>, 8> fallbackIn = {{{11, 5, 200, 0}, {48, 96, 191, 3}, {159, 187, 182, 6}, {88, 22, 173, 9},
                                                                {91, 113, 164, 12}, {168, 204, 155, 15}, {63, 39, 146, 18}, {32, 130, 137, 21}}};
    // Spans grow by channel: 0, 7, 35 and 203. The bits therefore have to be shared unevenly, and
    // the loss shows up first in the widest channel.
    auto ramps = slots([](unsigned j, unsigned c) { return std::array<uint32_t, 4>{0x40, 0x10 + j, 0x20 + 5 * j, 0x10 + 29 * j}[c]; });
    auto ramps1 = ramps;
    // At footprint 1 just channel 3 is inexact, and by at most 1: slot 2 is 0x10 + 58 = 0x4A and
    // comes back as 0x49.
    for (unsigned j = 0; j < 8; ++j) ramps1[j][3] = std::array<uint32_t, 8>{0x10, 0x2D, 0x49, 0x67, 0x85, 0xA1, 0xBD, 0xDB}[j];
    auto ramps2 = ramps;
    // Footprint 2 has four bytes less. Channels 1 and 2 are now off by up to 1 and channel 3 by up
    // to 2: slot 4 goes in as 0x84 and comes back as 0x82.
    for (unsigned j = 0; j < 8; ++j) {
        ramps2[j][1] = std::array<uint32_t, 8>{0x10, 0x11, 0x11, 0x13, 0x15, 0x15, 0x15, 0x17}[j];
        ramps2[j][2] = std::array<uint32_t, 8>{0x21, 0x25, 0x29, 0x2F, 0x35, 0x39, 0x3D, 0x43}[j];
        ramps2[j][3] = std::array<uint32_t, 8>{0x10, 0x2E, 0x4A, 0x66, 0x82, 0xA2, 0xBE, 0xDA}[j];
    }
    auto fallbackOut = fallbackIn;
    fallbackOut[0] = {0, 0, 200, 0};
    fallbackOut[7] = {40, 136, 136, 23};
    auto span1 = slots([](unsigned j, unsigned c) { return c == 0 ? 0x10u + (j & 1) : c == 1 ? 0u : c == 2 ? 255u : 0x37u; });
    auto zeros = slots([](unsigned, unsigned) { return 0u; });
    // A DQuad without covered columns or rows ignores its input, is written as zeros and reports
    // the fallback form. The floating-point row reuses the constants that fit the DQuad form as
    // UNorm, so there the component type alone decides.
    const DQuadCase cases[] = {
        {"worked", 3, kTarnComponentUNorm, 4, 2, worked, false,
         {0x03, 0x40, 0x2A, 0x90, 0x41, 0x00, 0x10, 0x00, 0x03, 0x80, 0x00, 0x14, 0x00, 0x03, 0x70, 0x00}, worked},
        {"constant channels", 3, kTarnComponentUNorm, 4, 2, constants, false, {0x00, 0x40, 0x7A, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         constants},
        {"fallback", 3, kTarnComponentUNorm, 4, 2, fallbackIn, true,
         {0x00, 0x0C, 0x63, 0x0B, 0xB9, 0x0B, 0x15, 0x0A, 0x75, 0x0A, 0xCA, 0x09, 0x23, 0x19, 0x82, 0x18}, fallbackOut, 0x81},
        {"ramps at footprint 1", 1, kTarnComponentUNorm, 4, 2, ramps, false,
         {0x50, 0x2F, 0x10, 0x04, 0x08, 0x04, 0x00, 0x48, 0xE1, 0x80, 0x14, 0x0E, 0xF6, 0xAC, 0x40, 0x4A, 0x87, 0x66, 0x48, 0xD8, 0xB3, 0xE2, 0x63, 0x19},
         ramps1},
        {"ramps at footprint 2", 2, kTarnComponentUNorm, 4, 2, ramps, false,
         {0x50, 0x2F, 0x10, 0x04, 0x04, 0x02, 0x00, 0xC4, 0x01, 0xC4, 0xA1, 0x53, 0xA1, 0xE2, 0x90, 0x91, 0xE8, 0x56, 0x8E, 0x32}, ramps2},
        {"zeros: four mode codes 0, extension 0", 1, kTarnComponentUNorm, 4, 2, zeros, false, Bytes(24, 0), zeros},
        {"span 1 at footprint 1", 1, kTarnComponentUNorm, 4, 2, span1, false, {}, span1},
        {"span 1 at footprint 2", 2, kTarnComponentUNorm, 4, 2, span1, false, {}, span1},
        {"empty: no columns", 3, kTarnComponentUNorm, 0, 2, fallbackIn, true, Bytes(16, 0), zeros},
        {"empty: no rows", 1, kTarnComponentUNorm, 4, 0, fallbackIn, true, Bytes(24, 0), zeros},
        {"floating point takes the fallback form", 3, kTarnComponentFloat, 4, 2, constants, true, {}, {}},
    };
    for (const DQuadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Values v, back;
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 4; ++ch) v[j][ch] = c.in[j][ch];
        // Room for the largest DQuad, 24 bytes, and one guard byte. The smaller footprints have
        // their guard at out[size].
        uint8_t out[24 + 1];
        std::fill(std::begin(out), std::end(out), 0xEE);
        const unsigned size = RGBA8::dquadBytes(c.fp);
        bool fallback = c.fp == 1 ? compressDQuad<1>(out, v, c.ct, c.columns, c.rows)
                        : c.fp == 2 ? compressDQuad<2>(out, v, c.ct, c.columns, c.rows)
                                    : compressDQuad<3>(out, v, c.ct, c.columns, c.rows);
        EXPECT_EQ(fallback, c.fallback);
        EXPECT_EQ(out[size], 0xEE) << "writes nothing past the DQuad";
        if (!c.bytes.empty()) { EXPECT_EQ(hex(out, size), hex(c.bytes)); }
        // The floating-point row lists neither bytes nor decoded values, so its checks end with
        // the flag and the guard byte.
        if (c.ct == kTarnComponentFloat) continue;
        if (c.fp == 1) decompressDQuad<1>(out, back, c.ct, fallback);
        else if (c.fp == 2) decompressDQuad<2>(out, back, c.ct, fallback);
        else decompressDQuad<3>(out, back, c.ct, fallback);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 4 && ((c.checkedSlots >> j) & 1); ++ch) EXPECT_EQ(back[j][ch], c.out[j][ch]) << "slot " << j << " channel " << ch;
    }
}

TEST(RGBA8Vectors, DQuadLayouts)
{
    // A head of 0 marks rows where headBits and groupBits are not compared. In the two footprint 3
    // rows the head and seven groups add up to the 128 bits of the DQuad: 37 + 7 * 13 and 44 + 7 *
    // 12.
    const struct {
        unsigned fp;
        uint8_t modes[4];
        unsigned base[4], code[4], head, group;
    } cases[] = {
        {3, {5, 0, 0, 1}, {8, 8, 8, 8}, {5, 0, 0, 0}, 37, 13},
        {3, {9, 9, 9, 9}, {5, 5, 5, 5}, {3, 3, 3, 3}, 44, 12},
        {1, {1, 4, 7, 9}, {8, 8, 8, 8}, {0, 3, 6, 7}, 0, 0},
        {2, {1, 4, 7, 9}, {8, 8, 7, 8}, {0, 2, 5, 6}, 0, 0},
    };
    for (const auto& c : cases) {
        // The conditional expression needs one common result type, so the layouts of the three
        // footprints have to stay interchangeable.
        const auto layout = c.fp == 1   ? RGBA8::DQuadCoder<1>::dquadLayout(c.modes)
                            : c.fp == 2 ? RGBA8::DQuadCoder<2>::dquadLayout(c.modes)
                                        : RGBA8::DQuadCoder<3>::dquadLayout(c.modes);
        for (unsigned ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(layout.channel[ch].baseBits, c.base[ch]) << "footprint " << c.fp << " channel " << ch;
            EXPECT_EQ(layout.channel[ch].codeBits, c.code[ch]) << "footprint " << c.fp << " channel " << ch;
        }
        if (c.head) {
            EXPECT_EQ(layout.headBits, c.head);
            EXPECT_EQ(layout.groupBits, c.group);
        }
        EXPECT_TRUE(layout.fits);
    }
    // Every combination of modes fits at every footprint.
    for (unsigned m = 0; m < 10000; ++m) {
        // The four decimal digits of m are the modes of the four channels, lowest digit first:
        // 4321 gives {1, 2, 3, 4}. The last one needs no remainder because m stays below 10000.
        const uint8_t modes[4] = {uint8_t(m % 10), uint8_t(m / 10 % 10), uint8_t(m / 100 % 10), uint8_t(m / 1000)};
        EXPECT_TRUE(RGBA8::DQuadCoder<1>::dquadLayout(modes).fits) << m;
        EXPECT_TRUE(RGBA8::DQuadCoder<2>::dquadLayout(modes).fits) << m;
        EXPECT_TRUE(RGBA8::DQuadCoder<3>::dquadLayout(modes).fits) << m;
    }
}

TEST(RGBA8Vectors, FallbackValuesByComponentType)
{
    // As UNorm, 0x7F keeps its top six bits 011111 and returns as 0x7D, which equals those bits
    // followed by their own top two, 01. In the same way 0x80 returns as 0x82. The float row
    // returns 0x7C, with zeros in the low bits. As SInt, zero has to survive exactly, while -1 may
    // become -3.
    const struct {
        eTarnTextureFormatComponentType ct;
        uint32_t in, out;
    } cases[] = {
        {kTarnComponentUNorm, 0xFF, 0xFF}, {kTarnComponentUNorm, 0x00, 0x00}, {kTarnComponentUNorm, 0x7F, 0x7D},
        {kTarnComponentUNorm, 0x80, 0x82}, {static_cast<eTarnTextureFormatComponentType>(2), 0x7F, 0x7D},
        {kTarnComponentFloat, 0x7F, 0x7C},    {kTarnComponentSInt, 0x00, 0x00},   {kTarnComponentSInt, 0x7F, 0x7F},
        {kTarnComponentSInt, 0xFF, 0xFD},
    };
    for (const auto& c : cases) {
        // Footprint 1 keeps 6 bits. Slot 0 of channel 0 carries the value; every channel spans the
        // whole range of mapped values, which the DQuad form of this footprint cannot hold.
        const bool isSigned = isSignedComponentType(c.ct);
        Values v;
        // Even slots hold the lowest value of the type and odd slots the highest, which for signed
        // types are 0x80 and 0x7F.
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 4; ++ch) v[j][ch] = (j & 1) ? (isSigned ? 0x7F : 0xFF) : (isSigned ? 0x80 : 0);
        // Replacing slot 0 does not narrow the span, since slots 2, 4 and 6 still hold the
        // minimum.
        v[0][0] = c.in;
        uint8_t out[24];
        Values back;
        // This has to stop the test on failure: the next call decodes as fallback unconditionally,
        // and bytes of the other form would give meaningless values.
        ASSERT_TRUE(compressDQuad<1>(out, v, c.ct, 4, 2));
        decompressDQuad<1>(out, back, c.ct, true);
        EXPECT_EQ(back[0][0], c.out) << "type " << c.ct << " value " << c.in;
    }
}

TEST(RGBA8Vectors, SignedZeroInTheDQuadForm)
{
    for (eTarnTextureFormatComponentType ct : {kTarnComponentSInt, kTarnComponentSNorm}) {
        for (unsigned fp : {1u, 3u}) {
            // Small signed values around zero, and zero itself in every slot of channel 3.
            Values v, back;
            for (unsigned j = 0; j < 8; ++j) {
                // Runs from -3 to 4 and passes through zero at slot 3, the slot checked below.
                v[j][0] = static_cast<uint8_t>(static_cast<int8_t>(j) - 3);
                // Runs from -35 to 35 in steps of 10, which would skip zero, so slot 2 is set to 0
                // by hand. The zero then lies inside a wide span, where a rounded code could
                // easily miss it.
                v[j][1] = j == 2 ? 0 : static_cast<uint8_t>(static_cast<int8_t>(10 * j - 35));
                v[j][2] = j < 4 ? 0x80 : 0x81;  // the two most negative values
                v[j][3] = 0;
            }
            uint8_t out[24];
            const bool fallback = fp == 1 ? compressDQuad<1>(out, v, ct, 4, 2) : compressDQuad<3>(out, v, ct, 4, 2);
            // Nonzero values are allowed to change in this form. What the test demands is that a
            // zero comes back as exactly zero, so it needs the DQuad form to have been taken.
            ASSERT_FALSE(fallback);
            if (fp == 1) decompressDQuad<1>(out, back, ct, false);
            else decompressDQuad<3>(out, back, ct, false);
            EXPECT_EQ(back[3][0], 0u) << "type " << ct << " footprint " << fp;
            EXPECT_EQ(back[2][1], 0u) << "type " << ct << " footprint " << fp;
            for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(back[j][3], 0u) << "type " << ct << " footprint " << fp;
            // In SNorm both -128 and -127 stand for -1.0, so decoding may settle on a single byte
            // for them. SInt keeps them distinct, and channel 2 is not compared there.
            if (ct == kTarnComponentSNorm) {
                for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(back[j][2], 0x80u) << "0x80 and 0x81 are one value";
            }
        }
    }
}

// --- The lossy container ------------------------------------------------------------------------------

// Quadrant q holds 16q + slot in channel 0 and q in channel 1 (both exact in the DQuad form).
Bytes lossyPayload(unsigned fp, uint8_t fallbackBits)
{
    // The four DQuads lie back to back in quadrant order, quadrant q starting at q *
    // dquadBytes(fp).
    Bytes payload(4 * RGBA8::dquadBytes(fp));
    for (unsigned q = 0; q < 4; ++q) {
        Values v;
        for (unsigned j = 0; j < 8; ++j) {
            // The high nibble is the quadrant and the low one the slot, so a misplaced value
            // reveals its origin: 37 is quadrant 2, slot 5.
            v[j][0] = 16 * q + j;
            // Channel 1 holds q + 1, from 1 to 4, so even quadrant 0 differs from cleared output.
            v[j][1] = q + 1;
            v[j][2] = 255;
            v[j][3] = 0;
        }
        uint8_t* at = payload.data() + q * RGBA8::dquadBytes(fp);
        if ((fallbackBits >> q) & 1) {
            // A fallback form of the same slots: 4-bit fields at footprint 3.
            BitWriter w(at, 8 * RGBA8::dquadBytes(fp));
            // Each field drops the low bits given by lossyFallBackInfo and is as wide as what is
            // left, slot by slot with the channels inside. At footprint 3 that is 32 fields of 4
            // bits, exactly 16 bytes.
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned c = 0; c < 4; ++c) w.put(v[j][c] >> RGBA8::lossyFallBackInfo[fp][c], 8 - RGBA8::lossyFallBackInfo[fp][c]);
        } else {
            // The call inside the check is what writes this quadrant's bytes, so it must not be
            // removed along with the check. The callers pass footprint 1 or 3, which is why two
            // instantiations are enough.
            EXPECT_FALSE(fp == 1 ? compressDQuad<1>(at, v, kTarnComponentUNorm, 4, 2) : compressDQuad<3>(at, v, kTarnComponentUNorm, 4, 2));
        }
    }
    return payload;
}

TEST(RGBA8Vectors, LossyContainer)
{
    // Where quadrant q's slot j lands, by sample count: (pixel x, pixel y, sample).
    auto place = [](unsigned n, unsigned q, unsigned j) -> std::array<unsigned, 3> {
        // With one sample, quadrants go down first and then right: quadrant 1 starts at (0,2) and
        // quadrant 2 at (4,0). With 2 or 4 samples the low bits of the slot are the sample index,
        // and at 4 samples quadrant 3, slot 6 is pixel (3,1), sample 2. With 8 samples a quadrant
        // is one pixel and the slot is the sample.
        switch (n) {
        case 1: return {4 * (q / 2) + kSampleOffsets[j].x, 2 * (q % 2) + kSampleOffsets[j].y, 0};
        case 2: return {2 * (q % 2) + ((j >> 1) & 1), 2 * (q / 2) + (j >> 2), j & 1};
        case 4: return {2 * (q / 2) + (j >> 2), q % 2, j & 3};
        default: return {q % 2, q / 2, j};
        }
    };
    for (unsigned n : {1u, 2u, 4u, 8u})
        for (uint8_t fallbackBits : {0x0, 0x5}) {
            const CodecInstance& in = instance(n, 0, 3);
            const Bytes payload = lossyPayload(3, fallbackBits);
            Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
            // The low four metadata bits flag the quadrants in fallback form. With 0x5 these are
            // quadrants 0 and 2, so both forms are decoded within a single subblock.
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), 0xF0 | fallbackBits, kTarnComponentUNorm, 64), 64u);
            for (unsigned q = 0; q < 4; ++q)
                for (unsigned j = 0; j < 8; ++j) {
                    const auto p = place(n, q, j);
                    const Pixel4 got = pixelAt(in, out, p[0], p[1], p[2]);
                    if ((fallbackBits >> q) & 1) {
                        // Four bits of channel 0 survive the fallback form, and they are the
                        // quadrant number. The low nibble is reconstructed and therefore not
                        // compared.
                        EXPECT_EQ(got[0] >> 4, q) << "N " << n << " quadrant " << q << " slot " << j;
                    } else {
                        EXPECT_EQ(got, (Pixel4{uint8_t(16 * q + j), uint8_t(q + 1), 255, 0})) << "N " << n << " quadrant " << q << " slot " << j;
                    }
                }
        }
    // Footprint 1: DQuads of 24 bytes; the result is the 96-byte lossy payload.
    const CodecInstance& in1 = instance(1, 1, 1);
    const Bytes payload = lossyPayload(1, 0);
    Bytes out(128);
    EXPECT_EQ(in1.decompressSubblock(out.data(), 32, payload.data(), 0xF0, kTarnComponentUNorm, 96), 96u);
    // The last pixel is quadrant 3, slot 7: 16 * 3 + 7 = 55 in channel 0 and 3 + 1 = 4 in channel
    // 1. Reading it correctly requires the 24-byte DQuad stride.
    EXPECT_EQ(pixelAt(in1, out, 7, 3), (Pixel4{55, 4, 255, 0}));
}

TEST(RGBA8Vectors, FloatingPointSubblocksAreAllFallback)
{
    const CodecInstance& in = instance(1, 0, 3);
    const Bytes src = subblockPixels(in, noise);
    Bytes payload(64);
    uint8_t meta = 0;
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentFloat), 64u);
    // 0xF0 with all four fallback bits set. No quadrant of a floating-point subblock may take the
    // DQuad form, as the DQuad test also shows for a single one.
    EXPECT_EQ(meta, 0xFF);
}

// --- Subblock order 1 --------------------------------------------------------------------------------

TEST(RGBA8Order1, MacroblockGeometry)
{
    // A macroblock is 16x16 pixels in eight 8x4 subblocks, two per row, so subblock k sits in
    // column k & 1 and row k >> 1. A width of 9 leaves one covered column in the odd subblocks. A
    // height of 5 leaves one covered row in subblocks 2 and 3 and nothing in 4 to 7, hence 0x0F.
    const struct {
        uint8_t width, height;
        uint8_t coded;                // bit k: subblock k has a payload
        unsigned coveredWidth[8];     // of the coded subblocks
        unsigned coveredHeight[8];
    } cases[] = {
        {0, 16, 0x00, {}, {}},
        {16, 0, 0x00, {}, {}},
        {8, 16, 0x55, {8, 0, 8, 0, 8, 0, 8, 0}, {4, 0, 4, 0, 4, 0, 4, 0}},
        {9, 16, 0xFF, {8, 1, 8, 1, 8, 1, 8, 1}, {4, 4, 4, 4, 4, 4, 4, 4}},
        {16, 5, 0x0F, {8, 8, 8, 8}, {4, 4, 1, 1}},
        {16, 13, 0xFF, {8, 8, 8, 8, 8, 8, 8, 8}, {4, 4, 4, 4, 4, 4, 1, 1}},
    };
    for (unsigned fp = 0; fp <= 3; ++fp) {
        const CodecInstance& in = instance(1, 1, fp);
        // Raw-writing at footprint 0 shows the covered area: uncovered pixels are stored as zero.
        const CodecInstance& raw = instance(1, 1, 0, 1);
        Bytes img(64 * 16);
        // The values lie between 1 and 251. As none is zero, a covered byte cannot be confused
        // with the zero stored for an uncovered one.
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(1 + i * 7 % 251);
        for (const auto& c : cases) {
            uint8_t meta[8];
            Bytes payload(1024, 0xEE);
            const size_t length = in.compressMacroblock(img.data(), 64, payload.data(), meta, c.width, c.height, kTarnComponentUNorm);
            // Metadata 0 is reserved for subblocks without any covered pixel. A covered one must
            // have a nonzero value at every footprint, or a decoder would clear it.
            for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(meta[k] != 0, ((c.coded >> k) & 1) != 0) << "footprint " << fp << " subblock " << k;
            if (c.coded == 0) { EXPECT_EQ(payload[0], 0xEE) << "nothing written"; }
            // The raw instance does not depend on fp, so checking its payload once is enough.
            if (fp != 0) continue;
            (void)length;
            // Overwrites the payload and the metadata of the previous call, so everything checked
            // from here on is the raw instance's output.
            raw.compressMacroblock(img.data(), 64, payload.data(), meta, c.width, c.height, kTarnComponentUNorm);
            // Advances for coded subblocks alone: one without coverage takes no space, and the
            // next payload follows directly.
            size_t at = 0;
            for (unsigned k = 0; k < 8; ++k) {
                if (!((c.coded >> k) & 1)) continue;
                ASSERT_EQ(meta[k], 127);
                for (unsigned i = 0; i < 32; ++i) {
                    // Undoes the storage order within a subblock: bits 0, 2 and 4 of i form x, and
                    // bits 1 and 3 form y. For i = 22, binary 10110, that is x = 6 and y = 1.
                    const unsigned x = (i & 1) | ((i >> 1) & 2) | ((i >> 2) & 4), y = ((i >> 1) & 1) | ((i >> 2) & 2);
                    const bool covered = x < c.coveredWidth[k] && y < c.coveredHeight[k];
                    for (unsigned b = 0; b < 4; ++b) {
                        // Goes from subblock to image: four rows per subblock row at 64 bytes
                        // each, eight pixels per column at 4 bytes. Subblock 3 starts at 4 * 64 +
                        // 32 = 288.
                        const uint8_t want = covered ? img[(4 * (k >> 1) + y) * 64 + (8 * (k & 1) + x) * 4 + b] : 0;
                        ASSERT_EQ(payload[at + 4 * i + b], want) << "subblock " << k << " pixel " << i;
                    }
                }
                at += 128;
            }
        }
    }
}

TEST(RGBA8Order1, DecodesIntoADenseBlock)
{
    const CodecInstance& in = instance(1, 1, 0);
    Bytes img(64 * 16);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i / 64 * 3 + i % 64 / 4);
    uint8_t meta[8];
    Bytes payload(1024);
    in.compressMacroblock(img.data(), 64, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    Bytes out(64 * 16, 0xEE);
    // The output has room for 16 rows of 64 bytes, so a decoder that honoured the stride of 200
    // would write far beyond it. Callers get a dense block whatever stride they pass.
    in.decompressMacroblock(out.data(), 200, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    EXPECT_EQ(out, img) << "the declared row stride is not used";
    // A metadata block of zeros is 1024 zero bytes and reads no payload.
    const uint8_t cleared[8] = {};
    // The buffer still holds the decoded image at this point, so the zeros that follow have to
    // come from this call.
    in.decompressMacroblock(out.data(), 64, payload.data(), cleared, 16, 16, kTarnComponentUNorm);
    EXPECT_EQ(out, Bytes(1024, 0));
}

TEST(RGBA8Order1, RawWrittenBlockRewrittenByTheCoder)
{
    const CodecInstance& raw = instance(1, 1, 0, 1);
    const CodecInstance& coder = instance(1, 1, 0);
    Bytes img(64 * 16);
    // Channel 3 is constant and the others are smooth ramps, row + 2 * column, up to 45. Such
    // content compresses well, so metadata of 127 has to come from the raw instance's flag and not
    // from the pixels.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : i / 64 + (i % 64) / 4 * 2);
    uint8_t meta[8], meta2[8];
    Bytes payload(1024), payload2(1024), dense(1024), dense2(1024);
    raw.compressMacroblock(img.data(), 64, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    for (uint8_t m : meta) EXPECT_EQ(m, 127);
    // The raw payload is first expanded to dense rows, because the coder takes pixels and not
    // another block's payload. Separate buffers keep the second pass from reusing leftovers of the
    // first.
    raw.decompressMacroblock(dense.data(), 64, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    EXPECT_EQ(dense, img);
    coder.compressMacroblock(dense.data(), 64, payload2.data(), meta2, 16, 16, kTarnComponentUNorm);
    coder.decompressMacroblock(dense2.data(), 64, payload2.data(), meta2, 16, 16, kTarnComponentUNorm);
    // Footprint 0 has no lossy form here, so two passes through different instances have to give
    // back the image bit for bit.
    EXPECT_EQ(dense2, img);
}

} // namespace
} // namespace TarnTest
