// Texture view pools: a run of slots of the device's texture-descriptor pool that the application fills
// with views by index, each entry written straight from a texture's layout or a temporary view layout. The
// first view pool of a device moves the texture-descriptor pool to its sparse form for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "memory/tarna_mempool_template.h"
#include "platform/kiln/error.h"
#include "platform/kiln/texture_descriptor.h"
#include "texture/texture_gen4.h"

class TarnBuffer;
class TarnSorrelFamilyDevice;
class TarnTexture;

namespace Tarn {

class TextureDeviceBinding;

class TextureViewPool {
public:
    // The extra slot of an entry that shows a tier-1 sparse texture: its residency map's descriptors. Shared
    // between pools that copied the entry; the last reference gives the slot back.
    struct OwnerRecord {
        std::atomic<uint32_t> references{1};
        MempoolCore::RangeAllocation range;
    };
    static void retain(OwnerRecord* record);
    static void release(OwnerRecord* record);

    TextureViewPool(TarnSorrelFamilyDevice* device, MempoolCore::RangeAllocation range);
    ~TextureViewPool();
    TextureViewPool(const TextureViewPool&) = delete;
    TextureViewPool& operator=(const TextureViewPool&) = delete;

    uint32_t base() const { return _range.index(); }
    uint32_t count() const { return _range.count(); }
    bool contains(uint64_t index, uint64_t length = 1) const { return index <= count() && length <= count() - index; }

    // Entry `index` shows the layout (its descriptors and word; a residency slot of its own for tier-1 sparse
    // textures), or, for null, the null texture. False (nothing written) for an index outside the pool.
    bool setTexture(unsigned long index, HAL300::Texture* texture);
    bool setNullTexture(unsigned long index);
    // Copies `length` entries of another pool (or this one) from `sourceIndex` to `index`, sharing their
    // residency slots. False (nothing copied) when either range leaves its pool.
    bool copyFrom(TextureViewPool& source, uint32_t sourceIndex, uint32_t length, uint32_t index);

    OwnerRecord* owner(uint32_t index) const { return index < _owners.size() ? _owners[index] : nullptr; }
    bool hasOwners() const { return _hasOwners; }

private:
    void replaceOwner(uint32_t index, OwnerRecord* record);
    TextureDeviceBinding& binding() const;

    TarnSorrelFamilyDevice* _device;
    MempoolCore::RangeAllocation _range;
    std::vector<OwnerRecord*> _owners;
    bool _hasOwners = false;
};

}  // namespace Tarn

class TarnSorrelFamilyTextureViewPool final : public _KLNTextureViewPool {
public:
    static TarnSorrelFamilyTextureViewPool* alloc() { return new TarnSorrelFamilyTextureViewPool; }
    // Consumes the allocation's reference. Nil, with the error "Could not create texture view pool" (domain
    // "TarnKilnSorrel", code 1) when the pool holds no views or its slots cannot be had.
    TarnSorrelFamilyTextureViewPool* initWithDevice_descriptor_error(TarnSorrelFamilyDevice* device,
                                                                     const KLNTextureViewPoolDescriptor& descriptor,
                                                                     Ref<KLNError>* error);

    TarnSorrelFamilyDevice* device() const { return _device.get(); }
    uint64_t resourceViewCount() const { return _impl ? _impl->count() : 0; }
    uint64_t baseResourceID() const { return _impl ? _impl->base() : 0; }

    // Each answers the entry's resource ID (base + index); an index or range outside a pool is refused,
    // reported, and answered with 0.
    uint64_t setTextureView_atIndex(TarnTexture* texture, uint64_t index);
    uint64_t setTextureView_descriptor_atIndex(TarnTexture* texture, const KLNTextureViewDescriptor* descriptor,
                                               uint64_t index);
    uint64_t setTextureViewFromBuffer_descriptor_offset_bytesPerRow_atIndex(TarnBuffer* buffer,
                                                                            const KLNTextureDescriptor* descriptor,
                                                                            uint64_t offset, uint64_t bytesPerRow,
                                                                            uint64_t index);
    uint64_t copyResourceViewsFromPool_sourceRange_destinationIndex(TarnSorrelFamilyTextureViewPool* source,
                                                                    KLNRange range, uint64_t destinationIndex);

    Tarn::TextureViewPool* impl() const { return _impl.get(); }

private:
    TarnSorrelFamilyTextureViewPool() = default;
    ~TarnSorrelFamilyTextureViewPool() override;
    bool refuseIndex(const char* method, uint64_t index, uint64_t length) const;

    std::unique_ptr<Tarn::TextureViewPool> _impl;
    // The pool's slots belong to the device's table: the device stays until the pool goes.
    Ref<TarnSorrelFamilyDevice> _device;
};
