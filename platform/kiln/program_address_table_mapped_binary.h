// An entry of a pipeline's program address table for profiling tools: a range of GPU code with the
// unique id of the binary that lies there and the kind of code ("type").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/kiln/object.h"

class _KLNProgramAddressTableMappedBinary final : public KLNObject {
public:
    static Ref<_KLNProgramAddressTableMappedBinary> initWithMappedAddress_mappedSize_binaryUniqueId_type(
        uint64_t mappedAddress, uint64_t mappedSize, uint64_t binaryUniqueId, std::string type)
    {
        auto entry = Ref<_KLNProgramAddressTableMappedBinary>::adopt(new _KLNProgramAddressTableMappedBinary);
        entry->_mappedAddress = mappedAddress;
        entry->_mappedSize = mappedSize;
        entry->_binaryUniqueId = binaryUniqueId;
        entry->_type = std::move(type);
        return entry;
    }
    uint64_t mappedAddress() const { return _mappedAddress; }
    uint64_t mappedSize() const { return _mappedSize; }
    uint64_t binaryUniqueId() const { return _binaryUniqueId; }
    const std::string& type() const { return _type; }

private:
    _KLNProgramAddressTableMappedBinary() = default;
    uint64_t _mappedAddress = 0;
    uint64_t _mappedSize = 0;
    uint64_t _binaryUniqueId = 0;
    std::string _type;
};

// The mutable array of program-address-table entries a pipeline collects.
using KLNProgramAddressTableMappedBinaries = std::vector<Ref<_KLNProgramAddressTableMappedBinary>>;
