// Function handles: what a function table stores for a function. Type 0 and 2 handles carry an index or
// an address; a type-1 handle is the slot word of an intersection pipeline set's program element, stored
// as it stands.
//
// Ownership: a handle owns nothing. Its dynamic library is not retained: the pipeline that made the
// handle holds the library for as long as it holds the handle.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/function_handle.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyDynamicLibrary;

class TarnSorrelFamilyFunctionHandle final : public _KLNFunctionHandle {
public:
    enum HandleType : uint32_t { kIntersectionIndex = 0, kIntersectionSlot = 1, kVisibleOffset = 2, kNone = 3 };
    // What the handle designates; a handle no initialiser filled designates nothing.
    struct Impl {
        uint32_t handleType = kNone;
        uint64_t value = ~uint64_t{0};
    };
    static constexpr uint64_t kSlotIndexMask = 0x0FFFFFFF;

    static TarnSorrelFamilyFunctionHandle* alloc() { return new TarnSorrelFamilyFunctionHandle; }
    // Initialises the base with the API function type of `handleType` (intersection for types 0 and 1,
    // visible for 2, 0 otherwise), then records the type, the value and the library. Returns this, or
    // nullptr when the base refuses; the handle then keeps type 3 and value all ones. Unlike `create`,
    // the caller's reference is not consumed.
    TarnSorrelFamilyFunctionHandle* initWithHandleType_name_device_handle_dylib(uint32_t handleType, std::string name,
                                                                               TarnSorrelFamilyDevice* device,
                                                                               uint64_t handle,
                                                                               TarnSorrelFamilyDynamicLibrary* dylib);
    // A new initialised handle, or nullptr when initialisation fails.
    static Ref<TarnSorrelFamilyFunctionHandle> create(uint32_t handleType, std::string name, TarnSorrelFamilyDevice* device,
                                                      uint64_t handle, TarnSorrelFamilyDynamicLibrary* dylib);

    // The API function type given to the base for a handle type.
    static KLNFunctionType functionTypeForHandleType(uint32_t handleType);

    // A slot handle's slot word and slot index; 0 for every other handle.
    uint64_t gpuResourceID() const { return _impl.handleType == kIntersectionSlot ? _impl.value : 0; }
    uint64_t resourceIndex() const { return _impl.handleType == kIntersectionSlot ? _impl.value & kSlotIndexMask : 0; }

    TarnSorrelFamilyDevice* device() const;
    TarnSorrelFamilyDynamicLibrary* dylib() const { return _binary_dylib; }

    Impl _impl;

private:
    TarnSorrelFamilyFunctionHandle() = default;
    ~TarnSorrelFamilyFunctionHandle() override = default;

    TarnSorrelFamilyDynamicLibrary* _binary_dylib = nullptr;  // not retained
};
