// The user-program front of the compile exchange, shared by the shader factories: compile or archive
// lookup of a stage function, the request fields common to render-pipeline stages, and the statistics
// dictionaries of a compile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/compile_statistics.h"
#include "compiler/tarn_compiler.h"
#include "platform/kiln/compiler.h"
#include "platform/kiln/device.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/system/dispatch.h"

class KLNFunctionDescriptor;
class KLNLinkedFunctions;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyIntersectionProgram;

namespace Tarn {

class Device;
class IntersectionProgramVariantSet;
class UserIntersectionProgramKey;
namespace HAL300 {
class IntersectionPipelineSet;
}

class UserShaderFactory {
public:
    // What an archive lookup needs.
    struct ArchiveLookupRequest {
        bool lookupOnly = false;         // look the function up in the archive; do not compile
        Ref<KLNBinaryArchive> archive;
        const KLNObject* descriptor = nullptr;
        KLNFunctionType functionType = KLNFunctionTypeVertex;
    };
    // What one request for one intersection function carries.
    struct IntersectionDescriptorContext {
        Ref<KLNFunction> function;
        uint64_t descriptorOptions = 0;
        uint64_t pipelineOptions = 0;
        uint64_t keyWord = 0;
        TarnSorrelFamilyDevice* device = nullptr;
        Ref<KLNBinaryArchive> destinationArchive;
        bool usesICBCodeHeap = false;
        bool keyFlag = false;
        Ref<KLNDictionary> compilerOptions;
    };
    struct DriverRequestDataImpl : ArchiveLookupRequest {
        Ref<KLN4CompilerTask> compilerTask;
        // KIR-linked intersection compiles: the stage's linked functions and the intersection context
        // (its `function` is set per intersection function).
        Ref<KLNLinkedFunctions> linkedFunctions;
        IntersectionDescriptorContext intersectionContext;
    };
    // What the newer API's archive gives a stage request to look its function up in.
    struct ArchiveLookupInfo {
        Ref<KLNBinaryArchive> archive;
        uint64_t reserved = 0;
        const KLNObject* descriptor = nullptr;
    };
    // The dynamic libraries the function and its linked functions need, in order: first the preloaded
    // libraries that are needed, in their order, then the others as found. Empty for a null function.
    // With telemetry recording, bit 48 of usage word 0 tells that a list was not empty.
    static std::vector<Ref<KLNDynamicLibrary>> loadDynamicLibrariesForFunctions(
        const KLNDevice& device, const KLNFunction* function, const KLNLinkedFunctions* linkedFunctions,
        const std::vector<Ref<KLNDynamicLibrary>>& preloadedLibraries, Ref<KLNError>* error, UsageTelemetry* telemetry);
    // True when any visible or private linked function is an intersection function (binary ones are not
    // looked at).
    static bool hasKirLinkedIntersectionFunction(const KLNLinkedFunctions* linkedFunctions);

    // Handed to the requester after every compile or lookup; filled only by linked intersection compiles.
    struct DriverReplyDataImpl {
        std::vector<IntersectionProgramVariantSet*> intersectionVariantSets;
    };

    template <class Reply>
    using LookupCompletion = std::function<void(Reply&, const CompileFunctionReplyMetadata&)>;
    using FunctionCompletion =
        std::function<void(TKCDeserializedReply&, const CompileFunctionReplyMetadata&, DriverReplyDataImpl&)>;

    // `compiler` must outlive the factory. The serial queue is where program holders are attached to
    // functions.
    UserShaderFactory(Compiler* compiler, uint64_t traceObjectId, bool useKIRNTInterfaces);
    virtual ~UserShaderFactory();
    UserShaderFactory(const UserShaderFactory&) = delete;
    UserShaderFactory& operator=(const UserShaderFactory&) = delete;

    // Compiles the stage function of the request, or with `lookupOnly` looks it up in the archive only.
    template <class Key>
    void compileFunction_Impl(const Key& key, KLNCompileFunctionRequestData* request,
                              const DriverRequestDataImpl& driverRequest, FunctionCompletion completion)
    {
        if (driverRequest.lookupOnly) {
            lookupByScript<TKCDeserializedReply>(key, request, driverRequest, std::move(completion));
            return;
        }
        compiler->compileProgram<TKCDeserializedReply>(
            key, request, driverRequest.compilerTask.get(),
            CompileMetadataCompletion<TKCDeserializedReply>(
                [completion = std::move(completion)](TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m) {
                    DriverReplyDataImpl none;
                    completion(reply, m, none);
                }));
    }

    // Looks the function up in the binary archive, synchronously on the calling thread.
    template <class Reply>
    void lookupFunction(const ArchiveLookupRequest& lookup, const KLNUINT256_t& functionId,
                        LookupCompletion<Reply> completion) const
    {
        CompileFunctionReplyMetadata metadata;
        Ref<KLNData> binary;
        const Ref<KLNArchiveReply> reply = archiveReply(lookup, functionId, metadata, binary);
        Reply view;
        if (metadata.error == KLNCompilerErrorNoError && !view.deserialize(binary->bytes(), binary->length())) {
            metadata.error = kCompileErrorArchiveLookup;
            metadata.message = kInternalArchiveLookupErrorMessage;
        }
        if (metadata.error != KLNCompilerErrorNoError) {
            Reply empty;
            completion(empty, metadata);
            return;
        }
        completion(view, metadata);
    }

    // The request fields common to every render-pipeline stage.
    template <class Descriptor>
    void initializeCommonRequestData(KLNCompileFunctionRequestData* request, const Descriptor& descriptor,
                                     uint64_t apiOptions, uint64_t requestOptions) const
    {
        request->setBinaryArchives(descriptor.binaryArchives());
        setPipelineOptions(request, apiOptions, requestOptions);
        request->setTimeoutInSeconds(descriptor.compilerTimeoutInSeconds());
        if (Ref<KLNData> script = descriptor.newPipelineScript()) request->setKirScript(std::move(script));
        request->setGpuCompilerSPIOptions(descriptor.gpuCompilerSPIOptions());
    }

    // Compile-time statistics of one compile. Driver statistics shorter than their record are treated as
    // carrying no times.
    void fillCompilePerformanceStatisticsDictionary(const KLNData* driverStatistics, const KLNData* serviceStatistics,
                                                    KLNMutableDictionary* dictionary, uint64_t compileTimeNs,
                                                    const std::string& functionName, bool serviceTimeFlag) const;
    // Performance statistics of the compiled code (a new dictionary, owned by the caller).
    Ref<KLNMutableDictionary> createPerformanceStatisticsDictionary(const CompileStatistics& statistics,
                                                                    const std::string& extraKey,
                                                                    KLNDictionaryValue extraValue) const;

    // ---- intersection functions (compiler/user_shader_factory_intersection.*) ----
    // What a finished compile hands on.
    struct IntersectionReplyMetadata {
        Ref<KLNData> reflection;
        Ref<KLNObject> auxiliaryOutput;
        uint64_t error = 0;
        std::optional<std::string> message;
    };
    using IntersectionCompileDone = std::function<void(const TKCReplyArray*, const IntersectionReplyMetadata&)>;
    using IntersectionCompileBlock =
        std::function<void(const UserIntersectionProgramKey&, TarnSorrelFamilyIntersectionProgram*, IntersectionCompileDone)>;
    // (variant set or null, error, message); the set belongs to the function's program.
    using IntersectionCompletion = std::function<void(IntersectionProgramVariantSet*, uint64_t, const std::string&)>;
    // The variant sets of a stage's KIR-linked intersection functions, or the first error.
    struct KirLinkedIntersectionResult {
        uint64_t error = 0;
        std::string message;
        std::vector<IntersectionProgramVariantSet*> variantSets;
    };
    // Resource indices of linked functions, parallel to the linked-function arrays (absent: 0).
    struct IntersectionResourceIndices {
        std::vector<uint32_t> functions;
        std::vector<uint32_t> privateFunctions;
        std::vector<uint32_t> binaryFunctions;
    };

    // One compile per distinct key of a function; later requests wait for it and share its set.
    void createIntersectionProgramVariants_impl(const IntersectionDescriptorContext& context, bool async,
                                                TarnSorrelFamilyIntersectionProgram* program,
                                                IntersectionCompileBlock compileBlock, IntersectionCompletion completion);
    // Compiles a binary-linked intersection function as a visible-function request.
    void createBinaryLinkedIntersectionProgramVariants(KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                                       TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
                                                       bool async, KLN4CompilerTask* task,
                                                       std::function<void(uint64_t, const std::string&)> completion);
    KirLinkedIntersectionResult createKirLinkedIntersectionVariantSets(const TKCReplyArray& replyArray,
                                                                       const IntersectionReplyMetadata& metadata,
                                                                       const KLNLinkedFunctions* linkedFunctions,
                                                                       const IntersectionDescriptorContext& context);
    std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>> createIntersectionPipelineSets(
        Device& device, const std::vector<IntersectionProgramVariantSet*>& variantSets,
        const KLNLinkedFunctions* linkedFunctions, uint32_t maxCallDepth,
        const IntersectionResourceIndices* resourceIndices = nullptr);
    // The program attached to the function, attached now (on the function queue) when missing.
    TarnSorrelFamilyIntersectionProgram* intersectionProgramFor(KLNFunction* function, uint64_t descriptorOptions);
    // Compiles a stage together with its KIR-linked intersection functions (defined in
    // compiler/user_shader_factory_intersection.h).
    template <class Key>
    void compileFunctionWithKirLinkedIntersectionFunction_Impl(const Key& key, KLNCompileFunctionRequestData* request,
                                                               DriverRequestDataImpl driverRequest,
                                                               FunctionCompletion completion);

    Compiler* compiler;
    uint64_t traceObjectId;
    Ref<SysDispatchQueue> functionQueue;
    bool useKIRNTInterfaces;

private:
    // The tile stage sets its request's fields one by one (its requests carry no time-out).
    friend struct TileStageTraits;
    static void setPipelineOptions(KLNCompileFunctionRequestData* request, uint64_t apiOptions, uint64_t requestOptions);
    // The archive's reply; `metadata` carries the reflection and, on failure, error 4 and the message.
    static Ref<KLNArchiveReply> archiveReply(const ArchiveLookupRequest& lookup, const KLNUINT256_t& functionId,
                                             CompileFunctionReplyMetadata& metadata, Ref<KLNData>& binary);

    template <class Reply, class Key>
    void lookupByScript(const Key& key, KLNCompileFunctionRequestData* request, const DriverRequestDataImpl& lookup,
                        FunctionCompletion completion) const
    {
        // A lookup without a pipeline script has no function identity; it is a failed lookup.
        const Ref<KLNData> script = request->kirScript();
        if (!script) {
            CompileFunctionReplyMetadata metadata;
            metadata.error = kCompileErrorArchiveLookup;
            metadata.message = kInternalArchiveLookupErrorMessage;
            Reply empty;
            DriverReplyDataImpl none;
            completion(empty, metadata, none);
            return;
        }
        lookupFunction<Reply>(lookup, RequestFunctionIdentity(key, *request),
                              LookupCompletion<Reply>([&completion](Reply& reply, const CompileFunctionReplyMetadata& m) {
                                  DriverReplyDataImpl none;
                                  completion(reply, m, none);
                              }));
    }
};

}  // namespace Tarn
