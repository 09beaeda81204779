// The GPU core configuration: the device set-up record the kernel writes at device creation, with
// what the driver derives from it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/dockyard/records.h"

struct TarnGPUCoreConfig : DockyardDeviceConfigRecord {
    using Fields = DockyardDeviceConfigLayout;

    // Inlined where the field is known, so that a read is a load, a mask and a shift.
    [[gnu::always_inline]] uint32_t field32(const SysRecordField& f) const { return static_cast<uint32_t>(get(f)); }

    // The 128-bit core mask in use: the primary one, or the secondary one when the primary is all zero.
    std::array<uint64_t, 2> coreMask() const
    {
        std::array<uint64_t, 2> primary{get(Fields::primaryCoreMaskLow), get(Fields::primaryCoreMaskHigh)};
        if (primary[0] | primary[1]) return primary;
        return {get(Fields::secondaryCoreMaskLow), get(Fields::secondaryCoreMaskHigh)};
    }
    uint32_t coreMaskBitCount() const
    {
        auto m = coreMask();
        return static_cast<uint32_t>(__builtin_popcountll(m[0]) + __builtin_popcountll(m[1]));
    }
    // The largest number of shader cores active in one die.
    uint32_t MaxActiveUSCsInMGPU() const;

    // The values the record holds before the kernel's copy replaces it: die count 1, cores per die 0,
    // no cores.
    static TarnGPUCoreConfig initialValues();
};
static_assert(sizeof(TarnGPUCoreConfig) == TarnGPUCoreConfig::kSize);
