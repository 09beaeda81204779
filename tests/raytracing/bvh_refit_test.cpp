// Refits: the record and parameter block the refit command makes (flags, target, instance lists, leaf
// layout by kind), and the kernel plans the encoding makes of them (PLOC refits, level refits, the
// coalesced path), read back as launch sequences with their ordering points and records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gantry/trace.h"
#include "raytracing/bvh_refit.h"
#include "tests/raytracing/bvh_build_fixture.h"

namespace TarnTest {
namespace {

using RP = Tarn::BVHRefitParamsLayout;
using Kind = Tarn::BVHKernelShape::Kind;

// A structure with a chosen resource index (its heap slot for the instance lists).
class IndexedStructure final : public GantryKilnAccelerationStructure {
public:
    static Ref<IndexedStructure> make(GantryKilnBuffer* buffer, uint64_t offset, uint32_t index)
    {
        auto* s = new IndexedStructure;
        return Ref<IndexedStructure>::adopt(static_cast<IndexedStructure*>(s->initWithBuffer_offset_resourceIndex(buffer, offset, index)));
    }

private:
    IndexedStructure() = default;
    ~IndexedStructure() override = default;
};

// Ordering points, as "|" in the shared log.
class LoggingHooks final : public Tarn::BVHBuilderContextHooks {
public:
    explicit LoggingHooks(std::vector<std::string>& log) : _log(log) {}
    void insertIndirectThreadgroupOptimisation() override { _log.push_back("|"); }

private:
    std::vector<std::string>& _log;
};

// Launches in short: "k<kernel>", then " g<groups>x<threads>", " t<threads>/<per group>" or " @<index>"
// (an indirect launch: the index of its 24-byte argument set from `argumentsBase`), then " v" for the
// instance variant, and " w<ids>" for the virtual substreams the launch waits for.
class LoggingLauncher final : public Tarn::BVHKernelLauncher {
public:
    LoggingLauncher(std::vector<std::string>& log, Tarn::HAL300::EncoderComputeServiceA*& c) : _log(log), _c(c) {}
    bool launch(const Tarn::BVHKernelDispatch& d) override
    {
        inner.launch(d);
        variants.push_back(d.variant);
        substreams.push_back(_c->inVirtualSubstream ? static_cast<uint32_t>(_c->virtualSubstreams.size() - 1) : ~0u);
        std::string s = "k" + std::to_string(d.kernelIndex);
        switch (d.shape.kind) {
        case Kind::Threadgroups: s += " g" + std::to_string(d.shape.grid[0]) + "x" + std::to_string(d.shape.threadsPerThreadgroup[0]); break;
        case Kind::Threads: s += " t" + std::to_string(d.shape.grid[0]) + "/" + std::to_string(d.shape.threadsPerThreadgroup[0]); break;
        case Kind::Indirect:
            s += " @" + (argumentsBase ? std::to_string((d.shape.indirectAddress - argumentsBase) / 24) : std::string("?"));
            break;
        }
        if (d.variant.value_or(false)) s += " v";
        if (_c->inVirtualSubstream) {
            for (uint32_t w : _c->virtualSubstreams.back().waits) s += " w" + std::to_string(w);
        }
        _log.push_back(s);
        return true;
    }
    RecordingLauncher inner;
    std::vector<std::optional<bool>> variants;
    std::vector<uint32_t> substreams;
    uint64_t argumentsBase = 0;

private:
    std::vector<std::string>& _log;
    Tarn::HAL300::EncoderComputeServiceA*& _c;
};

// Refits through the real encoding; copies logged as "copy<n>".
class LoggingEncodings final : public Tarn::BVHBatchEncodings {
public:
    LoggingEncodings(std::vector<std::string>& log, std::unique_ptr<Tarn::ClassicRayTracingGPUBuilder>& b) : _log(log), _b(b) {}
    void encodeRefits(std::span<Tarn::BVHRefit> r) override { Tarn::encodeBVHRefits(*_b, r); }
    void encodeCopies(std::span<const Ref<GantryKilnAccelerationStructure>> s,
                      std::span<const Ref<GantryKilnAccelerationStructure>> d) override
    {
        _log.push_back("copy" + std::to_string(s.size()));
        for (size_t i = 0; i < s.size() && i < d.size(); ++i) copies.push_back({s[i].get(), d[i].get()});
    }
    std::vector<std::pair<GantryKilnAccelerationStructure*, GantryKilnAccelerationStructure*>> copies;

private:
    std::vector<std::string>& _log;
    std::unique_ptr<Tarn::ClassicRayTracingGPUBuilder>& _b;
};

// A descriptor kept whole (tables of cases would slice it).
using Api = std::shared_ptr<const KLNAccelerationStructureDescriptor>;
template <class T>
Api api(T descriptor)
{
    return std::make_shared<T>(std::move(descriptor));
}

class BVHRefitTest : public BVHBuilderTest {
protected:
    static constexpr uint64_t kSourceOffset = 256;
    static constexpr uint64_t kAllOptions = ~uint64_t{0};

    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        savedRefit = Tarn::bvhRefitTunables();
        reopen(KLNDispatchTypeConcurrent);
        buffer = gpuBuffer();
        otherBuffer = gpuBuffer();
        source = TestStructure::make(buffer.get(), kSourceOffset, 4096);
    }
    void TearDown() override
    {
        Tarn::bvhRefitTunables() = savedRefit;
        BVHBuilderTest::TearDown();
    }
    Tarn::BVHBuilderContextHooks* hooks() override { return &logHooks; }
    void reopen(uint64_t dispatchType, uint32_t substreams = 0)
    {
        open(dispatchType, substreams);
        builder->setLauncher(&launcher);
        builder->setEncodings(&encodings);
        log.clear();
        launcher.inner.launches.clear();
        launcher.variants.clear();
        launcher.substreams.clear();
        encodings.copies.clear();
    }
    // One refit command on the fixture's source; the queued record.
    Tarn::BVHRefit& refit(const KLNAccelerationStructureDescriptor& api, uint64_t options,
                          GantryKilnAccelerationStructure* destination = nullptr)
    {
        EXPECT_TRUE(Tarn::encodeRefitAccelerationStructure(*builder, source.get(), api, destination, options));
        return builder->batches.back().refits.back();
    }
    std::vector<std::string> flushed()
    {
        builder->flush();
        return log;
    }
    static uint64_t param(const Tarn::BVHRefit& r, const SysRecordField& f) { return fieldOf(r.params, f); }
    uint64_t sourceAddress() const { return buffer->_res.gpuAddress + kSourceOffset; }

    std::vector<std::string> log;
    LoggingHooks logHooks{log};
    LoggingLauncher launcher{log, c};
    LoggingEncodings encodings{log, builder};
    Tarn::BVHRefitTunables savedRefit;
    Ref<TarnSorrelFamilyBuffer> buffer, otherBuffer;
    Ref<TestStructure> source;
};

// ---- the refit command -------------------------------------------------------------------------------

TEST_F(BVHRefitTest, RecordsAcrossTheSetUpTable)
{
    Ref<TestStructure> sameBufferElsewhere = TestStructure::make(buffer.get(), 8192, 4096);
    Ref<TestStructure> sameMemory = TestStructure::make(buffer.get(), kSourceOffset, 4096);
    Ref<TestStructure> otherMemory = TestStructure::make(otherBuffer.get(), 0, 4096);
    enum class Dest { None, Source, SameBufferElsewhere, SameMemory, OtherBuffer };
    struct Case {
        const char* name;
        Api api;
        uint64_t options;
        Dest destination;
        uint32_t flags;
        bool block;
    };
    const Case cases[] = {
        // No option on a primitive kind: no block, flags 2 (18 out of place).
        {"triangles, no options, in place", api(primitives({triangles(64)})), 0, Dest::None, 2, false},
        {"triangles, no options, onto itself", api(primitives({triangles(64)})), 0, Dest::Source, 2, false},
        {"triangles, no options, same buffer elsewhere", api(primitives({triangles(64)})), 0, Dest::SameBufferElsewhere, 18, false},
        // Another structure object over the same memory is not a copy.
        {"triangles, no options, same memory", api(primitives({triangles(64)})), 0, Dest::SameMemory, 2, false},
        // All options: QTB refit (generation 3, triangles), vertex and per-primitive data.
        {"triangles, all options", api(primitives({triangles(64)})), kAllOptions, Dest::None, 13, true},
        {"boxes, per-primitive data, other buffer", api(primitives({boxes(64)})), 2, Dest::OtherBuffer, 24, true},
        {"boxes, vertex data", api(primitives({boxes(64)})), 1, Dest::None, 4, true},
        // Instance refits always get a block.
        {"instances, no options", api(instances(4)), 0, Dest::None, 2, true},
        {"instances, all options", api(instances(4)), kAllOptions, Dest::None, 14, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GantryKilnAccelerationStructure* d = nullptr;
        switch (k.destination) {
        case Dest::None: break;
        case Dest::Source: d = source.get(); break;
        case Dest::SameBufferElsewhere: d = sameBufferElsewhere.get(); break;
        case Dest::SameMemory: d = sameMemory.get(); break;
        case Dest::OtherBuffer: d = otherMemory.get(); break;
        }
        const Tarn::BVHRefit& r = refit(*k.api, k.options, d);
        EXPECT_EQ(r.flags, k.flags);
        EXPECT_EQ(r.source.get(), source.get());
        EXPECT_EQ(r.destination.get(), d ? d : source.get());
        ASSERT_TRUE(r.descriptor);
        EXPECT_NE(r.geometryResources.gpuAddress, 0u);
        EXPECT_EQ(r.params.cpuAddress != nullptr, k.block);
        if (k.block) {
            EXPECT_EQ(r.params.length, 128u);
            EXPECT_EQ(param(r, RP::bvhAddress), (d ? d : source.get())->gpuAddress());
            EXPECT_EQ(param(r, RP::refitVertexData), k.options & 1);
            EXPECT_EQ(param(r, RP::refitPerPrimitiveData), (k.options >> 1) & 1);
            EXPECT_EQ(param(r, RP::levelCount), 1u);
        }
    }
}

// A small refit of paired triangles with every option, in place, pinned word by word.
TEST_F(BVHRefitTest, TheTriangleBlockWordByWord)
{
    const Tarn::BVHRefit& r = refit(primitives({triangles(64)}), kAllOptions);
    ASSERT_EQ(r.descriptor->buildKind, Tarn::BuildKind::Small);
    ASSERT_EQ(r.descriptor->trianglePairing, 2);
    ASSERT_EQ(r.descriptor->maxDepth, 16u);
    ASSERT_NE(builder->qtbTablesBuffer, nullptr);
    SysRecord<RP> p;
    std::memcpy(p.bytes, r.params.cpuAddress, 128);
    EXPECT_EQ(p.word64(0), sourceAddress());
    EXPECT_EQ(p.word64(1), buffer->_res.length());
    EXPECT_EQ(p.word64(2), r.geometryResources.gpuAddress);
    EXPECT_EQ(p.word64(3), 0u);
    EXPECT_EQ(p.word64(4), builder->qtbTablesBuffer->gpuAddress());
    EXPECT_EQ(p.word64(5), 0u);
    EXPECT_EQ(p.word64(6), 0u);
    const auto w = p.words32();
    // One keyframe: no stride, times or border modes.
    EXPECT_EQ((std::array<uint32_t, 8>{w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21]}),
              (std::array<uint32_t, 8>{1, 0, 0, 0, 0, 0, 1, 0}));
    // Leaf sizes 48 and 64, primitive structure; then QTB on, vertex and per-primitive data, QTB refit.
    EXPECT_EQ(w[22], 48u);
    EXPECT_EQ(w[23], 64u);
    EXPECT_EQ(w[24], 1u);
    EXPECT_EQ(w[25], 0x00010101u);
    EXPECT_EQ(w[26], 0x00000100u);
    EXPECT_EQ(w[27], 16u);  // maxDepth; bytes 109 to 111 zero
    EXPECT_EQ(w[28], 0u);
    EXPECT_EQ(w[29], 0u);
    // Encoding 0, refit mode 4 (pairs without multi-QTB refit for bottom-up builds), depth - 1.
    EXPECT_EQ(w[30], 0x0F040000u);
    EXPECT_EQ(w[31], 1u);
}

TEST_F(BVHRefitTest, InstanceBlocksAndTheirLists)
{
    Ref<IndexedStructure> a = IndexedStructure::make(otherBuffer.get(), 0, 7);
    Ref<IndexedStructure> b = IndexedStructure::make(otherBuffer.get(), 1024, 9);
    struct Case {
        const char* name;
        uint64_t type;
        std::vector<Ref<KLNObject>> array;
        uint64_t usage;
        uint64_t layout;
        uint32_t mask;
        uint32_t leafSize;
        uint32_t encoding;
        bool lists;
    };
    const Case cases[] = {
        {"default, empty array", 0, {}, 0, 0, 0xFF, 128, 9, true},
        {"user IDs, two structures, extended limits", 1, {Ref<KLNObject>(a.get()), Ref<KLNObject>(b.get())},
         KLNAccelerationStructureUsageExtendedLimits, 1, 0xFFFFFFFF, 128, 10, true},
        {"indirect", 3, {}, 0, 0, 0xFF, 128, 11, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        KLNInstanceAccelerationStructureDescriptor api = instances(4, k.type);
        api.usage = k.usage;
        api.instanceTransformationMatrixLayout = k.layout;
        api.instanceDescriptorStride = 80;
        api.setInstancedAccelerationStructures(k.array);
        const Tarn::BVHRefit& r = refit(api, 0);
        EXPECT_EQ(param(r, RP::motionKeyframeCount), 1u);
        EXPECT_EQ(param(r, RP::isPrimitiveStructure), 0u);
        EXPECT_EQ(param(r, RP::hasPrimitiveLeaves), 0u);
        EXPECT_EQ(param(r, RP::instanceMask), k.mask);
        EXPECT_EQ(param(r, RP::matrixLayoutIsOne), k.layout == 1 ? 1u : 0u);
        EXPECT_EQ(param(r, RP::instanceDescriptorStride), 80u);
        EXPECT_EQ(param(r, RP::leafRecordSize), k.leafSize);
        EXPECT_EQ(param(r, RP::leafRecordSizeMax), k.leafSize);
        EXPECT_EQ(param(r, RP::leafEncoding), k.encoding);
        EXPECT_EQ(param(r, RP::instanceDescriptorBufferAddress), r.descriptor->instanceDescriptorBufferAddress);
        const uint64_t addresses = param(r, RP::instanceAddressesAddress);
        const uint64_t indices = param(r, RP::instanceHeapIndicesAddress);
        if (!k.lists) {
            EXPECT_EQ(addresses, 0u);
            EXPECT_EQ(indices, 0u);
            continue;
        }
        const auto* list = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(addresses));
        const auto* slots = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(indices));
        ASSERT_NE(list, nullptr);
        ASSERT_NE(slots, nullptr);
        uint64_t first = 0, second = 0;
        uint32_t slot0 = 0, slot1 = 0;
        std::memcpy(&first, list, 8);
        std::memcpy(&slot0, slots, 4);
        if (k.array.empty()) {
            // The one entry an empty array still has names no structure.
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(slot0, 0u);
            continue;
        }
        std::memcpy(&second, list + 8, 8);
        std::memcpy(&slot1, slots + 4, 4);
        EXPECT_EQ(first, otherBuffer->_res.gpuAddress);
        EXPECT_EQ(second, otherBuffer->_res.gpuAddress + 1024);
        EXPECT_EQ(slot0, 7u);
        EXPECT_EQ(slot1, 9u);
    }
}

// Leaf sizes, maxima, encodings and triangle refit modes by kind, keyframes, per-primitive data and
// generation (4 and lower, 5 and higher).
TEST_F(BVHRefitTest, LeafLayoutsByKind)
{
    using G = Tarn::GeometryKind;
    struct Case {
        const char* name;
        G kind;
        uint32_t generation;
        uint32_t keyframes;
        uint64_t primitiveData;
        uint8_t pairing;
        Tarn::BuildKind build;
        uint32_t maxDepth;
        uint64_t instanceType;
        bool motionInstances;
        Tarn::BVHRefitLeafLayout want;
    };
    const Tarn::BuildKind T = Tarn::BuildKind::TopDown, M = Tarn::BuildKind::Medium;
    const Case cases[] = {
        {"pairs, top-down, depth 16", G::Triangle, 3, 1, 0, 2, T, 16, 0, false, {48, 64, 0, 3}},
        {"pairs, medium", G::Triangle, 3, 1, 0, 2, M, 16, 0, false, {48, 64, 0, 4}},
        {"pairs, top-down, depth 20", G::Triangle, 3, 1, 0, 2, T, 20, 0, false, {48, 64, 0, 4}},
        {"single triangles", G::Triangle, 3, 1, 0, 0, T, 16, 0, false, {48, 64, 0, 1}},
        {"generation 5 encoding mode 2", G::Triangle, 5, 1, 0, 0, T, 16, 0, false, {64, 64, 2, 1}},
        {"motion triangles", G::MotionTriangle, 3, 2, 0, 2, T, 16, 0, false, {96, 128, 3, 2}},
        {"motion triangles, generation 5", G::MotionTriangle, 5, 3, 0, 0, T, 16, 0, false, {84, 112, 3, 2}},
        {"triangles with primitive data", G::Triangle, 3, 1, 16, 0, T, 16, 0, false, {64, 96, 0, 1}},
        {"motion triangles with primitive data, generation 5", G::MotionTriangle, 5, 2, 16, 0, T, 16, 0, false, {92, 124, 3, 2}},
        {"boxes", G::BoundingBox, 3, 1, 0, 0, T, 16, 0, false, {48, 48, 4, 0}},
        {"motion boxes, generation 5", G::MotionBoundingBox, 5, 2, 0, 0, T, 16, 0, false, {60, 60, 5, 0}},
        {"boxes with primitive data, generation 5", G::BoundingBox, 5, 1, 8, 0, T, 16, 0, false, {40, 40, 4, 0}},
        {"motion boxes with primitive data", G::MotionBoundingBox, 3, 2, 8, 0, T, 16, 0, false, {96, 96, 5, 0}},
        {"curves, generation 5", G::Curve, 5, 1, 0, 0, T, 16, 0, false, {16, 16, 6, 0}},
        {"motion curves", G::MotionCurve, 3, 2, 0, 0, T, 16, 0, false, {32, 32, 7, 0}},
        {"motion curves with primitive data", G::MotionCurve, 3, 2, 4, 0, T, 16, 0, false, {48, 48, 7, 0}},
        {"instances", G::Instance, 3, 1, 0, 0, T, 16, 0, false, {128, 128, 9, 0}},
        {"user-ID instances", G::Instance, 5, 1, 0, 0, T, 16, 1, false, {128, 128, 10, 0}},
        {"motion instances", G::Instance, 3, 1, 0, 0, T, 16, 2, false, {48, 48, 12, 0}},
        {"motion instances with motion transforms, generation 5", G::Instance, 5, 1, 0, 0, T, 16, 2, true, {44, 44, 13, 0}},
        {"indirect instances", G::IndirectInstance, 3, 1, 0, 0, T, 16, 3, false, {128, 128, 11, 0}},
        {"indirect motion instances with motion transforms", G::IndirectInstance, 3, 1, 0, 0, T, 16, 4, true, {48, 48, 15, 0}},
        {"types above 4 count as 4", G::IndirectInstance, 3, 1, 0, 0, T, 16, 9, false, {48, 48, 14, 0}},
    };
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({triangles(64)});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tarn::BVHDescriptor d(3, api, true);
        d.geometryKind = k.kind;
        d.motionKeyframeCount = k.keyframes;
        d.primitiveDataSize = k.primitiveData;
        d.trianglePairing = k.pairing;
        d.buildKind = k.build;
        d.maxDepth = k.maxDepth;
        d.instanceDescriptorType = k.instanceType;
        d.motionTransformType = k.motionInstances ? 1 : 0;
        d.flags = static_cast<uint16_t>(k.motionInstances || k.keyframes > 1 ? d.flags | Tarn::BVHDescriptor::isMotion
                                                                             : d.flags & ~Tarn::BVHDescriptor::isMotion);
        const Tarn::BVHRefitLeafLayout l = Tarn::bvhRefitLeafLayout(d, k.generation);
        EXPECT_EQ(l.leafRecordSize, k.want.leafRecordSize);
        EXPECT_EQ(l.leafRecordSizeMax, k.want.leafRecordSizeMax);
        EXPECT_EQ(l.leafEncoding, k.want.leafEncoding);
        EXPECT_EQ(l.triangleRefitMode, k.want.triangleRefitMode);
    }
    // A primitive structure without geometries has no leaf layout.
    Tarn::BVHDescriptor empty(3, primitives({}), true);
    const Tarn::BVHRefitLeafLayout none = Tarn::bvhRefitLeafLayout(empty, 3);
    EXPECT_EQ(none.leafRecordSize + none.leafRecordSizeMax + none.leafEncoding + none.triangleRefitMode, 0u);
    // Multi-QTB refit for bottom-up builds follows its own switch.
    Tarn::bvhRefitTunables().enableMultiQtbRefitForPLOC = true;
    Tarn::BVHDescriptor medium(3, api, true);
    medium.trianglePairing = 2;
    medium.buildKind = M;
    EXPECT_EQ(Tarn::bvhRefitLeafLayout(medium, 3).triangleRefitMode, 3);
}

TEST_F(BVHRefitTest, KeyframesFallbackAndTrace)
{
    // Two and three keyframes: the keyframe fields; QTB refit only below three.
    for (uint32_t keyframes : {2u, 3u}) {
        SCOPED_TRACE(keyframes);
        KLNPrimitiveAccelerationStructureDescriptor api = primitives({motionTriangles(64, keyframes)}, 0, keyframes);
        api.motionStartTime = 0.5f;
        api.motionEndTime = 2.0f;
        api.motionStartBorderMode = 1;
        api.motionEndBorderMode = 1;
        const Tarn::BVHRefit& r = refit(api, 1);
        EXPECT_EQ(param(r, RP::motionKeyframeCount), keyframes);
        EXPECT_EQ(param(r, RP::keyframeStride), 64u);
        EXPECT_EQ(param(r, RP::motionStartTime), 0x3F000000u);
        EXPECT_EQ(param(r, RP::motionEndTime), 0x40000000u);
        EXPECT_EQ(param(r, RP::motionStartBorderMode), 1u);
        EXPECT_EQ(param(r, RP::motionEndBorderMode), 1u);
        EXPECT_EQ(param(r, RP::qtbEnabled), 1u);
        EXPECT_EQ(param(r, RP::qtbRefitEnabled), keyframes < 3 ? 1u : 0u);
    }
    // The non-indexed fallback: refittable or fast-build descriptors below generation 5.
    struct Fallback {
        uint64_t usage;
        uint32_t generation;
        bool want;
    };
    for (const Fallback& f : {Fallback{0, 3, false}, Fallback{KLNAccelerationStructureUsageRefit, 3, true},
                              Fallback{KLNAccelerationStructureUsagePreferFastBuild, 4, true},
                              Fallback{KLNAccelerationStructureUsageRefit, 5, false}}) {
        Tarn::BVHDescriptor d(f.generation, primitives({boxes(8)}, f.usage), true);
        EXPECT_EQ(Tarn::bvhRefitForceNonIndexedFallback(d, f.generation), f.want) << f.usage << " " << f.generation;
    }
    // With device tracing on, a refit with a block emits its trace event; one without emits none.
    GantryClearTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(true);
    refit(primitives({boxes(300)}), 0);
    refit(primitives({boxes(300)}), 1);
    GantrySetDeviceTracingForTesting(false);
    const std::vector<GantryTraceEventRecord> events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventClass, 0x80u);
    EXPECT_EQ(events[0].code, 0x301u);
    EXPECT_EQ(events[0].words[0], 300u);
    EXPECT_EQ(events[0].words[1] + events[0].words[2] + events[0].words[3], 0u);
}

// A builder that does not defer encodes the refit at once; one that defers queues it and the flush
// encodes it through the builder's own encodings.
TEST_F(BVHRefitTest, ImmediateAndFlushedRefits)
{
    builder->defersCommands = false;
    ASSERT_TRUE(Tarn::encodeRefitAccelerationStructure(*builder, source.get(), primitives({boxes(500)}), nullptr, 1));
    EXPECT_TRUE(builder->batches.empty());
    EXPECT_EQ(launcher.inner.kernels(), (std::vector<uint32_t>{96, 98}));

    // A new builder: its flush hands refits to its own encodings.
    open(KLNDispatchTypeConcurrent);
    builder->setLauncher(&launcher);
    launcher.inner.launches.clear();
    refit(primitives({boxes(500)}), 1);
    EXPECT_TRUE(launcher.inner.launches.empty());
    builder->flush();
    EXPECT_EQ(launcher.inner.kernels(), (std::vector<uint32_t>{96, 98}));
    // A source without memory is refused.
    EXPECT_FALSE(Tarn::encodeRefitAccelerationStructure(*builder, nullptr, primitives({boxes(8)}), nullptr, 1));
}

// ---- plans -------------------------------------------------------------------------------------------

// Small and medium structures: kernel 96 sizes the passes on the GPU, 98 refits (pass values 0, or 1 and
// 2 for medium structures), 100 the QTB nodes.
TEST_F(BVHRefitTest, PLOCRefitPlans)
{
    using B = Tarn::BuildKind;
    struct Case {
        const char* name;
        Api api;
        uint64_t options;
        B build;
        uint32_t primitives;
        uint32_t fixedSmall;
        std::vector<std::string> sequence;
        std::array<uint16_t, 3> sizes;  // refit threadgroup, QTB width, QTB threadgroup
        std::vector<uint32_t> passes;   // slot 11 of each kernel 98
        int refitMode = -1;             // replaces the block's triangle refit mode
    };
    const Case cases[] = {
        {"500 boxes", api(primitives({boxes(500)})), 1, B::Small, 500, 0, {"k96 g1x1", "|", "k98 @0"}, {64, 0, 0}, {0}},
        {"20000 boxes", api(primitives({boxes(500)})), 1, B::Small, 20000, 0, {"k96 g1x1", "|", "k98 @0"}, {1024, 0, 0}, {0}},
        {"a fixed small size", api(primitives({boxes(500)})), 1, B::Small, 500, 100, {"k96 g1x1", "|", "k98 @0"}, {128, 0, 0}, {0}},
        {"medium boxes", api(primitives({boxes(500)})), 2, B::Medium, 500, 0, {"k96 g1x1", "|", "k98 @0", "|", "k98 @2"}, {1024, 0, 0}, {1, 2}},
        // Refit mode 3: the wide QTB variant.
        {"wide QTB", api(primitives({triangles(500)})), 1, B::Small, 500, 0, {"k96 g2x1", "|", "k98 @0", "k100 @1"}, {64, 4, 1024}, {0}, 3},
        {"medium QTB", api(primitives({triangles(500, false)})), 1, B::Medium, 500, 0,
         {"k96 g2x1", "|", "k98 @0", "k100 @1", "|", "k98 @2"}, {1024, 1, 640}, {1, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reopen(KLNDispatchTypeConcurrent);
        Tarn::bvhRefitTunables().smallRefitThreadgroupSize = k.fixedSmall;
        Tarn::BVHRefit& r = refit(*k.api, k.options);
        r.descriptor->buildKind = k.build;
        r.descriptor->primitiveCount = k.primitives;
        // Medium structures are sized by their subtree capacity (16384 / 16 threads), small ones by their
        // primitive count.
        r.descriptor->mediumSubtreeCapacity = 16384;
        if (k.refitMode >= 0) sysRecordSet(std::span<uint8_t>(r.params.cpuAddress, 128), RP::triangleRefitMode, k.refitMode);
        if (k.name == std::string("medium QTB")) {
            ASSERT_EQ(param(r, RP::triangleRefitMode), 1u);
        }
        const uint64_t block = r.params.gpuAddress;
        builder->flush();
        ASSERT_FALSE(launcher.inner.launches.empty());
        const RecordedLaunch& first = launcher.inner.launches.front();
        launcher.argumentsBase = first.bufferAt(9);
        // The log was written with no base: redo the short forms of the indirect launches.
        std::vector<std::string> got;
        size_t n = 0;
        for (const std::string& s : log) {
            if (s == "|") {
                got.push_back(s);
                continue;
            }
            const RecordedLaunch& l = launcher.inner.launches[n++];
            std::string t = "k" + std::to_string(l.kernel);
            if (l.shape.kind == Kind::Indirect) t += " @" + std::to_string((l.shape.indirectAddress - launcher.argumentsBase) / 24);
            else t += " g" + std::to_string(l.shape.grid[0]) + "x" + std::to_string(l.shape.threadsPerThreadgroup[0]);
            got.push_back(t);
            EXPECT_EQ(l.bufferAt(7), block);
        }
        EXPECT_EQ(got, k.sequence);
        const std::vector<uint8_t>* sizes = first.constantAt(8);
        ASSERT_NE(sizes, nullptr);
        ASSERT_EQ(sizes->size(), 6u);
        std::array<uint16_t, 3> s{};
        std::memcpy(s.data(), sizes->data(), 6);
        EXPECT_EQ(s, k.sizes);
        std::vector<uint32_t> passes;
        for (const RecordedLaunch& l : launcher.inner.launches) {
            if (l.kernel != 98) continue;
            const std::vector<uint8_t>* v = l.constantAt(11);
            ASSERT_NE(v, nullptr);
            uint32_t p = 0;
            std::memcpy(&p, v->data(), 4);
            passes.push_back(p);
        }
        EXPECT_EQ(passes, k.passes);
        // The arguments kernel 96 fills start zeroed.
        const auto* args = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(launcher.argumentsBase));
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(args, args + 72), std::vector<uint8_t>(72, 0));
    }
}

// Top-down structures: kernel 132 sizes one pass per level below the root (and the QTB pass), 116 (8
// threads per node, levels below the size class) or 118 refits each level, 116 the root, 120 the QTB
// nodes.
TEST_F(BVHRefitTest, LevelRefitPlans)
{
    struct Case {
        const char* name;
        Api api;
        uint64_t options;
        uint32_t maxDepth;
        int32_t generation;
        std::vector<std::string> sequence;
        // The pass records: count offset and threads per node, by pass index.
        std::vector<std::pair<uint64_t, uint32_t>> passes;
        uint32_t threadgroupMemory;
        bool wide = false;  // the block's triangle refit mode set to 3
    };
    const Case cases[] = {
        {"depth 1", api(primitives({boxes(64)})), 1, 1, 3, {"k116 g1x8"}, {}, 1536},
        {"depth 10, size class 6", api(primitives({boxes(64)})), 1, 10, 3,
         {"k132 g1x9", "|", "k118 @8", "|", "k118 @7", "|", "k118 @6", "|", "k118 @5", "|", "k116 @4", "|", "k116 @3", "|",
          "k116 @2", "|", "k116 @1", "|", "k116 @0", "|", "k116 g1x8"},
         {{132, 8}, {136, 8}, {140, 8}, {144, 8}, {148, 8}, {152, 1}, {156, 1}, {160, 1}, {164, 1}},
         1536},
        // The wide QTB variant: a QTB pass of width 4 after the root.
        {"depth 3 with wide QTB nodes, generation 5", api(primitives({triangles(64)})), 1, 3, 5,
         {"k132 g1x3", "|", "k116 @1", "|", "k116 @0", "|", "k116 g1x8", "k120 @2"}, {{132, 8}, {136, 8}, {8, 4}}, 2688, true},
        // Instance structures take the instance variant of the level kernels.
        {"instances", api(instances(4)), 0, 2, 3, {"k132 g1x1", "|", "k116 @0 v", "|", "k116 g1x8 v"}, {{132, 8}}, 1536},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reopen(KLNDispatchTypeConcurrent);
        Tarn::BVHRefit& r = refit(*k.api, k.options);
        r.descriptor->buildKind = Tarn::BuildKind::TopDown;
        r.descriptor->maxDepth = k.maxDepth;
        if (k.wide) sysRecordSet(std::span<uint8_t>(r.params.cpuAddress, 128), RP::triangleRefitMode, 3);
        builder->riaBvhGen = k.generation;
        builder->sizeClass = 6;
        builder->flush();
        // The arguments' base: the first pass record's arguments address.
        std::vector<std::string> got;
        const RecordedLaunch* sizing = nullptr;
        for (const RecordedLaunch& l : launcher.inner.launches)
            if (l.kernel == 132) sizing = &l;
        uint64_t base = 0;
        const uint8_t* records = nullptr;
        if (sizing) {
            records = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(sizing->bufferAt(2)));
            ASSERT_NE(records, nullptr);
            std::memcpy(&base, records + 8, 8);
            const std::vector<uint8_t>* m = sizing->constantAt(1);
            ASSERT_NE(m, nullptr);
            uint32_t count = 0;
            std::memcpy(&count, m->data(), 4);
            EXPECT_EQ(count, k.passes.size());
        }
        size_t n = 0;
        for (const std::string& s : log) {
            if (s == "|") {
                got.push_back(s);
                continue;
            }
            const RecordedLaunch& l = launcher.inner.launches[n];
            std::string t = "k" + std::to_string(l.kernel);
            if (l.shape.kind == Kind::Indirect) t += " @" + std::to_string((l.shape.indirectAddress - base) / 24);
            else t += " g" + std::to_string(l.shape.grid[0]) + "x" + std::to_string(l.shape.threadsPerThreadgroup[0]);
            if (launcher.variants[n].value_or(false)) t += " v";
            // The sizing kernel has no variant; the level kernels say which they take.
            EXPECT_EQ(launcher.variants[n].has_value(), l.kernel != 132);
            got.push_back(t);
            ++n;
        }
        EXPECT_EQ(got, k.sequence);
        for (size_t i = 0; i < k.passes.size(); ++i) {
            SCOPED_TRACE(i);
            SysRecord<Tarn::BVHTopDownRefitPassLayout> p;
            std::memcpy(p.bytes, records + 40 * i, 40);
            EXPECT_EQ(p.mismatches({{"sourceAddress", sourceAddress()},
                                    {"argumentsAddress", base + 24 * i},
                                    {"countBaseOffset", 120},
                                    {"countOffset", k.passes[i].first},
                                    {"threadsPerNode", k.passes[i].second}}),
                      "");
            // Every argument set starts as {0, 1, 1, 32, 1, 1}.
            const auto* a = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(base + 24 * i));
            ASSERT_NE(a, nullptr);
            uint32_t words[6];
            std::memcpy(words, a, 24);
            EXPECT_EQ(std::vector<uint32_t>(words, words + 6), (std::vector<uint32_t>{0, 1, 1, 32, 1, 1}));
        }
        EXPECT_EQ(c->driverArgs->words[Tarn::ComputeDriverArgumentTable::kThreadgroupMemoryLengthsWord], k.threadgroupMemory);
    }
}

// Refits that ask for nothing encode nothing, not even their copy; preparatory copies come first, each
// followed by an ordering point.
TEST_F(BVHRefitTest, SkippedRefitsAndPreparatoryCopies)
{
    Ref<TestStructure> elsewhere = TestStructure::make(otherBuffer.get(), 0, 4096);
    struct Case {
        const char* name;
        Api api;
        uint64_t options;
        bool outOfPlace;
        std::vector<std::string> sequence;
    };
    const Case cases[] = {
        {"triangles without options, out of place", api(primitives({triangles(64)})), 0, true, {}},
        {"no instances, no options", api(instances(0)), 0, false, {}},
        {"no instances, vertex data", api(instances(0)), 1, false, {"k132 g1x1", "|", "k116 @ v", "|", "k116 g1x8 v"}},
        {"boxes out of place", api(primitives({boxes(64)})), 1, true, {"copy1", "|", "k132 g1x1", "|", "k116 @", "|", "k116 g1x8"}},
        // Curves with vertex data: the control points are copied into the target first (one column per
        // control point, one row per keyframe).
        {"curves", api(primitives({curves(10, 40)})), 1, false, {"k127 t40/32", "|", "k132 g1x1", "|", "k116 @", "|", "k116 g1x8"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reopen(KLNDispatchTypeConcurrent);
        Tarn::BVHRefit& r = refit(*k.api, k.options, k.outOfPlace ? elsewhere.get() : nullptr);
        r.descriptor->buildKind = Tarn::BuildKind::TopDown;
        r.descriptor->maxDepth = 2;
        std::vector<std::string> got;
        for (std::string s : flushed()) {
            if (const size_t at = s.find(" @"); at != std::string::npos) s.erase(at + 2, s.find(' ', at + 2) - at - 2);
            got.push_back(s);
        }
        EXPECT_EQ(got, k.sequence);
        if (k.outOfPlace && !k.sequence.empty()) {
            ASSERT_EQ(encodings.copies.size(), 1u);
            EXPECT_EQ(encodings.copies[0].first, source.get());
            EXPECT_EQ(encodings.copies[0].second, elsewhere.get());
        }
        encodings.copies.clear();
    }
}

// Several refits in one call (refit coalescing on): small refits one by one, the top-down refits one
// dispatch per level for all of them (kernel 101 builds each level's work), then their roots; the refit
// kernels wait for the substreams of preparatory work and pending copies, and for nothing else.
TEST_F(BVHRefitTest, TheCoalescedPath)
{
    Tarn::bvhBuilderTunables().coalesceRefits = true;
    Ref<TestStructure> second = TestStructure::make(buffer.get(), 16384, 4096);
    Ref<TestStructure> third = TestStructure::make(buffer.get(), 32768, 4096);
    Ref<TestStructure> elsewhere = TestStructure::make(otherBuffer.get(), 0, 4096);
    Ref<TestStructure> elsewhere2 = TestStructure::make(otherBuffer.get(), 8192, 4096);
    struct Case {
        const char* name;
        uint64_t firstOptions;
        bool outOfPlace;
        std::vector<std::string> sequence;  // waits as "w<n>", n counted from the flush's first substream
    };
    const Case cases[] = {
        {"nothing to wait for", 1, false,
         {"k96 g1x1", "|", "k98 @", "k101 g1x32", "|", "k115 @", "|", "k101 g1x32", "|", "k115 @", "|", "k115 t16/8"}},
        // Per-primitive data asked for: a preparation substream (1) the refit kernels wait for.
        {"a preparation substream", 3, false,
         {"k96 g1x1 w1", "|", "k98 @ w1", "k101 g1x32 w1", "|", "k115 @ w1", "|", "k101 g1x32 w1", "|", "k115 @ w1", "|",
          "k115 t16/8 w1"}},
        // Out-of-place refits: one copy of both pairs in a substream of its own (1).
        {"pending copies", 1, true,
         {"copy2", "k96 g1x1 w1", "|", "k98 @ w1", "k101 g1x32 w1", "|", "k115 @ w1", "|", "k101 g1x32 w1", "|", "k115 @ w1",
          "|", "k115 t16/8 w1"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reopen(KLNDispatchTypeConcurrent);
        auto queue = [&](GantryKilnAccelerationStructure* s, uint64_t options, GantryKilnAccelerationStructure* d,
                         Tarn::BuildKind kind, uint32_t depth) {
            EXPECT_TRUE(Tarn::encodeRefitAccelerationStructure(*builder, s, primitives({boxes(64)}), d, options));
            Tarn::BVHRefit& r = builder->batches.back().refits.back();
            r.descriptor->buildKind = kind;
            r.descriptor->maxDepth = depth;
            return r.params.gpuAddress;
        };
        const uint64_t tableEntries[] = {
            queue(source.get(), k.firstOptions, k.outOfPlace ? elsewhere.get() : nullptr, Tarn::BuildKind::TopDown, 3),
            queue(second.get(), 1, k.outOfPlace ? elsewhere2.get() : nullptr, Tarn::BuildKind::TopDown, 2),
        };
        // A small refit, in place.
        queue(third.get(), 1, nullptr, Tarn::BuildKind::Small, 1);
        ASSERT_EQ(builder->batches.size(), 1u);
        ASSERT_EQ(builder->batches.back().refits.size(), 3u);
        const uint32_t base = static_cast<uint32_t>(c->virtualSubstreams.size());
        std::vector<std::string> got;
        for (std::string s : flushed()) {
            if (const size_t at = s.find(" @"); at != std::string::npos) s.erase(at + 2, s.find(' ', at + 2) - at - 2);
            if (const size_t at = s.find(" w"); at != std::string::npos) s = s.substr(0, at + 2) + std::to_string(std::stoul(s.substr(at + 2)) - base);
            got.push_back(s);
        }
        EXPECT_EQ(got, k.sequence);
        // The first level pass (level 2): kind 1, the level, the size class and two widths of 32; the
        // coalesced record names the shared scratch, the table of both blocks, the count and the level.
        const RecordedLaunch* pass = nullptr;
        for (const RecordedLaunch& l : launcher.inner.launches)
            if (l.kernel == 101 && !pass) pass = &l;
        ASSERT_NE(pass, nullptr);
        const std::vector<uint8_t>* level = pass->constantAt(8);
        const std::vector<uint8_t>* params = pass->constantAt(7);
        ASSERT_NE(level, nullptr);
        ASSERT_NE(params, nullptr);
        uint32_t words[5];
        std::memcpy(words, level->data(), 20);
        EXPECT_EQ(std::vector<uint32_t>(words, words + 5), (std::vector<uint32_t>{1, 2, builder->sizeClass, 32, 32}));
        SysRecord<Tarn::BVHCoalescedRefitParamsLayout> p;
        std::memcpy(p.bytes, params->data(), 40);
        EXPECT_NE(p.get(Tarn::BVHCoalescedRefitParamsLayout::scratchAddress), 0u);
        EXPECT_EQ(p.mismatches({{"scratchEntries", 2}, {"refitCount16", 2}, {"refitCount", 2}, {"level", 2}}), "");
        const auto* table = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(p.get(Tarn::BVHCoalescedRefitParamsLayout::tableAddress)));
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(std::memcmp(table, tableEntries, 16), 0);
        encodings.copies.clear();
    }
}

// Refits encoded at once on a concurrent context, launched for real and decoded from the compute kick:
// a small structure's sizing launch and indirect refit; a top-down structure of depth 3: the sizing
// launch of 2 threads, two indirect levels and the root's 8 threads.
TEST_F(BVHRefitTest, RefitsAreDecodedFromTheComputeKick)
{
    struct Case {
        const char* name;
        Tarn::BuildKind kind;
        std::vector<std::string> launches;
    };
    const Case cases[] = {
        {"small", Tarn::BuildKind::Small, {"launch:1", "indirect"}},
        {"top-down", Tarn::BuildKind::TopDown, {"launch:2", "indirect", "indirect", "launch:8"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reopen(KLNDispatchTypeConcurrent);
        RecordingLauncher real(c);
        builder->setLauncher(&real);
        Tarn::BVHRefit& r = refit(primitives({boxes(500)}), 1);
        r.descriptor->buildKind = k.kind;
        r.descriptor->maxDepth = 3;
        // Encoded directly, the refit reports whether every launch was made.
        std::vector<Tarn::BVHRefit> one;
        one.push_back(std::move(r));
        builder->batches.clear();
        ASSERT_TRUE(Tarn::encodeBVHRefits(*builder, std::span<Tarn::BVHRefit>(one)));
        std::vector<std::string> launches;
        for (const std::string& s : summary(finish()))
            if (s.rfind("launch", 0) == 0 || s == "indirect") launches.push_back(s);
        EXPECT_EQ(launches, k.launches);
    }
}

}  // namespace
}  // namespace TarnTest
