// The handle through which one render command of an indirect command buffer is written and read: its
// pipeline, the render states it keeps instead of inheriting them, its bindings and its draw. Setters
// write straight into the command's sections; getters decode them. Setters of sections the buffer
// does not have (an inherited pipeline, inherited states or buffers, draw kinds it was not made for)
// and indices beyond a table do nothing.
//
// Ownership: the handle keeps the indirect command buffer (or the encoder object whose record it
// uses) alive.
#pragma once

#include <cstdint>
#include <vector>

#include "indirect/icb_handle_storage.h"
#include "indirect/indirect_command_memory.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "isa/ppp_encoder.h"
#include "platform/gantry/indirect_commands.h"
#include "platform/kiln/indirect_command_arguments.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/kiln/viewport.h"

class TarnSorrelFamilyRenderPipeline;

namespace Tarn {

struct IndirectPipelineRecordInputs;

// The dynamic state record of a command: the pipeline-state update token's head and its words.
namespace IcbDynamicStateFields {
using H = PPPEncoderGen7::FlexiblePSOUpdateToken::HeadLayout;
inline constexpr SysRecordField flags = sysRenamedField("flags", H::updateFlags);
inline constexpr SysRecordField isp = sysRenamedField("isp", H::kept0);
inline constexpr SysRecordField front = sysRenamedField("front", H::kept1);
inline constexpr SysRecordField back = sysRenamedField("back", H::kept2);
inline constexpr SysRecordField frontStencil = sysRenamedField("frontStencil", H::stateA0);
inline constexpr SysRecordField backStencil = sysRenamedField("backStencil", H::stateA1);
inline constexpr uint32_t kDepthBiasAddress = 32, kScissorAddress = 40, kDepthBoundsAddress = 48;
inline constexpr SysRecordField raster = sysRenamedField("raster", H::stateE);
inline constexpr uint32_t kScissors = 60;
// The PPP address pair of the values at `address`, at byte `at` of the record (one of the k...Address
// offsets): both words whole, as the draws' PPP state carries such a pair.
[[gnu::always_inline]] inline void setAddress(const IcbCommandBytes& k, uint32_t at, uint64_t address)
{
    uint32_t words[2];
    PPPEncoderGen7::addressPairWords(address, words);
    k.set(sysByteField("addressHigh", at, 4), words[0]);
    k.set(sysByteField("addressLow", at + 4, 4), words[1]);
}
}  // namespace IcbDynamicStateFields

// The render state block: byte offsets of its words with and without an inherited pipeline.
struct IcbRenderStateWords {
    uint32_t isp, front, back, token;
    static constexpr IcbRenderStateWords of(bool inheritedPipeline)
    {
        return inheritedPipeline ? IcbRenderStateWords{16, 20, 24, 28} : IcbRenderStateWords{32, 36, 40, 84};
    }
};

// The per-stage values a render command takes from a render pipeline.
struct IcbRenderStageValues {
    uint64_t s1 = 0;
    uint32_t s2 = 0;
    uint64_t s3 = 0;
    uint32_t s4 = 0;  // mesh stage only
    uint64_t s5 = 0;
};
struct IcbVertexWordSet {
    uint32_t r0 = 0, r1 = 0, r2 = 0;
    uint64_t r3 = 0;
};
struct IcbRenderPipelineValues {
    uint64_t identity = 0;
    uint32_t stateWords[8] = {};  // W0-W7; W6 a float's bits; W7 bit 17 set: rasterization disabled
    uint32_t fragmentWords[6] = {};
    uint64_t fragmentTableAddress = 0;
    uint32_t fragmentFlagWord = 0;  // bits 0xE10000 used
    uint64_t fragmentProgramAddress = 0;
    IcbVertexWordSet vertexWords[2];  // [1] with rasterization enabled
    IcbRenderStageValues vertex;
    uint64_t vertexProgramAddress = 0;
    bool tessellated = false;
    uint32_t tessellation[5] = {};  // t0-t4
    uint32_t tessellationVertexWord = 0;  // t5
    uint8_t tessellationByte = 0;        // t6
    bool mesh = false;
    IcbRenderStageValues meshStage;
    uint32_t meshOutputPrimitive = 0;
    uint32_t ma = 0, mc = 0, md = 0;
    uint64_t mb = 0, me = 0;
    uint32_t meshArgumentValue = 0;
    uint64_t meshProgramAddress = 0;
    uint32_t oa = 0;
    uint64_t ob = 0;
    uint8_t oc = 0;
    uint32_t objectStaticThreadgroupWords = 0;
    uint64_t objectProgramAddress = 0;
    uint32_t threadgroupLimit = 0;
    // Per stage (vertex, fragment, object, mesh) the three table addresses; the third only when the
    // stage's bit (1, 2, 8, 16) is in the mask.
    uint64_t stageTables[4][3] = {};
    uint32_t stageTableMask = 0;

    bool rasterizationEnabled() const { return (stateWords[7] & 0x20000u) == 0; }
};

// The values of a render pipeline: what its indirect pipeline record is made of (the record's inputs),
// placed where a command takes them, and `identity`.
IcbRenderPipelineValues icbRenderPipelineValuesOf(const IndirectPipelineRecordInputs& inputs, uint64_t identity);
// The same for a pipeline object; its identity is the address of its core pipeline, or, for a derived
// pipeline that keeps its parent, the parent's identity.
IcbRenderPipelineValues icbRenderPipelineValuesOf(const TarnSorrelFamilyRenderPipeline& pipeline);

// The first draw word of each API primitive type (0-11), non-indexed and indexed; 0 for a type
// without one.
uint32_t primitiveTypeToNonIndexedDraw(uint64_t type);
uint32_t primitiveTypeToIndexedDraw(uint64_t type);

// IEEE 754 binary16 of a float, rounded to nearest even; a NaN stays a quiet NaN with its top payload.
uint16_t icbHalfOfFloat(float value);
float icbFloatOfHalf(uint16_t half);

}  // namespace Tarn

class TarnSorrelFamilyIndirectRenderCommand final : public Tarn::IcbHandle<GantryKilnIndirectRenderCommand> {
public:
    static TarnSorrelFamilyIndirectRenderCommand* alloc() { return new TarnSorrelFamilyIndirectRenderCommand; }

    // Consumes the allocation's reference; nil (released) without a record or for an index beyond the
    // command count. `owner` (may be null) is kept alive by the handle.
    TarnSorrelFamilyIndirectRenderCommand* initWithEncoder_withIndex(Tarn::IndirectRenderCommandEncoderGen4_1* encoder,
                                                                     uint32_t index, KLNObject* owner = nullptr);

    // ---- pipeline and render states
    // Binds a vertex or mesh pipeline object. A null pipeline, one made without indirect-command-buffer
    // support or one of another device is reported and writes nothing. Nothing on a buffer that
    // inherits the pipeline or lacks the sections of the pipeline's kind of draw.
    void setRenderPipelineState(const TarnSorrelFamilyRenderPipeline* pipeline);
    void setRenderPipelineState(const Tarn::IcbRenderPipelineValues& pipeline);
    // The depth-stencil state's four words after its identifier.
    void setDepthStencilState(const uint32_t (&words)[4]);
    void setDepthBias_slopeScale_clamp(float bias, float slopeScale, float clamp);
    void setDepthTestMinBound_maxBound(float minBound, float maxBound);
    void setDepthClipMode(uint64_t mode);
    void setCullMode(uint64_t mode);
    void setFrontFacingWinding(uint64_t winding);
    void setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back);
    void setStencilReferenceValue(uint32_t value);
    void setTriangleFillMode(uint64_t mode);
    void setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha);
    void setScissorRect(KLNScissorRect rect);
    // At most the command's scissor count are taken.
    void setScissorRects_count(const KLNScissorRect* rects, uint64_t count);
    void setViewport(KLNViewport viewport);
    // At most the command's viewport count are taken.
    void setViewports_count(const KLNViewport* viewports, uint64_t count);

    // ---- bindings
    void setVertexBuffer_offset_atIndex(const GantryKilnBuffer* buffer, uint64_t offset, uint32_t index);
    void setVertexArguments_offset_atIndex(const GantryKilnBuffer* b, uint64_t o, uint32_t i) { setVertexBuffer_offset_atIndex(b, o, i); }
    void setVertexBuffer_offset_attributeStride_atIndex(const GantryKilnBuffer* buffer, uint64_t offset, uint64_t stride,
                                                        uint32_t index);
    void setFragmentBuffer_offset_atIndex(const GantryKilnBuffer* buffer, uint64_t offset, uint32_t index);
    void setFragmentArguments_offset_atIndex(const GantryKilnBuffer* b, uint64_t o, uint32_t i) { setFragmentBuffer_offset_atIndex(b, o, i); }
    void setObjectBuffer_offset_atIndex(const GantryKilnBuffer* buffer, uint64_t offset, uint32_t index);
    void setMeshBuffer_offset_atIndex(const GantryKilnBuffer* buffer, uint64_t offset, uint32_t index);
    void setObjectThreadgroupMemoryLength_atIndex(uint64_t length, uint32_t index);
    void setToolsDispatchBufferSPI_atIndex_stages(uint64_t value, uint32_t index, uint64_t stages);
    void setTileArguments_offset_atIndex(const GantryKilnBuffer*, uint64_t, uint32_t) {}
    void setThreadgroupMemoryLength_offset_atIndex(uint64_t, uint64_t, uint32_t) {}
    void setBarrier();
    void clearBarrier();
    void reset();

    // ---- draws
    void drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t start, uint64_t count,
                                                                           uint64_t instances, uint64_t baseInstance);
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, const GantryKilnBuffer* indexBuffer, uint64_t indexOffset,
        uint64_t instances, int64_t baseVertex, uint64_t baseInstance);
    void drawPatches(uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount, const GantryKilnBuffer* patchIndexBuffer,
                     uint64_t patchIndexOffset, uint64_t instances, uint64_t baseInstance, const GantryKilnBuffer* factorBuffer,
                     uint64_t factorOffset, uint64_t factorInstanceStride, float scale = 1.0f);
    void drawIndexedPatches(uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount,
                            const GantryKilnBuffer* patchIndexBuffer, uint64_t patchIndexOffset,
                            const GantryKilnBuffer* controlPointIndexBuffer, uint64_t controlPointIndexOffset,
                            uint64_t instances, uint64_t baseInstance, const GantryKilnBuffer* factorBuffer,
                            uint64_t factorOffset, uint64_t factorInstanceStride, float scale = 1.0f);
    void drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(KLNSize threadgroups, KLNSize object,
                                                                                    KLNSize mesh);
    void drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(KLNSize threads, KLNSize object, KLNSize mesh);

    // ---- getters
    bool hasBarrier() const;
    uint64_t getCommandType() const;
    // A command keeps only its pipeline's identifier, never the pipeline object: always null.
    TarnSorrelFamilyRenderPipeline* getPipelineState() const { return nullptr; }
    uint64_t getPipelineStateUniqueIdentifier() const;
    uint64_t getDepthStencilStateUniqueIdentifier() const;
    _KLNIndirectDepthBiasInfo getDepthBiasInfo() const;
    _KLNIndirectDepthTestBounds getDepthTestBounds() const;
    _KLNIndirectStencilReferenceValues getStencilReferenceValues() const;
    uint64_t getDepthClipMode() const;
    uint64_t getCullMode() const;
    uint64_t getFrontFacingWinding() const;
    uint64_t getTriangleFillMode() const;
    std::vector<KLNScissorRect> getScissorRects() const;
    std::vector<KLNViewport> getViewports() const;
    _KLNIndirectBlendColor getBlendColor() const;
    uint64_t getVertexBufferAddressAtIndex(uint32_t index) const;
    uint64_t getFragmentBufferAddressAtIndex(uint32_t index) const;
    uint64_t getObjectBufferAddressAtIndex(uint32_t index) const;
    uint64_t getMeshBufferAddressAtIndex(uint32_t index) const;
    uint64_t getVertexBufferAtIndex(uint32_t index) const { return getVertexBufferAddressAtIndex(index); }
    uint64_t getFragmentBufferAtIndex(uint32_t index) const { return getFragmentBufferAddressAtIndex(index); }
    int64_t getVertexAttributeStrideAtIndex(uint32_t index) const;
    uint32_t getObjectThreadgroupMemoryLengthAtIndex(uint32_t index) const;
    _KLNIndirectDrawArguments drawArguments() const;
    _KLNIndirectDrawIndexedArguments drawIndexedArguments() const;
    _KLNIndirectDrawPatchesArguments drawPatchesArguments() const;
    _KLNIndirectDrawIndexedPatchesArguments drawIndexedPatchesArguments() const;
    _KLNIndirectDrawMeshThreadgroupsArguments drawMeshThreadgroupsArguments() const;
    _KLNIndirectDrawMeshThreadsArguments drawMeshThreadsArguments() const;
    _KLNIndirectTessellationFactorArguments getTessellationFactorArguments() const;

    uint32_t index() const { return _index; }

private:
    friend class TarnSorrelFamilyIndirectCommandBuffer;
    friend class TarnSorrelFamilyIndirectRenderCommandEncoder;
    TarnSorrelFamilyIndirectRenderCommand() = default;
    // A handle of command `index` of a record the caller has checked (it has its buffer and layout, and
    // the index is below the command count).
    TarnSorrelFamilyIndirectRenderCommand(Tarn::IndirectRenderCommandEncoderGen4_1* encoder, uint32_t index, KLNObject* owner)
        : _encoder(encoder), _index(index), _owner(owner)
    {
    }
    ~TarnSorrelFamilyIndirectRenderCommand() override = default;

    const Tarn::IndirectCommandBufferGen4& layout() const { return *_encoder->layout1; }
    bool stateHeld(uint16_t bit) const { return (layout().notInheritedMask & bit) != 0; }
    uint8_t* cpu() const { return static_cast<uint8_t*>(_encoder->buffer1->_res.cpuAddress); }
    uint64_t gpu() const { return _encoder->buffer1->_res.gpuAddress; }
    [[gnu::always_inline]] Tarn::IcbCommandBytes bytes(const Tarn::IcbSection& s) const { return Tarn::icbCommandBytes(cpu(), s, _index); }
    [[gnu::always_inline]] uint64_t address(const Tarn::IcbSection& s) const { return Tarn::icbCommandAddress(gpu(), s, _index); }
    uint32_t recordWord(uint32_t offset) const;
    void setRecordWord(uint32_t offset, uint32_t value) const;
    void fillRecord(uint32_t from, uint32_t to) const;
    // A state update at record byte `offset` pointing at `words` words of state at `address`.
    void setStatePointer(uint32_t offset, uint32_t words, uint64_t address) const;
    void setBinding(const Tarn::IcbSection& table, const GantryKilnBuffer* buffer, uint64_t offset, uint32_t index) const;
    void copyIntoState() const;
    // False when the dynamic state record cannot hold the token (nothing written).
    bool emitToken() const;
    void scissorUpdate() const;
    void objectThreadgroupRecalculation() const;
    // Emits the token into the render state block at `tokenAt` and points record bytes 20-27 at it;
    // without a token written they stay no-op words.
    void announceToken(uint64_t tokenAt) const;
    // The fill mode the command holds (0 when it inherits it).
    [[gnu::always_inline]] inline uint32_t heldFillMode() const;
    [[gnu::always_inline]] inline void setPrimitiveClass(uint64_t type) const;
    [[gnu::always_inline]] inline void prepareInheritedDraw(uint64_t type) const;
    void prepareInheritedMeshDraw() const;
    void setDrawSlots(uint64_t baseInstance) const;
    void writePatchDraw(uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount, const GantryKilnBuffer* patchIndexBuffer,
                        uint64_t patchIndexOffset, uint64_t controlPointSlot, uint64_t instances, uint64_t baseInstance,
                        const GantryKilnBuffer* factorBuffer, uint64_t factorOffset, uint64_t stride, float scale);
    void writeMeshDraw(KLNSize grid, KLNSize object, KLNSize mesh, KLNSize meshGrid, KLNSize drawWords, KLNSize drawObject,
                       bool threads);

    Tarn::IndirectRenderCommandEncoderGen4_1* _encoder = nullptr;
    uint32_t _index = 0;
    Ref<KLNObject> _owner;
};
static_assert(sizeof(TarnSorrelFamilyIndirectRenderCommand) <= Tarn::kIcbHandleBlockSize);
