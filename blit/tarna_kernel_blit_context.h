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
#include <memory>
#include <vector>

#include "blit/blit_region.h"
#include "blit/tarna_blit_icb.h"
#include "blit/tarna_blit_overlap_tracker.h"
#include "compute/compute_context.h"
#include "indirect/tarna_argument_table.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/system/record_fields.h"

class GantryKilnResource;
class KLNResource;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyTexture;

namespace Tarn {

namespace HAL300 {
class Texture;
}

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

// ---- texture blits

// The texture-to-buffer form of the buffer-blit record: the source texel origin and slice, and the layout of
// the rows the buffer receives.
#define UBER_BLIT_TEXTURE_TO_BUFFER_ARGUMENT_FIELDS(F) \
    F(sourceX, 0, 0, 32)                                \
    F(sourceY, 4, 0, 32)                                \
    F(sourceSlice, 8, 0, 32)                            \
    F(bytesPerPixel, 12, 0, 32)                         \
    F(bytesPerRow, 16, 0, 32)                           \
    F(blitTextureFormat, 20, 0, 32)                     \
    F(sourceIsBuffer, 24, 0, 8)                         \
    F(sourceIs3D, 25, 0, 8)
struct UberBlitTextureToBufferArgumentsLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(UBER_BLIT_TEXTURE_TO_BUFFER_ARGUMENT_FIELDS)
};
using UberBlitTextureToBufferArguments = SysRecord<UberBlitTextureToBufferArgumentsLayout>;

// Argument record of a dispatch that writes a texture (from a buffer, an inline pixel or another texture).
// The scale factors are 32-bit floats.
#define UBER_BLIT_TEXTURE_ARGUMENT_FIELDS(F) \
    F(sourceX, 0, 0, 32)                      \
    F(sourceY, 4, 0, 32)                      \
    F(destinationX, 8, 0, 32)                 \
    F(destinationY, 12, 0, 32)                \
    F(alignmentOffsetX, 16, 0, 32)            \
    F(alignmentOffsetY, 20, 0, 32)            \
    F(width, 24, 0, 32)                       \
    F(height, 28, 0, 32)                      \
    F(alignedThreadgroupWidth, 32, 0, 32)     \
    F(alignedThreadgroupHeight, 36, 0, 32)    \
    F(sourceSlice, 40, 0, 32)                 \
    F(destinationSlice, 44, 0, 32)            \
    F(scaleX, 48, 0, 32)                      \
    F(scaleY, 52, 0, 32)                      \
    F(scaleZ, 56, 0, 32)                      \
    F(bytesPerPixel, 60, 0, 32)               \
    F(bytesPerRow, 64, 0, 32)                 \
    F(blitTextureFormat, 68, 0, 32)           \
    F(sourceIsBuffer, 72, 0, 8)               \
    F(sourceIs3D, 73, 0, 8)                   \
    F(destinationIs3D, 74, 0, 8)              \
    F(filtered, 75, 0, 8)
struct UberBlitTextureArgumentsLayout {
    static constexpr size_t kSize = 80;
    SYS_RECORD_FIELDS(UBER_BLIT_TEXTURE_ARGUMENT_FIELDS)
};
using UberBlitTextureArguments = SysRecord<UberBlitTextureArgumentsLayout>;

// Argument record of a sparse mip-tail copy: each side's byte offset of the level in its page (0 for a
// texture that is not sparse). Bytes 8-15 are not written.
#define UBER_BLIT_MIP_TAIL_ARGUMENT_FIELDS(F) \
    F(sourceOffset, 0, 0, 32)                  \
    F(destinationOffset, 4, 0, 32)
struct UberBlitMipTailArgumentsLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(UBER_BLIT_MIP_TAIL_ARGUMENT_FIELDS)
};
using UberBlitMipTailArguments = SysRecord<UberBlitMipTailArgumentsLayout>;

// The dispatch geometry of a blit that writes a texture: the region widened to whole alignment cells of the
// destination (16 x 16 for sparse textures, the compression macroblock, at least 16 x 16, for compressed
// levels, single texels otherwise), threadgroups of at most 32 x 32, their size rounded up to the cell, and
// the region's position in its first cell.
struct KernelDispatchSize {
    uint32_t gridWidth = 0, gridHeight = 0;
    uint32_t threadgroupWidth = 0, threadgroupHeight = 0;
    uint32_t alignedThreadgroupWidth = 0, alignedThreadgroupHeight = 0;
    uint32_t alignmentOffsetX = 0, alignmentOffsetY = 0;
    friend bool operator==(const KernelDispatchSize&, const KernelDispatchSize&) = default;
};
struct KernelBlitAlignment {
    uint32_t width = 1, height = 1;
    friend bool operator==(const KernelBlitAlignment&, const KernelBlitAlignment&) = default;
};
KernelBlitAlignment kernelBlitAlignment(const HAL300::Texture& destination);
KernelDispatchSize kernelDispatchSize(KernelBlitAlignment alignment, const BlitRegion& region);

// The two groups of blit texture formats: values 1-6, 9-14, 17-20 and 23-25 are group 1, every other value
// group 2. The kernel reads a group-1 source at texture slot 0 and a group-2 source at slot 2.
uint32_t blitTextureFormatGroup(uint32_t blitTextureFormat);
// The operation word of a buffer-to-texture blit into a texture (view) of this API pixel format.
uint32_t uberBlitBufferToTextureOperation(uint32_t blitTextureFormat, uint64_t destinationPixelFormat);

// Argument records of the texture blits. `inlinePixel`: the source is one pixel, not rows of a buffer.
UberBlitTextureArguments uberBlitBufferToTextureArguments(const BlitRegion& region, const KernelDispatchSize& size,
                                                          uint32_t destinationSlice, bool destination3D,
                                                          uint32_t bytesPerPixel, uint32_t bytesPerRow,
                                                          uint32_t blitTextureFormat, bool inlinePixel);
UberBlitTextureToBufferArguments uberBlitTextureToBufferArguments(const BlitRegion& region, uint32_t bytesPerPixel,
                                                                  uint32_t bytesPerRow, uint32_t blitTextureFormat,
                                                                  bool source3D);
// `scale` null: an unfiltered copy (the region's source slice, no scale); else a filtered copy whose source
// slice is the destination slice.
UberBlitTextureArguments uberBlitTextureToTextureArguments(const BlitRegion& region, const KernelDispatchSize& size,
                                                           uint32_t destinationSlice, bool source3D,
                                                           bool destination3D, const std::array<float, 3>* scale);
// The source-to-destination size ratios of a filtered copy, each side at its base level (sizes at least 1).
std::array<float, 3> filteredCopyScale(const HAL300::Texture& destination, const HAL300::Texture& source);
// The hardware word of the bilinear sampler of filtered copies (clamp to edge, no mip filtering).
uint64_t kernelBlitLinearSamplerWord();
// Bytes a blit between a buffer and a texture touches in the buffer.
inline uint64_t kernelBlitBufferBytes(const BlitRegion& region, uint32_t bytesPerPixel, uint32_t bytesPerRow)
{
    return region.height < 2 ? uint64_t{region.width} * bytesPerPixel : uint64_t{region.height} * bytesPerRow;
}

// The GPU range of a texture's base level in one slice (plane 0), as the dependency tracker sees it; and,
// for a texture whose base level is compressed, the same range of its compression metadata (none else).
GPUVirtualAddressRange kernelBlitTextureRange(const HAL300::Texture& texture, uint32_t slice, uint32_t level);
GPUVirtualAddressRange kernelBlitMetadataRange(const HAL300::Texture& texture, uint32_t slice);

// A texture's 128-byte binding entry for the kernel: its state words, the descriptor word, and the read and
// write descriptors addressed at `slice` (the read descriptor restricted to the base level when the texture
// has several levels). A source's write descriptor is left as the texture has it.
ComputeUserArgumentTable::TextureEntry kernelBlitTextureEntry(const HAL300::Texture& texture, uint32_t slice,
                                                              bool destination);

// ---- buffer copies

struct BlitBufferCopyPlan;
// One buffer blit of a copy: `length` bytes from `source` to `destination` (absolute addresses); the bounce
// buffer is the destination of a staged piece's first blit and the source of its second.
struct KernelBufferCopyStep {
    uint64_t destination = 0, source = 0;
    uint32_t length = 0;
    bool intoBounce = false, fromBounce = false;
    friend bool operator==(const KernelBufferCopyStep&, const KernelBufferCopyStep&) = default;
};
// The blits of a copy plan in encoding order, staged pieces through `bounce`; pieces longer than a blit
// takes are split in order.
std::vector<KernelBufferCopyStep> kernelBufferCopySteps(const BlitBufferCopyPlan& plan, uint64_t bounce);

// The two encodings the kernel engine is compiled over (render/render_context.h). The classic one drives
// the blit encoder's private compute context and binds through that context's own tables; the newer one
// drives the newer API's compute encoder and binds through the blit context's private argument table,
// made current for each dispatch only.
struct CommandEncoding;
struct CommandEncodingNext;
class KSLBlitDispatchContext;
class KSLBlitDispatchContextNext;
template <class Encoding>
struct KernelBlitEncoding;
template <>
struct KernelBlitEncoding<CommandEncoding> {
    using Compute = HAL300::EncoderComputeServiceA;
    using Dispatch = KSLBlitDispatchContext;
    static constexpr bool kClassic = true;
};
template <>
struct KernelBlitEncoding<CommandEncodingNext> {
    using Compute = HAL300::EncoderComputeServiceB;
    using Dispatch = KSLBlitDispatchContextNext;
    static constexpr bool kClassic = false;
};

// One uber-blit launch as the kernel saw it, for checking tools: the operation word, whether a barrier
// was placed since the previous launch, the addresses bound at buffer slots 0-2 and the grid.
struct KernelBlitDispatchLogEntry {
    uint32_t operation = 0;
    bool barrierBefore = false;
    uint64_t buffers[3] = {};
    uint32_t grid[3] = {};
};

// The compute stage's bit in a context's stage word (the kernel command's word at offset 188), which the
// tensor and indirect-command-buffer blits set.
inline constexpr uint64_t kKernelBlitComputeStageBit = 2;

// The blit argument table of the newer encoding: 3 buffer, 4 texture and 1 sampler entries (buffers at
// byte 0, textures at 24, the sampler at 536; 568 bytes), every mask cleared. Null when the block cannot
// be allocated.
std::unique_ptr<HAL300::ConfigurableLayoutUserArgumentTable> makeKernelBlitArgumentTable();

template <class Encoding>
class KernelBlitDispatchContext {
public:
    using Compute = typename KernelBlitEncoding<Encoding>::Compute;
    static constexpr bool kClassic = KernelBlitEncoding<Encoding>::kClassic;
    // Uber-blit binding slots of buffer blits.
    static constexpr uint32_t kSourceSlot = 0, kDestinationSlot = 1, kArgumentSlot = 2;
    // Fill patterns the dispatch context takes (power-of-two lengths up to this many bytes).
    static constexpr uint32_t kMaxPatternLength = 256;
    // The largest inline pixel a buffer-to-texture blit takes. Project choice: four 16-byte texels.
    static constexpr uint32_t kMaxInlinePixelBytes = 64;

    KernelBlitDispatchContext(TarnSorrelFamilyDevice* device, Compute* computeContext,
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

    // Texture blits. The API textures may be null (views the driver made); they and the resources only serve
    // residency. `flags` are eTarnBlitFlags. False, with nothing encoded, for a missing context or pipeline,
    // a missing buffer (a buffer source and an inline pixel both null), an inline pixel of 0 or more than
    // kMaxInlinePixelBytes bytes, or an empty region.
    bool blitCDMBufferToTexture(TarnSorrelFamilyTexture* destinationTexture, const HAL300::Texture& destination,
                                GantryKilnResource* source, uint64_t sourceAddress, const uint8_t* inlinePixel,
                                const BlitRegion& region, uint32_t blitTextureFormat, uint32_t bytesPerPixel,
                                uint32_t bytesPerRow, uint32_t destinationSlice, uint32_t flags);
    bool blitCDMTextureToBuffer(GantryKilnResource* destination, uint64_t destinationAddress,
                                TarnSorrelFamilyTexture* sourceTexture, const HAL300::Texture& source,
                                const BlitRegion& region, uint32_t blitTextureFormat, uint32_t bytesPerPixel,
                                uint32_t bytesPerRow);
    bool blitCDMTextureToTexture(TarnSorrelFamilyTexture* destinationTexture, GantryKilnResource* destinationResource,
                                 const HAL300::Texture& destination, TarnSorrelFamilyTexture* sourceTexture,
                                 GantryKilnResource* sourceResource, const HAL300::Texture& source, uint32_t flags,
                                 uint32_t destinationSlice, const BlitRegion& region);
    bool blitCDMSparseMiptail(GantryKilnResource* destinationResource, const HAL300::Texture& destination,
                              uint32_t destinationSlice, uint32_t destinationLevel, GantryKilnResource* sourceResource,
                              const HAL300::Texture& source, uint32_t sourceSlice, uint32_t sourceLevel);

    static KernelDispatchSize calculateDispatchSize(const HAL300::Texture& destination, const BlitRegion& region)
    {
        return kernelDispatchSize(kernelBlitAlignment(destination), region);
    }
    // Whether a texture blit must wait for earlier blits (barrierBefore) and be waited for (barrierAfter).
    // A sparse texture stops the check: it always asks for a barrier after, and one before (with both range
    // sets emptied) when writes are recorded. Otherwise the ranges of the given textures (or the buffer ranges
    // given without a texture; size 0 is none) go to the tracker.
    void checkBarrierRequirement(const HAL300::Texture* source, uint32_t sourceSlice, uint64_t sourceAddress,
                                 uint64_t sourceSize, const HAL300::Texture* destination, uint32_t destinationSlice,
                                 uint64_t destinationAddress, uint64_t destinationSize, bool& barrierBefore,
                                 bool& barrierAfter);

    // The blit argument table (newer encoding only; null in the classic one), and where the compute
    // encoder keeps its current argument table (the application's), swapped for each launch.
    HAL300::ConfigurableLayoutUserArgumentTable* argumentTable = nullptr;
    HAL300::ConfigurableLayoutUserArgumentTable** currentArgumentTable = nullptr;
    TarnSorrelFamilyDevice* device;
    Compute* computeContext;
    // Set: a barrier before a buffer blit only when the tracker reports a dependency. Clear: a barrier
    // after every buffer blit.
    bool trackDependencies = true;
    BlitUtil::ResourceOverlappingTracker* tracker;
    // Checking tools: each launch is appended when set.
    std::vector<KernelBlitDispatchLogEntry>* dispatchLog = nullptr;

    // ---- binding and launch steps, the only ones the two encodings do differently
    // A plain barrier into the compute control stream.
    void barrier();
    // A GPU address (inside `resource`) at a buffer slot.
    void bindBuffer(GantryKilnResource* resource, uint64_t address, uint32_t slot);
    // Bytes copied into the data buffer and bound at a buffer slot.
    void bindBytes(const void* bytes, uint32_t length, uint32_t slot);
    // The linear sampler of filtered copies at sampler slot 0.
    void bindLinearSampler();
    // Launches the bound pipeline; the newer encoding makes its table current for the launch only and
    // puts the application's back afterwards.
    void execute(uint32_t operation, const uint32_t grid[3], const uint32_t threads[3]);
    // ---- end of binding and launch steps

private:
    // The barrier after a flagged texture blit: visible for flag bit 1 or 2, with the second flag for bit 2.
    void flaggedBarrier(uint32_t flags);
    // Binds a texture for the kernel at a slot: its entry, and its residency (the API texture, else
    // `fallback`; none when both are null).
    void bindTexture(TarnSorrelFamilyTexture* texture, GantryKilnResource* fallback, const HAL300::Texture& view,
                     uint32_t slot, uint32_t slice, bool destination);
    // Binds the pipeline, dispatches, and rebinds the one bound before.
    void dispatch(ComputePipeline* pipeline, uint32_t operation, const uint32_t grid[3], const uint32_t threads[3]);
    // The newer encoding: the table's three texture masks cleared before a texture blit binds.
    void clearTextureMasks();
    bool barrierSinceLaunch = false;
    ComputePipeline* pipelineFor(uint32_t operation);
    void addToResourceList(KLNResource* resource);
};

class KSLBlitDispatchContext final : public KernelBlitDispatchContext<CommandEncoding> {
public:
    using KernelBlitDispatchContext::KernelBlitDispatchContext;
};
class KSLBlitDispatchContextNext final : public KernelBlitDispatchContext<CommandEncodingNext> {
public:
    using KernelBlitDispatchContext::KernelBlitDispatchContext;
};

template <class Encoding>
class KernelBlitContext {
public:
    using Compute = typename KernelBlitEncoding<Encoding>::Compute;
    using Dispatch = typename KernelBlitEncoding<Encoding>::Dispatch;
    static constexpr bool kClassic = KernelBlitEncoding<Encoding>::kClassic;

    KernelBlitContext(Compute* compute, TarnSorrelFamilyDevice* device)
        : compute(compute), device(device), dispatch(device, compute, &tracker)
    {
    }
    // The uber-blit operations not built yet: each reports under `method`.
    void reportUnsupported(const char* method) const;
    // Copies or resets `count` indirect-command-buffer commands with one launch of the uber-blit kernel,
    // one thread per command (blit/tarna_blit_icb.cpp); buffers are the commands' memory, null when absent.
    void blitICBCommon(GantryKilnResource* destination, uint32_t destinationIndex, GantryKilnResource* source,
                       uint32_t sourceIndex, uint32_t count, ICBBlitOpType operation, uint32_t computeFlag);
    // Buffer fill and copy on the kernel engine (absolute addresses). A copy whose ranges overlap runs in
    // pieces, staged through a 32 KiB bounce buffer when source and destination are closer than that.
    void fillBuffer(GantryKilnResource* buffer, uint64_t address, uint64_t length, const uint8_t* pattern,
                    uint32_t patternLength);
    void copyBufferToBufferImpl(GantryKilnResource* destination, uint64_t destinationAddress, GantryKilnResource* source,
                                uint64_t sourceAddress, uint64_t size);

    // ---- texture copies and buffer-texture copies (blit/tarna_kernel_texture_copies.cpp). Destination
    // first. Each ends in the uber-blit texture dispatches, a mip-tail copy for sparse levels without a view,
    // or the kernel buffer copy for bytes; multisampled views are refused with a message on standard error.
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

    // ---- texture fills and mipmap generation (blit/tarna_kernel_texture_fills.cpp)
    // A texture fill: a texture buffer as bytes, a lossless compressed level by the fast-clear programs over
    // whole macroblocks with its edges through a view, any other level through a raw-format view. A
    // pattern shorter than a texel is repeated; an empty one encodes nothing.
    enum class FillResult : uint8_t { Encoded, Outside, NotEncodable };
    FillResult fillTexture(KLNResource* texture, uint32_t level, uint32_t slice, const KLNRegion& region,
                           const void* bytes, uint64_t length);
    // Every level after the first from the one above it, by filtered texture-to-texture blits.
    void generateMipmapsForTexture(KLNResource* texture);
    // ---- end of texture fills and mipmap generation

    Compute* compute;
    TarnSorrelFamilyDevice* device;
    BlitUtil::ResourceOverlappingTracker tracker;
    Dispatch dispatch;
    // Pool 18's buffer, whose first 32 KiB the staged copies pass through; reserved on first use.
    GantryKilnResource* bounceBuffer = nullptr;
    // A staged copy of this context used the bounce buffer: the next one waits before writing it.
    bool bounceBufferUsed = false;
};

// The kernel engine of the classic blit encoder, over the encoder's private compute context.
class BlitContext final : public KernelBlitContext<CommandEncoding> {
public:
    using KernelBlitContext::KernelBlitContext;
};

// The kernel engine of the newer API's compute encoder, over that encoder's own compute context. It owns
// its blit argument table; a context whose table cannot be allocated has `dispatch.argumentTable` null
// and encodes nothing.
class BlitContextNext final : public KernelBlitContext<CommandEncodingNext> {
public:
    // `currentArgumentTable`: the encoder's current argument table, which each launch swaps.
    BlitContextNext(HAL300::EncoderComputeServiceB* compute, TarnSorrelFamilyDevice* device,
                    HAL300::ConfigurableLayoutUserArgumentTable** currentArgumentTable)
        : KernelBlitContext(compute, device), argumentTableOwner(makeKernelBlitArgumentTable())
    {
        dispatch.argumentTable = argumentTableOwner.get();
        dispatch.currentArgumentTable = currentArgumentTable;
    }
    std::unique_ptr<HAL300::ConfigurableLayoutUserArgumentTable> argumentTableOwner;
    // Empties both range sets. The compute encoder calls it where everything encoded before is ordered
    // before what follows: at the application's barriers between stages, before each operation it carries
    // out on the hardware engine (which suspends the pass and orders its own work) and when encoding ends.
    void clearTrackedRanges() { tracker.clear(); }
};

}  // namespace Tarn
