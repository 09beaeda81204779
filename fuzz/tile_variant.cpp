// Makes tile variants from stand-in compiler replies whose common tables (driver-argument records of the
// tile kinds, bindings, figures), fragment tables, architecture tile table (threadgroup limit, telemetry
// flag) and module link table (link name, data size) are chosen by the input, then cut or overwritten, for
// keys with input-chosen threadgroup limits. Only replies the tile stage's checks accept are built; the
// variant is grown by input-chosen runtime states and finalized. Its tile-shaped threadgroup limit never
// exceeds 1024 threads or the limit it was made with, and a read or write outside a table or the placed
// code shows up under the sanitizer.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/variant_fuzz.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/variants/tile_program_variant.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::Reader;
using VariantFuzz::small;

namespace ML = TKCMetadata::ModuleLink;
namespace AT = TKCMetadata::ArchTile;

// The kinds of the tile driver words (43's threadgroup words, 131, the runs up to 142's 256 words), shared
// kinds and a few that map nothing.
constexpr uint8_t kKinds[] = {43, 131, 64, 105, 106, 107, 140, 142, 111, 56, 57, 54, 55, 12, 13, 16, 17, 93,
                              109, 110, 0, 63, 200};
constexpr int32_t kBindPoints[] = {0, 1, 7, 30, 59, 60, -1};

volatile uint64_t sink;

TKCCannedProgram program(Reader& r)
{
    TKCCannedProgram p = VariantFuzz::stageProgram(r, kKinds, kBindPoints);
    if (r.byte() % 4) p.fragmentTables = VariantFuzz::fragmentTables(r);
    if (r.byte() & 1) {
        TKCTableFields tile;
        if (r.byte() & 1) tile.u32[AT::kMaxTotalThreadsPerThreadgroup] = small(r, 1100);
        tile.flags[AT::kTelemetry] = r.byte() & 1;
        p.archTile = tile;
    }
    if (r.byte() & 1) p.link.moduleLink.strings[ML::kLinkName] = std::string(r.byte() % 4, 't');
    if (r.byte() & 1) p.link.moduleLink.u32[ML::kDataSize] = small(r, 256);
    if (r.byte() & 1) p.data.assign(1 + r.byte() % 64, 0x5A);
    p.withLinkMetadata = r.byte() % 8 != 0;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    Reader r{data + 1, size - 1};
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "t", {}, {});
    VariantFuzz::mutate(r, image);
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return 0;
    // The tile factory's checks, in its order (tile variants never run from indirect command buffers).
    if (!VariantFuzz::stageAccepts(reply, Tarn::UserStage::Tile, false, false, data[0] & 1) ||
        !Tarn::TileProgramVariant::replyFits(reply))
        return 0;
    const Tarn::ProgramBindingRemap remap(reply, 2, false, data[0] & 1, nullptr, false);
    const uint32_t keyLimit = r.byte() % 4 ? 32u * (r.byte() % 33) : r.word();
    Tarn::HAL300::TileProgramVariant v(*device->_impl, reply, "t", remap, nullptr, nullptr, keyLimit);
    abortUnless(v.max_total_threads_per_threadgroup <= Tarn::TileProgramVariant::kMaxTileThreads);
    abortUnless(v.threadgroup_limit == 0 || v.max_total_threads_per_threadgroup <= v.threadgroup_limit);
    if (!v.bindsBinaryFunctions[0] && !v.bindsBinaryFunctions[1]) v.finalize();
    for (unsigned round = r.byte() % 3; round; --round) {
        v.updateWithRuntimeState(VariantFuzz::runtimeState(r));
        if (r.byte() & 1) v.finalize();
    }
    v.finalize();
    abortUnless(v.finalized);
    sink = v.esl->encoder.program().size() + v.tile_flag + v.gather.malformed;
    return 0;
}
