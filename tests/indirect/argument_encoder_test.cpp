// Argument encoders: each setter writes its word into the slot of the layout's entry, ranges spread over
// consecutive indices, and nothing is written without a bound buffer, for an index without an entry or
// past the bound buffer's end.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "device/tarn_depth_stencil.h"
#include "device/tarn_sampler.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "memory/tarna_buffer.h"
#include "platform/kiln/depth_stencil.h"
#include "platform/kiln/sampler.h"
#include "programs/indirect_argument_encoder.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "tests/indirect/indirect_test_support.h"
#include "tests/raytracing/function_table_fixture.h"
#include "texture/tarna_texture.h"

namespace {

constexpr uint64_t kUnwritten = 0xAAAAAAAAAAAAAAAAull;

Ref<KLNArgument> argumentOfType(uint32_t type)
{
    auto a = Ref<KLNArgument>::adopt(new KLNArgument);
    a->setType(type);
    return a;
}

KLNStructMember member(uint32_t id, uint64_t offset, uint32_t dataType, uint32_t argumentType)
{
    KLNStructMember m{id, offset, dataType};
    m.indirectArgumentType = argumentOfType(argumentType);
    return m;
}

// Slots of 8 bytes: 0 buffer, 1 texture, 2 sampler, 3 depth-stencil state, 4 command buffer,
// 5-8 textures (an array), 9 acceleration structure, then a 16-byte inline constant at 80 (index 10).
class ArgumentEncoderTest : public TarnTest::IndirectDeviceTest {
protected:
    void SetUp() override
    {
        TarnTest::IndirectDeviceTest::SetUp();
        auto textures = Ref<KLNArrayType>::adopt(new KLNArrayType);
        textures->setArrayLength(4);
        textures->setStride(8);
        textures->setElementType(58);
        KLNStructMember array{5, 40, 2};
        array.arrayType = textures;
        auto constant = argumentOfType(4);
        constant->setIndirectConstantDataType(33);
        constant->setIndirectConstantDataSize(16);
        constant->setIndirectConstantAlignment(16);
        KLNStructMember inlineConstant{10, 80, 33};
        inlineConstant.indirectArgumentType = constant;
        auto type = Ref<KLNStructType>::adopt(new KLNStructType);
        type->setMembers({member(0, 0, 60, 0), member(1, 8, 58, 2), member(2, 16, 59, 3), KLNStructMember{3, 24, 139},
                          member(4, 32, 80, 21), array, KLNStructMember{9, 72, 118}, inlineConstant});
        layout = device->newIndirectArgumentBufferLayoutWithStructType(type.get());
        ASSERT_TRUE(layout);
        ASSERT_EQ(layout->encodedLength(), 96u);
        encoder = device->newArgumentEncoderWithLayout(layout.get());
        ASSERT_TRUE(encoder);
        buffer = device->newBufferWithLength_options(128, 0);
        ASSERT_TRUE(buffer);
        std::memset(buffer->contents(), 0xAA, 128);
    }
    void TearDown() override
    {
        encoder = nullptr;
        layout = nullptr;
        buffer = nullptr;
        TarnTest::IndirectDeviceTest::TearDown();
    }
    // The buffer's 16 words.
    std::array<uint64_t, 16> words() const
    {
        std::array<uint64_t, 16> w;
        std::memcpy(w.data(), buffer->contents(), sizeof w);
        return w;
    }
    static std::array<uint64_t, 16> unwritten()
    {
        std::array<uint64_t, 16> w;
        w.fill(kUnwritten);
        return w;
    }
    Ref<TarnSorrelFamilyTexture> texture()
    {
        KLNTextureDescriptor d;
        d.pixelFormat = 70;
        d.width = d.height = 16;
        d.usage = KLNTextureUsageShaderRead;
        return device->newTextureWithDescriptor(d);
    }

    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> layout;
    Ref<TarnSorrelFamilyIndirectArgumentEncoder> encoder;
    Ref<TarnSorrelFamilyBuffer> buffer;
};

TEST_F(ArgumentEncoderTest, SettersWriteTheirWordsIntoTheirSlots)
{
    encoder->setArgumentBuffer_offset(buffer.get(), 0);
    EXPECT_EQ(encoder->writeBase(), reinterpret_cast<uint64_t>(buffer->contents()));
    Ref<TarnSorrelFamilyTexture> t = texture();
    ASSERT_TRUE(t);
    ASSERT_NE(t->resourceIndex(), 0u);
    Ref<TarnSorrelFamilySampler> s = device->newSamplerStateWithDescriptor(KLNSamplerDescriptor{});
    ASSERT_TRUE(s);
    ASSERT_NE(s->resourceIndex(), 0u);
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(TarnTest::icbComputeDescriptor(4), 2, 0);
    ASSERT_TRUE(icb);
    ASSERT_NE(icb->resourceIndex(), 0u);
    Ref<GantryKilnAccelerationStructure> as = device->newAccelerationStructureWithSize(1024);
    ASSERT_TRUE(as);
    const uint32_t bvh = static_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(as.get())->hardwareBVHIdentifier();
    ASSERT_NE(bvh, 0u);

    encoder->setBuffer_offset_atIndex(buffer.get(), 16, 0);
    encoder->setTexture_atIndex(t.get(), 1);
    encoder->setSamplerState_atIndex(s.get(), 2);
    encoder->setDepthStencilState_atIndex(nullptr, 3);  // nil: 0, the state not read
    encoder->setIndirectCommandBuffer_atIndex(icb.get(), 4);
    encoder->setAccelerationStructure_atIndex(as.get(), 9);
    std::array<uint64_t, 16> want = unwritten();
    want[0] = buffer->gpuAddress() + 16;
    want[1] = t->resourceIndex();
    want[2] = s->resourceIndex();
    want[3] = 0;
    want[4] = icb->resourceIndex();
    want[9] = bvh;
    EXPECT_EQ(words(), want);

    // Nil resources write 0; a command buffer of neither kind leaves its slot.
    encoder->setTexture_atIndex(nullptr, 1);
    encoder->setBuffer_offset_atIndex(nullptr, 16, 0);
    const uint32_t type = icb->_type;
    icb->_type = 7;
    encoder->setIndirectCommandBuffer_atIndex(icb.get(), 4);
    icb->_type = type;
    want[0] = want[1] = 0;
    EXPECT_EQ(words(), want);

    // The inline constant's slot: write base + 80.
    EXPECT_EQ(encoder->constantDataAtIndex(10), static_cast<uint8_t*>(buffer->contents()) + 80);
}

TEST(ArgumentEncoderPackingTest, DepthStencilSlotWordsPackFourHardwareWords)
{
    // w0 | w1 << 32 and w2 | w3 << 32 -> slot word: low = (w2 & 0x8fffffff) | w0 bit 19 at 28 | w0 bit 18
    // at 29 | w1 bit 21 at 30; high = (w3 & 0x8fffffff) | w1 bits 24-26 at 28-30.
    struct Case {
        uint64_t wordA, wordB, slot;
    };
    const Case cases[] = {
        {1ull << 19, 0, 0x10000000},
        {1ull << 18, 0, 0x20000000},
        {1ull << 53, 0, 0x40000000},
        {7ull << 56, 0, 0x7000000000000000},
        {0x0000FFFF0000FFFFull, 0, 0},  // no other bit of w0 or w1 shows
        {0, 0xFFFFFFFFFFFFFFFFull, 0x8FFFFFFF8FFFFFFFull},
        {(1ull << 19) | (1ull << 53) | (5ull << 56), 0x0E0000000E000000ull, 0x5E0000005E000000ull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tarn::depthStencilIdentifier(c.wordA, c.wordB), c.slot) << std::hex << c.wordA << " " << c.wordB;
}

TEST_F(ArgumentEncoderTest, DepthStencilStatesWriteTheirPackedWord)
{
    encoder->setArgumentBuffer_offset(buffer.get(), 0);
    KLNDepthStencilDescriptor d;
    d.depthCompareFunction = KLNCompareFunctionLess;
    d.frontFaceStencil.stencilCompareFunction = KLNCompareFunctionEqual;
    Ref<TarnSorrelFamilyDepthStencilState> state = device->newDepthStencilStateWithDescriptor(d);
    ASSERT_TRUE(state);
    encoder->setDepthStencilState_atIndex(state.get(), 3);
    TarnSorrelFamilyDepthStencilState* states[] = {state.get(), nullptr};
    encoder->setDepthStencilStates_withRange(states, KLNRange{3, 1});
    std::array<uint64_t, 16> want = unwritten();
    want[3] = Tarn::depthStencilIdentifier(state->impl().wordA, state->impl().wordB);
    EXPECT_NE(want[3], 0u);
    EXPECT_EQ(words(), want);
}

TEST_F(ArgumentEncoderTest, RangesCoverConsecutiveIndices)
{
    encoder->setArgumentBuffer_offset(buffer.get(), 0);
    Ref<TarnSorrelFamilyTexture> a = texture(), b = texture();
    ASSERT_TRUE(a && b);
    TarnSorrelFamilyTexture* three[] = {a.get(), nullptr, b.get()};
    encoder->setTextures_withRange(three, KLNRange{5, 3});
    std::array<uint64_t, 16> want = unwritten();
    want[5] = a->resourceIndex();
    want[6] = 0;
    want[7] = b->resourceIndex();
    EXPECT_EQ(words(), want);
    // Length 0 writes nothing; neither does a range whose indices lie past 32 bits.
    encoder->setTextures_withRange(three, KLNRange{8, 0});
    encoder->setTextures_withRange(three, KLNRange{uint64_t{1} << 32, 3});
    EXPECT_EQ(words(), want);
    GantryKilnBuffer* buffers[] = {buffer.get(), buffer.get()};
    const uint64_t offsets[] = {8, 24};
    encoder->setBuffers_offsets_withRange(buffers, offsets, KLNRange{0, 2});
    want[0] = buffer->gpuAddress() + 8;
    want[1] = buffer->gpuAddress() + 24;
    EXPECT_EQ(words(), want);
}

TEST_F(ArgumentEncoderTest, NothingIsWrittenWithoutASlotToWriteTo)
{
    Ref<TarnSorrelFamilyTexture> t = texture();
    ASSERT_TRUE(t);
    // No buffer bound: nowhere to write, and no constant data.
    encoder->setTexture_atIndex(t.get(), 1);
    EXPECT_EQ(encoder->constantDataAtIndex(10), nullptr);
    EXPECT_EQ(words(), unwritten());

    // An index without an entry would land on slot 0, another argument's.
    encoder->setArgumentBuffer_offset(buffer.get(), 0);
    encoder->setTexture_atIndex(t.get(), 11);
    encoder->setBuffer_offset_atIndex(buffer.get(), 0, 1000);
    EXPECT_EQ(encoder->constantDataAtIndex(11), nullptr);
    EXPECT_EQ(words(), unwritten());

    // Bound 64 bytes in: slots 0-7 fit in the buffer's 128 bytes, slot 9 and the constant do not.
    encoder->setArgumentBuffer_offset(buffer.get(), 64);
    encoder->setTexture_atIndex(t.get(), 7);  // byte 64 + 56
    encoder->setTexture_atIndex(t.get(), 9);  // byte 64 + 72: past the end
    EXPECT_EQ(encoder->constantDataAtIndex(10), nullptr);
    std::array<uint64_t, 16> want = unwritten();
    want[15] = t->resourceIndex();
    EXPECT_EQ(words(), want);

    // Unbinding stops the writes again.
    encoder->setArgumentBuffer_offset(nullptr, 0);
    EXPECT_EQ(encoder->writeBase(), 0u);
    encoder->setTexture_atIndex(nullptr, 7);
    EXPECT_EQ(words(), want);
}

TEST_F(ArgumentEncoderTest, FunctionTablesWriteTheirResourceIndices)
{
    // Slots 5-8 of the layout take any 8-byte word; the tables go there.
    auto pipeline = makeRef<TarnTest::TestTablePipeline>(true);
    using VFT = TarnSorrelFamilyVisibleFunctionTable;
    using IFT = TarnSorrelFamilyUserIntersectionFunctionTable;
    Ref<VFT> a = Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
        device.get(), 2, 0, false, 0, pipeline.get(), 0));
    Ref<VFT> b = Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
        device.get(), 2, 0, false, 0, pipeline.get(), 0));
    Ref<IFT> i = Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
        device.get(), 2, {}, pipeline.get(), 0, 0));
    ASSERT_TRUE(a && b && i);
    ASSERT_NE(a->resourceIndex(), b->resourceIndex());
    ASSERT_NE(i->resourceIndex(), 0u);
    encoder->setArgumentBuffer_offset(buffer.get(), 0);
    encoder->setFunctionTable_atIndex(a.get(), 5);
    encoder->setVisibleFunctionTable_atIndex(b.get(), 6);
    encoder->setIntersectionFunctionTable_atIndex(i.get(), 7);
    VFT* range[] = {b.get(), a.get()};
    encoder->setVisibleFunctionTables_withRange(range, KLNRange{0, 2});
    std::array<uint64_t, 16> want = unwritten();
    want[0] = b->resourceIndex();
    want[1] = a->resourceIndex();
    want[5] = a->resourceIndex();
    want[6] = b->resourceIndex();
    want[7] = i->resourceIndex();
    EXPECT_EQ(words(), want);
    // The framework's base was not asked: ray tracing is not emulated.
    EXPECT_EQ(encoder->baseIntersectionTableWrites(), 0u);
    // A null element writes 0, the next element goes to the next index.
    GantryKilnIntersectionFunctionTable* tables[] = {nullptr, i.get()};
    encoder->setIntersectionFunctionTables_withRange(tables, KLNRange{7, 2});
    want[7] = 0;
    want[8] = i->resourceIndex();
    EXPECT_EQ(words(), want);
}

}  // namespace
