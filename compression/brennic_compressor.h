// The frame of the compressed format that every pixel format shares: macroblocks of eight
// subblocks, one metadata byte per subblock, payloads packed back to back in subblock order, the
// cleared, raw and constant forms, the gather of a subblock's samples onto the 8x4 grid and the
// scatter back, and the walk over a macroblock.
//
// A pixel format plugs in by specialising PixelFormatTraits<PF> (see compression/brennic_r8.h):
//   using Pixel = UnpackedPixel<T, C>;        one sample
//   kSampleBytes                              sizeof(Pixel)
//   kChannelWidth, kDecorrelationSource, kDecorrelationShift, kReductionFieldWidth, kGradientBits
//                                             predictor parameters
//   kMetaRaw, kMetaConstant                   metadata values of the raw and constant forms
//   macroblockDecodeIsDense(SO)               decompressMacroblock of this subblock order ignores
//                                             the caller's row pitch
//   subblockBudget(fp)                        payload bytes a subblock may take (its share of the
//                                             macroblock's area)
//   classify(meta, fp) -> SubblockForm        which form a metadata byte names
//   statedBytes(meta, fp)                     payload bytes of a predicted or lossy form
//   predictedBytes(meta)                      payload bytes a predicted form's metadata byte states
//   supports<N, Flag, SO, FP>()               which codec instances the format has
//   encodeGrid<fp>(payload, meta, grid, extentX, extentY, ct) -> bytes
//                                             the choice of form and the format's own forms
//   decodePredicted<fp>(grid, payload, bytes, meta) -> ok
//   decodeLossy<fp>(grid, payload, meta, ct)
//   DQuadValues, compressDQuad<fp>(out, values, ct, columns, rows) -> fallback written,
//   decompressDQuad<fp>, decompressFallback<fp>(in, values, ct)
//                                             (lossy formats)
//   dquadCheckBaseBits(params, extra bits, straddle)
//                                             the format's rule for the next-mode check
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compression/brennic_bit_stream.h"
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
} // namespace detail

// The raw form: the grid's samples in storage order.
template <class Pixel>
void storeRawGrid(uint8_t* payload, const SampleGrid<Pixel>& grid)
{
    for (unsigned k = 0; k < 32; ++k) std::memcpy(payload + k * sizeof(Pixel), &grid.cell[kStorageOrder.grid[k]], sizeof(Pixel));
}

enum class SubblockForm : uint8_t { Cleared, Raw, Constant, Predicted, Lossy, Invalid };

// The metadata coding the formats share: 0 is a cleared subblock, codes from kMetaLossy up are lossy
// at lossy footprints, kMetaRaw and kMetaConstant name the raw and constant forms, and every other
// code is what the format's `otherForm` says (predicted unless it says otherwise). A lossy form
// states the footprint's subblock budget, a predicted one the length its code gives.
template <class Format>
struct MetadataForms {
    static constexpr SubblockForm otherForm(uint8_t, TarnTextureFootprint) { return SubblockForm::Predicted; }
    static constexpr SubblockForm classify(uint8_t meta, TarnTextureFootprint fp)
    {
        if (meta == 0) return SubblockForm::Cleared;
        if (fp != 0 && meta >= Format::kMetaLossy) return SubblockForm::Lossy;
        if (meta == Format::kMetaRaw) return SubblockForm::Raw;
        if (meta == Format::kMetaConstant) return SubblockForm::Constant;
        return Format::otherForm(meta, fp);
    }
    static constexpr size_t statedBytes(uint8_t meta, TarnTextureFootprint fp)
    {
        return classify(meta, fp) == SubblockForm::Lossy ? Format::subblockBudget(fp) : Format::predictedBytes(meta);
    }
};

// Cost test of a predicted stream: a head of headBits plus the candidate's cost fits maxBits.
inline constexpr bool predictedStreamFits(uint64_t headBits, uint64_t cost, uint64_t maxBits)
{
    return cost <= maxBits && headBits + cost <= maxBits;
}

template <class Traits, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
struct CompressorFrame {
    static_assert(Flag <= 1, "the raw-write flag is 0 or 1");
    static_assert(FP <= 3, "footprints are 0 to 3");
    static_assert(Flag == 0 || FP == 0, "the raw-write variant exists only at the lossless footprint");
    static_assert(SO == 0 || N == 1, "subblock orders 1 and 2 exist only at one sample");

    using Layout = SampleLayout<N>;
    using Pixel = typename Traits::Pixel;
    using Grid = SampleGrid<Pixel>;

    static constexpr unsigned kSampleBytes = Traits::kSampleBytes;
    static constexpr unsigned kPixelBytes = N * kSampleBytes;
    static constexpr unsigned kSubblockWidth = Layout::kSubblockWidth;
    static constexpr unsigned kSubblockHeight = Layout::kSubblockHeight;
    static constexpr unsigned kSubblockRowBytes = kSubblockWidth * kPixelBytes;
    static constexpr unsigned kRawBytes = 32 * kSampleBytes;
    static constexpr unsigned kSubblockBudget = Traits::subblockBudget(FP);
    // The payload area of one macroblock in the texture.
    static constexpr size_t kMacroblockAreaBytes = 8 * static_cast<size_t>(kSubblockBudget);

    // Cleared form and error colour: zero bytes over the subblock's rows.
    static void writeErrorColorToSubblock(uint8_t* dst, uint64_t pitch)
    {
        for (unsigned y = 0; y < kSubblockHeight; ++y) std::memset(dst + y * pitch, 0, kSubblockRowBytes);
    }

    // Copies the covered w x h pixels of the subblock at src onto a cleared grid.
    static void gather(Grid& grid, const uint8_t* src, uint64_t pitch, unsigned w, unsigned h)
    {
        std::memset(&grid, 0, sizeof grid);
        for (unsigned y = 0; y < h; ++y) {
            const uint8_t* row = src + y * pitch;
            for (unsigned c = 0; c < w * N; ++c) std::memcpy(&grid.cell[kGridOf.at[y][c]], row + c * kSampleBytes, kSampleBytes);
        }
    }

    // Writes all 32 samples of the grid to the subblock at dst.
    static void scatter(const Grid& grid, uint8_t* dst, uint64_t pitch)
    {
        for (unsigned y = 0; y < kSubblockHeight; ++y)
            writeRow(dst + y * pitch, [&](unsigned c) { return reinterpret_cast<const uint8_t*>(&grid.cell[kGridOf.at[y][c]]); });
    }

    // Writes one subblock row whose c-th sample is at sample(c). One-byte samples are put together
    // into words first, so that the row leaves in whole-word stores and is never read back from a
    // byte-wise staging copy.
    template <class Sample>
    static void writeRow(uint8_t* dst, Sample&& sample)
    {
        if constexpr (kSampleBytes == 1 && kSubblockRowBytes % 8 == 0 && std::endian::native == std::endian::little) {
            for (unsigned w = 0; w < kSubblockRowBytes / 8; ++w) {
                uint64_t word = 0;
                for (unsigned b = 0; b < 8; ++b) word |= static_cast<uint64_t>(*sample(8 * w + b)) << (8 * b);
                std::memcpy(dst + 8 * w, &word, 8);
            }
        } else {
            uint8_t row[kSubblockRowBytes];
            for (unsigned c = 0; c < kSubblockWidth * N; ++c) std::memcpy(row + c * kSampleBytes, sample(c), kSampleBytes);
            std::memcpy(dst, row, kSubblockRowBytes);
        }
    }

    static void storeRaw(uint8_t* payload, const Grid& grid) { storeRawGrid(payload, grid); }
    static void loadRaw(Grid& grid, const uint8_t* payload)
    {
        for (unsigned k = 0; k < 32; ++k) std::memcpy(&grid.cell[kStorageOrder.grid[k]], payload + k * kSampleBytes, kSampleBytes);
    }

    // Payload bytes that the subblock with this metadata byte occupies; what the decoders step by,
    // whether or not the payload turns out to be well formed.
    static size_t payloadBytes(uint8_t meta)
    {
        switch (Traits::classify(meta, FP)) {
        case SubblockForm::Cleared: return 0;
        case SubblockForm::Raw: return kRawBytes;
        case SubblockForm::Constant: return kSampleBytes;
        case SubblockForm::Predicted:
        case SubblockForm::Lossy: return Traits::statedBytes(meta, FP);
        case SubblockForm::Invalid: return 0;
        }
        return 0;
    }

    // Decodes the subblock's payload into the grid; false for a malformed payload or one that would
    // reach past `available` bytes.
    static bool decodeGrid(Grid& grid, const uint8_t* payload, size_t available, uint8_t meta, eTarnTextureFormatComponentType ct)
    {
        const SubblockForm form = Traits::classify(meta, FP);
        const size_t bytes = payloadBytes(meta);
        if (form == SubblockForm::Invalid || bytes > available) return false;
        switch (form) {
        case SubblockForm::Cleared: std::memset(&grid, 0, sizeof grid); return true;
        case SubblockForm::Raw: loadRaw(grid, payload); return true;
        case SubblockForm::Constant:
            for (Pixel& p : grid.cell) std::memcpy(&p, payload, kSampleBytes);
            return true;
        case SubblockForm::Predicted: return Traits::template decodePredicted<FP>(grid, payload, bytes, meta);
        case SubblockForm::Lossy:
            if constexpr (FP == 0) {
                return false;
            } else {
                Traits::template decodeLossy<FP>(grid, payload, meta, ct);
                return true;
            }
        case SubblockForm::Invalid: break;
        }
        return false;
    }

    // Codes the w x h covered pixels of the subblock at src (clamped to the subblock); writes the
    // metadata byte and the payload and returns the payload length. A subblock with no covered
    // pixel is cleared.
    static size_t compressSubblock(uint8_t* payload, uint8_t& meta, const uint8_t* src, uint64_t pitch, uint8_t width, uint8_t height,
                                   eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
    {
        const unsigned w = std::min<unsigned>(width, kSubblockWidth), h = std::min<unsigned>(height, kSubblockHeight);
        if (w == 0 || h == 0) {
            meta = 0;
            return 0;
        }
        Grid grid;
        gather(grid, src, pitch, w, h);
        if constexpr (Flag == 1) {
            meta = Traits::kMetaRaw;
            storeRaw(payload, grid);
            return kRawBytes;
        } else {
            const Position extent = Layout::validExtent(w, h);
            return Traits::template encodeGrid<FP>(payload, meta, grid, extent.x, extent.y, ct);
        }
    }

    // Decodes one subblock into its rows at dst and returns the payload bytes it occupies, the
    // length its metadata byte states. A payload that is malformed, or whose stated length passes
    // `available`, fills only this subblock with the error colour.
    static size_t decompressSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct,
                                     size_t available)
    {
        if constexpr (kSampleBytes == 1) {
            // The constant form of one-byte samples goes straight to the rows.
            if (Traits::classify(meta, FP) == SubblockForm::Constant && available >= 1) {
                for (unsigned y = 0; y < kSubblockHeight; ++y) std::memset(dst + y * pitch, payload[0], kSubblockRowBytes);
                return kSampleBytes;
            }
        }
        if (Traits::classify(meta, FP) == SubblockForm::Raw && available >= kRawBytes) {
            // The raw form goes straight to the rows, without the grid.
            for (unsigned y = 0; y < kSubblockHeight; ++y) writeRow(dst + y * pitch, [&](unsigned c) { return payload + kStorageOf.at[y][c] * kSampleBytes; });
            return kRawBytes;
        }
        Grid grid;
        if (Traits::classify(meta, FP) == SubblockForm::Cleared || !decodeGrid(grid, payload, available, meta, ct)) {
            writeErrorColorToSubblock(dst, pitch);
        } else {
            scatter(grid, dst, pitch);
        }
        return payloadBytes(meta);
    }
    // As above for a payload with room for the largest form (the raw one).
    static size_t decompressSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
    {
        return decompressSubblock(dst, pitch, payload, meta, ct, kRawBytes);
    }

    static void decompressUncompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload)
    {
        Grid grid;
        loadRaw(grid, payload);
        scatter(grid, dst, pitch);
    }

    // Decodes a predicted subblock; returns its stated length, or 0 (and the error colour) when the
    // stream is malformed or its stated length passes `available`.
    static size_t decompressLosslessCompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
                                                       size_t available = kRawBytes)
    {
        Grid grid;
        const size_t bytes = Traits::predictedBytes(meta);
        if (bytes == 0 || bytes > available || !Traits::template decodePredicted<FP>(grid, payload, bytes, meta)) {
            writeErrorColorToSubblock(dst, pitch);
            return 0;
        }
        scatter(grid, dst, pitch);
        return bytes;
    }

    // Decodes a subblock in the lossy form (reads exactly the footprint's lossy payload).
    static void decompressLossyCompressedSubblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, uint8_t meta,
                                                  eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
    {
        static_assert(FP != 0, "the lossy form exists only at the lossy footprints");
        Grid grid;
        Traits::template decodeLossy<FP>(grid, payload, meta, ct);
        scatter(grid, dst, pitch);
    }

    template <class Values>
    static bool compressLossyCompressedSubblockDQuad(uint8_t* out, const Values& values, eTarnTextureFormatComponentType ct, uint8_t columns,
                                                     uint8_t rows)
    {
        static_assert(FP != 0, "DQuads exist only at the lossy footprints");
        return Traits::template compressDQuad<FP>(out, values, ct, columns, rows);
    }
    template <class Values>
    static void decompressLossyCompressedSubblockDQuad(const uint8_t* in, Values& values, eTarnTextureFormatComponentType ct)
    {
        static_assert(FP != 0, "DQuads exist only at the lossy footprints");
        Traits::template decompressDQuad<FP>(in, values, ct);
    }
    template <class Values>
    static void decompressLossyCompressedSubblockFallback(const uint8_t* in, Values& values, eTarnTextureFormatComponentType ct)
    {
        static_assert(FP != 0, "DQuads exist only at the lossy footprints");
        Traits::template decompressFallback<FP>(in, values, ct);
    }

    // --- Macroblock layer (subblock orders 0 and 1) ---

    using Order = MacroblockOrder<SO, N>;
    static constexpr unsigned kMacroblockWidth = Order::kColumns * kSubblockWidth;
    static constexpr unsigned kMacroblockHeight = Order::kRows * kSubblockHeight;
    static constexpr unsigned kDensePitch = kMacroblockWidth * kPixelBytes;
    static constexpr size_t kMacroblockBytes = static_cast<size_t>(kDensePitch) * kMacroblockHeight;

    // Codes the macroblock whose top-left pixel is at src; width and height are its part inside the
    // level (larger values act as the full size). Writes the eight metadata bytes and the packed
    // payloads, and returns the payload length.
    static size_t compressMacroblock(const uint8_t* src, uint64_t pitch, uint8_t* payload, uint8_t* meta, uint8_t width, uint8_t height,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
    {
        static_assert(SO <= 1, "subblock order 2 has no macroblock operation: its tiles are walked by the region routines");
        size_t at = 0;
        for (unsigned i = 0; i < 8; ++i) {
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

    // Decodes all eight subblocks of a macroblock whose payload lies in an area of areaBytes; every
    // subblock's payload starts where the previous one's stated length ended. Returns the payload
    // bytes stepped over.
    static size_t decompressMacroblockInArea(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes, const uint8_t* meta,
                                             eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
    {
        static_assert(SO <= 1, "subblock order 2 has no macroblock operation: its tiles are walked by the region routines");
        size_t at = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const Position p = Order::Info::kSubblockPositions[i];
            uint8_t* out = dst + p.y * kSubblockHeight * pitch + p.x * kSubblockWidth * kPixelBytes;
            const size_t available = at < areaBytes ? areaBytes - at : 0;
            at += decompressSubblock(out, pitch, at < areaBytes ? payload + at : payload, meta[i], ct, available);
        }
        return at;
    }

    // Decodes a macroblock from its area in the texture. Formats whose decoded macroblock is always
    // dense ignore pitch; width and height do not change the result.
    static void decompressMacroblock(uint8_t* dst, uint64_t pitch, const uint8_t* payload, const uint8_t* meta, uint8_t width, uint8_t height,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
    {
        (void)width;
        (void)height;
        decompressMacroblockInArea(dst, Traits::macroblockDecodeIsDense(SO) ? kDensePitch : pitch, payload, kMacroblockAreaBytes, meta, ct);
    }
    // Decodes into a dense macroblock buffer of kMacroblockBytes.
    static void decompressMacroblock(uint8_t* dst, const uint8_t* payload, const uint8_t* meta,
                                     eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
    {
        decompressMacroblockInArea(dst, kDensePitch, payload, kMacroblockAreaBytes, meta, ct);
    }

private:
    static constexpr detail::GridOfPlace<N> kGridOf{};
    static constexpr detail::StorageOfPlace<N> kStorageOf{};
};

// The codec of pixel format PF at N samples per pixel, raw-write flag Flag, subblock order SO and
// footprint FP: static operations over caller buffers, defined by the format's traits.
template <PixelFormat PF, unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
struct Compressor : CompressorFrame<PixelFormatTraits<PF>, N, Flag, SO, FP> {
    static_assert(PixelFormatTraits<PF>::template supports<N, Flag, SO, FP>(), "no codec of this pixel format has these parameters");
};

} // namespace Tarn::BrennicCompressionGen2
