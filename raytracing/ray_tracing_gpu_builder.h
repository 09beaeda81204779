// The builder object of the GPU acceleration-structure builder: it queues acceleration-structure commands
// (builds, refits, copies, compacting copies, compacted-size writes) into an ordered list of deferred
// batches whose commands touch no memory another command of the same batch writes, and `flush` emits the
// batches in order, each batch's commands spread over the compute context's virtual substreams and the
// batches separated by an ordering point.
//
// One instance per compute-context generation: the classic one (its own block, owned by the
// acceleration-structure encoder) and the newer one (inside the newer compute context, built on its first
// acceleration-structure command, with a private 22-slot argument table).
//
// Ownership: the builder borrows its device, encoder and compute context; a batch retains every structure
// its records name until the record is dropped. One thread (the encoding thread) uses a builder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compute/compute_context.h"
#include "indirect/tarna_argument_table.h"
#include "platform/gantry/acceleration_structure.h"
#include "raytracing/bvh_kernel_dispatch.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"

class TarnSorrelFamilyDevice;
class KLNCommandEncoder;

namespace Tarn {

enum class BVHCommandType : uint32_t { Build = 0, Refit = 1, WriteCompactedSize = 2, Copy = 3, CopyAndCompact = 4 };

// An absolute GPU range [start, end).
struct BufferAccess {
    uint64_t start = 0;
    uint64_t end = 0;
};

// A buffer range given as the buffer's GPU base address (the key of the access maps), an offset and a
// length; key 0 names no buffer.
struct BVHBufferRegion {
    uint64_t key = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The memory of a structure: keyed by its backing buffer's GPU address, from the structure's offset for
// its size. All zero for a null structure or one without a buffer.
BVHBufferRegion bvhStructureRegion(const GantryKilnAccelerationStructure* structure);

// Whether a build or refit of the descriptor must open a sealed batch of its own (`forceNewBatch`): instance
// structures whose instance descriptors are of the indirect types, whose references the CPU cannot know.
bool bvhCommandForcesNewBatch(const BVHDescriptor& descriptor);

// Tunables of the builder; the values of this system. Tests change them through `bvhBuilderTunables()`.
struct BVHBuilderTunables {
    bool skipResourceResidency = false;
    bool skipDependencyTracking = false;
    bool trackInstanceHazards = false;
    bool coalesceRefits = false;
    uint32_t refitBatchSize = 32;
    bool coalesceCopies = true;
    uint32_t copyCoalesceBatchSize = 256;
    bool coalesceSmallBuilds = true;
    uint32_t smallBuildBatchSize = 256;
};
BVHBuilderTunables& bvhBuilderTunables();

// Compacted-size writes are encoded in groups of this many words.
inline constexpr uint32_t kBVHCompactedSizeGroup = 256;
// The pipeline configuration of a small build encoded alone (coalescing off).
inline constexpr uint32_t kBVHSmallBuildPipelineConfigAlone = 4;
// The argument table of the newer instance: 22 buffer slots of 8 bytes.
inline constexpr uint32_t kBVHArgumentTableSlots = 22;

// The queued records. Each retains the structures it names; the encodings that consume them (refits,
// top-down, small and medium builds) add their own fields.
// ---- bottom-up build records (small and medium builds) ----
// The addresses the triangle pairing of a build uses: the per-geometry pairing array and scratch arrays
// 22, 24, 25, 26, 27 and 23, in that order; all 0 when the build pairs no triangles.
using BVHTrianglePairingAddresses = std::array<uint64_t, 7>;
// The scratch a build runs in: the range's GPU address plus the offset, the offset, the range's length.
struct BVHBuildScratch {
    uint64_t gpuAddress = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t reserved = 0;
};
// A queued medium build: its parameter record (inline data of the command buffer), the pairing
// addresses, a copy of the descriptor, the geometry resource buffer and the debug log (empty unless
// verification is on). A record without a descriptor was not made by the build entry and encodes nothing.
struct BVHMediumBuild {
    Ref<GantryKilnAccelerationStructure> destination;
    RayTracingGPUBuilderGen1::BuilderBuffer params;
    BVHTrianglePairingAddresses pairing{};
    uint64_t reserved = 0;
    std::optional<BVHDescriptor> descriptor;
    RayTracingGPUBuilderGen1::BuilderBuffer geometryResources;
    RayTracingGPUBuilderGen1::BuilderBuffer debugLog;
    BVHBuildScratch scratch;
};
// A queued small build: as a medium build, plus the one subtree record the CPU fills.
struct BVHSmallBuild {
    Ref<GantryKilnAccelerationStructure> destination;
    RayTracingGPUBuilderGen1::BuilderBuffer params;
    BVHTrianglePairingAddresses pairing{};
    uint64_t reserved = 0;
    std::optional<BVHDescriptor> descriptor;
    RayTracingGPUBuilderGen1::BuilderBuffer geometryResources;
    RayTracingGPUBuilderGen1::BuilderBuffer debugLog;
    BVHBuildScratch scratch;
    RayTracingGPUBuilderGen1::BuilderBuffer subtree;
};
// ---- end of bottom-up build records ----
// ---- top-down build records ----
// A queued top-down build: the GPU records its kernels read (`GBVHBindings`, the instance arguments, the
// wide-build or hardware-encoding parameters), the scratch arrays the encoding stage names directly, and
// a copy of the descriptor. A record without a descriptor was not made by the build entry and encodes
// nothing.
struct BVHTopDownBuild {
    Ref<GantryKilnAccelerationStructure> destination;
    std::optional<BVHDescriptor> descriptor;
    RayTracingGPUBuilderGen1::BuilderBuffer bindings;
    RayTracingGPUBuilderGen1::BuilderBuffer instanceArguments;   // length 0 for primitive structures
    RayTracingGPUBuilderGen1::BuilderBuffer encodeParameters;    // empty for wide builds
    RayTracingGPUBuilderGen1::BuilderBuffer counters;            // empty for wide builds
    RayTracingGPUBuilderGen1::BuilderBuffer geometryResources;
    std::array<RayTracingGPUBuilderGen1::BuilderBuffer, 2> prefixSumInputs{};
    std::array<RayTracingGPUBuilderGen1::BuilderBuffer, 2> prefixSumOutputs{};
    std::array<RayTracingGPUBuilderGen1::BuilderBuffer, 2> strideCopySources{};
    RayTracingGPUBuilderGen1::BuilderBuffer wideBuildParameters;  // empty without the wide build
    uint64_t wideBuildIndirectBase = 0;
    const void* scratchResource = nullptr;
    uint64_t debugLogAddress = 0;
    RayTracingGPUBuilderGen1::BuilderBuffer debugLog;
    RayTracingGPUBuilderGen1::BuilderBuffer levelIndirectBuffer;
    BVHTrianglePairingAddresses pairing{};
    uint64_t pairingMember61 = 0;
    BVHBuildScratch scratch;
};
// ---- end of top-down build records ----
struct BVHRefit {
    Ref<GantryKilnAccelerationStructure> source;
    Ref<GantryKilnAccelerationStructure> destination;
    // ---- refit records: what the refit command made for the encoding ----
    // `destination` is the target (the source itself for an in-place refit). A record without a
    // descriptor was not made by the refit command and encodes nothing; `params` is empty when the
    // command made no parameter block. `flags` holds the BVHRefitFlag bits.
    std::optional<BVHDescriptor> descriptor;
    RayTracingGPUBuilderGen1::BuilderBuffer params;
    RayTracingGPUBuilderGen1::BuilderBuffer geometryResources;
    uint32_t flags = 0;
    // ---- end of refit records ----
};

struct DeferredBatch {
    std::vector<BVHTopDownBuild> topDownBuilds;
    std::vector<BVHMediumBuild> mediumBuilds;
    std::array<std::vector<BVHSmallBuild>, 3> smallBuilds;  // by key class 0, 1, 2
    std::vector<BVHRefit> refits;
    std::vector<Ref<GantryKilnAccelerationStructure>> copySources;
    std::vector<Ref<GantryKilnAccelerationStructure>> copyDestinations;  // parallel to copySources
    std::vector<std::pair<Ref<GantryKilnAccelerationStructure>, Ref<GantryKilnAccelerationStructure>>> copyAndCompacts;
    std::vector<uint64_t> compactedSizeWrites;
    std::unordered_map<uint64_t, std::vector<BufferAccess>> reads;
    std::unordered_map<uint64_t, std::vector<BufferAccess>> writes;
    bool sealed = false;

    DeferredBatch() = default;
    DeferredBatch(DeferredBatch&&) = default;
    DeferredBatch& operator=(DeferredBatch&&) = default;

    // A range [key + offset, key + offset + length) overlaps a recorded (s, e) when start < e and
    // end >= s: a range ending where a recorded one starts overlaps, one starting where it ends does not.
    bool containsOverlappingRead(uint64_t key, uint64_t offset, uint64_t length) const;
    bool containsOverlappingWrite(uint64_t key, uint64_t offset, uint64_t length) const;
    bool containsOverlappingRead(const BVHBufferRegion& r) const { return containsOverlappingRead(r.key, r.offset, r.length); }
    bool containsOverlappingWrite(const BVHBufferRegion& r) const { return containsOverlappingWrite(r.key, r.offset, r.length); }
    // Whether any structure's memory overlaps a write.
    bool containsOverlappingWrite(std::span<GantryKilnAccelerationStructure* const> structures) const;
    // Regions with key 0 name no buffer and are not recorded.
    void insertRead(uint64_t key, uint64_t offset, uint64_t length);
    void insertWrite(uint64_t key, uint64_t offset, uint64_t length);
    void insertRead(const BVHBufferRegion& r) { insertRead(r.key, r.offset, r.length); }
    void insertWrite(const BVHBufferRegion& r) { insertWrite(r.key, r.offset, r.length); }
    void insertReads(std::span<GantryKilnAccelerationStructure* const> structures);
    bool hasSmallBuilds() const { return !smallBuilds[0].empty() || !smallBuilds[1].empty() || !smallBuilds[2].empty(); }
    // Drops every record (releasing what they retain), empties both maps and clears `sealed`.
    void clear();
};

// The encodings a flush hands each batch's lists to (refits, copies, compaction, compacted sizes, small,
// top-down and medium builds). The builder only decides grouping, order, substreams and labels; an
// encoding that is not there yet encodes nothing.
class BVHBatchEncodings {
public:
    virtual ~BVHBatchEncodings() = default;
    virtual void encodeRefits(std::span<BVHRefit>) {}
    virtual void encodeCopies(std::span<const Ref<GantryKilnAccelerationStructure>>,
                              std::span<const Ref<GantryKilnAccelerationStructure>>)
    {
    }
    virtual void encodeCopyAndCompact(GantryKilnAccelerationStructure*, GantryKilnAccelerationStructure*, bool) {}
    virtual void encodeWriteCompactedSizes(std::span<const uint64_t>) {}
    virtual void encodeBuildSmallBVHs(std::span<BVHSmallBuild>, uint32_t /*keyClass*/, uint32_t /*pipelineConfig*/) {}
    virtual void encodeTopDownBuilds(std::span<BVHTopDownBuild>) {}
    virtual void encodeBuildMediumBVHs(std::span<BVHMediumBuild>) {}
};

// What the builder asks of its compute context beyond the context's own operations: the driver-work flag,
// the indirect threadgroup-optimisation kernel and the driver-labelling mode. The defaults do nothing and
// label nothing.
class BVHBuilderContextHooks {
public:
    virtual ~BVHBuilderContextHooks() = default;
    virtual void setDriverWork() {}
    virtual void insertIndirectThreadgroupOptimisation() {}
    virtual bool driverLabelling() const { return false; }
};

// The hooks the compute context answers itself: the threadgroup-optimisation kernel is the pass's own
// (nothing on a serial context, inside substreams or while one is being inserted). The driver-work flag and
// the labelling mode have no counterpart in the classic context yet: nothing is set, nothing labelled. The
// newer instance does not ask the hook: with program-address capture on it labels the command its
// flushed work is captured under (see `flush`).
template <class Services>
class BVHComputeContextHooks final : public BVHBuilderContextHooks {
public:
    explicit BVHComputeContextHooks(ComputeContext<Services>* context = nullptr) : _context(context) {}
    void insertIndirectThreadgroupOptimisation() override
    {
        if (_context) _context->insertPassTGOptKernel(kDataBufferPoolComputeControlStream);
    }

private:
    ComputeContext<Services>* _context;
};

// Where the builder's kernel launches go. Without one the classic instance launches through the BVH kernel
// launch pattern of its compute context; the newer instance, whose kernels are bound through its argument
// table, launches nothing without one.
class BVHKernelLauncher {
public:
    virtual ~BVHKernelLauncher() = default;
    virtual bool launch(const BVHKernelDispatch& dispatch) = 0;
};

template <class Services>
class RayTracingGPUBuilder : public RayTracingGPUBuilderGen1 {
public:
    using Context = ComputeContext<Services>;
    static constexpr bool kClassic = Services::kClassic;

    RayTracingGPUBuilder(TarnSorrelFamilyDevice* device, KLNCommandEncoder* computeEncoder, Context* computeContext,
                         bool useSubstreams, bool tracksResidency, BVHBuilderContextHooks* hooks = nullptr);
    ~RayTracingGPUBuilder() = default;
    RayTracingGPUBuilder(const RayTracingGPUBuilder&) = delete;
    RayTracingGPUBuilder& operator=(const RayTracingGPUBuilder&) = delete;

    // The batch the command joins, its accesses recorded there (see the source for the rules). The caller
    // appends its record to the returned batch.
    DeferredBatch& getBatchForCommand(BVHCommandType kind, GantryKilnAccelerationStructure* source,
                                      GantryKilnAccelerationStructure* destination, const BVHBufferRegion& region,
                                      std::span<GantryKilnAccelerationStructure* const> referenced, bool forceNewBatch);
    // The first batch, appended when there is none (the newer instance's builds join it unchecked).
    DeferredBatch& firstBatch();
    // Emits every queued batch, oldest first, and empties the list. With capture on, the newer instance
    // captures a section flushed outside any command under a command of its own with the section's label,
    // and gives an unlabelled command the section's label while the section lasts.
    void flush();

    void setEncodings(BVHBatchEncodings* encodings) { _encodings = encodings ? encodings : &_defaultEncodings; }
    // ---- refit encodings: the encodings a refit hands its copies to ----
    BVHBatchEncodings& encodings() const { return *_encodings; }
    // ---- end of refit encodings ----
    void setLauncher(BVHKernelLauncher* launcher) { _launcher = launcher; }
    BVHBuilderContextHooks& hooks() const { return *_hooks; }
    // One kernel launch (see BVHKernelLauncher); false when it was refused.
    bool launchKernel(const BVHKernelDispatch& dispatch);
    // The ordering point after a driver dispatch whose results the next one reads: on a concurrent
    // context a barrier (carrying the pending flush), the pending flush cleared and, without substreams,
    // the indirect threadgroup-optimisation kernel.
    void orderAfterDriverDispatch();

    TarnSorrelFamilyDevice* device = nullptr;
    KLNCommandEncoder* computeEncoder = nullptr;
    Context* computeContext = nullptr;
    TarnBuffer* qtbTablesBuffer = nullptr;  // the device's, when riaBvhGen is 2 or more
    std::unique_ptr<HAL300::ConfigurableLayoutUserArgumentTable> argumentTable;  // newer instance only
    uint32_t sizeClass = 6;
    int32_t riaBvhGen = 3;
    bool defersCommands = true;
    bool useSubstreams = false;
    bool tracksResidency = false;
    uint32_t progressCounter = 0;
    std::array<std::vector<uint64_t>, 9> refitScratchLists;
    std::vector<DeferredBatch> batches;

private:
    bool conflicts(const DeferredBatch& batch, BVHCommandType kind, const BVHBufferRegion& source,
                   const BVHBufferRegion& destination, const BVHBufferRegion& region,
                   std::span<GantryKilnAccelerationStructure* const> referenced) const;
    void record(DeferredBatch& batch, BVHCommandType kind, const BVHBufferRegion& source, const BVHBufferRegion& destination,
                const BVHBufferRegion& region, std::span<GantryKilnAccelerationStructure* const> referenced) const;
    void orderingPoint();
    void emit(DeferredBatch& batch);

    // ---- bottom-up build encodings: the small and medium builds a flush hands over ----
    std::unique_ptr<BVHBatchEncodings> _buildEncodings;
    // ---- end of bottom-up build encodings ----
    // ---- top-down build encodings: flushed top-down builds, the other lists passed on ----
    std::unique_ptr<BVHBatchEncodings> _topDownEncodings;
    // ---- end of top-down build encodings ----
    // ---- copies and compaction: flushed copies, compacting copies and compacted-size writes are encoded
    // here; the other lists pass on to the encodings before them ----
    std::unique_ptr<BVHBatchEncodings> _copyEncodings;
    // ---- end of copies and compaction ----
    // ---- refit encodings: flushed refits, the other lists passed on ----
    std::unique_ptr<BVHBatchEncodings> _refitEncodings;
    // ---- end of refit encodings ----
    BVHBatchEncodings _defaultEncodings;
    BVHComputeContextHooks<Services> _defaultHooks;
    BVHBatchEncodings* _encodings = &_defaultEncodings;
    BVHBuilderContextHooks* _hooks = &_defaultHooks;
    BVHKernelLauncher* _launcher = nullptr;
};

using ClassicRayTracingGPUBuilder = RayTracingGPUBuilder<HAL300::EncoderComputeServiceClasses>;
using NextRayTracingGPUBuilder = RayTracingGPUBuilder<HAL300::EncoderComputeServiceClassesNext>;
extern template class RayTracingGPUBuilder<HAL300::EncoderComputeServiceClasses>;
extern template class RayTracingGPUBuilder<HAL300::EncoderComputeServiceClassesNext>;

}  // namespace Tarn
