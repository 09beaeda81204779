// Factories of the family device for texture layouts, shared-texture surface properties, argument
// encoders and rasterization-rate maps.
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/plinth/plinth.h"
#include "programs/indirect_argument_encoder.h"
#include "render/rasterization_rate_map.h"
#include "texture/texture_device_binding.h"
#include "texture/texture_layout.h"

Ref<Tarn::TarnTextureLayout> TarnSorrelFamilyDevice::newTextureLayoutWithDescriptor_isHeapOrBufferBacked(
    const KLNTextureDescriptor& descriptor, bool isHeapOrBufferBacked)
{
    if (!_impl) return nullptr;
    return Ref<Tarn::TarnTextureLayout>::adopt((new Tarn::TarnTextureLayout)->initWithDevice_descriptor_isHeapOrBufferBacked(
        _impl->textureBinding().context(), Tarn::tarnTextureDescriptorRecord(descriptor.descriptorPrivate()),
        isHeapOrBufferBacked));
}

Ref<KLNMutableDictionary> TarnSorrelFamilyDevice::copyPlinthSharedTextureProperties(const KLNTextureDescriptor& descriptor)
{
    // A surface without its layout's size could not hold the texture: no properties then.
    Ref<Tarn::TarnTextureLayout> layout = newTextureLayoutWithDescriptor_isHeapOrBufferBacked(descriptor, false);
    if (!layout) return nullptr;
    auto properties = Ref<KLNMutableDictionary>::adopt(new KLNMutableDictionary);
    properties->setObject_forKey(KLNNumber::numberWithUnsignedLongLong(layout->size()), kPlinthAllocSize);
    properties->setObject_forKey(KLNNumber::numberWithUnsignedLongLong(descriptor.compressionMode), "kTarnCompressionMode");
    return properties;
}

Ref<TarnSorrelFamilyIndirectArgumentEncoder> TarnSorrelFamilyDevice::newArgumentEncoderWithLayout(
    TarnSorrelFamilyIndirectArgumentBufferLayout* layout)
{
    return Ref<TarnSorrelFamilyIndirectArgumentEncoder>::adopt(
        TarnSorrelFamilyIndirectArgumentEncoder::alloc()->initWithLayout_device(layout, this));
}

Ref<TarnSorrelFamilyRasterizationRateMap> TarnSorrelFamilyDevice::newRasterizationRateMapWithDescriptor(
    const KLNRasterizationRateMapDescriptor* descriptor)
{
    return Ref<TarnSorrelFamilyRasterizationRateMap>::adopt(
        TarnSorrelFamilyRasterizationRateMap::alloc()->initWithDevice_descriptor(this, descriptor));
}
