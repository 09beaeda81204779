#include "render/specializable_render_pipeline_linker_state.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/driver_programs.h"
#include "programs/user_program_variants.h"
#include "render/fragment_framebuffer_access.h"
#include "render/framebuffer_compiler_config.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

SpecializableRenderPipelineLinkerState::SpecializableRenderPipelineLinkerState(
    const SpecializableRenderPipelineLinkerState& other)
    : dylibs(other.dylibs), functionAddresses(other.functionAddresses)
{
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : dylibs)
        if (library) library->allocateCodeHeap();
}

SpecializableRenderPipelineLinkerState::~SpecializableRenderPipelineLinkerState()
{
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : dylibs)
        if (library) library->deallocateCodeHeap();
}

std::vector<std::shared_ptr<HAL300::DynamicLibrary>> SpecializableRenderPipelineLinkerState::getReferencedDylibs() const
{
    std::vector<std::shared_ptr<HAL300::DynamicLibrary>> out;
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : dylibs)
        if (library && std::find(out.begin(), out.end(), library) == out.end()) out.push_back(library);
    return out;
}

void SpecializableRenderPipelineLinkerState::replaceSlot(size_t slot, std::shared_ptr<HAL300::DynamicLibrary> library,
                                                         uint64_t address)
{
    // The new library is placed before the old one gives its use back, so refetching the library a slot
    // already holds keeps its placement (and the address) where it is.
    if (library) library->allocateCodeHeap();
    if (dylibs[slot]) dylibs[slot]->deallocateCodeHeap();
    dylibs[slot] = std::move(library);
    functionAddresses[slot] = dylibs[slot] ? address : 0;
}

bool usesStatelessFunctions(const FragmentProgramVariant& variant)
{
    return variant.properties.fragment(FragmentProperty::kSpecializableFirst);
}

bool usesStatelessMetadata(const FragmentProgramVariant& variant)
{
    return variant.properties.fragment(FragmentProperty::kSpecializableSecond);
}

namespace {

uint32_t typeBits(const FramebufferAccessType& t)
{
    return (t.isFloat ? 1u : 0u) | (t.is32Bit ? 2u : 0u) | uint32_t(t.widthMinusOne & 0x3) << 2;
}

void appendType(std::string& name, uint32_t bits)
{
    appendStatelessPSOTypeSuffix(name, bits & 1, (bits >> 1) & 1, (bits >> 2) & 0x3);
}

}  // namespace

uint32_t statelessBlendWord(const TarnBlendState& b)
{
    const auto code = [](uint32_t stored, uint32_t fallback) { return stored ? stored : fallback; };
    return 1u | (code(b.sourceRGBBlendFactor, 2) & 0x1F) << 1 | (code(b.destinationRGBBlendFactor, 1) & 0x1F) << 6 |
           (code(b.sourceAlphaBlendFactor, 2) & 0x1F) << 11 | (code(b.destinationAlphaBlendFactor, 1) & 0x1F) << 16 |
           (code(b.rgbBlendOperation, 3) & 0x7) << 21 | (code(b.alphaBlendOperation, 3) & 0x7) << 24;
}

StatelessPSODynamicLibraryKey statelessFunctionKey(const _TKCDrawBufferState& drawBuffers, const TarnBlendState& blend,
                                                   const std::optional<uint32_t>& logicOperation, uint32_t writeMasks,
                                                   const FragmentFramebufferAccess& a, unsigned i, bool read)
{
    const uint32_t config = drawBuffers.state.key;
    const bool absent = !((config >> i) & 1);
    uint32_t f = 1u | ((writeMasks >> (4 * i)) & 0xF) << 1;
    if (read) {
        f |= 1u << 6 | typeBits(a.readType) << 13;
    } else {
        f |= uint32_t((a.discardMask >> i) & 1) << 5;
        if (logicOperation) f |= 1u << 7 | (*logicOperation & 0x1F) << 8;
        f |= typeBits(a.writeType) << 13;
        if ((a.secondOutputMask >> i) & 1) f |= 1u << 17 | typeBits(a.secondOutputType) << 18;
        f |= uint32_t((a.undefinedValueMask >> i) & 1) << 22;
    }
    f |= uint32_t(a.gl) << 23 | uint32_t(a.fastMath) << 24 | uint32_t(absent) << 25 |
         uint32_t((a.roundingModes >> (2 * i)) & 0x3) << 26 | uint32_t(a.fixedSampleCount) << 28;

    StatelessPSODynamicLibraryKey key;
    key.w[0] = 512;
    key.w[1] = 0;
    key.w[2] = drawBuffers.encoded[i].key | 0xFFu << 12;
    key.w[3] = (config & 0xFF600F00u) | 0x1FFu << 12;
    key.w[4] = blend.blendingState == 1 ? statelessBlendWord(blend) : 0;
    key.w[5] = f;
    return key;
}

std::string statelessFunctionName(const StatelessPSODynamicLibraryKey& key)
{
    static constexpr const char* kFormats[] = {
        "Invalid", "SRGBUnorm8", "Snorm8", "Unorm8", "Sint8", "Uint8", "Snorm16", "Unorm16",
        "Sint16", "Uint16", "Sint32", "Uint32", "F16", "F16SignedClamped", "F16UnsignedClamped", "XR10",
        "XRF16", "F32", "Uint1010102", "Unorm1010102", "F9e5", "F111110", "SRGBXR10"};
    static constexpr const char* kSwizzles[] = {"RGBA", "BGRA", "RABG", "RAGB", "GABR", "GBRA", "A000", ""};
    const uint32_t w2 = key.w[2], w3 = key.w[3], w4 = key.w[4], w5 = key.w[5];
    const bool read = (w5 >> 6) & 1;
    std::string name = read ? "tkc.read_framebuffer." : "tkc.write_framebuffer.";
    const uint32_t format = w2 & 0x1F;
    // Codes past the table (the unknown code 23 and above) name no format.
    if (format < std::size(kFormats)) name += kFormats[format];
    name += "." + std::to_string((w2 >> 5) & 0x7) + ".";
    name += kSwizzles[(w2 >> 9) & 0x7];
    if ((w2 >> 8) & 1) name += ".gammaCorrection";
    if ((w2 >> 25) & 1) name += ".packed";
    if (((w3 >> 21) & 0x3) == 2 || ((w2 >> 20) & 1)) name += ".vouchedNoLIBSpilling";
    else name += ".LIBSpilling." + std::to_string(1u << ((w3 >> 10) & 0x3));
    if (w4 & 1) name += ".blend(" + std::to_string(w4) + ")";
    if ((w5 >> 7) & 1) name += ".logic_op(" + std::to_string((w5 >> 8) & 0x1F) + ")";
    name += ".color_mask(" + std::to_string((w5 >> 1) & 0xF) + ")";
    appendType(name, (w5 >> 13) & 0xF);
    if (((w5 >> 17) & 1) && !read) appendType(name, (w5 >> 18) & 0xF);
    if ((w5 >> 5) & 1) name += ".discard";
    if ((w5 >> 22) & 1) name += ".undef";
    if ((w5 >> 23) & 1) name += ".gl";
    if ((w5 >> 24) & 1) name += ".fast_math";
    if ((w5 >> 25) & 1) name += ".null";
    name += ".rtz(" + std::to_string((w5 >> 26) & 0x3) + ")";
    if ((w3 >> 28) & 1) name += ".slabs";
    if ((w5 >> 28) & 1) name += ".fixed_sample_count(" + std::to_string(1u << ((w3 >> 8) & 0x3)) + ")";
    return name;
}

void loadNonDestructiveStatelessPSO(Device& device, const StatelessPSODynamicLibraryKey& key, size_t slot,
                                    uint32_t& first, uint32_t& second, SpecializableRenderPipelineLinkerState* linkerState)
{
    const StatelessPSOLibrary fetched = device.getStatelessPSODynamicLibrary(key);
    first |= fetched.firstValue;
    second |= fetched.secondValue;
    if (!linkerState || !fetched.library || !fetched.library->_impl) return;
    const std::shared_ptr<HAL300::DynamicLibrary>& library = fetched.library->_impl;
    // Placed first: the function's address is taken in the placed copy.
    linkerState->replaceSlot(slot, library, 0);
    linkerState->functionAddresses[slot] =
        library->linkInfo.addressForSymbol(statelessFunctionName(key), library->moduleInfo().text.gpuAddress);
}

DylibBuiltinState::MainBuiltinPsoState mainBuiltinPsoState(const FragmentProgramVariant& variant,
                                                           const SpecializableRenderPipelineLinkerState* linkerState,
                                                           const std::array<uint32_t, 8>& colorPartitionOffsets)
{
    DylibBuiltinState::MainBuiltinPsoState s;
    const uint32_t config = variant.framebufferAccess.compiledConfigWord;
    const uint32_t sampleCount = 1u << ((config >> 8) & 0x3);
    const uint32_t spillingFactor = 1u << ((config >> 10) & 0x3);
    std::memcpy(s.bytes + 0, &sampleCount, 4);
    std::memcpy(s.bytes + 4, &spillingFactor, 4);
    if (!usesStatelessFunctions(variant)) return s;
    if (linkerState) std::memcpy(s.bytes + 8, linkerState->functionAddresses.data(), 128);
    for (unsigned i = 0; i < 8; ++i) {
        const uint16_t offset = uint16_t(colorPartitionOffsets[i]);
        std::memcpy(s.bytes + 136 + 2 * i, &offset, 2);
    }
    return s;
}

void RenderPipeline::linkSpecialization(Device& device, bool writeBack)
{
    if (!specializableState) return;
    SpecializableRenderPipelineState state = *specializableState;
    state.unspecializedToDefault();
    if (writeBack) *specializableState = state;

    FramebufferCompilerConfigGen3 config;
    config.initialize(state, 0, 0);
    config.buildDrawBufferState(0, false);
    const _TKCDrawBufferState& drawBuffers = config.drawBufferState;

    if (fragment_variant && (usesStatelessFunctions(*fragment_variant) || usesStatelessMetadata(*fragment_variant))) {
        const FragmentFramebufferAccess& access = fragment_variant->framebufferAccess;
        SpecializableRenderPipelineLinkerState* linker =
            usesStatelessFunctions(*fragment_variant) ? specializableLinkerState.get() : nullptr;
        if (usesStatelessFunctions(*fragment_variant) && !linker) {
            specializableLinkerState = std::make_unique<SpecializableRenderPipelineLinkerState>();
            linker = specializableLinkerState.get();
        }
        statelessChannelMasks = {};
        for (unsigned i = 0; i < 8; ++i) {
            if (drawBuffers.encoded[i].get(TKCDrawBuffer::pbeSourceFormat) == FramebufferCompilerConfig::kNoFormat)
                continue;
            uint32_t first = 0, second = 0;
            for (const bool read : {true, false}) {
                if (!(((read ? access.readMask : access.writeMask) >> i) & 1)) continue;
                const StatelessPSODynamicLibraryKey key = statelessFunctionKey(
                    drawBuffers, state.blendStates[i], state.logicOperation, state.writeMasks, access, i, read);
                loadNonDestructiveStatelessPSO(device, key, 2 * i + (read ? 0 : 1), first, second, linker);
            }
            statelessChannelMasks[0] |= (first & 0xF) << (4 * i);
            statelessChannelMasks[1] |= (second & 0xF) << (4 * i);
        }
    }

    bool unknown = drawBuffers.state.get(_TKCDrawBufferStateInternal::outputPartitionSize) == 0x1FF;
    for (const TKCDrawBuffer& entry : drawBuffers.encoded)
        unknown |= entry.get(TKCDrawBuffer::pbeSourceFormat) == FramebufferCompilerConfig::kNoFormat ||
                   entry.get(TKCDrawBuffer::outputPartitionOffset) == 0xFF;
    if (unknown) lateBoundRenderTargets = 1;

    if (state.colorAttachmentMappingMode != 2) {
        const uint32_t present = drawBuffers.state.get(_TKCDrawBufferStateInternal::enabledBits);
        for (unsigned i = 0; i < 8; ++i)
            colorPartitionOffsets[i] =
                (present >> i) & 1 ? drawBuffers.encoded[i].get(TKCDrawBuffer::outputPartitionOffset) : 0;
    }
}

}  // namespace Tarn
