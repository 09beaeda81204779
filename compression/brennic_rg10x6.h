// Two channels of 10 bits (PixelFormat 5, RG10X6) or 12 bits (PixelFormat 6, RG12X4) in 16-bit
// containers: a pixel is two little-endian containers, channel 0 first, each holding its value in
// its top K bits; the coders see the K-bit values and every form but the texel form writes the low
// 16 - K container bits as zero. One sample in subblock order 1 (the 16-pixel-wide interchange
// tiles): lossless coding (flag 0) and packing (flag 1), and lossy at footprints 1 to 3.
//
// Their forms: metadata 0 cleared; 2 the constant pixel as two K-bit fields (3 bytes); R - 1 the
// packed form, the 32 pixels in storage order as two K-bit fields each (R = 80 or 96 bytes, what
// flag 1 and the lossless coder's fallback write); 127 the texel form, the 32 pixels as the texture
// holds them, low container bits included (128 bytes, decoded only, at every footprint); a predicted
// stream of metadata + 1 bytes with a 38- or 42-bit head (two 5-bit channel headers, two 4-bit width
// fields, two K-bit roots), at most R - 1 bytes at the lossless footprint and the lossy payload at
// the lossy ones; and at footprints 1 to 3, 240 to 255 the lossy form of four DQuads, bit q set
// where quadrant q is in the fallback form. Every other value names no form and states no length.
// A malformed subblock decodes to zero pixels and its stated length is still stepped over, so that
// it never moves the subblocks after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_containers.h"
#include "compression/brennic_multichannel.h"
#include "compression/brennic_rg16_predicted_decode.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRG10X6 = 5;
inline constexpr PixelFormat kPixelFormatRG12X4 = 6;

// The instances of each format: one sample in subblock order 1, lossless (coding and packing) and
// lossy at every footprint.
#define TARN_BRENNIC_RG_CONTAINER_INSTANCES_OF(X, PF) X(PF, 1, 0, 1, 0) X(PF, 1, 1, 1, 0) X(PF, 1, 0, 1, 1) X(PF, 1, 0, 1, 2) X(PF, 1, 0, 1, 3)
#define TARN_BRENNIC_RG10X6_INSTANCES(X) TARN_BRENNIC_RG_CONTAINER_INSTANCES_OF(X, 5)
#define TARN_BRENNIC_RG12X4_INSTANCES(X) TARN_BRENNIC_RG_CONTAINER_INSTANCES_OF(X, 6)

// What the two formats share, for the traits F of format PF of two K-bit channels. F gives
// kLossyBytes[4] (the lossy payload of each footprint; four DQuads) and lossyFallBackInfo.
template <PixelFormat PF, unsigned K, class F = PixelFormatTraits<PF>>
struct ContainerPairCodec : MultiChannelCodec<F, 2>, PackedContainerForms<2, K>, TwoChannel16PredictedRows<F> {
    using Containers = PackedContainerForms<2, K>;
    static constexpr PixelFormat kPixelFormat = PF;
    using Pixel = typename Containers::Pixel;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<PF, FP>;

    static constexpr unsigned kSampleBytes = Containers::kSampleBytes;
    static constexpr uint8_t compBits[4] = {K, K, 0, 0};

    // Predictor parameters: channel 0 may be coded against channel 1, 2-bit reductions, 4-bit width
    // fields; the slopes of the gradient type (decoded only) are K / 2 bits.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;

    static constexpr uint8_t kMetaConstant = 2;
    static constexpr uint8_t kMetaRaw = static_cast<uint8_t>(Containers::kRawBytes - 1);
    static constexpr uint8_t kMetaTexels = 127;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // decompressMacroblock always writes the dense macroblock of 64-byte rows.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }
    // A lossless macroblock keeps the room of its texels (the texel form); a lossy one its four
    // DQuads per subblock.
    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 128 : F::kLossyBytes[fp & 3]; }
    // A lossless stream ends within the packed form's R bytes.
    static constexpr unsigned predictedStreamBudget(TarnTextureFootprint fp) { return fp == 0 ? Containers::kRawBytes : subblockBudget(fp); }

    // A predicted stream holds at least its head (5 or 6 bytes) and ends within the footprint's
    // stream budget; values that name no form are malformed and state no length.
    static constexpr unsigned kShortestPredictedBytes = (StreamDescription<F, 2>::headBits() + 7) / 8;
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta + 1u >= kShortestPredictedBytes && meta + 1u <= MultiChannelCodec<F, 2>::maxPredictedBytes(fp) ? SubblockForm::Predicted
                                                                                                               : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }
};

// Two 10-bit channels: R = 80 bytes (metadata 79); lossy payloads of 64, 48 and 48 bytes, whose
// fallback form keeps the top 8, 6 and 6 bits of every value.
template <>
struct PixelFormatTraits<kPixelFormatRG10X6> : ContainerPairCodec<kPixelFormatRG10X6, 10> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RG10X6_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr unsigned kLossyBytes[4] = {0, 64, 48, 48};
    // [footprint][channel]: low bits the fallback form drops.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {2, 2, 0, 0}, {4, 4, 0, 0}, {4, 4, 0, 0}};
};

// Two 12-bit channels: R = 96 bytes (metadata 95); lossy payloads of 80, 64 and 48 bytes, whose
// fallback form keeps the top 10, 8 and 6 bits of every value.
template <>
struct PixelFormatTraits<kPixelFormatRG12X4> : ContainerPairCodec<kPixelFormatRG12X4, 12> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RG12X4_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr unsigned kLossyBytes[4] = {0, 80, 64, 48};
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {2, 2, 0, 0}, {4, 4, 0, 0}, {6, 6, 0, 0}};
};

// The coders and the instances are instantiated in brennic_rg10x6.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG10X6_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_BRENNIC_RG12X4_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
