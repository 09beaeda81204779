// Byte vectors and worked examples of the one-channel 8-bit codec, one table per operation.
#include <gtest/gtest.h>

#include <functional>

#include "tests/compression/codec_wide_decode.h"
#include "tests/compression/r8_instances.h"

namespace TarnTest {
namespace {


using PixelFn = std::function<uint8_t(unsigned x, unsigned y, unsigned s)>;

// A subblock's pixels in linear rows of subblockRowBytes.
Bytes subblockPixels(const R8Instance& in, const PixelFn& f)
{
    // The rows are packed with no padding, so sample s of pixel (x, y) lies at y *
    // subblockRowBytes + x * n + s. The pixel function is called for the whole subblock, also
    // beyond the extents a case passes to the encoder, so a case can place different values there
    // and show that they do not reach the payload.
    Bytes b(in.subblockRowBytes * in.subblockHeight);
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned x = 0; x < in.subblockWidth; ++x)
            for (unsigned s = 0; s < in.n; ++s) b[y * in.subblockRowBytes + x * in.n + s] = f(x, y, s);
    // This same layout serves as encoder input and, in DecodedExamples, as the expected decoder
    // output, so both sides are compared without any rearrangement.
    return b;
}

// Indexed [y][x], unlike the DQuad tables below, which run in slot order.
const uint8_t kExample2[4][8] = {{120, 121, 120, 121, 124, 125, 124, 125},
                                 {121, 120, 121, 120, 125, 124, 125, 124},
                                 {120, 120, 120, 120, 126, 127, 128, 129},
                                 {120, 120, 120, 120, 130, 131, 132, 133}};
// Slots 0-3 are one half of a DQuad and 4-7 the other. With one sample per pixel, slots 0 and 1
// are columns 0-1 of row 0, slots 2 and 3 the same columns of row 1, and slots 4-7 repeat this for
// columns 2-3. That is why the one-sample case in DecodedExamples spells the same quad as rows 45
// 52 57 66 and 49 61 68 55.
const uint8_t kWorkedDQuad[8] = {45, 52, 49, 61, 57, 66, 68, 55};  // slot order
// What footprint 3 gives back for the quad above: mode 6 with base 40. The largest error is 3, at
// slot 0, where 45 becomes 42; 66 comes back exactly.
const uint8_t kWorkedDQuadDecoded[8] = {42, 50, 50, 62, 58, 66, 66, 54};
// The sum is reduced modulo 256, so noise(1, 1, 0) is 128. It predicts so badly that the cases
// using it end up raw (32 bytes) at footprint 0 and lossy at footprints 1 to 3.
uint8_t noise(unsigned x, unsigned y, unsigned s) { return static_cast<uint8_t>((37 * x + 91 * y + 53 * s) % 256); }

// --- compressSubblock: metadata byte and payload --------------------------------------------------

struct EncodeCase {
    const char* name;
    // Passed to r8Instance as given, so one table can cover several instances of the codec. The
    // footprint fixes the lossy size: four quadrants of 6, 5 or 4 bytes make 24, 20 or 16 bytes at
    // footprints 1, 2 and 3.
    unsigned n, so, fp;
    eTarnTextureFormatComponentType ct;
    // The covered extents in pixels, which may be smaller than the subblock. In "constant 5A
    // covered 3x2" the pixels outside hold x * 9 + y, yet the subblock still codes as a constant.
    uint8_t width, height;
    PixelFn pixels;
    // For the constant, raw and predicted forms used here the low five bits are the payload length
    // less one: 0x83 means 4 bytes, 0xAA 11 and 0x1F 32. From 0xF0 on the subblock is lossy and
    // bit q of the low nibble marks quadrant q as fallback, so 0xFE leaves only quadrant 0 in
    // DQuad form.
    int meta;         // expected metadata byte
    // Only as many bytes as are listed get compared, so an empty list checks the metadata byte and
    // the length alone.
    Bytes payload;    // expected payload, or its first bytes when length is larger
    size_t length;    // expected result
    // The default is the largest size_t, which makes the zero check an empty loop. The
    // three-column cases set it to two quadrants' worth of bytes, 2 * 6 = 12 at footprint 1 and 2
    // * 4 = 8 at footprint 3, because quadrants 2 and 3 have no covered column.
    size_t zeroFrom = ~size_t(0);  // payload bytes from here to the end are 0
};

TEST(R8Vectors, CompressSubblock)
{
    // The value is captured by copy because the returned function outlives this call.
    auto all = [](uint8_t v) { return PixelFn([v](unsigned, unsigned, unsigned) { return v; }); };
    // A single sample that differs by one is enough to leave the constant form: the result is 0x83
    // with 4 bytes instead of 0x60 with one. The same stream is decoded again in
    // DecompressSubblock.
    auto tenElevenAt52 = PixelFn([](unsigned x, unsigned y, unsigned) { return uint8_t(x == 5 && y == 2 ? 11 : 10); });
    // With eight samples a single pixel fills a whole DQuad, so s is the slot index. Use it with n
    // = 8; the other pixels are zero.
    auto worked8 = PixelFn([](unsigned x, unsigned y, unsigned s) { return x == 0 && y == 0 ? kWorkedDQuad[s] : uint8_t(0); });
    // With four samples, pixel 0 supplies slots 0-3 and pixel 1 slots 4-7, so 4 * x + s stays
    // within the table for x below 2. The quad is the one of worked8 and must give the same four
    // bytes, 2C 90 4A 7B.
    auto worked4 = PixelFn([](unsigned x, unsigned y, unsigned s) { return y == 0 && x < 2 ? kWorkedDQuad[4 * x + s] : uint8_t(0); });
    // Two-sample 2x2 pixels whose rows are 45 52 49 61 and 57 66 68 55.
    auto worked2 = PixelFn([](unsigned x, unsigned y, unsigned s) {
        // Here each pixel holds two neighbouring slots: pixel (1, 0) gives slots 2 and 3 (49, 61),
        // and row 1 starts at slot 4. Read in slot order this is kWorkedDQuad again, so the sample
        // layouts can be checked against one another by equal payload bytes.
        const uint8_t rows[2][4] = {{45, 52, 49, 61}, {57, 66, 68, 55}};
        return x < 2 && y < 2 ? rows[y][2 * x + s] : uint8_t(0);
    });
    // Raw payloads show the storage order of pixels. For 97(8y+x) the first four bytes 00 61 08 69
    // are pixels (0,0), (1,0), (0,1) and (1,1): 97 * 8 = 776, which is 8 modulo 256. Then C2 23 CA
    // 2B is the next 2x2 group to the right.
    const std::vector<EncodeCase> cases = {
        {"plane 100+x+2y", 1, 0, 0, kTarnComponentUNorm, 8, 4, [](unsigned x, unsigned y, unsigned) { return uint8_t(100 + x + 2 * y); },
         0xC3, {0x40, 0x56, 0x15, 0x02}, 4},
        {"neighbour example", 1, 0, 0, kTarnComponentUNorm, 8, 4, [](unsigned x, unsigned y, unsigned) { return kExample2[y][x]; }, 0xAA,
         {0x85, 0xD7, 0xD0, 0x9A, 0x3A, 0x16, 0x69, 0x73, 0x8E, 0x6C, 0x1B}, 11},
        {"constant 5A", 1, 0, 0, kTarnComponentUNorm, 8, 4, all(0x5A), 0x60, {0x5A}, 1},
        {"constant 5A covered 3x2", 1, 1, 0, kTarnComponentUNorm, 3, 2,
         [](unsigned x, unsigned y, unsigned) { return uint8_t(x < 3 && y < 2 ? 0x5A : x * 9 + y); }, 0x60, {0x5A}, 1},
        {"raw 97(8y+x)", 1, 0, 0, kTarnComponentUNorm, 8, 4, [](unsigned x, unsigned y, unsigned) { return uint8_t(97 * (8 * y + x)); },
         0x1F, {0x00, 0x61, 0x08, 0x69, 0xC2, 0x23, 0xCA, 0x2B}, 32},
        {"plane covered 3x2", 1, 0, 0, kTarnComponentUNorm, 3, 2, [](unsigned x, unsigned y, unsigned) { return uint8_t(100 + x + 2 * y); },
         0x0D, {}, 14},
        {"2 samples constant", 2, 0, 0, kTarnComponentUNorm, 4, 4, all(0x5A), 0x60, {0x5A}, 1},
        {"4 samples constant", 4, 0, 3, kTarnComponentUNorm, 4, 2, all(0x5A), 0x60, {0x5A}, 1},
        {"8 samples constant", 8, 0, 0, kTarnComponentUNorm, 2, 2, all(0x5A), 0x60, {0x5A}, 1},
        {"8 samples one pixel plane", 8, 0, 0, kTarnComponentUNorm, 1, 1,
         [](unsigned, unsigned, unsigned s) { const uint8_t v[8] = {10, 12, 11, 13, 14, 16, 15, 17}; return v[s]; }, 0xC6, {}, 7},
        {"order 2 constant", 1, 2, 0, kTarnComponentUNorm, 8, 4, all(0x5A), 0x60, {0x5A}, 1},
        {"order 2 sevens 3x2", 1, 2, 0, kTarnComponentUNorm, 3, 2, all(7), 0x60, {0x07}, 1},
        {"order 2 one outlier", 1, 2, 0, kTarnComponentUNorm, 8, 4, tenElevenAt52, 0x83, {0xA1, 0x50, 0xB1, 0x1F}, 4},
        {"order 2 gradient 20+3x+2y", 1, 2, 0, kTarnComponentUNorm, 8, 4,
         [](unsigned x, unsigned y, unsigned) { return uint8_t(20 + 3 * x + 2 * y); }, 0xC3, {}, 4},
        {"order 2 raw 37x+91y", 1, 2, 0, kTarnComponentUNorm, 8, 4, noise, 0x1F, {}, 32},
        {"order 2 footprint 1 constant", 1, 2, 1, kTarnComponentUNorm, 8, 4, all(0x5A), 0x60, {0x5A}, 1},
        {"order 2 footprint 2 constant", 1, 2, 2, kTarnComponentUNorm, 8, 4, all(0x5A), 0x60, {0x5A}, 1},
        {"order 2 footprint 3 constant", 1, 2, 3, kTarnComponentUNorm, 8, 4, all(0x5A), 0x60, {0x5A}, 1},
        {"order 2 footprint 1 outlier", 1, 2, 1, kTarnComponentUNorm, 8, 4, tenElevenAt52, 0x83, {0xA1, 0x50, 0xB1, 0x1F}, 4},
        {"order 2 footprint 2 outlier", 1, 2, 2, kTarnComponentUNorm, 8, 4, tenElevenAt52, 0x83, {0xA1, 0x50, 0xB1, 0x1F}, 4},
        {"order 2 footprint 3 outlier", 1, 2, 3, kTarnComponentUNorm, 8, 4, tenElevenAt52, 0x83, {0xA1, 0x50, 0xB1, 0x1F}, 4},
        {"order 2 footprint 1 lossy", 1, 2, 1, kTarnComponentUNorm, 8, 4, noise, 0xF0, {}, 24},
        {"order 2 footprint 2 lossy", 1, 2, 2, kTarnComponentUNorm, 8, 4, noise, 0xF0, {}, 20},
        {"order 2 footprint 3 all fallback", 1, 2, 3, kTarnComponentUNorm, 8, 4, noise, 0xFF, {}, 16},
        {"order 2 footprint 1 three columns", 1, 2, 1, kTarnComponentUNorm, 3, 4, noise, 0xFC, {}, 24, 12},
        {"footprint 3 three columns", 1, 0, 3, kTarnComponentUNorm, 3, 4,
         [](unsigned x, unsigned y, unsigned) { return uint8_t((37 * x + 91 * y) % 100); }, 0xFC, {}, 16, 8},
        {"8 samples one pixel lossy", 8, 0, 3, kTarnComponentUNorm, 1, 1, worked8, 0xFE,
         {0x2C, 0x90, 0x4A, 0x7B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
        {"4 samples two pixels lossy", 4, 0, 3, kTarnComponentUNorm, 2, 1, worked4, 0xFE,
         {0x2C, 0x90, 0x4A, 0x7B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
        {"2 samples 2x2 pixels lossy", 2, 0, 3, kTarnComponentUNorm, 2, 2, worked2, 0xFE,
         {0x2C, 0x90, 0x4A, 0x7B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
        {"8 samples four pixels lossy", 8, 0, 3, kTarnComponentUNorm, 2, 2, [](unsigned, unsigned, unsigned s) { return kWorkedDQuad[s]; },
         0xF0, {0x2C, 0x90, 0x4A, 0x7B, 0x2C, 0x90, 0x4A, 0x7B, 0x2C, 0x90, 0x4A, 0x7B, 0x2C, 0x90, 0x4A, 0x7B}, 16},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const R8Instance& in = r8Instance(c.n, 0, c.so, c.fp);
        // A failed ASSERT leaves the whole test function, so the remaining cases do not run;
        // without it the call below would go through a null pointer.
        ASSERT_NE(in.compressSubblock, nullptr);
        const Bytes src = subblockPixels(in, c.pixels);
        // Room for 32 bytes, the raw size and the largest result in the table. The 0xEE fill makes
        // a byte the encoder failed to write show up in the comparisons with expected bytes or
        // zeros.
        Bytes payload(32, 0xEE);
        uint8_t meta = 0;
        // The metadata byte comes back through a reference and the payload length as the result;
        // the two must agree, which the decode at the end of the loop checks.
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, c.ct);
        EXPECT_EQ(meta, c.meta);
        EXPECT_EQ(length, c.length);
        // Keeps a case from listing more bytes than were produced, since the comparison below
        // would then run into the fill.
        ASSERT_LE(c.payload.size(), length);
        EXPECT_EQ(hex(payload.data(), c.payload.size()), hex(c.payload));
        for (size_t i = c.zeroFrom; i < length; ++i) EXPECT_EQ(payload[i], 0) << "payload byte " << i;
        // Whatever the form, the decoder steps by the encoder's length.
        Bytes out(in.subblockRowBytes * in.subblockHeight);
        // Only the returned length is checked here, not the pixels; DecodedExamples covers those
        // for selected cases.
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, c.ct, length), length);
    }
}

// Decoded values of worked examples: the covered samples, and what the format says of the others.
TEST(R8Vectors, DecodedExamples)
{
    struct Case {
        const char* name;
        unsigned n, fp;
        uint8_t width, height;
        PixelFn pixels;
        // The comparison spans the full subblock, so this must also give values for pixels outside
        // width x height. For the predicted plane those come back as 100, the value of its first
        // sample; in the lossy cases the uncovered quadrants are zero bytes and decode to 0.
        PixelFn expected;  // every sample of the subblock
    };
    const std::vector<Case> cases = {
        {"plane covered 3x2 predicts the rest", 1, 0, 3, 2, [](unsigned x, unsigned y, unsigned) { return uint8_t(100 + x + 2 * y); },
         [](unsigned x, unsigned y, unsigned) { return uint8_t(x < 3 && y < 2 ? 100 + x + 2 * y : 100); }},
        {"8 samples one pixel lossy", 8, 3, 1, 1, [](unsigned, unsigned, unsigned s) { return kWorkedDQuad[s]; },
         [](unsigned x, unsigned y, unsigned s) { return x == 0 && y == 0 ? kWorkedDQuadDecoded[s] : uint8_t(0); }},
        {"2 samples 2x2 lossy", 2, 3, 2, 2,
         [](unsigned x, unsigned y, unsigned s) {
             // The two samples of a pixel are adjacent, so 2 * x + s runs over slots 0-3 in row 0
             // and 4-7 in row 1.
             const uint8_t rows[2][4] = {{45, 52, 49, 61}, {57, 66, 68, 55}};
             return x < 2 && y < 2 ? rows[y][2 * x + s] : uint8_t(0);
         },
         [](unsigned x, unsigned y, unsigned s) {
             const uint8_t rows[2][4] = {{42, 50, 50, 62}, {58, 66, 66, 54}};
             return x < 2 && y < 2 ? rows[y][2 * x + s] : uint8_t(0);
         }},
        {"worked DQuad at one sample", 1, 3, 4, 2,
         [](unsigned x, unsigned y, unsigned) {
             // The one-sample arrangement of the worked quad: columns 2-3 of row 0 (57, 66) are
             // slots 4 and 5, while slots 2 and 3 (49, 61) sit in row 1.
             const uint8_t rows[2][4] = {{45, 52, 57, 66}, {49, 61, 68, 55}};
             return x < 4 && y < 2 ? rows[y][x] : uint8_t(0);
         },
         [](unsigned x, unsigned y, unsigned) {
             // kWorkedDQuadDecoded rearranged like the input above; columns 4-7 and rows 2-3
             // belong to the other three quadrants and decode to 0.
             const uint8_t rows[2][4] = {{42, 50, 58, 66}, {50, 62, 66, 54}};
             return x < 4 && y < 2 ? rows[y][x] : uint8_t(0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const R8Instance& in = r8Instance(c.n, 0, 0, c.fp);
        const Bytes src = subblockPixels(in, c.pixels);
        Bytes payload(32);
        uint8_t meta = 0;
        // The return value has to be kept, as the decoder takes the payload length as its last
        // argument.
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        Bytes out(in.subblockRowBytes * in.subblockHeight);
        in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length);
        // Comparing hex strings rather than vectors makes a failure print all bytes of both sides.
        EXPECT_EQ(hex(out), hex(subblockPixels(in, c.expected)));
    }
}

// --- The DQuad coder ------------------------------------------------------------------------------

struct DQuadCase {
    const char* name;
    unsigned fp;
    eTarnTextureFormatComponentType ct;
    // All eight slots are given even where columns and rows leave some uncovered. In "two columns
    // one row" just slots 0 and 1 are covered: 100 and 101 survive, and the other slots decode to
    // the base, 100, whatever was passed in.
    uint8_t values[8];  // slot order
    // Covered columns (0-4) and rows (0-2) of the quadrant. If either is zero the coder writes
    // zero bytes and reports the fallback form.
    uint8_t columns, rows;
    Bytes bytes;        // expected DQuad, empty when only the fields below are checked
    // The coder's return value. The bytes do not tell which form they hold, so this flag has to
    // travel with them; in a subblock it becomes the quadrant's bit in the metadata byte.
    bool fallback;
    int mode;           // expected mode of a DQuad form, -1 unchecked
    int base;           // expected base of a DQuad form, -1 unchecked
    Bytes decoded;      // expected decoded values, empty when unchecked
};

// Turns the run-time footprint into the template argument. Out must have room for
// R8::dquadBytes(fp) bytes, and a footprint other than 1 or 2 is handled as 3. Returns true when
// the fallback form was written.
bool codeDQuad(unsigned fp, uint8_t* out, const uint8_t v[8], eTarnTextureFormatComponentType ct, uint8_t cols, uint8_t rows)
{
    // The coder takes one array of channels per slot, in 32-bit integers; with one channel the
    // inner dimension is 1.
    uint32_t values[8][1];
    for (unsigned j = 0; j < 8; ++j) values[j][0] = v[j];
    switch (fp) {
    case 1: return Compressor<0, 1, 0, 1, 1>::compressLossyCompressedSubblockDQuad(out, values, ct, cols, rows);
    case 2: return Compressor<0, 1, 0, 1, 2>::compressLossyCompressedSubblockDQuad(out, values, ct, cols, rows);
    default: return Compressor<0, 1, 0, 1, 3>::compressLossyCompressedSubblockDQuad(out, values, ct, cols, rows);
    }
}
// The counterpart of codeDQuad. The caller passes the flag that codeDQuad returned, because the
// same bytes mean different values in the two forms. Returns the eight slots narrowed to bytes.
Bytes decodeDQuad(unsigned fp, const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct)
{
    uint32_t values[8][1];
    switch (fp) {
    case 1: fallback ? R8::decompressFallback<1>(in, values, ct) : R8::decompressDQuad<1>(in, values, ct); break;
    case 2: fallback ? R8::decompressFallback<2>(in, values, ct) : R8::decompressDQuad<2>(in, values, ct); break;
    default: fallback ? R8::decompressFallback<3>(in, values, ct) : R8::decompressDQuad<3>(in, values, ct); break;
    }
    Bytes b(8);
    for (unsigned j = 0; j < 8; ++j) b[j] = static_cast<uint8_t>(values[j][0]);
    return b;
}
// The encoder's coder of quadrant q of a plane, read in place.
bool codeQuadrant(unsigned fp, uint8_t* out, const SamplePlanes<1>& planes, unsigned q, eTarnTextureFormatComponentType ct, uint8_t cols, uint8_t rows)
{
    switch (fp) {
    case 1: return R8::compressQuadrant<1>(out, planes, q, ct, cols, rows);
    case 2: return R8::compressQuadrant<2>(out, planes, q, ct, cols, rows);
    default: return R8::compressQuadrant<3>(out, planes, q, ct, cols, rows);
    }
}
// Meaningful for the DQuad form only, so the test calls it after checking that the coder did not
// fall back; fallback bytes hold one four-bit field per slot and have no mode or base.
R8::DQuadForm unpackForm(unsigned fp, const uint8_t* in)
{
    return fp == 1 ? R8::unpackDQuadForm<1>(in) : fp == 2 ? R8::unpackDQuadForm<2>(in) : R8::unpackDQuadForm<3>(in);
}

TEST(R8Vectors, DQuad)
{
    const auto U = kTarnComponentUNorm;
    // The pairs at different footprints show what the extra bits buy. The steps 10, 12 ... 24 come
    // back exactly at footprint 1 but as 10 12 12 16 20 20 20 24 at footprint 3. It does not hold
    // for each input: alternating 0 and 200 is exact at footprints 2 and 3, the latter through the
    // fallback, while footprint 1 returns 196 for 200.
    const std::vector<DQuadCase> cases = {
        {"zeros", 3, U, {0, 0, 0, 0, 0, 0, 0, 0}, 4, 2, {0x00, 0x00, 0x00, 0x00}, false, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"all 255", 3, U, {255, 255, 255, 255, 255, 255, 255, 255}, 4, 2, {0x08, 0x00, 0x00, 0x00}, false, 0, 255,
         {255, 255, 255, 255, 255, 255, 255, 255}},
        {"all 100", 3, U, {100, 100, 100, 100, 100, 100, 100, 100}, 4, 2, {0x90, 0x0C, 0x00, 0x00}, false, 1, 100,
         {100, 100, 100, 100, 100, 100, 100, 100}},
        {"span 1", 3, U, {100, 101, 100, 100, 101, 101, 100, 100}, 4, 2, {0x98, 0x0C, 0x04, 0x05}, false, 2, 100,
         {100, 101, 100, 100, 101, 101, 100, 100}},
        {"0 and 200 at footprint 3", 3, U, {0, 200, 0, 200, 0, 200, 0, 200}, 4, 2, {0xC0, 0xC0, 0xC0, 0xC0}, true, -1, -1,
         {0, 200, 0, 200, 0, 200, 0, 200}},
        {"0 and 200 at footprint 2", 2, U, {0, 200, 0, 200, 0, 200, 0, 200}, 4, 2, {0x07, 0xC0, 0xC0, 0xC0, 0xC0}, false, 9, 0,
         {0, 200, 0, 200, 0, 200, 0, 200}},
        {"0 and 200 at footprint 1", 1, U, {0, 200, 0, 200, 0, 200, 0, 200}, 4, 2, {0x07, 0x00, 0x03, 0x0C, 0x30, 0xC0}, false, 9, 0,
         {0, 196, 0, 196, 0, 196, 0, 196}},
        {"worked example", 3, U, {45, 52, 49, 61, 57, 66, 68, 55}, 4, 2, {0x2C, 0x90, 0x4A, 0x7B}, false, 6, 40,
         {42, 50, 50, 62, 58, 66, 66, 54}},
        {"range check bumps to mode 7", 3, U, {45, 60, 50, 75, 55, 70, 65, 52}, 4, 2, {}, false, 7, -1, {}},
        {"even steps at footprint 1", 1, U, {10, 12, 14, 16, 18, 20, 22, 24}, 4, 2, {0x53, 0x00, 0x20, 0x64, 0xA8, 0xEC}, false, 5, 10,
         {10, 12, 14, 16, 18, 20, 22, 24}},
        {"even steps at footprint 3", 3, U, {10, 12, 14, 16, 18, 20, 22, 24}, 4, 2, {0x53, 0x00, 0x40, 0xEA}, false, 5, 10,
         {10, 12, 12, 16, 20, 20, 20, 24}},
        {"all 77 at footprint 1", 1, U, {77, 77, 77, 77, 77, 77, 77, 77}, 4, 2, {0xB0, 0x09, 0x00, 0x00, 0x00, 0x00}, false, 1, 77,
         {77, 77, 77, 77, 77, 77, 77, 77}},
        {"0 and 255 at footprint 3", 3, U, {0, 255, 0, 255, 0, 255, 0, 255}, 4, 2, {0xF0, 0xF0, 0xF0, 0xF0}, true, -1, -1,
         {0, 255, 0, 255, 0, 255, 0, 255}},
        {"0 and 255 at footprint 1", 1, U, {0, 255, 0, 255, 0, 255, 0, 255}, 4, 2, {}, false, 9, 0, {0, 255, 0, 255, 0, 255, 0, 255}},
        {"float type always falls back", 3, kTarnComponentFloat, {100, 101, 100, 100, 101, 101, 100, 255}, 4, 2,
         {0x66, 0x66, 0x66, 0xF6}, true, -1, -1, {96, 96, 96, 96, 96, 96, 96, 240}},
        {"folded signed 80 and 81", 3, kTarnComponentSNorm, {0x80, 0x81, 0x80, 0x81, 0x80, 0x81, 0x80, 0x81}, 4, 2, {}, false,
         0, 0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
        // The one-channel next-mode check widens the base by the extra bits only: mode 6 stays.
        {"signed straddle keeps mode 6", 3, kTarnComponentSInt, {0xFD, 0x12, 0xFD, 0x00, 0x05, 0xFE, 0x10, 0x02}, 4, 2, {}, false, 6,
         -1, {}},
        // Slot 2 maps to one step above signed zero (144 = 128 + 16, at base 32 an odd quotient of 7
        // on a step's start) and keeps its code: it decodes to 152 (24), not 136.
        {"signed one step above zero keeps its code", 2, kTarnComponentSInt, {120, 244, 16, 232, 5, 160, 196, 31}, 4, 2,
         {0x47, 0xDA, 0x75, 0x64, 0x72}, false, 9, 32, {120, 248, 24, 232, 0, 162, 200, 24}},
        {"two columns one row", 2, U, {100, 101, 102, 103, 104, 105, 106, 107}, 2, 1, {}, false, 2, 100, {100, 101, 100, 100, 100, 100, 100, 100}},
        {"no columns", 2, U, {100, 101, 102, 103, 104, 105, 106, 107}, 0, 2, {0, 0, 0, 0, 0}, true, -1, -1, {}},
        {"no rows", 3, U, {9, 9, 9, 9, 9, 9, 9, 9}, 4, 0, {0, 0, 0, 0}, true, -1, -1, {}},
    };
    for (const DQuadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned size = R8::dquadBytes(c.fp);
        // One guard byte on each side of the DQuad, so a write before or after it is caught by the
        // two checks below.
        Bytes out(size + 2, 0xEE);
        const bool fallback = codeDQuad(c.fp, out.data() + 1, c.values, c.ct, c.columns, c.rows);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(out[size + 1], 0xEE) << "the coder writes only its DQuad";
        EXPECT_EQ(fallback, c.fallback);
        if (!c.bytes.empty()) { EXPECT_EQ(hex(out.data() + 1, size), hex(c.bytes)); }
        if (!fallback) {
            // Mode and base are read back from the written bytes, which pins the choice the coder
            // made even in cases that list no expected bytes.
            const R8::DQuadForm form = unpackForm(c.fp, out.data() + 1);
            if (c.mode >= 0) { EXPECT_EQ(form.mode, c.mode); }
            if (c.base >= 0) { EXPECT_EQ(form.base, c.base); }
        }
        // The bytes are decoded with the flag the coder just returned rather than the table's, so
        // a wrong form is reported once by the check above and does not by itself corrupt this
        // one.
        if (!c.decoded.empty()) { EXPECT_EQ(hex(decodeDQuad(c.fp, out.data() + 1, fallback, c.ct)), hex(c.decoded)); }
        // The encoder codes the quadrant from its plane in place (its own path for a full quadrant)
        // to the same DQuad, reading that quadrant only.
        SamplePlanes<1> planes;
        // The slots of the other quadrants hold 0xA5. If the coder read any of them the resulting
        // bytes would be likely to differ from those of the array version.
        for (uint32_t& v : planes.v[0]) v = 0xA5;
        // Quadrant 2 begins at slot 2 * 8 = 16, so a coder that ignored the quadrant index and
        // started at 0 would read the filler.
        for (unsigned j = 0; j < 8; ++j) planes.v[0][16 + j] = c.values[j];
        Bytes inPlace(size + 2, 0xEE);
        EXPECT_EQ(codeQuadrant(c.fp, inPlace.data() + 1, planes, 2, c.ct, c.columns, c.rows), fallback);
        // The guards are part of both strings, so this comparison also catches writes outside the
        // DQuad on the in-place route.
        EXPECT_EQ(hex(inPlace), hex(out));
    }
}

TEST(R8Vectors, SignedZerosDecodeExactly)
{
    // As signed bytes these are 0, 1, -1, 2, 0, -2, 3, 0: a range that straddles zero, with zeros
    // that coincide with neither end of it.
    const uint8_t values[8] = {0x00, 0x01, 0xFF, 0x02, 0x00, 0xFE, 0x03, 0x00};
    // Four bytes is exactly the DQuad size at footprint 3.
    uint8_t out[4];
    const bool fallback = codeDQuad(3, out, values, kTarnComponentSInt, 4, 2);
    EXPECT_FALSE(fallback);
    const Bytes decoded = decodeDQuad(3, out, fallback, kTarnComponentSInt);
    for (unsigned j = 0; j < 8; ++j) {
        // Zero must survive exactly although its neighbours may move by up to 2 under the check
        // below.
        if (values[j] == 0) { EXPECT_EQ(decoded[j], 0) << "slot " << j; }
        // The operands are cast to int8_t first, so that 0xFF counts as -1 and not 255; the
        // subtraction itself is done in int and cannot wrap.
        EXPECT_LE(std::abs(int8_t(decoded[j]) - int8_t(values[j])), 2) << "slot " << j;
    }
}

TEST(R8Vectors, FallbackFieldValues)
{
    const struct {
        eTarnTextureFormatComponentType ct;
        // Expected value of each four-bit field k. UNorm gives 16k + 8 for even k and 16k + 7 for
        // odd k, except that the ends are exact: 0 gives 0 and 15 gives 255. Float gives plain
        // 16k. SInt is the UNorm value with the top bit flipped, except field 8, which gives 0
        // where 136 ^ 0x80 would be 8, so that signed zero is kept.
        uint8_t values[16];
    } cases[] = {
        {kTarnComponentUNorm, {0, 23, 40, 55, 72, 87, 104, 119, 136, 151, 168, 183, 200, 215, 232, 255}},
        {kTarnComponentFloat, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240}},
        {kTarnComponentSInt, {0x80, 23 ^ 0x80, 40 ^ 0x80, 55 ^ 0x80, 72 ^ 0x80, 87 ^ 0x80, 104 ^ 0x80, 119 ^ 0x80, 0x00, 151 ^ 0x80,
                                    168 ^ 0x80, 183 ^ 0x80, 200 ^ 0x80, 215 ^ 0x80, 232 ^ 0x80, 255 ^ 0x80}},
    };
    for (const auto& c : cases) {
        // A DQuad holds eight slots, so the sixteen field values need two passes.
        for (unsigned half = 0; half < 2; ++half) {
            // Fields n = 8 half + j in slot j.
            uint8_t in[4];
            // The even slot takes the low nibble and the odd slot the high one. For the first half
            // the bytes are 0x10, 0x32, 0x54 and 0x76.
            for (unsigned b = 0; b < 4; ++b) in[b] = static_cast<uint8_t>((8 * half + 2 * b) | ((8 * half + 2 * b + 1) << 4));
            const Bytes got = decodeDQuad(3, in, true, c.ct);
            EXPECT_EQ(hex(got), hex(c.values + 8 * half, 8)) << "component type " << c.ct;
        }
    }
}

// --- Decoders -------------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    unsigned n, so, fp;
    uint8_t meta;
    Bytes payload;
    // A malformed stream still yields its stated length. 0x84 with the 4-byte outlier stream
    // returns 5 and clears the subblock, so a caller can step on to the next payload.
    size_t result;      // what decompressSubblock returns
    // When this is false and fill is -1, the samples are not checked and the case is about the
    // returned lengths, as with the outlier stream.
    bool zeros;         // every sample decodes to 0 (cleared or error colour)
    int fill;           // every sample decodes to this value, -1 unchecked
    // Unlike decompressSubblock, the lossless decoder reports a stream that does not match its
    // stated length by returning 0. Forms that are not predicted ignore this field.
    size_t losslessResult;  // what decompressLosslessCompressedSubblock returns, when the form is predicted
};

TEST(R8Vectors, DecompressSubblock)
{
    // Stream of the outlier example, 4 bytes under metadata 0x83.
    const Bytes outlier = {0xA1, 0x50, 0xB1, 0x1F};
    Bytes seventeen(17, 0);
    seventeen[0] = 0x0E;  // width 8, first-sample: 12 + 31 x 8 bits, 32 bytes: cannot match 17
    // In the type 3 stream 3F 0C the first sample sits above a four-bit header, least significant
    // bit first: 0x0C3F >> 4 is 0xC3, the value every sample takes. The same bytes stated as 3
    // must be refused, because the length has to match the stream exactly.
    const std::vector<DecodeCase> cases = {
        {"cleared", 1, 0, 0, 0x00, {}, 0, true, -1, 0},
        {"constant", 1, 0, 0, 0x60, {0x7A}, 1, false, 0x7A, 0},
        {"type 3 stream of 2 bytes", 1, 2, 0, 0x61, {0x3F, 0x0C}, 2, false, 0xC3, 2},
        {"type 3 stream stated as 3 bytes", 1, 2, 0, 0x62, {0x3F, 0x0C, 0x00}, 3, true, -1, 0},
        {"one byte more than the stream", 1, 0, 0, 0x84, {0xA1, 0x50, 0xB1, 0x1F, 0x00}, 5, true, -1, 0},
        {"outlier stream", 1, 0, 0, 0x83, outlier, 4, false, -1, 4},
        {"reductions 3 with width 1", 1, 0, 0, 0x82, {0x00, 0xF0, 0xFF}, 3, true, -1, 0},
        {"length code 0: 0x20", 1, 2, 0, 0x20, {0x00}, 1, true, -1, 0},
        {"length code 0: 0x40", 1, 2, 0, 0x40, {0x00}, 1, true, -1, 0},
        {"length code 0: 0x80", 1, 2, 0, 0x80, {0x00}, 1, true, -1, 0},
        {"length code 0: 0xA0", 1, 2, 0, 0xA0, {0x00}, 1, true, -1, 0},
        {"length code 0: 0xC0", 1, 2, 0, 0xC0, {0x00}, 1, true, -1, 0},
        {"length code 0: 0xE0", 1, 2, 0, 0xE0, {0x00}, 1, true, -1, 0},
        {"outlier stream at footprint 3", 1, 2, 3, 0x83, outlier, 4, false, -1, 4},
        {"17 stated bytes at footprint 3", 1, 2, 3, 0x10, seventeen, 17, true, -1, 0},
        {"17 stated bytes at footprint 3, 8 samples", 8, 0, 3, 0x10, seventeen, 17, true, -1, 0},
        {"raw at footprint 3", 1, 0, 3, 0x1F, Bytes(32, 0x33), 32, false, 0x33, 0},
        {"lossy at footprint 3 consumes 16", 1, 0, 3, 0xFF, Bytes(16, 0x88), 16, false, 136, 0},
        {"lossy at footprint 1 consumes 24", 1, 1, 1, 0xFF, Bytes(24, 0x00), 24, true, -1, 0},
        {"2 samples malformed", 2, 0, 0, 0x84, {0xA1, 0x50, 0xB1, 0x1F, 0x00}, 5, true, -1, 0},
        {"4 samples malformed", 4, 0, 0, 0x84, {0xA1, 0x50, 0xB1, 0x1F, 0x00}, 5, true, -1, 0},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const R8Instance& in = r8Instance(c.n, 0, c.so, c.fp);
        // Exactly sized copy: reading past the stated payload is caught by the sanitizer.
        Bytes payload = c.payload;
        // Three bytes more than a row, so that the destination rows are neither packed nor aligned
        // and writes past a row's end land in the 0xEE filler.
        const size_t pitch = in.subblockRowBytes + 3;
        Bytes out(pitch * in.subblockHeight, 0xEE);
        // The cleared form has no payload, and passing null verifies that the decoder does not
        // touch the pointer.
        const uint8_t* p = payload.empty() ? nullptr : payload.data();
        EXPECT_EQ(in.decompressSubblock(out.data(), pitch, p, c.meta, kTarnComponentUNorm, payload.size()), c.result);
        for (unsigned y = 0; y < in.subblockHeight; ++y) {
            for (unsigned b = 0; b < in.subblockRowBytes; ++b) {
                const uint8_t v = out[y * pitch + b];
                if (c.zeros) { EXPECT_EQ(v, 0); }
                if (c.fill >= 0) { EXPECT_EQ(v, c.fill); }
            }
            for (unsigned b = in.subblockRowBytes; b < pitch; ++b) EXPECT_EQ(out[y * pitch + b], 0xEE) << "bytes between rows stay";
        }
        // Asks the codec's own classifier, since the footprint takes part in the decision as well
        // as the metadata byte. The lossless decoder is then run directly on the same payload.
        if (R8::classify(c.meta, c.fp) == SubblockForm::Predicted) {
            EXPECT_EQ(in.decompressLossless(out.data(), pitch, p, c.meta, payload.size()), c.losslessResult);
        }
    }
}

TEST(R8Vectors, RawSubblockOrder)
{
    Bytes payload(32);
    // With byte b holding b, the decoded picture is a map of where each payload byte goes.
    for (unsigned i = 0; i < 32; ++i) payload[i] = static_cast<uint8_t>(i);
    uint8_t out[4][8];
    // The offset interleaves the coordinates: from bit 0 up it is x0, y0, x1, y1, x2. Column 6 of
    // row 3 therefore comes from 2 + 4 + 8 + 16 = 30, the 1E in the last row.
    Compressor<0, 1, 0, 0, 0>::decompressUncompressedSubblock(&out[0][0], 8, payload.data());
    EXPECT_EQ(hex(&out[0][0], 8), "00 01 04 05 10 11 14 15");
    EXPECT_EQ(hex(&out[1][0], 8), "02 03 06 07 12 13 16 17");
    EXPECT_EQ(hex(&out[2][0], 8), "08 09 0C 0D 18 19 1C 1D");
    EXPECT_EQ(hex(&out[3][0], 8), "0A 0B 0E 0F 1A 1B 1E 1F");
}

// A lossy subblock whose quadrants 0 and 2 take the fallback form and 1 and 3 the DQuad form (mode 3:
// base 100, anchor 5, codes 0 1 2 3 1 2 3; mode 0 of base 255), under each fill of the fallback
// fields: each quadrant's values land in its own rows and columns.
TEST(R8Vectors, LossySubblockOfBothFormsIntoRows)
{
    // Four DQuads of four bytes, in quadrant order. Quadrants 0 and 2 hold the fields 0-7 and
    // 8-15, so the decoded fallback values can be looked up in FallbackFieldValues. Quadrant 0
    // covers the top left, 1 the bottom left, 2 the top right and 3 the bottom right.
    const Bytes payload = {0x10, 0x32, 0x54, 0x76, 0x21, 0x2B, 0x90, 0xE7, 0x98, 0xBA, 0xDC, 0xFE, 0x08, 0x00, 0x00, 0x00};
    const struct {
        eTarnTextureFormatComponentType ct;
        // For SInt the DQuad values have their top bit flipped too, 64 becoming E4 and FF becoming
        // 7F. For Float they stay as in UNorm and just the fallback fields change, to plain
        // multiples of 16.
        const char* rows[4];
    } cases[] = {
        {kTarnComponentUNorm, {"00 17 48 57 88 97 C8 D7", "28 37 68 77 A8 B7 E8 FF", "64 65 65 64 FF FF FF FF", "66 67 66 67 FF FF FF FF"}},
        {kTarnComponentSInt, {"80 97 C8 D7 00 17 48 57", "A8 B7 E8 F7 28 37 68 7F", "E4 E5 E5 E4 7F 7F 7F 7F", "E6 E7 E6 E7 7F 7F 7F 7F"}},
        {kTarnComponentFloat, {"00 10 40 50 80 90 C0 D0", "20 30 60 70 A0 B0 E0 F0", "64 65 65 64 FF FF FF FF", "66 67 66 67 FF FF FF FF"}},
    };
    const R8Instance& in = r8Instance(1, 0, 1, 3);
    for (const auto& c : cases) {
        const size_t pitch = in.subblockRowBytes + 3;
        Bytes out(pitch * in.subblockHeight, 0xEE);
        // In 0xF5 the low nibble is 0101, which marks quadrants 0 and 2 as fallback.
        EXPECT_EQ(in.decompressSubblock(out.data(), pitch, payload.data(), 0xF5, c.ct, payload.size()), 16u);
        for (unsigned y = 0; y < 4; ++y) {
            EXPECT_EQ(hex(out.data() + y * pitch, 8), c.rows[y]) << "component type " << c.ct << " row " << y;
            EXPECT_EQ(hex(out.data() + y * pitch + 8, 3), "EE EE EE") << "bytes between rows stay";
        }
    }
}

// --- Macroblocks ----------------------------------------------------------------------------------

struct MacroblockCase {
    const char* name;
    unsigned n, flag, so, fp;
    unsigned width, height;
    // An empty list skips the comparison of metadata and length; the coverage check at the end of
    // the test applies to those cases as well.
    Bytes meta;      // expected eight metadata bytes
    size_t length;   // expected payload length
};

TEST(R8Vectors, CompressMacroblock)
{
    // The metadata byte of a raw subblock, whose payload is 32 bytes. Lengths below follow from
    // it: the 11x5 area touches four subblocks, so 4 * 32 = 128.
    const uint8_t R = 0x1F;
    const std::vector<MacroblockCase> cases = {
        {"raw store, full", 1, 1, 0, 0, 16, 16, {R, R, R, R, R, R, R, R}, 256},
        {"raw store, order 1, 11x5", 1, 1, 1, 0, 11, 5, {R, R, R, R, 0, 0, 0, 0}, 128},
        {"raw store, 2 samples, full", 2, 1, 0, 0, 16, 8, {R, R, R, R, R, R, R, R}, 256},
        {"raw store, nothing covered", 4, 1, 0, 0, 0, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"order 0, 6x11", 1, 0, 0, 0, 6, 11, {}, 0},
        {"2 samples, 5x8", 2, 0, 0, 0, 5, 8, {}, 0},
        {"nothing covered", 1, 0, 0, 0, 16, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    // Noise, so that covered subblocks are never cleared or constant.
    for (const MacroblockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const R8Instance& in = r8Instance(c.n, c.flag, c.so, c.fp);
        Bytes src(in.densePitch * in.macroblockHeight);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 151 + 7);
        // Eight subblocks of at most 32 bytes each give 256. The metadata starts as 0xEE, which is
        // not zero, so an uncovered subblock passes the check below only if the encoder really
        // cleared its byte.
        Bytes payload(256, 0xEE), meta(8, 0xEE);
        const size_t length = in.compressMacroblock(src.data(), in.densePitch, payload.data(), meta.data(), static_cast<uint8_t>(c.width),
                                                    static_cast<uint8_t>(c.height), kTarnComponentUNorm);
        if (!c.meta.empty()) {
            EXPECT_EQ(hex(meta), hex(c.meta));
            EXPECT_EQ(length, c.length);
        }
        // Uncovered subblocks are cleared, covered ones are not.
        const unsigned sbw = in.subblockWidth, sbh = in.subblockHeight;
        const unsigned cols = in.macroblockWidth / sbw;
        for (unsigned i = 0; i < 8; ++i) {
            // The grid has two or four columns depending on the sample count, and each arrangement
            // numbers its subblocks differently, so the position table has to match the instance
            // under test.
            const Position p = cols == 2 ? (c.so == 1 ? SubblockOrderInfo<1, 1>::kSubblockPositions[i] : SubblockOrderInfo<0, 4>::kSubblockPositions[i])
                                         : SubblockOrderInfo<0, 8>::kSubblockPositions[i];
            // A subblock counts as covered when its first pixel lies inside the area, even if the
            // rest does not. At 6x11 in order 0 these are subblocks 0, 1 and 4, starting at rows
            // 0, 4 and 8; subblock 5 starts at row 12 and is cleared.
            const bool covered = p.x * sbw < c.width && p.y * sbh < c.height;
            EXPECT_EQ(meta[i] != 0, covered) << "subblock " << i;
        }
    }
}

TEST(R8Vectors, RawStoreOfPartialSubblocks)
{
    // Order 1, 11x5 pixels: subblock 1 holds pixels 8-15 of rows 0-3 with columns 3-7 zero, subblock 2
    // holds rows 4-7 with rows 1-3 zero.
    using C = Compressor<0, 1, 1, 1, 0>;
    uint8_t src[16 * 16];
    // The top bit is set in all source bytes, so none is zero and the zero padding of partly
    // covered subblocks cannot be mistaken for a copied pixel.
    for (unsigned i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i | 0x80);
    uint8_t payload[256] = {}, meta[8];
    EXPECT_EQ(C::compressMacroblock(src, 16, payload, meta, 11, 5), 128u);
    uint8_t sub[4][8];
    // Raw payloads follow one another at 32-byte steps, so offset 32 is subblock 1, whose first
    // pixel is column 8 of row 0. Only 11 - 8 = 3 of its columns are covered.
    C::decompressUncompressedSubblock(&sub[0][0], 8, payload + 32);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(sub[y][x], x < 3 ? src[y * 16 + 8 + x] : 0) << x << "," << y;
    // Subblock 2 starts at row 4 in order 1, and with a height of 5 just its first row holds
    // source pixels.
    C::decompressUncompressedSubblock(&sub[0][0], 8, payload + 64);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(sub[y][x], y < 1 ? src[(4 + y) * 16 + x] : 0) << x << "," << y;
}

TEST(R8Vectors, WideExtentsCodeLikeTheFullMacroblock)
{
    using C = Compressor<0, 1, 0, 0, 0>;
    uint8_t src[256];
    for (unsigned i = 0; i < 256; ++i) src[i] = static_cast<uint8_t>((i * i) >> 3);
    uint8_t a[256] = {}, b[256] = {}, ma[8], mb[8];
    // The source is 16x16 pixels, so extents of 200 must be cut down to the macroblock; otherwise
    // the encoder would read beyond src or code a different coverage.
    const size_t la = C::compressMacroblock(src, 16, a, ma, 16, 16), lb = C::compressMacroblock(src, 16, b, mb, 200, 200);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(hex(ma, 8), hex(mb, 8));
    // Each side is dumped with its own length, so a difference in length shows here as well.
    EXPECT_EQ(hex(a, la), hex(b, lb));
}

TEST(R8Vectors, DecompressMacroblock)
{
    struct Case {
        const char* name;
        unsigned n, fp;
        Bytes meta;
        Bytes payload;
        // Bytes by which the payload advances, as the metadata implies them. In the case whose
        // area is a byte short this is still 256, although only 255 bytes are passed.
        size_t consumed;
    };
    // One byte for the constant and 32 for the raw subblock make 33. Since the raw data starts at
    // offset 1, the decoder also has to cope with an unaligned source.
    Bytes constantThenRaw = {0x7A};
    for (unsigned i = 0; i < 32; ++i) constantThenRaw.push_back(static_cast<uint8_t>(i));
    Bytes lossyThenConstant(16, 0x00);
    lossyThenConstant.push_back(0x44);
    // Raw subblocks only (copied in one piece where the area holds all of them), and the same with
    // the area a byte short or one subblock not raw (decoded one by one).
    Bytes allRaw(256);
    for (unsigned i = 0; i < 256; ++i) allRaw[i] = static_cast<uint8_t>(i * 7 + 3);
    // The 0x60 at the end stands for a one-byte constant, so seven raw subblocks and one byte are
    // consumed: 7 * 32 + 1 = 225.
    const Bytes raw8(8, 0x1F), rawButLast = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x60};
    const std::vector<Case> cases = {
        {"all cleared reads nothing", 1, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {}, 0},
        {"constant then raw", 1, 0, {0x60, 0x1F, 0, 0, 0, 0, 0, 0}, constantThenRaw, 33},
        {"2 samples lossy then constant", 2, 3, {0xF0, 0x60, 0, 0, 0, 0, 0, 0}, lossyThenConstant, 17},
        {"all raw", 1, 0, raw8, allRaw, 256},
        {"all raw at footprint 3", 1, 3, raw8, allRaw, 256},
        {"all raw, 2 samples", 2, 0, raw8, allRaw, 256},
        {"all raw, the area a byte short", 1, 0, raw8, Bytes(allRaw.begin(), allRaw.end() - 1), 256},
        {"raw but the last, a constant", 1, 0, rawButLast, Bytes(allRaw.begin(), allRaw.begin() + 225), 225},
    };
    const WideSetting setting;
    for (bool wide : {false, true})
    for (const Case& c : cases) {
        codecSetWideDecode(wide);
        SCOPED_TRACE(std::string(c.name) + (wide ? " (wide)" : " (baseline)"));
        const R8Instance& in = r8Instance(c.n, 0, 0, c.fp);
        // A vector of exactly the payload's size, whose size is also the area passed below; a read
        // beyond it is then detectable by a memory checker.
        Bytes payload = c.payload;
        Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, payload.empty() ? nullptr : payload.data(), payload.size(),
                                                c.meta.data(), kTarnComponentUNorm),
                  c.consumed);
        // Subblocks 0 and 1 against decodes of their own; the rest cleared.
        size_t at = 0;
        for (unsigned i = 0; i < 8; ++i) {
            // Each subblock is decoded alone into a packed buffer and compared with its place in
            // the macroblock, so the expected picture comes from decompressSubblock and not from a
            // table.
            Bytes own(in.subblockRowBytes * in.subblockHeight);
            // The running offset advances by what each decode returns: for constant then raw it
            // goes 0, 1, 33 and stays there for the cleared subblocks. Clamping it keeps the
            // pointer and the remaining size valid should the sum pass the end of the payload.
            at += in.decompressSubblock(own.data(), in.subblockRowBytes, payload.data() + std::min(at, payload.size()), c.meta[i],
                                        kTarnComponentUNorm, payload.size() - std::min(at, payload.size()));
            // The two-sample instance has four subblock columns and the one-sample instance two,
            // and the table's n takes no other value; a case with another sample count would need
            // its own choice here.
            const Position p = c.n == 2 ? SubblockOrderInfo<0, 8>::kSubblockPositions[i] : SubblockOrderInfo<0, 4>::kSubblockPositions[i];
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                EXPECT_EQ(hex(out.data() + (p.y * in.subblockHeight + y) * in.densePitch + p.x * in.subblockRowBytes, in.subblockRowBytes),
                          hex(own.data() + y * in.subblockRowBytes, in.subblockRowBytes))
                    << "subblock " << i;
        }
    }
    // Constant then raw: subblock 0 all 0x7A, subblock 1 read from payload byte 1 on.
    codecSetWideDecode(true);
    Bytes out(256);
    // This entry point takes no payload size, so the metadata must not ask for more bytes than the
    // buffer holds. The temporary metadata vector lives until the end of the full expression,
    // which covers the call.
    Compressor<0, 1, 0, 0, 0>::decompressMacroblock(out.data(), constantThenRaw.data(), Bytes{0x60, 0x1F, 0, 0, 0, 0, 0, 0}.data());
    EXPECT_EQ(out[0], 0x7A);
    // Index 55 is column 7 of row 3, the last pixel of subblock 0.
    EXPECT_EQ(out[15 + 3 * 16 - 8], 0x7A);
    // In order 0 subblock 1 lies below subblock 0, so its first row is row 4 of the macroblock.
    // The bytes are those of RawSubblockOrder's row 0, which shows that reading began at payload
    // byte 1.
    EXPECT_EQ(hex(out.data() + 4 * 16, 8), "00 01 04 05 10 11 14 15");
}

// A macroblock of raw subblocks only, whose payload byte b holds b, on both compilations: each
// row shows which payload bytes reach it (subblock i's payload from 32 i on, in its storage order).
TEST(R8Vectors, RawMacroblockRows)
{
    struct Case {
        unsigned so, row;
        const char* bytes;
    };
    // A row's bytes are 32 * i plus the in-subblock offset. Row 14 in order 0 is row 2 of
    // subblocks 5 and 7: 5 * 32 = 0xA0, and row 2 begins at offset 8, hence A8. In order 1, row 9
    // is row 1 of subblocks 4 and 5 and starts at 0x80 + 2 = 82.
    const Case cases[] = {
        {0, 0, "00 01 04 05 10 11 14 15 40 41 44 45 50 51 54 55"},   // subblocks 0 and 2, their row 0
        {0, 7, "2A 2B 2E 2F 3A 3B 3E 3F 6A 6B 6E 6F 7A 7B 7E 7F"},   // subblocks 1 and 3, row 3
        {0, 14, "A8 A9 AC AD B8 B9 BC BD E8 E9 EC ED F8 F9 FC FD"},  // subblocks 5 and 7, row 2
        {1, 0, "00 01 04 05 10 11 14 15 20 21 24 25 30 31 34 35"},   // subblocks 0 and 1, row 0
        {1, 7, "4A 4B 4E 4F 5A 5B 5E 5F 6A 6B 6E 6F 7A 7B 7E 7F"},   // subblocks 2 and 3, row 3
        {1, 9, "82 83 86 87 92 93 96 97 A2 A3 A6 A7 B2 B3 B6 B7"},   // subblocks 4 and 5, row 1
    };
    Bytes payload(256);
    for (unsigned i = 0; i < 256; ++i) payload[i] = static_cast<uint8_t>(i);
    const Bytes meta(8, 0x1F);
    const WideSetting setting;
    for (bool wide : {false, true})
        for (const Case& c : cases) {
            // Both settings are held to the same table, so the baseline and the wide decoder must
            // place each byte identically.
            codecSetWideDecode(wide);
            SCOPED_TRACE("order " + std::to_string(c.so) + " row " + std::to_string(c.row) + (wide ? " (wide)" : " (baseline)"));
            const R8Instance& in = r8Instance(1, 0, c.so, 0);
            // The output size and the row offset below are written for 16 bytes per row, so
            // another pitch must stop the test before the decode.
            ASSERT_EQ(in.densePitch, 16u);
            Bytes out(16 * 16, 0xEE);
            EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 16, payload.data(), payload.size(), meta.data(), kTarnComponentUNorm), 256u);
            EXPECT_EQ(hex(out.data() + 16 * c.row, 16), c.bytes);
        }
}

} // namespace
} // namespace TarnTest
