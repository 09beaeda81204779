// The one-channel 16-bit pixel format (PixelFormat 3): its traits for the shared frame and the
// multi-channel codec at one channel. The predicted stream holds the reductions and bias bits of the
// header, a 4-bit width field and the 16-bit root; the predictor type travels in metadata bits 6-7.
// Lossy subblocks are four DQuads of 8, 10 or 12 bytes (footprints 3, 2, 1) with a 4-bit mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"
#include "compression/brennic_r16_lossy_rows.h"
#include "compression/brennic_r16_predicted_decode.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatR16 = 3;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3; one sample in subblock orders 1 and 2, lossless (both) and at footprints 1 to 3.
#define TARN_BRENNIC_R16_INSTANCES(X)                                                                                                      \
    X(3, 1, 0, 0, 0) X(3, 1, 1, 0, 0) X(3, 2, 0, 0, 0) X(3, 2, 1, 0, 0) X(3, 4, 0, 0, 0) X(3, 4, 1, 0, 0) X(3, 8, 0, 0, 0) X(3, 8, 1, 0, 0)  \
        X(3, 1, 0, 0, 3) X(3, 2, 0, 0, 3) X(3, 4, 0, 0, 3) X(3, 8, 0, 0, 3) X(3, 1, 0, 1, 0) X(3, 1, 1, 1, 0) X(3, 1, 0, 1, 1)             \
            X(3, 1, 0, 1, 2) X(3, 1, 0, 1, 3) X(3, 1, 0, 2, 0) X(3, 1, 1, 2, 0) X(3, 1, 0, 2, 1) X(3, 1, 0, 2, 2) X(3, 1, 0, 2, 3)

// The stream of the one-channel formats of 16-bit samples and containers, for the traits F of one:
// one channel, 2-bit reductions, 4-bit width fields; the stream holds the reductions and bias bits
// of the header, then the width field and the root; the predictor type travels in metadata bits
// 6-7. Metadata 1 is the constant form and 240 to 255 the lossy form; every value other than the
// format's special ones is a predicted payload of bits 0-5 + 1 bytes.
template <class F>
struct OneChannelStreamCodec : MultiChannelCodec<F, 1> {
    static constexpr unsigned kDecorrelationSource = 0;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;
    static constexpr StreamHeaderField kStreamHeader[1] = {{2, 2}};
    static constexpr uint8_t headerFromMetadata(uint8_t meta) { return static_cast<uint8_t>(meta >> 6); }
    static constexpr uint8_t metadataOf(uint8_t header0, unsigned bytes)
    {
        return static_cast<uint8_t>(((header0 & kPredictorHeaderTypeMask) << 6) | (bytes - 1));
    }
    // The next-mode check keeps the base width of the mode's row also for a channel that straddles
    // signed zero.
    static constexpr bool kModeRaiseCountsStraddle = false;

    static constexpr uint8_t kMetaConstant = 1;
    static constexpr uint8_t kMetaLossy = 0xF0;
    static constexpr size_t predictedBytes(uint8_t meta) { return (meta & 63u) + 1; }

#if TARN_CODEC_WIDE
    // The predicted form on the wide compilation, straight into the rows of Runs at dst; false
    // (nothing written) where the stream is malformed.
    template <TarnTextureFootprint FP, class Runs>
        requires(detail::r16RowsShape<Runs>() != 0)
    TARN_CODEC_WIDE_TARGET static bool decodePredictedOwnRowsWide(const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable, uint8_t* dst,
                                                                  uint64_t pitch)
    {
        return detail::decodeR16PredictedRows<F::compBits[0], MultiChannelCodec<F, 1>::predictedLimitBytes(FP), Runs>(payload, bytes, meta, readable, dst, pitch);
    }
#if defined(__SIZEOF_INT128__)
    // The lossy form on the wide compilation, straight into the rows of Runs at dst, whatever its
    // quadrants' forms; false (nothing written) where a DQuad's mode is left to decodeLossy.
    template <TarnTextureFootprint FP, class Runs, class Texel>
        requires(FP != 0 && detail::r16RowsShape<Runs>() != 0)
    TARN_CODEC_WIDE_TARGET static bool decodeLossyRowsWide(const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct, size_t,
                                                           uint8_t* dst, uint64_t pitch)
    {
        using Codec = MultiChannelCodec<F, 1>;
        return detail::decodeR16LossyRows<typename Codec::template DQuadCoder<FP>, F, FP, Codec::dquadBytes(FP), Runs>(payload, meta, ct, dst, pitch);
    }
#endif
#endif
};

template <>
struct PixelFormatTraits<kPixelFormatR16> : OneChannelStreamCodec<PixelFormatTraits<kPixelFormatR16>> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatR16;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_R16_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint16_t, 1>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatR16, FP>;

    static constexpr unsigned kSampleBytes = 2;
    static constexpr uint8_t compBits[4] = {16, 0, 0, 0};
    // [footprint][channel]: low bits the fallback form drops (12-bit fields at footprint 1, 8-bit
    // fields at footprints 2 and 3).
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {4, 0, 0, 0}, {8, 0, 0, 0}, {8, 0, 0, 0}};

    // The gradient predictor (8-bit slopes) is tried too; the stream's head is 22 bits.
    static constexpr bool kTryGradient = true;

    static constexpr uint8_t kMetaRaw = 63;
    // The decoded macroblock is always dense (32-, 64- or 128-byte rows).
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 64 : fp == 1 ? 48 : fp == 2 ? 40 : 32; }
};

// The coders and the instances are instantiated in brennic_r16.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R16_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
