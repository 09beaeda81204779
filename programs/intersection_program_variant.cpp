#include "programs/intersection_program_variant.h"

#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace M = IntersectionMetadata;
using DynamicLoader::SectionView;
using DynamicLoader::getAdditionalSpillBufferBytes;

// An intersection-function entry holds at most this many variants; more cannot be placed.
constexpr size_t kMaxVariantsPerEntry = 8;

}  // namespace

TKCMetadataTable intersectionMetadataTable(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::Root::kIntersection);
}

IntersectionProgramVariant::IntersectionProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap, bool usesICBCodeHeap_,
                                                       Ref<KLNObject> auxiliaryOutput_)
    : ProgramVariant(d, reply, {}, remap), auxiliaryOutput(std::move(auxiliaryOutput_)),
      usesICBCodeHeap(usesICBCodeHeap_)
{
    const TKCMetadataTable program = driverProgramTable(reply);
    tempRegisters = registerCounts[0];
    stackSize = program.u32(P::kSpillBytes);
    stackBase = stackSize;
    stackWithCalls = stackSize + getAdditionalSpillBufferBytes();
    largeStackLimit = program.flag(P::kLargeStack);

    linkInfo.initialize(reply, &d, name, false);
    const SectionView text{code.allocation.gpuAddress, static_cast<uint8_t*>(code.allocation.cpuAddress), codeSize};
    const SectionView dataView{data.allocation.gpuAddress, static_cast<uint8_t*>(data.allocation.cpuAddress),
                               reply.section(TKCDeserializedReply::kSlotData).bytes().size()};
    internalRelocationsApplied = linkInfo.applyInternalRelocations(text, {}, {}, dataView, {});

    const TKCMetadataTable md = intersectionMetadataTable(reply);
    hasIntersectionMetadata = md.present();
    payloadAlign = static_cast<uint16_t>(md.u64(M::kPayloadAlign));
    const uint32_t size = md.u32(M::kPayloadSize);
    payloadSize = payloadAlign > 1 ? static_cast<uint32_t>((uint64_t{size} + payloadAlign - 1) / payloadAlign * payloadAlign)
                                   : size;
    metadataField0 = md.u32(M::kField0);
    metadataField7 = static_cast<uint8_t>(md.u32(M::kField7) & 0xFF);
    if (payloadAlign > rayPayload.user_payload_align) {
        rayPayload.user_payload_align = payloadAlign;
        rayPayload.cached_scs_layout.reset();
    }
    selectorLow = md.u64(M::kSelectorLow);
    selectorHigh = md.u64(M::kSelectorHigh);
    reportsAlternateUsage = md.flag(M::kAlternateUsage);
    excludedFromTables = md.flag(M::kExcludedFromTables);
    primitiveKind = md.i8(M::kPrimitiveKind);
}

IntersectionProgramVariant::~IntersectionProgramVariant()
{
    // The state-load state goes before the sections it points at.
    eslState.reset();
}

void IntersectionProgramVariant::finalize()
{
    if (_finalized) return;
    eslState = makeESLState(ProgramVariantType::Intersection);
    _finalized = true;
}

VariantSetEntry::VariantSetEntry(UserIntersectionProgram* owner_) : owner(owner_), group(SysDispatchGroup::create()) {}

void VariantSetEntry::signalPending(uint64_t, const TKCReplyArray* replyArray, Ref<KLNObject> auxiliaryOutput,
                                    bool usesICBCodeHeap, uint64_t error_, const std::string& message_, Device& device)
{
    if (signalled.exchange(true)) {
        group->leave();
        return;
    }
    error = error_;
    message = message_;
    auto fail = [this](const char* text) {
        error = kIntersectionCompileFailed;
        message = text;
    };
    if (replyArray && error == kIntersectionCompileOK && !replyArray->replies.empty()) {
        TKCDeserializedReply first;
        const auto& [bytes, length] = replyArray->replies.front();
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
                const ProgramBindingRemap remap(reply, static_cast<uint32_t>(ProgramVariantType::Intersection), false);
                auto variant = std::make_shared<HAL300::IntersectionProgramVariant>(device, reply, remap,
                                                                                    usesICBCodeHeap, auxiliaryOutput);
                if (variant->stackSize > variant->stackLimit()) {
                    fail(kIntersectionStackMessage);
                    break;
                }
                variant->finalize();
                if (device._telemetry)
                    device._telemetry->set(0, variant->reportsAlternateUsage ? IntersectionProgramVariant::kAlternateUsageBit
                                                                             : IntersectionProgramVariant::kUsageBit);
                variants.push_back(std::move(variant));
            }
            if (error == kIntersectionCompileOK) {
                variantSet = std::make_unique<IntersectionProgramVariantSet>();
                variantSet->value = std::move(variants);
            }
        }
    }
    group->leave();
}

void VariantSetEntry::waitOrNotify(bool async, SysDispatchQueue* queue,
                                   std::function<void(const IntersectionCompileResult&)> completion)
{
    auto deliver = [this, completion = std::move(completion)] {
        completion(IntersectionCompileResult{variantSet.get(), error, message});
    };
    if (async) {
        group->notify(queue ? queue : SysDispatchQueue::globalQueue(), std::move(deliver));
        return;
    }
    group->wait(-1);
    deliver();
}

VariantSetEntry& UserIntersectionProgram::findOrInsertEntry(const UserIntersectionProgramKey& key, bool& isNew)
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
        slot->signalled.store(false);
        isNew = true;
    }
    if (isNew) slot->group->enter();
    return *slot;
}

}  // namespace Tarn
