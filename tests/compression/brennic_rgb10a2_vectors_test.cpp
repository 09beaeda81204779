// Byte vectors and worked examples of the packed 10-10-10-2 format at the lossless footprint: the
// subblock coder and decoder, the size limits of the predicted form at every footprint, the
// placement of samples at 2, 4 and 8 samples per pixel, and the macroblock layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/compression/rgb10a2_instances.h"

namespace TarnTest {
namespace {

// A predicted stream of the format: the 64-bit head of four channel headers (5, 5, 5, 4 bits), four
// width fields (4, 4, 4, 1 bits) and four roots (10, 10, 10, 2 bits), then whatever fields follow.
struct Stream : StreamBuilder<Stream> {
    Stream& head(std::array<uint32_t, 4> headers, std::array<uint32_t, 4> widthFields, std::array<uint32_t, 4> roots)
    {
        for (unsigned c = 0; c < 4; ++c) put(headers[c], c == 3 ? 4 : 5);
        for (unsigned c = 0; c < 4; ++c) put(widthFields[c], c == 3 ? 1 : 4);
        for (unsigned c = 0; c < 4; ++c) put(roots[c], c == 3 ? 2 : 10);
        return *this;
    }
    Stream& repeat(uint32_t v, unsigned bits, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) put(v, bits);
        return *this;
    }
    Bytes payload() const { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length())); }
};

Bytes built(const std::function<void(Stream&)>& f)
{
    Stream s;
    f(s);
    return s.payload();
}

// The raw payload of a subblock: its samples packed in slot order.
Bytes rawPayload(const CodecInstance& in, const WordFn& pixels, unsigned width, unsigned height)
{
    Bytes b(128, 0);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned s = 0; s < in.n; ++s) putWord32(&b[4 * (s + in.n * pixelMorton(x, y))], pixels(x, y, s));
    return b;
}

// --- compressSubblock at the lossless footprint -------------------------------------------------

TEST(RGB10A2Vectors, LosslessCoder)
{
    struct Case {
        const char* name;
        unsigned flag;
        uint8_t width, height;
        WordFn pixels;
        uint8_t meta;
        size_t length;
        Bytes payload;   // empty: the raw form of the covered pixels
        int header0;     // channel 0's stream header, or -1
    };
    const uint32_t kOne = sampleWord(100, 200, 300, 1);
    const Case cases[] = {
        {"32 equal pixels", 0, 8, 4, everywhere(kOne), 3, 4, wordBytes(kOne), -1},
        // Channel 0 first-sample at width 1 with bias -1 and reductions 0, 1, 1, 1 (mode 12); the
        // other channels constant.
        {"word 1 at (1,0)", 0, 8, 4, [](unsigned x, unsigned y, unsigned) { return x == 1 && y == 0 ? 1u : 0u; }, 9, 10,
         {0x6C, 0x8C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x54, 0xFD}, 12},
        // Channel 0 = 100 + 3x: the neighbour predictor (width 3, root 109, cost 93) over the first
        // sample (width 5 with bias -16, cost 160).
        {"channel 0 rising by 3", 0, 8, 4, [](unsigned x, unsigned, unsigned) { return sampleWord(100 + 3 * x, 500, 600, 2); }, 19, 20,
         {0x61, 0x8C, 0x11, 0x00, 0x6D, 0xD0, 0x87, 0xA5, 0x6D, 0x8B, 0xB6, 0x6D, 0x0B, 0x60, 0xDB, 0xB6, 0x6D, 0xC3, 0xB6, 0x0D}, 1},
        // Every candidate needs width 10 (2 for channel 3): 64 + 3 * 310 + 62 = 1056 bits, raw.
        {"checkerboard of 512", 0, 8, 4,
         [](unsigned x, unsigned y, unsigned) { return sampleWord(512 * (x % 2), 512 * (y % 2), 512 * ((x + y) % 2), 2 * (x % 2)); }, 127, 128, {}, -1},
        // The raw-writing coder stores a constant subblock raw too.
        {"flag 1, equal pixels", 1, 8, 4, everywhere(kOne), 127, 128, {}, -1},
        // Equal covered pixels: the constant form, whatever lies outside the covered area.
        {"3 x 2 covered equal pixels", 0, 3, 2, [&](unsigned x, unsigned y, unsigned) { return x < 3 && y < 2 ? kOne : 0x12345u * (x + 1); }, 3, 4,
         wordBytes(kOne), -1},
        // Channel 0 = channel 1 + 7 while channel 1 varies: channel 0 is the constant difference
        // (mode 0x13), and the subblock is not constant.
        {"channel 0 follows channel 1", 0, 8, 4, [](unsigned x, unsigned y, unsigned) { return sampleWord(7 + 5 * x + 9 * y, 5 * x + 9 * y, 3, 1); },
         0xFF, 0, {}, 0x13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = rgb10a2(1, 0, 0, c.flag);
        const Bytes src = subblockWords(in, c.pixels);
        Bytes payload(136, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        if (c.meta != 0xFF) {
            EXPECT_EQ(meta, c.meta);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_NE(meta, 3);
            EXPECT_EQ(length, meta + 1u);
        }
        const Bytes want = c.payload.empty() && c.meta == 127 ? rawPayload(in, c.pixels, c.width, c.height) : c.payload;
        EXPECT_EQ(hex(payload.data(), want.size()), hex(want));
        if (c.header0 >= 0) { EXPECT_EQ(payload[0] & 0x1F, c.header0); }
        // A predicted stream leaves the rest of its 128 bytes zero; nothing goes past them.
        if (meta != 3 && meta != 127) {
            for (size_t b = length; b < 128; ++b) ASSERT_EQ(payload[b], 0) << "byte " << b;
        }
        for (size_t b = 128; b < payload.size(); ++b) ASSERT_EQ(payload[b], 0xEE) << "byte " << b;

        Bytes out(src.size(), 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        for (unsigned y = 0; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x) ASSERT_EQ(wordAt(in, out.data(), in.subblockRowBytes, x, y, 0), c.pixels(x, y, 0)) << x << "," << y;
    }
}

// --- decompressSubblock at the lossless footprint -----------------------------------------------

struct DecodeCase {
    std::string name;
    Bytes payload;
    uint8_t meta;
    size_t result;
    WordFn expected;  // null: the error colour (zero words)
};

std::vector<DecodeCase> decodeCases()
{
    std::vector<DecodeCase> v;
    v.push_back({"cleared", Bytes(16, 0xAB), 0, 0, everywhere(0)});
    v.push_back({"constant", {0x78, 0x56, 0x34, 0x12}, 3, 4, everywhere(0x12345678)});
    // Raw: payload word k is the pixel of Morton index k (word 16 is pixel (4,0), word 8 (0,2)).
    Bytes raw(128);
    for (unsigned k = 0; k < 32; ++k) putWord32(&raw[4 * k], 0xC0000000u + 0x101u * k);
    v.push_back({"raw", raw, 127, 128, [](unsigned x, unsigned y, unsigned) { return 0xC0000000u + 0x101u * pixelMorton(x, y); }});
    const Bytes one = {0x6C, 0x8C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x54, 0xFD};
    v.push_back({"word 1 at (1,0)", one, 9, 10, [](unsigned x, unsigned y, unsigned) { return x == 1 && y == 0 ? 1u : 0u; }});
    // Channel 0 plane-predicted: width 1, root 100, slopes 3 and -1, all residuals 0; channels 1 to
    // 3 constant 500, 600 and 2.
    const Bytes plane = {0x62, 0x8C, 0x01, 0x00, 0x64, 0xD0, 0x87, 0xA5, 0xE3, 0x03, 0x00, 0x00, 0x00, 0x00};
    const WordFn planeWords = [](unsigned x, unsigned y, unsigned) { return sampleWord(100 + 3 * x - y, 500, 600, 2); };
    v.push_back({"plane", plane, 13, 14, planeWords});
    // The same stream under lengths it does not fill: the error colour, the stated length stepped.
    v.push_back({"plane, length 13", plane, 12, 13, nullptr});
    v.push_back({"plane, length 15", plane, 14, 15, nullptr});
    // Values that name no form: shorter than the head, or longer than the largest stream.
    for (uint8_t m : {1, 2, 4, 5, 6, 128, 200, 255}) v.push_back({"plane, metadata " + std::to_string(m), plane, m, 0, nullptr});
    // The head alone: every channel constant, channel 0 against channel 1 (1000 + 100).
    v.push_back({"head alone, channel 0 against channel 1", built([](Stream& s) { s.head({0x13, 3, 3, 3}, {0, 0, 0, 0}, {1000, 100, 7, 1}); }), 7, 8,
                 everywhere(sampleWord(76, 100, 7, 1))});
    // Channel 1 against itself adds its own value; channel 2 after it adds the doubled one.
    v.push_back({"channel 1 against itself", built([](Stream& s) { s.head({3, 0x13, 0x13, 3}, {0, 0, 0, 0}, {9, 300, 5, 2}); }), 7, 8,
                 everywhere(sampleWord(9, 600, 605, 2))});
    // Roots are signed fields: a decorrelated root of -1 (1023) plus channel 1.
    v.push_back({"negative root", built([](Stream& s) { s.head({3, 3, 0x13, 3}, {0, 0, 0, 0}, {0, 40, 1023, 3}); }), 7, 8,
                 everywhere(sampleWord(0, 40, 39, 3))});
    // Channel 3 at width 2 (its width field is one bit): residuals -2 .. 1 modulo 4.
    v.push_back({"channel 3 at width 2", built([](Stream& s) { s.head({3, 3, 3, 0}, {0, 0, 0, 1}, {1, 2, 3, 1}).repeat(3, 2, 31); }), 15, 16,
                 [](unsigned x, unsigned y, unsigned) { return sampleWord(1, 2, 3, x == 0 && y == 0 ? 1 : 0); }});
    // A reduction of 3 at width 2; any reduction on a constant channel.
    v.push_back({"reduction 3 at width 2", built([](Stream& s) { s.head({0x04, 3, 3, 3}, {1, 0, 0, 0}, {0, 0, 0, 0}).put(3, 2).repeat(0, 2, 3); }),
                 8, 9, nullptr});
    v.push_back({"reduction on a constant channel", built([](Stream& s) { s.head({0x07, 3, 3, 3}, {0, 0, 0, 0}, {5, 0, 0, 0}).put(1, 2).repeat(0, 2, 3); }),
                 8, 9, nullptr});
    // Four first-sample channels of width 16, 16, 16 and 2 need 64 + 31 * 50 bits: past the 1024-bit
    // bound even under the largest length.
    v.push_back({"widths past the bound", built([](Stream& s) { s.head({0, 0, 0, 0}, {15, 15, 15, 1}, {1, 1, 1, 1}); }), 126, 127, nullptr});
    return v;
}

TEST(RGB10A2Vectors, LosslessDecoder)
{
    const CodecInstance& in = rgb10a2(1, 0, 0);
    for (const DecodeCase& c : decodeCases()) {
        SCOPED_TRACE(c.name);
        Bytes payload = c.payload;
        payload.resize(128, 0);
        const size_t pitch = in.subblockRowBytes + 8;
        Bytes out(pitch * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), pitch, payload.data(), c.meta, kTarnComponentUNorm, payload.size()), c.result);
        for (unsigned y = 0; y < in.subblockHeight; ++y) {
            for (unsigned x = 0; x < in.subblockWidth; ++x)
                ASSERT_EQ(wordAt(in, out.data(), pitch, x, y, 0), c.expected ? c.expected(x, y, 0) : 0) << "pixel " << x << "," << y;
            for (unsigned b = in.subblockRowBytes; b < pitch; ++b) ASSERT_EQ(out[y * pitch + b], 0xEE) << "past the row";
        }
        // Neither the component type nor the payload's alignment changes a lossless form; the
        // raw-writing instance decodes alike.
        for (size_t offset : {1, 2, 7}) {
            Bytes shifted(offset, 0x5A);
            shifted.insert(shifted.end(), payload.begin(), payload.end());
            Bytes again(out.size(), 0xEE);
            rgb10a2(1, 0, 0, 1).decompressSubblock(again.data(), pitch, shifted.data() + offset, c.meta, kTarnComponentSNorm, payload.size());
            EXPECT_EQ(hex(again), hex(out)) << "at offset " << offset;
        }
    }
}

// --- The size limits of the predicted form -------------------------------------------------------

// Channel c's values for a first-sample candidate of width r whose quadrants keep widths q[0..3]
// (q[0] = r): quadrant 0 holds -2^(r-1) and 2^(r-1) - 1 (no bias), quadrant k its width's most
// negative value once, every other sample the root. Its cost is 7 r + 8 (q1 + q2 + q3), plus 8 when
// a quadrant is reduced. Each channel has its own slots, so that no difference of two channels
// costs less.
struct ChannelShape {
    unsigned r;
    std::array<unsigned, 4> q;
};
uint32_t shapedValue(const ChannelShape& s, unsigned c, unsigned slot, uint32_t root)
{
    const unsigned quadrant = slot / 8, j = slot % 8, first = 1 + 2 * (c % 3);
    int32_t v = 0;
    if (quadrant == 0 && j == first) v = -(1 << (s.r - 1));
    else if (quadrant == 0 && j == first + 1) v = (1 << (s.r - 1)) - 1;
    else if (quadrant != 0 && j == first && s.q[quadrant] != 0) v = -(1 << (s.q[quadrant] - 1));
    return (root + static_cast<uint32_t>(v)) & (c == 3 ? 3u : 0x3FFu);
}
// The samples of a subblock of these channel shapes (r = 0: the channel is the constant root).
WordFn shapedPixels(const ChannelShape (&shapes)[4])
{
    return [&shapes](unsigned x, unsigned y, unsigned) {
        constexpr uint32_t kRoots[4] = {700, 300, 520, 2};
        unsigned v[4];
        for (unsigned c = 0; c < 4; ++c) v[c] = shapes[c].r == 0 ? kRoots[c] : shapedValue(shapes[c], c, pixelMorton(x, y), kRoots[c]);
        return sampleWord(v[0], v[1], v[2], v[3]);
    };
}
constexpr uint8_t kLossy = 0xF0;

TEST(RGB10A2Vectors, PredictedFormLimits)
{
    struct Case {
        unsigned cost;
        ChannelShape shapes[4];  // r = 0: the channel is constant
        // Metadata at footprints 0 to 3.
        uint8_t meta[4];
    };
    const Case cases[] = {
        // 448 bits: the lossless form of 64 bytes at every footprint (metadata 63); 449 bits: the
        // lossy form at footprint 3.
        {448, {{10, {10, 9, 10, 10}}, {}, {5, {5, 2, 3, 5}}, {1, {1, 0, 0, 0}}}, {63, 63, 63, 63}},
        {449, {{10, {10, 9, 10, 10}}, {}, {4, {4, 3, 4, 4}}, {1, {1, 0, 0, 0}}}, {64, 64, 64, kLossy}},
        // 576 bits: 80 bytes at footprints 0 to 2; 577: lossy at footprint 2.
        {576, {{9, {9, 6, 6, 6}}, {10, {10, 10, 10, 10}}, {3, {3, 0, 0, 0}}, {2, {2, 0, 0, 0}}}, {79, 79, 79, kLossy}},
        {577, {{9, {9, 6, 6, 7}}, {10, {10, 10, 10, 10}}, {3, {3, 0, 0, 0}}, {1, {1, 0, 0, 0}}}, {80, 80, kLossy, kLossy}},
        // 832 bits: 112 bytes at footprints 0 and 1; 833: lossy at every lossy footprint.
        {832, {{10, {10, 7, 7, 8}}, {10, {10, 10, 10, 10}}, {10, {10, 7, 7, 7}}, {2, {2, 0, 0, 0}}}, {111, 111, kLossy, kLossy}},
        {833, {{10, {10, 7, 9, 10}}, {10, {10, 10, 10, 10}}, {9, {9, 6, 6, 6}}, {2, {2, 0, 0, 0}}}, {112, kLossy, kLossy, kLossy}},
        // A stream of 64 + 952 = 1016 bits takes 127 bytes (metadata 126); one bit more is raw.
        {952, {{10, {10, 9, 10, 10}}, {10, {10, 10, 10, 10}}, {10, {10, 9, 10, 10}}, {2, {2, 0, 0, 0}}}, {126, kLossy, kLossy, kLossy}},
        {953, {{10, {10, 9, 10, 10}}, {10, {10, 10, 10, 10}}, {10, {10, 9, 10, 10}}, {1, {1, 0, 0, 1}}}, {127, kLossy, kLossy, kLossy}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cost " + std::to_string(c.cost));
        const WordFn pixels = shapedPixels(c.shapes);
        unsigned cost = 0;
        for (const ChannelShape& s : c.shapes) {
            if (s.r == 0) continue;
            cost += 7 * s.r + 8 * (s.q[1] + s.q[2] + s.q[3]);
            if (s.q[1] < s.r || s.q[2] < s.r || s.q[3] < s.r) cost += 8;
        }
        ASSERT_EQ(cost, c.cost) << "the shapes add up";
        for (unsigned fp = 0; fp < 4; ++fp) {
            const CodecInstance& in = rgb10a2(1, 1, fp);
            const Bytes src = subblockWords(in, pixels);
            Bytes payload(128, 0xEE);
            uint8_t meta = 0;
            const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
            if (c.meta[fp] == kLossy) {
                EXPECT_GE(meta, kLossy) << "footprint " << fp;
                EXPECT_EQ(length, in.budget) << "footprint " << fp;
                continue;
            }
            EXPECT_EQ(meta, c.meta[fp]) << "footprint " << fp;
            if (meta == 127) continue;
            // Every channel first-sample; the stream ends in the last byte of its length.
            EXPECT_EQ(length, (64 + c.cost + 7) / 8u) << "footprint " << fp;
            BitReader r(payload.data(), 64);
            for (unsigned ch = 0; ch < 4; ++ch) EXPECT_EQ(r.get(ch == 3 ? 4 : 5) & 3, c.shapes[ch].r == 0 ? 3u : 0u) << "channel " << ch;
            // Payload bytes from the length to the footprint's budget are zero.
            for (size_t b = length; b < in.budget; ++b) ASSERT_EQ(payload[b], 0) << "footprint " << fp << " byte " << b;
            Bytes out(src.size());
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
            EXPECT_EQ(hex(out), hex(src));
        }
    }
}

TEST(RGB10A2Vectors, PredictedFormsReadOnlyWithinTheirFootprint)
{
    // A stream of 103 bytes (metadata 0x66), 112 bytes (0x6F) and 80 bytes (0x4F): each decodes at
    // the footprints whose budget holds it and names no form at the others.
    struct Case {
        ChannelShape shapes[4];
        uint8_t meta;
        bool decodes[4];
    };
    const Case cases[] = {
        {{{10, {10, 10, 10, 10}}, {10, {10, 10, 10, 10}}, {6, {6, 3, 3, 5}}, {}}, 0x66, {true, true, false, false}},
        {{{10, {10, 7, 7, 8}}, {10, {10, 10, 10, 10}}, {10, {10, 7, 7, 7}}, {2, {2, 0, 0, 0}}}, 0x6F, {true, true, false, false}},
        {{{9, {9, 6, 6, 6}}, {10, {10, 10, 10, 10}}, {3, {3, 0, 0, 0}}, {2, {2, 0, 0, 0}}}, 0x4F, {true, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("metadata " + std::to_string(c.meta));
        const WordFn pixels = shapedPixels(c.shapes);
        const CodecInstance& lossless = rgb10a2(1, 1, 0);
        const Bytes src = subblockWords(lossless, pixels);
        Bytes payload(128);
        uint8_t meta = 0;
        const size_t length = lossless.compressSubblock(payload.data(), meta, src.data(), lossless.subblockRowBytes, 8, 4, kTarnComponentUNorm);
        ASSERT_EQ(meta, c.meta);
        for (unsigned fp = 0; fp < 4; ++fp) {
            const CodecInstance& in = rgb10a2(1, 1, fp);
            Bytes out(src.size(), 0xEE);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, 128), c.decodes[fp] ? length : 0)
                << "footprint " << fp;
            EXPECT_EQ(hex(out), c.decodes[fp] ? hex(src) : hex(Bytes(src.size(), 0))) << "footprint " << fp;
        }
    }
}

// --- Multi-sample placement ----------------------------------------------------------------------

TEST(RGB10A2Vectors, RawSubblocksAtEverySampleCount)
{
    // Distinct samples; the raw payload lists them pixel by pixel in the Morton order of the
    // subblock's pixels, each pixel's samples together.
    struct Case {
        unsigned n;
        // The pixels (column, row) whose samples fill the payload in order.
        std::vector<std::pair<unsigned, unsigned>> order;
    };
    const Case cases[] = {
        {8, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        {4, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}}},
        {2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 2}, {3, 2}, {2, 3}, {3, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("samples " + std::to_string(c.n));
        const CodecInstance& in = rgb10a2(c.n, 0, 0, 1);
        const WordFn pixels = [](unsigned x, unsigned y, unsigned s) { return 0x80000000u | (x << 16) | (y << 8) | s; };
        const Bytes src = subblockWords(in, pixels);
        Bytes payload(128);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(in.subblockWidth),
                                      static_cast<uint8_t>(in.subblockHeight), kTarnComponentUNorm),
                  128u);
        EXPECT_EQ(meta, 127);
        unsigned k = 0;
        for (auto [x, y] : c.order)
            for (unsigned s = 0; s < c.n; ++s, ++k) ASSERT_EQ(word32(&payload[4 * k]), pixels(x, y, s)) << "word " << k;
        // At eight samples that is the subblock's two rows one after the other.
        if (c.n == 8) { EXPECT_EQ(hex(payload), hex(src)); }
        Bytes out(src.size());
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, 128), 128u);
        EXPECT_EQ(hex(out), hex(src));
    }
}

TEST(RGB10A2Vectors, NeighbourPredictorNeedsItsExtent)
{
    // Channel 0 rising by 3 from sample to sample in slot order, which only the neighbour predictor
    // codes at width 3: it is a candidate at eight samples for one pixel, at four samples from two
    // columns, at two samples from two columns and two rows.
    struct Case {
        unsigned n;
        uint8_t width, height;
        bool neighbour;
    };
    const Case cases[] = {
        {8, 1, 1, true}, {4, 1, 2, false}, {4, 2, 1, true}, {2, 1, 4, false}, {2, 4, 1, false}, {2, 2, 2, true}, {1, 3, 4, false}, {1, 4, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " samples, " + std::to_string(c.width) + " x " + std::to_string(c.height));
        const CodecInstance& in = rgb10a2(c.n, 0, 0);
        const Bytes src = subblockWords(in, [&](unsigned x, unsigned y, unsigned s) {
            const Position p = storagePosition(s + c.n * pixelMorton(x, y));
            return sampleWord(100 + 3 * p.x, 5, 6, 1);
        });
        Bytes payload(128);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        ASSERT_NE(meta, 127);
        EXPECT_EQ((payload[0] & 3) == 1, c.neighbour);
        Bytes out(src.size());
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        for (unsigned y = 0; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x)
                for (unsigned s = 0; s < c.n; ++s) ASSERT_EQ(wordAt(in, out.data(), in.subblockRowBytes, x, y, s), wordAt(in, src.data(), in.subblockRowBytes, x, y, s));
    }
}

// --- The macroblock layer ------------------------------------------------------------------------

TEST(RGB10A2Vectors, Macroblocks)
{
    // One colour: eight constant subblocks, the word eight times.
    const CodecInstance& one = rgb10a2(1, 0, 0);
    Bytes img(one.densePitch * one.macroblockHeight);
    for (size_t i = 0; i < img.size(); i += 4) putWord32(&img[i], 0x9ABCDEF0);
    Bytes payload(1024, 0xEE);
    uint8_t meta[8];
    EXPECT_EQ(one.compressMacroblock(img.data(), one.densePitch, payload.data(), meta, 16, 16, kTarnComponentUNorm), 32u);
    EXPECT_EQ(hex(meta, 8), "03 03 03 03 03 03 03 03");
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(word32(&payload[4 * i]), 0x9ABCDEF0u);
    EXPECT_EQ(payload[32], 0xEE);

    // 9 x 5 pixels: subblocks at (0,0), (0,4), (8,0), (8,4) in order 0 and (0,0), (8,0), (0,4), (8,4)
    // in order 1, the ones at column 8 one pixel wide and those at row 4 one row high (raw-writing:
    // the raw form shows which samples were read).
    for (unsigned so : {0u, 1u}) {
        SCOPED_TRACE("subblock order " + std::to_string(so));
        const CodecInstance& in = rgb10a2(1, so, 0, 1);
        Bytes src(in.densePitch * in.macroblockHeight);
        for (unsigned y = 0; y < 16; ++y)
            for (unsigned x = 0; x < 16; ++x) putWord32(&src[y * in.densePitch + 4 * x], 0x40000000u | y << 8 | x);
        Bytes p(1024, 0xEE);
        uint8_t m[8];
        EXPECT_EQ(in.compressMacroblock(src.data(), in.densePitch, p.data(), m, 9, 5, kTarnComponentUNorm), 512u);
        EXPECT_EQ(hex(m, 8), "7F 7F 7F 7F 00 00 00 00");
        const unsigned originsX[2][4] = {{0, 0, 8, 8}, {0, 8, 0, 8}}, originsY[2][4] = {{0, 4, 0, 4}, {0, 0, 4, 4}};
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned ox = originsX[so][i], oy = originsY[so][i];
            for (unsigned k = 0; k < 32; ++k) {
                const Position at = storagePosition(k);
                const bool covered = ox + at.x < 9 && oy + at.y < 5;
                ASSERT_EQ(word32(&p[128 * i + 4 * k]), covered ? (0x40000000u | (oy + at.y) << 8 | (ox + at.x)) : 0u) << "subblock " << i << " word " << k;
            }
        }
    }

    // Raw-writing a whole macroblock: eight raw subblocks, 1024 bytes.
    const CodecInstance& raw = rgb10a2(4, 0, 0, 1);
    Bytes p(1024, 0xEE);
    uint8_t rawMeta[8];
    EXPECT_EQ(raw.compressMacroblock(img.data(), raw.densePitch, p.data(), rawMeta, 255, 255, kTarnComponentUNorm), 1024u);
    EXPECT_EQ(hex(rawMeta, 8), "7F 7F 7F 7F 7F 7F 7F 7F");

    // Metadata all 0: zeros everywhere and no payload byte read (the area is empty).
    const uint8_t cleared[8] = {};
    Bytes out(img.size(), 0xEE);
    EXPECT_EQ(one.decompressMacroblockInArea(out.data(), one.densePitch, nullptr, 0, cleared, kTarnComponentUNorm), 0u);
    EXPECT_EQ(hex(out), hex(Bytes(img.size(), 0)));

    // At the staging pitch and at a wider one the decoder writes the macroblock's rows only.
    Bytes wide((one.densePitch + 16) * 16, 0xEE);
    one.decompressMacroblock(wide.data(), one.densePitch + 16, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    for (unsigned y = 0; y < 16; ++y) {
        for (unsigned x = 0; x < 16; ++x) ASSERT_EQ(word32(&wide[y * (one.densePitch + 16) + 4 * x]), 0x9ABCDEF0u);
        EXPECT_EQ(hex(&wide[y * (one.densePitch + 16) + one.densePitch], 16), hex(Bytes(16, 0xEE)));
    }
}

} // namespace
} // namespace TarnTest
