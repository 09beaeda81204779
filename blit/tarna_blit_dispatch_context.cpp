/*
 * Opens, fills and closes the kernel commands that hold a blit encoder's compute passes, and
 * attaches the encoder's fences to them. A pass begins with a zeroed command body and a
 * control-stream address, collects its dispatches' words, and gets its end word, counter filter
 * and sample indices only on closing. The open-record pointer ties the steps together: it is set
 * on opening, tested before a new pass is made and cleared on closing. An open command must be
 * closed before the next is begun, and commit comes last, since it flushes the fences still
 * waiting. A full kernel command stream is reported as false, whereas a data-buffer pool that
 * cannot grow ends the process.
 */
#include "blit/tarna_blit_dispatch_context.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "blit/blit_program_keys.h"
#include "compute/compute_control_words.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/trace.h"
#include "platform/system/log.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {

void blitTraceEventOn(const HAL300::ContextCommon& c, uint32_t code)
{
    GantryDeviceTraceEvent(0, 128, code, c.commandBufferTraceId, c.encoderTraceId, 0, 0);
}

// Marking must come before the pass closes: endComputePass tests the skip field and then leaves
// out the end word, the counter filter and the samples.
void blitMarkCommandSkipped(HAL300::ContextCommon& c, TarnStreamHardwareCommandRec* rec)
{
    if (!rec) return;
    rec->set(DockyardDriverCommandLayout::skip, 1);
    if ((rec->get(DockyardDriverCommandLayout::flags) & DockyardDriverCommandLayout::kFlagPendingMarker) && c.commandBufferCore)
        c.commandBufferCore->pendingMarker = 1;
}

namespace {

using R = DockyardComputeCommandLayout;
using Header = DockyardDriverCommandLayout;

// The per-pass slot of the render USC save-area pool: 4 bytes on a 16-byte boundary.
constexpr uint32_t kPassSlotPool = kDataBufferPoolRenderUSCSaveArea;

// Being noreturn, it lets callers use the pool's memory right after their check without a further
// failure path.
[[noreturn]] void stopForPool(const char* what)
{
    // A pool that cannot grow leaves the blit without room for its words: nothing sound can follow.
    char message[128];
    std::snprintf(message, sizeof message, "blit dispatch context: %s: a data-buffer pool cannot grow", what);
    SysCrashWithMessage(message);
}

// Reserving comes before taking, as the reservation is what may link the stream to a fresh buffer.
// With `extend` the room is added behind an earlier reservation instead of standing alone. False
// leaves the decision to the caller.
bool appendControlWord(HAL300::DataBufferAllocator& allocator, uint32_t word, bool extend)
{
    FlagsConfiguration<eTarnDataBufferReserveFlags> flags{extend ? uint32_t{kTarnDataBufferReserveExtend} : 0u};
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, allocator, 4, false, false,
                                                     kTarnCDMNoSequence, flags))
        return false;
    uint8_t* at = allocator.take(kDataBufferPoolComputeControlStream, 4, 1);
    if (!at) return false;
    std::memcpy(at, &word, 4);
    return true;
}

// Four flags shape the word and any others are dropped. An empty set, as commit passes, gives a
// barrier with all four off.
uint32_t barrierWord(FlagsConfiguration<eTarnFenceTokenCFIFlags> flags)
{
    return cdmBarrierWord(flags.has(kTarnFenceTokenFlush), flags.has(kTarnFenceTokenFlag11),
                          flags.has(kTarnFenceTokenVisibility), flags.has(kTarnFenceTokenFlag1));
}

}  // namespace

bool BlitUSCBarrier::barrier(HAL300::DataBufferAllocator& allocator, FlagsConfiguration<eTarnFenceTokenCFIFlags> flags)
{
    return appendControlWord(allocator, barrierWord(flags), false);
}

// The flags are ignored because a barrier word takes 4 bytes whatever they are.
bool BlitUSCBarrier::reserveBarrier(HAL300::DataBufferAllocator& allocator, FlagsConfiguration<eTarnFenceTokenCFIFlags>)
{
    return tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, allocator, 4, false, false,
                                                       kTarnCDMNoSequence, {kTarnDataBufferReserveExtend});
}

BlitDispatchContext::BlitDispatchContext(HAL300::ContextCommon* c, EncoderState encoder, bool stageFlag, bool reload)
    : context(c), encoderState(encoder), stageBits(stageFlag ? 0x100u : 2u), reloadStream(reload)
{
    const TarnGPUCoreConfig& config = c->device->_impl->_gpuCoreConfig;
    contextSwitch = contextSwitchSizes(config.field32(TarnGPUCoreConfig::Fields::coreCount),
                                       config.field32(TarnGPUCoreConfig::Fields::dieCount));
    // Main slots run from 0 to 9 for element sizes of 1 to 16 bytes. For k = 2 with fill, the slot
    // is 2 * 2 + 1 = 5 and the operation is a fill of 4-byte elements.
    for (uint32_t k = 0; k < kBufferElementSizes; ++k)
        for (const bool fill : {false, true})
            bufferPrograms[bufferMainSlot(k, fill)].operation = BlitComputeOperationWord::bufferBlit(1u << k, fill);
    // These take slots 10, 11 and 12. A copy with a long pattern is not listed: it has no slot of
    // its own and would map to slot 10, the plain byte-wise copy.
    for (const auto& [fill, longPattern] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}})
        bufferPrograms[bufferEdgeSlot(fill, longPattern)].operation = BlitComputeOperationWord::bufferEdge(fill, longPattern);
}

bool BlitDispatchContext::beginComputePass(TarnStreamHardwareCommandRec** out)
{
    HAL300::ContextCommon& c = *context;
    TarnStreamHardwareCommandRec* rec = c.newCommand(kDockyardComputeCommandSize, reloadStream);
    if (!rec) return false;
    // A skipped pass is still set up in full below, so blits can encode into it without a special
    // case.
    if (c.gantryCommandBuffer->skipRender()) {
        rec->set(Header::skip, 1);
        // The next command takes the first-command mark instead.
        if ((rec->get(Header::flags) & Header::kFlagPendingMarker) && c.commandBufferCore) c.commandBufferCore->pendingMarker = 1;
    }
    // The header starts without fence or timestamp blocks; fences are attached only when the
    // command closes.
    rec->set(Header::fenceBlockSize, 0);
    rec->set(Header::fenceBlockOffset, 0);
    rec->set(Header::timestampBlockSize, 0);
    rec->set(Header::timestampBlockOffset, 0);
    rec->set(Header::bodySize, kDockyardComputeHardwareCommandSize);
    rec->set(Header::kind, kDockyardKickCompute);
    for (const SysRecordField& f : {Header::backAfterStages, Header::backBeforeStages, Header::frontAfterStages,
                                    Header::frontBeforeStages, Header::barrierFlags})
        rec->set(f, 0);
    // The bits are added, not assigned, so flags already pending in the context survive.
    c.barriers.extraFlags |= stageBits;

    uint8_t* body = rec->body();
    // Clearing has to precede every body field written below, and fields nobody sets afterwards
    // stay 0.
    std::memset(body, 0, kDockyardComputeHardwareCommandSize);
    openComputeRecord = body;
    rec->set(R::blitPassMarker, 1);
    // A stream that is already bound is carried on, so consecutive passes can share one buffer;
    // only an unbound pool needs a reservation before its address can be read.
    if (!c.dataBufferAllocator.isBound(kDataBufferPoolComputeControlStream) &&
        !tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, c.dataBufferAllocator, 4, false,
                                                     false, kTarnCDMNoSequence, {}))
        stopForPool("control stream");
    // Read before any word of this pass is taken, so the address is where the pass's own words
    // start.
    rec->set(R::controlStreamAddress, c.dataBufferAllocator.getGPUAddress(kDataBufferPoolComputeControlStream));

    // The 19 bytes are the 4 of the slot plus at most 15 lost to alignment.
    if (!c.dataBufferAllocator.reserve(kPassSlotPool, 19, 1)) stopForPool("pass slot");
    auto& slot = c.dataBufferAllocator.state(kPassSlotPool);
    // The position is moved by hand to just behind the aligned slot. From 0x1001 it rounds up to
    // 0x1010 and ends at 0x1014, using all 19 bytes; from 0x1010 it uses only 4.
    slot.position = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(slot.position) + 15) & ~uintptr_t{15}) + 4;
    // The pass's dispatches take no ray payloads: the traversal depth of a plain compute pass.
    rec->set(R::scsTraversalDepth, 8);
    if (!HAL300::ContextSwitcherGen3::setupComputeCommand(contextSwitch, body, c.dataBufferAllocator))
        stopForPool("context-switch save area");
    if (out) *out = rec;

    // Each pass enters the sample storage anew, since it may belong to a kick whose resource list
    // does not hold it yet.
    if (encoderState.sampling && encoderState.sampling->storage) {
        GantryKilnResource* r = encoderState.sampling->storage;
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, r);
        GantryResourceListAddResource(c.resourceList, &r->_res, 0x115);
    }
    return true;
}

bool BlitDispatchContext::beginComputePassIfNeeded(TarnStreamHardwareCommandRec** out, bool)
{
    if (openComputeRecord) return true;
    // The open command, if any, is not a compute pass here, for instance a render or TA blit;
    // beginComputePass would not close it. Its fence updates wait for a later command.
    endPreviousBlitCommand(false);
    return beginComputePass(out);
}

void BlitDispatchContext::endComputePass(TarnStreamHardwareCommandRec* rec)
{
    HAL300::ContextCommon& c = *context;
    // Ranges matter only among blits of the same pass, so the next one starts with none recorded.
    tracker.clear();
    // Blits bind no programs of their own sizing yet: the device's compute sizing says what a pass needs.
    // Other encoding threads raise that sizing under the device's lock, so it is read under the lock too.
    Device& core = *c.device->_impl;
    if (const SpillInfoGen4* spill = core._computeSpillInfo.get()) {
        std::lock_guard<std::mutex> guard(core._computeSpillInfoLock);
        spill->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + kDockyardComputeUMADescriptorOffset),
                                      false);
    }
    // The sampling state is also left alone for a skipped command, so the start-of-encoder sample
    // passes on to the next pass that really runs.
    if (!rec->get(Header::skip)) {
        uint64_t endGPU = 0;
        // The end word uses the room the pass reserved for its words (4 bytes kept behind the limit).
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, c.dataBufferAllocator, 4,
                                                         false, false, kTarnCDMNoSequence, {}))
            stopForPool("control stream end");
        uint8_t* at = c.dataBufferAllocator.take(kDataBufferPoolComputeControlStream, 4, 1, &endGPU);
        if (!at) stopForPool("control stream end");
        std::memcpy(at, &kEndWord, 4);
        // The end word's GPU address comes from the take above, because the reservation may have
        // moved the stream to another buffer since the pass opened.
        rec->set(R::terminatorAddress, endGPU);
        // The context's counter filter: its word and byte, then the batch range the encoder set.
        rec->set(R::encoderTraceId, counterFilterWord);
        rec->set(R::contextByte0c4, counterFilterByte);
        rec->set(R::counterFilterFirstBatch, counterFilterFirstBatch);
        rec->set(R::counterFilterLastBatch, counterFilterLastBatch);
        ComputeCounterSamplingContextGen1* s = encoderState.sampling;
        // One real index is enough: if the none value has all bits set, the AND yields it only
        // when both indices are none. A start of none with an end of 5 gives 5, so the pass
        // samples at its end only.
        if (s && s->storage && (s->startOfEncoder & s->endOfEncoder) != kCounterSampleIndexNone) {
            rec->set(R::sampleBufferID, s->storage->_res.kernelId);
            rec->set(R::sampleStartIndex, s->startOfEncoder);
            rec->set(R::sampleEndIndex, s->endOfEncoder);
        } else {
            // Written explicitly because the zeroed body would otherwise name index 0, which is a
            // valid sample.
            rec->set(R::sampleBufferID, kCounterSampleIndexNone);
            rec->set(R::sampleStartIndex, kCounterSampleIndexNone);
            rec->set(R::sampleEndIndex, kCounterSampleIndexNone);
        }
        // Only the encoder's first command carries the start-of-encoder sample.
        if (s) s->startOfEncoder = kCounterSampleIndexNone;
        rec->set(R::computeWord068, 0);
        rec->set(R::computeByte24d, 0);
        // Closing does not reset the marker, so later passes carry it too until it is changed.
        rec->set(R::contextByte24e, sparseMappingMarker);
    }
    openComputeRecord = nullptr;
}

void BlitDispatchContext::endPreviousBlitCommand(bool attachUpdates)
{
    HAL300::ContextCommon& c = *context;
    TarnStreamHardwareCommandRec* rec = c.currentCommand();
    // The pass must be finished first: its end word and samples go into the record that endCommand
    // below gives up.
    if (openComputeRecord && rec) endComputePass(rec);
    openComputeRecord = nullptr;
    // Without a command the fence lists stay untouched, which is how commit can find fences that
    // still need one.
    if (!rec) return;
    // The lists are looked up at closing time because the encoder creates them on first use; a
    // null list counts as empty.
    FenceList* waits = encoderState.waits ? encoderState.waits->get() : nullptr;
    FenceList* updates = attachUpdates && encoderState.updates ? encoderState.updates->get() : nullptr;
    if ((waits && waits->count()) || (updates && updates->count())) {
        // The kind names the slots: waits in the first (render, compute) or second (fast render),
        // updates in the third (compute) or fourth (render, fast render).
        const uint32_t kind = static_cast<uint32_t>(rec->get(Header::kind));
        // Unused slots get null. A compute command with two waits and one update passes the waits
        // in the first slot, the update in the third and null in the others.
        FenceList* w1 = kind == kDockyardKickFastRender ? nullptr : waits;
        FenceList* w2 = kind == kDockyardKickFastRender ? waits : nullptr;
        FenceList* u1 = kind == kDockyardKickCompute ? updates : nullptr;
        FenceList* u2 = kind == kDockyardKickCompute ? nullptr : updates;
        if (kind < kDockyardKickRender || kind > kDockyardKickCompute) w1 = w2 = u1 = u2 = nullptr;
        if (FenceEncoder::encode(c.sidebandAllocator, false, rec, w1, u1, w2, u2)) usageBits[1] |= kUsageFencesAttached;
        // Emptying the lists keeps a fence from being attached twice; updates held back by
        // `attachUpdates` are null here and so keep their entries.
        if (waits) waits->clear();
        if (updates) updates->clear();
    }
    c.endCommand();
    if (c.resourceGroupUsage) c.resourceGroupUsage->reset();
}

void BlitDispatchContext::commit()
{
    // An open command takes all fences and empties both lists, so any count found below means
    // there was no command to carry them.
    endPreviousBlitCommand(true);
    FenceList* waits = encoderState.waits ? encoderState.waits->get() : nullptr;
    FenceList* updates = encoderState.updates ? encoderState.updates->get() : nullptr;
    if ((waits && waits->count()) || (updates && updates->count())) {
        // No command was open to carry them: a pass of one barrier does.
        if (!beginComputePass(nullptr)) return;
        if (!BlitUSCBarrier::barrier(context->dataBufferAllocator, {})) stopForPool("control stream");
        // This second close attaches the remaining fences to the barrier-only pass just written.
        endPreviousBlitCommand(true);
    }
}

}  // namespace Tarn
