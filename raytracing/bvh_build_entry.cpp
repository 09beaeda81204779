// The build entry, the parameter record of the bottom-up builds, the small and medium set-ups and the
// triangle pairing.
#include "raytracing/bvh_build_entry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_debug_log.h"
#include "raytracing/bvh_geometry_records.h"
#include "raytracing/bvh_small_medium_builds.h"
#include "raytracing/bvh_top_down_builds.h"
#include "raytracing/tarna_acceleration_structure.h"

namespace Tarn {

using Gen1 = RayTracingGPUBuilderGen1;
using Params = BVHSmallBuildParamsLayout;
// The log buffer is allocated with kBVHDebugLogSize bytes but initialised and printed through
// fixed-size spans of BVHDebugLog::kSize. If the two drifted apart, a span could run past the
// allocation or leave its tail uninitialised.
static_assert(kBVHDebugLogSize == BVHDebugLog::kSize);

// Returns one process-wide instance, built on the first call. The reference is mutable, so a
// change shows in each build set up afterwards, while parameter records already written keep the
// old values.
BVHBuildTunables& bvhBuildTunables()
{
    static BVHBuildTunables tunables;
    return tunables;
}

namespace {

// Rounds up, so ceilDiv(1025, 1024) is 2. A zero divisor gives 0 instead of trapping. The sum a +
// b - 1 is formed in 64 bits, so 32-bit counts cannot wrap it.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }
// Rounds up to a multiple of 32: 33 becomes 64, while 32 and 0 stay as they are.
uint64_t align32(uint64_t v) { return (v + 31) & ~uint64_t{31}; }
// Counting the leading zeros of v - 1 keeps exact powers of two from being rounded up: 8 gives 64
// - 61 = 3, and 9 gives 64 - 60 = 4. Values 0 and 1 return early with 0, because v - 1 would wrap
// for 0.
uint32_t ceilLog2(uint64_t v) { return v <= 1 ? 0 : 64 - static_cast<uint32_t>(std::countl_zero(v - 1)); }

void set(std::span<uint8_t> r, const SysRecordField& f, uint64_t v) { sysRecordSet(r, f, v); }
// A field that cannot be read counts as 0, so callers cannot tell an absent value from a stored
// zero.
uint64_t get(std::span<const uint8_t> r, const SysRecordField& f) { return sysRecordGet(r, f).value_or(0); }

// Record fields are set as integers, so a float has to travel as its bit pattern: 1.0f becomes
// 0x3f800000. Handing the float to set directly would convert the value and drop its fraction.
uint32_t floatBits(float f) { return std::bit_cast<uint32_t>(f); }

// The instance descriptor type as the kernels number it: 0 stays 0, 1 (user IDs) is 2, 3 (indirect) is
// 1; the others have no code and leave 0.
uint32_t instanceTypeCode(uint64_t type)
{
    // These codes must stay in step with what the kernels expect in
    // Params::instanceDescriptorType. A new descriptor type falls into the default and is encoded
    // as 0 until it gets its own case.
    switch (type) {
    case KLNAccelerationStructureInstanceDescriptorTypeUserID: return 2;
    case KLNAccelerationStructureInstanceDescriptorTypeIndirect: return 1;
    default: return 0;
    }
}

// The unique identifier the kernels stamp into a structure.
uint64_t uniqueIdentifier(GantryKilnAccelerationStructure* s) { return bvhStructureUniqueIdentifier(s); }

// The BVH-state heap slot of a referenced structure; other structure objects give their resource index
// (project choice).
uint32_t heapSlot(GantryKilnAccelerationStructure* s)
{
    // A dynamic_cast of a null pointer yields null, so a missing structure falls through to the
    // next line and gets slot 0.
    if (auto* hw = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(s)) return hw->hardwareBVHIdentifier();
    return s ? s->resourceIndex() : 0;
}

// Returns null when there is no list to upload: the build is not over instances, the descriptor
// forces its own batch, or the API object is of another type. The type test has to come before the
// static_cast, which checks nothing itself. The result points into the API descriptor and must not
// outlive it.
const std::vector<Ref<KLNObject>>* referencedObjects(const BVHDescriptor& d, const KLNAccelerationStructureDescriptor& api)
{
    if (!d.isInstance() || bvhCommandForcesNewBatch(d)) return nullptr;
    if (api.type() != KLNAccelerationStructureDescriptorTypeInstance) return nullptr;
    return &static_cast<const KLNInstanceAccelerationStructureDescriptor&>(api).instancedAccelerationStructures();
}

}  // namespace

// ---- pure pieces -----------------------------------------------------------------------------------

uint32_t bvhVersionWord(uint32_t generation, bool instance, bool paired)
{
    // Generations above 5 share the last entry used here. The mask clears bits 29 to 31 of the
    // table value, so the instance flag (bit 31) and the paired flag (bit 29) mean exactly what
    // the arguments say and bit 30 stays clear.
    const uint32_t entry = kBvhVersions[std::min<uint32_t>(generation, 5)] & 0x1fffffffu;
    return entry | (instance ? 1u << 31 : 0) | (paired ? 1u << 29 : 0);
}

// The class sets the key width as 2 << class bytes, so 2, 4 or 8, and picks the batch list of a
// small build. Both limits of a class must hold: 2048 primitives in 16 geometries take class 0,
// but 100 primitives in 17 geometries already need class 1.
uint32_t bvhSortKeyClass(uint32_t n, uint32_t g)
{
    if (n < 2049 && g < 17) return 0;
    if (n < 8388609 && g < 257) return 1;
    return 2;
}

// The limit is about one and a half times the depth of a balanced merge over the clusters. With n
// = 1000 and clusters of 100, K is 10, ceilLog2(10) is 4, L is 5 and the limit is (15 + 1) / 2 =
// 8. No primitives give 1, and a cluster size of 0 counts as 1.
uint8_t bvhIterationLimit(uint32_t n, uint32_t clusterSize, int32_t maxBatchIterationCount)
{
    const uint64_t K = ceilDiv(n, std::max<uint32_t>(clusterSize, 1));
    if (K == 0) return 1;
    // Project choice: one cluster takes the rule of two or more (ceil(log2 1) = 0 gives L = 1 and a limit
    // of 2), so a lone cluster still gets a merge pass.
    const uint64_t L = ceilLog2(K) + 1;
    // The clamp to 32 also keeps the value within the uint8_t that is returned.
    uint64_t limit = std::clamp<uint64_t>((3 * L + 1) / 2, 1, 32);
    // A tunable of -1 means no cap, and other negative values count as 0. The cap can't go below
    // ceilLog2(K + 1), because each halving pass at best pairs up the clusters: with K = 10 and a
    // cap of 2, the result is min(8, max(2, 4)) = 4.
    if (maxBatchIterationCount != -1)
        limit = std::min<uint64_t>(limit, std::max<uint64_t>(static_cast<uint64_t>(std::max(maxBatchIterationCount, 0)), ceilLog2(K + 1)));
    return static_cast<uint8_t>(limit);
}

// Motion triangles do not qualify even in pairing mode 2. This one test governs the pairing array,
// the scratch addresses handed to the pairing pass and the paired bit of the version word, so the
// three agree.
bool bvhBuildPairsTriangles(const BVHDescriptor& d)
{
    return d.geometryCount > 0 && d.geometryKind == GeometryKind::Triangle && d.trianglePairing == 2;
}

// Fills the part of the parameter record that small and medium builds share and returns whether
// QTB is on. Some fields are left unwritten in some cases, so the caller must zero the record
// first. Later sections deliberately overwrite earlier defaults, for example the primitive count
// and transform layout of instances, so the sections cannot be reordered freely. A record that is
// too short is left untouched and also gives false.
bool bvhWriteBottomUpParams(std::span<uint8_t> r, const BVHDescriptor& d, const BVHBottomUpParamsInputs& in)
{
    if (r.size() < Params::kSize) return false;
    const BVHBuildTunables& t = bvhBuildTunables();
    const uint32_t g = in.generation;
    const bool instance = d.isInstance();
    const bool fastBuild = d.isFastBuild();
    const bool fastIntersection = d.isFastIntersection();
    const bool refittable = d.isRefittable();
    const uint32_t n = d.primitiveCount;

    // 1. Flags and counts every build shares.
    set(r, Params::flagBinnedSah, d.has(BVHDescriptor::useBinnedSah));
    set(r, Params::flagSortEnabled, d.has(BVHDescriptor::sortEnabled));
    set(r, Params::primitiveCount, n);
    set(r, Params::flagRefittable, refittable);
    set(r, Params::flagFastBuild, fastBuild);
    set(r, Params::forceFastBuildReduction, instance ? t.instanceForceFastBuildReduction : t.primitiveForceFastBuildReduction);
    set(r, Params::clusterCount, 0);
    set(r, Params::buildKind, static_cast<uint32_t>(d.buildKind));
    set(r, Params::leafSortingMode, instance ? t.instanceLeafSortingMode : 0);
    set(r, Params::multiThreadgroupCommitSplit, t.multiThreadgroupCommitSplit);
    set(r, Params::flagMediumCompaction, t.enableMediumCompaction);
    // Kept in a local because the QTB estimate in section 7 is scaled from the same node count.
    const uint64_t inner = d.maxInnerNodeCount();
    set(r, Params::maxInnerNodeCount, inner);
    set(r, Params::qtbNodeEstimate, 0);
    set(r, Params::instanceCountAddress, 0);
    set(r, Params::flagQtb, 0);
    set(r, Params::flagColumnMajorTransforms, 0);
    set(r, Params::flagExtendedLimits, d.has(BVHDescriptor::isMotion) || (g < 4 && d.isExtendedLimits()));
    set(r, Params::scratchKind, in.scratch ? in.scratch->kind : 2);
    set(r, Params::mediumClusterSize, d.mediumClusterSize);
    set(r, Params::mediumSubtreeCapacity, d.mediumSubtreeCapacity);

    // 2. Sort keys.
    const uint32_t keyClass = bvhSortKeyClass(n, d.geometryCount);
    set(r, Params::sortKeyClass, keyClass);
    set(r, Params::sortKeyBytes, 2u << keyClass);

    // 3. PLOC iterations.
    set(r, Params::iterationLimit, bvhIterationLimit(n, d.mediumClusterSize, t.maxBatchIterationCount));

    // 4. More flags.
    set(r, Params::flagLoadBvh2, 0);
    set(r, Params::flagMultipleLeafsPerBox, t.enableMultipleLeafsPerBox);
    set(r, Params::reserved432, 0);
    set(r, Params::minPrimitivesPerInnerNode, d.minPrimitivesPerInnerNode);
    // Besides its own flag, this value lowers the threadgroup memory that section 10 asks for when
    // QTB is on and vertices are not deduplicated.
    const bool nonIndexedFallback = g <= 4 && (refittable || fastBuild);
    set(r, Params::flagNonIndexedFallback, nonIndexedFallback);
    // A fast build needs its own tunable switched on in addition to the one for its primitive or
    // instance class. Other builds need just the latter.
    const bool dynamicDepth = (!fastBuild || t.fastBuildDynamicMaxDepth) && (instance ? t.instanceDynamicMaxDepth : t.primitiveDynamicMaxDepth);
    set(r, Params::flagDynamicMaxDepth, dynamicDepth);
    // Deduplication also selects the larger figures for threadgroup memory in section 10.
    const bool dedup = isVertDeduplicationOnPositionEnabled(d);
    set(r, Params::vertexDeduplication, dedup);
    set(r, Params::reserved168, 0);
    set(r, Params::flagForceFallback, instance ? t.instanceForceFallback : t.primitiveForceFallback);
    set(r, Params::earlyOutStage, t.earlyOutStage);

    // 5. Geometry resources, per-primitive data and the leaf encoding.
    set(r, Params::geometryResources, in.geometryResources);
    set(r, Params::primitiveDataSize, d.primitiveDataSize);
    // The mode is used three times: as a field, to decide on compaction metadata, and to decide
    // whether section 10 adds the encoding's memory. Work it out once so that the three cannot
    // disagree.
    const PrimLeafEncodingMode mode = Gen1::getPrimLeafEncodingMode(d, g);
    set(r, Params::leafEncodingMode, mode);
    set(r, Params::compactionMetadata, d.requiresCompactionMetadata(mode));

    // Instance builds never reach the code that turns this on, so they return false and leave the
    // QTB flag at the 0 written in section 1.
    bool qtb = false;
    uint32_t leafKind = 0;
    if (instance) {
        // 6. Instances: leaf kind 8 (and the primitive flag 0), 128-byte leaves.
        leafKind = 8;
        set(r, Params::leafKind, 8);
        set(r, Params::isPrimitive, 0);
        set(r, Params::leafSize, Gen1::buildLeafRecordSize(d, g));
        set(r, Params::instanceMask, (in.apiUsage & KLNAccelerationStructureUsageExtendedLimits) ? 0xffffffffu : 0xffu);
        set(r, Params::instanceDescriptors, d.instanceDescriptorBufferAddress);
        set(r, Params::instanceDescriptorStride, static_cast<uint32_t>(d.instanceDescriptorStride));
        set(r, Params::flagColumnMajorTransforms, d.instanceTransformationMatrixLayout == 1);
        // An indirect build takes its instance count from a GPU buffer, so it gets that address
        // and no lists of referenced structures. The other kinds get the two lists and a zero
        // count address. The index and address fields of an indirect build keep the zeros of the
        // cleared record.
        if (d.geometryKind == GeometryKind::IndirectInstance) {
            set(r, Params::instanceCountAddress, d.instanceCountBufferAddress);
        } else {
            set(r, Params::instanceResourceIndices, in.instanceResourceIndices);
            set(r, Params::instanceStructureAddresses, in.instanceStructureAddresses);
            set(r, Params::instanceCountAddress, 0);
        }
        set(r, Params::primitiveCount, d.instanceCount);
        set(r, Params::instanceDescriptorType, instanceTypeCode(d.instanceDescriptorType));
    } else {
        // 7. Primitives. An empty descriptor counts as triangles.
        set(r, Params::isPrimitive, 1);
        // The empty case is listed so that a build without geometry gets a defined leaf kind and
        // leaf size.
        const bool triangles = d.isEmpty() || d.geometryKind == GeometryKind::Triangle || d.geometryKind == GeometryKind::MotionTriangle;
        const bool boxes = d.geometryKind == GeometryKind::BoundingBox || d.geometryKind == GeometryKind::MotionBoundingBox;
        // Paired triangles are kind 2, plain triangles 0 and boxes 4. Any remaining geometry kind
        // falls back to 0.
        leafKind = triangles ? (d.trianglePairing == 2 ? 2 : 0) : boxes ? 4 : 0;
        set(r, Params::leafKind, leafKind);
        // The one leaf-size rule the size query reserves for as well.
        set(r, Params::leafSize, Gen1::buildLeafRecordSize(d, g));
        // This tests just the pairing mode. With no geometries the array length comes out as 0,
        // and the address is 0 as well, since the entry allocates no array in that case.
        if (d.trianglePairing == 2) {
            set(r, Params::pairingArray, in.pairingArray);
            set(r, Params::pairingArrayBytes, uint64_t{d.geometryCount} * 4);
            // The scratch pointer may be null. The two buffers then keep their zeros, and the
            // scratch kind in section 1 falls back to 2.
            if (in.scratch) {
                const Gen1::BuilderBuffer b25 = in.scratch->buffers[25].buffer(), b26 = in.scratch->buffers[26].buffer();
                set(r, Params::pairBuffer25, b25.gpuAddress);
                set(r, Params::pairBuffer25Size, b25.length);
                set(r, Params::pairBuffer26, b26.gpuAddress);
                set(r, Params::pairBuffer26Size, b26.length);
            }
        }
        set(r, Params::primitiveCount, n);
        set(r, Params::geometryCount, d.geometryCount);
        qtb = isQTBEnabled(g, d, fastBuild, refittable);
        set(r, Params::flagQtb, qtb ? 3 : 0);
        if (qtb) {
            // Integer steps, as the size query reserves the QTB blocks.
            const uint64_t tq = leafKind == 1 ? 3 : leafKind == 3 ? 2 : 4;
            // At least one inner node, because the next step divides by this value.
            const uint64_t i = std::max<uint64_t>(inner, 1);
            // Estimates one to four QTB nodes per inner node. With n = 1000, 100 inner nodes and
            // tq = 4, perInner is 10, (10 + 3) / 4 is 3 and the estimate is 300. These are
            // truncating integer divisions, and they must follow the size query step for step, or
            // the reserved blocks and the written estimate would differ.
            const uint64_t perInner = std::max<uint64_t>(1, n / i);
            set(r, Params::qtbNodeEstimate, std::max<uint64_t>(1, std::min<uint64_t>((perInner + tq - 1) / tq, 4) * i));
            set(r, Params::qtbEncodingOverride, t.qtbEncodingOverride);
            set(r, Params::qtbTables, in.qtbTables);
        }
    }

    // 8. SAH costs.
    const SAHLeafCost cost = getSAHLeafCost(d);
    set(r, Params::sahPrimitiveCost, floatBits(cost.primitiveCost));
    set(r, Params::sahUpperSubtreePrimitiveCost, floatBits(cost.upperSubtreePrimitiveCost));
    set(r, Params::sahBinningPrimitiveCost, floatBits(cost.binningPrimitiveCost));

    // 9. Sort-key contents and leaf headers.
    const bool uniform = d.has(BVHDescriptor::uniformGeometryFlags);
    // The geometry index goes into the key just for larger primitive builds whose geometries
    // differ in their flags. It needs room, so setting it also forces 64-bit keys below, whatever
    // the other sort tunables say.
    const bool geometryInKey = t.encodeGeometryIndexInMortonCode && !uniform && n >= t.minPrimitiveThresholdForGeometryRadixSort && !instance;
    set(r, Params::geometryIndexInSortKey, geometryInKey);
    set(r, Params::sortKeys64, t.forceRadixSort64Bits || (t.radixSort64BitsForFastIntersection && fastIntersection) || geometryInKey);
    set(r, Params::matchLeafHeaders, t.forceMatchLeafHeaders || (t.allowMatchLeafHeaders && uniform));

    // 10. Threadgroup memory.
    uint64_t tg = uint64_t{d.maxPrimitivesPerInnerNode} * 96;
    // The encoding's need grows with deduplication and again from generation 5 on. It is a
    // candidate, not yet a demand: it counts in leaf encoding modes 1 and 2 and, rounded, for QTB.
    const uint64_t R = dedup ? (g < 5 ? 0x1fc0 : 0x22c0) : (g < 5 ? 0x10c0 : 0x13c0);
    if (mode == 1 || mode == 2) tg = std::max(tg, R);
    // The four possible values of R all end in 0xc0, so adding 124 and clearing the low byte
    // rounds up to the next multiple of 256: 0x10c0 becomes 0x1100 and 0x22c0 becomes 0x2300. The
    // non-indexed fallback without deduplication asks for just 64 bytes. As max is used
    // throughout, no step lowers an earlier demand.
    if (qtb) tg = std::max<uint64_t>(tg, nonIndexedFallback && !dedup ? 64 : (R + 124) & ~uint64_t{255});
    set(r, Params::threadgroupMemory, tg);

    // 11. PLOC search radius.
    set(r, Params::searchRadius, fastIntersection ? t.plocFastTraceSearchRadius : fastBuild ? t.plocFastBuildSearchRadius : t.plocDefaultSearchRadius);
    // The caller needs this answer to decide whether the QTB tables must join the command's
    // resources.
    return qtb;
}

// ---- set-up on a builder -----------------------------------------------------------------------------

template <class S>
Gen1::BuilderBuffer setBottomUpBVHBuildParams(RayTracingGPUBuilder<S>& builder, const KLNAccelerationStructureDescriptor& api,
                                              const BVHDescriptor& d, const Gen1::BuilderBuffer& instanceAddresses,
                                              const Gen1::BuilderBuffer& instanceIndices, std::span<uint8_t> params,
                                              const Gen1::PLOCScratchInfo& scratch, const Gen1::BuilderBuffer& pairingArray)
{
    // The geometry records are created first because the parameter record stores their GPU
    // address. The buffer is returned so that the build record can hold on to it.
    Gen1::BuilderBuffer resources = newResourceBuffer(builder, d, api, 0);
    BVHBottomUpParamsInputs in;
    in.apiUsage = api.usage;
    in.generation = static_cast<uint32_t>(builder.riaBvhGen);
    in.geometryResources = resources.gpuAddress;
    in.instanceStructureAddresses = instanceAddresses.gpuAddress;
    in.instanceResourceIndices = instanceIndices.gpuAddress;
    in.pairingArray = pairingArray.gpuAddress;
    // The address is 0 when the builder has no tables. It is stored in the record just when QTB
    // turns out to be on.
    in.qtbTables = builder.qtbTablesBuffer ? builder.qtbTablesBuffer->gpuAddress() : 0;
    // Borrowed for the duration of the call below. The inputs struct holds a plain pointer to the
    // caller's plan.
    in.scratch = &scratch;
    const bool qtb = bvhWriteBottomUpParams(params, d, in);
    // The kernels read the QTB tables: they join the command's resources.
    if (qtb && builder.qtbTablesBuffer && builder.computeContext)
        builder.computeContext->useResourceCommon(builder.qtbTablesBuffer, kComputeUsageRead, kComputeUsageRead);
    return resources;
}

namespace {

// A structure's GPU start address and the bytes left in its buffer from there on.
struct Destination {
    uint64_t address = 0;
    uint64_t capacity = 0;
};

// Limiting the offset to the buffer length makes the capacity 0 for an offset past the end, where
// a plain subtraction would wrap to a huge number. Neither the structure nor its buffer may be
// null here; the build entry has checked both.
Destination destinationOf(GantryKilnAccelerationStructure* s)
{
    GantryKilnBuffer* b = s->buffer();
    return {b->gpuAddress() + s->bufferOffset(), b->length() - std::min<uint64_t>(s->bufferOffset(), b->length())};
}

// Binds the planned scratch arrays to real memory. The allocator gets both the destination's
// buffer with its offset and the caller's scratch range with its offset.
void bindScratch(Gen1::ScratchAllocator& scratch, GantryKilnAccelerationStructure* s, KLN4BufferRange range, uint64_t offset)
{
    GantryKilnBuffer* b = s->buffer();
    scratch.bind({b->gpuAddress(), b->length()}, s->bufferOffset(), {range.address, range.length}, offset);
}

Gen1::BuilderBuffer arrayBuffer(const Gen1::PLOCScratchInfo& info, uint32_t i) { return info.buffers[i].buffer(); }

// The positions are a contract with encodeTrianglePairingForBvh, which reads them by index: 0 is
// the pairing array, then come arrays 22, 24, 25, 26, 27 and 23. So a[5] is array 27, the output,
// and a[6] is array 23. A build that does not pair gets all zeros.
BVHTrianglePairingAddresses pairingAddresses(const BVHDescriptor& d, const Gen1::PLOCScratchInfo& info, uint64_t pairingArray)
{
    BVHTrianglePairingAddresses a{};
    if (!bvhBuildPairsTriangles(d)) return a;
    const uint32_t order[] = {22, 24, 25, 26, 27, 23};
    a[0] = pairingArray;
    for (size_t i = 0; i < 6; ++i) a[i + 1] = arrayBuffer(info, order[i]).gpuAddress;
    return a;
}

// The address already includes the offset, which is also passed by itself, while the length is
// that of the whole range and not of what remains after the offset.
BVHBuildScratch scratchOf(KLN4BufferRange range, uint64_t offset) { return {range.address + offset, offset, range.length, 0}; }

// The medium build's own fields.
void writeMediumFields(std::span<uint8_t> r, const BVHDescriptor& d, const Gen1::PLOCScratchInfo& info, Destination dst, uint64_t m)
{
    // This has to run after the shared set-up, because it replaces three values written there: the
    // binned SAH flag, which here means binned without sorting, the BVH2 load flag and the cluster
    // count. Fields of the modes that are off keep the zeros of the cleared record.
    const bool binned = d.has(BVHDescriptor::useBinnedSah), sorted = d.has(BVHDescriptor::sortEnabled);
    const bool binnedOnly = binned && !sorted;
    // Several capacities below are byte lengths divided by an element size. The division
    // truncates, so a partial element at the end is never offered to the kernels.
    auto buf = [&](uint32_t i) { return arrayBuffer(info, i); };
    set(r, Params::flagSimpleSubtreeDivision, bvhBuildTunables().forceSimpleSubtreeDivision);
    set(r, Params::flagBinnedSah, binnedOnly);
    set(r, Params::flagLoadBvh2, d.has(BVHDescriptor::loadBvh2));
    set(r, Params::destination, dst.address);
    set(r, Params::destinationCapacity, dst.capacity);
    set(r, Params::buffer11, buf(11).gpuAddress);
    set(r, Params::buffer11Size, buf(11).length);
    set(r, Params::buffer12, buf(12).gpuAddress);
    set(r, Params::buffer12Words, buf(12).length / 4);
    set(r, Params::clusterCount, m);
    set(r, Params::reserved348, 0);
    set(r, Params::buffer3, buf(3).gpuAddress);
    set(r, Params::buffer3Size, buf(3).length);
    // A binary tree over m clusters has 2m - 1 nodes, so 5 clusters give 9. The test for m = 0
    // keeps the subtraction from wrapping.
    if (binned) {
        set(r, Params::binnedBuffer11, buf(11).gpuAddress);
        set(r, Params::binnedBuffer11Entries, buf(11).length / 28);
        set(r, Params::binnedBuffer16, buf(16).gpuAddress);
        set(r, Params::binnedBuffer16Entries, buf(16).length / 2);
        set(r, Params::binnedBuffer17, buf(17).gpuAddress);
        set(r, Params::binnedNodeCount, m ? 2 * m - 1 : 0);
    }
    // The block count is one per 1024 primitives, rounded up, but no more than the buffer can
    // hold: 5000 primitives give 5 blocks if there is room.
    if (binnedOnly) {
        set(r, Params::buffer18, buf(18).gpuAddress);
        set(r, Params::buffer18Blocks, std::min<uint64_t>(buf(18).length / 4, ceilDiv(d.primitiveCount, 1024)));
        set(r, Params::buffer18Again, buf(18).gpuAddress);
        set(r, Params::buffer18Records, buf(18).length / 96);
        set(r, Params::buffer19, buf(19).gpuAddress);
        set(r, Params::buffer19Records, buf(19).length / 1440);
        set(r, Params::buffer20, buf(20).gpuAddress);
        set(r, Params::buffer20Clusters, m);
    }
    set(r, Params::reserved616, 0);
    set(r, Params::indirectArguments, buf(21).gpuAddress);
    set(r, Params::indirectArgumentRecords, 14);
    set(r, Params::buffer4, buf(4).gpuAddress);
    set(r, Params::buffer4Size, buf(4).length);
    set(r, Params::buffer5, buf(5).gpuAddress);
    set(r, Params::buffer5Size, buf(5).length);
    // These buffers are read from the plan just when sorting is on, in step with the sortEnabled
    // flag that the shared set-up writes.
    if (sorted) {
        set(r, Params::sortBuffer6, buf(6).gpuAddress);
        set(r, Params::sortBuffer6Words, buf(6).length / 4);
        set(r, Params::sortBuffer7, buf(7).gpuAddress);
        set(r, Params::sortBuffer7Words, buf(7).length / 4);
        set(r, Params::sortBuffer8, buf(8).gpuAddress);
        set(r, Params::sortBuffer8Words, buf(8).length / 4);
        set(r, Params::sortBuffer9, buf(9).gpuAddress);
        set(r, Params::sortBuffer9Words, buf(9).length / 8);
    }
    set(r, Params::subtreeRecords, buf(10).gpuAddress);
    set(r, Params::subtreeRecordCount, buf(10).length / 128);
    // Binned builds that load a BVH2 take their cluster roots from array 17, with exactly m
    // entries. Other builds use the whole of array 15, so there the count is a capacity and not
    // the number of clusters.
    if (binned && d.has(BVHDescriptor::loadBvh2)) {
        set(r, Params::clusterRoots, buf(17).gpuAddress);
        set(r, Params::clusterRootCount, m);
    } else {
        set(r, Params::clusterRoots, buf(15).gpuAddress);
        set(r, Params::clusterRootCount, buf(15).length / 4);
    }
    set(r, Params::buffer14, buf(14).gpuAddress);
    set(r, Params::buffer14Records, buf(14).length / 24);
    set(r, Params::buffer13, buf(13).gpuAddress);
    set(r, Params::buffer13Words, buf(13).length / 4);
}

}  // namespace

// Checks the request against the plan, uploads the references of an instance build, chooses a
// batch or a substream, and then prepares one record for a small, medium or top-down build. That
// record is moved into the batch when commands are deferred and encoded at once otherwise. All
// size checks come before the first allocation, so a refused build leaves nothing half encoded.
// True means queued or encoded, not finished on the GPU.
template <class S>
bool encodeBuildAndEncodeRiaBvh(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& d, Gen1::BuildPlan& plan,
                                GantryKilnAccelerationStructure* destination, const KLNAccelerationStructureDescriptor& api,
                                KLN4BufferRange scratchRange, uint64_t scratchOffset)
{
    if (!builder.computeContext || !destination || !destination->buffer()) return false;
    const bool bottomUp = d.buildKind == BuildKind::Small || d.buildKind == BuildKind::Medium;
    // The plan must have been made for the same family of build, since bottom-up builds read
    // plan.ploc and the others plan.topDown.
    if (bottomUp != plan.bottomUp) return false;
    // The kernels write the whole plan: a destination or a scratch range smaller than the size query's
    // figures would be overrun on the GPU, so such a build is refused.
    const uint64_t required = plan.allocator.requiredScratchSize();
    const uint64_t bufferLength = destination->buffer()->length();
    // The offset is compared with the length first, so the subtraction after it cannot wrap.
    if (destination->bufferOffset() > bufferLength || bufferLength - destination->bufferOffset() < plan.structureSize) return false;
    // Written as a subtraction after a test for the same reason: offset + required could overflow.
    // With a range of 1000 bytes and a need of 600, offsets up to 400 pass.
    if (required > scratchRange.length || scratchOffset > scratchRange.length - required) return false;
    auto& c = *builder.computeContext;
    const BVHBuildTunables& t = bvhBuildTunables();

    // 1. The structures an instance structure references: their addresses and heap slots.
    Gen1::BuilderBuffer instanceAddresses, instanceIndices;
    // Holds just the entries that really are structures, for the choice of batch. The uploaded
    // arrays keep a place for every list entry.
    std::vector<GantryKilnAccelerationStructure*> referenced;
    if (d.isInstance() && !bvhCommandForcesNewBatch(d)) {
        // Gives the reference below something to bind to when the API object has no usable list,
        // so that case runs through the same path as an empty list.
        static const std::vector<Ref<KLNObject>> kNone;
        const std::vector<Ref<KLNObject>>* objects = referencedObjects(d, api);
        const std::vector<Ref<KLNObject>>& list = objects ? *objects : kNone;
        const size_t n = list.size();
        // Both arrays have at least one entry, even for an empty list, so their addresses always
        // refer to real memory. Three structures take 24 bytes of addresses and 12 bytes of slots.
        instanceAddresses = bvhBufferForPrivateAllocation(c, std::max<size_t>(n, 1) * 8, false);
        instanceIndices = bvhBufferForPrivateAllocation(c, n < 2 ? 4 : n * 4, false);
        // Project choice: the entry an empty list still has reads as no structure (address 0, slot 0)
        // rather than as whatever the pool held.
        if (n == 0) {
            std::memset(instanceAddresses.cpuAddress, 0, 8);
            std::memset(instanceIndices.cpuAddress, 0, 4);
        }
        for (size_t i = 0; i < n; ++i) {
            // A null entry or an object of another type is written as address 0 and slot 0 rather
            // than skipped. Skipping it would shift all later entries, and element i must belong
            // to list entry i.
            auto* s = dynamic_cast<GantryKilnAccelerationStructure*>(list[i].get());
            const uint64_t address = s ? s->gpuAddress() : 0;
            const uint32_t slot = heapSlot(s);
            std::memcpy(instanceAddresses.cpuAddress + 8 * i, &address, 8);
            std::memcpy(instanceIndices.cpuAddress + 4 * i, &slot, 4);
            if (s) referenced.push_back(s);
        }
    }

    // 2. The batch.
    DeferredBatch* batch = nullptr;
    // Remembers that this call opened a virtual substream. Each return after that point has to
    // close it, including the one for a failed top-down set-up.
    bool ownSubstream = false;
    if (builder.defersCommands) {
        if constexpr (RayTracingGPUBuilder<S>::kClassic) {
            // The region gives the size the plan needs, not the full range the caller passed, so
            // the batch choice sees just the part this build uses.
            const BVHBufferRegion region{scratchRange.address, scratchOffset, plan.allocator.requiredScratchSize()};
            batch = &builder.getBatchForCommand(BVHCommandType::Build, nullptr, destination, region, referenced,
                                                bvhCommandForcesNewBatch(d));
        } else {
            // Builders of the non-classic kind don't look at destination, scratch or references
            // here; their builds go into the first batch.
            batch = &builder.firstBatch();
        }
    } else if constexpr (!RayTracingGPUBuilder<S>::kClassic) {
        c.beginVirtualSubstream();
        ownSubstream = true;
    }

    // 3. and 4. The identifier and the pairing array.
    const uint64_t identifier = uniqueIdentifier(destination);
    Gen1::BuilderBuffer pairingArray;
    const bool paired = bvhBuildPairsTriangles(d);
    if (paired) {
        // Four bytes per geometry, the same size the parameter record states for the array. It is
        // cleared so that the kernels do not start from old contents.
        pairingArray = bvhBufferForPrivateAllocation(c, uint64_t{d.geometryCount} * 4, true);
        std::memset(pairingArray.cpuAddress, 0, pairingArray.length);
    }

    // 5. Trace event.
    if (GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, 128, 0x300, static_cast<uint32_t>(d.buildKind), d.primitiveCount, d.isInstance() ? 0 : 1,
                               d.bvhBuildFlags());

    // 6. The set-up by build kind.
    bindScratch(plan.allocator, destination, scratchRange, scratchOffset);
    // The scratch was bound just above, before any array address is taken from the plan. Every
    // address written from here on depends on that order.
    const Destination dst = destinationOf(destination);
    const uint32_t version = bvhVersionWord(static_cast<uint32_t>(builder.riaBvhGen), d.isInstance(), paired);
    const Gen1::PLOCScratchInfo& info = plan.ploc;
    // A deferred record outlives this call, so it carries its own reference to keep the
    // destination alive.
    const Ref<GantryKilnAccelerationStructure> retained(destination);

    if (d.buildKind == BuildKind::Medium) {
        BVHMediumBuild record;
        record.destination = retained;
        record.params = bvhAllocateInline(c, kBVHSmallBuildParamsSize, true);
        // The record is written in place in the command's inline memory. It must be cleared first,
        // because neither the shared set-up nor the medium fields write every field in every mode.
        const std::span<uint8_t> p(record.params.cpuAddress, kBVHSmallBuildParamsSize);
        std::memset(p.data(), 0, p.size());
        record.geometryResources = setBottomUpBVHBuildParams(builder, api, d, instanceAddresses, instanceIndices, p, info, pairingArray);
        set(p, Params::uniqueIdentifier, identifier);
        set(p, Params::version, version);
        record.pairing = pairingAddresses(d, info, pairingArray.gpuAddress);
        // The cluster count is rounded up, and a cluster size of 0 counts as 1: 10000 primitives
        // in clusters of 1024 give 10. It is the same division from which the iteration limit
        // starts.
        writeMediumFields(p, d, info, dst, ceilDiv(d.primitiveCount, std::max<uint32_t>(d.mediumClusterSize, 1)));
        if (t.verify) record.debugLog = bvhNewDebugLog(c, "Medium BVH Builder");
        record.descriptor.emplace(d);
        record.scratch = scratchOf(scratchRange, scratchOffset);
        // A deferred build is just queued; otherwise it is encoded now as a group of one.
        if (batch) batch->mediumBuilds.push_back(std::move(record));
        else encodeBuildMediumBVHs(builder, std::span<BVHMediumBuild>(&record, 1));
    } else if (d.buildKind == BuildKind::Small) {
        using Sub = BVHSubtreeBuildRecordLayout;
        BVHSmallBuild record;
        record.destination = retained;
        // The single subtree record is allocated before the parameters are prepared, because they
        // store its GPU address together with a count of 1.
        record.subtree = bvhAllocateInline(c, kBVHSubtreeBuildRecordSize, true);
        const std::span<uint8_t> sub(record.subtree.cpuAddress, kBVHSubtreeBuildRecordSize);
        std::memset(sub.data(), 0, sub.size());
        set(sub, Sub::reserved8, 0);
        set(sub, Sub::reserved18, 0);
        set(sub, Sub::destination, dst.address);
        set(sub, Sub::destinationCapacity, dst.capacity);
        // Arrays 0 and 1 are counted in 24-byte records and array 2 in 16-byte records, while
        // array 4 is given in bytes.
        const Gen1::BuilderBuffer b0 = arrayBuffer(info, 0), b1 = arrayBuffer(info, 1), b2 = arrayBuffer(info, 2), b4 = arrayBuffer(info, 4);
        set(sub, Sub::buffer0, b0.gpuAddress);
        set(sub, Sub::buffer0Records, b0.length / 24);
        set(sub, Sub::buffer1, b1.gpuAddress);
        set(sub, Sub::buffer1Records, b1.length / 24);
        set(sub, Sub::buffer2, b2.gpuAddress);
        set(sub, Sub::buffer2Records, b2.length / 16);
        set(sub, Sub::buffer4, b4.gpuAddress);
        set(sub, Sub::buffer4Size, b4.length);
        set(sub, Sub::reserved0, 0);
        set(sub, Sub::depthLimit, 16);

        // The parameter record is prepared in CPU memory and copied into the command buffer at the end.
        std::vector<uint8_t> prepared(kBVHSmallBuildParamsSize, 0);
        const std::span<uint8_t> p(prepared);
        set(p, Params::uniqueIdentifier, identifier);
        set(p, Params::version, version);
        set(p, Params::indirectArguments, arrayBuffer(info, 21).gpuAddress);
        set(p, Params::indirectArgumentRecords, 2);
        set(p, Params::subtreeRecords, record.subtree.gpuAddress);
        set(p, Params::subtreeRecordCount, 1);
        // This must run before the subtree fields below, which read the inner node count, QTB
        // estimate and primitive count back from the prepared record. For instances that count is
        // the instance count. The subtree record keeps its low 16 bits.
        record.geometryResources = setBottomUpBVHBuildParams(builder, api, d, instanceAddresses, instanceIndices, p, info, pairingArray);

        set(sub, Sub::maxInnerNodeCount, get(p, Params::maxInnerNodeCount));
        set(sub, Sub::qtbNodeEstimate, get(p, Params::qtbNodeEstimate));
        set(sub, Sub::primitiveCount, get(p, Params::primitiveCount) & 0xffff);
        set(sub, Sub::reserved24, 0);
        record.pairing = pairingAddresses(d, info, pairingArray.gpuAddress);
        if (t.verify) record.debugLog = bvhNewDebugLog(c, "Small BVH Builder");
        record.params = bvhAllocateInline(c, kBVHSmallBuildParamsSize, true);
        // From here on the kernels' copy is separate, so a field set in the prepared vector after
        // this copy would never reach them.
        std::memcpy(record.params.cpuAddress, prepared.data(), prepared.size());
        record.descriptor.emplace(d);
        record.scratch = scratchOf(scratchRange, scratchOffset);
        if (batch) {
            // Small builds are grouped by sort-key class because encodeBuildSmallBVHs takes one
            // class for the whole span. Mixing classes would give some builds the wrong key width.
            batch->smallBuilds[bvhSortKeyClass(d.primitiveCount, d.geometryCount)].push_back(std::move(record));
        } else {
            encodeBuildSmallBVHs(builder, std::span<BVHSmallBuild>(&record, 1), bvhSortKeyClass(d.primitiveCount, d.geometryCount),
                                 kBVHSmallBuildPipelineConfigAlone);
        }
    } else {
        // ---- top-down builds: set up, then queued in the batch or encoded at once ----
        BVHTopDownBuild record;
        // Bundles what the steps above produced, so that the top-down set-up uses the same
        // reference lists, pairing array and identifier as the other kinds would.
        const BVHTopDownEntryBuffers entry{instanceAddresses, instanceIndices, pairingArray, identifier,
                                           scratchOf(scratchRange, scratchOffset)};
        // On failure the record is dropped before it is queued or encoded, and a substream opened
        // above is closed so that the context stays balanced.
        if (!setupTopDownBuild(builder, d, plan.topDown, destination, api, entry, record)) {
            if (ownSubstream) c.endVirtualSubstream();
            return false;
        }
        if (batch) batch->topDownBuilds.push_back(std::move(record));
        else encodeTopDownBuilds(builder, std::span<BVHTopDownBuild>(&record, 1));
        // ---- end of top-down builds ----
    }

    // 8. A build encoded at once in its own virtual substream closes it.
    if (ownSubstream) c.endVirtualSubstream();
    return true;
}

// ---- triangle pairing --------------------------------------------------------------------------------

uint32_t bvhPairingIndexSize(uint64_t n)
{
    // Picks the smallest size in bytes that can number 3n separate vertices from 0. For example,
    // 85 triangles need indices up to 254 and take 1 byte, 86 need up to 257 and take 2, and 21846
    // take 3. The product is formed in 64 bits.
    const uint64_t v = 3 * n;
    return v < 257 ? 1 : v < 65537 ? 2 : v < 16777217 ? 3 : 4;
}

// Runs two dispatches for each non-empty geometry and then rewrites its record to point at the
// paired indices. The rewrite happens on the CPU, so a second run over the same records would take
// the paired output as its source. After a failed launch, the geometries already handled keep
// their new addresses.
template <class S>
bool encodeTrianglePairingForBvh(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& d, const Gen1::BuilderBuffer& resources,
                                 bool refittable, const BVHTrianglePairingAddresses& a)
{
    using T = BVHTriangleRecordLayout;
    using P = BVHTrianglePairingParamsLayout;
    // Nothing to pair counts as success, and this is tested before the pointers, so such a call
    // needs neither records nor a context.
    if (d.geometryCount == 0 || d.geometryKind != GeometryKind::Triangle) return true;
    if (!resources.cpuAddress || !builder.computeContext || !builder.device || !builder.device->_impl) return false;
    auto& c = *builder.computeContext;
    ComputePipeline* prepare = Gen1::getOrCreatePipeline(*builder.device->_impl, kBVHKernelPairingPrepare);
    if (!prepare) return false;
    const uint32_t prepareThreads = std::max<uint32_t>(prepare->maxTotalThreadsPerThreadgroup, 1);
    const uint64_t output = a[5];  // array 27
    // Only the records the buffer holds are read.
    const uint64_t count = std::min<uint64_t>(d.geometryCount, resources.length / kBVHGeometryRecordSize);
    // Running totals over the geometries handled so far: triangles, and bytes of output. An empty
    // geometry adds to neither, but the geometry index passed to the kernels is i, so numbering
    // still follows the records.
    uint64_t before = 0, outputOffset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const std::span<uint8_t> g(resources.cpuAddress + i * kBVHGeometryRecordSize, kBVHGeometryRecordSize);
        const uint32_t n = static_cast<uint32_t>(get(g, T::primitiveCount));
        if (n == 0) continue;
        const uint64_t index = get(g, T::indexAddress);
        const uint32_t oldSize = static_cast<uint32_t>(get(g, T::indexSize));
        // Indexed input keeps its index size. Non-indexed input, marked by a zero address, gets
        // the smallest size that can number its vertices.
        const uint32_t size = index ? oldSize : bvhPairingIndexSize(n);
        // This choice appears three times below, in the triangles per threadgroup, the kernel and
        // the group count. All three must follow the same flag.
        const bool large = n >= kBVHPairingLargeFrom;

        // Each geometry gets its own parameters and counter. Reusing one block would overwrite
        // values that dispatches encoded earlier have yet to read.
        Gen1::BuilderBuffer params = bvhAllocateInline(c, P::kSize, false);
        const std::span<uint8_t> p(params.cpuAddress, P::kSize);
        std::memset(p.data(), 0, p.size());
        Gen1::BuilderBuffer counter = bvhAllocateInline(c, 4, true);
        std::memset(counter.cpuAddress, 0, 4);
        set(p, P::indexAddress, index);
        set(p, P::vertexAddress, get(g, T::vertexAddress));
        set(p, P::buffer22, a[1]);
        set(p, P::buffer25, a[3]);
        set(p, P::buffer26, a[4]);
        set(p, P::output, output);
        set(p, P::pairingArray, a[0]);
        set(p, P::transformAddress, get(g, T::transformAddress));
        set(p, P::buffer24, a[2]);
        set(p, P::counter, counter.gpuAddress);
        set(p, P::buffer23, a[6]);
        set(p, P::trianglesBefore, before);
        set(p, P::outputOffset, outputOffset);
        set(p, P::geometryIndex, i);
        set(p, P::inputIndexSize, oldSize);
        set(p, P::outputIndexSize, size);
        set(p, P::vertexStride, get(g, T::vertexStride));
        set(p, P::trianglesPerThreadgroup, large ? 1024 : 32);
        set(p, P::vertexFormat, get(g, T::vertexFormat));
        // Refittable and motion builds ask the pairing to keep the topology, and the answer goes
        // into two fields that must match.
        const bool keep = refittable || d.has(BVHDescriptor::isMotion);
        set(p, P::keepTopology, keep);
        set(p, P::keepTopologyAgain, keep);
        set(p, P::matrixLayoutSet, get(g, T::matrixLayout) != 0);

        // The triangle count as an 8-byte constant at slot 6.
        const uint32_t constant[2] = {n, 0};
        std::vector<BVHKernelBuffer> buffers = {BVHKernelBuffer::of(5, params)};
        std::vector<BVHKernelConstants> constants;
        if constexpr (RayTracingGPUBuilder<S>::kClassic) {
            // The entry is a span over the local array and not a copy, so the array has to stay in
            // scope until both dispatches are launched.
            constants.push_back({6, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(constant), 8)});
        } else {
            // Non-classic builders bind the same 8 bytes as a small inline buffer at slot 6, so
            // the kernels find the count in the same place either way.
            Gen1::BuilderBuffer k = bvhAllocateInline(c, 8, false);
            std::memcpy(k.cpuAddress, constant, 8);
            buffers.push_back(BVHKernelBuffer::of(6, k));
        }
        BVHKernelDispatch first;
        first.kernelIndex = kBVHKernelPairingPrepare;
        first.buffers = buffers;
        first.constants = constants;
        // One thread per triangle, rounded up to a multiple of 32: 33 triangles start 64 threads.
        // The kernel gets the true count at slot 6.
        first.shape = BVHKernelShape::threads({static_cast<uint32_t>(align32(n)), 1, 1}, {prepareThreads, 1, 1});
        if (!builder.launchKernel(first)) return false;
        // The second kernel is bound to the same buffers as the first, so it must not overtake it.
        builder.orderAfterDriverDispatch();
        BVHKernelDispatch second = first;
        second.kernelIndex = large ? kBVHKernelPairingLarge : kBVHKernelPairingSmall;
        // Each group has 32 threads and covers 1024 or 32 triangles. A large geometry of 3000
        // triangles would need 3 groups, so 96 threads, and a small one of 100 needs 4 groups, so
        // 128 threads.
        const uint64_t groups = large ? ceilDiv(n, 1024) : ceilDiv(n, 32);
        second.shape = BVHKernelShape::threads({static_cast<uint32_t>(32 * groups), 1, 1}, {32, 1, 1});
        if (!builder.launchKernel(second)) return false;

        // The build kernels read the paired indices: the old index address moves to byte 40, the old
        // size to the low nibble.
        set(g, T::pairedSourceIndexAddress, index);
        set(g, T::indexAddress, output + outputOffset);
        set(g, T::previousIndexSize, oldSize);
        set(g, T::indexSize, size);
        before += n;
        // Each triangle reserves four indices of the output size, and each geometry starts on a
        // multiple of 32 bytes: 10 triangles with 1-byte indices need 40 bytes and advance by 64.
        // The offset moves after the record is rewritten, because that record must hold this
        // geometry's start.
        outputOffset += align32(uint64_t{n} * size * 4);
    }
    return true;
}

// Creates an initialised log that is printed when the command buffer completes. Without a command
// buffer, or without an owner for the allocation, the log is still returned but no print is
// registered.
template <class S>
Gen1::BuilderBuffer bvhNewDebugLog(ComputeContext<S>& c, std::string label)
{
    Gen1::BuilderBuffer log = bvhBufferForPrivateAllocation(c, kBVHDebugLogSize, true);
    BVHDebugLog::initialize(std::span<uint8_t, BVHDebugLog::kSize>(log.cpuAddress, BVHDebugLog::kSize));
    const auto* record = static_cast<const GantryAllocationRecord*>(log.resource);
    if (c.commandBuffer && record && record->owner) {
        // The handler captures this reference by value along with the raw byte pointer. The
        // pointer stays valid until the print just because the reference keeps the memory's owner
        // alive.
        const Ref<GantryKilnResource> keep(record->owner);
        const uint8_t* bytes = log.cpuAddress;
        c.commandBuffer->addCompletedHandler([keep, bytes, name = std::move(label)](KLNCommandBuffer*) {
            bvhPrintDebugBufferContents(std::span<const uint8_t>(bytes, BVHDebugLog::kSize), name.c_str());
        });
    }
    return log;
}

// Reads the per-primitive data fields back from the CPU copy of the geometry records. The result
// is empty when the build has no such data. Otherwise it has one entry per record, including
// geometries without primitives, so an entry's position is its geometry index.
std::vector<BVHGeometryPrimitiveData> bvhGeometryPrimitiveData(const BVHDescriptor& d, const Gen1::BuilderBuffer& g)
{
    using T = BVHTriangleRecordLayout;
    std::vector<BVHGeometryPrimitiveData> out;
    if (d.primitiveDataSize == 0 || !g.cpuAddress) return out;
    // Bounded by the buffer as well as by the descriptor, so a short buffer gives fewer entries
    // instead of a read past its end.
    const uint64_t count = std::min<uint64_t>(d.geometryCount, g.length / kBVHGeometryRecordSize);
    for (uint64_t i = 0; i < count; ++i) {
        const std::span<const uint8_t> rec(g.cpuAddress + i * kBVHGeometryRecordSize, kBVHGeometryRecordSize);
        auto at = [&](const SysRecordField& f) { return sysRecordGet(rec, f).value_or(0); };
        out.push_back({static_cast<uint32_t>(at(T::primitiveCount)), at(T::primitiveDataAddress),
                       static_cast<uint32_t>(at(T::primitiveDataStride)), static_cast<uint32_t>(at(T::primitiveDataElementSize)),
                       at(T::primitiveDataOffset), static_cast<uint32_t>(at(T::alignedPrimitiveDataElementSize))});
    }
    return out;
}

// The templates are defined in a source file, so other translation units can link just the
// instantiations made here. A new service class needs its own use of this macro, and a changed
// signature must be changed here too.
#define TARN_BVH_BUILD_ENTRY_INSTANCES(S)                                                                                          \
    template Gen1::BuilderBuffer setBottomUpBVHBuildParams(RayTracingGPUBuilder<S>&, const KLNAccelerationStructureDescriptor&,    \
                                                           const BVHDescriptor&, const Gen1::BuilderBuffer&, const Gen1::BuilderBuffer&, \
                                                           std::span<uint8_t>, const Gen1::PLOCScratchInfo&,                      \
                                                           const Gen1::BuilderBuffer&);                                          \
    template bool encodeBuildAndEncodeRiaBvh(RayTracingGPUBuilder<S>&, const BVHDescriptor&, Gen1::BuildPlan&,                    \
                                             GantryKilnAccelerationStructure*, const KLNAccelerationStructureDescriptor&,         \
                                             KLN4BufferRange, uint64_t);                                                          \
    template bool encodeTrianglePairingForBvh(RayTracingGPUBuilder<S>&, const BVHDescriptor&, const Gen1::BuilderBuffer&, bool,  \
                                              const BVHTrianglePairingAddresses&);                                               \
    template Gen1::BuilderBuffer bvhNewDebugLog(ComputeContext<S>&, std::string);
TARN_BVH_BUILD_ENTRY_INSTANCES(HAL300::EncoderComputeServiceClasses)
TARN_BVH_BUILD_ENTRY_INSTANCES(HAL300::EncoderComputeServiceClassesNext)

}  // namespace Tarn
