/*
 * Compiles a whole library, or a single visible function, into a dynamic library through the
 * compiler object. Both roads derive the same kind of key from the device, send its serialised
 * bytes with the request and build the library from the reply's binary. An empty completion
 * selects a synchronous request, whose outcome the reply handler leaves in shared holders that are
 * read once the compiler call returns. With a completion, the handler delivers the outcome itself.
 * The handlers capture no `this`: they work on copied ids and counted references.
 */
#include "compiler/user_common_shader_factory.h"

#include <memory>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/library.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

// Device creation flag: the device reports no faults for out-of-bounds accesses.
constexpr uint64_t kCompatNoOutOfBoundsFault = 1ull << 1;

// The key reports its own byte range through the two by-reference arguments, so the length always
// comes from the key and is not worked out here.
Ref<KLNData> serializedKey(const ProgramKeyBase& key)
{
    const void* stream = nullptr;
    size_t bytes = 0;
    key.serialize(stream, bytes);
    return KLNData::dataWithBytes(stream, bytes);
}

// Does nothing while device tracing is off, though the callers' arguments are still evaluated.
void trace(uint32_t code, uint64_t w0, uint64_t w1, uint64_t w2)
{
    if (GantryDeviceTracingEnabled()) GantryDeviceTraceEvent(0, kTraceClassCompile, code, w0, w1, w2, 0);
}

// Null becomes an absent message, because building a std::string from a null pointer is undefined.
// A non-null message of zero length still counts as present, so a later value_or keeps it.
std::optional<std::string> messageOf(const char* message)
{
    return message ? std::optional<std::string>(message) : std::nullopt;
}

}  // namespace

DynamicLibraryKey UserCommonShaderFactory::dynamicLibraryKey(const TarnSorrelFamilyDevice& device,
                                                             const KLNDictionary* driverCompilerOptions)
{
    using CF = _TKCCommonContextStateSorrel;
    DynamicLibraryKey key;
    _TKCCommonContextStateSorrel& common = key.state.common;
    // Applied before the driver's own settings, so the three fields set below hold the driver's
    // values whatever the options contain.
    applyDriverCompilerOptions(common, driverCompilerOptions);
    common.set(CF::mayLinkBinaryFunctions, 1);
    common.set(CF::debugInfoEnabled, device._impl && device._impl->_shaderDebugInfoCaching);
    // Creation flags 0 give 1 here (optimisation disabled); flags 0x3 contain bit 1, so the result
    // is 0 and the optimisation stays on.
    common.set(CF::disableSoftFaultOptimization, !(device.deviceCreationFlags() & kCompatNoOutOfBoundsFault));
    key.state.reserved = 0;
    return key;
}

// The completion alone decides the mode: `async` controls the request's first field, where the
// outcome goes and whether `*error` is filled at the end. The descriptor may be null and supplies
// only driver compiler options; the device is dereferenced at once and must not be null.
Ref<TarnSorrelFamilyDynamicLibrary> UserCommonShaderFactory::createDynamicLibrary(
    KLNLibrary* library, const KLNComputePipelineDescriptor* descriptor, TarnSorrelFamilyDevice* device,
    uint64_t options, Ref<KLNError>* error, KLN4CompilerTask* task, LibraryCompletion completion)
{
    if (error) *error = nullptr;
    const DynamicLibraryKey key = dynamicLibraryKey(*device, descriptor ? descriptor->driverCompilerOptions().get() : nullptr);
    const Ref<KLNData> keyData = serializedKey(key);
    const bool async = static_cast<bool>(completion);
    trace(kTraceDynamicLibraryStart, traceObjectId, 0, async);

    // What the completion leaves for the synchronous caller.
    auto result = std::make_shared<Ref<TarnSorrelFamilyDynamicLibrary>>();
    // Shared ownership rather than stack variables, since an asynchronous handler can run after
    // this call has returned.
    auto syncError = std::make_shared<Ref<KLNError>>();
    UsageTelemetry* telemetry = compiler->telemetry();
    // Only the low 32 bits of `options` reach the request: 0x100000001 is sent as 1.
    const KLNCompileLibraryRequest request{!async, library, static_cast<uint32_t>(options), 0, keyData.get(),
                                           useKIRNTInterfaces};
    // The handler holds references to the library and device so both survive until the reply. The
    // telemetry pointer is captured raw and checked for null before use.
    compiler->compilerObject()->compileLibraryRequest_compilerTask_completionHandler(
        request, task,
        [traceId = traceObjectId, telemetry, library = Ref<KLNLibrary>(library),
         device = Ref<TarnSorrelFamilyDevice>(device), completion, result, syncError](const KLNBinaryRequestReply& reply) {
            trace(kTraceDynamicLibraryEnd, traceId, 0, 0);
            if (reply.error == KLNCompilerErrorNoError && reply.compiledObject) {
                // An error the initialiser reports is replaced by the driver's below.
                Ref<KLNError> rejected;
                // adopt takes over the reference that alloc and init produced, without adding
                // another. A null result falls through to the error path below.
                Ref<TarnSorrelFamilyDynamicLibrary> made =
                    Ref<TarnSorrelFamilyDynamicLibrary>::adopt(TarnSorrelFamilyDynamicLibrary::alloc()->initWithLibrary_binaryData_device_error(
                        library.get(), reply.compiledObject, device.get(), &rejected));
                if (made) {
                    if (telemetry) telemetry->set(0, kUsageDynamicLibrary);
                    if (reply.debugInstrumentationData)
                        made->setDebugInstrumentationData(KLNDebugInstrumentationData::initWithData(reply.debugInstrumentationData));
                    if (completion) completion(made.get(), nullptr);
                    else *result = std::move(made);
                    return;
                }
            }
            // Reached in three cases: the service reported an error, it reported none but sent no
            // binary, or the binary was rejected. In the last two reply.error is zero, so the
            // compilation error code stands in and a failure never carries the success code.
            const uint64_t code = reply.error ? static_cast<uint64_t>(reply.error) : uint64_t{KLNCompilerErrorCompilationError};
            const Ref<KLNError> failure = newCompileError(code, messageOf(reply.errorMessage), kInternalCompileErrorMessage);
            if (completion) completion(nullptr, failure.get());
            else *syncError = failure;
        });
    if (error && !async) *error = *syncError;
    // In the asynchronous form the handler never writes `*result`, so this returns null.
    return std::move(*result);
}

// Sends the request and reduces the reply to a code and message for `reply`, which runs once per
// service reply. Both start and end traces carry the function's address, where the library road
// passes 0 under the same trace codes.
void UserCommonShaderFactory::compileVisibleFunction(const KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                                     TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
                                                     bool async, KLN4CompilerTask* task, VisibleFunctionReply reply)
{
    const DynamicLibraryKey key = dynamicLibraryKey(*device, nullptr);
    trace(kTraceDynamicLibraryStart, traceObjectId, reinterpret_cast<uint64_t>(function), async);

    const Ref<KLNCompileFunctionRequestData> request =
        KLNCompileFunctionRequestData::newVisibleRequestWithFunction_descriptor(function, descriptor);
    request->setUseKIRNTInterfaces(useKIRNTInterfaces);
    request->setSync(!async);
    request->setDestinationBinaryArchive(Ref<KLNBinaryArchive>(destinationArchive));
    compiler->recordRequestTelemetry(*request);
    request->setDriverKeyData(serializedKey(key));
    request->setVendorPluginFunctionId(KLNUINT256_t{});

    // The captured reference keeps the function alive until the reply, which an asynchronous
    // caller may not wait for.
    compiler->compilerObject()->compileFunctionRequest_compilerTask_completionHandler(
        request.get(), task,
        [traceId = traceObjectId, function = Ref<KLNFunction>(function), reply = std::move(reply)](const KLNBinaryRequestReply& r) {
            trace(kTraceDynamicLibraryEnd, traceId, reinterpret_cast<uint64_t>(function.get()), 0);
            // Done before the error checks, so instrumentation data is attached even when the
            // compile failed.
            if (r.debugInstrumentationData)
                function->setDebugInstrumentationData(KLNDebugInstrumentationData::initWithData(r.debugInstrumentationData));
            const std::optional<std::string> message = messageOf(r.errorMessage);
            // Both failure branches guarantee a message; the success branch passes it on as it
            // came, possibly absent. A reply with no error and no binary counts as a compilation
            // error, so the receiver may use compiledObject whenever the code is no error.
            if (r.error != KLNCompilerErrorNoError)
                reply(r, static_cast<uint64_t>(r.error), message.value_or(kInternalCompileErrorMessage));
            else if (!r.compiledObject)
                reply(r, KLNCompilerErrorCompilationError, message.value_or(kInternalCompileErrorMessage));
            else
                reply(r, KLNCompilerErrorNoError, message);
        });
}

// Builds on compileVisibleFunction and adds the step from binary to attached library. `error` is
// written only in the synchronous form, at the end, where success stores null over any earlier
// value.
void UserCommonShaderFactory::createDynamicLibraryForFunction(const KLNFunctionDescriptor* descriptor,
                                                              KLNFunction* function, TarnSorrelFamilyDevice* device,
                                                              KLNBinaryArchive* destinationArchive, Ref<KLNError>* error,
                                                              KLN4CompilerTask* task, VisibleFunctionCompletion completion)
{
    const bool async = static_cast<bool>(completion);
    auto syncError = std::make_shared<Ref<KLNError>>();
    UsageTelemetry* telemetry = compiler->telemetry();
    compileVisibleFunction(
        descriptor, function, device, destinationArchive, async, task,
        [function = Ref<KLNFunction>(function), device = Ref<TarnSorrelFamilyDevice>(device), telemetry, completion,
         syncError](const KLNBinaryRequestReply& reply, uint64_t code, const std::optional<std::string>& message) {
            uint64_t failure = code;
            std::optional<std::string> description = message;
            // Only a successful reply's binary becomes the function's library; one the library rejects is
            // an internal compile error.
            if (code == KLNCompilerErrorNoError) {
                Ref<TarnSorrelFamilyDynamicLibrary> made =
                    Ref<TarnSorrelFamilyDynamicLibrary>::adopt(TarnSorrelFamilyDynamicLibrary::alloc()->initWithBinaryData_name_device(
                        reply.compiledObject, function->name(), device.get()));
                if (made) {
                    // Reached only once the library exists, which is why every failure leaves the
                    // function's previous object in place.
                    function->setVendorPrivate(Ref<KLNObject>(made.get()));
                    function->setPrecompiledOutput(KLNData::dataWithBytes(nullptr, 0));
                    if (telemetry) telemetry->set(0, kUsageDynamicLibrary);
                    if (completion) completion(nullptr);
                    return;
                }
                // `code` still says no error here, so both values are replaced before the error is
                // built.
                failure = KLNCompilerErrorCompilationError;
                description = kInternalCompileErrorMessage;
            }
            const Ref<KLNError> e = newCompileError(failure, description, kInternalCompileErrorMessage);
            if (completion) completion(e.get());
            else *syncError = e;
        });
    if (error && !async) *error = *syncError;
}

}  // namespace Tarn
