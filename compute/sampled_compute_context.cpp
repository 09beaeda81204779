// The classic sampled compute encoder: the compute encoder whose every dispatch writes a program-info
// record for the program it runs into the caller's ring.
#include <optional>

#include "compute/compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "programs/variants/user_program_variants.h"
#include "programs/variants/program_variant.h"
#include "raytracing/driver_intersection_table.h"
#include "submission/tarna_command_buffer.h"

namespace {

// The bound pipeline (null without one).
const Tarn::ComputePipeline* boundPipeline(const TarnSorrelFamilyComputeContext& e)
{
    // An encoder without an implementation counts as one without a pipeline.
    return e._impl ? e._impl->pipeline : nullptr;
}

// A threadgroup over the pipeline's maximum is not dispatched.
bool threadgroupFits(const Tarn::ComputePipeline& p, const uint32_t threads[3])
{
    // With a pipeline bound, a null size means the dispatch is dropped.
    if (!threads) return false;
    // The product is taken in 64 bits: 65536 x 65536 x 1 gives 4294967296, where 32 bits would
    // give 0 and pass. A zero dimension gives 0 and does pass.
    const uint64_t total = uint64_t{threads[0]} * threads[1] * threads[2];
    return total <= p.maxTotalThreadsPerThreadgroup;
}

}  // namespace

// Sets up the base encoder first and returns null if that fails, leaving the ring untouched. The
// ring writes into the caller's memory and takes no ownership of it here.
TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::initWithCommandBuffer_config_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config, void* programInfoBuffer, uint64_t capacity)
{
    if (!initWithCommandBuffer_config(cb, config)) return nullptr;
    _ring.records = static_cast<uint8_t*>(programInfoBuffer);
    // The ring counts in 32 bits, so a larger capacity is cut to 4294967295 instead of wrapping to
    // a small one.
    _ring.capacity = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
    // Project choice: this driver's devices always hand out encoder sampling ids.
    _ring.deviceSamplingIds = true;
    // Without a device implementation the sampling id keeps the value it had.
    if (cb && cb->apiDevice() && cb->apiDevice()->_impl) _ring.samplingId = cb->apiDevice()->_impl->nextSampledEncoderIdentifier();
    return this;
}

TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::reInitWithCommandBuffer_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, void* programInfoBuffer, uint64_t capacity)
{
    reInitWithCommandBuffer(cb);
    // A new ring from its start; the invocation count and the sampling id go on.
    _ring.records = static_cast<uint8_t*>(programInfoBuffer);
    _ring.capacity = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
    // Only the write position starts over, so records written after this call continue the
    // invocation numbers of those before it.
    _ring.index = 0;
    return this;
}

// Records one dispatch. Without a pipeline or a compute variant there is no program to name, so
// neither a record is written nor the invocation count moved.
void TarnSorrelFamilySampledComputeContext::sampleDispatch(const Tarn::ComputePipeline* pipeline)
{
    const Tarn::ComputeProgramVariant* v = pipeline ? pipeline->getComputeVariant() : nullptr;
    if (!v) return;
    _ring.write(Tarn::kProgramInfoCompute, v->code.allocation.gpuAddress, v->codeSize, false);
    ++_ring.invocation;
}

void TarnSorrelFamilySampledComputeContext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                       const uint32_t threads[3])
{
    // The pipeline is read before the dispatch and the same one is sampled after it, so the record
    // names the program the dispatch started with. Without a pipeline the base method still runs,
    // but nothing is sampled.
    const Tarn::ComputePipeline* p = boundPipeline(*this);
    if (p && !threadgroupFits(*p, threads)) return;
    {
        // The scope spans just the base dispatch and ends at the closing brace, before the record
        // is written. It is optional because it needs an implementation to refer to.
        std::optional<Tarn::UserCommandScope<Tarn::HAL300::EncoderComputeServiceA>> capture;
        if (_impl) capture.emplace(*_impl);
        TarnSorrelFamilyComputeContext::dispatchThreadgroups_threadsPerThreadgroup(threadgroups, threads);
    }
    sampleDispatch(p);
}

void TarnSorrelFamilySampledComputeContext::dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3],
                                                                                  const uint32_t threadsPerThreadgroup[3])
{
    const Tarn::ComputePipeline* p = boundPipeline(*this);
    // The limit applies to the threadgroup size, not to the grid; a grid of any size goes on to
    // the base method.
    if (p && !threadgroupFits(*p, threadsPerThreadgroup)) return;
    {
        std::optional<Tarn::UserCommandScope<Tarn::HAL300::EncoderComputeServiceA>> capture;
        if (_impl) capture.emplace(*_impl);
        TarnSorrelFamilyComputeContext::dispatchThreads_threadsPerThreadgroup(threads, threadsPerThreadgroup);
    }
    sampleDispatch(p);
}

void TarnSorrelFamilySampledComputeContext::dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(
    KLNResource* buffer, uint64_t offset, const uint32_t threads[3])
{
    const Tarn::ComputePipeline* p = boundPipeline(*this);
    // The threadgroup size comes from the caller even though the group counts are in the buffer,
    // so it can be checked here.
    if (p && !threadgroupFits(*p, threads)) return;
    TarnSorrelFamilyComputeContext::dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(buffer, offset,
                                                                                                                    threads);
    sampleDispatch(p);
}

void TarnSorrelFamilySampledComputeContext::dispatchThreadsWithIndirectBuffer_indirectBufferOffset(KLNResource* buffer, uint64_t offset)
{
    // No threadgroup size is passed to this form, so no limit is checked, and a sample is taken
    // whenever the pipeline has a variant.
    const Tarn::ComputePipeline* p = boundPipeline(*this);
    TarnSorrelFamilyComputeContext::dispatchThreadsWithIndirectBuffer_indirectBufferOffset(buffer, offset);
    sampleDispatch(p);
}

// Gathers the captured program addresses, ends the encoding and returns them as one table. The
// lists are copied out of the context before endEncoding. Without an implementation the result is
// a table with empty lists.
Ref<_KLNProgramAddressTable> TarnSorrelFamilySampledComputeContext::endEncodingAndRetrieveProgramAddressTable()
{
    KLNProgramAddressTableMappedBinaries entries;
    std::vector<KLNProgramAddressTableMappedBinaries> perInvocation;
    _KLNProgramAddressTable::InternalMappings binaries;
    if (_impl) {
        // Dispatches that used intersection functions may run the driver's intersection programs.
        Tarn::HAL300::EncoderComputeServiceA& c = *_impl;
        // The flag keeps a repeated call from appending the driver's programs twice. It is set
        // only once a table was obtained, so a call that got none leaves a later one free to try.
        if (c.captureProgramAddresses && !_driverIntersectionProgramsAppended &&
            c.rayPayloadSizes.hasRequirements() && c.device)
            if (Tarn::DriverIntersectionFunctionTableGen2* table = c.device->_impl->setupDriverIntersectionTableIfNeeded()) {
                table->appendProgramAddressTables(c.programAddressTables, c.binariesByKey);
                _driverIntersectionProgramsAppended = true;
            }
        entries = _impl->programAddressTables;
        perInvocation = _impl->commandTables;
        for (const auto& [label, list] : _impl->binariesByKey) binaries[label] = list;
    }
    endEncoding();
    return _KLNProgramAddressTable::initWithEncoderMappings_perInvocationMappings_internalMappings(
        std::move(entries), std::move(perInvocation), std::move(binaries));
}
