#include "texture_access/compressed_region.h"

#include "platform/plinth/plinth.h"

namespace Tarn {

bool compressedRegionStagesCacheMode(uint32_t cacheMode)
{
    const uint32_t m = cacheMode & 0xF00;
    return (m & 0xD00) != 0 && m != 0x300 && (m & 0xE00) != 0x400;
}

bool compressedRegionStaged(const Texture& texture)
{
    return texture.plinth && compressedRegionStagesCacheMode(PlinthGetCacheMode(texture.plinth));
}

SysDispatchQueue& compressedRegionQueue(const Texture& texture)
{
    // A context without a device makes its own serial queue on first use.
    static const TextureDeviceContext kNoDevice;
    return *(texture.device ? texture.device : &kNoDevice)->partialMacroblockAccessQueue();
}

} // namespace Tarn
