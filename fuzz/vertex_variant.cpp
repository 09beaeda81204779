// Makes vertex variants from stand-in compiler replies whose common tables (driver-argument records,
// bindings, figures), vertex stage table (varying counts, outputs, output words, second counts),
// varyings, post-tessellation record and second metadata section are chosen by the input, then cut or
// overwritten. Only replies the vertex stage's checks accept are built, with and without indirect command
// buffers and with the fragment stage's primitive-identifier reading or without one; the variant is then
// grown by input-chosen runtime states and finalized. The vs-state record lies in the indirect-command-
// buffer code heap and is the variant's resource 1, an execute-indirect program exists only with indirect
// command buffers, and a read outside the reply shows up under the sanitizer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/variant_fuzz.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/variants/vertex_program_variant.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::Reader;
using VariantFuzz::small;

namespace P = TKCMetadata::Program;
namespace S = TKCMetadata::Stage;

// The kinds the vertex table gives words for (shared, fixed, 60 and 131) and a few it does not.
constexpr uint8_t kKinds[] = {131, 60, 43, 64, 105, 106, 107, 140, 111, 56, 57, 54, 55, 12, 13, 16, 17, 93, 97,
                              98, 109, 110, 113, 62, 75, 24, 25, 27, 28, 0, 200};
// Bind points of plain, linked (59, 60) and vertex-buffer bindings, and a negative one.
constexpr int32_t kBindPoints[] = {0, 1, 7, 30, 59, 60, 61, 95, -1};

volatile uint64_t sink;

TKCCannedProgram program(Reader& r)
{
    TKCCannedProgram p = VariantFuzz::stageProgram(r, kKinds, kBindPoints);
    const uint8_t extras = r.byte();
    if (extras & 1) {
        TKCTableFields stage;
        stage.flags[S::kFlag7] = r.byte() & 1;
        stage.u32[S::kOutputWordsA] = small(r, 64);
        stage.u32[S::kOutputWordsB] = small(r, 64);
        stage.u32[S::kMaskWidth] = small(r, 40);
        p.stageTable = stage;
    }
    if (extras & 2) {
        TKCTableFields second;
        for (unsigned f = 0; f < 8; ++f)
            if (r.byte() & 1) f == 1 ? void(second.u32[f] = small(r, 64)) : void(second.u8[f] = r.byte());
        p.stageTables[S::kSecondVaryings] = second;
    }
    if (extras & 4) {
        TKCTableFields varyings;
        varyings.strings[TKCMetadata::Varyings::kSemantics] = std::string(r.byte() % 6, char('0' + r.byte() % 4));
        if (r.byte() & 1) varyings.strings[TKCMetadata::Varyings::kTypes] = std::string(r.byte() % 6, 'f');
        p.vertexVaryings = varyings;
    }
    if (extras & 8) {
        namespace PT = TKCMetadata::PostTessellation;
        TKCTableFields post;
        post.i8[PT::kTessellationMode] = static_cast<int8_t>(r.byte() % 3);
        post.i8[PT::kSecondValue] = static_cast<int8_t>(r.byte());
        post.i8[PT::kKind] = static_cast<int8_t>(r.byte() % 3);
        post.u8[PT::kFlag] = r.byte() & 1;
        p.postTessellation = post;
    }
    if (extras & 16) p.secondaryMetadataRoot = TKCTableFields{};
    if (extras & 32) p.moduleProgram.flags[P::kUsesPrimitiveId] = true;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    Reader r{data + 1, size - 1};
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "v", {}, {});
    VariantFuzz::mutate(r, image);
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return 0;
    const bool indirect = data[0] & 1;
    // The vertex factory's checks, in its order; a reply in mesh form becomes a mesh variant instead.
    if (!VariantFuzz::stageAccepts(reply, Tarn::UserStage::Vertex, indirect, true, data[0] & 2) ||
        Tarn::replyIsMeshForm(reply) || !Tarn::VertexProgramVariant::replyFits(reply, indirect))
        return 0;
    const Tarn::FragmentPrimitiveIdReading reading =
        data[0] & 4 ? Tarn::FragmentPrimitiveIdReading(bool(data[0] & 8)) : std::nullopt;
    const Tarn::ProgramBindingRemap remap(reply, 1, false, data[0] & 2, nullptr, false);
    Tarn::HAL300::VertexProgramVariant v(*device->_impl, reply, "v", remap, nullptr,
                                         Tarn::stageVertexConfig(reply, reading), indirect, nullptr, false);
    abortUnless(v.vs_state_allocation.heap == &device->_impl->_heaps->icbCode());
    abortUnless(v.esl->resources[1] == v.vs_state_resource);
    if (!indirect) abortUnless(!v.esl->executeIndirect.programAllocation);
    abortUnless(v.finalized == !v.needsRuntimeState());
    for (unsigned round = r.byte() % 3; round; --round) {
        v.updateWithRuntimeState(VariantFuzz::runtimeState(r));
        if (r.byte() & 1) v.finalize();
    }
    v.finalize();
    abortUnless(v.finalized);
    sink = v.vs_state_word + v.vs_state_pointer + v.drawStageRecords[0][0] + v.varyings.varying_semantics.size();
    return 0;
}
