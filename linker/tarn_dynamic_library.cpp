/*
 * Turns a compiler reply into a dynamic library that can be placed in GPU heaps, and wraps that
 * state in API objects. The path starts with the parsed reply: its metadata gives the identity
 * strings, its sections are copied into byte vectors, and each region is given a heap and a size.
 * No heap block is taken until allocateCodeHeap, which copies the vectors into blocks and then
 * relocates them. One lock guards the regions and the use count, and that count decides when
 * blocks are taken and returned. The API initialisers at the end all build a fresh shared
 * implementation and differ in where the bytes and the name come from.
 */
#include "linker/tarn_dynamic_library.h"

#include <cstring>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_function_signpost.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/data.h"
#include "platform/system/digest.h"
#include "platform/system/log.h"

namespace Tarn {

DynamicLibrary::DynamicLibrary(const DynamicLibrary& o)
    : uniqueId(o.uniqueId),
      moduleId(o.moduleId),
      typeName(o.typeName),
      name(o.name),
      image(o.image),
      requestHash(o.requestHash),
      textImageOffset(o.textImageOffset),
      linkInfo(o.linkInfo),
      textBytes(o.textBytes),
      constBytes(o.constBytes),
      cstringBytes(o.cstringBytes),
      dataBytes(o.dataBytes),
      commonSize(o.commonSize)
{
    // The copy keeps the heap choice and sizes; the source's blocks stay the source's.
    SysUnfairLockGuard g(o._lock);
    // Placement, addresses and resource are left at their defaults and the use count starts at 0,
    // so releasing the copy can never return the source's blocks. The copy does share the source's
    // uniqueId.
    for (size_t r = 0; r < kRegionCount; ++r) {
        _regions[r].heap = o._regions[r].heap;
        _regions[r].size = o._regions[r].size;
    }
}

DynamicLibrary::~DynamicLibrary() = default;

bool DynamicLibrary::initialize(Device* device, const KLNData* data, const std::string& libraryName)
{
    if (!device || !data || !data->bytes()) return false;
    TKCDeserializedReply reply;
    // A reply that does not parse (its common data included: one too large to place is refused there)
    // gives no library.
    if (!reply.deserialize(data->bytes(), data->length())) {
        SysLogWritef(SysLogLevel::Error, "Tarn: dynamic library %s: the file is not a loadable image", libraryName.c_str());
        return false;
    }
    initializeFromReply(device, reply, libraryName);
    return true;
}

void DynamicLibrary::initializeFromReply(Device* device, const TKCDeserializedReply& reply, const std::string& libraryName)
{
    // Relaxed order is enough because only the distinctness of the number matters; no other data
    // is published through the counter.
    uniqueId = device->_nextUniqueId.fetch_add(1, std::memory_order_relaxed);
    initializeDebugInfo(reply, libraryName, device->_keepCompiledImages);
    initializeCodeHeap(reply, device->_heaps.get());
    linkInfo.initialize(reply, device, libraryName, true);
}

void DynamicLibrary::initializeDebugInfo(const TKCDeserializedReply& reply, const std::string& libraryName,
                                         bool keepImage)
{
    namespace ML = TKCMetadata::ModuleLink;
    const TKCMetadataTable module =
        TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
            .table(TKCMetadata::LinkRoot::kModuleLink);
    moduleId = module.u32(ML::kModuleId);
    typeName = std::string(module.string(ML::kTypeName));
    name = libraryName;
    if (module.has(ML::kImage) && keepImage) {
        image.assign(reinterpret_cast<const char*>(reply.image), reply.imageLength);
        // Distance of the code section from the start of the reply, so that allocateCodeHeap can
        // find the text inside the kept image. If the code begins 4096 bytes into the reply, this
        // is 4096. Without a kept image it stays 0 and is not used.
        textImageOffset = static_cast<uint64_t>(reply.section(TKCDeserializedReply::kSlotCode).data - reply.image);
    }
    requestHash = std::string(module.string(ML::kRequestHash));
}

void DynamicLibrary::initializeCodeHeap(const TKCDeserializedReply& reply, HAL300::HeapSet* heapSet)
{
    // The sections are views into the reply, which in initialize is a local that ends with the
    // call, so the bytes have to be copied. The vectors also outlive each placement, which lets
    // the library be placed again after its last release.
    auto copy = [&](TKCDeserializedReply::Slot slot, std::vector<uint8_t>& into) {
        const std::span<const uint8_t> bytes = reply.section(slot).bytes();
        into.assign(bytes.begin(), bytes.end());
    };
    copy(TKCDeserializedReply::kSlotCode, textBytes);
    copy(TKCDeserializedReply::kSlotCodeConst, constBytes);
    copy(TKCDeserializedReply::kSlotCodeCString, cstringBytes);
    copy(TKCDeserializedReply::kSlotData, dataBytes);
    // Common data has a size but no bytes to keep; its block is zero-filled at placement.
    commonSize = reply.section(TKCDeserializedReply::kSlotDataCommon).size;
    assignRegionHeaps(heapSet);
}

// Call this after the byte vectors and commonSize are final: placement copies region.size bytes
// out of each vector, so a vector that shrinks afterwards would be read past its end. With a null
// heapSet every heap is null and placement skips all regions.
void DynamicLibrary::assignRegionHeaps(HAL300::HeapSet* heapSet)
{
    SysUnfairLockGuard g(_lock);
    const uint64_t sizes[kRegionCount] = {textBytes.size(), constBytes.size(), cstringBytes.size(), dataBytes.size(),
                                          commonSize};
    for (size_t r = 0; r < kRegionCount; ++r) {
        // Text goes into the indirect-command-buffer code heap, everything else into its generic heap.
        _regions[r].heap = !heapSet ? nullptr : r == kText ? &heapSet->icbCode() : &heapSet->icbGeneric();
        _regions[r].size = sizes[r];
    }
}

bool DynamicLibrary::allocateCodeHeap()
{
    SysUnfairLockGuard g(_lock);
    // The count goes up before anything is placed, so a call that returns false for failed
    // relocations still holds a use that must be given back. The lock is held to the end, so a
    // second user cannot return before the first has finished placing and relocating.
    if (_useCount++ >= 1) return true;
    const std::vector<uint8_t>* bytes[kRegionCount] = {&textBytes, &constBytes, &cstringBytes, &dataBytes, nullptr};
    for (size_t r = 0; r < kRegionCount; ++r) {
        Region& region = _regions[r];
        if (!region.heap || region.size == 0) continue;
        region.placement = region.heap->allocateImpl(static_cast<unsigned long>(region.size), &region.resource);
        region.cpuAddress = static_cast<uint8_t*>(region.placement.cpuAddress);
        // Only the published address carries the text offset. The placement keeps the heap's own
        // address, which is what deallocateImpl later receives.
        region.gpuAddress = region.placement.gpuAddress + (r == kText ? kTextAddressOffset : 0);
        if (bytes[r]) std::memcpy(region.cpuAddress, bytes[r]->data(), static_cast<size_t>(region.size));
        else std::memset(region.cpuAddress, 0, static_cast<size_t>(region.size));
    }
    // Runs after the loop because the relocations are given the addresses of all five regions. A
    // region that was skipped appears as a view of size 0.
    const bool relocated = linkInfo.applyInternalRelocations(view(kText), view(kTextConst), view(kTextCString),
                                                             view(kData), view(kDataCommon));
    if (!relocated)
        SysLogWritef(SysLogLevel::Error, "Tarn: dynamic library %s: relocations could not all be applied", name.c_str());

    // A kept image shows the placed code.
    const Region& text = _regions[kText];
    // Comparing the offset first keeps the unsigned subtraction from wrapping. With an image of
    // 1000 bytes and an offset of 900, a text of 100 bytes is copied and one of 101 is not.
    if (!image.empty() && text.cpuAddress && textImageOffset <= image.size() && text.size <= image.size() - textImageOffset)
        std::memcpy(image.data() + textImageOffset, text.cpuAddress, static_cast<size_t>(text.size));

    // Reached only when code is placed, so later users add no event, while placing again after a
    // full release emits another.
    if (functionSignpostsEnabled()) {
        FunctionCompiledEventInfo info;
        info.name = name;
        info.type = typeName;
        info.identifier = moduleId;
        info.uniqueIdentifier = uniqueId;
        info.requestHash = requestHash;
        info.codeAddress = text.gpuAddress;
        info.codeSize = text.size;
        emitFunctionCompiledSignpost(info);
    }
    return relocated;
}

void DynamicLibrary::deallocateCodeHeap()
{
    SysUnfairLockGuard g(_lock);
    // A release without a use would free blocks another user still runs: it changes nothing.
    if (_useCount <= 0) return;
    // With two users the first release takes the count from 2 to 1 and stops here; the second
    // takes it to 0 and frees the blocks.
    if (--_useCount > 0) return;
    for (Region& region : _regions) {
        if (!region.cpuAddress) continue;
        if (region.placement.length && region.heap) region.heap->deallocateImpl(region.placement);
        // Heap and size are kept, since the next first use needs them to place the region again.
        region.placement = {};
        region.cpuAddress = nullptr;
        region.gpuAddress = 0;
        region.resource = nullptr;
    }
}

void DynamicLibrary::enumResources(const std::function<void(const GantryKilnResource*)>& fn) const
{
    SysUnfairLockGuard g(_lock);
    // The callback runs with _lock held, so it must not call methods of this library that take the
    // same lock.
    for (const Region& region : _regions)
        if (region.resource) fn(region.resource);
}

DynamicLoader::ModuleInfo DynamicLibrary::moduleInfo() const
{
    SysUnfairLockGuard g(_lock);
    // The result points at this object's linkInfo and at the placed blocks, so it must not outlive
    // either. The C-string region is not part of it.
    return {&linkInfo, view(kText), view(kTextConst), view(kData), view(kDataCommon)};
}

int32_t DynamicLibrary::useCountForTesting() const
{
    SysUnfairLockGuard g(_lock);
    return _useCount;
}

DynamicLibrary::Region DynamicLibrary::regionForTesting(RegionIndex region) const
{
    SysUnfairLockGuard g(_lock);
    return _regions[region];
}

}  // namespace Tarn

TarnSorrelFamilyDynamicLibrary::~TarnSorrelFamilyDynamicLibrary() = default;

TarnSorrelFamilyDynamicLibrary* TarnSorrelFamilyDynamicLibrary::finishInitialization(KLNData* binaryData,
                                                                                     const std::string& libraryName,
                                                                                     TarnSorrelFamilyDevice* device)
{
    _deviceHold = Ref<TarnSorrelFamilyDevice>(device);
    _impl = std::make_shared<Tarn::HAL300::DynamicLibrary>();
    // The null test comes first because device is dereferenced for the next argument. A null or
    // unparsable binaryData makes initialize return false, so the code below can use binaryData
    // without a test. After release() this object may be gone, and no member is touched.
    if (!device || !_impl->initialize(device->_impl, binaryData, libraryName)) {
        release();
        return nullptr;
    }
    // Libraries made without the framework's initialiser are identified by their binary all the same, so
    // that keys of stages linking different libraries differ.
    if (libraryUUID() == KLNUINT256_t{}) setLibraryUUID(SysSHA256(binaryData->bytes(), binaryData->length()));
    return this;
}

TarnSorrelFamilyDynamicLibrary* TarnSorrelFamilyDynamicLibrary::initWithLibrary_binaryData_device_error(
    KLNLibrary* library, KLNData* binaryData, TarnSorrelFamilyDevice* device, Ref<KLNError>* error)
{
    if (!KLNDynamicLibrary::initWithLibrary_binaryData_device_error(library, binaryData, device, error)) {
        release();
        return nullptr;
    }
    // The name is read from the base object, so this has to follow the base initialiser.
    return finishInitialization(binaryData, libraryName(), device);
}

TarnSorrelFamilyDynamicLibrary* TarnSorrelFamilyDynamicLibrary::initWithURL_device_options_error(
    const std::string& url, TarnSorrelFamilyDevice* device, uint64_t options, Ref<KLNError>* error)
{
    if (!KLNDynamicLibrary::initWithURL_device_options_error(url, device, options, error)) {
        release();
        return nullptr;
    }
    return finishInitialization(binaryData(), libraryName(), device);
}

TarnSorrelFamilyDynamicLibrary* TarnSorrelFamilyDynamicLibrary::initWithURL_device_error(const std::string& url,
                                                                                         TarnSorrelFamilyDevice* device,
                                                                                         Ref<KLNError>* error)
{
    return initWithURL_device_options_error(url, device, 0, error);
}

TarnSorrelFamilyDynamicLibrary* TarnSorrelFamilyDynamicLibrary::initWithBinaryData_name_device(KLNData* binaryData,
                                                                                               const std::string& name,
                                                                                               TarnSorrelFamilyDevice* device)
{
    return finishInitialization(binaryData, name, device);
}

TarnSorrelFamilyDynamicLibrary* TarnSorrelFamilyDynamicLibrary::initWithCompilerReply_name_device(
    const TKCDeserializedReply& reply, const std::string& name, TarnSorrelFamilyDevice* device)
{
    // Checked here because initializeFromReply, unlike initialize, uses the device without testing
    // it.
    if (!device || !device->_impl) {
        release();
        return nullptr;
    }
    _deviceHold = Ref<TarnSorrelFamilyDevice>(device);
    _impl = std::make_shared<Tarn::HAL300::DynamicLibrary>();
    _impl->initializeFromReply(device->_impl, reply, name);
    // Set unconditionally, from a hash of the whole reply image, so equal replies give equal
    // identifiers whatever their names.
    setLibraryUUID(SysSHA256(reply.image, reply.imageLength));
    return this;
}
