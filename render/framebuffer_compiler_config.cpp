#include "render/framebuffer_compiler_config.h"

#include <algorithm>

#include "render/specializable_render_pipeline_state.h"
#include "texture/texture_format.h"

namespace Tarn {
namespace {

using DB = TKCDrawBuffer;
using DBS = _TKCDrawBufferStateInternal;

constexpr uint32_t kImageblockLimit = 256;
constexpr uint32_t kPackedClass = 18;
constexpr uint32_t kUnpackedOfPacked = 9;

struct FormatRow {
    uint64_t pixelFormat;
    DrawBufferFormat format;
};

// Source-format classes: 2-5 8-bit (3 unsigned normalised), 6-9 16-bit (9 half float), 10-11 32-bit
// integer, 17 32-bit float, 18 the packed form of a class-9 format, 19-20 packed 10-bit.
constexpr FormatRow kFormats[] = {
    {10, {3, 1, 0, false}},  {11, {3, 1, 0, true}},   {12, {2, 1, 0, false}}, {13, {4, 1, 0, false}},
    {14, {5, 1, 0, false}},  {20, {6, 1, 0, false}},  {23, {8, 1, 0, false}}, {25, {9, 1, 0, false}},
    {30, {3, 2, 0, false}},  {31, {3, 2, 0, true}},   {53, {10, 1, 0, false}}, {54, {11, 1, 0, false}},
    {55, {17, 1, 0, false}}, {65, {9, 2, 0, false}},  {70, {3, 4, 0, false}}, {71, {3, 4, 0, true}},
    {72, {2, 4, 0, false}},  {73, {4, 4, 0, false}},  {74, {5, 4, 0, false}}, {80, {3, 4, 1, false}},
    {81, {3, 4, 1, true}},   {90, {19, 4, 0, false}}, {91, {20, 4, 0, false}}, {92, {18, 3, 0, false}},
    {93, {18, 3, 0, false}}, {105, {17, 2, 0, false}}, {113, {8, 4, 0, false}}, {115, {9, 4, 0, false}},
    {123, {10, 4, 0, false}}, {125, {17, 4, 0, false}},
};

uint32_t classSize(uint32_t k, uint32_t n)
{
    if (k >= 2 && k <= 5) return n;
    if ((k >= 6 && k <= 9) || (k >= 12 && k <= 16) || k == 22) return 2 * n;
    if (k == 10 || k == 11 || k == 17) return 4 * n;
    if (k >= 18 && k <= 21) return 4;
    return 0;
}

uint32_t classAlignment(uint32_t k)
{
    if (k >= 2 && k <= 5) return 1;
    if ((k >= 6 && k <= 9) || (k >= 12 && k <= 16) || k == 22) return 2;
    if (k == 10 || k == 11 || (k >= 17 && k <= 21)) return 4;
    return 0;
}

uint32_t roundUp(uint32_t value, uint32_t alignment)
{
    return alignment ? (value + alignment - 1) / alignment * alignment : 0;
}

uint32_t log2Count(uint8_t count)
{
    uint32_t l = 0;
    while (count > 1) count >>= 1, ++l;
    return l & 3;
}

}  // namespace

DrawBufferFormat drawBufferFormatOf(uint64_t pixelFormat)
{
    for (const FormatRow& r : kFormats)
        if (r.pixelFormat == pixelFormat) return r.format;
    return {};
}

FramebufferCompilerConfig::FramebufferCompilerConfig() = default;

void FramebufferCompilerConfig::initialize(const SpecializableRenderPipelineState& state, uint32_t statelessOverride,
                                           uint32_t lateBoundOverride)
{
    mode = lateBoundOverride == 1 ? 2 : state.colorAttachmentMappingMode;
    sampleCount = state.rasterSampleCount;
    colorSampleCount = state.colorSampleCount;
    const uint64_t* formats = state.colorPixelFormats;
    if (mode == 1) {
        for (unsigned i = 0; i < 8; ++i) drawBufferAttachment[i] = int8_t(state.colorAttachmentMap[i]);
        formats = state.mappedColorPixelFormats;
    } else {
        lateBoundFlag |= mode == 2;
    }
    if (statelessOverride == 1 || statelessOverride == 2) {
        presentMask |= 0xFF;
        return;
    }
    const HAL300::TextureFormatTable& table = HAL300::TextureFormatTable::shared();
    for (unsigned i = 0; i < 8; ++i) {
        const uint64_t f = formats[i];
        if (f == SpecializableRenderPipelineState::kUnspecializedPixelFormat) {
            presentMask |= 1u << i;
            continue;
        }
        specialisedFormatMask |= uint8_t(1u << i);
        if (f == 0) continue;
        attachmentFormats[i] = table.formatForPixelFormat(f);
        attachmentPixelFormats[i] = f;
        presentMask |= 1u << i;
    }
}

void FramebufferCompilerConfigGen3::buildDrawBufferState(unsigned explicitLength, bool)
{
    const bool allSpecialised = specialisedFormatMask == 0xFF;
    const bool lateBound = mode == 2 || mode == 3;
    const uint8_t enabled = uint8_t(presentMask & 0xFF);
    auto formatOf = [&](unsigned i) { return drawBufferFormatOf(attachmentPixelFormats[i]); };
    auto unpackedClass = [](uint32_t k) { return k == kPackedClass ? kUnpackedOfPacked : k; };
    auto isUnknown = [&](unsigned i) { return !(specialisedFormatMask & (1u << i)); };

    // 1. Packing: only when the unpacked layout of fully specified formats does not fit.
    bool unpackedOverflows = false;
    if (allSpecialised) {
        uint32_t size = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (!(enabled & (1u << i))) continue;
            const DrawBufferFormat f = formatOf(i);
            const uint32_t k = unpackedClass(f.sourceClass);
            size = roundUp(size, classAlignment(k)) + classSize(k, f.components);
            if (size > kImageblockLimit) unpackedOverflows = true;
        }
    }
    const bool packed = allSpecialised && unpackedOverflows && !lateBound;

    // 2. One alignment for all attachments when formats are late bound.
    uint32_t commonAlignment = 4;
    if (allSpecialised) {
        commonAlignment = 1;
        bool any = false;
        for (unsigned i = 0; i < 8; ++i) {
            if (!(enabled & (1u << i))) continue;
            const uint32_t c = formatOf(i).sourceClass;
            const uint32_t a = classAlignment(unpackedOverflows ? c : unpackedClass(c));
            commonAlignment = any ? std::max(commonAlignment, a) : a;
            any = true;
        }
    }

    // 3. Place the enabled attachments.
    TKCDrawBuffer words[8] = {};
    uint32_t offset = 0, spill = 0;
    bool spilled = false, undetermined = lateBound;
    for (unsigned i = 0; i < 8; ++i) {
        if (!(enabled & (1u << i))) continue;
        TKCDrawBuffer& w = words[i];
        uint32_t size = 16, alignment = 4;
        if (isUnknown(i)) {
            w.set(DB::pbeSourceFormat, kNoFormat);
            undetermined = true;
        } else {
            const DrawBufferFormat f = formatOf(i);
            // A format the pixel back end cannot store is not placed (its word stays 0).
            if (f.sourceClass == 0) continue;
            const uint32_t k = packed ? f.sourceClass : unpackedClass(f.sourceClass);
            const bool packedForm = k != f.sourceClass;
            w.set(DB::packed, packedForm);
            w.set(DB::numWrittenComponents, f.components & 7);
            w.set(DB::preEmitSwizzle, f.swizzle & 7);
            w.set(DB::gammaCorrection, k == 3 && f.srgb);
            w.set(DB::pbeSourceFormat, k);
            size = classSize(k, f.components);
            alignment = lateBound ? commonAlignment : classAlignment(k);
            if (packedForm) packedDrawBufferMask |= 1u << i;
        }
        uint32_t placed = roundUp(offset, alignment);
        if (placed + size > kImageblockLimit || spilled) {
            placed = roundUp(spill, alignment);
            spill = placed + size;
            spilled = true;
        } else {
            offset = placed + size;
        }
        w.set(DB::outputPartitionOffset, undetermined && (i > 0 || lateBound) ? 0xFF : placed & 0xFF);
        w.set(DB::knownOnLIB, 1);
        w.set(DB::slabIndex, 0);
    }

    // 4. Draw buffers take the words of their attachments.
    uint32_t enabledBits = 0;
    for (unsigned j = 0; j < 8; ++j) {
        const int8_t k = drawBufferAttachment[j];
        if (k < 0 || k > 7 || words[k].get(DB::pbeSourceFormat) == 0) continue;
        drawBufferState.encoded[j] = words[k];
        enabledBits |= 1u << j;
    }

    // 5-9. Image-block size and the state word.
    uint32_t size = explicitLength ? explicitLength : offset;
    size = std::clamp(roundUp(size, 8), 8u, kImageblockLimit);
    if (spilled) size = kImageblockLimit;
    _TKCDrawBufferStateInternal& s = drawBufferState.state;
    s.set(DBS::enabledBits, enabledBits);
    s.set(DBS::outputPartitionSize, undetermined || !allSpecialised || (spilled && !lateBoundFlag) ? 0x1FF : size);
    s.set(DBS::sampleCountPOT, log2Count(sampleCount));
    s.set(DBS::colorSampleCountPOT, log2Count(colorSampleCount));
    if (!spilled) {
        s.set(DBS::LIBSpilling, 0);
        s.set(DBS::LIBSpillingKnown, 1);
    } else if (lateBoundFlag) {
        s.set(DBS::LIBSpilling, 1);
        s.set(DBS::LIBSpillingKnown, 1);
    }
    s.set(DBS::maxSlabIndex, 0);
    s.set(DBS::useSlabs, 0);
    imageblockSampleLength = size;
    spilledStorageLength = spill;
}

}  // namespace Tarn
