// The builder's deferred batches: which batch a command joins (a table of command sequences over
// structures in two buffers), and flushes read back from the compute stream of the kick (ordering points,
// progress signals and waits, substream selects, virtual substreams), the emission order, grouping and
// labels the encodings see.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/raytracing/bvh_builder_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

using Tarn::BVHCommandType;
using Kind = BVHCommandType;

// ---- getBatchForCommand ----

class BVHBatchTest : public BVHBuilderTest {
protected:
    // gtest's ASSERT only leaves the function it stands in, so a fatal failure in the base SetUp
    // returns here as if nothing had happened. The check after it stops the buffers and structures
    // from being made on a fixture that was not set up.
    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        x = gpuBuffer();
        y = gpuBuffer();
        // Structures of 256 bytes 256 bytes apart (a range that ends where another starts touches it):
        // a-d in x, e and f in y.
        for (uint64_t i = 0; i < 4; ++i) structures[std::string(1, static_cast<char>('a' + i))] = TestStructure::make(x.get(), 512 * i, 256);
        structures["e"] = TestStructure::make(y.get(), 0, 256);
        structures["f"] = TestStructure::make(y.get(), 512, 256);
        // "p" is 64 bytes at 448 of x: it ends exactly where "b" starts (512 is not inside it).
        structures["p"] = TestStructure::make(x.get(), 448, 64);
        // "q" starts exactly where "b" ends.
        structures["q"] = TestStructure::make(x.get(), 768, 64);
        builder = std::make_unique<Tarn::ClassicRayTracingGPUBuilder>(device.get(), nullptr, nullptr, false, true);
    }
    // Resolves a table name to its structure. A null name gives a null structure, which is how a
    // row leaves out a source or destination; a misspelt name throws from map::at instead of
    // passing as absent.
    GantryKilnAccelerationStructure* s(const char* name) { return name ? structures.at(name).get() : nullptr; }

    Ref<TarnSorrelFamilyBuffer> x, y;
    std::map<std::string, Ref<TestStructure>> structures;
};

// One call of getBatchForCommand in table form. Structures are held as names because they do not
// exist until SetUp has run, and the test resolves them through s() as it replays the row.
struct Command {
    Kind kind;
    const char* source;
    const char* destination;
    // A region in buffer "y" (offset, length), or none.
    uint64_t regionOffset = 0, regionLength = 0;
    // At most one referenced structure per command. Null becomes an empty span, which is what
    // separates an ordinary build from an instance build in these rows.
    const char* referenced = nullptr;
    bool force = false;
};

TEST_F(BVHBatchTest, CommandsJoinTheOldestBatchAfterTheirLastConflict)
{
    struct Case {
        const char* name;
        std::vector<Command> commands;
        std::vector<size_t> batches;  // the batch each command joins
        bool trackInstanceHazards = false;
        bool skipDependencyTracking = false;
    };
    // Worked numbers for the scratch rows: [1024, 1536) and [1280, 1344) overlap, so the second
    // build goes to batch 1, while a region from 1536 on only meets the recorded end and stays in
    // batch 0. In the sealed row the last copy, f to a, conflicts only with batch 0, which reads
    // a. It would fit in batch 1 but for the seal, so it lands in batch 2. Regions at 1024 and
    // above lie clear of e [0, 256) and f [512, 768), which share buffer y with them.
    const Case cases[] = {
        // b is written; p's range [448, 512) ends exactly where b starts: a conflict.
        {"a range ending at a recorded start conflicts", {{Kind::Copy, "a", "b"}, {Kind::Refit, "p", "p"}}, {0, 1}},
        // q's range [768, 832) starts exactly where b's write ends: no conflict.
        {"a range starting at a recorded end does not", {{Kind::Copy, "a", "b"}, {Kind::Refit, "q", "q"}}, {0, 0}},
        {"unrelated copies share a batch", {{Kind::Copy, "a", "b"}, {Kind::Copy, "e", "f"}}, {0, 0}},
        {"a copy of a copy's destination goes later", {{Kind::Copy, "a", "b"}, {Kind::Copy, "e", "f"}, {Kind::Copy, "b", "c"}}, {0, 0, 1}},
        // Reading a structure that a batch only reads is no conflict.
        {"two readers of one source", {{Kind::Copy, "a", "b"}, {Kind::Copy, "a", "c"}}, {0, 0}},
        {"writing what a batch reads conflicts", {{Kind::Copy, "a", "b"}, {Kind::Copy, "e", "a"}}, {0, 1}},
        // b is written in batch 0 only; batch 1 reads b and batch 2 is unrelated.
        {"joining right after an old conflict",
         {{Kind::Copy, "a", "b"}, {Kind::Copy, "b", "c"}, {Kind::Copy, "c", "d"}, {Kind::Copy, "b", "e"}},
         {0, 1, 2, 1}},
        {"compacted sizes to the same bytes", {{Kind::WriteCompactedSize, "a", nullptr, 0, 8}, {Kind::WriteCompactedSize, "c", nullptr, 0, 8}}, {0, 1}},
        {"compacted sizes side by side", {{Kind::WriteCompactedSize, "a", nullptr, 0, 8}, {Kind::WriteCompactedSize, "c", nullptr, 8, 8}}, {0, 0}},
        {"a compacted size of a structure being written", {{Kind::Copy, "a", "b"}, {Kind::WriteCompactedSize, "b", nullptr, 4096, 8}}, {0, 1}},
        {"builds sharing scratch", {{Kind::Build, nullptr, "a", 1024, 512}, {Kind::Build, nullptr, "c", 1280, 64}}, {0, 1}},
        {"builds with their own scratch", {{Kind::Build, nullptr, "a", 1024, 512}, {Kind::Build, nullptr, "c", 1536, 64}}, {0, 0}},
        {"a build over a copy's source", {{Kind::Copy, "a", "b"}, {Kind::Build, nullptr, "a", 1024, 64}}, {0, 1}},
        {"a refit into another structure", {{Kind::Refit, "a", "b"}, {Kind::Copy, "e", "a"}, {Kind::Copy, "b", "f"}}, {0, 1, 1}},
        // An instance build (referenced structures) opens a sealed batch: nothing joins it or any before.
        {"sealed instance batches",
         {{Kind::Copy, "a", "b"}, {Kind::Build, nullptr, "e", 0, 0, "c"}, {Kind::Copy, "c", "d"}, {Kind::Copy, "f", "a"}},
         {0, 1, 2, 2}},
        {"a forced batch is sealed", {{Kind::Copy, "a", "b"}, {Kind::Refit, "c", "c", 0, 0, nullptr, true}, {Kind::Copy, "e", "f"}}, {0, 1, 2}},
        // With instance hazards tracked, the references are read like any source.
        {"tracked references join", {{Kind::Copy, "a", "b"}, {Kind::Build, nullptr, "e", 0, 0, "c"}, {Kind::Copy, "f", "d"}}, {0, 0, 0}, true},
        {"a tracked reference being written", {{Kind::Copy, "a", "b"}, {Kind::Build, nullptr, "e", 0, 0, "b"}, {Kind::Copy, "f", "c"}}, {0, 1, 0}, true},
        {"without tracking everything shares the first batch",
         {{Kind::Copy, "a", "b"}, {Kind::Copy, "b", "a"}, {Kind::Build, nullptr, "e", 0, 0, "c"}}, {0, 0, 0}, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Both tunables are written for every row, true or false, so a row that turns one on
        // cannot affect the row after it. Clearing the batches likewise makes each row count from
        // batch 0.
        Tarn::bvhBuilderTunables().trackInstanceHazards = k.trackInstanceHazards;
        Tarn::bvhBuilderTunables().skipDependencyTracking = k.skipDependencyTracking;
        builder->batches.clear();
        std::vector<size_t> joined;
        for (const Command& cmd : k.commands) {
            // The span handed to the builder points at this local array, so it is good only for
            // the call made in this iteration.
            GantryKilnAccelerationStructure* refs[] = {s(cmd.referenced)};
            const Tarn::BVHBufferRegion region =
                cmd.regionLength ? Tarn::BVHBufferRegion{y->gpuAddress(), cmd.regionOffset, cmd.regionLength} : Tarn::BVHBufferRegion{};
            Tarn::DeferredBatch& b = builder->getBatchForCommand(
                cmd.kind, s(cmd.source), s(cmd.destination), region,
                cmd.referenced ? std::span<GantryKilnAccelerationStructure* const>(refs) : std::span<GantryKilnAccelerationStructure* const>(),
                cmd.force);
            // The reference is turned into an index at once. A later command may append a batch
            // and move the storage, after which the reference could no longer be compared with
            // data().
            joined.push_back(static_cast<size_t>(&b - builder->batches.data()));
        }
        EXPECT_EQ(joined, k.batches);
    }
}

TEST_F(BVHBatchTest, TheAccessesOfACommandAreRecordedByBuffer)
{
    // A refit from one buffer into another puts its read and its write under different keys. Each
    // key is the GPU address of a buffer, and the recorded start and end are absolute addresses,
    // not offsets.
    Tarn::DeferredBatch& b = builder->getBatchForCommand(Kind::Refit, s("a"), s("e"), {}, {}, false);
    const uint64_t xa = x->gpuAddress(), ya = y->gpuAddress();
    // Exactly one buffer appears among the reads: the destination e is recorded as a write only,
    // so y has no entry here.
    ASSERT_EQ(b.reads.size(), 1u);
    ASSERT_EQ(b.reads.at(xa).size(), 1u);
    EXPECT_EQ(b.reads.at(xa)[0].start, xa);
    EXPECT_EQ(b.reads.at(xa)[0].end, xa + 256);
    ASSERT_EQ(b.writes.at(ya).size(), 1u);
    EXPECT_EQ(b.writes.at(ya)[0].end, ya + 256);
    // The same range of another buffer never overlaps.
    EXPECT_FALSE(b.containsOverlappingWrite(xa, 0, 256));
    // Queries take an offset and a length relative to the buffer. Offset 255 with length 1 hits
    // the last written byte of [0, 256); offset 256 begins at the recorded end and misses.
    EXPECT_TRUE(b.containsOverlappingWrite(ya, 255, 1));
    EXPECT_FALSE(b.containsOverlappingWrite(ya, 256, 1));
    EXPECT_TRUE(b.containsOverlappingRead(xa, 0, 0));  // an empty range at the start still ends there
}

TEST_F(BVHBatchTest, OnlyInstanceStructuresOfIndirectInstanceTypesForceANewBatch)
{
    struct Case {
        Tarn::GeometryKind kind;
        uint64_t instanceType;
        bool forces;
    };
    using G = Tarn::GeometryKind;
    const Case cases[] = {
        {G::Instance, KLNAccelerationStructureInstanceDescriptorTypeDefault, false},
        {G::Instance, KLNAccelerationStructureInstanceDescriptorTypeMotion, false},
        {G::Instance, KLNAccelerationStructureInstanceDescriptorTypeIndirect, true},
        {G::IndirectInstance, KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion, true},
        {G::IndirectInstance, KLNAccelerationStructureInstanceDescriptorTypeUserID, false},
        // A primitive structure never does, whatever the field holds.
        {G::Triangle, KLNAccelerationStructureInstanceDescriptorTypeIndirect, false},
        {G::MotionCurve, KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion, false},
    };
    for (const Case& k : cases) {
        // The descriptor starts out as one for primitives and only the two fields below are
        // overwritten, so the answer in each row can depend on nothing else that differs between
        // rows.
        Tarn::BVHDescriptor d(3, primitives({}), false);
        d.geometryKind = k.kind;
        d.instanceDescriptorType = k.instanceType;
        EXPECT_EQ(Tarn::bvhCommandForcesNewBatch(d), k.forces) << static_cast<int>(k.kind) << " " << k.instanceType;
    }
}

// ---- flush ----

// The encodings record each call: what it was given, the label pending and the virtual substreams open
// at the time; each call launches one kernel of (count x 32) threads, so the stream shows it.
class RecordingEncodings final : public Tarn::BVHBatchEncodings {
public:
    // A snapshot taken inside the encoding call. Label and virtual substreams are state of the
    // context that flush changes between calls, so they have to be copied here; after the flush
    // they are gone.
    struct Call {
        std::string what;
        size_t count;
        std::string label;
        size_t virtualSubstreams;
        uint32_t substream;
    };
    // Holds a reference to the fixture's context pointer, not the pointer's value. The recorder is
    // constructed with the fixture, before any context is opened, and must follow the pointer when
    // a test opens one, or opens several in turn.
    explicit RecordingEncodings(Tarn::HAL300::EncoderComputeServiceA*& context) : _c(context) {}
    void encodeRefits(std::span<Tarn::BVHRefit> r) override { call("refits", r.size()); }
    void encodeCopies(std::span<const Ref<GantryKilnAccelerationStructure>> s, std::span<const Ref<GantryKilnAccelerationStructure>>) override
    {
        call("copies", s.size());
    }
    // The deferred flag goes into the recorded name, so a flush that passed false would show up as
    // "copyAndCompact(now)" and fail the comparison of names.
    void encodeCopyAndCompact(GantryKilnAccelerationStructure*, GantryKilnAccelerationStructure*, bool deferred) override
    {
        call(deferred ? "copyAndCompact" : "copyAndCompact(now)", 1);
    }
    void encodeWriteCompactedSizes(std::span<const uint64_t> w) override { call("sizes", w.size()); }
    // Key class and configuration become part of the name: "small2/0:1" is one build of key class
    // 2 with configuration 0.
    void encodeBuildSmallBVHs(std::span<Tarn::BVHSmallBuild> b, uint32_t keyClass, uint32_t config) override
    {
        call("small" + std::to_string(keyClass) + "/" + std::to_string(config), b.size());
    }
    void encodeTopDownBuilds(std::span<Tarn::BVHTopDownBuild> b) override { call("topDown", b.size()); }
    void encodeBuildMediumBVHs(std::span<Tarn::BVHMediumBuild> b) override { call("medium", b.size()); }

    std::vector<std::string> whats() const
    {
        std::vector<std::string> out;
        for (const Call& k : calls) out.push_back(k.what + ":" + std::to_string(k.count));
        return out;
    }
    std::vector<Call> calls;

private:
    void call(std::string what, size_t count)
    {
        // 99 stands for "no virtual substream open" and differs from the substreams 0 and 1 the
        // tests expect, so a call made outside a virtual substream cannot pass for one on
        // substream 0.
        calls.push_back({std::move(what), count, _c->programAddressLabel.value_or(""), _c->virtualSubstreams.size(),
                         _c->virtualSubstreams.empty() ? 99u : _c->virtualSubstreams.back().substream});
        // The dispatch has as many threadgroups as the call has items, each of 32 threads. Three
        // items therefore appear in the stream as "launch:96", which lets a launch be matched to
        // its call by size.
        Tarn::BVHKernelDispatch d;
        d.kernelIndex = 1;
        d.shape = Tarn::BVHKernelShape::threadgroups({static_cast<uint32_t>(count), 1, 1}, {32, 1, 1});
        EXPECT_TRUE(Tarn::dispatchBVHKernel(*_c, d));
    }
    Tarn::HAL300::EncoderComputeServiceA*& _c;
};

class CountingHooks final : public Tarn::BVHBuilderContextHooks {
public:
    void setDriverWork() override { ++driverWork; }
    void insertIndirectThreadgroupOptimisation() override { ++optimisations; }
    // Answers from a plain member, so a test can switch labelling on or off between two flushes of
    // the same builder.
    bool driverLabelling() const override { return labelling; }
    int driverWork = 0, optimisations = 0;
    bool labelling = false;
};

class BVHFlushTest : public BVHBuilderTest {
protected:
    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        x = gpuBuffer(1 << 20);
        // Sixteen structures of 1024 bytes lie back to back, so structure i ends exactly where i +
        // 1 starts. Since a range that ends at a recorded start counts as a conflict, the order in
        // which neighbours are queued can decide their batches.
        for (uint64_t i = 0; i < 16; ++i) structures.push_back(TestStructure::make(x.get(), 1024 * i, 1024));
    }
    Tarn::BVHBuilderContextHooks* hooks() override { return &counting; }
    // The recorder is installed on the builder after open, and before anything is flushed, so that
    // flushes reach it and not the builder's own encodings.
    void openWith(uint64_t dispatchType, uint32_t substreams, bool useSubstreams)
    {
        open(dispatchType, substreams, useSubstreams);
        builder->setEncodings(&encodings);
    }
    GantryKilnAccelerationStructure* s(size_t i) { return structures[i].get(); }
    // Queues a copy in the two steps a command needs: getBatchForCommand picks the batch and
    // records the accesses, then the caller appends the work itself. Sources and destinations are
    // parallel lists, entry i of one belonging to entry i of the other, so both must grow
    // together. The returned reference is good until another command adds a batch.
    Tarn::DeferredBatch& copy(size_t from, size_t to)
    {
        Tarn::DeferredBatch& b = builder->getBatchForCommand(Kind::Copy, s(from), s(to), {}, {}, false);
        b.copySources.emplace_back(s(from));
        b.copyDestinations.emplace_back(s(to));
        return b;
    }

    Ref<TarnSorrelFamilyBuffer> x;
    std::vector<Ref<TestStructure>> structures;
    CountingHooks counting;
    // Bound to the context pointer inherited from the base fixture, which is a constructed member
    // by the time this one is initialised.
    RecordingEncodings encodings{c};
};

// The lists are filled directly, without getBatchForCommand, so no hazards are checked and
// everything sits in one batch. What is seen is purely how flush walks a single batch.
TEST_F(BVHFlushTest, TheListsOfABatchAreEmittedInOrderEachInItsSubstreamAndLabelled)
{
    counting.labelling = true;
    openWith(KLNDispatchTypeSerial, 2, true);
    EXPECT_EQ(counting.driverWork, 1);
    Tarn::DeferredBatch& b = builder->firstBatch();
    // Filled in the reverse of the emission order.
    b.mediumBuilds.push_back({Ref<GantryKilnAccelerationStructure>(s(0))});
    b.topDownBuilds.push_back({Ref<GantryKilnAccelerationStructure>(s(1))});
    // smallBuilds is indexed by key class. Classes 0 and 2 are filled and 1 is left empty: the two
    // builds of class 0 come out as one call, class 2 as another, and the empty class makes no
    // call.
    b.smallBuilds[2].push_back({Ref<GantryKilnAccelerationStructure>(s(2))});
    b.smallBuilds[0].push_back({Ref<GantryKilnAccelerationStructure>(s(3))});
    b.smallBuilds[0].push_back({Ref<GantryKilnAccelerationStructure>(s(4))});
    b.compactedSizeWrites = {1, 2, 3};
    b.copyAndCompacts.push_back({Ref<GantryKilnAccelerationStructure>(s(5)), Ref<GantryKilnAccelerationStructure>(s(6))});
    b.copySources = {Ref<GantryKilnAccelerationStructure>(s(7)), Ref<GantryKilnAccelerationStructure>(s(8))};
    b.copyDestinations = {Ref<GantryKilnAccelerationStructure>(s(9)), Ref<GantryKilnAccelerationStructure>(s(10))};
    // Source and destination are the same structure, a refit in place. The two refits still come
    // out as two calls, while the two copies above are grouped into one.
    b.refits.push_back({Ref<GantryKilnAccelerationStructure>(s(11)), Ref<GantryKilnAccelerationStructure>(s(11))});
    b.refits.push_back({Ref<GantryKilnAccelerationStructure>(s(12)), Ref<GantryKilnAccelerationStructure>(s(12))});
    // Read after the batch has taken its references, so the count includes the two held by the
    // refit record. It has to fall once flush discards the batch.
    const uint32_t retained = s(11)->retainCount();
    builder->flush();
    EXPECT_TRUE(builder->batches.empty());
    EXPECT_LT(s(11)->retainCount(), retained);  // the records were dropped

    EXPECT_EQ(encodings.whats(), (std::vector<std::string>{"refits:1", "refits:1", "copies:2", "copyAndCompact:1", "sizes:3",
                                                           "small0/0:2", "small2/0:1", "topDown:1", "medium:1"}));
    struct Expect {
        const char* label;
        size_t virtualSubstreams;
        uint32_t substream;
    };
    // One row per call, in call order. The count of virtual substreams rises by one with each call
    // except the second small build group, so it stays at 6 there. Copies, top-down builds and
    // medium builds run on substream 1, the rest on substream 0.
    const Expect expected[] = {
        {"driver-refit-acceleration-structure", 1, 0},
        {"driver-refit-acceleration-structure", 2, 0},
        {"driver-copy-acceleration-structure", 3, 1},
        {"driver-copy-compact-acceleration-structure", 4, 0},
        {"driver-write-compacted-acceleration-structure-size", 5, 0},
        {"driver-build-acceleration-structure", 6, 0},
        {"driver-build-acceleration-structure", 6, 0},  // the small builds share one virtual substream
        {"driver-build-acceleration-structure", 7, 1},
        {"driver-build-acceleration-structure", 8, 1},
    };
    ASSERT_EQ(encodings.calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(encodings.calls[i].what);
        EXPECT_EQ(encodings.calls[i].label, expected[i].label);
        EXPECT_EQ(encodings.calls[i].virtualSubstreams, expected[i].virtualSubstreams);
        EXPECT_EQ(encodings.calls[i].substream, expected[i].substream);
    }
    // After the flush neither a label nor an open virtual substream may remain, or work encoded
    // later in the same context would inherit them.
    EXPECT_FALSE(c->programAddressLabel);
    EXPECT_FALSE(c->inVirtualSubstream);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    std::vector<std::string> launches;
    // Keeps only the launches from the decoded stream. rfind with position 0 can match only at the
    // start of the word, so it is a prefix test. The sizes must follow the recorded calls: 2
    // copies give 64, 3 sizes give 96.
    for (const std::string& t : summary(d))
        if (t.rfind("launch:", 0) == 0) launches.push_back(t);
    EXPECT_EQ(launches, (std::vector<std::string>{"launch:32", "launch:32", "launch:64", "launch:32", "launch:96", "launch:64",
                                                  "launch:32", "launch:32", "launch:32"}))
        << d.text();
}

TEST_F(BVHFlushTest, APendingLabelIsKeptForTheSectionAndReleasedAfterIt)
{
    counting.labelling = true;
    openWith(KLNDispatchTypeSerial, 0, false);
    // A label already pending when flush starts takes precedence over the driver's own copy label,
    // even with labelling on. It is used up by the section and is not restored.
    c->programAddressLabel = "caller";
    copy(0, 1);
    builder->flush();
    ASSERT_EQ(encodings.calls.size(), 1u);
    EXPECT_EQ(encodings.calls[0].label, "caller");
    EXPECT_FALSE(c->programAddressLabel);
    // With the mode off nothing is labelled.
    counting.labelling = false;
    // The same copy can be queued again without a conflict, because the flush before it emptied
    // the batches and their recorded accesses.
    copy(0, 1);
    builder->flush();
    EXPECT_EQ(encodings.calls[1].label, "");
    finish();
}

TEST_F(BVHFlushTest, BatchesAreOrderedByProgressSignalsAndWaitsOnEverySubstream)
{
    openWith(KLNDispatchTypeSerial, 2, true);
    copy(0, 1);
    copy(1, 2);  // reads what the first batch writes
    copy(2, 3);
    ASSERT_EQ(builder->batches.size(), 3u);
    builder->flush();
    // Ordering points lie between batches, not after the last one: three batches make two, and
    // each advances the counter by one.
    EXPECT_EQ(builder->progressCounter, 2u);
    EXPECT_EQ(counting.optimisations, 0);  // serial: nothing but the progress words at the ordering point
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    const std::vector<std::string> words = summary(d);
    // After each batch's schedule (which ends with both substreams' counters reset and substream 0
    // selected again): the signal on the current substream, then each substream selected and waiting.
    std::vector<std::string> orderingPoints;
    // Collects each signal with the four words after it, which is the length of one ordering point
    // on two substreams: the signal, then a select and a wait for each. The bound keeps words[i +
    // 4] inside the list.
    for (size_t i = 0; i + 4 < words.size(); ++i)
        if (words[i].rfind("signal:", 0) == 0)
            orderingPoints.push_back(words[i] + " " + words[i + 1] + " " + words[i + 2] + " " + words[i + 3] + " " + words[i + 4]);
    // The first signal is on substream 0; the second on substream 1, where the first point's waits left
    // the pass (its schedule returns to it): substream 0 then waits for substream 1.
    EXPECT_EQ(orderingPoints, (std::vector<std::string>{"signal:1 S0 ownwait S1 wait:1:1", "signal:1 S0 wait:2:1 S1 ownwait"}))
        << d.text();
    // Each copy runs on substream 1 of its schedule.
    size_t launches = 0;
    // A launch runs on whichever substream was selected last, so the word just before it must be
    // "S1". The check on i guards the access to words[i - 1].
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i].rfind("launch:", 0) == 0) {
            ++launches;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(words[i - 1], "S1") << d.text();
        }
    EXPECT_EQ(launches, 3u);
}

TEST_F(BVHFlushTest, WithoutSubstreamsBatchesAreSeparatedOnlyByTheirSchedules)
{
    openWith(KLNDispatchTypeSerial, 0, false);
    copy(0, 1);
    copy(1, 2);
    builder->flush();
    // Two batches were flushed, yet the counter has not moved: with substreams turned off no
    // progress signal is made, and the order rests on the barrier that closes the first schedule.
    EXPECT_EQ(builder->progressCounter, 0u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    // A word that lacks the prefix gives npos, which is not 0, so these lines assert that it is
    // absent. The test for "S" is case-sensitive and catches substream selects, not "signal".
    for (const std::string& w : summary(d)) {
        EXPECT_NE(w.rfind("signal:", 0), 0u) << d.text();
        EXPECT_NE(w.rfind("wait:", 0), 0u) << d.text();
        EXPECT_NE(w.rfind("S", 0), 0u) << d.text();
    }
    // Two schedules of one sweep each: a launch and its barrier.
    EXPECT_EQ(summary(d), (std::vector<std::string>{"launch:32", "barrier", "launch:32", "barrier"})) << d.text();
}

TEST_F(BVHFlushTest, AConcurrentContextGetsABarrierAndTheOptimisationKernelAtEachOrderingPoint)
{
    // No substreams exist, but their use is turned on, and so the counter advances here while it
    // stays at 0 in the serial test that turns them off. Three chained copies give two ordering
    // points, each with one call of the hook.
    openWith(KLNDispatchTypeConcurrent, 0, true);
    copy(0, 1);
    copy(1, 2);
    copy(2, 3);
    builder->flush();
    EXPECT_EQ(counting.optimisations, 2);  // the context has no substreams
    EXPECT_EQ(builder->progressCounter, 2u);
    finish();
}

TEST_F(BVHFlushTest, GroupsFollowTheCoalescingTunables)
{
    struct Case {
        const char* name;
        bool coalesceCopies, coalesceSmall, coalesceRefits;
        std::vector<std::string> calls;
    };
    // Turning grouping off changes more than the number of calls: small builds encoded one by one
    // arrive with configuration 4, grouped ones with 0.
    const Case cases[] = {
        {"coalescing", true, true, true, {"refits:3", "copies:3", "small1/0:2"}},
        {"one by one", false, false, false,
         {"refits:1", "refits:1", "refits:1", "copies:1", "copies:1", "copies:1", "small1/4:1", "small1/4:1"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tarn::bvhBuilderTunables().coalesceCopies = k.coalesceCopies;
        Tarn::bvhBuilderTunables().coalesceSmallBuilds = k.coalesceSmall;
        Tarn::bvhBuilderTunables().coalesceRefits = k.coalesceRefits;
        openWith(KLNDispatchTypeSerial, 0, false);
        // The recorder lives as long as the fixture, across both rows, so calls left from the
        // first row would otherwise be compared with the second.
        encodings.calls.clear();
        // Ascending order keeps the copies in one batch. The destination of the second, 9, starts
        // at 9216 where the recorded 8 ends, which is no conflict. In descending order 8 would end
        // where the recorded 9 starts, and the copies would be split.
        for (size_t i = 0; i < 3; ++i) copy(i, 8 + i);
        Tarn::DeferredBatch& b = builder->firstBatch();
        // The same structure is refitted three times in one batch. That works only because the
        // records are appended directly and no hazard is looked for.
        for (size_t i = 0; i < 3; ++i) b.refits.push_back({Ref<GantryKilnAccelerationStructure>(s(12)), Ref<GantryKilnAccelerationStructure>(s(12))});
        for (size_t i = 0; i < 2; ++i) b.smallBuilds[1].push_back({Ref<GantryKilnAccelerationStructure>(s(13))});
        builder->flush();
        EXPECT_EQ(encodings.whats(), k.calls);
        finish();
    }
}

TEST_F(BVHFlushTest, ThreeHundredCompactedSizesAreTwoGroupsInTwoVirtualSubstreams)
{
    openWith(KLNDispatchTypeSerial, 0, false);
    Tarn::DeferredBatch& b = builder->firstBatch();
    // The recorder uses only the number of entries, so the values written here need not be real
    // addresses.
    for (uint64_t i = 0; i < 300; ++i) b.compactedSizeWrites.push_back(i);
    builder->flush();
    ASSERT_EQ(encodings.calls.size(), 2u);
    // A group holds at most 256 sizes, so 300 split into 256 and 44. With 32 threads each, these
    // are the launches of 8192 and 1408 threads seen below.
    EXPECT_EQ(encodings.whats(), (std::vector<std::string>{"sizes:256", "sizes:44"}));
    EXPECT_EQ(encodings.calls[0].virtualSubstreams, 1u);
    EXPECT_EQ(encodings.calls[1].virtualSubstreams, 2u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    // Both virtual substreams are scheduled in one sweep.
    EXPECT_EQ(summary(d), (std::vector<std::string>{"launch:8192", "launch:1408", "barrier"})) << d.text();
}

TEST_F(BVHFlushTest, AFlushWithNothingQueuedEmitsNothing)
{
    openWith(KLNDispatchTypeSerial, 2, true);
    // The position is taken after the context is open, so anything written while opening is not
    // counted, and compared before finish(), which ends the encoding.
    const uint8_t* before = c->dataBufferAllocator.state(Tarn::kDataBufferPoolComputeControlStream).position;
    builder->flush();
    EXPECT_EQ(c->dataBufferAllocator.state(Tarn::kDataBufferPoolComputeControlStream).position, before);
    EXPECT_TRUE(encodings.calls.empty());
    finish();
}

TEST_F(BVHFlushTest, CommandsAfterAFlushStartANewGenerationOfBatches)
{
    openWith(KLNDispatchTypeSerial, 2, true);
    copy(0, 1);
    copy(1, 2);
    builder->flush();
    // Unrelated to everything the flushed batches held, and not joined to them.
    const Tarn::DeferredBatch* joined = &copy(0, 1);
    // The two flushed batches are gone, so the new copy opens batch 0 again. Without that it would
    // have met the old accesses to structures 0 and 1 and gone to a later batch.
    ASSERT_EQ(builder->batches.size(), 1u);
    EXPECT_EQ(joined, &builder->batches[0]);
    builder->flush();
    // The first flush had two batches and so one ordering point. The second had a single batch and
    // added none, which leaves the counter at 1.
    EXPECT_EQ(builder->progressCounter, 1u);  // the counter keeps growing across flushes only at ordering points
    finish();
}

TEST_F(BVHFlushTest, ABuilderDestroyedWithQueuedBatchesReleasesThemUnencoded)
{
    openWith(KLNDispatchTypeSerial, 0, false);
    const uint32_t before = s(3)->retainCount();
    copy(3, 4);
    builder->firstBatch().topDownBuilds.push_back({Ref<GantryKilnAccelerationStructure>(s(3))});
    // One reference is held by the copy's source list and one by the top-down build. Choosing the
    // batch adds none of its own, as accesses are kept as address ranges.
    EXPECT_EQ(s(3)->retainCount(), before + 2);
    builder.reset();
    EXPECT_EQ(s(3)->retainCount(), before);
    EXPECT_TRUE(encodings.calls.empty());
    // The encoder is ended directly, after the builder has gone, in place of the finish() call
    // made by the other tests that open one.
    encoder->endEncoding();
    encoder = nullptr;
}

TEST_F(BVHFlushTest, TheNewerInstanceHasATwentyTwoSlotArgumentTable)
{
    Tarn::NextRayTracingGPUBuilder next(device.get(), nullptr, nullptr, false, true);
    ASSERT_TRUE(next.argumentTable);
    // Slots are 8 bytes, so 22 buffers take 176. With no textures or samplers, the texture offset,
    // the end of the sections and the block size all fall on that number, and the last slot, 21,
    // starts at 168.
    EXPECT_EQ(next.argumentTable->bufferCount, 22u);
    EXPECT_EQ(next.argumentTable->textureCount, 0u);
    EXPECT_EQ(next.argumentTable->samplerCount, 0u);
    EXPECT_EQ(next.argumentTable->textureOffset, 176u);
    EXPECT_EQ(next.argumentTable->sectionsEnd, 176u);
    EXPECT_EQ(next.argumentTable->blockSize(), 176u);
    EXPECT_EQ(next.argumentTable->bufferSlot(21), next.argumentTable->block + 168);
    // Its builds join the first batch unchecked, one made when there is none.
    Tarn::DeferredBatch& first = next.firstBatch();
    // A seal matters to getBatchForCommand alone: firstBatch still hands out the sealed batch and
    // does not open a second one.
    first.sealed = true;
    EXPECT_EQ(&next.firstBatch(), &first);
    EXPECT_EQ(next.batches.size(), 1u);
    // The classic instance has none; both share the device's QTB tables.
    Tarn::ClassicRayTracingGPUBuilder classic(device.get(), nullptr, nullptr, false, true);
    EXPECT_FALSE(classic.argumentTable);
    ASSERT_NE(next.qtbTablesBuffer, nullptr);
    EXPECT_EQ(next.qtbTablesBuffer, classic.qtbTablesBuffer);
    // The residency tunable clears residency tracking.
    Tarn::bvhBuilderTunables().skipResourceResidency = true;
    // The tunable is read when a builder is constructed. The classic builder made before the
    // change goes on tracking residency, so the setting must be in place before a builder is
    // created.
    Tarn::ClassicRayTracingGPUBuilder untracked(device.get(), nullptr, nullptr, false, true);
    EXPECT_FALSE(untracked.tracksResidency);
    EXPECT_TRUE(classic.tracksResidency);
}

}  // namespace
}  // namespace TarnTest
