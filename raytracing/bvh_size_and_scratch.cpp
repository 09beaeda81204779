// Size of a hardware BVH and the scratch layout of its build, computed on the CPU from the BVH
// descriptor alone, so that the size query and the build agree on every number.
#include <algorithm>
#include <bit>

#include "raytracing/ray_tracing_gpu_builder_gen1.h"

namespace Tarn {
namespace {

using Builder = RayTracingGPUBuilderGen1;

// The value 1 selects the larger leaf allowance for curves in calcRiaBvhSize.
constexpr uint32_t kCoarseCurveTestMode = 1;
constexpr bool kAllowBatching = true;
// Compared with the clamped count in allocateTopDownScratch: 2047 fragments get no batch arrays,
// 2048 do.
constexpr uint64_t kTopDownBatchingThreshold = 2048;
constexpr uint64_t kInstanceBatchSize = 256;
constexpr uint64_t kPrimitiveBatchSize = 512;

// A zero divisor gives 0 instead of a trap, but callers that need a real quotient clamp the
// divisor to 1 first. ceilDiv(9, 8) is 2.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
// Works for any non-zero step, not just powers of two; a step of 0 would divide by zero.
// alignUp(65, 64) is 128.
uint64_t alignUp(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }
uint64_t align64(uint64_t x) { return alignUp(x, 64); }
uint64_t roundDown(uint64_t x, uint64_t a) { return x / a * a; }

bool isTriangleKind(GeometryKind k) { return k == GeometryKind::Triangle || k == GeometryKind::MotionTriangle; }
bool isCurveKind(GeometryKind k) { return k == GeometryKind::Curve || k == GeometryKind::MotionCurve; }

// Triangle pairing scratch is laid out when the structure pairs triangles.
bool pairs(const BVHDescriptor& d)
{
    // Motion triangles do not count here, although leafShape has a paired size for them.
    return d.geometryCount > 0 && d.geometryKind == GeometryKind::Triangle && d.trianglePairing == 2;
}

// Bytes of a sort key: by primitive count and geometry count.
uint64_t keyBytes(uint64_t n, uint64_t g)
{
    // Both limits must hold for the narrower key: 3000 primitives in 20 geometries take 4 bytes,
    // and 100 primitives in 300 geometries take 8, because of the geometry count alone.
    if (g < 17 && n < 2049) return 2;
    if (g < 257 && n < 8388609) return 4;
    return 8;
}

// Bytes of a node offset within a structure whose node-and-leaf part has `a` bytes.
uint64_t offsetBytes(uint64_t a)
{
    // The limits are those of an offset counted in 64-byte units: 0x4000 is 256 * 64. A part of
    // 16320 bytes is 255 units and fits one byte; 16321 bytes round up to 256 units and need two.
    const uint64_t v = a + 63;
    if (v < 0x4000) return 1;
    if (v < 0x400000) return 2;
    if (v < 0x40000000) return 3;
    return (v >> 38) != 0 ? 8 : 4;
}

// Bytes that hold values up to v.
uint64_t widthFor(uint64_t v)
{
    if (v < 256) return 1;
    if (v < 65536) return 2;
    if (v < 16777216) return 3;
    // Tested before the final return so that 4 is left for values from 2^24 up to 2^32 - 1.
    if (v >= (uint64_t(1) << 32)) return 8;
    return 4;
}

// Node count of a tree of fan-out 8 over ceil(leaves / per) leaves, every level down to the root.
uint64_t wideTreeNodes(uint64_t leaves, uint64_t per)
{
    // 100 leaves at 4 per node give levels of 25, 4 and 1, so 30 nodes. The divisor is clamped
    // because ceilDiv by 0 would report an empty tree.
    uint64_t level = ceilDiv(leaves, std::max<uint64_t>(per, 1));
    // An empty level must leave here: it would stay 0 in the loop below, which ends only at a
    // level of 1.
    if (level == 0) return 1;
    uint64_t sum = 0;
    for (;;) {
        sum += level;
        if (level == 1) break;
        level = ceilDiv(level, 8);
    }
    return sum;
}

// The gap after a leaf of r bytes that keeps leaves from straddling 64-byte lines (generations before 5).
uint64_t leafGap(uint64_t r)
{
    // Examples: 128 bytes need no gap, 20 get 44, 48 get 32, and 96 get 32 (the largest power of
    // two in the remainder 32).
    if (r % 64 == 0) return 0;
    if (r < 32) return 64 - r;
    return std::bit_floor(r % 64);
}

// Raw leaf size and leaf kind of a primitive structure.
struct LeafShape {
    // Kinds 0 and 1 are unpaired triangles, 2 and 3 paired ones, 4 and 5 boxes, 6 and 7 curves;
    // the odd kind of a pair is the motion form. The block estimate in calcRiaBvhSize applies to
    // kinds below 4, so renumbering would change sizes.
    uint64_t rawSize = 0;
    uint32_t kind = 0;
};

LeafShape leafShape(const BVHDescriptor& d, PrimLeafEncodingMode mode)
{
    const uint32_t k = d.motionKeyframeCount;
    // An empty structure is shaped as triangles. A pairing value other than 0 or 2 gets a 4-byte
    // leaf.
    if (d.isEmpty() || isTriangleKind(d.geometryKind)) {
        if (d.trianglePairing == 0) return k <= 1 ? LeafShape{mode == 2 ? 68u : 48u, 0} : LeafShape{88, 1};
        if (d.trianglePairing == 2) return k <= 1 ? LeafShape{64, 2} : LeafShape{116, 3};
        return {4, 0};
    }
    if (d.geometryKind == GeometryKind::BoundingBox || d.geometryKind == GeometryKind::MotionBoundingBox)
        return k < 2 ? LeafShape{36, 4} : LeafShape{64, 5};
    return k < 2 ? LeafShape{20, 6} : LeafShape{32, 7};
}

// Leaf record size from the raw size, or the fixed sizes of leaves carrying primitive data.
uint64_t leafRecordSize(const BVHDescriptor& d, uint64_t raw, PrimLeafEncodingMode mode, uint32_t gen)
{
    const bool one = d.motionKeyframeCount < 2;
    // With primitive data the raw size and the mode are ignored, and the record size follows from
    // geometry, pairing, motion and generation.
    if (d.primitiveDataSize != 0) {
        const bool old = gen <= 4;
        if (d.isEmpty() || isTriangleKind(d.geometryKind)) {
            if (d.trianglePairing == 2) return old ? (one ? 96 : 128) : (one ? 76 : 124);
            if (d.trianglePairing == 0) return old ? (one ? 64 : 96) : (one ? 52 : 92);
            return 0;
        }
        if (d.geometryKind == GeometryKind::BoundingBox || d.geometryKind == GeometryKind::MotionBoundingBox)
            return old ? (one ? 48 : 96) : (one ? 40 : 68);
        return old ? (one ? 32 : 48) : (one ? 24 : 36);
    }
    if (gen <= 4) {
        // Rounds up to the next listed size: a raw 20 becomes 32, 88 becomes 96 and 116 becomes
        // 128. A raw size above 128 is returned unchanged.
        for (uint64_t s : {4, 8, 16, 32, 48, 64, 96, 128})
            if (raw <= s) return s;
        return raw;
    }
    // In mode 2 bvhComputeSizeForLeaves charges 64 bytes per leaf and does not use the record
    // size, so all ones marks it as absent. calcRiaBvhSize tests for this mark before it takes a
    // maximum.
    return mode == 2 ? ~uint64_t{0} : raw;
}

// Divisor of the QTB block estimate by leaf kind.
uint64_t qtbDivisor(uint32_t kind)
{
    static constexpr uint64_t kDivisors[4] = {4, 3, 4, 2};
    return kind < 4 ? kDivisors[kind] : 4;
}

}  // namespace

Builder::BuilderBuffer Builder::ScratchArray::buffer() const
{
    // Addresses exist only after bind; until then an array has its lane, offset and size, and this
    // returns an empty buffer.
    if (!allocator || !allocator->bound) return {};
    uint64_t address = allocator->regionBases[region].gpuAddress + allocator->regionOffsets[region] + offset;
    // Persistent offsets are counted from 0 during planning, because the end of the temporary area
    // is not known until the last allocation. Adding that end here puts them behind the longest
    // temporary lane.
    if (lane == kPersistentLane) address += allocator->temporaryAreaSize;
    return {address, nullptr, size, nullptr};
}

Builder::ScratchArray Builder::ScratchAllocator::allocate(uint32_t lane, uint64_t size)
{
    // Each temporary lane starts at the same place, so arrays of different lanes share memory and
    // must not be live at the same time. Arrays of one lane do not overlap.
    if (lane >= kPersistentLane) return allocatePersistent(size);
    Cursor& c = cursors[lane];
    ScratchArray a{this, lane, 0, 0, size};
    // Temporary arrays go into the destination structure's own memory while they fit, then into
    // the scratch buffer. With a structure of 1024 bytes, an array of 100 takes offset 0 and moves
    // the cursor to 128; one of 900 would end at 1088 and goes to scratch. A later small array can
    // still use the structure side at 128.
    if (align64(c.structureSide + size) < structureSize) {
        a.offset = c.structureSide;
        c.structureSide = align64(c.structureSide + size);
    } else {
        a.region = 1;
        a.offset = c.scratchSide;
        c.scratchSide = align64(c.scratchSide + size);
    }
    return a;
}

Builder::ScratchArray Builder::ScratchAllocator::allocatePersistent(uint64_t size)
{
    // Persistent arrays are placed in the scratch region alone, not in the structure's memory.
    Cursor& c = cursors[kPersistentLane];
    ScratchArray a{this, kPersistentLane, 1, c.scratchSide, size};
    c.scratchSide = align64(c.scratchSide + size);
    return a;
}

uint64_t Builder::ScratchAllocator::temporaryAreaEnd() const
{
    uint64_t end = 0;
    // The maximum, not the sum, since the lanes overlap. Only the scratch side counts; what lies
    // in the structure costs no scratch.
    for (uint32_t lane = 0; lane < kPersistentLane; ++lane) end = std::max(end, cursors[lane].scratchSide);
    return align64(end);
}

uint64_t Builder::ScratchAllocator::requiredScratchSize() const
{
    // The extra 64 bytes cover bind, which rounds the scratch offset up and can move the start by
    // as much as 63 bytes.
    return temporaryAreaEnd() + cursors[kPersistentLane].scratchSide + 64;
}

void Builder::ScratchAllocator::bind(Region structure, uint64_t structureOffset, Region scratch, uint64_t scratchOffset)
{
    // Call this after the last allocation: the temporary area's size is fixed here, and a lane
    // that grew later would run into the persistent arrays. The structure offset is used as given,
    // while the scratch offset is rounded up to 64.
    bound = 1;
    temporaryAreaSize = temporaryAreaEnd();
    regionBases[0] = structure;
    regionBases[1] = scratch;
    regionOffsets[0] = structureOffset;
    regionOffsets[1] = align64(scratchOffset);
}

PrimLeafEncodingMode Builder::getPrimLeafEncodingMode(const BVHDescriptor& d, uint32_t generation)
{
    if (d.isInstance()) return 0;
    const bool eligible = d.isEmpty() || isTriangleKind(d.geometryKind);
    const bool motion = d.has(BVHDescriptor::isMotion);
    // From generation 5, static triangles and empty structures get mode 2 whatever their pairing.
    // Before that, mode 1 needs paired static triangles, minimized memory and no primitive data.
    if (generation >= 5) return eligible && !motion ? 2 : 0;
    return eligible && d.isMinimizeMemory() && d.has(BVHDescriptor::trianglePairingAllowed) && d.trianglePairing == 2 &&
                   !motion && d.primitiveDataSize == 0
               ? 1
               : 0;
}

uint64_t Builder::bvhComputeSizeForLeaves(uint64_t N, uint64_t I, uint64_t r, uint64_t g, uint64_t e, TreeType tree,
                                          PrimLeafEncodingMode mode, uint32_t gen)
{
    uint64_t size = 0;
    if (gen >= 5 && (tree == TreeType::Binary || mode >= 2)) {
        // For example, 100 leaves and 20 inner nodes of one geometry in mode 2 take 6400 + 1280 +
        // 560 + 800 = 9040 bytes, aligned to 9088.
        const uint64_t base = mode == 2 ? N * 64 : N * r;
        if (tree == TreeType::Binary)
            size = base + 64 * I + (mode >= 2 ? 28 * I + 8 * N : 0);
        else
            size = base + I * (g < 2 ? 64 : 4 * e + 60) + 28 * I + 8 * N;
    } else {
        // The gap is charged once per inner node, and for no more nodes than there are leaves: 10
        // leaves of 48 bytes under 4 nodes take 480 + 4 * 32 = 608, aligned to 640.
        size = N * r + leafGap(r) * std::min(N, I);
    }
    return align64(size);
}

// Gives the leaf size the build writes, apart from the size rule in leafRecordSize. calcRiaBvhSize
// takes the larger of the two, so a leaf that grows here also grows the structure.
uint64_t Builder::buildLeafRecordSize(const BVHDescriptor& d, uint32_t gen)
{
    // Motion instances (built top-down only) have 48-byte leaves, 44 from generation 5.
    if (d.isInstance()) return d.has(BVHDescriptor::isMotion) ? (gen < 5 ? 48 : 44) : 128;
    const uint64_t k = d.motionKeyframeCount;
    const PrimLeafEncodingMode mode = getPrimLeafEncodingMode(d, gen);
    const bool triangles = d.isEmpty() || isTriangleKind(d.geometryKind);
    const bool boxes = d.geometryKind == GeometryKind::BoundingBox || d.geometryKind == GeometryKind::MotionBoundingBox;
    const bool pairs = d.trianglePairing == 2;
    uint64_t size = 0;
    if (triangles && k < 2 && mode == 2) {
        size = gen < 5 ? 96 : 64;
    } else if (triangles || boxes) {
        uint64_t raw = 0;
        if (triangles) raw = k >= 2 ? 112 : mode == 3 ? 36 : pairs ? 60 : 44;
        else raw = k >= 2 ? 60 : 32;
        size = raw;
        // Rounds to the four older sizes: 44 becomes 48, 60 becomes 64 and 112 becomes 128.
        if (gen < 5) size = raw <= 44 ? 48 : raw <= 60 ? 64 : raw <= 92 ? 96 : 128;
    } else {
        // Curves get a value below any curve size of leafRecordSize, so the maximum in
        // calcRiaBvhSize keeps the rule's size.
        size = gen < 5 ? 4 : 0;
    }
    // These sizes do not depend on motion. For pairing values 0 and 2 and for boxes, the motion
    // sizes of leafRecordSize are larger and win in the maximum.
    if (d.primitiveDataSize != 0) {
        if (triangles) size = pairs ? (gen < 5 ? 96 : 76) : (gen < 5 ? 64 : 52);
        else if (boxes) size = gen < 5 ? 48 : 40;
    }
    return size;
}

// Builds a running total, so the order of the terms matters: alignments apply to what has been
// added so far, and several later terms depend on the total at an earlier point. The inner node
// count must be at least 1, because it is a divisor below.
uint64_t Builder::calcRiaBvhSize(TarnSorrelFamilyDevice*, const BVHDescriptor& d, uint64_t* nodeAndLeafSize)
{
    // The selected generation is fixed for the process; reading it per call keeps the size rules and the
    // descriptor on the same generation.
    const uint32_t gen = getSelectedRiaBvhGen();
    const uint64_t k = d.motionKeyframeCount;
    const bool primitiveMotion = d.has(BVHDescriptor::isPrimitive) && k >= 2;
    const bool refittable = d.isRefittable();
    const uint64_t inner = d.maxInnerNodeCount();
    const uint64_t g = d.geometryCount;
    const PrimLeafEncodingMode mode = getPrimLeafEncodingMode(d, gen);

    uint64_t count = d.splitExpandedPrimitiveCount();
    // Primitive motion has a leaf per keyframe interval: 1000 primitives with 3 keyframes count as
    // 2000.
    if (d.has(BVHDescriptor::isPrimitive) && k >= 2) count *= k - 1;
    const uint64_t N = std::max<uint64_t>(count, 1);

    uint64_t size = 128 + 64 * inner;

    const LeafShape shape = leafShape(d, mode);
    uint64_t r = 0;
    uint64_t I = 0;
    if (d.isInstance()) {
        // The leaves the build writes always fit.
        r = std::max<uint64_t>(d.has(BVHDescriptor::isMotion) ? 48 : 128, buildLeafRecordSize(d, gen));
        uint64_t leaves = 0;
        if (gen >= 5) {
            // Instances have mode 0, so this comes to the leaves plus 64 bytes per inner node: 10
            // static instances under 3 nodes take 1280 + 192 = 1472 bytes.
            leaves = (mode == 2 ? N * 64 : N * r) + inner * 64 + (mode >= 2 ? 28 * inner + 8 * N : 0);
        } else {
            const uint64_t p = (r & 0x30) == 0x30 ? 32 : 0;
            leaves = N * r + std::min(inner, N) * p;
        }
        size += align64(leaves);
    } else if (g != 0) {
        r = leafRecordSize(d, shape.rawSize, mode, gen);
        // Mend: a build's leaves can be larger than the size rule's (unpaired motion triangles: a 112-byte
        // raw leaf, 128 bytes before generation 5, against 88 / 96): the structure is sized for the leaves
        // the build writes. A leaf size that is not read (all ones) stays as it is.
        if (r != ~uint64_t{0}) r = std::max(r, buildLeafRecordSize(d, gen));
        if (primitiveMotion) {
            // 5 inner nodes add 128 bytes; 4 give 96, rounded down to 64.
            size += roundDown(inner * 32 - 32, 64);
            // Stays 0 for refittable structures, which drops the 128-byte term after the leaf
            // sizes.
            if (!refittable) I = ceilDiv(N, std::max<uint16_t>(d.minPrimitivesPerInnerNode, 1));
        }
        // Static curves that are neither refittable nor minimized get a 64-byte leaf slot plus 64
        // bytes more, so a 20-byte or a 32-byte leaf takes 128 bytes.
        if (kCoarseCurveTestMode == 1 && !refittable && !d.isMinimizeMemory() && k < 2 && isCurveKind(d.geometryKind))
            size += (align64(r) + 64) * N;
        else
            size += bvhComputeSizeForLeaves(N, inner, r, g, d.maxPrimitivesPerInnerNode, TreeType::Wide, mode, gen);
    }

    size += std::min(I, inner) * 128;

    if (isQTBEnabled(gen, d, d.isFastBuild(), refittable) && shape.kind < 4) {
        // Estimates 64-byte blocks per inner node, from 1 to 4. For kind 0, 1000 leaves under 100
        // nodes are 10 per node, which makes 3 blocks at a divisor of 4 and 19200 bytes in all.
        if (d.buildKind != BuildKind::TopDown || d.has(BVHDescriptor::sahAwareWideBuild)) {
            const uint64_t f = qtbDivisor(shape.kind);
            const uint64_t perInner = std::max<uint64_t>(1, N / inner);
            size += 64 * std::max<uint64_t>(1, std::min<uint64_t>((perInner + f - 1) / f, 4) * inner);
        } else {
            // A plain top-down build takes the smaller of two bounds: one from the leaf count, one
            // from the leaf node capacity.
            const uint64_t e = qtbDivisor(shape.kind);
            const uint64_t cap = d.topDownLeafNodeCapacity();
            size += std::min<uint64_t>(256 * ceilDiv(N, std::max<uint16_t>(d.minPrimitivesPerInnerNode, 1)),
                                       std::min<uint64_t>(ceilDiv(d.maxPrimitivesPerLeaf, e), 4) * 64 *
                                           std::max<uint64_t>(cap, 1));
        }
    }

    const uint64_t R = r < 16 ? 512 : align64(16 * r + 319);
    // Generation 1 gives up R bytes in each stretch of 16384, so 16384 - R remain usable. With
    // 128-byte leaves R is 2368, and a size of 50000 grows by 4 * 2368 = 9472. The test on R keeps
    // the divisor above zero. Medium builds get their allowance further down.
    if (gen == 1 && d.buildKind != BuildKind::Medium && size >= 16385 && R < 16384)
        size += ((size - R + 16383) / (16384 - R)) * R;

    // What was added up to here is the node-and-leaf part. Offset widths here and in the top-down
    // scratch layout derive from it, so a new term must go on the right side of this line.
    const uint64_t nodesAndLeaves = size;
    if (nodeAndLeafSize) *nodeAndLeafSize = nodesAndLeaves;

    const uint64_t m = ceilDiv(d.primitiveCount, std::max<uint32_t>(d.mediumClusterSize, 1));
    if (d.buildKind == BuildKind::Medium) size = align64(size + 64 * m + 8 * (m + 1));
    // Only top-down builds derive the offset width from the size; the other kinds use 2 bytes.
    const uint64_t o = d.buildKind == BuildKind::TopDown ? offsetBytes(nodesAndLeaves) : 2;

    if (d.requiresCompactionMetadata(mode)) {
        if (d.buildKind == BuildKind::Medium) {
            size = align64(size) + 80 * (m + 1) + 12 * inner;
        } else {
            // The record per inner node grows from 12 to 20 bytes once the node-and-leaf part is
            // large enough. With 10 nodes at 12 bytes, 203 is rounded down to 200.
            size = alignUp(size, 4) + roundDown((nodesAndLeaves + 63 >= 4194240 ? 20 : 12) * inner + 83, 8);
        }
        size = align64(size);
    }

    if (refittable) {
        if (d.buildKind == BuildKind::Small) {
            const uint64_t T = wideTreeNodes(d.primitiveCount, d.minPrimitivesPerInnerNode);
            size = align64(size) + align64(o * T + 80);
        } else if (d.buildKind == BuildKind::Medium) {
            size = align64(size) + 80 * (m + 1) + o * inner;
        } else {
            // The 272 bytes and the aligned offsets are the sizes of scratch arrays 47 and 48 in
            // allocateTopDownScratch.
            size = alignUp(size + 272, 8) + alignUp(o * inner, 8);
        }
    }

    if (d.buildKind == BuildKind::Medium) {
        size += 32 * (m + 1);
        if (gen == 1 && R < 16384) {
            const uint64_t p = leafGap(r);
            const uint64_t W = d.minPrimitivesPerInnerNode;
            // Estimates the stretches that x primitives need: leaves with gaps plus tree nodes,
            // rounded up to 16384, then divided by the usable part, plus one. R is below 16384, so
            // subtracting it before adding 16447 ends in the right value even in unsigned
            // arithmetic.
            auto est = [&](uint64_t x) {
                const uint64_t T = wideTreeNodes(x, W);
                const uint64_t A = alignUp(align64(r * x + p * std::min(T, x)) + 64 * T, 16384);
                return (A - R + 16447) / (16384 - R) + 1;
            };
            const uint64_t S = std::max<uint32_t>(d.mediumSubtreeCapacity, 1);
            const uint64_t Q = std::max<uint32_t>(d.mediumClusterSize, 1);
            const uint64_t a = ceilDiv(d.primitiveCount, S) * R * est(S);
            const uint64_t b = ceilDiv(d.primitiveCount, Q) * R * est(Q);
            const uint64_t c = ((size - R + 16383) / (16384 - R) + 1) * R;
            // Reserves for the worst of three views: separate subtrees, separate clusters, or the
            // whole size so far.
            size += std::max({a, b, c});
        }
    }

    if (!d.isInstance()) {
        // Curves take 16 bytes per control point and keyframe, with at least one keyframe: 500
        // points at 2 keyframes add 16000.
        if (isCurveKind(d.geometryKind)) size = alignUp(size, 16) + std::max<uint64_t>(k, 1) * d.controlPointCount * 16;
        if (d.primitiveDataSize != 0) size = alignUp(size, 32) + d.primitiveDataSize;
    } else {
        size += d.has(BVHDescriptor::isMotion) ? d.motionTransformStride * d.motionTransformCount
                                                : 48 * uint64_t(d.instanceCount);
        size = align64(size);
    }

    // These two lines add bytes even when both counts are 0: 1000 becomes 1152, then 1216. With
    // two geometries the second step gives 1280.
    size = align64(size + 143 + (d.isInstance() ? 16 * uint64_t(d.instanceCount) : 0));
    size = align64(size + 63 + (!d.isInstance() && g != 0 ? 8 * g : 0));
    return size;
}

// Pairing arrays use lane 0 and the other temporary arrays lane 1, so the pairing contents are
// lost once lane 1 is written. What must outlast that is persistent. The array numbers are the
// places where the build finds them.
Builder::PLOCScratchInfo Builder::allocatePLOCScratch(TarnSorrelFamilyDevice*, const BVHDescriptor& d,
                                                      ScratchAllocator& alloc)
{
    PLOCScratchInfo info;
    auto& b = info.buffers;
    const uint64_t n = d.primitiveCount;
    const uint64_t g = d.geometryCount;
    const uint64_t inner = d.maxInnerNodeCount();
    const uint64_t q = std::max<uint32_t>(d.mediumClusterSize, 1);
    const uint64_t m = ceilDiv(n, q);
    const uint64_t key = keyBytes(n, g);
    const uint64_t maxPer = d.maxGeometryPrimitiveCount;
    const bool binned = d.has(BVHDescriptor::useBinnedSah);
    const bool sorted = d.has(BVHDescriptor::sortEnabled);
    const bool load2 = d.has(BVHDescriptor::loadBvh2);

    if (pairs(d)) {
        // Sized for the largest geometry, so these three hold one geometry at a time, while the
        // persistent array of n * 8 has room for all primitives.
        b[22] = alloc.allocate(0, maxPer * 16);
        b[23] = alloc.allocate(0, maxPer * 4);
        b[24] = alloc.allocate(0, maxPer * 36);
        b[25] = alloc.allocatePersistent(n * 8);
        b[26] = alloc.allocatePersistent(g * 8);
        b[27] = alloc.allocatePersistent(d.indexDataSize);
    }
    b[4] = alloc.allocatePersistent(n * key);
    // A small build ends here; arrays 3 and 5 to 20 stay unallocated for it.
    if (d.buildKind == BuildKind::Small) {
        b[0] = alloc.allocatePersistent(std::max(inner, n) * 24);
        b[1] = alloc.allocatePersistent(inner * 24);
        b[2] = alloc.allocatePersistent(inner * 16);
        b[21] = alloc.allocatePersistent(48);
        return info;
    }
    b[3] = alloc.allocate(1, n * key);
    b[5] = alloc.allocatePersistent(m * key);
    if (sorted) {
        b[6] = alloc.allocate(1, n * 4);
        b[7] = alloc.allocate(1, n * 4);
        // 1024 bytes plus 1024 for each started group of 2048 primitives: 5000 primitives make 3
        // groups and 4096 bytes.
        b[8] = alloc.allocate(1, 1024 + roundDown((n + 2047) / 2, 1024));
        b[9] = alloc.allocate(1, roundDown((n + 16383) / 2048, 8));
    }
    if (binned) {
        b[16] = alloc.allocate(1, n * 2);
        // A binary tree over m clusters has 2m - 1 nodes, so 3 clusters take 5 records of 36
        // bytes. It is persistent when the binary tree is loaded later, and array 15 is then left
        // out.
        b[17] = load2 ? alloc.allocatePersistent((2 * m - 1) * 36) : alloc.allocate(1, (2 * m - 1) * 36);
        if (!sorted) {
            b[18] = alloc.allocate(1, std::max(roundDown((n + 1023) / 256, 4), ((n + 511) / 512) * 96));
            // Groups hold at most 512 primitives: 10000 primitives with clusters of 1024 make 20
            // groups, 57600 bytes.
            b[19] = alloc.allocate(1, 2880 * std::max<uint64_t>(1, ceilDiv(n, std::min<uint64_t>(q, 512))));
            b[20] = alloc.allocate(1, m * 4);
            b[21] = alloc.allocatePersistent(336);
        }
    }
    // Project choice: every medium build reads its argument block (array 21); the sorted forms get one
    // too, at the place the binned form has it.
    if (!(binned && !sorted)) b[21] = alloc.allocatePersistent(336);
    if (!(binned && load2)) b[15] = alloc.allocatePersistent(m * 4);
    b[10] = alloc.allocatePersistent((m + 1) * 128);
    const uint64_t n1 = std::max<uint64_t>(n, 1);
    // One array sized for the larger of two layouts; the clamped count keeps it from being empty.
    b[11] = alloc.allocatePersistent(std::max(inner * 40 + (n1 + m) * 24, n1 * 28));
    b[12] = alloc.allocatePersistent(16);
    b[13] = alloc.allocatePersistent(m * 4);
    b[14] = alloc.allocatePersistent(m * 24);
    return info;
}

uint64_t Builder::topDownFragmentCount(const BVHDescriptor& d)
{
    const uint64_t x = d.splitExpandedPrimitiveCount();
    const uint64_t k = d.motionKeyframeCount;
    // Two keyframes are a single interval and change nothing. 1000 primitives with 3 keyframes
    // give 2000, and a temporal split shift of 1 doubles that to 4000.
    uint64_t F = d.has(BVHDescriptor::isPrimitive) && k >= 3 ? x * (k - 1) : x;
    F = std::max<uint64_t>(F, 1);
    if (d.has(BVHDescriptor::isPrimitive) && k > 1) F <<= d.temporalSplitShift;
    return F;
}

Builder::TopDownScratchInfo Builder::allocateTopDownScratch(TarnSorrelFamilyDevice*, const BVHDescriptor& d,
                                                            ScratchAllocator& alloc, uint64_t nodeAndLeafSize)
{
    TopDownScratchInfo info;
    auto& s = info.members;
    const uint64_t n = d.primitiveCount;
    const uint64_t g = d.geometryCount;
    const uint64_t x = d.splitExpandedPrimitiveCount();
    const uint64_t k = d.motionKeyframeCount;
    const bool motion = d.has(BVHDescriptor::isMotion);
    const bool primitiveMotion = d.has(BVHDescriptor::isPrimitive) && k > 1;
    const uint64_t G = primitiveMotion ? x * (k - 1) : x;
    const uint64_t U = std::max<uint64_t>(G, 1);
    const uint64_t F = topDownFragmentCount(d);
    const uint64_t inner = d.maxInnerNodeCount();
    const uint64_t cap = d.topDownLeafNodeCapacity();
    const bool wide = d.has(BVHDescriptor::sahAwareWideBuild);
    // In the wide form these arrays move to lane 1, so they no longer outlast the temporary
    // phases.
    const uint32_t v = wide ? 1 : kPersistentLane;
    // Sort-key widths: M takes its shift from the scaled count G, member 29 from the primitive count n
    // (the two differ for primitive motion).
    const uint64_t shiftM = G < 2049 && g < 17 ? 1 : g < 257 && G < 8388609 ? 2 : 3;
    const uint64_t shift29 = n < 2049 && g < 17 ? 1 : g < 257 && n < 8388609 ? 2 : 3;

    uint64_t D = inner + cap;
    uint64_t L = 0;
    uint64_t M = 0;
    if (wide) {
        const uint64_t E = primitiveMotion ? x * (k - 1) : x;
        // 1000 primitives at a minimum of 4 per leaf give 249 plus the leaf node capacity. This
        // replaces the sum of inner nodes and capacity used otherwise.
        D = ceilDiv(std::max<uint64_t>(E, 1), std::max<uint16_t>(d.minPrimitivesPerLeaf, 1)) - 1 + cap;
        L = inner * 24;
        M = U << shiftM;
    }
    uint64_t H = 0;
    uint64_t K = 0;
    if (kAllowBatching && U >= kTopDownBatchingThreshold) {
        // Below the threshold H and K stay 0 and the batch arrays have no bytes. 4096 fragments
        // make 8 primitive batches or 16 instance batches.
        H = ceilDiv(F, d.isInstance() ? kInstanceBatchSize : kPrimitiveBatchSize);
        K = 2 * H;
    }
    const uint64_t o = offsetBytes(nodeAndLeafSize);
    // Width of an offset counted in units of 8 bytes, or 4 from generation 5: 400000 bytes are
    // 50000 units and 2 bytes wide, or 100000 units and 3 bytes wide.
    const uint64_t w = widthFor(ceilDiv(nodeAndLeafSize, d.riaBvhGen < 5 ? 8 : 4));
    // In the wide form array 5 can share the memory of array 52, and array 20 that of 55, if those
    // are large enough. With one geometry and no temporal splits, 3000 fragments need 12000 bytes
    // and the keys have 12000, so they share; 1000 need 4000 against 2000 and do not.
    const bool alias5 = wide && M >= F * 4;
    const bool alias20 = wide && L >= H * 1732;

    // Every call moves its lane's cursor, so the order of the allocations fixes the offsets within
    // a lane.
    s[23] = alloc.allocate(1, (motion ? 136 : 72) * cap);
    s[27] = alloc.allocate(v, 16);
    s[28] = alloc.allocate(v, D * (motion ? 64 : 32));
    s[29] = alloc.allocate(v, U << shift29);
    if (motion) s[30] = alloc.allocate(v, U * 60);
    s[31] = alloc.allocate(v, F * 4);
    if (d.branchingFactor > 2 && !wide) {
        // The width of a child index follows the node total, which is D in this branch.
        const uint64_t bytes = cap + inner < 65536 ? 2 : cap + inner < 16777216 ? 3 : 4;
        s[32] = alloc.allocate(v, D * d.branchingFactor * bytes);
    }
    s[33] = alloc.allocate(v, 132);
    s[34] = alloc.allocate(v, 132);
    s[3] = alloc.allocate(1, U * 24);
    s[4] = alloc.allocate(1, D * 4);
    if (!alias5) s[5] = alloc.allocate(1, F * 4);
    s[6] = alloc.allocate(1, F * 6);
    s[7] = alloc.allocate(1, 16);
    s[8] = alloc.allocate(1, 16);
    s[9] = alloc.allocate(1, 128);
    if (motion) {
        s[10] = alloc.allocate(1, 16);
        s[11] = alloc.allocate(1, 16);
        s[12] = alloc.allocate(1, 4);
        s[13] = alloc.allocate(1, 4);
        s[26] = alloc.allocate(1, 4);
    }
    // Four bytes per started group of 1024, so 5000 make 20. Very large counts take the fixed 4
    // bytes.
    s[14] = alloc.allocate(1, U > 0xfffffc00u ? 4 : roundDown((U + 1023) / 256, 4));
    s[15] = alloc.allocate(1, cap * 16);
    s[16] = alloc.allocate(1, H * 16);
    s[17] = alloc.allocate(1, cap * 16);
    s[18] = alloc.allocate(1, H * 16);
    if (d.useSpatialSplits() || (motion && primitiveMotion)) s[19] = alloc.allocate(1, K * 8);
    if (!alias20) s[20] = alloc.allocate(1, H * 1732);
    s[21] = alloc.allocate(1, K * 200);
    if (motion) s[22] = alloc.allocate(1, H * 1536);
    s[24] = alloc.allocate(1, 12);
    s[25] = alloc.allocate(1, 144);
    if (pairs(d)) {
        // Lane 0 shares its memory with lanes 1 and 2, so these three are usable only while the
        // arrays of those lanes are not.
        s[0] = alloc.allocate(0, uint64_t(d.maxGeometryPrimitiveCount) * 16);
        s[1] = alloc.allocate(0, uint64_t(d.maxGeometryPrimitiveCount) * 4);
        s[2] = alloc.allocate(0, uint64_t(d.maxGeometryPrimitiveCount) * 36);
        s[41] = alloc.allocatePersistent(n * 8);
        s[42] = alloc.allocatePersistent(g * 8);
        s[43] = alloc.allocatePersistent(d.indexDataSize);
    }
    if (d.isInstance()) s[40] = alloc.allocate(1, (motion ? 56 : 24) * uint64_t(d.instanceCount));
    s[61] = alloc.allocatePersistent(24);
    info.value48 = o;

    if (wide) {
        // Array 23 is reused if it is large enough; otherwise array 50 gets its own memory.
        s[50] = D * 22 > s[23].size ? alloc.allocate(1, D * 22) : s[23];
        s[51] = alloc.allocatePersistent(inner * 20);
        s[52] = alloc.allocatePersistent(M);
        // The shared arrays can be assigned only now, after their persistent hosts exist. The copy
        // takes over the host's lane, offset and size.
        if (alias5) s[5] = s[52];
        s[53] = alloc.allocatePersistent(inner * o);
        s[54] = s[3];
        s[55] = alloc.allocatePersistent(L);
        if (alias20) s[20] = s[55];
        s[57] = F * 6 < inner * 8 ? alloc.allocate(1, D * 8) : s[6];
        s[58] = alloc.allocatePersistent(128);
        s[59] = alloc.allocatePersistent(336);
        const uint64_t c = std::min(inner, D);
        // 20 bytes per started group of 128: c = 300 makes 3 groups and 60 bytes.
        s[56] = alloc.allocatePersistent(c < 129 ? 20 : roundDown((c * 8 + 1023) / 256, 4) * 5);
        s[60] = alloc.allocatePersistent(4);
        return info;
    }
    // Reached only in the form that is not wide. Lane 2 starts at the beginning of the temporary
    // area again and overlaps lanes 0 and 1.
    s[35] = alloc.allocate(2, inner * 4);
    info.value35 = inner;
    s[36] = alloc.allocate(2, inner * 4);
    s[37] = alloc.allocate(2, inner * 4);
    uint64_t J = 0;
    // Sums the entries of block levels of 4096, at 4 bytes each. Up to 4096 inner nodes need none.
    // 10000 round to 12288, which is 3 blocks, padded to 4096 entries or 16384 bytes. Above
    // 16777216 the block count itself is divided again.
    uint64_t a = alignUp(inner, 4096);
    if (a >= 8192) {
        for (;;) {
            const uint64_t blocks = ceilDiv(a, 4096);
            J += alignUp(blocks, 4096);
            if (a <= 16777216) {
                J *= 4;
                break;
            }
            a = blocks;
        }
    }
    s[38] = alloc.allocate(2, J);
    s[39] = alloc.allocate(2, J);
    s[44] = alloc.allocatePersistent(D * w);
    info.value44 = w;
    s[45] = alloc.allocatePersistent(D * 4);
    s[46] = alloc.allocatePersistent(D * 4);
    s[49] = alloc.allocatePersistent(32);
    // Only a refittable structure gets these two. Array 48 holds offsets of o bytes, the width
    // recorded in value48.
    if (d.isRefittable()) {
        s[47] = alloc.allocatePersistent(272);
        s[48] = alloc.allocatePersistent(alignUp(inner * o, 8));
    }
    return info;
}

uint64_t Builder::BuildPlan::buildScratchSize() const { return std::max<uint64_t>(allocator.requiredScratchSize(), 16); }

void Builder::planBuild(TarnSorrelFamilyDevice* device, const BVHDescriptor& d, BuildPlan& plan)
{
    // The size must come first: the allocator needs it to place arrays in the structure, and the
    // top-down layout needs the node-and-leaf size.
    plan.structureSize = calcRiaBvhSize(device, d, &plan.nodeAndLeafSize);
    // A fresh allocator resets the cursors, so a plan can be filled again. The arrays keep a
    // pointer to plan.allocator, so it must still exist when their buffers are asked for.
    plan.allocator = ScratchAllocator{};
    plan.allocator.structureSize = plan.structureSize;
    plan.bottomUp = d.buildKind == BuildKind::Small || d.buildKind == BuildKind::Medium;
    // Both layouts are cleared, and one is filled, so the layout of the other build form holds no
    // arrays from an earlier use.
    plan.ploc = {};
    plan.topDown = {};
    if (plan.bottomUp)
        plan.ploc = allocatePLOCScratch(device, d, plan.allocator);
    else
        plan.topDown = allocateTopDownScratch(device, d, plan.allocator, plan.nodeAndLeafSize);
}

}  // namespace Tarn
