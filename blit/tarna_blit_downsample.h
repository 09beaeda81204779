// The multi-level downsample pass of the hardware blit engine: one fast-render command the size of the
// first destination level, whose blit fragment program samples the source level and writes a chain of
// smaller levels. The destination view is the pass's colour attachment (twice for blit type 7); one
// triangle covers the first destination level. This header gives the pass's own words (sampler,
// primitive block, triangle, flag bytes) and the pass itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "isa/isp_primitive_block.h"

class GantryKilnResource;

namespace Tarn {

class BlitDispatchContext;
class TarnStreamHardwareCommandRec;
namespace HAL300 {
class Framebuffer;
class Texture;
}  // namespace HAL300

// The pass's framebuffer of width x height: `view` at `destinationLevel` as colour attachment 0, and
// with `twoAttachments` (blit type 7) as attachment 1 too; no depth or stencil.
std::unique_ptr<HAL300::Framebuffer> makeDownsampleFramebuffer(BlitDispatchContext& dispatch,
                                                               const GantryKilnResource* const* resources,
                                                               HAL300::Texture* view, bool twoAttachments,
                                                               uint32_t destinationLevel, uint32_t width,
                                                               uint32_t height);

// The packed downsample sampler: trilinear (mipmap, minification and magnification filters linear),
// normalised coordinates, anisotropy 1, clamp-to-edge on every axis, LOD 0 to the largest float.
uint64_t downsampleSamplerWord();

// The pass's primitive block: the five fragment state words, the variant's two precomputed primitive
// words, one triangle of three vertices with one varying word each.
ISPPFEncoderGen2::PrimitiveBlock downsamplePrimitiveBlock(const std::array<uint32_t, 5>& fragmentStateWords,
                                                          uint32_t precomputedWord0, uint32_t precomputedWord1,
                                                          uint32_t framebufferSampleCount);

// The side of the covering triangle along one axis: twice the pass size rounded up to the tile size
// (the size itself doubled when the tile size is 0).
uint32_t downsampleTriangleExtent(uint32_t passSize, uint32_t tileSize);
// The triangle (0, 0), (x1, 0), (0, y1) as three vertices of the render blits' vertex layout into 30
// bytes; false when `out` is shorter.
bool writeDownsampleTriangle(std::span<uint8_t> out, uint32_t x1, uint32_t y1);

// The cache flag bytes of the pass: 892 for blit flags of 8 or more, 893 for bit 1.
void writeDownsampleFlagBytes(TarnStreamHardwareCommandRec* command, uint32_t blitFlags);

// One pass over `view` (a single-sample blit view of all levels and slices of the texture whose resource
// array is `resources`) producing view levels level + 1 to level + extraLevels + 1 from view level
// `level` with blit type 5, 6 or 7, for `sliceCount` slices. Closes the previous command; the pass's
// command stays open until the next one. False, with nothing encoded, for a blit type other than 5 to 7
// or levels past the view's; false with the command marked skipped when the program or a block could not
// be placed.
bool renderMRCDownsample(BlitDispatchContext& dispatch, const GantryKilnResource* const* resources,
                         HAL300::Texture* view, uint32_t blitType, uint32_t blitFlags, uint32_t level,
                         uint32_t extraLevels, uint32_t sliceCount);

}  // namespace Tarn
