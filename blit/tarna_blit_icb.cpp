/*
 * Copies and resets ranges of commands in indirect command buffers, in two forms. The kernel form
 * writes a small argument record and dispatches a compute program with one grid position per
 * command; the TA form starts a hardware command and draws with one vertex per command. Neither
 * form checks indices against the buffers, so a range should pass through clampICBBlitRange before
 * it reaches them. The compute flag travels with each request and tells the programs which type of
 * command buffer they work on.
 */
#include "blit/tarna_blit_icb.h"

#include <algorithm>
#include <vector>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_render_commands.h"
#include "blit/tarna_blit_ta.h"
#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "programs/blit_program_variants.h"
#include "programs/driver_program_keys.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

namespace {

constexpr uint32_t kTraceBegin = 0x43, kTraceEnd = 0x44;
constexpr uint32_t kUsageDriverResident = 0x80;
// The TA blits' vertex tables: 16 argument slots (all zero here) and 8 driver slots.
constexpr size_t kVertexArgumentSlots = 16, kVertexDriverSlots = 8;
// The kernel form's record: 31 bytes of room hold 16 bytes at the next multiple of 16.
constexpr uint32_t kIcbArgumentPool = 3;
constexpr uint64_t kIcbArgumentRoom = 31, kIcbArgumentAlignment = 16;
constexpr uint32_t kDestinationSlot = 0, kSourceSlot = 1, kIcbArgumentSlot = 2;

// The compute implementation is asked first, then the render one. A buffer with neither counts 0
// commands, which makes clampICBBlitRange return an empty range.
uint64_t commandCount(const TarnSorrelFamilyIndirectCommandBuffer& icb)
{
    if (icb._computeImpl) return icb._computeImpl->commandCount;
    if (icb._renderImpl) return icb._renderImpl->commandCount;
    return 0;
}

}  // namespace

uint32_t icbComputeFlag(const TarnSorrelFamilyIndirectCommandBuffer& icb)
{
    return icb._type == TarnSorrelFamilyIndirectCommandBuffer::kTypeCompute ? 1 : 0;
}

// Shortens a range to what both buffers hold. With 100 destination commands, index 90 and count 20
// leave 10; a source of 50 commands read from 45 cuts that to 5. A start at or past either end, or
// a count of 0, gives the empty range.
ICBBlitRange clampICBBlitRange(const TarnSorrelFamilyIndirectCommandBuffer& destination,
                                              uint64_t destinationIndex,
                                              const TarnSorrelFamilyIndirectCommandBuffer* source, uint64_t sourceIndex,
                                              uint64_t count)
{
    const uint64_t d = commandCount(destination);
    if (destinationIndex >= d) return {};
    // Subtracting is sound because the index was just checked to be below d; adding index and
    // count instead could overflow 64 bits.
    count = std::min(count, d - destinationIndex);
    // A null source means there is nothing to read, as for a reset; only the destination then
    // limits the count, and the source index becomes 0.
    if (source) {
        const uint64_t s = commandCount(*source);
        if (sourceIndex >= s) return {};
        count = std::min(count, s - sourceIndex);
    }
    if (count == 0) return {};
    // Command counts are 32-bit, so every value fits.
    return ICBBlitRange{static_cast<uint32_t>(destinationIndex), static_cast<uint32_t>(source ? sourceIndex : 0),
                        static_cast<uint32_t>(count)};
}

// Encodes the operation as one compute dispatch inside the caller's encoder and puts the caller's
// pipeline back afterwards. Returns without encoding when the encoder, device or pipeline is
// missing or the count is 0.
template <class E>
void KernelBlitContext<E>::blitICBCommon(GantryKilnResource* destination, uint32_t destinationIndex, GantryKilnResource* source,
                                uint32_t sourceIndex, uint32_t count, ICBBlitOpType operation, uint32_t computeFlag)
{
    if (!compute || !device || !device->_impl || count == 0) return;
    Compute& c = *compute;
    UberBlitProgramKey key;
    key.value = uint32_t(UberBlitOperation::IndirectCommands);
    ComputePipeline* pipeline = device->_impl->findOrCreateUberBlitPipeline(key);
    if (!pipeline) return;

    auto& allocator = c.dataBufferAllocator;
    // The remapped index p is needed again below to find the pool's buffer, whereas the allocator
    // calls take the unmapped class.
    const uint32_t p = allocator.remapDBClass(kIcbArgumentPool);
    if (!allocator.isBound(p)) allocator.initializeOnDemandDataBufferSlow(p);
    uint64_t recordGpu = 0;
    uint8_t* at = reserveGrowOrAbort(allocator, kIcbArgumentPool, kIcbArgumentRoom) == ReserveResult::Reserved
                      ? allocator.take(kIcbArgumentPool, UberBlitICBArgumentsLayout::kSize, kIcbArgumentAlignment, &recordGpu)
                      : nullptr;
    // Read after the reservation, so that a pool which grew there is bound with its current
    // buffer.
    GantryKilnResource* pool = c.storage->poolBuffers[p].resource;
    if (!at || !pool) {
        KLNReportFailure("blitICBCommon", __LINE__, "%s", "No room for the indirect-command blit's arguments");
        return;
    }
    using A = UberBlitICBArgumentsLayout;
    const std::span<uint8_t> record(at, A::kSize);
    sysRecordSet(record, A::destinationIndex, destinationIndex);
    sysRecordSet(record, A::sourceIndex, sourceIndex);
    sysRecordSet(record, A::computeFlag, computeFlag);
    sysRecordSet(record, A::operation, operation);

    // Either resource may be null and its slot is then left as it was; the argument record is
    // bound in every case.
    if (destination) dispatch.bindBuffer(destination, destination->_res.gpuAddress, kDestinationSlot);
    if (source) dispatch.bindBuffer(source, source->_res.gpuAddress, kSourceSlot);
    dispatch.bindBuffer(pool, recordGpu, kIcbArgumentSlot);
    c.barriers.extraFlags |= kKernelBlitComputeStageBit;

    // Remembered before the switch, since the dispatch must not leave the blit's pipeline in place
    // for the caller's next one.
    ComputePipeline* previous = c.pipeline;
    c.setPipelineCommon(pipeline);
    const uint32_t grid[3] = {count, 1, 1};
    // One threadgroup takes the whole range if it fits: 10 commands give 10 threads, 1000 with a
    // limit of 512 give 512. The outer max keeps the width at 1 if the pipeline reports 0.
    const uint32_t threads[3] = {std::max(1u, std::min(count, pipeline->maxTotalThreadsPerThreadgroup)), 1, 1};
    dispatch.execute(key.value, grid, threads);
    // Concurrent dispatches are not ordered among themselves, so this one needs an explicit
    // barrier before later work may rely on the commands it wrote.
    if (c.dispatchType == KLNDispatchTypeConcurrent) dispatch.barrier();
    if (previous) c.setPipelineCommon(previous);
}

namespace {

// The TA form of both operations: the destination (or the reset's buffer) written, the copy's source
// read, one vertex per command.
bool blitICBWithTA(BlitDispatchContext& dispatch, GantryKilnResource* destination, uint32_t destinationIndex,
                   GantryKilnResource* source, uint32_t sourceIndex, uint32_t count, uint32_t computeFlag, bool copy)
{
    HAL300::ContextCommon& c = *dispatch.context;
    // Checked before the hardware command starts, so a false return here leaves nothing to close.
    // A reset legitimately has no source.
    if (!destination || (copy && !source)) return false;
    blitTraceEvent(c, kTraceBegin);
    TarnStreamHardwareCommandRec* rec = nullptr;
    if (!dispatch.startTAHardwareCommand(&rec)) return false;
    const GantryKilnResource* written[3] = {destination, nullptr, nullptr};
    const GantryKilnResource* read[3] = {source, nullptr, nullptr};
    dispatch.bindTAResources(written, source ? read : nullptr);
    c.device->_impl->_alwaysResident.forEach(
        [&](const GantryAllocationRecord* r) { GantryResourceListAddResource(c.resourceList, r, kUsageDriverResident); });

    // The same word selects the vertex program and names the draw in the log, so the operation and
    // the flag must be set before the key is taken from it.
    BlitVertexWord word;
    word.set(BlitVertexWord::operation, copy ? BlitVertexWord::kCopyIndirectCommands : BlitVertexWord::kResetIndirectCommands);
    word.set(BlitVertexWord::indirectCommandFlag, computeFlag ? 1 : 0);
    BlitVertexProgramKey key;
    key.value = word.key;
    const HAL300::BlitVertexProgramVariant* variant = c.device->_impl->findOrCreateBlitProgramVariant(key);
    bool ok = variant && variant->esl;
    if (ok) {
        // Eight zeroed driver slots form a 64-byte table. Fields not set below, such as the source
        // index of a reset, therefore read as 0.
        std::vector<uint64_t> arguments(kVertexArgumentSlots, 0), driver(kVertexDriverSlots, 0);
        using D = BlitVertexDriverTableLayout;
        const std::span<uint8_t> table(reinterpret_cast<uint8_t*>(driver.data()), driver.size() * 8);
        sysRecordSet(table, D::sourceAddress, copy ? source->_res.gpuAddress : 0);
        sysRecordSet(table, D::destinationAddress, destination->_res.gpuAddress);
        if (copy) sysRecordSet(table, D::sourceIndex, sourceIndex);
        sysRecordSet(table, D::destinationIndex, destinationIndex);
        dispatch.setupVertexSpillBuffer(*variant, rec);
        dispatch.encodeTACommonDrawState();
        ok = dispatch.encodeTADraw(blitVertexProgramView(*variant), arguments, driver, count, 1);
        // Tests and tools aside, the log is optional; when present it records the draw whether or
        // not encoding it succeeded.
        if (dispatch.renderBlitLog) dispatch.renderBlitLog->push_back({word.key, arguments, driver, count});
    }
    // The hardware command is already open, so a failure cannot simply return: the command is
    // marked skipped and still ended, which keeps start and end paired.
    if (!ok) blitMarkCommandSkipped(c, rec);
    dispatch.endTAHardwareCommand(rec);
    blitTraceEvent(c, kTraceEnd);
    return ok;
}

}  // namespace

bool BlitDispatchContext::blitCopyICBWithTA(GantryKilnResource* destination, uint32_t destinationIndex,
                                            GantryKilnResource* source, uint32_t sourceIndex, uint32_t count,
                                            uint32_t computeFlag)
{
    return blitICBWithTA(*this, destination, destinationIndex, source, sourceIndex, count, computeFlag, true);
}

// Passes a null source and index 0, so only the destination is bound and addressed.
bool BlitDispatchContext::blitResetICBWithTA(GantryKilnResource* buffer, uint32_t first, uint32_t count,
                                             uint32_t computeFlag)
{
    return blitICBWithTA(*this, buffer, first, nullptr, 0, count, computeFlag, false);
}

// blitICBCommon is defined in this source file, so code elsewhere can link only against the
// encoder types instantiated here; a new one needs its own line.
template class KernelBlitContext<CommandEncoding>;
template class KernelBlitContext<CommandEncodingNext>;

}  // namespace Tarn
