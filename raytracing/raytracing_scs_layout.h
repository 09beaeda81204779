#pragma once
// The SCS layout word and the end offsets of its sections, as the state-load scheduler and the
// encoders read them. Sections lie one after another in the order 1, 2, 3, 4, 5, 10, 6, 11, 12,
// starting at 0; sections 7, 8 and 9 have no extent.
#include <cstdint>

namespace Tarn {

namespace RaytracingConstantsCommon {

enum class ScsSection : uint32_t {
    Section1 = 1, Section2, Section3, Section4, Section5, Section6, Section7, Section8, Section9, Section10,
    Section11, Section12,
};

template <class Layout>
struct ScsLayoutBase {
    uint64_t layoutWord = 0;

    // End offset in bytes of `section`, computed from the word alone (32-bit arithmetic); 0 for
    // sections 7 to 9 and for numbers outside 1 to 12.
    uint32_t getSectionEnd(ScsSection section) const
    {
        const uint32_t n = static_cast<uint32_t>(section);
        if (n == 0 || n > 12 || (n >= 7 && n <= 9)) return 0;
        const uint32_t rays = Layout::cliques(layoutWord) * 32;
        const uint32_t levels = Layout::instanceLevels(layoutWord);
        // Sizes in placement order, with the section each one closes.
        const uint32_t order[] = {1, 2, 3, 4, 5, 10, 6, 11, 12};
        const uint32_t sizes[] = {
            0x6000, 0x2000, 0x40000, 0x20000,
            Layout::traversalDepth(layoutWord) * 8 * rays,
            Layout::driverPayloadSize(layoutWord) * rays,
            8 * (levels + (levels >= 2 ? 1 : 0)) * rays,
            Layout::userPayloadSize(layoutWord) * rays,
            0,
        };
        uint32_t end = 0;
        for (uint32_t i = 0; i < 9; ++i) {
            end += sizes[i];
            if (order[i] == n) break;
        }
        return end;
    }
};

}  // namespace RaytracingConstantsCommon

namespace RaytracingConstantsGen2 {

// Bits 0-15 traversal depth, 16-23 instance levels, 24-31 ray groups of 32 rays, 32-47 user
// payload bytes per ray, 48-63 driver payload bytes per ray.
struct ScsLayoutGen2 : RaytracingConstantsCommon::ScsLayoutBase<ScsLayoutGen2> {
    static uint32_t traversalDepth(uint64_t w) { return static_cast<uint32_t>(w & 0xFFFF); }
    static uint32_t instanceLevels(uint64_t w) { return static_cast<uint32_t>(w >> 16 & 0xFF); }
    static uint32_t cliques(uint64_t w) { return static_cast<uint32_t>(w >> 24 & 0xFF); }
    static uint32_t userPayloadSize(uint64_t w) { return static_cast<uint32_t>(w >> 32 & 0xFFFF); }
    static uint32_t driverPayloadSize(uint64_t w) { return static_cast<uint32_t>(w >> 48); }
};

}  // namespace RaytracingConstantsGen2
}  // namespace Tarn
