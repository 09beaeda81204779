// Round trips of every instance of the one-, two- and four-channel 32-bit codecs on content of
// 32-bit lanes: lossless forms are exact; lossy quadrants stay within what their mode keeps and
// decode to what the coded fields rebuild to (worked here from the fields, apart from the decoder);
// constant, zero and all-ones content is exact; the decoders step as the coders wrote; and malformed
// subblocks inside a macroblock's area neither move later subblocks nor read outside the area.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "compression/brennic_r32.h"
#include "compression/brennic_rg32.h"
#include "compression/brennic_rgba32.h"
#include "tests/compression/codec_words.h"

namespace TarnTest {
namespace {

// The list is built once, on first use, and lives until the program ends, so the tests may keep
// references to its elements. Its order matters to them: one generator runs through the whole
// loop, and adding or moving an instance changes the images drawn for those after it.
const std::vector<CodecInstance>& allInstances()
{
    static const std::vector<CodecInstance> all = [] {
        std::vector<CodecInstance> v = instancesOf<kPixelFormatR32>();
        for (const CodecInstance& i : instancesOf<kPixelFormatRG32>()) v.push_back(i);
        for (const CodecInstance& i : instancesOf<kPixelFormatRGBA32>()) v.push_back(i);
        return v;
    }();
    return all;
}
// A lane is 4 bytes, so a 16-byte sample has four channels.
unsigned channelsOf(const CodecInstance& in) { return in.sampleBytes / 4; }
// At a lossy footprint 255 also falls in the lossy range, so a caller has to ask isLossy before it
// takes 255 for the raw form.
uint8_t metaRaw(const CodecInstance& in) { return in.pixelFormat == kPixelFormatR32 ? 127 : 255; }
// The payload of this form is a single sample, as the malformed-subblock test lays it out.
uint8_t metaConstant(const CodecInstance& in) { return in.pixelFormat == kPixelFormatR32 ? 3 : 7; }
// In a lossy byte the low four bits choose the form of each quadrant: 0xF5 means quadrants 0 and 2
// are fallback and 1 and 3 are DQuads. At footprint 0 the same range holds no lossy form, and 255
// there is raw.
bool isLossy(const CodecInstance& in, uint8_t meta) { return in.fp != 0 && meta >= 0xF0; }

// --- Content of 32-bit lanes --------------------------------------------------------------------

enum class Content { Flat, Gradient, Edge, Noise, Smooth, Textured, Extremes, Correlated, Mixed, Floats };
const Content kContents[] = {Content::Flat,     Content::Gradient, Content::Edge,       Content::Noise, Content::Smooth,
                             Content::Textured, Content::Extremes, Content::Correlated, Content::Mixed, Content::Floats};
// The name is looked up by the enumerator's value, so the strings have to stay in the order of the
// enumeration.
const char* nameOf(Content c)
{
    static const char* const names[] = {"flat", "gradient", "edge", "noise", "smooth", "textured", "extremes", "correlated", "mixed", "floats"};
    return names[static_cast<unsigned>(c)];
}

// w x h pixels of n samples of `channels` 32-bit lanes, rows `pitch` bytes apart.
Bytes makeImage(Content content, unsigned w, unsigned h, unsigned n, unsigned channels, size_t pitch, std::mt19937& rng)
{
    // Bytes between the end of a row's pixels and the next row stay zero.
    Bytes img(pitch * h);
    uint32_t a[4], gx[4], gy[4], lo[4], hi[4], mask[4];
    // The split lies in 1 to w - 1, so the first row has pixels on both sides of the edge; the max
    // keeps the modulus from being zero when w is 1.
    const unsigned split = 1 + rng() % std::max(1u, w - 1);
    // Bit c makes channel c constant in the mixed content. The value is 1 to 15, so at least one
    // of the four bits is set: 5 makes channels 0 and 2 constant and leaves 1 and 3 noisy.
    const unsigned flat = 1 + rng() % 15;
    for (unsigned c = 0; c < 4; ++c) {
        a[c] = static_cast<uint32_t>(rng());
        // A slope from -2^20 to 2^20 - 1, stored as unsigned. Sums modulo 2^32 then act as signed
        // steps, and a gradient may wrap through zero without signed overflow.
        gx[c] = static_cast<uint32_t>(static_cast<int32_t>(rng() % (1u << 21)) - (1 << 20));
        gy[c] = static_cast<uint32_t>(static_cast<int32_t>(rng() % 4001) - 2000);
        lo[c] = static_cast<uint32_t>(rng());
        hi[c] = static_cast<uint32_t>(rng());
        // Between 4 and 27 low bits set, so the amplitude of the noise varies widely from channel
        // to channel and image to image.
        mask[c] = (1u << (4 + rng() % 24)) - 1;
    }
    static const uint32_t kExtremes[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 1, 0xFFFFFFFE};
    static const uint32_t kFloats[] = {0x3F800000, 0x3F800123, 0x3F7FFF00, 0xBF800000, 0x7F800000, 0x80000000, 0x7FC00001, 0xFF800000, 0x7F7FFFFF, 0};
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < n; ++s) {
                // Drawn once per sample whatever the content, ahead of the draws of the channels.
                // Adding or removing a draw here changes every later image made from the same
                // generator.
                const uint32_t shared = static_cast<uint32_t>(rng());
                for (unsigned c = 0; c < channels; ++c) {
                    uint32_t v = 0;
                    switch (content) {
                    case Content::Flat: v = a[c]; break;
                    case Content::Gradient: v = a[c] + gx[c] * x + gy[c] * y + 17 * s; break;
                    case Content::Edge: v = x + y / 2 < split ? lo[c] : hi[c]; break;
                    case Content::Noise: v = static_cast<uint32_t>(rng()); break;
                    case Content::Smooth: v = a[c] + 2 * x + y + rng() % 7; break;
                    case Content::Textured: v = a[c] + (static_cast<uint32_t>(rng()) & mask[c]); break;
                    case Content::Extremes: v = kExtremes[rng() % 7]; break;
                    // Channel 1 is the shared noise itself, and the others add their own constant
                    // to it. Channel 3 also gets 0 to 2 of independent noise, so its difference
                    // from the others is small but not constant.
                    case Content::Correlated: v = (shared & mask[0]) + a[c] * (c != 1) + (c == 3 ? rng() % 3 : 0); break;
                    case Content::Mixed: v = (flat >> c) & 1 ? a[c] : static_cast<uint32_t>(rng()) & mask[c]; break;
                    // About seven values in eight are 1.0 plus up to 0xFFFF units in the last
                    // place, just under 1.008. The rest come from the table, with its infinities,
                    // not-a-number and negative zero.
                    case Content::Floats: v = rng() % 8 ? 0x3F800000u + (static_cast<uint32_t>(rng()) & 0xFFFF) : kFloats[rng() % 10]; break;
                    }
                    putWord32(&img[y * pitch + (x * n + s) * channels * 4 + 4 * c], v);
                }
            }
    return img;
}

// --- The lossy forms worked from their fields -------------------------------------------------------

// The 32-bit rows of the DQuad mode table: range, base bits, value bits.
struct ModeRow {
    // 64 bits wide because the last range is 2^32.
    uint64_t range;
    unsigned baseBits, valueBits;
};
// The row number is the 4-bit mode code, and the range of mode m is 4^(m + 1): mode 0 spans 4
// values, mode 7 spans 65536 and mode 15 the whole 32-bit space.
constexpr ModeRow kModes[16] = {{4, 32, 2},          {16, 32, 4},         {64, 32, 6},         {256, 32, 8},
                                {1024, 32, 10},      {4096, 32, 12},      {16384, 32, 12},     {65536, 23, 14},
                                {1u << 18, 23, 14},  {1u << 20, 23, 14},  {1u << 22, 23, 14},  {1u << 24, 23, 14},
                                {1u << 26, 23, 14},  {1u << 28, 16, 15},  {1u << 30, 16, 15},  {1ull << 32, 16, 15}};

// Reads n bits, at most 32, starting at bit `at`, with the lowest bit of each byte first. From the
// bytes 0x34 0x12, eight bits at bit 4 give 0x23. A width of zero gives 0 and touches no byte.
uint32_t fieldAt(const uint8_t* p, unsigned at, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<uint64_t>((p[(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
    return static_cast<uint32_t>(v);
}

// Brings a channel value into the unsigned order in which the lossy forms are worked. Flipping the
// sign bit puts -1 at 0x7FFFFFFF next to 0 at 0x80000000. For signed-normalized, 0x80000001 joins
// 0x80000000 at 0. Other types, floats included, keep their bit pattern.
uint32_t mapped(uint32_t v, eTarnTextureFormatComponentType ct)
{
    if (ct == kTarnComponentSNorm) return v == 0x80000001u ? 0 : v ^ 0x80000000u;
    if (ct == kTarnComponentSInt) return v ^ 0x80000000u;
    return v;
}

// One quadrant of C channels: the values its fields rebuild to (channel values, not mapped), and
// per channel the largest difference of mapped values from the source that its form allows.
template <class Traits>
struct QuadrantReference {
    // The width of one quadrant in bits: a 64-byte budget gives 16 bytes, or 128 bits. Both this
    // and the layout taken below are fixed to footprint 3, so the reference holds only for lossy
    // subblocks of that footprint.
    static constexpr unsigned C = Traits::kChannels, kBits = 8 * Traits::subblockBudget(3) / 4;
    // Indexed by the sample's slot in the quadrant, then by channel; with fewer than four channels
    // the remaining entries stay zero.
    uint32_t value[8][4] = {};
    uint64_t bound[4] = {};

    // The work is done in the mapped, unsigned order and the sign flip is undone when a value is
    // stored, so `value` compares directly with decoder output while `bound` applies to mapped
    // values.
    QuadrantReference(const uint8_t* slot, bool fallback, eTarnTextureFormatComponentType ct)
    {
        const bool isSigned = ct == kTarnComponentSNorm || ct == kTarnComponentSInt;
        const uint32_t flip = isSigned ? 0x80000000u : 0;
        if (fallback) {
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned c = 0; c < C; ++c) {
                    // The fallback form is a plain array of 16-bit fields, channels interleaved
                    // within a slot: with two channels, slot 1 channel 0 starts at bit 32.
                    const uint32_t u = fieldAt(slot, 16 * (C * j + c), 16);
                    uint32_t v = u << 16;
                    // The field is the upper half, and the lower half is set near its middle:
                    // 0x1234 gives 0x12348000 and 0x1235 gives 0x12357FFF. Zero, signed zero
                    // (0x8000 once mapped) and the all-ones field rebuild exactly, and floats keep
                    // a zero lower half.
                    if (!(u == 0 || ct == kTarnComponentFloat || (isSigned && u == 0x8000))) v = u == 0xFFFF ? 0xFFFFFFFFu : v + 0x8000 - (u & 1);
                    value[j][c] = v ^ flip;
                }
            // A rebuilt value has the upper 16 bits of its field, so it differs from a source with
            // that same upper half by at most 0xFFFF.
            for (unsigned c = 0; c < C; ++c) bound[c] = 0xFFFF;
            return;
        }
        uint8_t modes[C];
        for (unsigned c = 0; c < C; ++c) modes[c] = static_cast<uint8_t>(fieldAt(slot, 4 * c, 4));
        // The widths after bit sharing (pinned by the format's vectors).
        const auto layout = Traits::template DQuadCoder<3>::dquadLayout(modes);
        // `at` is the read position, now just past the modes. `head` counts every bit that is
        // neither padding nor code, so it takes in the anchors before they are read.
        unsigned at = 4 * C, head = 4 * C + 3 * C;
        uint32_t base[C];
        unsigned anchor[C];
        for (unsigned c = 0; c < C; ++c) {
            const unsigned a = layout.channel[c].baseBits;
            // The stored bits are the top ones of the base, so they move up to bit 31: a 23-bit
            // base is shifted by 9. The shift is done in 64 bits because its count depends on the
            // width.
            base[c] = a == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(fieldAt(slot, at, a)) << (32 - a));
            at += a;
            head += a;
        }
        // The anchors follow the last base, and each channel has one whatever its code width.
        for (unsigned c = 0; c < C; ++c, at += 3) anchor[c] = fieldAt(slot, at, 3);
        // Seven code slots share what is left. In a 128-bit quadrant of one channel, a 32-bit base
        // leaves 128 - 39 = 89 bits: slots of 12 bits, with 5 bits of padding before the first. A
        // 23-bit base leaves 98 bits, which is 14 per slot and no padding.
        const unsigned slotBits = (kBits - head) / 7;
        at += (kBits - head) % 7;
        uint32_t code[C][7];
        for (unsigned j = 0; j < 7; ++j) {
            // Each slot begins at a fixed stride and holds its codes from channel 0 up. Bits the
            // codes do not fill at the end of a slot are passed over.
            unsigned in = at + j * slotBits;
            for (unsigned c = 0; c < C; ++c) {
                code[c][j] = fieldAt(slot, in, layout.channel[c].codeBits);
                in += layout.channel[c].codeBits;
            }
        }
        for (unsigned c = 0; c < C; ++c) {
            // Only the range comes from the table; the widths are those of the layout, since bit
            // sharing can change them.
            const uint64_t range = kModes[modes[c]].range;
            const unsigned a = layout.channel[c].baseBits, b = layout.channel[c].codeBits;
            // The code divides the range into steps: range 2^18 with 14-bit codes gives step 16
            // and half 8. When there are more codes than values the shift gives 0, and the step is
            // held at 1 with half 0.
            const uint64_t step = std::max<uint64_t>(range >> b, 1), half = step >> 1;
            // The anchor has no code, so it is placed in the middle of what the base's dropped
            // bits could hold, but no further than half a step. With a 23-bit base the first limit
            // is 256: step 16 gives 8, while step 4096 gives 256. A zero or full-width base gets
            // no rounding.
            const uint64_t rounding = base[c] == 0 ? 0 : std::min<uint64_t>(half, a >= 32 ? 0 : 1ull << (31 - a));
            const uint64_t top = (1ull << b) - 1;
            // One step for the code plus the largest value the dropped base bits can hold: step 16
            // with a 23-bit base allows 16 + 511 = 527.
            bound[c] = step + (a >= 32 ? 0 : (1ull << (32 - a)) - 1);
            // Counts the codes used. The anchor's slot has none, so with anchor 3 slots 0 to 2
            // take codes 0 to 2 and slots 4 to 7 take codes 3 to 6.
            unsigned k = 0;
            for (unsigned j = 0; j < 8; ++j) {
                uint64_t v;
                bool zero = false;
                if (j == anchor[c]) {
                    v = base[c] + rounding;
                    // In the mapped order 0x80000000 is signed zero.
                    zero = base[c] == 0x80000000u;
                } else {
                    const uint64_t d = code[c][k++];
                    // The two ends of the number space rebuild exactly: code 0 over a zero base is
                    // 0, and the top code of a range that reaches 2^32 is all ones. Any other code
                    // gives the middle of its step.
                    v = d == 0 && base[c] == 0 ? 0 : d == top && base[c] + range >= (1ull << 32) ? 0xFFFFFFFFull : base[c] + d * step + half;
                    // True for the step that contains 0x80000000, so that a signed zero comes back
                    // as exactly zero and not as the middle of the step. Base 0x7FFFFFF0 with step
                    // 4 has it at code 4. The comparison comes first because the subtraction would
                    // wrap for a larger base.
                    zero = base[c] <= 0x80000000u && d == (0x80000000u - base[c]) / step;
                }
                if (ct == kTarnComponentFloat && v < (1ull << 32)) {
                    // The mask keeps the sign, the exponent and the top mantissa bit, enough to
                    // recognise infinities and not-a-numbers. A finite source rounded up into one
                    // of these patterns must not decode as such.
                    const uint64_t t = v & 0xFFC00000u;
                    // Patterns from either infinity up to the quiet not-a-numbers fall back to the
                    // largest finite value of that sign. Positive quiet ones move up to negative
                    // zero, the next pattern after them, and negative quiet ones stay as they are.
                    v = t == 0x7F800000u ? 0x7F7FFFFF : t == 0x7FC00000u ? 0x80000000u : t == 0xFF800000u ? 0xFF7FFFFFu : v;
                }
                // The base plus a high code can pass 32 bits; such a sum saturates to all ones.
                v = std::min<uint64_t>(v, 0xFFFFFFFFu);
                value[j][c] = isSigned && zero ? 0 : static_cast<uint32_t>(v) ^ flip;
            }
        }
    }
};

// Checks one decoded subblock against its source: the lossless forms exactly, a lossy one quadrant
// by quadrant against the rebuild of its fields and within their bound.
template <class Traits>
void checkSubblock(const CodecInstance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h, uint8_t meta,
                   const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    constexpr unsigned C = Traits::kChannels;
    const bool lossy = isLossy(in, meta);
    // The references exist only for a lossy subblock; for a lossless one the pointers stay null
    // and are not followed.
    std::unique_ptr<QuadrantReference<Traits>> refs[4];
    if (lossy)
        for (unsigned q = 0; q < 4; ++q) refs[q] = std::make_unique<QuadrantReference<Traits>>(payload + q * in.budget / 4, (meta >> q) & 1, ct);
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned x = 0; x < in.subblockWidth; ++x)
            for (unsigned s = 0; s < in.n; ++s) {
                // Samples are numbered in Morton order of the pixels, with a pixel's samples next
                // to each other; each run of eight is one quadrant. With two samples, sample 1 of
                // the pixel at Morton index 5 is k = 11, which is slot 3 of quadrant 1.
                const unsigned k = s + in.n * pixelMorton(x, y), j = k % 8;
                const QuadrantReference<Traits>* ref = refs[k / 8].get();
                for (unsigned c = 0; c < C; ++c) {
                    const uint32_t d = laneAt(in, out, outPitch, x, y, s, c);
                    if (lossy) {
                        // Every sample, covered or not, is what the fields rebuild.
                        if (d != ref->value[j][c]) {
                            ADD_FAILURE() << where << ": sample (" << x << "," << y << "," << s << ") channel " << c << " decoded " << std::hex << d
                                          << ", its fields rebuild " << ref->value[j][c] << ", metadata " << int(meta);
                            // The first mismatch ends the check, so a broken subblock gives one
                            // message and not one for each sample.
                            return;
                        }
                    }
                    // Outside the clip the source does not count, so there a lossy sample is held
                    // only to the rebuild of its fields and a lossless one to nothing.
                    if (x >= w || y >= h) continue;
                    const uint32_t v = laneAt(in, src, srcPitch, x, y, s, c);
                    // Lossy differences are taken in the mapped order, where -1 and 0 are
                    // neighbours; as raw patterns they would be nearly 2^32 apart.
                    const uint64_t mv = lossy ? mapped(v, ct) : v, md = lossy ? mapped(d, ct) : d;
                    const uint64_t diff = mv > md ? mv - md : md - mv, bound = lossy ? ref->bound[c] : 0;
                    // A signed-normalized 0x80000001 is coded as 0x80000000.
                    if (diff > bound && !(ct == kTarnComponentSNorm && v == 0x80000001u && d == 0x80000000u)) {
                        ADD_FAILURE() << where << ": sample (" << x << "," << y << "," << s << ") channel " << c << std::hex << " " << v << " decoded " << d
                                      << ", metadata " << std::dec << int(meta) << ", bound " << bound;
                        return;
                    }
                }
            }
}
// Picks the traits for the instance's pixel format, since the channel count and the quadrant
// layout are compile-time values.
void checkSubblock(const CodecInstance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h, uint8_t meta,
                   const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    switch (in.pixelFormat) {
    case kPixelFormatR32: checkSubblock<PixelFormatTraits<kPixelFormatR32>>(in, src, srcPitch, out, outPitch, w, h, meta, payload, ct, where); break;
    case kPixelFormatRG32: checkSubblock<PixelFormatTraits<kPixelFormatRG32>>(in, src, srcPitch, out, outPitch, w, h, meta, payload, ct, where); break;
    default: checkSubblock<PixelFormatTraits<kPixelFormatRGBA32>>(in, src, srcPitch, out, outPitch, w, h, meta, payload, ct, where); break;
    }
}

const eTarnTextureFormatComponentType kTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, Tarn::kTarnComponentUInt, kTarnComponentSInt,
                                                  kTarnComponentFloat};

TEST(Codec32RoundTrip, Macroblocks)
{
    std::mt19937 rng(2024);
    unsigned lossyQuadrants = 0, fallbackQuadrants = 0;
    for (const CodecInstance& in : allInstances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 6; ++trial) {
                // Six successive trials step through the five types, so each content class meets
                // every type at each lossy instance. The first type depends on the content, so
                // that trial 0 is not tied to one type.
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[(trial + static_cast<unsigned>(content)) % 5];
                // The first three trials code the full macroblock; the others clip it to a random
                // size of at least one pixel.
                const unsigned w = trial < 3 ? in.macroblockWidth : 1 + rng() % in.macroblockWidth;
                const unsigned h = trial < 3 ? in.macroblockHeight : 1 + rng() % in.macroblockHeight;
                // Odd trials put 16 extra bytes after each source row, so a coder that assumed
                // dense rows would read the wrong pixels.
                const size_t pitch = in.densePitch + (trial & 1) * 16;
                const Bytes img = makeImage(content, in.macroblockWidth, in.macroblockHeight, in.n, channelsOf(in), pitch, rng);
                Bytes payload(in.macroblockArea(), 0xEE);
                uint8_t meta[8];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + nameOf(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " + std::to_string(ct);
                ASSERT_LE(length, in.macroblockArea()) << where;
                // Decoded from an area of exactly the coder's length.
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                // The copy is a heap block of just the coded length, so a decoder that reads
                // further leaves its allocation. An empty macroblock still gets one byte, to have
                // a valid pointer.
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), length, meta, ct), length) << where;
                // Follows the payloads, which lie back to back in subblock order; the sum of the
                // lengths has to end at what the coder returned.
                size_t at = 0;
                for (unsigned i = 0; i < in.subblocks; ++i) {
                    const Position p = in.positions()[i];
                    const unsigned px = p.x * in.subblockWidth, py = p.y * in.subblockHeight;
                    // The part of the subblock inside the clip. With w = 10, an 8-pixel-wide
                    // subblock at px = 8 has 2 covered columns. The comparison guards the unsigned
                    // subtraction, which would wrap for a subblock wholly outside.
                    const unsigned sw = px < w ? std::min(w - px, in.subblockWidth) : 0, sh = py < h ? std::min(h - py, in.subblockHeight) : 0;
                    // Metadata 0 marks exactly the subblocks with no covered pixel.
                    EXPECT_EQ(meta[i] == 0, sw == 0 || sh == 0) << where << " subblock " << i;
                    // Instances with the flag store every non-empty subblock raw, even where a
                    // smaller form exists.
                    if (in.flag == 1 && meta[i] != 0) { EXPECT_EQ(meta[i], metaRaw(in)) << where; }
                    // (For two and four channels 255 is, at footprint 3, four fallback DQuads.)
                    if (in.fp != 0 && meta[i] == metaRaw(in) && !isLossy(in, meta[i])) { ADD_FAILURE() << where << ": the lossy footprint never stores raw"; }
                    if (meta[i] != 0)
                        checkSubblock(in, img.data() + py * pitch + px * in.pixelBytes(), pitch, out.data() + py * in.densePitch + px * in.pixelBytes(),
                                      in.densePitch, sw, sh, meta[i], payload.data() + at, ct, where + " subblock " + std::to_string(i));
                    if (isLossy(in, meta[i])) {
                        lossyQuadrants += 4;
                        // Each set low bit is one fallback quadrant, so the difference of the two
                        // counters is the number of DQuads met.
                        fallbackQuadrants += static_cast<unsigned>(std::popcount(static_cast<unsigned>(meta[i] & 15)));
                    }
                    at += in.payloadBytes(meta[i]);
                }
                EXPECT_EQ(at, length) << where;
            }
    // Both lossy forms were met often.
    EXPECT_GT(fallbackQuadrants, 200u);
    // Without these two minimums a change in the content or the coder could leave one lossy form
    // untested while the test still passed.
    EXPECT_GT(lossyQuadrants - fallbackQuadrants, 1000u);
}

// Every subblock alone at every clip, from and into exactly sized buffers.
TEST(Codec32RoundTrip, Subblocks)
{
    std::mt19937 rng(99);
    for (const CodecInstance& in : allInstances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 8; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 5];
                const unsigned w = 1 + rng() % in.subblockWidth, h = 1 + rng() % in.subblockHeight;
                const Bytes src = makeImage(content, in.subblockWidth, in.subblockHeight, in.n, channelsOf(in), in.subblockRowBytes, rng);
                // Large enough for both the raw form and the lossy budget, whichever is greater.
                Bytes payload(std::max<size_t>(in.rawBytes(), in.budget), 0xEE);
                uint8_t meta = 0;
                const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + nameOf(content) + " " + std::to_string(w) + "x" + std::to_string(h);
                // At a lossy footprint the budget is the limit even for noise; the lossless
                // footprint may go up to the raw size.
                EXPECT_LE(length, in.fp ? in.budget : in.rawBytes()) << where;
                EXPECT_EQ(length, in.payloadBytes(meta)) << where << " metadata " << int(meta);
                auto exact = std::make_unique<uint8_t[]>(length);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), exact.get());
                Bytes out(src.size(), 0xEE);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, exact.get(), meta, ct, length), length) << where;
                checkSubblock(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, w, h, meta, payload.data(), ct, where);
            }
}

// Constant content, 0 and all ones among it, is exact at every instance and component type.
TEST(Codec32RoundTrip, ConstantSubblocksAreExact)
{
    for (const CodecInstance& in : allInstances())
        for (uint32_t v : {0u, 0xFFFFFFFFu, 0x80000000u, 0x80000001u, 0x7FFFFFFFu, 0x7F800000u, 0x12345678u})
            for (eTarnTextureFormatComponentType ct : kTypes) {
                // One repeated 32-bit word, so all channels of a sample are equal as well.
                Bytes src(in.subblockRowBytes * in.subblockHeight);
                for (size_t i = 0; i < src.size(); i += 4) putWord32(&src[i], v);
                Bytes payload(in.rawBytes()), out(src.size());
                uint8_t meta = 0;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct);
                // The flag wins over the constant form: those instances keep even constant content
                // raw.
                EXPECT_EQ(meta, in.flag ? metaRaw(in) : metaConstant(in));
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, r), r);
                // Compared as bytes and without any tolerance, so the float patterns are held to
                // their exact bits too.
                EXPECT_EQ(hex(out), hex(src)) << in.name() << " value " << v << " type " << ct;
            }
}

// At footprint 3 a subblock keeps the lossless stream exactly when it fits the budget: the same
// metadata byte and payload as at footprint 0. Both sides of the boundary are met among textured
// subblocks of growing amplitude.
TEST(Codec32RoundTrip, LossyFootprintKeepsStreamsThatFit)
{
    for (PixelFormat pf : {kPixelFormatR32, kPixelFormatRG32, kPixelFormatRGBA32}) {
        const unsigned so = pf == kPixelFormatRGBA32 ? 3 : 0;
        const CodecInstance& lossless = pf == kPixelFormatR32 ? instanceOf<kPixelFormatR32>(1, 0, so, 0)
                                        : pf == kPixelFormatRG32 ? instanceOf<kPixelFormatRG32>(1, 0, so, 0)
                                                                 : instanceOf<kPixelFormatRGBA32>(1, 0, so, 0);
        // Differs from the lossless instance in the footprint alone, so the two payloads can be
        // compared byte for byte.
        const CodecInstance& in = pf == kPixelFormatR32 ? instanceOf<kPixelFormatR32>(1, 0, so, 3)
                                  : pf == kPixelFormatRG32 ? instanceOf<kPixelFormatRG32>(1, 0, so, 3)
                                                           : instanceOf<kPixelFormatRGBA32>(1, 0, so, 3);
        std::mt19937 rng(pf);
        unsigned kept = 0, lossy = 0;
        for (unsigned seed = 0; seed < 600; ++seed) {
            // The amplitude cycles through 1 to 24 bits, 25 subblocks of each, to land on both
            // sides of the budget.
            const unsigned bits = 1 + seed % 24;
            Bytes src(in.subblockRowBytes * 4);
            // The byte offset within a sample gives each channel its own level, 0x04000000 apart,
            // with noise of `bits` bits on top. As `bits` is at least 1, the shift stays below 32.
            for (size_t i = 0; i < src.size(); i += 4) putWord32(&src[i], 0x01000000u * static_cast<uint32_t>(i % in.sampleBytes) + (static_cast<uint32_t>(rng()) >> (32 - bits)));
            // The lossy buffer starts at 0xEE so that bytes the coder leaves unwritten can be told
            // from bytes it clears.
            Bytes p0(in.rawBytes()), p3(in.budget, 0xEE);
            uint8_t m0 = 0, m3 = 0;
            const size_t l0 = lossless.compressSubblock(p0.data(), m0, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
            const size_t l3 = in.compressSubblock(p3.data(), m3, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
            const std::string where = in.name() + " seed " + std::to_string(seed);
            // The raw form is ruled out separately: the lossy footprint does not keep it, whatever
            // its length.
            if (m0 != metaRaw(in) && l0 <= in.budget) {
                EXPECT_EQ(m3, m0) << where;
                EXPECT_EQ(hex(p3.data(), l3), hex(p0.data(), l0)) << where;
                // A kept stream is followed by zeros up to the budget; the constant form is exempt
                // from this.
                for (size_t i = l3; i < in.budget && m3 != metaConstant(in); ++i) EXPECT_EQ(p3[i], 0) << where << ": the budget is cleared, byte " << i;
                ++kept;
            } else {
                EXPECT_GE(m3, 0xF0) << where;
                EXPECT_EQ(l3, in.budget) << where;
                ++lossy;
            }
        }
        EXPECT_GT(kept, 50u) << in.name();
        EXPECT_GT(lossy, 50u) << in.name();
    }
}

// --- Malformed subblocks inside a macroblock's area ----------------------------------------------------

bool subblockIs(const CodecInstance& in, const Bytes& out, unsigned i, const std::array<uint32_t, 4>& sample)
{
    // The position counts whole subblocks, so it is scaled to pixels before the lanes are read.
    // Entries of `sample` beyond the format's channels are not looked at.
    const Position p = in.positions()[i];
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned x = 0; x < in.subblockWidth; ++x)
            for (unsigned s = 0; s < in.n; ++s)
                for (unsigned c = 0; c < channelsOf(in); ++c)
                    if (laneAt(in, out.data(), in.densePitch, p.x * in.subblockWidth + x, p.y * in.subblockHeight + y, s, c) != sample[c]) return false;
    return true;
}
// The four-channel format is taken with subblock order 3 and the others with order 0, as in the
// footprint test above.
const CodecInstance& instance(PixelFormat pf, unsigned n, unsigned fp)
{
    if (pf == kPixelFormatR32) return instanceOf<kPixelFormatR32>(n, 0, 0, fp);
    if (pf == kPixelFormatRG32) return instanceOf<kPixelFormatRG32>(n, 0, 0, fp);
    return instanceOf<kPixelFormatRGBA32>(n, 0, 3, fp);
}

// A malformed predicted subblock steps over the bytes its metadata byte states, so the next
// subblock is read where its coder put it; only the bad subblock takes the error sample. A
// metadata byte that names no form states no length.
TEST(Codec32Malformed, BadSubblocksKeepLaterSubblocksInPlace)
{
    struct Case {
        const char* name;
        PixelFormat pf;
        unsigned n, fp;
        uint8_t meta[2];
        size_t badBytes;  // what the first subblock steps over
        std::array<uint32_t, 4> error;
    };
    // What a malformed subblock decodes to: zero for one channel, a full first channel for two,
    // and for four full first, third and fourth channels.
    const std::array<uint32_t, 4> zeros = {0, 0, 0, 0}, rgError = {0xFFFFFFFF, 0, 0, 0}, rgbaError = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF};
    // The stated length is the metadata byte plus one, doubled for four channels: 19 gives 20
    // bytes, and 40 gives 41 or 82.
    const Case cases[] = {
        // Zero bytes as a stream: 42 + 31 bits (width 1) fill 10 bytes, stated as 20.
        {"one channel", kPixelFormatR32, 1, 0, {19, 3}, 20, zeros},
        {"one channel at footprint 3, 8 samples", kPixelFormatR32, 8, 3, {19, 3}, 20, zeros},
        {"one channel, metadata naming no form", kPixelFormatR32, 2, 0, {4, 3}, 0, zeros},
        {"two channels", kPixelFormatRG32, 1, 0, {40, 7}, 41, rgError},
        {"two channels at footprint 3, 4 samples", kPixelFormatRG32, 4, 3, {40, 7}, 41, rgError},
        {"two channels, metadata naming no form", kPixelFormatRG32, 1, 3, {200, 7}, 0, rgError},
        {"four channels", kPixelFormatRGBA32, 1, 0, {40, 7}, 82, rgbaError},
        {"four channels at footprint 3, 2 samples", kPixelFormatRGBA32, 2, 3, {40, 7}, 82, rgbaError},
        {"four channels, metadata naming no form", kPixelFormatRGBA32, 1, 0, {8, 7}, 0, rgbaError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.pf, c.n, c.fp);
        // The six zero bytes mark empty subblocks, which take no payload.
        uint8_t meta[8] = {c.meta[0], c.meta[1], 0, 0, 0, 0, 0, 0};
        const unsigned constantBytes = in.sampleBytes;
        Bytes bytes(c.badBytes + constantBytes, 0);
        // Every byte of lane n is 0x11 * (n + 1), so lane 1 reads 0x22222222. A read that starts
        // too early would pick up zeros from the bad subblock.
        for (unsigned b = 0; b < constantBytes; ++b) bytes[c.badBytes + b] = static_cast<uint8_t>(0x11 * (b / 4 + 1));
        auto area = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), area.get());
        Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
        // The returned length includes the bytes stepped over, so it equals the whole area
        // although the first subblock was rejected.
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), bytes.size(), meta, kTarnComponentUNorm), bytes.size());
        EXPECT_TRUE(subblockIs(in, out, 0, c.error));
        EXPECT_TRUE(subblockIs(in, out, 1, {0x11111111, 0x22222222, 0x33333333, 0x44444444}));
    }
}

// A form that reaches past the end of the macroblock's area is malformed: nothing outside the area
// is read, and that subblock takes the error sample.
TEST(Codec32Malformed, FormsCrossingTheAreaEndAreNotRead)
{
    struct Case {
        const char* name;
        PixelFormat pf;
        unsigned n, fp;
        uint8_t meta[8];
        size_t area;
        // Found by adding up the lengths. For metadata 127, 100, 3 in 200 bytes, the raw form ends
        // at 128 and the next at 128 + 101 = 229, so only the first fits. A later, shorter form
        // fails as well, because the position has already moved past the end.
        unsigned goodSubblocks;  // the first subblocks that lie inside the area
    };
    const Case cases[] = {
        // Raw forms are 128 bytes at footprint 3 too; eight do not fit its 512-byte area.
        {"one channel, raw at footprint 3", kPixelFormatR32, 1, 3, {127, 127, 127, 127, 127, 127, 127, 127}, 512, 4},
        {"one channel, lossy in a short area", kPixelFormatR32, 4, 3, {0xF0, 0xFF, 0xF5, 3, 0, 0, 0, 0}, 150, 2},
        {"one channel, predicted length past the area", kPixelFormatR32, 1, 0, {127, 100, 3, 0, 0, 0, 0, 0}, 200, 1},
        {"two channels, lossy in a short area", kPixelFormatRG32, 2, 3, {0xF0, 0xF0, 0xFF, 0xF1, 0, 0, 0, 0}, 300, 2},
        {"two channels, raw in a short area", kPixelFormatRG32, 8, 0, {255, 255, 255, 255, 255, 255, 255, 255}, 1500, 5},
        {"four channels, lossy in a short area", kPixelFormatRGBA32, 1, 3, {0xF0, 0xFF, 0xF3, 0xF0, 0, 0, 0, 0}, 700, 2},
        {"four channels, raw in a short area", kPixelFormatRGBA32, 4, 0, {255, 255, 255, 255, 0, 0, 0, 0}, 1100, 2},
        {"four channels, predicted length past the area", kPixelFormatRGBA32, 8, 3, {7, 7, 127, 7, 0, 0, 0, 0}, 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.pf, c.n, c.fp);
        auto area = std::make_unique<uint8_t[]>(c.area);
        // Not zero and not an error sample, so a subblock decoded from inside the area cannot be
        // mistaken for a rejected one.
        for (size_t i = 0; i < c.area; ++i) area[i] = 0x99;
        Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
        in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), c.area, c.meta, kTarnComponentUNorm);
        const std::array<uint32_t, 4> error = c.pf == kPixelFormatR32 ? std::array<uint32_t, 4>{0, 0, 0, 0}
                                              : c.pf == kPixelFormatRG32 ? std::array<uint32_t, 4>{0xFFFFFFFF, 0, 0, 0}
                                                                         : std::array<uint32_t, 4>{0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF};
        // Checked both ways: subblocks past the limit have to show the error sample and those
        // before it must not.
        for (unsigned i = 0; i < in.subblocks; ++i)
            if (c.meta[i] != 0) { EXPECT_EQ(subblockIs(in, out, i, error), i >= c.goodSubblocks) << "subblock " << i; }
    }
    // The macroblock decoders of the one- and two-channel formats bound themselves by the
    // footprint's area.
    auto area = std::make_unique<uint8_t[]>(512);
    // Eight raw forms would take 1024 bytes and the block holds 512. This decoder is given no
    // length, and the call checks only that it stays inside the allocation, not what it writes.
    std::fill(area.get(), area.get() + 512, 0);
    const uint8_t raw[8] = {127, 127, 127, 127, 127, 127, 127, 127};
    Bytes out(1024);
    Compressor<kPixelFormatR32, 1, 0, 0, 3>::decompressMacroblock(out.data(), area.get(), raw);
    auto area2 = std::make_unique<uint8_t[]>(1024);
    // Eight fallback subblocks of 128 bytes fill the 1024-byte area to its last byte, so any read
    // beyond the final one leaves the allocation.
    const uint8_t lossy[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::fill(area2.get(), area2.get() + 1024, 0);
    Bytes out2(2048);
    Compressor<kPixelFormatRG32, 2, 0, 0, 3>::decompressMacroblock(out2.data(), area2.get(), lossy);
}

} // namespace
} // namespace TarnTest
