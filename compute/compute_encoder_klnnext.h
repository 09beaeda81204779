// The compute encoders of the newer generation (with the sampled form): each builds its core compute
// context (`Tarn::HAL300::EncoderComputeServiceB`) in the command allocator's block, begins its pass,
// takes fences, barriers, timestamps and counter-heap resolves, and ends the pass when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compute/compute_context.h"
#include "platform/gantry/kiln4_compute_command_encoder.h"
#include "platform/kiln/program_address_table.h"
#include "raytracing/ray_tracing_gpu_builder.h"  // the builder slot
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_encoder_base.h"

namespace Tarn {
class BlitContextNext;  // kernel blits
class LegacyBlitContext;  // legacy blit engine
// ---- newer compute encoder: builder and argument tables
template <class Services>
class RayTracingGPUBuilder;
// ---- end of newer compute encoder
namespace HAL300 {
class ConfigurableLayoutUserArgumentTable;
}
}

namespace Tarn::HAL300 {

// A counter-heap resolve a compute encoder was asked for (byte offset and size in the heap).
struct CounterHeapResolve {
    TarnCounterStorage* heap;
    uint64_t offset, size, destAddress;
    GantryKilnResource* destResource;
};

// The compute core of the newer generation: its compute context and the resolves it was asked for.
struct ComputeContextKlnnext {
    ComputeContextKlnnext(TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, KLNCommandEncoder* encoder);
    EncoderComputeServiceB core;
    bool commandBufferLevelTimestampEncoder = false;
    std::vector<CounterHeapResolve> resolves;
    // ---- kernel blits: the kernel blit engine over `core`, made by the first operation that needs it
    // (null before) and kept until the core goes; its blit argument table goes with it.
    ~ComputeContextKlnnext();
    Tarn::BlitContextNext& kernelBlitContext();
    std::unique_ptr<Tarn::BlitContextNext> kernelBlit;
    // The argument table dispatches read (the application's; a kernel blit's own for the length of one
    // blit launch); null when none is set. It is the compute context's own: its launches gather from it.
    ConfigurableLayoutUserArgumentTable*& currentArgumentTable = core.argumentTable;
    // ---- end of kernel blits
    // ---- legacy blit engine: the hardware blit engine over `core` (multisampled texture blits, the
    // queue's sparse mappings), made by the first operation that needs it and kept until the core goes.
    // With `reloadStream` its passes first reload the kernel-stream position (the internal encoder, whose
    // work interleaves with the command buffer's other encoders).
    Tarn::LegacyBlitContext& legacyBlitContext(bool reloadStream);
    // Closes the engine's open command, with its fences (nothing without an engine).
    void closeLegacyBlitCommand();
    std::unique_ptr<Tarn::LegacyBlitContext> legacyBlit;
    // ---- end of legacy blit engine
    // ---- acceleration-structure builder: the storage after the compute and blit contexts that the
    // encoder's builder is constructed in (zeroed first) by its first acceleration-structure command;
    // the encoder destroys the builder before the core goes.
    using BVHBuilderSlotType = RayTracingGPUBuilder<EncoderComputeServiceClassesNext>;
    alignas(BVHBuilderSlotType) unsigned char bvhBuilderSlot[sizeof(BVHBuilderSlotType)];
    // ---- end of acceleration-structure builder
};

}  // namespace Tarn::HAL300

// ---- newer compute encoder: declarations it takes
class TarnSorrelFamilyArgumentTable_klnnext;
class TarnTimestampCounterHeap;
class TarnSorrelFamilyIndirectCommandBuffer;
struct KLNTensorSlice;
// ---- end of newer compute encoder
// ---- acceleration-structure commands: declarations they take
class GantryKilnAccelerationStructure;
struct KLNAccelerationStructureDescriptor;
class KLNGenericBVHBuffersSPI;
class KLNGenericBVHBufferSizesSPI;
struct KLN4BufferRange;
namespace Tarn {
class BVHKernelLauncherNext;
}
// ---- end of acceleration-structure commands
// ---- queue sparse mappings: declarations they take
struct KLNSparseTextureMappingOperation;
struct KLNSparseTextureMappingCopyOperation;
class KLNHeap;
// ---- end of queue sparse mappings
struct KLNClearColor;  // colour fills

class TarnSorrelFamilyComputeContext_klnnext : public GantryKiln4ComputeCommandEncoder {
public:
    static TarnSorrelFamilyComputeContext_klnnext* alloc() { return new TarnSorrelFamilyComputeContext_klnnext; }
    // A compute encoder on the allocator's encoder block, the command buffer's current encoder. Consumes
    // the allocation's reference; nil when the command buffer is not begun or has no core record.
    TarnSorrelFamilyComputeContext_klnnext* initWithCommandBuffer_allocator_captureProgramAddressTable(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
        bool captureProgramAddressTable);
    // The command buffer's internal encoder for the queue's sparse-mapping work: on the allocator's
    // third block, never the current encoder, its kick opened by the first work.
    TarnSorrelFamilyComputeContext_klnnext* initWithCommandBufferForQueueSparseOperation_allocator(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator);

    // Closes the open kick and destroys the core (the object stays).
    void destroyImpl();
    // Closes the open kick (work that must reach the kernel before later records).
    void endPendingWork();
    void endEncoding() override;

    void updateFence(KLNFence* fence) override { updateFence_afterEncoderStages(fence, KLN4StageAll); }
    void waitForFence(KLNFence* fence) override { waitForFence_beforeEncoderStages(fence, KLN4StageAll); }
    void updateFence_afterEncoderStages(KLNFence* fence, uint64_t stages);
    void waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t stages);
    void barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before, uint64_t options);
    void encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        uint32_t backSrc, uint32_t backDst, uint32_t frontSrc, uint32_t frontDst);
    void internalResolveCounterHeap_offset_size_destAddress_destResource(Tarn::TarnCounterStorage* heap, uint64_t offset,
                                                                         uint64_t size, uint64_t destAddress,
                                                                         GantryKilnResource* destResource);
    // A timestamp of the heap's entry, written at the end of the encoder.
    void addCommandBufferLevelTimestamp(Tarn::TarnCounterStorage* heap, uint32_t index);

    // A pipeline of another driver or device is reported and changes nothing.
    void setComputePipelineState(_KLNComputePipelineState* state) override;
    void setBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint32_t index) override;
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    void dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3], const uint32_t threads[3]) override;
    // The arguments at the buffer's address plus the offset.
    void dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(KLNResource* buffer, uint64_t offset,
                                                                                         const uint32_t threads[3]) override;
    uint64_t dispatchType() const override { return KLNDispatchTypeConcurrent; }
    bool isSampled() const { return _sampled; }

    Tarn::HAL300::ComputeContextKlnnext* _impl = nullptr;

    // ---- newer compute encoder: dispatches, argument tables, barriers, timestamps and stages
    // (compute/compute_context_klnnext.cpp, compute/compute_klnnext_timestamps.cpp). Stage masks are API
    // stage masks; bit 27 is the dispatch stage, 28 the blit stage, 29 the acceleration-structure stage.
    static constexpr uint64_t kStageDispatch = uint64_t{1} << 27, kStageBlit = uint64_t{1} << 28,
                              kStageAccelerationStructure = uint64_t{1} << 29;
    using BVHBuilder = Tarn::RayTracingGPUBuilder<Tarn::HAL300::EncoderComputeServiceClassesNext>;

    // Direct dispatches: a threadgroup over the pipeline's maximum launches nothing.
    void dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3], const uint32_t threadsPerThreadgroup[3]);
    // Indirect dispatches whose arguments are at a GPU address (the application keeps them resident).
    void dispatchThreadgroupsWithIndirectBuffer_threadsPerThreadgroup(uint64_t address, const uint32_t threads[3]);
    void dispatchThreadsWithIndirectBuffer(uint64_t address);
    void setArgumentTable(TarnSorrelFamilyArgumentTable_klnnext* table);
    // Runs a range of an indirect command buffer's commands at this point of the pass (a length of 0
    // runs nothing), or the range whose record lies at a GPU address (the application keeps it resident).
    void executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range);
    void executeCommandsInBuffer_indirectBuffer(KLNResource* indirectCommandBuffer, uint64_t indirectRangeAddress);
    // The driver table holds 35 lengths (indices 0-34): a larger index is ignored.
    void setThreadgroupMemoryLength_atIndex(uint64_t length, uint64_t index);
    void setImageblockWidth_height(uint64_t width, uint64_t height);
    // Residency comes from the application's residency sets: nothing to do.
    void useResources_count_usage(KLNResource* const*, uint64_t, uint64_t) {}
    void barrierAfterStages_beforeQueueStages_options(uint64_t after, uint64_t before, uint64_t options);
    void barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t after, uint64_t before, uint64_t options);
    void filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint64_t first, uint64_t last, uint64_t filterIndex);
    bool commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max);
    uint64_t commandBatchIdOffset() const { return 0; }
    // Ends the pass (the encoder's core stays until destroyImpl).
    void performEndEncoding();
    // A timestamp into the heap's entry: at the start of the kick before its first dispatch, else at its
    // end (granularity 1 also ends the kick there). Indices at or past the heap's count are ignored.
    void writeTimestampWithGranularity_intoHeap_atIndex(int64_t granularity, TarnTimestampCounterHeap* heap, uint64_t index);
    // The API stages of the work encoded so far (dispatch, blit, acceleration structure).
    uint64_t stages();
    // The acceleration-structure builder, made on first use (null without a core).
    BVHBuilder* bvhBuilder();
    // Before work of `stage` starts: the barrier owed by acceleration-structure work, when it names it.
    void settleBVHBarrier(uint64_t stage);
    // The barrier and its options a barrier after the acceleration-structure stage leaves owed.
    uint64_t _bvhBarrierBeforeStages = 0;
    bool _bvhFlushNeedsReasourceAliasCFI = false;
    bool _bvhFlushOnSplit = false;
    BVHBuilder* _bvh_builder = nullptr;
    // The bound argument table, retained (released when another is bound or the core goes).
    TarnSorrelFamilyArgumentTable_klnnext* _argumentTable = nullptr;
    // ---- end of newer compute encoder

    // ---- newer compute encoder: blit-style commands (compute/compute_klnnext_blits.cpp). Each first
    // settles a barrier owed to the blit stage and makes the kernel blit engine, then runs in a
    // user-command scope with its label. Texture commands on multisampled textures (fills excepted) run on
    // the legacy blit engine between two compute passes; the others on the kernel engine in the pass.
    void copyFromTexture_toTexture(KLNResource* source, KLNResource* destination);
    void copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNResource* destination, uint64_t destinationSlice,
        uint64_t destinationLevel, uint64_t sliceCount, uint64_t levelCount);
    void copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin);
    void copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* buffer, uint64_t offset, uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t options);
    void copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* buffer, uint64_t offset, uint64_t bytesPerRow, uint64_t bytesPerImage)
    {
        copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
            source, sourceSlice, sourceLevel, sourceOrigin, sourceSize, buffer, offset, bytesPerRow, bytesPerImage, 0);
    }
    void copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* buffer, uint64_t offset, uint64_t bytesPerRow, uint64_t bytesPerImage, KLNSize size,
        KLNResource* texture, uint64_t slice, uint64_t level, KLNOrigin origin)
    {
        copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
            buffer, offset, bytesPerRow, bytesPerImage, size, texture, slice, level, origin, 0);
    }
    void copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(KLNResource* source, uint64_t sourceOffset,
                                                                     KLNResource* destination, uint64_t destinationOffset,
                                                                     uint64_t size);
    void copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
        KLNResource* buffer, uint64_t offset, uint64_t bytesPerRow, uint64_t bytesPerImage, KLNSize size,
        KLNResource* texture, uint64_t slice, uint64_t level, KLNOrigin origin, uint64_t options);
    void generateMipmapsForTexture(KLNResource* texture);
    void fillBuffer_range_value(KLNResource* buffer, KLNRange range, uint8_t value);
    void fillBuffer_range_pattern4(KLNResource* buffer, KLNRange range, uint32_t pattern);
    void optimizeContentsForGPUAccess(KLNResource* texture);
    void optimizeContentsForGPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level);
    void optimizeContentsForCPUAccess(KLNResource* texture);
    void optimizeContentsForCPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level);
    void resetCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer* buffer, KLNRange range);
    void copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(TarnSorrelFamilyIndirectCommandBuffer* source,
                                                                            KLNRange range,
                                                                            TarnSorrelFamilyIndirectCommandBuffer* destination,
                                                                            uint64_t destinationIndex);
    void optimizeIndirectCommandBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer* buffer, KLNRange range);
    void fillTexture_level_slice_region_bytes_length(KLNResource* texture, uint64_t level, uint64_t slice, KLNRegion region,
                                                     const void* bytes, uint64_t length);
    // One launch of the tensor blit kernel; a slice with a dimension of size 0 copies nothing, one of
    // more than 16 dimensions is refused.
    void copyFromTensor_sourceSlice_toTensor_destinationSlice(KLNResource* source, const KLNTensorSlice& sourceSlice,
                                                             KLNResource* destination, const KLNTensorSlice& destinationSlice);
    // A GPU address into a slot of the current argument table or the driver table; an index outside
    // -68..0, or an argument-table slot without a table (or past its buffers), is ignored.
    void setToolsDispatchBufferSPI_atIndex(uint64_t value, int64_t index);
    // Checking tools: the label of every blit-style command's scope is appended when set.
    std::vector<std::string>* blitLabelLog = nullptr;
    // ---- end of blit-style commands

    // ---- acceleration-structure commands (compute/compute_klnnext_acceleration_structures.cpp). Each
    // marks the acceleration-structure stage used, settles a barrier owed to it, makes the builder (and
    // its kernel launcher) on first use and runs in a user-command scope with its label. Builds, refits,
    // copies, compacting copies and compacted-size writes wait in the builder's batches; serialisation
    // and the queries flush the builder and encode at once. Structures without memory, nil descriptors,
    // scratch shorter than the build needs, structures smaller than the build's size and size ranges
    // shorter than the value written encode nothing.
    void buildAccelerationStructure_descriptor_scratchBuffer(GantryKilnAccelerationStructure* structure,
                                                             const KLNAccelerationStructureDescriptor* descriptor,
                                                             KLN4BufferRange scratch);
    // Every option bit set.
    void refitAccelerationStructure_descriptor_destination_scratchBuffer(GantryKilnAccelerationStructure* source,
                                                                         const KLNAccelerationStructureDescriptor* descriptor,
                                                                         GantryKilnAccelerationStructure* destination,
                                                                         KLN4BufferRange scratch);
    // In place into the source when the destination is nil, the source, has no memory or shares the
    // source's memory. The scratch range is not read: the builder provides the refit's memory.
    void refitAccelerationStructure_descriptor_destination_scratchBuffer_options(GantryKilnAccelerationStructure* source,
                                                                                 const KLNAccelerationStructureDescriptor* descriptor,
                                                                                 GantryKilnAccelerationStructure* destination,
                                                                                 KLN4BufferRange scratch, uint64_t options);
    // A nil destination copies the source onto itself.
    void copyAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure* source,
                                                           GantryKilnAccelerationStructure* destination);
    void copyAndCompactAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure* source,
                                                                     GantryKilnAccelerationStructure* destination);
    // A 64-bit size at the range's address.
    void writeCompactedAccelerationStructureSize_toBuffer(GantryKilnAccelerationStructure* structure, KLN4BufferRange destination);
    void serializePrimitiveAccelerationStructure_toBuffer(GantryKilnAccelerationStructure* structure, KLN4BufferRange destination);
    void serializeInstanceAccelerationStructure_referencedAccelerationStructures_toBuffer(
        GantryKilnAccelerationStructure* structure, std::span<GantryKilnAccelerationStructure* const> referenced,
        KLN4BufferRange destination);
    void deserializePrimitiveAccelerationStructure_fromBuffer(GantryKilnAccelerationStructure* structure, KLN4BufferRange source);
    void deserializeInstanceAccelerationStructure_referencedAccelerationStructures_fromBuffer(
        GantryKilnAccelerationStructure* structure, std::span<GantryKilnAccelerationStructure* const> referenced,
        KLN4BufferRange source);
    // One builder kernel with one thread each, after the builder's queued work.
    void writeSerializedAccelerationStructureSize_toBuffer(GantryKilnAccelerationStructure* structure, KLN4BufferRange destination);
    void writeDeserializedAccelerationStructureSize_toBuffer(KLN4BufferRange serialized, KLN4BufferRange destination);
    void writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer(GantryKilnAccelerationStructure* structure,
                                                                       KLN4BufferRange destination);
    void writeAccelerationStructureTraversalDepth_toBuffer(GantryKilnAccelerationStructure* structure, KLN4BufferRange destination);
    void writeAccelerationStructureSerializationData_toBuffer(GantryKilnAccelerationStructure* structure,
                                                              KLN4BufferRange destination);
    // The export's kernels into the request's buffers (nil buffers take address 0); NO for a nil
    // structure or request, or a version whose low byte is above 5.
    bool writeGenericBVHStructureOfAccelerationStructure_into(GantryKilnAccelerationStructure* structure,
                                                              KLNGenericBVHBuffersSPI* buffers);
    // Not supported: reported as an unrecognised selector, NO.
    bool writeGenericBVHStructureSizesOfAccelerationStructure_into(GantryKilnAccelerationStructure* structure,
                                                                   KLNGenericBVHBufferSizesSPI* sizes);
    // The builder's kernel launcher (null before the first acceleration-structure command).
    Tarn::BVHKernelLauncherNext* bvhLauncher() const { return _bvhLauncher.get(); }
    // Steps 1-3 of every command: the used-stage mark, the owed barrier, the builder. Null without a core.
    BVHBuilder* beginBVHCommand();
    // Shared: its deleter is bound where it is made, so this header needs no definition of it.
    std::shared_ptr<Tarn::BVHKernelLauncherNext> _bvhLauncher;
    // ---- end of acceleration-structure commands
    // ---- queue sparse mappings (compute/compute_klnnext_sparse.cpp): the page mappings of tier-2 sparse
    // textures, on the legacy blit engine of the internal encoder the queue sends them to. Each call is
    // one user command; consecutive operations may share one dispatch of the engine, which closes it when
    // the encoder's work is closed. Levels, slices and modes are the low halves of the 64-bit values;
    // elements the engine cannot take (a texture that is not sparse, a mode other than map or unmap,
    // values past 32 bits) are reported and skipped.
    // A map (mode 0) takes the heap's pages from `rangeOffsets[i]` tiles on; other modes no heap pages.
    void updateTextureMappings_numRegions_regions_levels_slices_heap_rangeModes_rangeOffsets(
        KLNResource* texture, uint64_t count, const KLNRegion* regions, const uint64_t* levels, const uint64_t* slices,
        KLNHeap* heap, const uint64_t* modes, const uint64_t* offsets);
    void updateTextureMappings_heap_operations_count(KLNResource* texture, KLNHeap* heap,
                                                     const KLNSparseTextureMappingOperation* operations, uint64_t count);
    // The mappings of source regions copied onto the destination texture.
    void copyTextureMappingsFromTexture_sourceSlices_sourceLevels_sourceOrigins_sourceSizes_numSizes_toTexture_destinationSlices_destinationLevels_destinationOrigins(
        KLNResource* source, const uint64_t* sourceSlices, const uint64_t* sourceLevels, const KLNOrigin* sourceOrigins,
        const KLNSize* sourceSizes, uint64_t count, KLNResource* destination, const uint64_t* destinationSlices,
        const uint64_t* destinationLevels, const KLNOrigin* destinationOrigins);
    void copyTextureMappingsFromTexture_toTexture_operations_count(KLNResource* source, KLNResource* destination,
                                                                   const KLNSparseTextureMappingCopyOperation* operations,
                                                                   uint64_t count);
    bool isQueueSparseEncoder() const { return _internal; }
    // ---- end of queue sparse mappings

    // ---- colour fills (compute/compute_klnnext_blits.cpp): the colour packed into one texel of the
    // pixel format (the texture's own for the first form), then the byte fill with it. A format without a
    // packing gives an empty pattern, which encodes nothing.
    void fillTexture_level_slice_region_color(KLNResource* texture, uint64_t level, uint64_t slice, KLNRegion region,
                                              const KLNClearColor& color);
    void fillTexture_level_slice_region_color_pixelFormat(KLNResource* texture, uint64_t level, uint64_t slice,
                                                          KLNRegion region, const KLNClearColor& color,
                                                          KLNPixelFormat pixelFormat);
    // ---- end of colour fills

protected:
    TarnSorrelFamilyComputeContext_klnnext() = default;
    ~TarnSorrelFamilyComputeContext_klnnext() override;
    bool _sampled = false;

private:
    bool openCore(TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
                  bool internal);
    Tarn::HAL300::ComputeContextKlnnext& core();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> _commandBuffer;
    Ref<GantryKiln4CommandAllocator> _allocator;
    bool _internal = false;
};

class TarnSorrelFamilySampledComputeContext_klnnext final : public TarnSorrelFamilyComputeContext_klnnext {
public:
    static TarnSorrelFamilySampledComputeContext_klnnext* alloc() { return new TarnSorrelFamilySampledComputeContext_klnnext; }
    TarnSorrelFamilySampledComputeContext_klnnext* initWithCommandBuffer_allocator(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator);
    // ---- sampled compute table (compute/sampled_compute_context_klnnext.cpp) ----
    // Ends the pass and returns what was captured: the encoder's entries (with the driver's
    // intersection programs when a dispatch used intersection functions), one array per dispatch and
    // the binaries by label; then the core goes. An empty table once the core is gone.
    Ref<_KLNProgramAddressTable> endEncodingAndRetrieveProgramAddressTable();
    // ---- end of sampled compute table ----

private:
    TarnSorrelFamilySampledComputeContext_klnnext() = default;
    ~TarnSorrelFamilySampledComputeContext_klnnext() override = default;
};

