#pragma once
// The driver's Kiln4 compiler: builds render, mesh, tile and compute pipeline states, binary functions and
// dynamic libraries from Kiln4 descriptors through three factories of its own, records each pipeline and
// binary-function request in the framework's pipeline data set, hands finished states to the device and
// drives the compiler task it returns for asynchronous requests (status 3, the handler, then "no pending
// completion handlers").
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kiln/kln4_compiler.h"

class KLN4BinaryFunctionDescriptor;
class KLN4CompilerTaskOptions;
class KLN4ComputePipelineDescriptor;
class KLN4PipelineDescriptor;
class KLN4PipelineStageDynamicLinkingDescriptor;
class KLN4RenderPipelineDynamicLinkingDescriptor;
class KLNLibrary;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyDynamicLibrary;
class TarnSorrelFamilyRenderPipeline;

namespace Tarn {
class UserBinaryFunctionFactory;
class UserPipelineFactory;
}  // namespace Tarn

class TarnSorrelFamilyCompiler final : public _KLN4Compiler {
public:
    // (result or null, error or null); borrowed for the call.
    using Handler = std::function<void(KLNObject*, KLNError*)>;

    static TarnSorrelFamilyCompiler* alloc() { return new TarnSorrelFamilyCompiler; }
    // Consumes the allocation's reference; null when the framework's initialiser fails.
    TarnSorrelFamilyCompiler* initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                        const KLN4CompilerDescriptor* descriptor);

    Ref<TarnSorrelFamilyDynamicLibrary> newDynamicLibrary_error(KLNLibrary* library, Ref<KLNError>* error);
    Ref<KLN4CompilerTask> newDynamicLibrary_completionHandler(KLNLibrary* library, Handler handler);

    Ref<KLNObject> newComputePipelineStateWithDescriptor_compilerTaskOptions_error(
        const KLN4ComputePipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Ref<KLNError>* error);
    Ref<KLN4CompilerTask> newComputePipelineStateWithDescriptor_compilerTaskOptions_completionHandler(
        const KLN4ComputePipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Handler handler);
    Ref<KLNObject> newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_error(
        const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
        const KLN4CompilerTaskOptions* options, Ref<KLNError>* error);
    Ref<KLN4CompilerTask> newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_completionHandler(
        const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
        const KLN4CompilerTaskOptions* options, Handler handler);

    Ref<KLNObject> newRenderPipelineStateWithDescriptor_compilerTaskOptions_error(
        const KLN4PipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Ref<KLNError>* error);
    Ref<KLN4CompilerTask> newRenderPipelineStateWithDescriptor_compilerTaskOptions_completionHandler(
        const KLN4PipelineDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Handler handler);
    Ref<KLNObject> newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_error(
        const KLN4PipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
        const KLN4CompilerTaskOptions* options, Ref<KLNError>* error);
    Ref<KLN4CompilerTask> newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_completionHandler(
        const KLN4PipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
        const KLN4CompilerTaskOptions* options, Handler handler);

    Ref<KLNObject> newBinaryFunctionWithDescriptor_compilerTaskOptions_error(const KLN4BinaryFunctionDescriptor* descriptor,
                                                                             const KLN4CompilerTaskOptions* options,
                                                                             Ref<KLNError>* error);
    Ref<KLN4CompilerTask> newBinaryFunctionWithDescriptor_compilerTaskOptions_completionHandler(
        const KLN4BinaryFunctionDescriptor* descriptor, const KLN4CompilerTaskOptions* options, Handler handler);

    // Specialises the pipeline's open colour-attachment state from the descriptor (the pipeline itself when
    // nothing is open). The asynchronous form has called the handler before it returns.
    Ref<KLNObject> newRenderPipelineStateBySpecializationWithDescriptor_pipeline_error(
        const KLN4PipelineDescriptor* descriptor, TarnSorrelFamilyRenderPipeline* pipeline, Ref<KLNError>* error);
    Ref<KLN4CompilerTask> newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler(
        const KLN4PipelineDescriptor* descriptor, TarnSorrelFamilyRenderPipeline* pipeline, Handler handler);

    TarnSorrelFamilyDevice* device() const { return _device.get(); }
    // The factories, for tests and the device's accounting.
    Tarn::UserBinaryFunctionFactory* dylibFactory() const { return _dylib_factory.get(); }
    Tarn::UserPipelineFactory* pipelineFactory() const { return _pipeline_factory.get(); }
    Tarn::UserBinaryFunctionFactory* binaryFunctionFactory() const { return _binary_function_factory.get(); }
    // The destination archive every request is given (the framework's, not retained here).
    KLNBinaryArchive* harvestingArchive() const { return _harvesting_archive; }

private:
    TarnSorrelFamilyCompiler();
    ~TarnSorrelFamilyCompiler() override;

    // The finishing steps of an asynchronous request, in order.
    static void finishTask(_KLN4CompilerTask* task, const Handler& handler, KLNObject* result, KLNError* error);

    Ref<TarnSorrelFamilyDevice> _device;
    std::unique_ptr<Tarn::UserBinaryFunctionFactory> _dylib_factory;
    std::unique_ptr<Tarn::UserPipelineFactory> _pipeline_factory;
    std::unique_ptr<Tarn::UserBinaryFunctionFactory> _binary_function_factory;
    KLNBinaryArchive* _harvesting_archive = nullptr;
};
