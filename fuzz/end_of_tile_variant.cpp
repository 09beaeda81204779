// Makes end-of-tile variants (the stage form, or the software form with its fragment state) from stand-in
// compiler replies whose driver-argument records, texture and buffer bindings (slots, argument indices
// present, absent or negative), driver-argument area and load masks are chosen by the input, then cut or
// overwritten. An accepted reply leaves both gatherers finished without segments at the lengths the remap
// and the area give, every entry of section 0; a write outside a gatherer shows up under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "fuzz/variant_fuzz.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::mutate;
using VariantFuzz::small;

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace ML = TKCMetadata::ModuleLink;

// Mapped kinds, the variant's own kind 63 and a few that map nothing.
constexpr uint8_t kKinds[] = {1, 2, 3, 5, 63, 64, 99, 100, 105, 106, 107, 122, 126, 127, 128, 129, 132, 133, 134,
                              135, 136, 137, 138, 140, 141, 142, 0, 4, 130, 139, 200};
// Argument indices the buffer bindings map, a few others and negative ones.
constexpr int32_t kArgumentIndices[] = {0x31, 0x32, 0x35, 0, 7, 127, -1, -0x100000};

std::vector<TKCTableFields> bindings(VariantFuzz::Reader& r)
{
    std::vector<TKCTableFields> list(r.byte() % 6);
    for (TKCTableFields& b : list) {
        const uint8_t present = r.byte();
        if (present & 1) b.i32[B::kBindPoint] = present & 4 ? static_cast<int32_t>(r.word()) : kArgumentIndices[r.byte() % std::size(kArgumentIndices)];
        if (present & 2) b.u32[B::kIndex] = small(r, 16);
    }
    return list;
}

TKCCannedProgram program(VariantFuzz::Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = small(r, 160);
    std::vector<TKCTableFields> records = VariantFuzz::driverArgumentRecords(r, kKinds, 8, 40);
    if (!records.empty()) p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(records);
    p.moduleProgram.u32[P::kTextureAreaSize] = small(r, 256);
    p.moduleProgram.u32[P::kBufferAreaSize] = small(r, 128);
    p.moduleProgram.tableVectors[P::kTextureBindings] = bindings(r);
    p.moduleProgram.tableVectors[P::kBufferBindings] = bindings(r);
    const uint8_t masks = r.byte();
    if (masks & 1) p.link.moduleLink.u64[ML::kLoadMaskALow] = r.wide();
    if (masks & 2) p.link.moduleLink.u64[ML::kLoadMaskAHigh] = r.wide();
    if (masks & 4) p.link.moduleLink.u64[ML::kLoadMaskBLow] = r.wide();
    if (masks & 8) p.link.moduleLink.u64[ML::kLoadMaskBHigh] = r.wide();
    if (masks & 16) p.link.moduleLink.u64[ML::kLoadMaskE] = r.wide();
    return p;
}

template <class Gatherer>
void checkFinished(const Gatherer& g, uint64_t length)
{
    abortUnless(g.entries.size() == length && g.entry_count == length && g.optimized && g.segments.empty());
    for (const Tarn::DriverArgumentOffset e : g.entries) abortUnless(e.section() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    VariantFuzz::Reader r{data, size};
    const bool softwareForm = r.byte() & 1;
    Tarn::EndOfTileProgramKey key;
    key.u[0] = static_cast<uint16_t>(r.word());
    key.u[2] = static_cast<uint16_t>(r.word());
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "f", {}, {});
    mutate(r, image);
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size()) || !Tarn::ProgramBindingRemap::isReplyValid(reply)) return 0;
    const Tarn::ProgramBindingRemap remap(reply, 0, true);
    std::unique_ptr<Tarn::EndOfTileProgramVariantBase> v;
    if (softwareForm) v = std::make_unique<Tarn::HAL300::SWEndOfTileProgramVariant>(*device->_impl, reply, remap, key);
    else v = std::make_unique<Tarn::HAL300::EndOfTileProgramVariant>(*device->_impl, reply, remap, key);
    if (!v->driverTable.insideTables) return 0;
    const Tarn::EndOfTileGatherLayout layout = Tarn::endOfTileGatherLayout(remap);
    const uint64_t words = v->gatherer.entries.size();
    checkFinished(v->driverTable.argumentGatherer, layout.argumentEntries());
    checkFinished(v->gatherer, words);
    abortUnless(v->sectionOffsets == Tarn::endOfTileSectionOffsets(layout, words));
    return 0;
}
