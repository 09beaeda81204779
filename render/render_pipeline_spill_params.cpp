// The render pipeline's shader-core spill sizing: how much private memory (4 KiB pages) and how many page
// directories (64 KiB units) the vertex side and the fragment or tile side need per core, from the
// stages' linked register counts, and the device's spill constants.
#include <algorithm>
#include <cstdint>

#include "device/tarn_device.h"
#include "render/spill_params_vertex.h"
#include "render/tarn_render_pipeline.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {
namespace {

// Register bytes a stage's per-thread state takes on top of its registers.
constexpr uint32_t kRegisterOverhead = 17280;

uint32_t per64K(uint32_t x) { return static_cast<uint32_t>((uint64_t{x} + 0xFFFF) >> 16); }
uint32_t per4K(uint32_t x) { return static_cast<uint32_t>((uint64_t{x} + 0xFFF) >> 12); }
uint32_t atLeast0(int64_t v) { return static_cast<uint32_t>(std::max<int64_t>(v, 0)); }

// The register bytes of a stage, 32 threads each: its temporary side (the larger of the linked stage's
// stack, module data and spill bytes together, and the variant's own temporary-register requirement) and
// its interface side (the linked interface bytes). 32-bit arithmetic.
struct StageRegisters {
    uint32_t T, I;
    uint32_t u64() const { return per64K(T + kRegisterOverhead) + per64K(I); }
    uint32_t u4() const { return per4K(T + kRegisterOverhead) + per4K(I); }
};

StageRegisters stageRegisters(const ProgramVariant& variant, const DynamicLoader::RuntimeState& state)
{
    const uint32_t temporary = std::max(state.tls_alloc_size + state.total_spill_buffer_bytes, variant.registerCounts[0]);
    return {32 * temporary, 32 * state.total_ipr_buffer_bytes};
}

}  // namespace

SpillParamsVertex computeVertexSpillParams(const SpillInfoGen4& spill, uint32_t temporaryBytes, uint32_t interfaceBytes)
{
    // The device's constants: W cores per die multiplier, K and N the cores sharing the spill buffer, M the
    // fixed directory term, P the page-table-cache limit.
    const int64_t W = spill.D, K = spill.Xr, N = spill.Yr, M = spill.Kr, P = spill.P;
    const auto round8 = [](int64_t v) { return static_cast<uint32_t>((v + 7) & ~int64_t{7}); };
    const StageRegisters r{temporaryBytes, interfaceBytes};
    const uint32_t u64 = r.u64(), u4 = r.u4();
    const uint32_t d = 96 * u4 + 10 * u64;
    return {per64K(r.T + kRegisterOverhead),
            per64K(r.I),
            0,
            0,
            0,
            round8((atLeast0(int64_t{u64} + u4 - P) * K + N * u64 + u64 + M + 64) * W),
            round8((atLeast0(int64_t{d} - P) * K + M + u64 + 64) * W),
            d};
}

SpillParamsFragment computeFragmentSpillParams(uint32_t temporaryBytes, uint32_t interfaceBytes,
                                               uint32_t scratchBlockCount)
{
    const uint32_t h = scratchBlockCount;
    const uint32_t A = h ? std::max<uint32_t>(128 * h, 16384) | 64 : 0;
    const uint32_t B = h ? (128 * h) | 64 : 0;
    const StageRegisters r{temporaryBytes, interfaceBytes};
    const uint32_t u64 = r.u64(), u4 = r.u4();
    return {5 * per64K(B) + 64 * per4K(B) + 96 * u4 + 10 * u64,
            u4 + u64,
            u64,
            per4K(A) + per64K(A),
            per64K(r.T + kRegisterOverhead),
            per64K(r.I)};
}

SpillRegisterBytes driverProgramSpillRegisterBytes(uint32_t spillBytes, uint32_t threadInvariantSpills,
                                                   uint32_t interfaceBytes)
{
    const auto times32 = [](uint32_t bytes) {
        return static_cast<uint32_t>(std::min<uint64_t>(32 * uint64_t{bytes}, UINT32_MAX));
    };
    return {times32(std::max(spillBytes, threadInvariantSpills)), times32(interfaceBytes)};
}

void RenderPipeline::constructVertexSpillParams(Device& device)
{
    if (!vertex_variant) return;
    const SpillInfoGen4 spill(device, device._vertexSpillBuffer.get());
    const StageRegisters r = stageRegisters(*vertex_variant, mainRuntimeState(kVertexStage));
    vertexSpillParams = computeVertexSpillParams(spill, r.T, r.I);
}

void RenderPipeline::constructSpillParams(Device& device)
{
    constructVertexSpillParams(device);
    if (fragment_variant) {
        const StageRegisters r = stageRegisters(*fragment_variant, mainRuntimeState(kFragmentStage));
        fragmentSpillParams = computeFragmentSpillParams(r.T, r.I, fragment_variant->properties.scratchBlockCount);
    }
    // A tile stage sizes the fragment side in its place.
    if (tile_variant) {
        const StageRegisters r = stageRegisters(*tile_variant, mainRuntimeState(kTileStage));
        const uint32_t u64 = r.u64(), u4 = r.u4();
        fragmentSpillParams = {96 * u4 + 10 * u64, 32 * u4 + 10 * u64, 10 * u64, 0, per64K(r.T + kRegisterOverhead),
                               per64K(r.I)};
    }
    if (supports_indirect_command_buffers) placeIndirectPipelineRecord(device);
}

}  // namespace Tarn
