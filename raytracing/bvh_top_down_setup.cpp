// The records of a top-down build's set-up.
#include "raytracing/bvh_top_down_setup.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/kiln/acceleration_structure_descriptor.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/bvh_build_entry.h"

namespace Tarn {

using Gen1 = RayTracingGPUBuilderGen1;

namespace {

// A zero divisor yields 0 instead of trapping. Callers that subtract 1 from the result rely on a
// non-zero dividend and divisor, which keep it at 1 or more.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }
// Counting the bits of v - 1 rounds up: 8 gives 3 and 9 gives 4. The early case for 0 and 1 keeps
// v - 1 from wrapping at 0.
uint32_t ceilLog2(uint64_t v) { return v <= 1 ? 0 : 64 - static_cast<uint32_t>(std::countl_zero(v - 1)); }
void set(std::span<uint8_t> r, const SysRecordField& f, uint64_t v) { sysRecordSet(r, f, v); }
// A field that yields no value reads as 0, so copying from another record never has to handle a
// missing value.
uint64_t get(std::span<const uint8_t> r, const SysRecordField& f) { return sysRecordGet(r, f).value_or(0); }
uint32_t floatBits(float f) { return std::bit_cast<uint32_t>(f); }

// Without a scratch layout every member is a default buffer, so the writers can run unchanged and
// need no test of their own at each member.
Gen1::BuilderBuffer member(const BVHTopDownSetupInputs& in, uint32_t i)
{
    return in.scratch ? in.scratch->members[i].buffer() : Gen1::BuilderBuffer{};
}

// Still and motion kinds are treated alike here and in the two helpers below; the leaf functions
// tell them apart by the keyframe count, not by the geometry kind.
bool isTriangles(const BVHDescriptor& d)
{
    return d.geometryKind == GeometryKind::Triangle || d.geometryKind == GeometryKind::MotionTriangle;
}
bool isBoxes(const BVHDescriptor& d)
{
    return d.geometryKind == GeometryKind::BoundingBox || d.geometryKind == GeometryKind::MotionBoundingBox;
}
bool isCurves(const BVHDescriptor& d)
{
    return d.geometryKind == GeometryKind::Curve || d.geometryKind == GeometryKind::MotionCurve;
}
// The descriptor type decides, not the transform type: a default descriptor with a motion
// transform type set is still not a motion instance.
bool motionInstances(const BVHDescriptor& d)
{
    return d.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeMotion ||
           d.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion;
}
// Descriptor types 0, 1 and 3 (default, user IDs, indirect) have a fixed-size leaf of their own.
bool plainInstances(const BVHDescriptor& d)
{
    return d.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeDefault ||
           d.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeUserID ||
           d.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeIndirect;
}
// Both this record and the wide-build record take the flag from here, so they agree for the same
// descriptor and generation.
bool nonIndexedFallback(const BVHDescriptor& d, uint32_t g) { return g <= 4 && (d.isRefittable() || d.isFastBuild()); }

// The leaf primitive kind the bottom-up record also carries: 8 instances, 2 paired triangles, 4 boxes,
// else 0.
uint32_t leafPrimitiveKind(const BVHDescriptor& d)
{
    // Instances are tested first because the later tests look at geometry only. An empty build is
    // handled like triangles, so its pairing value alone decides between 2 and 0.
    if (d.isInstance()) return 8;
    if (d.isEmpty() || isTriangles(d)) return d.trianglePairing == 2 ? 2 : 0;
    return isBoxes(d) ? 4 : 0;
}

// The result is a shift, the base-2 logarithm of the bytes per sort key. 2048 references in 16
// geometries take 2 bytes each, 4096 in all; one more reference moves to 4 bytes each, 8196 in
// all. More than 256 geometries or more than 8388608 references need 8.
uint32_t keyShift(uint64_t n, uint64_t g) { return n < 2049 && g < 17 ? 1 : g < 257 && n < 8388609 ? 2 : 3; }

}  // namespace

uint64_t bvhTopDownReferenceCount(const BVHDescriptor& d)
{
    // One reference per primitive and keyframe segment; temporal splits are not counted here.
    const uint64_t x = d.splitExpandedPrimitiveCount();
    // With 3 keyframes, 100 primitives make 200 references. The k > 1 test keeps k - 1 from
    // wrapping or giving zero. The lower bound of 1 lets an empty build pass through the later
    // "count minus one" formulas without underflow.
    const uint64_t k = d.motionKeyframeCount;
    return std::max<uint64_t>(1, d.has(BVHDescriptor::isPrimitive) && k > 1 ? x * (k - 1) : x);
}

// The limits apply to the node count, not to the last index: 65535 nodes use 2 bytes, while 65536
// nodes already use 3 although their last index would still fit in 2.
uint32_t bvhTopDownNodeIndexBytes(uint64_t nodes) { return nodes < 65536 ? 2 : nodes < 16777216 ? 3 : 4; }

uint64_t bvhTopDownFragmentCount(const BVHDescriptor& d)
{
    // The count the scratch layout sizes the fragment arrays by.
    return Gen1::topDownFragmentCount(d);
}

BVHTopDownBatchCounts bvhTopDownBatchCounts(const BVHDescriptor& d)
{
    // Below the threshold both counts stay at their defaults, and the bindings record takes its
    // batch array counts from them. The test uses the plain primitive count, not the fragment
    // count that is divided next.
    if (d.primitiveCount < kBVHTopDownBatchingThreshold) return {};
    // Rounding up gives a partly filled last batch its own entry. The second count is twice the
    // first: a fragment count of two and a half batch sizes gives 3 and 6.
    const uint64_t H = ceilDiv(bvhTopDownFragmentCount(d), d.isInstance() ? kBVHTopDownInstanceBatchSize : kBVHTopDownPrimitiveBatchSize);
    return {H, 2 * H};
}

BVHTopDownLeaf bvhTopDownEncodeLeaf(const BVHDescriptor& d, uint32_t g)
{
    BVHTopDownLeaf leaf;
    if (d.isInstance()) {
        if (plainInstances(d)) return {128, 8};
        // Only the motion types reach this size. Instance types outside both groups return the
        // default leaf below.
        if (motionInstances(d)) return {g < 5 ? 48u : 44u, 9};
        return leaf;
    }
    if (d.geometryCount == 0) return leaf;
    const bool one = d.motionKeyframeCount < 2;
    // The encoding mode only affects still triangles without per-primitive data: modes 0 and 1
    // store 60 bytes for a pair or 44 for a single triangle, higher modes 36 for either.
    const uint32_t mode = Gen1::getPrimLeafEncodingMode(d, g);
    const bool ppd = d.primitiveDataSize != 0;
    const bool old = g <= 4;
    uint32_t raw = 0;
    // Tells a size that was never chosen from a chosen one; it is cleared for triangle pairings
    // other than 0 and 2 and for geometry kinds outside the three groups.
    bool known = true;
    if (isTriangles(d)) {
        if (d.trianglePairing == 2) {
            leaf.kind = one ? 2 : 3;
            // The sizes with per-primitive data are final for both generation ranges. Those
            // without are the raw sizes, which generations up to 4 round up below.
            raw = ppd ? (old ? (one ? 96 : 128) : (one ? 76 : 124)) : one ? (mode < 2 ? 60 : 36) : 112;
        } else if (d.trianglePairing == 0) {
            leaf.kind = one ? 0 : 1;
            raw = ppd ? (old ? (one ? 64 : 96) : (one ? 52 : 92)) : one ? (mode < 2 ? 44 : 36) : 84;
        } else {
            known = false;
        }
    } else if (isBoxes(d)) {
        leaf.kind = one ? 4 : 5;
        raw = ppd ? (old ? (one ? 48 : 96) : (one ? 40 : 68)) : one ? 32 : 60;
    } else if (isCurves(d)) {
        leaf.kind = one ? 6 : 7;
        raw = ppd ? (old ? (one ? 32 : 48) : (one ? 24 : 36)) : one ? 16 : 28;
    } else {
        known = false;
    }
    if (ppd && !known) return leaf;  // other pairing values keep size 0 with per-primitive data
    // Sizes with per-primitive data skip this step, as the values chosen above for old generations
    // are already multiples of 16. Newer generations keep the raw size, so a still pair in mode 0
    // is 60 bytes there and 64 here.
    if (!ppd && old) {
        // Nothing was chosen for this leaf, so it gets 4 bytes without going through the table,
        // whose smallest result is 8.
        if (raw == 0) raw = 4;
        else {
            // Each pair is an exclusive limit and the size used below it. The limits leave at
            // least 4 bytes beyond the raw size: 60 becomes 64, but 16 becomes 32 rather than
            // staying 16. The entries must stay in ascending order because the first match wins.
            static constexpr uint32_t kSteps[][2] = {{5, 8}, {13, 16}, {29, 32}, {45, 48}, {61, 64}, {93, 96}};
            // Used when no step matches, as for the 112 bytes of keyframed pairs.
            uint32_t rounded = 128;
            for (const auto& s : kSteps)
                if (raw < s[0]) {
                    rounded = s[1];
                    break;
                }
            raw = rounded;
        }
    }
    leaf.size = raw;
    return leaf;
}

// The wide build sizes its leaves by its own rules, which differ from `bvhTopDownEncodeLeaf`:
// motion instances and, from generation 5, curves get 0, and old generations round with other
// limits. The two must not be swapped for one another.
uint32_t bvhWideBuildLeafSize(const BVHDescriptor& d, uint32_t g)
{
    if (d.isInstance()) return plainInstances(d) ? 128 : 0;
    if (d.geometryCount == 0) return 0;
    const bool one = d.motionKeyframeCount < 2;
    const bool pairs = d.trianglePairing == 2;
    uint32_t size = 0;
    // Curves leave before the rounding and the per-primitive data step, so neither changes their
    // size.
    if (isCurves(d)) return g < 5 ? 4 : 0;
    if (isTriangles(d)) {
        // Mode 2 gives still triangles 64 bytes whether paired or not. Since 64 is above the limit
        // of 60 in the rounding below, generations before 5 turn it into 96.
        size = one && Gen1::getPrimLeafEncodingMode(d, g) == 2 ? 64 : one ? (pairs ? 60 : 44) : 112;
    } else if (isBoxes(d)) {
        size = one ? 32 : 60;
    }
    // 32 and 44 become 48, 60 becomes 64, and 112 becomes 128. A geometry kind that left the size
    // at 0 also ends at 48.
    if (g < 5) size = size <= 44 ? 48 : size <= 60 ? 64 : size < 93 ? 96 : 128;
    // Per-primitive data replaces the size found so far instead of adding to it, and the keyframe
    // count plays no part: a pair is 96 bytes before generation 5 and 76 from then on.
    if (d.primitiveDataSize != 0) {
        if (isTriangles(d)) size = pairs ? (g < 5 ? 96 : 76) : (g < 5 ? 64 : 52);
        else size = g < 5 ? 48 : 40;
    }
    return size;
}

uint32_t bvhWideBuildMaxDepth(const BVHDescriptor& d)
{
    constexpr uint32_t kWideBuildMaxDepth = 16;
    const uint64_t U = bvhTopDownReferenceCount(d);
    const uint64_t m = std::min<uint64_t>(8ull * d.maxPrimitivesPerLeaf, d.maxPrimitivesPerInnerNode);
    uint32_t depth = 1;
    if (m < U) {
        const uint64_t q = ceilDiv(U, std::max<uint64_t>(m, 1));
        depth = (2 + ceilLog2(q)) / 3 + 1;
    }
    return std::min<uint32_t>(std::max(kWideBuildMaxDepth, depth), 16);
}

// Must run before `bvhWriteWideBuildParams`, which copies several addresses and counts back out of
// this record. Fields under a condition are left untouched when it fails, so the record keeps
// whatever it held there.
void bvhWriteGBVHBindings(std::span<uint8_t> r, const BVHDescriptor& d, const BVHTopDownSetupInputs& in)
{
    using B = GBVHBindingsLayout;
    const bool motion = d.has(BVHDescriptor::isMotion);
    const bool wide = d.has(BVHDescriptor::sahAwareWideBuild);
    const uint64_t U = bvhTopDownReferenceCount(d);
    const uint64_t cap = d.topDownLeafNodeCapacity();
    // A binary tree has one inner node fewer than it has leaves. 1000 references with at least 4
    // per leaf give 250 leaves and 249 inner nodes. The divisor is at least 1 and so is the
    // reference count, so the subtraction can't wrap.
    const uint64_t inner = wide ? ceilDiv(U, std::max<uint16_t>(d.minPrimitivesPerLeaf, 1)) - 1 : d.maxInnerNodeCount();
    const BVHTopDownBatchCounts batches = bvhTopDownBatchCounts(d);
    auto m = [&](uint32_t i) { return member(in, i); };

    set(r, B::member24, m(24).gpuAddress);
    // Indirect instance builds read their count from the application's buffer; other builds use
    // the pairing array. If the chosen address is 0, neither the source nor its entry count is
    // written.
    const uint64_t countSource = d.geometryKind == GeometryKind::IndirectInstance ? d.instanceCountBufferAddress : in.pairingArray;
    if (countSource) {
        set(r, B::geometryCountSource, countSource);
        set(r, B::geometryCountAgain, d.geometryCount);
    }
    set(r, B::geometryResources, in.geometryResources);
    set(r, B::geometryCount, d.geometryCount);
    set(r, B::member3, m(3).gpuAddress);
    set(r, B::referenceCount, U);
    set(r, B::member31, m(31).gpuAddress);
    set(r, B::member31Words, m(31).length / 4);
    set(r, B::member5, m(5).gpuAddress);
    set(r, B::member5Words, m(5).length / 4);
    set(r, B::member15, m(15).gpuAddress);
    set(r, B::member15Count, cap);
    set(r, B::member16, m(16).gpuAddress);
    set(r, B::member16Count, batches.H);
    set(r, B::member17, m(17).gpuAddress);
    set(r, B::member17Count, cap);
    set(r, B::member18, m(18).gpuAddress);
    set(r, B::member18Count, batches.H);
    set(r, B::member20, m(20).gpuAddress);
    set(r, B::member20Count, batches.H);
    if (motion) {
        set(r, B::member22, m(22).gpuAddress);
        set(r, B::member22Count, batches.H);
    }
    set(r, B::member21, m(21).gpuAddress);
    set(r, B::member21Count, batches.K);
    // This array is bound only where one primitive can give rise to several references: through
    // spatial splits, or through the segments of keyframed geometry. Motion instances do not
    // qualify.
    if (d.useSpatialSplits() || (motion && d.has(BVHDescriptor::isPrimitive) && d.motionKeyframeCount > 1)) {
        set(r, B::member19, m(19).gpuAddress);
        set(r, B::member19Count, batches.K);
    }
    set(r, B::member23, m(23).gpuAddress);
    set(r, B::leafNodeBytes, cap * (motion ? 136 : 72));
    set(r, B::member28, m(28).gpuAddress);
    set(r, B::member28Size, m(28).length);
    set(r, B::member4, m(4).gpuAddress);
    set(r, B::nodeCount, inner + cap);
    set(r, B::finalIndirectArguments, m(9).gpuAddress);
    set(r, B::finalIndirectRecords, 4);
    set(r, B::member14, m(14).gpuAddress);
    set(r, B::member14Blocks, (U + 1023) / 1024);
    set(r, B::member6, m(6).gpuAddress);
    set(r, B::fragmentCount, bvhTopDownFragmentCount(d));
    // The length is divided by 60 to get a record count, so trailing bytes that don't fill a
    // record are not counted.
    if (motion) {
        set(r, B::member30, m(30).gpuAddress);
        set(r, B::member30Records, m(30).length / 60);
    }
    set(r, B::levelIndirectArguments, m(25).gpuAddress);
    set(r, B::levelIndirectRecords, 6);
    set(r, B::member33, m(33).gpuAddress);
    set(r, B::member33Words, m(33).length / 4);
    set(r, B::member34, m(34).gpuAddress);
    set(r, B::member34Words, m(34).length / 4);
    set(r, B::member7, m(7).gpuAddress);
    set(r, B::member8, m(8).gpuAddress);
    if (motion) {
        set(r, B::member10, m(10).gpuAddress);
        set(r, B::member11, m(11).gpuAddress);
        set(r, B::member12, m(12).gpuAddress);
        set(r, B::member13, m(13).gpuAddress);
        set(r, B::member26, m(26).gpuAddress);
    }
    set(r, B::member27, m(27).gpuAddress);
    set(r, B::member27Records, m(27).length / 16);
    set(r, B::member29, m(29).gpuAddress);
    set(r, B::member29Size, m(29).length);
    // The wide build goes without this member even with a branching factor above 2. The encoding
    // record tests the branching factor alone.
    if (d.branchingFactor > 2 && !wide) {
        set(r, B::member32, m(32).gpuAddress);
        set(r, B::member32Size, m(32).length);
    }
}

void bvhWriteTopDownInstanceArguments(std::span<uint8_t> r, const BVHDescriptor& d, const BVHTopDownSetupInputs& in)
{
    using A = BVHTopDownInstanceArgumentsLayout;
    // Primitive builds leave the record exactly as it was handed in, so a caller that reads it for
    // them sees the earlier contents.
    if (!d.isInstance()) return;
    set(r, A::instanceDescriptors, d.instanceDescriptorBufferAddress);
    set(r, A::instanceStructureAddresses, in.instanceStructureAddresses);
    set(r, A::instanceResourceIndices, in.instanceResourceIndices);
    set(r, A::motionTransforms, d.motionTransformBufferAddress);
    set(r, A::member40, d.instanceCount ? member(in, 40).gpuAddress : 0);
    set(r, A::instanceCountAddress, in.instanceCountAddress);
    set(r, A::instanceCount, d.instanceCount);
    set(r, A::instanceDescriptorStride, static_cast<uint32_t>(d.instanceDescriptorStride));
    set(r, A::motionTransformStride, static_cast<uint32_t>(d.motionTransformStride));
    set(r, A::columnMajorTransforms, d.instanceTransformationMatrixLayout == 1);
}

void bvhWriteWideBuildParams(std::span<uint8_t> r, std::span<const uint8_t> bindings, const BVHDescriptor& d,
                             const BVHTopDownSetupInputs& in)
{
    using W = BVHWideBuildParamsLayout;
    using B = GBVHBindingsLayout;
    // The generation selects leaf sizes, the version word, the fallback flag and the threadgroup
    // memory, so these fields have to be derived from the same value.
    const uint32_t g = in.generation;
    const bool instance = d.isInstance();
    const bool primitive = !instance;
    const bool refittable = d.isRefittable();
    const bool fastBuild = d.isFastBuild();
    const uint64_t U = bvhTopDownReferenceCount(d);
    const uint64_t inner = d.maxInnerNodeCount();
    const uint64_t cap = d.topDownLeafNodeCapacity();
    // Leaf capacity plus the inner nodes of a tree with the fewest primitives per leaf, by the
    // same formula the bindings record uses for wide builds. With 1000 references, 4 per leaf and
    // a capacity of 1000 it is 249 + 1000 = 1249. `inner` above is the descriptor's own bound and
    // can differ.
    const uint64_t D = ceilDiv(U, std::max<uint16_t>(d.minPrimitivesPerLeaf, 1)) - 1 + cap;
    // Serves twice: multiplied by the inner node count it is the size of member 53, and it is
    // stored alone as `offsetBytes`. Without a scratch layout both come out as 0.
    const uint64_t o = in.scratch ? in.scratch->value48 : 0;
    auto m = [&](uint32_t i) { return member(in, i); };

    set(r, W::destination, in.destinationAddress);
    set(r, W::destinationSize, in.destinationSize);
    set(r, W::member27, get(bindings, B::member27));
    set(r, W::member28, get(bindings, B::member28));
    set(r, W::member28Size, get(bindings, B::member28Size));
    set(r, W::member31, get(bindings, B::member31));
    set(r, W::member31Words, get(bindings, B::member31Words));
    set(r, W::member29, get(bindings, B::member29));
    set(r, W::member29Size, get(bindings, B::member29Size));
    set(r, W::member50, m(50).gpuAddress);
    set(r, W::doubleReferenceCount, 2 * U);
    set(r, W::member51, m(51).gpuAddress);
    set(r, W::innerNodeCount51, inner);
    set(r, W::member52, m(52).gpuAddress);
    set(r, W::sortKeyBytes, U << keyShift(U, d.geometryCount));
    set(r, W::member53, m(53).gpuAddress);
    set(r, W::member53Size, inner * o);
    set(r, W::member56, m(56).gpuAddress);
    set(r, W::member56Blocks, std::max<uint64_t>(1, ceilDiv(std::min(cap, inner) * 8, 1024)));
    set(r, W::member54, m(54).gpuAddress);
    set(r, W::member54Count, m(54).gpuAddress ? U : 0);
    set(r, W::member55, m(55).gpuAddress);
    set(r, W::innerNodeCount55, inner);
    set(r, W::member57, m(57).gpuAddress);
    set(r, W::nodeCount57, D);
    set(r, W::geometryResources, in.geometryResources);
    // The two indirect descriptor types are excluded, so for them neither count source field is
    // written below.
    const bool directInstances = instance && d.instanceDescriptorType != KLNAccelerationStructureInstanceDescriptorTypeIndirect &&
                                 d.instanceDescriptorType != KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion;
    // Primitive builds take over the source chosen for the bindings, including the case where none
    // was set and the fields read as 0. Direct instances point at a single count instead.
    if (primitive) {
        set(r, W::countSource, get(bindings, B::geometryCountSource));
        set(r, W::countSourceEntries, get(bindings, B::geometryCountAgain));
    } else if (directInstances) {
        set(r, W::countSource, in.instanceCountAddress);
        set(r, W::countSourceEntries, 1);
    }
    const uint32_t leafKind = leafPrimitiveKind(d);
    if (leafKind == 2 || leafKind == 3) {
        set(r, W::member41, m(41).gpuAddress);
        set(r, W::member41Count, d.primitiveCount);
        set(r, W::member42, m(42).gpuAddress);
        set(r, W::member42Count, d.geometryCount);
    }
    // Decided once and reused for the table address, the node estimate, both flags and the
    // threadgroup memory, so the record can't enable the tables without giving their address.
    // Instance builds never set it.
    const bool qtb = primitive && isQTBEnabled(g, d, fastBuild, refittable);
    if (qtb) set(r, W::qtbTables, in.qtbTables);
    if (instance) {
        set(r, W::instanceDescriptors, d.instanceDescriptorBufferAddress);
        set(r, W::instanceResourceIndices, in.instanceResourceIndices);
        set(r, W::instanceStructureAddresses, in.instanceStructureAddresses);
        set(r, W::instanceDescriptorStride, static_cast<uint32_t>(d.instanceDescriptorStride));
        set(r, W::instanceMask, d.isExtendedLimits() ? 0xffffffffu : 0xffu);
        set(r, W::instanceCountBuffer, d.instanceCountBufferAddress);
        set(r, W::instanceCountAddress, in.instanceCountAddress);
        // The API's descriptor type is mapped to a small code: 2 for user IDs, 1 for indirect and
        // 0 for the rest, motion types included.
        const uint64_t t = d.instanceDescriptorType;
        set(r, W::instanceDescriptorType, t == KLNAccelerationStructureInstanceDescriptorTypeUserID ? 2
                                          : t == KLNAccelerationStructureInstanceDescriptorTypeIndirect ? 1 : 0);
    }
    set(r, W::member33, get(bindings, B::member33));
    set(r, W::member33Words, get(bindings, B::member33Words));
    set(r, W::member34, get(bindings, B::member34));
    set(r, W::member34Words, get(bindings, B::member34Words));
    set(r, W::member58, m(58).gpuAddress);
    set(r, W::member58Value, 32);
    set(r, W::indirectArguments, m(59).gpuAddress);
    set(r, W::indirectArgumentRecords, 14);
    set(r, W::member60, m(60).gpuAddress);
    set(r, W::member60Words, m(60).length / 4);
    set(r, W::uniqueIdentifier, in.uniqueIdentifier);
    set(r, W::primitiveDataSize, d.primitiveDataSize);
    // The table supplies the low 29 bits, and generations above 5 use entry 5. The top bits are
    // flags: bit 31 instances, bit 30 motion, bit 29 paired triangles. The mask keeps a table
    // value from setting a flag by accident.
    const uint32_t version = (kBvhVersions[std::min<uint32_t>(g, 5)] & 0x1fffffffu) | (instance ? 1u << 31 : 0) |
                             (d.has(BVHDescriptor::isMotion) ? 1u << 30 : 0) | (primitive && d.trianglePairing == 2 ? 1u << 29 : 0);
    set(r, W::version, version);
    set(r, W::offsetBytes, o);
    set(r, W::keyframeCount, instance ? 1 : d.motionKeyframeCount);
    // Records of still geometry leave the motion fields untouched. The times are stored as the bit
    // patterns of their floats, not converted to integers.
    if (primitive && d.motionKeyframeCount > 1) {
        set(r, W::motionStartTime, floatBits(d.motionStartTime));
        set(r, W::motionEndTime, floatBits(d.motionEndTime));
        set(r, W::motionStartBorderMode, d.motionStartBorderMode);
        set(r, W::motionEndBorderMode, d.motionEndBorderMode);
        set(r, W::motionValue, 64);
    }
    set(r, W::primitiveCount, instance ? d.instanceCount : d.primitiveCount);
    set(r, W::geometryCount, d.geometryCount);
    set(r, W::leafSize, bvhWideBuildLeafSize(d, g));
    if (qtb) {
        // As the bottom-up record estimates its QTB nodes, over U references.
        const uint64_t tq = leafKind == 1 ? 3 : leafKind == 3 ? 2 : 4;
        // An inner count of 0 is raised to 1 to keep the division valid. For 1000 references over
        // 100 inner nodes with 4 per QTB node: 10 per inner node need 3 QTB nodes, 300 in all. No
        // inner node is counted with more than 4.
        const uint64_t i = std::max<uint64_t>(inner, 1);
        const uint64_t perInner = std::max<uint64_t>(1, U / i);
        set(r, W::qtbNodeEstimate, std::max<uint64_t>(1, std::min<uint64_t>((perInner + tq - 1) / tq, 4) * i));
    }
    set(r, W::leafKind, leafKind);
    set(r, W::isPrimitive, primitive);
    set(r, W::keyClass, bvhSortKeyClass(d.primitiveCount, d.geometryCount));
    // Compared with the inner node count alone: 4095 inner nodes stay on the single-threadgroup
    // path and 4096 switch.
    constexpr uint64_t kMultiThreadgroupWideBuildNodeThreshold = 4096;
    // The flag below compares the full node count with twice this value, so it turns on at 2048
    // nodes, while the record itself carries 1024.
    constexpr uint64_t kMultiThreadgroupSAHScoreNodeThreshold = 1024;
    set(r, W::multiThreadgroupWideBuild, inner >= kMultiThreadgroupWideBuildNodeThreshold);
    set(r, W::nodeCount, D);
    set(r, W::innerNodeCount, inner);
    set(r, W::sahCost, floatBits(getSAHLeafCost(d).primitiveCost));
    set(r, W::maxDepth, bvhWideBuildMaxDepth(d));
    set(r, W::maxPrimitivesPerLeaf, d.maxPrimitivesPerLeaf);
    set(r, W::maxPrimitivesPerNode, std::min<uint64_t>(8ull * d.maxPrimitivesPerLeaf, d.maxPrimitivesPerInnerNode));
    // These three values feed the primitive flags and, further down, the threadgroup memory;
    // computing them once keeps the size in step with the flags the kernels see.
    const PrimLeafEncodingMode mode = Gen1::getPrimLeafEncodingMode(d, g);
    const bool dedup = isVertDeduplicationOnPositionEnabled(d);
    const bool fallback = nonIndexedFallback(d, g);
    // The two branches fill different fields. Instance records receive no leaf encoding mode,
    // which matches the mode 0 used for them in the compaction and memory steps below.
    if (primitive) {
        set(r, W::qtb, qtb);
        set(r, W::primitiveMarker, 0xff);
        set(r, W::qtbAgain, qtb);
        set(r, W::nonIndexedFallback, fallback);
        set(r, W::vertexDeduplication, dedup);
        set(r, W::leafEncodingMode, mode);
    } else {
        set(r, W::columnMajorTransforms, d.instanceTransformationMatrixLayout == 1);
        set(r, W::extendedLimits, d.has(BVHDescriptor::isMotion) || (g < 4 && d.isExtendedLimits()));
    }
    set(r, W::refittable, refittable);
    set(r, W::spatialSplits, d.useSpatialSplits());
    set(r, W::fastBuild, fastBuild);
    set(r, W::multiThreadgroupSAHScore, D >= 2 * kMultiThreadgroupSAHScoreNodeThreshold);
    // Instances count as mode 0 whatever the descriptor reports, which also keeps them out of the
    // mode 1 and 2 memory minimum below.
    const uint32_t recordMode = primitive ? mode : 0;
    set(r, W::compactionMetadata, d.requiresCompactionMetadata(recordMode));
    // Forcing wins over everything; merely allowing it still requires the descriptor's uniform
    // geometry flags.
    const BVHBuildTunables& t = bvhBuildTunables();
    set(r, W::matchLeafHeaders, t.forceMatchLeafHeaders || (t.allowMatchLeafHeaders && d.has(BVHDescriptor::uniformGeometryFlags)));
    set(r, W::reserved612, 0);
    set(r, W::sahScoreNodeThreshold, kMultiThreadgroupSAHScoreNodeThreshold);
    // Threadgroup memory as the bottom-up record sizes it, from this record's own mode and flags.
    {
        const bool recDedup = primitive && dedup, recQtb = qtb, recFallback = primitive && fallback;
        // 96 bytes per child is the floor that the later steps can only raise: 8 children need 768
        // bytes.
        uint64_t tg = uint64_t{d.maxPrimitivesPerInnerNode} * 96;
        // Vertex deduplication nearly doubles the need: 8128 instead of 4288 bytes before
        // generation 5, and 8896 instead of 5056 from then on.
        const uint64_t R = recDedup ? (g < 5 ? 0x1fc0 : 0x22c0) : (g < 5 ? 0x10c0 : 0x13c0);
        if (recordMode == 1 || recordMode == 2) tg = std::max(tg, R);
        // Adds 124 and cuts down to a multiple of 256: 4288 becomes 4352 and 5056 becomes 5120.
        // With the non-indexed fallback and no deduplication 64 bytes are enough, so a larger size
        // found above stays.
        if (recQtb) tg = std::max<uint64_t>(tg, recFallback && !recDedup ? 64 : (R + 124) & ~uint64_t{255});
        set(r, W::threadgroupMemory, tg);
    }
    set(r, W::leafSortingMode, instance ? t.instanceLeafSortingMode : 0);
}

// Fills the record of the hardware node encoding. It reads nothing from the bindings record, but
// some steps depend on earlier ones within it: initial words are set first, and later writes
// replace them.
void bvhWriteTopDownEncodeParams(std::span<uint8_t> r, const BVHDescriptor& d, const BVHTopDownSetupInputs& in)
{
    using E = BVHTopDownEncodeParamsLayout;
    const uint32_t g = in.generation;
    const bool instance = d.isInstance();
    const bool primitive = !instance;
    // Separates an empty primitive build from one with geometry. In the empty case the leaf kind
    // and the geometry flag keep the all-ones words set below, so the initial words have to be
    // written before the real ones.
    const bool geometries = primitive && d.geometryCount > 0;
    const bool refittable = d.isRefittable();
    const bool fastBuild = d.isFastBuild();
    const uint32_t k = d.motionKeyframeCount;
    auto m = [&](uint32_t i) { return member(in, i); };

    // Initial words.
    set(r, E::one328, 1);
    set(r, E::leafKind, 0xffffffffu);
    set(r, E::hasGeometries, 0xffffffffu);
    set(r, E::one348, 1);
    set(r, E::marker392, 0xff);

    set(r, E::destination, in.destinationAddress);
    set(r, E::destinationSize, in.destinationSize);
    set(r, E::member44, m(44).gpuAddress);
    set(r, E::member44Size, m(44).length);
    set(r, E::member49, m(49).gpuAddress);
    // Left untouched when the build can't be refitted, whereas the address and size of member 48
    // are explicitly written as 0 in that case.
    if (refittable) set(r, E::member47, m(47).gpuAddress);
    set(r, E::member35, m(35).gpuAddress);
    set(r, E::member35Words, m(35).length / 4);
    set(r, E::member36, m(36).gpuAddress);
    set(r, E::member36Words, m(36).length / 4);
    set(r, E::member37, m(37).gpuAddress);
    set(r, E::member37Words, m(37).length / 4);
    set(r, E::member48, refittable ? m(48).gpuAddress : 0);
    set(r, E::member48Size, refittable ? m(48).length : 0);
    set(r, E::member28, m(28).gpuAddress);
    set(r, E::member28Size, m(28).length);
    // Written for every branching factor above 2, wide build or not, unlike the same member in the
    // bindings record.
    if (d.branchingFactor > 2) {
        set(r, E::member32, m(32).gpuAddress);
        set(r, E::member32Size, m(32).length);
    }
    set(r, E::member27, m(27).gpuAddress);
    set(r, E::member45, m(45).gpuAddress);
    set(r, E::member45Words, m(45).length / 4);
    set(r, E::member46, m(46).gpuAddress);
    set(r, E::member46Words, m(46).length / 4);
    set(r, E::member61, m(61).gpuAddress);
    set(r, E::member29, m(29).gpuAddress);
    set(r, E::member29Size, m(29).length);
    // The size here is in bytes; the bindings record stores the same buffer's length as a count of
    // 60-byte records.
    if (d.has(BVHDescriptor::isMotion)) {
        set(r, E::member30, m(30).gpuAddress);
        set(r, E::member30Size, m(30).length);
    }
    set(r, E::member31, m(31).gpuAddress);
    set(r, E::member31Size, m(31).length);
    set(r, E::geometryResources, in.geometryResources);
    // The leaf kind also decides whether the pairing members are bound and whether the version
    // word gets its pair bit, so size, bindings and version follow from this one result.
    const BVHTopDownLeaf leaf = bvhTopDownEncodeLeaf(d, g);
    if (primitive && (leaf.kind == 2 || leaf.kind == 3)) {
        set(r, E::member41, m(41).gpuAddress);
        set(r, E::member42, m(42).gpuAddress);
    }
    // Instances count as one keyframe even with motion transforms; their motion is described by
    // the transform fields instead. The keyframe count must be stored here, before
    // `qtbSmallKeyframes` reads it back from the record.
    if (instance) {
        set(r, E::instanceResourceIndices, in.instanceResourceIndices);
        set(r, E::instanceDescriptors, d.instanceDescriptorBufferAddress);
        set(r, E::instanceStructureAddresses, in.instanceStructureAddresses);
        set(r, E::motionTransforms, d.motionTransformBufferAddress);
        set(r, E::member40, d.instanceCount ? m(40).gpuAddress : 0);
        set(r, E::keyframeCount, 1);
        set(r, E::motionTransformType, static_cast<uint32_t>(d.motionTransformType));
    } else if (geometries) {
        set(r, E::keyframeCount, k);
    }
    // Only keyframed geometry gets a time range. Motion instances are left out because this test
    // looks at the build's own keyframes.
    if (primitive && k > 1) {
        set(r, E::motionValue, 64);
        set(r, E::motionStartTime, floatBits(d.motionStartTime));
        set(r, E::motionEndTime, floatBits(d.motionEndTime));
        set(r, E::motionStartBorderMode, d.motionStartBorderMode);
        set(r, E::motionEndBorderMode, d.motionEndBorderMode);
    }
    if (instance || geometries) {
        set(r, E::leafSize, leaf.size);
        set(r, E::leafKind, leaf.kind);
        set(r, E::hasGeometries, geometries ? 1 : 0);
    }
    if (primitive && d.primitiveDataSize) set(r, E::primitiveDataSize, d.primitiveDataSize);
    // Each control point takes 16 bytes per keyframe: 4 points over 3 keyframes give 192 bytes. A
    // keyframe count of 0 counts as 1, and the product is formed in 64 bits.
    if (isCurves(d)) set(r, E::controlPointBytes, uint64_t{std::max<uint32_t>(k, 1)} * d.controlPointCount * 16);
    // The kernels get the counts by address in either case. For indirect instances these are the
    // application's buffers, with the instance count standing in when there is no separate
    // transform count. Otherwise the addresses point back into this very record, so
    // `encodeParamsAddress` must be the GPU address at which the kernels will find it.
    if (d.geometryKind == GeometryKind::IndirectInstance) {
        set(r, E::transformCountAddress, d.motionTransformCountBufferAddress ? d.motionTransformCountBufferAddress : d.instanceCountBufferAddress);
        set(r, E::instanceCountAddress, d.instanceCountBufferAddress);
    } else {
        set(r, E::transformCountAddress, in.encodeParamsAddress + E::ownTransformCount.byteOffset);
        set(r, E::instanceCountAddress, in.encodeParamsAddress + E::ownInstanceCount.byteOffset);
    }
    if (primitive) {
        set(r, E::geometryCount, d.geometryCount);
        set(r, E::primitiveCount, d.primitiveCount);
    }
    // Asked here without a test for primitives, unlike in the wide-build record.
    const bool qtb = isQTBEnabled(g, d, fastBuild, refittable);
    const PrimLeafEncodingMode mode = Gen1::getPrimLeafEncodingMode(d, g);
    // The flag is stored only together with the QTB tables or a non-zero encoding mode. With mode
    // 0 and no tables it stays off even if the descriptor enables deduplication.
    const bool dedup = isVertDeduplicationOnPositionEnabled(d);
    set(r, E::qtb, qtb);
    set(r, E::vertexDeduplication, dedup && (qtb || mode != 0));
    set(r, E::nonIndexedFallback, nonIndexedFallback(d, g));
    set(r, E::refittable, refittable);
    // Triangles need at least one geometry to qualify, curves don't. Refittable builds clear both
    // this flag and the keyframed one, and since one needs fewer than 2 keyframes and the other
    // more than 1, they are never set together.
    const bool singleLeaves = k < 2 && ((isTriangles(d) && d.geometryCount) || isCurves(d));
    set(r, E::singleKeyframeLeaves, singleLeaves && !refittable);
    set(r, E::keyframedLeaves, primitive && k > 1 && !refittable);
    // Motion instances set this on every generation; extended limits alone do so only before
    // generation 4.
    if (instance) set(r, E::extendedInstances, motionInstances(d) || (g < 4 && d.isExtendedLimits()));
    constexpr uint32_t kEvCoarseCurveTestMode = 1;
    // Limited to still curves in builds that are neither refittable nor asked to minimise memory.
    // All other builds leave the field as it was.
    if (isCurves(d) && k < 2 && kEvCoarseCurveTestMode == 1 && !refittable && !d.isMinimizeMemory()) set(r, E::coarseCurveTest, 2);
    // An empty primitive build gets no mode here, although one was computed above for the
    // deduplication flag.
    if (geometries) set(r, E::leafEncodingMode, mode);
    set(r, E::fastBuild, fastBuild);
    if (instance) set(r, E::columnMajorTransforms, d.instanceTransformationMatrixLayout == 1);
    set(r, E::qtbSmallKeyframes, get(r, E::keyframeCount) < 3 && qtb);
    set(r, E::reserved408, 0);
    set(r, E::uniqueIdentifier, in.uniqueIdentifier);
    set(r, E::destinationCapacity, in.destinationCapacity);
    // Uses actual keyframes or a motion descriptor type, while the wide-build record takes its
    // motion bit from the descriptor's flag.
    const bool motion = (primitive && k > 1) || (instance && motionInstances(d));
    // Same layout as in the wide-build record, except that the pair bit follows the leaf kind: a
    // build without geometry can have pairing 2 there and still pass through
    // `bvhTopDownEncodeLeaf` with its default leaf.
    const uint32_t version = (kBvhVersions[std::min<uint32_t>(g, 5)] & 0x1fffffffu) | (instance ? 1u << 31 : 0) |
                             (motion ? 1u << 30 : 0) | (leaf.kind == 2 || leaf.kind == 3 ? 1u << 29 : 0);
    set(r, E::version, version);
    // The scratch layout's own value takes precedence, so the count matches the memory laid out;
    // the descriptor's maximum is used only when there is no layout.
    const uint64_t inner = in.scratch ? in.scratch->value35 : d.maxInnerNodeCount();
    set(r, E::member44Value, in.scratch ? in.scratch->value44 : 0);
    set(r, E::innerNodeCount, inner);
    set(r, E::offsetBytes, in.scratch ? in.scratch->value48 : 0);
    // The index width comes from the descriptor's maximum, not from the scratch value above. 40000
    // inner nodes and 30000 leaves make 70000 nodes, which take 3-byte indices.
    const uint64_t D = d.maxInnerNodeCount() + d.topDownLeafNodeCapacity();
    set(r, E::nodeIndexBytes, bvhTopDownNodeIndexBytes(D));
    set(r, E::keyClass, bvhSortKeyClass(d.primitiveCount, d.geometryCount));
    set(r, E::four456, 4);
    // The stride fields are 32 bits wide, hence the narrowing casts. The instance mask has 8 bits
    // normally and all 32 with extended limits.
    if (instance) {
        set(r, E::instanceDescriptorStride, static_cast<uint32_t>(d.instanceDescriptorStride));
        set(r, E::instanceMask, d.isExtendedLimits() ? 0xffffffffu : 0xffu);
        set(r, E::instanceCount, d.instanceCount);
        set(r, E::motionTransformStride, static_cast<uint32_t>(d.motionTransformStride));
        set(r, E::instanceColumnMajor, d.instanceTransformationMatrixLayout == 1);
    }
    // These are the words that the two count addresses set earlier point at, so they must be
    // filled whenever the addresses lead into this record. Motion instances report their transform
    // count, other instances their instance count, and primitive builds 0. Indirect builds read
    // the application's buffers and skip this.
    if (d.geometryKind != GeometryKind::IndirectInstance) {
        set(r, E::ownTransformCount, instance ? (motionInstances(d) ? d.motionTransformCount : d.instanceCount) : 0);
        set(r, E::ownInstanceCount, instance ? d.instanceCount : 0);
    }
}

}  // namespace Tarn
