// A copy of a pipeline's GPU code for profiling tools, with its unique identifier and a debug
// identifier; pipelines collect them by the type string of their code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kiln/data.h"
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
        b->_hasBinary = true;
        return b;
    }
    // From a data object (copied); a null one gives a binary without code.
    static Ref<_KLNPipelineStateBinary> initWithBinary_uniqueIdentifier_debugIdentifier(const KLNData* binary,
                                                                                        uint64_t uniqueIdentifier,
                                                                                        uint64_t debugIdentifier)
    {
        std::vector<uint8_t> bytes;
        if (binary) bytes.assign(binary->bytes(), binary->bytes() + binary->length());
        Ref<_KLNPipelineStateBinary> b =
            initWithBinary_uniqueIdentifier_debugIdentifier(std::move(bytes), uniqueIdentifier, debugIdentifier);
        b->_hasBinary = binary != nullptr;
        return b;
    }
    const std::vector<uint8_t>& binary() const { return _binary; }
    bool hasBinary() const { return _hasBinary; }
    uint64_t uniqueIdentifier() const { return _uniqueIdentifier; }
    uint64_t debugIdentifier() const { return _debugIdentifier; }

private:
    _KLNPipelineStateBinary() = default;
    std::vector<uint8_t> _binary;
    uint64_t _uniqueIdentifier = 0;
    uint64_t _debugIdentifier = 0;
    bool _hasBinary = false;
};

// The bytes a piece of GPU code hands to tools: its kept binary when that is not empty, else its compiled
// image when both the image's address and length are non-zero, else none (null).
inline Ref<KLNData> KLNPipelineBinaryData(std::string_view keptBinary, const void* image, uint64_t imageLength)
{
    if (!keptBinary.empty()) return KLNData::dataWithBytes(keptBinary.data(), keptBinary.size());
    if (image && imageLength) return KLNData::dataWithBytes(image, imageLength);
    return nullptr;
}

// The mutable dictionary from type string to the mutable array of binaries of that type.
using KLNPipelineStateBinariesByType = std::map<std::string, std::vector<Ref<_KLNPipelineStateBinary>>, std::less<>>;
