// The program address table an encoder hands to profiling tools at its end: the entries of the whole
// pass, one array of entries per draw or dispatch, and the binaries of the programs by label.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/kiln/object.h"
#include "platform/kiln/pipeline_state_binary.h"
#include "platform/kiln/program_address_table_mapped_binary.h"

class _KLNProgramAddressTable final : public KLNObject {
public:
    using InternalMappings = std::map<std::string, std::vector<Ref<_KLNPipelineStateBinary>>>;

    static Ref<_KLNProgramAddressTable> initWithEncoderMappings_perInvocationMappings_internalMappings(
        KLNProgramAddressTableMappedBinaries encoderMappings, std::vector<KLNProgramAddressTableMappedBinaries> perInvocationMappings,
        InternalMappings internalMappings)
    {
        auto t = Ref<_KLNProgramAddressTable>::adopt(new _KLNProgramAddressTable);
        t->_encoderMappings = std::move(encoderMappings);
        t->_perInvocationMappings = std::move(perInvocationMappings);
        t->_internalMappings = std::move(internalMappings);
        return t;
    }
    const KLNProgramAddressTableMappedBinaries& encoderMappings() const { return _encoderMappings; }
    const std::vector<KLNProgramAddressTableMappedBinaries>& perInvocationMappings() const { return _perInvocationMappings; }
    const InternalMappings& internalMappings() const { return _internalMappings; }

private:
    _KLNProgramAddressTable() = default;
    KLNProgramAddressTableMappedBinaries _encoderMappings;
    std::vector<KLNProgramAddressTableMappedBinaries> _perInvocationMappings;
    InternalMappings _internalMappings;
};
