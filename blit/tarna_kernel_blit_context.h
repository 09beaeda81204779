// The kernel engine of the blit encoder: elementary blits as dispatches of the driver's uber-blit kernel
// on a compute context. `Tarn::KSLBlitDispatchContext` turns one buffer range copy or fill into at most
// three dispatches (an unaligned head and tail of single bytes around a body of the widest elements the
// two addresses allow), writes each dispatch's argument record into the context's pool 3 and orders
// dependent blits with the owner's overlap tracker. `Tarn::BlitContext` owns the tracker and the
// dispatch context; the API operations above it split into these blits.
//
// One thread at a time uses an encoder; nothing here locks.
#pragma once

#include <array>
#include <cstdint>

#include "blit/tarna_blit_overlap_tracker.h"
#include "compute/compute_context.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/system/record_fields.h"

class GantryKilnResource;
class TarnSorrelFamilyDevice;

namespace Tarn {

// Argument record of a buffer copy or fill dispatch: both start fields hold the dispatch's byte offset in
// the blit's range (the kernel adds it to the addresses bound at buffer slots 0 and 1). 28 bytes, 32
// reserved.
#define UBER_BLIT_BUFFER_ARGUMENT_FIELDS(F) \
    F(sourceStart, 0, 0, 32)                 \
    F(destinationStart, 4, 0, 32)            \
    F(elementSize, 12, 0, 32)                \
    F(patternLength, 16, 0, 32)              \
    F(sourceIsBuffer, 24, 0, 8)
struct UberBlitBufferArgumentsLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(UBER_BLIT_BUFFER_ARGUMENT_FIELDS)
};
using UberBlitBufferArguments = SysRecord<UberBlitBufferArgumentsLayout>;

// One dispatch of a buffer blit: `count` elements of `elementSize` bytes from byte `start` of the range.
struct KernelBufferBlitPiece {
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t elementSize = 0;
    friend bool operator==(const KernelBufferBlitPiece&, const KernelBufferBlitPiece&) = default;
};

// The pieces of a buffer blit of `size` bytes, in dispatch order, only those with elements. A fill, and a
// copy whose addresses agree in their low 32 bits, use 16-byte elements; any other copy the widest that
// the two addresses' difference allows.
struct KernelBufferBlitPlan {
    uint32_t elementShift = 0;
    std::array<KernelBufferBlitPiece, 3> pieces{};
    uint32_t pieceCount = 0;
};
KernelBufferBlitPlan planKernelBufferBlit(uint64_t destinationAddress, uint64_t sourceAddress, uint32_t size,
                                          bool fill);

// The bytes a fill binds as its source: max(16, pattern length) bytes of back-to-back pattern copies.
// False (nothing written) for a pattern whose length is 0, not a power of two, or above `capacity`.
bool expandKernelFillPattern(const uint8_t* pattern, uint32_t patternLength, uint8_t* out, uint32_t capacity,
                             uint32_t* expandedLength);

// The argument record of one piece; `patternLength` 0 for a copy.
UberBlitBufferArguments uberBlitBufferArguments(const KernelBufferBlitPiece& piece, uint32_t patternLength);

class KSLBlitDispatchContext {
public:
    // Uber-blit binding slots of buffer blits.
    static constexpr uint32_t kSourceSlot = 0, kDestinationSlot = 1, kArgumentSlot = 2;
    // Fill patterns the dispatch context takes (power-of-two lengths up to this many bytes).
    static constexpr uint32_t kMaxPatternLength = 256;

    KSLBlitDispatchContext(TarnSorrelFamilyDevice* device, HAL300::EncoderComputeServiceA* computeContext,
                           BlitUtil::ResourceOverlappingTracker* tracker)
        : device(device), computeContext(computeContext), tracker(tracker)
    {
    }

    // Copies `size` bytes from `sourceAddress` to `destinationAddress`, or fills them with the pattern when
    // one is given (the source is then null). Addresses are absolute GPU addresses inside the resources.
    // False, with nothing encoded, for a fill pattern `expandKernelFillPattern` refuses or a missing
    // destination or source; a size of 0 encodes nothing and succeeds.
    bool blitCDMBuffer(GantryKilnResource* destination, uint64_t destinationAddress, GantryKilnResource* source,
                       uint64_t sourceAddress, uint32_t size, const uint8_t* pattern, uint32_t patternLength);

    const void* argumentTable = nullptr;  // the newer API's blit argument table; none here
    TarnSorrelFamilyDevice* device;
    HAL300::EncoderComputeServiceA* computeContext;
    // Set: a barrier before a buffer blit only when the tracker reports a dependency. Clear: a barrier
    // after every buffer blit.
    bool trackDependencies = true;
    BlitUtil::ResourceOverlappingTracker* tracker;

private:
    // A plain barrier into the compute control stream.
    void barrier();
};

class BlitContext {
public:
    BlitContext(HAL300::EncoderComputeServiceA* compute, TarnSorrelFamilyDevice* device)
        : compute(compute), device(device), dispatch(device, compute, &tracker)
    {
    }
    // The uber-blit operations not built yet: each reports under `method`.
    void reportUnsupported(const char* method) const;

    // ---- texture copies and buffer-texture copies (blit/tarna_kernel_texture_copies.cpp). Destination
    // first. Multisampled textures are refused with a message on standard error; the uber-blit texture
    // dispatches they end in are reported as not built until they exist.
    void copyTextureToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                              KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel, uint32_t sliceCount,
                              uint32_t levelCount);
    void copyTextureToTextureImpl(KLNResource* destination, uint32_t destinationPlane, uint32_t destinationSlice,
                                  uint32_t destinationLevel, KLNOrigin destinationOrigin, KLNResource* source,
                                  uint32_t sourcePlane, uint32_t sourceSlice, uint32_t sourceLevel,
                                  KLNOrigin sourceOrigin, KLNSize size);
    void copyBufferToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                             KLNOrigin destinationOrigin, KLNSize size, KLNResource* sourceBuffer, uint64_t sourceOffset,
                             uint64_t sourceBytesPerRow, uint64_t sourceBytesPerImage, uint64_t options);
    void copyTextureToBuffer(KLNResource* destinationBuffer, uint64_t destinationOffset, uint64_t destinationBytesPerRow,
                             uint64_t destinationBytesPerImage, KLNResource* source, uint32_t sourceSlice,
                             uint32_t sourceLevel, KLNOrigin sourceOrigin, KLNSize size, uint64_t options);
    // Compression maintenance (blit/tarna_blit_maintenance.cpp): the same conditions and self-copies as
    // the hardware engine's.
    void optimizeContentsForUncompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level);
    void optimizeContentsForCompressedAccess(KLNResource* texture);
    void optimizeContentsForCompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level);
    void invalidateCompressedTexture(KLNResource* texture, uint32_t slice, uint32_t level);
    // ---- end of texture copies and buffer-texture copies

    HAL300::EncoderComputeServiceA* compute;
    TarnSorrelFamilyDevice* device;
    BlitUtil::ResourceOverlappingTracker tracker;
    KSLBlitDispatchContext dispatch;
};

}  // namespace Tarn
