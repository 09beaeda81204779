/*
 * Keeps an encoder's work in driver command records, called kicks, and decides when two encoders
 * may share one. An encoder opens a kick, gathers fences, timestamps and resource usage while it
 * runs, and closes the kick to write them into the record; restart, and suspend followed by
 * resume, are built from that same pair. The kind stored at opening is the one a later restart or
 * resume uses, and kickHasWork decides at closing whether the record is skipped. The last function
 * guards the making of newer-generation encoders.
 */
#include "submission/tarna_encoder_base.h"

#include <cstring>
#include <mutex>

#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_spill_info_gen4.h"

namespace {

constexpr const char kTarnSourceName[] = "tarna_encoder_base";

uint32_t kickSize(uint32_t kind)
{
    switch (kind) {
    case kDockyardKickRender: return kDockyardRenderCommandSize;
    case kDockyardKickFastRender: return kDockyardFastRenderCommandSize;
    case kDockyardKickMachineLearning: return kDockyardMachineLearningCommandSize;
    // Unknown kinds are sized as compute, which matches the default branch in openKick that sets
    // them up as compute.
    default: return kDockyardComputeCommandSize;
    }
}

}  // namespace

namespace Tarn {

bool samplingAllowsCoalescing(const ComputeCounterSamplingContextGen1& deferred,
                              const ComputeCounterSamplingContextGen1& next)
{
    // A sample at the seam would have no place in a joined encoder, so either one blocks the join.
    // Deferred {start 0, end none} with next {start none, end 1} passes; a deferred end index of 3
    // does not. A missing storage matches any buffer, but two different buffers do not match.
    return next.startOfEncoder == kNoSampleIndex && deferred.endOfEncoder == kNoSampleIndex &&
           (!deferred.storage || !next.storage || deferred.storage == next.storage);
}

void takeOverSampling(ComputeCounterSamplingContextGen1& deferred, const ComputeCounterSamplingContextGen1& next)
{
    if (next.storage) deferred.storage = next.storage;
    // The deferred start index is left alone: start 0 joined with a next end of 1 leaves one
    // encoder sampled at 0 and 1.
    if (next.endOfEncoder != kNoSampleIndex) deferred.endOfEncoder = next.endOfEncoder;
}

// ---- the encoder core ----------------------------------------------------------------------------------

template <class Context>
void BasicEncoderCore<Context>::openKick(uint32_t kind)
{
    const uint32_t size = kickSize(kind);
    TarnStreamHardwareCommandRec* rec = context.newCommand(size, true);
    if (!rec) return;
    kickKind = kind;
    uint8_t* body = rec->body();
    // Just the bytes after the header are cleared, so whatever newCommand left in the header, such
    // as the flags closeKick tests, is kept.
    std::memset(body, 0, size - DockyardDriverCommandLayout::kHeaderSize);
    rec->set(DockyardDriverCommandLayout::fenceBlockSize, 0);
    rec->set(DockyardDriverCommandLayout::fenceBlockOffset, 0);
    rec->set(DockyardDriverCommandLayout::bodySize, size - DockyardDriverCommandLayout::kHeaderSize);
    rec->set(DockyardDriverCommandLayout::kind, kind);
    bool saved;
    switch (kind) {
    case kDockyardKickRender:
        saved = HAL300::ContextSwitcherGen3::setupRenderCommand(context.contextSwitch, body, context.dataBufferAllocator);
        break;
    case kDockyardKickFastRender:
        saved = HAL300::ContextSwitcherGen3::setupFastRenderCommand(context.contextSwitch, body, context.dataBufferAllocator);
        break;
    // Machine-learning kicks come here too: they have their own record size but share the compute
    // save-area setup.
    default:
        saved = HAL300::ContextSwitcherGen3::setupComputeCommand(context.contextSwitch, body, context.dataBufferAllocator);
        break;
    }
    if (!saved) {
        // A kick the GPU could not preempt safely is not run.
        TARN_REPORT("openKick", "Unable to reserve the context-switch save area of a kick\n");
        // The record stays open and closeKick does not clear this field, so the encoder carries on
        // as usual while its work in this kick is dropped.
        rec->set(DockyardDriverCommandLayout::skip, 1);
    }
}

template <class Context>
void BasicEncoderCore<Context>::updateFence(uint16_t id)
{
    // Set here and not cleared by closeKick, so it still answers for the whole encoder after the
    // kick that held the fence has closed.
    updatesFence = true;
    fenceListOnFirstUse(updatedFences, context.device->_impl->_fenceGroupPool.get()).insertFence(id);
}

template <class Context>
void BasicEncoderCore<Context>::waitForFence(uint16_t id)
{
    fenceListOnFirstUse(waitedFences, context.device->_impl->_fenceGroupPool.get()).insertFence(id);
}

template <class Context>
void BasicEncoderCore<Context>::closeKick()
{
    TarnStreamHardwareCommandRec* rec = context.currentCommand();
    if (!rec) return;
    FenceEncoder::encode(context.sidebandAllocator, true, rec, waitedFences.get(), updatedFences.get(), nullptr, nullptr);
    if (timestampsPending) {
        context.encodeTimestampLists(rec, &timestamps, nullptr, nullptr, nullptr);
        timestamps.clear();
        // List and flag are cleared together so that the next kick of a restarted or suspended
        // encoder does not write the same timestamps again.
        timestampsPending = false;
    }
    if (kickKind == kDockyardKickCompute) {
        // A stand-in binds no programs: the device's compute sizing says what every kick needs. Other
        // encoding threads raise that sizing under the device's lock, so it is read under the lock too.
        Device& core = *context.device->_impl;
        if (const SpillInfoGen4* spill = core._computeSpillInfo.get()) {
            std::lock_guard<std::mutex> guard(core._computeSpillInfoLock);
            spill->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + kDockyardComputeUMADescriptorOffset),
                                          false);
        }
    }
    if (!kickHasWork) {
        rec->set(DockyardDriverCommandLayout::skip, 1);
        // The next kick takes the pending marker instead.
        if ((rec->get(DockyardDriverCommandLayout::flags) & DockyardDriverCommandLayout::kFlagPendingMarker) &&
            context.commandBufferCore)
            context.commandBufferCore->pendingMarker = 1;
    }
    context.endCommand();
    // Bindings are tracked per kick, so the record of them starts afresh once this one has ended.
    if (context.resourceGroupUsage) context.resourceGroupUsage->reset();
}

template <class Context>
bool BasicEncoderCore<Context>::restartKick()
{
    if (!kickOpen()) return false;
    closeKick();
    // Cleared only after closeKick, which reads it to decide on skipping. Clearing it earlier
    // would mark a kick with real work as skipped.
    kickHasWork = false;
    openKick(kickKind);
    return true;
}

template <class Context>
bool BasicEncoderCore<Context>::suspendKick()
{
    if (!kickOpen()) return false;
    closeKick();
    // kickKind is left as it is, because resumeKick opens the next kick from it.
    suspended = true;
    return true;
}

template <class Context>
bool BasicEncoderCore<Context>::resumeKick()
{
    if (!suspended) return false;
    suspended = false;
    kickHasWork = false;
    openKick(kickKind);
    return true;
}

template <class Context>
void BasicEncoderCore<Context>::useResource(KLNResource* resource, uint32_t usage)
{
    // The cast also yields null for a null resource, so both that and a foreign resource type are
    // ignored.
    auto* r = dynamic_cast<GantryKilnResource*>(resource);
    if (!r) return;
    context.useResourceCommon(r, usage, usage);
}

// The member definitions are visible only here, and the header declares both instantiations
// extern, so other sources link against these two.
template struct BasicEncoderCore<HAL300::ContextCommon>;
template struct BasicEncoderCore<HAL300::ContextCommonKlnnext>;

}  // namespace Tarn

namespace Tarn {

// An encoder needs a begun command buffer with its core record and an allocator; while another encoder
// is encoding, none is made (its kick is still open in the stream).
bool canEncodeKlnnext(TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
               bool internal, const char* method)
{
    if (!cb || !cb->_impl || !allocator || !allocator->_impl || !cb->isBegun() || cb->isEnded() || !cb->commandBufferStorage())
        return false;
    // The earlier test fails silently, while this case is reported under the caller's method name.
    // An internal encoder may be made beside a current one.
    if (!internal && cb->_currentCommandEncoder) {
        KLNReportFailure(method, __LINE__, "A command encoder is already encoding to this command buffer");
        return false;
    }
    // A render pass kept open for the merge, and the internal encoder's pending work, are ended before the
    // new encoder writes into the stream.
    cb->endMergeableRenderPass();
    if (!internal) cb->commitEncoder();
    return true;
}

}  // namespace Tarn
