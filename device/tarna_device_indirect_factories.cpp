// Factories of the family device for indirect command buffers, their render-command encoders and the
// newer generation's argument tables.
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "indirect/tarna_argument_table.h"
#include "indirect/tarna_indirect_command_buffer.h"

Ref<TarnSorrelFamilyIndirectCommandBuffer> TarnSorrelFamilyDevice::newIndirectCommandBufferWithDescriptor_maxCommandCount_options(
    const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t maxCommandCount, uint64_t options)
{
    if (!_impl) return nullptr;
    setupDeferred();
    return Ref<TarnSorrelFamilyIndirectCommandBuffer>::adopt(
        TarnSorrelFamilyIndirectCommandBuffer::alloc()->initWithDevice_descriptor_count_options_isSuballocDisabled(
            this, descriptor, maxCommandCount, options, _impl->_disableDriverSuballocation));
}

Ref<TarnSorrelFamilyIndirectCommandBuffer> TarnSorrelFamilyDevice::newIndirectCommandBufferWithDescriptor_maxCount_options(
    const KLNIndirectCommandBufferDescriptor&, uint64_t, uint64_t)
{
    return nullptr;
}

Ref<TarnSorrelFamilyIndirectRenderCommandEncoder> TarnSorrelFamilyDevice::newIndirectRenderCommandEncoderWithBuffer(
    KLNObject* buffer)
{
    if (!_impl) return nullptr;
    setupDeferred();
    return Ref<TarnSorrelFamilyIndirectRenderCommandEncoder>::adopt(
        TarnSorrelFamilyIndirectRenderCommandEncoder::alloc()->initWithBuffer(buffer));
}

Ref<KLNObject> TarnSorrelFamilyDevice::newIndirectComputeCommandEncoderWithBuffer(KLNObject*)
{
    return nullptr;
}

Ref<TarnSorrelFamilyArgumentTable_klnnext> TarnSorrelFamilyDevice::newArgumentTableWithDescriptor_error(
    const KLN4ArgumentTableDescriptor& descriptor, Ref<KLNError>*)
{
    return Ref<TarnSorrelFamilyArgumentTable_klnnext>::adopt(
        TarnSorrelFamilyArgumentTable_klnnext::alloc()->initWithDescriptor_device(descriptor, this));
}
