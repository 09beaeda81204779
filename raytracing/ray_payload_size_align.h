#pragma once
// The ray-payload size and alignment record that variants, linked modules, pipelines and encoders carry:
// the user payload alignment, a traversal depth limit, and the SCS layout word with the section figures
// its readers memoise. Merging folds another record in and recomputes how many ray groups fit.
#include <array>
#include <cstdint>

#include "raytracing/raytracing_scs_layout.h"

namespace Tarn {

struct CachedScsLayout {
    static constexpr uint32_t kUnset = 0xFFFFFFFFu;

    RaytracingConstantsGen2::ScsLayoutGen2 scs_layout{{0x60000000ull}};
    std::array<uint32_t, 12> scs_section_offsets{};  // 0: not computed
    std::array<uint32_t, 12> scs_section_sizes = filled();
    uint32_t leaf_ptrs_scs_stride = kUnset;
    uint32_t total_scs_size = kUnset;

    // Forgets every memoised figure (offsets 0, sizes, stride and total all ones).
    void reset();
    // The memoised figures, computed from the layout word on first use: the end of a section (kept in
    // `scs_section_offsets`, 0 meaning not yet computed), the leaf-pointer stride per ray (8 bytes per
    // instance level, one level more from 2 levels on) and the total SCS size (the end of section 12
    // rounded up to 4 KiB, plus one 4 KiB page).
    uint32_t sectionEnd(RaytracingConstantsCommon::ScsSection section);
    uint32_t leafPointerStride();
    uint32_t totalScsSize();
    bool operator==(const CachedScsLayout& o) const
    {
        return scs_layout.layoutWord == o.scs_layout.layoutWord && scs_section_offsets == o.scs_section_offsets &&
               scs_section_sizes == o.scs_section_sizes && leaf_ptrs_scs_stride == o.leaf_ptrs_scs_stride &&
               total_scs_size == o.total_scs_size;
    }

private:
    static constexpr std::array<uint32_t, 12> filled()
    {
        std::array<uint32_t, 12> a{};
        a.fill(kUnset);
        return a;
    }
};

struct RayPayloadSizeAlignImpl {
    // The SCS budget of one kick, of which the four fixed sections take the first 0x68000 bytes.
    static constexpr uint32_t kScsBudget = 0xFFF000;
    static constexpr uint32_t kMaxCliques = 96;

    uint32_t user_payload_align = 1;
    uint32_t max_traversal_depth = 0xFFFFFFFFu;
    CachedScsLayout cached_scs_layout;

    uint64_t layoutWord() const { return cached_scs_layout.scs_layout.layoutWord; }
    // Folds `other` in: larger alignment, sizes, depth (capped by this record's own limit) and levels; the
    // user payload size rounded up to the alignment. A changed layout word gets its ray-group count
    // recomputed and its memoised figures forgotten.
    void merge(const RayPayloadSizeAlignImpl& other);

    bool operator==(const RayPayloadSizeAlignImpl&) const = default;
    // ---- sampled encoders: whether work asked for ray tracing (a traversal depth, instance levels or
    // payload bytes); the ray-group count (bits 24-31) alone asks for nothing.
    bool hasRequirements() const { return (layoutWord() & ~(uint64_t{0xFF} << 24)) != 0; }
    // ---- end of sampled encoders
};

// Remembers the last merge that changed nothing, keyed on every value `merge` reads: both layout words,
// both alignments and the receiving record's depth limit. The merge is a function of those five values
// alone, so a merge with the same five changes nothing again and is skipped. One memo serves one
// receiving record; it belongs to whoever owns that record.
struct RayPayloadMergeMemo {
    // The hit is tested inline, before anything lives across a call; the merge is out of line.
    void merge(RayPayloadSizeAlignImpl& into, const RayPayloadSizeAlignImpl& other)
    {
        if (known && keyOf(into, other) == unchanged) return;
        mergeAndRemember(into, other);
    }

private:
    struct Key {
        uint64_t into, other;
        uint32_t intoAlign, otherAlign, depthLimit;
        bool operator==(const Key&) const = default;
    };
    static Key keyOf(const RayPayloadSizeAlignImpl& into, const RayPayloadSizeAlignImpl& other)
    {
        return {into.layoutWord(), other.layoutWord(), into.user_payload_align, other.user_payload_align, into.max_traversal_depth};
    }
    [[gnu::noinline]] void mergeAndRemember(RayPayloadSizeAlignImpl& into, const RayPayloadSizeAlignImpl& other)
    {
        const Key key = keyOf(into, other);
        into.merge(other);
        // `merge` writes only the alignment and the layout word (and forgets the memoised figures only
        // when the word changed).
        known = into.layoutWord() == key.into && into.user_payload_align == key.intoAlign;
        if (known) unchanged = key;
    }
    Key unchanged{};
    bool known = false;
};

}  // namespace Tarn
