// The fragment stage of the common shader factory: fragment variants of render and mesh render pipelines.
#include <memory>

#include "compiler/user_common_shader_factory.h"
#include "compiler/user_stage_compile.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

// Usage bits of a fragment variant: telemetry word 0 bits 39 (always), 49 and 50 (first and second usage
// flag), 0 (any flag clear) and 54 (dynamic linking); word 1 bit 30 (third flag).
constexpr uint64_t kUsageFragmentVariant = 1ull << 39;
// Unlike the first two flags, the third is reported in word 1, so bit 30 below belongs to another
// word and does not clash with these.
constexpr uint64_t kUsageFragmentFirst = 1ull << 49;
constexpr uint64_t kUsageFragmentSecond = 1ull << 50;
constexpr uint64_t kUsageFragmentThirdWord1 = 1ull << 30;
constexpr uint64_t kUsageSomeFlagClear = 1ull << 0;

// The span only borrows the bytes, so the data object must live as long as the span is in use.
// Null data gives an empty span.
std::span<const uint8_t> bytesOf(const KLNData* data)
{
    return data ? data->span() : std::span<const uint8_t>{};
}

}  // namespace

HAL300::FragmentProgram* UserCommonShaderFactory::fragmentProgramForFunction(KLNFunction* function)
{
    // Besides the program type, this passes a pointer to the member _frag, which the mesh and
    // object versions of this lookup do without.
    return stageProgramForFunction<TarnSorrelFamilyFragmentProgram, &TarnSorrelFamilyComputeOrFragmentOrTileProgram::_frag>(
        *functionQueue, function);
}

template <class Descriptor>
FragmentProgramKey FragmentStageTraits::key(const Descriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
                                            const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                            const KLNData* frameworkData) const
{
    // The varyings come from the traits object, not from the descriptor, so whoever builds the
    // traits decides which vertex output the key is made for.
    return UserProgramKeyFactory::CreateFragmentProgramKey(d, device, options, libraries, bytesOf(frameworkData),
                                                           varyings);
}

std::unique_ptr<HAL300::FragmentProgramVariant> FragmentStageTraits::makeVariant(
    const StageVariantBuild<FragmentStageTraits>& b)
{
    // The argument layouts are passed by address, so the constructor sees the program's own object
    // and not a copy.
    return std::make_unique<Variant>(*b.device._impl, b.reply, b.in.label, b.remap(), b.key, &b.program.argument_layouts,
                                     b.profile);
}

void FragmentStageTraits::recordUsage(UsageTelemetry& telemetry, const HAL300::FragmentProgramVariant& v)
{
    // With flags {true, false, true}, word 0 gets bits 39, 49 and 0, and word 1 gets bit 30. With
    // all three set, word 0 gets bits 39, 49 and 50 and bit 0 stays clear.
    const bool* f = v.usageFlags;
    uint64_t word0 = kUsageFragmentVariant | (f[0] ? kUsageFragmentFirst : 0) | (f[1] ? kUsageFragmentSecond : 0);
    // The third flag counts here too, although its own bit goes into word 1.
    if (!f[0] || !f[1] || !f[2]) word0 |= kUsageSomeFlagClear;
    if (v.telemetryBindingMask[0] || v.telemetryBindingMask[1]) word0 |= kUsageRayTracingResources;
    telemetry.set(0, word0);
    // Word 1 is written only when the third flag is set; otherwise this method leaves it alone.
    if (f[2]) telemetry.set(1, kUsageFragmentThirdWord1);
}

template <class Descriptor>
void UserCommonShaderFactory::createFragmentProgramVariant(
    const Descriptor& d, TarnSorrelFamilyDevice* device, uint64_t options, KLNBinaryArchive* destinationArchive,
    const ArchiveLookupInfo* lookupInfo, const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
    HAL300::FragmentProgram* program, const VertexProgramVaryings* varyings, KLNData* frameworkData, bool async,
    KLN4CompilerTask* compilerTask, FragmentVariantCompletion completion)
{
    // The traits carry just the varyings and the request carries the rest. The caller supplies the
    // program here, while the object stage looks its own up from the function. The libraries
    // travel as a pointer to the caller's vector.
    compileUserStageVariant(*this, FragmentStageTraits{.varyings = varyings}, d,
                            UserStageRequest<HAL300::FragmentProgram>{d.fragmentFunction(), program, device, options,
                                                                      destinationArchive, lookupInfo, &dynamicLibraries,
                                                                      frameworkData, async, compilerTask},
                            std::move(completion));
}

// The template body lives in this source file, so other files can link only against the descriptor
// types instantiated here. A further descriptor type needs its own instantiation.
template void UserCommonShaderFactory::createFragmentProgramVariant(
    const KLNRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*, const ArchiveLookupInfo*,
    const std::vector<Ref<KLNDynamicLibrary>>&, HAL300::FragmentProgram*, const VertexProgramVaryings*, KLNData*, bool,
    KLN4CompilerTask*, FragmentVariantCompletion);
template void UserCommonShaderFactory::createFragmentProgramVariant(
    const KLNMeshRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*,
    const ArchiveLookupInfo*, const std::vector<Ref<KLNDynamicLibrary>>&, HAL300::FragmentProgram*,
    const VertexProgramVaryings*, KLNData*, bool, KLN4CompilerTask*, FragmentVariantCompletion);

}  // namespace Tarn
