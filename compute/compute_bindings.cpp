// Resource binding of the classic compute encoder: buffers, bytes, offsets and textures by slot, and
// the residency of a slot's resource in the current kick.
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

namespace Tarn {

namespace {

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

bool maskHas(const uint64_t (&mask)[2], uint32_t bit)
{
    return bit < 128 && ((mask[bit / 64] >> (bit % 64)) & 1);
}

}  // namespace

template <class S>
void ComputeContext<S>::setBuffer_impl(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint32_t stride)
{
    if (slot >= kBufferSlots) return;
    if (buffer) {
        const GantryAllocationRecord& r = buffer->_res;
        const uint64_t cpu = reinterpret_cast<uint64_t>(r.cpuAddress);
        bufferGpuAddresses[slot] = r.gpuAddress;
        bufferCpuAddresses[slot] = cpu;
        slotResource[slot] = &r;
        if (slot < kUserSlots) {
            userTable.bufferAddress[slot] = r.gpuAddress + offset;
            userTable.bufferCpuAddress[slot] = cpu + offset;
            userTable.bufferLength[slot] = static_cast<uint32_t>(r.length());
            userTable.bufferDescriptor[slot][0] = static_cast<uint32_t>(r.length());
            userTable.bufferDescriptor[slot][1] = static_cast<uint32_t>(r.gpuAddress >> 8);
        } else {
            driverArgs->setSlot(slot, r.gpuAddress + offset, cpu + offset);
        }
        if (resourceGroupUsage) resourceGroupUsage->setResource(buffer, 0, slot);
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
        boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
        dirtyFlags |= 1;
    } else {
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
    if (slot < kUserSlots) userTable.attributeStride[slot] = stride;
}

template <class S>
void ComputeContext<S>::setBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t slot)
{
    if (slot >= kBufferSlots || (!bytes && length)) return;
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
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    slotResource[slot] = b.resource ? &b.resource->_res : nullptr;
    boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
    dirtyFlags |= 1;
}

template <class S>
void ComputeContext<S>::setBufferOffset_atIndex(uint64_t offset, uint32_t slot)
{
    if (slot >= kBufferSlots) return;
    if (slot < kUserSlots) {
        userTable.bufferAddress[slot] = bufferGpuAddresses[slot] + offset;
        userTable.bufferCpuAddress[slot] = bufferCpuAddresses[slot] + offset;
        userTable.attributeStride[slot] = 0;
        userTable.bufferDescriptor[slot][0] = userTable.bufferLength[slot];
    } else {
        driverArgs->setSlot(slot, bufferGpuAddresses[slot] + offset, bufferCpuAddresses[slot] + offset);
    }
    dirtyFlags |= 1;
}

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
        if (resourceGroupUsage) resourceGroupUsage->setResource(texture, 3, slot);
        boundTextureMask[slot / 64] |= bit;
        dirtyFlags |= 2;
    } else {
        std::memset(e.state, 0, sizeof e.state);
        e.layoutWord = 0;
        e.layoutWord32 = 0;
        std::memcpy(e.descriptor, device->_impl->_nullTextureDescriptor, sizeof e.descriptor);
        for (uint64_t* m : {userTable.boundTextures, userTable.compressedTextures, userTable.flushTextures}) m[slot / 64] &= ~bit;
        textureResource[slot] = nullptr;
    }
}

template <class S>
void ComputeContext<S>::bindBufferResourceToCommand(uint32_t slot, bool written)
{
    if (slot >= kBufferSlots || !slotResource[slot]) return;
    if (isDriverOwnedSlot(slot)) {
        GantryResourceListAddResource(resourceList, slotResource[slot], kComputeUsageDriverInternal);
        return;
    }
    const uint32_t usage = written ? kComputeUsageReadWrite : kComputeUsageRead;
    if (resourceGroupUsage) resourceGroupUsage->bindResource(slotResource[slot], 0, slot, usage);
    GantryResourceListAddResource(resourceList, slotResource[slot], usage);
    if (dispatchType == KLNDispatchTypeConcurrent) {
        if (!coalescingTracker) coalescingTracker = std::make_unique<ComputeCoalescingResourceTracker>();
        coalescingTracker->addResource(slotResource[slot]->kernelId, written ? kComputeUsageReadWrite : kComputeUsageRead);
    }
}

template <class S>
void ComputeContext<S>::bindTextureResourceToCommand(uint32_t slot, bool written)
{
    if (slot >= ComputeUserArgumentTable::kTextureSlots || !textureResource[slot]) return;
    const uint32_t usage = written ? kComputeUsageReadWrite : kComputeUsageRead;
    if (resourceGroupUsage) resourceGroupUsage->bindResource(textureResource[slot], 3, slot, usage);
    GantryResourceListAddResource(resourceList, textureResource[slot], usage);
}

template <class S>
void ComputeContext<S>::refreshResidency(const ComputeProgramVariant& variant)
{
    const ComputeVariantFigures& f = variant.figures;
    // Project choice: a variant that gives no texture masks counts every bound texture as used and
    // written (as it does for buffers), so nothing it touches is left out of the kick.
    const bool textureMasks = f.usedTextures[0] || f.usedTextures[1] || f.writtenTextures[0] || f.writtenTextures[1];
    uint64_t textureUse[2], textureWrite[2];
    for (int i = 0; i < 2; ++i) {
        textureUse[i] = textureMasks ? f.usedTextures[i] | f.writtenTextures[i] : ~uint64_t{0};
        textureWrite[i] = textureMasks ? f.writtenTextures[i] : ~uint64_t{0};
    }
    const UserComputePipelineState* user = pipeline ? pipeline->user.get() : nullptr;
    if constexpr (S::kClassic) {
        if (dirtyFlags & 1) {
            // Pipelines for indirect command buffers keep their own runtime-state and SCS buffers resident.
            const bool icb = user && user->supports_indirect_command_buffers;
            for (uint32_t slot = 0; slot < kBufferSlots; ++slot) {
                if (!maskHas(boundBufferMask, slot)) continue;
                // Project choice: driver slots a launch binds are always made resident; the variant's use
                // mask speaks for the user slots.
                if (slot < kUserSlots && !maskHas(kernelBufferUse, slot)) continue;
                if (icb && ((slot == 56 && user->loader_runtime_state.got) ||
                            (slot == 58 && user->loader_runtime_state.global_constructors) ||
                            (slot == 62 && user->scs_per_shader_config_table)))
                    continue;
                bindBufferResourceToCommand(slot, maskHas(kernelBufferWrite, slot));
            }
        }
        if (dirtyFlags & 2) {
            for (uint32_t slot = 0; slot < ComputeUserArgumentTable::kTextureSlots; ++slot)
                if (maskHas(boundTextureMask, slot) && maskHas(textureUse, slot) && maskHas(userTable.boundTextures, slot))
                    bindTextureResourceToCommand(slot, maskHas(textureWrite, slot));
            bool flush = false, compressed = false;
            for (int i = 0; i < 2; ++i) {
                flush |= (textureWrite[i] & userTable.flushTextures[i]) != 0;
                compressed |= (textureWrite[i] & userTable.compressedTextures[i]) != 0;
            }
            if (flush) barrierFlushFlag = 1;
            if (compressed) setCommand(TarnComputeCommandRec::launchByte24a, 1);
        }
    } else {
        // The newer face binds user arguments through argument tables: only the driver slots are walked.
        if (dirtyFlags & 1)
            for (uint32_t slot = ComputeDriverArgumentTable::kFirstDriverSlot; slot < kBufferSlots; ++slot) {
                if (!maskHas(boundBufferMask, slot) || !slotResource[slot]) continue;
                if (isDriverOwnedSlot(slot)) {
                    GantryResourceListAddResource(resourceList, slotResource[slot], kComputeUsageDriverInternal);
                    continue;
                }
                const uint32_t usage = maskHas(kernelBufferWrite, slot) ? kComputeUsageReadWrite : kComputeUsageRead;
                if (resourceGroupUsage) resourceGroupUsage->bindResource(slotResource[slot], 0, slot, usage);
                GantryResourceListAddResource(resourceList, slotResource[slot], usage);
            }
    }
}

template <class S>
void ComputeContext<S>::rebindForRestart()
{
    // The stage-in region is reserved and copied again for the new kick.
    bindStageInRegion();
    if (!pipeline) return;
    pipeline->bindResources(resourceList);
    const bool grew = spillInfo->checkSpillParamsForCompute(0, pipeline->temporaryRegisters, pipeline->interfaceRegisters,
                                                            threadgroupMemoryBytes, 0, 0);
    if (grew && kernelCommand)
        spillInfo->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(kernelCommand->record() + kDockyardComputeUMADescriptorOffset),
                                          false);
    if constexpr (S::kClassic) {
        for (uint32_t slot = 0; slot < kBufferSlots; ++slot) {
            if (!maskHas(kernelBufferUse, slot) || slot == kComputeSlotStageInRegion) continue;
            bindBufferResourceToCommand(slot, maskHas(kernelBufferWrite, slot));
        }
        for (uint32_t slot = 0; slot < ComputeUserArgumentTable::kTextureSlots; ++slot)
            if (maskHas(userTable.boundTextures, slot)) bindTextureResourceToCommand(slot, false);
    }
}

#define TARN_COMPUTE_BINDING_INSTANCE(S)                                                                      \
    template void ComputeContext<S>::setBuffer_impl(GantryKilnResource*, uint64_t, uint32_t, uint32_t);      \
    template void ComputeContext<S>::setBytes_length_atIndex(const void*, uint64_t, uint32_t);               \
    template void ComputeContext<S>::setBufferOffset_atIndex(uint64_t, uint32_t);                            \
    template void ComputeContext<S>::setTextureInternal(const ComputeUserArgumentTable::TextureEntry*,       \
                                                        GantryKilnResource*, uint32_t);                      \
    template void ComputeContext<S>::bindBufferResourceToCommand(uint32_t, bool);                            \
    template void ComputeContext<S>::bindTextureResourceToCommand(uint32_t, bool);                           \
    template void ComputeContext<S>::rebindForRestart();                                                      \
    template void ComputeContext<S>::refreshResidency(const ComputeProgramVariant&);
TARN_COMPUTE_BINDING_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_BINDING_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_BINDING_INSTANCE

}  // namespace Tarn
