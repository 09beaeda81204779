// How the compressed region engine codes one macroblock of a codec instance: through the codec's macroblock
// operations where it has them, and for the 32 x 32-pixel tiles of the interchange tiling (subblock order 2, which
// the codec codes only subblock by subblock) by walking the tile's 32 subblocks here.
//
// Also the slot of a macroblock in the interchange tiling: its subblocks times the interchange geometry's bytes per
// subblock of the pixel class and footprint. That step is the layout's, not the codec's budget (two 8-bit channels
// at footprint 2 step by 40 bytes while the codec writes at most 32), so that the slots lie where the surface's
// producer put them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "compression/brennic_compressor.h"

namespace Tarn {

// The template arguments of a codec instance type.
template <class Codec>
struct CodecInstanceParams;
template <BrennicCompressionGen2::PixelFormat PF, unsigned N, uint8_t Flag, BrennicCompressionGen2::SubblockOrder SO,
          TarnTextureFootprint FP>
struct CodecInstanceParams<BrennicCompressionGen2::Compressor<PF, N, Flag, SO, FP>> {
    static constexpr BrennicCompressionGen2::PixelFormat kPixelFormat = PF;
    static constexpr unsigned kSamples = N;
    static constexpr uint8_t kFlag = Flag;
    static constexpr BrennicCompressionGen2::SubblockOrder kSubblockOrder = SO;
    static constexpr TarnTextureFootprint kFootprint = FP;
};

// Bytes per 8 x 4 subblock of a compressed interchange tile, by codec pixel class and footprint 0 to 3; 0 where the
// interchange geometry gives the class no slot at that footprint (and for classes it never tiles).
constexpr uint32_t interchangeSubblockBytes(BrennicCompressionGen2::PixelFormat pf, TarnTextureFootprint fp)
{
    constexpr uint16_t kBytes[21][4] = {
        {32, 24, 20, 16},     // 0: one 8-bit channel
        {64, 32, 24, 20},     // 1: one 10-bit channel in 16 bits
        {64, 36, 32, 24},     // 2: one 12-bit channel in 16 bits
        {64, 48, 40, 32},     // 3: one 16-bit channel
        {64, 48, 40, 32},     // 4: two 8-bit channels
        {128, 64, 48, 0},     // 5: two 10-bit channels in 16 bits
        {128, 80, 64, 48},    // 6: two 12-bit channels in 16 bits
        {}, {}, {}, {},       // 7 to 10: packed 16-bit classes, never interchange-tiled
        {128, 96, 80, 64},    // 11: two 16-bit channels
        {},                   // 12
        {128, 112, 80, 64},   // 13: 10-10-10-2
        {},                   // 14
        {128, 96, 80, 64},    // 15: four 8-bit channels
        {}, {},               // 16, 17
        {256, 192, 160, 128}, // 18: four 16-bit channels
        {256, 128, 96, 0},    // 19: four 10-bit channels in 16 bits
        {},                   // 20
    };
    return pf < 21 && fp < 4 ? kBytes[pf][fp] : 0;
}

template <class Codec>
struct MacroblockCoder {
    using Info = CodecInstanceParams<Codec>;
    // Subblock order 2: the codec has subblock operations only; the tile's subblocks are walked here.
    static constexpr bool kWalksTile = Info::kSubblockOrder == 2;
    // The raw-writing variant stores every valid subblock at the raw size, whatever the codec reports.
    static constexpr bool kFixedStep = Info::kFlag == 1;

    // Slot of one macroblock in the interchange tiling.
    static constexpr uint32_t interchangeSlotBytes()
    {
        return Codec::kSubblocks * interchangeSubblockBytes(Info::kPixelFormat, Info::kFootprint);
    }

    // Codes the width x height pixels inside the level of the macroblock at src; subblocks outside them get
    // metadata 0 and no payload.
    static void encode(const uint8_t* src, uint64_t pitch, uint8_t* payload, uint8_t* meta, uint8_t width, uint8_t height,
                       eTarnTextureFormatComponentType ct)
    {
        if constexpr (!kWalksTile) {
            if constexpr (Codec::kHasCompressMacroblock) Codec::compressMacroblock(src, pitch, payload, meta, width, height, ct);
            else Codec::compressMacroblockSubblocks(src, pitch, payload, meta, width, height, ct);
        } else {
            uint8_t* at = payload;
            for (unsigned k = 0; k < Codec::kSubblocks; ++k) {
                const auto place = Codec::Order::Info::kSubblockPositions[k];
                const int columns = int(width) - int(place.x) * int(Codec::kSubblockWidth);
                const int rows = int(height) - int(place.y) * int(Codec::kSubblockHeight);
                if (columns <= 0 || rows <= 0) {
                    meta[k] = 0;
                    continue;
                }
                const uint8_t* from = src + uint64_t(place.y) * Codec::kSubblockHeight * pitch +
                                      uint64_t(place.x) * Codec::kSubblockWidth * Codec::kPixelBytes;
                const size_t written = Codec::compressSubblock(at, meta[k], from, pitch,
                                                               uint8_t(std::min<int>(columns, Codec::kSubblockWidth)),
                                                               uint8_t(std::min<int>(rows, Codec::kSubblockHeight)), ct);
                at += kFixedStep ? size_t(Codec::kRawBytes) : written;
            }
        }
    }

    // Decodes every subblock of the macroblock whose payload lies in areaBytes at payload. Each subblock is given
    // what is left of the area and the cursor never passes its end: damaged metadata decodes as the codec's error
    // colour and reads nothing beyond the slot.
    static void decode(uint8_t* dst, uint64_t pitch, const uint8_t* payload, size_t areaBytes, const uint8_t* meta,
                       eTarnTextureFormatComponentType ct)
    {
        if constexpr (!kWalksTile) {
            Codec::decompressMacroblockInArea(dst, pitch, payload, areaBytes, meta, ct);
        } else {
            size_t used = 0;
            for (unsigned k = 0; k < Codec::kSubblocks; ++k) {
                const auto place = Codec::Order::Info::kSubblockPositions[k];
                uint8_t* to = dst + uint64_t(place.y) * Codec::kSubblockHeight * pitch +
                              uint64_t(place.x) * Codec::kSubblockWidth * Codec::kPixelBytes;
                const size_t left = areaBytes - used;
                used += std::min(Codec::decompressSubblock(to, pitch, payload + used, meta[k], ct, left), left);
            }
        }
    }
};

} // namespace Tarn
