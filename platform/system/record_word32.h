#pragma once
// Fields of a little-endian 32-bit state word worked on the word's value (a mask and a shift from the
// field's description), so that the word stays in a register and masks can be made at compile time.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/system/record_fields.h"

// The bits the fields take in the word.
constexpr uint32_t sysWord32Mask(std::span<const SysRecordField> fields)
{
    uint32_t mask = 0;
    for (const SysRecordField& f : fields)
        if (f.endBit() <= 32) mask |= static_cast<uint32_t>(f.maxValue() << f.firstBit());
    return mask;
}
constexpr uint32_t sysWord32Mask(std::initializer_list<SysRecordField> fields)
{
    return sysWord32Mask(std::span<const SysRecordField>(fields.begin(), fields.size()));
}

// `word` with field `f` set to the low bits of `value`; a field that does not lie in the word is not written.
[[gnu::always_inline]] constexpr uint32_t sysWord32With(uint32_t word, const SysRecordField& f, uint64_t value)
{
    if (f.endBit() > 32) return word;
    const uint64_t mask = f.maxValue() << f.firstBit();
    return static_cast<uint32_t>((word & ~mask) | ((value << f.firstBit()) & mask));
}

// The value of field `f` of the word (0 for a field that does not lie in it).
[[gnu::always_inline]] constexpr uint64_t sysWord32Get(uint32_t word, const SysRecordField& f)
{
    return f.endBit() <= 32 ? (uint64_t{word} >> f.firstBit()) & f.maxValue() : 0;
}
