// Makes background-object variants (the tile load program) from stand-in compiler replies whose common
// tables (driver-argument records of every kind the argument table maps, with item indices inside and
// past its eight items, texture, sampler and buffer bindings of its argument indices), fragment tables and
// pass masks are chosen by the input, then cut or overwritten, for keys with input-chosen draw-buffer
// states (now and then an uber key), through the checks of the device's registry. The variant's first
// program word holds the state-load program's register counts and its second is zero; an uber key makes
// an uber variant; a write outside a gatherer or a table shows up under the sanitizer.
#include <cstdint>
#include <vector>

#include "fuzz/variant_fuzz.h"
#include "programs/background_object_program_variant.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::Reader;

// The argument table's kinds (0-2 by item) and a few it maps nothing for.
constexpr uint8_t kKinds[] = {0, 1, 2, 121, 122, 123, 124, 64, 105, 125, 106, 107, 140, 3, 63, 200};
// The buffer bindings' own argument indices and a few others.
constexpr int32_t kBindPoints[] = {0x31, 0x3E, 0, 5, 0x20, -1};

Tarn::BackgroundObjectProgramKey key(Reader& r)
{
    if (r.byte() % 8 == 0) {
        const auto& uber = Tarn::BackgroundObjectProgramKey::enumerateUberKeys();
        return uber[r.byte() % uber.size()];
    }
    Tarn::BackgroundObjectProgramKey k;
    k.ds.state.key = r.word();
    for (TKCDrawBuffer& b : k.ds.encoded) b.key = r.byte() % 4 ? (r.byte() % 5) << 5 | r.byte() % 24 : r.word();
    k.state = r.byte() % 4 ? 0 : r.wide();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    Reader r{data, size};
    TKCCannedProgram p = VariantFuzz::stageProgram(r, kKinds, kBindPoints);
    if (r.byte() % 4) p.fragmentTables = VariantFuzz::fragmentTables(r);
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "bo", {}, {});
    VariantFuzz::mutate(r, image);
    TKCDeserializedReply reply;
    // The registry's checks: a reply the remap cannot index is a failed compile of the driver's program.
    if (!reply.deserialize(image.data(), image.size()) || !Tarn::ProgramBindingRemap::isReplyValid(reply)) return 0;
    const Tarn::ProgramBindingRemap remap(reply, 0, true);
    const Tarn::BackgroundObjectProgramKey k = key(r);
    Tarn::HAL300::BackgroundObjectProgramVariant v(*device->_impl, reply, remap, k);
    abortUnless(v.isUberVariant == k.isUberKey());
    abortUnless(v.esl && v.esl->programWords[1] == 0);
    abortUnless(v.esl->programWords[0] == Tarn::backgroundObjectProgramWord(v.esl->encoder.registerCounts[0],
                                                                            v.esl->encoder.registerCounts[1]));
    return 0;
}
