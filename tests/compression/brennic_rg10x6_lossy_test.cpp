// The lossy footprints of the two-channel 10- and 12-bit container codecs: mode codes, the choice
// and raise of a channel's mode, the widths the two channels trade, the fallback choice, the
// quantisation and its ties, the DQuad and fallback decoders on hand-made quadrants, and the coder
// and decoders of every lossy member against a model of the quadrant written from the format's
// rules alone.
#include <gtest/gtest.h>

#include <random>

#include "compression/brennic_pixel_format_info.h"
#include "tests/compression/brennic_rg10x6_support.h"

namespace TarnTest {
namespace {

using DQuad = uint32_t[8][2];

// The DQuad coder and decoders of member (pf, fp).
bool compressDQuad(unsigned pf, unsigned fp, uint8_t* out, const DQuad& v, eTarnTextureFormatComponentType ct, unsigned columns = 4, unsigned rows = 2)
{
    const uint8_t c = static_cast<uint8_t>(columns), r = static_cast<uint8_t>(rows);
    auto run = [&]<unsigned PF, unsigned FP>() { return Compressor<PF, 1, 0, 1, FP>::compressLossyCompressedSubblockDQuad(out, v, ct, c, r); };
    if (pf == 5) return fp == 1 ? run.operator()<5, 1>() : fp == 2 ? run.operator()<5, 2>() : run.operator()<5, 3>();
    return fp == 1 ? run.operator()<6, 1>() : fp == 2 ? run.operator()<6, 2>() : run.operator()<6, 3>();
}
void decompressDQuad(unsigned pf, unsigned fp, const uint8_t* in, DQuad& v, eTarnTextureFormatComponentType ct, bool fallback)
{
    auto run = [&]<unsigned PF, unsigned FP>() {
        using C = Compressor<PF, 1, 0, 1, FP>;
        fallback ? C::decompressLossyCompressedSubblockFallback(in, v, ct) : C::decompressLossyCompressedSubblockDQuad(in, v, ct);
    };
    if (pf == 5) fp == 1 ? run.operator()<5, 1>() : fp == 2 ? run.operator()<5, 2>() : run.operator()<5, 3>();
    else fp == 1 ? run.operator()<6, 1>() : fp == 2 ? run.operator()<6, 2>() : run.operator()<6, 3>();
}
unsigned dquadBytesOf(unsigned pf, unsigned fp) { return lossyBytesOf(pf, fp) / 4; }

// --- A model of the quadrant, from the format's rules ---------------------------------------------

// The mode rows of the two depth classes: value range, base bits, sample bits, spare bits,
// loss-free bits, base locked.
struct Row {
    uint32_t range;
    int base, sample, spare, lossFree, locked;
};
const Row kRows10[10] = {{0, 10, 0, 4, 4, 1},  {0, 10, 0, 3, 3, 1},  {8, 10, 3, 1, 0, 1},  {16, 10, 3, 1, 0, 1},  {32, 10, 3, 1, 0, 1},
                         {64, 10, 3, 0, 0, 0}, {128, 6, 4, -1, 0, 0}, {256, 6, 4, -2, 0, 0}, {512, 6, 4, -3, 0, 0}, {1024, 6, 4, -4, 0, 0}};
const Row kRows12[11] = {{0, 12, 0, 5, 5, 1},   {0, 12, 0, 3, 3, 1},   {16, 12, 4, 1, 0, 0},   {32, 12, 4, 1, 0, 0},
                         {64, 12, 4, 1, 0, 0},  {128, 12, 4, 1, 0, 0}, {256, 12, 4, 0, 0, 0},  {512, 7, 5, -1, 0, 0},
                         {1024, 7, 5, -2, 0, 0}, {2048, 7, 5, -3, 0, 0}, {4096, 7, 5, -4, 0, 0}};

struct Model {
    unsigned pf, fp, k;
    uint32_t half, top;
    int extra;
    unsigned bits, dropped;
    Model(unsigned pf_, unsigned fp_) : pf(pf_), fp(fp_), k(bitsOf(pf_)), half(1u << (k - 1)), top((1u << k) - 1)
    {
        static constexpr int kExtra[2][4] = {{0, 3, 1, 0}, {0, 3, 2, 0}};
        static constexpr unsigned kDropped[2][4] = {{0, 2, 4, 4}, {0, 2, 4, 6}};
        extra = kExtra[pf - 5][fp];
        dropped = kDropped[pf - 5][fp];
        bits = 8 * dquadBytesOf(pf, fp);
    }
    const Row& row(unsigned mode) const { return pf == 5 ? kRows10[mode] : kRows12[mode]; }
    static unsigned bitlen(uint32_t v) { return v == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(v)); }
    static bool isSigned(eTarnTextureFormatComponentType ct) { return ct == 1 || ct == 3; }

    unsigned modeOf(uint32_t span, uint32_t value) const
    {
        if (span == 0) return value == 0 || (pf == 5 && value == top) ? 0 : 1;
        const unsigned n = bitlen(span);
        if (pf == 5) return n <= 3 ? 2 : n - 1;
        return n <= 4 ? 2 : n - 2;
    }
    // Base and sample widths of both channels; `uncapped` the sample widths before the limit.
    void widths(const unsigned (&mode)[2], int (&base)[2], int (&sample)[2], int (&uncapped)[2]) const
    {
        int adj[2] = {0, 0};
        if (mode[0] != mode[1]) {
            const unsigned lower = mode[0] < mode[1] ? 0 : 1;
            const int s = row(mode[lower]).spare;
            if (s > 0) {
                adj[lower] = -s;
                adj[1 - lower] = s;
            }
        }
        for (unsigned c = 0; c < 2; ++c) {
            const Row& r = row(mode[c]);
            int b = r.base + extra, d = r.sample + extra;
            if (adj[c] > 0) {
                b += adj[c];
                d += adj[c];
            } else if (adj[c] < 0 && r.lossFree < -adj[c]) {
                d -= 1;
                if (!r.locked) b -= 1;
            }
            uncapped[c] = d;
            base[c] = std::min(b, static_cast<int>(k));
            sample[c] = r.sample == 0 ? 0 : std::min(d, static_cast<int>(k));
        }
    }
    unsigned headBits(const unsigned (&mode)[2], const int (&base)[2], const int (&sample)[2]) const
    {
        unsigned h = 6;
        for (unsigned c = 0; c < 2; ++c) {
            const bool sub = pf == 5 ? mode[c] <= 2 : mode[c] <= 3;
            h += (sub ? 2 : 0) + (mode[c] != 0 ? base[c] : 0) + (sample[c] ? 3 : 0);
        }
        return h;
    }

    // Codes one quadrant (values of K bits, slot order); returns whether it took the fallback form.
    bool encode(const DQuad& values, eTarnTextureFormatComponentType ct, unsigned columns, unsigned rows, Bytes& out) const
    {
        out.assign(bits / 8, 0);
        BitWriter w(out.data(), bits);
        bool present[8];
        uint32_t mapped[2][8];
        for (unsigned j = 0; j < 8; ++j) {
            present[j] = kSampleOffsets[j].x < columns && kSampleOffsets[j].y < rows;
            for (unsigned c = 0; c < 2; ++c) {
                uint32_t v = values[j][c] & top;
                if (isSigned(ct)) v ^= half;
                if (ct == 1 && v == 1) v = 0;
                mapped[c][j] = v;
            }
        }
        bool fallback = columns == 0 || rows == 0 || ct == 4;
        unsigned mode[2] = {}, anchor[2] = {};
        uint32_t lo[2] = {}, span[2] = {};
        int base[2], sample[2], uncapped[2];
        if (!fallback) {
            for (unsigned c = 0; c < 2; ++c) {
                uint32_t mn = mapped[c][0], mx = mapped[c][0];
                for (unsigned j = 1; j < 8; ++j) {
                    if (!present[j]) continue;
                    if (mapped[c][j] < mn) {
                        mn = mapped[c][j];
                        anchor[c] = j;
                    }
                    mx = std::max(mx, mapped[c][j]);
                }
                lo[c] = mn;
                span[c] = mx - mn;
                mode[c] = modeOf(span[c], mn);
                const Row& r = row(mode[c]);
                const bool crossing = isSigned(ct) && mx >= half && mn < half && !r.locked;
                if (mode[c] >= (pf == 5 ? 6u : 7u) || crossing) {
                    const int wb = r.base + extra - (crossing ? 1 : 0);
                    const uint32_t low = wb >= static_cast<int>(k) ? 0 : mn & ((1u << (k - wb)) - 1);
                    const int64_t t = static_cast<int64_t>(low) + (crossing ? 0 : -2);
                    if (t > 0 && bitlen(span[c] + static_cast<uint32_t>(t)) > bitlen(span[c])) ++mode[c];
                }
            }
            widths(mode, base, sample, uncapped);
            for (unsigned c = 0; c < 2; ++c)
                if ((row(mode[c]).range >> uncapped[c]) >= (1u << dropped) + 1) fallback = true;
        }
        if (fallback) {
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned c = 0; c < 2; ++c) w.put(present[j] ? mapped[c][j] >> dropped : 0, k - dropped);
            return true;
        }
        uint32_t qbase[2], codes[2][7] = {};
        for (unsigned c = 0; c < 2; ++c) {
            qbase[c] = lo[c] & ~((1u << (k - base[c])) - 1);
            const uint32_t step = row(mode[c]).range >> sample[c], div = step ? step : 1;
            unsigned slot = 0;
            for (unsigned j = 0; j < 8; ++j) {
                if (j == anchor[c]) continue;
                uint32_t q = 0;
                if (present[j] && sample[c] != 0) {
                    const uint32_t r = mapped[c][j] - qbase[c];
                    q = r / div;
                    if (step >= 2 && r > 0 && r % div == 0 && (q & 1) &&
                        !((qbase[c] == 0 && q == 1) || (isSigned(ct) && (mapped[c][j] == half || mapped[c][j] == half + div))))
                        --q;
                    if (q >= (1u << sample[c]) || mapped[c][j] == top) q = (1u << sample[c]) - 1;
                }
                codes[c][slot++] = q;
            }
        }
        for (unsigned c = 0; c < 2; ++c) w.put(pf == 5 ? (mode[c] >= 3 ? mode[c] - 2 : 0) : (mode[c] >= 4 ? mode[c] - 3 : 0), 3);
        for (unsigned c = 0; c < 2; ++c) {
            if (pf == 5 && mode[c] <= 2) w.put(mode[c] == 0 ? (lo[c] == top ? 1 : 0) : mode[c] + 1, 2);
            if (pf == 6 && mode[c] <= 3) w.put(mode[c], 2);
        }
        for (unsigned c = 0; c < 2; ++c)
            if (mode[c] != 0) w.put(qbase[c] >> (k - base[c]), base[c]);
        for (unsigned c = 0; c < 2; ++c)
            if (sample[c]) w.put(anchor[c], 3);
        const unsigned head = headBits(mode, base, sample), slotBits = (bits - head) / 7;
        EXPECT_EQ(w.position(), head);
        EXPECT_GE(slotBits, static_cast<unsigned>(sample[0] + sample[1])) << "every pair of modes fits";
        w.skip((bits - head) % 7);
        for (unsigned i = 0; i < 7; ++i) {
            const uint32_t start = w.position();
            for (unsigned c = 0; c < 2; ++c) w.put(codes[c][i], sample[c]);
            w.skip(start + slotBits - w.position());
        }
        EXPECT_EQ(w.position(), bits);
        return false;
    }

    void decodeFallback(const uint8_t* in, eTarnTextureFormatComponentType ct, DQuad& out) const
    {
        BitReader r(in, bits);
        const unsigned f = k - dropped;
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned c = 0; c < 2; ++c) {
                const uint32_t q = r.get(f), v = q << dropped;
                uint32_t value;
                if (ct == 4) value = v;
                else if (q == 0) value = 0;
                else if (q == (1u << f) - 1) value = top;
                else if (isSigned(ct) && q == (1u << (f - 1))) value = half;
                else value = v + (1u << (dropped - 1)) - (q & 1);
                out[j][c] = isSigned(ct) ? value ^ half : value;
            }
    }

    void decodeDQuad(const uint8_t* in, eTarnTextureFormatComponentType ct, DQuad& out) const
    {
        BitReader r(in, bits);
        uint32_t code[2], sub[2] = {}, constant[2] = {};
        unsigned mode[2];
        for (unsigned c = 0; c < 2; ++c) code[c] = r.get(3);
        for (unsigned c = 0; c < 2; ++c)
            if (code[c] == 0) sub[c] = r.get(2);
        for (unsigned c = 0; c < 2; ++c) {
            if (pf == 5) {
                mode[c] = code[c] ? code[c] + 2 : sub[c] == 0 || sub[c] == 1 ? 0 : sub[c] - 1;
                if (code[c] == 0 && sub[c] == 1) constant[c] = top;
            } else {
                mode[c] = code[c] ? code[c] + 3 : sub[c];
            }
        }
        int base[2], sample[2], uncapped[2];
        widths(mode, base, sample, uncapped);
        uint32_t b[2], anchor[2] = {};
        for (unsigned c = 0; c < 2; ++c) b[c] = mode[c] != 0 ? r.get(base[c]) << (k - base[c]) : constant[c];
        for (unsigned c = 0; c < 2; ++c)
            if (sample[c]) anchor[c] = r.get(3);
        const unsigned head = headBits(mode, base, sample), slotBits = (bits - head) / 7;
        r.skip((bits - head) % 7);
        uint32_t codes[2][7] = {};
        for (unsigned i = 0; i < 7; ++i) {
            const uint32_t start = r.position();
            for (unsigned c = 0; c < 2; ++c) codes[c][i] = r.get(sample[c]);
            r.skip(start + slotBits - r.position());
        }
        for (unsigned c = 0; c < 2; ++c) {
            const Row& row_ = row(mode[c]);
            unsigned slot = 0;
            for (unsigned j = 0; j < 8; ++j) {
                uint32_t v;
                bool zero = false;
                if (sample[c] == 0) {
                    v = std::min(b[c], top);
                } else {
                    uint32_t step = row_.range >> sample[c];
                    if (step == 0) step = 1;
                    const uint32_t halfStep = step >> 1;
                    if (j == anchor[c]) {
                        v = b[c] + (b[c] == 0 ? 0 : std::min(halfStep, (1u << (k - base[c])) >> 1));
                        zero = b[c] == half;
                    } else {
                        const uint32_t q = codes[c][slot++];
                        if (q == 0 && b[c] == 0) v = 0;
                        else if (q == (1u << sample[c]) - 1 && b[c] + row_.range >= (1u << k)) v = top;
                        else v = b[c] + q * step + halfStep;
                        zero = b[c] <= half && q == (half - b[c]) / step;
                    }
                    v = std::min(v, top);
                }
                out[j][c] = !isSigned(ct) ? v : zero ? 0 : v ^ half;
            }
        }
    }
};

// Quadrants of every kind: per channel a minimum and a span whose bit length is drawn evenly
// (constant channels, 0 and the maximum among them), values spread over the span or piled at its
// ends, signed zero and its neighbours, partial coverage.
void randomDQuad(std::mt19937& rng, unsigned pf, DQuad& v)
{
    const uint32_t top = maxOf(pf);
    for (unsigned c = 0; c < 2; ++c) {
        const unsigned spanBits = rng() % (bitsOf(pf) + 1);
        const uint32_t span = spanBits == 0 ? 0 : (1u << (spanBits - 1)) + rng() % (1u << (spanBits - 1));
        const unsigned how = rng() % 5;
        uint32_t lo = how == 0 ? 0 : how == 1 ? top - span : rng() % (top - span + 1);
        if (how == 2) lo = std::min<uint32_t>((1u << (bitsOf(pf) - 1)) - span / 2, top - span);
        for (unsigned j = 0; j < 8; ++j) {
            const unsigned pick = rng() % 4;
            v[j][c] = pick == 0 ? lo : pick == 1 ? lo + span : lo + (span ? rng() % (span + 1) : 0);
        }
    }
}

const eTarnTextureFormatComponentType kAllTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentUInt, kTarnComponentSInt, kTarnComponentFloat,
                                                     static_cast<eTarnTextureFormatComponentType>(5)};

TEST(RG10X6Lossy, QuadrantsMatchTheModel)
{
    std::mt19937 rng(101);
    unsigned forms[2] = {};
    for (unsigned pf : kContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const Model model(pf, fp);
            for (unsigned trial = 0; trial < 3000; ++trial) {
                DQuad v;
                randomDQuad(rng, pf, v);
                const eTarnTextureFormatComponentType ct = kAllTypes[trial % 6];
                const unsigned columns = trial % 7 == 0 ? rng() % 5 : 4, rows = trial % 7 == 0 ? rng() % 3 : 2;
                const std::string where = "PF" + std::to_string(pf) + " FP" + std::to_string(fp) + " type " + std::to_string(ct) + " " +
                                          std::to_string(columns) + "x" + std::to_string(rows) + " trial " + std::to_string(trial);
                Bytes expected, got(dquadBytesOf(pf, fp) + 4, 0xEE);
                const bool fallback = model.encode(v, ct, columns, rows, expected);
                ++forms[fallback];
                ASSERT_EQ(compressDQuad(pf, fp, got.data(), v, ct, columns, rows), fallback) << where;
                ASSERT_EQ(hex(got.data(), expected.size()), hex(expected)) << where;
                for (size_t b = expected.size(); b < got.size(); ++b) ASSERT_EQ(got[b], 0xEE) << where << ": nothing past the quadrant";
                // The decoders, on what the coder wrote and on arbitrary bytes.
                DQuad decoded, modelled;
                decompressDQuad(pf, fp, expected.data(), decoded, ct, fallback);
                fallback ? model.decodeFallback(expected.data(), ct, modelled) : model.decodeDQuad(expected.data(), ct, modelled);
                for (unsigned j = 0; j < 8; ++j)
                    for (unsigned c = 0; c < 2; ++c) ASSERT_EQ(decoded[j][c], modelled[j][c]) << where << " sample " << j << " channel " << c;
                Bytes noise(expected.size());
                for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
                for (bool asFallback : {false, true}) {
                    decompressDQuad(pf, fp, noise.data(), decoded, ct, asFallback);
                    asFallback ? model.decodeFallback(noise.data(), ct, modelled) : model.decodeDQuad(noise.data(), ct, modelled);
                    for (unsigned j = 0; j < 8; ++j)
                        for (unsigned c = 0; c < 2; ++c)
                            ASSERT_EQ(decoded[j][c], modelled[j][c]) << where << " noise " << hex(noise) << (asFallback ? " fallback" : "") << " sample " << j;
                }
            }
        }
    EXPECT_GT(forms[0], 3000u);
    EXPECT_GT(forms[1], 3000u);
}

// --- Mode codes, mode choice and its raise --------------------------------------------------------

TEST(RG10X6Lossy, ModeData)
{
    struct Case {
        unsigned pf;
        uint8_t code, sub, mode;
        uint32_t constant;
    };
    const Case cases[] = {
        {5, 0, 0, 0, 0}, {5, 0, 1, 0, 1023}, {5, 0, 5, 0, 1023}, {5, 0, 2, 1, 0}, {5, 0, 3, 2, 0}, {5, 1, 0, 3, 0}, {5, 7, 3, 9, 0},
        {6, 0, 0, 0, 0}, {6, 0, 1, 1, 0},    {6, 0, 5, 1, 0},    {6, 0, 3, 3, 0}, {6, 1, 0, 4, 0}, {6, 7, 0, 10, 0},
    };
    for (const Case& k : cases)
        for (uint8_t channel : {uint8_t(0), uint8_t(1)}) {
            uint32_t constant = 77;
            const uint8_t mode = k.pf == 5 ? PixelFormatInfo<5, 1>::getDquadModeData(channel, k.code, k.sub, constant)
                                           : PixelFormatInfo<6, 3>::getDquadModeData(channel, k.code, k.sub, constant);
            EXPECT_EQ(mode, k.mode) << "PF" << k.pf << " code " << int(k.code) << " sub " << int(k.sub);
            EXPECT_EQ(constant, k.constant) << "PF" << k.pf << " code " << int(k.code) << " sub " << int(k.sub);
        }
}

// The mode code (and sub-code) channel 0 gets for a span, read from the quadrant the coder writes;
// channel 1 is constant 0. `low` is the minimum.
struct ModeCode {
    uint32_t code, sub;
};
ModeCode modeCodeOf(unsigned pf, unsigned fp, uint32_t low, uint32_t span, eTarnTextureFormatComponentType ct = kTarnComponentUNorm,
                    uint32_t channel1 = 0)
{
    DQuad v;
    for (unsigned j = 0; j < 8; ++j) {
        v[j][0] = j == 3 ? low + span : low;
        v[j][1] = channel1;
    }
    Bytes out(dquadBytesOf(pf, fp));
    EXPECT_FALSE(compressDQuad(pf, fp, out.data(), v, ct)) << "PF" << pf << " span " << span;
    BitReader r(out.data(), 8 * static_cast<uint32_t>(out.size()));
    const uint32_t code = r.get(3);
    r.get(3);
    return {code, code == 0 ? r.get(2) : 99u};
}

TEST(RG10X6Lossy, ModeOfTheSpan)
{
    struct Case {
        unsigned pf;
        uint32_t low, span;
        ModeCode expected;
    };
    const Case cases[] = {
        {5, 100, 7, {0, 3}},   {5, 100, 8, {1, 99}},  {5, 0, 1023, {7, 99}}, {5, 0, 0, {0, 0}},   {5, 1023, 0, {0, 1}}, {5, 500, 0, {0, 2}},
        {6, 100, 15, {0, 2}},  {6, 100, 16, {0, 3}},  {6, 0, 4095, {7, 99}}, {6, 0, 0, {0, 0}},   {6, 4095, 0, {0, 1}}, {6, 700, 0, {0, 1}},
        {6, 100, 64, {2, 99}}, {5, 100, 64, {4, 99}},
    };
    for (const Case& k : cases)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const ModeCode m = modeCodeOf(k.pf, fp, k.low, k.span);
            EXPECT_EQ(m.code, k.expected.code) << "PF" << k.pf << " FP" << fp << " span " << k.span;
            if (k.expected.code == 0) { EXPECT_EQ(m.sub, k.expected.sub) << "PF" << k.pf << " FP" << fp << " span " << k.span; }
        }
}

TEST(RG10X6Lossy, ModeRaise)
{
    // 10 bits at footprint 3: minimum 15, span 120 (mode 6, base 6 bits: low = 15, 120 + 13 = 133)
    // takes mode 7; span 100 (113) keeps mode 6; at footprint 1 (base 9 bits, low 1) neither moves.
    EXPECT_EQ(modeCodeOf(5, 3, 15, 120).code, 5u);
    EXPECT_EQ(modeCodeOf(5, 3, 15, 100).code, 4u);
    EXPECT_EQ(modeCodeOf(5, 1, 15, 120).code, 4u);
    EXPECT_EQ(modeCodeOf(5, 1, 15, 100).code, 4u);
    // 12 bits, signed: values 0 and -1 map to 2048 and 2047, straddling signed zero (mode 2, base
    // not locked): at footprint 3 the base loses a bit, low = 1, and 1 + 1 = 2 takes mode 3; at
    // footprint 1 the base keeps every bit and mode 2 stays.
    for (unsigned fp : {1u, 3u}) {
        DQuad v;
        for (unsigned j = 0; j < 8; ++j) {
            v[j][0] = j % 2 ? 4095 : 0;
            v[j][1] = 0;
        }
        Bytes out(dquadBytesOf(6, fp));
        EXPECT_FALSE(compressDQuad(6, fp, out.data(), v, kTarnComponentSInt));
        BitReader r(out.data(), 8 * static_cast<uint32_t>(out.size()));
        EXPECT_EQ(r.get(3), 0u);
        r.get(3);
        EXPECT_EQ(r.get(2), fp == 3 ? 3u : 2u) << "footprint " << fp;
    }
}

// --- Widths ---------------------------------------------------------------------------------------

template <unsigned PF, unsigned FP>
auto layoutOf(unsigned m0, unsigned m1)
{
    const uint8_t modes[2] = {static_cast<uint8_t>(m0), static_cast<uint8_t>(m1)};
    return PixelFormatTraits<PF>::template DQuadCoder<FP>::dquadLayout(modes);
}
struct Widths {
    unsigned base0, sample0, base1, sample1;
};
Widths widthsOf(unsigned pf, unsigned fp, unsigned m0, unsigned m1)
{
    auto get = [&](auto layout) { return Widths{layout.channel[0].baseBits, layout.channel[0].codeBits, layout.channel[1].baseBits, layout.channel[1].codeBits}; };
    if (pf == 5) return fp == 1 ? get(layoutOf<5, 1>(m0, m1)) : fp == 2 ? get(layoutOf<5, 2>(m0, m1)) : get(layoutOf<5, 3>(m0, m1));
    return fp == 1 ? get(layoutOf<6, 1>(m0, m1)) : fp == 2 ? get(layoutOf<6, 2>(m0, m1)) : get(layoutOf<6, 3>(m0, m1));
}

TEST(RG10X6Lossy, Widths)
{
    struct Case {
        unsigned pf, fp, m0, m1;
        Widths expected;
    };
    const Case cases[] = {
        // Without sharing (equal modes): constant, lower and upper modes of every member.
        {5, 1, 1, 1, {10, 0, 10, 0}}, {5, 1, 4, 4, {10, 6, 10, 6}}, {5, 1, 8, 8, {9, 7, 9, 7}},
        {5, 2, 1, 1, {10, 0, 10, 0}}, {5, 2, 5, 5, {10, 4, 10, 4}}, {5, 2, 7, 7, {7, 5, 7, 5}},
        {5, 3, 1, 1, {10, 0, 10, 0}}, {5, 3, 2, 2, {10, 3, 10, 3}}, {5, 3, 9, 9, {6, 4, 6, 4}},
        {6, 1, 1, 1, {12, 0, 12, 0}}, {6, 1, 6, 6, {12, 7, 12, 7}}, {6, 1, 10, 10, {10, 8, 10, 8}},
        {6, 2, 1, 1, {12, 0, 12, 0}}, {6, 2, 2, 2, {12, 6, 12, 6}}, {6, 2, 7, 7, {9, 7, 9, 7}},
        {6, 3, 1, 1, {12, 0, 12, 0}}, {6, 3, 3, 3, {12, 4, 12, 4}}, {6, 3, 9, 9, {7, 5, 7, 5}},
        // The worked examples of sharing: 12 bits, mode 10 beside mode 0 at footprints 1 and 3; mode
        // 8 beside mode 3 at footprint 2 (the lender loses a sample bit and, its base not locked, a
        // base bit); a lower mode without spare bits gives nothing.
        {6, 1, 10, 0, {12, 12, 12, 0}}, {6, 3, 10, 0, {12, 10, 12, 0}}, {6, 2, 8, 3, {10, 8, 12, 5}}, {6, 2, 3, 8, {12, 5, 10, 8}},
        {5, 2, 5, 8, {10, 4, 7, 5}},    {6, 1, 6, 9, {12, 7, 10, 8}},
        // 10 bits: mode 9 beside mode 2, 3 or 4 (which lends its spare bit and loses a sample bit,
        // its base locked) gets sample width 8 at footprint 1; beside a constant channel 10, and at
        // footprint 3 8 beside mode 0 and 7 beside mode 1.
        {5, 1, 9, 2, {10, 8, 10, 5}}, {5, 1, 9, 4, {10, 8, 10, 5}}, {5, 1, 9, 0, {10, 10, 10, 0}}, {5, 1, 1, 9, {10, 0, 10, 10}},
        {5, 3, 9, 0, {10, 8, 10, 0}}, {5, 3, 9, 1, {9, 7, 10, 0}},
    };
    for (const Case& k : cases) {
        const Widths w = widthsOf(k.pf, k.fp, k.m0, k.m1);
        const std::string where = "PF" + std::to_string(k.pf) + " FP" + std::to_string(k.fp) + " modes " + std::to_string(k.m0) + "," + std::to_string(k.m1);
        EXPECT_EQ(w.base0, k.expected.base0) << where;
        EXPECT_EQ(w.sample0, k.expected.sample0) << where;
        EXPECT_EQ(w.base1, k.expected.base1) << where;
        EXPECT_EQ(w.sample1, k.expected.sample1) << where;
    }
}

// Every pair of modes of every member fits its quadrant; some fill the slots exactly.
TEST(RG10X6Lossy, EveryPairOfModesFits)
{
    for (unsigned pf : kContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp)
            for (unsigned m0 = 0; m0 <= (pf == 5 ? 9u : 10u); ++m0)
                for (unsigned m1 = 0; m1 <= (pf == 5 ? 9u : 10u); ++m1) {
                    const Model model(pf, fp);
                    const unsigned modes[2] = {m0, m1};
                    int base[2], sample[2], uncapped[2];
                    model.widths(modes, base, sample, uncapped);
                    const unsigned head = model.headBits(modes, base, sample);
                    EXPECT_GE((model.bits - head) / 7, static_cast<unsigned>(sample[0] + sample[1])) << pf << " " << fp << " " << m0 << " " << m1;
                }
    struct Exact {
        unsigned pf, fp, m0, m1, head, slot;
    };
    for (const Exact& e : {Exact{5, 1, 2, 6, 34, 13}, Exact{6, 2, 2, 2, 40, 12}, Exact{6, 3, 0, 7, 23, 10}}) {
        const Model model(e.pf, e.fp);
        const unsigned modes[2] = {e.m0, e.m1};
        int base[2], sample[2], uncapped[2];
        model.widths(modes, base, sample, uncapped);
        EXPECT_EQ(model.headBits(modes, base, sample), e.head);
        EXPECT_EQ(static_cast<unsigned>(sample[0] + sample[1]), e.slot);
        const Widths w = widthsOf(e.pf, e.fp, e.m0, e.m1);
        EXPECT_EQ(w.sample0 + w.sample1, e.slot) << e.pf << " " << e.fp;
    }
}

// --- The coder's choices on hand-made quadrants ---------------------------------------------------

DQuad& quadrant(DQuad& v, std::initializer_list<uint32_t> c0, std::initializer_list<uint32_t> c1)
{
    unsigned j = 0;
    for (uint32_t x : c0) v[j++][0] = x;
    j = 0;
    for (uint32_t x : c1) v[j++][1] = x;
    return v;
}

TEST(RG10X6Lossy, FallbackChoice)
{
    DQuad v;
    Bytes out(16);
    // Mode 9 beside mode 5 or above at footprint 1: no sharing, step 1024 >> 7 = 8 reaches 5.
    EXPECT_TRUE(compressDQuad(5, 1, out.data(), quadrant(v, {0, 600, 3, 4, 5, 6, 7, 8}, {100, 160, 101, 102, 103, 104, 105, 106}), kTarnComponentUNorm));
    // Beside mode 2 the mode-9 channel has step 4 and the DQuad form holds it.
    EXPECT_FALSE(compressDQuad(5, 1, out.data(), quadrant(v, {0, 600, 3, 4, 5, 6, 7, 8}, {100, 101, 102, 103, 104, 105, 106, 107}), kTarnComponentUNorm));
    // Component type 4 always falls back; so does a quadrant with nothing covered.
    EXPECT_TRUE(compressDQuad(5, 1, out.data(), quadrant(v, {5, 5, 5, 5, 5, 5, 5, 5}, {7, 7, 7, 7, 7, 7, 7, 7}), kTarnComponentFloat));
    EXPECT_TRUE(compressDQuad(6, 2, out.data(), quadrant(v, {5, 5, 5, 5, 5, 5, 5, 5}, {7, 7, 7, 7, 7, 7, 7, 7}), kTarnComponentUNorm, 0, 2));
    EXPECT_EQ(hex(out), hex(Bytes(16, 0))) << "an empty quadrant is zero fields";
}

// A mode-9 channel beside a constant channel at footprint 1 is coded exactly (10-bit samples).
TEST(RG10X6Lossy, SharedBitsCodeExactly)
{
    std::mt19937 rng(4);
    for (uint32_t constant : {0u, 700u, 1023u}) {
        DQuad v, back;
        for (unsigned j = 0; j < 8; ++j) {
            v[j][0] = j == 2 ? 1000 : 10 + rng() % 990;
            v[j][1] = constant;
        }
        v[5][0] = 3;
        Bytes out(16);
        ASSERT_FALSE(compressDQuad(5, 1, out.data(), v, kTarnComponentUNorm));
        decompressDQuad(5, 1, out.data(), back, kTarnComponentUNorm, false);
        for (unsigned j = 0; j < 8; ++j) {
            EXPECT_EQ(back[j][0], v[j][0]) << "sample " << j;
            EXPECT_EQ(back[j][1], constant);
        }
        // A constant 1023 writes mode code 0 and sub-code 1 and nothing else; 0 sub-code 0; another
        // value sub-code 2 and its base.
        BitReader r(out.data(), 128);
        EXPECT_EQ(r.get(3), 7u);
        EXPECT_EQ(r.get(3), 0u);
        EXPECT_EQ(r.get(2), constant == 1023 ? 1u : constant == 0 ? 0u : 2u);
        EXPECT_EQ(r.get(10), 3u) << "channel 0's base (its minimum)";
        if (constant == 700) { EXPECT_EQ(r.get(10), 700u); }
        EXPECT_EQ(r.get(3), 5u) << "channel 0's anchor";
    }
}

// Quantisation at step 4 (mode 9 beside mode 2, footprint 1): an odd multiple of the step moves to
// the lower bin, except the first bin above a zero base; the maximum takes the top code.
TEST(RG10X6Lossy, QuantisationTies)
{
    struct Case {
        uint32_t base;
        std::array<uint32_t, 7> others;  // samples 1 to 7; sample 0 is the minimum
        std::array<uint32_t, 7> codes;
    };
    const Case cases[] = {
        {100, {104, 108, 112, 700, 1023, 101, 105}, {0, 2, 2, 150, 255, 0, 1}},
        {0, {4, 8, 12, 700, 1023, 1, 5}, {1, 2, 2, 174, 255, 0, 1}},
    };
    for (const Case& k : cases) {
        DQuad v;
        v[0][0] = k.base;
        for (unsigned j = 1; j < 8; ++j) v[j][0] = k.others[j - 1];
        for (unsigned j = 0; j < 8; ++j) v[j][1] = 300 + j % 3;
        Bytes out(16);
        ASSERT_FALSE(compressDQuad(5, 1, out.data(), v, kTarnComponentUNorm));
        // Modes 9 and 2: codes 7 and (0, 3); bases of 10 bits; anchors 0; slots of 13 bits holding
        // 8 + 5 after 3 bits of padding (header 34 bits).
        BitReader r(out.data(), 128);
        EXPECT_EQ(r.get(3), 7u);
        EXPECT_EQ(r.get(3), 0u);
        EXPECT_EQ(r.get(2), 3u);
        EXPECT_EQ(r.get(10), k.base);
        EXPECT_EQ(r.get(10), 300u);
        EXPECT_EQ(r.get(3), 0u);
        EXPECT_EQ(r.get(3), 0u);
        r.skip(3);
        for (unsigned i = 0; i < 7; ++i) {
            EXPECT_EQ(r.get(8), k.codes[i]) << "base " << k.base << " slot " << i;
            r.get(5);
        }
        EXPECT_EQ(r.position(), 128u);
    }
}

// Signed normalised values fold their two lowest codes: 0x201 and 0x200 are coded alike.
TEST(RG10X6Lossy, SignedLowestCodesFold)
{
    for (unsigned fp = 1; fp <= 3; ++fp) {
        DQuad a, b, da, db;
        quadrant(a, {0x201, 0x300, 0x250, 0x201, 0x280, 0x2F0, 0x201, 0x222}, {5, 5, 5, 5, 5, 5, 5, 5});
        quadrant(b, {0x200, 0x300, 0x250, 0x200, 0x280, 0x2F0, 0x200, 0x222}, {5, 5, 5, 5, 5, 5, 5, 5});
        Bytes oa(16), ob(16);
        const bool fa = compressDQuad(5, fp, oa.data(), a, kTarnComponentSNorm), fb = compressDQuad(5, fp, ob.data(), b, kTarnComponentSNorm);
        EXPECT_EQ(fa, fb);
        EXPECT_EQ(hex(oa), hex(ob)) << "footprint " << fp;
        decompressDQuad(5, fp, oa.data(), da, kTarnComponentSNorm, fa);
        decompressDQuad(5, fp, ob.data(), db, kTarnComponentSNorm, fb);
        EXPECT_EQ(da[0][0], db[0][0]);
    }
}

// --- The decoders on hand-made quadrants ----------------------------------------------------------

TEST(RG10X6Lossy, HandMadeDQuads)
{
    struct Case {
        const char* what;
        unsigned pf, fp;
        std::function<void(BitWriter&)> fields;
        std::array<std::array<uint32_t, 2>, 8> expected;
    };
    const Case cases[] = {
        // 10-bit mode code 0, sub-code 1: constant 1023 with no base.
        {"constant maximum", 5, 1, [](BitWriter& w) { w.put(0, 3), w.put(0, 3), w.put(1, 2), w.put(0, 2); },
         {{{1023, 0}, {1023, 0}, {1023, 0}, {1023, 0}, {1023, 0}, {1023, 0}, {1023, 0}, {1023, 0}}}},
        // 12-bit mode code 0, sub-code 1: mode 1, a 12-bit base.
        {"12-bit constant with a base", 6, 2, [](BitWriter& w) { w.put(0, 3), w.put(0, 3), w.put(1, 2), w.put(0, 2), w.put(0xABC, 12); },
         {{{0xABC, 0}, {0xABC, 0}, {0xABC, 0}, {0xABC, 0}, {0xABC, 0}, {0xABC, 0}, {0xABC, 0}, {0xABC, 0}}}},
        // Mode 3 beside a constant 0 at footprint 1: base 10, sample 10 bits (step 1), anchor 7; the
        // seven slots (15 bits after 2 bits of padding) serve samples 0 to 6.
        {"anchor 7", 5, 1,
         [](BitWriter& w) {
             w.put(1, 3), w.put(0, 3), w.put(0, 2), w.put(500, 10), w.put(7, 3), w.skip(2);
             for (uint32_t q = 1; q <= 7; ++q) w.put(q, 10), w.skip(5);
         },
         {{{501, 0}, {502, 0}, {503, 0}, {504, 0}, {505, 0}, {506, 0}, {507, 0}, {500, 0}}}},
        // Both channels in mode 9 at footprint 3: base 6 bits, samples 4 bits, step 64. Channel 0's base
        // is 0: its anchor (sample 1) and its code-0 samples decode to exactly 0, code 1 to 96 and the top
        // code 15 to the maximum; channel 1's base 512 (field 32) gives its anchor 512 + 8 (half the
        // base's dropped range) and code 15 the maximum too.
        {"base 0", 5, 3,
         [](BitWriter& w) {
             w.put(7, 3), w.put(7, 3), w.put(0, 6), w.put(32, 6), w.put(1, 3), w.put(0, 3);
             // 24 header bits: 72 left, slots of 10 bits, 2 bits of padding.
             w.skip(2);
             const uint32_t q0[7] = {0, 1, 0, 2, 0, 0, 15}, q1[7] = {15, 1, 2, 3, 4, 5, 6};
             for (unsigned i = 0; i < 7; ++i) w.put(q0[i], 4), w.put(q1[i], 4), w.skip(2);
         },
         {{{0, 520}, {0, 1023}, {96, 608}, {0, 672}, {160, 736}, {0, 800}, {0, 864}, {1023, 928}}}},
    };
    for (const Case& k : cases) {
        Bytes dquad(dquadBytesOf(k.pf, k.fp));
        BitWriter w(dquad.data(), 8 * static_cast<uint32_t>(dquad.size()));
        k.fields(w);
        ASSERT_FALSE(w.overflowed()) << k.what;
        DQuad v;
        decompressDQuad(k.pf, k.fp, dquad.data(), v, kTarnComponentUNorm, false);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned c = 0; c < 2; ++c) EXPECT_EQ(v[j][c], k.expected[j][c]) << k.what << " sample " << j << " channel " << c;
    }
}

TEST(RG10X6Lossy, FallbackValues)
{
    struct Case {
        unsigned pf, fp;
        eTarnTextureFormatComponentType ct;
        uint32_t field, value;
    };
    const Case cases[] = {
        {6, 3, kTarnComponentUNorm, 63, 4095}, {6, 3, kTarnComponentUNorm, 0, 0},    {6, 3, kTarnComponentUNorm, 1, 95},
        {6, 3, kTarnComponentUNorm, 2, 160},   {6, 3, kTarnComponentSNorm, 32, 0},   {6, 3, kTarnComponentSInt, 0, 2048},
        {6, 3, kTarnComponentFloat, 1, 64},    {5, 1, kTarnComponentUNorm, 1, 5},    {5, 1, kTarnComponentUNorm, 2, 10},
        {5, 1, kTarnComponentSInt, 128, 0},    {5, 1, kTarnComponentSInt, 129, 5}, {5, 2, kTarnComponentUNorm, 63, 1023},
    };
    for (const Case& k : cases) {
        const unsigned kept = bitsOf(k.pf) - (k.pf == 5 ? RG10::lossyFallBackInfo[k.fp][0] : RG12::lossyFallBackInfo[k.fp][0]);
        Bytes dquad(dquadBytesOf(k.pf, k.fp));
        BitWriter w(dquad.data(), 8 * static_cast<uint32_t>(dquad.size()));
        for (unsigned i = 0; i < 16; ++i) w.put(k.field, kept);
        DQuad v;
        decompressDQuad(k.pf, k.fp, dquad.data(), v, k.ct, true);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned c = 0; c < 2; ++c) EXPECT_EQ(v[j][c], k.value) << "PF" << k.pf << " FP" << k.fp << " field " << k.field << " type " << k.ct;
    }
}

// Pixel format 5 at footprints 2 and 3 reads one fallback quadrant alike and one DQuad-form
// quadrant differently (1 and 0 extra bits).
TEST(RG10X6Lossy, Footprints2And3)
{
    std::mt19937 rng(6);
    Bytes dquad(12);
    for (uint8_t& b : dquad) b = static_cast<uint8_t>(rng());
    dquad[0] = 0x3F;  // both channels in mode 9
    DQuad f2, f3, d2, d3;
    decompressDQuad(5, 2, dquad.data(), f2, kTarnComponentUNorm, true);
    decompressDQuad(5, 3, dquad.data(), f3, kTarnComponentUNorm, true);
    decompressDQuad(5, 2, dquad.data(), d2, kTarnComponentUNorm, false);
    decompressDQuad(5, 3, dquad.data(), d3, kTarnComponentUNorm, false);
    bool differ = false;
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 2; ++c) {
            EXPECT_EQ(f2[j][c], f3[j][c]);
            differ |= d2[j][c] != d3[j][c];
        }
    EXPECT_TRUE(differ);
}

// --- Lossy subblocks ------------------------------------------------------------------------------

// Subblocks that reach the lossy form: float values take the fallback form in every quadrant; a
// subblock two rows high (or four columns wide) leaves quadrants 1 and 3 (or 2 and 3) empty, written
// as zero fallback quadrants.
TEST(RG10X6Lossy, Subblocks)
{
    std::mt19937 rng(12);
    for (unsigned pf : kContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const CodecInstance& in = containerInstance(pf, fp);
            std::array<std::pair<uint32_t, uint32_t>, 32> v;
            for (auto& p : v) p = {rng() & maxOf(pf), rng() & maxOf(pf)};
            const Bytes src = subblockImage(pf, [&](unsigned x, unsigned y) { return v[gridIndex(x, y)]; });
            struct Case {
                unsigned w, h;
                eTarnTextureFormatComponentType ct;
                uint8_t emptyMask;
            };
            for (const Case k : {Case{8, 4, kTarnComponentFloat, 0}, Case{8, 2, kTarnComponentUNorm, 0x0A}, Case{4, 4, kTarnComponentSInt, 0x0C},
                                 Case{4, 2, kTarnComponentFloat, 0x0E}}) {
                Bytes payload(lossyBytesOf(pf, fp), 0xEE);
                uint8_t meta = 0;
                EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 32, static_cast<uint8_t>(k.w), static_cast<uint8_t>(k.h), k.ct),
                          lossyBytesOf(pf, fp));
                const std::string where = in.name() + " " + std::to_string(k.w) + "x" + std::to_string(k.h);
                EXPECT_EQ(meta & k.emptyMask, k.emptyMask) << where;
                if (k.ct == kTarnComponentFloat) { EXPECT_EQ(meta, 0xFF) << where; }
                const unsigned n = dquadBytesOf(pf, fp);
                for (unsigned q = 0; q < 4; ++q)
                    if ((k.emptyMask >> q) & 1) { EXPECT_EQ(hex(&payload[q * n], n), hex(Bytes(n, 0))) << where << " quadrant " << q; }
            }
        }
}

} // namespace
} // namespace TarnTest
