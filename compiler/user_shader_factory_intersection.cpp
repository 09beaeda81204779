/*
 * Turns intersection functions into variant sets, and those into the pipeline sets that a pipeline
 * or function handle uses. Binary-linked functions are sent to the compiler one at a time, while
 * KIR-linked ones arrive inside the reply array of their stage. Both routes meet in
 * createIntersectionProgramVariants_impl, which finds or makes an entry in the program attached to
 * the function and reports through that entry. Variant sets must exist before pipeline sets are
 * built, and KIR-linked sets are matched to their functions purely by order.
 */
#include "compiler/user_shader_factory_intersection.h"

#include "compiler/user_common_shader_factory.h"
#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarn_function_handle.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/function_descriptor.h"
#include "raytracing/user_intersection_function_table.h"

namespace Tarn {
namespace {

// Trace codes of intersection-function compiles (class 0x80): request sent, reply received.
constexpr uint32_t kTraceIntersectionRequest = 288;
constexpr uint32_t kTraceIntersectionReply = 289;
// Key state bits an intersection compile does not depend on (18, 21 and 22).
constexpr uint32_t kIntersectionStateMask = 0xff9bffff;
// Pipeline options that compile again although an entry exists.
constexpr uint64_t kForceCompileOptions = 0x4 | 0x400000000ull;
// Descriptor option: the request is a visible-function compile.
constexpr uint64_t kVisibleFunctionRequestOption = 1;

void traceIntersection(uint32_t code, uint64_t w0, uint64_t w1, uint64_t w2)
{
    if (GantryDeviceTracingEnabled()) GantryDeviceTraceEvent(0, kTraceClassCompile, code, w0, w1, w2, 0);
}

// The key's serialize hands back a pointer and a length, and the data object is made from them
// while the key is still alive.
Ref<KLNData> serializedKeyOf(const ProgramKeyBase& key)
{
    const void* stream = nullptr;
    size_t bytes = 0;
    key.serialize(stream, bytes);
    return KLNData::dataWithBytes(stream, bytes);
}

// Null for a null function, for one with nothing attached and for one that carries another kind of
// object. Callers cannot tell these apart, which is why intersectionProgramFor looks at
// vendorPrivate once more before it attaches anything.
TarnSorrelFamilyIntersectionProgram* programOf(const KLNFunction* function)
{
    return function ? dynamic_cast<TarnSorrelFamilyIntersectionProgram*>(function->vendorPrivate().get()) : nullptr;
}

}  // namespace

// Returns null when the function is null or already carries an object of another kind;
// createIntersectionProgramVariants_impl turns that null into an error. The descriptor options
// count only when a program is made here, since a program found on the function is returned
// unchanged.
TarnSorrelFamilyIntersectionProgram* UserShaderFactory::intersectionProgramFor(KLNFunction* function,
                                                                                uint64_t descriptorOptions)
{
    TarnSorrelFamilyIntersectionProgram* program = nullptr;
    // On the function queue, so that two pipelines linking one function agree on one program.
    functionQueue->sync([&] {
        if (!function) return;
        program = programOf(function);
        if (program || function->vendorPrivate()) return;  // another kind of object stays
        const Ref<TarnSorrelFamilyIntersectionProgram> made = TarnSorrelFamilyIntersectionProgram::create(descriptorOptions);
        // The function now holds its own reference, so the raw pointer returned stays valid after
        // the local one goes out of scope.
        function->setVendorPrivate(Ref<KLNObject>(made.get()));
        function->setPrecompiledOutput(KLNData::dataWithBytes(nullptr, 0));
        program = made.get();
    });
    return program;
}

// The caller that beginCompile picks runs the compile block, and other requests for the same key
// go straight to waiting. Every caller, the compiling one included, gets its result from the entry
// and not from the block.
void UserShaderFactory::createIntersectionProgramVariants_impl(const IntersectionDescriptorContext& context, bool async,
                                                               TarnSorrelFamilyIntersectionProgram* program,
                                                               IntersectionCompileBlock compileBlock,
                                                               IntersectionCompletion completion)
{
    // Completes at once, on the calling thread, before any entry is touched. A null program ends
    // up here, so callers can pass on the result of intersectionProgramFor unchecked.
    if (!program || !context.device || !context.device->_impl) {
        completion(nullptr, kIntersectionCompileFailed, kIntersectionInternalErrorMessage);
        return;
    }
    UserIntersectionProgramKey key((context.descriptorOptions & 1) || context.destinationArchive, context.keyFlag, {},
                                   context.pipelineOptions, context.compilerOptions.get());
    // Clears the bits that must not tell entries apart. A state of 0x40001 has bits 18 and 0 set
    // and becomes 0x1, so it shares an entry with a request whose state was 0x1 from the start.
    // The mask has to come before beginCompile, which uses the key.
    key.intersectionState &= kIntersectionStateMask;
    ReflectionKey reflectionKey;
    reflectionKey.initGPUCompilerSPIOptionsHash(context.compilerOptions.get());

    // Pipeline options 0x6 contain 0x4 and so force a compile. A destination archive forces one as
    // well, whatever the options say.
    const bool forced = (context.pipelineOptions & kForceCompileOptions) || context.destinationArchive;
    bool compile = false;
    VariantSetEntry& entry = program->_impl.beginCompile(key, forced, compile);
    // The block must call its done callback on failure too, because nothing else in this method
    // signals the entry that requests are waiting on.
    if (compile) {
        Device* device = context.device->_impl;
        // The reply may come after this method has returned. The entry is captured by reference,
        // so the callback also holds the program it came from; without that, a late reply could
        // reach an entry that is gone.
        compileBlock(key, program,
                     [&entry, keep = Ref<TarnSorrelFamilyIntersectionProgram>(program), context, reflectionKey,
                      device](const TKCReplyArray* replyArray, const IntersectionReplyMetadata& metadata) {
                         // The reflection option bits are taken out of the options handed on here,
                         // though the key above was built with the full pipeline options.
                         entry.signalPending(context.pipelineOptions & ~kReflectionOptionBits, replyArray,
                                             metadata.reflection.get(), metadata.auxiliaryOutput, context.function.get(),
                                             context.usesICBCodeHeap, metadata.error, metadata.message.value_or(std::string()),
                                             reflectionKey, *device);
                     });
    }
    // Callers that pass async as false capture their locals by reference and read them straight
    // after this call, so in that mode the completion must have run before this returns.
    entry.waitOrNotify(async, SysDispatchQueue::globalQueue(),
                       [keep = Ref<TarnSorrelFamilyIntersectionProgram>(program),
                        completion = std::move(completion)](const IntersectionCompileResult& r) {
                           completion(const_cast<IntersectionProgramVariantSet*>(r.variantSet), r.error, r.message);
                       });
}

// The descriptor may be null, in which case both option words are 0. A null function gets no
// program, so the request fails through the completion and the compile block does not run.
void UserShaderFactory::createBinaryLinkedIntersectionProgramVariants(
    KLNFunctionDescriptor* descriptor, KLNFunction* function, TarnSorrelFamilyDevice* device,
    KLNBinaryArchive* destinationArchive, bool async, KLN4CompilerTask* task,
    std::function<void(uint64_t, const std::string&)> completion)
{
    IntersectionDescriptorContext context;
    context.function = Ref<KLNFunction>(function);
    context.descriptorOptions = descriptor ? descriptor->options() : 0;
    context.pipelineOptions = descriptor ? descriptor->pipelineOptions() : 0;
    context.device = device;
    context.destinationArchive = Ref<KLNBinaryArchive>(destinationArchive);
    context.usesICBCodeHeap = true;
    TarnSorrelFamilyIntersectionProgram* program = intersectionProgramFor(function, context.descriptorOptions);

    // Holds its own references to the objects it uses, but keeps the factory as a plain pointer.
    auto compileBlock = [this, descriptor = Ref<KLNFunctionDescriptor>(descriptor), function = Ref<KLNFunction>(function),
                         destination = Ref<KLNBinaryArchive>(destinationArchive), async,
                         task = Ref<KLN4CompilerTask>(task)](const UserIntersectionProgramKey& key,
                                                             TarnSorrelFamilyIntersectionProgram*,
                                                             IntersectionCompileDone done) {
        traceIntersection(kTraceIntersectionRequest, traceObjectId, reinterpret_cast<uint64_t>(function.get()), async);
        // Set on the caller's own descriptor object, and before the request is built from it.
        if (descriptor) descriptor->setOptions(descriptor->options() | kVisibleFunctionRequestOption);
        const Ref<KLNCompileFunctionRequestData> request =
            KLNCompileFunctionRequestData::newVisibleRequestWithFunction_descriptor(function.get(), descriptor.get());
        request->setUseKIRNTInterfaces(useKIRNTInterfaces);
        request->setSync(!async);
        request->setDestinationBinaryArchive(destination);
        compiler->recordRequestTelemetry(*request);
        // This is the key after the state mask, the same one its entry was looked up with, so the
        // compiler and the entry agree on what was asked for.
        request->setDriverKeyData(serializedKeyOf(key));
        request->setVendorPluginFunctionId(KLNUINT256_t{});
        // The handler can run after this method has returned, so it takes a copy of the trace id
        // and does not use the factory.
        compiler->compilerObject()->compileFunctionRequest_compilerTask_completionHandler(
            request.get(), task.get(), [traceId = traceObjectId, function, done = std::move(done)](const KLNBinaryRequestReply& r) {
                // Carries the same trace id and function pointer as the request event, so the two
                // can be paired in a trace.
                traceIntersection(kTraceIntersectionReply, traceId, reinterpret_cast<uint64_t>(function.get()), 0);
                IntersectionReplyMetadata metadata;
                metadata.reflection = Ref<KLNData>(r.reflectionData);
                metadata.auxiliaryOutput = Ref<KLNObject>(r.debugInstrumentationData);
                metadata.error = static_cast<uint64_t>(r.error);
                if (r.errorMessage) metadata.message = std::string(r.errorMessage);
                TKCReplyArray array;
                // A missing compiled object counts as not parsed, and the test order keeps it from
                // being dereferenced.
                const bool parsed = r.compiledObject && array.deserialize(r.compiledObject->bytes(), r.compiledObject->length());
                // Only a reply that claims success is overridden. If the compiler reported an
                // error, its code and message stand even when no object came with it.
                if (metadata.error == kIntersectionCompileOK && !parsed) {
                    // A success without a usable object is a failed compile, not an empty result.
                    metadata.error = kIntersectionCompileFailed;
                    metadata.message = kIntersectionInternalErrorMessage;
                }
                // The array lives on this handler's stack, so whoever receives the pointer must
                // finish with it before returning.
                done(parsed ? &array : nullptr, metadata);
            });
    };
    // The variant set is not passed on: it stays with the function's program, from which
    // createIntersectionPipelineSets and getBinaryLinkedIntersectionFnHandle later get their
    // pipeline sets.
    createIntersectionProgramVariants_impl(
        context, async, program, std::move(compileBlock),
        [completion = std::move(completion)](IntersectionProgramVariantSet*, uint64_t error, const std::string& message) {
            if (completion) completion(error, message);
        });
}

// No new compile is sent: each function's reply is already in the stage's array and is fed through
// the usual entry mechanism. On success the result has one set per intersection function, ordinary
// functions first and private ones after. createIntersectionPipelineSets relies on that order.
UserShaderFactory::KirLinkedIntersectionResult UserShaderFactory::createKirLinkedIntersectionVariantSets(
    const TKCReplyArray& replyArray, const IntersectionReplyMetadata& metadata, const KLNLinkedFunctions* linked,
    const IntersectionDescriptorContext& context)
{
    KirLinkedIntersectionResult result;
    if (!linked) return result;
    for (const auto* list : {&linked->functions(), &linked->privateFunctions()})
        for (const Ref<KLNFunction>& f : *list) {
            // The completion below can record an error but cannot leave the loop, so the error is
            // seen here on the next turn. The first error stands. Sets gathered before it stay in
            // the result, so check the error before using them.
            if (result.error) return result;
            if (!f || f->functionType() != KLNFunctionTypeIntersection) continue;
            const auto at = replyArray.indexByName.find(f->name());
            TKCReplyArray nested;
            // Three cases fail alike: the name is not in the array, its index lies beyond the
            // replies, or the bytes do not parse. The order matters, since the index may be read
            // only once the name is known to be there.
            if (at == replyArray.indexByName.end() || at->second >= replyArray.replies.size() ||
                !nested.deserialize(replyArray.replies[at->second].first, replyArray.replies[at->second].second)) {
                result.error = kIntersectionCompileFailed;
                result.message = kIntersectionInternalErrorMessage;
                return result;
            }
            TarnSorrelFamilyIntersectionProgram* program = intersectionProgramFor(f.get(), context.descriptorOptions);
            // A copy for each function, because the caller's context is shared by all of them and
            // names no particular one.
            IntersectionDescriptorContext forFunction = context;
            forFunction.function = f;
            // Must not be asynchronous: the callbacks refer to nested, which ends with this turn
            // of the loop, and to result. If the program already has an entry for the key and
            // nothing forces a compile, the first callback may not run and the existing set is
            // used instead of the nested reply.
            createIntersectionProgramVariants_impl(
                forFunction, false, program,
                [&nested, &metadata](const UserIntersectionProgramKey&, TarnSorrelFamilyIntersectionProgram*,
                                     IntersectionCompileDone done) { done(&nested, metadata); },
                [&result](IntersectionProgramVariantSet* set, uint64_t error, const std::string& message) {
                    if (error) {
                        result.error = error;
                        result.message = message;
                    } else {
                        result.variantSets.push_back(set);
                    }
                });
        }
    return result;
}

// Expects variantSets as createKirLinkedIntersectionVariantSets returned them for the same linked
// functions. Binary-linked functions need no entry there, because their sets come from the
// attached programs.
std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>> UserShaderFactory::createIntersectionPipelineSets(
    Device& device, const std::vector<IntersectionProgramVariantSet*>& variantSets, const KLNLinkedFunctions* linked,
    uint32_t maxCallDepth, const IntersectionResourceIndices* indices)
{
    std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>> sets;
    // This device does not emulate ray tracing: sets are always built.
    if (!linked) return sets;
    sets.reserve(variantSets.size());
    // A missing list or one that is too short gives 0: for {5, 7}, position 1 gives 7 and position
    // 2 gives 0.
    auto indexAt = [](const std::vector<uint32_t>* list, size_t i) -> uint32_t {
        return list && i < list->size() ? (*list)[i] : 0;
    };
    // Counts intersection functions only, while i counts every entry of a list. For {intersection,
    // visible, intersection} the third entry takes variantSets[1] but resource index 2. The count
    // runs on from the ordinary functions into the private ones.
    size_t next = 0;
    const std::pair<const std::vector<Ref<KLNFunction>>*, const std::vector<uint32_t>*> lists[] = {
        {&linked->functions(), indices ? &indices->functions : nullptr},
        {&linked->privateFunctions(), indices ? &indices->privateFunctions : nullptr},
    };
    for (const auto& [functions, resourceIndices] : lists)
        for (size_t i = 0; i < functions->size(); ++i) {
            const Ref<KLNFunction>& f = (*functions)[i];
            if (!f || f->functionType() != KLNFunctionTypeIntersection) continue;
            // Running out of variant sets ends the whole method, so the binary functions are not
            // visited either.
            if (next >= variantSets.size()) return sets;
            IntersectionProgramVariantSet* variantSet = variantSets[next++];
            // A null set uses up its place in variantSets but adds nothing to the result, unlike a
            // binary function without a program, which adds a null entry below.
            if (!variantSet) continue;
            sets.push_back(std::make_shared<HAL300::IntersectionPipelineSet>(*variantSet, device, maxCallDepth,
                                                                             indexAt(resourceIndices, i), false));
        }
    const auto& binaries = linked->binaryFunctions();
    for (size_t i = 0; i < binaries.size(); ++i) {
        const Ref<KLNFunction>& f = binaries[i];
        if (!f || f->functionType() != KLNFunctionTypeIntersection) continue;
        TarnSorrelFamilyIntersectionProgram* program = programOf(f.get());
        // The program is only looked up here and not attached, so the binary function must have
        // been through createBinaryLinkedIntersectionProgramVariants before. Users of the result
        // must expect null entries.
        sets.push_back(program ? program->_impl.getOrCreatePipelineSet(
                                     device, maxCallDepth, indexAt(indices ? &indices->binaryFunctions : nullptr, i))
                               : nullptr);
    }
    return sets;
}

// Ends a stage compile whose reply array also holds its intersection functions. Each path calls
// the completion exactly once, on the calling thread, with either the stage's reply or an empty
// one plus an error.
void completeKirLinkedStageCompile(UserShaderFactory& factory, const TKCReplyArray& array,
                                   const CompileFunctionReplyMetadata& metadata, const std::string& functionName,
                                   const UserShaderFactory::DriverRequestDataImpl& driverRequest,
                                   const UserShaderFactory::FunctionCompletion& completion)
{
    CompileFunctionReplyMetadata copy = metadata;
    TKCDeserializedReply view;
    UserShaderFactory::DriverReplyDataImpl driverReply;
    if (copy.error != KLNCompilerErrorNoError) {
        // The compiler's error stands: there is no array to take replies from.
        TKCDeserializedReply empty;
        completion(empty, copy, driverReply);
        return;
    }
    // The array has one set of metadata, so every intersection function is given the reflection
    // and instrumentation data of the whole compile.
    UserShaderFactory::IntersectionReplyMetadata intersectionMetadata;
    intersectionMetadata.reflection = metadata.reflection;
    intersectionMetadata.auxiliaryOutput = Ref<KLNObject>(metadata.debugInstrumentationData.get());
    intersectionMetadata.error = metadata.error;
    intersectionMetadata.message = metadata.message;
    const UserShaderFactory::KirLinkedIntersectionResult sets = factory.createKirLinkedIntersectionVariantSets(
        array, intersectionMetadata, driverRequest.linkedFunctions.get(), driverRequest.intersectionContext);

    // The stage's own reply is found by name in the same array. The sets above are made first, so
    // they exist even when this lookup fails.
    if (!array.getDeserializedReplyWithName(functionName, view)) {
        tarnsReportFailure(kKirLinkedReportFile, kKirLinkedReportLine, kKirLinkedReportFunction,
                           "Failed to find compiler reply with function name \"%s\". The available function names in "
                           "the reply array are: %s.",
                           functionName.c_str(), array.getDebugStringAvailableNames().c_str());
        copy.error = kIntersectionCompileFailed;
        copy.message = kIntersectionInternalErrorMessage;
    }
    // If both steps failed, the intersection error replaces the missing-name error set above. If
    // just the name was missing, the sets still go to the requester beside the error.
    if (sets.error) {
        copy.error = sets.error;
        copy.message = sets.message;
    } else {
        driverReply.intersectionVariantSets = sets.variantSets;
    }
    // The view may not have been filled at this point, so a fresh empty reply goes out in its
    // place.
    if (copy.error != KLNCompilerErrorNoError) {
        TKCDeserializedReply empty;
        completion(empty, copy, driverReply);
        return;
    }
    completion(view, copy, driverReply);
}

// Runs synchronously, which lets the callback write to the local result. The completion is called
// before the error slot is written, and a success writes null to that slot.
Ref<KLNError> UserCommonShaderFactory::createIntersectionFnSet(KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                                               TarnSorrelFamilyDevice* device,
                                                               KLNBinaryArchive* destinationArchive, Ref<KLNError>* error,
                                                               KLN4CompilerTask* task, VisibleFunctionCompletion completion)
{
    Ref<KLNError> result;
    createBinaryLinkedIntersectionProgramVariants(descriptor, function, device, destinationArchive, false, task,
                                                  [&](uint64_t code, const std::string& message) {
                                                      if (code) result = newCompileError(code, message, kIntersectionInternalErrorMessage);
                                                      if (completion) completion(result.get());
                                                  });
    if (error) *error = result;
    return result;
}

// Gives null if the function has no intersection program, if the device is missing or if no usable
// pipeline set comes back. It does not compile, so the variants must have been created beforehand.
Ref<TarnSorrelFamilyFunctionHandle> Device::getBinaryLinkedIntersectionFnHandle(KLNFunction* function,
                                                                              TarnSorrelFamilyDevice* device,
                                                                              uint64_t resourceIndex)
{
    // Usage bit of telemetry word 1: a binary-linked intersection function handle was made.
    constexpr uint64_t kUsageBinaryLinkedHandle = 1ull << 22;
    TarnSorrelFamilyIntersectionProgram* program = programOf(function);
    if (!program || !device || !device->_impl) return nullptr;
    // Marked before the set is asked for, and it stays marked even if no handle comes of it.
    program->_impl.m_usedThroughFunctionHandle.store(true);
    // The index is cut to its low 32 bits, so 0x100000001 is used as 1.
    std::shared_ptr<HAL300::IntersectionPipelineSet> set =
        program->_impl.getOrCreatePipelineSet(*device->_impl, 0, static_cast<uint32_t>(resourceIndex));
    // Element index 0 is treated as having no element. As the test precedes the block below, the
    // set stored there has an index other than 0.
    if (!set || set->elementIndex() == 0) return nullptr;
    if (!set->shared) {
        // The handle names the set's element, so the set must outlive this call: the program keeps the
        // first such set and later handles name it too.
        std::lock_guard<std::mutex> lock(program->_impl.m_lock);
        if (program->_impl.m_handlePipelineSet) set = program->_impl.m_handlePipelineSet;
        else program->_impl.m_handlePipelineSet = set;
    }
    // Must follow the block above, which may have swapped in the stored set; the word has to name
    // the element of the set that is kept alive.
    const uint64_t handle = intersectionSlotWord(set->elementIndex());
    Ref<TarnSorrelFamilyFunctionHandle> made = TarnSorrelFamilyFunctionHandle::create(
        TarnSorrelFamilyFunctionHandle::kIntersectionSlot, function->name(), device, handle, nullptr);
    if (device->_impl->_telemetry) device->_impl->_telemetry->set(1, kUsageBinaryLinkedHandle);
    return made;
}

}  // namespace Tarn
