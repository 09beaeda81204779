// One channel of 10 bits (PixelFormat 1, R10X6) or 12 bits (PixelFormat 2, R12X4) in a 16-bit
// container: a pixel is one little-endian container holding its value in its top K bits; the coders
// see the K-bit value and every form but the texel form writes the low 16 - K container bits as
// zero. One sample in subblock order 2 (the 32-pixel-wide interchange tiles, 32 subblocks a tile,
// walked by the callers with the subblock operations): lossless coding (flag 0) and packing
// (flag 1), and lossy at footprints 1 to 3.
//
// Their forms: metadata 0 cleared; 1 the constant value as a 16-bit word (2 bytes, the bits above K
// zero); R - 1 the packed form, the 32 values in storage order as K-bit fields (R = 40 or 48 bytes,
// what flag 1 and the lossless coder's fallback write); 63 the texel form, the 32 containers as the
// texture holds them, low bits included (64 bytes, decoded only); at footprints 1 to 3, 240 to 255
// the lossy form of four DQuads, bit q set where quadrant q is in the fallback form; every other
// value a predicted stream whose predictor type is metadata bits 6-7 and whose length is bits 0-5
// plus one. The stream's head is the reductions and bias bits, the width field and the K-bit root;
// it ends within R bytes at the lossless footprint and within the lossy payload at the lossy ones,
// so that a longer stated length is malformed. A malformed subblock decodes to zero pixels and its
// stated length is still stepped over, so that it never moves the subblocks after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_containers.h"
#include "compression/brennic_multichannel.h"
#include "compression/brennic_r16.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatR10X6 = 1;
inline constexpr PixelFormat kPixelFormatR12X4 = 2;

// The instances of each format: one sample in subblock order 2, lossless (coding and packing) and
// lossy at every footprint.
#define TARN_BRENNIC_R_CONTAINER_INSTANCES_OF(X, PF) X(PF, 1, 0, 2, 0) X(PF, 1, 1, 2, 0) X(PF, 1, 0, 2, 1) X(PF, 1, 0, 2, 2) X(PF, 1, 0, 2, 3)
#define TARN_BRENNIC_R10X6_INSTANCES(X) TARN_BRENNIC_R_CONTAINER_INSTANCES_OF(X, 1)
#define TARN_BRENNIC_R12X4_INSTANCES(X) TARN_BRENNIC_R_CONTAINER_INSTANCES_OF(X, 2)

// What the two formats share, for the traits F of format PF of one K-bit channel. F gives
// kLossyBytes[4] (the lossy payload of each footprint; four DQuads) and lossyFallBackInfo.
template <PixelFormat PF, unsigned K, class F = PixelFormatTraits<PF>>
struct ContainerChannelCodec : OneChannelStreamCodec<F>, PackedContainerForms<1, K> {
    using Containers = PackedContainerForms<1, K>;
    static constexpr PixelFormat kPixelFormat = PF;
    using Pixel = typename Containers::Pixel;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<PF, FP>;

    static constexpr unsigned kSampleBytes = Containers::kSampleBytes;
    static constexpr uint8_t compBits[4] = {K, 0, 0, 0};

    // The one-channel stream of 16-bit samples; the slopes of the gradient type (decoded only) are
    // K / 2 bits.
    static constexpr uint8_t kMetaRaw = static_cast<uint8_t>(Containers::kRawBytes - 1);
    static constexpr uint8_t kMetaTexels = 63;
    // The tile walk decodes into rows of the caller's pitch.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }
    // A lossless subblock keeps the room of its texels (the texel form); a lossy one its four DQuads.
    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 64 : F::kLossyBytes[fp & 3]; }
    // A lossless stream ends within the packed form's R bytes.
    static constexpr unsigned predictedStreamBudget(TarnTextureFootprint fp) { return fp == 0 ? Containers::kRawBytes : subblockBudget(fp); }
};

// One 10-bit channel: R = 40 bytes (metadata 39); lossy payloads of 32, 24 and 20 bytes, whose
// fallback form keeps the top 8, 6 and 5 bits of every value.
template <>
struct PixelFormatTraits<kPixelFormatR10X6> : ContainerChannelCodec<kPixelFormatR10X6, 10> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_R10X6_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr unsigned kLossyBytes[4] = {0, 32, 24, 20};
    // [footprint][channel]: low bits the fallback form drops.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}, {5, 0, 0, 0}};
};

// One 12-bit channel: R = 48 bytes (metadata 47); lossy payloads of 36, 32 and 24 bytes, whose
// fallback form keeps the top 9, 8 and 6 bits of every value.
template <>
struct PixelFormatTraits<kPixelFormatR12X4> : ContainerChannelCodec<kPixelFormatR12X4, 12> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_R12X4_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr unsigned kLossyBytes[4] = {0, 36, 32, 24};
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}, {6, 0, 0, 0}};
};

// The coders and the instances are instantiated in brennic_r10x6.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R10X6_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_BRENNIC_R12X4_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
