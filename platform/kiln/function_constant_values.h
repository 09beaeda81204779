// Values for a function's specialisation constants: each entry is a constant index, its data type and
// its bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kiln/object.h"

class KLNFunctionConstantValues final : public KLNObject {
public:
    struct Entry {
        uint64_t index = 0;
        uint64_t type = 0;
        std::vector<uint8_t> bytes;
        bool operator==(const Entry&) const = default;
    };

    // Sets (or replaces) the value of the constant at `index`; `size` bytes are copied from `value`.
    void setConstantValue_type_atIndex(const void* value, size_t size, uint64_t type, uint64_t index)
    {
        Entry entry{index, type, std::vector<uint8_t>(size)};
        if (size) std::memcpy(entry.bytes.data(), value, size);
        for (Entry& e : _entries)
            if (e.index == index) {
                e = std::move(entry);
                return;
            }
        _entries.push_back(std::move(entry));
    }
    const std::vector<Entry>& entries() const { return _entries; }
    bool isEqual(const KLNFunctionConstantValues* other) const { return other && _entries == other->_entries; }

private:
    std::vector<Entry> _entries;
};
