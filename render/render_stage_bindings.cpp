#include "render/render_stage_bindings.h"
#include "render/tile_stage_bindings.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "device/tarn_device.h"
#include "memory/tarna_mempool_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/resource.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_device_binding.h"

namespace Tarn {

namespace {

constexpr uint32_t kUserBufferSlots = HAL300::FixedLayoutUserArgumentTable::kBufferSlots;
constexpr uint32_t kDriverFirstSlot = VertexDriverArgumentTable::kFirstSlot;
// The custom border colour is copied only for this value of the sampler word's border-colour field.
constexpr uint64_t kSamplerCustomBorderColor = 3;

// Driver slots whose residency step stops when they are empty.
constexpr SlotMask128 kReservedDriverSlots = SlotMask128::of({47, 48, 51, 56, 59, 60, 61, 62, 65, 67, 69});
// Driver slots that hold chunks of the driver's heaps: read only, no hazard tracking.
constexpr SlotMask128 kDriverHeapSlots = SlotMask128::of({47, 48, 51, 52, 54, 55, 56, 57, 59, 60, 61, 65, 66, 68, 69});

const GantryAllocationRecord* recordOf(const GantryKilnResource* resource) { return resource ? &resource->_res : nullptr; }
const GantryAllocationRecord* recordOfPointer(uint64_t resource)
{
    return recordOf(reinterpret_cast<const GantryKilnResource*>(static_cast<uintptr_t>(resource)));
}

// Inline data take whole 16-byte units.
constexpr uint64_t roundUp16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

// The stages whose buffer setters leave a buffer slot's rebind alone in RenderDirtyBits::soleRebind (the
// render context's vertex and fragment stages), and the kind each leaves.
template <class T>
constexpr bool kSoleBufferStage = std::is_same_v<T, StageBindingTraits<true>> || std::is_same_v<T, StageBindingTraits<false>>;
template <bool Vertex>
constexpr uint32_t kSoleBufferKind = Vertex ? RenderDirtyBits::kSoleVertexBuffer : RenderDirtyBits::kSoleFragmentBuffer;

}  // namespace

template <bool Vertex, class T>
StageBindInfo<Vertex, T>::StageBindInfo(StageBindingServices& services)
    : _services(&services), _tables{}
{
    // The tables are members declared after the pointers: point at them once they exist.
    driverArguments = &_tables.driver;
    userArguments = &_tables.user;
    const NullTextureDescriptors& null = services.device->textureBinding().nullTexture();
    for (auto& entry : _tables.user.textures) writeEmptyTextureEntry(reinterpret_cast<uint8_t*>(&entry), null);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::reportSlots(uint64_t first, uint64_t count, uint32_t capacity, const char* kind,
                                        const char* selector) const
{
    const std::string method = std::string(Traits::kPrefix) + selector;
    if (count == 1)
        KLNReportFailure(method.c_str(), __LINE__, "%s index %llu is outside the %u %s slots", kind,
                         static_cast<unsigned long long>(first), capacity, kind);
    else
        KLNReportFailure(method.c_str(), __LINE__, "%s range %llu+%llu is outside the %u %s slots", kind,
                         static_cast<unsigned long long>(first), static_cast<unsigned long long>(count), capacity, kind);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::addResource(const GantryAllocationRecord* record, uint32_t usage)
{
    if (record) GantryResourceListAddResource(_services->resourceList, record, usage);
}

template <bool Vertex, class T>
int StageBindInfo<Vertex, T>::listedEntryAtStamp(const SlotListed& listed, unsigned bit, const GantryAllocationRecord* record,
                                                 uint32_t usage) const
{
    const GantryResourceList* list = _services->resourceList;
    if (!list || list->stamp.value != _seenStamp) return -1;
    for (unsigned i = 0; i < 2; ++i) {
        const ListedEntry& e = listed[i];
        if (e.record == record && seen(bit + i) && e.listed.kernelId == record->kernelId &&
            (list->entries[static_cast<size_t>(e.listed.at)].flags & usage) == usage)
            return static_cast<int>(i);
    }
    return -1;
}

template <bool Vertex, class T>
bool StageBindInfo<Vertex, T>::listedAtStamp(const SlotListed& listed, unsigned bit, const GantryAllocationRecord* record,
                                             uint32_t usage) const
{
    return listedEntryAtStamp(listed, bit, record, usage) >= 0;
}

template <bool Vertex, class T>
int StageBindInfo<Vertex, T>::bufferSlotKeptAt(unsigned slot, const GantryAllocationRecord* record, uint32_t usage) const
{
    const ResourceGroupUsage* tracker = _services->resourceGroupUsage;
    if (kDriverHeapSlots.test(slot) || (tracker && !tracker->bindsNothing(usage)) ||
        (slot < kSecondResourceSlots && secondBufferResources[slot]))
        return -1;
    return listedEntryAtStamp(_bufferListed[slot], bufferSeenBit(slot), record, usage);
}

template <bool Vertex, class T>
int StageBindInfo<Vertex, T>::textureSlotKeptAt(unsigned slot, uint32_t usage) const
{
    const GantryAllocationRecord* const* records = boundTextureResources[slot];
    const ResourceGroupUsage* tracker = _services->resourceGroupUsage;
    if (!records[0] || records[1] || records[2] || (_services->depthAttachment && !_services->fragmentSamplesDepthAttachment) ||
        (tracker && !tracker->bindsNothing(usage)))
        return -1;
    return listedEntryAtStamp(_textureListed[slot], textureSeenBit(slot), records[0], usage);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::addSlotResource(SlotListed& listed, unsigned bit, const GantryAllocationRecord* record,
                                               uint32_t usage)
{
    GantryResourceList* list = _services->resourceList;
    // Without a list there is nothing to enter into.
    if (!record || !list) return;
    // Entering it again would change nothing while one of the slot's last two entries still holds it so:
    // seen so at the list's present stamp (with the allocation it had then), or found so in the list.
    if (listedAtStamp(listed, bit, record, usage)) return;
    for (unsigned i = 0; i < 2; ++i) {
        if (listed[i].record != record || !GantryResourceListRemembers(list, listed[i].listed, record, usage)) continue;
        seenAtStamp(list->stamp.value);
        setSeen(bit + i, true);
        return;
    }
    enterSlotResource(listed, bit, record, usage);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::enterSlotResource(SlotListed& listed, unsigned bit, const GantryAllocationRecord* record,
                                                 uint32_t usage)
{
    GantryResourceList* list = _services->resourceList;
    GantryResourceListRemembered entered;
    if (GantryResourceListEnter(list, entered, record, usage) < 0) return;
    seenAtStamp(list->stamp.value);
    // The slot's first entry changes: what the loops found kept of it no longer holds; the entry that
    // moves to second place keeps what they found of it (its record, allocation and seen bit move with it).
    uint8_t& kept = keptOf(bit);
    if (listed[0].record != record) {
        listed[1] = listed[0];
        setSeen(bit + 1, seen(bit));
        kept = static_cast<uint8_t>((kept & 3u) << 2);
    } else {
        kept &= static_cast<uint8_t>(~3u);
    }
    listed[0] = {record, entered};
    setSeen(bit, true);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::addAPIResource(SlotAPIListed& listed, KLNResource* resource)
{
    if (apiResourceHeld(listed, resource)) return;
    enterAPIResource(listed, _services->apiResourceList, resource);
}

template <bool Vertex, class T>
bool StageBindInfo<Vertex, T>::apiResourceHeld(const SlotAPIListed& listed, KLNResource* resource) const
{
    const KLNResourceList* list = _services->apiResourceList;
    if (!list || !resource) return true;
    // The list only ever grows while it is the pass's (an index past its end, or holding another
    // resource, is stale).
    const auto holds = [&](const APIListedEntry& e) {
        return e.list == list && e.at < list->size() && list->resources()[e.at].get() == resource;
    };
    return holds(listed[0]) || holds(listed[1]);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::enterAPIResource(SlotAPIListed& listed, KLNResourceList* list, KLNResource* resource)
{
    const size_t before = list->size();
    KLNResourceListAddResource(list, resource);
    // A resource the list held already (entered through another slot or stage) is noted at its index
    // too, so that binding it here again finds it without the list.
    const size_t at = list->size() != before ? before : list->position(resource);
    listed[1] = listed[0];
    listed[0] = {list, at};
}

// ---- buffers --------------------------------------------------------------------------------------------

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setBytes(const void* bytes, uint64_t length, uint64_t stride, uint32_t index,
                                     const char* selector)
{
    if (!checkSlots(index, 1, kBufferSlots, "buffer", selector)) return;
    if (length && !bytes) [[unlikely]] {
        reportInlineBytes(selector, true, length);
        return;
    }
    // Every call takes fresh space: the reservation's worst case is the data rounded to 16 plus the
    // alignment, and the pool moves to a fresh data buffer when its room is short. Data that even a fresh
    // buffer cannot hold, or a buffer the command buffer refuses, leave the slot as it was.
    HAL300::DataBufferAllocator& pool = *_services->dataBuffers;
    const uint32_t p = Traits::kInlinePool;
    uint64_t gpu = 0;
    uint8_t* dst = nullptr;
    if (length <= UINT32_MAX && pool.reserve(p, roundUp16(length), 16)) dst = pool.take(p, roundUp16(length), 16, &gpu);
    const GantryDataBufferPoolBuffer& current = pool.storage()->poolBuffers[pool.remapDBClass(p)];
    if (!dst || !current.resource) [[unlikely]] {
        reportInlineBytes(selector, false, length);
        return;
    }
    if (length) std::memcpy(dst, bytes, length);

    if (index < kSecondResourceSlots) secondBufferResources[index] = nullptr;
    // No residency bit: the pool's buffer is in every kick's list already.
    markBufferWords(index);
    boundBufferResources[index] = &current.resource->_res;
    if (index < kUserBufferSlots) {
        UserTable& u = *userArguments;
        u.bufferGPUAddress[index] = gpu;
        u.bufferLength[index] = static_cast<uint32_t>(length);
        u.bufferBounds[index] = {static_cast<uint32_t>(length), static_cast<uint32_t>(gpu >> 8)};
        if constexpr (Vertex) u.attributeStride[index] = static_cast<uint32_t>(stride);
    } else {
        driverArguments->bufferGPUAddress[index - kDriverFirstSlot] = gpu;
    }
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::writeBufferEntry(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride)
{
    if (slot < kSecondResourceSlots) secondBufferResources[slot] = nullptr;
    const GantryAllocationRecord* record = recordOf(buffer);
    // Each value is stored as soon as it is known, so that few are held at once. Without a buffer every
    // word is 0, its offset's too.
    const uint64_t x = record ? record->gpuAddress : 0;
    const uint64_t at = record ? offset : 0;
    bufferGPUBases[slot] = x;
    const uint64_t y = record ? reinterpret_cast<uint64_t>(record->cpuAddress) : 0;
    bufferCPUBases[slot] = y;
    if (slot < kUserBufferSlots) {
        UserTable& u = *userArguments;
        u.bufferGPUAddress[slot] = x + at;
        u.bufferCPUAddress[slot] = y + at;
        const uint64_t n = record ? record->length() : 0;
        u.bufferLength[slot] = static_cast<uint32_t>(n);
        u.bufferBounds[slot] = {static_cast<uint32_t>(n), static_cast<uint32_t>(x >> 8)};
        if constexpr (Vertex) u.attributeStride[slot] = static_cast<uint32_t>(stride);
    } else {
        driverArguments->bufferGPUAddress[slot - kDriverFirstSlot] = x + at;
        driverArguments->bufferCPUAddress[slot - kDriverFirstSlot] = y + at;
    }
    boundBufferResources[slot] = record;
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::bindBuffer(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride)
{
    writeBufferEntry(buffer, offset, slot, stride);
    if (buffer) {
        if (_services->resourceGroupUsage)
            _services->resourceGroupUsage->setResource(buffer, Traits::kBufferBindingType, slot);
        addAPIResource(_bufferAPIListed[slot], buffer);
    }
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setProgramBuffer(GantryKilnResource* buffer, uint64_t offset, uint32_t slot,
                                             uint64_t stride, const char* selector)
{
    if (!checkSlots(slot, 1, kBufferSlots, "buffer", selector)) return;
    setSlotProgramBuffer(buffer, offset, slot, stride);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setVertexBufferAtIndex(GantryKilnResource* buffer, uint64_t offset, uint64_t index) requires Vertex
{
    if (index >= kBufferSlots) [[unlikely]] {
        reportSlots(apiSlotIndex(index), 1, kBufferSlots, "buffer", "Buffer:offset:attributeStride:atIndex:]");
        return;
    }
    setSlotProgramBuffer(buffer, offset, static_cast<uint32_t>(index), 0);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setBufferAtIndex(GantryKilnResource* buffer, uint64_t offset, uint64_t index)
    requires GeometryStageTraits<T>
{
    if (index >= kBufferSlots) [[unlikely]] {
        reportSlots(apiSlotIndex(index), 1, kBufferSlots, "buffer", "Buffer:offset:atIndex:]");
        return;
    }
    setSlotProgramBuffer(buffer, offset, static_cast<uint32_t>(index), 0);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setSlotProgramBuffer(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride)
{
    // No buffer, or one the API list already holds for the slot: its steps inline, the table's first,
    // the tracker's last (the tracker keeps only its own bits), so that the common path makes no call but
    // a last one. Any other buffer: the steps in their order, out of line.
    if (!apiResourceHeld(_bufferAPIListed[slot], buffer)) [[unlikely]] {
        setProgramBufferSteps(buffer, offset, slot, stride);
        return;
    }
    writeBufferEntry(buffer, offset, slot, stride);
    markProgramBuffer(slot);
    if (buffer && _services->resourceGroupUsage) _services->resourceGroupUsage->setResource(buffer, Traits::kBufferBindingType, slot);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setProgramBufferSteps(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride)
{
    bindBuffer(buffer, offset, slot, stride);
    markProgramBuffer(slot);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::markProgramBuffer(uint32_t slot)
{
    // A vertex or fragment buffer rebound alone says so, for the draw to take only this slot's steps.
    RenderDirtyBits& dirty = *_services->dirtyBits;
    constexpr bool kSoleStage = kSoleBufferStage<T>;
    constexpr uint32_t kKind = kSoleBufferKind<Vertex>;
    static_assert(kBufferSlots <= RenderDirtyBits::kSoleSlotMask + 1);
    const bool alone = kSoleStage && dirty.soleRebind == RenderDirtyBits::kSoleClean;
    RenderDirtyBits::StageBits& bits = stageBits();
    bits.bufferDirty.set(slot);
    bits.bufferBind.set(slot);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage) | RenderDirtyBits::bufferResidency(Traits::kStage));
    if constexpr (kSoleStage) dirty.soleRebind = alone ? kKind | slot : RenderDirtyBits::kSoleMixed;
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setProgramBuffers(GantryKilnResource* const* buffers, const uint64_t* offsets,
                                              const uint64_t* strides, KLNRange range, const char* selector)
{
    if (!checkSlots(range.location, range.length, kBufferSlots, "buffer", selector) || range.length == 0) return;
    if (!buffers || !offsets) {
        const std::string method = std::string(Traits::kPrefix) + selector;
        KLNReportFailure(method.c_str(), __LINE__, "no buffer or offset array given for %llu slots",
                         static_cast<unsigned long long>(range.length));
        return;
    }
    const auto first = static_cast<uint32_t>(range.location);
    const auto count = static_cast<uint32_t>(range.length);
    for (uint32_t i = 0; i < count; ++i) bindBuffer(buffers[i], offsets[i], first + i, strides ? strides[i] : 0);
    RenderDirtyBits::StageBits& bits = stageBits();
    bits.bufferDirty.setRange(first, count);
    bits.bufferBind.setRange(first, count);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage) | RenderDirtyBits::bufferResidency(Traits::kStage));
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setBufferOffset(uint64_t offset, uint64_t stride, uint32_t slot, const char* selector)
{
    if (!checkSlots(slot, 1, kBufferSlots, "buffer", selector)) return;
    // From the bases of the last buffer bound with a buffer setter (inline bytes leave them alone); an
    // empty slot's bases are 0.
    const uint64_t gpu = bufferGPUBases[slot] + offset;
    const uint64_t cpu = bufferCPUBases[slot] + offset;
    if (slot < kUserBufferSlots) {
        UserTable& u = *userArguments;
        u.bufferGPUAddress[slot] = gpu;
        u.bufferCPUAddress[slot] = cpu;
        u.bufferBounds[slot].length = u.bufferLength[slot];
        if constexpr (Vertex) u.attributeStride[slot] = static_cast<uint32_t>(stride);
    } else {
        driverArguments->bufferGPUAddress[slot - kDriverFirstSlot] = gpu;
        driverArguments->bufferCPUAddress[slot - kDriverFirstSlot] = cpu;
    }
    markBufferWords(slot);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::markBufferWords(uint32_t slot)
{
    // A vertex or fragment buffer slot's words changed alone say so, for the draw to take only the clean
    // draw's steps when no program re-emits them (nothing to make resident).
    RenderDirtyBits& dirty = *_services->dirtyBits;
    constexpr bool kSoleStage = kSoleBufferStage<T>;
    constexpr uint32_t kKind = kSoleBufferKind<Vertex>;
    const bool alone = kSoleStage && dirty.soleRebind == RenderDirtyBits::kSoleClean;
    stageBits().bufferDirty.set(slot);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage));
    if constexpr (kSoleStage) dirty.soleRebind = alone ? kKind | RenderDirtyBits::kSoleWordsOnly | slot : RenderDirtyBits::kSoleMixed;
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::reportInlineBytes(const char* selector, bool noBytes, uint64_t length) const
{
    const std::string method = std::string(Traits::kPrefix) + selector;
    if (noBytes)
        KLNReportFailure(method.c_str(), __LINE__, "no bytes given for %llu bytes of inline data",
                         static_cast<unsigned long long>(length));
    else
        KLNReportFailure(method.c_str(), __LINE__, "%llu bytes of inline data do not fit into a data buffer",
                         static_cast<unsigned long long>(length));
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::clearDriverSlot(uint32_t slot)
{
    if (slot < kDriverFirstSlot || slot >= kBufferSlots) return;
    if (slot < kSecondResourceSlots) secondBufferResources[slot] = nullptr;
    boundBufferResources[slot] = nullptr;
    bufferGPUBases[slot] = bufferCPUBases[slot] = 0;
    driverArguments->bufferGPUAddress[slot - kDriverFirstSlot] = 0;
    driverArguments->bufferCPUAddress[slot - kDriverFirstSlot] = 0;
}

// ---- textures -------------------------------------------------------------------------------------------

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setTexture(TarnSorrelFamilyTexture* texture, uint32_t slot)
{
    if (slot < kTextureSlots) bindTexture(texture, slot);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::bindTexture(TarnSorrelFamilyTexture* texture, uint32_t slot)
{
    const HAL300::Texture* core = texture ? texture->impl() : nullptr;
    if (_services->resourceGroupUsage)
        _services->resourceGroupUsage->setResource(core ? texture : nullptr, Traits::kTextureBindingType, slot);
    if (!core) {
        UserTable& u = *userArguments;
        const GantryAllocationRecord** records = boundTextureResources[slot];
        records[0] = records[1] = records[2] = nullptr;
        writeEmptyTextureEntry(reinterpret_cast<uint8_t*>(&u.textures[slot]), _services->device->textureBinding().nullTexture());
        u.textureBoundMask.clear(slot);
        u.compressedTextureMask.clear(slot);
        return;
    }
    writeTextureEntry(*core, texture, slot);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::writeTextureEntry(const HAL300::Texture& core, TarnSorrelFamilyTexture* texture, uint32_t slot)
{
    UserTable& u = *userArguments;
    UserTable::TextureEntry& e = u.textures[slot];
    const GantryAllocationRecord** records = boundTextureResources[slot];
    records[0] = &texture->_res;
    records[1] = recordOfPointer(core.sparsePagesResource);
    records[2] = recordOfPointer(core.sparseQueueResource);
    // The core's hardware descriptor words are its read state then its write state; the entry's first
    // six words are the first six of those, its two descriptors the two states. The heap word begins
    // with the core's index in the texture-descriptor heap; the project leaves its upper half 0.
    // (Both states read once, in 16-byte halves held as values: the entry's stores could otherwise be
    // the core's bytes for all the compiler knows, and each copy would read them again.)
    using Half = uint64_t __attribute__((vector_size(16)));
    static_assert(sizeof core.readState == 2 * sizeof(Half) && sizeof core.writeState == 2 * sizeof(Half));
    Half read0, read1, write0, write1;
    std::memcpy(&read0, core.readState, 16);
    std::memcpy(&read1, core.readState + 2, 16);
    std::memcpy(&write0, core.writeState, 16);
    std::memcpy(&write1, core.writeState + 2, 16);
    const uint64_t index = core.descriptorSlot.index;
    std::memcpy(e.descriptor, &read0, 16);
    std::memcpy(e.descriptor + 2, &read1, 16);
    std::memcpy(e.descriptor + 4, &write0, 16);
    e.heapWord = index;
    e.heapIndex = index;
    std::memcpy(e.first, &read0, 16);
    std::memcpy(e.first + 2, &read1, 16);
    std::memcpy(e.second, &write0, 16);
    std::memcpy(e.second + 2, &write1, 16);
    u.textureBoundMask.set(slot);
    // The core's metadata read in place (its level count is the core's compressedLevelCount()): the
    // setters then make no call for it.
    const CompressionMetadataGen2* metadata = core.compressionMetadata.get();
    u.compressedTextureMask.assign(slot, metadata && metadata->compressedLevelCount > 0);
    if constexpr (Traits::kStage == RenderDirtyBits::kFragment) ++_services->fragmentTextureCounts[core.memoryOrder() == 0 ? 0 : 1];
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::markSingleTexture(uint32_t slot)
{
    // A fragment texture rebound alone says so, for the draw to take only this slot's steps.
    RenderDirtyBits& dirty = *_services->dirtyBits;
    constexpr bool kSoleStage = std::is_same_v<T, StageBindingTraits<false>>;
    static_assert(kTextureSlots <= RenderDirtyBits::kSoleSlotMask + 1);
    const bool alone = kSoleStage && dirty.soleRebind == RenderDirtyBits::kSoleClean;
    RenderDirtyBits::StageBits& bits = stageBits();
    bits.textureDirty.set(slot);
    bits.textureBind.set(slot);
    bits.flags |= RenderDirtyBits::kStageFlagTextureSet;
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage) | RenderDirtyBits::textureResidency(Traits::kStage));
    if constexpr (kSoleStage) dirty.soleRebind = alone ? RenderDirtyBits::kSoleFragmentTexture | slot : RenderDirtyBits::kSoleMixed;
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setSingleTexture(TarnSorrelFamilyTexture* texture, uint32_t slot, const char* selector)
{
    if (!checkSlots(slot, 1, kTextureSlots, "texture", selector)) return;
    // A texture the API list already holds for the slot: its steps inline, the table's first, the
    // tracker's last (the tracker keeps only its own bits), so that the common path makes no call but a
    // last one. Any other texture: the steps in their order, out of line.
    const HAL300::Texture* core = texture ? texture->impl() : nullptr;
    if (!core || !apiResourceHeld(_textureAPIListed[slot], texture)) [[unlikely]] {
        setSingleTextureSteps(texture, slot);
        return;
    }
    writeTextureEntry(*core, texture, slot);
    markSingleTexture(slot);
    if (_services->resourceGroupUsage) _services->resourceGroupUsage->setResource(texture, Traits::kTextureBindingType, slot);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setSingleTextureSteps(TarnSorrelFamilyTexture* texture, uint32_t slot)
{
    addAPIResource(_textureAPIListed[slot], texture);
    bindTexture(texture, slot);
    markSingleTexture(slot);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setTextures(TarnSorrelFamilyTexture* const* textures, KLNRange range, const char* selector)
{
    if (!checkSlots(range.location, range.length, kTextureSlots, "texture", selector) || range.length == 0) return;
    if (!textures) {
        const std::string method = std::string(Traits::kPrefix) + selector;
        KLNReportFailure(method.c_str(), __LINE__, "no texture array given for %llu slots",
                         static_cast<unsigned long long>(range.length));
        return;
    }
    const auto first = static_cast<uint32_t>(range.location);
    const auto count = static_cast<uint32_t>(range.length);
    for (uint32_t i = 0; i < count; ++i) {
        addAPIResource(_textureAPIListed[first + i], textures[i]);
        bindTexture(textures[i], first + i);
    }
    RenderDirtyBits::StageBits& bits = stageBits();
    bits.textureDirty.setRange(first, count);
    bits.textureBind.setRange(first, count);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage) | RenderDirtyBits::textureResidency(Traits::kStage));
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(
    TarnSorrelFamilyTexture* texture, uint32_t textureIndex, TarnSorrelFamilySampler* sampler,
    uint32_t samplerIndex) requires(!Vertex)
{
    constexpr const char* kSelector = "Texture:atTextureIndex:samplerState:atSamplerIndex:]";
    if (!checkSlots(textureIndex, 1, kTextureSlots, "texture", kSelector) ||
        !checkSlots(samplerIndex, 1, kSamplerSlots, "sampler", kSelector))
        return;
    // Samplers are not resources of the API list; the texture goes to it when present.
    addAPIResource(_textureAPIListed[textureIndex], texture);
    bindTexture(texture, textureIndex);
    _derivedSamplers[samplerIndex] = nullptr;
    writeSampler(sampler, samplerIndex);
    RenderDirtyBits::StageBits& bits = stageBits();
    bits.textureDirty.set(textureIndex);
    bits.textureBind.set(textureIndex);
    bits.samplerDirty.set(samplerIndex);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage) | RenderDirtyBits::textureResidency(Traits::kStage));
}

// ---- samplers -------------------------------------------------------------------------------------------

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::writeSampler(TarnSorrelFamilySampler* sampler, uint32_t slot)
{
    UserTable::SamplerEntry& e = userArguments->samplers[slot];
    if (!sampler) {
        e.reference = 0;
        e.word = 0;
        return;
    }
    const SamplerGen3& core = sampler->impl();
    const uint64_t word = core.word();
    e.word = word;
    // The word's border-colour field, read through its description (the word is one 64-bit record).
    constexpr SysRecordField kBorder = SamplerStateLayout::borderColor;
    static_assert(SamplerStateLayout::kSize == sizeof word && kBorder.firstBit() + kBorder.width <= 64);
    if (!TileBindingTraits<T> && ((word >> kBorder.firstBit()) & kBorder.maxValue()) == kSamplerCustomBorderColor)
        std::memcpy(e.borderColor, core.borderValue(), sizeof e.borderColor);
    const uint32_t index = core.resourceIndex();
    e.reference = index ? index : reinterpret_cast<uint64_t>(&core);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setSamplerState(TarnSorrelFamilySampler* sampler, uint32_t slot, const char* selector)
{
    if (!checkSlots(slot, 1, kSamplerSlots, "sampler", selector)) return;
    if (_derivedSamplers[slot]) _derivedSamplers[slot] = nullptr;
    writeSampler(sampler, slot);
    stageBits().samplerDirty.set(slot);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage));
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setClampedSamplerState(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                   float lodMaxClamp, uint32_t slot, const char* selector)
{
    if (!checkSlots(slot, 1, kSamplerSlots, "sampler", selector)) return;
    // The device's sampler equal to this one but for the clamps (found again while one is bound here).
    _derivedSamplers[slot] = sampler ? _services->device->findOrCreateSamplerWithOverride(
                                           sampler, _services->apiDevice, lodMinClamp, lodMaxClamp, false)
                                     : nullptr;
    writeSampler(_derivedSamplers[slot].get(), slot);
    stageBits().samplerDirty.set(slot);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage));
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::setSamplerStates(TarnSorrelFamilySampler* const* samplers, const float* lodMinClamps,
                                             const float* lodMaxClamps, KLNRange range, const char* selector)
{
    if (!checkSlots(range.location, range.length, kSamplerSlots, "sampler", selector) || range.length == 0) return;
    const bool clamped = lodMinClamps || lodMaxClamps;
    if (!samplers || (clamped && (!lodMinClamps || !lodMaxClamps))) {
        const std::string method = std::string(Traits::kPrefix) + selector;
        KLNReportFailure(method.c_str(), __LINE__, "no sampler or clamp array given for %llu slots",
                         static_cast<unsigned long long>(range.length));
        return;
    }
    const auto first = static_cast<uint32_t>(range.location);
    const auto count = static_cast<uint32_t>(range.length);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = first + i;
        if (clamped) {
            _derivedSamplers[slot] = samplers[i] ? _services->device->findOrCreateSamplerWithOverride(
                                                       samplers[i], _services->apiDevice, lodMinClamps[i],
                                                       lodMaxClamps[i], false)
                                                 : nullptr;
            writeSampler(_derivedSamplers[slot].get(), slot);
        } else {
            if (_derivedSamplers[slot]) _derivedSamplers[slot] = nullptr;
            writeSampler(samplers[i], slot);
        }
    }
    stageBits().samplerDirty.setRange(first, count);
    markDraw(RenderDirtyBits::argumentsChanged(Traits::kStage));
}
// ---- descriptor pools ----
template <bool Vertex, class T>
bool StageBindInfo<Vertex, T>::publishDescriptorPool(MempoolCore& pool, std::initializer_list<uint32_t> slots,
                                                     bool* fixedBacking)
{
    // One slot per element part of the pool; anything else names slots the pool cannot fill.
    if (slots.size() != pool.config().partCount || slots.size() > MempoolCore::kMaxParts) return false;
    MempoolCore::ChunkInfo parts[MempoolCore::kMaxParts] = {};
    size_t i = 0;
    for (uint32_t slot : slots) {
        if (slot < kDriverFirstSlot || slot >= kBufferSlots) return false;
        parts[i++] = {&driverArguments->bufferGPUAddress[slot - kDriverFirstSlot], &boundBufferResources[slot]};
    }
    bool fixed = false;
    const bool changed = pool.addToResourceList(parts, _services->apiResourceList, &fixed);
    if (fixedBacking) *fixedBacking = fixed;
    if (!changed) return false;
    for (uint32_t slot : slots) {
        stageBits().bufferDirty.set(slot);
        stageBits().bufferBind.set(slot);
    }
    return true;
}
// ---- end of descriptor pools ----


// ---- residency ------------------------------------------------------------------------------------------

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeBufferResource(unsigned slot, unsigned usage, bool bindEmpty)
{
    if (slot >= kBufferSlots) return;
    const GantryAllocationRecord* record = boundBufferResources[slot];
    if (!record && kReservedDriverSlots.test(slot)) return;
    if (kDriverHeapSlots.test(slot)) {
        addSlotResource(_bufferListed[slot], bufferSeenBit(slot), record, kStageUsageDriverHeap);
        return;
    }
    ResourceGroupUsage* tracker = _services->resourceGroupUsage;
    if (!record) {
        if (!bindEmpty) return;
        if (tracker) tracker->bindResource(nullptr, Traits::kBufferBindingType, slot, usage);
        addSlotResource(_bufferListed[slot], bufferSeenBit(slot), _services->emptySlotRecord, usage);
        return;
    }
    // The tracker chooses: the slot's group masks when groups are in use, else the written resources.
    if (tracker) tracker->bindResource(record, Traits::kBufferBindingType, slot, usage);
    addSlotResource(_bufferListed[slot], bufferSeenBit(slot), record, usage);
    if (slot < kSecondResourceSlots && secondBufferResources[slot]) {
        if (tracker && secondBufferResources[slot]->owner)
            tracker->setAndBindResource(secondBufferResources[slot]->owner, usage);
        addResource(secondBufferResources[slot], usage);
    }
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::bindBufferResource(unsigned slot, unsigned usage, bool bindEmpty)
{
    if (slot < kBufferSlots && boundBufferResources[slot] && bufferSlotKept(slot, boundBufferResources[slot], usage)) return;
    takeBufferResource(slot, usage, bindEmpty);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeBufferSlot(unsigned slot, unsigned usage)
{
    takeBufferResource(slot, usage, true);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeBufferSlots(const SlotMask128& slots, const SlotMask128& written, unsigned read,
                                               unsigned write)
{
    // Only slots that hold a buffer: the empty-slot rule has nothing to skip.
    slots.forEach([&](uint32_t slot) {
        if (slot >= kBufferSlots || !boundBufferResources[slot]) return;
        const bool w = written.test(slot);
        const uint32_t usage = w ? read | write : read;
        // A slot kept costs no call, and is noted for the next draw's inline check; one that is not takes
        // the out-of-line step.
        int entry = bufferSlotKeptAt(slot, boundBufferResources[slot], usage);
        if (entry < 0) {
            takeBufferSlot(slot, usage);
            // What the step entered or found is noted when the same check finds it kept now.
            entry = bufferSlotKeptAt(slot, boundBufferResources[slot], usage);
            if (entry < 0) return;
        }
        noteKept(_keptBuffers[slot], entry, w);
    });
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeVertexBufferSlots(const SlotMask128& slots, const SlotMask128& written)
{
    takeBufferSlots(slots, written, kStageUsageTilingRead, kStageUsageTilingWrite);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::bindFragmentBufferResource(unsigned slot, bool written, bool bindEmpty) requires(!Vertex)
{
    if (slot >= kBufferSlots) return;
    const GantryAllocationRecord* record = boundBufferResources[slot];
    if (!record && _services->skipEmptyFragmentBufferSlots) return;
    const uint32_t usage = written ? kStageUsageFragmentRead | kStageUsageFragmentWrite : kStageUsageFragmentRead;
    // Asked here too, so that a kept slot costs no call.
    if (record && bufferSlotKept(slot, record, usage)) return;
    takeBufferResource(slot, usage, bindEmpty);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeFragmentBufferSlots(const SlotMask128& slots, const SlotMask128& written)
{
    takeBufferSlots(slots, written, kStageUsageFragmentRead, kStageUsageFragmentWrite);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeFragmentTextureResources(unsigned slot, bool written)
{
    if (slot >= kTextureSlots) return;
    const GantryAllocationRecord* const* records = boundTextureResources[slot];
    if (!records[0]) return;
    const uint32_t usage = written ? kStageUsageFragmentRead | kStageUsageFragmentWrite : kStageUsageFragmentRead;
    if (ResourceGroupUsage* tracker = _services->resourceGroupUsage)
        tracker->bindResource(records[0], Traits::kTextureBindingType, slot, usage);
    addSlotResource(_textureListed[slot], textureSeenBit(slot), records[0], usage);
    addResource(records[1], kStageUsageFragmentRead);
    addResource(records[2], kStageUsageFragmentRead);
    // The pass's depth read/write workaround needs to know when the depth attachment is also sampled.
    // Resources are told apart by their identity: textures placed in one heap allocation share its
    // kernel identifier.
    const GantryAllocationRecord* depth = _services->depthAttachment;
    const uint64_t depthIdentity = depth ? depth->identity & kGantryIdentityMask : 0;
    if (depthIdentity == 0) return;
    for (int i = 0; i < 3; ++i)
        if (records[i] && (records[i]->identity & kGantryIdentityMask) == depthIdentity)
            _services->fragmentSamplesDepthAttachment = true;
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeFragmentTextureSlot(unsigned slot, bool written)
{
    takeFragmentTextureResources(slot, written);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::bindFragmentTextureResources(unsigned slot, bool written) requires(!Vertex)
{
    if (slot < kTextureSlots && textureSlotKept(slot, written ? kStageUsageFragmentRead | kStageUsageFragmentWrite : kStageUsageFragmentRead))
        return;
    takeFragmentTextureResources(slot, written);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::takeFragmentTextureSlots(const SlotMask128& slots, const SlotMask128& written,
                                                        const SlotMask128& bound)
{
    slots.forEach([&](uint32_t slot) {
        if (slot >= kTextureSlots || !bound.test(slot)) return;
        const bool w = written.test(slot);
        const uint32_t usage = w ? kStageUsageFragmentRead | kStageUsageFragmentWrite : kStageUsageFragmentRead;
        int entry = textureSlotKeptAt(slot, usage);
        if (entry < 0) {
            takeFragmentTextureSlot(slot, w);
            // As in the buffer loop: noted when the same check finds it kept now.
            entry = textureSlotKeptAt(slot, usage);
            if (entry < 0) return;
        }
        noteKept(_keptTextures[slot], entry, w);
    });
}

// ---- object and mesh stages ----
template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::bindGeometryBufferResource(unsigned slot, bool written, bool bindEmpty)
    requires GeometryStageTraits<T>
{
    bindBufferResource(slot, written ? kStageUsageTilingRead | kStageUsageTilingWrite : kStageUsageTilingRead, bindEmpty);
}

template <bool Vertex, class T>
void StageBindInfo<Vertex, T>::bindGeometryTextureResources(unsigned slot, bool written) requires GeometryStageTraits<T>
{
    if (slot >= kTextureSlots) return;
    const GantryAllocationRecord* const* records = boundTextureResources[slot];
    if (!records[0]) return;
    const uint32_t usage = written ? kStageUsageTilingRead | kStageUsageTilingWrite : kStageUsageTilingRead;
    if (ResourceGroupUsage* tracker = _services->resourceGroupUsage)
        tracker->bindResource(records[0], Traits::kTextureBindingType, slot, usage);
    addSlotResource(_textureListed[slot], textureSeenBit(slot), records[0], usage);
    addResource(records[1], kStageUsageTilingRead);
    addResource(records[2], kStageUsageTilingRead);
}
// ---- end of object and mesh stages ----

template class StageBindInfo<true>;
template class StageBindInfo<false>;
template class StageBindInfo<false, GeometryStageBindingTraits<false>>;
template class StageBindInfo<false, GeometryStageBindingTraits<true>>;
template class StageBindInfo<false, TileStageBindingTraits>;

}  // namespace Tarn
