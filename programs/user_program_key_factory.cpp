/*
 * Builds the keys that identify vertex, mesh, object and fragment programs from a pipeline
 * descriptor. Each creation function constructs a key, then shared helpers turn descriptor
 * settings, driver options and device state into bits of its context record. Vertex, mesh and
 * fragment keys pass through an initCommon step, while object keys are filled in place. Fragment
 * creation also takes a request number, drops device overrides outside their request windows, and
 * stores the draw-buffer state before initCommon, which reads it. The request counter and the
 * windows, read once from the environment, are shared by the whole process.
 */
#include "programs/user_program_key_factory.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/kiln/dictionary.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "render/framebuffer_compiler_config.h"
#include "render/specializable_render_pipeline_state.h"

namespace Tarn {
namespace {

using CF = _TKCCommonContextStateSorrel;
using VF = _TKCVertexContextStateSorrel::Flags;
using MF = _TKCMeshContextStateSorrel::Flags;
using FS = _TKCFragmentState;
using FF = _TKCFragmentContextStateSorrel::Flags;
using CM = _TKCColorMaskState;
using BS = _TKCBlendState;
using DBS = _TKCDrawBufferStateInternal;

// The highest index, not a count: the loop over buffers includes it and visits 31 slots.
constexpr unsigned kMaxBufferIndex = 30;
constexpr unsigned kColorAttachmentCount = 8;

// No dictionary, no such entry and a stored false all give false, so a caller cannot tell an
// absent option from one turned off.
bool optionBool(const KLNDictionary* options, const char* name)
{
    const KLNValue* value = options ? options->objectForKey(name) : nullptr;
    return value && value->boolValue();
}

// An absent option reads as 0, the same as an explicit 0.
uint64_t optionUnsigned(const KLNDictionary* options, const char* name)
{
    const KLNValue* value = options ? options->objectForKey(name) : nullptr;
    return value ? value->unsignedLongLongValue() : 0;
}

// Blending of one attachment as the compiler sees it: 0 off, 1 on with known factors, 2 left open.
uint32_t blendingMode(const KLNRenderPipelineColorAttachmentDescriptor& a, uint32_t statelessPSOOverride)
{
    // Overrides 1 and 2 win over the descriptor, even over disabled blending. Pipelines that
    // differ only in blend settings then get the same blend words. Overrides 0 and 3 fall through
    // to the descriptor.
    if (statelessPSOOverride == 1 || statelessPSOOverride == 2) return 2;
    switch (a.blendingState()) {
    case KLNBlendingStateDisabled: return 0;
    case KLNBlendingStateEnabled: break;
    default: return 2;
    }
    // The comparisons rely on the unspecialized enumerators being numerically above the concrete
    // ones. A single open factor or operation leaves the whole attachment open, because the blend
    // word has one `unknown` bit and not one per factor.
    const bool factorsKnown = a.sourceRGBBlendFactor() < KLNBlendFactorUnspecialized &&
                              a.sourceAlphaBlendFactor() < KLNBlendFactorUnspecialized &&
                              a.destinationRGBBlendFactor() < KLNBlendFactorUnspecialized &&
                              a.destinationAlphaBlendFactor() < KLNBlendFactorUnspecialized;
    const bool operationsKnown = a.rgbBlendOperation() < KLNBlendOperationUnspecialized &&
                                 a.alphaBlendOperation() < KLNBlendOperationUnspecialized;
    return factorsKnown && operationsKnown ? 1 : 2;
}

// Mode 0 gives a zero word, the same as an attachment that is not there. Mode 2 gives 0x08000001
// and leaves the factors at zero even if some are known, so descriptors differing only in those
// still share a key.
BS blendWord(const KLNRenderPipelineColorAttachmentDescriptor& a, uint32_t mode)
{
    BS word;
    word.set(BS::enable, mode == 1 || mode == 2);
    word.set(BS::unknown, mode == 2);
    if (mode == 1) {
        word.set(BS::src, tkcBlendFactorCode(a.sourceRGBBlendFactor()));
        word.set(BS::dst, tkcBlendFactorCode(a.destinationRGBBlendFactor()));
        word.set(BS::srcA, tkcBlendFactorCode(a.sourceAlphaBlendFactor()));
        word.set(BS::dstA, tkcBlendFactorCode(a.destinationAlphaBlendFactor()));
        word.set(BS::equation, tkcBlendOperationCode(a.rgbBlendOperation()));
        word.set(BS::equationA, tkcBlendOperationCode(a.alphaBlendOperation()));
    }
    return word;
}

void setAttachmentBit(CM& mask, const TKCBitField<uint64_t>& field, unsigned attachment)
{
    // Adds to the bits already present, so the mask has to start at zero for a new key. With 0x01
    // in the red field, attachment 2 makes it 0x05. The fields are eight bits wide, which fits
    // attachments 0 to 7.
    mask.set(field, mask.get(field) | (1u << attachment));
}

// The two fall-back warnings are written at most once per process for each descriptor kind.
struct PridWarningOnce {
    std::once_flag noRenderTargets;
    std::once_flag conservativeAcquire;
};

template <class Descriptor>
PridWarningOnce& pridWarningOnce()
{
    // A static inside a function template exists once per template argument, which is what keeps
    // the flags of the two descriptor kinds apart.
    static PridWarningOnce once;
    return once;
}

// Logical-translator strategies cannot serve multisampled draw buffers.
template <class Descriptor>
uint32_t effectivePridStrategy(uint32_t strategy, const _TKCDrawBufferState& ds)
{
    const bool logicalTranslator = strategy == 2 || strategy == 7;
    // `ds` must already describe the pipeline's draw buffers. A zeroed state has both counts at 0,
    // looks single-sampled and lets the requested strategy through unchanged.
    const bool multisampled = ds.state.get(DBS::sampleCountPOT) != 0 || ds.state.get(DBS::colorSampleCountPOT) != 0;
    if (!logicalTranslator || !multisampled) return strategy;
    PridWarningOnce& once = pridWarningOnce<Descriptor>();
    // Strategy 7 with a sampleCountPOT of 2 becomes 0 if enabledBits is 0, and 1 if any draw
    // buffer is enabled. call_once limits only the message; the replacement happens on each call.
    if (ds.state.get(DBS::enabledBits) == 0) {
        std::call_once(once.noRenderTargets, [] {
            std::fputs("Tarn: WARNING: MSAA & logical translator PRID strategy requested & no render targets, "
                       "switching to default\n\n",
                       stderr);
        });
        return 0;
    }
    std::call_once(once.conservativeAcquire, [] {
        std::fputs("Tarn: WARNING: MSAA & logical translator PRID strategy requested, switching to conservative "
                   "acquire\n\n",
                   stderr);
    });
    return 1;
}

// Creation flags the fragment key reads.
constexpr uint64_t kCompatNoOutOfBoundsFault = 1ull << 1;
constexpr uint64_t kHLSLDiscardSemantics = 1ull << 10;
// Pipeline options the fragment key reads.
constexpr uint64_t kOptionCompilerStatistics = 1ull << 18;
// This bit and the instrumentation bit below are in neither of the non-reflection masks, so they
// reach a key only as flags in its context record.
constexpr uint64_t kOptionDebugTraceBuffer = 1ull << 21;
constexpr uint64_t kOptionDebugInstrumentation = 1ull << 24;
// Keeps bits 18, 30 and 31. Widened to 64 bits, the mask also clears bits 32 to 63 of the options.
// Bit 18 is the compiler statistics option, so a fragment key carries it both here and as
// genCompilerStatistics.
constexpr uint64_t kNonReflectionOptionMask = 0xC0040000;
// Adds bit 19 to the mask above; object keys use this one.
constexpr uint64_t kGeometryNonReflectionOptionMask = 0xC00C0000;

// Changes `bound` only if the whole text is a decimal number, so an unset or empty variable, or
// one like "12x", keeps the default. A number too large for the type is read as the largest value.
void readBound(const char* name, uint64_t& bound)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(v, &end, 10);
    // strtoull accepts a minus sign and wraps the result, which would turn "-1" into the largest
    // bound, so text starting with '-' is refused. The test on `end` rejects trailing characters
    // and text without digits.
    if (*end == '\0' && v[0] != '-') bound = value;
}

std::once_flag getStatelessPSOBoundsOnceToken;
FragmentKeyOverrideWindows gOverrideWindows;
std::atomic<uint64_t> gRequestID{0};

// `full` is the coverage value that drops no samples. Coverage 1.0 with `full` 1.0 and an all-ones
// mask gives false; clearing one mask bit or passing 0.5 gives true.
bool sampleCoverageInUse(float coverage, uint32_t mask, float full)
{
    // NaN compares unequal, so it counts as in use.
    return mask != 0xFFFFFFFFu || !(coverage == full);
}

}  // namespace

// Copies the settings into a plain struct, so the code that builds keys works from one snapshot
// and does not go back to the device.
FragmentKeyDeviceState fragmentKeyDeviceState(const TarnSorrelFamilyDevice& device)
{
    FragmentKeyDeviceState s;
    s.deviceCreationFlags = device.deviceCreationFlags();
    // Without a core device, only the creation flags are filled in and the other settings keep
    // their defaults.
    if (const Device* core = device._impl) {
        s.statelessPSOOverride = core->_statelessPrototypeMode;
        s.lateBoundRenderTargetOverride = core->_renderTargetViewFlag;
        s.pridAllocationStrategy = core->_renderTargetViewMode;
        s.shaderDebugInfoCaching = core->_shaderDebugInfoCaching;
    }
    return s;
}

// Starts from the struct's own defaults and replaces just the bounds whose variables parse, so a
// window can be limited at one end only.
FragmentKeyOverrideWindows FragmentKeyOverrideWindows::fromEnvironment()
{
    FragmentKeyOverrideWindows w;
    readBound("TKC_MIN_STATELESS_PSO_OVERRIDE", w.minStateless);
    readBound("TKC_MAX_STATELESS_PSO_OVERRIDE", w.maxStateless);
    readBound("TKC_MIN_LBRT_OVERRIDE", w.minLBRT);
    readBound("TKC_MAX_LBRT_OVERRIDE", w.maxLBRT);
    readBound("TKC_MIN_PRID_STRATEGY_OVERRIDE", w.minPridOverride);
    readBound("TKC_MAX_PRID_STRATEGY_OVERRIDE", w.maxPridOverride);
    return w;
}

// Windows are half-open: with bounds 10 and 20, requests 10 to 19 keep the override and request 20
// gets 0. A window whose minimum is not below its maximum turns its override off for all requests.
// `device` is taken by value, so the caller's copy keeps its settings.
FragmentKeyDeviceState FragmentKeyOverrideWindows::effective(uint64_t r, FragmentKeyDeviceState device) const
{
    if (!(minStateless <= r && r < maxStateless)) device.statelessPSOOverride = 0;
    if (!(minPridOverride <= r && r < maxPridOverride)) device.pridAllocationStrategy = 0;
    if (!(minLBRT <= r && r < maxLBRT)) device.lateBoundRenderTargetOverride = 0;
    return device;
}

// call_once makes other threads wait until the windows are stored, and nothing here writes them
// afterwards, so the returned reference can be read without a lock. Later changes to the
// environment have no effect.
const FragmentKeyOverrideWindows& fragmentKeyOverrideWindows()
{
    std::call_once(getStatelessPSOBoundsOnceToken, [] { gOverrideWindows = FragmentKeyOverrideWindows::fromEnvironment(); });
    return gOverrideWindows;
}

// Each call uses up a number, so calling it for anything other than a new fragment key would shift
// which keys fall inside the windows.
uint64_t nextFragmentKeyRequest()
{
    fragmentKeyOverrideWindows();
    // Returns the value before the addition, so the first request is 0. Relaxed order is enough
    // because only distinct numbers matter; no other data is published through the counter.
    return gRequestID.fetch_add(1, std::memory_order_relaxed);
}

// Writes four fields and leaves the rest of the word alone. It shares no field with
// applyDriverCompilerOptions, so the two can run in either order.
void applyPipelineOptionsAndDevice(_TKCCommonContextStateSorrel& common, const FragmentKeyDeviceState& device,
                                   uint64_t options)
{
    common.set(CF::genCompilerStatistics, (options & kOptionCompilerStatistics) != 0);
    common.set(CF::debugInstrumentationEnabled, (options & kOptionDebugInstrumentation) != 0);
    common.set(CF::debugInfoEnabled, device.shaderDebugInfoCaching);
    // The sense is inverted: creation flags of 0 set this bit, and flags with bit 1 set clear it.
    common.set(CF::disableSoftFaultOptimization, !(device.deviceCreationFlags & kCompatNoOutOfBoundsFault));
}

// Assigns its three fields even when the dictionary is null, in which case they become zero and
// any earlier values are lost.
void applyDriverCompilerOptions(_TKCCommonContextStateSorrel& common, const KLNDictionary* options)
{
    common.set(CF::disableTextureRWBoundsCheck, optionBool(options, "disableTextureRWBoundsCheck"));
    // Only 16 bits are kept, so 70000 would be stored as 4464 and 65536 as 0, the same as no
    // setting.
    common.set(CF::maxTempRegisters, optionUnsigned(options, "maxNumRegisters") & 0xFFFF);
    common.set(CF::enableStackShadow, optionBool(options, "tarn_enable_stack_shadow"));
}

// Buffers 0 and 3 marked mutable give 0x9. A null array gives 0, empty slots are skipped, and any
// mutability other than mutable leaves the bit clear, so default and immutable buffers produce the
// same key.
uint64_t mutableBufferMask(const KLNDescriptorArray<KLNPipelineBufferDescriptor>* buffers)
{
    uint64_t mask = 0;
    if (!buffers) return mask;
    for (unsigned i = 0; i <= kMaxBufferIndex; ++i) {
        const KLNPipelineBufferDescriptor* buffer = buffers->objectAtIndexedSubscript(i);
        if (buffer && buffer->mutability() == KLNMutabilityMutable) mask |= 1ull << i;
    }
    return mask;
}

// True if the pipeline may gain binary functions later or already lists some; a non-null object
// with an empty list does not count.
bool mayLinkBinaryFunctions(const KLNLinkedFunctions* linkedFunctions, bool supportAddingBinaryFunctions)
{
    return supportAddingBinaryFunctions || (linkedFunctions && !linkedFunctions->binaryFunctions().empty());
}

// Fills the record from the descriptor alone. Pipeline options and device state are not passed in,
// so the fields that applyPipelineOptionsAndDevice sets for fragment and object keys are not
// touched here.
void VertexProgramKey::initCommon(const KLNRenderPipelineDescriptor& d)
{
    // Computed once because it goes into two places, the common word and the
    // supportExternalVisibleFunctions flag, which have to agree.
    const bool binaryFunctions =
        mayLinkBinaryFunctions(d.vertexLinkedFunctions().get(), d.supportAddingVertexBinaryFunctions());
    applyDriverCompilerOptions(cs.common, d.driverCompilerOptions().get());
    cs.common.set(CF::mayLinkBinaryFunctions, binaryFunctions);
    cs.flags.set(VF::clipDistanceEnableMask, d.clipDistanceEnableMask());
    cs.pcf.key = d.vertexDepthCompareClampMask();
    cs.flags.set(VF::step_function, d.tessellationFactorStepFunction());
    cs.flags.set(VF::partition_mode, d.tessellationPartitionMode());
    cs.mutableBuffers = mutableBufferMask(d.vertexBuffers());
    geometrySharedKeyFlags.set(GeometrySharedKeyFlags::supportIndirectCommandBuffers, d.supportIndirectCommandBuffers());
    cs.flags.set(VF::vertex_amplification_mode, d.vertexAmplificationMode());
    cs.flags.set(VF::max_vertex_amplification_count, d.maxVertexAmplificationCount());
    cs.flags.set(VF::customBorderColor, d.needsCustomBorderColorSamplers());
    // Needs both conditions: with rasterization off, a point topology leaves the bit clear.
    cs.flags.set(VF::addDefaultPointSize,
                 d.isRasterizationEnabled() && d.inputPrimitiveTopology() == KLNPrimitiveTopologyClassPoint);
    cs.flags.set(VF::tessFactorFormat, d.tessellationFactorFormat());
    cs.flags.set(VF::supportExternalVisibleFunctions, binaryFunctions);
}

template <class Descriptor>
void MeshProgramKey::initCommon(const Descriptor& d)
{
    applyDriverCompilerOptions(cs.common, d.driverCompilerOptions().get());
    cs.common.set(CF::mayLinkBinaryFunctions,
                  mayLinkBinaryFunctions(d.meshLinkedFunctions().get(), d.supportAddingMeshBinaryFunctions()));
    // Assigned outright, so a mesh key never varies with a depth clamp mask.
    cs.pcf.key = 0;
    cs.mutableBuffers = mutableBufferMask(d.meshBuffers());
    geometrySharedKeyFlags.set(GeometrySharedKeyFlags::supportIndirectCommandBuffers, d.supportIndirectCommandBuffers());
    cs.maxTotalThreadsPerThreadgroup = static_cast<uint32_t>(d.maxTotalThreadsPerMeshThreadgroup());
    // Chosen at compile time, so only the mesh descriptor has to offer a payload length. The other
    // kind stores zero.
    if constexpr (std::is_same_v<Descriptor, KLNMeshRenderPipelineDescriptor>)
        cs.payloadMemoryLength = static_cast<uint32_t>(d.payloadMemoryLength());
    else
        cs.payloadMemoryLength = 0;
    // The field keeps four bits, so a count of 16 would be stored as 0.
    cs.flags.set(MF::maxVertexAmplificationCount, d.maxVertexAmplificationCount());
    cs.flags.set(MF::customBorderColor, d.needsCustomBorderColorSamplers());
}

// The template body lives in this source file, so both descriptor kinds are instantiated here for
// callers elsewhere to link against. A further kind needs its own line.
template void MeshProgramKey::initCommon(const KLNRenderPipelineDescriptor&);
template void MeshProgramKey::initCommon(const KLNMeshRenderPipelineDescriptor&);

template <class Descriptor>
void FragmentProgramKey::initCommon(const Descriptor& d, uint32_t statelessPSOOverride, uint32_t pridAllocationStrategy,
                                    uint32_t lbrtOverride)
{
    // Cut to two bits before use, so the blending and mask decisions below see the same value that
    // the flags field stores. An override of 5 acts as 1 in both.
    statelessPSOOverride &= 0x3;
    for (unsigned n = 0; n < kColorAttachmentCount; ++n) {
        const KLNRenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(n);
        // Unused attachments are passed over, so leftover blend or mask settings on them do not
        // reach the key. Their blend word and mask bits stay as the key was constructed.
        if (!a || a->pixelFormat() == KLNPixelFormatInvalid) continue;
        cs.blendState[n] = blendWord(*a, blendingMode(*a, statelessPSOOverride));
        // Override 1 leaves both blending and write mask open, while override 2 opens only
        // blending and still records the mask.
        if (a->isWriteMaskUnspecialized() || statelessPSOOverride == 1) {
            setAttachmentBit(cs.colorMaskState, CM::maskUnknown, n);
            // Skips the channel bits, so the mask value in the descriptor cannot split keys when
            // the mask is open.
            continue;
        }
        if (a->writeMask() & KLNColorWriteMaskRed) setAttachmentBit(cs.colorMaskState, CM::redEnableBits, n);
        if (a->writeMask() & KLNColorWriteMaskGreen) setAttachmentBit(cs.colorMaskState, CM::greenEnableBits, n);
        if (a->writeMask() & KLNColorWriteMaskBlue) setAttachmentBit(cs.colorMaskState, CM::blueEnableBits, n);
        if (a->writeMask() & KLNColorWriteMaskAlpha) setAttachmentBit(cs.colorMaskState, CM::alphaEnableBits, n);
    }

    cs.fragmentState.set(FS::logicOp, d.isLogicOperationEnabled());
    // The operation is recorded only while it is enabled. Otherwise two descriptors that differ in
    // an ignored operation would give different keys.
    cs.fragmentState.set(FS::logicOpState, d.isLogicOperationEnabled() ? tkcLogicOperationCode(d.logicOperation()) : 0);
    cs.fragmentState.set(FS::alphaTest, d.isAlphaTestEnabled());
    cs.fragmentState.set(FS::alphaTestFunc, d.isAlphaTestEnabled() ? tkcCompareFunctionCode(d.alphaTestFunction()) : 0);

    cs.flags.set(FF::statelessPSOOverride, statelessPSOOverride);
    cs.flags.set(FF::lbrtOverride, lbrtOverride & 0x1);
    // Reads the member `ds`, so the draw-buffer state has to be in the key before this function
    // runs. The strategy is cut to its three bits first, so a request of 10 is treated as 2.
    cs.fragmentState.set(FS::pridAllocationStrategy, effectivePridStrategy<Descriptor>(pridAllocationStrategy & 0x7, ds));
}

template void FragmentProgramKey::initCommon(const KLNRenderPipelineDescriptor&, uint32_t, uint32_t, uint32_t);
template void FragmentProgramKey::initCommon(const KLNMeshRenderPipelineDescriptor&, uint32_t, uint32_t, uint32_t);

// Builds the key from the varyings, script and libraries, lets initCommon fill the record, and
// then sets the two fields initCommon does not cover.
VertexProgramKey UserProgramKeyFactory::CreateVertexProgramKey(const KLNRenderPipelineDescriptor& descriptor,
                                                               std::span<const uint8_t> script,
                                                               const FragmentProgramVaryings& fv, bool hasPrimId,
                                                               std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                               bool flushNaNVaryings)
{
    VertexProgramKey key(fv, script, descriptor.vertexLinkedFunctions().get(), dynamicLibraries, hasPrimId);
    key.initCommon(descriptor);
    key.cs.common.set(CF::disableDMAPromotion, 0);
    key.cs.flags.set(VF::enableFlushNANVaryings, flushNaNVaryings);
    return key;
}

template <class Descriptor>
MeshProgramKey UserProgramKeyFactory::CreateMeshProgramKey(const Descriptor& descriptor, std::span<const uint8_t> script,
                                                           std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                           bool noObjectShader, const FragmentProgramVaryings& fv,
                                                           bool hasPrimId)
{
    // noObjectShader and hasPrimId go in through the constructor. initCommon sets single fields of
    // the flags word, so it does not wipe flags that were set before it.
    MeshProgramKey key(script, false, noObjectShader, fv, descriptor.meshLinkedFunctions().get(), dynamicLibraries,
                       hasPrimId);
    key.initCommon(descriptor);
    key.cs.common.set(CF::disableDMAPromotion, 0);
    return key;
}

template <class Descriptor>
FragmentProgramKey UserProgramKeyFactory::CreateFragmentProgramKey(const Descriptor& d,
                                                                   const FragmentKeyDeviceState& device,
                                                                   uint64_t options,
                                                                   std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                                   std::span<const uint8_t> frameworkData,
                                                                   const VertexProgramVaryings* varyings)
{
    // Taken once per key, before any override is used, so all three overrides are judged against
    // the same request number.
    const uint64_t request = nextFragmentKeyRequest();
    const FragmentKeyDeviceState eff = fragmentKeyOverrideWindows().effective(request, device);
    const bool openGL = d.openGLModeEnabled();
    const KLNLinkedFunctions* linked = d.fragmentLinkedFunctions().get();
    // Framework data takes part only in OpenGL mode. Other pipelines get an empty span, so passing
    // different data for them does not produce different keys.
    FragmentProgramKey key(openGL ? frameworkData : std::span<const uint8_t>{}, linked, dynamicLibraries);

    // The draw-buffer layout the compiled shader writes.
    SpecializableRenderPipelineState state = SpecializableRenderPipelineState::unspecialized();
    // The draw-buffer state comes out of a fixed sequence: specialize the state from the
    // descriptor, initialize the framebuffer with it and the windowed overrides, then build. The
    // result must be in key.ds before initCommon, whose strategy choice depends on the sample
    // counts and enabled buffers.
    state.specialize(d, false);
    FramebufferCompilerConfigGen3 framebuffer;
    framebuffer.initialize(state, eff.statelessPSOOverride, eff.lateBoundRenderTargetOverride);
    framebuffer.buildDrawBufferState(0, false);
    key.ds = framebuffer.drawBufferState;

    // Blending, masks, logic operation, alpha test, the override flags and the primitive-ID strategy.
    key.initCommon(d, eff.statelessPSOOverride, eff.pridAllocationStrategy, eff.lateBoundRenderTargetOverride);

    const bool binaryFunctions = mayLinkBinaryFunctions(linked, d.supportAddingFragmentBinaryFunctions());
    _TKCCommonContextStateSorrel& common = key.cs.common;
    applyDriverCompilerOptions(common, d.driverCompilerOptions().get());
    // Passing `device` rather than `eff` makes no difference: the helper reads the creation flags
    // and the debug info setting, and the windows change neither.
    applyPipelineOptionsAndDevice(common, device, options);
    common.set(CF::mayLinkBinaryFunctions, binaryFunctions);

    FS& fs = key.cs.fragmentState;
    fs.set(FS::alphaToCoverage, d.isAlphaToCoverageEnabled());
    fs.set(FS::alphaToOne, d.isAlphaToOneEnabled());
    // Inverted coverage turns the neutral value around. In OpenGL mode with inversion, 0.0 and a
    // full mask count as unused and 1.0 counts as in use. Outside that mode the inversion setting
    // is ignored here, and the next field is stored as false.
    const bool coverage = openGL ? sampleCoverageInUse(d.sampleCoverage(), d.sampleMask(), d.sampleCoverageInvert() ? 0.0f : 1.0f)
                                 : sampleCoverageInUse(d.sampleCoverage(), d.sampleMask(), 1.0f);
    fs.set(FS::sampleCoverage, coverage);
    fs.set(FS::sampleCoverageInvert, openGL && d.sampleCoverageInvert());
    fs.set(FS::smoothPoints, d.isPointSmoothEnabled());
    fs.set(FS::outputPointSize, d.isPointSmoothEnabled());

    key.cs.mutableBuffers = mutableBufferMask(d.fragmentBuffers());
    key.cs.pcf.key = d.fragmentDepthCompareClampMask();
    const uint64_t mapping = d.colorAttachmentMappingState();
    // Mapping states 0, 2 and 3 give the identity. State 1 and those above 3 fill all eight fields
    // with 15, a value the identity never uses.
    key.cs.remap.key = mapping == 1 || mapping > 3 ? 0xFFFFFFFFu : _TKCLogicalToPhysicalRemap::identity;

    FF& flags = key.cs.flags;
    flags.set(FF::openglMode, openGL);
    flags.set(FF::customBorderColor, d.needsCustomBorderColorSamplers());
    flags.set(FF::enableHLSLDiscardSemantics, (device.deviceCreationFlags & kHLSLDiscardSemantics) != 0);
    const uint64_t rounding = d.textureWriteRoundingMode();
    // The field is two bits wide, so an unfiltered 5 would be stored as 1. Values other than 1 and
    // 2 become 0 instead.
    flags.set(FF::textureWriteFPRoundingMode, rounding == 1 || rounding == 2 ? rounding : 0);
    flags.set(FF::supportExternalVisibleFunctions, binaryFunctions);
    flags.set(FF::debugTraceBufferEnabled, (options & kOptionDebugTraceBuffer) != 0);
    flags.set(FF::usesMeshShader, d.meshFunction() != nullptr);

    key.supportIndirectCommandBuffers = d.supportIndirectCommandBuffers();
    key.non_reflection_pipeline_options = options & kNonReflectionOptionMask;
    // Without vertex varyings, the key keeps the ones it was constructed with.
    if (varyings) key.vv = *varyings;
    return key;
}

template FragmentProgramKey UserProgramKeyFactory::CreateFragmentProgramKey(
    const KLNRenderPipelineDescriptor&, const FragmentKeyDeviceState&, uint64_t, std::span<const Ref<KLNDynamicLibrary>>,
    std::span<const uint8_t>, const VertexProgramVaryings*);
template FragmentProgramKey UserProgramKeyFactory::CreateFragmentProgramKey(
    const KLNMeshRenderPipelineDescriptor&, const FragmentKeyDeviceState&, uint64_t,
    std::span<const Ref<KLNDynamicLibrary>>, std::span<const uint8_t>, const VertexProgramVaryings*);

// Fills the record here without an initCommon step. It uses neither the override windows nor a
// request number, so creating object keys does not move the count that fragment keys are judged
// by.
template <class Descriptor>
ObjectProgramKey UserProgramKeyFactory::CreateObjectProgramKey(const Descriptor& d, const FragmentKeyDeviceState& device,
                                                               uint64_t options,
                                                               std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                               std::span<const uint8_t> frameworkData,
                                                               bool meshNeedsTGCounts, bool meshNeedsOSGridPosition)
{
    using OF = _TKCObjectContextStateSorrel::Flags;
    const KLNLinkedFunctions* linked = d.objectLinkedFunctions().get();
    // Framework data goes in for any pipeline, without the OpenGL condition that fragment keys
    // apply. The two mesh needs are passed to the constructor and are not set again below.
    ObjectProgramKey key(frameworkData, linked, dynamicLibraries, meshNeedsTGCounts, meshNeedsOSGridPosition);
    applyDriverCompilerOptions(key.cs.common, d.driverCompilerOptions().get());
    applyPipelineOptionsAndDevice(key.cs.common, device, options);
    key.cs.common.set(CF::mayLinkBinaryFunctions, mayLinkBinaryFunctions(linked, d.supportAddingObjectBinaryFunctions()));
    key.cs.mutableBuffers = mutableBufferMask(d.objectBuffers());
    // Neither the depth clamp mask nor, further down, the primitive-ID flag varies for object
    // keys; both are forced to zero.
    key.cs.pcf.key = 0;
    key.cs.maxTotalThreadsPerThreadgroup = static_cast<uint32_t>(d.maxTotalThreadsPerObjectThreadgroup());
    if constexpr (std::is_same_v<Descriptor, KLNMeshRenderPipelineDescriptor>)
        key.cs.payloadMemoryLength = static_cast<uint32_t>(d.payloadMemoryLength());
    else
        key.cs.payloadMemoryLength = 0;
    // The mask repeats the cut that the four-bit field makes anyway: 8 is kept, 16 becomes 0.
    key.cs.flags.set(OF::maxVertexAmplificationCount, d.maxVertexAmplificationCount() & 0xF);
    key.cs.flags.set(OF::customBorderColor, d.needsCustomBorderColorSamplers());
    key.geometrySharedKeyFlags.set(GeometrySharedKeyFlags::supportIndirectCommandBuffers, d.supportIndirectCommandBuffers());
    key.geometrySharedKeyFlags.set(GeometrySharedKeyFlags::hasPrimId, 0);
    // This mask has bit 19 in addition to those used for fragment keys, so a change in that option
    // alone gives a new object key but not a new fragment key.
    key.non_reflection_pipeline_options = options & kGeometryNonReflectionOptionMask;
    return key;
}

template ObjectProgramKey UserProgramKeyFactory::CreateObjectProgramKey(
    const KLNRenderPipelineDescriptor&, const FragmentKeyDeviceState&, uint64_t, std::span<const Ref<KLNDynamicLibrary>>,
    std::span<const uint8_t>, bool, bool);
template ObjectProgramKey UserProgramKeyFactory::CreateObjectProgramKey(
    const KLNMeshRenderPipelineDescriptor&, const FragmentKeyDeviceState&, uint64_t,
    std::span<const Ref<KLNDynamicLibrary>>, std::span<const uint8_t>, bool, bool);

// Mesh keys are instantiated for the plain render descriptor as well, matching the two versions of
// MeshProgramKey::initCommon above.
template MeshProgramKey UserProgramKeyFactory::CreateMeshProgramKey(const KLNRenderPipelineDescriptor&,
                                                                    std::span<const uint8_t>,
                                                                    std::span<const Ref<KLNDynamicLibrary>>, bool,
                                                                    const FragmentProgramVaryings&, bool);
template MeshProgramKey UserProgramKeyFactory::CreateMeshProgramKey(const KLNMeshRenderPipelineDescriptor&,
                                                                    std::span<const uint8_t>,
                                                                    std::span<const Ref<KLNDynamicLibrary>>, bool,
                                                                    const FragmentProgramVaryings&, bool);

}  // namespace Tarn
