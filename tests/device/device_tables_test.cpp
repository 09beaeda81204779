// The device-wide depth-bias and scissor tables: de-duplication into GPU tables, fullness, resets and
// tables replaced under a caller.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "platform/gantry/gpu_memory.h"

#include "device/tarn_device_tables.h"
#include "device_fixture.h"

namespace TarnTest {
namespace {

class DeviceTableTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Needs the base SetUp first, since the device is initialised with the port published
        // there.
        device = createDevice();
        ASSERT_TRUE(device);
    }
    // Reads a 32-bit little-endian word of the GPU table through the simulated address space.
    static uint32_t word(const Tarn::DeviceTableRef&, const Tarn::DeviceTableLookup& l, uint64_t byte)
    {
        // Turns the GPU address into a host pointer. An address that does not translate reads as
        // 0, so a bad lookup fails the comparison instead of crashing the test.
        const auto* p = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(l.gpuAddress + byte));
        uint32_t v = 0;
        if (p) std::memcpy(&v, p, 4);
        return v;
    }
    // The tests hand its raw pointer to tables that are local variables, so this reference keeps
    // the device alive for longer than they exist.
    Ref<TarnSorrelFamilyDevice> device;
};

TEST_F(DeviceTableTest, DepthBiasTriplesAreStoredOnce)
{
    Tarn::DepthBiasTable table(device.get());
    const Tarn::DeviceTableRef t = table.getDepthBiasBuffer(nullptr, nullptr);
    ASSERT_NE(t.gpuAddress, 0u);
    const Tarn::DeviceTableLookup a = table.findOrCreateDepthBiasIndex({1.0f, 2.0f, 0.5f}, t);
    const Tarn::DeviceTableLookup again = table.findOrCreateDepthBiasIndex({1.0f, 2.0f, 0.5f}, t);
    // Differs from the first triple only in the sign of its last value, which is enough to need an
    // entry of its own.
    const Tarn::DeviceTableLookup b = table.findOrCreateDepthBiasIndex({1.0f, 2.0f, -0.5f}, t);
    EXPECT_TRUE(a.found && a.valid && b.found);
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(again.index, 0u);
    EXPECT_EQ(again.gpuAddress, a.gpuAddress);
    EXPECT_EQ(b.index, 1u);
    // An entry is three 4-byte floats, so index 1 lies 1 * 12 bytes into the table.
    EXPECT_EQ(b.gpuAddress, t.gpuAddress + 12);
    // 1.0f, 2.0f and -0.5f as the GPU reads them.
    EXPECT_EQ(word(t, b, 0), 0x3F800000u);
    EXPECT_EQ(word(t, b, 4), 0x40000000u);
    EXPECT_EQ(word(t, b, 8), 0xBF000000u);
}

TEST_F(DeviceTableTest, DepthBiasTableFillsAtTheLastIndexAndStartsOverAfterAReset)
{
    Tarn::DepthBiasTable table(device.get());
    const Tarn::DeviceTableRef t = table.getDepthBiasBuffer(nullptr, nullptr);
    // Fills indices 0 to 65534. Each triple is new because its first float is the loop counter,
    // and a float holds integers of this size exactly.
    for (uint32_t i = 0; i < 65535; ++i) {
        const Tarn::DeviceTableLookup l = table.findOrCreateDepthBiasIndex({float(i), 0, 0}, t);
        ASSERT_EQ(l.index, i);
    }
    const Tarn::DeviceTableLookup full = table.findOrCreateDepthBiasIndex({-1.0f, 0, 0}, t);
    // `valid` says the caller's table is still the current one and `found` says an index was
    // given. A full table is therefore valid but not found, with a fixed marker in place of an
    // address.
    EXPECT_TRUE(full.valid);
    EXPECT_FALSE(full.found);
    EXPECT_EQ(full.index, 0xFFFFFFFFu);
    EXPECT_EQ(full.gpuAddress, 0xDE876B1A5ull);
    // Known triples are still found in a full table.
    EXPECT_EQ(table.findOrCreateDepthBiasIndex({7.0f, 0, 0}, t).index, 7u);

    table.resetDepthBiasBuffer();
    // The reference taken before the reset is now refused, even for a triple the old table held.
    // The caller has to fetch the table again, and numbering restarts at 0.
    const Tarn::DeviceTableLookup stale = table.findOrCreateDepthBiasIndex({1.0f, 0, 0}, t);
    EXPECT_FALSE(stale.valid);
    EXPECT_FALSE(stale.found);
    EXPECT_EQ(stale.gpuAddress, 0xDE876B1A5ull);
    const Tarn::DeviceTableRef fresh = table.getDepthBiasBuffer(nullptr, nullptr);
    EXPECT_EQ(table.findOrCreateDepthBiasIndex({1.0f, 0, 0}, fresh).index, 0u);
}

TEST_F(DeviceTableTest, ATableReplacedAtTheSameAddressIsStillDetected)
{
    Tarn::DepthBiasTable table(device.get());
    const Tarn::DeviceTableRef old = table.getDepthBiasBuffer(nullptr, nullptr);
    table.resetDepthBiasBuffer();
    const Tarn::DeviceTableRef fresh = table.getDepthBiasBuffer(nullptr, nullptr);
    // The generation is what tells two tables apart when their addresses happen to be equal.
    EXPECT_NE(fresh.generation, old.generation);
    // A caller holding the old table with the new buffer's address (a freed address reused) is refused.
    const Tarn::DeviceTableLookup l = table.findOrCreateDepthBiasIndex({3.0f, 0, 0}, {fresh.gpuAddress, old.generation});
    EXPECT_FALSE(l.valid);
    EXPECT_FALSE(l.found);
    // A find-or-create before any table exists makes the full table and tells the caller to fetch it.
    Tarn::ScissorTable scissors(device.get());
    Tarn::scissorMapInfo key;
    key.count = 1;
    const Tarn::DeviceTableLookup early = scissors.findOrCreateScissorIndex(key, {});
    EXPECT_FALSE(early.valid);
    const Tarn::DeviceTableRef made = scissors.getScissorBuffer(nullptr, nullptr);
    EXPECT_TRUE(scissors.findOrCreateScissorIndex(key, made).found);
}

// Builds a set of `count` rectangles for use as a table key. The seed goes into x0 of every
// record, so sets with different seeds never match; the loop index changes x1, y1 and depthMin, so
// a misplaced record can be recognised. For example, record 1 of seed 2 has x0 2, x1 1 and y1
// 0x41.
Tarn::scissorMapInfo scissorSet(uint32_t count, uint32_t seed)
{
    Tarn::scissorMapInfo k;
    k.count = count;
    using L = Tarn::ScissorRecordLayout;
    for (uint32_t i = 0; i < count; ++i) {
        Tarn::ScissorBits& r = k.records[i];
        r.set(L::x0, seed);
        r.set(L::x1, i);
        r.set(L::y0, 0x40);
        r.set(L::y1, 0x40 + i);
        r.set(L::depthMin, 0x55667788u + i);
        r.set(L::depthMax, 0x11223344u);
    }
    return k;
}

TEST_F(DeviceTableTest, ScissorSetsTakeConsecutiveRecords)
{
    Tarn::ScissorTable table(device.get());
    const Tarn::DeviceTableRef t = table.getScissorBuffer(nullptr, nullptr);
    const Tarn::DeviceTableLookup three = table.findOrCreateScissorIndex(scissorSet(3, 1), t);
    const Tarn::DeviceTableLookup two = table.findOrCreateScissorIndex(scissorSet(2, 2), t);
    const Tarn::DeviceTableLookup threeAgain = table.findOrCreateScissorIndex(scissorSet(3, 1), t);
    EXPECT_EQ(three.index, 0u);
    EXPECT_EQ(two.index, 3u);
    // The set of 3 took records 0 to 2, so this one starts at record 3, and 3 * 16 bytes is 48.
    EXPECT_EQ(two.gpuAddress, t.gpuAddress + 48);
    EXPECT_EQ(threeAgain.index, 0u);
    // Record 4 is the second rectangle of the 2-set: x0 2, x1 1; y0 0x40, y1 0x41; then the two depth words.
    EXPECT_EQ(word(t, two, 16), 0x00020001u);
    EXPECT_EQ(word(t, two, 20), 0x00400041u);
    EXPECT_EQ(word(t, two, 24), 0x55667789u);
    EXPECT_EQ(word(t, two, 28), 0x11223344u);
    // A count beyond 16 rectangles is refused.
    Tarn::scissorMapInfo tooMany;
    // Only the count is set, so no record past the sixteenth is ever written.
    tooMany.count = 17;
    EXPECT_FALSE(table.findOrCreateScissorIndex(tooMany, t).valid);
}

TEST_F(DeviceTableTest, ScissorTableNeverHandsOutItsLastRecord)
{
    Tarn::ScissorTable table(device.get());
    const Tarn::DeviceTableRef t = table.getScissorBuffer(nullptr, nullptr);
    // 4095 sets of 16 take 65520 records. The distinct seeds matter, because a repeated set would
    // be found again and use no space.
    for (uint32_t s = 0; s < 4095; ++s) ASSERT_TRUE(table.findOrCreateScissorIndex(scissorSet(16, s), t).found);
    // 65520 records used: a set of 16 would end exactly at 65536.
    const Tarn::DeviceTableLookup full = table.findOrCreateScissorIndex(scissorSet(16, 5000), t);
    EXPECT_TRUE(full.valid);
    EXPECT_FALSE(full.found);
    EXPECT_EQ(full.gpuAddress, 0xF5C15502ull);
    // A set of 15 ends at 65535 and still fits, so the refusal above depends on the size of the
    // set, not on a table marked as full.
    EXPECT_EQ(table.findOrCreateScissorIndex(scissorSet(15, 5001), t).index, 65520u);
}

// Two threads look up the same 500 triples in the same order, four times over. Whichever thread
// creates an entry, both must get the same index for it.
TEST_F(DeviceTableTest, ConcurrentEncodersAgreeOnIndices)
{
    Tarn::DepthBiasTable table(device.get());
    const Tarn::DeviceTableRef t = table.getDepthBiasBuffer(nullptr, nullptr);
    // One vector per thread, so the only state the threads share is the table under test. Both are
    // read only after the joins.
    std::vector<uint32_t> seen[2];
    auto work = [&](int w) {
        for (uint32_t i = 0; i < 2000; ++i) seen[w].push_back(table.findOrCreateDepthBiasIndex({float(i % 500), 1, 1}, t).index);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    std::set<uint32_t> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), 500u);
    // 500 distinct indices with 499 as the highest means 0 to 499 without gaps: no triple was
    // stored twice and no index was skipped in a race.
    EXPECT_EQ(*distinct.rbegin(), 499u);
}

}  // namespace
}  // namespace TarnTest
