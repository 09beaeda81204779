// The frame of the compressed format that every pixel format shares: macroblocks of eight
// subblocks, one metadata byte per subblock, payloads packed back to back in subblock order, the
// cleared, raw and constant forms, the gather of a subblock's samples onto the 8x4 grid and the
// scatter back, and the walk over a macroblock.
//
// A pixel format plugs in by specialising PixelFormatTraits<PF> (see compression/brennic_rg8.h):
//   using Pixel = UnpackedPixel<T, C>;        one sample as the coders see it (lanes of 8, 16 or 32
//                                             bits, one per channel)
//   kSampleBytes                              bytes of one texel in the texture
//   kInstances                                the instances it has (TARN_BRENNIC_INSTANCE_PARAMS of
//                                             its instance list; see the end of this file)
//   kMetaRaw, kMetaConstant                   metadata values of the raw and constant forms
//   kMetaTexels                               (optional) metadata value of the texel form: the 32
//                                             texels as the texture holds them, for a format whose
//                                             raw form is its own packing (decoded only)
//   macroblockDecodeIsDense(SO)               decompressMacroblock of this subblock order ignores
//                                             the caller's row pitch
//   hasCompressMacroblock(SO, fp),            whether the instance has the whole-macroblock
//   hasDecompressMacroblock(SO, fp)           operations [true]; without them its callers walk the
//                                             subblocks (compressMacroblockSubblocks,
//                                             decompressMacroblockInArea)
//   subblockBudget(fp)                        payload bytes a subblock may take (its share of the
//                                             macroblock's area)
//   classify(meta, fp) -> SubblockForm        which form a metadata byte names
//   statedBytes(meta, fp)                     payload bytes of a predicted or lossy form
//   predictedBytes(meta)                      payload bytes a predicted form's metadata byte states
//   encodeGrid<fp>(payload, meta, grid, extentX, extentY, ct) -> bytes
//                                             the choice of form and the format's own forms
//   encodeRows<fp>(payload, meta, src, pitch, ct) -> bytes
//                                             (optional) the same for a full subblock of one
//                                             sample a pixel, from its rows in the texture
//   decodePredicted<fp>(planes, payload, bytes, meta, readable) -> ok
//   decodePredictedWide<fp>(...)              (optional) the same, compiled wide, for the wide entry
//   decodeLossy<fp>(planes, payload, meta, ct)
//   DQuadValues, compressDQuad<fp>(out, values, ct, columns, rows) -> fallback written,
//   decompressDQuad<fp>, decompressFallback<fp>(in, values, ct)
//                                             (lossy formats)
// and, when its texels are not its lanes or its constant and raw forms are its own, the hooks of
// SampleForms below; kReportsOncePerDecodeCall when its decoders report (DecodeCallScope below).
// compression/brennic_multichannel.h supplies the coders from a description.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_rows.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_dquad.h"
#include "compression/brennic_geometry.h"
#include "compression/brennic_predictor.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

namespace detail {
// Grid index of the sample at (subblock row, sample position in the row).
template <unsigned N>
struct GridOfPlace {
    uint8_t at[4][16];
    constexpr GridOfPlace() : at()
    {
        for (unsigned g = 0; g < 32; ++g) at[SampleLayout<N>::kPlaces.row[g]][SampleLayout<N>::kPlaces.column[g]] = static_cast<uint8_t>(g);
    }
};
// Storage index of the sample at (subblock row, sample position in the row): where the raw form
// holds it.
template <unsigned N>
struct StorageOfPlace {
    uint8_t at[4][16];
    constexpr StorageOfPlace() : at()
    {
        for (unsigned k = 0; k < 32; ++k) {
            const unsigned g = kStorageOrder.grid[k];
            at[SampleLayout<N>::kPlaces.row[g]][SampleLayout<N>::kPlaces.column[g]] = static_cast<uint8_t>(k);
        }
    }
};
// Every row of a subblock is made of runs of 2N consecutive storage indices (the samples of two
// pixels side by side): the storage index each run starts at, so that texels held in storage order
// reach the rows in copies of whole runs.
template <unsigned N>
struct RowRuns {
    static constexpr unsigned kRunSamples = 2 * N;
    static constexpr unsigned kRunsPerRow = SampleLayout<N>::kSubblockSamplesPerRow / kRunSamples;
    uint8_t start[4][4];
    bool consecutive;
    constexpr RowRuns() : start(), consecutive(true)
    {
        constexpr StorageOfPlace<N> places{};
        for (unsigned y = 0; y < SampleLayout<N>::kSubblockHeight; ++y)
            for (unsigned r = 0; r < kRunsPerRow; ++r) {
                start[y][r] = places.at[y][r * kRunSamples];
                for (unsigned i = 0; i < kRunSamples; ++i) consecutive &= places.at[y][r * kRunSamples + i] == start[y][r] + i;
            }
    }
};
} // namespace detail

enum class SubblockForm : uint8_t { Cleared, Raw, Constant, Predicted, Lossy, Invalid, Texels };

namespace detail {
// What a metadata byte names: its form and the payload bytes it occupies (the length the decoders
// step by, whether or not the payload turns out to be well formed).
struct MetaForm {
    uint16_t bytes;
    SubblockForm form;
};
// Every metadata byte's form and payload length at one footprint, from the format's classify and
// its stated lengths, so that the decoders find both with one load.
template <class Traits, TarnTextureFootprint FP, unsigned kRawBytes, unsigned kConstantBytes, unsigned kTexelsBytes>
struct MetaFormTable {
    MetaForm at[256];
    bool fits = true;  // every length fits its 16 bits
    static constexpr size_t bytesOf(SubblockForm form, uint8_t meta)
    {
        switch (form) {
        case SubblockForm::Cleared: return 0;
        case SubblockForm::Raw: return kRawBytes;
        case SubblockForm::Constant: return kConstantBytes;
        case SubblockForm::Predicted:
        case SubblockForm::Lossy: return Traits::statedBytes(meta, FP);
        case SubblockForm::Invalid: return 0;
        case SubblockForm::Texels: return kTexelsBytes;
        }
        return 0;
    }
    constexpr MetaFormTable() : at()
    {
        for (unsigned m = 0; m < 256; ++m) {
            const uint8_t meta = static_cast<uint8_t>(m);
            const SubblockForm form = Traits::classify(meta, FP);
            const size_t bytes = bytesOf(form, meta);
            fits &= bytes <= 0xFFFF;
            at[m] = MetaForm{static_cast<uint16_t>(bytes), form};
        }
    }
};
} // namespace detail

// The metadata coding the formats share: 0 is a cleared subblock, codes from kMetaLossy up are lossy
// at lossy footprints, kMetaRaw and kMetaConstant name the raw and constant forms, kMetaTexels (where
// the format has it) the texel form, and every other code is what the format's `otherForm` says
// (predicted unless it says otherwise). A lossy form states the footprint's subblock budget, a
// predicted one the length its code gives.
template <class Format>
struct MetadataForms {
    static constexpr SubblockForm otherForm(uint8_t, TarnTextureFootprint) { return SubblockForm::Predicted; }
    static constexpr SubblockForm classify(uint8_t meta, TarnTextureFootprint fp)
    {
        if (meta == 0) return SubblockForm::Cleared;
        if (fp != 0 && meta >= Format::kMetaLossy) return SubblockForm::Lossy;
        if (meta == Format::kMetaRaw) return SubblockForm::Raw;
        if (meta == Format::kMetaConstant) return SubblockForm::Constant;
        if constexpr (requires { Format::kMetaTexels; })
            if (meta == Format::kMetaTexels) return SubblockForm::Texels;
        return Format::otherForm(meta, fp);
    }
    static constexpr size_t statedBytes(uint8_t meta, TarnTextureFootprint fp)
    {
        return classify(meta, fp) == SubblockForm::Lossy ? Format::subblockBudget(fp) : Format::predictedBytes(meta);
    }
};

// A decoder's reports (the warning lines of some formats) come at most once per outermost decode
// call: the frame's decode members of a format whose traits set kReportsOncePerDecodeCall open a
// DecodeCallScope<true>, the nested calls of one thread share the outermost one, and a decoder
// writes a report only when firstReport() says so. A caller may open one around many calls (a
// whole region) to have them report as one. Outside every scope each report is the first.
template <bool Counted>
struct DecodeCallScope {
    static bool firstReport() { return true; }
};
template <>
struct DecodeCallScope<true> {
    DecodeCallScope()
    {
        if (depth()++ == 0) reported() = false;
    }
    ~DecodeCallScope() { --depth(); }
    DecodeCallScope(const DecodeCallScope&) = delete;
    DecodeCallScope& operator=(const DecodeCallScope&) = delete;
    static bool firstReport()
    {
        if (depth() == 0) return true;
        if (reported()) return false;
        reported() = true;
        return true;
    }

private:
    static unsigned& depth()
    {
        thread_local unsigned d = 0;
        return d;
    }
    static bool& reported()
    {
        thread_local bool r = false;
        return r;
    }
};

// Cost test of a predicted stream: a head of headBits plus the candidate's cost fits maxBits.
inline constexpr bool predictedStreamFits(uint64_t headBits, uint64_t cost, uint64_t maxBits)
{
    return cost <= maxBits && headBits + cost <= maxBits;
}

// How a format's samples look in the texture. A format whose texels are its lanes, little-endian
// and packed tight (one 8-, 16- or 32-bit lane per channel), needs nothing; a packed format (5-6-5,
// 10-10-10-2, containers that keep their top bits) gives
//   unpackSample(const uint8_t* texel) -> Pixel and packSample(const Pixel&, uint8_t* texel),
// its own constant and raw forms by giving kConstantBytes / kRawBytes with
//   storeConstant(payload, Pixel), loadConstant(payload) -> Pixel,
//   storeRawForm(payload, grid), loadRawForm(planes, payload),
// and the colour of a malformed subblock by errorSample() -> Pixel (zero samples otherwise), or by
// errorTexel(texel) where that colour is a texel no sample packs to.
template <class Traits>
struct SampleForms {
    using Pixel = typename Traits::Pixel;
    using Lane = typename Pixel::Lane;
    static constexpr unsigned kChannels = Pixel::kChannels;
    static constexpr unsigned kSampleBytes = Traits::kSampleBytes;
    static constexpr bool kPacked = requires(const uint8_t* t) { Traits::unpackSample(t); };
    static_assert(kPacked || sizeof(Pixel) == kSampleBytes, "a format whose texel is not its lanes packs and unpacks them");
    static constexpr bool kOwnConstant = requires { Traits::kConstantBytes; };
    static constexpr bool kOwnRaw = requires { Traits::kRawBytes; };
    static constexpr unsigned constantBytes()
    {
        if constexpr (kOwnConstant) return Traits::kConstantBytes;
        else return kSampleBytes;
    }
    static constexpr unsigned rawBytes()
    {
        if constexpr (kOwnRaw) return Traits::kRawBytes;
        else return 32 * kSampleBytes;
    }

    static Pixel unpack(const uint8_t* texel)
    {
        if constexpr (kPacked) {
            return Traits::unpackSample(texel);
        } else {
            Pixel p;
            std::memcpy(&p, texel, kSampleBytes);
            return p;
        }
    }
    static void pack(const Pixel& p, uint8_t* texel)
    {
        if constexpr (kPacked) Traits::packSample(p, texel);
        else std::memcpy(texel, &p, kSampleBytes);
    }
    // The texel of storage index k of the planes.
    static void packPlanes(const SamplePlanes<kChannels>& planes, unsigned k, uint8_t* texel)
    {
        if constexpr (!kPacked && sizeof(Lane) == 1 && kChannels == 4 && std::endian::native == std::endian::little) {
            const uint32_t w = (planes.v[0][k] & 0xFF) | (planes.v[1][k] & 0xFF) << 8 | (planes.v[2][k] & 0xFF) << 16 | planes.v[3][k] << 24;
            std::memcpy(texel, &w, 4);
        } else if constexpr (!kPacked && sizeof(Lane) == 1 && kChannels == 2 && std::endian::native == std::endian::little) {
            const uint16_t w = static_cast<uint16_t>((planes.v[0][k] & 0xFF) | planes.v[1][k] << 8);
            std::memcpy(texel, &w, 2);
        } else {
            Pixel p;
            for (unsigned c = 0; c < kChannels; ++c) p.c[c] = static_cast<Lane>(planes.v[c][k]);
            pack(p, texel);
        }
    }
    // Texels that are little-endian words of their channels' fields, each field a plane value masked
    // and moved to its lowest texel bit: packed texels of one word of the channels at the format's
    // field shifts (as gatherPlanes reads them), each masked as the format's packSample masks it;
    // packed texels of 16-bit containers holding each channel in their top bits; and texels that are
    // the lanes as the pixel holds them.
    static constexpr bool kLittleTexels = std::endian::native == std::endian::little;
    static constexpr bool kFieldsAtShifts = kPacked && kLittleTexels && requires { Traits::kFieldShift[0]; };
    static constexpr bool kTopBitContainers = kPacked && kLittleTexels && kSampleBytes == 2 * kChannels && kChannels != 3 &&
                                              requires { Traits::kContainerShift + Traits::kValueMask; };
    static constexpr bool kLaneFields = !kPacked && kLittleTexels;
    static_assert(!(kFieldsAtShifts && kTopBitContainers), "a format's texels have one field layout");
    // Channel c's field in such texels.
    static constexpr detail::TexelField texelField(unsigned c)
    {
        if constexpr (kFieldsAtShifts) return {lowMask(Traits::compBits[c]), Traits::kFieldShift[c]};
        else if constexpr (kTopBitContainers) return {Traits::kValueMask, 16 * c + Traits::kContainerShift};
        else return {lowMask(8 * sizeof(Lane)), 8 * static_cast<unsigned>(sizeof(Lane)) * c};
    }
    // The 32 texels of the planes in storage order (the raw form, unless the format has its own).
    static void packInStorageOrder(const SamplePlanes<kChannels>& planes, uint8_t* texels)
    {
        // Texels of fields of one 16- or 32-bit word, or of 16-bit containers: built for all 32 at
        // once so that the loop runs on vectors.
        if constexpr ((kFieldsAtShifts && (kSampleBytes == 2 || kSampleBytes == 4)) || kTopBitContainers) {
            using Word = std::conditional_t<kSampleBytes == 2, uint16_t, std::conditional_t<kSampleBytes == 4, uint32_t, uint64_t>>;
            using Acc = std::conditional_t<kSampleBytes == 8, uint64_t, uint32_t>;
            // Channel c's field, through a local lambda: its masks and shifts fold to constants
            // early, so that the callers that take this loop inline keep doing so.
            constexpr auto field = [](unsigned c) { return texelField(c); };
#if defined(__SSE2__) && defined(__x86_64__)
            // 16-bit texels of fields narrower than 16 bits: each plane's masked values narrowed to
            // 16-bit lanes (they fit signed), shifted to their field and ORed, eight texels a vector.
            constexpr bool kNarrowFields = kSampleBytes == 2 && [field] {
                for (unsigned c = 0; c < kChannels; ++c)
                    if (field(c).mask > 0x7FFF) return false;
                return true;
            }();
            if constexpr (kNarrowFields) {
#pragma GCC unroll 4
                for (unsigned k = 0; k < 32; k += 8) {
                    __m128i word = _mm_setzero_si128();
                    [&]<size_t... I>(std::index_sequence<I...>) {
                        ((word = _mm_or_si128(word, _mm_slli_epi16(_mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes.v[I] + k)),
                                                                                                 _mm_set1_epi32(static_cast<int>(field(I).mask))),
                                                                                   _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes.v[I] + k + 4)),
                                                                                                 _mm_set1_epi32(static_cast<int>(field(I).mask)))),
                                                                  static_cast<int>(field(I).shift)))),
                         ...);
                    }(std::make_index_sequence<kChannels>{});
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(texels + 2 * k), word);
                }
                return;
            }
#endif
            Word words[32];
            [&]<size_t... I>(std::index_sequence<I...>) {
                for (unsigned k = 0; k < 32; ++k)
                    words[k] = static_cast<Word>((Acc{0} | ... | (static_cast<Acc>(planes.v[I][k] & field(I).mask) << field(I).shift)));
            }(std::make_index_sequence<kChannels>{});
            std::memcpy(texels, words, sizeof words);
        } else if constexpr (kPacked) {
            for (unsigned k = 0; k < 32; ++k) packPlanes(planes, k, texels + k * kSampleBytes);
        } else if constexpr (kLaneFields && (kSampleBytes == 1 || kSampleBytes == 2 || kSampleBytes == 4 || kSampleBytes == 8)) {
            // A texel of at most eight bytes is one word of its lanes, built for all 32 at once so that
            // the loop runs on vectors.
            using Word = std::conditional_t<kSampleBytes == 1, uint8_t,
                                            std::conditional_t<kSampleBytes == 2, uint16_t, std::conditional_t<kSampleBytes == 4, uint32_t, uint64_t>>>;
            using Acc = std::conditional_t<kSampleBytes == 8, uint64_t, uint32_t>;
            // Channel c's field is the lane mask at c lane widths, written here as a constant and a
            // multiple (checked against texelField): so the callers that take this loop inline keep
            // doing so.
            constexpr unsigned kLaneBits = 8 * sizeof(Lane);
            constexpr uint32_t kLaneMask = lowMask(kLaneBits);
            static_assert([] {
                for (unsigned c = 0; c < kChannels; ++c)
                    if (texelField(c).mask != kLaneMask || texelField(c).shift != kLaneBits * c) return false;
                return true;
            }(), "whole lanes are the texel's fields");
            Word words[32];
            [&]<size_t... I>(std::index_sequence<I...>) {
                for (unsigned k = 0; k < 32; ++k) words[k] = static_cast<Word>((Acc{0} | ... | (static_cast<Acc>(planes.v[I][k] & kLaneMask) << (kLaneBits * I))));
            }(std::make_index_sequence<kChannels>{});
            std::memcpy(texels, words, sizeof words);
        } else {
            // A texel is its lanes as the pixel holds them.
            for (unsigned k = 0; k < 32; ++k) {
                Lane lanes[kChannels];
                for (unsigned c = 0; c < kChannels; ++c) lanes[c] = static_cast<Lane>(planes.v[c][k]);
                std::memcpy(texels + k * kSampleBytes, lanes, kSampleBytes);
            }
        }
    }
    // The texels of fields in one, two or four 32-bit words (each field within one word), as
    // packInStorageOrder builds them; kWords is 0 for other texels.
    struct TexelWords {
        static constexpr unsigned kChannels = SampleForms::kChannels;
        static constexpr unsigned kWords = (kFieldsAtShifts && kSampleBytes == 4) || (kTopBitContainers && (kSampleBytes == 4 || kSampleBytes == 8)) ||
                                                   (kLaneFields && (kSampleBytes == 4 || kSampleBytes == 8 || (kSampleBytes == 16 && sizeof(Lane) == 4)))
                                               ? kSampleBytes / 4
                                               : 0;
        static constexpr detail::TexelField field(unsigned c) { return texelField(c); }
    };
    static Pixel errorSample()
    {
        if constexpr (requires { Traits::errorSample(); }) return Traits::errorSample();
        else return Pixel{};
    }
    static void errorTexel(uint8_t* texel)
    {
        if constexpr (requires { Traits::errorTexel(texel); }) Traits::errorTexel(texel);
        else pack(errorSample(), texel);
    }
    static void storeConstant(uint8_t* payload, const Pixel& p)
    {
        if constexpr (kOwnConstant) Traits::storeConstant(payload, p);
        else pack(p, payload);
    }
    static Pixel loadConstant(const uint8_t* payload)
    {
        if constexpr (kOwnConstant) return Traits::loadConstant(payload);
        else return unpack(payload);
    }
    // The raw form: the grid's samples in storage order (or the format's own packing of them).
    static void storeRaw(uint8_t* payload, const SampleGrid<Pixel>& grid)
    {
        if constexpr (kOwnRaw) Traits::storeRawForm(payload, grid);
        else
            for (unsigned k = 0; k < 32; ++k) pack(grid.cell[kStorageOrder.grid[k]], payload + k * kSampleBytes);
    }
    // The raw form of the planes, straight from them where the format has no raw form of its own.
    static void storeRawPlanes(uint8_t* payload, const SamplePlanes<kChannels>& planes)
    {
        if constexpr (kOwnRaw && requires { Traits::storeRawForm(payload, planes); }) {
            Traits::storeRawForm(payload, planes);
        } else if constexpr (kOwnRaw) {
            SampleGrid<Pixel> grid{};
            for (unsigned k = 0; k < 32; ++k)
                for (unsigned c = 0; c < kChannels; ++c) grid.cell[kStorageOrder.grid[k]].c[c] = static_cast<Lane>(planes.v[c][k]);
            Traits::storeRawForm(payload, grid);
        } else {
            packInStorageOrder(planes, payload);
        }
    }
    static void loadRaw(SamplePlanes<kChannels>& planes, const uint8_t* payload)
    {
        if constexpr (kOwnRaw) {
            Traits::loadRawForm(planes, payload);
        } else {
            for (unsigned k = 0; k < 32; ++k) {
                const Pixel p = unpack(payload + k * kSampleBytes);
                for (unsigned c = 0; c < kChannels; ++c) planes.v[c][k] = p.c[c];
            }
        }
    }
};

// Whether a format gives its instance of subblock order so at footprint fp the whole-macroblock
// operations (all instances do unless the format says otherwise).
template <class Traits>
constexpr bool hasCompressMacroblock(SubblockOrder so, TarnTextureFootprint fp)
{
    if constexpr (requires { Traits::hasCompressMacroblock(SubblockOrder{}, TarnTextureFootprint{}); }) return Traits::hasCompressMacroblock(so, fp);
    else return true;
}
template <class Traits>
constexpr bool hasDecompressMacroblock(SubblockOrder so, TarnTextureFootprint fp)
{
    if constexpr (requires { Traits::hasDecompressMacroblock(SubblockOrder{}, TarnTextureFootprint{}); }) return Traits::hasDecompressMacroblock(so, fp);
    else return true;
}

// The frame of one codec instance. (Its constrained members name what they call only under the
// same condition again: clang 14 instantiates them with their class whether or not their
// constraints hold.)
template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
struct CompressorFrame {
    static_assert(Flag <= 1, "the raw-write flag is 0 or 1");
    static_assert(FP <= 3, "footprints are 0 to 3");
    static_assert(Flag == 0 || FP == 0, "the raw-write variant exists only at the lossless footprint");
    static_assert(SO == 0 || SO == 3 || N == 1, "subblock orders 1 and 2 exist only at one sample");

    using Layout = SampleLayout<N>;
    using Pixel = typename Traits::Pixel;
    using Grid = SampleGrid<Pixel>;
    using Forms = SampleForms<Traits>;
    static constexpr unsigned kChannels = Forms::kChannels;
    using Planes = SamplePlanes<kChannels>;

    static constexpr unsigned kSampleBytes = Traits::kSampleBytes;
    static constexpr unsigned kPixelBytes = N * kSampleBytes;
    static constexpr unsigned kSubblockWidth = Layout::kSubblockWidth;
    static constexpr unsigned kSubblockHeight = Layout::kSubblockHeight;
    static constexpr unsigned kSubblockRowBytes = kSubblockWidth * kPixelBytes;
    static constexpr unsigned kRawBytes = Forms::rawBytes();
    static constexpr unsigned kConstantBytes = Forms::constantBytes();
    // The texel form, at the footprints where the format has one.
    static constexpr unsigned kTexelsBytes = 32 * kSampleBytes;
    static constexpr bool kHasTexels = [] {
        if constexpr (requires { Traits::kMetaTexels; }) return Traits::classify(Traits::kMetaTexels, FP) == SubblockForm::Texels;
        else return false;
    }();
    // The largest payload one subblock's form can state.
    static constexpr unsigned kLargestFormBytes = kHasTexels && kTexelsBytes > kRawBytes ? kTexelsBytes : kRawBytes;
    static constexpr unsigned kSubblockBudget = Traits::subblockBudget(FP);
    // The scope each decode member opens (nothing unless the format's decoders report).
    using DecodeCall = DecodeCallScope<requires { Traits::kReportsOncePerDecodeCall; }>;

    using Order = MacroblockOrder<SO, N>;
    static constexpr unsigned kSubblocks = Order::kSubblocks;
    // The payload area of one macroblock in the texture.
    static constexpr size_t kMacroblockAreaBytes = Order::kSubblocks * static_cast<size_t>(kSubblockBudget);

    // Fills the subblock's rows with one texel.
    static void fillSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* texel);
    // Cleared form: zero bytes over the subblock's rows.
    static void writeClearedSubblock(uint8_t* dst, uint64_t pitch);
    // The error colour of a malformed subblock: the format's error sample everywhere (rarely
    // taken: a call of its own, out of the walk's body).
    [[gnu::noinline]] static void writeErrorColorToSubblock(uint8_t* dst, uint64_t pitch);

    // Copies the covered w x h pixels of the subblock at src onto a cleared grid.
    static void gather(Grid& grid, const uint8_t* src, uint64_t pitch, unsigned w, unsigned h);
    // Copies the samples of the full subblock at src straight into planes in storage order.
    static void gatherPlanes(Planes& planes, const uint8_t* src, uint64_t pitch);

    // Writes all 32 samples of the grid to the subblock at dst.
    static void scatter(const Grid& grid, uint8_t* dst, uint64_t pitch);
    // Writes all 32 samples of the planes to the subblock at dst, a row at a time.
    static void scatterPlanes(const Planes& planes, uint8_t* dst, uint64_t pitch);
    // Copies 32 texels held in storage order straight to the subblock's rows at dst.
    [[gnu::always_inline]] static void copyTexels(uint8_t* dst, uint64_t pitch, const uint8_t* texels);

    static void storeRaw(uint8_t* payload, const Grid& grid) { Forms::storeRaw(payload, grid); }

    // Payload bytes that the subblock with this metadata byte occupies; what the decoders step by,
    // whether or not the payload turns out to be well formed.
    static size_t payloadBytes(uint8_t meta);

    // Codes the w x h covered pixels of the subblock at src (clamped to the subblock); writes the
    // metadata byte and the payload and returns the payload length. A subblock with no covered
    // pixel is cleared.
    static size_t compressSubblock(uint8_t* payload, uint8_t& meta, const uint8_t* src, uint64_t pitch, uint8_t width, uint8_t height,
                                   eTarnTextureFormatComponentType ct = kTarnComponentUNorm);

    // Decodes one subblock into its rows at dst and returns the payload bytes it occupies, the
    // length its metadata byte states. A payload that is malformed, or whose stated length passes
    // `available`, fills only this subblock with the error colour.
    static size_t decompressSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct,
                                     size_t available);
    // As above for a payload with room for the largest form.
    static size_t decompressSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm);

    // Raw samples in the format's own form into the subblock's rows (a call of its own: rarely
    // taken, it stays out of the macroblock walk's body).
    [[gnu::noinline]] static void decompressUncompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload);

    // Decodes a predicted subblock; returns its stated length, or 0 (and the error colour) when the
    // stream is malformed or its stated length passes `available`.
    static size_t decompressLosslessCompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
                                                       size_t available = kRawBytes);

    // Decodes a subblock in the lossy form (reads exactly the footprint's lossy payload).
    static void decompressLossyCompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
                                                  eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
        requires(FP != 0);

    template <class Values>
    static bool compressLossyCompressedSubblockDQuad(uint8_t* out, const Values& values, eTarnTextureFormatComponentType ct, uint8_t columns,
                                                     uint8_t rows);
    template <class Values>
    static void decompressLossyCompressedSubblockDQuad(const uint8_t* in, Values& values, eTarnTextureFormatComponentType ct);
    template <class Values>
    static void decompressLossyCompressedSubblockFallback(const uint8_t* in, Values& values, eTarnTextureFormatComponentType ct);

    // --- Macroblock layer (subblock orders 0, 1 and 3; the subblock walks also walk the 32-subblock
    // tile of subblock order 2, which has no whole-macroblock operations) ---

    static constexpr unsigned kMacroblockWidth = Order::kColumns * kSubblockWidth;
    static constexpr unsigned kMacroblockHeight = Order::kRows * kSubblockHeight;
    static constexpr unsigned kDensePitch = kMacroblockWidth * kPixelBytes;
    static constexpr size_t kMacroblockBytes = static_cast<size_t>(kDensePitch) * kMacroblockHeight;

    // Whether the format gives this instance the whole-macroblock operations.
    static constexpr bool kHasCompressMacroblock = SO != 2 && hasCompressMacroblock<Traits>(SO, FP);
    static constexpr bool kHasDecompressMacroblock = SO != 2 && hasDecompressMacroblock<Traits>(SO, FP);

    // The walk over a macroblock's subblocks in subblock order: codes the macroblock whose top-left
    // pixel is at src; width and height are its part inside the level (larger values act as the full
    // size). A subblock outside them gets metadata 0 and no payload. Writes the metadata bytes (one
    // per subblock) and the packed payloads, and returns the payload length.
    static size_t compressMacroblockSubblocks(const uint8_t* src, uint64_t pitch, uint8_t* payload, uint8_t* meta, uint8_t width, uint8_t height,
                                              eTarnTextureFormatComponentType ct = kTarnComponentUNorm);
    // The whole-macroblock operation of formats that have one: the walk above.
    static size_t compressMacroblock(const uint8_t* src, uint64_t pitch, uint8_t* payload, uint8_t* meta, uint8_t width, uint8_t height,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
        requires(SO != 2 && hasCompressMacroblock<Traits>(SO, FP))
    {
        if constexpr (SO != 2) return compressMacroblockSubblocks(src, pitch, payload, meta, width, height, ct);
        else return 0;
    }

    // The walk over a macroblock's subblocks in subblock order: decodes all subblocks of a macroblock
    // whose payload lies in an area of areaBytes; every subblock's payload starts where the previous
    // one's stated length ended. Returns the payload bytes stepped over.
    static size_t decompressMacroblockInArea(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes, const uint8_t* meta,
                                             eTarnTextureFormatComponentType ct = kTarnComponentUNorm);

    // Decodes a macroblock from its area in the texture. Formats whose decoded macroblock is always
    // dense ignore pitch; width and height do not change the result.
    static void decompressMacroblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, const uint8_t* meta, uint8_t width, uint8_t height,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
        requires(SO != 2 && hasDecompressMacroblock<Traits>(SO, FP));
    // Decodes into a dense macroblock buffer of kMacroblockBytes.
    static void decompressMacroblock(uint8_t* dst, const uint8_t* payload, const uint8_t* meta,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
        requires(SO != 2 && hasDecompressMacroblock<Traits>(SO, FP));

private:
    // The metadata form table is hidden: the walk reads it where it is, not through the library's
    // table of addresses. (The walk's subblock positions need no such care: the wide walk is
    // unrolled, so they fold to constants.)
    [[gnu::visibility("hidden")]] static constexpr detail::MetaFormTable<Traits, FP, kRawBytes, kConstantBytes, kTexelsBytes> kMetaForms{};
    static_assert(kMetaForms.fits, "every payload length fits the table");
    static constexpr detail::GridOfPlace<N> kGridOf{};
    static constexpr detail::RowRuns<N> kRowRuns{};
    static_assert(kRowRuns.consecutive, "every row is made of runs of consecutive storage indices");
    // Whether each row is the runs of two quadrants, pair by pair: one sample a pixel, quadrants
    // (y / 2) and (y / 2) + 2 holding rows y and y + 1 interleaved pair by pair.
    static constexpr bool kPairRuns = N == 1 && [] {
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned r = 0; r < 4; ++r)
                if (kRowRuns.start[y][r] != 2 * ((y & 1) | (r & 1) << 1 | (y >> 1) << 2 | (r >> 1) << 3)) return false;
        return true;
    }();
    // Whether the wide decode writes a coded subblock's rows straight from its planes
    // (detail::storeRowsWide): texels of one, two or four words in rows of pair runs.
    static constexpr bool kRowsWide = kPairRuns && Forms::TexelWords::kWords != 0;
    // A raw subblock whose texels are copied as they are (the form of pixels that do not compress)
    // is taken before the dispatch on its metadata byte.
    static constexpr bool kRawFirst = !Forms::kOwnRaw && kMetaForms.at[Traits::kMetaRaw].form == SubblockForm::Raw;
    // Whether a macroblock of raw subblocks only is copied in one piece: samples of one or two bytes
    // in pair runs, and of four bytes on the wide compilation (on the baseline set four-byte
    // samples, whose runs are copied as they are, measured faster in the walk); and one-byte samples
    // of several a pixel, whose rows are runs of whole pixels, run by run.
    static constexpr bool kRawMacroblocks = kRawFirst && (kPairRuns ? (kSampleBytes <= 2 || (TARN_CODEC_WIDE && kSampleBytes == 4)) : kSampleBytes == 1);
    // Whether every subblock of the macroblock is raw.
    static bool allMetaRaw(const uint8_t* meta)
    {
        if constexpr (kSubblocks % 8 == 0) {
            uint64_t any = 0;
            for (unsigned i = 0; i < kSubblocks; i += 8) {
                uint64_t word;
                std::memcpy(&word, meta + i, 8);
                any |= word ^ Traits::kMetaRaw * 0x0101010101010101ull;
            }
            return any == 0;
        } else {
            for (unsigned i = 0; i < kSubblocks; ++i)
                if (meta[i] != Traits::kMetaRaw) return false;
            return true;
        }
    }
    // The first row of subblock i of the macroblock whose first row is at dst.
    [[gnu::always_inline]] static uint8_t* subblockRows(uint8_t* dst, uint64_t pitch, unsigned i)
    {
        const Position p = Order::Info::kSubblockPositions[i];
        return dst + p.y * kSubblockHeight * pitch + p.x * kSubblockRowBytes;
    }
    // The subblocks of a macroblock of raw ones, their payloads one after another, into their rows.
    [[gnu::always_inline]] static void copyRawMacroblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload)
    {
#pragma GCC unroll 16
        for (unsigned i = 0; i < kSubblocks; ++i) copyTexels(subblockRows(dst, pitch, i), pitch, payload + i * kRawBytes);
    }
#if TARN_CODEC_WIDE
    // The same on the wide compilation: a subblock of one-byte samples in pair runs is one 32-byte
    // load, one in-lane byte shuffle (each row's left half to a word of lane 0, its right half to
    // the same word of lane 1) and one word permute that puts the halves together.
    [[gnu::visibility("hidden")]] TARN_CODEC_WIDE_ENTRY static void copyRawMacroblockWide(uint8_t* dst, uint64_t pitch, const uint8_t* payload)
    {
        if constexpr (kPairRuns && kSampleBytes == 1) {
            static constexpr struct Halves {
                alignas(32) int8_t at[32] = {};
                constexpr Halves()
                {
                    for (unsigned lane = 0; lane < 2; ++lane)
                        for (unsigned y = 0; y < 4; ++y)
                            for (unsigned j = 0; j < 4; ++j)
                                at[16 * lane + 4 * y + j] = static_cast<int8_t>(kRowRuns.start[y][2 * lane + j / 2] + j % 2 - 16 * lane);
                }
            } kHalves{};
            const __m256i halves = _mm256_load_si256(reinterpret_cast<const __m256i*>(kHalves.at));
            const __m256i together = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
#pragma GCC unroll 16
            for (unsigned i = 0; i < kSubblocks; ++i) {
                uint8_t* const out = subblockRows(dst, pitch, i);
                const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(payload + i * kRawBytes));
                detail::storeRows8Wide(out, pitch, _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(texels, halves), together));
            }
        } else if constexpr (kPairRuns && kSampleBytes == 4) {
            // Each quadrant's eight texels are one 32-byte piece of the payload.
#pragma GCC unroll 16
            for (unsigned i = 0; i < kSubblocks; ++i) {
                uint8_t* const out = subblockRows(dst, pitch, i);
                const uint8_t* const in = payload + i * kRawBytes;
                for (unsigned h = 0; h < 2; ++h)
                    detail::storeQuadrantRowsWide(out + 2 * h * pitch, pitch, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * h)),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * h + 64)));
            }
        } else {
            copyRawMacroblock(dst, pitch, payload);
        }
    }
#endif
    // decompressSubblock inside a decode call already open (the macroblock walk's): in the caller's
    // body, so that a walk over cleared, constant and raw subblocks makes no call for them.
    // kWideChosen: the caller has found the wide compilation usable (once for a whole walk).
    template <bool kWideChosen = false>
    [[gnu::always_inline]] static size_t decodeSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct,
                                 size_t available);
    // The macroblock walk of decompressMacroblockInArea on the compilation the processor can run
    // (hidden: called directly, not through the library's table of entries).
    [[gnu::noinline, gnu::visibility("hidden")]] static size_t walkMacroblockOnChosen(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes, const uint8_t* meta,
                                                           eTarnTextureFormatComponentType ct);
    // The macroblock walk of decompressMacroblockInArea, with decodeSubblock's kWideChosen.
    template <bool kWideChosen>
    [[gnu::always_inline]] static size_t walkMacroblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes, const uint8_t* meta,
                                                        eTarnTextureFormatComponentType ct);
    // The planes' samples as texels in storage order.
    static void packPlanesInStorageOrder(const Planes& planes, uint8_t* texels);
    // A predicted or lossy subblock decoded and packed back to texels; false where the stream is
    // malformed (nothing written then). The wide compilation runs the whole of it (kWide), with the
    // predicted stream's body in the entry's own.
#if defined(__GNUC__) && !defined(__clang__)
// The rebuild reads the source channel's plane after writing it, on a path the compiler does not
// follow through the stream's channel sets once the rows are written from the planes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    // A decoded subblock's planes into its rows: the wide compilation writes the rows straight from
    // the planes where it can.
    template <bool kWide>
    [[gnu::always_inline]] static void storeDecodedPlanes(const Planes& planes, uint8_t* dst, uint64_t pitch)
    {
#if TARN_CODEC_WIDE
        if constexpr (kWide && kRowsWide) detail::storeRowsWide<typename Forms::TexelWords>(planes.v, dst, pitch);
        else
#endif
            scatterPlanes(planes, dst, pitch);
    }
    // The predicted form of decodeCodedSubblock.
    template <bool kWide>
    static bool decodePredictedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t bytes, uint8_t meta, size_t available)
    {
        constexpr bool kStreamInline = kWide && requires(Planes& p, const uint8_t* b) {
            Traits::template decodePredictedWide<FP>(p, b, size_t{}, uint8_t{}, size_t{});
        };
#if TARN_CODEC_WIDE
        // A format's own predicted decode that writes the rows itself.
        if constexpr (kWide && requires(const uint8_t* b, uint8_t* d) {
                          Traits::template decodePredictedOwnRowsWide<FP, detail::RowRuns<N>>(b, size_t{}, uint8_t{}, size_t{}, d, uint64_t{});
                      })
            return Traits::template decodePredictedOwnRowsWide<FP, detail::RowRuns<N>>(payload, bytes, meta, available, dst, pitch);
#endif
        Planes planes;
#if TARN_CODEC_WIDE
        // A predicted stream whose decode writes the rows itself.
        if constexpr (kWide && kRowsWide && requires(Planes& p, const uint8_t* b, uint8_t* d) {
                          Traits::template decodePredictedRowsWide<FP, typename Forms::TexelWords>(p, b, size_t{}, uint8_t{}, size_t{}, d, uint64_t{});
                      }) {
            return Traits::template decodePredictedRowsWide<FP, typename Forms::TexelWords>(planes, payload, bytes, meta, available, dst, pitch);
        }
#endif
        bool ok;
        if constexpr (kStreamInline) ok = Traits::template decodePredictedWide<FP>(planes, payload, bytes, meta, available);
        else ok = Traits::template decodePredicted<FP>(planes, payload, bytes, meta, available);
        if (ok) storeDecodedPlanes<kWide>(planes, dst, pitch);
        return ok;
    }
    template <bool kWide>
    static bool decodeCodedSubblock(SubblockForm form, uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t bytes, uint8_t meta,
                                    eTarnTextureFormatComponentType ct, size_t available)
    {
        if (form == SubblockForm::Predicted) {
#if TARN_CODEC_WIDE
            // The wide compilation's predicted form has its own entry.
            if constexpr (kWide) return decodePredictedSubblockWide(dst, pitch, payload, bytes, meta, available);
            else
#endif
                return decodePredictedSubblock<kWide>(dst, pitch, payload, bytes, meta, available);
        }
#if TARN_CODEC_WIDE
        // A lossy subblock whose rows the format's wide decode writes itself, where it takes it.
        if constexpr (kWide && FP != 0 && requires(const uint8_t* b, uint8_t* d) {
                          Traits::template decodeLossyRowsWide<FP, detail::RowRuns<N>, typename Forms::TexelWords>(b, uint8_t{}, ct, size_t{}, d, uint64_t{});
                      })
            if (Traits::template decodeLossyRowsWide<FP, detail::RowRuns<N>, typename Forms::TexelWords>(payload, meta, ct, available, dst, pitch)) return true;
#endif
        Planes planes;
        bool ok = false;
        if constexpr (FP != 0) {
            Traits::template decodeLossy<FP>(planes, payload, meta, ct);
            ok = true;
        }
        if (ok) storeDecodedPlanes<kWide>(planes, dst, pitch);
        return ok;
    }
#if TARN_CODEC_WIDE
    // The wide entries are hidden: the walk calls them directly, not through the library's table
    // of entries.
    [[gnu::visibility("hidden")]] TARN_CODEC_WIDE_ENTRY static bool decodeCodedSubblockWide(SubblockForm form, uint8_t* dst, uint64_t pitch, const uint8_t* payload,
                                                                                            size_t bytes, uint8_t meta, eTarnTextureFormatComponentType ct,
                                                                                            size_t available)
    {
        return decodeCodedSubblock<true>(form, dst, pitch, payload, bytes, meta, ct, available);
    }
    // The predicted form on the wide compilation: fewer arguments, all in registers.
    [[gnu::visibility("hidden")]] TARN_CODEC_WIDE_ENTRY static bool decodePredictedSubblockWide(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t bytes,
                                                                                                uint8_t meta, size_t available)
    {
        return decodePredictedSubblock<true>(dst, pitch, payload, bytes, meta, available);
    }
#endif
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
};


template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::fillSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* texel)
{
    // Texels of 1, 2, 4, 8 or 16 bytes: the texel spread over two words, each row whole words of
    // them (rows of 16 bytes and more a vector at a time).
    constexpr bool kWords = (kSampleBytes == 1 || kSampleBytes == 2 || kSampleBytes == 4 || kSampleBytes == 8 || kSampleBytes == 16) &&
                            (kSubblockRowBytes == 8 || kSubblockRowBytes % 16 == 0);
    if constexpr (kWords) {
        uint64_t word[2];
        if constexpr (kSampleBytes >= 8) {
            std::memcpy(word, texel, 8);
            std::memcpy(word + 1, texel + (kSampleBytes - 8), 8);
        } else {
            using Lane = std::conditional_t<kSampleBytes == 1, uint8_t, std::conditional_t<kSampleBytes == 2, uint16_t, uint32_t>>;
            Lane lane;
            std::memcpy(&lane, texel, sizeof lane);
            // A 1 in the low bit of every lane: the product is the lane in every lane.
            word[0] = word[1] = lane * (~uint64_t{0} / static_cast<Lane>(~Lane{0}));
        }
#if defined(__SSE2__) && defined(__x86_64__)
        if constexpr (kSubblockRowBytes % 16 == 0) {
            const __m128i v = _mm_set_epi64x(static_cast<long long>(word[1]), static_cast<long long>(word[0]));
#pragma GCC unroll 8
            for (unsigned y = 0; y < kSubblockHeight; ++y)
#pragma GCC unroll 8
                for (unsigned k = 0; k < kSubblockRowBytes / 16; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * pitch + 16 * k), v);
            return;
        }
#endif
#pragma GCC unroll 8
        for (unsigned y = 0; y < kSubblockHeight; ++y)
#pragma GCC unroll 16
            for (unsigned k = 0; k < kSubblockRowBytes / 8; ++k) std::memcpy(dst + y * pitch + 8 * k, word + (k & 1), 8);
        return;
    }
    uint8_t row[kSubblockRowBytes];
    for (unsigned c = 0; c < kSubblockWidth * N; ++c) std::memcpy(row + c * kSampleBytes, texel, kSampleBytes);
    for (unsigned y = 0; y < kSubblockHeight; ++y) std::memcpy(dst + y * pitch, row, kSubblockRowBytes);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::writeClearedSubblock(uint8_t* dst, uint64_t pitch)
{
    for (unsigned y = 0; y < kSubblockHeight; ++y) std::memset(dst + y * pitch, 0, kSubblockRowBytes);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::writeErrorColorToSubblock(uint8_t* dst, uint64_t pitch)
{
    uint8_t texel[kSampleBytes];
    Forms::errorTexel(texel);
    fillSubblock(dst, pitch, texel);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::gather(Grid& grid, const uint8_t* src, uint64_t pitch, unsigned w, unsigned h)
{
    if constexpr (kSubblockWidth * N * kSubblockHeight == 32) {
        // A full subblock writes every cell: no clearing, and every cell's place a constant.
        if (w == kSubblockWidth && h == kSubblockHeight) {
#pragma GCC unroll 4
            for (unsigned y = 0; y < kSubblockHeight; ++y) {
                const uint8_t* row = src + y * pitch;
#pragma GCC unroll 8
                for (unsigned c = 0; c < kSubblockWidth * N; ++c) grid.cell[kGridOf.at[y][c]] = Forms::unpack(row + c * kSampleBytes);
            }
            return;
        }
    }
    std::memset(&grid, 0, sizeof grid);
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* row = src + y * pitch;
        for (unsigned c = 0; c < w * N; ++c) grid.cell[kGridOf.at[y][c]] = Forms::unpack(row + c * kSampleBytes);
    }
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::gatherPlanes(Planes& planes, const uint8_t* src, uint64_t pitch)
{
    static_assert(kSubblockWidth * N * kSubblockHeight == 32, "a full subblock fills the grid");
    // The texels into storage order in whole runs (the inverse of copyTexels), then unpacked in
    // that order, so that each channel's plane is written front to back.
    alignas(16) uint8_t texels[32 * kSampleBytes];
    constexpr unsigned kRunBytes = detail::RowRuns<N>::kRunSamples * kSampleBytes;
#if defined(__SSE2__) && defined(__x86_64__)
    // One sample a pixel: rows y and y + 1 interleave pair by pair into quadrants (y / 2) and
    // (y / 2) + 2, so that each quadrant is one vector store (loads then read whole stores).
    if constexpr (kPairRuns && (kSampleBytes == 1 || kSampleBytes == 2 || kSampleBytes == 4)) {
        constexpr unsigned kQuadrantBytes = 8 * kSampleBytes;
        if constexpr (kSampleBytes == 1) {
            // Two quadrants a vector: quadrants 0 and 1, then 2 and 3.
            auto row = [&](unsigned y) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * pitch)); };
            const __m128i top = _mm_unpacklo_epi16(row(0), row(1)), bottom = _mm_unpacklo_epi16(row(2), row(3));
            _mm_store_si128(reinterpret_cast<__m128i*>(texels), _mm_unpacklo_epi64(top, bottom));
            _mm_store_si128(reinterpret_cast<__m128i*>(texels + 16), _mm_unpackhi_epi64(top, bottom));
        } else {
          for (unsigned half = 0; half < 2; ++half) {
            const uint8_t* a = src + 2 * half * pitch;
            const uint8_t* b = a + pitch;
            uint8_t* low = texels + half * kQuadrantBytes;       // quadrant 0 or 1
            uint8_t* high = texels + (half + 2) * kQuadrantBytes;  // quadrant 2 or 3
            if constexpr (kSampleBytes == 2) {
                const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
                _mm_store_si128(reinterpret_cast<__m128i*>(low), _mm_unpacklo_epi32(ra, rb));
                _mm_store_si128(reinterpret_cast<__m128i*>(high), _mm_unpackhi_epi32(ra, rb));
            } else {
                for (unsigned side = 0; side < 2; ++side) {
                    const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * side));
                    const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * side));
                    uint8_t* out = side == 0 ? low : high;
                    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(ra, rb));
                    _mm_store_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi64(ra, rb));
                }
            }
          }
        }
    } else
#endif
    {
#pragma GCC unroll 4
        for (unsigned y = 0; y < kSubblockHeight; ++y)
#pragma GCC unroll 4
            for (unsigned r = 0; r < detail::RowRuns<N>::kRunsPerRow; ++r)
                std::memcpy(texels + kRowRuns.start[y][r] * kSampleBytes, src + y * pitch + r * kRunBytes, kRunBytes);
    }
    using Lane = typename Pixel::Lane;
    constexpr bool kFieldsAtShifts = Forms::kPacked && (kSampleBytes == 2 || kSampleBytes == 4) && std::endian::native == std::endian::little &&
                                     requires { Traits::kFieldShift[0]; };
    if constexpr (kFieldsAtShifts) {
        // A texel is one little-endian word whose channels sit at the format's field shifts, each
        // its channel's width wide: every plane a shift and a mask of the words.
        using Word = std::conditional_t<kSampleBytes == 2, uint16_t, uint32_t>;
        Word words[32];
        std::memcpy(words, texels, sizeof words);
        // Shift and mask constants per channel.
        auto plane = [&](uint32_t(&out)[32], auto shift, auto mask) {
#if defined(__SSE2__) && defined(__x86_64__)
            // Four words a vector, 16-bit ones widened first.
            const __m128i m = _mm_set1_epi32(static_cast<int>(mask()));
#pragma GCC unroll 8
            for (unsigned k = 0; k < 32; k += 4) {
                const __m128i x = kSampleBytes == 2 ? _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + k)), _mm_setzero_si128())
                                                    : _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_and_si128(_mm_srli_epi32(x, static_cast<int>(shift())), m));
            }
#else
            for (unsigned k = 0; k < 32; ++k) out[k] = (static_cast<uint32_t>(words[k]) >> shift()) & mask();
#endif
        };
        [&]<size_t... Ch>(std::index_sequence<Ch...>) {
            (plane(planes.v[Ch], std::integral_constant<unsigned, Traits::kFieldShift[Ch]>{},
                   std::integral_constant<uint32_t, lowMask(Traits::compBits[Ch])>{}),
             ...);
        }(std::make_index_sequence<kChannels>{});
    } else if constexpr (Forms::kPacked && kSampleBytes == 2 * kChannels && kChannels != 3 && std::endian::native == std::endian::little &&
                         requires { Traits::kContainerShift + Traits::kValueMask; }) {
        // A texel is kChannels little-endian 16-bit containers, each channel in the top bits of its
        // own: each channel every kChannels-th container, shifted down.
#if defined(__SSE2__) && defined(__x86_64__)
        // On vectors of containers shifted down at once: four channels transposed four samples at
        // a time, two channels split as the halves of 32-bit lanes, one widened.
        constexpr int kShift = Traits::kContainerShift;
        auto texelVector = [&](unsigned at) { return _mm_srli_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(texels + at)), kShift); };
        auto store = [&](unsigned ch, unsigned k, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[ch] + k), v); };
        const __m128i zero = _mm_setzero_si128();
        if constexpr (kChannels == 4) {
#pragma GCC unroll 8
            for (unsigned k = 0; k < 32; k += 4) {
                const __m128i a = texelVector(8 * k), b = texelVector(8 * k + 16);
                const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
                const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
                store(0, k, _mm_unpacklo_epi16(u0, zero));
                store(1, k, _mm_unpackhi_epi16(u0, zero));
                store(2, k, _mm_unpacklo_epi16(u1, zero));
                store(3, k, _mm_unpackhi_epi16(u1, zero));
            }
            return;
        } else if constexpr (kChannels == 2) {
#pragma GCC unroll 8
            for (unsigned k = 0; k < 32; k += 4) {
                const __m128i x = texelVector(4 * k);
                store(0, k, _mm_srli_epi32(_mm_slli_epi32(x, 16), 16));
                store(1, k, _mm_srli_epi32(x, 16));
            }
            return;
        } else if constexpr (kChannels == 1) {
#pragma GCC unroll 4
            for (unsigned k = 0; k < 32; k += 8) {
                const __m128i x = texelVector(2 * k);
                store(0, k, _mm_unpacklo_epi16(x, zero));
                store(0, k + 4, _mm_unpackhi_epi16(x, zero));
            }
            return;
        }
#endif
        uint16_t containers[32 * kChannels];
        std::memcpy(containers, texels, sizeof containers);
        for (unsigned ch = 0; ch < kChannels; ++ch)
            for (unsigned k = 0; k < 32; ++k) planes.v[ch][k] = static_cast<uint32_t>(containers[k * kChannels + ch] >> Traits::kContainerShift);
    } else if constexpr (!Forms::kPacked && std::is_unsigned_v<Lane>) {
        // A texel is its lanes: each channel every kChannels-th lane, widened.
        Lane lanes[32 * kChannels];
        std::memcpy(lanes, texels, sizeof lanes);
        for (unsigned ch = 0; ch < kChannels; ++ch)
            for (unsigned k = 0; k < 32; ++k) planes.v[ch][k] = lanes[k * kChannels + ch];
    } else {
        for (unsigned k = 0; k < 32; ++k) {
            const Pixel p = Forms::unpack(texels + k * kSampleBytes);
            for (unsigned ch = 0; ch < kChannels; ++ch) planes.v[ch][k] = static_cast<uint32_t>(p.c[ch]);
        }
    }
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::scatter(const Grid& grid, uint8_t* dst, uint64_t pitch)
{
    for (unsigned y = 0; y < kSubblockHeight; ++y) {
        uint8_t row[kSubblockRowBytes];
        for (unsigned c = 0; c < kSubblockWidth * N; ++c) Forms::pack(grid.cell[kGridOf.at[y][c]], row + c * kSampleBytes);
        std::memcpy(dst + y * pitch, row, kSubblockRowBytes);
    }
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::packPlanesInStorageOrder(const Planes& planes, uint8_t* texels)
{
    Forms::packInStorageOrder(planes, texels);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::scatterPlanes(const Planes& planes, uint8_t* dst, uint64_t pitch)
{
    uint8_t texels[32 * kSampleBytes];
    packPlanesInStorageOrder(planes, texels);
    copyTexels(dst, pitch, texels);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
inline void CompressorFrame<Traits, N, Flag, SO, FP>::copyTexels(uint8_t* dst, uint64_t pitch, const uint8_t* texels)
{
    constexpr unsigned kRunBytes = detail::RowRuns<N>::kRunSamples * kSampleBytes;
#if defined(__SSE2__) && defined(__x86_64__)
    // Rows of pair runs (kPairRuns) of samples of one and two bytes are split again on vectors,
    // each row one store. (Wider samples' runs are whole words already: copied as they are, they
    // measured faster.)
    if constexpr (kPairRuns && kSampleBytes == 2) {
        // A pair is a 32-bit word, four to a vector: a quadrant's two rows are its even and its
        // odd words, rows 2h and 2h + 1 quadrants h and h + 2.
        for (unsigned half = 0; half < 2; ++half) {
            const __m128i left = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + 16 * half)), 0xD8);
            const __m128i right = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + 16 * half + 32)), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * half * pitch), _mm_unpacklo_epi64(left, right));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * half + 1) * pitch), _mm_unpackhi_epi64(left, right));
        }
        return;
    }
    if constexpr (kPairRuns && kSampleBytes == 1) {
        // Rows 0 and 1 are quadrants 0 and 2 with their pairs interleaved, rows 2 and 3 quadrants 1
        // and 3: the pairs of each row together, a row to each half.
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels)), high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + 16));
        const __m128i pairs[2] = {_mm_unpacklo_epi64(low, high), _mm_unpackhi_epi64(low, high)};
        for (unsigned half = 0; half < 2; ++half) {
            const __m128i rows = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(pairs[half], 0xD8), 0xD8), 0xD8);
            // The high row goes out through the 64-bit high-half store (no shuffle to move it down).
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * half * pitch), rows);
            _mm_storeh_pi(reinterpret_cast<__m64*>(dst + (2 * half + 1) * pitch), _mm_castsi128_ps(rows));
        }
        return;
    }
#endif
#pragma GCC unroll 4
    for (unsigned y = 0; y < kSubblockHeight; ++y)
#pragma GCC unroll 4
        for (unsigned r = 0; r < detail::RowRuns<N>::kRunsPerRow; ++r)
            std::memcpy(dst + y * pitch + r * kRunBytes, texels + kRowRuns.start[y][r] * kSampleBytes, kRunBytes);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::payloadBytes(uint8_t meta)
{
    return kMetaForms.at[meta].bytes;
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::compressSubblock(uint8_t* payload, uint8_t& meta, const uint8_t* src, uint64_t pitch, uint8_t width, uint8_t height,
    eTarnTextureFormatComponentType ct)
{
    const unsigned w = std::min<unsigned>(width, kSubblockWidth), h = std::min<unsigned>(height, kSubblockHeight);
    if (w == 0 || h == 0) {
        meta = 0;
        return 0;
    }
    if constexpr (Flag == 1) {
        Grid grid;
        gather(grid, src, pitch, w, h);
        meta = Traits::kMetaRaw;
        storeRaw(payload, grid);
        return kRawBytes;
    } else {
        const Position extent = Layout::validExtent(w, h);
        // A format that codes a full subblock of one sample a pixel from its rows takes them in place.
        if constexpr (N == 1 && requires(uint8_t* p, uint8_t& m) { Traits::template encodeRows<FP>(p, m, src, pitch, ct); })
            if (w == kSubblockWidth && h == kSubblockHeight) return Traits::template encodeRows<FP>(payload, meta, src, pitch, ct);
        // A full subblock goes straight into planes, but for four unpacked channels, whose grid
        // the coder turns into planes four cells a vector.
        constexpr bool kDirect = kSubblockWidth * N * kSubblockHeight == 32 && (Forms::kPacked || kChannels < 4) &&
                                 requires(uint8_t* p, uint8_t& m, const Planes& pl) { Traits::template encodePlanes<FP>(p, m, pl, 8, 4, ct); };
        if constexpr (kDirect)
            if (w == kSubblockWidth && h == kSubblockHeight) {
                Planes planes;
                gatherPlanes(planes, src, pitch);
                return Traits::template encodePlanes<FP>(payload, meta, planes, extent.x, extent.y, ct);
            }
        Grid grid;
        gather(grid, src, pitch, w, h);
        return Traits::template encodeGrid<FP>(payload, meta, grid, extent.x, extent.y, ct);
    }
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::decompressSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct,
    size_t available)
{
    [[maybe_unused]] const DecodeCall call;
    return decodeSubblock(dst, pitch, payload, meta, ct, available);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
template <bool kWideChosen>
inline size_t CompressorFrame<Traits, N, Flag, SO, FP>::decodeSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
    eTarnTextureFormatComponentType ct, size_t available)
{
    const detail::MetaForm named = kMetaForms.at[meta];
    const SubblockForm form = named.form;
    const size_t bytes = named.bytes;
    bool ok = form != SubblockForm::Invalid && bytes <= available;
    if (ok) {
#if TARN_CODEC_WIDE
        // The predicted form on the wide compilation before the dispatch on the others: one test,
        // no step through the dispatch's table. A malformed stream gets the error colour.
        if (form == SubblockForm::Predicted && (kWideChosen || detail::wideDecode())) {
            if (!decodePredictedSubblockWide(dst, pitch, payload, bytes, meta, available)) writeErrorColorToSubblock(dst, pitch);
            return bytes;
        }
#endif
        switch (form) {
        case SubblockForm::Cleared: writeClearedSubblock(dst, pitch); return 0;
        case SubblockForm::Constant: {
            uint8_t texel[kSampleBytes];
            if constexpr (Forms::kOwnConstant) Forms::pack(Forms::loadConstant(payload), texel);
            else std::memcpy(texel, payload, kSampleBytes);
            fillSubblock(dst, pitch, texel);
            return bytes;
        }
        case SubblockForm::Raw:
            if constexpr (!Forms::kOwnRaw) {
                copyTexels(dst, pitch, payload);
                return bytes;
            }
            break;
        case SubblockForm::Texels: copyTexels(dst, pitch, payload); return bytes;
        case SubblockForm::Predicted:
        case SubblockForm::Lossy:
#if TARN_CODEC_WIDE
            if (kWideChosen || detail::wideDecode()) {
                // Only the lossy form reaches here: the predicted one was taken above.
                if (decodeCodedSubblockWide(form, dst, pitch, payload, bytes, meta, ct, available)) return bytes;
                break;
            }
#endif
            if (decodeCodedSubblock<false>(form, dst, pitch, payload, bytes, meta, ct, available)) return bytes;
            break;
        default: break;
        }
        // Left: raw samples in the format's own form.
        if (form == SubblockForm::Raw) {
            decompressUncompressedSubblock(dst, pitch, payload);
            return bytes;
        }
    }
    if (form == SubblockForm::Cleared) writeClearedSubblock(dst, pitch);
    else writeErrorColorToSubblock(dst, pitch);
    return bytes;
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::decompressSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
    eTarnTextureFormatComponentType ct)
{
    return decompressSubblock(dst, pitch, payload, meta, ct, kLargestFormBytes);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::decompressUncompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload)
{
    Planes planes;
    Forms::loadRaw(planes, payload);
    scatterPlanes(planes, dst, pitch);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::decompressLosslessCompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
    size_t available)
{
    Planes planes;
    const size_t bytes = Traits::predictedBytes(meta);
    if (bytes == 0 || bytes > available || !Traits::template decodePredicted<FP>(planes, payload, bytes, meta, available)) {
        writeErrorColorToSubblock(dst, pitch);
        return 0;
    }
    scatterPlanes(planes, dst, pitch);
    return bytes;
}

// The constrained members below test their constraint again in their bodies: some compilers
// instantiate them in an explicit instantiation of an instance that does not satisfy it.
template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::decompressLossyCompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
    eTarnTextureFormatComponentType ct)
    requires(FP != 0)
{
    // The body again under its own condition: clang 14 instantiates constrained members defined
    // outside the class along with an explicit instantiation whose parameters fail the constraint.
    if constexpr (FP != 0) {
        [[maybe_unused]] const DecodeCall call;
        Planes planes;
        Traits::template decodeLossy<FP>(planes, payload, meta, ct);
        scatterPlanes(planes, dst, pitch);
    }
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
template <class Values>
bool CompressorFrame<Traits, N, Flag, SO, FP>::compressLossyCompressedSubblockDQuad(uint8_t* out, const Values& values, eTarnTextureFormatComponentType ct, uint8_t columns,
    uint8_t rows)
{
    static_assert(FP != 0, "DQuads exist only at the lossy footprints");
    return Traits::template compressDQuad<FP>(out, values, ct, columns, rows);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
template <class Values>
void CompressorFrame<Traits, N, Flag, SO, FP>::decompressLossyCompressedSubblockDQuad(const uint8_t* in, Values& values, eTarnTextureFormatComponentType ct)
{
    static_assert(FP != 0, "DQuads exist only at the lossy footprints");
    [[maybe_unused]] const DecodeCall call;
    Traits::template decompressDQuad<FP>(in, values, ct);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
template <class Values>
void CompressorFrame<Traits, N, Flag, SO, FP>::decompressLossyCompressedSubblockFallback(const uint8_t* in, Values& values, eTarnTextureFormatComponentType ct)
{
    static_assert(FP != 0, "DQuads exist only at the lossy footprints");
    Traits::template decompressFallback<FP>(in, values, ct);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::compressMacroblockSubblocks(const uint8_t* src, uint64_t pitch, uint8_t* payload, uint8_t* meta, uint8_t width, uint8_t height,
    eTarnTextureFormatComponentType ct)
{
    size_t at = 0;
    for (unsigned i = 0; i < kSubblocks; ++i) {
        const Position p = Order::Info::kSubblockPositions[i];
        const unsigned px = p.x * kSubblockWidth, py = p.y * kSubblockHeight;
        if (width <= px || height <= py) {
            meta[i] = 0;
            continue;
        }
        const uint8_t w = static_cast<uint8_t>(std::min<unsigned>(width - px, kSubblockWidth));
        const uint8_t h = static_cast<uint8_t>(std::min<unsigned>(height - py, kSubblockHeight));
        at += compressSubblock(payload + at, meta[i], src + py * pitch + px * kPixelBytes, pitch, w, h, ct);
    }
    return at;
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::decompressMacroblockInArea(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes, const uint8_t* meta,
    eTarnTextureFormatComponentType ct)
{
    // A macroblock of raw subblocks only (pixels that do not compress) is copied without the
    // per-subblock dispatch and before the walk's frame is set up (the walk is a call of its own);
    // on the wide compilation by one call for all of them.
    if constexpr (kRawMacroblocks)
        if (areaBytes >= kSubblocks * kRawBytes && allMetaRaw(meta)) {
#if TARN_CODEC_WIDE
            if (detail::wideDecode()) {
                copyRawMacroblockWide(dst, pitch, payload);
                return kSubblocks * kRawBytes;
            }
#endif
            if constexpr (kSampleBytes <= 2) {
                copyRawMacroblock(dst, pitch, payload);
                return kSubblocks * kRawBytes;
            }
        }
    return walkMacroblockOnChosen(dst, pitch, payload, areaBytes, meta, ct);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
size_t CompressorFrame<Traits, N, Flag, SO, FP>::walkMacroblockOnChosen(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes,
    const uint8_t* meta, eTarnTextureFormatComponentType ct)
{
    [[maybe_unused]] const DecodeCall call;
    // The choice of compilation once for the whole walk.
#if TARN_CODEC_WIDE
    if (detail::wideDecode()) return walkMacroblock<true>(dst, pitch, payload, areaBytes, meta, ct);
#endif
    return walkMacroblock<false>(dst, pitch, payload, areaBytes, meta, ct);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
template <bool kWideChosen>
inline size_t CompressorFrame<Traits, N, Flag, SO, FP>::walkMacroblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes,
    const uint8_t* meta, eTarnTextureFormatComponentType ct)
{
    size_t at = 0;
    const auto step = [&](unsigned i) __attribute__((always_inline)) {
        uint8_t* out = subblockRows(dst, pitch, i);
        if constexpr (kRawFirst)
            if (meta[i] == Traits::kMetaRaw && at + kRawBytes <= areaBytes) {
                copyTexels(out, pitch, payload + at);
                at += kRawBytes;
                return;
            }
        const size_t available = at < areaBytes ? areaBytes - at : 0;
        at += decodeSubblock<kWideChosen>(out, pitch, at < areaBytes ? payload + at : payload, meta[i], ct, available);
    };
    // The wide walk unrolled: every subblock's place a constant offset from dst. (The baseline
    // walk stays a loop: its body holds the whole predicted decode.)
    if constexpr (kWideChosen) {
#pragma GCC unroll 8
        for (unsigned i = 0; i < kSubblocks; ++i) step(i);
    } else {
        for (unsigned i = 0; i < kSubblocks; ++i) step(i);
    }
    return at;
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::decompressMacroblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, const uint8_t* meta, uint8_t width, uint8_t height,
    eTarnTextureFormatComponentType ct)
    requires(SO != 2 && hasDecompressMacroblock<Traits>(SO, FP))
{
    (void)width;
    (void)height;
    if constexpr (SO != 2)  // see decompressLossyCompressedSubblock
        decompressMacroblockInArea(dst, Traits::macroblockDecodeIsDense(SO) ? kDensePitch : pitch, payload, kMacroblockAreaBytes, meta, ct);
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
void CompressorFrame<Traits, N, Flag, SO, FP>::decompressMacroblock(uint8_t* dst, const uint8_t* payload, const uint8_t* meta,
    eTarnTextureFormatComponentType ct)
    requires(SO != 2 && hasDecompressMacroblock<Traits>(SO, FP))
{
    if constexpr (SO != 2) decompressMacroblockInArea(dst, kDensePitch, payload, kMacroblockAreaBytes, meta, ct);
}

// The parameters of one codec instance of a format.
struct InstanceParams {
    unsigned n;
    uint8_t flag;
    SubblockOrder so;
    TarnTextureFootprint fp;
};

// Whether a format's declared instance list holds these parameters.
template <class Traits>
constexpr bool declaresInstance(unsigned n, uint8_t flag, SubblockOrder so, TarnTextureFootprint fp)
{
    for (const InstanceParams& i : Traits::kInstances)
        if (i.n == n && i.flag == flag && i.so == so && i.fp == fp) return true;
    return false;
}

// The codec of pixel format PF at N samples per pixel, raw-write flag Flag, subblock order SO and
// footprint FP: static operations over caller buffers, defined by the format's traits.
template <PixelFormat PF, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
struct Compressor : CompressorFrame<PixelFormatTraits<PF>, N, Flag, SO, FP> {
    static_assert(declaresInstance<PixelFormatTraits<PF>>(N, Flag, SO, FP), "no codec of this pixel format has these parameters");
};

} // namespace Tarn::BrennicCompressionGen2

// A format declares its instances once, as a list macro LIST(X) that calls X(PF, N, Flag, SO, FP)
// for each. From it follow the traits' kInstances (TARN_BRENNIC_INSTANCE_PARAMS), the extern
// declarations in the format's header (TARN_BRENNIC_EXTERN_INSTANCE), so that users compile none of
// them, and the explicit instantiations in the format's source file (TARN_BRENNIC_INSTANTIATE).
#define TARN_BRENNIC_INSTANCE_PARAMS(PF, N, FLAG, SO, FP) ::Tarn::BrennicCompressionGen2::InstanceParams{N, FLAG, SO, FP},
#define TARN_BRENNIC_EXTERN_INSTANCE(PF, N, FLAG, SO, FP)                                                                                  \
    extern template struct ::Tarn::BrennicCompressionGen2::CompressorFrame<::Tarn::BrennicCompressionGen2::PixelFormatTraits<PF>, N, FLAG, SO, FP>;
#define TARN_BRENNIC_INSTANTIATE(PF, N, FLAG, SO, FP)                                                                                      \
    template struct ::Tarn::BrennicCompressionGen2::CompressorFrame<::Tarn::BrennicCompressionGen2::PixelFormatTraits<PF>, N, FLAG, SO, FP>;
