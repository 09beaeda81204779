// The GPU address of every visible function compiled into a variant's code, by name. A variant fills it
// once its code is placed; pipelines and visible-function handles look functions up in it afterwards
// (read-only then, no lock).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class TKCDeserializedReply;

namespace Tarn {

class VisibleFunctionsMap {
public:
    static constexpr uint64_t kNotFound = ~uint64_t{0};

    // Adds the reply's visible-function records (link metadata, module table field 40), each at
    // `codeAddress` + its offset. The first record of a name wins; records without a name are skipped.
    void populate(const TKCDeserializedReply& reply, uint64_t codeAddress);
    // The address of the named function; all ones for a null name or one the map does not hold.
    uint64_t getVisibleFunctionOffset(const char* name) const;
    uint64_t getVisibleFunctionOffset(const std::string& name) const { return getVisibleFunctionOffset(name.c_str()); }
    bool empty() const { return _addresses.empty(); }

private:
    std::unordered_map<std::string, uint64_t> _addresses;
};

}  // namespace Tarn
