// The render encoder's fixed-function raster and depth state: winding, culling, depth clipping, fill
// mode, line width, point size, depth bias and bounds, stencil references, the depth-stencil state,
// blend colour, alpha reference, provoking vertex, viewport transform, primitive restart and vertex
// amplification. The setters store the values, write the context's copies of the primitive-processing
// (PPP) state words and mark the word groups the per-draw state emission re-sends; the per-draw helpers
// fit the words to the draw's primitive type, merge the bound pipeline's ISP words, build the fragment
// stage's depth-range buffer and place the depth-bias and depth-bounds records.
//
// Ownership: the object is embedded in its render context and driven by the thread encoding it (no
// lock). What it needs of the render context is gathered in `RasterStateServices`, which the render
// context owns and fills. The device depth-bias table is shared and locks itself.
#pragma once

#include <cstdint>
#include <cstring>

#include "device/tarn_device_tables.h"
#include "isa/ppp_encoder.h"
#include "render/clip_rect_context.h"
#include "render/render_stage_bindings.h"

class TarnSorrelFamilyDepthStencilState;
struct _TKCDrawBufferState;

namespace Tarn {

class FragmentProgramVariant;
class RenderPipeline;


// Stage flag bits of the fragment and vertex driver values.
inline constexpr uint64_t kFragmentFlagBlendColor = uint64_t{1} << 0;
inline constexpr uint64_t kFragmentFlagAlphaReference = uint64_t{1} << 3;
inline constexpr uint64_t kFragmentFlagProvokingVertex = uint64_t{1} << 10;
inline constexpr uint64_t kVertexFlagAmplification = uint64_t{1} << 7;

// Telemetry bits (words 0 and 1 of the context's API-usage telemetry).
inline constexpr uint64_t kTelemetry0DefaultRasterMode = uint64_t{1} << 0;
inline constexpr uint64_t kTelemetry1DepthClamp = uint64_t{1} << 1;
inline constexpr uint64_t kTelemetry1DepthBias = uint64_t{1} << 2;
inline constexpr uint64_t kTelemetry1DepthBounds = uint64_t{1} << 3;
inline constexpr uint64_t kTelemetry1LineFill = uint64_t{1} << 19;

inline constexpr uint32_t kDataBufferPoolDepthBiasRecords = 7;
inline constexpr uint32_t kDataBufferPoolFragmentInline = 4;
inline constexpr uint32_t kDataBufferPoolDepthBoundsClass0 = 11;
inline constexpr uint32_t kFragmentSlotDepthRanges = 35;
inline constexpr uint32_t kDepthRangeBufferBytes = 132;
// The API pixel format of a 16-bit normalised depth attachment.
inline constexpr uint32_t kPixelFormatDepth16Unorm = 250;

// The fragment values this state keeps in the fragment driver argument table, from the first byte after
// its slot address arrays (the project's placement; the fragment programs read them there).
struct FragmentRasterValuesLayout {
    static constexpr size_t kSize = 28;
#define TARN_FRAGMENT_RASTER_VALUES_FIELDS(F) \
    F(blendRed, 0, 0, 32)                     \
    F(blendGreen, 4, 0, 32)                   \
    F(blendBlue, 8, 0, 32)                    \
    F(blendAlpha, 12, 0, 32)                  \
    F(alphaReference, 16, 0, 32)              \
    F(frontFacing, 20, 0, 32)                 \
    F(provokingVertexMode2, 24, 0, 32)
    SYS_RECORD_FIELDS(TARN_FRAGMENT_RASTER_VALUES_FIELDS)
#undef TARN_FRAGMENT_RASTER_VALUES_FIELDS
};
// The vertex values in the vertex driver argument table, likewise after its slot arrays: the
// amplification (view) count, then the view mask.
struct VertexRasterValuesLayout {
    static constexpr size_t kSize = 8;
#define TARN_VERTEX_RASTER_VALUES_FIELDS(F) F(amplificationCount, 0, 0, 32) F(viewMask, 4, 0, 32)
    SYS_RECORD_FIELDS(TARN_VERTEX_RASTER_VALUES_FIELDS)
#undef TARN_VERTEX_RASTER_VALUES_FIELDS
};

// The vertex output block's amplification field: word 3 bits 0-2 hold the count - 1. Words 1 and 4
// come from the bound vertex program (its vs-state word's low and high halves).
struct VertexOutputBlockLayout {
    static constexpr size_t kSize = 20;
    static constexpr uint32_t kKeptWord1Bits = 0xF0E3FF00;     // word 1 bits the context keeps
    static constexpr uint32_t kProgramWord1Bits = 0x0F1C00FF;  // word 1 bits the program gives
#define TARN_VERTEX_OUTPUT_BLOCK_FIELDS(F) F(amplificationCountMinus1, 12, 0, 3)
    SYS_RECORD_FIELDS(TARN_VERTEX_OUTPUT_BLOCK_FIELDS)
#undef TARN_VERTEX_OUTPUT_BLOCK_FIELDS
};

// What the raster state reads and writes of its render context. The render context owns it, sets the
// pointers at its creation and the pass values at the start of each pass.
struct RasterStateServices {
    RenderDirtyBits* dirtyBits = nullptr;                // drawDirtyBits and the stage flag words
    ClipRectContextGen3* clipRects = nullptr;            // depth clamp, viewport count, depth ranges
    ClipRectRenderState* clipState = nullptr;            // holds the context's `frgCommonCtl` word
    HAL300::DataBufferAllocator* dataBuffers = nullptr;  // pools 4, 7, 11 (and its protection class)
    StageBindInfo<true>* vertexBindings = nullptr;       // the vertex driver values
    StageBindInfo<false>* fragmentBindings = nullptr;    // the fragment driver values, slot 35
    DepthBiasTable* deviceDepthBiasTable = nullptr;      // null: the device keeps no shared table
    DeviceTableRef passDepthBiasTable;                   // the table the pass's render command holds
    uint64_t* telemetryWords = nullptr;                  // two words
    // Depth-bias records the pass placed in pool 7 (without the device table); the context zeroes it at
    // the start of each pass and splits the pass when it reaches 65,535.
    uint32_t passDepthBiasRecords = 0;
    const RenderPipeline* pipeline = nullptr;            // the bound pipeline, or null
    // Set by the context when a pipeline is bound: its vertex (or, with a geometry stage, mesh) program
    // writes the point size.
    bool shaderWritesPointSize = false;
    // The device restricts depth-output qualifiers 1 and 2 (bit 15 of its feature word).
    bool restrictRasterCode = false;
    // Stateless pipelines: the context asks for the pipeline block to be rebuilt (its ISP-update flag,
    // which the rebuild clears, or its forced flag), with the framebuffer's draw-buffer state and the
    // context's two remapped per-attachment channel words.
    bool statelessIspUpdate = false;
    bool statelessIspForced = false;
    const _TKCDrawBufferState* drawBuffers = nullptr;
    uint64_t remappedAttachmentWords[2] = {};
    // The pass: API pixel format of the depth attachment (0: none) and its point-mode byte.
    uint32_t depthAttachmentPixelFormat = 0;
    uint8_t pointMode = 0;
};

// The PPP state words the context keeps and the state emission sends in groups. The common fragment
// control word is the clip state's (`ClipRectRenderState::frgCommonCtl`), as is the scissor address pair.
struct RasterPppWords {
    using FaceCtl = PPPEncoderGen7::FrgFaceCtlLayout;
    uint32_t pppCtrl = 0x00000480;                       // group of bit 49 (first vertex, clip mode 1)
    // The first ISP block (bit 44) besides the common control word.
    uint32_t ispHeader = 0;
    uint32_t frgFaceCtl[2] = {kDockyardPPPDefaultFaceCtl, kDockyardPPPDefaultFaceCtl};  // front, back
    uint32_t frgFaceStencil[2] = {kDockyardPPPDefaultFaceStencil, kDockyardPPPDefaultFaceStencil};
    uint32_t visQueryTagFlush = 0;
    // The pipeline's ISP block (bit 44): header, control, faces F and B, fifth word.
    uint32_t pipelineIspBlock[5] = {};
    // The vertex output block (bit 2), its header first.
    uint32_t vertexOutputBlock[5] = {kDockyardPPPPrimitiveStateHeader, 0, 0, 0, 0};
    uint32_t depthBiasAddress[2] = {};                   // with the scissor pair, the group of bit 50
    uint32_t depthBoundsAddress[2] = {};                 // bit 51
};

class RasterState {
public:
    static constexpr uint32_t kNoDepthBiasIndex = kTableIndexNone;

    explicit RasterState(RasterStateServices& services);
    RasterState(const RasterState&) = delete;
    RasterState& operator=(const RasterState&) = delete;

    // ---- API setters (the encoder forwards to these) ----
    void setFrontFacingWinding(uint64_t winding);
    void setCullMode(uint64_t mode);
    void setDepthClipMode(uint64_t mode);
    void setTriangleFillMode(uint64_t mode);
    void setLineWidth(float width);
    void setPointSize(float size);
    void setDepthBias_slopeScale_clamp(float bias, float slope, float clamp);
    void setDepthTestMinBound_maxBound(float minBound, float maxBound);
    void setStencilReferenceValue(uint32_t value);
    void setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back);
    void setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state);
    // The context then rebinds the stateless pipeline metadata (its colour formats and blend needs).
    void setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha);
    void setAlphaTestReferenceValue(float value);
    void setViewportTransformEnabled(bool enabled);
    void setProvokingVertexMode(uint64_t mode);
    void setPrimitiveRestartEnabled(bool enabled);
    void setPrimitiveRestartEnabled_index(bool enabled, uint32_t index);
    // Returns the amplification count, which the context forwards to its geometry stage when it has one.
    uint32_t setVertexAmplificationMode_value(uint64_t mode, uint32_t value);
    // Refreshes the vertex output block from the bound vertex program and the amplification count (no
    // bound vertex program: nothing).
    void refreshVertexOutputBlock();

    // ---- per draw ----
    // Fits the pipeline ISP block's object type (and for triangles the fill mode) to the draw's
    // primitive type and keeps the dependent words consistent.
    // The pipeline ISP block's control word and face words.
    static constexpr uint32_t kFitControlWord = 1, kFitFaceFrontWord = 2, kFitFaceBackWord = 3;
    void encodeISPPrimitiveType(uint32_t primitiveType)
    {
        // The words already fit this type when nothing the fit reads changed since they were fitted.
        if (!(primitiveFitInputs(primitiveType) == _lastPrimitiveFit)) fitAndKeepISPPrimitiveType(primitiveType);
    }
    // Merges the bound pipeline's ISP words when a pipeline is bound and at the start of a pass.
    void updateFragmentShaderISPState(const FragmentProgramVariant* variant);
    // Builds the depth-range buffer in pool 4 and binds it at fragment slot 35 when the depth-range bit
    // is set or the slot is empty. False (nothing bound) when the pool has no room.
    bool emitDepthRanges(uint64_t dirtyBits);
    // Places the depth-bias record and points the address words at it (bit 46). `depthBiasIndex` and
    // `depthBiasAddress` come from the emission's look-up in the device table (index none: look up
    // again). False (words unchanged) when the record cannot be placed or the table refuses it.
    bool handleDepthBiasUpdates(uint64_t& dirtyBits, uint32_t depthBiasIndex, uint64_t depthBiasAddress, bool);
    // Copies the depth-bounds pair into its pool and points the address words at it (bit 47 sets bit
    // 51). False (words unchanged) when the pool has no room.
    bool handleDepthBoundsUpdates(uint64_t& dirtyBits);
    // The bias as the depth attachment takes it: a 16-bit normalised one gets b k + sign(b) k, with
    // k = 65537 / 2^32.
    static float scaledDepthBias(float bias, uint32_t depthAttachmentPixelFormat);

    // ---- the stored state ----
    RasterPppWords words;
    uint8_t pipelineRasterizationEnabled = 1;  // the context copies the bound pipeline's flag
    uint64_t cullMode = 0;
    uint64_t frontFacingWinding = 0;
    uint64_t depthClipMode = 0;
    uint64_t triangleFillMode = 0;
    float lineWidth = 1.0f;
    float pointSize = 1.0f;
    float depthBias = 0.0f, depthBiasSlopeScale = 0.0f, depthBiasClamp = 0.0f;
    float depthBoundsMin = 0.0f, depthBoundsMax = 1.0f;
    uint32_t stencilFrontReference = 0, stencilBackReference = 0;
    uint32_t provokingVertexCode = 0;
    uint8_t primitiveRestartEnabled = 1;
    uint32_t primitiveRestartIndex = 0xFFFFFFFFu;
    uint32_t amplificationCount = 1;
    uint8_t depthBiasEnabled = 0;
    uint8_t depthBoundsEnabled = 0;
    uint8_t pointsOrLines = 0;
    uint16_t attachmentAccessFlags = 0;
    uint32_t depthStencilAccessFlags = 0;
    uint32_t savedStencilWords[2] = {kDockyardPPPDefaultFaceStencil, kDockyardPPPDefaultFaceStencil};

    // The current primitive object type (`Objtype` of the pipeline block's front face word).
    uint32_t objectType() const;
    uint32_t frgCommonCtl() const { return _services->clipState->frgCommonCtl; }

private:
    void markDraw(uint64_t bits) { _services->dirtyBits->drawDirtyBits |= bits; }
    void setTelemetry(uint32_t word, uint64_t bit);
    void setCommonField(const SysRecordField& field, uint64_t value);
    uint32_t fragmentValue(const SysRecordField& field) const;
    void setFragmentValue(const SysRecordField& field, uint32_t value);
    void setVertexValue(const SysRecordField& field, uint32_t value);
    // Front-facing value zeroed, stencil references and stencil words restored.
    void restoreFaceState();
    void writeStencilReferences();
    void updateDepthDirQualifier(const FragmentProgramVariant* variant);
    void mergePipelineFaces(const RenderPipeline& pipeline);
    void rebuildStatelessIspBlock(const RenderPipeline& pipeline, const FragmentProgramVariant& variant);
    void fitISPPrimitiveType(uint32_t type);

    RasterStateServices* _services;

    // What the last fit of encodeISPPrimitiveType read, in five words: a fit with all of it unchanged
    // changes nothing (the fit is idempotent), so it is skipped. The control and front face words are
    // loaded as one word. Before the first fit the kept flag word has its top bit set, which no inputs
    // give, so no bit is set at every draw.
    struct PrimitiveFit {
        static constexpr uint64_t kNoFit = uint64_t{1} << 63;
        uint64_t words[5] = {0, 0, kNoFit, 0, 0};
        bool operator==(const PrimitiveFit& o) const
        {
            return ((words[0] ^ o.words[0]) | (words[1] ^ o.words[1]) | (words[2] ^ o.words[2]) | (words[3] ^ o.words[3]) |
                    (words[4] ^ o.words[4])) == 0;
        }
    };
    PrimitiveFit primitiveFitInputs(uint32_t type) const
    {
        PrimitiveFit f;
        const uint32_t* isp = words.pipelineIspBlock;
        const RasterStateServices& v = *_services;
        // The fit reads whether the bias or its slope is nonzero; the key holds the two values' bits (a
        // change between nonzero values fits again, to the same words), which costs no float compare. The
        // whole point-mode byte is kept although the fit reads its low bit: another bit changed fits again,
        // to the same words. The flags are loaded byte by byte: a wider load over bytes stored one by one
        // was slower in the vertex draw although it ran fewer instructions.
        uint32_t bias, slope;
        std::memcpy(&bias, &depthBias, sizeof bias);
        std::memcpy(&slope, &depthBiasSlopeScale, sizeof slope);
        static_assert(kFitFaceFrontWord == kFitControlWord + 1);
        std::memcpy(&f.words[0], &isp[kFitControlWord], sizeof(uint64_t));  // the control and front face words
        f.words[1] = uint64_t{isp[kFitFaceBackWord]} | uint64_t{type} << 32;
        f.words[2] = uint64_t{v.shaderWritesPointSize} | uint64_t{v.pointMode} << 8 | uint64_t{pipelineRasterizationEnabled} << 16 |
                     uint64_t{depthBiasEnabled} << 24;
        f.words[3] = triangleFillMode;
        f.words[4] = uint64_t{bias} | uint64_t{slope} << 32;
        return f;
    }
    // Fits the words and keeps what the fit read.
    void fitAndKeepISPPrimitiveType(uint32_t type);
    PrimitiveFit _lastPrimitiveFit;
};

}  // namespace Tarn
