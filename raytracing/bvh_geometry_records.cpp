// The writers of the geometry resource buffer for both API generations and its allocation.
#include "raytracing/bvh_geometry_records.h"

#include <algorithm>
#include <cstring>

#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/buffer.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "raytracing/bvh_dispatch_helpers.h"

namespace Tarn {

namespace {

using Resources = std::vector<GantryKilnResource*>;

// Fields narrower than the API's 64-bit values keep the value's low bits (project choice: the kernels
// read the field's width only).
void put(std::span<uint8_t> r, const SysRecordField& f, uint64_t value) { sysRecordSet(r, f, value & f.maxValue()); }

// Rounds up by division, so the step need not be a power of two: align(80, 32) gives (80 + 31) /
// 32 = 3 steps, which is 96. A step of 0 returns the value unchanged instead of dividing by zero.
uint64_t align(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// Classic buffers: the object's GPU address plus the offset, 0 without an object; the object joins the
// resource list when there is one.
uint64_t addressOf(const Ref<KLNResource>& buffer, uint64_t offset, Resources* resources)
{
    // A missing buffer ends here, so the offset is never handed out as if it were an address, and
    // nothing joins the list.
    if (!buffer) return 0;
    if (resources)
        if (auto* r = dynamic_cast<GantryKilnResource*>(buffer.get())) resources->push_back(r);
    // An object that is a resource but not a GantryKilnBuffer still joins the list above, yet
    // yields address 0 because there is no GPU address to add the offset to.
    const auto* b = dynamic_cast<const GantryKilnBuffer*>(buffer.get());
    return b ? b->gpuAddress() + offset : 0;
}
uint64_t addressOf(const Ref<KLNMotionKeyframeData>& keyframe, Resources* resources)
{
    // A null keyframe entry counts as address 0. Otherwise the keyframe's own buffer and offset go
    // through the overload above, which also handles a keyframe without a buffer.
    return keyframe ? addressOf(keyframe->buffer(), keyframe->offset(), resources) : 0;
}
// Newer-API ranges: the address, 0 for an empty range.
uint64_t addressOf(const KLN4BufferRange& range) { return range.length ? range.address : 0; }

// The figures carried from geometry to geometry.
struct Running {
    // Sum of the primitive counts of the geometries written so far, which makes it the index of
    // the next geometry's first primitive across the whole structure.
    uint64_t firstPrimitive = 0;
    // Byte position of the next geometry's packed per-primitive data. It starts at 0 and stays a
    // multiple of 32, because writeCommon rounds up what it adds.
    uint64_t primitiveDataOffset = 0;
    // Control points of the curve geometries written so far, with motion curves counted once per
    // keyframe. Triangles and boxes leave it at 0.
    uint64_t firstControlPoint = 0;
};

// The fields every primitive kind writes; `dataAddress` 0 means no per-primitive data.
template <class L>
void writeCommon(std::span<uint8_t> r, const KLNAccelerationStructureGeometryDescriptor& g, uint64_t count, bool motion,
                 uint64_t dataAddress, Running& run)
{
    // The address alone decides whether the geometry has data. Without it the stride and both
    // element sizes are written as 0, even if the descriptor gives sizes, and the zero aligned
    // size also keeps the data offset from moving below.
    const bool hasData = dataAddress != 0;
    const uint32_t aligned = hasData ? bvhAlignedPrimitiveDataElementSize(g.primitiveDataElementSize) : 0;
    put(r, L::primitiveCount, count);
    put(r, L::intersectionFunctionTableOffset, g.intersectionFunctionTableOffset);
    put(r, L::geometryFlags, (g.opaque ? kBVHGeometryOpaque : 0) | (motion ? kBVHGeometryMotion : 0));
    put(r, L::alignedPrimitiveDataElementSize, aligned);
    // The running figures must be stored before they are advanced at the end: a record holds the
    // totals of the geometries before it, not including its own.
    put(r, L::firstPrimitiveIndex, run.firstPrimitive);
    put(r, L::primitiveDataAddress, dataAddress);
    put(r, L::primitiveDataOffset, run.primitiveDataOffset);
    put(r, L::primitiveDataStride, hasData ? g.primitiveDataStride() : 0);
    put(r, L::primitiveDataElementSize, hasData ? g.primitiveDataElementSize : 0);
    run.firstPrimitive += count;
    // Advances by the packed size, not by the source stride. With 10 primitives of 5 bytes the
    // aligned size is 8, so 80 bytes round up to 96 and the next geometry's data starts 96 further
    // on.
    run.primitiveDataOffset += align(count * aligned, 32);
}

// Shared by both API generations and by still and motion triangles. The callers resolve the
// addresses, since the generations hold their buffers differently; `vertexAddress` may therefore
// be the vertices themselves or an array of keyframe addresses. Works on the same record as
// writeCommon and touches none of its fields.
template <class G>
void writeTriangleFields(std::span<uint8_t> r, const G& g, uint64_t vertexAddress, uint64_t indexAddress, bool indexed,
                         uint64_t transformAddress)
{
    using L = BVHTriangleRecordLayout;
    put(r, L::vertexAddress, vertexAddress);
    // `indexed` is passed apart from the address because the classic caller judges by the presence
    // of the buffer object and the newer one by a nonzero address. Unindexed geometry gets address
    // 0 and index size 0.
    put(r, L::indexAddress, indexed ? indexAddress : 0);
    put(r, L::transformAddress, transformAddress);
    // A stride of 0 in the descriptor means tightly packed, so the size of one element of the
    // vertex format is stored instead.
    put(r, L::vertexStride, g.vertexStride() ? g.vertexStride() : KLNAttributeFormatSize(g.vertexFormat()));
    put(r, L::vertexFormat, g.vertexFormat());
    // Layout 1 is kept and any other value is stored as 0, so the field holds nothing but 0 or 1.
    put(r, L::matrixLayout, g.transformationMatrixLayout() == 1 ? 1 : 0);
    put(r, L::indexSize, !indexed ? 0 : g.indexType == KLNIndexTypeUInt32 ? 4 : 2);
}

// The curve counterpart of writeTriangleFields, also shared by both generations. `keyframeFactor`
// is the number of control point sets the geometry has: 1 for still curves, the descriptor's
// keyframe count for motion curves.
template <class G>
void writeCurveFields(std::span<uint8_t> r, const G& g, uint64_t controlPoints, uint64_t radii, uint64_t indexAddress,
                      uint64_t keyframeFactor, Running& run)
{
    using L = BVHCurveRecordLayout;
    put(r, L::controlPointAddress, controlPoints);
    put(r, L::radiusAddress, radii);
    put(r, L::indexAddress, indexAddress);
    // Unlike for triangles, a size is stored whether or not there is an index address: 2 for
    // 16-bit indices, otherwise 4.
    put(r, L::indexSize, g.indexType == KLNIndexTypeUInt16 ? 2 : 4);
    put(r, L::controlPointStride,
        g.controlPointStride() ? g.controlPointStride() : KLNAttributeFormatSize(g.controlPointFormat()));
    put(r, L::radiusStride, g.radiusStride() ? g.radiusStride() : KLNAttributeFormatSize(g.radiusFormat()));
    put(r, L::controlPointFormat, g.controlPointFormat());
    put(r, L::radiusFormat, g.radiusFormat());
    put(r, L::curveBasis, g.curveBasis());
    put(r, L::curveType, g.curveType());
    put(r, L::curveEndCaps, g.curveEndCaps());
    put(r, L::firstControlPoint, run.firstControlPoint);
    put(r, L::segmentControlPoints, g.segmentControlPointCount());
    put(r, L::controlPointCount, g.controlPointCount);
    // The record's own controlPointCount is per keyframe, while the running total covers all of
    // them: 8 control points with 3 keyframes move the next geometry's first control point by 24.
    run.firstControlPoint += g.controlPointCount * keyframeFactor;
}

// The classic keyframe area of one array: `slots` entries at `at`, the first ones holding the addresses
// of the geometry's keyframes. The area is sized by the descriptor's keyframe count while the geometry
// lists its own: entries both provide are written, the others zeroed, neither list is read past its end.
// Returns the array's GPU address (`gpu`).
uint64_t writeKeyframeArray(std::span<uint8_t> area, uint64_t gpu, uint64_t slots,
                            const std::vector<Ref<KLNMotionKeyframeData>>& keyframes, Resources* resources)
{
    using E = BVHKeyframeEntryLayout;
    // The smaller of the two lengths bounds the reads. With 4 slots and 3 listed keyframes,
    // entries 0 to 2 get addresses and entry 3 is zeroed; with 2 slots and 3 keyframes, the third
    // is only added to the resource list.
    const uint64_t given = std::min<uint64_t>(slots, keyframes.size());
    for (uint64_t i = 0; i < slots; ++i) {
        std::span<uint8_t> entry = area.subspan(i * E::kSize, E::kSize);
        if (i < given)
            put(entry, E::keyframeAddress, addressOf(keyframes[i], resources));
        else
            std::memset(entry.data(), 0, E::kSize);
    }
    // Keyframes the area has no room for are still used by the build's memory.
    for (uint64_t i = given; i < keyframes.size(); ++i) addressOf(keyframes[i], resources);
    return gpu;
}

// The address a motion record holds: with an area (two or more keyframes) the array's, else the first
// keyframe's own address (0 when the geometry lists none).
struct KeyframeArea {
    std::span<uint8_t> bytes;  // the whole area behind the records
    uint64_t gpu = 0;          // its GPU address
    uint64_t keyframes = 0;    // the descriptor's count; the area is used from 2 on

    bool used() const { return keyframes >= 2; }
    // Gives the value for a record's address field and, when the area is in use, fills the array
    // at `byteOffset` on the way. Callers must pass offsets that do not overlap between
    // geometries, or between the two arrays of one curve.
    uint64_t arrayOf(uint64_t byteOffset, const std::vector<Ref<KLNMotionKeyframeData>>& list, Resources* resources) const
    {
        // With fewer than two keyframes there is no array. The calls for the later list entries
        // discard their result and serve to put those buffers in the resource list.
        if (!used()) {
            for (size_t i = 1; i < list.size(); ++i) addressOf(list[i], resources);
            return list.empty() ? 0 : addressOf(list[0], resources);
        }
        // The same byte offset is applied to the CPU span and to the GPU address, so the stored
        // address points at the very entries written here.
        return writeKeyframeArray(bytes.subspan(byteOffset, keyframes * BVHKeyframeEntryLayout::kSize), gpu + byteOffset,
                                  keyframes, list, resources);
    }
};

void writeInstanceRecord(std::span<uint8_t> r, uint64_t instanceDataAddress, bool motion, uint64_t count)
{
    using L = BVHInstanceRecordLayout;
    // Instance records fill three fields, so the rest of the 144 bytes is cleared first; clearing
    // afterwards would wipe them out.
    std::memset(r.data(), 0, L::kSize);
    put(r, L::instanceDataAddress, instanceDataAddress);
    put(r, L::instanceWord, kBVHInstanceWord + (motion ? kBVHInstanceWordMotion : 0));
    put(r, L::instanceCount, count);
}

// Returns a pointer into the descriptor itself, which must outlive its use. Null means the
// descriptor is neither generation's primitive kind, and the writers then stop without touching
// the buffer.
const std::vector<Ref<KLNAccelerationStructureGeometryDescriptor>>* geometriesOf(const KLNAccelerationStructureDescriptor& api)
{
    if (auto* p = dynamic_cast<const KLNPrimitiveAccelerationStructureDescriptor*>(&api)) return &p->geometryDescriptors;
    if (auto* p = dynamic_cast<const KLN4PrimitiveAccelerationStructureDescriptor*>(&api)) return &p->geometryDescriptors;
    return nullptr;
}

}  // namespace

// Examples: 0 and 1 stay as they are, 3 becomes 4, 5 becomes 8, 16 stays 16, 17 becomes 32 and 33
// becomes 64. The doubling loop finds the power of two for sizes 2 to 16; larger sizes keep the
// step of 32.
uint32_t bvhAlignedPrimitiveDataElementSize(uint64_t e)
{
    if (e < 2) return static_cast<uint32_t>(e);
    uint64_t a = 32;
    if (e <= 16) {
        a = 2;
        while (a < e) a <<= 1;
    }
    return static_cast<uint32_t>(align(e, a));
}

uint64_t bvhGeometryResourceBufferSize(const BVHDescriptor& d)
{
    // The size is never 0, so the allocation in newResourceBuffer has a valid length even when
    // there is nothing to write.
    if (d.geometryCount == 0) return kBVHGeometryRecordSize;
    uint64_t perGeometry = kBVHGeometryRecordSize;
    // Both flags are needed: newer-API motion geometry already has its address arrays in GPU
    // memory and takes no area here. The classic writer tests the same two flags, and the two
    // tests must stay in step or the arrays would run past the buffer.
    if (d.has(BVHDescriptor::classicPrimitive) && d.has(BVHDescriptor::motionGeometry)) {
        const bool curves = d.geometryKind == GeometryKind::Curve || d.geometryKind == GeometryKind::MotionCurve;
        perGeometry += uint64_t{curves ? 32u : 16u} * d.motionKeyframeCount;
    }
    // Two classic motion triangle geometries with 3 keyframes take 2 * (144 + 48) = 384 bytes. The
    // 64-bit widening keeps the product from overflowing in 32 bits.
    return uint64_t{d.geometryCount} * perGeometry;
}

void setResourceBufferContentsImplKLN3(const BVHDescriptor& d, const KLNAccelerationStructureDescriptor& api,
                                       std::span<uint8_t> out, uint64_t gpuAddress, uint64_t instanceDataAddress,
                                       Resources* resources)
{
    // This single check covers the subspans taken further down, which do no bounds checking of
    // their own. A change to the size function or to an offset below has to keep the two in
    // agreement.
    if (d.geometryCount == 0 || out.size() < bvhGeometryResourceBufferSize(d)) return;
    const std::span<uint8_t> first = out.first(kBVHGeometryRecordSize);

    if (d.geometryKind == GeometryKind::Instance) {
        const auto* i = dynamic_cast<const KLNInstanceAccelerationStructureDescriptor*>(&api);
        if (!i) return;
        writeInstanceRecord(first, instanceDataAddress, d.has(BVHDescriptor::isMotion), i->instanceCount);
        // The addresses are discarded: the record refers to the instance data by
        // `instanceDataAddress`, and these calls are made to add the buffers to the resource list.
        // Without a list they have no effect.
        addressOf(i->instanceDescriptorBuffer, 0, resources);
        addressOf(i->motionTransformBuffer, 0, resources);
        // The referenced structures' memory is read by the build (project choice: a structure is made
        // resident through its backing buffer).
        if (resources)
            for (const Ref<KLNObject>& o : i->instancedAccelerationStructures())
                if (auto* s = dynamic_cast<const GantryKilnAccelerationStructure*>(o.get()); s && s->buffer())
                    resources->push_back(s->buffer());
        return;
    }
    if (d.geometryKind == GeometryKind::IndirectInstance) {
        const auto* i = dynamic_cast<const KLNIndirectInstanceAccelerationStructureDescriptor*>(&api);
        if (!i) return;
        // The real count sits in a GPU buffer and is unknown to the CPU, so the record carries the
        // descriptor's maximum.
        writeInstanceRecord(first, instanceDataAddress, d.has(BVHDescriptor::isMotion), i->maxInstanceCount);
        addressOf(i->instanceCountBuffer, 0, resources);
        addressOf(i->instanceDescriptorBuffer, 0, resources);
        addressOf(i->motionTransformCountBuffer, 0, resources);
        addressOf(i->motionTransformBuffer, 0, resources);
        return;
    }

    const auto* geometries = geometriesOf(api);
    if (!geometries) return;
    // The descriptor's count and the API list may differ in length; the smaller one keeps both the
    // list reads and the record writes in bounds.
    const uint64_t count = std::min<uint64_t>(d.geometryCount, geometries->size());
    const uint64_t k = d.motionKeyframeCount;
    const bool classicMotion = d.has(BVHDescriptor::classicPrimitive) && d.has(BVHDescriptor::motionGeometry);
    // Measured with the descriptor's geometry count, not the clamped `count`, so the area begins
    // where the size function placed it. With 2 geometries that is byte 288.
    const uint64_t areaStart = kBVHGeometryRecordSize * d.geometryCount;
    // Passing 0 keyframes for anything but classic motion geometry turns the area off, and arrayOf
    // then hands out the first keyframe's own address.
    const KeyframeArea area{out.subspan(areaStart), gpuAddress + areaStart, classicMotion ? k : 0};
    const bool motion = k > 1;
    Running run;
    for (uint64_t gi = 0; gi < count; ++gi) {
        const KLNAccelerationStructureGeometryDescriptor* g = (*geometries)[gi].get();
        // A null entry, like one whose type does not match the descriptor's kind below, leaves its
        // record as it was and adds nothing to the running figures. Later geometries keep their
        // places, since records are found by index.
        if (!g) continue;
        const std::span<uint8_t> r = out.subspan(gi * kBVHGeometryRecordSize, kBVHGeometryRecordSize);
        switch (d.geometryKind) {
        case GeometryKind::Triangle:
            if (auto* t = dynamic_cast<const KLNAccelerationStructureTriangleGeometryDescriptor*>(g)) {
                const uint64_t data = addressOf(t->primitiveDataBuffer(), t->primitiveDataBufferOffset(), resources);
                writeCommon<BVHTriangleRecordLayout>(r, *g, t->triangleCount, motion, data, run);
                // The addressOf calls are arguments of one call, so C++ leaves their order open;
                // nothing may depend on the order in which these buffers enter the resource list.
                writeTriangleFields(r, *t, addressOf(t->vertexBuffer(), t->vertexBufferOffset(), resources),
                                    addressOf(t->indexBuffer, t->indexBufferOffset(), resources), bool(t->indexBuffer),
                                    addressOf(t->transformationMatrixBuffer(), t->transformationMatrixBufferOffset(), resources));
            }
            break;
        case GeometryKind::MotionTriangle:
            if (auto* t = dynamic_cast<const KLNAccelerationStructureMotionTriangleGeometryDescriptor*>(g)) {
                const uint64_t data = addressOf(t->primitiveDataBuffer(), t->primitiveDataBufferOffset(), resources);
                writeCommon<BVHTriangleRecordLayout>(r, *g, t->triangleCount, motion, data, run);
                // One array of k 16-byte entries per geometry. With k = 3, geometry 1 starts 48
                // bytes into the area; with 2 geometries that is byte 288 + 48 = 336 of the
                // buffer, and its array ends at 384.
                const uint64_t vertices = area.arrayOf(16 * k * gi, t->vertexBuffers, resources);
                writeTriangleFields(r, *t, vertices, addressOf(t->indexBuffer, t->indexBufferOffset(), resources),
                                    bool(t->indexBuffer),
                                    addressOf(t->transformationMatrixBuffer(), t->transformationMatrixBufferOffset(), resources));
            }
            break;
        case GeometryKind::BoundingBox:
            if (auto* b = dynamic_cast<const KLNAccelerationStructureBoundingBoxGeometryDescriptor*>(g)) {
                using L = BVHBoundingBoxRecordLayout;
                const uint64_t data = addressOf(b->primitiveDataBuffer(), b->primitiveDataBufferOffset(), resources);
                writeCommon<L>(r, *g, b->boundingBoxCount, motion, data, run);
                put(r, L::boxAddress, addressOf(b->boundingBoxBuffer(), b->boundingBoxBufferOffset(), resources));
                put(r, L::boxStride, b->boundingBoxStride());
            }
            break;
        case GeometryKind::MotionBoundingBox:
            if (auto* b = dynamic_cast<const KLNAccelerationStructureMotionBoundingBoxGeometryDescriptor*>(g)) {
                using L = BVHBoundingBoxRecordLayout;
                const uint64_t data = addressOf(b->primitiveDataBuffer(), b->primitiveDataBufferOffset(), resources);
                writeCommon<L>(r, *g, b->boundingBoxCount, motion, data, run);
                put(r, L::boxAddress, area.arrayOf(16 * k * gi, b->boundingBoxBuffers, resources));
                put(r, L::boxStride, b->boundingBoxStride());
            }
            break;
        case GeometryKind::Curve:
            if (auto* c = dynamic_cast<const KLNAccelerationStructureCurveGeometryDescriptor*>(g)) {
                const uint64_t data = addressOf(c->primitiveDataBuffer(), c->primitiveDataBufferOffset(), resources);
                writeCommon<BVHCurveRecordLayout>(r, *g, c->segmentCount, motion, data, run);
                writeCurveFields(r, *c, addressOf(c->controlPointBuffer(), c->controlPointBufferOffset(), resources),
                                 addressOf(c->radiusBuffer(), c->radiusBufferOffset(), resources),
                                 addressOf(c->indexBuffer, c->indexBufferOffset(), resources), 1, run);
            }
            break;
        case GeometryKind::MotionCurve:
            if (auto* c = dynamic_cast<const KLNAccelerationStructureMotionCurveGeometryDescriptor*>(g)) {
                const uint64_t data = addressOf(c->primitiveDataBuffer(), c->primitiveDataBufferOffset(), resources);
                writeCommon<BVHCurveRecordLayout>(r, *g, c->segmentCount, motion, data, run);
                // Curves take two arrays per geometry, control points first and radii 16 * k bytes
                // later. With k = 3, geometry 1 has its points at byte 96 of the area and its
                // radii at 144, and geometry 2 starts at 192.
                const uint64_t at = 32 * k * gi;
                const uint64_t points = area.arrayOf(at, c->controlPointBuffers, resources);
                const uint64_t radii = area.arrayOf(at + 16 * k, c->radiusBuffers, resources);
                writeCurveFields(r, *c, points, radii, addressOf(c->indexBuffer, c->indexBufferOffset(), resources), k, run);
            }
            break;
        default:
            return;
        }
    }
}

void setResourceBufferContentsImplKLN4(const BVHDescriptor& d, const KLNAccelerationStructureDescriptor& api,
                                       std::span<uint8_t> out, uint64_t instanceDataAddress)
{
    // The same size guard as in the classic writer. For these descriptors the size is normally the
    // records alone, as the keyframe area is added for classic primitives.
    if (d.geometryCount == 0 || out.size() < bvhGeometryResourceBufferSize(d)) return;
    const std::span<uint8_t> first = out.first(kBVHGeometryRecordSize);
    switch (api.type()) {
    case KLNAccelerationStructureDescriptorTypeKLN4Instance:
        if (auto* i = dynamic_cast<const KLN4InstanceAccelerationStructureDescriptor*>(&api))
            writeInstanceRecord(first, instanceDataAddress, d.has(BVHDescriptor::isMotion), i->instanceCount);
        return;
    case KLNAccelerationStructureDescriptorTypeKLN4IndirectInstance:
        if (auto* i = dynamic_cast<const KLN4IndirectInstanceAccelerationStructureDescriptor*>(&api))
            writeInstanceRecord(first, instanceDataAddress, d.has(BVHDescriptor::isMotion), i->maxInstanceCount);
        return;
    // Primitive descriptors leave the switch and go on to the geometry loop; the other cases
    // finish the job here.
    case KLNAccelerationStructureDescriptorTypeKLN4Primitive: break;
    default:
        // A classic descriptor type handed to this writer gets a cleared first record; types
        // beyond the known ones leave the buffer untouched.
        if (api.type() <= KLNAccelerationStructureDescriptorTypePrimitive) std::memset(first.data(), 0, first.size());
        return;
    }

    const auto* geometries = geometriesOf(api);
    if (!geometries) return;
    const uint64_t count = std::min<uint64_t>(d.geometryCount, geometries->size());
    // Taken from the descriptor's flag, whereas the classic writer derives it from a keyframe
    // count above 1.
    const bool motion = d.has(BVHDescriptor::motionGeometry);
    // The primitive-data range counts as absent only when its address is 0.
    auto dataOf = [](const KLN4BufferRange& r) { return r.address; };
    Running run;
    for (uint64_t gi = 0; gi < count; ++gi) {
        const KLNAccelerationStructureGeometryDescriptor* g = (*geometries)[gi].get();
        if (!g) continue;
        const std::span<uint8_t> r = out.subspan(gi * kBVHGeometryRecordSize, kBVHGeometryRecordSize);
        switch (d.geometryKind) {
        case GeometryKind::Triangle:
            if (auto* t = dynamic_cast<const KLN4AccelerationStructureTriangleGeometryDescriptor*>(g)) {
                writeCommon<BVHTriangleRecordLayout>(r, *g, t->triangleCount, motion, dataOf(t->primitiveDataBuffer()), run);
                // An empty index range gives address 0, which also marks the geometry as
                // unindexed, so both index fields become 0.
                const uint64_t index = addressOf(t->indexBuffer);
                writeTriangleFields(r, *t, addressOf(t->vertexBuffer()), index, index != 0,
                                    addressOf(t->transformationMatrixBuffer()));
            }
            break;
        case GeometryKind::MotionTriangle:
            if (auto* t = dynamic_cast<const KLN4AccelerationStructureMotionTriangleGeometryDescriptor*>(g)) {
                writeCommon<BVHTriangleRecordLayout>(r, *g, t->triangleCount, motion, dataOf(t->primitiveDataBuffer()), run);
                const uint64_t index = addressOf(t->indexBuffer);
                // The range for motion geometry already points at the keyframe array in GPU
                // memory, so its address goes into the record directly and no area is filled.
                writeTriangleFields(r, *t, addressOf(t->vertexBuffers), index, index != 0,
                                    addressOf(t->transformationMatrixBuffer()));
            }
            break;
        case GeometryKind::BoundingBox:
            if (auto* b = dynamic_cast<const KLN4AccelerationStructureBoundingBoxGeometryDescriptor*>(g)) {
                using L = BVHBoundingBoxRecordLayout;
                writeCommon<L>(r, *g, b->boundingBoxCount, motion, dataOf(b->primitiveDataBuffer()), run);
                put(r, L::boxAddress, addressOf(b->boundingBoxBuffer()));
                put(r, L::boxStride, b->boundingBoxStride());
            }
            break;
        case GeometryKind::MotionBoundingBox:
            if (auto* b = dynamic_cast<const KLN4AccelerationStructureMotionBoundingBoxGeometryDescriptor*>(g)) {
                using L = BVHBoundingBoxRecordLayout;
                writeCommon<L>(r, *g, b->boundingBoxCount, motion, dataOf(b->primitiveDataBuffer()), run);
                put(r, L::boxAddress, addressOf(b->boundingBoxBuffers));
                put(r, L::boxStride, b->boundingBoxStride());
            }
            break;
        case GeometryKind::Curve:
            if (auto* c = dynamic_cast<const KLN4AccelerationStructureCurveGeometryDescriptor*>(g)) {
                writeCommon<BVHCurveRecordLayout>(r, *g, c->segmentCount, motion, dataOf(c->primitiveDataBuffer()), run);
                writeCurveFields(r, *c, addressOf(c->controlPointBuffer()), addressOf(c->radiusBuffer()),
                                 addressOf(c->indexBuffer), 1, run);
            }
            break;
        case GeometryKind::MotionCurve:
            if (auto* c = dynamic_cast<const KLN4AccelerationStructureMotionCurveGeometryDescriptor*>(g)) {
                writeCommon<BVHCurveRecordLayout>(r, *g, c->segmentCount, motion, dataOf(c->primitiveDataBuffer()), run);
                // The keyframe count multiplies the control points here as in the classic writer,
                // so firstControlPoint means the same for both generations.
                writeCurveFields(r, *c, addressOf(c->controlPointBuffers), addressOf(c->radiusBuffers),
                                 addressOf(c->indexBuffer), d.motionKeyframeCount, run);
            }
            break;
        default:
            return;
        }
    }
}

// Sizes, allocates, picks the writer by the descriptor's type and, for classic descriptors, makes
// the collected resources resident. The return type is the same for both builders, so callers need
// not know which generation they hold.
template <class S>
RayTracingGPUBuilderGen1::BuilderBuffer newResourceBuffer(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& d,
                                                          const KLNAccelerationStructureDescriptor& api,
                                                          uint64_t instanceDataAddress)
{
    auto& c = *builder.computeContext;
    const uint64_t size = bvhGeometryResourceBufferSize(d);
    BVHBuilderBuffer buffer = bvhBufferForPrivateAllocation(c, size, false);
    // Without geometries the buffer is returned with its contents unwritten.
    if (d.geometryCount == 0) return buffer;
    const std::span<uint8_t> out(buffer.cpuAddress, buffer.length);
    const uint64_t type = api.type();
    // Relies on the newer-API types forming one contiguous run of enum values from Instance to
    // Primitive; a type added outside both ranges would get a buffer that nothing has filled.
    if (type >= KLNAccelerationStructureDescriptorTypeKLN4Instance && type <= KLNAccelerationStructureDescriptorTypeKLN4Primitive) {
        setResourceBufferContentsImplKLN4(d, api, out, instanceDataAddress);
    } else if (type <= KLNAccelerationStructureDescriptorTypePrimitive) {
        Resources resources;
        // A null list tells the writer not to collect. `resources` then stays empty and the
        // residency step below is skipped.
        setResourceBufferContentsImplKLN3(d, api, out, buffer.gpuAddress, instanceDataAddress,
                                          builder.tracksResidency ? &resources : nullptr);
        if (!resources.empty()) {
            // Intersection function tables bring their own memory and their pipeline sets' state.
            for (GantryKilnResource* r : resources) c.useIntersectionTableAllocations(r, kComputeUsageRead);
            // The list is passed on as collected: a buffer used by several geometries appears in
            // it once per use.
            c.useResourcesCommon(resources.data(), static_cast<uint32_t>(resources.size()), kComputeUsageRead, 1);
        }
    }
    return buffer;
}

// The template is defined in this source file, so other files can link against just the two
// instantiations made here; a further builder type needs its own line.
template RayTracingGPUBuilderGen1::BuilderBuffer newResourceBuffer(ClassicRayTracingGPUBuilder&, const BVHDescriptor&,
                                                                   const KLNAccelerationStructureDescriptor&, uint64_t);
template RayTracingGPUBuilderGen1::BuilderBuffer newResourceBuffer(NextRayTracingGPUBuilder&, const BVHDescriptor&,
                                                                   const KLNAccelerationStructureDescriptor&, uint64_t);

}  // namespace Tarn
