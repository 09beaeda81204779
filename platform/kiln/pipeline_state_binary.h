// A copy of a pipeline's GPU code for profiling tools, with its unique identifier and a debug
// identifier; pipelines collect them by the type string of their code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/kiln/object.h"

class _KLNPipelineStateBinary final : public KLNObject {
public:
    // `binary` is the data object's bytes (the binary keeps its own copy).
    static Ref<_KLNPipelineStateBinary> initWithBinary_uniqueIdentifier_debugIdentifier(std::vector<uint8_t> binary,
                                                                                        uint64_t uniqueIdentifier,
                                                                                        uint64_t debugIdentifier)
    {
        auto b = Ref<_KLNPipelineStateBinary>::adopt(new _KLNPipelineStateBinary);
        b->_binary = std::move(binary);
        b->_uniqueIdentifier = uniqueIdentifier;
        b->_debugIdentifier = debugIdentifier;
        return b;
    }
    const std::vector<uint8_t>& binary() const { return _binary; }
    uint64_t uniqueIdentifier() const { return _uniqueIdentifier; }
    uint64_t debugIdentifier() const { return _debugIdentifier; }

private:
    _KLNPipelineStateBinary() = default;
    std::vector<uint8_t> _binary;
    uint64_t _uniqueIdentifier = 0;
    uint64_t _debugIdentifier = 0;
};

// The mutable dictionary from type string to the mutable array of binaries of that type.
using KLNPipelineStateBinariesByType = std::map<std::string, std::vector<Ref<_KLNPipelineStateBinary>>, std::less<>>;
