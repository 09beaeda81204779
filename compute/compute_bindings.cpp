// Resource binding of the classic compute encoder: buffers, bytes, offsets and textures by slot, and
// the residency of a slot's resource in the current kick.
#include <algorithm>
#include <bit>
#include <cstring>

#include "compute/compute_context.h"
#include "compute/compute_pipeline.h"
#include "compute/tarn_compute_pipeline.h"
#include "programs/variants/compute_program_variant.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/resource.h"
#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/function_table.h"
#include "raytracing/intersection_table_set.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "device/tarn_sampler.h"
#include "indirect/tarna_argument_table.h"

namespace Tarn {

namespace {

// Slots below this bound live in userTable, which also keeps a length, a two-word descriptor and a
// stride for each slot. Slots from here up to kBufferSlots go to driverArgs, which takes only a
// GPU and a CPU address. Each setter has to choose the right side, because the per-slot arrays in
// userTable are indexed by the slot itself.
constexpr uint32_t kUserSlots = ComputeUserArgumentTable::kBufferSlots;

// Driver slots that hold driver-owned buffers (programs, heaps, tables).
bool isDriverOwnedSlot(uint32_t slot)
{
    switch (slot) {
    case 37: case 42: case 43: case 46: case 47: case 49: case 50: case 51: case 56: case 58: case 59:
    case 62: case 63: case 64: case 65: case 66: return true;
    default: return false;
    }
}

// The cast picks out the one table type that has a resource index. Any other type yields handle 0.
uint64_t tableHandle(const GantryKilnVisibleFunctionTable& table)
{
    if (const auto* t = dynamic_cast<const TarnSorrelFamilyVisibleFunctionTable*>(&table)) return t->resourceIndex();
    return 0;
}

// Bit 70, for example, is bit 6 of word 1. An index of 128 or more reads as clear instead of
// running past the two words.
bool maskHas(const uint64_t (&mask)[2], uint32_t bit)
{
    return bit < 128 && ((mask[bit / 64] >> (bit % 64)) & 1);
}

// Visits the set bits below `count` of a two-word mask, lowest first.
template <class Visit>
void forEachSlot(const uint64_t (&mask)[2], uint32_t count, Visit&& visit)
{
    for (uint32_t w = 0; w < 2; ++w) {
        uint64_t bits = mask[w];
        // Drops the bits at or above count. With count 70, word 0 stays whole and word 1 is masked
        // with (1 << 6) - 1 = 0x3f; with count 64, word 1 becomes 0. A word that lies wholly below
        // count skips the masking, which also avoids an undefined shift by 64.
        if (count < 64 * (w + 1)) bits &= count > 64 * w ? (uint64_t{1} << (count - 64 * w)) - 1 : 0;
        while (bits) {
            visit(64 * w + static_cast<uint32_t>(std::countr_zero(bits)));
            // Clears the lowest set bit, so the loop runs once per bound slot and not once per
            // possible slot. The visitor works from the copy in bits, so changing the mask during
            // the walk does not affect the word being visited.
            bits &= bits - 1;
        }
    }
}

}  // namespace

// Points a slot at a buffer, or at the null buffer when none is given. Nothing becomes resident in
// the kick here: the call records the resource and raises the mask and dirty bits, and
// enterBoundResidency later turns those into resource list entries. Slots outside the table are
// ignored.
template <class S>
void ComputeContext<S>::setBuffer_impl(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint32_t stride)
{
    if (slot >= kBufferSlots) return;
    // A table object left from an earlier binding would otherwise still be made resident by
    // bindBufferResourceToCommand, next to the new buffer.
    if (slot < kTableObjectSlots) boundTableObjects[slot] = nullptr;
    if (buffer) {
        const GantryAllocationRecord& r = buffer->_res;
        const uint64_t cpu = reinterpret_cast<uint64_t>(r.cpuAddress);
        // The base is stored without the offset so that setBufferOffset_atIndex can start again
        // from it. With base 0x10000, binding at offset 0x100 gives 0x10100, and a later offset of
        // 0x40 gives 0x10040, not 0x10140.
        bufferGpuAddresses[slot] = r.gpuAddress;
        bufferCpuAddresses[slot] = cpu;
        slotResource[slot] = &r;
        if (slot < kUserSlots) {
            userTable.bufferAddress[slot] = r.gpuAddress + offset;
            userTable.bufferCpuAddress[slot] = cpu + offset;
            // This is the length of the whole allocation; the offset is not subtracted. The
            // descriptor base below leaves the offset out as well, so only bufferAddress and
            // bufferCpuAddress carry it.
            userTable.bufferLength[slot] = static_cast<uint32_t>(r.length());
            userTable.bufferDescriptor[slot][0] = static_cast<uint32_t>(r.length());
            // The descriptor holds the base in units of 256 bytes: address 0x123456700 is stored
            // as 0x1234567. The low eight bits are lost, and the cast keeps address bits 8 to 39.
            userTable.bufferDescriptor[slot][1] = static_cast<uint32_t>(r.gpuAddress >> 8);
        } else {
            driverArgs->setSlot(slot, r.gpuAddress + offset, cpu + offset);
        }
        if (resourceGroupUsage) resourceGroupUsage->setResource(buffer, 0, slot);
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
        boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
        // Bit 1 of dirtyFlags stands for buffers and bit 2 for textures. enterBoundResidency walks
        // a kind of slot only when its bit is set.
        dirtyFlags |= 1;
    } else {
        // An empty slot still gets a real address, that of the null buffer, and not zero. The null
        // slotResource is what makes the residency code pass over the slot, even if its bit in
        // boundBufferMask is still set from an earlier binding.
        bufferGpuAddresses[slot] = nullBufferAddress;
        bufferCpuAddresses[slot] = 0;
        slotResource[slot] = nullptr;
        if (slot < kUserSlots) {
            userTable.bufferAddress[slot] = nullBufferAddress;
            userTable.bufferCpuAddress[slot] = 0;
            userTable.bufferLength[slot] = 0;
            userTable.bufferDescriptor[slot][0] = 0;
            userTable.bufferDescriptor[slot][1] = static_cast<uint32_t>(nullBufferAddress >> 8);
        } else {
            driverArgs->setSlot(slot, nullBufferAddress, 0);
        }
    }
    // Written for null buffers too, so a stride from an earlier binding does not outlive it.
    if (slot < kUserSlots) userTable.attributeStride[slot] = stride;
}

// Copies the caller's bytes into encoder-owned data buffer memory and binds that copy, so the
// caller may reuse its memory as soon as this returns.
template <class S>
void ComputeContext<S>::setBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t slot)
{
    // A null pointer is accepted only with length 0. That case still takes an allocation and binds
    // its address, but copies nothing.
    if (slot >= kBufferSlots || (!bytes && length)) return;
    if (slot < kTableObjectSlots) boundTableObjects[slot] = nullptr;
    uint64_t gpu = 0;
    uint8_t* at = allocateDataBuffer(&gpu, length, false);
    if (length) std::memcpy(at, bytes, length);
    if (slot < kUserSlots) {
        userTable.attributeStride[slot] = 0;
        userTable.bufferAddress[slot] = gpu;
        userTable.bufferLength[slot] = static_cast<uint32_t>(length);
        userTable.bufferDescriptor[slot][0] = static_cast<uint32_t>(length);
        userTable.bufferDescriptor[slot][1] = static_cast<uint32_t>(gpu >> 8);
    } else {
        driverArgs->setSlot(slot, gpu, driverArgs->slotCPUAddress(slot));
    }
    // The slot's resource is the pool buffer behind the data allocation, not the few bytes just
    // copied. Residency works on whole allocations, so slots set this way can share one record.
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    slotResource[slot] = b.resource ? &b.resource->_res : nullptr;
    boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
    dirtyFlags |= 1;
}

// Moves the binding within the buffer already at the slot, starting from the stored base
// addresses. The resource does not change, so slotResource and boundBufferMask are left alone and
// only the dirty bit is raised.
template <class S>
void ComputeContext<S>::setBufferOffset_atIndex(uint64_t offset, uint32_t slot)
{
    if (slot >= kBufferSlots) return;
    if (slot < kUserSlots) {
        userTable.bufferAddress[slot] = bufferGpuAddresses[slot] + offset;
        userTable.bufferCpuAddress[slot] = bufferCpuAddresses[slot] + offset;
        // This call has no stride argument, so a stride given when the buffer was bound is reset.
        // A caller that needs one has to bind through setBuffer_impl again.
        userTable.attributeStride[slot] = 0;
        // The descriptor keeps the full bound length: moving the offset does not shorten it.
        userTable.bufferDescriptor[slot][0] = userTable.bufferLength[slot];
    } else {
        driverArgs->setSlot(slot, bufferGpuAddresses[slot] + offset, bufferCpuAddresses[slot] + offset);
    }
    dirtyFlags |= 1;
}

// Copies a prepared table entry into the slot and records what residency needs: the texture, its
// two auxiliary resources and its compression state. If either the entry or the texture is
// missing, the slot is unbound.
template <class S>
void ComputeContext<S>::setTextureInternal(const ComputeUserArgumentTable::TextureEntry* entry, GantryKilnResource* texture,
                                           uint32_t slot)
{
    if (slot >= ComputeUserArgumentTable::kTextureSlots) return;
    ComputeUserArgumentTable::TextureEntry& e = userTable.textureEntry[slot];
    const uint64_t bit = uint64_t{1} << (slot % 64);
    if (entry && texture) {
        e = *entry;
        userTable.boundTextures[slot / 64] |= bit;
        textureResource[slot] = &texture->_res;
        // A texture with compression metadata is in the compressed mask, and in the flush mask when its
        // writes must be flushed; its sparse page and queue resources are its two auxiliary resources.
        // Project choice: the texture's compressed-write flag stands for its flush byte.
        const auto* residency = dynamic_cast<const ContextTextureResidency*>(texture);
        const bool compressed = residency && residency->reportsCompression();
        // Flush is derived from compressed, so the flush mask is always a subset of the compressed
        // mask.
        const bool flush = compressed && residency->compressedWriteFlag() != 0;
        // The old bit is cleared before the new one is set. Without that, replacing a compressed
        // texture with an uncompressed one would leave the slot marked, and a write to it would
        // still raise the flush.
        userTable.compressedTextures[slot / 64] = (userTable.compressedTextures[slot / 64] & ~bit) | (compressed ? bit : 0);
        userTable.flushTextures[slot / 64] = (userTable.flushTextures[slot / 64] & ~bit) | (flush ? bit : 0);
        GantryKilnResource* pages = residency ? residency->sparsePagesResource() : nullptr;
        GantryKilnResource* queue = residency ? residency->sparseQueueResource() : nullptr;
        textureAuxiliary[slot][0] = pages ? &pages->_res : nullptr;
        textureAuxiliary[slot][1] = queue ? &queue->_res : nullptr;
        if (resourceGroupUsage) resourceGroupUsage->setResource(texture, 3, slot);
        boundTextureMask[slot / 64] |= bit;
        dirtyFlags |= 2;
    } else {
        std::memset(e.state, 0, sizeof e.state);
        e.layoutWord = 0;
        e.layoutWord32 = 0;
        // The state words become zero, but the descriptor takes the device's null texture
        // descriptor, so the slot still holds a descriptor the device supplies for this case.
        std::memcpy(e.descriptor, device->_impl->_nullTextureDescriptor, sizeof e.descriptor);
        // boundTextures is cleared here while boundTextureMask keeps its bit. enterBoundResidency
        // intersects the two, so the unbound slot drops out of its walk.
        for (uint64_t* m : {userTable.boundTextures, userTable.compressedTextures, userTable.flushTextures}) m[slot / 64] &= ~bit;
        textureResource[slot] = nullptr;
        textureAuxiliary[slot][0] = textureAuxiliary[slot][1] = nullptr;
    }
}

// Binds a run of slots through setBuffer_impl. A missing strides array means stride 0 for each
// slot, while buffers and offsets are both required.
template <class S>
void ComputeContext<S>::setBuffers_impl(GantryKilnResource* const* buffers, const uint64_t* offsets, uint32_t first, uint32_t count,
                                        const uint32_t* strides)
{
    if (!buffers || !offsets || first >= kBufferSlots) return;
    // Clamps the run to the table. The subtraction cannot wrap, because first was checked just
    // above; with first two below kBufferSlots, a count of 5 becomes 2.
    count = std::min(count, kBufferSlots - first);
    if (apiResourceList)
        for (uint32_t i = 0; i < count; ++i)
            if (buffers[i]) KLNResourceListAddResource(apiResourceList, buffers[i]);
    for (uint32_t i = 0; i < count; ++i) setBuffer_impl(buffers[i], offsets[i], first + i, strides ? strides[i] : 0);
    // setBuffer_impl leaves the mask and the dirty bit alone for a null buffer, so this pass marks
    // those slots as well. A run that only unbinds still counts as a change.
    for (uint32_t i = 0; i < count; ++i) markBufferSlot(first + i);
}

template <class S>
void ComputeContext<S>::markBufferSlot(uint32_t slot)
{
    boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
    dirtyFlags |= 1;
}

// Writes a slot's words for bindings whose address word is not a plain GPU address. The address
// and the descriptor base are separate arguments because a function table puts its handle in the
// first and its memory in the second. The stride is not touched, and driver slots drop the length
// and descriptor base.
template <class S>
void ComputeContext<S>::setSlotWords(uint32_t slot, uint64_t address, uint64_t cpuAddress, uint32_t length, uint64_t descriptorBase)
{
    if (slot < kUserSlots) {
        userTable.bufferAddress[slot] = address;
        userTable.bufferCpuAddress[slot] = cpuAddress;
        userTable.bufferLength[slot] = length;
        userTable.bufferDescriptor[slot][0] = length;
        userTable.bufferDescriptor[slot][1] = static_cast<uint32_t>(descriptorBase >> 8);
    } else {
        driverArgs->setSlot(slot, address, cpuAddress);
    }
}

// Binds a table by handle: the address word carries the table's resource index, while the
// descriptor, length and slotResource describe the memory behind it. The two must stay in step,
// since the handle alone does not make the memory resident.
template <class S>
void ComputeContext<S>::setVisibleFunctionTable_atBufferIndex(GantryKilnVisibleFunctionTable* table, uint32_t slot)
{
    if (slot >= kBufferSlots) return;
    if (slot < kTableObjectSlots) boundTableObjects[slot] = nullptr;
    if (!table) {
        bufferGpuAddresses[slot] = nullBufferAddress;
        bufferCpuAddresses[slot] = 0;
        slotResource[slot] = nullptr;
        // Without a table the address word is 0, an empty handle, unlike the null buffer address
        // that setBuffer_impl stores for an empty buffer slot.
        setSlotWords(slot, 0, 0, 0, 0);
        return;
    }
    const GantryAllocationRecord& r = table->_res;
    const uint64_t cpu = reinterpret_cast<uint64_t>(r.cpuAddress);
    // Kernels reach the table through its 32-bit handle (its resource index).
    const uint64_t handle = tableHandle(*table);
    bufferGpuAddresses[slot] = r.gpuAddress;
    bufferCpuAddresses[slot] = cpu;
    setSlotWords(slot, handle, cpu, static_cast<uint32_t>(r.length()), r.gpuAddress);
    slotResource[slot] = &r;
    if (resourceGroupUsage) resourceGroupUsage->setResource(table, 0, slot);
    if (apiResourceList) KLNResourceListAddResource(apiResourceList, table);
    markBufferSlot(slot);
}

// Binds the table's handle and records its backing resource for residency. The slot has no base
// address of its own, so the stored bases are set to the null buffer and the length and descriptor
// stay zero.
template <class S>
void ComputeContext<S>::setIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t slot)
{
    if (slot >= kBufferSlots) return;
    if (slot < kTableObjectSlots) boundTableObjects[slot] = nullptr;
    bufferGpuAddresses[slot] = nullBufferAddress;
    bufferCpuAddresses[slot] = 0;
    if (!table) {
        slotResource[slot] = nullptr;
        setSlotWords(slot, 0, 0, 0, 0);
        markBufferSlot(slot);
        return;
    }
    // The handle is a signed 32-bit value.
    const uint64_t handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(table->gpuHandle())));
    setSlotWords(slot, handle, 0, 0, 0);
    GantryKilnResource* backing = table->backingResource();
    slotResource[slot] = backing ? &backing->_res : nullptr;
    if (backing && resourceGroupUsage) resourceGroupUsage->setResource(backing, 0, slot);
    if (backing && apiResourceList) KLNResourceListAddResource(apiResourceList, backing);
    // These resources hang off the table's pipeline sets and have no slot, so the slot walk in
    // enterBoundResidency would not find them. They go into the resource list at bind time, and
    // empty sets or sets without such a resource are passed over.
    if (Tarn::UserIntersectionFunctionTableGen2* impl = table->impl())
        for (const auto& set : impl->pipelineSets)
            if (set)
                if (const GantryKilnResource* esl = set->eslResource())
                    GantryResourceListAddResource(resourceList, &esl->_res, kComputeUsageDriverInternal);
    markBufferSlot(slot);
}

// Binds a structure by handle and makes the buffer that holds it the slot's resource. The
// residency code then treats the slot like an ordinary buffer slot.
template <class S>
void ComputeContext<S>::setAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint32_t slot)
{
    if (slot >= kBufferSlots) return;
    if (slot < kTableObjectSlots) boundTableObjects[slot] = nullptr;
    GantryKilnBuffer* buffer = structure ? structure->buffer() : nullptr;
    // A null structure and a structure without a buffer take the same path: the slot is emptied
    // and marked as changed, because setBuffer_impl does not mark it for null.
    if (!buffer) {
        setBuffer_impl(nullptr, 0, slot, 0);
        markBufferSlot(slot);
        return;
    }
    // The hardware structure is found through its BVH-state slot; the software form (ray-tracing
    // emulation) through its own resource index.
    auto* hardware = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(structure);
    const uint64_t handle = hardware ? hardware->hardwareBVHIdentifier() : structure->resourceIndex();
    const GantryAllocationRecord& r = buffer->_res;
    const uint64_t cpu = reinterpret_cast<uint64_t>(r.cpuAddress);
    bufferGpuAddresses[slot] = r.gpuAddress;
    bufferCpuAddresses[slot] = cpu;
    if (slot < kUserSlots) {
        userTable.bufferAddress[slot] = handle;
        userTable.bufferLength[slot] = static_cast<uint32_t>(r.length());
        userTable.bufferDescriptor[slot][0] = static_cast<uint32_t>(r.length());
        userTable.bufferDescriptor[slot][1] = static_cast<uint32_t>(r.gpuAddress >> 8);
    } else {
        driverArgs->setSlot(slot, handle, driverArgs->slotCPUAddress(slot));
    }
    slotResource[slot] = &r;
    if (resourceGroupUsage) resourceGroupUsage->setResource(buffer, 0, slot);
    if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
    markBufferSlot(slot);
}

// Fills a sampler entry with the handle and state word. Samplers take no part in the residency
// walk, so no mask or dirty bit is touched.
template <class S>
void ComputeContext<S>::setSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint32_t slot)
{
    if (slot >= ComputeUserArgumentTable::kSamplerSlots) return;
    ComputeUserArgumentTable::SamplerEntry& e = userTable.samplerEntry[slot];
    // Resetting first leaves an all-zero entry when the sampler is null, and keeps an earlier
    // sampler's border bytes from surviving under a new one that has none.
    e = {};
    if (!sampler) return;
    const SamplerGen3& impl = sampler->impl();
    e.handle = impl.resourceIndex();
    e.state = impl.word();
    // Samplers with a custom border colour carry 16 more descriptor bytes (state bits 61 and 62).
    constexpr uint64_t kBorderBits = uint64_t{3} << 61;
    // Both bits must be set. A state with only bit 61 or only bit 62 uses no extra bytes, and they
    // stay zero.
    if ((e.state & kBorderBits) == kBorderBits) std::memcpy(e.extra, impl.borderValue(), sizeof e.extra);
    // The API's resource list holds resources only: a sampler state has no memory of its own to list.
}

template <class S>
void ComputeContext<S>::setSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, uint32_t first, uint32_t count)
{
    if (!samplers) return;
    // The bound is checked for each element, so a range that runs past the table is cut short, and
    // samplers beyond the last slot are not read.
    for (uint32_t i = 0; i < count && first + i < ComputeUserArgumentTable::kSamplerSlots; ++i) setSamplerState_atIndex(samplers[i], first + i);
}

// Binds a variant of the sampler with the given LOD range, found or created by the device. A null
// sampler simply empties the slot, and the clamps are ignored.
template <class S>
void ComputeContext<S>::setSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMin, float lodMax,
                                                                          uint32_t slot)
{
    if (!sampler) {
        setSamplerState_atIndex(nullptr, slot);
        return;
    }
    Ref<TarnSorrelFamilySampler> clamped = device->_impl->findOrCreateSamplerWithOverride(sampler, device, lodMin, lodMax, false);
    // If the device returns no clamped sampler, the original is bound with its own LOD range, so
    // the slot is not left empty.
    setSamplerState_atIndex(clamped ? clamped.get() : sampler, slot);
    // The device's table keeps clamped samplers only weakly: the context keeps the one it bound.
    if (clamped) clampedSamplers.push_back(Ref<KLNObject>(static_cast<KLNObject*>(clamped.get())));
}

template <class S>
void ComputeContext<S>::setSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers, const float* lodMins,
                                                                               const float* lodMaxs, uint32_t first, uint32_t count)
{
    if (!samplers || !lodMins || !lodMaxs) return;
    for (uint32_t i = 0; i < count && first + i < ComputeUserArgumentTable::kSamplerSlots; ++i)
        setSamplerState_lodMinClamp_lodMaxClamp_atIndex(samplers[i], lodMins[i], lodMaxs[i], first + i);
}

// Pairs with listSlotResource. Both use the memo in residentSlots[slot], which lets a repeated
// binding of the same resource be recognised without adding it to the list again.
template <class S>
bool ComputeContext<S>::slotResident(uint32_t slot, uint32_t usage) const
{
    return GantryResourceListRemembers(resourceList, residentSlots[slot], slotResource[slot], usage);
}

template <class S>
void ComputeContext<S>::listSlotResource(uint32_t slot, uint32_t usage)
{
    GantryResourceListEnter(resourceList, residentSlots[slot], slotResource[slot], usage);
}

// Makes one slot's resource resident for the next dispatch and reports its use to the resource
// groups and, in a concurrent pass, to the coalescing tracker. Slots without a resource are
// skipped, so callers may pass any slot their masks name.
template <class S>
void ComputeContext<S>::bindBufferResourceToCommand(uint32_t slot, bool written)
{
    if (slot >= kBufferSlots || !slotResource[slot]) return;
    // The threadgroup-optimisation kernel binds only the driver's own records.
    if (isDriverOwnedSlot(slot) || insertingTGOptKernel) {
        if (!slotResident(slot, kComputeUsageDriverInternal)) listSlotResource(slot, kComputeUsageDriverInternal);
        return;
    }
    const uint32_t usage = written ? kComputeUsageReadWrite : kComputeUsageRead;
    // Done already when the list holds the resource with this usage through the slot and nothing else
    // would see it again: no table object brings resources, the resource groups ignore it (inactive, and
    // not a write they keep a range of) and a concurrent pass's tracker still holds it since its last
    // seam.
    if (slotResident(slot, usage) && !(slot < kTableObjectSlots && boundTableObjects[slot]) &&
        !(resourceGroupUsage && (resourceGroupUsage->isActive() || (usage & kUsagePassiveWriteMask)))) {
        // Outside a concurrent pass the list entry is enough. A concurrent pass must also have the
        // use in its tracker, which is checked next.
        if (dispatchType != KLNDispatchTypeConcurrent) return;
        if (coalescingTracker) {
            const auto it = coalescingTracker->pendingResources.find(slotResource[slot]->kernelId);
            // The tracker must hold all the bits of this use. If it has seen the resource only as
            // read and this dispatch also writes it, the test fails and the stronger use is
            // recorded below.
            if (it != coalescingTracker->pendingResources.end() && (it->second & usage) == usage) return;
        }
    }
    if (resourceGroupUsage) resourceGroupUsage->bindResource(slotResource[slot], 0, slot, usage);
    listSlotResource(slot, usage);
    if (dispatchType == KLNDispatchTypeConcurrent) {
        if (!coalescingTracker) coalescingTracker = std::make_unique<ComputeCoalescingResourceTracker>();
        coalescingTracker->addResource(slotResource[slot]->kernelId, written ? kComputeUsageReadWrite : kComputeUsageRead);
    }
    // A function table or similar object bound at the slot brings its own resources.
    if (slot < kTableObjectSlots && boundTableObjects[slot]) {
        GantryKilnResource* object = boundTableObjects[slot];
        // The object goes straight into the list instead of through the slot's memo, because the
        // memo already stands for the slot's own resource.
        GantryResourceListAddResource(resourceList, &object->_res, usage);
        if (resourceGroupUsage) resourceGroupUsage->setAndBindResource(object, usage);
        // The tracker exists by now: the concurrent branch above has just created it if it was
        // missing.
        if (dispatchType == KLNDispatchTypeConcurrent) coalescingTracker->addResource(object->_res.kernelId, usage);
    }
}

// The texture counterpart of bindBufferResourceToCommand. It has no per-slot memo and no early
// return, so the texture is added to the list on each call.
template <class S>
void ComputeContext<S>::bindTextureResourceToCommand(uint32_t slot, bool written)
{
    if (slot >= ComputeUserArgumentTable::kTextureSlots || !textureResource[slot]) return;
    const uint32_t usage = written ? kComputeUsageReadWrite : kComputeUsageRead;
    if (resourceGroupUsage) resourceGroupUsage->bindResource(textureResource[slot], 3, slot, usage);
    GantryResourceListAddResource(resourceList, textureResource[slot], usage);
    // The sparse page and queue resources are listed as read even when the texture itself is
    // written.
    for (const GantryAllocationRecord* aux : textureAuxiliary[slot])
        if (aux) GantryResourceListAddResource(resourceList, aux, kComputeUsageRead);
}

// Enters the resources that the launched variant uses into the current kick. It combines what the
// setters recorded (masks, slotResource, textureResource) with what the kernel declares
// (kernelBufferUse, kernelBufferWrite and the variant's texture masks). It reads dirtyFlags but
// does not clear them, so that is left to the caller.
template <class S>
void ComputeContext<S>::enterBoundResidency(const ComputeProgramVariant& variant)
{
    const ComputeVariantFigures& f = variant.figures;
    // The variant's texture masks: a slot it neither reads nor writes is not made resident, and only the
    // slots it writes decide the flush and the compressed-write byte.
    const uint64_t textureUse[2] = {f.usedTextures[0] | f.writtenTextures[0], f.usedTextures[1] | f.writtenTextures[1]};
    const uint64_t* const textureWrite = f.writtenTextures;
    // Written textures in the table's flush and compressed masks raise the barrier flush and byte 0x24a.
    auto testWrittenTextures = [&](const uint64_t (&flushMask)[2], const uint64_t (&compressedMask)[2]) {
        bool flush = false, compressed = false;
        for (int i = 0; i < 2; ++i) {
            flush |= (textureWrite[i] & flushMask[i]) != 0;
            compressed |= (textureWrite[i] & compressedMask[i]) != 0;
        }
        // Both flags are only ever raised here. A dispatch without written compressed textures
        // does not lower what an earlier one set.
        if (flush) barrierFlushFlag = 1;
        if (compressed) setCommand(TarnComputeCommandRec::launchByte24a, 1);
    };
    const UserComputePipelineState* user = pipeline ? pipeline->user.get() : nullptr;
    if constexpr (S::kClassic) {
        if (dirtyFlags & 1) {
            // Pipelines for indirect command buffers keep their own runtime-state and SCS buffers resident.
            const bool icb = user && user->supports_indirect_command_buffers;
            // A slot must be both bound and used by the kernel. A buffer left in a slot the kernel
            // ignores costs no residency.
            const uint64_t slots[2] = {boundBufferMask[0] & kernelBufferUse[0], boundBufferMask[1] & kernelBufferUse[1]};
            forEachSlot(slots, kBufferSlots, [&](uint32_t slot) {
                // Each of these slots is skipped only if the pipeline really has the matching
                // buffer. Otherwise the slot is bound like any other, so its resource does not go
                // missing from the list.
                if (icb && ((slot == 56 && user->loader_runtime_state.got) ||
                            (slot == 58 && user->loader_runtime_state.global_constructors) ||
                            (slot == 62 && user->scs_per_shader_config_table)))
                    return;
                bindBufferResourceToCommand(slot, maskHas(kernelBufferWrite, slot));
            });
        }
        if (dirtyFlags & 2) {
            // Three conditions have to hold: the slot was bound at some time, the variant reads or
            // writes it, and it still holds a texture. The last mask removes slots emptied since,
            // whose bit in boundTextureMask stays set.
            const uint64_t slots[2] = {boundTextureMask[0] & textureUse[0] & userTable.boundTextures[0],
                                       boundTextureMask[1] & textureUse[1] & userTable.boundTextures[1]};
            forEachSlot(slots, ComputeUserArgumentTable::kTextureSlots,
                        [&](uint32_t slot) { bindTextureResourceToCommand(slot, maskHas(f.writtenTextures, slot)); });
            testWrittenTextures(userTable.flushTextures, userTable.compressedTextures);
        }
    } else {
        // The newer face binds user arguments through argument tables: only the driver slots are walked.
        if (dirtyFlags & 1)
            forEachSlot(boundBufferMask, kBufferSlots, [&](uint32_t slot) {
                if (slot < ComputeDriverArgumentTable::kFirstDriverSlot || !slotResource[slot]) return;
                if (isDriverOwnedSlot(slot)) {
                    if (!slotResident(slot, kComputeUsageDriverInternal)) listSlotResource(slot, kComputeUsageDriverInternal);
                    return;
                }
                const uint32_t usage = maskHas(kernelBufferWrite, slot) ? kComputeUsageReadWrite : kComputeUsageRead;
                // The same early exit as in bindBufferResourceToCommand, without the tests for
                // table objects and concurrent passes. An active resource group, or a write it has
                // to follow, still forces the full path.
                if (slotResident(slot, usage) &&
                    !(resourceGroupUsage && (resourceGroupUsage->isActive() || (usage & kUsagePassiveWriteMask))))
                    return;
                if (resourceGroupUsage) resourceGroupUsage->bindResource(slotResource[slot], 0, slot, usage);
                listSlotResource(slot, usage);
            });
        // The argument table's set mask stands for the flush mask, its flag mask for the compressed one.
        if ((dirtyFlags & 2) && argumentTable) testWrittenTextures(argumentTable->textureSet, argumentTable->textureFlag);
    }
}

// Puts the encoder's state back into a new kick. The stage-in region comes first, because the
// tracker entry below reads the slotResource of its slot. The pipeline's own resources, the spill
// memory and finally the bound slots follow.
template <class S>
void ComputeContext<S>::rebindForRestart()
{
    // The stage-in region is reserved and copied again for the new kick.
    bindStageInRegion();
    // The new kick lists only the bound pipeline's resources and slots: when the last launched variant
    // is not the bound one, its next launch must enter its own again, as the first launch does.
    if (!pipeline || pipeline->getComputeVariant() != lastEnqueuedVariant) lastEnqueuedVariant = nullptr;
    if (!pipeline) return;
    // ---- coalescing: the stage-in region's buffer ----
    // A concurrent pass records it for the seams, read and written as the pipeline uses slot 40.
    if (dispatchType == KLNDispatchTypeConcurrent && slotResource[kComputeSlotStageInRegion]) {
        if (!coalescingTracker) coalescingTracker = std::make_unique<ComputeCoalescingResourceTracker>();
        coalescingTracker->addResource(slotResource[kComputeSlotStageInRegion]->kernelId,
                                       maskHas(kernelBufferWrite, kComputeSlotStageInRegion) ? kComputeUsageReadWrite
                                                                                              : kComputeUsageRead);
    }
    // ---- end of the stage-in region's buffer ----
    pipeline->bindResources(resourceList, listedResourcesOf(pipeline));
    const bool grew = spillInfo->checkSpillParamsForCompute(0, pipeline->temporaryRegisters, pipeline->interfaceRegisters,
                                                            threadgroupMemoryBytes, 0, 0);
    // The spill buffer is allocated here only when the requirement grew and a kernel command
    // already exists, since the descriptor being filled lies inside that command's record.
    if (grew && kernelCommand)
        spillInfo->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(kernelCommand->record() + kDockyardComputeUMADescriptorOffset),
                                          false);
    if constexpr (S::kClassic) {
        // This walk goes by the kernel's use mask and ignores dirtyFlags. The new kick needs its
        // entries even if no binding changed since the last dispatch. Empty slots fall out inside
        // bindBufferResourceToCommand.
        for (uint32_t slot = 0; slot < kBufferSlots; ++slot) {
            // The stage-in slot is left out because the steps at the top of this method have
            // already dealt with it.
            if (!maskHas(kernelBufferUse, slot) || slot == kComputeSlotStageInRegion) continue;
            bindBufferResourceToCommand(slot, maskHas(kernelBufferWrite, slot));
        }
        for (uint32_t slot = 0; slot < ComputeUserArgumentTable::kTextureSlots; ++slot)
            if (maskHas(userTable.boundTextures, slot)) bindTextureResourceToCommand(slot, false);
    }
}

// The member templates are defined in this source file, so other translation units can link only
// against the instances made here. A new binding method that is called from elsewhere needs its
// own line in this list, with a signature that matches its declaration exactly.
#define TARN_COMPUTE_BINDING_INSTANCE(S)                                                                      \
    template void ComputeContext<S>::setBuffer_impl(GantryKilnResource*, uint64_t, uint32_t, uint32_t);      \
    template void ComputeContext<S>::setBytes_length_atIndex(const void*, uint64_t, uint32_t);               \
    template void ComputeContext<S>::setBufferOffset_atIndex(uint64_t, uint32_t);                            \
    template void ComputeContext<S>::setTextureInternal(const ComputeUserArgumentTable::TextureEntry*,       \
                                                        GantryKilnResource*, uint32_t);                      \
    template void ComputeContext<S>::bindBufferResourceToCommand(uint32_t, bool);                            \
    template bool ComputeContext<S>::slotResident(uint32_t, uint32_t) const;                                 \
    template void ComputeContext<S>::listSlotResource(uint32_t, uint32_t);                                   \
    template void ComputeContext<S>::bindTextureResourceToCommand(uint32_t, bool);                           \
    template void ComputeContext<S>::setBuffers_impl(GantryKilnResource* const*, const uint64_t*, uint32_t, uint32_t,  \
                                                     const uint32_t*);                                         \
    template void ComputeContext<S>::markBufferSlot(uint32_t);                                                \
    template void ComputeContext<S>::setSlotWords(uint32_t, uint64_t, uint64_t, uint32_t, uint64_t);          \
    template void ComputeContext<S>::setVisibleFunctionTable_atBufferIndex(GantryKilnVisibleFunctionTable*, uint32_t); \
    template void ComputeContext<S>::setIntersectionFunctionTable_atBufferIndex(                              \
        TarnSorrelFamilyUserIntersectionFunctionTable*, uint32_t);                                            \
    template void ComputeContext<S>::setAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure*, uint32_t); \
    template void ComputeContext<S>::setSamplerState_atIndex(TarnSorrelFamilySampler*, uint32_t);             \
    template void ComputeContext<S>::setSamplerStates_withRange(TarnSorrelFamilySampler* const*, uint32_t, uint32_t); \
    template void ComputeContext<S>::setSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler*, float, \
                                                                                      float, uint32_t);       \
    template void ComputeContext<S>::setSamplerStates_lodMinClamps_lodMaxClamps_withRange(                    \
        TarnSorrelFamilySampler* const*, const float*, const float*, uint32_t, uint32_t);                     \
    template void ComputeContext<S>::rebindForRestart();                                                      \
    template void ComputeContext<S>::enterBoundResidency(const ComputeProgramVariant&);
// One instance for each service class. S::kClassic then selects at compile time which branch of
// enterBoundResidency each one contains, and whether rebindForRestart walks the slots.
TARN_COMPUTE_BINDING_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_BINDING_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_BINDING_INSTANCE

}  // namespace Tarn
