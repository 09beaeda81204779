// Top-down builds encoded: the counter kernel of the set-up, instance conversion with its warning, leaf
// bounds by kind, the level loop with its batch, split and subtree kernels and the final kernel, the
// SAH-aware wide build and the hardware node encoding with its threadgroup memory and closing copies,
// and a build through the entry and the flush decoded from the compute kick.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "memory/tarna_buffer.h"
#include "raytracing/bvh_debug_log.h"
#include "raytracing/bvh_top_down_build.h"
#include "raytracing/bvh_top_down_builds.h"
#include "raytracing/bvh_top_down_setup.h"
#include "tests/raytracing/bvh_build_fixture.h"

namespace TarnTest {
namespace {

using Bindings = Tarn::GBVHBindingsLayout;
using Settings = Tarn::GBVHSettingsLayout;
using Wide = Tarn::BVHWideBuildParamsLayout;
using Encode = Tarn::BVHTopDownEncodeParamsLayout;
constexpr uint32_t kMemoryWord = Tarn::ComputeDriverArgumentTable::kThreadgroupMemoryLengthsWord;

// Records each launch and the threadgroup memory lengths 0 to 10 as they stood when it was made.
class MemoryLauncher final : public Tarn::BVHKernelLauncher {
public:
    explicit MemoryLauncher(Tarn::HAL300::EncoderComputeServiceA*& c) : _c(c) {}
    bool launch(const Tarn::BVHKernelDispatch& d) override
    {
        std::array<uint32_t, 11> m{};
        for (uint32_t i = 0; i < m.size(); ++i) m[i] = _c->driverArgs->words[kMemoryWord + i];
        memory.push_back(m);
        variants.push_back(d.variant);
        return inner.launch(d);
    }
    RecordingLauncher inner;
    std::vector<std::array<uint32_t, 11>> memory;
    std::vector<std::optional<bool>> variants;

private:
    Tarn::HAL300::EncoderComputeServiceA*& _c;
};

class BVHTopDownBuildsTest : public BVHBuildTest {
protected:
    void SetUp() override
    {
        BVHBuildTest::SetUp();
        if (HasFatalFailure()) return;
        builder->setLauncher(&memory);
    }
    // Plans and enters one top-down build (queued); its record.
    Tarn::BVHTopDownBuild* topDown(const KLNAccelerationStructureDescriptor& api,
                                   const std::function<void(Tarn::BVHDescriptor&)>& change = {})
    {
        if (!build(api, Tarn::BuildKind::TopDown, change)) return nullptr;
        Tarn::BVHTopDownBuild& r = builder->batches.back().topDownBuilds.at(0);
        R = fieldOf(r.bindings, Bindings::levelIndirectArguments);
        F = fieldOf(r.bindings, Bindings::finalIndirectArguments);
        W = r.wideBuildIndirectBase;
        return &r;
    }
    bool encode(Tarn::BVHTopDownBuild& r)
    {
        memory.inner.launches.clear();
        memory.memory.clear();
        memory.variants.clear();
        return Tarn::encodeTopDownBuilds(*builder, std::span<Tarn::BVHTopDownBuild>(&r, 1));
    }
    const std::vector<RecordedLaunch>& launches() const { return memory.inner.launches; }
    // A launch in short: "k<kernel>", then "@R+<n>" / "@F" / "@W+<n>" for indirect launches over the
    // per-level records, the final record or the wide build's records ("@c" for a record a counted
    // dispatch wrote), " g<groups>x<threads>" or " t<threads>/<per group>".
    std::string form(const RecordedLaunch& l) const
    {
        std::string s = "k" + std::to_string(l.kernel);
        const uint64_t a = l.shape.indirectAddress;
        switch (l.shape.kind) {
        case Tarn::BVHKernelShape::Kind::Indirect:
            if (R && a >= R && a < R + 144) return s + "@R+" + std::to_string(a - R);
            if (F && a == F) return s + "@F";
            if (W && a >= W && a < W + 336) return s + "@W+" + std::to_string(a - W);
            return s + "@c";
        case Tarn::BVHKernelShape::Kind::Threadgroups:
            return s + " g" + std::to_string(l.shape.grid[0]) + "x" + std::to_string(l.shape.threadsPerThreadgroup[0]);
        case Tarn::BVHKernelShape::Kind::Threads:
            return s + " t" + std::to_string(l.shape.grid[0]) + "/" + std::to_string(l.shape.threadsPerThreadgroup[0]);
        }
        return s;
    }
    std::vector<std::string> sequence() const
    {
        std::vector<std::string> out;
        for (const RecordedLaunch& l : launches()) out.push_back(form(l));
        return out;
    }
    // The launches from the first of `kernel` on (all when it is not there).
    std::vector<std::string> from(uint32_t kernel) const
    {
        std::vector<std::string> all = sequence();
        for (size_t i = 0; i < launches().size(); ++i)
            if (launches()[i].kernel == kernel) return std::vector<std::string>(all.begin() + i, all.end());
        return all;
    }

    MemoryLauncher memory{c};
    uint64_t R = 0, F = 0, W = 0;
};

// Non-wide builds of the given kind (the level count is the descriptor's depth).
void narrow(Tarn::BVHDescriptor& d) { d.flags &= ~Tarn::BVHDescriptor::sahAwareWideBuild; }

// The set-up's counter kernel: 32 threads in one threadgroup of the pipeline's maximum, the block holding
// 6 at slot 0 and member 61 at slot 1. A wide build's record has no encoding parameters, counters or
// prefix-sum groups; a node-encoded one has 504 bytes of parameters (488 for indirect instances) and
// member 49 as its counters.
TEST_F(BVHTopDownBuildsTest, TheSetUpRunsTheCounterKernelAndFillsTheRecordByVariant)
{
    Tarn::BVHTopDownBuild* wide = topDown(primitives({boxes(100)}), [](Tarn::BVHDescriptor& d) { d.flags |= Tarn::BVHDescriptor::sahAwareWideBuild; });
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(launches().size(), 1u);
    const RecordedLaunch& counter = launches()[0];
    EXPECT_EQ(form(counter), "k129 t32/1024");
    EXPECT_EQ(fieldAt(counter.bufferAt(0), 8, sysByteField("value", 0, 8)), 6u);
    EXPECT_EQ(counter.bufferAt(1), plan->topDown.members[61].buffer().gpuAddress);
    EXPECT_EQ(wide->encodeParameters.gpuAddress, 0u);
    EXPECT_EQ(wide->counters.gpuAddress, 0u);
    EXPECT_EQ(wide->prefixSumInputs[0].gpuAddress, 0u);
    EXPECT_EQ(wide->wideBuildParameters.length, 632u);
    EXPECT_EQ(wide->wideBuildIndirectBase, plan->topDown.members[59].buffer().gpuAddress);
    EXPECT_EQ(fieldOf(wide->wideBuildParameters, Wide::destination), destinationAddress());

    struct Case {
        const char* name;
        bool indirect;
        uint64_t size;
    };
    for (const Case& tc : {Case{"instances", false, 504}, Case{"indirect instances", true, 488}}) {
        SCOPED_TRACE(tc.name);
        open();
        builder->setLauncher(&memory);
        memory.inner.launches.clear();
        Tarn::BVHTopDownBuild* r = topDown(instances(10, tc.indirect ? 3 : 0), [&](Tarn::BVHDescriptor& d) {
            narrow(d);
            d.instanceCount = 10;
            if (tc.indirect) {
                d.geometryKind = Tarn::GeometryKind::IndirectInstance;
                d.instanceCountBufferAddress = 0x7000;
            }
        });
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->encodeParameters.length, tc.size);
        EXPECT_EQ(r->counters.gpuAddress, plan->topDown.members[49].buffer().gpuAddress);
        EXPECT_EQ(r->prefixSumInputs[1].gpuAddress, plan->topDown.members[37].buffer().gpuAddress);
        EXPECT_EQ(r->prefixSumOutputs[0].gpuAddress, plan->topDown.members[38].buffer().gpuAddress);
        EXPECT_EQ(r->instanceArguments.length, 64u);
        EXPECT_EQ(r->wideBuildParameters.gpuAddress, 0u);
        // The instance arguments count through the application's buffer or an inline copy of 10.
        const uint64_t count = fieldOf(r->instanceArguments, Tarn::BVHTopDownInstanceArgumentsLayout::instanceCountAddress);
        if (tc.indirect) {
            EXPECT_EQ(count, 0x7000u);
        } else {
            EXPECT_EQ(fieldAt(count, 4, sysByteField("count", 0, 4)), 10u);
        }
    }
}

// Instance conversion by descriptor type: types 0, 1 and 3 ignore a motion transform type with the
// warning; types 2 and 4 take their motion kernels; an unknown type converts nothing, and neither does an
// empty instance structure (no warning either). The kernel reads the instance arguments at slot 6.
TEST_F(BVHTopDownBuildsTest, InstanceConversionKernelsByTypeWithTheMotionWarning)
{
    struct Case {
        uint64_t type;
        uint64_t transformType;
        uint32_t count;
        uint32_t kernel;  // 0: none
        bool warning;
    };
    const Case cases[] = {
        {0, 0, 10, 16, false}, {0, 1, 10, 16, true}, {1, 1, 10, 17, true},  {2, 0, 10, 19, false}, {2, 1, 10, 21, false},
        {3, 1, 10, 18, true},  {4, 0, 10, 20, false}, {4, 1, 10, 22, false}, {5, 1, 10, 0, false},  {0, 1, 0, 0, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE("type " + std::to_string(tc.type) + " transform " + std::to_string(tc.transformType) + " count " +
                     std::to_string(tc.count));
        open();
        builder->setLauncher(&memory);
        const uint64_t apiType = tc.type > 4 ? 0 : tc.type;
        Tarn::BVHTopDownBuild* r = topDown(instances(tc.count, apiType, tc.type == 2 || tc.type == 4 ? 4 : 0), [&](Tarn::BVHDescriptor& d) {
            narrow(d);
            d.instanceCount = tc.count;
            d.instanceDescriptorType = tc.type;
            d.motionTransformType = tc.transformType;
        });
        ASSERT_NE(r, nullptr);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(encode(*r));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, tc.warning ? "Tarn: Motion transform type is not respected for this leaf type\n" : "");
        ASSERT_FALSE(launches().empty());
        if (tc.kernel) {
            EXPECT_EQ(form(launches()[0]), "k" + std::to_string(tc.kernel) + " t10/32");
            EXPECT_EQ(launches()[0].bufferAt(6), r->instanceArguments.gpuAddress);
            EXPECT_EQ(launches()[1].kernel, Tarn::kBVHKernelTopDownNodes);
        } else {
            EXPECT_EQ(launches()[0].kernel, Tarn::kBVHKernelTopDownNodes);
        }
    }
}

// The leaf-bound kernels A and B by geometry kind, in threadgroups of min(P + 31, 1024) rounded down to
// 32 threads, ceil(P / 1024) of them, after node initialisation over inner x branching threads; index 4
// holds TG / 32 x 4 bytes (16-aligned) and index 5 six times that (fourteen with motion). No primitives:
// no leaf kernels.
TEST_F(BVHTopDownBuildsTest, LeafBoundKernelsByKindAndTheirThreadgroupMemory)
{
    struct Case {
        const char* name;
        std::function<Tarn::BVHTopDownBuild*()> make;
        std::vector<std::string> kernels;  // A and B
        uint32_t memory4, memory5;
    };
    auto narrowed = [this](const KLNAccelerationStructureDescriptor& api, bool motion = false, uint32_t count = 0) {
        return topDown(api, [=](Tarn::BVHDescriptor& d) {
            narrow(d);
            if (motion) d.flags |= Tarn::BVHDescriptor::isMotion;
            if (count) d.instanceCount = d.primitiveCount = count;
        });
    };
    const Case cases[] = {
        {"100 triangles", [&] { return narrowed(primitives({triangles(100)})); }, {"k156 g1x128", "k161 g1x128"}, 16, 96},
        {"100 boxes", [&] { return narrowed(primitives({boxes(100)})); }, {"k157 g1x128", "k162 g1x128"}, 16, 96},
        {"5000 boxes", [&] { return narrowed(primitives({boxes(5000)})); }, {"k157 g5x1024", "k162 g5x1024"}, 128, 768},
        {"1 box", [&] { return narrowed(primitives({boxes(1)})); }, {"k157 g1x32", "k162 g1x32"}, 16, 32},
        {"100 curves", [&] { return narrowed(primitives({curves(100, 200)})); }, {"k158 g1x128", "k163 g1x128"}, 16, 96},
        {"100 motion boxes", [&] { return narrowed(primitives({boxes(100)}), true); }, {"k157 g1x128", "k162 g1x128"}, 16, 224},
        {"100 instances", [&] { return narrowed(instances(100), false, 100); }, {"k159 g1x128", "k164 g1x128"}, 16, 96},
        {"100 motion instances", [&] { return narrowed(instances(100), true, 100); }, {"k160 g1x128", "k165 g1x128"}, 16, 224},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        builder->setLauncher(&memory);
        Tarn::BVHTopDownBuild* r = tc.make();
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(encode(*r));
        std::vector<std::string> got = from(Tarn::kBVHKernelTopDownNodes);
        ASSERT_GE(got.size(), 4u);
        const uint64_t nodes = r->descriptor->maxInnerNodeCount() * r->descriptor->branchingFactor;
        EXPECT_EQ(got[0], "k152 t" + std::to_string(nodes) + "/32");
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 3), tc.kernels);
        EXPECT_EQ(got[3], "k151 g1x64");
        const size_t a = launches().size() - got.size() + 1;
        EXPECT_EQ(memory.memory[a][4], tc.memory4);
        EXPECT_EQ(memory.memory[a + 1][5], tc.memory5);
    }
    // No primitives: node initialisation, then the level loop's initialisation.
    open();
    builder->setLauncher(&memory);
    Tarn::BVHTopDownBuild* r = topDown(primitives({boxes(100)}), [](Tarn::BVHDescriptor& d) {
        narrow(d);
        d.primitiveCount = 0;
    });
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(encode(*r));
    std::vector<std::string> got = from(Tarn::kBVHKernelTopDownNodes);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], "k151 g1x64");
}

// The level loop from its initialisation (kernel 151) to the final kernel, by flags: three inner
// iterations per level; batched builds add the batch kernels around the split kernel; motion takes the
// kernels one up; the inner-node limit runs one level less and then the subtree kernel; temporal splitting
// adds kernels 150 and 147.
TEST_F(BVHTopDownBuildsTest, TheLevelLoopRunsItsBatchSplitAndFinalKernels)
{
    auto repeat = [](std::vector<std::string> step, uint32_t times, std::vector<std::string> head, std::vector<std::string> tail) {
        for (uint32_t i = 0; i < times; ++i) head.insert(head.end(), step.begin(), step.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<std::string> plain = {"k140@R+0", "k168@R+24"};
    const std::vector<std::string> batched = {"k142@R+48", "k140@R+0", "k143@R+72", "k145@R+72", "k168@R+24"};
    const std::vector<std::string> motion = {"k142@R+48", "k141@R+0", "k144@R+72", "k146@R+72", "k169@R+24"};
    const std::vector<std::string> temporal = {"k142@R+48", "k140@R+0",  "k143@R+72", "k150@R+96",
                                               "k145@R+72", "k147@R+72", "k168@R+24"};
    struct Case {
        const char* name;
        uint32_t boxes;
        uint32_t depth;
        std::function<void(Tarn::BVHDescriptor&)> change;
        std::vector<std::string> want;
        uint32_t iterations;
        uint32_t tg9;
    };
    const Case cases[] = {
        {"100 boxes, 2 levels", 100, 2, {}, repeat(plain, 6, {"k151 g1x64"}, {"k166@F"}), 2, 80},
        {"3000 boxes, 1 level", 3000, 1, {}, repeat(batched, 3, {"k151 g1x64"}, {"k166@F"}), 1, 80},
        {"3000 motion boxes", 3000, 1, [](Tarn::BVHDescriptor& d) { d.flags |= Tarn::BVHDescriptor::isMotion; },
         repeat(motion, 3, {"k151 g1x64"}, {"k167@F"}), 1, 144},
        {"100 boxes, inner-node limit 4", 100, 2, [](Tarn::BVHDescriptor& d) { d.maxPrimitivesPerInnerNode = 4; },
         repeat(plain, 3, {"k151 g1x64"}, {"k154@R+120", "k166@F"}), 1, 80},
        {"3000 boxes, three keyframes", 3000, 1, [](Tarn::BVHDescriptor& d) { d.motionKeyframeCount = 3; },
         repeat(temporal, 3, {"k151 g1x64"}, {"k166@F"}), 1, 80},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        builder->setLauncher(&memory);
        Tarn::BVHTopDownBuild* r = topDown(primitives({boxes(tc.boxes)}), [&](Tarn::BVHDescriptor& d) {
            narrow(d);
            d.maxDepth = tc.depth;
            d.maxPrimitivesPerInnerNode = 0;
            if (tc.change) tc.change(d);
        });
        ASSERT_NE(r, nullptr);
        ASSERT_NE(R, 0u);
        ASSERT_TRUE(encode(*r));
        std::vector<std::string> got = from(Tarn::kBVHKernelTopDownInit);
        got.resize(std::min(got.size(), tc.want.size()));
        EXPECT_EQ(got, tc.want);
        // Every loop kernel reads the bindings at slot 0 and the iteration record at slot 2.
        const size_t first = launches().size() - from(Tarn::kBVHKernelTopDownInit).size() + 1;
        const RecordedLaunch& split = launches()[first];
        EXPECT_EQ(split.bufferAt(0), r->bindings.gpuAddress);
        EXPECT_EQ(fieldAt(split.bufferAt(2), 8, Tarn::BVHTopDownIterationParamsLayout::iterations), tc.iterations);
        EXPECT_EQ(fieldAt(split.bufferAt(2), 8, Tarn::BVHTopDownIterationParamsLayout::innerIterations), 3u);
        const std::array<uint32_t, 11>& m = memory.memory[first];
        EXPECT_EQ((std::array<uint32_t, 4>{m[0], m[1], m[2], m[6]}), (std::array<uint32_t, 4>{128, 128, 64, 1728}));
        EXPECT_EQ(m[9], tc.tg9);
        if (std::string(tc.name).find("limit") != std::string::npos) {
            EXPECT_EQ(memory.memory[launches().size() - from(154).size()][10], r->descriptor->maxPrimitivesPerLeaf * 32u);
        }
    }
}

// Spatial splits in a batched 8-wide build: kernels 149 and 147 join each inner iteration until the
// cut-off level (16 levels: index 5), where the settings are written again with the split bits clear
// and index 7 drops to 0; with one level the cut-off (index 1) is never reached.
TEST_F(BVHTopDownBuildsTest, SpatialSplitsStopAtTheCutOffLevel)
{
    const std::vector<std::string> spatial = {"k142@R+48", "k140@R+0",  "k143@R+72", "k149@R+96",
                                              "k145@R+72", "k147@R+72", "k168@R+24"};
    const std::vector<std::string> plain = {"k142@R+48", "k140@R+0", "k143@R+72", "k145@R+72", "k168@R+24"};
    struct Case {
        uint32_t depth;
        uint32_t spatialLevels;
    };
    for (const Case& tc : {Case{16, 5}, Case{1, 1}}) {
        SCOPED_TRACE(tc.depth);
        open();
        builder->setLauncher(&memory);
        Tarn::BVHTopDownBuild* r = topDown(primitives({triangles(3000)}, KLNAccelerationStructureUsagePreferFastIntersection),
                                           [&](Tarn::BVHDescriptor& d) {
                                               narrow(d);
                                               d.splitMode = 3;
                                               d.branchingFactor = 8;
                                               d.maxDepth = tc.depth;
                                               d.maxPrimitivesPerInnerNode = 0;
                                           });
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(r->descriptor->useSpatialSplits());
        ASSERT_TRUE(encode(*r));
        std::vector<std::string> want = {"k151 g1x64"};
        for (uint32_t level = 0; level < tc.depth; ++level)
            for (int inner = 0; inner < 3; ++inner) {
                const std::vector<std::string>& step = level < tc.spatialLevels ? spatial : plain;
                want.insert(want.end(), step.begin(), step.end());
            }
        want.push_back("k166@F");
        std::vector<std::string> got = from(Tarn::kBVHKernelTopDownInit);
        got.resize(std::min(got.size(), want.size()));
        EXPECT_EQ(got, want);
        // The settings each split kernel reads, and index 7 when it ran.
        std::vector<uint64_t> settings;
        std::vector<uint32_t> memory7;
        for (size_t i = 0; i < launches().size(); ++i)
            if (launches()[i].kernel == Tarn::kBVHKernelTopDownSplit) {
                settings.push_back(launches()[i].bufferAt(1));
                memory7.push_back(memory.memory[i][7]);
            }
        ASSERT_EQ(settings.size(), 3u * tc.depth);
        const size_t cut = 3u * tc.spatialLevels;
        EXPECT_EQ(fieldAt(settings[0], 88, Settings::spatialSplits), 1u);
        EXPECT_EQ(memory7[0], 384u);
        EXPECT_EQ(std::count(settings.begin(), settings.end(), settings[0]), static_cast<long>(cut));
        if (cut < settings.size()) {
            EXPECT_EQ(std::count(settings.begin(), settings.end(), settings[cut]), static_cast<long>(settings.size() - cut));
            EXPECT_EQ(fieldAt(settings[cut], 88, Settings::spatialSplits), 0u);
            // Only the split bits change.
            EXPECT_EQ(fieldAt(settings[cut], 88, Settings::trianglePairing), fieldAt(settings[0], 88, Settings::trianglePairing));
            EXPECT_EQ(fieldAt(settings[cut], 88, Settings::levelCount), 16u);
            EXPECT_EQ(memory7[cut], 0u);
        }
    }
}

// The SAH-aware wide build after the level loop, by the CPU bytes of its parameter record: kernel 171
// once (byte 609 clear) or once per level (L(100) = 14), kernel 61 or 16 rounds of 63/172/62/173 (byte
// 573), kernel 68 with byte 610; index 0 for kernel 66 from byte 622. Every dispatch reads the record at
// slot 7; primitive data is copied after the kernels.
TEST_F(BVHTopDownBuildsTest, TheWideBuildRunsItsRoundsByTheParameterBytes)
{
    const std::vector<std::string> head = {"k166@F", "k60 t32/32"};
    const std::vector<std::string> tail = {"k64@W+192", "k65@W+216", "k66@W+264", "k67@W+288"};
    const std::vector<std::string> round = {"k63@W+48", "k172@W+72", "k63@W+96", "k172@W+120", "k62@W+144", "k173@W+168"};
    struct Case {
        const char* name;
        uint8_t scoring, rounds, metadata;
        bool data;
        std::vector<std::string> middle;
        std::vector<std::string> end;
    };
    std::vector<std::string> perLevel(14, "k171@W+0");
    perLevel.push_back("k61@W+24");
    std::vector<std::string> rounds = {"k171@W+0"};
    for (int i = 0; i < 16; ++i) rounds.insert(rounds.end(), round.begin(), round.end());
    const Case cases[] = {
        {"single threadgroup", 0, 0, 0, false, {"k171@W+0", "k61@W+24"}, {}},
        {"scoring per level", 1, 0, 0, false, perLevel, {}},
        {"16 rounds", 0, 1, 0, false, rounds, {}},
        {"kernel 68", 0, 0, 1, false, {"k171@W+0", "k61@W+24"}, {"k68@W+312"}},
        {"primitive data", 0, 0, 0, true, {"k171@W+0", "k61@W+24"}, {"k128 g1x128"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        builder->setLauncher(&memory);
        KLNPrimitiveAccelerationStructureDescriptor api = primitives({boxes(100)});
        Ref<TarnSorrelFamilyBuffer> data = gpuBuffer(4096);
        if (tc.data) {
            auto& g = static_cast<KLNAccelerationStructureBoundingBoxGeometryDescriptor&>(*api.geometryDescriptors[0]);
            g.primitiveDataElementSize = 4;
            g.setPrimitiveDataBuffer(Ref<KLNResource>(data.get()));
        }
        Tarn::BVHTopDownBuild* r = topDown(api, [](Tarn::BVHDescriptor& d) { d.flags |= Tarn::BVHDescriptor::sahAwareWideBuild; });
        ASSERT_NE(r, nullptr);
        ASSERT_NE(W, 0u);
        const std::span<uint8_t> p(r->wideBuildParameters.cpuAddress, Wide::kSize);
        sysRecordSet(p, Wide::multiThreadgroupSAHScore, tc.scoring);
        sysRecordSet(p, Wide::multiThreadgroupWideBuild, tc.rounds);
        sysRecordSet(p, Wide::compactionMetadata, tc.metadata);
        sysRecordSet(p, Wide::threadgroupMemory, 0x1230);
        ASSERT_TRUE(encode(*r));
        std::vector<std::string> want = head;
        want.insert(want.end(), tc.middle.begin(), tc.middle.end());
        want.insert(want.end(), tail.begin(), tail.end());
        want.insert(want.end(), tc.end.begin(), tc.end.end());
        EXPECT_EQ(from(Tarn::kBVHKernelTopDownFinal), want);
        for (size_t i = 0; i < launches().size(); ++i) {
            const RecordedLaunch& l = launches()[i];
            if (l.kernel == 66) {
                EXPECT_EQ(memory.memory[i][0], 0x1230u);
            }
            if (l.kernel >= 60 && l.kernel <= 68) {
                EXPECT_EQ(l.bufferAt(7), r->wideBuildParameters.gpuAddress) << l.kernel;
            }
        }
        // One inner iteration per level: the iteration record of the binary levels.
        const RecordedLaunch& split = launches()[launches().size() - from(Tarn::kBVHKernelTopDownSplit).size()];
        EXPECT_EQ(fieldAt(split.bufferAt(2), 8, Tarn::BVHTopDownIterationParamsLayout::innerIterations), 1u);
        EXPECT_EQ(fieldAt(split.bufferAt(1), 88, Settings::branchingFactor), 2u);
    }
}

// The hardware node encoding by kind, from its start kernel: per level the counted level kernel, two
// prefix sums, the counted prefix kernel and the end kernel; then the control-point copy of curves, the
// counted leaf and post kernels, the copies (geometry values for primitives, motion transforms for
// instances, the two refit copies) and kernel 182. No levels with depth 0.
TEST_F(BVHTopDownBuildsTest, TheNodeEncodingRunsItsKernelsByKind)
{
    const std::vector<std::string> level = {"k131 t1/1", "k25@c", "k179 t1024/1024", "k179 t1024/1024", "k131 t1/1", "k26@c", "k27 t1/1"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* name;
        std::function<Tarn::BVHTopDownBuild*()> make;
        uint32_t start;
        std::vector<std::string> want;
    };
    auto boxBuild = [this](uint32_t depth, uint64_t usage) {
        return topDown(primitives({boxes(100)}, usage), [=](Tarn::BVHDescriptor& d) {
            narrow(d);
            d.maxDepth = depth;
        });
    };
    const Case cases[] = {
        {"boxes", [&] { return boxBuild(1, 0); }, 23,
         join({{"k23 t1/1"}, level, {"k131 t1/1", "k6@c", "k131 t1/1", "k0@c", "k126 t1/32", "k182 t1/1"}})},
        {"boxes, two levels", [&] { return boxBuild(2, 0); }, 23,
         join({{"k23 t1/1"}, level, level, {"k131 t1/1", "k6@c", "k131 t1/1", "k0@c", "k126 t1/32", "k182 t1/1"}})},
        {"boxes, no levels", [&] { return boxBuild(0, 0); }, 23,
         {"k23 t1/1", "k131 t1/1", "k6@c", "k131 t1/1", "k0@c", "k126 t1/32", "k182 t1/1"}},
        {"refittable boxes", [&] { return boxBuild(1, KLNAccelerationStructureUsageRefit); }, 23,
         join({{"k23 t1/1"}, level,
               {"k131 t1/1", "k6@c", "k131 t1/1", "k0@c", "k126 t1/32", "k126 t68/32", "k131 t1/1", "k126@c", "k182 t1/1"}})},
        {"curves", [&] { return topDown(primitives({curves(100, 200)}), [](Tarn::BVHDescriptor& d) { narrow(d), d.maxDepth = 1; }); }, 23,
         join({{"k23 t1/1"}, level, {"k127 t200/32", "k131 t1/1", "k8@c", "k131 t1/1", "k0@c", "k126 t1/32", "k182 t1/1"}})},
        {"indirect motion instances, matrix transforms",
         [&] {
             return topDown(instances(10, KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion, 4), [](Tarn::BVHDescriptor& d) {
                 narrow(d);
                 d.maxDepth = 1;
                 d.instanceCount = 10;
                 d.motionTransformCount = 4;
                 d.motionTransformType = 1;
                 d.geometryKind = Tarn::GeometryKind::IndirectInstance;
                 d.instanceCountBufferAddress = 0x7000;
                 d.motionTransformCountBufferAddress = 0x7100;
             });
         },
         111,
         {"k111 t1/1", "k131 t1/1", "k112@c", "k179 t1024/1024", "k179 t1024/1024", "k131 t1/1", "k113@c", "k114 t1/1",
          "k131 t1/1", "k15@c", "k131 t1/1", "k102@c", "k56 t4/32", "k182 t1/1"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        builder->setLauncher(&memory);
        Tarn::BVHTopDownBuild* r = tc.make();
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(encode(*r));
        EXPECT_EQ(from(tc.start), tc.want);
        // The encoding kernels take the instance variant on instance structures; kernel 182 none.
        const size_t first = launches().size() - from(tc.start).size();
        const bool instance = r->descriptor->isInstance();
        for (size_t i = first; i < launches().size(); ++i) {
            const uint32_t k = launches()[i].kernel;
            if (k == 131 || k == 126 || k == 127 || k == 56 || (k >= 179 && k <= 181)) continue;
            EXPECT_EQ(memory.variants[i], k == 182 ? std::nullopt : std::optional<bool>(instance)) << k;
        }
        if (instance) {
            EXPECT_EQ(fieldOf(r->encodeParameters, Encode::instanceKind), 7u);
        }
    }
}

// What the node encoding's dispatches read: the counter block at bytes 28, 16 and 12 with the level
// factor S (8 for boxes' level kernel 25) and the post factor (1); the level index and depth at slots 7
// and 8; the prefix sums over members 36 and 37 with the count at byte 28; the destination at slot 5; the
// second refit copy counted by the word at byte 256 of member 47.
TEST_F(BVHTopDownBuildsTest, NodeEncodingDispatchesReadTheCountersAndTheirSlots)
{
    using Count = Tarn::BVHIndirectCountLayout;
    Tarn::BVHTopDownBuild* r = topDown(primitives({boxes(100)}, KLNAccelerationStructureUsageRefit), [](Tarn::BVHDescriptor& d) {
        narrow(d);
        d.maxDepth = 2;
    });
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(encode(*r));
    const uint64_t counters = plan->topDown.members[49].buffer().gpuAddress;
    struct Counted {
        uint32_t kernel;
        uint64_t countOffset;
        uint32_t a, b, c;
    };
    std::vector<Counted> counted;
    std::vector<std::pair<uint64_t, uint64_t>> levelSlots, prefixSums;
    for (size_t i = 0; i + 1 < launches().size(); ++i) {
        const RecordedLaunch& l = launches()[i];
        if (l.kernel == Tarn::kBVHKernelIndirectCount && launches()[i + 1].kernel != Tarn::kBVHKernelStridedCopy) {
            const uint64_t record = l.bufferAt(2);
            counted.push_back({launches()[i + 1].kernel, l.bufferAt(0) - counters, static_cast<uint32_t>(fieldAt(record, 40, Count::countParam0)),
                               static_cast<uint32_t>(fieldAt(record, 40, Count::countParam1)),
                               static_cast<uint32_t>(fieldAt(record, 40, Count::countParam2))});
        }
        if (l.kernel == 25) {
            levelSlots.push_back({fieldAt(l.bufferAt(7), 4, sysByteField("level", 0, 4)), fieldAt(l.bufferAt(8), 4, sysByteField("depth", 0, 4))});
            EXPECT_EQ(l.bufferAt(6), r->encodeParameters.gpuAddress);
        }
        if (l.kernel == Tarn::kBVHKernelPrefixSum) prefixSums.push_back({l.bufferAt(9), l.bufferAt(11)});
        if (l.kernel == 27 || l.kernel == 182) {
            EXPECT_EQ(l.bufferAt(5), destinationAddress()) << l.kernel;
        }
    }
    const std::vector<std::tuple<uint32_t, uint64_t, uint32_t, uint32_t, uint32_t>> want = {
        {25, 28, 1, 8, 8}, {26, 28, 1, 0, 1}, {25, 28, 1, 8, 8}, {26, 28, 1, 0, 1}, {6, 16, 1, 0, 1}, {0, 12, 1, 1, 1}};
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t, uint32_t, uint32_t>> got;
    for (const Counted& c : counted) got.push_back({c.kernel, c.countOffset, c.a, c.b, c.c});
    EXPECT_EQ(got, want);
    EXPECT_EQ(levelSlots, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {1, 2}}));
    const uint64_t m36 = plan->topDown.members[36].buffer().gpuAddress, m37 = plan->topDown.members[37].buffer().gpuAddress;
    EXPECT_EQ(prefixSums, (std::vector<std::pair<uint64_t, uint64_t>>{{m36, counters + 28}, {m37, counters + 28}, {m36, counters + 28},
                                                                      {m37, counters + 28}}));
    // The second refit copy's count.
    const RecordedLaunch& last = launches()[launches().size() - 3];
    ASSERT_EQ(last.kernel, Tarn::kBVHKernelIndirectCount);
    EXPECT_EQ(last.bufferAt(0), plan->topDown.members[47].buffer().gpuAddress + 256);
}

// Threadgroup memory of the level and post kernels as the encode bytes 393, 394 and 403 ask, with 16
// primitives per inner node (Q = 256): index 0 and bytes 478 / 480 carry align16(V x 32 / S) for the level
// kernel (S = 8 for both kinds) and align16(V' x 32 / S') for the post kernel; boxes' (S' = 1) gets none.
TEST_F(BVHTopDownBuildsTest, NodeEncodingThreadgroupMemoryGoesToIndexZeroAndTheRecord)
{
    struct Case {
        const char* name;
        bool triangles;
        uint8_t qtb, memoryMode, leafMode;
        uint32_t level, post;  // level: (1440 + 256) x 4; post: 2 x max(224, ...) x 4, QTB: (256 + 2048) x 4
    };
    const Case cases[] = {
        {"table-based leaves", true, 0, 1, 1, 6784, 13568},
        {"QTB", true, 1, 0, 0, 0, 9216},
        {"per-primitive leaves", true, 0, 3, 2, 0, 4608},
        {"boxes", false, 0, 1, 1, 6784, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        builder->setLauncher(&memory);
        Tarn::BVHTopDownBuild* r = topDown(primitives({tc.triangles ? triangles(100) : boxes(100)}), [](Tarn::BVHDescriptor& d) {
            narrow(d);
            d.maxDepth = 1;
            d.maxPrimitivesPerInnerNode = 16;
        });
        ASSERT_NE(r, nullptr);
        const std::span<uint8_t> p(r->encodeParameters.cpuAddress, r->encodeParameters.length);
        sysRecordSet(p, Encode::qtb, tc.qtb);
        sysRecordSet(p, Encode::vertexDeduplication, tc.memoryMode);
        sysRecordSet(p, Encode::leafEncodingMode, tc.leafMode);
        ASSERT_TRUE(encode(*r));
        const uint32_t levelKernel = 25, postKernel = tc.triangles ? 1 : 0;
        std::vector<uint32_t> level, post;
        for (size_t i = 0; i < launches().size(); ++i) {
            if (launches()[i].kernel == levelKernel) level.push_back(memory.memory[i][0]);
            if (launches()[i].kernel == postKernel && launches()[i].shape.kind == Tarn::BVHKernelShape::Kind::Indirect)
                post.push_back(memory.memory[i][0]);
        }
        EXPECT_EQ(level, std::vector<uint32_t>{tc.level});
        EXPECT_EQ(post, std::vector<uint32_t>{tc.post});
        EXPECT_EQ(fieldOf(r->encodeParameters, Encode::levelThreadgroupMemory), tc.level);
        EXPECT_EQ(fieldOf(r->encodeParameters, Encode::postThreadgroupMemory), tc.post);
        // The QTB tables at slot 10 for the leaf kernel.
        if (tc.qtb) {
            const uint64_t tables = builder->qtbTablesBuffer ? builder->qtbTablesBuffer->gpuAddress() : c->nullBufferAddress;
            for (const RecordedLaunch& l : launches()) {
                if (l.kernel == 4 && l.shape.kind == Tarn::BVHKernelShape::Kind::Indirect) {
                    EXPECT_EQ(l.bufferAt(10), tables);
                }
            }
        }
    }
}

// A queued top-down build reaches the stream through the flush, decoded from the compute kick of a
// concurrent context: every launch the builder made (the counter kernel first, then the build), direct
// ones with their thread counts and indirect ones as indirect dispatches.
TEST_F(BVHTopDownBuildsTest, AFlushedTopDownBuildIsDecodedFromTheComputeKick)
{
    open(KLNDispatchTypeConcurrent);
    RecordingLauncher real(c);
    builder->setLauncher(&real);
    ASSERT_NE(topDown(primitives({boxes(100)}), [](Tarn::BVHDescriptor& d) {
                  narrow(d);
                  d.maxDepth = 1;
              }),
              nullptr);
    ASSERT_EQ(real.kernels(), std::vector<uint32_t>{Tarn::kBVHKernelTopDownCounters});
    builder->flush();
    EXPECT_TRUE(builder->batches.empty());
    std::vector<uint32_t> kernels = real.kernels();
    ASSERT_GE(kernels.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(kernels.begin(), kernels.begin() + 4), (std::vector<uint32_t>{129, 152, 157, 162}));
    EXPECT_EQ(kernels.back(), Tarn::kBVHKernelTopDownClose);
    std::vector<std::string> want;
    for (const RecordedLaunch& l : real.launches) {
        switch (l.shape.kind) {
        case Tarn::BVHKernelShape::Kind::Indirect: want.push_back("indirect"); break;
        case Tarn::BVHKernelShape::Kind::Threads: want.push_back("launch:" + std::to_string(l.shape.grid[0])); break;
        case Tarn::BVHKernelShape::Kind::Threadgroups:
            want.push_back("launch:" + std::to_string(l.shape.grid[0] * l.shape.threadsPerThreadgroup[0]));
            break;
        }
    }
    std::vector<std::string> launched;
    for (const std::string& s : summary(finish()))
        if (s.rfind("launch", 0) == 0 || s == "indirect") launched.push_back(s);
    EXPECT_EQ(launched, want);
    ASSERT_FALSE(launched.empty());
    EXPECT_EQ(launched.front(), "launch:32");
}

// A builder that does not defer encodes the build at once: nothing is queued, and the whole build follows
// the counter kernel.
TEST_F(BVHTopDownBuildsTest, AnImmediateTopDownBuildIsEncodedByTheEntry)
{
    builder->defersCommands = false;
    ASSERT_TRUE(build(primitives({boxes(100)}), Tarn::BuildKind::TopDown, [](Tarn::BVHDescriptor& d) {
        narrow(d);
        d.maxDepth = 1;
    }));
    EXPECT_TRUE(builder->batches.empty());
    const std::vector<uint32_t> kernels = memory.inner.kernels();
    ASSERT_GE(kernels.size(), 3u);
    EXPECT_EQ(kernels[0], Tarn::kBVHKernelTopDownCounters);
    EXPECT_EQ(kernels[1], Tarn::kBVHKernelTopDownNodes);
    EXPECT_EQ(kernels.back(), Tarn::kBVHKernelTopDownClose);
    EXPECT_EQ(std::count(kernels.begin(), kernels.end(), Tarn::kBVHKernelTopDownFinal), 1);
}

// A refused launch stops the encoding: a refused counter kernel fails the entry with nothing queued, and
// a refused level-loop kernel ends the record's encoding there.
class RefusingLauncher final : public Tarn::BVHKernelLauncher {
public:
    bool launch(const Tarn::BVHKernelDispatch& d) override
    {
        kernels.push_back(d.kernelIndex);
        return d.kernelIndex != refuse;
    }
    uint32_t refuse = 0;
    std::vector<uint32_t> kernels;
};

TEST_F(BVHTopDownBuildsTest, ARefusedLaunchEndsTheBuild)
{
    RefusingLauncher refusing;
    builder->setLauncher(&refusing);
    refusing.refuse = Tarn::kBVHKernelTopDownCounters;
    EXPECT_FALSE(build(primitives({boxes(100)}), Tarn::BuildKind::TopDown, narrow));
    EXPECT_TRUE(builder->batches.empty() || builder->batches.back().topDownBuilds.empty());
    refusing.refuse = Tarn::kBVHKernelTopDownSplit;
    Tarn::BVHTopDownBuild* r = topDown(primitives({boxes(100)}), narrow);
    ASSERT_NE(r, nullptr);
    refusing.kernels.clear();
    EXPECT_FALSE(Tarn::encodeTopDownBuilds(*builder, std::span<Tarn::BVHTopDownBuild>(r, 1)));
    ASSERT_FALSE(refusing.kernels.empty());
    EXPECT_EQ(refusing.kernels.back(), Tarn::kBVHKernelTopDownSplit);
    // A record the entry did not make encodes nothing.
    refusing.kernels.clear();
    Tarn::BVHTopDownBuild bare;
    EXPECT_TRUE(Tarn::encodeTopDownBuilds(*builder, std::span<Tarn::BVHTopDownBuild>(&bare, 1)));
    EXPECT_TRUE(refusing.kernels.empty());
}

// A verifying build gets a debug log: the marker {log, 100} is bound at slot 4 for the kernels, and the
// log is printed under the destination's address and leaf count when the command buffer completes.
TEST_F(BVHTopDownBuildsTest, AVerifyingBuildLogsUnderItsAddressAndLeafCount)
{
    using H = Tarn::BVHDebugLogHeaderLayout;
    Tarn::bvhBuildTunables().verify = true;
    Tarn::BVHTopDownBuild* r = topDown(primitives({boxes(100)}), [](Tarn::BVHDescriptor& d) {
        narrow(d);
        d.maxDepth = 1;
    });
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->debugLog.length, 4718992u);
    EXPECT_EQ(r->debugLogAddress, r->debugLog.gpuAddress);
    ASSERT_TRUE(encode(*r));
    const RecordedLaunch& nodes = launches().at(0);
    ASSERT_EQ(nodes.kernel, Tarn::kBVHKernelTopDownNodes);
    EXPECT_EQ(fieldAt(nodes.bufferAt(4), 16, Tarn::BVHBuildDebugMarkerLayout::debugLogAddress), r->debugLog.gpuAddress);
    EXPECT_EQ(fieldAt(nodes.bufferAt(4), 16, Tarn::BVHBuildDebugMarkerLayout::code), 100u);
    // What a failing kernel would leave.
    const std::span<uint8_t> bytes(r->debugLog.cpuAddress, r->debugLog.length);
    sysRecordSet(bytes, H::assertLine0, 33);
    sysRecordSet(bytes, H::assertLine1, 33);
    char label[128];
    std::snprintf(label, sizeof label, "Top-down BVH Builder - GPUVA (%llx) - leaf count: 100",
                  static_cast<unsigned long long>(destinationAddress()));
    ::testing::internal::CaptureStderr();
    finish();
    finishAll();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(label), std::string::npos) << printed;
}

}  // namespace
}  // namespace TarnTest
