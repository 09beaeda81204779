// Makes mesh variants from stand-in compiler replies whose mesh table (child tables present or not,
// counters, output entries with and without names, figures), special bindings and buffer bindings are
// chosen by the input, then cut or overwritten. Every parsed reply gets an analysis object; a reply the
// factories' checks accept gets a full variant, finalized and grown by input-chosen runtime states. The
// output names come only from entries the check saw named, the vs-state record lies in the
// indirect-command-buffer code heap, and a read outside the reply shows up under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "fuzz/variant_fuzz.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::mutate;

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;
namespace B = TKCMetadata::Binding;
namespace M = TKCMetadata::Mesh;
namespace MO = TKCMetadata::MeshOutput;

// Two draws in three stay below 40, so that counters and positions often fall in a plausible
// range; the rest may be any 32-bit word.
struct Reader : VariantFuzz::Reader {
    uint32_t value() { return byte() % 3 ? byte() % 40 : word(); }
};

// Stores to a volatile cannot be dropped, so the reads that feed it really happen and the
// sanitizer sees them.
volatile uint64_t sink;

// The special binding kinds that program() draws from. It takes the modulus from the array's size,
// so entries can be added without touching the draw.
constexpr uint8_t kKinds[] = {43, 84, 108, 111, 131, 64, 118, 119, 12, 13, 93, 109, 110, 0, 200};

TKCCannedProgram program(Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(16 + r.byte() % 64, 0);
    p.meshForm = true;
    TKCTableFields mesh;
    // Each field has its own coin toss, so a reply can hold any subset of them, and a field left
    // out stays at whatever the canned program gives by default.
    for (unsigned field : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 22u, 25u, 28u})
        if (r.byte() & 1) mesh.u32[field] = r.value();
    if (r.byte() & 1) mesh.u8[M::kOutputTopology] = r.byte();
    for (unsigned field : {14u, 16u, 17u, 18u, 19u, 20u, 21u, 23u, 24u, 26u, 27u})
        if (r.byte() & 1) mesh.flags[field] = true;
    std::vector<TKCTableFields> outputs(r.byte() % 12);
    for (TKCTableFields& o : outputs) {
        const uint8_t present = r.byte();
        // The length comes from the same byte as the presence bits, so a name can be present yet
        // empty: 3 gives an empty name with a value, 5 a two-letter name without one. The check on
        // outputNames below relies on such entries being made.
        if (present & 1) o.strings[MO::kName] = std::string(present % 3, char('a' + r.byte() % 3));
        if (present & 2) o.u32[MO::kValue] = r.word();
    }
    // One time in four the outputs are dropped, so the mesh table has no output vector at all,
    // which differs from having an empty one.
    if (r.byte() % 4) mesh.tableVectors[M::kOutputs] = std::move(outputs);
    p.meshTable = mesh;
    const uint8_t children = r.byte();
    constexpr unsigned kChildren[] = {M::kDimensions, M::kCountersA, M::kCountersB};
    for (unsigned i = 0; i < 3; ++i) {
        const unsigned field = kChildren[i];
        // A set bit removes the child table and a clear one replaces it with a sparse table. With
        // children equal to 5, the first and third are missing and only the second is filled.
        if (children & (1u << i)) {
            p.meshTableTables.erase(field);
            continue;
        }
        TKCTableFields t;
        for (unsigned k = 0; k < 8; ++k)
            if (r.byte() % 4 == 0) t.u32[k] = r.value();
        p.meshTableTables[field] = t;
    }
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = r.byte() % 48;
    std::vector<TKCTableFields> specials(r.byte() % 6);
    for (TKCTableFields& s : specials) {
        s.u8[SB::kKind] = kKinds[r.byte() % std::size(kKinds)];
        // Large words turn negative in the cast, so values below zero are covered too.
        s.i32[SB::kValue] = static_cast<int32_t>(r.value());
        s.u32[SB::kPosition] = r.byte() % 16;
    }
    // With no specials drawn the field is left untouched instead of being set to an empty vector.
    if (!specials.empty()) p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(specials);
    if (r.byte() & 1) {
        p.moduleProgram.u32[P::kBufferAreaSize] = 8;
        // A single binding with a bind point from 55 to 62, in a buffer area of 8.
        p.moduleProgram.tableVectors[P::kBufferBindings] = {TKCTableFields{.i32 = {{B::kBindPoint, int32_t(55 + r.byte() % 8)}}}};
    }
    if (r.byte() & 1)
        p.backendStage = TKCTableFields{.u32 = {{TKCMetadata::BackendStage::kThreadgroupMemoryWords, r.value()}}};
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    // The first byte is reserved for the indirect flag, so an empty input has to leave before
    // data[0] is read and before size - 1 wraps around.
    if (size == 0 || !device) return 0;
    Reader r{data + 1, size - 1};
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "mesh", {}, {});
    mutate(r, image);
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return 0;
    {
        // Built before the factories' checks, so it must cope with any reply that parses. It holds
        // no state-load object and no vs-state allocation, and the scope destroys it before the
        // full variant is made.
        const Tarn::HAL300::MeshProgramVariant analysis(reply);
        abortUnless(!analysis.esl && !analysis.vs_state_allocation);
        sink = analysis.varyings.varying_semantics.size();
    }
    // The factories' checks, in their order.
    if (!Tarn::ProgramBindingRemap::isReplyValid(reply) || !Tarn::MeshProgramVariant::replyHasMeshTables(reply)) return 0;
    // An indirect variant has one more check to pass; a reply that fails it is dropped, not
    // retried as a direct one.
    const bool indirect = data[0] & 1;
    if (indirect && !Tarn::ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, false)) return 0;
    if (!Tarn::ProgramVariantESLState::isReplyValid(reply, Tarn::ProgramBindingRemap(reply, 0, false, false, nullptr, false)))
        return 0;
    const Tarn::ProgramBindingRemap remap(reply, 8, false, false, nullptr, false);
    Tarn::HAL300::MeshProgramVariant v(*device->_impl, reply, "mesh", remap, nullptr, Tarn::VsStateConfigGen3(reply),
                                       indirect, nullptr);
    abortUnless(v.vs_state_allocation.heap == &device->_impl->_heaps->icbCode());
    abortUnless(v.esl->outputNames.empty() || v.esl->hasNamedOutputs);
    // Entries whose name is present but empty must not reach the output names.
    for (const auto& [name, value] : v.esl->outputNames) abortUnless(!name.empty());
    if (!indirect) abortUnless(!v.esl->executeIndirect.programAllocation);
    // Up to two rounds of growth. The optional finalize() inside the loop means that a later
    // update can reach a variant that is already finalized.
    for (unsigned round = r.byte() % 3; round; --round) {
        Tarn::DynamicLoader::RuntimeState s;
        s.max_temporary_register_count = r.byte();
        s.total_spill_buffer_bytes = r.word();
        s.total_ipr_buffer_bytes = r.word();
        s.global_binding_table_layout.global_binding_tgbuffers = r.word();
        v.updateWithRuntimeState(s);
        if (r.byte() & 1) v.finalize();
    }
    // This call is unconditional and may directly follow one from the loop, so finalize() has to
    // tolerate being repeated. Afterwards the stage configuration must be gone.
    v.finalize();
    abortUnless(v.finalized && !v.esl->stageConfig);
    sink = v.esl->directStageRecord[0] + v.esl->emissionFlags + v.vs_state_pointer;
    return 0;
}
