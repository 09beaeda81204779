// Function handles: what a function table stores for a function. Type 0 and 2 handles carry an index or
// an offset; a type-1 handle is the slot word of an intersection pipeline set's program element, stored
// as it stands.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/function.h"
#include "platform/kiln/object.h"

class TarnSorrelFamilyDevice;

class TarnSorrelFamilyFunctionHandle final : public KLNObject {
public:
    enum HandleType : uint32_t { kIntersectionIndex = 0, kIntersectionSlot = 1, kVisibleOffset = 2, kNone = 3 };
    // What the handle designates; a handle no initialiser filled designates nothing.
    struct Impl {
        uint32_t handleType = kNone;
        uint64_t value = ~uint64_t{0};
    };
    static constexpr uint64_t kSlotIndexMask = 0x0FFFFFFF;

    static Ref<TarnSorrelFamilyFunctionHandle> initWithHandleType_name_device_handle_dylib(uint32_t handleType,
                                                                                          std::string name,
                                                                                          TarnSorrelFamilyDevice* device,
                                                                                          uint64_t handle,
                                                                                          Ref<KLNDynamicLibrary> dylib)
    {
        auto h = Ref<TarnSorrelFamilyFunctionHandle>::adopt(new TarnSorrelFamilyFunctionHandle);
        h->_impl = {handleType, handle};
        h->_name = std::move(name);
        h->_device = device;
        h->_dylib = std::move(dylib);
        return h;
    }

    // A slot handle's slot word and slot index; 0 for every other handle.
    uint64_t gpuResourceID() const { return _impl.handleType == kIntersectionSlot ? _impl.value : 0; }
    uint64_t resourceIndex() const { return _impl.handleType == kIntersectionSlot ? _impl.value & kSlotIndexMask : 0; }
    // The API function type: intersection for the two intersection handles, visible for a library's
    // visible function, none otherwise.
    KLNFunctionType functionType() const
    {
        switch (_impl.handleType) {
        case kIntersectionIndex:
        case kIntersectionSlot: return KLNFunctionTypeIntersection;
        case kVisibleOffset: return KLNFunctionTypeVisible;
        default: return static_cast<KLNFunctionType>(0);
        }
    }

    const std::string& name() const { return _name; }
    TarnSorrelFamilyDevice* device() const { return _device; }
    const Ref<KLNDynamicLibrary>& dylib() const { return _dylib; }

    Impl _impl;

private:
    TarnSorrelFamilyFunctionHandle() = default;
    std::string _name;
    TarnSorrelFamilyDevice* _device = nullptr;  // not retained: handles live no longer than their device's tables
    Ref<KLNDynamicLibrary> _dylib;
};
