// The API pixel format values the compressed region dispatch sorts into codec pixel classes, named as the format
// table names their entries (261 and 262 are two more codes of the 8-bit stencil entry, 260 one more of the
// two-plane depth-stencil entry; 556 is a four-16-bit-channel code without an entry of its own).
#pragma once

#include <cstdint>

namespace Tarn::KlnFormat {

inline constexpr uint16_t A8 = 1, R8 = 10, sR8 = 11, R8_SNORM = 12, R8UI = 13, R8I = 14, R16 = 20, R16_SNORM = 22,
    R16UI = 23, R16I = 24, R16F = 25, R16BF = 26, RG8 = 30, sRG8 = 31, RG8_SNORM = 32, RG8UI = 33, RG8I = 34,
    RGB565 = 40, RGB5A1 = 41, RGBA4 = 42, A1RGB5 = 43, BGRA4 = 44, R32UI = 53, R32I = 54, R32F = 55, RG16 = 60,
    RG16_SNORM = 62, RG16UI = 63, RG16I = 64, RG16F = 65, RG16BF = 66, RGBA8 = 70, sRGBA8 = 71, RGBA8_SNORM = 72,
    RGBA8UI = 73, RGBA8I = 74, BGRA8 = 80, sBGRA8 = 81, ARGB8 = 84, sARGB8 = 85, RGB10_A2 = 90, RGB10_A2UI = 91,
    R11FG11FB10F = 92, RGB9_E5 = 93, BGR10_A2 = 94, RG32UI = 103, RG32I = 104, RG32F = 105, RGBA16 = 110,
    RGBA16_SNORM = 112, RGBA16UI = 113, RGBA16I = 114, RGBA16F = 115, RGBA16BF = 116, RGBA32UI = 123, RGBA32I = 124,
    RGBA32F = 125, D16 = 250, D32 = 252, S8 = 253, D32FS8_2PLANE = 255, D32FS8_2PLANE_260 = 260, S8_261 = 261,
    S8_262 = 262, RGB8 = 300, sRGB8 = 301, RGB8_SNORM = 302, RGB8UI = 303, RGB8I = 304, RGBX16UI = 313,
    RGBX16I = 314, RGBX16F = 315, RGBX32UI = 323, RGBX32I = 324, RGBX32F = 325, ARGBV16_XR10 = 552,
    sARGBV16_XR10 = 553, XRRGB10 = 554, XRSRGB10 = 555, RGBA16_556 = 556, R10X6F = 576, sR10X6F = 577,
    RG10X12F = 578, sRG10X12F = 579, sRGB10_A2 = 586, pqRGB10_A2 = 587, R12X4U = 603, pqR12X4U = 604, RG12X8U = 605,
    pqR10X6U = 606, sBGR10_A2 = 628, pqBGR10_A2 = 629, RGBA10UI = 637, ARGB10_UNORM = 638, sARGB10_UNORM = 639,
    hlgARGB10_UNORM = 640, pqARGB10_UNORM = 641, R10X6UI = 642, R10UI_1PLANE_PACKED = 643, RG10X12UI = 644,
    R12X4UI = 646, R12_1PLANE_PACKED = 647, RG12X8UI = 648;

} // namespace Tarn::KlnFormat
