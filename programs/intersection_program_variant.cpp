/*
 * Builds intersection variants from compiler replies and carries compile results from the thread
 * that signals them to the callers waiting for them. beginCompile finds or creates the entry for a
 * key and enters its dispatch group; signalPending decodes the replies, builds the variants,
 * stores a set or an error and leaves the group; waitOrNotify then delivers what was stored.
 * Relocations alter contents that a variant's state-load template is derived from, so they have to
 * be applied before finalize, which acts once. The program's mutex guards the entry map, the
 * reflections and the argument layouts, while the dispatch group orders access to an entry's
 * results.
 */
#include "programs/intersection_program_variant.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/function_reflection.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace M = IntersectionMetadata;
// Bounds the allocation made from an entry count that is read straight out of the reply.
constexpr uint32_t kMaxIntersectionGathererEntries = 4096;
using DynamicLoader::LinkInfo;
using DynamicLoader::SectionView;
using DynamicLoader::getAdditionalSpillBufferBytes;

// An intersection-function entry holds at most this many variants; more cannot be placed.
constexpr size_t kMaxVariantsPerEntry = 8;

}  // namespace

TKCMetadataTable intersectionMetadataTable(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::Root::kIntersection);
}

ProgramBindingRemap intersectionBindingRemap(const TKCDeserializedReply& reply, bool driverProgram,
                                             IndirectArgumentLayouts argumentLayouts)
{
    return ProgramBindingRemap(reply, kIntersectionRemapProgramType, driverProgram, false,
                               argumentLayouts, false, ProgramBindingRemap::RemapStyle::Intersection);
}

IntersectionProgramVariant::IntersectionProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap, bool usesICBCodeHeap_,
                                                       Ref<KLNObject> auxiliaryOutput_)
    : ProgramVariant(d, reply, {}, remap), eslState(d, reply, remap, eslCodeView(), usesICBCodeHeap_),
      auxiliaryOutput(std::move(auxiliaryOutput_)), usesICBCodeHeap(usesICBCodeHeap_)
{
    // The code's resources beside the state's block.
    adoptCodeResources(eslState);
    const TKCMetadataTable program = driverProgramTable(reply);
    // The argument gather's entries (more than any intersection program uses are cut).
    gatherer.entries.assign(std::min(program.u32(P::kGathererEntries), kMaxIntersectionGathererEntries),
                            DriverArgumentOffset{});
    tempRegisters = registerCounts[0];
    maxRegisterPair[0] = program.u32(P::kPerInvocationSizeA);
    maxRegisterPair[1] = program.u32(P::kPerInvocationSizeB);
    stackSize = program.u32(P::kSpillBytes);
    stackBase = stackSize;
    // The difference from stackBase is the cost of one call level, which IntersectionPipeline
    // multiplies by the call depth.
    stackWithCalls = stackSize + getAdditionalSpillBufferBytes();
    interfaceBase = registerCounts[1];
    interfaceWithCalls = interfaceBase;
    largeStackLimit = program.flag(P::kLargeStack);
    flagBytes[0] = program.flag(P::kHasSideEffects);
    flagBytes[1] = program.flag(P::kUsesDPG);
    flagBytes[2] = program.flag(P::kHasTextureStores);

    // API relocations write into the core's constant and common placements. They may change what the
    // template's constant program reads: the creator finishes the template after applying them.
    if (const_allocation.allocation || common_allocation.allocation)
        eslState.flags |= IntersectionProgramVariantESLState::kDeferFinalize;

    linkInfo.initialize(reply, &d, name, false);
    const SectionView text{code.allocation.gpuAddress, static_cast<uint8_t*>(code.allocation.cpuAddress), codeSize};
    const SectionView dataView{data.allocation.gpuAddress, static_cast<uint8_t*>(data.allocation.cpuAddress),
                               reply.section(TKCDeserializedReply::kSlotData).bytes().size()};
    const LinkInfo::SPIRelocationSections spi = relocationSections();
    const SectionView strings{cstring_view.address, static_cast<uint8_t*>(cstring_view.pointer), cstring_view.length};
    // Done before any finalize, since the constant-calculation program is written from the placed
    // code. The outcome is kept in a member, and construction goes on either way.
    internalRelocationsApplied = linkInfo.applyInternalRelocations(text, spi.textConst, strings, dataView, spi.dataCommon);

    const TKCMetadataTable md = intersectionMetadataTable(reply);
    hasIntersectionMetadata = md.present();
    payloadAlign = static_cast<uint16_t>(md.u64(M::kPayloadAlign));
    const uint32_t size = md.u32(M::kPayloadSize);
    // A size of 20 with alignment 16 becomes 32. Rounding by division works for alignments that
    // are not powers of two, and alignments 0 and 1 take the other branch, which also avoids
    // dividing by zero.
    payloadSize = payloadAlign > 1 ? static_cast<uint32_t>((uint64_t{size} + payloadAlign - 1) / payloadAlign * payloadAlign)
                                   : size;
    metadataField0 = md.u32(M::kField0);
    metadataField7 = static_cast<uint8_t>(md.u32(M::kField7) & 0xFF);
    // The alignment is only ever raised. The cached layout is dropped along with the change so
    // that it cannot outlive the alignment it was made for.
    if (payloadAlign > rayPayload.user_payload_align) {
        rayPayload.user_payload_align = payloadAlign;
        rayPayload.cached_scs_layout.reset();
    }
    selectorLow = md.u64(M::kSelectorLow);
    selectorHigh = md.u64(M::kSelectorHigh);
    reportsAlternateUsage = md.flag(M::kAlternateUsage);
    excludedFromTables = md.flag(M::kExcludedFromTables);
    primitiveKind = md.i8(M::kPrimitiveKind);

    // A variant with a constant or common placement leaves the constructor unfinished, and its
    // creator must call finalize before the argument block size, entry words and load-shader
    // offset can be used.
    if (!(eslState.flags & IntersectionProgramVariantESLState::kDeferFinalize)) finalize();
}

LinkInfo::SPIRelocationSections IntersectionProgramVariant::relocationSections() const
{
    // A missing placement becomes an empty view, so the result can be passed on without checking
    // which sections exist.
    auto view = [](const HeapBlock& b) {
        return b.allocation ? SectionView{b.allocation.gpuAddress, static_cast<uint8_t*>(b.allocation.cpuAddress),
                                          b.allocation.length}
                            : SectionView{};
    };
    return {view(const_allocation), view(common_allocation)};
}

bool IntersectionProgramVariant::applyFunctionRelocations(const KLNFunction& function) const
{
    const LinkInfo::SPIRelocationSections sections = relocationSections();
    // A failed relocation clears the result but does not stop the loop, so the remaining ones are
    // still applied. Relocations of other kinds are passed over without affecting the result, and
    // a function with none returns true.
    bool ok = true;
    for (const Ref<KLNFunctionRelocation>& r : function.relocations()) {
        if (const auto* b = dynamic_cast<const KLNBufferRelocation*>(r.get()))
            ok &= linkInfo.applySPIRelocation(b->symbolName(), b->bufferGPUAddress() + b->offset(), sections);
        else if (const auto* c = dynamic_cast<const KLNConstantRelocation*>(r.get()))
            ok &= linkInfo.applySPIConstantRelocation(c->symbolName(), c->data().get(), sections);
    }
    return ok;
}

// The state-load state (a member) goes before the sections it points at (the base's).
IntersectionProgramVariant::~IntersectionProgramVariant() = default;

void IntersectionProgramVariant::finalize()
{
    // Later calls do nothing, so signalPending can call this whether or not the constructor
    // already did. It also means that a relocation applied after the first call does not reach the
    // template.
    if (_finalized) return;
    _finalized = true;
    // The gather: each entry of the core's list copies one 64-bit value.
    argumentGatherer = {};
    argumentGatherer.entries = gatherer.entries;
    argumentGatherer.finalizeForOptimizedGather();
    // Each gathered entry takes 8 bytes, so five entries make a 40-byte block. The count is read
    // after finalizeForOptimizedGather, which prepares the gatherer from the entries copied above.
    argumentBlockSize = static_cast<uint32_t>(8 * argumentGatherer.entry_count);
    // The second part starts right behind the gathered values; IntersectionEslData adds this
    // offset to the block's address.
    argumentBlockSecondPartOffset = argumentBlockSize;

    // The constant-calculation program from the placed code (the relocations applied), then the finish.
    writeConstantCalculationInfo(eslState);
    // The encoder is read only after this call, as the offset, form and program size below
    // describe the finished template.
    finishESLState(eslState);
    const ESLStateLoadEncoderGen2& encoder = eslState.encoder;
    eslState.loadShaderOffset = encoder.ldshdrOffset();
    // Only the long form has size fields that may be rewritten. For any other form
    // IntersectionEslData leaves the header alone and records a null position.
    eslState.loadShaderFixed = encoder.ldshdrForm != LoadShaderEmitLong;
    // Program size in 8-byte units, rounded up and kept to 18 bits: 100 bytes give 13.
    eslState.entryWordA = static_cast<uint32_t>((encoder.program().size() + 7) / 8) & 0x3FFFF;
    // Temporary registers in groups of four, rounded up and kept to 12 bits: 10 registers give 3.
    eslState.entryWordB = ((tempRegisters + 3) / 4) & 0xFFF;
    eslState.counters[0] = static_cast<uint32_t>(argumentGatherer.entry_count);
    eslState.counters[1] = 0;
    eslState.debugId = uniqueId;
}

IntersectionProgramVariantESLState::IntersectionProgramVariantESLState(Device& device, const TKCDeserializedReply& reply,
                                                                       const ProgramBindingRemap& remap,
                                                                       BufferView<unsigned char> code,
                                                                       bool useIndirectCommandBufferHeap)
    : ProgramVariantESLState(ProgramVariantType::Intersection, device, reply, std::string(), remap, code, nullptr,
                             useIndirectCommandBufferHeap)
{
}

IntersectionProgramVariantSet::~IntersectionProgramVariantSet()
{
    std::visit(
        [](auto& list) {
            // Variants are released from the last to the first, an order the container's own
            // destructor does not promise. The empty alternative has nothing to release.
            if constexpr (!std::is_same_v<std::decay_t<decltype(list)>, std::monostate>)
                while (!list.empty()) list.pop_back();
        },
        value);
}

VariantSetEntry::VariantSetEntry(UserIntersectionProgram* owner_) : owner(owner_), group(SysDispatchGroup::create()) {}

void VariantSetEntry::signalPending(uint64_t options, const TKCReplyArray* replyArray, const KLNData* reflectionData,
                                    Ref<KLNObject> auxiliaryOutput, const KLNFunction* function, bool usesICBCodeHeap,
                                    uint64_t error_, const std::string& message_, const ReflectionKey& reflectionKey,
                                    Device& device)
{
    // Reflection is recorded before the check for an earlier signal, so a repeated compile can
    // still add reflection data even though its variants are dropped.
    const auto requested = static_cast<uint32_t>(options & kReflectionOptionBits);
    if (requested) owner->recordReflection(reflectionKey, requested, reflectionData, device);

    // The first signal decides the result. A forced compile of an entry that already has one
    // enters the group again, and its signal ends here, where leaving balances that enter.
    if (signalled.exchange(true)) {
        group->leave();
        return;
    }
    error = error_;
    message = message_;
    // Setting the error is enough to keep variantSet from being made, because that step below
    // checks for it.
    auto fail = [this](const char* text) {
        error = kIntersectionCompileFailed;
        message = text;
    };
    if (replyArray && error == kIntersectionCompileOK && !replyArray->replies.empty()) {
        TKCDeserializedReply first;
        const auto& [bytes, length] = replyArray->replies.front();
        // The count and the first reply are checked before any variant is built. Eight is also the
        // number of 16-byte program entries that fit a set's 128-byte element, so a ninth variant
        // would have no entry.
        if (replyArray->replies.size() > kMaxVariantsPerEntry || !first.deserialize(bytes, length) ||
            !intersectionMetadataTable(first).present()) {
            fail(kIntersectionInternalErrorMessage);
        } else {
            IntersectionProgramVariantSet::Variants variants;
            for (const auto& [replyBytes, replyLength] : replyArray->replies) {
                TKCDeserializedReply reply;
                if (!reply.deserialize(replyBytes, replyLength)) {
                    fail(kIntersectionInternalErrorMessage);
                    break;
                }
                const ProgramBindingRemap remap = owner->bindingRemap(reply);
                // The remap indexes its tables by the reply's indices: a reply whose bindings lie outside
                // them (or that has no binding or load table) is a failed compile, no variant is built.
                if (!remap.isValid()) {
                    fail(kIntersectionInternalErrorMessage);
                    break;
                }
                auto variant = std::make_shared<HAL300::IntersectionProgramVariant>(device, reply, remap,
                                                                                    usesICBCodeHeap, auxiliaryOutput);
                // The user's function may keep its variants after the application released the device:
                // they hold it until their heap blocks are returned.
                variant->retainedDevice = Ref<KLNObject>(device._apiDevice);
                // Compares the variant's own stack size, without the share added for calls, and
                // comes before the work of relocating and finishing.
                if (variant->stackSize > variant->stackLimit()) {
                    fail(kIntersectionStackMessage);
                    break;
                }
                // This must precede finalize, which derives the constant program from the
                // relocated contents and cannot be repeated.
                if (function) variant->applyFunctionRelocations(*function);
                variant->finalize();
                if (device._telemetry)
                    device._telemetry->set(0, variant->reportsAlternateUsage ? IntersectionProgramVariant::kAlternateUsageBit
                                                                             : IntersectionProgramVariant::kUsageBit);
                variants.push_back(std::move(variant));
            }
            // All or nothing: if one reply fails, the variants already built are released with the
            // local list and the entry keeps only its error.
            if (error == kIntersectionCompileOK)
                variantSet = std::make_unique<IntersectionProgramVariantSet>(std::move(variants));
        }
    }
    // Leaving comes last because it releases the waiters, and the error, message and variant set
    // have to be in place by then.
    group->leave();
}

void VariantSetEntry::waitOrNotify(bool async, SysDispatchQueue* queue,
                                   std::function<void(const IntersectionCompileResult&)> completion)
{
    // The completion gets a bare pointer to a set that the entry owns, and the closure captures
    // the entry itself, so the entry must still exist when an asynchronous completion runs.
    auto deliver = [this, completion = std::move(completion)] {
        completion(IntersectionCompileResult{variantSet.get(), error, message});
    };
    if (async) {
        group->notify(queue ? queue : SysDispatchQueue::globalQueue(), std::move(deliver));
        return;
    }
    // The synchronous path runs the completion on the calling thread and ignores `queue`.
    group->wait(-1);
    deliver();
}

// When isNew comes back true the group has been entered, and the caller has to see that exactly
// one signalPending follows, or waiters on the entry are never released.
VariantSetEntry& UserIntersectionProgram::beginCompile(const UserIntersectionProgramKey& key, bool forced, bool& isNew)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::unique_ptr<VariantSetEntry>& slot = m_variantSetEntries[key];
    isNew = false;
    if (!slot) {
        slot = std::make_unique<VariantSetEntry>(this);
        isNew = true;
    } else if (slot->group->wait(0) && slot->error == kIntersectionCompileTimeout) {
        // A compile that timed out is started again: the entry goes back to pending. (The empty group
        // orders the result fields written by the signal before this read.)
        slot->error = kIntersectionCompileOK;
        slot->message.clear();
        // Without this reset the retry's signal would count as a repeat and its result would be
        // dropped.
        slot->signalled.store(false);
        isNew = true;
    }
    if (forced) isNew = true;
    // Entering under the mutex means another caller that finds this slot already sees it as
    // pending. The entry is held by pointer, so the returned reference stays valid as the map
    // grows.
    if (isNew) slot->group->enter();
    return *slot;
}

UserIntersectionProgram::~UserIntersectionProgram()
{
    // The cached sets go before the entries whose variants they share.
    m_handlePipelineSet.reset();
    m_globalPipelineSet.reset();
}

void UserIntersectionProgram::recordReflection(const ReflectionKey& key, uint32_t requested, const KLNData* reflectionData,
                                               Device& device)
{
    std::lock_guard<std::mutex> lock(m_lock);
    ReflectionEntry& entry = m_reflections[key];
    if (!reflectionData) {
        entry.copiedOptions = entry.storedOptions;
        return;
    }
    // Stored data is replaced only if the request has an option bit it lacks: with 1 stored, a
    // request for 3 replaces it, while with 3 stored, a request for 1 changes nothing.
    if (requested & ~entry.storedOptions) {
        entry.reflectionData = Ref<KLNData>(const_cast<KLNData*>(reflectionData));
        entry.storedOptions = requested;
    }
    // The layouts come from the first reflection data received; later data can update the entry
    // above but not them.
    if (m_hasLayouts) return;
    const Ref<KLNFunctionReflection> reflection = KLNFunctionReflection::newReflectionWithData_functionType_options(
        reflectionData, KLNFunctionTypeIntersection, requested | kIntersectionReflectionOption);
    TarnSorrelFamilyDevice* api = device._apiDevice;
    if (reflection && api) {
        for (const Ref<KLNArgument>& argument : reflection->arguments()) {
            if (!argument || argument->type() != KLNArgumentTypeBuffer || !argument->bufferElementIsIndirectArgumentBuffer())
                continue;
            // Buffer indices the layout table does not cover have no layout.
            if (argument->index() >= kIntersectionArgumentLayoutCount) continue;
            const Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> layout =
                api->newIndirectArgumentBufferLayoutWithStructType(argument->bufferStructType().get());
            if (layout) m_argumentLayouts[argument->index()] = layout->takeImpl();
        }
    }
    // Set even if no argument needed a layout, so later calls do not parse the reflection again.
    m_hasLayouts = true;
}

std::array<const HAL300::IndirectArgumentLayout*, kIntersectionArgumentLayoutCount> UserIntersectionProgram::argumentLayouts() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::array<const HAL300::IndirectArgumentLayout*, kIntersectionArgumentLayoutCount> out{};
    // Elements are null where an index has no layout. The pointers remain owned by the program, so
    // a caller must not keep them beyond its lifetime.
    for (size_t i = 0; i < out.size(); ++i) out[i] = m_argumentLayouts[i].get();
    return out;
}

}  // namespace Tarn
