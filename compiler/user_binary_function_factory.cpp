/*
 * Turns a Kiln 4 request for a binary function into calls on the classic function interface and
 * wraps the compiled function as the result. The request is checked and its options are copied to
 * a classic descriptor; the conversion utility then hands the function to a block that compiles
 * it, as intersection variants or as a dynamic library. With a completion, the outcome goes to
 * that callback and the call returns null. Without one, the block leaves the outcome in shared
 * slots, which are read before returning.
 */
#include "compiler/user_binary_function_factory.h"

#include "compiler/kiln4_to_3_conversion_utility.h"
#include "compiler/tarn_binary_function.h"
#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_stage_variant.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/kln4_binary_function.h"

namespace Tarn {

UserBinaryFunctionFactory::UserBinaryFunctionFactory(Compiler* compiler, uint64_t traceObjectId, bool stageKIRNT)
    : UserShaderFactory(compiler, traceObjectId, true),
      commonShaderFactory(std::make_unique<UserCommonShaderFactory>(compiler, traceObjectId, stageKIRNT))
{
}

// Defined here, where UserCommonShaderFactory's header is included, because a unique_ptr can
// delete only a complete type.
UserBinaryFunctionFactory::~UserBinaryFunctionFactory() = default;

namespace {

Ref<TarnSorrelFamilyBinaryFunction> makeBinaryFunction(KLNFunction* function)
{
    return Ref<TarnSorrelFamilyBinaryFunction>::adopt(TarnSorrelFamilyBinaryFunction::alloc()->initWithFunction(function));
}

Ref<KLNError> internalError()
{
    return KLNError::errorWithDomain_code_description(kTarnErrorDomain, 1, kBinaryFunctionInternalErrorMessage);
}

}  // namespace

Ref<TarnSorrelFamilyBinaryFunction> UserBinaryFunctionFactory::createBinaryFunction(
    const KLN4BinaryFunctionDescriptor* descriptor, TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
    const KLN4CompilerTaskOptions* taskOptions, Ref<KLNError>* error, KLN4CompilerTask* task, Completion completion)
{
    // A null descriptor becomes a null functionDescriptor. The unguarded uses of descriptor
    // further down rely on isConvertible refusing that.
    const KLN4FunctionDescriptor* functionDescriptor = descriptor ? descriptor->functionDescriptor().get() : nullptr;
    // A descriptor the conversion does not know would call no block: the request would never finish.
    if (!Kiln4To3ConversionUtility::isConvertible(functionDescriptor)) {
        const Ref<KLNError> failure = internalError();
        // The failure takes one route only: when there is a completion, *error is left untouched.
        if (completion) completion(nullptr, failure.get());
        else if (error) *error = failure;
        return nullptr;
    }

    auto classic = KLNFunctionDescriptor::functionDescriptor();
    classic->setOptions(KLNFunctionOptionCompileToBinary);
    if (const Ref<KLN4PipelineOptions>& p = descriptor->pipelineOptions();
        p && p->shaderValidation() == KLN4ShaderValidationEnabled)
        classic->setPipelineOptions(classic->pipelineOptions() | kOptionDebugInstrumentation);
    // ORed in, because a plain set would drop the compile-to-binary option stored above.
    if (descriptor->options() & KLN4BinaryFunctionOptionPipelineIndependent)
        classic->setOptions(classic->options() | KLNFunctionOptionPipelineIndependent);
    // Has to come before the conversion call, which receives the same archives through
    // classic->binaryArchives().
    if (taskOptions && !taskOptions->lookupArchives().empty())
        classic->setBinaryArchives(Kiln4To3ConversionUtility::convertBinaryArchives(taskOptions->lookupArchives()));

    struct Slots {
        Ref<KLNError> error;
        Ref<TarnSorrelFamilyBinaryFunction> result;
    };
    // On the heap and shared with the block, because with a completion the block may still run
    // after this function has returned.
    auto slots = std::make_shared<Slots>();
    // Only makes the conversion finish on the queue; nothing waits for it.
    Ref<SysDispatchGroup> group = completion ? SysDispatchGroup::create() : nullptr;
    // A bare pointer, unlike the counted references to the device, archive and task below, so this
    // factory must outlive any block still pending.
    UserCommonShaderFactory* compile = commonShaderFactory.get();
    Ref<TarnSorrelFamilyDevice> keepDevice(device);
    Ref<KLNBinaryArchive> destination(destinationArchive);
    Ref<KLN4CompilerTask> keepTask(task);

    auto functionBlock = [slots, classic, compile, keepDevice, destination, keepTask, completion](KLNFunction* function,
                                                                                                  KLNError* failure) {
        if (!function || failure) {
            // A null function that comes without an error is given the internal one, so a failure
            // is never reported as null with no reason.
            slots->error = failure ? Ref<KLNError>(failure) : internalError();
            if (completion) completion(nullptr, slots->error.get());
            return;
        }
        Ref<KLNFunction> f(function);
        TarnSorrelFamilyDevice* d = keepDevice.get();
        // With a null device, or one that needs ray tracing emulation, an intersection function
        // takes the dynamic library path instead.
        const bool intersection = f->functionType() == KLNFunctionTypeIntersection && d && !d->requiresRaytracingEmulation();
        if (intersection) {
            if (completion) {
                // The callback holds its own reference to f, which keeps the function alive until
                // it is wrapped, even if the block has long returned.
                compile->createBinaryLinkedIntersectionProgramVariants(
                    classic.get(), f.get(), d, destination.get(), true, keepTask.get(),
                    [f, completion](uint64_t code, const std::string& message) {
                        if (code != KLNCompilerErrorNoError) {
                            // This path reports a code and a text, so an error object is built
                            // here; the dynamic library path already delivers one.
                            const Ref<KLNError> e = newCompileError(code, message, kInternalCompileErrorMessage);
                            completion(nullptr, e.get());
                            return;
                        }
                        // The wrapper is a temporary that lasts until the completion returns, so a
                        // receiver that wants to keep it must take its own reference.
                        completion(makeBinaryFunction(f.get()).get(), nullptr);
                    });
                return;
            }
            compile->createIntersectionFnSet(classic.get(), f.get(), d, destination.get(), &slots->error, nullptr, nullptr);
            // On failure the result stays null, so the caller without a completion gets either a
            // function or an error.
            if (!slots->error) slots->result = makeBinaryFunction(f.get());
            return;
        }
        if (completion) {
            compile->createDynamicLibraryForFunction(classic.get(), f.get(), d, destination.get(), nullptr, keepTask.get(),
                                                     [f, completion](KLNError* e) {
                                                         if (e) completion(nullptr, e);
                                                         else completion(makeBinaryFunction(f.get()).get(), nullptr);
                                                     });
            return;
        }
        slots->error = nullptr;
        compile->createDynamicLibraryForFunction(classic.get(), f.get(), d, destination.get(), &slots->error, nullptr, nullptr);
        if (!slots->error) slots->result = makeBinaryFunction(f.get());
    };
    // Without a completion the group is null, and the block must have run by the time this call
    // returns, since the slots are read straight afterwards.
    Kiln4To3ConversionUtility::createFunction(functionDescriptor, classic->binaryArchives(), destinationArchive, false,
                                              group.get(), functionQueue.get(), device, functionBlock, nullptr);
    if (error) *error = slots->error;
    return completion ? nullptr : slots->result;
}

}  // namespace Tarn
