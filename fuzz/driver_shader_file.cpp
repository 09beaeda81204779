// Feeds driver-shader files (the read-only pipeline cache of the driver's precompiled programs, as the
// bundle holds it for a GPU revision) to the driver-program factories: the file is read as the device's
// set-up reads it, and every program whose key names a driver kind is handed to that kind's factory with
// the factory's own checks, in its order. A reply a factory refuses makes no variant; an accepted one is
// built and finished; a read or write outside the reply, a gatherer or a table shows up under the
// sanitizer. The seed corpus holds the file the build lays out.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/user_stage_variant.h"
#include "fuzz/variant_fuzz.h"
#include "platform/kiln/compiler.h"
#include "platform/system/log.h"
#include "programs/background_object_program_variant.h"
#include "programs/driver_program_support.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/tile_dispatch_vertex_program_variant.h"
#include "programs/tkc_stream_tokens.h"
#include "programs/variants/compute_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/vertex_program_variant.h"

namespace {

using VariantFuzz::abortUnless;
namespace HAL = Tarn::HAL300;

// A variant of the kind made from the reply and given up again.
template <class Variant, class... Arguments>
void make(Arguments&&... arguments)
{
    const std::unique_ptr<Variant> made = std::make_unique<Variant>(std::forward<Arguments>(arguments)...);
}

// The compute kinds of the set-up shaders and the uber blit table: remapped as driver programs (the
// table's as program type 3) and finished at once.
void buildCompute(Tarn::Device& d, const TKCDeserializedReply& reply, uint32_t programType)
{
    HAL::ComputeProgramVariant v(d, reply, std::string(), Tarn::ProgramBindingRemap(reply, programType, true), nullptr,
                                 false, nullptr);
    v.finalize();
}

// The kind's factory of one program of the file.
void build(Tarn::Device& d, int32_t token, const TKCDeserializedReply& reply)
{
    // The object programs in front of mesh stages refuse a second metadata section and too deep a stack.
    if (token == TKCStreamTokenPassthroughObjectProgram || token == TKCStreamTokenTessellationObjectProgram) {
        if (reply.section(TKCDeserializedReply::kSlotGPUMetadata2).present()) return;
        HAL::ObjectProgramVariant v(d, reply, "object", Tarn::ProgramBindingRemap(reply, 0, true), nullptr, true,
                                    token == TKCStreamTokenPassthroughObjectProgram, nullptr);
        Tarn::StageOutcome outcome;
        Tarn::checkStageStack(v, Tarn::UserStage::Object, outcome);
        return;
    }
    // Every other kind stops the process on a reply the binding remap cannot index.
    if (!Tarn::ProgramBindingRemap::isReplyValid(reply)) return;
    const Tarn::ProgramBindingRemap remap(reply, 0, true);
    switch (token) {
    case TKCStreamTokenClearVisibilityVertexProgram: {
        std::unique_ptr<HAL::ClearVisibilityVertexProgramVariant> v;
        if (Tarn::buildClearVisibilityVariant(d, reply, v)) abortUnless(v && v->gathererOptimized);
        break;
    }
    case TKCStreamTokenPassthroughVertexProgram:
        make<HAL::PassthroughVertexProgramVariant>(d, reply, remap, Tarn::VsStateConfigGen3(reply));
        break;
    case TKCStreamTokenDummyFeedbackFragmentProgram:
        make<HAL::DummyFeedbackFragmentProgramVariant>(d, reply, remap);
        break;
    case TKCStreamTokenTGOptimizationComputeProgram:
    case TKCStreamTokenProgressMarkerComputeProgram: buildCompute(d, reply, 0); break;
    case TKCStreamTokenUberBlitProgram: buildCompute(d, reply, 3); break;
    case TKCStreamTokenVRRPatchVertexProgram: {
        HAL::VertexProgramVariant v(d, reply, std::string(), remap, nullptr, Tarn::VsStateConfigGen3(reply), false,
                                    nullptr, false);
        v.finalize();
        break;
    }
    case TKCStreamTokenBackgroundObjectProgram:
        make<HAL::BackgroundObjectProgramVariant>(d, reply, remap, Tarn::BackgroundObjectProgramKey{});
        break;
    case TKCStreamTokenEndOfTileProgram:
        make<HAL::EndOfTileProgramVariant>(d, reply, remap, Tarn::EndOfTileProgramKey{});
        make<HAL::SWEndOfTileProgramVariant>(d, reply, remap, Tarn::EndOfTileProgramKey{});
        break;
    case TKCStreamTokenTileDispatchVertexProgram:
        make<HAL::TileDispatchVertexProgramVariant>(d, reply, remap, Tarn::VsStateConfigGen3(reply));
        break;
    default: break;  // a program of a key no factory reads from the file
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (!device) return 0;
    KLNPipelineCachePrograms programs;
    std::string why;
    if (!KLNDecodePipelineCacheFile(std::vector<uint8_t>(data, data + size), programs, &why)) {
        abortUnless(programs.empty() && !why.empty());
        return 0;
    }
    for (const auto& [key, object] : programs) {
        const std::optional<TKCKeyStream> stream = TKCParseKeyStream(key);
        if (!stream) continue;
        TKCDeserializedReply reply;
        if (!object || !reply.deserialize(object->bytes(), object->length())) continue;
        build(*device->_impl, stream->token, reply);
    }
    SysLogClear();
    return 0;
}
