// The reply's binding lists (textures, samplers, buffers, special driver values) copied out as owned
// entries, with the driver-argument area size and the five binding masks. A user-stage variant builds one
// beside its binding remap and keeps it until its finalize step writes the gather lists from it; it keeps
// no reference to the reply. Built and read on the variant's building thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class TKCDeserializedReply;

namespace Tarn {

class ProgramBindingsAndDMAList {
public:
    // One binding of the binding table.
    struct GatherTableEntry {
        int32_t kind = 0;      // kind byte: sign-extended (texture, sampler, buffer), zero-extended (special)
        int32_t bindPoint = 0; // negative: an argument-buffer field; top twelve bits 0x004 in a sampler: constant
        uint32_t index = 0;    // texture or sampler index, packed buffer index (bits 1-31), driver-argument index
        bool flag = false;     // field 3 of texture, sampler and buffer bindings; false for special ones
    };
    using EntryList = std::vector<std::unique_ptr<GatherTableEntry>>;

    // From the binding table of the reply's backend metadata; absent lists are empty, absent values 0.
    explicit ProgramBindingsAndDMAList(const TKCDeserializedReply& reply);
    ProgramBindingsAndDMAList(const ProgramBindingsAndDMAList&) = delete;
    ProgramBindingsAndDMAList& operator=(const ProgramBindingsAndDMAList&) = delete;
    ~ProgramBindingsAndDMAList() = default;  // the lists own their entries

    EntryList textureEntries;
    EntryList samplerEntries;
    EntryList bufferEntries;
    EntryList specialEntries;
    uint32_t driverArgumentAreaSize = 0;
    std::array<uint64_t, 5> bindingMasks{};
};

}  // namespace Tarn
