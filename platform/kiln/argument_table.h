// Argument tables of the newer API generation: the object through which an application binds a
// shader's buffers, textures and samplers, and the framework's base of the driver's tables.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/object.h"

class KLNDevice;

struct KLN4ArgumentTableDescriptor {
    uint64_t maxBufferBindCount = 0;
    uint64_t maxTextureBindCount = 0;
    uint64_t maxSamplerStateBindCount = 0;
    bool supportAttributeStrides = false;
    // Start every texture slot as the null texture and every sampler as none.
    bool initializeBindings = false;
    std::string label;
};

// The framework's base of argument tables. The table keeps its device alive.
class _KLN4ArgumentTable : public KLNObject {
public:
    // Records the device and the descriptor's label; returns this. Null without a device.
    _KLN4ArgumentTable* initWithDescriptor_device(const KLN4ArgumentTableDescriptor& descriptor, KLNDevice* device);

    KLNDevice* device() const { return _device.get(); }
    const std::string& label() const { return _label; }

protected:
    _KLN4ArgumentTable() = default;
    ~_KLN4ArgumentTable() override = default;

private:
    Ref<KLNDevice> _device;
    std::string _label;
};
