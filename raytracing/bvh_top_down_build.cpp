// The records of the top-down build's level loop.
#include "raytracing/bvh_top_down_build.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "raytracing/bvh_top_down_setup.h"

namespace Tarn {

namespace {

// A zero divisor yields 0 instead of trapping. Otherwise the quotient rounds up: 100 over 32 is
// 131 / 32 = 4.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }
// Counting the zeros of v - 1 keeps exact powers of two at their own exponent: 8 gives 64 - 61 =
// 3, while 9 gives 64 - 60 = 4. The early return for 0 and 1 keeps v - 1 from wrapping.
uint32_t ceilLog2(uint64_t v) { return v <= 1 ? 0 : 64 - static_cast<uint32_t>(std::countl_zero(v - 1)); }
// Rounds down, so 8 and 15 both give 3. Zero is answered with 0 rather than wrapping below it.
uint32_t floorLog2(uint64_t v) { return v <= 1 ? 0 : 63 - static_cast<uint32_t>(std::countl_zero(v)); }
void set(std::span<uint8_t> r, const SysRecordField& f, uint64_t v) { sysRecordSet(r, f, v); }
// The record stores floats as raw 32-bit patterns in integer fields, so a plain conversion would
// lose the fraction.
uint32_t floatBits(float f) { return std::bit_cast<uint32_t>(f); }

// Tunables of the level loop; the values of this system.
constexpr float kDefaultMinOverlap = 1e-5f;
constexpr float kTemporalSplitBias = 1.25f;
// The comparison is inclusive: 2048 primitives set the batched flag and 2047 do not. The encoder
// launches its batch kernels by that flag.
constexpr uint32_t kBatchThreshold = 2048;
constexpr bool kAllowBatching = true;
constexpr bool kDisallowTemporalSplits = false;
constexpr bool kDisallowMixingTemporalSplits = true;
// Takes effect only at a branching factor of 8, so a SAH-aware wide build, whose factor is forced
// to 2, leaves the flag clear.
constexpr bool kDeterministicWideMode = true;
constexpr uint16_t kInstanceBatchSize = 256;
constexpr uint16_t kPrimitiveBatchSize = 512;
constexpr uint16_t kInstanceSinglePassThreadgroupSize = 512;
constexpr uint16_t kPrimitiveSinglePassThreadgroupSize = 512;

bool primitiveMotion(const BVHDescriptor& d) { return d.has(BVHDescriptor::isPrimitive) && d.motionKeyframeCount > 1; }

uint64_t segmentCount(const BVHDescriptor& d)
{
    // Motion primitives count once per interval between keyframes: 3 keyframes give 2 segments
    // each. primitiveMotion requires more than one keyframe, so the subtraction cannot reach zero.
    const uint64_t K = primitiveMotion(d) ? d.motionKeyframeCount - 1 : 1;
    return uint64_t{d.splitExpandedPrimitiveCount()} * K;
}

}  // namespace

uint32_t bvhTopDownLevelCount(uint64_t x)
{
    // For 1000 references, ceilLog2 is 10, 1.75 * 11 = 19.25, and the result is 20 levels. Zero or
    // one reference still gives 4. Above 65536 references the formula reaches the cap of 32.
    const float levels = 1.75f * static_cast<float>(std::max<uint32_t>(1, ceilLog2(x)) + 1);
    return std::min<uint32_t>(32, static_cast<uint32_t>(std::ceil(levels)));
}

uint64_t bvhTopDownTemporalReferenceCount(const BVHDescriptor& d)
{
    uint64_t n = std::max<uint64_t>(1, segmentCount(d));
    // Each step of the shift doubles the count, so 1000 segments with a shift of 2 reserve 4000
    // temporal references.
    if (primitiveMotion(d)) n <<= d.temporalSplitShift;
    return n;
}

uint32_t bvhTopDownSpatialCutOff(uint32_t levelCount, uint32_t branchingFactor)
{
    // The floor of 1 keeps a branching factor of 0 or 1 from dividing by zero below. With factor 8
    // and 20 levels the cut-off is min(10, 16 / 3) = 5.
    const uint32_t log2b = std::max<uint32_t>(1, floorLog2(branchingFactor));
    return std::max<uint32_t>(1, std::min<uint32_t>(levelCount / 2, 16 / log2b));
}

uint32_t bvhTopDownSinglePassThreadgroupMemory(const BVHDescriptor& d)
{
    const uint32_t size = d.isInstance() ? kInstanceSinglePassThreadgroupSize : kPrimitiveSinglePassThreadgroupSize;
    // One 4-byte word per 32 threads, rounded up to a multiple of 16 bytes: 512 threads need 16
    // words, which is 64 bytes.
    return (static_cast<uint32_t>(ceilDiv(size, 32)) * 4 + 15) & ~15u;
}

// The encoder reads its level count, branching factor and split flags back from this record, so a
// change to a field here also changes which kernels are encoded and how often.
void bvhWriteGBVHSettings(std::span<uint8_t> r, const BVHDescriptor& d)
{
    using S = GBVHSettingsLayout;
    const bool wide = d.has(BVHDescriptor::sahAwareWideBuild);
    const bool instance = d.isInstance();
    const uint64_t nSeg = segmentCount(d);
    const uint64_t nT = bvhTopDownTemporalReferenceCount(d);
    // A minimum of zero counts as one, because ceilDiv would otherwise return 0 leaves for any
    // number of segments.
    const uint64_t minLeaf = std::max<uint16_t>(d.minPrimitivesPerLeaf, 1);
    const uint64_t M = ceilDiv(nSeg, minLeaf);
    const uint64_t inner = d.maxInnerNodeCount();
    const uint64_t cap = d.topDownLeafNodeCapacity();
    // A binary tree over M leaves has M - 1 inner nodes; the inner max keeps an empty build from
    // wrapping below zero. This total only selects the width of a node index.
    const uint64_t T = (wide ? std::max<uint64_t>(M, 1) - 1 : inner) + cap;
    const SAHLeafCost cost = getSAHLeafCost(d);
    const uint32_t branching = wide ? 2 : d.branchingFactor;
    // The limit matters only when the segments exceed it. When it is set, the encoder drops one
    // level iteration and runs the subtree kernel after the loop instead.
    const bool innerLimit = !wide && d.maxPrimitivesPerInnerNode != 0 && nSeg > d.maxPrimitivesPerInnerNode;
    const bool temporal = primitiveMotion(d);

    set(r, S::geometryCount, d.geometryCount);
    set(r, S::primitiveCount, d.primitiveCount);
    set(r, S::minOverlap, floatBits(kDefaultMinOverlap));
    set(r, S::traversalCost, floatBits(cost.traversalCost));
    set(r, S::primitiveCost, floatBits(cost.primitiveCost));
    set(r, S::temporalSplitBias, floatBits(kTemporalSplitBias));
    set(r, S::innerNodeCapacity, wide ? ceilDiv(std::max<uint64_t>(1, nSeg), minLeaf) - 1 : inner);
    set(r, S::leafNodeCapacity, cap);
    set(r, S::referenceCapacity, std::max<uint64_t>(1, nSeg));
    set(r, S::temporalReferenceCapacity, nT);
    set(r, S::branchingFactor, branching);
    set(r, S::log2BranchingFactor, floorLog2(branching));
    set(r, S::levelCount, wide ? bvhTopDownLevelCount(nT) : d.maxDepth & 0xff);
    set(r, S::innerNodeLimit, innerLimit);
    set(r, S::temporalSplitsPossible, temporal);
    set(r, S::batched, d.primitiveCount >= kBatchThreshold && kAllowBatching);
    set(r, S::buildFlag3, 1);
    set(r, S::motion, d.has(BVHDescriptor::isMotion));
    set(r, S::motionKeyframes, d.has(BVHDescriptor::hasMotionKeyframes));
    set(r, S::disallowTemporalSplits, kDisallowTemporalSplits);
    set(r, S::temporalSplitShifted, temporal && d.temporalSplitShift != 0);
    set(r, S::trianglePairing, d.trianglePairing & 3);
    set(r, S::spatialSplits, d.useSpatialSplits() ? 1 : 0);
    set(r, S::disallowMixingTemporalSplits, kDisallowMixingTemporalSplits);
    set(r, S::notRefittablePrimitives, !d.isRefittable() && !instance);
    set(r, S::deterministicWide, kDeterministicWideMode && branching == 8);
    set(r, S::motionKeyframeCount, d.motionKeyframeCount);
    set(r, S::motionStartTime, floatBits(d.motionStartTime));
    set(r, S::motionEndTime, floatBits(d.motionEndTime));
    set(r, S::nodeCapacity, wide ? M + cap - 1 : cap + inner);
    set(r, S::nodeIndexBytes, bvhTopDownNodeIndexBytes(T));
    set(r, S::buildSizeClass, d.primitiveCount <= 2048 && d.geometryCount <= 16 ? 0
                              : d.geometryCount <= 256 && d.primitiveCount <= 8388608 ? 1 : 2);
    set(r, S::subtreeMinPrimitives, wide || !innerLimit ? d.minPrimitivesPerLeaf
                                                        : std::max<uint32_t>(d.minPrimitivesPerInnerNode, 2u * d.minPrimitivesPerLeaf));
    set(r, S::subtreeMaxPrimitives, innerLimit ? d.maxPrimitivesPerInnerNode : d.maxPrimitivesPerLeaf);
    set(r, S::maxPrimitivesPerInnerNode, wide ? 0 : d.maxPrimitivesPerInnerNode);
    set(r, S::temporalSplitShift, d.temporalSplitShift);
    set(r, S::minPrimitivesPerLeaf, d.minPrimitivesPerLeaf);
    set(r, S::maxPrimitivesPerLeaf, d.maxPrimitivesPerLeaf);
    set(r, S::batchSize, instance ? kInstanceBatchSize : kPrimitiveBatchSize);
    set(r, S::singlePassThreadgroupSize, instance ? kInstanceSinglePassThreadgroupSize : kPrimitiveSinglePassThreadgroupSize);
}

}  // namespace Tarn
