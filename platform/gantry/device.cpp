#include "platform/gantry/device.h"

DockyardConnection* GantryDeviceGetConnect(GantryDeviceRef device)
{
    return device ? device->connect.get() : nullptr;
}

GantryKilnDevice* GantryKilnDevice::initWithAcceleratorPort_options(KLNAcceleratorPort port, uint16_t options)
{
    Ref<DockyardConnection> connect;
    if (DockyardServiceOpen(port, &connect) != kDockyardSuccess) {
        release();
        return nullptr;
    }
    _device.connect = std::move(connect);
    _device.port = port;
    _device.options = options;
    return this;
}

GantryKilnDevice::~GantryKilnDevice() = default;
