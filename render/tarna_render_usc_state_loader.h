// The render encoder's USC state loader: the builder of a pass's shader-core state. It owns the render
// contexts' data-buffer pool table; at pass begin it emits the framebuffer's tile-load (background object)
// and tile-store (end of tile) programs and points the render command at them, and completes them at
// pass end; it does the same for a separate resolve command; it extracts which argument groups of the
// bound stage programs must be loaded again, emits stage programs with their state records, reserves
// the space draws need and runs the depth-store stall workaround.
//
// Ownership and threads: one loader per render context, used by that context's thread only. It owns its
// programs tracker; the device, the framebuffer and the program variants it reads outlive it. The pool
// table is process-wide, filled once.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "device/tarn_gpu_core_config.h"
#include "isa/esl_state_load_use.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"
#include "programs/driver_program_keys.h"
#include "programs/state_load/dirty_arguments.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/state_load/background_object_esl_state.h"
#include "programs/state_loader_programs_tracker.h"
#include "render/end_of_tile_emitter.h"
#include "render/render_stage_bindings.h"
#include "render/tile_program_argument_tables.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_data_buffer_allocator.h"
#include "submission/tarna_render_command_rec.h"

struct GantryResourceList;

namespace Tarn {

class Device;
class ProgramVariantESLState;
namespace HAL300 {
class Framebuffer;
class BackgroundObjectProgramVariant;
class EndOfTileProgramVariant;
class PassthroughVertexProgramVariant;
class DummyFeedbackFragmentProgramVariant;
class VertexProgramVariantESLState;
class ConfigurableLayoutUserArgumentTable;
class BlitVertexFastClearProgramVariant;
class ClearVisibilityVertexProgramVariant;
class TileDispatchVertexProgramVariant;
}  // namespace HAL300
class FragmentProgramVariantESLState;
class VertexProgramVariant;

// ---- records the loader writes into the data buffers -------------------------------------------------

// Vertex-state record (28 bytes; 36 with the program's extra word): the control stream's vertex
// shader-state token (its layout is the platform's one description) from the program's template, a u64,
// two u32, a u64 and a u32, with the state-load program's address p merged into the two u32: the first
// keeps its low 22 bits and takes bits 38-47 of p in bits 22-31, the second is bits 6-37 of p. The extra
// word follows.
struct TarnVertexStateRecordLayout {
    static constexpr size_t kSize = 36;
    static constexpr size_t kBaseSize = DockyardVDMVertexShaderStateLayout::kSize;
    static constexpr SysRecordField programAddressHigh = DockyardVDMVertexShaderStateLayout::programAddressHigh;
    static constexpr SysRecordField programAddressLow = DockyardVDMVertexShaderStateLayout::programAddressLow;
    static constexpr SysRecordField extra{"extra", 28, 0, 64};
    static constexpr SysRecordField fields[] = {programAddressHigh, programAddressLow, extra};
};

// Fragment-state record (seven u32 in pool 30): template words 0, 3 and 6; word 1 the template's high
// half over bits 32-47 of the varying-table address v; word 2 the template's bits 0-1 under v's bits
// 2-31; word 4 the template's bits 0-21 under bits 38-47 of the program address p; word 5 bits 6-37 of p.
struct TarnFragmentStateRecordLayout {
    static constexpr size_t kSize = 28;
#define TARN_FRAGMENT_STATE_RECORD_FIELDS(F) \
    F(word0, 0, 0, 32)                       \
    F(varyingAddressHigh, 4, 0, 16)          \
    F(templateWord1High, 6, 0, 16)           \
    F(templateWord2Low, 8, 0, 2)             \
    F(varyingAddressLow, 8, 2, 30)           \
    F(word3, 12, 0, 32)                      \
    F(templateWord4Low, 16, 0, 22)           \
    F(programAddressHigh, 18, 6, 10)         \
    F(programAddressLow, 20, 0, 32)          \
    F(word6, 24, 0, 32)
    SYS_RECORD_FIELDS(TARN_FRAGMENT_STATE_RECORD_FIELDS)
#undef TARN_FRAGMENT_STATE_RECORD_FIELDS
};

// Primitive-state record (20 bytes in pool 30): its header, the primitive-state word's low half masked
// with 0x0f1c00ff, two zero words and the word's high half.
struct TarnPrimitiveStateRecordLayout {
    static constexpr size_t kSize = 20;
    static constexpr uint32_t kHeader = 0x0c280000;
    static constexpr uint32_t kLowMask = 0x0f1c00ff;
#define TARN_PRIMITIVE_STATE_RECORD_FIELDS(F) \
    F(header, 0, 0, 32)                       \
    F(stateLow, 4, 0, 32)                     \
    F(zero0, 8, 0, 32)                        \
    F(zero1, 12, 0, 32)                       \
    F(stateHigh, 16, 0, 32)
    SYS_RECORD_FIELDS(TARN_PRIMITIVE_STATE_RECORD_FIELDS)
#undef TARN_PRIMITIVE_STATE_RECORD_FIELDS
};

// Reservation of `bytes` in `pool` (the shape of the draws' reservations): from the reservation end
// when `continuing`, else from the write position; past the usable end the pool grows once (nothing
// copied) and the reservation (with what a continuing one had reserved) is made again from the new write
// position, and for a stream pool with `link` the old buffer ends with a link to it; still too small ends
// the process. False, nothing reserved, when the pool cannot grow.
// The common case (the pool has the room) is inline; the rest, growth included, is out of line.
bool reserveDataBufferSpaceSlow(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, bool continuing,
                                bool link);
// The reservation end that reservation would have when the pool has the room without growing; null
// when it has not (nothing is changed either way).
[[gnu::always_inline]] inline uint8_t* reservationEndInRoom(const HAL300::DataBufferAllocator::PoolState& s, uint64_t bytes,
                                                            bool continuing)
{
    // A continuing reservation starts at the end of the one before it; the room from there is the
    // allocator's worst-case end at byte alignment.
    if (!s.position) return nullptr;
    const uint64_t carried = continuing && s.reservedEnd > s.position ? uint64_t(s.reservedEnd - s.position) : 0;
    return HAL300::DataBufferAllocator::worstCaseEnd(s.position + carried, s.limit, bytes, 1);
}
inline bool reserveDataBufferSpace(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, bool continuing,
                                   bool link)
{
    auto& s = allocator.state(pool);
    if (uint8_t* const end = reservationEndInRoom(s, bytes, continuing)) {
        s.reservedEnd = end;
        return true;
    }
    return reserveDataBufferSpaceSlow(allocator, pool, bytes, continuing, link);
}
// Takes `bytes` at `alignment` inside the pool's reservation; when the caller reserved too little it
// reserves them itself first (project choice: an emission never writes past the usable end). Null when
// the pool cannot provide them. The stage emitters take their rooms through the inline form (the take,
// and the reservation while the pool has the room, where they are written); other callers call it.
[[gnu::always_inline]] inline uint8_t* takeReservedInline(HAL300::DataBufferAllocator& allocator, uint32_t pool,
                                                          uint64_t bytes, uint64_t alignment, uint64_t* gpuAddress,
                                                          bool link)
{
    if (uint8_t* p = allocator.take(pool, bytes, alignment, gpuAddress)) return p;
    if (!reserveDataBufferSpace(allocator, pool, bytes + alignment - 1, false, link)) return nullptr;
    return allocator.take(pool, bytes, alignment, gpuAddress);
}
uint8_t* takeReserved(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, uint64_t alignment,
                      uint64_t* gpuAddress, bool link);

// The tile-storage word of a render command: bits 16-20 follow the pass's samples and tile storage.
struct TarnTileStorageWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_TILE_STORAGE_WORD_FIELDS(F) F(samplesStorage, 2, 0, 5)
    SYS_RECORD_FIELDS(TARN_TILE_STORAGE_WORD_FIELDS)
#undef TARN_TILE_STORAGE_WORD_FIELDS
};

// Pools of the draws' stage programs and records.
inline constexpr uint32_t kPoolVertexStream = 0, kPoolVertexArguments = 3, kPoolVertexPrograms = 5,
                          kPoolUserFragmentArgumentsClass0 = 11, kPoolStateRecords = 30;

// Bits 6-37 and 38-47 of a program address, as the state records hold them.
inline uint32_t addressBits6To37(uint64_t p) { return static_cast<uint32_t>(p >> 6); }
inline uint32_t addressBits38To47(uint64_t p) { return static_cast<uint32_t>((p >> 38) & 0x3ff); }

// Writes the vertex-state record of `templateWords` (28 bytes) for program address p, with `extra` when
// given (36 bytes). Returns the bytes written. Inline: every vertex-stage emission writes one, and its
// fields are then known where it is written.
[[gnu::always_inline]] inline size_t writeVertexStateRecord(uint8_t* out, const uint32_t templateWords[7],
                                                            uint64_t programAddress, std::optional<uint64_t> extra)
{
    using L = TarnVertexStateRecordLayout;
    // The template is copied whole, then the program address's words are put together from the
    // template's and stored over it: a field set that read its word back from the pool right after the
    // wide copy would wait for that copy's store.
    std::memcpy(out, templateWords, L::kBaseSize);
    uint32_t head[4];
    std::memcpy(head, templateWords, sizeof head);
    // (Both fields lie in words 2 and 3, the two words stored back.)
    static_assert(L::programAddressHigh.fitsIn(sizeof head) && L::programAddressLow.fitsIn(sizeof head) &&
                  L::programAddressHigh.firstBit() >= 64 && L::programAddressLow.firstBit() >= 64);
    sysWordSet(head, L::programAddressHigh, addressBits38To47(programAddress));
    sysWordSet(head, L::programAddressLow, addressBits6To37(programAddress));
    std::memcpy(out + 8, head + 2, 8);
    const size_t bytes = extra ? L::kSize : L::kBaseSize;
    if (extra) sysRecordSet({out, bytes}, L::extra, *extra);
    return bytes;
}
// Writes the fragment-state record of `templateWords` for program address p and varying-table address v.
void writeFragmentStateRecord(uint8_t* out, const uint32_t templateWords[7], uint64_t programAddress,
                              uint64_t varyingAddress);
// Writes the primitive-state record of a vertex program's primitive-state word.
void writePrimitiveStateRecord(uint8_t* out, uint64_t primitiveStateWord);
// The 8-byte reference to a state record of `bytes` at GPU address r (0x700 form for 28 bytes, 0x500 for 20).
void writeStateRecordReference(uint8_t* out, uint64_t recordAddress, uint32_t bytes);
// The 8-byte stream link to GPU address t.
void writeStreamLink(uint8_t* out, uint64_t target);

// ---- the section callbacks of argument gathers --------------------------------------------------------

// A table of words as a gather section.
inline GatherSection tableSection(std::span<const uint64_t> t) { return {reinterpret_cast<const uint8_t*>(t.data()), t.size_bytes()}; }

// Two tables: kind 0 the driver table, every other kind the argument table.
struct TwoTableSections {
    GatherSection driver, arguments;
    GatherSection operator()(uint32_t kind) const { return kind == 0 ? driver : arguments; }
};
// One table for every kind.
struct DriverOnlySections {
    GatherSection table;
    GatherSection operator()(uint32_t) const { return table; }
};
// The fixed-layout user table: kind 0 the driver (or combined) table; 1 buffer addresses, 2 texture
// records, 3 samplers, 4 attribute strides followed by buffer lengths, 5 the second buffer addresses,
// 6 the per-buffer records; other kinds nothing.
struct FixedLayoutSections {
    GatherSection driver;
    const HAL300::FixedLayoutUserArgumentTable* user = nullptr;
    GatherSection operator()(uint32_t kind) const;
};
// The configurable-layout user table: kind 0 the driver table; 1 to 4 the section at the offset the
// table gives for buffers, textures, samplers and attribute strides (to the end of the table's block);
// 5, 6 and others nothing.
struct ConfigurableLayoutSections {
    GatherSection driver;
    const HAL300::ConfigurableLayoutUserArgumentTable* user = nullptr;
    GatherSection operator()(uint32_t kind) const;
};

// ---- the loader --------------------------------------------------------------------------------------

// What the state loaders of every encoder share: the program-address tracker.
class CommonUSCStateLoader {
public:
    CommonUSCStateLoader() = default;
    CommonUSCStateLoader(Device* device, bool captureProgramAddresses);
    ~CommonUSCStateLoader();
    CommonUSCStateLoader(const CommonUSCStateLoader&) = delete;
    CommonUSCStateLoader& operator=(const CommonUSCStateLoader&) = delete;

    // Appends an entry when the tracker exists (size: end minus start, low 32 bits).
    void track(uint32_t kind, uint64_t gpuAddress, const void* cpuStart, const void* cpuEnd, uint32_t debugIdentifier)
    {
        if (programsTracker) appendTracked(kind, gpuAddress, cpuStart, cpuEnd, debugIdentifier);
    }

    // Only when the encoder captures a program address table.
    std::unique_ptr<StateLoaderProgramsTracker> programsTracker;

private:
    void appendTracked(uint32_t kind, uint64_t gpuAddress, const void* cpuStart, const void* cpuEnd, uint32_t debugIdentifier);
};

// What an emission of a stage program reads of the program and its pipeline (project choice: the user
// stages' variants and pipelines do not keep their state templates and header figures in one place yet,
// so the encoder gathers them here and the emission is one code for every stage).
struct StageProgramEmission {
    DriverProgramView program;
    uint32_t templateWords[7] = {};  // vertex- or fragment-state template
    std::optional<uint64_t> extraWord;  // user vertex: appended when re-emit bit 0 is set
    uint64_t varyingAddress = 0;        // fragment: the varying table's address for the provoking vertex
    // Fragment: the three header values from the pipeline (all present: the header's sizes are patched).
    std::optional<uint32_t> headerValue[3];
    uint32_t trackerKind = kKindVertexSL;
    // Driver-table words (8-byte indices) that receive the block's self addresses (block + the view's
    // offsets, each under its flag: words 0 and 1 under the first, word 2 under the second); project
    // choice: the caller names them, the stage tables' headers being the stages' own.
    std::optional<uint32_t> selfAddressWord[3];
};

// Two results of the fragment and vertex emitters besides the pools' contents.
struct StageEmissionResult {
    bool emitted = false;
    uint64_t programGpu = 0;
    uint64_t argumentsGpu = 0;
    uint64_t recordGpu = 0;
};

template <class EncodersT, class ClassesT>
class RenderUSCStateLoaderGen : public CommonUSCStateLoader {
public:
    static constexpr uint32_t kTileStorageFirstBit = 16;

    RenderUSCStateLoaderGen() = default;
    // The tracker only with `captureProgramAddresses`; the fragment transform from the framebuffer's
    // image-block bytes per sample, sample count, tile size and threadgroup memory (a null framebuffer
    // leaves it default).
    RenderUSCStateLoaderGen(Device* device, const HAL300::Framebuffer* framebuffer, bool captureProgramAddresses);

    // The render contexts' pool table, filled once per process (the first caller's array wins; element 0
    // is not read; elements 1, 3 and 2 give pool 28's minimum and reserves). The core configuration is
    // not read.
    static const DataBufferPoolConfig* dataBufferConfigs(const TarnGPUCoreConfig& config, const uint32_t pool28[4]);
    static const DataBufferPoolConfig* dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t a0, uint32_t a1,
                                                     uint32_t a2, uint32_t a3);

    // Pass begin: the resume and pass-start tile-load programs, the end-of-tile programs' early steps and
    // their words. False (the command left for the caller to void) when a pool cannot grow at all.
    bool setupRenderCommand(TarnRenderCommandRec* record, GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                            const HAL300::Framebuffer& framebuffer, bool passBeginsHere);
    // Pass end: the tile-load words with the pass-control masks, the end-of-tile late steps and the
    // tile-storage word. False when a pool could not grow at pass begin or the workaround's late step has
    // no early one (nothing written then).
    bool emitDriverProgramArguments(TarnRenderCommandRec* record, GantryResourceList* list,
                                    HAL300::DataBufferAllocator& allocator, const HAL300::Framebuffer& framebuffer,
                                    bool passBeginsHere, bool noPassControl, bool);
    // A resolve command, all in one go; false when a pool cannot grow at all.
    bool setupResolveCommand(Tarn3DCommandCommonRec* record, GantryResourceList* list,
                             HAL300::DataBufferAllocator& allocator, const HAL300::Framebuffer& framebuffer);

    // One tile-load program with the given tables: its GPU address, or nothing when a pool cannot grow.
    std::optional<uint64_t> emitBackgroundObjectArguments(GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                                                          const HAL300::BackgroundObjectProgramVariant* variant,
                                                          BackgroundObjectArgumentTable& table,
                                                          BackgroundObjectDriverArgumentTable& driverTable);
    std::optional<uint64_t> emitBackgroundObjectArguments(GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                                                          const DriverProgramView& view,
                                                          BackgroundObjectArgumentTable& table,
                                                          BackgroundObjectDriverArgumentTable& driverTable);

    // Re-emit bits of the vertex stage (or the object and mesh stages) and the fragment stage; a fragment
    // program's pass-control mask type replaces the loader's.
    // Project choice: the stage-flag word is the dirty record's draw word (bit 6 + 10 x stage), the
    // fourth mask the stage's flag word; the fragment program's mask type is given by the caller (the
    // fragment variant does not keep one yet) and is always taken over (the encoder sets the take-over
    // flag when it is initialised).
    // Inline in the draws, which call it for every draw with a changed argument.
    [[gnu::always_inline]] inline uint64_t extractProgramVariantArgumentDirtyBits(const ProgramVariantESLState* vertex,
                                                                                const ProgramVariantESLState* fragment,
                                                                                PassControlMaskType fragmentMaskType,
                                                                                const RenderDirtyBits& dirty);
    uint64_t extractProgramVariantArgumentDirtyBits(const ProgramVariantESLState* object, const ProgramVariantESLState* mesh,
                                                    const ProgramVariantESLState* fragment,
                                                    PassControlMaskType fragmentMaskType, const RenderDirtyBits& dirty);

    // A user fragment program: skipped when `suppress` is 1 or `reEmitBits` has none of bits 1 and 39-43;
    // else block (pool 4, or 11 in data-buffer class 0), program (pool 6) with the fragment transform
    // whose header values the emission gives, tracker, fragment-state record (pool 30) and its 0x700
    // reference (pool 0). The emitters do not reserve: the caller did. A caller that emits one program
    // again and again may give its kept register-allocation unit.
    template <class Sections64, class Sections32>
    StageEmissionResult emitFragmentProgramVariantAndArguments(HAL300::DataBufferAllocator& allocator,
                                                               const StageProgramEmission& emission,
                                                               const Sections64& sections64,
                                                               const Sections32& sections32,
                                                               std::span<uint64_t> driverTable, uint64_t reEmitBits,
                                                               uint8_t suppress,
                                                               EslKeptRegisterAllocation* keptRegisterAllocation = nullptr);
    // A vertex-stage program: block in pool 3, program in pool 5 with `transform`, tracker, vertex-state
    // record into the stream the allocation flags choose (bit 1 pool 1, else bit 2 pool 2, else pool 0),
    // with the extra word when the emission has one and re-emit bit 0 is set. `selfAddresses` writes the
    // view's self-address requests into the driver table (user vertex programs only).
    // `userTable`: the user buffer addresses the program's user buffer pointers take (none given: they
    // stay as encoded).
    template <class Transform, class Sections64, class Sections32>
    StageEmissionResult emitVertexProgramVariantAndArguments(HAL300::DataBufferAllocator& allocator,
                                                             const StageProgramEmission& emission,
                                                             const Transform& transform, const Sections64& sections64,
                                                             const Sections32& sections32,
                                                             std::span<uint64_t> driverTable, bool selfAddresses,
                                                             uint32_t allocationFlags, uint64_t reEmitBits,
                                                             std::span<const uint64_t> userTable = {});
    // The driver's own vertex programs (base transform, no self addresses, a 28-byte record in pool 0).
    // Project choice: their argument tables are given as the table words (the variants' table types
    // describe only where the words lie). Fast clear: two-table gathers over the one table; clear
    // visibility: driver-only 64-bit and fixed-layout 32-bit gathers; tile dispatch: two-table gathers.
    StageEmissionResult emitVertexProgramVariantAndArguments(HAL300::DataBufferAllocator& allocator,
                                                             const HAL300::BlitVertexFastClearProgramVariant* variant,
                                                             std::span<uint64_t> table);
    StageEmissionResult emitVertexProgramVariantAndArguments(HAL300::DataBufferAllocator& allocator,
                                                             const HAL300::ClearVisibilityVertexProgramVariant* variant,
                                                             std::span<uint64_t> table);
    StageEmissionResult emitVertexProgramVariantAndArguments(HAL300::DataBufferAllocator& allocator,
                                                             const HAL300::TileDispatchVertexProgramVariant* variant,
                                                             std::span<uint64_t> arguments, std::span<uint64_t> driver);
    // The tile-dispatch vertex program's emission (what it takes of its variant) and its emission with
    // the dispatch's tables, for a caller that keeps the first while the variant stays.
    static StageProgramEmission tileDispatchVertexEmission(const HAL300::TileDispatchVertexProgramVariant& variant);
    [[gnu::always_inline]] inline StageEmissionResult emitTileDispatchVertexProgram(HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission,
                                                      std::span<uint64_t> arguments, std::span<uint64_t> driver);
    // Steps shared by both: block, program copy, self addresses, gathers, state-load emission, tracker.
    // `argumentsPool` and `programPool` as the stage wants.
    template <class Transform, class Sections64, class Sections32>
    StageEmissionResult emitStageProgram(HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission,
                                         uint32_t argumentsPool, uint32_t programPool, const Transform& transform,
                                         const Sections64& sections64, const Sections32& sections32,
                                         std::span<uint64_t> driverTable, bool selfAddresses,
                                         std::span<const uint64_t> userTable = {});
    // The two steps' bodies, inline where the tile dispatch's vertex program, the draws' vertex stage and
    // the fragment-stage emission call them (their constant arguments then settle the branches); the
    // out-of-line forms above run the same bodies.
    template <class Transform, class Sections64, class Sections32>
    [[gnu::always_inline]] inline StageEmissionResult emitStageProgramInline(
        HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, uint32_t argumentsPool,
        uint32_t programPool, const Transform& transform, const Sections64& sections64, const Sections32& sections32,
        std::span<uint64_t> driverTable, bool selfAddresses, std::span<const uint64_t> userTable);
    template <class Transform, class Sections64, class Sections32>
    [[gnu::always_inline]] inline StageEmissionResult emitVertexProgramVariantAndArgumentsInline(
        HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, const Transform& transform,
        const Sections64& sections64, const Sections32& sections32, std::span<uint64_t> driverTable, bool selfAddresses,
        uint32_t allocationFlags, uint64_t reEmitBits, std::span<const uint64_t> userTable);

    // Room for one barrier word in the stream the flags choose (bit 0: continue the last reservation).
    bool reserveVertexBarrier(HAL300::DataBufferAllocator& allocator, FlagsConfiguration<eTarnDataBufferReserveFlags> flags);
    // Room for one draw with a vertex program of these sizes.
    bool reserveBatchingDrawDataBufferSpace(HAL300::DataBufferAllocator& allocator, const VertexProgramVariant* program);
    bool reserveBatchingDrawDataBufferSpace(HAL300::DataBufferAllocator& allocator, uint32_t argumentBytes,
                                            uint64_t programBytes);
    // The workaround's space and its programs; false when a pool cannot grow at all (the mend: nothing
    // is emitted into unreserved space) or the device has no workaround programs.
    bool reserveStallZStoreWA(HAL300::DataBufferAllocator& allocator, const Device* device);
    bool setupForceStallZStoreWAShaders(HAL300::DataBufferAllocator& allocator, const Device* device);
    // The same over program views (tests, and the device's programs through `stallProgramViews`).
    struct StallPrograms {
        StageProgramEmission vertex;    // passthrough vertex: template, extra word, gather
        StageProgramEmission fragment;  // dummy feedback fragment
        uint64_t primitiveStateWord = 0;
    };
    static std::optional<StallPrograms> stallProgramViews(const Device* device);
    bool reserveStallZStoreWA(HAL300::DataBufferAllocator& allocator, const StallPrograms& programs);
    bool setupForceStallZStoreWAShaders(HAL300::DataBufferAllocator& allocator, const StallPrograms& programs);

    // ---- state (the order of the loader's description)
    Device* device = nullptr;
    uint64_t passStartBackgroundProgram = 0;
    uint64_t resumeBackgroundProgram = 0;
    // End-of-tile slots: 0 the partial-render store program, 1 the pass-end one, 2 the workaround's.
    DriverProgramPlaces endOfTile[3];
    uint64_t tileStorageWord = 0;
    PassControlMaskType passControlMaskType = PassControlMaskType::Type0;
    LdShdrTransformFragment fragmentTransform;
    uint32_t driverSpillBytes = 0;
    uint32_t driverProgramRegisterWord = 0;
    uint32_t driverScratchBytes = 0;
    // Set when a pool could not grow at pass begin: the pass end writes nothing.
    bool passBeginFailed = false;

private:
    // Pass-control mask u32 of a precomputed variant for a mask type.
    static uint32_t precomputedMask(const HAL300::BackgroundObjectProgramVariant& v, PassControlMaskType type);
    CommandWordPair backgroundObjectWords(const HAL300::BackgroundObjectProgramVariant& v, uint64_t address,
                                          PassControlMaskType type, const BackgroundObjectProgramKey& key) const;
    template <class Variant>
    void foldDriverProgram(const Variant& v);
};

// ---- the stage emitters (templates over the section callbacks) ------------------------------------

template <class EncodersT, class ClassesT>
template <class Transform, class Sections64, class Sections32>
StageEmissionResult RenderUSCStateLoaderGen<EncodersT, ClassesT>::emitStageProgram(
    HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, uint32_t argumentsPool,
    uint32_t programPool, const Transform& transform, const Sections64& sections64, const Sections32& sections32,
    std::span<uint64_t> driverTable, bool selfAddresses, std::span<const uint64_t> userTable)
{
    return emitStageProgramInline(allocator, emission, argumentsPool, programPool, transform, sections64, sections32,
                                  driverTable, selfAddresses, userTable);
}

template <class EncodersT, class ClassesT>
template <class Transform, class Sections64, class Sections32>
inline StageEmissionResult RenderUSCStateLoaderGen<EncodersT, ClassesT>::emitStageProgramInline(
    HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, uint32_t argumentsPool,
    uint32_t programPool, const Transform& transform, const Sections64& sections64, const Sections32& sections32,
    std::span<uint64_t> driverTable, bool selfAddresses, std::span<const uint64_t> userTable)
{
    StageEmissionResult r;
    const DriverProgramView& v = emission.program;
    if (!v.program) return r;
    uint8_t* block = nullptr;
    if (v.gatherSize) {
        block = takeReservedInline(allocator, argumentsPool, v.gatherSize, kArgumentAlignment, &r.argumentsGpu, false);
        if (!block) return r;
    }
    const uint64_t bytes = v.programBytes();
    uint8_t* program = takeReservedInline(allocator, programPool, bytes, kProgramAlignment, &r.programGpu, false);
    if (!program) return r;
    if (block) {
        // Words no gatherer fills read 0, never what the pool held before.
        std::memset(block, 0, v.gatherSize);
        if (selfAddresses) {
            auto put = [&](unsigned i, uint32_t offset) {
                if (emission.selfAddressWord[i] && *emission.selfAddressWord[i] < driverTable.size())
                    driverTable[*emission.selfAddressWord[i]] = r.argumentsGpu + offset;
            };
            if (v.selfAddress[0]) put(0, v.selfOffset[0]), put(1, v.selfOffset[1]);
            if (v.selfAddress[1]) put(2, v.selfOffset[2]);
        }
        const uint64_t n64 = v.count64(), n32 = v.count32();
        // A block smaller than its entries (a malformed variant) is not gathered.
        if (8 * n64 + 4 * n32 <= v.gatherSize) {
            if (n64 && v.entries64) gatherWithSections<uint64_t>(*v.entries64, block, sections64);
            if (n32 && v.entries32) gatherWithSections<uint32_t>(*v.entries32, block + 8 * n64, sections32);
        }
    }
    // A program the copy refuses is not started (no record points at it).
    unsigned char* end = nullptr;
    if (!v.program->emitUscStateLoad(program, bytes, &end, r.argumentsGpu, userTable, driverTable, transform)) return r;
    track(emission.trackerKind, r.programGpu, program, end, v.debugIdentifier);
    r.emitted = true;
    return r;
}

template <class EncodersT, class ClassesT>
template <class Sections64, class Sections32>
StageEmissionResult RenderUSCStateLoaderGen<EncodersT, ClassesT>::emitFragmentProgramVariantAndArguments(
    HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, const Sections64& sections64,
    const Sections32& sections32, std::span<uint64_t> driverTable, uint64_t reEmitBits, uint8_t suppress,
    EslKeptRegisterAllocation* keptRegisterAllocation)
{
    if (suppress == 1 || !(reEmitBits & kDrawDirtyFragmentProgramBits)) return {};
    LdShdrTransformFragmentKept transform;
    static_cast<LdShdrTransformFragment&>(transform) = fragmentTransform;
    transform.sizeOverride0 = emission.headerValue[0];
    transform.sizeOverride1 = emission.headerValue[1];
    transform.sizeOverride2 = emission.headerValue[2];
    transform.keptRegisterAllocation = keptRegisterAllocation;
    const uint32_t argumentsPool = allocator.protectionOptions() == 0 ? kPoolUserFragmentArgumentsClass0 : kPoolDriverArguments;
    StageEmissionResult r = emitStageProgramInline(allocator, emission, argumentsPool, kPoolFragmentPrograms, transform,
                                                   sections64, sections32, driverTable, true, {});
    if (!r.emitted) return r;
    uint8_t* record = takeReservedInline(allocator, kPoolStateRecords, TarnFragmentStateRecordLayout::kSize, 4, &r.recordGpu, false);
    uint8_t* reference = record ? takeReservedInline(allocator, kPoolVertexStream, 8, 4, nullptr, true) : nullptr;
    if (!reference) {
        r.emitted = false;
        return r;
    }
    writeFragmentStateRecord(record, emission.templateWords, r.programGpu, emission.varyingAddress);
    writeStateRecordReference(reference, r.recordGpu, TarnFragmentStateRecordLayout::kSize);
    return r;
}

template <class EncodersT, class ClassesT>
template <class Transform, class Sections64, class Sections32>
StageEmissionResult RenderUSCStateLoaderGen<EncodersT, ClassesT>::emitVertexProgramVariantAndArguments(
    HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, const Transform& transform,
    const Sections64& sections64, const Sections32& sections32, std::span<uint64_t> driverTable, bool selfAddresses,
    uint32_t allocationFlags, uint64_t reEmitBits, std::span<const uint64_t> userTable)
{
    return emitVertexProgramVariantAndArgumentsInline(allocator, emission, transform, sections64, sections32, driverTable,
                                                      selfAddresses, allocationFlags, reEmitBits, userTable);
}

template <class EncodersT, class ClassesT>
template <class Transform, class Sections64, class Sections32>
inline StageEmissionResult RenderUSCStateLoaderGen<EncodersT, ClassesT>::emitVertexProgramVariantAndArgumentsInline(
    HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, const Transform& transform,
    const Sections64& sections64, const Sections32& sections32, std::span<uint64_t> driverTable, bool selfAddresses,
    uint32_t allocationFlags, uint64_t reEmitBits, std::span<const uint64_t> userTable)
{
    StageEmissionResult r = emitStageProgramInline(allocator, emission, kPoolVertexArguments, kPoolVertexPrograms, transform,
                                                   sections64, sections32, driverTable, selfAddresses, userTable);
    if (!r.emitted) return r;
    const uint32_t stream = (allocationFlags & 2) ? 1 : (allocationFlags & 4) ? 2 : kPoolVertexStream;
    const std::optional<uint64_t> extra = (reEmitBits & 1) ? emission.extraWord : std::nullopt;
    const uint64_t bytes = extra ? TarnVertexStateRecordLayout::kSize : TarnVertexStateRecordLayout::kBaseSize;
    uint8_t* record = takeReservedInline(allocator, stream, bytes, 4, &r.recordGpu, true);
    if (!record) {
        r.emitted = false;
        return r;
    }
    writeVertexStateRecord(record, emission.templateWords, r.programGpu, extra);
    return r;
}

// Inline: every tile dispatch emits its vertex program through it.
template <class EncodersT, class ClassesT>
inline StageEmissionResult RenderUSCStateLoaderGen<EncodersT, ClassesT>::emitTileDispatchVertexProgram(
    HAL300::DataBufferAllocator& allocator, const StageProgramEmission& emission, std::span<uint64_t> arguments,
    std::span<uint64_t> driver)
{
    const TwoTableSections sections{tableSection(driver), tableSection(arguments)};
    return emitVertexProgramVariantAndArgumentsInline(allocator, emission, LdShdrTransformBase{}, sections, sections, driver,
                                                      false, 0, 0, {});
}

// ---- dirty bits ------------------------------------------------------------------------------------

namespace argumentDirtyBits {

// Re-emit bits of a stage, relative to its flag bit, for each set of its five groups that meet a change
// (bit g of the index for group g): each such group's own bit (3, none, 5, 4, 6 for groups 0-4) and bit
// 7, and bit 8 for every stage but the fragment stage. One table per kind of stage, so that a draw looks
// the bits up instead of walking the groups.
constexpr std::array<uint16_t, 32> reEmitTable(bool fragment)
{
    constexpr int kGroupBit[5] = {3, -1, 5, 4, 6};
    std::array<uint16_t, 32> table{};
    for (uint32_t index = 1; index < 32; ++index) {
        uint32_t bits = 1u << 7;
        if (!fragment) bits |= 1u << 8;
        for (int g = 0; g < 5; ++g)
            if ((index >> g) & 1 && kGroupBit[g] >= 0) bits |= 1u << kGroupBit[g];
        table[index] = static_cast<uint16_t>(bits);
    }
    return table;
}
inline constexpr std::array<uint16_t, 32> kReEmitOther = reEmitTable(false);
inline constexpr std::array<uint16_t, 32> kReEmitFragment = reEmitTable(true);

inline uint64_t reEmitBits(uint32_t b, const DirtyArguments& d, bool fragment)
{
    const uint32_t index = uint32_t{d.groups[0] != 0} | uint32_t{d.groups[1] != 0} << 1 |
                           uint32_t{d.groups[2] != 0} << 2 | uint32_t{d.groups[3] != 0} << 3 |
                           uint32_t{d.groups[4] != 0} << 4;
    return uint64_t{(fragment ? kReEmitFragment : kReEmitOther)[index]} << b;
}

// The re-emit bits of one stage's program for the changes its dirty record holds.
[[gnu::always_inline]] inline uint64_t stageBits(const ProgramVariantESLState* state, const RenderDirtyBits& dirty,
                                                 RenderDirtyBits::Stage stage)
{
    if (!state || !(dirty.drawDirtyBits & RenderDirtyBits::argumentsChanged(stage))) return 0;
    const RenderDirtyBits::StageBits& s = dirty.stage(stage);
    const std::array<uint64_t, 2> buffers{s.bufferDirty.words[0], s.bufferDirty.words[1]};
    const std::array<uint64_t, 2> textures{s.textureDirty.words[0], s.textureDirty.words[1]};
    const std::array<uint64_t, 2> samplers{s.samplerDirty.words[0], s.samplerDirty.words[1]};
    const std::array<uint64_t, 2> other{s.flags, 0};
    const DirtyArguments d = state->dirtyArguments(buffers, textures, samplers, other);
    if (!d.any()) return 0;
    return reEmitBits(6 + 10 * stage, d, stage == RenderDirtyBits::kFragment);
}

// Whether the rebound stage's program (`state`, may be null) re-emits arguments for one setter's rebind
// that the record holds alone (RenderDirtyBits::soleRebind, slot in its low seven bits): a union of its
// masks of that kind holds the bind point, or, for a texture, the texture-set flag. When not, stageBits
// finds no group in that record, and the other stage's bits are not in its word. `kTexture`: the rebind
// is a texture's (kSoleFragmentTexture), else a buffer slot's.
template <bool kTexture>
[[gnu::always_inline]] inline bool soleRebindMeetsArguments(const ProgramVariantESLState* state, uint32_t sole)
{
    if (!state) return false;
    const uint32_t slot = sole & RenderDirtyBits::kSoleSlotMask;
    if ((state->argumentMaskUnion(kTexture ? 1 : 0)[slot >> 6] >> (slot & 63)) & 1) return true;
    return kTexture && (state->argumentMaskUnion(3)[0] & RenderDirtyBits::kStageFlagTextureSet);
}

}  // namespace argumentDirtyBits

template <class E, class C>
uint64_t RenderUSCStateLoaderGen<E, C>::extractProgramVariantArgumentDirtyBits(const ProgramVariantESLState* vertex,
                                                                               const ProgramVariantESLState* fragment,
                                                                               PassControlMaskType fragmentMaskType,
                                                                               const RenderDirtyBits& dirty)
{
    uint64_t result = argumentDirtyBits::stageBits(vertex, dirty, RenderDirtyBits::kVertex);
    if (fragment) {
        result |= argumentDirtyBits::stageBits(fragment, dirty, RenderDirtyBits::kFragment);
        passControlMaskType = fragmentMaskType;
    }
    return result;
}

namespace HAL300 {
class RenderUSCStateLoader final : public RenderUSCStateLoaderGen<HAL300::Encoders, HAL300::Classes> {
public:
    using RenderUSCStateLoaderGen<HAL300::Encoders, HAL300::Classes>::RenderUSCStateLoaderGen;
};
}  // namespace HAL300

// The render contexts hold the generation's final class under this name.
using RenderUSCStateLoader = HAL300::RenderUSCStateLoader;

extern template class RenderUSCStateLoaderGen<HAL300::Encoders, HAL300::Classes>;

// The tile-storage word's bits 16-20 for a pass of `samples` samples, `w` x `h` tiles and `bytes`
// image-block bytes per sample (single-sample passes: nothing, the word stays).
std::optional<uint32_t> tileStorageBits(uint32_t samples, uint32_t w, uint32_t h, uint32_t bytes);

}  // namespace Tarn
