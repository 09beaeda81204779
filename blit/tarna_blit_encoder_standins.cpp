/*
 * Opens a resource-state encoder on a command buffer and closes it again, encoding nothing itself
 * in between.
 */
#include "blit/tarna_blit_encoder_standins.h"

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"

// ---- resource state ------------------------------------------------------------------------------------

TarnSorrelFamilyResourceStateContext* TarnSorrelFamilyResourceStateContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNResourceStatePassDescriptor* descriptor)
{
    // The configuration is reached through the buffer's device, so a null buffer or one without
    // _impl passes null.
    return openOn(cb, cb && cb->_impl ? Tarn::BlitUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig) : nullptr,
                  descriptor ? descriptor->sampleBufferAttachments : nullptr, 0)
               ? this
               : nullptr;
}

void TarnSorrelFamilyResourceStateContext::endEncoding()
{
    // Ending an encoder that is not encoding does nothing.
    if (!isEncoding()) return;
    resignCurrent();
    finish();
}
