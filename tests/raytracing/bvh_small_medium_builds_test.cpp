// Small and medium builds encoded: kernel sequences with their argument-block records and shapes, the
// batched small build's list and virtual substreams, the finishing steps (threadgroup memory, leaf
// encoding, compaction metadata, per-primitive data), and a build decoded from the compute kick.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/raytracing/bvh_build_fixture.h"

namespace TarnTest {
namespace {

// A launch in short: "k<kernel>" plus "@<block record>" for indirect launches (offset in the build's
// argument block), "g<groups>x<threads>" for threadgroup grids, "t<threads>/<per group>" for thread grids.
std::string shortForm(const RecordedLaunch& l, uint64_t block)
{
    std::string s = "k" + std::to_string(l.kernel);
    switch (l.shape.kind) {
    case Tarn::BVHKernelShape::Kind::Indirect: return s + "@" + std::to_string(l.shape.indirectAddress - block);
    case Tarn::BVHKernelShape::Kind::Threadgroups:
        return s + " g" + std::to_string(l.shape.grid[0]) + "x" + std::to_string(l.shape.threadsPerThreadgroup[0]);
    case Tarn::BVHKernelShape::Kind::Threads:
        return s + " t" + std::to_string(l.shape.grid[0]) + "/" + std::to_string(l.shape.threadsPerThreadgroup[0]);
    }
    return s;
}

// Records the virtual substream each launch is made in and the substreams that one waits for.
class SubstreamLauncher final : public Tarn::BVHKernelLauncher {
public:
    explicit SubstreamLauncher(Tarn::HAL300::EncoderComputeServiceA*& c) : _c(c) {}
    bool launch(const Tarn::BVHKernelDispatch& d) override
    {
        std::string s = std::to_string(d.kernelIndex) + " in " + std::to_string(_c->virtualSubstreams.size() - 1);
        for (uint32_t w : _c->virtualSubstreams.back().waits) s += " w" + std::to_string(w);
        launches.push_back(s);
        inner.launch(d);
        return true;
    }
    std::vector<std::string> launches;
    RecordingLauncher inner;

private:
    Tarn::HAL300::EncoderComputeServiceA*& _c;
};

class BVHSmallMediumTest : public BVHBuildTest {
protected:
    std::vector<std::string> sequence(uint64_t block) const
    {
        std::vector<std::string> out;
        for (const RecordedLaunch& l : launcher.launches) out.push_back(shortForm(l, block));
        return out;
    }
    // A medium build of n boxes (clusters of 128, as the descriptor gives 2049 to 4096 primitives).
    bool mediumBoxes(uint32_t n, const std::function<void(Tarn::BVHDescriptor&)>& more = {})
    {
        return build(primitives({boxes(n)}), Tarn::BuildKind::Medium, [&](Tarn::BVHDescriptor& d) {
            d.mediumClusterSize = 128;
            d.mediumSubtreeCapacity = 512;
            if (more) more(d);
        });
    }
    uint64_t block(const Tarn::BVHBuilderBuffer& params) const { return fieldOf(params, Params::indirectArguments); }
};

// 3000 boxes in 24 clusters of 128 on the binned path (the default): 9 clustering iterations, the first
// without kernel 87; key class 1 builds the clusters with kernel 70.
TEST_F(BVHSmallMediumTest, TheBinnedMediumBuildRunsItsStagesOverTheArgumentBlock)
{
    ASSERT_TRUE(mediumBoxes(3000));
    const Tarn::BVHMediumBuild& r = medium();
    ASSERT_EQ(fieldOf(r.params, Params::iterationLimit), 9u);
    const uint64_t b = block(r.params);
    ASSERT_NE(b, 0u);
    const uint64_t params = r.params.gpuAddress;
    const bool metadata = fieldOf(r.params, Params::compactionMetadata) == 1;
    // Through the flush, which hands the queued build to the medium encoding.
    builder->flush();
    std::vector<std::string> want = {"k77 g4x32", "k79 t3072/256", "k91 t3072/1024", "k92@48"};
    for (int i = 0; i < 9; ++i) {
        if (i) want.push_back("k87@96");
        for (const char* k : {"k86@72", "k88@120", "k90@144", "k89@168"}) want.push_back(k);
    }
    for (const char* k : {"k95@240", "k94@216", "k78@312", "k70@288", "k85@264", "k76@0"}) want.push_back(k);
    if (metadata) want.push_back("k75@24");
    EXPECT_EQ(sequence(b), want);
    // Every launch reads the parameter record at slot 7; indirect launches take the address only.
    for (const RecordedLaunch& l : launcher.launches) {
        EXPECT_EQ(l.bufferAt(7), params) << l.kernel;
        EXPECT_EQ(l.shape.indirectResource, nullptr);
    }
}

TEST_F(BVHSmallMediumTest, MediumStageOneThreadgroupsAndTheSortPaths)
{
    struct Case {
        const char* name;
        uint32_t n;
        bool sorted, binned;
        std::vector<std::string> head;  // the launches up to kernel 78
    };
    // Sorted: b = (n + 2047) / 2048 threadgroups of kernels 80 and 82 in four passes.
    std::vector<std::string> sortedBinned = {"k77 g4x32", "k79 t3072/256"};
    for (int pass = 0; pass < 4; ++pass)
        for (const char* k : {"k80 g2x1024", "k81 g256x1024", "k82 g2x1024"}) sortedBinned.push_back(k);
    std::vector<std::string> sortedOnly = sortedBinned;
    sortedBinned.insert(sortedBinned.end(), {"k83 g1x1024", "k93@72", "k94 g1x1024", "k78@312"});
    sortedOnly.insert(sortedOnly.end(), {"k83 g1x1024", "k84@216", "k78@312"});
    const Case cases[] = {
        {"5000 binned", 5000, false, true, {"k77 g5x32", "k79 t5120/256", "k91 t5120/1024", "k92@48"}},
        {"3000 sorted and binned", 3000, true, true, sortedBinned},
        {"3000 sorted", 3000, true, false, sortedOnly},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        launcher.launches.clear();
        builder->setLauncher(&launcher);
        ASSERT_TRUE(mediumBoxes(tc.n, [&](Tarn::BVHDescriptor& d) {
            if (tc.sorted) d.flags |= Tarn::BVHDescriptor::sortEnabled;
            if (!tc.binned) d.flags &= ~Tarn::BVHDescriptor::useBinnedSah;
            d.flags &= ~Tarn::BVHDescriptor::loadBvh2;
        }));
        Tarn::BVHMediumBuild& r = medium();
        ASSERT_TRUE(Tarn::encodeBuildMediumBVHs(*builder, std::span<Tarn::BVHMediumBuild>(&r, 1)));
        std::vector<std::string> got = sequence(block(r.params));
        got.resize(std::min(got.size(), tc.head.size()));
        EXPECT_EQ(got, tc.head);
        if (tc.sorted) {
            // Slot 8: the primitive count and b; slot 9: the pass.
            const RecordedLaunch& first = launcher.launches[2];
            EXPECT_EQ(fieldAt(first.bufferAt(8), 16, sysByteField("count", 0, 4)), tc.n);
            EXPECT_EQ(fieldAt(first.bufferAt(8), 16, sysByteField("blocks", 8, 4)), 2u);
            EXPECT_EQ(*launcher.launches[5].constantAt(9), (std::vector<uint8_t>{1, 0, 0, 0}));
        }
    }
}

// With no clustering iterations kernel 92 is followed by kernel 95; kernel 75 runs only with the
// compaction-metadata byte set.
TEST_F(BVHSmallMediumTest, NoIterationsGoStraightToKernel95AndKernel75FollowsTheMetadataByte)
{
    ASSERT_TRUE(mediumBoxes(3000));
    Tarn::BVHMediumBuild& r = medium();
    const std::span<uint8_t> p(r.params.cpuAddress, 880);
    for (uint64_t metadata : {0u, 1u}) {
        SCOPED_TRACE(metadata);
        launcher.launches.clear();
        sysRecordSet(p, Params::iterationLimit, 0);
        sysRecordSet(p, Params::compactionMetadata, metadata);
        ASSERT_TRUE(Tarn::encodeBuildMediumBVHs(*builder, std::span<Tarn::BVHMediumBuild>(&r, 1)));
        std::vector<std::string> want = {"k77 g4x32", "k79 t3072/256", "k91 t3072/1024", "k92@48", "k95@240", "k94@216",
                                         "k78@312",   "k70@288",       "k85@264",        "k76@0"};
        if (metadata) want.push_back("k75@24");
        EXPECT_EQ(sequence(block(r.params)), want);
    }
}

// Small builds one per dispatch: kernel 69 + the record's key class as one threadgroup of 512, then the
// finishing steps; per-primitive data is copied (kernel 128) after an ordering point, instances never.
TEST_F(BVHSmallMediumTest, SmallBuildsAloneRunTheirClassKernelAndFinishingSteps)
{
    struct Case {
        const char* name;
        bool instance;
        uint32_t count;
        bool data;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"100 boxes", false, 100, false, {"k69 g1x512", "k76@0"}},
        {"3000 boxes", false, 3000, false, {"k70 g1x512", "k76@0"}},
        {"100 boxes with data", false, 100, true, {"k69 g1x512", "k76@0", "k128 g1x128"}},
        {"10 instances", true, 10, false, {"k69 g1x512", "k76@0"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        open();
        launcher.launches.clear();
        builder->setLauncher(&launcher);
        KLNPrimitiveAccelerationStructureDescriptor api = primitives({boxes(tc.count)});
        Ref<TarnSorrelFamilyBuffer> data = gpuBuffer(4096);
        if (tc.data) {
            auto& g = static_cast<KLNAccelerationStructureBoundingBoxGeometryDescriptor&>(*api.geometryDescriptors[0]);
            g.primitiveDataElementSize = 4;
            g.setPrimitiveDataBuffer(Ref<KLNResource>(data.get()));
        }
        if (tc.instance) ASSERT_TRUE(build(instances(tc.count)));
        else ASSERT_TRUE(build(api));
        Tarn::BVHSmallBuild& r = builder->batches.back().smallBuilds[tc.count > 2048 ? 1 : 0].at(0);
        // An instance structure never copies per-primitive data, even with a size claimed for it.
        if (tc.instance) r.descriptor->primitiveDataSize = 64;
        ASSERT_TRUE(Tarn::encodeBuildSmallBVHs(*builder, std::span<Tarn::BVHSmallBuild>(&r, 1), 0,
                                               Tarn::kBVHSmallBuildPipelineConfigAlone));
        std::vector<std::string> want = tc.want;
        if (fieldOf(r.params, Params::compactionMetadata) == 1) want.insert(want.begin() + 2, "k75@24");
        EXPECT_EQ(sequence(block(r.params)), want);
        EXPECT_EQ(launcher.launches.front().bufferAt(7), r.params.gpuAddress);
        // The leaf kernel's threadgroup memory is the record's.
        EXPECT_EQ(c->driverArgs->words[Tarn::ComputeDriverArgumentTable::kThreadgroupMemoryLengthsWord],
                  fieldOf(r.params, Params::threadgroupMemory));
    }
}

// Two queued small builds of key class 1 are one dispatch of kernel 73 with one threadgroup of 512 per
// build, over a list of their parameter records; it waits for both builds' substreams, and each build's
// finishing steps wait for it.
TEST_F(BVHSmallMediumTest, TwoQueuedClassOneBuildsShareOneKernel73Dispatch)
{
    SubstreamLauncher substreams(c);
    builder->setLauncher(&substreams);
    ASSERT_TRUE(build(primitives({boxes(3000)})));
    const uint64_t first = small(1, 0).params.gpuAddress;
    ASSERT_TRUE(build(primitives({boxes(4000)})));
    const uint64_t second = small(1, 1).params.gpuAddress;
    const uint64_t blocks[] = {block(small(1, 0).params), block(small(1, 1).params)};
    builder->flush();
    const std::vector<RecordedLaunch>& l = substreams.inner.launches;
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(shortForm(l[0], 0), "k73 g2x512");
    const std::vector<uint8_t>* constant = l[0].constantAt(7);
    ASSERT_NE(constant, nullptr);
    ASSERT_EQ(constant->size(), 16u);
    uint64_t list = 0;
    uint32_t n = 0;
    std::memcpy(&list, constant->data(), 8);
    std::memcpy(&n, constant->data() + 8, 4);
    EXPECT_EQ(n, 2u);
    const auto* entries = static_cast<const uint64_t*>(GantryGPUMemoryTranslate(list));
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[0], first);
    EXPECT_EQ(entries[1], second);
    // Substream 0 is the flush's; 1 and 2 the builds' pairing steps, 3 the dispatch, 4 and 5 the
    // finishing steps (kernel 75 only with compaction metadata, in the same substream).
    std::vector<std::string> launches;
    std::vector<uint64_t> leafBlocks, leafParams;
    for (size_t i = 0; i < l.size(); ++i) {
        if (l[i].kernel == 75) continue;
        launches.push_back(substreams.launches[i]);
        if (l[i].kernel == 76) {
            leafBlocks.push_back(l[i].shape.indirectAddress);
            leafParams.push_back(l[i].bufferAt(7));
        }
    }
    EXPECT_EQ(launches, (std::vector<std::string>{"73 in 3 w1 w2", "76 in 4 w3", "76 in 5 w3"}));
    EXPECT_EQ(leafBlocks, (std::vector<uint64_t>{blocks[0], blocks[1]}));
    EXPECT_EQ(leafParams, (std::vector<uint64_t>{first, second}));
}

// Pipeline configuration 4 encodes each record by its own key class, the second in a new virtual
// substream; a single record of a coalesced queue is encoded alone as well.
TEST_F(BVHSmallMediumTest, RecordsEncodedOneByOneTakeTheirOwnClassKernels)
{
    ASSERT_TRUE(build(primitives({boxes(100)})));
    ASSERT_TRUE(build(primitives({boxes(3000)})));
    std::vector<Tarn::BVHSmallBuild> records;
    records.push_back(std::move(small(0)));
    records.push_back(std::move(small(1)));
    SubstreamLauncher substreams(c);
    builder->setLauncher(&substreams);
    c->beginVirtualSubstream();
    ASSERT_TRUE(Tarn::encodeBuildSmallBVHs(*builder, std::span<Tarn::BVHSmallBuild>(records), 1, Tarn::kBVHSmallBuildPipelineConfigAlone));
    std::vector<std::string> kernels;
    for (const std::string& s : substreams.launches)
        if (s.rfind("75 ", 0) != 0) kernels.push_back(s);
    EXPECT_EQ(kernels, (std::vector<std::string>{"69 in 0", "76 in 0", "70 in 1", "76 in 1"}));
    substreams.launches.clear();
    ASSERT_TRUE(Tarn::encodeBuildSmallBVHs(*builder, std::span<Tarn::BVHSmallBuild>(records).subspan(1), 1, 0));
    EXPECT_EQ(substreams.launches.front(), "70 in 1");
    c->endVirtualSubstream();
    // Records the entry did not make encode nothing; an empty span neither.
    std::vector<Tarn::BVHSmallBuild> bare(2);
    substreams.launches.clear();
    EXPECT_TRUE(Tarn::encodeBuildSmallBVHs(*builder, std::span<Tarn::BVHSmallBuild>(bare), 0, 0));
    EXPECT_TRUE(Tarn::encodeBuildSmallBVHs(*builder, std::span<Tarn::BVHSmallBuild>(), 0, 0));
    EXPECT_TRUE(substreams.launches.empty());
}

// A small build of paired triangles encoded at once on a concurrent context, decoded from the compute
// kick: the pairing kernels, the build and the leaf kernel, each followed by a barrier.
TEST_F(BVHSmallMediumTest, AnImmediateSmallBuildIsDecodedFromTheComputeKick)
{
    open(KLNDispatchTypeConcurrent);
    RecordingLauncher real(c);
    builder->setLauncher(&real);
    builder->defersCommands = false;
    ASSERT_TRUE(build(primitives({triangles(100, false)})));
    std::vector<uint32_t> kernels = real.kernels();
    std::erase(kernels, 75u);
    EXPECT_EQ(kernels, (std::vector<uint32_t>{135, 137, 69, 76}));
    std::vector<std::string> launches;
    for (const std::string& s : summary(finish()))
        if (s.rfind("launch", 0) == 0 || s == "indirect") launches.push_back(s);
    // 100 triangles rounded to 128 threads, 32 x 4 for kernel 137, one threadgroup of 512, then the
    // leaf kernel's indirect launch.
    ASSERT_GE(launches.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(launches.begin(), launches.begin() + 3),
              (std::vector<std::string>{"launch:128", "launch:128", "launch:512"}));
    EXPECT_EQ(launches[3], "indirect");
}

// Two queued class-1 builds flushed on a concurrent context, decoded from the compute kick: one launch of
// 2 x 512 threads, then each build's indirect leaf launch (and its compaction-metadata launch when the
// record asks for one).
TEST_F(BVHSmallMediumTest, AFlushedBatchOfSmallBuildsIsDecodedFromTheComputeKick)
{
    open(KLNDispatchTypeConcurrent);
    RecordingLauncher real(c);
    builder->setLauncher(&real);
    ASSERT_TRUE(build(primitives({boxes(3000)})));
    ASSERT_TRUE(build(primitives({boxes(4000)})));
    const bool metadata = fieldOf(small(1, 0).params, Params::compactionMetadata) == 1;
    builder->flush();
    std::vector<std::string> launches;
    for (const std::string& s : summary(finish()))
        if (s.rfind("launch", 0) == 0 || s == "indirect") launches.push_back(s);
    std::vector<std::string> want = {"launch:1024", "indirect", "indirect"};
    if (metadata) want = {"launch:1024", "indirect", "indirect", "indirect", "indirect"};
    EXPECT_EQ(launches, want);
}

// The medium build's early-out tunables: a stage ends the build after it (the binned path's stages 4 and
// 5 end with stage 6); a cut ends the last clustering iteration after kernel 87, 86, 88 or 90.
TEST_F(BVHSmallMediumTest, EarlyOutTunablesEndTheMediumBuildOrItsLastIteration)
{
    ASSERT_TRUE(mediumBoxes(3000));
    Tarn::BVHMediumBuild& r = medium();
    const std::span<uint8_t> p(r.params.cpuAddress, 880);
    const std::vector<std::string> head = {"k77 g4x32", "k79 t3072/256", "k91 t3072/1024", "k92@48"};
    const std::vector<std::string> first = {"k86@72", "k88@120", "k90@144", "k89@168"};
    const std::vector<std::string> tail = {"k95@240", "k94@216", "k78@312", "k70@288", "k85@264", "k76@0"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* name;
        uint32_t stage;
        int32_t cut;
        uint32_t iterations;
        std::vector<std::string> want;
    };
    const std::vector<std::string> toStage6 = join({head, first, {"k95@240", "k94@216"}});
    const Case cases[] = {
        {"stage 1", 1, -1, 1, {"k77 g4x32"}},
        {"stage 2", 2, -1, 1, {"k77 g4x32", "k79 t3072/256"}},
        {"stage 3", 3, -1, 1, {"k77 g4x32", "k79 t3072/256", "k91 t3072/1024"}},
        {"stage 4", 4, -1, 1, toStage6},
        {"stage 6", 6, -1, 1, toStage6},
        {"stage 7", 7, -1, 1, join({toStage6, {"k78@312"}})},
        {"stage 8", 8, -1, 1, join({toStage6, {"k78@312", "k70@288"}})},
        {"cut after 87", 9, 0, 2, join({head, first, {"k87@96"}, tail})},
        {"cut after 86", 9, 1, 2, join({head, first, {"k87@96", "k86@72"}, tail})},
        {"cut after 90", 9, 3, 2, join({head, first, {"k87@96", "k86@72", "k88@120", "k90@144"}, tail})},
        {"cut after 87, one iteration", 9, 0, 1, join({head, tail})},
        {"cut after 88, one iteration", 9, 2, 1, join({head, {"k86@72", "k88@120"}, tail})},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Tarn::bvhBuildTunables().mediumEarlyOutStage = tc.stage;
        Tarn::bvhBuildTunables().batchEarlyOut = tc.cut;
        sysRecordSet(p, Params::iterationLimit, tc.iterations);
        sysRecordSet(p, Params::compactionMetadata, 0);
        launcher.launches.clear();
        ASSERT_TRUE(Tarn::encodeBuildMediumBVHs(*builder, std::span<Tarn::BVHMediumBuild>(&r, 1)));
        EXPECT_EQ(sequence(block(r.params)), tc.want);
    }
}

}  // namespace
}  // namespace TarnTest
