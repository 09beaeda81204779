// Object and mesh stages of a render pass: their binding blocks, the grid records and dispatch records
// of mesh draws, the mesh dispatch state block and the object stage's threadgroup memory. Words are
// read raw from GPU memory and compared with words worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "isa/esl_state_load_encoder.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/failure.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/user_program_variants.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/render/geometry_stage_figures_test_access.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Geometry = Tarn::HAL300::HWGeometryPipelineContextA;
using Tarn::GeometryStageFigures;
using Tarn::MeshSize3D;
using Tarn::RenderDirtyBits;

std::vector<uint32_t> gpuWords(uint64_t gpuAddress, size_t count)
{
    std::vector<uint32_t> out(count);
    const void* p = GantryGPUMemoryTranslate(gpuAddress);
    EXPECT_NE(p, nullptr);
    if (p) std::memcpy(out.data(), p, count * 4);
    return out;
}
std::vector<uint32_t> cpuWords(uint64_t cpuAddress, size_t count)
{
    std::vector<uint32_t> out(count);
    EXPECT_NE(cpuAddress, 0u);
    if (cpuAddress) std::memcpy(out.data(), reinterpret_cast<const void*>(cpuAddress), count * 4);
    return out;
}

// The passthrough object program's fixed group (32, 1, 1); limits of 1024 threads per threadgroup.
GeometryStageFigures objectFigures(bool passthrough)
{
    GeometryStageFigures f;
    f.bound = true;
    f.passthrough = passthrough;
    f.passthroughGroupSize[0] = 32;
    f.passthroughGroupSize[1] = f.passthroughGroupSize[2] = 1;
    f.maxThreadsPerThreadgroup = 1024;
    return f;
}
GeometryStageFigures meshFigures(uint32_t primitiveCode = Tarn::kMeshPrimitiveTriangles)
{
    GeometryStageFigures f;
    f.bound = true;
    f.maxThreadsPerThreadgroup = 1024;
    f.primitiveCode = primitiveCode;
    return f;
}

// The state block's words of the object and mesh figures that the block tests read back.
void setBlockWords(GeometryStageFigures& object, GeometryStageFigures& mesh)
{
    object.objectWord1 = 0x00abcdef00000fedull;
    object.objectWord2 = 0x9999997f;
    mesh.meshWords[0] = 0x11111111;
    mesh.meshWords[1] = 0x222222df;
    mesh.meshWords[2] = 0x3456789a;
    mesh.meshWords[3] = 0xffcccccc;
    mesh.meshWords[4] = 0x55555555;
    mesh.meshWord6 = 0x6666666677777777ull;
}

// A fragment program variant of a canned program of 256 bytes of code that reads no argument (the
// reply and its image live as long as the variant).
struct CannedFragmentProgram {
    explicit CannedFragmentProgram(Tarn::HAL300::Device& device)
    {
        TKCCannedProgram program;
        program.code = std::vector<uint8_t>(256, 3);
        image = TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
        if (!reply.deserialize(image.data(), image.size())) return;
        variant.emplace(device, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false), Tarn::FragmentProgramKey{}, nullptr, nullptr);
    }
    std::vector<uint8_t> image;
    TKCDeserializedReply reply;
    std::optional<Tarn::HAL300::FragmentProgramVariant> variant;
};

class MeshPassTest : public ClassicPassTest {
protected:
    Geometry* geometry() { return rc->geometryContext.object(); }
    // Binds mesh figures that differ from `mesh` in one word (and keeps them in `mesh`).
    void switchMeshFigures(GeometryStageFigures& mesh)
    {
        mesh.meshWords[0] += 1;
        geometry()->bindMeshFigures(mesh);
    }
    // Binds `mesh` and draws once, so that the next draw starts with nothing dirty.
    void drawToClean(const GeometryStageFigures& mesh)
    {
        geometry()->bindMeshFigures(mesh);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        ASSERT_EQ(rc->dirtyBits.drawDirtyBits, 0u);
    }
    void bind(bool passthrough, uint32_t primitiveCode = Tarn::kMeshPrimitiveTriangles)
    {
        geometry()->bindObjectFigures(objectFigures(passthrough));
        geometry()->bindMeshFigures(meshFigures(primitiveCode));
    }
    uint64_t stream() { return rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM); }
    // The lengths of the PPP pointers a switched draw wrote from `at` (behind its block and stream word,
    // 64 bytes), up to the 28-byte direct dispatch record that must end the stream.
    std::vector<uint32_t> pointerLengthsBeforeTheDispatchRecord(uint64_t at)
    {
        std::vector<uint32_t> lengths;
        uint64_t s = at + 64;
        for (; stream() - s > 28; s += 8) lengths.push_back(gpuWords(s, 1)[0] >> 8);
        EXPECT_EQ(stream() - s, 28u);
        EXPECT_EQ(gpuWords(s, 1)[0], 0x70000600u);
        return lengths;
    }
    // Ends the pass and commits its command, then opens a pass in a new command (whose kick starts its
    // resource list and flag bytes again); false when it could not.
    bool startNewCommand()
    {
        encoderRef->endEncoding();
        cb->commit();
        cb = newCommandBuffer();
        if (!cb) return false;
        encoderRef = cb->renderCommandEncoderWithDescriptor(&pass);
        if (!encoderRef) return false;
        api = static_cast<TarnSorrelFamilyRenderContext*>(encoderRef.get());
        rc = api->_impl.get();
        return rc != nullptr;
    }
    // The 12-byte record object slot `slot` points at.
    std::vector<uint32_t> objectRecord(uint32_t slot)
    {
        return cpuWords(geometry()->objectBindings.driverArguments->bufferCPUAddress[slot - 31], 3);
    }
};

// ---- the state block and the threadgroup memory, on their own ------------------------------------------

TEST(MeshStateBlock, WordsFromVariantsProgramsAndSizes)
{
    GeometryStageFigures object, mesh;
    setBlockWords(object, mesh);
    struct Case {
        const char* name;
        bool rasterizes;
        uint32_t payload;
        uint32_t word2, word9;
    } cases[] = {
        // Bit 5 of word 2 says the pipeline does not rasterize; a payload of 2048 bytes is 2 kilobytes.
        {"rasterizing, no payload", true, 0, 0x222222df, 0x9999997f},
        {"not rasterizing, 2048-byte payload", false, 2048, 0x222222ff, 0x99999902},
        {"1-byte payload rounds up", true, 1, 0x222222df, 0x99999901},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t w[14] = {};
        Geometry::writeMeshStateBlock(reinterpret_cast<uint8_t*>(w), object, mesh, c.rasterizes, 3, c.payload, {32, 4, 2},
                                      0x0000ab1234567840ull, 0x000000c000001000ull);
        const uint32_t expected[14] = {0x40000d2c, 0x11111111, c.word2,
                                       2,           // amplification 3 - 1
                                       0x04560fed,  // M3 & 0x0fff0000 | O1 & 0xfff
                                       0xab2bcdef,  // O1 bits 32-53 | object program bits 38-47 at 22
                                       0x48d159e1,  // object program bits 6-37
                                       0x00cccccc,  // M4 & 0x3fffff | mesh program bits 38-47 at 22
                                       0x00000040,  // mesh program bits 6-37
                                       c.word9,     0x55555555,
                                       0x00802020,  // 32 | 4 << 11 | 2 << 22
                                       0x77777777,  0x66666666};
        for (int i = 0; i < 14; ++i) EXPECT_EQ(w[i], expected[i]) << "word " << i;
    }
}

TEST_F(MeshPassTest, ObjectThreadgroupMemoryIsLaidOutAtEachDrawWithBit31)
{
    GeometryStageFigures object = objectFigures(false);
    object.baseThreadgroupMemory = 64;
    object.threadgroupMemoryIndexCount = 3;
    object.threadgroup_memory_indices[0] = 0;
    object.threadgroup_memory_indices[1] = 1;
    object.threadgroup_memory_indices[2] = 2;
    geometry()->bindObjectFigures(object);
    const uint64_t lengths[3] = {16, 0, 32};
    for (uint64_t i = 0; i < 3; ++i) api->setObjectThreadgroupMemoryLength_atIndex(lengths[i], i);
    geometry()->layoutObjectThreadgroupMemory();
    const auto& t = *geometry()->objectBindings.driverArguments;
    EXPECT_EQ(t.threadgroupMemoryOffset[0], 0x80000040u);
    EXPECT_EQ(t.threadgroupMemoryOffset[1], 0x80000050u);
    EXPECT_EQ(t.threadgroupMemoryOffset[2], 0x80000050u);
    EXPECT_EQ(t.threadgroupMemoryTotal, 112u);
    // 112 bytes: used, two 64-byte blocks at bits 22-31.
    EXPECT_EQ(Geometry::objectLocalMemoryOperand(112), 1u | (2u << 22));
    EXPECT_EQ(Geometry::objectLocalMemoryOperand(0), 0u);
    // A later length moves the following offsets at the next layout, without a dirty bit.
    rc->dirtyBits.clear();
    api->setObjectThreadgroupMemoryLength_atIndex(48, 0);
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, 0u);
    geometry()->layoutObjectThreadgroupMemory();
    EXPECT_EQ(t.threadgroupMemoryOffset[1], 0x80000070u);
    EXPECT_EQ(t.threadgroupMemoryTotal, 144u);
}

// ---- draws ----------------------------------------------------------------------------------------------

// Grid records and the direct dispatch record of each draw form with the passthrough program (its fixed
// group 32 x 1 x 1) and with a user object stage.
TEST_F(MeshPassTest, DirectDrawsWriteGridRecordsAndOneDispatchRecord)
{
    enum Form { Threadgroups, Threads };
    struct Case {
        const char* name;
        bool passthrough;
        Form form;
        KLNSize grid, object, mesh;
        uint32_t slot35[3], slot36[3], record[7];
    } cases[] = {
        {"passthrough threadgroups (4, 2, 1)", true, Threadgroups, {4, 2, 1}, {1, 1, 1}, {32, 1, 1},
         {4, 2, 1}, {1, 1, 1}, {0x70000600, 32, 1, 1, 32, 1, 1}},
        {"passthrough 64 threads over 32-thread mesh groups", true, Threads, {64, 1, 1}, {1, 1, 1}, {32, 1, 1},
         {2, 1, 1}, {1, 1, 1}, {0x70000600, 32, 1, 1, 32, 1, 1}},
        {"passthrough 48 threads truncate to 1 group", true, Threads, {48, 1, 1}, {1, 1, 1}, {32, 1, 1},
         {1, 1, 1}, {1, 1, 1}, {0x70000600, 32, 1, 1, 32, 1, 1}},
        {"user object threadgroups", false, Threadgroups, {4, 2, 1}, {8, 2, 1}, {16, 1, 1},
         {4, 2, 1}, {8, 2, 1}, {0x70000600, 32, 4, 1, 8, 2, 1}},
        {"user object threads", false, Threads, {100, 3, 1}, {8, 1, 1}, {16, 1, 1},
         {100, 3, 1}, {1, 1, 1}, {0x70000600, 100, 3, 1, 8, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(c.passthrough);
        // A first draw takes the state block; the second writes its dispatch record alone.
        geometry()->drawMeshThreadgroups(c.grid, c.object, c.mesh);
        const uint32_t records = rc->drawRecordCount;
        const uint64_t at = stream();
        if (c.form == Threadgroups) geometry()->drawMeshThreadgroups(c.grid, c.object, c.mesh);
        else geometry()->drawMeshThreads(c.grid, c.object, c.mesh);
        EXPECT_EQ(rc->drawRecordCount, records + 1);
        EXPECT_EQ(stream() - at, 28u);
        const std::vector<uint32_t> w = gpuWords(at, 7);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(w[i], c.record[i]) << "record word " << i;
        const std::vector<uint32_t> s35 = objectRecord(35), s36 = objectRecord(36);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s35[i], c.slot35[i]) << "slot 35 word " << i;
            EXPECT_EQ(s36[i], c.slot36[i]) << "slot 36 word " << i;
        }
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(MeshPassTest, OutputPrimitiveGivesTheControlWordOfBothRecordForms)
{
    Ref<TarnSorrelFamilyBuffer> arguments = newBuffer(64);
    struct Case {
        uint32_t code, direct, indirect;
    } cases[] = {{Tarn::kMeshPrimitiveTriangles, 0x70000600, 0x72000600},
                 {Tarn::kMeshPrimitiveLines, 0x70000100, 0x72000100},
                 {Tarn::kMeshPrimitivePoints, 0x70000000, 0x72000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        bind(false, c.code);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
        uint64_t at = stream();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
        EXPECT_EQ(gpuWords(at, 1)[0], c.direct);
        at = stream();
        geometry()->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 0, {1, 1, 1}, {1, 1, 1});
        EXPECT_EQ(gpuWords(at, 1)[0], c.indirect);
    }
}

// Through the passthrough object program every direct draw form writes the record of the program's own
// group (the totals and the group both) with the mesh program's primitive code, whatever the draw's
// sizes: at the first draw after a binding and again at a draw with nothing changed. Each row binds one
// stage anew (another group, or another output primitive), the other keeping its figures.
TEST_F(MeshPassTest, PassthroughDrawsWriteTheBoundGroupAndPrimitiveInEveryForm)
{
    Ref<TarnSorrelFamilyBuffer> arguments = newBuffer(64);
    const struct Case {
        bool mesh;
        uint32_t group[3];
        uint32_t primitiveCode;
        std::vector<uint32_t> record;
    } cases[] = {
        {false, {4, 2, 3}, 0, {0x70000600, 4, 2, 3, 4, 2, 3}},
        {true, {}, Tarn::kMeshPrimitivePoints, {0x70000000, 4, 2, 3, 4, 2, 3}},
        {false, {8, 1, 1}, 0, {0x70000000, 8, 1, 1, 8, 1, 1}},
        {true, {}, Tarn::kMeshPrimitiveLines, {0x70000100, 8, 1, 1, 8, 1, 1}},
        {false, {16, 4, 1}, 0, {0x70000100, 16, 4, 1, 16, 4, 1}},
    };
    geometry()->bindMeshFigures(meshFigures());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.record));
        if (c.mesh) {
            geometry()->bindMeshFigures(meshFigures(c.primitiveCode));
        } else {
            GeometryStageFigures object = objectFigures(true);
            std::copy(std::begin(c.group), std::end(c.group), object.passthroughGroupSize);
            geometry()->bindObjectFigures(object);
        }
        const std::function<void()> draws[] = {
            [&] { geometry()->drawMeshThreadgroups({3, 1, 1}, {1, 1, 1}, {8, 1, 1}); },
            [&] { geometry()->drawMeshThreads({16, 2, 1}, {1, 1, 1}, {8, 1, 1}); },
            [&] { geometry()->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 0, {1, 1, 1}, {8, 1, 1}); },
        };
        for (const auto& draw : draws) {
            for (int again = 0; again < 2; ++again) {
                draw();
                EXPECT_EQ(gpuWords(stream() - 28, 7), c.record);
            }
        }
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// With a user object stage the indirect record (6 words) carries the argument address; the passthrough
// program reads the counts itself and gets the direct record of its own group (7 words).
TEST_F(MeshPassTest, IndirectDrawsWriteTheAddressOrThePassthroughGroup)
{
    Ref<TarnSorrelFamilyBuffer> arguments = newBuffer(64);
    const uint64_t base = arguments->_res.gpuAddress;
    for (bool passthrough : {false, true}) {
        SCOPED_TRACE(passthrough ? "passthrough" : "user object stage");
        bind(passthrough);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        const uint64_t at = stream();
        geometry()->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {4, 2, 1}, {8, 1, 1});
        auto& t = *geometry()->objectBindings.driverArguments;
        EXPECT_EQ(t.bufferGPUAddress[35 - 31], base + 16);
        EXPECT_EQ(geometry()->objectBindings.boundBufferResources[35], &arguments->_res);
        ASSERT_TRUE(listed(arguments->_res).has_value());
        if (passthrough) {
            EXPECT_EQ(stream() - at, 28u);
            const std::vector<uint32_t> expected = {0x70000600, 32, 1, 1, 32, 1, 1};
            EXPECT_EQ(gpuWords(at, 7), expected);
        } else {
            EXPECT_EQ(stream() - at, 24u);
            const uint32_t high = static_cast<uint32_t>(((base + 16) >> 32) & 0xffff);
            const uint32_t low = static_cast<uint32_t>((base + 16) & 0xfffffffc);
            const std::vector<uint32_t> expected = {0x72000600, high, low, 4, 2, 1};
            EXPECT_EQ(gpuWords(at, 6), expected);
        }
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Draws that cannot run are dropped with a report: nothing reaches the stream, the records and the
// grid slot stay as they were.
TEST_F(MeshPassTest, DrawsThatCannotRunAreDroppedWithAReport)
{
    Ref<TarnSorrelFamilyBuffer> small = newBuffer(16);
    enum Form { Threadgroups, Threads, Indirect };
    struct Case {
        const char* name;
        bool passthrough;
        Form form;
        KLNSize grid, object, mesh;
        uint64_t offset;
    } cases[] = {
        {"1025 mesh threads on a 1024 limit", true, Threadgroups, {1, 1, 1}, {1, 1, 1}, {1025, 1, 1}, 0},
        {"1025 object threads on a 1024 limit", false, Threadgroups, {1, 1, 1}, {1025, 1, 1}, {1, 1, 1}, 0},
        {"a mesh group with a zero dimension (no division by it)", true, Threads, {64, 1, 1}, {1, 1, 1}, {32, 0, 1}, 0},
        {"a zero grid", false, Threadgroups, {0, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0},
        {"grid totals past 32 bits", false, Threadgroups, {uint64_t{1} << 23, 1, 1}, {1024, 1, 1}, {1, 1, 1}, 0},
        {"threads past 32 bits", false, Threads, {uint64_t{1} << 32, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0},
        {"a mesh group whose product passes 64 bits", true, Threadgroups, {1, 1, 1}, {1, 1, 1},
         {uint64_t{1} << 32, uint64_t{1} << 32, 2}, 0},
        {"an object size past 32 bits that the passthrough program does not check", true, Threadgroups, {1, 1, 1},
         {uint64_t{1} << 32, 1, 1}, {1, 1, 1}, 0},
        {"a grid dimension past 32 bits with the passthrough program", true, Threadgroups, {1, uint64_t{1} << 32, 1},
         {1, 1, 1}, {1, 1, 1}, 0},
        {"indirect arguments past the buffer's end", false, Indirect, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(c.passthrough);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
        KLNClearReportedFailures();
        const uint32_t records = rc->drawRecordCount;
        const uint64_t at = stream();
        const uint64_t slot35 = geometry()->objectBindings.driverArguments->bufferGPUAddress[35 - 31];
        if (c.form == Threadgroups) geometry()->drawMeshThreadgroups(c.grid, c.object, c.mesh);
        else if (c.form == Threads) geometry()->drawMeshThreads(c.grid, c.object, c.mesh);
        else geometry()->drawMeshThreadgroupsWithIndirectBuffer(small.get(), c.offset, c.object, c.mesh);
        EXPECT_EQ(rc->drawRecordCount, records);
        EXPECT_EQ(stream(), at);
        EXPECT_EQ(geometry()->objectBindings.driverArguments->bufferGPUAddress[35 - 31], slot35);
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
    }
}

// A draw that writes the mesh state reserves its programs' room afresh. The room earlier draws reserved
// and did not take is not carried over: carried from draw to draw, it grew until no fresh buffer held it
// and a long pass crashed.
TEST_F(MeshPassTest, EachDrawReservesItsProgramRoomAfresh)
{
    bind(true);
    const auto& programs = rc->dataBufferAllocator.state(Tarn::kPoolVertexPrograms);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        rc->dirtyBits.drawDirtyBits |= Tarn::kDrawDirtyMeshStateGroup;
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        ASSERT_NE(programs.position, nullptr);
        // Neither stage has a program: the room is the two programs' alignment slack, 63 bytes each.
        EXPECT_EQ(programs.reservedEnd - programs.position, 126);
    }
}

// A mesh draw leaves the inline pool reserved for the draw's own 31 bytes and both stages' argument
// blocks, each with 31 bytes for its alignment, past where its grid records end: the first draw after a
// binding (the generic path) and the next, unchanged one alike. Each row binds one stage anew, the other
// keeping its block; the stages have argument blocks but no programs, so nothing is taken for them.
TEST_F(MeshPassTest, EachDrawReservesTheInlineRoomOfBothStagesArguments)
{
    const struct Case {
        bool mesh;
        uint32_t block;
        uint64_t room;
    } cases[] = {
        {false, 40, 31 + 71 + 31},
        {true, 100, 31 + 71 + 131},
        {false, 12, 31 + 43 + 131},
        {true, 0, 31 + 43 + 31},
        {false, 0, 31 + 31 + 31},
    };
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(meshFigures());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        GeometryStageFigures f = c.mesh ? meshFigures() : objectFigures(true);
        f.emission.program.gatherSize = c.block;
        if (c.mesh) geometry()->bindMeshFigures(f);
        else geometry()->bindObjectFigures(f);
        for (int draw = 0; draw < 2; ++draw) {
            geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
            const auto& pool = rc->dataBufferAllocator.state(Tarn::kPoolVertexInline);
            EXPECT_EQ(reinterpret_cast<uint64_t>(pool.position), geometry()->objectBindings.driverArguments->bufferCPUAddress[36 - 31] + 12);
            EXPECT_EQ(static_cast<uint64_t>(pool.reservedEnd - pool.position), c.room);
        }
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Inline bytes set between two draws take the inline pool's room the last draw left, so the next draw
// reserves for its grid record itself: it places the record right after the bytes, the threadgroup
// record after it, and leaves the room an unchanged draw leaves. Lengths of one, less than one and three
// 16-byte units.
TEST_F(MeshPassTest, ADrawAfterInlineBytesPlacesItsGridRecordsRightAfterThem)
{
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(meshFigures());
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
    const auto& pool = rc->dataBufferAllocator.state(Tarn::kPoolVertexInline);
    const auto& driver = *geometry()->objectBindings.driverArguments;
    const uint64_t room = static_cast<uint64_t>(pool.reservedEnd - pool.position);
    const uint8_t data[48] = {1, 2, 3};
    for (const uint64_t length : {16u, 4u, 48u}) {
        SCOPED_TRACE(length);
        const uint8_t* const before = pool.position;
        api->setMeshBytes_length_atIndex(data, length, 3);
        const uint64_t after = reinterpret_cast<uint64_t>(pool.position);
        // The bytes start on 16 and take whole 16-byte units.
        ASSERT_EQ(after, ((reinterpret_cast<uint64_t>(before) + 15) & ~uint64_t{15}) + ((length + 15) & ~uint64_t{15}));
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        EXPECT_EQ(driver.bufferCPUAddress[35 - 31], after);
        EXPECT_EQ(driver.bufferCPUAddress[36 - 31], after + Tarn::MeshGridRecordLayout::kSize);
        EXPECT_EQ(reinterpret_cast<uint64_t>(pool.position), after + 2 * Tarn::MeshGridRecordLayout::kSize);
        EXPECT_EQ(static_cast<uint64_t>(pool.reservedEnd - pool.position), room);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(MeshPassTest, APipelineWithoutAMeshStageDropsDrawsAndUnbindsBothStages)
{
    bind(false);
    EXPECT_TRUE(geometry()->hasObjectStage());
    rc->dirtyBits.drawDirtyBits = ~uint64_t{0};
    geometry()->setRenderPipelineState(nullptr);
    EXPECT_FALSE(geometry()->objectFigures().bound);
    EXPECT_FALSE(geometry()->meshFigures().bound);
    EXPECT_FALSE(geometry()->hasObjectStage());
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, ~uint64_t{0xfe3f80030});
    KLNClearReportedFailures();
    const uint64_t at = stream();
    api->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    EXPECT_EQ(stream(), at);
    EXPECT_EQ(KLNReportedFailures().size(), 1u);
    // The passthrough program is no object stage.
    bind(true);
    EXPECT_FALSE(geometry()->hasObjectStage());
}

// The state block goes out when the object or mesh state changed: a second equal draw writes only its
// record, a new mesh group size writes the block again.
TEST_F(MeshPassTest, StateBlockIsWrittenOnlyForChangedState)
{
    GeometryStageFigures mesh = meshFigures();
    mesh.meshWords[0] = 0x0badf00d;
    mesh.meshStreamWord = 0x1122334455667788ull;
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(mesh);
    // Only the mesh state: the fixed-function records have their own test.
    rc->dirtyBits.drawDirtyBits &= Tarn::kDrawDirtyMeshStateGroup;
    uint64_t at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    // Block (56), the mesh program's stream word (8), the record (28).
    ASSERT_EQ(stream() - at, 92u);
    std::vector<uint32_t> w = gpuWords(at, 23);
    EXPECT_EQ(w[0], 0x40000d2cu);
    EXPECT_EQ(w[1], 0x0badf00du);
    EXPECT_EQ(w[11], 32u | (1u << 11) | (1u << 22));
    EXPECT_EQ(w[14], 0x55667788u);
    EXPECT_EQ(w[15], 0x11223344u);
    EXPECT_EQ(w[16], 0x70000600u);

    at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    EXPECT_EQ(stream() - at, 28u);

    at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {16, 2, 1});
    ASSERT_EQ(stream() - at, 56u + 28u);
    w = gpuWords(at, 12);
    EXPECT_EQ(w[0], 0x40000d2cu);
    EXPECT_EQ(w[11], 16u | (2u << 11) | (1u << 22));
}

// A switch of either stage's figures between two draws: the next draw writes the state block, the
// vertex output block and the dispatch record from the new figures alone, none of the old ones' words
// left (the old figures have other values in every block, stream and output word; both draw lines), and
// a mesh switch the new program's stream word. With three views both blocks take the count minus one.
TEST_F(MeshPassTest, ASwitchOfEitherStagesFiguresWritesOnlyTheNewFiguresWords)
{
    GeometryStageFigures oldObject = objectFigures(true), oldMesh = meshFigures(Tarn::kMeshPrimitiveLines);
    oldObject.objectWord1 = 0x0011223300000123ull;
    oldObject.objectWord2 = 0x12345601;
    for (uint32_t i = 0; i < 5; ++i) oldMesh.meshWords[i] = 0x01010101u * (i + 6);
    oldMesh.meshWord6 = 0x0a0a0a0a0b0b0b0bull;
    oldMesh.meshStreamWord = 0x0c0c0c0c0d0d0d0dull;
    oldMesh.outputWordPair = 0x0e0e0e0e0f0f0f0full;
    oldMesh.outputWord3 = 0x77;
    GeometryStageFigures object = objectFigures(true), mesh = meshFigures(Tarn::kMeshPrimitiveLines);
    setBlockWords(object, mesh);
    mesh.meshStreamWord = 0x1122334455667788ull;
    mesh.outputWordPair = 0x1111222233334444ull;
    mesh.outputWord3 = 0x55;
    const struct Case {
        const char* name;
        bool meshSwitched;
        uint32_t views;
    } cases[] = {
        {"the mesh figures switched", true, 1},
        {"the object figures switched", false, 1},
        {"the mesh figures switched, three views", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.views != 1) api->setVertexAmplificationCount_viewMappings(c.views, nullptr);
        // The stage that switches starts with the old figures, the other with the new ones.
        geometry()->bindObjectFigures(c.meshSwitched ? object : oldObject);
        geometry()->bindMeshFigures(c.meshSwitched ? oldMesh : mesh);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        if (c.meshSwitched) geometry()->bindMeshFigures(mesh);
        else geometry()->bindObjectFigures(object);
        const uint64_t at = stream();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        const uint32_t views = c.views - 1;
        const std::vector<uint32_t> block = {0x40000d2c, 0x11111111, 0x222222df, views,
                                             0x04560fed,  // M3 bits 16-27 at 16 | O1 & 0xfff
                                             0x002bcdef,  // O1 bits 32-53 (no object program)
                                             0,           0x000ccccc,  // M4 & 0x3fffff (no mesh program)
                                             0,           0x9999997f, 0x55555555,
                                             0x00400820,  // 32 | 1 << 11 | 1 << 22
                                             0x77777777,  0x66666666};
        EXPECT_EQ(gpuWords(at, 14), block);
        // The mesh program's stream word follows the block when the mesh figures switched.
        uint64_t s = at + 56;
        if (c.meshSwitched) {
            EXPECT_EQ(gpuWords(s, 2), (std::vector<uint32_t>{0x55667788, 0x11223344}));
            s += 8;
        }
        // The vertex output block's pointer (5 words): word 1 takes 0x33334444 under 0x0f1c00ff, word 2
        // the third word, word 3 the views minus one, word 4 the pair's high half.
        const std::vector<uint32_t> pointer = gpuWords(s, 2);
        ASSERT_EQ(pointer[0] >> 8, 5u);
        const uint64_t address = (uint64_t{pointer[0] & 0xff} << 32) | (pointer[1] & ~3u);
        EXPECT_EQ(gpuWords(address, 5), (std::vector<uint32_t>{0x0c280000, 0x03100044, 0x55, views, 0x11112222}));
        // Then the dispatch record with the lines code.
        EXPECT_EQ(stream() - (s + 8), 28u);
        EXPECT_EQ(gpuWords(s + 8, 7), (std::vector<uint32_t>{0x70000100, 32, 1, 1, 32, 1, 1}));
    }
}

// A mesh figures switch with one more change between two draws (each row's change alone: the first of
// each kind, before the rows, enabled it): the next draw runs that change's steps too (a depth bias
// record or a scissor record in the pass's tables) and writes the switch's block and stream word, the
// fixed header with the change, the vertex output block, the change's record pointer, then the dispatch
// record.
TEST_F(MeshPassTest, AFiguresSwitchWithAnotherChangeRunsThatChangesStepsToo)
{
    using Change = void (*)(TarnSorrelFamilyRenderContext&);
    const struct Case {
        const char* name;
        Change change;
        uint32_t depthBiasRecords, scissorBytes;
        std::vector<uint32_t> pointerLengths;  // of the PPP pointers after the block and the stream word
    } cases[] = {
        // The vertex output block alone.
        {"nothing else", [](TarnSorrelFamilyRenderContext&) {}, 0, 0, {5}},
        // The fixed header, the vertex output block, then the table indices or the depth bounds address.
        {"a new depth bias", [](TarnSorrelFamilyRenderContext& api) { api.setDepthBias_slopeScale_clamp(4, 5, 6); }, 1, 0, {6, 5, 5}},
        {"a new scissor", [](TarnSorrelFamilyRenderContext& api) { api.setScissorRect({0, 0, 4, 4}); }, 0, 16, {6, 5, 5}},
        {"new depth bounds", [](TarnSorrelFamilyRenderContext& api) { api.setDepthTestMinBound_maxBound(0.5f, 0.8f); }, 0, 0,
         {6, 5, 3}},
    };
    GeometryStageFigures mesh = meshFigures();
    geometry()->bindObjectFigures(objectFigures(true));
    // The first of each kind enables it (and changes more); each row then changes only its values.
    api->setDepthBias_slopeScale_clamp(1, 2, 3);
    api->setScissorRect({0, 0, 8, 8});
    api->setDepthTestMinBound_maxBound(0.25f, 0.75f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(drawToClean(mesh));
        switchMeshFigures(mesh);
        c.change(*api);
        const uint32_t depthBiasRecords = rc->rasterServices.passDepthBiasRecords;
        const uint64_t scissorBytes = rc->clipState.passScissorRecordBytes;
        const uint64_t at = stream();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        EXPECT_EQ(rc->rasterServices.passDepthBiasRecords - depthBiasRecords, c.depthBiasRecords);
        EXPECT_EQ(rc->clipState.passScissorRecordBytes - scissorBytes, c.scissorBytes);
        EXPECT_EQ(gpuWords(at + 4, 1)[0], mesh.meshWords[0]);
        EXPECT_EQ(pointerLengthsBeforeTheDispatchRecord(at), c.pointerLengths);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh figures switch with one primitive-processing bit more in the draw's word (set alone after the
// bind): the draw writes, after the block and the stream word, the fixed header when the bit asks for
// it, the vertex output block, then that bit's records, each read from its pointer's length, and the
// dispatch record. Only a word of the mesh stages' own bits writes the output block alone.
TEST_F(MeshPassTest, AFiguresSwitchWithOneMorePrimitiveProcessingBitWritesThatBitsRecords)
{
    const struct Case {
        const char* name;
        uint64_t bit;
        std::vector<uint32_t> pointerLengths;  // of the PPP pointers after the block and the stream word
    } cases[] = {
        {"no other bit", 0, {5}},
        {"the ISP words (face and raster records)", uint64_t{1} << 44, {5, 7, 5}},
        // One viewport: the header word, its scissor pair, one word and its 24-byte transform.
        {"the raster token", uint64_t{1} << 48, {6, 5, 10}},
        {"the PPP control word (tail and control records)", uint64_t{1} << 49, {6, 5, 3, 2}},
        {"the table address words", uint64_t{1} << 50, {6, 5, 5}},
        {"the depth bounds address", uint64_t{1} << 51, {6, 5, 3}},
    };
    GeometryStageFigures mesh = meshFigures();
    geometry()->bindObjectFigures(objectFigures(true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(drawToClean(mesh));
        switchMeshFigures(mesh);
        rc->dirtyBits.drawDirtyBits |= c.bit;
        const uint64_t at = stream();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        EXPECT_EQ(gpuWords(at + 4, 1)[0], mesh.meshWords[0]);
        EXPECT_EQ(pointerLengthsBeforeTheDispatchRecord(at), c.pointerLengths);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh figures switch with the bound fragment program marked for emission (bit 39 of the draw's word):
// the draw reserves the fragment arguments' room in their pool (11) as every draw emitting that program
// does, 62 bytes for a program without an argument block, whatever the pool held reserved before.
TEST_F(MeshPassTest, AFiguresSwitchWithTheFragmentProgramMarkedReservesItsArgumentRoom)
{
    CannedFragmentProgram canned(*device->_impl);
    ASSERT_TRUE(canned.variant);
    Tarn::HAL300::FragmentProgramVariant& fragment = *canned.variant;
    GeometryStageFigures mesh = meshFigures();
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(mesh);
    rc->fragmentVariant = &fragment;
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    auto& arguments = rc->dataBufferAllocator.state(11);
    (void)rc->dataBufferAllocator.getBasePointer<uint8_t>(11);
    ASSERT_NE(arguments.position, nullptr);
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        switchMeshFigures(mesh);
        if (marked) rc->dirtyBits.drawDirtyBits |= uint64_t{1} << 39;
        arguments.reservedEnd = arguments.position;
        const uint64_t at = stream();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        EXPECT_EQ(gpuWords(at + 4, 1)[0], mesh.meshWords[0]);
        EXPECT_EQ(arguments.reservedEnd - arguments.position, marked ? 62 : 0);
    }
    rc->fragmentVariant = nullptr;
}

// A mesh figures switch with the bound fragment program marked for emission (bit 39): the fragment
// program's state reference (a 28-byte record: 7 words) goes into the stream after the block and the
// program word and before the vertex output block's pointer (5 words); unmarked, the pointer follows the
// program word at once.
TEST_F(MeshPassTest, AFiguresSwitchWithTheFragmentProgramMarkedWritesItsReferenceBeforeTheOutputBlock)
{
    CannedFragmentProgram canned(*device->_impl);
    ASSERT_TRUE(canned.variant);
    // A state-load program of the fragment stage, so that its emission writes its records.
    Tarn::ESLStateLoadEncoderGen2 program(Tarn::ProgramVariantType::Fragment);
    program.ldshdrForm = Tarn::LoadShaderEmitLong;
    ASSERT_TRUE(program.appendLdshdr() && program.finish());
    GeometryStageFigures mesh = meshFigures();
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(mesh);
    rc->fragmentVariant = &*canned.variant;
    rc->fragmentStageEmission.program.program = &program;
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    const struct Case {
        bool marked;
        std::vector<uint32_t> pointerLengths;
    } cases[] = {{false, {5}}, {true, {7, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marked);
        switchMeshFigures(mesh);
        if (c.marked) rc->dirtyBits.drawDirtyBits |= uint64_t{1} << 39;
        const uint64_t at = stream();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        EXPECT_EQ(gpuWords(at + 4, 1)[0], mesh.meshWords[0]);
        EXPECT_EQ(pointerLengthsBeforeTheDispatchRecord(at), c.pointerLengths);
    }
    rc->fragmentStageEmission.program.program = nullptr;
    rc->fragmentVariant = nullptr;
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// The draw after a mesh figures switch reserves what the draw's steps take, whatever the pools held
// reserved before: its programs' room afresh (neither stage has a program: 63 bytes of alignment slack
// each), and past its grid records the inline pool's 31 bytes, both stages' argument blocks (40 and 100
// bytes, 31 bytes each for the alignment) and, with the mesh stage's dispatch private buffer given, its
// scratch record (32 bytes and 15 for the alignment), of which the record then takes its bytes.
TEST_F(MeshPassTest, ADrawAfterAFiguresSwitchReservesItsRoomsAfresh)
{
    GeometryStageFigures object = objectFigures(true), mesh = meshFigures();
    object.emission.program.gatherSize = 40;
    mesh.emission.program.gatherSize = 100;
    mesh.usedBuffers.set(62);
    geometry()->bindObjectFigures(object);
    geometry()->bindMeshFigures(mesh);
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    for (const bool scratch : {false, true}) {
        SCOPED_TRACE(scratch);
        if (scratch) {
            ASSERT_TRUE(geometry()->setMeshProgramDispatchPrivateBuffer(0x123400, 0));
        }
        switchMeshFigures(mesh);
        auto& programs = rc->dataBufferAllocator.state(Tarn::kPoolVertexPrograms);
        ASSERT_NE(programs.position, nullptr);
        programs.reservedEnd = programs.position + 1000;
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        EXPECT_EQ(gpuWords(stream() - 92 - 8, 2)[1], mesh.meshWords[0]);
        EXPECT_EQ(programs.reservedEnd - programs.position, 126);
        const auto& pool = rc->dataBufferAllocator.state(Tarn::kPoolVertexInline);
        const uint64_t start = geometry()->objectBindings.driverArguments->bufferCPUAddress[36 - 31] + 12;
        const uint64_t taken = scratch ? (16 - start % 16) % 16 + 32 : 0;
        EXPECT_EQ(reinterpret_cast<uint64_t>(pool.position), start + taken);
        EXPECT_EQ(static_cast<uint64_t>(pool.reservedEnd - pool.position), 31 + 71 + 131 + (scratch ? 47 : 0) - taken);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh draw reserves its whole control-stream room before its first record: the draw's own 184 bytes,
// the geometry stream's 8 and the mesh draw's 180, 372 in all, whether nothing changed (it writes its
// dispatch record, 28 bytes) or the mesh figures were switched (100 bytes: state block 56, program word 8,
// the output block's pointer 8, dispatch record 28). With exactly that much left the draw stays in the
// stream's buffer and writes from the position on; with one byte less the stream moves to a fresh buffer
// first and the draw writes there, the pass's bytes carried along.
TEST_F(MeshPassTest, AMeshDrawReservesItsWholeStreamRoomFirst)
{
    struct Case {
        bool switched;
        uint64_t room;
        bool moves;
    } cases[] = {
        {false, 372, false}, {false, 371, true}, {true, 372, false}, {true, 371, true}, {true, 242, true},
    };
    GeometryStageFigures mesh = meshFigures();
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(mesh);
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    auto& stream = rc->dataBufferAllocator.state(Tarn::kPoolVDM);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.switched ? "switched, room " : "unchanged, room ") << c.room);
        if (c.switched) {
            switchMeshFigures(mesh);
        }
        uint8_t* const before = stream.position;
        ASSERT_NE(before, nullptr);
        stream.limit = before + c.room;
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
        const uint64_t bytes = c.switched ? 100 : 28;
        EXPECT_EQ(stream.position == before + bytes, !c.moves);
        const std::vector<uint32_t> want =
            c.switched ? std::vector<uint32_t>{0x40000d2c, mesh.meshWords[0]} : std::vector<uint32_t>{0x70000600, 32};
        EXPECT_EQ(gpuWords(this->stream() - bytes, 2), want);
        EXPECT_FALSE(rc->drawRecordOverflowed);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Every draw writes its grid record (slot 35) and threadgroup record (slot 36) at new addresses. An
// object program whose direct arguments hold either address takes its arguments again at the next draw,
// with the state block (56 bytes) before the dispatch record (28); one that holds neither (slot 3) draws
// with the dispatch record alone. The draws' sizes are the same each time.
TEST_F(MeshPassTest, AnObjectProgramHoldingAGridRecordsAddressTakesItAgainAtEveryDraw)
{
    struct BareVariant : Tarn::ProgramVariant {};
    const struct Case {
        const char* name;
        uint32_t slot;
        uint64_t secondDrawBytes;
    } cases[] = {
        {"the grid record", 35, 56 + 28},
        {"the threadgroup record", 36, 56 + 28},
        {"a buffer of its own", 3, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BareVariant variant;
        Tarn::ProgramVariantESLState esl(Tarn::ProgramVariantType::Object, variant);
        esl.changeArgumentMasks([&](Tarn::ArgumentMasks& m) { m.bufferMask = {uint64_t{1} << c.slot, 0}; });
        GeometryStageFigures object = objectFigures(false);
        object.emission.program.state = &esl;
        geometry()->bindObjectFigures(object);
        geometry()->bindMeshFigures(meshFigures());
        geometry()->drawMeshThreadgroups({2, 1, 1}, {8, 1, 1}, {16, 1, 1});
        const uint64_t at = stream();
        geometry()->drawMeshThreadgroups({2, 1, 1}, {8, 1, 1}, {16, 1, 1});
        ASSERT_EQ(stream() - at, c.secondDrawBytes);
        const std::vector<uint32_t> w = gpuWords(at, static_cast<size_t>(c.secondDrawBytes / 4));
        if (c.secondDrawBytes > 28) {
            EXPECT_EQ(w[0], 0x40000d2cu);
        }
        const size_t record = static_cast<size_t>((c.secondDrawBytes - 28) / 4);
        EXPECT_EQ(std::vector<uint32_t>(w.begin() + record, w.end()), (std::vector<uint32_t>{0x70000600, 16, 1, 1, 8, 1, 1}));
        geometry()->bindObjectFigures(objectFigures(true));
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// An object program that uses a grid record's slot and writes it: each draw makes the buffer the record
// lies in resident for writing, whatever was bound there since. The first draw runs with the slot read
// only; the figures then change to write it with nothing marked, so only the second draw's own records
// can list the buffer for writing (flag 2), and a draw then leaves nothing marked.
TEST_F(MeshPassTest, AnObjectProgramWritingAGridRecordsSlotMakesItsBufferWritableAtEveryDraw)
{
    for (const uint32_t slot : {35u, 36u}) {
        SCOPED_TRACE(slot);
        GeometryStageFigures object = objectFigures(false);
        object.usedBuffers.set(slot);
        geometry()->bindObjectFigures(object);
        geometry()->bindMeshFigures(meshFigures());
        geometry()->drawMeshThreadgroups({2, 1, 1}, {8, 1, 1}, {16, 1, 1});
        const GantryAllocationRecord* pool = geometry()->objectBindings.boundBufferResources[slot];
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(listed(*pool).has_value());
        ASSERT_EQ(*listed(*pool) & Tarn::kStageUsageTilingWrite, 0u);
        object.writtenBuffers.set(slot);
        Tarn::GeometryStageFiguresTestAccess::replaceObjectFigures(*geometry(), object);
        ASSERT_TRUE(rc->dirtyBits.clean());
        geometry()->drawMeshThreadgroups({2, 1, 1}, {8, 1, 1}, {16, 1, 1});
        ASSERT_EQ(geometry()->objectBindings.boundBufferResources[slot], pool);
        EXPECT_EQ(*listed(*pool) & Tarn::kStageUsageTilingWrite, Tarn::kStageUsageTilingWrite);
        EXPECT_TRUE(rc->dirtyBits.clean());
        // The next row starts from a new command, whose list holds the pool buffer for reading alone.
        ASSERT_TRUE(startNewCommand());
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh draw sends the fixed-function records the pass marked, each with its state pointer after the
// mesh state, the vertex output block from the mesh program's output words; then nothing is left dirty
// and the next draw writes its dispatch record alone.
TEST_F(MeshPassTest, MeshDrawsSendTheFixedFunctionRecords)
{
    GeometryStageFigures mesh = meshFigures();
    mesh.outputWordPair = 0x1111222233334444ull;
    mesh.outputWord3 = 0x55;
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(mesh);
    uint64_t at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, 0u);
    EXPECT_FALSE(rc->drawRecordOverflowed);

    // After the state block (56 bytes) and the mesh stream word (8): one pointer word pair per record,
    // its length in bits 8 and up of the first word, the address in the rest.
    uint64_t s = at + 64;
    struct Want {
        const char* name;
        uint32_t length;
        std::vector<uint32_t> words;  // empty: only the length is pinned
    } want[] = {
        {"fixed header", 6, {}},
        // Word 1 takes 0x33334444 under 0x0f1c00ff, word 2 the third word, word 4 the pair's high half.
        {"vertex output", 5, {0x0c280000, 0x03100044, 0x55, 0, 0x11112222}},
        {"ISP face", 7, {}},
        {"ISP raster", 5, {}},
        {"raster token", 10, {}},
        {"pipeline raster tail", 3, {}},
        {"ISP control", 2, {}},
        {"table indices", 5, {}},
        {"depth bounds address", 3, {}},
    };
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        const std::vector<uint32_t> pointer = gpuWords(s, 2);
        s += 8;
        ASSERT_EQ(pointer[0] >> 8, w.length);
        if (w.words.empty()) continue;
        const uint64_t address = (uint64_t{pointer[0] & 0xff} << 32) | (pointer[1] & ~3u);
        EXPECT_EQ(gpuWords(address, w.length), w.words);
    }
    // Then the dispatch record.
    EXPECT_EQ(stream() - s, 28u);
    EXPECT_EQ(gpuWords(s, 1)[0], 0x70000600u);

    at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    EXPECT_EQ(stream() - at, 28u);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh draw that re-sends the ISP words with a bound fragment program whose second command flag byte
// is 1 (for an indirect command buffer: the device's byte) sets bit 16 of the render command's flag word
// while the front face's depth compare field (bits 24-26) is 0; a draw that re-sends only the vertex
// output block leaves the bit alone.
TEST_F(MeshPassTest, AMeshDrawSendingTheIspWordsAsksForFlagBit16OnlyWithoutADepthCompare)
{
    CannedFragmentProgram canned(*device->_impl);
    ASSERT_TRUE(canned.variant);
    struct Case {
        const char* name;
        uint64_t dirty;
        uint8_t flagByte;
        uint32_t frontFace;
        bool set;
        bool forIndirectCommandBuffer = false;
        uint8_t deviceByte = 0;
    } cases[] = {
        {"ISP words, flag byte 1, compare field 0", Tarn::kDrawDirtyISPState, 1, 0x00200000, true},
        {"ISP words, flag byte 1, compare field 7", Tarn::kDrawDirtyISPState, 1, 0x07200000, false},
        {"ISP words, flag byte 0", Tarn::kDrawDirtyISPState, 0, 0x00200000, false},
        {"vertex output block only, flag byte 1", Tarn::kDrawDirtyVertexOutputBlock, 1, 0x00200000, false},
        {"indirect command buffer, device byte 1", Tarn::kDrawDirtyISPState, 0, 0x00200000, true, true, 1},
        {"indirect command buffer, device byte 0, flag byte 1", Tarn::kDrawDirtyISPState, 1, 0x00200000, false, true, 0},
    };
    bind(true);
    rc->fragmentVariant = &*canned.variant;
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    using Kick = DockyardRenderCommandLayout;
    constexpr uint64_t kBit16 = uint64_t{1} << 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc->renderCommand->set(Kick::renderAreaControl, rc->renderCommand->get(Kick::renderAreaControl) & ~kBit16);
        rc->fragmentStageFigures.secondCommandFlagByte = c.flagByte;
        rc->rasterState.words.frgFaceCtl[0] = c.frontFace;
        rc->dirtyBits.drawDirtyBits = c.dirty;
        device->_impl->_indirectCommandBufferWideLines = c.deviceByte;
        EXPECT_TRUE(geometry()->encodeAndEmitMeshRenderState({32, 1, 1}, {1, 1, 1}, c.forIndirectCommandBuffer));
        device->_impl->_indirectCommandBufferWideLines = 0;
        EXPECT_EQ((rc->renderCommand->get(Kick::renderAreaControl) & kBit16) != 0, c.set);
    }
    rc->fragmentVariant = nullptr;
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh draw fits the ISP state to its program's output primitive: a points draw followed by a triangle
// draw leaves the pipeline block on triangles. Points keep their size only when the mesh program writes
// it (bit 18 of its first output word) or the pipeline rasterizes; else they are drawn as lines. The
// object type is bits 28-31 of both face words of the pipeline block.
TEST_F(MeshPassTest, MeshDrawsSetTheIspPrimitiveTypeWithThePointSizeRule)
{
    struct Case {
        const char* name;
        uint32_t primitiveCode;
        bool writesPointSize, rasterizes;
        uint32_t objectType;
    } cases[] = {
        {"points, size written, no rasterization", Tarn::kMeshPrimitivePoints, true, false, 4},
        {"triangles after points", Tarn::kMeshPrimitiveTriangles, false, true, 0},
        {"points without a size and without rasterization: lines", Tarn::kMeshPrimitivePoints, false, false, 1},
        {"points without a size, rasterizing", Tarn::kMeshPrimitivePoints, false, true, 4},
        {"lines", Tarn::kMeshPrimitiveLines, false, true, 1},
    };
    geometry()->bindObjectFigures(objectFigures(true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeometryStageFigures mesh = meshFigures(c.primitiveCode);
        if (c.writesPointSize) mesh.outputWordPair = 0x0000000500040000ull;
        geometry()->bindMeshFigures(mesh);
        EXPECT_EQ(rc->rasterServices.shaderWritesPointSize, c.writesPointSize);
        rc->rasterState.pipelineRasterizationEnabled = c.rasterizes ? 1 : 0;
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
        EXPECT_EQ(rc->rasterState.words.pipelineIspBlock[2] >> 28, c.objectType);
        EXPECT_EQ(rc->rasterState.words.pipelineIspBlock[3] >> 28, c.objectType);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A split rebuilds the dirty word with the bound object and mesh programs: the first mesh draw of the new
// kick sends the mesh state block (header 0x40000d2c) before anything else of its own.
TEST_F(MeshPassTest, AMeshDrawAfterASplitSendsTheStateBlockInTheNewKick)
{
    bind(true);
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    uint64_t at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    ASSERT_EQ(stream() - at, 28u);
    const uint32_t kick = rc->splitCount;
    api->insertSplit();
    ASSERT_EQ(rc->splitCount, kick + 1);
    at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {32, 1, 1});
    const std::vector<uint32_t> w = gpuWords(at, 12);
    EXPECT_EQ(w[0], 0x40000d2cu);
    EXPECT_EQ(w[11], 32u | (1u << 11) | (1u << 22));
}

// Mesh draws publish the device's descriptor pools into the object, mesh and fragment stages' driver
// slots themselves (a pass of mesh draws has no vertex draw to do it), and the sampler pool into the
// render command's pool words.
TEST_F(MeshPassTest, MeshDrawsPublishTheDescriptorPoolsInTheirStages)
{
    Tarn::MempoolCore::RangeAllocation texture(*core->_textureDescriptorPool, 1, 0);
    Tarn::MempoolCore::RangeAllocation sampler(*core->_samplerPool, 1, 0);
    ASSERT_TRUE(texture);
    ASSERT_TRUE(sampler);
    bind(false);
    rc->dirtyBits.clear();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    struct Slot {
        uint32_t slot;
        const TarnBuffer* buffer;
    } slots[] = {{47, core->_textureDescriptorPool->partBuffer(0)},
                 {48, core->_textureDescriptorPool->partBuffer(1)},
                 {51, core->_textureDescriptorPool->partBuffer(2)},
                 {52, core->_samplerPool->partBuffer(0)}};
    for (const Slot& s : slots) {
        SCOPED_TRACE(s.slot);
        ASSERT_NE(s.buffer, nullptr);
        const uint64_t gpu = s.buffer->_res.gpuAddress;
        EXPECT_EQ(geometry()->objectBindings.driverArguments->bufferGPUAddress[s.slot - 31], gpu);
        EXPECT_EQ(geometry()->meshBindings.driverArguments->bufferGPUAddress[s.slot - 31], gpu);
        EXPECT_EQ(rc->fragmentBindings.driverArguments->bufferGPUAddress[s.slot - 31], gpu);
        EXPECT_EQ(geometry()->meshBindings.boundBufferResources[s.slot], &s.buffer->_res);
    }
    using Kick = DockyardRenderCommandLayout;
    EXPECT_EQ(rc->renderCommand->get(Kick::samplerPoolAddress), core->_samplerPool->partBuffer(0)->_res.gpuAddress);
    EXPECT_EQ(rc->renderCommand->get(Kick::samplerPoolCount), core->_samplerPool->allocationCount() + 1);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Each draw takes the device's pools as they are now: a sampler made since the last draw moves the kick's
// sampler count (in the same chunk, so only the count tells; the same descriptor again makes no new one),
// a pool that grew gives the stages its new chunk, and slots emptied or a new hardware pass get the chunks
// again.
TEST_F(MeshPassTest, EachDrawPublishesThePoolsAsTheyAreNow)
{
    using Kick = DockyardRenderCommandLayout;
    std::vector<Ref<TarnSorrelFamilySampler>> samplers;
    const auto grow = [](Tarn::MempoolCore* pool) {
        SysUnfairLockGuard guard(pool->lock());
        return pool->grow(std::max(2 * pool->capacity(), 64u), true);
    };
    const auto makeSampler = [&](uint64_t filter) {
        KLNSamplerDescriptor descriptor;
        descriptor.minFilter = descriptor.magFilter = filter;
        samplers.push_back(device->newSamplerStateWithDescriptor(descriptor));
    };
    // `count`: the kick's sampler count word after the step's draw (the samplers there are, plus one).
    struct Step {
        const char* name;
        std::function<void()> change;
        uint32_t count;
    };
    const Step steps[] = {
        {"nothing changed", [] {}, 2},
        {"a sampler made", [&] { makeSampler(KLNSamplerMinMagFilterLinear); }, 3},
        {"texture pool grew", [&] { ASSERT_TRUE(grow(core->_textureDescriptorPool.get())); }, 3},
        {"sampler pool grew", [&] { ASSERT_TRUE(grow(core->_samplerPool.get())); }, 3},
        {"another sampler made", [&] { makeSampler(KLNSamplerMinMagFilterNearest); }, 3},
        {"the context's pool slots emptied", [&] { rc->forgetDescriptorPools(); }, 3},
        {"new hardware pass", [&] { api->insertSplit(); }, 3},
    };
    Tarn::MempoolCore::RangeAllocation texture(*core->_textureDescriptorPool, 1, 0);
    ASSERT_TRUE(texture);
    ASSERT_EQ(core->_samplerPool->allocationCount(), 0u);
    makeSampler(KLNSamplerMinMagFilterNearest);
    bind(false);
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
        struct Slot {
            Tarn::MempoolCore* pool;
            uint32_t part, slot;
        } slots[] = {{core->_textureDescriptorPool.get(), 0, 47}, {core->_textureDescriptorPool.get(), 2, 51}, {core->_samplerPool.get(), 0, 52}};
        for (const Slot& s : slots) {
            SCOPED_TRACE(s.slot);
            const TarnBuffer* part = nullptr;
            {
                SysUnfairLockGuard guard(s.pool->lock());
                part = s.pool->partBuffer(s.part);
            }
            ASSERT_NE(part, nullptr);
            const uint64_t gpu = part->_res.gpuAddress;
            EXPECT_EQ(geometry()->objectBindings.driverArguments->bufferGPUAddress[s.slot - 31], gpu);
            EXPECT_EQ(geometry()->meshBindings.driverArguments->bufferGPUAddress[s.slot - 31], gpu);
            EXPECT_EQ(rc->fragmentBindings.driverArguments->bufferGPUAddress[s.slot - 31], gpu);
            EXPECT_EQ(geometry()->meshBindings.boundBufferResources[s.slot], &part->_res);
        }
        EXPECT_EQ(rc->renderCommand->get(Kick::samplerPoolCount), step.count);
        SysUnfairLockGuard guard(core->_samplerPool->lock());
        EXPECT_EQ(rc->renderCommand->get(Kick::samplerPoolAddress), core->_samplerPool->partBuffer(0)->_res.gpuAddress);
    }
    ASSERT_EQ(samplers.size(), 3u);
    EXPECT_TRUE(samplers[0] && samplers[1] && samplers[2]);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// ---- binding --------------------------------------------------------------------------------------------

TEST_F(MeshPassTest, SettersWriteTheStageTablesAndDirtyBits)
{
    EXPECT_FALSE(rc->geometryContext.exists());
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(256), b = newBuffer(512);
    TarnSorrelFamilyBuffer* buffers[2] = {a.get(), b.get()};
    const uint64_t offsets[2] = {16, 32};
    api->setMeshBuffers_offsets_withRange(buffers, offsets, KLNRange{5, 2});
    ASSERT_TRUE(rc->geometryContext.exists());
    Geometry* g = rc->geometryContext.get();
    const auto& mesh = *g->meshBindings.userArguments;
    EXPECT_EQ(mesh.bufferLength[5], 256u);
    EXPECT_EQ(mesh.bufferLength[6], 512u);
    EXPECT_EQ(mesh.bufferGPUAddress[6], b->_res.gpuAddress + 32);
    EXPECT_TRUE(rc->dirtyBits.stage(RenderDirtyBits::kMesh).bufferBind.test(6));
    EXPECT_TRUE(rc->dirtyBits.drawDirtyBits & (uint64_t{1} << 27));

    // Inline bytes: argument bit 16 without residency bit 17, in the same context.
    rc->dirtyBits.clear();
    const uint32_t data[2] = {7, 9};
    api->setObjectBytes_length_atIndex(data, sizeof data, 4);
    EXPECT_EQ(rc->geometryContext.get(), g);
    EXPECT_TRUE(rc->dirtyBits.stage(RenderDirtyBits::kObject).bufferDirty.test(4));
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits, uint64_t{1} << 16);
    const auto& object = *g->objectBindings.userArguments;
    EXPECT_EQ(cpuWords(reinterpret_cast<uint64_t>(GantryGPUMemoryTranslate(object.bufferGPUAddress[4])), 2),
              (std::vector<uint32_t>{7, 9}));
    // Zero bytes still bind an address of the inline pool.
    api->setObjectBytes_length_atIndex(nullptr, 0, 5);
    EXPECT_NE(object.bufferGPUAddress[5], 0u);
    EXPECT_EQ(object.bufferLength[5], 0u);

    // A null texture clears the slot to the null descriptors (those of a slot never bound).
    api->setObjectTexture_atIndex(nullptr, 3);
    EXPECT_FALSE(object.textureBoundMask.test(3));
    EXPECT_EQ(std::memcmp(&object.textures[3], &object.textures[100], sizeof object.textures[3]), 0);
    EXPECT_TRUE(rc->dirtyBits.stage(RenderDirtyBits::kObject).textureBind.test(3));
    EXPECT_TRUE(rc->dirtyBits.drawDirtyBits & (uint64_t{1} << 18));
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(MeshPassTest, OutOfRangeIndicesAreReportedAndChangeNothing)
{
    Geometry* g = geometry();
    struct Case {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"threadgroup memory index 35", [&] { api->setObjectThreadgroupMemoryLength_atIndex(16, 35); }},
        {"object buffer index 70", [&] { api->setObjectBuffer_offset_atIndex(nullptr, 0, 70); }},
        {"mesh texture index 128", [&] { api->setMeshTexture_atIndex(nullptr, 128); }},
        {"mesh sampler index 16", [&] { api->setMeshSamplerState_atIndex(nullptr, 16); }},
        {"dispatch private buffer 3", [&] { g->setObjectProgramDispatchPrivateBuffer(0x1000, 3); }},
        {"dispatch private buffer past 32 bits", [&] { g->setMeshProgramDispatchPrivateBuffer(0x1000, uint64_t{1} << 32); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNClearReportedFailures();
        const auto objectTable = *g->objectBindings.driverArguments;
        const auto meshTable = *g->meshBindings.driverArguments;
        rc->dirtyBits.clear();
        c.call();
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
        EXPECT_EQ(std::memcmp(&objectTable, g->objectBindings.driverArguments, sizeof objectTable), 0);
        EXPECT_EQ(std::memcmp(&meshTable, g->meshBindings.driverArguments, sizeof meshTable), 0);
        EXPECT_EQ(rc->dirtyBits.drawDirtyBits, 0u);
        EXPECT_FALSE(g->objectDispatchRecordPending || g->meshDispatchRecordPending);
    }
    // In range: driver slot 67 + n.
    EXPECT_TRUE(g->setObjectProgramDispatchPrivateBuffer(0x1000, 2));
    EXPECT_EQ(g->objectBindings.driverArguments->bufferGPUAddress[69 - 31], 0x1000u);
    EXPECT_TRUE(g->objectDispatchRecordPending);
}

// The API's mesh draws record their kind in the pass telemetry: 57 with a user object stage, 58 with the
// passthrough program; without a geometry context a draw does nothing at all.
TEST_F(MeshPassTest, MeshDrawUsageBitsAndDrawsWithoutAGeometryContext)
{
    const uint64_t before = rc->telemetryWords[0];
    api->drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({32, 1, 1}, {1, 1, 1}, {32, 1, 1});
    EXPECT_FALSE(rc->geometryContext.exists());
    EXPECT_EQ(rc->telemetryWords[0], before);
    for (bool passthrough : {false, true}) {
        bind(passthrough);
        rc->telemetryWords[0] = 0;
        api->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
        EXPECT_EQ(rc->telemetryWords[0], uint64_t{1} << (passthrough ? 58 : 57));
    }
}

// After a split the slots the programs use are resident in the new kick.
TEST_F(MeshPassTest, SplitMakesTheUsedSlotsResidentAgain)
{
    // Whole pages: buffers of their own allocations.
    Ref<TarnSorrelFamilyBuffer> used = newBuffer(kGantryVMPageSize), unused = newBuffer(kGantryVMPageSize);
    GeometryStageFigures mesh = meshFigures();
    mesh.usedBuffers.set(3);
    mesh.writtenBuffers.set(3);
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(mesh);
    // Bound without the API list (which every kick names anyway): only the residency step lists them.
    geometry()->meshBindings.boundBufferResources[3] = &used->_res;
    geometry()->meshBindings.boundBufferResources[4] = &unused->_res;
    api->insertSplit();
    ASSERT_GT(rc->splitCount, 1u);
    ASSERT_TRUE(listed(used->_res).has_value());
    EXPECT_EQ(*listed(used->_res) & 3u, 3u);
    EXPECT_FALSE(listed(unused->_res).has_value());
}

// A draw whose only change is a buffer bound at a used slot makes it resident (written: usage 3) and,
// re-emitting no program, writes nothing but its draw record (the passthrough group's 7 words) into the
// control stream, as a draw with nothing changed does.
TEST_F(MeshPassTest, ADrawAfterABufferBindListsItAndWritesOnlyItsRecord)
{
    Ref<TarnSorrelFamilyBuffer> used = newBuffer(kGantryVMPageSize), unused = newBuffer(kGantryVMPageSize);
    GeometryStageFigures mesh = meshFigures();
    mesh.usedBuffers.set(3);
    mesh.writtenBuffers.set(3);
    geometry()->bindObjectFigures(objectFigures(true));
    geometry()->bindMeshFigures(mesh);
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
    uint64_t at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
    EXPECT_EQ(stream() - at, 28u);
    // Bound without the API list: only the draw's residency step lists them.
    for (uint32_t slot : {3u, 4u}) rc->dirtyBits.mark(RenderDirtyBits::kMesh).bufferBind.set(slot);
    geometry()->meshBindings.boundBufferResources[3] = &used->_res;
    geometry()->meshBindings.boundBufferResources[4] = &unused->_res;
    rc->dirtyBits.drawDirtyBits |= RenderDirtyBits::bufferResidency(RenderDirtyBits::kMesh);
    at = stream();
    geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
    EXPECT_EQ(stream() - at, 28u);
    EXPECT_EQ(gpuWords(at, 7), (std::vector<uint32_t>{0x70000600, 32, 1, 1, 32, 1, 1}));
    ASSERT_TRUE(listed(used->_res).has_value());
    EXPECT_EQ(*listed(used->_res) & 3u, 3u);
    EXPECT_FALSE(listed(unused->_res).has_value());
    geometry()->meshBindings.boundBufferResources[3] = geometry()->meshBindings.boundBufferResources[4] = nullptr;
}

// A switch of a stage's figures to ones that use a slot the old ones did not makes what is bound there
// resident at the next draw (a buffer of the object or mesh stage, a texture of the mesh stage), whether
// or not anything marked the stage since the last draw. Figures that use no new slot make nothing new
// resident, and a pipeline driver slot (59) marked before the switch loses its mark (the pipeline's
// binding marks it again for the buffer it has), so its buffer is not listed either. Each row runs in a
// command of its own, its resource bound without the API list (only the draw's residency step lists it).
TEST_F(MeshPassTest, AFiguresSwitchToANewSlotMakesItsResourceResidentAtTheNextDraw)
{
    enum Kind { kBuffer, kTexture };
    const struct Case {
        const char* name;
        RenderDirtyBits::Stage stage;
        Kind kind;
        uint32_t slot;
        bool newSlot;          // the new figures use the slot, the old ones not
        bool stageMarked;      // the stage is marked (slot 6's buffer) before the switch
        bool driverSlotMarked; // slot 59 is marked before the switch
        bool listed;
    } cases[] = {
        {"mesh buffer, new slot", RenderDirtyBits::kMesh, kBuffer, 4, true, false, false, true},
        {"mesh buffer, new slot, stage marked", RenderDirtyBits::kMesh, kBuffer, 4, true, true, false, true},
        {"object buffer, new slot", RenderDirtyBits::kObject, kBuffer, 4, true, false, false, true},
        {"mesh texture, new slot", RenderDirtyBits::kMesh, kTexture, 6, true, false, false, true},
        {"object texture, new slot", RenderDirtyBits::kObject, kTexture, 6, true, false, false, true},
        {"mesh buffer, slot used before", RenderDirtyBits::kMesh, kBuffer, 4, false, false, false, false},
        {"mesh buffer at driver slot 59 marked", RenderDirtyBits::kMesh, kBuffer, 59, false, false, true, false},
        {"object buffer at driver slot 59 marked", RenderDirtyBits::kObject, kBuffer, 59, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startNewCommand());
        Ref<TarnSorrelFamilyBuffer> resource = newBuffer(kGantryVMPageSize), other = newBuffer(kGantryVMPageSize);
        GeometryStageFigures object = objectFigures(false), mesh = meshFigures();
        GeometryStageFigures& figures = c.stage == RenderDirtyBits::kObject ? object : mesh;
        auto use = [&](GeometryStageFigures& f) {
            if (c.kind == kBuffer) f.usedBuffers.set(c.slot);
            else f.usedTextures.set(c.slot);
        };
        if (!c.newSlot) use(figures);
        geometry()->bindObjectFigures(object);
        geometry()->bindMeshFigures(mesh);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        ASSERT_EQ(rc->dirtyBits.drawDirtyBits, 0u);
        const bool isObject = c.stage == RenderDirtyBits::kObject;
        auto& objectStage = geometry()->objectBindings;
        auto& meshStage = geometry()->meshBindings;
        const GantryAllocationRecord** buffers = isObject ? objectStage.boundBufferResources : meshStage.boundBufferResources;
        const GantryAllocationRecord* (*textures)[3] = isObject ? objectStage.boundTextureResources : meshStage.boundTextureResources;
        Tarn::HAL300::FixedLayoutUserArgumentTable* table = isObject ? objectStage.userArguments : meshStage.userArguments;
        if (c.kind == kBuffer) {
            buffers[c.slot] = &resource->_res;
        } else {
            ASSERT_NE(table, nullptr);
            table->textureBoundMask.set(c.slot);
            textures[c.slot][0] = &resource->_res;
        }
        if (c.stageMarked) {
            buffers[6] = &other->_res;
            rc->dirtyBits.mark(c.stage).bufferBind.set(6);
        }
        if (c.driverSlotMarked) {
            rc->dirtyBits.mark(c.stage).bufferBind.set(59);
            rc->dirtyBits.drawDirtyBits |= RenderDirtyBits::bufferResidency(c.stage);
        }
        use(figures);
        figures.meshWords[0] += 1;
        if (c.stage == RenderDirtyBits::kObject) geometry()->bindObjectFigures(object);
        else geometry()->bindMeshFigures(mesh);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        EXPECT_EQ(listed(resource->_res).has_value(), c.listed);
        EXPECT_FALSE(listed(other->_res).has_value());
        buffers[c.slot] = buffers[6] = nullptr;
        if (c.kind == kTexture) {
            table->textureBoundMask.clear(c.slot);
            textures[c.slot][0] = nullptr;
        }
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh buffer rebound at another offset finds its slot listed by the last draw, and the draw lists
// nothing again. Each row draws with buffer `a` at mesh slot 3 (read), rebinds at offset 16, changes one
// thing the listing depends on and draws again, in a command of its own; the kick's list (or the
// tracker's written resources) must show what that draw's residency step gives: another buffer listed,
// another buffer of the same allocation held by the list, the write usage added, the buffer listed
// again in an emptied list or under its new allocation, the slot's second resource listed, the written
// buffer kept by the tracker again, a driver heap slot's usage added, another buffer at a slot of the
// mask's second word listed, and the buffer listed once the list takes it after refusing it at the
// first draw.
TEST_F(MeshPassTest, ABufferRebindListsAnythingTheLastDrawsListingNoLongerHolds)
{
    enum Change {
        kNothing, kOtherBuffer, kSameAllocation, kWritten, kListEmptied, kNewAllocation,
        kSecondResource, kTrackerReset, kDriverHeapSlot, kSecondWordSlot, kRefusedFirst
    };
    const struct Case {
        const char* name;
        Change change;
        bool tracker;     // the context's tracker stays (else the draws run without one)
        uint32_t flags;   // the kick list's flags for the resource checked (0: the tracker's check)
    } cases[] = {
        {"the same buffer", kNothing, true, 1},
        {"another buffer at the slot", kOtherBuffer, true, 1},
        // (The small buffers' allocation is a driver heap's too.)
        {"another buffer of the same allocation", kSameAllocation, true, 0x81},
        {"the slot written now, no tracker", kWritten, false, 3},
        {"the list emptied", kListEmptied, true, 1},
        {"the buffer's allocation changed", kNewAllocation, true, 1},
        {"a second resource at the slot", kSecondResource, true, 1},
        {"a written slot after the tracker's reset", kTrackerReset, true, 0},
        {"the buffer at driver heap slot 47 too", kDriverHeapSlot, true, 0x81},
        {"another buffer at slot 64 too", kSecondWordSlot, true, 1},
        {"the buffer refused by the list at the first draw", kRefusedFirst, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startNewCommand());
        // (Two small buffers share one allocation; whole pages are allocations of their own.)
        const uint64_t length = c.change == kSameAllocation ? 256 : kGantryVMPageSize;
        Ref<TarnSorrelFamilyBuffer> a = newBuffer(length), other = newBuffer(length);
        ASSERT_EQ(a->_res.kernelId == other->_res.kernelId, c.change == kSameAllocation);
        Tarn::ResourceGroupUsage* const tracker = rc->bindingServices.resourceGroupUsage;
        ASSERT_NE(tracker, nullptr);
        auto& stage = geometry()->meshBindings;
        const uint32_t kernelId = a->_res.kernelId;
        // The buffer's own allocation and the context's slots, list hook and tracker back as they were
        // when the row ends, an assertion's return too.
        struct Restore {
            std::function<void()> back;
            ~Restore() { back(); }
        } restore{[&, list = rc->resourceList] {
            a->_res.kernelId = kernelId;
            stage.secondBufferResources[3] = nullptr;
            stage.boundBufferResources[47] = stage.boundBufferResources[64] = nullptr;
            list->refuse = nullptr;
            rc->bindingServices.resourceGroupUsage = tracker;
        }};
        if (!c.tracker) rc->bindingServices.resourceGroupUsage = nullptr;
        GeometryStageFigures mesh = meshFigures();
        mesh.usedBuffers.set(3);
        if (c.change == kTrackerReset) mesh.writtenBuffers.set(3);
        geometry()->bindObjectFigures(objectFigures(true));
        geometry()->bindMeshFigures(mesh);
        api->setMeshBuffer_offset_atIndex(a.get(), 0, 3);
        const GantryAllocationRecord* const refused = &a->_res;
        if (c.change == kRefusedFirst)
            rc->resourceList->refuse = [refused](const GantryAllocationRecord* r, uint32_t) { return r == refused; };
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        if (c.change == kRefusedFirst) {
            ASSERT_FALSE(listed(a->_res).has_value());
            rc->resourceList->refuse = nullptr;
        } else {
            ASSERT_TRUE(listed(a->_res).has_value());
            ASSERT_EQ(*listed(a->_res) & 3u, c.change == kTrackerReset ? 3u : 1u);
        }
        const GantryAllocationRecord* checked = &a->_res;
        if (c.change == kWritten) {
            mesh.writtenBuffers.set(3);
            switchMeshFigures(mesh);
        }
        const bool rebindOther = c.change == kOtherBuffer || c.change == kSameAllocation;
        api->setMeshBuffer_offset_atIndex(rebindOther ? other.get() : a.get(), 16, 3);
        ASSERT_EQ(rc->resourceList->held.count(other->_res.owner), 0u);
        switch (c.change) {
        case kOtherBuffer: checked = &other->_res; break;
        case kListEmptied: rc->resourceList->clear(); break;
        // (An allocation no other buffer has: the kernel identifiers go up from 1.)
        case kNewAllocation: a->_res.kernelId = 0x7ffffff0u; break;
        case kSecondResource:
            stage.secondBufferResources[3] = &other->_res;
            checked = &other->_res;
            break;
        case kTrackerReset: tracker->reset(); break;
        case kDriverHeapSlot:
            mesh.usedBuffers.set(47);
            switchMeshFigures(mesh);
            stage.boundBufferResources[47] = &a->_res;
            rc->dirtyBits.mark(RenderDirtyBits::kMesh).bufferBind.set(47);
            break;
        case kSecondWordSlot:
            mesh.usedBuffers.set(64);
            switchMeshFigures(mesh);
            stage.boundBufferResources[64] = &other->_res;
            rc->dirtyBits.mark(RenderDirtyBits::kMesh).bufferBind.set(64);
            checked = &other->_res;
            break;
        default: break;
        }
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        if (c.flags) {
            EXPECT_EQ(listed(*checked), std::optional<uint32_t>(c.flags));
        } else {
            EXPECT_EQ(tracker->passive().resources().count(&a->_res), 1u);
        }
        if (rebindOther) {
            EXPECT_EQ(rc->resourceList->held.count(other->_res.owner), 1u);
        }
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh buffer slot emptied before a draw: the draw's one-slot residency check meets an empty slot and
// lists nothing for it, whether the slot is the one the last draw listed (3) or one no draw listed yet
// (0, the check's first slot, with nothing noted). Each row runs in a command of its own.
TEST_F(MeshPassTest, AnEmptiedMeshBufferSlotIsListedByNoDraw)
{
    const struct Case {
        const char* name;
        uint32_t slot;
        bool drawnBound;  // a draw with a buffer at the slot comes first
    } cases[] = {
        {"slot 3, listed by the last draw", 3, true},
        {"slot 0, never listed", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startNewCommand());
        Ref<TarnSorrelFamilyBuffer> a = newBuffer(kGantryVMPageSize);
        GeometryStageFigures mesh = meshFigures();
        mesh.usedBuffers.set(c.slot);
        geometry()->bindObjectFigures(objectFigures(true));
        geometry()->bindMeshFigures(mesh);
        if (c.drawnBound) {
            api->setMeshBuffer_offset_atIndex(a.get(), 0, c.slot);
            geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
            ASSERT_EQ(listed(a->_res), std::optional<uint32_t>(1));
        }
        api->setMeshBuffer_offset_atIndex(nullptr, 0, c.slot);
        rc->resourceList->clear();
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        EXPECT_EQ(geometry()->meshBindings.boundBufferResources[c.slot], nullptr);
        EXPECT_EQ(listed(a->_res), std::nullopt);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A buffer bound alone at a slot next to the one the last draw listed (whose buffer stays): the next draw
// lists the new buffer, read (flags 1), and the kept slot's buffer stays listed. The draw's one-slot
// check stands only for the slot it kept, above or below it alike. Each row runs in a command of its own.
TEST_F(MeshPassTest, ABufferBoundAloneNextToTheSlotTheLastDrawListedIsListed)
{
    const struct Case {
        const char* name;
        uint32_t listedSlot;  // bound and listed by the first draw
        uint32_t boundSlot;   // bound alone before the second draw
    } cases[] = {
        {"the slot above", 3, 4},
        {"the slot below", 3, 2},
        {"slot 0 below slot 1", 1, 0},
        {"the last user slot above", 29, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startNewCommand());
        Ref<TarnSorrelFamilyBuffer> a = newBuffer(kGantryVMPageSize), b = newBuffer(kGantryVMPageSize);
        GeometryStageFigures mesh = meshFigures();
        mesh.usedBuffers.set(c.listedSlot);
        mesh.usedBuffers.set(c.boundSlot);
        geometry()->bindObjectFigures(objectFigures(true));
        geometry()->bindMeshFigures(mesh);
        api->setMeshBuffer_offset_atIndex(a.get(), 0, c.listedSlot);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        ASSERT_EQ(listed(a->_res), std::optional<uint32_t>(1));
        ASSERT_EQ(listed(b->_res), std::nullopt);
        api->setMeshBuffer_offset_atIndex(b.get(), 0, c.boundSlot);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        EXPECT_EQ(listed(b->_res), std::optional<uint32_t>(1));
        EXPECT_EQ(listed(a->_res), std::optional<uint32_t>(1));
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A pipeline asking for the built-in state at one stage alone: the mesh draw marks that stage's flag
// byte of the kick (the geometry byte 0x24b for the object and mesh stages, the framebuffer byte 0x64c
// for the fragment stage) and leaves the other at 0. Each row runs in a command of its own.
TEST_F(MeshPassTest, EachStageAskingAloneForTheBuiltInStateMarksItsOwnFlagByte)
{
    using Pipeline = Tarn::RenderPipeline;
    const struct Case {
        const char* name;
        uint32_t stage;
        std::vector<uint32_t> flags;
    } cases[] = {
        {"object", Pipeline::kObjectStage, {1, 0}},
        {"mesh", Pipeline::kMeshStage, {1, 0}},
        {"fragment", Pipeline::kFragmentStage, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(rc->renderCommand, nullptr);
        bind(true);
        Pipeline pipeline;
        pipeline.loader_runtime_states[c.stage].emplace_back().requires_builtin_state = 1;
        rc->renderPipeline = &pipeline;
        const std::span<uint8_t> kick = rc->renderCommand->bytes();
        ASSERT_EQ((std::vector<uint32_t>{kick[200 + 0x24b], kick[200 + 0x64c]}), (std::vector<uint32_t>{0, 0}));
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        EXPECT_EQ((std::vector<uint32_t>{kick[200 + 0x24b], kick[200 + 0x64c]}), c.flags);
        rc->renderPipeline = nullptr;
        ASSERT_TRUE(startNewCommand());
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A mesh draw marks the kick's geometry flag byte (0x24b) for a bound pipeline whose object or mesh
// runtime state asks for the built-in state, and the framebuffer flag byte (0x64c) for its fragment
// state: for the same pipeline changed and bound again, and for another pipeline bound since.
TEST_F(MeshPassTest, BuiltInStateStagesOfTheBoundPipelineMarkTheKickFlagBytes)
{
    bind(true);
    auto draw = [&] { geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1}); };
    auto flags = [&] {
        const std::span<uint8_t> kick = rc->renderCommand->bytes();
        return std::vector<uint32_t>{kick[200 + 0x24b], kick[200 + 0x64c]};
    };
    ASSERT_NE(rc->renderCommand, nullptr);
    Tarn::RenderPipeline plain, mesh;
    plain.loader_runtime_states[Tarn::RenderPipeline::kMeshStage].emplace_back();
    mesh.loader_runtime_states[Tarn::RenderPipeline::kMeshStage].emplace_back().requires_builtin_state = 1;
    rc->renderPipeline = &plain;
    draw();
    EXPECT_EQ(flags(), (std::vector<uint32_t>{0, 0}));
    draw();
    EXPECT_EQ(flags(), (std::vector<uint32_t>{0, 0}));
    // The same pipeline now asks at its fragment stage: after a binding the next draw sees it.
    plain.loader_runtime_states[Tarn::RenderPipeline::kFragmentStage].emplace_back().requires_builtin_state = 1;
    geometry()->setRenderPipelineState(nullptr);
    bind(true);
    draw();
    EXPECT_EQ(flags(), (std::vector<uint32_t>{0, 1}));
    // Another pipeline bound.
    rc->renderPipeline = &mesh;
    draw();
    EXPECT_EQ(flags(), (std::vector<uint32_t>{1, 1}));
    rc->renderPipeline = nullptr;
}

// A mesh draw whose object or mesh program writes a texture slot the stage's table marks for special
// handling sets the kick's geometry flag byte (0x24b); its fragment program, the fragment flag byte
// (0x64c). A written slot without the mark, or a marked slot that is only read, leaves both as they were.
TEST_F(MeshPassTest, AWrittenSpecialTextureMarksItsStagesFlagByte)
{
    struct Case {
        const char* name;
        RenderDirtyBits::Stage stage;
        uint32_t written, marked;
        std::vector<uint32_t> flags;  // 0x24b, 0x64c
    } cases[] = {
        {"object, written slot 70 marked", RenderDirtyBits::kObject, 70, 70, {1, 0}},
        {"object, written slot 3, slot 4 marked", RenderDirtyBits::kObject, 3, 4, {0, 0}},
        {"mesh, written slot 5 marked", RenderDirtyBits::kMesh, 5, 5, {1, 0}},
        {"mesh, written slot 5, slot 6 marked", RenderDirtyBits::kMesh, 5, 6, {0, 0}},
        {"fragment, written slot 7 marked", RenderDirtyBits::kFragment, 7, 7, {0, 1}},
        {"fragment, written slot 7, slot 8 marked", RenderDirtyBits::kFragment, 7, 8, {0, 0}},
    };
    // A fragment program for the fragment rows.
    CannedFragmentProgram canned(*device->_impl);
    ASSERT_TRUE(canned.variant);
    Tarn::HAL300::FragmentProgramVariant& fragment = *canned.variant;
    ASSERT_NE(rc->renderCommand, nullptr);
    const auto flags = [&] {
        const std::span<uint8_t> kick = rc->renderCommand->bytes();
        return std::vector<uint32_t>{kick[200 + 0x24b], kick[200 + 0x64c]};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(false);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        rc->renderCommand->set(DockyardRenderCommandLayout::geometryRecordFlags, 0);
        rc->renderCommand->set(DockyardRenderCommandLayout::framebufferFlag64c, 0);
        Tarn::HAL300::FixedLayoutUserArgumentTable* table =
            c.stage == RenderDirtyBits::kObject ? geometry()->objectBindings.userArguments
            : c.stage == RenderDirtyBits::kMesh ? geometry()->meshBindings.userArguments
                                                : rc->fragmentBindings.userArguments;
        ASSERT_NE(table, nullptr);
        if (c.stage == RenderDirtyBits::kObject) {
            GeometryStageFigures object = geometry()->objectFigures();
            object.writtenTextures.set(c.written);
            Tarn::GeometryStageFiguresTestAccess::replaceObjectFigures(*geometry(), object);
        }
        if (c.stage == RenderDirtyBits::kMesh) {
            GeometryStageFigures mesh = geometry()->meshFigures();
            mesh.writtenTextures.set(c.written);
            Tarn::GeometryStageFiguresTestAccess::replaceMeshFigures(*geometry(), mesh);
        }
        if (c.stage == RenderDirtyBits::kFragment) {
            rc->fragmentVariant = &fragment;
            rc->fragmentStageFigures.writtenTextures.set(c.written);
        }
        table->compressedTextureMask.set(c.marked);
        rc->dirtyBits.drawDirtyBits |= RenderDirtyBits::textureResidency(c.stage);
        geometry()->drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {8, 1, 1});
        EXPECT_EQ(flags(), c.flags);
        table->compressedTextureMask = {};
        rc->fragmentStageFigures.writtenTextures = {};
        rc->fragmentVariant = nullptr;
    }
}

// The newer encoder forwards its mesh draws to the same context.
class MeshNextTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
    }
    void TearDown() override
    {
        if (cb && !cb->isEnded()) commit4(cb.get());
        cb = nullptr;
        NewGenerationTest::TearDown();
    }
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
};

TEST_F(MeshNextTest, NewerEncoderForwardsMeshDrawsToItsGeometryContext)
{
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    using Encoder = TarnSorrelFamilyRenderContext_klnnext;
    Ref<Encoder> e = Ref<Encoder>::adopt(Encoder::alloc()->initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
        cb.get(), allocator.get(), &pass, 0, false));
    ASSERT_TRUE(e);
    Tarn::HAL300::RenderContextB* c = e->_impl;
    Tarn::HAL300::HWGeometryPipelineContextB* g = c->geometryContext.object();
    ASSERT_NE(g, nullptr);
    g->bindObjectFigures(objectFigures(false));
    g->bindMeshFigures(meshFigures(Tarn::kMeshPrimitiveLines));
    e->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    const uint64_t at = c->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
    // An address with bits 0-1 set goes into the record with them cleared.
    e->drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(0x0000001234567893ull, {2, 1, 1},
                                                                                                   {1, 1, 1});
    const std::vector<uint32_t> expected = {0x72000100, 0x12, 0x34567890, 2, 1, 1};
    EXPECT_EQ(gpuWords(at, 6), expected);
    EXPECT_EQ(g->objectBindings.driverArguments->bufferGPUAddress[35 - 31], 0x0000001234567893ull);
    e->endEncoding();
}

}  // namespace
}  // namespace TarnTest
