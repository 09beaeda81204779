// Four 10-bit channels in 16-bit containers (PixelFormat 19): a sample is four little-endian 16-bit
// containers, container j holding channel j in bits 6-15; the coders see the 10-bit values and drop
// the low six bits of every container (every form but the texel form writes them as zero). Subblock
// order 0 at 1, 2, 4 and 8 samples: lossless, coding (flag 0) and packing (flag 1), and lossy at
// footprint 1; subblock order 1 (the 16-pixel-wide interchange tiles) at one sample: lossless, coding
// and packing, and lossy at footprints 1 to 3.
//
// Its forms: metadata 0 cleared; 4 the constant sample as four 10-bit fields (5 bytes); 159 the packed
// form, the 32 samples in storage order as four 10-bit fields each (160 bytes, what flag 1 and the
// lossless fallback write); a predicted stream of metadata + 1 bytes with a 76-bit head (four channel
// headers, four 4-bit width fields, four 10-bit roots), 9 to 158 at the lossless footprint, 9 to 127
// at footprint 1 and 9 to 95 at footprints 2 and 3. At the lossless footprint 255 is the texel form,
// the 32 samples as the texture holds them (256 bytes, decoded only); at the lossy footprints 240 to
// 255 is the lossy form of four DQuads (32 bytes each at footprint 1, 24 at footprints 2 and 3), bit q
// set where quadrant q is in the fallback form. Every other value names no form and states no
// length. A malformed subblock decodes to the sample FF 03 F0 FF FF 00 00 00 and its stated
// length is still stepped over, so that it never moves the subblocks after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compression/brennic_containers.h"
#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRGBA10X6 = 19;

// The instances: subblock order 0 at every sample count, lossless (coding and packing) and lossy at
// footprint 1; subblock order 1 at one sample, lossless (coding and packing) and lossy at footprints 1
// to 3.
#define TARN_BRENNIC_RGBA10X6_INSTANCES(X)                                                                                                  \
    X(19, 1, 0, 0, 0) X(19, 1, 1, 0, 0) X(19, 2, 0, 0, 0) X(19, 2, 1, 0, 0) X(19, 4, 0, 0, 0) X(19, 4, 1, 0, 0) X(19, 8, 0, 0, 0)          \
        X(19, 8, 1, 0, 0) X(19, 1, 0, 0, 1) X(19, 2, 0, 0, 1) X(19, 4, 0, 0, 1) X(19, 8, 0, 0, 1) X(19, 1, 0, 1, 0) X(19, 1, 1, 1, 0)      \
            X(19, 1, 0, 1, 1) X(19, 1, 0, 1, 2) X(19, 1, 0, 1, 3)

// Its samples are four 10-bit containers; the constant form and each sample of the packed form are a
// 40-bit little-endian number, channel j in bits 10j to 10j + 9.
template <>
struct PixelFormatTraits<kPixelFormatRGBA10X6> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA10X6>, 4>, PackedContainerForms<4, 10> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRGBA10X6;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RGBA10X6_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = PackedContainerForms<4, 10>::Pixel;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRGBA10X6, FP>;

    static constexpr unsigned kSampleBytes = PackedContainerForms<4, 10>::kSampleBytes;
    static constexpr uint8_t compBits[4] = {10, 10, 10, 10};
    // [footprint][channel]: low bits the fallback form drops.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {2, 2, 2, 2}, {4, 4, 4, 4}, {4, 4, 4, 4}};

    // Predictor parameters: channels 0, 2 and 3 may be coded against channel 1, 2-bit reductions,
    // 5-bit slopes, 4-bit width fields.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;

    static constexpr uint8_t kMetaRaw = 159;
    static constexpr uint8_t kMetaConstant = 4;
    static constexpr uint8_t kMetaTexels = 255;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // decompressMacroblock always writes the dense macroblock of 128, 256, 256 or 512-byte rows.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }
    // A lossless macroblock keeps the room of its 256 texels (the texel form); a lossy one half of it
    // at footprint 1 and three eighths at footprints 2 and 3.
    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 256 : fp == 1 ? 128 : 96; }
    // A lossless stream ends within the packed form's 160 bytes.
    static constexpr unsigned predictedStreamBudget(TarnTextureFootprint fp) { return fp == 0 ? 160 : subblockBudget(fp); }

    // The 76-bit head alone takes 10 bytes.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 9 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }

    // Containers 0x03FF, 0xFFF0, 0x00FF, 0x0000: low container bits set, so no sample packs to it.
    static void errorTexel(uint8_t* texel)
    {
        static constexpr uint8_t kError[8] = {0xFF, 0x03, 0xF0, 0xFF, 0xFF, 0x00, 0x00, 0x00};
        std::memcpy(texel, kError, sizeof kError);
    }
};

// The packed form of the sample grid: metadata 159 and exactly 160 payload bytes; returns 160.
template <PixelFormat PF>
    requires(PF == kPixelFormatRGBA10X6)
size_t writeUncompressedSubblock(uint8_t* payload, uint8_t& meta, const SampleGrid<typename PixelFormatTraits<PF>::Pixel>& grid)
{
    using Traits = PixelFormatTraits<PF>;
    meta = Traits::kMetaRaw;
    SampleForms<Traits>::storeRaw(payload, grid);
    return Traits::kRawBytes;
}

// The coders and the instances are instantiated in brennic_rgba10x6.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA10X6_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
