/*
 * Links a render pipeline's fragment stage to per-attachment framebuffer read and write functions
 * held in separately loaded libraries. RenderPipeline::linkSpecialization derives the draw-buffer
 * state, builds a key per attachment and direction, fetches the library for it and stores library
 * and address in a slot of the linker state. The key is also turned into the symbol name under
 * which the function is looked up, so key building and name building must stay in step.
 * mainBuiltinPsoState later packs the slot addresses into the bytes handed to the shader. Each
 * filled slot holds one use of its library's code heap placement, taken and given back by the
 * linker state.
 */
#include "render/specializable_render_pipeline_linker_state.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/driver_programs.h"
#include "programs/variants/user_program_variants.h"
#include "render/fragment_framebuffer_access.h"
#include "render/framebuffer_compiler_config.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

// A copy shares the libraries but owns its own uses of their placements, so each filled slot takes
// one more. The destructor gives back the same number, which lets the copy and the original die in
// either order.
SpecializableRenderPipelineLinkerState::SpecializableRenderPipelineLinkerState(
    const SpecializableRenderPipelineLinkerState& other)
    : dylibs(other.dylibs), functionAddresses(other.functionAddresses)
{
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : dylibs)
        if (library) library->allocateCodeHeap();
}

// Gives back one use per filled slot, without removing duplicates: a library held by two slots was
// placed twice and has to be released twice.
SpecializableRenderPipelineLinkerState::~SpecializableRenderPipelineLinkerState()
{
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : dylibs)
        if (library) library->deallocateCodeHeap();
}

// Lists each library once, in the order of its first slot, skipping empty slots. The linear search
// is enough for so few slots.
std::vector<std::shared_ptr<HAL300::DynamicLibrary>> SpecializableRenderPipelineLinkerState::getReferencedDylibs() const
{
    std::vector<std::shared_ptr<HAL300::DynamicLibrary>> out;
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : dylibs)
        if (library && std::find(out.begin(), out.end(), library) == out.end()) out.push_back(library);
    return out;
}

// Puts a library into a slot and moves the slot's placement use along with it. A null library
// empties the slot and forces its address to 0, whatever address was passed. The slot index is not
// checked here, so the caller must keep it in range.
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

// When true, linkSpecialization fills the linker slots and mainBuiltinPsoState writes the function
// addresses and partition offsets.
bool usesStatelessFunctions(const FragmentProgramVariant& variant)
{
    return variant.properties.fragment(FragmentProperty::kSpecializableFirst);
}

// When this alone is true, the libraries are still fetched, but only for the flag values they
// report; no slot is filled and no linker state is created.
bool usesStatelessMetadata(const FragmentProgramVariant& variant)
{
    return variant.properties.fragment(FragmentProperty::kSpecializableSecond);
}


namespace {

// The blend word of a stateless function key: enabled, the four factors and the two operations (the
// stored codes, open ones replaced by the defaults).
struct StatelessBlendWordLayout {
    static constexpr size_t kSize = 4;
// Entries are name, byte, first bit within that byte, and width. Fields may cross bytes:
// destinationRGBBlendFactor starts at bit 6 of byte 0 and is 5 wide, so it takes word bits 6 to
// 10. The finished word is printed as a number in the function name, so moving a field changes the
// symbol that is looked up.
#define TARN_STATELESS_BLEND_WORD_FIELDS(F)                                                                      \
    F(enabled, 0, 0, 1) F(sourceRGBBlendFactor, 0, 1, 5) F(destinationRGBBlendFactor, 0, 6, 5)                 \
    F(sourceAlphaBlendFactor, 1, 3, 5) F(destinationAlphaBlendFactor, 2, 0, 5) F(rgbBlendOperation, 2, 5, 3)    \
    F(alphaBlendOperation, 3, 0, 3)
    SYS_RECORD_FIELDS(TARN_STATELESS_BLEND_WORD_FIELDS)
#undef TARN_STATELESS_BLEND_WORD_FIELDS
};

// The function word of a stateless function key: the attachment's write mask, whether the function
// reads or writes it, the logic operation, the framebuffer access types (float, 32-bit, width - 1) of the
// read or written value and of the second output, and the attachment's flags.
struct StatelessFunctionWordLayout {
    static constexpr size_t kSize = 4;
// Same entry form as the blend word. typeWidthMinusOne also crosses a byte, taking word bits 15
// and 16, which is why secondOutput starts at bit 1 of byte 2.
#define TARN_STATELESS_FUNCTION_WORD_FIELDS(F)                                                                   \
    F(enabled, 0, 0, 1) F(writeMask, 0, 1, 4) F(discard, 0, 5, 1) F(read, 0, 6, 1) F(logicOperationEnabled, 0, 7, 1) \
    F(logicOperation, 1, 0, 5) F(typeIsFloat, 1, 5, 1) F(typeIs32Bit, 1, 6, 1) F(typeWidthMinusOne, 1, 7, 2)   \
    F(secondOutput, 2, 1, 1) F(secondTypeIsFloat, 2, 2, 1) F(secondTypeIs32Bit, 2, 3, 1)                      \
    F(secondTypeWidthMinusOne, 2, 4, 2) F(undefinedValue, 2, 6, 1) F(gl, 2, 7, 1) F(fastMath, 3, 0, 1)         \
    F(absent, 3, 1, 1) F(roundingMode, 3, 2, 2) F(fixedSampleCount, 3, 4, 1)
    SYS_RECORD_FIELDS(TARN_STATELESS_FUNCTION_WORD_FIELDS)
#undef TARN_STATELESS_FUNCTION_WORD_FIELDS
};

template <class Layout>
uint32_t word32(const SysRecord<Layout>& r)
{
    return r.word32(0);
}

}  // namespace

// Packs the blend state, treating a stored 0 as open. With every code open the fields become 1, 2,
// 1, 2, 1, 3, 3 in layout order, giving 0x3611045; a state that spells out those same codes gives
// the same word and so shares the function.
uint32_t statelessBlendWord(const TarnBlendState& b)
{
    using L = StatelessBlendWordLayout;
    const auto code = [](uint32_t stored, uint32_t fallback) { return stored ? stored : fallback; };
    SysRecord<L> r;
    // Cuts the value to the field's width, so an oversized code can't spill into its neighbours.
    auto put = [&](const SysRecordField& f, uint64_t v) { r.set(f, v & f.maxValue()); };
    put(L::enabled, 1);
    put(L::sourceRGBBlendFactor, code(b.sourceRGBBlendFactor, 2));
    put(L::destinationRGBBlendFactor, code(b.destinationRGBBlendFactor, 1));
    put(L::sourceAlphaBlendFactor, code(b.sourceAlphaBlendFactor, 2));
    put(L::destinationAlphaBlendFactor, code(b.destinationAlphaBlendFactor, 1));
    put(L::rgbBlendOperation, code(b.rgbBlendOperation, 3));
    put(L::alphaBlendOperation, code(b.alphaBlendOperation, 3));
    return word32(r);
}

// Builds the key for attachment i in one direction. Bits that matter only to writing (discard,
// logic operation, second output, undefined value) stay 0 for a read, so pipelines differing only
// in those share the read function.
StatelessPSODynamicLibraryKey statelessFunctionKey(const _TKCDrawBufferState& drawBuffers, const TarnBlendState& blend,
                                                   const std::optional<uint32_t>& logicOperation, uint32_t writeMasks,
                                                   const FragmentFramebufferAccess& a, unsigned i, bool read)
{
    using L = StatelessFunctionWordLayout;
    const uint32_t config = drawBuffers.state.key;
    // Taken from the original state word, because the copy placed in the key has its enabled bits
    // cleared; this flag is what still tells an absent attachment apart.
    const bool absent = !((config >> i) & 1);
    SysRecord<L> r;
    auto put = [&](const SysRecordField& f, uint64_t v) { r.set(f, v & f.maxValue()); };
    auto putType = [&](const SysRecordField& isFloat, const SysRecordField& is32Bit, const SysRecordField& width,
                       const FramebufferAccessType& t) {
        put(isFloat, t.isFloat ? 1 : 0);
        put(is32Bit, t.is32Bit ? 1 : 0);
        put(width, t.widthMinusOne);
    };
    put(L::enabled, 1);
    // The shift leaves higher attachments' bits in place and put cuts them off: for i = 1 and
    // masks 0x73F, the shift gives 0x73 and the field keeps 0x3. The rounding mode below works the
    // same way with 2 bits per attachment.
    put(L::writeMask, writeMasks >> (4 * i));
    if (read) {
        put(L::read, 1);
        putType(L::typeIsFloat, L::typeIs32Bit, L::typeWidthMinusOne, a.readType);
    } else {
        put(L::discard, (a.discardMask >> i) & 1);
        if (logicOperation) {
            put(L::logicOperationEnabled, 1);
            put(L::logicOperation, *logicOperation);
        }
        putType(L::typeIsFloat, L::typeIs32Bit, L::typeWidthMinusOne, a.writeType);
        if ((a.secondOutputMask >> i) & 1) {
            put(L::secondOutput, 1);
            putType(L::secondTypeIsFloat, L::secondTypeIs32Bit, L::secondTypeWidthMinusOne, a.secondOutputType);
        }
        put(L::undefinedValue, (a.undefinedValueMask >> i) & 1);
    }
    put(L::gl, a.gl ? 1 : 0);
    put(L::fastMath, a.fastMath ? 1 : 0);
    put(L::absent, absent ? 1 : 0);
    put(L::roundingMode, a.roundingModes >> (2 * i));
    put(L::fixedSampleCount, a.fixedSampleCount ? 1 : 0);
    const uint32_t f = word32(r);

    StatelessPSODynamicLibraryKey key;
    key.w[0] = 512;
    key.w[1] = 0;
    // The attachment's draw-buffer word with its partition offset open, and the draw-buffer state with
    // the enabled bits and the emulated ray-tracing flag cleared and the partition size open.
    TKCDrawBuffer buffer = drawBuffers.encoded[i];
    // Keeping the partition layout out of the key lets one function serve attachments at different
    // offsets; the real offsets reach the shader through mainBuiltinPsoState.
    buffer.set(TKCDrawBuffer::outputPartitionOffset, ~uint64_t{0});
    _TKCDrawBufferStateInternal state = drawBuffers.state;
    state.set(_TKCDrawBufferStateInternal::enabledBits, 0);
    state.set(_TKCDrawBufferStateInternal::forceSoftwareEmulatedRaytracing, 0);
    state.set(_TKCDrawBufferStateInternal::outputPartitionSize, ~uint64_t{0});
    key.w[2] = buffer.key;
    key.w[3] = state.key;
    // A zero word has its enabled bit clear, so statelessFunctionName leaves out the blend part
    // when blending is off.
    key.w[4] = blend.blendingState == 1 ? statelessBlendWord(blend) : 0;
    key.w[5] = f;
    return key;
}

// Spells the symbol name for a key. The result is matched against a symbol in the library, so the
// order, the dots and the decimal numbers are all part of the contract and can't be changed on
// this side alone.
std::string statelessFunctionName(const StatelessPSODynamicLibraryKey& key)
{
    static constexpr const char* kFormats[] = {
        "Invalid", "SRGBUnorm8", "Snorm8", "Unorm8", "Sint8", "Uint8", "Snorm16", "Unorm16",
        "Sint16", "Uint16", "Sint32", "Uint32", "F16", "F16SignedClamped", "F16UnsignedClamped", "XR10",
        "XRF16", "F32", "Uint1010102", "Unorm1010102", "F9e5", "F111110", "SRGBXR10"};
    static constexpr const char* kSwizzles[] = {"RGBA", "BGRA", "RABG", "RAGB", "GABR", "GBRA", "A000", ""};
    const uint32_t w2 = key.w[2], w3 = key.w[3], w4 = key.w[4], w5 = key.w[5];
    using L = StatelessFunctionWordLayout;
    SysRecord<L> fw;
    // Loads the raw word as one 32-bit field, so the layout that packed it in statelessFunctionKey
    // also unpacks it.
    sysRecordSet(fw.span(), SysRecordField{"word", 0, 0, 32}, w5);
    auto f = [&](const SysRecordField& field) { return static_cast<uint32_t>(fw.get(field)); };
    const bool read = f(L::read);
    std::string name = read ? "tkc.read_framebuffer." : "tkc.write_framebuffer.";
    using DB = TKCDrawBuffer;
    using DS = _TKCDrawBufferStateInternal;
    const DB buffer{{w2}};
    const DS state{{w3}};
    const uint32_t format = buffer.get(DB::pbeSourceFormat);
    // Codes past the table (the unknown code 23 and above) name no format.
    if (format < std::size(kFormats)) name += kFormats[format];
    name += "." + std::to_string(buffer.get(DB::numWrittenComponents)) + ".";
    name += kSwizzles[buffer.get(DB::preEmitSwizzle)];
    if (buffer.get(DB::gammaCorrection)) name += ".gammaCorrection";
    if (buffer.get(DB::packed)) name += ".packed";
    // Spilling known to be off, or the buffer known to be on the local image block.
    if ((state.get(DS::LIBSpillingKnown) && !state.get(DS::LIBSpilling)) || buffer.get(DB::knownOnLIB))
        name += ".vouchedNoLIBSpilling";
    else name += ".LIBSpilling." + std::to_string(1u << state.get(DS::colorSampleCountPOT));
    SysRecord<StatelessBlendWordLayout> blendWord;
    sysRecordSet(blendWord.span(), SysRecordField{"word", 0, 0, 32}, w4);
    // The whole word is printed in decimal, not field by field; the all-defaults word 0x3611045
    // becomes ".blend(56692805)".
    if (blendWord.get(StatelessBlendWordLayout::enabled)) name += ".blend(" + std::to_string(w4) + ")";
    if (f(L::logicOperationEnabled)) name += ".logic_op(" + std::to_string(f(L::logicOperation)) + ")";
    name += ".color_mask(" + std::to_string(f(L::writeMask)) + ")";
    appendStatelessPSOTypeSuffix(name, f(L::typeIsFloat), f(L::typeIs32Bit), f(L::typeWidthMinusOne));
    if (f(L::secondOutput) && !read)
        appendStatelessPSOTypeSuffix(name, f(L::secondTypeIsFloat), f(L::secondTypeIs32Bit), f(L::secondTypeWidthMinusOne));
    if (f(L::discard)) name += ".discard";
    if (f(L::undefinedValue)) name += ".undef";
    if (f(L::gl)) name += ".gl";
    if (f(L::fastMath)) name += ".fast_math";
    if (f(L::absent)) name += ".null";
    name += ".rtz(" + std::to_string(f(L::roundingMode)) + ")";
    if (state.get(DS::useSlabs)) name += ".slabs";
    if (f(L::fixedSampleCount)) name += ".fixed_sample_count(" + std::to_string(1u << state.get(DS::sampleCountPOT)) + ")";
    return name;
}

// Fetches the library for a key and ORs its two values into first and second, so an attachment's
// read and write functions add up. Without a linker state it stops there. If no library comes back
// it returns false with the outputs and the slot untouched.
bool loadNonDestructiveStatelessPSO(Device& device, const StatelessPSODynamicLibraryKey& key, size_t slot,
                                    uint32_t& first, uint32_t& second, SpecializableRenderPipelineLinkerState* linkerState)
{
    const StatelessPSOLibrary fetched = device.getStatelessPSODynamicLibrary(key);
    if (!fetched.library || !fetched.library->_impl) return false;
    first |= fetched.firstValue;
    second |= fetched.secondValue;
    if (!linkerState) return true;
    const std::shared_ptr<HAL300::DynamicLibrary>& library = fetched.library->_impl;
    // Placed first: the function's address is taken in the placed copy.
    linkerState->replaceSlot(slot, library, 0);
    // Needs the replaceSlot call before it: the symbol address is computed from the text section's
    // GPU address, and replaceSlot has just stored 0 as a placeholder.
    linkerState->functionAddresses[slot] =
        library->linkInfo.addressForSymbol(statelessFunctionName(key), library->moduleInfo().text.gpuAddress);
    return true;
}

// Packs the shader's constants at fixed offsets: sample count at 0, spilling factor at 4, sixteen
// 8-byte function addresses from 8 to 135, then eight 16-bit partition offsets from 136 to 151.
// The last two groups are written only for variants using stateless functions.
DylibBuiltinState::MainBuiltinPsoState mainBuiltinPsoState(const FragmentProgramVariant& variant,
                                                           const SpecializableRenderPipelineLinkerState* linkerState,
                                                           const std::array<uint32_t, 8>& colorPartitionOffsets)
{
    DylibBuiltinState::MainBuiltinPsoState s;
    const uint32_t config = variant.framebufferAccess.compiledConfigWord;
    // Both counts are stored as powers of two in 2-bit fields: a config word of 0x600 gives 4
    // samples and a spilling factor of 2.
    const uint32_t sampleCount = 1u << ((config >> 8) & 0x3);
    const uint32_t spillingFactor = 1u << ((config >> 10) & 0x3);
    std::memcpy(s.bytes + 0, &sampleCount, 4);
    std::memcpy(s.bytes + 4, &spillingFactor, 4);
    if (!usesStatelessFunctions(variant)) return s;
    // Copies the addresses in slot order, so an attachment's read address comes directly before
    // its write address.
    if (linkerState) std::memcpy(s.bytes + 8, linkerState->functionAddresses.data(), 128);
    for (unsigned i = 0; i < 8; ++i) {
        const uint16_t offset = uint16_t(colorPartitionOffsets[i]);
        std::memcpy(s.bytes + 136 + 2 * i, &offset, 2);
    }
    return s;
}

// Resolves the pipeline's open state and links the functions it needs; a pipeline without
// specializable state succeeds at once. On false, slots already replaced are not rolled back, and
// with writeBack the defaulted state has already been stored.
bool RenderPipeline::linkSpecialization(Device& device, bool writeBack)
{
    if (!specializableState) return true;
    SpecializableRenderPipelineState state = *specializableState;
    // Works on a copy, so without writeBack the pipeline keeps its open values and can be
    // specialized again later.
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
        // Cleared before the loop because the results are ORed in; bits from an earlier link would
        // otherwise survive.
        statelessChannelMasks = {};
        for (unsigned i = 0; i < 8; ++i) {
            // An attachment whose format is still open has no function to choose yet; the check
            // further down marks such a pipeline as late bound.
            if (drawBuffers.encoded[i].get(TKCDrawBuffer::pbeSourceFormat) == FramebufferCompilerConfig::kNoFormat)
                continue;
            uint32_t first = 0, second = 0;
            for (const bool read : {true, false}) {
                if (!(((read ? access.readMask : access.writeMask) >> i) & 1)) continue;
                const StatelessPSODynamicLibraryKey key = statelessFunctionKey(
                    drawBuffers, state.blendStates[i], state.logicOperation, state.writeMasks, access, i, read);
                // Even slots hold reads and odd slots writes: attachment 3 uses slots 6 and 7.
                if (!loadNonDestructiveStatelessPSO(device, key, 2 * i + (read ? 0 : 1), first, second, linker))
                    return false;
            }
            // Four bits per attachment: a first value of 0x1 for attachment 2 sets 0x100, and
            // eight attachments fill 32 bits.
            statelessChannelMasks[0] |= (first & 0xF) << (4 * i);
            statelessChannelMasks[1] |= (second & 0xF) << (4 * i);
        }
    }

    // All ones in a field means still open: 0x1FF for the partition size, 0xFF for an offset. One
    // open entry is enough to make the pipeline late bound, and entries are tested without looking
    // at the enabled bits.
    bool unknown = drawBuffers.state.get(_TKCDrawBufferStateInternal::outputPartitionSize) == 0x1FF;
    for (const TKCDrawBuffer& entry : drawBuffers.encoded)
        unknown |= entry.get(TKCDrawBuffer::pbeSourceFormat) == FramebufferCompilerConfig::kNoFormat ||
                   entry.get(TKCDrawBuffer::outputPartitionOffset) == 0xFF;
    if (unknown) {
        lateBoundRenderTargets = 1;
    } else if (fragment_variant &&
               (usesStatelessFunctions(*fragment_variant) || usesStatelessMetadata(*fragment_variant))) {
        // Known render targets: the stateless fragment stage's control bits and pass information for them,
        // as a draw derives them for late-bound render targets.
        const FragmentProgramVariant::IspInputs in = FragmentProgramVariant::statelessIspInputs(
            *fragment_variant, &drawBuffers, statelessChannelMasks[0], statelessChannelMasks[1]);
        // Has to follow the loop above, since the word depends on the channel masks gathered
        // there.
        takeFragmentIspBits(FragmentProgramVariant::ispWord(in));
    }

    // In mapping mode 2 the stored offsets are left as they are. Otherwise attachments that aren't
    // enabled get 0 rather than whatever their entry holds.
    if (state.colorAttachmentMappingMode != 2) {
        const uint32_t present = drawBuffers.state.get(_TKCDrawBufferStateInternal::enabledBits);
        for (unsigned i = 0; i < 8; ++i)
            colorPartitionOffsets[i] =
                (present >> i) & 1 ? drawBuffers.encoded[i].get(TKCDrawBuffer::outputPartitionOffset) : 0;
    }
    return true;
}

}  // namespace Tarn
