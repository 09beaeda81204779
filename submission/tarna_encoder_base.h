// The encoder base every encoder of either generation stands on: the core an encoder keeps while it
// encodes (its context and its kick), what the classic command buffer sees of the encoders it defers
// and coalesces, the current-encoder and deferred-end bookkeeping the classic encoders share with their
// command buffer, and the counter-sampling rule of coalescing. The encoders themselves live in render/,
// compute/ and blit/, above this folder; submission/ makes them through the factories of
// tarna_encoder_factories.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/tarna_kln_counters.h"
#include "platform/gantry/blit_command_encoder.h"
#include "platform/gantry/compute_command_encoder.h"
#include "platform/gantry/render_command_encoder.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarn_compute_coalescing_tracker.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_fence_list.h"

namespace Tarn::HAL300 {

// The newer generation's context base: its command buffer is the newer one.
struct ClassesKlnnext {
    using CommandBuffer = TarnSorrelFamilyCommandBuffer_klnnext;
    using Device = TarnSorrelFamilyDevice;
};
using ContextCommonKlnnext = Tarn::ContextCommon<ClassesKlnnext, DataBufferAllocator>;

}  // namespace Tarn::HAL300

namespace Tarn {

inline constexpr uint32_t kNoSampleIndex = kCounterSampleIndexNone;

// Whether a new encoder's sampling lets it continue a deferred one (and, when it does, the deferred
// one takes the new sample buffer and end index).
bool samplingAllowsCoalescing(const ComputeCounterSamplingContextGen1& deferred,
                              const ComputeCounterSamplingContextGen1& next);
void takeOverSampling(ComputeCounterSamplingContextGen1& deferred, const ComputeCounterSamplingContextGen1& next);

// Resource usage of the API to allocation-list usage flags (read 1, write 2).
inline uint32_t usageFlags(uint64_t usage)
{
    return static_cast<uint32_t>(usage & (KLNResourceUsageRead | KLNResourceUsageWrite));
}

// The core an encoder keeps while it encodes: its context (of either generation) and the kick it has
// open. An encoder writes one kick after another: the first is opened when the encoder begins and the
// last is closed when it really ends; in between its work may be split into a new kick (restart), or
// its kick closed so that other records can be written between and opened again later (suspend, then
// resume). Every kick is one driver command record of the encoder's kind; what a closing kick carries
// (fences, timestamps) is written into it and does not pass on to the next.
template <class Context>
struct BasicEncoderCore {
    template <class CommandBufferT>
    BasicEncoderCore(CommandBufferT* commandBuffer, const DataBufferPoolConfig* configuration, KLNCommandEncoder* encoder)
        : context(commandBuffer, configuration, encoder, nullptr)
    {
    }
    // Opens the kick: a record of the kind's size with its body zeroed and its save areas.
    void openKick(uint32_t kind);
    // Closes it: the fence block, the pending timestamps and (compute) the spill descriptor are written;
    // a kick without work is marked skipped (and gives the pending marker back).
    void closeKick();
    bool kickOpen() { return context.currentCommand() != nullptr; }
    // Splits the encoder's work: closes the open kick and opens the next one of the same kind, which
    // starts without work. False, with nothing changed, when no kick is open.
    bool restartKick();
    // Closes the open kick, keeping the encoder's state and kind for `resumeKick`. False when no kick is
    // open.
    bool suspendKick();
    // Opens the next kick of the suspended kind. False when the kick is not suspended.
    bool resumeKick();
    bool kickSuspended() const { return suspended; }
    void useResource(KLNResource* resource, uint32_t usage);
    // The fences the kick updates and waits for, made on first use.
    void updateFence(uint16_t id);
    void waitForFence(uint16_t id);
    uint32_t updatedFenceCount() const { return updatedFences ? updatedFences->count() : 0; }
    // Whether the encoder updated a fence in any of its kicks (the list only holds the open kick's).
    bool updatesFence = false;

    Context context;
    std::unique_ptr<FenceList> updatedFences;
    std::unique_ptr<FenceList> waitedFences;
    ComputeCounterSamplingContextGen1 sampling;
    bool kickHasWork = false;
    // Timestamps the kick writes at its end (the first timestamp list).
    std::vector<TarnTimestampEntry> timestamps;
    bool timestampsPending = false;
    uint32_t kickKind = 0;
    bool suspended = false;
};
using EncoderCore = BasicEncoderCore<HAL300::ContextCommon>;
extern template struct BasicEncoderCore<HAL300::ContextCommon>;

using EncoderCore = BasicEncoderCore<HAL300::ContextCommon>;
extern template struct BasicEncoderCore<HAL300::ContextCommon>;
extern template class ContextCommon<HAL300::ClassesKlnnext, HAL300::DataBufferAllocator>;
extern template struct BasicEncoderCore<HAL300::ContextCommonKlnnext>;

}  // namespace Tarn

namespace Tarn {
// A newer-generation encoder needs a begun command buffer with its core record and an allocator; while
// another encoder is encoding, none is made (reported under `method`; an internal encoder is exempt).
bool canEncodeKlnnext(TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer,
                      TarnSorrelFamilyCommandAllocator_klnnext* allocator, bool internal, const char* method);
}  // namespace Tarn

namespace Tarn::HAL300 {
using EncoderCoreKlnnext = Tarn::BasicEncoderCore<ContextCommonKlnnext>;
}  // namespace Tarn::HAL300

// What a classic command buffer sees of the encoders whose end it defers (the blit, compute and render
// encoders implement it): it ends a deferred encoder, asks whether the next encoder of the same kind
// may continue it (coalescing) and re-opens it when it may. Each is retained by the command buffer's
// slot while deferred.
class TarnSorrelFamilyBlitEncoderBase : public GantryKilnBlitCommandEncoder {
public:
    // The counter sampling of the encoder's core; null once its core is gone (its end ran).
    virtual Tarn::ComputeCounterSamplingContextGen1* coalescingSampling() = 0;
    // The fences the encoder's open kick updates.
    virtual uint32_t updatedFenceCount() const = 0;
    // Current again, out of the command buffer's slot.
    virtual TarnSorrelFamilyBlitEncoderBase* reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer) = 0;
    virtual void deferredEndEncoding() = 0;

protected:
    ~TarnSorrelFamilyBlitEncoderBase() override = default;
};

class TarnSorrelFamilyComputeEncoderBase : public GantryKilnComputeCommandEncoder {
public:
    // Coalescing joins encoders of the same class only.
    virtual TarnComputeEncoderClass encoderClass() const = 0;
    virtual Tarn::ComputeCounterSamplingContextGen1* coalescingSampling() = 0;
    // Whether the encoder updated a fence; the substream count it was made with.
    virtual bool updatesFence() const = 0;
    virtual uint32_t substreamCount() const = 0;
    // The seam barrier between two coalesced encoders, and the end of the pending coalescing state.
    virtual void insertBarrierForCoalescingImpl() = 0;
    virtual void clearPendingCoalescing() = 0;
    // The resources concurrent dispatches touch, for the coalescing seams.
    virtual Tarn::ComputeCoalescingResourceTracker& getComputeCoalescingResourceTrackerImpl() = 0;
    // The encoder continues with the next encoder's dispatch type; its current dispatch type and
    // per-pass value become the previous ones.
    virtual void takeDispatchTypeForCoalescing(int32_t dispatchType) = 0;
    virtual TarnSorrelFamilyComputeEncoderBase* reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer) = 0;
    // The sampled form (only an encoder of the sampled class is re-opened with it).
    virtual TarnSorrelFamilyComputeEncoderBase* reInitWithCommandBuffer_programInfoBuffer_capacity(
        TarnSorrelFamilyCommandBuffer* commandBuffer, void* programInfoBuffer, uint64_t capacity) = 0;
    virtual void deferredEndEncoding() = 0;

protected:
    ~TarnSorrelFamilyComputeEncoderBase() override = default;
};

class TarnSorrelFamilyRenderEncoderBase : public GantryKilnRenderCommandEncoder {
public:
    // Closes the pass; `next` is the following pass's descriptor when one is requested right after.
    virtual void deferredEndEncoding(const KLNRenderPassDescriptor* next) = 0;

protected:
    ~TarnSorrelFamilyRenderEncoderBase() override = default;
};

// What the classic encoders share: the command buffer they encode into, the current-encoder
// bookkeeping and their core, whose type each engine brings (it is made over the command buffer, the
// engine's pool table and the encoder, and takes fences, counter sampling and the closing of its kick).
template <class Protocol, class Core, class Holder = std::unique_ptr<Core>>
class TarnSorrelFamilyEncoder : public Protocol {
public:
    void updateFence(KLNFence* fence) override
    {
        if (_impl && fence) _impl->updateFence(fence->fenceID());
    }
    void waitForFence(KLNFence* fence) override
    {
        if (_impl && fence) _impl->waitForFence(fence->fenceID());
    }
    TarnSorrelFamilyCommandBuffer* owningCommandBuffer() const { return _owner; }

    // Only an encoder that holds its command buffer can be encoding.
    bool isEncoding() const { return _commandBuffer && _commandBuffer->_currentCommandEncoder == this; }

    // The core; its holder says how its block is given back (a plain allocation, or a device free list).
    Holder _impl;

protected:
    // Where the encoder's start and end samples go; false when no index is valid for the buffer or the
    // encoder has ended.
    bool setSampleLocation(KLNCounterSampleBuffer* buffer, uint64_t start, uint64_t end)
    {
        return _impl && Tarn::setCounterSampleLocation(_impl->sampling, buffer, start, end);
    }
    ~TarnSorrelFamilyEncoder() override
    {
        if (isEncoding()) _commandBuffer->_currentCommandEncoder = nullptr;
    }
    // Makes this the command buffer's current encoder (the command buffer is retained meanwhile).
    void becomeCurrent(TarnSorrelFamilyCommandBuffer* commandBuffer)
    {
        _owner = commandBuffer;
        _commandBuffer = Ref<TarnSorrelFamilyCommandBuffer>(commandBuffer);
        commandBuffer->_currentCommandEncoder = this;
    }
    // endEncoding: no longer current; the encoder description takes the label.
    void resignCurrent()
    {
        if (isEncoding()) _commandBuffer->_currentCommandEncoder = nullptr;
        if (_info) _info->setLabel(this->label());
    }
    // A deferred encoder is owned by its command buffer and keeps only a plain pointer back.
    void dropCommandBufferReference() { _commandBuffer = nullptr; }
    void finish()
    {
        if (_impl) _impl->closeKick();
        _impl.reset();
        _commandBuffer = nullptr;
    }
    // Opens the encoder on a command buffer: its core over the kind's pool table, the current-encoder
    // bookkeeping, its description and (kind non-zero) its kick. False, with the object released, when
    // the command buffer has no core record.
    bool openOn(TarnSorrelFamilyCommandBuffer* commandBuffer, const Tarn::DataBufferPoolConfig* configuration,
                const KLNPassSampleBufferAttachment* sampling, uint32_t kickKind)
    {
        if (!commandBuffer || !commandBuffer->_impl) {
            this->release();
            return false;
        }
        _impl = std::make_unique<Core>(commandBuffer, configuration, this);
        _impl->sampling = Tarn::ComputeCounterSamplingContextGen1(sampling);
        becomeCurrent(commandBuffer);
        _info = commandBuffer->addEncoderInfo(this);
        if (kickKind) _impl->openKick(kickKind);
        return true;
    }
    // endEncoding of an encoder whose end may be deferred: it hands itself to the command buffer's slot
    // (`defer`), or ends at once (`endNow`) when the command buffer ends encoders at once or `atOnce`.
    template <class Self, class Slot, class EndNow>
    void endOrDefer(Self* self, void (TarnSorrelFamilyCommandBuffer::*defer)(Slot*), bool atOnce, EndNow endNow)
    {
        if (!isEncoding()) return;
        resignCurrent();
        if (atOnce || _owner->disableDeferredEndEncoding()) {
            endNow();
            return;
        }
        (_owner->*defer)(self);
        dropCommandBufferReference();
    }
    // Re-opens a deferred encoder (coalescing): current again, out of the command buffer's slot.
    template <class Self, class Slot>
    Self* reopen(Self* self, TarnSorrelFamilyCommandBuffer* commandBuffer,
                 void (TarnSorrelFamilyCommandBuffer::*slot)(Slot*))
    {
        becomeCurrent(commandBuffer);
        (commandBuffer->*slot)(nullptr);
        return self;
    }

    Ref<TarnSorrelFamilyCommandBuffer> _commandBuffer;
    TarnSorrelFamilyCommandBuffer* _owner = nullptr;
    Ref<KLNCommandBufferEncoderInfo> _info;
};
