// The kernel engine's texture blits: buffer to texture (rows or one inline pixel), texture to buffer,
// texture to texture (plain or filtered) and sparse mip-tail copies, each one dispatch of the uber-blit
// kernel; their dispatch geometry, argument records, texture bindings and the ordering between them.
#include <algorithm>
#include <bit>
#include <cstring>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_compute_blits.h"
#include "blit/tarna_blit_sparse.h"
#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarn_sampler.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/resource.h"
#include "programs/driver_program_keys.h"
#include "submission/tarna_data_buffer_allocator.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

// The kernel's texture slots: destinations at 0 (1 when three-dimensional), texture-copy sources and
// group-2 texture-to-buffer sources at 2 (3 when three-dimensional).
constexpr uint32_t kDestinationTextureSlot = 0, kSourceTextureSlot = 2;
// Blits that write a texture bind no destination buffer, so their record takes buffer slot 1, next
// to the source at slot 0. Texture-to-buffer and mip-tail blits need slot 1 for the destination
// and put their record at `kArgumentSlot`, 2.
constexpr uint32_t kTextureRecordSlot = 1, kLinearSamplerSlot = 0;
constexpr uint32_t kCompressionCellMinimum = 16;
// Besides capping both threadgroup sides, this divides the pipeline's thread limit into rows in
// `blitCDMTextureToBuffer`.
constexpr uint32_t kThreadgroupSideLimit = 32;

bool is3D(const HAL300::Texture& t) { return t.dimension() == kTarnDim3D; }

// Works for units that are not powers of two; a unit of 0 or 1 returns the value unchanged, which
// also avoids the division by zero. For example 20 with unit 16 gives 35 / 16 * 16 = 32.
uint32_t roundUp(uint32_t value, uint32_t unit) { return unit > 1 ? (value + unit - 1) / unit * unit : value; }

// Shifting a 32-bit value by 32 or more is undefined, so such levels are taken as 0 and then
// raised to 1 like any other exhausted side: a size of 5 is 2 at level 1 and 1 at level 3.
uint32_t levelSide(uint32_t size, uint32_t level) { return std::max(1u, level < 32 ? size >> level : 0u); }

// Number of levels down to a single texel, from the bit width of the largest side: 256 gives 9
// levels, 256 down to 1. Depth counts only for three-dimensional textures, whose depth shrinks
// with the levels.
uint32_t fullChainLength(const HAL300::Texture& t)
{
    const uint32_t largest = std::max({t.width, t.height, is3D(t) ? t.depth : 1u, 1u});
    return uint32_t(std::bit_width(largest));
}

// Record fields hold integers, so a float goes in as its bit pattern, not as a converted value:
// 1.0f becomes 0x3F800000.
uint32_t f32(float v) { return std::bit_cast<uint32_t>(v); }

}  // namespace

// ---- geometry and records

KernelBlitAlignment kernelBlitAlignment(const HAL300::Texture& destination)
{
    // Tested before compression, so a sparse texture that is also compressed gets the 16 x 16 cell
    // whatever its macroblock size.
    if (destination.sparsePageSize) return {kCompressionCellMinimum, kCompressionCellMinimum};
    const CompressionMetadataGen2* m = destination.getCompressionMetadata();
    // Levels below `compressedLevelCount` are the compressed ones: with a count of 3, a view whose
    // base level is 2 aligns to macroblocks and one at level 3 falls through to single texels.
    if (m && m->compressedLevelCount > destination.baseLevel)
        return {std::max(kCompressionCellMinimum, m->macroblockWidth[0]),
                std::max(kCompressionCellMinimum, m->macroblockHeight[0])};
    return {};
}

// Each axis is solved on its own from the region's start, its length and the cell side. The grid
// may cover texels outside the region, which is why the argument record carries the region's own
// width and height and the offset in the first cell as well.
KernelDispatchSize kernelDispatchSize(KernelBlitAlignment alignment, const BlitRegion& region)
{
    const BlitDispatchSize x = calculateDispatchSize(region.destinationX, region.width, alignment.width);
    const BlitDispatchSize y = calculateDispatchSize(region.destinationY, region.height, alignment.height);
    KernelDispatchSize s;
    s.gridWidth = x.extent;
    s.gridHeight = y.extent;
    // A grid smaller than the limit gets a threadgroup of its own size, so a 5-texel-wide grid
    // runs 5 threads wide rather than 32.
    s.threadgroupWidth = std::min(s.gridWidth, kThreadgroupSideLimit);
    s.threadgroupHeight = std::min(s.gridHeight, kThreadgroupSideLimit);
    // The rounded size differs from the launched one only when the cell does not divide it: with a
    // 64-texel cell and a grid 64 wide, the threadgroup is 32 and the aligned size 64. The launch
    // uses the first; the record and the imageblock use the second.
    s.alignedThreadgroupWidth = roundUp(s.threadgroupWidth, alignment.width);
    s.alignedThreadgroupHeight = roundUp(s.threadgroupHeight, alignment.height);
    s.alignmentOffsetX = x.offset;
    s.alignmentOffsetY = y.offset;
    return s;
}

// Values in the gaps, 0, 7, 8, 15, 16, 21 and 22, and everything from 26 up, land in group 2; no
// value is rejected. The result selects both the operation of a buffer-to-texture blit and the
// source slot of a texture-to-buffer blit, so a change here moves both.
uint32_t blitTextureFormatGroup(uint32_t f)
{
    const bool first = (f >= 1 && f <= 6) || (f >= 9 && f <= 14) || (f >= 17 && f <= 20) || (f >= 23 && f <= 25);
    return first ? 1 : 2;
}

uint32_t uberBlitBufferToTextureOperation(uint32_t blitTextureFormat, uint64_t destinationPixelFormat)
{
    // A destination in this list forces the second-group operation even when the blit format is in
    // group 1: blit format 3 into pixel format 10 takes the second group, and into a pixel format
    // not listed the first.
    static constexpr uint64_t kSecondGroupPixelFormats[] = {10, 12, 22, 32, 62, 72, 112};
    const bool listed = std::find(std::begin(kSecondGroupPixelFormats), std::end(kSecondGroupPixelFormats),
                                  destinationPixelFormat) != std::end(kSecondGroupPixelFormats);
    return uint32_t(blitTextureFormatGroup(blitTextureFormat) == 1 && !listed ? UberBlitOperation::BufferToTextureFirstGroup
                                                                              : UberBlitOperation::BufferToTextureSecondGroup);
}

namespace {

// Fills the fields that both texture-writing records share. The source fields, the slice the
// source is read from and the dimension flags differ between the two and are left to the callers.
void writeTextureGeometry(UberBlitTextureArguments& r, const BlitRegion& region, const KernelDispatchSize& size,
                          uint32_t destinationSlice)
{
    using A = UberBlitTextureArgumentsLayout;
    r.set(A::destinationX, region.destinationX);
    r.set(A::destinationY, region.destinationY);
    r.set(A::alignmentOffsetX, size.alignmentOffsetX);
    r.set(A::alignmentOffsetY, size.alignmentOffsetY);
    r.set(A::width, region.width);
    r.set(A::height, region.height);
    // These must equal the imageblock size that the blit sets on the compute context; both come
    // from the same `KernelDispatchSize`.
    r.set(A::alignedThreadgroupWidth, size.alignedThreadgroupWidth);
    r.set(A::alignedThreadgroupHeight, size.alignedThreadgroupHeight);
    r.set(A::destinationSlice, destinationSlice);
}

}  // namespace

UberBlitTextureArguments uberBlitBufferToTextureArguments(const BlitRegion& region, const KernelDispatchSize& size,
                                                          uint32_t destinationSlice, bool destination3D,
                                                          uint32_t bytesPerPixel, uint32_t bytesPerRow,
                                                          uint32_t blitTextureFormat, bool inlinePixel)
{
    using A = UberBlitTextureArgumentsLayout;
    UberBlitTextureArguments r;
    writeTextureGeometry(r, region, size, destinationSlice);
    // A buffer has no slices; the caller has already moved the source address to the first byte to
    // read.
    r.set(A::sourceSlice, 0);
    // One inline pixel has no rows: the kernel reads the same pixel for every texel.
    r.set(A::bytesPerPixel, inlinePixel ? 0 : bytesPerPixel);
    r.set(A::bytesPerRow, inlinePixel ? 0 : bytesPerRow);
    r.set(A::blitTextureFormat, blitTextureFormat);
    // Set for an inline pixel too, because its bytes are also bound at a buffer slot, through
    // `bindBytes`.
    r.set(A::sourceIsBuffer, 1);
    r.set(A::sourceIs3D, 0);
    r.set(A::destinationIs3D, destination3D ? 1 : 0);
    return r;
}

// Takes no dispatch size: the grid of this blit is the region itself, with no widening to cells.
// The record has no destination position either, since the address bound at slot 1 is already
// where the first row goes.
UberBlitTextureToBufferArguments uberBlitTextureToBufferArguments(const BlitRegion& region, uint32_t bytesPerPixel,
                                                                  uint32_t bytesPerRow, uint32_t blitTextureFormat,
                                                                  bool source3D)
{
    using A = UberBlitTextureToBufferArgumentsLayout;
    UberBlitTextureToBufferArguments r;
    r.set(A::sourceX, region.sourceX);
    r.set(A::sourceY, region.sourceY);
    r.set(A::sourceSlice, region.sourceSlice);
    r.set(A::bytesPerPixel, bytesPerPixel);
    r.set(A::bytesPerRow, bytesPerRow);
    r.set(A::blitTextureFormat, blitTextureFormat);
    // Buffer copies, fills and texture-to-buffer blits share one operation, and their records keep
    // this byte at the same offset, 24, so the kernel can tell the source kind before it reads the
    // other fields.
    r.set(A::sourceIsBuffer, 0);
    r.set(A::sourceIs3D, source3D ? 1 : 0);
    return r;
}

UberBlitTextureArguments uberBlitTextureToTextureArguments(const BlitRegion& region, const KernelDispatchSize& size,
                                                           uint32_t destinationSlice, bool source3D,
                                                           bool destination3D, const std::array<float, 3>* scale)
{
    using A = UberBlitTextureArgumentsLayout;
    UberBlitTextureArguments r;
    writeTextureGeometry(r, region, size, destinationSlice);
    r.set(A::sourceX, region.sourceX);
    r.set(A::sourceY, region.sourceY);
    // A filtered copy ignores the region's source slice and reads the slice it writes.
    // `blitCDMTextureToTexture` makes the same choice for the range check and the binding, and the
    // two must stay in step.
    r.set(A::sourceSlice, scale ? destinationSlice : region.sourceSlice);
    if (scale) {
        r.set(A::scaleX, f32((*scale)[0]));
        r.set(A::scaleY, f32((*scale)[1]));
        r.set(A::scaleZ, f32((*scale)[2]));
        r.set(A::filtered, 1);
    }
    r.set(A::sourceIsBuffer, 0);
    r.set(A::sourceIs3D, source3D ? 1 : 0);
    r.set(A::destinationIs3D, destination3D ? 1 : 0);
    return r;
}

// The ratio is source over destination, so it is above 1 when shrinking. Views of one 256-wide
// texture at base levels 0 and 1 give 256 / 128 = 2, and a width of 5 gives 5 / 2 = 2.5, not 2,
// because the division is done in floats. `levelSide` keeps the divisor at 1 or more.
std::array<float, 3> filteredCopyScale(const HAL300::Texture& destination, const HAL300::Texture& source)
{
    auto ratio = [](uint32_t s, uint32_t sl, uint32_t d, uint32_t dl) {
        return float(levelSide(s, sl)) / float(levelSide(d, dl));
    };
    return {ratio(source.width, source.baseLevel, destination.width, destination.baseLevel),
            ratio(source.height, source.baseLevel, destination.height, destination.baseLevel),
            ratio(source.depth, source.baseLevel, destination.depth, destination.baseLevel)};
}

// Both encodings take the word from here, so their filtered copies sample alike.
uint64_t kernelBlitLinearSamplerWord()
{
    return SamplerStateEncoderGen5::driverSamplerWord(0, false, true);
}

// ---- ranges and bindings

GPUVirtualAddressRange kernelBlitTextureRange(const HAL300::Texture& t, uint32_t slice, uint32_t level)
{
    GPUVirtualAddressRange r;
    r.start = t.getGPUVirtualAddress(slice, level, 0, 0);
    const uint8_t order = t.memoryOrder();
    // For these two memory orders the length is the size of the whole plane and does not depend on
    // `level`.
    if (order == kTarnMemoryOrderLinear || order == kTarnMemoryOrderInterchange) {
        r.length = t.getPlaneSize<0>(0, false);
        return r;
    }
    const uint32_t next = level + 1;
    // A level ends where the next one starts. The offset one past the last level is asked for only
    // when the chain is complete; the last level of a shorter chain ends at the mipmap size. A 256
    // x 256 texture with 4 levels uses the offset of level 3 for level 2, but the mipmap size for
    // level 3, as 4 is neither below the count nor the full length of 9.
    const uint64_t end = next < t.mipmapLevelCount || next == fullChainLength(t) ? t.getLevelOffset<0>(next, 0)
                                                                                 : t.getMipmapSize<0>(0);
    const uint64_t begin = t.getLevelOffset<0>(level, 0);
    // The values are unsigned, so an end at or before the start must become an empty range rather
    // than wrap to a huge one.
    r.length = end > begin ? end - begin : 0;
    return r;
}

GPUVirtualAddressRange kernelBlitMetadataRange(const HAL300::Texture& t, uint32_t slice)
{
    const CompressionMetadataGen2* m = t.getCompressionMetadata();
    // Uses the same level test as `kernelBlitAlignment`. An uncompressed base level, or a missing
    // metadata plane, yields an empty range, which leaves nothing to order.
    if (!m || m->compressedLevelCount <= t.baseLevel || !m->metadataPlanes[0]) return {};
    // The metadata plane is itself described as a texture, so its range is computed like any other
    // level's.
    return kernelBlitTextureRange(*m->metadataPlanes[0], slice, t.baseLevel);
}

// Builds a value and changes nothing in the texture: the state words are copied as they stand,
// while the descriptors are copies re-addressed for this blit.
ComputeUserArgumentTable::TextureEntry kernelBlitTextureEntry(const HAL300::Texture& t, uint32_t slice, bool destination)
{
    ComputeUserArgumentTable::TextureEntry e{};
    // The state area is the 32 read bytes followed directly by the 16 write bytes.
    std::memcpy(e.state, t.readState, 32);
    std::memcpy(e.state + 32, t.writeState, 16);
    e.layoutWord = t.descriptorWord();
    e.layoutWord32 = uint32_t(e.layoutWord);
    // The slice is widened to 64 bits before the multiplication, so a high slice of a large
    // texture cannot overflow. The address is that of level 0; the base level is passed to
    // `placeBlitImageDescriptor` separately.
    const uint64_t sliceAddress = t.getGPUVirtualAddress(0, 0, 0, 0) + uint64_t{slice} * t.getGPULayerSize(0);
    BlitImageDescriptor read, write;
    std::memcpy(read.data(), t.readState, sizeof read);
    std::memcpy(write.data(), t.writeState, sizeof write);
    read = placeBlitImageDescriptor(read, sliceAddress, true, t.mipmapLevelCount, t.baseLevel);
    // A source is only read, so only a destination needs its write descriptor moved to the slice.
    if (destination) write = placeBlitImageDescriptor(write, sliceAddress, false, t.mipmapLevelCount, t.baseLevel);
    std::memcpy(e.descriptor, read.data(), sizeof read);
    std::memcpy(e.descriptor + 4, write.data(), sizeof write);
    return e;
}

// ---- the dispatch context's texture blits

template <class E>
void KernelBlitDispatchContext<E>::flaggedBarrier(uint32_t flags)
{
    // Either flag makes the barrier visible and only the extra control word flag sets the last
    // argument. Both can be clear here, because a sparse texture asks for a barrier after the blit
    // whatever the flags are.
    const bool visible = (flags & (eTarnBlitFlagFlushCaches | eTarnBlitFlagExtraControlWord)) != 0;
    computeContext->encodeBarrier(kDataBufferPoolComputeControlStream, visible ? 1 : 0, false,
                                  (flags & eTarnBlitFlagExtraControlWord) != 0);
    barrierSinceLaunch = true;
}

// Holds the null checks for all the texture blits. Each calls it before it dereferences the
// compute context or the tracker and before it changes any state, so a null result can be returned
// as a plain failure with nothing encoded.
template <class E>
ComputePipeline* KernelBlitDispatchContext<E>::pipelineFor(uint32_t operation)
{
    if (!computeContext || !device || !device->_impl || !tracker) return nullptr;
    // Without its own table the newer encoding has nowhere to bind, so every texture blit fails
    // here.
    if (!kClassic && !argumentTable) return nullptr;
    UberBlitProgramKey key;
    key.value = operation;
    return device->_impl->findOrCreateUberBlitPipeline(key);
}

template <class E>
void KernelBlitDispatchContext<E>::addToResourceList(KLNResource* resource)
{
    // A null resource is allowed, so callers can pass an absent API texture or the missing buffer
    // of an inline pixel without checking.
    if (resource && computeContext->apiResourceList) KLNResourceListAddResource(computeContext->apiResourceList, resource);
}

template <class E>
void KernelBlitDispatchContext<E>::dispatch(ComputePipeline* pipeline, uint32_t operation, const uint32_t grid[3],
                                            const uint32_t threads[3])
{
    Compute& c = *computeContext;
    // Saved before the blit's pipeline replaces it, so that a blit in the middle of a pass leaves
    // the earlier pipeline current. If none was bound, there is nothing to restore and the blit's
    // pipeline stays.
    ComputePipeline* previous = c.pipeline;
    c.setPipelineCommon(pipeline);
    execute(operation, grid, threads);
    if (previous) c.setPipelineCommon(previous);
}

template <class E>
void KernelBlitDispatchContext<E>::clearTextureMasks()
{
    if constexpr (!kClassic) {
        // The table is reused from blit to blit and each uses only some of the slots. Without
        // this, a three-dimensional destination bound at slot 1 would still be marked as bound
        // when the next blit writes a two-dimensional one at slot 0. It must therefore run before
        // `bindTexture`; in the classic encoding it does nothing.
        for (uint64_t* m : {argumentTable->textureBound, argumentTable->textureFlag, argumentTable->textureSet})
            m[0] = m[1] = 0;
    }
}

template <class E>
void KernelBlitDispatchContext<E>::bindLinearSampler()
{
    if constexpr (kClassic) {
        ComputeUserArgumentTable::SamplerEntry& s = computeContext->userTable.samplerEntry[kLinearSamplerSlot];
        // The entry is reset first, so nothing of a sampler bound earlier at this slot survives
        // next to the new state word.
        s = {};
        s.state = kernelBlitLinearSamplerWord();
    } else {
        // The hardware word follows the sampler's 8-byte identifier.
        const uint64_t word = kernelBlitLinearSamplerWord();
        std::memcpy(argumentTable->samplerSlot(kLinearSamplerSlot) + 8, &word, sizeof word);
    }
}

template <class E>
void KernelBlitDispatchContext<E>::bindTexture(TarnSorrelFamilyTexture* texture, GantryKilnResource* fallback,
                                               const HAL300::Texture& view, uint32_t slot, uint32_t slice, bool destination)
{
    Compute& c = *computeContext;
    const ComputeUserArgumentTable::TextureEntry entry = kernelBlitTextureEntry(view, slice, destination);
    if constexpr (!kClassic) {
        // The entry goes into the blit's table with its masks; residency stays with the resource list.
        // Project choice: the table's flag mask holds compressed slots, its set mask lossy ones.
        (void)c;
        (void)texture;
        (void)fallback;
        // A slot past the end of the table is skipped without an error; the blits here use slots 0
        // to 3, which the four-texture table holds.
        if (slot >= argumentTable->textureCount) return;
        std::memcpy(argumentTable->textureSlot(slot), &entry, sizeof entry);
        HAL300::ConfigurableLayoutUserArgumentTable::setBit(argumentTable->textureBound, slot, true);
        HAL300::ConfigurableLayoutUserArgumentTable::setBit(argumentTable->textureFlag, slot, view.compressedLevelCount() > 0);
        // The lossy bit is set only together with the compressed bit, and both are written even
        // when false.
        HAL300::ConfigurableLayoutUserArgumentTable::setBit(argumentTable->textureSet, slot,
                                                            view.compressedLevelCount() > 0 && view.isLossy());
        return;
    }
    // The API texture takes precedence; the fallback serves only when there is none.
    GantryKilnResource* resident = texture ? static_cast<GantryKilnResource*>(texture) : fallback;
    if (resident) {
        c.setTextureInternal(&entry, resident, slot);
        return;
    }
    // A driver-made view without a resource: the entry is bound, the slot's residency cleared.
    const uint64_t bit = uint64_t{1} << (slot % 64);
    // Does by hand the bookkeeping for a binding that has no resource. Masks hold 64 slots per
    // word, so slot 70 would be bit 6 of word 1.
    c.userTable.textureEntry[slot] = entry;
    c.userTable.boundTextures[slot / 64] |= bit;
    const bool compressed = view.compressedLevelCount() > 0;
    // The old bit is cleared before the new one is merged in, since an earlier texture at this
    // slot may have been compressed.
    c.userTable.compressedTextures[slot / 64] = (c.userTable.compressedTextures[slot / 64] & ~bit) | (compressed ? bit : 0);
    c.userTable.flushTextures[slot / 64] &= ~bit;
    // An earlier binding's resource pointers must go, or they would remain paired with an entry
    // that no longer describes them.
    c.textureResource[slot] = nullptr;
    c.textureAuxiliary[slot][0] = c.textureAuxiliary[slot][1] = nullptr;
    c.boundTextureMask[slot / 64] |= bit;
    c.dirtyFlags |= 2;
}

template <class E>
void KernelBlitDispatchContext<E>::checkBarrierRequirement(const HAL300::Texture* source, uint32_t sourceSlice,
                                                           uint64_t sourceAddress, uint64_t sourceSize,
                                                           const HAL300::Texture* destination, uint32_t destinationSlice,
                                                           uint64_t destinationAddress, uint64_t destinationSize,
                                                           bool& barrierBefore, bool& barrierAfter)
{
    // Without a tracker both flags keep the values the caller gave them.
    if (!tracker) return;
    // The newer encoding tracks texture ranges only.
    if constexpr (!kClassic) sourceSize = destinationSize = 0;
    for (const HAL300::Texture* t : {source, destination}) {
        if (!t || !t->sparsePageSize) continue;
        // With no recorded writes there is nothing to wait for. The early return leaves this
        // blit's ranges out of the tracker; the barrier after it orders later blits instead.
        if (tracker->writes.count) {
            tracker->clear();
            barrierBefore = true;
        }
        barrierAfter = true;
        return;
    }
    // The metadata ranges start empty and stay so for a side that is a buffer.
    GPUVirtualAddressRange read, write, readMetadata, writeMetadata;
    if (source) {
        read = kernelBlitTextureRange(*source, sourceSlice, source->baseLevel);
        readMetadata = kernelBlitMetadataRange(*source, sourceSlice);
    } else {
        read = {sourceAddress, sourceSize};
    }
    if (destination) {
        write = kernelBlitTextureRange(*destination, destinationSlice, destination->baseLevel);
        writeMetadata = kernelBlitMetadataRange(*destination, destinationSlice);
    } else {
        write = {destinationAddress, destinationSize};
    }
    // Merged with or, so a barrier the caller has already asked for is kept. `barrierAfter` is
    // left alone on this path: for textures that are not sparse only the blit's flags decide it.
    barrierBefore |= tracker->checkDependentBlits(read, write, readMetadata, writeMetadata);
}

template <class E>
bool KernelBlitDispatchContext<E>::blitCDMBufferToTexture(TarnSorrelFamilyTexture* destinationTexture,
                                                    const HAL300::Texture& destination, GantryKilnResource* source,
                                                    uint64_t sourceAddress, const uint8_t* inlinePixel,
                                                    const BlitRegion& region, uint32_t blitTextureFormat,
                                                    uint32_t bytesPerPixel, uint32_t bytesPerRow,
                                                    uint32_t destinationSlice, uint32_t flags)
{
    // Matters only for an inline pixel, whose bytes are copied from the caller's memory; a buffer
    // source is not held to this limit.
    const bool pixelSizeOk = bytesPerPixel != 0 && bytesPerPixel <= kMaxInlinePixelBytes;
    if ((!source && !inlinePixel) || (inlinePixel && !pixelSizeOk) || region.width == 0 || region.height == 0)
        return false;
    const uint32_t operation = uberBlitBufferToTextureOperation(blitTextureFormat, destination.pixelFormat);
    ComputePipeline* pipeline = pipelineFor(operation);
    if (!pipeline) return false;
    Compute& c = *computeContext;
    // Residency is added only after every refusal above, so a failed blit leaves the resource list
    // as it was.
    addToResourceList(destinationTexture);
    addToResourceList(source);

    const KernelDispatchSize size = calculateDispatchSize(destination, region);
    // Read before the next three lines overwrite it; only the newer encoding puts it back.
    const uint32_t applicationImageblock[3] = {c.imageblockWidth, c.imageblockHeight, c.imageblockDepth};
    c.imageblockWidth = size.alignedThreadgroupWidth;
    c.imageblockHeight = size.alignedThreadgroupHeight;
    c.imageblockDepth = 1;
    const bool destination3D = is3D(destination);
    const UberBlitTextureArguments record =
        uberBlitBufferToTextureArguments(region, size, destinationSlice, destination3D, bytesPerPixel, bytesPerRow,
                                         blitTextureFormat, inlinePixel != nullptr);

    bool barrierBefore = false;
    // The flags set the starting value and the check below can only add to it, never withdraw the
    // barrier.
    bool barrierAfter = (flags & (eTarnBlitFlagFlushCaches | eTarnBlitFlagExtraControlWord)) != 0;
    // An inline pixel lives in the data buffer, which no blit writes: it has no range to order.
    const uint64_t sourceBytes = inlinePixel ? 0 : kernelBlitBufferBytes(region, bytesPerPixel, bytesPerRow);
    // The source is passed as a plain address range. A 16 x 4 region of 4-byte texels in 256-byte
    // rows counts as 4 * 256 = 1024 bytes, while a single row counts as 16 * 4 = 64. The newer
    // encoding drops this range and checks the destination alone.
    checkBarrierRequirement(nullptr, 0, sourceAddress, sourceBytes, &destination, destinationSlice, 0, 0, barrierBefore,
                            barrierAfter);
    if (barrierBefore) barrier();

    clearTextureMasks();
    if (inlinePixel)
        bindBytes(inlinePixel, bytesPerPixel, kSourceSlot);
    else
        bindBuffer(source, sourceAddress, kSourceSlot);
    bindBytes(record.bytes, UberBlitTextureArguments::kSize, kTextureRecordSlot);
    // No fallback resource exists for this blit, so a driver-made destination view is bound
    // without residency of its own.
    bindTexture(destinationTexture, nullptr, destination, kDestinationTextureSlot + (destination3D ? 1 : 0),
                destinationSlice, true);

    const uint32_t grid[3] = {size.gridWidth, size.gridHeight, 1};
    // The launch takes the unrounded threadgroup size; the size rounded up to the cell went into
    // the imageblock and the record.
    const uint32_t threads[3] = {size.threadgroupWidth, size.threadgroupHeight, 1};
    dispatch(pipeline, operation, grid, threads);
    if constexpr (!kClassic) {
        // The compute context is the application's: its imageblock size comes back.
        c.imageblockWidth = applicationImageblock[0];
        c.imageblockHeight = applicationImageblock[1];
        c.imageblockDepth = applicationImageblock[2];
    }
    if (barrierAfter) {
        // Marks the command that holds the dispatch (the first dispatch of a pass opens it).
        c.setCommand(TarnComputeCommandRec::blitBarrierFlushed, 1);
        flaggedBarrier(flags);
        // The barrier orders everything encoded so far, this blit included, so the recorded ranges
        // have served their purpose. Keeping them would only cause needless barriers later.
        tracker->clear();
    }
    return true;
}

template <class E>
bool KernelBlitDispatchContext<E>::blitCDMTextureToBuffer(GantryKilnResource* destination, uint64_t destinationAddress,
                                                    TarnSorrelFamilyTexture* sourceTexture,
                                                    const HAL300::Texture& source, const BlitRegion& region,
                                                    uint32_t blitTextureFormat, uint32_t bytesPerPixel,
                                                    uint32_t bytesPerRow)
{
    if (!destination || region.width == 0 || region.height == 0) return false;
    const uint32_t operation = uint32_t(UberBlitOperation::BufferCopyFillOrTextureToBuffer);
    ComputePipeline* pipeline = pipelineFor(operation);
    if (!pipeline) return false;
    addToResourceList(sourceTexture);
    addToResourceList(destination);

    const bool source3D = is3D(source);
    // Format group and dimension together give four slots: blit format 3 reads from slot 0, or 1
    // when three-dimensional, and blit format 7 from slot 2, or 3.
    const uint32_t slot = (blitTextureFormatGroup(blitTextureFormat) == 1 ? kDestinationTextureSlot : kSourceTextureSlot) +
                          (source3D ? 1 : 0);
    const UberBlitTextureToBufferArguments record =
        uberBlitTextureToBufferArguments(region, bytesPerPixel, bytesPerRow, blitTextureFormat, source3D);

    bool barrierBefore = false, barrierAfter = false;
    // No flags reach this blit, so `barrierAfter` can become true only through a sparse source.
    checkBarrierRequirement(&source, region.sourceSlice, 0, 0, nullptr, 0, destinationAddress,
                            kernelBlitBufferBytes(region, bytesPerPixel, bytesPerRow), barrierBefore, barrierAfter);
    if (barrierBefore) barrier();

    clearTextureMasks();
    // The destination address already includes the offset of the first row, as the record has no
    // field for it.
    bindBuffer(destination, destinationAddress, kDestinationSlot);
    bindBytes(record.bytes, UberBlitTextureToBufferArguments::kSize, kArgumentSlot);
    bindTexture(sourceTexture, nullptr, source, slot, region.sourceSlice, false);

    // Threadgroups are up to 32 wide, so the pipeline's thread limit allows limit / 32 rows: 1024
    // threads give 32 rows and 512 give 16. A limit below 32 would give 0 and is raised to 1.
    const uint32_t rows = std::max(1u, pipeline->maxTotalThreadsPerThreadgroup / kThreadgroupSideLimit);
    const uint32_t grid[3] = {region.width, region.height, 1};
    // Both sides are also held to the region: with 16 rows allowed, a 100 x 5 region runs in
    // threadgroups of 32 x 5.
    const uint32_t threads[3] = {std::min(region.width, kThreadgroupSideLimit), std::min(rows, region.height), 1};
    dispatch(pipeline, operation, grid, threads);
    if (barrierAfter) barrier();
    return true;
}

template <class E>
bool KernelBlitDispatchContext<E>::blitCDMTextureToTexture(TarnSorrelFamilyTexture* destinationTexture,
                                                     GantryKilnResource* destinationResource,
                                                     const HAL300::Texture& destination,
                                                     TarnSorrelFamilyTexture* sourceTexture,
                                                     GantryKilnResource* sourceResource, const HAL300::Texture& source,
                                                     uint32_t flags, uint32_t destinationSlice, const BlitRegion& region)
{
    // Resources are not required here: views made by the driver may come with neither an API
    // texture nor a resource, and are then bound by their entries alone.
    if (region.width == 0 || region.height == 0) return false;
    const bool filtered = (flags & eTarnBlitFlagFiltered) != 0;
    const uint32_t operation =
        uint32_t(filtered ? UberBlitOperation::FilteredTextureToTexture : UberBlitOperation::TextureToTexture);
    ComputePipeline* pipeline = pipelineFor(operation);
    if (!pipeline) return false;
    Compute& c = *computeContext;
    // The cast gives both arms of the conditional the same pointer type; the choice matches the
    // one `bindTexture` makes for residency.
    addToResourceList(sourceTexture ? static_cast<GantryKilnResource*>(sourceTexture) : sourceResource);
    addToResourceList(destinationTexture ? static_cast<GantryKilnResource*>(destinationTexture) : destinationResource);

    const KernelDispatchSize size = calculateDispatchSize(destination, region);
    const uint32_t applicationImageblock[3] = {c.imageblockWidth, c.imageblockHeight, c.imageblockDepth};
    c.imageblockWidth = size.alignedThreadgroupWidth;
    c.imageblockHeight = size.alignedThreadgroupHeight;
    c.imageblockDepth = 1;
    const bool source3D = is3D(source), destination3D = is3D(destination);
    // Computed for plain copies as well, but the record receives it only when filtering, as a null
    // scale is what marks an unfiltered copy.
    const std::array<float, 3> scale = filteredCopyScale(destination, source);
    const UberBlitTextureArguments record = uberBlitTextureToTextureArguments(region, size, destinationSlice, source3D,
                                                                              destination3D, filtered ? &scale : nullptr);
    // Must be the slice that the record names, as the range check and the source's descriptor are
    // both built from it.
    const uint32_t sourceSlice = filtered ? destinationSlice : region.sourceSlice;
    clearTextureMasks();
    if (filtered) bindLinearSampler();

    bool barrierBefore = false;
    bool barrierAfter = (flags & (eTarnBlitFlagFlushCaches | eTarnBlitFlagExtraControlWord)) != 0;
    // Both sides are textures, so the buffer addresses and sizes are zero and not looked at.
    checkBarrierRequirement(&source, sourceSlice, 0, 0, &destination, destinationSlice, 0, 0, barrierBefore, barrierAfter);
    if (barrierBefore) barrier();

    bindBytes(record.bytes, UberBlitTextureArguments::kSize, kTextureRecordSlot);
    // The destination takes slot 0 or 1 and the source slot 2 or 3, so the two cannot collide
    // whatever their dimensions.
    bindTexture(destinationTexture, destinationResource, destination, kDestinationTextureSlot + (destination3D ? 1 : 0),
                destinationSlice, true);
    bindTexture(sourceTexture, sourceResource, source, kSourceTextureSlot + (source3D ? 1 : 0), sourceSlice, false);

    const uint32_t grid[3] = {size.gridWidth, size.gridHeight, 1};
    const uint32_t threads[3] = {size.threadgroupWidth, size.threadgroupHeight, 1};
    dispatch(pipeline, operation, grid, threads);
    if constexpr (!kClassic) {
        // The compute context is the application's: its imageblock size comes back.
        c.imageblockWidth = applicationImageblock[0];
        c.imageblockHeight = applicationImageblock[1];
        c.imageblockDepth = applicationImageblock[2];
    }
    if (barrierAfter) {
        // Marks the command that holds the dispatch (the first dispatch of a pass opens it).
        c.setCommand(TarnComputeCommandRec::blitBarrierFlushed, 1);
        flaggedBarrier(flags);
        // As in the buffer-to-texture blit, the clear follows the barrier: dropping the ranges
        // earlier would lose dependencies that nothing had ordered yet.
        tracker->clear();
    }
    return true;
}

template <class E>
bool KernelBlitDispatchContext<E>::blitCDMSparseMiptail(GantryKilnResource* destinationResource,
                                                  const HAL300::Texture& destination, uint32_t destinationSlice,
                                                  uint32_t destinationLevel, GantryKilnResource* sourceResource,
                                                  const HAL300::Texture& source, uint32_t sourceSlice,
                                                  uint32_t sourceLevel)
{
    // Both sides are bound as buffers rather than through texture entries, so unlike the other
    // texture blits this one cannot do without the resources.
    if (!destinationResource || !sourceResource) return false;
    ComputePipeline* pipeline = pipelineFor(uint32_t(UberBlitOperation::SparseMipTail));
    if (!pipeline) return false;
    Compute& c = *computeContext;
    addToResourceList(sourceResource);
    addToResourceList(destinationResource);

    using A = UberBlitMipTailArgumentsLayout;
    UberBlitMipTailArguments record;
    uint32_t sourceOffset = 0, destinationOffset = 0;
    // Each call yields two results: the address to bind for the side, and through the last
    // argument the byte offset that the record passes to the kernel.
    const uint64_t from = BlitUtil::CalcSparseBlockCompressedMiptailParams(source, sourceSlice, sourceLevel, &sourceOffset);
    const uint64_t to =
        BlitUtil::CalcSparseBlockCompressedMiptailParams(destination, destinationSlice, destinationLevel, &destinationOffset);
    record.set(A::sourceOffset, sourceOffset);
    record.set(A::destinationOffset, destinationOffset);

    // The addresses are bound as they are; for a sparse side they lie in its page table, outside the resource.
    bindBuffer(sourceResource, from, kSourceSlot);
    // With source and destination at slots 0 and 1, the record goes to slot 2, as in a buffer
    // copy.
    bindBuffer(destinationResource, to, kDestinationSlot);
    bindBytes(record.bytes, UberBlitMipTailArguments::kSize, kArgumentSlot);

    // Repeats the steps of `dispatch` in place, because a barrier may have to go between the
    // launch and the return of the earlier pipeline.
    ComputePipeline* previous = c.pipeline;
    c.setPipelineCommon(pipeline);
    // One thread in one threadgroup carries out the launch; the amount of data does not show in
    // the grid.
    const uint32_t one[3] = {1, 1, 1};
    execute(uint32_t(UberBlitOperation::SparseMipTail), one, one);
    if (c.dispatchType == 1) barrier();
    if (previous) c.setPipelineCommon(previous);
    // Placed on every path, since this blit gives the tracker no ranges from which a later blit
    // could find a dependency on it.
    barrier();
    return true;
}

// The member templates are defined in this source file and not in the header, so code that only
// includes the header links against these two instantiations. A third encoding would need its own
// line here.
template class KernelBlitDispatchContext<CommandEncoding>;
template class KernelBlitDispatchContext<CommandEncodingNext>;

}  // namespace Tarn
