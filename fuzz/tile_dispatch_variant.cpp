// Makes tile-dispatch vertex variants (the full-tile primitive of tile dispatches) from stand-in compiler
// replies whose common tables (driver-argument records of the eighteen-word driver table's kinds, bindings,
// stack and interface figures, vertex stage table) are chosen by the input, then cut or overwritten, through
// the checks of the device's factory. Every variant has its varying-words block in resource slot 1 with
// zero varying counts; a write outside a gatherer or a table shows up under the sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/variant_fuzz.h"
#include "programs/tile_dispatch_vertex_program_variant.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::Reader;

// The driver table's kinds and a few that gather nothing.
constexpr uint8_t kKinds[] = {53, 54, 55, 56, 57, 64, 95, 96, 115, 116, 117, 0, 22, 60, 131, 200};
constexpr int32_t kBindPoints[] = {0, 1, 30, -1};

volatile uint64_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    Reader r{data, size};
    std::vector<uint8_t> image =
        TarnCompilerCoreService::buildReplyImage(VariantFuzz::stageProgram(r, kKinds, kBindPoints), "td", {}, {});
    VariantFuzz::mutate(r, image);
    TKCDeserializedReply reply;
    // The factory's checks: a reply the remap cannot index is a failed compile of the driver's program.
    if (!reply.deserialize(image.data(), image.size()) || !Tarn::ProgramBindingRemap::isReplyValid(reply)) return 0;
    const Tarn::ProgramBindingRemap remap(reply, 0, true);
    if (!Tarn::ProgramVariantESLState::isReplyValid(reply, remap)) return 0;
    const Tarn::VsStateConfigGen3 config(reply);
    Tarn::HAL300::TileDispatchVertexProgramVariant v(*device->_impl, reply, remap, config);
    abortUnless(v.esl && v.esl->resources[1] == v.varyingWordsResource);
    if (v.varyingWords.cpuAddress) {
        uint32_t block[5];
        std::memcpy(block, v.varyingWords.cpuAddress, sizeof block);
        abortUnless(block[1] == 0 && block[2] == 0 && block[3] == 0 && block[4] == 0);
    }
    sink = v.vertexShaderWords[0] + v.outputSelectWord + v.varyingWordsAddress + v.driverTable.insideTables;
    return 0;
}
