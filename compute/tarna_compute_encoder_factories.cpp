// The compute encoders' makers of both command-buffer generations, and the newer command buffer's
// work that drives compute encoders of its own (timestamps, counter-heap resolves, compute syncs and
// the internal sparse-mapping encoder).
#include "compute/compute_encoder.h"
#include "compute/compute_encoder_klnnext.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_encoder_factories.h"

namespace Tarn {

// Hands out the classic encoder's table. The pointer goes into a table kept for the process, so
// the caller neither frees it nor has to copy it.
const DataBufferPoolConfig* computeEncoderDataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return ComputeUSCStateLoader::dataBufferConfigs(config);
}

}  // namespace Tarn

// ---- classic -------------------------------------------------------------------------------------------

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::newComputeEncoder(const EncoderComputeServiceConfigA& config)
{
    // The init method returns the object itself or, on failure, releases it and returns null.
    // Adopting that result takes over the reference made by alloc(), and a refused init comes out
    // as an empty Ref.
    return Ref<KLNComputeCommandEncoder>::adopt(TarnSorrelFamilyComputeContext::alloc()->initWithCommandBuffer_config(this, config));
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::newSampledComputeEncoder(const EncoderComputeServiceConfigA& config,
                                                                                     void* programInfoBuffer,
                                                                                     uint64_t capacity)
{
    // Same ownership as the unsampled maker. The program-information buffer and its capacity are
    // stored as given, without a check that they fit each other.
    return Ref<KLNComputeCommandEncoder>::adopt(
        TarnSorrelFamilySampledComputeContext::alloc()->initWithCommandBuffer_config_programInfoBuffer_capacity(
            this, config, programInfoBuffer, capacity));
}

// ---- newer generation ----------------------------------------------------------------------------------

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyCommandBuffer_klnnext::internalSparseMappingEncoder() const
{
    // The unchecked downcast rests on allocateInternalSparseMappingEncoder filling this slot with
    // exactly this type. An empty slot comes back as null, so callers test the result before using
    // it.
    return static_cast<TarnSorrelFamilyComputeContext_klnnext*>(_internalSparseMappingEncoder.get());
}

void TarnSorrelFamilyCommandBuffer_klnnext::destroyInternalSparseMappingEncoderCore()
{
    // Only the core goes: the encoder object stays in its slot with a null _impl, and its encoding
    // methods then return at their first test. Because the slot stays filled,
    // allocateInternalSparseMappingEncoder makes no second encoder afterwards.
    if (TarnSorrelFamilyComputeContext_klnnext* e = internalSparseMappingEncoder()) e->destroyImpl();
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer_klnnext::computeCommandEncoder()
{
    return newComputeEncoder();
}

Ref<TarnSorrelFamilyComputeContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::newComputeEncoder()
{
    // Set before the encoder is tried, so the mark stays even when the init refuses and the caller
    // gets an empty Ref.
    if (_impl) _impl->priorityUsed = 1;
    return Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator_captureProgramAddressTable(
            this, allocator(), false));
}

void TarnSorrelFamilyCommandBuffer_klnnext::allocateInternalSparseMappingEncoder()
{
    // One internal encoder serves the whole command buffer; a repeated call returns here and
    // leaves the existing one and its pending work alone.
    if (_internalSparseMappingEncoder) return;
    if (_impl) _impl->priorityUsed = 1;
    // The queue-sparse init differs from the ordinary one in three ways: its memory comes from
    // another block of the allocator, it does not become the current encoder, and it opens no pass
    // until its first work. It also holds no reference back to this command buffer, since the two
    // would otherwise keep each other alive.
    _internalSparseMappingEncoder = Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBufferForQueueSparseOperation_allocator(
            this, allocator()));
}

bool TarnSorrelFamilyCommandBuffer_klnnext::internalEncoderMayOpenWork(const char* method) const
{
    // Internal work may start when no encoder is current or when the current one is the internal
    // encoder itself. Any other open encoder is reported under the caller's method name, and the
    // caller has to heed the false result, as nothing else stops the work here.
    const KLNCommandEncoder* internal = _internalSparseMappingEncoder.get();
    if (!_currentCommandEncoder || _currentCommandEncoder == internal) return true;
    KLNReportFailure(method, __LINE__, "%s", "The internal encoder cannot encode while another encoder is encoding");
    return false;
}

// Closes the internal encoder's kick but keeps the encoder: its next work opens a new pass through
// core(). Without an internal encoder there is nothing to do.
void TarnSorrelFamilyCommandBuffer_klnnext::commitEncoder()
{
    // The internal encoder's pending work (and the fences it waits for or updates) reaches the kernel
    // before later mapping records.
    if (TarnSorrelFamilyComputeContext_klnnext* e = internalSparseMappingEncoder()) e->endPendingWork();
}

Ref<TarnSorrelFamilyComputeContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::sampledComputeCommandEncoder()
{
    checkSampling("sampledComputeCommandEncoder", "Sampling not enabled on ComputeCommand.device");
    return Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilySampledComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator(this, allocator()));
}

Ref<TarnSorrelFamilyComputeContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::sampledComputeCommandEncoder_capacity(
    void* programInfoBuffer, uint64_t capacity)
{
    constexpr const char* kMethod = "sampledComputeCommandEncoder:capacity:";
    // The two arguments are tested separately, so a non-null buffer with a capacity of 64 gives
    // two reports. Neither value is passed on; the encoder made below is the same as for null and
    // 0.
    if (programInfoBuffer) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    if (capacity) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    return sampledComputeCommandEncoder();
}

// ---- timestamps and counter heaps ----------------------------------------------------------------------

void TarnSorrelFamilyCommandBuffer_klnnext::writeTimestampIntoHeap_atIndex(Tarn::TarnCounterStorage* heap, uint64_t index)
{
    // Passes still to be merged keep their timestamps' place open.
    if (index > UINT32_MAX || holdsMergeableRender()) return;
    // The index is narrowed to 32 bits further down. The test above keeps larger values out, as
    // 0x100000000 would otherwise turn into index 0.
    if (_impl) _impl->priorityUsed = 1;
    // A short-lived encoder carries just this timestamp. While open it is the command buffer's
    // current encoder, so it goes through the same admission test as an application's encoder, and
    // a refusal leaves the timestamp unwritten.
    Ref<TarnSorrelFamilyComputeContext_klnnext> encoder = Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator_captureProgramAddressTable(
            this, allocator(), false));
    if (!encoder) return;
    encoder->setLabel("DriverCmdBufLevelTimestampCounter");
    // Marked before the timestamp is added and the encoder ends, because ending destroys the core
    // that holds this flag.
    encoder->_impl->commandBufferLevelTimestampEncoder = true;
    // The progress marker in front of the timestamp needs the compute progress-marker driver program,
    // which the driver-program subsystem makes; without it the timestamp alone is written.
    encoder->addCommandBufferLevelTimestamp(heap, static_cast<uint32_t>(index));
    // Ends explicitly rather than leaving it to the Ref: this closes the kick and frees the
    // current-encoder slot for the next encoder.
    encoder->endEncoding();
}

// Shared body of both public resolve forms. The order matters: wait for the fence, record the
// resolve, update the other fence, then end, which closes the kick and destroys the core. Either
// fence may be null and is then skipped.
void TarnSorrelFamilyCommandBuffer_klnnext::resolveCounterHeap(Tarn::TarnCounterStorage* heap, uint64_t location,
                                                               uint64_t length, uint64_t destAddress,
                                                               GantryKilnResource* destResource, KLNFence* waitFence,
                                                               KLNFence* updateFence)
{
    if (holdsMergeableRender()) return;
    if (_impl) _impl->priorityUsed = 1;
    Ref<TarnSorrelFamilyComputeContext_klnnext> encoder = Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator_captureProgramAddressTable(
            this, allocator(), false));
    if (!encoder) return;
    encoder->setLabel("TimestampCounterResolve");
    // Both fence calls get the same stage, but this encoder's fence methods do not read their
    // stage argument: the fences apply to the encoder as a whole.
    constexpr uint64_t kResolveStage = 0x10000000;
    if (waitFence) encoder->waitForFence_beforeEncoderStages(waitFence, kResolveStage);
    // Location and length count 8-byte entries, while the encoder takes bytes: location 4 and
    // length 16 become offset 32 and size 128.
    encoder->internalResolveCounterHeap_offset_size_destAddress_destResource(heap, location * 8, length * 8, destAddress,
                                                                            destResource);
    if (updateFence) encoder->updateFence_afterEncoderStages(updateFence, kResolveStage);
    encoder->endEncoding();
}

void TarnSorrelFamilyCommandBuffer_klnnext::resolveCounterHeap_withRange_intoBuffer_atOffset_waitFence_updateFence(
    Tarn::TarnCounterStorage* heap, uint64_t location, uint64_t length, GantryKilnResource* buffer, uint64_t offset,
    KLNFence* waitFence, KLNFence* updateFence)
{
    // A null buffer gives address 0 whatever the offset is. The buffer itself is passed along too,
    // so that the encoder can enter it in the kick as written.
    const uint64_t address = buffer ? buffer->_res.gpuAddress + offset : 0;
    resolveCounterHeap(heap, location, length, address, buffer, waitFence, updateFence);
}

void TarnSorrelFamilyCommandBuffer_klnnext::resolveCounterHeap_withRange_intoBuffer_waitFence_updateFence(
    Tarn::TarnCounterStorage* heap, uint64_t location, uint64_t length, uint64_t rangeAddress, KLNFence* waitFence,
    KLNFence* updateFence)
{
    // Only an address is known in this form, so no destination resource is entered in the kick;
    // the heap's backing still is.
    resolveCounterHeap(heap, location, length, rangeAddress, nullptr, waitFence, updateFence);
}

void TarnSorrelFamilyCommandBuffer_klnnext::
    encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        uint32_t backSrc, uint32_t backDst, uint32_t frontSrc, uint32_t frontDst)
{
    // The encoder dispatches nothing: it exists to carry the four barrier masks, which are merged
    // into its barrier state before ending closes the pass.
    Ref<TarnSorrelFamilyComputeContext_klnnext> encoder = newComputeEncoder();
    if (!encoder) return;
    encoder->encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        backSrc, backDst, frontSrc, frontDst);
    encoder->endEncoding();
}
