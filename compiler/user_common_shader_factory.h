#pragma once
// The common shader factory: the compile roads of compute-class work. So far the two that make dynamic
// libraries: a library compiled into a dynamic library, and a visible function compiled on its own into a
// dynamic library attached to the function.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "compiler/user_shader_factory.h"
#include "programs/compute_program_keys.h"

class KLNComputePipelineDescriptor;
class KLNDictionary;
class KLNFunctionDescriptor;
class KLNLibrary;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyDynamicLibrary;

namespace Tarn {

// Usage bit of telemetry word 0: a dynamic library was made.
inline constexpr uint64_t kUsageDynamicLibrary = 1ull << 43;
// Trace codes of dynamic-library compiles (class 0x80).
inline constexpr uint32_t kTraceClassCompile = 0x80;
inline constexpr uint32_t kTraceDynamicLibraryStart = 0x200;
inline constexpr uint32_t kTraceDynamicLibraryEnd = 0x201;

class UserCommonShaderFactory : public UserShaderFactory {
public:
    // (library or null, error or null).
    using LibraryCompletion = std::function<void(TarnSorrelFamilyDynamicLibrary*, KLNError*)>;
    // (reply record, compiler error code, message): the record is borrowed for the call.
    using VisibleFunctionReply =
        std::function<void(const KLNBinaryRequestReply&, uint64_t, const std::optional<std::string>&)>;
    using VisibleFunctionCompletion = std::function<void(KLNError*)>;

    using UserShaderFactory::UserShaderFactory;

    // The key of a dynamic-library compile on the device: binary functions may be linked, debug
    // information as the device caches it, soft-fault optimisation off unless the device was created
    // without out-of-bounds faults, and the driver compiler options (none without a descriptor).
    static DynamicLibraryKey dynamicLibraryKey(const TarnSorrelFamilyDevice& device, const KLNDictionary* driverCompilerOptions);

    // Compiles the library into a dynamic library. Without a completion the request is synchronous and
    // the new library (or null, with `*error` set) is the result; with one the result is null and the
    // completion gets the outcome once, on a thread of the compiler service.
    Ref<TarnSorrelFamilyDynamicLibrary> createDynamicLibrary(KLNLibrary* library,
                                                             const KLNComputePipelineDescriptor* descriptor,
                                                             TarnSorrelFamilyDevice* device, uint64_t options,
                                                             Ref<KLNError>* error, KLN4CompilerTask* task,
                                                             LibraryCompletion completion);

    // Sends the compile request of a visible function; the reply block gets the reply with compiler code
    // 0 only when it holds a binary.
    void compileVisibleFunction(const KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive, bool async,
                                KLN4CompilerTask* task, VisibleFunctionReply reply);
    // Compiles the function into a dynamic library and attaches it as the function's vendor-private
    // object. On any failure the function keeps its previous object; the error goes to the completion
    // (asynchronous form) or into `error`.
    void createDynamicLibraryForFunction(const KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                         TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
                                         Ref<KLNError>* error, KLN4CompilerTask* task,
                                         VisibleFunctionCompletion completion);
    // Compiles an intersection function into its variant sets, synchronously. The result is the error
    // (null on success), also stored into `error` and passed to `completion` when given.
    Ref<KLNError> createIntersectionFnSet(KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                          TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
                                          Ref<KLNError>* error, KLN4CompilerTask* task,
                                          VisibleFunctionCompletion completion);
};

}  // namespace Tarn
