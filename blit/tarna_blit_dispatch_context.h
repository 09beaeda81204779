// The hardware command writer of the blit encoder: on one encoder context it opens compute passes
// (one kernel command each, kept open across consecutive compute blits), closes whatever command is
// open, attaches the encoder's fence waits to the command it closes and its fence updates to the last
// one, tracks the ranges the blits of the open pass read and write, and ends the encoder's work.
//
// One thread at a time uses a dispatch context (the encoding thread). It borrows the context, the
// encoder's fence lists and counter sampling; it owns its overlap tracker.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "blit/tarna_blit_compute_blits.h"
#include "blit/tarna_blit_overlap_tracker.h"
#include "blit/tarna_blit_texture_cdm.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "compute/tarna_compute_usc_state_loader.h"
#include "device/tarna_kln_counters.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_fence_list.h"

class GantryKilnResource;
struct GantryAllocationRecord;

namespace Tarn {

namespace HAL300 {
class Framebuffer;
class Texture;
class BlitFragmentProgramVariant;
class BlitVertexProgramVariant;
}  // namespace HAL300
struct BlitRegion;
struct Blit3DConfig;
struct TextureFillPlan;  // texture fills
struct BlitVertexProgramView;
class StateLoaderProgramsTracker;
class SpillInfoGen4;

// Control words of a blit compute pass and the blit barrier.
struct BlitUSCBarrier {
    // A barrier word in the context's compute control stream (pool 22), linking the stream to a fresh
    // buffer when the word needs one. False when the pool cannot provide the word.
    static bool barrier(HAL300::DataBufferAllocator& allocator, FlagsConfiguration<eTarnFenceTokenCFIFlags> flags);
    // Reserves the room of one barrier word right behind the previous reservation; no word written.
    static bool reserveBarrier(HAL300::DataBufferAllocator& allocator, FlagsConfiguration<eTarnFenceTokenCFIFlags> flags);
};

// The trace event of class 128 with `code` under the context's command-buffer and encoder identifiers,
// when device tracing is on (the event itself: blitTraceEventOn).
void blitTraceEventOn(const HAL300::ContextCommon& c, uint32_t code);
inline void blitTraceEvent(const HAL300::ContextCommon& c, uint32_t code)
{
    // Tracing is off in most runs: its test is inline, the event out of line.
    if (GantryDeviceTracingEnabled()) blitTraceEventOn(c, code);
}
// Marks a command skipped; a first-command mark it carried passes to the next command.
void blitMarkCommandSkipped(HAL300::ContextCommon& c, TarnStreamHardwareCommandRec* command);

class BlitDispatchContext {
public:
    // What the dispatch context borrows from its encoder: the fence lists (made on first use by the
    // encoder) and the counter sampling of its pass.
    struct EncoderState {
        std::unique_ptr<FenceList>* waits = nullptr;
        std::unique_ptr<FenceList>* updates = nullptr;
        ComputeCounterSamplingContextGen1* sampling = nullptr;
    };

    // `stageFlag`: the context is a resource-state encoder's (stage bits 0x100) rather than a blit
    // encoder's (2). With `reloadStream` every pass first reloads the kernel-stream position.
    BlitDispatchContext(HAL300::ContextCommon* context, EncoderState encoder, bool stageFlag, bool reloadStream);
    virtual ~BlitDispatchContext() = default;
    BlitDispatchContext(const BlitDispatchContext&) = delete;
    BlitDispatchContext& operator=(const BlitDispatchContext&) = delete;

    // Opens a compute pass (callers close the previous command first); the command body goes to *out
    // when out is not null. False, with no pass open, when the kernel command stream has no room.
    bool beginComputePass(TarnStreamHardwareCommandRec** out);
    // Opens a compute pass unless one is open (then *out is left alone).
    virtual bool beginComputePassIfNeeded(TarnStreamHardwareCommandRec** out, bool flushSparseBatch);
    // The same, answered inline when a pass is open and the context's own steps are this class's (the
    // buffer blit asks on every blit); a context that overrides it sets passBeginOverridden.
    bool beginComputePassIfNeededInline(TarnStreamHardwareCommandRec** out, bool flushSparseBatch)
    {
        if (openComputeRecord && !passBeginOverridden) [[likely]]
            return true;
        return beginComputePassIfNeeded(out, flushSparseBatch);
    }
    // Closes the open compute pass; `command` is the body of the open kernel command.
    virtual void endComputePass(TarnStreamHardwareCommandRec* command);
    // Closes whatever command is open: the fence waits go with it, the fence updates only with
    // `attachUpdates`.
    void endPreviousBlitCommand(bool attachUpdates);
    // Ends the encoder's hardware work: the open command closes with every fence; fences left without
    // a command get a pass of their own holding one barrier.
    void commit();
    // True when the blit with these ranges must wait for an earlier blit of the open pass.
    bool checkDependentBlits(const GPUVirtualAddressRange& read1, const GPUVirtualAddressRange& write1,
                             const GPUVirtualAddressRange& read2, const GPUVirtualAddressRange& write2)
    {
        return tracker.checkDependentBlits(read1, write1, read2, write2);
    }
    // The same for a blit with one range of each (read may be absent).
    bool checkDependentBlits(GPUVirtualAddressRange read, GPUVirtualAddressRange write)
    {
        return tracker.checkDependentBlits(read, write);
    }
    bool computePassOpen() const { return openComputeRecord != nullptr; }

    HAL300::ContextCommon* context;
    EncoderState encoderState;
    ContextSwitchSizes contextSwitch;
    uint32_t taEndWord = 0xC0000000u;
    uint8_t* openComputeRecord = nullptr;  // the open pass's compute sub-record (record offset 200)
    uint8_t counterResolve = 0;
    // Set once by a context whose beginComputePassIfNeeded does more than this class's.
    bool passBeginOverridden = false;
    uint64_t usageBits[2] = {0x20, 0};
    BlitUtil::ResourceOverlappingTracker tracker;
    uint32_t stageBits;
    bool reloadStream;
    // Set by sparse-mapping dispatches; copied into each closed pass.
    uint8_t sparseMappingMarker = 0;

    // ---- fast 2D and TA blit commands (blit/tarna_blit_fast_2d.cpp, blit/tarna_blit_ta.cpp) ----
    // Opens a fast-render command (the caller closed the previous one); false when the kernel command
    // stream has no room. *command is always written.
    bool startFast2DHardwareCommand(TarnStreamHardwareCommandRec** command);
    // Enters the source (when given and not the destination) and the destination: through the
    // framebuffer when it has a resource-backed colour attachment, else the destination array.
    void bindFast2DResources(const GantryKilnResource* const* destination, const GantryKilnResource* const* source,
                             HAL300::Framebuffer* framebuffer);
    // The 128-byte control-stream block (pool 14) holding the primitive word; its GPU address, also
    // written into the command.
    uint64_t emitFast2DControlStream(TarnStreamHardwareCommandRec* command, uint64_t primitiveWord);
    // Finishes the command's payload (counter filter and samples), or marks it skipped when no resource
    // was entered; the command stays open.
    void endFast2DHardwareCommand(TarnStreamHardwareCommandRec* command);

    // Closes the previous command and opens a TA command with its 3D part over a 1x1 dummy attachment;
    // false when the kernel command stream has no room.
    bool startTAHardwareCommand(TarnStreamHardwareCommandRec** command);
    // The source with usage 1 (0x103 alone with the counter-resolve flag), the destination with 3 and its
    // companions with 1.
    void bindTAResources(const GantryKilnResource* const* destination, const GantryKilnResource* const* source);
    // The eight common state blocks (pool 30) and their state words (pool 0).
    void encodeTACommonDrawState();
    // The program (pools 5 and 3), its 36 program bytes, its state block and one draw. The tables take
    // the self-referencing slots. False when the description is malformed or the copy is refused.
    [[nodiscard]] bool encodeTADraw(const BlitVertexProgramView& program, std::span<uint64_t> arguments,
                                    std::span<uint64_t> driver, uint32_t vertexCount, uint32_t instanceCount);
    // Appends the TA end word and finishes the command, or marks it skipped when no resource was entered.
    void endTAHardwareCommand(TarnStreamHardwareCommandRec* command);

    // The counter filter the blit commands carry (project choice: an encoder that sets none carries the
    // whole batch range), the draws and vertices of the context's TA commands and its small-draw flag.
    uint32_t counterFilterWord = 0;
    uint8_t counterFilterByte = 0;
    uint32_t counterFilterFirstBatch = 0, counterFilterLastBatch = 0xFFFFFFFFu;
    uint32_t taDrawCount = 0, taVertexTotal = 0;
    uint8_t smallDrawFlag = 0;
    // When set, every blit vertex program a TA draw writes gets one record.
    StateLoaderProgramsTracker* taTracker = nullptr;
    // ---- end of fast 2D and TA blit commands ----

    // ---- render and TA blits (blit/tarna_blit_render_commands.cpp) ----
    // Each closes the previous command and encodes one command that stays open until the next
    // endPreviousBlitCommand. Resource arrays hold the resource and its two companions. False when the
    // blit could not be encoded: the command it opened is then marked skipped (nothing is drawn).
    //
    // Texture to texture by rendering a rectangle into `destination` slice `z` (also the source slice
    // without a region); without a source only the pass's tile programs run over the destination.
    bool renderTexture(const GantryKilnResource* const* destinationResources, HAL300::Texture* destination,
                       const GantryKilnResource* const* sourceResources, HAL300::Texture* source, uint32_t blitFlags,
                       uint32_t z, const BlitRegion* region, uint32_t level);
    // A blit described word by word; `fillValue` (fillSize bytes, a power of two; 0 for none) is placed in
    // pool 4 and becomes the source address.
    bool render3D(const GantryKilnResource* const* destinationResources, HAL300::Texture* destination,
                  const GantryKilnResource* const* sourceResources, HAL300::Texture* source, uint64_t sourceAddress,
                  const void* fillValue, uint64_t fillSize, const Blit3DConfig& config, uint32_t blitFlags);
    // The region of `source` into linear memory at `destinationAddress` through a blit vertex program:
    // one vertex per texel of a row, one instance per row.
    bool blitTextureToBufferWithTA(const GantryKilnResource* const* destinationResources, uint64_t destinationAddress,
                                   const GantryKilnResource* const* sourceResources, HAL300::Texture* source,
                                   const BlitRegion& region, uint64_t texelSize, uint64_t bytesPerRow, uint32_t format);
    // Sizes the fast-render command's shader spill buffer for one blit fragment program over
    // `framebuffer` (its second value set; the first with `useFirstValueSet`, whose first three values
    // stand for it) and writes the descriptor when a need grew.
    void setupSpillBuffer(const HAL300::BlitFragmentProgramVariant& variant, const HAL300::Framebuffer& framebuffer,
                          TarnStreamHardwareCommandRec* command, bool useFirstValueSet);
    // What one render or TA blit handed to its program: the key's blit (fragment) or vertex word and the
    // two tables as the loader left them. When set, every render and TA blit that reaches its program is
    // appended (checking tools).
    struct RenderBlitLogEntry {
        uint32_t keyWord = 0;
        std::vector<uint64_t> arguments, driver;
        uint32_t vertexCount = 0;  // of the draw; the indirect-command blits record it (one per command)
    };
    std::vector<RenderBlitLogEntry>* renderBlitLog = nullptr;
    // Sizes the TA command's vertex-stage spill buffer for one blit vertex program and writes the
    // descriptor when the need grew.
    void setupVertexSpillBuffer(const HAL300::BlitVertexProgramVariant& variant, TarnStreamHardwareCommandRec* command);
    // ---- end of render and TA blits ----

    // ---- indirect-command-buffer blits (blit/tarna_blit_icb.cpp): one TA draw of the blit vertex
    // program, one vertex per command, over the commands' memory (the ICB's buffer). False, with the
    // command skipped, when nothing was drawn.
    bool blitCopyICBWithTA(GantryKilnResource* destination, uint32_t destinationIndex, GantryKilnResource* source,
                           uint32_t sourceIndex, uint32_t count, uint32_t computeFlag);
    bool blitResetICBWithTA(GantryKilnResource* buffer, uint32_t first, uint32_t count, uint32_t computeFlag);
    // ---- end of indirect-command-buffer blits ----

    static constexpr uint64_t kUsageFencesAttached = uint64_t{1} << 18;
    static constexpr uint32_t kEndWord = 0x40000000u;

    // ---- compute blits (blit/tarna_blit_compute_blits.cpp)
    // A buffer copy (source not null) or fill (the pattern) of `length` bytes between GPU addresses, as
    // at most three dispatches (byte-wise head, wide elements, byte-wise tail) in the open compute pass.
    void blitCDMBuffer(GantryKilnResource* destination, uint64_t destinationAddress, GantryKilnResource* source,
                       uint64_t sourceAddress, uint64_t length, const void* pattern, uint64_t patternLength);
    // Enters a blit's resources (each array: the resource and two companions, any of them null; the
    // source array may be null) and the tracked proxy. False when the resource list refused one.
    bool bindComputeResources(GantryKilnResource* const* destination, GantryKilnResource* const* source, bool extraWrite);
    // Pool 19's buffer, the pool given one first when it has none.
    GantryKilnResource* trackedProxyResource();
    // What the last bindComputeResources entered, by place: the destination's three resources, the
    // source's three (all null when the source is not entered), the tracked proxy and the usage inputs.
    // The same places hold the same resources with the same usage exactly when the same records are
    // entered with the same flags.
    struct BoundComputeResources {
        std::array<const GantryKilnResource*, 7> resources{};
        bool extraWrite = false;
        uint8_t counterResolve = 0;
        bool operator==(const BoundComputeResources&) const = default;
        // The places other than the first three resources in one word: counterResolve when every
        // companion place is null and extraWrite is false, else kWithCompanions (no counterResolve
        // value). A binding without companions or extra write equals this one exactly when its
        // destination, source and proxy do and its counterResolve is this word.
        static constexpr uint32_t kWithCompanions = 0x100;
        constexpr uint32_t plainKey() const
        {
            const bool plain = !resources[1] && !resources[2] && !resources[4] && !resources[5] && !extraWrite;
            return plain ? counterResolve : kWithCompanions;
        }
    };
    BoundComputeResources boundComputeResources;
    // boundComputeResources.plainKey(), kept with it.
    uint32_t boundComputeResourcesPlainKey = BoundComputeResources{}.plainKey();
    // Enters `bound`'s resources as bindComputeResources does when the list may not hold them so, and
    // keeps them and how the list took them; false when the list refused one.
    bool enterComputeResources(GantryKilnResource* const* destination, GantryKilnResource* const* source,
                               BoundComputeResources bound);
    // The resource list as it took all of boundComputeResources; while it holds them, entering them
    // again would change nothing.
    GantryResourceListSeen boundComputeResourcesListed;
    // The buffer behind pool 18 after 32 KiB were reserved there; overlapping copies stage through it.
    GantryKilnResource* getBlitBounceBuffer();
    // When set, every compute-blit dispatch is appended (checking tools).
    std::vector<BlitComputeDispatchLogEntry>* computeBlitLog = nullptr;
    uint32_t computeBlitDispatchCount = 0;
    // The loader of the context's compute-blit dispatches (it keeps only the last emission's block and
    // the last few local-memory words it encoded).
    BlitUSCStateLoader computeLoader;
    struct DispatchedProgram;
    // The buffer-blit programs, one slot per kind: the wide-element copy and fill of each element size,
    // then the byte-wise copy, fill and long-pattern fill. Each slot's operation word is composed when the
    // context is made; its program is found on first use (the device keeps its driver programs for its
    // lifetime, so a program found once needs no second look-up). `entry` is where the program's entry
    // was last found among the dispatched programs (checked before use: entries are replaced).
    struct FoundBufferProgram {
        uint32_t operation = 0;
        HAL300::BlitComputeProgramVariant* program = nullptr;
        DispatchedProgram* entry = nullptr;
    };
    static constexpr uint32_t kBufferElementSizes = 5;
    static constexpr uint32_t bufferMainSlot(uint32_t elementLog2, bool fill) { return 2 * elementLog2 + (fill ? 1 : 0); }
    static constexpr uint32_t bufferEdgeSlot(bool fill, bool longPattern)
    {
        return 2 * kBufferElementSizes + (fill ? 1 : 0) + (fill && longPattern ? 1 : 0);
    }
    std::array<FoundBufferProgram, 2 * kBufferElementSizes + 3> bufferPrograms{};
    // The argument table of every buffer-blit dispatch, all slots 0 between dispatches: a buffer blit
    // fills none of them, and only the argument block of a program that has one may store its section
    // addresses there, so the table is emptied after each dispatch of such a program.
    BlitComputeArgumentSlots bufferArguments{};
    // What the context keeps of the compute-blit programs it dispatched last: the program's view (the
    // device keeps its driver programs, unchanged, for its lifetime) and the spill checks already made
    // for it. The device's spill sizing only grows, so a check made once with the same inputs raises
    // nothing when made again.
    // The allocations the context's blits entered in the kick's resource list, each with the entry the
    // list took it at: one the list still holds there with the usage asked is not entered again (that
    // would change nothing). The entry itself is checked, as each kick has a list of its own.
    struct ListedAllocation {
        const GantryAllocationRecord* record = nullptr;
        GantryResourceListRemembered listed;
    };
    // Enters the allocation with `usage` unless `listed`, the entry it keeps for that one allocation,
    // shows the list holds it so (the entry starts afresh for another allocation); false when the list
    // refused it.
    bool listAllocation(ListedAllocation& listed, const GantryAllocationRecord& record, uint32_t usage)
    {
        if (listed.record != &record) listed = {&record, {}};
        return GantryResourceListEnterOnce(context->resourceList, listed.listed, &record, usage) >= 0;
    }
    static constexpr uint32_t kSpillCheckedThreads = 1024;
    struct DispatchedProgram {
        const HAL300::BlitComputeProgramVariant* program = nullptr;
        BlitProgramView view;
        // Bit n: checked for n threads over an image block of n threads.
        std::bitset<kSpillCheckedThreads + 1> spillChecked;
        // Bit g: checked, with no per-thread memory, for a thread count in group g (n + 31) / 32. The
        // sizing reads a count only through that group (0 is a group of its own), so another count of a
        // checked group raises nothing and only marks the compute stage.
        std::bitset<kSpillCheckedThreads / 32 + 1> spillCheckedGroups;
        // The last check of other inputs.
        bool otherChecked = false;
        uint32_t otherThreads = 0, otherImageBlockThreads = 0;
        // The entries of the program's first allocations, in the order each dispatch enters them.
        std::array<ListedAllocation, 4> resources{};
        // The resource list as it took all of the program's allocations; while it holds them they are all
        // still listed as a dispatch enters them.
        GantryResourceListSeen listed;
        // The buffer blit's dispatches of the program: whether they take the plain emission, and what
        // those keep (both made on the first, from the view and the program's threadgroup memory).
        bool bufferPlain = false;
        BlitUSCStateLoader::KeptPlainLaunch bufferLaunch;
    };
    std::array<DispatchedProgram, 8> dispatchedPrograms{};
    uint32_t nextDispatchedProgram = 0;
    std::array<ListedAllocation, 8> listedAllocations{};
    uint32_t nextListedAllocation = 0;
    // The tracked proxy's entry (pool 19's buffer).
    ListedAllocation listedProxy;
    // Enters the allocation in the context's resource list with `usage` unless the list holds it so;
    // false when the list refused it.
    bool listAllocation(const GantryAllocationRecord& record, uint32_t usage);
    // The spill sizing the checks above were made with.
    const SpillInfoGen4* spillCheckedWith = nullptr;
    // The program's entry, made (replacing the oldest) when the program has none.
    DispatchedProgram& dispatchedProgram(const HAL300::BlitComputeProgramVariant& program);
    // The same, looked for first where `hint` points (then left pointing at the entry).
    DispatchedProgram& dispatchedProgram(const HAL300::BlitComputeProgramVariant& program, DispatchedProgram*& hint)
    {
        if (hint && hint->program == &program) return *hint;
        return *(hint = &dispatchedProgram(program));
    }

    // ---- texture-region compute blits (blit/tarna_blit_compute_blits.cpp, blit/tarna_blit_texture_cdm.h)
    // When a texture blit waits: never, with a barrier after its dispatch, or before its dispatch when
    // it depends on an earlier blit of the pass.
    enum class BarrierMode : uint32_t { None = 0, After = 1, Dependent = 2 };
    // One dispatch over a 2D region (null: the whole destination level) of a texture level (null
    // destination: linear memory at destinationAddress), from a source texture, a linear source (a
    // source array without texture) or, without source, a fill with `fillValue`. `flags` are
    // eTarnBlitFlags. False, with nothing encoded, for a request that cannot be encoded (see
    // planTextureCDM; `*error` says why when not null).
    bool blitCDM(GantryKilnResource* const* destinationResources, HAL300::Texture* destination,
                 uint64_t destinationAddress, GantryKilnResource* const* sourceResources, HAL300::Texture* source,
                 uint64_t sourceAddress, uint32_t flags, uint32_t z, const BlitRegion* region, uint32_t format,
                 uint64_t texelSize, uint64_t bytesPerRow, const void* fillValue, BarrierMode mode,
                 BlitTextureCDMError* error = nullptr);
    // The blit compute program of the key (draw-buffer block, operation word), with the spill buffer
    // grown for a threadgroup of `threads` threads over `imageBlockThreads` image-block threads; null
    // when the device has none.
    HAL300::BlitComputeProgramVariant* findComputeBlitProgram(const _TKCDrawBufferState& block, uint32_t operation,
                                                              uint32_t threads, uint32_t imageBlockThreads);
    // The spill check of a blit compute program for `threads` threads (`imageBlockThreads` of them with
    // the program's image block): the device's spill buffer grows, and the open command's, when needed.
    void checkComputeBlitSpill(const HAL300::BlitComputeProgramVariant& program, uint32_t threads,
                               uint32_t imageBlockThreads);
    // The same, the program's entry looked for first where `hint` points.
    void checkComputeBlitSpill(const HAL300::BlitComputeProgramVariant& program, uint32_t threads,
                               uint32_t imageBlockThreads, DispatchedProgram*& hint);
    // The one-block level of a small ASTC mip between two textures, at least one of them sparse (see
    // composeSparseASTCLowMipCopy): one single-thread dispatch, then a barrier. False, with nothing
    // dispatched, when no pass can be opened, the device has no program or the loader refuses it.
    bool blitCDMSparseASTCLowMips(GantryKilnResource* destinationResource, const HAL300::Texture& destination,
                                  uint32_t destinationSlice, uint32_t destinationLevel,
                                  GantryKilnResource* sourceResource, const HAL300::Texture& source,
                                  uint32_t sourceSlice, uint32_t sourceLevel);
    // ---- end of texture-region compute blits

    // ---- texture fills (blit/tarna_blit_fills_encode.cpp)
    // The fast clear of the whole macroblocks a fill plan found in depth slices [z, z + depth) of (slice,
    // level) of `texture`: the metadata pass, then for a value other than black the colour pass, each
    // dispatch reading a fast-clear argument record placed in pool 3; then a barrier and the closing
    // control word. False, with nothing dispatched, when no pass opens, the device has no program or the
    // texel size has no record.
    bool fastClearTextureInterior(GantryKilnResource* const* resources, const HAL300::Texture& texture, uint32_t slice,
                                  uint32_t level, uint32_t z, uint32_t depth, const TextureFillPlan& plan,
                                  std::span<const uint8_t> pattern);
    // ---- end of texture fills

    // ---- sparse mapping (blit/tarna_blit_sparse_batch.cpp)
    // Before a compute blit with these textures (either may be null); the generation with sparse batches
    // overrides it. True when the pass uses sparse textures.
    virtual bool setupSparseStateForCompute(const HAL300::Texture*, const HAL300::Texture*) { return false; }
    // The sparse kernel of `kind` (BlitSparseKernel), its resources entered (usage 0x80), the spill buffer
    // grown for `threads` threads and room for its arguments and a barrier; null when the device has none.
    HAL300::BlitComputeProgramVariant* findSparseProgram(uint32_t kind, uint32_t threads);
    // Room for one dispatch of the program (its program, arguments and dispatch record) and, with
    // `barrier`, the barrier after it, on top of what the pools already hold reserved; a pool that cannot
    // give it ends the process.
    void reserveSparseDispatch(const HAL300::BlitComputeProgramVariant& program, bool barrier = true);
    // One sparse-kernel dispatch with `threadgroupMemoryBytes` and an image block of 1 x 1, then (with
    // `barrierAfter`) a barrier and the sparse-mapping marker. False when the loader refused the emission.
    bool dispatchSparseProgram(const HAL300::BlitComputeProgramVariant& program, uint32_t kind,
                               BlitComputeArgumentSlots& arguments, BlitComputeDriverSlots& driver,
                               uint32_t threadgroupMemoryBytes, bool barrierAfter = true);
    // Marks the open command skipped: the operation could not have its resources.
    void skipCurrentCommand();
    // The command buffer completes with an error: the resources of `operation` could not be taken, so
    // its work is left out (or runs in a skipped command).
    void markCommandBufferFailed(const char* operation);
    // One sparse dispatch as it was encoded (checking tools): the kernel (or, for the metadata transfer of
    // a move, its fast-clear key value), the two tables and the threadgroup memory.
    struct SparseDispatchLogEntry {
        uint32_t kind = 0;
        BlitComputeArgumentSlots arguments{};
        BlitComputeDriverSlots driver{};
        uint32_t threadgroupMemoryBytes = 0;
    };
    std::vector<SparseDispatchLogEntry>* sparseDispatchLog = nullptr;
    // ---- end of sparse mapping

private:
    // Binds; a refusal restarts the command once, a second one marks the command skipped (false).
    bool bindComputeResourcesWithRestart(GantryKilnResource* const* destination, GantryKilnResource* const* source,
                                         bool extraWrite);
    // The restart after the open command refused the binding: a fresh command binds again, and marks
    // itself skipped when it refuses too (false).
    bool bindComputeResourcesInFreshCommand(GantryKilnResource* const* destination, GantryKilnResource* const* source,
                                            bool extraWrite);
    // A buffer blit's binding when it is not the last one: its destination and source, without
    // companions, entered as `bound`, with the restart.
    [[gnu::noinline]] bool enterBufferBlitResources(GantryKilnResource* destination, GantryKilnResource* source,
                                                    const BoundComputeResources& bound);
    void writeComputeBlitBarrier(FlagsConfiguration<eTarnFenceTokenCFIFlags> flags);
    // The end of every compute-blit dispatch: the program's resources, the state loader's emission.
    // False when the loader refused the emission (a malformed description or a refused copy).
    bool dispatchComputeBlit(const HAL300::BlitComputeProgramVariant& program, uint32_t operation,
                             BlitComputeArgumentSlots& arguments, BlitComputeDriverSlots& driver,
                             uint32_t imageBlockWidth, uint32_t imageBlockHeight);
    // The same, the program's entry looked for first where `hint` points (inline in the dispatches of
    // tarna_blit_compute_blits.cpp, its only callers).
    [[gnu::always_inline]] inline bool dispatchComputeBlit(const HAL300::BlitComputeProgramVariant& program, uint32_t operation,
                             BlitComputeArgumentSlots& arguments, BlitComputeDriverSlots& driver,
                             uint32_t imageBlockWidth, uint32_t imageBlockHeight, DispatchedProgram*& hint);
    // The program's allocations entered in the kick's list (unless the list holds them all) before its dispatch.
    [[gnu::always_inline]] inline void listProgramResources(DispatchedProgram& entry);
    // After every compute-blit dispatch written: the log's entry, the barrier and pass marks, the draw token.
    [[gnu::always_inline]] inline void noteComputeDispatch(uint32_t operation, const BlitComputeDriverSlots& driver,
                                                           const BlitProgramView& view);
    // One dispatch of a buffer blit: `n` threads from `source` to `destination`, `threads` to a threadgroup.
    struct BufferPiece {
        uint64_t n = 0;
        uint32_t threads = 0;
        uint64_t source = 0, destination = 0;
    };
    // dispatchComputeBlit of a buffer-blit piece (inline in blitCDMBuffer): its driver table is filled
    // only when the program's emission or the log reads it.
    [[gnu::always_inline]] inline bool dispatchBufferBlit(const HAL300::BlitComputeProgramVariant& program, uint32_t operation,
                                                          const BufferPiece& piece, DispatchedProgram*& hint);
    // The entry's buffer-blit facts, made on its first buffer-blit dispatch.
    [[gnu::noinline]] void keepBufferLaunch(DispatchedProgram& entry, uint32_t threadgroupMemory);
    bool barrierSinceDispatch = true;
    const uint8_t* lastDispatchPass = nullptr;
};

}  // namespace Tarn
