// The GPU core configuration record the kernel writes at device set-up (152 bytes, little-endian).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

// One field of the record: byte offset and width in bytes.
struct TarnGPUCoreConfigField {
    const char* name;
    uint32_t offset;
    uint32_t width;
};

// The fields the driver reads; every other byte belongs to the kernel and is carried unread.
inline constexpr TarnGPUCoreConfigField kTarnGPUCoreConfigFields[] = {
    {"primaryCoreMaskLow", 0, 8},   {"primaryCoreMaskHigh", 8, 8}, {"secondaryCoreMaskLow", 16, 8},
    {"secondaryCoreMaskHigh", 24, 8}, {"revisionIndex", 36, 4},   {"coreCount", 48, 4},
    {"spillSizing", 60, 4},         {"dieCount", 100, 4},         {"coresPerDie", 120, 4},
    {"coreMaskValid", 134, 1},
};

struct TarnGPUCoreConfig {
    static constexpr size_t kSize = 152;
    std::array<uint8_t, kSize> bytes{};

    // Reads or writes a little-endian field of the given width at a byte offset.
    uint64_t read(uint32_t offset, uint32_t width) const
    {
        uint64_t v = 0;
        std::memcpy(&v, bytes.data() + offset, width);
        return v;
    }
    void write(uint32_t offset, uint32_t width, uint64_t v) { std::memcpy(bytes.data() + offset, &v, width); }

    // By field name (tests and dumps).
    static std::optional<TarnGPUCoreConfigField> field(std::string_view name)
    {
        for (const auto& f : kTarnGPUCoreConfigFields)
            if (name == f.name) return f;
        return std::nullopt;
    }
    uint64_t get(std::string_view name) const
    {
        auto f = field(name);
        return f ? read(f->offset, f->width) : 0;
    }
    void set(std::string_view name, uint64_t v)
    {
        if (auto f = field(name)) write(f->offset, f->width, v);
    }

    uint32_t revisionIndex() const { return static_cast<uint32_t>(read(36, 4)); }
    uint32_t coreCount() const { return static_cast<uint32_t>(read(48, 4)); }
    uint32_t spillSizing() const { return static_cast<uint32_t>(read(60, 4)); }
    uint32_t dieCount() const { return static_cast<uint32_t>(read(100, 4)); }
    uint32_t coresPerDie() const { return static_cast<uint32_t>(read(120, 4)); }
    bool coreMaskValid() const { return bytes[134] == 1; }

    // The 128-bit core mask in use: the primary one, or the secondary one when the primary is all zero.
    std::array<uint64_t, 2> coreMask() const
    {
        std::array<uint64_t, 2> primary{read(0, 8), read(8, 8)};
        if (primary[0] | primary[1]) return primary;
        return {read(16, 8), read(24, 8)};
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
