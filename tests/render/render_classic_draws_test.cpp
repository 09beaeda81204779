// The classic render encoder's draws, driven through the API encoder: the VDM draw records at the end of
// the control stream (words computed by hand), primitive statistics, restart words, the indirect forms'
// addresses and draw parameters, the index and argument buffers' resource-list entries, and the
// refusals of bad input and of patch draws without a tessellation pipeline.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "programs/variants/user_program_variants.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;
using Api = TarnSorrelFamilyRenderContext;

uint32_t hi8(uint64_t a) { return static_cast<uint32_t>((a >> 32) & 0xFF); }
uint32_t top8(uint64_t a) { return static_cast<uint32_t>((a >> 40) & 0xFF); }
uint32_t hi16(uint64_t a) { return static_cast<uint32_t>((a >> 32) & 0xFFFF); }
uint32_t lo32(uint64_t a) { return static_cast<uint32_t>(a); }

class ClassicDrawsTest : public ClassicPassTest {
protected:
    void SetUp() override
    {
        ClassicPassTest::SetUp();
        indices = newBuffer(64);
        arguments = newBuffer(64);
        ASSERT_TRUE(indices && arguments);
        ASSERT_EQ(indices->_res.length(), 64u);
    }
    uint8_t* streamPosition() { return core->dataBufferAllocator.state(Tarn::kPoolVDM).position; }
    std::vector<uint32_t> lastStreamWords(uint32_t bytes)
    {
        std::vector<uint32_t> w(bytes / 4);
        std::memcpy(w.data(), streamPosition() - bytes, bytes);
        return w;
    }
    // The usage flags of `buffer` in the kick's Gantry list (0: not in it).
    uint32_t gantryFlags(const TarnSorrelFamilyBuffer* buffer) const
    {
        for (const GantryResourceListEntry& e : core->resourceList->entries)
            if (e.record == &buffer->_res) return e.flags;
        return 0;
    }
    uint64_t indexAddress(uint64_t offset = 0) const { return indices->_res.gpuAddress + offset; }
    uint64_t argumentAddress(uint64_t offset) const { return arguments->_res.gpuAddress + offset; }

    RenderContextA*& core = rc;
    Ref<TarnSorrelFamilyBuffer> indices, arguments;
};

// Every draw form: its record at the end of pool 0, one record counted, the primitives a direct draw
// adds and whether the count stays exact. Index buffer of 64 bytes: the last index word is
// ((64 - (offset & ~3) + 3) >> 2) - 1. Indexed control words: ((table + (index type << 17)) &
// 0xFFEEFF00) | 0x100000 | restart << 16 | index address bits 32-39.
TEST_F(ClassicDrawsTest, DrawFormsWriteTheirRecords)
{
    struct Case {
        const char* name;
        std::function<void()> draw;
        std::function<std::vector<uint32_t>()> words;
        uint32_t primitives;
        bool exact;
    };
    TarnSorrelFamilyBuffer* ib = indices.get();
    TarnSorrelFamilyBuffer* ab = arguments.get();
    const Case cases[] = {
        {"triangles from 7, 9 vertices", [&] { api->drawPrimitives_vertexStart_vertexCount(3, 7, 9); },
         [] { return std::vector<uint32_t>{0x61C40600, 9, 1, 7}; }, 3, true},
        {"strip of 5, two instances", [&] { api->drawPrimitives_vertexStart_vertexCount_instanceCount(4, 0, 5, 2); },
         [] { return std::vector<uint32_t>{0x61C40900, 5, 2, 0}; }, 6, true},
        {"type 9 with base instance",
         [&] { api->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(9, 2, 6, 1, 4); },
         [] { return std::vector<uint32_t>{0x61C40D00, 6, 1, 2}; }, 2, true},
        {"zero vertices draw nothing visible", [&] { api->drawPrimitives_vertexStart_vertexCount(4, 0, 0); },
         [] { return std::vector<uint32_t>{0x61C40900, 0, 1, 0}; }, 0, true},
        {"16-bit triangles at offset 4",
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 6, 0, ib, 4); },
         [&] {
             return std::vector<uint32_t>{0x40000001, 0xFFFF, 0x61F30600 | hi8(indexAddress(4)), lo32(indexAddress(4)), 6, 1, 0,
                                          14, top8(indexAddress(4))};
         },
         2, true},
        // A 16-bit index offset needs 2-byte alignment only.
        {"16-bit triangles at offset 2",
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 6, 0, ib, 2); },
         [&] {
             return std::vector<uint32_t>{0x40000001, 0xFFFF, 0x61F30600 | hi8(indexAddress(2)), lo32(indexAddress(2)), 6, 1, 0,
                                          15, top8(indexAddress(2))};
         },
         2, true},
        {"32-bit lines at offset 8, three instances",
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(1, 8, 1, ib, 8, 3); },
         [&] {
             return std::vector<uint32_t>{0x40000001, 0xFFFFFFFF, 0x61F50100 | hi8(indexAddress(8)), lo32(indexAddress(8)), 8, 3,
                                          0, 13, top8(indexAddress(8))};
         },
         12, true},
        {"16-bit strip with base vertex -2",
         [&] {
             api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
                 4, 5, 0, ib, 0, 1, -2, 3);
         },
         [&] {
             return std::vector<uint32_t>{0x40000001, 0xFFFF, 0x61F30900 | hi8(indexAddress()), lo32(indexAddress()), 5, 1,
                                          0xFFFFFFFE, 15, top8(indexAddress())};
         },
         3, true},
        {"indirect points", [&] { api->drawPrimitives_indirectBuffer_indirectBufferOffset(0, ab, 16); },
         [&] {
             return std::vector<uint32_t>{0x64040000, hi16(argumentAddress(16)), lo32(argumentAddress(16)) & 0xFFFFFFFC};
         },
         0, false},
        {"32-bit indexed indirect type 8",
         [&] {
             api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(8, 1, ib, 0, ab,
                                                                                                               20);
         },
         [&] {
             return std::vector<uint32_t>{0x40000001, 0xFFFFFFFF, 0x64350F00 | hi8(indexAddress()), lo32(indexAddress()),
                                          hi16(argumentAddress(20)), lo32(argumentAddress(20)) & 0xFFFFFFFC, 15,
                                          top8(indexAddress())};
         },
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t records = core->drawRecordCount, primitives = core->passPrimitiveCount;
        core->primitiveCountExact = true;
        core->telemetryWords[1] = 0;
        c.draw();
        const std::vector<uint32_t> expected = c.words();
        EXPECT_EQ(lastStreamWords(static_cast<uint32_t>(expected.size() * 4)), expected);
        EXPECT_EQ(core->drawRecordCount, records + 1);
        EXPECT_EQ(core->passPrimitiveCount - primitives, c.primitives);
        EXPECT_EQ(core->primitiveCountExact, c.exact);
        EXPECT_EQ((core->telemetryWords[1] >> 8) & 1, c.exact ? 0u : 1u);
        EXPECT_EQ(core->userDrawTokenFirst, records);
        EXPECT_EQ(core->userDrawTokenNext, records + 1);
        EXPECT_TRUE(core->passHasDraws);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Restart: the encoder's flag and index, the index limited to 0xFFFF for 16-bit indices, and the
// strip-restart flag that keeps restart for types 2, 4 and 8 only. Word 1 is the restart index, word 2
// bit 16 the enable. The last index word of a 10-byte buffer: 1 at offset 4, all ones at offset 12.
TEST_F(ClassicDrawsTest, RestartWordsAndLastIndexWord)
{
    struct Case {
        const char* name;
        bool enabled;
        uint32_t index;
        bool stripFlag;
        uint64_t type, indexType;
        uint32_t word1, enable;
    };
    const Case cases[] = {
        {"16-bit limits 0x12345", true, 0x12345, false, 3, 0, 0xFFFF, 1},
        {"32-bit keeps 0x12345", true, 0x12345, false, 3, 1, 0x12345, 1},
        {"16-bit keeps 0x1234", true, 0x1234, false, 3, 0, 0x1234, 1},
        {"encoder restart off", false, 0xFFFFFFFF, false, 3, 0, 0xFFFF, 0},
        {"strip flag turns strips on", false, 0xFFFFFFFF, true, 4, 1, 0xFFFFFFFF, 1},
        {"strip flag turns triangles off", true, 0xFFFFFFFF, true, 3, 1, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core->rasterState.setPrimitiveRestartEnabled_index(c.enabled, c.index);
        core->stripRestartFlag = c.stripFlag;
        api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(c.type, 3, c.indexType, indices.get(), 0);
        const std::vector<uint32_t> w = lastStreamWords(36);
        EXPECT_EQ(w[1], c.word1);
        EXPECT_EQ((w[2] >> 16) & 1, c.enable);
    }
    core->stripRestartFlag = false;

    Ref<TarnSorrelFamilyBuffer> small = newBuffer(10);
    ASSERT_EQ(small->_res.length(), 10u);
    const std::pair<uint64_t, uint32_t> lastWords[] = {{4, 1}, {6, 1}, {12, 0xFFFFFFFF}};
    for (const auto& [offset, word] : lastWords) {
        SCOPED_TRACE(offset);
        api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, small.get(), offset);
        EXPECT_EQ(lastStreamWords(36)[7], word);
        api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
            3, 0, small.get(), offset, arguments.get(), 0);
        EXPECT_EQ(lastStreamWords(32)[6], word);
    }
}

// The index buffer enters the kick's lists with usage 1, the argument buffer with 0x41; a buffer used
// again in the same kick is not entered again, a new kick enters it again. The buffers are a page or
// more, so that each is an allocation of its own.
TEST_F(ClassicDrawsTest, DrawBuffersEnterTheResourceListsOncePerKick)
{
    indices = newBuffer(kGantryVMPageSize);
    arguments = newBuffer(kGantryVMPageSize);
    api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, indices.get(), 0);
    api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, arguments.get(), 0);
    EXPECT_EQ(gantryFlags(indices.get()), 1u);
    EXPECT_EQ(gantryFlags(arguments.get()), 0x41u);
    ASSERT_NE(core->apiResourceList, nullptr);
    EXPECT_TRUE(core->apiResourceList->contains(indices.get()));
    EXPECT_TRUE(core->apiResourceList->contains(arguments.get()));

    // Emptied, the list shows what the next draws add.
    const auto emptyList = [&] { core->resourceList->clear(); };
    emptyList();
    api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, indices.get(), 0);
    api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, arguments.get(), 0);
    EXPECT_EQ(gantryFlags(indices.get()), 0u);
    EXPECT_EQ(gantryFlags(arguments.get()), 0u);

    Ref<TarnSorrelFamilyBuffer> other = newBuffer(kGantryVMPageSize);
    api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, other.get(), 0);
    EXPECT_EQ(gantryFlags(other.get()), 1u);

    api->insertSplit();
    emptyList();
    api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, other.get(), 0);
    api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, arguments.get(), 0);
    EXPECT_EQ(gantryFlags(other.get()), 1u);
    EXPECT_EQ(gantryFlags(arguments.get()), 0x41u);
}

// A draw whose own state emission splits the pass (the pass's depth-bias records at their limit) writes
// its record into the new kick: its index and argument buffers enter the new kick's list as well, both
// when the old kick had listed them already and when the draw is their first. The buffers are a page or
// more, so that each is an allocation of its own.
TEST_F(ClassicDrawsTest, DrawThatSplitsThePassListsItsBuffersInTheNewKick)
{
    indices = newBuffer(kGantryVMPageSize);
    arguments = newBuffer(kGantryVMPageSize);
    TarnSorrelFamilyBuffer* ib = indices.get();
    TarnSorrelFamilyBuffer* ab = arguments.get();
    struct Case {
        const char* name;
        bool listedBefore;
        std::function<void()> draw;
        uint32_t indexFlags, argumentFlags;
    };
    const Case cases[] = {
        {"indexed, listed before", true,
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, ib, 0); }, 1, 0},
        {"indexed, first use", false,
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, ib, 0); }, 1, 0},
        {"indirect, listed before", true, [&] { api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, ab, 0); }, 0,
         0x41},
        {"indexed indirect, listed before", true,
         [&] {
             api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(3, 0, ib, 0,
                                                                                                               ab, 0);
         },
         1, 0x41},
        {"indexed indirect, first use", false,
         [&] {
             api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(3, 0, ib, 0,
                                                                                                               ab, 0);
         },
         1, 0x41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new kick, so that "first use" finds the buffers in no list of this kick.
        api->insertSplit();
        if (c.listedBefore) c.draw();
        const uint32_t kick = core->splitCount;
        core->rasterServices.passDepthBiasRecords = 65535;
        api->setDepthBias_slopeScale_clamp(1.0f, 0.0f, 0.0f);
        c.draw();
        ASSERT_EQ(core->splitCount, kick + 1) << "the draw did not split the pass";
        EXPECT_EQ(gantryFlags(ib), c.indexFlags);
        EXPECT_EQ(gantryFlags(ab), c.argumentFlags);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A vertex program reading the draw parameters (slots 44-46): direct draws place (base vertex, base
// instance) in pool 3, indirect ones point into the arguments (non-indexed + 8 / + 12, indexed + 12 /
// + 16) with the argument buffer as the slots' resource; without the vertex-start flag a non-indexed
// draw's base vertex reads 0.
TEST_F(ClassicDrawsTest, DrawParametersReachTheVertexProgram)
{
    TKCCannedProgram program;
    program.code = std::vector<uint8_t>(64, 3);
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
    Tarn::HAL300::VertexProgramVariant vertex(*device->_impl, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false), nullptr,
                                              Tarn::VsStateConfigGen3(reply), false, nullptr, false);
    vertex.properties.usedBuffers.set(44);
    Tarn::RenderPipeline pipeline;
    pipeline.vertex_variant = &vertex;
    core->setRenderPipelineStateCommon(&pipeline);
    const Tarn::VertexDriverArgumentTable& table = *core->vertexBindings.driverArguments;
    const auto slot = [&](uint32_t s) { return table.bufferGPUAddress[s - 31]; };
    const auto poolWords = [&] {
        std::vector<uint32_t> w(2);
        std::memcpy(w.data(), core->dataBufferAllocator.state(Tarn::kPoolVertexInline).position - 8, 8);
        return w;
    };

    api->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 7, 3, 1, 9);
    EXPECT_EQ(poolWords(), (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(slot(46), 9u);
    EXPECT_EQ(slot(45), slot(44) + 4);
    api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        3, 3, 0, indices.get(), 0, 1, 5, 2);
    EXPECT_EQ(poolWords(), (std::vector<uint32_t>{5, 2}));

    const GantryAllocationRecord* argumentRecord = &arguments->_res;
    api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, arguments.get(), 16);
    EXPECT_EQ(slot(44), argumentAddress(16 + 8));
    EXPECT_EQ(slot(45), argumentAddress(16 + 12));
    EXPECT_EQ(slot(46), 2u) << "indirect draws leave the base instance";
    EXPECT_EQ(core->vertexBindings.boundBufferResources[45], argumentRecord);
    api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
        3, 0, indices.get(), 0, arguments.get(), 20);
    EXPECT_EQ(slot(44), argumentAddress(20 + 12));
    EXPECT_EQ(slot(45), argumentAddress(20 + 16));
    EXPECT_EQ(core->vertexBindings.boundBufferResources[44], argumentRecord);

    core->passDrawStart = false;
    api->drawPrimitives_vertexStart_vertexCount(3, 7, 3);
    EXPECT_EQ(poolWords(), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(slot(46), 0u);
    core->setRenderPipelineStateCommon(nullptr);
}

// Bad input is reported once and writes nothing: no record, no count, an empty record range.
TEST_F(ClassicDrawsTest, BadDrawsAreReportedAndWriteNothing)
{
    TarnSorrelFamilyBuffer* ib = indices.get();
    TarnSorrelFamilyBuffer* ab = arguments.get();
    struct Case {
        const char* name;
        std::function<void()> draw;
    };
    const Case cases[] = {
        {"type 10 has no code", [&] { api->drawPrimitives_vertexStart_vertexCount(10, 0, 3); }},
        {"type 12 is no type", [&] { api->drawPrimitives_vertexStart_vertexCount_instanceCount(12, 0, 3, 1); }},
        {"type 9 is not indexed",
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(9, 3, 0, ib, 0); }},
        {"type 9 is not indirect", [&] { api->drawPrimitives_indirectBuffer_indirectBufferOffset(9, ab, 0); }},
        {"index type 2", [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 2, ib, 0); }},
        {"16-bit indices at an odd offset",
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, ib, 1); }},
        {"32-bit indices at offset 2",
         [&] {
             api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(3, 1, ib, 2, ab,
                                                                                                               0);
         }},
        {"null index buffer",
         [&] { api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, nullptr, 0); }},
        {"vertex count past 32 bits", [&] { api->drawPrimitives_vertexStart_vertexCount(3, 0, uint64_t{1} << 32); }},
        {"base vertex past 32 bits",
         [&] {
             api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
                 3, 3, 0, ib, 0, 1, int64_t{1} << 31, 0);
         }},
        {"null indirect buffer", [&] { api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, nullptr, 0); }},
        {"misaligned arguments", [&] { api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, ab, 2); }},
        {"arguments past the end", [&] { api->drawPrimitives_indirectBuffer_indirectBufferOffset(3, ab, 52); }},
        {"indexed arguments past the end",
         [&] {
             api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(3, 0, ib, 0, ab,
                                                                                                               48);
         }},
        {"indexed indirect without index buffer",
         [&] {
             api->drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(3, 0, nullptr,
                                                                                                               0, ab, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNClearReportedFailures();
        const uint8_t* before = streamPosition();
        const uint32_t records = core->drawRecordCount, primitives = core->passPrimitiveCount;
        c.draw();
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
        EXPECT_EQ(streamPosition(), before);
        EXPECT_EQ(core->drawRecordCount, records);
        EXPECT_EQ(core->passPrimitiveCount, primitives);
        EXPECT_EQ(core->userDrawTokenFirst, core->userDrawTokenNext);
    }
    EXPECT_FALSE(core->passHasDraws);
}

// A record the control stream has no room for is not written: the kick is voided (its work is lost and
// reported), nothing is counted and the pass does not count as drawn.
TEST_F(ClassicDrawsTest, DrawWithoutRoomInTheStreamVoidsTheKick)
{
    auto& s = core->dataBufferAllocator.state(Tarn::kPoolVDM);
    ASSERT_NE(s.position, nullptr);
    s.position = s.limit - 4;
    uint8_t* const limit = s.limit;
    const uint32_t records = core->drawRecordCount, primitives = core->passPrimitiveCount;
    GantryResourceFailNextCreationsForTesting(1000);
    api->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_TRUE(core->kickVoided());
    EXPECT_EQ(core->drawRecordCount, records);
    EXPECT_EQ(core->passPrimitiveCount, primitives);
    EXPECT_FALSE(core->passHasDraws);
    EXPECT_LE(s.position, limit);
}

// Patch draws without a pipeline whose vertex program is a post-tessellation program are refused: each
// reports under its selector, and nothing is written or made.
TEST_F(ClassicDrawsTest, PatchDrawsWithoutTessellationPipelineAreRefused)
{
    TarnSorrelFamilyBuffer* ib = indices.get();
    TarnSorrelFamilyBuffer* ab = arguments.get();
    struct Case {
        const char* selector;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"drawPatches:patchStart:patchCount:patchIndexBuffer:patchIndexBufferOffset:instanceCount:baseInstance:",
         [&] { api->drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(3, 0, 4, nullptr, 0, 1, 0); }},
        {"drawPatches:patchIndexBuffer:patchIndexBufferOffset:indirectBuffer:indirectBufferOffset:",
         [&] { api->drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(3, ib, 0, ab, 0); }},
        {"drawIndexedPatches:patchStart:patchCount:patchIndexBuffer:patchIndexBufferOffset:controlPointIndexBuffer:"
         "controlPointIndexBufferOffset:instanceCount:baseInstance:",
         [&] {
             api->drawIndexedPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_instanceCount_baseInstance(
                 4, 0, 2, nullptr, 0, ib, 0, 1, 0);
         }},
        {"drawIndexedPatches:patchIndexBuffer:patchIndexBufferOffset:controlPointIndexBuffer:controlPointIndexBufferOffset:"
         "indirectBuffer:indirectBufferOffset:",
         [&] {
             api->drawIndexedPatches_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_indirectBuffer_indirectBufferOffset(
                 4, nullptr, 0, ib, 0, ab, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        KLNClearReportedFailures();
        const uint8_t* before = streamPosition();
        const uint32_t records = core->drawRecordCount;
        c.call();
        ASSERT_EQ(KLNReportedFailures().size(), 1u);
        EXPECT_EQ(KLNReportedFailures()[0].method, std::string("-[TarnSorrelFamilyRenderContext ") + c.selector + "]");
        EXPECT_NE(KLNReportedFailures()[0].message.find("post-tessellation"), std::string::npos);
        EXPECT_EQ(streamPosition(), before);
        EXPECT_EQ(core->drawRecordCount, records);
    }
    EXPECT_EQ(core->telemetryWords[1] & RenderContextA::kTelemetryPatchDraw, 0u);
    EXPECT_FALSE(core->tessellationContext.exists());
    EXPECT_FALSE(core->passHasDraws);
}

}  // namespace
}  // namespace TarnTest
