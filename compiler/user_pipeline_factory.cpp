/*
 * Creates render, mesh, tile and compute pipelines from KLN4 descriptors by converting each into
 * its classic descriptor and calling the classic creation code of the common or tile shader
 * factory. Both create methods go through convertAndCreate, which takes a conversion callback, run
 * during the call, and a creation callback, run once the converted functions are made. The
 * completion decides the mode: without one the pipeline is returned and errors go into the error
 * slot; with one the call returns null and the result arrives through the completion. The creation
 * callbacks therefore hold the objects they need by reference count.
 */
#include "compiler/user_pipeline_factory.h"

#include <utility>

#include "compiler/kiln4_descriptor_conversion.h"
#include "compiler/kiln4_to_3_conversion_utility.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_render_pipeline.h"
#include "compiler/user_tile_shader_factory.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_reflection.h"
#include "platform/kiln/kln4_archive.h"
#include "platform/kiln/kln4_binary_function.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/system/dispatch.h"

namespace Tarn {

namespace {

constexpr int64_t kInternalPipelineErrorCode = 2;
constexpr const char* kComputePipelineInternalErrorMessage = "Internal error during compute pipeline creation";

using Completion = UserPipelineFactory::PipelineCompletion;

// Fails a request: through the completion when it has one, else into the error slot.
void fail(Ref<KLNError> error, Ref<KLNError>* errorSlot, const Completion& completion)
{
    // The completion takes precedence, and the error slot is then left untouched. It gets only a
    // borrowed error pointer, while the slot takes over the reference. With neither, the error is
    // dropped.
    if (completion) completion(nullptr, nullptr, error.get());
    else if (errorSlot) *errorSlot = std::move(error);
}

// The classic binary archives of the task options' lookup archives; none without lookup archives.
std::optional<Kiln4DescriptorConversion::Archives> lookupArchives(const KLN4CompilerTaskOptions* taskOptions)
{
    // Null options and an empty archive list are treated alike. The empty optional later becomes a
    // null pointer, so the conversion can tell that no lookup was asked for.
    if (!taskOptions || taskOptions->lookupArchives().empty()) return std::nullopt;
    return Kiln4To3ConversionUtility::convertBinaryArchives(taskOptions->lookupArchives());
}

// Converts the descriptor, then creates the pipeline with `create` (classic descriptor, option word):
// at once without a completion, else on the queue once the conversion's functions are all made. A
// function the conversion could not make fails the request with the conversion's first error, or with
// code 2 and the road's internal message.
template <class Classic, class Convert, class Create>
Ref<KLNObject> convertAndCreate(SysDispatchQueue* queue, const KLN4PipelineDescriptor* descriptor,
                                const KLN4CompilerTaskOptions* taskOptions, const char* internalMessage,
                                Ref<KLNError>* errorSlot, Completion completion, Convert convert, Create create)
{
    const std::optional<Kiln4DescriptorConversion::Archives> archives = lookupArchives(taskOptions);
    // The group exists only for an asynchronous request, and its absence is what selects the
    // immediate road further down.
    Ref<SysDispatchGroup> group = completion ? SysDispatchGroup::create() : nullptr;
    // Counted by reference because the conversion fills it in and the step reads it, possibly
    // after this function has returned.
    Ref<Kiln4ConversionFailure> failure = makeRef<Kiln4ConversionFailure>();
    // With a group, the classic descriptor may still lack functions when this returns. It must not
    // be used for creation before the group has finished.
    Ref<Classic> classic = convert(group.get(), archives ? &*archives : nullptr, failure.get());
    Ref<KLN4PipelineOptions> options = descriptor->options();
    // Everything is captured by value because the step may run after this call has ended. The
    // internal message is kept as a bare pointer, so it has to be a string that lives on, such as
    // a constant.
    auto step = [classic, options, failure, internalMessage, errorSlot, completion, create]() -> Ref<KLNObject> {
        // Besides returning the option word, this is handed the classic descriptor, so it comes
        // before creation. On a failed conversion the word goes unused.
        const uint64_t word = Kiln4DescriptorConversion::convertPipelineOptions(options.get(), classic.get());
        // Tested inside the step and not right after the conversion, since an asynchronous
        // function can still fail in between.
        if (failure->failed()) {
            Ref<KLNError> error = failure->error();
            if (!error) error = KLNError::errorWithDomain_code_description(kTarnErrorDomain, kInternalPipelineErrorCode,
                                                                           internalMessage);
            fail(std::move(error), errorSlot, completion);
            return nullptr;
        }
        return create(classic.get(), word);
    };
    // Without a group the conversion has already run to its end, so the step runs on the calling
    // thread and its pipeline is the return value.
    if (!group) return step();
    // The step's return value is discarded here, as the completion delivers the result. The null
    // returned next therefore means pending, not failed.
    group->notify(queue, [step] { step(); });
    return nullptr;
}

}  // namespace

// Both stage factories get the same compiler, trace ID and flag as each other, so their work is
// traced under one object.
UserPipelineFactory::UserPipelineFactory(Compiler* compiler_, uint64_t traceObjectId_, bool stageKIRNT)
    : UserShaderFactory(compiler_, traceObjectId_, true),
      commonShaderFactory(std::make_unique<UserCommonShaderFactory>(compiler_, traceObjectId_, stageKIRNT)),
      tileShaderFactory(std::make_unique<UserTileShaderFactory>(compiler_, traceObjectId_, stageKIRNT))
{
}

// Defaulted in this source file because the unique pointers need the complete factory types in
// order to delete them, and the headers included here provide those.
UserPipelineFactory::~UserPipelineFactory() = default;

Ref<KLNObject> UserPipelineFactory::createRenderPipeline(const KLN4PipelineDescriptor* descriptor,
                                                         const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
                                                         TarnSorrelFamilyDevice* device,
                                                         const KLN4CompilerTaskOptions* taskOptions,
                                                         KLNBinaryArchive* destinationArchive, Ref<KLNObject>* reflection,
                                                         Ref<KLNError>* error, KLN4CompilerTask* task,
                                                         PipelineCompletion completion)
{
    SysDispatchQueue* queue = functionQueue.get();
    // Counted references to the device, archive and task are taken up front, so the creation
    // callback can still use them after the caller's own references are gone.
    Ref<TarnSorrelFamilyDevice> deviceRef(device);
    Ref<KLNBinaryArchive> destination(destinationArchive);
    Ref<KLN4CompilerTask> taskRef(task);
    // One render kind: its conversion, then `road` (the classic creation) with the classic descriptor.
    auto kind = [&]<class Classic, class Kiln4>(const Kiln4* kiln4, const char* internalMessage, auto conversion,
                                                auto road) {
        // The classic type is named explicitly at each call, while the KLN4 type is deduced from
        // the descriptor pointer.
        return convertAndCreate<Classic>(
            queue, descriptor, taskOptions, internalMessage, error, completion,
            [&](SysDispatchGroup* group, const Kiln4DescriptorConversion::Archives* archives, Kiln4ConversionFailure* failure) {
                // This callback may capture by reference because it runs before convertAndCreate
                // returns. The creation callback below captures by value because it may run later.
                return conversion(kiln4, linking, group, queue, device, archives, destinationArchive, failure);
            },
            [road, deviceRef, destination, taskRef, reflection, error, completion](Classic* classic, uint64_t word) {
                return road(classic, deviceRef.get(), destination.get(), word, reflection, error, nullptr, taskRef.get(),
                            completion);
            });
    };
    // Wrapping the member call in a generic lambda lets it be passed along as one value, with the
    // classic descriptor type settled at the call. The arguments are passed on as lvalues, so
    // nothing is moved out of the callback.
    auto common = [this](auto&&... arguments) { return commonShaderFactory->createRenderPipeline_impl(arguments...); };
    auto tileRoad = [this](auto&&... arguments) { return tileShaderFactory->createTileRenderPipeline_impl(arguments...); };
    // The dynamic type of the descriptor picks the road. A null descriptor fails all three casts
    // and ends in the error below, so it needs no test of its own.
    if (const auto* render = dynamic_cast<const KLN4RenderPipelineDescriptor*>(descriptor))
        return kind.operator()<KLNRenderPipelineDescriptor>(render, kRenderPipelineInternalErrorMessage,
                                                            &Kiln4DescriptorConversion::createKLNRenderPipelineDescriptor, common);
    if (const auto* mesh = dynamic_cast<const KLN4MeshRenderPipelineDescriptor*>(descriptor))
        return kind.operator()<KLNMeshRenderPipelineDescriptor>(
            mesh, kRenderPipelineInternalErrorMessage, &Kiln4DescriptorConversion::createKLNMeshRenderPipelineDescriptor, common);
    // Tile pipelines differ from the other two kinds in both the factory used and the internal
    // error message.
    if (const auto* tile = dynamic_cast<const KLN4TileRenderPipelineDescriptor*>(descriptor))
        return kind.operator()<KLNTileRenderPipelineDescriptor>(
            tile, kTilePipelineInternalErrorMessage, &Kiln4DescriptorConversion::createKLNTileRenderPipelineDescriptor, tileRoad);
    // A descriptor of no render kind: reported, so that an asynchronous request still finishes.
    fail(KLNError::errorWithDomain_code_description(kTarnErrorDomain, kInternalPipelineErrorCode,
                                                    kRenderPipelineInternalErrorMessage),
         error, completion);
    return nullptr;
}

Ref<KLNObject> UserPipelineFactory::createComputePipeline(const KLN4ComputePipelineDescriptor* descriptor,
                                                          const KLN4PipelineStageDynamicLinkingDescriptor* linking,
                                                          TarnSorrelFamilyDevice* device,
                                                          const KLN4CompilerTaskOptions* taskOptions,
                                                          KLNBinaryArchive* destinationArchive, Ref<KLNObject>* reflection,
                                                          Ref<KLNError>* error, KLN4CompilerTask* task,
                                                          PipelineCompletion completion)
{
    // No cast filters out null here as it does for render pipelines, and convertAndCreate
    // dereferences the descriptor for its options.
    if (!descriptor) {
        fail(KLNError::errorWithDomain_code_description(kTarnErrorDomain, kInternalPipelineErrorCode,
                                                        kComputePipelineInternalErrorMessage),
             error, completion);
        return nullptr;
    }
    SysDispatchQueue* queue = functionQueue.get();
    Ref<KLNBinaryArchive> destination(destinationArchive);
    Ref<KLN4CompilerTask> taskRef(task);
    UserCommonShaderFactory::ComputePipelineCompletion computeCompletion;
    // Left empty for a synchronous request. Wrapping an empty completion would yield a callback
    // that looks set and then calls nothing valid. The wrapper itself only turns the compute types
    // into the general ones.
    if (completion)
        computeCompletion = [completion](TarnSorrelFamilyComputePipeline* state, KLNComputePipelineReflection* r,
                                         KLNError* e) { completion(state, r, e); };
    return convertAndCreate<KLNComputePipelineDescriptor>(
        queue, descriptor, taskOptions, kComputePipelineInternalErrorMessage, error, completion,
        [&](SysDispatchGroup* group, const Kiln4DescriptorConversion::Archives* archives, Kiln4ConversionFailure* failure) {
            return Kiln4DescriptorConversion::createKLNComputePipelineDescriptor(descriptor, linking, group, queue, device,
                                                                                 archives, destinationArchive, failure);
        },
        [this, device = Ref<TarnSorrelFamilyDevice>(device), destination, taskRef, reflection, error, computeCompletion](
            KLNComputePipelineDescriptor* classic, uint64_t word) -> Ref<KLNObject> {
            // The caller's slot holds a general object reference, whose address cannot stand in
            // for that of a typed one. The reflection is therefore received in a local and moved
            // over afterwards.
            Ref<KLNComputePipelineReflection> computeReflection;
            // A null reflection argument tells the creation code that the caller did not ask for
            // reflection.
            Ref<TarnSorrelFamilyComputePipeline> state = commonShaderFactory->createComputePipeline_impl(
                classic, device.get(), destination.get(), word, reflection ? &computeReflection : nullptr, error, nullptr,
                taskRef.get(), computeCompletion);
            // The slot is assigned whether or not a pipeline was made, so its previous content
            // does not survive this step.
            if (reflection) *reflection = std::move(computeReflection);
            return state;
        });
}

}  // namespace Tarn
