// Render commands of indirect command buffers: state, bindings and draws as raw words in the memory.
// Offsets are those of the one-command layout with every feature worked out by hand: draw record at
// 380 (program words at 28, draw words at 80, last word at 116), render state block at 620, program
// slots 1280/1472/1664/1856, buffer tables 2048/2296/2544/2792, vertex argument block 3040, vertex
// pipeline block 3192, object and mesh argument blocks 3232 and 3384, fragment argument block 3616,
// draw arguments 3808, dynamic state record 3824 (scissors +60, viewports +316, bounds +700, clipped
// scissors +956, depth ranges +1212), depth bias 5164, bounds 5176, scissor words 5184, mesh arguments
// 5440, tessellation slot 5620, identifier 5628, object threadgroup lengths 5644 and offsets 5772.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "indirect/tarna_indirect_render_command.h"
#include "tests/indirect/indirect_test_support.h"

namespace {

using TarnTest::u32;
using TarnTest::u64;

float f32(const uint8_t* m, uint64_t at) { return std::bit_cast<float>(u32(m, at)); }

constexpr uint64_t kRecord = 380, kPo = kRecord + 28, kDw = kRecord + 80, kState = 620, kK = 3824;
constexpr uint32_t kNoop = 0x20000000u;

class IndirectRenderCommandTest : public TarnTest::IndirectDeviceTest {
protected:
    void SetUp() override
    {
        TarnTest::IndirectDeviceTest::SetUp();
        icb = make(TarnTest::icbRenderEverything());
        ASSERT_TRUE(icb);
        c = icb->indirectRenderCommandAtIndex(0);
        ASSERT_TRUE(c);
    }
    // Everything made on the device goes before the device does.
    void TearDown() override
    {
        c = nullptr;
        icb = nullptr;
        TarnTest::IndirectDeviceTest::TearDown();
    }
    Ref<TarnSorrelFamilyIndirectCommandBuffer> make(const KLNIndirectCommandBufferDescriptor& d, uint64_t n = 1)
    {
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, n, 0);
    }
    static const uint8_t* memory(TarnSorrelFamilyIndirectCommandBuffer* b) { return static_cast<const uint8_t*>(b->_buffer->_res.cpuAddress); }
    static std::vector<uint8_t> snapshot(TarnSorrelFamilyIndirectCommandBuffer* b)
    {
        const uint8_t* m = memory(b);
        return {m, m + b->_buffer->length()};
    }
    const uint8_t* m() const { return memory(icb.get()); }
    uint64_t G() const { return icb->uniqueIdentifier(); }
    // A state-pointer pair as the vertex data master reads it: kind and address bits 32-39, then the
    // low address bits, from the unbiased address.
    std::pair<uint32_t, uint32_t> pointer(uint32_t kind, uint64_t offset) const
    {
        const uint64_t x = G() + offset - 0x1000000000ull;
        return {kind << 8 | uint32_t((x >> 32) & 0xFF), uint32_t(x) & ~3u};
    }

    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb;
    Ref<TarnSorrelFamilyIndirectRenderCommand> c;
};

TEST_F(IndirectRenderCommandTest, ViewportBoundsAreOrderedClampedAndRounded)
{
    struct Case {
        KLNViewport v;
        uint32_t x0, x1, y0, y1;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{100, 0, -10, 10, 0, 1}, 90, 100, 0, 10},   // negative width extends left
        {{nan, 0, 10, 10, 0, 1}, 0, 0, 0, 0},        // a NaN clears all four
        {{0.5, 1.25, 10, 2.5, 0, 1}, 0, 11, 1, 4},   // starts truncate, ends round up
        {{-5, 0, 10, 1e12, 0, 1}, 0, 5, 0, 0xFFFFFFFFu},
    };
    for (const Case& k : cases) {
        c->setViewport(k.v);
        EXPECT_EQ(u32(m(), kK + 700), k.x0) << k.v.originX;
        EXPECT_EQ(u32(m(), kK + 704), k.x1) << k.v.originX;
        EXPECT_EQ(u32(m(), kK + 708), k.y0) << k.v.originX;
        EXPECT_EQ(u32(m(), kK + 712), k.y1) << k.v.originX;
    }
    c->setViewport({100, 0, -10, 10, 0.25, 0.75});
    EXPECT_EQ(f32(m(), kK + 316 + 8), -10.0f);
    EXPECT_EQ(f32(m(), kK + 1212), 0.25f);
    const std::vector<KLNViewport> views = c->getViewports();
    ASSERT_EQ(views.size(), 16u);
    EXPECT_EQ(views[0].width, -10.0);
    EXPECT_EQ(views[0].zfar, 0.75);
}

TEST_F(IndirectRenderCommandTest, ScissorsAreClippedToTheirViewportIntoHardwareEntries)
{
    c->setViewport({0, 0, 100, 100, 0, 1});
    c->setScissorRect({10, 20, 30, 40});
    const uint32_t clipped[4] = {10, 40, 20, 60};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u32(m(), kK + 956 + 4 * i), clipped[i]);
    EXPECT_EQ(u32(m(), 5184), 0x000A0028u);
    EXPECT_EQ(u32(m(), 5188), 0x0014003Cu);
    EXPECT_EQ(f32(m(), 5192), 0.0f);
    EXPECT_EQ(f32(m(), 5196), 1.0f);
    EXPECT_EQ(u32(m(), kK + 12) & 0x10000, 0x10000u);
    const uint64_t A = G() + 5184;
    EXPECT_EQ(u32(m(), kK + 40), uint32_t((A >> 16) & 0xFFFF0000u));
    EXPECT_EQ(u32(m(), kK + 44), uint32_t(A) & ~3u);
    const std::vector<KLNScissorRect> rects = c->getScissorRects();
    ASSERT_EQ(rects.size(), 16u);
    EXPECT_EQ(rects[0].x, 10u);
    EXPECT_EQ(rects[0].height, 40u);
    // A scissor beyond the viewport is pinned to its edge; the clamp mode forces the full depth range.
    c->setViewport({0, 0, 100, 100, 0.5, 0.5});
    c->setDepthClipMode(1);
    c->setScissorRect({150, 0, 10, 10});
    EXPECT_EQ(u32(m(), 5184), (100u << 16) | 100u);
    EXPECT_EQ(f32(m(), 5192), 0.0f);
    EXPECT_EQ(f32(m(), 5196), 1.0f);
    // More rectangles than the command holds: the rest are ignored.
    std::vector<KLNScissorRect> many(40, KLNScissorRect{1, 1, 1, 1});
    c->setScissorRects_count(many.data(), many.size());
    EXPECT_EQ(c->getScissorRects().size(), 16u);
}

TEST_F(IndirectRenderCommandTest, ScissorsOverInheritedViewportsAreNotClippedAway)
{
    KLNIndirectCommandBufferDescriptor d = TarnTest::icbRenderEverything();
    d.inheritViewports = true;
    d.maxScissorRectCount = 2;
    d.maxViewportCount = 2;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> b = make(d);
    ASSERT_TRUE(b);
    auto r = b->indirectRenderCommandAtIndex(0);
    const uint64_t words = b->_renderImpl->sections.scissorWords.offset;
    r->setScissorRect({10, 20, 30, 40});
    EXPECT_EQ(u32(memory(b.get()), words), 0x000A0028u);
    EXPECT_EQ(u32(memory(b.get()), words + 4), 0x0014003Cu);
    r->setViewport({0, 0, 10, 10, 0, 1});  // inherited: nothing changes
    EXPECT_EQ(u32(memory(b.get()), words), 0x000A0028u);
    // More viewports than scissors held per command: refused at creation.
    d.maxViewportCount = 3;
    EXPECT_FALSE(make(d));

    // Viewports per command beyond the scissors: one entry per viewport, the missing scissor being
    // its viewport.
    d = TarnTest::icbRenderEverything();
    d.maxScissorRectCount = 1;
    d.maxViewportCount = 2;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> more = make(d);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->_renderImpl->sections.scissorWords.stride, 32u);
    auto v = more->indirectRenderCommandAtIndex(0);
    const KLNViewport views[2] = {{0, 0, 100, 100, 0, 1}, {200, 0, 50, 60, 0, 1}};
    v->setViewports_count(views, 2);
    v->setScissorRect({10, 20, 30, 40});
    const uint64_t at = more->_renderImpl->sections.scissorWords.offset;
    EXPECT_EQ(u32(memory(more.get()), at), 0x000A0028u);
    EXPECT_EQ(u32(memory(more.get()), at + 16), (200u << 16) | 250u);
    EXPECT_EQ(u32(memory(more.get()), at + 20), 60u);
}

TEST_F(IndirectRenderCommandTest, DepthBoundsAndBias)
{
    struct Case {
        float min, max, lo, hi;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {{-1.0f, 2.0f, 0.0f, 1.0f},   {0.7f, 0.5f, 0.5f, 0.5f}, {0.25f, 0.75f, 0.25f, 0.75f},
                          {-0.0f, 1.0f, 0.0f, 1.0f},    {0.25f, nan, 0.25f, 1.0f}, {0.0f, nan, 0.0f, 1.0f}};
    for (const Case& k : cases) {
        c->setDepthTestMinBound_maxBound(k.min, k.max);
        EXPECT_EQ(u32(m(), 5176), std::bit_cast<uint32_t>(k.lo)) << k.min;
        EXPECT_EQ(u32(m(), 5180), std::bit_cast<uint32_t>(k.hi)) << k.min;
        EXPECT_EQ(c->getDepthTestBounds().maxBounds, k.hi);
    }
    c->setDepthTestMinBound_maxBound(std::numeric_limits<float>::quiet_NaN(), 0.5f);
    EXPECT_TRUE(std::isnan(c->getDepthTestBounds().minBounds));
    EXPECT_EQ(u32(m(), kK + 12) & 0x1000000, 0x1000000u);
    c->setDepthBias_slopeScale_clamp(1.5f, -2.0f, 0.25f);
    EXPECT_EQ(f32(m(), 5164), 1.5f);
    EXPECT_EQ(f32(m(), 5168), -2.0f);
    EXPECT_EQ(c->getDepthBiasInfo().clamp, 0.25f);
    EXPECT_EQ(u32(m(), kK + 36), uint32_t(G() + 5164) & ~3u);
}

TEST_F(IndirectRenderCommandTest, RasterAndStencilStatesGoToTheRecordAndTheStateBlock)
{
    c->setStencilReferenceValue(0x1FF);
    EXPECT_EQ(c->getStencilReferenceValues().frontReferenceValue, 255u);
    EXPECT_EQ(c->getStencilReferenceValues().backReferenceValue, 255u);
    EXPECT_EQ(u32(m(), kState + 36) & 0xFF, 0xFFu);  // copied into the front and back face words
    EXPECT_EQ(u32(m(), kState + 40) & 0xFF, 0xFFu);
    c->setDepthClipMode(1);
    EXPECT_EQ(c->getDepthClipMode(), 1u);
    EXPECT_EQ(u32(m(), kK + 56) & 0xC00, 0x800u);
    c->setDepthClipMode(0);
    EXPECT_EQ(c->getDepthClipMode(), 0u);
    c->setCullMode(2);
    c->setFrontFacingWinding(1);
    EXPECT_EQ(u32(m(), kK + 56), 0x10402u);
    EXPECT_EQ(u32(m(), kState + 64), 0x10402u);  // the raster word of the state block
    EXPECT_EQ(c->getCullMode(), 2u);
    EXPECT_EQ(c->getFrontFacingWinding(), 1u);
    c->setTriangleFillMode(1);
    EXPECT_EQ(c->getTriangleFillMode(), 1u);
    EXPECT_EQ((u32(m(), kState + 36) >> 18) & 3, 1u);
    // The re-emitted token starts with the flag word set at creation.
    EXPECT_EQ(u32(m(), kState + 84), 0x0003F782u);
    c->setBlendColorRed_green_blue_alpha(0.25f, 0.5f, 0.75f, 1.0f);
    EXPECT_EQ(f32(m(), 3616 + 132), 0.5f);
    EXPECT_EQ(c->getBlendColor().alpha, 1.0f);
    const uint32_t ds[4] = {0xC0000u, 0x7200000u, 0x11111111u, 0x22222222u};
    c->setDepthStencilState(ds);
    EXPECT_EQ(u32(m(), kK + 24), 0x11111111u);
    EXPECT_EQ(u32(m(), kK + 12) & 0xC0000, 0xC0000u);
    EXPECT_EQ((c->getDepthStencilStateUniqueIdentifier() >> 32) & 0x8FFFFFFF, 0x02222222u);
}

TEST_F(IndirectRenderCommandTest, SettersOfInheritedStatesAndAbsentSectionsWriteNothing)
{
    KLNIndirectCommandBufferDescriptor d = TarnTest::icbRenderEverything();
    d.inheritDepthStencilState = d.inheritDepthBias = d.inheritDepthTestBounds = d.inheritDepthClipMode = true;
    d.inheritCullMode = d.inheritStencilReferenceValues = d.inheritFrontFacingWinding = true;
    d.inheritTriangleFillMode = d.inheritBlendColor = d.inheritScissorRects = d.inheritViewports = true;
    d.inheritPipelineState = true;
    d.commandTypes = 128;  // mesh only: no vertex table
    Ref<TarnSorrelFamilyIndirectCommandBuffer> b = make(d);
    ASSERT_TRUE(b);
    auto r = b->indirectRenderCommandAtIndex(0);
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(64, 0);
    const auto before = snapshot(b.get());
    const uint32_t ds[4] = {1, 2, 3, 4};
    r->setDepthStencilState(ds);
    r->setDepthBias_slopeScale_clamp(1, 2, 3);
    r->setDepthTestMinBound_maxBound(0.1f, 0.2f);
    r->setDepthClipMode(1);
    r->setCullMode(1);
    r->setFrontFacingWinding(1);
    r->setStencilReferenceValue(3);
    r->setTriangleFillMode(1);
    r->setScissorRect({1, 2, 3, 4});
    r->setViewport({0, 0, 1, 1, 0, 1});
    r->setRenderPipelineState({});
    r->setVertexBuffer_offset_atIndex(buffer.get(), 0, 0);
    r->setFragmentBuffer_offset_atIndex(buffer.get(), 0, 31);  // one past the table
    r->setObjectThreadgroupMemoryLength_atIndex(64, 31);
    r->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 0, 3, 1, 0);  // not a kind of this buffer
    EXPECT_EQ(snapshot(b.get()), before);
    EXPECT_EQ(r->getVertexBufferAddressAtIndex(0), 0u);
}

TEST_F(IndirectRenderCommandTest, BindingsBarriersAndReset)
{
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(256, 0);
    const uint64_t a = buffer->gpuAddress();
    c->setVertexBuffer_offset_atIndex(buffer.get(), 8, 2);
    c->setVertexBuffer_offset_attributeStride_atIndex(buffer.get(), 16, 12, 3);
    c->setFragmentBuffer_offset_atIndex(nullptr, 4, 30);
    c->setObjectBuffer_offset_atIndex(buffer.get(), 0, 1);
    c->setMeshBuffer_offset_atIndex(buffer.get(), 32, 0);
    EXPECT_EQ(u64(m(), 2048 + 16), a + 8);
    EXPECT_EQ(u64(m(), 2792 + 240), 4u);
    EXPECT_EQ(u64(m(), 2296 + 8), a);
    EXPECT_EQ(u64(m(), 2544), a + 32);
    EXPECT_EQ(c->getVertexAttributeStrideAtIndex(2), -1);
    EXPECT_EQ(c->getVertexAttributeStrideAtIndex(3), 12);
    EXPECT_EQ(c->getMeshBufferAddressAtIndex(0), a + 32);
    c->setToolsDispatchBufferSPI_atIndex_stages(0xABC, 15, 1 | 16);
    EXPECT_EQ(u64(m(), 3040 + 120), 0xABCu);
    EXPECT_EQ(u64(m(), 3384 + 120), 0xABCu);
    EXPECT_EQ(u64(m(), 3616 + 120), 0u);
    c->setBarrier();
    EXPECT_EQ(u32(m(), kRecord), 0x21000160u);
    EXPECT_TRUE(c->hasBarrier());
    c->reset();
    EXPECT_FALSE(c->hasBarrier());
    for (uint64_t at = kRecord; at < kRecord + 120; at += 4) ASSERT_EQ(u32(m(), at), kNoop) << at;
    EXPECT_EQ(c->getVertexBufferAddressAtIndex(2), 0u);
    EXPECT_EQ(c->getObjectBufferAddressAtIndex(1), 0u);
    EXPECT_EQ(c->getVertexAttributeStrideAtIndex(3), 0);

    // A range reset clears the object, mesh and stride tables as a command's reset does.
    c->setObjectBuffer_offset_atIndex(buffer.get(), 0, 1);
    c->setMeshBuffer_offset_atIndex(buffer.get(), 0, 1);
    c->setVertexBuffer_offset_attributeStride_atIndex(buffer.get(), 0, 12, 3);
    EXPECT_TRUE(icb->resetWithRange(0, 1));
    EXPECT_EQ(c->getObjectBufferAddressAtIndex(1), 0u);
    EXPECT_EQ(c->getMeshBufferAddressAtIndex(1), 0u);
    EXPECT_EQ(c->getVertexAttributeStrideAtIndex(3), 0);
}

TEST_F(IndirectRenderCommandTest, ObjectThreadgroupLengthsResizeTheObjectLocalMemory)
{
    c->setObjectThreadgroupMemoryLength_atIndex(100, 0);
    EXPECT_EQ(c->getObjectThreadgroupMemoryLengthAtIndex(0), 100u);
    EXPECT_EQ(u32(m(), 5772), 0u);
    EXPECT_EQ(u32(m(), 5776), 100u);
    uint16_t unit0;
    std::memcpy(&unit0, m() + 1664, 2);
    EXPECT_EQ(unit0, 0x100Fu);  // 128 bytes: two units
    c->setObjectThreadgroupMemoryLength_atIndex(65536 - 100, 1);  // a total of 65536 does not fit: size 0
    std::memcpy(&unit0, m() + 1664, 2);
    EXPECT_EQ(unit0, 0x0007u);
    // A first word that is not a local-memory instruction becomes the neutral one, whatever it held.
    const uint16_t garbage[4] = {0x1230, 0xABCD, 0x1234, 0x5678};  // no fixed bits 0-2
    std::memcpy(const_cast<uint8_t*>(m()) + 1664, garbage, sizeof garbage);
    c->setObjectThreadgroupMemoryLength_atIndex(100, 1);
    const uint16_t neutral[4] = {0x0007, 0x0C00, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(TarnTest::u16(m(), 1664 + 2 * i), neutral[i]) << i;
}

Tarn::IcbRenderPipelineValues vertexPipeline()
{
    Tarn::IcbRenderPipelineValues p;
    p.identity = 0xABCDEF01ull;
    for (uint32_t i = 0; i < 8; ++i) p.stateWords[i] = 0;
    p.stateWords[1] = 0x20000000u;
    p.stateWords[4] = 0x44444444u;
    p.stateWords[6] = std::bit_cast<uint32_t>(0.5f);
    p.vertexWords[1] = {0x12345678u, 7, 0x00ABCDEFu, 0x1111222233334444ull};
    p.vertex.s1 = 0x55555555FFFFFFFFull;
    p.vertexProgramAddress = 0x7000;
    p.fragmentProgramAddress = 0x8000;
    p.fragmentWords[0] = 0xF0;
    p.fragmentTableAddress = 0x0000ABCD12345678ull;
    p.fragmentWords[1] = 0xFFFF1234u;
    p.stageTables[0][0] = 0x100;
    p.stageTables[0][2] = 0x300;  // dropped: the vertex bit is not in the mask
    return p;
}

TEST_F(IndirectRenderCommandTest, PipelineWritesStateWordsPointersProgramWordsAndTheToken)
{
    c->setRenderPipelineState(vertexPipeline());
    EXPECT_EQ(c->getPipelineStateUniqueIdentifier(), 0xABCDEF01ull);
    EXPECT_EQ(c->getPipelineState(), nullptr);  // only the identifier is kept
    EXPECT_EQ(u32(m(), kState + 0), 0xF0u);
    EXPECT_EQ(u32(m(), kState + 4), 0xFFFFABCDu);
    EXPECT_EQ(u32(m(), kState + 8), 0x12345678u);
    EXPECT_EQ(u32(m(), kState + 44), std::bit_cast<uint32_t>(0.5f));
    EXPECT_EQ(u32(m(), kState + 68), 0x44444444u);
    EXPECT_EQ(u32(m(), kState + 48), 0x0F1C00FFu);  // stage control from s1
    EXPECT_EQ(u32(m(), kState + 72), 0x55555555u);
    // The ISP word: W1, the fixed bit and the depth bias and bounds bits copied from the record.
    EXPECT_EQ(u32(m(), kState + 32), 0x21020000u);
    // The token the dynamic-state pointer announces is there after the pipeline alone.
    EXPECT_EQ(u32(m(), kState + 84), 0x0003F782u);
    const auto state = pointer(0x7, kState), second = pointer(0xE, kState + 28), dynamic = pointer(138, kState + 84);
    EXPECT_EQ(u32(m(), kRecord + 4), state.first);
    EXPECT_EQ(u32(m(), kRecord + 8), state.second);
    EXPECT_EQ(u32(m(), kRecord + 12), second.first);
    EXPECT_EQ(u32(m(), kRecord + 20), dynamic.first);
    EXPECT_EQ(u32(m(), kRecord + 24), dynamic.second);
    const uint64_t V = G() + 1472;
    EXPECT_EQ(u32(m(), kPo), 0x12345658u);
    EXPECT_EQ(u32(m(), kPo + 4), 7u);
    EXPECT_EQ(u32(m(), kPo + 8), 0x002BCDEFu | uint32_t((V >> 16) & 0xFFC00000u) | 4u);
    EXPECT_EQ(u32(m(), kPo + 12), uint32_t(V >> 6));
    EXPECT_EQ(u64(m(), kPo + 16), 0x1111222233334444ull);
    EXPECT_EQ(u64(m(), 3192), 0x100u);
    EXPECT_EQ(u64(m(), 3192 + 16), 0u);

    // Rasterization disabled: no fragment state pointer, the fragment words stay as they were.
    Tarn::IcbRenderPipelineValues off = vertexPipeline();
    off.stateWords[7] = 0x20000;
    off.fragmentWords[0] = 0x99;
    c->setRenderPipelineState(off);
    EXPECT_EQ(u32(m(), kRecord + 4), kNoop);
    EXPECT_EQ(u32(m(), kRecord + 8), kNoop);
    EXPECT_EQ(u32(m(), kState + 0), 0xF0u);
}

// A command that keeps only its depth bias over inherited scissors and viewports, with no scissors
// and one viewport: its record holds the whole token (head 60, one viewport 24, one clipped scissor 16),
// and the token the draw record announces is written, with and without an inherited pipeline.
TEST_F(IndirectRenderCommandTest, TheTokenOfACommandWithoutScissorsIsWrittenBeforeItIsAnnounced)
{
    for (const bool inherited : {false, true}) {
        SCOPED_TRACE(inherited ? "inherited pipeline" : "pipeline per command");
        KLNIndirectCommandBufferDescriptor d;
        d.commandTypes = KLNIndirectCommandTypeDraw;
        d.inheritPipelineState = inherited;
        d.inheritBuffers = true;
        d.inheritDepthBias = false;
        d.maxScissorRectCount = 0;
        d.maxViewportCount = 1;
        Ref<TarnSorrelFamilyIndirectCommandBuffer> b = make(d);
        ASSERT_TRUE(b);
        const uint8_t* mem = memory(b.get());
        EXPECT_EQ(u32(mem, 312), 100u);  // the dynamic state record's stride
        const Tarn::IcbRenderSections& s = b->_renderImpl->sections;
        auto r = b->indirectRenderCommandAtIndex(0);
        if (inherited) r->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 0, 3, 1, 0);
        else r->setRenderPipelineState(vertexPipeline());
        const uint64_t Gb = b->uniqueIdentifier(), tokenAt = s.renderState.offset + (inherited ? 28 : 84);
        const uint64_t bias = Gb + s.depthBias.offset, x = Gb + tokenAt - 0x1000000000ull;
        // Flag word 2 | depth bias (0x100), then the bias values' address pair.
        EXPECT_EQ(u32(mem, tokenAt), 0x102u);
        EXPECT_EQ(u32(mem, tokenAt + 4), uint32_t(bias >> 16) & 0xFFFF0000u);
        EXPECT_EQ(u32(mem, tokenAt + 8), uint32_t(bias) & ~3u);
        // Three words: kind 3 in the dynamic-state pointer.
        EXPECT_EQ(u32(mem, 380 + 20), 0x300u | uint32_t((x >> 32) & 0xFF));
        EXPECT_EQ(u32(mem, 380 + 24), uint32_t(x) & ~3u);
    }
}

TEST_F(IndirectRenderCommandTest, MeshPipelinesWriteMeshProgramWordsAndObjectMemory)
{
    Tarn::IcbRenderPipelineValues p;
    p.mesh = true;
    p.meshOutputPrimitive = 1;  // lines
    p.oa = 0xFFFFFFFFu;
    p.threadgroupLimit = 2048;  // two 1 KiB units
    p.ob = 0x0000000300000ABCull;
    p.oc = 9;
    p.ma = 0x11;
    p.mb = 0xFFFFFFFFFFFFFFFFull;
    p.md = 0x44;
    p.me = 0x6666666655555555ull;
    p.meshArgumentValue = 5;
    p.objectStaticThreadgroupWords = 4;
    p.meshStage.s4 = 0x77;
    c->setRenderPipelineState(p);
    EXPECT_EQ(m()[5440 + 48], 1);
    EXPECT_EQ(m()[5440 + 49], 1);
    EXPECT_EQ(m()[5440 + 50], 9);
    EXPECT_EQ(u32(m(), 3384 + 144), 20u);
    EXPECT_EQ(u32(m(), 5644), 16u);  // the static object length in bytes
    EXPECT_EQ(u32(m(), 5772 + 4), 16u);
    const uint64_t A = G() + 1664, B = G() + 1856;
    const uint32_t words[13] = {0x40000D0Cu,
                                0x11,
                                0xFFFFFFDFu,
                                0x0FFF0ABCu,
                                uint32_t((A >> 16) & 0xFFC00000u) | 3u | 4u,
                                uint32_t(A >> 6),
                                uint32_t((B >> 16) & 0xFFC00000u) | 4u,
                                uint32_t(B >> 6),
                                0xFFFFFF82u,
                                0x44,
                                0,
                                0x55555555u,
                                0x66666666u};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(u32(m(), kPo + 4 * i), words[i]) << i;
    EXPECT_EQ(u32(m(), kState + 60), 0x77u);
    EXPECT_EQ(u32(m(), kState + 36) >> 28, 1u);  // line class in the face words
    EXPECT_EQ(u32(m(), kState + 32) & 0x800000, 0u);
}

// The mesh program words keep the stage's bits only where the words carry them: the rasterization flag
// follows the pipeline, the program slots' addresses replace whatever the stage words hold under them, bit 2
// of the object and mesh words is always set, and the object payload in KiB (cut to 7 bits) replaces the
// object word's low bits only when the pipeline limits it.
TEST_F(IndirectRenderCommandTest, MeshProgramWordsTakeTheRasterizationFlagAddressesAndPayload)
{
    const uint64_t A = G() + 1664, B = G() + 1856;
    const uint32_t objectHigh = uint32_t((A >> 16) & 0xFFC00000u), meshHigh = uint32_t((B >> 16) & 0xFFC00000u);
    struct Case {
        const char* name;
        bool rasterize;
        uint64_t stageBits;  // mb, ob and mc all take it
        uint32_t oa, limit;
        uint32_t w2, w3, w4Low, w6Low, w8;
    };
    const Case cases[] = {
        {"rasterization off, every stage bit set", false, ~0ull, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0x0FFF0FFFu, 0x3FFFFFu, 0x3FFFFFu, 0xFFFFFFFFu},
        {"rasterization on, no stage bit", true, 0, 0, 100000, 0, 0, 4u, 4u, 0x62u},
        {"a limit of 128 KiB is cut to 0", true, ~0ull, 0xFFFFFFFFu, 131072, 0xFFFFFFDFu, 0x0FFF0FFFu, 0x3FFFFFu, 0x3FFFFFu, 0xFFFFFF80u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tarn::IcbRenderPipelineValues p;
        p.mesh = true;
        p.meshOutputPrimitive = 3;
        p.stateWords[7] = k.rasterize ? 0 : 0x20000u;
        p.ma = 0x01020304u;
        p.mb = p.ob = k.stageBits;
        p.mc = uint32_t(k.stageBits);
        p.oa = k.oa;
        p.threadgroupLimit = k.limit;
        p.md = 0x0A0B0C0Du;
        p.me = 0x1122334455667788ull;
        c->setRenderPipelineState(p);
        const uint32_t words[13] = {0x40000D0Cu, 0x01020304u, k.w2,        k.w3, objectHigh | k.w4Low, uint32_t(A >> 6),
                                    meshHigh | k.w6Low, uint32_t(B >> 6), k.w8, 0x0A0B0C0Du, 0,     0x55667788u,
                                    0x11223344u};
        for (int i = 0; i < 13; ++i) EXPECT_EQ(u32(m(), kPo + 4 * i), words[i]) << i;
    }
}

// What a pipeline merges into the words its stages share with the dynamic states, over words that held
// other bits before: the header (W0 ORed after the amplification bit is cleared), the fragment program's
// address pair, the face words (their depth-output qualifier from W2 and W3, the primitive class of a
// mesh output, the rest from the dynamic state record) and the raster word (the pipeline's four fields
// from W7, the rest from the record).
TEST_F(IndirectRenderCommandTest, PipelineWordsMergeWithTheWordsTheyShare)
{
    struct Case {
        const char* name;
        bool mesh;
        uint32_t meshOutput;
        uint32_t faceClass;  // bits 28-31 of both face words
    };
    const Case cases[] = {
        {"vertex pipeline: the class stays for the draws to set", false, 0, 0xF0000000u},
        {"mesh pipeline of points", true, 0, 0x40000000u},
        {"mesh pipeline of lines", true, 1, 0x10000000u},
        {"mesh pipeline of triangles", true, 3, 0x00000000u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* mem = const_cast<uint8_t*>(m());
        for (uint64_t at : {kState + 28, kState + 36, kState + 40, kState + 64}) std::memset(mem + at, 0xFF, 4);
        Tarn::IcbRenderPipelineValues p = vertexPipeline();
        p.mesh = k.mesh;
        p.meshOutputPrimitive = k.meshOutput;
        p.stateWords[0] = 0x04000011u;  // sets the amplification bit the header otherwise clears
        p.stateWords[2] = 0x30800001u;  // a primitive class (dropped) and depth-output qualifier 2
        p.stateWords[3] = 0x30800002u;
        p.stateWords[5] = 0x04000100u;
        p.stateWords[7] = 0x00001000u;  // the primitive identifier
        p.fragmentWords[4] = 0xFFFFFFFFu;
        p.vertex.s2 = p.meshStage.s2 = 0x300u;
        c->setRenderPipelineState(p);
        EXPECT_EQ(u32(m(), kState + 28), 0x0C280311u);
        const uint64_t F = G() + 1280;
        EXPECT_EQ(u32(m(), kState + 16), 0x003FFFFFu | uint32_t((F >> 16) & 0xFFC00000u));
        EXPECT_EQ(u32(m(), kState + 20), uint32_t(F >> 6));
        EXPECT_EQ(u32(m(), kState + 36), k.faceClass | 0x00800000u | (u32(m(), kK + 16) & 0x0F3FFFFFu));
        EXPECT_EQ(u32(m(), kState + 40), k.faceClass | 0x00800000u | (u32(m(), kK + 20) & 0x0F3FFFFFu));
        EXPECT_EQ(u32(m(), kState + 64), 0x00001000u | (u32(m(), kK + 56) & 0xFFFDCFDFu));
    }
}

TEST_F(IndirectRenderCommandTest, DrawsWriteDrawWordsArgumentsAndPrimitiveClasses)
{
    c->setTriangleFillMode(1);
    c->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 7, 300, 2, 5);
    EXPECT_EQ(u32(m(), kState + 36) >> 28, 5u);
    EXPECT_EQ((u32(m(), kState + 40) >> 18) & 3, 1u);
    EXPECT_EQ(u32(m(), kState + 32) & 0x4800000u, 0x4000000u);
    const uint32_t draw[4] = {0x61C40600u, 300, 2, 7};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u32(m(), kDw + 4 * i), draw[i]) << i;
    for (uint64_t at = kPo + 24; at < kDw; at += 4) EXPECT_EQ(u32(m(), at), kNoop) << at;
    for (uint64_t at = kDw + 16; at < kRecord + 120; at += 4) EXPECT_EQ(u32(m(), at), kNoop) << at;
    EXPECT_EQ(u64(m(), 3040 + 8), G() + 3808);
    EXPECT_EQ(u64(m(), 3040 + 16), G() + 3816);
    EXPECT_EQ(u64(m(), 3808), 7u);
    EXPECT_EQ(u64(m(), 3816), 5u);
    EXPECT_EQ(c->getCommandType(), 1u);
    const auto a = c->drawArguments();
    EXPECT_EQ(a.primitiveType, 3u);
    EXPECT_EQ(a.vertexCount, 300u);
    EXPECT_EQ(a.baseInstance, 5u);

    struct ClassCase {
        uint64_t type;
        uint32_t cls;
    };
    for (const ClassCase k : {ClassCase{0, 4}, ClassCase{1, 1}, ClassCase{5, 1}, ClassCase{9, 4}}) {
        c->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(k.type, 0, 3, 1, 0);
        EXPECT_EQ(u32(m(), kState + 36) >> 28, k.cls) << k.type;
    }
    const auto before = snapshot(icb.get());
    c->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(12, 0, 3, 1, 0);  // no such type
    EXPECT_EQ(snapshot(icb.get()), before);
}

TEST_F(IndirectRenderCommandTest, DrawsWithAnInheritedPipelineBindTheCommandsOwnPrograms)
{
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeDraw;
    d.inheritPipelineState = true;
    d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 1;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> b = make(d);
    ASSERT_TRUE(b);
    const Tarn::IcbRenderSections& s = b->_renderImpl->sections;
    ASSERT_EQ(s.programWordsAt, 20u);  // no dynamic-state pointer words
    ASSERT_EQ(s.drawWordsAt, 32u);
    auto r = b->indirectRenderCommandAtIndex(0);
    r->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(1, 4, 6, 1, 0);
    const uint8_t* mem = memory(b.get());
    const uint64_t Gb = b->uniqueIdentifier(), T = Gb + s.renderState.offset - 0x1000000000ull;
    const uint64_t V = Gb + s.vertexProgram.offset, F = Gb + s.fragmentProgram.offset;
    EXPECT_EQ(u32(mem, 380 + 4), 0x300u | uint32_t((T >> 32) & 0xFF));
    EXPECT_EQ(u32(mem, 380 + 8), uint32_t(T) & ~3u);
    EXPECT_EQ(u32(mem, 380 + 12), 0x400u | uint32_t(((T + 12) >> 32) & 0xFF));
    EXPECT_EQ(u32(mem, 380 + 16), uint32_t(T + 12) & ~3u);
    EXPECT_EQ(u32(mem, 380 + 20), 0x40000040u);
    EXPECT_EQ(u32(mem, 380 + 24), uint32_t((V >> 16) & 0xFFC00000u));
    EXPECT_EQ(u32(mem, 380 + 28), uint32_t(V >> 6));
    const uint32_t draw[4] = {0x61C40100u, 6, 1, 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u32(mem, 380 + 32 + 4 * i), draw[i]) << i;
    const uint64_t state = s.renderState.offset;
    const uint32_t words[7] = {0x400000u, uint32_t((F >> 16) & 0xFFC00000u), uint32_t(F >> 6), 0x62u, 0, 0x10000000u, 0x10000000u};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(u32(mem, state + 4 * i), words[i]) << i;
    EXPECT_EQ(r->getCommandType(), 1u);
    EXPECT_EQ(u32(mem, 380 + 52), 0x28000000u);
}

TEST_F(IndirectRenderCommandTest, IndexedDrawsCarryTheIndexSizeAndBuffer)
{
    Ref<TarnSorrelFamilyBuffer> indices = device->newBufferWithLength_options(6, 0);
    ASSERT_TRUE(indices);
    ASSERT_EQ(indices->length(), 6u);
    const uint64_t I = indices->gpuAddress() + 4;
    c->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        2, 36, 1, indices.get(), 4, 3, -2, 9);
    EXPECT_EQ(u32(m(), kPo + 24), 0x40000001u);
    EXPECT_EQ(u32(m(), kPo + 28), 0xFFFFFFFFu);
    EXPECT_EQ(u32(m(), kDw), 0x61F50300u | uint32_t((I >> 32) & 0xFF));
    EXPECT_EQ((u32(m(), kDw) >> 17) & 3, 2u);  // 32-bit indices
    EXPECT_EQ(u32(m(), kDw + 4), uint32_t(I));
    EXPECT_EQ(u32(m(), kDw + 8), 36u);
    EXPECT_EQ(u32(m(), kDw + 16), 0xFFFFFFFEu);
    EXPECT_EQ(u32(m(), kDw + 20), 1u);  // a 6-byte buffer
    EXPECT_EQ(c->getCommandType(), 2u);
    const auto a = c->drawIndexedArguments();
    EXPECT_EQ(a.primitiveType, 2u);
    EXPECT_EQ(a.indexType, 1u);
    EXPECT_EQ(a.indexBufferGPUVirtualAddress, I);
    EXPECT_EQ(a.baseVertex, 4294967294);  // the unsigned draw word
    c->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        3, 36, 0, indices.get(), 0, 1, 0, 0);
    EXPECT_EQ(u32(m(), kPo + 28), 0xFFFFu);
    EXPECT_EQ((u32(m(), kDw) >> 17) & 3, 1u);  // 16-bit indices
    EXPECT_EQ(u32(m(), kDw) & 0x10000, 0u);    // triangles: no strip bit
}

TEST_F(IndirectRenderCommandTest, PatchDrawsAndTheirHalfScale)
{
    Ref<TarnSorrelFamilyBuffer> factors = device->newBufferWithLength_options(64, 0);
    Ref<TarnSorrelFamilyBuffer> points = device->newBufferWithLength_options(64, 0);
    c->drawPatches(4, 2, 10, nullptr, 0, 1, 0, factors.get(), 0, 24);
    EXPECT_EQ(u32(m(), 5620 + 4) & 0xFFFF, 0x3C00u);
    EXPECT_EQ(u32(m(), kPo + 36), 0x40000080u);
    EXPECT_EQ(u32(m(), kPo + 40), 0x3C00u);
    EXPECT_EQ(u64(m(), 3040 + 32), 0x1EEEE1111ull);
    EXPECT_EQ(u32(m(), 3040 + 124), 4u);
    EXPECT_EQ(u32(m(), kDw) & 0xFFFFFF00u, 0xB2F00C00u);
    EXPECT_EQ(u32(m(), kDw + 24), 6u);   // the 24-byte stride in words
    EXPECT_EQ(u32(m(), kDw + 28), 15u);  // 64 bytes
    EXPECT_EQ(c->getCommandType(), 4u);
    EXPECT_EQ(c->getTessellationFactorArguments().scale, 1.0f);
    EXPECT_EQ(c->getTessellationFactorArguments().instanceStride, 24u);
    EXPECT_EQ(c->drawPatchesArguments().patchCount, 10u);
    c->drawIndexedPatches(3, 0, 1, nullptr, 0, points.get(), 8, 1, 0, factors.get(), 0, 0, 70000.0f);
    EXPECT_EQ(u32(m(), 5620 + 4) & 0xFFFF, 0x7C00u);
    EXPECT_TRUE(std::isinf(c->getTessellationFactorArguments().scale));
    EXPECT_EQ(c->getCommandType(), 8u);
    EXPECT_EQ(c->drawIndexedPatchesArguments().controlPointIndexBufferGPUVirtualAddress, points->gpuAddress() + 8);
}

// A tessellated pipeline sets bits 0-3 of the tessellation slot's first byte (the vertex stage's bit, the
// step function and the factor format, each cut to its width) and keeps bits 4-7 as they were.
TEST_F(IndirectRenderCommandTest, TessellatedPipelinesSetTheTessellationFlagsByte)
{
    struct Case {
        uint8_t before;
        uint32_t vertexWord, stepFunction, factorFormat;
        uint8_t after;
    };
    for (const Case& k : {Case{0xF5, 0xFFFFFFFEu, 6, 3, 0xFC}, Case{0x0F, 1, 1, 0, 0x03}}) {
        SCOPED_TRACE(int{k.before});
        const_cast<uint8_t*>(m())[5620] = k.before;
        Tarn::IcbRenderPipelineValues p = vertexPipeline();
        p.tessellated = true;
        p.tessellationVertexWord = k.vertexWord;
        p.tessellation[2] = k.stepFunction;
        p.tessellation[3] = k.factorFormat;
        c->setRenderPipelineState(p);
        EXPECT_EQ(m()[5620], k.after);
    }
}

TEST_F(IndirectRenderCommandTest, APatchDrawAfterAnotherDrawKeepsThePipelineTessellationWords)
{
    Ref<TarnSorrelFamilyBuffer> factors = device->newBufferWithLength_options(64, 0);
    Tarn::IcbRenderPipelineValues p = vertexPipeline();
    p.tessellated = true;
    p.tessellation[1] = 1;
    p.tessellation[4] = 5;
    c->setRenderPipelineState(p);
    // 1 << 30 | ((5 << 23) + 0x1F800000) & 0x1F800000 | 0x200000
    const uint32_t word = 0x40000000u | 0x02000000u | 0x200000u;
    EXPECT_EQ(u32(m(), kPo + 24), 0x40000090u);
    EXPECT_EQ(u32(m(), kPo + 28), word);
    EXPECT_EQ(u32(m(), kPo + 32), 0x3C00u);
    c->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 0, 3, 1, 0);
    EXPECT_EQ(u32(m(), kPo + 28), kNoop);
    c->drawPatches(3, 0, 1, nullptr, 0, 1, 0, factors.get(), 0, 0);
    EXPECT_EQ(u32(m(), kPo + 24), 0x40000090u);
    EXPECT_EQ(u32(m(), kPo + 28), word);
    EXPECT_EQ(u32(m(), kPo + 32), 0x3C00u);
}

TEST_F(IndirectRenderCommandTest, MeshDraws)
{
    c->drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({100, 10, 1}, {8, 2, 1}, {32, 4, 1});
    const uint32_t args[12] = {100, 10, 1, 1, 1, 1, 32, 4, 1, 3, 2, 1};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(u32(m(), 5440 + 4 * i), args[i]) << i;
    EXPECT_EQ(m()[5440 + 51], 1);
    const uint32_t draw[7] = {0x70000000u, 100, 10, 1, 8, 2, 1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(u32(m(), kDw + 4 * i), draw[i]) << i;
    EXPECT_EQ(u64(m(), 3232 + 72), G() + 5440);
    EXPECT_EQ(u64(m(), 3232 + 80), G() + 5452);
    EXPECT_EQ(c->getCommandType(), 256u);
    EXPECT_EQ(c->drawMeshThreadsArguments().threadsPerGrid.width, 100u);
    EXPECT_EQ(c->drawMeshThreadsArguments().threadsPerObjectThreadgroup.width, 1u);
    c->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({3, 2, 1}, {8, 2, 1}, {32, 1, 1});
    EXPECT_EQ(u32(m(), kDw + 4), 24u);
    EXPECT_EQ(c->getCommandType(), 128u);
    EXPECT_EQ(c->drawMeshThreadgroupsArguments().threadsPerObjectThreadgroup.width, 8u);
}

// A new buffer's commands hold their dynamic state token as the executor reads it, with words worked
// out by hand from the states left to the commands: the PPP header (bit 1, then 7 stencil, 8 depth
// bias, 9 and 12 scissors and region clip for scissors or viewports, 10 depth bounds, 13 viewports,
// 14-17 the viewport count less one, 23 the raster word for an inherited pipeline with clip, cull or
// winding left), the common control word's depth bias (bit 17) and bounds (bit 24) enables with
// their value addresses, and with a pipeline of the commands' own the render state block's words 7-10.
TEST_F(IndirectRenderCommandTest, ANewBufferHoldsTheDynamicStateTokenWorkedOutByHand)
{
    struct Case {
        const char* name;
        bool inheritPipeline;
        uint16_t notInherited;  // bits of the descriptor's states left to the commands
        uint32_t viewports;
        uint32_t flags, isp;
    };
    const Case cases[] = {
        {"everything", false, 0x7FF, 16, 0x0003F782u, 0x01020000u},
        {"scissors", false, 1u << 9, 4, 0x0000D202u, 0},
        {"viewports", false, 1u << 10, 2, 0x00007202u, 0},
        {"clip mode, inherited pipeline", true, 1u << 3, 1, 0x00800002u, 0},
        {"bias and cull, inherited pipeline", true, (1u << 1) | (1u << 4), 1, 0x00800102u, 0x00020000u},
        {"bounds and stencil", false, (1u << 2) | (1u << 0), 1, 0x00000482u, 0x01000000u},
    };
    for (const Case& k : cases) {
        KLNIndirectCommandBufferDescriptor d = TarnTest::icbRenderEverything();
        d.inheritPipelineState = k.inheritPipeline;
        bool* inherit[] = {&d.inheritDepthStencilState, &d.inheritDepthBias,      &d.inheritDepthTestBounds,
                           &d.inheritDepthClipMode,     &d.inheritCullMode,       &d.inheritStencilReferenceValues,
                           &d.inheritFrontFacingWinding, &d.inheritTriangleFillMode, &d.inheritBlendColor,
                           &d.inheritScissorRects,      &d.inheritViewports};
        for (unsigned i = 0; i < 11; ++i) *inherit[i] = !((k.notInherited >> i) & 1);
        d.maxViewportCount = k.viewports;
        Ref<TarnSorrelFamilyIndirectCommandBuffer> b = make(d);
        ASSERT_TRUE(b) << k.name;
        const uint8_t* mem = memory(b.get());
        const Tarn::IcbRenderSections& s = b->_renderImpl->sections;
        ASSERT_TRUE(s.dynamicState.present()) << k.name;
        const uint64_t at = s.dynamicState.at(0), G = b->uniqueIdentifier();
        EXPECT_EQ(u32(mem, at + 8), k.flags) << k.name;
        EXPECT_EQ(u32(mem, at + 12), k.isp) << k.name;
        const struct {
            bool present;
            const Tarn::IcbSection& values;
            uint64_t high, low;
        } pairs[] = {{(k.notInherited & 2) != 0, s.depthBias, 32, 36}, {(k.notInherited & 4) != 0, s.depthBounds, 48, 52}};
        for (const auto& pair : pairs) {
            const uint64_t address = pair.present ? G + pair.values.at(0) : 0;
            EXPECT_EQ(u32(mem, at + pair.high), uint32_t((address >> 16) & 0xFFFF0000u)) << k.name;
            EXPECT_EQ(u32(mem, at + pair.low), uint32_t(address) & ~3u) << k.name;
        }
        if (k.notInherited & 4) {
            EXPECT_EQ(f32(mem, s.depthBounds.at(0)), 0.0f) << k.name;
            EXPECT_EQ(f32(mem, s.depthBounds.at(0) + 4), 1.0f) << k.name;
        }
        if (!k.inheritPipeline) {
            const uint64_t state = s.renderState.at(0);
            const uint32_t words[4] = {2, 0xFFFFFFFFu, 0x07200000u, 0x07200000u};
            for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(u32(mem, state + 28 + 4 * i), words[i]) << k.name << " word " << 7 + i;
        }
    }
}

TEST_F(IndirectRenderCommandTest, FreshCommandsAndEncoderHandles)
{
    EXPECT_EQ(c->getCommandType(), 0u);
    EXPECT_FALSE(c->hasBarrier());
    EXPECT_FALSE(icb->indirectRenderCommandAtIndex(1));
    Ref<TarnSorrelFamilyIndirectRenderCommandEncoder> encoder = Ref<TarnSorrelFamilyIndirectRenderCommandEncoder>::adopt(
        TarnSorrelFamilyIndirectRenderCommandEncoder::alloc()->initWithBuffer(icb.get()));
    ASSERT_TRUE(encoder);
    auto viaEncoder = encoder->objectAtIndexedSubscript(0);
    ASSERT_TRUE(viaEncoder);
    viaEncoder->setBarrier();
    EXPECT_TRUE(c->hasBarrier());  // the same command
    EXPECT_FALSE(encoder->objectAtIndexSubscript(1));
}

TEST_F(IndirectRenderCommandTest, AThousandCommandsDoNotOverlap)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> big = make(TarnTest::icbRenderEverything(), 1000);
    ASSERT_TRUE(big);
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(4096, 0);
    for (uint32_t i = 0; i < 1000; ++i) {
        auto r = big->indirectRenderCommandAtIndex(i);
        r->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(i % 9, i, i + 3, 1 + i % 4, i * 2);
        r->setVertexBuffer_offset_attributeStride_atIndex(buffer.get(), i, i + 1, 30);
        r->setFragmentBuffer_offset_atIndex(buffer.get(), i, 0);
        r->setViewport({0, 0, double(i + 1), 10, 0, 1});
        r->setScissorRect({0, 0, i + 1, 5});
        r->setObjectThreadgroupMemoryLength_atIndex(i, 30);
        r->setDepthBias_slopeScale_clamp(float(i), 0, 0);
        if (i % 3 == 0) r->setBarrier();
    }
    const uint32_t S = big->_renderImpl->drawStride();
    for (uint32_t i = 0; i < 1000; ++i) {
        auto r = big->indirectRenderCommandAtIndex(i);
        const auto a = r->drawArguments();
        ASSERT_EQ(a.vertexStart, i) << i;
        ASSERT_EQ(a.vertexCount, i + 3) << i;
        ASSERT_EQ(a.baseInstance, i * 2) << i;
        ASSERT_EQ(r->getVertexBufferAddressAtIndex(30), buffer->gpuAddress() + i) << i;
        ASSERT_EQ(r->getVertexAttributeStrideAtIndex(30), int64_t(i + 1)) << i;
        ASSERT_EQ(r->getFragmentBufferAddressAtIndex(0), buffer->gpuAddress() + i) << i;
        ASSERT_EQ(r->getScissorRects()[0].width, i + 1) << i;
        ASSERT_EQ(r->getObjectThreadgroupMemoryLengthAtIndex(30), i) << i;
        ASSERT_EQ(r->getDepthBiasInfo().depthBias, float(i)) << i;
        ASSERT_EQ(r->hasBarrier(), i % 3 == 0) << i;
        const uint64_t entry = big->_renderImpl->sections.scissorWords.at(i);
        ASSERT_EQ(u32(memory(big.get()), entry), i + 1) << i;  // (0 << 16) | min(i + 1, viewport i + 1)
    }
    EXPECT_EQ(u32(memory(big.get()), 380 + uint64_t{S} * 1000), 0x28000000u);  // the end word
}

TEST(IndirectHalfFloat, ConversionRoundsToNearestEven)
{
    struct Case {
        float value;
        uint16_t half;
    };
    const float tiny = std::ldexp(1.0f, -25);
    const Case cases[] = {
        {1.0f, 0x3C00},       {-2.0f, 0xC000},          {70000.0f, 0x7C00},       {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},   {65520.0f, 0x7C00},       {tiny, 0x0000},           {1.5f * tiny, 0x0001},
        {2.0f * tiny, 0x0001}, {3.0f * tiny, 0x0002},   {-0.0f, 0x8000},          {1.0009765625f, 0x3C01},
        {std::numeric_limits<float>::infinity(), 0x7C00}, {std::bit_cast<float>(0x7FC00000u), 0x7E00},
        {std::bit_cast<float>(0xFF800001u), 0xFE00},
    };
    for (const Case& k : cases) EXPECT_EQ(Tarn::icbHalfOfFloat(k.value), k.half) << k.value;
    EXPECT_EQ(Tarn::icbFloatOfHalf(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(Tarn::icbFloatOfHalf(0x3C00), 1.0f);
    EXPECT_TRUE(std::isinf(Tarn::icbFloatOfHalf(0x7C00)));
    // NaNs come back quiet with their payload, signalling ones included.
    const std::pair<uint16_t, uint32_t> nans[] = {{0x7E01, 0x7FC02000u}, {0x7C01, 0x7FC02000u}, {0xFD00, 0xFFE00000u}};
    for (const auto& [half, bits] : nans) EXPECT_EQ(std::bit_cast<uint32_t>(Tarn::icbFloatOfHalf(half)), bits) << half;
}

// More viewports than the command holds: the rest are ignored, the next command's states untouched.
TEST_F(IndirectRenderCommandTest, ViewportsBeyondTheCommandsCountAreIgnored)
{
    KLNIndirectCommandBufferDescriptor d = TarnTest::icbRenderEverything();
    d.maxScissorRectCount = d.maxViewportCount = 2;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> b = make(d, 2);
    ASSERT_TRUE(b);
    const Tarn::IcbRenderSections& s = b->_renderImpl->sections;
    const std::vector<KLNViewport> views(5, KLNViewport{10, 10, 20, 20, 0.25, 0.75});
    auto first = b->indirectRenderCommandAtIndex(0);
    const std::vector<uint8_t> before = snapshot(b.get());
    first->setViewports_count(views.data(), views.size());
    const std::vector<uint8_t> after = snapshot(b.get());
    // Only command 0's dynamic state record, scissor words and render state block change.
    auto own = [&](uint64_t at) {
        for (const Tarn::IcbSection* section : {&s.dynamicState, &s.scissorWords, &s.renderState})
            if (at >= section->at(0) && at < section->at(0) + section->stride) return true;
        return false;
    };
    for (uint64_t at = 0; at < before.size(); ++at) {
        if (before[at] != after[at]) {
            ASSERT_TRUE(own(at)) << at;
        }
    }
    const std::vector<KLNViewport> held = first->getViewports();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[1].width, 20.0);
    // The two held depth ranges reach the scissor words intact.
    for (uint32_t j = 0; j < 2; ++j) {
        EXPECT_EQ(f32(after.data(), s.scissorWords.at(0) + 16 * j + 8), 0.25f) << j;
        EXPECT_EQ(f32(after.data(), s.scissorWords.at(0) + 16 * j + 12), 0.75f) << j;
    }
}

}  // namespace
