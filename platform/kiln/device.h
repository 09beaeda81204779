// The device protocol of the Kiln framework: what the framework and applications ask of a device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kiln/command_queue.h"
#include "platform/kiln/object.h"
#include "platform/kiln/resource.h"
#include "platform/kiln/texture_descriptor.h"

class KLNData;
class KLNError;
class KLNLibrary;
class KLNBinaryArchive;
class KLNStitchedLibraryDescriptor;

// Port of the GPU's kernel service handed to a device initialiser.
using KLNAcceleratorPort = uint32_t;

class KLNDynamicLibrary;
class KLNError;
class KLNFunction;
class KLNComputePipelineDescriptor;
class KLNRenderPipelineDescriptor;

class KLNDevice : public KLNObject {
public:
    // The dynamic libraries the function needs loaded, in the order it imports them: each imported
    // library, or the inserted library of the same install name in its place. Null function: none.
    std::vector<Ref<KLNDynamicLibrary>> loadDynamicLibrariesForFunction_insertLibraries_error(
        const KLNFunction* function, const std::vector<Ref<KLNDynamicLibrary>>& insertLibraries, Ref<KLNError>* error) const;

    // Initialises a freshly allocated device. Consumes the allocation's reference: on failure the
    // object is released and nullptr returned; on success the same object is returned.
    virtual KLNDevice* initWithAcceleratorPort(KLNAcceleratorPort port) = 0;

    virtual std::string name() const = 0;
    virtual std::string vendorName() const = 0;
    virtual std::string familyName() const = 0;
    virtual bool supportsPrimitiveType(uint64_t primitiveType) const = 0;
    virtual uint64_t deviceCreationFlags() const = 0;
    // Capability queries of the GPU's configuration.
    virtual uint32_t gpuCoreCount() const = 0;
    virtual std::optional<std::string> gpuRevisionName() const = 0;
    // Command queues (nil from a device that makes none).
    virtual Ref<KLNCommandQueue> newCommandQueue() { return nullptr; }
    virtual Ref<KLNCommandQueue> newCommandQueueWithDescriptor(const KLNCommandQueueDescriptor&) { return nullptr; }
    // A buffer of `length` bytes with the resource options (nil from a device that makes none).
    virtual Ref<KLNResource> newBufferWithLength_options(uint64_t, KLNResourceOptions) { return nullptr; }
    // A compute pipeline state for the descriptor's kernel function; nil with an error when the device
    // cannot make it (a device without a compiler makes none).
    virtual Ref<KLNObject> newComputePipelineStateWithDescriptor_error(const KLNComputePipelineDescriptor*, Ref<KLNError>*)
    {
        return nullptr;
    }
    // A render pipeline state for the descriptor's functions; nil with an error when the device cannot
    // make it.
    virtual Ref<KLNObject> newRenderPipelineStateWithDescriptor_error(const KLNRenderPipelineDescriptor*, Ref<KLNError>*)
    {
        return nullptr;
    }
    // A texture for the descriptor (nil from a device that makes none). A driver answers through
    // `newTextureResourceWithDescriptor`; its own form of this method may return its texture class.
    Ref<KLNResource> newTextureWithDescriptor(const KLNTextureDescriptor& descriptor)
    {
        return newTextureResourceWithDescriptor(descriptor);
    }
    // Libraries of shader functions, made by the framework: the application's default library, a
    // precompiled library's bytes or file, or source compiled by the framework. Nil with an error of
    // KLNLibraryErrorDomain when the bytes, the file or the source is unusable.
    virtual Ref<KLNLibrary> newDefaultLibrary();
    virtual Ref<KLNLibrary> newLibraryWithData_error(const KLNData* data, Ref<KLNError>* error);
    virtual Ref<KLNLibrary> newLibraryWithFile_error(const std::string& path, Ref<KLNError>* error);
    virtual Ref<KLNLibrary> newLibraryWithSource_options_error(const std::string& source, const KLNObject* options,
                                                              Ref<KLNError>* error);
    // Calls the handler once, on the calling thread, with the library or the error.
    virtual void newLibraryWithSource_options_completionHandler(const std::string& source, const KLNObject* options,
                                                               std::function<void(KLNLibrary*, KLNError*)> handler);
    // A library holding one function per graph of the descriptor, each stitched from the descriptor's
    // functions. Nil with an error of the library domain when there are no graphs or no functions, or a
    // graph names no function.
    virtual Ref<KLNLibrary> newLibraryWithStitchedDescriptor_destinationBinaryArchive_error(
        const KLNStitchedLibraryDescriptor* descriptor, KLNBinaryArchive* destinationArchive, Ref<KLNError>* error);

protected:
    virtual Ref<KLNResource> newTextureResourceWithDescriptor(const KLNTextureDescriptor&) { return nullptr; }
    ~KLNDevice() override = default;

    // ---- acceleration-structure encoders: optional selectors ----
public:
    // Whether the device answers an optional selector (asked before one is called). Every selector is
    // answered except those withdrawn, which models a device built without them.
    bool respondsToSelector(std::string_view selector) const
    {
        for (const std::string& s : _withdrawnSelectors)
            if (s == selector) return false;
        return true;
    }
    void withdrawSelectorForTesting(std::string selector) { _withdrawnSelectors.push_back(std::move(selector)); }

private:
    std::vector<std::string> _withdrawnSelectors;
    // ---- end of optional selectors ----
};

// Process-wide override of device creation flags the framework may hold.
bool KLNGetOverridenDeviceCreationFlags(uint64_t* flags);
// Tests: install or clear the override.
void KLNSetOverridenDeviceCreationFlagsForTesting(const uint64_t* flags);

// The framework's preference domain for driver preferences.
inline constexpr const char* KLNPreferenceDomain = "com.brennic.Kiln";
