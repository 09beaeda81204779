// The classic blit command encoder. It implements no blit itself: it owns one context block in which
// two blit engines share one compute context (one kernel command stream, allocator and resource list),
// picks an engine for every operation, moves the command stream from one engine to the other when the
// pick changes, and hands the operation to the chosen engine.
//
// - The hardware engine (`Tarn::LegacyBlitContext`) writes through the blit dispatch context: compute
//   passes kept open across blits, fence lists attached to the commands it closes.
// - The kernel engine (`Tarn::BlitContext`) dispatches uber-blit kernels into the compute context's
//   own pass. It is used only when the kernel-blit feature is on; the API operations not built on it
//   yet report so.
//
// One thread at a time uses an encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "blit/blit_view_formats.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_overlap_tracker.h"
#include "blit/tarna_blit_sparse.h"
#include "blit/tarna_blit_sparse_mapping.h"
#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_context.h"
#include "memory/tarn_pooled_allocator.h"
#include "submission/tarna_encoder_base.h"

class TarnSorrelFamilyTexture;

namespace Tarn {

// ---- engine selection

namespace BlitUtil {

// Whether the kernel-blit feature is on: the preference, else the feature flag, else the host
// application's driver settings. Read once per process.
bool kernelBlitFeatureEnabled();
void resetKernelBlitFeatureForTesting();

// True when an operation on `texture` (null: none) must run on the hardware engine. The classic encoder
// uses the <false> instance (the hardware engine unless the feature is on), the newer compute encoder
// the <true> one (the kernel engine); either keeps multisampled textures on the hardware engine.
template <bool NextGeneration>
bool requireLegacyBlit(const TarnSorrelFamilyTexture* texture);
extern template bool requireLegacyBlit<false>(const TarnSorrelFamilyTexture*);
extern template bool requireLegacyBlit<true>(const TarnSorrelFamilyTexture*);

// The rule of two-texture copies: the destination decides first; the source is asked only when the
// destination allows the kernel engine.
bool requireLegacyBlitForCopy(const TarnSorrelFamilyTexture* destination, const TarnSorrelFamilyTexture* source,
                              bool (*decide)(const TarnSorrelFamilyTexture*) = &requireLegacyBlit<false>);

}  // namespace BlitUtil

// ---- hardware engine

// The blit dispatch context's generation parts: the update and wait fence lists it attaches to the
// commands it closes, the counter sampling of its pass, and the sparse-operation state (the open batch,
// its range tracker and the two flags the end of a pass reads).
class BlitDispatchContextGen2 : public BlitDispatchContext {
public:
    BlitDispatchContextGen2(HAL300::ContextCommon* context, const KLNBlitPassDescriptor* descriptor);
    // The resource-state encoder's: its commands carry stage bits 0x100 and its pass's counter sampling.
    struct ResourceStatePass {};
    BlitDispatchContextGen2(HAL300::ContextCommon* context, const KLNResourceStatePassDescriptor* descriptor,
                            ResourceStatePass);
    // ---- newer compute encoder: over its compute context, without pass descriptors (blit stage bits);
    // with `reloadStream` each pass first reloads the kernel-stream position (an encoder whose commands
    // interleave with other encoders').
    struct NextComputeEncoder {};
    BlitDispatchContextGen2(HAL300::ContextCommon* context, bool reloadStream, NextComputeEncoder);
    // ---- end of newer compute encoder
    uint32_t fenceCount() const;
    // Sparse mip tails: the location of (slice, level) of `texture` through the page-table walk (see
    // blit/tarna_blit_sparse.h).
    static uint64_t CalcLowASTCMipParams(const HAL300::Texture& texture, uint32_t slice, uint32_t level,
                                         uint32_t* offset);

    std::unique_ptr<FenceList> updateFenceList, waitFenceList;
    BlitCounterSamplingContextGen1 sampling;

    // ---- sparse mapping and batching (blit/tarna_blit_sparse_batch.cpp, blit/tarna_blit_sparse_mapping.cpp)
    // The scratch block goes back to the device's cache.
    ~BlitDispatchContextGen2() override;
    // With the flag the open sparse batch is dispatched first (the constructors set passBeginOverridden).
    bool beginComputePassIfNeeded(TarnStreamHardwareCommandRec** out, bool flushSparseBatch) override;
    // Dispatches the open batch and writes the sparse-state word when the pass used sparse textures.
    void endComputePass(TarnStreamHardwareCommandRec* command) override;
    // Before a compute blit: closes a command that is not a compute pass, or writes the pending sparse
    // update into the open pass; true when the pass uses sparse textures from now on.
    bool setupSparseStateForCompute(const HAL300::Texture* a, const HAL300::Texture* b) override;

    // Opens an empty batch of `type` (the previous one was dispatched).
    void startSparseTextureCoalescedDispatch(eTarnSparseTextureDispatchType type);
    // Add a record (at GPU `address`) to the open batch; false when it cannot join.
    bool tryCoalesceSparseTextureMapUnmap(TarnSparseTextureConstInputs* record, uint64_t address,
                                          eTarnSparseTextureDispatchType type);
    bool tryCoalesceSparseTextureMoveMap(TarnSparseTextureConstInputs* source, uint64_t address,
                                         const TarnSparseTextureConstInputs& destination, bool* dispatchNow);
    bool tryCoalesceSparseTextureGetCounter(TarnSparseTextureConstInputs* record, uint64_t address);
    // Dispatches the open batch when it holds records; closes it and empties the tracker either way.
    void dispatchCoalescedSparseTextureShaderBatch();

    // Every sparse operation but the indirect one.
    void sparseTexture(const SparseTextureOperation& operation);
    // One level and slice (z index: the depth slice within the operation); the heap pages it consumed.
    uint32_t sparseTextureImpl(const SparseTextureOperation& operation, eTarnSparseTextureDispatchType type,
                               uint32_t zIndex, bool packedTail);
    // A mapping whose region, level and slice the GPU reads at `indirectAddress` (in `indirectBuffer`).
    void sparseTextureIndirect(HAL300::Texture* texture, GantryKilnResource* const* resources,
                               GantryKilnResource* indirectBuffer, uint64_t indirectAddress, uint32_t mode);
    // Enters the operation's resources and makes room for its records; false when the list refused one.
    // *poolGrew: the record pool had to take a new buffer.
    bool bindSparseTexturePerSubDispatchResources(const SparseTextureOperation& operation, bool pagesWritable,
                                                  bool* poolGrew);
    // The scratch block, taken from the device's cache on first use.
    SparseRangeTracker* sparseRangeTracker();
    // The compression metadata of the moved macroblocks, from the source's metadata to the destination's.
    // False when the resource list refused its resources even in a fresh pass (the command is skipped).
    bool transferSparseCompressionMetadata(const SparseTextureOperation& operation);

    SparseBatchState sparseBatch;
    SparseRangeTracker* sparseTracker = nullptr;
    // Tiles of the record sparseTextureImpl wrote last (0 when it wrote none).
    uint32_t lastSparseRecordTiles = 0;
    bool sparseUpdatePending = false;
    bool passUsesSparse = false;

private:
    // Adds a record to the open batch, or dispatches it and opens a new one for the record; false when the
    // resource list refuses the operation even in a fresh pass.
    bool sparseBatchStep(const SparseTextureOperation& operation, eTarnSparseTextureDispatchType type,
                         TarnSparseTextureConstInputs*& record, uint64_t& address,
                         TarnSparseTextureConstInputs* destination, bool accepted, bool poolGrew);
    bool tryCoalesce(eTarnSparseTextureDispatchType type, TarnSparseTextureConstInputs* record, uint64_t address,
                     const TarnSparseTextureConstInputs* destination, bool* dispatchNow);
    void dispatchSparseHeapRecord(const TarnSparseTextureConstInputs& record, uint64_t address);
    void writeSparseStateWord(uint32_t word);
    // Where the scratch block came from (the device's cache outlives its encoders).
    PooledAllocator<8>* sparseTrackerCache = nullptr;
    // ---- end of sparse mapping and batching
};

namespace HAL300 {
class BlitDispatchContext final : public BlitDispatchContextGen2 {
public:
    using BlitDispatchContextGen2::BlitDispatchContextGen2;
};
}  // namespace HAL300

class LegacyBlitContext {
public:
    LegacyBlitContext(HAL300::EncoderComputeServiceA* compute, const KLNBlitPassDescriptor* descriptor,
                      TarnSorrelFamilyDevice* device);
    // The resource-state encoder's engine, over its own context.
    LegacyBlitContext(HAL300::ContextCommon* context, const KLNResourceStatePassDescriptor* descriptor,
                      TarnSorrelFamilyDevice* device);
    // ---- newer compute encoder: the engine over the encoder's compute context (see BlitDispatchContextGen2).
    LegacyBlitContext(HAL300::ContextCommon* context, TarnSorrelFamilyDevice* device, bool reloadStream,
                      BlitDispatchContextGen2::NextComputeEncoder);
    // ---- end of newer compute encoder

    // Fills with a pattern of 1, 2, 4, 8 or 16 bytes.
    void fillBuffer(KLNResource* buffer, uint64_t offset, uint64_t length, const void* pattern, uint64_t patternLength);
    // Ranges that overlap are copied in pieces, through the bounce buffer when they lie closer than 32 KiB.
    void copyBufferToBuffer(KLNResource* source, uint64_t sourceOffset, KLNResource* destination,
                            uint64_t destinationOffset, uint64_t size);
    void updateFence(uint16_t id);
    void waitForFence(uint16_t id);
    HAL300::ContextCommon& context() { return *dispatch.context; }

    // Raw view formats of the hardware engine's blits.
    using BlitFormatAliasType = Tarn::BlitFormatAliasType;
    static BlitViewFormat getTextureViewFormat(uint32_t bytesPerBlock, uint32_t sampleCount, uint64_t pixelFormat,
                                               uint32_t plane, BlitFormatAliasType aliasType, bool wide);

    // ---- texture fills (blit/tarna_blit_fills_encode.cpp)
    // Fills the region of (level, slice) with the pattern repeated: texture buffers as buffers, levels
    // with lossless compression by the fast clear of whole macroblocks with the edges through a view,
    // everything else through a raw view. An empty pattern encodes nothing. False, with nothing encoded,
    // for a level, slice or region outside the texture.
    bool fillTexture(KLNResource* texture, uint32_t level, uint32_t slice, const KLNRegion& region,
                     const void* pattern, uint64_t patternLength);
    // Mipmap generation (blit/tarna_blit_mipmaps_encode.cpp): every level from the one above it, by compute
    // blits for sparse single-sample textures, render blits for 3D textures and multi-level downsample
    // passes (blit/tarna_blit_downsample.cpp) for every other texture. Always true.
    bool generateMipmapsForTexture(KLNResource* texture);
    // ---- end of texture fills

    // ---- texture copies, buffer-texture copies and compression maintenance
    // (blit/tarna_blit_texture_copies.cpp, blit/tarna_blit_maintenance.cpp). Destination first.
    // Whole subresources, plane by plane; aliased memory is copied as bytes in a safe order.
    void copyTextureToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                              KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel, uint32_t sliceCount,
                              uint32_t levelCount);
    // One region of one plane.
    void copyTextureToTextureImpl(KLNResource* destination, uint32_t destinationPlane, uint32_t destinationSlice,
                                  uint32_t destinationLevel, KLNOrigin destinationOrigin, KLNResource* source,
                                  uint32_t sourcePlane, uint32_t sourceSlice, uint32_t sourceLevel,
                                  KLNOrigin sourceOrigin, KLNSize size);
    // Options bit 1 (value 2) selects the stencil plane of a depth-stencil texture.
    void copyBufferToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                             KLNOrigin destinationOrigin, KLNSize size, KLNResource* sourceBuffer, uint64_t sourceOffset,
                             uint64_t sourceBytesPerRow, uint64_t sourceBytesPerImage, uint64_t options);
    void copyTextureToBuffer(KLNResource* destinationBuffer, uint64_t destinationOffset, uint64_t destinationBytesPerRow,
                             uint64_t destinationBytesPerImage, KLNResource* source, uint32_t sourceSlice,
                             uint32_t sourceLevel, KLNOrigin sourceOrigin, KLNSize size, uint64_t options);
    // A lossless compressed level rewritten in place without compression (shared storage only).
    void optimizeContentsForUncompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level);
    // Every lossless compressed level copied onto itself through the compressing copy.
    void optimizeContentsForCompressedAccess(KLNResource* texture);
    // The same for one slice and level.
    void optimizeContentsForCompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level);
    // The metadata of a compressed level cleared to zero bytes.
    void invalidateCompressedTexture(KLNResource* texture, uint32_t slice, uint32_t level);
    // An uncompressed write waits for the pass's earlier writes: one barrier when any is tracked.
    void beforeUncompressedWrite();
    // ---- end of texture copies and compression maintenance

    HAL300::BlitDispatchContext dispatch;
    TarnSorrelFamilyDevice* device;
    // The bounce buffer of overlapping buffer copies: pool 18's buffer, taken on the first staged copy.
    GantryKilnResource* bounceBuffer = nullptr;
};

// ---- kernel engine: blit/tarna_kernel_blit_context.h

// Moves the command stream to the wanted engine (the kernel engine when `kernelWanted`) and updates
// `encodingLegacyBlit`; nothing when that engine is current.
void switchContextIfNeededImpl(bool kernelWanted, bool& encodingLegacyBlit, BlitContext* kernel,
                               LegacyBlitContext* hardware, HAL300::EncoderComputeServiceA* compute);

}  // namespace Tarn

class TarnSorrelFamilyBlitContext final
    : public TarnSorrelFamilyEncoder<TarnSorrelFamilyBlitEncoderBase, Tarn::LegacyBlitContext, Tarn::LegacyBlitContext*> {
public:
    static TarnSorrelFamilyBlitContext* alloc() { return new TarnSorrelFamilyBlitContext; }
    // Consumes the allocation's reference; nil when the command buffer has no core record or the
    // context block cannot be allocated.
    TarnSorrelFamilyBlitContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                 const KLNBlitPassDescriptor* descriptor);
    TarnSorrelFamilyBlitContext* reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer) override;
    void endEncoding() override;
    void deferredEndEncoding() override;
    Tarn::ComputeCounterSamplingContextGen1* coalescingSampling() override { return _impl ? &_impl->dispatch.sampling : nullptr; }
    // The hardware engine's update list (a fence update there keeps the encoder from coalescing).
    uint32_t updatedFenceCount() const override;
    // ---- counter sampling (blit/tarna_blit_counters.cpp): every method but the last two makes the
    // hardware engine current first, since the sampling record, the batch filter and the draw-token
    // range are its dispatch context's.
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer, uint64_t start,
                                                                  uint64_t end);
    // Copies samples [location, location + length) unchanged to the destination; a range past the
    // buffer is reported and nothing is encoded.
    void resolveCounters_inRange_destinationBuffer_destinationOffset(KLNCounterSampleBuffer* buffer, KLNRange range,
                                                                    KLNResource* destination, uint64_t destinationOffset);
    void filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t firstBatch, uint32_t lastBatch,
                                                               uint32_t filterIndex);
    bool commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max);
    uint32_t commandBatchIdOffset() const { return 0; }
    // Nothing is sampled between blits; applications built with newer SDKs are told so.
    void sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer* buffer, uint64_t index, bool barrier);
    // ---- end of counter sampling

    // ---- indirect-command-buffer blits (blit/tarna_blit_icb.cpp): on the engine of work without a
    // texture, the range cut to the commands the buffers hold.
    void resetCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range) override;
    void copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(KLNResource* source, KLNRange range,
                                                                           KLNResource* destination,
                                                                           uint64_t destinationIndex) override;
    // ---- end of indirect-command-buffer blits

    void updateFence(KLNFence* fence) override;
    void waitForFence(KLNFence* fence) override;
    void barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages) override;
    void synchronizeResource(KLNResource*) override {}
    void synchronizeTexture_slice_level(KLNResource*, uint64_t, uint64_t) override {}

    void fillBuffer_range_value(KLNResource* buffer, uint64_t offset, uint64_t length, uint8_t value) override;
    void fillBuffer_range_pattern4(KLNResource* buffer, uint64_t offset, uint64_t length, uint32_t pattern) override;
    void copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(KLNResource* source, uint64_t sourceOffset,
                                                                    KLNResource* destination, uint64_t destinationOffset,
                                                                    uint64_t size) override;
    void copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin) override;
    void generateMipmapsForTexture(KLNResource* texture) override;
    // ---- sparse mapping and access counters (regions in sparse tiles; mode 0 maps, 1 unmaps)
    void updateTextureMapping_mode_region_mipLevel_slice(KLNResource* texture, uint64_t mode, KLNRegion region,
                                                         uint64_t mipLevel, uint64_t slice) override;
    void updateTextureMappings_mode_regions_mipLevels_slices_numRegions(KLNResource* texture, uint64_t mode,
                                                                        const KLNRegion* regions,
                                                                        const uint64_t* mipLevels,
                                                                        const uint64_t* slices, uint64_t numRegions);
    void moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin);
    // Counters: width x height 4-byte values per depth slice of the region, from the buffer's offset.
    void getTextureAccessCounters_region_mipLevel_slice_resetCounters_countersBuffer_countersBufferOffset(
        KLNResource* texture, KLNRegion region, uint64_t mipLevel, uint64_t slice, bool resetCounters,
        KLNResource* countersBuffer, uint64_t countersBufferOffset);
    void resetTextureAccessCounters_region_mipLevel_slice(KLNResource* texture, KLNRegion region, uint64_t mipLevel,
                                                          uint64_t slice);
    // The region, level and slice read by the GPU from the buffer at the offset.
    void updateTextureMapping_mode_indirectBuffer_indirectBufferOffset(KLNResource* texture, uint64_t mode,
                                                                       KLNResource* indirectBuffer,
                                                                       uint64_t indirectBufferOffset);
    // ---- end of sparse mapping and access counters
    void optimizeIndirectCommandBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range) override;
    // ---- texture fills (blit/tarna_blit_fills_encode.cpp)
    void fillTexture_level_slice_region_bytes_length(KLNResource* texture, uint64_t level, uint64_t slice,
                                                     KLNRegion region, const void* bytes, uint64_t length);
    // ---- end of texture fills
    void copyFromTensor_sourceSlice_toTensor_destinationSlice(KLNResource* source, const KLNTensorSlice& sourceSlice,
                                                             KLNResource* destination,
                                                             const KLNTensorSlice& destinationSlice) override;

    // ---- texture copies, buffer-texture copies and compression maintenance
    void copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
        KLNResource* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow, uint64_t sourceBytesPerImage,
        KLNSize sourceSize, KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel,
        KLNOrigin destinationOrigin, uint64_t options);
    void copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow, uint64_t sourceBytesPerImage,
        KLNSize sourceSize, KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel,
        KLNOrigin destinationOrigin)
    {
        copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
            source, sourceOffset, sourceBytesPerRow, sourceBytesPerImage, sourceSize, destination, destinationSlice,
            destinationLevel, destinationOrigin, 0);
    }
    void copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationOffset, uint64_t destinationBytesPerRow,
        uint64_t destinationBytesPerImage, uint64_t options);
    void copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationOffset, uint64_t destinationBytesPerRow,
        uint64_t destinationBytesPerImage)
    {
        copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
            source, sourceSlice, sourceLevel, sourceOrigin, sourceSize, destination, destinationOffset,
            destinationBytesPerRow, destinationBytesPerImage, 0);
    }
    void copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNResource* destination,
        uint64_t destinationSlice, uint64_t destinationLevel, uint64_t sliceCount, uint64_t levelCount);
    void optimizeContentsForGPUAccess(KLNResource* texture);
    void optimizeContentsForGPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level);
    void optimizeContentsForCPUAccess(KLNResource* texture);
    void optimizeContentsForCPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level);
    // Read accessor 1 (or 2 with pattern 2) decompresses, accessor 2 with another pattern recompresses.
    void optimizeContentsForTexture_readAccessPattern_readAccessor(KLNResource* texture, uint64_t pattern,
                                                                   uint64_t accessor);
    void optimizeContentsForTexture_slice_level_readAccessPattern_readAccessor(KLNResource* texture, uint64_t slice,
                                                                               uint64_t level, uint64_t pattern,
                                                                               uint64_t accessor);
    void invalidateCompressedTexture(KLNResource* texture);
    void invalidateCompressedTexture_slice_level(KLNResource* texture, uint64_t slice, uint64_t level);
    // The engine of `texture` runs a compression-maintenance callable.
    template <class Hardware>
    void runMaintenance(const char* method, KLNResource* texture, Hardware&& hardware);
    // ---- end of texture copies, buffer-texture copies and compression maintenance

    // Null before the encoder opens and after its work was finished or freed.
    Tarn::BlitDispatchContext* dispatchContext() const { return _impl ? &_impl->dispatch : nullptr; }

    // `_impl` (the base's) is the context block, which begins with the hardware engine.
    Tarn::BlitContext* _impl_compute = nullptr;
    Tarn::HAL300::EncoderComputeServiceA* _ctx_compute = nullptr;
    bool encodingLegacyBlit = true;

private:
    TarnSorrelFamilyBlitContext() { _impl = nullptr; }
    ~TarnSorrelFamilyBlitContext() override;
    // Destroys the dispatch and compute contexts and frees the block.
    void freeContextBlock();
    // False, with the misuse reported under `method`, once the encoder's work is finished.
    bool hasContexts(const char* method) const;
    // The engine-neutral order: switch to the engine the answer names, then run that engine's callable.
    template <class Kernel, class Hardware>
    void runOnEngine(bool hardwareNeeded, Kernel&& kernel, Hardware&& hardware);
    // Hardware-only methods: the hardware engine becomes current in place.
    void makeHardwareCurrent();
};
