// The deferred set-up (hardware resource pools, descriptor pools, slot-0 records, null texture, decay),
// memory-pool decay driven by a test clock, memory pressure, purges, the set-up shader compiles and the
// uber pruning after command buffers give their uses back.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "compiler/tarn_compiler.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_tensor.h"
#include "platform/kiln/tensor.h"
#include "platform/plinth/plinth.h"
#include "texture/tarna_texture.h"
#include "texture/tarna_texture_view_pool.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/command_queue.h"
#include "platform/kiln/compiler.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/driver_programs.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/resource_pool.h"
#include "platform/system/time.h"
#include "submission/tarna_command_buffer_record.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

class DeferredTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        SysSetWallClockForTesting(kStart);
        dev = createDevice();
        ASSERT_TRUE(dev);
        core = dev->_impl;
    }
    void TearDown() override
    {
        core = nullptr;
        dev = nullptr;
        SysSetWallClockForTesting(0);
        Tarn::BackgroundObjectProgramVariant::liveUberVariantUses.store(0);
        Tarn::EndOfTileProgramVariant::liveUberVariantUses.store(0);
        DeviceTest::TearDown();
    }
    // Runs the set-up and stops the decay timer's own ticks: the tests fire it.
    void setUpDeferred()
    {
        dev->setupDeferred();
        ASSERT_TRUE(core->deferredSetupRan());
        core->_decayTimer->setTimer(SysDispatchTimeForever, SysDispatchTimeForever, SysDispatchTimeForever);
    }
    template <class Allocator>
    static void fill(Allocator& a, uint32_t n)
    {
        std::vector<void*> blocks;
        for (uint32_t i = 0; i < n; ++i) blocks.push_back(a.acquire());
        for (void* b : blocks) a.release(b);
    }
    // Command-buffer records are 8 at most in their cache; 8 are cached before each tick.
    void idleFor(uint64_t microseconds)
    {
        {
            SysUnfairLockGuard g(core->_activityLock);
            core->_lastActivityEndTime = kStart;
        }
        SysSetWallClockForTesting(kStart + microseconds);
    }
    static uint64_t u64(const uint8_t* p)
    {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }

    static constexpr uint64_t kStart = 1'700'000'000'000'000ull;
    Ref<TarnSorrelFamilyDevice> dev;
    Tarn::Device* core = nullptr;
};

TEST_F(DeferredTest, HardwareResourcePoolRecords)
{
    struct Case {
        uint32_t k;
        uint32_t word4;
        uint16_t size16;
        uint32_t align20;
        uint64_t level24, size72, flags88;
    };
    // With die count 1: pool 31's class starts at 35200, pool 38's at 38016 (Part tables by hand).
    const Case cases[] = {
        {0, 0, 0x8000, 0x8000, 0, 32768, 0x38000000},    {3, 0, 0x8000, 0, 0, 32768, 0x4808000000},
        {7, 0, 0x0000, 0, 0, 786432, 0x8000000},         {19, 0, 1024, 0, 0, 1024, 0x4808000000},
        {22, 0, 0x8000, 0, 0, 32768, 0x4008000000},      {31, 0, 0x8980, 0x8000, 0, 35200, 0x48000000},
        {33, 0, 15360, 0, 0, 15360, 0x8000000},          {37, 0, 0x8980, 0x8000, 1, 35200, 0x48000000},
        {38, 0, 0x9480, 0, 3, 38016, 0x18000000},        {43, 0, 0x8980, 0x8000, 7, 35200, 0x48000000},
        {28, 0, 0, 0, 0, 0, 0x18000000},
    };
    for (const Case& c : cases) {
        const GantryResourceArgs a = Tarn::hardwareResourcePoolArgs(c.k, ~uint64_t{0});
        uint32_t w4, w12, w16, w20;
        uint16_t s8, n10;
        std::memcpy(&w4, a.bytes + 4, 4);
        std::memcpy(&s8, a.bytes + 8, 2);
        std::memcpy(&n10, a.bytes + 10, 2);
        std::memcpy(&w12, a.bytes + 12, 4);
        std::memcpy(&w16, a.bytes + 16, 4);
        std::memcpy(&w20, a.bytes + 20, 4);
        EXPECT_EQ(w4, c.word4) << c.k;
        EXPECT_EQ(s8, c.size16) << c.k;
        EXPECT_EQ(n10, 1) << c.k;
        EXPECT_EQ(w12, 1u) << c.k;
        EXPECT_EQ(w16, 0x1000101u) << c.k;
        EXPECT_EQ(w20, c.align20) << c.k;
        EXPECT_EQ(u64(a.bytes + 24), c.level24) << c.k;
        EXPECT_EQ(u64(a.bytes + 72), c.size72) << c.k;
        EXPECT_EQ(u64(a.bytes + 88), c.flags88) << c.k;
        EXPECT_EQ(u64(a.bytes + 32), 0u) << c.k;
    }
    // Only class 0 cacheable: the others use 0x400, class 33 always 0.
    for (auto [k, word] : {std::pair<uint32_t, uint32_t>{0, 0}, {1, 0x400}, {33, 0}, {43, 0x400}}) {
        uint32_t w4;
        std::memcpy(&w4, Tarn::hardwareResourcePoolArgs(k, 0x1).bytes + 4, 4);
        EXPECT_EQ(w4, word) << k;
    }
}

TEST_F(DeferredTest, CacheableClassesFromTheEnvironmentOrPreference)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(Tarn::cacheableDataBufferClasses(), ~uint64_t{0});
    {
        ScopedEnv env{{"TARN_DATA_BUFFER_CACHING_OVERRIDE", "0x1"}};
        EXPECT_EQ(Tarn::cacheableDataBufferClasses(), 1u);
    }
    SysPreferencesSetValue(KLNPreferenceDomain, "dataBufferCachingOverride", SysValue(int64_t{6}));
    EXPECT_EQ(Tarn::cacheableDataBufferClasses(), 6u);
    SysPreferencesReset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tarn: environment variable forcing the following data buffer classes to use cacheable memory: "
              "0x0000000000000001\n"
              "Tarn: preference forcing the following data buffer classes to use cacheable memory: 0x0000000000000006\n");
}

TEST_F(DeferredTest, SetUpRunsOncePerProcess)
{
    EXPECT_FALSE(core->deferredSetupRan());
    setUpDeferred();
    // A second device of the process does not run it.
    Ref<TarnSorrelFamilyDevice> second = createDevice();
    ASSERT_TRUE(second);
    second->setupDeferred();
    EXPECT_FALSE(second->_impl->deferredSetupRan());
    EXPECT_EQ(second->_impl->_samplerPool->capacity(), 0u);

    // Descriptor pools with their first storage.
    EXPECT_EQ(core->_textureDescriptorPool->capacity(), 16u);
    EXPECT_EQ(core->_tensorStatePool->capacity(), 16u);
    EXPECT_EQ(core->_pipelineStatePool->capacity(), 32u);
    EXPECT_EQ(core->_intersectionTableEntryPool->capacity(), 32u);
    // Slot-0 records.
    auto slot0 = [](Tarn::MempoolCore& p, uint32_t part = 0) {
        SysUnfairLockGuard g(p.lock());
        return u64(p.slotAddressLocked(part, 0));
    };
    EXPECT_EQ(slot0(*core->_pipelineStatePool), 0x1AB0300u);
    EXPECT_EQ(slot0(*core->_indirectCommandBufferPool), 0x1AB0400u);
    EXPECT_EQ(slot0(*core->_visibleFunctionTablePool), 0u);
    // The null texture: the 128-byte untracked buffer and its descriptor pair in slot 0.
    ASSERT_TRUE(core->_untrackedBuffer);
    EXPECT_EQ(core->_untrackedBuffer->_res.length(), 128u);
    const uint64_t a = core->_untrackedBuffer->_res.gpuAddress;
    const uint64_t pair[8] = {0x000000000B6D0019ull, (a >> 4) & 0xFFFFFFFFFFCull, 0, 0,
                              0x1000000000000019ull, 0x80000000073C7774ull, 0x0002200000000000ull, 0x100};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(core->_nullTextureDescriptor[i], pair[i]) << i;
    {
        SysUnfairLockGuard g(core->_textureDescriptorPool->lock());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(u64(core->_textureDescriptorPool->slotAddressLocked(0, 0) + 8 * i), pair[i]);
            EXPECT_EQ(u64(core->_textureDescriptorPool->slotAddressLocked(1, 0) + 8 * i), pair[4 + i]);
        }
    }
    // The hardware resource pools became the device's: templates carry their records.
    ASSERT_TRUE(dev->hwResourcePool(8));
    EXPECT_EQ(dev->dataBufferPoolTemplates()->pools[8].resourceArgs().get(GantryResourceArgsFields::allocationSize), 1048576u);
    EXPECT_EQ(core->_decayQueue->label(), "com.brennic.tarn.MemoryPoolDecay");
    EXPECT_EQ(core->_decayQueue->qos(), SysQoS::Utility);
}

// Pool buffers of a hardware pool's class come from the pool and go back to it with their storage.
TEST_F(DeferredTest, PoolBuffersAreRecycledThroughTheirPool)
{
    setUpDeferred();
    Ref<GantryKilnResourcePool> pool = dev->hwResourcePool(8);
    ASSERT_TRUE(pool);
    GantryKilnResource* first = nullptr;
    for (int round = 0; round < 2; ++round) {
        GantryKilnCommandBufferStorage* s = GantryKilnCommandBufferStorageCreate(dev.get());
        ASSERT_TRUE(s);
        GantryKilnCommandBufferStorageAllocResourceAtIndex(s, 8);
        EXPECT_EQ(GantryKilnCommandBufferStorageGetStats(s).pooledResourcesTaken, 1u);
        EXPECT_EQ(s->poolBuffers[8].resource->_res.length(), 1048576u);
        if (round == 0) first = s->poolBuffers[8].resource;
        else EXPECT_EQ(s->poolBuffers[8].resource, first);
        GantryKilnCommandBufferStorageDestroy(s);
        EXPECT_EQ(pool->cachedCount(), 1u);
    }
}

TEST_F(DeferredTest, DecayTimerShrinksInGrowingSharesThenPurgesAndRests)
{
    setUpDeferred();
    struct Case {
        uint64_t idleMicros;
        uint32_t cachedAfter;
        bool purgedAfter;
    };
    // t = idle seconds beyond the first 3; shrink by 1/max(10 - t, 1) of 8 cached records.
    const Case cases[] = {
        {2'000'000, 8, false},   // t < 0
        {3'000'000, 8, false},   // t = 0
        {5'000'000, 7, false},   // t = 2: 1/8
        {8'000'000, 7, false},   // t = 5: 1/5 of 8 is 1.6
        {11'000'000, 4, false},  // t = 8: 1/2
        {12'000'000, 0, false},  // t = 9: everything, not yet fully purged
        {13'000'000, 0, true},   // t = 10: everything, fully purged
    };
    for (const Case& c : cases) {
        {
            SysUnfairLockGuard g(core->_activityLock);
            core->_cachesPurged = false;
        }
        fill(*core->_commandBufferRecordAllocator, 8);
        idleFor(c.idleMicros);
        core->_decayTimer->fireForTesting();
        EXPECT_EQ(core->_commandBufferRecordAllocator->cachedCount(), c.cachedAfter) << c.idleMicros;
        EXPECT_EQ(core->_cachesPurged, c.purgedAfter) << c.idleMicros;
    }
    // Fully purged: later ticks do nothing until activity resumes.
    fill(*core->_commandBufferRecordAllocator, 8);
    SysSetWallClockForTesting(kStart + 20'000'000);
    core->_decayTimer->fireForTesting();
    EXPECT_EQ(core->_commandBufferRecordAllocator->cachedCount(), 8u);
    // Activity clears the byte and sets the start of idleness when it ends.
    core->alertCommandBufferActivityStart();
    EXPECT_FALSE(core->_cachesPurged);
    core->_decayTimer->fireForTesting();  // in flight: nothing
    EXPECT_EQ(core->_commandBufferRecordAllocator->cachedCount(), 8u);
    core->alertCommandBufferActivityComplete();
    EXPECT_EQ(core->_lastActivityEndTime, kStart + 20'000'000);
    SysSetWallClockForTesting(kStart + 25'000'000);  // t = 2
    core->_decayTimer->fireForTesting();
    EXPECT_EQ(core->_commandBufferRecordAllocator->cachedCount(), 7u);
}

// A tick that finds the activity lock held does nothing (it only tries the lock).
TEST_F(DeferredTest, DecayTimerOnlyTriesTheActivityLock)
{
    setUpDeferred();
    fill(*core->_commandBufferRecordAllocator, 8);
    idleFor(13'000'000);
    {
        SysUnfairLockGuard g(core->_activityLock);
        core->_decayTimer->fireForTesting();
    }
    EXPECT_EQ(core->_commandBufferRecordAllocator->cachedCount(), 8u);
}

TEST_F(DeferredTest, MemoryPressure)
{
    setUpDeferred();
    struct Case {
        uint64_t level;
        uint32_t cachedAfter;
    };
    // Of 16 cached builder blocks (the builder's records have no size yet: one is given here): a warning
    // frees a tenth (1), critical pressure everything, also when both levels arrive together.
    core->_accelerationStructureBuilderAllocator = std::make_unique<Tarn::PooledAllocator<16>>(64);
    for (Case c : {Case{SysMemoryPressureWarn, 15}, Case{SysMemoryPressureCritical, 0},
                   Case{SysMemoryPressureWarn | SysMemoryPressureCritical, 0}}) {
        fill(*core->_accelerationStructureBuilderAllocator, 16);
        SysSimulateMemoryPressure(c.level);
        EXPECT_EQ(core->_accelerationStructureBuilderAllocator->cachedCount(), c.cachedAfter) << c.level;
        core->_accelerationStructureBuilderAllocator->shrink(-1);
    }
}

TEST_F(DeferredTest, PurgeReleasesHeapsAndInternalBuffersFrom0_99)
{
    setUpDeferred();
    Tarn::Heap<true>& heap = core->_heaps->generic();
    Tarn::Heap<true>::Allocation big = heap.allocateImpl(1 << 20);
    ASSERT_TRUE(big);
    heap.deallocateImpl(big);
    const size_t chunks = heap.chunkCount();
    core->_computeSpillBuffer->getBufferInfo(4096, [](TarnBuffer*) {});
    core->_depthRWBounceBuffer->getBufferInfo(4096, [](TarnBuffer*) {});
    fill(*core->_commandBufferRecordAllocator, 8);

    core->purgeDevice(0.98f);
    EXPECT_EQ(core->_commandBufferRecordAllocator->cachedCount(), 1u);  // trunc(8 x 0.98) = 7 freed
    EXPECT_EQ(heap.chunkCount(), chunks);
    EXPECT_EQ(core->_computeSpillBuffer->size(), 4096u);
    core->purgeDevice(0.99f);
    EXPECT_LT(heap.chunkCount(), chunks);
    EXPECT_EQ(core->_computeSpillBuffer->size(), 0u);
    EXPECT_EQ(core->_depthRWBounceBuffer->size(), 0u);
}

// A device with the stand-in compile front (its requests are visible to the test).
class DeferredWithCompiler : public DeferredTest {
protected:
    void SetUp() override
    {
        DeferredTest::SetUp();
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
    }
    static std::atomic<uint64_t>& uses() { return Tarn::EndOfTileProgramVariant::liveUberVariantUses; }
    Tarn::DriverProgramState& dp() { return core->driverPrograms(); }
    // Whether every end-of-tile uber key holds a built variant.
    bool uberVariantsBuilt()
    {
        SysUnfairLockGuard g(dp().endOfTileLock);
        for (const Tarn::EndOfTileProgramKey& k : Tarn::EndOfTileProgramKey::enumerateUberKeys()) {
            auto* entry = dp().endOfTile.variants.find(k);
            if (!entry || !entry->variant) return false;
        }
        return true;
    }
    bool uberVariantsPruned()
    {
        SysUnfairLockGuard g(dp().endOfTileLock);
        for (const Tarn::EndOfTileProgramKey& k : Tarn::EndOfTileProgramKey::enumerateUberKeys()) {
            auto* entry = dp().endOfTile.variants.find(k);
            if (!entry || entry->variant) return false;
        }
        return true;
    }
    void buildUberVariants()
    {
        for (const Tarn::EndOfTileProgramKey& k : Tarn::EndOfTileProgramKey::enumerateUberKeys()) {
            SysUnfairLockGuard g(dp().endOfTileLock);
            ASSERT_NE(core->findOrCreateDriverProgramVariant<Tarn::HAL300::EndOfTileProgramVariant>(dp().endOfTile, k, {}),
                      nullptr);
        }
        ASSERT_TRUE(uberVariantsBuilt());
    }
    // A command buffer whose render passes took `n` end-of-tile uber uses.
    Ref<KLNCommandBuffer> commandBufferWithUberUses(KLNCommandQueue* queue, uint64_t n)
    {
        Ref<KLNCommandBuffer> cb = queue->commandBuffer();
        auto* driver = static_cast<TarnSorrelFamilyCommandBuffer*>(cb.get());
        EXPECT_NE(driver->_impl, nullptr);
        if (driver->_impl) driver->_impl->endOfTileUberUses = n;
        uses() += n;
        return cb;
    }
    bool waitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    static std::vector<uint32_t> keyWords(const TarnCompilerCoreService::ReceivedRequest& r)
    {
        std::vector<uint32_t> words(r.keyData ? r.keyData->length() / 4 : 0);
        if (!words.empty()) std::memcpy(words.data(), r.keyData->bytes(), words.size() * 4);
        return words;
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
};

// The set-up sends the state loader's passthrough vertex (token 29) and dummy-feedback fragment (50)
// requests, then the clear-visibility (28), thread-group-size (40) and patch (94) requests, each
// synchronous with the driver pipeline cache; a second device of the process sends nothing.
TEST_F(DeferredWithCompiler, SetUpCompilesTheDriverShadersOncePerProcess)
{
    setUpDeferred();
    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 5u);
    const uint32_t firstWords[5] = {0x11D, 0x132, 0x11C, 0x128, 0x15E};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(received[i].kind, TarnCompilerCoreService::RequestKind::Driver) << i;
        EXPECT_TRUE(received[i].sync) << i;
        EXPECT_EQ(received[i].pipelineCache.get(), driverCache.get()) << i;
        EXPECT_EQ(keyWords(received[i]), (std::vector<uint32_t>{firstWords[i], 0x60})) << i;
    }
    EXPECT_NE(dp().uscStateLoader.passthroughVertexVariant, nullptr);
    EXPECT_NE(dp().uscStateLoader.dummyFeedbackFragmentVariant, nullptr);
    EXPECT_NE(dp().clearVisibilityVertexVariant.get(), nullptr);
    ASSERT_TRUE(dp().tgSizeOptPipeline);
    EXPECT_NE(dp().tgSizeOptPipeline->getComputeVariant(), nullptr);
    EXPECT_TRUE(dp().vrrPatchPipeline);

    Ref<TarnSorrelFamilyDevice> second = createDevice();
    ASSERT_TRUE(second);
    second->_impl->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
    second->setupDeferred();
    EXPECT_EQ(service->receivedRequests().size(), 5u);
}

// A texture (each device factory), a texture-view pool or a tensor may be a device's first real use:
// the deferred set-up has run by the time the factory returns, even when the object is refused.
TEST_F(DeferredTest, TextureViewPoolAndTensorCreationRunTheSetUp)
{
    KLNTextureDescriptor texture;
    texture.pixelFormat = 70;
    texture.width = texture.height = 16;
    texture.usage = KLNTextureUsageShaderRead;
    KLNTensorDescriptor tensor;
    const int64_t four[] = {4}, one[] = {1};
    tensor.dimensions = KLNTensorExtents::initWithRank_extents(1, four);
    tensor.dataType = 3;
    Ref<KLNTensorExtents> strides = KLNTensorExtents::initWithRank_extents(1, one);
    KLNTensorDescriptor refused;  // no dimensions
    KLNTextureViewPoolDescriptor views;
    views.resourceViewCount = 4;
    Ref<PlinthSurface> surface = makeRef<PlinthSurface>(size_t{16384}, 1u);

    struct Case {
        const char* name;
        std::function<bool(TarnSorrelFamilyDevice&, TarnSorrelFamilyBuffer*)> create;  // whether an object came
    };
    const Case cases[] = {
        {"texture", [&](TarnSorrelFamilyDevice& d, TarnSorrelFamilyBuffer*) { return bool(d.newTextureWithDescriptor(texture)); }},
        {"texture on a surface",
         [&](TarnSorrelFamilyDevice& d, TarnSorrelFamilyBuffer*) {
             return bool(d.newTextureWithDescriptor_plinth_plane(texture, surface.get(), 0));
         }},
        {"texture-view pool",
         [&](TarnSorrelFamilyDevice& d, TarnSorrelFamilyBuffer*) {
             return bool(d.newTextureViewPoolWithDescriptor_error(views, nullptr));
         }},
        {"tensor", [&](TarnSorrelFamilyDevice& d, TarnSorrelFamilyBuffer*) { return bool(d.newTensorWithDescriptor_error(tensor, nullptr)); }},
        {"refused tensor",
         [&](TarnSorrelFamilyDevice& d, TarnSorrelFamilyBuffer*) { return !d.newTensorWithDescriptor_error(refused, nullptr); }},
        {"tensor over a buffer",
         [&](TarnSorrelFamilyDevice& d, TarnSorrelFamilyBuffer* b) {
             return bool(d.newTensorWithBuffer_descriptor_offset_strides_error(b, tensor, 0, strides.get(), nullptr));
         }},
    };
    for (const Case& c : cases) {
        Tarn::resetDeferredSetupForTesting();
        Ref<TarnSorrelFamilyDevice> fresh = createDevice();
        ASSERT_TRUE(fresh) << c.name;
        // A buffer is no trigger.
        Ref<TarnSorrelFamilyBuffer> buffer = fresh->newBufferWithLength_options(4096, 0);
        ASSERT_TRUE(buffer) << c.name;
        EXPECT_FALSE(fresh->_impl->deferredSetupRan()) << c.name;
        EXPECT_TRUE(c.create(*fresh, buffer.get())) << c.name;
        EXPECT_TRUE(fresh->_impl->deferredSetupRan()) << c.name;
        if (fresh->_impl->_decayTimer)
            fresh->_impl->_decayTimer->setTimer(SysDispatchTimeForever, SysDispatchTimeForever, SysDispatchTimeForever);
    }
}

// The classic queue factories make the queue first and run the deferred set-up after it: the queue's own
// initialiser leaves the set-up alone.
TEST_F(DeferredTest, ClassicQueueFactoriesRunTheSetUpAfterTheQueue)
{
    Tarn::resetDeferredSetupForTesting();
    Ref<TarnSorrelFamilyDevice> fresh = createDevice();
    ASSERT_TRUE(fresh);
    Ref<TarnSorrelFamilyCommandQueue> bare =
        Ref<TarnSorrelFamilyCommandQueue>::adopt(TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(fresh.get(), nullptr));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(fresh->_impl->deferredSetupRan()) << "the queue initialiser ran the set-up";

    KLNCommandQueueDescriptor descriptor;
    const std::function<Ref<KLNCommandQueue>(TarnSorrelFamilyDevice&)> factories[] = {
        [](TarnSorrelFamilyDevice& d) { return d.newCommandQueue(); },
        [&](TarnSorrelFamilyDevice& d) { return d.newCommandQueueWithDescriptor(descriptor); },
    };
    for (const auto& make : factories) {
        Tarn::resetDeferredSetupForTesting();
        Ref<TarnSorrelFamilyDevice> d = createDevice();
        ASSERT_TRUE(d);
        EXPECT_TRUE(make(*d));
        EXPECT_TRUE(d->_impl->deferredSetupRan());
        if (d->_impl->_decayTimer)
            d->_impl->_decayTimer->setTimer(SysDispatchTimeForever, SysDispatchTimeForever, SysDispatchTimeForever);
    }
}

// The fragment-sync library comes with the set-up in render-target-view mode 2, not in mode 1.
TEST_F(DeferredWithCompiler, SetUpBuildsTheFragmentSyncLibraryInMode2Only)
{
    core->_renderTargetViewMode = 1;
    setUpDeferred();
    EXPECT_EQ(dp().fragmentSyncLibrary, nullptr);

    Tarn::resetDeferredSetupForTesting();
    Ref<TarnSorrelFamilyDevice> second = createDevice();
    ASSERT_TRUE(second);
    second->_impl->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
    second->_impl->_renderTargetViewMode = 2;
    second->setupDeferred();
    ASSERT_NE(second->_impl->driverPrograms().fragmentSyncLibrary, nullptr);
    EXPECT_EQ(second->_impl->driverPrograms().fragmentSyncLibrary->textBytes.size(), Tarn::kFragmentSyncTextBytes);
    second->_impl->_decayTimer->setTimer(SysDispatchTimeForever, SysDispatchTimeForever, SysDispatchTimeForever);
}

// Without a compile front the set-up reports and still finishes (pools, null texture, decay, pruning).
TEST_F(DeferredTest, SetUpWithoutCompileFrontReportsAndGoesOn)
{
    core->_compiler = nullptr;
    testing::internal::CaptureStderr();
    setUpDeferred();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The device has no compiler: its driver shaders are not built"), std::string::npos) << err;
    EXPECT_TRUE(core->_untrackedBuffer);
    EXPECT_TRUE(core->driverPrograms().endOfTilePruningTimer);
}

// The uber pruning timers are the registry's, on the decay queue; a fire while a use is live prunes nothing.
TEST_F(DeferredWithCompiler, PruningTimerOnTheDecayQueueKeepsUberVariantsInUse)
{
    setUpDeferred();
    ASSERT_TRUE(dp().endOfTilePruningTimer && dp().backgroundObjectPruningTimer);
    EXPECT_EQ(dp().pruningQueue.get(), core->_decayQueue.get());
    buildUberVariants();
    uses() = 1;
    dp().endOfTilePruningTimer->fireForTesting();
    EXPECT_TRUE(uberVariantsBuilt());
    uses() = 0;
    dp().endOfTilePruningTimer->fireForTesting();
    EXPECT_TRUE(uberVariantsPruned());
}

// Releasing the command buffers that held the last uses arms the one-shot timer: about a second later
// the four uber keys are pruned, and it does not fire again.
TEST_F(DeferredWithCompiler, ReleasedCommandBuffersPruneTheUberVariantsOnce)
{
    setUpDeferred();
    buildUberVariants();
    Ref<KLNCommandQueue> queue = dev->newCommandQueue();
    ASSERT_TRUE(queue);
    Ref<KLNCommandBuffer> a = commandBufferWithUberUses(queue.get(), 2);
    Ref<KLNCommandBuffer> b = commandBufferWithUberUses(queue.get(), 1);
    a = nullptr;  // one use still live: the timer stays disarmed
    EXPECT_EQ(uses().load(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_TRUE(uberVariantsBuilt());

    b = nullptr;
    EXPECT_EQ(uses().load(), 0u);
    EXPECT_TRUE(waitFor([&] { return uberVariantsPruned(); }));

    // Built again after the fire: a one-shot timer leaves them.
    buildUberVariants();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_TRUE(uberVariantsBuilt());
}

// Activity on several threads and decay ticks never race (activity lock and try-lock).
TEST_F(DeferredTest, ActivityAndDecayOnSeveralThreads)
{
    setUpDeferred();
    idleFor(13'000'000);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load()) core->_decayTimer->fireForTesting();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                core->alertCommandBufferActivityStart();
                void* b = core->_commandBufferRecordAllocator->acquire();
                core->_commandBufferRecordAllocator->release(b);
                core->alertCommandBufferActivityComplete();
            }
        });
    for (auto& w : workers) w.join();
    stop.store(true);
    ticker.join();
    EXPECT_EQ(core->commandBuffersInFlight(), 0);
}

TEST_F(DeferredTest, TelemetryCountsCommandQueues)
{
    Ref<KLNCommandQueue> q = dev->newCommandQueue();
    ASSERT_TRUE(q);
    EXPECT_EQ(core->_telemetry->commandQsInFlight.load(), 1u);
    EXPECT_EQ(dev->commandQueueCount(), 1u);
    // The collection reports the count the queues keep.
    Tarn::TarnATelemetry::resetProcessStateForTesting();
    SysDictionary payload;
    core->_telemetry->collectAndReset(payload);
    ASSERT_TRUE(payload.count("CommandQueuesInFlight"));
    EXPECT_EQ(payload.at("CommandQueuesInFlight").asInteger(), 1);
    q = nullptr;
    EXPECT_EQ(core->_telemetry->commandQsInFlight.load(), 0u);
    Tarn::TarnATelemetry::resetProcessStateForTesting();
}

}  // namespace
}  // namespace TarnTest
