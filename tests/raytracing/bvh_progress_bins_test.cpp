// The progress-bin table attached by the test: bin choice and costs, virtual-mode conflicts between ranged
// and whole-buffer uses, progress slots and their hash, the full join, and the primitive count of a
// descriptor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raytracing/bvh_progress_bins.h"
#include "tests/raytracing/bvh_test_descriptors.h"
#include "tests/raytracing/progress_stream_log.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Table = Tarn::ADSCommandProgressBins;
constexpr uint64_t R = Tarn::kProgressAccessRead, W = Tarn::kProgressAccessWrite;

class ProgressBinsTest : public SubmissionTest {
protected:
    // The waits a block receives, as "value@bin".
    Tarn::ProgressWaitBlock recorder()
    {
        return [this](uint32_t value, uint16_t bin) { waits.push_back(std::to_string(value) + "@" + std::to_string(bin)); };
    }
    static Table virtualTable()
    {
        Table t;
        t.binCount = 2;
        t.virtualMode = true;
        return t;
    }
    static Table progressTable(uint32_t slots)
    {
        Table t;
        t.binCount = 2;
        t.slotCount = slots;
        t.lastProgress.assign(slots, 0xFFFFFFFF);
        return t;
    }
    std::vector<std::string> waits;
};

TEST_F(ProgressBinsTest, TheLeastLoadedBinTakesTheCommandAndItsCost)
{
    struct Row {
        uint16_t binCount;
        std::array<float, 4> loads;
        uint16_t bin;
    };
    const Row rows[] = {
        {2, {0, 0, 0, 0}, 0},  // ties: lowest index
        {2, {5, 1, 0, 0}, 1},
        {1, {5, 0, 0, 0}, 0},  // one bin: always bin 0
        {4, {3, 2, 2, 9}, 1},
        {3, {3, 4, 5, 0}, 0},  // bins past the count are not used
    };
    for (const Row& r : rows) {
        Table t;
        t.binCount = r.binCount;
        t.binLoad = r.loads;
        EXPECT_EQ(Tarn::progressBinsChooseBin(t, Tarn::ProgressCommandKind::Copy, 1), r.bin) << r.binCount;
        EXPECT_EQ(t.currentBin, r.bin);
    }
    // Weights by command kind: units x per-unit weight + base; completion charges the bin.
    Table t = progressTable(8);
    t.copyCostBase = 1, t.copyCostPerUnit = 2;
    t.buildCostBase = 2, t.buildCostPerPrimitive = 0.5f;
    t.refitCostBase = 3, t.refitCostPerPrimitive = 0.25f;
    EXPECT_EQ(Tarn::progressBinsChooseBin(t, Tarn::ProgressCommandKind::Build, 10), 0);
    EXPECT_FLOAT_EQ(t.pendingCost, 7.0f);
    EXPECT_FALSE(Tarn::progressBinsComplete(t).has_value());  // no slot touched: nothing to signal
    EXPECT_FLOAT_EQ(t.binLoad[0], 7.0f);
    EXPECT_FLOAT_EQ(t.pendingCost, 0.0f);
    EXPECT_EQ(Tarn::progressBinsChooseBin(t, Tarn::ProgressCommandKind::Refit, 4), 1);  // bin 1 now lighter
    EXPECT_FLOAT_EQ(t.pendingCost, 4.0f);
    EXPECT_EQ(Tarn::progressBinsChooseBin(t, Tarn::ProgressCommandKind::Copy, 3), 1);
    EXPECT_FLOAT_EQ(t.pendingCost, 7.0f);
}

// An earlier command's use, then a new one on the same buffer: whether the new one waits. Ranges are byte
// offsets in the buffer; -1 marks a whole-buffer use.
TEST_F(ProgressBinsTest, VirtualModeWaitsOnlyForConflictingUses)
{
    struct Use {
        uint64_t access;
        int64_t start, end;
    };
    struct Row {
        const char* name;
        Use earlier, later;
        bool waits;
    };
    const Row rows[] = {
        {"read after read", {R, 0, 256}, {R, 0, 256}, false},
        {"read after write", {W, 0, 256}, {R, 0, 256}, true},
        {"write after read", {R, 0, 256}, {W, 0, 256}, true},
        {"new range ends where the old starts", {W, 256, 512}, {W, 0, 256}, true},
        {"new range starts where the old ends", {W, 0, 256}, {W, 256, 512}, false},
        {"disjoint ranges", {W, 0, 256}, {R, 1024, 2048}, false},
        {"whole read after ranged write", {W, 0, 256}, {R, -1, -1}, true},
        {"whole read after ranged read", {R, 0, 256}, {R, -1, -1}, false},
        {"ranged write after whole read", {R, -1, -1}, {W, 4000, 4096}, true},
        {"ranged read after whole read", {R, -1, -1}, {R, 0, 16}, false},
    };
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(4096), other = newBuffer(4096);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Table t = virtualTable();
        waits.clear();
        auto use = [&](const Use& u) {
            if (u.start < 0) Tarn::ProgressBinsSynchronizeBufferAccess(&t, buffer.get(), u.access, recorder());
            else
                Tarn::ProgressBinsSynchronizeBufferAccessRange(&t, buffer.get(), u.start, u.end - u.start, u.access, recorder());
        };
        t.currentBin = 1;
        use(r.earlier);
        EXPECT_FALSE(Tarn::progressBinsComplete(t).has_value());
        ASSERT_EQ(t.committedUsages.size(), 1u);
        const Table::BufferUsage& c = t.committedUsages.begin()->second;
        EXPECT_EQ(c.progress, 0u);
        EXPECT_EQ(c.bin, 1);
        EXPECT_EQ(c.hasRange, r.earlier.start >= 0);
        if (c.hasRange) {
            EXPECT_EQ(c.start, buffer->gpuAddress() + r.earlier.start);
        }
        t.currentBin = 0;
        use(r.later);
        EXPECT_EQ(waits, r.waits ? std::vector<std::string>{"0@1"} : std::vector<std::string>{});
        // A wait moves the command to the waited-for use's bin.
        EXPECT_EQ(t.currentBin, r.waits ? 1 : 0);
        // Another buffer never conflicts.
        waits.clear();
        Tarn::ProgressBinsSynchronizeBufferAccess(&t, other.get(), W, recorder());
        EXPECT_TRUE(waits.empty());
        const Table::BufferUsage& p = t.pendingUsages.find(buffer.get())->second;
        EXPECT_EQ(p.progress, 0xFFFFFFFFu);
        EXPECT_EQ(p.bin, 0xFFFF);
    }
}

TEST_F(ProgressBinsTest, ConservativeTrackingTreatsRangesAsTheWholeBuffer)
{
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(4096);
    Tarn::progressBinsUseConservativeTracking() = true;
    Table t = virtualTable();
    Tarn::ProgressBinsSynchronizeBufferAccessRange(&t, buffer.get(), 0, 256, W, recorder());
    Tarn::progressBinsComplete(t);
    Tarn::ProgressBinsSynchronizeBufferAccessRange(&t, buffer.get(), 1024, 256, R, recorder());
    Tarn::progressBinsUseConservativeTracking() = false;
    EXPECT_EQ(waits, std::vector<std::string>{"0@0"});
    EXPECT_FALSE(t.committedUsages.begin()->second.hasRange);
}

TEST_F(ProgressBinsTest, SlotHashOfAddresses)
{
    const std::pair<uint64_t, uint64_t> rows[] = {
        {0, 0},
        {0x10000, 0x0f5c3b3e8a3788c4},
        {0x1234567890, 0x3d42bb4f069a89bf},
        {0xffffffffffffffff, 0x2028884fa8670000},
    };
    for (const auto& [address, hash] : rows) EXPECT_EQ(Tarn::progressBinsSlotHash(address), hash) << std::hex << address;
}

// Progress mode: every later use of a buffer's slot waits for the last command that touched it, once per
// command; buffers sharing a slot are one buffer; a nil buffer or a table without slots orders nothing.
TEST_F(ProgressBinsTest, ProgressModeOrdersBySlot)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(4096), b = newBuffer(4096);
    Table t = progressTable(4096);
    const uint64_t slotA = Tarn::progressBinsSlotHash(a->gpuAddress()) % 4096;
    ASSERT_NE(slotA, Tarn::progressBinsSlotHash(b->gpuAddress()) % 4096);

    // First command: nothing to wait for; completion signals value 0 and stamps the slot.
    Tarn::ProgressBinsSynchronizeBufferAccessRange(&t, a.get(), 0, 16, R, recorder());
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(Tarn::progressBinsComplete(t), std::optional<uint32_t>(0));
    EXPECT_EQ(t.lastProgress[slotA], 0u);
    EXPECT_TRUE(t.touchedSlots.empty());
    // Second command: reads of a wait (access and range play no part), once; b waits for nothing.
    t.currentBin = 1;
    Tarn::ProgressBinsSynchronizeBufferAccessRange(&t, a.get(), 2048, 16, R, recorder());
    Tarn::ProgressBinsSynchronizeBufferAccess(&t, a.get(), R, recorder());
    Tarn::ProgressBinsSynchronizeBufferAccess(&t, b.get(), W, recorder());
    Tarn::ProgressBinsSynchronizeBufferAccess(&t, nullptr, W, recorder());
    EXPECT_EQ(waits, std::vector<std::string>{"0@1"});
    EXPECT_EQ(Tarn::progressBinsComplete(t), std::optional<uint32_t>(1));
    EXPECT_EQ(t.progressCounter, 2u);

    // One slot: two buffers are ordered as one.
    Table one = progressTable(1);
    waits.clear();
    Tarn::ProgressBinsSynchronizeBufferAccess(&one, a.get(), W, recorder());
    Tarn::progressBinsComplete(one);
    Tarn::ProgressBinsSynchronizeBufferAccess(&one, b.get(), R, recorder());
    EXPECT_EQ(waits, std::vector<std::string>{"0@0"});

    // No slots (an unfilled table): nothing, and no division by zero.
    Table none;
    EXPECT_EQ(Tarn::ProgressBinsSynchronizeBuffer(none, a.get()), -1);
    // No table: nothing at all.
    waits.clear();
    Tarn::ProgressBinsSynchronizeBufferAccess(nullptr, a.get(), W, recorder());
    Tarn::ProgressBinsSynchronizeBufferAccessRange(nullptr, a.get(), 0, 4, W, recorder());
    EXPECT_TRUE(waits.empty());
}

// Indirect instance descriptors reference structures the CPU cannot list: the command joins every bin.
TEST_F(ProgressBinsTest, TheFullJoin)
{
    KLNIndirectInstanceAccelerationStructureDescriptor indirect;
    KLNInstanceAccelerationStructureDescriptor typed = instances(2, KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion);
    KLNInstanceAccelerationStructureDescriptor listed = instances(2);
    KLNPrimitiveAccelerationStructureDescriptor prims = primitives({boxes(4)});
    Table t = progressTable(8);
    EXPECT_TRUE(Tarn::progressBinsSynchronizeDescriptor(&t, indirect, R, recorder()));
    EXPECT_TRUE(Tarn::progressBinsSynchronizeDescriptor(&t, typed, R, recorder()));
    EXPECT_FALSE(Tarn::progressBinsSynchronizeDescriptor(&t, listed, R, recorder()));
    EXPECT_FALSE(Tarn::progressBinsSynchronizeDescriptor(&t, prims, R, recorder()));

    // Progress mode: signal a new value, every bin waits for it, back to the current bin.
    t.progressCounter = 5;
    t.currentBin = 1;
    t.touchedSlots = {3};
    StreamLog s;
    Tarn::progressBinsFullJoin(&t, s);
    EXPECT_EQ(s.log, (std::vector<std::string>{"signal:5", "S0", "wait:5", "S1", "wait:5", "S1"}));
    EXPECT_EQ(t.progressCounter, 6u);
    EXPECT_TRUE(t.touchedSlots.empty());
    // Virtual mode: the virtual substreams end and begin again.
    Table v = virtualTable();
    StreamLog vs;
    Tarn::progressBinsFullJoin(&v, vs);
    EXPECT_EQ(vs.log, (std::vector<std::string>{"end", "begin"}));
    StreamLog nothing;
    Tarn::progressBinsFullJoin(nullptr, nothing);
    EXPECT_TRUE(nothing.log.empty());
}

TEST_F(ProgressBinsTest, PrimitiveCountOfDescriptors)
{
    KLNIndirectInstanceAccelerationStructureDescriptor indirect;
    indirect.maxInstanceCount = 4;
    struct Row {
        const char* name;
        const KLNAccelerationStructureDescriptor* d;
        uint64_t count;
    };
    const KLNPrimitiveAccelerationStructureDescriptor tri = primitives({triangles(100)});
    const KLNPrimitiveAccelerationStructureDescriptor mixed = primitives({boxes(7), triangles(3), curves(5, 8)});
    const KLNPrimitiveAccelerationStructureDescriptor motion = primitives({motionTriangles(10, 3)}, 0, 3);
    const KLNPrimitiveAccelerationStructureDescriptor motionCurves = primitives({curves(4, 8, 2)}, 0, 2);
    const KLNPrimitiveAccelerationStructureDescriptor empty = primitives({});
    const KLNInstanceAccelerationStructureDescriptor inst = instances(9);
    const KLNAccelerationStructureDescriptor plain;
    const Row rows[] = {
        {"triangles", &tri, 100},   {"boxes, triangles and curves", &mixed, 15}, {"motion triangles x keyframes", &motion, 30},
        {"no geometry", &empty, 0}, {"instances", &inst, 9},                      {"indirect instances", &indirect, 4},
        {"motion curves x keyframes", &motionCurves, 8}, {"plain descriptor", &plain, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(Tarn::ProgressBinsGetPrimitiveCountFromDescriptor(*r.d), r.count) << r.name;
}

}  // namespace
}  // namespace TarnTest
