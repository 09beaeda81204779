// The blit loader's compute-dispatch emission, inline for the blit dispatches that write one per piece
// (the loader's out-of-line emission is the same body), with the placement and table helpers every
// emission of the loader shares.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

#include "blit/tarna_blit_usc_state_loader.h"
#include "compute/compute_dispatch_inline.h"
#include "isa/esl_state_load_use.h"
#include "platform/system/log.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

namespace BlitLoaderDetail {

// A blit compute program is started with the compute control stream's direct launch.
constexpr uint64_t kDispatchRecordBytes = DockyardCDMInstanceDirectLayout::kSize;

[[noreturn, gnu::cold]] inline void stopForRoom()
{
    SysCrashWithMessage("A blit data-buffer pool cannot give the room a driver program needs");
}

// Reads element `index` of a table of 64-bit slots as `Element` (0 outside it).
template <class Element>
inline Element tableElement(std::span<const uint64_t> table, uint64_t index)
{
    Element v = 0;
    if (index < table.size_bytes() / sizeof(Element))
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(table.data()) + index * sizeof(Element), sizeof(Element));
    return v;
}

// Writes element `index` of a table; false outside it.
template <class Element>
inline bool setTableElement(std::span<uint64_t> table, uint64_t index, Element v)
{
    if (index >= table.size_bytes() / sizeof(Element)) return false;
    std::memcpy(reinterpret_cast<uint8_t*>(table.data()) + index * sizeof(Element), &v, sizeof(Element));
    return true;
}

inline uint32_t roundUpToPowerOfTwo(uint32_t x)
{
    return x < 2 ? 1u : std::bit_ceil(x);
}

// Emit-style placement: room for `bytes` at `alignment` from the write position (the pool grows once,
// nothing copied), then the item at the aligned position. Mend: a pool that cannot grow at all takes
// the fatal path of a grow that falls short, so the item is never written past the buffer.
[[gnu::always_inline]] inline uint8_t* place(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes,
                                             uint64_t alignment, uint64_t* gpu)
{
    // The bound buffer has the room: the same reservation and item, with the room checked once.
    if (uint8_t* at = allocator.reserveAndTakeInBuffer(pool, bytes, alignment, gpu)) [[likely]]
        return at;
    if (reserveGrowOrAbort(allocator, pool, bytes + alignment - 1) != ReserveResult::Reserved) stopForRoom();
    uint8_t* at = allocator.take(pool, bytes, alignment, gpu);
    if (!at) stopForRoom();
    return at;
}

// Room for one kernel dispatch record in the compute control stream (a fresh buffer is linked from the
// old write position); `extend` keeps it behind what is already reserved.
inline void reserveDispatchRecord(HAL300::DataBufferAllocator& allocator, bool extend)
{
    const FlagsConfiguration<eTarnDataBufferReserveFlags> flags{extend ? uint32_t{kTarnDataBufferReserveExtend} : 0u};
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, allocator, kDispatchRecordBytes,
                                                     false, false, kTarnCDMNoSequence, flags))
        stopForRoom();
}

// Room for one kernel dispatch record from the control stream's write position, and the record taken
// at once (no extension: the record starts at the position). `returnDispatchRecord` puts it back.
[[gnu::always_inline]] inline uint8_t* takeDispatchRecord(HAL300::DataBufferAllocator& allocator)
{
    uint8_t* at = allocator.reserveAndTakeInBuffer(kDataBufferPoolComputeControlStream, kDispatchRecordBytes, 1);
    if (at) [[likely]]
        return at;
    reserveDispatchRecord(allocator, false);
    if (!(at = allocator.take(kDataBufferPoolComputeControlStream, kDispatchRecordBytes, 1))) stopForRoom();
    return at;
}
// A record taken by `takeDispatchRecord` and not written: the pool is left as reserved, not taken.
inline void returnDispatchRecord(HAL300::DataBufferAllocator& allocator, uint8_t* record)
{
    allocator.state(kDataBufferPoolComputeControlStream).position = record;
}

struct Placement {
    uint8_t* block = nullptr;
    uint64_t blockGpu = 0;
    uint8_t* program = nullptr;
    uint64_t programGpu = 0;
};

// `noBlock`: the caller knows the view has no block.
[[gnu::always_inline]] inline Placement placeProgram(HAL300::DataBufferAllocator& allocator, const BlitProgramView& view,
                                                     uint32_t blockPool, uint32_t programPool, bool programFirst,
                                                     bool noBlock = false)
{
    Placement p;
    auto block = [&]() __attribute__((always_inline)) {
        if (!noBlock && view.blockBytes()) p.block = place(allocator, blockPool, view.blockBytes(), 32, &p.blockGpu);
    };
    auto program = [&]() __attribute__((always_inline)) {
        p.program = place(allocator, programPool, view.programBytes(), 64, &p.programGpu);
    };
    if (programFirst) program(), block();
    else block(), program();
    return p;
}

// Records a program copied to `p.program` up to `end` (when there is a tracker).
[[gnu::always_inline]] inline void trackProgram(StateLoaderProgramsTracker* tracker, const Placement& p,
                                                const BlitProgramView& view, const unsigned char* end, uint32_t trackerKind)
{
    if (tracker) {
        const uint64_t size = static_cast<uint32_t>(end - p.program);
        tracker->append({trackerKind, p.programGpu, reinterpret_cast<uint64_t>(p.program), size, view.debugIdentifier});
    }
}

// Gathers the block, copies and patches the program, records it. False when the description is
// malformed or the copy is refused.
template <class Transform>
[[gnu::always_inline]] inline bool writeProgram(StateLoaderProgramsTracker* tracker, const Placement& p, const BlitProgramView& view,
                  BlitProgramKind kind, std::span<uint64_t> arguments, std::span<uint64_t> driver,
                  const Transform& transform, uint32_t trackerKind)
{
    if (p.block && !writeBlitArgumentBlock({p.block, view.blockBytes()}, p.blockGpu, *view.gather, kind, arguments, driver))
        return false;
    const uint64_t bytes = view.programBytes();
    unsigned char* end = nullptr;
    if (!view.program || !view.program->emitUscStateLoad(p.program, bytes, &end, p.blockGpu, arguments, driver, transform))
        return false;
    trackProgram(tracker, p, view, end, trackerKind);
    return true;
}

// blitImageBlockBytes, inline in the compute emission.
[[gnu::always_inline]] inline uint32_t imageBlockBytes(uint32_t b, uint32_t width, uint32_t height)
{
    // No bytes per thread: no words, whatever the sides (tested first, most blits have none).
    if (b == 0) return 0;
    const uint64_t words = (uint64_t{b} + 3) / 4;
    if (uint64_t{width} * height * (words * 4) == 0) return 0;
    return static_cast<uint32_t>(words * roundUpToPowerOfTwo(width) * 4 * roundUpToPowerOfTwo(height));
}

}  // namespace BlitLoaderDetail

inline const std::optional<uint64_t>& BlitUSCStateLoader::computeLocalMemoryInstruction(uint32_t threadgroupMemoryBytes,
                                                                                       uint32_t bytesPerThread,
                                                                                       uint32_t imageBlockWidth,
                                                                                       uint32_t imageBlockHeight)
{
    using BlitLoaderDetail::roundUpToPowerOfTwo;
    // An empty side counts as 1: the image block is present whenever the thread has bytes. The
    // instruction reads a side only rounded up to a power of two, and neither without image block.
    const uint32_t w = std::max(imageBlockWidth, 1u), h = std::max(imageBlockHeight, 1u);
    const bool block = bytesPerThread != 0;
    const uint64_t memory = uint64_t{bytesPerThread} << 32 | threadgroupMemoryBytes;
    uint64_t sides = uint64_t{1} << 32 | 1u;
    if (block) sides = uint64_t{roundUpToPowerOfTwo(h)} << 32 | roundUpToPowerOfTwo(w);
    for (const ComputeLocalMemory& e : computeLocalMemory)
        if ((static_cast<unsigned>(e.memory == memory) & static_cast<unsigned>(e.sides == sides)) != 0) return e.speclm;
    return encodeComputeLocalMemory(memory, sides, threadgroupMemoryBytes, bytesPerThread, w, h);
}

template <bool Plain, class LaunchOf>
inline bool BlitUSCStateLoader::emitComputeLaunch(HAL300::DataBufferAllocator& allocator, const BlitProgramView& view,
                                                  std::span<uint64_t> arguments, std::span<uint64_t> driver,
                                                  uint32_t threadgroupMemoryBytes, uint32_t imageBlockWidth,
                                                  uint32_t imageBlockHeight, uint32_t* dispatchCount,
                                                  const LaunchOf& launchOf, const KeptPlainLaunch* kept)
{
    using namespace BlitLoaderDetail;
    const uint32_t b = view.imageBlockBytesPerThread;
    const Placement p = placeProgram(allocator, view, kPoolComputeArguments, kPoolComputePrograms, true, Plain);
    lastComputeArgumentBlock = p.blockGpu;
    uint8_t* const at = takeDispatchRecord(allocator);

    if (Plain || (!p.block && view.program && eslTakesPlainUse(*view.program, &view.plainUse, false))) {
        // No block to gather and a plain program: the transform (sizes none) would only carry the SPECLM.
        const std::optional<uint64_t>& speclm =
            kept && b == 0 ? kept->speclm
                           : computeLocalMemoryInstruction(threadgroupMemoryBytes, b, imageBlockWidth, imageBlockHeight);
        unsigned char* end = nullptr;
        if (!eslEmitPlainUse(*view.program, view.plainUse, p.program, view.programBytes(), &end, speclm.has_value(),
                             speclm.value_or(0), true))
            return returnDispatchRecord(allocator, at), false;
        trackProgram(tracker, p, view, end, kTrackerKindCompute);
    } else {
        const std::optional<uint64_t>& speclm =
            computeLocalMemoryInstruction(threadgroupMemoryBytes, b, imageBlockWidth, imageBlockHeight);
        LdShdrTransformComputePlain transform;
        transform.plainUse = &view.plainUse;
        transform.speclmWord = speclm.value_or(0);
        transform.valid = speclm.has_value();
        if (!writeProgram(tracker, p, view, BlitProgramKind::Compute, arguments, driver, transform, kTrackerKindCompute))
            return returnDispatchRecord(allocator, at), false;
    }

    if (dispatchCount) ++*dispatchCount;
    // The program's stage words are the launch's template words; its word 3, distribution bits included,
    // goes in whole.
    const ComputeLaunch launch = launchOf();
    const std::span<uint8_t, kDispatchRecordBytes> record(at, kDispatchRecordBytes);
    if (kept) {
        // The kept record holds every field but these four as the encoding below writes them.
        using L = DockyardCDMInstanceDirectLayout;
        std::memcpy(at, kept->record.data(), kDispatchRecordBytes);
        encodeInstanceProgramAddress<L>(record, p.programGpu);
        sysRecordSet(record, L::gridX, launch.grid[0]);
        sysRecordSet(record, L::threadsX, launch.threads[0] & L::threadsX.maxValue());
        return true;
    }
    encodeDirectInstanceTokenInline(record, view.stageWords, p.programGpu, view.stageWords[3], launch.grid, launch.threads,
                                    true);
    return true;
}

inline bool BlitUSCStateLoader::emitComputeDispatch(HAL300::DataBufferAllocator& allocator, const BlitProgramView& view,
                                                    std::span<uint64_t> arguments, std::span<uint64_t> driver,
                                                    uint32_t threadgroupMemoryBytes, uint32_t imageBlockWidth,
                                                    uint32_t imageBlockHeight, uint32_t* dispatchCount)
{
    using namespace BlitLoaderDetail;
    // The program reads the image-block size from driver word 9.
    if (!setTableElement<uint32_t>(driver, 9, imageBlockBytes(view.imageBlockBytesPerThread, imageBlockWidth,
                                                              imageBlockHeight)))
        return false;
    // The grid and the threads per threadgroup are driver 32-bit words 6-8 and 3-5.
    return emitComputeLaunch<false>(allocator, view, arguments, driver, threadgroupMemoryBytes, imageBlockWidth,
                                    imageBlockHeight, dispatchCount, [driver] {
                                        const std::span<const uint64_t> d = driver;
                                        return ComputeLaunch{{tableElement<uint32_t>(d, 6), tableElement<uint32_t>(d, 7),
                                                              tableElement<uint32_t>(d, 8)},
                                                             {tableElement<uint32_t>(d, 3), tableElement<uint32_t>(d, 4),
                                                              tableElement<uint32_t>(d, 5)}};
                                    });
}

inline bool BlitUSCStateLoader::emitPlainComputeDispatch(HAL300::DataBufferAllocator& allocator, const BlitProgramView& view,
                                                         uint32_t threadgroupMemoryBytes, uint32_t imageBlockWidth,
                                                         uint32_t imageBlockHeight, const ComputeLaunch& launch,
                                                         uint32_t* dispatchCount)
{
    return emitComputeLaunch<true>(allocator, view, {}, {}, threadgroupMemoryBytes, imageBlockWidth, imageBlockHeight,
                                   dispatchCount, [&launch]() -> const ComputeLaunch& { return launch; });
}

inline bool BlitUSCStateLoader::emitKeptPlainComputeDispatch(HAL300::DataBufferAllocator& allocator,
                                                             const BlitProgramView& view, uint32_t threadgroupMemoryBytes,
                                                             const KeptPlainLaunch& kept, uint32_t gridX, uint32_t threadsX,
                                                             uint32_t* dispatchCount)
{
    return emitComputeLaunch<true>(
        allocator, view, {}, {}, threadgroupMemoryBytes, threadsX, 1, dispatchCount,
        [gridX, threadsX] { return ComputeLaunch{{gridX, 1, 1}, {threadsX, 1, 1}}; }, &kept);
}

}  // namespace Tarn
