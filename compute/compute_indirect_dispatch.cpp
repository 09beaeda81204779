// Indirect kernel launches of the compute context, the threadgroup-size optimisation kernel that runs
// ahead of them, and the CPU threadgroup-size optimisation of direct launches.
#include "compute/compute_indirect_dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "compute/compute_context.h"
#include "compute/compute_dispatch.h"
#include "compute/compute_pipeline.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "programs/driver_programs.h"
#include "programs/variants/compute_program_variant.h"
#include "programs/variants/stage_driver_argument_tables.h"

namespace Tarn {

namespace {

using A = ComputeDriverArgumentTable;

// The no-op word of the control stream.
constexpr uint32_t kNoOpWord = 0x60000000;
// Pool numbers are passed through remapDBClass before they index storage->poolBuffers. The buffer
// to bind with a new record is looked up after the allocate call, so that it is the one the pool
// holds once the record is in it.
constexpr uint32_t kGridPool = 3, kOutputPool = kDataBufferPoolComputeSaveArea;
// Bytes of indirect arguments a dispatch reads: three u32 for threadgroups, six for threads.
constexpr uint64_t kThreadgroupArgumentBytes = 12, kThreadArgumentBytes = 24;

// Strict comparisons give a tie to the lowest axis: (4, 8, 8) yields 1 and (8, 8, 8) yields 0.
uint32_t argmax3(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t axis = 0, best = a;
    if (b > best) axis = 1, best = b;
    if (c > best) axis = 2;
    return axis;
}

// Share of the thread capacity that whole threadgroups of this size can fill, with at most 96
// groups counted. For capacity 1024, size 8 gives 96 * 8 / 1024 = 0.75, and size 32 gives 32 * 32
// / 1024 = 1.0. Size and capacity must both be nonzero; the product never exceeds the capacity, so
// its 16-bit cast loses nothing.
float occupancyOf(uint16_t size, uint16_t capacity)
{
    const uint32_t groups = std::min<uint32_t>(capacity / size, 96);
    return static_cast<float>(static_cast<uint16_t>(groups * size)) / static_cast<float>(capacity);
}

// Whether `length` bytes of arguments at `offset` lie inside the buffer, at a 4-byte boundary (project
// choice: the GPU reads them as 32-bit words).
bool argumentsInside(const GantryKilnResource* buffer, uint64_t offset, uint64_t length)
{
    // The test offset <= size has to come before the subtraction, which is unsigned and would wrap
    // to a huge remainder for an offset past the end.
    const uint64_t size = buffer->_res.length();
    return offset % 4 == 0 && offset <= size && size - offset >= length;
}

}  // namespace

// Grows the threadgroup one axis at a time until its size is a multiple of 32 and large enough for
// 96 groups to fill the capacity, without letting occupancy fall. Example: threads (8, 1, 1), grid
// (64, 64, 1), limit and capacity 1024. Occupancy starts at 0.75; the first round takes 16, the
// second 32, and (32, 1, 1) is returned. Growth may stop earlier, so a caller can't rely on either
// goal being met.
std::array<uint32_t, 3> optimizeThreadgroupSize(const uint32_t threads[3], const uint32_t grid[3], uint16_t maxThreads,
                                                uint16_t capacity)
{
    // The arithmetic from here on is 16-bit, and even the unchanged result is returned from these
    // truncated copies.
    uint16_t d[3] = {static_cast<uint16_t>(threads[0]), static_cast<uint16_t>(threads[1]), static_cast<uint16_t>(threads[2])};
    const std::array<uint32_t, 3> unchanged = {d[0], d[1], d[2]};
    auto product = [&] { return static_cast<uint16_t>(d[0] * d[1] * d[2]); };
    const uint32_t gridAxis = argmax3(grid[0], grid[1], grid[2]);
    // The axis that wins ties between equally good steps: the longest threadgroup axis, or the
    // longest grid axis when the threadgroup is a cube and has no longest one.
    const uint32_t preferred = d[0] == d[1] && d[1] == d[2] ? gridAxis : argmax3(d[0], d[1], d[2]);
    uint16_t size = product();
    bool aligned = size % 32 == 0;
    // Capacity / 96 rounded up, the smallest size with which 96 groups can cover the capacity. For
    // 1024 it is (1024 + 95) / 96 = 11.
    const uint32_t minSize = (uint32_t{capacity} + 95) / 96;
    // A 16-bit product of 0 (no thread, or a truncated one) has no occupancy to improve.
    if (size == 0 || capacity == 0) return unchanged;
    if (size >= minSize && aligned) return unchanged;
    float occupancy = occupancyOf(size, capacity);
    // Each round grows the threadgroup; the bound only guards against a product that wraps.
    for (int round = 0; round < 4096; ++round) {
        // total[i] is the threadgroup size if axis i grows. The values 0xfffe (past the grid) and
        // 0xffff (no step on this axis) mark rejected axes; they sort behind real sizes and end
        // the loop at the limit test below for every maxThreads under 0xfffe.
        uint32_t total[3], newDim[3];
        for (uint32_t i = 0; i < 3; ++i) {
            const uint16_t others = static_cast<uint16_t>(d[(i + 1) % 3] * d[(i + 2) % 3]);
            newDim[i] = d[i];
            if (aligned) {
                // An aligned size that is still too small grows by exactly 32 to stay aligned, so
                // an axis qualifies only if the other two divide the target. From (32, 1, 1) the
                // target is 64: X would become 64 / 1 = 64, Y would become 64 / 32 = 2.
                const uint16_t target = static_cast<uint16_t>(size + 32);
                if (others != 0 && target % others == 0) {
                    newDim[i] = target / others;
                    total[i] = newDim[i] <= grid[i] ? target : 0xfffe;
                } else {
                    total[i] = 0xffff;
                }
            } else {
                // d & -d is the lowest set bit. Adding it raises the power of two that divides the
                // dimension, which moves the product towards a multiple of 32: 6 becomes 8, 12
                // becomes 16, 1 becomes 2.
                const uint32_t low = d[i] ? (d[i] & (0u - d[i])) : 0x10000u;
                newDim[i] = d[i] + low;
                total[i] = newDim[i] <= grid[i] ? static_cast<uint16_t>(newDim[i] * others) : 0xffff;
            }
        }
        // The smallest growth wins. When several axes reach that same total, the preferred axis is
        // taken first, then the grid's longest, then the lowest index.
        uint32_t best = 0;
        if (total[1] < total[0]) best = 1;
        if (total[2] < total[0] && total[2] < total[1]) best = 2;
        const uint32_t bestTotal = total[best];
        if (bestTotal > maxThreads) break;
        const uint32_t chosen = total[preferred] == bestTotal ? preferred : total[gridAxis] == bestTotal ? gridAxis : best;
        const uint16_t others = static_cast<uint16_t>(d[(chosen + 1) % 3] * d[(chosen + 2) % 3]);
        const uint16_t newSize = static_cast<uint16_t>(newDim[chosen] * others);
        if (newSize == 0) break;
        const float newOccupancy = occupancyOf(newSize, capacity);
        // An equal occupancy is accepted, since a further round may still reach alignment. On a
        // drop the loop ends before d is written, so the result keeps the last accepted size.
        if (newOccupancy < occupancy) break;
        d[chosen] = static_cast<uint16_t>(newDim[chosen]);
        size = product();
        aligned = size % 32 == 0;
        occupancy = newOccupancy;
        if (size >= minSize && aligned) break;
    }
    return {d[0], d[1], d[2]};
}

// Rewrites the three threads-per-threadgroup words in place and leaves the grid words alone. The
// result is computed into its own array first, because the inputs are read through pointers into
// the same table.
void directTGSizeOptimization(const ComputeProgramVariant& variant, ComputeDriverArgumentTable& args, uint32_t& mode)
{
    mode = 3;  // direct threads: the grid is given in threads whatever the threadgroup becomes
    const uint32_t* threads = &args.words[A::kThreadsPerThreadgroupWord];
    const uint32_t* grid = &args.words[A::kThreadsPerGridWord];
    const std::array<uint32_t, 3> out = optimizeThreadgroupSize(threads, grid, static_cast<uint16_t>(variant.max_total_threads_per_threadgroup),
                                                                static_cast<uint16_t>(variant.thread_capacity));
    for (uint32_t i = 0; i < 3; ++i) args.words[A::kThreadsPerThreadgroupWord + i] = out[i];
}

// ---- the API's indirect dispatches --------------------------------------------------------------------

template <class S>
uint32_t ComputeContext<S>::dispatchThreadgroupsIndirect(GantryKilnResource* buffer, uint64_t offset, const uint32_t threads[3])
{
    // Returns 1 if something was launched and 0 if the dispatch was refused. The checks on the
    // buffer range and on threads come first because everything below uses them unchecked.
    if (!pipeline || !buffer || !threads || !argumentsInside(buffer, offset, kThreadgroupArgumentBytes)) return 0;
    // A threadgroup dimension of 0 would make a division constant's divisor 0.
    if (!threads[0] || !threads[1] || !threads[2]) return 0;
    if (splitsDispatches()) bindRowSplitOrigin(nullptr, nullptr, 0);
    // The first factor is widened before the multiplication: 65536 * 65536 * 1 in 32 bits would be
    // 0 and pass the limit, in 64 bits it is 2^32 and is refused.
    if (uint64_t{threads[0]} * threads[1] * threads[2] > pipeline->maxTotalThreadsPerThreadgroup) return 0;
    featureWord |= 1;
    // The pair brackets the token counter around the whole internal call, so tokens taken by an
    // optimisation kernel launched ahead of the dispatch fall inside the range too. It is written
    // even when the launch fails.
    commandIndexRange[0] = Base::userDrawTokenNext;
    const bool launched = executeKernelThreadgroupsIndirectInternal(kPassPool, buffer, offset, threads);
    commandIndexRange[1] = Base::userDrawTokenNext;
    return launched ? 1 : 0;
}

// Takes no threadgroup size: the six argument words in the buffer hold both the grid and the
// threads per threadgroup, so there is no limit to check on the CPU here.
template <class S>
uint32_t ComputeContext<S>::dispatchThreadsIndirect(GantryKilnResource* buffer, uint64_t offset)
{
    if (!pipeline || !buffer || !argumentsInside(buffer, offset, kThreadArgumentBytes)) return 0;
    if (splitsDispatches()) bindRowSplitOrigin(nullptr, nullptr, 0);
    featureWord |= 1;
    commandIndexRange[0] = Base::userDrawTokenNext;
    const bool launched = executeKernelThreadsIndirectInternal(kPassPool, buffer, offset);
    commandIndexRange[1] = Base::userDrawTokenNext;
    return launched ? 1 : 0;
}

// Decides whether an indirect dispatch may have its threadgroup size chosen on the GPU. Both
// internal launch methods ask this first and use the plain path on false.
template <class S>
bool ComputeContext<S>::indirectTGOptimizationApplies() const
{
    // A concurrent pass with substreams gets no shared kernel (insertPassTGOptKernel launches none
    // for it), so there would be no entry block to write to.
    if (dispatchType == KLNDispatchTypeConcurrent && substreamCount) return false;
    if (inVirtualSubstream || !pipeline) return false;
    const ComputeProgramVariant* v = pipeline->getComputeVariant();
    if (!v || !v->imageblockFlag) return false;
    if (pipeline->user && pipeline->user->loader_runtime_state.reads_tgsrs) return false;
    // Threads of one threadgroup share its threadgroup memory, so another size would change which
    // threads see each other's data. A kernel that uses such memory in any of these three forms
    // keeps its size.
    if (v->static_threadgroup_memory_length || v->reserved_threadgroup_words || v->threadgroupMemoryIndexCount()) return false;
    // Project choice: the kernel is the device's (made by its deferred set-up); without it every
    // indirect dispatch takes the plain path.
    const ComputePipeline* kernel = device->_impl->driverPrograms().tgSizeOptPipeline.get();
    return kernel && kernel->getComputeVariant();
}

// Tries the optimisation kernel first, then the plain path, which binds the arguments and a pool 3
// record of the threadgroup size and launches with three argument words. The guards of the public
// entry are repeated because this method also accepts an address instead of a buffer.
template <class S>
bool ComputeContext<S>::executeKernelThreadgroupsIndirectInternal(uint32_t pool, GantryKilnResource* buffer, uint64_t offset,
                                                                  const uint32_t threads[3])
{
    // Without a buffer `offset` is the arguments' GPU address (the newer encoder's form), which the
    // application keeps resident: only pool 3's buffer is bound with it.
    if (!pipeline || !threads[0] || !threads[1] || !threads[2]) return false;
    if (uint64_t{threads[0]} * threads[1] * threads[2] > pipeline->maxTotalThreadsPerThreadgroup) return false;
    const uint64_t address = buffer ? buffer->_res.gpuAddress + offset : offset;
    if (indirectTGOptimizationApplies()) {
        // The optimised path hands on only a GPU address, so the buffer has to be added to the
        // resource lists here; on the plain path encodeIndirectComputeParameters does that part.
        if (buffer) {
            if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
            GantryResourceListAddResource(resourceList, &buffer->_res, kComputeUsageRead);
            // Mend: the kernel reads the arguments, so a concurrent pass records the read for the seams
            // of coalesced encoders as the plain path does.
            if (dispatchType == KLNDispatchTypeConcurrent) {
                if (!coalescingTracker) coalescingTracker = std::make_unique<ComputeCoalescingResourceTracker>();
                coalescingTracker->addResource(buffer->_res.kernelId, kComputeUsageRead);
            }
        }
        uint8_t* output = nullptr;
        // True means an entry was taken and the dispatch has been handled, so launching again
        // would run it twice. False means no entry was written, and the code below launches with
        // the size as given.
        if (executeIndirectKernelWithThreadgroupOptimization(pool, address, false, threads, &output)) return true;
    }
    if (buffer) {
        encodeIndirectComputeParameters(buffer, offset, kIndirectSlotArguments);
    } else {
        const GantryDataBufferPoolBuffer& grid = storage->poolBuffers[dataBufferAllocator.remapDBClass(kGridPool)];
        bindDriverSlot(kIndirectSlotArguments, address, nullptr, grid.resource ? &grid.resource->_res : nullptr);
    }
    uint64_t gpu = 0;
    uint8_t* record = dataBufferAllocator.allocate(kGridPool, IndirectThreadgroupSizeLayout::kSize, 4, &gpu);
    if (!record) std::abort();
    using T = IndirectThreadgroupSizeLayout;
    std::span<uint8_t> r(record, T::kSize);
    sysRecordSet(r, T::threadsX, threads[0]);
    sysRecordSet(r, T::threadsY, threads[1]);
    sysRecordSet(r, T::threadsZ, threads[2]);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(kGridPool)];
    bindDriverSlot(kIndirectSlotThreadgroupSize, gpu, record, b.resource ? &b.resource->_res : nullptr);
    // The grid lies in GPU memory and is unknown while encoding, so zeros go into the table's
    // grid; the threadgroup size is known and must be nonzero.
    const uint32_t none[3] = {0, 0, 0};
    if (!setDirectThreadGrid(*driverArgs, none, threads)) return false;
    return performEnqueueKernel(pool, address, EnqueueMode::IndirectThreadgroups);
}

// Unlike the threadgroups form this one needs a buffer. Both the optimised and the plain route end
// in executeKernelWithImprovedIndirectCommon; they differ in whether the launch reads the
// application's arguments or the record the optimisation kernel writes.
template <class S>
bool ComputeContext<S>::executeKernelThreadsIndirectInternal(uint32_t pool, GantryKilnResource* buffer, uint64_t offset)
{
    if (!pipeline || !buffer) return false;
    if (indirectTGOptimizationApplies()) {
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
        GantryResourceListAddResource(resourceList, &buffer->_res, kComputeUsageRead);
        if (dispatchType == KLNDispatchTypeConcurrent) {
            if (!coalescingTracker) coalescingTracker = std::make_unique<ComputeCoalescingResourceTracker>();
            coalescingTracker->addResource(buffer->_res.kernelId, kComputeUsageRead);
        }
        // The entry's size fields stay 0 for a threads dispatch: its threads per threadgroup are
        // among the six words at the arguments address, and the threadDispatch flag tells the two
        // kinds apart.
        const uint32_t none[3] = {0, 0, 0};
        uint8_t* output = nullptr;
        if (executeIndirectKernelWithThreadgroupOptimization(pool, buffer->_res.gpuAddress + offset, true, none, &output))
            return true;
    }
    return executeKernelWithImprovedIndirectCommon(pool, buffer, offset, 0);
}

// Launches with six-word threads arguments, either from a buffer at an offset or, when buffer is
// null, from a bare GPU address. In the first case the address parameter is ignored; the optimised
// path uses the second with its output record.
template <class S>
bool ComputeContext<S>::executeKernelWithImprovedIndirectCommon(uint32_t pool, GantryKilnResource* buffer, uint64_t offset,
                                                                uint64_t address)
{
    if (!pipeline) return false;
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(kGridPool)];
    const GantryAllocationRecord* gridResource = b.resource ? &b.resource->_res : nullptr;
    uint64_t launchAddress = address;
    if (buffer) {
        encodeIndirectComputeParameters(buffer, offset, kIndirectSlotArguments);
        launchAddress = buffer->_res.gpuAddress + offset;
    } else {
        bindDriverSlot(kIndirectSlotArguments, address, nullptr, gridResource);
    }
    uint64_t gpu = 0;
    uint8_t* record = dataBufferAllocator.allocate(kGridPool, IndirectThreadgroupSizeLayout::kSize, 4, &gpu);
    if (!record) std::abort();
    using T = IndirectThreadgroupSizeLayout;
    std::span<uint8_t> r(record, T::kSize);
    // The true threadgroup size is known only to the GPU, so the record holds 1, 1, 1. The same
    // unit size goes to setDirectThreadGrid below, where a 0 would end up as a divisor.
    sysRecordSet(r, T::threadsX, 1);
    sysRecordSet(r, T::threadsY, 1);
    sysRecordSet(r, T::threadsZ, 1);
    const GantryDataBufferPoolBuffer& after = storage->poolBuffers[dataBufferAllocator.remapDBClass(kGridPool)];
    bindDriverSlot(kIndirectSlotThreadgroupSize, gpu, record, after.resource ? &after.resource->_res : nullptr);
    const uint32_t none[3] = {0, 0, 0}, unit[3] = {1, 1, 1};
    if (!setDirectThreadGrid(*driverArgs, none, unit)) return false;
    return performEnqueueKernel(pool, launchAddress, EnqueueMode::IndirectThreads);
}

// Binds the argument buffer to a driver slot and records the read wherever it is tracked: the
// resource group if there is one, the resource list, and in a concurrent pass the coalescing
// tracker, which is created on first use. Does nothing without a buffer.
template <class S>
void ComputeContext<S>::encodeIndirectComputeParameters(GantryKilnResource* buffer, uint64_t offset, uint32_t slot)
{
    if (!buffer) return;
    setBuffer_impl(buffer, offset, slot, 0);
    if (resourceGroupUsage) resourceGroupUsage->setAndBindResource(buffer, kComputeUsageRead);
    GantryResourceListAddResource(resourceList, &buffer->_res, kComputeUsageRead);
    if (dispatchType == KLNDispatchTypeConcurrent) {
        if (!coalescingTracker) coalescingTracker = std::make_unique<ComputeCoalescingResourceTracker>();
        coalescingTracker->addResource(buffer->_res.kernelId, kComputeUsageRead);
    }
}

// ---- the optimisation kernel ---------------------------------------------------------------------------

template <class S>
bool ComputeContext<S>::executeIndirectKernelWithThreadgroupOptimization(uint32_t pool, uint64_t argumentsAddress,
                                                                         bool threadDispatch, const uint32_t threads[3],
                                                                         uint8_t** output)
{
    // Writes one entry for the optimisation kernel and launches the dispatch from the output
    // record that entry names. Whatever kind of arguments the application gave, this launch is a
    // threads launch. Returns false, with no entry taken, when there is no variant, no kernel or
    // no room; the caller then takes the plain path.
    const ComputeProgramVariant* variant = pipeline ? pipeline->getComputeVariant() : nullptr;
    if (!variant) return false;
    const bool concurrent = dispatchType == KLNDispatchTypeConcurrent;
    uint8_t* parameters = nullptr;
    uint8_t* count = nullptr;
    uint32_t capacity = 1;
    if (!concurrent) {
        // A kernel of its own, ordered before the dispatch by the fence token of the serial launch; its
        // tokens are never patched.
        uint8_t *token = nullptr, *fence = nullptr;
        insertIndirectTGOptKernel(kPassPool, parameters, count, token, fence);
    } else {
        // A concurrent pass shares one kernel among many dispatches. When its block is full, a
        // barrier is encoded and a new kernel replaces it through the member pointers, with its
        // count back at 0.
        if (tgOptCount && sysRecordGet(std::span<const uint8_t>(tgOptCount, TGOptCountLayout::kSize), TGOptCountLayout::entries)
                                  .value_or(0) >= kTGOptEntriesPerKernel) {
            encodeBarrier(kPassPool, 0, false, false);
            barrierFlushFlag = 0;
            if (!substreamCount) insertIndirectTGOptKernel(kPassPool, tgOptParameters, tgOptCount, tgOptInstanceToken, tgOptFenceToken);
        }
        parameters = tgOptParameters;
        count = tgOptCount;
        capacity = kTGOptEntriesPerKernel;
    }
    // insertIndirectTGOptKernel leaves both pointers null when its kernel was not launched.
    if (!parameters || !count) return false;
    const std::span<uint8_t> countRecord(count, TGOptCountLayout::kSize);
    const uint64_t n = sysRecordGet(countRecord, TGOptCountLayout::entries).value_or(0);
    if (n >= capacity) return false;
    // The kernel's launch is already in the stream at this point. Its count and entries can still
    // be filled in because the GPU reads them only when it runs, so they must be complete before
    // the command buffer executes.
    sysRecordSet(countRecord, TGOptCountLayout::entries, n + 1);

    using E = TGOptEntryLayout;
    uint8_t* at = parameters + n * E::kSize;
    std::memset(at, 0, E::kSize);
    const std::span<uint8_t> entry(at, E::kSize);
    sysRecordSet(entry, E::argumentsAddress, argumentsAddress);
    // The size fields take 16 bits, matching the 16-bit arithmetic of optimizeThreadgroupSize; 96
    // below is the same group limit that occupancyOf applies.
    sysRecordSet(entry, E::threadsX, threads[0] & 0xffff);
    sysRecordSet(entry, E::threadsY, threads[1] & 0xffff);
    sysRecordSet(entry, E::threadsZ, threads[2] & 0xffff);
    sysRecordSet(entry, E::maxThreadsPerThreadgroup, variant->max_total_threads_per_threadgroup & 0xffff);
    sysRecordSet(entry, E::threadCapacity, variant->thread_capacity & 0xffff);
    sysRecordSet(entry, E::slotsPerCore, 96);
    sysRecordSet(entry, E::gpuThreadgroupSlots, coreScratch & 0xffff);
    sysRecordSet(entry, E::threadDispatch, threadDispatch ? 1 : 0);

    // The output record; pool 10 stands for 35, 38 or 41 under the protection options.
    uint64_t outputGPU = 0;
    if (!ensurePool(kOutputPool)) std::abort();
    uint8_t* out = dataBufferAllocator.allocate(kOutputPool, TGOptOutputLayout::kSize, 16, &outputGPU);
    if (!out) std::abort();
    std::memset(out, 0, TGOptOutputLayout::kSize);
    sysRecordSet(entry, E::outputAddress, outputGPU);
    if (output) *output = out;
    // The GPU address is both what the kernel writes to and what this launch reads from, so the
    // kernel has to finish first: by the serial order, or by the barrier encoded after a
    // concurrent pass's kernel.
    executeKernelWithImprovedIndirectCommon(pool, nullptr, 0, outputGPU);
    return true;
}

template <class S>
void ComputeContext<S>::insertIndirectTGOptKernel(uint32_t pool, uint8_t*& parameters, uint8_t*& count, uint8_t*& instanceToken,
                                                  uint8_t*& fenceToken)
{
    // Launches the optimisation kernel with an empty entry block and returns, through the
    // references, where entries and count go and which stream words can later be blanked. The
    // caller's pipeline and launch state are saved before and put back after. In a virtual
    // substream the references are left as they were.
    if (inVirtualSubstream) return;
    if (count && sysRecordGet(std::span<const uint8_t>(count, TGOptCountLayout::kSize), TGOptCountLayout::entries).value_or(0) == 0) {
        // The previous kernel got no entry: its launch and its barrier cost nothing.
        if (instanceToken)
            for (uint32_t i = 0; i < kTGOptKernelLaunchWords; ++i) std::memcpy(instanceToken + 4 * i, &kNoOpWord, 4);
        if (fenceToken) std::memcpy(fenceToken, &kNoOpWord, 4);
    }
    // From here on the previous kernel's tokens are not this state's (a kick ended while the new kernel
    // launches must not patch them).
    instanceToken = fenceToken = nullptr;
    ComputePipeline* kernel = device->_impl->driverPrograms().tgSizeOptPipeline.get();
    // Null parameters and count are the signal for the plain path, so both are cleared together.
    if (!kernel || !kernel->getComputeVariant() || !kernelCommand) {
        parameters = count = nullptr;
        return;
    }
    const bool concurrent = dispatchType == KLNDispatchTypeConcurrent;

    // What the kernel's launch overwrites of a launch that may be in progress around it (a kick restarted
    // by a launch begins with a kernel): the grid words, the launch's slots and the bound masks.
    ComputePipeline* const savedPipeline = pipeline;
    std::optional<std::string> savedLabel = programAddressLabel;
    // Covers every word from the threadgroups-per-grid field through the last threads-per-grid
    // word, including whatever lies between them. This relies on the first field coming before the
    // second in the table.
    uint32_t savedGrid[A::kThreadsPerGridWord + 3 - A::kThreadgroupsPerGridWord];
    std::memcpy(savedGrid, &driverArgs->words[A::kThreadgroupsPerGridWord], sizeof savedGrid);
    const uint32_t savedImageblock = driverArgs->words[A::kImageblockBytesWord];
    const uint32_t savedTGMemoryWord = driverArgs->words[A::kThreadgroupMemoryBytesWord];
    const uint32_t savedTGMemory = threadgroupMemoryBytes;
    struct SavedSlot {
        uint32_t slot;
        uint64_t gpu, cpu;
        const GantryAllocationRecord* resource;
    };
    SavedSlot slots[] = {{kIndirectSlotArguments, 0, 0, nullptr}, {kIndirectSlotThreadgroupSize, 0, 0, nullptr}};
    // A slot's state lives in two places, the addresses in the argument table and the resource in
    // slotResource; all of it is saved so that the restore can't leave them disagreeing.
    for (SavedSlot& s : slots) s = {s.slot, driverArgs->slotAddress(s.slot), driverArgs->slotCPUAddress(s.slot), slotResource[s.slot]};
    const uint64_t savedBuffers[2] = {boundBufferMask[0], boundBufferMask[1]};
    const uint64_t savedTextures[2] = {boundTextureMask[0], boundTextureMask[1]};
    const uint8_t savedDirty = dirtyFlags;
    // The kernel is work only for the dispatches that use it (their launches count themselves): a kick
    // whose only launch is the kernel stays empty, and is skipped, when no dispatch uses it.
    const uint8_t savedNoKernel = passFlags & kPassNoKernelYet;
    const bool savedDispatched = dispatchedSinceBegin;

    // While this is set, insertPassTGOptKernel returns at once. Without it, a kick restarted
    // during the launch below could insert a kernel inside the insertion.
    insertingTGOptKernel = true;
    programAddressLabel = std::string(kTGOptLabel);
    setPipelineCommon(kernel);

    uint64_t gpu = 0;
    // A serial dispatch uses up its own kernel, so one entry is enough; a concurrent pass reserves
    // the full block for the dispatches to come.
    const uint32_t entries = concurrent ? kTGOptEntriesPerKernel : 1;
    uint8_t* block = allocateDataBuffer(&gpu, uint64_t{entries} * TGOptEntryLayout::kSize, false);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(kGridPool)];
    bindDriverSlot(kTGOptSlotParameters, gpu, block, b.resource ? &b.resource->_res : nullptr);
    uint64_t countGPU = 0;
    uint8_t* record = dataBufferAllocator.allocate(kGridPool, TGOptCountLayout::kSize, 16, &countGPU);
    if (!record) std::abort();
    // The count must start at 0: dispatches raise it one by one, and a count still at 0 later is
    // what marks the launch as unused and free to be blanked.
    std::memset(record, 0, TGOptCountLayout::kSize);
    const GantryDataBufferPoolBuffer& after = storage->poolBuffers[dataBufferAllocator.remapDBClass(kGridPool)];
    bindDriverSlot(kTGOptSlotCount, countGPU, record, after.resource ? &after.resource->_res : nullptr);

    const uint32_t grid[3] = {kTGOptKernelThreads, 1, 1}, group[3] = {kTGOptKernelThreadgroup, 1, 1};
    const bool launched = executeKernelThreadsInternal(pool, grid, group);
    // A kernel that was not launched takes no entry: its dispatches take the plain path.
    parameters = launched ? block : nullptr;
    count = launched ? record : nullptr;
    if (launched && concurrent && ensurePool(pool)) {
        // The launch is the last thing written to the stream, so its words end at the current
        // position. This has to be read before the barrier is encoded, which would move the
        // position on.
        instanceToken = dataBufferAllocator.state(pool).position - 4 * kTGOptKernelLaunchWords;
        const uint8_t* before = dataBufferAllocator.state(pool).position;
        encodeBarrier(pool, 0, false, false);
        uint8_t* now = dataBufferAllocator.state(pool).position;
        // The barrier's token is the last word it wrote. If the position did not move, nothing was
        // encoded, and a pointer to the word before would blank part of the kernel's launch
        // instead.
        fenceToken = now != before ? now - 4 : nullptr;
    }

    programAddressLabel = std::move(savedLabel);
    // Mend: with no pipeline bound before, none is bound after (a later dispatch must not launch the
    // driver's kernel).
    if (savedPipeline)
        setPipelineCommon(savedPipeline);
    else
        pipeline = nullptr;
    // The words and slots go back after the pipeline is rebound, so anything that rebinding writes
    // to them is replaced by the saved values.
    std::memcpy(&driverArgs->words[A::kThreadgroupsPerGridWord], savedGrid, sizeof savedGrid);
    driverArgs->words[A::kImageblockBytesWord] = savedImageblock;
    driverArgs->words[A::kThreadgroupMemoryBytesWord] = savedTGMemoryWord;
    threadgroupMemoryBytes = savedTGMemory;
    for (const SavedSlot& s : slots) {
        driverArgs->setSlot(s.slot, s.gpu, s.cpu);
        slotResource[s.slot] = s.resource;
    }
    // Masks and flags are merged rather than overwritten: bits pending before the kernel must not
    // be lost, and bits its launch set still describe state that changed.
    for (int i = 0; i < 2; ++i) {
        boundBufferMask[i] |= savedBuffers[i];
        boundTextureMask[i] |= savedTextures[i];
    }
    dirtyFlags |= savedDirty;
    passFlags |= savedNoKernel;
    dispatchedSinceBegin = savedDispatched;
    insertingTGOptKernel = false;
}

// Gives a concurrent pass its shared kernel. Serial passes are left out because each of their
// optimised dispatches inserts its own.
template <class S>
void ComputeContext<S>::insertPassTGOptKernel(uint32_t pool)
{
    if (dispatchType != KLNDispatchTypeConcurrent || substreamCount || insertingTGOptKernel) return;
    insertIndirectTGOptKernel(pool, tgOptParameters, tgOptCount, tgOptInstanceToken, tgOptFenceToken);
}

// Blanks the pass's kernel launch and barrier if no dispatch took an entry. With restart the
// parameters and count stay until the next insertion replaces them; the tokens are already null by
// then if they were patched here, so the same words are not patched twice.
template <class S>
void ComputeContext<S>::retirePassTGOptKernel(bool restart)
{
    if (dispatchType == KLNDispatchTypeConcurrent && tgOptCount &&
        sysRecordGet(std::span<const uint8_t>(tgOptCount, TGOptCountLayout::kSize), TGOptCountLayout::entries).value_or(0) == 0) {
        if (tgOptInstanceToken)
            for (uint32_t i = 0; i < kTGOptKernelLaunchWords; ++i) std::memcpy(tgOptInstanceToken + 4 * i, &kNoOpWord, 4);
        if (tgOptFenceToken) std::memcpy(tgOptFenceToken, &kNoOpWord, 4);
        tgOptInstanceToken = tgOptFenceToken = nullptr;
    }
    // The records live in the command buffer's pools: a pass that ends leaves nothing to patch later.
    if (!restart) tgOptParameters = tgOptCount = tgOptInstanceToken = tgOptFenceToken = nullptr;
}

// Launches a driver pipeline with threads arguments at a GPU address, then puts the caller's
// pipeline back. The resource is the allocation bound along with that address.
template <class S>
bool ComputeContext<S>::executeKernelThreadsIndirectWithPipelineInternal(uint32_t pool, ComputePipeline* driverPipeline,
                                                                         uint64_t address, const GantryAllocationRecord* resource)
{
    if (!driverPipeline) return false;
    ComputePipeline* const saved = pipeline;
    setPipelineCommon(driverPipeline);
    bindDriverSlot(kIndirectSlotArguments, address, nullptr, resource);
    uint64_t gpu = 0;
    uint8_t* record = dataBufferAllocator.allocate(kGridPool, IndirectThreadgroupSizeLayout::kSize, 4, &gpu);
    if (!record) std::abort();
    using T = IndirectThreadgroupSizeLayout;
    std::span<uint8_t> r(record, T::kSize);
    sysRecordSet(r, T::threadsX, 1);
    sysRecordSet(r, T::threadsY, 1);
    sysRecordSet(r, T::threadsZ, 1);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(kGridPool)];
    bindDriverSlot(kIndirectSlotThreadgroupSize, gpu, record, b.resource ? &b.resource->_res : nullptr);
    const uint32_t none[3] = {0, 0, 0}, unit[3] = {1, 1, 1};
    // A failure is kept in launched instead of returned at once, because the barrier and the
    // pipeline restore below have to happen either way. The launch is skipped if the grid can't be
    // set.
    bool launched = setDirectThreadGrid(*driverArgs, none, unit) && performEnqueueKernel(pool, address, EnqueueMode::IndirectThreads);
    if (dispatchType == KLNDispatchTypeConcurrent) {
        encodeBarrier(pool, 0, false, false);
        barrierFlushFlag = 0;
        // Later dispatches need a kernel on this side of the barrier: the previous one runs ahead
        // of this launch and could read arguments that this launch has yet to write.
        if (!substreamCount) insertIndirectTGOptKernel(pool, tgOptParameters, tgOptCount, tgOptInstanceToken, tgOptFenceToken);
    }
    // Mend: with no pipeline bound before, none is bound after.
    if (saved)
        setPipelineCommon(saved);
    else
        pipeline = nullptr;
    return launched;
}

// The member templates are defined in this source file, so other translation units can link to
// them only through these explicit instantiations. A member added above needs a line here, with
// exactly the same signature.
#define TARN_COMPUTE_INDIRECT_INSTANCE(S)                                                                                     \
    template uint32_t ComputeContext<S>::dispatchThreadgroupsIndirect(GantryKilnResource*, uint64_t, const uint32_t[3]);       \
    template uint32_t ComputeContext<S>::dispatchThreadsIndirect(GantryKilnResource*, uint64_t);                               \
    template bool ComputeContext<S>::indirectTGOptimizationApplies() const;                                                    \
    template bool ComputeContext<S>::executeKernelThreadgroupsIndirectInternal(uint32_t, GantryKilnResource*, uint64_t,        \
                                                                               const uint32_t[3]);                             \
    template bool ComputeContext<S>::executeKernelThreadsIndirectInternal(uint32_t, GantryKilnResource*, uint64_t);            \
    template bool ComputeContext<S>::executeKernelWithImprovedIndirectCommon(uint32_t, GantryKilnResource*, uint64_t, uint64_t); \
    template void ComputeContext<S>::encodeIndirectComputeParameters(GantryKilnResource*, uint64_t, uint32_t);                 \
    template bool ComputeContext<S>::executeIndirectKernelWithThreadgroupOptimization(uint32_t, uint64_t, bool,                \
                                                                                      const uint32_t[3], uint8_t**);           \
    template void ComputeContext<S>::insertIndirectTGOptKernel(uint32_t, uint8_t*&, uint8_t*&, uint8_t*&, uint8_t*&);          \
    template void ComputeContext<S>::insertPassTGOptKernel(uint32_t);                                                          \
    template void ComputeContext<S>::retirePassTGOptKernel(bool);                                                              \
    template bool ComputeContext<S>::executeKernelThreadsIndirectWithPipelineInternal(uint32_t, ComputePipeline*, uint64_t,    \
                                                                                      const GantryAllocationRecord*);
// One instantiation for each of the two service classes; they have to follow the definitions they
// instantiate.
TARN_COMPUTE_INDIRECT_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_INDIRECT_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_INDIRECT_INSTANCE

}  // namespace Tarn

// ---- the classic encoder's indirect dispatches ---------------------------------------------------------

void TarnSorrelFamilyComputeContext::dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(
    KLNResource* buffer, uint64_t offset, const uint32_t threads[3])
{
    // The cast yields null both for a null buffer and for a resource of another type, and the call
    // then does nothing. The 0 or 1 from the context is dropped, so a refused dispatch is silent
    // to the caller.
    auto* resource = dynamic_cast<GantryKilnResource*>(buffer);
    if (!_impl || !resource || !threads) return;
    _impl->dispatchThreadgroupsIndirect(resource, offset, threads);
}

void TarnSorrelFamilyComputeContext::dispatchThreadsWithIndirectBuffer_indirectBufferOffset(KLNResource* buffer, uint64_t offset)
{
    // Same handling as the threadgroups form: a buffer of another type or a missing context ends
    // the call with no effect.
    auto* resource = dynamic_cast<GantryKilnResource*>(buffer);
    if (!_impl || !resource) return;
    _impl->dispatchThreadsIndirect(resource, offset);
}
