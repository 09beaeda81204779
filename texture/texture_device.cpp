/*
 * Picks a dispatch queue: the device's when one is set, otherwise a serial one that the context
 * creates once, even under concurrent first calls, and keeps.
 */
#include "texture/texture_device.h"

#include "device/tarn_device.h"

namespace Tarn {

SysDispatchQueue* TextureDeviceContext::partialMacroblockAccessQueue() const
{
    if (deviceQueue) return deviceQueue.get();
    std::call_once(_ownQueueOnce, [this] {
        _ownQueue = SysDispatchQueue::create(std::string(kQueueLabelPrefix) + "CompressedTexturePartialMacroblockAccess",
                                             SysDispatchQueue::Kind::Serial);
    });
    return _ownQueue.get();
}

}  // namespace Tarn
