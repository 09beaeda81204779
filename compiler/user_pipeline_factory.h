#pragma once
// The pipeline factory of the Kiln4 compiler: converts a Kiln4 pipeline descriptor into a classic one and
// hands it to the classic pipeline creation of its own common shader factory (render, mesh, compute) or
// tile shader factory (tile). Asynchronous requests let the descriptor's functions finish on the
// factory's serial queue first and create the pipeline there.
#include <cstdint>
#include <functional>
#include <memory>

#include "compiler/user_shader_factory.h"

class KLN4CompilerTaskOptions;
class KLN4ComputePipelineDescriptor;
class KLN4PipelineDescriptor;
class KLN4PipelineStageDynamicLinkingDescriptor;
class KLN4RenderPipelineDynamicLinkingDescriptor;
class KLNComputePipelineReflection;
class TarnSorrelFamilyComputePipeline;
class TarnSorrelFamilyDevice;

namespace Tarn {

class UserCommonShaderFactory;
class UserTileShaderFactory;

// The base members (compile front, trace identifier, its own function-object queue, the KIRNT flag) are
// those of every shader factory; the two stage factories are owned and die with it.
class UserPipelineFactory final : public UserShaderFactory {
public:
    // (pipeline state or null, reflection or null, error or null); borrowed for the call.
    using PipelineCompletion = std::function<void(KLNObject*, KLNObject*, KLNError*)>;

    // The factory and its stage factories use the KIRNT interfaces when `stageKIRNT` says so; the
    // factory's own flag is set.
    UserPipelineFactory(Compiler* compiler, uint64_t traceObjectId, bool stageKIRNT);
    ~UserPipelineFactory() override;

    // A render, mesh or tile pipeline state. Without a completion the call is synchronous: the new state
    // or null with `*error` set. With one the result is null and the completion gets the outcome once,
    // from the factory's queue. A descriptor of no render kind fails with code 2 either way.
    Ref<KLNObject> createRenderPipeline(const KLN4PipelineDescriptor* descriptor,
                                        const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
                                        TarnSorrelFamilyDevice* device, const KLN4CompilerTaskOptions* taskOptions,
                                        KLNBinaryArchive* destinationArchive, Ref<KLNObject>* reflection,
                                        Ref<KLNError>* error, KLN4CompilerTask* task, PipelineCompletion completion);
    // A compute pipeline state, the same way.
    Ref<KLNObject> createComputePipeline(const KLN4ComputePipelineDescriptor* descriptor,
                                         const KLN4PipelineStageDynamicLinkingDescriptor* linking,
                                         TarnSorrelFamilyDevice* device, const KLN4CompilerTaskOptions* taskOptions,
                                         KLNBinaryArchive* destinationArchive, Ref<KLNObject>* reflection,
                                         Ref<KLNError>* error, KLN4CompilerTask* task, PipelineCompletion completion);

    std::unique_ptr<UserCommonShaderFactory> commonShaderFactory;
    std::unique_ptr<UserTileShaderFactory> tileShaderFactory;
};

}  // namespace Tarn
