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

// ---- GPU-side control flow: comparisons, the conditional link, the open-block stack ----
#include <deque>

namespace Tarn {

// Comparison functions of a condition (eTarnCompareFunction).
enum eTarnCompareFunction : uint32_t {
    kTarnCompareNever = 0,
    kTarnCompareLess = 1,
    kTarnCompareEqual = 2,
    kTarnCompareLessEqual = 3,
    kTarnCompareGreater = 4,
    kTarnCompareNotEqual = 5,
    kTarnCompareGreaterEqual = 6,
    kTarnCompareAlways = 7,
};

// The API's comparison value: 0 equal, 1 not-equal, 2 greater, 3 greater-or-equal, 4 less,
// 5 less-or-equal; any other value compares for equality.
inline eTarnCompareFunction controlFlowCompareFunction(uint64_t comparison)
{
    constexpr eTarnCompareFunction kByApiValue[] = {kTarnCompareEqual,   kTarnCompareNotEqual, kTarnCompareGreater,
                                                    kTarnCompareGreaterEqual, kTarnCompareLess, kTarnCompareLessEqual};
    return comparison < std::size(kByApiValue) ? kByApiValue[comparison] : kTarnCompareEqual;
}

// The opposite comparison (less becomes greater-or-equal, equal not-equal, ...); never and always
// are kept.
inline eTarnCompareFunction negatedCompareFunction(eTarnCompareFunction f)
{
    return f >= kTarnCompareLess && f <= kTarnCompareGreaterEqual ? static_cast<eTarnCompareFunction>(7 - f) : f;
}

// The predicate driver program's comparison code: 0 equal, 1 not-equal, 2 greater, 3 greater-or-equal,
// 4 less, 5 less-or-equal; never, always and values past them give 0.
inline uint32_t controlFlowPredicateCompareOp(eTarnCompareFunction f)
{
    constexpr uint32_t kByFunction[] = {0, 4, 0, 5, 2, 1, 3, 0};
    return f < std::size(kByFunction) ? kByFunction[f] : 0;
}

// The conditional link (20 bytes): the stream continues at the target when the 32-bit value at the
// tested address compares with the reference under `condition` (an eTarnCompareFunction value), else
// after the record. Bits 32-47 of the target, bits 0-31, the tested address (4-byte aligned) and the
// reference value.
#define TARN_CDM_CONDITIONAL_LINK_FIELDS(F) \
    F(addressHigh, 0, 0, 16)                \
    F(condition, 3, 0, 3)                   \
    F(conditional, 3, 3, 1)                 \
    F(tokenKind, 3, 4, 4)                   \
    F(addressLow, 4, 0, 32)                 \
    F(testedAddress, 8, 0, 64)              \
    F(reference, 16, 0, 32)
struct TarnCDMConditionalLinkLayout {
    static constexpr size_t kSize = 20;
    static constexpr uint32_t kKind = kDockyardCDMStreamLink;
    static constexpr uint64_t kTestedAddressMask = 0xfffffffffffcull;
    SYS_RECORD_FIELDS(TARN_CDM_CONDITIONAL_LINK_FIELDS)
};
static_assert(sysRecordFieldsValid(TarnCDMConditionalLinkLayout::fields, TarnCDMConditionalLinkLayout::kSize));

// The target a branch gets until its block closes (bits 32-47 0x00de, bits 0-31 0xade17d00).
inline constexpr uint64_t kControlFlowPlaceholderTarget = 0x00deade17d00ull;

// An open block of the control stream.
enum class ControlFlowBlockKind : uint32_t { If = 0, Else = 1, While = 2, DoWhile = 3 };
struct ControlFlowBlock {
    // Where the condition begins (If, While), where the body begins (DoWhile), or the else link (Else).
    uint8_t* startAddress = nullptr;
    uint64_t startGpuAddress = 0;
    // Where the branch target still to be known goes (If, While): a plain 64-bit address, or the target
    // fields of a link-type word (bits 32-47 in the low half of its first word, bits 0-31 in the next).
    uint8_t* patchAddress = nullptr;
    bool patchIsFullAddress = false;
    ControlFlowBlockKind kind = ControlFlowBlockKind::If;
};

// The open blocks of a compute pass (innermost last) and the callbacks they run in the compute context,
// which also supplies the device, the allocator, the state loader and the resource list the blocks
// write with.
template <class Delegate>
struct ControlFlowContext {
    Delegate delegate;
    std::deque<ControlFlowBlock> blocks;
};

}  // namespace Tarn
