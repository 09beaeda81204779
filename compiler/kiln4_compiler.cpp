#include "compiler/kiln4_compiler.h"

#include <utility>

#include "compiler/tarn_binary_function.h"
#include "compiler/user_binary_function_factory.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_pipeline_factory.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/kln4_binary_function.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "render/tarn_render_pipeline_state.h"

namespace {

// The factories of a Kiln4 compiler hold trace identifier 0 (the device's own hold the device's).
constexpr uint64_t kKiln4FactoryTraceObjectId = 0;

Tarn::Compiler* compileFront(TarnSorrelFamilyDevice* device)
{
    return device->_impl ? device->_impl->_compiler.get() : nullptr;
}

// Hands the reflection to the state it belongs to (nothing for a null state).
void setReflection(KLNObject* state, KLNObject* reflection)
{
    if (auto* render = dynamic_cast<TarnSorrelFamilyRenderPipelineCommon*>(state)) render->setReflection(reflection);
    else if (auto* compute = dynamic_cast<TarnSorrelFamilyComputePipeline*>(state)) compute->setReflection(reflection);
}

}  // namespace

TarnSorrelFamilyCompiler::TarnSorrelFamilyCompiler() = default;

TarnSorrelFamilyCompiler::~TarnSorrelFamilyCompiler()
{
    // Each factory's stage factories go first, then the factory with its own queue.
    _binary_function_factory.reset();
    _pipeline_factory.reset();
    _dylib_factory.reset();
}

TarnSorrelFamilyCompiler* TarnSorrelFamilyCompiler::initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                                              const KLN4CompilerDescriptor* descriptor)
{
    if (!_KLN4Compiler::initWithDevice_descriptor(device, descriptor)) return nullptr;
    _device = Ref<TarnSorrelFamilyDevice>(device);
    Tarn::Compiler* front = compileFront(device);
    const bool stageKIRNT = Tarn::Compiler::shouldUseKIRNTInterfaces(true);
    _dylib_factory = std::make_unique<Tarn::UserBinaryFunctionFactory>(front, kKiln4FactoryTraceObjectId, stageKIRNT);
    _pipeline_factory = std::make_unique<Tarn::UserPipelineFactory>(front, kKiln4FactoryTraceObjectId, stageKIRNT);
    _binary_function_factory = std::make_unique<Tarn::UserBinaryFunctionFactory>(front, kKiln4FactoryTraceObjectId, stageKIRNT);
    _harvesting_archive = destinationBinaryArchive();
    return this;
}

void TarnSorrelFamilyCompiler::finishTask(_KLN4CompilerTask* task, const Handler& handler, KLNObject* result,
                                          KLNError* error)
{
    task->setStatus(KLN4CompilerTaskStatusFinished);
    if (handler) handler(result, error);
    task->setHasNoPendingCompletionHandlers();
}

// ---- dynamic libraries (not recorded in the pipeline data set)

Ref<TarnSorrelFamilyDynamicLibrary> TarnSorrelFamilyCompiler::newDynamicLibrary_error(KLNLibrary* library,
                                                                                    Ref<KLNError>* error)
{
    return _dylib_factory->commonShaderFactory->createDynamicLibrary(library, nullptr, _device.get(), 0, error, nullptr,
                                                                     nullptr);
}

Ref<KLN4CompilerTask> TarnSorrelFamilyCompiler::newDynamicLibrary_completionHandler(KLNLibrary* library, Handler handler)
{
    Ref<_KLN4CompilerTask> task = Ref<_KLN4CompilerTask>::adopt(
        (new _KLN4DispatchGroupCompilerTask)->initWithCompiler(this));
    _dylib_factory->commonShaderFactory->createDynamicLibrary(
        library, nullptr, _device.get(), 0, nullptr, task.get(),
        [task, handler = std::move(handler)](TarnSorrelFamilyDynamicLibrary* result, KLNError* error) {
            finishTask(task.get(), handler, result, error);
        });
    return task;
}

// ---- pipeline states

namespace {

// The shared steps of the pipeline-state forms: record, create through `create`, hand the reflection and
// the state on. `create` takes (reflection slot, error slot, task, completion).
template <class Create>
Ref<KLNObject> pipelineNow(TarnSorrelFamilyCompiler* compiler, const KLN4PipelineDescriptor* descriptor, bool compute,
                           Ref<KLNError>* error, Create create)
{
    compiler->pipelineDataSetSerializer()->addPipelineWithDescriptor(descriptor);
    Ref<KLNObject> reflection;
    Ref<KLNObject> state = create(&reflection, error, nullptr, Tarn::UserPipelineFactory::PipelineCompletion());
    setReflection(state.get(), reflection.get());
    const std::string label = descriptor ? descriptor->label() : std::string();
    if (compute) compiler->device()->_storeComputePipelineState(state.get(), label);
    else compiler->device()->_storeRenderPipelineState(state.get(), label);
    return state;
}

}  // namespace

#define TARN_KILN4_PIPELINE_LATER(compute)                                                                           \
    pipelineDataSetSerializer()->addPipelineWithDescriptor(descriptor);                                             \
    Ref<_KLN4CompilerTask> task = Ref<_KLN4CompilerTask>::adopt((new _KLN4CompilerTask)->initWithCompiler(this));   \
    Ref<TarnSorrelFamilyDevice> device = _device;                                                                    \
    const std::string label = descriptor ? descriptor->label() : std::string();                                     \
    auto completion = [task, device, label, handler = std::move(handler)](KLNObject* state, KLNObject* reflection,  \
                                                                          KLNError* error) {                        \
        setReflection(state, reflection);                                                                            \
        if (compute) device->_storeComputePipelineState(state, label);                                               \
        else device->_storeRenderPipelineState(state, label);                                                        \
        finishTask(task.get(), handler, state, error);                                                               \
    };

Ref<KLNObject> TarnSorrelFamilyCompiler::newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_error(
    const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
    const KLN4CompilerTaskOptions* options, Ref<KLNError>* error)
{
    return pipelineNow(this, descriptor, true, error, [&](Ref<KLNObject>* reflection, Ref<KLNError>* e, KLN4CompilerTask* t,
                                                          Tarn::UserPipelineFactory::PipelineCompletion c) {
        return _pipeline_factory->createComputePipeline(descriptor, linking, _device.get(), options, _harvesting_archive,
                                                        reflection, e, t, std::move(c));
    });
}

Ref<KLN4CompilerTask> TarnSorrelFamilyCompiler::newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_completionHandler(
    const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
    const KLN4CompilerTaskOptions* options, Handler handler)
{
    TARN_KILN4_PIPELINE_LATER(true)
    _pipeline_factory->createComputePipeline(descriptor, linking, _device.get(), options, _harvesting_archive, nullptr,
                                             nullptr, task.get(), std::move(completion));
    return task;
}

Ref<KLNObject> TarnSorrelFamilyCompiler::newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_error(
    const KLN4PipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
    const KLN4CompilerTaskOptions* options, Ref<KLNError>* error)
{
    return pipelineNow(this, descriptor, false, error, [&](Ref<KLNObject>* reflection, Ref<KLNError>* e, KLN4CompilerTask* t,
                                                           Tarn::UserPipelineFactory::PipelineCompletion c) {
        return _pipeline_factory->createRenderPipeline(descriptor, linking, _device.get(), options, _harvesting_archive,
                                                       reflection, e, t, std::move(c));
    });
}

Ref<KLN4CompilerTask> TarnSorrelFamilyCompiler::newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_completionHandler(
    const KLN4PipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
    const KLN4CompilerTaskOptions* options, Handler handler)
{
    TARN_KILN4_PIPELINE_LATER(false)
    _pipeline_factory->createRenderPipeline(descriptor, linking, _device.get(), options, _harvesting_archive, nullptr,
                                            nullptr, task.get(), std::move(completion));
    return task;
}

#undef TARN_KILN4_PIPELINE_LATER

Ref<KLNObject> TarnSorrelFamilyCompiler::newComputePipelineStateWithDescriptor_compilerTaskOptions_error(
    const KLN4ComputePipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Ref<KLNError>* error)
{
    return newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_error(descriptor, nullptr,
                                                                                                    options, error);
}

Ref<KLN4CompilerTask> TarnSorrelFamilyCompiler::newComputePipelineStateWithDescriptor_compilerTaskOptions_completionHandler(
    const KLN4ComputePipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Handler handler)
{
    return newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_completionHandler(
        descriptor, nullptr, options, std::move(handler));
}

Ref<KLNObject> TarnSorrelFamilyCompiler::newRenderPipelineStateWithDescriptor_compilerTaskOptions_error(
    const KLN4PipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Ref<KLNError>* error)
{
    return newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_error(descriptor, nullptr,
                                                                                                   options, error);
}

Ref<KLN4CompilerTask> TarnSorrelFamilyCompiler::newRenderPipelineStateWithDescriptor_compilerTaskOptions_completionHandler(
    const KLN4PipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Handler handler)
{
    return newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_completionHandler(
        descriptor, nullptr, options, std::move(handler));
}

// ---- binary functions

Ref<KLNObject> TarnSorrelFamilyCompiler::newBinaryFunctionWithDescriptor_compilerTaskOptions_error(
    const KLN4BinaryFunctionDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Ref<KLNError>* error)
{
    pipelineDataSetSerializer()->addBinaryFunctionWithDescriptor(descriptor);
    return _binary_function_factory->createBinaryFunction(descriptor, _device.get(), _harvesting_archive, options, error,
                                                          nullptr, nullptr);
}

Ref<KLN4CompilerTask> TarnSorrelFamilyCompiler::newBinaryFunctionWithDescriptor_compilerTaskOptions_completionHandler(
    const KLN4BinaryFunctionDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Handler handler)
{
    pipelineDataSetSerializer()->addBinaryFunctionWithDescriptor(descriptor);
    Ref<_KLN4CompilerTask> task = Ref<_KLN4CompilerTask>::adopt((new _KLN4CompilerTask)->initWithCompiler(this));
    _binary_function_factory->createBinaryFunction(
        descriptor, _device.get(), _harvesting_archive, options, nullptr, task.get(),
        [task, handler = std::move(handler)](KLNObject* function, KLNError* error) {
            finishTask(task.get(), handler, function, error);
        });
    return task;
}

// ---- specialisation (not recorded in the pipeline data set)

Ref<KLNObject> TarnSorrelFamilyCompiler::newRenderPipelineStateBySpecializationWithDescriptor_pipeline_error(
    const KLN4PipelineDescriptor* descriptor, TarnSorrelFamilyRenderPipeline* pipeline, Ref<KLNError>* error)
{
    if (!pipeline) return nullptr;
    Ref<KLNObject> state = pipeline->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
        descriptor, pipeline, nullptr, error);
    _device->_storeRenderPipelineState(state.get(), descriptor ? descriptor->label() : std::string());
    return state;
}

Ref<KLN4CompilerTask> TarnSorrelFamilyCompiler::newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler(
    const KLN4PipelineDescriptor* descriptor, TarnSorrelFamilyRenderPipeline* pipeline, Handler handler)
{
    Ref<_KLN4CompilerTask> task = Ref<_KLN4CompilerTask>::adopt((new _KLN4CompilerTask)->initWithCompiler(this));
    // The error slot is passed so that a failed specialisation reaches the handler with its error.
    Ref<KLNError> error;
    Ref<KLNObject> state =
        pipeline ? pipeline->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
                       descriptor, pipeline, handler, &error)
                 : nullptr;
    _device->_storeRenderPipelineState(state.get(), descriptor ? descriptor->label() : std::string());
    finishTask(task.get(), handler, state.get(), error.get());
    return task;
}

Ref<TarnSorrelFamilyCompiler> TarnSorrelFamilyDevice::newCompilerWithDescriptor_error(const KLN4CompilerDescriptor* descriptor,
                                                                                   Ref<KLNError>*)
{
    return Ref<TarnSorrelFamilyCompiler>::adopt(TarnSorrelFamilyCompiler::alloc()->initWithDevice_descriptor(this, descriptor));
}
