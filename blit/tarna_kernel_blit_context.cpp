/*
 * Encodes buffer fills and copies as compute kernel launches, with one template body serving a
 * classic and a newer command encoding that differ in how they bind and order work. A long fill or
 * copy is first cut into blits of bounded size, and copies whose plan is staged travel through a
 * bounce buffer kept for later copies. Each blit is then split into at most three pieces, by bytes
 * at the ends and by wider elements between, and each piece becomes one launch with its own
 * argument record. Bindings and the pipeline have to be in place before a launch, and a barrier
 * has to be encoded before the launch that depends on it.
 */
#include "blit/tarna_kernel_blit_context.h"

#include <algorithm>
#include <cstring>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_compute_blits.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "programs/driver_program_keys.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

// Splits a blit into a byte-wise head up to an aligned destination, a body of whole elements and a
// byte-wise tail. With destination 0x1003, source 0x2007 and size 50, the addresses differ by a
// multiple of 4 but not of 8, so the shift is 2. The head is 1 byte, the body 12 elements of 4
// bytes from offset 1, and the tail 1 byte at offset 49.
KernelBufferBlitPlan planKernelBufferBlit(uint64_t destinationAddress, uint64_t sourceAddress, uint32_t size,
                                          bool fill)
{
    KernelBufferBlitPlan plan;
    const uint32_t d = uint32_t(destinationAddress), s = uint32_t(sourceAddress);
    uint32_t shift = 4;
    // Source and destination can share an alignment only up to the lowest set bit of their
    // difference, so this bounds the element, with 16 bytes as the ceiling. The low 32 bits are
    // enough for that. Equal low halves are kept out because the count of trailing zeros is
    // undefined for 0; they keep the shift of 4, as does a fill, which has no source address to
    // agree with.
    if (!fill && d != s) shift = std::min(uint32_t(__builtin_ctz(d - s)), 4u);
    plan.elementShift = shift;
    const uint64_t element = uint64_t{1} << shift;
    const uint64_t aligned = (destinationAddress + element - 1) & ~(element - 1);
    // A blit that ends before the aligned address is all head; body and tail then come out as 0.
    const uint32_t head = uint32_t(std::min<uint64_t>(size, aligned - destinationAddress));
    const uint32_t body = (size - head) >> shift;
    const uint32_t tail = size - head - (body << shift);
    const KernelBufferBlitPiece pieces[3] = {{0, head, 1}, {head, body, uint32_t(element)}, {head + (body << shift), tail, 1}};
    // Empty pieces are dropped, so no launch is made with an empty grid.
    for (const KernelBufferBlitPiece& p : pieces)
        if (p.count) plan.pieces[plan.pieceCount++] = p;
    return plan;
}

// Repeats the pattern until it fills at least 16 bytes, the element size a fill's body uses. A
// 4-byte pattern is written four times, while a 32-byte one is copied once and stays 32 bytes
// long. On false nothing has been written to the output or the length.
bool expandKernelFillPattern(const uint8_t* pattern, uint32_t patternLength, uint8_t* out, uint32_t capacity,
                             uint32_t* expandedLength)
{
    // The length has to be a power of two: it then divides the expanded length exactly, and the
    // copy loop below ends on it without overshooting.
    if (!pattern || !out || patternLength == 0 || (patternLength & (patternLength - 1)) != 0) return false;
    const uint32_t length = std::max(16u, patternLength);
    if (length > capacity) return false;
    for (uint32_t at = 0; at < length; at += patternLength) std::memcpy(out + at, pattern, patternLength);
    if (expandedLength) *expandedLength = length;
    return true;
}

// Both starts are the same offset because the source and destination are bound at the beginning of
// the blit and a piece only moves along them. The pattern length is the caller's own, not the
// expanded one, and is 0 for a copy.
UberBlitBufferArguments uberBlitBufferArguments(const KernelBufferBlitPiece& piece, uint32_t patternLength)
{
    using A = UberBlitBufferArgumentsLayout;
    UberBlitBufferArguments r;
    r.set(A::sourceStart, piece.start);
    r.set(A::destinationStart, piece.start);
    r.set(A::elementSize, piece.elementSize);
    r.set(A::patternLength, patternLength);
    r.set(A::sourceIsBuffer, 1);
    return r;
}

// Lays buffer, texture and sampler slots one after another in a single zeroed block. The offsets
// have to be set before the block is allocated, since its size is asked of the table itself.
// Returns null when the memory cannot be had.
std::unique_ptr<HAL300::ConfigurableLayoutUserArgumentTable> makeKernelBlitArgumentTable()
{
    constexpr uint32_t kBuffers = 3, kTextures = 4, kSamplers = 1;
    auto t = std::make_unique<HAL300::ConfigurableLayoutUserArgumentTable>();
    t->bufferCount = kBuffers;
    t->textureCount = kTextures;
    t->samplerCount = kSamplers;
    t->bufferOffset = 0;
    t->textureOffset = kBuffers * kArgumentTableBufferSlot;
    t->samplerOffset = t->textureOffset + kTextures * kArgumentTableTextureSlot;
    t->sectionsEnd = t->strideOffset = t->samplerOffset + kSamplers * kArgumentTableSamplerSlot;
    t->block = static_cast<uint8_t*>(std::calloc(1, t->blockSize()));
    if (!t->block) return nullptr;
    return t;
}

template <class E>
void KernelBlitDispatchContext<E>::barrier()
{
    computeContext->encodeBarrier(kDataBufferPoolComputeControlStream, 0, false, false);
    // Remembered until the next launch, which reports it in its log entry.
    barrierSinceLaunch = true;
}

template <class E>
void KernelBlitDispatchContext<E>::bindBuffer(GantryKilnResource* resource, uint64_t address, uint32_t slot)
{
    if constexpr (kClassic) {
        // This encoding binds a resource and an offset, so the absolute address is turned back
        // into a distance from the resource's base. The resource must therefore be non-null and
        // the address not below its base.
        computeContext->setBuffer_impl(resource, address - resource->_res.gpuAddress, slot, 0);
    } else {
        // The kernel reads the address from the table; the resource stays on the encoder's lists.
        (void)resource;
        if (argumentTable && slot < argumentTable->bufferCount)
            std::memcpy(argumentTable->bufferSlot(slot), &address, sizeof address);
    }
}

template <class E>
void KernelBlitDispatchContext<E>::bindBytes(const void* bytes, uint32_t length, uint32_t slot)
{
    if constexpr (kClassic) {
        computeContext->setBytes_length_atIndex(bytes, length, slot);
    } else {
        // The newer encoding has no inline bytes here: they are copied to data-buffer memory and
        // the slot receives that memory's GPU address.
        uint64_t gpu = 0;
        uint8_t* at = computeContext->allocateDataBuffer(&gpu, length, false);
        if (at && length) std::memcpy(at, bytes, length);
        if (argumentTable && slot < argumentTable->bufferCount) std::memcpy(argumentTable->bufferSlot(slot), &gpu, sizeof gpu);
    }
}

template <class E>
void KernelBlitDispatchContext<E>::execute(uint32_t operation, const uint32_t grid[3], const uint32_t threads[3])
{
    Compute& c = *computeContext;
    // The entry is taken before the launch, while the slots still hold this piece's bindings and
    // the barrier flag has not been cleared.
    if (dispatchLog) {
        KernelBlitDispatchLogEntry e;
        e.operation = operation;
        e.barrierBefore = barrierSinceLaunch;
        // One loop covers both the three buffer slots and the three grid axes.
        for (uint32_t i = 0; i < 3; ++i) {
            if constexpr (kClassic) e.buffers[i] = c.userTable.bufferAddress[i];
            else if (argumentTable) std::memcpy(&e.buffers[i], argumentTable->bufferSlot(i), sizeof e.buffers[i]);
            e.grid[i] = grid[i];
        }
        dispatchLog->push_back(e);
    }
    barrierSinceLaunch = false;
    if constexpr (kClassic) {
        c.executeKernelThreadsInternal(kDataBufferPoolComputeControlStream, grid, threads);
    } else {
        // The blit's table is current for this launch only. Project choice: whatever was current before
        // (none included) is current again, so the blit's table never outlives its launch.
        HAL300::ConfigurableLayoutUserArgumentTable* application = currentArgumentTable ? *currentArgumentTable : nullptr;
        if (currentArgumentTable) *currentArgumentTable = argumentTable;
        c.executeKernelThreadsInternal(kDataBufferPoolComputeControlStream, grid, threads);
        if (currentArgumentTable) *currentArgumentTable = application;
    }
}

// A non-null pattern selects a fill, and the source is then ignored. False means that nothing was
// encoded; a size of 0 succeeds without encoding anything, but only after the arguments and the
// pattern have been checked.
template <class E>
bool KernelBlitDispatchContext<E>::blitCDMBuffer(GantryKilnResource* destination, uint64_t destinationAddress,
                                                 GantryKilnResource* source, uint64_t sourceAddress, uint32_t size,
                                                 const uint8_t* pattern, uint32_t patternLength)
{
    const bool fill = pattern != nullptr;
    // ---- addresses alone: the newer encoding binds addresses only, so its copies need no resources
    const bool resourcesMissing = !destination || (!fill && !source);
    if (!computeContext || !device || !device->_impl || (kClassic && resourcesMissing)) return false;
    // ---- end of addresses alone
    if (!kClassic && !argumentTable) return false;
    uint8_t expanded[kMaxPatternLength];
    uint32_t expandedLength = 0;
    if (fill && !expandKernelFillPattern(pattern, patternLength, expanded, sizeof expanded, &expandedLength))
        return false;
    if (size == 0) return true;

    UberBlitProgramKey key;
    key.value = uint32_t(UberBlitOperation::BufferCopyFillOrTextureToBuffer);
    ComputePipeline* pipeline = device->_impl->findOrCreateUberBlitPipeline(key);
    const KernelBufferBlitPlan plan = planKernelBufferBlit(destinationAddress, sourceAddress, size, fill);

    Compute& c = *computeContext;
    if (fill) {
        bindBytes(expanded, expandedLength, kSourceSlot);
    } else {
        bindBuffer(source, sourceAddress, kSourceSlot);
    }
    bindBuffer(destination, destinationAddress, kDestinationSlot);

    // The newer encoding's buffer blits neither track nor place barriers; its operations order their
    // own dependent pieces.
    if (kClassic && trackDependencies && tracker) {
        const GPUVirtualAddressRange read = fill ? GPUVirtualAddressRange{} : GPUVirtualAddressRange{sourceAddress, size};
        // One check covers the whole blit, ahead of its first launch. A fill passes an empty read
        // range, since its pattern comes from bound bytes. The pieces write separate parts of the
        // destination, so no barrier goes between them.
        if (tracker->checkDependentBlits(read, {destinationAddress, size}, {}, {})) barrier();
    }

    // The pipeline set before the blit is put back after the last piece, so later dispatches don't
    // run with the blit's.
    ComputePipeline* previous = c.pipeline;
    c.setPipelineCommon(pipeline);
    const uint32_t maxThreads = pipeline ? pipeline->maxTotalThreadsPerThreadgroup : 0;
    for (uint32_t i = 0; i < plan.pieceCount; ++i) {
        const KernelBufferBlitPiece& piece = plan.pieces[i];
        const UberBlitBufferArguments args = uberBlitBufferArguments(piece, fill ? patternLength : 0);
        // Only the arguments are bound again for each piece; the source and destination bindings
        // serve them all.
        bindBytes(args.bytes, UberBlitBufferArguments::kSize, kArgumentSlot);
        const uint32_t grid[3] = {piece.count, 1, 1};
        // The threadgroup is never wider than the grid: a 1-byte head runs with one thread.
        const uint32_t threads[3] = {std::min(piece.count, maxThreads), 1, 1};
        execute(key.value, grid, threads);
    }
    if (previous) c.setPipelineCommon(previous);
    // Without tracking there is no record to find later conflicts with, so each blit closes with a
    // barrier.
    if (kClassic && !trackDependencies) barrier();
    return true;
}

namespace {

// Each blit of the kernel engine covers at most this many bytes; a multiple of every element and pattern
// length, so the pieces of a longer fill keep the pattern's phase.
constexpr uint64_t kLargestBufferBlit = uint64_t{1} << 31;
constexpr uint32_t kBounceBufferPool = 18;

}  // namespace

// Turns the plan's pieces into blits in the order they have to run. A direct piece of 5 GiB
// becomes steps of 2, 2 and 1 GiB, with both addresses advancing together.
std::vector<KernelBufferCopyStep> kernelBufferCopySteps(const BlitBufferCopyPlan& plan, uint64_t bounce)
{
    std::vector<KernelBufferCopyStep> steps;
    // Pieces of a direct copy never overlap themselves, so each may run as several blits in order.
    auto add = [&](uint64_t d, uint64_t s, uint64_t n, bool intoBounce, bool fromBounce) {
        for (uint64_t done = 0; done < n;) {
            const uint32_t piece = uint32_t(std::min(n - done, kLargestBufferBlit));
            steps.push_back({d + done, s + done, piece, intoBounce, fromBounce});
            done += piece;
        }
    };
    for (const BlitBufferCopyPiece& p : plan.pieces) {
        if (!plan.staged) {
            add(p.destination, p.source, p.length, false, false);
            continue;
        }
        // Every staged piece uses the bounce buffer from its start, so it must be read out again
        // before the next piece is loaded.
        add(bounce, p.source, p.length, true, false);
        add(p.destination, bounce, p.length, false, true);
    }
    return steps;
}

// The pattern must not be null, since blitCDMBuffer would take that for a copy. A refused piece
// ends the fill, and pieces before it stay encoded.
template <class E>
void KernelBlitContext<E>::fillBuffer(GantryKilnResource* buffer, uint64_t address, uint64_t length, const uint8_t* pattern,
                             uint32_t patternLength)
{
    for (uint64_t done = 0; done < length;) {
        const uint32_t piece = uint32_t(std::min(length - done, kLargestBufferBlit));
        if (!dispatch.blitCDMBuffer(buffer, address + done, nullptr, 0, piece, pattern, patternLength)) return;
        done += piece;
    }
}

template <class E>
void KernelBlitContext<E>::copyBufferToBufferImpl(GantryKilnResource* destination, uint64_t destinationAddress,
                                                  GantryKilnResource* source, uint64_t sourceAddress, uint64_t size)
{
    // ---- addresses alone (see blitCDMBuffer)
    if ((kClassic && (!destination || !source)) || !compute) return;
    // ---- end of addresses alone
    const BlitBufferCopyPlan plan = planBufferCopy(destinationAddress, sourceAddress, size);
    // The bounce buffer is obtained by the first staged copy and reused afterwards. If there is no
    // room, the copy is reported and dropped before any step is encoded.
    if (plan.staged && !bounceBuffer) {
        HAL300::DataBufferAllocator& allocator = compute->dataBufferAllocator;
        const uint32_t p = allocator.remapDBClass(kBounceBufferPool);
        if (!allocator.isBound(p)) allocator.initializeOnDemandDataBufferSlow(p);
        if (reserveGrowOrAbort(allocator, kBounceBufferPool, kBlitBounceBufferBytes) != ReserveResult::Reserved ||
            !allocator.take(kBounceBufferPool, kBlitBounceBufferBytes, 1, nullptr) || !compute->storage->poolBuffers[p].resource) {
            KLNReportFailure("copyBufferToBufferImpl", __LINE__, "%s", "No room for the blit bounce buffer");
            return;
        }
        bounceBuffer = compute->storage->poolBuffers[p].resource;
    }
    const uint64_t bounce = bounceBuffer ? bounceBuffer->_res.gpuAddress : 0;
    // The newer encoding's buffer blits place no barriers: a piece that reads or overwrites what an
    // earlier piece of this copy wrote or read waits for it. Separate copies are not ordered here, except
    // through the bounce buffer they share, which the application cannot see: a staged copy's first
    // piece waits for the last read of the previous staged copy.
    BlitUtil::ResourceOverlappingTracker pieces;
    bool first = true;
    for (const KernelBufferCopyStep& step : kernelBufferCopySteps(plan, bounce)) {
        GantryKilnResource* to = step.intoBounce ? bounceBuffer : destination;
        GantryKilnResource* from = step.fromBounce ? bounceBuffer : source;
        if constexpr (!kClassic) {
            // Asked for the first step too, although the result is not used there: this call is
            // the only way the tracker learns of a step, and later steps are compared with it.
            const bool dependent = pieces.checkDependentBlits({step.source, step.length}, {step.destination, step.length}, {}, {});
            if (first ? plan.staged && bounceBufferUsed : dependent) dispatch.barrier();
            first = false;
        }
        dispatch.blitCDMBuffer(to, step.destination, from, step.source, step.length, nullptr, 0);
    }
    // Set only once a step has run. The classic path leaves `first` true and so never sets it.
    if (plan.staged && !first) bounceBufferUsed = true;
}

template <class E>
void KernelBlitContext<E>::reportUnsupported(const char* method) const
{
    KLNReportFailure(method, __LINE__, "%s", "This blit is not supported on the kernel blit engine");
}

// The member templates are defined in this source file, so each encoding that uses them needs its
// instantiation here.
template class KernelBlitDispatchContext<CommandEncoding>;
template class KernelBlitDispatchContext<CommandEncodingNext>;
template class KernelBlitContext<CommandEncoding>;
template class KernelBlitContext<CommandEncodingNext>;

}  // namespace Tarn
