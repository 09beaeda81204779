// GPU-side control flow in compute passes: if/else, while and do-while blocks become words of the
// pass's control stream (pool 22). A condition is a conditional link that skips the block's body when
// it does not hold; block ends are plain links; targets not known yet hold a placeholder until the block
// closes and are then patched in place. The open blocks form a stack; the outermost block always
// starts in a kick of its own, and a failure inside any block is settled when the outermost one closes.
#include <cstring>
#include <optional>
#include <span>

#include "compute/compute_context.h"
#include "compute/compute_encoder.h"
#include "platform/gantry/resource.h"

namespace Tarn {

// A condition operand: the 32-bit value in memory at buffer + offset, or an immediate value.
struct PredicateOperand {
    enum Kind : uint32_t { Immediate = 1, Memory = 2 };
    GantryKilnResource* buffer = nullptr;
    uint32_t immediate = 0;
    uint64_t offset = 0;
    Kind kind = Immediate;
};

struct ComputeControlFlowEmitterGen1 {
    // The context's substream state and threadgroup distribution at the time of the emission.
    struct Params {
        uint32_t substreamCount = 0;
        int32_t currentSubstream = -1;
        uint16_t threadgroupDistribution = 0;
    };
    struct Position {
        uint8_t* cpu = nullptr;
        uint64_t gpu = 0;
    };

    // A word at the pool's write position; with `withSequence` a move to a new buffer selects
    // `sequence` again there.
    static bool appendWord(uint32_t pool, HAL300::DataBufferAllocator& allocator, uint32_t word, bool withSequence,
                           uint32_t sequence)
    {
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, allocator, 4, false, withSequence, sequence, {})) return false;
        uint8_t* at = allocator.take(pool, 4, 4);
        if (!at) return false;
        std::memcpy(at, &word, 4);
        return true;
    }

    // A link to `target` over the 8 bytes at `at`.
    static void writeLink(uint8_t* at, uint64_t target)
    {
        using L = DockyardCDMStreamLinkLayout;
        std::span<uint8_t> l(at, L::kSizeWithoutHostPointer);
        std::memset(at, 0, l.size());
        sysRecordSet(l, L::tokenKind, L::kKind);
        sysRecordSet(l, L::addressHigh, (target >> 32) & 0xffff);
        sysRecordSet(l, L::addressLow, target & 0xffffffff);
    }

    // A placeholder link in pool 22, between the deselect and the reselect of the current substream
    // when one other than 0 is selected: its position, or none when the pool has no room.
    static std::optional<Position> emitLink(HAL300::DataBufferAllocator& allocator, ComputeUSCStateLoader&, Params params)
    {
        constexpr uint32_t pool = kDataBufferPoolComputeControlStream;
        const bool substreams = params.substreamCount != 0;
        const bool reselect = params.currentSubstream != 0;
        if (reselect && !appendWord(pool, allocator, cdmSubstreamSelectWord(-1), substreams,
                                    static_cast<uint32_t>(params.currentSubstream)))
            return std::nullopt;
        // The position is taken after the reservation, which may have moved the stream to a new buffer.
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, allocator, 8, false, false, kTarnCDMNoSequence, {}))
            return std::nullopt;
        Position link;
        link.cpu = allocator.take(pool, 8, 4, &link.gpu);
        if (!link.cpu) return std::nullopt;
        writeLink(link.cpu, kControlFlowPlaceholderTarget);
        if (reselect && !appendWord(pool, allocator, cdmSubstreamSelectWord(params.currentSubstream), substreams, 0))
            return std::nullopt;
        return link;
    }
};

struct ComputeControlFlowEmitterGen2 : ComputeControlFlowEmitterGen1 {
    struct Predicate {
        Position start;
        uint8_t* patchAddress = nullptr;
        bool patchIsFullAddress = false;
    };

    // Makes the stream continue at the block's patch target when `a` compared with `b` under `f` is
    // false, and fall through when it is true. The memory-versus-immediate form is one barrier and one
    // conditional link that the control-stream processor evaluates itself. The form for other operand
    // combinations (a predicate driver program writing a link) is not built: the API only encodes the
    // direct form, and other operands are refused (none).
    static std::optional<Predicate> emitPredicate(eTarnCompareFunction f, const PredicateOperand& a, const PredicateOperand& b,
                                                  HAL300::DataBufferAllocator& allocator, ComputeUSCStateLoader& loader, Params)
    {
        constexpr uint32_t pool = kDataBufferPoolComputeControlStream;
        if (a.kind != PredicateOperand::Memory || !a.buffer || b.kind != PredicateOperand::Immediate) return std::nullopt;
        Predicate out;
        // A while loop evaluates its condition again from here.
        out.start.cpu = allocator.getPointer<uint8_t>(pool);
        out.start.gpu = allocator.getGPUAddress(pool);
        if (!loader.barrier(pool, allocator, FlagsConfiguration<eTarnFenceTokenCFIFlags>{})) return std::nullopt;

        using C = TarnCDMConditionalLinkLayout;
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, allocator, C::kSize, false, false, kTarnCDMNoSequence, {}))
            return std::nullopt;
        uint8_t* at = allocator.take(pool, C::kSize, 4);
        if (!at) return std::nullopt;
        std::memset(at, 0, C::kSize);
        std::span<uint8_t> r(at, C::kSize);
        // The branch skips the body: it is taken when the condition fails.
        sysRecordSet(r, C::addressHigh, (kControlFlowPlaceholderTarget >> 32) & 0xffff);
        sysRecordSet(r, C::condition, negatedCompareFunction(f) & 7);
        sysRecordSet(r, C::conditional, 1);
        sysRecordSet(r, C::tokenKind, C::kKind);
        sysRecordSet(r, C::addressLow, kControlFlowPlaceholderTarget & 0xffffffff);
        sysRecordSet(r, C::testedAddress, (a.buffer->_res.gpuAddress + a.offset) & C::kTestedAddressMask);
        sysRecordSet(r, C::reference, b.immediate);
        out.patchAddress = at;
        out.patchIsFullAddress = false;
        return out;
    }
};

namespace HAL300 {
using ComputeControlFlowEmitter = ComputeControlFlowEmitterGen2;
}  // namespace HAL300

namespace {

using Emitter = HAL300::ComputeControlFlowEmitter;

// Writes the now known target at a block's patch location (nothing when the block's branch was never
// written).
void patchTarget(const ControlFlowBlock& block, uint64_t target)
{
    if (!block.patchAddress) return;
    if (block.patchIsFullAddress) {
        std::memcpy(block.patchAddress, &target, 8);
        return;
    }
    using L = DockyardCDMStreamLinkLayout;
    std::span<uint8_t> l(block.patchAddress, L::kSizeWithoutHostPointer);
    sysRecordSet(l, L::addressHigh, (target >> 32) & 0xffff);
    sysRecordSet(l, L::addressLow, target & 0xffffffff);
}

template <class Context>
Emitter::Params emitterParams(const Context& c)
{
    return {c.substreamCount, c.currentSubstream, c.threadgroupDistribution};
}

// The condition's buffer joins the kick as read and the comparison becomes a compare function. A nil
// buffer fails the pass: nothing is emitted and no callback runs. Project choice: so does an offset
// whose (4-byte aligned) value lies outside the buffer, which the stream would read past its end.
template <class Context>
std::optional<eTarnCompareFunction> trackCondition(Context& c, GantryKilnResource* buffer, uint64_t offset, uint64_t comparison)
{
    const uint64_t word = offset & ~uint64_t{3};
    if (!buffer || word >= buffer->_res.length() || buffer->_res.length() - word < 4) {
        c.passFlags |= Context::kPassFailed;
        return std::nullopt;
    }
    c.useResourceCommon(buffer, kComputeUsageRead, kComputeUsageRead);
    return controlFlowCompareFunction(comparison);
}

// The predicate of a block: memory value at buffer + offset against the reference. A predicate the
// pool had no room for fails the pass; the block is still pushed (without a patch location) so that
// the Ends that follow pair up as encoded.
template <class Context>
ControlFlowBlock emitBlockPredicate(Context& c, eTarnCompareFunction f, GantryKilnResource* buffer, uint64_t offset,
                                    uint32_t referenceValue, ControlFlowBlockKind kind)
{
    PredicateOperand a, b;
    a.buffer = buffer;
    a.offset = offset;
    a.kind = PredicateOperand::Memory;
    b.immediate = referenceValue;
    b.kind = PredicateOperand::Immediate;
    ControlFlowBlock block;
    block.kind = kind;
    const std::optional<Emitter::Predicate> p = Emitter::emitPredicate(f, a, b, c.dataBufferAllocator, c.stateLoader, emitterParams(c));
    if (!p) {
        c.controlFlow.delegate.failure();
        return block;
    }
    block.startAddress = p->start.cpu;
    block.startGpuAddress = p->start.gpu;
    block.patchAddress = p->patchAddress;
    block.patchIsFullAddress = p->patchIsFullAddress;
    return block;
}

// After the innermost block was popped: its epilogue, and when it was the outermost one the last
// epilogue. The answer is read after the callbacks: false while the pass is failed, true once the last
// epilogue's restart has cleared the flag (encoding goes on in a fresh kick).
template <class Context>
bool closeBlock(Context& c)
{
    c.controlFlow.delegate.epilogue();
    if (c.controlFlow.blocks.empty()) c.controlFlow.delegate.lastEpilogue();
    return !c.failed();
}

}  // namespace

// ---- callbacks -----------------------------------------------------------------------------------------

template <class S>
void ComputeContext<S>::handleControlFlowFailure()
{
    passFlags |= kPassFailed;
}

template <class S>
void ComputeContext<S>::handleFirstControlFlowPrologue()
{
    // The outermost block begins in a kick that holds no earlier dispatch.
    if (!(passFlags & kPassNoKernelYet)) restartComputePass(kPassPool);
}

template <class S>
void ComputeContext<S>::handleLastControlFlowEpilogue()
{
    if (failed()) restartComputePass(kPassPool);
}

template <class S>
void ComputeContext<S>::handleControlFlowPrologue()
{
    // The body's first dispatch loads its program and resources in full: it may run without the
    // dispatches before it.
    lastEnqueuedVariant = nullptr;
}

template <class S>
void ComputeContext<S>::handleControlFlowEpilogue()
{
    if (resourceListFull()) passFlags |= kPassFailed;
    lastEnqueuedVariant = nullptr;
}

// ---- blocks --------------------------------------------------------------------------------------------

template <class S>
void ComputeContext<S>::encodeStartIf_offset_comparison_referenceValue(GantryKilnResource* buffer, uint64_t offset,
                                                                       uint64_t comparison, uint32_t referenceValue)
{
    const std::optional<eTarnCompareFunction> f = trackCondition(*this, buffer, offset, comparison);
    if (!f) return;
    if (controlFlow.blocks.empty()) controlFlow.delegate.firstPrologue();
    controlFlow.delegate.prologue();
    controlFlow.blocks.push_back(emitBlockPredicate(*this, *f, buffer, offset, referenceValue, ControlFlowBlockKind::If));
}

template <class S>
void ComputeContext<S>::encodeStartWhile_offset_comparison_referenceValue(GantryKilnResource* buffer, uint64_t offset,
                                                                          uint64_t comparison, uint32_t referenceValue)
{
    const std::optional<eTarnCompareFunction> f = trackCondition(*this, buffer, offset, comparison);
    if (!f) return;
    if (controlFlow.blocks.empty()) controlFlow.delegate.firstPrologue();
    controlFlow.delegate.prologue();
    controlFlow.blocks.push_back(emitBlockPredicate(*this, *f, buffer, offset, referenceValue, ControlFlowBlockKind::While));
}

template <class S>
void ComputeContext<S>::encodeStartElse()
{
    if (controlFlow.blocks.empty() || controlFlow.blocks.back().kind != ControlFlowBlockKind::If) {
        controlFlow.delegate.failure();
        return;
    }
    const ControlFlowBlock ifBlock = controlFlow.blocks.back();
    controlFlow.blocks.pop_back();
    controlFlow.delegate.epilogue();
    controlFlow.delegate.prologue();
    ControlFlowBlock elseBlock;
    elseBlock.kind = ControlFlowBlockKind::Else;
    const std::optional<Emitter::Position> link = Emitter::emitLink(dataBufferAllocator, stateLoader, emitterParams(*this));
    if (link) {
        elseBlock.startAddress = link->cpu;
        elseBlock.startGpuAddress = link->gpu;
    } else {
        controlFlow.delegate.failure();
    }
    controlFlow.blocks.push_back(elseBlock);
    // The failed condition continues with the else part, right behind its link.
    if (link) patchTarget(ifBlock, link->gpu + DockyardCDMStreamLinkLayout::kSizeWithoutHostPointer);
}

template <class S>
bool ComputeContext<S>::encodeEndIf()
{
    if (controlFlow.blocks.empty() ||
        (controlFlow.blocks.back().kind != ControlFlowBlockKind::If && controlFlow.blocks.back().kind != ControlFlowBlockKind::Else)) {
        controlFlow.delegate.failure();
        return !failed();
    }
    const ControlFlowBlock block = controlFlow.blocks.back();
    const uint64_t end = dataBufferAllocator.getGPUAddress(kPassPool);
    if (block.kind == ControlFlowBlockKind::Else) {
        if (block.startAddress) Emitter::writeLink(block.startAddress, end);
    } else {
        patchTarget(block, end);
    }
    controlFlow.blocks.pop_back();
    return closeBlock(*this);
}

template <class S>
bool ComputeContext<S>::encodeEndWhile()
{
    if (controlFlow.blocks.empty() || controlFlow.blocks.back().kind != ControlFlowBlockKind::While) {
        controlFlow.delegate.failure();
        return !failed();
    }
    const ControlFlowBlock block = controlFlow.blocks.back();
    const std::optional<Emitter::Position> link = Emitter::emitLink(dataBufferAllocator, stateLoader, emitterParams(*this));
    if (link) {
        // Back to the condition; a failed condition leaves the loop right behind this link.
        Emitter::writeLink(link->cpu, block.startGpuAddress);
        patchTarget(block, link->gpu + DockyardCDMStreamLinkLayout::kSizeWithoutHostPointer);
    } else {
        controlFlow.delegate.failure();
    }
    controlFlow.blocks.pop_back();
    return closeBlock(*this);
}

template <class S>
void ComputeContext<S>::encodeStartDoWhile()
{
    if (controlFlow.blocks.empty()) controlFlow.delegate.firstPrologue();
    controlFlow.delegate.prologue();
    // The body starts here, after any restart the callbacks made.
    ControlFlowBlock block;
    block.kind = ControlFlowBlockKind::DoWhile;
    block.startAddress = dataBufferAllocator.template getPointer<uint8_t>(kPassPool);
    block.startGpuAddress = dataBufferAllocator.getGPUAddress(kPassPool);
    controlFlow.blocks.push_back(block);
}

template <class S>
bool ComputeContext<S>::encodeEndDoWhile_offset_comparison_referenceValue(GantryKilnResource* buffer, uint64_t offset,
                                                                          uint64_t comparison, uint32_t referenceValue)
{
    const std::optional<eTarnCompareFunction> f = trackCondition(*this, buffer, offset, comparison);
    if (!f) return false;
    if (controlFlow.blocks.empty() || controlFlow.blocks.back().kind != ControlFlowBlockKind::DoWhile) {
        controlFlow.delegate.failure();
        return !failed();
    }
    const ControlFlowBlock loop = controlFlow.blocks.back();
    // The branch goes back to the body while the loop condition holds: the predicate skips on its
    // negation's failure.
    const ControlFlowBlock predicate =
        emitBlockPredicate(*this, negatedCompareFunction(*f), buffer, offset, referenceValue, ControlFlowBlockKind::DoWhile);
    patchTarget(predicate, loop.startGpuAddress);
    controlFlow.blocks.pop_back();
    return closeBlock(*this);
}

template <class S>
void ComputeContext<S>::closeOpenControlFlowBlocks(uint32_t pool)
{
    if (controlFlow.blocks.empty()) return;
    // The end word goes where this reservation leaves the stream (a move to a new buffer happens now).
    if (tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, dataBufferAllocator, 4, false, false, kTarnCDMNoSequence, {})) {
        const uint64_t end = dataBufferAllocator.getGPUAddress(pool);
        for (const ControlFlowBlock& block : controlFlow.blocks) {
            // Project choice: an open block's pending branch, and an open else part's link, end the stream;
            // an open do-while has no branch yet.
            if (block.kind == ControlFlowBlockKind::Else) {
                if (block.startAddress) Emitter::writeLink(block.startAddress, end);
            } else {
                patchTarget(block, end);
            }
        }
    }
    controlFlow.blocks.clear();
}

#define TARN_COMPUTE_CONTROL_FLOW_INSTANCE(S)                                                                  \
    template void ComputeContext<S>::handleControlFlowFailure();                                                \
    template void ComputeContext<S>::handleFirstControlFlowPrologue();                                          \
    template void ComputeContext<S>::handleLastControlFlowEpilogue();                                           \
    template void ComputeContext<S>::handleControlFlowPrologue();                                               \
    template void ComputeContext<S>::handleControlFlowEpilogue();                                               \
    template void ComputeContext<S>::encodeStartIf_offset_comparison_referenceValue(GantryKilnResource*, uint64_t, \
                                                                                   uint64_t, uint32_t);          \
    template void ComputeContext<S>::encodeStartWhile_offset_comparison_referenceValue(GantryKilnResource*,       \
                                                                                      uint64_t, uint64_t, uint32_t); \
    template void ComputeContext<S>::encodeStartElse();                                                         \
    template bool ComputeContext<S>::encodeEndIf();                                                             \
    template bool ComputeContext<S>::encodeEndWhile();                                                          \
    template void ComputeContext<S>::encodeStartDoWhile();                                                      \
    template bool ComputeContext<S>::encodeEndDoWhile_offset_comparison_referenceValue(GantryKilnResource*,       \
                                                                                      uint64_t, uint64_t, uint32_t); \
    template void ComputeContext<S>::closeOpenControlFlowBlocks(uint32_t);
TARN_COMPUTE_CONTROL_FLOW_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_CONTROL_FLOW_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_CONTROL_FLOW_INSTANCE

}  // namespace Tarn

// ---- the classic encoder's methods ---------------------------------------------------------------------

namespace {
GantryKilnResource* conditionBuffer(KLNResource* buffer)
{
    return dynamic_cast<GantryKilnResource*>(buffer);
}
}  // namespace

void TarnSorrelFamilyComputeContext::encodeStartDoWhile()
{
    if (_impl) _impl->encodeStartDoWhile();
}

bool TarnSorrelFamilyComputeContext::encodeEndDoWhile_offset_comparison_referenceValue(KLNResource* buffer, uint64_t offset,
                                                                                      uint64_t comparison, uint32_t referenceValue)
{
    return _impl && _impl->encodeEndDoWhile_offset_comparison_referenceValue(conditionBuffer(buffer), offset, comparison, referenceValue);
}

void TarnSorrelFamilyComputeContext::encodeStartWhile_offset_comparison_referenceValue(KLNResource* buffer, uint64_t offset,
                                                                                      uint64_t comparison, uint32_t referenceValue)
{
    if (_impl) _impl->encodeStartWhile_offset_comparison_referenceValue(conditionBuffer(buffer), offset, comparison, referenceValue);
}

bool TarnSorrelFamilyComputeContext::encodeEndWhile()
{
    return _impl && _impl->encodeEndWhile();
}

void TarnSorrelFamilyComputeContext::encodeStartIf_offset_comparison_referenceValue(KLNResource* buffer, uint64_t offset,
                                                                                   uint64_t comparison, uint32_t referenceValue)
{
    if (_impl) _impl->encodeStartIf_offset_comparison_referenceValue(conditionBuffer(buffer), offset, comparison, referenceValue);
}

void TarnSorrelFamilyComputeContext::encodeStartElse()
{
    if (_impl) _impl->encodeStartElse();
}

bool TarnSorrelFamilyComputeContext::encodeEndIf()
{
    return _impl && _impl->encodeEndIf();
}
