/*
 * Picks the view through which a blit reads or writes a texture by looking it up in fixed tables,
 * with no state kept between calls. The alias type selects the table: one is keyed by the byte
 * size of a whole pixel, the other two by pixel format. A matching table fills a Row, which
 * carries the codes of both engines, and only the last step picks one code, so the engine can
 * never influence the view or the multiplier. A lookup that finds nothing ends in one shared
 * fallback value.
 */
#include "blit/blit_view_formats.h"

#include <initializer_list>
#include <utility>

#include "blit/tarna_blit_context.h"

namespace Tarn {

namespace {

// A view format with the codes of the two engines.
struct Row {
    uint64_t view;  // 0: the pixel format itself
    uint32_t hardware;
    uint32_t kernel;
};

using Range = std::pair<uint64_t, uint64_t>;  // inclusive

// Both ends of a range match, so a single format is written as a pair of equal values, such as
// {12, 12}.
bool in(uint64_t v, std::initializer_list<Range> ranges)
{
    for (const Range& r : ranges)
        if (v >= r.first && v <= r.second) return true;
    return false;
}

constexpr uint64_t kFallbackView = 13;

// Alias type Unsigned, by bytes per pixel and sample: the view and its multiplier.
bool unsignedRow(uint32_t bytes, bool wide, Row& row, uint32_t& multiplier)
{
    // Set before the switch because the sizes up to 16 leave it at one view texel per pixel.
    multiplier = 1;
    switch (bytes) {
    case 1: row = {13, 1, 1}; return true;
    case 2: row = {23, 2, 2}; return true;
    case 4: row = {53, 3, 3}; return true;
    case 8: row = {103, 8, 11}; return true;
    case 16: row = {123, 15, 23}; return true;
    case 32:
        // Both choices cover the same 32 bytes: two texels of 16 bytes or four of 8. A texture of
        // 8 bytes per block with 4 samples gets view 123 times 2 when wide, else view 113 times 4.
        if (wide) {
            row = {123, 15, 23};
            multiplier = 2;
        } else {
            row = {113, 12, 18};
            multiplier = 4;
        }
        return true;
    // View 123 holds 16 bytes, so 64 bytes take 4 texels and the 128 below take 8.
    case 64: row = {123, 15, 23}, multiplier = 4; return true;
    case 128: row = {123, 15, 23}, multiplier = 8; return true;
    default: return false;
    }
}

// Alias type Lossy: the formats the programs read as they are (11 is read as 10).
bool lossyRow(uint64_t f, Row& row)
{
    if (in(f, {{10, 11}})) row = {10, 1, 1};
    else if (in(f, {{12, 12}, {14, 14}})) row = {0, 1, 4};
    else if (in(f, {{22, 22}, {24, 24}})) row = {0, 2, 5};
    else if (f == 25) row = {0, 4, 7};
    else if (in(f, {{32, 32}, {34, 34}})) row = {0, 6, 12};
    else if (f == 54) row = {0, 3, 3};
    else if (in(f, {{62, 62}, {64, 64}})) row = {0, 7, 13};
    else if (f == 65) row = {0, 9, 15};
    else if (in(f, {{72, 72}, {74, 74}, {302, 302}, {304, 304}})) row = {0, 11, 19};
    else if (f == 104) row = {0, 8, 11};
    else if (f == 105) row = {0, 10, 16};
    else if (in(f, {{112, 112}, {114, 114}, {314, 314}})) row = {0, 12, 20};
    else if (in(f, {{115, 115}, {315, 315}, {556, 556}})) row = {0, 13, 21};
    else if (in(f, {{124, 124}, {324, 324}})) row = {0, 15, 23};
    else if (in(f, {{125, 125}, {325, 325}})) row = {0, 14, 22};
    else return false;
    // Reached only with a row filled in; on false the row is untouched and the caller can try the
    // next table.
    return true;
}

// Alias type ChannelLayout: an unsigned-integer format of the same channels; the two planar formats
// 255 and 260 by plane.
bool channelLayoutRow(uint64_t f, uint32_t plane, Row& row)
{
    // Any plane other than 0 and 1 takes the last row, which keeps the planar format itself as the
    // view. Formats other than 255 and 260 ignore the plane.
    if (f == 255) row = plane == 0 ? Row{53, 24, 33} : plane == 1 ? Row{13, 1, 1} : Row{255, 17, 26};
    else if (f == 260) row = plane == 0 ? Row{55, 5, 8} : plane == 1 ? Row{13, 1, 1} : Row{260, 17, 26};
    else if (in(f, {{1, 1}, {10, 14}, {253, 253}, {261, 262}})) row = {13, 1, 1};
    else if (in(f, {{20, 20}, {22, 26}, {250, 250}})) row = {23, 2, 2};
    else if (in(f, {{30, 34}})) row = {33, 6, 9};
    else if (f == 40) row = {40, 17, 26};
    else if (f == 41) row = {41, 20, 29};
    else if (f == 42) row = {42, 18, 27};
    else if (f == 43) row = {43, 21, 30};
    else if (f == 44) row = {44, 19, 28};
    else if (in(f, {{53, 54}})) row = {53, 3, 3};
    else if (in(f, {{55, 55}, {252, 252}})) row = {55, 5, 8};
    else if (in(f, {{60, 60}, {62, 66}})) row = {63, 7, 10};
    else if (in(f, {{70, 74}, {80, 81}, {84, 85}, {300, 304}})) row = {73, 11, 17};
    else if (in(f, {{90, 91}, {94, 94}, {554, 555}, {586, 587}, {628, 629}})) row = {91, 16, 25};
    else if (f == 92) row = {92, 22, 31};
    else if (f == 93) row = {93, 23, 32};
    else if (in(f, {{103, 105}})) row = {103, 8, 11};
    else if (in(f, {{110, 110}, {112, 116}, {313, 315}, {556, 556}, {637, 641}})) row = {113, 12, 18};
    else if (in(f, {{123, 125}, {323, 325}})) row = {123, 15, 23};
    else if (in(f, {{552, 553}})) row = {552, 25, 34};
    else return false;
    return true;
}

BlitViewFormat make(BlitEngine engine, const Row& row, uint64_t pixelFormat, uint32_t multiplier)
{
    return {row.view == 0 ? pixelFormat : row.view, engine == BlitEngine::Kernel ? row.kernel : row.hardware,
            multiplier};
}

}  // namespace

BlitViewFormat blitTextureViewFormat(BlitEngine engine, uint32_t bytesPerBlock, uint32_t sampleCount,
                                     uint64_t pixelFormat, uint32_t plane, BlitFormatAliasType aliasType, bool wide)
{
    // No table row has code 0, so the code alone tells this result from a real match on view 13,
    // which can also have multiplier 1.
    const BlitViewFormat fallback{kFallbackView, 0, 1};
    Row row{};
    switch (aliasType) {
    case BlitFormatAliasType::Unsigned: {
        uint32_t multiplier = 1;
        // Multiplied in 64 bits so that a huge product cannot wrap round to a size the table
        // knows; the range check must come before the narrowing cast. Four bytes with 4 samples
        // give 16, hence view 123 and multiplier 1: the samples are merged into one texel.
        const uint64_t bytes = uint64_t{bytesPerBlock} * sampleCount;
        if (bytes > UINT32_MAX || !unsignedRow(uint32_t(bytes), wide, row, multiplier)) return fallback;
        return make(engine, row, pixelFormat, multiplier);
    }
    case BlitFormatAliasType::Lossy:
        // Here samples are not merged: each is a view texel of its own, so the multiplier is the
        // sample count.
        if (lossyRow(pixelFormat, row)) return make(engine, row, pixelFormat, sampleCount);
        // A format the lossy table lacks, such as 70, goes on to the channel-layout table and gets
        // view 73.
        [[fallthrough]];
    case BlitFormatAliasType::ChannelLayout:
        if (channelLayoutRow(pixelFormat, plane, row)) return make(engine, row, pixelFormat, sampleCount);
        return fallback;
    }
    // Reached only when the alias type holds a value outside its three enumerators.
    return fallback;
}

BlitViewFormat LegacyBlitContext::getTextureViewFormat(uint32_t bytesPerBlock, uint32_t sampleCount,
                                                       uint64_t pixelFormat, uint32_t plane,
                                                       BlitFormatAliasType aliasType, bool wide)
{
    return blitTextureViewFormat(BlitEngine::Hardware, bytesPerBlock, sampleCount, pixelFormat, plane, aliasType, wide);
}

}  // namespace Tarn
