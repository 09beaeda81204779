// The codec instances the compressed region tests run the engine with, by format and sample count (lossless unless
// a footprint is given), the API pixel formats of their textures, and the memory orders and cache modes they use.
#pragma once

#include <cstdint>

#include "compression/brennic_packed16.h"
#include "compression/brennic_r16.h"
#include "compression/brennic_r32.h"
#include "compression/brennic_r8.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rg8.h"
#include "compression/brennic_rgba32.h"
#include "compression/brennic_rgba8.h"
#include "texture/texture_types.h"

namespace TarnTest::CodecInstances {

namespace B = Tarn::BrennicCompressionGen2;

// The sixteen-byte format walks four subblocks (subblock order 3); every other format eight (order 0).
template <B::PixelFormat PF, unsigned N, uint8_t Flag, TarnTextureFootprint FP>
using CodecOf = B::Compressor<PF, N, Flag, PF == B::kPixelFormatRGBA32 ? 3 : 0, FP>;

template <unsigned N, uint8_t Flag = 0, TarnTextureFootprint FP = 0>
using R8 = CodecOf<B::kPixelFormatR8, N, Flag, FP>;
template <unsigned N, uint8_t Flag = 0, TarnTextureFootprint FP = 0>
using RG8 = CodecOf<B::kPixelFormatRG8, N, Flag, FP>;
template <unsigned N, uint8_t Flag = 0, TarnTextureFootprint FP = 0>
using RGBA8 = CodecOf<B::kPixelFormatRGBA8, N, Flag, FP>;
template <unsigned N, uint8_t Flag = 0, TarnTextureFootprint FP = 0>
using R16 = CodecOf<B::kPixelFormatR16, N, Flag, FP>;
template <unsigned N, uint8_t Flag = 0, TarnTextureFootprint FP = 0>
using RG16 = CodecOf<B::kPixelFormatRG16, N, Flag, FP>;
template <unsigned N, uint8_t Flag = 0, TarnTextureFootprint FP = 0>
using R32 = CodecOf<B::kPixelFormatR32, N, Flag, FP>;
template <unsigned N, uint8_t Flag = 0, TarnTextureFootprint FP = 0>
using RGBA32 = CodecOf<B::kPixelFormatRGBA32, N, Flag, FP>;
using RGB565 = CodecOf<B::kPixelFormat565, 1, 0, 0>;

// API pixel formats of the codecs.
inline constexpr uint64_t kR8 = 10, kR16 = 20, kRG8 = 30, kB5G6R5 = 40, kR32 = 53, kRG16 = 60, kRGBA8 = 70, kRGBA32 = 125;
inline constexpr unsigned MO1 = kTarnMemoryOrderTwiddled, MO2 = kTarnMemoryOrderTiled;
// Cache modes whose shared surfaces are staged: inhibited and posted.
inline constexpr uint32_t kInhibited = 0x100, kPosted = 0x600;

} // namespace TarnTest::CodecInstances
