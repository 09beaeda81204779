// The encoder kinds' data-buffer pool tables, built by one computation from each kind's pool list.
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

TEST_F(SubmissionTest, EachEncoderKindHasItsOwnPoolTableMadeOncePerProcess)
{
    const TarnGPUCoreConfig& config = core->_gpuCoreConfig;
    const uint64_t cores = config.field32(TarnGPUCoreConfig::Fields::coreCount);
    const Tarn::DataBufferPoolConfig* compute = Tarn::ComputeUSCStateLoader::dataBufferConfigs(config);
    const Tarn::DataBufferPoolConfig* blit = Tarn::BlitUSCStateLoader::dataBufferConfigs(config);
    const Tarn::DataBufferPoolConfig* render = Tarn::RenderUSCStateLoader::dataBufferConfigs(config, 0, 0, 0, 0);
    ASSERT_TRUE(compute && blit && render);
    EXPECT_EQ(Tarn::ComputeUSCStateLoader::dataBufferConfigs(config), compute);
    EXPECT_NE(compute, blit);
    EXPECT_NE(compute, render);
    // The compute save area (pool 10 and its copies for protection options 1, 3 and 7): 1792 per shader
    // core + 3456 bytes plus 8192 to spare, and a 512-byte tail; the blit table gives 8192 bytes.
    for (uint32_t pool : {10u, 35u, 38u, 41u}) {
        EXPECT_EQ(compute[pool].minimumFree, 1792 * cores + 11648) << pool;
        EXPECT_EQ(compute[pool].tailReserveA, 512u) << pool;
        EXPECT_EQ(blit[pool].minimumFree, 8192u) << pool;
    }
    // The compute control stream's tail reserves; the render table has no row for it. Its row of pool
    // 10 is its own: 8192 bytes, a 1664-byte tail, usage 1.
    EXPECT_EQ(compute[22].tailReserveA, 512u);
    EXPECT_EQ(compute[22].tailReserveB, 28u);
    EXPECT_NE(compute[22].allocationListFlags, 0u);
    EXPECT_EQ(render[22].minimumFree, 0u);
    EXPECT_EQ(render[22].allocationListFlags, 0u);
    EXPECT_EQ(render[10].minimumFree, 8192u);
    EXPECT_EQ(render[10].tailReserveA, 1664u);
    EXPECT_EQ(render[10].allocationListFlags, 1u);
    // Pool 20 is written by compute contexts only; pool 3 by render and compute contexts.
    EXPECT_NE(compute[20].allocationListFlags, 0u);
    EXPECT_EQ(blit[20].allocationListFlags, 0u);
    EXPECT_NE(render[3].allocationListFlags, 0u);
    EXPECT_NE(compute[3].allocationListFlags, 0u);
}

}  // namespace
}  // namespace TarnTest
