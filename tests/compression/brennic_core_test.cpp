// The shared codec core: bit streams, geometry, the predictor and the DQuad machinery.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>

#include "compression/brennic_r8.h"

namespace {

using namespace Tarn::BrennicCompressionGen2;
using Tarn::kTarnComponentSInt;
using Tarn::kTarnComponentUNorm;

TEST(BrennicBitStream, FieldsRoundTripLeastSignificantBitFirst)
{
    uint8_t buf[8] = {};
    BitWriter w(buf, 64);
    // The fields take 3 + 8 + 4 + 32 = 47 bits, which is the position checked below. The last one
    // begins at bit 15, off any byte boundary, and so touches five bytes, 1 to 5.
    w.put(0x5, 3);
    w.put(0xAB, 8);
    // -3 in four bits is 1101. getSigned(4) has to widen that top bit again on reading, where a
    // plain get(4) would give 13.
    w.putSigned(-3, 4);
    w.put(0xFFFFFFFFu, 32);
    EXPECT_EQ(w.position(), 47u);
    EXPECT_FALSE(w.overflowed());
    EXPECT_EQ(buf[0], 0x5D);  // bits 0-2 = 101, bits 3-7 = low five bits of 0xAB
    BitReader r(buf, 64);
    EXPECT_EQ(r.get(3), 0x5u);
    EXPECT_EQ(r.get(8), 0xABu);
    EXPECT_EQ(r.getSigned(4), -3);
    EXPECT_EQ(r.get(32), 0xFFFFFFFFu);
    EXPECT_FALSE(r.failed());
}

TEST(BrennicBitStream, FieldsPastTheLimitAreRefused)
{
    uint8_t buf[2] = {};
    // The limit is a count of bits and may end inside a byte: the buffer has room for 16 bits, but
    // only 12 belong to the stream.
    BitWriter w(buf, 12);
    w.put(0x3FF, 10);
    w.put(0x7, 3);  // would end at bit 13
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.position(), 10u);
    // Ten one bits fill byte 0 and the low two bits of byte 1. A value of 0x03 shows that the
    // refused field left no partial bits behind.
    EXPECT_EQ(buf[1], 0x03);
    // A refusal does not close the stream. The position is still 10, so a two-bit field fits
    // exactly and ends on the limit.
    w.put(0x3, 2);
    EXPECT_EQ(w.position(), 12u);
    BitReader r(buf, 12);
    EXPECT_EQ(r.get(10), 0x3FFu);
    EXPECT_EQ(r.get(3), 0u);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.position(), 10u) << "a refused read does not advance";
    EXPECT_EQ(r.get(2), 0x3u);
}

TEST(BrennicBitStream, OrderedWriterOrsWholeFieldsInOrder)
{
    // 3 bits 101, 8 bits 0xAB, a skip of 40, 4 bits 0xC, into bytes already holding 0x80 in the
    // first and last: byte 0 = 0x80 | 0x5D, byte 1 = 0xAB >> 5 = 0x05, bytes 2-5 skipped, byte 6 holds
    // 0xC at bits 51-54 (bits 3-6 of byte 6) = 0x60 | 0x80 from before.
    uint8_t buf[7] = {0x80, 0, 0, 0, 0, 0, 0x80};
    OrderedBitWriter w(buf, 56);
    w.put(0x5, 3);
    w.put(0xAB, 8);
    w.skip(40);
    w.put(0xFC, 4);  // the bits above the field's 4 are dropped
    w.put(0x3, 2);   // would end at bit 57: refused
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.position(), 55u);
    // The bytes are compared after finish(). Position and overflow can be asked for earlier, but
    // the buffer's contents are not examined until then.
    w.finish();
    const uint8_t expected[7] = {0xDD, 0x05, 0, 0, 0, 0, 0xE0};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(buf[i], expected[i]) << "byte " << i;
}

TEST(BrennicBitStream, OrderedWriterWritesWhatBitWriterWrites)
{
    // Random runs of fields and skips, some past the limit, over pre-filled exactly sized buffers
    // (the sanitizer reports a byte touched past ceil(limit / 8)).
    std::mt19937 rng(11);
    for (unsigned round = 0; round < 400; ++round) {
        // The limit runs from 1 to 200 bits and the buffer is rounded up to whole bytes, so a
        // limit of 13 gets 2 bytes. A write that goes one byte too far leaves the allocation.
        const uint32_t limit = 1 + rng() % 200, bytes = (limit + 7) / 8;
        auto a = std::make_unique<uint8_t[]>(bytes);
        auto b = std::make_unique<uint8_t[]>(bytes);
        // Both buffers must start out identical, because the final comparison also covers bits
        // that neither writer put, such as skipped ones. About a quarter of the bytes start with
        // random contents, so the handling of bits already there is compared too.
        for (unsigned i = 0; i < bytes; ++i) a[i] = b[i] = (rng() & 3) == 0 ? static_cast<uint8_t>(rng()) : 0;
        BitWriter reference(a.get(), limit);
        OrderedBitWriter w(b.get(), limit);
        for (unsigned f = 0, fields = 1 + rng() % 40; f < fields; ++f) {
            // The value keeps all its 32 random bits whatever the field width, so both writers
            // must drop the surplus high bits in the same way. Widths run from 0 to 32, including
            // the empty field.
            const uint32_t value = static_cast<uint32_t>(rng());
            const unsigned bits = rng() % 33;
            if (rng() % 5 == 0) {
                // A skip covers 0 to 71 bits, so it can pass over more than a whole 64-bit word at
                // once.
                const unsigned skipped = bits + rng() % 40;
                reference.skip(skipped);
                w.skip(skipped);
            } else {
                reference.put(value, bits);
                w.put(value, bits);
            }
            // Comparing after each operation, refused ones included, stops the test at the first
            // operation where the two writers part, before later fields hide the cause.
            ASSERT_EQ(w.position(), reference.position());
            ASSERT_EQ(w.overflowed(), reference.overflowed());
        }
        w.finish();
        for (unsigned i = 0; i < bytes; ++i) ASSERT_EQ(b[i], a[i]) << "round " << round << " byte " << i;
    }
}

TEST(BrennicBitStream, FieldsAtConstantPlacesPinnedBytes)
{
    // Eight 12-bit fields, two to three bytes: 0x456123 -> 23 61 45, 0xABC789 -> 89 C7 AB,
    // 0x012DEF -> EF 2D 01 (field 5 straddles bit 64), 0x678345 -> 45 83 67.
    const uint32_t fields[8] = {0x123, 0x456, 0x789, 0xABC, 0xDEF, 0x012, 0x345, 0x678};
    auto out = std::make_unique<uint8_t[]>(12);
    storeFields<12, 8>(out.get(), [&](unsigned j) { return fields[j]; });
    const uint8_t expected[12] = {0x23, 0x61, 0x45, 0x89, 0xC7, 0xAB, 0xEF, 0x2D, 0x01, 0x45, 0x83, 0x67};
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(out[i], expected[i]) << "byte " << i;
}

// storeFields<W, N> against a BitWriter given the same fields in turn, into exactly sized heap
// buffers (the sanitizer reports a byte written past the stream's last).
template <unsigned W, unsigned N>
void expectFieldsAsWritten(std::mt19937& rng)
{
    constexpr unsigned kBytes = (N * W + 7) / 8;
    uint64_t fields[N];
    // Each field is cut to W bits, for example by the mask 0x1F when W is 5. Width 64 needs its
    // own case because shifting a 64-bit value by 64 is undefined.
    for (uint64_t& f : fields) f = (static_cast<uint64_t>(rng()) << 32 | rng()) & (W == 64 ? ~0ull : (1ull << W) - 1);
    auto reference = std::make_unique<uint8_t[]>(kBytes);
    auto out = std::make_unique<uint8_t[]>(kBytes);
    std::memset(reference.get(), 0, kBytes);
    BitWriter w(reference.get(), 8 * kBytes);
    for (uint64_t f : fields) {
        // put() is handed at most 32 bits at a time, so a wider field goes in as two. The low half
        // must come first because the stream is least significant bit first: a 40-bit field
        // becomes 32 bits, then the upper 8.
        w.put(static_cast<uint32_t>(f), W < 32 ? W : 32);
        if (W > 32) w.put(static_cast<uint32_t>(f >> 32), W - 32);
    }
    storeFields<W, N>(out.get(), [&](unsigned j) { return fields[j]; });
    // The comparison includes the padding after the last field. Three 7-bit fields end at bit 21,
    // so the top three bits of the third byte must match the reference's zeros.
    for (unsigned i = 0; i < kBytes; ++i) ASSERT_EQ(out[i], reference[i]) << W << "-bit fields, byte " << i;
}

TEST(BrennicBitStream, FieldsAtConstantPlacesMatchTheWriter)
{
    // Slot and sample widths the coders store, some straddling words, some ending mid-byte.
    std::mt19937 rng(23);
    for (unsigned round = 0; round < 20; ++round) {
        expectFieldsAsWritten<3, 8>(rng);
        expectFieldsAsWritten<5, 8>(rng);
        expectFieldsAsWritten<16, 8>(rng);
        expectFieldsAsWritten<31, 8>(rng);
        expectFieldsAsWritten<10, 32>(rng);
        expectFieldsAsWritten<20, 32>(rng);
        expectFieldsAsWritten<40, 32>(rng);
        expectFieldsAsWritten<48, 32>(rng);
        // This is the one combination here whose stream does not end on a byte boundary; the
        // others come to whole bytes, for example 8 x 31 = 248 bits in 31 bytes.
        expectFieldsAsWritten<7, 3>(rng);
    }
}

TEST(BrennicBitStream, ReaderStaysInsideItsBytes)
{
    // Exactly sized heap buffers of every length: the sanitizer reports any read beyond them.
    std::mt19937 rng(5);
    for (unsigned bytes = 1; bytes <= 17; ++bytes) {
        auto buf = std::make_unique<uint8_t[]>(bytes);
        for (unsigned i = 0; i < bytes; ++i) buf[i] = static_cast<uint8_t>(rng());
        BitReader r(buf.get(), 8 * bytes);
        uint32_t expect = 0;
        // Seven shares no factor with eight, so successive reads start at a different bit of the
        // byte each time and go through all eight offsets once the buffer is long enough. The
        // reader is never repositioned: pos follows it as long as each get() advances by 7.
        for (unsigned pos = 0; pos + 7 <= 8 * bytes; pos += 7) {
            expect = 0;
            // The expected value is gathered one bit at a time straight from the bytes: stream bit
            // n is bit n % 8 of byte n / 8.
            for (unsigned b = 0; b < 7; ++b) expect |= ((buf[(pos + b) / 8] >> ((pos + b) % 8)) & 1u) << b;
            EXPECT_EQ(r.get(7), expect) << bytes << " bytes, bit " << pos;
        }
    }
}

TEST(BrennicBitStream, SignedRunMatchesFieldByFieldReads)
{
    // A run read after one fits() check and single checked reads both yield the stream's bits, end
    // at the same position and, on exactly sized heap buffers, read nothing beyond them.
    std::mt19937 rng(11);
    // The longest run is 8 fields of 32 bits, or 256 bits. With 33 bytes there are 264, so even
    // that run is tried at starts 0 to 8 and not just on the first bit.
    for (unsigned bytes = 1; bytes <= 33; ++bytes) {
        auto buf = std::make_unique<uint8_t[]>(bytes);
        for (unsigned i = 0; i < bytes; ++i) buf[i] = static_cast<uint8_t>(rng());
        for (unsigned bits = 0; bits <= 32; ++bits)
            for (unsigned count = 1; count <= 8; ++count)
                for (unsigned start = 0; start < 16 && start + count * bits <= 8 * bytes; ++start) {
                    BitReader single(buf.get(), 8 * bytes), run(buf.get(), 8 * bytes);
                    single.skip(start);
                    run.skip(start);
                    // The run reader depends on this check having been made for the whole run,
                    // count * bits, from the current position. Keep the two calls together and in
                    // this order.
                    ASSERT_TRUE(run.fits(count * bits));
                    int32_t got[8] = {};
                    run.getSignedRunPrechecked(bits, count, [&](unsigned i, int32_t v) { got[i] = v; });
                    for (unsigned i = 0; i < count; ++i) {
                        // The field is rebuilt from single bits so that the expectation depends on
                        // neither reading path. With a width of 0 the loop does not run and the
                        // field is 0.
                        uint32_t field = 0;
                        for (unsigned b = 0; b < bits; ++b) {
                            const unsigned at = start + i * bits + b;
                            field |= static_cast<uint32_t>((buf[at / 8] >> (at % 8)) & 1u) << b;
                        }
                        const int32_t expect = signExtend(field, bits);
                        EXPECT_EQ(single.getSigned(bits), expect) << bytes << " bytes, " << bits << " bits, field " << i << " from bit " << start;
                        EXPECT_EQ(got[i], expect) << bytes << " bytes, " << bits << " bits, field " << i << " from bit " << start;
                    }
                    EXPECT_EQ(run.position(), single.position());
                    EXPECT_FALSE(single.failed());
                }
    }
}

TEST(BrennicWidths, SignedAndUnsigned)
{
    // sw is the smallest two's complement width that holds v, and zero takes no bits at all. The
    // negative side reaches one further: -8 fits in 4 bits, as does 7, and -1 needs one bit where
    // 1 needs two.
    const struct {
        int32_t v;
        unsigned sw;
    } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 2}, {7, 4}, {-8, 4}, {127, 8}, {-128, 8}, {INT_MAX, 32}, {INT_MIN, 32}};
    for (auto c : cases) EXPECT_EQ(signedWidth(c.v), c.sw) << c.v;
    EXPECT_EQ(unsignedWidth(0), 0u);
    EXPECT_EQ(unsignedWidth(255), 8u);
    EXPECT_EQ(unsignedWidth(256), 9u);
}

// Where each sample of a pixel sits on the grid, per sample count.
TEST(BrennicGeometry, SamplePlacement)
{
    // The layout argument is an empty object passed for its type alone. The two callables give the
    // expected grid column and row for a pixel and sample.
    auto check = [](auto layout, unsigned n, auto column, auto row) {
        using L = decltype(layout);
        for (unsigned y = 0; y < L::kSubblockHeight; ++y)
            for (unsigned x = 0; x < L::kSubblockWidth; ++x)
                for (unsigned s = 0; s < n; ++s) {
                    const Position p = storagePosition(L::storageIndex(x, y, s));
                    EXPECT_EQ(p.x, column(x, y, s)) << n << " samples, pixel " << x << "," << y << " sample " << s;
                    EXPECT_EQ(p.y, row(x, y, s)) << n << " samples, pixel " << x << "," << y << " sample " << s;
                    const unsigned g = gridIndex(p.x, p.y);
                    // kPlaces is the reverse map, from a grid cell back to the pixel row and to
                    // the column counted in samples. With four samples, sample 2 of pixel column 1
                    // has column 1 * 4 + 2 = 6. Checking both directions also shows that no two
                    // samples share a cell.
                    EXPECT_EQ(L::kPlaces.row[g], y);
                    EXPECT_EQ(L::kPlaces.column[g], x * n + s);
                }
    };
    check(SampleLayout<1>{}, 1, [](unsigned x, unsigned, unsigned) { return x; }, [](unsigned, unsigned y, unsigned) { return y; });
    // With two samples the axes are exchanged: the pixel row and the sample choose the grid
    // column, and the pixel column chooses the grid row. Sample 1 of pixel (3,1) lands on grid
    // cell (3,3).
    check(SampleLayout<2>{}, 2, [](unsigned, unsigned y, unsigned s) { return 2 * y + s; }, [](unsigned x, unsigned, unsigned) { return x; });
    check(SampleLayout<4>{}, 4, [](unsigned x, unsigned, unsigned s) { return 2 * x + (s & 1); },
          [](unsigned, unsigned y, unsigned s) { return 2 * y + (s >> 1); });
    // The three sample bits are split: bits 2 and 0 go to the grid column and bit 1 to the row.
    // Sample 6 of pixel (1,0) lands on column 2, row 2 + 1 = 3.
    check(SampleLayout<8>{}, 8, [](unsigned, unsigned y, unsigned s) { return 4 * y + 2 * ((s >> 2) & 1) + (s & 1); },
          [](unsigned x, unsigned, unsigned s) { return 2 * x + ((s >> 1) & 1); });
}

// The covered samples of a partly covered subblock fill exactly the valid extent's rectangle.
template <unsigned N>
void checkValidExtent()
{
    using L = SampleLayout<N>;
    for (unsigned w = 1; w <= L::kSubblockWidth; ++w)
        for (unsigned h = 1; h <= L::kSubblockHeight; ++h) {
            const Position e = L::validExtent(w, h);
            unsigned covered = 0;
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x)
                    for (unsigned s = 0; s < N; ++s) {
                        const Position p = storagePosition(L::storageIndex(x, y, s));
                        EXPECT_LT(p.x, e.x);
                        EXPECT_LT(p.y, e.y);
                        ++covered;
                    }
            // The samples occupy distinct cells and all lie inside the extent, so an equal count
            // means that the rectangle has no holes. With two samples, a 3x1 pixel area has extent
            // 2 by 3: six cells for six samples.
            EXPECT_EQ(covered, unsigned(e.x) * e.y) << N << " samples, " << w << "x" << h;
        }
}
TEST(BrennicGeometry, ValidExtent)
{
    checkValidExtent<1>();
    checkValidExtent<2>();
    checkValidExtent<4>();
    checkValidExtent<8>();
}

TEST(BrennicGeometry, QuadrantsSlotsAndPositionTables)
{
    for (unsigned q = 0; q < 4; ++q)
        for (unsigned j = 0; j < 8; ++j) {
            // The storage index is quadrant first, then slot: index 8 * q + j is slot j of
            // quadrant q, at the sum of the two offsets.
            const Position p = storagePosition(8 * q + j);
            EXPECT_EQ(p.x, kRegionOffset[q].x + kSampleOffsets[j].x);
            EXPECT_EQ(p.y, kRegionOffset[q].y + kSampleOffsets[j].y);
            EXPECT_EQ(quadrantOf(p.x, p.y), q);
        }
    // Every neighbour chain ends at the root (3,1).
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) {
            Position p{static_cast<uint8_t>(x), static_cast<uint8_t>(y)};
            // Taking eight steps from every cell also requires the root's own entry to name the
            // root. Otherwise a shorter chain would arrive and then walk away again.
            for (unsigned step = 0; step < 8; ++step) p = kNeighbors[p.y][p.x];
            EXPECT_EQ(p, (Position{3, 1}));
        }
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas in the template list and the braces.
    EXPECT_EQ((SubblockOrderInfo<2, 1>::kSubblockPositions[5]), (Position{1, 1}));
    EXPECT_EQ((SubblockOrderInfo<2, 1>::kSubblockPositions[31]), (Position{3, 7}));
    EXPECT_EQ((SubblockOrderInfo<1, 1>::kSubblockPositions[6]), (Position{0, 3}));
    EXPECT_EQ((SubblockOrderInfo<0, 8>::kSubblockPositions[4]), (Position{2, 0}));
    EXPECT_EQ((SubblockOrderInfo<0, 4>::kSubblockPositions[1]), (Position{0, 1}));
}

// --- Predictor --------------------------------------------------------------------------------------

using R8Predictor = Predictor<kPixelFormatR8, 0>;
using R8Grid = SampleGrid<UnpackedPixel<uint8_t, 1>>;

// The filler is a plain function pointer, so the lambdas passed to it must have no captures. The
// whole 8x4 grid is filled even when a test then uses a smaller extent.
R8Grid gridOf(uint8_t (*f)(unsigned x, unsigned y))
{
    R8Grid g{};
    for (unsigned x = 0; x < 8; ++x)
        for (unsigned y = 0; y < 4; ++y) g.at(x, y).c[0] = f(x, y);
    return g;
}

TEST(BrennicPredictor, Candidates)
{
    // The array is static so that the lambda reading it needs no capture and still converts to a
    // function pointer. It is indexed by row first, then column.
    static const uint8_t ex2[4][8] = {{120, 121, 120, 121, 124, 125, 124, 125},
                                      {121, 120, 121, 120, 125, 124, 125, 124},
                                      {120, 120, 120, 120, 126, 127, 128, 129},
                                      {120, 120, 120, 120, 130, 131, 132, 133}};
    struct Case {
        const char* name;
        uint8_t (*pixels)(unsigned, unsigned);
        uint8_t extentX, extentY;
        PredictorType type;
        unsigned width;
        int bias;
        // Bits taken off the common width in each quadrant. A quadrant with width 4 and reduction
        // 3 stores one bit per residual.
        uint8_t reduction[4];
        // residualBits is the sum over quadrants of slots times reduced width, with one slot of
        // quadrant 0 left out. In these rows extraHeaderBits is 8 when there are reductions, plus
        // the common width when there is a bias, plus 8 for the plane type.
        uint64_t residualBits, extraHeaderBits;
        // In these rows bit 3 is set where the bias is nonzero and bit 2 where any reduction is
        // nonzero; the low two bits follow the predictor type.
        uint8_t header;
    };
    auto plane = [](unsigned x, unsigned y) { return uint8_t(100 + x + 2 * y); };
    auto example2 = [](unsigned x, unsigned y) { return ex2[y][x]; };
    auto outlier = [](unsigned x, unsigned y) { return uint8_t(x == 5 && y == 2 ? 11 : 10); };
    // Take example 2 with the first sample: residuals run from 0 to 13, and a bias of -8 moves
    // them to -8..5, which fits 4 signed bits. Reductions {2, 3, 0, 0} leave widths 2, 1, 4 and 4,
    // so the bits are 7*2 + 8*1 + 8*4 + 8*4 = 86. The 3x2 row still counts 31 slots of 3 bits, 93
    // in all: a smaller extent does not shrink the stored residuals.
    const Case cases[] = {
        {"plane, first sample", plane, 8, 4, PredictorType::FirstSample, 4, -8, {0, 0, 0, 0}, 124, 4, 0x08},
        {"plane, neighbour", plane, 8, 4, PredictorType::Neighbor, 3, 0, {0, 0, 1, 0}, 85, 8, 0x05},
        {"plane, plane", plane, 8, 4, PredictorType::Gradient, 1, 0, {1, 1, 1, 1}, 0, 16, 0x06},
        {"example 2, first sample", example2, 8, 4, PredictorType::FirstSample, 4, -8, {2, 3, 0, 0}, 86, 12, 0x0C},
        {"example 2, neighbour", example2, 8, 4, PredictorType::Neighbor, 3, -3, {1, 3, 0, 0}, 62, 11, 0x0D},
        {"example 2, plane", example2, 8, 4, PredictorType::Gradient, 4, 0, {1, 0, 1, 1}, 101, 16, 0x06},
        {"outlier, first sample", outlier, 8, 4, PredictorType::FirstSample, 1, -1, {1, 1, 1, 0}, 8, 9, 0x0C},
        {"outlier, neighbour", outlier, 8, 4, PredictorType::Neighbor, 2, 0, {2, 2, 2, 0}, 16, 8, 0x05},
        {"plane 3x2, first sample", plane, 3, 2, PredictorType::FirstSample, 3, -4, {0, 0, 0, 0}, 93, 3, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const R8Predictor p(c.type, 0, gridOf(c.pixels), c.extentX, c.extentY);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.bias, c.bias);
        for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(p.reduction[q], c.reduction[q]) << "quadrant " << q;
        EXPECT_EQ(p.residualBits, c.residualBits);
        EXPECT_EQ(p.extraHeaderBits, c.extraHeaderBits);
        EXPECT_EQ(p.header, c.header);
    }
    // Too narrow or too flat an extent leaves the neighbour and plane candidates unusable.
    EXPECT_EQ(R8Predictor(PredictorType::Neighbor, 0, gridOf(plane), 3, 4).cost(), UINT64_MAX);
    // UINT64_MAX marks a candidate that cannot be used. The round-trip test below skips on the
    // same value.
    EXPECT_EQ(R8Predictor(PredictorType::Gradient, 0, gridOf(plane), 8, 1).cost(), UINT64_MAX);
    // Residuals wrap to signed 8 bits.
    R8Grid wrap{};
    wrap.at(1, 0).c[0] = 255;
    EXPECT_EQ(R8Predictor(PredictorType::FirstSample, 0, wrap, 8, 4).residual[gridIndex(1, 0)], -1);
}

// Filling a record with the coded residuals and rebuilding restores every valid sample.
TEST(BrennicPredictor, DecompressRestoresTheValidSamples)
{
    std::mt19937 rng(11);
    for (unsigned trial = 0; trial < 300; ++trial) {
        R8Grid g{};
        // Every third trial may spread over the full 8-bit range and the rest over at most nine
        // adjacent values, so both wide and narrow residuals occur. Sums above 255 wrap in the
        // cast below, which puts samples on both sides of the 0/255 edge.
        const int base = static_cast<int>(rng() % 256), spread = 1 + static_cast<int>(rng() % (trial % 3 == 0 ? 256 : 9));
        for (auto& cell : g.cell) cell.c[0] = static_cast<uint8_t>(base + static_cast<int>(rng() % spread));
        const uint8_t ex = static_cast<uint8_t>(1 + rng() % 8), ey = static_cast<uint8_t>(1 + rng() % 4);
        for (PredictorType t : {PredictorType::FirstSample, PredictorType::Neighbor, PredictorType::Gradient}) {
            const R8Predictor p(t, 0, g, ex, ey);
            if (p.cost() == UINT64_MAX) continue;
            // The second record receives just the fields set below. Neither the common width nor
            // the quadrant widths are copied, so decompress() has to manage without them.
            R8Predictor d;
            d.header = p.header;
            d.root = p.root;
            d.bias = p.bias;
            d.gradientX = p.gradientX;
            d.gradientY = p.gradientY;
            for (unsigned q = 0; q < 4; ++q) d.reduction[q] = p.reduction[q];
            for (unsigned i = 0; i < 32; ++i) {
                // Residuals are laid out column by column, four rows to a column: index 9 is
                // column 2, row 1.
                const unsigned q = quadrantOf(i / 4, i % 4);
                // This imitates a residual that was written and read back. The bias is added only
                // in quadrants without a reduction, and the sum is then cut to the quadrant's
                // width and sign extended. With bias -8 and width 4, residual 13 becomes 5 and
                // residual 0 becomes -8.
                d.residual[i] = signExtend(static_cast<uint32_t>(p.residual[i] + (p.reduction[q] == 0 ? p.bias : 0)), p.quadrantWidth[q]);
            }
            R8Grid out{};
            d.decompress(out);
            // Only cells inside the extent are compared. Those outside it carry no promise of
            // being restored.
            for (unsigned x = 0; x < ex; ++x)
                for (unsigned y = 0; y < ey; ++y) ASSERT_EQ(out.at(x, y).c[0], g.at(x, y).c[0]) << "type " << int(t) << " at " << x << "," << y;
        }
    }
}

// --- DQuad machinery ------------------------------------------------------------------------------

TEST(BrennicDQuad, ParameterTable)
{
    const struct {
        DQuadFmtId id;
        unsigned mode;
        // The limit needs 64 bits because the top mode of the 32-bit format spans 2^32 values. The
        // 8-bit format's mode 9 likewise spans its whole range, 256, and its mode 12 reads as all
        // zeros.
        uint64_t spanLimit;
        uint32_t baseBits, deltaBits;
        int32_t share;
        uint32_t freeShare, keepBase;
    } rows[] = {
        {kDQuadFmt8Bit, 0, 0, 8, 0, 3, 3, 1},         {kDQuadFmt8Bit, 5, 16, 8, 2, 0, 0, 0},
        {kDQuadFmt8Bit, 6, 32, 5, 3, -1, 0, 0},       {kDQuadFmt8Bit, 9, 256, 5, 3, -4, 0, 0},
        {kDQuadFmt12Bit, 10, 4096, 7, 5, -4, 0, 0},   {kDQuadFmt16Bit, 15, 65536, 8, 7, -6, 0, 0},
        {kDQuadFmt32Bit, 15, 4294967296ull, 16, 15, -12, 0, 0}, {kDQuadFmt2Bit, 1, 4, 2, 2, -2, 0, 1},
        {kDQuadFmt8Bit, 12, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        const DQuadParams p = dquadParams(r.id, r.mode);
        EXPECT_EQ(p.spanLimit, r.spanLimit) << int(r.id) << "/" << r.mode;
        EXPECT_EQ(p.baseBits, r.baseBits) << int(r.id) << "/" << r.mode;
        EXPECT_EQ(p.deltaBits, r.deltaBits) << int(r.id) << "/" << r.mode;
        EXPECT_EQ(p.share, r.share) << int(r.id) << "/" << r.mode;
        EXPECT_EQ(p.freeShare, r.freeShare) << int(r.id) << "/" << r.mode;
        EXPECT_EQ(p.keepBase, r.keepBase) << int(r.id) << "/" << r.mode;
    }
    EXPECT_EQ(kDQuadParamTable[kDQuadFmt16Bit][7][0], 16u);
    EXPECT_EQ(kDQuadParamTable[kDQuadFmt16Bit][7][1], 7u);
    EXPECT_EQ(getDquadExtraBitScale(kDQuadFmt8Bit, 1), 2u);
    EXPECT_EQ(getDquadExtraBitScale(kDQuadFmt32Bit, 2), 4u);
}

// The next-mode check is a format rule: the one-channel format widens the base by the extra bits
// only, while a four-channel rule also takes the straddle bit off it. The same stored values then
// get different modes.
struct FourChannelCheckRule {
    // The mode chooser takes its rule as a template argument and calls this static function on it,
    // so a format changes the check by supplying its own. The subtraction is done in int, after
    // the cast.
    static int dquadCheckBaseBits(const DQuadParams& p, unsigned extraBits, unsigned straddle)
    {
        return static_cast<int>(p.baseBits + extraBits) - static_cast<int>(straddle);
    }
};

TEST(BrennicDQuad, NextModeCheckIsTheFormatsRule)
{
    const uint8_t stored[8] = {0xFD, 0x12, 0xFD, 0x00, 0x05, 0xFE, 0x10, 0x02};
    uint32_t mapped[8];
    // Signed values are shifted so that they order as unsigned ones: -3 (0xFD) becomes 125 and 18
    // (0x12) becomes 146, the two extremes checked below. Their range crosses 128, the image of
    // zero, which is the straddle the two rules treat differently.
    for (unsigned j = 0; j < 8; ++j) mapped[j] = mapDQuadValue(stored[j], kTarnComponentSInt, 8);
    const DQuadExtremes e = dquadExtremes(mapped, 0xFF);
    EXPECT_EQ(e.min, 125u);
    EXPECT_EQ(e.max, 146u);
    // The extremes are 21 apart, too far for mode 5 with its limit of 16 and within mode 6 with
    // its limit of 32.
    EXPECT_EQ(dquadChooseMode<PixelFormatTraits<kPixelFormatR8>>(kDQuadFmt8Bit, e, kTarnComponentSInt, 0, 8), 6u);
    EXPECT_EQ(dquadChooseMode<FourChannelCheckRule>(kDQuadFmt8Bit, e, kTarnComponentSInt, 0, 8), 7u);
    // Unsigned values do not straddle: both rules agree.
    EXPECT_EQ(dquadChooseMode<FourChannelCheckRule>(kDQuadFmt8Bit, e, kTarnComponentUNorm, 0, 8), 6u);
}

TEST(BrennicDQuad, ExtremesAndPresence)
{
    EXPECT_EQ(dquadPresentMask(4, 2), 0xFF);
    EXPECT_EQ(dquadPresentMask(2, 1), 0x03);
    // An extent of 3x2 lacks column 3, which holds slots 5 and 7. Clearing those two bits of 0xFF
    // gives 0x5F.
    EXPECT_EQ(dquadPresentMask(3, 2), 0x5F);
    EXPECT_EQ(dquadPresentMask(0, 2), 0x00);
    const uint32_t v[8] = {50, 10, 10, 90, 5, 200, 5, 1};
    // Leaving out slot 7 hides the value 1, so the minimum is the 5 held by slots 4 and 6.
    const DQuadExtremes e = dquadExtremes(v, 0x7F);  // slot 7 absent
    EXPECT_EQ(e.min, 5u);
    EXPECT_EQ(e.anchor, 4) << "the first slot holding the minimum";
    EXPECT_EQ(e.max, 200u);
    // Slot 0 always counts, present or not.
    EXPECT_EQ(dquadExtremes(v, 0x00).min, 50u);
}

// The quantiser's codes against its rule written with 64-bit division: the quotient of the value
// over the base by the step, one lower for an exact odd multiple of a step of 2 or more (except
// code 1 over base 0, and a signed value at zero or one step above it), the largest code for larger
// quotients, for a value below the base and for the all-ones value; 0 for an absent slot. Every
// 8-bit value over every 8-bit base at every step of the 8-bit modes (powers of two), and 32-bit
// values at every power of two and at steps that are not.
uint32_t quantisedByDivision(const DQuadChannelCode& q, uint32_t t, bool isSigned)
{
    // The difference is taken modulo 2^32. A value below the base therefore turns into a very
    // large distance, and for the 8-bit cases its quotient always exceeds the largest code.
    const uint64_t d = static_cast<uint32_t>(t - q.base);
    // For 8-bit values top is 128, where a signed zero is mapped, and allOnes is 255. The 64-bit
    // arithmetic lets the same lines serve 32-bit values.
    const uint64_t top = 1ull << (q.valueBits - 1), allOnes = (top << 1) - 1;
    uint64_t code = q.codeBits > 0 && d >= q.step ? d / q.step : 0;
    // With base 10 and step 4, value 22 is exactly three steps away and drops to code 2, while 23
    // keeps code 3 and 18, an even multiple, keeps code 2. The test uses the unclamped spanLimit
    // >> codeBits, so steps that were raised to 1 do not count as 2 or more.
    const bool exactOdd = (q.spanLimit >> q.codeBits) >= 2 && d != 0 && d % q.step == 0 && (d / q.step) % 2 == 1;
    if (exactOdd && !((q.base == 0 && code == 1) || (isSigned && (t == top || t == static_cast<uint32_t>(top + q.step))))) --code;
    const uint64_t maxCode = (1ull << q.codeBits) - 1;
    return static_cast<uint32_t>(code > maxCode || t == allOnes ? maxCode : code);
}

TEST(BrennicDQuad, QuantiserCodesAsDivisionByTheStep)
{
    const Tarn::eTarnTextureFormatComponentType types[2] = {kTarnComponentUNorm, kTarnComponentSInt};
    for (const auto ct : types) {
        const bool isSigned = ct == kTarnComponentSInt;
        unsigned wrong = 0;
        for (uint64_t span = 2; span <= 256; span *= 2)
            for (unsigned codeBits = 1; codeBits <= 8; ++codeBits)
                for (uint32_t base = 0; base < 256; ++base) {
                    // A span of 2 with 8 code bits shifts down to 0. The step is held at 1 at
                    // least, since the reference divides by it.
                    const uint32_t step = std::max<uint32_t>(1, static_cast<uint32_t>(span >> codeBits));
                    const DQuadChannelCode q{span, base, step, codeBits, 5, 8};
                    for (uint32_t t = 0; t < 256; ++t)
                        if (q.quantise(t, true, ct) != quantisedByDivision(q, t, isSigned) && wrong++ == 0)
                            ADD_FAILURE() << "span " << span << " code bits " << codeBits << " base " << base << " value " << t;
                    if (q.quantise(base + step, false, ct) != 0 && wrong++ == 0) ADD_FAILURE() << "absent slot, base " << base;
                }
        EXPECT_EQ(wrong, 0u) << "8-bit values, signed " << isSigned;
        std::mt19937 rng(16);
        const uint32_t oddSteps[] = {3, 5, 6, 7, 12, 100, 0x55555555u, 0xFFFFFFFFu};
        for (unsigned k = 0; k < 32 + std::size(oddSteps); ++k) {
            const uint32_t step = k < 32 ? 1u << k : oddSteps[k - 32];
            const unsigned codeBits = 1 + k % 15;
            // The span is widened before the shift because a large step times 2^codeBits does not
            // fit in 32 bits. Shifting the random base by k gives bases of many magnitudes, down
            // to 0 or 1 at k = 31.
            const DQuadChannelCode q{static_cast<uint64_t>(step) << codeBits, static_cast<uint32_t>(rng() >> (k % 32)), step, codeBits, 16, 32};
            // These are the places where the rule changes: the base itself, exactly one and two
            // steps above it, one short of three steps, one below the base, the signed zero and
            // the all-ones value. The sums may wrap at 32 bits.
            const uint32_t near[] = {q.base, q.base + step, q.base + 2 * step, q.base + 3 * step - 1, q.base - 1, 0x80000000u, 0xFFFFFFFFu};
            for (unsigned i = 0; i < 2000; ++i) {
                // Shifting the random offset by i % 32 spreads distances over all magnitudes.
                // Unshifted offsets would nearly all be huge and hit the largest code at small
                // steps.
                const uint32_t t = i < std::size(near) ? near[i] : q.base + static_cast<uint32_t>(rng() >> (i % 32));
                if (q.quantise(t, true, ct) != quantisedByDivision(q, t, isSigned) && wrong++ == 0)
                    ADD_FAILURE() << "step " << step << " code bits " << codeBits << " base " << q.base << " value " << t;
            }
        }
        // The count carries on from the 8-bit values, so a mismatch there fails this check as
        // well.
        EXPECT_EQ(wrong, 0u) << "32-bit values, signed " << isSigned;
    }
}

} // namespace
