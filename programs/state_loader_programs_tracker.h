// The state-load programs an encoder used, kept for program-address capture: 40-byte records of the
// program's kind (an index into the labels), GPU address, CPU address, size and debug identifier.
// Storage grows to the next power of two.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Tarn {

class Device;

class StateLoaderProgramsTracker {
public:
    struct Entry {
        uint32_t kind;
        uint64_t gpuAddress;
        uint64_t cpuAddress;
        uint64_t size;
        uint32_t debugIdentifier;
    };
    static_assert(sizeof(Entry) == 40);

    // Kind index of intersection state-load programs ("intersection-sl").
    static constexpr uint32_t kIntersectionKind = 12;
    static constexpr uint32_t kInitialCapacity = 8;

    explicit StateLoaderProgramsTracker(Device* device = nullptr)
        : device(device), entries(std::make_unique<Entry[]>(kInitialCapacity)), capacity(kInitialCapacity)
    {
    }

    // Makes room for `total` entries in all (the next power of two, at least 1).
    void reserve(uint64_t total)
    {
        if (total <= capacity) return;
        const uint64_t grown = std::bit_ceil(std::max<uint64_t>(total, 1));
        if (grown > UINT32_MAX) return;
        auto bigger = std::make_unique<Entry[]>(grown);
        std::copy_n(entries.get(), count, bigger.get());
        entries = std::move(bigger);
        capacity = static_cast<uint32_t>(grown);
    }
    void append(const Entry& e)
    {
        if (count == capacity) reserve(uint64_t{capacity} + 1);
        if (count == capacity) return;  // cannot grow past 32 bits
        entries[count++] = e;
    }

    Device* device;
    std::unique_ptr<Entry[]> entries;
    uint32_t count = 0;
    uint32_t capacity;
};

}  // namespace Tarn
