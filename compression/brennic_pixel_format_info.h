// Per-format information that the lossy coders of every pixel format read: the component width of
// each channel, the bits the fallback form drops from each channel, the footprint's extra DQuad bits
// and the choice and decoding of a channel's DQuad mode. One body for every format; the format's
// traits supply the two tables (compBits, lossyFallBackInfo).
#pragma once

#include <cstdint>

#include "compression/brennic_dquad.h"
#include "compression/brennic_predictor.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

template <PixelFormat PF, TarnTextureFootprint FP>
struct PixelFormatInfo : PixelFormatTraits<PF> {
    using Traits = PixelFormatTraits<PF>;

    // Extra bits that every mode of this row group gets at this footprint.
    static constexpr uint32_t getDquadExtraBitScale(DQuadFmtId id) { return kDQuadBitTable[id][FP & 3]; }

    static constexpr uint32_t computeDquadMode(uint32_t compBits, uint32_t spanBits, uint32_t minValue, uint32_t maxValue)
    {
        return BrennicCompressionGen2::computeDquadMode(compBits, spanBits, minValue, maxValue);
    }

    // The mode of a channel from its stored mode code and, for code 0 of the 8- to 12-bit widths,
    // its 2-bit extension (only the low two bits count); `constant` gets the channel's largest value
    // for an 8- or 10-bit mode-0 channel stored as all ones, else 0. 12-bit codes 1-7 are modes 4-10
    // and extension g mode g; 16- and 32-bit codes are the mode; 2-bit codes keep their low bit. A
    // channel the format does not have, or of a width without a rule, is mode 0 with constant 0.
    static constexpr uint8_t getDquadModeData(uint8_t channel, uint8_t modeCode, uint8_t extension, uint32_t& constant)
    {
        constant = 0;
        const unsigned bits = channel < 4 ? Traits::compBits[channel] : 0;
        switch (bits) {
        case 2: return static_cast<uint8_t>(modeCode & 1);
        case 16:
        case 32: return modeCode;
        case 12: return static_cast<uint8_t>(modeCode != 0 ? modeCode + 3 : extension & 3);
        case 8:
        case 10: break;
        default: return 0;
        }
        if (modeCode != 0) return static_cast<uint8_t>(modeCode + 2);
        switch (extension & 3) {
        case 0: return 0;
        case 1: constant = lowMask(bits); return 0;
        case 2: return 1;
        default: return 2;
        }
    }
};

} // namespace Tarn::BrennicCompressionGen2
