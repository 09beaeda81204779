/*
 * Reads and writes one command of a compute indirect command buffer directly in its memory. A
 * handle holds a borrowed writer record, the command's index and a reference to the record's
 * owner; setters find the command's part of a layout section and store fields there, and getters
 * read the memory back. The setters for pipeline, threadgroup memory and image block meet in one
 * recalculation, which derives offsets and the local-memory size from stored values, so they must
 * store before they call it. A dispatch is kept twice: in threads in the dispatch record, and in
 * the caller's units in the arguments section.
 */
#include "indirect/tarna_indirect_compute_command.h"

#include <bit>
#include <mutex>

#include "compute/tarn_compute_pipeline.h"
#include "device/tarna_device_template.h"
#include "isa/esl_state_load_use.h"
#include "memory/tarn_heap_buffer.h"
#include "platform/kiln/failure.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/compute_program_variant.h"

namespace {

namespace A = Tarn::IcbComputeArgumentFields;
namespace D = Tarn::IcbDispatchRecordFields;
namespace T = Tarn::IcbThreadgroupBlockFields;
namespace X = Tarn::IcbDispatchArgumentFields;

constexpr SysRecordField kIdentifier = sysByteField("identifier", 0, 8);
constexpr SysRecordField kBufferEntry(uint32_t k) { return Tarn::icbEntryField("address", 0, 8, k); }
constexpr SysRecordField kStrideEntry(uint32_t k) { return Tarn::icbEntryField("stride", 0, 4, k); }
constexpr uint32_t kBarrier = 0x60001160u;

// Rounds up to a power of two in 32 bits; values below 2 give 1, values above 2^31 wrap to 0 (the
// caller then keeps no image block).
uint32_t powerOfTwoAtLeast(uint32_t v)
{
    if (v < 2) return 1;
    // `bit_ceil` is undefined when its result does not fit, hence the bound: 5 gives 8, 8 stays 8
    // and 2^31 + 1 gives 0.
    return v > (1u << 31) ? 0 : std::bit_ceil(v);
}

uint64_t addressOf(const std::shared_ptr<Tarn::HeapBuffer>& buffer) { return buffer ? buffer->gpuAddress() : 0; }

}  // namespace

// Gathers what a command needs of a pipeline as plain values, so the overload that writes them
// needs no pipeline object. Without a compiled kernel the identifier is the only value filled in.
Tarn::IcbComputePipelineValues Tarn::icbComputePipelineValuesOf(const TarnSorrelFamilyComputePipeline& pipeline)
{
    IcbComputePipelineValues p;
    p.uniqueIdentifier = pipeline.uniqueIdentifier();
    const ComputeProgramVariant* v = pipeline._impl.getComputeVariant();
    if (!v) return p;
    if (const UserComputePipelineState* user = pipeline._impl.user.get()) {
        // The driver slots 56, 58 and 62 the pipeline binds: its GOT, its global constructors and its
        // SCS table (0 for an absent one), the same addresses its execute-indirect record carries.
        p.pipelineBlock[0] = addressOf(user->loader_runtime_state.got);
        p.pipelineBlock[1] = addressOf(user->loader_runtime_state.global_constructors);
        p.pipelineBlock[2] = addressOf(user->scs_per_shader_config_table);
    }
    // The command's state-load program ends in the kernel's own indirect state-load program, which the
    // pipeline's execute-indirect record branches to as well. Its launch words may be raised by another
    // pipeline linking the same variant: read under the variant's lock.
    if (v->esl && v->esl->executeIndirect.programAllocation) {
        const ExecuteIndirectState& ei = v->esl->executeIndirect;
        p.programAddress = ei.programAddress;
        // The branch address stands even without an encoder; the launch words then keep their
        // initial values.
        if (ei.encoder) {
            const std::lock_guard<std::mutex> hold(v->runtimeMutex);
            p.dispatchControlA = ei.encoder->registerCounts[1];  // launch word B, 12 bits in record word 1
            p.dispatchControlB = ei.encoder->registerCounts[0];  // launch word A, 18 bits in record word 2
        }
    }
    // Project choice: the base of the command's threadgroup memory is the kernel's static threadgroup
    // memory (a multiple of 16 bytes), where a direct dispatch starts its dynamic buffers too.
    p.baseThreadgroupWords = (v->static_threadgroup_memory_length + 3) / 4;
    // Still in bytes here; it is rounded up to 32-bit words when the command stores it.
    p.imageBlockSampleBytes = v->perThreadImageblockSize;
    return p;
}

// Works from the command's stored fields alone, so it can run after any setter and the last call
// sees all the values. Missing pointers or an index past the commands change nothing.
void Tarn::IndirectComputeCommandEncoderGen4::recalculateThreadgroupOffsets(uint32_t index) const
{
    if (!buffer || !layout || index >= layout->commandCount) return;
    uint8_t* cpu = static_cast<uint8_t*>(buffer->_res.cpuAddress);
    const IcbComputeSections& s = layout->sections;
    const IcbCommandBytes threadgroup = icbCommandBytes(cpu, s.threadgroupBlock, index),
                          arguments = icbCommandBytes(cpu, s.argumentBlock, index),
                          dispatch = icbCommandBytes(cpu, s.dispatchArguments, index),
                          program = icbCommandBytes(cpu, s.programSlot, index);
    // A running byte total. With a base of 64 and lengths of 32 and 16, the first buffer lies at
    // 64, the second at 96, and the total reaches 112.
    uint32_t m = static_cast<uint32_t>(threadgroup.get(T::baseLength));
    for (uint32_t k = 0; k < A::kThreadgroupSlots; ++k) {
        arguments.set(A::threadgroupOffset(k), m);
        m += static_cast<uint32_t>(threadgroup.get(T::length(k)));
    }
    const uint32_t w = static_cast<uint32_t>(dispatch.get(X::imageBlockWidth)),
                   h = static_cast<uint32_t>(dispatch.get(X::imageBlockHeight)),
                   sample = static_cast<uint32_t>(threadgroup.get(T::imageBlockWords));
    IcbImageBlockOperand image;
    // With a zero width, height or sample size, `image` keeps its default state and no image block
    // is encoded.
    if (w * h * 4u * sample != 0) {
        const uint32_t w2 = powerOfTwoAtLeast(w), h2 = powerOfTwoAtLeast(h);
        // Tested again because rounding can bring in a new 0: a side above 2^31 rounds to 0, and
        // the larger product may wrap.
        if (4u * sample * w2 * h2 != 0) {
            // The sides go in as powers of two, so a block of 24 by 16 is encoded as 32 by 16.
            const auto data = ESLInstructionEncoderGen3::SpecLM::encodeImageBlockData(sample, 1, w2, h2);
            image = {true, data.imageBlockWidthLog2, data.imageBlockHeightLog2, data.sampleCountCode, data.bytesPerSample};
        }
    }
    // Counts 64-byte units, rounded up: 112 bytes give (112 + 63) / 64 = 2 units, or 128 bytes.
    // The sum is made in 64 bits so that adding 63 cannot wrap.
    const uint32_t units = static_cast<uint32_t>((uint64_t{m} + 63) / 64);
    icbRewriteLocalMemory(program, units * 64u, m != 0, &image);
}

// On failure the allocation's reference is consumed. On success the encoder, its buffer, its
// layout and the index have been checked once, and the other methods use them without asking
// again.
TarnSorrelFamilyIndirectComputeCommand* TarnSorrelFamilyIndirectComputeCommand::initWithEncoder_withIndex(
    Tarn::IndirectComputeCommandEncoderGen4* encoder, uint32_t index, KLNObject* owner)
{
    if (!encoder || !encoder->buffer || !encoder->layout || index >= encoder->layout->commandCount) {
        release();
        return nullptr;
    }
    _encoder = encoder;
    _index = index;
    // `_encoder` is a plain pointer, so `owner` should be the object that holds that record; this
    // reference keeps it alive as long as the handle.
    _owner = Ref<KLNObject>(owner);
    return this;
}

// All checks come before the first write, so a refused pipeline is reported and leaves the command
// as it was.
void TarnSorrelFamilyIndirectComputeCommand::setComputePipelineState(const TarnSorrelFamilyComputePipeline* pipeline)
{
    static constexpr const char* kMethod = "-[TarnSorrelFamilyIndirectComputeCommand setComputePipelineState:]";
    if (!pipeline) {
        KLNReportFailure(kMethod, __LINE__, "pipeline is nil");
        return;
    }
    const Tarn::UserComputePipelineState* user = pipeline->_impl.user.get();
    if (!user || !user->supports_indirect_command_buffers) {
        KLNReportFailure(kMethod, __LINE__, "pipeline was not made with supportIndirectCommandBuffers");
        return;
    }
    if (!pipeline->_impl.getComputeVariant()) {
        KLNReportFailure(kMethod, __LINE__, "pipeline has no compiled kernel");
        return;
    }
    // Both sides are compared as pointers to the same base class. The values to be written include
    // GPU addresses, which mean something only on the device they came from.
    if (static_cast<const GantryKilnDevice*>(pipeline->device()) != _encoder->buffer->device()) {
        KLNReportFailure(kMethod, __LINE__, "pipeline belongs to another device");
        return;
    }
    setComputePipelineState(Tarn::icbComputePipelineValuesOf(*pipeline));
}

// Spreads the pipeline's values over the command's sections. With an inherited pipeline it returns
// at once, since the command then keeps no pipeline of its own.
void TarnSorrelFamilyIndirectComputeCommand::setComputePipelineState(const Tarn::IcbComputePipelineValues& p)
{
    const Tarn::IndirectComputeCommandBufferGen4& L = *_encoder->layout;
    if (L.inheritPipelineState) return;
    const Tarn::IcbComputeSections& s = L.sections;
    const Tarn::IcbCommandBytes record = bytes(s.dispatchRecord), threadgroup = bytes(s.threadgroupBlock);
    record.set(D::pipelineValueA, p.dispatchControlA);
    record.set(D::pipelineValueB, p.dispatchControlB);
    Tarn::icbWriteProgramBranch(bytes(s.programSlot), s.branchOffset, p.programAddress);
    // Words become bytes again: a static length of 18 bytes was taken as 5 words and is stored as
    // 20.
    threadgroup.set(T::baseLength, uint64_t{p.baseThreadgroupWords} * 4);
    threadgroup.set(T::imageBlockWords, (uint64_t{p.imageBlockSampleBytes} + 3) / 4);
    // Has to follow the two writes above, because it reads the base length and the image block
    // words back from memory.
    _encoder->recalculateThreadgroupOffsets(_index);
    bytes(s.identifier).set(kIdentifier, p.uniqueIdentifier);
    const Tarn::IcbCommandBytes block = bytes(s.pipelineBlock);
    // The order is the one in which the values were gathered; an absent buffer leaves a 0 in its
    // place.
    for (uint32_t k = 0; k < 3; ++k) block.set(Tarn::icbEntryField("value", 0, 8, k), p.pipelineBlock[k]);
}

void TarnSorrelFamilyIndirectComputeCommand::setKernelBinding(const GantryKilnBuffer* buffer, uint64_t offset,
                                                              uint32_t stride, uint32_t index)
{
    const Tarn::IndirectComputeCommandBufferGen4& L = *_encoder->layout;
    // Everything is read before the first write, which may alias any of it.
    const Tarn::IcbCommandBytes table = bytes(L.sections.kernelBufferTable);
    const bool strides = L.dynamicAttributeStrides;
    if (!table.holds(kBufferEntry(index))) return;  // inherited buffers, or an index beyond the table
    const Tarn::IcbCommandBytes strideTable = strides ? bytes(L.sections.strideTable) : Tarn::IcbCommandBytes{};
    // The table keeps one sum of address and offset, and only the low 32 bits of the offset enter
    // it. A nil buffer counts as address 0, so with offset 0 the entry is cleared.
    table.set(kBufferEntry(index), (buffer ? buffer->gpuAddress() : 0) + (offset & 0xFFFFFFFFu));
    if (strides) strideTable.set(kStrideEntry(index), stride);
}

namespace {

// The dispatch arguments section's size (its fields end at byte 32).
constexpr size_t kDispatchArgumentsBytes = 32;
// Guards the unchecked stores below: the last field written to each section must lie within the
// size that the writer assumes.
static_assert(X::threadsDepth.fitsIn(kDispatchArgumentsBytes) && D::threadsZ.fitsIn(Tarn::IcbDispatchRecordLayout::kSize));

// A section that holds the whole of a `Size`-byte record: its fields are written with the size known,
// so that each is a store.
template <size_t Size>
struct WholeRecord {
    // Must point to at least `Size` bytes, since `set` makes no range check. The value is masked
    // to the field's width so that a larger one cannot spill into its neighbours.
    uint8_t* at;
    [[gnu::always_inline]] void set(const SysRecordField& f, uint64_t v) const
    {
        static_assert(Size > 0);
        sysRecordSetUnchecked(at, f, v & f.maxValue());
    }
};

// One body serves both kinds of writer, so the fast and the general path store the same twelve
// fields.
template <class Record, class Arguments, class Words>
[[gnu::always_inline]] inline void writeDispatchWords(const Record& record, const Arguments& args, const Words& w)
{
    record.set(D::gridX, w.recordGrid.width);
    record.set(D::gridY, w.recordGrid.height);
    record.set(D::gridZ, w.recordGrid.depth);
    record.set(D::threadsX, w.recordThreads.width);
    record.set(D::threadsY, w.recordThreads.height);
    record.set(D::threadsZ, w.recordThreads.depth);
    args.set(X::gridWidth, w.grid.width);
    args.set(X::gridHeight, w.grid.height);
    args.set(X::gridDepth, w.grid.depth);
    args.set(X::threadsWidth, w.threads.width);
    args.set(X::threadsHeight, w.threads.height);
    args.set(X::threadsDepth, w.threads.depth);
}

}  // namespace

// Stores the dispatch record, the arguments section and the flag together; a caller that wrote
// just one of them would leave the getters disagreeing.
void TarnSorrelFamilyIndirectComputeCommand::writeDispatch(const DispatchWords& w, bool threads)
{
    // The three sections are found before the first write, which may alias the records they come from.
    const Tarn::IcbComputeSections& s = _encoder->layout->sections;
    const Tarn::IcbCommandBytes record = bytes(s.dispatchRecord), args = bytes(s.dispatchArguments), flag = bytes(s.dispatchFlag);
    // One size test replaces a check for each field. If either section is shorter than its full
    // record, both are written through their own `set`.
    if (record.size >= Tarn::IcbDispatchRecordLayout::kSize && args.size >= kDispatchArgumentsBytes)
        writeDispatchWords(WholeRecord<Tarn::IcbDispatchRecordLayout::kSize>{record.at}, WholeRecord<kDispatchArgumentsBytes>{args.at}, w);
    else
        writeDispatchWords(record, args, w);
    // `getCommandType` reads this flag to tell the two kinds of dispatch apart.
    flag.set(X::dispatchThreads, threads ? 1 : 0);
}

// The record takes the grid in threads, the arguments section in groups: 4 by 2 by 1 groups of 8
// by 8 by 1 threads are recorded as 32 by 16 by 1 there and as 4 by 2 by 1 here.
void TarnSorrelFamilyIndirectComputeCommand::dispatchThreadgroups(Size3 g, Size3 t)
{
    writeDispatch({{g.width * t.width, g.height * t.height, g.depth * t.depth}, t, g, t}, false);
}

// The grid is in threads already, so both places get it unchanged. The arguments section gets a
// group size of 1 by 1 by 1; the real one stands only in the dispatch record.
void TarnSorrelFamilyIndirectComputeCommand::dispatchThreads(Size3 n, Size3 t)
{
    writeDispatch({n, t, n, {1, 1, 1}}, true);
}

void TarnSorrelFamilyIndirectComputeCommand::setThreadgroupMemoryLength_atIndex(uint64_t length, uint32_t index)
{
    // An index past the slots is ignored, with nothing stored or recalculated.
    if (index >= A::kThreadgroupSlots) return;
    bytes(_encoder->layout->sections.threadgroupBlock).set(T::length(index), length);
    // A new length shifts the offsets of the later slots and changes the total, so all of them are
    // worked out again.
    _encoder->recalculateThreadgroupOffsets(_index);
}

void TarnSorrelFamilyIndirectComputeCommand::setStageInRegion(KLNRegion r)
{
    const Tarn::IcbCommandBytes args = bytes(_encoder->layout->sections.argumentBlock);
    args.set(A::stageInOriginX, r.origin.x);
    args.set(A::stageInOriginY, r.origin.y);
    args.set(A::stageInOriginZ, r.origin.z);
    args.set(A::stageInWidth, r.size.width);
    args.set(A::stageInHeight, r.size.height);
    args.set(A::stageInDepth, r.size.depth);
}

void TarnSorrelFamilyIndirectComputeCommand::setImageblockWidth_height(uint64_t width, uint64_t height)
{
    const Tarn::IcbCommandBytes args = bytes(_encoder->layout->sections.dispatchArguments);
    args.set(X::imageBlockWidth, width);
    args.set(X::imageBlockHeight, height);
    // The image block size enters the local-memory instruction, which has to be rewritten with it.
    // With an inherited pipeline the size is stored and nothing more.
    if (!_encoder->layout->inheritPipelineState) _encoder->recalculateThreadgroupOffsets(_index);
}

void TarnSorrelFamilyIndirectComputeCommand::setBarrier() { bytes(_encoder->layout->sections.dispatchRecord).set(D::barrier, kBarrier); }

void TarnSorrelFamilyIndirectComputeCommand::clearBarrier()
{
    bytes(_encoder->layout->sections.dispatchRecord).set(D::barrier, Tarn::kIcbCdmNoBarrier);
}

// Empties the dispatch and the command's own bindings. Sections for inherited buffers or an
// inherited pipeline are left alone.
void TarnSorrelFamilyIndirectComputeCommand::reset()
{
    const Tarn::IndirectComputeCommandBufferGen4& L = *_encoder->layout;
    const Tarn::IcbComputeSections& s = L.sections;
    if (!L.inheritBuffers) bytes(s.kernelBufferTable).zero();
    if (L.dynamicAttributeStrides) bytes(s.strideTable).zero();
    const Tarn::IcbCommandBytes args = bytes(s.argumentBlock);
    // Cleared field by field, because zeroing the whole block would also erase entries that are
    // not stage-in values, the threadgroup offsets among them.
    for (const SysRecordField& f : {A::stageInOriginX, A::stageInOriginY, A::stageInOriginZ, A::stageInWidth, A::stageInHeight,
                                    A::stageInDepth})
        args.set(f, 0);
    bytes(s.threadgroupBlock).zero();
    const Tarn::IcbCommandBytes record = bytes(s.dispatchRecord);
    // Words 5 to 10 cover bytes 20 to 43. `getCommandType` examines the same six, so a reset
    // command reports type 0.
    for (uint32_t w = 5; w <= 10; ++w) record.set(sysByteField("word", 4 * w, 4), 0);  // the empty grid
    record.set(D::barrier, Tarn::kIcbCdmNoBarrier);
    if (!L.inheritPipelineState) {
        bytes(s.identifier).zero();
        bytes(s.pipelineBlock).zero();
    }
}

void TarnSorrelFamilyIndirectComputeCommand::setToolsDispatchBufferSPI_atIndex(uint64_t value, uint32_t index)
{
    if (index >= A::kSlots) return;
    bytes(_encoder->layout->sections.argumentBlock).set(A::slot(index), value);
}

bool TarnSorrelFamilyIndirectComputeCommand::hasBarrier() const
{
    // Tests two bits of the word. The value `setBarrier` stores gives 0x60001160 & 0x300 = 0x100,
    // so the answer is true.
    return (bytes(_encoder->layout->sections.dispatchRecord).get(D::barrier) & 0x300u) != 0;
}

// Derives the kind from the dispatch record itself: with all six words 0 there is no dispatch, and
// the flag is not consulted.
uint64_t TarnSorrelFamilyIndirectComputeCommand::getCommandType() const
{
    const Tarn::IcbComputeSections& s = _encoder->layout->sections;
    const Tarn::IcbCommandBytes record = bytes(s.dispatchRecord);
    bool empty = true;
    for (uint32_t w = 5; w <= 10; ++w) empty = empty && record.get(sysByteField("word", 4 * w, 4)) == 0;
    if (empty) return 0;
    return bytes(s.dispatchFlag).get(X::dispatchThreads) ? KLNIndirectCommandTypeConcurrentDispatchThreads
                                                          : KLNIndirectCommandTypeConcurrentDispatch;
}

// Undoes the multiplication in `dispatchThreadgroups`: 32 threads in groups of 8 give 4. After
// `dispatchThreads` with 100 threads in groups of 32 it gives 3, as the remainder is dropped.
_KLNIndirectDispatchThreadgroupsArguments TarnSorrelFamilyIndirectComputeCommand::dispatchThreadgroupsArguments() const
{
    const _KLNIndirectDispatchThreadsArguments a = dispatchThreadsArguments();
    auto divide = [](uint64_t grid, uint64_t threads) -> uint64_t {
        // A group size of 0 would divide by zero, so the count reads as 0 instead.
        return threads ? uint32_t(grid) / uint32_t(threads) : 0;
    };
    return {{divide(a.threadsPerGrid.width, a.threadsPerThreadgroup.width),
             divide(a.threadsPerGrid.height, a.threadsPerThreadgroup.height),
             divide(a.threadsPerGrid.depth, a.threadsPerThreadgroup.depth)},
            a.threadsPerThreadgroup};
}

// Reads the dispatch record because both kinds of dispatch keep the grid in threads there; the
// arguments section would give group counts after `dispatchThreadgroups`.
_KLNIndirectDispatchThreadsArguments TarnSorrelFamilyIndirectComputeCommand::dispatchThreadsArguments() const
{
    const Tarn::IcbCommandBytes record = bytes(_encoder->layout->sections.dispatchRecord);
    return {{record.get(D::gridX), record.get(D::gridY), record.get(D::gridZ)},
            {record.get(D::threadsX), record.get(D::threadsY), record.get(D::threadsZ)}};
}

KLNRegion TarnSorrelFamilyIndirectComputeCommand::getStageInRegion() const
{
    const Tarn::IcbCommandBytes args = bytes(_encoder->layout->sections.argumentBlock);
    return {{args.get(A::stageInOriginX), args.get(A::stageInOriginY), args.get(A::stageInOriginZ)},
            {args.get(A::stageInWidth), args.get(A::stageInHeight), args.get(A::stageInDepth)}};
}

// Returns the sides as they were set; the rounding to powers of two goes only into the
// local-memory instruction.
_KLNImageBlockArguments TarnSorrelFamilyIndirectComputeCommand::getImageBlockSize() const
{
    const Tarn::IcbCommandBytes args = bytes(_encoder->layout->sections.dispatchArguments);
    return {args.get(X::imageBlockWidth), args.get(X::imageBlockHeight)};
}

uint32_t TarnSorrelFamilyIndirectComputeCommand::getThreadgroupMemoryLengthAtIndex(uint32_t index) const
{
    // The 0 for an index out of range cannot be told from the length of an unset slot.
    if (index >= A::kThreadgroupSlots) return 0;
    return static_cast<uint32_t>(bytes(_encoder->layout->sections.threadgroupBlock).get(T::length(index)));
}

uint64_t TarnSorrelFamilyIndirectComputeCommand::getKernelBufferAddressAtIndex(uint32_t index) const
{
    // The value already includes the offset given at binding, and the two cannot be separated
    // again.
    return bytes(_encoder->layout->sections.kernelBufferTable).get(kBufferEntry(index));
}

// Answers -1 in three cases: the layout has no dynamic strides, the index lies past the table, or
// the entry holds the no-stride mark.
int64_t TarnSorrelFamilyIndirectComputeCommand::getKernelAttributeStrideAtIndex(uint32_t index) const
{
    const Tarn::IndirectComputeCommandBufferGen4& L = *_encoder->layout;
    if (!L.dynamicAttributeStrides) return -1;
    const Tarn::IcbCommandBytes table = bytes(L.sections.strideTable);
    if (!table.holds(kStrideEntry(index))) return -1;
    const uint64_t stride = table.get(kStrideEntry(index));
    return stride == kNoStride ? -1 : static_cast<int64_t>(stride);
}

uint64_t TarnSorrelFamilyIndirectComputeCommand::getPipelineStateUniqueIdentifier() const
{
    // 0 stands for an inherited pipeline, and it is also what a reset command returns.
    if (_encoder->layout->inheritPipelineState) return 0;
    return bytes(_encoder->layout->sections.identifier).get(kIdentifier);
}
