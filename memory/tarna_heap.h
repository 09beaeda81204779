// The API heaps: TarnSorrelFamilyHeap places buffers (and, through their subsystems, textures and
// acceleration structures) in one block of GPU memory; TarnSorrelFamilySparseHeap holds placement-sparse
// textures and owns a pages buffer with a GPU-visible queue of free pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memory/tarna_buffer.h"
#include "platform/gantry/heap.h"
#include "platform/kiln/buffer_descriptor.h"
#include "platform/kiln/heap.h"
#include "platform/system/lock.h"

class GantryKilnAccelerationStructure;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilySparseHeap;
class TarnSorrelFamilyTexture;
struct KLNAccelerationStructureDescriptor;
struct KLNTextureDescriptor;

// Page bytes of a heap's sparse page size code (0 means the VM page size).
uint64_t tarnHeapPageSize(uint32_t sparsePageSize);

class TarnSorrelFamilyHeap final : public GantryKilnHeap {
public:
    static TarnSorrelFamilyHeap* alloc() { return new TarnSorrelFamilyHeap; }
    // Consumes the allocation's reference: nil (object released) for a descriptor that does not
    // validate, a size whose rounding overflows, or memory that cannot be had.
    TarnSorrelFamilyHeap* initWithDevice_descriptor(TarnSorrelFamilyDevice* device, const KLNHeapDescriptor& descriptor);

    Ref<TarnSorrelFamilyBuffer> newBufferWithLength_options(uint64_t length, uint64_t options);
    Ref<TarnSorrelFamilyBuffer> newBufferWithLength_options_atOffset(uint64_t length, uint64_t options,
                                                                     uint64_t offset);
    Ref<TarnSorrelFamilyBuffer> newBufferWithDescriptor(const KLNBufferDescriptor& descriptor);
    Ref<TarnSorrelFamilyBuffer> newBufferWithDescriptor_offset(const KLNBufferDescriptor& descriptor, uint64_t offset);
    // Textures placed automatically (automatic heaps) or at an offset (placement heaps).
    Ref<TarnSorrelFamilyTexture> newTextureWithDescriptor(const KLNTextureDescriptor& descriptor);
    Ref<TarnSorrelFamilyTexture> newTextureWithDescriptor_offset(const KLNTextureDescriptor& descriptor, uint64_t offset);
    // Acceleration structures in a buffer of the heap (private heaps only, else nil), aligned as the device
    // places them; the size forms without an index use index 0, the descriptor forms the device's size.
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithSize(uint64_t size);
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithSize_resourceIndex(uint64_t size, uint32_t resourceIndex);
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithSize_offset(uint64_t size, uint64_t offset);
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithSize_offset_resourceIndex(uint64_t size, uint64_t offset,
                                                                                              uint32_t resourceIndex);
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithDescriptor(const KLNAccelerationStructureDescriptor& descriptor);
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithDescriptor_offset(
        const KLNAccelerationStructureDescriptor& descriptor, uint64_t offset);

    void emitHeapResourceInfoSignpost(const std::string& action);
    void emitResourceInfoTraceEvent() override { emitHeapResourceInfoSignpost("Echo"); }
    uint32_t pageSize() const { return _pageSize; }

private:
    TarnSorrelFamilyHeap() = default;
    ~TarnSorrelFamilyHeap() override;
    // Both placements: at `offset` when given, else where the heap puts it.
    Ref<GantryKilnAccelerationStructure> newAccelerationStructure(uint64_t size, const uint64_t* offset, uint32_t resourceIndex);
    uint32_t _pageSize = 0;
    bool _created = false;
};

// A resource that keeps links to a sparse heap's pages and queue (placement-sparse textures and their views).
// The heap holds its members without owning them: a member leaves the heap when it is destroyed, and a heap that
// goes first clears the links of the members it still has. Members and links change only under the heap's
// membership lock, since a member's destruction and the heap's may run on different threads.
class TarnSparseHeapMember {
public:
    virtual ~TarnSparseHeapMember() = default;
    virtual bool holdsSparseState(const TarnSorrelFamilySparseHeap* heap) const = 0;
    virtual void clearSparseHeapLinks(const TarnSorrelFamilySparseHeap* heap) = 0;
};

class TarnSorrelFamilySparseHeap final : public KLNHeap {
public:
    static TarnSorrelFamilySparseHeap* alloc() { return new TarnSorrelFamilySparseHeap; }
    // Consumes the allocation's reference: nil for a descriptor that does not validate, more than 2^31
    // pages, or buffers that cannot be made.
    TarnSorrelFamilySparseHeap* initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                          const KLNHeapDescriptor& descriptor);

    // Sparse heaps hold only placement-sparse textures: buffers are refused.
    Ref<TarnSorrelFamilyBuffer> newBufferWithLength_options(uint64_t, uint64_t) { return nullptr; }
    Ref<TarnSorrelFamilyBuffer> newBufferWithLength_options_atOffset(uint64_t, uint64_t, uint64_t) { return nullptr; }
    // A placement-sparse texture of the heap's page size.
    Ref<TarnSorrelFamilyTexture> newTextureWithDescriptor(const KLNTextureDescriptor& descriptor);
    // Texture creation lists its texture here, without the heap owning it; a listed member is also remembered
    // for its links. removeTexture takes every occurrence out of the list and forgets the member.
    void appendResource(KLNResource* resource);
    void removeTexture(KLNResource* texture);

    // The one lock of every sparse heap's members and of every member's links. It lives as long as the process,
    // so that a member being destroyed can take it while a heap it is linked to goes.
    static SysUnfairLock& membershipLock();
    // Under the membership lock: remember a member whose links now point at this heap (a view links without
    // being listed), or forget a member that leaves (it is unlisted too).
    void attachMemberLocked(TarnSparseHeapMember* member);
    void detachMemberLocked(TarnSparseHeapMember* member, KLNResource* resource);

    uint64_t size() const override { return _size; }
    uint64_t usedSize() const override;
    uint64_t currentAllocatedSize() const override;
    uint64_t maxAvailableSizeWithAlignment(uint64_t) const override { return _size; }
    TarnSorrelFamilyDevice* device() const { return _device; }
    TarnSorrelFamilyBuffer* sparsePagesResource() const { return _sparse_pages_buffer.get(); }
    TarnSorrelFamilyBuffer* sparseQueueResource() const { return _sparse_queue_buffer.get(); }
    uint64_t sparsePageQueueAddress() const { return sparse_page_queue_addr; }
    uint32_t sparsePageSize() const { return sparse_page_size; }
    uint32_t sparsePageQueueAlignmentPadding() const { return sparse_page_queue_alignment_padding; }
    uint64_t setPurgeableState(uint64_t state);
    // The listed resources still alive, retained: a member whose destruction has begun is left out.
    std::vector<Ref<KLNResource>> resources() const;

    // Words of the page queue.
    static constexpr uint32_t kQueueReadIndex = 0, kQueueWriteIndex = 1, kQueueCapacity = 2, kQueueEntries = 3;

private:
    TarnSorrelFamilySparseHeap() = default;
    ~TarnSorrelFamilySparseHeap() override;

    TarnSorrelFamilyDevice* _device = nullptr;
    Ref<TarnSorrelFamilyBuffer> _sparse_pages_buffer;
    Ref<TarnSorrelFamilyBuffer> _sparse_queue_buffer;
    uint64_t sparse_page_queue_addr = 0;
    uint32_t sparse_page_size = 0;
    uint64_t _size = 0;
    uint32_t sparse_page_queue_alignment_padding = 0;
    // Both under membershipLock(); neither owns its entries (the two buffers are owned above).
    std::vector<KLNResource*> _resources;
    std::vector<TarnSparseHeapMember*> _members;
};
