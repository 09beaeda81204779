// Makes blit compute variants from stand-in compiler replies whose driver-argument records (kinds,
// destinations, absent fields) and gatherer size are chosen by the input, then cut or overwritten, and
// runs the variant's completion. An accepted reply leaves every gathered word a word the kind maps to;
// a refused one leaves the gatherer unsegmented; a write outside the gatherer shows up under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "fuzz/variant_fuzz.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/blit_compute_program_variant.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::mutate;

namespace P = TKCMetadata::Program;

// The mapped kinds and a few that are not.
constexpr uint8_t kKinds[] = {13, 35, 36, 37, 43, 51, 52, 67, 69, 71, 77, 86, 87, 88, 89, 90, 91, 101, 102, 111,
                              0, 44, 139, 200};

TKCCannedProgram program(VariantFuzz::Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = r.byte() % 8 ? 4 * (r.byte() % 40) : r.word();
    // A few bindings of each list, inside small areas (the remap refuses the rest).
    p.moduleProgram.u32[P::kTextureAreaSize] = 8 * 16;
    p.moduleProgram.u32[P::kSamplerAreaSize] = 8 * 4;
    p.moduleProgram.u32[P::kBufferAreaSize] = 8 * 8;
    for (unsigned field : {P::kTextureBindings, P::kSamplerBindings, P::kBufferBindings}) {
        std::vector<TKCTableFields> bindings(r.byte() % 4);
        for (TKCTableFields& b : bindings) {
            b.u8[TKCMetadata::Binding::kKind] = r.byte() % 8;
            if (r.byte() & 1) b.i32[TKCMetadata::Binding::kBindPoint] = static_cast<int32_t>(r.byte() % 64) - 4;
            b.u32[TKCMetadata::Binding::kIndex] = r.byte() % 8;
            if (r.byte() & 1) b.u8[TKCMetadata::Binding::kFlag] = 1;
        }
        if (!bindings.empty()) p.moduleProgram.tableVectors[field] = std::move(bindings);
    }
    std::vector<TKCTableFields> records = VariantFuzz::driverArgumentRecords(r, kKinds, 8, 40);
    if (!records.empty()) p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(records);
    if (r.byte() & 1) p.moduleProgram.u32[P::kStaticThreadgroupMemoryBytes] = r.word();
    if (r.byte() & 1) p.moduleProgram.u32[P::kBlitKernelFlag] = r.word();
    if (r.byte() & 1) p.backendStage = TKCTableFields{.u32 = {{TKCMetadata::BackendStage::kThreadgroupMemoryWords, r.word()}}};
    return p;
}

bool mappedWord(uint32_t word)
{
    if (word == 0) return true;  // an entry no record wrote
    for (uint32_t kind = 0; kind < 256; ++kind) {
        Tarn::DriverArgumentRecord record;
        record.hasKind = true;
        record.kind = kind;
        const Tarn::DriverTableEntries entries = Tarn::BlitComputeArgumentTable::driverArgumentEntries(record);
        for (const Tarn::DriverArgumentOffset e : entries.view())
            if (e.word == word) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    VariantFuzz::Reader r{data, size};
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "f", {}, {});
    mutate(r, image);
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size()) || !Tarn::ProgramBindingRemap::isReplyValid(reply)) return 0;
    const Tarn::ProgramBindingRemap remap(reply, 0, true);
    Tarn::HAL300::BlitComputeProgramVariant v(*device->_impl, reply, remap);
    const size_t entries = v.gatherer.entries.size();
    if (!v.initCommon(*device->_impl, reply, remap)) return 0;
    abortUnless(v.gatherer.optimized && v.gatherer.entry_count == entries && v.gatherer.entries.empty());
    size_t gathered = 0;
    for (const auto& segment : v.gatherer.segments) {
        abortUnless(segment.section == 0);
        for (uint32_t offset : segment.offsets) abortUnless(mappedWord(offset));
        gathered += segment.offsets.size();
    }
    abortUnless(gathered == entries);
    abortUnless(v.alignedLengthWord % 16 == 0 && v.scratchWordCount % 4 == 0 && v.constant1024 == 1024 &&
                v.constant3072 == 3072);
    return 0;
}
