/*
 * Supplies the steps that user-shader compiles share whatever their stage: gathering dynamic
 * libraries, setting pipeline options, looking a function up in a binary archive and turning
 * compile figures into dictionaries. An archive lookup starts in the header's lookupFunction,
 * which calls archiveReply and then parses the binary it gets back; a failure travels as an error
 * code and message in the metadata. These methods keep no results between calls. The constructor
 * sets up the one shared piece, a serial queue on which the intersection code attaches programs to
 * functions.
 */
#include "compiler/user_shader_factory.h"

#include <algorithm>

#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/compile_statistics.h"

namespace Tarn {
namespace {

// Pipeline options added when no reflection is asked for.
constexpr uint64_t kNoReflectionRequestOption = 0x8000;
// Any one of these bits in the API options is enough to keep kNoReflectionRequestOption out of the
// request.
constexpr uint64_t kReflectionRequestBits = 0x330003;

void setNumber(KLNMutableDictionary* d, const char* key, KLNNumber number)
{
    d->setObject_forKey(number, key);
}

}  // namespace

UserShaderFactory::UserShaderFactory(Compiler* compiler_, uint64_t traceObjectId_, bool useKIRNTInterfaces_)
    : compiler(compiler_),
      traceObjectId(traceObjectId_),
      functionQueue(SysDispatchQueue::create(std::string(kQueueLabelPrefix) + "pipeline-function-objects",
                                             SysDispatchQueue::Kind::Serial)),
      useKIRNTInterfaces(useKIRNTInterfaces_)
{
}

UserShaderFactory::~UserShaderFactory() = default;

// Gathers the libraries of all functions into one list first and puts them in load order
// afterwards. The same error slot goes to each load call and a failing call does not end the walk,
// so the result can hold libraries even though an error was reported.
std::vector<Ref<KLNDynamicLibrary>> UserShaderFactory::loadDynamicLibrariesForFunctions(
    const KLNDevice& device, const KLNFunction* function, const KLNLinkedFunctions* linkedFunctions,
    const std::vector<Ref<KLNDynamicLibrary>>& preloaded, Ref<KLNError>* error, UsageTelemetry* telemetry)
{
    std::vector<Ref<KLNDynamicLibrary>> found;
    if (!function) return found;
    auto contains = [](const std::vector<Ref<KLNDynamicLibrary>>& list, const Ref<KLNDynamicLibrary>& library) {
        return std::find(list.begin(), list.end(), library) != list.end();
    };
    auto add = [&](const KLNFunction* f) {
        // Null entries and libraries gathered earlier are dropped here, so two functions that need
        // one library add it once.
        for (Ref<KLNDynamicLibrary>& library : device.loadDynamicLibrariesForFunction_insertLibraries_error(f, preloaded, error))
            if (library && !contains(found, library)) found.push_back(std::move(library));
    };
    add(function);
    if (linkedFunctions) {
        for (const auto* list : {&linkedFunctions->functions(), &linkedFunctions->binaryFunctions(),
                                 &linkedFunctions->privateFunctions()})
            for (const Ref<KLNFunction>& f : *list)
                if (f) add(f.get());
    }
    // Two passes give the order. With preloaded {A, B, C} and found {C, D, A}, the first pass
    // takes A and C and skips B, which no function needs; the second adds D, giving {A, C, D}. The
    // duplicate test in the first pass matters when the preloaded list names a library twice.
    std::vector<Ref<KLNDynamicLibrary>> ordered;
    for (const Ref<KLNDynamicLibrary>& library : preloaded)
        if (contains(found, library) && !contains(ordered, library)) ordered.push_back(library);
    for (const Ref<KLNDynamicLibrary>& library : found)
        if (!contains(ordered, library)) ordered.push_back(library);
    if (telemetry && telemetry->recording.load(std::memory_order_relaxed))
        if (!ordered.empty()) telemetry->set(0, 1ull << 48);
    return ordered;
}

bool UserShaderFactory::hasKirLinkedIntersectionFunction(const KLNLinkedFunctions* linkedFunctions)
{
    if (!linkedFunctions) return false;
    // These are the two lists that createKirLinkedIntersectionVariantSets walks, with the same
    // test on each entry, so true here means that method has at least one function to handle. Keep
    // the two in step.
    for (const auto* list : {&linkedFunctions->functions(), &linkedFunctions->privateFunctions()})
        for (const Ref<KLNFunction>& f : *list)
            if (f && f->functionType() == KLNFunctionTypeIntersection) return true;
    return false;
}

void UserShaderFactory::setPipelineOptions(KLNCompileFunctionRequestData* request, uint64_t apiOptions,
                                           uint64_t requestOptions)
{
    // API options 0x1 leave request options 0x4 as they are, while API options 0x4 hold none of
    // the reflection bits and turn them into 0x8004.
    if (!(apiOptions & kReflectionRequestBits)) requestOptions |= kNoReflectionRequestOption;
    request->setPipelineOptions(requestOptions);
}

// On return either metadata holds an error or binary is set. lookupFunction dereferences binary
// whenever there is no error, so a new branch that leaves binary unset must set an error too.
Ref<KLNArchiveReply> UserShaderFactory::archiveReply(const ArchiveLookupRequest& lookup, const KLNUINT256_t& functionId,
                                                     CompileFunctionReplyMetadata& metadata, Ref<KLNData>& binary)
{
    metadata = {};
    if (!lookup.archive) {
        metadata.error = kCompileErrorArchiveLookup;
        metadata.message = kInternalArchiveLookupErrorMessage;
        return nullptr;
    }
    Ref<KLNArchiveReply> reply = lookup.archive->newArchiveReplyForPipelineFunctionWithDescriptor_functionType_functionId(
        lookup.descriptor, lookup.functionType, functionId);
    if (!reply) {
        metadata.error = kCompileErrorArchiveLookup;
        metadata.message = kInternalArchiveLookupErrorMessage;
        return reply;
    }
    // Taken before the checks below, so a reply that is then refused still hands its reflection
    // on.
    metadata.reflection = reply->reflectionBlock();
    if (reply->isError()) {
        metadata.error = kCompileErrorArchiveLookup;
        // An error reply brings its own message; the other failures use the fixed internal one.
        metadata.message = reply->errorMessage();
    } else if (reply->type() != lookup.functionType || !reply->binary()) {
        // A reply for another function type counts as a failed lookup, as does one without a
        // binary.
        metadata.error = kCompileErrorArchiveLookup;
        metadata.message = kInternalArchiveLookupErrorMessage;
    } else {
        binary = reply->binary();
    }
    // The caller holds the reply and the binary until its completion has returned.
    return reply;
}

// Writes one of three shapes. Null driver statistics mark the function as cached, with every time
// at -1. A full record gives real times. A record that is too short marks the function as not
// cached and writes none of the time keys here.
void UserShaderFactory::fillCompilePerformanceStatisticsDictionary(const KLNData* driverStatistics,
                                                                   const KLNData* serviceStatistics,
                                                                   KLNMutableDictionary* dictionary,
                                                                   uint64_t compileTimeNs,
                                                                   const std::string& functionName,
                                                                   bool serviceTimeFlag) const
{
    dictionary->setObject_forKey(functionName, KLNCompileTimeStatisticsKeyFunctionName);
    setNumber(dictionary, KLNCompileTimeStatisticsKeyOptimization, KLNNumber::numberWithLongLong(-1));
    const char* timeKeys[] = {KLNCompileTimeStatisticsKeyCompilerTotal, KLNCompileTimeStatisticsKeyTranslator,
                              KLNCompileTimeStatisticsKeyDriverTotal, KLNCompileTimeStatisticsKeyBackend,
                              KLNCompileTimeStatisticsKeyKLNCompilerService};
    if (!driverStatistics) {
        // From an archive or a cache: nothing was compiled.
        setNumber(dictionary, KLNCompileTimeStatisticsKeyCachedFunction, KLNNumber::numberWithBool(true));
        // The early return also skips the service statistics, which are added only for a real
        // compile.
        for (const char* key : timeKeys) setNumber(dictionary, key, KLNNumber::numberWithLongLong(-1));
        return;
    }
    setNumber(dictionary, KLNCompileTimeStatisticsKeyCachedFunction, KLNNumber::numberWithBool(false));
    // The four durations are read only from data that holds them all.
    if (driverStatistics->length() >= TKCDriverStatistics::kSize) {
        const std::span<const uint8_t> record = driverStatistics->span();
        // A field that cannot be read from the record becomes 0, which differs from the -1 written
        // for cached functions.
        auto duration = [&](const SysRecordField& f) {
            return KLNNumber::numberWithUnsignedLongLong(sysRecordGet(record, f).value_or(0));
        };
        setNumber(dictionary, KLNCompileTimeStatisticsKeyCompilerTotal, duration(TKCDriverStatistics::compilerTotal));
        setNumber(dictionary, KLNCompileTimeStatisticsKeyTranslator, duration(TKCDriverStatistics::translator));
        setNumber(dictionary, KLNCompileTimeStatisticsKeyDriverTotal, duration(TKCDriverStatistics::driverTotal));
        setNumber(dictionary, KLNCompileTimeStatisticsKeyBackend, duration(TKCDriverStatistics::backend));
        // This time comes from the caller and not from the record, yet it is written only when the
        // record is long enough. With serviceTimeFlag set, -1 takes its place.
        setNumber(dictionary, KLNCompileTimeStatisticsKeyKLNCompilerService,
                  serviceTimeFlag ? KLNNumber::numberWithLongLong(-1)
                                  : KLNNumber::numberWithUnsignedLongLong(compileTimeNs));
    }
    // Also reached when the driver record was too short for times.
    _KLNAddCompilerServiceCompileTimeStats(dictionary, serviceStatistics);
}

Ref<KLNMutableDictionary> UserShaderFactory::createPerformanceStatisticsDictionary(const CompileStatistics& s,
                                                                                   const std::string& extraKey,
                                                                                   KLNDictionaryValue extraValue) const
{
    auto telemetry = makeRef<KLNMutableDictionary>();
    // Names and values are paired by position, and the shorter list sets the count: three names
    // with two values give two entries, and the third name is dropped.
    const size_t entries = std::min(s.telemetryNames.size(), s.telemetryValues.size());
    for (size_t i = 0; i < entries; ++i)
        telemetry->setObject_forKey(KLNNumber::numberWithUnsignedInt(s.telemetryValues[i]), s.telemetryNames[i]);

    auto d = makeRef<KLNMutableDictionary>();
    setNumber(d.get(), KLNPipelinePerformanceKeyCompilationTime, KLNNumber::numberWithFloat(s.compilationTimeMs));
    const std::pair<const char*, uint32_t> counts[] = {
        {KLNPipelinePerformanceKeyTemporaryRegisterCount, s.temporaryRegisterCount},
        {KLNPipelinePerformanceKeyInstructionCount, s.instructionCount},
        {KLNPipelinePerformanceKeyUniformRegisterCount, s.uniformRegisterCount},
        {KLNPipelinePerformanceKeyALUCount, s.aluCount},
        {KLNPipelinePerformanceKeyThreadgroupAtomicCount, s.threadgroupAtomicCount},
        {KLNPipelinePerformanceKeyThreadgroupLoadCount, s.threadgroupLoadCount},
        {KLNPipelinePerformanceKeyThreadgroupStoreCount, s.threadgroupStoreCount},
        {KLNPipelinePerformanceKeyDeviceAtomicCount, s.deviceAtomicCount},
        {KLNPipelinePerformanceKeyDeviceLoadCount, s.deviceLoadCount},
        {KLNPipelinePerformanceKeyDeviceStoreCount, s.deviceStoreCount},
        {KLNPipelinePerformanceKeyBranchCount, s.branchCount},
        {KLNPipelinePerformanceKeyTextureReadCount, s.textureReadCount},
        {KLNPipelinePerformanceKeyTextureWriteCount, s.textureWriteCount},
        {KLNPipelinePerformanceKeySpillsCount, s.spillsCount},
        {KLNPipelinePerformanceKeyThreadInvariantSpillsCount, s.threadInvariantSpillsCount},
        {KLNPipelinePerformanceKeyWaitCount, s.waitCount},
        {KLNPipelinePerformanceKeyThreadgroupMemory, s.threadgroupMemory},
        {KLNPipelinePerformanceKeyFP16InstructionCount, s.fp16InstructionCount},
        {KLNPipelinePerformanceKeyFP32InstructionCount, s.fp32InstructionCount},
        {KLNPipelinePerformanceKeyINT16InstructionCount, s.int16InstructionCount},
        {KLNPipelinePerformanceKeyINT32InstructionCount, s.int32InstructionCount},
    };
    // Zero counts are written as well, so a reader finds each of these keys whatever the compile
    // produced.
    for (const auto& [key, value] : counts) setNumber(d.get(), key, KLNNumber::numberWithUnsignedInt(value));
    // The one key that can be missing: without remarks it is left out instead of being stored as
    // an empty string.
    if (!s.remarks.empty()) d->setObject_forKey(s.remarks, "Remarks");
    setNumber(d.get(), "Constant calculation temporary register count",
              KLNNumber::numberWithUnsignedInt(s.constantCalculationTemporaryRegisterCount));
    setNumber(d.get(), "Constant calculation phase present",
              KLNNumber::numberWithBool(s.constantCalculationPhasePresent != 0));
    d->setObject_forKey(std::move(extraValue), extraKey);
    // The nested dictionary is stored even when it has no entries.
    d->setObject_forKey(telemetry, "Telemetry Statistics");
    return d;
}

}  // namespace Tarn
