// Function tables and acceleration structures at the buffer slots of the classic vertex and fragment
// stages: the handle in the slot's address word, the memory in its bases, length and bound record,
// the dirty bits, and the refusal of a slot past the table.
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

// User table: GPU addresses at 0 + 8 s, CPU addresses at 248 + 8 s, lengths at 17516 + 4 s, (length,
// base >> 8) pairs at 17640 + 8 s. Driver tables: GPU address of slot s at h + 8 (s - 31), CPU address at
// h + 312 + 8 (s - 31), after a head h of 40 bytes (vertex) or 48 (fragment).
constexpr size_t kGPUAddress = 0, kCPUAddress = 248, kLength = 17516, kBounds = 17640;
constexpr size_t kVertexHead = 40, kFragmentHead = 48, kDriverCPU = 312;
// Draw dirty bits: vertex arguments and buffer residency (6, 7), fragment (36, 37).
constexpr uint64_t kVertexDirty = (uint64_t{1} << 6) | (uint64_t{1} << 7);
constexpr uint64_t kFragmentDirty = (uint64_t{1} << 36) | (uint64_t{1} << 37);

class ClassicFunctionTablesTest : public ClassicPassTest {
protected:
    void SetUp() override
    {
        ClassicPassTest::SetUp();
        for (int i = 0; i < 2; ++i) {
            fakes.push_back(std::make_shared<FakeIntersectionSet>(Tarn::IntersectionProgramVariantSet::Variants{}, *core,
                                                                  0xffffffffu, makeBlock(device.get())));
            sets.push_back(fakes.back());
        }
        sets.push_back(nullptr);
    }
    void TearDown() override
    {
        sets.clear();
        fakes.clear();
        ClassicPassTest::TearDown();
    }
    Ref<VFT> newVFT()
    {
        return Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
            device.get(), 3, 0, false, 0, compute.get(), 0));
    }
    Ref<IFT> newIFT()
    {
        return Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
            device.get(), 4, sets, render.get(), 0, 0));
    }
    Ref<HW> newStructure()
    {
        Ref<GantryKilnAccelerationStructure> s = device->newAccelerationStructureWithSize_resourceIndex(4096, 0);
        return Ref<HW>(dynamic_cast<HW*>(s.get()));
    }
    const uint8_t* user(bool vertex) const
    {
        return reinterpret_cast<const uint8_t*>(vertex ? rc->vertexBindings.userArguments : rc->fragmentBindings.userArguments);
    }
    const uint8_t* driver(bool vertex) const
    {
        return vertex ? reinterpret_cast<const uint8_t*>(rc->vertexBindings.driverArguments)
                      : reinterpret_cast<const uint8_t*>(rc->fragmentBindings.driverArguments);
    }
    const GantryAllocationRecord* bound(bool vertex, uint32_t s) const
    {
        return vertex ? rc->vertexBindings.boundBufferResources[s] : rc->fragmentBindings.boundBufferResources[s];
    }
    // The slot's words: address word, CPU word, and for user slots length and the bounds pair.
    struct Words {
        uint64_t gpu, cpu;
        uint32_t length, boundsLength, boundsAddress;
    };
    Words words(bool vertex, uint32_t s) const
    {
        if (s < 31)
            return {u64(user(vertex), kGPUAddress + 8 * s), u64(user(vertex), kCPUAddress + 8 * s),
                    u32(user(vertex), kLength + 4 * s), u32(user(vertex), kBounds + 8 * s),
                    u32(user(vertex), kBounds + 8 * s + 4)};
        const size_t h = vertex ? kVertexHead : kFragmentHead;
        return {u64(driver(vertex), h + 8 * (s - 31)), u64(driver(vertex), h + kDriverCPU + 8 * (s - 31)), 0, 0, 0};
    }

    Ref<TestTablePipeline> compute = makeRef<TestTablePipeline>(true);
    Ref<TestTablePipeline> render = makeRef<TestTablePipeline>(false);
    std::vector<std::shared_ptr<FakeIntersectionSet>> fakes;
    IFT::PipelineSets sets;
};

// Each kind of object at a user and a driver slot of either stage: the handle in the address word,
// the memory in the bases, length (user slots) and bound record; the stage's dirty bits and masks.
TEST_F(ClassicFunctionTablesTest, ObjectsFillTheirSlots)
{
    enum Kind { kVisible, kIntersection, kStructure };
    struct Case {
        const char* name;
        Kind kind;
        bool vertex;
        uint32_t slot;
    };
    const Case cases[] = {
        {"visible table at vertex driver slot 40", kVisible, true, 40},
        {"visible table at fragment user slot 3", kVisible, false, 3},
        {"intersection table at vertex user slot 3", kIntersection, true, 3},
        {"intersection table at fragment driver slot 50", kIntersection, false, 50},
        {"structure at fragment user slot 10", kStructure, false, 10},
        {"structure at vertex driver slot 69", kStructure, true, 69},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        rc->dirtyBits.clear();
        Ref<VFT> vft;
        Ref<IFT> ift;
        Ref<HW> as;
        uint64_t handle = 0, gpuBase = 0, cpuBase = 0, cpuWord = 0;
        uint32_t length = 0;
        const GantryAllocationRecord* record = nullptr;
        switch (k.kind) {
        case kVisible:
            vft = newVFT();
            ASSERT_TRUE(vft);
            handle = vft->resourceIndex();
            gpuBase = vft->_res.gpuAddress;
            cpuBase = cpuWord = reinterpret_cast<uint64_t>(vft->_res.cpuAddress);
            length = static_cast<uint32_t>(vft->_res.length());
            record = &vft->_res;
            if (k.vertex) api->setVertexVisibleFunctionTable_atBufferIndex(vft.get(), k.slot);
            else api->setFragmentVisibleFunctionTable_atBufferIndex(vft.get(), k.slot);
            break;
        case kIntersection:
            ift = newIFT();
            ASSERT_TRUE(ift);
            handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ift->resourceIndex())));
            record = &ift->impl()->tableBuffer->_res;
            if (k.vertex) api->setVertexIntersectionFunctionTable_atBufferIndex(ift.get(), k.slot);
            else api->setFragmentIntersectionFunctionTable_atBufferIndex(ift.get(), k.slot);
            for (const auto& f : fakes) EXPECT_EQ(listed(f->eslBlock->_res), std::optional<uint32_t>(0x80));
            break;
        case kStructure:
            as = newStructure();
            ASSERT_TRUE(as);
            handle = as->hardwareBVHIdentifier();
            gpuBase = as->buffer()->_res.gpuAddress;
            cpuBase = cpuWord = reinterpret_cast<uint64_t>(as->buffer()->_res.cpuAddress);
            length = static_cast<uint32_t>(as->buffer()->_res.length());
            record = &as->buffer()->_res;
            if (k.vertex) api->setVertexAccelerationStructure_atBufferIndex(as.get(), k.slot);
            else api->setFragmentAccelerationStructure_atBufferIndex(as.get(), k.slot);
            break;
        }
        ASSERT_NE(handle, 0u);
        const Words w = words(k.vertex, k.slot);
        EXPECT_EQ(w.gpu, handle);
        EXPECT_EQ(w.cpu, cpuWord);
        if (k.slot < 31) {
            EXPECT_EQ(w.length, length);
            EXPECT_EQ(w.boundsLength, length);
            EXPECT_EQ(w.boundsAddress, static_cast<uint32_t>(gpuBase >> 8));
        }
        const auto& stage = k.vertex ? rc->vertexBindings.bufferGPUBases : rc->fragmentBindings.bufferGPUBases;
        const auto& stageCPU = k.vertex ? rc->vertexBindings.bufferCPUBases : rc->fragmentBindings.bufferCPUBases;
        EXPECT_EQ(stage[k.slot], gpuBase);
        EXPECT_EQ(stageCPU[k.slot], cpuBase);
        EXPECT_EQ(bound(k.vertex, k.slot), record);
        EXPECT_EQ(rc->dirtyBits.drawDirtyBits, k.vertex ? kVertexDirty : kFragmentDirty);
        const auto& bits = rc->dirtyBits.stage(k.vertex ? Tarn::RenderDirtyBits::kVertex : Tarn::RenderDirtyBits::kFragment);
        EXPECT_TRUE(bits.bufferDirty.test(k.slot));
        EXPECT_TRUE(bits.bufferBind.test(k.slot));
        EXPECT_TRUE(KLNReportedFailures().empty());
    }
}

// Null clears the slot (words, bases, length, bound record); the second resource of slots below 35
// goes with it.
TEST_F(ClassicFunctionTablesTest, NullClearsTheSlot)
{
    Ref<HW> as = newStructure();
    Ref<IFT> ift = newIFT();
    ASSERT_TRUE(as && ift);
    static const GantryAllocationRecord kStale{};
    api->setFragmentAccelerationStructure_atBufferIndex(as.get(), 4);
    api->setVertexIntersectionFunctionTable_atBufferIndex(ift.get(), 34);
    rc->fragmentBindings.secondBufferResources[4] = &kStale;
    rc->vertexBindings.secondBufferResources[34] = &kStale;
    api->setFragmentAccelerationStructure_atBufferIndex(nullptr, 4);
    api->setVertexIntersectionFunctionTable_atBufferIndex(nullptr, 34);
    const Words f = words(false, 4), v = words(true, 34);
    EXPECT_EQ(f.gpu | f.cpu | f.length | f.boundsLength | f.boundsAddress, 0u);
    EXPECT_EQ(v.gpu | v.cpu, 0u);
    EXPECT_EQ(rc->fragmentBindings.bufferGPUBases[4], 0u);
    EXPECT_EQ(bound(false, 4), nullptr);
    EXPECT_EQ(bound(true, 34), nullptr);
    EXPECT_EQ(rc->fragmentBindings.secondBufferResources[4], nullptr);
    EXPECT_EQ(rc->vertexBindings.secondBufferResources[34], nullptr);
}

// A slot past the 70 buffer slots (or past 32 bits) is reported and changes nothing; a range binds
// element i at first + i.
TEST_F(ClassicFunctionTablesTest, SlotsPastTheTableAreRefusedAndRangesBindInOrder)
{
    Ref<VFT> a = newVFT(), b = newVFT();
    ASSERT_TRUE(a && b);
    rc->dirtyBits.clear();
    api->setVertexVisibleFunctionTable_atBufferIndex(a.get(), 70);
    api->setFragmentAccelerationStructure_atBufferIndex(nullptr, uint64_t{1} << 32);
    EXPECT_EQ(KLNReportedFailures().size(), 2u);
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, 0u);

    VFT* tables[] = {a.get(), b.get()};
    api->setFragmentVisibleFunctionTables_withBufferRange(tables, KLNRange{30, 2});
    EXPECT_EQ(words(false, 30).gpu, a->resourceIndex());
    EXPECT_EQ(words(false, 31).gpu, b->resourceIndex());
    EXPECT_EQ(bound(false, 31), &b->_res);
}

}  // namespace
}  // namespace TarnTest
