// Function tables and acceleration structures at the tile stage's buffer slots: the handle in the
// slot's address word (user table below 31, the tile driver table from 31), the memory in its bases,
// length and bound record, no draw state marked, the buffer at the slot forgotten, and the refusal of a
// table past slot 34.
#include <functional>
#include <memory>
#include <vector>

#include "raytracing/tarna_acceleration_structure.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "tests/raytracing/function_table_fixture.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace TarnTest {
namespace {

using VFT = TarnSorrelFamilyVisibleFunctionTable;
using IFT = TarnSorrelFamilyUserIntersectionFunctionTable;
using HW = TarnSorrelFamilyRayTracingAccelerationStructure;

// User table: GPU addresses at 8 s, CPU addresses at 248 + 8 s, lengths at 17516 + 4 s, (length, base
// >> 8) pairs at 17640 + 8 s. Tile driver table: GPU address of slot s at 48 + 8 (s - 31), CPU address
// at 360 + 8 (s - 31).
constexpr size_t kCPUAddress = 248, kLength = 17516, kBounds = 17640, kDriverGPU = 48, kDriverCPU = 360;

class TileFunctionTablesTest : public ClassicPassTest {
protected:
    void SetUp() override
    {
        ClassicPassTest::SetUp();
        fake = std::make_shared<FakeIntersectionSet>(Tarn::IntersectionProgramVariantSet::Variants{}, *core, 0xffffffffu,
                                                     makeBlock(device.get()));
        // The second entry stays null, so an intersection table is also built from a list with a
        // gap in it.
        sets = {fake, nullptr};
    }
    void TearDown() override
    {
        // Both `sets` and `fake` own the fake set, whose block was made from the device; both let
        // go before the base class tears down.
        sets.clear();
        fake.reset();
        ClassicPassTest::TearDown();
    }
    const uint8_t* user() const { return reinterpret_cast<const uint8_t*>(rc->tileBindings.userArguments); }
    const uint8_t* driver() const { return reinterpret_cast<const uint8_t*>(rc->tileBindings.driverArguments); }
    // Slot 30 reads user byte 240, the last GPU word before the CPU addresses at 248. Slot 31
    // restarts at driver byte 48, and slot 69 reads byte 352, the last one before 360.
    uint64_t gpuWord(uint32_t s) const { return s < 31 ? u64(user(), 8 * s) : u64(driver(), kDriverGPU + 8 * (s - 31)); }
    uint64_t cpuWord(uint32_t s) const
    {
        return s < 31 ? u64(user(), kCPUAddress + 8 * s) : u64(driver(), kDriverCPU + 8 * (s - 31));
    }

    Ref<TestTablePipeline> compute = makeRef<TestTablePipeline>(true);
    Ref<TestTablePipeline> render = makeRef<TestTablePipeline>(false);
    std::shared_ptr<FakeIntersectionSet> fake;
    IFT::PipelineSets sets;
};

// Each kind of object at an application slot and at a driver slot of the tile stage.
TEST_F(TileFunctionTablesTest, ObjectsFillTileSlots)
{
    enum Kind { kVisible, kIntersection, kStructure };
    struct Case {
        const char* name;
        Kind kind;
        uint32_t slot;
    };
    // Slots 30 and 31 sit on either side of the switch between the tables; 34 is the last slot
    // that takes a function table and 69 the last that takes a structure.
    const Case cases[] = {
        {"visible table at slot 30 (user table)", kVisible, 30},
        {"visible table at slot 31 (driver table)", kVisible, 31},
        {"intersection table at slot 3", kIntersection, 3},
        {"intersection table at slot 34", kIntersection, 34},
        {"structure at slot 69", kStructure, 69},
    };
    // Only the address matters: a non-null marker, so that finding null after the bind proves the
    // bind cleared it.
    static const GantryAllocationRecord kStale{};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared in each round, so the check for unmarked draw state sees this bind alone.
        rc->dirtyBits.clear();
        if (k.slot < 35) rc->tileBindings.secondBufferResources[k.slot] = &kStale;
        // Declared outside the switch because `record` points into the object, which must live
        // until the checks after the switch are done.
        Ref<VFT> vft;
        Ref<IFT> ift;
        Ref<HW> as;
        // The intersection case sets only the handle and the record, so for it these zeros are the
        // expected base, CPU address and length.
        uint64_t handle = 0, gpuBase = 0, cpu = 0;
        uint32_t length = 0;
        const GantryAllocationRecord* record = nullptr;
        switch (k.kind) {
        case kVisible:
            vft = Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
                device.get(), 3, 0, false, 0, compute.get(), 0));
            ASSERT_TRUE(vft);
            handle = vft->resourceIndex();
            gpuBase = vft->_res.gpuAddress;
            cpu = reinterpret_cast<uint64_t>(vft->_res.cpuAddress);
            length = static_cast<uint32_t>(vft->_res.length());
            record = &vft->_res;
            api->setTileVisibleFunctionTable_atBufferIndex(vft.get(), k.slot);
            break;
        case kIntersection:
            ift = Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
                device.get(), 4, sets, render.get(), 0, 0));
            ASSERT_TRUE(ift);
            // The index is sign-extended to 64 bits: 0x80000001 would be expected as
            // 0xFFFFFFFF80000001. The visible table's index is compared without this step.
            handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ift->resourceIndex())));
            record = &ift->impl()->tableBuffer->_res;
            api->setTileIntersectionFunctionTable_atBufferIndex(ift.get(), k.slot);
            // The bind itself, with no dispatch, must have put the set's block in the list, with
            // exactly this flag.
            EXPECT_EQ(listed(fake->eslBlock->_res), std::optional<uint32_t>(0x80));
            break;
        case kStructure:
            as = Ref<HW>(dynamic_cast<HW*>(device->newAccelerationStructureWithSize_resourceIndex(4096, 0).get()));
            ASSERT_TRUE(as);
            handle = as->hardwareBVHIdentifier();
            gpuBase = as->buffer()->_res.gpuAddress;
            cpu = reinterpret_cast<uint64_t>(as->buffer()->_res.cpuAddress);
            length = static_cast<uint32_t>(as->buffer()->_res.length());
            record = &as->buffer()->_res;
            api->setTileAccelerationStructure_atBufferIndex(as.get(), k.slot);
            break;
        }
        // A zero handle would let the next check pass on a slot that was never written.
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(gpuWord(k.slot), handle);
        EXPECT_EQ(cpuWord(k.slot), cpu);
        if (k.slot < 31) {
            EXPECT_EQ(u32(user(), kLength + 4 * k.slot), length);
            EXPECT_EQ(u32(user(), kBounds + 8 * k.slot), length);
            // The base is stored without its low 8 bits: 0x1234500 becomes 0x12345.
            EXPECT_EQ(u32(user(), kBounds + 8 * k.slot + 4), static_cast<uint32_t>(gpuBase >> 8));
        }
        EXPECT_EQ(rc->tileBindings.bufferGPUBases[k.slot], gpuBase);
        EXPECT_EQ(rc->tileBindings.boundBufferResources[k.slot], record);
        if (k.slot < 35) {
            EXPECT_EQ(rc->tileBindings.secondBufferResources[k.slot], nullptr) << "the slot's buffer forgotten";
        }
        EXPECT_EQ(rc->dirtyBits.drawDirtyBits, 0u) << "no draw state marked";
        EXPECT_TRUE(KLNReportedFailures().empty());
        // The fragment stage's slot is untouched.
        if (k.slot >= 31) {
            EXPECT_EQ(u64(rc->fragmentBindings.driverArguments, kDriverGPU + 8 * (k.slot - 31)), 0u);
        }
    }
}

// Null clears the slot; a table past slot 34 (or a structure past 69) is reported and changes nothing.
TEST_F(TileFunctionTablesTest, NullClearsAndSlotsPastTheTablesAreRefused)
{
    Ref<VFT> vft = Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
        device.get(), 3, 0, false, 0, compute.get(), 0));
    ASSERT_TRUE(vft);
    api->setTileVisibleFunctionTable_atBufferIndex(vft.get(), 33);
    // Shows the slot was filled, so the zeros after the null bind mean something.
    ASSERT_NE(gpuWord(33), 0u);
    api->setTileVisibleFunctionTable_atBufferIndex(nullptr, 33);
    EXPECT_EQ(gpuWord(33) | cpuWord(33), 0u);
    EXPECT_EQ(rc->tileBindings.boundBufferResources[33], nullptr);
    EXPECT_EQ(rc->tileBindings.bufferGPUBases[33], 0u);

    // Slot 40 holds a structure: a table may not replace or clear it.
    Ref<HW> as = Ref<HW>(dynamic_cast<HW*>(device->newAccelerationStructureWithSize_resourceIndex(4096, 0).get()));
    ASSERT_TRUE(as);
    api->setTileAccelerationStructure_atBufferIndex(as.get(), 40);
    ASSERT_NE(gpuWord(40), 0u);
    struct Case {
        const char* name;
        // Deferred so that each bind runs after the failure list is cleared and the old word is
        // read. The lambdas capture by reference, so `vft` and `as` must outlive the array.
        std::function<void()> bind;
        uint32_t slot;
    };
    // Slot 35 is empty, so a wrong write would show there; slot 40 is filled and gets null, so a
    // wrong clear would show.
    const Case cases[] = {
        {"visible table at 35", [&] { api->setTileVisibleFunctionTable_atBufferIndex(vft.get(), 35); }, 35},
        {"intersection table at 40", [&] { api->setTileIntersectionFunctionTable_atBufferIndex(nullptr, 40); }, 40},
        {"structure at 70", [&] { api->setTileAccelerationStructure_atBufferIndex(nullptr, 70); }, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNClearReportedFailures();
        // Slot 70 is not read: its offset, 48 + 8 * 39 = 360, is already slot 31's CPU address.
        const uint64_t before = c.slot < 70 ? gpuWord(c.slot) : 0;
        c.bind();
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
        if (c.slot < 70) {
            EXPECT_EQ(gpuWord(c.slot), before);
        }
    }
    // Drops the last case's expected report, so it isn't left behind when the test ends.
    KLNClearReportedFailures();
}

}  // namespace
}  // namespace TarnTest
