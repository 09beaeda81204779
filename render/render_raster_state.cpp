/*
 * Keeps two sets of state words current: the context's own face, stencil and control words, and a
 * working copy of the bound pipeline's ISP block. Setters store the API value, and most also patch
 * the affected words and set draw-dirty bits. Binding a pipeline merges its words into the working
 * copy without losing the fields the encoder owns, and the per-draw fit then adapts that copy to
 * the primitive type. The emission helpers at the end act on the dirty bits: they allocate small
 * GPU records and store their addresses. State is shared through the services structure, whose
 * dirty bits, clip state and driver argument tables are written in place.
 */
#include "render/render_raster_state.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "device/tarn_depth_stencil.h"
#include "platform/gantry/resource.h"
#include "programs/state_load/shader_pass_info.h"
#include "programs/tkc_context_state.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

using Common = PPPEncoderGen7::FrgCommonCtlLayout;
using Face = PPPEncoderGen7::FrgFaceCtlLayout;
using Ppp = PPPEncoderGen7::PppCtrlLayout;

// Inlined where called, so that a field of a layout becomes its mask and shift.
[[gnu::always_inline]] inline uint32_t getField(uint32_t word, const SysRecordField& f)
{
    return static_cast<uint32_t>(sysWordGet(word, f));
}
[[gnu::always_inline]] inline void setField(uint32_t& word, const SysRecordField& f, uint64_t value) { sysWordSet(word, f, value); }

// Object types whose faces are triangles (filled, drawn as lines, drawn as points).
bool triangleObject(uint32_t objtype) { return objtype == 0 || objtype == 5 || objtype == 6; }

// These index the two-entry arrays `frgFaceCtl` and `frgFaceStencil`. The pipeline constants below
// index the five-word `pipelineIspBlock`, where the faces are words 2 and 3, so the two sets are
// not interchangeable.
constexpr uint32_t kFaceFront = 0, kFaceBack = 1;
constexpr uint32_t kPipelineControl = RasterState::kFitControlWord, kPipelineFaceFront = RasterState::kFitFaceFrontWord,
                   kPipelineFaceBack = RasterState::kFitFaceBackWord;

}  // namespace

// Keeps a pointer to the services, which must outlive this object. The five pipeline block words
// get starting values because `objectType` and the first fit read them, possibly before a pipeline
// is bound.
RasterState::RasterState(RasterStateServices& services) : _services(&services)
{
    words.pipelineIspBlock[0] = RasterStateWordsLayout::kInitialWords[0];
    words.pipelineIspBlock[1] = RasterStateWordsLayout::kInitialWords[1];
    words.pipelineIspBlock[2] = RasterStateWordsLayout::kInitialWords[2];
    words.pipelineIspBlock[3] = RasterStateWordsLayout::kInitialWords[3];
    words.pipelineIspBlock[4] = RasterStateWordsLayout::kInitialWords[4];
}

// The front face word is enough: the fit writes the same object type to both faces, and the
// pipeline merge preserves it.
uint32_t RasterState::objectType() const { return getField(words.pipelineIspBlock[kPipelineFaceFront], Face::Objtype); }

void RasterState::setTelemetry(uint32_t word, uint64_t bit)
{
    // Without telemetry words the bit is dropped. Bits are only ever added here, never cleared.
    if (_services->telemetryWords) _services->telemetryWords[word] |= bit;
}

// The word belongs to the clip state, not to `words`. Nothing is marked dirty here, so a caller
// that changes a field must mark the ISP state itself.
void RasterState::setCommonField(const SysRecordField& field, uint64_t value)
{
    setField(_services->clipState->frgCommonCtl, field, value);
}

uint32_t RasterState::fragmentValue(const SysRecordField& field) const
{
    const auto& rest = _services->fragmentBindings->driverArguments->rest;
    // `setFragmentValue` views the same bytes with the same size, so this one check covers both
    // functions.
    static_assert(sizeof(rest) >= FragmentRasterValuesLayout::kSize);
    return static_cast<uint32_t>(
        sysRecordGet({reinterpret_cast<const uint8_t*>(rest), FragmentRasterValuesLayout::kSize}, field).value_or(0));
}

// Writes straight into the driver argument table and sets no dirty bit. The blend colour and alpha
// reference setters mark the arguments and the stage flag afterwards.
void RasterState::setFragmentValue(const SysRecordField& field, uint32_t value)
{
    auto& rest = _services->fragmentBindings->driverArguments->rest;
    sysRecordSet({reinterpret_cast<uint8_t*>(rest), FragmentRasterValuesLayout::kSize}, field, value);
}

void RasterState::setVertexValue(const SysRecordField& field, uint32_t value)
{
    auto& rest = _services->vertexBindings->driverArguments->rest;
    static_assert(sizeof(rest) >= VertexRasterValuesLayout::kSize);
    sysRecordSet({reinterpret_cast<uint8_t*>(rest), VertexRasterValuesLayout::kSize}, field, value);
}

// The references share the face control words with the fill mode, depth write and depth compare,
// so they are set as fields and the neighbours survive.
void RasterState::writeStencilReferences()
{
    setField(words.frgFaceCtl[kFaceFront], Face::Sref, stencilFrontReference);
    setField(words.frgFaceCtl[kFaceBack], Face::Sref, stencilBackReference);
}

void RasterState::restoreFaceState()
{
    setFragmentValue(FragmentRasterValuesLayout::frontFacing, 0);
    writeStencilReferences();
    // These are the words of the last depth-stencil state set, or the defaults if none was set.
    words.frgFaceStencil[kFaceFront] = savedStencilWords[0];
    words.frgFaceStencil[kFaceBack] = savedStencilWords[1];
}

// ---- API setters ----

void RasterState::setFrontFacingWinding(uint64_t winding)
{
    frontFacingWinding = winding;
    // For lines and points the winding is only stored. `fitISPPrimitiveType` writes it to the
    // control word when the object type becomes a triangle type again.
    if (!triangleObject(objectType())) return;
    restoreFaceState();
    setField(words.pppCtrl, Ppp::FrontFaceDir, winding & 1);
    setField(words.pppCtrl, Ppp::Cullmode, cullMode & 3);
    markDraw(kDrawDirtyISPState | kDrawDirtyPppCtrl);
}

void RasterState::setCullMode(uint64_t mode)
{
    cullMode = mode;
    setField(words.pppCtrl, Ppp::Cullmode, mode & 3);
    setField(words.pppCtrl, Ppp::FrontFaceDir, frontFacingWinding & 1);
    markDraw(kDrawDirtyPppCtrl);
}

void RasterState::setDepthClipMode(uint64_t mode)
{
    // Must be compared before the new mode is stored, or the change would go unseen.
    const bool modeChanged = mode != depthClipMode;
    depthClipMode = mode;
    // Clip mode code: mode 0 -> 1, mode 1 -> 2, mode 2 -> 0.
    const uint64_t clip = mode < 2 ? mode + 1 : 0;
    setField(words.pppCtrl, Ppp::ClipMode, clip);
    const bool clamp = mode == 1;
    ClipRectContextGen3& clipRects = *_services->clipRects;
    // The clip rectangles hold their own clamp flag, so the clip state is marked only when
    // clamping turns on or off. Going from mode 0 to mode 2 leaves it off and skips this block.
    if (clipRects.depthClampEnabled() != clamp) {
        clipRects.setDepthClampEnabled(clamp);
        markDraw(kDrawDirtyClipState | kDrawDirtyClipReevaluate | kDrawDirtyDepthRanges);
    }
    // The depth-range buffer differs between modes 0 and 2 (no ranges against the default pairs) even
    // though the clamp stays off: every mode change rebuilds it.
    if (modeChanged) markDraw(kDrawDirtyDepthRanges);
    markDraw(kDrawDirtyPppCtrl);
    if (clamp) setTelemetry(1, kTelemetry1DepthClamp);
    else setTelemetry(0, kTelemetry0DefaultRasterMode);
}

// Patches only the context's own face words. The pipeline block gets the mode at the next draw,
// because the stored mode is part of the key that decides whether to fit again.
void RasterState::setTriangleFillMode(uint64_t mode)
{
    if (mode != triangleFillMode) markDraw(kDrawDirtyISPState);
    triangleFillMode = mode;
    setField(words.frgFaceCtl[kFaceFront], Face::FillModeOverride, mode & 3);
    setField(words.frgFaceCtl[kFaceBack], Face::FillModeOverride, mode & 3);
    if (mode == 1) setTelemetry(1, kTelemetry1LineFill);
    else setTelemetry(0, kTelemetry0DefaultRasterMode);
}

void RasterState::setLineWidth(float width)
{
    if (width == lineWidth) return;  // a NaN never compares equal
    lineWidth = width;
    markDraw(kDrawDirtyISPState);
}

void RasterState::setPointSize(float size)
{
    if (size == pointSize) return;
    pointSize = size;
    markDraw(kDrawDirtyISPState);
}

void RasterState::setDepthBias_slopeScale_clamp(float bias, float slope, float clamp)
{
    // Setting the same three values again leaves the dirty bits and telemetry alone. A NaN in any
    // of them never compares equal and so passes through.
    if (bias == depthBias && slope == depthBiasSlopeScale && clamp == depthBiasClamp) return;
    depthBias = bias;
    depthBiasSlopeScale = slope;
    depthBiasClamp = clamp;
    // The clamp alone does not make a bias: (0, 0, 0.5) counts as off. The pending bit is
    // withdrawn so no record is placed, and the next fit clears the enable field, since it reads
    // the same two values.
    if (bias == 0.0f && slope == 0.0f) {
        _services->dirtyBits->drawDirtyBits &= ~kDrawDirtyDepthBias;
    } else {
        markDraw(kDrawDirtyDepthBias);
        setTelemetry(1, kTelemetry1DepthBias);
    }
}

void RasterState::setDepthTestMinBound_maxBound(float minBound, float maxBound)
{
    if (minBound < 0.0f) minBound = 0.0f;
    if (maxBound > 1.0f) maxBound = 1.0f;
    // A minimum above the maximum is pulled down to it, so (0.8, 0.3) is kept as (0.3, 0.3).
    const float lo = maxBound < minBound ? maxBound : minBound;
    const float hi = maxBound;
    if (lo == depthBoundsMin && hi == depthBoundsMax) return;
    depthBoundsMin = lo;
    depthBoundsMax = hi;
    // The full range 0 to 1 is the off state, as no separate switch is passed in.
    const bool enabled = lo != 0.0f || hi != 1.0f;
    // The enable field lives in the common control word, so it is rewritten only when the test
    // turns on or off. Moving from (0.1, 0.5) to (0.2, 0.5) re-sends just the bounds.
    if (enabled != (depthBoundsEnabled != 0)) {
        setCommonField(Common::Dboenable, enabled);
        markDraw(kDrawDirtyISPState);
        depthBoundsEnabled = enabled;
    }
    if (enabled) {
        markDraw(kDrawDirtyDepthBounds);
        setTelemetry(1, kTelemetry1DepthBounds);
        attachmentAccessFlags |= 1;
    } else {
        // Cancels a pair that was set but not yet emitted, so `handleDepthBoundsUpdates` does not
        // allocate for a disabled test.
        _services->dirtyBits->drawDirtyBits &= ~kDrawDirtyDepthBounds;
    }
}

void RasterState::setStencilReferenceValue(uint32_t value)
{
    setStencilFrontReferenceValue_backReferenceValue(value, value);
}

void RasterState::setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back)
{
    // References saturate instead of wrapping: 300 becomes 255, where keeping its low eight bits
    // would give 44.
    stencilFrontReference = front < 255 ? front : 255;
    stencilBackReference = back < 255 ? back : 255;
    writeStencilReferences();
    markDraw(kDrawDirtyISPState);
}

void RasterState::updateDepthDirQualifier(const FragmentProgramVariant* variant)
{
    // With no fragment program, pass code 3 stands in for the variant's own code.
    const uint32_t code = variant ? variant->pass_code : 3u;
    const uint32_t q = fragmentDepthDirQualifier(code, _services->restrictRasterCode, objectType() != 0);
    // The pipeline merge overwrites this field with the pipeline's value, so this has to run after
    // a merge. `updateFragmentShaderISPState` keeps that order.
    setField(words.pipelineIspBlock[kPipelineFaceFront], Face::FsDepthDirQual, q);
    setField(words.pipelineIspBlock[kPipelineFaceBack], Face::FsDepthDirQual, q);
}

void RasterState::setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state)
{
    using A = DepthStencilWordALayout;
    // The nil state: no stencil, depth compare always, depth writes off, no access.
    uint64_t wordA = A::kDefault;
    uint64_t wordB = DepthStencilWordBLayout::kDefault;
    uint16_t access = 0;
    if (state) {
        wordA = state->impl().wordA;
        wordB = state->impl().wordB;
        access = state->impl().usage;
    }
    uint8_t a[A::kSize];
    std::memcpy(a, &wordA, sizeof a);
    // The stencil words, kept for the primitive-type changes that restore them.
    savedStencilWords[0] = static_cast<uint32_t>(wordB);
    // The low half of word B is the front face's stencil word and the high half is the back
    // face's.
    savedStencilWords[1] = static_cast<uint32_t>(wordB >> 32);
    words.frgFaceStencil[kFaceFront] = savedStencilWords[0];
    words.frgFaceStencil[kFaceBack] = savedStencilWords[1];
    // Two-sided and face-stencil-present from the state's stencil enables.
    const uint64_t stencil = sysRecordGet(a, A::stencilEnabled).value_or(0);
    // The enable value carries two flags: 1 means stencil present, and 3 means present and
    // two-sided.
    setCommonField(Common::FaceStencilPres, stencil & 1);
    setCommonField(Common::TwoSided, (stencil >> 1) & 1);
    // Depth write and compare of both faces.
    for (uint32_t& face : words.frgFaceCtl) {
        // Set field by field, so the stencil references and fill mode held in the same words stay
        // as they are.
        setField(face, Face::Dwritedisable, sysRecordGet(a, A::depthWriteDisabled).value_or(0));
        setField(face, Face::Dcmpmode, sysRecordGet(a, A::depthCompare).value_or(0));
    }
    // The depth-output qualifier of the bound fragment program.
    const RenderPipeline* pipeline = _services->pipeline;
    updateDepthDirQualifier(pipeline ? pipeline->fragment_variant : nullptr);
    markDraw(kDrawDirtyISPState);
    // The first mask gathers the access of every state set so far, while the second holds only the
    // current state's, so a nil state resets the second but not the first.
    attachmentAccessFlags |= access;
    depthStencilAccessFlags = access;
}

void RasterState::setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha)
{
    using V = FragmentRasterValuesLayout;
    // The colour is stored as raw float bits, without clamping or conversion.
    setFragmentValue(V::blendRed, std::bit_cast<uint32_t>(red));
    setFragmentValue(V::blendGreen, std::bit_cast<uint32_t>(green));
    setFragmentValue(V::blendBlue, std::bit_cast<uint32_t>(blue));
    setFragmentValue(V::blendAlpha, std::bit_cast<uint32_t>(alpha));
    markDraw(kDrawDirtyFragmentArguments);
    _services->dirtyBits->mark(RenderDirtyBits::kFragment).flags |= kFragmentFlagBlendColor;
}

void RasterState::setAlphaTestReferenceValue(float value)
{
    setFragmentValue(FragmentRasterValuesLayout::alphaReference, std::bit_cast<uint32_t>(value));
    markDraw(kDrawDirtyFragmentArguments);
    _services->dirtyBits->mark(RenderDirtyBits::kFragment).flags |= kFragmentFlagAlphaReference;
}

void RasterState::setViewportTransformEnabled(bool enabled)
{
    // The field has the opposite sense to the argument: 1 means the viewport transform is off.
    setField(words.pppCtrl, Ppp::Pretransform, enabled ? 0 : 1);
    markDraw(kDrawDirtyPppCtrl);
}

void RasterState::setProvokingVertexMode(uint64_t mode)
{
    // Mode 0 stores 0 and sends 1, mode 1 stores 2 and sends 3, and mode 2 stores 1 and sends 2.
    // Any higher mode is coded like mode 2, but only mode 2 itself sets the fragment value below.
    provokingVertexCode = mode == 0 ? 0 : mode == 1 ? 2 : 1;
    setField(words.pppCtrl, Ppp::FlatshadeVtx, provokingVertexCode + 1);
    setFragmentValue(FragmentRasterValuesLayout::provokingVertexMode2, mode == 2 ? 1 : 0);
    markDraw(kDrawDirtyProvokingVertex | kDrawDirtyPppCtrl);
    const RenderPipeline* pipeline = _services->pipeline;
    // The fragment value has been stored either way; its arguments are marked only when a fragment
    // program is bound.
    if (pipeline && pipeline->fragment_variant) {
        markDraw(kDrawDirtyProvokingVertexFragment | kDrawDirtyFragmentArguments);
        _services->dirtyBits->mark(RenderDirtyBits::kFragment).flags |= kFragmentFlagProvokingVertex;
    }
}

void RasterState::setPrimitiveRestartEnabled(bool enabled) { setPrimitiveRestartEnabled_index(enabled, 0xFFFFFFFFu); }

void RasterState::setPrimitiveRestartEnabled_index(bool enabled, uint32_t index)
{
    // Restart is only stored: no state word is patched and no dirty bit is set here.
    primitiveRestartEnabled = enabled;
    primitiveRestartIndex = index;
}

void RasterState::refreshVertexOutputBlock()
{
    using O = VertexOutputBlockLayout;
    const RenderPipeline* pipeline = _services->pipeline;
    const VertexProgramVariant* vertex = pipeline ? pipeline->vertex_variant : nullptr;
    if (!vertex) return;
    uint32_t* w = words.vertexOutputBlock;
    // The two masks are exact complements, so each bit of word 1 has one source: the context or
    // the program's low half.
    w[1] = (w[1] & O::kKeptWord1Bits) | (static_cast<uint32_t>(vertex->vs_state_word) & O::kProgramWord1Bits);
    w[2] = 0;
    SysRecord<O> block;
    std::memcpy(block.bytes, w, O::kSize);
    // Three bits hold the count less one: a count of 1 is sent as 0, and 8 as 7. Going through the
    // record changes only word 3 and copies the other words back unchanged.
    block.set(O::amplificationCountMinus1, (amplificationCount - 1) & 7);
    std::memcpy(w, block.bytes, O::kSize);
    w[4] = static_cast<uint32_t>(vertex->vs_state_word >> 32);
    markDraw(kDrawDirtyVertexOutputBlock | kDrawDirtyVertexArguments);
}

uint32_t RasterState::setVertexAmplificationMode_value(uint64_t mode, uint32_t value)
{
    uint32_t mask;
    if (mode == 1) {
        // In mode 1 the value is itself a view mask, cut to 16 bits: 0x5 gives two views, 0 and 2.
        // In any other mode it is a count, so 3 gives the mask 0x7.
        mask = value & 0xFFFF;
        amplificationCount = static_cast<uint32_t>(std::popcount(mask));
    } else {
        amplificationCount = value;
        // A count of 32 or more names every view (the shift would pass the word).
        mask = value >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << value) - 1;
    }
    setVertexValue(VertexRasterValuesLayout::amplificationCount, amplificationCount);
    setVertexValue(VertexRasterValuesLayout::viewMask, mask);
    markDraw(kDrawDirtyVertexArguments);
    _services->dirtyBits->mark(RenderDirtyBits::kVertex).flags |= kVertexFlagAmplification;
    // Has to follow the count's update, because the output block encodes the stored count. With no
    // vertex program bound the block stays as it was.
    refreshVertexOutputBlock();
    return amplificationCount;
}

// ---- per draw ----

void RasterState::fitAndKeepISPPrimitiveType(uint32_t type)
{
    // The key is taken after the fit because the fit changes some of its own inputs: the control
    // and face words and the bias enable. A key taken before would not match at the next draw and
    // would force another fit. It uses the caller's primitive type, not the one the fit may
    // substitute.
    fitISPPrimitiveType(type);
    _lastPrimitiveFit = primitiveFitInputs(type);
}

void RasterState::fitISPPrimitiveType(uint32_t type)
{
    enum : uint32_t { kPoint = 0, kLine = 2 };
    setField(words.pipelineIspBlock[kPipelineControl], Common::MidRenderCompute, 0);
    // Points whose size the program does not write are drawn as lines without rasterization.
    bool pointRule = false;
    if (type == kPoint) {
        if (_services->shaderWritesPointSize || pipelineRasterizationEnabled) pointRule = true;
        else type = kLine;
    }
    uint32_t objtype;
    bool lines;
    uint32_t& front = words.pipelineIspBlock[kPipelineFaceFront];
    uint32_t& back = words.pipelineIspBlock[kPipelineFaceBack];
    // Read before the face words are rewritten, since the comparison below needs the old type.
    const uint32_t previous = objectType();
    if (!pointRule && (type == 3 || type == 4 || type == 6 || type == 7 || type == 8)) {
        // Triangles: filled, as lines (5) or as points (6).
        const uint64_t f = triangleFillMode;
        objtype = f == 1 ? 5 : f == 2 ? 6 : 0;
        setField(front, Face::FillModeOverride, f & 3);
        setField(back, Face::FillModeOverride, f & 3);
        lines = f == 1;
    } else if (!pointRule && (type == 1 || type == 2 || type == 5)) {
        objtype = 1;  // 3. lines
        lines = true;
    } else {
        // Gives 4 when the low point-mode bit is clear and 2 when it is set.
        objtype = 4u >> (_services->pointMode & 1);  // 4. points (and types beyond the triangles)
        lines = true;
    }
    setField(front, Face::Objtype, objtype);
    setField(back, Face::Objtype, objtype);
    // A new object type re-sends the face state and the culling.
    if (objtype != previous) {
        restoreFaceState();
        if (triangleObject(objtype)) {
            setField(words.pppCtrl, Ppp::Cullmode, cullMode & 3);
            setField(words.pppCtrl, Ppp::FrontFaceDir, frontFacingWinding & 1);
        } else {
            // Lines and points get direction 0. The cull field is left alone and is rewritten from
            // the stored mode when triangles return.
            setField(words.pppCtrl, Ppp::FrontFaceDir, 0);
        }
        markDraw(kDrawDirtyISPState | kDrawDirtyPppCtrl);
        pointsOrLines = lines;
    }
    // Depth bias applies to triangle faces only.
    const bool bias = (depthBias != 0.0f || depthBiasSlopeScale != 0.0f) && triangleObject(objtype);
    // The bias can switch without any API call: drawing lines after biased triangles turns the
    // enable off, and the next triangles turn it on again.
    if (bias != (depthBiasEnabled != 0)) {
        setCommonField(Common::Dbenable, bias);
        markDraw(kDrawDirtyISPState);
        depthBiasEnabled = bias;
    }
}

void RasterState::mergePipelineFaces(const RenderPipeline& pipeline)
{
    // The pipeline's face words, except the depth write, depth compare and object type the encoder keeps.
    for (uint32_t i : {kPipelineFaceFront, kPipelineFaceBack}) {
        uint32_t w = pipeline.rasterStateWords[i];
        const uint32_t current = words.pipelineIspBlock[i];
        // Losing the object type here would make the next fit compare against the pipeline's type
        // and miss or invent a change. The remaining face fields, such as the fill mode, come from
        // the pipeline.
        for (const SysRecordField& kept : {Face::Dwritedisable, Face::Dcmpmode, Face::Objtype})
            setField(w, kept, getField(current, kept));
        words.pipelineIspBlock[i] = w;
    }
}

void RasterState::rebuildStatelessIspBlock(const RenderPipeline& pipeline, const FragmentProgramVariant& variant)
{
    using I = FragmentIspWordLayout;
    // The pass information of the framebuffer's draw buffers, once all their formats are known.
    const FragmentProgramVariant::IspInputs in = FragmentProgramVariant::statelessIspInputs(
        variant, _services->drawBuffers, _services->remappedAttachmentWords[0], _services->remappedAttachmentWords[1]);
    // The variant's pass type and flags as its own ISP word has them, for this framebuffer.
    const uint64_t ispWord = FragmentProgramVariant::ispWord(in);
    uint8_t isp[8];
    std::memcpy(isp, &ispWord, sizeof isp);
    const auto ispField = [&](const SysRecordField& f) { return sysRecordGet(isp, f).value_or(0); };

    words.pipelineIspBlock[0] = pipeline.rasterStateWords[0];
    uint32_t control = pipeline.rasterStateWords[1];
    const std::pair<SysRecordField, SysRecordField> kFromVariant[] = {
        {I::Tagwritedisable, Common::Tagwritedisable}, {I::TwoPassFbOpa, Common::TwoPassFbOpa},
        {I::SampleMaskSelect, Common::SampleMaskSelect}, {I::TriMergeDisable, Common::TriMergeDisable},
        {I::Passtype, Common::Passtype}};
    // The variant's ISP word and the control word have separate layouts, so the five values move
    // by field and not by a common mask.
    for (const auto& [from, to] : kFromVariant) setField(control, to, ispField(from));
    words.pipelineIspBlock[kPipelineControl] = control;
    mergePipelineFaces(pipeline);
    uint32_t fifth = pipeline.rasterStateWords[4];
    // Comes from the same inputs as the ISP word above, so the pass type and the pass information
    // describe the same framebuffer.
    setField(fifth, PPPEncoderGen7::FrgVisQueryTagFlushLayout::TagsortFlushData, in.passInformation);
    words.pipelineIspBlock[4] = fifth;
}

void RasterState::updateFragmentShaderISPState(const FragmentProgramVariant* variant)
{
    const RenderPipeline* pipeline = _services->pipeline;
    // A null variant counts as not stateless, so a pipeline without a fragment program takes the
    // plain copy below.
    const bool stateless = variant && (usesStatelessFunctions(*variant) || usesStatelessMetadata(*variant));
    if (pipeline && !stateless) {
        words.pipelineIspBlock[0] = pipeline->rasterStateWords[0];
        words.pipelineIspBlock[1] = pipeline->rasterStateWords[1];
        mergePipelineFaces(*pipeline);
        words.pipelineIspBlock[4] = pipeline->rasterStateWords[4];
    } else if (pipeline && stateless && (_services->statelessIspUpdate || _services->statelessIspForced)) {
        rebuildStatelessIspBlock(*pipeline, *variant);
    }
    // The request is used up even when no rebuild took place. The forced flag is not touched, so
    // it keeps causing rebuilds.
    _services->statelessIspUpdate = false;
    updateDepthDirQualifier(variant);
    markDraw(kDrawDirtyISPState);
}

bool RasterState::emitDepthRanges(uint64_t dirtyBits)
{
    StageBindInfo<false>& fragment = *_services->fragmentBindings;
    // The address arrays are indexed from the table's first slot, while `boundBufferResources`
    // takes the slot number itself.
    constexpr uint32_t kSlot = kFragmentSlotDepthRanges - FragmentDriverArgumentTable::kFirstSlot;
    if (!(dirtyBits & kDrawDirtyDepthRanges) && fragment.driverArguments->bufferGPUAddress[kSlot] != 0) return true;
    HAL300::DataBufferAllocator& pool = *_services->dataBuffers;
    uint64_t gpu = 0;
    uint8_t* out = pool.allocate(kDataBufferPoolFragmentInline, kDepthRangeBufferBytes, 16, &gpu);
    const GantryDataBufferPoolBuffer& current = pool.storage()->poolBuffers[pool.remapDBClass(kDataBufferPoolFragmentInline)];
    // Nothing has been bound yet at this point, so a failure leaves the slot's previous addresses
    // and resource in place.
    if (!out || !current.resource) return false;
    const ClipRectContextGen3& clip = *_services->clipRects;
    const uint32_t count = clip.viewportCount();
    // The layout is a 4-byte viewport count followed by 8-byte pairs. The 132 bytes hold 16 pairs
    // (4 + 16 * 8), so `kMaxRects` must not exceed 16 without enlarging the buffer.
    std::memcpy(out, &count, 4);
    if (depthClipMode == 0) {
        // Mode 0 fills the pairs with one bits, which read as NaN floats and not as a usable
        // range.
        std::memset(out + 4, 0xFF, kDepthRangeBufferBytes - 4);
    } else {
        for (uint32_t i = 0; i < ClipRectContextGen3::kMaxRects; ++i) {
            const ClipDepthRange r = clip.depthClampEnabled() ? clip.depthRange(i) : clip.defaultDepthRange();
            // A reversed range is put in ascending order, so (1, 0) is written as (0, 1).
            const float pair[2] = {r.min < r.max ? r.min : r.max, r.min < r.max ? r.max : r.min};
            std::memcpy(out + 4 + 8 * i, pair, 8);
        }
    }
    fragment.driverArguments->bufferGPUAddress[kSlot] = gpu;
    fragment.driverArguments->bufferCPUAddress[kSlot] = 0;
    fragment.boundBufferResources[kFragmentSlotDepthRanges] = &current.resource->_res;
    return true;
}

float RasterState::scaledDepthBias(float bias, uint32_t depthAttachmentPixelFormat)
{
    if (depthAttachmentPixelFormat != kPixelFormatDepth16Unorm) return bias;
    // k is very close to 1/65535, one step of a 16-bit depth value. A bias of 1 becomes 2k, about
    // 0.0000305, and -1 becomes -2k. A zero bias used with a nonzero slope still becomes k, or -k
    // for negative zero.
    const float k = std::bit_cast<float>(uint32_t{0x37800080});  // 65537 / 2^32
    return bias * k + (std::signbit(bias) ? -k : k);
}

bool RasterState::handleDepthBiasUpdates(uint64_t& dirtyBits, uint32_t depthBiasIndex, uint64_t depthBiasAddress, bool)
{
    if (!(dirtyBits & kDrawDirtyDepthBias)) return true;
    // The scaled bias is what gets stored or looked up, so the same API bias gives different
    // records for 16-bit and other depth formats.
    const DepthBiasBits triple{scaledDepthBias(depthBias, _services->depthAttachmentPixelFormat), depthBiasSlopeScale,
                               depthBiasClamp};
    uint64_t address = depthBiasAddress;
    if (!_services->deviceDepthBiasTable) {
        using R = DepthBiasRecordLayout;
        SysRecord<R> record;
        record.set(R::depthBias, std::bit_cast<uint32_t>(triple.depthBias));
        record.set(R::slopeScale, std::bit_cast<uint32_t>(triple.slopeScale));
        record.set(R::clamp, std::bit_cast<uint32_t>(triple.clamp));
        uint8_t* out = _services->dataBuffers->allocate(kDataBufferPoolDepthBiasRecords, R::kSize, 4, &address);
        if (!out) return false;
        std::memcpy(out, record.bytes, R::kSize);
        // Counted only once the record is written, so a failed allocation does not use up the
        // pass's allowance.
        ++_services->passDepthBiasRecords;
    } else if (depthBiasIndex == kNoDepthBiasIndex) {
        // Reached when the emission had no index for this triple. With a valid index the address
        // passed in is used as it is.
        const DeviceTableLookup l =
            _services->deviceDepthBiasTable->findOrCreateDepthBiasIndex(triple, _services->passDepthBiasTable);
        if (!l.found) return false;
        address = l.gpuAddress;
    }
    PPPEncoderGen7::addressPairWords(address, words.depthBiasAddress);
    // Asks the caller's emission to send the address words. This changes the caller's bit set,
    // which need not be the shared dirty bits.
    dirtyBits |= kDrawDirtyAddressWords;
    return true;
}

bool RasterState::handleDepthBoundsUpdates(uint64_t& dirtyBits)
{
    if (!(dirtyBits & kDrawDirtyDepthBounds)) return true;
    HAL300::DataBufferAllocator& pool = *_services->dataBuffers;
    // With no protection options the pair has its own pool; otherwise it shares the pool that also
    // holds the depth ranges.
    const uint32_t p = pool.protectionOptions() == 0 ? kDataBufferPoolDepthBoundsClass0 : kDataBufferPoolFragmentInline;
    (void)pool.getBasePointer<uint8_t>(p);  // gives an on-demand pool its first buffer
    uint64_t gpu = 0;
    uint8_t* out = pool.allocate(p, 8, 8, &gpu);
    if (!out) return false;
    const float pair[2] = {depthBoundsMin, depthBoundsMax};
    std::memcpy(out, pair, 8);
    PPPEncoderGen7::addressPairWords(gpu, words.depthBoundsAddress);
    dirtyBits |= kDrawDirtyDepthBoundsAddress;
    return true;
}

}  // namespace Tarn
