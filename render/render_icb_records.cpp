// The records and words of indirect command buffers executed in a render pass, filled by field.
#include "render/render_icb_records.h"

#include <algorithm>
#include <cstring>

#include "isa/control_stream_tokens.h"
#include "isa/quill_branch.h"

namespace Tarn {

namespace {

// Builds the eight bytes of a call: kind 4 in bits 29-31 and the call flag in bit 28 of the first
// word, with target bits 32-39 in its low byte, then target bits 0-31 as the second word. Target
// 0x1234567890 gives the words 0x90000012 and 0x34567890. Target bits from 40 up are masked away.
uint64_t callWord(uint64_t target)
{
    using L = IcbVdmCallLayout;
    SysRecord<L> r;
    r.set(L::kind, L::kKind);
    r.set(L::call, 1);
    r.set(L::addressHigh, (target >> 32) & L::addressHigh.maxValue());
    r.set(L::addressLow, target & L::addressLow.maxValue());
    return r.word64();
}

// The vertex state word W0 keeps every bit but bit 5 in the record; W2 and F4 keep bits 0-21.
constexpr uint32_t kVertexState0Kept = ~uint32_t{1u << 5};
// The bits dropped here, 22-31, are the ones that hold address bits 38-47 once a word is put in
// its program-address form.
constexpr uint32_t kStateLow22 = 0x003FFFFFu;
// The inherited W2 in the pass stream: bit 2 cleared from the kept bits, then the value 4 added (the
// program-address form of the word).
constexpr uint32_t kInheritedVertex2Kept = 0x003FFFFBu, kInheritedVertex2Add = 4;

// An absolute branch to a 48-bit code address at `at` (nothing when the encoder refuses the target).
void placeBranch(uint8_t* at, uint64_t code)
{
    using L = IndirectRenderExecutionRecordLayout;
    TarnQuillInstruction_B_1 branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    branch.target = code & 0xFFFFFFFFFFFFull;
    // The branch is encoded into scratch space first and copied only when it is exactly 10 bytes
    // long. The two branch places sit back to back at bytes 208 and 218, so a longer encoding
    // written directly would run into what follows.
    unsigned char bytes[16];
    const unsigned char* end = branch.emit(bytes);
    if (end && static_cast<size_t>(end - bytes) == L::kBranchBytes) std::memcpy(at, bytes, L::kBranchBytes);
}

}  // namespace

uint64_t icbLinkWord(uint64_t target)
{
    return vdmStreamLink(target).word64();
}

uint64_t icbDirectCallWord(uint64_t target)
{
    // Bits 32-39 come from the target less the patch-up window's offset; bits 0-31 from the target.
    const uint64_t biased = target - kIcbDirectCallBias;
    // The offset is 2^36, whose low 32 bits are zero, so the subtraction alters only the upper
    // part. Target 0x1112345678 is encoded with 0x01 as its high byte and 0x12345678 as its low
    // word.
    return callWord((biased & 0xFF00000000ull) | (target & 0xFFFFFFFFull));
}

uint64_t icbIndirectCallWord(uint64_t target)
{
    // Unlike the direct call, the slot address goes in without any offset taken off. The 2^36
    // offset of an indirect range is in the range record's slot address instead.
    return callWord(target);
}

void encodeIcbExecutionRecord(const IcbExecutionRecordInputs& in, std::span<uint8_t, IndirectRenderExecutionRecordLayout::kSize> record)
{
    using L = IndirectRenderExecutionRecordLayout;
    // Values are cut to the field's width before they are stored, and several lines below depend
    // on it. Whole words and shifted addresses are passed in, and the mask picks out the part that
    // belongs to the field.
    const auto set = [&](const SysRecordField& f, uint64_t v) { sysRecordSet(record, f, v & f.maxValue()); };
    set(L::rangeKind, in.rangeKind);
    set(L::rangeValue, in.rangeValue);
    set(L::inheritBuffers, in.inheritBuffers ? 1 : 0);
    set(L::word44, 0);
    set(L::word48, 0);
    set(L::word56, L::kWord56);
    set(L::word64, 0);
    set(L::pipelineStateMode, in.inheritPipelineState ? 1 : 2);

    // When the state isn't inherited or the stage is absent, these bytes keep whatever the
    // caller's buffer held. The same goes for the other optional groups down to the raster words.
    if (in.inheritPipelineState && in.vertexState) {
        const std::array<uint32_t, 6>& w = *in.vertexState;
        set(L::vertexState0, w[0] & kVertexState0Kept);
        set(L::vertexState1, w[1]);
        set(L::vertexState2, w[2] & kStateLow22);
        set(L::vertexState3, 0);
        set(L::vertexState4, w[4]);
        set(L::vertexState5, w[5]);
    }
    if (in.inheritPipelineState && in.fragmentState) {
        // F1 and F2 are split so that the varying table's address can share them. Table address
        // 0x1234567800 puts 0x0012 in the low half of F1, beside F1's own high half, and
        // 0x34567800 in F2, whose bits 0-1 still come from the variant.
        const std::array<uint32_t, 7>& f = *in.fragmentState;
        set(L::fragmentState0, f[0]);
        set(L::fragmentState1VaryingHigh, in.varyingTable >> 32);
        set(L::fragmentState1High, f[1] >> 16);
        set(L::fragmentState2Low, f[2]);
        set(L::fragmentState2VaryingLow, in.varyingTable >> 2);
        set(L::fragmentState3, f[3]);
        set(L::fragmentState4, f[4] & kStateLow22);
        set(L::fragmentState5, 0);
        set(L::fragmentState6, f[6]);
    }
    if (in.inheritPipelineState && in.fragmentLoadShader) {
        // A header its encoder refuses, or one longer than its room, is not placed.
        unsigned char header[64];
        // The scratch buffer is larger than the room in the record, so an overlong header can be
        // measured before it is dropped.
        const unsigned char* end = in.fragmentLoadShader->emit(in.fragmentLoadShaderForm, header);
        const size_t bytes = end ? static_cast<size_t>(end - header) : 0;
        // The room runs from byte 176 to 207, and the vertex branch starts at byte 208. A longer
        // header would overlap that branch.
        if (bytes && bytes <= L::kLoadShaderRoom) std::memcpy(record.data() + L::kLoadShaderAt, header, bytes);
    }
    if (in.inheritPipelineState && in.vertexCode) placeBranch(record.data() + L::kVertexBranchAt, *in.vertexCode);
    if (in.inheritPipelineState && in.fragmentCode) placeBranch(record.data() + L::kFragmentBranchAt, *in.fragmentCode);
    if (in.inheritPipelineState && in.rasterState) {
        const SysRecordField raster[5] = {L::rasterState0, L::rasterState1, L::rasterState2, L::rasterState3, L::rasterState4};
        for (size_t i = 0; i < 5; ++i) set(raster[i], (*in.rasterState)[i]);
    }

    // From here on the fields no longer depend on whether the pipeline state is inherited.
    const SysRecordField colors[8] = {L::colorAttachment0, L::colorAttachment1, L::colorAttachment2, L::colorAttachment3,
                                      L::colorAttachment4, L::colorAttachment5, L::colorAttachment6, L::colorAttachment7};
    for (size_t i = 0; i < 8; ++i) set(colors[i], in.colorAttachmentMap[i]);
    std::memcpy(record.data() + L::kFramebufferStateAt, in.framebufferState.data(), L::kFramebufferStateBytes);
    const SysRecordField blend[4] = {L::blendRed, L::blendGreen, L::blendBlue, L::blendAlpha};
    for (size_t i = 0; i < 4; ++i) {
        uint32_t bits = 0;
        // Copies the float's bit pattern and not its numeric value, so 1.0 is stored as
        // 0x3F800000.
        std::memcpy(&bits, &in.blendColor[i], 4);
        set(blend[i], bits);
    }

    // Viewports or scissors only when exactly one of the two is inherited.
    const bool scissorsSet = (in.notInheritedMask >> kIcbScissorRects) & 1;
    const bool viewportsSet = (in.notInheritedMask >> kIcbViewports) & 1;
    // With mask 0x200 only the scissors are set by the commands, and the viewports are copied.
    // With mask 0x600, or with neither bit set, the function ends here and leaves the rects, the
    // depth ranges and the count untouched.
    if (scissorsSet == viewportsSet) return;
    if (scissorsSet) {
        // The commands set their scissors: the encoder's viewports go with them.
        const size_t n = std::min<size_t>({in.viewportCount, L::kMaxRects, in.viewports.size() / L::kRectBytes});
        // The count is clipped to 16 and to the whole records present in the span: a count of 20
        // with 40 bytes of data copies 2. The limit of 16 matters for the layout, as 16 records
        // from byte 344 end exactly at byte 600, where the depth ranges begin.
        std::memcpy(record.data() + L::kRectsAt, in.viewports.data(), n * L::kRectBytes);
        // Depth ranges are clipped again by their own span, so a short span copies fewer of them
        // while the stored count still gives the number of viewports.
        const size_t ranges = std::min(n, in.depthRanges.size() / L::kDepthRangeBytes);
        std::memcpy(record.data() + L::kDepthRangesAt, in.depthRanges.data(), ranges * L::kDepthRangeBytes);
        set(L::copiedRecordCount, n);
    } else {
        const size_t n = std::min<size_t>({in.scissorCount, L::kMaxRects, in.scissors.size() / L::kRectBytes});
        // Scissors go to the same bytes as viewports would, which works because just one of the
        // two is copied per record. No depth ranges accompany them.
        std::memcpy(record.data() + L::kRectsAt, in.scissors.data(), n * L::kRectBytes);
        set(L::copiedRecordCount, n);
    }
}

uint8_t icbMeshTopologyCodeA(uint32_t t)
{
    // The two codes are not the same mapping. Input 3 gives 6 here and 0 in code B, input 0 gives
    // 0 here and 4 there, and input 1 gives 1 in both. Other inputs give 0 in both.
    return t == 3 ? 6 : t == 1 ? 1 : 0;
}

uint8_t icbMeshTopologyCodeB(uint32_t t)
{
    return t == 0 ? 4 : t == 1 ? 1 : 0;
}

std::optional<std::array<uint32_t, 6>> icbDynamicStateBlock(uint64_t notInheritedMask)
{
    // Only the low 32 bits count, so a mask with nothing but higher bits set yields no block. The
    // blend-color and viewport bits own no field here: mask 0x100 still yields a block, holding
    // the fixed bits alone.
    const uint32_t mask = static_cast<uint32_t>(notInheritedMask);
    if (mask == 0) return std::nullopt;
    const auto bit = [mask](IcbNotInheritedBit b) -> uint64_t { return (mask >> b) & 1; };
    using L = IcbDynamicStateBlockLayout;
    SysRecord<L> r;
    r.set(L::head, L::kHead);
    // The fixed bits are written as whole words, so they must come before the single fields, which
    // they would otherwise erase. Mask 0x12, depth bias and cull mode, turns d0 into 0x000007D6,
    // d1 into 0xE2E20000 and d3 into 0x00023023, and leaves d2 at its base.
    sysRecordSet(r.span(), SysRecordField{"d0", 4, 0, 32}, L::kD0Base);
    sysRecordSet(r.span(), SysRecordField{"d1", 8, 0, 32}, L::kD1Base);
    sysRecordSet(r.span(), SysRecordField{"d2", 12, 0, 32}, L::kD2Base);
    sysRecordSet(r.span(), SysRecordField{"d3", 16, 0, 32}, L::kD3Base);
    // This one state owns fields in two words. Mask 0x1 makes d1 0xE2EC0000 and d2 0xF7E00000.
    const uint64_t depthStencil = bit(kIcbDepthStencilState);
    r.set(L::d0DepthBias, bit(kIcbDepthBias));
    r.set(L::d0Scissor, bit(kIcbScissorRects));
    r.set(L::d0DepthBounds, bit(kIcbDepthTestBounds));
    r.set(L::d1Scissor, bit(kIcbScissorRects));
    r.set(L::d1DepthBias, bit(kIcbDepthBias));
    r.set(L::d1DepthStencil, depthStencil ? 3 : 0);
    r.set(L::d1DepthBounds, bit(kIcbDepthTestBounds));
    r.set(L::d2StencilReference, bit(kIcbStencilReference) ? 0xFF : 0);
    r.set(L::d2FillMode, bit(kIcbTriangleFillMode) ? 3 : 0);
    r.set(L::d2DepthStencilLow, depthStencil);
    r.set(L::d2DepthStencilHigh, depthStencil ? 7 : 0);
    // The cull-mode state adds 3 to the word's fixed value, whose low two bits are 0.
    r.set(L::d3CullMode, bit(kIcbCullMode) ? 3 : 0);
    r.set(L::d3ClipMode, bit(kIcbDepthClipMode) ? 3 : 0);
    r.set(L::d3Winding, bit(kIcbFrontFacingWinding));
    r.set(L::tail, L::kTail);
    std::array<uint32_t, 6> words{};
    for (size_t i = 0; i < 6; ++i) words[i] = r.word32(i);
    return words;
}

std::array<uint32_t, 5> icbDriverDrawBlock3(uint64_t outputStateWord)
{
    // The 64-bit output state is split in two: its low half, masked to the program's bits, becomes
    // word 1, and its high half goes unmasked into word 4.
    return {kIcbDriverDrawBlock3Head, static_cast<uint32_t>(outputStateWord) & kIcbDriverDrawOutputMask, 0, 0,
            static_cast<uint32_t>(outputStateWord >> 32)};
}

std::array<uint32_t, 2> icbProgramAddressWords(uint64_t address, uint32_t low22)
{
    using L = IcbProgramAddressLayout;
    SysRecord<L> r;
    r.set(L::low22, low22 & L::low22.maxValue());
    // Address bits 0-5 have no place in either word, so an unaligned address would lose them
    // silently. Address 0x4000000040 with zero low bits gives the words 0x00400000 and 0x00000001.
    r.set(L::addressHigh, (address >> 38) & L::addressHigh.maxValue());
    r.set(L::addressLow, (address >> 6) & L::addressLow.maxValue());
    return {r.word32(0), r.word32(1)};
}

uint64_t icbStageContinuation(std::optional<uint64_t> inheritedCode)
{
    // Absence is told by the empty optional and not by a zero address, so a caller without a
    // variant must pass no value; a 0 would be returned as an address.
    return inheritedCode ? *inheritedCode : kIcbNoContinuation;
}

uint64_t icbFragmentContinuation(bool inheritPipelineState, std::optional<uint64_t> fragmentCode)
{
    if (!inheritPipelineState) return kIcbNoContinuation;
    return fragmentCode ? *fragmentCode : kIcbNoFragmentVariant;
}

IcbNotInheritedStreamWords icbNotInheritedStreamWords(uint32_t amplificationCount, std::optional<uint64_t> vertexProgram,
                                                      std::optional<std::pair<uint64_t, uint64_t>> objectMeshPrograms)
{
    constexpr uint32_t kAmplificationHead = 0x40000020u, kVertexProgramHead = 0x40000040u, kObjectMeshHead = 0x40000200u;
    IcbNotInheritedStreamWords out;
    // Appends without a bounds check. The array holds exactly the largest case: 2 amplification
    // words, 3 for the vertex program and 5 for the object and mesh programs. Another group needs
    // a larger array.
    const auto put = [&out](uint32_t w) { out.words[out.count++] = w; };
    put(kAmplificationHead);
    // A count of 1 gives code 0 and a count of 2 gives code 1. A count of 0 wraps round to code 7,
    // so counts should start at 1.
    put(icbAmplificationCode(amplificationCount));
    if (vertexProgram) {
        put(kVertexProgramHead);
        for (uint32_t w : icbProgramAddressWords(*vertexProgram)) put(w);
    }
    if (objectMeshPrograms) {
        put(kObjectMeshHead);
        for (uint32_t w : icbProgramAddressWords(objectMeshPrograms->first)) put(w);
        for (uint32_t w : icbProgramAddressWords(objectMeshPrograms->second)) put(w);
    }
    return out;
}

std::array<uint32_t, 3> icbFragmentProgramBlock(uint64_t fragmentProgram)
{
    constexpr uint32_t kFragmentProgramHead = 0x00400000u;
    const std::array<uint32_t, 2> a = icbProgramAddressWords(fragmentProgram);
    return {kFragmentProgramHead, a[0], a[1]};
}

std::array<uint32_t, 2> icbAmplificationBlock(uint32_t amplificationCount)
{
    constexpr uint32_t kAmplificationBlockHead = 0x04000000u;
    return {kAmplificationBlockHead, icbAmplificationCode(amplificationCount)};
}

std::array<uint32_t, 7> icbInheritedVertexWords(const std::array<uint32_t, 7>& w, uint64_t vertexProgram,
                                                uint32_t amplificationCount)
{
    // Bit 2 is cleared before 4 is added, so the addition can't carry into other bits: low bits 3
    // become 7, and 4 stays 4. The address then takes bits 22-31 of W2 and the whole of W3, whose
    // input value is not used.
    const std::array<uint32_t, 2> a =
        icbProgramAddressWords(vertexProgram, (w[2] & kInheritedVertex2Kept) + kInheritedVertex2Add);
    // The variant's amplification word stands when it already encodes the count.
    const uint32_t amplification = amplificationCount == (w[6] & 7u) - 1 ? w[6] : icbAmplificationCode(amplificationCount);
    return {w[0], w[1], a[0], a[1], w[4], w[5], amplification};
}

std::array<uint32_t, 7> icbInheritedFragmentWords(const std::array<uint32_t, 7>& f, uint64_t varyingTable,
                                                  uint64_t fragmentProgram)
{
    // F1 and F2 carry the varying table as in the execution record.
    constexpr SysRecordField varyingHigh{"varyingHigh", 0, 0, 16}, varyingLow{"varyingLow", 0, 2, 30};
    // The input is constant, so the two words are patched as copies. F1 keeps its high half and F2
    // its bits 0-1.
    uint32_t f1 = f[1], f2 = f[2];
    sysWordSet(f1, varyingHigh, varyingTable >> 32);
    sysWordSet(f2, varyingLow, varyingTable >> 2);
    // F4's low 22 bits pass through as they are, without the change to bit 2 that the vertex word
    // gets. The second address word takes the place of F5.
    const std::array<uint32_t, 2> a = icbProgramAddressWords(fragmentProgram, f[4] & kStateLow22);
    return {f[0], f1, f2, f[3], a[0], a[1], f[6]};
}

// ---- mesh commands and mesh pipelines ----
void encodeIcbMeshRecordWords(const IcbMeshRecordWords& in, std::span<uint8_t, IndirectRenderExecutionRecordLayout::kSize> record)
{
    using L = IndirectRenderExecutionRecordLayout;
    // Writes only within bytes 252-275, which the main encoder never touches, so the two can fill
    // one record in either order. The sizes are widened to 64 bits before the multiplication by 4
    // and then cut to 32, so a size field of 0x40000000 or more loses its top bits.
    const auto set = [&](const SysRecordField& f, uint64_t v) { sysRecordSet(record, f, v & f.maxValue()); };
    set(L::meshStateWord, in.meshStateWord);
    set(L::meshStateWord64, in.meshStateWord64);
    set(L::meshSize, uint64_t{in.meshSizeField} * 4);
    set(L::meshTopologyA, icbMeshTopologyCodeA(in.outputTopology));
    set(L::meshTopologyB, icbMeshTopologyCodeB(in.outputTopology));
    set(L::objectVariantFlag, in.objectFlag);
    set(L::objectSize, uint64_t{in.objectSizeField} * 4);
}

uint32_t icbInheritedProgramWordLow(uint32_t word)
{
    // Bits 22-31 come out as zero, ready to receive the high address bits. Input 0xFFC00001 gives
    // 5, and so does 0x00000005.
    return (word & kInheritedVertex2Kept) + kInheritedVertex2Add;
}
// ---- end of mesh commands and mesh pipelines ----

}  // namespace Tarn
