// The resources a render pipeline reports for residency: the order of the stages' slots, the vertex
// variant's record, the execute-indirect blocks, and the runtime states' buffers only with
// indirect-command-buffer support.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "memory/tarn_heap_buffer.h"
#include "programs/variants/user_program_variants.h"
#include "render/tarn_render_pipeline.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/raytracing/intersection_table_fakes.h"

namespace {


// Builds render pipelines by hand and checks which resources enumResources passes to its callback,
// and in what order. The fixture keeps compiler replies, stage variants and resource blocks alive,
// while the tests wire raw pointers to them straight into a pipeline's fields. A lambda collects
// the visited pointers, which are compared with an expected list, with indirect-command-buffer
// support off and on. Since the pipelines only borrow the fixture's objects, these must outlive
// the pipeline.
class RenderPipelineResources : public TarnTest::StageFactoryTest {
protected:
    // Variants and blocks were created from the fixture's device, so both go before the base class
    // teardown.
    void TearDown() override
    {
        variants.clear();
        blocks.clear();
        StageFactoryTest::TearDown();
    }
    // Returns a reference that stays valid across later calls: growing the vectors moves the
    // owning pointers and the image buffers, not the replies or bytes they hold.
    const TKCDeserializedReply& reply()
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(256, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        return *parsed.back();
    }
    // Each call deserialises a reply of its own for the new variant. The fixture keeps ownership,
    // so the returned pointer is good until TearDown.
    template <class V, class... Args>
    V* make(Args&&... args)
    {
        const TKCDeserializedReply& r = reply();
        auto v = std::make_unique<V>(*device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), args...);
        V* raw = v.get();
        variants.push_back(std::move(v));
        return raw;
    }
    const GantryKilnResource* block()
    {
        blocks.push_back(TarnTest::makeBlock(device.get()));
        return blocks.back().get();
    }

    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
    std::vector<Ref<GantryKilnResource>> blocks;
};

TEST_F(RenderPipelineResources, OrderOfAVertexAndFragmentPipeline)
{
    // Needed only to build the vertex configuration; make() gives the variant a separate reply
    // with the same content.
    const TKCDeserializedReply& vr = reply();
    auto* vertex = make<Tarn::HAL300::VertexProgramVariant>(nullptr, Tarn::VsStateConfigGen3(vr), false, nullptr, false);
    Tarn::FragmentProgramKey key;
    auto* fragment = make<Tarn::HAL300::FragmentProgramVariant>(key, nullptr, nullptr);
    ASSERT_TRUE(vertex->esl && fragment->esl_state);

    // Vertex: slots 1, 3 and 5 (5 the same resource as 1), its record, two of its three execute-indirect
    // blocks. Fragment: slots 0 and 8.
    const GantryKilnResource* r[7];
    // Seven distinct blocks, so comparing pointers proves the order as well as the set.
    for (auto*& x : r) x = block();
    Tarn::ProgramVariantESLState& vs = *vertex->esl;
    vs.resources.fill(nullptr);
    vs.resources[1] = r[0];
    vs.resources[3] = r[1];
    vs.resources[5] = r[0];
    // Has to follow the slot assignments it summarises. Slot 5 repeats slot 1, so r[0] is expected
    // once, at its first position.
    vs.buildUniqueResourceMask();
    vertex->vs_state_resource = r[2];
    vs.executeIndirect.programAllocation.chunk = const_cast<GantryKilnResource*>(r[3]);
    vs.executeIndirect.indirectConstantBlock.chunk = const_cast<GantryKilnResource*>(r[4]);
    Tarn::ProgramVariantESLState& fs = *fragment->esl_state;
    fs.resources.fill(nullptr);
    fs.resources[0] = r[5];
    fs.resources[8] = r[6];
    fs.buildUniqueResourceMask();

    Tarn::RenderPipeline pipeline;
    pipeline.vertex_variant = vertex;
    pipeline.fragment_variant = fragment;
    // The vertex stage's main runtime state with a global offset table, the fragment's with a module table.
    const auto got = Tarn::HeapBuffer::create(device->_impl->_heaps->generic(), 64, true);
    const auto modules = Tarn::HeapBuffer::create(device->_impl->_heaps->generic(), 64, true);
    pipeline.mainRuntimeState(Tarn::RenderPipeline::kVertexStage).got = got;
    pipeline.mainRuntimeState(Tarn::RenderPipeline::kFragmentStage).global_constructors = modules;

    // One pipeline serves both passes: seven entries without support, nine with it, the two
    // runtime-state buffers coming last.
    for (bool icb : {false, true}) {
        SCOPED_TRACE(icb ? "with indirect command buffers" : "without");
        pipeline.supports_indirect_command_buffers = icb;
        std::vector<const GantryKilnResource*> seen;
        EXPECT_TRUE(pipeline.enumResources([&](const GantryKilnResource* x) { seen.push_back(x); }));
        std::vector<const GantryKilnResource*> want = {r[0], r[1], r[2], r[3], r[4], r[5], r[6]};
        if (icb) {
            want.push_back(got->allocation().chunk);
            want.push_back(modules->allocation().chunk);
        }
        EXPECT_EQ(seen, want);
    }
    // An empty callback gives false, even though this pipeline has resources to visit.
    EXPECT_FALSE(pipeline.enumResources({}));
    // The blocks are not the states' own: take them back before teardown.
    vs.executeIndirect.programAllocation.chunk = nullptr;
    vs.executeIndirect.indirectConstantBlock.chunk = nullptr;
    // The fixture's vector owns both variants, so the pipeline drops its pointers before it is
    // destroyed at the end of this scope.
    pipeline.vertex_variant = nullptr;
    pipeline.fragment_variant = nullptr;
}

TEST_F(RenderPipelineResources, AnEmptyPipelineVisitsNothing)
{
    Tarn::RenderPipeline pipeline;
    pipeline.supports_indirect_command_buffers = true;
    size_t calls = 0;
    // Finding nothing still counts as success; the result does not tell whether anything was
    // visited.
    EXPECT_TRUE(pipeline.enumResources([&](const GantryKilnResource*) { ++calls; }));
    EXPECT_EQ(calls, 0u);
}

// With indirect-command-buffer support the pipeline's indirect record and each stage's SCS config table
// are resident too, the record first.
TEST_F(RenderPipelineResources, IndirectRecordAndScsTablesAreVisited)
{
    Tarn::Device& core = *device->_impl;
    Tarn::RenderPipeline pipeline;
    pipeline.supports_indirect_command_buffers = true;
    pipeline.indirectRecordAllocation.allocate(core._heaps->icbCode(), 440);
    // The other stages have no table and must add no null entries, hence exactly two visits below.
    pipeline.scsConfigTables[Tarn::RenderPipeline::kFragmentStage] =
        Tarn::HeapBuffer::create(core._heaps->generic(), 8, true);
    std::vector<const GantryKilnResource*> seen;
    EXPECT_TRUE(pipeline.enumResources([&](const GantryKilnResource* x) { seen.push_back(x); }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], pipeline.indirectRecordAllocation.allocation.chunk);
    EXPECT_EQ(seen[1], pipeline.scsConfigTables[Tarn::RenderPipeline::kFragmentStage]->allocation().chunk);
    // Without this check, two null pointers would satisfy the comparison for the record.
    EXPECT_NE(seen[0], nullptr);

    // Without the support neither is visited.
    pipeline.supports_indirect_command_buffers = false;
    // The new lambda appends to the same vector, so the two earlier entries must go first.
    seen.clear();
    EXPECT_TRUE(pipeline.enumResources([&](const GantryKilnResource* x) { seen.push_back(x); }));
    EXPECT_TRUE(seen.empty());
}

}  // namespace
