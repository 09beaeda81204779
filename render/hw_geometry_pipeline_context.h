// The object and mesh stages of a render pass: their binding blocks, the bound object and mesh
// variants, the mesh draws (grid records, validation, dispatch records) and the mesh state emission. One
// template serves both command-encoding policies; the render context makes its instance on first use
// and owns it until the context is destroyed.
//
// Threads: one encoding thread at a time (the render context's rule); nothing here locks. The context
// does not own the variants (the pipeline does) nor the bound resources.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "memory/tarn_pooled_allocator.h"
#include "platform/kiln/object.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/system/record_fields.h"
#include "render/render_stage_bindings.h"
#include "render/tarna_render_usc_state_loader.h"

class TarnBuffer;
struct KLNVertexAmplificationViewMapping;
class GantryKilnAccelerationStructure;
class TarnSorrelFamilyVisibleFunctionTable;
class TarnSorrelFamilyUserIntersectionFunctionTable;

namespace Tarn {

namespace HAL300 {
class ConfigurableLayoutUserArgumentTable;
}

template <class Policy>
class RenderContext;
struct CommandEncoding;
struct CommandEncodingNext;
class RenderPipeline;
class FragmentProgramVariant;
class MempoolCore;
class AlwaysResidentAllocations;
// Tests' access to the geometry context's figure setters (defined with the tests).
struct GeometryStageFiguresTestAccess;

// ---- records -------------------------------------------------------------------------------------------

// The mesh dispatch state block (56 bytes, vertex control stream): the header, the variants' dispatch
// words, the two state-load program addresses, the amplification count, the payload size and the mesh
// threadgroup size.
struct MeshDispatchStateBlockLayout {
    static constexpr size_t kSize = 56;
    static constexpr uint32_t kHeader = 0x40000d2c;
#define TARN_MESH_DISPATCH_STATE_BLOCK_FIELDS(F)                                                               \
    F(header, 0, 0, 32)                                                                                        \
    F(meshWord1, 4, 0, 32)                                                                                     \
    F(meshWord2Low, 8, 0, 5) F(rasterizationDisabled, 8, 5, 1) F(meshWord2High, 8, 6, 26)                                                   \
    F(amplification, 12, 0, 32)                                                                                \
    F(objectWord1Low, 16, 0, 12) F(meshWord3High, 18, 0, 12)                                                   \
    F(objectWord1High, 20, 0, 22) F(objectProgramHigh, 22, 6, 10)                                              \
    F(objectProgramLow, 24, 0, 32)                                                                             \
    F(meshWord4, 28, 0, 22) F(meshProgramHigh, 30, 6, 10)                                                      \
    F(meshProgramLow, 32, 0, 32)                                                                               \
    F(objectWord2Low, 36, 0, 7) F(objectWord2High, 36, 7, 25)                                                       \
    F(meshWord5, 40, 0, 32)                                                                                    \
    F(meshThreadsX, 44, 0, 11) F(meshThreadsY, 45, 3, 11) F(meshThreadsZ, 46, 6, 10)                           \
    F(meshWord6, 48, 0, 64)
    SYS_RECORD_FIELDS(TARN_MESH_DISPATCH_STATE_BLOCK_FIELDS)
#undef TARN_MESH_DISPATCH_STATE_BLOCK_FIELDS
};

// The mesh dispatch records of the vertex control stream: direct (28 bytes: totals in threads, threads
// per object threadgroup) and indirect (24 bytes: the argument address, threads per object threadgroup).
struct MeshDispatchDirectRecordLayout {
    static constexpr size_t kSize = 28;
    static constexpr uint32_t kOpcode = 0x70;
#define TARN_MESH_DISPATCH_DIRECT_FIELDS(F)                                                                   \
    F(primitiveCode, 1, 0, 4) F(opcode, 3, 0, 8) F(totalX, 4, 0, 32) F(totalY, 8, 0, 32) F(totalZ, 12, 0, 32) \
    F(groupX, 16, 0, 32) F(groupY, 20, 0, 32) F(groupZ, 24, 0, 32)
    SYS_RECORD_FIELDS(TARN_MESH_DISPATCH_DIRECT_FIELDS)
#undef TARN_MESH_DISPATCH_DIRECT_FIELDS
};
struct MeshDispatchIndirectRecordLayout {
    static constexpr size_t kSize = 24;
    static constexpr uint32_t kOpcode = 0x72;
#define TARN_MESH_DISPATCH_INDIRECT_FIELDS(F)                                                                  \
    F(primitiveCode, 1, 0, 4) F(opcode, 3, 0, 8) F(addressHigh, 4, 0, 16) F(addressLow, 8, 0, 32)             \
    F(groupX, 12, 0, 32) F(groupY, 16, 0, 32) F(groupZ, 20, 0, 32)
    SYS_RECORD_FIELDS(TARN_MESH_DISPATCH_INDIRECT_FIELDS)
#undef TARN_MESH_DISPATCH_INDIRECT_FIELDS
};
// The grid and threadgroup records the object program reads (pool 3, unaligned): three u32.
struct MeshGridRecordLayout {
    static constexpr size_t kSize = 12;
#define TARN_MESH_GRID_RECORD_FIELDS(F) F(x, 0, 0, 32) F(y, 4, 0, 32) F(z, 8, 0, 32)
    SYS_RECORD_FIELDS(TARN_MESH_GRID_RECORD_FIELDS)
#undef TARN_MESH_GRID_RECORD_FIELDS
};

// The hardware code of a mesh program's output primitive in the dispatch records (bits 8-11 of their
// first word).
inline constexpr uint32_t kMeshPrimitiveTriangles = 0x600, kMeshPrimitiveLines = 0x100, kMeshPrimitivePoints = 0;

// Draw dirty-word bits of the object and mesh stages.
inline constexpr uint64_t kDrawDirtyMeshThreadgroupSize = uint64_t{0x7f} << 29;
// Stage-usage bits of a mesh draw.
inline constexpr uint64_t kStageUsageMesh = 0x80, kStageUsageObject = 0x40;

// What mesh draws and their emission read of a bound object or mesh variant. Project choice: as for the
// vertex and fragment stages (DrawStageFigures), the variants do not keep these figures in one place:
// pipeline binding copies what the variants hold, and tests store them directly (through the geometry
// context's setters, which keep what the draws work out of them).
struct GeometryStageFigures {
    bool bound = false;
    uint32_t maxThreadsPerThreadgroup = 0;
    SlotMask128 usedBuffers, writtenBuffers, usedTextures, writtenTextures;
    // The state-load program view (no program: the stage's state is not loaded).
    StageProgramEmission emission;
    // Object: the passthrough program and its fixed group size; the base threadgroup memory and the
    // argument indices of the dynamic threadgroup memory, in the program's order; the dispatch words O1
    // (64 bits) and O2.
    bool passthrough = false;
    uint32_t passthroughGroupSize[3] = {};
    uint32_t baseThreadgroupMemory = 0;
    uint32_t threadgroup_memory_indices[ObjectStageDriverArgumentTable::kThreadgroupMemoryIndices] = {};
    uint32_t threadgroupMemoryIndexCount = 0;
    uint64_t objectWord1 = 0;
    uint32_t objectWord2 = 0;
    // Mesh: the output primitive code, the dispatch words M1-M5 (words[0..4]), M6 (64 bits) and the
    // 8-byte stream word that follows the block when the mesh program changed.
    uint32_t primitiveCode = kMeshPrimitiveTriangles;
    uint32_t meshWords[5] = {};
    uint64_t meshWord6 = 0;
    uint64_t meshStreamWord = 0;
    // Mesh: the three output words of the vertex output block (a 64-bit pair and a third word).
    uint64_t outputWordPair = 0;
    uint32_t outputWord3 = 0;
    // The spill sizing inputs of the program: the temporary registers of its linked runtime state and
    // of the variant, and its interface registers (all 0 without a linked runtime state).
    uint32_t spillTemporaryRegisters = 0, spillVariantRegisters = 0, spillInterfaceRegisters = 0;
    // The program's requirement mask and flag byte: the pass's program-requirement word takes them at
    // its first draw that gives it a value (1 for a mask with any bit, else the byte).
    SlotMask128 requirementMask;
    uint8_t requirementByte = 0;
};

// Three counts of a threadgroup or grid.
struct MeshSize3D {
    uint32_t x = 0, y = 0, z = 0;
    // (Without a branch per count.)
    friend bool operator==(const MeshSize3D& a, const MeshSize3D& b) { return ((a.x ^ b.x) | (a.y ^ b.y) | (a.z ^ b.z)) == 0; }
};

// ---- the context ---------------------------------------------------------------------------------------

// The abstract base: what the render context asks of any geometry context.
class GeometryPipelineContext {
public:
    virtual ~GeometryPipelineContext() = default;
    // False when no object variant is bound or the bound one is the passthrough program.
    virtual bool hasObjectStage() const = 0;
};

template <class Policy>
class HWGeometryPipelineContext : public GeometryPipelineContext {
public:
    using Context = RenderContext<Policy>;
    template <bool Mesh>
    using StageBindInfo = Tarn::StageBindInfo<false, GeometryStageBindingTraits<Mesh>>;
    static constexpr uint32_t kSlotGrid = 35, kSlotThreadgroup = 36, kSlotDispatchPrivate = 67,
                              kDispatchPrivateBuffers = 3;
    static constexpr uint32_t kUsageIndirectBuffer = 0x41, kUsageIndirectArguments = 1;

    // Binds into `context`'s binding services and dirty record; the tables start with the device's null
    // texture descriptors and the render context's amplification count.
    explicit HWGeometryPipelineContext(Context& context);
    HWGeometryPipelineContext(const HWGeometryPipelineContext&) = delete;
    HWGeometryPipelineContext& operator=(const HWGeometryPipelineContext&) = delete;

    // Final: the draws' own calls are direct.
    bool hasObjectStage() const final { return figuresObjectStage; }

    // The object and mesh variants of `pipeline` (null or without a mesh stage: both unbound and the
    // mesh state group taken out of the dirty word).
    void setRenderPipelineState(const RenderPipeline* pipeline);
    // Makes `figures` the bound stage's (tests and pipeline binding): a new variant marks its stage's
    // program and residency bits.
    void bindObjectFigures(const GeometryStageFigures& figures);
    void bindMeshFigures(const GeometryStageFigures& figures);
    // Takes a stage's figures into `held` and marks its new slots and the bindings dirty (inline in the
    // two binds, where the stage and its bits are known).
    [[gnu::always_inline]] inline void bindStageFigures(GeometryStageFigures& held, const GeometryStageFigures& figures,
                                                        RenderDirtyBits::Stage stage, uint64_t clear, uint64_t set);

    // ---- setters that are not the binding blocks' ----
    // Threadgroup memory of object argument `index` (0-34); false (reported, nothing stored) otherwise.
    bool setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index);
    // Dispatch private buffer n (0-2) of a stage at driver slot 67 + n; the next draw builds the stage's
    // scratch record. False (reported, nothing stored) for a larger n.
    bool setObjectProgramDispatchPrivateBuffer(uint64_t gpuAddress, uint64_t n) { return setDispatchPrivate(false, gpuAddress, n); }
    bool setMeshProgramDispatchPrivateBuffer(uint64_t gpuAddress, uint64_t n) { return setDispatchPrivate(true, gpuAddress, n); }

    // Function tables and acceleration structures at buffer slot `slot` (0-69) of the object or mesh
    // stage, as at the vertex stage's (binding types 6 and 7); null clears the slot. False (reported,
    // nothing changed) for a slot past the table, and in the newer instance, whose stages take them
    // through argument tables only.
    bool setObjectProgramVisibleFunctionTable(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t slot);
    bool setMeshProgramVisibleFunctionTable(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t slot);
    bool setObjectProgramIntersectionFunctionTable(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t slot);
    bool setMeshProgramIntersectionFunctionTable(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t slot);
    bool setObjectProgramAccelerationStructure(GantryKilnAccelerationStructure* structure, uint64_t slot);
    bool setMeshProgramAccelerationStructure(GantryKilnAccelerationStructure* structure, uint64_t slot);

    // ---- draws ----
    // Each validates the sizes, places the grid records, emits the changed state and appends one mesh
    // dispatch record. A draw that cannot run is dropped with a report and changes nothing: a threadgroup
    // above its program's limit or with a zero dimension, a grid with a zero dimension, totals that do
    // not fit the record's 32-bit words, no mesh variant, no room for its records.
    void drawMeshThreadgroups(const KLNSize& threadgroupsPerGrid);
    void drawMeshThreadgroups(const KLNSize& threadgroupsPerGrid, const KLNSize& threadsPerObjectThreadgroup,
                              const KLNSize& threadsPerMeshThreadgroup);
    void drawMeshThreads(const KLNSize& threadsPerGrid, const KLNSize& threadsPerObjectThreadgroup,
                         const KLNSize& threadsPerMeshThreadgroup);
    // The indirect arguments are three u32 threadgroup counts at the buffer's offset (inside the
    // buffer; the record drops the address's low two bits, as the hardware reads whole words).
    void drawMeshThreadgroupsWithIndirectBuffer(TarnBuffer* buffer, uint64_t offset, const KLNSize& threadsPerObjectThreadgroup,
                                                const KLNSize& threadsPerMeshThreadgroup);
    void drawMeshThreadgroupsWithIndirectAddress(uint64_t gpuAddress, const KLNSize& threadsPerObjectThreadgroup,
                                                 const KLNSize& threadsPerMeshThreadgroup);

    // Makes every slot the bound programs use resident again (after a split).
    void bindAllResources(bool bindEmpty);

    // ---- pass-wide slots, amplification, argument tables, spill ----
    // Driver slot 64 (the shader-core parameters) and slot 56 (the per-kick constants) of both stages.
    // Each mesh draw takes the vertex stage's values when they differ: a new kick gives the vertex stage
    // new blocks.
    void bindScsParameters(uint64_t gpuAddress, const GantryAllocationRecord* resource);
    void setPerEncoderIndirectionTable(uint64_t gpuAddress);
    // `count` views (1-8) with `mappings` (null: the default, all-zero mappings): their copy in pool 3 at
    // mesh driver slot 58, the count in both driver tables and, with a mesh variant bound, the mesh
    // output block. False (reported, nothing changed) for another count or a copy pool 3 cannot hold.
    bool setAmplificationCount(uint32_t count, const KLNVertexAmplificationViewMapping* mappings);
    // Whether the bound mesh program writes a point size (bit 18 of its first output word).
    bool exportsPointSize() const { return _meshFigures.bound && (_meshFigures.outputWordPair & (uint64_t{1} << 18)); }
    // Newer instance: the argument table of the object or mesh stage (null: none). The table is
    // retained; binding it (again after another) makes the next draw emit the stage's arguments; the
    // table already bound changes nothing.
    void setObjectProgramArgumentTable(KLNObject* table, HAL300::ConfigurableLayoutUserArgumentTable* core) { setArgumentTable(false, table, core); }
    void setMeshProgramArgumentTable(KLNObject* table, HAL300::ConfigurableLayoutUserArgumentTable* core) { setArgumentTable(true, table, core); }
    // Raises the pass's tiling spill configuration to the bound variants' worst case, as an indirect
    // command buffer's draws may use them: the object stage with 32 KiB of threadgroup memory when its
    // program takes dynamic threadgroup memory (else its static size), both with any thread count. True
    // when it grew (the kick's tiling spill descriptor is written again then).
    bool checkSpill();
    // The same raise for one draw: the object stage with its laid-out threadgroup memory and the thread
    // count of an `objectThreads` threadgroup, the mesh stage with its static threadgroup memory and the
    // thread count of a `meshThreads` threadgroup.
    bool checkDrawSpill(const MeshSize3D& objectThreads, const MeshSize3D& meshThreads);

    // ---- emission ----
    // Writes what changed since the last mesh draw; false (nothing more may be written) when a pool had
    // no room even in a restarted pass. For indirect commands (`forIndirectCommandBuffer`) no scratch
    // record is placed, the stages' buffers and the fragment textures are not made resident (an
    // execution lists what its commands use), no wide lines are taken, and the depth ranges are always
    // written.
    bool encodeAndEmitMeshRenderState(const MeshSize3D& meshThreadsPerThreadgroup, const MeshSize3D& objectThreadsPerThreadgroup,
                                      bool forIndirectCommandBuffer = false);
    // ---- indirect command buffers that inherit a mesh pipeline ----
    // The pass's current mesh state for the commands: both stage programs marked, no threadgroup sizes;
    // the stages' state-load programs and state block are left to the commands' own (the render
    // context's execution flags hold them back). False as the emission above.
    bool emitICBRenderState();
    // ---- end of indirect command buffers ----
    // The device's descriptor pools in driver slots 47, 48, 51, 52, 54, 55, 57 and 66 of the object, mesh
    // and fragment stages, on a mesh draw after any of `publishedPools` changed; an indirect command
    // buffer's commands reach the texture and tensor pools past the slots, so their new chunks enter the
    // kick's list then.
    void publishDescriptorPools(bool forIndirectCommandBuffer);
    // What the stages' pool slots were last published against: the hardware pass, the device's pool
    // epoch and sampler count, and the render context's count of slot clears. All unchanged: the slots
    // hold the pools' current chunks, and publishing would change nothing.
    struct PublishedPools {
        uint32_t pass = 0, epoch = 0, samplers = 0, forgotten = 0;
        bool valid = false;
        // (Without a branch per value.)
        friend bool operator==(const PublishedPools& a, const PublishedPools& b)
        {
            return ((a.pass ^ b.pass) | (a.epoch ^ b.epoch) | (a.samplers ^ b.samplers) | (a.forgotten ^ b.forgotten) |
                    uint32_t{a.valid != b.valid}) == 0;
        }
    };
    PublishedPools publishedPools;
    // The device's pool epoch, sampler pool and always-resident set, all kept for the device's lifetime,
    // taken when the context is made (null without a device), so that each draw reads their generations
    // directly.
    const std::atomic<uint32_t>* devicePoolEpoch = nullptr;
    const MempoolCore* deviceSamplerPool = nullptr;
    const AlwaysResidentAllocations* deviceAlwaysResident = nullptr;
    // What the last checkDrawSpill read, two values a word: the object and mesh threadgroup sizes (the
    // thread counts follow from them, so equal sizes need no products), the object stage's laid-out
    // threadgroup memory and the hardware pass, and the figures' spill generation, which stands for both
    // stages' bound flags, register counts and the mesh stage's static threadgroup memory (never 0, so
    // the key before the first check matches nothing).
    struct DrawSpillInputs {
        uint64_t words[5] = {};
        bool operator==(const DrawSpillInputs& o) const
        {
            return ((words[0] ^ o.words[0]) | (words[1] ^ o.words[1]) | (words[2] ^ o.words[2]) | (words[3] ^ o.words[3]) |
                    (words[4] ^ o.words[4])) == 0;
        }
    };
    DrawSpillInputs lastDrawSpill;
    // Lays out the object stage's threadgroup memory in its driver table (offsets with bit 31, total).
    // Every mesh draw does (the lengths have no dirty bit), so it is inline.
    void layoutObjectThreadgroupMemory()
    {
        using Object = ObjectStageDriverArgumentTable;
        Object& t = *objectBindings.driverArguments;
        threadgroupMemoryCursor = _objectFigures.baseThreadgroupMemory;
        for (uint32_t k = 0; k < _objectFigures.threadgroupMemoryIndexCount; ++k) {
            const uint32_t i = _objectFigures.threadgroup_memory_indices[k];
            if (i >= Object::kThreadgroupMemoryIndices) continue;
            t.threadgroupMemoryOffset[i] = threadgroupMemoryCursor | 0x80000000u;
            threadgroupMemoryCursor += t.threadgroupMemoryLength[i];
        }
        t.threadgroupMemoryTotal = threadgroupMemoryCursor;
    }
    // The local-memory operand of the object program's SPECLM for `total` bytes of threadgroup memory.
    static uint64_t objectLocalMemoryOperand(uint32_t total);
    // The 56-byte block for these variants and values (the draws write it inline).
    static void writeMeshStateBlock(uint8_t* out, const GeometryStageFigures& object, const GeometryStageFigures& mesh,
                                    bool rasterizationEnabled, uint32_t amplificationCount, uint32_t payloadLength,
                                    MeshSize3D meshThreads, uint64_t objectProgram, uint64_t meshProgram);
    [[gnu::always_inline]] static inline void writeMeshStateBlockInline(uint8_t* out, const GeometryStageFigures& object,
                                                                        const GeometryStageFigures& mesh, bool rasterizationEnabled,
                                                                        uint32_t amplificationCount, uint32_t payloadLength,
                                                                        MeshSize3D meshThreads, uint64_t objectProgram,
                                                                        uint64_t meshProgram);

    // The bound stages' figures, to read (every store goes through storeFigures).
    const GeometryStageFigures& objectFigures() const { return _objectFigures; }
    const GeometryStageFigures& meshFigures() const { return _meshFigures; }

    // ---- members ----
    Context& renderContext;
    const void* objectVariant = nullptr;
    const void* meshVariant = nullptr;
    MeshSize3D meshThreadsPerThreadgroup{};
    uint32_t threadgroupMemoryCursor = 0;
    bool objectDispatchRecordPending = false, meshDispatchRecordPending = false;
    // The mesh draws that reached their dispatch record.
    uint32_t meshDrawCount = 0;
    StageBindInfo<false> objectBindings;
    StageBindInfo<true> meshBindings;
    // Newer instance: the bound argument tables of the object and mesh stage, their core tables and the
    // change count each stage last emitted (all ones: emit at the next draw).
    static constexpr uint64_t kNoArgumentTableTag = ~uint64_t{0};
    Ref<KLNObject> argumentTables[2];
    HAL300::ConfigurableLayoutUserArgumentTable* argumentTableCores[2] = {};
    uint64_t argumentTableTags[2] = {kNoArgumentTableTag, kNoArgumentTableTag};

private:
    // Tests change some figures of a bound stage through this helper's access to the two setters below.
    friend struct GeometryStageFiguresTestAccess;
    GeometryStageFigures _objectFigures, _meshFigures;
    // Makes `figures` the stage's as they stand, marking nothing dirty.
    void replaceObjectFigures(const GeometryStageFigures& figures);
    void replaceMeshFigures(const GeometryStageFigures& figures);
    // What the draws read of both stages' figures together, worked out at each store: the spill
    // generation (moved by every store that changes a stage's bound flag, register counts or static
    // threadgroup memory; never 0), whether a user object stage is bound (a bound object variant that is
    // not the passthrough program), and the pass's program-requirement value the bound programs give
    // (the mesh program's, else the object program's; 1 for a requirement mask with any bit, else the
    // flag byte; 0 for none), the primitive type the raster state's fit takes for the mesh program's
    // output (triangles, lines, else points), the direct dispatch record with its opcode and the mesh
    // program's primitive code, its sizes 0 (the draw sets them), the whole direct dispatch record of a
    // draw through the passthrough object program (its group as the totals and the group), the
    // stage-usage bits of the pass's work a draw records (the mesh stage, and the object stage with any
    // bound object variant), and the inline-pool room a draw reserves for the two stages' arguments (each
    // block's size and 31 bytes for its alignment).
    uint64_t spillFiguresGeneration = 1;
    uint64_t figuresStageUsage = kStageUsageMesh;
    uint64_t figuresArgumentRoom = 62;
    bool figuresObjectStage = false;
    uint32_t figuresRequirement = 0;
    uint32_t figuresIspPrimitiveType = 3;
    SysRecord<MeshDispatchDirectRecordLayout> figuresDirectRecord = directRecordHead(kMeshPrimitiveTriangles);
    SysRecord<MeshDispatchDirectRecordLayout> figuresPassthroughRecord = directRecordHead(kMeshPrimitiveTriangles);
    // The direct dispatch record of a mesh program with `primitiveCode`, its sizes 0.
    [[gnu::always_inline]] static inline SysRecord<MeshDispatchDirectRecordLayout> directRecordHead(uint32_t primitiveCode);
    // The user buffer slot whose residency step a stage's draw ran last and left listed: the record, its
    // allocation, whether the slot was written and the kick list's stamp then. While the slot holds that
    // record with that allocation and usage, the list keeps that stamp (it only adds entries and ORs flags
    // meanwhile), the tracker binds nothing of the usage and the slot has no second resource, the step
    // would change nothing, and the draw skips it. [0] the object stage, [1] the mesh stage; both are the
    // encoding thread's, as the rest of the context.
    struct ListedBufferSlot {
        const GantryAllocationRecord* record = nullptr;
        uint64_t stamp = 0;
        uint32_t kernelId = 0;
        uint32_t slot = 0;
        bool written = false;
    };
    ListedBufferSlot listedBufferSlots[2];
    // Whether `kept` stands for slot `slot` of `stage` with this usage now (an empty slot it never does).
    template <class Stage>
    [[gnu::always_inline]] inline bool bufferSlotListed(const ListedBufferSlot& kept, const Stage& stage, uint32_t slot, bool written) const;
    // After the residency step of slot `slot` of `stage` (which holds a buffer): `kept` takes the slot when
    // the step left its record listed (a user slot, a list that refused nothing it could have been asked).
    template <class Stage>
    [[gnu::always_inline]] inline void noteBufferSlotListed(ListedBufferSlot& kept, const Stage& stage, uint32_t slot, bool written) const;
    // The draw's residency steps of the used buffer slots of the mesh or object stage that hold a buffer,
    // each but one its kept slot stands for, and the note above of each (out of line and cold: most draws
    // that bind a slot anew find it listed, inline, and the loop stays out of the draws' code). The mask
    // comes as its two words, which the draw holds in registers.
    template <bool Mesh>
    [[gnu::noinline, gnu::cold]] void bindBufferSlots(uint64_t low, uint64_t high);
    // Every store of a stage's figures (`held` is one of the two): takes `figures` and works out again the
    // values above that read that stage.
    [[gnu::always_inline]] inline void storeFigures(GeometryStageFigures& held, const GeometryStageFigures& figures);
    // Runs `bind(stage block)` for slot `slot` of the object or mesh stage; false (reported) past the table.
    template <class Bind>
    bool bindTableSlot(bool mesh, uint64_t slot, const char* selector, Bind&& bind);
    void setArgumentTable(bool mesh, KLNObject* table, HAL300::ConfigurableLayoutUserArgumentTable* core);
    // Marks the stages whose argument table changed since their last emission (newer instance).
    void noteArgumentTableChanges();
    // Takes the vertex stage's pass-wide slots when they differ from the stages' own.
    [[gnu::always_inline]] inline void syncPassWideSlots();
    // Whether checkDrawSpill read these inputs last, in this hardware pass (it would raise nothing).
    [[gnu::always_inline]] inline bool drawSpillChecked(const MeshSize3D& objectThreads, const MeshSize3D& meshThreads) const;
    [[gnu::always_inline]] inline DrawSpillInputs drawSpillInputs(const MeshSize3D& objectThreads, const MeshSize3D& meshThreads) const;
    // What publishDescriptorPools compares with `publishedPools` (`publishedPools` itself without a device).
    [[gnu::always_inline]] inline PublishedPools currentPools() const;
    // Writes the kick's tiling spill descriptor again when the configuration grew; returns `grew`.
    bool raiseSpill(bool grew);
    // Merges the object and mesh stages' intersection-pipeline spill needs of `pipeline`.
    bool raiseIntersectionSpill(const RenderPipeline& pipeline);
    // The view mappings' copy at mesh slot 58 and the counts; false (nothing changed) without room.
    bool placeAmplification(uint32_t count, const KLNVertexAmplificationViewMapping* mappings);
    bool setDispatchPrivate(bool mesh, uint64_t gpuAddress, uint64_t n);
    // encodeAndEmitMeshRenderState, inline in the direct draws: the steps every draw takes and the clean
    // draw; what else a draw writes is emitDirtyMeshRenderState's (dirty word `w` with the fragment
    // variant and the scratch records the steps found). `gridRecordsPlaced`: the draw placed both grid
    // records (placeGridRecords), whose slots it marks itself.
    [[gnu::always_inline]] inline bool emitMeshRenderState(const MeshSize3D& meshThreads, const MeshSize3D& objectThreads,
                                                           bool forIndirectCommandBuffer, bool gridRecordsPlaced);
    bool emitDirtyMeshRenderState(uint64_t w, const FragmentProgramVariant* fragment, bool objectScratch, bool meshScratch,
                                  const MeshSize3D& objectThreads, bool forIndirectCommandBuffer);
    // The checks every form shares; false (reported) when the draw is dropped.
    [[gnu::always_inline]] inline bool validate(const char* method, const KLNSize& object, const KLNSize& mesh, const KLNSize* grid);
    // A 12-byte record in pool 3 bound at object slot `slot`; false without room.
    [[gnu::always_inline]] inline bool placeGridRecord(uint32_t slot, const MeshSize3D& value);
    // The grid record at slot 35, then the threadgroup record at slot 36 (as the two calls above, in
    // that order, but leaving the slots' marks to emitMeshRenderState); false without room for either.
    [[gnu::always_inline]] inline bool placeGridRecords(const MeshSize3D& grid, const MeshSize3D& threadgroup);
    bool emitStageProgram(bool mesh, uint64_t* programGpu);
    // The direct dispatch record of these totals and group, and that of the passthrough object program.
    [[gnu::always_inline]] inline void appendDirectRecord(const MeshSize3D& totals, const MeshSize3D& group);
    [[gnu::always_inline]] inline void appendPassthroughRecord();
    [[gnu::always_inline]] inline void appendDirectRecordBytes(const SysRecord<MeshDispatchDirectRecordLayout>& r);
    // `bytes` of the control stream inside the draw's reservation (as takeDrawBytes, inline); null, with
    // the draw marked overflowed, without room.
    [[gnu::always_inline]] inline uint8_t* takeStreamBytes(uint64_t bytes);
    void appendIndirectRecord(uint64_t address, const MeshSize3D& group);
    void drawIndirectCommon(const char* method, uint64_t address, const MeshSize3D& object, const MeshSize3D& mesh);
    uint32_t amplificationCount() const;
};

// The free list of the classic geometry contexts' blocks (each holds one context): up to 8 released
// blocks are kept, zeroed again when taken, for the next passes. Project choice: one list for the process
// (a block does not depend on its device). Null when the list could not be made.
PooledAllocator<8>* geometryContextBlocks();

extern template class HWGeometryPipelineContext<CommandEncoding>;
extern template class HWGeometryPipelineContext<CommandEncodingNext>;

namespace HAL300 {
class HWGeometryPipelineContextA final : public Tarn::HWGeometryPipelineContext<CommandEncoding> {
public:
    using HWGeometryPipelineContext::HWGeometryPipelineContext;
};
class HWGeometryPipelineContextB final : public Tarn::HWGeometryPipelineContext<CommandEncodingNext> {
public:
    using HWGeometryPipelineContext::HWGeometryPipelineContext;
};
}  // namespace HAL300

}  // namespace Tarn
