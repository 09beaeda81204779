/*
 * Encodes one render command into its slices of an indirect command buffer's memory and decodes it
 * again for the getters. Setters of dynamic state store their words in the dynamic state record,
 * merge them into the render state block with copyIntoState and, in most cases, repack the update
 * token with emitToken. The pipeline setter fills the fields of that block which belong to a
 * pipeline, patches the command's program copies and places the pointers and program words in the
 * draw record. A draw then adds the primitive class, the argument slots and the draw words, and
 * turns the gaps into no-ops. Because both sides respect the same field masks, pipeline and
 * dynamic states may be set in either order, but both belong before the draw.
 */
#include "indirect/tarna_indirect_render_command.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "device/tarna_device_template.h"
#include "indirect/icb_render_records.h"
#include "platform/kiln/failure.h"
#include "platform/system/record_word32.h"
#include "render/indirect_pipeline_record.h"
#include "render/tarn_render_pipeline_state.h"
#include "render/vdm_draw_records.h"

namespace {

using Tarn::IcbCommandBytes;
using Tarn::IcbSection;
namespace K = Tarn::IcbDynamicStateFields;
// The words of the dynamic state record and of the render state block are PPP state words.
using Isp = DockyardPPPStateFrgCommonCtlLayout;
using Face = DockyardPPPStateFrgFaceCtlLayout;
using Raster = DockyardPPPStatePppCtrlLayout;
using PppHeader = DockyardPPPStateHeaderLayout;
using StateUpdate = DockyardVDMStateUpdateLayout;
using VertexProgram = DockyardVDMVertexProgramLayout;
using DrawControl = DockyardVDMDrawControlLayout;
using Token = Tarn::PPPEncoderGen7::FlexiblePSOUpdateToken;

constexpr uint64_t kVdmAddressBias = Tarn::kIcbAddressBias;
// Stored as the stride of a vertex buffer bound without one, so that
// getVertexAttributeStrideAtIndex can tell this case from a stride of 0 and answer -1.
constexpr uint32_t kNoStride = 0xFFFFFFFFu;
// Stands in argument slots 4 and 5 for an index buffer that a patch draw does not have. It must
// differ from 0: getCommandType takes a zero slot 5 as a sign that no patch draw was written, and
// compares the slot with this value to tell plain patches from indexed ones.
constexpr uint64_t kAbsentIndexBuffer = 0x1EEEE1111ull;

constexpr SysRecordField word32At(uint32_t offset) { return sysByteField("word", offset, 4); }
constexpr SysRecordField word64At(uint32_t offset) { return sysByteField("word", offset, 8); }
constexpr SysRecordField byteAt(uint32_t offset) { return sysByteField("byte", offset, 1); }
constexpr SysRecordField kIdentifier = sysByteField("identifier", 0, 8);
// The scale is kept as a 16-bit half float. writePatchDraw stores the same half in the draw
// record's scale words, and getTessellationFactorArguments reads this copy.
constexpr SysRecordField kHalfScale = sysByteField("tessellationScale", 4, 2);

// Argument-block slots and words the draws and setters use.
constexpr SysRecordField argumentSlot(uint32_t k) { return Tarn::icbEntryField("slot", 0, 8, k); }
// This word and the next are the two halves of what argumentSlot(15) addresses, since 15 * 8 =
// 120. A write to slot 15 of the vertex argument block therefore replaces both.
constexpr SysRecordField kPatchIndexGiven = sysByteField("patchIndexGiven", 120, 4);
constexpr SysRecordField kControlPoints = sysByteField("controlPoints", 124, 4);
// Floats in the fragment argument block, at bytes 128 to 143. That is the same range as
// argumentSlot(16) and argumentSlot(17), so the two ways of addressing the block must not be mixed
// there.
constexpr SysRecordField kBlend[4] = {sysByteField("red", 128, 4), sysByteField("green", 132, 4), sysByteField("blue", 136, 4),
                                      sysByteField("alpha", 140, 4)};
// Lies in the mesh stage's argument block (section meshArgument), not in the 52-byte mesh
// arguments (section meshArguments) described next. The two section names differ by one letter.
constexpr SysRecordField kMeshBlockValue = sysByteField("meshValue", 144, 4);
// Mesh arguments (52 bytes).
constexpr SysRecordField meshArgument(uint32_t k) { return Tarn::icbEntryField("meshArgument", 0, 4, k); }
// The four bytes follow twelve 4-byte words, 12 * 4 = 48. The pipeline setter writes the first
// three bytes, while a mesh draw writes the words and kMeshKind (1 for a draw given in threads, 0
// for threadgroups), so neither disturbs the other.
constexpr SysRecordField kMeshPrimitiveA = byteAt(48), kMeshPrimitiveB = byteAt(49), kMeshObjectByte = byteAt(50),
                         kMeshKind = byteAt(51);
// Where a pipeline's tessellation program word is kept for later patch draws (project choice: the
// unused tail of the vertex pipeline block), with a marker that one was kept.
constexpr SysRecordField kKeptTessellationWord = sysByteField("keptTessellationWord", 24, 4);
// The kept word and its mark take bytes 24 to 31, right behind the three 8-byte table addresses
// that setRenderPipelineState writes at bytes 0, 8 and 16. A fourth table address would overwrite
// them.
constexpr SysRecordField kKeptTessellationMark = sysByteField("keptTessellationMark", 28, 4);

// Rectangles and viewports of the dynamic state record.
using Rect = Token::RectLayout;
using View = Token::ViewportLayout;
// A scissor word entry: 16-bit minimum and maximum per axis, then the depth range.
namespace ScissorEntry {
// On both axes the maximum sits at the lower address. With the two depth words the entry is 16
// bytes long, which is the stride scissorUpdate uses to step from one entry to the next.
constexpr SysRecordField xMax = {"xMax", 0, 0, 16};
constexpr SysRecordField xMin = {"xMin", 2, 0, 16};
constexpr SysRecordField yMax = {"yMax", 4, 0, 16};
constexpr SysRecordField yMin = {"yMin", 6, 0, 16};
constexpr SysRecordField zNear = sysByteField("zNear", 8, 4);
constexpr SysRecordField zFar = sysByteField("zFar", 12, 4);
}  // namespace ScissorEntry

// The fields a render pipeline owns in the raster word (the W clamp, the primitive identifier, the
// multisampled fragment buffer, rasterizer discard) and in the common control word; the face words'
// depth-output qualifier and primitive class. The dynamic states leave them as they are.
constexpr uint32_t kPipelineRasterMask =
    sysWord32Mask({Raster::Wclampen, Raster::PrimitiveIdPres, Raster::MsFsBufferNeeded, Raster::RasterizerDiscard});
constexpr uint32_t kPipelineIspMask =
    sysWord32Mask({Isp::Tagwritedisable, Isp::TwoPassFbOpa, Isp::MidRenderCompute, Isp::SampleMaskSelect, Isp::Passtype});
constexpr uint32_t kFaceClassMask = sysWord32Mask({Face::FsDepthDirQual, Face::Objtype});
// The masks are built from the layouts' fields, and this check pins them to fixed bits. A change
// to one of those fields then stops the build instead of silently moving the line between what a
// pipeline owns and what a dynamic state may overwrite.
static_assert(kPipelineRasterMask == 0x23020u && kPipelineIspMask == 0xE2E00000u && kFaceClassMask == 0xF0C00000u);
// `raster` with the pipeline's fields cleared and the pipeline's word ORed in.
[[gnu::always_inline]] inline uint32_t withPipelineRaster(uint32_t raster, uint32_t pipelineWord)
{
    // The pipeline's word is ORed in whole, so bits it has outside the mask arrive as well. A
    // caller that wants just the pipeline's own fields has to mask the word first, as the pipeline
    // setter does when it builds on the dynamic raster word.
    return (raster & ~kPipelineRasterMask) | pipelineWord;
}

// A record of `Layout` at byte `at` of one command's section, cleared and then written in place field
// by field; null when the record does not fit the section. The fields are the layout's, so that every
// write is a store at a fixed distance from the record.
template <class Layout>
struct IcbRecordIn {
    // Null says that the record did not fit. set() does not test it, so a caller has to check the
    // object as a bool before the first write.
    uint8_t* at = nullptr;
    explicit operator bool() const { return at != nullptr; }
    [[gnu::always_inline]] void set(const SysRecordField& f, uint64_t value) const
    {
        static_assert(Layout::kSize > 0);
        // The store has no bounds check, because recordIn has already tested the layout's full
        // size. Masking the value to the field's width lets callers pass a shifted address as it
        // is, for instance V >> 6 for a low address word, without spilling into the neighbouring
        // field.
        sysRecordSetUnchecked(at, f, value & f.maxValue());
    }
};
template <class Layout>
[[gnu::always_inline]] inline IcbRecordIn<Layout> recordIn(const IcbCommandBytes& b, uint32_t at)
{
    // The sum is formed in 64 bits so that a large `at` cannot wrap round and pass the test. A
    // record that does not fit is refused whole, which leaves the section's bytes as they were.
    if (!b.at || uint64_t{at} + Layout::kSize > b.size) return {};
    // Clearing first means that a field the caller does not set reads 0 and not what an earlier
    // draw or pipeline left there. It also means that a caller has to supply every field it wants
    // to keep.
    std::memset(b.at + at, 0, Layout::kSize);
    return {b.at + at};
}
// The record of `Layout` at byte `at` of the command's section (zeros where the section ends).
template <class Layout>
inline SysRecord<Layout> recordAt(const IcbCommandBytes& b, uint32_t at)
{
    SysRecord<Layout> r;
    if (b.at && at < b.size) std::memcpy(r.bytes, b.at + at, std::min<size_t>(Layout::kSize, b.size - at));
    return r;
}
// Record words [from, to) become no-op words.
[[gnu::always_inline]] inline void fillNoop(const IcbCommandBytes& b, uint32_t from, uint32_t to)
{
    if (!b.at) return;
    // The end is cut to the section, and a range with `from` at or past `to` writes nothing. The
    // draws rely on this when their program words end exactly where the draw words start.
    to = std::min(to, b.size);
    for (uint32_t at = from; at + 4 <= to; at += 4) std::memcpy(b.at + at, &Tarn::kIcbVdmNoop, 4);
}

// A state update at `at` that points the vertex data master at `words` words of state at the shader
// core's address `address` (the data master reads unbiased addresses).
[[gnu::always_inline]] inline void writeStateUpdate(const IcbCommandBytes& record, uint32_t at, uint32_t words, uint64_t address)
{
    // The update carries 40 bits of the unbiased address: bits 32 to 39 go to the high field and
    // bits 2 to 31 to the low one, so the state has to be 4-byte aligned. For x = 0x123456780 the
    // high field is 0x01 and the low one 0x08D159E0. The size field has 8 bits, which limits one
    // update to 255 words.
    const uint64_t x = address - kVdmAddressBias;
    if (const auto r = recordIn<StateUpdate>(record, at)) {
        r.set(StateUpdate::addressHigh, (x >> 32) & 0xFF);
        r.set(StateUpdate::sizeInWords, words & 0xFF);
        r.set(StateUpdate::kind, kDockyardVDMStateUpdate);
        r.set(StateUpdate::addressLow, (x >> 2) & 0x3FFFFFFF);
    }
}
// The vertex program words of a draw whose pipeline is inherited.
[[gnu::always_inline]] inline void writeVertexProgram(const IcbCommandBytes& record, uint32_t at, uint64_t program)
{
    // Bits 38 to 47 of the program address go to the high field and bits 6 to 37 to the low one.
    // The lowest six bits are dropped, so the program has to start on a 64-byte boundary.
    if (const auto r = recordIn<VertexProgram>(record, at)) {
        r.set(VertexProgram::header, VertexProgram::kHeader);
        r.set(VertexProgram::programAddressHigh, (program >> 38) & 0x3FF);
        r.set(VertexProgram::programAddressLow, (program >> 6) & 0xFFFFFFFF);
    }
}
// The tessellation words around a tessellated pipeline's program word.
[[gnu::always_inline]] inline void writeTessellationWords(const IcbCommandBytes& record, uint32_t at, uint32_t programWord)
{
    using W = Tarn::IcbTessellationWordsLayout;
    // The callers reserve 12 bytes for these words, from po + 24 to po + 36, between the vertex
    // program words and the tessellation scale words.
    if (const auto r = recordIn<W>(record, at)) {
        r.set(W::head, W::kHead);
        r.set(W::program, programWord);
        r.set(W::tail, W::kTail);
    }
}
// The render state block's first words of a command that inherits its pipeline, with its control
// words.
[[gnu::always_inline]] inline void writeInheritedRenderState(const IcbCommandBytes& state, uint64_t fragmentProgram,
                                                             uint32_t isp, uint32_t front, uint32_t back)
{
    using S = Tarn::IcbInheritedRenderStateLayout;
    // recordIn clears the old words, so state merged into the block earlier is lost here. That is
    // why the control words arrive as arguments: the caller has to read them back from the dynamic
    // state record. The result is two groups, each behind its own header, and the draws point at
    // them with separate state updates.
    const auto r = recordIn<S>(state, 0);
    if (!r) return;
    uint32_t programHeader = 0, controlHeader = 0;
    sysWordSet(programHeader, PppHeader::PresFrgUscOptEsl, 1);
    sysWordSet(controlHeader, PppHeader::PsoNpsoCtrl, 1);
    sysWordSet(controlHeader, PppHeader::PresFrgCommonCtl, 1);
    sysWordSet(controlHeader, PppHeader::PresFrgFaceCtl, 1);
    r.set(S::programHeader, programHeader);
    r.set(S::programAddressHigh, (fragmentProgram >> 38) & 0x3FF);
    r.set(S::programAddressLow, (fragmentProgram >> 6) & 0xFFFFFFFF);
    r.set(S::controlHeader, controlHeader);
    r.set(S::isp, isp);
    r.set(S::front, front);
    r.set(S::back, back);
}

// Without a pipeline's own restart state, an indexed command restarts primitives for the line and
// triangle strips (types 2 and 4) and for no other type.
constexpr bool icbRestartEnable(uint64_t type) { return type == 2 || type == 4; }
// The restart index of an indexed command: every index bit set for its index type.
constexpr uint32_t kIcbRestartIndex = Tarn::kVDMDefaultRestartIndex;

}  // namespace

namespace Tarn {

// A type beyond the table gives 0 instead of a read past its end. The draws refuse such types
// before they get here.
uint32_t primitiveTypeToNonIndexedDraw(uint64_t t)
{
    return t < VDMEncoderGen6::kPrimitiveTypes ? VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[t] : 0;
}
// Uses its own table, since the control word of an indexed draw differs from that of a plain one.
// Types out of range give 0 here too.
uint32_t primitiveTypeToIndexedDraw(uint64_t t)
{
    return t < VDMEncoderGen6::kPrimitiveTypes ? VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeIndexedDraw[t] : 0;
}

// Converts with rounding to the nearest half and ties to the even one. The sign is taken off first
// and put back at the end, so the steps between work on the magnitude's bits, where a plain
// integer comparison orders the values.
uint16_t icbHalfOfFloat(float value)
{
    uint32_t f = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (f >> 16) & 0x8000u;
    f &= 0x7FFFFFFFu;
    if (f > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((f >> 13) & 0x3FFu));  // NaN
    // 65520 lies halfway between the largest finite half, 65504, and 65536. The tie goes up, so
    // this value and larger ones, infinity included, become infinity. Anything below it continues
    // to the steps that follow.
    if (f >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);                        // 65520 and up
    if (f < 0x38800000u) {
        // Below the smallest normal half: adding 0.5 leaves the rounded half mantissa in the low bits.
        const float v = std::bit_cast<float>(f) + 0.5f;
        // Floats from 0.5 up to 1 are 2^-24 apart, which is exactly the step of the subnormal
        // halves, so the addition itself does the rounding. An input of 2^-24 gives the bits
        // 0x3F000001 and the result 1; 2^-25 is a tie and gives 0. A value that rounds up to 2^-14
        // gives 0x400, the smallest normal half, without a special case.
        return static_cast<uint16_t>(sign | (std::bit_cast<uint32_t>(v) - 0x3F000000u));
    }
    // The lowest bit that will be kept decides a tie. With dropped bits of exactly 0x1000, adding
    // 0xFFF gives 0x1FFF and no carry when that bit is 0, while 0x1000 + 0xFFF + 1 carries when it
    // is 1, so the result ends up even.
    const uint32_t odd = (f >> 13) & 1u;
    // The first term wraps on purpose: it subtracts 112 from the exponent, the difference between
    // the biases 127 and 15. For 1.0, 0x3F800000 becomes 0x07800FFF, and the shift by 13 gives
    // 0x3C00. A carry out of the mantissa moves into the exponent, which is the right result when
    // rounding reaches the next power of two.
    f += (uint32_t(15 - 127) << 23) + 0xFFFu + odd;
    return static_cast<uint16_t>(sign | (f >> 13));
}

// The reverse of icbHalfOfFloat. Every finite half has an exact float, so no rounding takes place
// in this direction.
float icbFloatOfHalf(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000u) << 16, exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
    if (exponent == 0x1F) {
        // Infinity, or a NaN that comes back quiet with its payload.
        const uint32_t quiet = mantissa != 0 ? 0x400000u : 0u;
        return std::bit_cast<float>(sign | 0x7F800000u | quiet | (mantissa << 13));
    }
    if (exponent == 0) {
        // Subnormal halves count in steps of 2^-24, so the mantissa is scaled directly: 0x0001
        // gives 2^-24. A mantissa of 0 passes here as well, and the negation below then keeps the
        // sign of a negative zero.
        const float v = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -v : v;
    }
    // 112 is 127 - 15, the difference between the two exponent biases. 0x3C00 has exponent 15,
    // which becomes 127, and the result is 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Puts the pipeline's record inputs into the order in which setRenderPipelineState writes them.
// Nothing in a command is touched here, so one set of values can be applied to several commands.
IcbRenderPipelineValues icbRenderPipelineValuesOf(const IndirectPipelineRecordInputs& in, uint64_t identity)
{
    IcbRenderPipelineValues p;
    p.identity = identity;
    std::copy(in.rasterWords.begin(), in.rasterWords.end(), p.stateWords);
    // Fragment: f0, f1 as two words, f2, f3, f4; the table address is the varying word.
    const uint32_t fragment[6] = {in.f0, uint32_t(in.f1), uint32_t(in.f1 >> 32), in.f2, in.f3, in.f4};
    std::copy(std::begin(fragment), std::end(fragment), p.fragmentWords);
    p.fragmentTableAddress = in.varyingWord;
    p.fragmentFlagWord = in.fragmentRasterFeatureWord;
    p.fragmentProgramAddress = in.fragmentProgramAddress;
    for (size_t i = 0; i < 2; ++i) {
        const IndirectPipelineRecordInputs::RasterBlock& b = in.vertexRasterBlocks[i];
        // The index tells whether the pipeline rasterizes: setRenderPipelineState takes entry 1
        // when it does and entry 0 when it does not.
        p.vertexWords[i] = {b.words[0], b.words[1], b.words[2], b.value};
    }
    // The second argument becomes the stage's fourth value. A vertex stage has none and passes 0,
    // while the mesh stage passes its load word, which ends up in the block's mesh value.
    auto stage = [](const IndirectPipelineRecordInputs::StageWords& w, uint32_t s4) {
        return IcbRenderStageValues{w.stageValue, w.rasterOrWord, w.firstValue, s4, w.secondValue};
    };
    p.vertex = stage(in.vertex, 0);
    p.vertexProgramAddress = in.vertex.programAddress;
    // Tessellation t0-t6: winding, partition mode, factor step function, factor format, maximum
    // factor, the vertex stage's tessellation bit and byte.
    p.tessellated = in.tessellation;
    const uint32_t tessellation[5] = {in.tessellationWindingCounterClockwise, in.tessellationPartitionMode,
                                      in.tessellationFactorStepFunction, in.tessellationFactorFormat,
                                      static_cast<uint32_t>(in.maxTessellationFactor)};
    std::copy(std::begin(tessellation), std::end(tessellation), p.tessellation);
    p.tessellationVertexWord = in.tessellationBit;
    p.tessellationByte = in.tessellationByte;
    // Mesh: the stage's load word is its fifth value; ma-me are m0, m1, the low half of m2, m3, m4.
    p.mesh = in.geometryPath;
    p.meshStage = stage(in.mesh, in.meshLoadWord);
    p.meshOutputPrimitive = in.meshOutputKind;
    p.ma = in.m0;
    p.mb = in.m1;
    p.mc = uint32_t(in.m2);
    p.md = in.m3;
    p.me = in.m4;
    p.meshArgumentValue = in.meshSizeWord;
    p.meshProgramAddress = in.mesh.programAddress;
    // Object: oa is the high half of o1, ob is o0; the object payload length is the limit whose
    // KiB count replaces the low bits of oa.
    p.oa = uint32_t(in.o1 >> 32);
    p.ob = in.o0;
    p.oc = in.objectFlagByte;
    p.objectStaticThreadgroupWords = in.objectSizeWord;
    p.objectProgramAddress = in.objectProgramAddress;
    p.threadgroupLimit = in.objectPayloadLength;
    // Per stage (vertex, fragment, object, mesh): the runtime state's two linked buffers, then the SCS
    // table of the stage index (vertex 0, fragment 1, object 3, mesh 4), whose bit is the mask's.
    constexpr size_t kBufferIndex[4] = {1, 0, 2, 3}, kScsIndex[4] = {0, 1, 3, 4};
    // Three numberings meet here. Row 0 (vertex) takes linked buffer 1 and SCS table 0, row 1
    // (fragment) linked buffer 0 and SCS table 1, row 2 (object) linked buffer 2 and SCS table 3.
    // setRenderPipelineState later picks the rows by the first numbering, so the arrays above and
    // its calls must change together.
    for (size_t s = 0; s < 4; ++s) {
        p.stageTables[s][0] = in.firstLinkedBuffers[kBufferIndex[s]];
        p.stageTables[s][1] = in.secondLinkedBuffers[kBufferIndex[s]];
        p.stageTables[s][2] = in.scsTables[kScsIndex[s]];
    }
    p.stageTableMask = in.scsStageMask;
    return p;
}

IcbRenderPipelineValues icbRenderPipelineValuesOf(const TarnSorrelFamilyRenderPipeline& pipeline)
{
    // Project choice: a derived pipeline of a derived pipeline takes the identity of the first of the
    // chain; one that does not keep its parent has its own.
    const TarnSorrelFamilyRenderPipelineCommon* root = &pipeline;
    while (root->basePipeline()) root = root->basePipeline();
    // The identity comes from the root, but the state inputs come from the pipeline passed in. Two
    // pipelines derived from the same kept parent therefore report the same unique identifier
    // although the words they write can differ.
    return icbRenderPipelineValuesOf(indirectPipelineRecordInputs(pipeline._impl), reinterpret_cast<uint64_t>(&root->_impl));
}

}  // namespace Tarn

TarnSorrelFamilyIndirectRenderCommand* TarnSorrelFamilyIndirectRenderCommand::initWithEncoder_withIndex(
    Tarn::IndirectRenderCommandEncoderGen4_1* encoder, uint32_t index, KLNObject* owner)
{
    // These tests are the only ones made on the record: later methods follow the encoder, for
    // example to the buffer's device, without checking again. On failure the allocation's
    // reference is given up, so a caller must go on with the returned pointer and not with the one
    // it called on.
    if (!encoder || !encoder->buffer1 || !encoder->layout1 || index >= encoder->layout1->commandCount) {
        release();
        return nullptr;
    }
    _encoder = encoder;
    _index = index;
    _owner = Ref<KLNObject>(owner);
    return this;
}

// ---- draw record -----------------------------------------------------------------------------------

uint32_t TarnSorrelFamilyIndirectRenderCommand::recordWord(uint32_t offset) const
{
    return static_cast<uint32_t>(bytes(layout().sections.drawRecord).get(word32At(offset)));
}
void TarnSorrelFamilyIndirectRenderCommand::setRecordWord(uint32_t offset, uint32_t value) const
{
    bytes(layout().sections.drawRecord).set(word32At(offset), value);
}
void TarnSorrelFamilyIndirectRenderCommand::fillRecord(uint32_t from, uint32_t to) const
{
    fillNoop(bytes(layout().sections.drawRecord), from, to);
}
void TarnSorrelFamilyIndirectRenderCommand::setStatePointer(uint32_t offset, uint32_t words, uint64_t a) const
{
    writeStateUpdate(bytes(layout().sections.drawRecord), offset, words, a);
}

// Word 0 of the draw record is kept for the barrier. The state pointers start at byte 4, so
// setting a pipeline or a draw leaves the barrier as it was, and the barrier can be set before or
// after them.
void TarnSorrelFamilyIndirectRenderCommand::setBarrier() { setRecordWord(0, Tarn::kIcbVdmBarrier); }
void TarnSorrelFamilyIndirectRenderCommand::clearBarrier() { setRecordWord(0, Tarn::kIcbVdmNoop); }
bool TarnSorrelFamilyIndirectRenderCommand::hasBarrier() const { return recordWord(0) == Tarn::kIcbVdmBarrier; }

// Turns the command into one that does nothing and forgets its bindings and its pipeline identity.
// The argument blocks, the dynamic state record, the render state block and the threadgroup
// lengths are not cleared, so states set earlier can still be read back afterwards.
void TarnSorrelFamilyIndirectRenderCommand::reset()
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const Tarn::IcbRenderSections& s = L.sections;
    bytes(s.identifier).set(kIdentifier, 0);
    // With inherited buffers the command has no tables of its own to clear. Below, the tables of a
    // stage are touched when the buffer was made for that kind of draw.
    if (!L.inheritBuffers) {
        bytes(s.fragmentBufferTable).zero();
        if (L.hasDraws) bytes(s.vertexBufferTable).zero();
        if (L.hasMeshDraws) {
            bytes(s.objectBufferTable).zero();
            bytes(s.meshBufferTable).zero();
        }
        // Cleared strides are 0, not kNoStride, so after a reset the stride getter answers 0 until
        // a buffer is bound again.
        if (L.dynamicAttributeStrides) bytes(s.strideTable).zero();
    }
    // Covers the record from its first word, which also removes a barrier.
    fillRecord(0, L.drawStride());
}

// ---- bindings ----------------------------------------------------------------------------------------

void TarnSorrelFamilyIndirectRenderCommand::setBinding(const IcbSection& table, const GantryKilnBuffer* buffer,
                                                       uint64_t offset, uint32_t index) const
{
    const SysRecordField entry = Tarn::icbEntryField("address", 0, 8, index);
    const IcbCommandBytes t = bytes(table);
    if (!t.holds(entry)) return;  // inherited buffers, a stage the buffer lacks, or an index beyond the table
    // The offset is cut to 32 bits before it is added: 0x100000010 counts as 0x10. Without a
    // buffer the entry holds the offset alone, so a null buffer with offset 0 clears the binding.
    t.set(entry, (buffer ? buffer->gpuAddress() : 0) + (offset & 0xFFFFFFFFu));
}

void TarnSorrelFamilyIndirectRenderCommand::setVertexBuffer_offset_atIndex(const GantryKilnBuffer* buffer, uint64_t offset,
                                                                          uint32_t index)
{
    // Passing the marker, and not leaving the stride alone, overwrites a stride that an earlier
    // binding at this index may have left.
    setVertexBuffer_offset_attributeStride_atIndex(buffer, offset, kNoStride, index);
}

void TarnSorrelFamilyIndirectRenderCommand::setVertexBuffer_offset_attributeStride_atIndex(const GantryKilnBuffer* buffer,
                                                                                          uint64_t offset, uint64_t stride,
                                                                                          uint32_t index)
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    // setBinding makes the same test, but it cannot report the outcome. Testing here as well keeps
    // a refused index from changing the stride table.
    if (!bytes(L.sections.vertexBufferTable).holds(Tarn::icbEntryField("address", 0, 8, index))) return;
    setBinding(L.sections.vertexBufferTable, buffer, offset, index);
    // A stride is recorded when the buffer was made with dynamic attribute strides. Otherwise it
    // is dropped and the address alone is bound.
    if (L.dynamicAttributeStrides) bytes(L.sections.strideTable).set(Tarn::icbEntryField("stride", 0, 4, index), stride);
}

void TarnSorrelFamilyIndirectRenderCommand::setFragmentBuffer_offset_atIndex(const GantryKilnBuffer* b, uint64_t o, uint32_t i)
{
    setBinding(layout().sections.fragmentBufferTable, b, o, i);
}
void TarnSorrelFamilyIndirectRenderCommand::setObjectBuffer_offset_atIndex(const GantryKilnBuffer* b, uint64_t o, uint32_t i)
{
    setBinding(layout().sections.objectBufferTable, b, o, i);
}
void TarnSorrelFamilyIndirectRenderCommand::setMeshBuffer_offset_atIndex(const GantryKilnBuffer* b, uint64_t o, uint32_t i)
{
    setBinding(layout().sections.meshBufferTable, b, o, i);
}

void TarnSorrelFamilyIndirectRenderCommand::setToolsDispatchBufferSPI_atIndex_stages(uint64_t value, uint32_t index,
                                                                                    uint64_t stages)
{
    const Tarn::IcbRenderSections& s = layout().sections;
    // `stages` is a bit set: 1 vertex, 2 fragment, 8 object, 16 mesh. Several bits write the same
    // value to several blocks, so 3 reaches the vertex and the fragment block. Bit 4 has no block
    // here and is ignored.
    const std::pair<uint64_t, const IcbSection*> blocks[] = {
        {1, &s.vertexArgument}, {2, &s.fragmentArgument}, {8, &s.objectArgument}, {16, &s.meshArgument}};
    for (const auto& [bit, block] : blocks)
        if (stages & bit) bytes(*block).set(argumentSlot(index), value);  // an index beyond the block writes nothing
}

void TarnSorrelFamilyIndirectRenderCommand::setObjectThreadgroupMemoryLength_atIndex(uint64_t length, uint32_t index)
{
    if (index >= Tarn::kIcbObjectThreadgroupSlots) return;
    const IcbCommandBytes lengths = bytes(layout().sections.threadgroupLengths);
    if (!lengths.present()) return;
    // Entry 0 belongs to the pipeline's static threadgroup memory, so the caller's index 0 is
    // stored in entry 1. The getter applies the same shift.
    lengths.set(Tarn::icbEntryField("length", 0, 4, index + 1), length);
    // The offsets are running sums of the lengths, so one changed length moves every offset behind
    // it and the total as well.
    objectThreadgroupRecalculation();
}

// Lays the object stage's threadgroup memory out again from the stored lengths. It runs after a
// length change and after a mesh pipeline is set, the two events that change an entry, so those
// calls may come in either order.
void TarnSorrelFamilyIndirectRenderCommand::objectThreadgroupRecalculation() const
{
    const Tarn::IcbRenderSections& s = layout().sections;
    const IcbCommandBytes lengths = bytes(s.threadgroupLengths), offsets = bytes(s.threadgroupOffsets);
    if (!lengths.present() || !offsets.present()) return;
    // The sum starts with the pipeline's static length, so the caller's memory begins behind it.
    // With a static length of 64 and caller lengths of 16 and 32, the offsets are 64, 80 and then
    // 112 for the rest.
    uint32_t t = static_cast<uint32_t>(lengths.get(Tarn::icbEntryField("length", 0, 4, 0)));
    for (uint32_t k = 0; k < Tarn::kIcbObjectThreadgroupSlots; ++k) {
        offsets.set(Tarn::icbEntryField("offset", 0, 4, k), t);
        t += static_cast<uint32_t>(lengths.get(Tarn::icbEntryField("length", 0, 4, k + 1)));
    }
    // The total is rounded up to a multiple of 64: 112 becomes 128 and 128 stays as it is. The
    // object program of this command is then rewritten with that size, since the program and not
    // the draw record carries it.
    uint32_t f = (t + 63) & ~63u;
    if (f == 65536) f = 0;
    Tarn::icbRewriteLocalMemory(bytes(s.objectProgram), f, f != 0, nullptr);
}

// ---- render states -----------------------------------------------------------------------------------

void TarnSorrelFamilyIndirectRenderCommand::copyIntoState() const
{
    // The dynamic state record is the master copy of what the caller set. The render state block
    // mixes those words with the pipeline's, so changes are merged into it and not copied over it.
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const IcbCommandBytes k = bytes(L.sections.dynamicState), t = bytes(L.sections.renderState);
    if (!k.present() || !t.present()) return;
    const Tarn::IcbRenderStateWords w = Tarn::IcbRenderStateWords::of(L.inheritPipelineState);
    // Bits in `keep` stay as the block has them and the others come from the dynamic state. With
    // keep 0xF0C00000, a block word of 0x10000123 and a state word of 0x000000FF, the result is
    // 0x100000FF.
    auto merge = [&](uint32_t at, uint32_t keep, uint64_t value) {
        t.set(word32At(at), (t.get(word32At(at)) & keep) | (value & ~uint64_t{keep} & 0xFFFFFFFFu));
    };
    merge(w.front, kFaceClassMask, k.get(K::front));
    merge(w.back, kFaceClassMask, k.get(K::back));
    merge(w.isp, kPipelineIspMask, k.get(K::isp));
    // The short block of a command with an inherited pipeline has no raster word, so this merge is
    // made for the full layout alone.
    if (!L.inheritPipelineState) merge(uint32_t(Tarn::IcbRenderStateLayout::raster.byteOffset), kPipelineRasterMask, k.get(K::raster));
}

// Packs the dynamic state record into the update token behind the render state words. It returns
// false when nothing was written, and the caller must then not leave a pointer to the token in the
// record.
bool TarnSorrelFamilyIndirectRenderCommand::emitToken() const
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const IcbCommandBytes k = bytes(L.sections.dynamicState), t = bytes(L.sections.renderState);
    if (!k.present() || !t.present()) return false;
    const Token token({k.at, k.size});
    // The token's place depends on the block's form and must agree with the addresses given to
    // announceToken: 84 bytes into the block for a command with its own pipeline, 28 bytes for one
    // that inherits it.
    const uint32_t at = Tarn::IcbRenderStateWords::of(L.inheritPipelineState).token;
    if (!token.valid() || at + token.emittedBytes() > t.size) return false;
    return token.emit(t.at + at) != 0;
}

void TarnSorrelFamilyIndirectRenderCommand::announceToken(uint64_t tokenAt) const
{
    // Without a token the eight bytes of its pointer become no-ops, so a pointer from an earlier
    // call cannot lead to stale state.
    if (!emitToken()) {
        fillRecord(20, 28);
        return;
    }
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    // Most state setters rewrite the token with emitToken alone and leave this pointer as it is.
    // It is placed here, when a pipeline is set or when a draw with an inherited pipeline rebuilds
    // its record.
    setStatePointer(20, static_cast<uint32_t>(Token({k.at, k.size}).emittedBytes() / 4) & 0xFF, tokenAt);
}

// Takes four packed words: common control bits, face bits, front stencil word and back stencil
// word. From the first two just the named fields are copied, so the stencil reference, the fill
// mode and the enable bits that other setters keep in the same words survive.
void TarnSorrelFamilyIndirectRenderCommand::setDepthStencilState(const uint32_t (&s)[4])
{
    if (!stateHeld(Tarn::kIcbStateDepthStencil)) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    uint32_t isp = uint32_t(k.get(K::isp));
    isp = sysWord32With(isp, Isp::FaceStencilPres, sysWord32Get(s[0], Isp::FaceStencilPres));
    isp = sysWord32With(isp, Isp::TwoSided, sysWord32Get(s[0], Isp::TwoSided));
    k.set(K::isp, isp);
    // Front and back receive the same depth comparison and depth write bit, since these do not
    // depend on the side. What does depend on it are the two stencil words below.
    for (const SysRecordField& face : {K::front, K::back}) {
        uint32_t w = uint32_t(k.get(face));
        w = sysWord32With(w, Face::Dwritedisable, sysWord32Get(s[1], Face::Dwritedisable));
        w = sysWord32With(w, Face::Dcmpmode, sysWord32Get(s[1], Face::Dcmpmode));
        k.set(face, w);
    }
    k.set(K::frontStencil, s[2]);
    k.set(K::backStencil, s[3]);
    copyIntoState();
    emitToken();
}

void TarnSorrelFamilyIndirectRenderCommand::setDepthBias_slopeScale_clamp(float bias, float slopeScale, float clamp)
{
    if (!stateHeld(Tarn::kIcbStateDepthBias)) return;
    // The three floats live in a section of their own and the dynamic state record holds just that
    // section's address. They are therefore written before the address and the enable bit are
    // passed on with the token.
    const IcbSection& values = layout().sections.depthBias;
    const IcbCommandBytes v = bytes(values), k = bytes(layout().sections.dynamicState);
    v.setFloat(word32At(0), bias);
    v.setFloat(word32At(4), slopeScale);
    v.setFloat(word32At(8), clamp);
    // The enable bit is set even when the three values are 0. Nothing in this method clears it
    // again.
    k.set(K::isp, sysWord32With(uint32_t(k.get(K::isp)), Isp::Dbenable, 1));
    K::setAddress(k, K::kDepthBiasAddress, address(values));
    copyIntoState();
    emitToken();
}

void TarnSorrelFamilyIndirectRenderCommand::setDepthTestMinBound_maxBound(float a, float b)
{
    if (!stateHeld(Tarn::kIcbStateDepthTestBounds)) return;
    // Both comparisons are written so that a NaN takes a known path. An inverted range collapses
    // onto its maximum: 0.8 and 0.5 give 0.5 and 0.5.
    const float hi = b <= 1.0f ? b : 1.0f;  // a NaN maximum gives 1.0
    float lo = a < 0.0f ? 0.0f : a;          // a NaN minimum stays
    lo = hi < lo ? hi : lo;
    // Compared as numbers, a minimum of -0.0 counts as 0.0. The two stores below then write plain
    // 0.0 and 1.0, so a full range has one bit pattern.
    const bool full = lo == 0.0f && hi == 1.0f;
    const IcbSection& values = layout().sections.depthBounds;
    const IcbCommandBytes v = bytes(values), k = bytes(layout().sections.dynamicState);
    v.setFloat(word32At(0), full ? 0.0f : lo);
    v.setFloat(word32At(4), full ? 1.0f : hi);
    k.set(K::isp, sysWord32With(uint32_t(k.get(K::isp)), Isp::Dboenable, 1));
    K::setAddress(k, K::kDepthBoundsAddress, address(values));
    copyIntoState();
    emitToken();
}

void TarnSorrelFamilyIndirectRenderCommand::setDepthClipMode(uint64_t mode)
{
    if (!stateHeld(Tarn::kIcbStateDepthClipMode)) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    // Turns the mode into the field's value: mode 0 gives 1, since 0x400 >> 10 is 1, mode 1 gives
    // 2, and 2 to 63 shift out of the mask and give 0. The `& 63` keeps the shift count below the
    // width of the type. getDepthClipMode maps 2 back to 1 and the rest to 0.
    k.set(K::raster, sysWord32With(uint32_t(k.get(K::raster)), Raster::ClipMode, ((0x400ull << (mode & 63)) & 0xC00) >> 10));
    // The scissor entries carry the depth range, which depends on the clip mode. scissorUpdate
    // reads the mode from the record, so the raster word has to be stored first. The two calls
    // below are still needed for commands that do not hold scissor rectangles.
    if (stateHeld(Tarn::kIcbStateScissorRects)) scissorUpdate();
    copyIntoState();
    emitToken();
}

void TarnSorrelFamilyIndirectRenderCommand::setCullMode(uint64_t mode)
{
    if (!stateHeld(Tarn::kIcbStateCullMode)) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    k.set(K::raster, sysWord32With(uint32_t(k.get(K::raster)), Raster::Cullmode, mode & 3));
    copyIntoState();
    emitToken();
}

void TarnSorrelFamilyIndirectRenderCommand::setFrontFacingWinding(uint64_t winding)
{
    if (!stateHeld(Tarn::kIcbStateFrontFacingWinding)) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    k.set(K::raster, sysWord32With(uint32_t(k.get(K::raster)), Raster::FrontFaceDir, winding & 1));
    copyIntoState();
    emitToken();
}

void TarnSorrelFamilyIndirectRenderCommand::setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back)
{
    if (!stateHeld(Tarn::kIcbStateStencilReference)) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    // The reference is cut to 8 bits: 0x180 becomes 0x80.
    k.set(K::front, sysWord32With(uint32_t(k.get(K::front)), Face::Sref, front & 0xFF));
    k.set(K::back, sysWord32With(uint32_t(k.get(K::back)), Face::Sref, back & 0xFF));
    copyIntoState();
}

void TarnSorrelFamilyIndirectRenderCommand::setStencilReferenceValue(uint32_t value)
{
    setStencilFrontReferenceValue_backReferenceValue(value, value);
}

void TarnSorrelFamilyIndirectRenderCommand::setTriangleFillMode(uint64_t mode)
{
    if (!stateHeld(Tarn::kIcbStateTriangleFillMode)) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    // Both face words get the mode, and heldFillMode and getTriangleFillMode read just the front
    // one, so the two must stay equal. A vertex or patch draw derives its primitive class from
    // this mode, so it has to be set before the draw to take effect there.
    for (const SysRecordField& face : {K::front, K::back}) k.set(face, sysWord32With(uint32_t(k.get(face)), Face::FillModeOverride, mode & 3));
    copyIntoState();
}

void TarnSorrelFamilyIndirectRenderCommand::setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha)
{
    // Blend colours are not part of the dynamic state record. They go to the fragment stage's
    // argument block, so there is neither a held-state test nor a merge or a token to refresh.
    const IcbCommandBytes f = bytes(layout().sections.fragmentArgument);
    const float values[4] = {red, green, blue, alpha};
    for (int i = 0; i < 4; ++i) f.setFloat(kBlend[i], values[i]);
}

void TarnSorrelFamilyIndirectRenderCommand::setScissorRect(KLNScissorRect rect) { setScissorRects_count(&rect, 1); }

void TarnSorrelFamilyIndirectRenderCommand::setScissorRects_count(const KLNScissorRect* rects, uint64_t count)
{
    if (!stateHeld(Tarn::kIcbStateScissorRects) || !rects) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    // Rectangles beyond the buffer's maximum are ignored. With fewer than the maximum, the later
    // entries keep what they held before, and scissorUpdate still processes them.
    count = std::min<uint64_t>(count, layout().maxScissorRectCount);
    for (uint64_t j = 0; j < count; ++j) {
        const uint32_t at = K::kScissors + Rect::kSize * static_cast<uint32_t>(j);
        const KLNScissorRect& r = rects[j];
        // Stored as start and end, not as start and size: x = 10 with width = 30 becomes 10 and
        // 40. getScissorRects subtracts again to return the size.
        k.set(sysRenamedField("x0", Rect::x0, at), r.x);
        k.set(sysRenamedField("x1", Rect::x1, at), r.x + r.width);
        k.set(sysRenamedField("y0", Rect::y0, at), r.y);
        k.set(sysRenamedField("y1", Rect::y1, at), r.y + r.height);
    }
    scissorUpdate();
}

void TarnSorrelFamilyIndirectRenderCommand::setViewport(KLNViewport viewport) { setViewports_count(&viewport, 1); }

namespace {
// Turns a viewport edge into a pixel bound. Minimum edges round down and maximum edges round up,
// so a pixel that is partly covered stays inside: 10.25 to 20.5 gives 10 to 21.
uint32_t boundOf(double v, bool roundUp)
{
    // Written as a negation so that NaN, like zero and negative values, gives 0.
    if (!(v > 0)) return 0;
    // Saturates before the cast, because converting a double that does not fit a uint32_t is
    // undefined.
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(roundUp ? std::ceil(v) : std::floor(v));
}
// Brings a double into the finite float range before the conversion, so 1e300 or an infinity
// becomes FLT_MAX. NaN is passed on separately, as std::clamp cannot order it.
float clampedFloat(double v)
{
    if (std::isnan(v)) return static_cast<float>(v);
    return static_cast<float>(std::clamp(v, -double(FLT_MAX), double(FLT_MAX)));
}
}  // namespace

void TarnSorrelFamilyIndirectRenderCommand::setViewports_count(const KLNViewport* viewports, uint64_t count)
{
    if (!stateHeld(Tarn::kIcbStateViewports) || !viewports) return;
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    const Token token({k.at, k.size});
    const uint32_t n = layout().maxViewportCount, sc = layout().maxScissorRectCount;
    count = std::min<uint64_t>(count, n);
    // The record holds, per the offsets used here, the caller's scissor rectangles, then the
    // viewports as given, and further on the viewport bounds, the clipped rectangles and one pair
    // of depth values per viewport. The counts are the buffer's maxima and not `count`, so the
    // offsets do not move between calls.
    const uint32_t viewsAt = K::kScissors + Rect::kSize * sc, boundsAt = static_cast<uint32_t>(token.userScissorsOffset()),
                   depthAt = static_cast<uint32_t>(token.scissorRectsOffset()) + Rect::kSize * n;
    for (uint32_t j = 0; j < count; ++j) {
        const KLNViewport& v = viewports[j];
        double x0 = v.originX, x1 = v.originX + v.width, y0 = v.originY, y1 = v.originY + v.height;
        // One edge that is not a number makes the whole box empty at 0, since a box with some
        // valid edges could not be ordered or clipped sensibly.
        if (std::isnan(x0) || std::isnan(x1) || std::isnan(y0) || std::isnan(y1)) x0 = x1 = y0 = y1 = 0;
        // A viewport may have a negative size. With originX = 100 and width = -40 the bounds
        // become 60 to 100. scissorUpdate needs ordered bounds for its clipping to give ordered
        // results.
        if (x1 < x0) std::swap(x0, x1);
        if (y1 < y0) std::swap(y0, y1);
        const uint32_t b = boundsAt + Rect::kSize * j;
        k.set(sysRenamedField("x0", Rect::x0, b), boundOf(x0, false));
        k.set(sysRenamedField("x1", Rect::x1, b), boundOf(x1, true));
        k.set(sysRenamedField("y0", Rect::y0, b), boundOf(y0, false));
        k.set(sysRenamedField("y1", Rect::y1, b), boundOf(y1, true));
        k.setFloat(word32At(depthAt + 8 * j), static_cast<float>(v.znear));
        k.setFloat(word32At(depthAt + 8 * j + 4), static_cast<float>(v.zfar));
        const uint32_t at = viewsAt + View::kSize * j;
        // The viewport itself is stored with its sign and unrounded, apart from the narrowing to
        // float. The ordered integer bounds above serve the scissor alone.
        const double values[6] = {v.originX, v.originY, v.width, v.height, v.znear, v.zfar};
        for (uint32_t i = 0; i < 6; ++i) k.setFloat(word32At(at + 4 * i), clampedFloat(values[i]));
    }
    scissorUpdate();
}

// Recomputes the clipped rectangles and scissor entries from what the command holds. The setters
// of viewports, scissors and clip mode end up here, so it reads its input from the record and
// takes none from the caller, and the order of those setters does not matter.
void TarnSorrelFamilyIndirectRenderCommand::scissorUpdate() const
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const IcbCommandBytes k = bytes(L.sections.dynamicState), words = bytes(L.sections.scissorWords);
    if (!k.present() || !words.present()) return;
    const Token token({k.at, k.size});
    const bool heldViewports = stateHeld(Tarn::kIcbStateViewports), heldScissors = stateHeld(Tarn::kIcbStateScissorRects);
    // There is one entry per viewport, or one per scissor rectangle when the viewports are not the
    // command's own.
    const uint32_t sc = L.maxScissorRectCount, n = heldViewports ? L.maxViewportCount : sc;
    const bool clamp = stateHeld(Tarn::kIcbStateDepthClipMode) && sysWord32Get(uint32_t(k.get(K::raster)), Raster::ClipMode) == 2;
    // depthAt matches the place used by setViewports_count when viewports are held, as n is then
    // the viewport maximum. In the other case the offset differs, but it is not read, because the
    // full depth range is written.
    const uint32_t boundsAt = static_cast<uint32_t>(token.userScissorsOffset()),
                   clippedAt = static_cast<uint32_t>(token.scissorRectsOffset()), depthAt = clippedAt + Rect::kSize * n;
    struct Box {
        uint32_t x0, x1, y0, y1;
    };
    auto read = [&](uint32_t at) {
        return Box{uint32_t(k.get(sysRenamedField("x0", Rect::x0, at))), uint32_t(k.get(sysRenamedField("x1", Rect::x1, at))),
                   uint32_t(k.get(sysRenamedField("y0", Rect::y0, at))), uint32_t(k.get(sysRenamedField("y1", Rect::y1, at)))};
    };
    for (uint32_t j = 0; j < n; ++j) {
        // Only bounds the command holds clip; a scissor it does not hold is its viewport.
        const Box v = heldViewports ? read(boundsAt + Rect::kSize * j) : Box{0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu};
        // A viewport without a scissor rectangle of its own, with j at or beyond the scissor
        // maximum, is clipped by its own bounds alone.
        const Box s = heldScissors && j < sc ? read(K::kScissors + Rect::kSize * j) : v;
        // Clips the scissor to the bounds without letting an end fall before its start. Bounds 0
        // to 100 with scissor 50 to 200 give 50 to 100. A scissor outside gives an empty box at
        // the nearer edge: 150 to 200 gives 100 to 100, and for bounds 50 to 100 a scissor of 0 to
        // 20 gives 50 to 50.
        const uint32_t lx = s.x0 >= v.x0 ? std::min(s.x0, v.x1) : v.x0, ly = s.y0 >= v.y0 ? std::min(s.y0, v.y1) : v.y0;
        const uint32_t hx = s.x1 >= lx ? std::min(s.x1, v.x1) : lx, hy = s.y1 >= ly ? std::min(s.y1, v.y1) : ly;
        const uint32_t c = clippedAt + Rect::kSize * j;
        k.set(sysRenamedField("x0", Rect::x0, c), lx);
        k.set(sysRenamedField("x1", Rect::x1, c), hx);
        k.set(sysRenamedField("y0", Rect::y0, c), ly);
        k.set(sysRenamedField("y1", Rect::y1, c), hy);
        const uint32_t e = 16 * j;
        words.set(sysRenamedField("xMin", ScissorEntry::xMin, e), lx);
        words.set(sysRenamedField("xMax", ScissorEntry::xMax, e), hx);
        words.set(sysRenamedField("yMin", ScissorEntry::yMin, e), ly);
        words.set(sysRenamedField("yMax", ScissorEntry::yMax, e), hy);
        // Without viewports of its own the command keeps the full depth range (project choice).
        const bool full = clamp || !heldViewports;
        // The depth values are moved as raw float bits. A clamping clip mode also writes 0.0 to
        // 1.0 and leaves the stored viewport depths untouched, so changing the mode back restores
        // them.
        words.set(sysRenamedField("zNear", ScissorEntry::zNear, e),
                  full ? std::bit_cast<uint32_t>(0.0f) : k.get(word32At(depthAt + 8 * j)));
        words.set(sysRenamedField("zFar", ScissorEntry::zFar, e),
                  full ? std::bit_cast<uint32_t>(1.0f) : k.get(word32At(depthAt + 8 * j + 4)));
    }
    // The enable bit and the address go into the dynamic state record before the merge and the
    // token below, which both read from it.
    k.set(K::isp, sysWord32With(uint32_t(k.get(K::isp)), Isp::Scenable, 1));
    K::setAddress(k, K::kScissorAddress, address(L.sections.scissorWords));
    copyIntoState();
    emitToken();
}

// ---- pipeline ------------------------------------------------------------------------------------

void TarnSorrelFamilyIndirectRenderCommand::setRenderPipelineState(const TarnSorrelFamilyRenderPipeline* pipeline)
{
    static constexpr const char* kMethod = "-[TarnSorrelFamilyIndirectRenderCommand setRenderPipelineState:]";
    // The three tests stand before the conversion and the first write, so a refused pipeline
    // leaves the command as it was. The null test has to be the first, as the others call the
    // object.
    if (!pipeline) {
        KLNReportFailure(kMethod, __LINE__, "pipeline is nil");
        return;
    }
    if (!pipeline->supportIndirectCommandBuffers()) {
        KLNReportFailure(kMethod, __LINE__, "pipeline was not made with supportIndirectCommandBuffers");
        return;
    }
    if (static_cast<const GantryKilnDevice*>(pipeline->device()) != _encoder->buffer1->device()) {
        KLNReportFailure(kMethod, __LINE__, "pipeline belongs to another device");
        return;
    }
    setRenderPipelineState(Tarn::icbRenderPipelineValuesOf(*pipeline));
}

// Writes what a pipeline contributes to the command, in the numbered steps below. The order
// matters in places: the face and control words have to be in the block before the dynamic state
// is merged over them, and the token is emitted from the state that results.
void TarnSorrelFamilyIndirectRenderCommand::setRenderPipelineState(const Tarn::IcbRenderPipelineValues& p)
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const Tarn::IcbRenderSections& s = L.sections;
    if (L.inheritPipelineState) return;
    const uint32_t po = L.sections.programWordsAt, dw = L.sections.drawWordsAt;
    // The sections the pipeline's stages write must exist, and its program words must fit the record.
    if (p.mesh ? (!L.hasMeshDraws || po + 52 > dw) : (!L.hasDraws || po + 24 > dw)) return;
    const bool rasterize = p.rasterizationEnabled();
    const IcbCommandBytes T = bytes(s.renderState);
    const uint32_t* W = p.stateWords;

    bytes(s.identifier).set(kIdentifier, p.identity);  // 1
    // These are the addresses of the command's own small program copies, and they go into the
    // block and the record. The pipeline's programs are reached from there through the branches
    // written in step 10, so changing the pipeline changes the branch targets and not these
    // addresses.
    const uint64_t A = address(s.objectProgram), B = address(s.meshProgram), V = address(s.vertexProgram),
                   F = address(s.fragmentProgram);
    if (p.mesh) {  // 2
        const IcbCommandBytes args = bytes(s.meshArguments);
        const uint32_t k = p.meshOutputPrimitive;
        args.set(kMeshObjectByte, p.oc);
        // The output primitive is turned into two bytes: kind 3 stores 6 and 0, kind 1 stores 1
        // and 1, kind 0 stores 0 and 4, and other kinds store 0 and 0.
        args.set(kMeshPrimitiveA, k == 3 ? 6 : k == 1 ? 1 : 0);
        args.set(kMeshPrimitiveB, k == 0 ? 4 : k == 1 ? 1 : 0);
        bytes(s.meshArgument).set(kMeshBlockValue, uint64_t{p.meshArgumentValue} * 4);
        // The pipeline gives the static size in 4-byte words and the table holds bytes, so 16
        // words become 64. The offsets have to be recomputed after this store, because they start
        // from it.
        bytes(s.threadgroupLengths).set(Tarn::icbEntryField("length", 0, 4, 0), uint64_t{p.objectStaticThreadgroupWords} * 4);
        objectThreadgroupRecalculation();
    }
    // A pipeline carries two sets of vertex words, and rasterization decides which one goes into
    // the record in step 9. A mesh pipeline does not use them.
    const Tarn::IcbVertexWordSet& r = p.vertexWords[rasterize ? 1 : 0];
    if (!p.mesh && p.tessellated && L.hasPatches) {  // 3
        const IcbCommandBytes tess = bytes(s.tessellation);
        using TF = Tarn::IcbTessellationFlagsLayout;
        tess.set(TF::tessellationBit, p.tessellationVertexWord);
        tess.set(TF::stepFunction, p.tessellation[2]);
        tess.set(TF::factorFormat, p.tessellation[3]);
        using TW = Tarn::IcbTessellationProgramWordLayout;
        uint32_t word = 0;
        sysWordSet(word, TW::winding, p.tessellation[0] & 1);
        sysWordSet(word, TW::domain, p.tessellation[1]);
        // Stores the limit minus one in six bits, and one less again for partition mode 2. A
        // maximum of 16 gives 15, 64 gives 63, and 63 with mode 2 gives 61. Adding 0x3F in place
        // of subtracting 1 avoids an intermediate value below 0.
        sysWordSet(word, TW::factorLimit, (p.tessellation[4] - (p.tessellation[1] == 2 ? 1u : 0u) + 0x3Fu) & 0x3Fu);
        sysWordSet(word, TW::partitioning, p.tessellation[2] & 3);
        sysWordSet(word, TW::output, p.tessellation[3] & 1);
        sysWordSet(word, TW::vertexBit, p.tessellationVertexWord & 1);
        sysWordSet(word, TW::enable, 1);
        // The byte is ORed with what its lane already contains, so fields set above that fall into
        // the lane are kept. This has to remain the last change to the word.
        sysWordSet(word, TW::byteLane, sysWordGet(word, TW::byteLane) | p.tessellationByte);
        // When the 12 bytes do not fit before the draw words, the record is left alone. The copy
        // kept below is still made, and a patch draw takes the word from there.
        if (po + 36 <= dw) writeTessellationWords(bytes(s.drawRecord), po + 24, word);
        const IcbCommandBytes kept = bytes(s.vertexPipeline);
        kept.set(kKeptTessellationWord, word);
        kept.set(kKeptTessellationMark, 1);
    } else if (!p.mesh) {
        // Without this, a patch draw after a change to an untessellated pipeline would put the
        // earlier pipeline's tessellation word back into the record.
        bytes(s.vertexPipeline).set(kKeptTessellationMark, 0);
    }
    using RS = Tarn::IcbRenderStateLayout;
    using FW = Tarn::IcbFragmentWordFields;
    using SC = Tarn::IcbStageControlWordLayout;
    auto word = [&](const SysRecordField& f) { return uint32_t(T.get(f)); };
    uint32_t fragmentFlags = 0;  // the stage control word's fragment flags
    // With rasterization off the fragment words keep their old content. That does no harm because
    // step 8 then replaces the pointer to them with no-ops.
    if (rasterize) {  // 4
        const uint32_t* fw = p.fragmentWords;
        const uint64_t table = p.fragmentTableAddress;
        T.set(RS::fragmentWord0, fw[0]);
        // The table address is spread over two words that also carry other fields: bits 32 to 47
        // here and bits 2 to 31 in the next word. The low two bits are dropped, so the table must
        // be 4-byte aligned.
        T.set(RS::fragmentWord1, sysWord32With(fw[1], FW::tableAddressHigh, (table >> 32) & 0xFFFF));
        T.set(RS::fragmentWord2, sysWord32With(fw[2], FW::tableAddressLow, (table >> 2) & 0x3FFFFFFF));
        T.set(RS::fragmentWord3, fw[3]);
        T.set(RS::fragmentWord4, sysWord32With(fw[4], FW::programAddressHigh, (F >> 38) & 0x3FF));
        T.set(RS::programAddressLow, (F >> 6) & 0xFFFFFFFF);
        T.set(RS::fragmentWord5, fw[5]);
        for (const SysRecordField& f : SC::fragmentFields) fragmentFlags = sysWord32With(fragmentFlags, f, sysWord32Get(p.fragmentFlagWord, f));
    }
    const Tarn::IcbRenderStageValues& st = p.mesh ? p.meshStage : p.vertex;  // 5
    // The header announces the output selects, the mesh primitive output and the vertex output size, and
    // no amplification control, beside the stage's and the pipeline's groups.
    uint32_t header = st.s2 | W[5];
    header = sysWord32With(header, PppHeader::PresOutselects, 1);
    header = sysWord32With(header, PppHeader::PresMsPrimOutput, 1);
    header = sysWord32With(header, PppHeader::PresVsOutputSize, 1);
    T.set(RS::header, sysWord32With(header, PppHeader::PresVsAmplifyCtrl, 0) | W[0]);
    T.set(RS::pipelineFloat, W[6]);
    // Replaces the pipeline's fields in the raster word and keeps the rest, which holds dynamic
    // states that may have been set before the pipeline.
    T.set(RS::raster, withPipelineRaster(word(RS::raster), W[7]));
    uint32_t stageControl = fragmentFlags;
    // One control word serves two stages. The fragment flags are already in it, or 0 without
    // rasterization, and the low half of the stage's first value adds just the stage fields. Its
    // high half goes to stageWord.
    for (const SysRecordField& f : SC::stageFields) stageControl = sysWord32With(stageControl, f, sysWord32Get(uint32_t(st.s1), f));
    T.set(RS::stageControl, stageControl);
    T.set(RS::stageWord, st.s1 >> 32);
    T.set(RS::meshValue, p.mesh ? st.s4 : 0);
    T.set(RS::stageValue, st.s3);
    T.set(RS::secondStageValue, st.s5);
    // The common control word takes the pipeline's own fields from W1 (cleared first) and the second
    // state-load form; the face words their depth-output qualifier and every bit under the primitive
    // class from W2 and W3.
    const uint32_t isp = word(RS::isp) & ~(kPipelineIspMask | sysWord32Mask({Isp::UscEsl2}));
    T.set(RS::isp, sysWord32With(isp | W[1], Isp::UscEsl2, 1));
    // The primitive class in W[2] and W[3] is left out because it depends on what is drawn: a
    // vertex or patch draw sets it through setPrimitiveClass, and a mesh pipeline settles it in
    // step 6.
    T.set(RS::front, sysWord32With(word(RS::front), Face::FsDepthDirQual, 0) | sysWord32With(W[2], Face::Objtype, 0));
    T.set(RS::back, sysWord32With(word(RS::back), Face::FsDepthDirQual, 0) | sysWord32With(W[3], Face::Objtype, 0));
    T.set(RS::pipelineWord, W[4]);
    if (p.mesh) {  // 6
        T.set(RS::isp, sysWord32With(word(RS::isp), Isp::MidRenderCompute, 0));
        // The primitive class of the mesh output primitive: triangles clear it with their fill mode,
        // lines take class 1 and points class 4.
        const uint32_t k = p.meshOutputPrimitive;
        // A mesh draw does not call setPrimitiveClass, since the primitive comes from the pipeline
        // and not from the draw. The class must therefore be final here.
        for (const SysRecordField& at : {RS::front, RS::back}) {
            uint32_t face = sysWord32With(word(at), Face::Objtype, 0);
            if (k == 3 || k == 4 || k == 6 || k == 7 || k == 8) face = sysWord32With(face, Face::FillModeOverride, 0);
            else if (k == 1 || k == 2 || k == 5) face = sysWord32With(face, Face::Objtype, 1);
            else face = sysWord32With(face, Face::Objtype, 4);
            T.set(at, face);
        }
    }
    const uint64_t stateAddress = address(s.renderState);
    if (L.notInheritedMask) {  // 7; the token follows with the dynamic-state pointer
        // Puts the dynamic states back over the control and face words just written. copyIntoState
        // keeps the bits under the pipeline masks, so the pipeline's fields from step 5 remain.
        copyIntoState();
        const IcbCommandBytes k = bytes(s.dynamicState);
        // W[7] is masked here, unlike in step 5, so bits outside the pipeline's fields come from
        // the dynamic raster word alone.
        T.set(RS::raster, withPipelineRaster(uint32_t(k.get(K::raster)), W[7] & kPipelineRasterMask));
    }
    // The block is announced in two parts. The first is 7 words, or 28 bytes, of fragment state at
    // the block's start. The second is 14 words, or 56 bytes, from byte 28 and ends at byte 84,
    // where the token begins. Splitting them lets a pipeline without rasterization skip the first
    // part.
    if (rasterize) setStatePointer(4, 0x7, stateAddress);  // 8
    else {
        setRecordWord(4, Tarn::kIcbVdmNoop);
        setRecordWord(8, Tarn::kIcbVdmNoop);
    }
    setStatePointer(12, 0xE, stateAddress + 28);
    if (L.notInheritedMask) announceToken(stateAddress + 84);
    const IcbCommandBytes R = bytes(s.drawRecord);
    if (p.mesh) {  // 9
        using M = Tarn::IcbMeshProgramWordsLayout;
        using GeometryWord = Tarn::IndirectPipelineGeometryWordFields;
        // The words fill the space between po and po + 52, which was checked against the draw
        // words at the top of the method.
        if (const auto w = recordIn<M>(R, po)) {
            w.set(M::header, Tarn::IndirectPipelineRecordLayout::kGeometryMarker);
            w.set(M::meshWord0, p.ma);
            w.set(M::meshWord1Low, sysWord32With(uint32_t(p.mb), GeometryWord::rasterizationDisabled, rasterize ? 0 : 1));
            // One word is shared by two stages: its mesh bits come from the high half of p.mb and
            // its object bits from the low half of p.ob. The masks keep either side from
            // disturbing the other's bits.
            w.set(M::meshObjectWord, (uint32_t(p.mb >> 32) & sysWord32Mask({GeometryWord::meshPart})) |
                                         (uint32_t(p.ob) & sysWord32Mask({GeometryWord::objectPart})));
            // Bit 2 of the object and the mesh stage word is set (a bit with no field of its own).
            w.set(M::objectValue0High, (p.ob >> 32) | 4u);
            w.set(M::objectAddressHigh, A >> 38);
            w.set(M::objectAddressLow, A >> 6);
            w.set(M::meshWord2Low, p.mc | 4u);
            w.set(M::meshAddressHigh, B >> 38);
            w.set(M::meshAddressLow, B >> 6);
            w.set(M::objectWord, p.oa);
            // Has to follow the store of the whole object word, as it replaces part of it. The
            // payload length is rounded up to KiB: 1 byte gives 1, 1025 bytes give 2 and 16384
            // give 16. A length of 0 leaves the bits of p.oa in place.
            if (p.threadgroupLimit) w.set(M::objectPayloadKiB, (p.threadgroupLimit + 1023u) >> 10);
            w.set(M::meshWord3, p.md);
            w.set(M::reserved, 0);
            w.set(M::meshWord4, p.me);
        }
    } else {
        using VW = Tarn::IcbVertexProgramWordsLayout;
        // The vertex words take 24 bytes. A tessellated pipeline's words from step 3 start right
        // behind them at po + 24 and are not covered by this record.
        if (const auto w = recordIn<VW>(R, po)) {
            w.set(VW::header, r.r0 & ~0x20u);  // bits 5 and 2 have no field of their own
            w.set(VW::word1, r.r1);
            w.set(VW::word2, r.r2 | 4u);
            w.set(VW::programAddressHigh, V >> 38);
            w.set(VW::programAddressLow, V >> 6);
            w.set(VW::outputWords, r.r3);
        }
    }
    if (p.mesh) {  // 10
        Tarn::icbWriteProgramBranch(bytes(s.objectProgram), L.word("objectBranchOffset"), p.objectProgramAddress);
        Tarn::icbWriteProgramBranch(bytes(s.meshProgram), L.word("meshBranchOffset"), p.meshProgramAddress);
    } else {
        Tarn::icbWriteProgramBranch(bytes(s.vertexProgram), L.word("vertexBranchOffset"), p.vertexProgramAddress);
    }
    // Follows the same condition as the fragment words: without rasterization nothing in the
    // record leads to the fragment program, so its old branch may stay.
    if (rasterize) Tarn::icbWriteProgramBranch(bytes(s.fragmentProgram), L.word("fragmentBranchOffset"), p.fragmentProgramAddress);
    // Gives a stage its three table addresses. The two linked buffers are copied as they are,
    // while the third is written as 0 unless the stage's bit is in the mask, which clears an
    // address left by an earlier pipeline. `stage` is the row of stageTables and `bit` the stage's
    // bit, and the two numberings differ.
    auto tables = [&](const IcbSection& block, uint32_t stage, uint32_t bit) {  // 11
        const IcbCommandBytes b = bytes(block);
        for (uint32_t i = 0; i < 3; ++i)
            b.set(word64At(8 * i), i < 2 || (p.stageTableMask & bit) ? p.stageTables[stage][i] : 0);
    };
    tables(s.fragmentPipeline, 1, 2);
    if (p.mesh) {
        tables(s.objectPipeline, 2, 8);
        tables(s.meshPipeline, 3, 16);
    } else {
        tables(s.vertexPipeline, 0, 1);
    }
}

// ---- draws -----------------------------------------------------------------------------------------

namespace {
// The primitive class of an API primitive type in the face words (bits 22-23 cleared): triangle types
// take it from the fill mode, which they also carry; lines take class 1, every other type class 4.
constexpr bool isTriangleType(uint64_t type) { return type == 3 || type == 4 || type == 6 || type == 7 || type == 8; }
// For triangles, fill mode 1 gives class 5, mode 2 gives class 6 and other modes give 0. For other
// types the fill mode has no influence.
[[gnu::always_inline]] inline uint32_t primitiveClassOf(uint64_t type, uint32_t fillMode)
{
    if (isTriangleType(type)) return fillMode == 1 ? 5u : fillMode == 2 ? 6u : 0u;
    return type == 1 || type == 2 || type == 5 ? 1u : 4u;
}
// Line and point draws leave the fill mode in the word as it is, since their class does not depend
// on it. For triangles the mode and the class are written together, so they cannot disagree.
[[gnu::always_inline]] inline uint32_t withPrimitiveClass(uint32_t face, uint64_t type, uint32_t fillMode)
{
    face = sysWord32With(face, Face::FsDepthDirQual, 0);
    face = sysWord32With(face, Face::Objtype, primitiveClassOf(type, fillMode));
    return isTriangleType(type) ? sysWord32With(face, Face::FillModeOverride, fillMode) : face;
}
}  // namespace

// A command that does not hold the fill mode draws as filled, with mode 0. The test is needed
// because the dynamic state record may then contain no value the caller chose.
uint32_t TarnSorrelFamilyIndirectRenderCommand::heldFillMode() const
{
    if (!stateHeld(Tarn::kIcbStateTriangleFillMode)) return 0;
    return uint32_t(sysWord32Get(uint32_t(bytes(layout().sections.dynamicState).get(K::front)), Face::FillModeOverride));
}

// Runs for a draw with its own pipeline and changes the block the pipeline setter has filled. The
// class is not known earlier, as the primitive type arrives with the draw.
void TarnSorrelFamilyIndirectRenderCommand::setPrimitiveClass(uint64_t type) const
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const IcbCommandBytes T = bytes(L.sections.renderState);
    const Tarn::IcbRenderStateWords w = Tarn::IcbRenderStateWords::of(L.inheritPipelineState);
    const uint32_t fill = heldFillMode(), cls = primitiveClassOf(type, fill);
    for (uint32_t at : {w.front, w.back}) T.set(word32At(at), withPrimitiveClass(uint32_t(T.get(word32At(at))), type, fill));
    if (!L.inheritPipelineState) {
        uint32_t isp = sysWord32With(uint32_t(T.get(word32At(w.isp))), Isp::MidRenderCompute, 0);
        // Set for lines, points and triangles with fill mode 1. The bit lies outside
        // kPipelineIspMask, so a state setter called later merges the dynamic record's value over
        // it. States therefore belong before the draw.
        if (cls == 1 || cls == 4 || cls == 5) isp = sysWord32With(isp, Isp::TriMergeDisable, 1);
        T.set(word32At(w.isp), isp);
    }
}

// Builds for an inherited pipeline what setRenderPipelineState would otherwise have left in the
// command: the state pointers, the vertex program words and a short render state block. It has to
// run at every draw, because no other method writes these words for such a command.
void TarnSorrelFamilyIndirectRenderCommand::prepareInheritedDraw(uint64_t type) const
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const Tarn::IcbRenderSections& s = L.sections;
    const IcbCommandBytes R = bytes(s.drawRecord), state = bytes(s.renderState);
    const uint64_t T = address(s.renderState), V = address(s.vertexProgram), F = address(s.fragmentProgram);
    const uint32_t po = s.programWordsAt;
    const bool token = L.notInheritedMask != 0;
    uint32_t isp = 0, front = 0, back = 0;
    if (token) {
        const IcbCommandBytes k = bytes(s.dynamicState);
        // Without the pipeline's fields, which the dynamic states do not set.
        isp = uint32_t(k.get(K::isp)) & ~kPipelineIspMask;
        front = uint32_t(k.get(K::front)) & ~kFaceClassMask;
        back = uint32_t(k.get(K::back)) & ~kFaceClassMask;
    }
    // The face words take the draw's primitive class; the ISP word keeps what the state gave.
    const uint32_t fill = heldFillMode();
    // Three words at the block's start and four words from byte 12 cover 28 bytes, which is where
    // the token is placed. The pointers take bytes 4 to 19 of the record, and the token's pointer
    // follows at byte 20.
    writeStateUpdate(R, 4, 3, T);
    writeStateUpdate(R, 12, 4, T + 12);
    writeVertexProgram(R, po, V);
    writeInheritedRenderState(state, F, isp, withPrimitiveClass(front, type, fill), withPrimitiveClass(back, type, fill));
    // The token is emitted here too: no state setter may have run yet.
    if (token) announceToken(T + 28);
}

void TarnSorrelFamilyIndirectRenderCommand::prepareInheritedMeshDraw() const
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const Tarn::IcbRenderSections& s = L.sections;
    const IcbCommandBytes R = bytes(s.drawRecord), state = bytes(s.renderState);
    const uint64_t T = address(s.renderState), A = address(s.objectProgram), B = address(s.meshProgram),
                   F = address(s.fragmentProgram);
    writeStateUpdate(R, 4, 3, T);
    writeStateUpdate(R, 12, 4, T + 12);
    using M = Tarn::IcbInheritedMeshProgramWordsLayout;
    // writeMeshDraw has already checked that 36 bytes of program words fit before the draw words.
    // Object and mesh program are given as the command's own copies, with the address split at bit
    // 38 as for a vertex program.
    if (const auto words = recordIn<M>(R, s.programWordsAt)) {
        words.set(M::header, M::kHeader);
        words.set(M::objectAddressHigh, (A >> 38) & 0x3FF);
        words.set(M::objectAddressLow, (A >> 6) & 0xFFFFFFFF);
        words.set(M::meshAddressHigh, (B >> 38) & 0x3FF);
        words.set(M::meshAddressLow, (B >> 6) & 0xFFFFFFFF);
    }
    writeInheritedRenderState(state, F, 0, 0, 0);
}

namespace {
// Vertex argument block slots 8, 16 and 24 of a draw: its draw arguments' two addresses and its base
// instance; then the draw arguments.
[[gnu::always_inline]] inline void writeDrawSlots(const IcbCommandBytes& vertexArguments, uint64_t drawArguments,
                                                  uint64_t baseInstance)
{
    vertexArguments.set(argumentSlot(1), drawArguments);
    vertexArguments.set(argumentSlot(2), drawArguments + 8);
    // The base instance is stored by value here, beside the two addresses. drawArguments and
    // drawIndexedArguments read it back from this slot.
    vertexArguments.set(argumentSlot(3), baseInstance);
}
[[gnu::always_inline]] inline void writeDrawArguments(const IcbCommandBytes& arguments, uint32_t first, uint32_t baseInstance)
{
    // Both values are 32 bits wide but occupy 8 bytes each, so the upper halves are written as 0
    // and nothing of an earlier draw stays in them.
    arguments.set(word64At(0), first);
    arguments.set(word64At(8), baseInstance);
}
}  // namespace

void TarnSorrelFamilyIndirectRenderCommand::setDrawSlots(uint64_t baseInstance) const
{
    const Tarn::IcbRenderSections& s = layout().sections;
    writeDrawSlots(bytes(s.vertexArgument), address(s.drawArguments), baseInstance);
}

namespace {
// Whether a draw's program and draw words fit the command's record.
bool drawFits(const Tarn::IndirectCommandBufferGen4& L, uint32_t programBytes, uint32_t drawBytes)
{
    // The record has two areas with fixed starts: program words from po up to dw, and draw words
    // from dw up to the end. Because dw does not move with the kind of draw, the getters can find
    // the draw words without knowing what was encoded.
    const uint32_t po = L.sections.programWordsAt, dw = L.sections.drawWordsAt, end = L.sections.lastWordAt;
    return po + programBytes <= dw && dw + drawBytes <= end;
}
}  // namespace

void TarnSorrelFamilyIndirectRenderCommand::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(
    uint64_t type, uint64_t start, uint64_t count, uint64_t instances, uint64_t baseInstance)
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const bool P = L.inheritPipelineState;
    // A refused draw returns before it writes, so the command keeps its previous content. Twelve
    // is also the number of primitive types the draws accept, and the program words take 12 bytes
    // with an inherited pipeline and 24 with the command's own.
    if (type >= 12 || !L.hasDraws || !drawFits(L, P ? 12 : 24, 16)) return;
    // Everything the draw writes is found before its first write.
    const Tarn::IcbRenderSections& s = L.sections;
    const uint32_t po = s.programWordsAt, dw = s.drawWordsAt, end = s.lastWordAt;
    const IcbCommandBytes R = bytes(s.drawRecord), V = bytes(s.vertexArgument), A = bytes(s.drawArguments);
    const uint64_t arguments = address(s.drawArguments);
    if (P) prepareInheritedDraw(type);
    else setPrimitiveClass(type);
    writeDrawSlots(V, arguments, baseInstance);
    writeDrawArguments(A, uint32_t(start), uint32_t(baseInstance));
    // The space up to the draw words may still hold the index state or the tessellation words of a
    // draw encoded here before, and it would be executed as part of this draw. A later patch draw
    // restores the tessellation words from the copy the pipeline setter kept.
    fillNoop(R, po + (P ? 12 : 24), dw);
    using D = DockyardVDMDirectDrawLayout;
    if (const auto draw = recordIn<D>(R, dw)) {
        draw.set(D::control, sysWord32With(Tarn::primitiveTypeToNonIndexedDraw(type), DrawControl::restartEnable, 0));
        draw.set(D::vertexCount, uint32_t(count));
        draw.set(D::instanceCount, uint32_t(instances));
        draw.set(D::vertexStart, uint32_t(start));
    }
    // A plain draw is shorter than the other kinds, so what a longer one left behind its last word
    // has to become no-ops too.
    fillNoop(R, dw + D::kSize, end);
}

void TarnSorrelFamilyIndirectRenderCommand::
    drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, const GantryKilnBuffer* indexBuffer, uint64_t indexOffset,
        uint64_t instances, int64_t baseVertex, uint64_t baseInstance)
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const bool P = L.inheritPipelineState;
    // The program area needs 8 bytes more than for a plain draw, 20 or 32 in place of 12 or 24,
    // because the index state is placed in it. Just the index types 0 and 1 are accepted, and a
    // null index buffer is refused before its address is read.
    if (type >= 12 || indexType > 1 || !indexBuffer || !L.hasDraws || !drawFits(L, P ? 20 : 32, 28)) return;
    if (P) prepareInheritedDraw(type);
    else setPrimitiveClass(type);
    setDrawSlots(baseInstance);
    const IcbCommandBytes args = bytes(L.sections.drawArguments);
    // The base vertex may be negative. It is cut to 32 bits and stored with a zero upper half, so
    // -1 is stored as 0x00000000FFFFFFFF.
    args.set(word64At(0), uint32_t(baseVertex));
    args.set(word64At(8), uint32_t(baseInstance));
    const uint32_t po = L.sections.programWordsAt, dw = L.sections.drawWordsAt, end = L.sections.lastWordAt;
    const IcbCommandBytes R = bytes(L.sections.drawRecord);
    const uint64_t I = indexBuffer->gpuAddress() + (indexOffset & 0xFFFFFFFFu);
    // The index state goes behind the program words, the draw to the draw words.
    using X = DockyardVDMIndexStateLayout;
    using D = DockyardVDMDirectIndexedDrawLayout;
    // The index state must come after the vertex program words and before the draw words. The gap
    // that remains up to dw is filled below.
    const uint32_t restart = po + (P ? 12 : 24);
    if (const auto state = recordIn<X>(R, restart)) {
        state.set(X::code, X::kWord);
        state.set(X::kind, kDockyardVDMIndexState);
        state.set(X::restartIndex, Tarn::vdmRestartIndexWord(indexType, kIcbRestartIndex));
    }
    fillNoop(R, restart + X::kSize, dw);
    if (const auto draw = recordIn<D>(R, dw)) {
        // The 48-bit index address is split three ways: bits 0 to 31 and bits 40 to 47 have fields
        // of their own, and bits 32 to 39 travel in the control word. drawIndexedArguments puts
        // the parts together again.
        draw.set(D::control,
                 Tarn::vdm_draw_detail::indexedControl(Tarn::primitiveTypeToIndexedDraw(type), indexType, icbRestartEnable(type), I));
        draw.set(D::indexAddressLow, I & 0xFFFFFFFFu);
        draw.set(D::indexCount, uint32_t(indexCount));
        draw.set(D::instanceCount, uint32_t(instances));
        draw.set(D::baseVertex, uint32_t(baseVertex));
        draw.set(D::lastIndexWord, Tarn::vdmIndexBufferSizeWord(indexBuffer->length()));
        draw.set(D::indexAddressTop, (I >> 40) & 0xFF);
    }
    fillNoop(R, dw + D::kSize, end);
}

// The common encoder of both patch draws. They differ just in controlPointSlot, which is either
// the address of the control point indices or kAbsentIndexBuffer.
void TarnSorrelFamilyIndirectRenderCommand::writePatchDraw(uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount,
                                                           const GantryKilnBuffer* patchIndexBuffer, uint64_t patchIndexOffset,
                                                           uint64_t controlPointSlot, uint64_t instances,
                                                           uint64_t baseInstance, const GantryKilnBuffer* factorBuffer,
                                                           uint64_t factorOffset, uint64_t stride, float scale)
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const Tarn::IcbRenderSections& s = L.sections;
    const bool P = L.inheritPipelineState;
    // The 44 bytes are 24 of vertex program words, 12 of tessellation words and 8 of scale words.
    // With an inherited pipeline there are no tessellation words in the record, and 12 + 8 = 20
    // bytes are enough.
    if (!factorBuffer || !L.hasPatches || !drawFits(L, P ? 20 : 44, 36)) return;
    const IcbCommandBytes v = bytes(s.vertexArgument);
    // Besides feeding the program, this slot is what getCommandType uses to tell the two kinds of
    // patch draw apart, so it must be written even without an index buffer.
    v.set(argumentSlot(5), controlPointSlot);
    v.set(argumentSlot(4), patchIndexBuffer ? patchIndexBuffer->gpuAddress() + (patchIndexOffset & 0xFFFFFFFFu) : kAbsentIndexBuffer);
    // Patches are classed as type 3, one of the triangle types, so the held fill mode applies to
    // them.
    if (P) prepareInheritedDraw(3);
    else setPrimitiveClass(3);
    setDrawSlots(baseInstance);
    const IcbCommandBytes args = bytes(s.drawArguments);
    // The first element is 0 here because the patch start is carried by the draw words.
    args.set(word64At(0), 0);
    args.set(word64At(8), uint32_t(baseInstance));
    v.set(kPatchIndexGiven, patchIndexBuffer ? 1 : 0);
    v.set(kControlPoints, controlPoints);
    // The scale is stored twice as the same half, in the tessellation section and in the record. A
    // scale of 1.0 becomes 0x3C00. The getter returns this rounded value, which need not equal the
    // float passed in.
    const uint16_t half = Tarn::icbHalfOfFloat(scale);
    bytes(s.tessellation).set(kHalfScale, half);
    const uint32_t po = L.sections.programWordsAt, dw = L.sections.drawWordsAt, end = L.sections.lastWordAt;
    const IcbCommandBytes R = bytes(s.drawRecord);
    if (!P) {
        // The tessellation words the pipeline placed: another draw on this command may have covered them.
        const IcbCommandBytes kept = bytes(s.vertexPipeline);
        if (kept.get(kKeptTessellationMark)) writeTessellationWords(R, po + 24, uint32_t(kept.get(kKeptTessellationWord)));
        else fillNoop(R, po + 24, po + 36);
    }
    using Scale = Tarn::IcbTessellationScaleLayout;
    // The scale words go directly behind the program words, at po + 12, or behind the tessellation
    // words at po + 36, whether those hold a program word or no-ops.
    const uint32_t at = po + (P ? 12 : 36);
    if (const auto scaleWords = recordIn<Scale>(R, at)) {
        scaleWords.set(Scale::header, Scale::kHeader);
        scaleWords.set(Scale::scale, half);
    }
    fillNoop(R, at + Scale::kSize, dw);
    using D = Tarn::IcbPatchDrawLayout;
    const uint64_t F = factorBuffer->gpuAddress() + (factorOffset & 0xFFFFFFFFu);
    if (const auto draw = recordIn<D>(R, dw)) {
        draw.set(D::factorAddressHigh, (F >> 32) & 0xFF);
        draw.set(D::control, D::kControl >> 8);
        draw.set(D::factorAddressLow, F & 0xFFFFFFFF);
        draw.set(D::patchCount, uint32_t(patchCount));
        draw.set(D::instanceCount, uint32_t(instances));
        draw.set(D::patchStart, uint32_t(patchStart));
        draw.set(D::baseInstance, uint32_t(baseInstance));
        // The stride is stored in 4-byte words with 19 bits: 24 bytes become 6.
        // getTessellationFactorArguments shifts it back, so a stride that is not a multiple of 4
        // comes back rounded down.
        draw.set(D::factorStrideWords, (stride >> 2) & 0x7FFFF);
        draw.set(D::lastFactorWord, Tarn::vdmIndexBufferSizeWord(factorBuffer->length()));
        draw.set(D::factorAddressTop, (F >> 40) & 0xFF);
    }
    fillNoop(R, dw + D::kSize, end);
}

void TarnSorrelFamilyIndirectRenderCommand::drawPatches(uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount,
                                                        const GantryKilnBuffer* patchIndexBuffer, uint64_t patchIndexOffset,
                                                        uint64_t instances, uint64_t baseInstance,
                                                        const GantryKilnBuffer* factorBuffer, uint64_t factorOffset,
                                                        uint64_t factorInstanceStride, float scale)
{
    // The marker in place of a control point address makes getCommandType report a plain patch
    // draw.
    writePatchDraw(controlPoints, patchStart, patchCount, patchIndexBuffer, patchIndexOffset, kAbsentIndexBuffer, instances,
                   baseInstance, factorBuffer, factorOffset, factorInstanceStride, scale);
}

void TarnSorrelFamilyIndirectRenderCommand::drawIndexedPatches(uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount,
                                                               const GantryKilnBuffer* patchIndexBuffer, uint64_t patchIndexOffset,
                                                               const GantryKilnBuffer* controlPointIndexBuffer,
                                                               uint64_t controlPointIndexOffset, uint64_t instances,
                                                               uint64_t baseInstance, const GantryKilnBuffer* factorBuffer,
                                                               uint64_t factorOffset, uint64_t factorInstanceStride, float scale)
{
    // A null control point index buffer gives the marker too, so such a draw reads back as a plain
    // patch draw and not as an indexed one.
    const uint64_t slot = controlPointIndexBuffer
                              ? controlPointIndexBuffer->gpuAddress() + (controlPointIndexOffset & 0xFFFFFFFFu)
                              : kAbsentIndexBuffer;
    writePatchDraw(controlPoints, patchStart, patchCount, patchIndexBuffer, patchIndexOffset, slot, instances, baseInstance,
                   factorBuffer, factorOffset, factorInstanceStride, scale);
}

// The common encoder of both mesh draws. The first four sizes go to the mesh arguments in memory,
// the last two into the draw words of the record, and `threads` records which form the caller
// used.
void TarnSorrelFamilyIndirectRenderCommand::writeMeshDraw(KLNSize grid, KLNSize object, KLNSize mesh, KLNSize meshGrid,
                                                          KLNSize drawWords, KLNSize drawObject, bool threads)
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    const Tarn::IcbRenderSections& s = L.sections;
    const bool P = L.inheritPipelineState;
    if (!L.hasMeshDraws || !drawFits(L, P ? 36 : 52, 28)) return;
    if (P) prepareInheritedMeshDraw();
    const IcbCommandBytes args = bytes(s.meshArguments);
    args.set(kMeshKind, threads ? 1 : 0);
    // The order fixes the layout the getters read: size g occupies words 3 * g to 3 * g + 2, so
    // the third one, g = 2, starts at byte 24.
    const KLNSize groups[4] = {grid, object, mesh, meshGrid};
    for (uint32_t g = 0; g < 4; ++g) {
        args.set(meshArgument(3 * g), groups[g].width);
        args.set(meshArgument(3 * g + 1), groups[g].height);
        args.set(meshArgument(3 * g + 2), groups[g].depth);
    }
    const IcbCommandBytes o = bytes(s.objectArgument);
    const uint64_t meshArgs = address(s.meshArguments);
    // The object stage receives two addresses into the mesh arguments: the grid at byte 0 and the
    // second size behind it, three 4-byte words on at byte 12.
    o.set(argumentSlot(9), meshArgs);
    o.set(argumentSlot(10), meshArgs + 12);
    const uint32_t po = L.sections.programWordsAt, dw = L.sections.drawWordsAt, end = L.sections.lastWordAt;
    const IcbCommandBytes R = bytes(L.sections.drawRecord);
    fillNoop(R, po + (P ? 36 : 52), dw);
    using D = Tarn::IcbMeshDrawLayout;
    if (const auto draw = recordIn<D>(R, dw)) {
        draw.set(D::control, D::kControl);
        draw.set(D::drawX, uint32_t(drawWords.width));
        draw.set(D::drawY, uint32_t(drawWords.height));
        draw.set(D::drawZ, uint32_t(drawWords.depth));
        draw.set(D::objectX, uint32_t(drawObject.width));
        draw.set(D::objectY, uint32_t(drawObject.height));
        draw.set(D::objectZ, uint32_t(drawObject.depth));
    }
    fillNoop(R, dw + D::kSize, end);
}

void TarnSorrelFamilyIndirectRenderCommand::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    KLNSize g, KLNSize o, KLNSize m)
{
    // The draw words count threads, not threadgroups, so the grid is multiplied out: 4 groups of 8
    // threads give 32. The factors are cut to 32 bits and the product wraps at that width too. The
    // grid in groups is kept in the mesh arguments.
    const KLNSize threads = {uint32_t(g.width) * uint32_t(o.width), uint32_t(g.height) * uint32_t(o.height),
                             uint32_t(g.depth) * uint32_t(o.depth)};
    writeMeshDraw(g, o, m, g, threads, o, false);
}

void TarnSorrelFamilyIndirectRenderCommand::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(KLNSize n,
                                                                                                            KLNSize o,
                                                                                                            KLNSize m)
{
    // A zero component of the mesh threadgroup gives a mesh-grid value of 0 (project choice).
    auto divide = [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(b) ? uint32_t(a) / uint32_t(b) : 0; };
    const KLNSize meshGrid = {divide(n.width, m.width), divide(n.height, m.height), divide(n.depth, m.depth)};
    writeMeshDraw(n, {1, 1, 1}, m, meshGrid, n, o, true);
}

// ---- getters ---------------------------------------------------------------------------------------

uint64_t TarnSorrelFamilyIndirectRenderCommand::getCommandType() const
{
    const Tarn::IndirectCommandBufferGen4& L = layout();
    // The kind of the draw is read from the top bits of the first draw word, which each draw
    // places at the same offset. The plain and the indexed draw share their top four bits, and bit
    // 21 tells them apart.
    const uint32_t w = recordWord(L.sections.drawWordsAt);
    if ((w & 0xF0200000u) == 0x60000000u) return KLNIndirectCommandTypeDraw;
    if ((w & 0xF0200000u) == 0x60200000u) return KLNIndirectCommandTypeDrawIndexed;
    const IcbCommandBytes v = bytes(L.sections.vertexArgument);
    const uint64_t slot40 = v.get(argumentSlot(5));
    // Patch draws are told from each other by the argument slot, since their draw words have the
    // same form. A slot of 0 means that no patch draw has filled the block, and the word alone is
    // then not accepted as one.
    if (v.present() && slot40 != 0 && (w & 0xE0000000u) == 0xA0000000u)
        return slot40 == kAbsentIndexBuffer ? KLNIndirectCommandTypeDrawPatches : KLNIndirectCommandTypeDrawIndexedPatches;
    if ((w & 0xF0000000u) == 0x70000000u)
        return bytes(L.sections.meshArguments).get(kMeshKind) ? KLNIndirectCommandTypeDrawMeshThreads
                                                              : KLNIndirectCommandTypeDrawMeshThreadgroups;
    return 0;
}

uint64_t TarnSorrelFamilyIndirectRenderCommand::getPipelineStateUniqueIdentifier() const
{
    return bytes(layout().sections.identifier).get(kIdentifier);
}

uint64_t TarnSorrelFamilyIndirectRenderCommand::getDepthStencilStateUniqueIdentifier() const
{
    // The identifier is put together from the stored state and is not an object's address, so two
    // states with the same bits give the same value. The stencil words supply most of it. Their
    // bits 28 to 30 are replaced: in the low half by bit 21 of the front face word and bits 18 and
    // 19 of the control word, in the high half by bits 24 to 26 of the front face word.
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    const uint64_t k12 = k.get(K::isp), k16 = k.get(K::front), k24 = k.get(K::frontStencil), k28 = k.get(K::backStencil);
    const uint64_t low = (k24 & 0x8FFFFFFFu) | ((k16 << 9) & 0x40000000u) | ((k12 << 9) & 0x10000000u) | ((k12 << 11) & 0x20000000u);
    const uint64_t high = ((k16 << 4) & 0x70000000u) | (k28 & 0x8FFFFFFFu);
    return high << 32 | low;
}

_KLNIndirectDepthBiasInfo TarnSorrelFamilyIndirectRenderCommand::getDepthBiasInfo() const
{
    const IcbCommandBytes v = bytes(layout().sections.depthBias);
    return {v.getFloat(word32At(0)), v.getFloat(word32At(4)), v.getFloat(word32At(8))};
}

_KLNIndirectDepthTestBounds TarnSorrelFamilyIndirectRenderCommand::getDepthTestBounds() const
{
    const IcbCommandBytes v = bytes(layout().sections.depthBounds);
    return {v.getFloat(word32At(0)), v.getFloat(word32At(4))};
}

_KLNIndirectStencilReferenceValues TarnSorrelFamilyIndirectRenderCommand::getStencilReferenceValues() const
{
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    return {uint32_t(sysWord32Get(uint32_t(k.get(K::front)), Face::Sref)),
            uint32_t(sysWord32Get(uint32_t(k.get(K::back)), Face::Sref))};
}

uint64_t TarnSorrelFamilyIndirectRenderCommand::getDepthClipMode() const
{
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    // Reverses the coding of setDepthClipMode, in which a field value of 2 stands for mode 1.
    // Unset fields and other values read as mode 0.
    return sysWord32Get(uint32_t(k.get(K::raster)), Raster::ClipMode) == 2 ? 1 : 0;
}
uint64_t TarnSorrelFamilyIndirectRenderCommand::getCullMode() const
{
    return sysWord32Get(uint32_t(bytes(layout().sections.dynamicState).get(K::raster)), Raster::Cullmode);
}
uint64_t TarnSorrelFamilyIndirectRenderCommand::getFrontFacingWinding() const
{
    return sysWord32Get(uint32_t(bytes(layout().sections.dynamicState).get(K::raster)), Raster::FrontFaceDir);
}
uint64_t TarnSorrelFamilyIndirectRenderCommand::getTriangleFillMode() const
{
    return sysWord32Get(uint32_t(bytes(layout().sections.dynamicState).get(K::front)), Face::FillModeOverride);
}

std::vector<KLNScissorRect> TarnSorrelFamilyIndirectRenderCommand::getScissorRects() const
{
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    std::vector<KLNScissorRect> out;
    if (!k.present()) return out;
    // Returns as many entries as the buffer allows, not as many as were last set, because the
    // command does not record a count. The list is empty when the command has no dynamic state
    // record.
    for (uint32_t j = 0; j < layout().maxScissorRectCount; ++j) {
        const uint32_t at = K::kScissors + Rect::kSize * j;
        const uint32_t x0 = uint32_t(k.get(sysRenamedField("x0", Rect::x0, at))), x1 = uint32_t(k.get(sysRenamedField("x1", Rect::x1, at))),
                       y0 = uint32_t(k.get(sysRenamedField("y0", Rect::y0, at))), y1 = uint32_t(k.get(sysRenamedField("y1", Rect::y1, at)));
        // Undoes the start and end form in 32-bit arithmetic, so a size comes back correctly even
        // if the sum of start and size had wrapped.
        out.push_back({x0, y0, uint32_t(x1 - x0), uint32_t(y1 - y0)});
    }
    return out;
}

std::vector<KLNViewport> TarnSorrelFamilyIndirectRenderCommand::getViewports() const
{
    const IcbCommandBytes k = bytes(layout().sections.dynamicState);
    std::vector<KLNViewport> out;
    if (!k.present()) return out;
    const uint32_t viewsAt = K::kScissors + Rect::kSize * layout().maxScissorRectCount;
    for (uint32_t j = 0; j < layout().maxViewportCount; ++j) {
        double v[6];
        // Reads the viewport as it was given, so a negative width or height comes back with its
        // sign. The values went through float, however, and a double that float cannot hold
        // exactly comes back rounded.
        for (uint32_t i = 0; i < 6; ++i) v[i] = k.getFloat(word32At(viewsAt + View::kSize * j + 4 * i));
        out.push_back({v[0], v[1], v[2], v[3], v[4], v[5]});
    }
    return out;
}

_KLNIndirectBlendColor TarnSorrelFamilyIndirectRenderCommand::getBlendColor() const
{
    const IcbCommandBytes f = bytes(layout().sections.fragmentArgument);
    return {f.getFloat(kBlend[0]), f.getFloat(kBlend[1]), f.getFloat(kBlend[2]), f.getFloat(kBlend[3])};
}

uint64_t TarnSorrelFamilyIndirectRenderCommand::getVertexBufferAddressAtIndex(uint32_t index) const
{
    // The entry is the sum of buffer address and offset, as setBinding stored it. The two parts
    // cannot be separated again.
    return bytes(layout().sections.vertexBufferTable).get(Tarn::icbEntryField("address", 0, 8, index));
}
uint64_t TarnSorrelFamilyIndirectRenderCommand::getFragmentBufferAddressAtIndex(uint32_t index) const
{
    return bytes(layout().sections.fragmentBufferTable).get(Tarn::icbEntryField("address", 0, 8, index));
}
uint64_t TarnSorrelFamilyIndirectRenderCommand::getObjectBufferAddressAtIndex(uint32_t index) const
{
    return bytes(layout().sections.objectBufferTable).get(Tarn::icbEntryField("address", 0, 8, index));
}
uint64_t TarnSorrelFamilyIndirectRenderCommand::getMeshBufferAddressAtIndex(uint32_t index) const
{
    return bytes(layout().sections.meshBufferTable).get(Tarn::icbEntryField("address", 0, 8, index));
}

int64_t TarnSorrelFamilyIndirectRenderCommand::getVertexAttributeStrideAtIndex(uint32_t index) const
{
    // The answer is -1 in three cases: the buffer has no dynamic strides, the index lies beyond
    // the table, or the buffer was bound without a stride.
    if (!layout().dynamicAttributeStrides) return -1;
    const IcbCommandBytes t = bytes(layout().sections.strideTable);
    const SysRecordField entry = Tarn::icbEntryField("stride", 0, 4, index);
    if (!t.holds(entry) || t.get(entry) == kNoStride) return -1;
    return static_cast<int64_t>(t.get(entry));
}

uint32_t TarnSorrelFamilyIndirectRenderCommand::getObjectThreadgroupMemoryLengthAtIndex(uint32_t index) const
{
    if (index >= Tarn::kIcbObjectThreadgroupSlots) return 0;
    // The shift by one skips the pipeline's static length in entry 0, as in the setter.
    return uint32_t(bytes(layout().sections.threadgroupLengths).get(Tarn::icbEntryField("length", 0, 4, index + 1)));
}

namespace {
// Maps a primitive code of the draw word back to an API type: code 3 gives 2, code 6 gives 3 and
// code 11 gives 6. Codes without a type give 0, the same as type 0 itself.
constexpr uint64_t kReversePrimitive[12] = {0, 1, 0, 2, 0, 5, 3, 0, 0, 4, 0, 6};
}  // namespace

_KLNIndirectDrawArguments TarnSorrelFamilyIndirectRenderCommand::drawArguments() const
{
    using D = DockyardVDMDirectDrawLayout;
    // The words at the draw offset are decoded as a plain draw whatever they hold, and the other
    // argument getters work the same way. A caller has to ask getCommandType first and then call
    // the getter that matches.
    const SysRecord<D> r = recordAt<D>(bytes(layout().sections.drawRecord), layout().sections.drawWordsAt);
    const uint32_t code = uint32_t(sysWord32Get(uint32_t(r.get(D::control)), DrawControl::primitiveCode));
    // The code is checked against the table's length because it comes from memory and its field
    // can hold larger values.
    return {code < 12 ? kReversePrimitive[code] : 0, uint32_t(r.get(D::vertexStart)), uint32_t(r.get(D::vertexCount)),
            uint32_t(r.get(D::instanceCount)), uint32_t(bytes(layout().sections.vertexArgument).get(argumentSlot(3)))};
}

_KLNIndirectDrawIndexedArguments TarnSorrelFamilyIndirectRenderCommand::drawIndexedArguments() const
{
    using D = DockyardVDMDirectIndexedDrawLayout;
    const SysRecord<D> r = recordAt<D>(bytes(layout().sections.drawRecord), layout().sections.drawWordsAt);
    const uint32_t control = uint32_t(r.get(D::control));
    const uint32_t code = uint32_t(sysWord32Get(control, DrawControl::primitiveCode));
    _KLNIndirectDrawIndexedArguments a;
    a.primitiveType = code < 12 ? kReversePrimitive[code] : 0;
    a.indexCount = r.get(D::indexCount);
    // The field holds the index type plus one, so 1 reads as type 0 and 2 as type 1. A field of 0
    // gives 0xFFFFFFFF, which matches neither type.
    a.indexType = (sysWord32Get(control, DrawControl::indexSize) - 1) & 0xFFFFFFFFu;
    // Joins the three parts of the address: the low word, bits 32 to 39 from the control word and
    // bits 40 to 47 from the top byte.
    a.indexBufferGPUVirtualAddress = r.get(D::indexAddressLow) | sysWord32Get(control, DrawControl::indexAddressHigh) << 32 |
                                     (r.get(D::indexAddressTop) & 0xFF) << 40;
    a.instanceCount = r.get(D::instanceCount);
    a.baseVertex = r.get(D::baseVertex);  // the draw word as it stands, unsigned
    a.baseInstance = uint32_t(bytes(layout().sections.vertexArgument).get(argumentSlot(3)));
    return a;
}

_KLNIndirectDrawPatchesArguments TarnSorrelFamilyIndirectRenderCommand::drawPatchesArguments() const
{
    using D = Tarn::IcbPatchDrawLayout;
    const SysRecord<D> r = recordAt<D>(bytes(layout().sections.drawRecord), layout().sections.drawWordsAt);
    const IcbCommandBytes v = bytes(layout().sections.vertexArgument);
    _KLNIndirectDrawPatchesArguments a;
    // The number of control points and the patch index address are taken from the vertex argument
    // block, where the draw stored them. Without a patch index buffer the address reads as
    // kAbsentIndexBuffer.
    a.numberOfPatchControlPoints = v.get(kControlPoints);
    a.patchStart = r.get(D::patchStart);
    a.patchCount = r.get(D::patchCount);
    a.patchIndexBufferGPUVirtualAddress = v.get(argumentSlot(4));
    a.instanceCount = r.get(D::instanceCount);
    a.baseInstance = r.get(D::baseInstance);
    return a;
}

_KLNIndirectDrawIndexedPatchesArguments TarnSorrelFamilyIndirectRenderCommand::drawIndexedPatchesArguments() const
{
    _KLNIndirectDrawIndexedPatchesArguments a;
    // Fills the part shared with plain patch draws by assigning through the base type, then adds
    // the one field the derived type has on top.
    static_cast<_KLNIndirectDrawPatchesArguments&>(a) = drawPatchesArguments();
    a.controlPointIndexBufferGPUVirtualAddress = bytes(layout().sections.vertexArgument).get(argumentSlot(5));
    return a;
}

_KLNIndirectDrawMeshThreadgroupsArguments TarnSorrelFamilyIndirectRenderCommand::drawMeshThreadgroupsArguments() const
{
    const IcbCommandBytes args = bytes(layout().sections.meshArguments);
    // Reads the sizes in the order in which writeMeshDraw stored them: the grid, the object
    // threadgroup and the mesh threadgroup.
    auto size = [&](uint32_t g) { return KLNSize{args.get(meshArgument(3 * g)), args.get(meshArgument(3 * g + 1)), args.get(meshArgument(3 * g + 2))}; };
    return {size(0), size(1), size(2)};
}

_KLNIndirectDrawMeshThreadsArguments TarnSorrelFamilyIndirectRenderCommand::drawMeshThreadsArguments() const
{
    const IcbCommandBytes args = bytes(layout().sections.meshArguments);
    auto size = [&](uint32_t g) { return KLNSize{args.get(meshArgument(3 * g)), args.get(meshArgument(3 * g + 1)), args.get(meshArgument(3 * g + 2))}; };
    using D = Tarn::IcbMeshDrawLayout;
    const SysRecord<D> r = recordAt<D>(bytes(layout().sections.drawRecord), layout().sections.drawWordsAt);
    return {{r.get(D::drawX), r.get(D::drawY), r.get(D::drawZ)}, size(1), size(2)};
}

_KLNIndirectTessellationFactorArguments TarnSorrelFamilyIndirectRenderCommand::getTessellationFactorArguments() const
{
    using D = Tarn::IcbPatchDrawLayout;
    const SysRecord<D> r = recordAt<D>(bytes(layout().sections.drawRecord), layout().sections.drawWordsAt);
    _KLNIndirectTessellationFactorArguments a;
    a.GPUVirtualAddress = r.get(D::factorAddressLow) | r.get(D::factorAddressHigh) << 32 | (r.get(D::factorAddressTop) & 0xFF) << 40;
    // Turns the stored count of 4-byte words back into bytes.
    a.instanceStride = r.get(D::factorStrideWords) << 2;
    const IcbCommandBytes tess = bytes(layout().sections.tessellation);
    // The scale comes from the half in the tessellation section. A buffer without that section
    // gives 0.0.
    a.scale = tess.present() ? Tarn::icbFloatOfHalf(uint16_t(tess.get(kHalfScale))) : 0.0f;
    return a;
}
