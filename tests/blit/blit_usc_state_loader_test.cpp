// The blit contexts' data-buffer pool table: every pool's four values, pinned by pool.
#include <gtest/gtest.h>

#include "blit/tarna_blit_usc_state_loader.h"

namespace TarnTest {
namespace {

struct PoolRow {
    uint32_t pool;
    uint64_t minimumFree, tailReserveA, tailReserveB;
    uint32_t flags;
};

// Pools not listed are all zero.
constexpr PoolRow kBlitPools[] = {
    {0, 8192, 1664, 8, 1},  {3, 8192, 0, 0, 1},   {4, 8192, 0, 0, 4},   {5, 8192, 0, 0, 1},
    {6, 8192, 0, 0, 4},     {10, 8192, 0, 0, 1},  {11, 8192, 0, 0, 4},  {13, 8192, 0, 12, 1},
    {14, 8192, 0, 0, 4},    {18, 8192, 0, 0, 1},  {19, 8192, 0, 0, 1},  {22, 8192, 512, 8, 1},
    {30, 8192, 0, 0, 1},    {31, 8192, 0, 0, 1},  {32, 8192, 0, 0, 1},  {35, 8192, 0, 0, 1},
    {36, 8192, 0, 0, 4},    {37, 8192, 0, 0, 1},  {38, 8192, 0, 0, 1},  {39, 8192, 0, 0, 4},
    {40, 8192, 0, 0, 1},    {41, 8192, 0, 0, 1},  {42, 8192, 0, 0, 4},  {43, 8192, 0, 0, 1},
};

TEST(BlitUSCStateLoaderTest, PoolTableGivesEachPoolItsSizeTailsAndFlags)
{
    TarnGPUCoreConfig one = TarnGPUCoreConfig::initialValues();
    TarnGPUCoreConfig other = one;
    other.set(TarnGPUCoreConfig::Fields::dieCount, 2);
    const Tarn::DataBufferConfig* t = Tarn::BlitUSCStateLoader::dataBufferConfigs(one);
    ASSERT_NE(t, nullptr);
    // The core configuration is not read: one table serves every blit context.
    EXPECT_EQ(Tarn::BlitUSCStateLoader::dataBufferConfigs(other), t);
    for (uint32_t pool = 0; pool < Tarn::kDataBufferPools; ++pool) {
        PoolRow want{pool, 0, 0, 0, 0};
        for (const PoolRow& r : kBlitPools)
            if (r.pool == pool) want = r;
        EXPECT_EQ(t[pool].minimumFree, want.minimumFree) << pool;
        EXPECT_EQ(t[pool].tailReserveA, want.tailReserveA) << pool;
        EXPECT_EQ(t[pool].tailReserveB, want.tailReserveB) << pool;
        EXPECT_EQ(t[pool].allocationListFlags, want.flags) << pool;
    }
}

}  // namespace
}  // namespace TarnTest
