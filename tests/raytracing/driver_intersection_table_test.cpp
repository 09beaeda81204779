// The driver's built-in intersection table: the permutation list, keys, where each permutation's entry
// lands in the device's intersection program heap (raw words computed by hand), the default entry, the
// register maxima, the tool tables and the once-per-device build.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/compiler.h"
#include "raytracing/driver_intersection_table.h"
#include "tests/device/device_fixture.h"
#include "tests/raytracing/intersection_table_fakes.h"

namespace {

using namespace Tarn;
using namespace Tarn::RaytracingConstantsGen1;
using TarnTest::DeviceTest;
using TarnTest::FakeIntersectionSet;

TEST(DriverIntersectionInfos, TheListHas211PermutationsInOrderWhateverTheArgument)
{
    const auto a = getCommonDriverIntersectionShaderInfos(false);
    const auto b = getCommonDriverIntersectionShaderInfos(true);
    ASSERT_EQ(a.size(), 211u);
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]), 0);
    struct Row {
        size_t at;
        uint8_t kind, subSlot, variantIndex, low, high, isDefault, flag;
        uint32_t extra;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0, 4, 1, 0, 7},     {1, 2, 0, 0, 0, 2, 0, 1, 0},   {2, 1, 0, 0, 0, 0, 0, 1, 0},
        {13, 5, 0, 0, 0, 2, 0, 1, 0},    {15, 3, 0, 0, 0, 2, 0, 1, 0},  {59, 2, 5, 3, 0, 2, 0, 1, 0},
        {128, 3, 1, 7, 0, 2, 0, 1, 0},   {129, 9, 0, 0, 0, 0, 0, 1, 0}, {130, 9, 1, 0, 0, 0, 0, 0, 0},
        {134, 10, 3, 0, 0, 0, 0, 0, 0},  {197, 11, 2, 6, 0, 0, 0, 1, 0}, {208, 11, 3, 7, 0, 0, 0, 1, 0},
        {209, 4, 0, 0, 0, 2, 0, 0, 0},   {210, 4, 1, 0, 0, 2, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const DriverIntersectionShaderInfo& i = a[r.at];
        EXPECT_EQ(std::vector<int>({i.kind, i.subSlot, i.variantIndex, i.selectorLowValue, i.selectorHighValue,
                                    i.isDefault, i.entryFlag, static_cast<int>(i.extraSubSlots)}),
                  std::vector<int>({r.kind, r.subSlot, r.variantIndex, r.low, r.high, r.isDefault, r.flag,
                                    static_cast<int>(r.extra)}))
            << "info " << r.at;
    }
    // Raw bytes of the first info: 12 bytes, padding 0, extraSubSlots little-endian at 8.
    const uint8_t first[12] = {0, 0, 0, 0, 4, 1, 0, 0, 7, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&a[0], first, 12), 0);
}

TEST(DriverIntersectionInfos, KindsMapToTypeNumbersAndGroupsOfEight)
{
    const std::pair<uint8_t, DriverIntersectionKind> rows[] = {
        {0, {13, 104}}, {1, {12, 96}}, {2, {0, 0}},    {3, {1, 8}},    {4, {7, 56}},   {5, {8, 64}},  {6, {255, 0}},
        {8, {255, 0}},  {9, {9, 72}},  {10, {10, 80}}, {11, {11, 88}}, {12, {14, 112}}, {13, {255, 0}}, {200, {255, 0}},
    };
    for (const auto& [kind, expected] : rows) {
        const DriverIntersectionKind k = driverIntersectionKind(kind);
        EXPECT_EQ(k.typeNumber, expected.typeNumber) << int(kind);
        EXPECT_EQ(k.firstElement, expected.firstElement) << int(kind);
    }
}

TEST(DriverIntersectionKey, StateWordAndStream)
{
    const DriverIntersectionShaderInfo info{10, 3, 7, 0, 0, 0, 0, 0, 0};
    DriverIntersectionProgramKey key(info);
    EXPECT_EQ(key.state, 0x3BAu);
    // Fields are cut to their widths: subSlot 9 keeps 1 (bits 4-6), selectors keep 3 bits.
    EXPECT_EQ(DriverIntersectionProgramKey({2, 9, 5, 15, 9, 0, 0, 0, 0}).state,
              2u | (1u << 4) | (5u << 7) | (7u << 10) | (1u << 13));
    EXPECT_EQ(DriverIntersectionProgramKey(info, true).state, 0x103BAu);
    const void* data = nullptr;
    size_t bytes = 0;
    key.serialize(data, bytes);
    ASSERT_EQ(bytes, 16u);
    uint32_t words[4];
    std::memcpy(words, data, 16);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), std::vector<uint32_t>({0x134, 0x353, 0x3BA, 0x60}));
    EXPECT_TRUE(key.isPrecompiledToPipelineCache());
    EXPECT_FALSE(key.isPrecompiledToBinaryArchive());
    EXPECT_FALSE(key.getSupportIndirectCommandBuffers());
    EXPECT_EQ(key.streamType, 52);
}

TEST(DriverIntersectionMaxima, SpillFiguresByHand)
{
    // P 100: A4 = ceil(20480 / 4096) = 5, A64 = 1; R 4096: B4 = 32, B64 = 2; Q 200: A4 = ceil(23680 / 4096)
    // = 6, A64 = 1; S 0. On 8 cores: maxima[7] = 8 x max(7, 24 x 37 + 10 x 3) = 7344.
    std::array<int32_t, 13> m{};
    m.fill(0);
    m[4] = -3;
    raiseDriverIntersectionMaxima(m, {100, 200, 4096, 0}, 8);
    EXPECT_EQ(m[10], 40);
    EXPECT_EQ(m[9], 7);
    EXPECT_EQ(m[7], 7344);
    EXPECT_EQ(m[4], -3);  // only 0-3 and 12 are raised to 0
    // A smaller permutation leaves the maxima alone; figures 0 and 0 still count the base bytes.
    raiseDriverIntersectionMaxima(m, {0, 0, 0, 0}, 8);
    EXPECT_EQ(m[10], 40);
    std::array<int32_t, 13> z{};
    z.fill(-1);
    raiseDriverIntersectionMaxima(z, {0, 0, 0, 0}, 2);
    EXPECT_EQ(z[10], 5 + 1);   // A4(0) = ceil(17280 / 4096) = 5, A64(0) = 1
    EXPECT_EQ(z[7], 2 * (24 * 5 + 10 * 1));
    EXPECT_EQ(std::vector<int32_t>({z[0], z[1], z[2], z[3], z[12], z[4], z[11]}),
              std::vector<int32_t>({0, 0, 0, 0, 0, -1, -1}));
}

class DriverIntersectionTable : public TarnTest::CreatedDeviceTest {
protected:
    void SetUp() override
    {
        CreatedDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        device->_gpuCoreConfig.set("primaryCoreMaskLow", 0xFF);
        device->_gpuCoreConfig.set("primaryCoreMaskHigh", 0);
        TKCCannedProgram program;
        program.code.assign(32, 0xD1);
        // The module program table's stack bytes (P) and the three further spill figures (Q, R); S stays 0.
        // The per-invocation sizes and the interface-register count are other figures: the maxima do not
        // read them.
        namespace MP = TKCMetadata::Program;
        program.moduleProgram.u32[MP::kSpillBytes] = 100;
        program.moduleProgram.u32[MP::kIntersectionSpillQ] = 200;
        program.moduleProgram.u32[MP::kIntersectionSpillR] = 4096;
        program.moduleProgram.u32[MP::kPerInvocationSizeA] = 1 << 20;
        program.moduleProgram.u32[MP::kPerInvocationSizeB] = 1 << 20;
        program.moduleProgram.u32[MP::kInterfaceRegisters] = 4096;
        service->registerProgram(TKCStreamTokenDriverIntersectionProgram, program);
        device->_compiler = std::make_unique<Compiler>(makeRef<KLNCompiler>(service), driverCache, nullptr);
        esl = TarnTest::makeBlock(api.get());
        setIntersectionTableSetMaker([this](const IntersectionProgramVariantSet& v, Device& d, uint32_t depth,
                                            uint32_t index, bool shared) -> std::shared_ptr<IntersectionTableSet> {
            EXPECT_EQ(depth, 0u);
            EXPECT_EQ(index, 0xffffffffu);
            EXPECT_FALSE(shared);
            ++made;
            return std::make_shared<FakeIntersectionSet>(*v.variants(), d, index, esl);
        });
    }
    void TearDown() override
    {
        setIntersectionTableSetMaker(nullptr);
        esl = nullptr;
        api = nullptr;
        CreatedDeviceTest::TearDown();
    }
    // Words of entry `slot` of heap element `index`.
    using Words = std::pair<uint64_t, uint64_t>;
    Words entry(uint32_t index, uint32_t slot)
    {
        MempoolCore& heap = *device->_intersectionTableEntryPool;
        SysUnfairLockGuard g(heap.lock());
        uint64_t w[2] = {};
        std::memcpy(w, heap.slotAddressLocked(0, index) + 16 * slot, 16);
        return {w[0], w[1]};
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Ref<GantryKilnResource> esl;
    std::atomic<int> made{0};
};

TEST_F(DriverIntersectionTable, EntriesLandInTheirElementsWithHandComputedWords)
{
    DriverIntersectionFunctionTableGen2* table = device->setupDriverIntersectionTableIfNeeded();
    ASSERT_TRUE(table);
    const uint32_t base = table->base();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(table->elements.count(), 112u);

    // Info 0 (kind 0, subSlot 0, 7 extra sub-slots): pipeline 0's entry in all 8 entries of base + 104.
    // w0 = address bits 6-47 | (A & 0xffff) << 48; w1 = A bits 16-17 | B << 2 | selectorHigh 4 << 35 |
    // bit 38 | bit 40 | bit 63.
    for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(entry(base + 104, s), Words(0xabcd007000000040ull, 0x8000016000002802ull)) << s;
    // Info 59 (2, 5, 3, 0, 2, flag 1): entry 5 of base + 3, triangles bit 41 and callable bit 39 set.
    EXPECT_EQ(entry(base + 3, 5), Words(0xabcd007000003b40ull, 0x800003d0000028eeull));
    // Info 197 (11, 2, 6): entry 2 of base + 94; its neighbours are infos 195, 196 and 198.
    const auto address = [&](uint32_t index, uint32_t slot) { return entry(index, slot).first & 0xFFFFFFFFFFC0ull; };
    for (const auto& [slot, info] : {std::pair{0u, 195u}, {1u, 196u}, {2u, 197u}, {3u, 198u}})
        EXPECT_EQ(address(base + 94, slot), FakeIntersectionSet::kProgramBase + 0x100 * info) << slot;
    // Slots no permutation fills stay zero (kind 11 fills 0-3 only; kind 4 fills base + 56 entries 0-1).
    EXPECT_EQ(entry(base + 94, 4), Words(0, 0));
    EXPECT_EQ(address(base + 56, 1), FakeIntersectionSet::kProgramBase + 0x100 * 210);
    EXPECT_EQ(entry(base + 56, 2), Words(0, 0));

    // The default entry is info 0's without bits 41 and 63.
    EXPECT_EQ(table->defaultEntry.entry.word(0), 0xabcd007000000040ull);
    EXPECT_EQ(table->defaultEntry.entry.word(1), 0x0000016000002802ull);
    EXPECT_EQ(table->defaultEntry.programAddress, FakeIntersectionSet::kProgramBase);

    // Every permutation has P 100, Q 200, R 4096, S 0 on 8 cores.
    EXPECT_EQ(table->maxima[10], 40);
    EXPECT_EQ(table->maxima[9], 7);
    EXPECT_EQ(table->maxima[7], 7344);
    EXPECT_EQ(table->maxima[0], 0);

    // The state-load block is resident, keyed by its resource id.
    ASSERT_EQ(table->residentResources.count(esl->_res.kernelId), 1u);
    EXPECT_EQ(table->residentResources.at(esl->_res.kernelId), &esl->_res);
    EXPECT_EQ(made.load(), 1);
}

TEST_F(DriverIntersectionTable, RequestsAreSynchronousAndNameTheDriverCache)
{
    device->setupDriverIntersectionTableIfNeeded();
    const auto requests = service->receivedRequests();
    ASSERT_EQ(requests.size(), 211u);
    const auto infos = getCommonDriverIntersectionShaderInfos(false);
    for (size_t i : {size_t{0}, size_t{134}, size_t{210}}) {
        const auto& r = requests[i];
        EXPECT_TRUE(r.sync);
        EXPECT_EQ(r.pipelineCache.get(), driverCache.get());
        EXPECT_TRUE(r.archives.empty());
        ASSERT_TRUE(r.keyData);
        ASSERT_EQ(r.keyData->length(), 16u);
        uint32_t w[4];
        std::memcpy(w, r.keyData->bytes(), 16);
        EXPECT_EQ(w[2], DriverIntersectionProgramKey(infos[i]).state) << i;
    }
}

TEST_F(DriverIntersectionTable, ToolTablesNameEachPipelineByTypeAndSubSlot)
{
    DriverIntersectionFunctionTableGen2* table = device->setupDriverIntersectionTableIfNeeded();
    KLNProgramAddressTableMappedBinaries tables;
    KLNPipelineStateBinariesByType binaries;
    table->appendProgramAddressTables(tables, binaries);
    ASSERT_EQ(tables.size(), 211u);
    EXPECT_EQ(tables[210]->type(), "driver-intersection-7-1");
    EXPECT_EQ(tables[0]->type(), "driver-intersection-13-0");
    const auto& v = table->pipelineSet->variant(210);
    EXPECT_EQ(tables[210]->mappedAddress(), v.code.allocation.gpuAddress);
    EXPECT_EQ(tables[210]->mappedSize(), 32u);
    // Kind 2 (type 0) with sub-slots 0-5 over 8 variants: 8 binaries under each of 6 names.
    ASSERT_EQ(binaries.count("driver-intersection-0-5"), 1u);
    EXPECT_EQ(binaries["driver-intersection-0-5"].size(), 8u);
    EXPECT_EQ(binaries["driver-intersection-0-5"][0]->binary(), std::vector<uint8_t>(32, 0xD1));
    // A second call appends to the arrays made by the first.
    table->appendProgramAddressTables(tables, binaries);
    EXPECT_EQ(tables.size(), 422u);
    EXPECT_EQ(binaries["driver-intersection-7-1"].size(), 2u);
}

TEST_F(DriverIntersectionTable, ConcurrentFirstUsersWaitForOneBuild)
{
    DriverIntersectionFunctionTableGen2* seen[3] = {};
    std::thread t1([&] { seen[0] = device->setupDriverIntersectionTableIfNeeded(); });
    std::thread t2([&] { seen[1] = device->setupDriverIntersectionTableIfNeeded(); });
    t1.join();
    t2.join();
    seen[2] = device->setupDriverIntersectionTableIfNeeded();
    EXPECT_TRUE(seen[0]);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(service->receivedRequests().size(), 211u);
}

TEST_F(DriverIntersectionTable, EachDeviceHasItsOwnTableInItsOwnHeap)
{
    Ref<TarnSorrelFamilyDevice> second = createDevice();
    ASSERT_TRUE(second);
    second->_impl->_compiler = std::make_unique<Compiler>(makeRef<KLNCompiler>(service), driverCache, nullptr);
    DriverIntersectionFunctionTableGen2* a = device->setupDriverIntersectionTableIfNeeded();
    DriverIntersectionFunctionTableGen2* b = second->_impl->setupDriverIntersectionTableIfNeeded();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->elements.pool(), second->_impl->_intersectionTableEntryPool.get());
    EXPECT_EQ(made.load(), 2);
}

using DriverIntersectionTableDeathTest = DriverIntersectionTable;

TEST_F(DriverIntersectionTableDeathTest, AFailedPermutationEndsTheProcessNamingTheError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TKCCompileFault fault;
            fault.error = KLNCompilerErrorCompilationError;
            fault.message = "no such built-in";
            service->injectFault(fault);
            device->setupDriverIntersectionTableIfNeeded();
        },
        "KLNCompilerErrorCompilationError");
}

TEST_F(DriverIntersectionTableDeathTest, APermutationWhoseBindingsTheRemapCannotIndexEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Buffer 1 (packed index 2) of a program without a buffer area.
    TKCCannedProgram broken;
    broken.code.assign(32, 0xD1);
    TKCTableFields buffer;
    buffer.i32[TKCMetadata::Binding::kBindPoint] = 1;
    buffer.u32[TKCMetadata::Binding::kIndex] = 1 << 1;
    broken.moduleProgram.tableVectors[TKCMetadata::Program::kBufferBindings] = {buffer};
    EXPECT_DEATH(
        {
            service->registerProgram(TKCStreamTokenDriverIntersectionProgram, broken);
            device->setupDriverIntersectionTableIfNeeded();
        },
        "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
}

}  // namespace
