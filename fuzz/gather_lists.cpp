// Feeds the finalize gather build, either input-chosen remap figures (ranges, load masks and counts) and
// binding lists (kinds, bind points, indices, flags, the driver area size and the binding masks) as a
// malformed compiler reply could give them, or a stand-in compiler reply with input-chosen area sizes,
// bindings and load masks through the binding remap and the bindings list; then gathers from exactly
// sized tables. A build either fails cleanly or leaves lists whose sizes agree with its published
// figures; a write outside a list or a read outside a table shows up under the sanitizer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/stage_runtime_update.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "tests/programs/gather_test_support.h"

namespace {

using Tarn::CombinedUserDriverArgumentTableBases;
using Tarn::DriverArgumentOffset;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
    uint64_t word64() { return word() | uint64_t{word()} << 32; }
    // Mostly small values, sometimes any 32-bit value.
    uint32_t small() { return byte() < 224 ? byte() : word(); }
};

// Up to four driver words per kind, from the given position on; kind 142 asks for 256.
bool offsets(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t bindPoint)
{
    const size_t words = kind == 142 ? 256 : kind % 5;
    if (words > out.size()) return false;
    for (size_t k = 0; k < words; ++k) out[k] = DriverArgumentOffset::make(kind % 8, (bindPoint & 0xFFFFF) + static_cast<uint32_t>(k));
    return true;
}

void abortUnless(bool ok)
{
    if (!ok) std::abort();
}

// Checks a build's outcome and gathers the global binding list.
template <class Variant>
void check(Variant& v, bool built)
{
    const Tarn::VariantGatherState& g = v.gather;
    if (!built) {
        abortUnless(g.malformed && g.user_gatherer.segments.empty() && g.driver_gatherer.segments.empty());
        return;
    }
    abortUnless(g.user_gatherer.flat_offsets.size() == g.user_gatherer.entry_count);
    abortUnless(g.driver_gatherer.flat_offsets.size() == g.driver_gatherer.entry_count);
    abortUnless(g.driver_gatherer.entry_count == g.driver_gather_words);
    abortUnless(g.load_list.size() == uint64_t{g.load_texture_words} + g.load_sampler_words);

    // The global binding gatherer read from a table as large as its offsets need, into its exact size.
    const auto& global = v.globalBindings.gatherer;
    uint32_t largest = 0;
    for (const auto& segment : global.segments)
        for (uint32_t offset : segment.offsets) largest = std::max(largest, offset);
    std::vector<uint32_t> table(size_t{largest} + 1, 7), out(global.entry_count);
    abortUnless(global.gatherDriverOnlyArguments(out, table, &g.gather_fixups) || !g.gather_fixups.empty());
}

template <class Variant>
bool build(Variant& v, const CombinedUserDriverArgumentTableBases& bases)
{
    return Tarn::beginFinalizeGatherBuild(v, bases) &&
           Tarn::endFinalizeGatherBuild(v, bases, offsets, Tarn::ThreadgroupBindingRule::Compute);
}

// A stand-in reply with input-chosen area sizes, bindings and load masks.
void fromReply(Reader& in, const CombinedUserDriverArgumentTableBases& bases)
{
    namespace P = TKCMetadata::Program;
    namespace B = TKCMetadata::Binding;
    namespace ML = TKCMetadata::ModuleLink;
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(16, 0);
    for (unsigned field : {P::kBufferAreaSize, P::kTextureAreaSize, P::kSamplerAreaSize, P::kDriverArgumentAreaSize})
        p.moduleProgram.u32[field] = in.byte() % 128 * 4;
    for (unsigned field : {P::kTextureBindings, P::kSamplerBindings, P::kBufferBindings, P::kSpecialBindings})
        for (uint32_t k = in.byte() % 12; k; --k) {
            TKCTableFields f;
            f.u8[B::kKind] = in.byte();
            f.i32[B::kBindPoint] = static_cast<int32_t>(in.small() | (in.byte() & 0x80 ? 0x400000 : 0));
            f.u32[B::kIndex] = in.small();
            f.u8[B::kFlag] = in.byte() & 1;
            p.moduleProgram.tableVectors[field].push_back(f);
        }
    for (unsigned field : {ML::kLoadMaskALow, ML::kLoadMaskAHigh, ML::kLoadMaskBLow, ML::kLoadMaskBHigh, ML::kLoadMaskE})
        p.link.moduleLink.u64[field] = in.byte() & 1 ? in.word64() : 0;
    for (uint32_t k = in.byte() % 4; k; --k) p.link.constantSamplers.push_back({in.word(), in.word()});
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "f", {}, {});
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return;

    TarnTest::GatherVariantOf<Tarn::ProgramBindingRemap, Tarn::ProgramBindingsAndDMAList> v;
    const bool borderColors = in.byte() & 1;
    v.binding_remap = std::make_unique<Tarn::ProgramBindingRemap>(reply, 1 + in.byte() % 8, false, borderColors, nullptr, false);
    v.bindings_and_dma_list = std::make_unique<Tarn::ProgramBindingsAndDMAList>(reply);
    v.custom_border_color_samplers = borderColors;
    // Builders refuse a reply whose remap is not valid before they make a variant.
    if (!v.binding_remap->isValid()) return;
    check(v, build(v, bases));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    const CombinedUserDriverArgumentTableBases bases = CombinedUserDriverArgumentTableBases::afterDriverWords(in.small());
    if (in.byte() & 1) {
        fromReply(in, bases);
        return 0;
    }
    TarnTest::GatherVariant v;
    TarnTest::GatherRemap& r = *v.binding_remap;
    TarnTest::GatherBindings& l = *v.bindings_and_dma_list;
    v.custom_border_color_samplers = in.byte() & 1;
    v.binding_flag_17 = in.byte() & 1;
    v.has_key_value_map = in.byte() & 1;
    v.load_mask = {in.word64(), in.word64()};
    for (uint32_t k = in.byte() % 8; k; --k) v.key_value_map[in.small()] = in.word();
    for (auto* range : {&r.textureRange, &r.samplerRange, &r.bufferRange}) {
        range->first = in.small();
        range->end = in.small();
    }
    r.loadMaskUnion = {in.word64(), in.word64()};
    r.loadMaskB = {in.word64(), in.word64()};
    r.loadMaskE = {in.word64(), 0};
    r.loadMaskUnionWords = in.small();
    r.loadMaskEWords = in.small();
    r.loadListWords = in.small();
    r.gathersLoadMaskWords = in.byte() & 1;
    r.hasFrequency3Binding = in.byte() & 1;
    l.driverArgumentAreaSize = in.small();
    for (uint64_t& m : l.bindingMasks) m = in.word64();
    for (auto* list : {&l.textureEntries, &l.samplerEntries, &l.bufferEntries, &l.specialEntries})
        for (uint32_t k = in.byte() % 16; k; --k)
            v.add(*list, static_cast<int8_t>(in.byte()), static_cast<int32_t>(in.small() | (in.byte() & 0x80 ? 0x400000 : 0)),
                  in.small(), in.byte() & 1);
    check(v, build(v, bases));
    return 0;
}
