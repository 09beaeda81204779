// The handle through which one compute command of an indirect command buffer is written and read.
// Every setter writes straight into the command's sections of the buffer's memory; getters decode
// them. Setters of sections the buffer does not have (an inherited pipeline or inherited buffers)
// and bind indices beyond a table do nothing.
//
// Ownership: the handle keeps the indirect command buffer (and so its command-writer record) alive.
#pragma once

#include <cstdint>

#include "indirect/icb_handle_storage.h"
#include "indirect/indirect_command_memory.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "platform/gantry/indirect_commands.h"
#include "platform/kiln/indirect_command_arguments.h"
#include "platform/kiln/texture_descriptor.h"

class TarnSorrelFamilyComputePipeline;

namespace Tarn {

// A compute command's argument block (280 bytes): u64 slots read by its state-load program, the
// stage-in region and the threadgroup-memory offsets.
namespace IcbComputeArgumentFields {
inline constexpr SysRecordField stageInOriginX = sysByteField("stageInOriginX", 48, 4);
inline constexpr SysRecordField stageInOriginY = sysByteField("stageInOriginY", 52, 4);
inline constexpr SysRecordField stageInOriginZ = sysByteField("stageInOriginZ", 56, 4);
inline constexpr SysRecordField stageInWidth = sysByteField("stageInWidth", 60, 4);
inline constexpr SysRecordField stageInHeight = sysByteField("stageInHeight", 64, 4);
inline constexpr SysRecordField stageInDepth = sysByteField("stageInDepth", 68, 4);
inline constexpr uint32_t kSlots = kIcbComputeArgumentBlockSize / 8;
inline constexpr uint32_t kThreadgroupSlots = 35;
constexpr SysRecordField slot(uint32_t k) { return icbEntryField("slot", 0, 8, k); }
constexpr SysRecordField threadgroupOffset(uint32_t k) { return icbEntryField("threadgroupOffset", 136, 4, k); }
}  // namespace IcbComputeArgumentFields

// The threadgroup memory block (152 bytes): 35 lengths, the pipeline's static length and its
// image-block value.
namespace IcbThreadgroupBlockFields {
inline constexpr SysRecordField baseLength = sysByteField("baseLength", 144, 4);
inline constexpr SysRecordField imageBlockWords = sysByteField("imageBlockWords", 148, 4);
constexpr SysRecordField length(uint32_t k) { return icbEntryField("length", 0, 4, k); }
}  // namespace IcbThreadgroupBlockFields

// The dispatch arguments (32 bytes) and the dispatch flag byte.
namespace IcbDispatchArgumentFields {
inline constexpr SysRecordField gridWidth = sysByteField("gridWidth", 0, 4);
inline constexpr SysRecordField gridHeight = sysByteField("gridHeight", 4, 4);
inline constexpr SysRecordField gridDepth = sysByteField("gridDepth", 8, 4);
inline constexpr SysRecordField threadsWidth = sysByteField("threadsWidth", 12, 4);
inline constexpr SysRecordField threadsHeight = sysByteField("threadsHeight", 16, 4);
inline constexpr SysRecordField threadsDepth = sysByteField("threadsDepth", 20, 4);
inline constexpr SysRecordField imageBlockWidth = sysByteField("imageBlockWidth", 24, 4);
inline constexpr SysRecordField imageBlockHeight = sysByteField("imageBlockHeight", 28, 4);
inline constexpr SysRecordField dispatchThreads = {"dispatchThreads", 0, 0, 1};  // of the flag byte
}  // namespace IcbDispatchArgumentFields

// What a compute command takes from a compute pipeline.
struct IcbComputePipelineValues {
    uint64_t uniqueIdentifier = 0;
    uint64_t pipelineBlock[3] = {};
    uint64_t programAddress = 0;       // 48 bits
    uint32_t dispatchControlA = 0;     // 12 bits, record word 1
    uint32_t dispatchControlB = 0;     // 18 bits, record word 2
    uint32_t baseThreadgroupWords = 0;  // 4-byte words
    uint32_t imageBlockSampleBytes = 0;
};

// The values of a compute pipeline object (it must have a compiled kernel): its unique identifier, the
// addresses of its runtime state's linked buffers and SCS table (the three driver slots the pipeline
// brings), the kernel's indirect state-load program, that program's launch words, the kernel's static
// threadgroup memory and its imageblock bytes per thread.
IcbComputePipelineValues icbComputePipelineValuesOf(const TarnSorrelFamilyComputePipeline& pipeline);

}  // namespace Tarn

class TarnSorrelFamilyIndirectComputeCommand final : public Tarn::IcbHandle<GantryKilnIndirectComputeCommand> {
public:
    static TarnSorrelFamilyIndirectComputeCommand* alloc() { return new TarnSorrelFamilyIndirectComputeCommand; }

    // Consumes the allocation's reference; nil (released) without a record or for an index beyond the
    // command count. `owner` (the indirect command buffer, may be null) is kept alive by the handle.
    TarnSorrelFamilyIndirectComputeCommand* initWithEncoder_withIndex(Tarn::IndirectComputeCommandEncoderGen4* encoder,
                                                                      uint32_t index, KLNObject* owner = nullptr);

    // Binds a pipeline object. A null pipeline, one made without indirect-command-buffer support or
    // without a compiled kernel, or one of another device is reported and writes nothing. Nothing on a
    // buffer that inherits the pipeline.
    void setComputePipelineState(const TarnSorrelFamilyComputePipeline* pipeline);
    // Binds a pipeline's values; nothing on a buffer that inherits the pipeline.
    void setComputePipelineState(const Tarn::IcbComputePipelineValues& pipeline);
    void setKernelBuffer_offset_atIndex(const GantryKilnBuffer* buffer, uint64_t offset, uint32_t index)
    {
        setKernelBinding(buffer, offset, kNoStride, index);
    }
    void setKernelBuffer_offset_attributeStride_atIndex(const GantryKilnBuffer* buffer, uint64_t offset, uint64_t stride,
                                                        uint32_t index)
    {
        setKernelBinding(buffer, offset, static_cast<uint32_t>(stride), index);
    }
    // The sizes are cut to the 32 bits the words hold here, so that they reach the writer in registers.
    void concurrentDispatchThreadgroups_threadsPerThreadgroup(KLNSize threadgroups, KLNSize threads)
    {
        dispatchThreadgroups(size3(threadgroups), size3(threads));
    }
    void concurrentDispatchThreads_threadsPerThreadgroup(KLNSize grid, KLNSize threads) { dispatchThreads(size3(grid), size3(threads)); }
    void setThreadgroupMemoryLength_atIndex(uint64_t length, uint32_t index);
    void setStageInRegion(KLNRegion region);
    void setImageblockWidth_height(uint64_t width, uint64_t height);
    void setBarrier();
    void clearBarrier();
    void reset();
    void setToolsDispatchBufferSPI_atIndex(uint64_t value, uint32_t index);

    bool hasBarrier() const;
    // 0 for an empty grid, else 64 (given in threads) or 32 (in threadgroups).
    uint64_t getCommandType() const;
    // Threadgroups per grid divide the grid by the stored threads per threadgroup; a component whose
    // stored threads are 0 gives 0 (project choice).
    _KLNIndirectDispatchThreadgroupsArguments dispatchThreadgroupsArguments() const;
    _KLNIndirectDispatchThreadsArguments dispatchThreadsArguments() const;
    KLNRegion getStageInRegion() const;
    _KLNImageBlockArguments getImageBlockSize() const;
    uint32_t getThreadgroupMemoryLengthAtIndex(uint32_t index) const;
    uint64_t getKernelBufferAddressAtIndex(uint32_t index) const;
    uint64_t getKernelBufferAtIndex(uint32_t index) const { return getKernelBufferAddressAtIndex(index); }
    int64_t getKernelAttributeStrideAtIndex(uint32_t index) const;
    uint64_t getPipelineStateUniqueIdentifier() const;

    uint32_t index() const { return _index; }

private:
    friend class TarnSorrelFamilyIndirectCommandBuffer;
    TarnSorrelFamilyIndirectComputeCommand() = default;
    // A handle of command `index` of a record the caller has checked (it has its buffer and layout, and
    // the index is below the command count).
    TarnSorrelFamilyIndirectComputeCommand(Tarn::IndirectComputeCommandEncoderGen4* encoder, uint32_t index, KLNObject* owner)
        : _encoder(encoder), _index(index), _owner(owner)
    {
    }
    ~TarnSorrelFamilyIndirectComputeCommand() override = default;

    Tarn::IcbCommandBytes bytes(const Tarn::IcbSection& s) const
    {
        return Tarn::icbCommandBytes(static_cast<uint8_t*>(_encoder->buffer->_res.cpuAddress), s, _index);
    }
    static constexpr uint32_t kNoStride = 0xFFFFFFFFu;
    void setKernelBinding(const GantryKilnBuffer* buffer, uint64_t offset, uint32_t stride, uint32_t index);
    struct Size3 {
        uint32_t width, height, depth;
    };
    static Size3 size3(const KLNSize& s) { return {uint32_t(s.width), uint32_t(s.height), uint32_t(s.depth)}; }
    void dispatchThreadgroups(Size3 threadgroups, Size3 threads);
    void dispatchThreads(Size3 grid, Size3 threads);
    // What a dispatch writes to the command's record (grid in threads, threads per threadgroup) and to
    // its dispatch arguments (grid and threads as given), and the flag of the form.
    struct DispatchWords {
        Size3 recordGrid, recordThreads, grid, threads;
    };
    [[gnu::always_inline]] inline void writeDispatch(const DispatchWords& w, bool threads);

    Tarn::IndirectComputeCommandEncoderGen4* _encoder = nullptr;
    uint32_t _index = 0;
    Ref<KLNObject> _owner;
};
static_assert(sizeof(TarnSorrelFamilyIndirectComputeCommand) <= Tarn::kIcbHandleBlockSize);
