// The framebuffer's depth/stencil load/store register blocks, the store actions settled late, and the
// parts of the kernel render records, resource lists and data buffers that describe the pass's memory.
#include "render/framebuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/resource.h"
#include "render/warp_function.h"
#include "submission/tarna_command_buffer_record.h"
#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

using R = DockyardRenderCommandLayout;
using Ctl = DockyardZlsControlLayout;
using Sparse = DockyardZlsSparseLayout;
using FB = Framebuffer;

// A field of a register word: the word's little-endian bytes seen through its 8-byte layout. Values are
// cut to the field's width (addresses keep bits 7-47, unit counts their width).
uint64_t wordSet(uint64_t word, const SysRecordField& f, uint64_t value)
{
    // The word arrives by value, so the caller's copy is untouched and the result has to be
    // assigned back. Bits outside the field survive, which is what lets later steps patch one
    // field of a finished register word.
    sysWordSet(word, f, value);
    return word;
}
// Replaces only the address field, so other bits already in the word are kept. The address is
// stored in 128-byte units: 0x12345680 goes in as 0x2468AD. Its low seven bits are lost, so
// callers have to pass 128-byte aligned addresses.
uint64_t addressWord(uint64_t word, uint64_t address)
{
    return wordSet(word, DockyardZlsAddressLayout::address128, address >> DockyardZlsAddressLayout::kShift);
}

// The enable bits (depth load, depth store, stencil load, stencil store) as control-word fields.
uint64_t withEnables(uint64_t control, uint32_t e)
{
    // Bits are only ever switched on here. An enable already present in the control word stays set
    // even when `e` lacks it, and the sparse load-skip path in assignRenderRegisters relies on
    // that.
    if (e & FB::kZlsDepthLoad) control = wordSet(control, Ctl::depthLoadEnable, 1);
    if (e & FB::kZlsDepthStore) control = wordSet(control, Ctl::depthStoreEnable, 1);
    if (e & FB::kZlsStencilLoad) control = wordSet(control, Ctl::stencilLoadEnable, 1);
    if (e & FB::kZlsStencilStore) control = wordSet(control, Ctl::stencilStoreEnable, 1);
    return control;
}

// One direction of one plane in the record's ZLS area and the block words it takes.
struct ZlsGroup {
    // The table below fills this struct by position. Each record field must line up with the block
    // index of the same meaning, or a plane's stride would land in its address register without
    // any compile error.
    SysRecordField address, levelOffset, stride, metadata, metadataStride;
    unsigned wAddress, wLevelOffset, wStride, wMetadata, wMetadataStride;
};
// Depth load, depth store, stencil load, stencil store. The table is constexpr so that the
// expansion in writeZlsGroups can resolve every field and index at compile time; a new row is
// picked up through std::size.
constexpr ZlsGroup kZlsGroups[] = {
    {R::zlsDepthLoadAddress, R::zlsDepthLoadLevelOffset, R::zlsDepthLoadStride, R::zlsDepthLoadMetadata,
     R::zlsDepthLoadMetadataStride, FB::kZlsDepthLoadAddress, FB::kZlsDepthLoadLevelOffset, FB::kZlsDepthLoadStride,
     FB::kZlsDepthLoadMetadata, FB::kZlsDepthLoadMetadataStride},
    {R::zlsDepthStoreAddress, R::zlsDepthStoreLevelOffset, R::zlsDepthStoreStride, R::zlsDepthStoreMetadata,
     R::zlsDepthStoreMetadataStride, FB::kZlsDepthStoreAddress, FB::kZlsDepthStoreLevelOffset,
     FB::kZlsDepthStoreStride, FB::kZlsDepthStoreMetadata, FB::kZlsDepthStoreMetadataStride},
    {R::zlsStencilLoadAddress, R::zlsStencilLoadLevelOffset, R::zlsStencilLoadStride, R::zlsStencilLoadMetadata,
     R::zlsStencilLoadMetadataStride, FB::kZlsStencilLoadAddress, FB::kZlsStencilLoadLevelOffset,
     FB::kZlsStencilLoadStride, FB::kZlsStencilLoadMetadata, FB::kZlsStencilLoadMetadataStride},
    {R::zlsStencilStoreAddress, R::zlsStencilStoreLevelOffset, R::zlsStencilStoreStride, R::zlsStencilStoreMetadata,
     R::zlsStencilStoreMetadataStride, FB::kZlsStencilStoreAddress, FB::kZlsStencilStoreLevelOffset,
     FB::kZlsStencilStoreStride, FB::kZlsStencilStoreMetadata, FB::kZlsStencilStoreMetadataStride},
};

// Sets each field to `value`. The fields are named at the call and the writes inlined, so that each is a
// mask and a store.
template <class Rec, class... F>
[[gnu::always_inline]] inline void setEach(Rec* r, uint64_t value, const F&... fields)
{
    (r->set(fields, value), ...);
}

// The groups in table order, each group's fields known at compile time.
template <class Rec, size_t... I>
[[gnu::always_inline]] inline void writeZlsGroups(Rec* r, const FB::ZlsBlock& w, std::index_sequence<I...>)
{
    ((r->set(kZlsGroups[I].address, w[kZlsGroups[I].wAddress]),
      r->set(kZlsGroups[I].levelOffset, w[kZlsGroups[I].wLevelOffset]),
      r->set(kZlsGroups[I].stride, w[kZlsGroups[I].wStride]),
      r->set(kZlsGroups[I].metadata, w[kZlsGroups[I].wMetadata]),
      r->set(kZlsGroups[I].metadataStride, w[kZlsGroups[I].wMetadataStride])),
     ...);
}

// A template because the same area sits in more than one record type. It overwrites the whole
// area, 4 general words and 20 group words, so changes to the block come before it and patches to
// the record, such as those of assignCommandFields, come after it.
template <class Rec>
void writeZlsArea(Rec* r, const FB::ZlsBlock& w)
{
    r->set(R::zlsControl, w[FB::kZlsControl]);
    r->set(R::zlsSparse, w[FB::kZlsSparse]);
    r->set(R::zlsDefaults, w[FB::kZlsDefaults]);
    r->set(R::zlsExtent, w[FB::kZlsExtent]);
    writeZlsGroups(r, w, std::make_index_sequence<std::size(kZlsGroups)>{});
}

// Bit 19 of the device creation flags (bit 3 of the pass's load/store patch mode): a DontCare decided
// late stores an attachment that has memory.
constexpr uint64_t kLateDontCareAsStore = 1ull << 19;

constexpr uint32_t kFramebufferTraceClass = 128;
constexpr uint32_t kTraceLoadStore = 323, kTraceDepthStencil = 324, kTracePacked = 322;

// Resource-list usage flags of attachments, their residency resources and the pass's buffers.
constexpr uint32_t kUsageAttachment = 12, kUsageResidency = 4, kUsageVisibility = 15, kUsageDriver = 4,
                   kUsageRateMapParameters = 128, kUsageRateMapState = 0x400;

// Yields null for a null pointer and for a resource of another class. Callers test the result
// before they touch the allocation record.
GantryKilnResource* gantryOf(KLNResource* r) { return dynamic_cast<GantryKilnResource*>(r); }
// A residency resource of an attachment (a sparse heap's buffer), 0 for none.
GantryKilnResource* residencyOf(uint64_t r) { return reinterpret_cast<TarnSorrelFamilyBuffer*>(static_cast<uintptr_t>(r)); }

// Every framebuffer is constructed as this generation's class; its lower layers reach the resolve
// targets and the rate map through it.
const FramebufferGen3_3& generation(const Framebuffer& f) { return static_cast<const FramebufferGen3_3&>(f); }

const CompressionMetadataGen2* metadataOf(const HAL300::Texture& t) { return t.getCompressionMetadata(); }
const HAL300::Texture* metadataPlane(const HAL300::Texture& t, uint32_t plane)
{
    // A null result stands for both a texture without compression metadata and a plane index
    // beyond the two metadata planes, so callers need a single check.
    const CompressionMetadataGen2* m = metadataOf(t);
    return m && plane < 2 ? m->metadataPlanes[plane].get() : nullptr;
}


}  // namespace

// ---- register blocks ---------------------------------------------------------------------------------

uint64_t Framebuffer::zlsLayerSize(const HAL300::Texture& t, uint32_t plane)
{
    // The texture's own slice step: only sparse textures round layers up to their page.
    if (t.dimension() == kTarnDimCube) return alignUp(t.getMipmapSize<0>(plane), t.sparsePageSize);
    // A texture that is neither a cube nor an array has no step between layers. The 0 returned
    // here becomes a zero stride word in zlsStrideWord.
    if (!(t.arrayKind() & 1)) return 0;
    // Linear layers are rows times height, rounded up to the 128-byte unit the stride word counts
    // in: a stride of 1000 bytes and 3 rows give 3000, rounded to 3072.
    if (t.memoryOrder() == kTarnMemoryOrderLinear) return alignUp(t.getStride<0>(plane) * t.height, 128);
    return alignUp(t.getMipmapSize<0>(plane), t.sparsePageSize);
}

// The counterpart of zlsLayerSize for compression metadata: the byte step from one layer's
// metadata to the next, 0 when there is no step to program.
uint64_t Framebuffer::zlsMetadataLayerSize(const HAL300::Texture& t, uint32_t plane)
{
    const HAL300::Texture* m = metadataPlane(t, plane);
    // Having a metadata plane is not enough. With no compressed level there is nothing for a
    // stride to reach, so the result is 0 as well.
    if (!m || t.compressedLevelCount() == 0) return 0;
    // The size comes from the metadata texture, but the rounding uses the page size of the texture
    // it describes.
    if (t.dimension() == kTarnDimCube) return alignUp(m->getMipmapSize<0>(0), t.sparsePageSize);
    if (t.arrayKind() & 1) return m->getGPULayerSize(0);
    return 0;
}

// Gathers everything the register words need for one plane of an attachment or resolve target. A
// null texture gives back a plane with only its default values, which callers recognise by the
// null `texture`.
Framebuffer::ZlsPlane Framebuffer::zlsPlaneOf(HAL300::Texture* t, uint32_t plane, uint32_t slice, uint32_t level,
                                              uint32_t depthPlane)
{
    ZlsPlane p;
    p.texture = t;
    if (!t) return p;
    // `level` counts from the texture view's first level, while the offset and metadata lookups
    // want the level within the whole texture: base level 2 and level 1 give 3.
    const uint32_t absolute = t->baseLevel + level;
    p.pageSize = t->sparsePageSize;
    if (p.pageSize) {
        // A sparse plane is addressed by the start of its slice at level 0, and the level is
        // reached through the separate level offset word. Folding the level into the address too
        // would apply it twice.
        p.address = t->getGPUVirtualAddress(slice, 0, 0, plane);
        // The offset is cut down to a multiple of 128: 0x12C5 becomes 0x1280.
        p.levelOffset = t->getLevelOffset<0>(absolute, plane) & ~uint64_t{127};
    } else {
        // Without sparse pages the level and depth plane are resolved into the address itself, and
        // levelOffset keeps its default.
        p.address = t->getGPUVirtualAddress(slice, absolute, depthPlane, plane);
    }
    p.layerSize = zlsLayerSize(*t, plane);
    // Compression is decided per level, so a texture with metadata can still have an uncompressed
    // level. For such a level the metadata address stays at its default, and the builders derive
    // the metadata enable bits from that address.
    if (const HAL300::Texture* m = metadataPlane(*t, plane); m && t->isLevelCompressed(absolute)) {
        p.metadataAddress = m->getGPUVirtualAddress(slice, absolute, 0, 0);
        p.metadataLayerSize = zlsMetadataLayerSize(*t, plane);
    }
    return p;
}

// Encodes a layer step as a unit count minus one plus a flag for the unit size. 0x3f80 bytes is
// 127 small units, stored as 126; 0x14000 bytes is 5 large units, stored as 4 with the flag set.
uint64_t Framebuffer::zlsStrideWord(uint64_t s, bool stencil)
{
    // Less than one unit would make the count 0 and the subtraction below wrap round. The guard
    // also covers the 0 that zlsLayerSize returns for unlayered textures.
    if (s < 128) return 0;
    // Up to 0x3fff the step is counted in units of 128 bytes, from 0x4000 on in units of 16384
    // bytes, so the small form never holds more than 126.
    const bool large = s > 0x3fff;
    const uint64_t units = (s >> (large ? 14 : 7)) - 1;
    if (stencil) {
        using L = DockyardZlsStencilStrideLayout;
        // The values are the same as for depth, but the stencil register has its own layout.
        // Passing the wrong `stencil` flag would therefore place them by the other plane's layout.
        return wordSet(wordSet(0, L::largeUnits, large), L::unitsMinus1, units);
    }
    using L = DockyardZlsStrideLayout;
    return wordSet(wordSet(0, L::largeUnits, large), L::unitsMinus1, units);
}

// Metadata steps have no large-unit form: the size is always counted in 128-byte units, so 4096
// bytes is stored as 31. Sizes under one unit give 0 instead of wrapping.
uint64_t Framebuffer::zlsMetadataStrideWord(uint64_t m)
{
    if (m < 128) return 0;
    return wordSet(0, DockyardZlsStrideLayout::unitsMinus1, (m >> 7) - 1);
}

// Maps 64 KiB pages to 2 and 256 KiB pages to 3. Every other size gets 1, including the 0 of a
// plane that is not sparse, so the page-code fields can be filled without first testing for
// sparseness.
uint32_t Framebuffer::zlsPageSizeCode(uint32_t pageSize)
{
    switch (pageSize) {
    case 0x10000: return 2;
    case 0x40000: return 3;
    default: return 1;
    }
}

// Gives the offset in the depth bounce buffer at which compression metadata begins. It takes the
// buffer's full size and removes the metadata's share, found as the difference between the two
// plane sizes: 0x90000 bytes with a 0x10000 difference puts the metadata at 0x80000.
uint64_t Framebuffer::depthRWLevelBytes() const
{
    const HAL300::Texture* t = textures[kDepth];
    if (!t) return 0;
    uint64_t bytes = getDepthRWBounceBufferSize();
    const uint8_t order = t->memoryOrder();
    // Linear and interchange textures, and those without metadata, keep the full size because
    // nothing is split off for them.
    if (order != kTarnMemoryOrderLinear && order != kTarnMemoryOrderInterchange && t->hasCompressionMetadata())
        bytes -= t->getPlaneDataSize(0, true) - t->getPlaneDataSize(0, false);
    return bytes;
}

// Resolves the depth and stencil attachments and builds the initial register words for both
// blocks. It assigns the blocks whole, so it has to run before buildResolveAndSparseRegisters and
// the store action patches, whose changes it would otherwise erase.
void Framebuffer::buildDepthStencilRegisterBlocks(const HAL300::FramebufferDriverConfig& c)
{
    using C = FramebufferDriverConfig;
    const C::AttachmentInfo& d = c.attachments[C::kDepth];
    const C::AttachmentInfo& s = c.attachments[C::kStencil];
    if (HAL300::Texture* t = textures[kDepth]) {
        zlsDepth = zlsPlaneOf(t, 0, d.slice, d.level, 0);
        depthAddress = zlsDepth.address;
    }
    if (HAL300::Texture* t = textures[kStencil]) {
        // Stencil is taken from the last plane: plane 1 of a two-plane texture, plane 0 of a
        // single-plane one. The test for zero planes keeps the subtraction from wrapping to a huge
        // index.
        const uint32_t planes = t->getNumPlanes();
        zlsStencil = zlsPlaneOf(t, planes ? planes - 1 : 0, s.slice, s.level, 0);
        stencilAddress = zlsStencil.address;
    }

    // The load and store enable bits stay clear in the blocks. They differ from kick to kick, so
    // they are added when a command record is filled.
    ZlsBlock w{};
    uint64_t control = 0;
    // Metadata bits follow the address: a plane whose level is not compressed has address 0 and
    // must not have metadata read or written. Load and store start out equal because both refer to
    // the attachment itself.
    control = wordSet(control, Ctl::depthMetadataLoad, zlsDepth.metadataAddress != 0);
    control = wordSet(control, Ctl::depthMetadataStore, zlsDepth.metadataAddress != 0);
    control = wordSet(control, Ctl::stencilMetadataLoad, zlsStencil.metadataAddress != 0);
    control = wordSet(control, Ctl::stencilMetadataStore, zlsStencil.metadataAddress != 0);
    w[kZlsControl] = control;

    uint32_t extentWidth = 0, extentHeight = 0;
    // Depth decides the extent when both planes exist. A stencil-only pass takes the size of its
    // own view level, raised to at least 1 in each direction.
    if (textures[kDepth]) {
        extentWidth = depthLevelWidth, extentHeight = depthLevelHeight;
    } else if (HAL300::Texture* t = textures[kStencil]) {
        extentWidth = std::max(1u, t->getViewLevelWidth(s.level));
        extentHeight = std::max(1u, t->getViewLevelHeight(s.level));
    }
    // Sizes are stored minus one, so 1920 by 1080 is written as 1919 and 1079. A width of 0 means
    // there is no size to program; skipping it keeps the subtraction from wrapping.
    if (extentWidth) {
        w[kZlsExtent] = wordSet(wordSet(0, DockyardZlsExtentLayout::widthMinus1, extentWidth - 1),
                                DockyardZlsExtentLayout::heightMinus1, extentHeight - 1);
    }

    // Load and store share one address until a resolve or the bounce buffer redirects one of them.
    // They are separate words for that reason.
    w[kZlsDepthLoadAddress] = w[kZlsDepthStoreAddress] = addressWord(0, zlsDepth.address);
    w[kZlsStencilLoadAddress] = w[kZlsStencilStoreAddress] = addressWord(0, zlsStencil.address);
    w[kZlsDepthLoadStride] = w[kZlsDepthStoreStride] = zlsStrideWord(zlsDepth.layerSize, false);
    w[kZlsStencilLoadStride] = w[kZlsStencilStoreStride] = zlsStrideWord(zlsStencil.layerSize, true);
    // Metadata addresses go in whole, without the shift that addressWord applies to plane
    // addresses.
    w[kZlsDepthLoadMetadata] = w[kZlsDepthStoreMetadata] = zlsDepth.metadataAddress;
    w[kZlsStencilLoadMetadata] = w[kZlsStencilStoreMetadata] = zlsStencil.metadataAddress;
    w[kZlsDepthLoadMetadataStride] = w[kZlsDepthStoreMetadataStride] = zlsMetadataStrideWord(zlsDepth.metadataLayerSize);
    w[kZlsStencilLoadMetadataStride] = w[kZlsStencilStoreMetadataStride] =
        zlsMetadataStrideWord(zlsStencil.metadataLayerSize);
    w[kZlsDepthLoadLevelOffset] = w[kZlsDepthStoreLevelOffset] = zlsDepth.levelOffset;
    w[kZlsStencilLoadLevelOffset] = w[kZlsStencilStoreLevelOffset] = zlsStencil.levelOffset;
    // Block A serves the pass's own kicks and block B the separate resolve command. They begin
    // identical and part ways once finalizeStoreActions decides which of them writes to a resolve
    // target.
    zlsBlockA = w;
    zlsBlockB = w;
}

// Records the resolve targets and adds sparse state to both blocks. It reads the planes left by
// buildDepthStencilRegisterBlocks, so that must have run. Resolve addresses are only remembered
// here, since the block that takes them depends on store actions that may still be open.
void FramebufferGen3_2::buildResolveAndSparseRegisters(const HAL300::FramebufferDriverConfig& c)
{
    using C = FramebufferDriverConfig;
    if (c.resolvePresentMask & C::kDepthBit) {
        const C::AttachmentInfo& a = c.attachments[C::kDepthResolve];
        zlsDepthResolve = zlsPlaneOf(a.texture, 0, a.slice, a.level, a.depthPlane);
        // The filter code is set after zlsPlaneOf because that call replaces the whole plane. A
        // code of 0 later makes the resolve patches do nothing.
        zlsDepthResolve.filterCode = a.depthResolveFilterCode;
    }
    if (c.resolvePresentMask & C::kStencilBit) {
        const C::AttachmentInfo& a = c.attachments[C::kStencilResolve];
        // The resolve attachment may have no texture even though its present bit is set, so the
        // plane count is read only behind a null check.
        const uint32_t planes = a.texture ? a.texture->getNumPlanes() : 0;
        zlsStencilResolve = zlsPlaneOf(a.texture, planes ? planes - 1 : 0, a.slice, a.level, a.depthPlane);
        zlsStencilResolve.filterCode = a.stencilResolveFilterCode;
    }

    // Sparse depth and stencil: sparse bits, page-size codes of both planes and the default values.
    const bool sparseDepth = zlsDepth.texture && zlsDepth.pageSize;
    // Both conditions count: the page size alone would be stale information without a texture, and
    // a texture with page size 0 is not sparse.
    const bool sparseStencil = zlsStencil.texture && zlsStencil.pageSize;
    const uint32_t depthCode = zlsPageSizeCode(zlsDepth.pageSize), stencilCode = zlsPageSizeCode(zlsStencil.pageSize);
    uint64_t defaults = 0;
    if (sparseDepth) {
        const uint32_t v = zlsDepth.texture->sparseSurfaceDefaultValue;
        // The default is encoded the way the depth format holds it. For 16-bit depth, 1 becomes
        // 65535; for the other formats it becomes the bits of the float, so 1 is 0x3F800000.
        const uint32_t value = zlsDepth.texture->pixelFormat == kDepth16Format
                                   ? static_cast<uint32_t>(uint64_t{v} * 65535)
                                   : std::bit_cast<uint32_t>(static_cast<float>(v));
        defaults = wordSet(defaults, DockyardZlsDefaultsLayout::depthDefault, value);
    }
    if (sparseStencil)
        defaults = wordSet(defaults, DockyardZlsDefaultsLayout::stencilDefault,
                           zlsStencil.texture->sparseSurfaceDefaultValue & 0xff);
    // Both blocks take the same sparse state, as either may load from or store to the sparse
    // attachment. Words are read, changed and written back so that the metadata bits set earlier
    // survive.
    for (ZlsBlock* b : {&zlsBlockA, &zlsBlockB}) {
        uint64_t control = (*b)[kZlsControl];
        control = wordSet(control, Ctl::sparseDepthLoad, sparseDepth);
        control = wordSet(control, Ctl::sparseDepthStore, sparseDepth);
        control = wordSet(control, Ctl::sparseStencilLoad, sparseStencil);
        control = wordSet(control, Ctl::sparseStencilStore, sparseStencil);
        (*b)[kZlsControl] = control;
        uint64_t w = (*b)[kZlsSparse];
        w = wordSet(w, Sparse::depthSparse0, sparseDepth);
        w = wordSet(w, Sparse::depthSparse16, sparseDepth);
        w = wordSet(w, Sparse::stencilSparse8, sparseStencil);
        w = wordSet(w, Sparse::stencilSparse24, sparseStencil);
        // These bits are touched only for a sparse plane, while the ones above are written with 0
        // or 1 in either case.
        if (sparseDepth) w = wordSet(wordSet(w, Sparse::depthSparse4, 1), Sparse::depthSparse5, 1);
        if (sparseStencil) w = wordSet(wordSet(w, Sparse::stencilSparse12, 1), Sparse::stencilSparse13, 1);
        // The page codes are written for every plane, sparse or not; a plane without sparse pages
        // carries code 1.
        w = wordSet(wordSet(w, Sparse::depthPageCode0, depthCode), Sparse::depthPageCode16, depthCode);
        w = wordSet(wordSet(w, Sparse::stencilPageCode8, stencilCode), Sparse::stencilPageCode24, stencilCode);
        (*b)[kZlsSparse] = w;
        (*b)[kZlsDefaults] = defaults;
    }
}

// ---- store actions -----------------------------------------------------------------------------------

void FramebufferGen3_1::setColorStoreAction(KLNStoreAction action, unsigned i, bool forceDontCare)
{
    // Only colour attachments take late store actions (as the parallel encoder does): depth, stencil and
    // anything beyond are ignored.
    if (i > 7) return;
    // In the end-of-tile tables a colour's resolve bit sits eight above its store bit: attachment
    // 2 uses 0x4 and 0x400.
    const uint32_t bit = 1u << i, resolveBit = bit << 8;
    // An attachment whose action was fixed up front cannot be changed here. The deferred bit is
    // not cleared by this method, so until finalizeStoreActions runs a second call may replace the
    // first, and each case therefore also clears the bits of the other outcomes.
    if (!(storeDeferredMask & bit)) return;
    storeActions[i] = action;
    uint32_t& store = eotDriverTable.pbeStoreBits;
    uint32_t& alt = eotDriverTable.pbeAltStoreBits;
    const bool deferredSlot = deferredSlotMask & bit;
    // Turns the attachment into a plain store: any resolve is withdrawn from both tables, and the
    // alternate table stores too only when the pass has spilled storage.
    auto storeIt = [&] {
        store = (store | bit) & ~resolveBit;
        alt &= ~resolveBit;
        alt = spilledStorageLength ? alt | bit : alt & ~bit;
        storeStoreMask |= bit;
        storeDontCareMask &= ~bit;
        resolveMask &= ~bit;
    };
    switch (action) {
    case KLNStoreActionDontCare:
        // Contents are dropped for certain only when the caller forces it or the attachment has no
        // memory. All store and resolve bits are then removed, and the attachment counts as
        // decided.
        if (forceDontCare || (memorylessMask & bit)) {
            store &= ~(bit | resolveBit);
            alt &= ~(bit | resolveBit);
            storeStoreMask &= ~bit;
            resolveMask &= ~bit;
            storeDontCareMask |= bit;
        } else if (!tarnSamplePositions && device && (device->deviceCreationFlags() & kLateDontCareAsStore)) {
            // The recorded action is rewritten to match the masks, since the attachment is now
            // stored although the caller asked for DontCare.
            storeActions[i] = KLNStoreActionStore;
            storeIt();
        }  // otherwise the attachment stays deferred
        return;
    case KLNStoreActionStore:
        storeIt();
        return;
    // Resolve without store. The resolve bit goes into exactly one of the two tables, the
    // alternate one for a deferred slot and the main one otherwise, and is cleared from the other
    // so that the resolve is not listed twice.
    case KLNStoreActionMultisampleResolve:
        store &= ~bit;
        alt &= ~bit;
        if (deferredSlot) {
            alt |= resolveBit;
            store &= ~resolveBit;
        } else {
            store |= resolveBit;
            alt &= ~resolveBit;
        }
        resolveMask |= bit;
        storeStoreMask &= ~bit;
        storeDontCareMask &= ~bit;
        return;
    // Store and resolve bits travel together here: both go to the table chosen by the slot and
    // both leave the other.
    case KLNStoreActionStoreAndMultisampleResolve:
        if (deferredSlot) {
            alt |= bit | resolveBit;
            store &= ~(bit | resolveBit);
        } else {
            store |= bit | resolveBit;
            alt &= ~(bit | resolveBit);
        }
        storeStoreMask |= bit;
        resolveMask |= bit;
        storeDontCareMask &= ~bit;
        return;
    default: return;  // only the entry changes
    }
}

// Points the depth store of one block at the resolve target. The metadata address and its enable
// bit are not handled here; finalizeStoreActions sets them afterwards under the same conditions.
void FramebufferGen3_1::patchDepthResolveStoreActions(bool stored, bool resolved)
{
    const ZlsPlane& r = zlsDepthResolve;
    if (!resolved || r.filterCode == 0) return;
    // If depth is also stored, block A must keep writing the attachment, so the resolve goes into
    // block B. If it is only resolved, block A's own store can be redirected and no extra command
    // is needed.
    ZlsBlock& b = stored ? zlsBlockB : zlsBlockA;
    b[kZlsDepthStoreStride] = zlsStrideWord(r.layerSize, false);
    b[kZlsDepthStoreMetadataStride] = zlsMetadataStrideWord(r.metadataLayerSize);
    b[kZlsDepthStoreAddress] = addressWord(b[kZlsDepthStoreAddress], r.address);
    b[kZlsDepthStoreLevelOffset] = r.levelOffset;
    b[kZlsControl] = wordSet(b[kZlsControl], Ctl::depthResolveFilter, r.filterCode & 3);
    if (stored) {
        // The resolve command loads depth from the attachment, whose load words in block B are
        // unchanged, and stores it to the resolve target. The flag tells that such a command has
        // to be encoded.
        zlsEnables.zlsResolveCommandBits |= kZlsDepthLoad | kZlsDepthStore;
        depthStencilResolveCommand = true;
    } else {
        // With no separate command the pass itself has to perform the store. Depth load is
        // switched on along with it unless the plane is marked as not to be loaded.
        zlsEnables.zlsStoreBits |= kZlsDepthStore;
        if (!(zlsEnables.zlsNoLoadBits & kZlsDepthLoad)) zlsEnables.zlsLoadBits |= kZlsDepthLoad;
    }
}

// Works like the depth patch but with the stencil words and the stencil stride layout. The same
// rule picks block B for a stored plane and block A for one that is only resolved.
void FramebufferGen3_1::patchStencilResolveStoreActions(bool stored, bool resolved)
{
    const ZlsPlane& r = zlsStencilResolve;
    if (!resolved || r.filterCode == 0) return;
    ZlsBlock& b = stored ? zlsBlockB : zlsBlockA;
    b[kZlsStencilStoreStride] = zlsStrideWord(r.layerSize, true);
    b[kZlsStencilStoreMetadataStride] = zlsMetadataStrideWord(r.metadataLayerSize);
    b[kZlsStencilStoreAddress] = addressWord(b[kZlsStencilStoreAddress], r.address);
    b[kZlsStencilStoreLevelOffset] = r.levelOffset;
    uint64_t control = wordSet(b[kZlsControl], Ctl::stencilResolveFilter, r.filterCode & 3);
    // The depth filter is written together with the stencil one, so a block that resolves stencil
    // also carries the depth target's filter code. When depth was patched into the same block just
    // before, this repeats the same value.
    b[kZlsControl] = wordSet(control, Ctl::depthResolveFilter, zlsDepthResolve.filterCode & 3);
    if (stored) {
        zlsEnables.zlsResolveCommandBits |= kZlsStencilLoad | kZlsStencilStore;
        depthStencilResolveCommand = true;
    } else {
        zlsEnables.zlsStoreBits |= kZlsStencilStore;
        if (!(zlsEnables.zlsNoLoadBits & kZlsStencilLoad)) zlsEnables.zlsLoadBits |= kZlsStencilLoad;
    }
}

// Settles every store action and redirects depth and stencil stores to their resolve targets. It
// runs after the last setColorStoreAction and before records are filled, because the enable bits,
// block words and needsResolveCommand read there are decided here.
void FramebufferGen3_1::finalizeStoreActions()
{
    using C = FramebufferDriverConfig;
    // Attachments that received a late decision stop counting as deferred. This comes first
    // because the two flags below look at what is still open.
    storeDeferredMask &= ~(storeStoreMask | resolveMask | storeDontCareMask);
    storesLoaded = ((storeDeferredMask | storeStoreMask) & loadLoadMask) != 0;
    // Worked out before depth and stencil are promoted below, so that promotion does not raise it.
    // A depth or stencil resolve that needs its own command is reported through
    // depthStencilResolveCommand.
    needsResolveCommand = (colorResolvePresentMask & storeDeferredMask) != 0 || resolveMask != 0;

    // Depth and stencil still undecided are stored and resolved.
    struct Plane {
        uint32_t bit;
        unsigned entry;
        uint32_t dontCareBit;
    };
    for (const Plane& p : {Plane{C::kStencilBit, kStencil, kZlsStencilStore}, Plane{C::kDepthBit, kDepth, kZlsDepthStore}}) {
        if (!(storeDeferredMask & p.bit)) continue;
        storeActions[p.entry] = KLNStoreActionStoreAndMultisampleResolve;
        storeStoreMask |= p.bit;
        resolveMask |= p.bit;
        storeDontCareMask &= ~p.bit;
        storeDeferredMask &= ~p.bit;
        // Without this the last kick would still mask the plane's store out in
        // assignCommandFields, although the plane is now meant to be kept.
        zlsEnables.zlsDontCareBits &= ~p.dontCareBit;
    }

    // Read after the promotion, so a plane that was left undecided counts as both stored and
    // resolved and its resolve goes to block B.
    const bool depthStored = storeStoreMask & C::kDepthBit, depthResolved = resolveMask & C::kDepthBit;
    const bool stencilStored = storeStoreMask & C::kStencilBit, stencilResolved = resolveMask & C::kStencilBit;
    if (zlsDepthResolve.texture) patchDepthResolveStoreActions(depthStored, depthResolved);
    if (zlsStencilResolve.texture) patchStencilResolveStoreActions(stencilStored, stencilResolved);
    // The metadata words must follow the redirected store address. For a target without metadata
    // the enable bit is cleared; left as built, the store would write metadata over that of the
    // source attachment.
    if (zlsDepthResolve.texture && depthResolved && zlsDepthResolve.filterCode) {
        ZlsBlock& b = depthStored ? zlsBlockB : zlsBlockA;
        b[kZlsDepthStoreMetadata] = zlsDepthResolve.metadataAddress;
        b[kZlsControl] = wordSet(b[kZlsControl], Ctl::depthMetadataStore, zlsDepthResolve.metadataAddress != 0);
    }
    // The stencil words follow the same rule, with the block chosen by whether stencil itself is
    // stored.
    if (zlsStencilResolve.texture && stencilResolved && zlsStencilResolve.filterCode) {
        ZlsBlock& b = stencilStored ? zlsBlockB : zlsBlockA;
        b[kZlsStencilStoreMetadata] = zlsStencilResolve.metadataAddress;
        b[kZlsControl] = wordSet(b[kZlsControl], Ctl::stencilMetadataStore, zlsStencilResolve.metadataAddress != 0);
    }
}

// ---- command records ---------------------------------------------------------------------------------

namespace {

// Whether the pass's end has work besides plain stores: cleared attachments that are written, deferred
// colour resolves, loaded or cleared attachments that are resolved. `written` gets those attachments.
bool passNeedsWork(const Framebuffer& f, uint32_t* written)
{
    // With clear mask 0x3, store mask 0x1 and resolve mask 0x2, `a` is 0x1 and `r` is 0x2, so
    // `written` is 0x3 and the pass has work. An ignored clear no longer counts for the resolve
    // part.
    const uint32_t k = f.ignoreClearsFlag ? 0 : f.loadClearMask;
    const uint32_t a = (f.storeStoreMask | f.storeDeferredMask) & f.loadClearMask;
    const uint32_t r = (k | f.loadLoadMask) & f.resolveMask;
    if (written) *written = a | r;
    // `written` can be nonzero while the result is false, as when clears are ignored and only
    // cleared attachments are stored. Callers therefore test both values.
    return (a != 0 && !f.ignoreClearsFlag) || (f.storeDeferredMask & f.colorResolvePresentMask) != 0 || r != 0;
}

template <class Rec>
void writeClearValues(Rec* r, const Framebuffer& f, uint32_t stencilFlags)
{
    // The depth clear value goes in as it is, while the flags are merged above the stencil value:
    // 0x7F with the flags 0x300 gives 0x37F.
    r->set(R::clearDepth, f.clearDepth);
    r->set(R::clearStencil, f.clearStencil | stencilFlags);
}

constexpr uint32_t kStencilClearFlags = 0x300, kStencilClearFlagsUntouched = 0x100;

}  // namespace

// Fills the fragment record from block A and the tiling record, if any, with the rate map. It must
// come before assignCommandFields, which adds enables to the control word already in the record
// and zeroes addresses of unused planes.
void FramebufferGen3_2::assignRenderRegisters(TarnTACommandRec* ta, Tarn3DCommandRec* r, bool passBegins,
                                              bool withLayerMask, DepthReadWriteWAState* depthRW)
{
    if (!r) return;
    // Bytes 5 and 6 of this word belong to the render pass (load and skip-render flags written when the
    // kick begins and ends): they are left as they are.
    r->set(R::fragmentWord370, 0);
    r->set(R::fragmentByte647, 0);
    // Edits are made on a copy. The bounce buffer and load-skip changes hold for this kick only
    // and must not leak into later records.
    ZlsBlock w = zlsBlockA;
    // A workaround state without its bounce buffer redirects nothing: depth never goes to address 0.
    const bool workaround = depthRW && depthRW->bounceBuffer && (depthRW->phase == 2 || depthRW->phase == 3);
    // Phase 2 redirects the store alone, so depth still loads from the attachment; phase 3
    // redirects the load as well and so picks up what the previous kick left in the bounce buffer.
    if (workaround) {
        const uint64_t bounce = depthRW->bounceBuffer->_res.gpuVirtualAddress;
        const bool metadata = textures[kDepth] && textures[kDepth]->hasCompressionMetadata();
        // Metadata lies behind the level data in the bounce buffer. When the texture has none, the
        // address is 0 and the metadata enable bit is cleared with it.
        const uint64_t metadataAddress = metadata ? bounce + depthRWLevelBytes() : 0;
        w[kZlsDepthStoreAddress] = addressWord(w[kZlsDepthStoreAddress], bounce);
        w[kZlsDepthStoreMetadata] = metadataAddress;
        w[kZlsControl] = wordSet(w[kZlsControl], Ctl::depthMetadataStore, metadataAddress != 0);
        if (depthRW->phase == 3) {
            w[kZlsDepthLoadAddress] = addressWord(w[kZlsDepthLoadAddress], bounce);
            w[kZlsDepthLoadMetadata] = metadataAddress;
            w[kZlsControl] = wordSet(w[kZlsControl], Ctl::depthMetadataLoad, metadataAddress != 0);
        }
    }
    if (passBegins) {
        // A sparse plane that is not to be loaded still gets its load enabled, paired with the
        // skip bit. The enable survives assignCommandFields, because bits are only added to the
        // control word there.
        if (zlsDepth.texture && zlsDepth.pageSize && (zlsEnables.zlsNoLoadBits & kZlsDepthLoad)) {
            w[kZlsControl] = wordSet(w[kZlsControl], Ctl::depthLoadEnable, 1);
            w[kZlsSparse] = wordSet(w[kZlsSparse], Sparse::depthLoadSkipped, 1);
        }
        if (zlsStencil.texture && zlsStencil.pageSize && (zlsEnables.zlsNoLoadBits & kZlsStencilLoad)) {
            w[kZlsControl] = wordSet(w[kZlsControl], Ctl::stencilLoadEnable, 1);
            w[kZlsSparse] = wordSet(w[kZlsSparse], Sparse::stencilLoadSkipped, 1);
        }
    }
    writeZlsArea(r, w);

    // The second copy of the load fields: the store's while the depth goes through the bounce buffer.
    r->set(R::zlsDepthLoadAddressCopy, w[workaround ? kZlsDepthStoreAddress : kZlsDepthLoadAddress]);
    r->set(R::zlsDepthLoadMetadataCopy, w[workaround ? kZlsDepthStoreMetadata : kZlsDepthLoadMetadata]);
    r->set(R::zlsDepthLoadLevelOffsetCopy, w[workaround ? kZlsDepthStoreLevelOffset : kZlsDepthLoadLevelOffset]);
    // Stencil never goes through the bounce buffer, so its copies always repeat the load words.
    r->set(R::zlsStencilLoadAddressCopy, w[kZlsStencilLoadAddress]);
    r->set(R::zlsStencilLoadMetadataCopy, w[kZlsStencilLoadMetadata]);
    r->set(R::zlsStencilLoadLevelOffsetCopy, w[kZlsStencilLoadLevelOffset]);
    // The phase moves on only once this record is written, so the next kick loads from the bounce
    // buffer. Each call in phase 2 therefore has to stand for one real kick.
    if (workaround && depthRW->phase == 2) depthRW->phase = 3;

    // The mask 0x3ff covers eight colours, depth at 0x100 and stencil at 0x200. The reduced
    // stencil flags apply only when the pass begins with none of them loaded or cleared.
    const bool untouched = passBegins && ((loadLoadMask | loadClearMask) & 0x3ff) == 0 &&
                           compressionRevisionAbove(device, kUntouchedStencilRevision);
    writeClearValues(r, *this, untouched ? kStencilClearFlagsUntouched : kStencilClearFlags);
    r->set(R::clearDepthIsInteger, clearDepthIsInteger);

    const FramebufferGen3_3& g = generation(*this);
    const bool rateMap = rateMapPresent();
    // The tiling record holds its rate map pointers relative to a fixed GPU offset, while the
    // fragment record below takes them whole. Without a rate map plain 0 is written, as
    // subtracting the offset from nothing would give a bogus address.
    if (ta) {
        constexpr uint64_t kOffset = WarpFunction::kGpuAddressOffset;
        ta->set(R::taRateMapParameter0, rateMap ? rateMapParameterWords[0] - kOffset : 0);
        ta->set(R::taRateMapParameter1, rateMap ? rateMapParameterWords[1] - kOffset : 0);
        ta->set(R::taRateMapAxisX, rateMap ? rateMapAxisWords[0] - kOffset : 0);
        ta->set(R::taRateMapAxisY, rateMap ? rateMapAxisWords[1] - kOffset : 0);
        ta->set(R::taRateMapBlockAddress, rateMap ? rateMapBlockAddress30 : 0);
        ta->set(R::taRateMapFlags, rateMap ? g.rateMapFlags : 0);
    }
    r->set(R::rateMapParameter0, rateMap ? rateMapParameterWords[0] : 0);
    r->set(R::rateMapParameter1, rateMap ? rateMapParameterWords[1] : 0);
    // This address and the tiling record's block address are filled in by
    // allocateDatabufferResources, so the blocks have to be placed before the registers are
    // written.
    r->set(R::rateMapArgumentAddress, rateMap ? rateMapBlockAddress4 : 0);
    r->set(R::layerMaskAddress, withLayerMask ? layerMaskAddress : 0);
}

void FramebufferGen3_2::assignResolveRenderRegisters(Tarn3DCommandCommonRec* r) const
{
    if (!r) return;
    ZlsBlock w = zlsBlockB;
    // The enables come straight from the bits that the two resolve patches collected. There is no
    // first or last kick to consider, as this command stands on its own.
    const uint32_t e = zlsEnables.zlsResolveCommandBits;
    w[kZlsControl] = withEnables(w[kZlsControl], e);
    writeZlsArea(r, w);
    const bool loads = e & (kZlsDepthLoad | kZlsStencilLoad);
    const bool stores = e & (kZlsDepthStore | kZlsStencilStore);
    // A load always raises the flag, whereas a store does so only when the pass end has clears or
    // resolves to carry out.
    if (loads || (stores && passNeedsWork(*this, nullptr))) r->set(R::zlsLoadFlag, 2);
    writeClearValues(r, *this, kStencilClearFlags);
}

// Brings depth back from the bounce buffer: the load words are pointed at it while the store words
// stay as block A has them. Metadata is found at the same offset that assignRenderRegisters used
// when storing, so both must share depthRWLevelBytes.
void FramebufferGen3_2::assignDepthCopyRenderRegisters(Tarn3DCommandCommonRec* r, TarnBuffer* bounceBuffer) const
{
    if (!r) return;
    ZlsBlock w = zlsBlockA;
    const uint64_t bounce = bounceBuffer ? bounceBuffer->_res.gpuVirtualAddress : 0;
    const bool metadata = textures[kDepth] && textures[kDepth]->hasCompressionMetadata();
    const uint64_t metadataAddress = metadata ? bounce + depthRWLevelBytes() : 0;
    w[kZlsDepthLoadAddress] = addressWord(w[kZlsDepthLoadAddress], bounce);
    w[kZlsDepthLoadMetadata] = metadataAddress;
    w[kZlsControl] = withEnables(w[kZlsControl], kZlsDepthLoad | kZlsDepthStore);
    w[kZlsControl] = wordSet(w[kZlsControl], Ctl::depthMetadataLoad, metadataAddress != 0);
    writeZlsArea(r, w);
    // Set without a test, because this command always loads depth.
    r->set(R::zlsLoadFlag, 2);
    writeClearValues(r, *this, kStencilClearFlags);
}

// Adds what depends on a kick's place in the pass. `first` and `last` are both true for an unsplit
// pass, and both false for a kick in the middle of a split one.
void FramebufferGen3_2::assignCommandFields(TarnRenderCommandRec* r, bool first, bool last, uint16_t zlsMask,
                                            bool force) const
{
    if (!r) return;
    const bool beginClears = first && (anyClear || zlsEnables.zlsClearBits != 0);
    r->set(R::beginClears, beginClears);
    r->set(R::needsResolveCommand, needsResolveCommand);

    uint32_t written = 0;
    const bool needsWork = passNeedsWork(*this, &written);
    // An unsplit pass looks at its whole end-of-pass work, the first of several kicks at its
    // clears, the last at the pending resolves. A middle kick has none of its own and reports work
    // only when forced.
    const bool work = first ? (last ? needsWork : beginClears) : (last ? needsResolveCommand : false);
    r->set(R::endOfPassWork, force || work);

    // A middle kick uses the requested bits of the planes present, to carry contents across the
    // split. The first kick adds the pass's loads and removes those ruled out; the last adds the
    // pass's stores and removes the discarded ones. So depth marked no-load is skipped in the
    // first kick yet can be loaded by later ones.
    uint32_t e = zlsMask & zlsEnables.zlsPresent;
    if (first) e = (zlsEnables.zlsLoadBits | e) & ~zlsEnables.zlsNoLoadBits;
    if (last) e = ~zlsEnables.zlsDontCareBits & (e | zlsEnables.zlsStoreBits);
    e &= 0xf;
    // Uses the pass-wide bits as well as this kick's, so a plane keeps its load addresses if the
    // pass loads or stores it at all. Only a plane without any use has them zeroed.
    const uint32_t any = zlsEnables.zlsLoadBits | e | zlsEnables.zlsStoreBits;
    if (!(any & (kZlsDepthLoad | kZlsDepthStore)))
        setEach(r, 0, R::zlsDepthLoadAddress, R::zlsDepthLoadLevelOffset, R::zlsDepthLoadMetadata,
                R::zlsDepthLoadAddressCopy, R::zlsDepthLoadMetadataCopy, R::zlsDepthLoadLevelOffsetCopy);
    if (!(any & (kZlsStencilLoad | kZlsStencilStore)))
        setEach(r, 0, R::zlsStencilLoadAddress, R::zlsStencilLoadLevelOffset, R::zlsStencilLoadMetadata,
                R::zlsStencilLoadAddressCopy, R::zlsStencilLoadMetadataCopy, R::zlsStencilLoadLevelOffsetCopy);

    // The word is read back rather than rebuilt, which keeps the metadata, sparse and filter bits
    // written earlier.
    r->set(R::zlsControl, withEnables(r->get(R::zlsControl), e));
    const bool loads = e & (kZlsDepthLoad | kZlsStencilLoad);
    const bool stores = e & (kZlsDepthStore | kZlsStencilStore);
    if (loads || (stores && needsWork)) r->set(R::zlsLoadFlag, 2);
    // True for each kick of a pass that takes more than one, including the first and the last.
    r->set(R::passIsSplit, !(first && last));

    const uint32_t loadedOrDiscarded = loadLoadMask | storeDontCareMask;
    r->set(R::colorWorkSkipped, (written & 0xff) == 0 || !needsWork);
    // Depth can be skipped only if it was loaded or its store is discarded, and if the pass end
    // writes nothing to it. `force` blocks the skip for depth but is not consulted for colour or
    // stencil.
    r->set(R::depthWorkSkipped,
           !force && (loadedOrDiscarded & FramebufferDriverConfig::kDepthBit) && ((written & 0x100) == 0 || !needsWork));
    r->set(R::stencilWorkSkipped,
           (loadedOrDiscarded & FramebufferDriverConfig::kStencilBit) && ((written & 0x200) == 0 || !needsWork));
}

void FramebufferGen3_2::traceFramebufferEvents(uint64_t a, uint64_t b) const
{
    // Leaves before any mask is packed, so a pass costs one check when tracing is off.
    if (!GantryDeviceTracingEnabled()) return;
    using C = FramebufferDriverConfig;
    const uint64_t loaded = loadLoadMask & 0xff, stored = storeStoreMask & 0xff;
    if (loaded || stored) GantryDeviceTraceEvent(0, kFramebufferTraceClass, kTraceLoadStore, a, b, loaded, stored);
    // Packs depth load, depth store, stencil load and stencil store into bits 0 to 3: depth loaded
    // and stored with stencil only loaded gives 7. Events with nothing to report are not sent.
    const uint64_t zs = ((loadLoadMask & C::kDepthBit) ? 1 : 0) | ((storeStoreMask & C::kDepthBit) ? 2 : 0) |
                        ((loadLoadMask & C::kStencilBit) ? 4 : 0) | ((storeStoreMask & C::kStencilBit) ? 8 : 0);
    if (zs) GantryDeviceTraceEvent(0, kFramebufferTraceClass, kTraceDepthStencil, a, b, zs, 0);
    if (packedDrawBufferMask) GantryDeviceTraceEvent(0, kFramebufferTraceClass, kTracePacked, a, b, packedDrawBufferMask, 0);
}

// ---- resources ---------------------------------------------------------------------------------------

void FramebufferGen3_2::updateResourceGroupUsage(ResourceGroupUsage* usage) const
{
    if (!usage) return;
    auto bind = [&](const HAL300::Texture* t, const FramebufferResourceReference& ref,
                    const AttachmentWriteRangeInfo& range) { FramebufferGen3_3::bindAttachmentUsage(usage, t, ref, range); };
    for (unsigned i = 0; i < 8; ++i) {
        // A colour's resolve target is bound only along with its colour attachment; a missing
        // resolve texture is skipped by bindAttachmentUsage.
        if (!(colorPresentMask & (1u << i))) continue;
        bind(textures[i], resourceRefs[i], writeRanges[i]);
        bind(textures[kResolveBase + i], resourceRefs[kResolveBase + i], writeRanges[kWriteRangeResolveBase + i]);
    }
    const FramebufferGen3_3& g = generation(*this);
    // Depth, stencil and their resolve targets need no presence test here, because a null texture
    // is ignored by the helper.
    bind(textures[kDepth], resourceRefs[kDepth], writeRanges[kWriteRangeDepth]);
    bind(textures[kStencil], resourceRefs[kStencil], writeRanges[kWriteRangeStencil]);
    bind(g.stencilResolve.texture, g.stencilResolve.resourceRef, g.stencilResolve.writeRange);
    bind(g.depthResolve.texture, g.depthResolve.resourceRef, g.depthResolve.writeRange);
}

void FramebufferGen3_2::addAPIResources(KLNResourceList* list, KLNResourceList* internalList) const
{
    for (unsigned i = 0; i < 8; ++i)
        if (colorPresentMask & (1u << i)) KLNResourceListAddResource(list, resourceRefs[i].resource);
    // Resolve targets are chosen by their own mask, independently of the colour mask.
    for (unsigned i = 0; i < 8; ++i)
        if (colorResolvePresentMask & (1u << i)) KLNResourceListAddResource(list, resourceRefs[kResolveBase + i].resource);
    const FramebufferGen3_3& g = generation(*this);
    KLNResourceListAddResource(list, resourceRefs[kDepth].resource);
    KLNResourceListAddResource(list, resourceRefs[kStencil].resource);
    KLNResourceListAddResource(list, visibilityResultBuffer);
    KLNResourceListAddResource(list, g.depthResolve.resourceRef.resource);
    KLNResourceListAddResource(list, g.stencilResolve.resourceRef.resource);
    // The spill buffer is the framebuffer's own and goes into the internal list, apart from the
    // attachments and visibility buffer.
    if (spillBuffer) KLNResourceListAddResource(internalList, spillBuffer.get());
}

// Lists an attachment together with up to two residency resources. Absent ones are skipped, and
// the companions take their own usage flags.
void FramebufferGen3_3::addAttachmentGPUResources(GantryResourceList* list, const FramebufferResourceReference& ref,
                                                  uint32_t usage, uint32_t companionUsage)
{
    auto add = [&](GantryKilnResource* r, uint32_t flags) {
        if (r) GantryResourceListAddResource(list, &r->_res, flags);
    };
    add(gantryOf(ref.resource), usage);
    add(residencyOf(ref.residencyResources[0]), companionUsage);
    add(residencyOf(ref.residencyResources[1]), companionUsage);
}

void FramebufferGen3_3::bindAttachmentUsage(ResourceGroupUsage* usage, const HAL300::Texture* texture,
                                      const FramebufferResourceReference& ref, const AttachmentWriteRangeInfo& range)
{
    if (usage && texture)
        usage->setAndBindRenderTarget(texture, gantryOf(ref.resource), range.slice, range.level, range.depthPlane, 0, 0, false);
}

// Puts the memory behind the selected parts of the pass on the kernel's list. Blocks from the data
// buffer pools are listed through records that allocateDatabufferResources stores, so that has to
// run first.
void FramebufferGen3_2::addGPUResources(GantryResourceList* list, ResourceGroupUsage& usage, uint32_t mask) const
{
    auto add = [&](GantryKilnResource* r, uint32_t flags) {
        if (r) GantryResourceListAddResource(list, &r->_res, flags);
    };
    auto addRecord = [&](const GantryAllocationRecord* r, uint32_t flags) {
        if (r) GantryResourceListAddResource(list, r, flags);
    };
    auto attachment = [&](const FramebufferResourceReference& ref) {
        FramebufferGen3_3::addAttachmentGPUResources(list, ref, kUsageAttachment, kUsageResidency);
    };
    using C = FramebufferDriverConfig;
    // Memoryless attachments have no backing to list, so colour, depth and stencil are left out
    // when their memoryless bit is set. Resolve targets are not tested for it.
    if (mask & kResourceColor)
        for (unsigned i = 0; i < 8; ++i)
            if ((colorPresentMask & (1u << i)) && !(memorylessMask & (1u << i))) attachment(resourceRefs[i]);
    if (mask & kResourceColorResolve)
        for (unsigned i = 0; i < 8; ++i)
            if (colorResolvePresentMask & (1u << i)) attachment(resourceRefs[kResolveBase + i]);
    if ((mask & kResourceDepth) && !(memorylessMask & C::kDepthBit)) attachment(resourceRefs[kDepth]);
    if ((mask & kResourceStencil) && !(memorylessMask & C::kStencilBit)) attachment(resourceRefs[kStencil]);
    // A comparison, not a bit test: a mask with any bit at or above kResourceVisibility includes
    // the visibility buffer.
    if (mask >= kResourceVisibility) {
        if (GantryKilnResource* v = gantryOf(visibilityResultBuffer)) {
            add(v, kUsageVisibility);
            usage.setAndBindResource(v, kUsageVisibility);
        }
    }
    const FramebufferGen3_3& g = generation(*this);
    if (mask & kResourceDepthResolve) attachment(g.depthResolve.resourceRef);
    if (mask & kResourceStencilResolve) attachment(g.stencilResolve.resourceRef);
    // From here on the mask is not consulted: these buffers are added on every call if they exist.
    add(spillBuffer.get(), kUsageDriver);
    if (g.rateMapParameterResource) addRecord(&g.rateMapParameterResource->_res, kUsageRateMapParameters);
    addRecord(rateMapBlockResource30, kUsageRateMapState);
    addRecord(rateMapBlockResource4, kUsageDriver);
    addRecord(layerMaskResource, kUsageDriver);
}

// ---- data buffers ------------------------------------------------------------------------------------

namespace {

// Copies `bytes` to the next 256-byte boundary of `pool` (reserving `bytes` + 255, the pool grows once
// when full). False, nothing written, when the pool cannot make room.
bool placeBlock(HAL300::DataBufferAllocator& a, uint32_t pool, const uint8_t* src, uint32_t bytes,
                uint64_t* gpuAddress, const GantryAllocationRecord** resource)
{
    // The extra 255 bytes cover the worst alignment gap: from offset 0x101 the next boundary is
    // 0x200, 255 bytes on. Reserving just `bytes` could let the aligned take run past the end.
    if (!a.reserve(pool, uint64_t{bytes} + 255, 1)) return false;
    uint8_t* dst = a.take(pool, bytes, 256, gpuAddress);
    if (!dst) return false;
    std::memcpy(dst, src, bytes);
    // Looked up after the take, so that it names the buffer in use even if the reservation made
    // the pool grow. It is null when the pool has no storage or no resource.
    const GantryKilnResource* r = a.storage() ? a.storage()->poolBuffers[a.remapDBClass(pool)].resource : nullptr;
    *resource = r ? &r->_res : nullptr;
    return true;
}

}  // namespace

// Places the blocks the GPU reads through the data buffers. A block with an address is not placed
// again, so the call can be repeated. It needs needsResolveCommand settled by
// finalizeStoreActions.
bool FramebufferGen3_2::allocateDatabufferResources(HAL300::DataBufferAllocator* allocator,
                                                    CommandBuffer* commandBufferRecord)
{
    if (!allocator) return false;
    bool placed = true;
    // The same bytes are placed twice, in two pools. The tiling record uses the first address and
    // the fragment record the second, and each copy's allocation is kept for the resource list.
    if (rateMapBlock && rateMapBlockLength && !rateMapBlockAddress30) {
        placed &= placeBlock(*allocator, kRateMapPool, rateMapBlock.get(), rateMapBlockLength, &rateMapBlockAddress30,
                             &rateMapBlockResource30);
        placed &= placeBlock(*allocator, kArgumentPool, rateMapBlock.get(), rateMapBlockLength, &rateMapBlockAddress4,
                             &rateMapBlockResource4);
    }
    // A mask is needed only for a layered pass that also has a resolve command.
    if (renderTargetArrayLength > 1 && needsResolveCommand && !layerMaskAddress) {
        uint64_t mask[kLayerMaskBytes / 8] = {};
        // The layer count is capped at the number of bits in the mask, so the loop cannot write
        // past the array. Ten layers give 0xFF in the first byte and 0x03 in the second.
        const uint32_t layers = std::min<uint32_t>(renderTargetArrayLength, kLayerMaskBytes * 8);
        for (uint32_t n = 0; n < layers; ++n) mask[n / 64] |= uint64_t{1} << (n % 64);
        uint8_t bytes[kLayerMaskBytes];
        // Bytes are taken out by shifting, lowest first, so the layout in GPU memory does not
        // depend on the host's byte order.
        for (unsigned i = 0; i < kLayerMaskBytes; ++i) bytes[i] = static_cast<uint8_t>(mask[i / 8] >> (8 * (i % 8)));
        placed &= placeBlock(*allocator, kArgumentPool, bytes, kLayerMaskBytes, &layerMaskAddress, &layerMaskResource);
    }
    // A block the pool cannot hold is not written: the command buffer cannot be executed as encoded.
    if (!placed && commandBufferRecord) commandBufferRecord->dataBufferOverflowed = true;
    return placed;
}

// Serves two independent readers, and either pointer may be null. The record part copies the
// action masks as they stand, so they are final only after finalizeStoreActions.
void FramebufferGen3_2::getAttachmentInfo(AttachmentQuery* out, Tarn3DCommandCommonRec* r) const
{
    if (out) {
        for (unsigned i = 0; i < 8; ++i) {
            out->colors[i] = textures[i];
            out->colorRanges[i] = writeRanges[i];
            out->resolves[i] = textures[kResolveBase + i];
            out->resolveRanges[i] = writeRanges[kWriteRangeResolveBase + i];
        }
        out->depth = textures[kDepth];
        out->depthRange = writeRanges[kWriteRangeDepth];
        out->stencil = textures[kStencil];
        out->stencilRange = writeRanges[kWriteRangeStencil];
        out->depthResolveFilter = zlsDepthResolve.filterCode;
        out->stencilResolveFilter = zlsStencilResolve.filterCode;
        out->renderTargetArrayLength = renderTargetArrayLength;
    }
    if (r) {
        // Each mask is cut to ten bits: eight colours, then depth and stencil. Attachments still
        // deferred appear in none of the store masks.
        r->set(R::attachmentMask0, loadClearMask & 0x3ff);
        r->set(R::attachmentMask10, loadLoadMask & 0x3ff);
        r->set(R::attachmentMask20, storeStoreMask & 0x3ff);
        r->set(R::attachmentMask30, storeDontCareMask & 0x3ff);
        r->set(R::attachmentMask40, resolveMask & 0x3ff);
    }
}

}  // namespace Tarn
