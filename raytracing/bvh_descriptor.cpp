// Digest of an API acceleration-structure descriptor for the BVH builder.
#include "raytracing/bvh_descriptor.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "device/support/tarns_util.h"
#include "platform/gantry/buffer.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/kiln/failure.h"

namespace Tarn {
namespace {

// Reduces an API acceleration-structure descriptor to the numbers a BVH build works from:
// primitive counts, motion state, buffer addresses, a build kind, and limits on leaves, inner
// nodes and depth. The constructor first reads the instance or geometry list of either API
// generation, then picks the build kind from the counts and usage bits, and last derives
// splitting, pairing and node limits. Those later steps read fields set by the earlier ones,
// partly through the class's own const methods, so their order matters. Once construction ends,
// the const methods compute worst-case node and leaf counts from the finished fields. The tunables
// are compile-time constants, while the leaf tables and one environment setting are cached for the
// whole process.
constexpr const char kComponent[] = "BVHDescriptor";

// Builder tunables that concern the descriptor (fixed in this system).
constexpr uint32_t kSmallTriangleLeafLimit = 16384;
constexpr uint32_t kSmallBoundingBoxLeafLimit = 16384;
// Together with kDisableSort this decides loadBvh2: the constructor sets that flag when binned SAH
// is on and sorting is off, and the two kForceEnableLoadBVH2 constants then gate it for primitives
// and for instances.
constexpr bool kUseBinnedSah = true;
constexpr bool kDisableSort = true;
constexpr bool kForceEnableLoadBVH2 = true;
constexpr bool kForceEnableLoadBVH2Instance = true;
// Read in two places when the build kind is chosen. While it is true, a refittable structure may
// use the medium build, even above kMediumBuildFastTraceDefaultLimit.
constexpr bool kEnableMediumRefit = true;
constexpr uint32_t kMediumBuildFastTraceDefaultLimit = 524288;
constexpr bool kEnableSpatialSplitsWithQTBs = true;
constexpr bool kLimitMotionLeaves = true;
constexpr bool kPrimitiveEnableSahAwareWideBuild = true;
constexpr bool kInstanceEnableSahAwareWideBuild = true;
constexpr bool kTwoPassBuildForBatchedInstance = true;
constexpr uint32_t kBatchingThreshold = 2048;
constexpr uint32_t kMaxDepthEv = 16;
// In isRefittable() this one is tested before kForceAllBvhsRefittable, so it would win if both
// were true. The other kForce constants are ORed with the matching usage bit or open one more
// condition, so while false they leave the decision to the descriptor.
constexpr bool kForceBuildOnRefit = false;
constexpr bool kForceAllBvhsRefittable = false;
constexpr bool kForceFastBuild = false;
constexpr bool kForceExtendedLimits = false;
constexpr bool kForceDeterministic = false;
constexpr bool kForceFastIntersection = false;
constexpr bool kForceMinimizeMemory = false;
constexpr bool kForceTopDownForPrimitive = false;
constexpr bool kForceTopDownForInstance = false;
constexpr bool kAllowSpatialSplitsInDeterministicMode = true;
constexpr bool kDisableSpatialSplits = false;
constexpr bool kEnableFastBuildSpatialSplits = false;
// While false, spatial splits need the prefer-fast-intersection usage bit; see useSpatialSplits().
constexpr bool kEnableByDefault = false;
constexpr bool kAllowCompactionMetadata = true;
constexpr uint32_t kCompactionFragmentThreshold = 262144;
constexpr bool kEnableForMediumBVHs = true;
constexpr bool kEnableQtbCompaction = false;
constexpr bool kForceCompaction = false;

// 2^28 - 1, and 2^30 - 1 with extended limits. splitExpandedPrimitiveCount() caps its result at
// the same two values, written there as doubles.
constexpr uint32_t kGeometryLimit = 0xfffffff;
constexpr uint32_t kExtendedGeometryLimit = 0x3fffffff;

// Primitives per medium cluster by ceil(log2 n).
constexpr uint32_t kMediumClusterSizes[28] = {1,   2,   4,   8,    16,   32,   64,   64,   64,   64,
                                              64,  64,  128, 256,  256,  512,  512,  512,  1024, 1024,
                                              1024, 2048, 2048, 2048, 4096, 4096, 8192, 8192};

// Top-down leaf and inner-node limits by leaf kind, taken from the first descriptor that needs them.
struct LeafTables {
    // Each column is one LeafPrimitiveKind, used directly as the index, so the column order in
    // makeLeafTables() has to follow the enumerator values.
    uint16_t minPerLeaf[6];
    uint16_t maxPerLeaf[6];
    uint16_t minPerInner[6];
    uint16_t maxPerInner[6];
    float splitCapacity[6];
};

LeafTables makeLeafTables(uint32_t generation, uint16_t innerCap)
{
    // Columns 1 and 2 hold 4 to 8 primitives per leaf from generation 5 on and 2 to 4 before it.
    // The remaining used columns hold exactly one.
    const uint16_t a = generation >= 5 ? 4 : 2;
    const uint16_t b = generation >= 5 ? 8 : 4;
    return {{1, a, a, 1, 1, 0},
            {1, b, b, 1, 1, 0},
            {0, 8, 8, 0, 0, 0},
            {0, innerCap, innerCap, 0, 0, 0},
            {1.0f, 2.0f, 1.0f, 1.0f, 1.0f, 0.0f}};
}

// Rounds up, so ceilDiv(9, 8) is 2. A zero divisor gives 0 instead of a division fault.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
// Works for any non-zero alignment, not just powers of two: alignUp(80, 32) is 96. The alignment
// must not be 0.
uint64_t alignUp(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }
// The width of n - 1 makes exact powers of two map to their own exponent: 8 gives 3 and 9 gives 4.
// Values 0 and 1 are split off because n - 1 would wrap for 0.
uint32_t ceilLog2(uint64_t n) { return n < 2 ? 0 : static_cast<uint32_t>(std::bit_width(n - 1)); }

uint64_t addressOf(const KLNResource* buffer, uint64_t offset)
{
    // dynamic_cast of a null pointer yields null, so an absent buffer and a resource of another
    // class both give address 0. The offset is dropped in that case, so a non-zero result does
    // mean a buffer was found.
    const auto* b = dynamic_cast<const GantryKilnBuffer*>(buffer);
    return b ? b->gpuAddress() + offset : 0;
}

// Count, index presence and width of one geometry read as the first geometry's kind; a geometry of
// another class contributes no primitives (`ofKind` false).
struct GeometryCounts {
    uint64_t primitives = 0;
    uint64_t controlPoints = 0;
    bool indexed = false;
    // Zero means 2-byte indices and any other value 4-byte ones, as indexWidth() reads it. It has
    // meaning just when indexed is true.
    uint64_t indexType = 0;
    uint64_t keyframes = 0;  // vertex or control-point buffers of the motion kinds
    bool ofKind = false;
};

bool present(const Ref<KLNResource>& buffer) { return bool(buffer); }
// A range needs both an address and a length. One with an address but zero length counts as
// absent, so its geometry is treated as non-indexed.
bool present(const KLN4BufferRange& range) { return range.address != 0 && range.length != 0; }
// Keyframes a motion geometry lists: the classic API's keyframe objects; the newer API's array lies in
// GPU memory and is not counted.
uint64_t keyframesOf(const std::vector<Ref<KLNMotionKeyframeData>>& keyframes) { return keyframes.size(); }
uint64_t keyframesOf(const KLN4BufferRange&) { return 0; }

// The geometry classes of one API generation: its buffer type and the type code of its triangles.
template <class Buffer, uint64_t Base>
struct GeometryClasses {
    // The cast goes to the class of the requested kind, not to the geometry's own type. When it
    // fails, the default-constructed counts are returned: all zero, not indexed, ofKind false. The
    // caller relies on that to report a mismatch and still run its sums unchanged.
    static GeometryCounts countsOf(const KLNAccelerationStructureGeometryDescriptor& g, GeometryKind kind)
    {
        GeometryCounts c;
        switch (kind) {
        case GeometryKind::Triangle:
            if (auto* t = dynamic_cast<const KLNTriangleGeometryDescriptorT<Base, Buffer>*>(&g))
                c = {t->triangleCount, 0, present(t->indexBuffer), t->indexType, 0, true};
            break;
        case GeometryKind::BoundingBox:
            if (auto* t = dynamic_cast<const KLNBoundingBoxGeometryDescriptorT<Base + 1>*>(&g))
                c = {t->boundingBoxCount, 0, false, 0, 0, true};
            break;
        case GeometryKind::Curve:
            if (auto* t = dynamic_cast<const KLNCurveGeometryDescriptorT<Base + 2, Buffer>*>(&g))
                c = {t->segmentCount, t->controlPointCount, present(t->indexBuffer), 0, 0, true};
            break;
        case GeometryKind::MotionTriangle:
            if (auto* t = dynamic_cast<const KLNMotionTriangleGeometryDescriptorT<Base + 3, Buffer>*>(&g))
                c = {t->triangleCount, 0, present(t->indexBuffer), t->indexType, keyframesOf(t->vertexBuffers), true};
            break;
        case GeometryKind::MotionBoundingBox:
            if (auto* t = dynamic_cast<const KLNMotionBoundingBoxGeometryDescriptorT<Base + 4, Buffer>*>(&g))
                c = {t->boundingBoxCount, 0, false, 0, keyframesOf(t->boundingBoxBuffers), true};
            break;
        case GeometryKind::MotionCurve:
            if (auto* t = dynamic_cast<const KLNMotionCurveGeometryDescriptorT<Base + 5, Buffer>*>(&g))
                c = {t->segmentCount, t->controlPointCount, present(t->indexBuffer), 0, keyframesOf(t->controlPointBuffers), true};
            break;
        default:
            break;
        }
        return c;
    }
};

// The geometry class names of each API by geometry kind, for the report of a geometry of another kind.
constexpr const char* kClassicGeometryNames[6] = {
    "KLNAccelerationStructureTriangleGeometryDescriptor",
    "KLNAccelerationStructureBoundingBoxGeometryDescriptor",
    "KLNAccelerationStructureCurveGeometryDescriptor",
    "KLNAccelerationStructureMotionTriangleGeometryDescriptor",
    "KLNAccelerationStructureMotionBoundingBoxGeometryDescriptor",
    "KLNAccelerationStructureMotionCurveGeometryDescriptor",
};
// Same order as the classic names, since one kind code indexes whichever table applies.
constexpr const char* kKiln4GeometryNames[6] = {
    "KLN4AccelerationStructureTriangleGeometryDescriptor",
    "KLN4AccelerationStructureBoundingBoxGeometryDescriptor",
    "KLN4AccelerationStructureCurveGeometryDescriptor",
    "KLN4AccelerationStructureMotionTriangleGeometryDescriptor",
    "KLN4AccelerationStructureMotionBoundingBoxGeometryDescriptor",
    "KLN4AccelerationStructureMotionCurveGeometryDescriptor",
};

using ClassicGeometry = GeometryClasses<Ref<KLNResource>, KLNAccelerationStructureGeometryTypeTriangle>;
using Kiln4Geometry = GeometryClasses<KLN4BufferRange, KLN4AccelerationStructureGeometryTypeTriangle>;

// What an instance descriptor of either API gives the digest.
struct InstanceFields {
    // Stays Instance for the two direct forms; the indirect branches of readInstanceFields()
    // overwrite it.
    GeometryKind kind = GeometryKind::Instance;
    // For the indirect forms this is the maximum count, as the real one sits in GPU memory at
    // countAddress.
    uint64_t count = 0;
    uint64_t motionCount = 0;
    uint64_t descriptorAddress = 0;
    uint64_t motionAddress = 0;
    uint64_t countAddress = 0;
    uint64_t motionCountAddress = 0;
    uint64_t stride = 0;
    uint64_t type = 0;
    uint64_t layout = 0;
    uint64_t motionType = 0;
    uint64_t motionStride = 0;
    bool motion = false;
};

// Reads the members that the four instance descriptor classes name alike. Counts and buffers
// differ between direct and indirect forms and between the two APIs, so readInstanceFields() fills
// those in afterwards; it has to call this first, because the assignment replaces the whole
// struct.
template <class D>
InstanceFields commonInstanceFields(const D& i)
{
    InstanceFields f;
    f.stride = uint32_t(i.instanceDescriptorStride);
    f.type = i.instanceDescriptorType;
    f.layout = i.instanceTransformationMatrixLayout;
    f.motionType = i.motionTransformType;
    f.motionStride = uint32_t(i.motionTransformStride);
    // Only the classic direct form also takes type 2 as motion.
    f.motion = i.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion;
    return f;
}

// Tries the four instance classes in turn and returns false if none fits, leaving f as it was. The
// classic classes hold buffer objects plus offsets, which go through addressOf(); the newer ones
// already carry GPU addresses.
bool readInstanceFields(const KLNAccelerationStructureDescriptor& d, InstanceFields& f)
{
    if (const auto* i = dynamic_cast<const KLNInstanceAccelerationStructureDescriptor*>(&d)) {
        f = commonInstanceFields(*i);
        f.count = i->instanceCount;
        f.motionCount = i->motionTransformCount;
        f.descriptorAddress = addressOf(i->instanceDescriptorBuffer.get(), i->instanceDescriptorBufferOffset);
        f.motionAddress = addressOf(i->motionTransformBuffer.get(), i->motionTransformBufferOffset);
        // ORed onto the value from commonInstanceFields(), so that the indirect motion type found
        // there is kept.
        f.motion = f.motion || i->instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeMotion;
    } else if (const auto* i = dynamic_cast<const KLNIndirectInstanceAccelerationStructureDescriptor*>(&d)) {
        f = commonInstanceFields(*i);
        f.kind = GeometryKind::IndirectInstance;
        f.count = i->maxInstanceCount;
        f.motionCount = i->maxMotionTransformCount;
        f.descriptorAddress = addressOf(i->instanceDescriptorBuffer.get(), i->instanceDescriptorBufferOffset);
        f.motionAddress = addressOf(i->motionTransformBuffer.get(), i->motionTransformBufferOffset);
        f.countAddress = addressOf(i->instanceCountBuffer.get(), i->instanceCountBufferOffset);
        f.motionCountAddress = addressOf(i->motionTransformCountBuffer.get(), i->motionTransformCountBufferOffset);
    } else if (const auto* i = dynamic_cast<const KLN4InstanceAccelerationStructureDescriptor*>(&d)) {
        f = commonInstanceFields(*i);
        f.count = i->instanceCount;
        f.motionCount = i->motionTransformCount;
        f.descriptorAddress = i->instanceDescriptorBuffer.address;
        f.motionAddress = i->motionTransformBuffer.address;
    } else if (const auto* i = dynamic_cast<const KLN4IndirectInstanceAccelerationStructureDescriptor*>(&d)) {
        f = commonInstanceFields(*i);
        f.kind = GeometryKind::IndirectInstance;
        f.count = i->maxInstanceCount;
        f.motionCount = i->maxMotionTransformCount;
        f.descriptorAddress = i->instanceDescriptorBuffer.address;
        f.motionAddress = i->motionTransformBuffer.address;
        f.countAddress = i->instanceCountBuffer.address;
        f.motionCountAddress = i->motionTransformCountBuffer.address;
    } else {
        return false;
    }
    // The newer API substitutes the record size of the type for a zero stride.
    if (d.type() >= KLNAccelerationStructureDescriptorTypeKLN4Instance && f.stride == 0)
        f.stride = KLNAccelerationStructureInstanceDescriptorSize(f.type);
    return true;
}

// Bytes per index of a triangle geometry's index copy.
uint64_t indexWidth(const GeometryCounts& c)
{
    // An indexed geometry keeps its own index width.
    if (c.indexed) return c.indexType != 0 ? 4 : 2;
    // Without an index buffer the vertices number 0 to 3n - 1, and the narrowest width that holds
    // the highest one is chosen. 85 triangles end at 254 and take 1 byte; 86 end at 257 and take
    // 2. The subtraction is signed so that zero primitives give -1 and fall into the first case
    // instead of wrapping to a huge value.
    const int64_t highest = 3 * int64_t(c.primitives) - 1;
    if (highest < 256) return 1;
    if (highest < 65536) return 2;
    if (highest < 16777216) return 3;
    if (highest < (int64_t(1) << 32)) return 4;
    return 8;
}

uint64_t primitiveDataAlignment(uint64_t e)
{
    // Elements up to 16 bytes align to the next power of two, so 6 becomes 8 and 12 becomes 16.
    // Larger ones align to 32. The result is at least 1, which alignUp() needs as its divisor.
    if (e < 2) return 1;
    if (e <= 16) return std::bit_ceil(e);
    return 32;
}

}  // namespace

// Any early return below leaves the remaining fields at their initial values, with no build kind
// or limits derived.
BVHDescriptor::BVHDescriptor(uint32_t generation, const KLNAccelerationStructureDescriptor& d, bool forRefit)
{
    riaBvhGen = generation;
    usage = static_cast<uint32_t>(d.usage);
    const uint64_t type = d.type();
    if (type > 5) return;

    const bool primitiveForm =
        type == KLNAccelerationStructureDescriptorTypePrimitive || type == KLNAccelerationStructureDescriptorTypeKLN4Primitive;
    // The classic descriptor types come first in the numbering and end with the primitive one, so
    // a single comparison separates the two API generations.
    const bool classic = type <= KLNAccelerationStructureDescriptorTypePrimitive;
    if (!primitiveForm) {
        InstanceFields f;
        if (!readInstanceFields(d, f)) return;  // a form this framework does not describe
        // Neither flag has a meaning for instances, so both are cleared whatever their initial
        // state.
        flags &= ~allIndexed;
        flags &= ~uniformGeometryFlags;
        geometryCount = 1;
        geometryKind = f.kind;
        instanceCount = static_cast<uint32_t>(f.count);
        motionTransformCount = static_cast<uint32_t>(f.motionCount);
        instanceDescriptorBufferAddress = f.descriptorAddress;
        motionTransformBufferAddress = f.motionAddress;
        instanceCountBufferAddress = f.countAddress;
        motionTransformCountBufferAddress = f.motionCountAddress;
        instanceDescriptorStride = f.stride;
        instanceDescriptorType = f.type;
        instanceTransformationMatrixLayout = f.layout;
        motionTransformType = f.motionType;
        motionTransformStride = f.motionStride;
        if (f.motion) flags |= isMotion;
        // Fills in the stride for the transform type, so an instance digest does not hold a zero
        // motion stride.
        if (motionTransformStride == 0) motionTransformStride = motionTransformType == 0 ? 48 : 64;
        maxGeometryPrimitiveCount = instanceCount;
        // Instances count as primitives from here on, which lets the build-kind choice and node
        // bounds below serve both forms.
        primitiveCount += instanceCount;
    } else {
        // One body serves both primitive descriptor classes. The second argument is an empty tag
        // object: just its type is used, to select the geometry classes that countsOf() casts to.
        auto readPrimitives = [&](const auto& p, auto classes) {
            using Classes = decltype(classes);
        motionKeyframeCount = static_cast<uint32_t>(p.motionKeyframeCount);
        motionStartTime = p.motionStartTime;
        motionEndTime = p.motionEndTime;
        motionStartBorderMode = static_cast<uint32_t>(p.motionStartBorderMode);
        motionEndBorderMode = static_cast<uint32_t>(p.motionEndBorderMode);
        // The classic API marks motion geometry from the keyframe count alone. For the newer API
        // the keyframe count sets just isMotion, and motionGeometry is added further down from the
        // geometry kind.
        if (motionKeyframeCount >= 2) flags |= classic ? isMotion | motionGeometry : isMotion;
        const uint64_t count = p.geometryDescriptors.size();
        geometryCount = static_cast<uint32_t>(count);
        const uint32_t limit = (usage & KLNAccelerationStructureUsageExtendedLimits) ? kExtendedGeometryLimit : kGeometryLimit;
        // Compares the 64-bit count, because geometryCount has already been narrowed to 32 bits.
        // Extended limits raise the bound to 2^30 - 1.
        if (count > limit)
            KLNReportFailure(kComponent, __LINE__,
                             "Geometry count (%lu) in KLNPrimitiveAccelerationStructureDescriptor larger than limit (%u) "
                             "(KLNPrimitiveAccelerationStructureDescriptor.",
                             static_cast<unsigned long>(count), limit);
        // Both start true, so an empty list, or one whose first entry is null or of an unknown
        // type, ends up with uniformGeometryFlags set.
        bool sameOpaque = true;
        bool sameOffset = true;
        if (count != 0) {
            const KLNAccelerationStructureGeometryDescriptor* first = p.geometryDescriptors[0].get();
            const bool opaque0 = first ? first->opaque : true;
            const uint64_t offset0 = first ? first->intersectionFunctionTableOffset : 0;
            // The first geometry decides the kind for the whole list. A null first entry gets an
            // impossible code, so the loop is skipped.
            uint64_t kindCode = first ? first->type() : ~uint64_t{0};
            // The newer API numbers its geometry types six higher in the same order, so code 7
            // becomes 1, a bounding box. Codes below 6 are rejected before the subtraction could
            // wrap.
            if (!classic) kindCode = kindCode >= 6 ? kindCode - 6 : ~uint64_t{0};
            if (kindCode <= 5) {
                geometryKind = static_cast<GeometryKind>(kindCode);
                bool allowDuplicates = true;
                bool indexedAll = true;
                uint64_t index = 0;
                for (const Ref<KLNAccelerationStructureGeometryDescriptor>& ref : p.geometryDescriptors) {
                    const uint64_t at = index++;
                    // Null entries add nothing, but index has already advanced, so a reported
                    // position still matches the caller's array.
                    if (!ref) continue;
                    const KLNAccelerationStructureGeometryDescriptor& g = *ref;
                    // Once a difference is found the result stays false, so a later geometry that
                    // matches again cannot restore it.
                    if (sameOpaque) sameOpaque = g.opaque == opaque0;
                    if (sameOffset) sameOffset = g.intersectionFunctionTableOffset == offset0;
                    // A single geometry that disallows duplicate invocation turns it off for the
                    // whole structure, which in turn rules out spatial splits.
                    if (allowDuplicates) allowDuplicates = g.allowDuplicateIntersectionFunctionInvocation;
                    const GeometryCounts c = Classes::countsOf(g, geometryKind);
                    // Every geometry is read as the first one's kind: one of another kind is reported and
                    // adds no primitives (it has no index buffer of that kind, so it clears allIndexed).
                    if (!c.ofKind)
                        KLNReportFailure(kComponent, __LINE__,
                                         "Geometry type mismatch in KLNPrimitiveAccelerationStructureDescriptor "
                                         "(geometry %lu is not a %s as the first geometry is; it counts as no "
                                         "primitives).",
                                         static_cast<unsigned long>(at),
                                         (classic ? kClassicGeometryNames : kKiln4GeometryNames)[kindCode]);
                    primitiveCount += static_cast<uint32_t>(c.primitives);
                    maxGeometryPrimitiveCount = std::max<uint32_t>(maxGeometryPrimitiveCount, uint32_t(c.primitives));
                    if (const uint64_t e = g.primitiveDataElementSize) {
                        // Each element is padded to its alignment and each geometry's block to 32
                        // bytes. Ten primitives with 6-byte elements take 10 * 8 = 80 bytes,
                        // rounded up to 96. Rounding per geometry keeps the start of the next
                        // block aligned when blocks are packed in order.
                        primitiveDataSize += alignUp(c.primitives * alignUp(e, primitiveDataAlignment(e)), 32);
                        maxPrimitiveDataElementSize = std::max(maxPrimitiveDataElementSize, e);
                    }
                    switch (geometryKind) {
                    case GeometryKind::Triangle:
                    case GeometryKind::MotionTriangle:
                        // One non-indexed geometry makes this false for the list. The index copy
                        // reserves four entries per triangle: 86 non-indexed triangles need 2-byte
                        // indices, so 86 * 4 * 2 = 688 bytes, rounded up to 704.
                        indexedAll = indexedAll && c.indexed;
                        // In 64 bits: a 32-bit product wraps from 2^28 four-byte triangles on and would
                        // undersize the index copy the build writes.
                        indexDataSize += alignUp(indexWidth(c) * c.primitives * 4, 32);
                        break;
                    case GeometryKind::Curve:
                    case GeometryKind::MotionCurve:
                        controlPointCount += static_cast<uint32_t>(c.controlPoints);
                        indexedAll = indexedAll && c.indexed;
                        break;
                    default:
                        break;
                    }
                    const unsigned long k = motionKeyframeCount;
                    // The newer API makes no keyframe consistency checks; a geometry of another kind was
                    // reported as such.
                    switch (classic && c.ofKind ? geometryKind : GeometryKind::Instance) {
                    case GeometryKind::Triangle:
                    case GeometryKind::BoundingBox:
                    case GeometryKind::Curve:
                        // Static geometry must come with exactly one keyframe, so a count of 0 is
                        // reported as well as 2 or more.
                        if (motionKeyframeCount != 1) {
                            const char* name = geometryKind == GeometryKind::Triangle
                                                   ? "KLNAccelerationStructureTriangleGeometryDescriptor"
                                               : geometryKind == GeometryKind::BoundingBox
                                                   ? "KLNAccelerationStructureBoundingBoxGeometryDescriptor"
                                                   : "KLNAccelerationStructureCurveGeometryDescriptor";
                            KLNReportFailure(kComponent, __LINE__,
                                             "Motion keyframe count mismatch in KLNPrimitiveAccelerationStructureDescriptor "
                                             "(KLNPrimitiveAccelerationStructureDescriptor has %lu keyframes and %s which "
                                             "can have only one keyframe).",
                                             k, name);
                        }
                        break;
                    case GeometryKind::MotionTriangle:
                        if (c.keyframes != motionKeyframeCount)
                            KLNReportFailure(kComponent, __LINE__,
                                             "Motion keyframe count mismatch in KLNPrimitiveAccelerationStructureDescriptor "
                                             "(KLNPrimitiveAccelerationStructureDescriptor has %lu keyframes and one of the "
                                             "KLNAccelerationStructureMotionTriangleGeometryDescriptor has %lu keyframes).",
                                             k, static_cast<unsigned long>(c.keyframes));
                        break;
                    case GeometryKind::MotionCurve:
                        if (c.keyframes != motionKeyframeCount)
                            KLNReportFailure(kComponent, __LINE__,
                                             "Motion keyframe count mismatch in KLNPrimitiveAccelerationStructureDescriptor "
                                             "(KLNPrimitiveAccelerationStructureDescriptor has %lu keyframes and and one of "
                                             "the KLNAccelerationStructureMotionCurveGeometryDescriptor has %lu keyframes).",
                                             k, static_cast<unsigned long>(c.keyframes));
                        break;
                    default:
                        break;
                    }
                }
                if (!allowDuplicates) flags &= ~allowDuplicateIntersectionFunctionInvocation;
                if (!indexedAll) flags &= ~allIndexed;
            }
            // An unknown geometry type keeps zero counts and the default flags.
        }
        if (geometryKind == GeometryKind::Triangle) trianglePairing = 0;
        // Bounding boxes have no index buffer, so countsOf() reports them as not indexed. Setting
        // the flag here stops that from looking like missing indices.
        if (geometryKind == GeometryKind::BoundingBox || geometryKind == GeometryKind::MotionBoundingBox)
            flags |= allIndexed;
        if (sameOpaque && sameOffset) flags |= uniformGeometryFlags;
        // The other half of the motionGeometry rule: in the newer API the geometry kind decides,
        // whatever the keyframe count.
        if (classic) flags |= classicPrimitive;
        else if (geometryKind == GeometryKind::MotionTriangle || geometryKind == GeometryKind::MotionBoundingBox ||
                 geometryKind == GeometryKind::MotionCurve)
            flags |= motionGeometry;
            };
        if (classic) {
            const auto* p = dynamic_cast<const KLNPrimitiveAccelerationStructureDescriptor*>(&d);
            if (!p) return;
            readPrimitives(*p, ClassicGeometry{});
        } else {
            const auto* p = dynamic_cast<const KLN4PrimitiveAccelerationStructureDescriptor*>(&d);
            if (!p) return;
            readPrimitives(*p, Kiln4Geometry{});
        }
    }

    const bool motionKind = geometryKind == GeometryKind::MotionTriangle ||
                            geometryKind == GeometryKind::MotionBoundingBox || geometryKind == GeometryKind::MotionCurve;
    // Needs both a motion kind and at least two keyframes; a motion kind with a single keyframe
    // has nothing to interpolate between.
    if (motionKeyframeCount >= 2 && motionKind) flags |= hasMotionKeyframes;

    const bool fastBuild = isFastBuild();
    const bool refittable = isRefittable();
    const bool fastIntersection = isFastIntersection();
    // Has to run after the counts, kind and isMotion are final, since it reads them all. It gates
    // both the small and the medium build.
    const bool plocOK = satisfiesPLOCLimits();
    // An empty structure is treated like triangles, here and in the leaf limits at the end.
    const bool triangleLike =
        geometryKind == GeometryKind::Triangle || geometryKind == GeometryKind::MotionTriangle || isEmpty();
    const uint32_t n = primitiveCount;
    const bool small = plocOK && n <= (triangleLike ? kSmallTriangleLeafLimit : kSmallBoundingBoxLeafLimit);

    if (kUseBinnedSah) flags |= useBinnedSah;
    if (!kDisableSort) flags |= sortEnabled;

    // ceilLog2 gives 0 for both 0 and 1, so these counts get fixed values instead of a table
    // lookup.
    if (n < 2) {
        mediumClusterSize = 1;
        mediumSubtreeCapacity = n == 1 ? 16 : 2;
    } else {
        // The index stops at 27, the last entry, so larger counts reuse it instead of reading past
        // the end.
        mediumClusterSize = kMediumClusterSizes[std::min<uint32_t>(ceilLog2(n), 27)];
        // Subtrees span 16 clusters up to 64 primitives, 4 up to 131072 and 2 beyond. For 100000
        // primitives the cluster size is 512 and the subtree capacity 2048. At 2^27 they are 8192
        // and 16384, whose product is exactly 2^27, the largest count satisfiesPLOCLimits()
        // accepts.
        const uint32_t shift = n - 1 < 64 ? 4 : n - 1 < 131072 ? 2 : 1;
        mediumSubtreeCapacity = mediumClusterSize << shift;
    }

    if (has(useBinnedSah) && !has(sortEnabled) && (isInstance() ? kForceEnableLoadBVH2Instance : kForceEnableLoadBVH2))
        flags |= loadBvh2;

    const bool largeFastTrace = !isInstance() && fastIntersection && n > kMediumBuildFastTraceDefaultLimit;
    // A large structure that prefers fast intersection goes top-down unless fast build or refit is
    // also requested. With 600000 triangles, fast intersection alone gives TopDown; adding the
    // refit bit gives Medium, as kEnableMediumRefit is true.
    const bool blocked = largeFastTrace && ((fastBuild || refittable) ? (refittable && !kEnableMediumRefit) : true);
    if (small) {
        buildKind = BuildKind::Small;
        // A small build handles all primitives as one subtree, so the cluster values computed
        // above are replaced. For an empty structure the capacity becomes 0, which
        // maxInnerNodeCount() guards against.
        mediumClusterSize = 1;
        mediumSubtreeCapacity = n;
    } else if (plocOK && !blocked && uint64_t(n) <= uint64_t(mediumClusterSize) * mediumSubtreeCapacity &&
               (!refittable || kEnableMediumRefit)) {
        buildKind = BuildKind::Medium;
    } else {
        buildKind = BuildKind::TopDown;
    }

    if (buildKind == BuildKind::TopDown && (riaBvhGen == 1 || kEnableSpatialSplitsWithQTBs) && !isFastBuild() &&
        has(allowDuplicateIntersectionFunctionInvocation) && !has(isMotion) && geometryKind == GeometryKind::Triangle) {
        // Has to be 3 before the call, because useSpatialSplits() itself tests for splitMode 3. If
        // another of its conditions fails, such as the refit bit being set, the mode falls back to
        // 2.
        splitMode = 3;
        if (!useSpatialSplits()) splitMode = 2;
    } else {
        splitMode = 2;
    }

    uint16_t innerCap = riaBvhGen >= 5 ? 28 : 16;
    // Motion narrows inner nodes to 12 from 16 or 28. This must come before the limits below,
    // which all use innerCap as their ceiling.
    if (kLimitMotionLeaves && isQTBEnabled(riaBvhGen, *this, fastBuild, refittable) && has(isMotion)) innerCap = 12;

    flags &= ~trianglePairingAllowed;
    if (geometryCount != 0 && geometryKind == GeometryKind::Triangle) {
        // Refit, refittable and motion builds may pair triangles just when every geometry is
        // indexed or matching vertices by position was requested through the environment. Other
        // builds may pair regardless of indexing.
        const bool gate = forRefit || isRefittable() || has(isMotion);
        if (!(gate && !has(allIndexed) && !isVertMatchingOnPositionRequestedAlwaysAllowed())) {
            flags |= trianglePairingAllowed;
            // The value 2 makes leafKind() answer TrianglePair, so this has to be settled before k
            // is computed below.
            if (has(isMotion) || riaBvhGen <= 4) trianglePairing = 2;
        }
    }
    if (primitiveForm) {
        flags |= isPrimitive;
        // Zero leaves the count in keyframeScaledCount() unshifted.
        temporalSplitShift = 0;
    }
    const auto k = static_cast<size_t>(leafKind());

    static const LeafTables tables = makeLeafTables(riaBvhGen, innerCap);

    const bool wideAllowed = isInstance() ? kInstanceEnableSahAwareWideBuild : kPrimitiveEnableSahAwareWideBuild;
    // Excludes motion and curves. With both wide-build constants true, those are the cases that
    // reach the first branch below when the build is top-down; everything else takes the second.
    if (wideAllowed && !has(isMotion) && geometryKind != GeometryKind::Curve && geometryKind != GeometryKind::MotionCurve)
        flags |= sahAwareWideBuild;

    splitCapacity = tables.splitCapacity[k];
    // Without spatial splits no primitive is referenced twice, so no growth is reserved.
    // splitExpandedPrimitiveCount() reads this value, so it must be set before
    // keyframeScaledCount() is called below.
    if (buildKind != BuildKind::TopDown || !useSpatialSplits()) splitCapacity = 1.0f;

    if (buildKind == BuildKind::TopDown && !has(sahAwareWideBuild)) {
        const uint16_t leafCap = riaBvhGen >= 5 ? 8 : 4;
        minPrimitivesPerLeaf = std::min(tables.minPerLeaf[k], leafCap);
        // The maximum is raised to at least the minimum before both are held to the leaf cap, so
        // the range cannot come out inverted.
        maxPrimitivesPerLeaf = std::min(std::max(minPrimitivesPerLeaf, tables.maxPerLeaf[k]), leafCap);
        minPrimitivesPerInnerNode = std::min(tables.minPerInner[k], innerCap);
        maxPrimitivesPerInnerNode = std::min(std::max(minPrimitivesPerInnerNode, tables.maxPerInner[k]), innerCap);
        // Large instance builds, from 2048 instances on, get inner limits of 1 to 8 in place of
        // the zeros in their table column. A zero maximum makes maxInnerNodeCount() use another
        // formula, so this changes the size estimate too.
        if (isInstance() && kTwoPassBuildForBatchedInstance && primitiveCount >= kBatchingThreshold &&
            tables.minPerInner[0] == 0 && tables.maxPerInner[0] == 0) {
            minPrimitivesPerInnerNode = 1;
            maxPrimitivesPerInnerNode = 8;
        }
        const uint64_t m = keyframeScaledCount();
        // Rounds log8 of the count up and adds one level. For 1000 primitives ceilLog2 is 10, (10
        // + 2) / 3 is 4, and levels is 5. Without motion the depth is then 2 * 5 = 10, with motion
        // 3 * 5 = 15, and it is clamped to 1 through 16.
        const uint32_t levels = m == 1 ? 1 : (ceilLog2(m) + 2) / 3 + 1;
        const float f = has(isMotion) ? 3.0f : 2.0f;
        maxDepth = std::clamp<uint32_t>(static_cast<uint32_t>(std::ceil(f * float(levels))), 1, 16);
    } else {
        if (primitiveCount == 0) {
            maxDepth = 1;
        } else {
            // A binary tree over n leaves needs ceilLog2(n) + 1 levels when balanced: 11 for 1000
            // primitives. 100000 would need 18 and is held to 16.
            const uint32_t depth = branchingFactor == 2 ? (n == 1 ? 1 : ceilLog2(n) + 1) : 16;
            maxDepth = std::max<uint32_t>(std::min(kMaxDepthEv, depth), 1);
        }
        const bool wideTopDown = buildKind == BuildKind::TopDown;
        // Small and medium builds may leave a single primitive in a leaf. A top-down wide build
        // fills triangle leaves to at least 4, or 2 before generation 5, and
        // topDownLeafNodeCapacity() divides by this minimum.
        minPrimitivesPerLeaf = !wideTopDown ? 1 : triangleLike ? (riaBvhGen >= 5 ? 4 : 2) : 1;
        maxPrimitivesPerLeaf = triangleLike ? (riaBvhGen >= 5 ? 8 : 4) : 1;
        maxPrimitivesPerInnerNode = innerCap;
        // Preferring low memory raises the minimum fill, which lowers the node bound: 3 to 5 for
        // boxes and instances, 4 to 6 for triangles, 5 to 7 for pairs.
        const uint16_t mm = isMinimizeMemory() ? 2 : 0;
        uint16_t v = 0;
        switch (leafKind()) {
        case LeafPrimitiveKind::Instance:
        case LeafPrimitiveKind::BoundingBox: v = 3 + mm; break;
        case LeafPrimitiveKind::Triangle: v = 4 | mm; break;
        case LeafPrimitiveKind::TrianglePair: v = 5 | mm; break;
        case LeafPrimitiveKind::Curve: v = 0; break;
        }
        // Lifts the curve value of 0 to 3; the other cases already lie within 3 to 7.
        minPrimitivesPerInnerNode = std::clamp<uint16_t>(v, 3, 7);
    }
}

LeafPrimitiveKind BVHDescriptor::leafKind() const
{
    switch (geometryKind) {
    case GeometryKind::Triangle:
    case GeometryKind::MotionTriangle:
        // Depends on trianglePairing, so the answer can change until the constructor has settled
        // pairing.
        return trianglePairing == 2 ? LeafPrimitiveKind::TrianglePair : LeafPrimitiveKind::Triangle;
    case GeometryKind::BoundingBox:
    case GeometryKind::MotionBoundingBox: return LeafPrimitiveKind::BoundingBox;
    case GeometryKind::Curve:
    case GeometryKind::MotionCurve: return LeafPrimitiveKind::Curve;
    default: return LeafPrimitiveKind::Instance;
    }
}

bool BVHDescriptor::isRefittable() const
{
    if (kForceBuildOnRefit) return false;
    if (kForceAllBvhsRefittable) return true;
    return usage & KLNAccelerationStructureUsageRefit;
}
bool BVHDescriptor::isFastBuild() const { return kForceFastBuild || (usage & KLNAccelerationStructureUsagePreferFastBuild); }
bool BVHDescriptor::isExtendedLimits() const
{
    return kForceExtendedLimits || (usage & KLNAccelerationStructureUsageExtendedLimits);
}
bool BVHDescriptor::isDeterministic() const
{
    return kForceDeterministic || (usage & KLNAccelerationStructureUsageDeterministic);
}
bool BVHDescriptor::isFastIntersection() const
{
    return kForceFastIntersection || (usage & KLNAccelerationStructureUsagePreferFastIntersection);
}
bool BVHDescriptor::isMinimizeMemory() const
{
    return kForceMinimizeMemory || (usage & KLNAccelerationStructureUsageMinimizeMemory);
}

uint64_t BVHDescriptor::bvhBuildFlags() const
{
    // Bit values 1, 2 and 4: a refittable build with extended limits gives 5. Uses the accessors,
    // not the raw usage bits, so the kForce constants take effect here as well.
    return (isRefittable() ? 1 : 0) | (isFastBuild() ? 2 : 0) | (isExtendedLimits() ? 4 : 0);
}

// Decides whether the small and medium builds are open at all; false leaves the top-down build.
// Motion instances, curves and the motion geometry kinds fail here, and before generation 3 so do
// instances that prefer fast intersection. An empty primitive structure passes.
bool BVHDescriptor::satisfiesPLOCLimits() const
{
    if (isInstance()) {
        if (has(isMotion) || kForceTopDownForInstance) return false;
        return riaBvhGen >= 3 || !isFastIntersection();
    }
    if (geometryCount == 0) return true;
    if ((geometryKind != GeometryKind::Triangle && geometryKind != GeometryKind::BoundingBox) || kForceTopDownForPrimitive)
        return false;
    constexpr uint32_t kSmall = 16384;
    constexpr uint32_t kLarge = 134217728;
    // The geometry bound depends on the primitive count: 20000 geometries fail with 10000
    // primitives but pass with 20000.
    if (primitiveCount <= kSmall) return geometryCount <= kSmall;
    return primitiveCount <= kLarge && geometryCount <= kLarge;
}

bool BVHDescriptor::useSpatialSplits() const
{
    if (isDeterministic() && !kAllowSpatialSplitsInDeterministicMode) return false;
    // Splitting puts one triangle into several leaves, so an intersection function may run more
    // than once for it; the duplicate-invocation flag must permit that. Reads buildKind and
    // splitMode, so it gives a meaningful answer just after both are set.
    return buildKind == BuildKind::TopDown && !kDisableSpatialSplits && has(allowDuplicateIntersectionFunctionInvocation) &&
           !has(isMotion) && !isRefittable() && (!isFastBuild() || kEnableFastBuildSpatialSplits) && geometryCount != 0 &&
           geometryKind == GeometryKind::Triangle && (kEnableByDefault || isFastIntersection()) && splitMode == 3;
}

uint32_t BVHDescriptor::splitExpandedPrimitiveCount() const
{
    const uint32_t n = primitiveCount;
    if (buildKind != BuildKind::TopDown || geometryCount == 0 || geometryKind != GeometryKind::Triangle || splitMode != 3)
        return n;
    const double limit = isExtendedLimits() ? 1073741823.0 : 268435455.0;
    // Adds the reserve for split references: 1000 triangles with a split capacity of 2.0 become
    // 2000. Doubles hold every 32-bit count exactly, and the cap is applied before the cast, so
    // the result fits 32 bits.
    const double grown = double(n) + std::ceil(double(n) * std::max(0.0, double(splitCapacity) - 1.0));
    return static_cast<uint32_t>(std::min(limit, grown));
}

// Both counts are computed in 64 bits: within the extended limits the keyframe product passes 32 bits,
// and a product cut to 32 bits collapses the count (and the capacity) to 1 and undersizes the structure.
uint64_t BVHDescriptor::keyframeScaledCount() const
{
    const uint64_t se = splitExpandedPrimitiveCount();
    // Instances do not scale with keyframes. The floor of 1 keeps an empty structure from giving
    // zero, which would upset the depth formula in the constructor.
    if (!has(isPrimitive)) return std::max<uint64_t>(se, 1);
    // k keyframes make k - 1 intervals, and each is counted as a full set of primitives: 1000
    // primitives with 4 keyframes give 3000. Taking at least 2 makes a count of 0 or 1 behave as
    // one interval instead of wrapping.
    uint64_t c = se * (std::max<uint64_t>(motionKeyframeCount, 2) - 1);
    c = std::max<uint64_t>(c, 1);
    if (motionKeyframeCount > 1) c <<= temporalSplitShift;
    return c;
}

uint64_t BVHDescriptor::topDownLeafNodeCapacity() const
{
    uint64_t m = splitExpandedPrimitiveCount();
    if (has(isPrimitive) && motionKeyframeCount >= 2) m *= uint64_t(motionKeyframeCount) - 1;
    m = std::max<uint64_t>(m, 1);
    // Dividing by the minimum fill gives the worst case, in which every leaf is as empty as
    // allowed. 1000 triangles with 4 keyframes and 2 per leaf need 3000 / 2 = 1500 leaves.
    const uint64_t per = std::max<uint16_t>(minPrimitivesPerLeaf, 1);
    return ceilDiv(m, per);
}

// Upper bound on the nodes of an 8-wide tree over x bottom nodes. Adds up the levels, each an
// eighth of the last rounded up, plus one for the root: 100 gives 100 + 13 + 2 + 1 = 116.
uint64_t bvhWideTreeNodeBound(uint64_t x)
{
    if (x < 2) return 1;
    uint64_t sum = 0;
    for (;;) {
        sum += x;
        if (x <= 8) break;
        x = ceilDiv(x, 8);
    }
    return sum + 1;
}

uint64_t BVHDescriptor::maxInnerNodeCount() const
{
    const uint64_t n = primitiveCount;
    // The minimum fill bounds the node count from above; the floor of 1 covers a digest whose
    // limits were not derived.
    const uint64_t P = std::max<uint16_t>(minPrimitivesPerInnerNode, 1);
    const uint64_t b = branchingFactor;
    uint64_t result = 1;
    switch (buildKind) {
    // All primitives form one tree: 1000 triangles at 4 per node give 250 bottom nodes and a bound
    // of 250 + 32 + 4 + 1 = 287.
    case BuildKind::Small: result = bvhWideTreeNodeBound(ceilDiv(n, P)); break;
    case BuildKind::Medium: {
        const uint64_t Q = std::max<uint32_t>(mediumClusterSize, 1);
        const uint64_t S = std::max<uint32_t>(mediumSubtreeCapacity, 1);
        const uint64_t g = ceilDiv(n, Q);
        const uint64_t A = bvhWideTreeNodeBound((g + 2) / 3);
        // Adds a tree over the clusters, one node per cluster, and the larger of two estimates for
        // the nodes below, per cluster or per subtree. 100000 primitives with clusters of 512,
        // subtrees of 2048 and a fill of 4 give g = 196 and A = 78. The estimates are 196 * 147 =
        // 28812 and 49 * 585 = 28665, so the result is 29086.
        result = A + g + std::max(g * bvhWideTreeNodeBound(ceilDiv(Q, P)), ceilDiv(n, S) * bvhWideTreeNodeBound(ceilDiv(S, P)));
        break;
    }
    case BuildKind::TopDown: {
        const uint64_t d = keyframeScaledCount();
        const uint64_t L = topDownLeafNodeCapacity();
        const uint64_t x = ceilDiv(d, P);
        if (has(sahAwareWideBuild)) {
            result = bvhWideTreeNodeBound(x);
        } else if (has(isPrimitive) && motionKeyframeCount >= 2) {
            result = maxPrimitivesPerInnerNode == 0 ? (4 * L + 1) / 5 : x + (4 * x + 1) / 5;
        } else if (maxPrimitivesPerInnerNode == 0) {
            // With a branching factor of 2 this comes to L - 1, the inner node count of a binary
            // tree with L leaves: 5 leaves give 9 / 2 = 4.
            result = (L * b + 2 * b - 5) / (2 * b - 2);
        } else {
            // Adds the x bottom nodes to the inner nodes above them, which with a branching factor
            // of 2 makes 2x - 1.
            result = x + (x * b + 2 * b - 5) / (2 * b - 2);
        }
        break;
    }
    }
    return std::max<uint64_t>(result, 1);
}

bool BVHDescriptor::requiresCompactionMetadata(PrimLeafEncodingMode mode) const
{
    // Motion, curves and top-down builds without the wide option are refused first, so not even a
    // matching encoding mode can turn metadata on for them.
    if (!kAllowCompactionMetadata || has(isMotion) || geometryKind == GeometryKind::Curve ||
        geometryKind == GeometryKind::MotionCurve || !(has(sahAwareWideBuild) || buildKind != BuildKind::TopDown))
        return false;
    // Any one reason is enough. A medium build qualifies at any size, while other builds need
    // 262144 primitives from generation 2 on, or encoding mode 1 or 2.
    return (riaBvhGen >= 2 && primitiveCount >= kCompactionFragmentThreshold) ||
           (kEnableForMediumBVHs && buildKind == BuildKind::Medium) || (kEnableQtbCompaction && riaBvhGen >= 2) ||
           mode == 1 || mode == 2 || kForceCompaction;
}

// Depends on generation and geometry kind; the two unnamed flags have no influence. The
// constructor calls it while the digest is still being filled, when the kind and counts are
// already final.
bool isQTBEnabled(uint32_t generation, const BVHDescriptor& d, bool, bool)
{
    return generation >= 2 &&
           (d.isEmpty() || d.geometryKind == GeometryKind::Triangle || d.geometryKind == GeometryKind::MotionTriangle);
}

SAHLeafCost getSAHLeafCost(const BVHDescriptor& d)
{
    // Indexed by the position chosen below: 0 instances, 1 single triangles, 2 paired triangles, 3
    // boxes, 4 curves. Paired triangles thus cost 16 per primitive against 0.5 for single ones, at
    // the same traversal cost of 0.1.
    static constexpr float kPrimitive[5] = {1.0f, 0.5f, 16.0f, 1.0f, 1.0f};
    static constexpr float kTraversal[5] = {0.1f, 0.1f, 0.1f, 2.0f, 2.0f};
    size_t i = 0;
    switch (d.geometryKind) {
    case GeometryKind::Triangle:
    case GeometryKind::MotionTriangle: i = d.trianglePairing == 2 ? 2 : 1; break;
    case GeometryKind::BoundingBox:
    case GeometryKind::MotionBoundingBox: i = 3; break;
    case GeometryKind::Curve:
    case GeometryKind::MotionCurve: i = 4; break;
    default: i = 0; break;
    }
    // The one primitive cost fills the first three fields.
    return {kPrimitive[i], kPrimitive[i], kPrimitive[i], kTraversal[i]};
}

bool isVertMatchingOnPositionRequestedAlwaysAllowed()
{
    // The environment is read on the first call and the answer kept for the life of the process,
    // so later changes to the variables have no effect. Initialisation of a local static is
    // thread-safe. The fallback variable is looked up first, and when it is set the second is not
    // consulted.
    static const bool allowed = [] {
        bool fallback = false;
        findEnvVarNum("TARN_ALWAYS_ALLOW_PAIR_FALLBACK", fallback, false);
        if (fallback) return true;
        bool matching = false;
        findEnvVarNum("TARN_ALWAYS_ALLOW_VERT_MATCHING_ON_POS", matching, false);
        return matching;
    }();
    return allowed;
}

bool isVertDeduplicationOnPositionEnabled(const BVHDescriptor& d)
{
    const bool motionKind = d.geometryKind == GeometryKind::MotionTriangle ||
                            d.geometryKind == GeometryKind::MotionBoundingBox || d.geometryKind == GeometryKind::MotionCurve;
    // Refittable and motion structures are left out because their vertices can move: two that
    // share a position now may differ after a refit or at another keyframe.
    return isVertMatchingOnPositionRequestedAlwaysAllowed() && !d.isRefittable() && !motionKind;
}

}  // namespace Tarn
