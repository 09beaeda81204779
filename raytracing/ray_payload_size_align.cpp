/*
 * Keeps a ray-payload record's packed layout word and the figures derived from it in step. Merging
 * combines two words field by field; when the result differs, it recomputes the ray-group count
 * and drops the memoised figures. Readers then refill each figure from the new word on their next
 * call, so code that writes the word directly must also call reset().
 */
#include "raytracing/ray_payload_size_align.h"

#include <algorithm>

namespace Tarn {
namespace {

using Layout = RaytracingConstantsGen2::ScsLayoutGen2;
using RaytracingConstantsCommon::ScsSection;

constexpr uint64_t kCliquesMask = 0xFFull << 24;

uint64_t packLayout(uint32_t depth, uint32_t levels, uint32_t cliques, uint32_t userPayload, uint32_t driverPayload)
{
    return (uint64_t{depth} & 0xFFFF) | (uint64_t{levels} & 0xFF) << 16 | (uint64_t{cliques} & 0xFF) << 24 |
           (uint64_t{userPayload} & 0xFFFF) << 32 | (uint64_t{driverPayload} & 0xFFFF) << 48;
}

// Ray groups that fit in the budget for a layout: 96 when a group needs nothing, none below 32.
uint32_t cliquesFor(uint64_t word)
{
    // With exactly one ray group in the layout, section 12's end minus section 4's end is the cost
    // of one group.
    const Layout one{{(word & ~kCliquesMask) | 1ull << 24}};
    const uint32_t fixedEnd = one.getSectionEnd(ScsSection::Section4);
    const uint32_t perGroup = one.getSectionEnd(ScsSection::Section12) - fixedEnd;
    if (perGroup == 0) return RayPayloadSizeAlignImpl::kMaxCliques;
    // With fixedEnd at 0x68000, a group of 0x40000 bytes gives 62; one of 0x100000 bytes gives 15,
    // which is below 32 and so becomes 0.
    const uint32_t fit = (RayPayloadSizeAlignImpl::kScsBudget - fixedEnd) / perGroup;
    return fit < 32 ? 0 : std::min(fit, RayPayloadSizeAlignImpl::kMaxCliques);
}

}  // namespace

void CachedScsLayout::reset()
{
    scs_section_offsets.fill(0);
    scs_section_sizes.fill(kUnset);
    leaf_ptrs_scs_stride = kUnset;
    total_scs_size = kUnset;
}

uint32_t CachedScsLayout::sectionEnd(ScsSection section)
{
    const uint32_t n = static_cast<uint32_t>(section);
    // Sections are numbered from 1; a number outside 1 to 12 yields 0.
    if (n == 0 || n > scs_section_offsets.size()) return 0;
    uint32_t& end = scs_section_offsets[n - 1];
    if (end == 0) end = scs_layout.getSectionEnd(section);
    return end;
}

uint32_t CachedScsLayout::leafPointerStride()
{
    if (leaf_ptrs_scs_stride == kUnset) {
        const uint32_t levels = Layout::instanceLevels(scs_layout.layoutWord);
        // Levels 0, 1, 2 and 3 give 0, 8, 24 and 32 bytes.
        leaf_ptrs_scs_stride = 8 * (levels <= 1 ? levels : levels + 1);
    }
    return leaf_ptrs_scs_stride;
}

uint32_t CachedScsLayout::totalScsSize()
{
    if (total_scs_size == kUnset) total_scs_size = (sectionEnd(ScsSection::Section12) + 0x1FFF) & ~0xFFFu;
    return total_scs_size;
}

void RayPayloadSizeAlignImpl::merge(const RayPayloadSizeAlignImpl& other)
{
    user_payload_align = std::max(user_payload_align, other.user_payload_align);
    const uint64_t a = layoutWord();
    const uint64_t b = other.layoutWord();
    const uint32_t depth = std::min(std::max(Layout::traversalDepth(a), Layout::traversalDepth(b)), max_traversal_depth);
    const uint32_t levels = std::max(Layout::instanceLevels(a), Layout::instanceLevels(b));
    const uint32_t align = user_payload_align;
    // The mask rounds correctly only for a power-of-two alignment: 20 bytes at alignment 16 become
    // 32.
    const uint32_t user = (std::max(Layout::userPayloadSize(a), Layout::userPayloadSize(b)) + align - 1) & ~(align - 1);
    const uint32_t driver = std::max(Layout::driverPayloadSize(a), Layout::driverPayloadSize(b));
    // This record's own group count goes in, so the comparison below sees only changed
    // requirements.
    uint64_t word = packLayout(depth, levels, Layout::cliques(a), user, driver);
    if (word == a) return;
    word = (word & ~kCliquesMask) | uint64_t{cliquesFor(word)} << 24;
    cached_scs_layout.scs_layout.layoutWord = word;
    cached_scs_layout.reset();
}

}  // namespace Tarn
