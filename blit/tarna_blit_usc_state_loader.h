// The blit encoder's USC state loader: for each driver program a blit runs it gathers the program's
// argument block into the command buffer's data-buffer pools, copies and patches the program's
// state-load program beside it and writes the words that start it (the blit fragment program's state
// words, a blit compute program's kernel dispatch record in the compute control stream). It also owns
// the blit contexts' data-buffer pool table (the resource-state encoder's context uses it too).
//
// The loader keeps almost no state: it works on the allocator, program, tables and framebuffer each
// call names, on the encoding thread. The pool table is process-wide, filled once.
//
// Space: a pool that must grow and cannot (the resource list refuses a fresh buffer), or whose fresh
// buffer still lacks the room, ends the process; nothing is ever written past a pool's buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/tarn_gpu_core_config.h"
#include "isa/esl_state_load_use.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"
#include "programs/state_loader_programs_tracker.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "submission/tarna_data_buffer_allocator.h"

struct GantryResourceList;

namespace Tarn {

class ESLStateLoadEncoderGen2;
class ProgramVariantESLState;
namespace HAL300 {
class Framebuffer;
class BlitComputeProgramVariant;
}  // namespace HAL300

// One gather segment: a section type (0 the driver table, any other the argument table) and the
// element indices it reads, in order.
struct BlitGatherSegment {
    DriverArgumentOffset::SectionType section = 0;
    std::vector<uint32_t> indices;
};

// How a blit driver program's argument block is assembled from its argument table and driver table
// (both arrays of 64-bit slots; 32-bit reads see word i as the little-endian half i % 2 of slot i / 2).
struct BlitGatherDescription {
    // Project choice: the strided layout is value 0 (only the packed layout's value is fixed).
    enum class SamplerLayout : uint32_t { Strided = 0, Packed = 1 };

    uint32_t blockBytes = 0;  // 0: the program takes no argument block
    uint32_t firstTextureOffset = 0, secondTextureOffset = 0, samplerOffset = 0;  // byte offsets in the block
    bool hasTextureSection = false, hasSamplerSection = false;
    uint32_t firstAreaSlots = 0;      // S
    uint32_t constantSlots = 0;       // Q, at the end of the first area
    uint32_t leadingSlots = 0;        // L, before the texture section
    uint32_t textureEntries = 0;      // T (four per texture)
    uint32_t samplerEntries = 0;      // M
    std::vector<uint32_t> descriptorIndices;  // T + M argument-table slots
    SamplerLayout samplerLayout = SamplerLayout::Packed;
    std::vector<BlitGatherSegment> segments64, firstSegments32, secondSegments32;
    GatherFixups orPatches;            // block 32-bit word -> bits ORed in
    std::vector<uint64_t> constants;   // Q words
    uint32_t firstRegionWords = 0;     // W
    uint32_t lateSlotsBefore = 0;      // m
    uint32_t lateWordsBefore = 0;      // w
    std::vector<uint32_t> lateIndices;  // n argument-table slots
    uint32_t lateRunStart = 0;         // R0, argument-table 32-bit word
    uint32_t lateRunWords = 0;         // R
    uint32_t secondGatherEntries = 0;  // K
};

// The three kinds of program the loader emits; each has its own self-referencing slots.
enum class BlitProgramKind : uint32_t {
    Fragment,
    Compute,
    BackgroundObject,
    // TA blit vertex programs: project choice: the first section flag is the texture-section flag
    // (argument slot 7), the second the sampler-section flag (argument slot 8); the first 32-bit
    // region's address + 8 goes to driver slot 2.
    Vertex,
};

// Writes the argument block of `gather` at `block` (GPU address `blockGpu`): the self-referencing
// slots of `kind` into the tables, then the eight regions. Elements read outside a table are 0. False
// for a malformed description (nothing is ever written outside the block): an item placed past the
// block, a descriptor list shorter than T + M, fewer than Q constants, Q above S, or K unlike the
// second gather's entry count; the tables may then already hold the section addresses.
bool writeBlitArgumentBlock(std::span<uint8_t> block, uint64_t blockGpu, const BlitGatherDescription& gather,
                            BlitProgramKind kind, std::span<uint64_t> argumentTable, std::span<uint64_t> driverTable);

// Image-block bytes of a compute blit for `bytesPerThread` over a `width` x `height` block: 0 when the
// block is empty, else whole words per thread times the block rounded up to powers of two.
uint32_t blitImageBlockBytes(uint32_t bytesPerThread, uint32_t width, uint32_t height);

// The five words that start a blit fragment program: its stage words 0-2, stage word 3 under bits
// 38-47 of the state-load program's address, bits 6-37 of that address.
struct BlitFragmentStateWordsLayout {
    static constexpr size_t kSize = 20;
#define TARN_BLIT_FRAGMENT_STATE_FIELDS(F) \
    F(stageWord0, 0, 0, 32)                \
    F(stageWord1, 4, 0, 32)                \
    F(stageWord2, 8, 0, 32)                \
    F(stageWord3Low, 12, 0, 22)            \
    F(programAddressHigh, 14, 6, 10)       \
    F(programAddressLow, 16, 0, 32)
    SYS_RECORD_FIELDS(TARN_BLIT_FRAGMENT_STATE_FIELDS)
#undef TARN_BLIT_FRAGMENT_STATE_FIELDS
};
using BlitFragmentStateWords = std::array<uint32_t, 5>;

// What an emission reads of a blit driver program.
struct BlitProgramView {
    const ESLStateLoadEncoderGen2* program = nullptr;  // finished state-load program
    const ProgramVariantESLState* state = nullptr;     // unique resources (may be null)
    const BlitGatherDescription* gather = nullptr;     // null: no argument block
    uint32_t stageWords[4] = {};                       // precomputed with the state-load state
    uint32_t imageBlockBytesPerThread = 0;             // compute programs
    uint32_t debugIdentifier = 0;
    // The program's plain-use facts, when the view was made with them (compute emissions read them).
    EslPlainUse plainUse;

    uint64_t programBytes() const { return program ? program->program().size() : 0; }
    uint32_t blockBytes() const { return gather ? gather->blockBytes : 0; }
};

// A blit compute variant's view with `gather` as its description and its program's plain-use facts.
// Project choice: the stage words are the variant's precomputed dispatch record's words 0-3, the debug
// identifier the low half of its unique identifier, the image-block bytes per thread its per-thread
// memory size.
BlitProgramView blitProgramView(const HAL300::BlitComputeProgramVariant& variant, const BlitGatherDescription* gather);

// The control-stream barrier words of the blit paths are BlitUSCBarrier's (blit dispatch context).
class BlitUSCStateLoader {
public:
    static constexpr uint32_t kPoolComputeArguments = 3, kPoolFragmentArguments = 4, kPoolComputePrograms = 5,
                              kPoolFragmentPrograms = 6;
    static constexpr uint32_t kTrackerKindFragment = 14, kTrackerKindCompute = 15;

    // The blit contexts' pool table, 44 entries, filled once per process; the core configuration is
    // not read (every blit context uses the same table).
    static const DataBufferPoolConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);

    // The blit fragment program: block in pool 4, program in pool 6 with the framebuffer's fragment
    // transform, tracker kind 14; its state words through `out`. The program's resources are not added.
    // False (nothing started: `out` untouched) when the description is malformed or the copy is refused.
    [[nodiscard]] bool emitFragmentProgramVariantArguments(HAL300::DataBufferAllocator& allocator,
                                                           const BlitProgramView& program,
                                                           std::span<uint64_t> argumentTable,
                                                           std::span<uint64_t> driverTable,
                                                           const HAL300::Framebuffer& framebuffer,
                                                           BlitFragmentStateWords* out);
    // Room ahead for one emission of `program`: pools 5, 3 and 22, each on top of what is reserved.
    void reserveComputeProgramVariantArguments(HAL300::DataBufferAllocator& allocator, const BlitProgramView& program);
    // One dispatch of a blit compute program: the image-block size into driver 32-bit word 9, program
    // (pool 5), block (pool 3), the kernel dispatch record (pool 22), tracker kind 15. `spareA` and
    // `spareB` are not read. False (no record written, the counter left) as for the fragment program.
    [[nodiscard]] bool emitComputeProgramVariantArguments(HAL300::DataBufferAllocator& allocator,
                                                          const BlitProgramView& program,
                                                          std::span<uint64_t> argumentTable,
                                                          std::span<uint64_t> driverTable,
                                                          uint32_t threadgroupMemoryBytes, uint32_t imageBlockWidth,
                                                          uint32_t imageBlockHeight, uint32_t spareA, uint32_t spareB,
                                                          uint32_t* dispatchCount);
    // The same emission, inline (blit/tarna_blit_usc_state_loader_inline.h): the blit dispatches that
    // write one per piece take it.
    [[gnu::always_inline]] inline bool emitComputeDispatch(HAL300::DataBufferAllocator& allocator,
                                                           const BlitProgramView& program,
                                                           std::span<uint64_t> argumentTable,
                                                           std::span<uint64_t> driverTable,
                                                           uint32_t threadgroupMemoryBytes, uint32_t imageBlockWidth,
                                                           uint32_t imageBlockHeight, uint32_t* dispatchCount);
    // The grid and the threads per threadgroup of one kernel dispatch record.
    struct ComputeLaunch {
        uint32_t grid[3] = {};
        uint32_t threads[3] = {};
    };
    // True when the program has no argument block and its copy patches nothing: then no word of the
    // driver table is read by the emission but the launch's grid and threads.
    static bool takesPlainComputeDispatch(const BlitProgramView& program)
    {
        return program.blockBytes() == 0 && program.program && eslTakesPlainUse(*program.program, &program.plainUse, false);
    }
    // emitComputeDispatch of a program takesPlainComputeDispatch accepts, with the launch given in place
    // of the driver table (word 9, which only a block would read, is not written anywhere).
    [[gnu::always_inline]] inline bool emitPlainComputeDispatch(HAL300::DataBufferAllocator& allocator,
                                                                const BlitProgramView& program,
                                                                uint32_t threadgroupMemoryBytes, uint32_t imageBlockWidth,
                                                                uint32_t imageBlockHeight, const ComputeLaunch& launch,
                                                                uint32_t* dispatchCount);
    // What the plain dispatches of one program keep from the first (the caller owns it, one per program
    // view, and makes it afresh for another view or threadgroup memory): the dispatch record with the
    // program address, grid X and threads X left 0 (the other words come from the view's stage words and
    // a grid and threads of 1 in Y and Z), and the local-memory instruction of a program without
    // image-block bytes (then the same for every image block).
    struct KeptPlainLaunch {
        std::array<uint8_t, DockyardCDMInstanceDirectLayout::kSize> record{};
        std::optional<uint64_t> speclm;
        bool made = false;
    };
    // Makes `kept` for plain dispatches of `program` (takesPlainComputeDispatch true) with this
    // threadgroup memory.
    void keepPlainLaunch(const BlitProgramView& program, uint32_t threadgroupMemoryBytes, KeptPlainLaunch& kept);
    // emitPlainComputeDispatch of a launch of `gridX` x 1 x 1 threads in threadgroups of `threadsX` x 1 x 1,
    // an image block of `threadsX` x 1, from the record and instruction `kept` holds for the program.
    [[gnu::always_inline]] inline bool emitKeptPlainComputeDispatch(HAL300::DataBufferAllocator& allocator,
                                                                    const BlitProgramView& program,
                                                                    uint32_t threadgroupMemoryBytes,
                                                                    const KeptPlainLaunch& kept, uint32_t gridX,
                                                                    uint32_t threadsX, uint32_t* dispatchCount);
    // Adds the program's unique resources to the list, lowest bit first, with usage 0x80.
    static void bindComputeProgramVariantResources(GantryResourceList* list, const BlitProgramView& program);

    // ---- TA blit vertex programs and render-blit passes ----
    static constexpr uint32_t kPoolVertexArguments = 3, kPoolVertexPrograms = 5, kTrackerKindVertex = 13;
    // A blit vertex program: block in pool 3 (32-byte aligned), program in pool 5 (64-byte aligned) with
    // the plain transform, tracker kind 13; the program's GPU address through `programGpu`. False as for
    // the fragment program.
    [[nodiscard]] bool emitVertexProgramVariantArguments(HAL300::DataBufferAllocator& allocator,
                                                         const BlitProgramView& program, std::span<uint64_t> argumentTable,
                                                         std::span<uint64_t> driverTable, uint64_t* programGpu);
    // A render blit's driver programs: the framebuffer's background-object program (pools 6 and 4,
    // tracker kind 9) and its end-of-tile program, their words at offsets 160 and 168 and 192 to 216 of
    // the command's 3D part, the register-usage maxima raised, the sample-rate field and the command word
    // at 440. A pool that cannot give the room ends the process; false (the part partly written) when a
    // program's copy is refused.
    [[nodiscard]] bool setupBlitCommand(std::span<uint8_t> part3D, GantryResourceList* list,
                                        HAL300::DataBufferAllocator& allocator, HAL300::Framebuffer& framebuffer);
    // ---- end of TA blit vertex programs and render-blit passes ----

    // Bits 16-20 of the command word from a blit pass's sample count, tile size and image-block bytes
    // per pixel; a single-sample pass keeps them as the previous pass left them.
    void setSampleRateField(uint32_t sampleCount, uint32_t tileWidth, uint32_t tileHeight, uint32_t imageBlockBytesPerPixel);

    // When set, every state-load program written gets one record.
    StateLoaderProgramsTracker* tracker = nullptr;
    // ---- argument blocks of blit compute programs
    // GPU address of the argument block the last compute emission placed (0: it placed none).
    uint64_t lastComputeArgumentBlock = 0;
    // ---- end of argument blocks of blit compute programs
    // The local-memory instructions of the last compute emissions, each with what it is encoded from:
    // the threadgroup memory, the image block's bytes per thread and its sides rounded up to powers of
    // two (1 without image block). Dispatches whose inputs give the same key encode the same instruction.
    // The key is two words: the threadgroup memory under the bytes per thread, and the width under the
    // height (0 in an unused entry: a side is at least 1).
    struct ComputeLocalMemory {
        uint64_t memory = 0, sides = 0;
        std::optional<uint64_t> speclm;
    };
    std::array<ComputeLocalMemory, 4> computeLocalMemory{};
    uint32_t nextComputeLocalMemory = 0;
    // The instruction for these inputs, encoded once while it stays among the last few keys (inline in
    // the compute emission).
    inline const std::optional<uint64_t>& computeLocalMemoryInstruction(uint32_t threadgroupMemoryBytes, uint32_t bytesPerThread,
                                                                 uint32_t imageBlockWidth, uint32_t imageBlockHeight);
    // The compute emission without the driver table's word 9: program, block, record, copy and launch,
    // the launch's grid and threads read from `launchOf()` once the copy is written. `Plain`: the
    // caller found takesPlainComputeDispatch true (the tables are then not read).
    // With `kept` (Plain only) the record is the kept one with the launch's grid X, threads X and the
    // copy's address, and a program without image-block bytes takes the kept instruction.
    template <bool Plain, class LaunchOf>
    [[gnu::always_inline]] inline bool emitComputeLaunch(HAL300::DataBufferAllocator& allocator, const BlitProgramView& program,
                                                         std::span<uint64_t> argumentTable, std::span<uint64_t> driverTable,
                                                         uint32_t threadgroupMemoryBytes, uint32_t imageBlockWidth,
                                                         uint32_t imageBlockHeight, uint32_t* dispatchCount,
                                                         const LaunchOf& launchOf, const KeptPlainLaunch* kept = nullptr);
    // Encodes the instruction of a key no entry holds, in place of the oldest entry.
    [[gnu::noinline]] const std::optional<uint64_t>& encodeComputeLocalMemory(uint64_t memory, uint64_t sides,
                                                                             uint32_t threadgroupMemoryBytes,
                                                                             uint32_t bytesPerThread, uint32_t width,
                                                                             uint32_t height);
    // The render command word whose bits 16-20 hold the sample-rate field.
    uint64_t commandWord = 0;
    uint32_t registerUsageMaxima[3] = {};
};

}  // namespace Tarn
