// The object and mesh stages beyond their draws: the view mappings of vertex amplification, the pass-wide
// driver slots after a new kick, the tiling spill the mesh programs raise, the pass's program-requirement
// word, the point-size question and the newer instance's argument tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "indirect/tarna_argument_table.h"
#include "memory/tarn_heap_buffer.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/program_binding_remap.h"
#include "render/tarn_render_pipeline.h"
#include "tests/programs/canned_reply.h"
#include "platform/kiln/failure.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "tests/raytracing/function_table_fixture.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/viewport.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_pipeline_binding.h"
#include "render/tarna_render_context_klnnext.h"
#include "submission/tarna_spill_info_gen4.h"
#include "tests/render/geometry_stage_figures_test_access.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Geometry = Tarn::HAL300::HWGeometryPipelineContextA;
using Tarn::GeometryStageFigures;
using Tarn::RenderDirtyBits;
using Kick = DockyardRenderCommandLayout;

constexpr uint32_t kSlotViewMappings = 58, kSlotScs = 64, kSlotConstants = 56;

GeometryStageFigures stage(bool passthrough = false)
{
    GeometryStageFigures f;
    f.bound = true;
    f.passthrough = passthrough;
    f.passthroughGroupSize[0] = 32;
    f.passthroughGroupSize[1] = f.passthroughGroupSize[2] = 1;
    f.maxThreadsPerThreadgroup = 1024;
    return f;
}

class MeshStagePassTest : public ClassicPassTest {
protected:
    Geometry* geometry() { return rc->geometryContext.object(); }
    void bind(const GeometryStageFigures& object, const GeometryStageFigures& mesh)
    {
        geometry()->bindObjectFigures(object);
        geometry()->bindMeshFigures(mesh);
    }
    void draw() { geometry()->drawMeshThreadgroups({1, 1, 1}, {8, 1, 1}, {16, 2, 1}); }
    uint64_t driverAddress(bool mesh, uint32_t slot)
    {
        return mesh ? geometry()->meshBindings.driverArguments->bufferGPUAddress[slot - 31]
                    : geometry()->objectBindings.driverArguments->bufferGPUAddress[slot - 31];
    }
};

// The API's view mappings reach mesh slot 58 as a copy, with the count in both stages' tables; a count
// the stages cannot take is refused and changes nothing.
TEST_F(MeshStagePassTest, AmplificationCopiesTheViewMappingsToMeshSlot58)
{
    Geometry* g = geometry();
    EXPECT_EQ(g->meshBindings.driverArguments->amplificationCount, 1u);
    const KLNVertexAmplificationViewMapping mappings[3] = {{1, 2}, {3, 4}, {5, 0x12345678}};
    rc->dirtyBits.clear();
    api->setVertexAmplificationCount_viewMappings(3, mappings);
    EXPECT_EQ(g->objectBindings.driverArguments->amplificationCount, 3u);
    EXPECT_EQ(g->meshBindings.driverArguments->amplificationCount, 3u);
    const uint64_t copy = driverAddress(true, kSlotViewMappings);
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(copy % 16, 0u);
    const uint32_t* words = static_cast<const uint32_t*>(GantryGPUMemoryTranslate(copy));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 6), (std::vector<uint32_t>{1, 2, 3, 4, 5, 0x12345678}));
    EXPECT_NE(g->meshBindings.boundBufferResources[kSlotViewMappings], nullptr);
    EXPECT_TRUE(rc->dirtyBits.stage(RenderDirtyBits::kMesh).bufferDirty.test(kSlotViewMappings));
    EXPECT_NE(rc->dirtyBits.drawDirtyBits & RenderDirtyBits::argumentsChanged(RenderDirtyBits::kMesh), 0u);

    // Null mappings copy the default (zero) mappings; a bound mesh program's output block is written again.
    g->bindMeshFigures(stage());
    rc->dirtyBits.clear();
    EXPECT_TRUE(g->setAmplificationCount(2, nullptr));
    const uint32_t* zeros = static_cast<const uint32_t*>(GantryGPUMemoryTranslate(driverAddress(true, kSlotViewMappings)));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(zeros, zeros + 4), std::vector<uint32_t>(4, 0));
    EXPECT_NE(rc->dirtyBits.drawDirtyBits & Tarn::kDrawDirtyVertexOutputBlock, 0u);

    for (uint32_t count : {0u, 9u}) {
        SCOPED_TRACE(count);
        KLNClearReportedFailures();
        const uint64_t before = driverAddress(true, kSlotViewMappings);
        EXPECT_FALSE(g->setAmplificationCount(count, mappings));
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
        EXPECT_EQ(driverAddress(true, kSlotViewMappings), before);
        EXPECT_EQ(g->meshBindings.driverArguments->amplificationCount, 2u);
    }
}

// A new kick gives the vertex stage new shader-core parameters and kick constants; the next mesh draw
// points both geometry stages at them (not at the old kick's blocks).
TEST_F(MeshStagePassTest, MeshDrawsTakeTheNewKicksPassWideSlots)
{
    bind(stage(), stage());
    draw();
    const auto& vertex = *rc->vertexBindings.driverArguments;
    EXPECT_EQ(driverAddress(false, kSlotScs), vertex.bufferGPUAddress[kSlotScs - 31]);
    const uint64_t oldScs = vertex.bufferGPUAddress[kSlotScs - 31];
    const uint64_t oldConstants = vertex.bufferGPUAddress[kSlotConstants - 31];
    api->insertSplit();
    ASSERT_GT(rc->splitCount, 1u);
    ASSERT_NE(vertex.bufferGPUAddress[kSlotScs - 31], oldScs);
    ASSERT_NE(vertex.bufferGPUAddress[kSlotConstants - 31], oldConstants);
    draw();
    for (bool mesh : {false, true}) {
        SCOPED_TRACE(mesh);
        EXPECT_EQ(driverAddress(mesh, kSlotScs), vertex.bufferGPUAddress[kSlotScs - 31]);
        EXPECT_EQ(driverAddress(mesh, kSlotConstants), vertex.bufferGPUAddress[kSlotConstants - 31]);
    }
    EXPECT_EQ(geometry()->meshBindings.boundBufferResources[kSlotScs], rc->vertexBindings.boundBufferResources[kSlotScs]);
}

// A draw raises the pass's tiling spill sizing as the object rule says for its laid-out threadgroup
// memory and object threads and as the mesh rule says for its static memory and mesh threads; an equal
// draw raises nothing. `checkSpill` takes 32 KiB for an object program with dynamic threadgroup memory.
TEST_F(MeshStagePassTest, MeshDrawsRaiseTheTilingSpillOfTheirPrograms)
{
    GeometryStageFigures object = stage(), mesh = stage();
    object.spillTemporaryRegisters = 40;
    object.spillVariantRegisters = 24;
    object.spillInterfaceRegisters = 8;
    object.baseThreadgroupMemory = 1024;
    object.threadgroupMemoryIndexCount = 1;
    mesh.spillTemporaryRegisters = 96;
    mesh.spillVariantRegisters = 64;
    mesh.spillInterfaceRegisters = 16;
    mesh.baseThreadgroupMemory = 2048;
    bind(object, mesh);
    api->setObjectThreadgroupMemoryLength_atIndex(3072, 0);

    Tarn::SpillInfoGen4 expected = rc->vertexSpill;
    expected.checkSpillParamsForObject(40, 24, 8, 1024 + 3072, 8);
    expected.checkSpillParamsForMesh(96, 64, 16, 2048, 32);
    rc->spillBufferGrown = 0;
    draw();
    EXPECT_EQ(std::memcmp(rc->vertexSpill.config.c, expected.config.c, sizeof expected.config.c), 0);
    EXPECT_NE(rc->spillBufferGrown & (1u << 3), 0u);
    rc->spillBufferGrown = 0;
    draw();
    EXPECT_EQ(rc->spillBufferGrown, 0u);

    Tarn::SpillInfoGen4 worst = rc->vertexSpill;
    const bool grows = worst.checkSpillParamsForObject(40, 24, 8, 32768, 0);
    worst.checkSpillParamsForMesh(96, 64, 16, 2048, 0);
    EXPECT_EQ(geometry()->checkSpill(), grows);
    EXPECT_EQ(std::memcmp(rc->vertexSpill.config.c, worst.config.c, sizeof worst.config.c), 0);
}

// A draw skips the spill check only when every input it reads is the last check's: each input changed
// between two draws (the figures stored directly, as tests and pipeline binding do) raises the sizing to
// what the rules give for the new inputs.
TEST_F(MeshStagePassTest, EachSpillInputChangedBetweenTwoDrawsIsCheckedAgain)
{
    struct Inputs {
        KLNSize object{8, 1, 1}, mesh{16, 2, 1};
        uint32_t objectRegisters[3] = {40, 24, 8}, meshRegisters[3] = {96, 64, 16};
        uint32_t objectMemory = 3072, meshMemory = 2048;
    };
    using Change = void (*)(Inputs&);
    const struct Case {
        const char* name;
        Change change;
    } cases[] = {
        {"object threads", [](Inputs& i) { i.object = {64, 1, 1}; }},
        {"mesh threads", [](Inputs& i) { i.mesh = {64, 4, 1}; }},
        // Each dimension of each threadgroup size alone.
        {"object threads in y", [](Inputs& i) { i.object = {8, 8, 1}; }},
        {"object threads in z", [](Inputs& i) { i.object = {8, 1, 8}; }},
        {"mesh threads in x", [](Inputs& i) { i.mesh = {64, 2, 1}; }},
        {"mesh threads in y", [](Inputs& i) { i.mesh = {16, 8, 1}; }},
        {"mesh threads in z", [](Inputs& i) { i.mesh = {16, 2, 4}; }},
        {"object temporary registers", [](Inputs& i) { i.objectRegisters[0] = 200; }},
        {"object variant registers", [](Inputs& i) { i.objectRegisters[1] = 200; }},
        {"object interface registers", [](Inputs& i) { i.objectRegisters[2] = 1000; }},
        {"object threadgroup memory", [](Inputs& i) { i.objectMemory = 70000; }},
        {"mesh temporary registers", [](Inputs& i) { i.meshRegisters[0] = 300; }},
        {"mesh variant registers", [](Inputs& i) { i.meshRegisters[1] = 300; }},
        {"mesh interface registers", [](Inputs& i) { i.meshRegisters[2] = 1000; }},
        {"mesh threadgroup memory", [](Inputs& i) { i.meshMemory = 70000; }},
    };
    GeometryStageFigures object = stage();
    object.threadgroupMemoryIndexCount = 1;
    bind(object, stage());
    Geometry* g = geometry();
    const auto apply = [&](const Inputs& in) {
        GeometryStageFigures o = g->objectFigures();
        GeometryStageFigures m = g->meshFigures();
        std::tie(o.spillTemporaryRegisters, o.spillVariantRegisters, o.spillInterfaceRegisters) =
            std::tie(in.objectRegisters[0], in.objectRegisters[1], in.objectRegisters[2]);
        std::tie(m.spillTemporaryRegisters, m.spillVariantRegisters, m.spillInterfaceRegisters) =
            std::tie(in.meshRegisters[0], in.meshRegisters[1], in.meshRegisters[2]);
        m.baseThreadgroupMemory = in.meshMemory;
        Tarn::GeometryStageFiguresTestAccess::replaceObjectFigures(*g, o);
        Tarn::GeometryStageFiguresTestAccess::replaceMeshFigures(*g, m);
        api->setObjectThreadgroupMemoryLength_atIndex(in.objectMemory, 0);
    };
    const auto expectFrom = [&](Tarn::SpillInfoGen4& s, const Inputs& in) {
        s.checkSpillParamsForObject(in.objectRegisters[0], in.objectRegisters[1], in.objectRegisters[2], in.objectMemory,
                                    static_cast<uint32_t>(in.object.width * in.object.height * in.object.depth));
        s.checkSpillParamsForMesh(in.meshRegisters[0], in.meshRegisters[1], in.meshRegisters[2], in.meshMemory,
                                  static_cast<uint32_t>(in.mesh.width * in.mesh.height * in.mesh.depth));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row from a cleared sizing: first the starting inputs, then the one changed.
        rc->vertexSpill.config = {};
        const Inputs base;
        apply(base);
        g->drawMeshThreadgroups({1, 1, 1}, base.object, base.mesh);
        Tarn::SpillInfoGen4 expected = rc->vertexSpill;
        expected.config = {};
        expectFrom(expected, base);
        ASSERT_EQ(std::memcmp(rc->vertexSpill.config.c, expected.config.c, sizeof expected.config.c), 0);

        Inputs changed;
        c.change(changed);
        apply(changed);
        rc->spillBufferGrown = 0;
        g->drawMeshThreadgroups({1, 1, 1}, changed.object, changed.mesh);
        const Tarn::SpillInfoGen4::SpillConfig before = expected.config;
        expectFrom(expected, changed);
        ASSERT_NE(std::memcmp(before.c, expected.config.c, sizeof before.c), 0) << "the change raises nothing";
        EXPECT_EQ(std::memcmp(rc->vertexSpill.config.c, expected.config.c, sizeof expected.config.c), 0);
        EXPECT_NE(rc->spillBufferGrown & (1u << 3), 0u);
    }
}

// Every store of a stage's figures reaches the next draw: its spill sizing (the first three values of
// the tiling spill configuration: the register, interface and 64 KiB threadgroup-memory units, worked
// out by hand), the pass's program-requirement word and whether a user object stage runs.
TEST_F(MeshStagePassTest, EachStoreOfTheFiguresBetweenTwoDrawsReachesTheNextDraw)
{
    GeometryStageFigures object = stage(), mesh = stage();
    std::tie(object.spillTemporaryRegisters, object.spillVariantRegisters, object.spillInterfaceRegisters) = std::tuple(40u, 24u, 8u);
    std::tie(mesh.spillTemporaryRegisters, mesh.spillVariantRegisters, mesh.spillInterfaceRegisters) = std::tuple(96u, 64u, 16u);
    mesh.baseThreadgroupMemory = 2048;
    using Change = void (*)(Geometry&, GeometryStageFigures, GeometryStageFigures);
    const struct Case {
        const char* name;
        Change change;
        int32_t units[3];
        uint32_t word;
        bool objectStage;
    } cases[] = {
        {"a mesh variant bound anew",
         [](Geometry& g, GeometryStageFigures, GeometryStageFigures m) {
             m.spillTemporaryRegisters = 4000;
             m.requirementByte = 5;
             g.bindMeshFigures(m);
         },
         {3, 1, 1}, 5, true},
        {"an object variant bound anew",
         [](Geometry& g, GeometryStageFigures o, GeometryStageFigures) {
             o.spillInterfaceRegisters = 5000;
             o.requirementMask.set(2);
             g.bindObjectFigures(o);
         },
         {1, 3, 1}, 1, true},
        {"the mesh figures stored",
         [](Geometry& g, GeometryStageFigures, GeometryStageFigures m) {
             m.baseThreadgroupMemory = 200000;
             Tarn::GeometryStageFiguresTestAccess::replaceMeshFigures(g, m);
         },
         {1, 1, 4}, 0, true},
        {"the object figures stored",
         [](Geometry& g, GeometryStageFigures o, GeometryStageFigures) {
             o.spillVariantRegisters = 4000;
             o.requirementByte = 7;
             Tarn::GeometryStageFiguresTestAccess::replaceObjectFigures(g, o);
         },
         {3, 1, 1}, 7, true},
        {"the passthrough program stored as the object stage",
         [](Geometry& g, GeometryStageFigures, GeometryStageFigures) {
             Tarn::GeometryStageFiguresTestAccess::replaceObjectFigures(g, stage(true));
         },
         {1, 1, 1}, 0, false},
        {"the pipeline reset after an object variant, then the mesh variant again",
         [](Geometry& g, GeometryStageFigures o, GeometryStageFigures m) {
             o.spillTemporaryRegisters = 4000;
             o.requirementByte = 7;
             g.bindObjectFigures(o);
             g.setRenderPipelineState(nullptr);
             g.bindMeshFigures(m);
         },
         {1, 1, 1}, 0, false},
    };
    Geometry* g = geometry();
    const auto units = [&] {
        const auto& c = rc->vertexSpill.config.c;
        return std::vector<int32_t>{c[0], c[1], c[2]};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row from a cleared sizing and word: the starting figures give one unit of each and no
        // requirement value.
        g->setRenderPipelineState(nullptr);
        bind(object, mesh);
        rc->vertexSpill.config = {};
        rc->renderCommand->set(Kick::renderWord258, 0);
        const uint32_t draws = g->meshDrawCount;
        draw();
        ASSERT_EQ(units(), (std::vector<int32_t>{1, 1, 1}));
        ASSERT_EQ(rc->renderCommand->get(Kick::renderWord258), 0u);

        c.change(*g, object, mesh);
        draw();
        EXPECT_EQ(g->meshDrawCount, draws + 2);
        EXPECT_EQ(units(), (std::vector<int32_t>(std::begin(c.units), std::end(c.units))));
        EXPECT_EQ(rc->renderCommand->get(Kick::renderWord258), c.word);
        EXPECT_EQ(g->hasObjectStage(), c.objectStage);
    }
}

// A mesh pipeline of a canned mesh program without an object function, kept for the whole pass (the
// render context points at it until the encoder ends).
class MeshPipelinePassTest : public MeshStagePassTest {
protected:
    static TKCCannedProgram meshProgram()
    {
        TKCCannedProgram p;
        p.code.assign(64, 0);
        p.meshTable = TKCTableFields{};
        return p;
    }
    void SetUp() override
    {
        MeshStagePassTest::SetUp();
        ASSERT_TRUE(reply.ok);
        const Tarn::ProgramBindingRemap remap(reply.view, 8, false, false, nullptr, false);
        mesh = std::make_unique<Tarn::HAL300::MeshProgramVariant>(*device->_impl, reply.view, "mesh", remap, nullptr,
                                                                   Tarn::VsStateConfigGen3(reply.view), false, nullptr);
        pipeline.mesh_variant = mesh.get();
    }
    // The pass ends first; the pipeline's buffers and the variant go back to the device's heaps before
    // the device does.
    void TearDown() override
    {
        if (encoderRef) encoderRef->endEncoding();
        encoderRef = nullptr;
        for (auto& states : pipeline.loader_runtime_states) states.clear();
        for (auto& table : pipeline.scsConfigTables) table.reset();
        pipeline.mesh_variant = nullptr;
        mesh.reset();
        MeshStagePassTest::TearDown();
    }
    CannedReply reply{meshProgram(), "mesh"};
    std::unique_ptr<Tarn::HAL300::MeshProgramVariant> mesh;
    Tarn::RenderPipeline pipeline;
};

// Binding a mesh pipeline: the mesh stage takes the spill inputs of its linked runtime state, the
// runtime state's two buffers (slots 59, 60) and the stage's SCS table (slot 65), and the pass's tiling
// spill takes the stage's intersection pipelines' needs, again in the new kick of a split.
TEST_F(MeshPipelinePassTest, AMeshPipelineGivesItsStageDriverBuffersAndSpillNeeds)
{
    mesh->registerCounts[0] = 24;
    mesh->registerCounts[1] = 4;
    Tarn::Heap<true>& heap = device->_impl->_heaps->generic();
    const std::shared_ptr<Tarn::HeapBuffer> got = Tarn::HeapBuffer::create(heap, 64, true),
                                            modules = Tarn::HeapBuffer::create(heap, 64, true),
                                            scs = Tarn::HeapBuffer::create(heap, 8, true);
    ASSERT_TRUE(got && modules && scs);
    Tarn::DynamicLoader::RuntimeState& state = pipeline.mainRuntimeState(Tarn::RenderPipeline::kMeshStage);
    state.max_temporary_register_count = 50;
    state.total_ipr_buffer_bytes = 37;  // 10 registers: more than the variant's 4
    state.got = got;
    state.global_constructors = modules;
    pipeline.bindsRuntimeStateBuffers = true;
    pipeline.scsStageMask = 1u << Tarn::RenderPipeline::kMeshStage;
    pipeline.scsConfigTables[Tarn::RenderPipeline::kMeshStage] = scs;
    auto extra = std::make_shared<Tarn::SpillInfoGen4::SpillConfig>();
    extra->c[8] = rc->vertexSpill.config.c[8] + 12345;
    pipeline.intersectionSpillInfo[Tarn::RenderPipeline::kMeshStage] = extra;

    rc->dirtyBits.clear();
    rc->spillBufferGrown = 0;
    rc->setRenderPipelineStateCommon(&pipeline);
    const GeometryStageFigures& f = geometry()->meshFigures();
    ASSERT_TRUE(f.bound);
    EXPECT_EQ(f.spillTemporaryRegisters, 50u);
    EXPECT_EQ(f.spillVariantRegisters, 24u);
    EXPECT_EQ(f.spillInterfaceRegisters, 10u);
    const std::pair<uint32_t, const Tarn::HeapBuffer*> slots[] = {{59, got.get()}, {60, modules.get()}, {65, scs.get()}};
    const RenderDirtyBits::StageBits& bits = rc->dirtyBits.stage(RenderDirtyBits::kMesh);
    for (auto [slot, buffer] : slots) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(driverAddress(true, slot), buffer->gpuAddress());
        EXPECT_EQ(geometry()->meshBindings.boundBufferResources[slot], &buffer->resource()->_res);
        EXPECT_TRUE(bits.bufferDirty.test(slot) && bits.bufferBind.test(slot));
    }
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits & 0xC000000ull, 0xC000000ull);  // bits 26 and 27
    EXPECT_EQ(rc->vertexSpill.config.c[8], extra->c[8]);
    EXPECT_NE(rc->spillBufferGrown & (1u << 3), 0u);

    // The new kick of a split starts its sizing afresh and takes the needs again.
    api->insertSplit();
    ASSERT_GT(rc->splitCount, 1u);
    EXPECT_EQ(rc->vertexSpill.config.c[8], extra->c[8]);
}

// Binding a mesh stage ORs its first command flag byte into the command (0x23f) and, in a pass still
// waiting for its default amplification, settles it at one view when the pipeline may amplify; a
// pipeline of one view leaves the default pending.
TEST_F(MeshPipelinePassTest, AMeshStageTakesItsFlagByteAndSettlesTheDefaultAmplification)
{
    const uint64_t pending = Tarn::kSecondDirtyDefaultAmplification;
    Tarn::RenderPipeline oneView;
    oneView.mesh_variant = mesh.get();
    oneView.max_vertex_amplification_count = 1;
    pipeline.max_vertex_amplification_count = 2;
    mesh->properties.commandFlagBytes = {0x40, 0x08, 0};
    struct Case {
        Tarn::RenderPipeline* pipeline;
        bool pendingAfter;
    } cases[] = {{&pipeline, false}, {&oneView, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline->max_vertex_amplification_count);
        geometry()->setRenderPipelineState(nullptr);
        rc->secondDirtyBits |= pending;
        rc->renderCommand->set(Kick::tilingRecordFlags, 0x01);
        rc->setRenderPipelineStateCommon(c.pipeline);
        EXPECT_EQ(rc->renderCommand->get(Kick::tilingRecordFlags), 0x41u);
        EXPECT_EQ((rc->secondDirtyBits & pending) != 0, c.pendingAfter);
        EXPECT_EQ(rc->rasterState.amplificationCount, 1u);
    }
    // The pass ends with the fixture's pipeline bound.
    rc->setRenderPipelineStateCommon(&pipeline);
    oneView.mesh_variant = nullptr;
}

// A newly bound mesh stage reports its linked temporary registers (707) while device tracing is on; a
// stage without any reports nothing, and binding the same pipeline again reports nothing new.
TEST_F(MeshPipelinePassTest, ANewMeshStageReportsItsLinkedRegisters)
{
    pipeline.mainRuntimeState(Tarn::RenderPipeline::kMeshStage).max_temporary_register_count = 36;
    GantryClearTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(true);
    rc->setRenderPipelineStateCommon(&pipeline);
    rc->setRenderPipelineStateCommon(&pipeline);
    GantrySetDeviceTracingForTesting(false);
    std::vector<std::pair<uint64_t, uint64_t>> registers;
    for (const GantryTraceEventRecord& e : GantryRecordedTraceEventsForTesting())
        if (e.eventClass == 0x80 && (e.code == 643 || e.code == 707)) registers.push_back({e.code, e.words[2]});
    GantryClearTraceEventsForTesting();
    EXPECT_EQ(registers, (std::vector<std::pair<uint64_t, uint64_t>>{{707, 36}}));
}

// A fragment program that reads the viewport depth ranges gets them at its driver slot 35 with a mesh
// draw, as with a classic one; one that does not read them gets none.
TEST_F(MeshPipelinePassTest, MeshDrawsGiveTheFragmentProgramItsDepthRanges)
{
    Tarn::HAL300::FragmentProgramVariant fragment(*device->_impl, reply.view, "f", Tarn::ProgramBindingRemap(reply.view, 2, false),
                                                  Tarn::FragmentProgramKey(), nullptr, nullptr);
    pipeline.fragment_variant = &fragment;
    rc->setRenderPipelineStateCommon(&pipeline);
    ASSERT_EQ(rc->boundFragmentVariant(), &fragment);
    geometry()->bindMeshFigures(stage());
    const uint64_t& ranges = rc->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - 31];
    for (uint8_t reads : {0, 1}) {
        SCOPED_TRACE(reads);
        rc->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - 31] = 0;
        rc->fragmentStageFigures.depthRangeByte = reads;
        draw();
        EXPECT_EQ(ranges != 0, reads == 1);
    }
    // The viewport count leads the block.
    const uint32_t* block = static_cast<const uint32_t*>(GantryGPUMemoryTranslate(ranges));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 1u);
    encoderRef->endEncoding();
    encoderRef = nullptr;
    pipeline.fragment_variant = nullptr;
}

// A classic pass's geometry context lives in a block of the free list: a released context's block serves
// the next pass, zeroed and constructed again; the list keeps at most 8 blocks.
TEST_F(MeshStagePassTest, GeometryContextsComeFromTheFreeList)
{
    ASSERT_NE(Tarn::geometryContextBlocks(), nullptr);
    Tarn::PooledAllocator<8>& blocks = *Tarn::geometryContextBlocks();
    EXPECT_EQ(blocks.blockSize(), sizeof(Geometry));
    Geometry* first = geometry();
    ASSERT_NE(first, nullptr);
    first->meshThreadsPerThreadgroup = {7, 7, 7};
    const uint32_t kept = blocks.cachedCount();
    rc->geometryContext.reset();
    EXPECT_EQ(blocks.cachedCount(), kept + 1);
    Geometry* second = geometry();
    EXPECT_EQ(second, first);
    EXPECT_EQ(blocks.cachedCount(), kept);
    EXPECT_EQ(second->meshThreadsPerThreadgroup, (Tarn::MeshSize3D{}));
    EXPECT_EQ(second->meshBindings.driverArguments->amplificationCount, 1u);

    // Nine released blocks: eight are kept.
    std::vector<void*> taken;
    while (blocks.cachedCount()) taken.push_back(blocks.acquire());
    for (int i = 0; i < 9; ++i) taken.push_back(blocks.acquire());
    for (void* b : taken) blocks.release(b);
    EXPECT_EQ(blocks.cachedCount(), 8u);
}

// The pass's program-requirement word takes its value from the first mesh draw that gives it one: the
// mesh program's (1 for any mask bit, else its byte), then the object program's; a set word stays.
TEST_F(MeshStagePassTest, RequirementWordFromTheMeshThenTheObjectProgram)
{
    struct Case {
        const char* name;
        bool meshMask;
        uint8_t meshByte;
        bool objectMask;
        uint8_t objectByte;
        uint32_t before, word;
    } cases[] = {
        {"mesh mask", true, 5, false, 7, 0, 1},
        {"mesh byte", false, 5, true, 0, 0, 5},
        {"object mask", false, 0, true, 7, 0, 1},
        {"object byte", false, 0, false, 7, 0, 7},
        {"neither", false, 0, false, 0, 0, 0},
        {"already set", true, 5, true, 7, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeometryStageFigures object = stage(), mesh = stage();
        if (c.meshMask) mesh.requirementMask.set(100);
        if (c.objectMask) object.requirementMask.set(2);
        mesh.requirementByte = c.meshByte;
        object.requirementByte = c.objectByte;
        bind(object, mesh);
        rc->renderCommand->set(Kick::renderWord258, c.before);
        draw();
        EXPECT_EQ(rc->renderCommand->get(Kick::renderWord258), c.word);
    }
}

// A mesh draw records the mesh stage in the pass's stage-usage word, and the object stage with any bound
// object variant (the passthrough program too).
TEST_F(MeshStagePassTest, MeshDrawsRecordTheirStagesInTheUsageWord)
{
    const std::pair<bool, uint64_t> cases[] = {{false, 0x80}, {true, 0xC0}};
    for (auto [object, word] : cases) {
        SCOPED_TRACE(object);
        geometry()->setRenderPipelineState(nullptr);
        if (object) geometry()->bindObjectFigures(stage(true));
        geometry()->bindMeshFigures(stage());
        rc->stageUsageWord = 0;
        draw();
        EXPECT_EQ(rc->stageUsageWord, word);
    }
}

// The point size is the mesh program's when bit 18 of its first output word is set.
TEST_F(MeshStagePassTest, ExportsPointSizeFromTheMeshOutputWord)
{
    Geometry* g = geometry();
    EXPECT_FALSE(g->exportsPointSize());
    const std::pair<uint64_t, bool> cases[] = {{0x40000, true}, {0xFFFFFFFF0003FFFFull, false}, {0x00000001'00040000ull, true}};
    for (auto [word, exports] : cases) {
        GeometryStageFigures mesh = stage();
        mesh.outputWordPair = word;
        g->bindMeshFigures(mesh);
        EXPECT_EQ(g->exportsPointSize(), exports) << std::hex << word;
    }
}

// Function tables and acceleration structures of the object and mesh stages fill the stage's slot as the
// vertex stage's do, with the stage's own dirty bits; null clears the slot but keeps the second resource
// (which only the vertex and fragment stages clear); a slot past the table is refused.
class MeshStageFunctionTablesTest : public MeshStagePassTest {
protected:
    using VFT = TarnSorrelFamilyVisibleFunctionTable;
    using IFT = TarnSorrelFamilyUserIntersectionFunctionTable;
    using HW = TarnSorrelFamilyRayTracingAccelerationStructure;
    void SetUp() override
    {
        MeshStagePassTest::SetUp();
        fake = std::make_shared<FakeIntersectionSet>(Tarn::IntersectionProgramVariantSet::Variants{}, *core, 0xffffffffu,
                                                     makeBlock(device.get()));
        sets = {fake, nullptr};
    }
    void TearDown() override
    {
        sets.clear();
        fake.reset();
        MeshStagePassTest::TearDown();
    }
    Ref<TestTablePipeline> compute = makeRef<TestTablePipeline>(true);
    Ref<TestTablePipeline> render = makeRef<TestTablePipeline>(false);
    std::shared_ptr<FakeIntersectionSet> fake;
    IFT::PipelineSets sets;
};

TEST_F(MeshStageFunctionTablesTest, TablesAndStructuresFillTheGeometryStagesSlots)
{
    Ref<VFT> vft = Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
        device.get(), 3, 0, false, 0, compute.get(), 0));
    Ref<IFT> ift = Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
        device.get(), 4, sets, render.get(), 0, 0));
    Ref<GantryKilnAccelerationStructure> as = device->newAccelerationStructureWithSize_resourceIndex(4096, 0);
    ASSERT_TRUE(vft && ift && dynamic_cast<HW*>(as.get()));
    Geometry* g = geometry();
    const uint64_t stageDirty[2] = {(uint64_t{1} << 16) | (uint64_t{1} << 17), (uint64_t{1} << 26) | (uint64_t{1} << 27)};

    // A visible table at object driver slot 40: its handle and CPU address, no length.
    rc->dirtyBits.clear();
    api->setObjectVisibleFunctionTable_atBufferIndex(vft.get(), 40);
    EXPECT_EQ(driverAddress(false, 40), vft->resourceIndex());
    EXPECT_EQ(g->objectBindings.driverArguments->bufferCPUAddress[40 - 31], reinterpret_cast<uint64_t>(vft->_res.cpuAddress));
    EXPECT_EQ(g->objectBindings.boundBufferResources[40], &vft->_res);
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, stageDirty[0]);
    EXPECT_TRUE(rc->dirtyBits.stage(RenderDirtyBits::kObject).bufferBind.test(40));

    // An intersection table at mesh user slot 3: the sign-extended handle, no CPU word, no length; the
    // pipeline set's state-load block is listed.
    rc->dirtyBits.clear();
    api->setMeshIntersectionFunctionTable_atBufferIndex(ift.get(), 3);
    const auto& mesh = *g->meshBindings.userArguments;
    EXPECT_EQ(mesh.bufferGPUAddress[3], static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ift->resourceIndex()))));
    EXPECT_EQ(mesh.bufferCPUAddress[3], 0u);
    EXPECT_EQ(mesh.bufferLength[3], 0u);
    EXPECT_EQ(g->meshBindings.boundBufferResources[3], &ift->impl()->tableBuffer->_res);
    EXPECT_EQ(listed(fake->eslBlock->_res), std::optional<uint32_t>(0x80));
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, stageDirty[1]);

    // A structure at mesh user slot 10: its BVH handle, its buffer's length and bounds.
    HW* hw = dynamic_cast<HW*>(as.get());
    const GantryAllocationRecord& nodes = hw->buffer()->_res;
    api->setMeshAccelerationStructure_atBufferIndex(as.get(), 10);
    EXPECT_EQ(mesh.bufferGPUAddress[10], hw->hardwareBVHIdentifier());
    EXPECT_EQ(mesh.bufferLength[10], static_cast<uint32_t>(nodes.length()));
    EXPECT_EQ(mesh.bufferBounds[10].length, static_cast<uint32_t>(nodes.length()));
    EXPECT_EQ(g->meshBindings.bufferGPUBases[10], nodes.gpuAddress);

    // Null clears; the second resource stays.
    static const GantryAllocationRecord kSecond{};
    g->meshBindings.secondBufferResources[10] = &kSecond;
    api->setMeshAccelerationStructure_atBufferIndex(nullptr, 10);
    EXPECT_EQ(mesh.bufferGPUAddress[10] | mesh.bufferLength[10] | g->meshBindings.bufferGPUBases[10], 0u);
    EXPECT_EQ(g->meshBindings.boundBufferResources[10], nullptr);
    EXPECT_EQ(g->meshBindings.secondBufferResources[10], &kSecond);
    EXPECT_TRUE(KLNReportedFailures().empty());

    // Slots past the table.
    rc->dirtyBits.clear();
    api->setObjectVisibleFunctionTable_atBufferIndex(vft.get(), 70);
    api->setMeshAccelerationStructure_atBufferIndex(as.get(), uint64_t{1} << 32);
    EXPECT_EQ(KLNReportedFailures().size(), 2u);
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, 0u);
    // Ranges bind element i at first + i.
    VFT* tables[] = {vft.get(), nullptr};
    api->setObjectVisibleFunctionTables_withBufferRange(tables, KLNRange{39, 2});
    EXPECT_EQ(driverAddress(false, 39), vft->resourceIndex());
    EXPECT_EQ(driverAddress(false, 40), 0u);
}

// The newer instance: an argument table bound to the object or mesh stage is retained; the next draw
// takes its change count and marks it used, a change of the table moves the count the next draw takes,
// the same table again keeps it and another table starts over.
class MeshStageNextTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
        KLNRenderPassDescriptor pass;
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        using Encoder = TarnSorrelFamilyRenderContext_klnnext;
        encoder = Ref<Encoder>::adopt(Encoder::alloc()->initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
            cb.get(), allocator.get(), &pass, 0, false));
        ASSERT_TRUE(encoder);
    }
    void TearDown() override
    {
        if (encoder) encoder->endEncoding();
        encoder = nullptr;
        if (cb && !cb->isEnded()) commit4(cb.get());
        cb = nullptr;
        NewGenerationTest::TearDown();
    }
    Ref<TarnSorrelFamilyArgumentTable_klnnext> newTable()
    {
        KLN4ArgumentTableDescriptor d;
        d.maxBufferBindCount = 4;
        return device->newArgumentTableWithDescriptor_error(d, nullptr);
    }
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder;
};

TEST_F(MeshStageNextTest, ArgumentTablesOfTheGeometryStages)
{
    Tarn::HAL300::RenderContextB* c = encoder->_impl;
    Tarn::HAL300::HWGeometryPipelineContextB* g = c->geometryContext.object();
    ASSERT_NE(g, nullptr);
    g->bindObjectFigures(stage(true));
    g->bindMeshFigures(stage());
    Ref<TarnSorrelFamilyArgumentTable_klnnext> table = newTable(), other = newTable();
    ASSERT_TRUE(table && other);
    encoder->setArgumentTable_atStages(table.get(), 8);
    EXPECT_EQ(g->argumentTables[0].get(), table.get());
    EXPECT_EQ(g->argumentTableCores[0], table->_impl.get());
    EXPECT_EQ(g->argumentTableCores[1], nullptr);
    EXPECT_EQ(g->argumentTableTags[0], Tarn::HWGeometryPipelineContext<Tarn::CommandEncodingNext>::kNoArgumentTableTag);

    g->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    const uint64_t first = table->_impl->changeCount.load();
    EXPECT_EQ(g->argumentTableTags[0], first);
    EXPECT_EQ(table->_impl->changeFlag.load(), 1u);
    // A change after the draw moves the count; the next draw takes it.
    table->_impl->noteChange();
    ASSERT_EQ(table->_impl->changeCount.load(), first + 1);
    g->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    EXPECT_EQ(g->argumentTableTags[0], first + 1);
    // The same table keeps its tag; the mesh stage takes another one; null unbinds.
    encoder->setArgumentTable_atStages(table.get(), 8 | 16);
    EXPECT_EQ(g->argumentTableTags[0], first + 1);
    EXPECT_EQ(g->argumentTableCores[1], table->_impl.get());
    encoder->setArgumentTable_atStages(other.get(), 8);
    EXPECT_EQ(g->argumentTableTags[0], Tarn::HWGeometryPipelineContext<Tarn::CommandEncodingNext>::kNoArgumentTableTag);
    encoder->setArgumentTable_atStages(nullptr, 8 | 16);
    EXPECT_EQ(g->argumentTables[0].get(), nullptr);
    EXPECT_EQ(g->argumentTableCores[0], nullptr);
    EXPECT_EQ(g->argumentTableCores[1], nullptr);
}

// The newer encoder's amplification by view mask or count gives both geometry stages the view count and
// mesh slot 58 the default mappings.
TEST_F(MeshStageNextTest, AmplificationModeGivesTheGeometryStagesTheViewCount)
{
    Tarn::HAL300::RenderContextB* c = encoder->_impl;
    Tarn::HAL300::HWGeometryPipelineContextB* g = c->geometryContext.object();
    ASSERT_NE(g, nullptr);
    const std::tuple<uint64_t, uint32_t, uint32_t> cases[] = {{1, 0b1011, 3}, {0, 2, 2}};
    for (auto [mode, value, count] : cases) {
        SCOPED_TRACE(count);
        encoder->setVertexAmplificationMode_value(mode, value);
        EXPECT_EQ(g->objectBindings.driverArguments->amplificationCount, count);
        EXPECT_EQ(g->meshBindings.driverArguments->amplificationCount, count);
        const uint64_t copy = g->meshBindings.driverArguments->bufferGPUAddress[kSlotViewMappings - 31];
        const uint32_t* words = static_cast<const uint32_t*>(GantryGPUMemoryTranslate(copy));
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(words, words + 2 * count), std::vector<uint32_t>(2 * count, 0));
    }
}

}  // namespace
}  // namespace TarnTest
