/*
 * Hands out trace and fence identifiers, works out the size of a render pass, and supplies the
 * default bodies of the optional draw calls. Encoder and command-buffer constructors draw on one
 * process-wide counter. The pass size comes from the descriptor first and from the attachments'
 * texture levels for what it leaves at 0. The draw defaults all end in one helper that reports the
 * selector, so a derived encoder overrides just the forms it can encode.
 */
#include "platform/kiln/command_queue.h"

#include "platform/kiln/device.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/resource.h"

#include <atomic>

uint64_t KLNNextGlobalTraceObjectID()
{
    static std::atomic<uint64_t> next{1};
    // fetch_add returns the value before the addition, so the first caller gets 1. Relaxed order
    // is enough because callers need distinct numbers, not an ordering of other memory.
    return next.fetch_add(1, std::memory_order_relaxed);
}

Ref<KLNFence> KLNFence::create()
{
    // Fence identifiers are 16 bits; the framework hands them out in turn.
    static std::atomic<uint32_t> next{1};
    auto* f = new KLNFence;
    // The counter has 32 bits and the cast keeps the low 16: the 65535th fence gets 65535, the
    // next gets 0 and the one after gets 1 again, so an identifier can repeat within one process.
    f->_fenceID = static_cast<uint16_t>(next.fetch_add(1, std::memory_order_relaxed));
    return Ref<KLNFence>::adopt(f);
}

// Shares its counter with KLNCommandBuffer, so an encoder and a command buffer draw different
// numbers.
KLNCommandEncoder::KLNCommandEncoder() : _globalTraceObjectID(KLNNextGlobalTraceObjectID()) {}

KLNCommandBuffer::KLNCommandBuffer() : _globalTraceObjectID(KLNNextGlobalTraceObjectID()) {}

bool KLNRenderPassDescriptor::validate_width_height(const KLNDevice*, uint64_t* width, uint64_t* height) const
{
    *width = renderTargetWidth;
    *height = renderTargetHeight;
    // With both dimensions given, the attachments are not looked at, so a mismatch among them goes
    // unreported.
    if (renderTargetWidth && renderTargetHeight) return true;
    // Without its own size the pass takes the size its attachments' levels have in common.
    uint64_t w = 0, h = 0;
    for (unsigned i = 0; i < KLNRenderPassAttachmentDescriptorArray::kCount; ++i) {
        const KLNRenderPassAttachmentDescriptor* a = _private.attachments._descriptorAtIndex(i);
        // Slots without a texture have no say in the size, nor does a texture whose levelExtent
        // fails.
        if (!a || !a->_descriptorPrivate()->texture) continue;
        uint64_t aw = 0, ah = 0;
        if (!a->_descriptorPrivate()->texture->levelExtent(a->_descriptorPrivate()->level, &aw, &ah)) continue;
        // w stays 0 until an attachment has supplied an extent, so the first one sets the
        // reference and later ones must equal it. Extents of 1024x768 and then 512x768 fail, even
        // when the descriptor gave one dimension itself.
        if (w && (aw != w || ah != h)) {
            KLNReportFailure("-[KLNRenderPassDescriptor validate:width:height:]", __LINE__,
                             "attachment %u is %llux%llu, the other attachments are %llux%llu", i,
                             static_cast<unsigned long long>(aw), static_cast<unsigned long long>(ah),
                             static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
            *width = *height = 0;
            return false;
        }
        w = aw;
        h = ah;
    }
    // Only a dimension left at 0 is filled in: width 512 and height 0 with a 1024x768 attachment
    // give 512x768. Without a usable attachment the missing one stays 0 and the result is false.
    if (!*width) *width = w;
    if (!*height) *height = h;
    return *width && *height;
}

// ---- acceleration-structure encoders: encoder base ----
_KLNAccelerationStructureCommandEncoder::~_KLNAccelerationStructureCommandEncoder() = default;
// ---- end of acceleration-structure encoder base ----

// ---- draw forms beyond the plain draw: an encoder without the form reports the call and draws nothing.
namespace {
void reportMissingDrawForm(const char* method)
{
    // __LINE__ is this helper's own line whichever form was called, so the method string is what
    // tells the calls apart.
    KLNReportFailure(method, __LINE__, "%s", "This draw form is not a selector of this encoder");
}
}  // namespace

// Each default reports for itself and forwards to no other form, so overriding the longer variant
// with baseInstance does not make this one work.
void KLNRenderCommandEncoder::drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t, uint64_t, uint64_t, uint64_t)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder drawPrimitives:vertexStart:vertexCount:instanceCount:]");
}

void KLNRenderCommandEncoder::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t, uint64_t, uint64_t,
                                                                                               uint64_t, uint64_t)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder drawPrimitives:vertexStart:vertexCount:instanceCount:baseInstance:]");
}

void KLNRenderCommandEncoder::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(uint64_t, uint64_t,
                                                                                                      uint64_t, uint64_t,
                                                                                                      uint64_t)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferLength:]");
}

void KLNRenderCommandEncoder::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(
    uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    reportMissingDrawForm(
        "-[KLNRenderCommandEncoder drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferLength:instanceCount:]");
}

void KLNRenderCommandEncoder::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
    uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, int64_t, uint64_t)
{
    // The adjacent literals join into one selector string; a space belongs after the class name
    // and nowhere else.
    reportMissingDrawForm("-[KLNRenderCommandEncoder "
                          "drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferLength:instanceCount:baseVertex:"
                          "baseInstance:]");
}

void KLNRenderCommandEncoder::drawPrimitives_indirectBuffer(uint64_t, uint64_t)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder drawPrimitives:indirectBuffer:]");
}

void KLNRenderCommandEncoder::drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(uint64_t, uint64_t,
                                                                                                          uint64_t, uint64_t,
                                                                                                          uint64_t)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder drawIndexedPrimitives:indexType:indexBuffer:indexBufferLength:indirectBuffer:]");
}

void KLNRenderCommandEncoder::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize&,
                                                                                                        const KLNSize&,
                                                                                                        const KLNSize&)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder drawMeshThreadgroups:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]");
}

void KLNRenderCommandEncoder::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize&,
                                                                                                   const KLNSize&,
                                                                                                   const KLNSize&)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder drawMeshThreads:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]");
}

void KLNRenderCommandEncoder::drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    uint64_t, const KLNSize&, const KLNSize&)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder "
                          "drawMeshThreadgroupsWithIndirectBuffer:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]");
}

// The three tile dispatch forms are independent too: an encoder that overrides just one still
// reports calls to the others.
void KLNRenderCommandEncoder::dispatchThreadsPerTile(const KLNSize&)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder dispatchThreadsPerTile:]");
}

void KLNRenderCommandEncoder::dispatchThreadsPerTile_inRegion(const KLNSize&, const KLNRegion&)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder dispatchThreadsPerTile:inRegion:]");
}

void KLNRenderCommandEncoder::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize&, const KLNRegion&,
                                                                                        uint32_t)
{
    reportMissingDrawForm("-[KLNRenderCommandEncoder dispatchThreadsPerTile:inRegion:withRenderTargetArrayIndex:]");
}
// ---- end of draw forms
