// Access to one command's copy of a section of indirect command buffer memory, field by field, and
// the pieces every command writer shares: the branch from a state-load program to a pipeline's own
// program, and the local-memory size of a state-load program's first instruction.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "indirect/indirect_command_buffer_layout.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// Entry `index` of an array of `bytes`-byte values starting at byte `base` of a section.
constexpr SysRecordField icbEntryField(const char* name, uint32_t base, uint32_t bytes, uint32_t index)
{
    return sysByteField(name, base + bytes * index, bytes);
}

// One command's copy of a section; empty for an absent or empty section, and then reads give 0 and
// writes do nothing.
struct IcbCommandBytes {
    uint8_t* at = nullptr;
    uint32_t size = 0;

    // Field access is always inlined, so that a field known at the call is a bounds check, a load, a
    // shift and a mask.
    bool present() const { return at != nullptr; }
    // Whether the field lies inside the section.
    [[gnu::always_inline]] bool holds(const SysRecordField& f) const { return at && f.fitsIn(size); }
    [[gnu::always_inline]] uint64_t get(const SysRecordField& f) const { return holds(f) ? sysRecordGetUnchecked(at, f) : 0; }
    // Writes the value cut to the field's width; false (nothing written) outside the section.
    [[gnu::always_inline]] bool set(const SysRecordField& f, uint64_t value) const
    {
        if (!holds(f)) return false;
        sysRecordSetUnchecked(at, f, value & f.maxValue());
        return true;
    }
    [[gnu::always_inline]] float getFloat(const SysRecordField& f) const { return std::bit_cast<float>(static_cast<uint32_t>(get(f))); }
    [[gnu::always_inline]] bool setFloat(const SysRecordField& f, float value) const { return set(f, std::bit_cast<uint32_t>(value)); }
    void zero() const
    {
        if (at) std::memset(at, 0, size);
    }
};

[[gnu::always_inline]] inline IcbCommandBytes icbCommandBytes(uint8_t* cpu, const IcbSection& s, uint32_t index)
{
    if (!cpu || !s.present() || s.stride == 0) return {};
    return {cpu + s.at(index), s.stride};
}
// The shader core's address of the command's copy (0 for an absent section).
[[gnu::always_inline]] inline uint64_t icbCommandAddress(uint64_t gpu, const IcbSection& s, uint32_t index)
{
    return s.present() ? gpu + s.at(index) : 0;
}

// Writes a branch to `target` (48 bits) at `branchOffset` of a state-load program slot and clears the
// rest of the slot. Nothing is written when the branch does not fit the slot or cannot hold the target.
bool icbWriteProgramBranch(IcbCommandBytes slot, uint32_t branchOffset, uint64_t target);

// Rewrites the local-memory size (bytes, a multiple of 64; only its low 16 bits are encoded) and
// enable of the SPECLM instruction at the start of a program slot, keeping its other operands; with
// `imageBlock` also its image-block operand and enable. An instruction that is not a SPECLM encoding
// becomes the neutral one first.
struct IcbImageBlockOperand {
    bool enable = false;
    uint32_t widthLog2 = 0, heightLog2 = 0, sampleCountCode = 0, bytesPerSample = 0;
};
void icbRewriteLocalMemory(IcbCommandBytes slot, uint32_t localMemoryBytes, bool enable, const IcbImageBlockOperand* imageBlock);

}  // namespace Tarn
