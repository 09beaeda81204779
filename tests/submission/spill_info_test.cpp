// Spill sizing of compute, object and mesh programs and the UMA descriptor of a kick, worked by hand
// from the formulas (one die of eight cores, spill sizing parameter 1, P = 96 unless said otherwise).
#include <thread>
#include <vector>

#include "platform/system/config.h"
#include "submission/tarna_spill_info_gen4.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

class SpillTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Tarn::resetPtcMaxCountForTesting();
    }
    void TearDown() override
    {
        dev = nullptr;
        Tarn::resetPtcMaxCountForTesting();
        DeviceTest::TearDown();
    }
    Tarn::Device& make(std::initializer_list<std::pair<const char*, uint64_t>> config = {})
    {
        setConfig(config);
        dev = createDevice();
        EXPECT_TRUE(dev);
        return *dev->_impl;
    }
    static std::vector<int32_t> values(const Tarn::SpillInfoGen4& s) { return {std::begin(s.config.c), std::end(s.config.c)}; }

    Ref<TarnSorrelFamilyDevice> dev;
};

TEST_F(SpillTest, DerivedTermsOfOneAndTwoDies)
{
    Tarn::SpillInfoGen4 one(make(), nullptr);
    EXPECT_EQ(one.X, 8);
    EXPECT_EQ(one.Y, 8);
    EXPECT_EQ(one.q, 2);
    EXPECT_EQ(one.Xr, 2);
    EXPECT_EQ(one.Yr, 2);
    EXPECT_EQ(one.Kc, 8 * 107 + 58);
    EXPECT_EQ(one.Kr, 2 * 107 + 58);
    dev = nullptr;
    // Two dies of eight, spill sizing 4: q = 8 / 2 = 4, Yr = min(8, 16).
    Tarn::SpillInfoGen4 two(make({{"dieCount", 2}, {"primaryCoreMaskLow", 0xFFFF}, {"spillSizing", 4}}), nullptr);
    EXPECT_EQ(two.D, 2);
    EXPECT_EQ(two.q, 4);
    EXPECT_EQ(two.Xr, 4);
    EXPECT_EQ(two.Yr, 8);
    EXPECT_EQ(two.Kr, 4 * 107 + 58);
    EXPECT_EQ(two.cores, 16);
}

// A record without dies divides nothing: its share is 0.
TEST_F(SpillTest, NoDiesGiveNoShare)
{
    Tarn::SpillInfoGen4 s(make({{"dieCount", 0}}), nullptr);
    EXPECT_EQ(s.q, 0);
    EXPECT_EQ(s.Xr, 0);
    EXPECT_TRUE(s.checkSpillParamsForObject(0, 0, 0, 0, 0));
    EXPECT_EQ(s.config.c[0], 1);  // A
    EXPECT_EQ(s.config.c[5], 0);  // every die-weighted size is 0
}

TEST_F(SpillTest, ComputeChecks)
{
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, uint64_t>> config;
        bool preempt;
        int32_t tgmem;
        uint32_t r1, r2, u, m, s, t;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        // A = 1, B = 0, w = 5; h = 96, EE = 96, g = 8: l = 480 + 10; K = 32, K10 = 10, I = 160 + 10 - 96.
        {"empty program", {}, false, 12, 0, 0, 0, 0, 0, 0, {1, 0, 0, 0, 0, 1656, 4136, 0, 490, 0, 0, 0, 0}},
        // M = 4096 limits h to 114688 / 4096 = 28, E = 123 / 28 = 4, l = 490 + 28 + 8.
        {"threadgroup memory limit", {}, false, 12, 0, 0, 0, 4096, 0, 0, {1, 0, 1, 0, 0, 1696, 4424, 0, 526, 0, 0, 0, 0}},
        // Z = -1: no limit for compute, h = 96, l = 490 + 96 + 8.
        {"no limit with Z = -1", {}, false, -1, 0, 0, 0, 4096, 0, 0, {1, 0, 1, 0, 0, 1696, 4968, 0, 594, 0, 0, 0, 0}},
        // Preemption-aware: E = 2, F = 49, l0 = 97 x 5 + 10; K = 2, I = 0.
        {"preemption formula", {}, true, 12, 0, 0, 0, 0, 0, 64, {1, 0, 0, 0, 0, 1000, 4176, 0, 495, 0, 0, 0, 0}},
        // Scratch 4000 bytes: S' = 4064, hiS = 1, pgS = 1; l = 490 + 96 + 8, I = 74 + 2 + 2.
        {"scratch", {}, false, 12, 0, 0, 0, 0, 4000, 0, {1, 0, 0, 1, 0, 1696, 4968, 0, 594, 0, 0, 0, 0}},
        // Two dies (kept for the last: the kernel's record stays changed): V1 = align8(2 x (914 + 1 + 8 x 74 +
        // 16 x 10 + 64)), V2 = align8(2 x 4131).
        {"two dies", {{"dieCount", 2}, {"primaryCoreMaskLow", 0xFFFF}, {"spillSizing", 4}}, false, 12, 0, 0, 0, 0, 0, 0,
         {1, 0, 0, 0, 0, 3464, 8264, 0, 490, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SysFeatureSetForTesting("Tarn", "enable_uma_with_preempt_formula", c.preempt);
        SysBootArgSetForTesting("gpu_usc_max_tgmem", c.tgmem);
        Tarn::Device& core = make(c.config);
        if (c.tgmem < 0) core._maxThreadgroupMemory = -1;  // the boot argument is clamped; the setting is not
        Tarn::SpillInfoGen4 s(core, nullptr);
        EXPECT_TRUE(s.checkSpillParamsForCompute(c.r1, c.r2, c.u, c.m, c.s, c.t)) << c.name;
        EXPECT_EQ(values(s), c.expected) << c.name;
        EXPECT_EQ(s.stage, Tarn::SpillInfoGen4::kStageCompute);
        EXPECT_FALSE(s.checkSpillParamsForCompute(c.r1, c.r2, c.u, c.m, c.s, c.t)) << c.name;
        dev = nullptr;
    }
}

TEST_F(SpillTest, ObjectAndMeshChecks)
{
    // R = 64, U = 32, M = 1000: A = 1, B = 1, w = 5 + 1, hiM = 1, pgM = 1; r = 114688 / 1024 = 112.
    Tarn::Device& core = make();
    Tarn::SpillInfoGen4 object(core, nullptr), mesh(core, nullptr);
    EXPECT_TRUE(object.checkSpillParamsForObject(64, 0, 32, 1000, 0));
    // l = 8 + 96 + 6 x 96 + 20; I = 192 + 22 - 96 + 2; V1 = align8(272 + 3 + 240 + 42 + 64).
    EXPECT_EQ(values(object), (std::vector<int32_t>{1, 1, 1, 0, 0, 624, 1552, 0, 700, 0, 0, 0, 0}));
    EXPECT_EQ(object.stage, Tarn::SpillInfoGen4::kStageObjectOrMesh);
    EXPECT_TRUE(mesh.checkSpillParamsForMesh(0, 64, 32, 1000, 0));
    // r16 = 16, EE = 512, g8 = 8, K10 = 20: l = 576 + 20 + 16 + 8.
    EXPECT_EQ(values(mesh), (std::vector<int32_t>{1, 1, 1, 0, 0, 1496, 1392, 0, 620, 0, 0, 0, 0}));

    // Threadgroup memory beyond the local memory: r = 0 removes the h-weighted terms.
    Tarn::SpillInfoGen4 big(core, nullptr);
    EXPECT_TRUE(big.checkSpillParamsForObject(0, 0, 0, 200000, 0));
    EXPECT_EQ(values(big), (std::vector<int32_t>{1, 0, 4, 0, 0, 736, 344, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SpillTest, ObjectWithZMinusOneIsZ63)
{
    SysBootArgSetForTesting("gpu_usc_max_tgmem", 63);
    Tarn::SpillInfoGen4 at63(make(), nullptr);
    Tarn::SpillInfoGen4 negative(*dev->_impl, nullptr);
    negative.Z = -1;
    Tarn::SpillInfoGen4 at12(*dev->_impl, nullptr);
    at12.Z = 12;
    for (Tarn::SpillInfoGen4* s : {&at63, &negative, &at12}) s->checkSpillParamsForObject(0, 0, 0, 4096, 0);
    EXPECT_EQ(values(negative), values(at63));
    EXPECT_NE(values(at12), values(at63));
}

TEST_F(SpillTest, MergeRaisesOnce)
{
    Tarn::SpillInfoGen4::SpillConfig a, b;
    b.c[3] = 7;
    b.c[8] = -2;
    EXPECT_TRUE(a.mergeFrom(b));
    EXPECT_FALSE(a.mergeFrom(b));
    EXPECT_EQ(a.c[3], 7);
    EXPECT_EQ(a.c[8], 0);
}

TEST_F(SpillTest, PtcMaxCountIsReadOncePerProcess)
{
    SysBootArgSetForTesting("ptc_max_count", 40);
    Tarn::SpillInfoGen4 s(make(), nullptr);
    EXPECT_EQ(s.P, 40);
    EXPECT_EQ(s.Kc, 8 * 51 + 58);
    SysBootArgSetForTesting("ptc_max_count", 50);
    EXPECT_EQ(Tarn::ptcMaxCount(), 40u);
}

// The first calls, made on several threads at once, all give the boot argument's value, which no later
// change of the argument moves; 0 and the largest count are values like any other.
TEST_F(SpillTest, PtcMaxCountFirstReadOnManyThreadsGivesOneValue)
{
    const uint32_t cases[] = {0u, 40u, 0xFFFFFFFFu};
    for (const uint32_t value : cases) {
        SCOPED_TRACE(value);
        Tarn::resetPtcMaxCountForTesting();
        SysBootArgSetForTesting("ptc_max_count", int64_t{value});
        constexpr int kThreads = 4;
        uint32_t seen[kThreads] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&seen, t] { seen[t] = Tarn::ptcMaxCount(); });
        for (std::thread& t : threads) t.join();
        for (const uint32_t v : seen) EXPECT_EQ(v, value);
        SysBootArgSetForTesting("ptc_max_count", 7);
        EXPECT_EQ(Tarn::ptcMaxCount(), value);
    }
    SysBootArgSetForTesting("ptc_max_count", std::nullopt);
    Tarn::resetPtcMaxCountForTesting();
    EXPECT_EQ(Tarn::ptcMaxCount(), 96u);
}

TEST_F(SpillTest, DescriptorWords)
{
    Tarn::SpillInfoGen4 s(make(), nullptr);
    const int32_t c[13] = {1, 2, 3, 4, 5, 100, 200, 7, -3, 10, 20, 2, 5};
    std::copy(std::begin(c), std::end(c), s.config.c);
    Tarn::TarnUMADescRec d;
    std::memset(d.bytes, 0xFF, sizeof d.bytes);
    s.allocateUSCSpillBuffer(d, false);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, d.bytes + at, 4);
        return v;
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, d.bytes + at, 8);
        return v;
    };
    // T = (5 + 2 + 20 + 8) x 8 = 280.
    EXPECT_EQ(u64(0), 4096u * 384);   // align8(100 + 280)
    EXPECT_EQ(u64(8), 4096u * 488);   // align8(200 + 7 + 280)
    EXPECT_EQ(u64(16), 0xFFFFFFFFFFFFFFFDull);
    EXPECT_EQ(u32(34), 0xF000003Fu);  // bits 6 to 27 cleared
    EXPECT_EQ(d.bytes[32], 0xFF);
    EXPECT_EQ(u64(40), 0x504C8054Bull);  // 0x14b | 1 << 10 | 2 << 18 | 3 << 22 | 4 << 24 | 5 << 32
    EXPECT_EQ(u32(48), 2u);
    EXPECT_EQ(u32(52), 5u);
    EXPECT_EQ(u32(56), 28u);
    EXPECT_EQ(u32(60), 280u);
    EXPECT_EQ(u32(64), 88u + 15 + 10);
    EXPECT_EQ(d.bytes[68], 0);
    EXPECT_EQ(d.bytes[69], 0);

    // Reduced: at most q = 2 cores, two per die: T = 70, directory total 22 + 25.
    s.allocateUSCSpillBuffer(d, true);
    EXPECT_EQ(u64(0), 4096u * 176);
    EXPECT_EQ(u32(64), 47u);

    // Without stack entries the stack words are 0 and the ideal size ignores c7.
    s.config.c[11] = 0;
    s.allocateUSCSpillBuffer(d, false);
    EXPECT_EQ(u32(56), 0u);
    EXPECT_EQ(u32(60), 0u);
    EXPECT_EQ(u64(8), 4096u * 200);
    EXPECT_EQ(u64(0), 4096u * 104);
}

TEST_F(SpillTest, MaxActiveCoresOfADie)
{
    struct Case {
        uint64_t mask;
        uint32_t dies, perDie, expected;
    };
    // A first die with all cores gives n at once; otherwise the fullest die counts.
    for (Case c : {Case{0x0FFF, 2, 8, 8}, Case{0xFF7F, 2, 8, 8}, Case{0x7F3F, 2, 8, 7}, Case{0x0, 1, 8, 0},
                   Case{0xFF, 0, 8, 0}}) {
        TarnGPUCoreConfig config = TarnGPUCoreConfig::initialValues();
        config.set(TarnGPUCoreConfig::Fields::primaryCoreMaskLow, c.mask);
        config.set(TarnGPUCoreConfig::Fields::dieCount, c.dies);
        config.set(TarnGPUCoreConfig::Fields::coresPerDie, c.perDie);
        EXPECT_EQ(config.MaxActiveUSCsInMGPU(), c.expected) << std::hex << c.mask;
    }
}

// The device's compute sizing writes every stand-in compute kick's descriptor.
TEST_F(SpillTest, DeviceHoldsSpillBuffersAndSizing)
{
    Tarn::Device& core = make();
    ASSERT_TRUE(core._vertexSpillBuffer && core._fragmentSpillBuffer && core._computeSpillBuffer);
    EXPECT_EQ(core._computeSpillBuffer->instances(), kTarnSimultaneousInstances);
    EXPECT_EQ(core._computeSpillBuffer->coreCount(), 8u);
    ASSERT_TRUE(core._computeSpillInfo && core._spillInfo);
    EXPECT_EQ(core._computeSpillInfo->buffer, core._computeSpillBuffer.get());
    EXPECT_EQ(core._spillInfo->buffer, nullptr);
}

}  // namespace
}  // namespace TarnTest
