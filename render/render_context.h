// The core of the classic render encoder: one render pass, encoded as one kick (kernel render command)
// or, after splits, several. The API object (TarnSorrelFamilyRenderContext) forwards every call here.
//
// The core lives in a block taken from the device's render-context free list, zeroed and constructed in
// place; the framebuffer it encodes lives in a block of the device's framebuffer free list owned by the
// API object (or, for a sub-encoder of a parallel pass, by the parallel encoder). One thread at a time
// encodes (the API's rule for encoders): the core has no lock. It owns its split handlers, fence lists,
// timestamp lists and sub-contexts; it does not own the command buffer, the device or bound resources.
#pragma once

#include <cstdint>
#include <cstring>
#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "device/tarna_kln_counters.h"
#include "isa/ppp_encoder.h"
#include "platform/kiln/viewport.h"
#include "platform/dockyard/command_records.h"
#include "raytracing/ray_payload_size_align.h"
#include "render/clip_rect_context.h"
#include "render/render_draw_dirty_bits.h"
#include "render/render_draw_records.h"
#include "render/framebuffer.h"
#include "render/render_raster_state.h"
#include "render/render_stage_bindings.h"
#include "render/tarna_render_usc_state_loader.h"
#include "render/tile_dispatch_context.h"
#include "render/tile_stage_bindings.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_encoder_base.h"
#include "submission/tarna_fence_list.h"
#include "submission/tarna_render_command_rec.h"
#include "submission/tarna_spill_info_gen4.h"

class KLNRenderCommandEncoder;
struct KLNRenderPassDescriptor;
class TarnSorrelFamilyCommandBuffer;
class TarnBuffer;
class TarnSorrelFamilyBuffer;                 // indirect command buffers run in the pass
class TarnSorrelFamilyIndirectCommandBuffer;  // indirect command buffers run in the pass
class KLNHeap;
class KLNResidencySet;
class GantryKilnAccelerationStructure;
class TarnSorrelFamilyVisibleFunctionTable;
class TarnSorrelFamilyUserIntersectionFunctionTable;

namespace Tarn {

namespace HAL300 {
class Framebuffer;
class VertexProgramVariant;
class FragmentProgramVariant;
// The newer generation's user argument table: what an application-bound argument table gives a stage.
class ConfigurableLayoutUserArgumentTable;
}  // namespace HAL300
class RenderPipeline;
struct VDMDrawRecord;

// ---- values shared by the pass's begin, end and split ----------------------------------------------

// Device creation flag bits the render pass reads.
// Resource-list usages of the driver's own allocations and of a counter sample buffer the GPU writes,
// and the framebuffer groups every render command makes resident.
inline constexpr uint32_t kUsageDriverResource = 0x80;
inline constexpr uint32_t kUsageSampleBuffer = 0x115;
inline constexpr uint32_t kFramebufferResourceMask = 0x3f;
inline constexpr uint64_t kCreationFlagForceStallZStore = uint64_t{1} << 11;
inline constexpr uint64_t kCreationFlagDepthRWModeZero = uint64_t{1} << 13;
inline constexpr uint32_t kCreationFlagPatchModeShift = 16, kCreationFlagPatchModeBits = 5;
inline constexpr uint64_t kCreationFlagCompareNextPass17 = uint64_t{1} << 17;
inline constexpr uint64_t kCreationFlagNextPassPatchMode = uint64_t{1} << 18;
inline constexpr uint64_t kCreationFlagCompareNextPass19 = uint64_t{1} << 19;
inline constexpr uint64_t kCreationFlagStoreByDefault = uint64_t{1} << 20;

// Reasons of a render split, handed to the split handlers.
inline constexpr uint64_t kSplitReasonResourceList = 1;
inline constexpr uint64_t kSplitReasonScissorTable = 2;
inline constexpr uint64_t kSplitReasonDepthBiasTable = 4;
inline constexpr uint64_t kSplitReasonRequested = 8;
inline constexpr uint64_t kSplitReasonMemoryBarrier = 0x10;

// Render-pass trace event codes (class 0, code 0x80).
inline constexpr uint32_t kTraceRenderKickBegin = 0, kTraceRenderKickEnd = 1, kTraceRenderSplit = 2,
                          kTraceRenderKickRequested = 3, kTraceRenderLoadsAttachments = 4;

// Data-buffer pools of the render pass.
inline constexpr uint32_t kPoolVDM = 0, kPoolVertexInline = 3, kPoolFragmentInline = 4, kPoolDepthBias = 7,
                          kPoolScissor = 8, kPoolVisibilityList = 12, kPoolPatch = 21, kPoolPPP = 30,
                          kPoolPerCoreGroup = 31;

// Driver buffer slots a kick writes or clears.
inline constexpr uint32_t kSlotKickConstants = 56, kSlotScsParameters = 64, kSlotIntersectionTable = 68;

// The per-kick driver constants block (pool 3, driver slot 56): the chunk addresses of the device's two
// pipeline-handle pools, sample positions as floats, the private data address.
#define TARN_RENDER_KICK_CONSTANTS_FIELDS(F) \
    F(handleTable0, 0, 0, 64)                \
    F(handleTable1, 8, 0, 64)                \
    F(samplePositions, 16, 0, 64)            \
    F(privateDataAddress, 80, 0, 64)
struct RenderKickConstantsLayout {
    static constexpr size_t kSize = 88;
    static constexpr size_t kAlignment = 16;
    static constexpr size_t kSamplePositionsOffset = 16;
    SYS_RECORD_FIELDS(TARN_RENDER_KICK_CONSTANTS_FIELDS)
};

// The continue key of a pass: flags, then the key block a continuing kick is hashed over.
struct RqpContinueKeyGen1 {
    static constexpr uint32_t kActive = 1, kSha1 = 2, kCreated = 4, kNotContinuable = 8, kDeviceDepthBias = 64,
                              kDeviceScissor = 128, kHasVisibility = 256;
    static constexpr size_t kKeyBytes = 336;
    uint32_t flags = 0;
    uint8_t reserved[12] = {};
    uint8_t key[kKeyBytes] = {};
    // Writes the digest (20 bytes with SHA-1, else 32) to `out`; true when the key can be continued.
    bool computeHash(uint8_t* out) const;
};

// An object made the first time it is needed: the render pass's tessellation and geometry contexts cost
// nothing in passes that never use them.
template <class T>
class PointerWithOnDemandObjectCreation {
public:
    using Creator = std::function<T*()>;
    using Deleter = std::function<void(T*)>;
    PointerWithOnDemandObjectCreation() = default;
    PointerWithOnDemandObjectCreation(Creator create, Deleter destroy) : _create(std::move(create)), _destroy(std::move(destroy)) {}
    ~PointerWithOnDemandObjectCreation() { reset(); }
    PointerWithOnDemandObjectCreation(const PointerWithOnDemandObjectCreation&) = delete;
    PointerWithOnDemandObjectCreation& operator=(const PointerWithOnDemandObjectCreation&) = delete;

    // Installs the creation and release callbacks (before the object is first made).
    void setCallbacks(Creator create, Deleter destroy)
    {
        _create = std::move(create);
        _destroy = std::move(destroy);
    }
    bool exists() const { return _object != nullptr; }
    T* get() const { return _object; }
    // The object, made now when it does not exist (null when it cannot be made).
    T* operator->() { return object(); }
    T* object()
    {
        if (!_object && _create) _object = _create();
        return _object;
    }
    void reset()
    {
        if (_object && _destroy) _destroy(_object);
        _object = nullptr;
    }

private:
    T* _object = nullptr;
    Creator _create;
    Deleter _destroy;
};

namespace HAL300 {
// The sub-contexts of tessellation and of the object and mesh stages, made on demand. Their state belongs
// to the draws that use them; until those exist a pass never makes them.
// Tessellation contexts (render/hw_tessellation_context.h) and geometry contexts
// (render/hw_geometry_pipeline_context.h), classic (A) and newer (B).
class HWTessellationContextA;
class HWTessellationContextB;
class HWGeometryPipelineContextA;
class HWGeometryPipelineContextB;
}  // namespace HAL300
template <class Policy>
class HWGeometryPipelineContext;

// ---- Indirect command buffers in render passes (render/render_context_icb.cpp) ----
// The indirect-execution state of a pass. Executions between two vertex barriers share one placeholder
// in the pass's stream: their patch-up draws gather in pool 1, the range-execution draw of indirect
// ranges in pool 2, and the placeholder becomes a link to them when the batch closes.
struct RenderIndirectExecutionContextGen4 {
    // The pipelines of the two driver programs for the encoder's generation (the classic one for
    // `CommandEncoding`, the newer one for `CommandEncodingNext`), compiled on the first call. The
    // patch-up getter also raises the device's vertex and geometry indirect spill sizing to the
    // patch-up program's needs on every call. Null for a device without a compiler (project choice:
    // executions then encode nothing).
    template <class Policy>
    static const RenderPipeline* getVDMPatchUpVariant(Device* device);
    template <class Policy>
    static const RenderPipeline* getRangeExecutionVariant(Device* device);

    RenderUSCStateLoader* stateLoader = nullptr;
    GantryResourceList* submissionResourceList = nullptr;
    GantryResourceList* secondaryResourceList = nullptr;
    HAL300::DataBufferAllocator* dataBuffers = nullptr;
    const RenderPipeline* patchUpPipeline = nullptr;
    const RenderPipeline* rangeExecutionPipeline = nullptr;
    uint64_t rangeStreamStart = 0;    // GPU address in pool 2; 0 when no range batch is pending
    uint64_t patchUpStreamStart = 0;  // GPU address in pool 1; 0 when no execution is pending
    uint32_t rangeCount = 0;          // indirect executions of the open range batch
    uint8_t* rangeDrawRecord = nullptr;  // the open batch's draw record in pool 2
    uint64_t rangeRecordBase = 0;     // first range record of the open batch in pool 17; 0 when none
};
// The state-load view of a user-form stage variant as draws emit it (pipeline binding defines it); the
// driver programs of indirect execution are user-form vertex variants.
DriverProgramView userStageProgramViewOf(const ProgramVariant& variant, const ProgramVariantESLState* state);
// ---- end of indirect command buffers in render passes

// The software end of tile: a pass whose framebuffer stores through a program the hardware cannot place
// at the end of each tile runs it as a dispatch over the pass's tiles.
struct RenderTileDispatchSWEndOfTile {
    // True when the end of tile is placed (or none is needed).
    bool dispatch(TarnRenderCommandRec* record, uint32_t drawCount);
    // Tests: the next dispatches fail (as when the kick has no room for the dispatch).
    uint32_t failNextDispatches = 0;
};

// ---- the render context --------------------------------------------------------------------------------

// The command-encoding policies of the two API generations: the command-buffer classes the context
// encodes into and whether it is the classic instance.
struct CommandEncoding {
    using Classes = HAL300::Classes;
    using UserArgumentTable = HAL300::FixedLayoutUserArgumentTable;
    static constexpr bool kClassic = true;
    using TessellationContext = HAL300::HWTessellationContextA;
    using GeometryContext = HAL300::HWGeometryPipelineContextA;
};
struct CommandEncodingNext {
    using Classes = HAL300::ClassesKlnnext;
    using UserArgumentTable = HAL300::ConfigurableLayoutUserArgumentTable;
    static constexpr bool kClassic = false;
    using TessellationContext = HAL300::HWTessellationContextB;
    using GeometryContext = HAL300::HWGeometryPipelineContextB;
};

template <class Policy>
class RenderContext : public Tarn::ContextCommon<typename Policy::Classes, HAL300::DataBufferAllocator> {
public:
    using Base = Tarn::ContextCommon<typename Policy::Classes, HAL300::DataBufferAllocator>;
    using CommandBufferT = typename Base::CommandBufferT;
    using SplitHandler = std::function<void(KLNRenderCommandEncoder* encoder, uint64_t reasons)>;
    // What the pass uses of its context base.
    using Base::apiResourceList, Base::barriers, Base::commandBuffer, Base::commandBufferCore,
        Base::commandBufferTraceId, Base::compressedWriteFlags, Base::contextSwitch, Base::currentRecordSize,
        Base::dataBufferAllocator, Base::device, Base::encoder, Base::encoderTraceId, Base::inCommand,
        Base::resourceGroupUsage, Base::resourceList, Base::sidebandAllocator, Base::storage, Base::streamLimit,
        Base::streamPosition, Base::userDrawTokenFirst, Base::userDrawTokenNext;
    using Base::createScsParameters, Base::currentCommand, Base::encodeTimestampLists, Base::endCommand,
        Base::finalizeScsParameters, Base::newCommand, Base::useHeaps, Base::useIntersectionTableAllocations, Base::useResourceCommon,
        Base::useResourcesCommon, Base::userDrawTokenIndex;

    // Builds the context for one pass over its framebuffer (the creation steps after the block is taken:
    // the base, the pass-role flags, the context-switch sizes, the member objects, the pass's resources,
    // the tile-table counts) and begins the pass. `subEncoderIndex` is 0 for every plain encoder.
    RenderContext(CommandBufferT* commandBuffer, KLNRenderCommandEncoder* encoder,
                  const KLNRenderPassDescriptor* descriptor, HAL300::Framebuffer* framebuffer,
                  uint32_t subEncoderIndex, bool parallelSubContext, bool captureProgramAddressTable);
    // The newer generation's context: its pass-role (chain) flags come from the encoder options (bit 0
    // suspending, bit 1 resuming). It does not begin the pass: its encoder does, once the context is
    // in its block.
    RenderContext(CommandBufferT* commandBuffer, KLNRenderCommandEncoder* encoder,
                  const KLNRenderPassDescriptor* descriptor, HAL300::Framebuffer* framebuffer, uint64_t options,
                  bool captureProgramAddressTable)
        requires(!Policy::kClassic);
    ~RenderContext();

    // ---- kicks ----
    // Opens a kick: its record, the VDM prologue and PPP blocks, the driver programs, spill needs,
    // per-kick slots, the default scissor and residency.
    void beginRenderPass();
    // Closes the current kick (as continuing or as the kick that ends the pass).
    void endRenderPassCommon(bool continues, bool terminateStream, bool allowFastClear);
    void emitSWEndOfTileIfNeeded();
    void emitEndCommandStream();
    // Ends the kick being encoded and begins the next kick of the pass; every bound state is bound again.
    void restartRenderPass(uint64_t& dirtyWord, uint64_t reasons, bool activeUsage);
    // Marks the open kick empty: the kernel skips it (a pending marker it took passes to the next kick).
    // The work it held is lost, so it is reported (`reason`) and the command buffer completes with an
    // error instead of success.
    void voidKick(const char* reason);
    bool kickVoided() const;
    // Finishes the visibility clear draw of the kick before it ends.
    void finalizeVisibilityClear();
    // Once the pass writes visibility results, puts the visibility buffer into the kick's list when it
    // is not there yet (every kick starts without it).
    void addVisibilityResidencyIfDue();
    // The last step of a pass after its last kick: the telemetry and the pass's bookkeeping.
    void commitCommon();

    // ---- draws ----
    // Makes `pipeline` the pass's bound render pipeline and derives what the next draws need from it:
    // the stage programs, the dirty state, spill needs, raster words and the pipeline's residency.
    void setRenderPipelineStateCommon(const RenderPipeline* pipeline);
    // Writes what changed since the previous draw (residency, reservations, stage programs and
    // arguments, PPP and ISP records); the pass may have been restarted when it returns. Draws call it
    // with the bound variants (either may be null), the context's user tables and dirty bits, false.
    // Inline in the draws: with the context's own record, the draw word and the record's sole rebind
    // choose the emission before any of them is entered (each with its arguments in registers); any
    // other record takes the generic path.
    [[gnu::always_inline]] void encodeAndEmitRenderState(const HAL300::VertexProgramVariant* vertex,
                                                         const HAL300::FragmentProgramVariant* fragment,
                                                         typename Policy::UserArgumentTable* vertexUserTable,
                                                         typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& bits,
                                                         bool forIndirectCommandBuffer)
    {
        if (&bits == &dirtyBits) [[likely]] {
            if (!dirtyBits.drawDirtyBits) {
                emitCleanRenderState(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer);
            } else if (const uint32_t sole = dirtyBits.soleRebind; sole > RenderDirtyBits::kSoleMixed) {
                if (sole & RenderDirtyBits::kSoleWordsOnly)
                    emitRebindDrawState<true>(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer);
                else
                    emitRebindDrawState<false>(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer);
            } else {
                emitChangedRenderState(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer);
            }
            return;
        }
        emitRenderStateOf(vertex, fragment, vertexUserTable, fragmentUserTable, bits, forIndirectCommandBuffer);
    }
    // encodeAndEmitRenderState for a draw with nothing dirty: the clean draw runs whole inside it (else the
    // generic path). It starts on a 64-byte line, so that the size of the code placed before it does not
    // move the clean draw's fetch across lines.
    [[gnu::noinline, gnu::flatten, gnu::aligned(64)]] void emitCleanRenderState(const HAL300::VertexProgramVariant* vertex,
                                                                               const HAL300::FragmentProgramVariant* fragment,
                                                                               typename Policy::UserArgumentTable* vertexUserTable,
                                                                               typename Policy::UserArgumentTable* fragmentUserTable,
                                                                               bool forIndirectCommandBuffer);
    // encodeAndEmitRenderState for any other draw word of the context's record without a sole rebind:
    // a record of bindings only takes the binding steps (emitBindingDrawState) when the clean draw's
    // prologue holds, anything else the generic path.
    [[gnu::noinline, gnu::flatten]] void emitChangedRenderState(const HAL300::VertexProgramVariant* vertex,
                                                               const HAL300::FragmentProgramVariant* fragment,
                                                               typename Policy::UserArgumentTable* vertexUserTable,
                                                               typename Policy::UserArgumentTable* fragmentUserTable,
                                                               bool forIndirectCommandBuffer);
    // encodeAndEmitRenderState for a record other than the context's: the generic path.
    [[gnu::noinline]] void emitRenderStateOf(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                                             typename Policy::UserArgumentTable* vertexUserTable,
                                             typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& bits,
                                             bool forIndirectCommandBuffer);
    // encodeAndEmitRenderState for a draw that is not clean (the generic path, out of the clean draw's way).
    [[gnu::noinline]] void emitDirtyRenderState(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                              typename Policy::UserArgumentTable* vertexUserTable,
                              typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& dirtyBits,
                              bool forIndirectCommandBuffer);
    // encodeAndEmitRenderState for a draw whose record (the context's dirty bits) holds one setter's
    // rebind, entered before any of its own steps: a draw word of binding changes only, with nothing for
    // the steps before the binding steps to do (the clean draw's prologue holds), takes the clean draw's
    // steps when the rebind is alone and its binding steps find nothing to do, else emitBindingDrawState;
    // any other draw the generic path.
    // With `kWordsOnly` for a rebind of buffer table words alone (kSoleWordsOnly), which has no binding step.
    template <bool kWordsOnly>
    [[gnu::noinline, gnu::flatten]] void emitRebindDrawState(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                                                typename Policy::UserArgumentTable* vertexUserTable,
                                                typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer);
    // emitRebindDrawState for any other binding change: the stage words, the binding steps, then the clean
    // draw's steps or, when a program re-emits arguments or the clean steps find no room, the records.
    [[gnu::noinline, gnu::flatten]] void emitBindingDrawState(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                                                typename Policy::UserArgumentTable* vertexUserTable,
                                                typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer);
    // encodeAndEmitRenderState for a draw that took one setter's rebind alone (its binding steps done, its
    // word left in the context's dirty bits) where the clean draw's steps found no room: the stage words,
    // then the records.
    [[gnu::noinline]] void emitReboundDrawRecords(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                                                  typename Policy::UserArgumentTable* vertexUserTable,
                                                  typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer);
    // The state emission's binding steps, once the steps before them ran: the draw's dirty word (the
    // bound stages' bits with the programs' argument groups), the depth ranges, the residency of the
    // slots it names and the kick's flag bytes of written special textures; returns the dirty word.
    [[gnu::always_inline]] inline uint64_t takeDrawBindingChanges(const HAL300::VertexProgramVariant* vertex,
                                                                  const HAL300::FragmentProgramVariant* fragment,
                                                                  typename Policy::UserArgumentTable* vertexUserTable,
                                                                  typename Policy::UserArgumentTable* fragmentUserTable,
                                                                  RenderDirtyBits& dirtyBits, bool forIndirectCommandBuffer);
    // The state emission's records for dirty word `w`, after its binding steps: the dirty record cleared,
    // the bounce buffer, the reservations, a restart when something finds no room, the bound records and
    // the stages' and fixed-function records in the hardware's order.
    [[gnu::noinline]] void emitDirtyDrawRecords(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                                                typename Policy::UserArgumentTable* vertexUserTable,
                                                typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& dirtyBits,
                                                uint64_t w, bool forIndirectCommandBuffer);
    // Its body, inline in emitDirtyRenderState (the generic path pays no second call and frame).
    [[gnu::always_inline]] inline void emitDirtyDrawRecordsInline(const HAL300::VertexProgramVariant* vertex,
                                                                  const HAL300::FragmentProgramVariant* fragment,
                                                                  typename Policy::UserArgumentTable* vertexUserTable,
                                                                  typename Policy::UserArgumentTable* fragmentUserTable,
                                                                  RenderDirtyBits& dirtyBits, uint64_t w, bool forIndirectCommandBuffer);

    // ---- remit: per-draw state emission, scissor and depth-bias references ----
    // What the emission reads of the bound user stages besides the variants (set with them by pipeline
    // binding): the state-load program views and the figures render_draw_records.h describes.
    StageProgramEmission vertexStageEmission, fragmentStageEmission;
    DrawStageFigures vertexStageFigures, fragmentStageFigures;
    // Copies into the four members above what the bound vertex and fragment variants keep, with the
    // bound pipeline's fragment header values and the varying table address of the current provoking
    // vertex; a stage without variant is cleared. Pipeline binding calls it; whatever changes the bound
    // variants or the provoking vertex later must call it again.
    void refreshStageEmissions();
    // Its body, inline at the end of a pipeline switch; the form above runs the same body.
    [[gnu::always_inline]] inline void refreshStageEmissionsInline();
    // Indirect execution's flags; bit 0: the indirect commands inherit the pipeline state, so the draw
    // before them writes no vertex stage.
    uint32_t icbExecutionFlags = 0;
    // ---- indirect command buffers run in the pass (render/render_context_icb.cpp) ----
    // A range of an indirect command buffer's commands: kind 1 direct (first command in the low 32 bits
    // of the value, last in the high 32), kind 0 indirect (the GPU address of the location and length).
    struct IcbExecutionRange {
        uint32_t kind;
        uint64_t value;
    };
    // The API's fronts: a direct range (nothing for a length of 0 or a range past the commands), a range
    // read at GPU time from a buffer (classic) or a GPU address (newer).
    void executeCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t location, uint64_t length);
    void executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(TarnSorrelFamilyIndirectCommandBuffer* icb,
                                                                     TarnSorrelFamilyBuffer* buffer, uint64_t offset);
    void executeCommandsInBuffer_indirectBuffer(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t address);
    void executeCommandsInBufferCommon(TarnSorrelFamilyIndirectCommandBuffer* icb, IcbExecutionRange range);
    // Closes the pending batch: the placeholder links to the side streams (the range stream first, when
    // there is one), whose ends link back to `returnAddress`; every barrier written is counted.
    void patchVDMControlStreamAndReset(void* placeholder, uint64_t returnAddress, uint32_t* barrierCount, uint32_t* unused);
    // The pending batch's placeholder in pool 0 and the GPU address after it.
    uint8_t* icbLinkPlaceholder = nullptr;
    uint64_t icbReturnAddress = 0;
    // The draw counter before and after the last execution call of the API.
    uint32_t icbDrawCounterRange[2] = {};
    // Stream words of the execution (4-byte aligned, contiguous; a pool that cannot grow stops the
    // process), a state block in pool 30 with its state update in `pool`, a barrier with a link after it,
    // and the draw of a driver program (its state blocks and a point draw of `vertexCount` vertices, or
    // of the count at `indirectArguments`; counted), whose draw record is returned.
    uint8_t* icbStreamBytes(uint32_t pool, uint64_t bytes, uint64_t* gpuAddress);
    void icbStreamWord64(uint32_t pool, uint64_t word);
    void icbStateBlock(uint32_t pool, const uint32_t* words, uint32_t count);
    void icbBarrierAndLink(uint32_t pool, uint32_t barrier, uint64_t target, uint32_t* barrierCount);
    // The user buffers a driver program reads (GPU and CPU address each).
    struct IcbProgramBuffer {
        uint64_t gpu;
        const void* cpu;
    };
    uint8_t* emitIcbDriverProgramDraw(uint32_t pool, const RenderPipeline& program, std::span<const IcbProgramBuffer> buffers,
                                      uint32_t vertexCount, std::optional<uint64_t> indirectArguments);
    // A driver vertex program's state-load program, arguments and vertex state record, the record into
    // the stream the allocation flags select (bit 1 pool 1, bit 2 pool 2), its arguments gathered from
    // `user` and `driver` as a draw gathers a user stage's (render_context_draw_state.cpp).
    StageEmissionResult emitDriverVertexProgram(const VertexProgramVariant& v, const HAL300::FixedLayoutUserArgumentTable& user,
                                                VertexDriverArgumentTable& driver, uint32_t allocationFlags, uint64_t reEmitBits);
    // ---- end of indirect command buffers run in the pass
    // The flat-shading code the last draw emitted with (the raster state's initial code).
    uint32_t drawnProvokingVertexCode = 0;
    // Set when a record of a draw found no room in its pool (the pool could not grow even in a restarted
    // pass): the record was skipped, never written past its pool's room. Cleared by nobody; the command
    // buffer's data-buffer overflow flag is set with it.
    bool drawRecordOverflowed = false;
    // The tools dispatch-buffer setter asks the next draw to bind each stage's tools scratch record
    // (slot 62); pipeline binding prepares the 80-byte stateless metadata record the next draw binds at
    // fragment slot 63. All three records are written inside the draw's reservation: a pending one whose
    // pool has no room stays pending for the next draw.
    uint8_t vertexToolsDispatchPending = 0, fragmentToolsDispatchPending = 0;
    uint8_t statelessMetadataPending = 0, statelessMetadataEmitted = 0;
    uint8_t statelessMetadata[80] = {};
    // Newer instance: the change tags of the vertex and fragment argument tables the last draw took
    // (all ones: none yet; a table whose tag is all ones counts as changed at every draw).
    uint64_t emittedArgumentTableTags[2] = {~uint64_t{0}, ~uint64_t{0}};
    // The width code of the ISP face words (bits 8-17 of the front and back face words): point size x 16
    // with a point fill mode, else line width x 16, truncated to 1023.5 (points) or 256 (lines), minus 1.
    static uint32_t lineAndPointWidthCode(float pointSize, float lineWidth, uint64_t triangleFillMode);
    // The vertex stage record of precomputed record `r` for state-load program address `p` and an
    // amplification count `a`.
    static void writeVertexStageRecord(uint8_t* out, const uint32_t (&r)[VertexStageRecordLayout::kWords], uint64_t p,
                                       uint32_t a);
    // Its body, inline in the draws' vertex stage.
    [[gnu::always_inline]] static inline void writeVertexStageRecordInline(uint8_t* out,
                                                                          const uint32_t (&r)[VertexStageRecordLayout::kWords],
                                                                          uint64_t p, uint32_t a);
    // Bit i for each viewport of an emitted raster token (0 to its header's count field) whose scissor
    // pair is not zero: those get a rate-map viewport record.
    static uint32_t rateMapViewportMask(const uint32_t* tokenWords);
    // The rate-map viewport record of viewport i (rectangle v, scissor s) for the token at `tokenAddress`.
    static void writeRateMapViewportRecord(uint8_t* out, uint32_t layerCount, uint64_t tokenAddress, uint32_t i,
                                           const ClipRect& v, const ClipRect& s);

    // Room for the per-pass scissor records of `scissorCount` viewports (pool 8) and one depth-bias record
    // (pool 7), nothing with a device-wide table; a pool that moves (its records copied along) gives the
    // render command its new base. False when the pool could not grow.
    bool reserveScissorSpace(size_t scissorCount);
    bool reserveDepthBiasSpace();

    // ---- descriptor pools ----
    // The device's pool epoch and sampler generation (its sampler count, plus one when not zero) that
    // the pass's driver tables last took, and the hardware pass they belong to: a new pass takes them
    // again at its first draw. `indirectExecutedInPass`: an indirect command buffer ran in the pass, so
    // newly published chunks also enter the kick's list (its commands reach them past the slots).
    uint32_t texturePoolGeneration = 0, samplerPoolGeneration = 0, descriptorPoolsPass = 0;
    // Counts forgetDescriptorPools calls (the geometry stages publish again after one).
    uint32_t descriptorSlotsForgotten = 0;
    uint8_t indirectExecutedInPass = 0;
    // Publishes the chunks of the device's descriptor pools that changed since the pass's tables took
    // them, in both user stages' driver slots (textures 47, 48, 51; acceleration-structure states 54;
    // visible function tables 55; software acceleration structures 57; intersection function tables 68;
    // tensor states 66; samplers 52, with the render command's sampler pool words), marking their
    // argument and resource bits. With `poolResidency` new chunks enter the kick's list (0x80) as well.
    // True when the texture pool works from its fixed sparse range.
    bool publishDescriptorPools(bool poolResidency);
    // Makes the next publication take every pool again: no generation, and the pool slots of both
    // stages' driver tables emptied (an indirect execution's commands reach the chunks past the slots,
    // so the chunks must enter the kick's list again).
    void forgetDescriptorPools();
    // The kick's constants block and what its two handle-table entries name: the current chunks of the
    // device's pipeline-handle pools, published by draws and tile dispatches; a new chunk enters the
    // kick's list (0x80). Project choice (as the compute context's heap-base table): entry 0 is the
    // pipeline-state pool, entry 1 the indirect-command-buffer pool.
    uint8_t* kickConstants = nullptr;
    const GantryAllocationRecord* handleTableRecords[2] = {};
    void publishHandleTablePools();
    // The device's sampler generation the command's sampler-heap words carry (its sampler count plus one,
    // 0 without samplers), and the writing of those words with the sampler pool's base address (nothing
    // without an open command).
    uint32_t samplerHeapGeneration() const;
    // The generation of `samplers` samplers.
    static constexpr uint32_t samplerGenerationOf(uint32_t samplers) { return samplers ? samplers + 1 : 0; }
    void setSamplerHeapWords(uint64_t samplerPoolAddress, uint32_t generation);
    // ---- end of descriptor pools ----

private:
    uint64_t poolBlockBase(uint32_t pool);
    // Reserves every pool's room the draw may need (dirty word `w`); false when some pool could not
    // grow (the submission list is full), the reservations made so far kept. With a mutable rate map a
    // new rate-map batch may open first: `w` then takes the state its patch draw changed.
    bool reserveDrawSpace(uint64_t& w, bool hasVertex);
    // Its body, inline in the draw's records.
    [[gnu::always_inline]] inline bool reserveDrawSpaceInline(uint64_t& w, bool hasVertex);
    // The reservations one by one, each made even after an earlier one failed: what reserveDrawSpace
    // does where not every pool has the room already, or with a mutable rate map.
    [[gnu::noinline]] bool reserveDrawSpaceEach(uint64_t& w, bool hasVertex);
    // A draw with nothing dirty: whether the steps before the emission (stage figures, descriptor pools,
    // always-resident allocations, records to bind, argument-table tags) find nothing changed, and what
    // they then do (the pass's vertex stage word, the built-in state flags, the bounce buffer marked
    // used), after the emission's part.
    [[gnu::always_inline]] inline bool cleanDrawPrologue(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                           const typename Policy::UserArgumentTable* vertexUserTable,
                           const typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer) const;
    [[gnu::always_inline]] inline void finishCleanDrawPrologue(bool hasVertex);
    // A draw whose dirty state asks for no record (nothing dirty, or only what its residency steps
    // already did): when the state emission would only make its reservations and clear the dirty record
    // (no depth ranges to place, no bounce buffer to obtain, no rate-map batch, no restart, every pool
    // with room), does that and answers true; otherwise answers false with nothing changed but possibly
    // reservation ends, which the generic path's reservations set again. `extra`: the room a mesh draw
    // reserves after the common reservations (control stream and inline bytes, each continuing the
    // reservation before it).
    struct ExtraDrawRoom {
        uint64_t streamBytes = 0, inlineBytes = 0;
    };
    [[gnu::flatten]] bool emitCleanDrawState(bool hasVertex, bool hasFragment, bool forIndirectCommandBuffer,
                                             const ExtraDrawRoom* extra = nullptr);
    // The same for a draw without a vertex stage that reserves `extra` (the mesh draw).
    [[gnu::flatten]] bool emitCleanGeometryDrawState(bool hasFragment, bool forIndirectCommandBuffer, ExtraDrawRoom extra);
    // The steps the vertex and mesh draws' state emissions share. The dirty record `bits` starts clean for
    // the next draw; the flag word's first bit goes once rasterization is on.
    void startCleanDirtyRecord(RenderDirtyBits& bits)
    {
        if ((secondDirtyBits & 1) && renderPipeline && rasterState.pipelineRasterizationEnabled) secondDirtyBits &= ~uint64_t{1};
        bits.clear();
    }
    // The fragment stage's residency that dirty word `w` of `bits` asks for: its used buffer slots
    // marked since the last draw, and (classic instance) its used texture slots marked and bound in
    // `table`, each with its written flag.
    void bindFragmentBufferResidency(const RenderDirtyBits& bits, uint64_t w)
    {
        if (!(w & RenderDirtyBits::bufferResidency(RenderDirtyBits::kFragment))) return;
        const DrawStageFigures& f = fragmentStageFigures;
        fragmentBindings.bindFragmentBufferSlots(bits.stage(RenderDirtyBits::kFragment).bufferBind & f.usedBuffers, f.writtenBuffers);
    }
    // A member template, so that the class's explicit instantiation for the newer instance (whose tables
    // have no bound-texture mask) leaves it out.
    template <class Table>
    void bindFragmentTextureResidency(const RenderDirtyBits& bits, uint64_t w, const Table& table)
        requires(Policy::kClassic)
    {
        if (!(w & RenderDirtyBits::textureResidency(RenderDirtyBits::kFragment))) return;
        const DrawStageFigures& f = fragmentStageFigures;
        fragmentBindings.bindFragmentTextureSlots(bits.stage(RenderDirtyBits::kFragment).textureBind & f.usedTextures,
                                                  f.writtenTextures, table.textureBoundMask);
    }
    // emitCleanDrawState's steps, inline in the vertex and mesh draws (render/render_context_clean_draw_inline.h).
    [[gnu::always_inline]] inline bool cleanDrawState(bool hasVertex, bool hasFragment, bool forIndirectCommandBuffer,
                                                      const ExtraDrawRoom* extra);
    // The reservations reserveDrawSpace (and `extra`) make for a draw with nothing dirty when every pool
    // has the room already; false (some reservation ends possibly moved, nothing else) when one would
    // have to grow.
    [[gnu::always_inline]] inline bool reserveCleanDrawSpace(bool hasVertex, const ExtraDrawRoom* extra);
    // The fixed-function steps every draw shares (vertex and mesh paths), in their order: the device-wide
    // depth-bias and scissor lookups (which may ask for a restart), the restart reasons of full lists and
    // per-pass tables, the scissor, depth-bias and depth-bounds updates, and the primitive-processing
    // records of dirty word `w` (the vertex output block given by the caller).
    struct DrawTableLookup {
        uint32_t depthBiasIndex = RasterState::kNoDepthBiasIndex;
        uint64_t depthBiasAddress = 0;
        uint32_t scissorIndex = ClipRectContextGen3::kNoScissorIndex;
        uint64_t scissorAddress = 0;
        bool clipChanged = false;
        // The device tables the indices belong to: a restart that gives the pass other tables makes
        // them stale.
        DeviceTableRef depthBiasTable, scissorTable;
    };
    DrawTableLookup lookupDrawTables(uint64_t& w, bool& restartNeeded, uint64_t& reasons);
    void addDrawRestartReasons(bool roomReserved, bool& restartNeeded, uint64_t& reasons);
    void emitDrawTableUpdates(uint64_t& w, const DrawTableLookup& tables, bool restartedNow);
    // Their bodies, inline where the vertex draws call them; the forms above run the same bodies.
    [[gnu::always_inline]] inline DrawTableLookup lookupDrawTablesInline(uint64_t& w, bool& restartNeeded, uint64_t& reasons);
    [[gnu::always_inline]] inline void addDrawRestartReasonsInline(bool roomReserved, bool& restartNeeded, uint64_t& reasons);
    [[gnu::always_inline]] inline void emitDrawTableUpdatesInline(uint64_t& w, const DrawTableLookup& tables, bool restartedNow);
    // Whether the ISP record asks for bit 16 of the kick's flag word: the device's byte for an indirect
    // command buffer, else a bound fragment program whose second command flag byte is 1.
    bool asksWideLines(bool forIndirectCommandBuffer, bool fragmentBound) const;
    void emitPrimitiveProcessingRecords(uint64_t w, const uint32_t (&vertexOutputBlock)[5], bool wideLines,
                                        bool forIndirectCommandBuffer);
    // Its body (render/render_context_ppp_records_inline.h), inline where a draw knows which bits it holds.
    [[gnu::always_inline]] inline void emitPrimitiveProcessingRecordsInline(uint64_t w, const uint32_t (&vertexOutputBlock)[5],
                                                                            bool wideLines, bool forIndirectCommandBuffer);
    // The scratch and metadata records this draw binds (decided before the dirty word is taken).
    bool drawBindsVertexTools = false, drawBindsFragmentTools = false, drawBindsMetadata = false;
    // Writes a record the draw binds at `slot` of a stage: into its pool's reservation, 16-byte aligned,
    // its address and the pool's buffer in the slot. False (nothing bound) without room.
    template <bool Vertex>
    bool bindDrawRecord(StageBindInfo<Vertex>& stage, uint32_t pool, uint32_t slot, const void* bytes, uint32_t size);
    // A PPP record of `words` in `pool` and its pointer in the control stream; skipped (overflow
    // marked) without room.
    bool emitPPPRecord(uint32_t pool, const uint32_t* words, uint32_t count, uint64_t* gpuAddress = nullptr);
    // Bytes in pool 0 (4-byte aligned) inside the draw's reservation; null (overflow marked) without room.
    uint8_t* takeDrawBytes(uint32_t pool, uint64_t bytes, uint64_t alignment, uint64_t* gpuAddress);
    // Their bodies (render/render_context_ppp_records_inline.h), inline where the PPP records' pool and
    // size are known; the forms above run them.
    [[gnu::always_inline]] inline bool emitPPPRecordInline(uint32_t pool, const uint32_t* words, uint32_t count,
                                                           uint64_t* gpuAddress = nullptr);
    [[gnu::always_inline]] inline uint8_t* takeDrawBytesInline(uint32_t pool, uint64_t bytes, uint64_t alignment,
                                                               uint64_t* gpuAddress);
    // The stage programs with their argument blocks gathered from the stage's tables as the variant's
    // gather lists direct (the fragment stage's variant is the bound one).
    void emitVertexStage(const HAL300::VertexProgramVariant& vertex, typename Policy::UserArgumentTable* userTable);
    void emitFragmentStage(typename Policy::UserArgumentTable* userTable, uint64_t w);
    // Takes the device's depth read-write bounce buffer for the pass (state 1), in both resource lists.
    void obtainDepthBounceBuffer();
    // The CPU address of an argument block just taken at `gpuAddress` from `pool`.
    uint8_t* argumentBlockAt(uint32_t pool, uint64_t gpuAddress);
    // With a mutable rate map: one viewport record per viewport whose token scissor pair is not zero.
    void emitRateMapViewportRecords(const uint32_t* tokenWords, uint64_t tokenAddress);
    void markDrawOverflow();
    // The raster token's pool: 31 in data-buffer class 0, else the PPP pool.
    uint32_t rasterTokenPool() { return dataBufferAllocator.protectionOptions() == 0 ? kPoolPerCoreGroup : kPoolPPP; }
    uint32_t fragmentArgumentPool() { return dataBufferAllocator.protectionOptions() == 0 ? 11u : kPoolFragmentInline; }

public:
    // ---- end of remit ----

    // ---- API-side state ----
    void addSplitHandler(SplitHandler handler) { splitHandlers.push_front(std::move(handler)); }
    void updateFence(uint16_t id);
    void waitForFence(uint16_t id);
    // ---- depth/stencil usage of the kick ----
    // The raster state's operations that also say which depth and stencil contents the kick reads and
    // writes: the pass's load-flag word gathers them, its pending value is the last state's.
    void setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state);
    void setDepthTestMinBound_maxBound(float minBound, float maxBound);
    // ---- end of depth/stencil usage of the kick ----

    // ---- role of the kick ----
    // Whether this kick begins the pass as the GPU sees it (applies the load actions) and whether the pass
    // ends with it. The classic encoder answers from its parallel sub-encoder roles and splits; the newer
    // one from its chain flags.
    bool kickIsFresh() const
    {
        if constexpr (Policy::kClassic) return !passRestarted && (!parallelSubEncoder || firstParallelSubEncoder);
        else return opensChain();
    }
    bool kickEndsPass() const
    {
        if constexpr (Policy::kClassic) return lastParallelSubEncoder || (!splitInProgress && !parallelSubEncoder);
        else return closesChain();
    }
    // Chain flags of the newer generation's encoders: a suspending encoder (options bit 0) opens a chain,
    // a resuming one (bit 1) closes it, either is a member whose pass the merge joins.
    bool chainFirst = false;
    bool chainLast = false;
    bool chainMember = false;
    bool passEnded = false;   // set by the merge
    bool restarting = false;  // only while a restart ends the current hardware pass
    bool restarted = false;   // set by the first restart, never cleared
    uint32_t hardwarePassCount = 1;
    bool workEncoded = false;
    bool pipelineBound = false;
    bool closesChain() const { return passEnded || (!restarting && (!chainMember || chainLast)); }
    bool opensChain() const { return !restarted && (!chainMember || chainFirst); }

    // ---- control stream ----
    // Appends words to the VDM stream (pool 0) inside a reservation; false when the pool has no room.
    bool emitVDMWords(const uint64_t* words, uint32_t count);
    // Copies a block into the PPP pool (30) and appends its state-update word; false without room.
    bool emitPPPBlock(const void* block, uint32_t bytes);
    // A PPP state block: its bytes and their count.
    struct PPPBlock {
        const void* bytes;
        uint32_t size;
    };
    // Emits the blocks as emitPPPBlock emits each in turn (the same words, positions and reservations),
    // stopping at the first that finds no room (false); then `trailingWord`, when given, as
    // emitVDMWords(trailingWord, 1) appends it.
    bool emitPPPBlocks(std::span<const PPPBlock> blocks, const uint64_t* trailingWord = nullptr);
    // Its one pass, taken when every reservation of those steps finds its room in the pools' current
    // buffers; false, with nothing written, otherwise. Inline (render/render_context_ppp_blocks.h) for a
    // caller that writes its blocks on every call. `adjacent`: the caller's blocks lie one after another
    // in its memory and each is a whole number of words, so that they land one after another too and are
    // copied at once.
    [[gnu::always_inline]] inline bool emitPPPBlocksInOnePass(std::span<const PPPBlock> blocks, const uint64_t* trailingWord,
                                                              bool adjacent = false);
    uint64_t vdmCursorAddress();
    // ---- control stream alignment ----
    // The VDM stream is read as one contiguous run of 32-bit words. Writers that place their words at
    // 8 bytes take them here: `bytes` at `alignment` of pool 0 (after reserving them when `reserve` is
    // set), with the word an alignment step skips written as the stream's no-op, so that no stale word
    // lies between two tokens. Null when the pool has no room.
    uint8_t* takeVDMStreamBytes(uint64_t bytes, uint64_t alignment, bool reserve, uint64_t* gpuAddress = nullptr);
    // ---- end of control stream alignment ----
    // Gantry trace event of the render pass, when GPU tracing is on.
    void traceRenderEvent(uint32_t subcode, uint64_t a, uint64_t b) const;

    // ---- members (the order of the pass's use) ----
    bool firstParallelSubEncoder = false;
    bool parallelSubEncoder = false;
    bool passRestarted = false;
    bool lastParallelSubEncoder = false;
    bool splitInProgress = false;
    ContextSwitchSizes contextSwitcher{};
    RenderUSCStateLoader uscStateLoader;
    HAL300::Framebuffer* framebuffer = nullptr;
    // From the framebuffer's tile-data regions: T0-T5.
    uint32_t tileTableCounts[6] = {};
    uint32_t framebufferWidthInTiles = 0;
    SpillInfoGen4 tileSpill;
    uint32_t tileSpillLargest = 0;
    RenderTileDispatchSWEndOfTile swEndOfTile;
    // Override word of indirect execution: bits 31 and 30 give the texture-layout hint bytes.
    uint32_t indirectExecutionOverride = 0;
    PointerWithOnDemandObjectCreation<typename Policy::TessellationContext> tessellationContext;
    PointerWithOnDemandObjectCreation<typename Policy::GeometryContext> geometryContext;
    bool geometryStageUsed = false;
    bool geometryStatePending = false;
    bool attachmentReadPipelineBound = false;
    // The device's built-in-state byte, copied at creation.
    uint8_t deviceBuiltinStateFlag = 0;
    // With a bound pipeline whose runtime state of `stage` asks for the built-in state: ORs the inverse
    // of the device's byte into the kick's flag byte `field`.
    void orBuiltinStateFlag(uint32_t stage, const SysRecordField& field);
    // What orBuiltinStateFlag does for a draw's vertex and fragment stages, from the stages that ask for
    // the built-in state.
    [[gnu::always_inline]] inline void orDrawBuiltinStateFlags();
    // The stages of the bound pipeline whose main runtime state asks for the built-in state (bit
    // 1 << stage): taken when a draw first sees the bound pipeline, and again once another pipeline is
    // bound or a binding forgot them, so that draws call the flag step only for those stages.
    uint32_t builtinStateStagesOfBoundPipeline()
    {
        if (!builtinStateKnown || renderPipeline != builtinStatePipeline) takeBuiltinStateStages();
        return builtinStateStages;
    }
    void forgetBuiltinStateStages() { builtinStateKnown = false; }
    static constexpr uint32_t builtinStateBit(uint32_t stage) { return 1u << stage; }
    void takeBuiltinStateStages();
    const void* builtinStatePipeline = nullptr;
    bool builtinStateKnown = false;
    // fragmentStageEmission and fragmentStageFigures hold their empty values (only refreshStageEmissions
    // writes them), so a refresh without fragment variant leaves them as they are. Kept here, in the
    // padding before the next word.
    bool fragmentStageEmissionEmpty = true;
    uint32_t builtinStateStages = 0;
    // Set once a pipeline with an explicit visibility group is bound, and kept for the encoder: such a
    // pipeline's per-tile data cannot survive a split, so the pass does not split for room and its kicks
    // end as a memoryless framebuffer's do. One flag for both instances.
    bool splitForbidden = false;
    bool passHasDraws = false;
    bool convertedToFastClear = false;
    bool depthStoreStallPending = false;
    bool fragmentVariantForbidsDepthStoreControl = false;

    PPPEncoderGen7::RasterToken rasterToken;
    ClipRectRenderState clipState;
    ClipRectContextGen3 clipRectContext;
    RenderDirtyBits dirtyBits;
    uint64_t secondDirtyBits = 0;
    StageBindingServices bindingServices;
    StageBindInfo<true> vertexBindings;
    StageBindInfo<false> fragmentBindings;
    RasterStateServices rasterServices;
    RasterState rasterState;

    // Visibility results of the pass.
    bool visibilityClearEnabled = false;
    bool visibilityUsed = false;
    uint32_t visibilitySlotCount = 0;
    uint64_t visibilityClearLinkAddress = 0;   // GPU address of the reserved word before the clear draw
    uint64_t* visibilityClearLinkWord = nullptr;

    SpillInfoGen4 vertexSpill;
    SpillInfoGen4 fragmentSpill;
    std::forward_list<SplitHandler> splitHandlers;
    TarnStreamHardwareCommandRec* streamCommand = nullptr;
    TarnRenderCommandRec* renderCommand = nullptr;
    const void* vertexVariant = nullptr;
    const void* fragmentVariant = nullptr;
    const void* renderPipeline = nullptr;
    // Fences waited for and updated by the vertex and fragment halves of the kick.
    std::unique_ptr<FenceList> vertexWaitFences, vertexUpdateFences, fragmentWaitFences, fragmentUpdateFences;
    KLNObject* rateMap = nullptr;
    uint32_t depthReadWriteWA = 0;
    bool depthReadWriteWAEnteredMode3 = false;
    bool forceStallZStoreWA = false;
    // The depth-store stall block: the GPU address of its first word and where its return link goes.
    uint64_t stallBlockAddress = 0;
    uint64_t* stallBlockReturnWord = nullptr;
    uint32_t splitCount = 1;
    uint32_t vertexBarrierCount = 0;
    RenderCounterSamplingContextGen1 counterSampling;
    RqpContinueKeyGen1 continueKey;
    RayPayloadSizeAlignImpl vertexRayPayload, fragmentRayPayload;
    ScsParametersAllocation vertexScs, fragmentScs;
    uint8_t effectiveColorMap[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t colorAttachmentMap[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    GantryKilnResource* privateData = nullptr;
    uint64_t privateDataOffset = 0;
    uint64_t telemetryWords[2] = {};
    std::vector<TarnTimestampEntry> timestamps[4];
    // The pass's load-flag word and its pending value (taken at the end of each kick).
    uint16_t loadFlagWord = 0, pendingLoadFlagWord = 0;
    // Draw records and primitive statistics of the kick.
    uint32_t drawRecordCount = 0;
    uint32_t passPrimitiveCount = 0;
    bool primitiveCountExact = true;
    uint64_t kickFlags = 0;
    // The generation of the device's always-resident allocations the kick's list holds; none while the
    // kick has not added them (the newer instance adds them once a pipeline is bound).
    std::optional<uint32_t> residentGeneration;
    // Adds every always-resident allocation of the device to the kick's list, unless the list holds
    // their current generation already, and keeps that generation.
    void refreshAlwaysResidentAllocations();
    // The framework's resource lists of the pass: what the application's resources and the driver's
    // own (the attachments' companions) the pass uses.
    KLNResourceList apiResources, internalResources;
    uint32_t subEncoderIndex = 0;
    KLNRenderCommandEncoder* apiEncoder = nullptr;
    const KLNRenderPassDescriptor* descriptor = nullptr;

    // ---- rpipe: render pipeline binding ----
    // The bound pipeline and its vertex and fragment variants are `renderPipeline`, `vertexVariant` and
    // `fragmentVariant` above (not owned; null before the first binding or without the stage); the
    // accessors give them their types. The pipeline's rasterization flag is `rasterState.pipelineRasterizationEnabled`,
    // the spill configurations `vertexSpill` and `fragmentSpill` (the tile dispatch's `tileSpill`), the
    // ray payload accumulators `vertexRayPayload` and `fragmentRayPayload`, the pass's fragment spill base
    // (a, b, c, d0, d1, e) the tile-table counts `tileTableCounts`.
    const RenderPipeline* boundPipeline() const { return static_cast<const RenderPipeline*>(renderPipeline); }
    const Tarn::FragmentProgramVariant* boundFragmentVariant() const
    {
        return static_cast<const Tarn::FragmentProgramVariant*>(fragmentVariant);
    }
    // Merges the bound pipeline's raster words for fragment variant `fragment` (deriving them from the
    // pass's draw buffers for pipelines whose render targets are bound late) and clears
    // `renderTargetsChanged`.
    void updateFragmentShaderISPState(const Tarn::FragmentProgramVariant* fragment);
    // Rebuilds the stateless metadata record (colour formats, blend colour, driver values) and marks it
    // pending for the next draw when it changed.
    void bindStatelessPsoMetadataArgumentBuffer(bool force, bool fromPipeline);
    // The explicit visibility group of the bound pipelines (`splitForbidden` says one had a group).
    uint32_t visibilityGroupID = 0;
    uint8_t visibilityGroupChanged = 0;
    // Bit 3: the vertex configuration grew the USC spill buffer; bit 4: the fragment configuration did.
    uint8_t spillBufferGrown = 0;
    // A bound fragment variant writes buffers or textures (sticky).
    bool fragmentWritesMemory = false;
    // The stateless metadata record (StatelessMetadataLayout) is `statelessMetadata` above: the next draw
    // copies it into fragment slot 63 while `statelessMetadataPending` is set.
    // What the output map reads of the bound pipeline (`outputMapPipeline` points to it once one is bound;
    // the type is the pass lifecycle's, below).
    struct OutputMapPipeline;
    std::unique_ptr<OutputMapPipeline> boundOutputMapPipeline;
private:
    void bindVertexStage(const RenderPipeline& pipeline, uint32_t& residencyBits);
    void bindFragmentStage(const RenderPipeline& pipeline, uint32_t& residencyBits);
    void bindTileStage(const RenderPipeline& pipeline);
    void applyNoFragmentRasterWords();
    void bindRuntimeStateBuffers(const RenderPipeline& pipeline);
    void bindScsTables(const RenderPipeline& pipeline);
    // The trace event of a newly bound variant (while device tracing is on).
    void traceNewVariant(uint32_t code, const Tarn::ProgramVariant& variant) const;
    // ---- pipeline binding: command flag bytes, pass words, register trace ----
    // ORs `bits` into a byte field of the pass's render command (nothing without an open command).
    void orRenderCommandByte(const SysRecordField& field, uint8_t bits);
    // The trace event of a newly bound stage's linked temporary registers (`code`), when not zero.
    void traceStageRegisters(uint32_t code, const RenderPipeline& pipeline, uint32_t stage) const;
public:
    // The context's two pass words, which binding a fragment stage copies into the render command.
    // Project choice: nothing in this encoder sets them yet, so they stay 0.
    uint32_t passWord32 = 0;
    uint64_t passWord64 = 0;
private:
    // ---- end of pipeline binding: command flag bytes, pass words, register trace ----
public:
    // ---- end of rpipe ----

    // ---- newer-generation encoder state ----
    // Encoder options of the newer generation: the pass continues in a later encoder (suspending) or
    // continues an earlier encoder's pass (resuming).
    static constexpr uint64_t kEncoderOptionSuspending = 1, kEncoderOptionResuming = 2;
    // Counted draws that a stream link replaced later; the encoder's commandBatchIdOffset at its end.
    uint32_t skippedDrawCount = 0;
    // The counter filter range of the pass (first and last batch).
    uint32_t counterFilterFirstBatch = 0, counterFilterLastBatch = 0xFFFFFFFFu;
    RenderIndirectExecutionContextGen4 indirectExecution;
    // Argument tables bound to the vertex, fragment and tile stages (retained) and the cached positions
    // of those tables (all ones: none cached).
    static constexpr uint64_t kNoArgumentTablePosition = ~uint64_t{0};
    Ref<KLNObject> argumentTables[3];
    uint64_t argumentTablePositions[3] = {kNoArgumentTablePosition, kNoArgumentTablePosition, kNoArgumentTablePosition};
    // The pass's rate map, retained for the patch draw of a restart (newer generation).
    Ref<KLNObject> retainedRateMap;
    // Whether the vertex start of a draw is passed to the vertex stage.
    bool passDrawStart = true;
    // ---- end of newer-generation encoder state ----

    // ---- rclassic: classic stage setters, vertex amplification, memory barrier, depth copy ----
    // The classic instance's texture binder of a stage (`Vertex`: the vertex stage; `Api`: the binder the
    // API encoder calls). It records the binding in the resource-group usage and fills the slot's texture
    // record, masks and resource records; its callers mark the dirty bits and add the texture to the API
    // list. The fragment form counts each bound texture in the pass's fragment texture counts.
    template <bool Vertex, bool Api>
    void setTexture(StageBindInfo<Vertex>& stage, TarnSorrelFamilyTexture* texture, uint32_t slot)
        requires Policy::kClassic;
    // Vertex buffers of slots first .. first + count - 1 (strides null: attribute stride 0). The API
    // encoder binds one slot through the vertex binding block itself.
    void setVertexProgramBuffers(GantryKilnResource* const* buffers, const uint64_t* offsets, uint32_t first,
                                 uint32_t count, const uint64_t* strides) requires Policy::kClassic;
    // Makes `count` views current with `mappings` (null: the default mappings) and binds their copy at
    // vertex driver slot 58. A count outside 1-8 is reported and changes nothing (false); so does a copy
    // the vertex inline pool cannot hold (the kick is voided then).
    bool setVertexAmplificationCount(uint32_t count, const KLNVertexAmplificationViewMapping* mappings);
    // The render-pass memory barrier between the stages of `afterStages` and `beforeStages` (bits: 1
    // vertex, 2 fragment, 4 tile, 8 object, 16 mesh).
    void memoryBarrier(uint32_t afterStages, uint32_t beforeStages) requires Policy::kClassic;
    // The command after the pass: the depth/stencil resolve (`resolve`) or the copy of the depth bounce
    // buffer back into the depth attachment; `signalFences` makes it signal the fragment update fences.
    void encodeDepthCopy(bool resolve, bool signalFences);
    // Raises `spill` for the pass's driver programs with per-tile requirements A and B (bytes per tile
    // pixel x 32) as the fragment half of a kick does; true when it grew.
    bool raiseFragmentSpillConfig(SpillInfoGen4& spill, uint32_t perTileA, uint32_t perTileB);

    static constexpr uint32_t kMaxViewMappings = 8;
    static constexpr uint32_t kSlotViewMappings = 58;
    // The current view mappings and the default ones (all zero).
    KLNVertexAmplificationViewMapping viewMappings[kMaxViewMappings] = {};
    static constexpr KLNVertexAmplificationViewMapping kDefaultViewMappings[kMaxViewMappings] = {};
    // The depth read-write bounce buffer of the pass (retained while held); its state is
    // `depthReadWriteWA` (0 none, 1 obtained, 2 used by a draw, 3 set by the end of the pass).
    Ref<TarnBuffer> depthBounceBuffer;
    // Tests: whether the device honours render-pass memory barriers (-1: ask the device, once).
    static inline int renderMemoryBarrierForTesting = -1;
    // ---- end of rclassic ----

    // ---- rnext: the newer generation's encoder operations ----
    // These operations use the context's existing members under their own names: the draw count is
    // `drawRecordCount`, the pass barrier count `vertexBarrierCount`, the 128-bit usage mask
    // `telemetryWords`, `directWorkOnly` is `primitiveCountExact`, the primitive count
    // `passPrimitiveCount`, the depth bounds and state words those of `rasterState`.
    // Stage bits of the newer generation's encoder stage masks.
    static constexpr uint64_t kEncoderStageVertex = 1, kEncoderStageFragment = 2, kEncoderStageTile = 4,
                              kEncoderStageObject = 8, kEncoderStageMesh = 16;
    static constexpr uint32_t kThreadgroupMemoryIndices = 35;
    static constexpr uint32_t kToolsDispatchSlot = 67, kToolsDispatchIndices = 3;
    // The core objects of the argument tables bound to the vertex, fragment and tile stage (the tables
    // themselves are retained in `argumentTables`; their cached positions are `argumentTablePositions`).
    HAL300::ConfigurableLayoutUserArgumentTable* argumentTableCores[3] = {};
    // The indexed-draw flag: whether the last draw was indexed.
    bool lastDrawIndexed = false;
    // Project choice: the framebuffer keeps no strip-restart flag of its own; the context keeps it, off
    // unless set, so indexed draws restart primitives at the restart index for every type.
    bool stripRestartFlag = false;
    // Threadgroup-memory offsets of the tile and fragment stages (bit 31 marks an entry as set). Project
    // choice: kept in the context beside the driver tables (the classic setter also writes them there).
    uint32_t tileThreadgroupMemoryOffsets[kThreadgroupMemoryIndices] = {};
    uint32_t fragmentThreadgroupMemoryOffsets[kThreadgroupMemoryIndices] = {};
    uint32_t objectThreadgroupMemoryLengths[kThreadgroupMemoryIndices] = {};
    // The tile-stage tools dispatch addresses (those of the vertex and fragment stages live in their
    // driver slots 67-69; their pending flags are kept with the draw's metadata records).
    uint64_t tileToolsDispatchAddresses[kToolsDispatchIndices] = {};
    uint32_t visibilityRecordIndex = 0;

    // Binds `table` (with its core) to the stages of `stages` (bits 1, 2, 4) whose table differs.
    void setArgumentTable_atStages(KLNObject* table, HAL300::ConfigurableLayoutUserArgumentTable* core, uint64_t stages);
    // The draws. Each writes its record to pool 0 after the state emission; a type without a primitive
    // code draws nothing, and a record the stream has no room for voids the kick (reported).
    void drawPrimitivesNext(uint64_t type, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                            uint64_t baseInstance);
    void drawIndexedPrimitivesNext(uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexAddress,
                                   uint64_t indexBufferLength, uint64_t instanceCount, int64_t baseVertex,
                                   uint64_t baseInstance);
    void drawPrimitivesIndirectNext(uint64_t type, uint64_t indirectAddress);
    void drawIndexedPrimitivesIndirectNext(uint64_t type, uint64_t indexType, uint64_t indexAddress,
                                           uint64_t indexBufferLength, uint64_t indirectAddress);
    // `setVertexAmplificationMode:value:`: false (reported, nothing changed) for a view count of 0 or
    // more than the 8 stored view mappings.
    bool setVertexAmplificationModeNext(uint64_t mode, uint32_t value);
    void setVisibilityResultModeNext(uint64_t mode, uint64_t offset);
    void setThreadgroupMemoryLength_offset_atIndexNext(uint64_t offset, uint64_t index);
    void setObjectThreadgroupMemoryLength_atIndexNext(uint64_t length, uint64_t index);
    void setToolsDispatchBufferSPINext(uint64_t address, uint64_t index, uint64_t stages);
    // Physical colour attachment k of logical k from `map` (null: the identity), then the output map.
    void setColorAttachmentMapNext(const uint8_t* map);
    // Barriers: queue-stage barriers go to the barrier tracker; encoder-stage barriers write a stream
    // barrier or restart the pass after fragment work when the device has render memory barriers.
    void barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before, uint64_t options);
    void barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t after, uint64_t before, uint64_t options,
                                                               bool renderMemoryBarrier);
    // Fences of encoder stages: the vertex-side or fragment-side update (or wait) lists.
    void fenceEncoderStages(uint16_t fenceId, uint64_t stages, bool update);
    // A timestamp of `storage` (a heap of `heapCount` entries) at entry `index`.
    void writeTimestampAfterStages(TarnCounterStorage* storage, uint64_t heapCount, uint64_t index, uint64_t stages);

private:
    // The common steps of a draw before its record (draw-parameter slots, indexed flag, primitive type,
    // state emission); the record then goes to pool 0 and the counters move on. Both instances draw
    // through them. `indirectResource` is the argument buffer's record (null: not known), which the
    // draw-parameter slots pointing into it take as their resource.
    enum class DrawKind { Direct, DirectIndexed, Indirect, IndirectIndexed };
    void prepareDrawNext(DrawKind kind, uint64_t type, uint32_t drawStart, uint32_t baseInstance, uint64_t indirectAddress,
                         const GantryAllocationRecord* indirectResource = nullptr);
    // Out of line: appendDrawRecordInline.
    bool appendDrawRecordNext(const uint8_t* bytes, uint32_t size);
    // The record's append, inline for a draw that builds its record where it writes it: with the record's
    // size and words known there, they are stored straight into the stream, with no copy of the record
    // through memory and no call.
    [[gnu::always_inline]] bool appendDrawRecordInline(const uint8_t* bytes, uint32_t size)
    {
        // A record is never written without room: the kick is voided instead (its work is lost and reported).
        uint8_t* out = dataBufferAllocator.allocate(kPoolVDM, size, 4);
        if (!out) {
            voidKick("the draw record does not fit into the control stream");
            return false;
        }
        std::memcpy(out, bytes, size);
        ++drawRecordCount;
        return true;
    }
    bool appendBarrierWordNext(uint32_t code);

public:
    // ---- end of rnext ----

    // ---- classic draws: direct, indexed and indirect draws, patch draws ----
    // The classic encoder's draws write the same VDM draw records as the newer one's (vdm_draw_records.h)
    // through the same preparation; they take buffers instead of addresses. The restart flag and index
    // are the encoder's (`rasterState`), limited by `stripRestartFlag`; the draw-parameter base vertex of
    // non-indexed draws is the vertex start while `passDrawStart` is set. Each refuses bad input with a
    // report and writes nothing then: a primitive type without a code (10 and 11, or 9 outside direct
    // non-indexed draws), an index type other than 0 or 1, a count, start or instance that does not fit
    // the record's 32-bit word, a null index or argument buffer, an index offset that is not a multiple
    // of the index size, arguments that are misaligned or do not lie inside their buffer. Zero counts are drawn (the hardware makes no primitive of them).
    void drawPrimitivesClassic(uint64_t type, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                               uint64_t baseInstance) requires Policy::kClassic;
    void drawIndexedPrimitivesClassic(uint64_t type, uint64_t indexCount, uint64_t indexType, TarnBuffer* indexBuffer,
                                      uint64_t indexBufferOffset, uint64_t instanceCount, int64_t baseVertex,
                                      uint64_t baseInstance) requires Policy::kClassic;
    void drawPrimitivesIndirectClassic(uint64_t type, TarnBuffer* indirectBuffer, uint64_t indirectBufferOffset)
        requires Policy::kClassic;
    void drawIndexedPrimitivesIndirectClassic(uint64_t type, uint64_t indexType, TarnBuffer* indexBuffer,
                                              uint64_t indexBufferOffset, TarnBuffer* indirectBuffer,
                                              uint64_t indirectBufferOffset) requires Policy::kClassic;
    // ---- tessellation: patch draws and factor setters ----
    // Patch draws and the tessellation factor setters go to the tessellation context, made on first use
    // in a block of the device's free list (both instances install its callbacks at creation). A patch
    // draw counts one record; `controlPointIndexBuffer` is null for the plain forms. Refused with a
    // report, drawing or changing nothing: a pipeline without a post-tessellation vertex program, no
    // factor buffer, a count, start or instance that does not fit the record's 32-bit word, indirect
    // arguments that are null, misaligned or outside their buffer, a factor buffer offset past its end
    // or an instance stride past 32 bits.
    void installTessellationContext();
    void setTessellationFactorScaleClassic(float scale) requires Policy::kClassic;
    void setTessellationFactorBufferClassic(TarnBuffer* buffer, uint64_t offset, uint64_t instanceStride)
        requires Policy::kClassic;
    void drawPatchesClassic(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                            TarnBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                            TarnBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
                            uint64_t instanceCount, uint64_t baseInstance, const char* method) requires Policy::kClassic;
    void drawPatchesIndirectClassic(uint64_t controlPointsPerPatch, TarnBuffer* patchIndexBuffer,
                                    uint64_t patchIndexBufferOffset, TarnBuffer* controlPointIndexBuffer,
                                    uint64_t controlPointIndexBufferOffset, TarnBuffer* indirectBuffer,
                                    uint64_t indirectBufferOffset, const char* method) requires Policy::kClassic;
private:
    // The tessellation context for a patch draw, with the bound pipeline's settings (null, reported
    // under `method`, when the bound pipeline has no post-tessellation vertex program or no context can
    // be made).
    typename Policy::TessellationContext* patchDrawContext(const char* method) requires Policy::kClassic;
    // The render-context steps around a patch draw: the record range, telemetry, the three driver
    // values and the tessellation dirty bits.
    void beginPatchDraw(uint32_t controlPointsPerPatch, bool hasPatchIndexBuffer, std::optional<uint32_t> baseInstance)
        requires Policy::kClassic;
public:
    // ---- end of tessellation ----

    // ---- tile dispatch: tile programs run once per tile as full-tile draws ----
    // The pass's tile size in pixels.
    uint64_t tileWidth() const { return framebuffer ? framebuffer->tileWidth : 0; }
    uint64_t tileHeight() const { return framebuffer ? framebuffer->tileHeight : 0; }
    // Origin (0, 0, 0), the framebuffer's width and height, depth 1.
    KLNRegion framebufferRegion() const;
    // `dispatchThreadsPerTile:` and its form with a condition (`recordRange`: the call's record range is
    // kept, which the forms with a condition do not do); the forms with a region go through the rate
    // map; the reset dispatch runs the tile size with condition 3 and makes the next draw send its
    // primitive and raster state again.
    void dispatchThreadsPerTile(const KLNSize& threadsPerTile, uint32_t condition, bool recordRange);
    void dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region,
                                         std::optional<uint32_t> renderTargetArrayIndex, uint32_t condition,
                                         bool recordRange);
    void resetTileCondition();
    // The region through the pass's rate map (an immutable map gives physical regions, one per layer
    // without an array index); without a map the region as it is.
    void dispatchWarpedThreads(const KLNSize& threadsPerTile, const KLNRegion& region,
                               std::optional<uint32_t> renderTargetArrayIndex, uint32_t condition);
    // One dispatch over `regions`, restarting the pass once when it cannot be placed; a dispatch that
    // still cannot be placed marks the kick's draw overflow and is not executed.
    void dispatchThreadsImpl(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                             std::optional<uint32_t> renderTargetArrayIndex, uint32_t condition);
    // Writes the dispatch's records and draw; `restartNeeded` is set (the draw not written) when the
    // kick's resource list is full, a restart is pending, or a pool cannot provide its room (nothing is
    // written past a pool's room). Threads per tile above the tile program's maximum drop the dispatch.
    // (Inline in the dispatch with the restart rule, its one caller.)
    [[gnu::always_inline]] inline void emitTileDispatch(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                                        std::optional<uint32_t> renderTargetArrayIndex, uint32_t condition,
                                                        bool& restartNeeded);
    // A driver program drawn as the fragment stage of a tile dispatch (the software end of tile): its
    // view, a copy of its argument table, its fragment-state template and varying-table address.
    struct TileDispatchFragmentStage {
        DriverProgramView view;
        EndOfTileDriverArgumentTable table;
        uint32_t templateWords[7];
        uint64_t varyingAddress;
    };
    // The records and the draw of a dispatch of `program` (the fixed state, the fragment stage when
    // given, the scissor); false (restartNeeded set) when it was not drawn.
    // `tileProgram`: the bound pipeline's tile program is the fragment stage (its state-load program and
    // arguments, its dispatch-information block when it reads one, its fragment-state record).
    bool emitTileDispatchDraw(const HAL300::TileDispatchVertexProgramVariant* program, const TileDispatchDrawCounts& counts,
                              uint32_t condition, TileDispatchFragmentStage* fragment, bool& restartNeeded,
                              bool tileProgram = false);
    // Its body, inline where the pass-wide dispatch runs it.
    [[gnu::always_inline]] inline bool emitTileDispatchDrawInline(const HAL300::TileDispatchVertexProgramVariant* program,
                                                                  const TileDispatchDrawCounts& counts, uint32_t condition,
                                                                  TileDispatchFragmentStage* fragment, bool& restartNeeded,
                                                                  bool tileProgram);
    // What a dispatch makes resident for the bound tile program (its pipeline's allocations, its linked
    // symbol and module tables at slots 59 and 60, the buffers and textures of the slots it uses) and the
    // threads per tile and render area in tiles it reads from its driver table.
    void bindTilePipelineResources();
    // The device's descriptor pools the tile program reads through its driver table (textures at slots
    // 47, 48 and 51, samplers 52, structures 54, function-table entries 55 and 57, tensors 66,
    // intersection tables 68).
    void bindTileDevicePools();
    // The device's indirect-command-buffer heap version whose chunks a kick's list last took for a tile
    // dispatch (all ones: none yet), and that kick.
    uint32_t tileICBHeapVersion = ~0u, tileICBHeapKick = 0;
    [[gnu::always_inline]] inline void storeTileDispatchInformation(const KLNSize& threadsPerTile);
    KLNSize tileDispatchThreads{};
    // Dispatches dropped because the bound tile program has no finished state-load program.
    uint32_t tileProgramMissingCount = 0;
    // The software end of tile of the pass's framebuffer as a dispatch over the render area; true when it
    // was drawn or has nothing to do (no program, no slot to store, tiles larger than its threads).
    bool emitSWEndOfTileDispatch();
    uint32_t swEndOfTileDispatchCount = 0;
    // Running maximum of the temporary registers of the pass's tile-stage programs (the software end of
    // tile raises it; pipeline binding raises it by each bound tile stage).
    uint32_t maxTileTemporaryRegisters = 0;
    // Raises it to a bound tile pipeline's linked tile-stage register count (pipeline binding calls it).
    void raiseTileTemporaryRegisters(const RenderPipeline& pipeline);
    // The tile-dispatch vertex programs raised the kick's vertex spill sizing; the next plain or
    // indirect dispatch rewrites the vertex descriptor from it.
    bool tileDispatchVertexSpillGrew = false;
    void allocateTileDispatchVertexSpill();
    // The vertex spill configuration as the last dispatch's merge left it, with the spill values it
    // merged: the same values merged into that same configuration again change nothing.
    struct TileDispatchSpillMerge {
        bool made = false;
        uint32_t values[8] = {};
        SpillInfoGen4::SpillConfig after;
    };
    TileDispatchSpillMerge tileSpillMerge;
    // A plain dispatch (one region, no index) whose inputs are unchanged, drawn by
    // `emitKeptTileDispatchDraw`, with the rest of what `dispatchTileWork` does for it; false, with
    // nothing changed, when the kept values do not serve (`dispatchTileWork` then runs, and does not
    // try the kept draw again).
    [[gnu::always_inline]] inline bool dispatchKeptTileWork(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                                            std::optional<uint32_t> index, uint32_t condition);
    // The dispatch with the restart rule: plain, or (with `tableAddress`) with its per-region table in
    // memory, whose address comes back; false when it was not placed.
    bool dispatchTileWork(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                          std::optional<uint32_t> index, uint32_t condition, uint64_t* tableAddress);
    void emitIndirectTileDispatch(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                  std::optional<uint32_t> index, uint32_t condition, bool& restartNeeded,
                                  uint64_t& tableAddress);
    // Through a mutable rate map: the dispatch with its table in memory, then its record in the rate-map
    // batch (a new batch, behind a new patch draw, whenever pool 21 moved to a new block or the kick is new).
    void dispatchMutableWarpedThreads(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                      std::optional<uint32_t> index, uint32_t condition, uint32_t layerCount);
    // Reserves `recordBytes` of rate-map records in pool 21, opening a new batch when the pool moved or
    // the kick has none; false without room. A previous patch draw that received no record is jumped
    // over by a stream link from its first words (`rateMapPatchStart`) to the stream behind it
    // (`rateMapPatchEnd`), counted in `skippedDrawCount`.
    bool openRateMapBatch(uint64_t recordBytes);
    // A new batch: the device's patch program resident, its draw's room, the patch draw over pool 21's
    // cursor, the record count 0. False when the room could not be reserved (the batch stays as it was)
    // or the patch draw found no room (the kick is voided).
    bool startRateMapBatch();
    // The start of a pass: with a mutable rate map the pass's first batch, else no batch at all.
    bool beginRateMapBatch();
    uint32_t rateMapBatchKick = 0;
    uint8_t* rateMapPatchStart = nullptr;
    uint64_t rateMapPatchEnd = 0;
    // The values the tile-dispatch vertex program reads (written by every dispatch; a direct dispatch
    // whose inputs are those `tileRegionsFill` holds leaves it as it is), and the same as the program's
    // 64-bit driver words (the table's 60 bytes, then zeros), written with it by every writer.
    TileDispatchVertexDriverTable tileDispatchDriverTable;
    uint64_t tileDispatchDriverWords[(sizeof(TileDispatchVertexDriverTable) + 7) / 8] = {};
    // The fixed records and PPP blocks of the last dispatch and the vertex programs found so far (see
    // their types). Kept, so that the one pass copies bytes written long before, in one copy.
    TileDispatchFixedRecords tileFixedRecords;
    TileDispatchVertexProgramCache tileVertexPrograms;
    // Where an allocation went in the kick's list.
    using TileListedEntry = GantryResourceListRemembered;
    // What the last publication of the device's pools into the tile slots saw and left: the pool epoch
    // read before it, the hardware pass, kick, lists and kick constants, and the slots' addresses and
    // records afterwards. While every one stays, publishing again would change nothing. Per pool slot,
    // the entry its chunk took in the kick's list.
    struct TilePoolPublication {
        static constexpr uint32_t kSlots = 9;
        bool made = false;
        uint32_t epoch = 0, pass = 0, kick = 0;
        const void* apiList = nullptr;
        const GantryResourceList* list = nullptr;
        const uint8_t* constants = nullptr;
        uint64_t addresses[kSlots] = {};
        const GantryAllocationRecord* records[kSlots] = {};
        TileListedEntry listed[kSlots];
    };
    TilePoolPublication tilePools;
    // The entries the tile-dispatch vertex program's allocations took in the kick's list (by resource
    // index), so that a dispatch enters only those the list no longer holds there.
    TileListedEntry tileVertexProgramListed[32];
    // The entries the bound pipeline's own allocations of the tile stage took (by resource index).
    TileListedEntry tilePipelineListed[32];
    // The tile-dispatch vertex program's emission as last taken from its variant, with the variant and the
    // device program cache's prune count then (a variant is alive while the count stays).
    StageProgramEmission tileVertexEmission;
    const void* tileVertexEmissionVariant = nullptr;
    uint64_t tileVertexEmissionPrunes = 0;
    // The bound pipeline's tile program as the dispatch being written found it.
    const ProgramVariant* dispatchTileProgram = nullptr;
    // Dispatches placed and dispatches lost (not placed even after a restart) in the pass.
    uint32_t tileDispatchCount = 0, tileDispatchOverflowCount = 0;
    // Tests: the next dispatches find no room (as a pool that cannot grow).
    uint32_t tileDispatchFailuresForTesting = 0;
    // Usage-mask bit of a pass with tile dispatches; stage-usage bits of a tile dispatch.
    static constexpr uint64_t kTelemetryTileDispatch = uint64_t{1} << 25;  // word 1: bit 89 of the mask
    static constexpr uint64_t kStageUsageTileDispatch = 0x2000000020ull;
    // The stages the pass's work used (the tile dispatches' bits; the draws keep theirs elsewhere).
    uint64_t stageUsageWord = 0;
    // The tile stage's tables, read whole by each dispatch: its setters mark no draw dirty bits (the
    // block writes only `tileUntrackedDirtyBits`). `tileStage()` gives the block with the kick's current
    // resource lists.
    StageBindingServices tileBindingServices{bindingServices};
    RenderDirtyBits tileUntrackedDirtyBits;
    TileStageBindings tileBindings{tileBindingServices};
    TileStageBindings& tileStage();
    // Threadgroup memory of the tile and fragment stages: offset + 0x80000000 at `index` (0-34) of both
    // driver tables (the length is not recorded); other indices are reported and change nothing.
    void setThreadgroupMemoryLength_offset_atIndex(uint64_t length, uint64_t offset, uint64_t index);
    // Entry `i` (below 35) of the tile and fragment stages' threadgroup-memory offsets: the context's
    // copies and both driver tables.
    void storeThreadgroupMemoryOffset(uint32_t i, uint32_t entry);
    // Function tables at tile slots 0-34 (application slots, then the driver slots that may take one)
    // and acceleration structures at tile slots 0-69, bound as at the vertex and fragment stages but
    // marking no draw state; each forgets the buffer bound at its slot. Slots past those are reported
    // and change nothing.
    static constexpr uint32_t kTileTableSlots = 35;
    void setTileProgramVisibleFunctionTable(TarnSorrelFamilyVisibleFunctionTable* table, uint32_t slot)
        requires Policy::kClassic;
    void setTileProgramIntersectionFunctionTable(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t slot)
        requires Policy::kClassic;
    void setTileProgramAccelerationStructure(GantryKilnAccelerationStructure* structure, uint32_t slot)
        requires Policy::kClassic;
    bool tileTableSlotInRange(uint32_t slot, const char* selector) requires Policy::kClassic;
    // ---- end of tile dispatch ----

    // Resource-list usages of an index buffer and of an indirect argument buffer.
    static constexpr uint32_t kUsageIndexBuffer = 1, kUsageIndirectBuffer = 0x41;
    // Telemetry word 1: an indirect draw (bit 8) and a patch draw (bit 16) were encoded.
    static constexpr uint64_t kTelemetryIndirectDraw = uint64_t{1} << 8, kTelemetryPatchDraw = uint64_t{1} << 16;
    // The last index and argument buffers the draws entered in the kick's resource lists (retained), and
    // the kick (`splitCount`) they were entered in: the same buffer is entered again only in a new kick.
    Ref<TarnBuffer> lastIndexBuffer, lastIndirectBuffer;
    uint32_t lastIndexBufferKick = 0, lastIndirectBufferKick = 0;

private:
    // Enters `buffer` in the resource-group usage and the Gantry and API lists with `usage`; then it becomes
    // `last` of this kick. The draws call it only for a buffer that is not `last` of this kick (the check
    // is inline in each draw), so it is cold: once per buffer and kick.
    [[gnu::cold]] void enterDrawBuffer(TarnBuffer* buffer, uint32_t usage, Ref<TarnBuffer>& last, uint32_t& lastKick)
        requires Policy::kClassic;
    // Writes the prepared record, or voids the kick without room; true when it was written. Inline in
    // each draw.
    [[gnu::always_inline]] inline bool finishDrawClassic(const VDMDrawRecord& record, DrawKind kind, uint64_t type, uint32_t drawStart,
                           uint32_t baseInstance, uint64_t indirectAddress, TarnBuffer* indexBuffer,
                           TarnBuffer* indirectBuffer) requires Policy::kClassic;

public:
    // ---- end of classic draws ----

    // ---- classic residency, sync, function tables ----
    // Resources that shaders reach indirectly are declared for the whole pass: they enter the kick's
    // Gantry list, the API list and the resource-group usage at once; nothing is written to the stream.
    // Usage bits: 1 read, 2 write, 4 sample. Stage bits: 1 vertex, 2 fragment, 4 tile, 8 object, 16 mesh.
    static constexpr uint64_t kRenderStageVertex = 1, kRenderStageFragment = 2, kRenderStageTile = 4,
                              kRenderStageObject = 8, kRenderStageMesh = 16;
    // The list flags of a resource declared for `stages`: read by the half that runs a named stage; a
    // write by the tiling half only when no fragment-side stage is named.
    static uint32_t declaredResourceFlags(uint64_t usage, uint64_t stages);
    // The usage-tracker flags of a declaration without stages (its Gantry list flags are always 5).
    static uint32_t declaredResourceGroupFlags(uint64_t usage);
    // The list flags of a heap declared for `stages`.
    static uint32_t declaredHeapFlags(uint64_t stages);
    // `count` resources (null entries skipped; an intersection function table also brings its memory and
    // its pipeline sets' state-load blocks) with the list and usage-tracker flags of the form.
    void useResources_stages(GantryKilnResource* const* resources, uint32_t count, uint64_t usage, uint64_t stages)
        requires Policy::kClassic;
    void useResources_noStages(GantryKilnResource* const* resources, uint32_t count, uint64_t usage)
        requires Policy::kClassic;
    // Heaps: a sparse heap brings its placed resources, any other heap its backing memory.
    void useHeaps_stages(KLNHeap* const* heaps, uint32_t count, uint64_t stages) requires Policy::kClassic;

    // Counter sample locations of the pass's four points; false for a null buffer or when no index is
    // valid. Once installed, the sample buffer is resident for the kick (0x115) and in the API list.
    bool setCounterSampleLocation_vertexStart_vertexEnd_fragmentStart_fragmentEnd(KLNCounterSampleBuffer* buffer,
                                                                                  uint64_t vertexStart, uint64_t vertexEnd,
                                                                                  uint64_t fragmentStart,
                                                                                  uint64_t fragmentEnd);

    // Function tables and acceleration structures bound at buffer slot `slot` (0-69) of the vertex or
    // fragment stage: the slot's address word takes the object's handle; bases, length and the bound
    // record describe its memory. Null clears the slot. A slot past the table is reported and changes
    // nothing.
    void setVertexProgramVisibleFunctionTable(TarnSorrelFamilyVisibleFunctionTable* table, uint32_t slot)
        requires Policy::kClassic;
    void setFragmentProgramVisibleFunctionTable(TarnSorrelFamilyVisibleFunctionTable* table, uint32_t slot)
        requires Policy::kClassic;
    void setVertexProgramIntersectionFunctionTable(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t slot)
        requires Policy::kClassic;
    void setFragmentProgramIntersectionFunctionTable(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t slot)
        requires Policy::kClassic;
    // `structure` is the hardware or, when the device emulates ray tracing, the software layout.
    void setVertexProgramAccelerationStructure(GantryKilnAccelerationStructure* structure, uint32_t slot)
        requires Policy::kClassic;
    void setFragmentProgramAccelerationStructure(GantryKilnAccelerationStructure* structure, uint32_t slot)
        requires Policy::kClassic;
private:
    // `stage`: a binding block of the vertex or fragment stage, or of the geometry context's object or
    // mesh stage.
    template <class Stage>
    void bindVisibleFunctionTable(Stage& stage, TarnSorrelFamilyVisibleFunctionTable* table, uint32_t slot)
        requires Policy::kClassic;
    template <class Stage>
    void bindIntersectionFunctionTable(Stage& stage, TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                       uint32_t slot) requires Policy::kClassic;
    template <class Stage>
    void bindAccelerationStructure(Stage& stage, GantryKilnAccelerationStructure* structure, uint32_t slot)
        requires Policy::kClassic;

public:
    // ---- end of classic residency, sync, function tables ----

    // ---- pass lifecycle state (begin, end, restart) ----
    // The visibility-result clear of the hardware pass: the pool-12 index block its draw reads (GPU
    // address; the block starts at the pool's first byte of the pass), where its stream sequence starts
    // (the classic instance's skip link goes there) and the clear draws that a skip link removed.
    uint64_t visibilityIndexBlockAddress = 0;
    // Reserves the clear's room (stream, PPP state, pool 12) and records the index block's address;
    // false (the pass voided) when a pool cannot provide it.
    bool reserveVisibilityClearDatabufferSpace();
    // Writes the clear sequence (state records and the indexed point draw over the index block).
    bool emitVisibilityClear();
    // What `setVisibilityResultMode:offset:` does with a non-zero mode and clearing enabled: appends the
    // index (offset / 8) x 2 to pool 12 and stores the new count in the clear draw. A pool-12 move
    // finalises the current clear and begins a new one.
    bool appendVisibilityIndex(uint64_t offset);
    // The five state records of a driver draw with raster word `x`, face word `y` and the program's
    // 64-bit state word; false (nothing more may be written) when the pools have no room.
    bool emitDriverDrawState(uint32_t x, uint32_t y, uint64_t programWord);
    // The empty-pass conversion of the end of a pass: fast-clear draws instead of a tiled render.
    void convertEmptyPassToFastClear();
    // The rate-map patch draw that opens a batch of rate-map records (`dataAddress`: the batch's block):
    // the patch program with its two arguments, the five driver-draw records, the point draw; the CPU
    // address of the draw's header word (null when the pools had no room).
    uint8_t* emitVRRPatchDraw(const VertexProgramVariant* program, uint64_t dataAddress, uint32_t);
    uint8_t* vrrPatchDraw = nullptr;
    uint64_t vrrPatchDrawEnd = 0;
    // The pass's output map: byte k is the physical colour attachment output k writes (0xFF: the
    // framebuffer has none), and the bound pipeline's channel masks moved to those positions.
    struct OutputMapPipeline {
        bool hasFragmentProgram = false;
        bool fragmentUsesOutputMap = false;  // either of the fragment program's two output-map bytes
        bool hasOwnColorAttachmentMap = false;
        uint8_t colorAttachmentMap[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        uint32_t statelessChannelMasks[2] = {};
        bool lateBoundRenderTargets = false;
    };
    const OutputMapPipeline* outputMapPipeline = nullptr;  // the bound pipeline's view (null: none)
    uint8_t outputMap[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint32_t channelMasks[2] = {};
    // Both raised at creation, so that the first fragment ISP update derives late-bound raster words.
    bool linkerStateChanged = true;
    bool renderTargetsChanged = true;
    // Calls of the pipeline-binding steps the map leads to (the fragment program's ISP state and the
    // stateless metadata arguments), counted until pipeline binding performs them.
    uint32_t fragmentShaderISPStateUpdates = 0, statelessPsoMetadataBinds = 0;
    void updateVirtualMapping(bool force, bool pipelineChanged);
    // Fragment textures the pass bound, by memory order (order 0 and any other); cleared at begin. The
    // fragment binding block counts them as it binds them, in the services record it is made with.
    uint32_t& boundFragmentTexturesOrder0 = bindingServices.fragmentTextureCounts[0];
    uint32_t& boundFragmentTexturesOther = bindingServices.fragmentTextureCounts[1];
    // The newer instance's sampling words: the sampled encoder's identifier (else the encoder's trace
    // identifier; the counter filter range is kept with the encoder state above).
    uint32_t samplingIdentifier = 0;
    bool samplingIdentifierSet = false;
    // The render pass's stream end word (both instances).
    static constexpr uint32_t streamEndWord() { return 0xC0000000u; }
    // ---- end of pass lifecycle state ----

    // ---- restartRenderPass helpers ----
    // The reasons the pass's own state adds to a split: a full scissor table (bit 1), a full depth-bias
    // table (bit 2), the kick's exhausted Gantry list (bit 0).
    uint64_t splitPressureReasons();
    // The draw dirty word a split leaves, from the stage-flag words of the bound vertex and fragment
    // variants and, with a geometry context, of its object and mesh variants (null: none bound).
    static uint64_t dirtyWordAfterSplit(const uint64_t* vertexStageFlags, const uint64_t* fragmentStageFlags,
                                        bool hasGeometryContext, const uint64_t* objectStageFlags,
                                        const uint64_t* meshStageFlags);
    // Enters the current buffer of the vertex inline pool (3) in the kick's Gantry list with `usage`.
    void addVertexInlinePoolBuffer(uint32_t usage);
    // Binds the bound state again into the kick a split began.
    void rebindAfterSplit(bool activeUsage);
    // ---- beginRenderPass helpers ----
private:
    // Reserves `bytes` of VDM stream; a stream that moves to a new buffer is linked to it first. False
    // when pool 0 cannot provide them.
    bool reserveVDMWithLink(uint64_t bytes);
    // The depth-store stall block (viewport, state, one draw) that the main stream jumps over.
    bool emitStallZStoreBlock();
    // The spill needs of the pass's driver programs in the fragment and the vertex half.
    void raiseFragmentSpillForDriverPrograms();
    void raiseVertexSpillForDriverPrograms();
    // The framebuffer's flag word of the kick's geometry block.
    uint32_t framebufferFlagWord() const;

    // ---- endRenderPassCommon helpers ----
private:
    // The visibility clear draw of the kick, kept by whoever emits it: its draw token (the index count is
    // the u32 8 bytes after it) and the GPU address of the VDM word after the clear sequence. Null and 0
    // while the kick has no clear draw.
    uint8_t* visibilityClearDraw = nullptr;
    uint64_t visibilityClearEnd = 0;
    // The ray-tracing blocks of both halves; false when the kick was voided (a payload record that is
    // not enabled).
    bool encodeRayTracing(TarnRenderCommandRec* rec);
    // One half: its block at `blockOffset` from its payload record, the driver intersection table in the
    // stage's intersection-table slot, its spill configuration raised (descriptor at `umaOffset`).
    // `tableResourcesListed`: the table's resources are on the kick's list already.
    template <class Bindings>
    bool encodeStageRayTracing(TarnRenderCommandRec* rec, size_t blockOffset, RayPayloadSizeAlignImpl& payload,
                               SpillInfoGen4& spill, size_t umaOffset, bool reducedSpill, Bindings& bindings,
                               bool& tableResourcesListed);
    // The words common to the normal and the fast-clear end of a kick.
    void encodeKickTail(TarnRenderCommandRec* rec);
    // Fills the continue key from the pass's attachments and the record (keys that are active only).
    void fillContinueKey(TarnRenderCommandRec* rec);
    // The draw dirty word after the control stream visited the depth-store stall block.
    uint64_t drawDirtyAfterStallBlock() const;

public:
    // ---- object and mesh stages ----
    // The geometry context reaches the draw emission's own steps (reservations, PPP records, the
    // fragment stage) as a part of the context.
    friend class HWGeometryPipelineContext<Policy>;
    // Telemetry word 0: a mesh draw with a user object stage (bit 57), with the passthrough object
    // program (58), without an object variant (58).
    static constexpr uint32_t kTelemetryMeshDrawBit = 57;
    // The mesh-draw usage bit of the API's mesh draws (the plain threadgroups form sets none).
    void markMeshDrawUsage();
    // ---- end of object and mesh stages ----

    // ---- classic store actions ----
    // Store actions given while the pass is open apply only to attachments the descriptor left open;
    // an unknown action, an index past the 8 colour attachments, a visibility mode other than 0-2 or
    // an offset past the 16-bit slot index, and a map entry past 7 are refused (reported, false).
    bool setColorStoreAction_atIndex(uint64_t action, uint64_t index);
    bool setDepthStoreAction(uint64_t action) { return setDepthOrStencilStoreAction(action, false); }
    bool setStencilStoreAction(uint64_t action) { return setDepthOrStencilStoreAction(action, true); }
    bool setDepthOrStencilStoreAction(uint64_t action, bool stencil);
    bool setVisibilityResultMode_offset(uint64_t mode, uint64_t offset);
    // Logical-to-physical colour attachment map (null: identity).
    bool setColorAttachmentMap(const uint8_t* physicalIndices);
    // Resolve targets given while the pass is open; `yInvert` null takes the attachment's own y-invert
    // bit. A null texture, one without a core object, an index past 7, an absent colour attachment and
    // a subresource outside the texture are refused. When the kick's resource list is full afterwards
    // the pass splits; a pass that cannot split (memoryless, split forbidden) voids the kick instead.
    bool setColorResolveTexture(KLNResource* texture, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                uint64_t index, const bool* yInvert, const char* method);
    bool setDepthOrStencilResolveTexture(bool stencil, KLNResource* texture, uint64_t slice, uint64_t depthPlane,
                                         uint64_t level, const char* method);
    // Depth (stencil) declared cleared; nothing changes when the pass's load-flag word has the
    // attachment's load bit.
    void setDepthOrStencilCleared(bool stencil);
    // Residency sets declared for the pass: each non-null set's allocation enters the kick's list as a
    // residency-set entry read by both halves (null sets are skipped).
    void useResidencySets_count(KLNResidencySet* const* sets, uint64_t count);

private:
    // A resolve target enters the API list, the resource-group usage and the kick's Gantry list.
    void enterResolveTarget(const HAL300::Texture& core, const FramebufferResourceReference& ref, uint64_t slice,
                            uint64_t depthPlane, uint64_t level, const char* method);

public:
    // ---- end of classic store actions ----

    // The kick's list as a tile dispatch last saw it holding every chunk in `tilePools`' records of the
    // pools the kick lists.
    GantryResourceListSeen tilePoolsListed;
    // The program state whose allocations (`tileVertexProgramListed`) the kick's list was last seen
    // holding, with the device program cache's prune count then (a state is alive, and the same, while
    // the count stays) and the list as seen then.
    struct TileListedProgram {
        GantryResourceListSeen listed;
        const void* state = nullptr;
        uint64_t prunes = 0;
    };
    TileListedProgram tileVertexProgramListedAt;
    // What the direct tile dispatch last filled `tileDispatchDriverTable` from; forgotten by every other
    // writer of the table.
    TileDispatchRegionsInputs tileRegionsFill;
    // The four PPP blocks of `tileFixedRecords` as they lie there, listed when the records are made.
    PPPBlock tileFixedPPPBlocks[4] = {};
    // The bound tile program's emission as last built, with the tile pipeline bind it was built under
    // (`tilePipelineBinds` counts every bind of a tile pipeline; a bound pipeline and its tile program
    // do not change while bound) and the program it was built for (0: none built).
    StageProgramEmission tileProgramEmission;
    uint64_t tilePipelineBinds = 0, tileProgramEmissionBind = 0;
    const void* tileProgramEmissionVariant = nullptr;
    [[gnu::noinline]] void makeTileProgramEmission(const RenderPipeline& pipeline, const ProgramVariant* tileProgram);
    // The tile program's register-allocation unit as its last dispatch patched it (kept by content).
    EslKeptRegisterAllocation tileProgramRegisterAllocation;
    // Whether a direct dispatch with one region, no index and no tile stage has the inputs of the last
    // one that was placed at its first try (`tileUnchanged`): it then writes what that one wrote with its
    // kept program, counts, tables and records, without finding them again.
    [[gnu::always_inline]] inline bool unchangedTileDispatchInputs(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                                                   std::optional<uint32_t> renderTargetArrayIndex,
                                                                   uint32_t condition);
    // `emitTileDispatch`; with `keptMayServe` (the first try), the kept values when the inputs are
    // unchanged (the full form from them: the kept draw was tried before). Whether they served, else
    // whether the dispatch was placed.
    enum class TileDispatchForm : uint8_t { kNotPlaced, kPlaced, kKept };
    [[gnu::always_inline]] inline TileDispatchForm emitTileDispatchFrom(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                                            std::optional<uint32_t> renderTargetArrayIndex, uint32_t condition,
                                                            bool& restartNeeded, bool keptMayServe);
    // After a first try that the kept values did not serve: keeps its inputs and what it found when a
    // dispatch may be served by them, else forgets them.
    void keepUnchangedTileDispatch(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                   std::optional<uint32_t> renderTargetArrayIndex, uint32_t condition, bool placed);
    // The draw's body; when `unchanged`, the vertex program's emission, the fixed records and the draw
    // are the kept ones.
    [[gnu::always_inline]] inline bool emitTileDispatchDrawWith(const HAL300::TileDispatchVertexProgramVariant* program,
                                                                const TileDispatchDrawCounts& counts, uint32_t condition,
                                                                TileDispatchFragmentStage* fragment, bool& restartNeeded,
                                                                bool tileProgram, bool unchanged);
    // The draw of a dispatch whose inputs are unchanged, when every pool it writes has its room in its
    // current buffer, the kick's list holds the vertex program's allocations as last seen and has room,
    // and the program is a plain copy without an argument block: what the full form writes, at the same
    // places, each pool's room found once (the positions and reservation ends come out where the full
    // form's reservations and takes leave them). False, with nothing changed, when one of these does not
    // hold: the full form then runs. (Flattened, so that the record and room helpers it calls fold
    // their constant fields and sizes, as they do inline in the full form.)
    [[gnu::noinline, gnu::flatten]] bool emitKeptTileDispatchDraw();
    // The inputs of the last direct dispatch that kept values may serve, and what the full form found
    // from them (read only while `tileFixedRecords.inputsKept`). Forgotten by every other tile dispatch,
    // by the software end of tile and by a full-form dispatch not placed at its first try: the other
    // writers of the tables, records and program cache the full form keeps.
    struct TileDispatchUnchanged {
        uint32_t width, height, tileWidth, tileHeight, layers, condition;
        uint64_t threadsWidth, threadsHeight, prunes;
        uint64_t region[4];
        const HAL300::TileDispatchVertexProgramVariant* program;
        uint32_t vertexCount, instanceCount;
        // Where the device program cache counts its prunes (`tileVertexPrunesAt` then).
        const std::atomic<uint64_t>* prunesAt;
    };
    TileDispatchUnchanged tileUnchanged;
    // What a use of `tileVertexEmission`'s program does beyond its copy (worked out by the first
    // dispatch with nothing changed that reads it, forgotten with the emission): a plain program is
    // copied without the checks of a use that patches it.
    EslPlainUse tileVertexPlainUse;
    bool tileVertexPlainUseMade = false;
    // Where the device program cache counts the prunes of the tile-dispatch vertex programs (the
    // device's program state outlives the context), as the last look-up of one found it.
    const std::atomic<uint64_t>* tileVertexPrunesAt = nullptr;
};

// Context-switch sizes of a render kick for N cores in G groups.
ContextSwitchSizes renderContextSwitchSizes(uint32_t cores, uint32_t groups);
// The six tile-table counts of a pass with tile-data regions a, b and d and the device's mode byte.
void renderTileTableCounts(uint64_t a, uint64_t b, uint64_t d, uint32_t mode, uint32_t out[6]);

extern template class RenderContext<CommandEncoding>;

namespace HAL300 {
class RenderContextA final : public Tarn::RenderContext<CommandEncoding> {
public:
    using RenderContext::RenderContext;
};
}  // namespace HAL300

extern template class RenderContext<CommandEncodingNext>;

namespace HAL300 {
// The core of the newer generation's render encoder. It lives in a block of its command allocator (the
// dedicated render-context block, or one of the free list for a mergeable pass) and records which
// allocator's block it is, so that the release callback of its owning handle gives the block back.
class RenderContextB final : public Tarn::RenderContext<CommandEncodingNext> {
public:
    using RenderContext::RenderContext;
    TarnSorrelFamilyCommandAllocator_klnnext* allocator = nullptr;
};
}  // namespace HAL300

}  // namespace Tarn
