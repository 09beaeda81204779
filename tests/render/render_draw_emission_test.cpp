// What a draw publishes and emits besides the PPP records: the device's descriptor pools in both stages'
// driver slots and the render command's sampler pool words (again in a pass the draw restarted), the
// vertex stage record and stage word its variant gives, the gathered argument block, the special-texture
// flag bytes, the depth bounce buffer and the raster token's length for several viewports. Words are
// read raw and compared with values worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "isa/esl_state_load_encoder.h"
#include "memory/tarna_mempool_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/rasterization_rate_map_descriptor.h"
#include "platform/kiln/texture_descriptor.h"
#include "render/render_context.h"
#include "programs/variants/user_program_variants.h"
#include "render/rasterization_rate_map.h"
#include "render/tarna_render_context.h"
#include "texture/tarna_texture.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;
using Kick = DockyardRenderCommandLayout;

class DrawEmissionTest : public SubmissionTest {
protected:
    void TearDown() override
    {
        close();
        variants.clear();
        fragments.clear();
        SubmissionTest::TearDown();
    }
    void open(const KLNCommandBufferDescriptor* descriptor = nullptr)
    {
        cb = descriptor ? driverBuffer(queue->commandBufferWithDescriptor(*descriptor)) : newCommandBuffer();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        ctx = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(ctx->renderCommand, nullptr);
    }
    void close()
    {
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
    void draw(bool forIndirectCommandBuffer = false, const Tarn::HAL300::VertexProgramVariant* vertex = nullptr)
    {
        ctx->encodeAndEmitRenderState(vertex, nullptr, ctx->vertexBindings.userArguments,
                                      ctx->fragmentBindings.userArguments, ctx->dirtyBits, forIndirectCommandBuffer);
    }
    // A mutable rasterization-rate map of one layer over the 64 x 32 screen.
    Ref<TarnSorrelFamilyRasterizationRateMap> mutableRateMap()
    {
        KLNRasterizationRateMapDescriptor d;
        d.screenSize = {64, 32, 1};
        d.layers.resize(1);
        d.layers[0].horizontalSampleStorage = {1.0f, 1.0f};
        d.layers[0].verticalSampleStorage = {1.0f};
        d.skipSampleValidationAndApplySampleAtTileGranularity = true;
        d.mutability = 1;
        return device->newRasterizationRateMapWithDescriptor(&d);
    }
    // A finished vertex program of one long-header load, owned by the fixture.
    Tarn::ESLStateLoadEncoderGen2* longHeaderProgram()
    {
        auto program = std::make_unique<Tarn::ESLStateLoadEncoderGen2>(Tarn::ProgramVariantType::Vertex);
        program->ldshdrForm = Tarn::LoadShaderEmitLong;
        EXPECT_TRUE(program->appendLdshdr());
        EXPECT_TRUE(program->finish());
        programs.push_back(std::move(program));
        return programs.back().get();
    }
    Tarn::HAL300::VertexProgramVariant* vertexVariant()
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(256, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        const TKCDeserializedReply& r = *parsed.back();
        variants.push_back(std::make_unique<Tarn::HAL300::VertexProgramVariant>(
            *device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), nullptr, Tarn::VsStateConfigGen3(r), false,
            nullptr, false));
        return variants.back().get();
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
        fragments.push_back(std::make_unique<Tarn::HAL300::FragmentProgramVariant>(
            *device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), key, nullptr, nullptr));
        return fragments.back().get();
    }
    // Driver slot `slot` of a stage: its GPU address and its resource record.
    template <class Stage>
    static uint64_t slotAddress(const Stage& s, uint32_t slot)
    {
        return s.driverArguments->bufferGPUAddress[slot - 31];
    }
    int64_t listFlags(const GantryAllocationRecord& r) const
    {
        const GantryResourceList* list = ctx->resourceList;
        if (!list) return -1;
        const auto it = list->byKernelId.find(r.kernelId);
        return it == list->byKernelId.end() ? -1 : int64_t{list->entries[it->second].flags};
    }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    RenderContextA* ctx = nullptr;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::HAL300::VertexProgramVariant>> variants;
    std::vector<std::unique_ptr<Tarn::HAL300::FragmentProgramVariant>> fragments;
    std::vector<std::unique_ptr<Tarn::ESLStateLoadEncoderGen2>> programs;
};

// The texture-descriptor pool's three part buffers land in driver slots 47, 48 and 51 of both stages,
// with their allocations as the slots' records. A draw for an indirect command buffer (whose commands
// reach the pool past the slots) also enters them in the kick's list, read-only driver usage; a plain
// draw lists them too, as the device's pools share one allocation with the pipeline-handle pools that
// every kick lists.
TEST_F(DrawEmissionTest, TexturePoolChunksArePublishedInBothStages)
{
    Tarn::MempoolCore::RangeAllocation slot(*core->_textureDescriptorPool, 1, 0);
    ASSERT_TRUE(slot);
    struct Case {
        const char* name;
        bool forIndirectCommandBuffer;
        int64_t listed;
    } cases[] = {{"a plain draw", false, 0x80}, {"a draw for an indirect command buffer", true, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw(c.forIndirectCommandBuffer);
        const uint32_t slots[3] = {47, 48, 51};
        for (uint32_t part = 0; part < 3; ++part) {
            SCOPED_TRACE(part);
            const TarnBuffer* b = core->_textureDescriptorPool->partBuffer(part);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(slotAddress(ctx->vertexBindings, slots[part]), b->_res.gpuAddress);
            EXPECT_EQ(slotAddress(ctx->fragmentBindings, slots[part]), b->_res.gpuAddress);
            EXPECT_EQ(ctx->vertexBindings.boundBufferResources[slots[part]], &b->_res);
            EXPECT_EQ(ctx->fragmentBindings.boundBufferResources[slots[part]], &b->_res);
            EXPECT_EQ(listFlags(b->_res), c.listed);
        }
        close();
    }
}

// The sampler pool goes to slot 52 and to the render command's pool address, its count word being the
// sampler count plus one. A draw after the pool grew into new storage publishes the new buffer; a draw
// with nothing changed rewrites nothing.
TEST_F(DrawEmissionTest, SlotFiftyTwoFollowsTheSamplerPoolAcrossAGrowth)
{
    Tarn::SamplerMempool& pool = *core->_samplerPool;
    std::vector<Tarn::MempoolCore::RangeAllocation> held;
    held.emplace_back(pool, 1, 0);
    ASSERT_TRUE(held.back());
    const uint32_t before = pool.allocationCount();
    open();
    ASSERT_FALSE(HasFatalFailure());
    draw();
    const uint64_t first = pool.partBuffer(0)->_res.gpuAddress;
    EXPECT_EQ(slotAddress(ctx->vertexBindings, 52), first);
    EXPECT_EQ(slotAddress(ctx->fragmentBindings, 52), first);
    EXPECT_EQ(ctx->renderCommand->get(Kick::samplerPoolAddress), first);
    EXPECT_EQ(ctx->renderCommand->get(Kick::samplerPoolCount), before + 1);

    // Past the first 16 slots the pool moves to a larger buffer.
    const uint32_t capacity = pool.capacity();
    while (pool.capacity() == capacity) {
        held.emplace_back(pool, 1, 0);
        ASSERT_TRUE(held.back());
    }
    const TarnBuffer* grown = pool.partBuffer(0);
    ASSERT_NE(grown->_res.gpuAddress, first);
    draw();
    EXPECT_EQ(slotAddress(ctx->vertexBindings, 52), grown->_res.gpuAddress);
    EXPECT_EQ(slotAddress(ctx->fragmentBindings, 52), grown->_res.gpuAddress);
    EXPECT_EQ(ctx->vertexBindings.boundBufferResources[52], &grown->_res);
    EXPECT_EQ(ctx->renderCommand->get(Kick::samplerPoolAddress), grown->_res.gpuAddress);
    EXPECT_EQ(ctx->renderCommand->get(Kick::samplerPoolCount), pool.allocationCount() + 1);

    // Unchanged: a slot rewritten by hand stays as it is.
    ctx->vertexBindings.driverArguments->bufferGPUAddress[52 - 31] = 0x1230;
    draw();
    EXPECT_EQ(slotAddress(ctx->vertexBindings, 52), 0x1230u);
    ctx->vertexBindings.driverArguments->bufferGPUAddress[52 - 31] = grown->_res.gpuAddress;
}

// A draw that restarts the pass finds the new kick's pool slots emptied by its start: it publishes
// them again and enters their chunks in the new kick's list, so that the state it emits points at
// resident pools.
TEST_F(DrawEmissionTest, ARestartedDrawPublishesThePoolsIntoTheNewKick)
{
    Tarn::MempoolCore::RangeAllocation sampler(*core->_samplerPool, 1, 0);
    ASSERT_TRUE(sampler);
    open();
    ASSERT_FALSE(HasFatalFailure());
    draw();
    GantryResourceList* list = ctx->resourceList;
    ASSERT_NE(list, nullptr);
    const size_t capacity = list->capacity;
    list->capacity = list->entries.size();
    uint32_t splits = 0;
    ctx->addSplitHandler([&](KLNRenderCommandEncoder*, uint64_t) {
        ++splits;
        list->capacity = capacity;
    });
    const TarnBuffer* b = core->_samplerPool->partBuffer(0);
    const uint32_t passes = ctx->hardwarePassCount;
    draw();
    ASSERT_EQ(splits, 1u);
    EXPECT_EQ(ctx->hardwarePassCount, passes + 1);
    EXPECT_EQ(slotAddress(ctx->vertexBindings, 52), b->_res.gpuAddress);
    EXPECT_EQ(slotAddress(ctx->fragmentBindings, 52), b->_res.gpuAddress);
    EXPECT_EQ(listFlags(b->_res), 0x80);
    EXPECT_EQ(ctx->renderCommand->get(Kick::samplerPoolAddress), b->_res.gpuAddress);
    EXPECT_FALSE(ctx->drawRecordOverflowed);
}

// The kick's constants block (driver slot 56) starts with the chunk addresses of the device's two
// pipeline-handle pools, which every kick's first draw fills and makes resident (0x80); a restarted
// pass's new block gets them again.
TEST_F(DrawEmissionTest, TheKickConstantsNameThePipelineHandlePools)
{
    Tarn::MempoolCore::RangeAllocation pipelines(*core->_pipelineStatePool, 1, 0);
    Tarn::MempoolCore::RangeAllocation commands(*core->_indirectCommandBufferPool, 1, 0);
    ASSERT_TRUE(pipelines);
    ASSERT_TRUE(commands);
    const TarnBuffer* chunks[2] = {core->_pipelineStatePool->partBuffer(0), core->_indirectCommandBufferPool->partBuffer(0)};
    ASSERT_NE(chunks[0], nullptr);
    ASSERT_NE(chunks[1], nullptr);
    open();
    ASSERT_FALSE(HasFatalFailure());
    auto check = [&] {
        ASSERT_NE(ctx->kickConstants, nullptr);
        for (uint32_t e = 0; e < 2; ++e) {
            SCOPED_TRACE(e);
            uint64_t word = 0;
            std::memcpy(&word, ctx->kickConstants + 8 * e, 8);
            EXPECT_EQ(word, chunks[e]->_res.gpuAddress);
            EXPECT_EQ(listFlags(chunks[e]->_res), 0x80);
        }
    };
    uint64_t before = 0;
    std::memcpy(&before, ctx->kickConstants, 8);
    EXPECT_EQ(before, 0u);
    draw();
    check();
    const uint8_t* first = ctx->kickConstants;

    GantryResourceList* list = ctx->resourceList;
    const size_t capacity = list->capacity;
    list->capacity = list->entries.size();
    ctx->addSplitHandler([&](KLNRenderCommandEncoder*, uint64_t) { ctx->resourceList->capacity = capacity; });
    draw();
    EXPECT_NE(ctx->kickConstants, first);
    check();
}

// A vertex stage bound anew takes its variant's stage records; the draw sends record rasterization
// enabled + 2 x provoking-vertex mode, the API's mode 2 choosing the last pair.
TEST_F(DrawEmissionTest, TheVertexStageRecordFollowsRasterizationAndTheProvokingVertex)
{
    struct Case {
        const char* name;
        uint64_t provokingMode;
        uint8_t rasterization;
        uint32_t record;
    } cases[] = {
        {"mode 0, rasterization on", 0, 1, 1},
        {"mode 1, rasterization off", 1, 0, 2},
        {"mode 2, rasterization on", 2, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        Tarn::HAL300::VertexProgramVariant* vertex = vertexVariant();
        ASSERT_TRUE(vertex && vertex->esl);
        ctx->rasterState.setProvokingVertexMode(c.provokingMode);
        draw();  // the pass's own state, the provoking vertex taken
        for (uint32_t k = 0; k < 6; ++k) {
            for (uint32_t i = 0; i < 6; ++i) vertex->drawStageRecords[k][i] = 0x100 * k + i;
            vertex->drawStageRecords[k][6] = 2;  // kept with an amplification count of 1
        }
        Tarn::ESLStateLoadEncoderGen2* program = longHeaderProgram();
        ASSERT_FALSE(HasFailure());
        ctx->vertexStageEmission.program.program = program;
        ctx->vertexStageEmission.program.state = vertex->esl.get();
        sysRecordSet({reinterpret_cast<uint8_t*>(ctx->vertexBindings.driverArguments->rest),
                      Tarn::VertexRasterValuesLayout::kSize},
                     Tarn::VertexRasterValuesLayout::amplificationCount, 1);
        ctx->rasterState.pipelineRasterizationEnabled = c.rasterization;
        ctx->dirtyBits.drawDirtyBits = uint64_t{1} << 0;
        const uint64_t s = ctx->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
        draw(false, vertex);
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        std::vector<uint32_t> got(7);
        std::memcpy(got.data(), GantryGPUMemoryTranslate(s), 28);
        const uint32_t r = 0x100 * c.record;
        EXPECT_EQ(got[0], r);
        EXPECT_EQ(got[1], r + 1);
        EXPECT_EQ(got[2] & 0x3fffff, r + 2);
        EXPECT_EQ(got[4], r + 4);
        EXPECT_EQ(got[5], r + 5);
        EXPECT_EQ(got[6], 2u);
        ctx->vertexStageEmission.program = {};
        close();
    }
}

// The pass's vertex stage word from a vertex stage bound anew: 1 when its variant uses a driver slot (31
// on) of its stage buffer mask, else the variant's own byte (0); user slots do not count.
TEST_F(DrawEmissionTest, TheVertexStageWordFollowsTheVariantsDriverSlots)
{
    struct Case {
        const char* name;
        uint64_t low, high;
        uint32_t word;
    } cases[] = {
        {"user slot 3 only", uint64_t{1} << 3, 0, 0},
        {"driver slot 40", uint64_t{1} << 40, 0, 1},
        {"driver slot 69", 0, uint64_t{1} << (69 - 64), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        Tarn::HAL300::VertexProgramVariant* vertex = vertexVariant();
        ASSERT_TRUE(vertex && vertex->esl);
        vertex->esl->stageBufferMask = {c.low, c.high};
        ctx->vertexStageEmission.program.state = vertex->esl.get();
        ctx->renderCommand->set(Kick::renderWord258, 0);
        draw(false, vertex);
        EXPECT_EQ(ctx->renderCommand->get(Kick::renderWord258), c.word);
        ctx->vertexStageEmission.program = {};
        close();
    }
}

// The vertex argument block is gathered as the variant's lists direct, over the classic stage's tables:
// 64-bit entries first (user buffer 2, a driver word, word 1 of texture record 3), then the 32-bit
// entries (slot 0's attribute stride, slot 1's length through section 4, which holds the 31 strides then
// the lengths), then the constant bits ORed into their 32-bit word. Words beyond a section read 0.
TEST_F(DrawEmissionTest, TheVertexArgumentBlockIsGatheredFromTheStageTables)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    Tarn::HAL300::VertexProgramVariant* vertex = vertexVariant();
    ASSERT_TRUE(vertex && vertex->esl);
    draw();
    auto& user = *ctx->vertexBindings.userArguments;
    auto& driver = *ctx->vertexBindings.driverArguments;
    user.bufferGPUAddress[2] = 0x1122334455667788ull;
    user.textures[3].descriptor[1] = 0xAAAABBBBCCCCDDDDull;
    user.attributeStride[0] = 0x40;
    user.bufferLength[1] = 0x1234;
    driver.bufferGPUAddress[40 - 31] = 0x0000004400000080ull;
    // Driver slot 40's word in the driver table, counted in 8-byte words.
    const auto driverWord = static_cast<uint32_t>(
        (reinterpret_cast<const uint8_t*>(&driver.bufferGPUAddress[40 - 31]) - reinterpret_cast<const uint8_t*>(&driver)) / 8);
    Tarn::VariantGatherState& g = vertex->gather;
    g.user_gatherer.segments = {{1, {2}}, {0, {driverWord}}, {2, {16 * 3 + 1}}, {7, {2}}, {3, {4 * 16}}};
    g.user_gatherer.entry_count = 5;
    g.user_gatherer.optimized = true;
    g.driver_gatherer.segments = {{4, {0, 31 + 1}}};
    g.driver_gatherer.entry_count = 2;
    g.driver_gatherer.optimized = true;
    g.gather_fixups = {{10, 0x80000000u}, {64, 1}};  // the second lies past the block

    Tarn::ESLStateLoadEncoderGen2* program = longHeaderProgram();
    ASSERT_FALSE(HasFailure());
    ctx->vertexStageEmission.program.program = program;
    ctx->vertexStageEmission.program.gatherSize = 48;
    ctx->dirtyBits.drawDirtyBits = uint64_t{1} << 0;
    const uint64_t block = (ctx->dataBufferAllocator.getGPUAddress(3) + 31) & ~uint64_t{31};
    draw(false, vertex);
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    std::vector<uint32_t> got(12);
    std::memcpy(got.data(), GantryGPUMemoryTranslate(block), 48);
    const std::vector<uint32_t> want = {0x55667788, 0x11223344, 0x00000080, 0x00000044, 0xCCCCDDDD, 0xAAAABBBB,
                                        0x55667788, 0x11223344, 0,          0,          0x80000040, 0x1234};
    EXPECT_EQ(got, want);
    ctx->vertexStageEmission.program = {};
}

// A program that writes a texture slot its table marks for special handling sets its stage's flag byte
// of the kick (vertex 0x244, fragment 0x64c); a written slot without the mark, or a marked slot that is
// only read, leaves the byte as it was.
TEST_F(DrawEmissionTest, AWrittenSpecialTextureMarksTheStagesFlagByte)
{
    struct Case {
        const char* name;
        bool vertexStage;
        uint32_t written, marked;
        uint64_t set;
    } cases[] = {
        {"vertex, written slot 70 marked", true, 70, 70, 1},
        {"vertex, written slot 3, slot 4 marked", true, 3, 4, 0},
        {"fragment, written slot 5 marked", false, 5, 5, 1},
        {"fragment, written slot 5, slot 6 marked", false, 5, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw();
        const auto field = c.vertexStage ? Kick::vertexFlagByte : Kick::framebufferFlag64c;
        ctx->renderCommand->set(field, 0);
        Tarn::DrawStageFigures& figures = c.vertexStage ? ctx->vertexStageFigures : ctx->fragmentStageFigures;
        Tarn::HAL300::FixedLayoutUserArgumentTable* table =
            c.vertexStage ? ctx->vertexBindings.userArguments : ctx->fragmentBindings.userArguments;
        figures.writtenTextures.set(c.written);
        table->compressedTextureMask.set(c.marked);
        ctx->dirtyBits.drawDirtyBits = Tarn::RenderDirtyBits::textureResidency(
            c.vertexStage ? Tarn::RenderDirtyBits::kVertex : Tarn::RenderDirtyBits::kFragment);
        const Tarn::HAL300::VertexProgramVariant* vertex = c.vertexStage ? vertexVariant() : nullptr;
        const Tarn::HAL300::FragmentProgramVariant* fragment = c.vertexStage ? nullptr : fragmentVariant();
        ctx->encodeAndEmitRenderState(vertex, fragment, ctx->vertexBindings.userArguments,
                                      ctx->fragmentBindings.userArguments, ctx->dirtyBits, false);
        EXPECT_EQ(ctx->renderCommand->get(field), c.set);
        table->compressedTextureMask = {};
        close();
    }
}

// A draw of a pass whose fragment textures sample the depth attachment it writes takes the device's
// bounce buffer, large enough for the attachment, into the kick's list (read and written by the
// fragment half, 0x0c) and marks it used by a draw (2); a pass that only reads depth, or samples no
// depth attachment, takes none.
TEST_F(DrawEmissionTest, ADrawSamplingTheDepthItWritesTakesTheBounceBuffer)
{
    KLNTextureDescriptor d;
    d.pixelFormat = 252;  // 32-bit float depth
    d.width = 64;
    d.height = 32;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> depth = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(depth);
    pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(8)->_descriptorPrivate()->texture = depth.get();
    struct Case {
        const char* name;
        bool samplesDepth;
        uint16_t access;
        uint32_t state;
    } cases[] = {
        {"sampled and written", true, 2, 2},
        {"sampled and only read", true, 1, 0},
        {"written, not sampled", false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw();
        ctx->depthReadWriteWA = 0;
        ctx->bindingServices.fragmentSamplesDepthAttachment = c.samplesDepth;
        ctx->rasterState.attachmentAccessFlags = c.access;
        draw();
        EXPECT_EQ(ctx->depthReadWriteWA, c.state);
        ASSERT_EQ(ctx->depthBounceBuffer != nullptr, c.state != 0);
        if (c.state) {
            const TarnBuffer* bounce = ctx->depthBounceBuffer.get();
            EXPECT_GE(bounce->length(), ctx->framebuffer->getDepthRWBounceBufferSize());
            EXPECT_GE(ctx->framebuffer->getDepthRWBounceBufferSize(), 64u * 32 * 4);
            EXPECT_EQ(listFlags(bounce->_res), 0x0c);
        }
        close();
    }
}

// The records a draw binds (tools scratch, stateless metadata) are written only inside its reservation:
// when their pools' blocks are used up and the kick the draw's one restart begins cannot list new pool
// buffers, the pools cannot grow, so the records stay pending for a later draw, nothing is bound, and the
// draw is reported as overflowed.
TEST_F(DrawEmissionTest, BoundRecordsWithoutRoomStayPending)
{
    open();
    ASSERT_FALSE(HasFatalFailure());
    Tarn::HAL300::VertexProgramVariant* vertex = vertexVariant();
    draw();
    EXPECT_NE(ctx->stageUsageWord & 8, 0u);
    ctx->vertexToolsDispatchPending = 1;
    ctx->vertexStageFigures.usedBuffers.set(62);
    ctx->statelessMetadataPending = 1;
    const uint64_t scratch = 0x5000, metadata = 0x6000;
    ctx->vertexBindings.driverArguments->bufferGPUAddress[62 - 31] = scratch;
    ctx->fragmentBindings.driverArguments->bufferGPUAddress[63 - 31] = metadata;
    GantryResourceList* list = ctx->resourceList;
    ASSERT_NE(list, nullptr);
    const size_t capacity = list->capacity;
    // The restarted kick's list takes the allocations the pass listed so far, and no new one.
    std::set<const GantryAllocationRecord*> listed;
    for (const GantryResourceListEntry& e : list->entries) listed.insert(e.record);
    uint32_t splits = 0;
    ctx->addSplitHandler([&](KLNRenderCommandEncoder*, uint64_t) {
        ++splits;
        ctx->resourceList->capacity = capacity;
        ctx->resourceList->refuse = [&listed](const GantryAllocationRecord* r, uint32_t) { return !listed.count(r); };
    });
    list->capacity = list->entries.size();
    for (uint32_t pool : {Tarn::kPoolVertexInline, Tarn::kPoolFragmentInline}) {
        auto& st = ctx->dataBufferAllocator.state(pool);
        st.position = st.reservedEnd = st.limit;
    }
    draw(false, vertex);
    EXPECT_EQ(splits, 1u);
    EXPECT_TRUE(ctx->drawRecordOverflowed);
    EXPECT_EQ(ctx->vertexToolsDispatchPending, 1u);
    EXPECT_EQ(ctx->statelessMetadataPending, 1u);
    EXPECT_EQ(ctx->statelessMetadataEmitted, 0u);
    EXPECT_EQ(ctx->vertexBindings.driverArguments->bufferGPUAddress[62 - 31], scratch);
    EXPECT_EQ(ctx->fragmentBindings.driverArguments->bufferGPUAddress[63 - 31], metadata);
    ctx->resourceList->refuse = nullptr;
    ctx->resourceList->capacity = capacity;
}

// A draw whose programs are dirty reserves their rooms (vertex programs in pool 5, fragment programs in
// pool 6, fragment arguments in pool 11, or in the fragment inline pool with protection options) with
// its other reservations. A pool one byte short of its room grows: its reservation never ends past its
// limit, whatever room the other pools have. With protection options the fragment arguments and the
// stateless metadata record after them share the fragment inline pool: its reservation holds both,
// from the write position, not from an older reservation's end. No fragment program is bound, so
// nothing takes from pools 6 and 11 and their reservations stay as the draw made them.
TEST_F(DrawEmissionTest, ADirtyDrawsProgramRoomsGrowTheirOwnPoolsAndShareNone)
{
    constexpr uint64_t kFragmentProgram = uint64_t{1} << 39;  // re-emits the fragment program, stays without a fragment
    struct Case {
        const char* name;
        uint32_t protection;
        uint64_t dirty;
        int32_t tightPool;  // the pool left one byte short of its room, -1 none
    } cases[] = {
        {"vertex program pool short", 0, uint64_t{1} << 0, 5},
        {"fragment program pool short", 0, kFragmentProgram, 6},
        {"fragment argument pool short", 0, kFragmentProgram, 11},
        {"every pool with its room", 0, (uint64_t{1} << 0) | kFragmentProgram, -1},
        {"protection options: arguments and metadata in one pool", 1, kFragmentProgram, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNCommandBufferDescriptor d;
        d.protectionOptions = c.protection;
        open(&d);
        ASSERT_FALSE(HasFatalFailure());
        Tarn::HAL300::VertexProgramVariant* vertex = vertexVariant();
        ASSERT_TRUE(vertex && vertex->esl);
        draw();  // the pass's own state
        Tarn::ESLStateLoadEncoderGen2* program = longHeaderProgram();
        ASSERT_FALSE(HasFailure());
        ctx->vertexStageEmission.program.program = program;
        ctx->vertexStageEmission.program.state = vertex->esl.get();
        ctx->fragmentStageEmission.program.program = program;
        ctx->fragmentStageEmission.program.gatherSize = 0;
        const uint64_t programRoom = ctx->vertexStageEmission.program.programBytes() + 63;
        // Pool, room: 62 for the fragment arguments (no gather block).
        struct Room {
            uint32_t pool;
            uint64_t bytes;
        };
        std::vector<Room> rooms;
        if (c.dirty & 1) rooms.push_back({5, programRoom});
        if (c.dirty & kFragmentProgram) rooms.push_back({6, programRoom});
        if ((c.dirty & kFragmentProgram) && c.protection == 0) rooms.push_back({11, 62});
        for (const Room& r : rooms) {
            auto& st = ctx->dataBufferAllocator.state(r.pool);
            (void)ctx->dataBufferAllocator.getBasePointer<uint8_t>(r.pool);
            ASSERT_NE(st.limit, nullptr);
            if (int32_t(r.pool) == c.tightPool) st.position = st.reservedEnd = st.limit - (r.bytes - 1);
        }
        auto& inlinePool = ctx->dataBufferAllocator.state(Tarn::kPoolFragmentInline);
        uint8_t* inlineStart = nullptr;
        if (c.protection) {
            // An older reservation 256 bytes past the write position; the metadata record binds with this draw.
            (void)ctx->dataBufferAllocator.getBasePointer<uint8_t>(Tarn::kPoolFragmentInline);
            ASSERT_NE(inlinePool.limit, nullptr);
            ASSERT_GT(inlinePool.limit - inlinePool.position, 1024);
            inlinePool.position = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(inlinePool.position) + 15) & ~uintptr_t{15});
            inlinePool.reservedEnd = inlinePool.position + 256;
            inlineStart = inlinePool.position;
            ctx->statelessMetadataPending = 1;
        }
        std::vector<const uint8_t*> limits;
        for (const Room& r : rooms) limits.push_back(ctx->dataBufferAllocator.state(r.pool).limit);
        ctx->dirtyBits.drawDirtyBits = c.dirty;
        draw(false, vertex);
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        for (size_t i = 0; i < rooms.size(); ++i) {
            SCOPED_TRACE(rooms[i].pool);
            const auto& st = ctx->dataBufferAllocator.state(rooms[i].pool);
            EXPECT_LE(st.reservedEnd, st.limit);
            EXPECT_LE(st.position, st.limit);
            EXPECT_EQ(st.limit != limits[i], int32_t(rooms[i].pool) == c.tightPool) << "only the short pool grows";
            // Pools 6 and 11 are not taken from: their reservation is the room from the write position.
            if (rooms[i].pool != 5) {
                EXPECT_EQ(uint64_t(st.reservedEnd - st.position), rooms[i].bytes);
            }
        }
        if (c.protection) {
            // 62 argument bytes, then the 80-byte metadata record at a 16-byte boundary (95 bytes); the
            // record is taken at the write position (nothing takes the arguments here).
            EXPECT_EQ(ctx->statelessMetadataPending, 0u);
            EXPECT_EQ(inlinePool.reservedEnd, inlineStart + 62 + 95);
            EXPECT_EQ(inlinePool.position, inlineStart + 80);
        }
        ctx->vertexStageEmission.program = {};
        ctx->fragmentStageEmission.program = {};
        close();
    }
}

// Each of the scissor, depth-bias and depth-bounds updates runs for a draw whose dirty word holds its
// bit alone: the depth bounds (0.25, 0.75) land at pool 11's write position as 0x3e800000 0x3f400000,
// the depth-bias record (bias 0, slope 2, clamp 0.5) at pool 7's as 0 0x40000000 0x3f000000, and the
// full-screen clip of a pass whose clips are tile aligned takes the scissor table out of use.
TEST_F(DrawEmissionTest, EachTableUpdateRunsForItsOwnDirtyBitAlone)
{
    struct Case {
        const char* name;
        uint64_t dirty;
    } cases[] = {
        {"depth bounds", Tarn::kDrawDirtyDepthBounds},
        {"depth bias", Tarn::kDrawDirtyDepthBias},
        {"clip state", Tarn::kDrawDirtyClipState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw();  // the pass's own state
        ctx->rasterState.depthBoundsMin = 0.25f;
        ctx->rasterState.depthBoundsMax = 0.75f;
        ctx->rasterState.depthBias = 0.0f;
        ctx->rasterState.depthBiasSlopeScale = 2.0f;
        ctx->rasterState.depthBiasClamp = 0.5f;
        ctx->clipState.scissorTableInUse = 1;
        const auto writePosition = [&](uint32_t pool, uintptr_t alignment) {
            (void)ctx->dataBufferAllocator.getBasePointer<uint8_t>(pool);
            const auto& st = ctx->dataBufferAllocator.state(pool);
            return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(st.position) + alignment - 1) & ~(alignment - 1));
        };
        const uint8_t* bounds = writePosition(11, 8);
        const uint8_t* bias = writePosition(7, 4);
        ASSERT_EQ(ctx->rasterServices.deviceDepthBiasTable, nullptr);
        ctx->dirtyBits.drawDirtyBits = c.dirty;
        draw();
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        uint32_t words[3];
        if (c.dirty == Tarn::kDrawDirtyDepthBounds) {
            std::memcpy(words, bounds, 8);
            EXPECT_EQ(words[0], 0x3e800000u);
            EXPECT_EQ(words[1], 0x3f400000u);
        }
        if (c.dirty == Tarn::kDrawDirtyDepthBias) {
            std::memcpy(words, bias, 12);
            EXPECT_EQ(words[0], 0u);
            EXPECT_EQ(words[1], 0x40000000u);
            EXPECT_EQ(words[2], 0x3f000000u);
        }
        EXPECT_EQ(ctx->clipState.scissorTableInUse, c.dirty == Tarn::kDrawDirtyClipState ? 0u : 1u);
        close();
    }
}

// With a mutable rasterization-rate map, a raster token of two viewports whose second scissor pair is
// zero gets one 56-byte viewport record (pool 21) for the first: kind 1, the map's layer count, the
// address of the pair's first token word plus bit 36, the scissor clamped into the viewport, index 0;
// the last 20 bytes are left as they were. The pass counts the record and its primitive. A draw that
// also changes the scissors writes their patch records and its viewport records in the same room.
TEST_F(DrawEmissionTest, AMutableMapGetsOneViewportRecordPerNonZeroScissorPair)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> map = mutableRateMap();
    ASSERT_TRUE(map);
    pass._descriptorPrivate()->rasterizationRateMap = map.get();
    open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ctx->clipRectContext.rateMapMutable());
    draw();
    const KLNViewport viewports[2] = {{8, 0, 40, 32, 0, 1}, {0, 0, 64, 32, 0, 1}};
    uint64_t telemetry = 0;
    ASSERT_TRUE(ctx->clipRectContext.setViewports_count(viewports, 2, false, ctx->dirtyBits.drawDirtyBits, telemetry));
    const KLNScissorRect scissors[2] = {{16, 4, 100, 20}, {0, 0, 64, 32}};
    ASSERT_TRUE(ctx->clipRectContext.setScissorRects_count(scissors, 2, ctx->dirtyBits.drawDirtyBits));
    // The scissor change writes its scissor patch records inside the draw's room, which keeps room for
    // the token's viewport records.
    draw();
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    // The second viewport's pair cleared in the token; only the token is sent again.
    ASSERT_TRUE(ctx->rasterToken.setScissor(1, {0, 0}));
    const uint32_t records = ctx->clipState.scissorPatchCount, primitives = ctx->clipState.passPrimitiveCount;
    const uint64_t tokenPool = ctx->dataBufferAllocator.protectionOptions() == 0 ? Tarn::kPoolPerCoreGroup : Tarn::kPoolPPP;
    const uint64_t token = (ctx->dataBufferAllocator.getGPUAddress(static_cast<uint32_t>(tokenPool)) + 3) & ~uint64_t{3};
    const uint64_t patch = (ctx->dataBufferAllocator.getGPUAddress(Tarn::kPoolPatch) + 7) & ~uint64_t{7};
    std::memset(GantryGPUMemoryTranslate(patch), 0xAB, 2 * 56);
    ctx->dirtyBits.drawDirtyBits = Tarn::kDrawDirtyRasterToken;
    draw();
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    std::vector<uint32_t> got(28);
    std::memcpy(got.data(), GantryGPUMemoryTranslate(patch), 2 * 56);
    const uint64_t pair = token + 4 + (uint64_t{1} << 36);
    // Scissor (16, 4)-(116, 24) clamped into the viewport (8, 0)-(48, 32): (16, 4)-(48, 24).
    const std::vector<uint32_t> first = {1, 1, static_cast<uint32_t>(pair), static_cast<uint32_t>(pair >> 32), 16, 4, 48, 24, 0};
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 9), first);
    for (size_t w = 9; w < 28; ++w) EXPECT_EQ(got[w], 0xABABABABu) << w;
    EXPECT_EQ(ctx->clipState.scissorPatchCount, records + 1);
    EXPECT_EQ(ctx->clipState.passPrimitiveCount, primitives + 1);
}

// Sixteen partial viewports through a mutable map: one draw writes a scissor record (kind 0) for each
// of the 16 scissor-table entries and a viewport record (kind 1) for each of the 16 token pairs, all 32
// behind the patch draw the pass began with, whose vertex count then counts them. Nothing is dropped.
TEST_F(DrawEmissionTest, SixteenViewportsOfAMutableMapKeepAllTheirRateMapRecords)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> map = mutableRateMap();
    ASSERT_TRUE(map);
    pass._descriptorPrivate()->rasterizationRateMap = map.get();
    open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(ctx->vrrPatchDraw, nullptr);
    draw();
    std::vector<KLNViewport> viewports;
    std::vector<KLNScissorRect> scissors;
    for (uint32_t i = 0; i < 16; ++i) {
        viewports.push_back({4.0 * i, 0, 4, 16, 0, 1});
        scissors.push_back({4 * i + 1, 2, 2, 8});
    }
    uint64_t telemetry = 0;
    ASSERT_TRUE(ctx->clipRectContext.setViewports_count(viewports.data(), 16, false, ctx->dirtyBits.drawDirtyBits, telemetry));
    ASSERT_TRUE(ctx->clipRectContext.setScissorRects_count(scissors.data(), 16, ctx->dirtyBits.drawDirtyBits));
    const uint32_t before = ctx->clipState.scissorPatchCount;
    const uint64_t first = (ctx->dataBufferAllocator.getGPUAddress(Tarn::kPoolPatch) + 7) & ~uint64_t{7};
    uint8_t* patchDraw = ctx->vrrPatchDraw;
    draw();
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    EXPECT_FALSE(ctx->kickVoided());
    EXPECT_EQ(ctx->vrrPatchDraw, patchDraw) << "the records stay in the pass's first batch";
    EXPECT_EQ(ctx->clipState.scissorPatchCount, before + 32);
    uint32_t count = 0;
    std::memcpy(&count, patchDraw + 4, 4);
    EXPECT_EQ(count, before + 32);

    // Scissor records 0 and 15, then viewport records 0 and 15: each kind, layer count 1, the address it
    // patches (scissor entries 16 bytes apart, token pairs 8 bytes apart), the rectangle, the index. Viewport 15 is (60, 0)-(64, 16), scissor 15 (61, 2)-(63, 10).
    std::vector<uint32_t> records(32 * 14);
    std::memcpy(records.data(), GantryGPUMemoryTranslate(first), records.size() * 4);
    // Kind and layer count, then the rectangle and the index of record n.
    auto head = [&](uint32_t n) { return std::vector<uint32_t>{records[14 * n], records[14 * n + 1]}; };
    auto tail = [&](uint32_t n) { return std::vector<uint32_t>(records.begin() + 14 * n + 4, records.begin() + 14 * n + 9); };
    auto address = [&](uint32_t n) { return uint64_t{records[14 * n + 2]} | uint64_t{records[14 * n + 3]} << 32; };
    EXPECT_EQ(head(0), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(tail(0), (std::vector<uint32_t>{1, 2, 3, 10, 0}));
    EXPECT_EQ(head(15), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(tail(15), (std::vector<uint32_t>{61, 2, 63, 10, 15}));
    EXPECT_EQ(address(15) - address(0), 15u * 16);
    EXPECT_EQ(head(16), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(tail(16), (std::vector<uint32_t>{1, 2, 3, 10, 0}));
    EXPECT_EQ(head(31), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(tail(31), (std::vector<uint32_t>{61, 2, 63, 10, 15}));
    EXPECT_EQ(address(31) - address(16), 15u * 8);
}

// A draw whose rate-map records no longer fit pool 21's block opens a new batch: a patch draw over the
// new block before the draw's own records, counting them. The pass's first patch draw, which got no
// record, becomes a stream link past itself (first word 0x80000000 with address bits 32-39, then the low
// word) and counts as skipped.
TEST_F(DrawEmissionTest, ADrawMovingPoolTwentyOneOpensANewRateMapBatch)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> map = mutableRateMap();
    ASSERT_TRUE(map);
    pass._descriptorPrivate()->rasterizationRateMap = map.get();
    open();
    ASSERT_FALSE(HasFatalFailure());
    uint8_t* const firstStart = ctx->rateMapPatchStart;
    const uint64_t firstEnd = ctx->rateMapPatchEnd;
    uint8_t* const firstDraw = ctx->vrrPatchDraw;
    ASSERT_NE(firstStart, nullptr);
    ASSERT_EQ(ctx->clipState.scissorPatchCount, 0u);
    // Pool 21's block is all but full.
    auto& s = ctx->dataBufferAllocator.state(Tarn::kPoolPatch);
    const uint8_t* limit = s.limit;
    ASSERT_NE(ctx->dataBufferAllocator.allocate(Tarn::kPoolPatch, uint64_t(s.limit - s.position) - 64, 1), nullptr);
    const uint32_t skipped = ctx->skippedDrawCount, draws = ctx->drawRecordCount;
    draw();
    EXPECT_FALSE(ctx->drawRecordOverflowed);
    EXPECT_NE(s.limit, limit) << "pool 21 moved";
    EXPECT_NE(ctx->vrrPatchDraw, firstDraw);
    EXPECT_EQ(ctx->skippedDrawCount, skipped + 1);
    EXPECT_EQ(ctx->drawRecordCount, draws + 1);
    uint32_t link[2];
    std::memcpy(link, firstStart, 8);
    EXPECT_EQ(link[0], 0x80000000u | static_cast<uint32_t>((firstEnd >> 32) & 0xFF));
    EXPECT_EQ(link[1], static_cast<uint32_t>(firstEnd));
    // The draw's one viewport record (the default viewport) stands behind the new patch draw.
    EXPECT_EQ(ctx->clipState.scissorPatchCount, 1u);
    uint32_t words[4];
    std::memcpy(words, ctx->vrrPatchDraw, 16);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{0x61C40000, 1, 1, 0}));
    EXPECT_FALSE(ctx->kickVoided());
}

// The raster token is 8 x its viewport count field (the count less one, header bits 14-17) + 10 words.
TEST_F(DrawEmissionTest, TheRasterTokenGrowsByEightWordsPerViewport)
{
    struct Case {
        uint32_t viewports, field, words;
    } cases[] = {{1, 0, 10}, {3, 2, 26}, {16, 15, 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewports);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw();
        std::vector<KLNViewport> viewports(c.viewports, KLNViewport{0, 0, 32, 16, 0, 1});
        uint64_t telemetry = 0;
        ASSERT_TRUE(ctx->clipRectContext.setViewports_count(viewports.data(), c.viewports, false,
                                                            ctx->dirtyBits.drawDirtyBits, telemetry));
        const uint64_t tokenPool = ctx->dataBufferAllocator.protectionOptions() == 0 ? Tarn::kPoolPerCoreGroup
                                                                                      : Tarn::kPoolPPP;
        const uint64_t token = ctx->dataBufferAllocator.getGPUAddress(static_cast<uint32_t>(tokenPool));
        const uint64_t s = ctx->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
        ctx->dirtyBits.drawDirtyBits = Tarn::kDrawDirtyRasterToken;
        draw();
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        // The draw sends the fixed header record first, then the token's pointer.
        std::vector<uint32_t> pointer(2);
        std::memcpy(pointer.data(), GantryGPUMemoryTranslate(s + 8), 8);
        const uint64_t address = (uint64_t{pointer[0] & 0xff} << 32) | (pointer[1] & ~3u);
        EXPECT_EQ(pointer[0] >> 8, c.words);
        EXPECT_EQ(address, (token + 3) & ~uint64_t{3});
        uint32_t header = 0;
        std::memcpy(&header, GantryGPUMemoryTranslate(address), 4);
        EXPECT_EQ((header >> 14) & 0xf, c.field);
        close();
    }
}

// Fills a stretch of the stack below the caller with 0xA5 bytes, where the next call's frames will lie.
[[gnu::noinline]] void litterStack()
{
    volatile uint8_t junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
}

// The raster token a draw sends is the token's header, its n scissor pairs, its flags word and its n
// transforms, whatever the stack under the draw held.
TEST_F(DrawEmissionTest, TheRasterTokenSendsItsOwnWordsWhateverTheStackHeld)
{
    struct Case {
        uint32_t viewports, header;
    } cases[] = {{1, 0x00a00003}, {3, 0x00a08003}};  // header bits 14-17: the count less one
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewports);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw();
        // Viewport i: origin (8 i, 4), 32 x 16, depth 0.25 to 1.
        std::vector<KLNViewport> viewports;
        for (uint32_t i = 0; i < c.viewports; ++i) viewports.push_back({8.0 * i, 4, 32, 16, 0.25, 1});
        uint64_t telemetry = 0;
        ASSERT_TRUE(ctx->clipRectContext.setViewports_count(viewports.data(), c.viewports, false,
                                                            ctx->dirtyBits.drawDirtyBits, telemetry));
        ctx->rasterToken.setHeaderWord(c.header);
        ctx->rasterToken.setFlagsWord(0x5a000000);
        for (uint32_t i = 0; i < c.viewports; ++i) ASSERT_TRUE(ctx->rasterToken.setScissor(i, {0x1100 + i, 0x2200 + i}));
        const uint64_t s = ctx->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
        ctx->dirtyBits.drawDirtyBits = Tarn::kDrawDirtyRasterToken;
        litterStack();
        draw();
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        // The fixed header record's pointer, then the token's.
        uint32_t pointer[2];
        std::memcpy(pointer, GantryGPUMemoryTranslate(s + 8), 8);
        const uint64_t address = (uint64_t{pointer[0] & 0xff} << 32) | (pointer[1] & ~3u);
        std::vector<uint32_t> want = {c.header};
        for (uint32_t i = 0; i < c.viewports; ++i) {
            want.push_back(0x1100 + i);
            want.push_back(0x2200 + i);
        }
        want.push_back(0x5a000000);
        // x + 16 (16, 24, 32), 16, 4 + 8 = 12, -8, 0.25, 0.75 as floats.
        const uint32_t xOffsets[3] = {0x41800000, 0x41c00000, 0x42000000};
        for (uint32_t i = 0; i < c.viewports; ++i)
            want.insert(want.end(), {xOffsets[i], 0x41800000, 0x41400000, 0xc1000000, 0x3e800000, 0x3f400000});
        ASSERT_EQ(pointer[0] >> 8, want.size());
        std::vector<uint32_t> got(want.size());
        std::memcpy(got.data(), GantryGPUMemoryTranslate(address), 4 * got.size());
        EXPECT_EQ(got, want);
        close();
    }
}

// A dirty draw's PPP records go to their pools back to back, each with its state update in the control
// stream: bits 32-39 of the record's address in byte 0, its word count in byte 1, kind 0 in byte 3, and
// bits 2-31 of the address in the second word. The fixed header record (six words, pool 30) comes first.
TEST_F(DrawEmissionTest, EachPPPRecordGoesToItsPoolWithItsStateUpdate)
{
    struct Case {
        const char* name;
        uint64_t dirty;
        uint32_t pool;                               // the records' pool after the header's
        std::vector<std::vector<uint32_t>> records;  // their words, after the header
    } cases[] = {
        {"PPP control", Tarn::kDrawDirtyPppCtrl, 30, {{0x00840002, 0, 0x00000080}, {0x00800000, 0x0badf00d}}},
        {"table addresses", Tarn::kDrawDirtyAddressWords, 9, {{0x00000300, 0x11110000, 0x22, 0x33330000, 0x44}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        draw();  // the pass's own state
        ctx->rasterState.words.pppCtrl = 0x0badf00d;
        ctx->rasterState.words.depthBiasAddress[0] = 0x11110000;
        ctx->rasterState.words.depthBiasAddress[1] = 0x22;
        ctx->clipState.scissorAddress[0] = 0x33330000;
        ctx->clipState.scissorAddress[1] = 0x44;
        const auto aligned4 = [](uint64_t a) { return (a + 3) & ~uint64_t{3}; };
        const uint64_t stream = aligned4(ctx->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM));
        const uint64_t header = aligned4(ctx->dataBufferAllocator.getGPUAddress(30));
        uint64_t at = c.pool == 30 ? header + 24 : aligned4(ctx->dataBufferAllocator.getGPUAddress(c.pool));
        ctx->dirtyBits.drawDirtyBits = c.dirty;
        draw();
        EXPECT_FALSE(ctx->drawRecordOverflowed);
        const auto update = [](uint64_t address, uint32_t words) {
            return std::vector<uint32_t>{static_cast<uint32_t>((address >> 32) & 0xff) | words << 8,
                                         static_cast<uint32_t>(address) & ~3u};
        };
        std::vector<uint32_t> want = update(header, 6), got(2 * (1 + c.records.size()));
        for (const std::vector<uint32_t>& r : c.records) {
            const std::vector<uint32_t> u = update(at, static_cast<uint32_t>(r.size()));
            want.insert(want.end(), u.begin(), u.end());
            std::vector<uint32_t> record(r.size());
            std::memcpy(record.data(), GantryGPUMemoryTranslate(at), 4 * r.size());
            EXPECT_EQ(record, r);
            at += 4 * r.size();
        }
        std::memcpy(got.data(), GantryGPUMemoryTranslate(stream), 4 * got.size());
        EXPECT_EQ(got, want);
        close();
    }
}

}  // namespace
}  // namespace TarnTest
