// The user-program front of the compile exchange, shared by the shader factories: compile or archive
// lookup of a stage function, the request fields common to render-pipeline stages, and the statistics
// dictionaries of a compile.
#pragma once

#include <cstdint>
#include <functional>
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

namespace Tarn {

class IntersectionProgramVariantSet;

class UserShaderFactory {
public:
    // What an archive lookup needs.
    struct ArchiveLookupRequest {
        bool lookupOnly = false;         // look the function up in the archive; do not compile
        Ref<KLNBinaryArchive> archive;
        const KLNObject* descriptor = nullptr;
        KLNFunctionType functionType = KLNFunctionTypeVertex;
    };
    struct DriverRequestDataImpl : ArchiveLookupRequest {
        Ref<KLN4CompilerTask> compilerTask;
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

    Compiler* compiler;
    uint64_t traceObjectId;
    Ref<SysDispatchQueue> functionQueue;
    bool useKIRNTInterfaces;

private:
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
        lookupFunction<Reply>(lookup, ProgramKeyFunctionIdentity(key, script->span()),
                              LookupCompletion<Reply>([&completion](Reply& reply, const CompileFunctionReplyMetadata& m) {
                                  DriverReplyDataImpl none;
                                  completion(reply, m, none);
                              }));
    }
};

}  // namespace Tarn
