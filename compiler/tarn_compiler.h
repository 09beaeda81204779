// The device's compile front: turns a program key and a request record into a request to the external
// compiler through the framework's compiler object, and delivers the reply, parsed into a reply view,
// with its metadata to the requester's completion.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/driver_compile_completion.h"
#include "compiler/tkc_deserialized_reply.h"
#include "device/tarna_usage_telemetry.h"
#include "platform/kiln/compiler.h"
#include "platform/kiln/data.h"
#include "platform/kiln/error.h"
#include "programs/program_key.h"

namespace Tarn {

// Usage bits of telemetry word 0 set by compile requests.
inline constexpr uint64_t kUsageRequestWithBinaryArchives = 1ull << 46;
inline constexpr uint64_t kUsageRequestWithDestinationArchive = 1ull << 47;

// Error codes the driver adds to the compiler's: an unusable compile reply is reported as a compilation
// error, a failed archive lookup with code 4.
inline constexpr uint64_t kCompileErrorUnusableReply = KLNCompilerErrorCompilationError;
inline constexpr uint64_t kCompileErrorArchiveLookup = 4;
inline constexpr const char* kInternalCompileErrorMessage = "Internal error during function compilation";
inline constexpr const char* kInternalArchiveLookupErrorMessage = "Internal error during archive lookup";

// The metadata handed to requesters with a compile or archive-lookup reply.
struct CompileFunctionReplyMetadata {
    Ref<KLNData> driverStatistics;
    Ref<KLNData> compilerServiceStatistics;
    Ref<KLNData> reflection;
    Ref<KLNData> debugInstrumentationData;
    Ref<KLNData> pipelineArchiverId;
    uint64_t error = KLNCompilerErrorNoError;
    std::optional<std::string> message;
    uint64_t compileTimeNs = 0;
};

// The driver's error code for a compile outcome: 2 for compiler code 0 or 1, 3 for 2, 4 for 3, 5 beyond.
int64_t compileErrorCode(uint64_t compilerError);
// An error of the driver's domain for a compile outcome, described by the compiler's message or, without
// one, the road's default message.
Ref<KLNError> newCompileError(uint64_t compilerError, const std::optional<std::string>& message,
                              const std::string& defaultMessage);

// The identity of a request's function: what a compile stores its stage under in a destination archive
// and what a lookup asks for. Over the request's pipeline script (none: an empty one) and its function's
// bitcode hash.
KLNUINT256_t RequestFunctionIdentity(const ProgramKeyBase& key, const KLNCompileFunctionRequestData& request);

// The core's completion: (reply view, driver statistics, compiler-service statistics, reflection, debug
// instrumentation data, pipeline archiver identifier, error, message, compile time in nanoseconds). The
// view and the data objects are valid only during the call; requesters copy or retain what they keep.
template <class Reply>
using CompileCompletion = std::function<void(Reply&, KLNData*, KLNData*, KLNData*, KLNData*, KLNData*, uint64_t,
                                             const std::optional<std::string>&, uint64_t)>;
template <class Reply>
using CompileMetadataCompletion = std::function<void(Reply&, const CompileFunctionReplyMetadata&)>;

class Compiler {
public:
    // The framework's compiler object, the driver pipeline cache (may be null) and the device's usage
    // telemetry (may be null; it must outlive the front).
    explicit Compiler(Ref<KLNCompiler> compiler, Ref<KLNPipelineCache> driverPipelineCache = nullptr,
                      UsageTelemetry* telemetry = nullptr);

    // Flags of the framework's compiler object a device makes.
    static constexpr uint32_t kCompilerObjectFlags = 0x21C;
    // The device's compile front: the framework's compiler object made for the target architecture with
    // the cache identity of the compiler hash and target data. Null (reported) when the bundle has no
    // runtime library or the compiler object cannot be made.
    static std::unique_ptr<Compiler> initialize(uint32_t targetArchitecture, KLNDevice* device,
                                                const std::string& resourcePath, bool runtimeLibraryFound,
                                                Ref<KLNPipelineCache> driverPipelineCache, UsageTelemetry* telemetry);

    // True for the newer API; for the classic API the system's feature flag, read once per process.
    static bool shouldUseKIRNTInterfaces(bool newerAPI);
    static void resetKIRNTChoiceForTesting();

    // The core. The completion runs exactly once: for a synchronous request on the thread the compiler
    // answers on (the calling thread), otherwise on the default global queue.
    template <class Reply, class Key>
    void compileProgram(const Key& key, KLNCompileFunctionRequestData* request, KLN4CompilerTask* task,
                        CompileCompletion<Reply> completion)
    {
        compileProgramCore(key, request, task, completionStep<Reply>(std::move(completion)));
    }

    // The metadata form.
    template <class Reply, class Key>
    void compileProgram(const Key& key, KLNCompileFunctionRequestData* request, KLN4CompilerTask* task,
                        CompileMetadataCompletion<Reply> completion)
    {
        compileProgram<Reply>(key, request, task, withMetadata<Reply>(std::move(completion)));
    }

    // The driver-style form: a request of the key alone, looked up in the archives first and consulting
    // the driver pipeline cache when the key is precompiled to it.
    template <class Key>
    void compileProgram(const Key& key, const std::vector<Ref<KLNBinaryArchive>>& binaryArchives,
                        DriverCompileCompletion completion, bool async)
    {
        const Ref<KLNCompileFunctionRequestData> request = newDriverRequest(key, binaryArchives, async);
        compileProgram<TKCDeserializedReply>(key, request.get(), nullptr, driverCompletion(std::move(completion)));
    }

    // The driver-style form over a request the caller made (it may carry archives, a pipeline cache, or
    // a function): the completion gets the reply, error and message of the request's answer.
    template <class Key>
    void compileProgram(const Key& key, KLNCompileFunctionRequestData* request, DriverCompileCompletion completion)
    {
        compileProgram<TKCDeserializedReply>(key, request, nullptr, driverCompletion(std::move(completion)));
    }

    // Records in the usage telemetry (when recording) whether the request names binary archives and a
    // destination archive.
    void recordRequestTelemetry(const KLNCompileFunctionRequestData& request) const;

    KLNCompiler* compilerObject() const { return _compiler.get(); }
    KLNPipelineCache* driverPipelineCache() const { return _driverPipelineCache.get(); }
    UsageTelemetry* telemetry() const { return _telemetry; }

private:
    // What a compiler handler hands to the completion step, with every data object retained.
    struct Outcome : CompileFunctionReplyMetadata {
        Ref<KLNData> object;
    };
    using Step = std::function<void(Outcome&)>;

    void compileProgramCore(const ProgramKeyBase& key, KLNCompileFunctionRequestData* request, KLN4CompilerTask* task,
                            Step step);
    Ref<KLNCompileFunctionRequestData> newDriverRequest(const ProgramKeyBase& key,
                                                        const std::vector<Ref<KLNBinaryArchive>>& binaryArchives,
                                                        bool async) const;
    static CompileCompletion<TKCDeserializedReply> driverCompletion(DriverCompileCompletion completion);
    // A successful outcome without an object, or whose object does not parse, becomes error 2; an error
    // without a message gets the default message.
    static void settle(Outcome& outcome, bool parsed);

    template <class Reply>
    static Step completionStep(CompileCompletion<Reply> completion)
    {
        return [completion = std::move(completion)](Outcome& o) {
            Reply view;
            bool parsed = false;
            if (o.error == KLNCompilerErrorNoError && o.object) parsed = view.deserialize(o.object->bytes(), o.object->length());
            settle(o, parsed);
            // A view that failed to parse is partly filled; requesters get an empty one.
            Reply empty;
            completion(o.error == KLNCompilerErrorNoError ? view : empty, o.driverStatistics.get(),
                       o.compilerServiceStatistics.get(), o.reflection.get(), o.debugInstrumentationData.get(),
                       o.pipelineArchiverId.get(), o.error, o.message, o.compileTimeNs);
        };
    }

    template <class Reply>
    static CompileCompletion<Reply> withMetadata(CompileMetadataCompletion<Reply> completion)
    {
        return [completion = std::move(completion)](Reply& reply, KLNData* driverStatistics, KLNData* serviceStatistics,
                                                    KLNData* reflection, KLNData* debugData, KLNData* archiverId,
                                                    uint64_t error, const std::optional<std::string>& message,
                                                    uint64_t timeNs) {
            CompileFunctionReplyMetadata metadata{Ref<KLNData>(driverStatistics), Ref<KLNData>(serviceStatistics),
                                                  Ref<KLNData>(reflection),       Ref<KLNData>(debugData),
                                                  Ref<KLNData>(archiverId),       error,
                                                  message,                        timeNs};
            completion(reply, metadata);
        };
    }

    Ref<KLNCompiler> _compiler;
    Ref<KLNPipelineCache> _driverPipelineCache;
    UsageTelemetry* _telemetry;
};

}  // namespace Tarn
