// Indirect command buffers in a render pass with mesh commands, mesh pipelines and tessellation: the
// execution record's mesh words, the inherited mesh block, the object and mesh stages' snapshots and ABI
// programs, and the tessellation record. Words are read raw and compared with words worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "indirect/tarna_indirect_command_buffer.h"
#include "platform/kiln/indirect_command_buffer_descriptor.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/variants/user_program_variants.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/hw_tessellation_context.h"
#include "render/render_icb_mesh.h"
#include "render/render_icb_records.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/programs/canned_reply.h"
#include "tests/render/geometry_stage_figures_test_access.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Tarn::GeometryStageFigures;
using Record = Tarn::IndirectRenderExecutionRecordLayout;

// ---- the words on their own ---------------------------------------------------------------------------

TEST(RenderIcbMeshWords, RecordMeshWordsByRawBytes)
{
    Tarn::IcbMeshRecordWords in;
    in.meshStateWord = 0x11223344;
    in.meshStateWord64 = 0x8877665544332211ull;
    in.meshSizeField = 0x10;
    in.objectFlag = 0x5A;
    in.objectSizeField = 0x21;
    struct Case {
        uint32_t topology;
        uint8_t a, b;
    } cases[] = {{0, 0, 4}, {1, 1, 1}, {2, 0, 0}, {3, 6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topology);
        in.outputTopology = c.topology;
        std::array<uint8_t, Record::kSize> record;
        record.fill(0xEE);
        Tarn::encodeIcbMeshRecordWords(in, record);
        // Bytes 252-275: M word, 64-bit word, mesh size x 4, the two codes, the object flag, a byte the
        // record leaves, the object size x 4.
        const uint8_t expected[24] = {0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                      0x40, 0x00, 0x00, 0x00, c.a,  c.b,  0x5A, 0xEE, 0x84, 0x00, 0x00, 0x00};
        for (size_t i = 0; i < 24; ++i) EXPECT_EQ(record[252 + i], expected[i]) << "byte " << 252 + i;
        // Nothing around them.
        for (size_t i = 0; i < Record::kSize; ++i) {
            if (i >= 252 && i < 276) continue;
            ASSERT_EQ(record[i], 0xEE) << "byte " << i;
        }
    }
}

TEST(RenderIcbMeshWords, InheritedMeshBlockIsTheDispatchBlockWithTheAbiPrograms)
{
    GeometryStageFigures object, mesh;
    object.objectWord1 = 0x00abcde900000fedull;  // bits 32-53: 0x2bcde9, bit 2 clear
    object.objectWord2 = 0x9999997f;
    mesh.meshWords[0] = 0x11111111;
    mesh.meshWords[1] = 0x222222df;
    mesh.meshWords[2] = 0x3456789a;
    mesh.meshWords[3] = 0xffccccc8;  // bits 0-21: 0x0cccc8, bit 2 clear
    mesh.meshWords[4] = 0x55555555;
    mesh.meshWord6 = 0x6666666677777777ull;
    const std::array<uint32_t, 14> words =
        Tarn::icbInheritedMeshWords(object, mesh, false, 3, 2048, 0x0000ab1234567840ull, 0x000000c000001000ull);
    const std::array<uint32_t, 14> expected = {
        0x40000d2c,  // the header first
        0x11111111,
        0x222222ff,  // bit 5: no rasterization
        2,           // amplification 3 - 1
        0x04560fed,  // M3 & 0x0fff0000 | O1 & 0xfff
        0xab2bcded,  // O1 bits 32-53 with bit 2 set | object program bits 38-47 at 22
        0x48d159e1,  // object program bits 6-37
        0x00cccccc,  // M4 bits 0-21 with bit 2 set | mesh program bits 38-47 at 22
        0x00000040,  // mesh program bits 6-37
        0x99999902,  // a 2048-byte payload is 2 kilobytes
        0x55555555,
        0,  // no threadgroup size
        0x77777777,
        0x66666666};
    EXPECT_EQ(words, expected);
}

// ---- executions in a classic pass -----------------------------------------------------------------------

// A pass with a mesh pipeline of a canned mesh program (no object function), whose mesh stage words the
// tests set, and room reserved in the pools an execution writes.
class RenderIcbMeshPass : public ClassicPassTest {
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
        ClassicPassTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(rc->indirectExecution.patchUpPipeline, nullptr);
        ASSERT_TRUE(reply.ok);
        const Tarn::ProgramBindingRemap remap(reply.view, 8, false, false, nullptr, false);
        mesh = std::make_unique<Tarn::HAL300::MeshProgramVariant>(*device->_impl, reply.view, "mesh", remap, nullptr,
                                                                   Tarn::VsStateConfigGen3(reply.view), false, nullptr);
        mesh->reserved_threadgroup_words = 12;
        pipeline.mesh_variant = mesh.get();
        rc->setRenderPipelineStateCommon(&pipeline);
        Tarn::HAL300::HWGeometryPipelineContextA* g = rc->geometryContext.get();
        ASSERT_NE(g, nullptr);
        ASSERT_TRUE(g->meshFigures().bound);
        const uint32_t words[5] = {0x11111111, 0x222222df, 0x3456789a, 0xffccccc8, 0x55555555};
        Tarn::GeometryStageFigures meshFigures = g->meshFigures();
        std::memcpy(meshFigures.meshWords, words, sizeof words);
        meshFigures.meshWord6 = 0x6666666677777777ull;
        Tarn::GeometryStageFiguresTestAccess::replaceMeshFigures(*g, meshFigures);
        for (uint32_t pool : {0u, 3u, 5u}) {
            ASSERT_TRUE(rc->dataBufferAllocator.reserve(pool, 16384, 64));
            start[pool] = rc->dataBufferAllocator.getPointer<uint8_t>(pool);
            startGpu[pool] = rc->dataBufferAllocator.getGPUAddress(pool);
        }
    }
    void TearDown() override
    {
        if (encoderRef) encoderRef->endEncoding();
        encoderRef = nullptr;
        pipeline.mesh_variant = nullptr;
        mesh.reset();
        ClassicPassTest::TearDown();
    }
    Ref<TarnSorrelFamilyIndirectCommandBuffer> makeIcb(bool inheritPipeline, bool inheritBuffers = false)
    {
        KLNIndirectCommandBufferDescriptor d;
        d.commandTypes = KLNIndirectCommandTypeDrawMeshThreadgroups;
        d.inheritPipelineState = inheritPipeline;
        d.inheritBuffers = inheritBuffers;
        d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = d.maxObjectBufferBindCount = d.maxMeshBufferBindCount = 4;
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 4, 0);
    }
    size_t written(uint32_t pool) { return static_cast<size_t>(rc->dataBufferAllocator.getPointer<uint8_t>(pool) - start[pool]); }
    std::vector<uint32_t> streamWords()
    {
        std::vector<uint32_t> w(written(0) / 4);
        std::memcpy(w.data(), start[0], w.size() * 4);
        return w;
    }
    // The 736-byte execution record of the range `value` in pool 3.
    const uint8_t* findRecord(uint64_t value)
    {
        for (size_t at = 0; at + Record::kSize <= written(3); at += 8)
            if (u32(start[3], at) == 1 && u64(start[3], at + 8) == value && u32(start[3], at + 56) == 28) return start[3] + at;
        return nullptr;
    }
    // Whether pool 3 holds `bytes` at an 8-byte aligned position.
    bool pool3Holds(const std::vector<uint8_t>& bytes)
    {
        for (size_t at = 0; at + bytes.size() <= written(3); at += 8)
            if (std::memcmp(start[3] + at, bytes.data(), bytes.size()) == 0) return true;
        return false;
    }
    // A stage's snapshot: 280 bytes of its driver table from byte 72, then the table.
    template <class Table>
    static std::vector<uint8_t> snapshotOf(const Table* table)
    {
        std::vector<uint8_t> s(280 + sizeof(Table));
        std::memcpy(s.data(), reinterpret_cast<const uint8_t*>(table) + 72, 280);
        std::memcpy(s.data() + 280, table, sizeof(Table));
        return s;
    }
    // A program address from its two pass-stream words.
    static uint64_t programAt(uint32_t high, uint32_t low) { return (uint64_t{high >> 22} << 38) | (uint64_t{low} << 6); }

    CannedReply reply{meshProgram(), "mesh"};
    std::unique_ptr<Tarn::HAL300::MeshProgramVariant> mesh;
    Tarn::RenderPipeline pipeline;
    uint8_t* start[6] = {};
    uint64_t startGpu[6] = {};
};

TEST_F(RenderIcbMeshPass, AnInheritedMeshPipelineLeadsThePassStreamWithItsBlock)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = makeIcb(true);
    ASSERT_TRUE(icb);
    ASSERT_TRUE(icb->_renderImpl->meshOnly);
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{1, 2});
    ASSERT_NE(rc->indirectExecution.patchUpStreamStart, 0u);
    // The commands' ABI programs, object then mesh, each in a 156-byte slot at 64-byte alignment in
    // pool 5 (the mesh-only buffer has no vertex program; the side streams' driver programs may come
    // first). The object program is found through the block and checked to lie there.
    const std::vector<uint32_t> w = streamWords();
    size_t at = 0;
    while (at < w.size() && w[at] != 0x40000d2cu) ++at;
    ASSERT_LE(at + 14, w.size());
    const uint64_t object = programAt(w[at + 5], w[at + 6]), meshProgram = object + 192;
    EXPECT_EQ(object % 64, 0u);
    ASSERT_GE(object, startGpu[5]);
    ASSERT_GE(written(5), meshProgram + 156 - startGpu[5]);
    const std::vector<uint32_t> block(w.begin() + at, w.begin() + at + 14);
    const std::vector<uint32_t> expected = {
        0x40000d2c, 0x11111111,
        0x222222df,                                                        // rasterizing: bit 5 clear
        0,                                                                 // one view
        0x04560000,                                                        // M3 & 0x0fff0000, no object word
        (static_cast<uint32_t>(object >> 38) << 22) | 4,                   // O1 0 with bit 2 set
        static_cast<uint32_t>(object >> 6),
        (static_cast<uint32_t>(meshProgram >> 38) << 22) | 0x0ccccc,       // M4 bits 0-21 with bit 2 set
        static_cast<uint32_t>(meshProgram >> 6),
        0,  0x55555555, 0, 0x77777777, 0x66666666};
    EXPECT_EQ(block, expected);
    EXPECT_EQ(programAt(block[5], block[6]), object);
    EXPECT_EQ(programAt(block[7], block[8]), meshProgram);
    // The state words of a state not inherited are not there; the call ends the stream.
    for (uint32_t word : w) EXPECT_NE(word, 0x40000200u);
    EXPECT_EQ(w[w.size() - 2] & 0xF0000000u, 0x90000000u);

    // The record's mesh words: M1, then M2 and M3, the size field 12 x 4; topology 0 (the canned
    // program's) gives codes 0 and 4.
    const uint8_t* record = findRecord(0x0000000200000001ull);
    ASSERT_NE(record, nullptr);
    const std::span<const uint8_t> r(record, Record::kSize);
    EXPECT_EQ(sysRecordMismatches(r, Record::fields, {{"meshStateWord", 0x11111111}, {"meshStateWord64", 0x3456789a222222dfull},
                                                      {"meshSize", 48}, {"meshTopologyA", 0}, {"meshTopologyB", 4},
                                                      {"objectVariantFlag", 0}, {"objectSize", 0}, {"pipelineStateMode", 1}}),
              "");
}

TEST_F(RenderIcbMeshPass, MeshCommandsGetTheObjectAndMeshSnapshotsAndProgramWords)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = makeIcb(false);
    ASSERT_TRUE(icb);
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    Tarn::HAL300::HWGeometryPipelineContextA* g = rc->geometryContext.get();
    // Pool 3 holds both stages' snapshots of 1232 and 960 bytes.
    EXPECT_TRUE(pool3Holds(snapshotOf(g->objectBindings.driverArguments)));
    EXPECT_TRUE(pool3Holds(snapshotOf(g->meshBindings.driverArguments)));
    static_assert(280 + sizeof(Tarn::ObjectStageDriverArgumentTable) == 1232);
    static_assert(280 + sizeof(Tarn::MeshStageDriverArgumentTable) == 960);
    // Not inherited: the amplification word, then the object and mesh ABI programs (116-byte slots at
    // 64-byte alignment in pool 5) after the head 0x40000200; no mesh block.
    const std::vector<uint32_t> w = streamWords();
    size_t at = 0;
    while (at < w.size() && w[at] != 0x40000200u) ++at;
    ASSERT_LE(at + 5, w.size());
    EXPECT_EQ(w[at - 2], 0x40000020u);
    EXPECT_EQ(w[at - 1], 0u);
    const uint64_t object = programAt(w[at + 1], w[at + 2]), meshProgram = programAt(w[at + 3], w[at + 4]);
    // The side streams' driver programs may come first in the pool: the object program lies in what pool 5
    // gained, on a 64-byte boundary, with the mesh program in the next 128-byte slot.
    EXPECT_EQ(object % 64, 0u);
    EXPECT_GE(object, startGpu[5]);
    EXPECT_LE(object + 128 + 116, startGpu[5] + written(5));
    EXPECT_EQ(meshProgram, object + 128);
    EXPECT_EQ(w[at + 1] & 0x3FFFFFu, 0u);
    EXPECT_EQ(w[at + 3] & 0x3FFFFFu, 0u);
    for (uint32_t word : w) EXPECT_NE(word, 0x40000d2cu);
    // A bound mesh pipeline gives the record its mesh words even when the commands bring their own.
    const uint8_t* record = findRecord(0);
    ASSERT_NE(record, nullptr);
    const std::span<const uint8_t> r(record, Record::kSize);
    EXPECT_EQ(sysRecordMismatches(r, Record::fields, {{"meshStateWord", 0x11111111}, {"meshSize", 48}, {"pipelineStateMode", 2}}), "");
}

// Commands inheriting buffers and the mesh pipeline: the mesh stage's buffer block (the 31 user
// addresses, then the driver table's first four) and its constant block (the driver table's words at
// bytes 264, 272 and 312, then zeros) for its ABI program.
TEST_F(RenderIcbMeshPass, TheMeshStageHandsItsBuffersAndConstantsToItsProgram)
{
    Tarn::HAL300::HWGeometryPipelineContextA* g = rc->geometryContext.get();
    Ref<TarnSorrelFamilyBuffer> data = newBuffer(256);
    ASSERT_TRUE(data);
    api->setMeshBuffer_offset_atIndex(data.get(), 0, 2);
    ASSERT_NE(g->meshBindings.userArguments, nullptr);
    const uint64_t constants[3] = {0x1111111122222222ull, 0x3333333344444444ull, 0x5555555566666666ull};
    auto* table = reinterpret_cast<uint8_t*>(g->meshBindings.driverArguments);
    std::memcpy(table + 264, &constants[0], 8);
    std::memcpy(table + 272, &constants[1], 8);
    std::memcpy(table + 312, &constants[2], 8);
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = makeIcb(true, true);
    ASSERT_TRUE(icb);
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    std::vector<uint8_t> buffers(280);
    std::memcpy(buffers.data(), g->meshBindings.userArguments->bufferGPUAddress, 248);
    std::memcpy(buffers.data() + 248, g->meshBindings.driverArguments->bufferGPUAddress, 32);
    ASSERT_EQ(u64(buffers.data(), 16), data->_res.gpuAddress);
    EXPECT_TRUE(pool3Holds(buffers));
    std::vector<uint8_t> block(40, 0);
    std::memcpy(block.data(), constants, sizeof constants);
    EXPECT_TRUE(pool3Holds(block));
}

TEST_F(RenderIcbMeshPass, TheMeshStagesDirtyMaskFollowsTheCall)
{
    ASSERT_TRUE(mesh->esl);
    mesh->esl->emissionFlags |= uint64_t{1} << 62;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = makeIcb(true);
    ASSERT_TRUE(icb);
    rc->dirtyBits.drawDirtyBits = 0;
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    EXPECT_NE(rc->dirtyBits.drawDirtyBits & (uint64_t{1} << 62), 0u);
    EXPECT_EQ(rc->icbExecutionFlags, 0u);
}

// The commands' state is emitted without the draws' own records: a pending scratch record of the mesh
// stage waits for the next mesh draw.
TEST_F(RenderIcbMeshPass, TheCommandsStateLeavesTheDrawsScratchRecord)
{
    Tarn::HAL300::HWGeometryPipelineContextA* g = rc->geometryContext.get();
    Tarn::GeometryStageFigures meshFigures = g->meshFigures();
    meshFigures.usedBuffers.set(62);
    Tarn::GeometryStageFiguresTestAccess::replaceMeshFigures(*g, meshFigures);
    ASSERT_TRUE(g->setMeshProgramDispatchPrivateBuffer(0x0000001234560000ull, 0));
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = makeIcb(true);
    ASSERT_TRUE(icb);
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    ASSERT_NE(rc->indirectExecution.patchUpStreamStart, 0u);
    EXPECT_TRUE(g->meshDispatchRecordPending);
    EXPECT_EQ(g->meshBindings.driverArguments->bufferGPUAddress[62 - 31], 0u);
}

// The pass's tiling spill sizing: commands of a mesh-only buffer that do not inherit the pipeline take
// the device's geometry maxima and not its vertex ones; commands inheriting the mesh pipeline take its
// stages' worst case (dynamic threadgroup memory counts as 32 KiB, any thread count).
TEST_F(RenderIcbMeshPass, SpillSizingOfMeshCommands)
{
    ASSERT_NE(core->_vertexSpillInfo, nullptr);
    ASSERT_NE(core->_geometrySpillInfo, nullptr);
    const Tarn::SpillInfoGen4::SpillConfig before = rc->vertexSpill.config;
    core->_vertexSpillInfo->config.c[6] = before.c[6] + 40;
    core->_geometrySpillInfo->config.c[7] = before.c[7] + 30;
    rc->spillBufferGrown = 0;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> own = makeIcb(false);
    ASSERT_TRUE(own);
    api->executeCommandsInBuffer_withRange(own.get(), KLNRange{0, 1});
    EXPECT_EQ(rc->vertexSpill.config.c[6], before.c[6]);
    EXPECT_EQ(rc->vertexSpill.config.c[7], before.c[7] + 30);
    EXPECT_NE(rc->spillBufferGrown & (1u << 3), 0u);

    Tarn::HAL300::HWGeometryPipelineContextA* g = rc->geometryContext.get();
    Tarn::GeometryStageFigures object = g->objectFigures(), mesh = g->meshFigures();
    object.bound = true;
    object.spillTemporaryRegisters = 40;
    object.spillVariantRegisters = 24;
    object.spillInterfaceRegisters = 8;
    object.threadgroupMemoryIndexCount = 1;
    mesh.spillTemporaryRegisters = 96;
    mesh.spillVariantRegisters = 64;
    mesh.spillInterfaceRegisters = 16;
    mesh.baseThreadgroupMemory = 2048;
    Tarn::GeometryStageFiguresTestAccess::replaceObjectFigures(*g, object);
    Tarn::GeometryStageFiguresTestAccess::replaceMeshFigures(*g, mesh);
    Tarn::SpillInfoGen4 worst = rc->vertexSpill;
    ASSERT_TRUE(worst.checkSpillParamsForObject(40, 24, 8, 32768, 0));
    worst.checkSpillParamsForMesh(96, 64, 16, 2048, 0);
    rc->spillBufferGrown = 0;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> inheriting = makeIcb(true);
    ASSERT_TRUE(inheriting);
    api->executeCommandsInBuffer_withRange(inheriting.get(), KLNRange{0, 1});
    EXPECT_EQ(std::memcmp(rc->vertexSpill.config.c, worst.config.c, sizeof worst.config.c), 0);
    EXPECT_NE(rc->spillBufferGrown & (1u << 3), 0u);
}

// An inherited pipeline whose vertex program runs after tessellation: the tessellation record of its
// settings, with the factor scale 1.0, follows the block of the states the commands set.
class RenderIcbTessellationPass : public ClassicPassTest {
protected:
    void SetUp() override
    {
        ClassicPassTest::SetUp();
        if (HasFatalFailure()) return;
        TKCCannedProgram program;
        program.code = std::vector<uint8_t>(64, 3);
        const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
        ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
        vertex = std::make_unique<Tarn::HAL300::VertexProgramVariant>(*device->_impl, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false),
                                                                      nullptr, Tarn::VsStateConfigGen3(reply), false, nullptr, false);
        vertex->tessellationMode = 1;
        pipeline.vertex_variant = vertex.get();
        pipeline.tess_partition_mode = 2;
        pipeline.tess_winding = 1;
        pipeline.tess_factor_step_function = 1;
        pipeline.tess_factor_format = 1;
        pipeline.max_tessellation_factor = 16.0f;
        pipeline.tessellation_factor_scale_enabled = true;
        rc->setRenderPipelineStateCommon(&pipeline);
        api->setTessellationFactorScale(2.0f);
        ASSERT_TRUE(rc->dataBufferAllocator.reserve(0, 16384, 8));
        start = rc->dataBufferAllocator.getPointer<uint8_t>(0);
    }
    void TearDown() override
    {
        rc->setRenderPipelineStateCommon(nullptr);
        vertex.reset();
        ClassicPassTest::TearDown();
    }
    std::vector<uint32_t> streamWords()
    {
        std::vector<uint32_t> w(static_cast<size_t>(rc->dataBufferAllocator.getPointer<uint8_t>(0) - start) / 4);
        std::memcpy(w.data(), start, w.size() * 4);
        return w;
    }
    TKCDeserializedReply reply;
    std::unique_ptr<Tarn::HAL300::VertexProgramVariant> vertex;
    Tarn::RenderPipeline pipeline;
    uint8_t* start = nullptr;
};

TEST_F(RenderIcbTessellationPass, TheRecordComesBeforeTheCallWithAScaleOfOne)
{
    struct Case {
        const char* name;
        bool inherit;
        int records;
    } cases[] = {{"inherited", true, 1}, {"not inherited", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNIndirectCommandBufferDescriptor d;
        d.commandTypes = KLNIndirectCommandTypeDrawPatches;
        d.inheritPipelineState = c.inherit;
        d.inheritViewports = false;  // one state the commands set: its block precedes the record
        d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 4;
        Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 4, 0);
        ASSERT_TRUE(icb);
        start = rc->dataBufferAllocator.getPointer<uint8_t>(0);
        api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
        const std::vector<uint32_t> w = streamWords();
        ASSERT_GE(w.size(), 5u);
        int records = 0;
        for (size_t i = 0; i + 3 <= w.size(); ++i) records += w[i] == 0x40000090u;
        EXPECT_EQ(records, c.records);
        if (!c.records) continue;
        // The record's three words, then the call (two words).
        const size_t at = w.size() - 5;
        ASSERT_EQ(w[at], 0x40000090u);
        SysRecord<Tarn::TessellationStateRecordLayout> r;
        std::memcpy(r.bytes, &w[at], Tarn::TessellationStateRecordLayout::kSize);
        EXPECT_EQ(sysRecordMismatches(r.span(), Tarn::TessellationStateRecordLayout::fields,
                                      {{"header", 0x40000090}, {"programFlag", 0}, {"stepFunction", 1}, {"factorFormat", 1},
                                       {"patchType", 0}, {"enable", 1}, {"maxFactorCode", 14}, {"winding", 1},
                                       {"partitionMode", 2}, {"factorScale", 0x3C00}}),
                  "");
        // 14 << 23 | winding | partition 2 | step 1 << 17 | format | enable.
        EXPECT_EQ(w[at + 1], 0xA72A0000u);
        EXPECT_EQ(w[at + 2], 0x00003C00u);
        EXPECT_EQ(w[at + 3] & 0xF0000000u, 0x90000000u);
    }
}

// ---- the newer instance -----------------------------------------------------------------------------------

// Mesh commands in a newer pass with no pipeline bound: the execution makes the geometry context for
// the stages' snapshots, and the pass stream names both ABI programs.
class RenderIcbMeshNextPass : public NewGenerationTest {};

TEST_F(RenderIcbMeshNextPass, MeshCommandsNameTheObjectAndMeshPrograms)
{
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(cb);
    ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
    ASSERT_TRUE(encoder);
    Tarn::HAL300::RenderContextB* c = encoder->_impl;
    ASSERT_NE(c->indirectExecution.patchUpPipeline, nullptr);
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeDrawMeshThreadgroups;
    d.inheritPipelineState = false;
    d.inheritBuffers = false;
    d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = d.maxObjectBufferBindCount = d.maxMeshBufferBindCount = 4;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 4, 0);
    ASSERT_TRUE(icb);
    ASSERT_FALSE(c->geometryContext.exists());
    for (uint32_t pool : {0u, 5u}) ASSERT_TRUE(c->dataBufferAllocator.reserve(pool, 16384, 64));
    const uint8_t* stream = c->dataBufferAllocator.getPointer<uint8_t>(0);
    const uint64_t programs = c->dataBufferAllocator.getGPUAddress(5);
    encoder->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    ASSERT_TRUE(c->geometryContext.exists());
    std::vector<uint32_t> w(static_cast<size_t>(c->dataBufferAllocator.getPointer<uint8_t>(0) - stream) / 4);
    std::memcpy(w.data(), stream, w.size() * 4);
    size_t at = 0;
    while (at < w.size() && w[at] != 0x40000200u) ++at;
    ASSERT_LE(at + 5, w.size());
    // The object program's address, on a 64-byte boundary of what pool 5 gained (the side streams' driver
    // programs may come first); the mesh program in the next 128-byte slot.
    const uint64_t object = (uint64_t{w[at + 1] >> 22} << 38) | (uint64_t{w[at + 2]} << 6);
    ASSERT_GE(object, programs);
    ASSERT_LT(object, c->dataBufferAllocator.getGPUAddress(5));
    const uint32_t expected[4] = {static_cast<uint32_t>(object >> 38) << 22, static_cast<uint32_t>(object >> 6),
                                  static_cast<uint32_t>((object + 128) >> 38) << 22, static_cast<uint32_t>((object + 128) >> 6)};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(w[at + 1 + i], expected[i]) << i;
    encoder->endEncoding();
    commit4(cb.get());
}

}  // namespace
}  // namespace TarnTest
