/*
 * Carries a program key through the system compiler and brings the reply back as an Outcome.
 * compileProgramCore serialises the key into the request, then takes one of two paths: a request
 * with a function is sent whole, a driver program sends only its key data. Both replies end in the
 * same dispatch lambda, which runs the caller's step directly or on a queue. Around this stand the
 * helpers that choose error codes, fill in missing messages and build driver requests.
 */
#include "compiler/tarn_compiler.h"

#include <memory>

#include "device/support/tarns_fatal.h"
#include "device/tarna_device_template.h"
#include "platform/system/config.h"
#include "platform/system/dispatch.h"
#include "platform/system/time.h"

namespace Tarn {
namespace {

// -1 not read yet, else 0 or 1.
std::atomic<int> kirntChoice{-1};

// The product is formed in 128 bits because it can pass 64 bits before the division. With a time
// base of 125/3, 24,000,000 ticks give 3,000,000,000 / 3 = 1,000,000,000 ns, but a 64-bit product
// would wrap beyond about 1.47e17 ticks.
uint64_t ticksToNanoseconds(uint64_t ticks)
{
    // The host time base is read once per process.
    static const SysTimebase timebase = [] {
        SysTimebase t{1, 1};
        // If the time base can't be read, ticks count as nanoseconds; this also keeps the division
        // away from a zero denominator.
        if (SysTimebaseInfo(&t) != 0 || t.denom == 0) t = {1, 1};
        return t;
    }();
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * timebase.numer / timebase.denom);
}

}  // namespace

KLNUINT256_t RequestFunctionIdentity(const ProgramKeyBase& key, const KLNCompileFunctionRequestData& request)
{
    // Both references are held in locals so that the script's bytes stay alive while the span over
    // them is in use. A missing script counts as an empty span.
    const Ref<KLNData> script = request.kirScript();
    const Ref<KLNFunction> function = request.function();
    return ProgramKeyFunctionIdentity(key, script ? script->span() : std::span<const uint8_t>{},
                                      function ? function->bitCodeHash() : KLNUINT256_t{});
}

int64_t compileErrorCode(uint64_t compilerError)
{
    switch (compilerError) {
    case KLNCompilerErrorNoError:
    case KLNCompilerErrorFatalError: return 2;
    case KLNCompilerErrorCompilationError: return 3;
    case KLNCompilerErrorTimeout: return 4;
    // Every compiler error not named above shares code 5, so a new error value needs no change
    // here to be reported.
    default: return 5;
    }
}

Ref<KLNError> newCompileError(uint64_t compilerError, const std::optional<std::string>& message,
                              const std::string& defaultMessage)
{
    // Only an absent message takes the default; a message that is present but empty is kept as it
    // is.
    return KLNError::errorWithDomain_code_description(kTarnErrorDomain, compileErrorCode(compilerError),
                                                      message ? *message : defaultMessage);
}

Compiler::Compiler(Ref<KLNCompiler> compiler, Ref<KLNPipelineCache> driverPipelineCache, UsageTelemetry* telemetry)
    : _compiler(std::move(compiler)), _driverPipelineCache(std::move(driverPipelineCache)), _telemetry(telemetry)
{
}

bool Compiler::shouldUseKIRNTInterfaces(bool newerAPI)
{
    // Callers of the newer API never touch the stored choice, so they neither read the feature
    // switch nor fix its value for others.
    if (newerAPI) return true;
    int choice = kirntChoice.load(std::memory_order_acquire);
    if (choice < 0) {
        choice = SysFeatureEnabled("Tarn", "enable_kirnt_interfaces_for_kiln3") ? 1 : 0;
        int expected = -1;
        // Several threads may read the switch at once, but only the first to store wins. The
        // failed exchange puts the winner's value in expected, and the others return that, so all
        // agree on one choice.
        if (!kirntChoice.compare_exchange_strong(expected, choice, std::memory_order_acq_rel)) choice = expected;
    }
    return choice == 1;
}

void Compiler::resetKIRNTChoiceForTesting()
{
    kirntChoice.store(-1, std::memory_order_release);
}

void Compiler::settle(Outcome& o, bool parsed)
{
    // A reply without an error whose object couldn't be parsed is turned into a failure, and any
    // message it had is replaced. A real compiler error keeps its own text and gets the general
    // one only when it came without any.
    if (o.error == KLNCompilerErrorNoError && !parsed) {
        o.error = kCompileErrorUnusableReply;
        o.message = kInternalCompileErrorMessage;
    } else if (o.error != KLNCompilerErrorNoError && !o.message) {
        o.message = kInternalCompileErrorMessage;
    }
}

void Compiler::recordRequestTelemetry(const KLNCompileFunctionRequestData& request) const
{
    if (_telemetry && _telemetry->recording.load(std::memory_order_relaxed)) {
        _telemetry->set(0, request.binaryArchives().empty() ? 0 : kUsageRequestWithBinaryArchives);
        _telemetry->set(0, request.destinationBinaryArchive() ? kUsageRequestWithDestinationArchive : 0);
    }
}

void Compiler::compileProgramCore(const ProgramKeyBase& key, KLNCompileFunctionRequestData* request,
                                  KLN4CompilerTask* task, Step step)
{
    recordRequestTelemetry(*request);

    const void* stream = nullptr;
    size_t streamBytes = 0;
    key.serialize(stream, streamBytes);
    const Ref<KLNData> keyData = KLNData::dataWithBytes(stream, streamBytes);
    // The driver path below reads the key back from the request, so it must be set before the
    // paths part.
    request->setDriverKeyData(keyData);
    // Without a pipeline script the request gets no function identity here.
    if (request->kirScript()) request->setVendorPluginFunctionId(RequestFunctionIdentity(key, *request));

    // The completion step runs on the answering thread for synchronous requests, otherwise on the
    // default global queue. The step is shared so the handler can be copied.
    const bool sync = request->sync();
    // The lambda below captures the sync flag and the step by value, so a late reply doesn't
    // depend on this call's locals.
    auto shared = std::make_shared<Step>(std::move(step));
    auto dispatch = [sync, shared](Outcome outcome) {
        if (sync) {
            (*shared)(outcome);
            return;
        }
        // The outcome is moved into shared storage, so copying the queued block copies two
        // pointers and not the reply's contents.
        SysDispatchQueue::globalQueue()->async(
            [shared, outcome = std::make_shared<Outcome>(std::move(outcome))] { (*shared)(*outcome); });
    };

    if (request->function()) {
        // The time runs from just before the request to the arrival of the reply; waiting on the
        // global queue afterwards isn't counted.
        const uint64_t start = SysAbsoluteTime();
        _compiler->compileFunctionRequest_compilerTask_completionHandler(
            request, task, [dispatch, start](const KLNBinaryRequestReply& reply) {
                Outcome o;
                o.object = Ref<KLNData>(reply.compiledObject);
                o.driverStatistics = Ref<KLNData>(reply.driverStatistics);
                o.compilerServiceStatistics = Ref<KLNData>(reply.compilerServiceStatistics);
                o.reflection = Ref<KLNData>(reply.reflectionData);
                o.debugInstrumentationData = Ref<KLNData>(reply.debugInstrumentationData);
                o.pipelineArchiverId = Ref<KLNData>(reply.pipelineArchiverId);
                o.error = static_cast<uint64_t>(reply.error);
                // Without an error text the message stays unset, which is what settle looks for.
                if (reply.errorMessage) o.message = reply.errorMessage;
                o.compileTimeNs = ticksToNanoseconds(SysAbsoluteTime() - start);
                dispatch(std::move(o));
            });
        return;
    }

    // A driver program: the request carries only the key.
    if (request->frameworkData() || request->pipelineOptions()) tarnsFailedAssertionRequestWithoutFunction();
    // This reply fills only the object, reflection, error and message; statistics, archiver id and
    // compile time keep the Outcome's defaults.
    auto handlerA = [dispatch](const KLNCompiledRequestReply& reply) {
        Outcome o;
        o.object = Ref<KLNData>(reply.compiledObject);
        o.reflection = Ref<KLNData>(reply.reflectionData);
        o.error = static_cast<uint64_t>(reply.error);
        if (reply.errorMessage) o.message = reply.errorMessage;
        dispatch(std::move(o));
    };
    KLNData* driverKeyData = request->driverKeyData().get();
    // Archives are passed only when there are some. The false argument asks that a miss in them
    // not count as a failure.
    if (!request->binaryArchives().empty())
        _compiler->compileRequest_binaryArchives_failOnBinaryArchiveMiss_pipelineCache_sync_completionHandler(
            driverKeyData, request->binaryArchives(), false, request->pipelineCache().get(), sync, handlerA);
    else
        _compiler->compileRequest_pipelineCache_sync_completionHandler(driverKeyData, request->pipelineCache().get(),
                                                                       sync, handlerA);
}

// No function is set on the request, so compileProgramCore sends it down the driver path. The
// driver's cache is given only for keys that say they are precompiled to it; other keys get none.
Ref<KLNCompileFunctionRequestData> Compiler::newDriverRequest(const ProgramKeyBase& key,
                                                              const std::vector<Ref<KLNBinaryArchive>>& binaryArchives,
                                                              bool async) const
{
    auto request = makeRef<KLNCompileFunctionRequestData>();
    request->setSync(!async);
    request->setPipelineCache(key.isPrecompiledToPipelineCache() ? _driverPipelineCache : nullptr);
    request->setBinaryArchives(binaryArchives);
    return request;
}

// Adapts a driver program's short completion to the general one: reply, error and message are
// passed on, the other data and the compile time are dropped.
CompileCompletion<TKCDeserializedReply> Compiler::driverCompletion(DriverCompileCompletion completion)
{
    return [completion = std::move(completion)](TKCDeserializedReply& reply, KLNData*, KLNData*, KLNData* reflection,
                                                KLNData*, KLNData*, uint64_t error,
                                                const std::optional<std::string>& message, uint64_t) {
        // No reflection is asked for with a driver program.
        if (reflection) tarnsFailedAssertionNoReflectionData();
        completion(reply, error, message);
    };
}

}  // namespace Tarn
