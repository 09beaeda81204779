#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Allocator = Tarn::HAL300::DataBufferAllocator;

// An allocator over a table where every pool has 1 KiB, on a fresh command buffer.
class DataBufferReserveTakeTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        for (auto& c : table) c = {1024, 0, 0, 1};
    }
    void TearDown() override
    {
        if (cb) cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    std::unique_ptr<Allocator> makeAllocator(uint32_t protection = 0)
    {
        GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        return std::make_unique<Allocator>(table, storage, storage->resourceList, protection);
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Tarn::DataBufferPoolConfig table[Tarn::kDataBufferPools];
};

// One room check reserves the worst case (bytes + alignment - 1 from the position) and takes the bytes
// at the aligned start; without the room for the worst case nothing changes, even where the aligned
// bytes alone would fit. Offsets are bytes into a 192-byte buffer B at a 64-byte boundary (-1: null);
// the GPU address is 0x4000'0000 plus the start's offset.
TEST_F(DataBufferReserveTakeTest, TheWorstCaseIsReservedAndTheBytesTakenAtTheAlignedStart)
{
    struct Case {
        const char* what;
        int64_t position, limit;
        uint64_t bytes, alignment;
        int64_t start, reservedEnd;  // start -1: refused
    };
    constexpr uint64_t kMax = ~uint64_t{0};
    const Case cases[] = {
        {"already aligned", 0, 128, 40, 64, 0, 103},
        {"aligned up to 64", 4, 128, 40, 64, 64, 107},
        {"aligned up to 16", 4, 128, 16, 16, 16, 35},
        {"alignment 1 up to the limit", 5, 45, 40, 1, 5, 45},
        {"the worst case ending at the limit", 4, 107, 40, 64, 64, 107},
        {"the worst case one byte past the limit", 4, 106, 40, 64, -1, 0},
        {"the aligned bytes alone fitting", 4, 104, 40, 64, -1, 0},
        {"the position past the limit", 50, 40, 0, 1, -1, 0},
        {"no limit", 8, -1, 8, 1, -1, 0},
        {"no position", -1, 128, 8, 1, -1, 0},
        {"bytes whose slack wraps", 8, 128, kMax - 2, 8, -1, 0},
    };
    alignas(64) static uint8_t buffer[192];
    const auto at = [](int64_t offset) { return offset < 0 ? nullptr : buffer + offset; };
    auto a = makeAllocator();
    Allocator::PoolState& s = a->state(5);
    const Allocator::PoolState saved = s;
    for (const Case& c : cases) {
        s.position = at(c.position);
        s.limit = at(c.limit);
        s.reservedEnd = buffer + 1;
        s.gpuDelta = 0x40000000 - reinterpret_cast<uint64_t>(buffer);
        uint64_t gpu = 7;
        uint8_t* const out = a->reserveAndTakeInBuffer(5, c.bytes, c.alignment, &gpu);
        if (c.start < 0) {
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_EQ(s.position, at(c.position)) << c.what;
            EXPECT_EQ(s.reservedEnd, buffer + 1) << c.what;
            EXPECT_EQ(gpu, 7u) << c.what;
            continue;
        }
        EXPECT_EQ(out, buffer + c.start) << c.what;
        EXPECT_EQ(s.position, buffer + c.start + c.bytes) << c.what;
        EXPECT_EQ(s.reservedEnd, buffer + c.reservedEnd) << c.what;
        EXPECT_EQ(gpu, 0x40000000u + c.start) << c.what;
    }
    s = saved;
}

// The pool is the one the protection options map it to: with option 1, pool 10's state is pool 35's.
// A pool past the table takes nothing.
TEST_F(DataBufferReserveTakeTest, TheRemappedPoolIsReservedAndAPoolPastTheTableRefused)
{
    auto a = makeAllocator(1);
    ASSERT_EQ(a->remapDBClass(10), 35u);
    a->initializeDataBuffer(10);
    Allocator::PoolState& s = a->state(10);
    ASSERT_NE(s.limit, nullptr);
    uint8_t* const position = s.position;
    uint64_t gpu = 0;
    uint8_t* const out = a->reserveAndTakeInBuffer(10, 8, 1, &gpu);
    EXPECT_EQ(out, position);
    EXPECT_EQ(s.position, position + 8);
    EXPECT_EQ(s.reservedEnd, position + 8);
    EXPECT_EQ(gpu, reinterpret_cast<uint64_t>(position) + s.gpuDelta);
    EXPECT_EQ(a->reserveAndTakeInBuffer(Tarn::kDataBufferPools, 8, 1), nullptr);
}

}  // namespace
}  // namespace TarnTest
