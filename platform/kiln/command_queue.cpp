#include "platform/kiln/command_queue.h"

#include <atomic>

uint64_t KLNNextGlobalTraceObjectID()
{
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

Ref<KLNFence> KLNFence::create()
{
    // Fence identifiers are 16 bits; the framework hands them out in turn.
    static std::atomic<uint32_t> next{1};
    auto* f = new KLNFence;
    f->_fenceID = static_cast<uint16_t>(next.fetch_add(1, std::memory_order_relaxed));
    return Ref<KLNFence>::adopt(f);
}

KLNCommandEncoder::KLNCommandEncoder() : _globalTraceObjectID(KLNNextGlobalTraceObjectID()) {}

KLNCommandBuffer::KLNCommandBuffer() : _globalTraceObjectID(KLNNextGlobalTraceObjectID()) {}
