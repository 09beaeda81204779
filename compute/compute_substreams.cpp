// Virtual substreams: work items recorded into the staging pool 33 with their dependencies, then
// scheduled in sweeps into pool 34 onto the two hardware substreams (or one stream with barriers), the
// pass's stream linking to the schedule and the schedule back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "compute/compute_context.h"

namespace Tarn {

namespace {

constexpr uint32_t kSchedulePool = kDataBufferPoolResizable;  // 34

// Callers go on after a failed reservation without a check of their own, so this must not return.
[[noreturn]] void stopForSchedule()
{
    std::fprintf(stderr, "compute context: the virtual substream schedule cannot grow\n");
    std::abort();
}

}  // namespace

// Opens a batch: reserves space in both pools, quiets the streams with barriers, links the pass
// stream to the schedule and adds the first virtual substream. Nothing is written to the schedule
// until endVirtualSubstream, which needs every wait and command of the batch to choose the order.
template <class S>
typename ComputeContext<S>::VirtualSubstream& ComputeContext<S>::beginVirtualSubstream()
{
    auto reserve = [&] {
        return tarnaReserveCDMTokenSpace<HAL300::Encoders>(kPassPool, dataBufferAllocator, 36, false, substreamCount != 0,
                                                           kTarnCDMNoSequence, {}) &&
               tarnaReserveCDMTokenSpace<HAL300::Encoders>(kSchedulePool, dataBufferAllocator, 44, false, false,
                                                           kTarnCDMNoSequence, {});
    };
    if (!reserve()) stopForSchedule();
    if (resourceListFull()) {
        restartComputePass(kPassPool);
        // The first reservation was made before the restart, so both pools are reserved again for
        // the words that follow.
        if (!reserve()) stopForSchedule();
    }
    // Kept for endVirtualSubstream, because the code below and the sweeps change currentSubstream.
    savedSubstream = currentSubstream;
    reservedSweeps = 1;
    const uint32_t barrier = cdmBarrierWord(barrierFlushFlag != 0);
    // Both hardware substreams get the barrier, then the signal counters are reset with substream
    // -1 selected. The schedule can then number its signals from 0 on both.
    if (substreamCount) {
        currentSubstream = 0;
        substreamSignalCount[0] = 0;
        appendWords(kPassPool, {cdmSubstreamSelectWord(0), barrier});
        currentSubstream = 1;
        substreamSignalCount[1] = 0;
        appendWords(kPassPool, {cdmSubstreamSelectWord(1), barrier});
        appendWords(kPassPool, {cdmSubstreamSelectWord(-1)});
        currentSubstream = -1;
        appendWords(kPassPool, {cdmCounterResetWord()});
        barrierFlushFlag = 0;
        ++progressEpoch;
    } else if (dispatchType == KLNDispatchTypeConcurrent) {
        // On a single stream only a concurrent pass gets a barrier here; for other dispatch types
        // barrierFlushFlag stays as it was.
        appendWords(kPassPool, {barrier});
        barrierFlushFlag = 0;
    }
    if (!ensurePool(kSchedulePool)) stopForSchedule();
    // The link takes the schedule pool's current address, so it must be made before the first
    // schedule word is appended.
    appendLink(kPassPool, dataBufferAllocator.getGPUAddress(kSchedulePool));
    inVirtualSubstream = true;
    virtualSubstreams.emplace_back();
    return virtualSubstreams.back();
}

template <class S>
uint32_t ComputeContext<S>::nextVirtualSubstream()
{
    // A restart ends the batch and begins a new one (whose first virtual substream is current).
    if (resourceListFull()) restartComputePass(kPassPool);
    else virtualSubstreams.emplace_back();
    // Indices run on across batches: with firstVirtualSubstream 5 and three entries in the batch,
    // the result is 7.
    return firstVirtualSubstream + static_cast<uint32_t>(virtualSubstreams.size()) - 1;
}

// Makes the newest virtual substream of the batch wait for an earlier one. An index from before
// the batch, past its end or given outside a batch is ignored.
template <class S>
void ComputeContext<S>::waitForVirtualSubstream(uint32_t index)
{
    if (!inVirtualSubstream || index < firstVirtualSubstream) return;
    const uint32_t local = index - firstVirtualSubstream;
    if (local >= virtualSubstreams.size()) return;
    const VirtualSubstream& w = virtualSubstreams[local];
    VirtualSubstream& v = virtualSubstreams.back();
    // Several waits combine by maximum, not by sum, since the substreams waited for advance
    // through the same sweeps. With w.waitDepth 1, w.barrierCount 2 and v.waitDepth 0, the depth
    // becomes 3.
    const uint32_t depth = std::max(w.waitDepth + w.barrierCount, v.waitDepth);
    // The pass stream already links to the start of the schedule, so later reservations ask to
    // extend that space.
    const FlagsConfiguration<eTarnDataBufferReserveFlags> contiguous{kTarnDataBufferReserveExtend};
    if (reservedSweeps < depth + 1) {
        // 24 bytes match the most that the end of a sweep appends: a select and a barrier for each
        // substream, then a select and a counter reset.
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kSchedulePool, dataBufferAllocator, 24, false, false, kTarnCDMNoSequence,
                                                         contiguous))
            stopForSchedule();
        ++reservedSweeps;
    }
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kSchedulePool, dataBufferAllocator, 4, false, false, kTarnCDMNoSequence,
                                                     contiguous))
        stopForSchedule();
    if (resourceListFull()) {
        // The wait is dropped: after the restart W belongs to an earlier, completed batch.
        restartComputePass(kPassPool);
        // v, w and local describe the batch the restart ended, so none of them may be used past
        // this point.
        return;
    }
    v.waitDepth = depth;
    v.waits.push_back(local);
}

// Writes the batch as sweeps, each closed by barriers. In a sweep every unblocked virtual
// substream emits commands up to its next barrier. If A has a1 (barrier after) and a2, and B waits
// for A, sweep 0 emits a1, sweep 1 emits a2, and B follows in sweep 2.
template <class S>
void ComputeContext<S>::endVirtualSubstream()
{
    if (!inVirtualSubstream) return;
    // Taken before the schedule is built; the next words appended to the pass pool land at this
    // address, where the schedule returns.
    const uint64_t back = dataBufferAllocator.getGPUAddress(kPassPool);
    const bool substreams = substreamCount != 0;
    uint32_t sweep = 0, epoch = 0;
    uint32_t counts[2] = {0, 0};
    bool flush[2] = {false, false};
    auto select = [&](uint32_t s) {
        if (currentSubstream != static_cast<int32_t>(s)) {
            currentSubstream = static_cast<int32_t>(s);
            appendWords(kSchedulePool, {cdmSubstreamSelectWord(currentSubstream)});
        }
    };
    for (bool moreWork = true; moreWork; ++sweep) {
        moreWork = false;
        bool used[2] = {false, false};
        for (VirtualSubstream& v : virtualSubstreams) {
            bool blocked = false;
            // Waits are settled from the back and popped, so a settled one is not looked at again
            // and its progress wait is written once. The first unsettled wait stays for the next
            // sweep.
            for (size_t i = v.waits.size(); i-- > 0;) {
                const VirtualSubstream& w = virtualSubstreams[v.waits[i]];
                // Completion in the current sweep still blocks, because that sweep's barrier has
                // not been written yet. The completedSweep test also covers a virtual substream
                // with no commands, whose emitted and command counts are equal from the start.
                if (w.emittedCount < w.commandCount || w.completedSweep == 0xffffffff || w.completedSweep >= sweep) {
                    blocked = true;
                    break;
                }
                // On the same hardware substream the sweep barrier already gives the order. After
                // a counter reset the old signal number no longer applies, so a completion from an
                // earlier epoch gets no wait word.
                if (substreams && w.substream != v.substream && w.completedEpoch == epoch) {
                    select(v.substream & 1);
                    // completedSignal is the number carried by the barrier that closed w's sweep.
                    // If that was 2, the counter stands at 3 afterwards, and 3 is what is waited
                    // for.
                    appendWords(kSchedulePool, {cdmProgressWaitWord(w.substream, w.completedSignal + 1)});
                }
                v.waits.pop_back();
            }
            if (blocked) {
                moreWork = true;
                continue;
            }
            while (v.emittedCount < v.commandCount) {
                const RecordedCommand& c = recordedCommands[v.firstCommand + v.emittedCount];
                if (substreams) select(v.substream & 1);
                appendBytes(kSchedulePool, c.cpu, c.length);
                flush[v.substream & 1] = flush[v.substream & 1] || c.flush;
                ++v.emittedCount;
                // The command's barrier is the one that closes this sweep, so the remaining
                // commands wait for the next sweep.
                if (c.barrierAfter) break;
            }
            if (v.emittedCount < v.commandCount) moreWork = true;
            else if (v.completedSweep == 0xffffffff) {
                // Finished substreams are visited again in later sweeps; the test above keeps
                // their first completion record.
                v.completedSweep = sweep;
                if (substreams) {
                    used[v.substream & 1] = true;
                    v.completedSignal = counts[v.substream & 1];
                    v.completedEpoch = epoch;
                }
            }
        }
        if (substreams) {
            for (uint32_t s = 0; s < 2; ++s) {
                currentSubstream = static_cast<int32_t>(s);
                appendWords(kSchedulePool, {cdmSubstreamSelectWord(currentSubstream)});
                // A signal number is spent only where a virtual substream completed. All those
                // completing on one substream in the same sweep share it.
                if (used[s]) appendWords(kSchedulePool, {cdmSubstreamBarrierWord(flush[s], counts[s]++)});
                else appendWords(kSchedulePool, {cdmBarrierWord(flush[s])});
            }
            // Each count grows by at most one per sweep, so the equality test cannot step over
            // 255. An epoch thus uses signals 0 to 254, and the highest value waited for is 255.
            if (counts[0] == 255 || counts[1] == 255) {
                appendWords(kSchedulePool, {cdmSubstreamSelectWord(-1), cdmCounterResetWord()});
                currentSubstream = -1;
                counts[0] = counts[1] = 0;
                ++epoch;
            }
        } else {
            appendWords(kSchedulePool, {cdmBarrierWord(flush[0])});
            flush[0] = false;
        }
    }
    virtualSubstreams.clear();
    recordedCommands.clear();
    inVirtualSubstream = false;
    if (substreams) {
        appendWords(kSchedulePool, {cdmSubstreamSelectWord(-1), cdmCounterResetWord()});
        currentSubstream = 0;
        substreamSignalCount[0] = substreamSignalCount[1] = 0;
    }
    appendLink(kSchedulePool, back);
    if (substreams) {
        currentSubstream = savedSubstream;
        // This select is the first word read after the schedule links back, and it restores the
        // substream selected before the batch.
        appendWords(kPassPool, {cdmSubstreamSelectWord(currentSubstream)});
    }
}

#define TARN_COMPUTE_SUBSTREAM_INSTANCE(S)                                                                    \
    template ComputeContext<S>::VirtualSubstream& ComputeContext<S>::beginVirtualSubstream();                  \
    template uint32_t ComputeContext<S>::nextVirtualSubstream();                                               \
    template void ComputeContext<S>::waitForVirtualSubstream(uint32_t);                                        \
    template void ComputeContext<S>::endVirtualSubstream();
TARN_COMPUTE_SUBSTREAM_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_SUBSTREAM_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_SUBSTREAM_INSTANCE

}  // namespace Tarn
