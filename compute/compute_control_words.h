// The one-word compute control-stream (CDM) words compute passes write: barriers, the synchronising
// barrier, the barrier companion, progress signals and waits, the counter reset, substream selects,
// the end word and the no-op, each built from the control stream's field descriptions.
#pragma once

#include <cstdint>

#include "platform/dockyard/control_stream_records.h"

namespace Tarn {

// Operations (the low ten bits) of kind-6 control words.
enum CDMControlOperation : uint32_t {
    kCDMOpNoop = 0x000,
    kCDMOpProgressSignal = 0x060,
    kCDMOpOwnWait = 0x100,
    kCDMOpBarrier = 0x160,
    kCDMOpProgressWait = 0x200,
    kCDMOpCounterReset = 0x300,
    kCDMOpSynchronisingBarrier = 0x1fe,
    kCDMOpBarrierCompanion = 0x502 & 0x3ff,
};

inline uint32_t cdmControlWord(uint32_t operation)
{
    uint32_t w = 0;
    sysWordSet(w, DockyardCDMControlLayout::tokenKind, kDockyardCDMControl);
    sysWordSet(w, DockyardCDMControlLayout::operation, operation);
    return w;
}

// 0x60000160 with the flush (bit 12), the flag of bit 11, visibility (bit 10) and the flag of bit 1.
inline uint32_t cdmBarrierWord(bool flush, bool flag11 = false, bool visibility = false, bool flag1 = false)
{
    uint32_t w = cdmControlWord(kCDMOpBarrier | (flag1 ? 2u : 0u));
    sysWordSet(w, DockyardCDMControlLayout::barrierFlush, flush);
    sysWordSet(w, DockyardCDMControlLayout::barrierFlag11, flag11);
    sysWordSet(w, DockyardCDMControlLayout::visibility, visibility);
    return w;
}

// 0x600201FE with the flush and visibility bits.
inline uint32_t cdmSynchronisingBarrierWord(bool flush, bool visibility)
{
    uint32_t w = cdmControlWord(kCDMOpSynchronisingBarrier);
    sysWordSet(w, DockyardCDMControlLayout::synchronising, 1);
    sysWordSet(w, DockyardCDMControlLayout::barrierFlush, flush);
    sysWordSet(w, DockyardCDMControlLayout::visibility, visibility);
    return w;
}

// 0x60000502: follows a barrier when asked for (the companion's bit 10 is part of its code).
inline uint32_t cdmBarrierCompanionWord()
{
    uint32_t w = cdmControlWord(kCDMOpBarrierCompanion);
    sysWordSet(w, DockyardCDMControlLayout::visibility, 1);
    return w;
}

// The barrier that ends a substream's sweep and advances its progress counter to `signal` + 1.
inline uint32_t cdmSubstreamBarrierWord(bool flush, uint32_t signal)
{
    uint32_t w = cdmBarrierWord(flush);
    sysWordSet(w, DockyardCDMControlLayout::signalValue, (signal + 1) & 0xff);
    return w;
}

// A progress signal of the current substream with counter value `value` (1-255).
inline uint32_t cdmProgressSignalWord(uint32_t value)
{
    uint32_t w = cdmControlWord(kCDMOpProgressSignal);
    sysWordSet(w, DockyardCDMControlLayout::signalValue, value & 0xff);
    return w;
}

// A wait for substream `substream` to reach counter value `value`.
inline uint32_t cdmProgressWaitWord(uint32_t substream, uint32_t value)
{
    uint32_t w = cdmControlWord(kCDMOpProgressWait);
    sysWordSet(w, DockyardCDMControlLayout::waitSubstream, (substream + 1) & 7);
    sysWordSet(w, DockyardCDMControlLayout::signalValue, value & 0xff);
    return w;
}

inline uint32_t cdmOwnWaitWord() { return cdmControlWord(kCDMOpOwnWait); }
inline uint32_t cdmCounterResetWord() { return cdmControlWord(kCDMOpCounterReset); }
inline uint32_t cdmNoopWord() { return cdmControlWord(kCDMOpNoop); }

// Selects substream `substream` (-1: none).
inline uint32_t cdmSubstreamSelectWord(int32_t substream)
{
    uint32_t w = 0;
    sysWordSet(w, DockyardCDMSequenceMarkerLayout::tokenKind, kDockyardCDMSubstreamSelect);
    sysWordSet(w, DockyardCDMSequenceMarkerLayout::sequence, static_cast<uint32_t>(substream + 1) & 7);
    return w;
}

// ---- cache words of the classic encoder's tools methods ----
// Their operations: wait and flush, flush only, invalidate only, and the flush before a compressed
// texture is read in another format.
inline constexpr uint32_t kCDMOpWaitFlush = 0x080;
inline constexpr uint32_t kCDMOpFlushOnly = 0x040;
inline constexpr uint32_t kCDMOpInvalidateOnly = 0x020;
inline constexpr uint32_t kCDMOpReinterpretationFlush = 0x17c;
// Flush and invalidate: the progress-signal operation with counter value 1 (0x60200060).
inline uint32_t cdmFlushInvalidateWord() { return cdmProgressSignalWord(1); }
// ---- end of the cache words ----

inline uint32_t cdmEndWord()
{
    uint32_t w = 0;
    sysWordSet(w, DockyardCDMTokenKindLayout::kind, kDockyardCDMEnd);
    return w;
}

}  // namespace Tarn
