// Residency of intersection function tables: a use of a table without an API resource list makes the
// table's memory and the state-load block of each of its pipeline sets resident, as the kernel sees it.
#include <algorithm>

#include "platform/gantry/resource_list.h"
#include "raytracing/user_intersection_function_table.h"
#include "tests/raytracing/function_table_fixture.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using IFT = TarnSorrelFamilyUserIntersectionFunctionTable;

class IntersectionTableResidency : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        configs = Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig);
        // Two sets, each with a state-load block of its own.
        for (int i = 0; i < 2; ++i) {
            auto set = std::make_shared<FakeIntersectionSet>(Tarn::IntersectionProgramVariantSet::Variants{}, *core,
                                                             0xffffffffu, makeBlock(device.get()));
            fakes.push_back(set);
            sets.push_back(set);
        }
        table = Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
            device.get(), 4, sets, pipeline.get(), 0, 0));
        ASSERT_TRUE(table);
    }
    void TearDown() override
    {
        context.reset();
        if (cb && cb->status() == KLNCommandBufferStatus::NotEnqueued) cb->commit();
        cb = nullptr;
        table = nullptr;
        sets.clear();
        fakes.clear();
        SubmissionTest::TearDown();
    }
    Tarn::HAL300::ContextCommon& makeContext(KLNResourceList* apiList)
    {
        context = std::make_unique<Tarn::HAL300::ContextCommon>(cb.get(), configs, nullptr, apiList);
        return *context;
    }
    // The flags the command buffer's resource list holds for an allocation; nullopt when it is absent.
    std::optional<uint32_t> listedFlags(uint32_t kernelId)
    {
        const GantryResourceList& list = *cb->commandBufferStorage()->resourceList;
        const auto at = list.byKernelId.find(kernelId);
        if (at == list.byKernelId.end()) return std::nullopt;
        return list.entries[at->second].flags;
    }
    uint32_t eslId(size_t set) const { return fakes[set]->eslBlock->_res.kernelId; }
    // Opens a compute-sized record with its header words as an encoder writes them.
    static void open(Tarn::HAL300::ContextCommon& c)
    {
        Tarn::TarnStreamHardwareCommandRec* rec = c.newCommand(816, true);
        ASSERT_NE(rec, nullptr);
        rec->set(DockyardDriverCommandLayout::bodySize, 816 - 200);
        rec->set(DockyardDriverCommandLayout::kind, kDockyardKickCompute);
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    const Tarn::DataBufferPoolConfig* configs = nullptr;
    std::unique_ptr<Tarn::HAL300::ContextCommon> context;
    Ref<TestTablePipeline> pipeline = makeRef<TestTablePipeline>(true);
    std::vector<std::shared_ptr<FakeIntersectionSet>> fakes;
    IFT::PipelineSets sets;
    Ref<IFT> table;
};

TEST_F(IntersectionTableResidency, AUseWithoutAnApiListMakesTheTablesAllocationsResident)
{
    Tarn::HAL300::ContextCommon& c = makeContext(nullptr);
    const uint32_t tableId = table->impl()->tableBuffer->_res.kernelId;
    ASSERT_NE(tableId, 0u);
    ASSERT_NE(eslId(0), eslId(1));
    GantryKilnResource* resources[] = {nullptr, table.get()};
    open(c);
    c.useResourcesCommon(resources, 2, 0x3, 0x1);
    c.endCommand();

    // Each set's state-load block is entered with flags 0x80; the table's memory with the use's flags
    // (bits 0 and 2 for the memory itself, ORed with the table's own entry over the same allocation).
    EXPECT_EQ(listedFlags(eslId(0)), 0x80u);
    EXPECT_EQ(listedFlags(eslId(1)), 0x80u);
    EXPECT_EQ(listedFlags(tableId), 0x3u);

    const DockyardSubmission s = commitAndTake(cb.get());
    auto sent = [&](uint32_t id) { return std::find(s.kernelIds.begin(), s.kernelIds.end(), id) != s.kernelIds.end(); };
    EXPECT_TRUE(sent(tableId));
    EXPECT_TRUE(sent(eslId(0)));
    EXPECT_TRUE(sent(eslId(1)));
}

TEST_F(IntersectionTableResidency, WithAnApiListOnlyTheTableIsEntered)
{
    KLNResourceList apiList;
    Tarn::HAL300::ContextCommon& c = makeContext(&apiList);
    GantryKilnResource* resources[] = {table.get()};
    open(c);
    c.useResourcesCommon(resources, 1, 0x3, 0x1);
    c.endCommand();
    EXPECT_TRUE(apiList.contains(table.get()));
    EXPECT_EQ(listedFlags(table->impl()->tableBuffer->_res.kernelId), 0x3u);
    EXPECT_EQ(listedFlags(eslId(0)), std::nullopt) << "the framework's list names what the table needs";
    EXPECT_EQ(listedFlags(eslId(1)), std::nullopt);
}

}  // namespace
}  // namespace TarnTest
