// The state a draw writes before its draw record: the PPP records and their pointers in the vertex
// control stream, the vertex stage record and program word, the line and point width code, and the
// pass restart a draw makes when its pools or tables are full. Words are read raw from GPU memory and
// compared with words worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "device/tarn_device.h"
#include "indirect/tarna_argument_table.h"
#include "isa/esl_state_load_encoder.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/gantry/gpu_memory.h"
#include "programs/variants/user_program_variants.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/submission/klnnext_fixture.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;

uint64_t bit(unsigned n) { return uint64_t{1} << n; }

std::vector<uint32_t> gpuWords(uint64_t gpuAddress, size_t count)
{
    std::vector<uint32_t> out(count);
    const void* p = GantryGPUMemoryTranslate(gpuAddress);
    EXPECT_NE(p, nullptr);
    if (p) std::memcpy(out.data(), p, count * 4);
    return out;
}

// A PPP pointer of the control stream, decoded by hand: word 0 = (length << 8) | address bits 32-39,
// word 1 = address bits 0-31 with bits 0-1 clear.
struct Pointer {
    uint32_t length;
    uint64_t address;
};
Pointer pointerAt(uint64_t stream)
{
    const std::vector<uint32_t> w = gpuWords(stream, 2);
    return {w[0] >> 8, (uint64_t{w[0] & 0xff} << 32) | (w[1] & ~3u)};
}

class DrawStateTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        if (!HasFatalFailure()) compiler.install(SubmissionTest::core);
    }
    void TearDown() override
    {
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        encoder = nullptr;
        cb = nullptr;
        variants.clear();
        SubmissionTest::TearDown();
    }
    void open()
    {
        cb = newCommandBuffer();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        ctx = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        ASSERT_NE(ctx, nullptr);
    }
    Tarn::HAL300::VertexProgramVariant* vertexVariant()
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(256, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        const TKCDeserializedReply& r = *parsed.back();
        auto v = std::make_unique<Tarn::HAL300::VertexProgramVariant>(*device->_impl, r, "f",
                                                                      Tarn::ProgramBindingRemap(r, 2, false), nullptr,
                                                                      Tarn::VsStateConfigGen3(r), false, nullptr, false);
        auto* raw = v.get();
        variants.push_back(std::move(v));
        return raw;
    }
    Tarn::HAL300::FragmentProgramVariant* fragmentVariant()
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(256, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        const TKCDeserializedReply& r = *parsed.back();
        Tarn::FragmentProgramKey key;
        auto v = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(*device->_impl, r, "f",
                                                                        Tarn::ProgramBindingRemap(r, 2, false), key,
                                                                        nullptr, nullptr);
        auto* raw = v.get();
        variants.push_back(std::move(v));
        return raw;
    }
    // A vertex state-load program for the stage record to point at, installed as the bound vertex
    // stage's; the stage's record k holds words 0x10 * k + i.
    std::unique_ptr<Tarn::ESLStateLoadEncoderGen2> installVertexStateLoadProgram()
    {
        auto program = std::make_unique<Tarn::ESLStateLoadEncoderGen2>(Tarn::ProgramVariantType::Vertex);
        program->ldshdrForm = Tarn::LoadShaderEmitLong;
        if (!program->appendLdshdr() || !program->finish()) ADD_FAILURE() << "the state-load program did not build";
        ctx->vertexStageEmission.program.program = program.get();
        for (uint32_t k = 0; k < 4; ++k)
            for (uint32_t i = 0; i < 7; ++i) ctx->vertexStageFigures.vertexStageRecords[k][i] = 0x10 * k + i;
        return program;
    }
    uint64_t stream() { return ctx->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM); }
    Ref<TarnSorrelFamilyTexture> newTexture()
    {
        // A texture with compressed levels (compression mode 0).
        KLNTextureDescriptor d;
        d.pixelFormat = 70;
        d.width = d.height = 256;
        d.usage = KLNTextureUsageShaderRead;
        return device->newTextureWithDescriptor(d);
    }
    void draw(const Tarn::HAL300::VertexProgramVariant* vertex = nullptr, bool forIndirectCommandBuffer = false)
    {
        ctx->encodeAndEmitRenderState(vertex, nullptr, ctx->vertexBindings.userArguments,
                                      ctx->fragmentBindings.userArguments, ctx->dirtyBits, forIndirectCommandBuffer);
    }

    StandInCompiler compiler;
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    RenderContextA* ctx = nullptr;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
};

// ---- the width code and the vertex stage record, on their own ----------------------------------------

TEST(DrawStateRecords, LineAndPointWidthCodes)
{
    struct Case {
        const char* name;
        float pointSize, lineWidth;
        uint64_t fillMode;
        uint32_t code;
    } cases[] = {
        // 100 x 16 = 1600, limited to 1023.5, truncated 1023: (1023 - 1) << 8.
        {"point size 100 with fill mode 2", 100.0f, 1.0f, 2, 0x3fe00},
        // 0.01 x 16 = 0.16 truncates to 0.
        {"line width 0.01", 1.0f, 0.01f, 0, 0},
        // 1 x 16 = 16: 15 << 8.
        {"line width 1", 100.0f, 1.0f, 0, 0xf00},
        // 300 x 16 limited to 256: 255 << 8.
        {"line width 300", 1.0f, 300.0f, 1, 0xff00},
        {"negative point size", -2.0f, 1.0f, 2, 0},
        {"NaN line width", 1.0f, std::bit_cast<float>(0x7fc00000u), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RenderContextA::lineAndPointWidthCode(c.pointSize, c.lineWidth, c.fillMode), c.code);
    }
}

TEST(DrawStateRecords, VertexStageRecordMergesTheProgramAddressAndTheAmplification)
{
    // P = 0x987654321040: bits 38-47 = 0x261 at bits 22-31 of word 2 over R's bits 0-21; word 3 = bits 6-37
    // = 0xd950c841.
    const uint64_t p = 0x987654321040ull;
    struct Case {
        const char* name;
        uint32_t word6, amplification, wantWord6;
    } cases[] = {
        {"word 6 whose low bits are the count + 1 is kept", 0xabc00003, 2, 0xabc00003},
        {"another word 6 becomes count - 1", 0xabc00005, 2, 1},
        {"count 1 and word 6 of 0", 0, 1, 0},
        {"count 8 gives 7", 0x11, 8, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t r[7] = {0x11111111, 0x22222222, 0xffffffff, 0x44444444, 0x55555555, 0x66666666, c.word6};
        uint32_t out[7] = {};
        RenderContextA::writeVertexStageRecord(reinterpret_cast<uint8_t*>(out), r, p, c.amplification);
        const uint32_t want[7] = {0x11111111, 0x22222222, 0x987fffff, 0xd950c841, 0x55555555, 0x66666666, c.wantWord6};
        EXPECT_EQ(std::vector<uint32_t>(out, out + 7), std::vector<uint32_t>(want, want + 7));
    }
}

// The record is written straight into the stream's room: no byte the room held before may stay, whether
// a field is set over the precomputed word or the word is kept.
TEST(DrawStateRecords, VertexStageRecordLeavesNothingOfWhatItsRoomHeld)
{
    struct Case {
        const char* name;
        uint32_t word2, word6;
        uint64_t program;
        uint32_t amplification, wantWord2, wantWord3, wantWord6;
    } cases[] = {
        // P = 0x400000000040: bits 38-47 = 0x100 at word 2 bits 22-31 (0x40000000); bits 6-37 = 1.
        {"address over a word 2 of 0, word 6 kept", 0, 0x00000002, 0x400000000040ull, 1, 0x40000000, 1, 0x00000002},
        // P = 0: word 2 keeps R's bits 0-21 only (0x3fffff of 0xffffffff), word 3 is 0.
        {"address 0 over a full word 2, word 6 refitted", 0xffffffff, 0x00000000, 0, 3, 0x003fffff, 0, 2},
        // P = 0xffffffffffc0: bits 38-47 all set, bits 6-37 all set.
        {"full address, count 1 over word 6 of 2", 0x00000001, 0x00000005, 0xffffffffffc0ull, 1, 0xffc00001, 0xffffffff, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t r[7] = {0x01020304, 0x05060708, c.word2, 0x0a0b0c0d, 0x0e0f1011, 0x12131415, c.word6};
        uint32_t out[8];
        std::fill(std::begin(out), std::end(out), 0xa5a5a5a5u);
        RenderContextA::writeVertexStageRecord(reinterpret_cast<uint8_t*>(out), r, c.program, c.amplification);
        const uint32_t want[8] = {0x01020304, 0x05060708, c.wantWord2, c.wantWord3, 0x0e0f1011, 0x12131415, c.wantWord6,
                                  0xa5a5a5a5u};
        EXPECT_EQ(std::vector<uint32_t>(out, out + 8), std::vector<uint32_t>(want, want + 8));
    }
}

// Rate-map viewport records go to viewports 0 to the token's count field whose scissor pair is not zero.
TEST(DrawStateRecords, RateMapViewportsAreThoseWithAScissorPair)
{
    struct Case {
        const char* name;
        uint32_t header;
        std::vector<uint32_t> pairs;
        uint32_t mask;
    } cases[] = {
        {"two viewports, the second pair zero", 1u << 14, {0x80000000, 0, 0, 0}, 0x1},
        {"two viewports, the second's second word set", 1u << 14, {0, 0, 0, 5}, 0x2},
        {"one viewport of zero words", 0, {0, 0}, 0},
        {"three viewports", 2u << 14, {1, 0, 0, 1, 1, 1}, 0x7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> token = {c.header};
        token.insert(token.end(), c.pairs.begin(), c.pairs.end());
        EXPECT_EQ(RenderContextA::rateMapViewportMask(token.data()), c.mask);
    }
}

TEST(DrawStateRecords, RateMapViewportRecordClampsTheScissorIntoTheViewport)
{
    struct Case {
        const char* name;
        Tarn::ClipRect viewport, scissor;
        uint32_t x0, y0, x1, y1;
    } cases[] = {
        {"scissor inside", {10, 50, 20, 60}, {15, 40, 25, 30}, 15, 25, 40, 30},
        {"scissor over the viewport", {10, 50, 20, 60}, {0, 100, 0, 100}, 10, 20, 50, 60},
        {"scissor left of the viewport", {10, 50, 20, 60}, {0, 5, 0, 5}, 10, 20, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[56];
        std::memset(out, 0xAB, sizeof out);
        // Viewport 1 of a token at 0x12345600: its pair at word 3, address + 12, plus bit 36.
        RenderContextA::writeRateMapViewportRecord(out, 2, 0x12345600, 1, c.viewport, c.scissor);
        std::vector<uint32_t> words(14);
        std::memcpy(words.data(), out, 56);
        const std::vector<uint32_t> want = {1, 2, 0x1234560c, 0x10, c.x0, c.y0, c.x1, c.y1, 1,
                                            0xABABABAB, 0xABABABAB, 0xABABABAB, 0xABABABAB, 0xABABABAB};
        EXPECT_EQ(words, want);
    }
}

// ---- draws --------------------------------------------------------------------------------------------

// The first draw of a pass without programs sends every PPP record the new pass marked, each with its
// pointer, in the hardware's order.
TEST_F(DrawStateTest, FirstDrawOfAPassSendsEveryMarkedRecordInOrder)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    uint64_t s = stream();
    draw();
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    EXPECT_TRUE(ctx->workEncoded);
    EXPECT_EQ(ctx->dirtyBits.drawDirtyBits, 0u);

    struct Want {
        const char* name;
        std::vector<uint32_t> words;  // empty: only the length and the first word are pinned
        uint32_t length, first;
    } want[] = {
        {"fixed header", {0x00000001, 0x000007aa, 0xe2e00000, 0xf0c00000, 0x00023020, 0x0001ffff}, 6, 0},
        {"vertex output", {0x0c280000, 0, 0, 0, 0}, 5, 0},
        // Face words: header, common control (no scissor test on a tile-aligned target), the front and
        // back words with line width 1 (code 15 << 8), the stencil words, the last word.
        {"ISP face", {0x020000e0, 0x00040200, 0x07200f00, 0x07200f00, 0x0e000000, 0x0e000000, 0}, 7, 0},
        {"ISP raster", {0x02000062, 0x00000200, 0x07200000, 0x07200000, 0}, 5, 0},
        // One viewport: 8 x 0 + 10 words.
        {"raster token", {}, 10, 0},
        {"pipeline raster tail", {0x00840002, 0, 0x00000080}, 3, 0},
        {"ISP control", {0x00800000, 0x00000480}, 2, 0},
        {"table indices", {}, 5, 0x00000300},
        {"depth bounds address", {}, 3, 0x00000400},
    };
    std::vector<uint32_t> table;
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        const Pointer ptr = pointerAt(s);
        s += 8;
        ASSERT_EQ(ptr.length, w.length);
        const std::vector<uint32_t> got = gpuWords(ptr.address, ptr.length);
        if (!w.words.empty()) {
            EXPECT_EQ(got, w.words);
        } else if (w.first) {
            EXPECT_EQ(got[0], w.first);
        }
        if (w.first == 0x300) table = got;
        if (std::string(w.name) == "raster token") {
            EXPECT_EQ((got[0] >> 14) & 0xf, 0u);
        }
    }
    EXPECT_EQ(s, stream());
    // The depth-bias reference names the pass's 12-byte record: bias, slope and clamp 0.
    ASSERT_EQ(table.size(), 5u);
    const uint64_t bias = (uint64_t{table[1] >> 16} << 32) | table[2];
    EXPECT_EQ(gpuWords(bias, 3), (std::vector<uint32_t>{0, 0, 0}));
}

// The ISP face record carries the front face's control word before the back face's: stencil references
// that differ between the faces (the back one limited to 255) land in their own words. Only the face
// state changed, so the draw sends the face record and the raster block, in that order.
TEST_F(DrawStateTest, TheFaceRecordSendsTheFrontFaceWordBeforeTheBackFaceWord)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    draw();
    struct Case {
        const char* name;
        uint32_t front, back;
        uint32_t frontWord, backWord;  // line width 1 (code 15 << 8), the reference in the low byte
    } cases[] = {
        {"5 and 9", 5, 9, 0x07200f05, 0x07200f09},
        {"200 and 1000", 200, 1000, 0x07200fc8, 0x07200fff},
        {"0 and 1", 0, 1, 0x07200f00, 0x07200f01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx->rasterState.setStencilFrontReferenceValue_backReferenceValue(c.front, c.back);
        uint64_t s = stream();
        draw();
        const Pointer face = pointerAt(s);
        ASSERT_EQ(face.length, 7u);
        EXPECT_EQ(gpuWords(face.address, 7),
                  (std::vector<uint32_t>{0x020000e0, 0x00040200, c.frontWord, c.backWord, 0x0e000000, 0x0e000000, 0}));
        s += 8;
        const Pointer raster = pointerAt(s);
        ASSERT_EQ(raster.length, 5u);
        EXPECT_EQ(gpuWords(raster.address, 5)[0], 0x02000062u);
    }
}

// Points or lines set bit 26 of the face record's common control word and of the raster block's control
// word; an indirect command buffer's state sets bit 28 of the face record's, which any other draw clears.
TEST_F(DrawStateTest, PointsLinesAndIndirectUseMarkTheIspControlWords)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    draw();
    struct Case {
        const char* name;
        uint8_t pointsOrLines;
        bool forIndirectCommandBuffer;
        uint32_t contextCommon;  // the context's common control word
        uint32_t faceCommon, rasterControl;
    } cases[] = {
        {"triangles", 0, false, 0x00040200, 0x00040200, 0x00000200},
        {"points or lines", 1, false, 0x00040200, 0x04040200, 0x04000200},
        {"an indirect command buffer's state", 0, true, 0x00040200, 0x10040200, 0x00000200},
        {"both", 1, true, 0x00040200, 0x14040200, 0x04000200},
        {"a direct draw clears bit 28", 0, false, 0x10040200, 0x00040200, 0x00000200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx->rasterState.pointsOrLines = c.pointsOrLines;
        ctx->clipState.frgCommonCtl = c.contextCommon;
        ctx->dirtyBits.drawDirtyBits = Tarn::kDrawDirtyISPState;
        uint64_t s = stream();
        ctx->encodeAndEmitRenderState(nullptr, nullptr, ctx->vertexBindings.userArguments, ctx->fragmentBindings.userArguments,
                                      ctx->dirtyBits, c.forIndirectCommandBuffer);
        const Pointer face = pointerAt(s);
        ASSERT_EQ(face.length, 7u);
        EXPECT_EQ(gpuWords(face.address, 2), (std::vector<uint32_t>{0x020000e0, c.faceCommon}));
        s += 8;
        const Pointer raster = pointerAt(s);
        ASSERT_EQ(raster.length, 5u);
        EXPECT_EQ(gpuWords(raster.address, 2), (std::vector<uint32_t>{0x02000062, c.rasterControl}));
    }
    ctx->rasterState.pointsOrLines = 0;
    ctx->clipState.frgCommonCtl = 0x00040200;
}

// A vertex variant with the vertex program bit: the stage record (precomputed record 1: rasterization
// on, first provoking vertex) with the state-load program's address, then the program word.
TEST_F(DrawStateTest, VertexStageRecordAndProgramWord)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    auto* vertex = vertexVariant();
    ASSERT_TRUE(vertex);
    draw();  // the pass's own state
    const auto program = installVertexStateLoadProgram();
    ASSERT_FALSE(HasFailure());
    ctx->vertexStageFigures.vertexStageRecords[1][6] = 2;  // with count 1, word 6 of 2 is kept
    auto& rest = ctx->vertexBindings.driverArguments->rest;
    sysRecordSet({reinterpret_cast<uint8_t*>(rest), Tarn::VertexRasterValuesLayout::kSize},
                 Tarn::VertexRasterValuesLayout::amplificationCount, 1);
    ctx->vertexStageFigures.programWord = 0x0123456789abcdefull;
    ctx->rasterState.pipelineRasterizationEnabled = 1;
    ctx->dirtyBits.drawDirtyBits = bit(0);

    const uint64_t p5 = ctx->dataBufferAllocator.getGPUAddress(5);
    const uint64_t program64 = (p5 + 63) & ~uint64_t{63};
    const uint64_t s = stream();
    draw(vertex);
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    const std::vector<uint32_t> got = gpuWords(s, 9);
    const std::vector<uint32_t> want = {0x10,
                                        0x11,
                                        static_cast<uint32_t>(((program64 >> 38) & 0x3ff) << 22) | 0x12,
                                        static_cast<uint32_t>(program64 >> 6),
                                        0x14,
                                        0x15,
                                        2,
                                        0x89abcdef,
                                        0x01234567};
    EXPECT_EQ(got, want);
    ctx->vertexStageEmission.program.program = nullptr;
}

// The pass's vertex stage word is set by its first draw with a vertex program: 1 when the program uses
// driver arguments, else the program's own byte; later draws leave it.
TEST_F(DrawStateTest, TheFirstVertexDrawSetsThePassStageWord)
{
    struct Case {
        const char* name;
        bool usesDriverArguments;
        uint32_t want;
    } cases[] = {{"no driver arguments: the byte", false, 5}, {"driver slot 40 used: 1", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        auto* vertex = vertexVariant();
        ctx->vertexStageFigures.stageWordByte = 5;
        if (c.usesDriverArguments) ctx->vertexStageFigures.driverArgumentUsage.set(40);
        ASSERT_NE(ctx->renderCommand, nullptr);
        ctx->renderCommand->set(DockyardRenderCommandLayout::renderWord258, 0);
        draw(vertex);
        EXPECT_EQ(ctx->renderCommand->get(DockyardRenderCommandLayout::renderWord258), c.want);
        ctx->vertexStageFigures.stageWordByte = 9;
        ctx->vertexStageFigures.driverArgumentUsage = {};
        draw(vertex);
        EXPECT_EQ(ctx->renderCommand->get(DockyardRenderCommandLayout::renderWord258), c.want);
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// A pending tools dispatch binds the vertex stage's 16-byte scratch record (its first word the tools
// buffer of slot 67) at slot 62; pending stateless metadata binds its 80 bytes at fragment slot 63. Both
// lie at the next 16-byte boundary of their pools.
TEST_F(DrawStateTest, PendingScratchAndMetadataRecordsAreBoundInTheDrawsRoom)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    auto* vertex = vertexVariant();
    draw();
    ctx->vertexToolsDispatchPending = 1;
    ctx->vertexStageFigures.usedBuffers.set(62);
    ctx->vertexBindings.driverArguments->bufferGPUAddress[67 - 31] = 0x0000001234567800ull;
    ctx->statelessMetadataPending = 1;
    for (uint32_t i = 0; i < 80; ++i) ctx->statelessMetadata[i] = static_cast<uint8_t>(i + 1);
    const uint64_t p3 = (ctx->dataBufferAllocator.getGPUAddress(3) + 15) & ~uint64_t{15};
    const uint64_t p4 = (ctx->dataBufferAllocator.getGPUAddress(4) + 15) & ~uint64_t{15};
    draw(vertex);
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    EXPECT_EQ(ctx->vertexToolsDispatchPending, 0u);
    EXPECT_EQ(ctx->statelessMetadataPending, 0u);
    EXPECT_EQ(ctx->statelessMetadataEmitted, 1u);
    EXPECT_EQ(ctx->vertexBindings.driverArguments->bufferGPUAddress[62 - 31], p3);
    EXPECT_EQ(gpuWords(p3, 4), (std::vector<uint32_t>{0x34567800, 0x12, 0, 0}));
    EXPECT_NE(ctx->vertexBindings.boundBufferResources[62], nullptr);
    EXPECT_EQ(ctx->fragmentBindings.driverArguments->bufferGPUAddress[63 - 31], p4);
    const std::vector<uint32_t> metadata = gpuWords(p4, 20);
    EXPECT_EQ(metadata[0], 0x04030201u);
    EXPECT_EQ(metadata[19], 0x504f4e4du);
}

// For an indirect command buffer the tools scratch record stays pending (the buffer's commands bind
// their own), the stateless metadata record is still bound.
TEST_F(DrawStateTest, AnIndirectCommandBufferBindsOnlyTheMetadataRecord)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    auto* vertex = vertexVariant();
    draw();
    ctx->vertexToolsDispatchPending = 1;
    ctx->vertexStageFigures.usedBuffers.set(62);
    ctx->vertexBindings.driverArguments->bufferGPUAddress[62 - 31] = 0;
    ctx->statelessMetadataPending = 1;
    std::memset(ctx->statelessMetadata, 0x5A, sizeof ctx->statelessMetadata);
    draw(vertex, true);
    EXPECT_EQ(ctx->vertexToolsDispatchPending, 1u);
    EXPECT_EQ(ctx->vertexBindings.driverArguments->bufferGPUAddress[62 - 31], 0u);
    EXPECT_EQ(ctx->statelessMetadataPending, 0u);
    // After the depth-range buffer an indirect command buffer always gets, at a 16-byte boundary.
    const uint64_t metadata = ctx->fragmentBindings.driverArguments->bufferGPUAddress[63 - 31];
    EXPECT_EQ(metadata & 15, 0u);
    EXPECT_EQ(gpuWords(metadata, 20), std::vector<uint32_t>(20, 0x5A5A5A5A));
}

// Vertex textures the program uses and the table holds enter the kick's list: a written one with usage 3,
// its compression metadata with usage 1; a texture the program does not use does not.
TEST_F(DrawStateTest, UsedVertexTexturesEnterTheSubmissionList)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    auto* vertex = vertexVariant();
    draw();
    Ref<TarnSorrelFamilyBuffer> texture = newBuffer(1 << 20), metadata = newBuffer(1 << 20), unused = newBuffer(1 << 20);
    ASSERT_TRUE(texture && metadata && unused);
    auto& b = ctx->vertexBindings;
    b.boundTextureResources[3][0] = &texture->_res;
    b.boundTextureResources[3][1] = &metadata->_res;
    b.boundTextureResources[4][0] = &unused->_res;
    for (uint32_t slot : {3u, 4u}) {
        b.userArguments->textureBoundMask.set(slot);
        ctx->dirtyBits.mark(Tarn::RenderDirtyBits::kVertex).textureBind.set(slot);
    }
    ctx->vertexStageFigures.usedTextures.set(3);
    ctx->vertexStageFigures.writtenTextures.set(3);
    ctx->dirtyBits.drawDirtyBits = bit(8);
    draw(vertex);
    auto flagsOf = [&](const GantryAllocationRecord* r) -> int64_t {
        for (const GantryResourceListEntry& e : ctx->resourceList->entries)
            if (e.record == r) return e.flags;
        return -1;
    };
    EXPECT_EQ(flagsOf(&texture->_res) & 3, 3);
    EXPECT_EQ(flagsOf(&metadata->_res) & 3, 1);
    EXPECT_EQ(flagsOf(&unused->_res), -1);
    for (uint32_t slot : {3u, 4u}) b.boundTextureResources[slot][0] = b.boundTextureResources[slot][1] = nullptr;
    b.userArguments->textureBoundMask = {};
}

// A used vertex buffer bound again enters the kick's list at the draw unless the list holds its
// allocation with the usage and holds the buffer itself: again after the list was emptied, with a usage
// the entry lacks, and in a new kick's list; a buffer whose allocation another buffer entered first is
// held as itself. The steps run in order in one pass; each checks the allocation's flags and the buffer.
TEST_F(DrawStateTest, ABufferBoundAgainIsEnteredWhereTheListNoLongerHoldsIt)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    auto* vertex = vertexVariant();
    draw();
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(256), b = newBuffer(256);
    ASSERT_TRUE(a && b);
    // Small buffers share one allocation.
    ASSERT_EQ(a->_res.kernelId, b->_res.kernelId);
    ctx->vertexStageFigures.usedBuffers.set(0);
    const auto emptyList = [&] { ctx->resourceList->clear(); };
    struct Step {
        const char* name;
        std::function<void()> before;
        TarnSorrelFamilyBuffer* bound;
        uint32_t flags;
    };
    const Step steps[] = {
        {"first binding", [] {}, a.get(), 1},
        {"another buffer of the allocation", [] {}, b.get(), 1},
        {"the first again", [] {}, a.get(), 1},
        {"after the list was emptied", emptyList, a.get(), 1},
        {"the second after the first entered the emptied list", [] {}, b.get(), 1},
        {"the first in the list emptied again", emptyList, a.get(), 1},
        {"the second, which that list does not hold yet", [] {}, b.get(), 1},
        {"written by the program", [&] { ctx->vertexStageFigures.writtenBuffers.set(0); }, b.get(), 3},
        {"in a new kick", [&] { static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->insertSplit(); }, a.get(), 3},
        {"the second in the new kick", [] {}, b.get(), 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        ctx->vertexBindings.setVertexBuffer_offset_atIndex(step.bound, 16, 0);
        draw(vertex);
        const GantryResourceList& list = *ctx->resourceList;
        const auto at = list.byKernelId.find(step.bound->_res.kernelId);
        ASSERT_NE(at, list.byKernelId.end());
        EXPECT_EQ(list.entries[at->second].flags & 3, step.flags);
        EXPECT_EQ(list.held.count(step.bound), 1u);
    }
    ctx->vertexStageFigures.usedBuffers = {};
    ctx->vertexStageFigures.writtenBuffers = {};
}

// A draw whose only change is a rebound vertex buffer: it enters the buffer in the kick's list and, when
// the program reads none of the slot's arguments and every pool has room, writes nothing before its
// draw record; when the program reads the slot, or a pool has to take a new buffer, it writes its
// records. Either way it leaves nothing dirty.
TEST_F(DrawStateTest, ADrawAfterARebindWritesRecordsOnlyWhereItsProgramOrItsRoomAsks)
{
    struct Case {
        const char* name;
        bool programReadsSlot;
        bool streamWithoutRoom;
        bool writesRecords;  // the vertex stage record, the program re-emitting its arguments
    };
    const Case cases[] = {
        {"the program reads no argument of the slot", false, false, false},
        {"the program reads the slot's argument", true, false, true},
        {"the control stream without room", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        auto* vertex = vertexVariant();
        ASSERT_TRUE(vertex && vertex->esl);
        vertex->esl->changeArgumentMasks([&](Tarn::ArgumentMasks& m) { m.bufferMask = {c.programReadsSlot ? 1u : 0u, 0}; });
        ctx->vertexStageFigures.usedBuffers.set(0);
        // A state-load program, so that a re-emission writes the vertex stage record (rasterization on
        // selects record 1).
        const auto program = installVertexStateLoadProgram();
        ASSERT_FALSE(HasFailure());
        ctx->rasterState.pipelineRasterizationEnabled = 1;
        Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(256);
        ASSERT_TRUE(buffer);
        ctx->vertexBindings.setVertexBuffer_offset_atIndex(buffer.get(), 0, 0);
        draw(vertex);
        ctx->vertexBindings.setVertexBuffer_offset_atIndex(buffer.get(), 16, 0);
        auto& vdm = ctx->dataBufferAllocator.state(Tarn::kPoolVDM);
        uint8_t* const limit = vdm.limit;
        if (c.streamWithoutRoom) vdm.limit = vdm.position;
        const uint64_t before = stream();
        draw(vertex);
        if (c.streamWithoutRoom && vdm.limit == vdm.position) vdm.limit = limit;
        if (c.streamWithoutRoom) {
            // The control stream went on in a new buffer.
            EXPECT_NE(stream(), before);
        } else if (c.writesRecords) {
            // The vertex stage record, 7 words, and nothing else.
            EXPECT_EQ(stream() - before, 28u);
            EXPECT_EQ(gpuWords(before, 2), (std::vector<uint32_t>{0x10, 0x11}));
        } else {
            EXPECT_EQ(stream(), before);
        }
        EXPECT_TRUE(ctx->dirtyBits.clean());
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        const GantryResourceList& list = *ctx->resourceList;
        const auto at = list.byKernelId.find(buffer->_res.kernelId);
        ASSERT_NE(at, list.byKernelId.end());
        EXPECT_EQ(list.entries[at->second].flags & 3, 1u);
        EXPECT_EQ(list.held.count(buffer.get()), 1u);
        ctx->vertexStageFigures.usedBuffers = {};
        ctx->vertexStageEmission.program.program = nullptr;
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// The same draw after a lone rebind at the first and at the last vertex buffer slot of the table (30):
// only the program's argument bit of the rebound slot makes it write the vertex stage record (a bit of
// another slot does not), and the slot's written bit, set after the first draw listed the buffer as read,
// gives it read and written usage in the kick's list (1 read, 2 written by the tiling half).
TEST_F(DrawStateTest, ADrawAfterALoneRebindReadsTheReboundSlotsBitsAtEitherEndOfTheTable)
{
    struct Case {
        const char* name;
        uint32_t slot;
        uint64_t argumentBits;  // the program's buffer argument mask
        bool written;           // the program writes the slot
        bool writesRecords;
        uint32_t flags;  // the buffer's usage in the kick's list
    };
    const Case cases[] = {
        {"slot 30, its argument read", 30, uint64_t{1} << 30, false, true, 1},
        {"slot 30, the argument of slot 0 read", 30, 1, false, false, 1},
        {"slot 30, written", 30, 0, true, false, 3},
        {"slot 0, the argument of slot 30 read", 0, uint64_t{1} << 30, false, false, 1},
        {"slot 0, written", 0, 0, true, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        auto* vertex = vertexVariant();
        ASSERT_TRUE(vertex && vertex->esl);
        vertex->esl->changeArgumentMasks([&](Tarn::ArgumentMasks& m) { m.bufferMask = {c.argumentBits, 0}; });
        ctx->vertexStageFigures.usedBuffers.set(c.slot);
        const auto program = installVertexStateLoadProgram();
        ASSERT_FALSE(HasFailure());
        ctx->rasterState.pipelineRasterizationEnabled = 1;
        Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(256);
        ASSERT_TRUE(buffer);
        ctx->vertexBindings.setVertexBuffer_offset_atIndex(buffer.get(), 0, c.slot);
        draw(vertex);
        // Written from here on: the entry the first draw made holds the read usage only.
        if (c.written) ctx->vertexStageFigures.writtenBuffers.set(c.slot);
        ctx->vertexBindings.setVertexBuffer_offset_atIndex(buffer.get(), 16, c.slot);
        ASSERT_EQ(ctx->dirtyBits.soleRebind, Tarn::RenderDirtyBits::kSoleVertexBuffer | c.slot);
        const uint64_t before = stream();
        draw(vertex);
        if (c.writesRecords) {
            EXPECT_EQ(stream() - before, 28u);
            EXPECT_EQ(gpuWords(before, 2), (std::vector<uint32_t>{0x10, 0x11}));
        } else {
            EXPECT_EQ(stream(), before);
        }
        EXPECT_TRUE(ctx->dirtyBits.clean());
        const GantryResourceList& list = *ctx->resourceList;
        const auto at = list.byKernelId.find(buffer->_res.kernelId);
        ASSERT_NE(at, list.byKernelId.end());
        EXPECT_EQ(list.entries[at->second].flags & 3, c.flags);
        ctx->vertexStageFigures.usedBuffers = {};
        ctx->vertexStageFigures.writtenBuffers = {};
        ctx->vertexStageEmission.program.program = nullptr;
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// A draw after one vertex or fragment buffer (slot 2) or fragment texture (slot 3) rebound with nothing
// else marked takes the binding steps of that one slot; after a new offset or inline bytes at vertex or fragment
// slot 2 alone, it takes none. Each row makes one change around the third rebind that
// those steps must still see, and runs twice in fresh passes: as it is, and with the object stage's
// record marked besides (which a vertex draw leaves alone) so that the draw takes the whole record's
// steps. Both runs must give the row's list entries worked out by hand (usage 1 read and 2 written by
// the tiling half, 4 and 8 by the fragment half), whether the draw wrote to its pools, the kick's flag
// bytes and the depth-sampled flag, and must agree on every one of them and on the bytes each pool took.
TEST_F(DrawStateTest, ADrawAfterOneRebindAloneTakesWhatTheWholeRecordsStepsTake)
{
    using Bits = Tarn::RenderDirtyBits;
    using Kick = DockyardRenderCommandLayout;
    struct Objects {
        Ref<TarnSorrelFamilyBuffer> a, b, c;
        Ref<TarnSorrelFamilyTexture> t, u;
    };
    Objects o;
    Tarn::HAL300::VertexProgramVariant* vertex = nullptr;
    Tarn::HAL300::FragmentProgramVariant* fragment = nullptr;
    struct Row {
        const char* name;
        bool texture;                  // t at fragment slot 3 (u the other texture), else a at vertex slot 2
        bool other;                    // the third rebind binds b (u) instead of a (t)
        std::function<void()> before;  // before the third rebind
        std::function<void()> after;   // after it
        bool alone;                    // the record holds the rebind alone in the plain run
        // Flags of a, b, c, t and u in the kick's list (ORed over their entries; 0: not there).
        std::array<uint32_t, 5> flags;
        bool recordsWritten;  // the draw wrote to a pool
        uint8_t vertexFlag, fragmentFlag;
        bool depthSampled;
        bool withVertex = true, withFragment = true;
        bool rebindsThird = true;  // false: the third step binds nothing
        bool depthRangesBound = false;  // the fragment driver slot of the depth ranges holds an address
        std::function<void()> first = [] {};  // before the first draw
        bool forIndirect = false;             // the last draw is an indirect command buffer's
        // The third step: 0 the rebind, 1 a new offset of vertex slot 2, 2 inline bytes at it, 3 and 4 the
        // same at fragment slot 2. 5: each rebind binds a (b) at fragment slot 2 instead, which the fragment
        // program uses.
        int third = 0;
    };
    const auto bufferSlot1 = [&](TarnSorrelFamilyBuffer* buffer) {
        ctx->vertexStageFigures.usedBuffers.set(1);
        ctx->vertexBindings.setVertexBuffer_offset_atIndex(buffer, 0, 1);
    };
    const Row rows[] = {
        {"buffer: nothing else", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false},
        {"buffer: another buffer", false, true, [] {}, [] {}, true, {1, 1, 0, 0, 0}, false, 0, 0, false},
        {"buffer: written by the program", false, false, [] {}, [&] { ctx->vertexStageFigures.writtenBuffers.set(2); }, true,
         {3, 0, 0, 0, 0}, false, 0, 0, false},
        {"buffer: the list emptied", false, false, [] {}, [&] { ctx->resourceList->clear(); }, true, {1, 0, 0, 0, 0}, false, 0, 0,
         false},
        {"buffer: another slot bound first", false, false, [&] { bufferSlot1(o.c.get()); }, [] {}, false, {1, 0, 1, 0, 0}, false,
         0, 0, false},
        {"buffer: another slot bound after", false, false, [] {}, [&] { bufferSlot1(o.c.get()); }, false, {1, 0, 1, 0, 0}, false,
         0, 0, false},
        {"buffer: another slot marked after without its word", false, false, [] {},
         [&] {
             ctx->vertexStageFigures.usedBuffers.set(1);
             ctx->vertexBindings.boundBufferResources[1] = &o.c->_res;
             ctx->dirtyBits.mark(Bits::kVertex).bufferBind.set(1);
         },
         false, {1, 0, 1, 0, 0}, false, 0, 0, false},
        {"buffer: a vertex texture's residency bit written directly", false, false, [] {},
         [&] {
             ctx->vertexStageFigures.writtenTextures.set(4);
             ctx->vertexBindings.userArguments->compressedTextureMask.set(4);
             ctx->dirtyBits.drawDirtyBits |= Bits::textureResidency(Bits::kVertex);
         },
         true, {1, 0, 0, 0, 0}, false, 1, 0, false},
        {"buffer: the program reads the slot's argument", false, false,
         [&] { vertex->esl->changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.bufferMask = {1u << 2, 0}; }); }, [] {}, true,
         {1, 0, 0, 0, 0}, true, 0, 0, false},
        {"buffer: the program does not use the slot", false, true, [&] { ctx->vertexStageFigures.usedBuffers = {}; }, [] {}, true,
         {1, 0, 0, 0, 0}, false, 0, 0, false},
        {"buffer: no vertex program", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false, false, true},
        {"buffer: written into the slot and its draw word, without a rebind, after a draw", false, false, [] {},
         [&] {
             // The slot's record and the word written directly.
             ctx->vertexBindings.boundBufferResources[2] = &o.b->_res;
             ctx->dirtyBits.drawDirtyBits = Bits::soleRebindWord(Bits::kSoleVertexBuffer);
         },
         false, {1, 0, 0, 0, 0}, false, 0, 0, false, true, true, false},
        // A vertex buffer slot's table words alone (a new offset, inline bytes): nothing to make resident.
        {"offset: nothing else", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false, true, true, true, false,
         [] {}, false, 1},
        {"offset: the program reads the slot's argument", false, false,
         [&] { vertex->esl->changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.bufferMask = {1u << 2, 0}; }); }, [] {}, true,
         {1, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, false, [] {}, false, 1},
        {"offset: another buffer bound at the slot before it", false, false,
         [&] { ctx->vertexBindings.setVertexBuffer_offset_atIndex(o.b.get(), 0, 2); }, [] {}, false, {1, 1, 0, 0, 0}, false, 0, 0,
         false, true, true, true, false, [] {}, false, 1},
        {"offset: another slot bound after", false, false, [] {}, [&] { bufferSlot1(o.c.get()); }, false, {1, 0, 1, 0, 0}, false,
         0, 0, false, true, true, true, false, [] {}, false, 1},
        {"offset: a vertex texture's residency bit written directly", false, false, [] {},
         [&] {
             ctx->vertexStageFigures.writtenTextures.set(4);
             ctx->vertexBindings.userArguments->compressedTextureMask.set(4);
             ctx->dirtyBits.drawDirtyBits |= Bits::textureResidency(Bits::kVertex);
         },
         true, {1, 0, 0, 0, 0}, false, 1, 0, false, true, true, true, false, [] {}, false, 1},
        {"offset: the program reads the depth ranges, whose slot is empty", false, false, [] {},
         [&] {
             ctx->fragmentStageFigures.depthRangeByte = 1;
             ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] = 0;
         },
         true, {1, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, true, [] {}, false, 1},
        {"offset: drawn for an indirect command buffer, the depth ranges' slot empty", false, false, [] {},
         [&] {
             ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] = 0;
         },
         true, {1, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, true, [] {}, true, 1},
        {"offset: no vertex program", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false, false, true, true,
         false, [] {}, false, 1},
        {"inline bytes: nothing else", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false, true, true, true,
         false, [] {}, false, 2},
        {"inline bytes: the program reads the slot's argument", false, false,
         [&] { vertex->esl->changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.bufferMask = {1u << 2, 0}; }); }, [] {}, true,
         {1, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, false, [] {}, false, 2},
        {"fragment offset: nothing else", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false, true, true, true,
         false, [] {}, false, 3},
        {"fragment offset: no fragment program", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false, true,
         false, true, false, [] {}, false, 3},
        {"fragment offset: the program reads the depth ranges, whose slot is empty", false, false, [] {},
         [&] {
             ctx->fragmentStageFigures.depthRangeByte = 1;
             ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] = 0;
         },
         true, {1, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, true, [] {}, false, 3},
        {"fragment bytes: nothing else", false, false, [] {}, [] {}, true, {1, 0, 0, 0, 0}, false, 0, 0, false, true, true, true,
         false, [] {}, false, 4},
        {"fragment bytes: the program reads the slot's argument", false, false,
         [&] { fragment->esl_state->changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.bufferMask = {1u << 2, 0}; }); }, [] {},
         true, {1, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, false, [] {}, false, 4},
        {"fragment bytes: a vertex buffer's offset set after", false, false, [] {},
         [&] { ctx->vertexBindings.setVertexBufferOffset_atIndex(64, 2); }, false, {1, 0, 0, 0, 0}, false, 0, 0, false, true, true,
         true, false, [] {}, false, 4},
        {"fragment buffer: nothing else", false, false, [] {}, [] {}, true, {4, 0, 0, 0, 0}, false, 0, 0, false, true, true, true,
         false, [] {}, false, 5},
        {"fragment buffer: another buffer", false, true, [] {}, [] {}, true, {4, 4, 0, 0, 0}, false, 0, 0, false, true, true, true,
         false, [] {}, false, 5},
        {"fragment buffer: written by the program", false, false, [] {}, [&] { ctx->fragmentStageFigures.writtenBuffers.set(2); },
         true, {12, 0, 0, 0, 0}, false, 0, 0, false, true, true, true, false, [] {}, false, 5},
        {"fragment buffer: the list emptied", false, false, [] {}, [&] { ctx->resourceList->clear(); }, true, {4, 0, 0, 0, 0}, false,
         0, 0, false, true, true, true, false, [] {}, false, 5},
        {"fragment buffer: the program reads the slot's argument", false, false,
         [&] { fragment->esl_state->changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.bufferMask = {1u << 2, 0}; }); }, [] {},
         true, {4, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, false, [] {}, false, 5},
        {"fragment buffer: the program does not use the slot", false, true, [&] { ctx->fragmentStageFigures.usedBuffers = {}; },
         [] {}, true, {4, 0, 0, 0, 0}, false, 0, 0, false, true, true, true, false, [] {}, false, 5},
        {"fragment buffer: no fragment program", false, true, [] {}, [] {}, true, {4, 0, 0, 0, 0}, false, 0, 0, false, true, false,
         true, false, [] {}, false, 5},
        {"fragment buffer: a vertex buffer bound after", false, false, [] {}, [&] { bufferSlot1(o.c.get()); }, false,
         {4, 0, 1, 0, 0}, false, 0, 0, false, true, true, true, false, [] {}, false, 5},
        {"fragment buffer: the program reads the depth ranges, whose slot is empty", false, false, [] {},
         [&] {
             ctx->fragmentStageFigures.depthRangeByte = 1;
             ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] = 0;
         },
         true, {4, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, true, [] {}, false, 5},
        {"fragment buffer: another buffer drawn for an indirect command buffer, the depth ranges' slot empty", false, true, [] {},
         [&] {
             ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] = 0;
         },
         true, {4, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, true, [] {}, true, 5},
        {"texture: nothing else", true, false, [] {}, [] {}, true, {0, 0, 0, 4, 0}, false, 0, 0, false},
        {"texture: another texture", true, true, [] {}, [] {}, true, {0, 0, 0, 4, 4}, false, 0, 0, false},
        {"texture: written by the program", true, false, [] {}, [&] { ctx->fragmentStageFigures.writtenTextures.set(3); }, true,
         {0, 0, 0, 12, 0}, false, 0, 1, false},
        {"texture: the list emptied", true, false, [] {}, [&] { ctx->resourceList->clear(); }, true, {0, 0, 0, 4, 0}, false, 0, 0,
         false},
        {"texture: the depth attachment", true, false, [] {}, [&] { ctx->bindingServices.depthAttachment = &o.t->_res; }, true,
         {0, 0, 0, 4, 0}, false, 0, 0, true},
        {"texture: the program reads the slot's argument", true, false,
         [&] { fragment->esl_state->changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.textureMask = {1u << 3, 0}; }); }, [] {},
         true, {0, 0, 0, 4, 0}, true, 0, 0, false},
        {"texture: the program takes the texture-set flag", true, false,
         [&] { fragment->esl_state->changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.specialBindingFlags = {Bits::kStageFlagTextureSet, 0}; }); },
         [] {}, true, {0, 0, 0, 4, 0}, true, 0, 0, false},
        {"texture: the program does not sample the slot", true, true, [&] { ctx->fragmentStageFigures.usedTextures = {}; }, [] {},
         true, {0, 0, 0, 4, 0}, false, 0, 0, false},
        {"texture: no fragment program", true, false, [] {}, [] {}, true, {0, 0, 0, 4, 0}, false, 0, 0, false, true, false},
        {"texture: the program reads the depth ranges, whose slot is empty", true, false, [] {},
         [&] {
             ctx->fragmentStageFigures.depthRangeByte = 1;
             ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] = 0;
         },
         true, {0, 0, 0, 4, 0}, true, 0, 0, false, true, true, true, true},
        {"texture: a special texture of another slot written by the program, the kick's flag byte emptied before the third",
         true, false, [&] { ctx->renderCommand->set(Kick::framebufferFlag64c, 0); }, [] {}, true, {0, 0, 0, 4, 0}, false, 0, 1,
         false, true, true, true, false,
         [&] {
             ctx->fragmentStageFigures.writtenTextures.set(5);
             ctx->fragmentBindings.userArguments->compressedTextureMask.set(5);
         }},
        {"buffer: drawn for an indirect command buffer, the depth ranges' slot empty", false, false, [] {},
         [&] {
             ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] = 0;
         },
         true, {1, 0, 0, 0, 0}, true, 0, 0, false, true, true, true, true, [] {}, true},
        // A step before the binding steps with work to do: the draw binds the stateless metadata record, or
        // publishes the descriptor pools again into their emptied slots (which these programs do not read).
        {"buffer: the stateless metadata pending", false, false, [] {}, [&] { ctx->statelessMetadataPending = 1; }, true,
         {1, 0, 0, 0, 0}, true, 0, 0, false},
        {"texture: the stateless metadata pending", true, false, [] {}, [&] { ctx->statelessMetadataPending = 1; }, true,
         {0, 0, 0, 4, 0}, true, 0, 0, false},
        {"buffer: the descriptor pools' slots emptied", false, false, [] {}, [&] { ctx->forgetDescriptorPools(); }, true,
         {1, 0, 0, 0, 0}, false, 0, 0, false},
        {"texture: the descriptor pools' slots emptied", true, false, [] {}, [&] { ctx->forgetDescriptorPools(); }, true,
         {0, 0, 0, 4, 0}, false, 0, 0, false},
    };
    struct Seen {
        std::array<uint32_t, 5> flags{};
        // Bytes the draw wrote to each pool that stayed in its buffer.
        std::array<uint64_t, Tarn::kDataBufferPools> poolBytes{};
        uint8_t vertexFlag = 0, fragmentFlag = 0;
        bool depthSampled = false, overflowed = false, depthRangesBound = false;
        // The descriptor pools' driver slots of both stages that hold an address, and whether the
        // stateless metadata is still pending.
        uint32_t poolSlots = 0;
        bool metadataPending = false;
        bool operator==(const Seen&) const = default;
    };
    const auto run = [&](const Row& row, bool wholeRecord) -> Seen {
        open();
        if (HasFatalFailure()) return {};
        vertex = vertexVariant();
        fragment = fragmentVariant();
        EXPECT_TRUE(vertex->esl && fragment->esl_state);
        // State-load programs for both stages, so that a re-emission writes their records.
        const auto program = installVertexStateLoadProgram();
        auto fragmentProgram = std::make_unique<Tarn::ESLStateLoadEncoderGen2>(Tarn::ProgramVariantType::Fragment);
        fragmentProgram->ldshdrForm = Tarn::LoadShaderEmitLong;
        EXPECT_TRUE(fragmentProgram->appendLdshdr() && fragmentProgram->finish());
        ctx->fragmentStageEmission.program.program = fragmentProgram.get();
        ctx->rasterState.pipelineRasterizationEnabled = 1;
        ctx->vertexStageFigures.usedBuffers.set(2);
        ctx->fragmentStageFigures.usedTextures.set(3);
        if (row.third == 5) ctx->fragmentStageFigures.usedBuffers.set(2);
        const auto emit = [&](bool withVertex, bool withFragment, bool forIndirect = false) {
            ctx->encodeAndEmitRenderState(withVertex ? vertex : nullptr, withFragment ? fragment : nullptr,
                                          ctx->vertexBindings.userArguments, ctx->fragmentBindings.userArguments, ctx->dirtyBits,
                                          forIndirect);
        };
        const auto rebind = [&](bool other, uint64_t offset) {
            if (row.texture) ctx->fragmentBindings.setFragmentTexture_atIndex(other ? o.u.get() : o.t.get(), 3);
            else if (row.third == 5) ctx->fragmentBindings.setFragmentBuffer_offset_atIndex(other ? o.b.get() : o.a.get(), offset, 2);
            else ctx->vertexBindings.setVertexBuffer_offset_atIndex(other ? o.b.get() : o.a.get(), offset, 2);
        };
        row.first();
        emit(true, true);
        // Entered, then found kept.
        rebind(false, 0);
        emit(true, true);
        rebind(false, 16);
        emit(true, true);
        row.before();
        const uint32_t inlineBytes[4] = {1, 2, 3, 4};
        if (row.rebindsThird) {
            if (row.third == 1) ctx->vertexBindings.setVertexBufferOffset_atIndex(48, 2);
            else if (row.third == 2) ctx->vertexBindings.setVertexBytes_length_atIndex(inlineBytes, sizeof inlineBytes, 2);
            else if (row.third == 3) ctx->fragmentBindings.setFragmentBufferOffset_atIndex(48, 2);
            else if (row.third == 4) ctx->fragmentBindings.setFragmentBytes_length_atIndex(inlineBytes, sizeof inlineBytes, 2);
            else rebind(row.other, 32);
        }
        row.after();
        if (wholeRecord) ctx->dirtyBits.mark(Bits::kObject);
        else EXPECT_EQ(ctx->dirtyBits.soleRebind != Bits::kSoleClean && ctx->dirtyBits.soleRebind != Bits::kSoleMixed, row.alone);
        uint8_t* positions[Tarn::kDataBufferPools];
        uint64_t deltas[Tarn::kDataBufferPools];
        for (uint32_t p = 0; p < Tarn::kDataBufferPools; ++p) {
            positions[p] = ctx->dataBufferAllocator.state(p).position;
            deltas[p] = ctx->dataBufferAllocator.state(p).gpuDelta;
        }
        emit(row.withVertex, row.withFragment, row.forIndirect);
        Seen seen;
        const GantryAllocationRecord* records[5] = {&o.a->_res, &o.b->_res, &o.c->_res, &o.t->_res, &o.u->_res};
        for (const GantryResourceListEntry& e : ctx->resourceList->entries)
            for (size_t i = 0; i < 5; ++i)
                if (e.record == records[i]) seen.flags[i] |= e.flags & 0xf;
        for (uint32_t p = 0; p < Tarn::kDataBufferPools; ++p) {
            const auto& state = ctx->dataBufferAllocator.state(p);
            if (positions[p] && state.gpuDelta == deltas[p] && state.position > positions[p])
                seen.poolBytes[p] = static_cast<uint64_t>(state.position - positions[p]);
        }
        seen.vertexFlag = static_cast<uint8_t>(ctx->renderCommand->get(Kick::vertexFlagByte));
        seen.fragmentFlag = static_cast<uint8_t>(ctx->renderCommand->get(Kick::framebufferFlag64c));
        seen.depthSampled = ctx->bindingServices.fragmentSamplesDepthAttachment;
        seen.overflowed = ctx->drawRecordOverflowed;
        seen.depthRangesBound =
            ctx->fragmentBindings.driverArguments->bufferGPUAddress[Tarn::kFragmentSlotDepthRanges - Tarn::FragmentDriverArgumentTable::kFirstSlot] != 0;
        for (const uint32_t slot : {47u, 48u, 51u, 52u, 54u, 55u, 57u, 66u, 68u})
            seen.poolSlots +=
                (ctx->vertexBindings.driverArguments->bufferGPUAddress[slot - Tarn::VertexDriverArgumentTable::kFirstSlot] != 0) +
                (ctx->fragmentBindings.driverArguments->bufferGPUAddress[slot - Tarn::FragmentDriverArgumentTable::kFirstSlot] != 0);
        seen.metadataPending = ctx->statelessMetadataPending == 1;
        EXPECT_TRUE(ctx->dirtyBits.clean());
        ctx->vertexStageEmission.program.program = nullptr;
        ctx->fragmentStageEmission.program.program = nullptr;
        ctx->bindingServices.depthAttachment = nullptr;
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
        return seen;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        o = {newBuffer(0x10000), newBuffer(0x10000), newBuffer(0x10000), newTexture(), newTexture()};
        ASSERT_TRUE(o.a && o.b && o.c && o.t && o.u);
        const Seen alone = run(row, false);
        ASSERT_FALSE(HasFatalFailure());
        const Seen whole = run(row, true);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(alone == whole);
        for (const Seen& seen : {alone, whole}) {
            EXPECT_EQ(seen.flags, row.flags);
            EXPECT_EQ(seen.poolBytes != decltype(seen.poolBytes){}, row.recordsWritten);
            EXPECT_EQ(seen.vertexFlag, row.vertexFlag);
            EXPECT_EQ(seen.fragmentFlag, row.fragmentFlag);
            EXPECT_EQ(seen.depthSampled, row.depthSampled);
            EXPECT_FALSE(seen.overflowed);
            EXPECT_EQ(seen.depthRangesBound, row.depthRangesBound);
            EXPECT_FALSE(seen.metadataPending);
            EXPECT_GT(seen.poolSlots, 0u);
        }
    }
}

// A draw that takes one rebind alone, with the slot kept, leaves no mark of it in any stage's record:
// a mark left behind would be taken again by the next draw that marks the stage. Slots in both halves
// of the texture masks.
TEST_F(DrawStateTest, ADrawThatTakesOneRebindAloneLeavesNoMarkOfIt)
{
    using Bits = Tarn::RenderDirtyBits;
    enum Form { kBuffer, kTexture, kOffset, kBytes, kFragmentOffset, kFragmentBytes, kFragmentBuffer };
    struct Case {
        const char* name;
        Form form;
        uint32_t slot;
    };
    const Case cases[] = {{"vertex buffer, slot 2", kBuffer, 2},
                          {"fragment texture, slot 3", kTexture, 3},
                          {"fragment texture, slot 100", kTexture, 100},
                          {"vertex buffer offset, slot 2", kOffset, 2},
                          {"inline vertex bytes, slot 2", kBytes, 2},
                          {"inline vertex bytes, slot 65", kBytes, 65},
                          {"fragment buffer offset, slot 2", kFragmentOffset, 2},
                          {"inline fragment bytes, slot 30", kFragmentBytes, 30},
                          {"fragment buffer, slot 2", kFragmentBuffer, 2},
                          {"fragment buffer, slot 65", kFragmentBuffer, 65}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        auto* vertex = vertexVariant();
        auto* fragment = fragmentVariant();
        ASSERT_TRUE(vertex->esl && fragment->esl_state);
        Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(256);
        Ref<TarnSorrelFamilyTexture> texture = newTexture();
        ASSERT_TRUE(buffer && texture);
        ctx->vertexStageFigures.usedBuffers.set(c.slot);
        ctx->fragmentStageFigures.usedTextures.set(c.slot);
        ctx->fragmentStageFigures.usedBuffers.set(c.slot);
        const auto rebindAndDraw = [&](uint64_t offset) {
            const uint32_t inlineBytes[4] = {static_cast<uint32_t>(offset), 2, 3, 4};
            uint32_t sole = 0;
            switch (c.form) {
            case kBuffer:
                ctx->vertexBindings.setVertexBuffer_offset_atIndex(buffer.get(), offset, c.slot);
                sole = Bits::kSoleVertexBuffer;
                break;
            case kTexture:
                ctx->fragmentBindings.setFragmentTexture_atIndex(texture.get(), c.slot);
                sole = Bits::kSoleFragmentTexture;
                break;
            case kOffset:
                ctx->vertexBindings.setVertexBufferOffset_atIndex(offset, c.slot);
                sole = Bits::kSoleVertexBuffer | Bits::kSoleWordsOnly;
                break;
            case kBytes:
                ctx->vertexBindings.setVertexBytes_length_atIndex(inlineBytes, sizeof inlineBytes, c.slot);
                sole = Bits::kSoleVertexBuffer | Bits::kSoleWordsOnly;
                break;
            case kFragmentOffset:
                ctx->fragmentBindings.setFragmentBufferOffset_atIndex(offset, c.slot);
                sole = Bits::kSoleFragmentBuffer | Bits::kSoleWordsOnly;
                break;
            case kFragmentBytes:
                ctx->fragmentBindings.setFragmentBytes_length_atIndex(inlineBytes, sizeof inlineBytes, c.slot);
                sole = Bits::kSoleFragmentBuffer | Bits::kSoleWordsOnly;
                break;
            case kFragmentBuffer:
                ctx->fragmentBindings.setFragmentBuffer_offset_atIndex(buffer.get(), offset, c.slot);
                sole = Bits::kSoleFragmentBuffer;
                break;
            }
            ASSERT_EQ(ctx->dirtyBits.soleRebind, sole | c.slot);
            ctx->encodeAndEmitRenderState(vertex, fragment, ctx->vertexBindings.userArguments, ctx->fragmentBindings.userArguments,
                                          ctx->dirtyBits, false);
        };
        ctx->encodeAndEmitRenderState(vertex, fragment, ctx->vertexBindings.userArguments, ctx->fragmentBindings.userArguments,
                                      ctx->dirtyBits, false);
        // Entered (the slot's steps run), found kept, then kept again (the clean draw's steps only).
        for (const uint64_t offset : {0u, 16u, 32u}) {
            SCOPED_TRACE(offset);
            rebindAndDraw(offset);
            ASSERT_FALSE(HasFatalFailure());
            for (uint32_t s = 0; s < 4; ++s) EXPECT_TRUE(ctx->dirtyBits.stage(s) == Bits::StageBits{}) << "stage " << s;
            EXPECT_EQ(ctx->dirtyBits.soleRebind, Bits::kSoleClean);
            EXPECT_TRUE(ctx->dirtyBits.clean());
        }
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        ctx->vertexStageFigures.usedBuffers = {};
        ctx->fragmentStageFigures.usedTextures = {};
        ctx->fragmentStageFigures.usedBuffers = {};
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// A draw with nothing changed keeps each pool it reserves in while the pool has exactly the draw's room,
// and moves that pool to a fresh buffer when it has one byte less. The rooms by hand, for a draw without
// a vertex program or a geometry context: the control stream 184 bytes, the vertex inline pool 31, the
// PPP pool 636, the raster token's pool 520, the table index 20, one viewport's scissor record 16 + 15
// and the depth-bias record 12 + 3.
TEST_F(DrawStateTest, AnUnchangedDrawKeepsAPoolWithExactlyItsRoomAndMovesItWithOneByteLess)
{
    struct Case {
        const char* name;
        uint32_t pool;
        uint64_t room;
    };
    const Case cases[] = {
        {"control stream", Tarn::kPoolVDM, 184},       {"vertex inline pool", Tarn::kPoolVertexInline, 31},
        {"PPP pool", Tarn::kPoolPPP, 636},             {"raster token pool", Tarn::kPoolPerCoreGroup, 520},
        {"table index pool", 9, 20},                   {"scissor table", Tarn::kPoolScissor, 31},
        {"depth-bias table", Tarn::kPoolDepthBias, 15},
    };
    for (const Case& c : cases) {
        for (const uint64_t less : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + (less ? ", one byte less" : ", exactly its room"));
            open();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_FALSE(ctx->clipState.deviceScissorTable);
            ASSERT_FALSE(ctx->rasterServices.deviceDepthBiasTable);
            ASSERT_EQ(ctx->clipRectContext.viewportCount(), 1u);
            ASSERT_EQ(ctx->dataBufferAllocator.protectionOptions(), 0u);
            draw();
            ASSERT_TRUE(ctx->dirtyBits.clean());
            auto& s = ctx->dataBufferAllocator.state(c.pool);
            ASSERT_NE(s.position, nullptr);
            ASSERT_GE(static_cast<uint64_t>(s.limit - s.position), c.room);
            uint8_t* const at = s.position;
            s.limit = at + c.room - less;
            GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
            const uint32_t before = GantryKilnCommandBufferStorageGetStats(storage).poolAllocations[c.pool];
            draw();
            EXPECT_EQ(GantryKilnCommandBufferStorageGetStats(storage).poolAllocations[c.pool], before + less);
            if (!less) {
                EXPECT_EQ(s.reservedEnd, at + c.room);
            }
            EXPECT_FALSE(ctx->drawRecordOverflowed);
            encoder->endEncoding();
            cb->commit();
            encoder = nullptr;
            cb = nullptr;
        }
    }
}

// A draw that finds its submission list or a per-pass table full restarts the pass once (the split
// handlers run once, with the reason) and then sends the whole state of the new pass.
TEST_F(DrawStateTest, AFullListOrTableRestartsThePassOnceThenEmitsAll)
{
    struct Case {
        const char* name;
        bool geometryContext;
        int full;  // 0 submission list, 1 scissor records, 2 depth-bias records
        uint64_t reason;
    } cases[] = {
        {"full submission list", false, 0, Tarn::kSplitReasonResourceList},
        {"full submission list with a geometry context", true, 0, Tarn::kSplitReasonResourceList},
        {"65535 scissor records", false, 1, Tarn::kSplitReasonScissorTable},
        {"65535 depth-bias records", false, 2, Tarn::kSplitReasonDepthBiasTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw();
        if (c.geometryContext) {
            ctx->geometryContext.setCallbacks([c = ctx] { return new Tarn::HAL300::HWGeometryPipelineContextA(*c); },
                                              [](Tarn::HAL300::HWGeometryPipelineContextA* g) { delete g; });
            ASSERT_NE(ctx->geometryContext.object(), nullptr);
        }
        GantryResourceList* list = ctx->resourceList;
        ASSERT_NE(list, nullptr);
        const size_t capacity = list->capacity;
        if (c.full == 0) list->capacity = list->entries.size();
        if (c.full == 1) ctx->clipState.passScissorRecordBytes = 65535 * 16;
        if (c.full == 2) ctx->rasterServices.passDepthBiasRecords = 65535;
        std::vector<uint64_t> reasons;
        ctx->addSplitHandler([&](KLNRenderCommandEncoder*, uint64_t r) {
            reasons.push_back(r);
            list->capacity = capacity;
        });
        const uint32_t passes = ctx->hardwarePassCount;
        draw();
        EXPECT_EQ(ctx->hardwarePassCount, passes + 1);
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_NE(reasons[0] & c.reason, 0u);
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        // The restarted pass marks every group: the draw ends with the table indices and the
        // depth-bounds address.
        const Pointer last = pointerAt(stream() - 8), table = pointerAt(stream() - 16);
        EXPECT_EQ(last.length, 3u);
        EXPECT_EQ(gpuWords(last.address, 1)[0], 0x00000400u);
        EXPECT_EQ(table.length, 5u);
        EXPECT_EQ(gpuWords(table.address, 1)[0], 0x00000300u);
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// Device-wide tables: a draw looks its depth-bias triple and its scissor set up, then restarts the pass
// (its list is full); the restart resets whichever table is full, so the draw's table record must point
// into the table the new kick holds, at a record that holds the draw's values.
TEST_F(DrawStateTest, ARestartThatResetsADeviceTableLooksTheDrawsEntryUpAgain)
{
    core->_deviceDepthBiasTableSwitch = true;
    core->_deviceScissorTableSwitch = true;
    core->createConnectionDependentMembers();
    // A scissor of x 3-21, y 5-13 on the 64 x 32 target: record words (x0 << 16 | x1), (y0 << 16 | y1).
    const KLNScissorRect drawn{3, 5, 18, 8}, other{1, 1, 9, 9};
    const uint32_t scissorWords[2] = {(3u << 16) | 21u, (5u << 16) | 13u};
    // Depth bias 3.0, slope 0.5, clamp 0 (no 16-bit depth attachment: the bias is written as given).
    const uint32_t biasWords[3] = {0x40400000u, 0x3f000000u, 0};
    for (const bool scissorSide : {false, true}) {
        SCOPED_TRACE(scissorSide ? "scissor table full" : "depth-bias table full");
        open();
        ASSERT_FALSE(HasFatalFailure());
        auto* api = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get());
        Tarn::DepthBiasTable& biasTable = *core->_depthBiasTable;
        Tarn::ScissorTable& scissorTable = *core->_scissorTable;
        // The drawn triple and scissor set go in after other ones, so that their indices in a fresh table
        // differ from those in the full one.
        api->setDepthBias_slopeScale_clamp(1.0f, 0.0f, 0.0f);
        api->setScissorRect(other);
        draw();
        api->setDepthBias_slopeScale_clamp(3.0f, 0.5f, 0.0f);
        api->setScissorRect(drawn);
        draw();
        api->setDepthBias_slopeScale_clamp(1.0f, 0.0f, 0.0f);
        api->setScissorRect(other);
        draw();
        // Fill one table past 65,534 entries with other values.
        if (scissorSide) {
            const Tarn::DeviceTableRef ref = ctx->clipState.passScissorTable;
            for (uint32_t i = 0; scissorTable.entryCount() < 65535; ++i) {
                Tarn::scissorMapInfo key;
                key.count = std::min<uint32_t>(16, 65535 - scissorTable.entryCount());
                key.records[0].set(Tarn::ScissorRecordLayout::x1, 0x8000 + i);
                ASSERT_TRUE(scissorTable.findOrCreateScissorIndex(key, ref).found);
            }
        } else {
            const Tarn::DeviceTableRef ref = ctx->rasterServices.passDepthBiasTable;
            for (uint32_t i = 0; biasTable.entryCount() < 65535; ++i)
                ASSERT_TRUE(biasTable.findOrCreateDepthBiasIndex({float(i) + 100.0f, 0, 0}, ref).found);
        }
        // The next draw finds both entries, then restarts the pass for its full list.
        api->setScissorRect(drawn);
        api->setDepthBias_slopeScale_clamp(3.0f, 0.5f, 0.0f);
        GantryResourceList* list = ctx->resourceList;
        const size_t capacity = list->capacity;
        list->capacity = list->entries.size();
        ctx->addSplitHandler([&](KLNRenderCommandEncoder*, uint64_t) { list->capacity = capacity; });
        const uint32_t passes = ctx->hardwarePassCount;
        draw();
        ASSERT_EQ(ctx->hardwarePassCount, passes + 1);
        EXPECT_LT(scissorSide ? scissorTable.entryCount() : biasTable.entryCount(), 64u);
        const Pointer table = pointerAt(stream() - 16);
        ASSERT_EQ(table.length, 5u);
        const std::vector<uint32_t> w = gpuWords(table.address, 5);
        ASSERT_EQ(w[0], 0x00000300u);
        const uint64_t biasAt = (uint64_t{w[1] >> 16} << 32) | w[2], scissorAt = (uint64_t{w[3] >> 16} << 32) | w[4];
        EXPECT_EQ(gpuWords(biasAt, 3), std::vector<uint32_t>(biasWords, biasWords + 3));
        EXPECT_EQ(gpuWords(scissorAt, 2), std::vector<uint32_t>(scissorWords, scissorWords + 2));
        // Both inside the tables the new kick names.
        const uint64_t biasBase = ctx->renderCommand->get(DockyardRenderCommandLayout::depthBiasTableAddress);
        const uint64_t scissorBase = ctx->renderCommand->get(DockyardRenderCommandLayout::scissorTableAddress);
        EXPECT_GE(biasAt, biasBase);
        EXPECT_LT(biasAt, biasBase + Tarn::kDepthBiasTableBytes);
        EXPECT_GE(scissorAt, scissorBase);
        EXPECT_LT(scissorAt, scissorBase + Tarn::kScissorTableBytes);
        // The full table was reset: the draw's entry is one of its first.
        if (scissorSide) EXPECT_LT(scissorAt - scissorBase, 16u * 4);
        else EXPECT_EQ(biasAt, biasBase);
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// A list that stays full after the restart: the draw restarts the pass only once, writes what its
// reservations hold and reports the overflow.
TEST_F(DrawStateTest, AListStillFullAfterTheRestartIsReportedNotRestartedAgain)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    // What a kick of the pass enters when it begins: the restarted kick's own list holds one entry more.
    const size_t atBegin = ctx->resourceList->entries.size();
    draw();
    GantryResourceList* list = ctx->resourceList;
    ASSERT_NE(list, nullptr);
    const size_t capacity = list->capacity;
    uint32_t splits = 0;
    ctx->addSplitHandler([&](KLNRenderCommandEncoder*, uint64_t) {
        ++splits;
        ctx->resourceList->capacity = atBegin + 1;
    });
    list->capacity = list->entries.size();
    const uint32_t passes = ctx->hardwarePassCount;
    draw();
    EXPECT_EQ(splits, 1u);
    EXPECT_EQ(ctx->hardwarePassCount, passes + 1);
    EXPECT_TRUE(ctx->drawRecordOverflowed);
    ASSERT_NE(ctx->commandBufferCore, nullptr);
    EXPECT_TRUE(ctx->commandBufferCore->dataBufferOverflowed);
    ctx->resourceList->capacity = capacity;
    list->capacity = capacity;
}

// With the ISP words re-sent, a fragment program whose second command flag byte is 1 (for an indirect
// command buffer: the device's byte) sets bit 16 of the render command's flag word while the front face's
// depth compare field (bits 24-26) is 0.
TEST_F(DrawStateTest, AFragmentProgramAsksForFlagBit16OnlyWithoutADepthCompare)
{
    struct Case {
        const char* name;
        uint8_t flagByte;
        uint32_t frontFace;
        bool set;
        bool forIndirectCommandBuffer = false;
        uint8_t deviceByte = 0;
    } cases[] = {
        {"flag byte 1, compare field 0", 1, 0x00200000, true},
        {"flag byte 1, compare field 7", 1, 0x07200000, false},
        {"flag byte 0", 0, 0x00200000, false},
        // An indirect command buffer's state asks when the device's byte is set, whatever the program's.
        {"indirect command buffer, device byte 1, compare field 0", 0, 0x00200000, true, true, 1},
        {"indirect command buffer, device byte 1, compare field 7", 0, 0x07200000, false, true, 1},
        {"indirect command buffer, device byte 0, flag byte 1", 1, 0x00200000, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        auto* fragment = fragmentVariant();
        draw();
        using Kick = DockyardRenderCommandLayout;
        ctx->renderCommand->set(Kick::renderAreaControl, ctx->renderCommand->get(Kick::renderAreaControl) & ~bit(16));
        ctx->fragmentStageFigures.secondCommandFlagByte = c.flagByte;
        ctx->rasterState.words.frgFaceCtl[0] = c.frontFace;
        ctx->dirtyBits.drawDirtyBits = Tarn::kDrawDirtyISPState;
        core->_indirectCommandBufferWideLines = c.deviceByte;
        ctx->encodeAndEmitRenderState(nullptr, fragment, ctx->vertexBindings.userArguments,
                                      ctx->fragmentBindings.userArguments, ctx->dirtyBits, c.forIndirectCommandBuffer);
        core->_indirectCommandBufferWideLines = 0;
        EXPECT_EQ((ctx->renderCommand->get(Kick::renderAreaControl) & bit(16)) != 0, c.set);
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// Stages of the bound pipeline whose runtime state asks for the built-in state OR the inverse of the
// device's byte (the context's copy from its creation) into the kick's vertex (0x244) and fragment
// (0x64c) flag bytes.
TEST_F(DrawStateTest, BuiltInStateStagesMarkTheKickFlagBytes)
{
    struct Case {
        const char* name;
        uint8_t vertex, fragment, device;
        uint8_t at244, at64c;
    } cases[] = {
        {"the vertex stage asks", 1, 0, 0, 1, 0},
        {"the fragment stage asks", 0, 1, 0, 0, 1},
        {"both ask, the device byte is set", 1, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core->_builtinStateFlag = c.device;
        open();
        ASSERT_FALSE(HasFatalFailure());
        Tarn::RenderPipeline pipeline;
        pipeline.loader_runtime_states[Tarn::RenderPipeline::kVertexStage].emplace_back().requires_builtin_state = c.vertex;
        pipeline.loader_runtime_states[Tarn::RenderPipeline::kFragmentStage].emplace_back().requires_builtin_state = c.fragment;
        ctx->renderPipeline = &pipeline;
        draw();
        const std::span<uint8_t> kick = ctx->renderCommand->bytes();
        EXPECT_EQ(kick[200 + 0x244], c.at244);
        EXPECT_EQ(kick[200 + 0x64c], c.at64c);
        ctx->renderPipeline = nullptr;
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
    core->_builtinStateFlag = 0;
}

// The stages asking for the built-in state follow the pipeline bound between the draws of one pass: a
// draw after another pipeline is bound marks the flag bytes of that pipeline's stages (0x244 vertex,
// 0x64c fragment; a byte keeps what an earlier draw of the kick marked).
TEST_F(DrawStateTest, BuiltInStateFlagBytesFollowThePipelineBoundBetweenDraws)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    Tarn::RenderPipeline pipelines[3];
    const uint8_t asks[3][2] = {{0, 0}, {1, 0}, {0, 1}};  // vertex, fragment
    for (int i = 0; i < 3; ++i) {
        pipelines[i].loader_runtime_states[Tarn::RenderPipeline::kVertexStage].emplace_back().requires_builtin_state = asks[i][0];
        pipelines[i].loader_runtime_states[Tarn::RenderPipeline::kFragmentStage].emplace_back().requires_builtin_state = asks[i][1];
    }
    struct Step {
        int pipeline;
        uint8_t at244, at64c;
    } steps[] = {{0, 0, 0}, {0, 0, 0}, {1, 1, 0}, {1, 1, 0}, {2, 1, 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pipeline);
        ctx->renderPipeline = &pipelines[step.pipeline];
        draw();
        const std::span<uint8_t> kick = ctx->renderCommand->bytes();
        EXPECT_EQ(kick[200 + 0x244], step.at244);
        EXPECT_EQ(kick[200 + 0x64c], step.at64c);
    }
    ctx->renderPipeline = nullptr;
}

// A fragment program that reads the viewport depth ranges (it uses driver slot 35) gets the 132-byte
// depth-range block at its draw: the viewport count, then 16 pairs, all bytes 0xff while the depth clip
// mode is clip; a program that does not use the slot gets none.
TEST_F(DrawStateTest, AFragmentProgramReadingTheDepthRangesGetsTheirBlock)
{
    for (const bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "uses slot 35" : "does not use slot 35");
        open();
        ASSERT_FALSE(HasFatalFailure());
        Tarn::HAL300::FragmentProgramVariant* fragment = fragmentVariant();
        ASSERT_TRUE(fragment->esl_state);
        if (reads) fragment->esl_state->stageBufferMask[0] |= bit(35);
        Tarn::RenderPipeline pipeline;
        pipeline.fragment_variant = fragment;
        ctx->setRenderPipelineStateCommon(&pipeline);
        const uint64_t& slot = ctx->fragmentBindings.driverArguments->bufferGPUAddress[35 - Tarn::FragmentDriverArgumentTable::kFirstSlot];
        ctx->encodeAndEmitRenderState(nullptr, fragment, ctx->vertexBindings.userArguments, ctx->fragmentBindings.userArguments,
                                      ctx->dirtyBits, false);
        EXPECT_EQ(slot != 0, reads);
        if (reads && slot) {
            std::vector<uint32_t> want(33, 0xffffffffu);
            want[0] = 1;  // the pass's one viewport
            EXPECT_EQ(gpuWords(slot, 33), want);
        }
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// ---- the newer instance's argument tables ------------------------------------------------------------

class DrawStateNextTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        if (HasFatalFailure()) return;
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
        encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
        ASSERT_TRUE(encoder);
        ctx = encoder->_impl;
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override
    {
        if (encoder) encoder->endEncoding();
        encoder = nullptr;
        if (cb && !cb->isEnded()) commit4(cb.get());
        cb = nullptr;
        NewGenerationTest::TearDown();
    }
    void draw(Tarn::HAL300::ConfigurableLayoutUserArgumentTable* vertexTable,
              Tarn::HAL300::ConfigurableLayoutUserArgumentTable* fragmentTable)
    {
        ctx->encodeAndEmitRenderState(nullptr, nullptr, vertexTable, fragmentTable, ctx->dirtyBits, false);
    }
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder;
    Tarn::HAL300::RenderContextB* ctx = nullptr;
};

// A table is taken (marked as used by a command, its tag kept) when its change tag moved; a draw after
// which the tag stayed takes nothing; a saturated tag is taken at every draw.
TEST_F(DrawStateNextTest, ArgumentTablesAreTakenWhenTheirChangeTagMoves)
{
    Tarn::HAL300::ConfigurableLayoutUserArgumentTable vertexTable, fragmentTable;
    vertexTable.bufferCount = 3;
    vertexTable.changeCount = 7;
    fragmentTable.changeCount = ~uint64_t{0};
    struct Step {
        const char* name;
        uint64_t vertexTag;
        uint8_t vertexTaken, fragmentTaken;
    } steps[] = {
        {"first draw takes both", 7, 1, 1},
        {"unchanged tag: only the saturated table", 7, 0, 1},
        {"moved tag: both", 8, 1, 1},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        vertexTable.changeCount = st.vertexTag;
        vertexTable.changeFlag = 0;
        fragmentTable.changeFlag = 0;
        draw(&vertexTable, &fragmentTable);
        EXPECT_EQ(vertexTable.changeFlag.load(), st.vertexTaken);
        EXPECT_EQ(fragmentTable.changeFlag.load(), st.fragmentTaken);
        EXPECT_EQ(ctx->emittedArgumentTableTags[0], st.vertexTag);
    }
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The flags of a record in a Gantry list, or -1 when the list does not hold it.
int64_t listFlags(const GantryResourceList* list, const GantryAllocationRecord& record)
{
    if (!list) return -1;
    const auto it = list->byKernelId.find(record.kernelId);
    return it == list->byKernelId.end() ? -1 : int64_t{list->entries[it->second].flags};
}

// The device's always-resident allocations: every classic kick adds both lists at its start (usage 0x80)
// and keeps their generation; an allocation added later joins the kick at the next draw.
TEST_F(DrawStateTest, AlwaysResidentAllocationsJoinTheKickAndTheDrawAfterAChange)
{
    Tarn::AlwaysResidentAllocations& lists = core->_alwaysResident;
    // Buffers of their own allocations (small ones share one).
    constexpr uint64_t kOwn = 1 << 20;
    Ref<TarnSorrelFamilyBuffer> first = newBuffer(kOwn), second = newBuffer(kOwn), later = newBuffer(kOwn);
    lists.add(0, &first->_res);
    lists.add(1, &second->_res);
    open();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(listFlags(ctx->resourceList, first->_res), 0x80);
    EXPECT_EQ(listFlags(ctx->resourceList, second->_res), 0x80);
    EXPECT_EQ(ctx->residentGeneration, lists.generation());

    lists.add(1, &later->_res);
    EXPECT_EQ(listFlags(ctx->resourceList, later->_res), -1);
    draw();
    EXPECT_EQ(listFlags(ctx->resourceList, later->_res), 0x80);
    EXPECT_EQ(ctx->residentGeneration, lists.generation());
    lists.remove(0, &first->_res);
    lists.remove(1, &second->_res);
    lists.remove(1, &later->_res);
}

// Depth ranges of a draw whose pool cannot grow (its list is full) bind nothing and the draw is
// reported as overflowed, as a record without room is; with room the same draw binds them at
// fragment driver slot 35.
TEST_F(DrawStateTest, DepthRangesWithoutRoomOverflowTheDraw)
{
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "pool with room" : "pool that cannot grow");
        open();
        ASSERT_FALSE(HasFatalFailure());
        Ref<TarnSorrelFamilyCommandBuffer> other = newCommandBuffer();
        GantryKilnCommandBufferStorage* storage = other->commandBufferStorage();
        Tarn::DataBufferPoolConfig table[Tarn::kDataBufferPools];
        for (auto& k : table) k = {1024, 0, 0, 1};
        Tarn::HAL300::DataBufferAllocator tight(table, storage, storage->resourceList, 0);
        storage->resourceList->capacity = storage->resourceList->entries.size();
        if (!room) ctx->rasterServices.dataBuffers = &tight;
        uint64_t& slot = ctx->fragmentBindings.driverArguments->bufferGPUAddress[35 - Tarn::FragmentDriverArgumentTable::kFirstSlot];
        slot = 0;
        draw(nullptr, true);
        ctx->rasterServices.dataBuffers = &ctx->dataBufferAllocator;
        EXPECT_EQ(slot != 0, room);
        EXPECT_EQ(ctx->drawRecordOverflowed, !room);
        ASSERT_NE(ctx->commandBufferCore, nullptr);
        EXPECT_EQ(ctx->commandBufferCore->dataBufferOverflowed, !room);
        storage->resourceList->capacity = GantryResourceList::kDefaultCapacity;
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

// The newer instance adds them only once a pipeline is bound: not at the pass's start nor at a draw
// before that, then at the first draw after the binding, and at the start of every later kick.
TEST_F(DrawStateNextTest, AlwaysResidentAllocationsWaitForABoundPipeline)
{
    Tarn::AlwaysResidentAllocations& lists = core->_alwaysResident;
    Ref<TarnSorrelFamilyBuffer> resident = newBuffer(1 << 20);
    lists.add(0, &resident->_res);
    EXPECT_FALSE(ctx->residentGeneration.has_value());
    draw(nullptr, nullptr);
    EXPECT_EQ(listFlags(ctx->resourceList, resident->_res), -1);

    Tarn::RenderPipeline pipeline;
    ctx->setRenderPipelineStateCommon(&pipeline);
    ASSERT_TRUE(ctx->pipelineBound);
    draw(nullptr, nullptr);
    EXPECT_EQ(listFlags(ctx->resourceList, resident->_res), 0x80);
    EXPECT_EQ(ctx->residentGeneration, lists.generation());

    ctx->restartRenderPass(ctx->dirtyBits.drawDirtyBits, 0, true);
    EXPECT_EQ(ctx->residentGeneration, lists.generation());
    // The pass ends while the pipeline lives.
    encoder->endEncoding();
    encoder = nullptr;
    lists.remove(0, &resident->_res);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The clear after a draw empties every field of each marked stage's record: a field it missed would
// carry a slot or flag into the next draw.
TEST(RenderDirtyBitsTest, ClearEmptiesEveryFieldOfTheMarkedStages)
{
    using Bits = Tarn::RenderDirtyBits;
    const std::vector<std::function<void(Bits::StageBits&)>> fields = {
        [](Bits::StageBits& b) { b.bufferDirty.set(127); },
        [](Bits::StageBits& b) { b.textureDirty.set(0); },
        [](Bits::StageBits& b) { b.samplerDirty.set(64); },
        [](Bits::StageBits& b) { b.bufferBind.set(63); },
        [](Bits::StageBits& b) { b.textureBind.set(100); },
        [](Bits::StageBits& b) { b.flags = Bits::kStageFlagTextureSet; },
        [](Bits::StageBits& b) { b.reserved = 0x8000000000000001u; },
    };
    for (size_t f = 0; f < fields.size(); ++f) {
        SCOPED_TRACE(f);
        Bits bits;
        fields[f](bits.mark(Bits::kObject));
        fields[f](bits.mark(Bits::kFragment));
        bits.drawDirtyBits = Bits::argumentsChanged(Bits::kObject);
        bits.clear();
        EXPECT_TRUE(bits.clean());
        for (uint32_t s = Bits::kVertex; s <= Bits::kFragment; ++s) EXPECT_TRUE(bits.stage(s) == Bits::StageBits{}) << s;
    }
}

}  // namespace

// A draw with nothing dirty still takes a step that is pending alone: the vertex or fragment stage's
// tools scratch record (16 bytes at the next 16-byte boundary of its inline pool, slot 62, its first
// word the tools buffer of slot 67), or the variant's figures of a vertex stage bound anew.
TEST_F(DrawStateTest, ADrawWithNothingDirtyTakesAStepPendingAlone)
{
    enum Pending { kVertexTools, kFragmentTools, kVariantFigures };
    const struct Row {
        const char* name;
        Pending pending;
    } rows[] = {{"vertex tools record", kVertexTools}, {"fragment tools record", kFragmentTools}, {"vertex variant's figures", kVariantFigures}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        auto* vertex = vertexVariant();
        auto* fragment = fragmentVariant();
        const auto drawBoth = [&] {
            ctx->encodeAndEmitRenderState(vertex, fragment, ctx->vertexBindings.userArguments, ctx->fragmentBindings.userArguments,
                                          ctx->dirtyBits, false);
        };
        // The vertex stage's program is the variant's (as a pipeline binding it makes it).
        ASSERT_TRUE(vertex->esl);
        ctx->vertexStageEmission.program.state = vertex->esl.get();
        drawBoth();
        drawBoth();
        ASSERT_EQ(ctx->dirtyBits.drawDirtyBits, 0u);
        ASSERT_TRUE(ctx->vertexStageFigures.variantFiguresTaken);
        ASSERT_EQ(ctx->statelessMetadataPending, 0u);
        uint64_t* const slots = row.pending == kFragmentTools ? ctx->fragmentBindings.driverArguments->bufferGPUAddress
                                                              : ctx->vertexBindings.driverArguments->bufferGPUAddress;
        const uint32_t pool = row.pending == kFragmentTools ? Tarn::kPoolFragmentInline : Tarn::kPoolVertexInline;
        if (row.pending == kVertexTools || row.pending == kFragmentTools) {
            (row.pending == kVertexTools ? ctx->vertexToolsDispatchPending : ctx->fragmentToolsDispatchPending) = 1;
            (row.pending == kVertexTools ? ctx->vertexStageFigures : ctx->fragmentStageFigures).usedBuffers.set(62);
            slots[67 - 31] = 0x000000ab12345670ull;
            slots[62 - 31] = 0;
        } else {
            ctx->vertexStageFigures.variantFiguresTaken = false;
            ctx->vertexStageFigures.vertexStageRecords[0][0] = 0xdeadbeef;
        }
        const uint64_t at = (ctx->dataBufferAllocator.getGPUAddress(pool) + 15) & ~uint64_t{15};
        drawBoth();
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        if (row.pending == kVariantFigures) {
            EXPECT_TRUE(ctx->vertexStageFigures.variantFiguresTaken);
            EXPECT_EQ(ctx->vertexStageFigures.vertexStageRecords[0][0], vertex->drawStageRecords[0][0]);
            EXPECT_NE(vertex->drawStageRecords[0][0], 0xdeadbeefu);
        } else {
            EXPECT_EQ(ctx->vertexToolsDispatchPending, 0u);
            EXPECT_EQ(ctx->fragmentToolsDispatchPending, 0u);
            EXPECT_EQ(slots[62 - 31], at);
            EXPECT_EQ(gpuWords(at, 4), (std::vector<uint32_t>{0x12345670, 0xab, 0, 0}));
        }
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
}

}  // namespace TarnTest
