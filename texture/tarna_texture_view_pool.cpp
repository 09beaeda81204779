/*
 * Hands out a run of consecutive slots in the device's texture-descriptor pool, so that a view's
 * resource ID is the run's base plus its index. TextureViewPool writes those slots and can keep,
 * beside an entry, a counted owner record that holds one more slot for a residency map; copied
 * entries share the record. The API object checks indices, builds or finds a texture layout and
 * passes it to setTexture, while input it cannot use becomes the null texture. Slots are published
 * before owner records change, so an entry does not name a residency slot already given back.
 */
#include "texture/tarna_texture_view_pool.h"

#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_sparse_heap.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/failure.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_device_binding.h"

namespace Tarn {

namespace {

// Holding place for one slot while copyFrom runs: two 32-byte parts and an 8-byte word, matching
// parts 0, 1 and 2 of the pool.
struct SlotContents {
    uint64_t first[4];
    uint64_t second[4];
    uint64_t word;
};

// The trace event of a layout written into a pool.
void traceLayout(HAL300::Texture& layout, uint64_t globalId, bool isView, const GantryAllocationRecord& record)
{
    // The event is sent only if the layout could fill the four words and device tracing is on.
    uint64_t w[4] = {};
    if (layout.assembleTextureInfoEmission(globalId, isView, record.heapRecord != nullptr, &w[0], &w[1], &w[2], &w[3]) &&
        GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, 128, 96, w[0], w[1], w[2], w[3]);
}

}  // namespace

// Relaxed order is enough here: the record is reached through an entry that already holds a
// reference, so the count cannot be at zero.
void TextureViewPool::retain(OwnerRecord* r)
{
    if (r) r->references.fetch_add(1, std::memory_order_relaxed);
}

void TextureViewPool::release(OwnerRecord* r)
{
    // The last reference returns the slot (under the pool's lock, in the range's own release).
    if (r && r->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}

// The owner list takes its size from _range and not from the parameter, which has been moved from
// by then. This needs _range to be initialised before _owners.
TextureViewPool::TextureViewPool(TarnSorrelFamilyDevice* device, MempoolCore::RangeAllocation range)
    : _device(device), _range(std::move(range)), _owners(_range.count(), nullptr)
{
}

TextureViewPool::~TextureViewPool()
{
    // While _hasOwners is false every entry is null and the walk can be skipped. Nothing here sets
    // it back to false, so true means only that records may exist.
    if (_hasOwners)
        for (OwnerRecord*& r : _owners) release(std::exchange(r, nullptr));
}

TextureDeviceBinding& TextureViewPool::binding() const { return _device->_impl->textureBinding(); }

// Takes over the caller's reference to the record, which may be null, and drops the one the entry
// held. The index counts from the start of this pool and is not checked here.
void TextureViewPool::replaceOwner(uint32_t index, OwnerRecord* record)
{
    release(std::exchange(_owners[index], record));
}

bool TextureViewPool::setNullTexture(unsigned long index)
{
    if (!contains(index)) return false;
    DeviceTextureDescriptorPool& slots = binding().slots();
    const NullTextureDescriptors& n = binding().nullTexture();
    slots.publish(base() + uint32_t(index), n.first, n.second, 0);
    // Comes after the publish, because dropping the record may return the residency slot that the
    // old word still named.
    if (_hasOwners) replaceOwner(uint32_t(index), nullptr);
    return true;
}

// Publishes the layout's current states and word, so its addresses must be final before the call.
// A null texture clears the entry; an index out of range returns false and changes nothing.
bool TextureViewPool::setTexture(unsigned long index, HAL300::Texture* t)
{
    if (!t) return setNullTexture(index);
    if (!contains(index)) return false;
    DeviceTextureDescriptorPool& slots = binding().slots();
    uint64_t word = t->descriptorWord();
    OwnerRecord* record = nullptr;
    if (t->sparsePageSize != 0 && t->sparseTier == 1 && t->residencyMap) {
        // The residency map gets a slot of the entry's own, and the entry's word names that slot.
        auto* r = new OwnerRecord;
        r->range = MempoolCore::RangeAllocation(slots.mempool(), 1, 0);
        if (r->range) {
            record = r;
            // The low half of the word stays and the slot number replaces the high half: with slot
            // 0x1234, 0xAAAAAAAA00000007 becomes 0x0000123400000007. If no slot could be had, the
            // entry is published with the texture's own word unchanged.
            word = (word & 0xFFFFFFFFull) | uint64_t(r->range.index()) << 32;
        } else {
            delete r;
        }
    }
    {
        // One hold of the lock covers the entry and its residency slot, so no other holder sees
        // one without the other. The scope ends before replaceOwner, since releasing a record
        // takes this lock again and it is not recursive.
        SysUnfairLockGuard g(slots.mempool().lock());
        slots.publishLocked(base() + uint32_t(index), t->readState, t->writeState, word);
        if (record)
            slots.publishLocked(record->range.index(), t->residencyReadState, binding().nullTexture().second,
                                t->residencyMap->descriptorWord());
    }
    if (record) {
        replaceOwner(uint32_t(index), record);
        _hasOwners = true;
    } else if (_hasOwners) {
        replaceOwner(uint32_t(index), nullptr);
    }
    return true;
}

// Copies n entries from index a of q to index d here. Both ranges are checked before anything is
// written, and a count of zero within bounds succeeds without touching a slot.
bool TextureViewPool::copyFrom(TextureViewPool& q, uint32_t a, uint32_t n, uint32_t d)
{
    if (!q.contains(a, n) || !contains(d, n)) return false;
    if (n != 0) {
        DeviceTextureDescriptorPool& slots = binding().slots();
        MempoolCore& pool = slots.mempool();
        // Read first, then write: a copy within one pool may overlap itself.
        std::vector<SlotContents> copied(n);
        SysUnfairLockGuard g(pool.lock());
        for (uint32_t part = 0; part < 3; ++part) {
            for (uint32_t k = 0; k < n; ++k) {
                const uint8_t* src = pool.slotAddressLocked(part, q.base() + a + k);
                uint8_t* dst = part == 0 ? reinterpret_cast<uint8_t*>(copied[k].first)
                               : part == 1 ? reinterpret_cast<uint8_t*>(copied[k].second)
                                           : reinterpret_cast<uint8_t*>(&copied[k].word);
                const size_t bytes = part == 2 ? 8 : 32;
                // A part with no address for this slot is read as zeros, so the copy never carries
                // uninitialised bytes.
                if (src) std::memcpy(dst, src, bytes);
                else std::memset(dst, 0, bytes);
            }
        }
        for (uint32_t k = 0; k < n; ++k)
            slots.publishLocked(base() + d + k, copied[k].first, copied[k].second, copied[k].word);
    }
    // The entries now share the source's residency slots (and let go of their own).
    if (q._hasOwners || _hasOwners) {
        // All source records are retained before any entry is replaced. When entries 0 and 1 move
        // to 1 and 2 of the same pool, replacing entry 1 first could delete the record that entry
        // 2 is about to take. If q has no owners the list stays null, which clears the records of
        // the destination.
        std::vector<OwnerRecord*> taken(n, nullptr);
        if (q._hasOwners)
            for (uint32_t k = 0; k < n; ++k) retain(taken[k] = q._owners[a + k]);
        for (uint32_t k = 0; k < n; ++k) replaceOwner(d + k, taken[k]);
        _hasOwners = _hasOwners || q._hasOwners;
    }
    return true;
}

}  // namespace Tarn

// ---------------------------------------------------------------------------------------------------------------
// The API object

TarnSorrelFamilyTextureViewPool* TarnSorrelFamilyTextureViewPool::initWithDevice_descriptor_error(
    TarnSorrelFamilyDevice* device, const KLNTextureViewPoolDescriptor& d, Ref<KLNError>* error)
{
    if (!init()) return nullptr;
    // Every failure after init() ends here. The object may be gone once release() returns, so only
    // the error parameter is used after it.
    auto fail = [&]() -> TarnSorrelFamilyTextureViewPool* {
        _impl.reset();
        release();
        KLNSetError(error, kTarnErrorDomain, 1, "Could not create texture view pool");
        return nullptr;
    };
    if (!device || !device->_impl) return fail();
    _device = Ref<TarnSorrelFamilyDevice>(device);
    Tarn::Device& core = *device->_impl;
    // The first view pool of a device moves the texture-descriptor pool to its sparse form, for good.
    if (!Tarn::enterSparseTextureDescriptorMode(core)) return fail();
    const uint64_t n = d.resourceViewCount;
    // A base of 0 counts as no request, even with forceBaseResourceID set, and the range is then
    // taken wherever the pool has room.
    const uint64_t requested = d.forceBaseResourceID ? d.baseResourceID : 0;
    // The bound on the requested base keeps the cast below exact; without it 0x100000005 would be
    // claimed as 5.
    if (n == 0 || n > Tarn::kTextureDescriptorSparseLimit || requested > UINT32_MAX) return fail();
    Tarn::MempoolCore& pool = *core._textureDescriptorPool;
    Tarn::MempoolCore::RangeAllocation range =
        requested ? Tarn::MempoolCore::RangeAllocation::claim(pool, uint32_t(requested), uint32_t(n))
                  : Tarn::MempoolCore::RangeAllocation(pool, uint32_t(n), 0);
    if (!range) return fail();
    _impl = std::make_unique<Tarn::TextureViewPool>(device, std::move(range));
    if (error) *error = nullptr;
    return this;
}

// The pool is destroyed first, while _device still holds the device whose descriptor pool takes
// the slots back.
TarnSorrelFamilyTextureViewPool::~TarnSorrelFamilyTextureViewPool() { _impl.reset(); }

// Returns true when the call must stop, after reporting the failure; an object without a pool
// refuses every range. Callers rely on this check before they use _impl or narrow an index to 32
// bits.
bool TarnSorrelFamilyTextureViewPool::refuseIndex(const char* method, uint64_t index, uint64_t length) const
{
    if (_impl && _impl->contains(index, length)) return false;
    KLNReportFailure(method, __LINE__, "index %llu and count %llu leave the texture view pool of %llu views",
                     static_cast<unsigned long long>(index), static_cast<unsigned long long>(length),
                     static_cast<unsigned long long>(resourceViewCount()));
    return true;
}

uint64_t TarnSorrelFamilyTextureViewPool::setTextureView_atIndex(TarnTexture* texture, uint64_t index)
{
    if (refuseIndex("-[TarnSorrelFamilyTextureViewPool setTextureView:atIndex:]", index, 1)) return 0;
    // A null texture or one of another family gives null here, and the entry then becomes the null
    // texture. The returned ID is the same either way.
    auto* t = dynamic_cast<TarnSorrelFamilyTexture*>(texture);
    _impl->setTexture(index, t ? t->impl() : nullptr);
    return _impl->base() + index;
}

uint64_t TarnSorrelFamilyTextureViewPool::setTextureView_descriptor_atIndex(TarnTexture* texture,
                                                                            const KLNTextureViewDescriptor* d,
                                                                            uint64_t index)
{
    if (refuseIndex("-[TarnSorrelFamilyTextureViewPool setTextureView:descriptor:atIndex:]", index, 1)) return 0;
    auto* parent = dynamic_cast<TarnSorrelFamilyTexture*>(texture);
    Tarn::HAL300::Texture* P = parent ? parent->impl() : nullptr;
    std::unique_ptr<Tarn::HAL300::Texture> view;
    // The view stays null without a usable parent or descriptor, for a memoryless parent, or when
    // no layout can be made; each case writes the null texture.
    if (P && d && !parent->isMemoryless())
        view = Tarn::tarnMakeTextureViewLayout(*P, d->pixelFormat, d->textureType, d->levelRange, d->sliceRange,
                                               KLNTextureSwizzleChannelsToKey(d->swizzle),
                                               Tarn::tarnViewCompressionSettings(P->compressionSettings,
                                                                                 d->writeAccessPattern),
                                               0, false);
    if (!view) {
        _impl->setNullTexture(index);
    } else {
        // Must precede setTexture, which publishes the states the layout holds at that moment. The
        // layout itself lives only until this method returns.
        Tarn::tarnBindTextureView(*view, *P, d->pixelFormat, uint32_t(d->sliceRange.location));
        Tarn::traceLayout(*view, parent->_res.globalId, true, parent->_res);
        _impl->setTexture(index, view.get());
    }
    return _impl->base() + index;
}

uint64_t TarnSorrelFamilyTextureViewPool::setTextureViewFromBuffer_descriptor_offset_bytesPerRow_atIndex(
    TarnBuffer* buffer, const KLNTextureDescriptor* desc, uint64_t offset, uint64_t bytesPerRow, uint64_t index)
{
    if (refuseIndex("-[TarnSorrelFamilyTextureViewPool setTextureViewFromBuffer:descriptor:offset:bytesPerRow:atIndex:]",
                    index, 1))
        return 0;
    const uint64_t resourceID = _impl->base() + index;
    if (!buffer || !desc || !desc->validateWithDevice(buffer->device())) {
        _impl->setNullTexture(index);
        return resourceID;
    }
    const Tarn::TextureDescriptorRecord d = Tarn::tarnTextureDescriptorRecord(desc->descriptorPrivate());
    const uint32_t pageSize = Tarn::tarnPlacementSparsePageBytes(buffer->placementSparsePageSize());
    Tarn::TextureGen4Params p = Tarn::tarnTextureParamsForDescriptor(d, _device->_impl->textureBinding().context());
    // A buffer with a placement sparse page size gets the twiddled order, any other the tiled one.
    p.requestedOrder = pageSize ? kTarnMemoryOrderTwiddled : kTarnMemoryOrderTiled;
    p.sparsePageSize = pageSize;
    p.tier1Allowed = d.tier1Permission != 0;
    p.bytesPerRow = bytesPerRow;
    p.twiddledOnly = Tarn::Texture::isTwiddledOnlyFormat(d.pixelFormat);
    p.heapOrBufferBacked = true;
    p.withoutDescriptorSlot = true;
    Tarn::HAL300::Texture t(p);

    const DockyardAllocationDescription* k = buffer->_res.kernelDescription;
    const uint64_t available =
        k && k->get(DockyardAllocationDescriptionLayout::placementFlags) == DockyardAllocationDescriptionLayout::kMetadataPlacedByKernel
            ? buffer->length()
            : buffer->_res.allocationLength();
    // Guards the unsigned subtraction: with 4096 bytes available and an offset of 5000 the room is
    // 0, not a huge number that would pass the size test.
    const uint64_t room = available > offset ? available - offset : 0;
    if (!t.valid || room < t.planeOffsets[3]) {
        _impl->setNullTexture(index);
        return resourceID;
    }
    const uint64_t gpu = buffer->gpuAddress() + offset;
    uint8_t* cpu = buffer->contents() ? static_cast<uint8_t*>(buffer->contents()) + offset : nullptr;
    if (t.compressionMetadata && t.compressionMetadata->compressedLevelCount)
        t.compressionMetadata->placeMetadata(gpu, t.getPlaneSize<0>(0, false),
                                             cpu ? cpu + t.getPlaneSize<1>(0, false) : nullptr);
    if (pageSize && t.sparseTier == 1 && t.residencyMap) {
        t.residencyMap->cpuAddress = nullptr;
        // The map's entries start after the buffer's bytes, rounded up to a whole page, with 16
        // bytes for each page. With 200000 bytes available, 65536-byte pages and an offset of
        // 131072, that is 262144 + 2 * 16 = 262176 past the buffer's address.
        t.residencyMap->gpuAddress = buffer->gpuAddress() + Tarn::alignUp(available, pageSize) + (offset / pageSize) * 16;
        t.residencyMap->texBaseAddressesUpdated();
    }
    t.cpuAddress = cpu;
    t.gpuAddress = gpu;
    // Called once both addresses are set and before setTexture reads the states.
    t.texBaseAddressesUpdated();
    Tarn::traceLayout(t, buffer->_res.globalId, false, buffer->_res);
    _impl->setTexture(index, &t);
    return resourceID;
}

uint64_t TarnSorrelFamilyTextureViewPool::copyResourceViewsFromPool_sourceRange_destinationIndex(
    TarnSorrelFamilyTextureViewPool* source, KLNRange range, uint64_t destinationIndex)
{
    const char* method = "-[TarnSorrelFamilyTextureViewPool copyResourceViewsFromPool:sourceRange:destinationIndex:]";
    // The source range is tested first and a refusal there skips the second test, so a bad call is
    // reported once.
    if (!source || !source->_impl || source->refuseIndex(method, range.location, range.length) ||
        refuseIndex(method, destinationIndex, range.length))
        return 0;
    _impl->copyFrom(*source->_impl, uint32_t(range.location), uint32_t(range.length), uint32_t(destinationIndex));
    return _impl->base() + destinationIndex;
}

Ref<TarnSorrelFamilyTextureViewPool> TarnSorrelFamilyDevice::newTextureViewPoolWithDescriptor_error(
    const KLNTextureViewPoolDescriptor& descriptor, Ref<KLNError>* error)
{
    setupDeferred();
    // adopt takes over the reference made by alloc without adding one. A failed init has already
    // released the object and returns null, which gives an empty Ref.
    return Ref<TarnSorrelFamilyTextureViewPool>::adopt(
        TarnSorrelFamilyTextureViewPool::alloc()->initWithDevice_descriptor_error(this, descriptor, error));
}
