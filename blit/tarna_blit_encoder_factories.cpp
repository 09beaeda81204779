// The blit and resource-state encoders' makers of the classic command buffer.
#include "blit/tarna_resource_state_context.h"

// The Ref adopts what the initialiser returns, not what alloc returned.
Ref<KLNBlitCommandEncoder> TarnSorrelFamilyCommandBuffer::newBlitEncoder(const KLNBlitPassDescriptor* descriptor)
{
    return Ref<KLNBlitCommandEncoder>::adopt(TarnSorrelFamilyBlitContext::alloc()->initWithCommandBuffer_descriptor(this, descriptor));
}

// When openOn refuses, the resource-state initialiser returns null, so the caller gets a Ref
// holding null rather than an encoder that was never opened.
Ref<KLNResourceStateCommandEncoder> TarnSorrelFamilyCommandBuffer::newResourceStateEncoder(
    const KLNResourceStatePassDescriptor* descriptor)
{
    return Ref<KLNResourceStateCommandEncoder>::adopt(
        TarnSorrelFamilyResourceStateContext::alloc()->initWithCommandBuffer_descriptor(this, descriptor));
}
