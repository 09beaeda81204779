// The Gantry GPU base framework's device: the base class of the driver's device, holding the
// kernel connection that every kernel call goes through.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dockyard/dockyard.h"
#include "platform/kiln/device.h"

// What the driver's kernel calls are made through (the handle of `deviceRef`).
struct GantryDevice {
    Ref<DockyardConnection> connect;
    DockyardPort port = 0;
    uint16_t options = 0;
};
using GantryDeviceRef = GantryDevice*;

// The kernel connection of a device reference, or null when it has none.
DockyardConnection* GantryDeviceGetConnect(GantryDeviceRef device);

class GantryKilnDevice : public KLNDevice {
public:
    // Opens the kernel service on the port. Consumes the allocation's reference: on failure the
    // object is released and nullptr returned.
    GantryKilnDevice* initWithAcceleratorPort_options(KLNAcceleratorPort port, uint16_t options);

    GantryDeviceRef deviceRef() { return &_device; }
    uint16_t kernelOptions() const { return _device.options; }

    std::string name() const override { return "Sorrel GPU"; }
    std::string vendorName() const override { return "Unknown"; }
    std::string familyName() const override { return "Sorrel"; }
    bool supportsPrimitiveType(uint64_t) const override { return false; }
    uint64_t deviceCreationFlags() const override { return 0; }
    uint32_t gpuCoreCount() const override { return 0; }
    std::optional<std::string> gpuRevisionName() const override { return std::nullopt; }

    // Memory above which the framework splits command-buffer segments (the machine's memory size).
    uint64_t _segmentByteThreshold = 0;

protected:
    GantryKilnDevice() = default;
    ~GantryKilnDevice() override;

private:
    GantryDevice _device;
};
