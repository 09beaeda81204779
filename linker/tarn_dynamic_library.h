#pragma once
// Dynamic libraries: compiled GPU code that pipelines link against. The API object
// (`TarnSorrelFamilyDynamicLibrary`) holds its state through a shared reference, so the state lives as
// long as the API object or any pipeline that links the library: the library's identity and debug
// strings, its link information, copies of its section bytes and its placement in the device's heaps.
// The code is placed on the first use and removed after the last user gives its use back; placement
// applies the library's own relocations.
//
// Ownership: the API object retains its device, whose heaps hold the placed code; every user of the
// shared state balances `allocateCodeHeap` with `deallocateCodeHeap` before it lets the state go.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "linker/tarn_dynamic_loader.h"
#include "linker/tarn_link_info.h"
#include "memory/tarn_heap.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/function.h"
#include "platform/system/lock.h"

class KLNData;
class TKCDeserializedReply;
class TarnSorrelFamilyDevice;

namespace Tarn {

class Device;

class DynamicLibrary {
public:
    enum RegionIndex : size_t { kText = 0, kTextConst, kTextCString, kData, kDataCommon, kRegionCount };
    // Text is addressed by the GPU at its placement address plus this (indirect-command-buffer code heap).
    static constexpr uint64_t kTextAddressOffset = kShaderCoreAddressBias;
    // The largest common-data section a library read from its bytes may have (the reply parser's bound).
    static constexpr uint64_t kMaxSectionBytes = TKCDeserializedReply::kMaxZeroFillSectionBytes;

    struct Region {
        Heap<true>* heap = nullptr;
        Heap<true>::Allocation placement;
        uint64_t gpuAddress = 0;
        uint8_t* cpuAddress = nullptr;
        uint64_t size = 0;
        const GantryKilnResource* resource = nullptr;
    };

    DynamicLibrary() = default;
    // A copy of the library's code and link information; it starts unplaced, with a fresh lock, and its
    // first use places blocks of its own.
    DynamicLibrary(const DynamicLibrary& other);
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    virtual ~DynamicLibrary();

    // Reads the library from its serialised bytes (a compiler reply); false when they do not parse.
    bool initialize(Device* device, const KLNData* data, const std::string& name);
    // The rest of initialize, for a reply that is already parsed.
    void initializeFromReply(Device* device, const TKCDeserializedReply& reply, const std::string& name);
    void initializeDebugInfo(const TKCDeserializedReply& reply, const std::string& name, bool keepImage);
    void initializeCodeHeap(const TKCDeserializedReply& reply, HAL300::HeapSet* heapSet);
    // Sizes the regions from the byte copies and picks their heaps (text in the indirect-command-buffer
    // code heap, the rest in its generic heap), for a library whose bytes the driver wrote itself.
    void assignRegionHeaps(HAL300::HeapSet* heapSet);

    // Takes one use of the placement, placing the code on the first. False when the library's own
    // relocations could not all be applied (the code is placed all the same).
    bool allocateCodeHeap();
    // Gives one use back, removing the placement after the last; without a use it does nothing.
    void deallocateCodeHeap();
    // The GPU resource of each placed region, in region order.
    void enumResources(const std::function<void(const GantryKilnResource*)>& fn) const;
    // The placed copy as the loader links it (meaningful while a use is held).
    DynamicLoader::ModuleInfo moduleInfo() const;
    int32_t useCountForTesting() const;
    Region regionForTesting(RegionIndex region) const;
    // The placed text (its GPU address and size; empty while unplaced).
    Region codeRegion() const { return regionForTesting(kText); }

    uint64_t uniqueId = 0;
    uint32_t moduleId = 0;
    std::string typeName;
    std::string name;
    std::string image;  // the whole reply image, when kept
    std::string requestHash;
    uint64_t textImageOffset = 0;
    DynamicLoader::LinkInfo linkInfo;
    std::vector<uint8_t> textBytes;
    std::vector<uint8_t> constBytes;
    std::vector<uint8_t> cstringBytes;
    std::vector<uint8_t> dataBytes;
    uint64_t commonSize = 0;

private:
    DynamicLoader::SectionView view(RegionIndex r) const
    {
        return {_regions[r].gpuAddress, _regions[r].cpuAddress, _regions[r].cpuAddress ? _regions[r].size : 0};
    }

    std::array<Region, kRegionCount> _regions{};
    mutable SysUnfairLock _lock;
    int32_t _useCount = 0;
};

namespace HAL300 {
class DynamicLibrary final : public Tarn::DynamicLibrary {
public:
    using Tarn::DynamicLibrary::DynamicLibrary;
};
}  // namespace HAL300

}  // namespace Tarn

class TarnSorrelFamilyDynamicLibrary final : public KLNDynamicLibrary {
public:
    static TarnSorrelFamilyDynamicLibrary* alloc() { return new TarnSorrelFamilyDynamicLibrary; }

    // The initialisers consume the allocation's reference: they return the object, or null after
    // releasing it. The library's name is its install name when set, else its label.
    TarnSorrelFamilyDynamicLibrary* initWithLibrary_binaryData_device_error(KLNLibrary* library, KLNData* binaryData,
                                                                           TarnSorrelFamilyDevice* device,
                                                                           Ref<KLNError>* error);
    TarnSorrelFamilyDynamicLibrary* initWithURL_device_options_error(const std::string& url,
                                                                     TarnSorrelFamilyDevice* device, uint64_t options,
                                                                     Ref<KLNError>* error);
    TarnSorrelFamilyDynamicLibrary* initWithURL_device_error(const std::string& url, TarnSorrelFamilyDevice* device,
                                                             Ref<KLNError>* error);
    TarnSorrelFamilyDynamicLibrary* initWithBinaryData_name_device(KLNData* binaryData, const std::string& name,
                                                                   TarnSorrelFamilyDevice* device);
    // A library the driver compiled itself, from its parsed reply.
    TarnSorrelFamilyDynamicLibrary* initWithCompilerReply_name_device(const TKCDeserializedReply& reply,
                                                                      const std::string& name,
                                                                      TarnSorrelFamilyDevice* device);

    uint64_t binaryUniqueId() const { return _impl ? _impl->uniqueId : 0; }
    // The API relocations of the binary function the library is linked as; written into the placed
    // copy when a pipeline links it. Pipelines may set them from several threads.
    void setRelocations(std::vector<Ref<KLNFunctionRelocation>> relocations)
    {
        SysUnfairLockGuard g(_relocationsLock);
        _relocations = std::move(relocations);
    }
    std::vector<Ref<KLNFunctionRelocation>> relocations() const
    {
        SysUnfairLockGuard g(_relocationsLock);
        return _relocations;
    }

    std::shared_ptr<Tarn::HAL300::DynamicLibrary> _impl;

private:
    TarnSorrelFamilyDynamicLibrary() = default;
    ~TarnSorrelFamilyDynamicLibrary() override;

    // A new implementation read from the binary; releases this object and answers null on failure.
    TarnSorrelFamilyDynamicLibrary* finishInitialization(KLNData* binaryData, const std::string& name,
                                                         TarnSorrelFamilyDevice* device);
    std::string libraryName() const { return installName().empty() ? label() : installName(); }

    Ref<TarnSorrelFamilyDevice> _deviceHold;
    mutable SysUnfairLock _relocationsLock;
    std::vector<Ref<KLNFunctionRelocation>> _relocations;
};
