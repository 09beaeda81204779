// The tessellation context of a render pass: the factor buffer, the factor scale and the bound
// pipeline's tessellation settings, and the patch draws that use them. A patch draw binds the patch
// index, control-point index and factor buffers into driver slots of the vertex stage (the
// post-tessellation vertex program), emits the ordinary per-draw state through its render context, then
// appends the tessellation state record (when the settings changed) and the patch draw record to the
// vertex control stream (pool 0).
//
// The context is made on first use by its render context, in a block of the device's free list of
// tessellation-context blocks, and lives until the render context ends. One thread encodes at a time
// (the encoder's rule); nothing here locks. Buffers are not retained: the pass's resource lists keep
// them alive.
#pragma once

#include <cstdint>

#include "platform/kiln/viewport.h"
#include "platform/system/record_fields.h"

class TarnBuffer;

namespace Tarn {

class RenderPipeline;
class VertexProgramVariant;
template <class Policy>
class RenderContext;
struct CommandEncoding;
struct CommandEncodingNext;

// ---- records ----------------------------------------------------------------------------------------

// Tessellation state record (12 bytes, vertex control stream).
#define TARN_TESSELLATION_STATE_FIELDS(F) \
    F(header, 0, 0, 32)                   \
    F(programFlag, 4, 16, 1)              \
    F(stepFunction, 4, 17, 2)             \
    F(factorFormat, 4, 19, 1)             \
    F(patchType, 4, 20, 1)                \
    F(enable, 4, 21, 1)                   \
    F(maxFactorCode, 4, 23, 6)            \
    F(winding, 4, 29, 1)                  \
    F(partitionMode, 4, 30, 2)            \
    F(factorScale, 8, 0, 16)
struct TessellationStateRecordLayout {
    static constexpr size_t kSize = 12;
    static constexpr uint32_t kHeader = 0x40000090;
    SYS_RECORD_FIELDS(TARN_TESSELLATION_STATE_FIELDS)
};

// Direct patch draw (36 bytes). F is the factor buffer's address plus offset.
#define TARN_PATCH_DRAW_DIRECT_FIELDS(F) \
    F(factorAddressHigh, 0, 0, 8)        \
    F(code, 0, 8, 24)                    \
    F(factorAddressLow, 4, 0, 32)        \
    F(patchCount, 8, 0, 32)              \
    F(instanceCount, 12, 0, 32)          \
    F(patchStart, 16, 0, 32)             \
    F(baseInstance, 20, 0, 32)           \
    F(instanceStrideWords, 24, 0, 19)    \
    F(factorWordsMinus1, 28, 0, 32)      \
    F(factorAddressTop, 32, 0, 8)
struct PatchDrawDirectLayout {
    static constexpr size_t kSize = 36;
    static constexpr uint32_t kCode = 0xb2f00c;
    SYS_RECORD_FIELDS(TARN_PATCH_DRAW_DIRECT_FIELDS)
};

// Indirect patch draw (28 bytes); I is the arguments' GPU address (patch count, instance count, patch
// start, base instance), kept without its low two bits.
#define TARN_PATCH_DRAW_INDIRECT_FIELDS(F) \
    F(factorAddressHigh, 0, 0, 8)          \
    F(code, 0, 8, 24)                      \
    F(factorAddressLow, 4, 0, 32)          \
    F(indirectAddressHigh, 8, 0, 16)       \
    F(indirectAddressLow, 12, 2, 30)       \
    F(instanceStrideWords, 16, 0, 19)      \
    F(factorWordsMinus1, 20, 0, 32)        \
    F(factorAddressTop, 24, 0, 8)
struct PatchDrawIndirectLayout {
    static constexpr size_t kSize = 28;
    static constexpr uint32_t kCode = 0xb4300c;
    SYS_RECORD_FIELDS(TARN_PATCH_DRAW_INDIRECT_FIELDS)
};

// The patch draw's values in the vertex driver table, at byte offsets into the table's driver words
// after the raster values (bytes 0-7). Project choice: the words follow the raster values directly.
#define TARN_VERTEX_TESSELLATION_VALUES_FIELDS(F) \
    F(controlPointsPerPatch, 8, 0, 32)            \
    F(hasPatchIndexBuffer, 12, 0, 32)             \
    F(baseInstance, 16, 0, 32)                    \
    F(patchesPerInstanceStride, 20, 0, 32)
struct VertexTessellationValuesLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(TARN_VERTEX_TESSELLATION_VALUES_FIELDS)
};

// Vertex driver slots the patch draws fill.
inline constexpr uint32_t kSlotTessellationFactors = 35, kSlotPatchIndices = 39, kSlotControlPointIndices = 41;

// `value` as an IEEE 754 half-precision value, rounded to nearest even; magnitudes of 65520 and more
// become infinity, a NaN stays a quiet NaN.
uint16_t halfFromFloat(float value);

// What a patch draw reads of its post-tessellation vertex program. Project choice: the reply's
// post-tessellation record gives the patch type as the low bit of its second value and the flag as its
// flag; the step function is the one the pipeline compiled the program for.
struct TessellationProgramInfo {
    uint32_t patchType = 0;  // 0 triangle, 1 quad
    uint32_t stepFunction = 0;
    uint32_t flag = 0;
};
TessellationProgramInfo tessellationProgramInfo(const VertexProgramVariant* vertex, const RenderPipeline* pipeline);

// ---- the context --------------------------------------------------------------------------------------

class TessellationContext {
public:
    virtual ~TessellationContext() = default;
    virtual void setTessellationFactorBuffer(TarnBuffer* buffer, uint64_t offset, uint32_t instanceStride) = 0;
    virtual void setTessellationFactorScale(float scale) = 0;
    // Direct form: the control-point index buffer is null with offset 0 for plain patch draws. The number
    // of control points is not used here (the render context puts it in the driver table).
    virtual void drawPatches(uint32_t controlPointsPerPatch, uint32_t patchStart, uint32_t patchCount,
                             TarnBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                             TarnBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
                             uint32_t instanceCount, uint32_t baseInstance) = 0;
    virtual void drawPatches(uint32_t controlPointsPerPatch, TarnBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                             TarnBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
                             TarnBuffer* indirectBuffer, uint64_t indirectBufferOffset) = 0;
    virtual void setRenderPipelineState(const RenderPipeline* pipeline) = 0;
    // Enters the factor buffer and the last indirect buffer in the kick's lists (a new kick needs them).
    virtual void bindAllResources() = 0;
    virtual void barrierOrFencePlaced() {}
    virtual void setAmplificationCount(uint32_t, const KLNVertexAmplificationViewMapping*) {}
};

template <class Policy>
class HWTessellationContext : public TessellationContext {
public:
    using Context = RenderContext<Policy>;
    // Change flags: settings or scale (bit 0), the factor buffer object (bit 1), the step function or the
    // factor format (bit 2).
    static constexpr uint32_t kChangedSettings = 1, kChangedFactorBuffer = 2, kChangedStepFunction = 4;
    // Resource-list usages of the factor buffer and of an indirect argument buffer.
    static constexpr uint32_t kUsageFactorBuffer = 1, kUsageIndirectBuffer = 65;

    explicit HWTessellationContext(Context& context);

    void setTessellationFactorBuffer(TarnBuffer* buffer, uint64_t offset, uint32_t instanceStride) override;
    void setTessellationFactorScale(float scale) override;
    void drawPatches(uint32_t controlPointsPerPatch, uint32_t patchStart, uint32_t patchCount, TarnBuffer* patchIndexBuffer,
                     uint64_t patchIndexBufferOffset, TarnBuffer* controlPointIndexBuffer,
                     uint64_t controlPointIndexBufferOffset, uint32_t instanceCount, uint32_t baseInstance) override;
    void drawPatches(uint32_t controlPointsPerPatch, TarnBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                     TarnBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset, TarnBuffer* indirectBuffer,
                     uint64_t indirectBufferOffset) override;
    void setRenderPipelineState(const RenderPipeline* pipeline) override;
    void bindAllResources() override;
    // Slot 39: the patch index buffer, else the factor buffer's base, else nothing.
    void setPatchIndexBuffer(TarnBuffer* buffer, uint64_t offset, TarnBuffer* factorBuffer);

    // ---- state, in this order ----
    Context* context;
    uint64_t factorAddress = 0;   // the factor buffer's GPU address plus offset
    uint32_t factorWords = 0;     // the whole factor buffer's length in 32-bit words, rounded up
    uint32_t instanceStride = 0;  // bytes
    uint32_t partitionMode = 3;   // 0 power of two, 1 integer, 2 fractional odd, 3 fractional even
    uint32_t winding = 2;         // 1 counter-clockwise; 2 matches no pipeline
    uint32_t stepFunction = 4;    // 0 constant, 1 per patch, 2 per instance, 3 both; 4 matches no pipeline
    uint32_t maxFactor = 16;
    bool scaleEnabled = false;
    float factorScale = 0.0f;
    TarnBuffer* factorBuffer = nullptr;
    TarnBuffer* lastIndirectBuffer = nullptr;
    bool rasterizationEnabled = false;
    uint32_t factorFormat = 0;  // 0 half-precision factors, 1 single-precision
    const VertexProgramVariant* vertexVariant = nullptr;
    uint32_t changeFlags = 0;
    // The kick (the render context's split count) the factor and indirect buffers were last entered in.
    uint32_t residentKick = 0;

    // The tessellation state record of the current settings and program.
    SysRecord<TessellationStateRecordLayout> stateRecord() const;

private:
    // The steps both draw forms share up to the records; false when the kick was voided.
    bool prepareDraw(bool indirect, uint32_t baseInstance, TarnBuffer* controlPointIndexBuffer,
                     uint64_t controlPointIndexBufferOffset, TarnBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                     TarnBuffer* indirectBuffer, uint64_t indirectBufferOffset);
    // Appends the state record (when the settings changed) and `draw`; clears the change flags.
    void finishDraw(const uint8_t* draw, uint32_t drawBytes);
    void bindVertexSlot(uint32_t slot, TarnBuffer* buffer, uint64_t offset);
    void enterResource(TarnBuffer* buffer, uint32_t usage);
};

extern template class HWTessellationContext<CommandEncoding>;
extern template class HWTessellationContext<CommandEncodingNext>;

namespace HAL300 {
class HWTessellationContextA final : public HWTessellationContext<CommandEncoding> {
public:
    using HWTessellationContext::HWTessellationContext;
};
class HWTessellationContextB final : public HWTessellationContext<CommandEncodingNext> {
public:
    using HWTessellationContext::HWTessellationContext;
};
}  // namespace HAL300

}  // namespace Tarn
