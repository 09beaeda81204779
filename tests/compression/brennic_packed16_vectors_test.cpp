// Byte vectors and worked examples of the packed 16-bit formats (5-6-5, 4-4-4-4, 5-5-5-1, 1-5-5-5):
// the predictor of one channel, the subblock decoder and coder, the size limit of the predicted
// form, and the macroblock layer with its raw store.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "tests/compression/packed16_instances.h"

namespace TarnTest {
namespace {

// A predicted stream of a packed format: the head of C channel headers (5 bits), C width fields
// (3 bits) and C roots as wide as their channels, then whatever fields follow.
struct Stream : StreamBuilder<Stream> {
    unsigned pf;
    explicit Stream(unsigned format) : pf(format) {}
    Stream& head(std::initializer_list<uint32_t> headers, std::initializer_list<uint32_t> widthFields, std::initializer_list<uint32_t> roots)
    {
        for (uint32_t h : headers) put(h, 5);
        for (uint32_t f : widthFields) put(f, 3);
        unsigned c = 0;
        for (uint32_t r : roots) put(r, packedLayout(pf).bits[c++]);
        return *this;
    }
    // `count` fields of `bits` bits, all holding v.
    Stream& repeat(uint32_t v, unsigned bits, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) put(v, bits);
        return *this;
    }
    Bytes payload() const { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length())); }
};

TexelFn everywhere(uint16_t t)
{
    return [t](unsigned, unsigned, unsigned) { return t; };
}
// The texel of every slot k, for the raw-form cases: k in both bytes.
uint16_t slotWord(unsigned k) { return static_cast<uint16_t>(k | (k + 0x40) << 8); }

// --- The predictor ------------------------------------------------------------------------------

template <PixelFormat PF>
typename PixelFormatTraits<PF>::Grid gridOf(const std::function<std::array<unsigned, 4>(unsigned x, unsigned y)>& f)
{
    typename PixelFormatTraits<PF>::Grid g{};
    using Lane = typename PixelFormatTraits<PF>::Pixel::Lane;
    for (unsigned x = 0; x < 8; ++x)
        for (unsigned y = 0; y < 4; ++y) {
            const auto v = f(x, y);
            for (unsigned c = 0; c < PixelFormatTraits<PF>::Pixel::kChannels; ++c) g.at(x, y).c[c] = static_cast<Lane>(v[c]);
        }
    return g;
}

// What a candidate's record holds after construction.
struct CandidateFields {
    uint8_t header;
    int32_t root;
    uint8_t width;
    int32_t bias;
    std::array<uint8_t, 4> reductions;
    uint64_t residualBits, extraHeaderBits;
    friend bool operator==(const CandidateFields&, const CandidateFields&) = default;
    friend void PrintTo(const CandidateFields& f, std::ostream* os)
    {
        *os << "header " << int(f.header) << " root " << f.root << " width " << int(f.width) << " bias " << f.bias << " reductions "
            << int(f.reductions[0]) << "," << int(f.reductions[1]) << "," << int(f.reductions[2]) << "," << int(f.reductions[3]) << " residual bits "
            << f.residualBits << " header bits " << f.extraHeaderBits;
    }
};

struct PredictorCase {
    const char* name;
    unsigned pf;
    PredictorType type;
    uint8_t channel, extentX, extentY;
    bool decorrelate;
    std::function<std::array<unsigned, 4>(unsigned x, unsigned y)> grid;
    CandidateFields expected;
};

template <PixelFormat PF>
void expectPredictor(const PredictorCase& c)
{
    const Predictor<PF, 0> p(c.type, c.channel, gridOf<PF>(c.grid), c.extentX, c.extentY, c.decorrelate);
    const CandidateFields got{p.header, p.root, p.width, p.bias, {p.reduction[0], p.reduction[1], p.reduction[2], p.reduction[3]}, p.residualBits,
                              p.extraHeaderBits};
    EXPECT_EQ(got, c.expected);
}

TEST(Packed16Vectors, PredictorCandidates)
{
    constexpr uint64_t kUnusable = UINT64_MAX;
    using A = std::array<unsigned, 4>;
    // Channel 0 of the grid as given by a table of the 8 x 4 values, row by row.
    auto rows = [](std::array<std::array<int, 8>, 4> t, A others = {}) {
        return [t, others](unsigned x, unsigned y) {
            A a = others;
            a[0] = static_cast<unsigned>(t[y][x]) & 31;
            return a;
        };
    };
    const PredictorCase cases[] = {
        // 4-4-4-4, channel 0 equal to the grid column.
        {"4444 column, first sample", kPixelFormat4444, PredictorType::FirstSample, 0, 8, 4, false, [](unsigned x, unsigned) { return A{x, 0, 0, 0}; },
         {0x08, 0, 3, -4, {0, 0, 0, 0}, 93, 3}},
        {"4444 column, neighbour", kPixelFormat4444, PredictorType::Neighbor, 0, 8, 4, false, [](unsigned x, unsigned) { return A{x, 0, 0, 0}; },
         {0x05, 3, 2, 0, {1, 1, 0, 0}, 47, 8}},
        {"4444 constant channel", kPixelFormat4444, PredictorType::Neighbor, 1, 8, 4, false, [](unsigned x, unsigned) { return A{x, 9, 0, 0}; },
         {0x03, 9, 0, 0, {0, 0, 0, 0}, 0, 0}},
        // -8 and 7 in one channel: 4 bits, no bias.
        {"4444 residuals -8 and 7", kPixelFormat4444, PredictorType::FirstSample, 0, 8, 4, false,
         [](unsigned x, unsigned y) { return A{x == 1 && y == 0 ? 8u : x == 2 && y == 0 ? 7u : 0u, 0, 0, 0}; },
         {0x04, 0, 4, 0, {0, 3, 3, 3}, 7 * 4 + 8 * 3, 8}},
        {"4444 neighbour over 3 columns", kPixelFormat4444, PredictorType::Neighbor, 0, 3, 4, false, [](unsigned x, unsigned) { return A{x, 0, 0, 0}; },
         {0, 0, 0, 0, {0, 0, 0, 0}, 0, kUnusable}},
        // 5-5-5-1: residuals spanning 0 to 7, -1 to 6 and -4 to 3 in every quadrant.
        {"5551 span 0..7", kPixelFormat5551, PredictorType::FirstSample, 0, 8, 4, false,
         rows({{{0, 7, 1, 2, 0, 7, 0, 7}, {0, 7, 0, 7, 0, 7, 0, 7}, {0, 7, 0, 7, 0, 7, 0, 7}, {0, 7, 0, 7, 0, 7, 0, 7}}}),
         {0x08, 0, 3, -4, {0, 0, 0, 0}, 93, 3}},
        {"5551 span -1..6", kPixelFormat5551, PredictorType::FirstSample, 0, 8, 4, false,
         rows({{{0, 6, -1, 6, -1, 6, -1, 6}, {-1, 6, -1, 6, -1, 6, -1, 6}, {-1, 6, -1, 6, -1, 6, -1, 6}, {-1, 6, -1, 6, -1, 6, -1, 6}}}),
         {0x08, 0, 3, -3, {0, 0, 0, 0}, 93, 3}},
        {"5551 span -4..3", kPixelFormat5551, PredictorType::FirstSample, 0, 8, 4, false,
         rows({{{0, 3, -4, 3, -4, 3, -4, 3}, {-4, 3, -4, 3, -4, 3, -4, 3}, {-4, 3, -4, 3, -4, 3, -4, 3}, {-4, 3, -4, 3, -4, 3, -4, 3}}}),
         {0x00, 0, 3, 0, {0, 0, 0, 0}, 93, 0}},
        // 5 bits wide with one quadrant all zero: reduction 3, width 2.
        {"5551 zero quadrant at width 5", kPixelFormat5551, PredictorType::FirstSample, 0, 8, 4, false,
         rows({{{0, 15, 0, 0, 0, -16, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 15, 0, 0}}}),
         {0x04, 0, 5, 0, {0, 3, 0, 0}, 7 * 5 + 8 * (2 + 5 + 5), 8}},
        // The 1-bit channel: residuals -1 and 0 only, width 1 at most, never a bias; a quadrant of
        // zeros is reduced to width 0 and the reductions still cost their 8 bits.
        {"5551 1-bit channel", kPixelFormat5551, PredictorType::FirstSample, 3, 8, 4, false,
         [](unsigned x, unsigned y) { return A{0, 0, 0, x == 6 && y == 1 ? 1u : 0u}; }, {0x04, 0, 1, 0, {1, 1, 0, 1}, 8, 8}},
        {"1555 1-bit channel, neighbour", kPixelFormat1555, PredictorType::Neighbor, 0, 8, 4, false,
         [](unsigned x, unsigned) { return A{x & 1, 0, 0, 0}; }, {0x01, 1, 1, 0, {0, 0, 0, 0}, 31, 0}},
        // Grey: channels 0 and 2 equal channel 1 code as the difference at no cost.
        {"5551 grey against channel 1", kPixelFormat5551, PredictorType::FirstSample, 2, 8, 4, true,
         [](unsigned x, unsigned y) { return A{3 * x + y, 3 * x + y, 3 * x + y, 1}; }, {0x13, 0, 0, 0, {0, 0, 0, 0}, 0, 0}},
        // 1-5-5-5: channel 3 at a constant offset to channel 2.
        {"1555 offset to channel 2", kPixelFormat1555, PredictorType::FirstSample, 3, 8, 4, true,
         [](unsigned x, unsigned y) { return A{0, 0, 2 * x + y, (2 * x + y + 29) & 31}; }, {0x13, -3, 0, 0, {0, 0, 0, 0}, 0, 0}},
        // One row covered: quadrants 1 and 3 hold no covered position and keep the full width.
        {"5551 extent 8 x 1", kPixelFormat5551, PredictorType::FirstSample, 0, 8, 1, false,
         [](unsigned x, unsigned y) { return A{y == 0 && x == 1 ? 1u : y == 0 ? 0u : 9u, 0, 0, 0}; },
         {0x0C, 0, 1, -1, {0, 0, 1, 0}, 7 + 8 + 8, 8 + 1}},
        {"5551 neighbour over one row", kPixelFormat5551, PredictorType::Neighbor, 0, 8, 1, false, [](unsigned x, unsigned) { return A{x, 0, 0, 0}; },
         {0, 0, 0, 0, {0, 0, 0, 0}, 0, kUnusable}},
        // 5-6-5: channel 0 following the top five bits of channel 1.
        {"565 against channel 1", kPixelFormat565, PredictorType::FirstSample, 0, 8, 4, true,
         [](unsigned x, unsigned y) { return A{((9 * x + 5 * y) & 63) >> 1, (9 * x + 5 * y) & 63, 4, 0}; }, {0x13, 0, 0, 0, {0, 0, 0, 0}, 0, 0}},
        // Residuals 0 and 1 in every quadrant: width 1, bias -1; -1 and 0: width 1, no bias.
        {"565 residuals 0 and 1", kPixelFormat565, PredictorType::FirstSample, 2, 8, 4, false,
         [](unsigned x, unsigned y) { return A{0, 0, 10 + ((x + y) & 1), 0}; }, {0x08, 10, 1, -1, {0, 0, 0, 0}, 31, 1}},
        {"565 residuals -1 and 0", kPixelFormat565, PredictorType::FirstSample, 1, 8, 4, false,
         [](unsigned x, unsigned y) { return A{0, 40 - ((x + y) & 1), 0, 0}; }, {0x00, 40, 1, 0, {0, 0, 0, 0}, 31, 0}},
        {"565 neighbour over 3 x 4", kPixelFormat565, PredictorType::Neighbor, 1, 3, 4, false, [](unsigned x, unsigned) { return A{0, x, 0, 0}; },
         {0, 0, 0, 0, {0, 0, 0, 0}, 0, kUnusable}},
    };
    for (const PredictorCase& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.pf) {
        case kPixelFormat565: expectPredictor<kPixelFormat565>(c); break;
        case kPixelFormat4444: expectPredictor<kPixelFormat4444>(c); break;
        case kPixelFormat5551: expectPredictor<kPixelFormat5551>(c); break;
        default: expectPredictor<kPixelFormat1555>(c); break;
        }
    }
}

TEST(Packed16Vectors, PredictorResidualsAndRebuild)
{
    // Differences are taken modulo the channel's width: 0 after 15 is +1, 15 after 0 is -1.
    using P4 = Predictor<kPixelFormat4444, 0>;
    auto g = gridOf<kPixelFormat4444>([](unsigned x, unsigned y) { return std::array<unsigned, 4>{x == 1 && y == 0 ? 15u : x == 5 ? 15u : 0u}; });
    const P4 n(PredictorType::Neighbor, 0, g, 8, 4);
    EXPECT_EQ(n.residual[gridIndex(0, 0)], 1) << "0 predicted from 15 at (1,0)";
    EXPECT_EQ(n.residual[gridIndex(5, 0)], -1) << "15 predicted from 0 at (4,0)";

    // 31 in a 5-bit channel: the rebuilt grid holds it sign-extended; packing keeps its five bits.
    using P565 = Predictor<kPixelFormat565, 0>;
    auto g565 = gridOf<kPixelFormat565>([](unsigned, unsigned) { return std::array<unsigned, 4>{31, 0, 0, 0}; });
    const P565 p(PredictorType::FirstSample, 0, g565, 8, 4);
    EXPECT_EQ(p.header, 0x03);
    PixelFormatTraits<kPixelFormat565>::Grid out{};
    p.decompress(out);
    for (const auto& cell : out.cell) {
        EXPECT_EQ(cell.c[0] & 0x1F, 31);
        uint8_t texel[2];
        PixelFormatTraits<kPixelFormat565>::packSample(cell, texel);
        EXPECT_EQ(word16(texel), 31);
    }
}

// --- decompressSubblock -------------------------------------------------------------------------

struct DecodeCase {
    std::string name;
    unsigned pf, n;
    Bytes payload;
    uint8_t meta;
    size_t result;
    TexelFn expected;  // null: the error fill (zeros)
};

std::vector<DecodeCase> decodeCases()
{
    std::vector<DecodeCase> v;
    // Constant form at every sample count.
    for (unsigned n : {1u, 2u, 4u, 8u}) v.push_back({"constant 0x1234", kPixelFormat5551, n, {0x34, 0x12}, 1, 2, everywhere(0x1234)});
    v.push_back({"4444 constant", kPixelFormat4444, 1, {0x3C, 0x5A}, 1, 2, everywhere(0x5A3C)});

    // 5-5-5-1: the head alone, four constant channels with roots 3, -5, 9, -1: one texel everywhere.
    const Bytes head5551 = {0x63, 0x8C, 0x01, 0x00, 0x63, 0xA7};
    v.push_back({"5551 head alone", kPixelFormat5551, 1, head5551, 5, 6, everywhere(0xA763)});
    v.push_back({"5551 head alone at 8 samples", kPixelFormat5551, 8, head5551, 5, 6, everywhere(0xA763)});
    v.push_back({"5551 head alone, length 5", kPixelFormat5551, 1, head5551, 4, 5, nullptr});
    v.push_back({"5551 head alone, length 7", kPixelFormat5551, 1, head5551, 6, 7, nullptr});
    // Channel 3 under the difference receives bit 4 of channel 1 (root -16): 0x8200. In 1-5-5-5
    // channel 0 receives bit 4 of channel 2: 0x0401.
    v.push_back({"5551 1-bit channel against channel 1", kPixelFormat5551, 1, {0x63, 0x8C, 0x09, 0x00, 0x00, 0x02}, 5, 6, everywhere(0x8200)});
    v.push_back({"1555 1-bit channel against channel 2", kPixelFormat1555, 2, {0x73, 0x8C, 0x01, 0x00, 0x00, 0x04}, 5, 6, everywhere(0x0401)});
    // Metadata 2 to 4 state lengths 3 to 5 in these two formats, too short for any stream.
    for (uint8_t m : {2, 3, 4}) v.push_back({"5551 metadata " + std::to_string(m), kPixelFormat5551, 1, head5551, m, m + 1u, nullptr});
    for (uint8_t m : {64, 200, 255}) v.push_back({"1555 metadata " + std::to_string(m), kPixelFormat1555, 1, head5551, m, 0, nullptr});

    // 4-4-4-4: the head alone with modes 0x03, 0x1B, 0x03, 0x13 (width codes 7 ignored, a bias of
    // no bits) and roots 1, 2, 3, 4: 0x7351.
    const Bytes head4444 = {0x63, 0x8F, 0xF9, 0xFF, 0x21, 0x43};
    v.push_back({"4444 head alone", kPixelFormat4444, 1, head4444, 5, 6, everywhere(0x7351)});
    v.push_back({"4444 head alone, length 7", kPixelFormat4444, 1, head4444, 6, 7, nullptr});
    // Metadata 2 to 4 are never decodable in 4-4-4-4: they state no length.
    for (uint8_t m : {2, 3, 4}) v.push_back({"4444 metadata " + std::to_string(m), kPixelFormat4444, 1, head4444, m, 0, nullptr});
    v.push_back({"4444 metadata 64", kPixelFormat4444, 1, head4444, 64, 0, nullptr});
    // Channel 0 plane-predicted with slopes 1 and -1 and one residual of -1 at (5,2).
    v.push_back({"4444 plane", kPixelFormat4444, 1, {0x62, 0x8C, 0x09, 0x00, 0x50, 0x69, 0x0D, 0x00, 0x00, 0x10, 0x00}, 10, 11,
                 [](unsigned x, unsigned y, unsigned) {
                     const unsigned c0 = x == 5 && y == 2 ? 2 : (x - y) & 15;
                     return static_cast<uint16_t>(c0 | 5 << 4 | 9 << 8 | 15 << 12);
                 }});
    v.push_back({"4444 neighbour with reductions", kPixelFormat4444, 1,
                 {0x65, 0x8C, 0x11, 0x00, 0x53, 0xF9, 0x05, 0xEF, 0x8F, 0xAA, 0xAA, 0xA2, 0x2A}, 12, 13,
                 [](unsigned x, unsigned, unsigned) { return static_cast<uint16_t>(x | 5 << 4 | 9 << 8 | 15 << 12); }});

    // 5-6-5: a 40-bit head; metadata 2 and 3 are never decodable.
    const Bytes head565 = {0x63, 0x0C, 0x00, 0x55, 0x3D};
    v.push_back({"565 head alone", kPixelFormat565, 1, head565, 4, 5, everywhere(0x3D55)});
    v.push_back({"565 head alone at 4 samples", kPixelFormat565, 4, head565, 4, 5, everywhere(0x3D55)});
    v.push_back({"565 head alone, length 6", kPixelFormat565, 1, head565, 5, 6, nullptr});
    for (uint8_t m : {2, 3, 64, 255}) v.push_back({"565 metadata " + std::to_string(m), kPixelFormat565, 1, head565, m, 0, nullptr});
    // Channel 0 first-sample with 2-bit residuals -1, 0, 1, -2 repeating from slot 1: rebuilt
    // modulo 32. At one sample row 0 holds slots 0, 1, 4, 5, 16, 17, 20, 21.
    v.push_back({"565 two-bit residuals", kPixelFormat565, 1, {0x60, 0x8C, 0x00, 0x00, 0x00, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0x13}, 12, 13,
                 [](unsigned x, unsigned y, unsigned) {
                     const unsigned k = SampleLayout<1>::storageIndex(x, y, 0);
                     return static_cast<uint16_t>(k == 0 ? 0 : ((k % 4) + 30) & 31);
                 }});
    // The same stream with the unused top bits of its last byte set.
    v.push_back({"565 two-bit residuals, trailing bits set", kPixelFormat565, 1,
                 {0x60, 0x8C, 0x00, 0x00, 0x00, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0xD3}, 12, 13, v.back().expected});
    // Three first-sample channels of width 8 need 40 + 31 * 24 bits, past the 512-bit bound
    // whatever the length; at width 5 they need 505 bits, one past 63 bytes. (Channel 1's root is 1:
    // a decoded subblock would not be zeros.)
    for (uint8_t m : {4, 62})
        v.push_back({"565 width 8 at length " + std::to_string(m + 1), kPixelFormat565, 1, {0x00, 0x80, 0xFF, 0x20, 0x00}, m, m + 1u, nullptr});
    v.push_back({"565 width 5 at length 63", kPixelFormat565, 1, {0x00, 0x00, 0x92, 0x20, 0x00}, 62, 63, nullptr});
    return v;
}

TEST(Packed16Vectors, DecompressSubblock)
{
    for (const DecodeCase& c : decodeCases()) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = packed16Instance(c.pf, c.n);
        // Bytes after the payload hold junk, which changes nothing.
        Bytes payload = c.payload;
        payload.resize(64, 0xA5);
        const size_t pitch = in.subblockRowBytes + 6;
        Bytes out(pitch * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), pitch, payload.data(), c.meta, kTarnComponentUNorm, payload.size()), c.result);
        for (unsigned y = 0; y < in.subblockHeight; ++y) {
            for (unsigned x = 0; x < in.subblockWidth; ++x)
                for (unsigned s = 0; s < in.n; ++s)
                    ASSERT_EQ(texelAt(in, out.data(), pitch, x, y, s), c.expected ? c.expected(x, y, s) : 0)
                        << "pixel " << x << "," << y << " sample " << s;
            for (unsigned b = in.subblockRowBytes; b < pitch; ++b) ASSERT_EQ(out[y * pitch + b], 0xEE) << "past the row";
        }
        // Neither the component type nor the payload's alignment changes anything.
        for (size_t offset : {1, 3, 6}) {
            Bytes shifted(offset, 0x5A);
            shifted.insert(shifted.end(), payload.begin(), payload.end());
            Bytes again(out.size(), 0xEE);
            in.decompressSubblock(again.data(), pitch, shifted.data() + offset, c.meta, kTarnComponentSNorm, payload.size());
            EXPECT_EQ(hex(again), hex(out)) << "at offset " << offset;
        }
    }
}

TEST(Packed16Vectors, DecompressBuiltStreams)
{
    struct Case {
        const char* name;
        unsigned pf;
        std::function<void(Stream&)> build;
        TexelFn expected;  // null: rejected
    };
    const Case cases[] = {
        // Header bits 29 to 31 are channel 3's width field in 1-5-5-5 (code 6: 31 fields of 7 bits);
        // 5-5-5-1 reads bit 29 alone (code 0: 31 fields of 1 bit).
        {"1555 width field of channel 3", kPixelFormat1555, [](Stream& s) { s.head({3, 3, 3, 0}, {0, 0, 0, 6}, {0, 7, 0, 0}).repeat(0, 7, 31); },
         everywhere(7 << 1)},
        {"5551 reads one bit of that field", kPixelFormat5551, [](Stream& s) { s.head({3, 3, 3, 0}, {0, 0, 0, 6}, {0, 7, 0, 0}).repeat(0, 1, 31); },
         everywhere(7 << 5)},
        {"5551 under the 1555 length", kPixelFormat5551, [](Stream& s) { s.head({3, 3, 3, 0}, {0, 0, 0, 6}, {0, 7, 0, 0}).repeat(0, 7, 31); }, nullptr},
        // The neighbour predictor sends the residual of (0,0) in slot 7; (3,1) is its root.
        {"5551 neighbour, slot 7", kPixelFormat5551,
         [](Stream& s) {
             s.head({1, 3, 3, 3}, {1, 0, 0, 0}, {9, 0, 0, 0}).repeat(0, 2, 6).put(1, 2).repeat(0, 2, 24);
         },
         [](unsigned x, unsigned y, unsigned) { return static_cast<uint16_t>(x == 0 && y == 0 ? 10 : 9); }},
        {"5551 first sample, slot 7", kPixelFormat5551,
         [](Stream& s) {
             s.head({0, 3, 3, 3}, {1, 0, 0, 0}, {9, 0, 0, 0}).repeat(0, 2, 6).put(1, 2).repeat(0, 2, 24);
         },
         [](unsigned x, unsigned y, unsigned) { return static_cast<uint16_t>(x == 3 && y == 1 ? 10 : 9); }},
        // A bias of -1 is taken off the stored values only where the quadrant has no reduction.
        {"5551 bias in unreduced quadrants", kPixelFormat5551,
         [](Stream& s) {
             s.head({0x0C, 3, 3, 3}, {1, 0, 0, 0}, {4, 0, 0, 0}).put(0, 2).put(1, 2).put(0, 2).put(1, 2).put(3, 2);
             s.repeat(0, 2, 7).repeat(0, 1, 8).repeat(0, 2, 8).repeat(0, 1, 8);
         },
         [](unsigned x, unsigned y, unsigned) { return static_cast<uint16_t>(x == 0 && y == 0 ? 4 : quadrantOf(x, y) % 2 == 0 ? 5 : 4); }},
        // A reduction larger than the width rejects the stream, whatever its length.
        {"5551 reduction 2 at width 1", kPixelFormat5551,
         [](Stream& s) { s.head({0x04, 3, 3, 3}, {0, 0, 0, 0}, {4, 0, 0, 0}).put(2, 2).put(0, 2).put(0, 2).put(0, 2).repeat(0, 1, 24); }, nullptr},
        // A constant channel with the reductions bit takes eight bits of zero reductions; with the
        // bias bit a bias of no bits.
        {"5551 constant with reductions and bias bits", kPixelFormat5551,
         [](Stream& s) { s.head({0x0F, 3, 3, 3}, {5, 0, 0, 0}, {6, 0, 0, 0}).repeat(0, 2, 4); }, everywhere(6)},
        {"5551 constant with a reduction", kPixelFormat5551,
         [](Stream& s) { s.head({0x07, 3, 3, 3}, {0, 0, 0, 0}, {6, 0, 0, 0}).put(0, 2).put(1, 2).repeat(0, 2, 2); }, nullptr},
        // Plane prediction: slopes of half the channel's width, none for the 1-bit channel.
        {"5551 plane, 1-bit channel without slopes", kPixelFormat5551,
         [](Stream& s) { s.head({2, 3, 3, 2}, {0, 0, 0, 0}, {4, 0, 0, 1}).put(1, 2).put(3, 2).repeat(0, 1, 62); },
         [](unsigned x, unsigned y, unsigned) { return static_cast<uint16_t>(((4 + x - y) & 31) | 1u << 15); }},
        // The 1-bit channel may carry 8-bit residuals; only their low bit counts.
        {"1555 1-bit channel at width 8", kPixelFormat1555,
         [](Stream& s) { s.head({0, 3, 3, 3}, {7, 0, 0, 0}, {0, 3, 3, 3}).put(3, 8).repeat(2, 8, 30); },
         [](unsigned x, unsigned y, unsigned) {
             return static_cast<uint16_t>((x == 1 && y == 0 ? 1 : 0) | 3 << 1 | 3 << 6 | 3 << 11);
         }},
        // 4-4-4-4: a width code of 7 gives 8-bit residuals, of which 4 bits count.
        {"4444 8-bit residuals", kPixelFormat4444, [](Stream& s) { s.head({0, 3, 3, 3}, {7, 0, 0, 0}, {1, 0, 0, 0}).repeat(0x31, 8, 31); },
         [](unsigned x, unsigned y, unsigned) { return static_cast<uint16_t>(x == 0 && y == 0 ? 1 : 2); }},
        {"4444 reduction 3 at width 2", kPixelFormat4444,
         [](Stream& s) { s.head({0x04, 3, 3, 3}, {1, 0, 0, 0}, {1, 0, 0, 0}).put(3, 2).repeat(0, 2, 3).repeat(0, 2, 24); }, nullptr},
        // Type 1 against channel 2 predicts from the neighbour's value after its own addition: the
        // 1 that channel 2 holds at (1,0) reaches (1,0) and (0,0), whose neighbour it is.
        {"4444 neighbour against channel 2", kPixelFormat4444,
         [](Stream& s) {
             s.head({0x11, 3, 0, 3}, {0, 0, 1, 0}, {1, 0, 0, 0}).put(0, 1).put(1, 2);
             for (unsigned k = 2; k < 32; ++k) s.put(0, 1).put(0, 2);
         },
         [](unsigned x, unsigned y, unsigned) {
             return static_cast<uint16_t>(y == 0 && x <= 1 ? 2 | (x == 1 ? 1 << 8 : 0) : 1);
         }},
        // Channels 0 and 2 against channel 1 (>> 1) are rebuilt after it.
        {"565 against channel 1", kPixelFormat565, [](Stream& s) { s.head({0x13, 0, 0x13}, {0, 1, 0}, {1, 10, 30}).repeat(1, 2, 31); },
         [](unsigned x, unsigned y, unsigned) {
             const unsigned k = SampleLayout<1>::storageIndex(x, y, 0);
             const unsigned c1 = k == 0 ? 10 : 11;
             return static_cast<uint16_t>(((1 + (c1 >> 1)) & 31) | c1 << 5 | ((30 + (c1 >> 1)) & 31) << 11);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s(c.pf);
        c.build(s);
        const Bytes payload = s.payload();
        const CodecInstance& in = packed16Instance(c.pf, 1);
        Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
        const uint8_t meta = static_cast<uint8_t>(std::min<size_t>(payload.size(), 64) - 1);
        Bytes area = payload;
        area.resize(64, 0);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, area.data(), meta, kTarnComponentUNorm, area.size()),
                  payload.size() < 64 ? payload.size() : 0u);
        for (unsigned y = 0; y < in.subblockHeight; ++y)
            for (unsigned x = 0; x < in.subblockWidth; ++x)
                ASSERT_EQ(texelAt(in, out.data(), in.subblockRowBytes, x, y, 0), c.expected ? c.expected(x, y, 0) : 0) << "pixel " << x << "," << y;
    }
}

TEST(Packed16Vectors, RawFormPlacement)
{
    // Word k of the raw form is the sample of slot k; each destination row in byte order.
    struct Case {
        unsigned n, row;
        std::vector<unsigned> slots;
    };
    const Case cases[] = {
        {1, 0, {0, 1, 4, 5, 16, 17, 20, 21}},
        {1, 3, {10, 11, 14, 15, 26, 27, 30, 31}},
        {2, 0, {0, 1, 2, 3, 8, 9, 10, 11}},
        {2, 3, {20, 21, 22, 23, 28, 29, 30, 31}},
        {4, 1, {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}},
        {8, 1, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
    };
    Bytes payload(64);
    for (unsigned k = 0; k < 32; ++k) putWord16(&payload[2 * k], slotWord(k));
    for (unsigned pf : kPacked16Formats)
        for (const Case& c : cases) {
            SCOPED_TRACE("format " + std::to_string(pf) + " N " + std::to_string(c.n) + " row " + std::to_string(c.row));
            const CodecInstance& in = packed16Instance(pf, c.n);
            Bytes out(in.subblockRowBytes * in.subblockHeight);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), 63, kTarnComponentUNorm, 64), 64u);
            for (unsigned i = 0; i < c.slots.size(); ++i) EXPECT_EQ(word16(&out[c.row * in.subblockRowBytes + 2 * i]), slotWord(c.slots[i])) << i;
        }
    // With payload bytes 0 to 63 at one sample, 4-4-4-4 row 0 is 00 01 02 03 08 09 0A 0B 20 21 ...
    Bytes counting(64);
    for (unsigned i = 0; i < 64; ++i) counting[i] = static_cast<uint8_t>(i);
    const CodecInstance& in = packed16Instance(kPixelFormat4444, 1);
    Bytes out(64);
    in.decompressSubblock(out.data(), 16, counting.data(), 63, kTarnComponentUNorm, 64);
    EXPECT_EQ(hex(out.data(), 16), "00 01 02 03 08 09 0A 0B 20 21 22 23 28 29 2A 2B");
    EXPECT_EQ(hex(out.data() + 16, 16), "04 05 06 07 0C 0D 0E 0F 24 25 26 27 2C 2D 2E 2F");
}

// The coder's raw form, the inverse of the placement above: texels that no predicted stream holds
// (a different word at every slot, each channel's fields spread over its range) decoded from a raw
// payload and coded again give back that payload word for word.
TEST(Packed16Vectors, RawFormCodedInPlace)
{
    Bytes raw(64);
    for (unsigned k = 0; k < 32; ++k) putWord16(&raw[2 * k], static_cast<uint16_t>((k * 0x9E37u + 0x5A1Fu) ^ (k * k * 0x0B05u)));
    for (unsigned pf : kPacked16Formats)
        for (unsigned n : {1u, 4u}) {
            SCOPED_TRACE("format " + std::to_string(pf) + " N " + std::to_string(n));
            const CodecInstance& in = packed16Instance(pf, n);
            Bytes texels(in.subblockRowBytes * in.subblockHeight);
            ASSERT_EQ(in.decompressSubblock(texels.data(), in.subblockRowBytes, raw.data(), 63, kTarnComponentUNorm, 64), 64u);
            Bytes payload(64, 0xCC);
            uint8_t meta = 0;
            EXPECT_EQ(in.compressSubblock(payload.data(), meta, texels.data(), in.subblockRowBytes, static_cast<uint8_t>(in.subblockWidth),
                                         static_cast<uint8_t>(in.subblockHeight), kTarnComponentUNorm),
                      64u);
            EXPECT_EQ(meta, 63);
            EXPECT_EQ(hex(payload), hex(raw));
        }
}

// --- compressSubblock ---------------------------------------------------------------------------

TEST(Packed16Vectors, CompressSubblock)
{
    struct Case {
        const char* name;
        unsigned pf, n;
        uint8_t width, height;
        TexelFn pixels;
        uint8_t meta;
        Bytes payload;  // expected payload, or its first bytes
        size_t length;
    };
    auto noise16 = [](unsigned x, unsigned y, unsigned s) { return static_cast<uint16_t>(noise(x, y, s, 0) | noise(x, y, s, 1) << 8); };
    const Case cases[] = {
        {"5551 one bit set", kPixelFormat5551, 1, 8, 4, [](unsigned x, unsigned y, unsigned) { return uint16_t(x == 1 && y == 0 ? 1 : 0); }, 7,
         {0x6C, 0x8C, 0x01, 0x00, 0x00, 0x00, 0x54, 0xFD}, 8},
        {"5551 constant", kPixelFormat5551, 2, 4, 4, everywhere(0xBEEF), 1, {0xEF, 0xBE}, 2},
        {"5551 constant 1x1", kPixelFormat5551, 1, 1, 1, noise16, 1, {noise(0, 0, 0, 0), noise(0, 0, 0, 1)}, 2},
        {"5551 noise", kPixelFormat5551, 1, 8, 4, noise16, 63, {noise(0, 0, 0, 0), noise(0, 0, 0, 1), noise(1, 0, 0, 0), noise(1, 0, 0, 1)}, 64},
        {"1555 noise at 8 samples", kPixelFormat1555, 8, 2, 2, noise16, 63, {noise(0, 0, 0, 0), noise(0, 0, 0, 1), noise(0, 0, 1, 0)}, 64},
        {"4444 column and constants", kPixelFormat4444, 1, 8, 4, [](unsigned x, unsigned, unsigned) { return uint16_t(x | 5 << 4 | 9 << 8 | 15 << 12); },
         12, {0x65, 0x8C, 0x11, 0x00, 0x53, 0xF9, 0x05, 0xEF, 0x8F, 0xAA, 0xAA, 0xA2, 0x2A}, 13},
        {"4444 constant", kPixelFormat4444, 4, 4, 2, everywhere(0x5A3C), 1, {0x3C, 0x5A}, 2},
        {"4444 smallest stream", kPixelFormat4444, 1, 8, 4, [](unsigned x, unsigned y, unsigned) { return uint16_t(x == 1 && y == 0 ? 0x5455 : 0x5555); },
         7, {0x63, 0x90, 0x01, 0x00, 0x55, 0x55, 0x54, 0x01}, 8},
        // 5-6-5: one texel with channel 0 one lower inside the first quadrant: 55 bits.
        {"565 one lower at (2,1)", kPixelFormat565, 1, 8, 4, [](unsigned x, unsigned y, unsigned) { return uint16_t(x == 2 && y == 1 ? 0x3D54 : 0x3D55); },
         6, {0x64, 0x0C, 0x00, 0x55, 0x3D, 0x54, 0x20}, 7},
        // At (0,0) the neighbour predictor wins: the lower root has no children.
        {"565 one lower at (0,0)", kPixelFormat565, 1, 8, 4, [](unsigned x, unsigned y, unsigned) { return uint16_t(x == 0 && y == 0 ? 0x3D54 : 0x3D55); },
         6, {0x65, 0x0C, 0x00, 0x55, 0x3D, 0x54, 0x40}, 7},
        {"565 noise", kPixelFormat565, 4, 4, 2, noise16, 63, {noise(0, 0, 0, 0), noise(0, 0, 0, 1)}, 64},
        {"565 noise over 3 x 1", kPixelFormat565, 4, 3, 1, noise16, 63, {noise(0, 0, 0, 0), noise(0, 0, 0, 1)}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = packed16Instance(c.pf, c.n);
        const Bytes src = subblockTexels(in, c.pixels);
        Bytes payload(80, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        EXPECT_EQ(meta, c.meta);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(hex(payload.data(), c.payload.size()), hex(c.payload));
        // The constant form writes its two bytes; the others clear or fill 64 bytes and no more.
        for (size_t b = length; b < 64; ++b) ASSERT_EQ(payload[b], c.meta == 1 ? 0xEE : 0) << "byte " << b;
        for (size_t b = 64; b < payload.size(); ++b) ASSERT_EQ(payload[b], 0xEE) << "byte " << b;
        // At an odd address the coder writes the same bytes.
        Bytes odd(81, 0xEE);
        uint8_t oddMeta = 0;
        EXPECT_EQ(in.compressSubblock(odd.data() + 1, oddMeta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm), length);
        EXPECT_EQ(hex(odd.data() + 1, 80), hex(payload));
        Bytes out(src.size());
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        for (unsigned y = 0; y < in.subblockHeight; ++y)
            for (unsigned x = 0; x < in.subblockWidth; ++x)
                for (unsigned s = 0; s < in.n; ++s) {
                    // Uncovered samples: the constant repeated, 0 in the raw form.
                    const uint16_t want = x < c.width && y < c.height ? c.pixels(x, y, s) : meta == 1 ? c.pixels(0, 0, 0) : meta == 63 ? 0 : 0xFFFF;
                    if (want != 0xFFFF) { ASSERT_EQ(texelAt(in, out.data(), in.subblockRowBytes, x, y, s), want) << x << "," << y << "," << s; }
                }
    }
}

TEST(Packed16Vectors, ChoiceOfPredictors)
{
    struct Case {
        const char* name;
        unsigned pf;
        uint8_t width, height;
        TexelFn pixels;
        uint8_t headers[4];  // 0xFF: not checked
    };
    const Case cases[] = {
        // Grey: the two non-reference 5-bit channels equal the reference channel.
        {"5551 grey", kPixelFormat5551, 8, 4,
         [](unsigned x, unsigned y, unsigned) { return packChannels(kPixelFormat5551, {3 * x + y, 3 * x + y, 3 * x + y, 0}); },
         {0x13, 0xFF, 0x13, 0x03}},
        {"1555 grey", kPixelFormat1555, 8, 4,
         [](unsigned x, unsigned y, unsigned) { return packChannels(kPixelFormat1555, {1, 3 * x + y, 3 * x + y, 3 * x + y}); },
         {0x03, 0x13, 0xFF, 0x13}},
        // The 1-bit channel equal to the top bit of the reference channel is not coded against it.
        {"5551 1-bit channel never decorrelates", kPixelFormat5551, 8, 4,
         [](unsigned x, unsigned y, unsigned) { return packChannels(kPixelFormat5551, {7, 4 * x + 2 * y, 7, (4 * x + 2 * y) >> 4}); },
         {0x03, 0xFF, 0x03, 0xFF}},
        // 4-4-4-4: channel 3 equal to channel 2 plus a constant.
        {"4444 against channel 2", kPixelFormat4444, 8, 4,
         [](unsigned x, unsigned y, unsigned) { return packChannels(kPixelFormat4444, {2, 7, x + 2 * y, (x + 2 * y + 3) & 15}); },
         {0x03, 0x03, 0xFF, 0x13}},
        // 5-6-5: channel 0 equal to channel 1 >> 1, channel 2 constant.
        {"565 against channel 1", kPixelFormat565, 8, 4,
         [](unsigned x, unsigned y, unsigned) { return packChannels(kPixelFormat565, {(5 * x + 9 * y) >> 1, 5 * x + 9 * y, 17}); },
         {0x13, 0xFF, 0x03, 0xFF}},
        // Under 4 covered columns only the first-sample candidates compete.
        {"565 3 columns", kPixelFormat565, 3, 4, [](unsigned x, unsigned y, unsigned) { return packChannels(kPixelFormat565, {x + y, 0, 0}); },
         {0x08, 0x03, 0x03, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = packed16Instance(c.pf, 1);
        const Bytes src = subblockTexels(in, c.pixels);
        Bytes payload(64);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        ASSERT_GT(meta, 1);
        ASSERT_LT(meta, 63);
        BitReader r(payload.data(), 64);
        for (unsigned ch = 0; ch < packedLayout(c.pf).channels; ++ch) {
            const uint32_t header = r.get(5);
            if (c.headers[ch] != 0xFF) { EXPECT_EQ(header, c.headers[ch]) << "channel " << ch; }
        }
        Bytes out(src.size());
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        for (unsigned y = 0; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x) ASSERT_EQ(texelAt(in, out.data(), in.subblockRowBytes, x, y, 0), c.pixels(x, y, 0)) << x << "," << y;
    }
}

// A 5-5-5-1 subblock whose chosen candidates cost 155 + 155 + c2 + 31 bits after the 48-bit head:
// channels 0 and 1 at width 5 in every quadrant, channel 3 at width 1, and channel 2 at width 5
// with the quadrant widths `q2` (first-sample prediction; the others cost no less).
TexelFn sizedSubblock(std::array<unsigned, 4> q2)
{
    return [q2](unsigned x, unsigned y, unsigned) {
        const unsigned odd = (x + y) & 1;
        const unsigned top[6] = {0, 0, 1, 2, 4, 16};  // by width w: a value of signed width w (16 is -16 in 5 bits)
        const unsigned c2 = odd ? top[q2[quadrantOf(x, y)]] : 0;
        return packChannels(kPixelFormat5551, {16 * odd, 16 * (x & 1), c2, odd});
    };
}

TEST(Packed16Vectors, LargestPredictedForm)
{
    // 48 + 155 + 155 + (8 + 7 * 5 + 8 * (5 + 2 + 2)) + 31 = 504 bits: 63 bytes, metadata 62.
    // One bit more (channel 2 at quadrant widths 4, 5, 3, 2) takes the raw form.
    struct Case {
        std::array<unsigned, 4> q2;
        uint8_t meta;
    };
    for (const Case& c : {Case{{5, 5, 2, 2}, 62}, Case{{4, 5, 3, 2}, 63}}) {
        const CodecInstance& in = packed16Instance(kPixelFormat5551, 1);
        const Bytes src = subblockTexels(in, sizedSubblock(c.q2));
        Bytes payload(64);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 16, 8, 4, kTarnComponentUNorm);
        EXPECT_EQ(meta, c.meta);
        EXPECT_EQ(length, c.meta + 1u);
        Bytes out(64);
        EXPECT_EQ(in.decompressSubblock(out.data(), 16, payload.data(), meta, kTarnComponentUNorm, length), length);
        EXPECT_EQ(hex(out), hex(src));
    }
}

// --- The macroblock layer -----------------------------------------------------------------------

TEST(Packed16Vectors, RawStoredMacroblocks)
{
    struct Case {
        const char* name;
        unsigned pf, n;
        uint8_t width, height;
        uint8_t meta[8];
        // Per covered subblock in order: the raw words that hold pixels (every other word is 0).
        std::vector<std::vector<unsigned>> words;
    };
    auto range = [](unsigned a, unsigned b) {
        std::vector<unsigned> v;
        for (unsigned i = a; i <= b; ++i) v.push_back(i);
        return v;
    };
    auto join = [](std::vector<unsigned> a, const std::vector<unsigned>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        // Subblock 1 (origin (0,4)) covers 8 x 2, subblock 2 (origin (8,0)) 5 x 4, subblock 3 5 x 2.
        {"5551 N1 13x6", kPixelFormat5551, 1, 13, 6, {63, 63, 63, 63, 0, 0, 0, 0},
         {range(0, 31), join(range(0, 7), range(16, 23)), join(range(0, 15), {16, 18, 24, 26}), join(range(0, 7), {16, 18})}},
        {"1555 N8 3x1", kPixelFormat1555, 8, 3, 1, {63, 63, 0, 0, 0, 0, 0, 0}, {range(0, 15), range(0, 7)}},
        {"565 N1 10x5", kPixelFormat565, 1, 10, 5, {63, 63, 63, 63, 0, 0, 0, 0},
         {range(0, 31), {0, 1, 4, 5, 16, 17, 20, 21}, join(range(0, 3), range(8, 11)), {0, 1}}},
        {"565 N1 1x1", kPixelFormat565, 1, 1, 1, {63, 0, 0, 0, 0, 0, 0, 0}, {{0}}},
        {"4444 N8 1x2", kPixelFormat4444, 8, 1, 2, {63, 0, 0, 0, 0, 0, 0, 0}, {join(range(0, 7), range(16, 23))}},
        {"4444 N2 9x1", kPixelFormat4444, 2, 9, 1, {63, 63, 0, 0, 63, 0, 0, 0}, {{0, 1, 2, 3, 8, 9, 10, 11}, {0, 1, 2, 3, 8, 9, 10, 11}, {0, 1}}},
        {"5551 N4 5x3", kPixelFormat5551, 4, 5, 3, {63, 63, 63, 63, 0, 0, 0, 0},
         {range(0, 31), join(range(0, 7), range(16, 23)), join(range(0, 3), range(8, 11)), range(0, 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = packed16Instance(c.pf, c.n, 1);
        // Every texel of the macroblock distinct and non-zero.
        Bytes img(in.densePitch * in.macroblockHeight);
        for (size_t i = 0; i < img.size() / 2; ++i) putWord16(&img[2 * i], static_cast<uint16_t>(0x8001 + 3 * i));
        Bytes payload(512, 0xEE);
        uint8_t meta[8];
        const size_t length = in.compressMacroblock(img.data(), in.densePitch, payload.data(), meta, c.width, c.height, kTarnComponentUNorm);
        EXPECT_EQ(hex(meta, 8), hex(c.meta, 8));
        EXPECT_EQ(length, 64 * c.words.size());
        for (size_t b = length; b < payload.size(); ++b) ASSERT_EQ(payload[b], 0xEE) << "byte " << b;
        for (unsigned i = 0; i < c.words.size(); ++i)
            for (unsigned k = 0; k < 32; ++k) {
                const bool holds = std::find(c.words[i].begin(), c.words[i].end(), k) != c.words[i].end();
                EXPECT_EQ(word16(&payload[64 * i + 2 * k]) != 0, holds) << "subblock " << i << " word " << k;
            }
        // Decoding gives back every covered sample and zeros elsewhere; the same bytes in both
        // formats of a family.
        Bytes out(img.size(), 0xEE);
        in.decompressMacroblock(out.data(), in.densePitch, payload.data(), meta, c.width, c.height, kTarnComponentUNorm);
        for (unsigned y = 0; y < in.macroblockHeight; ++y)
            for (unsigned x = 0; x < in.macroblockWidth; ++x)
                for (unsigned s = 0; s < in.n; ++s) {
                    const bool covered = x < c.width && y < c.height;
                    ASSERT_EQ(texelAt(in, out.data(), in.densePitch, x, y, s), covered ? texelAt(in, img.data(), in.densePitch, x, y, s) : 0)
                        << x << "," << y << "," << s;
                }
        const unsigned sibling = c.pf == kPixelFormat5551   ? kPixelFormat1555
                                 : c.pf == kPixelFormat1555 ? kPixelFormat5551
                                 : c.pf == kPixelFormat565  ? kPixelFormat4444
                                                            : kPixelFormat565;
        Bytes other(512, 0xEE);
        uint8_t otherMeta[8];
        packed16Instance(sibling, c.n, 1).compressMacroblock(img.data(), in.densePitch, other.data(), otherMeta, c.width, c.height, kTarnComponentUNorm);
        EXPECT_EQ(hex(other), hex(payload));
    }
}

TEST(Packed16Vectors, CompressedMacroblocks)
{
    // 5-5-5-1, 16 x 16: texel ((x + y) mod 32) + 32 (2x mod 32) + 1024 y. Every subblock takes 34
    // bytes; the last one's cleared 64 bytes reach byte 301.
    const CodecInstance& in = packed16Instance(kPixelFormat5551, 1);
    Bytes img(512);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 16; ++x) putWord16(&img[y * 32 + 2 * x], static_cast<uint16_t>(((x + y) % 32) + 32 * (2 * x % 32) + 1024 * y));
    Bytes payload(512, 0xEE);
    uint8_t meta[8];
    EXPECT_EQ(in.compressMacroblock(img.data(), 32, payload.data(), meta, 16, 16, kTarnComponentUNorm), 272u);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(meta[i], 33) << i;
    for (unsigned b = 272; b < 302; ++b) EXPECT_EQ(payload[b], 0) << b;
    EXPECT_EQ(payload[302], 0xEE);
    Bytes out(512);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 32, payload.data(), 272, meta, kTarnComponentUNorm), 272u);
    EXPECT_EQ(hex(out), hex(img));

    // Width or height 0: eight zero metadata bytes, nothing written; decoding gives zeros.
    for (unsigned pf : kPacked16Formats)
        for (unsigned n : {1u, 2u, 4u, 8u}) {
            const CodecInstance& i = packed16Instance(pf, n);
            Bytes p(512, 0xEE);
            uint8_t m[8];
            EXPECT_EQ(i.compressMacroblock(img.data(), i.densePitch, p.data(), m, 0, 9, kTarnComponentUNorm), 0u);
            EXPECT_EQ(hex(m, 8), "00 00 00 00 00 00 00 00");
            EXPECT_EQ(hex(p), hex(Bytes(512, 0xEE)));
            Bytes o(512, 0xEE);
            i.decompressMacroblock(o.data(), i.densePitch, p.data(), m, 0, 0, kTarnComponentUNorm);
            EXPECT_EQ(hex(o), hex(Bytes(512, 0)));
        }

    // All zero under flag 0: every subblock constant (metadata 1, never 0), 16 bytes in all; and
    // with a constant of its own in each subblock, subblock i's two bytes at offset 2i.
    const CodecInstance& z = packed16Instance(kPixelFormat565, 8);
    Bytes zeros(512, 0);
    uint8_t zm[8];
    Bytes zp(512, 0xEE);
    EXPECT_EQ(z.compressMacroblock(zeros.data(), z.densePitch, zp.data(), zm, 255, 255, kTarnComponentUNorm), 16u);
    EXPECT_EQ(hex(zm, 8), "01 01 01 01 01 01 01 01");
    EXPECT_EQ(zp[16], 0xEE);
    Bytes tiles(512);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x)
            for (unsigned s = 0; s < 8; ++s) {
                unsigned i = 0;
                while (z.positions()[i].x != x / 2 || z.positions()[i].y != y / 2) ++i;
                putWord16(&tiles[y * 128 + (8 * x + s) * 2], static_cast<uint16_t>(0x1101 * (i + 1)));
            }
    Bytes tp(512, 0xEE);
    EXPECT_EQ(z.compressMacroblock(tiles.data(), z.densePitch, tp.data(), zm, 255, 255, kTarnComponentUNorm), 16u);
    EXPECT_EQ(hex(tp.data(), 17), "01 11 02 22 03 33 04 44 05 55 06 66 07 77 08 88 EE");

    // Raw, cleared and raw subblocks mixed: the raw payloads in order, 64 bytes each.
    const CodecInstance& r = packed16Instance(kPixelFormat4444, 1);
    const uint8_t mixed[8] = {63, 0, 63, 0, 0, 63, 0, 63};
    Bytes raw(256);
    for (unsigned i = 0; i < 256; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes dense(512, 0xEE);
    EXPECT_EQ(r.decompressMacroblockInArea(dense.data(), 32, raw.data(), raw.size(), mixed, kTarnComponentUNorm), 256u);
    const size_t offsets[8] = {0, 128, 16, 144, 256, 384, 272, 400};
    unsigned at = 0;
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned k = 0; k < 32; ++k) {
            const Position p = storagePosition(k);
            const uint16_t got = word16(&dense[offsets[i] + p.y * 32 + 2 * p.x]);
            ASSERT_EQ(got, mixed[i] ? word16(&raw[at + 2 * k]) : 0) << "subblock " << i << " slot " << k;
            if (k == 31 && mixed[i]) at += 64;
        }
    // At a stride past the pitch the bytes between rows stay.
    Bytes strided(40 * 16, 0xEE);
    r.decompressMacroblock(strided.data(), 40, raw.data(), mixed, 16, 16, kTarnComponentUNorm);
    for (unsigned y = 0; y < 16; ++y) {
        EXPECT_EQ(hex(&strided[y * 40], 32), hex(&dense[y * 32], 32)) << y;
        EXPECT_EQ(hex(&strided[y * 40 + 32], 8), "EE EE EE EE EE EE EE EE") << y;
    }
}

} // namespace
} // namespace TarnTest
