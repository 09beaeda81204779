// The newer generation's sampled compute encoder: a compute encoder with program-address capture on
// (each dispatch's programs form one per-invocation array of the context), whose end hands the
// captured table back.
#include "compute/compute_encoder_klnnext.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "raytracing/driver_intersection_table.h"
#include "submission/tarna_command_buffer_klnnext.h"

Ref<_KLNProgramAddressTable> TarnSorrelFamilySampledComputeContext_klnnext::endEncodingAndRetrieveProgramAddressTable()
{
    if (!_impl) return _KLNProgramAddressTable::initWithEncoderMappings_perInvocationMappings_internalMappings({}, {}, {});
    Tarn::HAL300::EncoderComputeServiceB& c = _impl->core;
    // Dispatches that used intersection functions may run the driver's intersection programs.
    if (c.captureProgramAddresses && c.rayPayloadSizes.hasRequirements() && c.device)
        if (Tarn::DriverIntersectionFunctionTableGen2* table = c.device->_impl->setupDriverIntersectionTableIfNeeded())
            table->appendProgramAddressTables(c.programAddressTables, c.binariesByKey);
    performEndEncoding();
    _KLNProgramAddressTable::InternalMappings binaries;
    for (auto& [label, list] : c.binariesByKey) binaries[label] = std::move(list);
    Ref<_KLNProgramAddressTable> table = _KLNProgramAddressTable::initWithEncoderMappings_perInvocationMappings_internalMappings(
        std::move(c.programAddressTables), std::move(c.commandTables), std::move(binaries));
    destroyImpl();
    return table;
}
