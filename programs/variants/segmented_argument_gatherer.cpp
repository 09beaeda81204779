/*
 * Packs a gather entry into its word and unpacks it through one four-byte record, so both
 * directions take their bit positions from the layout's field list.
 */
#include "programs/variants/segmented_argument_gatherer.h"

namespace Tarn {
namespace {

using L = DriverArgumentOffsetLayout;

// The entry as the little-endian 32-bit word it is stored as, and back.
constexpr SysRecordField kWord{"word", 0, 0, 32};

SysRecord<L> recordOf(uint32_t word)
{
    SysRecord<L> r;
    sysRecordSet(r.span(), kWord, word);
    return r;
}

}  // namespace

DriverArgumentOffset DriverArgumentOffset::make(SectionType section, uint32_t offset)
{
    SysRecord<L> r;
    // Masking wraps a section above 7 instead of refusing it: 9 becomes 1.
    r.set(L::section, section & 7);
    r.set(L::offset, offset & kMaxOffset);
    // Section 2 with offset 5 gives 0x40000005, since 2 lands in bit 30.
    return DriverArgumentOffset{static_cast<uint32_t>(sysRecordGet(r.span(), kWord).value_or(0))};
}

DriverArgumentOffset::SectionType DriverArgumentOffset::section() const
{
    return static_cast<SectionType>(recordOf(word).get(L::section));
}

uint32_t DriverArgumentOffset::offset() const
{
    return static_cast<uint32_t>(recordOf(word).get(L::offset));
}

}  // namespace Tarn
