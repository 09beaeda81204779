// Makes the intersection variants of one compile from stand-in compiler reply arrays of one to nine
// variants whose common tables (driver-argument records, bindings, stack, interface and register figures,
// gather entries) and intersection metadata (payload size and alignment, selectors, flags, primitive
// kind) are chosen by the input, then cut or overwritten, through the entry that turns a finished compile
// into a variant set; a compiled set then makes a pipeline set with input-chosen call depths. A set holds
// only finalized variants within their stack limit and one per nested reply, a failed compile holds none
// and says so, and a read or write outside the reply shows up under the sanitizer.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/variant_fuzz.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/intersection_program_variant.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::Reader;
using VariantFuzz::small;

namespace IM = Tarn::IntersectionMetadata;
namespace P = TKCMetadata::Program;

constexpr uint8_t kKinds[] = {43, 64, 105, 106, 107, 111, 131, 140, 142, 12, 13, 93, 0, 200};
// Bind points of the intersection argument table (51 + b) and a few past it.
constexpr int32_t kBindPoints[] = {0, 1, 7, 30, 31, 44, 95, -1};

TKCCannedProgram program(Reader& r)
{
    TKCCannedProgram p = VariantFuzz::stageProgram(r, kKinds, kBindPoints);
    if (r.byte() & 1) p.moduleProgram.u32[P::kGathererEntries] = small(r, 64);
    if (r.byte() % 8) {
        TKCTableFields m;
        if (r.byte() & 1) m.u32[IM::kField0] = r.word();
        if (r.byte() & 1) m.u32[IM::kPayloadSize] = small(r, 256);
        if (r.byte() & 1) m.u64[IM::kPayloadAlign] = r.byte() % 4 ? 1ull << (r.byte() % 8) : r.wide();
        if (r.byte() & 1) m.u64[IM::kSelectorLow] = r.wide();
        if (r.byte() & 1) m.u64[IM::kSelectorHigh] = r.wide();
        m.flags[IM::kAlternateUsage] = r.byte() & 1;
        if (r.byte() & 1) m.u8[IM::kField7] = r.byte();
        m.flags[IM::kExcludedFromTables] = r.byte() % 4 == 0;
        if (r.byte() & 1) m.i8[IM::kPrimitiveKind] = static_cast<int8_t>(r.byte());
        p.intersection = m;
    }
    p.intersectionVariants = 1 + r.byte() % 9;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    Reader r{data + 1, size - 1};
    const TKCCannedProgram p = program(r);
    std::vector<uint8_t> image = TarnCompilerCoreService::buildIntersectionVariantsImage(p, "isect", {}, {});
    VariantFuzz::mutate(r, image);
    TKCReplyArray replies;
    if (!replies.deserialize(image.data(), image.size())) return 0;

    Tarn::Device& core = *device->_impl;
    Tarn::UserIntersectionProgram owner(data[0] & 8);
    bool isNew = false;
    Tarn::VariantSetEntry& entry = owner.findOrInsertEntry(Tarn::UserIntersectionProgramKey{}, isNew);
    abortUnless(isNew);
    entry.signalPending(0, &replies, nullptr, nullptr, nullptr, data[0] & 1, Tarn::kIntersectionCompileOK, "",
                        Tarn::ReflectionKey{}, core);
    if (entry.error != Tarn::kIntersectionCompileOK) {
        abortUnless(!entry.variantSet && !entry.message.empty());
        return 0;
    }
    abortUnless(entry.variantSet && entry.variantSet->variants());
    const auto& variants = *entry.variantSet->variants();
    abortUnless(variants.size() == replies.replies.size());
    for (const auto& v : variants) abortUnless(v->finalized() && v->stackSize <= v->stackLimit());
    if (data[0] & 2) owner.getOrCreatePipelineSet(core, r.byte() % 8, r.byte() % 4);
    return 0;
}
