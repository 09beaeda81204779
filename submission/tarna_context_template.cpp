/*
 * Gives an encoder its working view of a command buffer: it opens and closes driver command
 * records in the kernel stream, enters used resources in the residency lists and fills GPU-visible
 * parameter blocks. The constructor copies the stream bounds, lists and trace ids from the command
 * buffer, and later calls work on these members. A kick goes from newCommand, through calls that
 * fill its record or body, to endCommand. Residency calls write to the lists directly and need no
 * open record. The save-area functions at the end reserve pool memory and store its addresses in a
 * kick's body.
 */
#include "submission/tarna_context_template.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "memory/tarna_heap.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/heap.h"
#include "raytracing/user_intersection_function_table.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_driver_command_record.h"
#include "submission/tarna_encoder_base.h"

namespace {

constexpr const char kTarnSourceName[] = "tarna_context_template";

using Header = DockyardDriverCommandLayout;

}  // namespace

namespace Tarn {

// ---- the record view ---------------------------------------------------------------------------------

// ---- construction ------------------------------------------------------------------------------------

template <class A>
template <class CommandBufferT>
ContextCommonBase<A>::ContextCommonBase(CommandBufferT* cb, const DataBufferPoolConfig* configuration,
                                        KLNCommandEncoder* encoderObject, KLNResourceList* apiList)
    : gantryCommandBuffer(cb),
      commandBufferCore(cb->_impl),
      storage(cb->commandBufferStorage()),
      dataBufferAllocator(configuration, storage, storage->resourceList, cb->protectionOptions()),
      device(cb->apiDevice()),
      sidebandAllocator(storage),
      apiResourceList(apiList),
      resourceList(storage->resourceList),
      streamPosition(storage->kernelCommandCurrent),
      streamLimit(storage->kernelCommandEnd),
      commandBufferTraceId(cb->globalTraceObjectID()),
      encoderTraceId(encoderObject ? encoderObject->globalTraceObjectID() : 0),
      resourceGroupUsage(cb->_impl ? &cb->_impl->resourceGroupUsage : nullptr),
      encoder(encoderObject)
{
    // The sizes depend only on core and die counts, so one computation serves the whole context.
    // With 10 cores and one die, S0 is 1296 rounded to 1312, then to 1408, plus 128, giving 1536;
    // S1 is 5248, S2 is 768 and S3 is 2432.
    const TarnGPUCoreConfig& config = device->_impl->_gpuCoreConfig;
    contextSwitch = contextSwitchSizes(config.field32(TarnGPUCoreConfig::Fields::coreCount),
                                       config.field32(TarnGPUCoreConfig::Fields::dieCount));
}

// ---- kicks -------------------------------------------------------------------------------------------

template <class A>
TarnStreamHardwareCommandRec* ContextCommonBase<A>::newCommand(uint64_t size, bool reload)
{
    // The size has to cover the fixed header and fit the 32-bit size word at record offset 4.
    // Callers get null otherwise, with the stream position untouched.
    if (size < Header::kHeaderSize || size > UINT32_MAX) return nullptr;
    // The context works on its own copy of the stream bounds. Reload is needed when the storage's
    // position has moved without this context, or the new record would start at a stale place.
    if (reload) {
        streamPosition = storage->kernelCommandCurrent;
        streamLimit = storage->kernelCommandEnd;
    }
    return openDriverCommand(*this, size, [&](const auto* code) { return dataBufferAllocator.bindForCommand(code); });
}

template <class A>
TarnStreamHardwareCommandRec* ContextCommonBase<A>::currentCommand()
{
    // While a record is open, streamPosition stands at its end, so its start lies
    // currentRecordSize bytes back. The returned pointer is a view 8 bytes past that start.
    return inCommand ? TarnStreamHardwareCommandRec::fromRecord(streamPosition - currentRecordSize) : nullptr;
}

template <class A>
void ContextCommonBase<A>::endCommand()
{
    // With no record open this does nothing, so a caller need not check first.
    if (!inCommand) return;
    closeDriverCommand(*this, [&] { dataBufferAllocator.publishPositions(); });
}

// ---- residency ---------------------------------------------------------------------------------------

template <class A>
void ContextCommonBase<A>::useResourceCommon(GantryKilnResource* resource, uint32_t allocationListFlags,
                                                  uint32_t usage)
{
    if (!resource) return;
    // The API list and the resource-group usage are optional; the Gantry list is written for every
    // resource entered. `usage` reaches only the resource-group usage, and the allocation flags
    // only the Gantry list.
    auto enter = [&](GantryKilnResource* r) {
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, r);
        if (resourceGroupUsage) resourceGroupUsage->setAndBindResource(r, usage);
        GantryResourceListAddResource(resourceList, &r->_res, allocationListFlags);
    };
    // The cast is tried only for textures. One that does not offer the residency interface is
    // still entered itself below.
    if (resource->_res.resourceKind() == kGantryResourceKindTexture) {
        const auto* texture = dynamic_cast<const ContextTextureResidency*>(resource);
        if (texture) {
            if (GantryKilnResource* pages = texture->sparsePagesResource()) enter(pages);
            if (GantryKilnResource* queue = texture->sparseQueueResource()) enter(queue);
            // Only usage with bit 1 or bit 3 set counts here: 0x2 and 0x8 pass, 0x5 does not. The
            // flags are ORed in, so one compressed texture keeps them set whatever textures
            // follow.
            if (usage & 0xa) {
                const bool compressed = texture->reportsCompression();
                compressedWriteFlags[0] |= compressed ? 1 : 0;
                compressedWriteFlags[1] |= compressed ? texture->compressedWriteFlag() : 0;
            }
        }
    }
    enter(resource);
}

// Enters an array one element at a time, skipping null elements. The flags for an intersection
// function table are cut to bits 0 and 2, so 0x115 becomes 0x5, while the resource itself gets
// them whole.
template <class A>
void ContextCommonBase<A>::useResourcesCommon(GantryKilnResource* const* resources, uint32_t count,
                                                   uint32_t allocationListFlags, uint32_t usage)
{
    if (!resources) return;
    for (uint32_t i = 0; i < count; ++i) {
        GantryKilnResource* resource = resources[i];
        if (!resource) continue;
        // Without an API list nothing else names what an intersection function table's functions run
        // from: its memory and the state-load block of each of its pipeline sets.
        if (!apiResourceList) useIntersectionTableAllocations(resource, allocationListFlags & 0x5);
        useResourceCommon(resource, allocationListFlags, usage);
    }
}

template <class A>
void ContextCommonBase<A>::useIntersectionTableAllocations(GantryKilnResource* resource, uint32_t tableFlags)
{
    // Null and other kinds of resource return here, so callers may pass whatever they are about to
    // enter.
    if (!resource || resource->_res.resourceKind() != kGantryResourceKindIntersectionFunctionTable) return;
    const auto* table = dynamic_cast<const TarnSorrelFamilyUserIntersectionFunctionTable*>(resource);
    if (!table || !table->impl()) return;
    const UserIntersectionFunctionTableGen2& t = *table->impl();
    if (t.tableBuffer) GantryResourceListAddResource(resourceList, &t.tableBuffer->_res, tableFlags);
    // Empty sets and sets without a state-load block are passed over. These entries go to the
    // Gantry list alone, with a fixed flag instead of the caller's.
    for (const auto& set : t.pipelineSets)
        if (const GantryKilnResource* esl = set ? set->eslResource() : nullptr)
            GantryResourceListAddResource(resourceList, &esl->_res, 0x80);
}

template <class A>
void ContextCommonBase<A>::useHeaps(KLNHeap* const* heaps, uint32_t count, uint32_t allocationListFlags)
{
    if (!heaps) return;
    for (uint32_t i = 0; i < count; ++i) {
        KLNHeap* heap = heaps[i];
        if (!heap) continue;
        // A sparse heap is entered through its member resources, any other heap through the one
        // resource that is its memory. Neither path records resource-group usage, unlike
        // useResourceCommon.
        if (heap->type() == KLNHeapTypeSparse) {
            auto* sparse = dynamic_cast<TarnSorrelFamilySparseHeap*>(heap);
            if (!sparse) continue;
            for (const Ref<KLNResource>& member : sparse->resources()) {
                // The API list takes each member as it is; the Gantry list takes only those that
                // are also Gantry resources.
                if (apiResourceList) KLNResourceListAddResource(apiResourceList, member.get());
                if (auto* r = dynamic_cast<GantryKilnResource*>(member.get()))
                    GantryResourceListAddResource(resourceList, &r->_res, allocationListFlags);
            }
        } else if (auto* gantryHeap = dynamic_cast<GantryKilnHeap*>(heap); gantryHeap && gantryHeap->_resource) {
            // The framework's resource lists hold resources; a heap is represented by its memory.
            if (apiResourceList) KLNResourceListAddResource(apiResourceList, gantryHeap->_resource.get());
            GantryResourceListAddResource(resourceList, &gantryHeap->_resource->_res, allocationListFlags);
        }
    }
}

template <class A>
bool ContextCommonBase<A>::userDrawTokenIndex(uint32_t* tokenIndexMin, uint32_t* tokenIndexMax)
{
    // A null pointer is reported as a failure and consumes nothing, so the pending indices stay
    // available to a later call.
    if (!tokenIndexMin || !tokenIndexMax) {
        tarnsReportFailure(kTarnSourceName, 206, "userDrawTokenIndex",
                           "Invalid parameters! (tokenIndexMin = 0x%p, tokenIndexMax = 0x%p)\n",
                           static_cast<void*>(tokenIndexMin), static_cast<void*>(tokenIndexMax));
        return false;
    }
    // Pending indices form the half-open range from userDrawTokenFirst up to, but not including,
    // userDrawTokenNext. With 3 and 7 the call returns 3 and 6, then moves first to 7, so a second
    // call finds the range empty and leaves the outputs alone.
    if (userDrawTokenFirst == userDrawTokenNext) return false;
    *tokenIndexMin = userDrawTokenFirst;
    *tokenIndexMax = userDrawTokenNext - 1;
    userDrawTokenFirst = userDrawTokenNext;
    return true;
}

// ---- ray-tracing call stack and timestamps -------------------------------------------------------------

template <class A>
ScsParametersAllocation ContextCommonBase<A>::createScsParameters(eTarnDataBufferPools pool)
{
    ScsParametersAllocation out;
    uint64_t gpu = 0;
    uint8_t* block = dataBufferAllocator.allocate(pool, ScsPerKickParameters::kSize, 8, &gpu);
    // On failure the result keeps its default values, and the null block is what the caller has to
    // test.
    if (!block) return out;
    // Clearing the block makes its fields read as zero until finalizeScsParameters fills them in.
    std::memset(block, 0, ScsPerKickParameters::kSize);
    out.gpuAddress = gpu;
    out.block = reinterpret_cast<ScsPerKickParameters*>(block);
    // The pool asked for may be served by another one, so the buffer is looked up under the
    // remapped index. This happens after the allocation, so it names the buffer the pool holds
    // once the block is reserved.
    const uint32_t p = dataBufferAllocator.remapDBClass(pool);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[p];
    out.buffer = b.resource ? &b.resource->_res : nullptr;
    return out;
}

template <class A>
void ContextCommonBase<A>::finalizeScsParameters(ScsPerKickParameters& block, RayPayloadSizeAlignImpl& layout)
{
    using L = ScsPerKickParametersLayout;
    using RaytracingConstantsCommon::ScsSection;
    CachedScsLayout& cache = layout.cached_scs_layout;
    const uint64_t config = cache.scs_layout.layoutWord;
    // Bits 24 to 31 of the layout word count units of 32 bytes, and bits 32 to 47 multiply them: 2
    // and 3 give 2 * 32 * 3 = 192 bytes.
    const uint64_t payloadBytes = ((config >> 24) & 0xff) * 32 * ((config >> 32) & 0xffff);
    const uint32_t stride = cache.leafPointerStride();
    const uint32_t end5 = cache.sectionEnd(ScsSection::Section5);
    const uint32_t end6 = cache.sectionEnd(ScsSection::Section6);
    const uint32_t end10 = cache.sectionEnd(ScsSection::Section10);
    // Resetting the whole block also zeroes the reserved word and bytes 28 to 39, which no field
    // below covers.
    block = {};
    block.set(L::section6End, end6);
    block.set(L::section6EndWithPayload, (end6 + payloadBytes) & 0xffffffff);
    block.set(L::configuration, config);
    block.set(L::section5End, end5);
    // The length runs from the end of section 5 to the end of section 10: ends of 256 and 640 give
    // 384. The mask keeps the result within the 32-bit field.
    block.set(L::section10Length, (uint64_t{end10} - end5) & 0xffffffff);
    block.set(L::payloadStride, stride);
}

// Packs up to four lists into one sideband block, a header with four counts followed by the
// entries in list order, and points the record at it.
template <class A>
void ContextCommonBase<A>::encodeTimestampLists(TarnStreamHardwareCommandRec* streamRecord,
                                                     const std::vector<TarnTimestampEntry>* l1,
                                                     const std::vector<TarnTimestampEntry>* l2,
                                                     const std::vector<TarnTimestampEntry>* l3,
                                                     const std::vector<TarnTimestampEntry>* l4)
{
    const std::vector<TarnTimestampEntry>* lists[4] = {l1, l2, l3, l4};
    uint64_t counts[4], total = 0;
    // A null list counts as empty. If all four are empty, a block holding only the header is still
    // written.
    for (int i = 0; i < 4; ++i) total += counts[i] = lists[i] ? lists[i]->size() : 0;
    using B = DockyardTimestampBlockLayout;
    using T = DockyardTimestampEntryLayout;
    const uint64_t size = B::kSize + T::kSize * total;
    // A size beyond 32 bits returns before anything is allocated, and the record's timestamp
    // fields stay as they were.
    if (size > UINT32_MAX) return;
    uint32_t offset = 0;
    uint8_t* block = sidebandAllocator.allocate(static_cast<uint32_t>(size), 1, &offset);
    std::span<uint8_t> bytes(block, size);
    const SysRecordField countFields[4] = {B::count1, B::count2, B::count3, B::count4};
    // Entries follow each other without separators, so the counts alone show where a list ends.
    // Lists of 2, null, 1 and 0 entries give counts 2, 0, 1, 0 and three entries.
    for (int i = 0; i < 4; ++i) sysRecordSet(bytes, countFields[i], counts[i]);
    uint8_t* at = block + B::kSize;
    for (const auto* list : lists) {
        if (!list) continue;
        for (const TarnTimestampEntry& e : *list) {
            std::span<uint8_t> entry(at, T::kSize);
            // An entry without storage keeps identifier 0 but still fills its slot, so the counts
            // stay true.
            uint32_t id = 0;
            if (e.storage) {
                if (apiResourceList && e.storage->apiObject) KLNResourceListAddResource(apiResourceList, e.storage->apiObject);
                if (e.storage->backing) GantryResourceListAddResource(resourceList, &e.storage->backing->_res, 0x115);
                id = e.storage->resourceID;
            }
            sysRecordSet(entry, T::resourceId, id);
            sysRecordSet(entry, T::sampleIndex, e.sampleIndex);
            at += T::kSize;
        }
    }
    // The size includes the header, and the offset is the one the sideband allocator gave for the
    // block.
    streamRecord->set(Header::timestampBlockSize, size);
    streamRecord->set(Header::timestampBlockOffset, offset);
}

template class ContextCommonBase<HAL300::DataBufferAllocator>;
// Instantiating the class does not instantiate its constructor template, so each command buffer
// type needs its own line here.
template ContextCommonBase<HAL300::DataBufferAllocator>::ContextCommonBase(TarnSorrelFamilyCommandBuffer*, const DataBufferPoolConfig*,
                                                                          KLNCommandEncoder*, KLNResourceList*);
template ContextCommonBase<HAL300::DataBufferAllocator>::ContextCommonBase(TarnSorrelFamilyCommandBuffer_klnnext*,
                                                                          const DataBufferPoolConfig*, KLNCommandEncoder*,
                                                                          KLNResourceList*);
template class ContextCommon<HAL300::Classes, HAL300::DataBufferAllocator>;
template class ContextCommon<HAL300::ClassesKlnnext, HAL300::DataBufferAllocator>;

}  // namespace Tarn

// ---- context-switch save areas -------------------------------------------------------------------------

namespace Tarn::HAL300 {

namespace {

// Only the GPU address matters to the callers, so the CPU pointer is reduced to success or
// failure.
bool saveArea(DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, uint64_t alignment, uint64_t* gpu)
{
    return allocator.allocate(pool, bytes, alignment, gpu) != nullptr;
}

void setBodyWord(uint8_t* body, uint32_t offset, uint64_t value)
{
    // Copying bytes puts no alignment demand on the body pointer.
    std::memcpy(body + offset, &value, 8);
}

}  // namespace

bool ContextSwitcherGen3::setupComputeCommand(const ContextSwitchSizes& sizes, uint8_t* body, DataBufferAllocator& a)
{
    uint64_t area = 0;
    if (!saveArea(a, kDataBufferPoolComputeSaveArea, sizes.computeSaveArea, 128, &area)) return false;
    // The mask keeps address bits 7 to 47; the 128-byte alignment asked for above means no low
    // bits are lost.
    setBodyWord(body, 0x58, area & 0xffffffffff80ull);
    return true;
}

bool ContextSwitcherGen3::setupRenderCommand(const ContextSwitchSizes& sizes, uint8_t* body, DataBufferAllocator& a)
{
    uint64_t render = 0, usc = 0;
    if (!saveArea(a, kDataBufferPoolRenderSaveArea, sizes.renderSaveArea, 64, &render)) return false;
    // Both areas are reserved before the first word is written, so a failure leaves the body
    // unchanged.
    if (!saveArea(a, kDataBufferPoolRenderUSCSaveArea, sizes.renderUSCSaveArea, 128, &usc)) return false;
    // This word addresses the second part of the render area, the next one its start. With one die
    // the split is 768, so an area at 0x10000 gives 0x10300 here.
    setBodyWord(body, 0x60, (render + sizes.renderSplitOffset) & 0xffffffffc0ull);
    setBodyWord(body, 0x68, render & 0xffffffffe0ull);
    setBodyWord(body, 0x4a8, usc);
    return true;
}

// A fast render needs only the USC area, from the same pool and of the same size as a render's,
// but its body keeps the address at a different offset.
bool ContextSwitcherGen3::setupFastRenderCommand(const ContextSwitchSizes& sizes, uint8_t* body, DataBufferAllocator& a)
{
    uint64_t usc = 0;
    if (!saveArea(a, kDataBufferPoolRenderUSCSaveArea, sizes.renderUSCSaveArea, 128, &usc)) return false;
    setBodyWord(body, 0x1d8, usc);
    return true;
}

}  // namespace Tarn::HAL300
